#include "server/ftp/FtpServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <optional>
#include <cstdio>
#include <set>

#include "platform/core/Logger.h"
#include "platform/core/WinError.h"
#include "server/ftp/FtpTls.h"
#include "server/ftp/FtpPlatform.h"

namespace Ftp {

using plib::TString;

namespace {

const TString kWs(u" \t\n\r");

TString Num(int64_t v) { return TString::FromInt(v); }

// The text of a result for a reply: its message when it has one.
TString ResultText(const ErrorCode& e) { return e.GetText(true); }

bool IsAllDigits(const TString& s) {
    if (s.IsEmpty()) return false;
    for (int32_t i = 0; i < s.GetLength(); ++i)
        if (s[i] < u'0' || s[i] > u'9') return false;
    return true;
}

TString FormatLocalTime(const FILETIME& ft, const char* format) {
    time_t t = FileTimeToUnix(ft);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    size_t n = strftime(buf, sizeof(buf), format, &tmv);
    return TString(std::string(buf, n));
}

uint32_t ElapsedSince(uint32_t start) { return GetTickCount() - start; }

// The largest send buffer the kernel's TCP autotuning gives a socket.
int AutotunedSendBufferMax() {
    static const int value = [] {
        int low = 0, def = 0, high = 4 * 1024 * 1024;
        if (FILE* f = fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
            if (fscanf(f, "%d %d %d", &low, &def, &high) != 3) high = 4 * 1024 * 1024;
            fclose(f);
        }
        return high;
    }();
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Server

CFtpServer::CFtpServer(const plib::CInetAddress& address, const TString& serverName, NoStartLine)
    : IServer(serverName),
      plib::CIpServerLoop(address,
                          [this]() -> plib::CIpServerLoop::IClientHandler* {
                              return m_MakeHandler ? m_MakeHandler() : nullptr;
                          }),
      m_ListenAddress(address) {
    m_ListenAddress.SetPort(GetListeningPort() ? GetListeningPort() : address.GetPort());
    m_MakeHandler = [this]() -> plib::CIpServerLoop::IClientHandler* {
        return new (std::nothrow) CFtpServerLoopClientHandler(*this);
    };
    Log(LOG_TRACE, u"Creating an instance of FtpServer");
}

CFtpServer::CFtpServer(const plib::CInetAddress& address, const TString& serverName)
    : CFtpServer(address, serverName, NoStartLine{}) {
    if (address.GetPort() >= 0)
        Log(LOG_LOGIC, u"Listening on port " + Num(m_ListenAddress.GetPort()));
}

CFtpServer::~CFtpServer() {
    Log(LOG_LOGIC, u"Stopping FtpServer on port " + Num(m_ListenAddress.GetPort()));
    Stop(60000);
    StopAllClients();
    Log(LOG_TRACE, u"Destroying an instance of FtpServer");
}

bool CFtpServer::SetDataPortRange(int start, int end) {
    if (start < 1 || end > 65536 || end <= start) {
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

CFtpTransferSession::CFtpTransferSession(std::shared_ptr<IServerHandler> handler, const CAuthenticationInfo& session)
    : m_Handler(std::move(handler)), m_Session(session) {
    m_Session.StartTick = GetTickCount();
    m_Session.RenewSessionId();
}

CFtpTransferSession::~CFtpTransferSession() {
    if (m_Handler) m_Handler->OnClientDisconnected(m_Session);
}

// ---------------------------------------------------------------------------
// Connection handler

CFtpServerLoopClientHandler::CFtpServerLoopClientHandler(CFtpServer& server)
    : m_Splitter(static_cast<uint8_t>('\n'), kMaxCommandLine + 1), m_Random(std::random_device{}()) {
    m_TcpSendBufferSize = server.TcpSendBufferSize;
    m_DataPortStart = server.GetDataPortStart();
    m_DataPortEnd = server.GetDataPortEnd();
    m_Session.ServerType = u"Plain FTP";
    m_Session.ServerName = server.GetServerName();
    m_Handler = server.GetServerHandler();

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
    m_Session.Closer->Attach([this]() {
        if (auto socket = GetSocket()) socket->Interrupt();
    });
}

CFtpServerLoopClientHandler::~CFtpServerLoopClientHandler() {
    m_Session.Closer->Detach();
    Stop(60000);
    if (m_Handler) m_Handler->OnClientDisconnected(m_Session);
}

void CFtpServerLoopClientHandler::AddVerb(const TString& verb, Routine routine) { m_Verbs[verb] = std::move(routine); }

void CFtpServerLoopClientHandler::OnConnected() {
    std::shared_ptr<plib::CIpSocket> socket = GetSocket();
    if (!socket) return;
    m_Session.ClientAddress = socket->GetPeerAddress();
    // Replies are small and often come in pairs (150 ... 226): without this
    // the second waits for the client's delayed acknowledgement.
    int one = 1;
    ::setsockopt(socket->GetHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ErrorCode result;
    if (m_Handler)
        result.Assign(m_Handler->GetWelcomeMessage(m_Session), TString());
    else
        result = ErrorCode(ErrorCode::Error);
    if (result.IsSuccess()) {
        SendReply(ResultText(result), 220);
    } else {
        SendReply(ResultText(result), 221);
        ReleaseSocket();
    }
}

bool CFtpServerLoopClientHandler::SendRaw(const std::string& bytes) {
    std::shared_ptr<plib::CIpSocket> socket = GetSocket();
    if (!socket) return false;
    return socket->SendBytes(bytes.data(), bytes.size());
}

bool CFtpServerLoopClientHandler::SendReply(const TString& text, int code) {
    Log(LOG_LOGIC, u"Sending server reply: " + Num(code) + u" " + plib::LogEscape(text));
    std::vector<TString> pieces = text.Split(u"\n");
    std::string codeText = std::to_string(code);
    if (pieces.size() <= 1) return SendRaw(codeText + " " + text.TrimRight(kWs).ToNarrow() + "\r\n");
    if (!SendRaw(codeText + "-" + pieces[0].TrimRight(kWs).ToNarrow() + "\r\n")) return false;
    for (size_t i = 1; i < pieces.size(); ++i)
        if (!SendRaw(" " + pieces[i].TrimRight(kWs).ToNarrow() + "\r\n")) return false;
    return SendRaw(codeText + " end of reply.\r\n");
}

TString CFtpServerLoopClientHandler::CanonicalPath(const TString& path) {
    std::u16string p = path.ToU16();
    for (auto& c : p)
        if (c == u'\\') c = u'/';
    bool trailing = !p.empty() && p.back() == u'/';
    std::vector<std::u16string> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find(u'/', i);
        if (j == std::u16string::npos) j = p.size();
        std::u16string seg = p.substr(i, j - i);
        if (seg.empty() || seg == u".") {
        } else if (seg == u"..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::u16string out = u"/";
    for (size_t k = 0; k < parts.size(); ++k) {
        out += parts[k];
        if (k + 1 < parts.size() || trailing) out += u'/';
    }
    return TString(out);
}

TString CFtpServerLoopClientHandler::ResolvePath(const TString& path) const {
    bool absolute = path.GetLength() > 1 && (path[0] == u'/' || path[0] == u'\\');
    if (absolute) return CanonicalPath(path);
    return CanonicalPath(m_CurrentFolder + path);
}

void CFtpServerLoopClientHandler::OnDataFromClient(const std::vector<uint8_t>& data) {
    bool fits = m_Splitter.AppendData(data);
    std::vector<uint8_t> line;
    while (GetSocket() && m_Splitter.ExtractMessage(line)) {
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
    if (!fits || m_Splitter.GetBufferedSize() > kMaxCommandLine) {
        SendReply(u"Command line too long", 500);
        m_Splitter.Clear();
        ReleaseSocket();
    }
}

void CFtpServerLoopClientHandler::HandleLine(const std::vector<uint8_t>& bytes) {
    TString line = TString::FromUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // A NUL inside a command would cut a path short further down.
    if (line.ToU16().find(u'\0') != std::u16string::npos) line = TString();
    int32_t space = line.Find(u" ");
    TString verb = (space < 0 ? line : line.Mid(0, space)).Trim(kWs).MakeLower();
    TString arg = space < 0 ? TString() : line.Mid(space + 1).Trim(kWs);
    if (verb == TString(u"pass")) line = u"PASS *****";
    TString trimmed = line.Trim(kWs);
    Log(LOG_LOGIC, u"Received from client: " + plib::LogEscape(trimmed));
    bool renameReady = m_RenameReady;
    m_RenameReady = false;
    auto it = m_Verbs.find(verb);
    if (it == m_Verbs.end()) {
        SendReply(u"Command '" + trimmed + u"' not recognized", 500);
        return;
    }
    if (verb == TString(u"rnto")) m_RenameReady = renameReady;
    try {
        it->second(arg);
    } catch (const ErrorCode& e) {
        SendReply(ResultText(e), 451);
    }
    if (verb == TString(u"rnto")) m_RenameReady = false;
}

// ---------------------------------------------------------------------------
// Logon and simple verbs

bool CFtpServerLoopClientHandler::OnUser(const TString& arg) {
    if (m_Session.LoggedIn) return SendReply(u"Already logged in", 503);
    m_Session.UserName = arg;
    return SendReply(u"Hello " + arg + u", please provide a password", 331);
}

bool CFtpServerLoopClientHandler::OnPass(const TString& arg) {
    m_Session.Password = arg;
    ErrorCode result;
    result.Assign(m_Handler->Login(m_Session), TString());
    if (result.IsSuccess()) {
        m_CurrentFolder = m_Session.InitialDirectory;
        return SendReply(u"You have logged in", 230);
    }
    return SendReply(ResultText(result), 530);
}

bool CFtpServerLoopClientHandler::OnCwd(const TString& arg) {
    TString p = ResolvePath(arg + u"/");
    WIN32_FIND_DATAW info;
    ErrorCode result;
    result.Assign(m_Handler->GetFileInfo(m_Session, p, info), TString());
    if (result.Code == ErrorCode::Complete && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        m_CurrentFolder = p;
        return SendReply(u"Working directory changed successfully to " + p, 250);
    }
    return SendReply(u"Path " + p + u" does not exist", 550);
}

bool CFtpServerLoopClientHandler::OnPwd(const TString&) {
    if (m_CurrentFolder.IsEmpty()) m_CurrentFolder = u"/";
    return SendReply(u"\"" + m_CurrentFolder + u"\" is the current directory", 257);
}

bool CFtpServerLoopClientHandler::OnType(const TString& arg) {
    if (arg == TString(u"I")) {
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
    for (const auto& entry : m_Verbs) text += entry.first + u"\r\n";
    return SendReply(text, 214);
}

bool CFtpServerLoopClientHandler::OnFeat(const TString&) {
    static const char16_t* const kBasic[] = {u"USER", u"PASS", u"LIST", u"CWD",  u"PWD",  u"PORT", u"STOR", u"RETR",
                                             u"DELE", u"MKD",  u"RMD",  u"RNFR", u"RNTO", u"SYST", u"QUIT", u"SITE",
                                             u"STAT", u"HELP", u"CDUP", u"STOU", u"REST", u"APPE", u"FEAT"};
    std::set<TString> keys;
    for (const auto& entry : m_Verbs) keys.insert(entry.first);
    for (const char16_t* verb : kBasic) keys.erase(TString(verb));
    keys.insert(u"UTF8");
    std::string out = "211-Extended features supported:\r\n";
    for (const TString& key : keys) out += " " + key.ToNarrow() + "\r\n";
    out += "211 END\r\n";
    return SendRaw(out);
}

bool CFtpServerLoopClientHandler::OnSite(const TString& arg) {
    TString command = arg.EqualsNoCase(u"HELP") ? TString() : arg;
    bool noOutput = true;
    SiteOutputWriter writer = [this, &noOutput](const TString& text) -> bool {
        if (noOutput) {
            noOutput = false;
            return SendRaw("200-" + text.ToNarrow() + "\r\n");
        }
        for (const TString& piece : text.Split(u"\n"))
            if (!SendRaw(" " + piece.TrimRight(kWs).ToNarrow() + "\r\n")) return false;
        return true;
    };
    ErrorCode result;
    result.Assign(m_Handler->OnSiteCommand(m_Session, m_CurrentFolder, command, writer), TString());
    if (!result.IsSuccess()) return SendReply(ResultText(result), 451);
    if (noOutput && command.IsEmpty()) return SendReply(u"No SITE commands supported", 214);
    return SendReply(u"Command successful", 200);
}

bool CFtpServerLoopClientHandler::OnStat(const TString& arg) {
    if (arg.IsEmpty()) return SendReply(u"Status: Running", 211);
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
    TString p = ResolvePath(arg + u"/");
    ErrorCode result;
    result.Assign(m_Handler->OnCreateDirectory(m_Session, p), TString());
    if (result.Code == ErrorCode::Complete) return SendReply(u"Directory " + p + u" created", 250);
    return SendReply(u"Could not create directory " + p, 451);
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
    return SendReply(u"Could not rename " + m_RenameSource + u" to " + p, 451);
}

bool CFtpServerLoopClientHandler::OnSize(const TString& arg) {
    TString p = ResolvePath(arg);
    WIN32_FIND_DATAW info;
    ErrorCode result;
    result.Assign(m_Handler->GetFileInfo(m_Session, p, info), TString());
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
    m_UploadSize = arg.ToInt64(0);
    return SendReply(u"Next upload size set to " + arg, 200);
}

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
    TString host = control->GetLocalAddress().GetHost();
    int width = m_DataPortEnd - m_DataPortStart;
    if (width <= 0) return false;
    port = m_DataPortStart + static_cast<int>(m_Random() % static_cast<unsigned>(width));
    auto socket = std::make_shared<plib::CIpSocket>();
    if (!socket->Listen(plib::CInetAddress(host, port), 0)) return false;
    m_DataSocket = socket;
    return true;
}

bool CFtpServerLoopClientHandler::OnPasv(const TString&) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = 0;
        if (!ListenPassive(port)) continue;
        m_PassiveMode = true;
        m_DataPort = port;
        TString host = GetSocket()->GetLocalAddress().GetHost();
        host.Replace(u".", u",");
        return SendReply(u"Entering passive mode (" + host + u"," + Num(port / 256) + u"," + Num(port % 256) + u")",
                         227);
    }
    return SendReply(u"Can't process the PASV command", 425);
}

bool CFtpServerLoopClientHandler::OnEpsv(const TString&) {
    // A few draws, as PASV does: with parallel sessions one port may be taken.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = 0;
        if (!ListenPassive(port)) continue;
        m_PassiveMode = true;
        m_DataPort = port;
        return SendReply(u"Entering extended passive mode (|||" + Num(port) + u"|)", 229);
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

bool CFtpServerLoopClientHandler::AcceptPassive(std::shared_ptr<plib::CIpSocket>& out) {
    if (!m_DataSocket || !m_DataSocket->IsValid()) return false;
    TString peerHost = m_Session.ClientAddress.GetHost();
    uint32_t start = GetTickCount();
    while (ElapsedSince(start) < kDataAcceptTimeoutMs && !IsStopRequested()) {
        if (!plib::CInetSocket::WaitReady(*m_DataSocket, 1, 250)) continue;
        // Accepted directly: the platform's accept pins the send buffer to
        // 4096 bytes, which a data connection must not have.
        int fd = ::accept4(m_DataSocket->GetHandle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return false;
        }
        auto accepted = std::make_shared<plib::CIpSocket>(fd);
        if (accepted->GetPeerAddress().GetHost() != peerHost) {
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

bool CFtpServerLoopClientHandler::ConnectActive(std::shared_ptr<plib::CIpSocket>& out) {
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
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            out = std::make_shared<plib::CIpSocket>(fd);
            return true;
        }
        ::close(fd);
    }
    return false;
}

bool CFtpServerLoopClientHandler::OpenDataConnection(std::shared_ptr<plib::CIpSocket>& out) {
    SendReply(TString(u"Opening ") + (m_TransferType == 1 ? u"binary" : u"ASCII") +
                  u" mode data connection for /bin/ls",
              150);
    if (m_PassiveMode) {
        if (!AcceptPassive(out)) {
            SendReply(u"Couldn't open data connection on port " + Num(m_DataPort), 425);
            return false;
        }
    } else if (!ConnectActive(out)) {
        SendReply(u"Couldn't open data connection to " + m_Session.ClientAddress.GetHost() + u":" + Num(m_DataPort),
                  425);
        return false;
    }
    // A fixed send buffer turns off the kernel's autotuning; only a size above
    // what autotuning reaches is worth setting (a small one, such as the
    // default 32768, throttles loopback transfers to a few MB/s).
    if (m_TcpSendBufferSize > AutotunedSendBufferMax()) plib::CInetSocket::SetSendBufferSize(*out, m_TcpSendBufferSize);
    plib::CInetSocket::SetBlocking(*out);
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
        SendReply(u"Transfer aborted", 226);
        return true;
    }
    SendReply(u"Bad sequence of commands", 503);
    return false;
}

int CFtpServerLoopClientHandler::WaitDataOrControl(plib::CIpSocket& socket, short events, uint32_t timeoutMs) {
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
        size_t piece = std::min<size_t>(length - sent, tls ? 16384 : 1 << 20);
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

CFtpServerLoopClientHandler::Io CFtpServerLoopClientHandler::ReceiveData(plib::CIpSocket& socket,
                                                                         std::vector<uint8_t>& out,
                                                                         uint32_t timeoutMs) {
    out.clear();
    uint32_t start = GetTickCount();
    for (;;) {
        if (socket.PendingBytes() == 0) {
            uint32_t elapsed = ElapsedSince(start);
            if (elapsed >= timeoutMs) return Io::TimedOut;
            int ready = WaitDataOrControl(socket, POLLIN, timeoutMs - elapsed);
            if (ready == 2) {
                if (CheckForAbort()) return Io::Aborted;
                continue;
            }
            if (ready == 0) continue;
        }
        out.resize(kUploadBlock);
        long n = socket.RawReceive(out.data(), out.size());
        if (n > 0) {
            out.resize(static_cast<size_t>(n));
            return Io::Ok;
        }
        out.clear();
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
        SendRaw("213-status of " + arg.ToNarrow() + ":\r\n");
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
        out->Close();
        out.reset();
    }
    if (aborted) return false;  // answered by the abort check
    if (!ok) return SendReply(u"Connection lost, please try again", 426);
    return overControl ? SendReply(u"End of status.", 213) : SendReply(u"Transfer complete", 226);
}

bool CFtpServerLoopClientHandler::SendFile(const TString& arg) {
    std::optional<CFtpTransferSession> transferRecord;
    CFtpTransferSession& transfer = transferRecord.emplace(m_Handler, m_Session);
    TString p = ResolvePath(arg);
    ByteVector block;
    ErrorCode result;
    result.Assign(m_Handler->OnDownloadFile(transfer.Session(), p, 0, 0, block), TString());
    if (!result.IsSuccess()) return SendReply(ResultText(result), 550);

    std::shared_ptr<plib::CIpSocket> data;
    if (!OpenDataConnection(data)) return false;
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
    for (;;) {
        if (CheckForAbort()) break;
        result.Assign(m_Handler->OnDownloadFile(transfer.Session(), p, offset, kDownloadBlock, block), TString());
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
    if (result.Code != ErrorCode::Complete) return SendReply(ResultText(result), 451);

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
    enum { Running, Completed, Aborted, Failed, Broken } state = Running;
    TString failure;

    auto store = [&](std::vector<uint8_t>& bytes, bool final) -> bool {
        const std::vector<uint8_t>* outBytes = &bytes;
        if (m_TransferType == 0) {
            TranslateFromNetwork(bytes.data(), bytes.size(), translated, lineEnds, final);
            outBytes = &translated;
        }
        if (outBytes->empty()) return true;
        ErrorCode written;
        written.Assign(m_Handler->OnUploadFile(transfer.Session(), p, writeOffset, *outBytes, size), TString());
        if (!written.IsSuccess()) {
            failure = u"Local error storing " + p + u", " + ResultText(written);
            return false;
        }
        writeOffset += static_cast<int64_t>(outBytes->size());
        return true;
    };

    while (state == Running) {
        if (CheckForAbort()) {
            state = Aborted;
            break;
        }
        Io got = ReceiveData(*data, received, static_cast<uint32_t>(m_DataReceiveTimeout));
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
        if (!decompressor) {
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
            // Nothing arrived: the target is replaced by an empty file.
            WIN32_FIND_DATAW info;
            ErrorCode existing(m_Handler->GetFileInfo(transfer.Session(), p, info), TString());
            if (existing.Code == ErrorCode::Complete && FindDataSize(info) != 0) {
                std::string local = m_Handler->GetLocalPath(transfer.Session(), p).ToNarrow();
                if (::truncate(local.c_str(), 0) != 0) {
                    failure = u"Local error storing " + p + u", " + ErrorText(WinErrorFromErrno(errno));
                    state = Failed;
                }
            }
        }
    }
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
