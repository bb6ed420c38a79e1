// The SFTP client's SSH connection (the loop object, its key exchange,
// host-key check and logon) fed the input as the server's bytes. The first
// byte picks where the connection stands:
//   0  from the server's identification line on: KEXINIT, the group and the
//      DH reply with host key and signature, raw;
//   1  after NEWKEYS with the pass-through algorithms, waiting for the service
//      accept: logon replies, channel confirmation, SFTP channel data, raw
//      packets;
//   2  after a real key exchange with an in-process server that signs with a
//      test key the client has pinned: the rest of the input is a run of
//      messages (two length bytes each) that this server encrypts and sends.
// Output is discarded.
#include <cryptopp/osrng.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sftp_client/HostKeyStore.h"
#include "sftp_client/SftpClientLoop.h"
#include "ssh/KeyExchange.h"
#include "ssh/Manager.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// Drops every entry before anything is made of it.
class NullWriter : public plib::ILogEntryWriter {
public:
    NullWriter() { SetMinLevel(100); }
    void WriteEntry(const plib::CLogEntry&) override {}
};

// The in-process server of mode 2: only its key exchange and its encoder.
class KexServer : public SSH::Manager {
public:
    using SSH::Manager::Manager;
    SSH::Channel* NewResponderChannel(const std::string&, SSH::BT&) override { return nullptr; }
};

struct Fixture {
    WexaFuzz::TempFolder folder;
    std::string hostKeyFile;
    std::shared_ptr<SSH::Signer> signer;
    std::shared_ptr<plib::CLogger> logger;
};

// A 1024-bit RSA key keeps each mode-2 exchange short; the client pins it
// once, so the check passes as it does for a known server.
Fixture& Shared() {
    static Fixture* f = [] {
        auto* made = new Fixture;
        // Kept to the end of the process, for the threads that may still use
        // it; its folder goes then.
        static const std::string folder = made->folder.path;
        std::atexit([] {
            std::error_code ec;
            if (folder != "/tmp") std::filesystem::remove_all(folder, ec);
        });
        CryptoPP::AutoSeededRandomPool rng;
        made->signer = SSH::Signer::Generate("ssh-rsa", rng, 1024);
        made->hostKeyFile = made->folder.path + "/SftpHostKeys";
        std::string known;
        SFTP::HostKeyStore(made->hostKeyFile)
            .Check("127.0.0.1", 22, "ssh-rsa", made->signer->EncodePublicKey(), known);
        made->logger = std::make_shared<plib::CLogger>(u"fuzz");
        made->logger->SetWriter(std::make_shared<NullWriter>());
        return made;
    }();
    return *f;
}

// What the loop's own thread does between reads, without the socket.
// Once the SFTP session is up, two requests wait for replies.
void Round(CSftpClientLoop& client, bool& asked) {
    client.InputIdle();
    client.OnAfterChannelRound();
    auto channel = client.GetClientManager();
    if (channel && channel->HasNegotiated() && !asked) {
        asked = true;
        channel->SendRealPath(1, ".");
        channel->SendOpenDir(2, "/");
    }
    for (int round = 0; round < 4 && client.ChannelsWantToSend(); ++round) client.ChannelPass(false);
    client.Output().clear();
}

// Client and server talk until the client has the server's NEWKEYS.
bool Exchange(CSftpClientLoop& client, SSH::Manager& server) {
    for (int step = 0; step < 16; ++step) {
        std::string toServer;
        toServer.swap(client.Output());
        if (!toServer.empty()) server.PutInput(reinterpret_cast<const uint8_t*>(toServer.data()), toServer.size());
        std::string toClient;
        toClient.swap(server.Output());
        if (!toClient.empty()) client.PutInput(reinterpret_cast<const uint8_t*>(toClient.data()), toClient.size());
        if (client.Transport().InState() == SSH::WAITING_FOR_SERVICE_ACCEPT) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Shared();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Fixture& fx = Shared();
    auto rng = std::make_shared<CryptoPP::AutoSeededRandomPool>();
    auto ts = std::make_shared<SSH::TransportState>(*rng);
    ts->SetProtocolSide(1);
    auto auth = std::make_shared<CSftpClienClientAuthenticator>(fx.logger);
    auth->SetCredentials("test", "secret");
    const uint8_t mode = data[0] % 3;

    // The server of mode 2 outlives the client that points at nothing of it.
    auto serverTs = std::make_shared<SSH::TransportState>(*rng);
    serverTs->SetProtocolSide(2);
    SSH::ServerAuthenticator serverAuth;
    KexServer server(serverAuth, serverTs);
    SSH::ServerDhKexHandler serverKex;
    serverTs->AddSigner(fx.signer.get());
    serverTs->AddKexHandler(&serverKex);

    CSftpClientLoop client(rng, ts, auth, fx.logger);
    client.SetHostKeyFile(fx.hostKeyFile);
    try {
        // Where the checked key belongs: the host the key was pinned for.
        client.SetTarget("127.0.0.1", 22);
        if (mode == 0) {
            client.SendIdentification(SSH::Manager::BuildIdentification("WexaSftpClient", false));
            client.SendKexInit(false);
        } else if (mode == 1) {
            ts->peerVersion.line = "SSH-2.0-OpenSSH_9.2p1 Debian-2";
            ts->kexCount = 1;
            ts->firstKexDone = true;
            ts->SetOutState(SSH::NEWKEYS_SENT);
            ts->SetInState(SSH::WAITING_FOR_SERVICE_ACCEPT);
        } else {
            server.SendIdentification(SSH::Manager::BuildIdentification("FuzzServer", false));
            client.SendIdentification(SSH::Manager::BuildIdentification("WexaSftpClient", false));
            client.SendKexInit(false);
            if (!Exchange(client, server)) return 0;
        }
        client.Output().clear();
        size_t pos = 1;
        bool asked = false;
        while (pos < size) {
            // A piece of the input: two length bytes, then the bytes.
            size_t n = pos + 1 < size ? (size_t(data[pos]) << 8 | data[pos + 1]) : 0;
            pos = std::min(size, pos + 2);
            n = std::min(n, size - pos);
            if (mode == 2) {
                // One message, encrypted by the server.
                server.SendPayload(std::string(reinterpret_cast<const char*>(data + pos), n));
                std::string bytes;
                bytes.swap(server.Output());
                client.PutInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            } else {
                // Bytes as one read from the socket would bring them.
                client.PutInput(data + pos, n);
            }
            pos += n;
            Round(client, asked);
        }
    } catch (...) {
        // Every fault of the server ends the connection by an exception.
    }
    return 0;
}
