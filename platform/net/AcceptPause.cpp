/*
 * Hands pause and resume requests from an asking thread to the accept thread: Ask numbers a
 * request and waits, Pending fetches the newest one, and Done reports its number back.
 */
#include "platform/net/AcceptPause.h"

#include <chrono>

namespace plib {

bool CAcceptPause::Ask(bool paused, const CThread& acceptThread, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_wanted = paused;
    const uint64_t serial = ++m_asked;
    m_wake.SetState(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_done < serial) {
        // An accept thread that has ended answers nothing: nobody accepts.
        if (acceptThread.IsFinished()) return paused;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The wait is cut into 100 ms slices because a thread that ends does not notify m_changed.
        m_changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    return m_paused == paused;
}

bool CAcceptPause::Pending(bool& paused, uint64_t& serial) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_done == m_asked) {
        m_wake.SetState(false);
        return false;
    }
    paused = m_wanted;
    serial = m_asked;
    return true;
}

void CAcceptPause::Done(uint64_t serial, bool pausedNow) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Answering request 1 while 2 is already asked leaves the wake-up set, so the newer one is
        // still fetched.
        if (serial > m_done) m_done = serial;
        m_paused = pausedNow;
        if (m_done == m_asked) m_wake.SetState(false);
    }
    m_changed.notify_all();
}

bool CAcceptPause::IsPaused() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_paused;
}

}  // namespace plib
