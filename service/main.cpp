// WexaFtpService: "/install", "/uninstall", or, without a switch, the service
// itself in the foreground until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Logger.h"
#include "platform/core/WinError.h"
#include "platform/proc/CrashReporter.h"
#include "platform/proc/Process.h"
#include "service/RunningService.h"
#include "service/ServiceControl.h"
#include "service/ServiceCore.h"
#include "service/ServicePaths.h"

namespace {

// Application name and update-feed address of the updater entry.
const char* const kUpdaterAppName = "WexaFTP Server";
const char* const kUpdateFeedAddress = "https://updates.wexaftp.invalid/WexaFtpServer";

// Log lines of the service go to standard error (the journal under systemd).
class CStderrWriter : public plib::ILogEntryWriter {
public:
    CStderrWriter() { m_minLevel = plib::kLogWarning; }
    void WriteEntry(const plib::CLogEntry& entry) override {
        if (entry.level < m_minLevel) return;
        std::string line = plib::CLogger::FormatEntry(entry, false).ToNarrow();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        line += "\n";
        ::fwrite(line.data(), 1, line.size(), stderr);
        ::fflush(stderr);
    }
};

[[noreturn]] void Fatal(const std::string& what, int err) {
    plib::SetLastErrorFromErrno(err);
    std::string text = "Error occurred while " + what + ":\n" + plib::WinErrorMessage(-1).ToNarrow() + "\n";
    ::fwrite(text.data(), 1, text.size(), stderr);
    ::exit(1);
}

// Runs systemctl with the given arguments; true when it exits with 0.
bool Systemctl(const std::vector<std::string>& args) {
    std::vector<plib::TString> argv{plib::TString("systemctl")};
    for (const auto& a : args) argv.push_back(plib::TString::FromUtf8(a));
    plib::CProcess p(argv);
    if (!p.HasProcess()) return false;
    p.WaitForOutput(plib::CProcess::kInfinite);
    std::string out = p.TakeAllOutput();
    if (!out.empty()) ::fwrite(out.data(), 1, out.size(), stderr);
    return p.GetExitCode() == 0;
}

// systemd is asked to act only for the system's own unit folder.
bool ManageWithSystemd() { return IsSystemdRunning() && !IsSystemdUnitFolderOverridden(); }

// Writes a file through a temporary one beside it, mode 0644.
void WriteInstalledFile(const std::string& folder, const std::string& path, const std::string& text,
                        const char* what) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            int err = errno ? errno : EIO;
            std::filesystem::remove(tmp, ec);
            Fatal(what, err);
        }
    }
    std::filesystem::permissions(tmp, std::filesystem::perms(0644), ec);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        std::filesystem::remove(tmp, ec);
        Fatal(what, err);
    }
}

void UninstallLogrotateRule() {
    std::error_code ec;
    std::string path = GetLogrotateRulePath().ToNarrow();
    if (!std::filesystem::remove(path, ec) && ec) Fatal("deleting the log rotation rule", ec.value());
}

void Uninstall() {
    UninstallLogrotateRule();
    std::string path = GetSystemdUnitPath().ToNarrow();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;  // nothing installed
    const std::string unit = std::string(kServiceName) + ".service";
    if (ManageWithSystemd()) {
        Systemctl({"stop", "--no-block", unit});
        Systemctl({"disable", unit});
    }
    if (!std::filesystem::remove(path, ec) && ec) Fatal("deleting the previously installed service", ec.value());
    if (ManageWithSystemd()) Systemctl({"daemon-reload"});
}

void Install() {
    Uninstall();
    std::string unit = BuildSystemdUnit(GetProgramPath());
    if (unit.empty()) Fatal("Creating the Wexa FTP Service", EINVAL);
    WriteInstalledFile(GetSystemdUnitFolder().ToNarrow(), GetSystemdUnitPath().ToNarrow(), unit,
                       "Creating the Wexa FTP Service");
    std::string rule = BuildLogrotateRule(servicepaths::ServerDataFolder(), servicecontrol::GetServicePidFilePath());
    if (rule.empty()) Fatal("creating the log rotation rule", EINVAL);
    WriteInstalledFile(GetLogrotateFolder().ToNarrow(), GetLogrotateRulePath().ToNarrow(), rule,
                       "creating the log rotation rule");
    if (ManageWithSystemd()) {
        if (!Systemctl({"daemon-reload"}) || !Systemctl({"enable", std::string(kServiceName) + ".service"}))
            Fatal("enabling the Wexa FTP Service", EIO);
    }
}

int RunService() {
    // The report goes beside the instances' data; the service's own log is
    // its standard error.
    WexaCrash::Install(servicepaths::ServerDataFolder().ToNarrow(), "standard error of WexaFtpService", 3,
                       "WexaFtpService");
    // Signals are taken by this thread alone; the runner and the children
    // never see them (the children get a clean mask).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    plib::Log(plib::kLogLogic, plib::TString(kServiceDisplayName) + plib::TString(" is starting"));
    auto runner = std::make_unique<CRunningService>(CRunnerOptions::FromEnvironment());
    int sig = 0;
    for (;;) {
        if (sigwait(&stopSignals, &sig) != 0) continue;
        if (sig == SIGUSR1) {
            // The administrator changed the instance list.
            runner->RestartInstances();
            continue;
        }
        if (sig != SIGHUP) break;
        // logrotate's: the instances open their logs again; the service's
        // own log is its standard error.
        runner->ReopenInstanceLogs();
    }
    plib::Log(plib::kLogLogic, plib::TString(kServiceDisplayName) + plib::TString(" is stopping (signal ") +
                                   plib::TString::FromInt(sig) + plib::TString(")"));
    runner->StopAndWait(plib::kInfinite);
    runner.reset();
    plib::Log(plib::kLogLogic, plib::TString(kServiceDisplayName) + plib::TString(" stopped"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    plib::CLogger::GetInstance()->SetWriter(std::make_shared<CStderrWriter>());

    std::vector<plib::TString> args;
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        args.push_back(plib::TString(argv[i]));
        if (i > 1) commandLine += " ";
        commandLine += argv[i];
    }
    RegisterWithUpdater(plib::TString(kUpdaterAppName), plib::TString(kUpdateFeedAddress), args);

    if (commandLine == "/install") {
        Install();
        return 0;
    }
    if (commandLine == "/uninstall") {
        Uninstall();
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "usage:\n\t%s [/install | /uninstall]\n", argv[0]);
        return 2;
    }
    return RunService();
}
