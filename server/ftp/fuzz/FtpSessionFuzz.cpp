// One FTP control connection fed the input as the client's bytes: the line
// splitter, the verb table and every verb that needs no data connection,
// over the file-system handler in a private folder. Replies are discarded.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "server/ftp/FtpServer.h"
#include "server/ftp/tests/TestFtpHandler.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// Verbs that listen, connect or wait for a data connection; the session would
// only sit in its time-outs, so their lines are left out.
bool NeedsDataConnection(const std::string& line) {
    std::string verb;
    for (char c : line) {
        if (c == ' ' || c == '\r') break;
        verb += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return verb == "PASV" || verb == "EPSV" || verb == "LIST" || verb == "RETR" || verb == "STOR" ||
           verb == "APPE" || verb == "STOU";
}

std::string WithoutDataVerbs(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size), out;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t end = in.find('\n', pos);
        size_t next = end == std::string::npos ? in.size() : end + 1;
        std::string line = in.substr(pos, next - pos);
        if (!NeedsDataConnection(line)) out += line;
        pos = next;
    }
    return out;
}

void ResetRoot(const std::string& root) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) std::filesystem::remove_all(e.path(), ec);
    std::filesystem::create_directory(root + "/sub", ec);
    std::ofstream(root + "/a.txt") << "hello\r\nworld\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static WexaFuzz::TempFolder folder;
    static auto handler = std::make_shared<FtpTest::CTestFtpHandler>(folder.path, u"test", u"secret");
    static Ftp::CFtpServer* server = [] {
        auto* s = new Ftp::CFtpServer(plib::CInetAddress(u"127.0.0.1", -1), u"Fuzz FTP");
        s->SetHandler(handler);
        return s;
    }();
    ResetRoot(folder.path);

    std::string input = WithoutDataVerbs(data, size);
    const int threads = WexaFuzz::ThreadCount();
    {
        WexaFuzz::PeerConnection peer(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        if (!peer.Ok()) return 0;
        {
            Ftp::CFtpServerLoopClientHandler session(*server);
            session.SetSocket(std::make_shared<plib::CIpSocket>(peer.ServerFd()));
            // On its own thread, as the server loop runs it: a stop then ends it.
            if (session.Start()) session.Wait(60000);
        }
    }
    WexaFuzz::WaitForThreads(threads);
    return 0;
}
