// Serves a folder over FTP or FTPS on an ephemeral loopback port for the
// interoperability scripts. Prints "PORT <n>" once listening; ends when its
// standard input closes or on SIGTERM.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/core/Logger.h"
#include "server/ftp/FtpServer.h"
#include "server/ftp/FtpsServer.h"
#include "server/ftp/tests/TestFtpHandler.h"

namespace {
// The signal handler does no more than set this flag, because few library calls are allowed there;
// the loop in main does the shutdown.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Sends log entries to stderr, which keeps stdout free for the PORT line. It is installed with
// --verbose alone.
class StderrWriter : public plib::ILogEntryWriter {
public:
    StderrWriter() { SetMinLevel(0); }
    void WriteEntry(const plib::CLogEntry& e) override {
        std::string line = plib::CLogger::FormatEntry(e, false).ToNarrow();
        fprintf(stderr, "%s\n", line.c_str());
    }
};
}  // namespace

int main(int argc, char** argv) {
    std::string root, user = "test", pass = "secret", mode = "plain", cert, key, host = "127.0.0.1";
    int portStart = 0, portEnd = 0, sndbuf = 32768;
    bool verbose = false;
    // Options come with a value, so one left last without a value is ignored. --verbose takes
    // none, hence the second test: for "--root /srv --verbose" argc is 4, and at i = 3 only that
    // test lets the loop run.
    for (int i = 1; i + 1 < argc || (i < argc && !strcmp(argv[i], "--verbose")); ++i) {
        std::string a = argv[i];
        if (a == "--verbose") { verbose = true; continue; }
        std::string v = argv[++i];
        if (a == "--root") root = v;
        else if (a == "--user") user = v;
        else if (a == "--pass") pass = v;
        else if (a == "--mode") mode = v;
        else if (a == "--cert") cert = v;
        else if (a == "--key") key = v;
        else if (a == "--host") host = v;
        else if (a == "--sndbuf") sndbuf = atoi(v.c_str());
        else if (a == "--ports") sscanf(v.c_str(), "%d-%d", &portStart, &portEnd);
    }
    if (root.empty()) {
        fprintf(stderr, "usage: %s --root DIR [--mode plain|explicit|implicit --cert C --key K] [--ports A-B]\n", argv[0]);
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    // Without this, writing to a socket whose client has gone could kill the process instead of
    // returning an error.
    signal(SIGPIPE, SIG_IGN);
    if (verbose) plib::CLogger::GetInstance()->SetWriter(std::make_shared<StderrWriter>());

    plib::CInetAddress address{plib::TString(host), 0};
    std::unique_ptr<Ftp::CFtpServer> server;
    // Any mode besides plain builds the FTPS server, and any of those besides implicit makes it
    // explicit.
    if (mode == "plain")
        server = std::make_unique<Ftp::CFtpServer>(address, u"Test FTP");
    else
        server = std::make_unique<Ftp::CFtpsServer>(
            address, u"Test FTPS", mode == "implicit" ? Ftp::CFtpsServer::Implicit : Ftp::CFtpsServer::Explicit,
            plib::TString(key), plib::TString(cert));
    server->TcpSendBufferSize = sndbuf;
    if (portStart) server->SetDataPortRange(portStart, portEnd);
    server->SetHandler(std::make_shared<FtpTest::CTestFtpHandler>(root, plib::TString(user), plib::TString(pass)));
    if (!server->IsListening()) {
        fprintf(stderr, "could not listen\n");
        return 1;
    }
    server->Start();
    printf("PORT %d\n", server->GetListeningPort());
    // A piped stdout is normally fully buffered, so without the flush the script would keep
    // waiting for its port.
    fflush(stdout);
    // The timeout bounds the wait to about 200 ms if a signal lands between this test and poll.
    // Input is read and dropped; a read of zero bytes means stdin was closed.
    while (!g_stop) {
        struct pollfd pfd = {0, POLLIN, 0};
        int rc = poll(&pfd, 1, 200);
        if (rc > 0) {
            char buf[64];
            if (read(0, buf, sizeof(buf)) <= 0) break;
        }
    }
    server.reset();
    return 0;
}
