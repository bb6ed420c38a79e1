/*
 * Implements locks and events for threads, plus named ones that work between processes through
 * files in a runtime folder. A name is escaped into a path there; a named mutex combines an
 * in-process owner record with flock on that path, while a named event counts as set as long as
 * its marker file exists. The mutex and event classes keep their state behind a counted handle, so
 * copies of an event share one state. Waiting on several events turns the unnamed ones into
 * eventfds and watches the folders of the named ones, so a single poll covers both. The
 * reader/writer lock at the end stands apart and depends on a per-thread table of shared holds.
 */
#include "platform/core/Sync.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace plib {

namespace {

using Clock = std::chrono::steady_clock;

// The kernel's thread id is never 0, so MutexState can use owner 0 for "nobody".
pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Remaining milliseconds until deadline for poll(); -1 for infinite.
int RemainingMs(bool infinite, Clock::time_point deadline) {
    if (infinite) return -1;
    auto now = Clock::now();
    if (now >= deadline) return 0;
    // The cast rounds down, so 1 is added: with 0.4 ms left the result is 1, not a 0 that callers
    // would take for an expired deadline.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // The cap keeps the value within int. A longer wait just goes round the caller's loop again.
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

bool MakeDirs(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    auto slash = path.find_last_of('/');
    // Parents are made first, by recursion. The result is not looked at, because mkdir below fails
    // anyway when the parent is missing. The test slash > 0 ends the recursion below the root.
    if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    // Another thread or process may have made the folder since the stat above; that counts as
    // success if it really is a folder.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Turns any name into a single path component: "a/b%" becomes "a%2Fb%25". Since '%' is escaped
// too, an escaped name cannot coincide with a different name that already contained such a
// sequence.
std::string EscapeObjectName(const TString& name) {
    std::string utf8 = name.ToNarrow();
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : utf8) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '%' || c == '\\') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    // These two would name a folder instead of a file; "." becomes "%2E" and ".." becomes "%2E.".
    if (out == "." || out == "..") out = "%2E" + out.substr(1);
    return out;
}

}  // namespace

std::string ChooseRuntimeDirectory(const char* overrideDir, bool isRoot, const char* xdgRuntimeDir, unsigned uid) {
    std::string dir;
    // A variable that is set but empty counts as unset, here and for XDG_RUNTIME_DIR below.
    if (overrideDir && *overrideDir)
        dir = overrideDir;
    else if (isRoot)
        dir = "/run/wexaftp";
    else if (xdgRuntimeDir && *xdgRuntimeDir)
        dir = std::string(xdgRuntimeDir) + "/wexaftp";
    else
        dir = "/tmp/wexaftp-" + std::to_string(uid);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string GetRuntimeDirectory() {
    std::string dir = ChooseRuntimeDirectory(std::getenv("WEXAFTP_RUNTIME_DIR"), ::geteuid() == 0,
                                             std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
    if (!MakeDirs(dir)) return std::string();
    if (dir.rfind("/tmp/", 0) == 0) {
        // A shared folder: only one of our own, closed to others, will do.
        struct stat st;
        // lstat does not follow a symbolic link, so a link planted under this name fails the
        // folder test. A mode of 0755 is refused as well, since 0755 & 077 leaves 055. An override
        // under /tmp goes through the same test.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 077) != 0)
            return std::string();
    }
    return dir;
}

// An empty result means there is no usable folder. CMutex then fails its waits, and CEvent ignores
// SetState and is never set.
std::string GetRuntimeObjectPath(const TString& name, const char* suffix) {
    std::string dir = GetRuntimeDirectory();
    if (dir.empty()) return std::string();
    return dir + "/" + EscapeObjectName(name) + (suffix ? suffix : "");
}

// ---------------------------------------------------------------------------

CPrivateImplHandle::CPrivateImplHandle(IPrivateImpl* impl) : m_count(new std::atomic<int32_t>(1)), m_impl(impl) {}

CPrivateImplHandle::CPrivateImplHandle(const CPrivateImplHandle& other) : m_count(other.m_count), m_impl(other.m_impl) {
    if (m_count) m_count->fetch_add(1);
}

CPrivateImplHandle& CPrivateImplHandle::operator=(const CPrivateImplHandle& other) {
    if (this == &other) return *this;
    // Releasing before the other count is raised works even when both handles share one
    // implementation: the count is then at least 2, so it drops to 1 and comes back to 2 without a
    // delete.
    ReleaseSharedImpl(*this);
    if (other.m_count) other.m_count->fetch_add(1);
    m_count = other.m_count;
    m_impl = other.m_impl;
    return *this;
}

CPrivateImplHandle::~CPrivateImplHandle() { ReleaseSharedImpl(*this); }

void CPrivateImplHandle::Reset() { ReleaseSharedImpl(*this); }

void ReleaseSharedImpl(CPrivateImplHandle& handle) {
    if (!handle.m_count) {
        handle.m_impl = nullptr;
        return;
    }
    // fetch_sub returns the value before the subtraction, so exactly one handle sees 1 and deletes
    // both objects.
    if (handle.m_count->fetch_sub(1) == 1) {
        delete handle.m_impl;
        delete handle.m_count;
    }
    handle.m_impl = nullptr;
    handle.m_count = nullptr;
}

// ---------------------------------------------------------------------------

SharedHandleCell::~SharedHandleCell() {
    if (handle >= 0) ::close(handle);
}

SharedHandle MakeSharedHandle(int fd) {
    if (fd == kInvalidHandle) return SharedHandle();
    auto cell = std::make_shared<SharedHandleCell>();
    cell->handle = fd;
    return cell;
}

void CloseSharedHandle(const SharedHandle& handle) {
    if (!handle) return;
    if (handle->handle >= 0) ::close(handle->handle);
    // Every copy of the handle shares this cell. The -1 tells them the descriptor is gone and
    // keeps the destructor from closing a number the system may have reused.
    handle->handle = kInvalidHandle;
}

// ---------------------------------------------------------------------------
// Critical section

struct CCriticalSectionImpl : IPrivateImpl {
    std::recursive_mutex mutex;
};

CCriticalSection::CCriticalSection() : m_impl(new CCriticalSectionImpl) {}
CCriticalSection::~CCriticalSection() = default;

bool CCriticalSection::Lock() {
    m_impl.As<CCriticalSectionImpl>()->mutex.lock();
    return true;
}

void CCriticalSection::Unlock() { m_impl.As<CCriticalSectionImpl>()->mutex.unlock(); }

bool CCriticalSection::TryLock() { return m_impl.As<CCriticalSectionImpl>()->mutex.try_lock(); }

CCriticalSection& GetGlobalCriticalSection() {
    // Allocated and never deleted, so destructors that run at process exit can still lock it.
    static CCriticalSection* cs = new CCriticalSection;
    return *cs;
}

namespace {
// Created during static initialisation so that first use never races.
[[maybe_unused]] CCriticalSection& g_globalCsInit = GetGlobalCriticalSection();
}  // namespace

// ---------------------------------------------------------------------------
// Mutex: one shared state per name inside the process (so that threads of one
// process see Windows' per-thread ownership), plus the flock for other
// processes.

namespace {

// m guards owner and depth but is not held during the wait for the file lock. In that phase owner
// is already set, which keeps the other threads of the process waiting on cv.
struct MutexState {
    std::mutex m;
    std::condition_variable cv;
    pid_t owner = 0;
    int depth = 0;
    int fd = -1;
    std::string path;
    ~MutexState() {
        if (fd >= 0) ::close(fd);
    }
};

std::mutex g_namedMutexes;
std::map<std::string, std::weak_ptr<MutexState>>& NamedMutexes() {
    static auto* m = new std::map<std::string, std::weak_ptr<MutexState>>;
    return *m;
}

// flock belongs to the open file, so two separate opens in one process would block each other.
// Handing out one state per path gives all CMutex objects of that name the same descriptor, owner
// and depth.
std::shared_ptr<MutexState> OpenNamedMutex(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_namedMutexes);
    auto& map = NamedMutexes();
    auto it = map.find(path);
    if (it != map.end()) {
        if (auto s = it->second.lock()) return s;
    }
    auto s = std::make_shared<MutexState>();
    s->path = path;
    s->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The map holds weak pointers only, so the last CMutex of a name closes the file. The sweep
    // below keeps this new entry because s still owns it.
    map[path] = s;
    // Drop entries whose objects are gone.
    for (auto i = map.begin(); i != map.end();) {
        if (i->second.expired())
            i = map.erase(i);
        else
            ++i;
    }
    return s;
}

}  // namespace

struct CMutexImpl : IPrivateImpl {
    std::shared_ptr<MutexState> state;
    bool named = false;
};

CMutex::CMutex() : m_impl(new CMutexImpl) { m_impl.As<CMutexImpl>()->state = std::make_shared<MutexState>(); }

CMutex::CMutex(const TString& name) : m_impl(new CMutexImpl) {
    auto* impl = m_impl.As<CMutexImpl>();
    if (name.IsEmpty()) {
        impl->state = std::make_shared<MutexState>();
        return;
    }
    // Set before the path is known, so that a failure makes TryLock return false instead of
    // quietly giving a lock that works only inside this process.
    impl->named = true;
    std::string path = GetRuntimeObjectPath(name, ".lock");
    if (path.empty()) {
        impl->state = std::make_shared<MutexState>();  // fd stays -1: waits fail
        impl->state->path = "?";
        return;
    }
    impl->state = OpenNamedMutex(path);
}

CMutex::~CMutex() = default;

bool CMutex::IsNamed() const { return m_impl.As<CMutexImpl>()->named; }

bool CMutex::Lock() { return TryLock(kInfinite); }

// Takes the lock in two stages, first against threads of this process and then against other
// processes, with one deadline for both. A nested call by the owner only raises depth and leaves
// the file lock alone.
bool CMutex::TryLock(uint32_t timeoutMs) {
    auto* impl = m_impl.As<CMutexImpl>();
    MutexState& s = *impl->state;
    const bool infinite = timeoutMs == kInfinite;
    const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    const pid_t me = CurrentTid();
    if (impl->named && s.fd < 0) return false;

    std::unique_lock<std::mutex> lock(s.m);
    if (s.owner == me) {
        ++s.depth;
        return true;
    }
    auto freeNow = [&] { return s.owner == 0; };
    if (infinite) {
        s.cv.wait(lock, freeNow);
    } else if (!s.cv.wait_until(lock, deadline, freeNow)) {
        return false;
    }
    s.owner = me;
    s.depth = 1;
    if (!impl->named) return true;
    // Waiting for the file with m held would block other threads inside lock(), where their own
    // time-outs could not end the wait.
    lock.unlock();

    // This thread now owns the in-process side; take the file lock.
    bool got = false;
    if (infinite) {
        int rc;
        do {
            rc = ::flock(s.fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        got = rc == 0;
    } else {
        // flock has no form with a time-out, so it is tried repeatedly with growing pauses of 1,
        // 2, 4 and so on up to 50 ms, each cut to the time left. With 0 ms allowed it is still
        // tried once.
        int sleepMs = 1;
        for (;;) {
            if (::flock(s.fd, LOCK_EX | LOCK_NB) == 0) {
                got = true;
                break;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) break;
            int left = RemainingMs(false, deadline);
            if (left <= 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(sleepMs, left)));
            sleepMs = std::min(sleepMs * 2, 50);
        }
    }
    // Without the file lock the in-process ownership is undone too, and one waiting thread is
    // woken to make its own attempt.
    if (!got) {
        lock.lock();
        s.owner = 0;
        s.depth = 0;
        lock.unlock();
        s.cv.notify_one();
    }
    return got;
}

void CMutex::Unlock() {
    auto* impl = m_impl.As<CMutexImpl>();
    MutexState& s = *impl->state;
    std::unique_lock<std::mutex> lock(s.m);
    // A call from a thread that does not own the mutex is ignored.
    if (s.owner != CurrentTid() || s.depth <= 0) return;
    if (--s.depth > 0) return;
    // The file lock goes before owner is cleared. In the other order, a second thread could take
    // over, succeed at once with flock on the same descriptor, and then lose its lock to this
    // LOCK_UN.
    if (impl->named && s.fd >= 0) ::flock(s.fd, LOCK_UN);
    s.owner = 0;
    lock.unlock();
    s.cv.notify_one();
}

// ---------------------------------------------------------------------------
// Event

struct CEventImpl : IPrivateImpl {
    bool named = false;
    std::string path;  // named: marker file; set while it exists

    // Unnamed: the state itself, and an eventfd made only when someone wants
    // to poll() it (a thread has several events; descriptors are not free).
    mutable std::mutex m;
    std::condition_variable cv;
    bool state = false;
    int efd = -1;

    ~CEventImpl() override {
        if (efd >= 0) ::close(efd);
    }

    bool PeekSet() const {
        if (!named) {
            std::lock_guard<std::mutex> lock(m);
            return state;
        }
        if (path.empty()) return false;
        return ::access(path.c_str(), F_OK) == 0;
    }

    int Fd() {
        std::lock_guard<std::mutex> lock(m);
        // The counter starts at 1 when the event is already set. As m is held here and in Set, the
        // descriptor cannot miss a change of state.
        if (efd < 0) efd = ::eventfd(state ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
        return efd;
    }

    void Set(bool signalled) {
        {
            std::lock_guard<std::mutex> lock(m);
            // Only a real change touches the eventfd, so its counter stays 0 or 1 and is readable
            // exactly while state is true.
            if (efd >= 0 && signalled != state) {
                if (signalled) {
                    uint64_t one = 1;
                    [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
                } else {
                    uint64_t v;
                    [[maybe_unused]] ssize_t n = ::read(efd, &v, sizeof v);
                }
            }
            state = signalled;
        }
        // The event stays set until it is reset, so all waiters may pass, not just one.
        if (signalled) cv.notify_all();
    }

    bool WaitUnnamed(uint32_t timeoutMs) {
        std::unique_lock<std::mutex> lock(m);
        // A look only: a timed wait would still enter the kernel (and often
        // the scheduler) although its deadline has passed.
        if (timeoutMs == 0) return state;
        auto isSet = [this] { return state; };
        if (timeoutMs == kInfinite) {
            cv.wait(lock, isSet);
            return true;
        }
        // A test only: a timed wait on an expired deadline still sleeps for
        // the timer slack (about 50 us) in the kernel.
        if (timeoutMs == 0) return state;
        // Returns the state as last tested, so an event set right at the deadline still counts.
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), isSet);
    }
};

CEvent::CEvent() : m_impl(new CEventImpl) {}

CEvent::CEvent(const TString& name) : m_impl(new CEventImpl) {
    auto* impl = m_impl.As<CEventImpl>();
    if (name.IsEmpty()) return;
    impl->named = true;
    impl->path = GetRuntimeObjectPath(name, ".event");
}

CEvent::~CEvent() = default;

bool CEvent::IsNamed() const { return m_impl.As<CEventImpl>()->named; }

int CEvent::GetHandle() const {
    auto* impl = m_impl.As<CEventImpl>();
    return impl->named ? -1 : impl->Fd();
}

// Compares the shared implementation. Copies are equal; two objects opened separately under one
// name are not.
bool CEvent::SameAs(const CEvent& other) const { return m_impl.Get() == other.m_impl.Get(); }

bool CEvent::Lock() { return Wait(kInfinite); }

void CEvent::Unlock() { SetState(true); }

void CEvent::SetState(bool signalled) {
    auto* impl = m_impl.As<CEventImpl>();
    if (!impl->named) {
        impl->Set(signalled);
        return;
    }
    if (impl->path.empty()) return;
    if (signalled) {
        // Without O_EXCL, setting an event twice does no harm. Closing the descriptor opened for
        // writing also raises IN_CLOSE_WRITE, which wakes watchers even if the file existed
        // before.
        int fd = ::open(impl->path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    } else {
        ::unlink(impl->path.c_str());
    }
}

bool CEvent::Wait(uint32_t timeoutMs) const {
    auto* impl = m_impl.As<CEventImpl>();
    if (!impl->named) return impl->WaitUnnamed(timeoutMs);
    return WaitForAny(std::vector<CEvent>{*this}, timeoutMs) == 0;
}

int CEvent::WaitForAny(const std::vector<CEvent>& events, uint32_t timeoutMs) {
    const bool infinite = timeoutMs == kInfinite;
    const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);

    // Tests the events in order, so the lowest index wins when several are set.
    auto check = [&]() -> int {
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i].m_impl.As<CEventImpl>()->PeekSet()) return static_cast<int>(i);
        return -1;
    };

    int found = check();
    // An empty list returns -1 at once, even with an infinite time-out, as nothing could ever end
    // that wait.
    if (found >= 0 || timeoutMs == 0 || events.empty()) return found;

    // Named events are watched through inotify on their folders.
    std::vector<struct pollfd> fds;
    int ino = -1;
    bool anyNamed = false;
    for (const CEvent& e : events) {
        auto* impl = e.m_impl.As<CEventImpl>();
        if (impl->named) {
            anyNamed = true;
        } else {
            int fd = impl->Fd();
            if (fd >= 0) fds.push_back({fd, POLLIN, 0});
        }
    }
    if (anyNamed) {
        ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (ino >= 0) {
            std::map<std::string, bool> dirs;
            for (const CEvent& e : events) {
                auto* impl = e.m_impl.As<CEventImpl>();
                if (!impl->named || impl->path.empty()) continue;
                // The folder is watched because the marker file does not exist while the event is
                // unset. Events in the same folder share one watch.
                std::string dir = impl->path.substr(0, impl->path.find_last_of('/'));
                if (dirs.emplace(dir, true).second)
                    ::inotify_add_watch(ino, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE);
            }
            fds.push_back({ino, POLLIN, 0});
        }
    }

    for (;;) {
        // Checked again before the first poll: a marker file created after the first check but
        // before the watch was added would otherwise raise no notice.
        found = check();
        if (found >= 0) break;
        int left = RemainingMs(infinite, deadline);
        if (left == 0) break;
        // Named events are also re-checked now and then, in case a watch failed.
        const int cap = anyNamed ? (ino >= 0 ? 1000 : 20) : -1;
        int slice = left;
        // left is -1 for an infinite wait. With a named event and a working inotify it becomes
        // 1000, without inotify 20; with unnamed events only, cap is -1 and poll waits the full
        // time.
        if (cap > 0 && (left < 0 || left > cap)) slice = cap;
        int rc = ::poll(fds.data(), fds.size(), slice);
        if (rc < 0 && errno != EINTR) {
            // A lasting poll error would otherwise turn this loop into a busy spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (ino >= 0) {
            char buf[4096];
            // Empties the queue, or the descriptor would stay readable and each later poll would
            // return at once. The contents don't matter, since check() looks at the files
            // themselves.
            while (::read(ino, buf, sizeof buf) > 0) {
            }
        }
    }
    if (ino >= 0) ::close(ino);
    return found;
}

// ---------------------------------------------------------------------------
// Dual mutex

struct CDualMutexImpl : IPrivateImpl {
    CCriticalSection cs;
};

CDualMutex::CDualMutex() : m_impl(new CDualMutexImpl) {}
CDualMutex::CDualMutex(const CDualMutex&) : m_impl(new CDualMutexImpl) {}
CDualMutex::~CDualMutex() = default;

void CDualMutex::Lock() const { m_impl.As<CDualMutexImpl>()->cs.Lock(); }
void CDualMutex::Unlock() const { m_impl.As<CDualMutexImpl>()->cs.Unlock(); }

// ---- CSpreadSharedMutex -------------------------------------------------------

namespace {
// The spread locks this thread holds shared, each with its depth: a nested
// hold on another processor's slot could wait behind someone waiting for
// the outer one.
struct CSpreadHold {
    const void* mutex;
    unsigned depth;
};
// Of a type without destructor: a hold taken after the thread's other
// objects have gone (a line logged from a destructor at the end of the
// thread or of the process) still finds it. A thread holds a few at most;
// one past the table is taken without being noted.
struct CSpreadHolds {
    static constexpr size_t kMax = 32;
    CSpreadHold holds[kMax];
    size_t count;
};
// Zero-initialised, so every thread starts with count 0 without a constructor having to run.
thread_local CSpreadHolds t_spreadHolds;
}  // namespace

size_t ProcessorSlot(size_t count) {
    const int cpu = sched_getcpu();
    // Processor 70 with 64 slots uses slot 6. Sharing a slot costs only some contention. count
    // must not be 0.
    return cpu > 0 ? static_cast<size_t>(cpu) % count : 0;
}

void CSpreadSharedMutex::lock() {
    // Each writer takes the slots in the same ascending order, so two writers meet at slot 0 and
    // cannot each hold what the other needs. A reader in any slot holds the writer up there.
    for (Slot& slot : m_slots) pthread_rwlock_wrlock(&slot.Lock);
}

void CSpreadSharedMutex::unlock() {
    // The test before the decrement lets the unsigned index run from 63 down to 0. Slot 0 goes
    // last, so a writer waiting there gets in only after all the others were released.
    for (size_t i = kSlots; i-- > 0;) pthread_rwlock_unlock(&m_slots[i].Lock);
}

CSpreadSharedMutex::CShared::CShared(CSpreadSharedMutex& mutex) : m_mutex(&mutex) {
    CSpreadHolds& t = t_spreadHolds;
    for (size_t i = 0; i < t.count; ++i) {
        if (t.holds[i].mutex == &mutex) {
            ++t.holds[i].depth;
            // m_held stays null, so only the outermost hold owns a slot's lock.
            return;
        }
    }
    // The chosen lock is remembered because the thread may be on another processor when it lets
    // go.
    m_held = &mutex.m_slots[ProcessorSlot(kSlots)].Lock;
    pthread_rwlock_rdlock(m_held);
    if (t.count < CSpreadHolds::kMax) t.holds[t.count++] = {&mutex, 1};
}

// Must run on the thread that took the hold, as the table is per thread, and nested holds must end
// innermost first: the lock is released when depth reaches 0, through the m_held of the outermost
// one.
CSpreadSharedMutex::CShared::~CShared() {
    CSpreadHolds& t = t_spreadHolds;
    for (size_t i = 0; i < t.count; ++i) {
        if (t.holds[i].mutex != m_mutex) continue;
        if (--t.holds[i].depth == 0) {
            // Closes the gap, so that the entries below count are always the live ones.
            for (size_t k = i + 1; k < t.count; ++k) t.holds[k - 1] = t.holds[k];
            --t.count;
            if (m_held) pthread_rwlock_unlock(m_held);
        }
        return;
    }
    if (m_held) pthread_rwlock_unlock(m_held);  // one the table had no room for
}

}  // namespace plib
