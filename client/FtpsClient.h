#pragma once
// FTP client with its control connection under TLS: explicit (AUTH TLS after
// the greeting) or implicit (TLS from the first byte). Data connections stay
// plain. The server's chain and host name are verified; a certificate whose
// SHA-256 fingerprint the user pinned is accepted without.
#include <string>
#include <vector>

#include "client/FtpClient.h"
#include "platform/net/SslSocket.h"

namespace Ftp {

class CFtpsClient : public CFtpClient {
public:
    enum ETlsMode : int32_t { Explicit = 0, Implicit = 1 };

    CFtpsClient();
    ~CFtpsClient() override;

    void SetTlsMode(int32_t mode);
    int32_t GetTlsMode() const { return m_TlsMode; }

    void ReadReply() override;
    ErrorCode Login(const plib::TString& user, const plib::TString& password) override;

    // Certificates the user accepted, by SHA-256 fingerprint; extra trust
    // anchors (PEM file) besides the system's.
    void SetPinnedFingerprints(const std::vector<std::string>& fingerprints) { m_Pinned = fingerprints; }
    void SetTrustFile(const plib::TString& file) { m_TrustFile = file; }
    // What the last handshake learnt about the server's certificate, so a
    // caller can show why it was refused and offer to pin it.
    const plib::CTlsPeerInfo& GetLastPeerInfo() const { return m_LastPeer; }

private:
    int32_t m_TlsMode = Explicit;
    std::vector<std::string> m_Pinned;
    plib::TString m_TrustFile;
    plib::CTlsPeerInfo m_LastPeer;
};

}  // namespace Ftp
