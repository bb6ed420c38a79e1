/*
 * Runs an object's Run() on a thread of its own and lets other threads stop, pause, wait for and
 * query it. The shared state sits in a record held through counted handles: the object has one,
 * the thread body another, so the record survives a detached thread. Launch makes a fresh record
 * for each new thread, ThreadProc marks it ended, and Stop takes the exit code over and drops it.
 * Callers first copy the handle under m_implLock and then work without that lock.
 */
#include "platform/core/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/core/Logger.h"

namespace plib {

namespace {
// GetExitCode() gives this value while the thread runs; it is the number Windows uses for a thread
// that is still active.
constexpr int32_t kStillActive = 259;
std::atomic<size_t> g_leftRunning{0};
}

size_t GetThreadsLeftRunning() { return g_leftRunning.load(); }

namespace {
// Asked for by every log line: kept per thread instead of a system call each
// time. A forked child's thread has an id of its own, so the child forgets it.
thread_local int32_t t_threadId = 0;
void ForgetThreadIdInChild() { t_threadId = 0; }
const int g_forgetInChild = ::pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);
}  // namespace

int32_t GetCurrentThreadId() {
    (void)g_forgetInChild;
    // No thread has the id 0, so 0 can mean "not asked yet"; after a fork the reset brings the
    // child back here for its own id.
    if (t_threadId == 0) t_threadId = static_cast<int32_t>(::syscall(SYS_gettid));
    return t_threadId;
}

// One record per started thread. The mutex m makes "ended" and "detached" exclude each other,
// which keeps the count of threads left running exact.
struct CThreadImpl : IPrivateImpl {
    std::mutex m;
    std::thread thread;
    std::atomic<int32_t> tid{0};
    std::atomic<bool> ended{false};
    bool detached = false;  // under m
    std::atomic<bool> pause{false};
    std::atomic<int32_t> exitCode{kStillActive};
    unsigned long nativeHandle = 0;
    CEvent stopEvent;
    CEvent startedEvent;
    CEvent endEvent;
    CEvent resumeEvent;

    CThreadImpl() { resumeEvent.SetState(true); }
    ~CThreadImpl() override {
        if (thread.joinable()) {
            // The last handle can be dropped on the thread itself, when ThreadProc returns after
            // the owner let go. A thread cannot join itself, so it detaches.
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else
                thread.join();  // it has ended; this only reaps it
        }
    }
};

namespace {
CPrivateImplHandle CopyImpl(const CPrivateImplHandle& h, std::mutex& m) {
    std::lock_guard<std::mutex> lock(m);
    return h;
}
}  // namespace

CThread::CThread() = default;
CThread::~CThread() = default;

// The handle comes by value: this copy keeps the record alive until the body is done, whatever the
// owner does with its own.
void CThread::ThreadProc(CPrivateImplHandle h, CThread* owner) {
    auto* impl = h.As<CThreadImpl>();
    // Set before startedEvent, so that GetId() has a real id once Start() returns.
    impl->tid = GetCurrentThreadId();
    impl->startedEvent.SetState(true);
    int32_t result = owner->Run();

    ThreadExitHookMap hooks;
    {
        CReadLocalLock<ThreadExitHookMap> lock(GetThreadExitHooks());
        // The hooks are copied and run without the lock, so a hook may itself register or
        // unregister one.
        hooks = *lock;
    }
    for (auto& [name, hook] : hooks)
        if (hook) hook();

    // The owner is not touched once Run() has returned: Run() may have ended
    // with the last reference to it (Stop() takes the exit code over).
    {
        std::lock_guard<std::mutex> lock(impl->m);
        impl->exitCode = result;
        // The system may give the id to another thread later; with 0 here, SetPriority and the
        // own-thread checks cannot hit that one.
        impl->tid = 0;
        impl->ended = true;
        if (impl->detached) --g_leftRunning;
    }
    impl->endEvent.SetState(true);
}

bool CThread::Start() { return Launch(true); }

bool CThread::StartWithoutWaiting() { return Launch(false); }

bool CThread::Launch(bool waitUntilRunning) {
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    if (h.HasImpl()) {
        auto* impl = h.As<CThreadImpl>();
        if (!impl->ended) {
            Resume();
            if (waitUntilRunning) impl->startedEvent.Wait(kInfinite);
            return true;
        }
    }
    // Clears away an ended record and saves its exit code. It may also set the stop flag, which is
    // why the flag is reset only afterwards.
    Stop(0);
    CPrivateImplHandle fresh(new CThreadImpl);
    auto* impl = fresh.As<CThreadImpl>();
    {
        std::lock_guard<std::mutex> lock(m_implLock);
        m_impl = fresh;
    }
    m_stopFlag = false;
    try {
        // ThreadProc needs this mutex to mark the end, so even a very short thread cannot be
        // marked ended before its thread object and native handle are stored.
        std::lock_guard<std::mutex> lock(impl->m);
        impl->thread = std::thread(&CThread::ThreadProc, fresh, this);
        impl->nativeHandle = static_cast<unsigned long>(impl->thread.native_handle());
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(m_implLock);
        m_impl.Reset();
        return false;
    }
    if (waitUntilRunning) impl->startedEvent.Wait(kInfinite);
    return true;
}

bool CThread::StopAndWait(uint32_t timeoutMs) {
    m_stopFlag = true;
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    if (!h.HasImpl()) return true;
    h.As<CThreadImpl>()->stopEvent.SetState(true);
    return Wait(timeoutMs);
}

void CThread::Stop(uint32_t timeoutMs) {
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    if (!h.HasImpl()) return;
    auto* impl = h.As<CThreadImpl>();
    // Waiting for itself could never succeed, so the thread only signals the stop and keeps its
    // record.
    if (impl->tid.load() == GetCurrentThreadId()) {
        StopAndWait(0);
        return;
    }
    // A paused thread is released first, or it might not get to see the stop request.
    if (!impl->ended) Resume();
    if (!StopAndWait(timeoutMs)) {
        int32_t id = impl->tid.load();
        bool detachedNow = false;
        {
            std::lock_guard<std::mutex> lock(impl->m);
            // Asked again under the mutex: the thread may have ended between the time-out and
            // here. It then counts as stopped, and its own exit code is kept instead of -1.
            if (!impl->ended) {
                impl->detached = true;
                ++g_leftRunning;
                if (impl->thread.joinable()) impl->thread.detach();
                detachedNow = true;
            }
        }
        if (detachedNow) {
            m_exitCode = -1;
            Log(kLogError, TString("Thread ") + TString::FromInt(id) + TString(" did not end within ") +
                               TString::FromInt(timeoutMs) + TString(" ms; it is left running"));
        }
    }
    {
        std::lock_guard<std::mutex> threadLock(impl->m);
        if (impl->ended && !impl->detached) m_exitCode = impl->exitCode.load();
    }
    std::lock_guard<std::mutex> lock(m_implLock);
    // Another thread may have started a new record meanwhile; only the one stopped here is
    // dropped. The local handle still holds it, so a join in its destructor happens after
    // m_implLock is released.
    if (m_impl.Get() == h.Get()) m_impl.Reset();
}

bool CThread::Wait(uint32_t timeoutMs) {
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    if (!h.HasImpl()) return true;
    auto* impl = h.As<CThreadImpl>();
    if (impl->ended) return true;
    if (impl->tid.load() == GetCurrentThreadId()) timeoutMs = 0;
    return impl->endEvent.Wait(timeoutMs);
}

bool CThread::IsFinished() const {
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    return !h.HasImpl() || h.As<CThreadImpl>()->ended.load();
}

CEvent CThread::GetStopEvent() const {
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    if (h.HasImpl()) return h.As<CThreadImpl>()->stopEvent;
    CEvent ev;
    ev.SetState(m_stopFlag.load());
    return ev;
}

CEvent CThread::GetEndEvent() const {
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    if (h.HasImpl()) return h.As<CThreadImpl>()->endEvent;
    CEvent ev;
    ev.SetState(true);
    return ev;
}

int32_t CThread::GetId() const {
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    if (!h.HasImpl()) {
        LogAssertion(TString("plib::CThread::GetId"), TString("m_Impl"));
        return -1;
    }
    return h.As<CThreadImpl>()->tid.load();
}

int32_t CThread::GetExitCode() const {
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    if (h.HasImpl()) return h.As<CThreadImpl>()->exitCode.load();
    return m_exitCode.load();
}

unsigned long CThread::GetHandle() const {
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    if (!h.HasImpl()) return 0;
    auto* impl = h.As<CThreadImpl>();
    if (impl->ended) return 0;
    std::lock_guard<std::mutex> lock(impl->m);
    return impl->nativeHandle;
}

void CThread::SetPriority(int priority) {
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    if (!h.HasImpl()) return;
    int32_t tid = h.As<CThreadImpl>()->tid.load();
    // The id is 0 before the thread begins and after it ends, and setpriority would take 0 as the
    // calling thread.
    if (tid <= 0) return;
    // Higher priority means a lower nice value: 2 gives -4, while 15 gives -30, cut to -20, and
    // -15 gives 30, cut to 19.
    int nice = std::clamp(-priority * 2, -20, 19);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

void CThread::Suspend() {
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    if (!h.HasImpl()) return;
    auto* impl = h.As<CThreadImpl>();
    impl->pause = true;
    impl->resumeEvent.SetState(false);
}

void CThread::Resume() {
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    if (!h.HasImpl()) return;
    auto* impl = h.As<CThreadImpl>();
    impl->pause = false;
    impl->resumeEvent.SetState(true);
}

bool CThread::IsSuspendRequested() const {
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    return h.HasImpl() && h.As<CThreadImpl>()->pause.load();
}

void CThread::WaitWhileSuspended() {
    CPrivateImplHandle h = CopyImpl(m_impl, m_implLock);
    if (!h.HasImpl()) return;
    auto* impl = h.As<CThreadImpl>();
    // The pause flag is read again after each wake-up, as a new Suspend() may have followed the
    // Resume(). A stop ends the wait even while the pause stands.
    while (impl->pause.load() && !impl->stopEvent.IsSet())
        CEvent::WaitForAny({impl->stopEvent, impl->resumeEvent}, kInfinite);
}

CGuardedValue<ThreadExitHookMap>& GetThreadExitHooks() {
    // Never destroyed, so threads still running while the process exits can lock it.
    static auto* hooks = new CGuardedValue<ThreadExitHookMap>;
    return *hooks;
}

void RegisterThreadExitHook(const std::string& name, std::function<void()> hook) {
    CWriteLocalLock<ThreadExitHookMap> lock(GetThreadExitHooks());
    (*lock)[name] = std::move(hook);
}

void UnregisterThreadExitHook(const std::string& name) {
    CWriteLocalLock<ThreadExitHookMap> lock(GetThreadExitHooks());
    lock->erase(name);
}

}  // namespace plib
