// The FTP client fed the input as what a server says. The first two bytes
// (big-endian) give the length of the control-connection part: the replies
// the reply reader gets through logon, FEAT and a few commands. The rest is a
// listing, one entry a line, through the listing parser (Unix and DOS forms).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/FtpClient.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// The logon of OpenSession without its waits for late lines (with a peer
// that has closed they only wait out their time): the same reader and
// decoder, with no wait.
class FuzzFtpClient : public Ftp::CFtpClient {
public:
    Ftp::ErrorCode Open(const std::shared_ptr<plib::CIpSocket>& socket) {
        m_Socket = socket;
        std::vector<uint8_t> welcome;
        ReceiveLine(welcome, m_Timeout);
        DecodeReply(welcome);
        ReadPendingLines(0);
        Ftp::ErrorCode login = Login(u"test", u"secret");
        if (!login.IsSuccess()) return login;
        SetTranslationMode(Binary);
        RequestFeatures();
        return Ftp::ErrorCode(Ftp::ErrorCode::Complete);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t control = std::min<size_t>(size - 2, (size_t(data[0]) << 8) | data[1]);
    const uint8_t* replies = data + 2;
    {
        WexaFuzz::PeerConnection peer(replies, control);
        if (!peer.Ok()) return 0;
        FuzzFtpClient client;
        client.SetTimeout(1000);
        auto socket = std::make_shared<plib::CIpSocket>(peer.ServerFd());
        if (client.Open(socket).IsSuccess()) {
            plib::TString folder;
            client.GetCurrentDirectory(folder);
            client.SendCustomCommand(u"SITE HELP");
            client.CreateDirectory(u"/new");
            client.RenameFile(u"/new", u"/old");
        }
        socket->Close();
        socket.reset();
    }

    std::vector<plib::TString> lines;
    std::string listing(reinterpret_cast<const char*>(replies + control), size - 2 - control), line;
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        if (end == std::string::npos) end = listing.size();
        lines.push_back(plib::TString::FromUtf8(std::string_view(listing).substr(pos, end - pos)));
        pos = end + 1;
    }
    Ftp::FileList records = Ftp::CFtpClient::ParseListing(lines);
    (void)records;
    return 0;
}
