#pragma once
// Small helpers of the networking tests: temporary folders and commands.
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nettest {

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/wexanet-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        [[maybe_unused]] int rc = std::system(cmd.c_str());
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
};

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs a shell command, collecting stdout and stderr.
inline CommandResult Shell(const std::string& command)
{
    CommandResult r;
    std::string full = "(" + command + ") 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A shell command whose standard input stays open (and empty) until Wait:
// openssl s_server ends its connection when its input ends.
struct OpenInputChild {
    pid_t pid = -1;
    int input = -1;
    explicit OpenInputChild(const std::string& command)
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[0], 0);
            close(fds[0]);
            close(fds[1]);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        input = fds[1];
    }
    // Waits for the child to end by itself (killed after timeoutMs); its
    // exit status, or -1.
    int Wait(int timeoutMs)
    {
        int status = -1;
        for (int waited = 0; pid > 0; waited += 10) {
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            if (waited >= timeoutMs) kill(pid, SIGKILL);
            usleep(10000);
        }
        pid = -1;
        if (input >= 0) close(input);
        input = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~OpenInputChild() { Wait(0); }
};

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
inline std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Raises the open-file limit to the hard limit (for many connections).
inline rlim_t RaiseFileLimit()
{
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur;
}

}  // namespace nettest
