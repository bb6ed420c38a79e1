// One HTTP connection fed the input as the client's bytes: head splitting and
// parsing, Basic credentials, Range and If-Match, listings and multipart
// uploads, over the file-system handler in a private folder. Replies are
// discarded.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/ConfigPlatform.h"
#include "server/ftp/tests/TestFtpHandler.h"
#include "server/http/HttpServer.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

void ResetRoot(const std::string& root) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec))
        if (e.path().filename() != "data") std::filesystem::remove_all(e.path(), ec);
    std::filesystem::create_directory(root + "/sub", ec);
    std::ofstream(root + "/a.txt") << "0123456789abcdefghij";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static WexaFuzz::TempFolder folder;
    static auto handler = std::make_shared<FtpTest::CTestFtpHandler>(folder.path, u"test", u"secret");
    static Ftp::CHttpServer* server = [] {
        // The records the pages consult (settings, virtual folders) live in
        // the private folder too.
        config::SetDataFolder(plib::TString::FromUtf8(folder.path + "/data"));
        auto* s = new Ftp::CHttpServer(plib::CInetAddress(u"127.0.0.1", -1), u"Fuzz HTTP", CHttpSettings{},
                                       plib::TString(), plib::TString());
        s->SetHandler(handler);
        return s;
    }();
    ResetRoot(folder.path);

    const int threads = WexaFuzz::ThreadCount();
    {
        WexaFuzz::PeerConnection peer(data, size);
        if (!peer.Ok()) return 0;
        {
            Ftp::CHttpClientHandler session(*server);
            session.SetSocket(std::make_shared<plib::CIpSocket>(peer.ServerFd()));
            // On its own thread, as the server loop runs it: a stop then ends it.
            if (session.Start()) session.Wait(60000);
        }
    }
    WexaFuzz::WaitForThreads(threads);
    return 0;
}
