// The proxy negotiation of an outgoing connection fed the input as what the
// proxy answers. The first byte picks SOCKS4, SOCKS5 or HTTP CONNECT, a
// numeric or named target and whether credentials are sent.
#include <poll.h>

#include <cstdint>
#include <string>

#include "sftp_client/ProxyNegotiator.h"
#include "tests/fuzz/FuzzSupport.h"

using SFTP::ProxyNegotiator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    WexaFuzz::PeerConnection peer(data + 1, size - 1);
    if (!peer.Ok()) return 0;
    const int fd = peer.ServerFd();
    {
        HostAddress target = (choice & 4) ? HostAddress(std::string("files.example.org"), 22)
                                          : HostAddress(0x7f000001u, 22);
        std::string user = (choice & 8) ? std::string("proxyuser") : std::string();
        ProxyNegotiator::Decipher password;
        if (choice & 16)
            password = [](std::string& plain, std::string&) {
                plain = "proxypass";
                return true;
            };
        ProxyNegotiator negotiator((choice & 3) % 3, target, user, password);
        negotiator.SetTimeLimit(0);
        negotiator.Start();
        // The peer has sent all and closed its side, so every wait ends soon.
        for (int round = 0; round < 100000; ++round) {
            if (negotiator.Process(fd) != ProxyNegotiator::kInProgress) break;
            struct pollfd p = {fd, POLLIN, 0};
            if (negotiator.GetPhase() != ProxyNegotiator::PS_WAITINPUT) p.events = POLLOUT;
            if (::poll(&p, 1, 1000) <= 0) break;
        }
    }
    ::close(fd);
    return 0;
}
