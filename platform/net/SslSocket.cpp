/*
 * Runs TLS with OpenSSL over a TCP connection that another socket object has already opened. A
 * handshake checks the peer or presents the certificate, then moves the descriptor out of the
 * plain socket, and from then on raw reads and writes go through the session. Session and settings
 * sit in one shared record, so copies of a socket use the same session, while a reset gives the
 * object a fresh record with the old settings. The client settings must be in place before the
 * client handshake, which reads them. Only the handshake waits for the network by itself; the data
 * calls answer "would block". On closing, the session goes before the descriptor, so that
 * close-notify can still be sent.
 */
#include "platform/net/SslSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/core/Logger.h"
#include "platform/core/Thread.h"
#include "platform/core/WinError.h"
#include "platform/net/NetInternal.h"

namespace plib {

// Held through a shared_ptr, so the destructor and its close-notify run when the last copy lets
// go. The host, pins and trust file are settings that ResetState carries over; the rest belongs to
// one connection.
struct CSslSocketImpl {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    // Empty means that the host given to Connect is verified instead.
    TString expectedHost;
    // One match accepts the peer's certificate even when its chain or host name fails
    // verification.
    std::vector<std::string> pins;
    // CA certificates on top of OpenSSL's default locations; empty adds none.
    TString trustFile;
    // The server side fills in the protocol and cipher only. Free leaves this alone, so it can
    // still be read after a refused certificate.
    CTlsPeerInfo info;
    // The connection's handle record, so that close-notify goes out only
    // while the session's descriptor still belongs to this connection.
    CPrivateImplHandle inet;

    // May run twice, as freed pointers are set to null. A close-notify needs inet, which is set
    // only after a successful handshake, so a failed one ends without it whatever notifyPeer says.
    void Free(bool notifyPeer)
    {
        if (ssl) {
            const auto* conn = inet.As<CInetSocketImpl>();
            if (notifyPeer && conn && IsValidSocket(conn->handle) && conn->handle == SSL_get_fd(ssl)) {
                // Take in what already arrived (session tickets a client never
                // read): closing with unread input makes the system reset the
                // connection and drop data still on its way to the peer.
                char sink[16384];
                // The bound keeps a peer that goes on sending from holding up the close: 64 reads
                // of 16384 bytes take in 1 MiB at most. The reads themselves do not wait, because
                // BioRead receives with MSG_DONTWAIT.
                for (int i = 0; i < 64; ++i) {
                    ERR_clear_error();
                    int n = SSL_read(ssl, sink, sizeof(sink));
                    if (n > 0) continue;
                    // A record without application data also ends in
                    // "want read": go on while input is waiting.
                    if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) break;
                    pollfd pfd{conn->handle, POLLIN, 0};
                    // poll with time-out 0 only asks. It cannot see bytes that OpenSSL has already
                    // taken from the socket, hence the separate question to SSL_has_pending.
                    if (!SSL_has_pending(ssl) && poll(&pfd, 1, 0) <= 0) break;
                }
                ERR_clear_error();
                SSL_shutdown(ssl);  // close-notify only; the answer is not awaited
            }
            // Frees the BIO too, but leaves the descriptor open (BIO_NOCLOSE); closing it is up to
            // the handle record.
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (ctx) {
            SSL_CTX_free(ctx);
            ctx = nullptr;
        }
        // The record is counted: a reference kept here would hold the connection open after the
        // sockets themselves have gone.
        inet.Reset();
        ERR_clear_error();
    }
    ~CSslSocketImpl() { Free(true); }
};

namespace {

// The socket BIO of OpenSSL writes with write(), which raises SIGPIPE on a
// closed connection; ours sends with MSG_NOSIGNAL and reads without blocking
// so that every wait is a poll with the caller's time-out.
int BioWrite(BIO* b, const char* in, int len)
{
    int fd = -1;
    BIO_get_fd(b, &fd);
    // A retry flag left from an earlier call would make a real failure look like "try again".
    BIO_clear_retry_flags(b);
    ssize_t n;
    do {
        n = send(fd, in, static_cast<size_t>(len), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // This flag is what SSL_get_error turns into "want write"; without it a full buffer would
    // count as a broken connection.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

// Even on a blocking descriptor an empty socket gives EAGAIN here, which becomes "want read", and
// the caller can poll with its own time-out.
int BioRead(BIO* b, char* out, int len)
{
    int fd = -1;
    BIO_get_fd(b, &fd);
    BIO_clear_retry_flags(b);
    ssize_t n;
    do {
        n = recv(fd, out, static_cast<size_t>(len), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
    // Tells OpenSSL that the stream has ended, as opposed to failed, so that
    // SSL_OP_IGNORE_UNEXPECTED_EOF can treat it like a close-notify.
    if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return static_cast<int>(n);
}

int BioPuts(BIO* b, const char* s) { return BioWrite(b, s, static_cast<int>(std::strlen(s))); }

// Built on first use, shared by all sessions and kept until the process ends. Creation,
// destruction and control come from the stock socket BIO, so BIO_set_fd, BIO_get_fd and
// BIO_NOCLOSE work as usual.
BIO_METHOD* SocketMethod()
{
    static BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        // The descriptor bit matters: SSL_get_fd looks for a BIO of that type, and Free compares
        // its answer with the handle.
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "plib socket");
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_puts(m, BioPuts);
        return m;
    }();
    return method;
}

void InitOnce()
{
    // Each default construction comes through here, but the exit hook must be registered just
    // once.
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // OpenSSL 3 frees its per-thread state by itself; stopping it at the
        // end of our threads only makes that prompt.
        RegisterThreadExitHook("SSL_SOCKET", [] { OPENSSL_thread_stop(); });
    });
}

}  // namespace

bool ApplyServerTlsPolicy(SSL_CTX* ctx)
{
    // Forward secrecy and no CBC padding oracles (LUCKY13): ECDHE with GCM
    // or ChaCha20-Poly1305 only, the stronger and faster ones first.
    static const char kTls12Ciphers[] =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
    // The list governs TLS 1.2 only; the TLS 1.3 suites keep OpenSSL's defaults.
    if (!ctx) return false;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return false;
    // Without this the client's order would decide and the order of the list would mean nothing.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    return true;
}

namespace {

// Empties the thread's error queue while reading it, oldest first and joined by "; ". A second
// call in a row returns an empty string.
std::string OpenSslErrors()
{
    std::string text;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof(buf));
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

// The caller owns the result; null on failure.
SSL_CTX* NewContext(bool server)
{
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (server && !ApplyServerTlsPolicy(ctx)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // Many FTPS clients end data connections without close-notify; the
    // transfer protocol tells complete from cut short.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // SSL_read then returns "want read" after a record without application data instead of reading
    // on inside the call.
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    if (server) {
        // Every connection has a context of its own, so a ticket could never
        // resume a session; and a client that closes without reading the
        // tickets makes its side reset the connection, losing the end of an
        // upload.
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }
    // After "would block" the caller may repeat a write from a different address. OpenSSL would
    // otherwise refuse the retry; the bytes must still be the same.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

// On false the session may already exist in t; the callers clean up with Free.
bool BindSession(CSslSocketImpl& t, int fd)
{
    t.ssl = SSL_new(t.ctx);
    if (!t.ssl) return false;
    BIO* bio = BIO_new(SocketMethod());
    if (!bio) return false;
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    // The session now owns the BIO; passing it for both directions hands over a single reference.
    SSL_set_bio(t.ssl, bio, bio);
    return true;
}

// Drives SSL_accept / SSL_connect to its end within the handshake time-out.
bool RunHandshake(SSL* ssl, int fd, bool server, std::string& why)
{
    // One deadline covers all rounds, so a peer that sends a byte now and then cannot stretch it.
    // With a limit of 30000 ms and 12000 gone, for instance, the next poll would get 18000.
    uint64_t deadline = net::TickMs() + CSslSocket::kHandshakeTimeoutMs;
    for (;;) {
        ERR_clear_error();
        // Cleared so that a system-call error with errno still 0 can be told apart as a closed
        // connection.
        errno = 0;
        int rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
        if (rc == 1) return true;
        int err = SSL_get_error(ssl, rc);
        short events;
        if (err == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (err == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else {
            why = OpenSslErrors();
            if (why.empty()) why = err == SSL_ERROR_SYSCALL && errno ? std::strerror(errno) : "connection closed by peer";
            return false;
        }
        uint64_t now = net::TickMs();
        if (now >= deadline) {
            why = "time-out";
            return false;
        }
        pollfd pfd{fd, events, 0};
        // A time-out or a signal is not handled here: the loop tries the handshake once more, and
        // the deadline test above ends it.
        int prc = poll(&pfd, 1, static_cast<int>(deadline - now));
        if (prc < 0 && errno != EINTR) {
            why = std::strerror(errno);
            return false;
        }
    }
}

// Drops separators and case, so "ab:0f" and "AB 0F" both become "AB0F".
std::string NormaliseFingerprint(const std::string& fp)
{
    std::string out;
    for (char c : fp)
        if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return out;
}

// SHA-256 over the DER form, high half of each byte first: 0x3F gives "3F". The 32 bytes make 95
// characters, 64 digits and 31 colons. Empty for a null certificate.
std::string Fingerprint(X509* cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) return std::string();
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        if (i) out.push_back(':');
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

std::string NameText(X509_NAME* name)
{
    if (!name) return std::string();
    BIO* mem = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(mem, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    // The bytes belong to the memory BIO, so they are copied before it is freed.
    std::string out(data ? data : "", data ? static_cast<size_t>(n) : 0);
    BIO_free(mem);
    return out;
}

// Decides how ClientHandshake verifies the peer: by IP address or by DNS name. The buffer has the
// IPv6 size and so holds either form.
bool IsNumericHost(const std::string& host)
{
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// An empty file counts as success; SplitPemFile tests for that itself.
bool ReadAll(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteAll(const std::string& path, const char* data, size_t size, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // The mode given to open is cut by the umask and ignored for an existing file. Setting it
    // here, before the first byte, means a key never lies in a file with wider rights.
    bool ok = fchmod(fd, mode) == 0;
    while (ok && size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    // Some file systems report a failed write only on close.
    if (close(fd) != 0) ok = false;
    return ok;
}

uint32_t TlsFailureCode() { return winerr::kWsaEconnaborted; }

}  // namespace

// The record exists from the start and is only ever replaced, so the methods use m_tls without a
// null test.
CSslSocket::CSslSocket() : m_tls(std::make_shared<CSslSocketImpl>()) { InitOnce(); }

CSslSocket::CSslSocket(const CSslSocket& other) : CIpSocket(other), m_tls(other.m_tls) {}

CSslSocket& CSslSocket::operator=(const CSslSocket& other)
{
    if (this != &other) {
        CIpSocket::operator=(other);
        m_tls = other.m_tls;
    }
    return *this;
}

// The TLS state goes first (close-notify on the still open handle), then the
// base part closes the handle.
CSslSocket::~CSslSocket() = default;

// Ends the old session without close-notify; Attach and Create, which want one, call Free(true)
// beforehand. Other copies keep the old record, now without a session.
void CSslSocket::ResetState()
{
    auto fresh = std::make_shared<CSslSocketImpl>();
    fresh->expectedHost = m_tls->expectedHost;
    fresh->pins = m_tls->pins;
    fresh->trustFile = m_tls->trustFile;
    m_tls->Free(false);
    m_tls = fresh;
}

void CSslSocket::SetExpectedHost(const TString& host) { m_tls->expectedHost = host; }

void CSslSocket::SetPinnedFingerprints(const std::vector<std::string>& fps) { m_tls->pins = fps; }

void CSslSocket::SetTrustFile(const TString& caFile) { m_tls->trustFile = caFile; }

// The reference points into the current record, which a later handshake, Attach or Create
// replaces; copy what must last longer.
const CTlsPeerInfo& CSslSocket::GetPeerInfo() const { return m_tls->info; }

// A certificate or key that does not load leaves the plain socket open, as nothing has been sent
// yet. A failed handshake closes it.
bool CSslSocket::ServerHandshake(CIpSocket& plain, const TString& privateKeyFile, const TString& certificateFile)
{
    ResetState();
    CSslSocketImpl& t = *m_tls;
    t.ctx = NewContext(true);
    std::string cert = certificateFile.ToNarrow();
    std::string key = privateKeyFile.ToNarrow();
    ERR_clear_error();
    // The file holds the server's certificate first, then any intermediates. The last test makes
    // sure that key and certificate belong together.
    if (!t.ctx || SSL_CTX_use_certificate_chain_file(t.ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(t.ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(t.ctx) != 1) {
        Log(kLogError, TString("Could not load the TLS certificate or private key - ") + TString(OpenSslErrors()));
        t.Free(false);
        SetLastError(TlsFailureCode());
        return false;
    }
    int fd = plain.GetHandle();
    std::string why;
    if (!IsValidSocket(fd) || !BindSession(t, fd) || !RunHandshake(t.ssl, fd, true, why)) {
        Log(kLogError, TString("TLS handshake failed - ") + TString(why));
        t.Free(false);
        // Whatever was exchanged, the stream is no longer usable as plain text.
        plain.Close();
        SetLastError(TlsFailureCode());
        return false;
    }
    t.info.protocol = SSL_get_version(t.ssl);
    t.info.cipher = SSL_get_cipher_name(t.ssl);
    // The plain socket gives up the descriptor first, so two objects never own it. The base Attach
    // is named explicitly, because the one of this class would close and reset the session just
    // made.
    plain.GetHandle() = INVALID_SOCKET;
    CInetSocket::Attach(fd);
    // From here on Free(true) may send close-notify.
    t.inet = ImplHandle();
    m_family = plain.GetFamily();
    return IsValidSocket(GetHandle());
}

bool CSslSocket::ClientHandshake(CIpSocket& plain)
{
    ResetState();
    CSslSocketImpl& t = *m_tls;
    SetBlocking(plain);
    t.ctx = NewContext(false);
    ERR_clear_error();
    if (t.ctx) {
        SSL_CTX_set_default_verify_paths(t.ctx);
        if (!t.trustFile.IsEmpty()) SSL_CTX_load_verify_locations(t.ctx, t.trustFile.ToNarrow().c_str(), nullptr);
        // Verification runs to the end; its result is judged below together
        // with the pinned fingerprints.
        SSL_CTX_set_verify(t.ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    }
    int fd = plain.GetHandle();
    std::string host = (t.expectedHost.IsEmpty() ? plain.GetConnectedHost() : t.expectedHost).ToNarrow();
    std::string why;
    bool ok = t.ctx && IsValidSocket(fd) && BindSession(t, fd);
    if (ok && !host.empty()) {
        // An address is matched against the certificate's IP entries and is not sent as server
        // name, since that extension carries DNS names only.
        if (IsNumericHost(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t.ssl), host.c_str());
        } else {
            SSL_set1_host(t.ssl, host.c_str());
            SSL_set_tlsext_host_name(t.ssl, host.c_str());
        }
    }
    ok = ok && RunHandshake(t.ssl, fd, false, why);
    if (!ok) {
        Log(kLogError, TString("TLS handshake failed - ") + TString(why));
        t.Free(false);
        plain.Close();
        SetLastError(TlsFailureCode());
        return false;
    }

    CTlsPeerInfo& info = t.info;
    info = CTlsPeerInfo();
    // This call returns a reference of our own, released below; after that, leaf is only tested
    // for null.
    X509* leaf = SSL_get1_peer_certificate(t.ssl);
    info.sha256Fingerprint = Fingerprint(leaf);
    if (leaf) {
        info.subject = NameText(X509_get_subject_name(leaf));
        info.issuer = NameText(X509_get_issuer_name(leaf));
        unsigned char* der = nullptr;
        // With a null target OpenSSL allocates the buffer itself, hence OPENSSL_free.
        const int length = i2d_X509(leaf, &der);
        if (length > 0) info.certificate.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
        OPENSSL_free(der);
        X509_free(leaf);
    }
    info.protocol = SSL_get_version(t.ssl);
    info.cipher = SSL_get_cipher_name(t.ssl);
    info.verifyResult = SSL_get_verify_result(t.ssl);
    if (!leaf) {
        // OpenSSL reports X509_V_OK when the peer sent no certificate at all, so the result has to
        // be replaced.
        info.verifyResult = X509_V_ERR_UNSPECIFIED;
        info.verifyError = "no peer certificate";
    } else if (host.empty() && info.verifyResult == X509_V_OK) {
        // Without a host no name was compared and OK speaks for the chain alone; only a pin can
        // still accept the peer.
        info.verifyResult = X509_V_ERR_HOSTNAME_MISMATCH;
        info.verifyError = "no host name to verify the certificate against";
    } else if (info.verifyResult != X509_V_OK) {
        info.verifyError = X509_verify_cert_error_string(info.verifyResult);
    }
    info.chainVerified = info.verifyResult == X509_V_OK;
    // A self-signed certificate with a matching pin ends with chainVerified false and pinned true,
    // and the test below lets it pass.
    for (const auto& pin : t.pins)
        if (!info.sha256Fingerprint.empty() && SameFingerprint(pin, info.sha256Fingerprint)) info.pinned = true;

    if (!info.chainVerified && !info.pinned) {
        Log(kLogError, TString("TLS peer certificate not accepted - ") + TString(info.verifyError) +
                           TString(" (SHA-256 fingerprint ") + TString(info.sha256Fingerprint) + TString(")"));
        ERR_clear_error();
        // Called directly, because inet is not set yet and Free would skip the close-notify.
        SSL_shutdown(t.ssl);  // the plain socket still owns the handle
        t.Free(false);
        plain.Close();
        SetLastError(TlsFailureCode());
        return false;
    }
    plain.GetHandle() = INVALID_SOCKET;
    CInetSocket::Attach(fd);
    t.inet = ImplHandle();
    m_family = plain.GetFamily();
    return IsValidSocket(GetHandle());
}

// The record is shared, so this ends the session for all copies. Settings and peer information
// stay.
void CSslSocket::Close()
{
    m_tls->Free(true);
    CInetSocket::Close();
}

// The new descriptor has no session until a handshake: RawReceive and RawSend return 0 on it.
void CSslSocket::Attach(SOCKET handle)
{
    Close();
    ResetState();
    CInetSocket::Attach(handle);
}

bool CSslSocket::Create(int family)
{
    // Must come before the base Create, which closes the old descriptor and would leave nothing to
    // send close-notify on.
    m_tls->Free(true);
    bool ok = CIpSocket::Create(family);
    ResetState();
    return ok;
}

size_t CSslSocket::PendingBytes() const
{
    if (!m_tls->ssl) return 0;
    int n = SSL_pending(m_tls->ssl);
    if (n > 0) return static_cast<size_t>(n);
    // Undecoded bytes inside OpenSSL are invisible to poll. Their decoded size is unknown, so 1
    // merely says that a read is worth trying.
    return SSL_has_pending(m_tls->ssl) ? 1 : 0;
}

long CSslSocket::RawReceive(void* buffer, size_t size)
{
    SSL* ssl = m_tls->ssl;
    if (!ssl) return 0;
    ERR_clear_error();
    errno = 0;
    // SSL_read takes an int, so a larger request is cut to 2147483647 bytes.
    int n = SSL_read(ssl, buffer, static_cast<int>(std::min<size_t>(size, 0x7FFFFFFF)));
    if (n > 0) return n;
    int err = SSL_get_error(ssl, n);
    switch (err) {
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        SetLastError(winerr::kWsaEwouldblock);
        return SOCKET_ERROR;
    case SSL_ERROR_SYSCALL:
        // The stream ended without a system error: treated as an orderly end, like close-notify.
        if (errno == 0) return 0;
        SetLastWsaErrorFromErrno(errno);
        return SOCKET_ERROR;
    default:
        ERR_clear_error();
        SetLastError(TlsFailureCode());
        return SOCKET_ERROR;
    }
}

// Partial writes are not enabled, so a positive result covers the whole request up to the int
// limit. After "would block" the caller must repeat the same data.
long CSslSocket::RawSend(const void* data, size_t size)
{
    SSL* ssl = m_tls->ssl;
    if (!ssl) return 0;
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 0x7FFFFFFF)));
    if (n > 0) return n;
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        SetLastError(winerr::kWsaEwouldblock);
        return SOCKET_ERROR;
    }
    // Unlike in RawReceive, a connection that ended with errno 0 is a failure here, since the data
    // was not sent.
    if (err == SSL_ERROR_SYSCALL && errno != 0)
        SetLastWsaErrorFromErrno(errno);
    else
        SetLastError(TlsFailureCode());
    ERR_clear_error();
    return SOCKET_ERROR;
}

// Expects the private key ahead of the certificates: everything up to the end of the first key
// block goes to the key file, the rest to the certificate file.
bool CSslSocket::SplitPemFile(const TString& pemFile, const TString& certificateFile, const TString& keyFile)
{
    std::string data;
    if (!ReadAll(pemFile.ToNarrow(), data) || data.empty()) return false;
    // The end line of any private-key block: traditional ("RSA", "EC") or
    // PKCS#8 ("", "ENCRYPTED"), ended by LF or CRLF.
    size_t pos = 0;
    size_t cut = std::string::npos;
    while ((pos = data.find("-----END ", pos)) != std::string::npos) {
        // "-----END " is 9 characters long, so the label starts at pos + 9. For "-----END RSA
        // PRIVATE KEY-----" it is "RSA PRIVATE KEY", whose last 11 characters match below.
        size_t close = data.find("-----", pos + 9);
        if (close == std::string::npos) break;
        std::string label = data.substr(pos + 9, close - (pos + 9));
        size_t end = close + 5;
        if (label.size() >= 11 && label.compare(label.size() - 11, 11, "PRIVATE KEY") == 0) {
            // The line end goes with the key, so the certificate file begins at the start of a
            // line.
            if (end < data.size() && data[end] == '\r') ++end;
            if (end < data.size() && data[end] == '\n') ++end;
            cut = end;
            break;
        }
        pos = end;
    }
    // Without a key block neither output file is touched.
    if (cut == std::string::npos) return false;
    if (!WriteAll(keyFile.ToNarrow(), data.data(), cut, 0600)) return false;
    return WriteAll(certificateFile.ToNarrow(), data.data() + cut, data.size() - cut, 0644);
}

// Takes the first certificate in the file and skips other PEM blocks before it. Empty when the
// file cannot be opened or holds none.
std::string CSslSocket::GetFileFingerprint(const TString& certificateFile)
{
    FILE* f = std::fopen(certificateFile.ToNarrow().c_str(), "rb");
    if (!f) return std::string();
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    std::string fp = Fingerprint(cert);
    X509_free(cert);
    ERR_clear_error();
    return fp;
}

bool CSslSocket::SameFingerprint(const std::string& a, const std::string& b)
{
    std::string na = NormaliseFingerprint(a);
    // Two texts without hex digits would otherwise compare equal, and an empty pin must not match
    // a missing fingerprint.
    return !na.empty() && na == NormaliseFingerprint(b);
}

}  // namespace plib
