#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include "platform/core/Sync.h"
#include "service/ServiceControl.h"
#include "service/ServiceCore.h"
#include "service/tests/TestEnv.h"

using plib::TString;
using namespace servicetest;
namespace sc = servicecontrol;

namespace {

class ServiceControl : public ::testing::Test {
protected:
    Sandbox box;

    void SetUp() override {
        sc::SetBackend(sc::Backend::Direct);
        sc::SetServiceProgram(TString(box.Service()));
        sc::SetTimeouts(15000, 30000);
        fs::create_directories(box.root + "/common/WexaFtp/Server");
        ASSERT_TRUE(WriteIdListFile(GetInstancesFilePath(), {TString("100")}));
    }
    void TearDown() override {
        TString error;
        sc::StopService(error);
        sc::SetBackend(sc::Backend::Automatic);
        sc::SetServiceProgram(TString());
        sc::SetSystemctlCommand(TString("systemctl"));
    }

    // Holds the service lock the way another process would (its own open file).
    int HoldLock() {
        int fd = ::open((box.root + "/run/WexaFtpService.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
        return fd;
    }

    std::string Script(const std::string& name, const std::string& body) {
        std::string path = box.bin + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
};

}  // namespace

TEST_F(ServiceControl, DirectBackEndStartsDetachedAndStopsBySignal) {
    TString error;
    EXPECT_FALSE(sc::IsServiceRunning());
    EXPECT_TRUE(sc::StopService(error)) << error.ToNarrow();  // nothing to stop

    ASSERT_TRUE(sc::StartService(error)) << error.ToNarrow();
    EXPECT_TRUE(error.IsEmpty());
    EXPECT_TRUE(sc::IsServiceRunning());
    std::string pidText = ReadFile(sc::GetServicePidFilePath().ToNarrow());
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    EXPECT_NE(pid, ::getpid());
    // A session of its own: the caller's end or its terminal do not reach it.
    EXPECT_NE(::getsid(pid), ::getsid(0));
    EXPECT_NE(::getpgid(pid), ::getpgid(0));
    ASSERT_TRUE(WaitUntil([&] { return Alive(box.LastPid("100")); }, 20000));
    const pid_t instance = box.LastPid("100");

    EXPECT_TRUE(sc::StartService(error)) << error.ToNarrow();  // already running
    EXPECT_EQ(std::stol(ReadFile(sc::GetServicePidFilePath().ToNarrow())), pid);

    ASSERT_TRUE(sc::StopService(error)) << error.ToNarrow();
    // Stop returns once the service is gone, and with it its instances.
    EXPECT_FALSE(Alive(pid));
    EXPECT_FALSE(Alive(instance));
    EXPECT_FALSE(sc::IsServiceRunning());
    EXPECT_FALSE(fs::exists(sc::GetServicePidFilePath().ToNarrow()));
}

TEST_F(ServiceControl, DirectBackEndReportsWhyItFailed) {
    TString error;
    // A program that cannot be run.
    sc::SetServiceProgram(TString(box.bin + "/missing"));
    EXPECT_FALSE(sc::StartService(error));
    EXPECT_NE(error.ToNarrow().find("cannot be run: No such file or directory"), std::string::npos) << error.ToNarrow();

    // A program that ends at once without taking the lock.
    sc::SetServiceProgram(TString(Script("quits", "exit 3\n")));
    EXPECT_FALSE(sc::StartService(error));
    EXPECT_NE(error.ToNarrow().find("ended right after"), std::string::npos) << error.ToNarrow();

    // The lock is held, but no pid was recorded.
    int fd = HoldLock();
    EXPECT_TRUE(sc::IsServiceRunning());
    EXPECT_FALSE(sc::StopService(error));
    EXPECT_NE(error.ToNarrow().find("cannot be read"), std::string::npos) << error.ToNarrow();

    // A recorded pid that is some other program is never signalled.
    std::ofstream(sc::GetServicePidFilePath().ToNarrow()) << ::getpid() << "\n";
    EXPECT_FALSE(sc::StopService(error));
    EXPECT_NE(error.ToNarrow().find("is not WexaFtpService"), std::string::npos) << error.ToNarrow();
    ::close(fd);
    EXPECT_FALSE(sc::IsServiceRunning());
}

TEST_F(ServiceControl, SystemdBackEndRunsSystemctlAndReportsItsOutput) {
    sc::SetBackend(sc::Backend::Systemd);
    const std::string calls = box.log + "/systemctl.calls";
    TString error;

    sc::SetSystemctlCommand(TString(Script(
        "systemctl-fails", "echo \"$@\" >> " + calls + "\necho 'Failed to start WexaFtpService.service: Access denied' >&2\nexit 4\n")));
    EXPECT_FALSE(sc::StartService(error));
    EXPECT_NE(error.ToNarrow().find("exit code 4: Failed to start WexaFtpService.service: Access denied"),
              std::string::npos)
        << error.ToNarrow();
    EXPECT_FALSE(sc::StopService(error));

    // Arguments arrive as separate words, never through a shell line.
    sc::SetSystemctlCommand(TString(Script("systemctl-ok", "printf '%s|' \"$@\" >> " + calls + "\necho >> " + calls + "\n")));
    EXPECT_TRUE(sc::StopService(error)) << error.ToNarrow();
    EXPECT_EQ(ReadFile(calls), "start WexaFtpService.service\nstop WexaFtpService.service\nstop|WexaFtpService.service|\n");

    // A start that systemctl accepts but after which nobody holds the lock.
    sc::SetTimeouts(300, 1000);
    EXPECT_FALSE(sc::StartService(error));
    EXPECT_NE(error.ToNarrow().find("did not take its lock"), std::string::npos) << error.ToNarrow();
}

// Under systemd a service that is not running is "stopped" only while its
// unit exists; otherwise the query fails and says why.
TEST_F(ServiceControl, SystemdStatusQueryFailsForAUnitThatIsNotInstalled) {
    sc::SetBackend(sc::Backend::Systemd);
    const struct {
        const char* body;
        bool ok;
        const char* reason;
    } cases[] = {
        {"echo loaded\n", true, ""},
        {"echo not-found\n", false, "The service WexaFtpService is not installed"},
        {"echo masked\n", false, "cannot be used: masked"},
        {"echo 'Failed to connect to bus' >&2\nexit 1\n", false, "failed with exit code 1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        sc::SetSystemctlCommand(TString(Script("systemctl-show-" + std::to_string(n++), c.body)));
        bool running = true;
        TString error;
        EXPECT_EQ(sc::QueryServiceRunning(running, error), c.ok) << c.body;
        EXPECT_FALSE(running);
        EXPECT_NE(error.ToNarrow().find(c.reason), std::string::npos) << error.ToNarrow();
    }
    // Held lock: running, whatever systemd says.
    const int fd = HoldLock();
    bool running = false;
    TString error;
    EXPECT_TRUE(sc::QueryServiceRunning(running, error)) << error.ToNarrow();
    EXPECT_TRUE(running);
    ::close(fd);
}

TEST_F(ServiceControl, StatusQueryTellsStateOrWhyItHasNone) {
    bool running = true;
    TString error;
    // Never started: no lock file yet, but installed.
    ASSERT_TRUE(sc::QueryServiceRunning(running, error)) << error.ToNarrow();
    EXPECT_FALSE(running);
    {
        const int fd = HoldLock();
        ASSERT_TRUE(sc::QueryServiceRunning(running, error)) << error.ToNarrow();
        EXPECT_TRUE(running);
        ::close(fd);
    }
    ASSERT_TRUE(sc::QueryServiceRunning(running, error));
    EXPECT_FALSE(running);

    // Without its program the service is not installed here, unless it runs.
    sc::SetServiceProgram(TString(box.bin + "/NotThere"));
    EXPECT_FALSE(sc::QueryServiceRunning(running, error));
    EXPECT_NE(error.ToNarrow().find("The service WexaFtpService is not installed: " + box.bin + "/NotThere"),
              std::string::npos)
        << error.ToNarrow();
    const int fd = HoldLock();
    EXPECT_TRUE(sc::QueryServiceRunning(running, error)) << error.ToNarrow();
    EXPECT_TRUE(running);
    ::close(fd);
}
