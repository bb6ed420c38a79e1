/*
 * Wraps accepted sockets in server-side TLS with OpenSSL. One context holds the certificate, key,
 * protocol policy and session cache; each socket shares ownership of it and takes over a plain
 * socket's descriptor in its handshake. After that, SendBytes and Receive go through RawSend and
 * RawReceive, which turn OpenSSL results into byte counts or a socket error with a last-error
 * code. On data connections the records of a write gather in a buffer that is flushed before the
 * write counts as sent.
 */
#include "server/ftp/FtpTls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <string>

#include "platform/core/WinError.h"
#include "platform/net/SslSocket.h"
#include "server/ftp/FtpPlatform.h"

namespace Ftp {

namespace {

// Empties this thread's OpenSSL error queue, oldest entry first, into one text. Reading removes
// the entries, so a second call gives "unknown error".
std::string OpenSslErrors() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof(buf));
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown error" : text;
}

void SetTimeouts(int fd, uint32_t ms) {
    // 1500 ms becomes 1 s and 500000 us. Zero lifts the limit, which is how Handshake returns the
    // socket to unlimited blocking.
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

CFtpTlsContext::~CFtpTlsContext() {
    if (m_ctx) SSL_CTX_free(m_ctx);
}

std::shared_ptr<CFtpTlsContext> CFtpTlsContext::Create(const plib::TString& privateKeyFile,
                                                       const plib::TString& certificateFile) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    // The holder owns ctx from here on, so the early returns below free it through the destructor.
    std::shared_ptr<CFtpTlsContext> holder(new CFtpTlsContext(ctx));
    if (!plib::ApplyServerTlsPolicy(ctx)) return nullptr;
    // With unexpected EOF ignored, a peer that closes without a TLS close alert reads as an
    // ordinary end, so RawReceive returns 0 for it.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    static const unsigned char kSessionContext[] = "WexaFtp FTPS";
    // Cached sessions carry this tag and resume only under the same one; the -1 leaves out the
    // string's closing zero.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
    std::string cert = certificateFile.ToNarrow();
    std::string key = privateKeyFile.ToNarrow();
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        Log(LOG_ERROR, u"Could not load the certificate and key of the access point - " +
                           plib::TString(OpenSslErrors()));
        return nullptr;
    }
    return holder;
}

CFtpTlsSocket::CFtpTlsSocket(std::shared_ptr<CFtpTlsContext> context) : m_Context(std::move(context)) {}

CFtpTlsSocket::~CFtpTlsSocket() { Close(); }

// Moves the descriptor from plain to this object, then runs the server side of the handshake. With
// no context or an invalid plain socket nothing is moved; after any later failure the descriptor
// is closed here and plain stays invalid, so the caller cannot go on with it unencrypted.
bool CFtpTlsSocket::Handshake(plib::CIpSocket& plain, bool dataConnection) {
    if (!m_Context || !plain.IsValid()) return false;
    plib::CInetSocket::SetBlocking(plain);
    plib::SOCKET fd = plain.GetHandle();
    // Two objects must not own one descriptor: plain would otherwise close it under this socket.
    plain.GetHandle() = plib::INVALID_SOCKET;
    plib::CInetSocket::Attach(fd);
    ERR_clear_error();
    m_Ssl = SSL_new(m_Context->Get());
    if (!m_Ssl || SSL_set_fd(m_Ssl, fd) != 1) {
        Log(LOG_ERROR, u"TLS handshake failed - " + plib::TString(OpenSslErrors()));
        Close();
        return false;
    }
    // Has to come before SSL_accept, which would otherwise send the TLS 1.3 session tickets as
    // part of the handshake.
    if (dataConnection) SSL_set_num_tickets(m_Ssl, 0);
    SetTimeouts(fd, kHandshakeTimeoutMs);
    int rc = SSL_accept(m_Ssl);
    SetTimeouts(fd, 0);
    if (rc != 1) {
        Log(LOG_ERROR, u"TLS handshake failed - " + plib::TString(OpenSslErrors()));
        Close();
        return false;
    }
    if (dataConnection) {
        // Little unsent data in the socket: what the peer's window takes is
        // then sent by this thread, while on loopback the peer's
        // acknowledgements otherwise send it on the client's time.
        int lowWater = kUnsentLowWater;
        setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof(lowWater));
        // The records of one write leave in one send: a send per 16 KiB
        // record costs more in the kernel than the encryption itself.
        BIO* socketBio = SSL_get_wbio(m_Ssl);
        BIO* buffered = BIO_new(BIO_f_buffer());
        // SSL_set0_wbio drops the SSL's reference to the old write BIO, so the chain needs one of
        // its own. It is taken last, so a failure before it leaves none over; the connection then
        // simply works unbuffered.
        if (buffered && BIO_set_write_buffer_size(buffered, kWriteBuffer) == 1 && BIO_up_ref(socketBio) == 1) {
            SSL_set0_wbio(m_Ssl, BIO_push(buffered, socketBio));
            m_Buffered = true;
        } else {
            BIO_free(buffered);
        }
    }
    return true;
}

// Pushes buffered records to the socket, waiting up to kSendStallMs each time it takes no more.
// False means an error or a stall with records still unsent.
bool CFtpTlsSocket::FlushBuffered() {
    if (!m_Buffered) return true;
    BIO* wbio = SSL_get_wbio(m_Ssl);
    while (BIO_wpending(wbio) > 0) {
        if (BIO_flush(wbio) > 0) break;
        if (!BIO_should_retry(wbio) || !plib::CInetSocket::WaitReady(*this, 2, kSendStallMs)) return false;
    }
    return true;
}

bool CFtpTlsSocket::IsResumed() const { return m_Ssl && SSL_session_reused(m_Ssl) == 1; }

size_t CFtpTlsSocket::PendingBytes() const { return m_Ssl ? static_cast<size_t>(SSL_pending(m_Ssl)) : 0; }

long CFtpTlsSocket::RawReceive(void* buffer, size_t size) {
    if (!m_Ssl) return 0;
    // SSL_get_error also looks at the thread's error queue, so a stale entry from another call
    // would be taken for a failure of this one.
    ERR_clear_error();
    // SSL_read takes an int, so larger sizes are cut to its maximum rather than turning negative.
    int n = SSL_read(m_Ssl, buffer, static_cast<int>(std::min<size_t>(size, 0x7FFFFFFF)));
    if (n > 0) return n;
    int err = SSL_get_error(m_Ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    // Either direction can block a read, since TLS may have protocol messages of its own to send.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        plib::SetLastError(plib::winerr::kWsaEwouldblock);
    } else {
        if (err == SSL_ERROR_SSL) Log(LOG_ERROR, u"TLS error - " + plib::TString(OpenSslErrors()));
        plib::SetLastError(plib::winerr::kWsaEconnaborted);
    }
    return plib::SOCKET_ERROR;
}

long CFtpTlsSocket::RawSend(const void* data, size_t size) {
    if (!m_Ssl) return 0;
    ERR_clear_error();
    int n = SSL_write(m_Ssl, data, static_cast<int>(std::min<size_t>(size, 0x7FFFFFFF)));
    if (n > 0) {
        if (FlushBuffered()) return n;
        // TLS has already taken these bytes, so this must not be reported as would-block: a retry
        // would encrypt and send them a second time.
        plib::SetLastError(plib::winerr::kWsaEconnaborted);
        return plib::SOCKET_ERROR;
    }
    int err = SSL_get_error(m_Ssl, n);
    plib::SetLastError(err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ ? plib::winerr::kWsaEwouldblock
                                                                                 : plib::winerr::kWsaEconnaborted);
    return plib::SOCKET_ERROR;
}

bool CFtpTlsSocket::SendBytes(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < length) {
        // Large writes: one call fills many TLS records.
        long n = RawSend(p + sent, std::min<size_t>(length - sent, kWritePiece));
        if (n <= 0) {
            if (plib::GetLastError() == plib::winerr::kWsaEwouldblock &&
                plib::CInetSocket::WaitReady(*this, 2, kSendStallMs))
                continue;
            Log(LOG_ERROR, u"Error sending data - " + plib::WinErrorMessage());
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool CFtpTlsSocket::Receive(std::vector<uint8_t>& out, uint32_t timeoutMs) {
    out.clear();
    if (!m_Ssl) return false;
    if (!plib::CInetSocket::WaitReady(*this, 1, timeoutMs)) return false;
    out.resize(kReceiveBlock);
    size_t got = 0;
    // Decrypted bytes held inside OpenSSL do not make the socket readable, so they are collected
    // now, as far as the block has room.
    do {
        long n = RawReceive(out.data() + got, out.size() - got);
        if (n <= 0) {
            // Bytes already read are delivered first; a lasting end or error shows up again on the
            // next call.
            if (got) break;
            if (n < 0 && plib::GetLastError() == plib::winerr::kWsaEwouldblock) {
                // Part of a record: wait for the rest within the time-out.
                if (plib::CInetSocket::WaitReady(*this, 1, timeoutMs)) continue;
            }
            if (n == 0) Log(LOG_DEBUG, u"Socket connection gracefully closed");
            out.clear();
            return false;
        }
        got += static_cast<size_t>(n);
    } while (got < out.size() && SSL_pending(m_Ssl) > 0);
    out.resize(got);
    return true;
}

void CFtpTlsSocket::Close() {
    if (m_Ssl) {
        if (IsValid()) {
            // Sends the close alert without waiting for the peer's. With buffering it would stay
            // in the BIO, so it is flushed before SSL_free discards that.
            SSL_shutdown(m_Ssl);
            if (m_Buffered) BIO_flush(SSL_get_wbio(m_Ssl));
        }
        SSL_free(m_Ssl);
        m_Ssl = nullptr;
        m_Buffered = false;
    }
    // SSL_free leaves a descriptor given by SSL_set_fd open, so it is closed here. With m_Ssl now
    // null, the destructor's later call skips the TLS part.
    plib::CInetSocket::Close();
}

}  // namespace Ftp
