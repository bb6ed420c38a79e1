#include "platform/core/RunGate.h"

#include <sched.h>

#include <chrono>
#include <condition_variable>

namespace plib {

size_t UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    return 1;
}

namespace {
thread_local CRunGate::CTurn* t_currentTurn = nullptr;
thread_local void (*t_waitHook)() = nullptr;
}  // namespace

void CRunGate::SetThreadWaitHook(void (*hook)()) { t_waitHook = hook; }

// Each waiter waits on its own condition, so a turn given back wakes only
// the thread that has waited longest. A running thread may still take a
// free turn before it (waking a thread costs more than a short request), so
// the queue keeps the cores busy and the wait bound keeps it fair enough.
struct CRunGate::Waiter {
    std::condition_variable ready;
    Waiter* next = nullptr;
    Waiter* prev = nullptr;
};

CRunGate::CRunGate(size_t turns, uint32_t maxWaitMs)
    : m_free(turns ? turns : UsableCores()), m_maxWaitMs(maxWaitMs) {}

size_t CRunGate::GetFreeTurns() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_free;
}

bool CRunGate::Acquire() {
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_free > 0) {
        --m_free;
        return true;
    }
    Waiter self;
    self.prev = m_tail;
    (m_tail ? m_tail->next : m_head) = &self;
    m_tail = &self;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_maxWaitMs);
    const bool got = self.ready.wait_until(guard, deadline, [&] { return m_free > 0; });
    if (got) --m_free;
    (self.prev ? self.prev->next : m_head) = self.next;
    (self.next ? self.next->prev : m_tail) = self.prev;
    // Two turns may have come back for one wake-up: the next waiter gets the other.
    if (m_free > 0 && m_head) m_head->ready.notify_one();
    return got;
}

void CRunGate::GiveBack() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_free;
    if (m_head) m_head->ready.notify_one();
}

CRunGate::CTurn::CTurn(CRunGate& gate) : m_gate(gate) {
    // A thread holds one turn at most: nested work runs on the outer one.
    if (t_currentTurn || t_waitHook) return;
    m_held = m_gate.Acquire();
    if (m_held) t_currentTurn = this;
}

CRunGate::CTurn::~CTurn() { Release(); }

void CRunGate::CTurn::Release() {
    if (!m_held) return;
    m_held = false;
    if (t_currentTurn == this) t_currentTurn = nullptr;
    m_gate.GiveBack();
}

void CRunGate::CTurn::ReleaseCurrent() {
    if (t_currentTurn) t_currentTurn->Release();
    if (t_waitHook) t_waitHook();
}

}  // namespace plib
