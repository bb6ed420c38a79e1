/*
 * Wraps TCP sockets on POSIX calls while reporting failures through Windows-style error codes.
 * Copies of a socket point at one CInetSocketImpl, which holds the descriptor and the lock that
 * orders closing it against interrupting it. Create, Accept and Connect put a descriptor in place
 * through Attach; after that, sending goes through SendInPieces and receiving through Receive.
 * Both use WaitReady to wait, then leave it to the raw call to tell what happened. ReceiveMessage
 * sits on top and joins received blocks into whole messages with a splitter.
 */
#include "platform/net/Socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "platform/core/Logger.h"
#include "platform/core/WinError.h"
#include "platform/net/DataSplitter.h"
#include "platform/net/NetInternal.h"

namespace plib {

namespace net {

// Moves a descriptor out of 0 to 2, the standard streams, where anything written to stdout or
// stderr would end up in the connection. The old number is closed even when the move fails; the
// caller then gets -1 and must not use fd again. Negative input passes through, so a failed call
// can be handed in as it is.
int LiftDescriptor(int fd)
{
    if (fd < 0 || fd > 2) return fd;
    // Takes the lowest free number from 3 up. Close-on-exec has to be asked for here, because a
    // duplicate does not inherit it.
    int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // The close may change errno, and the callers translate the errno of a failed fcntl.
    int saved = errno;
    close(fd);
    errno = saved;
    return lifted;
}

// Can be repeated: a second call finds the handle invalid and does nothing. The lock makes an
// Interrupt from another thread see either the open descriptor or INVALID_SOCKET, not a number the
// system has since given to another connection.
void CloseImpl(CInetSocketImpl& impl)
{
    std::lock_guard<std::mutex> guard(impl.lifeLock);
    if (!IsValidSocket(impl.handle)) {
        impl.handle = INVALID_SOCKET;
        return;
    }
    // Both error values survive the close, so a caller can clean up first and report the original
    // failure afterwards.
    uint32_t saved = GetLastError();
    int savedErrno = errno;
    // Default linger: close returns at once and the system still delivers
    // what is queued.
    close(impl.handle);
    impl.handle = INVALID_SOCKET;
    errno = savedErrno;
    SetLastError(saved);
}

// Limits how long one send on a blocking socket may block; it then fails with EAGAIN, or returns
// the part it had taken. On Linux 0 means no limit.
void SetSendTimeout(int fd, uint32_t ms)
{
    timeval tv;
    // 1500 ms becomes 1 s and 500000 us; tv_usec has to stay below one million.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace net

// Runs when the impl itself goes, so dropping one of several copies of a socket leaves the
// connection open.
CInetSocketImpl::~CInetSocketImpl() { net::CloseImpl(*this); }

namespace {

TString Num(int64_t v) { return TString::FromInt(v); }

// A shortage of buffers counts as a full send buffer too: both pass with time, so the sender waits
// instead of giving up.
bool IsWouldBlock(uint32_t code) { return code == winerr::kWsaEwouldblock || code == winerr::kWsaEnobufs; }

}  // namespace

// ---------------------------------------------------------------------------
// CSocket

bool CSocket::SendVector(const std::vector<uint8_t>& data)
{
    if (data.empty()) return true;
    return SendBytes(data.data(), data.size());
}

bool CSocket::SendString(const std::string& text) { return SendBytes(text.data(), text.size()); }

// Sends each UTF-16 unit low byte first, whatever the machine's byte order, with no terminator or
// length added. U+20AC goes out as AC 20; a character outside the basic plane takes two units,
// four bytes.
bool CSocket::SendWideString(const TString& text)
{
    const std::u16string& u = text.ToU16();
    std::string bytes;
    bytes.reserve(u.size() * 2);
    for (char16_t c : u) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    return SendBytes(bytes.data(), bytes.size());
}

// ---------------------------------------------------------------------------
// CInetSocket

CInetSocket::CInetSocket() : m_impl(new CInetSocketImpl(INVALID_SOCKET)) {}

// Takes the descriptor over: it is closed with the impl, so the caller must not close it as well.
CInetSocket::CInetSocket(SOCKET handle) : m_impl(new CInetSocketImpl(handle)) {}

// Shares the impl and duplicates no descriptor: a Close or Attach through one copy takes effect
// for the others.
CInetSocket::CInetSocket(const CInetSocket& other) : CSocket(other), m_impl(other.m_impl) {}

CInetSocket& CInetSocket::operator=(const CInetSocket& other)
{
    if (this != &other) m_impl = other.m_impl;
    return *this;
}

CInetSocket::~CInetSocket() = default;

CInetSocketImpl* CInetSocket::Impl() const { return m_impl.As<CInetSocketImpl>(); }

SOCKET& CInetSocket::GetHandle() { return Impl()->handle; }

SOCKET CInetSocket::GetHandle() const { return Impl()->handle; }

void CInetSocket::Attach(SOCKET handle)
{
    // Closes the descriptor held so far, which would otherwise leak. This has to come before the
    // lock below, since CloseImpl takes the same non-recursive mutex.
    CInetSocket::Close();
    std::lock_guard<std::mutex> guard(Impl()->lifeLock);
    Impl()->handle = handle;
}

void CInetSocket::Close() { net::CloseImpl(*Impl()); }

// Wakes a thread blocked in a send, receive or poll on this socket. It shuts the connection down
// but leaves the descriptor open, so its number cannot be reused while that thread still works
// with it; Close remains to be called.
void CInetSocket::Interrupt()
{
    CInetSocketImpl* impl = Impl();
    std::lock_guard<std::mutex> guard(impl->lifeLock);
    if (IsValidSocket(impl->handle)) shutdown(impl->handle, SHUT_RDWR);
}

// Returns the bytes read, 0 when the peer has closed, or SOCKET_ERROR with the last error set. A
// signal just repeats the call.
long CInetSocket::RawReceive(void* buffer, size_t size)
{
    for (;;) {
        ssize_t n = recv(GetHandle(), buffer, size, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        SetLastWsaErrorFromErrno(errno);
        return SOCKET_ERROR;
    }
}

namespace {
// Belongs to the thread, not to a socket: it applies to whatever the thread sends on through
// RawSend, until the same thread switches it off.
thread_local bool t_sendsWithoutWaiting = false;
}

void CInetSocket::SetThreadSendsWithoutWaiting(bool on) { t_sendsWithoutWaiting = on; }

long CInetSocket::RawSend(const void* data, size_t size)
{
    // Without MSG_NOSIGNAL, sending to a peer that has gone raises SIGPIPE, which by default ends
    // the process. MSG_DONTWAIT affects this one call; setting O_NONBLOCK instead would change the
    // socket for its other users too. SendInPieces then waits in poll rather than in send.
    const int flags = MSG_NOSIGNAL | (t_sendsWithoutWaiting ? MSG_DONTWAIT : 0);
    for (;;) {
        ssize_t n = send(GetHandle(), data, size, flags);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        SetLastWsaErrorFromErrno(errno);
        return SOCKET_ERROR;
    }
}

bool CInetSocket::SendBytes(const void* data, size_t length) { return SendInPieces(data, length, kSendChunk); }

// Returns true once the system has taken all bytes, which does not mean the peer has them. On
// false a part may already be out, so the data cannot simply be sent again on this connection.
// piece must be above 0.
bool CInetSocket::SendInPieces(const void* data, size_t length, size_t piece)
{
    if (length == 0) return true;
    const auto* p = static_cast<const uint8_t*>(data);
    // The stall is timed from the first full buffer after the last progress:
    // most sends never wait, and read no clock.
    bool stalled = false;
    uint64_t stalledSince = 0;
    size_t sent = 0;
    while (sent < length) {
        // With 10 bytes and a piece of 4, the calls ask for 4, 4 and 2. If the first takes only 3,
        // the next starts at offset 3 and again asks for 4.
        size_t chunk = std::min(piece, length - sent);
        long n = RawSend(p + sent, chunk);
        if (n > 0) {
            sent += std::min(static_cast<size_t>(n), chunk);
            // Any progress ends the stall, so a slow peer that keeps reading can take longer than
            // kSendStallMs in total.
            stalled = false;
            continue;
        }
        uint32_t err = GetLastError();
        if (n < 0 && IsWouldBlock(err)) {
            const uint64_t now = net::TickMs();
            if (!stalled) {
                stalled = true;
                stalledSince = now;
            } else if (now - stalledSince > kSendStallMs) {
                // Leaves with sent below length, which the check after the loop reports as a
                // time-out.
                break;
            }
            Log(kLogTrace, "Send buffer full, waiting for it to free up");
            // The result is not needed: the next RawSend finds out whether there is room. Waiting
            // at most a second at a time brings the stall check round again.
            WaitReady(*this, 2, 1000);
            continue;
        }
        // A send that returned 0 has set no error, so one is supplied for the log and the caller.
        if (n == 0) SetLastError(winerr::kWsaEconnaborted);
        Log(kLogError, TString("Error sending data - ") + WinErrorMessage(-1));
        return false;
    }
    if (sent < length) {
        SetLastError(winerr::kWsaEtimedout);
        Log(kLogError, TString("Timeout of ") + Num(kSendStallMs) + TString(" ms exceeded while sending data"));
        return false;
    }
    return true;
}

// Delivers one block of whatever has arrived, not a message. False stands for time-out, close by
// the peer and error alike, and out is then empty.
bool CInetSocket::Receive(std::vector<uint8_t>& out, uint32_t timeoutMs)
{
    out.clear();
    // Left uninitialised: a command line is a few bytes, and clearing a whole
    // block for each would cost more than receiving it. The lines of a
    // control connection come into a small block on the stack; one that
    // fills it gets the large block from the heap from then on.
    uint8_t small[kSmallReceiveBlock];
    std::unique_ptr<uint8_t[]> block;
    // The time-out starts when a wait first has to block: a socket already
    // known readable, as the loop leaves it, reads no clock.
    bool timed = false;
    uint64_t deadline = 0;
    // Fixes the deadline once; later calls change nothing. With 30000 ms and an incomplete record
    // after 400 ms, the next wait gets 29600 ms, so a trickle of such records cannot extend the
    // time-out.
    auto startTiming = [&] {
        if (timed) return;
        timed = true;
        deadline = net::TickMs() + timeoutMs;
    };
    for (;;) {
        uint32_t left = timeoutMs;
        if (!timed && !m_readable && PendingBytes() == 0) startTiming();
        if (timed) {
            const uint64_t now = net::TickMs();
            // At or past the deadline the wait becomes a single look, which still picks up data
            // that is already there.
            left = now < deadline ? static_cast<uint32_t>(deadline - now) : 0;
        }
        if (!WaitReady(*this, 1, left)) return false;
        uint8_t* into = small;
        size_t size = sizeof(small);
        if (m_bulkReceive) {
            if (!block) block.reset(new uint8_t[kReceiveBlock]);
            into = block.get();
            size = kReceiveBlock;
        }
        long n = RawReceive(into, size);
        if (n > 0) {
            // A full block suggests more is waiting. The flag is kept in the socket, so later
            // calls go straight to the large block.
            if (static_cast<size_t>(n) == size) m_bulkReceive = true;
            out.assign(into, into + n);
            return true;
        }
        out.clear();
        if (n == 0) {
            Log(kLogDebug, "Socket connection gracefully closed");
            return false;
        }
        uint32_t err = GetLastError();
        if (err == winerr::kWsaEwouldblock) {
            // Nothing for the caller yet (a TLS record still incomplete, or a
            // record without application data): wait on for the rest of the
            // time-out.
            startTiming();
            // With a time-out of 0 the deadline is already reached here, so the call returns
            // without another try.
            if (net::TickMs() < deadline) continue;
            return false;
        }
        Log(kLogError, TString("Error receiving data - ") + WinErrorMessage(-1));
        return false;
    }
}

// Waits for input (flag 1), room to send (flag 2) or both. False means just that the time ran out;
// errors give true, so the caller goes on to its send or receive and gets the failure there.
bool CInetSocket::WaitReady(CInetSocket& socket, int flags, uint32_t timeoutMs)
{
    if (flags & 1) {
        // The mark is spent by every wait, also one that buffered bytes answer.
        const bool marked = std::exchange(socket.m_readable, false);
        if (marked || socket.PendingBytes() > 0) return true;
    }
    SOCKET h = socket.GetHandle();
    if (!IsValidSocket(h)) {
        SetLastError(winerr::kWsaEnotsock);
        return true;
    }
    pollfd pfd;
    pfd.fd = h;
    pfd.events = static_cast<short>(((flags & 1) ? POLLIN : 0) | ((flags & 2) ? POLLOUT : 0));
    pfd.revents = 0;
    // The clock is read before a wait that can block, for what is left of it
    // after a signal; a look without waiting reads none.
    const uint64_t start = timeoutMs != 0 ? net::TickMs() : 0;
    // poll takes an int, and a negative one waits for ever. 0xFFFFFFFF is therefore cut to
    // 0x7FFFFFFF ms, about 24 days.
    int wait = static_cast<int>(std::min<uint64_t>(timeoutMs, 0x7FFFFFFF));
    for (;;) {
        int rc = poll(&pfd, 1, wait);
        if (rc < 0 && errno == EINTR) {
            const uint64_t spent = timeoutMs != 0 ? net::TickMs() - start : 0;
            // Waits on for the remainder only: 1000 ms interrupted after 300 leaves 700. Starting
            // over in full would let repeated signals stretch the wait.
            wait = spent < timeoutMs ? static_cast<int>(std::min<uint64_t>(timeoutMs - spent, 0x7FFFFFFF)) : 0;
            continue;
        }
        if (rc < 0) SetLastWsaErrorFromErrno(errno);
        return rc != 0;
    }
}

void CInetSocket::SetSendBufferSize(CInetSocket& socket, int bytes)
{
    SOCKET h = socket.GetHandle();
    if (!IsValidSocket(h)) return;
    // Connect and Accept pass 0 and so get 4096. Linux doubles the value it is given, so reading
    // it back shows more.
    if (bytes < 4096) bytes = 4096;
    int current = 0;
    socklen_t len = sizeof(current);
    getsockopt(h, SOL_SOCKET, SO_SNDBUF, &current, &len);
    Log(kLogTrace, TString("Setting TCP send buffer size from ") + Num(current) + TString(" to ") + Num(bytes));
    if (setsockopt(h, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0) {
        SetLastWsaErrorFromErrno(errno);
        Log(kLogError, TString("Could not set send buffer size: ") + WinErrorMessage(-1));
    }
}

bool CInetSocket::SetBlocking(CInetSocket& socket, bool madeBlocking)
{
    // Takes the caller's word that the socket was made blocking and saves the fcntl calls; a wrong
    // true leaves the mode as it was.
    if (!madeBlocking || !IsValidSocket(socket.GetHandle())) return SetBlocking(socket);
    Log(kLogLogic, TString("Socket mode is set to ") + TString("blocking"));
    return true;
}

bool CInetSocket::SetBlocking(CInetSocket& socket)
{
    SOCKET h = socket.GetHandle();
    int flags = IsValidSocket(h) ? fcntl(h, F_GETFL) : -1;
    // The second fcntl runs only if O_NONBLOCK is set, and clears that flag alone.
    if (flags < 0 || ((flags & O_NONBLOCK) && fcntl(h, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
        // With an invalid handle no system call was made and errno is stale, so EBADF is put in
        // its place.
        SetLastWsaErrorFromErrno(IsValidSocket(h) ? errno : EBADF);
        Log(kLogError, TString("Could not change socket mode to ") + TString("blocking") + TString(" ") +
                           WinErrorMessage(-1));
        return false;
    }
    Log(kLogLogic, TString("Socket mode is set to ") + TString("blocking"));
    return true;
}

// ---------------------------------------------------------------------------
// CIpSocket

CIpSocket::CIpSocket() = default;

CIpSocket::CIpSocket(SOCKET handle) : CInetSocket(handle) {}

CIpSocket::~CIpSocket() = default;

bool CIpSocket::Create(int family) { return CreateWith(family, 0); }

// Replaces whatever socket the object held. flags are joined to the socket type, so SOCK_NONBLOCK
// takes effect from the start without an extra fcntl.
bool CIpSocket::CreateWith(int family, int flags)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd >= 0) fd = net::LiftDescriptor(fd);
    if (fd < 0) {
        uint32_t err = SetLastWsaErrorFromErrno(errno);
        // A failure also drops the previous socket, so the caller cannot go on using the old
        // connection by mistake.
        Close();
        SetLastError(err);
        return false;
    }
    m_family = family;
    CInetSocket::Attach(fd);
    return true;
}

TString CIpSocket::GetConnectedHost() const { return Impl()->connectedHost; }

bool CIpSocket::Bind(const CInetAddress& address, uint32_t retryMs, bool reuseAddress)
{
    CInetAddress resolved(address);
    const addrinfo* first = nullptr;
    if (!resolved.Resolve(&first)) return false;
    return BindResolved(address, first, retryMs, reuseAddress);
}

// Needs a non-empty address list, an open socket and its m_family. Only an address in use is tried
// again; other errors return at once.
bool CIpSocket::BindResolved(const CInetAddress& address, const addrinfo* first, uint32_t retryMs,
                             bool reuseAddress)
{
    // Prefers the entry of the socket's own family, as binding an IPv4 socket to an IPv6 address
    // fails; without a match the first one is tried.
    const addrinfo* entry = first;
    for (const addrinfo* ai = first; ai; ai = ai->ai_next) {
        if (ai->ai_family == m_family) {
            entry = ai;
            break;
        }
    }
    SOCKET h = GetHandle();
    if (reuseAddress) {
        // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
        int one = 1;
        setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    // Has to be set before bind; afterwards the system refuses the change.
    if (entry->ai_family == AF_INET6 && address.GetHost().IsEmpty()) {
        int off = 0;  // every address: IPv4 peers too
        setsockopt(h, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    TString port = Num(address.GetPort());
    uint64_t start = net::TickMs();
    for (;;) {
        if (bind(h, entry->ai_addr, entry->ai_addrlen) == 0) {
            Log(kLogDebug, TString("Bound to port ") + port);
            return true;
        }
        uint32_t err = SetLastWsaErrorFromErrno(errno);
        uint64_t elapsed = net::TickMs() - start;
        if (err == winerr::kWsaEaddrinuse && elapsed < retryMs) {
            Log(kLogError, "address already in use, retry in 10 secs");
            // With retryMs 30000 the tries come at about 0, 9500, 19000 and 28500 ms; the last
            // sleep is cut to 1500 ms and uses up the window, so no fifth try follows. With 0
            // there is one try.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(9500, retryMs - elapsed)));
            SetLastError(err);
            if (net::TickMs() - start < retryMs) continue;
            return false;
        }
        Log(kLogError, TString("Could not bind to port ") + port + TString(" ") + WinErrorMessage(err));
        SetLastError(err);
        return false;
    }
}

// Retries the bind for up to bindRetryMs, blocking the calling thread meanwhile.
bool CIpSocket::Listen(const CInetAddress& address, uint32_t bindRetryMs)
{
    CInetAddress resolved(address);
    const addrinfo* first = nullptr;
    if (!resolved.Resolve(&first)) return false;
    bool created = false;
    // Stops at the first family the system can open: where IPv6 is switched off, an IPv6 entry
    // fails and the next is tried. BindResolved then finds the entry matching that family.
    for (const addrinfo* ai = first; ai && !created; ai = ai->ai_next) created = Create(ai->ai_family);
    if (!created) return false;
    // The address resolved above binds too: one look-up per listener (every
    // passive data connection makes one).
    SetLastError(0);
    if (!BindResolved(address, first, bindRetryMs, true)) return false;
    if (listen(GetHandle(), SOMAXCONN) != 0) {
        SetLastWsaErrorFromErrno(errno);
        return false;
    }
    return true;
}

// Listens on a ready binary address: no look-up and a single bind. quietWhenTaken drops only the
// log line for a port in use; the call still returns false with the error set.
bool CIpSocket::ListenAt(const sockaddr* address, socklen_t length, bool nonBlocking, bool quietWhenTaken)
{
    if (!CreateWith(address->sa_family, nonBlocking ? SOCK_NONBLOCK : 0)) return false;
    const SOCKET fd = GetHandle();
    SetLastError(0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int port = 0;
    // The port is for the log alone. The length is checked before the cast so that no field beyond
    // the given address is read; other families show 0.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in)))
        port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    if (bind(fd, address, length) != 0) {
        // Kept because the calls that follow may change errno before it is compared with
        // EADDRINUSE.
        const int bindErrno = errno;
        uint32_t err = SetLastWsaErrorFromErrno(bindErrno);
        if (!quietWhenTaken || bindErrno != EADDRINUSE)
            Log(kLogError, TString("Could not bind to port ") + Num(port) + TString(" ") + WinErrorMessage(err));
        SetLastError(err);
        return false;
    }
    Log(kLogDebug, TString("Bound to port ") + Num(port));
    if (listen(fd, SOMAXCONN) != 0) {
        SetLastWsaErrorFromErrno(errno);
        return false;
    }
    return true;
}

// Tries the resolved addresses in order, each on a new socket, and keeps the first that connects.
// If none does, the socket is closed and the last error is the one reported.
bool CIpSocket::Connect(const CInetAddress& remote, const CInetAddress& local)
{
    Log(kLogLogic, TString("Connecting to ") + remote.GetHost() + TString(":") + Num(remote.GetPort()));
    CInetAddress resolved(remote);
    const addrinfo* first = nullptr;
    if (!resolved.Resolve(&first)) return false;
    // Stands as the result if the list holds no address to try.
    uint32_t err = winerr::kWsaEconnrefused;
    for (const addrinfo* ai = first; ai; ai = ai->ai_next) {
        if (!Create(ai->ai_family)) {
            err = GetLastError();
            continue;
        }
        // With local port 0 nothing is bound, its host included. A failed bind does not end the
        // attempt: connect then lets the system choose the port.
        if (local.GetPort() != 0) Bind(local, 0, true);
        int rc;
        do {
            rc = connect(GetHandle(), ai->ai_addr, ai->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            // Keeps the host as the caller gave it, not the address reached; being in the impl, it
            // is visible through copies too.
            Impl()->connectedHost = remote.GetHost();
            Log(kLogDebug, "Connected");
            SetSendBufferSize(*this, 0);
            // Brings a blocked send back after a second, so SendInPieces can check for a stall.
            net::SetSendTimeout(GetHandle(), 1000);
            // Clears what an earlier address in the list may have left behind.
            SetLastError(0);
            return true;
        }
        err = SetLastWsaErrorFromErrno(errno);
    }
    Close();
    SetLastError(err);
    Log(kLogError, TString("Could not connect, ") + WinErrorMessage(err));
    return false;
}

// Returns out in either case: success shows in a valid handle. A connection out held before is
// closed in both.
CIpSocket& CIpSocket::Accept(CIpSocket& out)
{
    int fd;
    do {
        // On Linux an accepted socket does not inherit O_NONBLOCK, so it blocks even when the
        // listener does not.
        fd = accept4(GetHandle(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) fd = net::LiftDescriptor(fd);
    if (fd < 0) {
        uint32_t err = SetLastWsaErrorFromErrno(errno);
        out.CInetSocket::Attach(INVALID_SOCKET);
        SetLastError(err);
        Log(kLogError, "Could not accept a new connection");
        return out;
    }
    out.CInetSocket::Attach(fd);
    out.m_family = m_family;
    Log(kLogLogic, TString("Accepted connection from ") + out.GetPeerAddress().GetHost() + TString(" on port ") +
                       Num(out.GetLocalAddress().GetPort()));
    SetSendBufferSize(out, 0);
    net::SetSendTimeout(fd, 1000);
    return out;
}

// Gives a default address when there is no socket or the system knows no peer, for instance on a
// listening socket.
CInetAddress CInetSocket::GetPeerAddress() const
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (!IsValidSocket(GetHandle()) || getpeername(GetHandle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return CInetAddress();
    return CInetAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// After binding to port 0 this is how the port the system picked is found.
CInetAddress CInetSocket::GetLocalAddress() const
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (!IsValidSocket(GetHandle()) || getsockname(GetHandle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return CInetAddress();
    return CInetAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
}

bool CIpSocket::ReceiveMessage(CInetSocket& socket, IDataSplitter& splitter, uint32_t timeoutMs,
                               std::vector<uint8_t>& out)
{
    // One block can bring two messages. The second is then already in the splitter, and receiving
    // first would wait for data that has arrived.
    if (splitter.ExtractMessage(out)) return true;
    std::vector<uint8_t> block;
    for (;;) {
        // The time-out applies to each block, not to the whole message: one that comes in three
        // blocks may take up to three times as long. On failure the part received so far stays in
        // the splitter.
        if (!socket.Receive(block, timeoutMs)) return false;
        if (!splitter.AppendData(block)) return false;
        if (splitter.ExtractMessage(out)) return true;
    }
}

}  // namespace plib
