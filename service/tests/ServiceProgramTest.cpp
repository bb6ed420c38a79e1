/*
 * Runs the real service program as a child process in a sandbox and judges it from outside, by its
 * exit code, its output and the files it leaves. A test writes the id list first and then starts
 * the service, which in turn starts fake servers; these record their starts and the reason they
 * ended in the sandbox, where the tests poll for them. Environment variables that steer the
 * children have to be set before Run. A stop is a signal to the service followed by WaitForOutput,
 * and only then are exit code and exit reasons read.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "platform/core/Sync.h"
#include "platform/proc/Process.h"
#include "platform/sys/Xml.h"
#include "service/ServiceCore.h"
#include "service/tests/TestEnv.h"

using plib::CProcess;
using plib::TString;
using namespace servicetest;

namespace {

class ServiceProgram : public ::testing::Test {
protected:
    Sandbox box;

    void List(std::initializer_list<const char*> ids) {
        std::vector<TString> list;
        for (const char* id : ids) list.emplace_back(id);
        fs::create_directories(box.root + "/common/WexaFtp/Server");
        ASSERT_TRUE(WriteIdListFile(GetInstancesFilePath(), list));
    }

    // The caller owns the returned process object and has to keep it for as long as the service is
    // needed. The program path goes in front of the given arguments.
    std::unique_ptr<CProcess> Run(std::vector<std::string> args = {}) {
        std::vector<TString> argv{TString(box.Service())};
        for (auto& a : args) argv.emplace_back(a);
        auto p = std::make_unique<CProcess>(argv);
        p->SetDestroyWait(30000);
        return p;
    }

    // Exit code of a short run of the program.
    int RunToEnd(std::vector<std::string> args, std::string* output = nullptr) {
        auto p = Run(std::move(args));
        // Without a text to look for, this waits for the program to finish, so output and exit
        // code are complete when they are taken.
        EXPECT_TRUE(p->WaitForOutput(60000));
        if (output) *output = p->TakeAllOutput();
        return p->GetExitCode();
    }

    // This is a snapshot that turns false at the first id without a live process, so tests poll it
    // through WaitUntil.
    bool AllUp(std::initializer_list<const char*> ids) {
        for (const char* id : ids)
            if (!Alive(box.LastPid(id))) return false;
        return true;
    }

    // Loads the file anew on each call, so a count taken after another run of the program shows
    // what that run changed. The XPath compares the name exactly, including case.
    std::vector<plib::CXmlNode> UpdaterEntries() {
        plib::CXmlDocument doc;
        doc.LoadFile(TString(box.root + "/common/WexaUpdater/Config.xml"));
        return doc.SelectNodes(TString("/Items/Item[AppName='WexaFTP Server']"));
    }
};

size_t Pos(const std::string& text, const std::string& what) { return text.find(what); }

}  // namespace

TEST_F(ServiceProgram, StartsRestartsAndStopsTheListedInstances) {
    // Three usable ids, one of them listed twice, and two that IsValidServerId refuses: one leads
    // out of the folder, the other looks like an option.
    List({"100", "200", "300", "200", "../escape", "-x"});
    auto svc = Run();
    ASSERT_TRUE(svc->HasProcess());
    ASSERT_TRUE(WaitUntil([&] { return AllUp({"100", "200", "300"}); }, 20000)) << svc->TakeAllOutput();

    pid_t killed = box.LastPid("300");
    // SIGKILL cannot be handled, so the instance reports nothing and the service has to notice the
    // end by itself.
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return box.Starts("300").size() == 2 && Alive(box.LastPid("300")); }, 20000));
    // A single start for the others shows that only the killed instance was restarted.
    EXPECT_EQ(box.Starts("100").size(), 1u);
    EXPECT_EQ(box.Starts("200").size(), 1u);  // listed twice, started once
    // The fake server names its record after the id, so this one would have landed beside the log
    // folder.
    EXPECT_FALSE(fs::exists(box.log + "/../escape.starts"));

    std::vector<pid_t> last{box.LastPid("100"), box.LastPid("200"), box.LastPid("300")};
    ASSERT_EQ(::kill(svc->GetPid(), SIGTERM), 0);
    ASSERT_TRUE(svc->WaitForOutput(60000));
    EXPECT_EQ(svc->GetExitCode(), 0);
    for (pid_t p : last) {
        EXPECT_FALSE(Alive(p)) << p;
        std::string why = box.ExitReason(p);
        // An instance ends when its event is set or when it finds the service lock free; either is
        // an orderly end, unlike a kill.
        EXPECT_TRUE(why == "event" || why == "lock") << p << ": " << why;
    }

    std::string out = svc->TakeAllOutput();
    EXPECT_NE(Pos(out, "Refused the server id \"../escape\""), std::string::npos) << out;
    EXPECT_NE(Pos(out, "Refused the server id \"-x\""), std::string::npos) << out;
    EXPECT_NE(Pos(out, "Server id 200 is listed more than once"), std::string::npos) << out;
    // In list order, and the stop is reported once they are all down.
    size_t s1 = Pos(out, "Stopping server instance 100"), s2 = Pos(out, "Stopping server instance 200"),
           s3 = Pos(out, "Stopping server instance 300"), done = Pos(out, "Wexa FTP Service stopped");
    ASSERT_NE(done, std::string::npos) << out;
    // npos is the largest size_t value, so a missing message would spoil the comparisons. The
    // order is checked only when all three were found.
    if (s1 != std::string::npos && s2 != std::string::npos && s3 != std::string::npos) {
        EXPECT_LT(s1, s2);
        EXPECT_LT(s2, s3);
        EXPECT_LT(s3, done);
    }
    // The lock is free again.
    plib::CMutex lock(TString("WexaFtpService"));
    EXPECT_TRUE(lock.TryLock(0));
    lock.Unlock();
}

TEST_F(ServiceProgram, InstancesStopByThemselvesWhenTheServiceIsKilled) {
    // Orphaned instances come to this process, so it can reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    List({"1", "2"});
    auto svc = Run();
    ASSERT_TRUE(WaitUntil([&] { return AllUp({"1", "2"}); }, 20000)) << svc->TakeAllOutput();
    std::vector<pid_t> pids{box.LastPid("1"), box.LastPid("2")};
    // A killed service cannot set any event, but the kernel releases its lock. That is the only
    // sign the instances get, hence the single reason accepted below.
    ASSERT_EQ(::kill(svc->GetPid(), SIGKILL), 0);
    ASSERT_TRUE(svc->WaitForOutput(20000));
    EXPECT_TRUE(WaitUntil(
        [&] {
            // An ended child stays in the process table until it is waited for. WNOHANG keeps the
            // poll from blocking on one that still runs.
            for (pid_t p : pids) ::waitpid(p, nullptr, WNOHANG);
            return !Alive(pids[0]) && !Alive(pids[1]);
        },
        20000));
    for (pid_t p : pids) EXPECT_EQ(box.ExitReason(p), "lock") << p;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ServiceProgram, InstallWritesTheUnitAndTheUpdaterEntry) {
    std::string out;
    ASSERT_EQ(RunToEnd({"/install"}, &out), 0) << out;
    std::string unitPath = box.units + "/WexaFtpService.service";
    ASSERT_TRUE(fs::exists(unitPath));
    std::string unit = ReadFile(unitPath);
    EXPECT_NE(unit.find("ExecStart=\"" + box.Service() + "\"\n"), std::string::npos) << unit;

    // Where the tool is present, systemd's own parser judges the unit; elsewhere this step is left
    // out.
    if (fs::exists("/usr/bin/systemd-analyze") || fs::exists("/bin/systemd-analyze")) {
        CProcess verify({TString("systemd-analyze"), TString("verify"), TString(unitPath)});
        ASSERT_TRUE(verify.WaitForOutput(60000));
        std::string text = verify.TakeAllOutput();
        EXPECT_EQ(verify.GetExitCode(), 0) << text;
        // A warning need not make the exit code non-zero, so the output is also searched for
        // messages that name the unit.
        EXPECT_EQ(text.find("WexaFtpService.service:"), std::string::npos) << text;
    }

    auto entries = UpdaterEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].GetChildByName(TString("ExeName")).GetText().ToNarrow(), box.Service());
    EXPECT_TRUE(entries[0].GetChildByName(TString("RSSUrl")).GetText().EndsWith(TString(".rss")));

    std::string rulePath = box.logrotate + "/WexaFtpService";
    std::string rule = ReadFile(rulePath);
    EXPECT_NE(rule.find("\"" + box.root + "/common/WexaFtp/Server/*/WexaFtpServer.log\" {"), std::string::npos) << rule;
    // The exact mode matters, because logrotate ignores a rule file that group or others may write
    // to.
    EXPECT_EQ(fs::status(rulePath).permissions() & fs::perms::all, fs::perms(0644));

    ASSERT_EQ(RunToEnd({"/install"}), 0);  // again: still one of each
    EXPECT_EQ(UpdaterEntries().size(), 1u);

    // One run has to undo all three results of the installation: the unit, the log rule and the
    // updater entry.
    ASSERT_EQ(RunToEnd({"/uninstall"}), 0);
    EXPECT_FALSE(fs::exists(unitPath));
    EXPECT_FALSE(fs::exists(rulePath));
    EXPECT_TRUE(UpdaterEntries().empty());
    EXPECT_EQ(RunToEnd({"/uninstall"}), 0);  // nothing installed: nothing to do
}

TEST_F(ServiceProgram, TheInstalledLogRuleRotatesTheLogsAndTheInstancesAreToldWhileTheServiceRuns) {
    if (!fs::exists("/usr/sbin/logrotate")) GTEST_SKIP() << "logrotate is not installed";
    ASSERT_EQ(RunToEnd({"/install"}), 0);
    const std::string folder = box.root + "/common/WexaFtp/Server/1";
    fs::create_directories(folder);
    // The log has to exist before the rotation, and its line ending lets the later comparison show
    // that the content was moved unchanged.
    std::ofstream(folder + "/WexaFtpServer.log") << "a line before the rotation\r\n";
    List({"1"});
    auto svc = Run();
    ASSERT_TRUE(WaitUntil([&] { return AllUp({"1"}); }, 20000)) << svc->TakeAllOutput();
    pid_t instance = box.LastPid("1");
    // As the daily run would, forced and with a state file of its own.
    CProcess rotate({TString("/usr/sbin/logrotate"), TString("-f"), TString("-s"), TString(box.root + "/logrotate.state"),
                     TString(box.logrotate + "/WexaFtpService")});
    ASSERT_TRUE(rotate.WaitForOutput(60000));
    std::string said = rotate.TakeAllOutput();
    ASSERT_EQ(rotate.GetExitCode(), 0) << said;
    EXPECT_EQ(ReadFile(folder + "/WexaFtpServer.log.1"), "a line before the rotation\r\n");
    // The rotation renames the log and leaves no empty file under the old name.
    EXPECT_FALSE(fs::exists(folder + "/WexaFtpServer.log"));
    // The service passed the SIGHUP on and goes on running, as does its instance.
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(box.log + "/" + std::to_string(instance) + ".hangups") == "1\n"; }, 20000));
    EXPECT_TRUE(Alive(svc->GetPid()));
    EXPECT_TRUE(Alive(instance));
    // Still one start, so the running instance got the signal and was not replaced by a new one.
    EXPECT_EQ(box.Starts("1").size(), 1u);
    ASSERT_EQ(::kill(svc->GetPid(), SIGTERM), 0);
    ASSERT_TRUE(svc->WaitForOutput(60000));
    EXPECT_EQ(svc->GetExitCode(), 0);
    EXPECT_EQ(box.ExitReason(instance), "event");
}

TEST_F(ServiceProgram, ASecondServiceWaitsForTheLockUntilTheFirstOnesInstancesHaveEnded) {
    List({"1"});
    ::setenv("WEXAFTP_FAKE_STOP_MS", "3000", 1);  // each instance takes 3 s to end
    auto first = Run();
    ASSERT_TRUE(WaitUntil([&] { return AllUp({"1"}); }, 20000)) << first->TakeAllOutput();
    pid_t old = box.LastPid("1");
    ASSERT_EQ(::kill(first->GetPid(), SIGTERM), 0);
    // Returns as soon as this text appears. The stop has begun then, but the instance still needs
    // its three seconds, so the second service meets a lock that is held.
    ASSERT_TRUE(first->WaitForOutput(20000, TString("Stopping server instance 1")));
    auto second = Run();
    // The second start record can only come from the second service, as the first one is already
    // stopping.
    ASSERT_TRUE(WaitUntil([&] { return box.Starts("1").size() == 2; }, 60000)) << second->TakeAllOutput();
    // The first instance had ended before the second service started one.
    EXPECT_EQ(box.ExitReason(old), "event");
    ASSERT_TRUE(first->WaitForOutput(60000));
    EXPECT_EQ(first->GetExitCode(), 0);
    // Shows that the second service really had to wait and did not simply arrive after the lock
    // was free.
    EXPECT_NE(second->TakeAllOutput().find("Waiting for the lock WexaFtpService"), std::string::npos);
    ASSERT_EQ(::kill(second->GetPid(), SIGTERM), 0);
    ASSERT_TRUE(second->WaitForOutput(60000));
}

TEST_F(ServiceProgram, FailedInstallExitsNonZero) {
    // A plain file stands where a folder is needed, so creating the units folder below it fails
    // even for root, which a permission check would not stop.
    std::string blocker = box.root + "/file";
    std::ofstream(blocker) << "x";
    ::setenv("WEXAFTP_SYSTEMD_DIR", (blocker + "/units").c_str(), 1);
    std::string out;
    EXPECT_NE(RunToEnd({"/install"}, &out), 0);
    EXPECT_NE(out.find("Error occurred while Creating the Wexa FTP Service"), std::string::npos) << out;
}

TEST_F(ServiceProgram, OtherArgumentsAreNoSwitch) {
    // Not a switch: no unit, and the program does not run as the service.
    EXPECT_NE(RunToEnd({"/INSTALL"}), 0);
    EXPECT_NE(RunToEnd({"/install", "extra"}), 0);
    EXPECT_FALSE(fs::exists(box.units + "/WexaFtpService.service"));
    // One argument was "/install": the updater entry is there all the same.
    EXPECT_EQ(UpdaterEntries().size(), 1u);
}

TEST_F(ServiceProgram, FatalSignalLeavesACrashReport) {
    List({"1"});
    auto svc = Run();
    ASSERT_TRUE(WaitUntil([&] { return AllUp({"1"}); }, 20000)) << svc->TakeAllOutput();
    // Sent from outside, the signal reaches the program's handler just as a real memory fault
    // would.
    ASSERT_EQ(::kill(svc->GetPid(), SIGSEGV), 0);
    ASSERT_TRUE(svc->WaitForOutput(20000));
    std::string report = ReadFile(box.root + "/common/WexaFtp/Server/WexaFtpService.crash.txt");
    // rfind with position 0 can match only at the very start, so the report has to begin with this
    // line. Signal 11 is SIGSEGV on Linux.
    EXPECT_EQ(report.rfind("WexaFtpService ended by signal 11\n", 0), 0u) << report;
    EXPECT_NE(report.find("Application log file: standard error of WexaFtpService"), std::string::npos) << report;
}
