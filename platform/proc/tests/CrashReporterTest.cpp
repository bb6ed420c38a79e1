// The crash report of a process that ends by a fatal signal, made in a child
// process: into a folder that does not exist yet, and after a stack overflow,
// which leaves the handler no stack but its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/proc/CrashReporter.h"

namespace fs = std::filesystem;

namespace {

// Recurses until the stack runs out; the flag, never false, keeps the
// compiler from calling the recursion endless.
volatile bool g_goOn = true;
__attribute__((noinline)) int Deeper(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (!g_goOn) return frame[0];
    return Deeper(depth + 1) + frame[0];
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs crash in a child that installed the reporter; its end signal.
int CrashInChild(const std::string& folder, void (*crash)()) {
    const pid_t child = fork();
    if (child == 0) {
        WexaCrash::Install(folder, "the test's log", 3, "CrashTest");
        crash();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

}  // namespace

TEST(CrashReporter, ReportsIntoANewFolderAndAfterAStackOverflow) {
    char pattern[] = "/tmp/wexa-crash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    struct Case {
        const char* folder;
        void (*crash)();
        int signal;
    } cases[] = {
        {"/new/deeper/", [] { raise(SIGSEGV); }, SIGSEGV},
        {"/overflow/", [] { Deeper(0); }, SIGSEGV},
        {"/abort/", [] { abort(); }, SIGABRT},
    };
    for (const Case& c : cases) {
        const std::string folder = root + c.folder;
        EXPECT_EQ(CrashInChild(folder, c.crash), c.signal) << c.folder;
        const std::string report = ReadAll(folder + "CrashTest.crash.txt");
        EXPECT_EQ(report.rfind("CrashTest ended by signal " + std::to_string(c.signal) + "\n", 0), 0u)
            << c.folder << ": " << report;
        EXPECT_NE(report.find("Application log file: the test's log"), std::string::npos) << report;
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << c.folder;
    }
    fs::remove_all(root);
}
