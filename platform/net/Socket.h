#pragma once
// Byte-stream sockets over TCP (IPv4 and IPv6). A socket object is a counted
// handle: copies share one connection, which closes when the last copy goes.
// Operations report failure by result and log lines; none throws.
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/Sync.h"
#include "platform/core/TString.h"
#include "platform/core/WinError.h"
#include "platform/net/InetAddress.h"

namespace plib {

using SOCKET = int;
// "No socket". Descriptors 0 to 2 are never handed out as sockets, so the
// older test "neither INVALID_SOCKET nor 0" stays right as well.
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;
inline bool IsValidSocket(SOCKET s) { return s > 0; }

// Failures leave a Winsock number as the thread's last error
// (plib::GetLastError, winerr::kWsaEaddrinuse ...; platform/core/WinError.h).

class IDataSplitter;
struct CInetSocketImpl;  // derives from IPrivateImpl

class CSocket {
public:
    CSocket() = default;
    CSocket(const CSocket&) = default;
    CSocket& operator=(const CSocket&) = default;
    virtual ~CSocket() = default;

    // An empty vector succeeds without a system call.
    virtual bool SendVector(const std::vector<uint8_t>& data);
    // The characters without terminator.
    virtual bool SendString(const std::string& text);
    // UTF-16LE, two bytes per unit, no terminator.
    virtual bool SendWideString(const TString& text);
    // Sends everything in chunks of at most 4096 bytes; gives up after
    // 60000 ms without progress.
    virtual bool SendBytes(const void* data, size_t length) = 0;
    // Waits up to timeoutMs for data and receives one block of at most 65536
    // bytes. False with an empty buffer on time-out, orderly close or error.
    virtual bool Receive(std::vector<uint8_t>& out, uint32_t timeoutMs) = 0;
};

class CInetSocket : public CSocket {
public:
    static constexpr size_t kSendChunk = 4096;
    static constexpr size_t kReceiveBlock = 65536;
    static constexpr size_t kSmallReceiveBlock = 2048;
    static constexpr uint32_t kSendStallMs = 60000;

    CInetSocket();
    explicit CInetSocket(SOCKET handle);  // takes ownership
    CInetSocket(const CInetSocket& other);
    CInetSocket& operator=(const CInetSocket& other);
    ~CInetSocket() override;

    bool SendBytes(const void* data, size_t length) override;
    // SendBytes in pieces of at most `piece` bytes: a large body goes out in
    // a few system calls instead of one per 4096 bytes.
    bool SendInPieces(const void* data, size_t length, size_t piece);
    bool Receive(std::vector<uint8_t>& out, uint32_t timeoutMs) override;

    // The handle itself; a caller may give the connection up by writing
    // INVALID_SOCKET (the TLS socket does).
    virtual SOCKET& GetHandle();
    SOCKET GetHandle() const;
    bool IsValid() const { return IsValidSocket(GetHandle()); }
    // Close, then own the given handle.
    virtual void Attach(SOCKET handle);
    // Closes now (no long linger); keeps the thread's last error. The object
    // stays usable for Create or Attach.
    virtual void Close();
    // One recv / send (never SIGPIPE); the system result as is.
    virtual long RawReceive(void* buffer, size_t size);
    virtual long RawSend(const void* data, size_t size);
    // On a thread that serves many connections, a send never blocks: a
    // full buffer comes back as "would block" at once, and the caller hands
    // the thread's place over before it waits (a blocking socket's send
    // would otherwise wait inside the call).
    static void SetThreadSendsWithoutWaiting(bool on);
    // Numeric host and port of the peer / of this end; empty when unknown.
    CInetAddress GetPeerAddress() const;
    CInetAddress GetLocalAddress() const;

    // Bytes already received and decoded but not yet handed out (TLS).
    virtual size_t PendingBytes() const { return 0; }

    // Shuts the connection down both ways without closing the descriptor,
    // so a thread blocked on it wakes up; safe from any thread.
    void Interrupt();

    // flags: 1 readable, 2 writable; errors and hang-ups always count. True
    // when ready, or when the wait itself failed (the next call reports it).
    static bool WaitReady(CInetSocket& socket, int flags, uint32_t timeoutMs);
    static bool WaitReadable(CInetSocket& socket, int flags, uint32_t timeoutMs)
    {
        return WaitReady(socket, flags, timeoutMs);
    }
    bool WaitReady(int flags, uint32_t timeoutMs) { return WaitReady(*this, flags, timeoutMs); }
    // The owner's own wait has just seen the socket readable: the next wait
    // for reading returns at once instead of asking the system again.
    void MarkReadable() { m_readable = true; }
    // The peer sends short lines (a control connection): Receive takes them
    // into a small block on the stack until one fills it.
    void ExpectShortMessages() { m_bulkReceive = false; }
    // Sizes below 4096 become 4096.
    static void SetSendBufferSize(CInetSocket& socket, int bytes);
    void SetSendBufferSize(int bytes) { SetSendBufferSize(*this, bytes); }
    static bool SetBlocking(CInetSocket& socket);
    // The same for a socket its caller made blocking (accepted or connected
    // so): reported as SetBlocking reports it, without asking the system.
    static bool SetBlocking(CInetSocket& socket, bool madeBlocking);
    bool SetBlocking() { return SetBlocking(*this); }

protected:
    CInetSocketImpl* Impl() const;
    const CPrivateImplHandle& ImplHandle() const { return m_impl; }

private:
    CPrivateImplHandle m_impl;
    bool m_readable = false;
    bool m_bulkReceive = true;  // Receive uses the large block
};

class CIpSocket : public CInetSocket {
public:
    CIpSocket();
    explicit CIpSocket(SOCKET handle);  // takes ownership; family stays 0
    CIpSocket(const CIpSocket&) = default;
    CIpSocket& operator=(const CIpSocket&) = default;
    ~CIpSocket() override;

    // Tries every resolved entry of remote in order; a local address with a
    // non-zero port is bound first.
    virtual bool Connect(const CInetAddress& remote, const CInetAddress& local = CInetAddress());
    // Resolve, create, bind (SO_REUSEADDR, retrying an address in use within
    // bindRetryMs), listen with SOMAXCONN. An empty host listens on every
    // address (IPv6 and IPv4 together where the system allows).
    virtual bool Listen(const CInetAddress& address, uint32_t bindRetryMs = 0);
    // As Listen without a retry, at an address already in socket form (no
    // look-up: a passive data connection makes a listener each time). A
    // non-blocking listener's accept answers at once when nobody waits.
    // quietWhenTaken: a port in use is not logged (a caller that looks for
    // a free one among many).
    bool ListenAt(const sockaddr* address, socklen_t length, bool nonBlocking, bool quietWhenTaken = false);
    // Fills out with the next connection and returns it; callers check its
    // handle.
    virtual CIpSocket& Accept(CIpSocket& out);
    // New socket of the family (closing the old one).
    virtual bool Create(int family);

    bool Bind(const CInetAddress& address, uint32_t retryMs, bool reuseAddress);
    int GetFamily() const { return m_family; }
    // The host text given to the last successful Connect (what a TLS client
    // handshake verifies the certificate against).
    TString GetConnectedHost() const;

    // True at once when the splitter already holds a message; otherwise
    // receives (each block with the time-out) until one is complete. False
    // when a receive brings nothing or the splitter's cap is passed
    // (splitter.IsOverflowed()).
    static bool ReceiveMessage(CInetSocket& socket, IDataSplitter& splitter, uint32_t timeoutMs,
                               std::vector<uint8_t>& out);

protected:
    // The descriptor of Create, with extra socket() flags.
    bool CreateWith(int family, int flags);

    int m_family = 0;

private:
    // Bind with the address already resolved into first.
    bool BindResolved(const CInetAddress& address, const addrinfo* first, uint32_t retryMs, bool reuseAddress);
};

}  // namespace plib
