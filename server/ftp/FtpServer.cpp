// FTP listener and command engine: the control connection, its line reader,
// logon and the verbs that do not move data (transfers are in FtpTransfers.cpp).
#include "server/ftp/FtpServer.h"

#include <algorithm>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstdio>
#include <set>
#include <tuple>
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
// Server

CFtpServer::CFtpServer(const plib::CInetAddress& address, const TString& serverName, NoStartLine)
    : IServer(serverName),
      plib::CIpServerLoop(address,
                          [this]() -> plib::CIpServerLoop::IClientHandler* {
                              // The loop base is built before m_MakeHandler is assigned, so this
                              // reads the member at each call instead of holding a copy of it.
                              return m_MakeHandler ? m_MakeHandler() : nullptr;
                          }),
      m_ListenAddress(address) {
    // A non-zero port reported by the loop wins over the requested one, so the stored address,
    // which the log lines show, names the port in use.
    m_ListenAddress.SetPort(GetListeningPort() ? GetListeningPort() : address.GetPort());
    m_MakeHandler = [this]() -> plib::CIpServerLoop::IClientHandler* {
        // With nothrow, failing to allocate the handler object gives the loop a null pointer, the
        // same answer it gets while no factory is set.
        return new (std::nothrow) CFtpServerLoopClientHandler(*this);
    };
    Log(LOG_TRACE, u"Creating an instance of FtpServer");
}

CFtpServer::CFtpServer(const plib::CInetAddress& address, const TString& serverName)
    : CFtpServer(address, serverName, NoStartLine{}) {
    // A negative port logs nothing here. The constructor taking NoStartLine leaves this line out
    // for every port.
    if (address.GetPort() >= 0)
        Log(LOG_LOGIC, u"Listening on port " + Num(m_ListenAddress.GetPort()));
}

CFtpServer::~CFtpServer() {
    Log(LOG_LOGIC, u"Stopping FtpServer on port " + Num(m_ListenAddress.GetPort()));
    // The loop is stopped first and the clients after it, both while this object's members still
    // exist: the loop's factory uses this and m_MakeHandler.
    Stop(60000);
    StopAllClients();
    Log(LOG_TRACE, u"Destroying an instance of FtpServer");
}

// Picks kWidth ports next to, but outside, the range the file names as "low high", both inclusive.
// The returned end is exclusive. Were kWidth 1000, "32768 60999" would give 31768 to 32768, so the
// last port used is 32767. "1500 5000" would leave only 500 as a start below, under the floor of
// 1024, so the ports above are taken: 5001 to 6001.
std::pair<int, int> CFtpServer::PlatformDataPortRange(const char* rangeFile) {
    constexpr int kWidth = kDefaultDataPortEnd - kDefaultDataPortStart;
    int low = 0, high = 0;
    if (FILE* f = std::fopen(rangeFile, "r")) {
        // A file with fewer than two numbers is treated like a missing one: both values go back to
        // 0, which the range test below rejects.
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = high = 0;
        std::fclose(f);
    }
    // Without a usable range in the file, the answer is the block that ends just where the default
    // block starts.
    if (low < 1 || high < low || high > 65535) return {kDefaultDataPortStart - kWidth, kDefaultDataPortStart};
    if (low - kWidth >= 1024) return {low - kWidth, low};
    // 65536 is allowed as an end because the end is exclusive: the highest port handed out is then
    // 65535.
    if (high + 1 + kWidth <= 65536) return {high + 1, high + 1 + kWidth};
    return {kDefaultDataPortStart, kDefaultDataPortEnd};  // no room outside it
}

namespace {
// The end is exclusive here too, so end > start means at least one port, and 65536 still keeps the
// last port at 65535.
bool IsValidDataPortRange(int start, int end) { return start >= 1 && end <= 65536 && end > start; }
}  // namespace

// The default pair stands for "not configured" and is replaced by the platform's range. An invalid
// pair gets the same replacement, unlike in SetDataPortRange, which refuses it.
std::pair<int, int> CFtpServer::EffectiveDataPortRange(int start, int end) {
    if ((start == kDefaultDataPortStart && end == kDefaultDataPortEnd) || !IsValidDataPortRange(start, end))
        return PlatformDataPortRange();
    return {start, end};
}

// Connection handlers copy the range when they are constructed, so a change reaches only
// connections accepted afterwards. An invalid range changes nothing and returns false.
bool CFtpServer::SetDataPortRange(int start, int end) {
    if (start == kDefaultDataPortStart && end == kDefaultDataPortEnd) {
        std::tie(m_DataPortStart, m_DataPortEnd) = EffectiveDataPortRange(start, end);
        return true;
    }
    if (!IsValidDataPortRange(start, end)) {
        Log(LOG_ERROR, u"Invalid data port range " + Num(start) + u"-" + Num(end) + u", keeping " +
                           Num(m_DataPortStart) + u"-" + Num(m_DataPortEnd));
        return false;
    }
    m_DataPortStart = start;
    m_DataPortEnd = end;
    return true;
}

// ---------------------------------------------------------------------------
// Transfer session

CFtpTransferSession::CFtpTransferSession(const std::shared_ptr<IServerHandler>& handler,
                                         const CAuthenticationInfo& session)
    : m_Handler(handler.get()), m_Own(session), m_Record(&*m_Own) {
    // m_Record points into this object's own copy of the session. The copy gets a new start tick
    // and session id, so the transfer has a record apart from the control connection's.
    m_Record->StartTick = GetTickCount();
    m_Record->RenewSessionId();
}

CFtpTransferSession::CFtpTransferSession(const std::shared_ptr<IServerHandler>& handler,
                                         const CAuthenticationInfo& session,
                                         std::optional<CAuthenticationInfo>& storage)
    : m_Handler(handler.get()) {
    // The caller's storage holds the record here. Assigning over an earlier record lets its
    // members reuse memory they already own. The storage has to outlive this object and serve one
    // transfer at a time, since the next one overwrites it.
    if (storage)
        *storage = session;
    else
        storage.emplace(session);
    m_Record = &*storage;
    m_Record->StartTick = GetTickCount();
    m_Record->RenewSessionId();
}

CFtpTransferSession::~CFtpTransferSession() {
    // m_Handler is a plain pointer taken from the shared one, so the caller must keep the handler
    // alive until this runs. The handler is given the transfer's record, not the control
    // session's, and can release what it holds for that transfer.
    if (m_Handler) m_Handler->OnClientDisconnected(*m_Record);
}

// ---------------------------------------------------------------------------
// Connection handler

CFtpServerLoopClientHandler::CFtpServerLoopClientHandler(CFtpServer& server)
    : m_Splitter(static_cast<uint8_t>('\n'), kMaxCommandLine + 1), m_Random(std::random_device{}()) {
    // The server's settings are copied once, so this connection keeps the values it started with.
    m_TcpSendBufferSize = server.TcpSendBufferSize;
    m_DataPortStart = server.GetDataPortStart();
    m_DataPortEnd = server.GetDataPortEnd();
    m_Session.ServerType = u"Plain FTP";
    m_Session.ServerName = server.GetServerName();
    m_Handler = server.GetServerHandler();

    // Each routine gets the trimmed argument of its command from HandleLine and sends the reply
    // itself. The routines capture this, so the table is only good for the object that filled it.
    AddVerb(u"USER", [this](const TString& a) { return OnUser(a); });
    AddVerb(u"PASS", [this](const TString& a) { return OnPass(a); });
    AddVerb(u"CWD", [this](const TString& a) { return OnCwd(a); });
    AddVerb(u"CDUP", [this](const TString&) { return OnCwd(u".."); });
    AddVerb(u"PWD", [this](const TString& a) { return OnPwd(a); });
    AddVerb(u"TYPE", [this](const TString& a) { return OnType(a); });
    AddVerb(u"SYST", [this](const TString&) { return SendReply(u"Windows_NT", 215); });
    AddVerb(u"QUIT", [this](const TString& a) { return OnQuit(a); });
    AddVerb(u"HELP", [this](const TString& a) { return OnHelp(a); });
    AddVerb(u"FEAT", [this](const TString& a) { return OnFeat(a); });
    AddVerb(u"SITE", [this](const TString& a) { return OnSite(a); });
    AddVerb(u"STAT", [this](const TString& a) { return OnStat(a); });
    AddVerb(u"DELE", [this](const TString& a) { return OnDele(a); });
    AddVerb(u"MKD", [this](const TString& a) { return OnMkd(a); });
    AddVerb(u"XMKD", [this](const TString& a) { return OnMkd(a); });
    AddVerb(u"RMD", [this](const TString& a) { return OnRmd(a); });
    AddVerb(u"XRMD", [this](const TString& a) { return OnRmd(a); });
    AddVerb(u"RNFR", [this](const TString& a) { return OnRnfr(a); });
    AddVerb(u"RNTO", [this](const TString& a) { return OnRnto(a); });
    AddVerb(u"SIZE", [this](const TString& a) { return OnSize(a); });
    AddVerb(u"MDTM", [this](const TString& a) { return OnMdtm(a); });
    AddVerb(u"UPLOAD_SIZE", [this](const TString& a) { return OnUploadSize(a); });
    AddVerb(u"PORT", [this](const TString& a) { return OnPort(a); });
    AddVerb(u"PASV", [this](const TString& a) { return OnPasv(a); });
    AddVerb(u"EPSV", [this](const TString& a) { return OnEpsv(a); });
    AddVerb(u"LIST", [this](const TString& a) { return SendListing(a, false); });
    AddVerb(u"RETR", [this](const TString& a) { return SendFile(a); });
    AddVerb(u"STOR", [this](const TString& a) { return ReceiveFile(a, false); });
    AddVerb(u"APPE", [this](const TString& a) { return ReceiveFile(a, true); });
    AddVerb(u"STOU", [this](const TString& a) { return OnStou(a); });
    AddVerb(u"REST", [this](const TString& a) { return OnRest(a); });
    AddVerb(u"XCRC", [this](const TString& a) { return ComputeCrc(a); });
    AddVerb(u"MODE", [this](const TString& a) { return OnMode(a); });
    AddVerb(u"OPTS", [this](const TString& a) { return OnOpts(a); });

    m_RestartOffset = 0;
    m_CurrentFolder = u"/";
    m_PassiveMode = false;
    m_DataPort = 0;
    m_DataSocket = std::make_shared<plib::CIpSocket>();
    m_DataReceiveTimeout = 10000;
    // Shutting the control connection down ends the session's own thread,
    // which then reports the disconnect as usual.
    m_Session.Closer = std::make_shared<CConnectionCloser>();
    // The closer is shared and may be held elsewhere, while the routine it is given captures this.
    // The destructor therefore detaches it before anything else.
    m_Session.Closer->Attach([this]() {
        if (auto socket = GetSocket()) socket->Interrupt();
    });
}

CFtpServerLoopClientHandler::~CFtpServerLoopClientHandler() {
    // The order matters: the closer is detached so that it no longer reaches this object, then the
    // connection is stopped, and only then is the handler told that the session has ended.
    m_Session.Closer->Detach();
    Stop(60000);
    if (m_Handler) m_Handler->OnClientDisconnected(m_Session);
}

void CFtpServerLoopClientHandler::AddVerb(const TString& verb, Routine routine) { m_Verbs[verb] = std::move(routine); }

namespace {
uint64_t MonotonicMs() {
    // The monotonic clock does not jump when the system time is set, so the logon limit holds. The
    // coarse variant is cheap to read but lags by up to a clock tick.
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}
}  // namespace

void CFtpServerLoopClientHandler::OnConnected() {
    plib::CLogBatch logBatch;
    std::shared_ptr<plib::CIpSocket> socket = GetSocket();
    if (!socket) return;
    // The logon limit counts from here. IdleWaitMs and OnPoll both measure against this value.
    m_ConnectedAtMs = MonotonicMs();
    m_Session.ClientAddress = socket->GetPeerAddress();
    socket->ExpectShortMessages();
    // Replies are small and often come in pairs (150 ... 226): without this
    // the second waits for the client's delayed acknowledgement.
    int one = 1;
    ::setsockopt(socket->GetHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ErrorCode result;
    // A connection without a handler is turned away here, which is why the command routines can
    // use m_Handler without testing it.
    if (m_Handler)
        result.Assign(m_Handler->GetWelcomeMessage(m_Session), TString());
    else
        result = ErrorCode(ErrorCode::Error);
    if (result.IsSuccess()) {
        SendReply(ResultText(result), 220);
    } else {
        // The reply has to go out before ReleaseSocket, as SendRaw needs the socket.
        SendReply(ResultText(result), 221);
        ReleaseSocket();
    }
}

// Before logon the wait ends shortly after the logon limit, so that OnPoll can close the
// connection. With a limit of 60000 and 45000 ms spent it is 15010: the extra 10 ms lets the
// coarse clock pass the limit before OnPoll compares. Once the limit is reached the wait is 1 ms,
// not 0.
uint32_t CFtpServerLoopClientHandler::IdleWaitMs() const {
    if (m_Session.LoggedIn) return kIdleWaitMs;
    const uint64_t spent = MonotonicMs() - m_ConnectedAtMs;
    return spent >= kLogonTimeoutMs ? 1 : static_cast<uint32_t>(kLogonTimeoutMs - spent) + 10;
}

void CFtpServerLoopClientHandler::OnPoll() {
    // A wake-up before the limit does nothing, and after logon this check no longer applies.
    if (m_Session.LoggedIn || MonotonicMs() - m_ConnectedAtMs < kLogonTimeoutMs) return;
    plib::CLogBatch logBatch;
    SendReply(u"Not logged in within 60 seconds, closing the connection", 421);
    ReleaseSocket();
}

void CFtpServerLoopClientHandler::OnDisconnected() {
    // A passive port is given back as the session ends, not when the ended
    // handler is pruned: under many short sessions the pruned-late listeners
    // would crowd the range and make PASV fail.
    if (m_DataSocket) m_DataSocket->Close();
}

bool CFtpServerLoopClientHandler::SendRaw(const std::string& bytes) {
    std::shared_ptr<plib::CIpSocket> socket = GetSocket();
    if (!socket) {
        // With the connection gone the held bytes are dropped, so ReleaseHeldReply finds nothing
        // left to send at the end of the command.
        m_HeldReply.clear();
        return false;
    }
    if (!m_HeldReply.empty()) {
        // A held reply goes first, in the same send.
        m_HeldReply += bytes;
        bool sent = socket->SendBytes(m_HeldReply.data(), m_HeldReply.size());
        m_HeldReply.clear();
        return sent;
    }
    return socket->SendBytes(bytes.data(), bytes.size());
}

// Logs the reply now but only queues its bytes, without flushing the log. They leave with the next
// SendRaw, or at the latest when HandleLine calls ReleaseHeldReply after the command.
void CFtpServerLoopClientHandler::HoldReply(const TString& text, int code) {
    LogReply(text, code, false);
    AppendReplyBytes(m_HeldReply, text, code);
}

bool CFtpServerLoopClientHandler::ReleaseHeldReply() {
    if (m_HeldReply.empty()) return true;
    // What the command logged so far is in the file before the client sees
    // its answer, as with every reply.
    plib::CLogBatch::Flush();
    // An empty send is enough, because SendRaw puts the held bytes in front of whatever it is
    // given.
    return SendRaw(std::string());
}

void CFtpServerLoopClientHandler::LogReply(const TString& text, int code, bool writeOut) {
    // One string for the line: every reply of every command passes here.
    std::u16string line;
    // The fixed text takes 22 characters, a three-digit code and its space 4 more, so 32 covers
    // all but the reply text. Escaping can still make the line grow.
    line.reserve(32 + static_cast<size_t>(text.GetLength()));
    line.append(u"Sending server reply: ");
    AppendDecimal(line, code);
    line.push_back(u' ');
    if (NeedsEscape(text.ToU16()))
        line.append(TextOf(plib::LogEscape(text)));
    else
        line.append(text.ToU16());
    Log(LOG_LOGIC, TString(std::move(line)));
    // What the command logged is in the file before the client sees its answer.
    if (writeOut) plib::CLogBatch::Flush();
}

// Appends one complete reply to out, leaving what is already there. Text with inner line breaks
// becomes a multi-line reply: code 214 with "a\nb" gives "214-a", " b" and "214 end of reply.".
// The dash tells the client that more follows until a line with the same code and a space.
void CFtpServerLoopClientHandler::AppendReplyBytes(std::string& out, const TString& text, int code) {
    const std::u16string_view v = TextOf(text);
    out.reserve(out.size() + v.size() + 24);
    auto line = [&out](int number, char mark, std::u16string_view piece) {
        AppendDecimal(out, number);
        out.push_back(mark);
        AppendReplyText(out, TrimRightWs(piece));
        out += "\r\n";
    };
    size_t end = v.find(u'\n');
    // A single line break that ends the text leaves a single line.
    if (end == std::u16string_view::npos || end + 1 == v.size()) {
        // The trailing break is trimmed off by line(), which adds its own, so "Done\n" with code
        // 200 becomes "200 Done".
        line(code, ' ', v);
        return;
    }
    line(code, '-', v.substr(0, end));
    // A break at the very end leaves from equal to the size, so no blank line is added for it.
    for (size_t from = end + 1; from < v.size(); from = end + 1) {
        end = v.find(u'\n', from);
        if (end == std::u16string_view::npos) end = v.size();
        // The leading space keeps a text line that begins with digits from being read as the
        // closing line.
        out.push_back(' ');
        AppendReplyText(out, TrimRightWs(v.substr(from, end - from)));
        out += "\r\n";
    }
    AppendDecimal(out, code);
    out += " end of reply.\r\n";
}

bool CFtpServerLoopClientHandler::SendWireReply(const TString& text, int code) {
    // The buffer is kept for the next reply, unless a large one grew it.
    m_ReplyBytes.clear();
    AppendReplyBytes(m_ReplyBytes, text, code);
    bool sent = SendRaw(m_ReplyBytes);
    // Swapping with an empty string gives the memory back; clear() would keep the capacity.
    if (m_ReplyBytes.capacity() > kKeptReplyBuffer) std::string().swap(m_ReplyBytes);
    return sent;
}

bool CFtpServerLoopClientHandler::SendReply(const TString& text, int code) {
    LogReply(text, code);
    return SendWireReply(text, code);
}

// Turns a client path into one that starts with a slash, uses only forward slashes and has no
// empty, "." or ".." segments. A trailing separator is kept, as it marks a folder for the callers.
// "/a/./b/../c\" becomes "/a/c/", and without the last backslash "/a/c".
TString CFtpServerLoopClientHandler::CanonicalPath(const TString& path) {
    // Built in place, one segment after the other, each followed by a slash:
    // every command with a path passes here.
    const std::u16string& p = path.ToU16();
    bool trailing = !p.empty() && (p.back() == u'/' || p.back() == u'\\');
    std::u16string out;
    out.reserve(p.size() + 2);
    out += u'/';
    size_t i = 0;
    // The bound includes p.size(), so an empty path or one ending in a separator gets a last round
    // with an empty segment, which adds nothing. After it i is p.size() + 1 and the loop ends.
    while (i <= p.size()) {
        size_t j = i;
        while (j < p.size() && p[j] != u'/' && p[j] != u'\\') ++j;
        size_t n = j - i;
        if (n == 0 || (n == 1 && p[i] == u'.')) {
        } else if (n == 2 && p[i] == u'.' && p[i + 1] == u'.') {
            // At the root out is just "/", and a further ".." is ignored, so the result cannot
            // climb above the root.
            if (out.size() > 1) {
                out.pop_back();
                // Within the loop out ends with a slash. For "/a/b/" the slash was just removed,
                // and cutting after the last remaining one leaves "/a/".
                out.resize(out.rfind(u'/') + 1);
            }
        } else {
            out.append(p, i, n);
            out += u'/';
        }
        i = j + 1;
    }
    if (out.size() > 1 && !trailing) out.pop_back();
    return TString(std::move(out));
}

// A relative path is joined by plain concatenation, so m_CurrentFolder has to end with a slash:
// "/docs/" and "a.txt" give "/docs/a.txt". OnCwd keeps this rule by resolving its argument with a
// slash added.
TString CFtpServerLoopClientHandler::ResolvePath(const TString& path) const {
    bool absolute = path.GetLength() > 1 && (path[0] == u'/' || path[0] == u'\\');
    if (absolute) return CanonicalPath(path);
    return CanonicalPath(m_CurrentFolder + path);
}

// Runs each complete line in the order received. The socket is tested before every line, so
// commands sent along after QUIT are not run. An overflow reported by the splitter is acted on
// only after the lines already complete have run.
void CFtpServerLoopClientHandler::OnDataFromClient(const std::vector<uint8_t>& data) {
    bool fits = m_Splitter.AppendData(data);
    // Kept from line to line (a command line is at most kMaxCommandLine).
    std::vector<uint8_t>& line = m_Line;
    while (GetSocket() && m_Splitter.ExtractMessage(line)) {
        // The limit is the one the splitter was constructed with, one byte more than
        // kMaxCommandLine.
        if (line.size() > kMaxCommandLine + 1) {
            fits = false;
            break;
        }
        HandleLine(line);
        if (m_DiscardPending) {
            // Bytes that came with the line that switched to TLS were sent in
            // the clear; they are not run as if they came over TLS.
            m_DiscardPending = false;
            m_Splitter.Clear();
            return;
        }
    }
    if (m_Line.capacity() > 2 * kMaxCommandLine) std::vector<uint8_t>().swap(m_Line);
    // An unfinished line that is already too long ends the connection. The rest of it would
    // otherwise arrive later and be taken for a command of its own.
    if (!fits || m_Splitter.GetBufferedSize() > kMaxCommandLine) {
        SendReply(u"Command line too long", 500);
        m_Splitter.Clear();
        ReleaseSocket();
    }
}

void CFtpServerLoopClientHandler::HandleLine(const std::vector<uint8_t>& bytes) {
    // What one command logs goes to the file in one write.
    plib::CLogBatch logBatch;
    // A NUL inside a command would cut a path or name short further down
    // (the text conversion stops at it): such a line is refused whole.
    if (std::find(bytes.begin(), bytes.end(), uint8_t(0)) != bytes.end()) {
        Log(LOG_LOGIC, TString(u"Received from client a command holding a NUL character"));
        // A refused line counts as a command in between, so an RNTO after it fails as out of
        // sequence.
        m_RenameReady = false;
        SendReply(u"Syntax error: the command holds a NUL character", 501);
        return;
    }
    TString line = TString::FromUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Without a NUL the text is all of the line; its parts are cut from it
    // directly instead of through trimmed copies.
    const std::u16string_view text = line.ToU16();
    // The first space separates verb and argument; later spaces belong to the argument, so "Retr
    // my file.txt" gives "retr" and "my file.txt".
    const size_t space = text.find(u' ');
    const std::u16string_view verbText = TrimWs(space == std::u16string_view::npos ? text : text.substr(0, space));
    std::u16string verb(verbText);
    // Only ASCII letters are lowered, by their fixed distance of 32, so the result does not depend
    // on a locale.
    for (char16_t& c : verb)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    TString arg = space == std::u16string_view::npos ? TString() : TString(TrimWs(text.substr(space + 1)));
    // This masked text feeds both the log line and the "not recognized" reply.
    const std::u16string_view shown = verb == u"pass" ? std::u16string_view(u"PASS *****") : TrimWs(text);
    {
        std::u16string entry;
        entry.reserve(24 + shown.size());
        entry.append(u"Received from client: ");
        if (NeedsEscape(shown))
            entry.append(TextOf(plib::LogEscape(TString(shown))));
        else
            entry.append(shown);
        Log(LOG_LOGIC, TString(std::move(entry)));
    }
    // The flag is cleared for every command and handed back only to RNTO. RNFR sets it again when
    // its source exists, so any other command between the two breaks the pair.
    bool renameReady = m_RenameReady;
    m_RenameReady = false;
    // Found verbs are remembered by their lower-case text (a few dozen at
    // most): the ordered table compares case-insensitively at every step.
    auto cached = m_VerbIndex.find(verb);
    auto it = cached != m_VerbIndex.end() ? cached->second : m_Verbs.find(TString(verb));
    // The index stores iterators into m_Verbs, so an entry must not be erased from that table.
    // Unknown verbs are not stored, which keeps client text from growing the index.
    if (cached == m_VerbIndex.end() && it != m_Verbs.end()) m_VerbIndex.emplace(verb, it);
    if (it == m_Verbs.end()) {
        SendReply(u"Command '" + TString(shown) + u"' not recognized", 500);
        return;
    }
    const bool rename = verb == u"rnto";
    if (rename) m_RenameReady = renameReady;
    try {
        it->second(arg);
    } catch (const ErrorCode& e) {
        // A routine may give up by throwing an ErrorCode. The client gets a 451 and the connection
        // goes on.
        SendReply(ResultText(e), 451);
    }
    // No reply outlives its command.
    ReleaseHeldReply();
    // One RNFR serves one RNTO, even when the rename failed.
    if (rename) m_RenameReady = false;
}

// ---------------------------------------------------------------------------
// Logon and simple verbs

bool CFtpServerLoopClientHandler::OnUser(const TString& arg) {
    if (m_Session.LoggedIn) return SendReply(u"Already logged in", 503);
    // The name is only stored; it is checked together with the password in OnPass, so the answer
    // is the same whatever the name.
    m_Session.UserName = arg;
    return SendReply(u"Hello " + arg + u", please provide a password", 331);
}

// Login reads the name and password from m_Session. This method does not set LoggedIn, which
// OnUser and the logon limit read, so that is left to Login. TryLater closes the connection with a
// 421; other failures answer 530 and let the client try again.
bool CFtpServerLoopClientHandler::OnPass(const TString& arg) {
    m_Session.Password = arg;
    ErrorCode result;
    result.Assign(m_Handler->Login(m_Session), TString());
    if (result.IsSuccess()) {
        m_CurrentFolder = m_Session.InitialDirectory;
        return SendReply(u"You have logged in", 230);
    }
    if (result.Code == ErrorCode::TryLater) {
        // Busy for now: the connection ends, the client may come back.
        bool sent = SendReply(ResultText(result), 421);
        ReleaseSocket();
        return sent;
    }
    return SendReply(ResultText(result), 530);
}

bool CFtpServerLoopClientHandler::OnCwd(const TString& arg) {
    // The added slash makes the resolved path end in one, as ResolvePath needs of the current
    // folder. From "/a/", ".." becomes "/a/../" and then "/", which is also how CDUP works.
    TString p = ResolvePath(arg + u"/");
    WIN32_FIND_DATAW info;
    ErrorCode result;
    result.Assign(m_Handler->GetFileInfo(m_Session, p, info), TString());
    // A path that exists but is a file fails here as well, and the current folder stays as it was.
    if (result.Code == ErrorCode::Complete && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        m_CurrentFolder = p;
        return SendReply(u"Working directory changed successfully to " + p, 250);
    }
    return SendReply(u"Path " + p + u" does not exist", 550);
}

bool CFtpServerLoopClientHandler::OnPwd(const TString&) {
    // The folder comes from the session's InitialDirectory after logon and can be empty if that
    // was.
    if (m_CurrentFolder.IsEmpty()) m_CurrentFolder = u"/";
    return SendReply(u"\"" + m_CurrentFolder + u"\" is the current directory", 257);
}

bool CFtpServerLoopClientHandler::OnType(const TString& arg) {
    if (arg == TString(u"I")) {
        // 1 stands for binary and 0 for ASCII. An unknown type leaves the current one in place.
        m_TransferType = 1;
        return SendReply(u"Type binary", 200);
    }
    if (arg == TString(u"A")) {
        m_TransferType = 0;
        return SendReply(u"Type ASCII", 200);
    }
    return SendReply(u"Unknown type " + arg, 504);
}

bool CFtpServerLoopClientHandler::OnQuit(const TString&) {
    bool sent = SendReply(u"Have a nice day", 221);
    ReleaseSocket();
    return sent;
}

bool CFtpServerLoopClientHandler::OnHelp(const TString&) {
    TString text = u"Supported commands are:\r\n";
    // Each verb ends with a line break, so AppendReplyBytes sends the list as a multi-line reply.
    for (const auto& entry : m_Verbs) text += entry.first + u"\r\n";
    return SendReply(text, 214);
}

bool CFtpServerLoopClientHandler::OnFeat(const TString&) {
    static const char16_t* const kBasic[] = {u"USER", u"PASS", u"LIST", u"CWD",  u"PWD",  u"PORT", u"STOR", u"RETR",
                                             u"DELE", u"MKD",  u"RMD",  u"RNFR", u"RNTO", u"SYST", u"QUIT", u"SITE",
                                             u"STAT", u"HELP", u"CDUP", u"STOU", u"REST", u"APPE", u"FEAT"};
    // The list starts from the registered verbs and loses the basic ones, so a new verb shows up
    // here by itself unless kBasic names it. UTF8 is added by hand, as it is no verb; HandleLine
    // reads commands as UTF-8.
    std::set<TString> keys;
    for (const auto& entry : m_Verbs) keys.insert(entry.first);
    for (const char16_t* verb : kBasic) keys.erase(TString(verb));
    keys.insert(u"UTF8");
    std::string out = "211-Extended features supported:\r\n";
    for (const TString& key : keys) out += " " + key.ToNarrow() + "\r\n";
    out += "211 END\r\n";
    // The text is already in wire form, so it bypasses SendReply and is not logged as a reply.
    return SendRaw(out);
}

bool CFtpServerLoopClientHandler::OnSite(const TString& arg) {
    TString command = arg.EqualsNoCase(u"HELP") ? TString() : arg;
    bool noOutput = true;
    // The writer sends output while the command is still running. It refers to the local noOutput,
    // so a handler must not keep it beyond the call.
    SiteOutputWriter writer = [this, &noOutput](const TString& text) -> bool {
        // The first text opens the multi-line reply with "200-"; later ones continue it, and the
        // reply after the command closes it.
        if (noOutput) {
            noOutput = false;
            return SendRaw("200-" + ReplyLineText(text) + "\r\n");
        }
        // Each line goes out with a leading space, so one that begins with digits does not look
        // like the end of the reply. A failed send returns false to the command.
        for (const TString& piece : text.Split(u"\n"))
            if (!SendRaw(" " + ReplyLineText(piece.TrimRight(kWs)) + "\r\n")) return false;
        return true;
    };
    ErrorCode result;
    result.Assign(m_Handler->OnSiteCommand(m_Session, m_CurrentFolder, command, writer), TString());
    // A command this user does not have stays missing however often it is
    // tried: a permanent code, so clients do not retry it.
    if (result.Code == ErrorCode::Unsupported) return SendReply(ResultText(result), 504);
    if (result.Code == ErrorCode::InvalidName) return SendReply(ResultText(result), 553);
    if (!result.IsSuccess()) return SendReply(ResultText(result), 451);
    // No output for an empty command, which is also what SITE HELP turns into, means the handler
    // had nothing to list.
    if (noOutput && command.IsEmpty()) return SendReply(u"No SITE commands supported", 214);
    return SendReply(u"Command successful", 200);
}

bool CFtpServerLoopClientHandler::OnStat(const TString& arg) {
    if (arg.IsEmpty()) return SendReply(u"Status: Running", 211);
    // STAT with a path uses the same listing routine as LIST, which passes false here.
    return SendListing(arg, true);
}

bool CFtpServerLoopClientHandler::OnDele(const TString& arg) {
    TString p = ResolvePath(arg);
    ErrorCode result;
    result.Assign(m_Handler->OnDeleteFile(m_Session, p), TString());
    if (result.Code == ErrorCode::Complete) return SendReply(u"File " + p + u" deleted", 250);
    return SendReply(u"Could not delete " + p, 451);
}

bool CFtpServerLoopClientHandler::OnMkd(const TString& arg) {
    // The added slash marks the path as a folder; OnRmd does the same, while OnDele passes the
    // path without it.
    TString p = ResolvePath(arg + u"/");
    ErrorCode result;
    result.Assign(m_Handler->OnCreateDirectory(m_Session, p), TString());
    if (result.Code == ErrorCode::Complete) return SendReply(u"Directory " + p + u" created", 250);
    // Permanent, as MKD's failures are: an existing folder answered with a
    // transient 451 made lftp's mirror -R retry its MKD without end.
    return SendReply(u"Could not create directory " + p, 550);
}

bool CFtpServerLoopClientHandler::OnRmd(const TString& arg) {
    TString p = ResolvePath(arg + u"/");
    ErrorCode result;
    result.Assign(m_Handler->OnRemoveDirectory(m_Session, p), TString());
    if (result.Code == ErrorCode::Complete) return SendReply(u"Directory " + p + u" deleted", 250);
    return SendReply(u"Could not delete directory " + p, 451);
}

bool CFtpServerLoopClientHandler::OnRnfr(const TString& arg) {
    TString p = ResolvePath(arg);
    // The source is stored even if the lookup then fails. Only m_RenameReady says whether OnRnto
    // may use it.
    m_RenameSource = p;
    WIN32_FIND_DATAW info;
    ErrorCode result;
    result.Assign(m_Handler->GetFileInfo(m_Session, p, info), TString());
    if (result.Code == ErrorCode::Complete) {
        m_RenameReady = true;
        return SendReply(u"File " + p + u" exists, please specify target name", 350);
    }
    return SendReply(u"File " + p + u" does not exist", 550);
}

bool CFtpServerLoopClientHandler::OnRnto(const TString& arg) {
    // Only straight after a successful RNFR: a stale or missing source must
    // never be renamed by accident.
    if (!m_RenameReady) return SendReply(u"Bad sequence of commands", 503);
    TString p = ResolvePath(arg);
    ErrorCode result;
    result.Assign(m_Handler->OnRenameFile(m_Session, m_RenameSource, p), TString());
    if (result.Code == ErrorCode::Complete) return SendReply(u"File " + m_RenameSource + u" renamed to " + p, 250);
    // A name that is not allowed stays so: a permanent code.
    return SendReply(u"Could not rename " + m_RenameSource + u" to " + p,
                     result.Code == ErrorCode::InvalidName ? 553 : 451);
}

bool CFtpServerLoopClientHandler::OnSize(const TString& arg) {
    TString p = ResolvePath(arg);
    WIN32_FIND_DATAW info;
    ErrorCode result;
    result.Assign(m_Handler->GetFileInfo(m_Session, p, info), TString());
    // FindDataSize joins two 32-bit halves, so files over 4 GB are reported in full: high 1 and
    // low 5 give 4294967301.
    if (result.IsSuccess()) return SendReply(Num(static_cast<int64_t>(FindDataSize(info))), 213);
    return SendReply(p + u" no such file", 550);
}

bool CFtpServerLoopClientHandler::OnMdtm(const TString& arg) {
    TString p = ResolvePath(arg);
    WIN32_FIND_DATAW info;
    ErrorCode result;
    result.Assign(m_Handler->GetFileInfo(m_Session, p, info), TString());
    if (result.IsSuccess()) return SendReply(FormatLocalTime(info.ftLastWriteTime, "%Y%m%d%H%M%S"), 213);
    return SendReply(p + u" no such file", 550);
}

bool CFtpServerLoopClientHandler::OnUploadSize(const TString& arg) {
    // The value waits in m_UploadSize for the next upload, and the reply repeats the argument as
    // sent, not the parsed number.
    m_UploadSize = arg.ToInt64(0);
    return SendReply(u"Next upload size set to " + arg, 200);
}

}  // namespace Ftp
