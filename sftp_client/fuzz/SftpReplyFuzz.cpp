// The SFTP client channel fed the input as the server's channel data: VERSION
// with extensions, then STATUS, HANDLE, DATA, NAME, ATTRS and extended replies
// to requests it has outstanding. The first byte picks the version asked for
// (1 to 6). Output is discarded.
#include <cryptopp/osrng.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sftp_client/SftpcManager3.h"
#include "ssh/Manager.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace SFTP;

namespace {

class NullManager : public SSH::Manager {
public:
    using SSH::Manager::Manager;
    SSH::Channel* NewResponderChannel(const std::string&, SSH::BT&) override { return nullptr; }
};

class FuzzChannel : public SftpcManager3 {
public:
    using SftpcManager3::SftpcManager3;
    void OnSessionReady() override {}
    void Message(const ucs2string&, bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CryptoPP::AutoSeededRandomPool rng;
    auto ts = std::make_shared<SSH::TransportState>(rng);
    ts->SetProtocolSide(1);
    ts->peerVersion.line = "SSH-2.0-OpenSSH_9.2p1 Debian-2";
    SSH::ServerAuthenticator auth;
    NullManager manager(auth, ts);
    FuzzChannel channel(manager, 1 + data[0] % 6);
    channel.deleteWithManager = false;
    try {
        channel.SendInit(1 + data[0] % 6);
        // In pieces, as channel data messages bring them; requests go out
        // once the version is known, so replies find callers waiting.
        size_t pos = 1;
        bool asked = false;
        while (pos < size) {
            size_t piece = std::min<size_t>(size - pos, 1024);
            channel.FeedInput(std::string(reinterpret_cast<const char*>(data + pos), piece));
            pos += piece;
            if (channel.HasNegotiated() && !asked) {
                asked = true;
                Attrs attrs(SSH_FILEXFER_TYPE_REGULAR);
                channel.SendOpen(1, "/a.txt", 1, attrs);
                channel.SendRead(2, "h", 0, 32768);
                channel.SendOpenDir(3, "/");
                channel.SendReadDir(4, "d");
                channel.SendStat(5, "/a.txt", 0xff);
                channel.SendRealPath(6, ".");
                channel.SendExtended(7, "statvfs@openssh.com", "/");
                channel.SendReadLink(8, "/l");
            }
            channel.TakeQueued();
        }
    } catch (...) {
        // A protocol error ends the session.
    }
    return 0;
}
