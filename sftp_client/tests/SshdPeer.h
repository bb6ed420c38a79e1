/*
 * Runs a real sshd as a child process for tests to log in to. TestUser::Get creates the system
 * account on first use and removes it at process exit. An Sshd copies cached host keys into its
 * own folder, writes the configuration, forks the daemon and waits until the port accepts a
 * connection. Failure shows in TestUser::ok and Sshd::started, so a test has to look at both
 * before it connects. Creating accounts needs root rights.
 */
#pragma once
// A private OpenSSH sshd on a loopback port for the client tests: its own
// configuration file, host keys and test account, all in a temporary folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/FreePort.h"

namespace sshdpeer {

// Gives the command's exit code, or -1 when the shell did not exit normally, so the retry loops
// below can tell one code from another.
inline int Run(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline uint16_t FreePort() { return static_cast<uint16_t>(testsupport::MachineFreePort()); }

inline bool Accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// One account per test process; concurrent useradd calls retry on the lock.
class TestUser {
public:
    static TestUser& Get() {
        static TestUser u;
        return u;
    }
    bool ok = false;
    std::string name, password = "Pw-Sftp-41!", home;
    uid_t uid = 0;

    ~TestUser() {
        if (!ok) return;
        for (int i = 0; i < 50 && Run("userdel " + name + " >/dev/null 2>&1") == 10; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Run("rm -rf " + home);
    }

private:
    TestUser() {
        name = "wxc" + std::to_string(::getpid());
        char tmpl[] = "/tmp/wexa-sftpc-home-XXXXXX";
        home = ::mkdtemp(tmpl);
        for (int i = 0; i < 50; ++i) {
            int rc = Run("useradd -M -N -s /bin/sh -d " + home + " " + name + " >/dev/null 2>&1");
            // 9 ends the retries just as 0 does; the password step and getpwnam below decide
            // whether the account can be used.
            if (rc == 0 || rc == 9) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int i = 0; i < 50; ++i) {
            if (Run("echo '" + name + ":" + password + "' | chpasswd >/dev/null 2>&1") == 0) {
                ok = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // mkdtemp made the folder for the current user with mode 0700, so the account could not
        // enter its home without the chown. A group of -1 leaves the group alone.
        if (struct passwd* pw = ::getpwnam(name.c_str())) {
            uid = pw->pw_uid;
            ::chown(home.c_str(), uid, uint32_t(-1));
        } else {
            ok = false;
        }
    }
};

class Sshd {
public:
    // One generated host key per type and test process.
    static std::string CachedKey(const std::string& type) {
        static std::string cacheDir;
        if (cacheDir.empty()) {
            char tmpl[] = "/tmp/wexa-sshd-keys-XXXXXX";
            cacheDir = ::mkdtemp(tmpl);
            // Registered after cacheDir was constructed, so it runs before that string is
            // destroyed.
            std::atexit([] { Run("rm -rf " + cacheDir); });
        }
        const std::string path = cacheDir + "/hk_" + type;
        if (::access(path.c_str(), R_OK) != 0)
            Run("ssh-keygen -q -t " + type + (type == "rsa" ? " -b 2048" : "") + " -N '' -f " + path + " >/dev/null 2>&1");
        return path;
    }

    // extra: further configuration lines; hostKeys: "rsa", "dsa" or both.
    explicit Sshd(const std::string& extra = std::string(), const std::vector<std::string>& hostKeys = {"rsa"}) {
        char tmpl[] = "/tmp/wexa-sshd-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::chmod(dir.c_str(), 0755);
        ::mkdir("/run/sshd", 0755);
        for (const std::string& k : hostKeys) Run("cp " + CachedKey(k) + " " + CachedKey(k) + ".pub " + dir + "/");
        // The port is only known to be free when asked for. If another process takes it first,
        // sshd exits and the next round writes a new configuration with another port.
        for (int attempt = 0; attempt < 5 && !started; ++attempt) {
            port = FreePort();
            std::ofstream cfg(dir + "/sshd_config");
            cfg << "Port " << port << "\nListenAddress 127.0.0.1\nPidFile " << dir << "/pid\n"
                << "StrictModes no\nAuthorizedKeysFile none\nSubsystem sftp internal-sftp\n"
                << "LogLevel VERBOSE\nMaxStartups 100\n";
            for (const std::string& k : hostKeys) cfg << "HostKey " << dir << "/hk_" << k << "\n";
            cfg << extra << "\n";
            // Flushes the file before the fork, or sshd could read half of it.
            cfg.close();
            Launch();
        }
    }
    void Launch() {
        pid = ::fork();
        if (pid == 0) {
            std::string log = dir + "/sshd.log";
            // The child leaves with _exit: a normal exit would run the atexit and static clean-up
            // inherited from the parent and could delete the shared keys and the account.
            if (!std::freopen(log.c_str(), "a", stderr)) ::_exit(126);
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir + "/sshd_config").c_str(), nullptr);
            ::_exit(127);
        }
        started = false;
        for (int i = 0; i < 150 && !started; ++i) {
            if (Accepts(port))
                started = true;
            else if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            } else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void Kill() {
        // Waiting for the child frees the port before a relaunch; with pid at -1 a second call
        // does nothing.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Sshd() {
        Kill();
        Run("rm -rf " + dir);
    }
    std::string Log() const { return ReadFile(dir + "/sshd.log"); }
    // The "SHA256:..." field of ssh-keygen -lf for a host key.
    std::string KeygenFingerprint(const std::string& key = "rsa") const {
        FILE* p = ::popen(("ssh-keygen -lf " + dir + "/hk_" + key + ".pub").c_str(), "r");
        // Zeroed, so no output gives an empty fingerprint. The line starts with the key size; the
        // second word is returned.
        char buf[512] = {};
        std::fgets(buf, sizeof buf, p);
        ::pclose(p);
        std::istringstream s(buf);
        std::string bits, fp;
        s >> bits >> fp;
        return fp;
    }
    // A new host key on the same port.
    void ReplaceHostKey(const std::string& key = "rsa") {
        // The daemon reads its host keys at start, so it is stopped and launched again with the
        // unchanged configuration. The old files are removed because ssh-keygen asks before
        // overwriting.
        Kill();
        Run("rm -f " + dir + "/hk_" + key + "*; ssh-keygen -q -t " + key + " -N '' -f " + dir + "/hk_" + key +
            " >/dev/null 2>&1");
        Launch();
    }

    std::string dir;
    uint16_t port = 0;
    pid_t pid = -1;
    bool started = false;
};

}  // namespace sshdpeer
