#pragma once
// The SSH library's TCP socket helpers: socket creation, the error the
// socket layer throws, and a poll-based wait container (Debian's Crypto++
// no longer ships its socket and wait-object classes).
#include <cryptopp/cryptlib.h>

#include <string>
#include <vector>

namespace SSH {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// "Socket: " + operation + " operation failed with error " + code, where
// code is the Winsock error number.
class SocketErr : public CryptoPP::OS_Error {
public:
    SocketErr(const std::string& operation, int error);
};

// A new IPv4 TCP socket (close-on-exec), or INVALID_SOCKET with errno set.
SOCKET CreateTcpSocket();
// How sockets are made: "socket", or "not initialized" before the first call.
const char* CreateTcpSocketMethod();

// Descriptors a thread waits on together, each with the call-stack label of
// whoever added it.
class WaitObjectContainer {
public:
    struct Entry {
        int fd;
        short events;
        std::string label;
    };

    void AddReadFd(int fd, const char* callStack) { entries_.push_back({fd, kRead, callStack ? callStack : ""}); }
    void AddWriteFd(int fd, const char* callStack) { entries_.push_back({fd, kWrite, callStack ? callStack : ""}); }
    void Clear() { entries_.clear(); }
    const std::vector<Entry>& Entries() const { return entries_; }
    // Waits until one descriptor is ready; false when the time ran out.
    // A negative time-out waits without end.
    bool Wait(int timeoutMs);

    static constexpr short kRead = 0x001;   // POLLIN
    static constexpr short kWrite = 0x004;  // POLLOUT

private:
    std::vector<Entry> entries_;
};

}  // namespace SSH
