#include "platform/net/ServerLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/core/Logger.h"
#include "platform/core/ThreadKept.h"
#include "platform/net/NetInternal.h"

namespace plib {

namespace {

// Handlers that missed their stop deadline: their threads may still use
// them, so they are kept alive for the rest of the process (never destroyed,
// not even by the static destruction at its exit).
std::mutex& g_detachedLock = *new std::mutex;
std::vector<std::shared_ptr<CIpServerLoop::IClientHandler>>& g_detached =
    *new std::vector<std::shared_ptr<CIpServerLoop::IClientHandler>>;

// Waits for the socket to be readable or the event to be set; true when the
// socket is ready (or the wait failed). kForever waits without a time-out.
constexpr uint32_t kForever = UINT32_MAX;
bool WaitSocketOrEvent(CInetSocket& socket, const CEvent& event, uint32_t timeoutMs)
{
    if (socket.PendingBytes() > 0) return true;
    int fd = socket.GetHandle();
    int efd = event.GetHandle();
    if (!IsValidSocket(fd) || efd < 0)
        return CInetSocket::WaitReady(socket, 1, timeoutMs == kForever ? CIpServerLoop::IClientHandler::kPollMs : timeoutMs);
    pollfd pfd[2] = {{fd, POLLIN, 0}, {efd, POLLIN, 0}};
    uint64_t deadline = net::TickMs() + timeoutMs;
    for (;;) {
        uint64_t now = net::TickMs();
        int wait = timeoutMs == kForever ? -1 : now < deadline ? static_cast<int>(deadline - now) : 0;
        int rc = poll(pfd, 2, wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return true;
        return pfd[0].revents != 0;
    }
}

// Waits for the socket alone until it is readable (true) or a stop of the
// thread is seen (false). Every stop of a connection thread shuts its socket
// down first (IClientHandler::StopAndWait), which ends this wait at once; so an
// idle connection holds one descriptor, not also one for its stop event (10,000
// sessions then fit a limit of 20,000). The long time-out only bounds a stop
// that came without that.
constexpr int kStopCheckMs = 300000;
// False also once limitMs passed without input (the handler's own deadline).
bool WaitSocketUntilStopped(CInetSocket& socket, const CThread& thread, uint32_t limitMs)
{
    const uint64_t deadline = net::TickMs() + limitMs;
    for (;;) {
        if (socket.PendingBytes() > 0) return true;
        int fd = socket.GetHandle();
        if (!IsValidSocket(fd)) return true;  // the read that follows reports it
        const uint64_t now = net::TickMs();
        if (now >= deadline) return false;
        pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, static_cast<int>(std::min<uint64_t>(kStopCheckMs, deadline - now)));
        if (rc < 0 && errno != EINTR) return true;
        if (rc > 0) return true;
        if (thread.IsStopRequested()) return false;
    }
}

// Waits for the listening socket (when it is open) to be readable, the
// stop event or the pause wake-up; true when the socket is ready.
bool WaitListenerOrEvents(CInetSocket& socket, const CEvent& stop, const CEvent& wake, uint32_t timeoutMs)
{
    pollfd pfd[3] = {{stop.GetHandle(), POLLIN, 0}, {wake.GetHandle(), POLLIN, 0}, {socket.GetHandle(), POLLIN, 0}};
    const nfds_t count = IsValidSocket(pfd[2].fd) ? 3 : 2;
    for (;;) {
        int rc = poll(pfd, count, static_cast<int>(timeoutMs));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return count == 3;
        return count == 3 && pfd[2].revents != 0;
    }
}

uint64_t DescriptorLimit()
{
    rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return rl.rlim_cur;
}

bool IsReadableNow(CInetSocket& socket)
{
    pollfd pfd = {socket.GetHandle(), POLLIN, 0};
    return IsValidSocket(pfd.fd) && poll(&pfd, 1, 0) > 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// IClientHandler

CIpServerLoop::IClientHandler::IClientHandler() = default;

CIpServerLoop::IClientHandler::~IClientHandler()
{
    Stop(60000);
    ReleaseSocket();
}

std::shared_ptr<CIpSocket> CIpServerLoop::IClientHandler::GetSocket() const
{
    std::lock_guard<std::mutex> guard(m_socketLock);
    return m_socket;
}

void CIpServerLoop::IClientHandler::SetSocket(const std::shared_ptr<CIpSocket>& socket)
{
    std::shared_ptr<CIpSocket> old;
    {
        std::lock_guard<std::mutex> guard(m_socketLock);
        old.swap(m_socket);
        m_socket = socket;
    }
    // The old socket (if this was its last copy) closes here, outside the lock.
}

void CIpServerLoop::IClientHandler::ReleaseSocket() { SetSocket(nullptr); }

bool CIpServerLoop::IClientHandler::StopAndWait(uint32_t timeoutMs)
{
    if (!IsFinished() && GetId() != GetCurrentThreadId()) {
        // Wake the handler if it is blocked on its connection.
        if (auto socket = GetSocket()) socket->Interrupt();
    }
    return CThread::StopAndWait(timeoutMs);
}

int CIpServerLoop::IClientHandler::PooledHandle() const
{
    auto socket = ServedSocket();
    return socket && IsValidSocket(socket->GetHandle()) ? socket->GetHandle() : -1;
}

bool CIpServerLoop::IClientHandler::ReceiveAndDispatch(CIpSocket& socket, bool withoutWaiting, bool* filled)
{
    // Every request arrives here: its bytes go into the buffer the thread's
    // last block left.
    struct CBlock {};
    CThreadKept<std::vector<uint8_t>, CBlock> kept;
    std::vector<uint8_t>& block = kept.Get();
    block.clear();
    if (withoutWaiting) {
        // The pool saw the socket readable; a single receive that never
        // blocks, so a wake-up without data costs the pool thread nothing.
        thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[CInetSocket::kReceiveBlock]);
        ssize_t n;
        do {
            n = recv(socket.GetHandle(), buffer.get(), CInetSocket::kReceiveBlock, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (filled) *filled = n == static_cast<ssize_t>(CInetSocket::kReceiveBlock);
        if (n > 0) {
            block.assign(buffer.get(), buffer.get() + n);
        } else if (n == 0) {
            Log(kLogDebug, "Socket connection gracefully closed");
        } else {
            SetLastWsaErrorFromErrno(errno);
            Log(kLogError, TString("Error receiving data - ") + WinErrorMessage(-1));
        }
    } else {
        socket.MarkReadable();  // no second wait before the read
        socket.Receive(block, kReceiveTimeoutMs);
    }
    if (block.empty()) {
        CThread::StopAndWait(0);
        return false;
    }
    OnDataFromClient(block);
    if (ServedSocket() && !IsStopRequested()) OnPoll();
    if (!ServedSocket()) {
        CThread::StopAndWait(0);
        return false;
    }
    return !IsStopRequested();
}

bool CIpServerLoop::IClientHandler::ServeReady(bool& drained)
{
    std::shared_ptr<CIpSocket> socket = ServedSocket();
    if (!socket || IsStopRequested()) return false;
    bool filled = false;
    const bool keep = ReceiveAndDispatch(*socket, true, &filled) && socket->PendingBytes() == 0;
    drained = !filled;
    return keep;
}

int32_t CIpServerLoop::IClientHandler::Run()
{
    std::srand(static_cast<unsigned>(net::TickMs()));
    if (auto socket = ServedSocket()) CInetSocket::SetBlocking(*socket);
    OnConnected();
    CEvent stop = GetStopEvent();
    bool answered = false;
    while (!stop.IsSet()) {
        std::shared_ptr<CIpSocket> socket = ServedSocket();
        if (!socket) {
            CThread::StopAndWait(0);
            break;
        }
        if (answered && ServedByPool() && socket->PendingBytes() == 0) {
            socket.reset();
            // Parked: the pool answers what arrives, and this thread sleeps
            // until its idle checks are due or the pool hands it back.
            auto back = CConnectionPool::Get().Park(*this, PollsIdle() ? kPollMs : kStopCheckMs);
            socket = ServedSocket();
            if (back != CConnectionPool::Back::Failed) {
                if (back == CConnectionPool::Back::Idle && socket && !stop.IsSet()) {
                    // A request that waited a whole wait: every pool thread
                    // is busy elsewhere, so this thread answers it.
                    if (IsReadableNow(*socket)) {
                        ReceiveAndDispatch(*socket, false);
                        continue;
                    }
                    socket.reset();
                    OnPoll();
                }
                if (!ServedSocket()) CThread::StopAndWait(0);
                continue;
            }
            if (!socket) continue;
        }
        bool ready = PollsIdle() ? WaitSocketOrEvent(*socket, stop, kPollMs)
                                 : WaitSocketUntilStopped(*socket, *this, IdleWaitMs());
        if (ready && !stop.IsSet()) {
            if (ReceiveAndDispatch(*socket, false)) answered = true;
            continue;
        }
        socket.reset();
        if (ServedSocket() && !stop.IsSet()) OnPoll();
        if (!ServedSocket()) CThread::StopAndWait(0);
    }
    OnDisconnected();
    ReleaseSocket();
    return 1;
}

// ---------------------------------------------------------------------------
// CIpServerLoop

CIpServerLoop::CIpServerLoop(const CInetAddress& address, HandlerFactory factory)
    : m_address(address), m_factory(std::move(factory))
{
    if (m_address.GetPort() < 0) {
        // No listening socket: connections come only through AddClient.
        m_listenRetryWindowMs = 0;
        Log(kLogDebug, TString("Starting IpServerLoop without a listening socket"));
        return;
    }
    Log(kLogDebug, TString("Starting IpServerLoop on port ") + TString::FromInt(m_address.GetPort()));
    m_listening = m_listenSocket.Listen(m_address, 0);
}

bool CIpServerLoop::RefusesForDescriptors(int fd, size_t clients, uint64_t limit)
{
    if (limit == UINT64_MAX) return false;
    // For the administration server's connections and the files and data
    // connections of the sessions: an eighth, at least 32, at most 1024.
    const uint64_t reserve = std::clamp<uint64_t>(limit / 8, 32, 1024);
    if (limit <= reserve) return false;
    const uint64_t outside = limit - reserve;
    return static_cast<uint64_t>(fd) >= outside || clients >= outside - outside / 4;
}

bool CIpServerLoop::RefusesForDescriptors(int fd, size_t clients)
{
    return RefusesForDescriptors(fd, clients, DescriptorLimit());
}

bool CIpServerLoop::RefuseWithSpare(int listenFd, int& spareFd)
{
    if (spareFd < 0) return false;
    pollfd pfd = {listenFd, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) return false;  // nothing waits: a take would block
    ::close(spareFd);
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0;
}

void CIpServerLoop::LogRefusal(const char* why)
{
    const uint64_t now = net::TickMs();
    if (m_lastRefusalLogMs != 0 && now - m_lastRefusalLogMs < 10000) return;
    m_lastRefusalLogMs = now;
    Log(kLogError, TString("New connections on port ") + TString::FromInt(m_address.GetPort()) + TString(" are refused: ") +
                       TString(why));
}

bool CIpServerLoop::RefuseWithSpareDescriptor()
{
    const uint32_t err = GetLastError();
    if (err != winerr::kWsaEmfile && err != winerr::kTooManyOpenFiles) return false;
    if (!RefuseWithSpare(m_listenSocket.GetHandle(), m_spareFd)) return false;
    LogRefusal("the process has no descriptor left");
    return true;
}

CIpServerLoop::~CIpServerLoop()
{
    // The owner stops the accept thread first; this only makes sure.
    Stop(60000);
    Log(kLogDebug, TString("Terminating ") + TString::FromInt(static_cast<int64_t>(GetClientCount())) +
                       TString(" existing connections"));
    StopAllClients();
    Log(kLogDebug, TString("Stopped IpServerLoop on port ") + TString::FromInt(m_address.GetPort()));
    m_factory = nullptr;
}

int CIpServerLoop::GetListeningPort() const
{
    if (!m_listening) return 0;
    return m_listenSocket.GetLocalAddress().GetPort();
}

size_t CIpServerLoop::GetClientCount() const
{
    CReadLocalLock<HandlerList> guard(m_clients);
    return guard->size();
}

CIpServerLoop::HandlerList CIpServerLoop::GetClients() const { return m_clients.CopyValue(); }

int32_t CIpServerLoop::Run()
{
    CEvent stop = GetStopEvent();
    uint64_t start = net::TickMs();
    while (!m_listening && net::TickMs() - start < m_listenRetryWindowMs && !stop.IsSet()) {
        uint64_t attempt = net::TickMs();
        m_listening = m_listenSocket.Listen(m_address, 50);
        uint64_t spent = net::TickMs() - attempt;
        if (!m_listening && spent < 50) stop.Wait(static_cast<uint32_t>(50 - spent));
    }
    if (stop.IsSet()) return 0;
    if (!m_listening && m_address.GetPort() >= 0) {
        Log(kLogError, TString("Could not listen on port ") + TString::FromInt(m_address.GetPort()) +
                           TString(", no connections will be accepted"));
        OnListenFailed();
    }

    // Kept for the moment descriptors run out: closed to take the waiting
    // connection off the queue and end it, instead of leaving it there to
    // wake every wait.
    if (m_spareFd < 0 && m_listening) m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    uint64_t lastPrune = net::TickMs();
    const CEvent& wake = m_pause.WakeEvent();
    for (;;) {
        ServePauseRequest();
        if (m_listening) {
            if (WaitListenerOrEvents(m_listenSocket, stop, wake, IClientHandler::kPollMs) && !stop.IsSet() &&
                !wake.IsSet()) {
                auto socket = std::make_shared<CIpSocket>();
                m_listenSocket.Accept(*socket);
                if (!IsValidSocket(socket->GetHandle())) {
                    if (!RefuseWithSpareDescriptor()) stop.Wait(100);  // do not spin
                } else if (!m_usesReserve &&
                           RefusesForDescriptors(socket->GetHandle(), GetClientCount(), DescriptorLimit())) {
                    socket->Close();
                    LogRefusal("descriptors run short");
                } else {
                    AddClient(socket);
                }
            }
        } else {
            WaitListenerOrEvents(m_listenSocket, stop, wake, IClientHandler::kPollMs);
        }
        // Pruning asks every handler; under a burst of connections that is
        // done twice a second, not after every accept.
        if (net::TickMs() - lastPrune >= IClientHandler::kPollMs) {
            PruneFinished();
            lastPrune = net::TickMs();
        }
        if (stop.IsSet()) break;
    }
    if (m_spareFd >= 0) ::close(m_spareFd);
    m_spareFd = -1;
    return 0;
}

void CIpServerLoop::ServePauseRequest()
{
    bool paused = false;
    uint64_t serial = 0;
    if (!m_pause.Pending(paused, serial)) return;
    if (paused) {
        if (m_listening) {
            m_pausedPort = GetListeningPort();
            m_listening = false;
            m_listenSocket.Close();
            Log(kLogDebug, TString("Paused accepting on port ") + TString::FromInt(m_pausedPort));
        }
        m_pause.Done(serial, true);
        return;
    }
    if (!m_listening && m_address.GetPort() >= 0) {
        CInetAddress again = m_address;
        if (again.GetPort() == 0 && m_pausedPort > 0) again.SetPort(m_pausedPort);
        m_listening = m_listenSocket.Listen(again, 0);
        if (!m_listening)
            Log(kLogError, TString("Could not listen on port ") + TString::FromInt(again.GetPort()) +
                               TString(" again; the access point stays paused"));
    }
    m_pause.Done(serial, !m_listening && m_address.GetPort() >= 0);
}

bool CIpServerLoop::AddClient(const std::shared_ptr<CIpSocket>& socket)
{
    if (!m_factory) return false;
    IClientHandler* raw = m_factory();
    if (!raw) return false;
    std::shared_ptr<IClientHandler> handler(raw);
    handler->SetSocket(socket);
    handler->SetOwner(this);
    {
        CWriteLocalLock<HandlerList> guard(m_clients);
        guard->push_back(handler);
    }
    // Not waiting for each new thread to run: under load that wait, one
    // connection after another, is what a burst of them would queue behind.
    if (handler->StartWithoutWaiting()) return true;
    Log(kLogError, "Could not start a connection thread");
    {
        CWriteLocalLock<HandlerList> guard(m_clients);
        guard->remove(handler);
    }
    handler->ReleaseSocket();
    return false;
}

void CIpServerLoop::PruneFinished()
{
    HandlerList finished;
    {
        CWriteLocalLock<HandlerList> guard(m_clients);
        for (auto it = guard->begin(); it != guard->end();) {
            if ((*it)->IsFinished()) {
                auto next = std::next(it);
                finished.splice(finished.end(), *guard, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    // Handlers are destroyed here, outside the lock.
}

void CIpServerLoop::StopAllClients(uint32_t timeoutMs)
{
    for (;;) {
        HandlerList batch = m_clients.CopyValue();
        if (batch.empty()) return;
        // Every handler is asked first, so they all wind down together.
        for (auto& h : batch) h->StopAndWait(0);
        uint64_t deadline = net::TickMs() + timeoutMs;
        for (auto& h : batch) {
            uint64_t now = net::TickMs();
            h->Wait(now < deadline ? static_cast<uint32_t>(deadline - now) : 0);
        }
        for (auto& h : batch) {
            if (h->IsFinished()) continue;
            Log(kLogError, TString("A connection thread did not end within ") + TString::FromInt(timeoutMs) +
                               TString(" ms; it is left running"));
            h->Stop(0);
            std::lock_guard<std::mutex> guard(g_detachedLock);
            g_detached.push_back(h);
        }
        {
            CWriteLocalLock<HandlerList> guard(m_clients);
            for (auto& h : batch) guard->remove(h);
        }
    }
}

}  // namespace plib
