/*
 * Gives tests a scratch folder, an in-memory log sink and a second process whose output they can
 * read. TempDir points WEXAFTP_RUNTIME_DIR into its folder while it lives, and Helper passes the
 * environment on, so a helper started meanwhile gets the same setting. The variable is
 * process-wide, so nested TempDirs have to end in reverse order.
 */
#pragma once
// Small fixtures shared by the platform core tests.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Logger.h"

extern char** environ;

namespace coretest {

// A private temporary folder, also used as the runtime folder.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/wexacore-XXXXXX";
        path_ = ::mkdtemp(tmpl);
        // Copied before setenv, which may invalidate the pointer; hadOld_ tells an empty value
        // from an unset one.
        const char* old = std::getenv("WEXAFTP_RUNTIME_DIR");
        hadOld_ = old != nullptr;
        if (old) old_ = old;
        ::setenv("WEXAFTP_RUNTIME_DIR", (path_ + "/run").c_str(), 1);
    }
    ~TempDir() {
        if (hadOld_)
            ::setenv("WEXAFTP_RUNTIME_DIR", old_.c_str(), 1);
        else
            ::unsetenv("WEXAFTP_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string old_;
    bool hadOld_ = false;
};

// Keeps every entry it receives.
class CaptureWriter : public plib::ILogEntryWriter {
public:
    explicit CaptureWriter(int32_t minLevel = 0) { m_minLevel = minLevel; }
    void WriteEntry(const plib::CLogEntry& e) override {
        std::lock_guard<std::mutex> lock(m);
        entries.push_back(e);
    }
    // Hands out a copy, so a caller can walk it without the lock while other threads still log.
    std::vector<plib::CLogEntry> Entries() {
        std::lock_guard<std::mutex> lock(m);
        return entries;
    }
    bool Has(int32_t level, const std::string& part) {
        for (const auto& e : Entries())
            if (e.level == level && e.text.ToNarrow().find(part) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex m;
    std::vector<plib::CLogEntry> entries;
};

inline std::string HelperPath() {
    const char* bin = std::getenv("WEXA_BIN_DIR");
    std::string dir = bin && *bin ? bin : std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    return dir + "/wexa_core_helper";
}

// The helper program, with its standard output on a pipe.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's descriptor 1 loses close-on-exec through dup2; the pipe's two original
        // descriptors vanish at exec.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::string exe = HelperPath();
        std::vector<char*> argv;
        argv.push_back(exe.data());
        // argv needs writable char pointers, so it points into this copy, which must stay
        // unchanged until the spawn.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Helper() {
        // Once reaped, the pid may belong to another process, so it must not be signalled.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // One line of its output ("" at end of output).
    std::string ReadLine() {
        // Reads byte by byte, so nothing after the newline is taken from the next call. The
        // constructor closed the parent's write end, so the child's exit ends the output.
        std::string line;
        char c;
        while (::read(out_, &c, 1) == 1) {
            if (c == '\n') break;
            line += c;
        }
        return line;
    }
    void Kill() { ::kill(pid_, SIGKILL); }
    // Exit status, or -signal.
    int Reap() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        // A helper that exits with 2 gives 2; one ended by Kill() gives -9.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
};

}  // namespace coretest
