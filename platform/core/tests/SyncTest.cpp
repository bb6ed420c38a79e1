/*
 * Tests the shared handles, guards, mutexes, events and runtime folder that threads and processes
 * coordinate through. Exclusion is checked from a second thread, because the locks are recursive
 * and the owner would get in again. Named mutexes and events are also checked against helper
 * processes, which report by a printed line and an exit code. Tests that use names first create a
 * TempDir, which moves the runtime folder, so names do not meet state from elsewhere. Long
 * timeouts only limit a failing run; a passing one goes on as soon as it is signalled.
 */
#include "platform/core/Sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>
#include <filesystem>
#include <thread>

#include "CoreTestUtil.h"

using plib::CEvent;
using plib::CMutex;
using plib::TString;

namespace {

// Counts deletions in an int owned by the test, which must outlive the object because the
// destructor writes to it.
struct CountedImpl : plib::IPrivateImpl {
    explicit CountedImpl(int* deleted) : deleted(deleted) {}
    ~CountedImpl() override { ++*deleted; }
    int* deleted;
};

}  // namespace

TEST(CorePrivateImplHandle, CopiesShareAndLastReleaseDeletes) {
    int deleted = 0;
    {
        plib::CPrivateImplHandle a(new CountedImpl(&deleted));
        plib::CPrivateImplHandle b(a);
        EXPECT_EQ(a.Get(), b.Get());
        EXPECT_EQ(a.UseCount(), 2);
        plib::CPrivateImplHandle c;
        c = b;
        c = c;  // self-assignment keeps the share
        EXPECT_EQ(a.UseCount(), 3);
        b.Reset();
        EXPECT_FALSE(b.HasImpl());
        EXPECT_EQ(deleted, 0);
        plib::CPrivateImplHandle other(new CountedImpl(&deleted));
        c = other;  // releases c's share of a
        EXPECT_EQ(a.UseCount(), 1);
    }
    // One deletion for each object: a held the last share of the first, while c and other shared
    // the second.
    EXPECT_EQ(deleted, 2);
    plib::CPrivateImplHandle empty;
    plib::ReleaseSharedImpl(empty);  // no count: nothing to release
    EXPECT_FALSE(empty.HasImpl());
}

TEST(CoreSharedHandle, InvalidIsEmptyAndLastCopyCloses) {
    EXPECT_FALSE(plib::MakeSharedHandle(-1));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        plib::SharedHandle h = plib::MakeSharedHandle(fds[0]);
        plib::SharedHandle copy = h;
        h.reset();
        // F_GETFD fails with -1 on a closed descriptor, so it tells whether the pipe end is open
        // without changing it. Here copy still keeps it open.
        EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    plib::SharedHandle w = plib::MakeSharedHandle(fds[1]);
    // Closes at once instead of waiting for the last copy, and leaves w reading as -1.
    plib::CloseSharedHandle(w);
    EXPECT_EQ(plib::GetSharedHandle(w), -1);
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

// A read guard is as exclusive as a write guard: with four threads reading one value, the peak
// inside is 1.
TEST(CoreGuards, ReadersExcludeEachOther) {
    plib::CGuardedValue<int> value(0);
    std::atomic<int> inside{0}, maxInside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                plib::CReadLocalLock<int> lock(value);
                int now = ++inside;
                int prev = maxInside.load();
                while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {
                }
                std::this_thread::yield();
                // Holding the guard for a while gives the other threads time to overlap if it let
                // them.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                --inside;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(maxInside.load(), 1);
}

TEST(CoreGuards, NestedGuardsOnOneThreadDoNotBlock) {
    plib::CGuardedValue<std::vector<int>> value;
    plib::CWriteLocalLock<std::vector<int>> write(value);
    write->push_back(1);
    {
        // This thread already owns the lock through write. Without recursion it would wait here
        // for itself and the test would hang.
        plib::CReadLocalLock<std::vector<int>> read(value);
        EXPECT_EQ(read->size(), 1u);
        plib::CWriteLocalLock<std::vector<int>> again(value);
        again->push_back(2);
    }
    EXPECT_EQ(write->size(), 2u);
}

TEST(CoreGuards, CopiedValueHasItsOwnLock) {
    plib::CGuardedValue<int> a(5);
    plib::CWriteLocalLock<int> hold(a);
    plib::CGuardedValue<int> b(a);  // copying takes a's lock, recursion allowed
    std::thread other([&] {
        // The main thread keeps a locked until after the join, so if b shared a's lock neither
        // thread could go on.
        plib::CWriteLocalLock<int> lock(b);  // must not wait for a's holder
        *lock = 6;
    });
    other.join();
    EXPECT_EQ(b.CopyValue(), 6);
    EXPECT_EQ(*hold, 5);
}

namespace {
// The lock is part of the object through the base class, so a guard is built from the Owner itself
// and its arrow reaches the Owner's fields.
struct Owner : plib::CThisVolatileLock<Owner> {
    int counter = 0;
};
}  // namespace

TEST(CoreGuards, ThisVolatileLockGuardsTheOwner) {
    Owner o;
    {
        plib::CWriteLocalLock<Owner> lock(o);
        lock->counter = 3;
        plib::CReadLocalLock<Owner> nested(o);
        EXPECT_EQ(nested->counter, 3);
    }
    // The guards above have left their block, so this thread can get the lock; 3 plus its
    // increment gives 4.
    std::thread t([&] {
        plib::CWriteLocalLock<Owner> lock(o);
        ++lock->counter;
    });
    t.join();
    EXPECT_EQ(o.counter, 4);
}

namespace {
// Gives at most the asked number of processors the calling thread may run on, in rising order. A
// mask of 2, 5 and 7 with a limit of 2 gives 2 and 5. The list is empty if the mask cannot be
// read.
std::vector<int> UsableProcessors(size_t most) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < most; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}
// Moves only the calling thread. The result is not looked at, so after a failure the thread stays
// where the scheduler puts it.
void PinTo(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}
}  // namespace

// Taken alone, it keeps out the readers of every processor until let go.
TEST(CoreSpreadSharedMutex, AloneKeepsOutReadersOnEveryProcessor) {
    plib::CSpreadSharedMutex mutex;
    std::atomic<int> inside{0};
    mutex.lock();
    std::vector<std::thread> readers;
    for (int cpu : UsableProcessors(4)) {
        // The processor number is captured by value, since the loop variable is gone or changed by
        // the time the thread reads it.
        readers.emplace_back([&, cpu] {
            PinTo(cpu);
            plib::CSpreadSharedMutex::CShared shared(mutex);
            ++inside;
        });
    }
    // Gives the readers time to reach the lock; one that got past it would show in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(inside.load(), 0);
    mutex.unlock();
    for (auto& r : readers) r.join();
    EXPECT_EQ(inside.load(), static_cast<int>(readers.size()));
    // And readers keep out the one who takes it alone.
    std::optional<plib::CSpreadSharedMutex::CShared> shared;
    // The optional lets reset end the hold before the join. A plain local would keep it to the end
    // of the test, and the join would never return.
    shared.emplace(mutex);
    std::atomic<bool> taken{false};
    std::thread alone([&] {
        std::lock_guard<plib::CSpreadSharedMutex> guard(mutex);
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load());
    shared.reset();
    alone.join();
    EXPECT_TRUE(taken.load());
}

// A reader that moved to another processor takes it again inside its first
// hold while someone waits to take it alone: the inner hold must not queue
// behind that wait, which itself waits for the outer hold.
TEST(CoreSpreadSharedMutex, NestedHoldOnAnotherProcessorWhileSomeoneWaits) {
    const std::vector<int> cpus = UsableProcessors(2);
    // With a single processor the reader cannot move between its two holds, so the case does not
    // arise.
    if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
    plib::CSpreadSharedMutex mutex;
    std::atomic<bool> outer{false}, done{false}, aloneTaken{false};
    std::thread reader([&] {
        // The higher slot first, so the one waiting alone holds the lower.
        PinTo(cpus[1]);
        plib::CSpreadSharedMutex::CShared first(mutex);
        outer = true;
        // The other thread starts once outer is set, so this pause gives it time to be waiting
        // before the reader moves and takes its second hold.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        PinTo(cpus[0]);
        {
            plib::CSpreadSharedMutex::CShared second(mutex);
        }
        done = true;
    });
    while (!outer) std::this_thread::yield();
    std::thread alone([&] {
        std::lock_guard<plib::CSpreadSharedMutex> guard(mutex);
        aloneTaken = true;
    });
    // Polls for at most 3000 passes of 10 ms, about 30 s, because a join would hang if the two
    // threads blocked each other.
    for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done.load()) << "the inner hold waited behind the one waiting alone";
    reader.join();
    alone.join();
    EXPECT_TRUE(aloneTaken.load());
}

TEST(CoreGlobalCriticalSection, OneRecursiveObject) {
    plib::CCriticalSection& a = plib::GetGlobalCriticalSection();
    EXPECT_EQ(&a, &plib::GetGlobalCriticalSection());
    EXPECT_TRUE(a.Lock());
    EXPECT_TRUE(a.Lock());
    bool otherGot = true;
    // Asked from another thread, since the owner's own TryLock would succeed by recursion. Two
    // Lock calls need two Unlock calls before it can succeed here.
    std::thread([&] { otherGot = plib::GetGlobalCriticalSection().TryLock(); }).join();
    EXPECT_FALSE(otherGot);
    a.Unlock();
    a.Unlock();
    std::thread([&] {
        otherGot = plib::GetGlobalCriticalSection().TryLock();
        // The lock belongs to this short-lived thread, so it has to be let go before the thread
        // ends.
        if (otherGot) plib::GetGlobalCriticalSection().Unlock();
    }).join();
    EXPECT_TRUE(otherGot);
}

TEST(CoreEvent, ManualResetAndSharedCopies) {
    CEvent a;
    EXPECT_FALSE(a.Wait(0));
    CEvent* b = new CEvent(a);
    EXPECT_TRUE(b->SameAs(a));
    b->Unlock();  // sets
    EXPECT_TRUE(a.Wait(0));
    EXPECT_TRUE(a.Wait(0));  // manual reset: stays set
    delete b;                // other copies keep working
    a.SetState(false);
    EXPECT_FALSE(a.IsSet());
    a.SetState(true);
    a.SetState(true);
    a.SetState(false);  // one reset clears however often it was set
    EXPECT_FALSE(a.IsSet());
}

TEST(CoreEvent, UnnamedEventIsPollable) {
    // Listing the folder opens a descriptor of its own, but it does so in both counts, so they
    // still compare.
    auto openFds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    auto before = openFds();
    std::vector<CEvent> many(64);
    for (auto& ev : many) ev.SetState(true);
    EXPECT_EQ(openFds(), before);  // no descriptor until someone polls
    CEvent e;
    e.SetState(true);
    e.SetState(false);
    // The descriptor is first asked for after a set and a clear, so it has to start from the
    // event's present state: not readable.
    ASSERT_GE(e.GetHandle(), 0);
    struct pollfd p = {e.GetHandle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    e.SetState(true);
    // The descriptor made earlier follows later changes; poll returns the number of ready entries,
    // here 1.
    EXPECT_EQ(::poll(&p, 1, 0), 1);
}

TEST(CoreEvent, WaitForAnyGivesTheSignalledIndex) {
    coretest::TempDir dir;
    CEvent a, b, named(TString("any-test"));
    // A named event keeps the state it had when opened, so the test clears it before relying on
    // it.
    named.SetState(false);
    EXPECT_EQ(CEvent::WaitForAny({a, b, named}, 0), -1);
    // The lambda holds a copy of b, and copies share one event, so setting the copy wakes the wait
    // on the original.
    std::thread t([b]() mutable { b.SetState(true); });
    EXPECT_EQ(CEvent::WaitForAny({a, b, named}, 30000), 1);
    t.join();
    // The event stays set until cleared; otherwise the next wait would give index 1 again instead
    // of 2.
    b.SetState(false);
    std::thread t2([&] { CEvent(TString("any-test")).SetState(true); });
    EXPECT_EQ(CEvent::WaitForAny({a, b, named}, 30000), 2);
    t2.join();
}

TEST(CoreMutex, OwnershipIsPerThreadAndRecursive) {
    // Mutexes with and without a name have to follow the same ownership rules, so both go through
    // the same steps.
    for (bool named : {false, true}) {
        coretest::TempDir dir;
        CMutex m = named ? CMutex(TString("rec-test")) : CMutex();
        ASSERT_TRUE(m.TryLock(0));
        ASSERT_TRUE(m.TryLock(0));  // recursion
        bool other = true;
        std::thread([&] { other = m.TryLock(0); }).join();
        EXPECT_FALSE(other) << named;
        // If this counted, the owner's next Unlock would bring the count from 2 to 0, and the
        // TryLock after it would succeed.
        std::thread([&] { m.Unlock(); }).join();  // not the owner: ignored
        m.Unlock();
        std::thread([&] { other = m.TryLock(0); }).join();
        EXPECT_FALSE(other) << "still held once " << named;
        m.Unlock();
        std::thread([&] {
            other = m.TryLock(0);
            if (other) m.Unlock();
        }).join();
        EXPECT_TRUE(other) << named;
    }
}

TEST(CoreMutex, SameNameInOneProcessIsOneMutex) {
    coretest::TempDir dir;
    CMutex a(TString("same-name"));
    ASSERT_TRUE(a.Lock());
    bool other = true;
    std::thread([&] {
        // Only the name ties b to a, so the refusal shows that ownership is kept for the name and
        // not in each object.
        CMutex b(TString("same-name"));
        other = b.TryLock(0);
    }).join();
    EXPECT_FALSE(other);
    a.Unlock();
}

TEST(CoreMutex, WaiterGetsItWhenReleased) {
    coretest::TempDir dir;
    CMutex a(TString("handover"));
    ASSERT_TRUE(a.Lock());
    CEvent waiting, got;
    std::thread t([&] {
        CMutex b(TString("handover"));
        waiting.SetState(true);
        if (b.TryLock(30000)) {
            got.SetState(true);
            b.Unlock();
        }
    });
    ASSERT_TRUE(waiting.Wait(30000));
    // Does not depend on timing: the other thread sets got only once it has the mutex, and a still
    // holds that.
    EXPECT_FALSE(got.IsSet());
    a.Unlock();
    EXPECT_TRUE(got.Wait(30000));
    t.join();
}

TEST(CoreMutex, HeldByAnotherProcessUntilItIsKilled) {
    coretest::TempDir dir;
    coretest::Helper holder({"hold-mutex", "WexaFtpService"});
    ASSERT_TRUE(holder.Started());
    // Waiting for this line makes sure the helper has the mutex before it is tried here.
    ASSERT_EQ(holder.ReadLine(), "locked");
    CMutex m(TString("WexaFtpService"));
    EXPECT_FALSE(m.TryLock(0));
    EXPECT_FALSE(m.TryLock(20));
    // A second helper cannot take it either.
    coretest::Helper second({"hold-mutex", "WexaFtpService"});
    EXPECT_EQ(second.ReadLine(), "busy");
    EXPECT_EQ(second.Reap(), 2);

    holder.Kill();
    // Reap gives a negative signal number for a killed process. It also waits until the process is
    // gone, so the next TryLock needs no timeout.
    EXPECT_EQ(holder.Reap(), -SIGKILL);
    EXPECT_TRUE(m.TryLock(0));  // abandoned counts as acquired
    m.Unlock();
}

TEST(CoreMutex, LockFileLivesInTheRuntimeFolderAndIsNotInherited) {
    coretest::TempDir dir;
    CMutex m(TString("a/b"));
    ASSERT_TRUE(m.Lock());
    // The slash in the name is written as %2F, so the name stays a single file in the folder and
    // does not point into a subfolder.
    std::string path = std::string(std::getenv("WEXAFTP_RUNTIME_DIR")) + "/a%2Fb.lock";
    EXPECT_TRUE(std::filesystem::exists(path));
    // A child started while we hold it must not get the lock file's descriptor.
    coretest::Helper child({"wait-event", "never-set", "30000"});
    ASSERT_EQ(child.ReadLine(), "ready");
    int found = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(child.Pid()) + "/fd")) {
        std::error_code ec;
        // A descriptor may be closed between the listing and this read. With an error code the
        // call then gives an empty path, which does not match, and does not throw.
        if (std::filesystem::read_symlink(fd.path(), ec).string() == path) ++found;
    }
    EXPECT_EQ(found, 0);
    m.Unlock();
}

TEST(CoreNamedEvent, SetInAnotherProcessWakesTheWaiter) {
    coretest::TempDir dir;
    TString name("WexaFtpInstanceShutdown-srv-1");
    CEvent shutdown(name);
    shutdown.SetState(false);
    coretest::Helper instance({"wait-event", "WexaFtpInstanceShutdown-srv-1", "60000"});
    ASSERT_EQ(instance.ReadLine(), "ready");
    shutdown.SetState(true);
    // The wait-event helper exits with 0 when the event was set and with 1 when its timeout
    // passed.
    EXPECT_EQ(instance.Reap(), 0);

    // And the other way round.
    CEvent back(TString("back"));
    back.SetState(false);
    coretest::Helper setter({"set-event", "back"});
    // The setter has ended before the wait begins, so the state has to outlive the process that
    // set it.
    EXPECT_EQ(setter.Reap(), 0);
    EXPECT_TRUE(back.Wait(30000));
}

TEST(CoreNamedEvent, StateSurvivesUntilTheCreatorClearsIt) {
    coretest::TempDir dir;
    // The temporary is gone at the end of this statement, so what the next object finds was kept
    // under the name and not by a living object.
    CEvent(TString("stale")).SetState(true);  // left over from an earlier run
    CEvent reopened(TString("stale"));
    EXPECT_TRUE(reopened.IsSet());  // opening does not reset
    reopened.SetState(false);       // the creator clears stale state
    // With a timeout of 0 the helper only looks at the state, so its exit code 1 shows that the
    // clearing reached another process.
    coretest::Helper child({"wait-event", "stale", "0"});
    EXPECT_EQ(child.ReadLine(), "ready");
    EXPECT_EQ(child.Reap(), 1);
}

// The order of choice: a non-empty override wins, even for root, and loses its trailing slash.
// Root then gets the fixed folder under /run, whatever the session folder says. Other users get a
// subfolder of their session folder, or one in /tmp with the user id in its name if that is unset
// or empty.
TEST(CoreRuntimeDirectory, Rule) {
    struct Case {
        const char* over;
        bool root;
        const char* xdg;
        const char* expected;
    } cases[] = {
        {"/x/y/", false, "/run/user/1000", "/x/y"},
        {"/x/y", true, nullptr, "/x/y"},
        {"", true, "/run/user/0", "/run/wexaftp"},
        {nullptr, false, "/run/user/1000", "/run/user/1000/wexaftp"},
        {nullptr, false, "", "/tmp/wexaftp-1000"},
        {nullptr, false, nullptr, "/tmp/wexaftp-1000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plib::ChooseRuntimeDirectory(c.over, c.root, c.xdg, 1000), c.expected) << c.expected;

    // From here the real process settings are used: the folder comes from the TempDir and has to
    // exist once it has been asked for.
    coretest::TempDir dir;
    std::string expected = dir.Path() + "/run";
    EXPECT_EQ(plib::GetRuntimeDirectory(), expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected));
    // Escaping the first dot keeps a name of two dots from meaning the parent folder.
    EXPECT_EQ(plib::GetRuntimeObjectPath(TString(".."), ".lock"), expected + "/%2E..lock");
}
