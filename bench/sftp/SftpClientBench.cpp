// One SFTP download (or, with "upload" last, an upload of local to remote)
// with the client library's transfer engine, timed from the first request to
// the last byte written (connection set-up excluded):
//   SftpClientBench host port user password host-key-file remote local cipher mac [upload]
// Prints "BYTES <n> SECONDS <t>".
#include <cryptopp/osrng.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sftp_client/SftpClientLoop.h"
#include "sftp_client/SftpTransfer.h"

namespace {

ucs2string W(const std::string& s) { return ucs2string(utf8string(s)); }

struct Result : SFTP::TransferInterface {
    uint64_t moved = 0;
    bool failed = false;
    std::string why;
    bool OnFailure(const FailureInfo& f) override
    {
        if (f.fatal) {
            failed = true;
            for (char16_t c : f.text) why += static_cast<char>(c);
        }
        return true;
    }
    bool OnFinished(const FinishInfo& f) override
    {
        moved = f.bytesMoved;
        failed = failed || f.aborted;
        return true;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const bool upload = argc == 11 && std::string(argv[10]) == "upload";
    if (argc != 10 && !upload) {
        std::fprintf(stderr,
                     "usage: SftpClientBench host port user password host-key-file remote local cipher mac [upload]\n");
        return 2;
    }
    auto rng = std::make_shared<CryptoPP::AutoSeededRandomPool>();
    auto ts = std::make_shared<SSH::TransportState>(*rng);
    auto auth = std::make_shared<CSftpClienClientAuthenticator>();
    auto loop = std::make_shared<CSftpClientLoop>(rng, ts, auth, nullptr);
    // After the loop: it puts its own preferences on the transport state.
    ts->SetEncryptionAlgorithms(argv[8]);
    ts->SetMacAlgorithms(argv[9]);
    ts->SetCompressionAlgorithms("none");
    loop->SetHostKeyFile(argv[5]);
    loop->Start(argv[1], uint16_t(std::atoi(argv[2])), argv[3], argv[4]);
    if (!loop->GetChannelReadyEvent().Wait(30000) || !loop->GetClientManager()) {
        std::fprintf(stderr, "connect failed %d %s\n", loop->GetResult().Code, loop->GetResult().Message.ToNarrow().c_str());
        return 1;
    }
    Result r;
    SFTP::TransferParam param(upload ? SFTP::kTransferUpload : SFTP::kTransferDownload, W(argv[7]), W(argv[6]));
    auto start = std::chrono::steady_clock::now();
    loop->GetClientManager()->Transfer(param, r);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    loop->plib::CThread::Stop(5000);
    if (r.failed) {
        std::fprintf(stderr, "transfer failed: %s\n", r.why.c_str());
        return 1;
    }
    std::printf("BYTES %llu SECONDS %.3f\n", static_cast<unsigned long long>(r.moved), seconds);
    return 0;
}
