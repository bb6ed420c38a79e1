/*
 * Opens one IPv4 listening socket, hands out its connections and closes it. SetBindAddress or
 * SetPort picks the target, StartListening builds the socket from it, and Accept then takes one
 * connection per call, with GetWaitObjects telling a wait loop what to watch. Reset also forgets
 * the chosen target, so it has to be set again before the next StartListening.
 */
#include "ssh/ListeningSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/Exceptions.h"
#include "runtime/WinErrorMap.h"

namespace SSH {

namespace {
int LastSocketError() { return static_cast<int>(rterr::FromSocketErrno(errno)); }
}  // namespace

ListeningSocket::~ListeningSocket() {
    // Reset throws when close fails, and an exception leaving a destructor would end the process.
    try {
        Reset();
    } catch (...) {
    }
}

void ListeningSocket::SetBindAddress(const HostAddress& address) {
    bindAddress_ = address;
    hasAddress_ = true;
}

void ListeningSocket::SetPort(uint16_t port) {
    hasAddress_ = false;
    port_ = port;
}

void ListeningSocket::StartListening() {
    if (socket_ != INVALID_SOCKET)
        throw AException("StartListening() should not be called more than once without a call to Reset()");
    try {
        socket_ = CreateTcpSocket();
        if (socket_ == INVALID_SOCKET) throw SocketErr(CreateTcpSocketMethod(), LastSocketError());
        int one = 1;
        setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa;
        if (hasAddress_) {
            if (!bindAddress_.ToSockaddr(sa)) throw SocketErr("bind", 10049);
        } else {
            memset(&sa, 0, sizeof(sa));
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_ANY);
            sa.sin_port = htons(port_);
        }
        if (bind(socket_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) throw SocketErr("bind", LastSocketError());
        if (listen(socket_, SOMAXCONN) != 0) throw SocketErr("listen", LastSocketError());
        // Non-blocking, so that Accept cannot hang when a connection seen by the wait is gone
        // again before it is taken.
        int flags = fcntl(socket_, F_GETFL);
        if (flags < 0 || fcntl(socket_, F_SETFL, flags | O_NONBLOCK) != 0)
            throw SystemError("fcntl()", rterr::FromErrno(errno));
        sockaddr_in bound;
        socklen_t len = sizeof(bound);
        // With port 0 the system picks the port, and this is where the real one becomes known.
        if (getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &len) == 0) local_.SetFromSockaddr(bound);
    } catch (...) {
        Reset();
        throw;
    }
}

void ListeningSocket::Accept(SOCKET& socketOut, HostAddress& peer) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    int s;
    do {
        // On Linux the new socket does not inherit O_NONBLOCK from the listener, so it is handed
        // over blocking.
        s = accept4(socket_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) throw SystemError("accept()", 10035);
        throw SocketErr("accept", LastSocketError());
    }
    socketOut = s;
    peer.SetFromSockaddr(sa);
}

void ListeningSocket::GetWaitObjects(WaitObjectContainer& container, const char* callStack) const {
    if (socket_ != INVALID_SOCKET) container.AddReadFd(socket_, "ListeningSocket::GetWaitObjects()");
}

void ListeningSocket::Reset() {
    hasAddress_ = false;
    port_ = 0;
    local_.Clear();
    if (socket_ == INVALID_SOCKET) return;
    SOCKET s = socket_;
    // Cleared before close, so a failing close still leaves the object reset and the descriptor is
    // not closed twice.
    socket_ = INVALID_SOCKET;
    if (close(s) != 0) throw SocketErr("closesocket", LastSocketError());
}

}  // namespace SSH
