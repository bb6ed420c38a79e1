#include "client/FtpsClient.h"

namespace Ftp {

CFtpsClient::CFtpsClient() { SetTlsMode(Explicit); }

CFtpsClient::~CFtpsClient() { Stop(60000); }

void CFtpsClient::SetTlsMode(int32_t mode)
{
    m_TlsMode = mode;
    m_Socket = std::make_shared<plib::CIpSocket>();
}

void CFtpsClient::ReadReply()
{
    if (m_TlsMode == Explicit) CFtpClient::ReadReply();
}

ErrorCode CFtpsClient::Login(const plib::TString& user, const plib::TString& password)
{
    if (m_TlsMode == Explicit) {
        plib::TString reply;
        ErrorCode auth = ReplyToErrorCode(SendCommand(reply, u"AUTH", u"TLS"));
        if (auth.Code != ErrorCode::Complete) return auth;
    }
    auto tls = std::make_shared<plib::CSslSocket>();
    tls->SetPinnedFingerprints(m_Pinned);
    if (!m_TrustFile.IsEmpty()) tls->SetTrustFile(m_TrustFile);
    // Bytes that arrived before the handshake belong to the plain session.
    m_Splitter.Clear();
    bool ok = plib::CSslSocket::ConnectTls(*tls, *m_Socket);
    m_LastPeer = tls->GetPeerInfo();
    if (!ok) {
        m_Socket->Close();
        if (!m_LastPeer.sha256Fingerprint.empty() && !m_LastPeer.chainVerified && !m_LastPeer.pinned) {
            // The server's certificate was refused: say why and which one, so
            // the user can decide to pin it. Not a lost connection: retrying
            // would only meet the same certificate.
            plib::TString text = plib::TString(u"The server's certificate was refused (") +
                                 plib::TString(m_LastPeer.verifyError) + u"), SHA-256 fingerprint " +
                                 plib::TString(m_LastPeer.sha256Fingerprint);
            GetLogger()->Log(plib::kLogError, text);
            return ErrorCode(text, ErrorCode::Error);
        }
        GetLogger()->Log(plib::kLogError, u"TLS handshake failed");
        return ErrorCode(u"Connection lost", ErrorCode::ConnectionLost);
    }
    m_Socket = tls;
    ReadPendingLines(m_Timeout / 20);
    return CFtpClient::Login(user, password);
}

}  // namespace Ftp
