#pragma once
// A free loopback port for a test's server that binds it later. The kernel's
// pick is only free now: test processes running side by side could be handed
// the same port before either binds it. So every test process of the machine
// (these and tests/support/wexa_instance.py alike) records the ports it was
// given in one list, under a file lock, and none is handed out twice within
// a quarter of an hour.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

namespace testsupport {

inline int KernelFreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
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
    for (int i = 0; i < 100; ++i) {
        port = KernelFreePort();
        if (!recent.count(port)) break;
    }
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
