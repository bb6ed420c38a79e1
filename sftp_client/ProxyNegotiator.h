#pragma once
// The proxy part of an outgoing connection: over a TCP socket that is
// already connected to the proxy, negotiates a SOCKS4 (SOCKS4a for host
// names), SOCKS5 (with user name and password) or HTTP CONNECT tunnel to the
// target without ever blocking. The owner calls Process on every wake-up and
// waits on the descriptors GetWaitObjects names until it reports an end.
//
// Replies are read exactly as far as they go, so whatever the target sends
// after the tunnel is up stays in the socket for the owner.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/HostAddress.h"
#include "runtime/datavect.h"
#include "ssh/Socket.h"

namespace SFTP {

class ProxyNegotiator {
public:
    // Turns the stored (enciphered) proxy password into its plain bytes just
    // before a message needs them; false with an error text.
    using Decipher = std::function<bool(std::string& plain, std::string& error)>;

    enum Type : uint32_t { kSocks4 = 0, kSocks5 = 1, kHttpConnect = 2 };
    // Compose the next message, send it, wait for the reply.
    enum Phase : uint32_t { PS_ACTOUTPUT = 0, PS_SENDING = 1, PS_WAITINPUT = 2 };
    enum Socks5Step : uint32_t {
        kSendGreeting = 0,
        kAwaitMethod = 1,
        kSendCredentials = 2,
        kAwaitAuth = 3,
        kSendConnect = 4,
        kAwaitConnect = 5,
        kAwaitBoundAddress = 6,
    };
    enum Result { kInProgress, kConnected, kFailed };

    static constexpr uint32_t E_FAIL_ = 0x80004005u;
    static constexpr uint32_t E_INVALIDARG_ = 0x80070057u;
    static constexpr uint32_t E_NOTIMPL_ = 0x80004001u;
    static constexpr uint32_t E_UNEXPECTED_ = 0x8000FFFFu;

    // Every phase of a connection attempt has this much time.
    static constexpr uint32_t kDefaultTimeLimitMs = 30000;
    // What one HTTP reply line and the whole reply head may hold.
    static constexpr size_t kMaxHttpLine = 8192;
    static constexpr size_t kMaxHttpHead = 65536;

    // The target as the owner knows it: a numeric IPv4 address (kind IP4,
    // or a host name the owner resolved itself through SetResolvedTarget)
    // or a host name for the proxy to resolve. Without a decipher routine no
    // password is stored.
    ProxyNegotiator(uint32_t type, const HostAddress& target, const std::string& user, Decipher password = Decipher());
    ProxyNegotiator(const ProxyNegotiator&) = delete;
    ProxyNegotiator& operator=(const ProxyNegotiator&) = delete;
    ~ProxyNegotiator();

    void SetResolvedTarget(const sockaddr_in& address);
    // 0: no limit of its own (an owner that times its phases itself).
    void SetTimeLimit(uint32_t ms) { limitMs_ = ms; }
    // Restarts the phase clock: call when the TCP connection to the proxy
    // is up (Process starts it on its first call otherwise).
    void Start();

    // Advances as far as the socket allows without waiting.
    Result Process(int fd);
    // The descriptor and direction the next step waits for; nothing once
    // the negotiation has ended.
    void GetWaitObjects(SSH::WaitObjectContainer& container, int fd) const;
    // Milliseconds left before the time limit, for the owner's poll.
    int RemainingMs() const;

    Result GetResult() const { return result_; }
    uint32_t GetPhase() const { return phase_; }
    uint32_t GetSocks5Step() const { return step_; }
    const std::string& GetErrorContext() const { return errorContext_; }
    uint32_t GetErrorCode() const { return errorCode_; }
    const std::string& GetErrorMessage() const { return errorMessage_; }
    // The address and port a SOCKS5 proxy reports as bound: kind as in
    // HostAddress (IP4, IP6 or DNSNAME) and its bytes.
    struct Bound {
        uint32_t kind = HostAddress::kNone;
        std::vector<unsigned char> bytes;
        uint16_t port = 0;
    };
    const Bound& GetBoundAddress() const { return bound_; }
    const std::vector<std::string>& GetHttpLines() const { return httpLines_; }

    // Printable ASCII as it is, every other byte as \xNN: what a proxy wrote
    // reaches messages and logs only in this form.
    static std::string EscapeText(const std::string& text);

private:
    bool Fail(const std::string& context, uint32_t code, const std::string& message);
    bool FailSocket(const char* operation, int error);
    // The phases; each returns true when it made progress.
    bool Compose();
    bool SendPart(int fd);
    bool ReceivePart(int fd);
    // Reads until `count` reply bytes are buffered; false while short.
    bool Need(int fd, size_t count);
    bool ComposeSocks4();
    bool ComposeSocks5();
    bool ComposeHttp();
    bool ParseSocks4();
    bool ParseSocks5();
    bool ReceiveHttp(int fd);
    bool HttpLine(const std::string& line);
    bool DecipherPassword(std::string& plain);
    void Append(const void* data, size_t n);
    void Append(unsigned char byte) { Append(&byte, 1); }

    uint32_t type_;
    HostAddress target_;
    bool numeric_ = false;
    unsigned char ip4_[4] = {0, 0, 0, 0};
    std::string host_;
    uint16_t port_ = 0;
    std::string user_;
    Decipher password_;

    Result result_ = kInProgress;
    uint32_t phase_ = PS_ACTOUTPUT;
    uint32_t step_ = kSendGreeting;
    bool started_ = false;
    std::chrono::steady_clock::time_point phaseStart_;
    uint32_t limitMs_ = kDefaultTimeLimitMs;

    datavect<unsigned char> send_;
    size_t sent_ = 0;
    std::vector<unsigned char> in_;
    size_t need_ = 0;  // bytes of the SOCKS5 connect reply still to come
    std::string line_;
    size_t headBytes_ = 0;
    std::vector<std::string> httpLines_;
    Bound bound_;

    std::string errorContext_;
    uint32_t errorCode_ = 0;
    std::string errorMessage_;
};

}  // namespace SFTP
