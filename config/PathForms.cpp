#include "config/PathForms.h"

#include <vector>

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

}  // namespace

TString CanonicalPath(const TString& path, bool keepTrailing) {
    const std::u16string& in = path.ToU16();
    if (AlreadyCanonical(in, keepTrailing)) return path;
    std::vector<std::u16string> parts;
    bool trailing = false;
    size_t i = 0;
    while (i <= in.size()) {
        size_t j = in.find(u'/', i);
        if (j == std::u16string::npos) j = in.size();
        std::u16string seg = in.substr(i, j - i);
        bool last = j >= in.size();
        if (seg.empty() || seg == u".") {
            if (last && !in.empty() && (seg == u"." || in.back() == u'/')) trailing = true;
        } else if (seg == u"..") {
            if (!parts.empty()) parts.pop_back();
            if (last) trailing = true;
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::u16string out;
    for (const auto& p : parts) {
        out += u'/';
        out += p;
    }
    if (out.empty()) return TString("/");
    if (keepTrailing && trailing) out += u'/';
    return TString(out);
}

TString CanonicalFolder(const TString& path) {
    TString c = CanonicalPath(path, false);
    if (!c.EndsWith(TString("/"))) c += TString("/");
    return c;
}

bool IsUnderFolder(const TString& path, const TString& folder) {
    if (!folder.EndsWith(TString("/"))) return path == folder;
    return path.StartsWith(folder) || path + TString("/") == folder;
}

}  // namespace config
