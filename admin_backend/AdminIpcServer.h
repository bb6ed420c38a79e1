#pragma once
// The administration server of an "Administrative" access point.
#include <memory>

#include "admin_backend/ResourceDomain.h"
#include "admin_backend/ServerInstance.h"
#include "platform/core/Sync.h"
#include "platform/net/ServerLoop.h"
#include "server/ftp/IServer.h"
#include "server/http/HttpMessageSplitter.h"

class CAdminIpcServer : public Ftp::IServer, public plib::CIpServerLoop {
public:
    // Body bytes of one request are read with this receive time-out.
    static constexpr uint32_t kBodyTimeoutMs = 180000;
    // The largest request body: well above the largest real document (user
    // lists, certificate files), far below what would strain the instance.
    static constexpr uint64_t kMaxBodyBytes = 8 * 1024 * 1024;

    CAdminIpcServer(const plib::TString& name, const plib::CInetAddress& address, const plib::TString& keyFile,
                    const plib::TString& certificateFile);
    ~CAdminIpcServer() override;

    int32_t Run() override { return plib::CIpServerLoop::Run(); }
    bool SetAcceptPaused(bool paused) override { return paused ? PauseAccepting() : ResumeAccepting(); }

    plib::TString GetKeyFile() const { return m_keyFile.CopyValue(); }
    plib::TString GetCertificateFile() const { return m_certificateFile.CopyValue(); }
    void SetKeyFile(const plib::TString& path);
    void SetCertificateFile(const plib::TString& path);

    // The domains new connections use; by default the process-wide list.
    void SetDomains(const ServerInstanceResourceDomain::DomainList& domains);
    ServerInstanceResourceDomain::DomainList GetDomains() const;

private:
    plib::CGuardedValue<plib::TString> m_keyFile;
    plib::CGuardedValue<plib::TString> m_certificateFile;
    plib::CGuardedValue<std::shared_ptr<ServerInstanceResourceDomain::DomainList>> m_domains;
};

class CAdminIpcServerClientHandler : public plib::CIpServerLoop::IClientHandler {
public:
    explicit CAdminIpcServerClientHandler(CAdminIpcServer* server);
    ~CAdminIpcServerClientHandler() override;

    void OnConnected() override;
    void OnDataFromClient(const std::vector<uint8_t>& data) override;
    void OnPoll() override;
    bool PollsIdle() const override { return true; }

    // The reply text of one request (status line and body).
    static std::string FormatHead(const plib::TString& status, size_t length);
    static std::string FormatReply(const plib::TString& status, const std::string& body);

private:
    // False when the connection must end (the request could not be read).
    bool HandleOneRequest(const std::vector<uint8_t>& head);
    void SendReply(const plib::TString& status, const std::string& body);
    void SendReply(const plib::TString& status, const char* body, size_t size);

    CAdminIpcServer* m_server;
    Ftp::CHttpMessageSplitter m_splitter;
    ServerInstanceResourceDomain::DomainList m_domains;
    plib::CInetAddress m_peer;
    bool m_local = false;
};

// The domain owning a path (longest matching root; later one wins a tie), and
// the rest of the path after that root. Throws code 0 when none matches.
std::shared_ptr<IResourceDomain> FindResourceDomain(const ServerInstanceResourceDomain::DomainList& domains,
                                                    const plib::TString& path, plib::TString& resourcePath);

// Splits a POST query into parameters: pieces of exactly "key=value".
IResourceDomain::Parameters ParsePostQuery(const plib::TString& query);
