#pragma once
// Temporary folders and helpers shared by the service tests.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace servicetest {

namespace fs = std::filesystem;

// Folder of the built programs: $WEXA_BIN_DIR, else the test program's own.
inline std::string BinDir() {
    if (const char* d = std::getenv("WEXA_BIN_DIR"); d && *d && fs::exists(fs::path(d) / "WexaFtpService"))
        return d;
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Running and not a zombie.
inline bool Alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return !(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Every folder the programs use points into one temporary folder; the
// service and a fake server program named WexaFtpServer sit in its "bin".
struct Sandbox {
    std::string root, bin, log, units, logrotate;

    Sandbox() {
        char tmpl[] = "/tmp/wexaservXXXXXX";
        root = ::mkdtemp(tmpl);
        bin = root + "/bin";
        log = root + "/log";
        units = root + "/units";
        logrotate = root + "/logrotate.d";
        for (const char* d : {"/bin", "/log", "/common", "/user", "/run", "/config"}) fs::create_directories(root + d);
        fs::permissions(root + "/run", fs::perms::owner_all);  // named objects want a private folder
        ::setenv("WEXAFTP_COMMON_APPDATA", (root + "/common").c_str(), 1);
        ::setenv("WEXAFTP_USER_APPDATA", (root + "/user").c_str(), 1);
        ::setenv("WEXAFTP_RUNTIME_DIR", (root + "/run").c_str(), 1);
        ::setenv("WEXAFTP_CONFIG_DIR", (root + "/config").c_str(), 1);
        ::setenv("WEXAFTP_SYSTEMD_DIR", units.c_str(), 1);
        ::setenv("WEXAFTP_LOGROTATE_DIR", logrotate.c_str(), 1);
        ::setenv("WEXAFTP_FAKE_LOG_DIR", log.c_str(), 1);
        ::setenv("WEXAFTP_INSTANCE_STOP_WAIT_MS", "10000", 1);
        ::unsetenv("WEXAFTP_FAKE_EXIT_AT_ONCE");
        ::unsetenv("WEXAFTP_FAKE_SPAM_BYTES");
        ::unsetenv("WEXAFTP_FAKE_STOP_MS");
        fs::copy_file(BinDir() + "/WexaFtpService", bin + "/WexaFtpService");
        fs::copy_file(BinDir() + "/WexaFtpFakeServer", bin + "/WexaFtpServer");
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    std::string Service() const { return bin + "/WexaFtpService"; }
    std::string FakeServer() const { return bin + "/WexaFtpServer"; }

    // Pids the fake server recorded for an id, in start order.
    std::vector<pid_t> Starts(const std::string& id) const {
        std::vector<pid_t> pids;
        std::ifstream in(log + "/" + id + ".starts");
        long p;
        while (in >> p) pids.push_back(static_cast<pid_t>(p));
        return pids;
    }
    pid_t LastPid(const std::string& id) const {
        auto s = Starts(id);
        return s.empty() ? 0 : s.back();
    }
    // "event", "lock" or "signal" once that process ended; empty before.
    std::string ExitReason(pid_t pid) const { return ReadFile(log + "/" + std::to_string(pid) + ".exit"); }
};

}  // namespace servicetest
