#include "platform/core/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestUtil.h"
#include "platform/core/Logger.h"
#include "platform/core/ThreadKept.h"

using plib::CEvent;
using plib::CThread;

namespace {

// Captures the process logger's entries for one test.
class ProcessLog {
public:
    ProcessLog() : writer(std::make_shared<coretest::CaptureWriter>(0)) {
        plib::CLogger::GetInstance()->SetWriter(writer);
    }
    ~ProcessLog() { plib::CLogger::GetInstance()->SetWriter(nullptr); }
    std::shared_ptr<coretest::CaptureWriter> writer;
};

// Returns a given code; can be told to wait for its stop event first.
class WorkerThread : public CThread {
public:
    ~WorkerThread() override { Stop(60000); }
    int32_t Run() override {
        ranOn = plib::GetCurrentThreadId();
        started.SetState(true);
        if (waitForStop) GetStopEvent().Wait(INFINITE);
        if (stopSelf) Stop(60000);  // returns at once on its own thread
        return code;
    }
    std::atomic<int32_t> ranOn{0};
    int32_t code = 7;
    bool waitForStop = false;
    bool stopSelf = false;
    CEvent started;
};

// Ignores its stop event until the test lets it go.
class StubbornThread : public CThread {
public:
    ~StubbornThread() override { Stop(60000); }
    int32_t Run() override {
        started.SetState(true);
        while (!release.IsSet()) {
            alive.SetState(true);
            release.Wait(5);
        }
        return 3;
    }
    CEvent started, alive, release;
};

}  // namespace

TEST(CoreThread, StartRunsAndKeepsTheExitCode) {
    WorkerThread t;
    ASSERT_TRUE(t.Start());
    EXPECT_TRUE(t.Wait(30000));
    EXPECT_TRUE(t.IsFinished());
    EXPECT_EQ(t.GetExitCode(), 7);
    EXPECT_NE(t.ranOn.load(), plib::GetCurrentThreadId());
}

TEST(CoreThread, StopRequestEndsAThreadThatWatchesIt) {
    WorkerThread t;
    t.waitForStop = true;
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.started.Wait(30000));
    EXPECT_FALSE(t.IsFinished());
    EXPECT_FALSE(t.GetStopEvent().IsSet());
    EXPECT_EQ(t.GetId(), t.ranOn.load());
    EXPECT_TRUE(t.StopAndWait(30000));
    EXPECT_TRUE(t.IsStopRequested());
    EXPECT_TRUE(t.GetStopEvent().IsSet());  // stays set until the next Start
    EXPECT_EQ(t.GetExitCode(), 7);

    // A new start gives a fresh, unsignalled stop event.
    ASSERT_TRUE(t.Start());
    EXPECT_FALSE(t.GetStopEvent().IsSet());
    EXPECT_FALSE(t.IsStopRequested());
    t.Stop(30000);
    EXPECT_TRUE(t.IsFinished());
}

// Started without waiting, a thread may be stopped before it has run at all:
// it still runs, sees the stop, ends and keeps its exit code.
TEST(CoreThread, StartWithoutWaitingThenAnImmediateStop) {
    for (int i = 0; i < 200; ++i) {
        WorkerThread t;
        t.waitForStop = true;
        t.code = 5;
        ASSERT_TRUE(t.StartWithoutWaiting());
        // 0 until the thread has begun, then its own id; what it ran on is
        // known once it has ended.
        const int32_t id = t.GetId();
        EXPECT_TRUE(t.StopAndWait(30000));
        EXPECT_TRUE(id == 0 || id == t.ranOn.load()) << id;
        EXPECT_TRUE(t.IsFinished());
        EXPECT_EQ(t.GetExitCode(), 5);
        EXPECT_NE(t.ranOn.load(), 0);
        EXPECT_NE(t.ranOn.load(), plib::GetCurrentThreadId());
    }
    // Left alone, it runs as a waited start does.
    WorkerThread t;
    ASSERT_TRUE(t.StartWithoutWaiting());
    ASSERT_TRUE(t.started.Wait(30000));
    EXPECT_TRUE(t.Wait(30000));
    EXPECT_EQ(t.GetExitCode(), 7);
}

TEST(CoreThread, StopFromInsideRunReturnsAtOnce) {
    WorkerThread t;
    t.stopSelf = true;
    t.code = 11;
    ASSERT_TRUE(t.Start());
    EXPECT_TRUE(t.Wait(30000));
    EXPECT_EQ(t.GetExitCode(), 11);
}

TEST(CoreThread, NeverStartedObject) {
    ProcessLog log;
    WorkerThread t;
    t.Stop(1000);  // nothing to do
    EXPECT_TRUE(t.Wait(0));
    EXPECT_TRUE(t.IsFinished());
    EXPECT_FALSE(t.GetStopEvent().IsSet());
    EXPECT_TRUE(t.GetEndEvent().IsSet());
    EXPECT_EQ(t.GetId(), -1);
    plib::Log(3, "flush");
    EXPECT_TRUE(log.writer->Has(5, "plib::CThread::GetId m_Impl"));
    EXPECT_TRUE(t.StopAndWait(0));
    EXPECT_TRUE(t.GetStopEvent().IsSet());
}

TEST(CoreThread, ThreadThatIgnoresStopIsLoggedAndLeftRunning) {
    ProcessLog log;
    auto t = std::make_unique<StubbornThread>();
    ASSERT_TRUE(t->Start());
    ASSERT_TRUE(t->started.Wait(30000));
    int32_t id = t->GetId();
    CEvent ended = t->GetEndEvent();
    const size_t leftBefore = plib::GetThreadsLeftRunning();

    t->Stop(50);  // the deadline passes: no kill, a log line, the thread is left
    EXPECT_EQ(plib::GetThreadsLeftRunning(), leftBefore + 1);  // what a process's exit asks

    EXPECT_TRUE(log.writer->Has(4, "Thread " + std::to_string(id) + " did not end within 50 ms"));
    EXPECT_TRUE(t->IsFinished());  // the object no longer has a thread
    EXPECT_EQ(t->GetExitCode(), -1);
    EXPECT_FALSE(ended.IsSet());
    t->alive.SetState(false);
    EXPECT_TRUE(t->alive.Wait(30000));  // still running after Stop returned

    t->release.SetState(true);
    EXPECT_TRUE(ended.Wait(30000));
    EXPECT_EQ(plib::GetThreadsLeftRunning(), leftBefore);
    EXPECT_EQ(t->GetExitCode(), -1);  // a detached thread leaves its owner alone

    // The object can start again with a fresh thread.
    ASSERT_TRUE(t->Start());
    EXPECT_TRUE(t->Wait(30000));
    EXPECT_EQ(t->GetExitCode(), 3);
}

TEST(CoreThread, ExitHooksRunOnTheEndingThread) {
    std::atomic<int32_t> hookTid{0};
    std::atomic<int> calls{0};
    plib::RegisterThreadExitHook("test-hook", [&] {
        hookTid = plib::GetCurrentThreadId();
        ++calls;
    });
    WorkerThread t;
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(t.Wait(30000));
    plib::UnregisterThreadExitHook("test-hook");
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(hookTid.load(), t.ranOn.load());

    WorkerThread again;
    ASSERT_TRUE(again.Start());
    ASSERT_TRUE(again.Wait(30000));
    EXPECT_EQ(calls.load(), 1);  // unregistered
}

TEST(CoreThread, SuspendIsAPauseTheThreadHonours) {
    std::atomic<int> passes{0};
    CEvent paused, pass;
    plib::CCallableThread t([&](CThread& self) {
        while (!self.GetStopEvent().IsSet()) {
            if (self.IsSuspendRequested()) {
                paused.SetState(true);
                self.WaitWhileSuspended();
            }
            ++passes;
            pass.SetState(true);
            self.GetStopEvent().Wait(2);
        }
        return 0;
    });
    t.Suspend();  // no thread yet: nothing happens
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(pass.Wait(30000));
    t.Suspend();
    ASSERT_TRUE(paused.Wait(30000));
    EXPECT_TRUE(t.IsSuspendRequested());
    ASSERT_TRUE(t.Start());  // resumes
    EXPECT_FALSE(t.IsSuspendRequested());
    pass.SetState(false);
    EXPECT_TRUE(pass.Wait(30000));
    // A paused thread still sees a stop.
    t.Suspend();
    paused.SetState(false);
    ASSERT_TRUE(paused.Wait(30000));
    EXPECT_TRUE(t.StopAndWait(30000));
}

namespace {

// Lives in a fixed buffer that its deletion fills with a pattern, so that a
// write to the object after its end shows.
alignas(64) unsigned char g_selfDeletingStorage[512];

class SelfDeletingThread : public CThread {
public:
    static void* operator new(size_t size) {
        EXPECT_LE(size, sizeof g_selfDeletingStorage);
        return g_selfDeletingStorage;
    }
    static void operator delete(void* p, size_t size) { std::memset(p, 0xAB, size); }
    int32_t Run() override {
        go.Wait(INFINITE);
        // The last owner lets go on the thread itself.
        delete this;
        return 42;
    }
    CEvent go;
};

}  // namespace

TEST(CoreThread, ThreadThatFreesItsOwnObjectLeavesItAlone) {
    auto* t = new SelfDeletingThread;
    CEvent go = t->go;
    ASSERT_TRUE(t->Start());
    CEvent ended = t->GetEndEvent();
    go.SetState(true);
    ASSERT_TRUE(ended.Wait(30000));
    for (size_t i = 0; i < sizeof(SelfDeletingThread); ++i)
        ASSERT_EQ(g_selfDeletingStorage[i], 0xAB) << "byte " << i << " written after the object was freed";
}

namespace {
struct CKeptTag {
    static int releases;
    static void Release(std::string& kept) {
        ++releases;
        kept.clear();
    }
};
int CKeptTag::releases = 0;
}  // namespace

namespace {
struct CLateTag {
    static int releases;
    static void Release(std::string&) { ++releases; }
};
int CLateTag::releases = 0;
// Uses the kept place from its destructor, at the end of a thread whose kept
// value was made after it and so is destroyed before it.
struct CLateUser {
    bool* sawEmpty = nullptr;
    ~CLateUser() {
        plib::CThreadKept<std::string, CLateTag> late;
        if (sawEmpty) *sawEmpty = late.Get().empty();
        late.Get() = "late";
    }
};
}  // namespace

TEST(ThreadKept, AUseAfterTheThreadsValueIsGoneGetsItsOwn) {
    bool sawEmpty = false;
    int released = -1;
    std::thread([&] {
        thread_local CLateUser user;
        user.sawEmpty = &sawEmpty;
        {
            plib::CThreadKept<std::string, CLateTag> kept;
            kept.Get() = "kept";
        }
        released = CLateTag::releases;
    }).join();
    EXPECT_TRUE(sawEmpty);
    EXPECT_EQ(CLateTag::releases, released);  // the late use was not the destroyed value
}

TEST(ThreadKept, EachThreadReusesItsValueAndANestedUseGetsItsOwn) {
    // The kept value's buffer serves the next use; one taken while it is in
    // use is another value, left alone by the outer one's release.
    const int released = CKeptTag::releases;
    const char* first = nullptr;
    {
        plib::CThreadKept<std::string, CKeptTag> outer;
        outer.Get().assign(100, 'x');
        first = outer.Get().data();
        {
            plib::CThreadKept<std::string, CKeptTag> inner;
            EXPECT_NE(&inner.Get(), &outer.Get());
            EXPECT_TRUE(inner.Get().empty());
            inner.Get() = "inner";
        }
        EXPECT_EQ(outer.Get(), std::string(100, 'x'));
        EXPECT_EQ(CKeptTag::releases, released);  // the nested one was not the kept value
    }
    EXPECT_EQ(CKeptTag::releases, released + 1);
    {
        plib::CThreadKept<std::string, CKeptTag> again;
        EXPECT_TRUE(again.Get().empty());           // released
        EXPECT_EQ(again.Get().data(), first);       // in the buffer of the last use
        again.Get() = "main thread";
        std::thread([] {
            plib::CThreadKept<std::string, CKeptTag> other;  // a thread of its own: not in use there
            EXPECT_TRUE(other.Get().empty());
        }).join();
        EXPECT_EQ(again.Get(), "main thread");
    }
    // A place of another tag keeps a value of its own.
    struct COtherTag {};
    plib::CThreadKept<std::string, COtherTag> elsewhere;
    EXPECT_TRUE(elsewhere.Get().empty());
}
