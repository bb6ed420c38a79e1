#pragma once
// Listener of the SFTP access points: an IPv4 TCP socket bound to a given
// address and port, or to a port on all interfaces. The listening socket is
// non-blocking; it is readable while a connection waits to be accepted.
#include <cstdint>

#include "runtime/HostAddress.h"
#include "ssh/Socket.h"

namespace SSH {

class ListeningSocket {
public:
    ListeningSocket() = default;
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    ~ListeningSocket();

    // An IPv4 address with its port (port 0: any free port).
    void SetBindAddress(const HostAddress& address);
    // All interfaces, this port.
    void SetPort(uint16_t port);

    // Throws AException when already listening, SocketErr or SystemError on
    // failure (the socket is reset first).
    void StartListening();
    // Hands over a pending connection; SystemError "accept()" 10035 when
    // none is waiting.
    void Accept(SOCKET& socketOut, HostAddress& peer);
    void GetWaitObjects(WaitObjectContainer& container, const char* callStack) const;
    void Reset();

    bool IsListening() const { return socket_ != INVALID_SOCKET; }
    SOCKET GetSocket() const { return socket_; }
    // The bound address and port (from getsockname).
    const HostAddress& GetLocalAddress() const { return local_; }

private:
    SOCKET socket_ = INVALID_SOCKET;
    bool hasAddress_ = false;
    HostAddress bindAddress_;
    uint16_t port_ = 0;
    HostAddress local_;
};

}  // namespace SSH
