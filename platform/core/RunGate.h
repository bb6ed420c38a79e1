#pragma once
// A gate that lets at most a few threads at a time do short, CPU-bound work
// and queues the rest, the longest waiting first. A server with a thread per
// connection and many busy connections otherwise has more runnable threads
// than cores: a thread preempted in the middle of a request (perhaps holding
// a lock the others need) waits a whole scheduling round, and that round is
// the tail latency every client sees. A wait for a turn is bounded: past it
// the thread goes on without one, so work that blocks while holding a turn
// slows the others down but never stops them.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace plib {

// The cores the calling thread may run on (at least 1).
size_t UsableCores();

class CRunGate {
public:
    // turns: how many threads may hold a turn at once (0: the number of
    // cores this process may run on).
    explicit CRunGate(size_t turns = 0, uint32_t maxWaitMs = 10);
    CRunGate(const CRunGate&) = delete;
    CRunGate& operator=(const CRunGate&) = delete;

    size_t GetFreeTurns();

    // A thread that answers many connections in turn (a pool's thread) is
    // one of a bounded few already: it takes no turns, and ReleaseCurrent,
    // called before every wait on a peer, calls its hook instead (which
    // hands its place to another thread). Null ends that for the thread.
    static void SetThreadWaitHook(void (*hook)());

    // A thread's turn, from construction until Release or destruction. At
    // most one is current per thread: CTurn::ReleaseCurrent gives it back
    // from deeper code that is about to wait (a full socket buffer, a body
    // still to come).
    class CTurn {
    public:
        explicit CTurn(CRunGate& gate);
        ~CTurn();
        CTurn(const CTurn&) = delete;
        CTurn& operator=(const CTurn&) = delete;
        bool IsHeld() const { return m_held; }
        void Release();
        static void ReleaseCurrent();

    private:
        CRunGate& m_gate;
        bool m_held = false;
    };

private:
    struct Waiter;
    bool Acquire();
    void GiveBack();

    std::mutex m_lock;
    size_t m_free;
    uint32_t m_maxWaitMs;
    Waiter* m_head = nullptr;
    Waiter* m_tail = nullptr;
};

}  // namespace plib
