/*
 * Makes plain IPv4 TCP sockets, with a flag that remembers the first attempt, and waits with poll
 * on the descriptors a container has gathered.
 */
#include "ssh/Socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>

namespace SSH {

namespace {
std::atomic<bool> g_socketUsed{false};
}

SocketErr::SocketErr(const std::string& operation, int error)
    : CryptoPP::OS_Error(IO_ERROR, "Socket: " + operation + " operation failed with error " + std::to_string(error),
                         operation, error) {}

SOCKET CreateTcpSocket() {
    // There is no provider catalogue to pick from: always the plain call.
    g_socketUsed = true;
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

const char* CreateTcpSocketMethod() { return g_socketUsed ? "socket" : "not initialized"; }

bool WaitObjectContainer::Wait(int timeoutMs) {
    std::vector<pollfd> fds;
    fds.reserve(entries_.size());
    for (const auto& e : entries_) fds.push_back(pollfd{e.fd, e.events, 0});
    for (;;) {
        int rc = poll(fds.data(), fds.size(), timeoutMs);
        // A signal that breaks off poll is not a time-out, so the wait starts again.
        if (rc < 0 && errno == EINTR) continue;
        // Error and hang-up events count as ready too; a failed poll answers false.
        return rc > 0;
    }
}

}  // namespace SSH
