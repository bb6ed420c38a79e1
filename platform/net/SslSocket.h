#pragma once
// TLS over a connected plain socket (OpenSSL 3, TLS 1.2 at least). A
// connection is accepted or connected plain first; a handshake then moves
// its handle into the TLS socket.
#include <memory>
#include <string>
#include <vector>

#include "platform/core/TString.h"
#include "platform/net/Socket.h"

struct ssl_ctx_st;

namespace plib {

struct CSslSocketImpl;

// The one protocol and cipher policy of every TLS server context (FTPS,
// HTTPS, administration): TLS 1.2 at least; for TLS 1.2 only ECDHE key
// exchange with AEAD ciphers, chosen in the server's order; TLS 1.3 suites as
// OpenSSL has them. False when OpenSSL refused the list.
bool ApplyServerTlsPolicy(ssl_ctx_st* ctx);

// What the client handshake learnt about the server's certificate; filled
// whether or not the handshake was accepted, so a caller can show it and let
// the user pin the fingerprint.
struct CTlsPeerInfo {
    bool chainVerified = false;    // chain and host name passed verification
    bool pinned = false;           // accepted through a pinned fingerprint
    long verifyResult = 0;         // OpenSSL X509_V_* code, 0 when verified
    std::string verifyError;       // its text; empty when verified
    std::string sha256Fingerprint; // "AB:CD:..." of the leaf certificate
    std::string subject;           // one-line distinguished names
    std::string issuer;
    std::string certificate;       // the leaf certificate, DER
    std::string protocol;          // "TLSv1.3" ...
    std::string cipher;
};

class CSslSocket : public CIpSocket {
public:
    // Handshakes give up after this long without completing.
    static constexpr uint32_t kHandshakeTimeoutMs = 30000;

    CSslSocket();
    CSslSocket(const CSslSocket& other);
    CSslSocket& operator=(const CSslSocket& other);
    ~CSslSocket() override;

    // Server side on an accepted plain socket, with PEM certificate (chain)
    // and key files (PKCS#8 or traditional, LF or CRLF). A file that does not
    // load fails before any byte is read, and the plain socket keeps its
    // connection. A failed handshake is logged and the connection closed.
    // On success the plain socket's handle is INVALID_SOCKET and this socket
    // owns the connection.
    bool ServerHandshake(CIpSocket& plain, const TString& privateKeyFile, const TString& certificateFile);
    static bool AcceptTls(CSslSocket& tls, CIpSocket& plain, const TString& privateKeyFile,
                          const TString& certificateFile)
    {
        return tls.ServerHandshake(plain, privateKeyFile, certificateFile);
    }

    // Client side. The chain is verified against the system's trust store and
    // the certificate against the host name (SetExpectedHost, else the host
    // that plain connected to); a certificate whose SHA-256 fingerprint is
    // pinned is accepted without. A refused or failed handshake is logged,
    // the connection closed, and GetPeerInfo tells what failed.
    bool ClientHandshake(CIpSocket& plain);
    bool ConnectOver(CIpSocket& plain) { return ClientHandshake(plain); }
    static bool ConnectTls(CSslSocket& tls, CIpSocket& plain) { return tls.ClientHandshake(plain); }
    void SetExpectedHost(const TString& host);
    // Fingerprints in any case, with or without colons.
    void SetPinnedFingerprints(const std::vector<std::string>& sha256Fingerprints);
    // Extra trust anchors (PEM file) besides the system's.
    void SetTrustFile(const TString& caFile);
    const CTlsPeerInfo& GetPeerInfo() const;

    // Sends close-notify (without waiting for the answer), frees the session,
    // closes the handle. A second Close does nothing.
    void Close() override;
    // Closes, then owns the handle with a fresh TLS state (no session until
    // a handshake).
    void Attach(SOCKET handle) override;
    // One SSL_read / SSL_write; 0 without a session. -1 with last error
    // 10035 when the record is not complete yet (Receive waits on).
    long RawReceive(void* buffer, size_t size) override;
    long RawSend(const void* data, size_t size) override;
    bool Create(int family) override;
    size_t PendingBytes() const override;

    // Splits a key-first PEM file (any private-key block, LF or CRLF) into a
    // certificate file and a key file (mode 0600).
    static bool SplitPemFile(const TString& pemFile, const TString& certificateFile, const TString& keyFile);

    // "AB:CD:..." SHA-256 fingerprint of the first certificate of a PEM file;
    // empty when it does not load.
    static std::string GetFileFingerprint(const TString& certificateFile);
    // Fingerprints compared without regard to case and colons.
    static bool SameFingerprint(const std::string& a, const std::string& b);

private:
    void ResetState();
    std::shared_ptr<CSslSocketImpl> m_tls;
};

inline bool SplitCertificateAndKey(const TString& pemFile, const TString& certificateFile, const TString& keyFile)
{
    return CSslSocket::SplitPemFile(pemFile, certificateFile, keyFile);
}

}  // namespace plib
