// One request of the administration interface: the head through the request
// parser (method, target, fields, Content-Length, Basic credentials), the
// body through the XML intake of the record domain the target names. The
// stores live in a private folder. Access points (they start listeners) and
// the server settings and certificates (they act on the running instance and
// its files) are left to their own tests.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admin_backend/SettingsDomain.h"
#include "admin_backend/UserDomain.h"
#include "admin_backend/VirtualDirectoryDomain.h"
#include "config/ConfigPlatform.h"
#include "platform/net/HttpRequest.h"
#include "tests/fuzz/FuzzSupport.h"

// A virtual directory's folder, the security settings' paths: the input
// names folders, made in /tmp or nowhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    WexaFuzz::ConfineProcess("admin_request");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static WexaFuzz::TempFolder root;
    static std::vector<std::unique_ptr<IResourceDomain>>* domains = [] {
        setenv("WEXAFTP_COMMON_APPDATA", root.path.c_str(), 1);
        setenv("WEXAFTP_USER_APPDATA", root.path.c_str(), 1);
        setenv("WEXAFTP_RUNTIME_DIR", root.path.c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", root.path.c_str(), 1);
        config::SetLogObserver([](int, const plib::TString&) {});
        // The domains load their stores when made: the folder must be set
        // by then, or they write into the working folder.
        config::SetDataFolder(plib::TString::FromUtf8(root.path + "/a"));
        auto* d = new std::vector<std::unique_ptr<IResourceDomain>>();
        d->emplace_back(std::make_unique<CUserResourceDomain>());
        d->emplace_back(std::make_unique<CUserGroupResourceDomain>());
        d->emplace_back(std::make_unique<CAclResourceDomain>());
        d->emplace_back(std::make_unique<CSecuritySettingsResourceDomain>());
        d->emplace_back(std::make_unique<CVirtualDirectoryResourceDomain>());
        return d;
    }();

    // Every input starts from empty stores: the folder switches between two,
    // emptied first, so the stores read afresh and nothing piles up.
    static unsigned turn = 0;
    std::string folder = root.path + (++turn % 2 ? "/a" : "/b");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    config::SetDataFolder(plib::TString::FromUtf8(folder));

    const char* begin = reinterpret_cast<const char*>(data);
    std::string text(begin, size);
    size_t headEnd = text.find("\r\n\r\n");
    size_t bodyStart = headEnd == std::string::npos ? size : headEnd + 4;
    CHttpRequest request = CHttpRequest::Parse(begin, begin + (headEnd == std::string::npos ? size : headEnd + 2));
    if (!request.IsContentLengthValid() || !request.IsUrlValid()) return 0;
    request.GetUserName();
    request.GetPassword();
    request.HasMalformedCredentials();
    IResourceDomain::Bytes body(data + bodyStart, data + std::min<size_t>(size, bodyStart + request.GetContentLength()));

    const plib::TString& url = request.GetUrl();
    for (auto& domain : *domains) {
        plib::TString rootName = domain->GetRootName();
        if (!url.StartsWith(rootName)) continue;
        plib::TString name = url.Mid(rootName.GetLength());
        try {
            if (request.GetMethod() == plib::TString(u"PUT"))
                domain->Put(name, body);
            else if (request.GetMethod() == plib::TString(u"DELETE"))
                domain->Delete(name);
            else
                domain->Get(name);
        } catch (...) {
            // The server answers every exception with an error document.
        }
        break;
    }
    return 0;
}
