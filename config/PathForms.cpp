#include "config/PathForms.h"

#include <vector>

using plib::TString;

namespace config {

TString CanonicalPath(const TString& path, bool keepTrailing) {
    const std::u16string& in = path.ToU16();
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
