// Stand-in for the server program in the service's tests. Like the real one it
// takes the server id as its only argument and ends when its shutdown event is
// set or when it can take the service lock (no service holds it). It records
// its starts and the reason it ended in $WEXAFTP_FAKE_LOG_DIR.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/core/Sync.h"

namespace {

std::atomic<bool> g_signalled{false};
std::atomic<int> g_hangups{0};

void OnSignal(int) { g_signalled = true; }
void OnHangup(int) { ++g_hangups; }

std::string LogDir() {
    const char* d = std::getenv("WEXAFTP_FAKE_LOG_DIR");
    return d ? d : ".";
}

void WriteAll(int fd, size_t total) {
    std::string chunk(65536, 'o');
    while (total > 0) {
        size_t n = total < chunk.size() ? total : chunk.size();
        ssize_t w = ::write(fd, chunk.data(), n);
        if (w <= 0) return;
        total -= static_cast<size_t>(w);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage:\n\t%s <Server ID>\n", argv[0]);
        return 1;
    }
    const std::string id = argv[1];
    const std::string pid = std::to_string(::getpid());
    std::ofstream(LogDir() + "/" + id + ".starts", std::ios::app) << pid << "\n";

    if (std::getenv("WEXAFTP_FAKE_EXIT_AT_ONCE")) return 3;
    if (const char* spam = std::getenv("WEXAFTP_FAKE_SPAM_BYTES")) {
        size_t n = std::strtoull(spam, nullptr, 10);
        WriteAll(1, n);
        WriteAll(2, n / 4);
        std::ofstream(LogDir() + "/" + id + "." + pid + ".spammed") << "done\n";
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    for (int s : {SIGTERM, SIGINT}) sigaction(s, &sa, nullptr);
    // As the real one does, SIGHUP only opens the log again: counted.
    struct sigaction hup {};
    hup.sa_handler = OnHangup;
    sigaction(SIGHUP, &hup, nullptr);
    int hangupsSeen = 0;

    plib::CEvent shutdown(plib::TString("WexaFtpInstanceShutdown-" + id));
    plib::CMutex serviceLock(plib::TString("WexaFtpService"));
    std::string reason;
    for (;;) {
        if (int h = g_hangups.load(); h != hangupsSeen) {
            hangupsSeen = h;
            std::ofstream(LogDir() + "/" + pid + ".hangups") << h << "\n";
        }
        if (shutdown.Wait(100)) {
            reason = "event";
            // A slow stop: the instance still runs this long after its event.
            if (const char* ms = std::getenv("WEXAFTP_FAKE_STOP_MS")) ::usleep(static_cast<useconds_t>(std::strtoul(ms, nullptr, 10) * 1000));
            break;
        }
        if (g_signalled) {
            reason = "signal";
            break;
        }
        if (serviceLock.TryLock(1000)) {
            shutdown.SetState(true);
            serviceLock.Unlock();
            reason = "lock";
            break;
        }
    }
    std::ofstream(LogDir() + "/" + pid + ".exit") << reason;
    return 0;
}
