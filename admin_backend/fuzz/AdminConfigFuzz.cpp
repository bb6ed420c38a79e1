// Requests of the administration interface to the domains that act on the
// running instance: access points (their servers start and stop), the
// server settings and the certificate files. The input is up to four
// requests one after another, each a head and the body its Content-Length
// gives, so that a certificate put first can be named by an access point
// after it. The domains are made afresh for each input over empty stores in
// a private folder; the servers they start listen in a network of the
// process's own, and the folders a record names are made in /tmp or nowhere.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "admin_backend/AccessPointDomain.h"
#include "admin_backend/AdminIpcServer.h"
#include "admin_backend/CertificateDomain.h"
#include "admin_backend/ServerInstance.h"
#include "admin_backend/SettingsDomain.h"
#include "config/ConfigPlatform.h"
#include "platform/net/HttpRequest.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    WexaFuzz::ConfineProcess("admin_config");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static WexaFuzz::TempFolder root;
    static bool ready = [] {
        setenv("WEXAFTP_COMMON_APPDATA", root.path.c_str(), 1);
        setenv("WEXAFTP_USER_APPDATA", root.path.c_str(), 1);
        setenv("WEXAFTP_RUNTIME_DIR", root.path.c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", root.path.c_str(), 1);
        config::SetLogObserver([](int, const plib::TString&) {});
        // The instance's own list of domains is never built here: the
        // settings' notice to the other domains reaches none.
        ServerInstanceResourceDomain::ReleaseResourceDomains();
        return true;
    }();
    (void)ready;

    static unsigned turn = 0;
    std::string folder = root.path + (++turn % 2 ? "/a" : "/b");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder, ec);
    config::SetDataFolder(plib::TString::FromUtf8(folder));

    ServerInstanceResourceDomain::DomainList domains;
    domains.push_back(std::make_shared<CAccessPointResourceDomain>());
    domains.push_back(std::make_shared<CSecurityCertificateResourceDomain>());
    domains.push_back(std::make_shared<CServerSettingsResourceDomain>());

    const char* at = reinterpret_cast<const char*>(data);
    const char* end = at + size;
    for (int request = 0; request < 4 && at < end; ++request) {
        std::string rest(at, end);
        size_t headEnd = rest.find("\r\n\r\n");
        size_t headSize = headEnd == std::string::npos ? rest.size() : headEnd + 2;
        CHttpRequest parsed = CHttpRequest::Parse(at, at + headSize);
        const char* bodyStart = headEnd == std::string::npos ? end : at + headEnd + 4;
        if (!parsed.IsContentLengthValid() || !parsed.IsUrlValid()) break;
        size_t bodySize = std::min<size_t>(static_cast<size_t>(end - bodyStart),
                                           static_cast<size_t>(parsed.GetContentLength()));
        IResourceDomain::Bytes body(bodyStart, bodyStart + bodySize);
        at = bodyStart + bodySize;
        const plib::TString& method = parsed.GetMethod();
        try {
            plib::TString name;
            auto domain = FindResourceDomain(domains, parsed.GetUrl(), name);
            if (method == plib::TString(u"PUT")) {
                domain->Put(name, body);
            } else if (method == plib::TString(u"DELETE")) {
                domain->Delete(name);
            } else if (method == plib::TString(u"POST")) {
                int32_t q = name.Find(u"?", 0);
                domain->Post(q < 0 ? name : name.Mid(0, q), ParsePostQuery(q < 0 ? plib::TString() : name.Mid(q + 1, -1)));
            } else {
                domain->Get(name);
            }
        } catch (...) {
            // The server answers every exception with an error document.
        }
    }
    // Their servers stop here, on this thread, as at the instance's end.
    for (auto& d : domains)
        if (auto points = std::dynamic_pointer_cast<CAccessPointResourceDomain>(d)) points->ReleaseServers();
    domains.clear();
    ServerInstanceResourceDomain::DrainPendingReleaseList();
    return 0;
}
