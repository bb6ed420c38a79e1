#pragma once
// One outgoing TCP connection opened without ever blocking the caller: host
// names are resolved on a resolver thread, the socket connects without
// blocking, and with a proxy set a SOCKS4/4a, SOCKS5 or HTTP CONNECT tunnel
// is negotiated before the connection counts as established. The owner calls
// StartConnect once, then Process after every Wait until it reports the end.
// Every phase is limited to 30 seconds.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ssh/HostResolve.h"

namespace SFTP {

class ProxyNegotiator;

struct NetAddress {
    enum Type : uint32_t { NONE = 0, IP4 = 1, IP6 = 2, DNSNAME = 3 };
    uint32_t type = NONE;
    std::string bytes;  // 4 bytes in network order for IP4, the name for DNSNAME
    uint16_t port = 0;

    static NetAddress FromHost(const std::string& host, uint16_t port);  // IP4 when dotted
};

class ConnectingSocket {
public:
    enum State : int {
        NOT_STARTED = 0,
        RESOLVING = 1,
        CONNECT_TO_KNOWN = 2,
        RESOLVING_TARGET = 3,
        READY_TO_CONNECT = 4,
        CONNECTING = 5,
        NEGOTIATING = 6,
        CONNECTED = 7,
        FAILED = 8,
    };
    enum ProxyPhase : int { PS_ACTOUTPUT = 0, PS_SENDING = 1, PS_WAITINPUT = 2 };
    enum ProxyType : int { SOCKS4 = 0, SOCKS5 = 1, HTTP_CONNECT = 2 };

    static constexpr uint32_t E_FAIL_CODE = 0x80004005u;
    static constexpr uint32_t E_INVALIDARG_CODE = 0x80070057u;
    static constexpr uint32_t E_NOTIMPL_CODE = 0x80004001u;
    static constexpr uint32_t E_UNEXPECTED_CODE = 0x8000FFFFu;
    static constexpr int kPhaseLimitSeconds = 30;

    // Deciphers the stored proxy password; false with an error text.
    using PasswordDecipher = bool (*)(const std::string& stored, std::string& plain, std::string& error);

    ConnectingSocket();
    ~ConnectingSocket();
    ConnectingSocket(const ConnectingSocket&) = delete;
    ConnectingSocket& operator=(const ConnectingSocket&) = delete;

    void SetTarget(const NetAddress& target) { m_target = target; }
    // Before StartConnect; without it the connection is direct.
    void SetProxy(int type, const NetAddress& proxy, const std::string& userName, const std::string* storedPassword,
                  PasswordDecipher decipher = nullptr);
    void SetResolveTargetLocally(bool on) { m_resolveTargetLocally = on; }

    // True when the attempt has already ended (failed or connected at once).
    bool StartConnect();
    // Advances without waiting; true once connected or failed.
    bool Process();
    // Waits up to timeoutMs for what the current state waits on.
    void Wait(uint32_t timeoutMs);

    int GetState() const { return m_state; }
    bool IsConnected() const { return m_state == CONNECTED; }
    bool IsFailed() const { return m_state == FAILED; }
    const std::string& GetErrorContext() const { return m_errorContext; }
    uint32_t GetErrorCode() const { return m_errorCode; }
    const std::string& GetErrorMessage() const { return m_errorMessage; }
    int GetSocket() const { return m_socket; }
    // Bytes the proxy sent after its reply; they belong to the owner's stream.
    std::string TakeReceivedBytes();
    const NetAddress& GetBoundAddress() const { return m_bound; }

    // Seconds since 1970; tests move time forward through it.
    static int64_t (*Now)();

private:
    void SetError(const std::string& context, uint32_t code, const std::string& message);
    void StartResolver(const std::string& host);
    bool PhaseTimedOut(const char* what);
    void RestartTimer();
    void ConnectNow();
    void EnterProxyOrConnected();
    // The proxy negotiation (phases 0 to 2); kept in its own source file.
    void ProcessProxy();

    int m_state = NOT_STARTED;
    int m_proxyPhase = PS_ACTOUTPUT;
    int m_socks5Step = 0;

    NetAddress m_target;
    int m_proxyType = SOCKS4;
    NetAddress m_proxy;
    std::string m_proxyUser;
    const std::string* m_proxyPassword = nullptr;
    PasswordDecipher m_decipher = nullptr;

    NetAddress m_connectTo;
    uint8_t m_connectToAddr[4] = {};
    uint8_t m_targetAddr[4] = {};
    bool m_targetNumeric = false;
    bool m_resolveTargetLocally = false;

    int64_t m_phaseStart = 0;
    ThreadFinal<SSH::ResolveHostName>* m_resolver = nullptr;
    int m_socket = -1;

    std::string m_received;  // bytes read from the proxy not yet used
    std::vector<std::string> m_httpLines;
    std::string m_sendBuffer;
    bool m_handOver = true;
    NetAddress m_bound;
    std::shared_ptr<ProxyNegotiator> m_negotiator;

    std::string m_errorContext;
    uint32_t m_errorCode = 0;
    std::string m_errorMessage;
};

}  // namespace SFTP
