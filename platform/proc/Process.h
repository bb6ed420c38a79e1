#pragma once
// Child processes with their standard streams on pipes.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/TString.h"

namespace plib {

// A file descriptor shared between copies; closed when the last copy goes.
class CSharedFd {
public:
    CSharedFd() = default;
    explicit CSharedFd(int fd);
    int Get() const { return m_cell ? *m_cell : -1; }
    bool IsValid() const { return Get() >= 0; }
    // Closes the descriptor now for every copy of this cell.
    void Close();
    void Reset() { m_cell.reset(); }

private:
    std::shared_ptr<int> m_cell;
};

// Arguments for running an administrator's script with /bin/sh: the script is
// the command text, the parameters reach it as "$1" ... never pasted into it.
std::vector<TString> MakeShellArguments(const TString& script, const std::vector<TString>& parameters);

class CProcess {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
    static constexpr int32_t kStillActive = 259;
    static constexpr uint32_t kDefaultDestroyWaitMs = 100000;
    static constexpr size_t kDefaultOutputLimit = 1024 * 1024;  // per stream

    enum class Pipe { Stdout, Stderr };

    // Starts arguments[0] (searched on PATH when it has no "/") with the
    // arguments as given, in its own process group, in the working folder
    // (empty: the caller's). A child that cannot start gives an object
    // without a process.
    explicit CProcess(const std::vector<TString>& arguments, const TString& workingFolder = TString());
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;
    // Waits up to the destroy wait for the child (draining its pipes), then
    // kills its process group and reaps it.
    virtual ~CProcess();

    bool HasProcess() const { return m_pid > 0; }
    pid_t GetPid() const { return m_pid; }
    // The errno of a failed start, 0 otherwise.
    int GetStartError() const { return m_startError; }

    // Text in the ANSI code page; an empty text writes nothing and succeeds.
    bool WriteInput(const TString& text);
    // Writes every byte, draining the child's output meanwhile so neither
    // side can block the other; false when the input is closed or broken.
    bool WriteInput(uint32_t count, const void* bytes);
    // The child sees the end of its input.
    void CloseInput();

    // Every byte the pipe holds now, without waiting. Empty without a process.
    std::vector<uint8_t> ReadAvailableOutput(Pipe pipe);
    // The output pipes still open, for a caller that polls many children at
    // once and drains each with WaitForOutput(0) when one is readable.
    std::vector<int> GetOutputHandles() const;

    // True when the child ended (or there is none) or the expected text (may
    // be empty) appeared in its output or error; false when the time ran out.
    // 0 ms collects once without waiting.
    bool WaitForOutput(uint32_t timeoutMs, const TString& expected = TString());

    // Collected output plus what the pipe holds now; the buffer is emptied.
    std::vector<uint8_t> TakeStdout();
    std::vector<uint8_t> TakeStderr();
    // Standard output followed by standard error, both taken.
    std::string TakeAllOutput();
    // Collects once and returns a copy of all standard output so far.
    std::vector<uint8_t> GetStdout();

    // -1 without a process, kStillActive while it runs, else its exit code
    // (128 + signal number when a signal ended it).
    int32_t GetExitCode();
    // Separate from the exit code, so that a child returning 259 is not
    // mistaken for one that runs.
    bool IsRunning();
    // The signal that ended the child, 0 when it exited or still runs.
    int GetTermSignal();

    // Sends a signal to the child's whole process group.
    bool SignalGroup(int signo);
    // Kills the child's process group (SIGKILL).
    void Terminate();

    // Captured output beyond this many bytes per stream is read and dropped.
    void SetOutputLimit(size_t bytes) { m_outputLimit = bytes; }
    size_t GetDroppedBytes(Pipe pipe) const { return pipe == Pipe::Stdout ? m_droppedOut : m_droppedErr; }
    void SetDestroyWait(uint32_t ms) { m_destroyWaitMs = ms; }

private:
    void Collect();
    void Append(std::vector<uint8_t>& buffer, size_t& dropped, const std::vector<uint8_t>& bytes);
    bool CheckEnded();  // non-blocking; does not reap
    bool FoundText(const std::string& text) const;
    bool WaitForEvents(int timeoutMs, bool wantInput);

    CSharedFd m_stdout;
    CSharedFd m_stdin;
    CSharedFd m_stderr;
    CSharedFd m_pidfd;
    pid_t m_pid = -1;
    int m_startError = 0;
    bool m_ended = false;
    bool m_outEof = false;
    bool m_errEof = false;
    bool m_reaped = false;
    int m_exitCode = 0;
    int m_termSignal = 0;
    std::vector<uint8_t> m_outBuffer;
    std::vector<uint8_t> m_errBuffer;
    size_t m_outputLimit = kDefaultOutputLimit;
    size_t m_droppedOut = 0;
    size_t m_droppedErr = 0;
    uint32_t m_destroyWaitMs = kDefaultDestroyWaitMs;
};

struct CProcessRecord {
    uint32_t ProcessId = 0;
    TString ExecutablePath;  // full path, or the bare name when it cannot be read
};

// Every process of the machine visible through /proc.
std::vector<CProcessRecord> ListProcesses();
// Id of another process of that executable (full path, or file name only), or 0.
uint32_t FindProcessId(const TString& executable);
// A pidfd for such a process, invalid when there is none.
CSharedFd OpenProcessByPath(const TString& executable);

}  // namespace plib
