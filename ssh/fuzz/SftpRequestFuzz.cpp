// The SFTP server fed the input as the data of one logged-on session
// channel: packet framing, INIT and every request's decoding and handling,
// over the file-system handler in a private folder. Replies are discarded.
#include <cryptopp/osrng.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "server/ftp/tests/TestFtpHandler.h"
#include "ssh/SftpSession.h"
#include "ssh/SshWire.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace SSH;
using SftpServerImplementation::CSftpChannel;
using SftpServerImplementation::CSftpServerAuthenticator;
using SftpServerImplementation::CSftpSessionManager;

namespace {
void ResetRoot(const std::string& root) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) std::filesystem::remove_all(e.path(), ec);
    std::filesystem::create_directory(root + "/sub", ec);
    std::ofstream(root + "/a.txt") << "0123456789abcdefghij";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static WexaFuzz::TempFolder folder;
    static auto handler = std::make_shared<FtpTest::CTestFtpHandler>(folder.path, u"test", u"secret");
    ResetRoot(folder.path);

    CryptoPP::AutoSeededRandomPool rng;
    auto ts = std::make_shared<TransportState>(rng);
    CSftpServerAuthenticator auth(handler);
    auth.session.UserName = u"test";
    auth.session.Password = u"secret";
    handler->Login(auth.session);
    auth.authenticated = true;
    CSftpSessionManager manager(ts, auth, handler);
    ts->serviceStarted = true;
    ts->SetInState(IN_SERVICE);
    ts->SetOutState(OUT_SERVICE);
    try {
        CryptoPP::ByteQueue none;
        auto* channel = static_cast<CSftpChannel*>(manager.NewResponderChannel("session", none));
        if (!channel) return 0;
        manager.AddChannel(channel);
        channel->state = Channel::OPEN;
        channel->sendWindow = 1u << 30;
        // In pieces of up to 4 KiB, as channel data messages bring them.
        size_t pos = 0;
        while (pos < size && channel->state == Channel::OPEN) {
            size_t piece = std::min<size_t>(size - pos, 4096);
            channel->Receive(data + pos, piece, false, 0);
            pos += piece;
            channel->ProcessInput();
            manager.InputIdle();
            for (int round = 0; round < 8 && manager.ChannelsWantToSend(); ++round) manager.ChannelPass(false);
            manager.Output().clear();
        }
    } catch (...) {
        // A fault of the peer ends the channel or the connection.
    }
    return 0;
}
