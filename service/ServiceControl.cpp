/*
 * Starts, stops, queries and restarts the service from another process, either through systemctl
 * or directly with signals and a detached start. GetEffectiveBackend picks the way on each call.
 * Whether the service runs is judged by its lock, not by its pid file; the file only tells which
 * process to signal, and the process name is compared before that is done. The settings are shared
 * under one mutex, and callers copy what they need and release it before any slow work. Functions
 * that can fail return false with the reason in error.
 */
#include "service/ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/core/Logger.h"
#include "platform/core/Sync.h"
#include "platform/proc/Process.h"
#include "service/ServiceCore.h"

namespace servicecontrol {

using plib::TString;

namespace {

using Clock = std::chrono::steady_clock;

// Every field is read and written under lock. The mutex is not recursive, so GetServiceProgram and
// GetEffectiveBackend, which take it themselves, must not be called while it is held.
struct Settings {
    std::mutex lock;
    Backend backend = Backend::Automatic;
    TString systemctl{"systemctl"};
    TString program;
    uint32_t startMs = 10000;
    uint32_t stopMs = 120000;
};

Settings& Config() {
    // Allocated once and never freed, so the settings stay usable even while static objects are
    // destroyed at exit.
    static auto* settings = new Settings();
    return *settings;
}

TString Errno(int err) { return TString(std::strerror(err)); }

// Rounds up, so that a short limit is not reported as 0 seconds: 1500 ms gives 2 and 10000 ms
// gives 10.
TString Seconds(uint32_t ms) { return TString::FromInt((ms + 999) / 1000); }

// Running and not a zombie.
bool ProcessAlive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return errno == EPERM;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or a ')', so the last
    // one is searched for; the state letter comes two characters later. In "12 (a) b) Z 1" that
    // finds Z. If the file cannot be read, the process counts as running.
    auto close = stat.rfind(')');
    return !(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The kernel cuts this name to 15 characters, so comparing it with kServiceName works only while
// that name is no longer. The result is empty once the process is gone, which then matches no
// service.
std::string ProcessName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

bool WaitFor(const std::function<bool()>& done, uint32_t timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Tested before the clock, so the condition is looked at at least once even with a timeout
        // of 0, and one that came true during the last sleep still counts.
        if (done()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string LockPath() { return plib::GetRuntimeObjectPath(TString(kServiceLockName), ".lock"); }

// ---- systemd -----------------------------------------------------------------

bool RunSystemctl(const char* verb, TString& error) {
    TString program;
    {
        std::lock_guard<std::mutex> g(Config().lock);
        // Copied out so that the mutex is not held while systemctl runs, which can take as long as
        // the service needs to stop.
        program = Config().systemctl;
    }
    std::vector<TString> argv{program, TString(verb), TString(kServiceName) + TString(".service")};
    plib::CProcess process(argv);
    if (!process.HasProcess()) {
        error = TString("systemctl could not be run: ") + Errno(process.GetStartError());
        return false;
    }
    // There is no limit here: the stop timeout of the settings bounds only the direct way, and
    // systemd applies its own.
    process.WaitForOutput(plib::CProcess::kInfinite);
    std::string output = process.TakeAllOutput();
    const int32_t code = process.GetExitCode();
    if (code == 0) return true;
    TString text = TString::FromUtf8(output).Trim(TString(" \t\r\n"));
    error = TString("systemctl ") + TString(verb) + TString(" ") + TString(kServiceName) +
            TString(" failed with exit code ") + TString::FromInt(code);
    if (!text.IsEmpty()) error += TString(": ") + text;
    return false;
}

// Whether systemd knows the unit: "systemctl show" answers its LoadState
// ("loaded", "not-found", ...). False with the reason when it cannot be
// asked or the unit is not there.
bool SystemdUnitLoaded(TString& error) {
    TString program;
    {
        std::lock_guard<std::mutex> g(Config().lock);
        program = Config().systemctl;
    }
    // With --value the answer is the bare state without "LoadState=", so it can be compared
    // directly below.
    std::vector<TString> argv{program, TString("show"), TString("--property=LoadState"), TString("--value"),
                              TString(kServiceName) + TString(".service")};
    plib::CProcess process(argv);
    if (!process.HasProcess()) {
        error = TString("systemctl could not be run: ") + Errno(process.GetStartError());
        return false;
    }
    process.WaitForOutput(plib::CProcess::kInfinite);
    const TString state = TString::FromUtf8(process.TakeAllOutput()).Trim(TString(" \t\r\n"));
    const int32_t code = process.GetExitCode();
    if (code != 0) {
        error = TString("systemctl show ") + TString(kServiceName) + TString(" failed with exit code ") +
                TString::FromInt(code);
        if (!state.IsEmpty()) error += TString(": ") + state;
        return false;
    }
    if (state == TString("loaded")) return true;
    // An empty answer is treated like "not-found". Other states, such as "masked", mean that a
    // unit is there but cannot be used, and are passed on in the message.
    error = state == TString("not-found") || state.IsEmpty()
                ? TString("The service ") + TString(kServiceName) + TString(" is not installed")
                : TString("The service ") + TString(kServiceName) + TString(" cannot be used: ") + state;
    return false;
}

// ---- direct ------------------------------------------------------------------

// Starts the program in a session of its own, not a child of this process, so
// that it outlives the caller. The pid of the started process, or -1.
pid_t SpawnDetached(const std::string& program, TString& error) {
    // The pipe brings back the new process's pid from the process in between and, only if execv
    // fails, its errno. O_CLOEXEC closes the write end on a successful execv, so end of file with
    // no errno tells that the program was started.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = TString("The service could not be started: ") + Errno(errno);
        return -1;
    }
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        error = TString("The service could not be started: ") + Errno(err);
        return -1;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::close(fds[0]);
        ::setsid();
        // The second fork leaves the service without session leadership, so it cannot pick up a
        // controlling terminal. The process in between exits at once, so the service is handed to
        // init or a subreaper and the caller never has to reap it.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            // A failed fork sends -1 through the same pipe, which the parent reports as a process
            // that could not be created.
            if (::write(fds[1], &grandchild, sizeof grandchild) < 0) _exit(1);
            _exit(grandchild > 0 ? 0 : 1);
        }
        // The signal mask survives execv. If the calling thread blocks SIGTERM, the service would
        // inherit that and not react to DirectStop.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals stay ignored across execv, so they are put back to their defaults too.
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // If the caller had closed one of its standard descriptors, open may return 0, 1 or 2
            // itself; closing it then would undo the redirection.
            if (null > 2) ::close(null);
        }
        ::execv(program.c_str(), argv);
        // Saved at once, before another call can change errno.
        const int err = errno;
        if (::write(fds[1], &err, sizeof err) < 0) _exit(127);
        _exit(127);
    }
    ::close(fds[1]);
    // Reaps the process in between, which ends right after its fork, so this wait is short. The
    // parent's own write end had to be closed first, or the second read below would never see end
    // of file.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t pid = -1;
    int execError = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &pid, sizeof pid)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof pid)) {
        while ((n = ::read(fds[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
        }
        // Anything but a full errno, normally 0 bytes at end of file, means that execv succeeded.
        if (n != static_cast<ssize_t>(sizeof execError)) execError = 0;
    } else {
        pid = -1;
    }
    ::close(fds[0]);
    if (pid <= 0) {
        error = TString("The service could not be started: its process could not be created");
        return -1;
    }
    if (execError != 0) {
        error = TString("The service program ") + TString::FromUtf8(program) + TString(" could not be run: ") +
                Errno(execError);
        return -1;
    }
    return pid;
}

bool ReadPid(pid_t& pid) {
    std::ifstream in(GetServicePidFilePath().ToNarrow());
    long value = 0;
    // Refuses text that is no number as well as 0 and negative values: kill would take those as a
    // process group or as all processes. pid is left unchanged on failure.
    if (!(in >> value) || value <= 0) return false;
    pid = static_cast<pid_t>(value);
    return true;
}

bool DirectStart(TString& error) {
    const std::string program = GetServiceProgram().ToNarrow();
    // Tested before forking so that a missing or non-executable program gives a plain message
    // without creating a process.
    if (::access(program.c_str(), X_OK) != 0) {
        error = TString("The service program ") + TString::FromUtf8(program) + TString(" cannot be run: ") +
                Errno(errno);
        return false;
    }
    const pid_t pid = SpawnDetached(program, error);
    if (pid < 0) return false;
    uint32_t timeout;
    {
        std::lock_guard<std::mutex> g(Config().lock);
        timeout = Config().startMs;
    }
    bool ended = false;
    const bool running = WaitFor(
        [&] {
            // Started once it has also recorded its process id (just after
            // taking the lock): a stop right after the start must find it.
            pid_t recorded = 0;
            // The recorded pid is not compared with the one started here, so a service that
            // someone else started at the same time counts as success too.
            if (IsServiceRunning() && ReadPid(recorded)) return true;
            // Returning true for a dead process ends the wait early instead of using up the whole
            // timeout; ended then tells the two outcomes apart.
            ended = !ProcessAlive(pid);
            return ended;
        },
        timeout);
    if (running && !ended) return true;
    // Another start got there first, or the id could not be recorded.
    if (IsServiceRunning()) return true;
    error = ended ? TString("The service ended right after it was started")
                  : TString("The service did not take its lock within ") + Seconds(timeout) + TString(" seconds");
    return false;
}

// The pid the running service recorded, once it is checked to be the service's.
bool RecordedServicePid(pid_t& pid, TString& error) {
    if (!ReadPid(pid)) {
        error = TString("The service runs, but the file of its process id (") + GetServicePidFilePath() +
                TString(") cannot be read");
        return false;
    }
    // A pid file left behind could name any process by now.
    if (ProcessName(pid) != kServiceName) {
        error = TString("Process ") + TString::FromInt(pid) + TString(", recorded as the service's, is not ") +
                TString(kServiceName);
        return false;
    }
    return true;
}

bool DirectStop(TString& error) {
    pid_t pid = 0;
    if (!RecordedServicePid(pid, error)) return false;
    if (::kill(pid, SIGTERM) != 0) {
        error = TString("The service (process ") + TString::FromInt(pid) + TString(") could not be stopped: ") +
                Errno(errno);
        return false;
    }
    uint32_t timeout;
    {
        std::lock_guard<std::mutex> g(Config().lock);
        timeout = Config().stopMs;
    }
    // A zombie counts as stopped, since its parent may be slow to reap it. The name is compared as
    // well because the pid may have been given to another process between two looks.
    if (!WaitFor([&] { return !ProcessAlive(pid) || ProcessName(pid) != kServiceName; }, timeout)) {
        error = TString("The service did not stop within ") + Seconds(timeout) + TString(" seconds");
        return false;
    }
    return true;
}

}  // namespace

void SetBackend(Backend backend) {
    std::lock_guard<std::mutex> g(Config().lock);
    Config().backend = backend;
}

// A backend that was set explicitly wins. Automatic chooses systemd only when it runs, its unit
// folder is not overridden and the unit file exists; otherwise the direct way is used. The answer
// is worked out anew on each call, so installing the unit later can change it.
Backend GetEffectiveBackend() {
    Backend backend;
    {
        std::lock_guard<std::mutex> g(Config().lock);
        backend = Config().backend;
    }
    if (backend != Backend::Automatic) return backend;
    std::error_code ec;
    if (IsSystemdRunning() && !IsSystemdUnitFolderOverridden() &&
        std::filesystem::exists(GetSystemdUnitPath().ToNarrow(), ec))
        return Backend::Systemd;
    return Backend::Direct;
}

void SetSystemctlCommand(const TString& program) {
    std::lock_guard<std::mutex> g(Config().lock);
    Config().systemctl = program;
}

void SetServiceProgram(const TString& path) {
    std::lock_guard<std::mutex> g(Config().lock);
    Config().program = path;
}

TString GetServiceProgram() {
    {
        std::lock_guard<std::mutex> g(Config().lock);
        // An empty path, the default, means the program beside this one.
        if (!Config().program.IsEmpty()) return Config().program;
    }
    return GetProgramFolder() + TString(kServiceName);
}

// Both limits are in milliseconds and change together under one lock. RestartInPlace waits for up
// to their sum, as it covers a stop and a start.
void SetTimeouts(uint32_t startMs, uint32_t stopMs) {
    std::lock_guard<std::mutex> g(Config().lock);
    Config().startMs = startMs;
    Config().stopMs = stopMs;
}

TString GetServicePidFilePath() {
    return TString::FromUtf8(plib::GetRuntimeObjectPath(TString(kServiceLockName), ".pid"));
}

bool WriteServicePidFile() {
    const std::string path = GetServicePidFilePath().ToNarrow();
    if (path.empty()) return false;
    // Written beside the target and renamed over it, so a reader sees the old file or the new one
    // but not half a number. The old file still exists while the new one is created, so their
    // inode numbers differ; RestartInPlace relies on that to see the rewrite.
    const std::string tmp = path + ".tmp";
    // O_NOFOLLOW refuses a symbolic link under the temporary name, so the write cannot end up in
    // another file.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string text = std::to_string(::getpid()) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

void RemoveServicePidFile() {
    pid_t pid = 0;
    // Removes the file only while it names this process, so that the record of another service is
    // kept.
    if (ReadPid(pid) && pid == ::getpid()) ::unlink(GetServicePidFilePath().ToNarrow().c_str());
}

// Tries a shared lock without waiting: it is refused only while someone holds the exclusive one,
// so several callers can look at once without taking each other for the service. A missing lock
// file counts as not running.
bool IsServiceRunning() {
    const std::string path = LockPath();
    if (path.empty()) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // A lock of another open file, even in this process, makes this one fail.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// The return value tells whether the state could be found out, and running holds the state. True
// with running false means installed but stopped; false means that error explains why there is no
// answer.
bool QueryServiceRunning(bool& running, TString& error) {
    running = false;
    error = TString();
    const std::string path = LockPath();
    if (path.empty()) {
        error = TString("The folder of the service's lock cannot be used");
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        running = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (running) return true;
    } else if (errno != ENOENT) {
        error = TString("The service's lock ") + TString::FromUtf8(path) + TString(" cannot be opened: ") + Errno(errno);
        return false;
    }
    // Not running: under systemd that is a state only while the unit exists.
    if (GetEffectiveBackend() == Backend::Systemd) return SystemdUnitLoaded(error);
    const std::string program = GetServiceProgram().ToNarrow();
    if (::access(program.c_str(), X_OK) != 0) {
        error = TString("The service ") + TString(kServiceName) + TString(" is not installed: ") +
                TString::FromUtf8(program) + TString(": ") + Errno(errno);
        return false;
    }
    return true;
}

bool StartService(TString& error) {
    error = TString();
    if (IsServiceRunning()) return true;
    bool ok;
    if (GetEffectiveBackend() == Backend::Systemd) {
        ok = RunSystemctl("start", error);
        if (ok) {
            uint32_t timeout;
            {
                std::lock_guard<std::mutex> g(Config().lock);
                timeout = Config().startMs;
            }
            // Success of systemctl alone does not show that the lock is held, so both backends
            // wait for the lock before a start counts as done.
            if (!WaitFor([] { return IsServiceRunning(); }, timeout)) {
                error = TString("The service did not take its lock within ") + Seconds(timeout) + TString(" seconds");
                ok = false;
            }
        }
    } else {
        ok = DirectStart(error);
    }
    if (!ok) plib::Log(plib::kLogError, TString("Starting ") + TString(kServiceName) + TString(": ") + error);
    return ok;
}

bool StopService(TString& error) {
    error = TString();
    bool ok;
    if (GetEffectiveBackend() == Backend::Systemd) {
        // Asked even when the lock is free, since a service that is still waiting for it would not
        // show up in IsServiceRunning.
        ok = RunSystemctl("stop", error);
    } else {
        // Nothing running is already success, so the pid file is not needed in that case.
        ok = !IsServiceRunning() || DirectStop(error);
    }
    if (!ok) plib::Log(plib::kLogError, TString("Stopping ") + TString(kServiceName) + TString(": ") + error);
    return ok;
}

bool CanRestartInPlace() { return GetEffectiveBackend() == Backend::Direct && IsServiceRunning(); }

bool RestartInPlace(TString& error) {
    error = TString();
    pid_t pid = 0;
    if (!RecordedServicePid(pid, error)) return false;
    // The service writes its pid file anew once the instances run again.
    const std::string pidPath = GetServicePidFilePath().ToNarrow();
    struct stat before {};
    // Taken before the signal goes out: a quick restart could otherwise replace the file first,
    // and the wait would look for a change that had already happened.
    if (::stat(pidPath.c_str(), &before) != 0) {
        error = TString("The file of the service's process id cannot be examined: ") + Errno(errno);
        return false;
    }
    if (::kill(pid, SIGUSR1) != 0) {
        error = TString("The service (process ") + TString::FromInt(pid) + TString(") could not be asked to restart: ") +
                Errno(errno);
        return false;
    }
    uint32_t timeout;
    {
        std::lock_guard<std::mutex> g(Config().lock);
        // With the defaults this is 120000 + 10000 = 130000 ms.
        timeout = Config().stopMs + Config().startMs;
    }
    bool ended = false;
    const bool renewed = WaitFor(
        [&] {
            // The assignment is intended: it notes that the service died and ends the wait at
            // once.
            if (!ProcessAlive(pid)) return ended = true;
            struct stat now {};
            pid_t recorded = 0;
            // A new inode alone could come from another service that took over, so the file must
            // also still name the process that was signalled.
            return ::stat(pidPath.c_str(), &now) == 0 && now.st_ino != before.st_ino && ReadPid(recorded) &&
                   recorded == pid;
        },
        timeout);
    if (renewed && !ended) return true;
    error = ended ? TString("The service ended while it restarted its instances")
                  : TString("The service did not restart its instances within ") + Seconds(timeout) +
                        TString(" seconds");
    plib::Log(plib::kLogError, TString("Restarting the instances of ") + TString(kServiceName) + TString(": ") + error);
    return false;
}

}  // namespace servicecontrol
