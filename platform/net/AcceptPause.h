#pragma once
// The pause of a server's accept thread. Paused, a server closes its
// listening socket: a new connection is refused at once, where a socket left
// open would have the kernel complete its handshake into a backlog nobody
// reads, so the client would "connect" and then hear nothing. The
// connections it has go on. The administrator's thread asks and waits until
// the accept thread has done it, so a pause holds once it is answered.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/core/Sync.h"
#include "platform/core/Thread.h"

namespace plib {

class CAcceptPause {
public:
    // Asking side: true once the accept thread has closed its socket
    // (paused) or listens again (resumed). False when it could not listen
    // again, has ended, or took longer than timeoutMs.
    bool Ask(bool paused, const CThread& acceptThread, uint32_t timeoutMs = 10000);

    // Accept-thread side. The wake-up is readable while a request waits.
    int WakeHandle() const { return m_wake.GetHandle(); }
    const CEvent& WakeEvent() const { return m_wake; }
    // A request not yet carried out: true, what it asks and its number.
    bool Pending(bool& paused, uint64_t& serial);
    // Request serial has been carried out: the thread is now paused or not.
    void Done(uint64_t serial, bool pausedNow);
    // Whether the accept thread is paused (the state it last reported).
    bool IsPaused() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_wanted = false;
    bool m_paused = false;
    uint64_t m_asked = 0;
    uint64_t m_done = 0;
    CEvent m_wake;
};

}  // namespace plib
