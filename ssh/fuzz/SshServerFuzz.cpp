// The server side of the SSH transport fed the input as the client's bytes.
// The first byte picks where the connection stands: 0 from the
// identification line through key-exchange messages, 1 in service before
// logon (user authentication), 2 logged on (channels, their requests, the
// SFTP subsystem). The later two use the pass-through algorithms, as a real
// connection does before its first NEWKEYS, so unencrypted packets reach the
// handlers. Output is discarded.
#include <cryptopp/osrng.h>

#include <cstdint>
#include <memory>
#include <string>

#include "server/ftp/tests/TestFtpHandler.h"
#include "ssh/KeyExchange.h"
#include "ssh/SftpSession.h"
#include "ssh/SshWire.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace SSH;
using SftpServerImplementation::CSftpServerAuthenticator;
using SftpServerImplementation::CSftpSessionManager;

namespace {
std::shared_ptr<Signer>& HostKey() {
    static std::shared_ptr<Signer> signer;
    return signer;
}
}  // namespace

// The host key is made before the first input, so its time counts for none.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CryptoPP::AutoSeededRandomPool rng;
    HostKey() = Signer::Generate("ssh-rsa", rng);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static WexaFuzz::TempFolder folder;
    static auto handler = std::make_shared<FtpTest::CTestFtpHandler>(folder.path, u"test", u"secret");
    if (!HostKey()) LLVMFuzzerInitialize(nullptr, nullptr);
    Signer* signer = HostKey().get();

    CryptoPP::AutoSeededRandomPool rng;
    auto ts = std::make_shared<TransportState>(rng);
    ts->SetProtocolSide(2);
    CSftpServerAuthenticator auth(handler);
    CSftpSessionManager manager(ts, auth, handler);
    ServerDhKexHandler kex;
    ts->AddSigner(signer);
    ts->AddKexHandler(&kex);

    const uint8_t mode = data[0] % 3;
    if (mode == 0) {
        manager.SendIdentification(Manager::BuildIdentification("Fuzz SFTP Server", false));
    } else {
        ts->peerVersion.line = "SSH-2.0-OpenSSH_9.2p1 Debian-2";
        ts->serviceStarted = true;
        ts->SetInState(IN_SERVICE);
        ts->SetOutState(OUT_SERVICE);
        if (mode == 2) {
            auth.session.UserName = u"test";
            auth.session.Password = u"secret";
            handler->Login(auth.session);
            auth.authenticated = true;
        }
    }
    manager.Output().clear();
    try {
        // In pieces, as a socket would hand them over.
        size_t pos = 1;
        while (pos < size) {
            size_t piece = std::min<size_t>(size - pos, 1 + (data[pos] & 0x3f) * 64);
            manager.PutInput(data + pos, piece);
            pos += piece;
            manager.InputIdle();
            for (int round = 0; round < 4 && manager.ChannelsWantToSend(); ++round) manager.ChannelPass(false);
            manager.Output().clear();
        }
    } catch (...) {
        // Every fault of the peer ends the connection by an exception.
    }
    return 0;
}
