/*
 * Drives one TCP connection attempt as a state machine that the owner steps by calling Process.
 * Each step falls through to the next while nothing has to be waited for, so one call can go from
 * a finished name lookup to an open connection. The first lookup finds the address to connect to,
 * the proxy's or the target's; a second one, for a target behind a proxy, runs on request.
 * Failures go through SetError, which ends the attempt in FAILED and keeps context, code and text
 * for the owner.
 */
#include "sftp_client/ConnectingSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/core/WinError.h"
#include "runtime/WinErrorMap.h"

namespace SFTP {

namespace {
int64_t SystemNow() { return int64_t(::time(nullptr)); }
}  // namespace

// RestartTimer and PhaseTimedOut both read the clock through this pointer, so a replacement
// affects the start and the check of a phase alike.
int64_t (*ConnectingSocket::Now)() = SystemNow;

NetAddress NetAddress::FromHost(const std::string& host, uint16_t port) {
    NetAddress a;
    a.port = port;
    struct in_addr in;
    // Only the plain dotted form counts as numeric.
    int dots = 0;
    bool plain = !host.empty();
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') plain = false;
    }
    if (plain && dots == 3 && ::inet_pton(AF_INET, host.c_str(), &in) == 1) {
        a.type = IP4;
        a.bytes.assign(reinterpret_cast<const char*>(&in.s_addr), 4);
    } else {
        a.type = DNSNAME;
        a.bytes = host;
    }
    return a;
}

ConnectingSocket::ConnectingSocket() = default;

// The socket belongs to this object to the end: SetError leaves it open and it is closed here. A
// caller that uses GetSocket must keep the object alive as long as it uses the descriptor.
ConnectingSocket::~ConnectingSocket() {
    if (m_socket >= 0) {
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
    }
    std::fill(m_sendBuffer.begin(), m_sendBuffer.end(), '\0');
    if (m_resolver) m_resolver->Release();
}

// storedPassword is kept as a pointer and read when the negotiation starts, so the string has to
// live until then. Null means that there is no password.
void ConnectingSocket::SetProxy(int type, const NetAddress& proxy, const std::string& userName,
                                const std::string* storedPassword, PasswordDecipher decipher) {
    m_proxyType = type;
    m_proxy = proxy;
    m_proxyUser = userName;
    m_proxyPassword = storedPassword;
    m_decipher = decipher;
}

// An empty message is replaced by one built from the context and the system text for code; the
// socket() and connect failures rely on that.
void ConnectingSocket::SetError(const std::string& context, uint32_t code, const std::string& message) {
    m_state = FAILED;
    std::fill(m_sendBuffer.begin(), m_sendBuffer.end(), '\0');
    m_sendBuffer.clear();
    m_errorContext = context;
    m_errorCode = code;
    m_errorMessage = message.empty() ? context + " failed: " + plib::GetSystemErrorText(code).ToNarrow() : message;
}

void ConnectingSocket::RestartTimer() { m_phaseStart = Now(); }

// The reference taken by AddRef is this object's own and is given back by the next StartResolver
// or by the destructor. Each lookup restarts the timer, so a target lookup gets its full time
// after the proxy lookup.
void ConnectingSocket::StartResolver(const std::string& host) {
    auto* r = new ThreadFinal<SSH::ResolveHostName>();
    r->AddRef();
    if (m_resolver) m_resolver->Release();
    m_resolver = r;
    r->SetHost(host);
    r->Start();
    RestartTimer();
}

bool ConnectingSocket::StartConnect() {
    // A repeated call puts the object into FAILED whatever state it was in, even CONNECTED.
    if (m_state != NOT_STARTED) {
        SetError("StartConnect()", E_FAIL_CODE, "StartConnect() cannot be called more than once on the same object");
        return true;
    }
    if (m_target.type != NetAddress::IP4 && m_target.type != NetAddress::DNSNAME) {
        SetError("StartConnect()", E_INVALIDARG_CODE, "StartConnect() - target address type must be IP4 or DNSNAME");
        return true;
    }
    if (m_proxy.type != NetAddress::NONE && m_proxy.type != NetAddress::IP4 && m_proxy.type != NetAddress::DNSNAME) {
        SetError("StartConnect()", E_INVALIDARG_CODE,
                 "StartConnect() - proxy address type must be IP4, DNSNAME, or NONE");
        return true;
    }
    // With a proxy set, the socket goes to the proxy's address and port; the target's then serve
    // the tunnel request.
    m_connectTo = m_proxy.type != NetAddress::NONE ? m_proxy : m_target;
    if (m_connectTo.type == NetAddress::IP4) {
        std::memcpy(m_connectToAddr, m_connectTo.bytes.data(), 4);
        m_state = CONNECT_TO_KNOWN;
        // A numeric address needs no lookup, so the attempt runs on at once and may already end
        // inside this call.
        return Process();
    }
    try {
        StartResolver(m_connectTo.bytes);
    } catch (const std::exception& e) {
        SetError("Resolving connect-to address", E_FAIL_CODE, e.what());
        return true;
    }
    m_state = RESOLVING;
    return false;
}

bool ConnectingSocket::PhaseTimedOut(const char* what) {
    // Whole seconds are compared and the limit itself still passes: a phase begun at 100 goes on
    // at 130 and fails at 131.
    if (Now() - m_phaseStart <= kPhaseLimitSeconds) return false;
    SetError("Checking connect state", E_FAIL_CODE, std::string("Connection attempt timed out while ") + what);
    return true;
}

void ConnectingSocket::ConnectNow() {
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        SetError("socket()", rterr::FromSocketErrno(errno), "");
        return;
    }
    ::fcntl(m_socket, F_SETFL, ::fcntl(m_socket, F_GETFL) | O_NONBLOCK);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_connectTo.port);
    std::memcpy(&sa.sin_addr, m_connectToAddr, 4);
    RestartTimer();
    if (::connect(m_socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        EnterProxyOrConnected();
        return;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the system goes on
    // connecting too, so both cases are followed up by poll in CONNECTING instead of a second
    // connect.
    if (errno != EINPROGRESS && errno != EINTR) {
        SetError("Connect()", rterr::FromSocketErrno(errno), "");
        return;
    }
    m_state = CONNECTING;
}

void ConnectingSocket::EnterProxyOrConnected() {
    if (m_proxy.type == NetAddress::NONE) {
        m_state = CONNECTED;
        return;
    }
    // The negotiation gets a limit of its own, one for all its round trips, since the timer is not
    // restarted between them.
    RestartTimer();
    m_state = NEGOTIATING;
    m_proxyPhase = PS_ACTOUTPUT;
}

bool ConnectingSocket::Process() {
    // The blocks below stand in the order of the states and each tests m_state anew, so a block
    // that moves the state on lets the next one run in the same call.
    if (m_state == CONNECTED || m_state == FAILED) return true;
    if (m_state == RESOLVING) {
        if (!m_resolver->WaitDone(0)) {
            if (PhaseTimedOut("resolving connect-to address")) return true;
            return false;
        }
        // An empty address list counts as a failure too, since front() below needs an entry.
        if (!m_resolver->Succeeded() || m_resolver->GetAddresses().empty()) {
            SetError("Resolving connect-to address", uint32_t(m_resolver->GetErrorCode()),
                     "Error resolving connect-to address: " + m_resolver->GetErrorDesc());
            return true;
        }
        std::memcpy(m_connectToAddr, m_resolver->GetAddresses().front().data(), 4);
        m_state = CONNECT_TO_KNOWN;
    }
    if (m_state == CONNECT_TO_KNOWN) {
        if (m_proxy.type != NetAddress::NONE) {
            m_targetNumeric = m_target.type == NetAddress::IP4;
            if (m_targetNumeric) std::memcpy(m_targetAddr, m_target.bytes.data(), 4);
        } else {
            // On a direct connection the address connected to is the target's own, which also
            // rules out the local target lookup below.
            std::memcpy(m_targetAddr, m_connectToAddr, 4);
            m_targetNumeric = true;
        }
        // Without the local lookup, a target name is left as it is and passed to the proxy to
        // resolve.
        if (m_resolveTargetLocally && !m_targetNumeric) {
            StartResolver(m_target.bytes);
            m_state = RESOLVING_TARGET;
        } else {
            m_state = READY_TO_CONNECT;
        }
    }
    if (m_state == RESOLVING_TARGET) {
        if (!m_resolver->WaitDone(0)) {
            if (PhaseTimedOut("resolving target address")) return true;
            return false;
        }
        if (!m_resolver->Succeeded() || m_resolver->GetAddresses().empty()) {
            SetError("Resolving target address (proxy address already resolved)",
                     uint32_t(m_resolver->GetErrorCode()),
                     "Error resolving target address (proxy address already resolved): " +
                         m_resolver->GetErrorDesc());
            return true;
        }
        std::memcpy(m_targetAddr, m_resolver->GetAddresses().front().data(), 4);
        m_targetNumeric = true;
        m_state = READY_TO_CONNECT;
    }
    if (m_state == READY_TO_CONNECT) {
        ConnectNow();
        // ConnectNow may also leave CONNECTING or NEGOTIATING, which the blocks below take up.
        if (m_state == FAILED || m_state == CONNECTED) return true;
    }
    if (m_state == CONNECTING) {
        struct pollfd p = {m_socket, POLLOUT, 0};
        int rc = ::poll(&p, 1, 0);
        if (rc <= 0) {
            if (PhaseTimedOut("connecting")) return true;
            return false;
        }
        // A ready socket only says that the attempt is over; SO_ERROR tells how it ended, with 0
        // for success.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            SetError("Connect()", rterr::FromSocketErrno(err), "");
            return true;
        }
        EnterProxyOrConnected();
        if (m_state == CONNECTED) return true;
    }
    if (m_state == NEGOTIATING) {
        // The time is checked before the negotiator runs, so a reply that comes after the limit is
        // not read any more.
        if (PhaseTimedOut("negotiating with proxy server")) return true;
        ProcessProxy();
    }
    return m_state == CONNECTED || m_state == FAILED;
}

void ConnectingSocket::Wait(uint32_t timeoutMs) {
    switch (m_state) {
    case RESOLVING:
    case RESOLVING_TARGET: m_resolver->WaitDone(timeoutMs); return;
    case CONNECTING: {
        struct pollfd p = {m_socket, POLLOUT, 0};
        ::poll(&p, 1, int(timeoutMs));
        return;
    }
    case NEGOTIATING: {
        // The next output still has to be composed, which depends on no event, so the caller goes
        // straight on to Process.
        if (m_proxyPhase == PS_ACTOUTPUT) return;
        struct pollfd p = {m_socket, short(m_proxyPhase == PS_SENDING ? POLLOUT : POLLIN), 0};
        ::poll(&p, 1, int(timeoutMs));
        return;
    }
    default: return;
    }
}

std::string ConnectingSocket::TakeReceivedBytes() {
    std::string s;
    s.swap(m_received);
    return s;
}

}  // namespace SFTP
