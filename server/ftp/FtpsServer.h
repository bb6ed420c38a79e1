/*
 * Declares an FTP server and the handler for one of its control connections, both adding TLS to
 * the plain classes they derive from. The handler hooks in by overriding OnConnected and
 * SecureDataConnection, and keeps the TLS state of its connection in three flags that all start
 * false.
 */
#pragma once
// FTP over TLS: explicit (AUTH TLS / AUTH SSL) or implicit (TLS from the
// first byte). PBSZ and PROT P put the data connections under TLS as well.
#include "server/ftp/FtpServer.h"
#include "server/ftp/FtpTls.h"

namespace Ftp {

class CFtpsServer : public CFtpServer {
public:
    enum AuthenticationMethod { Explicit = 0, Implicit = 1 };

    CFtpsServer(const plib::CInetAddress& address, const plib::TString& serverName, AuthenticationMethod mode,
                const plib::TString& privateKeyFile, const plib::TString& certificateFile);
    ~CFtpsServer() override;

private:
    // As a member it is constructed after the CFtpServer base and destroyed before it, once the
    // body of ~CFtpsServer has run.
    struct LifeLog {
        LifeLog();
        ~LifeLog();
    } m_LifeLog;
};

class CFtpsServerLoopClientHandler : public CFtpServerLoopClientHandler {
public:
    CFtpsServerLoopClientHandler(CFtpServer& server, CFtpsServer::AuthenticationMethod mode,
                                 const plib::TString& privateKeyFile, const plib::TString& certificateFile);
    ~CFtpsServerLoopClientHandler() override;

    void OnConnected() override;

protected:
    bool SecureDataConnection(std::shared_ptr<plib::CIpSocket>& socket) override;
    bool ProtectsDataConnections() const override { return m_ProtectData; }

private:
    bool OnAuth(const plib::TString& arg);
    bool OnPbsz(const plib::TString& arg);
    bool OnProt(const plib::TString& arg);
    bool SwitchControlToTls();
    bool IsControlSecure() const;

    plib::TString m_PrivateKeyFile;
    plib::TString m_CertificateFile;
    CFtpsServer::AuthenticationMethod m_Mode;
    std::shared_ptr<CFtpTlsContext> m_TlsContext;
    bool m_Secure = false;
    bool m_PbszDone = false;
    // ProtectsDataConnections answers with this flag, so data connections count as unprotected
    // until it is set.
    bool m_ProtectData = false;
};

}  // namespace Ftp
