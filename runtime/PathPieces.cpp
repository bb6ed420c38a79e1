/*
 * Cuts paths into pieces and puts them together again for three string types, using shared
 * templates whose SepAt overloads decide what counts as a separator. The remaining functions
 * produce absolute paths through CPathMakeAbs and find the running program through /proc. Failures
 * in these come back as empty strings.
 */
#include "runtime/PathPieces.h"

#include <unistd.h>

#include "runtime/WWLibPath.h"

namespace {

template <class S>
bool SepAt(const S& s, size_t pos, typename S::value_type sep) {
    return s[pos] == sep;
}
// A separator byte that is the second byte of a double-byte character is
// no separator.
bool SepAt(const dbcsstring& s, size_t pos, char sep) { return s[pos] == sep && !s.IsTrail(pos); }

// Trailing separators are dropped before the cut, one per round: "/a/b//" shrinks to "/a/b" and
// gives "/a" and "b". A separator at position 0 is not dropped, so "/" gives two empty pieces and
// "/a" gives an empty directory and "a".
template <class S>
PathSplit<S> Split(const S& path, typename S::value_type sep, const S& empty) {
    S text = path;
    for (;;) {
        size_t pos = S::npos;
        for (size_t i = text.size(); i-- > 0;)
            if (SepAt(text, i, sep)) {
                pos = i;
                break;
            }
        PathSplit<S> r{empty, empty};
        // Without a separator the whole text becomes the directory and last stays empty.
        if (pos == S::npos) {
            r.directory = text;
            return r;
        }
        if (pos == text.size() - 1 && pos != 0) {
            text.pop_back();
            continue;
        }
        r.directory.assign(text, 0, pos);
        r.last.assign(text, pos + 1, S::npos);
        return r;
    }
}

// Joining "a/" with "/b", "a" with "b" or "a/" with "b" gives "a/b" each time. If either side is
// empty the other is returned unchanged, with no separator added.
template <class S>
S Join(const S& a, const S& b, typename S::value_type sep) {
    if (a.empty() || b.empty()) {
        S r = a;
        r += b;
        return r;
    }
    bool aEnds = SepAt(a, a.size() - 1, sep);
    // The first byte of a string cannot be the second half of a character, so a plain comparison
    // is enough here.
    bool bStarts = b[0] == sep;
    S r = a;
    if (aEnds && bStarts)
        r.append(b, 1, S::npos);
    else if (!aEnds && !bStarts) {
        r.push_back(sep);
        r += b;
    } else {
        r += b;
    }
    return r;
}

}  // namespace

PathSplit<ucs2string> SplitPath(const ucs2string& path, char16_t separator) {
    return Split(path, separator, ucs2string());
}
PathSplit<utf8string> SplitPath(const utf8string& path, char separator) {
    return Split(path, separator, utf8string());
}
PathSplit<dbcsstring> SplitPath(const dbcsstring& path, char separator) {
    // The empty string passed in carries the code page of the path, which both pieces then start
    // from.
    return Split(path, separator, dbcsstring(path.GetCodePage()));
}

ucs2string JoinPath(const ucs2string& first, const ucs2string& second, char16_t separator) {
    return Join(first, second, separator);
}
utf8string JoinPath(const utf8string& first, const utf8string& second, char separator) {
    return Join(first, second, separator);
}
dbcsstring JoinPath(const dbcsstring& first, const dbcsstring& second, char separator) {
    return Join(first, second, separator);
}

// Inner and leading empty elements are kept but a trailing one is not: "a//b/" gives "a", "" and
// "b", and JoinElements turns these into "a//b".
std::vector<ucs2string> SplitElements(const ucs2string& path, char16_t separator) {
    std::vector<ucs2string> out;
    size_t start = 0;
    while (start < path.size()) {
        size_t next = path.find(separator, start);
        if (next == ucs2string::npos) next = path.size();
        out.emplace_back(path.substr(start, next - start));
        start = next + 1;
    }
    return out;
}

ucs2string JoinElements(const std::vector<ucs2string>& elements, char16_t separator) {
    ucs2string out;
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i) out.push_back(separator);
        out += elements[i];
    }
    return out;
}

dbcsstring FullPathA(const dbcsstring& path) {
    dbcsstring out(RuntimeAnsiCodePage());
    WWLib::CPathMakeAbs<0> abs(path, out);
    if (abs.Failed()) out.clear();
    return out;
}

ucs2string FullPathW(const ucs2string& path) {
    ucs2string out;
    WWLib::CPathMakeAbs<0> abs(path, out);
    if (abs.Failed()) out.clear();
    return out;
}

static std::string SelfExe() {
    std::string buf(520, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::string();
        // readlink cuts long results silently and adds no terminator. A result that fills the
        // buffer may be cut, so it is read again with twice the room.
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

dbcsstring ModuleFileNameA(const void*) { return dbcsstring(RuntimeAnsiCodePage(), SelfExe()); }

ucs2string ModuleFileNameW(const void*) { return ucs2string(utf8string(SelfExe())); }
