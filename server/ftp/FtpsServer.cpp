/*
 * Adds TLS to the FTP server: the server's handler factory gives each connection a handler that
 * can wrap its control socket, and later its data sockets, in TLS. In implicit mode the wrap
 * happens on connect; in explicit mode it waits for AUTH. After that the client must send PBSZ and
 * then PROT P before data connections are encrypted too. Both kinds of socket use the one TLS
 * context created when the control connection switched.
 */
#include "server/ftp/FtpsServer.h"

#include "server/ftp/FtpTls.h"
#include "server/ftp/FtpPlatform.h"

namespace Ftp {

using plib::TString;

CFtpsServer::LifeLog::LifeLog() { Log(LOG_TRACE, u"Creating an instance of FtpsServer"); }
CFtpsServer::LifeLog::~LifeLog() { Log(LOG_TRACE, u"Destroying an instance of FtpsServer"); }

CFtpsServer::CFtpsServer(const plib::CInetAddress& address, const TString& serverName, AuthenticationMethod mode,
                         const TString& privateKeyFile, const TString& certificateFile)
    : CFtpServer(address, serverName, NoStartLine{}) {
    // The mode and file names are captured by value because the factory runs after the
    // constructor's reference parameters may be gone.
    m_MakeHandler = [this, mode, privateKeyFile, certificateFile]() -> plib::CIpServerLoop::IClientHandler* {
        return new (std::nothrow) CFtpsServerLoopClientHandler(*this, mode, privateKeyFile, certificateFile);
    };
    Log(LOG_LOGIC, u"Starting FtpsServer on port " + TString::FromInt(GetListenPort()));
}

CFtpsServer::~CFtpsServer() {
    // No new connection may reach a half-destroyed server.
    Stop(60000);
}

CFtpsServerLoopClientHandler::CFtpsServerLoopClientHandler(CFtpServer& server, CFtpsServer::AuthenticationMethod mode,
                                                           const TString& privateKeyFile,
                                                           const TString& certificateFile)
    : CFtpServerLoopClientHandler(server),
      m_PrivateKeyFile(privateKeyFile),
      m_CertificateFile(certificateFile),
      m_Mode(mode) {
    AddVerb(u"auth", [this](const TString& a) { return OnAuth(a); });
    AddVerb(u"PBSZ", [this](const TString& a) { return OnPbsz(a); });
    AddVerb(u"PROT", [this](const TString& a) { return OnProt(a); });
    m_Session.ServerType = mode == CFtpsServer::Implicit ? u"Implicit FTPS" : u"Explicit FTPS";
}

// Stopping here, not only in the base destructor, matters because the verb lambdas use this
// class's members, which are destroyed before the base part.
CFtpsServerLoopClientHandler::~CFtpsServerLoopClientHandler() { Stop(60000); }

bool CFtpsServerLoopClientHandler::SwitchControlToTls() {
    std::shared_ptr<plib::CIpSocket> plain = GetSocket();
    if (!plain) return false;
    // Certificate and key as they are now, for this connection and its data
    // connections.
    m_TlsContext = CFtpTlsContext::Create(m_PrivateKeyFile, m_CertificateFile);
    auto tls = std::make_shared<CFtpTlsSocket>(m_TlsContext);
    if (!m_TlsContext || !tls->Handshake(*plain, false)) {
        Log(LOG_ERROR, u"TLS handshake with the client failed");
        ReleaseSocket();
        return false;
    }
    // The socket is swapped and m_Secure set only after a successful handshake; on failure the
    // connection is released instead of continuing in plain text.
    SetSocket(tls);
    m_Secure = true;
    return true;
}

bool CFtpsServerLoopClientHandler::IsControlSecure() const { return m_Secure; }

void CFtpsServerLoopClientHandler::OnConnected() {
    // Implicit clients speak TLS from the first byte, so the base class may not start its session
    // until the handshake has succeeded.
    if (m_Mode == CFtpsServer::Implicit && !SwitchControlToTls()) return;
    CFtpServerLoopClientHandler::OnConnected();
}

bool CFtpsServerLoopClientHandler::OnAuth(const TString& arg) {
    if ((arg == TString(u"TLS") || arg == TString(u"SSL")) && m_Mode == CFtpsServer::Explicit && !m_Secure) {
        // The 234 must go out in plain text, because the client starts its handshake only after
        // reading it.
        SendReply(u"Authentication method accepted", 234);
        DiscardPendingInput();
        return SwitchControlToTls();
    }
    return SendReply(u"Authentication method " + arg + u" is not supported", 500);
}

// The argument is ignored: PBSZ 1024 is also answered with PBSZ=0, since TLS needs no protection
// buffer.
bool CFtpsServerLoopClientHandler::OnPbsz(const TString& arg) {
    if (!m_Secure) return SendReply(u"Security data exchange not complete", 503);
    m_PbszDone = true;
    return SendReply(u"PBSZ=0", 200);
}

// PROT P before PBSZ gets 503 and leaves m_ProtectData unchanged.
bool CFtpsServerLoopClientHandler::OnProt(const TString& arg) {
    if (!m_Secure || !m_PbszDone) return SendReply(u"Security data exchange not complete", 503);
    TString level = arg.MakeUpper();
    if (level == TString(u"P")) {
        m_ProtectData = true;
        return SendReply(u"Protection level set to Private", 200);
    }
    if (level == TString(u"C")) {
        m_ProtectData = false;
        return SendReply(u"Protection level set to Clear", 200);
    }
    // S and E are defined levels that TLS does not offer, hence 536 rather than the 504 for
    // unknown ones.
    if (level == TString(u"S") || level == TString(u"E"))
        return SendReply(u"Protection level " + arg + u" is not supported", 536);
    return SendReply(u"Unknown protection level " + arg, 504);
}

// True with the socket untouched means a clear transfer; the caller's pointer is replaced only
// once the handshake succeeds.
bool CFtpsServerLoopClientHandler::SecureDataConnection(std::shared_ptr<plib::CIpSocket>& socket) {
    if (!m_ProtectData) return true;
    // Clients begin the handshake once they have the 150.
    ReleaseHeldReply();
    auto tls = std::make_shared<CFtpTlsSocket>(m_TlsContext);
    if (!m_TlsContext || !tls->Handshake(*socket, true)) {
        Log(LOG_ERROR, u"TLS handshake on the data connection failed");
        return false;
    }
    Log(LOG_DEBUG, tls->IsResumed() ? u"Data connection resumed the TLS session"
                                    : u"Data connection negotiated a new TLS session");
    socket = tls;
    return true;
}

}  // namespace Ftp
