#include "server/policy/PathMapping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace WexaPolicy {

namespace {

// Splits at "/" and resolves "." and "..": the segments of an absolute path.
std::vector<std::u16string> Segments(const std::u16string& p) {
    std::vector<std::u16string> out;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find(u'/', i);
        if (j == std::u16string::npos) j = p.size();
        std::u16string seg = p.substr(i, j - i);
        if (seg.empty() || seg == u".") {
        } else if (seg == u"..") {
            if (!out.empty()) out.pop_back();
        } else {
            out.push_back(seg);
        }
        i = j + 1;
    }
    return out;
}

std::u16string JoinSegments(const std::vector<std::u16string>& segs) {
    std::u16string out;
    for (const auto& s : segs) {
        out += u'/';
        out += s;
    }
    if (out.empty()) out = u"/";
    return out;
}

bool RealPathOf(const std::string& p, std::string& out) {
    // The kernel walks the path once and names what it reached; realpath(3)
    // walks it again for every part (a readlink each), on every request.
    int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    char link[PATH_MAX + 1];
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(self.c_str(), link, PATH_MAX);
    ::close(fd);
    if (n > 0 && link[0] == '/') {
        out.assign(link, static_cast<size_t>(n));
        return true;
    }
    // Without /proc the library walks it.
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return false;
    out = r;
    ::free(r);
    return true;
}

bool NativeUnder(const std::string& path, const std::string& base) {
    if (base == "/") return true;
    if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
    return path.size() == base.size() || path[base.size()] == '/';
}

}  // namespace

std::string ToNative(const plib::TString& path) { return path.ToNarrow(); }

bool CanonicalClientPath(const plib::TString& clientPath, plib::TString& out) {
    const std::u16string& p = clientPath.ToU16();
    if (p.find(u'\0') != std::u16string::npos) return false;
    std::u16string r = JoinSegments(Segments(p));
    if (r.size() > 1 && !p.empty() && p.back() == u'/') r += u'/';
    out = plib::TString(r);
    return true;
}

plib::TString NormalizeFolder(const plib::TString& path) {
    if (path.IsEmpty()) return path;
    std::u16string r = JoinSegments(Segments(path.ToU16()));
    if (r.back() != u'/') r += u'/';
    return plib::TString(r);
}

plib::TString JoinUnderRoot(const plib::TString& root, const plib::TString& canonicalClientPath) {
    std::u16string r = root.ToU16();
    while (!r.empty() && r.back() == u'/') r.pop_back();
    const std::u16string& c = canonicalClientPath.ToU16();
    if (c.empty() || c[0] != u'/') r += u'/';
    r += c;
    if (r.empty()) r = u"/";
    return plib::TString(r);
}

bool IsPathUnder(const plib::TString& path, const plib::TString& base) {
    std::u16string b = base.ToU16();
    while (b.size() > 1 && b.back() == u'/') b.pop_back();
    const std::u16string& p = path.ToU16();
    if (b.empty()) return false;
    if (b == u"/") return !p.empty() && p[0] == u'/';
    if (p.size() < b.size() || p.compare(0, b.size(), b) != 0) return false;
    return p.size() == b.size() || p[b.size()] == u'/';
}

bool MatchVirtualPrefix(const plib::TString& rest, const plib::TString& virtualPath, plib::TString& remainder) {
    plib::TString v = virtualPath;
    while (v.GetLength() > 1 && v.EndsWith(u"/")) v = v.Mid(0, v.GetLength() - 1);
    if (v.IsEmpty() || v == plib::TString(u"/")) return false;
    if (rest.GetLength() < v.GetLength()) return false;
    if (!rest.Mid(0, v.GetLength()).EqualsNoCase(v)) return false;
    if (rest.GetLength() > v.GetLength() && rest[v.GetLength()] != u'/') return false;
    remainder = rest.Mid(v.GetLength());
    return true;
}

namespace {
// The resolved base of the thread's last check, for a second: every request
// of a connection checks against the same root. A root moved meanwhile can
// only refuse what it no longer holds, or grant, for that second, what the
// old root held.
struct CResolvedBase {
    std::string base;
    std::string real;
    std::chrono::steady_clock::time_point at;
};
thread_local CResolvedBase t_base;

bool RealBaseOf(const std::string& base, std::string& out) {
    const auto now = std::chrono::steady_clock::now();
    if (!t_base.base.empty() && t_base.base == base && now - t_base.at < std::chrono::seconds(1)) {
        out = t_base.real;
        return true;
    }
    if (!RealPathOf(base, out)) return false;
    t_base.base = base;
    t_base.real = out;
    t_base.at = now;
    return true;
}
}  // namespace

bool StaysUnderPhysically(const plib::TString& path, const plib::TString& base) {
    std::string realBase;
    if (!RealBaseOf(ToNative(base), realBase)) return false;
    std::string p = ToNative(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    for (;;) {
        std::string resolved;
        if (RealPathOf(p, resolved)) return NativeUnder(resolved, realBase);
        if (errno != ENOENT && errno != ENOTDIR) return false;
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0) return false;  // exists, but a link leads nowhere
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) return false;
        p = slash == 0 ? std::string("/") : p.substr(0, slash);
    }
}

}  // namespace WexaPolicy
