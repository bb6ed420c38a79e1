#include "platform/proc/CrashReporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/core/Logger.h"

namespace WexaCrash {
namespace {

char g_reportPath[4096];
// The handler's own stack: a stack overflow leaves none to run it on.
alignas(16) char g_altStack[256 * 1024];
char g_logPath[4096];
char g_prefix[256] = "WexaFtpServer ended by signal ";
int g_mode = 2;

void WriteText(int fd, const char* text) {
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// Runs inside a signal handler: only async-signal-safe calls.
void OnFatalSignal(int sig) {
    // The lines the crashing command had logged so far come first: they say
    // what it was doing.
    plib::CLogBatch::WriteOnFatalSignal();
    int fd = open(g_reportPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char line[320];
        // snprintf is not formally async-signal-safe; a fixed-size integer
        // formatting is done by hand instead.
        char digits[16];
        int value = sig, k = 0;
        do {
            digits[k++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value && k < 15);
        int p = 0;
        const char* prefix = g_prefix;
        for (const char* c = prefix; *c; ++c) line[p++] = *c;
        while (k) line[p++] = digits[--k];
        line[p++] = '\n';
        line[p] = 0;
        WriteText(fd, line);
        if (g_mode == 3) {
            void* frames[64];
            int count = backtrace(frames, 64);
            backtrace_symbols_fd(frames, count, fd);
            WriteText(fd, "Application log file: ");
            WriteText(fd, g_logPath);
            WriteText(fd, "\n");
        }
        close(fd);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void OnTerminate() {
    OnFatalSignal(SIGABRT);
    std::_Exit(134);
}

// The report's folder and its parents, made private when new.
void MakeFolders(const std::string& folder) {
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at < folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (!part.empty() && part != "/") ::mkdir(part.c_str(), 0700);
    }
}

}  // namespace

void Install(const std::string& reportFolder, const std::string& logFilePath, int mode) {
    Install(reportFolder, logFilePath, mode, "WexaFtpServer");
}

void Install(const std::string& reportFolder, const std::string& logFilePath, int mode, const std::string& programName) {
    std::string path = reportFolder + programName + ".crash.txt";
    snprintf(g_prefix, sizeof g_prefix, "%s ended by signal ", programName.c_str());
    snprintf(g_reportPath, sizeof g_reportPath, "%s", path.c_str());
    snprintf(g_logPath, sizeof g_logPath, "%s", logFilePath.c_str());
    g_mode = mode;
    // backtrace() loads libgcc on first use; do it now, not in the handler.
    void* warm[1];
    backtrace(warm, 1);
    if (!reportFolder.empty()) MakeFolders(reportFolder);
    std::set_terminate(OnTerminate);
    stack_t alt {};
    alt.ss_sp = g_altStack;
    alt.ss_size = sizeof g_altStack;
    sigaltstack(&alt, nullptr);
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace WexaCrash
