/*
 * Negotiates a tunnel through a SOCKS4, SOCKS5 or HTTP proxy on a connected socket, without
 * waiting if the socket is non-blocking. Process cycles through three phases: Compose fills send_,
 * SendPart empties it, and ReceivePart reads and judges the reply; SOCKS5 goes round again for its
 * further steps. Unfinished work stays in send_, sent_, in_ and line_, and the next Process call
 * goes on from there. Replies are taken from the socket to the exact byte, so data of the tunnel
 * itself stays there for the owner. Fail sets a final result, after which Process does no more
 * work.
 */
#include "sftp_client/ProxyNegotiator.h"

#include <sys/socket.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/secblock.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/Exceptions.h"
#include "runtime/NoCrtRandom.h"
#include "runtime/WinErrorMap.h"

namespace {

void WipeString(std::string& s)
{
    // The compiler may not drop explicit_bzero, as it may a plain fill of memory that is not read
    // again. It has to come before clear, which forgets the length.
    if (!s.empty()) explicit_bzero(&s[0], s.size());
    s.clear();
}

}  // namespace

namespace SFTP {

// numeric_ selects the form of the target for the Compose methods: the four bytes in ip4_ or the
// name in host_.
ProxyNegotiator::ProxyNegotiator(uint32_t type, const HostAddress& target, const std::string& user, Decipher password)
    : type_(type), target_(target), port_(static_cast<uint16_t>(target.GetPort())), user_(user),
      password_(std::move(password))
{
    // send_ will hold credentials, so its wipe routine is set before anything is appended.
    send_.set_wipe(RandomWipe);
    if (target.GetKind() == HostAddress::kIp4 && target.GetData().size() == 4) {
        numeric_ = true;
        std::memcpy(ip4_, target.GetData().data(), 4);
    } else if (target.GetKind() == HostAddress::kDnsName) {
        host_ = target.HostNameText();
    }
}

ProxyNegotiator::~ProxyNegotiator()
{
    send_.resize(0);
    WipeString(user_);
}

// Switches the target from a name to an address, which takes effect as long as the request is not
// yet composed. The port inside address is not read; port_ stays as it was.
void ProxyNegotiator::SetResolvedTarget(const sockaddr_in& address)
{
    numeric_ = true;
    std::memcpy(ip4_, &address.sin_addr, 4);
}

void ProxyNegotiator::Start()
{
    started_ = true;
    phaseStart_ = std::chrono::steady_clock::now();
}

// Returns -1 for no limit, 0 once the limit is reached and a wait time otherwise. One millisecond
// is added because the used time is rounded down: a limit of 1000 with 400 used gives 601, so a
// wait of that length does not end just before the limit. Before Start the full limit is reported.
int ProxyNegotiator::RemainingMs() const
{
    if (limitMs_ == 0) return -1;
    if (!started_) return static_cast<int>(limitMs_);
    auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - phaseStart_);
    long long left = static_cast<long long>(limitMs_) - used.count();
    return left > 0 ? static_cast<int>(left) + 1 : 0;
}

std::string ProxyNegotiator::EscapeText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Text from the proxy ends up in error messages, so control bytes and bytes from 0x7F up
        // are written as hex: a line feed becomes \x0A. The backslash is escaped too, or text from
        // the proxy could look like an escape made here.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// Returns true in every case, because a failure counts as progress for Process. The Compose
// methods for the single protocols report success with true and therefore return !Fail.
bool ProxyNegotiator::Fail(const std::string& context, uint32_t code, const std::string& message)
{
    result_ = kFailed;
    // Drops a request that is half composed or half sent, with the credentials it may hold.
    send_.resize(0);
    sent_ = 0;
    errorContext_ = context;
    errorCode_ = code;
    errorMessage_ = message.empty() ? context + " failed: " + std::string(WinErrorMessage::SystemTextA(code)) : message;
    return true;
}

bool ProxyNegotiator::FailSocket(const char* operation, int error)
{
    return Fail(operation, rterr::FromSocketErrno(error), std::string());
}

void ProxyNegotiator::Append(const void* data, size_t n)
{
    send_.append(static_cast<const unsigned char*>(data), static_cast<uint32_t>(n));
}

ProxyNegotiator::Result ProxyNegotiator::Process(int fd)
{
    if (result_ != kInProgress) return result_;
    if (!started_) Start();
    bool progress = true;
    // Goes round as long as some part moved on. Receiving comes first, so a reply, the next
    // request and its sending fit into one pass, and the following pass tries for the next reply.
    // The loop ends when the socket has no data or takes none.
    while (result_ == kInProgress && progress) {
        progress = false;
        if (phase_ == PS_WAITINPUT) progress = ReceivePart(fd) || progress;
        if (result_ == kInProgress && phase_ == PS_ACTOUTPUT) progress = Compose() || progress;
        if (result_ == kInProgress && phase_ == PS_SENDING) progress = SendPart(fd) || progress;
    }
    // Checked after the work, so a negotiation that this call completes is not failed for being
    // late.
    if (result_ == kInProgress && RemainingMs() == 0)
        Fail("Timeout check", E_FAIL_, "Connection attempt timed out while negotiating with proxy server");
    return result_;
}

void ProxyNegotiator::GetWaitObjects(SSH::WaitObjectContainer& container, int fd) const
{
    // In PS_ACTOUTPUT nothing is added either: there is no event to wait for, and the next Process
    // call composes at once.
    if (result_ != kInProgress) return;
    if (phase_ == PS_SENDING)
        container.AddWriteFd(fd, "ConnectingSocket::GetWaitObjects() - proxy send");
    else if (phase_ == PS_WAITINPUT)
        container.AddReadFd(fd, "ConnectingSocket::GetWaitObjects() - proxy receive");
}

// ---------------------------------------------------------------------------
// Composing

bool ProxyNegotiator::Compose()
{
    bool ok;
    switch (type_) {
        case kSocks4: ok = ComposeSocks4(); break;
        case kSocks5: ok = ComposeSocks5(); break;
        case kHttpConnect: ok = ComposeHttp(); break;
        default:
            return Fail("Checking proxy type at PS_ACTOUTPUT", E_INVALIDARG_,
                        "Invalid or unsupported proxy type at PS_ACTOUTPUT");
    }
    // A composer that failed has already set the result through Fail, so the phase is left alone.
    // The return value is true even then, since the state has changed.
    if (ok && result_ == kInProgress) {
        phase_ = PS_SENDING;
        sent_ = 0;
    }
    return true;
}

bool ProxyNegotiator::ComposeSocks4()
{
    // The proxy reads the name up to its zero byte: a zero inside would
    // send it to another host.
    if (!numeric_ && host_.find('\0') != std::string::npos)
        return !Fail("SOCKS4 connect request", E_INVALIDARG_, "SOCKS4 target host name holds a zero byte");
    unsigned char head[8] = {0x04, 0x01, static_cast<unsigned char>(port_ >> 8), static_cast<unsigned char>(port_),
                             0, 0, 0, 1};
    if (numeric_) std::memcpy(head + 4, ip4_, 4);
    Append(head, sizeof(head));
    Append(static_cast<unsigned char>(0));  // empty user id
    if (!numeric_) {
        Append(host_.data(), host_.size());
        Append(static_cast<unsigned char>(0));
    }
    return true;
}

bool ProxyNegotiator::ComposeSocks5()
{
    if (step_ == kSendGreeting) {
        // Longer fields than one length byte holds are refused before
        // anything is sent: cut short they would name another host or
        // other credentials.
        if (user_.size() > 255)
            return !Fail("Authenticating to SOCKS server", E_INVALIDARG_, "SOCKS5 user name is longer than 255 bytes");
        if (!numeric_ && host_.size() > 255)
            return !Fail("SOCKS5 connect request", E_INVALIDARG_, "SOCKS5 target host name is longer than 255 bytes");
        // Without a user name just method 0, no authentication, is offered. With one, method 2,
        // user name and password, is offered as well and the proxy picks.
        if (user_.empty()) {
            const unsigned char greeting[3] = {0x05, 0x01, 0x00};
            Append(greeting, sizeof(greeting));
        } else {
            const unsigned char greeting[4] = {0x05, 0x02, 0x00, 0x02};
            Append(greeting, sizeof(greeting));
        }
        // step_ names the reply expected next, from which ReceivePart derives how many bytes to
        // read.
        step_ = kAwaitMethod;
        return true;
    }
    if (step_ == kSendCredentials) {
        if (!password_)
            return !Fail("Authenticating to SOCKS server", E_FAIL_,
                         "Authentication is being used and no proxy password has been specified");
        std::string plain;
        // DecipherPassword has already called Fail when it returns false.
        if (!DecipherPassword(plain)) return false;
        // The length goes out in one byte, where 256 would become 0. The plain text is wiped on
        // this path as on the normal one below.
        if (plain.size() > 255) {
            WipeString(plain);
            return !Fail("Authenticating to SOCKS server", E_INVALIDARG_, "SOCKS5 proxy password is longer than 255 bytes");
        }
        Append(static_cast<unsigned char>(0x01));
        Append(static_cast<unsigned char>(user_.size()));
        Append(user_.data(), user_.size());
        Append(static_cast<unsigned char>(plain.size()));
        Append(plain.data(), plain.size());
        WipeString(plain);
        step_ = kAwaitAuth;
        return true;
    }
    if (step_ == kSendConnect) {
        const unsigned char head[3] = {0x05, 0x01, 0x00};
        Append(head, sizeof(head));
        if (numeric_) {
            Append(static_cast<unsigned char>(0x01));
            Append(ip4_, 4);
        } else {
            Append(static_cast<unsigned char>(0x03));
            // The cast cannot cut the length, since names over 255 bytes were refused at the
            // greeting.
            Append(static_cast<unsigned char>(host_.size()));
            Append(host_.data(), host_.size());
        }
        const unsigned char port[2] = {static_cast<unsigned char>(port_ >> 8), static_cast<unsigned char>(port_)};
        Append(port, 2);
        step_ = kAwaitConnect;
        return true;
    }
    return !Fail("SOCKS5 negotiation", E_UNEXPECTED_, "SOCKS5 negotiation in unrecognized step");
}

bool ProxyNegotiator::ComposeHttp()
{
    std::string host;
    if (numeric_) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", ip4_[0], ip4_[1], ip4_[2], ip4_[3]);
        host = buf;
    } else {
        // The name goes into the request line as it is: line breaks, blanks
        // and other controls would add lines or fields of their own.
        bool clean = !host_.empty();
        for (unsigned char c : host_)
            if (c <= 0x20 || c == 0x7f) clean = false;
        if (!clean)
            return !Fail("Composing HTTP CONNECT request", E_INVALIDARG_,
                         "HTTP CONNECT target host name is empty or holds blanks or control characters");
        host = host_;
    }
    std::string line = "CONNECT " + host + ":" + std::to_string(port_) + " HTTP/1.0\r\n";
    Append(line.data(), line.size());
    // The header depends on password_ alone: a user name without a password is not sent, while a
    // password with an empty user name is sent after a bare colon.
    if (password_) {
        std::string plain;
        if (!DecipherPassword(plain)) return false;
        // Sized for name, colon and password: "user" and "pass" take 9 bytes. This block type
        // clears its memory when it is freed, which a std::string does not.
        CryptoPP::SecByteBlock credentials(user_.size() + 1 + plain.size());
        std::memcpy(credentials.data(), user_.data(), user_.size());
        credentials[user_.size()] = ':';
        if (plain.size()) std::memcpy(credentials.data() + user_.size() + 1, plain.data(), plain.size());
        WipeString(plain);
        std::string encoded;
        // Line breaks are switched off, as one inside the encoded text would end the header early.
        CryptoPP::StringSource(credentials.data(), credentials.size(), true,
                               new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), false));
        std::string header = "Proxy-Authorization: Basic ";
        Append(header.data(), header.size());
        Append(encoded.data(), encoded.size());
        Append("\r\n", 2);
        WipeString(encoded);
    }
    Append("\r\n", 2);
    return true;
}

bool ProxyNegotiator::DecipherPassword(std::string& plain)
{
    std::string error;
    if (!password_(plain, error)) {
        // The routine may have written part of the password before it failed.
        WipeString(plain);
        Fail("Decrypting proxy password", E_FAIL_, "Proxy password decryption failed: " + error);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Sending and receiving

bool ProxyNegotiator::SendPart(int fd)
{
    // sent_ outlives a full socket buffer: if 300 of 500 bytes went out, the next call goes on at
    // byte 300.
    while (sent_ < send_.size()) {
        // Without MSG_NOSIGNAL, writing to a connection that the proxy has closed would raise
        // SIGPIPE, which by default ends the process.
        ssize_t n = ::send(fd, send_.data() + sent_, send_.size() - sent_, MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        return FailSocket("send", n < 0 ? errno : EPIPE);
    }
    send_.resize(0);
    sent_ = 0;
    phase_ = PS_WAITINPUT;
    return true;
}

bool ProxyNegotiator::Need(int fd, size_t count)
{
    // count is the total wanted in in_, including what is already there, and recv is asked for no
    // more than the missing bytes: with 3 of 8 held it asks for 5. False means either that more
    // has to arrive or that the negotiation failed; callers tell the two apart by result_.
    while (in_.size() < count) {
        unsigned char buf[512];
        size_t want = count - in_.size();
        if (want > sizeof(buf)) want = sizeof(buf);
        ssize_t n = ::recv(fd, buf, want, 0);
        if (n > 0) {
            in_.insert(in_.end(), buf, buf + n);
            continue;
        }
        if (n == 0) {
            Fail("Reading proxy reply", E_FAIL_, "Proxy server closed the connection during negotiation");
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) FailSocket("recv", errno);
        return false;
    }
    return true;
}

bool ProxyNegotiator::ReceivePart(int fd)
{
    switch (type_) {
        case kSocks4:
            if (!Need(fd, 8)) return result_ != kInProgress;
            return ParseSocks4();
        case kSocks5: {
            // The connect reply is first read up to 5 bytes: the four fixed ones and the first
            // address byte, which is the length if the address is a name. need_ then gives the
            // full size.
            size_t need = step_ == kAwaitConnect ? 5 : step_ == kAwaitBoundAddress ? need_ : 2;
            if (!Need(fd, need)) return result_ != kInProgress;
            return ParseSocks5();
        }
        case kHttpConnect: return ReceiveHttp(fd);
        default:
            return Fail("Checking proxy type at PS_WAITINPUT", E_INVALIDARG_,
                        "Invalid or unsupported proxy type at PS_WAITINPUT");
    }
}

bool ProxyNegotiator::ParseSocks4()
{
    // Bytes 2 to 7 of the reply, its port and address, are taken off the socket but not used.
    unsigned version = in_[0], reply = in_[1];
    in_.clear();
    if (version != 0)
        return Fail("Reading SOCKS4 reply version", E_NOTIMPL_,
                    "SOCKS4 reply has unrecognized version (" + std::to_string(version) + ")");
    if (reply == 90) {
        result_ = kConnected;
        return true;
    }
    const char* text = reply == 91   ? "Request rejected or failed"
                       : reply == 92 ? "Request rejected because SOCKS server cannot connect to identd on the client"
                       : reply == 93 ? "Request rejected because the client program and identd report different user-ids"
                                     : "unrecognized reply code";
    // The proxy's reply code is passed on as the error code, so a 91 from here is not a system
    // error number.
    return Fail("SOCKS4 connect request", reply, std::string("SOCKS4 connect request failed: ") + text);
}

bool ProxyNegotiator::ParseSocks5()
{
    if (step_ == kAwaitMethod) {
        unsigned version = in_[0], method = in_[1];
        in_.clear();
        if (version != 5)
            return Fail("Reading SOCKS5 reply version", E_NOTIMPL_,
                        "SOCKS5 reply has unrecognized version (" + std::to_string(version) + ")");
        if (method == 0) {
            step_ = kSendConnect;
        } else if (method == 2) {
            // The greeting offers method 2 only together with a user name, so without one the
            // proxy has picked something that was not offered.
            if (user_.empty())
                return Fail("SOCKS5 method negotiation", E_UNEXPECTED_,
                            "SOCKS5 method negotiation failed - server demands username-password, but we don't have "
                            "a username");
            step_ = kSendCredentials;
        } else if (method == 255) {
            return Fail("SOCKS5 method negotiation", E_FAIL_,
                        "SOCKS5 method negotiation failed - no matching authentication method");
        } else {
            return Fail("SOCKS5 method negotiation", E_NOTIMPL_,
                        "SOCKS5 method negotiation failed - unrecognized method presented by server");
        }
        // Back to composing, so Process builds and sends the next request in the same pass.
        phase_ = PS_ACTOUTPUT;
        return true;
    }
    if (step_ == kAwaitAuth) {
        unsigned version = in_[0], status = in_[1];
        in_.clear();
        if (version != 1)
            return Fail("Reading SOCKS5 auth reply version", E_NOTIMPL_,
                        "SOCKS5 auth reply has unrecognized version (" + std::to_string(version) + ")");
        if (status != 0)
            return Fail("Authenticating to SOCKS5 proxy server", E_FAIL_,
                        "SOCKS5 proxy authentication failed with code " + std::to_string(status));
        step_ = kSendConnect;
        phase_ = PS_ACTOUTPUT;
        return true;
    }
    if (step_ == kAwaitConnect) {
        // Unlike in the earlier steps, in_ is kept on success, because need_ counts from the first
        // byte of the reply.
        unsigned version = in_[0], reply = in_[1], type = in_[3];
        if (version != 5) {
            in_.clear();
            return Fail("Reading SOCKS5 connect reply version", E_NOTIMPL_,
                        "SOCKS5 connect reply has unrecognized version (" + std::to_string(version) + ")");
        }
        if (reply != 0) {
            in_.clear();
            static const char* const texts[] = {"General SOCKS server failure", "Connection not allowed by ruleset",
                                                "Network unreachable",          "Host unreachable",
                                                "Connection refused",           "TTL expired",
                                                "Command not supported",        "Address type not supported"};
            std::string text = reply >= 1 && reply <= 8 ? texts[reply - 1] : "unrecognized reply code";
            return Fail("SOCKS5 connect request", reply, "SOCKS5 connect request failed: " + text);
        }
        // need_ is the total of header, address and two port bytes. An IPv4 address makes 10; a
        // name of 11 bytes makes 5 + 11 + 2 = 18, where the 5 includes the length byte.
        if (type == 1) {
            bound_.kind = HostAddress::kIp4;
            need_ = 4 + 4 + 2;
        } else if (type == 3) {
            bound_.kind = HostAddress::kDnsName;
            need_ = 5 + in_[4] + 2;
        } else if (type == 4) {
            bound_.kind = HostAddress::kIp6;
            need_ = 4 + 16 + 2;
        } else {
            in_.clear();
            return Fail("Reading address type in SOCKS5 connect reply", E_NOTIMPL_,
                        "SOCKS5 connect reply has unrecognized address type (" + std::to_string(type) + ")");
        }
        // The phase stays PS_WAITINPUT, so the loop in Process goes on to read the rest of the
        // same reply.
        step_ = kAwaitBoundAddress;
        return true;
    }
    if (step_ == kAwaitBoundAddress) {
        // A name starts after its length byte, the other kinds right after the four header bytes.
        // The last two bytes are the port, high byte first: 1F 90 is 8080.
        size_t first = bound_.kind == HostAddress::kDnsName ? 5 : 4;
        bound_.bytes.assign(in_.begin() + static_cast<long>(first), in_.end() - 2);
        bound_.port = static_cast<uint16_t>((in_[in_.size() - 2] << 8) | in_[in_.size() - 1]);
        in_.clear();
        result_ = kConnected;
        return true;
    }
    in_.clear();
    return Fail("SOCKS5 negotiation", E_UNEXPECTED_, "SOCKS5 negotiation in unrecognized step");
}

bool ProxyNegotiator::ReceiveHttp(int fd)
{
    unsigned char buf[2048];
    for (;;) {
        // Peek, then take exactly what belongs to the reply head.
        ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_PEEK);
        if (n == 0) return Fail("Reading proxy reply", E_FAIL_, "Proxy server closed the connection during negotiation");
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            return FailSocket("recv", errno);
        }
        size_t used = 0;
        // Stops at the byte that settles the result, such as the end of the blank line or of a
        // refused status line, so used counts nothing beyond it. line_ and headBytes_ last between
        // calls, so a line may arrive in pieces.
        while (used < static_cast<size_t>(n) && result_ == kInProgress) {
            line_ += static_cast<char>(buf[used++]);
            ++headBytes_;
            size_t len = line_.size();
            if (len >= 2 && line_[len - 2] == '\r' && line_[len - 1] == '\n') {
                std::string line;
                line.swap(line_);
                HttpLine(line);
            } else if (len > kMaxHttpLine) {
                Fail("Reading HTTP response", E_FAIL_, "Invalid HTTP response: line too long");
            } else if (headBytes_ > kMaxHttpHead) {
                Fail("Reading HTTP response", E_FAIL_, "Invalid HTTP response: header too long");
            }
        }
        // Removes the bytes just judged; overwriting buf does no harm, as they are already copied.
        // This has to happen before the result is returned, or the owner would find the reply head
        // at the start of its own stream.
        for (size_t taken = 0; taken < used;) {
            ssize_t r = ::recv(fd, buf, used - taken, 0);
            if (r > 0) {
                taken += static_cast<size_t>(r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            return FailSocket("recv", r < 0 ? errno : ECONNRESET);
        }
        if (result_ != kInProgress) return true;
    }
}

bool ProxyNegotiator::HttpLine(const std::string& line)
{
    // An empty httpLines_ means that the status line is still to come. The lines after it are
    // collected without being judged, until the blank line completes the connection.
    if (!httpLines_.empty()) {
        if (line == "\r\n") {
            result_ = kConnected;
        } else {
            httpLines_.push_back(line);
        }
        return true;
    }
    auto invalid = [this](const char* what) {
        return Fail("Reading HTTP response", E_FAIL_, std::string("Invalid HTTP response: ") + what);
    };
    size_t len = line.size();
    // The shortest status line, "HTTP/1.0 200" with its line break, has 14 characters. The check
    // also makes the fixed positions read below valid: the code at 9 to 11 and the character after
    // it at 12.
    if (len < 14) return invalid("status line too short");
    if (line.compare(0, 4, "HTTP") != 0) return invalid("unrecognized protocol name");
    if (line.compare(4, 5, "/1.0 ") != 0 && line.compare(4, 5, "/1.1 ") != 0)
        return invalid("unrecognized HTTP protocol version");
    for (size_t i = 9; i < 12; ++i)
        if (line[i] < '0' || line[i] > '9') return invalid("status code not numeric");
    if (len > 14 && line[12] != ' ') return invalid("status code followed by unexpected character");
    httpLines_.push_back(line);
    // Any code from 200 to 299 is accepted, and the connection then still waits for the blank
    // line. Other codes fail at once, without reading the headers.
    if (line[9] != '2') {
        std::string status = line.substr(9, 3);
        std::string message = "HTTP CONNECT request failed: status " + status;
        // The reason starts at 13 and leaves out the line break: "HTTP/1.1 407 Denied" has 21
        // characters with it, so 21 - 13 - 2 = 6 are taken.
        if (len > 14) message += ", reason: " + EscapeText(line.substr(13, len - 13 - 2));
        return Fail("HTTP CONNECT request", static_cast<uint32_t>(std::stoul(status)), message);
    }
    return true;
}

}  // namespace SFTP
