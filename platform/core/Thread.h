#pragma once
// Base of every thread object.
//
// There is no forced termination on Linux: Stop() sets the stop flag and the
// stop event and waits; a thread that misses the deadline is logged at level 4
// ("ERROR") and detached. Its private record stays alive as long as the thread
// runs, and once detached the thread no longer touches the owning object after
// Run() returns. The owner must therefore outlive a thread it failed to stop,
// or the thread must not use it any more: Run() should watch GetStopEvent()
// and the sockets it waits on should be shut down by StopAndWait overrides.
//
// Suspend() is a pause request the thread honours (IsSuspendRequested /
// WaitWhileSuspended); Start() on a running thread resumes it.
// Thread ids are gettid() values.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/core/Sync.h"
#include "platform/core/TString.h"

namespace plib {

// The calling thread's id (gettid()).
int32_t GetCurrentThreadId();

class CThread : public NonCopyable {
public:
    CThread();
    virtual ~CThread() = 0;

    // The thread body; its result becomes the exit code.
    virtual int32_t Run() = 0;
    // Sets the stop flag and the stop event, then Wait(timeoutMs).
    virtual bool StopAndWait(uint32_t timeoutMs);

    // Creates and starts the thread (or resumes a running one) and returns
    // once it has signalled that it started. False when no thread could be
    // created.
    bool Start();
    // The same without waiting for the new thread to run: a caller that
    // starts many threads on busy cores would otherwise wait for each to be
    // scheduled. GetId() is 0 until the thread has begun.
    bool StartWithoutWaiting();
    // Ends the thread, waiting up to timeoutMs; on the object's own thread it
    // only signals. A thread that does not end in time is logged and detached.
    void Stop(uint32_t timeoutMs);
    // True when there is no thread or it ended within the time-out (0 ms when
    // called on the object's own thread).
    bool Wait(uint32_t timeoutMs);
    bool IsFinished() const;

    // Signalled once a stop was requested (manual reset). Without a thread, a
    // new event reflecting the stop flag.
    CEvent GetStopEvent() const;
    // Signalled once the thread has ended (set at once when there is none);
    // lets callers wait on a thread together with other events.
    CEvent GetEndEvent() const;

    // The thread's id; without a private part logs an assertion and gives -1.
    int32_t GetId() const;
    int32_t GetExitCode() const;
    // Native handle of the running thread, 0 when none.
    unsigned long GetHandle() const;
    // Windows priority values (-15..15); applied as a nice value, best effort.
    void SetPriority(int priority);

    // Pause request; the thread honours it. Start() or Resume() clears it.
    void Suspend();
    void Resume();
    bool IsSuspendRequested() const;
    // Blocks the calling thread while a pause is requested and no stop is.
    void WaitWhileSuspended();

    bool IsStopRequested() const { return m_stopFlag.load(); }

private:
    bool Launch(bool waitUntilRunning);
    static void ThreadProc(CPrivateImplHandle impl, CThread* owner);
    mutable std::mutex m_implLock;  // guards m_impl itself
    CPrivateImplHandle m_impl;
    std::atomic<int32_t> m_exitCode{0};
    std::atomic<bool> m_stopFlag{false};
    friend struct CThreadImpl;
};

// Threads that missed a stop deadline, were detached and have not ended yet.
// A process that has any must not run its static destructors under them:
// it ends with _exit once its own work is saved.
size_t GetThreadsLeftRunning();

// Process-wide hooks called on every CThread's thread after Run() returns, in
// name order. Registering a name again replaces its hook.
void RegisterThreadExitHook(const std::string& name, std::function<void()> hook);
void UnregisterThreadExitHook(const std::string& name);
using ThreadExitHookMap = std::map<std::string, std::function<void()>>;
CGuardedValue<ThreadExitHookMap>& GetThreadExitHooks();

// Runs a callable on a CThread (small helper for tests and one-off workers).
class CCallableThread : public CThread {
public:
    explicit CCallableThread(std::function<int32_t(CThread&)> fn) : m_fn(std::move(fn)) {}
    ~CCallableThread() override { Stop(60000); }
    int32_t Run() override { return m_fn ? m_fn(*this) : 0; }

private:
    std::function<int32_t(CThread&)> m_fn;
};

}  // namespace plib
