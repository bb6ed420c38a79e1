#pragma once
// Accept loop of every TCP server: one handler thread per connection.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/Sync.h"
#include "platform/core/Thread.h"
#include "platform/net/AcceptPause.h"
#include "platform/net/ConnectionPool.h"
#include "platform/net/DataSplitter.h"
#include "platform/net/InetAddress.h"
#include "platform/net/Socket.h"

namespace plib {

class CIpServerLoop : public virtual CThread {
public:
    // One connection's thread. Derived handlers frame messages themselves
    // (an IDataSplitter member: AppendData, then ExtractMessage in a loop).
    class IClientHandler : public CThread, private IPooledConnection {
    public:
        static constexpr uint32_t kPollMs = 500;
        static constexpr uint32_t kReceiveTimeoutMs = 30000;

        IClientHandler();
        // Stops the thread (60000 ms) and releases the socket. Derived
        // handlers stop the thread in their own destructor first.
        ~IClientHandler() override;

        // OnConnected, then OnDataFromClient per received block (at most
        // 65536 bytes, not split into messages) until the peer closes, an
        // error occurs, a stop is requested or the socket is released; then
        // OnDisconnected, and the socket is released. Returns 1.
        int32_t Run() override;
        // From another thread this also shuts the connection down, so a
        // handler blocked in a send or receive wakes up.
        bool StopAndWait(uint32_t timeoutMs) override;

        virtual void OnConnected() {}
        virtual void OnDataFromClient(const std::vector<uint8_t>& data) {}
        virtual void OnDisconnected() {}
        // After every wait of the loop, data or not: where a handler enforces
        // its own time limits. Handlers that do say so through PollsIdle, and
        // their wait then ends at most kPollMs apart; the others sleep until
        // their socket is ready or shut down by a stop.
        virtual void OnPoll() {}
        virtual bool PollsIdle() const { return false; }
        // For a handler that does not poll idle: how long its next wait for
        // input may last before OnPoll is called (a deadline of its own).
        static constexpr uint32_t kIdleWaitMs = 300000;
        virtual uint32_t IdleWaitMs() const { return kIdleWaitMs; }
        // Whether the connection, once it has answered its first request,
        // waits for the next ones in the connection pool (plain sockets
        // only: a pool thread reads with a single non-blocking receive).
        // OnDataFromClient and OnPoll then run on a pool thread; work that
        // waits on the peer calls CRunGate::CTurn::ReleaseCurrent first.
        virtual bool ServedByPool() const { return false; }

        // The connection. A handler may replace it (a TLS socket after its
        // handshake) or release it (to end the connection, or to hand it to
        // another owner, which then holds its own copy).
        std::shared_ptr<CIpSocket> GetSocket() const;
        void SetSocket(const std::shared_ptr<CIpSocket>& socket);
        void ReleaseSocket();
        // GetSocket without the lock, for the thread serving the connection
        // (its own or a pool thread in its turn): only that thread replaces
        // or releases the socket while it runs, and it takes the lock to do
        // so, so other threads' locked reads never meet a change.
        const std::shared_ptr<CIpSocket>& ServedSocket() const { return m_socket; }

        CIpServerLoop* GetOwner() const { return m_owner; }
        void SetOwner(CIpServerLoop* owner) { m_owner = owner; }

    private:
        int PooledHandle() const override;
        bool ServeReady(bool& drained) override;
        // The loop's step after a readable wait: receive, hand the block
        // on, then the poll hook. False when the connection ends. filled:
        // the non-waiting receive took a whole block, so more may wait.
        bool ReceiveAndDispatch(CIpSocket& socket, bool withoutWaiting, bool* filled = nullptr);

        mutable std::mutex m_socketLock;
        std::shared_ptr<CIpSocket> m_socket;
        CIpServerLoop* m_owner = nullptr;
    };

    using HandlerFactory = std::function<IClientHandler*()>;
    using HandlerList = std::list<std::shared_ptr<IClientHandler>>;

    static constexpr uint32_t kListenRetryWindowMs = 30000;
    static constexpr uint32_t kStopClientsMs = 60000;

    // A negative port opens no listening socket: connections are only handed
    // over through AddClient, and the accept thread just reaps ended ones.
    // Copies the address and listens at once (one bind attempt); the owner
    // starts the accept thread with Start(). Port 0 takes an ephemeral port
    // (GetListeningPort tells which).
    CIpServerLoop(const CInetAddress& address, HandlerFactory factory);
    ~CIpServerLoop() override;

    // Accept thread: retries listening for up to 30 s, then accepts until a
    // stop is requested, pruning ended handlers. Returns 0.
    int32_t Run() override;

    // Makes a handler for a connected socket and starts it; any thread.
    // False when the factory gave no handler or its thread did not start.
    bool AddClient(const std::shared_ptr<CIpSocket>& socket);
    // Asks every handler to stop first, then waits for all of them with one
    // shared deadline; a handler still running then is logged and kept alive
    // (detached). Repeats while handlers are listed.
    void StopAllClients(uint32_t timeoutMs = kStopClientsMs);

    // Stops accepting (the listening socket is closed, so new connections
    // are refused) or accepts again on the same port; the connections it
    // has go on. Returns once the accept thread has done it: false when it
    // could not listen again (it stays paused) or has ended.
    bool PauseAccepting() { return m_pause.Ask(true, *this); }
    bool ResumeAccepting() { return m_pause.Ask(false, *this); }
    bool IsAcceptPaused() const { return m_pause.IsPaused(); }

    bool IsListening() const { return m_listening.load(); }
    // The administration server's loop takes the descriptors that every
    // other loop leaves in reserve: when descriptors run short, the other
    // access points refuse new connections before it does. Set before Start.
    void SetUsesDescriptorReserve(bool uses) { m_usesReserve = uses; }
    // Whether a connection that got descriptor fd, with this many handlers
    // running, is refused (a loop without the reserve): fd is the lowest
    // free one, so all below it are taken. Each such loop keeps, of the
    // descriptors outside the reserve, a quarter for the others.
    static bool RefusesForDescriptors(int fd, size_t clients, uint64_t limit);
    // The same against the process's limit (for listeners of their own).
    static bool RefusesForDescriptors(int fd, size_t clients);
    // For such a listener after a failed accept: with spareFd (a descriptor
    // kept for this, opened again after) takes a waiting connection off the
    // listening socket and closes it. True when one was taken.
    static bool RefuseWithSpare(int listenFd, int& spareFd);
    // How long Run retries listening (30000 ms); set before Start.
    void SetListenRetryWindow(uint32_t ms) { m_listenRetryWindowMs = ms; }
    const CInetAddress& GetAddress() const { return m_address; }
    // The port actually listened on; 0 while not listening.
    int GetListeningPort() const;
    size_t GetClientCount() const;
    // A copy of the handler list.
    HandlerList GetClients() const;

protected:
    // Called on the accept thread when listening still failed after the
    // retry window; the loop keeps running without accepting.
    virtual void OnListenFailed() {}

private:
    void PruneFinished();
    // Carries out a pause or resume that was asked for, on the accept thread.
    void ServePauseRequest();
    // After a failed accept: when descriptors ran out, takes the waiting
    // connection with the spare descriptor and closes it. False when none
    // was taken (then the loop waits a little).
    bool RefuseWithSpareDescriptor();
    void LogRefusal(const char* why);
    int m_spareFd = -1;

    CIpSocket m_listenSocket;
    CInetAddress m_address;
    CGuardedValue<HandlerList> m_clients;
    HandlerFactory m_factory;
    std::atomic<bool> m_listening{false};
    CAcceptPause m_pause;
    // The port listened on before a pause (the address may ask for any).
    int m_pausedPort = 0;
    bool m_usesReserve = false;
    uint64_t m_lastRefusalLogMs = 0;
    uint32_t m_listenRetryWindowMs = kListenRetryWindowMs;
};

}  // namespace plib
