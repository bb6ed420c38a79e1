// FTP data connections and transfers: PORT/PASV/EPSV set-up, listings,
// downloads, uploads and checksums of the control-connection handler.
#include "server/ftp/FtpServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <limits.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <cstdio>
#include <set>
#include <utility>

#include "platform/core/Logger.h"
#include "platform/core/WinError.h"
#include "server/ftp/FtpTls.h"
#include "server/ftp/FtpPlatform.h"
#include "server/ftp/FtpServerDetail.h"

namespace Ftp {

using plib::TString;
using namespace detail;

// ---------------------------------------------------------------------------
// Data-connection set-up

bool CFtpServerLoopClientHandler::OnPort(const TString& arg) {
    TString a = arg.Trim(u"()");
    std::vector<TString> parts = a.Split(u",");
    bool valid = parts.size() == 6;
    int values[6] = {0, 0, 0, 0, 0, 0};
    for (size_t i = 0; valid && i < 6; ++i) {
        TString part = parts[i].Trim(kWs);
        if (!IsAllDigits(part) || part.GetLength() > 3) {
            valid = false;
            break;
        }
        values[i] = part.ToInt(-1);
        if (values[i] < 0 || values[i] > 255) valid = false;
    }
    int port = values[4] * 256 + values[5];
    if (!valid || port < 1) return SendReply(u"Syntax error", 500);
    m_PassiveMode = false;
    m_DataPort = port;
    return SendReply(u"PORT command successful", 200);
}

bool CFtpServerLoopClientHandler::ListenPassive(int& port) {
    std::shared_ptr<plib::CIpSocket> control = GetSocket();
    if (!control) return false;
    if (m_LocalHost.IsEmpty()) {
        sockaddr_storage local{};
        socklen_t length = sizeof(local);
        if (::getsockname(control->GetHandle(), reinterpret_cast<sockaddr*>(&local), &length) != 0) length = 0;
        m_LocalHost = plib::CInetAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&local), length).GetHost();
        // Bound to as its text resolves: an IPv4 peer of a dual-stack
        // listener gets an IPv4 listener.
        m_LocalBindLength = 0;
        if (local.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
            std::memcpy(&m_LocalBind, &local, sizeof(sockaddr_in));
            m_LocalBindLength = sizeof(sockaddr_in);
        } else if (local.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
            const auto& in6 = reinterpret_cast<const sockaddr_in6&>(local);
            if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
                sockaddr_in in{};
                in.sin_family = AF_INET;
                std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], sizeof(in.sin_addr));
                std::memcpy(&m_LocalBind, &in, sizeof(in));
                m_LocalBindLength = sizeof(sockaddr_in);
            } else {
                sockaddr_in6 bind6{};
                bind6.sin6_family = AF_INET6;
                bind6.sin6_addr = in6.sin6_addr;
                bind6.sin6_scope_id = in6.sin6_scope_id;
                std::memcpy(&m_LocalBind, &bind6, sizeof(bind6));
                m_LocalBindLength = sizeof(sockaddr_in6);
            }
        }
    }
    const TString& host = m_LocalHost;
    const int width = m_DataPortEnd - m_DataPortStart;
    if (width <= 0) return false;
    // Every port of the range is tried, from a random one on: under many
    // sessions most random picks may be taken while the range still has
    // free ports, and a refusal then is a transfer lost for nothing.
    const int first = static_cast<int>(m_Random() % static_cast<unsigned>(width));
    for (int i = 0; i < width; ++i) {
        port = m_DataPortStart + (first + i) % width;
        auto socket = std::make_shared<plib::CIpSocket>();
        bool listening = false;
        if (m_LocalBindLength != 0) {
            // Non-blocking: a connection already waiting is taken without a
            // wait first, and none waiting is an answer at once.
            sockaddr_storage at = m_LocalBind;
            if (at.ss_family == AF_INET)
                reinterpret_cast<sockaddr_in&>(at).sin_port = htons(static_cast<uint16_t>(port));
            else
                reinterpret_cast<sockaddr_in6&>(at).sin6_port = htons(static_cast<uint16_t>(port));
            listening = socket->ListenAt(reinterpret_cast<sockaddr*>(&at), m_LocalBindLength, true, true);
        } else {
            listening = socket->Listen(plib::CInetAddress(host, port), 0);
        }
        if (listening) {
            m_PassiveNonBlocking = m_LocalBindLength != 0;
            m_DataSocket = socket;
            return true;
        }
        // Only a port in use sends the search on; any other failure (no
        // descriptor left, an address gone) is the same for every port.
        if (plib::GetLastError() != plib::winerr::kWsaEaddrinuse) return false;
    }
    Log(LOG_ERROR, u"No passive port is free in " + Num(m_DataPortStart) + u"-" + Num(m_DataPortEnd - 1));
    return false;
}

bool CFtpServerLoopClientHandler::OnPasv(const TString&) {
    // The last listener is closed after the reply: the client hears it sooner.
    const std::shared_ptr<plib::CIpSocket> previous = m_DataSocket;
    int port = 0;
    if (ListenPassive(port)) {
        m_PassiveMode = true;
        m_DataPort = port;
        if (m_PassiveHost.IsEmpty()) {
            m_PassiveHost = m_LocalHost;
            m_PassiveHost.Replace(u".", u",");
        }
        std::u16string text(u"Entering passive mode (");
        text.append(TextOf(m_PassiveHost));
        text.push_back(u',');
        AppendDecimal(text, port / 256);
        text.push_back(u',');
        AppendDecimal(text, port % 256);
        text.push_back(u')');
        return SendReply(TString(std::move(text)), 227);
    }
    return SendReply(u"Can't process the PASV command", 425);
}

bool CFtpServerLoopClientHandler::OnEpsv(const TString&) {
    const std::shared_ptr<plib::CIpSocket> previous = m_DataSocket;  // closed after the reply, as by PASV
    int port = 0;
    if (ListenPassive(port)) {
        m_PassiveMode = true;
        m_DataPort = port;
        std::u16string text(u"Entering extended passive mode (|||");
        AppendDecimal(text, port);
        text.append(u"|)");
        return SendReply(TString(std::move(text)), 229);
    }
    return SendReply(u"Can't process the EPSV command", 425);
}

bool CFtpServerLoopClientHandler::OnRest(const TString& arg) {
    int64_t offset = IsAllDigits(arg) ? arg.ToInt64(-1) : -1;
    if (offset < 0) {
        m_RestartOffset = 0;
        return SendReply(u"Invalid restart position " + arg, 500);
    }
    m_RestartOffset = offset;
    return SendReply(u"Restarting at " + Num(offset), 350);
}

bool CFtpServerLoopClientHandler::OnMode(const TString& arg) {
    TString mode = arg.MakeLower();
    if (mode == TString(u"s")) {
        m_TransferMode = 0;
        return SendReply(u"Mode set to stream", 200);
    }
    if (mode == TString(u"z")) {
        m_TransferMode = 1;
        return SendReply(u"Mode set to compressed", 200);
    }
    return SendReply(u"Mode '" + arg + u"' is not implemented", 504);
}

bool CFtpServerLoopClientHandler::OnOpts(const TString& arg) {
    TString a = arg.MakeLower();
    if (a.Find(u"mode z engine zlib") >= 0) {
        m_TransferMode = 1;
        return SendReply(u"Mode set to ZLIB", 200);
    }
    if (a.Find(u"mode z engine bzip2") >= 0) {
        m_TransferMode = 2;
        return SendReply(u"Mode set to BZIP2", 200);
    }
    if (a.Find(u"mode z level") >= 0) return SendReply(u"Level setting ignored", 200);
    return SendReply(u"Not implemented", 504);
}

std::shared_ptr<plib::ICompressor> CFtpServerLoopClientHandler::CreateCompressor(int mode) {
    return plib::CreateCompressor(mode);
}

int CFtpServerLoopClientHandler::TakeWaitingPassive(bool nonBlocking) {
    if (!m_DataSocket || !m_DataSocket->IsValid()) return -1;
    // A blocking listener (made without the control connection's address)
    // is looked at first; a non-blocking one answers at once.
    if (!m_PassiveNonBlocking && !plib::CInetSocket::WaitReady(*m_DataSocket, 1, 0)) return -1;
    m_AcceptedPeerLength = sizeof(m_AcceptedPeer);
    int fd;
    do {
        fd = ::accept4(m_DataSocket->GetHandle(), reinterpret_cast<sockaddr*>(&m_AcceptedPeer), &m_AcceptedPeerLength,
                       SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool CFtpServerLoopClientHandler::AcceptPassive(std::shared_ptr<plib::CIpSocket>& out, int waiting, bool nonBlocking) {
    if (!m_DataSocket || !m_DataSocket->IsValid()) {
        if (waiting >= 0) ::close(waiting);
        return false;
    }
    const TString& peerHost = m_Session.ClientAddress.GetHost();
    uint32_t start = GetTickCount();
    while (waiting >= 0 || (ElapsedSince(start) < kDataAcceptTimeoutMs && !IsStopRequested())) {
        int fd = std::exchange(waiting, -1);
        if (fd < 0) {
            ReleaseHeldReply();
            if (!plib::CInetSocket::WaitReady(*m_DataSocket, 1, 250)) {
                plib::CLogBatch::Flush();  // a slow client: the command's lines so far are not held back
                continue;
            }
            // Accepted directly: the platform's accept pins the send buffer to
            // 4096 bytes, which a data connection must not have.
            m_AcceptedPeerLength = sizeof(m_AcceptedPeer);
            fd = ::accept4(m_DataSocket->GetHandle(), reinterpret_cast<sockaddr*>(&m_AcceptedPeer),
                           &m_AcceptedPeerLength, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
            if (fd < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
                return false;
            }
        }
        auto accepted = std::make_shared<plib::CIpSocket>(fd);
        if (DataPeerHost(m_AcceptedPeer, m_AcceptedPeerLength) != peerHost) {
            // Only the control connection's peer may take the data connection.
            Log(LOG_ERROR, u"Refused data connection from " + accepted->GetPeerAddress().GetHost() +
                               u": the control connection comes from " + peerHost);
            accepted->Close();
            continue;
        }
        out = accepted;
        return true;
    }
    return false;
}

const TString& CFtpServerLoopClientHandler::DataPeerHost(const sockaddr_storage& ss, socklen_t len) {
    if (len == 0 || len > sizeof(ss)) {
        static const TString* none = new TString;
        return *none;
    }
    // The text of an address depends on its family, its bytes and (IPv6) its
    // scope alone: a session's data connections mostly come from one host,
    // whose text is made once.
    auto sameHost = [](const sockaddr_storage& a, socklen_t alen, const sockaddr_storage& b, socklen_t blen) {
        if (alen != blen || a.ss_family != b.ss_family) return false;
        if (a.ss_family == AF_INET && alen >= sizeof(sockaddr_in)) {
            return std::memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                               &reinterpret_cast<const sockaddr_in&>(b).sin_addr, sizeof(in_addr)) == 0;
        }
        if (a.ss_family == AF_INET6 && alen >= sizeof(sockaddr_in6)) {
            const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
            const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
            return x.sin6_scope_id == y.sin6_scope_id &&
                   std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(in6_addr)) == 0;
        }
        return false;
    };
    if (!m_DataPeerKnown || !sameHost(ss, len, m_DataPeer, m_DataPeerLength)) {
        m_DataPeerHost = plib::CInetAddress::FromSockAddr(reinterpret_cast<const sockaddr*>(&ss), len).GetHost();
        m_DataPeer = ss;
        m_DataPeerLength = len;
        m_DataPeerKnown = true;
    }
    return m_DataPeerHost;
}

bool CFtpServerLoopClientHandler::ConnectActive(std::shared_ptr<plib::CIpSocket>& out, bool nonBlocking) {
    plib::CInetAddress remote(m_Session.ClientAddress.GetHost(), m_DataPort);
    Log(LOG_LOGIC, u"Connecting to " + remote.GetHost() + u":" + Num(m_DataPort));
    const addrinfo* entry = nullptr;
    if (!remote.Resolve(&entry) || !entry) return false;
    for (const addrinfo* ai = entry; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            rc = ::poll(&pfd, 1, static_cast<int>(kDataConnectTimeoutMs));
            int err = 0;
            socklen_t len = sizeof(err);
            if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                rc = 0;
            else
                rc = -1;
        }
        if (rc == 0) {
            if (!nonBlocking) {
                int flags = ::fcntl(fd, F_GETFL);
                ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            }
            out = std::make_shared<plib::CIpSocket>(fd);
            return true;
        }
        ::close(fd);
    }
    return false;
}

bool CFtpServerLoopClientHandler::OpenDataConnection(std::shared_ptr<plib::CIpSocket>& out, bool nonBlocking) {
    // Most clients connect before they send the command: that connection is
    // taken at once (and checked after the reply, as a later one is), and
    // the 150 is held until the data moves, so the reply and the data reach
    // the client together instead of one wake-up apart.
    const int waiting = m_PassiveMode ? TakeWaitingPassive(nonBlocking) : -1;
    static const TString kOpeningBinary(u"Opening binary mode data connection for /bin/ls");
    static const TString kOpeningAscii(u"Opening ASCII mode data connection for /bin/ls");
    const TString& opening = m_TransferType == 1 ? kOpeningBinary : kOpeningAscii;
    if (waiting >= 0)
        HoldReply(opening, 150);
    else
        SendReply(opening, 150);
    if (m_PassiveMode) {
        if (!AcceptPassive(out, waiting, nonBlocking)) {
            SendReply(u"Couldn't open data connection on port " + Num(m_DataPort), 425);
            return false;
        }
    } else if (!ConnectActive(out, nonBlocking)) {
        SendReply(u"Couldn't open data connection to " + m_Session.ClientAddress.GetHost() + u":" + Num(m_DataPort),
                  425);
        return false;
    }
    // A fixed send buffer turns off the kernel's autotuning; only a size above
    // what autotuning reaches is worth setting (a small one, such as the
    // default 32768, throttles loopback transfers to a few MB/s).
    if (m_TcpSendBufferSize > AutotunedSendBufferMax()) plib::CInetSocket::SetSendBufferSize(*out, m_TcpSendBufferSize);
    // Made blocking as it was accepted or connected, unless asked otherwise.
    plib::CInetSocket::SetBlocking(*out, true);
    if (!SecureDataConnection(out)) {
        out.reset();
        SendReply(u"TLS negotiation on the data connection failed", 425);
        return false;
    }
    return true;
}

bool CFtpServerLoopClientHandler::CheckForAbort() {
    std::shared_ptr<plib::CIpSocket> control = GetSocket();
    if (!control) return true;
    if (control->PendingBytes() == 0 && !plib::CInetSocket::WaitReady(*control, 1, 0)) return false;
    std::vector<uint8_t> buffer(4096);
    long n = control->RawReceive(buffer.data(), buffer.size());
    if (n < 0 && plib::GetLastError() == plib::winerr::kWsaEwouldblock) return false;  // part of a TLS record
    if (n <= 0) {
        // The control connection is gone: nobody is left to serve.
        ReleaseSocket();
        return true;
    }
    TString text = TString::FromUtf8(std::string_view(reinterpret_cast<const char*>(buffer.data()),
                                                      static_cast<size_t>(n)));
    int32_t space = text.Find(u" ");
    TString verb = (space < 0 ? text : text.Mid(0, space)).Trim(kWs).MakeLower();
    if (verb == TString(u"abor")) {
        // What the transfer holds is stored before the client hears it ended.
        if (m_BeforeAbortReply) m_BeforeAbortReply();
        SendReply(u"Transfer aborted", 226);
        return true;
    }
    SendReply(u"Bad sequence of commands", 503);
    return false;
}

int CFtpServerLoopClientHandler::WaitDataOrControl(plib::CIpSocket& socket, short events, uint32_t timeoutMs) {
    // A transfer that has to wait may take long: the lines its command
    // logged so far go to the file first.
    plib::CLogBatch::Flush();
    ReleaseHeldReply();
    std::shared_ptr<plib::CIpSocket> control = GetSocket();
    if (control && control->PendingBytes() > 0) return 2;
    struct pollfd fds[2];
    fds[0] = {socket.GetHandle(), events, 0};
    fds[1] = {control ? control->GetHandle() : -1, POLLIN, 0};
    int rc = ::poll(fds, control ? 2 : 1, static_cast<int>(timeoutMs));
    if (rc <= 0) return rc < 0 && errno != EINTR ? 1 : 0;
    if (control && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return 2;
    return 1;
}

CFtpServerLoopClientHandler::Io CFtpServerLoopClientHandler::SendData(plib::CIpSocket& socket, const uint8_t* data,
                                                                      size_t length) {
    const bool tls = dynamic_cast<CFtpTlsSocket*>(&socket) != nullptr;
    size_t sent = 0;
    uint32_t lastProgress = GetTickCount();
    while (sent < length) {
        int ready = WaitDataOrControl(socket, POLLOUT, 1000);
        if (ready == 2) {
            if (CheckForAbort()) return Io::Aborted;
            continue;
        }
        if (ready == 0) {
            if (ElapsedSince(lastProgress) > plib::CInetSocket::kSendStallMs) return Io::TimedOut;
            continue;
        }
        // Large pieces: a TLS write then fills many records per call.
        size_t piece = std::min<size_t>(length - sent, tls ? kTlsSendPiece : 1 << 20);
        if (tls) {
            if (!socket.SendBytes(data + sent, piece)) return Io::Failed;
            sent += piece;
        } else {
            ssize_t n = ::send(socket.GetHandle(), data + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return Io::Failed;
            }
            sent += static_cast<size_t>(n);
        }
        lastProgress = GetTickCount();
    }
    return Io::Ok;
}

CFtpServerLoopClientHandler::Io CFtpServerLoopClientHandler::SendFileRange(plib::CIpSocket& socket,
                                                                           const CFileRange& range, int64_t& sent,
                                                                           bool keepHeld) {
    sent = 0;
    if (!keepHeld && !ReleaseHeldReply()) return Io::Failed;
    off_t position = static_cast<off_t>(range.Offset);
    uint32_t lastProgress = GetTickCount();
    while (sent < static_cast<int64_t>(range.Length)) {
        size_t piece = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(range.Length) - sent, 1 << 21));
        ssize_t n = ::sendfile(socket.GetHandle(), range.Fd, &position, piece);
        if (n > 0) {
            sent += n;
            lastProgress = GetTickCount();
            continue;
        }
        if (n == 0) return Io::Ok;  // the file got shorter: the next range says so
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
        int ready = WaitDataOrControl(socket, POLLOUT, 1000);
        if (ready == 2) {
            if (CheckForAbort()) return Io::Aborted;
        } else if (ready == 0 && ElapsedSince(lastProgress) > plib::CInetSocket::kSendStallMs) {
            return Io::TimedOut;
        }
    }
    return Io::Ok;
}

CFtpServerLoopClientHandler::Io CFtpServerLoopClientHandler::ReceiveData(plib::CIpSocket& socket,
                                                                         std::vector<uint8_t>& out,
                                                                         uint32_t timeoutMs) {
    out.resize(kUploadBlock);
    size_t got = 0;
    Io io = ReceiveInto(socket, out.data(), out.size(), got, timeoutMs);
    out.resize(got);
    return io;
}

CFtpServerLoopClientHandler::Io CFtpServerLoopClientHandler::ReceiveInto(plib::CIpSocket& socket, uint8_t* buffer,
                                                                         size_t capacity, size_t& got,
                                                                         uint32_t timeoutMs) {
    got = 0;
    const bool plain = dynamic_cast<CFtpTlsSocket*>(&socket) == nullptr;
    uint32_t start = GetTickCount();
    for (;;) {
        if (socket.PendingBytes() == 0) {
            uint32_t elapsed = ElapsedSince(start);
            if (elapsed >= timeoutMs) return Io::TimedOut;
            // Under a low-water mark poll stays asleep while fewer bytes wait:
            // they are looked for now and then, so a slow client's bytes still
            // count as coming.
            uint32_t wait = timeoutMs - elapsed;
            if (plain) wait = std::min(wait, kLowWaterLookMs);
            int ready = WaitDataOrControl(socket, POLLIN, wait);
            if (ready == 2) {
                if (CheckForAbort()) return Io::Aborted;
                continue;
            }
            if (ready == 0 && !plain) continue;
        }
        long n;
        if (plain) {
            // Never blocking: a blocking receive would wait for the low-water
            // mark, away from the control connection and the time-out.
            ssize_t r;
            do {
                r = ::recv(socket.GetHandle(), buffer, capacity, MSG_DONTWAIT);
            } while (r < 0 && errno == EINTR);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (r < 0) plib::SetLastWsaErrorFromErrno(errno);
            n = static_cast<long>(r);
        } else {
            n = socket.RawReceive(buffer, capacity);
        }
        if (n > 0) {
            got = static_cast<size_t>(n);
            return Io::Ok;
        }
        if (n == 0) return Io::Closed;
        // A TLS record that has not fully arrived yet.
        if (plib::GetLastError() == plib::winerr::kWsaEwouldblock) continue;
        if (dynamic_cast<CFtpTlsSocket*>(&socket)) {
            // Many clients end a protected upload by closing TCP without a
            // close-notify; the data itself came through intact.
            char probe;
            if (::recv(socket.GetHandle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                Log(LOG_WARNING, u"TLS data connection closed without close-notify: " + plib::WinErrorMessage());
                return Io::Closed;
            }
        }
        Log(LOG_ERROR, u"Error receiving data - " + plib::WinErrorMessage());
        return Io::Failed;
    }
}

namespace {

enum class PipeMove { Moved, Nothing, Full, End, Failed };

// Moves what waits on a non-blocking plain socket into the pipe, never
// waiting. Full: the pipe, which holds bytes (held), takes no more now; errno
// tells why it Failed.
PipeMove MoveIntoPipe(int socket, int pipeIn, size_t capacity, bool held, size_t& got) {
    got = 0;
    ssize_t n;
    do {
        n = ::splice(socket, nullptr, pipeIn, nullptr, capacity, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        got = static_cast<size_t>(n);
        return PipeMove::Moved;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return PipeMove::Failed;
    // Nothing moved. A look at the socket tells whether nothing came, the end
    // came, or the pipe has no room left (its slots can run out before its
    // bytes do); splice also stops at urgent data, which it takes for the end.
    char next;
    ssize_t peeked;
    do {
        peeked = ::recv(socket, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    if (peeked < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? PipeMove::Nothing : PipeMove::Failed;
    if (held) return PipeMove::Full;  // the pipe's bytes are written first
    if (peeked == 0) return PipeMove::End;
    // An empty pipe that takes nothing: a receive steps over the urgent byte
    // as it does on the other paths, and what it takes goes in by a write.
    uint8_t bytes[PIPE_BUF];
    ssize_t r;
    do {
        r = ::recv(socket, bytes, sizeof(bytes), MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return PipeMove::End;
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? PipeMove::Nothing : PipeMove::Failed;
    if (::write(pipeIn, bytes, static_cast<size_t>(r)) != r) {
        errno = EIO;
        return PipeMove::Failed;
    }
    got = static_cast<size_t>(r);
    return PipeMove::Moved;
}

}  // namespace

CFtpServerLoopClientHandler::Io CFtpServerLoopClientHandler::ReceiveIntoPipe(plib::CIpSocket& socket, int pipeIn,
                                                                             size_t capacity, bool held, size_t& got,
                                                                             uint32_t timeoutMs) {
    got = 0;
    uint32_t start = GetTickCount();
    for (;;) {
        uint32_t elapsed = ElapsedSince(start);
        if (elapsed >= timeoutMs) return Io::TimedOut;
        // Looked for now and then, as under ReceiveInto's low-water mark.
        int ready = WaitDataOrControl(socket, POLLIN, std::min(timeoutMs - elapsed, kLowWaterLookMs));
        if (ready == 2) {
            if (CheckForAbort()) return Io::Aborted;
            continue;
        }
        switch (MoveIntoPipe(socket.GetHandle(), pipeIn, capacity, held, got)) {
        case PipeMove::Moved:
        case PipeMove::Full: return Io::Ok;
        case PipeMove::Nothing: continue;
        case PipeMove::End: return Io::Closed;
        case PipeMove::Failed: break;
        }
        plib::SetLastWsaErrorFromErrno(errno);
        Log(LOG_ERROR, u"Error receiving data - " + plib::WinErrorMessage());
        return Io::Failed;
    }
}

namespace {

// Upload batches are kept for the next uploads: every page of a fresh
// megabyte costs a page fault, which on a virtual machine costs more than
// receiving the page's data.
struct CBatchPool {
    static constexpr size_t kKept = 8;
    std::mutex lock;
    std::vector<std::vector<uint8_t>> free;
};

CBatchPool& BatchPool() {
    // Never destroyed: a connection thread may end an upload while the
    // process exits.
    static auto* pool = new CBatchPool;
    return *pool;
}

class CPooledBatch {
public:
    CPooledBatch() {
        CBatchPool& pool = BatchPool();
        std::lock_guard<std::mutex> guard(pool.lock);
        if (!pool.free.empty()) {
            Bytes = std::move(pool.free.back());
            pool.free.pop_back();
        }
    }
    ~CPooledBatch() {
        if (Bytes.capacity() < CFtpServerLoopClientHandler::kUploadBatch) return;
        CBatchPool& pool = BatchPool();
        std::lock_guard<std::mutex> guard(pool.lock);
        if (pool.free.size() < CBatchPool::kKept) pool.free.push_back(std::move(Bytes));
    }
    CPooledBatch(const CPooledBatch&) = delete;
    CPooledBatch& operator=(const CPooledBatch&) = delete;
    std::vector<uint8_t> Bytes;
};

// A binary upload's bytes on their way from a plain data connection to the
// file: spliced into a pipe and from it into the file, so they are copied
// once (into the file) instead of through the process.
class CUploadPipe {
public:
    CUploadPipe() = default;
    CUploadPipe(const CUploadPipe&) = delete;
    CUploadPipe& operator=(const CUploadPipe&) = delete;
    ~CUploadPipe() {
        if (In >= 0) ::close(In);
        if (Out >= 0) ::close(Out);
    }
    // False when the pipe cannot hold capacity bytes (the kernel limits the
    // pipe memory of unprivileged users): the upload is copied then.
    bool Open(size_t capacity) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        Out = fds[0];
        In = fds[1];
        return ::fcntl(In, F_SETPIPE_SZ, static_cast<int>(capacity)) >= static_cast<int>(capacity);
    }
    // Moves up to count bytes into fd at offset; as an upload-range writer.
    int64_t WriteTo(int fd, int64_t offset, size_t count) {
        if (m_Splices) {
            loff_t at = offset;
            ssize_t n = ::splice(Out, nullptr, fd, &at, count, SPLICE_F_MOVE);
            if (n >= 0 || errno != EINVAL) return n;
            m_Splices = false;  // a file system that takes no splice: copied instead
        }
        m_Copy.resize(std::min<size_t>(count, 1u << 16));
        ssize_t n = ::read(Out, m_Copy.data(), m_Copy.size());
        if (n <= 0) return n;
        for (ssize_t put = 0; put < n;) {
            ssize_t w = ::pwrite(fd, m_Copy.data() + put, static_cast<size_t>(n - put), offset + put);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // Bytes taken from the pipe and not put are lost: the upload fails.
                if (w == 0) errno = EIO;
                return -1;
            }
            put += w;
        }
        return n;
    }
    int In = -1;
    int Out = -1;
    size_t Fill = 0;  // bytes the pipe holds
    bool Broken = false;

private:
    bool m_Splices = true;
    std::vector<uint8_t> m_Copy;
};

}  // namespace

// ---------------------------------------------------------------------------
// Line ends

void CFtpServerLoopClientHandler::TranslateToNetwork(const uint8_t* data, size_t length, std::vector<uint8_t>& out,
                                                     LineEndState& state) {
    out.clear();
    out.reserve(length + length / 16 + 1);
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = data[i];
        if (b == '\n' && !state.lastWasCr) out.push_back('\r');
        out.push_back(b);
        state.lastWasCr = b == '\r';
    }
}

void CFtpServerLoopClientHandler::TranslateFromNetwork(const uint8_t* data, size_t length, std::vector<uint8_t>& out,
                                                       LineEndState& state, bool final) {
    out.clear();
    out.reserve(length + 1);
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = data[i];
        if (state.lastWasCr && b != '\n') out.push_back('\r');
        state.lastWasCr = b == '\r';
        if (!state.lastWasCr) out.push_back(b);
    }
    if (final && state.lastWasCr) {
        out.push_back('\r');
        state.lastWasCr = false;
    }
}

// ---------------------------------------------------------------------------
// Transfers

bool CFtpServerLoopClientHandler::SendListing(const TString& arg, bool overControl) {
    TString path = arg;
    if (path.StartsWith(u"-")) {
        int32_t space = path.Find(u" ");
        path = space < 0 ? TString() : path.Mid(space).TrimLeft(kWs);
    }
    TString p = ResolvePath(path);
    std::vector<WIN32_FIND_DATAW> entries;
    ErrorCode result;
    result.Assign(m_Handler->ListFiles(m_Session, p, entries), TString());
    if (!result.IsSuccess()) return SendReply(ResultText(result), 550);

    std::shared_ptr<plib::CIpSocket> out;
    std::shared_ptr<plib::ICompressor> compressor;
    if (overControl) {
        out = GetSocket();
        if (!out) return false;
        compressor = std::make_shared<plib::CNoCompressor>();
        SendRaw("213-status of " + ReplyLineText(arg) + ":\r\n");
    } else {
        if (!OpenDataConnection(out)) return false;
        compressor = CreateCompressor(m_TransferMode);
    }
    std::vector<uint8_t> chunk;
    std::string block;
    bool aborted = false;
    auto emit = [&](const std::vector<uint8_t>& bytes) -> bool {
        if (bytes.empty()) return true;
        if (overControl) return out->SendBytes(bytes.data(), bytes.size());
        Io io = SendData(*out, bytes.data(), bytes.size());
        aborted = io == Io::Aborted;
        return io == Io::Ok;
    };
    auto flush = [&](bool final) -> bool {
        if (!block.empty() && !compressor->Process(block.data(), block.size())) return false;
        block.clear();
        do {
            if (final) {
                if (!compressor->Finish(chunk)) return false;
            } else {
                compressor->TakeOutput(chunk);
            }
            if (!emit(chunk)) return false;
            if (!final && compressor->HasPendingOutput() && !compressor->Process(nullptr, 0)) return false;
        } while (compressor->HasPendingOutput());
        return true;
    };
    bool ok = true;
    for (const WIN32_FIND_DATAW& fd : entries) {
        // A line break in a name would end its line and forge the next ones.
        if (HoldsLineBreakOrNul(std::u16string_view(fd.cFileName))) {
            Log(LOG_ERROR, u"Left out of the listing of " + plib::LogEscape(p) + u": " +
                               plib::LogEscape(TString(fd.cFileName)) + u" (a name with a line break cannot be listed)");
            continue;
        }
        std::string line;
        if (fd.ftLastWriteTime.dwLowDateTime == 0 && fd.ftLastWriteTime.dwHighDateTime == 0)
            line = "00-00-00  00:00AM";
        else
            line = FormatLocalTime(fd.ftLastWriteTime, "%m-%d-%y  %I:%M%p").ToNarrow();
        line += "       ";
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            line += "<DIR>         ";
        } else {
            char size[32];
            snprintf(size, sizeof(size), "%14llu", static_cast<unsigned long long>(FindDataSize(fd)));
            line += size;
        }
        line += " " + TString(fd.cFileName).ToNarrow() + "\r\n";
        block += line;
        if (block.size() >= 16384 && !flush(false)) {
            ok = false;
            break;
        }
    }
    if (ok) ok = flush(true);
    if (!overControl) {
        ReleaseHeldReply();  // the 150 comes before the end of the data
        out->Close();
        out.reset();
    }
    if (aborted) return false;  // answered by the abort check
    if (!ok) return SendReply(u"Connection lost, please try again", 426);
    return overControl ? SendReply(u"End of status.", 213) : SendReply(u"Transfer complete", 226);
}

bool CFtpServerLoopClientHandler::SendFile(const TString& arg) {
    std::optional<CFtpTransferSession> transferRecord;
    CFtpTransferSession& transfer = transferRecord.emplace(m_Handler, m_Session, m_TransferRecord);
    TString p = ResolvePath(arg);
    ByteVector block;
    ErrorCode result;
    result.Assign(m_Handler->OnDownloadFile(transfer.Session(), p, 0, 0, block), TString());
    if (!result.IsSuccess()) return SendReply(ResultText(result), 550);
    // Under a speed limit the file goes in small pieces, each let through
    // by the limit in its turn, not in bursts of the large ones.
    const uint32_t limitedPiece = m_Handler->GetLimitedPiece(transfer.Session(), false);
    const uint32_t rangeBlock = limitedPiece ? std::min(kSendfileBlock, limitedPiece) : kSendfileBlock;
    const uint32_t readBlock = limitedPiece ? std::min(kDownloadBlock, limitedPiece) : kDownloadBlock;

    // Binary stream downloads over plain TCP go from the file to the socket
    // with sendfile on a non-blocking socket, so a peer that stops reading
    // cannot hide an ABOR: made so as it is accepted, not by a call after.
    const bool rangeable = m_TransferMode == 0 && m_TransferType != 0 && m_Handler->SupportsFileRanges() &&
                           !ProtectsDataConnections();
    std::shared_ptr<plib::CIpSocket> data;
    if (!OpenDataConnection(data, rangeable)) return false;
    std::shared_ptr<plib::ICompressor> compressor = CreateCompressor(m_TransferMode);
    bool passThrough = m_TransferMode == 0;
    int64_t offset = m_RestartOffset;
    m_RestartOffset = 0;
    LineEndState lineEnds;
    std::vector<uint8_t> translated, output;
    bool sent = false;
    auto sendThrough = [&](const uint8_t* bytes, size_t length, bool final) -> Io {
        if (passThrough) return length ? SendData(*data, bytes, length) : Io::Ok;
        if (length && !compressor->Process(bytes, length)) return Io::Failed;
        do {
            if (final) {
                if (!compressor->Finish(output)) return Io::Failed;
            } else {
                compressor->TakeOutput(output);
            }
            if (!output.empty()) {
                Io io = SendData(*data, output.data(), output.size());
                if (io != Io::Ok) return io;
            }
            if (!final && compressor->HasPendingOutput() && !compressor->Process(nullptr, 0)) return Io::Failed;
        } while (compressor->HasPendingOutput());
        return Io::Ok;
    };
    const bool zeroCopy = rangeable && dynamic_cast<CFtpTlsSocket*>(data.get()) == nullptr;
    bool firstRange = true;
    // A small file that the socket takes whole at once: its 150 then goes
    // with the 226 in one send, after the data connection has ended.
    bool replyWithEnd = false;
    while (zeroCopy) {
        if (CheckForAbort()) break;
        CFileRange range;
        result.Assign(m_Handler->OnDownloadFileRange(transfer.Session(), p, offset, rangeBlock, range), TString());
        if (result.Code == ErrorCode::EndOfFile) {
            sent = true;
            if (firstRange) replyWithEnd = true;  // an empty file
            break;
        }
        if (result.Code != ErrorCode::Complete || range.Fd < 0) {
            SendReply(u"Local error retrieving " + p + u", " + ResultText(result), 451);
            break;
        }
        if (std::exchange(firstRange, false) && !limitedPiece && range.Length <= kCorkedDownloadMax) {
            // A small file, corked: its last part segment leaves with the
            // end of the data (the FIN), one segment instead of two. Bulk
            // downloads are not corked (it slows them down).
            int one = 1;
            ::setsockopt(data->GetHandle(), IPPROTO_TCP, TCP_CORK, &one, sizeof(one));
            replyWithEnd = true;
        } else {
            replyWithEnd = false;
        }
        int64_t moved = 0;
        Io io = SendFileRange(*data, range, moved, replyWithEnd);
        if (io != Io::Ok) {
            if (io != Io::Aborted) SendReply(u"Connection aborted", 426);
            break;
        }
        offset += moved;
    }
    for (; !zeroCopy;) {
        if (CheckForAbort()) break;
        result.Assign(m_Handler->OnDownloadFile(transfer.Session(), p, offset, readBlock, block), TString());
        if (result.Code == ErrorCode::EndOfFile) {
            Io io = sendThrough(nullptr, 0, true);
            if (io == Io::Ok)
                sent = true;
            else if (io != Io::Aborted)
                SendReply(u"Connection aborted", 426);
            break;
        }
        if (result.Code != ErrorCode::Complete) {
            SendReply(u"Local error retrieving " + p + u", " + ResultText(result), 451);
            break;
        }
        Io io;
        if (m_TransferType == 0) {
            TranslateToNetwork(block.data(), block.size(), translated, lineEnds);
            io = sendThrough(translated.data(), translated.size(), false);
        } else {
            io = sendThrough(block.data(), block.size(), false);
        }
        if (io != Io::Ok) {
            if (io != Io::Aborted) SendReply(u"Connection aborted", 426);
            break;
        }
        offset += static_cast<int64_t>(block.size());
    }
    if (!sent || !replyWithEnd) ReleaseHeldReply();  // the 150 comes before the end of the data
    data->Close();
    data.reset();
    // The transfer has ended before the client hears so, so its next
    // transfer (on any session) is not counted against this one.
    transferRecord.reset();
    if (sent) return SendReply(p + u" : file download complete", 226);
    return false;
}

bool CFtpServerLoopClientHandler::OnStou(const TString&) {
    // A new name in the client's folder that does not exist there yet.
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[32];
        snprintf(name, sizeof(name), "~%08X.TMP", static_cast<unsigned>(m_Random()));
        TString candidate = ResolvePath(TString(name));
        WIN32_FIND_DATAW info;
        ErrorCode result(m_Handler->GetFileInfo(m_Session, candidate, info), TString());
        if (result.Code == ErrorCode::FileNotFound) return ReceiveFile(candidate, false);
        if (result.Code != ErrorCode::Complete) return SendReply(ResultText(result), 451);
    }
    return SendReply(u"Could not create a unique file name", 451);
}

bool CFtpServerLoopClientHandler::ReceiveFile(const TString& arg, bool append) {
    std::optional<CFtpTransferSession> transferRecord;
    CFtpTransferSession& transfer = transferRecord.emplace(m_Handler, m_Session);
    TString p = ResolvePath(arg);
    ErrorCode result;
    result.Assign(m_Handler->OnUploadFile(transfer.Session(), p, -1, ByteVector(), -1), TString());
    if (result.Code == ErrorCode::InvalidName) return SendReply(ResultText(result), 553);
    if (result.Code != ErrorCode::Complete) return SendReply(ResultText(result), 451);
    // Under a speed limit the data is taken and written in small pieces, so
    // the file grows steadily instead of a batch at a time.
    const size_t limitedPiece = m_Handler->GetLimitedPiece(transfer.Session(), true);
    const size_t batchMax = limitedPiece ? std::min(kUploadBatch, limitedPiece) : kUploadBatch;

    std::shared_ptr<plib::CIpSocket> data;
    if (!OpenDataConnection(data)) return false;
    std::shared_ptr<plib::ICompressor> decompressor;
    if (m_TransferMode != 0) decompressor = plib::CreateDecompressor(false);
    int64_t writeOffset = 0;
    int64_t size = m_UploadSize;
    m_UploadSize = 0;
    if (append) {
        WIN32_FIND_DATAW info;
        ErrorCode existing(m_Handler->GetFileInfo(transfer.Session(), p, info), TString());
        if (existing.Code == ErrorCode::Complete && FindDataSize(info) != 0)
            writeOffset = static_cast<int64_t>(FindDataSize(info));
    }
    if (!append && m_RestartOffset > 0) {
        // REST before STOR resumes an upload: the first bytes stay, the
        // rest is written from the offset on.
        writeOffset = m_RestartOffset;
    }
    m_RestartOffset = 0;
    bool replacing = writeOffset == 0;
    LineEndState lineEnds;
    std::vector<uint8_t> received, decoded, translated;
    CPooledBatch pooled;
    std::vector<uint8_t>& batch = pooled.Bytes;
    // Binary data arrives straight into the batch, which is written whole:
    // its first batchFill bytes hold what came.
    size_t batchFill = 0;
    const bool batched = !decompressor && m_TransferType != 0;
    enum { Running, Completed, Aborted, Failed, Broken } state = Running;
    TString failure;

    auto store = [&](std::vector<uint8_t>& bytes, bool final) -> bool {
        const std::vector<uint8_t>* outBytes = &bytes;
        if (m_TransferType == 0) {
            TranslateFromNetwork(bytes.data(), bytes.size(), translated, lineEnds, final);
            outBytes = &translated;
        }
        if (outBytes->empty()) return true;
        if (limitedPiece && outBytes->size() > limitedPiece) {
            ByteVector piece;
            for (size_t at = 0; at < outBytes->size(); at += piece.size()) {
                piece.assign(outBytes->begin() + static_cast<std::ptrdiff_t>(at),
                             outBytes->begin() + static_cast<std::ptrdiff_t>(std::min(outBytes->size(), at + limitedPiece)));
                ErrorCode written;
                written.Assign(m_Handler->OnUploadFile(transfer.Session(), p, writeOffset, piece, size), TString());
                if (!written.IsSuccess()) {
                    failure = u"Local error storing " + p + u", " + ResultText(written);
                    return false;
                }
                writeOffset += static_cast<int64_t>(piece.size());
            }
            return true;
        }
        ErrorCode written;
        written.Assign(m_Handler->OnUploadFile(transfer.Session(), p, writeOffset, *outBytes, size), TString());
        if (!written.IsSuccess()) {
            failure = u"Local error storing " + p + u", " + ResultText(written);
            return false;
        }
        writeOffset += static_cast<int64_t>(outBytes->size());
        return true;
    };

    struct AbortHook {
        std::function<void()>& slot;
        ~AbortHook() { slot = nullptr; }
    } abortHook{m_BeforeAbortReply};
    auto storeBatch = [&]() -> bool {
        if (batchFill == 0) return true;
        batch.resize(batchFill);  // a full batch is written as it is
        batchFill = 0;
        return store(batch, false);
    };
    // The wait for plain binary upload data ends only once a good part of a
    // batch is there: far fewer wake-ups, for this thread and for the sender.
    const bool lowWater = batched && !limitedPiece && dynamic_cast<CFtpTlsSocket*>(data.get()) == nullptr;
    if (lowWater) {
        int mark = kUploadLowWater;
        ::setsockopt(data->GetHandle(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof(mark));
    }
    // Plain binary data goes from the socket through a pipe into the file,
    // where the handler lends it.
    std::optional<CUploadPipe> pipeRecord;
    if (lowWater && m_Handler->SupportsUploadRanges() && !pipeRecord.emplace().Open(kUploadBatch)) pipeRecord.reset();
    CUploadPipe* const pipe = pipeRecord ? &*pipeRecord : nullptr;
    if (pipe) {
        // Never blocking: a splice from a blocking socket waits for all it asks for.
        ::fcntl(data->GetHandle(), F_SETFL, ::fcntl(data->GetHandle(), F_GETFL) | O_NONBLOCK);
    }
    FileRangeWriter writeFromPipe;
    if (pipe) writeFromPipe = [pipe](int fd, int64_t at, size_t count) { return pipe->WriteTo(fd, at, count); };
    auto storePipe = [&]() -> bool {
        // After a failed write the pipe may still hold bytes of it: nothing more is stored.
        if (pipe->Broken) return false;
        if (pipe->Fill == 0) return true;
        size_t count = pipe->Fill;
        pipe->Fill = 0;
        ErrorCode written;
        written.Assign(m_Handler->OnUploadFileRange(transfer.Session(), p, writeOffset, count, writeFromPipe, size),
                       TString());
        if (!written.IsSuccess()) {
            pipe->Broken = true;
            failure = u"Local error storing " + p + u", " + ResultText(written);
            return false;
        }
        writeOffset += static_cast<int64_t>(count);
        return true;
    };
    m_BeforeAbortReply = [&]() {
        // Bytes that came before the ABOR and that the low-water mark kept
        // from waking the wait are stored too.
        if (pipe) {
            for (size_t taken = 0; taken < kAbortDrainMax;) {
                if (pipe->Fill >= kUploadBatch && !storePipe()) return;
                size_t n = 0;
                PipeMove moved =
                    MoveIntoPipe(data->GetHandle(), pipe->In, kUploadBatch - pipe->Fill, pipe->Fill > 0, n);
                pipe->Fill += n;
                taken += n;
                if (moved == PipeMove::Moved) continue;
                if (moved != PipeMove::Full || !storePipe()) break;
            }
            storePipe();
            return;
        }
        for (size_t taken = 0; lowWater && taken < kAbortDrainMax;) {
            if (batchFill == batch.size() && !storeBatch()) return;
            if (batch.size() < batchFill + kUploadBlock)
                batch.resize(std::min(kUploadBatch, std::max(batchFill + kUploadBlock, batch.size() * 2)));
            ssize_t n = ::recv(data->GetHandle(), batch.data() + batchFill, batch.size() - batchFill, MSG_DONTWAIT);
            if (n <= 0) break;
            batchFill += static_cast<size_t>(n);
            taken += static_cast<size_t>(n);
        }
        storeBatch();
    };
    while (state == Running) {
        // Binary batches look for an ABOR once per batch: while the data
        // connection has to be waited for, the wait watches the control
        // connection too.
        if ((!batched || batchFill == 0) && (!pipe || pipe->Fill == 0) && CheckForAbort()) {
            state = Aborted;
            break;
        }
        Io got;
        if (pipe) {
            size_t n = 0;
            got = ReceiveIntoPipe(*data, pipe->In, kUploadBatch - pipe->Fill, pipe->Fill > 0, n,
                                  static_cast<uint32_t>(m_DataReceiveTimeout));
            pipe->Fill += n;
            // A full batch, or a pipe that takes no more, is written.
            if (got == Io::Ok && (n == 0 || pipe->Fill >= kUploadBatch) && !storePipe()) state = Failed;
            if (got == Io::Ok) continue;
        } else if (batched) {
            if (batch.size() < batchFill + kUploadBlock)
                batch.resize(std::min(batchMax, std::max(batchFill + kUploadBlock, batch.size() * 2)));
            size_t n = 0;
            got = ReceiveInto(*data, batch.data() + batchFill, std::min(batch.size(), batchMax) - batchFill, n,
                              static_cast<uint32_t>(m_DataReceiveTimeout));
            batchFill += n;
        } else {
            got = ReceiveData(*data, received, static_cast<uint32_t>(m_DataReceiveTimeout));
        }
        if (got == Io::Closed) {
            state = Completed;
            break;
        }
        if (got == Io::Aborted) {
            state = Aborted;
            break;
        }
        if (got != Io::Ok) {
            if (got == Io::TimedOut)
                Log(LOG_ERROR, u"No data from the client for " + Num(m_DataReceiveTimeout) + u" ms");
            state = Broken;
            break;
        }
        if (batched) {
            // Binary data is gathered into large writes.
            if (batchFill >= batchMax && !storeBatch()) state = Failed;
            continue;
        }
        if (!decompressor) {
            // ASCII is translated block by block, as its line-end state runs
            // across them.
            if (!store(received, false)) state = Failed;
            continue;
        }
        if (!decompressor->Process(received.data(), received.size())) {
            failure = u"Local error storing " + p + u", the compressed data is corrupt";
            state = Failed;
            break;
        }
        do {
            decompressor->TakeOutput(decoded);
            if (!store(decoded, false)) {
                state = Failed;
                break;
            }
        } while (decompressor->HasPendingOutput() && decompressor->Process(nullptr, 0));
    }
    // What arrived before the end (or an abort) is stored, as when every
    // block was written at once.
    if (state != Failed && batchFill > 0) {
        if (!storeBatch() && state == Completed) state = Failed;
    }
    batchFill = 0;
    if (pipe && state != Failed && pipe->Fill > 0) {
        if (!storePipe() && state == Completed) state = Failed;
    }
    if (state == Completed) {
        // The rest of a compressed stream, and a short one the detector held.
        if (decompressor) {
            bool finished;
            do {
                finished = decompressor->Finish(decoded);
                if (!store(decoded, false)) {
                    state = Failed;
                    break;
                }
            } while (finished && decompressor->HasPendingOutput());
            if (state == Completed && !finished) {
                failure = u"Local error storing " + p + u", the compressed data ended early";
                state = Failed;
            }
        }
        if (state == Completed) {
            std::vector<uint8_t> none;
            if (!store(none, true)) state = Failed;
        }
        if (state == Completed && replacing && writeOffset == 0) {
            // Nothing arrived: the target is replaced by an empty file, through
            // the handler, so the session's identity and disk usage apply.
            ErrorCode emptied;
            emptied.Assign(m_Handler->OnUploadFile(transfer.Session(), p, 0, ByteVector(), 0), TString());
            if (!emptied.IsSuccess()) {
                failure = u"Local error storing " + p + u", " + ResultText(emptied);
                state = Failed;
            }
        }
    }
    ReleaseHeldReply();
    data->Close();
    data.reset();
    transferRecord.reset();
    switch (state) {
    case Completed:
        Log(LOG_LOGIC, u"Disconnection occurred: " + plib::WinErrorMessage(0u));
        return SendReply(p + u" : file upload complete", 226);
    case Failed: return SendReply(failure, 451);
    case Broken: return SendReply(u"Connection aborted", 426);
    default: return false;  // ABOR answered already
    }
}

bool CFtpServerLoopClientHandler::ComputeCrc(const TString& arg) {
    CFtpTransferSession transfer(m_Handler, m_Session);
    std::vector<TString> words = arg.Split(u" ");
    int64_t end = -1;
    TString name = arg;
    // The last word is an end position only when it is a number, so names
    // with spaces work without one.
    if (words.size() >= 2 && IsAllDigits(words.back())) {
        end = words.back().ToInt64(0);
        words.pop_back();
        name = TString();
        for (size_t i = 0; i < words.size(); ++i) {
            if (i) name += u" ";
            name += words[i];
        }
    }
    TString p = ResolvePath(name);
    uLong crc = crc32(0L, Z_NULL, 0);
    int64_t offset = 0;
    ByteVector block;
    for (;;) {
        uint64_t left = static_cast<uint64_t>(end - offset);
        uint32_t count = left < kCrcBlock ? static_cast<uint32_t>(left) : kCrcBlock;
        ErrorCode result;
        result.Assign(m_Handler->OnDownloadFile(transfer.Session(), p, offset, count, block), TString());
        offset += static_cast<int64_t>(block.size());
        if (!result.IsSuccess() || !block.empty()) {
            if (result.Code != ErrorCode::Complete) return SendReply(u"Could not read file " + p, 451);
            crc = crc32(crc, block.data(), static_cast<uInt>(block.size()));
            continue;
        }
        char hex[16];
        snprintf(hex, sizeof(hex), "%lx", static_cast<unsigned long>(crc));
        return SendReply(TString(std::string(hex)), 200);
    }
}
}  // namespace Ftp
