#include "config/PathForms.h"

using plib::TString;

namespace config {

namespace {

// Whether the steps below would give the path back unchanged: it starts at
// "/", has no empty, "." or ".." segment but for one trailing "/" (kept only
// when asked to) and no zero unit. Record files hold such paths nearly always.
bool AlreadyCanonical(const std::u16string& in, bool keepTrailing) {
    if (in.empty() || in[0] != u'/') return false;
    if (in.size() == 1) return true;
    if (in.back() == u'/' && !keepTrailing) return false;
    size_t start = 1;
    for (size_t i = 1; i <= in.size(); ++i) {
        if (i < in.size() && in[i] == 0) return false;
        if (i < in.size() && in[i] != u'/') continue;
        const size_t len = i - start;
        const bool trailingSlash = i == in.size() && len == 0;
        if (len == 0 && !trailingSlash) return false;
        if (len == 1 && in[start] == u'.') return false;
        if (len == 2 && in[start] == u'.' && in[start + 1] == u'.') return false;
        start = i + 1;
    }
    return true;
}

const TString& Slash() {
    static const TString& slash = *new TString("/");  // kept to the end of the process
    return slash;
}

}  // namespace

TString CanonicalPath(const TString& path, bool keepTrailing) {
    const std::u16string& in = path.ToU16();
    if (AlreadyCanonical(in, keepTrailing)) return path;
    // Written straight into the result: a kept segment is "/" and its text,
    // and ".." drops back to the last "/" (segments hold none).
    std::u16string out;
    out.reserve(in.size() + 1);
    bool trailing = false;
    size_t i = 0;
    while (i <= in.size()) {
        size_t j = in.find(u'/', i);
        if (j == std::u16string::npos) j = in.size();
        const size_t length = j - i;
        const bool last = j >= in.size();
        const bool dot = length == 1 && in[i] == u'.';
        if (length == 0 || dot) {
            if (last && !in.empty() && (dot || in.back() == u'/')) trailing = true;
        } else if (length == 2 && in[i] == u'.' && in[i + 1] == u'.') {
            const size_t at = out.rfind(u'/');
            if (at != std::u16string::npos) out.resize(at);
            if (last) trailing = true;
        } else {
            out += u'/';
            out.append(in, i, length);
        }
        i = j + 1;
    }
    if (out.empty()) return Slash();
    if (keepTrailing && trailing) out += u'/';
    return TString(out);
}

TString CanonicalFolder(const TString& path) {
    TString c = CanonicalPath(path, false);
    if (!c.EndsWith(Slash())) c += Slash();
    return c;
}

bool IsUnderFolder(const TString& path, const TString& folder) {
    if (!folder.EndsWith(Slash())) return path == folder;
    return path.StartsWith(folder) || path + Slash() == folder;
}

}  // namespace config
