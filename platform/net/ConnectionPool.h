#pragma once
// Keep-alive connections waiting for their next request, watched by a few
// threads (one per core) instead of each by its own thread. With many busy
// connections a request is then answered by a thread that is already
// running: a thread per connection costs a wake-up and a context switch for
// every request, and more runnable threads than cores.
//
// A connection keeps its own thread, which sleeps while the connection is
// parked here and gets it back for its idle checks, a stop, or its end. A
// pool thread that is about to wait on a peer (a full send buffer, a body
// still to come) hands its place to another thread first, so a slow peer
// never holds up the others.
#include <cstdint>

namespace plib {

class IPooledConnection {
public:
    // The socket the pool watches; -1 once it is closed.
    virtual int PooledHandle() const = 0;
    // Called on a pool thread when the socket is readable: answers what
    // arrived. False hands the connection back to its own thread (closed,
    // stopping, or nothing more the pool can do for it). drained says that
    // the socket held no more than was read: the next bytes to arrive wake
    // the pool again, bytes left behind would not.
    virtual bool ServeReady(bool& drained) = 0;

protected:
    ~IPooledConnection() = default;
};

class CConnectionPool {
public:
    static CConnectionPool& Get();

    enum class Back {
        Idle,      // nothing arrived within the wait
        Returned,  // served, and handed back by the pool
        Failed     // could not be parked: the caller waits itself
    };

    // Parks the connection and blocks the calling (its own) thread until it
    // comes back: after waitMs without a request, or when the pool hands it
    // back. A stop from another thread shuts the socket down, which the pool
    // sees and answers by handing the connection back.
    Back Park(IPooledConnection& connection, uint32_t waitMs);

    // On a pool thread: it is about to wait on a peer, so another thread
    // takes its place. Does nothing on other threads.
    static void OnThreadWillWait();
    static bool IsPoolThread();

    CConnectionPool(const CConnectionPool&) = delete;
    CConnectionPool& operator=(const CConnectionPool&) = delete;

private:
    CConnectionPool();
    struct Impl;
    Impl* m_impl;
};

}  // namespace plib
