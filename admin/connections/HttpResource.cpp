#include "admin/connections/HttpResource.h"

using plib::TString;

TString ResponseBytesToText(const std::vector<unsigned char>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    return TString(text).Trim(TString(u" \t\n\r"));
}

std::vector<unsigned char> NoAnswerText() {
    const uint32_t error = plib::GetLastError();
    TString text = plib::WinErrorMessage(-1);
    if (error == plib::winerr::kInternetConnectionReset)
        text += TString(u"\r\nThis can be caused by remote administration disabled on this server.");
    const std::string ansi = text.ToAnsi();
    plib::SetLastError(error);
    return std::vector<unsigned char>(ansi.begin(), ansi.end());
}

CRunningAccessPointCache& GetRunningAccessPointCache() {
    static CRunningAccessPointCache* cache = [] {
        plib::CSyncLock lock(plib::GetGlobalCriticalSection());
        return new CRunningAccessPointCache();
    }();
    return *cache;
}

CRunningAccessPoint& GetCachedRunningAccessPoint(const std::shared_ptr<void>& server, const void* page,
                                                 const CRunningAccessPoint& current) {
    auto& pages = GetRunningAccessPointCache()[server];
    auto it = pages.find(page);
    if (it == pages.end()) it = pages.emplace(page, current).first;
    return it->second;
}
