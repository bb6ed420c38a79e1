/*
 * Runs real child programs, many of them short shell scripts, and checks what CProcess reports
 * about their output, input, exit state and lifetime, then looks up a running program by name and
 * by path. A typical case starts a child, waits in WaitForOutput, and then reads text and codes.
 * The long timeouts are upper bounds that a passing run does not use up. Scripts with a 60 second
 * sleep must be ended by Terminate or the destructor, because they would outlast those bounds.
 */
#include "platform/proc/Process.h"

#include "platform/core/WinError.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using plib::CProcess;
using plib::TString;

namespace {

std::vector<TString> Sh(const std::string& script) {
    return {TString("/bin/sh"), TString("-c"), TString(script)};
}

std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// True once the process is gone or a zombie waiting for its (new) parent.
bool ProcessGone(pid_t pid) {
    // Polls 100 times with 50 ms between, so a process that stays alive makes this fail after
    // about 5 seconds.
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) return true;
        // The program name in the stat line stands in parentheses and may itself hold blanks or
        // ")", so the last ")" is taken. The state letter follows one blank later: in "12 (sh) Z
        // 1" the ")" is at index 6 and the state at index 8.
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct TempDir {
    std::string path;
    TempDir() {
        // Must be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/proctestXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(ChildProcess, CollectsOutputAndErrorOfAChildThatEnds) {
    CProcess p(Sh("echo hello; echo oops >&2"));
    ASSERT_TRUE(p.HasProcess());
    EXPECT_TRUE(p.WaitForOutput(20000));
    EXPECT_EQ(p.TakeAllOutput(), "hello\noops\n");
    // Taking the output empties the buffers, so a second take finds nothing.
    EXPECT_EQ(p.TakeAllOutput(), "");
    EXPECT_EQ(p.GetExitCode(), 0);
    EXPECT_FALSE(p.IsRunning());
}

TEST(ChildProcess, ExitCodesAndTheRunningStateAreApart) {
    struct Case {
        const char* script;
        int code;
        int signal;
    };
    // An exit status keeps only its low eight bits, so "exit 259" must come back as 3. Death by a
    // signal is reported as 128 plus its number, 137 for signal 9, and GetTermSignal tells it from
    // a plain exit, where it gives 0.
    const Case cases[] = {
        {"exit 0", 0, 0},
        {"exit 3", 3, 0},
        {"exit 259", 259 & 0xFF, 0},
        {"kill -9 $$", 128 + 9, 9},
        {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
    };
    for (const auto& c : cases) {
        CProcess p(Sh(c.script));
        ASSERT_TRUE(p.WaitForOutput(20000)) << c.script;
        EXPECT_FALSE(p.IsRunning()) << c.script;
        EXPECT_EQ(p.GetExitCode(), c.code) << c.script;
        EXPECT_EQ(p.GetTermSignal(), c.signal) << c.script;
    }
}

TEST(ChildProcess, RunningChildTimesOutThenIsKilled) {
    CProcess p(Sh("sleep 60"));
    // A false result means the time ran out with the child still alive. The wait of 0 below must
    // do the same without blocking, and neither may harm the child.
    EXPECT_FALSE(p.WaitForOutput(250));
    EXPECT_FALSE(p.WaitForOutput(0));
    EXPECT_TRUE(p.IsRunning());
    EXPECT_EQ(p.GetExitCode(), CProcess::kStillActive);
    p.Terminate();
    EXPECT_TRUE(p.WaitForOutput(20000));
    EXPECT_EQ(p.GetTermSignal(), SIGKILL);
}

TEST(ChildProcess, ExpectedTextEndsTheWaitOnEitherStream) {
    // The first round writes to stdout and the second to stderr. The sleep keeps the child alive,
    // so a true result can only come from the text and not from the child's end.
    for (const char* redirect : {"", " >&2"}) {
        CProcess p(Sh(std::string("echo ready") + redirect + "; sleep 60"));
        EXPECT_TRUE(p.WaitForOutput(20000, TString("ready"))) << redirect;
        EXPECT_TRUE(p.IsRunning());
        p.Terminate();
    }
}

TEST(ChildProcess, FeedsInputAndSeesItsEnd) {
    CProcess p({TString("cat")});
    EXPECT_TRUE(p.WriteInput(TString("abc ")));
    EXPECT_TRUE(p.WriteInput(3, "def"));
    // cat ends only when it sees the end of its input, so without this close the wait below would
    // time out.
    p.CloseInput();
    EXPECT_TRUE(p.WaitForOutput(20000));
    EXPECT_EQ(Str(p.TakeStdout()), "abc def");
    // Writing zero bytes succeeds even with a null pointer and a closed input, while a single byte
    // must fail.
    EXPECT_TRUE(p.WriteInput(0, nullptr));
    EXPECT_FALSE(p.WriteInput(1, "x"));
    p.CloseInput();  // a second close does nothing
}

TEST(ChildProcess, LargeInputToAnEchoingChildDoesNotDeadlock) {
    // cat echoes while we write: without draining its output both would block.
    CProcess p({TString("cat")});
    // The limit is twice the 2 MiB sent, so nothing of the echo is dropped and the sizes can be
    // compared.
    p.SetOutputLimit(4 * 1024 * 1024);
    std::string big(2 * 1024 * 1024, 'z');
    ASSERT_TRUE(p.WriteInput(static_cast<uint32_t>(big.size()), big.data()));
    p.CloseInput();
    EXPECT_TRUE(p.WaitForOutput(30000));
    EXPECT_EQ(p.TakeStdout().size(), big.size());
}

TEST(ChildProcess, WritingToAChildThatClosedItsInputFails) {
    // The shell closes its own input before it prints, so once "closed" arrives no reader is left
    // on the pipe.
    CProcess p(Sh("exec 0<&-; echo closed; sleep 60"));
    ASSERT_TRUE(p.WaitForOutput(20000, TString("closed")));
    EXPECT_FALSE(p.WriteInput(TString("x")));  // EPIPE, and no SIGPIPE ends this test
    p.Terminate();
}

TEST(ChildProcess, OutputIsDrainedAndBounded) {
    {
        // 300000 bytes are more than a pipe holds by default, so the child gets to its stderr part
        // only if stdout is read while waiting.
        CProcess p(Sh("head -c 300000 /dev/zero; head -c 5000 /dev/zero >&2"));
        EXPECT_TRUE(p.WaitForOutput(30000));
        EXPECT_EQ(p.TakeStdout().size(), 300000u);
        EXPECT_EQ(p.TakeStderr().size(), 5000u);
    }
    {
        CProcess p(Sh("head -c 300000 /dev/zero; echo done >&2"));
        p.SetOutputLimit(1000);
        // The child finishes although far more than the limit comes out.
        EXPECT_TRUE(p.WaitForOutput(30000, TString("done")));
        // The first wait ended at the text on stderr. This one waits for the child's end, so that
        // the counts are final: 300000 bytes less the 1000 kept leaves 299000 dropped.
        EXPECT_TRUE(p.WaitForOutput(30000));
        EXPECT_EQ(p.TakeStdout().size(), 1000u);
        EXPECT_EQ(p.GetDroppedBytes(CProcess::Pipe::Stdout), 299000u);
        EXPECT_EQ(p.GetExitCode(), 0);
    }
}

TEST(ChildProcess, GetStdoutKeepsWhatItReturns) {
    CProcess p(Sh("echo one"));
    ASSERT_TRUE(p.WaitForOutput(20000));
    EXPECT_EQ(Str(p.GetStdout()), "one\n");
    EXPECT_EQ(Str(p.GetStdout()), "one\n");
    EXPECT_EQ(Str(p.TakeStdout()), "one\n");
    EXPECT_TRUE(p.ReadAvailableOutput(CProcess::Pipe::Stdout).empty());
}

TEST(ChildProcess, ChildThatCannotStart) {
    CProcess p({TString("/nonexistent/program")});
    EXPECT_FALSE(p.HasProcess());
    EXPECT_EQ(p.GetStartError(), ENOENT);
    EXPECT_EQ(plib::GetLastError(), plib::winerr::kFileNotFound);
    // With no process the code is -1, and the infinite wait below has to return at once or the
    // test would hang.
    EXPECT_EQ(p.GetExitCode(), -1);
    EXPECT_TRUE(p.WaitForOutput(CProcess::kInfinite));
    EXPECT_FALSE(p.WriteInput(TString("x")));
    EXPECT_TRUE(p.ReadAvailableOutput(CProcess::Pipe::Stdout).empty());
    EXPECT_EQ(p.TakeAllOutput(), "");

    CProcess none(std::vector<TString>{});
    EXPECT_FALSE(none.HasProcess());
}

TEST(ChildProcess, ArgumentsAreNeverParsedByAShell) {
    TempDir dir;
    std::string marker = dir.path + "/marker";
    // printf repeats its format for each further argument, so the bars show where one argument
    // ends. The marker file would appear only if a shell had run the touch text.
    CProcess direct({TString("printf"), TString("%s|"), TString("a b"), TString("; touch " + marker)});
    ASSERT_TRUE(direct.WaitForOutput(20000));
    EXPECT_EQ(direct.TakeAllOutput(), "a b|; touch " + marker + "|");

    // The values reach the script as $1 and $2. A shell does not evaluate the result of such an
    // expansion again, so the command substitution stays plain text.
    CProcess shell(plib::MakeShellArguments(TString("printf '%s|' \"$1\" \"$2\""),
                                            {TString("$(touch " + marker + ")"), TString("x y")}));
    ASSERT_TRUE(shell.WaitForOutput(20000));
    EXPECT_EQ(shell.TakeAllOutput(), "$(touch " + marker + ")|x y|");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ChildProcess, RunsInTheGivenFolder) {
    TempDir dir;
    CProcess p({TString("pwd")}, TString(dir.path));
    ASSERT_TRUE(p.WaitForOutput(20000));
    // The temporary folder may be reached through a link, so the printed path is compared with the
    // resolved one.
    EXPECT_EQ(p.TakeAllOutput(), std::filesystem::canonical(dir.path).string() + "\n");
}

TEST(ChildProcess, OwnProcessGroupIsKilledWhole) {
    pid_t grandchild = 0;
    {
        // The background sleep inherits the shell's stdout and holds it open, so the wait has to
        // end on the shell's exit and not on the end of the stream.
        CProcess p(Sh("sleep 60 & echo $!; exit 0"));
        ASSERT_TRUE(p.WaitForOutput(20000));
        // getpgid fails for a process that has been reaped, so this also needs the ended shell to
        // be still there as a zombie.
        EXPECT_EQ(getpgid(p.GetPid()), p.GetPid());
        grandchild = static_cast<pid_t>(std::stol(p.TakeAllOutput()));
        ASSERT_GT(grandchild, 0);
        EXPECT_EQ(getpgid(grandchild), p.GetPid());
        // The group outlives its leader until the object goes.
    }
    EXPECT_TRUE(ProcessGone(grandchild));

    // Here "wait" keeps the leader alive, so Terminate must reach both it and the sleeper. Waiting
    // for the line end makes sure that the whole number has arrived before it is parsed.
    CProcess p(Sh("sleep 60 & echo $!; wait"));
    ASSERT_TRUE(p.WaitForOutput(20000, TString("\n")));
    pid_t sleeper = static_cast<pid_t>(std::stol(Str(p.TakeStdout())));
    p.Terminate();
    EXPECT_TRUE(p.WaitForOutput(20000));
    EXPECT_TRUE(ProcessGone(sleeper));
}

TEST(ChildProcess, DestructorEndsAChildAfterItsWait) {
    pid_t pid = 0;
    {
        CProcess p(Sh("sleep 60"));
        pid = p.GetPid();
        p.SetDestroyWait(100);
    }
    EXPECT_TRUE(ProcessGone(pid));
}

TEST(ProcessList, FindsAProgramByNameAndByPath) {
    TempDir dir;
    // The pid keeps names of parallel runs apart. With five digits the name has 16 characters, one
    // more than the short name in /proc keeps.
    std::string unique = "wexaSleeper" + std::to_string(getpid());
    std::string path = dir.path + "/" + unique;
    std::filesystem::copy_file("/bin/sleep", path);
    CProcess p({TString(path), TString("60")});
    ASSERT_TRUE(p.HasProcess());
    const auto pid = static_cast<uint32_t>(p.GetPid());
    // The new program's /proc entry appears once exec has happened.
    uint32_t found = 0;
    for (int i = 0; i < 100 && found == 0; ++i) {
        found = plib::FindProcessId(TString(unique));
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(found, pid);
    EXPECT_EQ(plib::FindProcessId(TString(path)), pid);
    // A path has to match as a whole; sharing the folder is not enough.
    EXPECT_EQ(plib::FindProcessId(TString(dir.path + "/other")), 0u);
    bool listed = false;
    for (const auto& r : plib::ListProcesses())
        if (r.ProcessId == pid) listed = r.ExecutablePath == TString(path);
    EXPECT_TRUE(listed);
    EXPECT_TRUE(plib::OpenProcessByPath(TString(unique)).IsValid());
    p.Terminate();
    ASSERT_TRUE(p.WaitForOutput(20000));
}
