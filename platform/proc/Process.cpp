/*
 * Runs a child program in its own process group with its three standard streams on pipes, and
 * finds running processes through /proc. The constructor spawns the child and keeps the parent's
 * pipe ends non-blocking, together with a pidfd where the kernel offers one. Waiting, writing and
 * taking output all drain the pipes into two bounded buffers, so a talkative child does not stall
 * on a full pipe. The child's end is noticed without reaping it. Its process id therefore stays
 * reserved until the destructor has killed the group and collected the status.
 */
#include "platform/proc/Process.h"

#include "platform/core/WinError.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

extern char** environ;

namespace plib {

namespace {

constexpr size_t kReadChunk = 65536;
// One call stops after this much, so a child that writes without pause
// cannot keep the caller in the read loop for ever.
constexpr size_t kMaxReadPerCall = 4 * 1024 * 1024;
// Upper bound of one sleep in the wait loops. Where no pidfd is available, it is also the longest
// delay before the end of a silent child is noticed.
constexpr int kPollStepMs = 100;

void CloseFd(int fd) {
    if (fd >= 0) ::close(fd);
}

// Keeps a descriptor off 0..2, so the child's dup2 never hits itself and
// keeps close-on-exec.
int AboveStdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    // F_DUPFD_CLOEXEC takes the lowest free number from 3 up. If the caller runs with descriptor 0
    // closed, pipe2 may hand out 0, and that end is moved here.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// Close-on-exec matters on both ends: a child that inherited the write end of its own input pipe
// would never see end of file there.
bool MakePipe(int& readEnd, int& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd = AboveStdio(fds[0]);
    writeEnd = AboveStdio(fds[1]);
    if (readEnd < 0 || writeEnd < 0) {
        CloseFd(readEnd);
        CloseFd(writeEnd);
        return false;
    }
    return true;
}

void SetNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A pidfd becomes readable when its process ends, so poll can wait for that together with the
// pipes. The result is -1 where the system call is missing, and callers then fall back on timed
// steps.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// A write to a pipe whose reader is gone must fail with EPIPE, not raise
// SIGPIPE: block it on this thread and swallow the one the write caused.
ssize_t WriteNoSigpipe(int fd, const void* data, size_t size) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else, so it is left in place. Only one
    // raised by the write below is consumed.
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n = ::write(fd, data, size);
    int err = errno;
    if (n < 0 && err == EPIPE && !wasPending) {
        // The zero timeout makes sigtimedwait return at once if no signal is pending. It must run
        // before the old mask is restored, or the signal would be delivered at that moment.
        struct timespec zero {};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

// Reads what the pipe holds now. The flag is set only by a zero-length read, meaning that all
// writers are gone; an empty pipe (EAGAIN) or another error ends the loop and leaves it unset.
// Once it is set, later calls return nothing without touching the descriptor.
std::vector<uint8_t> ReadAll(int fd, bool& eof) {
    std::vector<uint8_t> out;
    if (fd < 0 || eof) return out;
    while (out.size() < kMaxReadPerCall) {
        size_t old = out.size();
        out.resize(old + kReadChunk);
        ssize_t n = ::read(fd, out.data() + old, kReadChunk);
        if (n > 0) {
            out.resize(old + static_cast<size_t>(n));
            continue;
        }
        out.resize(old);
        if (n == 0) eof = true;
        else if (errno == EINTR) continue;
        break;
    }
    return out;
}

std::string BaseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string AsciiLower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// ---- CSharedFd --------------------------------------------------------------

CSharedFd::CSharedFd(int fd) {
    // A negative descriptor leaves the object without a cell. Otherwise all copies share one cell,
    // and the last copy to go closes the descriptor.
    if (fd < 0) return;
    m_cell = std::shared_ptr<int>(new int(fd), [](int* p) {
        CloseFd(*p);
        delete p;
    });
}

// Closes for every copy at once. The -1 left in the shared cell keeps the deleter from closing the
// same number again after it may have been reused.
void CSharedFd::Close() {
    if (!m_cell) return;
    CloseFd(*m_cell);
    *m_cell = -1;
}

std::vector<TString> MakeShellArguments(const TString& script, const std::vector<TString>& parameters) {
    // The argument after the script becomes $0, so the first parameter is $1. Parameters reach the
    // script as whole words and are not parsed as shell text: one holding "a b" stays a single $1.
    std::vector<TString> args{TString("/bin/sh"), TString("-c"), script, TString("sh")};
    args.insert(args.end(), parameters.begin(), parameters.end());
    return args;
}

// ---- CProcess ---------------------------------------------------------------

CProcess::CProcess(const std::vector<TString>& arguments, const TString& workingFolder) {
    if (arguments.empty() || arguments[0].IsEmpty()) {
        m_startError = EINVAL;
        SetLastErrorFromErrno(EINVAL);
        return;
    }
    // The argv pointers refer into these strings, so the vector must stay alive and unchanged
    // until the spawn call has returned.
    std::vector<std::string> narrow;
    narrow.reserve(arguments.size());
    for (const auto& a : arguments) narrow.push_back(a.ToAnsi());
    std::vector<char*> argv;
    for (auto& a : narrow) argv.push_back(a.data());
    argv.push_back(nullptr);

    int inR = -1, inW = -1, outR = -1, outW = -1, errR = -1, errW = -1;
    if (!MakePipe(inR, inW) || !MakePipe(outR, outW) || !MakePipe(errR, errW)) {
        m_startError = errno ? errno : EMFILE;
        SetLastErrorFromErrno(m_startError);
        for (int fd : {inR, inW, outR, outW, errR, errW}) CloseFd(fd);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec while the original
    // pipe ends close by themselves.
    posix_spawn_file_actions_adddup2(&actions, inR, 0);
    posix_spawn_file_actions_adddup2(&actions, outW, 1);
    posix_spawn_file_actions_adddup2(&actions, errW, 2);
    std::string folder = workingFolder.ToAnsi();
    // The folder change happens in the child only; the caller's working folder is not touched.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals are inherited through exec. Without this reset, a child of a
    // program that ignores SIGPIPE or blocks SIGTERM would do the same.
    sigset_t noSignals, defaults;
    sigemptyset(&noSignals);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &noSignals);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 makes the child leader of a new group whose id equals its pid. That is why killpg
    // with m_pid also reaches the processes it starts, unless they leave the group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // The error comes back as the return value, not in errno. A name without a slash is searched
    // in PATH, and the child gets the caller's environment.
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);

    // The parent must drop the child's ends. A write end kept here would prevent end of file on
    // the output, and a read end kept here would prevent EPIPE when the child closes its input.
    CloseFd(inR);
    CloseFd(outW);
    CloseFd(errW);
    if (rc != 0) {
        m_startError = rc;
        SetLastErrorFromErrno(rc);
        CloseFd(inW);
        CloseFd(outR);
        CloseFd(errR);
        return;
    }
    // Each pipe end has its own status flags, so the child's ends stay blocking, as ordinary
    // programs expect.
    SetNonBlocking(inW);
    SetNonBlocking(outR);
    SetNonBlocking(errR);
    m_stdin = CSharedFd(inW);
    m_stdout = CSharedFd(outR);
    m_stderr = CSharedFd(errR);
    m_pid = pid;
    m_pidfd = CSharedFd(PidfdOpen(pid));
    SetLastError(0);
}

// Gives the child up to m_destroyWaitMs to finish while draining its output, then kills what is
// left of the group and reaps the leader. The caller's errno and last error are kept across all of
// this.
CProcess::~CProcess() {
    int savedErrno = errno;
    const uint32_t savedLastError = GetLastError();
    if (HasProcess()) {
        WaitForOutput(m_destroyWaitMs);
        m_stdout.Close();
        m_stdin.Close();
        m_stderr.Close();
        // The leader is not reaped before this point, so its id cannot have
        // been reused for another group.
        ::killpg(m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        if (!m_reaped) {
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_reaped = true;
        }
        m_pidfd.Close();
    }
    SetLastError(savedLastError);
    errno = savedErrno;
}

bool CProcess::CheckEnded() {
    if (!HasProcess() || m_ended) return true;
    siginfo_t info;
    // With WNOHANG, waitid also succeeds when nothing has ended. The zeroed si_pid is what tells
    // that case apart below.
    std::memset(&info, 0, sizeof info);
    int rc;
    do {
        // WNOWAIT leaves the ended child as a zombie, so its pid and group id cannot be reused
        // while signals may still be sent to them.
        rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // Reaped elsewhere (SIGCHLD ignored): ended, code unknown.
        m_ended = true;
        m_reaped = true;
        m_exitCode = -1;
        return true;
    }
    if (info.si_pid != m_pid) return false;
    m_ended = true;
    if (info.si_code == CLD_EXITED) {
        m_exitCode = info.si_status;
    } else {
        m_termSignal = info.si_status;
        // Follows the shell convention: a child ended by SIGKILL (9) reports 137.
        m_exitCode = 128 + info.si_status;
    }
    return true;
}

void CProcess::Append(std::vector<uint8_t>& buffer, size_t& dropped, const std::vector<uint8_t>& bytes) {
    // Keeps the earliest bytes and counts the rest. With a limit of 10 and 8 bytes held, 5 new
    // bytes add 2 to the buffer and 3 to the dropped count. The pipe has been emptied either way.
    size_t room = buffer.size() < m_outputLimit ? m_outputLimit - buffer.size() : 0;
    size_t take = std::min(room, bytes.size());
    buffer.insert(buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    dropped += bytes.size() - take;
}

// Hands the bytes straight to the caller, past the buffers. What is read here is not seen by a
// later search for expected text or by the Take methods.
std::vector<uint8_t> CProcess::ReadAvailableOutput(Pipe pipe) {
    if (!HasProcess()) return {};
    if (pipe == Pipe::Stdout) return ReadAll(m_stdout.Get(), m_outEof);
    return ReadAll(m_stderr.Get(), m_errEof);
}

std::vector<int> CProcess::GetOutputHandles() const {
    std::vector<int> fds;
    if (!HasProcess()) return fds;
    // Streams at end of file are left out, since poll would report them ready at once and for
    // ever. The descriptors stay owned by this object.
    if (m_stdout.IsValid() && !m_outEof) fds.push_back(m_stdout.Get());
    if (m_stderr.IsValid() && !m_errEof) fds.push_back(m_stderr.Get());
    return fds;
}

void CProcess::Collect() {
    Append(m_outBuffer, m_droppedOut, ReadAvailableOutput(Pipe::Stdout));
    Append(m_errBuffer, m_droppedErr, ReadAvailableOutput(Pipe::Stderr));
}

// Searches the whole of each buffer, so text split over two reads is still found. Text split
// between stdout and stderr, dropped over the limit or already taken is not.
bool CProcess::FoundText(const std::string& text) const {
    auto has = [&](const std::vector<uint8_t>& b) {
        return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
    };
    return has(m_outBuffer) || has(m_errBuffer);
}

// Waits until output arrives, the child ends, (optionally) its input takes
// bytes, or the time passes. False only on a poll failure.
bool CProcess::WaitForEvents(int timeoutMs, bool wantInput) {
    pollfd fds[4];
    nfds_t n = 0;
    if (m_stdout.IsValid() && !m_outEof) fds[n++] = {m_stdout.Get(), POLLIN, 0};
    if (m_stderr.IsValid() && !m_errEof) fds[n++] = {m_stderr.Get(), POLLIN, 0};
    if (m_pidfd.IsValid() && !m_ended) fds[n++] = {m_pidfd.Get(), POLLIN, 0};
    if (wantInput && m_stdin.IsValid()) fds[n++] = {m_stdin.Get(), POLLOUT, 0};
    // Without a pidfd the end of the child is seen by the 100 ms steps.
    int rc = ::poll(fds, n, timeoutMs);
    return rc >= 0 || errno == EINTR;
}

// True means that the text was seen or that the child has ended, so a caller waiting for text must
// still check which one happened. False means the time ran out. An empty text waits for the end
// alone.
bool CProcess::WaitForOutput(uint32_t timeoutMs, const TString& expected) {
    if (!HasProcess()) return true;
    using Clock = std::chrono::steady_clock;
    const bool infinite = timeoutMs == kInfinite;
    const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    const std::string text = expected.ToAnsi();
    for (;;) {
        Collect();
        if (!text.empty() && FoundText(text)) return true;
        if (CheckEnded()) {
            // The child may have written between the first collection and its end, so the pipes
            // are read once more.
            Collect();
            return true;
        }
        int step = kPollStepMs;
        if (!infinite) {
            // The last step is cut to the time left: a timeout of 250 ms waits at most 100, 100
            // and then 50. A timeout of 0 still collects and checks once before returning false.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            step = static_cast<int>(std::min<int64_t>(left, kPollStepMs));
        }
        if (!WaitForEvents(step, false)) ::usleep(static_cast<useconds_t>(step) * 1000);
    }
}

bool CProcess::WriteInput(const TString& text) {
    std::string bytes = text.ToAnsi();
    return WriteInput(static_cast<uint32_t>(bytes.size()), bytes.data());
}

// Blocks until all bytes are in the pipe. On false, part of them may already have been written.
// Arriving output is collected meanwhile, because a child blocked on a full output pipe would
// never get round to reading its input.
bool CProcess::WriteInput(uint32_t count, const void* bytes) {
    if (count == 0) return true;
    if (!m_stdin.IsValid()) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t left = count;
    while (left > 0) {
        ssize_t n = WriteNoSigpipe(m_stdin.Get(), p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        // Pipe full: keep the child's output flowing while it catches up.
        Collect();
        if (CheckEnded()) return false;
        if (!WaitForEvents(kPollStepMs, true)) ::usleep(kPollStepMs * 1000);
    }
    return true;
}

void CProcess::CloseInput() {
    // Closing the write end is how the child learns that its input is complete. Later writes of
    // one or more bytes return false.
    m_stdin.Close();
    m_stdin = CSharedFd();
}

// Takes the buffered bytes plus what the pipe holds now. Emptying the buffer also makes room under
// the output limit, so output after this call is kept again; the dropped count is not reset.
std::vector<uint8_t> CProcess::TakeStdout() {
    Append(m_outBuffer, m_droppedOut, ReadAvailableOutput(Pipe::Stdout));
    std::vector<uint8_t> out;
    out.swap(m_outBuffer);
    return out;
}

std::vector<uint8_t> CProcess::TakeStderr() {
    Append(m_errBuffer, m_droppedErr, ReadAvailableOutput(Pipe::Stderr));
    std::vector<uint8_t> out;
    out.swap(m_errBuffer);
    return out;
}

// All of stdout comes first, then all of stderr; the order in which the child wrote to the two is
// not preserved.
std::string CProcess::TakeAllOutput() {
    auto out = TakeStdout();
    auto err = TakeStderr();
    std::string all(out.begin(), out.end());
    all.append(err.begin(), err.end());
    return all;
}

// Leaves the buffer in place, so a repeated call returns the same bytes again with any new ones
// after them.
std::vector<uint8_t> CProcess::GetStdout() {
    Collect();
    return m_outBuffer;
}

int32_t CProcess::GetExitCode() {
    // The result is -1 without a process, and also when the child was reaped elsewhere and its
    // code is unknown.
    if (!HasProcess()) return -1;
    return CheckEnded() ? m_exitCode : kStillActive;
}

bool CProcess::IsRunning() { return HasProcess() && !CheckEnded(); }

int CProcess::GetTermSignal() {
    if (!HasProcess() || !CheckEnded()) return 0;
    return m_termSignal;
}

bool CProcess::SignalGroup(int signo) {
    // After reaping, the id may belong to another process, so no signal is sent. A child that has
    // ended but is not reaped still holds it, and the rest of its group can be reached.
    if (!HasProcess() || m_reaped) return false;
    bool ok = ::killpg(m_pid, signo) == 0;
    // The child may have left the group; reach it all the same.
    ok = (::kill(m_pid, signo) == 0) || ok;
    return ok;
}

void CProcess::Terminate() { SignalGroup(SIGKILL); }

// ---- process list -----------------------------------------------------------

namespace {

std::string ReadLink(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::string();
        // readlink cuts long targets without an error, so a completely filled buffer may be
        // incomplete. A target of 300 characters fills 256 first, then fits when the buffer is
        // doubled to 512.
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string ExecutableOf(const std::string& pidText) {
    std::string exe = ReadLink("/proc/" + pidText + "/exe");
    // The kernel adds this suffix when the program file was removed or replaced while running.
    // Without it, the path can still be compared with the installed one.
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    if (!exe.empty()) return exe;
    // The exe link is unreadable for processes of other users without the needed rights, and
    // kernel threads have none. The fallbacks give only a name: the file name of the first
    // argument, or else comm, which the kernel cuts to 15 characters.
    std::ifstream cmd("/proc/" + pidText + "/cmdline", std::ios::binary);
    std::string argv0;
    if (cmd && std::getline(cmd, argv0, '\0') && !argv0.empty()) return BaseName(argv0);
    std::ifstream comm("/proc/" + pidText + "/comm");
    std::string name;
    if (comm) std::getline(comm, name);
    return name;
}

}  // namespace

std::vector<CProcessRecord> ListProcesses() {
    std::vector<CProcessRecord> list;
    DIR* dir = ::opendir("/proc");
    if (!dir) return list;
    while (dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        // Process folders have purely numeric names. The test for an empty name is needed because
        // all_of is true for an empty range.
        if (!*name || !std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::string exe = ExecutableOf(name);
        // A process may end between the listing and this read, and then no name is left.
        if (exe.empty()) continue;
        CProcessRecord r;
        r.ProcessId = static_cast<uint32_t>(std::strtoul(name, nullptr, 10));
        r.ExecutablePath = TString::FromUtf8(exe);
        list.push_back(std::move(r));
    }
    ::closedir(dir);
    return list;
}

uint32_t FindProcessId(const TString& executable) {
    std::string wanted = executable.ToNarrow();
    if (wanted.empty()) return 0;
    struct stat st;
    bool exists = ::stat(wanted.c_str(), &st) == 0;
    // A bare file name, or a path where no file exists, is compared by file name, ignoring ASCII
    // case. An existing path must match exactly, so a process for which only a name could be read
    // is not found that way.
    bool byName = !exists || BaseName(wanted) == wanted;
    std::string wantedName = AsciiLower(BaseName(wanted));
    const uint32_t self = static_cast<uint32_t>(::getpid());
    for (const auto& r : ListProcesses()) {
        // The calling process is skipped, so a program can look for another running instance of
        // itself.
        if (r.ProcessId == self) continue;
        std::string path = r.ExecutablePath.ToNarrow();
        bool match = byName ? AsciiLower(BaseName(path)) == wantedName : path == wanted;
        if (match) return r.ProcessId;
    }
    return 0;
}

// The returned object owns a pidfd, or is empty when no process matches or the pidfd cannot be
// opened.
CSharedFd OpenProcessByPath(const TString& executable) {
    uint32_t pid = FindProcessId(executable);
    if (pid == 0) return CSharedFd();
    return CSharedFd(PidfdOpen(static_cast<pid_t>(pid)));
}

}  // namespace plib
