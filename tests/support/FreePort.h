#pragma once
// A free loopback port for a test's server that binds it later. The kernel's
// pick is only free now: test processes running side by side could be handed
// the same port before either binds it. So every test process of the machine
// (these and tests/support/wexa_instance.py alike) records the ports it was
// given in one list, under a file lock, and none is handed out twice within
// a quarter of an hour. The ports come from a band below the kernel's
// ephemeral range, as wexa_instance.py draws them: a port of that range can
// be taken between the draw and the server's bind by any test's outgoing
// connection or bind to port 0, which no list can hold back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>

namespace testsupport {

// Binds the loopback port (0: the kernel picks one) and answers the port
// bound, 0 when the bind failed.
inline int BindLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int bound = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        bound = ntohs(a.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return bound;
}

inline int KernelFreePort() { return BindLoopback(0); }

// Below the kernel's ephemeral ports and the servers' default passive ports
// just under them; {0, 0} when there is no room and the kernel draws.
inline std::pair<int, int> TestPortBand() {
    int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> low)) low = 32768;
    const int top = std::min(20000, low - 2048);
    return top > 11000 ? std::make_pair(10000, top) : std::make_pair(0, 0);
}

inline int MachineFreePort() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string list = std::string(tmp && *tmp ? tmp : "/tmp") + "/wexa-test-ports";
    int lock = ::open((list + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    const double now = static_cast<double>(std::time(nullptr));
    std::map<int, std::string> recent;
    {
        std::ifstream in(list);
        int port;
        std::string at;
        while (in >> port >> at)
            if (now - std::atof(at.c_str()) < 900) recent[port] = at;
    }
    int port = 0;
    const auto [first, last] = TestPortBand();
    std::mt19937 draw(std::random_device{}());
    for (int i = 0; i < (first ? 200 : 0) && port == 0; ++i) {
        const int candidate = std::uniform_int_distribution<int>(first, last - 1)(draw);
        if (!recent.count(candidate)) port = BindLoopback(candidate);
    }
    for (int i = 0; i < 100 && port == 0; ++i) {
        port = KernelFreePort();
        if (recent.count(port)) port = 0;
    }
    if (port == 0) port = KernelFreePort();
    recent[port] = std::to_string(static_cast<long long>(now));
    {
        std::ofstream out(list + ".new", std::ios::trunc);
        for (const auto& [p, at] : recent) out << p << ' ' << at << '\n';
    }
    std::rename((list + ".new").c_str(), list.c_str());
    if (lock >= 0) ::close(lock);
    return port;
}

}  // namespace testsupport
