// Connects the SFTP client to a server and runs a few blocking requests on
// a folder, printing one line per result, for tests that drive a real server:
//   SftpClientProbe host port user password host-key-file folder
#include <cryptopp/osrng.h>

#include <cstdio>
#include <cstdlib>

#include "sftp_client/SftpClientLoop.h"

namespace {
// Goes through a UTF-8 buffer and builds the result from its pointer and length, so the returned
// string owns its own bytes and can be handed to printf.
std::string U8(const ucs2string& s) {
    utf8string u;
    utf8string::FromUcs2(s, u);
    return std::string(u.data(), u.size());
}
ucs2string W(const std::string& s) { return ucs2string(utf8string(s)); }
}  // namespace

// Exit status 2 means a wrong argument count and 1 means no SFTP channel. Once the channel is up
// the result is 0 even if single requests fail, so a caller has to read the status numbers in the
// printed lines.
int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: SftpClientProbe host port user password host-key-file folder\n");
        return 2;
    }
    auto rng = std::make_shared<CryptoPP::AutoSeededRandomPool>();
    auto ts = std::make_shared<SSH::TransportState>(*rng);
    auto auth = std::make_shared<CSftpClienClientAuthenticator>();
    auto loop = std::make_shared<CSftpClientLoop>(rng, ts, auth, nullptr);
    loop->SetHostKeyFile(argv[5]);
    loop->Start(argv[1], uint16_t(std::atoi(argv[2])), argv[3], argv[4]);
    // The ready event is also set when an attempt ends without a channel, so the manager has to be
    // checked as well as the wait.
    if (!loop->GetChannelReadyEvent().Wait(30000) || !loop->GetClientManager()) {
        std::printf("failed %d %s\n", loop->GetResult().Code, loop->GetResult().Message.ToNarrow().c_str());
        return 1;
    }
    auto c = loop->GetClientManager();
    const uint32_t T = 10000;
    const std::string folder = argv[6];
    std::printf("version %u\n", c->GetVersion());
    std::printf("compression %s %s\n", ts->NegotiatedCompression(1).c_str(), ts->NegotiatedCompression(2).c_str());
    std::printf("mkdir %u\n", c->Mkdir(W(folder + "/Grüße ✓"), SFTP::Attrs(SFTP::SSH_FILEXFER_TYPE_DIRECTORY), T).code);
    std::string handle;
    // The flags add up to 0x1A, which is write, create and truncate, so a data.bin left by an
    // earlier run is emptied first.
    SFTP::SftpStatus st = c->Open(W(folder + "/Grüße ✓/data.bin"), SFTP::Attrs(), handle, T, 0x02 | 0x08 | 0x10);
    std::printf("open %u\n", st.code);
    // Repetitive data: the compressed stream carries far fewer bytes.
    std::string block(30000, 'z');
    std::printf("write %u\n", c->Write(handle, 0, block, T).code);
    std::printf("close %u\n", c->Close(handle, T).code);
    std::string dh;
    std::printf("opendir %u\n", c->OpenDir(W(folder), dh, T).code);
    std::vector<SFTP::NameEntry> entries;
    // Any status but OK ends the loop, be it the end of the listing or a failure. The entries are
    // read after the loop, so they have to survive the last call.
    while (c->ReadDir(dh, entries, T).code == SFTP::SSH_FX_OK) {
    }
    c->Close(dh, T);
    for (const auto& e : entries) {
        std::printf("entry %s|%s\n", U8(e.fileName).c_str(), U8(e.longName).c_str());
        std::printf("mode %s|%u|%o\n", U8(e.fileName).c_str(), unsigned(e.attrs.EffectiveType()),
                    e.attrs.hasPermissions ? unsigned(e.attrs.permissions) : 0u);
    }
    std::printf("rename %u\n", c->Rename(W(folder + "/Grüße ✓/data.bin"), W(folder + "/Grüße ✓/moved.bin"), T).code);
    std::printf("remove-missing %u\n", c->Remove(W(folder + "/nothing"), T).code);
    // The qualified name picks the base class's Stop even if a derived class overrides it. The
    // result is read afterwards, so the last line tells how the session ended.
    loop->plib::CThread::Stop(5000);
    std::printf("end %d\n", loop->GetResult().Code);
    return 0;
}
