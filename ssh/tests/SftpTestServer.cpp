// Serves a folder over SFTP on an ephemeral loopback port for the
// interoperability script. Prints "PORT <n>" once listening; ends when its
// standard input closes or on SIGTERM.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/core/Logger.h"
#include "ssh/SftpServer.h"
#include "ssh/tests/SftpTestHandler.h"

namespace {
// This is the type that a signal handler may write portably; the main loop polls it.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Log lines go to standard error, which leaves standard output to the PORT line that the script
// reads.
class StderrWriter : public plib::ILogEntryWriter {
public:
    StderrWriter() { SetMinLevel(0); }
    void WriteEntry(const plib::CLogEntry& e) override {
        fprintf(stderr, "%s\n", plib::CLogger::FormatEntry(e, false).ToNarrow().c_str());
    }
};
}  // namespace

// Returns 2 when a required option is absent, 1 when the port cannot be opened and 0 after a
// normal stop.
int main(int argc, char** argv) {
    std::string root, key, user = "test", pass = "secret";
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--verbose") {
            verbose = true;
            continue;
        }
        // Options other than --verbose take the next argument as their value. One at the very end
        // without a value stops the parsing, and an unknown one is skipped along with its value.
        if (i + 1 >= argc) break;
        std::string v = argv[++i];
        if (a == "--root") root = v;
        else if (a == "--key") key = v;
        else if (a == "--user") user = v;
        else if (a == "--pass") pass = v;
    }
    if (root.empty() || key.empty()) {
        fprintf(stderr, "usage: %s --root DIR --key FILE [--user U --pass P] [--verbose]\n", argv[0]);
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    // Without this, a write to a connection the peer has closed could kill the process instead of
    // returning an error.
    signal(SIGPIPE, SIG_IGN);
    // Set before the server is built, so that messages from its construction are logged too.
    if (verbose) plib::CLogger::GetInstance()->SetWriter(std::make_shared<StderrWriter>());
    auto server = std::make_unique<Ftp::CSftpServer>(plib::CInetAddress(u"127.0.0.1", 0), u"Test SFTP",
                                                     plib::TString(key), true);
    server->TcpSendBufferSize = 65536;
    server->SetHandler(std::make_shared<SftpTest::CTestHandler>(root, plib::TString(user), plib::TString(pass)));
    if (!server->IsListening()) {
        fprintf(stderr, "could not listen\n");
        return 1;
    }
    server->Start();
    printf("PORT %d\n", server->GetListeningPort());
    // Output to a pipe is buffered, so without the flush the script would wait for the port in
    // vain.
    fflush(stdout);
    while (!g_stop) {
        struct pollfd pfd = {0, POLLIN, 0};
        // The 200 ms limit bounds the delay when a signal arrives between the test of g_stop and
        // the poll.
        if (poll(&pfd, 1, 200) > 0) {
            char buf[64];
            // Input bytes are thrown away; end of file or a read error ends the loop.
            if (read(0, buf, sizeof(buf)) <= 0) break;
        }
    }
    server.reset();
    return 0;
}
