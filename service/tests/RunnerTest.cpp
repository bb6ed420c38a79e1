/*
 * Runs CRunningService inside the test process against fake server programs and checks how it
 * starts, restarts, gives up on and stops them. A test gets its settings from Options, which also
 * writes the id list, adjusts them and then builds the runner. From there it polls the runner's
 * states and the start records in the sandbox, because the work goes on in the background.
 * Messages reach the tests through a writer that the fixture puts into the process-wide logger.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "platform/core/Logger.h"
#include "service/RunningService.h"
#include "service/ServiceCore.h"
#include "service/tests/TestEnv.h"

using plib::TString;
using namespace servicetest;

namespace {

// Entries can arrive from the runner's side while a test reads them, so both directions take the
// lock.
class CCapture : public plib::ILogEntryWriter {
public:
    CCapture() { m_minLevel = 0; }
    void WriteEntry(const plib::CLogEntry& e) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_text += e.text.ToNarrow() + "\n";
    }
    // Returns a copy made under the lock; a reference would let the caller read the string while
    // it grows.
    std::string Text() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_text;
    }

private:
    std::mutex m_lock;
    std::string m_text;
};

class Runner : public ::testing::Test {
protected:
    Sandbox box;
    std::shared_ptr<CCapture> log = std::make_shared<CCapture>();

    void SetUp() override { plib::CLogger::GetInstance()->SetWriter(log); }
    // The logger outlives the fixture, so the writer is taken out again before the next test
    // installs its own.
    void TearDown() override { plib::CLogger::GetInstance()->SetWriter(nullptr); }

    // Call this before building the runner, which needs the list file. A failed write is reported
    // with EXPECT, as ASSERT cannot be used in a function that returns a value.
    CRunnerOptions Options(std::initializer_list<const char*> ids) {
        std::vector<TString> list;
        for (const char* id : ids) list.emplace_back(id);
        std::string path = box.root + "/Instances.xml";
        EXPECT_TRUE(WriteIdListFile(TString(path), list));
        CRunnerOptions o;
        o.ServerProgram = TString(box.FakeServer());
        o.InstancesFile = TString(path);
        o.StopWaitMs = 10000;
        return o;
    }
};

}  // namespace

TEST_F(Runner, InstanceThatKeepsEndingIsGivenUp) {
    ::setenv("WEXAFTP_FAKE_EXIT_AT_ONCE", "1", 1);
    auto o = Options({"7"});
    o.CheckIntervalMs = 20;
    // Three runs that end at once use up the limit, so the third start is also the last one.
    o.MaxQuickFailures = 3;
    CRunningService runner(o);
    ASSERT_TRUE(WaitUntil([&] {
        auto s = runner.GetInstanceStates();
        return !s.empty() && s[0].GivenUp;
    }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ten more checks
    EXPECT_EQ(runner.GetInstanceStates()[0].StartCount, 3u);
    EXPECT_EQ(box.Starts("7").size(), 3u);
    EXPECT_NE(log->Text().find("Server instance 7 ended 3 times in a row"), std::string::npos) << log->Text();
    EXPECT_TRUE(runner.StopAndWait(plib::kInfinite));
}

TEST_F(Runner, LongRunRestartsAtOnceAndResetsTheCount) {
    auto o = Options({"8"});
    o.CheckIntervalMs = 50;
    o.QuickFailureMs = 0;  // every run counts as a long one
    // One counted failure would be enough to give up, so the restarts below show that no killed
    // run was counted.
    o.MaxQuickFailures = 1;
    CRunningService runner(o);
    for (int round = 1; round <= 3; ++round) {
        // Waiting for the start count as well as a live pid makes sure the kill hits the newest
        // process. Rounds 1 to 3 see 1, 2 and 3 starts, and the last kill leads to the fourth.
        ASSERT_TRUE(WaitUntil([&] { return box.Starts("8").size() == size_t(round) && Alive(box.LastPid("8")); },
                              20000));
        ::kill(box.LastPid("8"), SIGKILL);
    }
    ASSERT_TRUE(WaitUntil([&] { return box.Starts("8").size() == 4u; }, 20000));
    EXPECT_FALSE(runner.GetInstanceStates()[0].GivenUp);
    EXPECT_TRUE(runner.StopAndWait(plib::kInfinite));
}

TEST_F(Runner, ChildOutputIsDrainedBetweenChecks) {
    ::setenv("WEXAFTP_FAKE_SPAM_BYTES", "8000000", 1);
    // Eight million bytes are far more than a Linux pipe holds by default (64 KiB), so an unread
    // child would block in its write.
    CRunningService runner(Options({"9"}));
    ASSERT_TRUE(WaitUntil([&] { return box.LastPid("9") != 0; }, 20000));
    pid_t pid = box.LastPid("9");
    // It can only finish writing when somebody keeps reading its pipes.
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(box.log + "/9." + std::to_string(pid) + ".spammed"); }, 30000));
    EXPECT_TRUE(runner.StopAndWait(plib::kInfinite));
    EXPECT_FALSE(Alive(pid));
}

TEST_F(Runner, WaitsForTheLockAndServesAStopMeanwhile) {
    auto o = Options({"5"});
    plib::CMutex other(TString("WexaFtpService"));
    ASSERT_TRUE(other.TryLock(0));
    {
        CRunningService runner(o);
        // A plain pause, as nothing is expected to happen and there is no condition to poll for.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(runner.HoldsServiceLock());
        EXPECT_TRUE(box.Starts("5").empty());
        EXPECT_TRUE(runner.StopAndWait(plib::kInfinite));
    }
    EXPECT_TRUE(box.Starts("5").empty());

    CRunningService runner(o);
    other.Unlock();
    ASSERT_TRUE(WaitUntil([&] { return runner.HoldsServiceLock() && Alive(box.LastPid("5")); }, 20000));
    pid_t pid = box.LastPid("5");
    EXPECT_TRUE(runner.StopAndWait(plib::kInfinite));
    EXPECT_FALSE(Alive(pid));
    EXPECT_FALSE(runner.HoldsServiceLock());
    // The event is left clear for the next run.
    EXPECT_FALSE(OpenInstanceShutdownEvent(TString("5")).IsSet());
}

TEST_F(Runner, InstanceThatIgnoresItsEventIsKilledAfterTheWait) {
    // A plain shell loop never looks at its event or the lock.
    std::string script = box.bin + "/stubborn";
    {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before it is run. It records its pid under the id it gets as first argument, which is
        // where LastPid finds it.
        std::ofstream(script) << "#!/bin/sh\necho $$ >> " << box.log << "/$1.starts\nwhile :; do sleep 1; done\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    auto o = Options({"6"});
    o.ServerProgram = TString(script);
    // Replaces the ten seconds from Options, so that the kill comes soon.
    o.StopWaitMs = 200;
    CRunningService runner(o);
    ASSERT_TRUE(WaitUntil([&] { return Alive(box.LastPid("6")); }, 20000));
    pid_t pid = box.LastPid("6");
    EXPECT_TRUE(runner.StopAndWait(plib::kInfinite));
    EXPECT_FALSE(Alive(pid));
    EXPECT_NE(log->Text().find("Server instance 6 did not end in time; killing it"), std::string::npos);
}
