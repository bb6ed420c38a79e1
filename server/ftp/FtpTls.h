#pragma once
// TLS for FTPS control and data connections. One context per control
// connection (certificate and key loaded anew for each), shared with that
// connection's data connections so a client can resume the control
// connection's session on them.
#include <openssl/ssl.h>

#include <memory>

#include "platform/core/TString.h"
#include "platform/net/Socket.h"

namespace Ftp {

class CFtpTlsContext {
public:
    ~CFtpTlsContext();
    CFtpTlsContext(const CFtpTlsContext&) = delete;
    CFtpTlsContext& operator=(const CFtpTlsContext&) = delete;

    // Null (and the reason logged) when the files do not load or do not match.
    static std::shared_ptr<CFtpTlsContext> Create(const plib::TString& privateKeyFile,
                                                  const plib::TString& certificateFile);
    SSL_CTX* Get() const { return m_ctx; }

private:
    explicit CFtpTlsContext(SSL_CTX* ctx) : m_ctx(ctx) {}
    SSL_CTX* m_ctx;
};

class CFtpTlsSocket : public plib::CIpSocket {
public:
    static constexpr uint32_t kHandshakeTimeoutMs = 30000;

    explicit CFtpTlsSocket(std::shared_ptr<CFtpTlsContext> context);
    CFtpTlsSocket(const CFtpTlsSocket&) = delete;
    CFtpTlsSocket& operator=(const CFtpTlsSocket&) = delete;
    ~CFtpTlsSocket() override;

    // Server handshake on an accepted connection; on success this socket owns
    // it and plain holds none. A failed handshake closes the connection.
    // Data connections get no session tickets after the handshake: a client
    // that never reads them would reset the connection when it closes and
    // the last bytes of an upload would be lost.
    bool Handshake(plib::CIpSocket& plain, bool dataConnection);
    bool IsResumed() const;

    bool SendBytes(const void* data, size_t length) override;
    bool Receive(std::vector<uint8_t>& out, uint32_t timeoutMs) override;
    long RawReceive(void* buffer, size_t size) override;
    long RawSend(const void* data, size_t size) override;
    size_t PendingBytes() const override;
    void Close() override;

private:
    // Bytes handed to one TLS write, and the write buffer of a data
    // connection: one write's records with their headers and tags fit.
    static constexpr int kWritePiece = 262144;
    static constexpr int kWriteBuffer = kWritePiece + 16384;
    // TCP_NOTSENT_LOWAT of a data connection: without it curl took a third
    // more time per byte on loopback; 48 and 128 KiB measured alike, and
    // the larger one leaves more slack for a late wake-up on a busy machine.
    static constexpr int kUnsentLowWater = 131072;
    // What a write left in the buffer goes out; false when the connection failed.
    bool FlushBuffered();

    std::shared_ptr<CFtpTlsContext> m_Context;
    SSL* m_Ssl = nullptr;
    bool m_Buffered = false;
};

}  // namespace Ftp
