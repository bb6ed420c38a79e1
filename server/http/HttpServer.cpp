#include "server/http/HttpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <charconv>
#include <cstring>
#include <ctime>
#include <locale.h>

#include "platform/core/Logger.h"
#include "platform/core/RunGate.h"
#include "platform/core/ThreadKept.h"
#include "platform/core/WinError.h"
#include "platform/net/Compressor.h"
#include "platform/net/SslSocket.h"
#include "platform/sys/FileUtil.h"
#include "server/ftp/FtpServer.h"
#include "server/http/HttpText.h"
#include "platform/sys/ShellIcon.h"

using plib::TString;

namespace Ftp {

namespace {

const TString kWs(u" \t\n\r");

// The turns of every HTTP connection of the process: a request is answered
// on a turn, and gives it back before anything that may wait on its peer.
plib::CRunGate& RequestGate() {
    static auto* gate = new plib::CRunGate();
    return *gate;
}
const char16_t kBuiltInListing[] = u"<b>%Url%</b><br><FILE>%Name%<br></FILE>";

TString Num(uint64_t v) { return TString(std::to_string(v)); }

TString StatusForCode(int32_t code) {
    if (code == ErrorCode::PathNotFound || code == ErrorCode::FileNotFound) return TString(u"404 Not Found");
    if (code == ErrorCode::AccessDenied) return TString(u"403 Forbidden");
    if (code == ErrorCode::InvalidName) return TString(u"400 Bad Request");
    return TString(u"500 Internal Server Error");
}

// The request line's protocol version ("HTTP/1.1"), read from the raw head.
std::string_view RequestVersion(std::string_view head) {
    const std::string_view line = head.substr(0, head.find('\r'));
    size_t last = line.rfind(' ');
    return last == std::string_view::npos ? std::string_view() : line.substr(last + 1);
}

bool SameSecret(const TString& a, const TString& b) {
    const std::u16string& x = a.ToU16();
    const std::u16string& y = b.ToU16();
    if (x.size() != y.size()) return false;
    char16_t diff = 0;
    for (size_t i = 0; i < x.size(); ++i) diff |= static_cast<char16_t>(x[i] ^ y[i]);
    return diff == 0;
}

// The user's date and time form of a UTC time; empty for 0.
TString FormatListingTime(const FILETIME& ft) {
    if (plib::FileTimeToUInt64(ft) == 0) return TString();
    time_t t = FileTimeToUnix(ft);
    struct tm g {};
    gmtime_r(&t, &g);
    char buf[128];
    size_t n = 0;
    locale_t user = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (user) {
        n = strftime_l(buf, sizeof(buf), "%x %X", &g, user);
        freelocale(user);
    } else {
        n = strftime(buf, sizeof(buf), "%x %X", &g);
    }
    return TString(std::string(buf, n));
}

TString IconKey(const WIN32_FIND_DATAW& entry) {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return TString(u"/");
    return plib::PathUtils::GetExtension(TString(entry.cFileName)).MakeLower();
}

bool IsFolder(const WIN32_FIND_DATAW& e) { return (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

bool IsRootPath(const TString& path) { return path == TString(u"/"); }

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

CHttpServer::CHttpServer(const plib::CInetAddress& address, const TString& name, const CHttpSettings& settings,
                         const TString& privateKeyFile, const TString& certificateFile)
    : IServer(name),
      plib::CIpServerLoop(address,
                          [this]() -> plib::CIpServerLoop::IClientHandler* {
                              return new (std::nothrow) CHttpClientHandler(*this);
                          }),
      m_Settings(settings),
      m_PrivateKeyFile(privateKeyFile),
      m_CertificateFile(certificateFile) {}

CHttpServer::~CHttpServer() {
    Stop(60000);
    StopAllClients();
}

// ---------------------------------------------------------------------------
// Connection: set-up

CHttpClientHandler::CHttpClientHandler(CHttpServer& server)
    : m_Handler(server.GetServerHandler()),
      m_Settings(server.GetSettings()),
      m_PrivateKeyFile(server.GetPrivateKeyFile()),
      m_CertificateFile(server.GetCertificateFile()),
      m_TcpSendBufferSize(server.TcpSendBufferSize) {
    m_Session.ServerType = u"HTTP";
    m_Session.ServerName = server.GetServerName();
    // An administrator's close request shuts the connection down; this
    // thread then ends and reports the disconnect.
    m_Session.Closer = std::make_shared<CConnectionCloser>();
    m_Session.Closer->Attach([this]() {
        if (auto socket = GetSocket()) socket->Interrupt();
    });
}

CHttpClientHandler::~CHttpClientHandler() {
    m_Session.Closer->Detach();
    if (m_Handler) m_Handler->OnClientDisconnected(m_Session);
    Stop(60000);
}

void CHttpClientHandler::OnConnected() {
    auto socket = ServedSocket();
    if (!socket || !m_Handler) {
        StopAndWait(0);
        return;
    }
    m_Session.ClientAddress = socket->GetPeerAddress();
    // A reply is a head and a body in two sends: without this the body
    // waits for the client's delayed acknowledgement.
    int one = 1;
    ::setsockopt(socket->GetHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ErrorCode welcome = m_Handler->GetWelcomeMessage(m_Session);
    if (!welcome.IsSuccess()) {
        StopAndWait(0);
        return;
    }
    m_Realm = welcome.GetText(true);
    m_Realm.Replace(u"\"", u"'");
    // The realm is one header value: no line breaks.
    m_Realm.Replace(u"\r", u" ");
    m_Realm.Replace(u"\n", u" ");
    if (!m_PrivateKeyFile.IsEmpty()) {
        auto tls = std::make_shared<plib::CSslSocket>();
        if (!plib::CSslSocket::AcceptTls(*tls, *socket, m_PrivateKeyFile, m_CertificateFile)) {
            // Nothing sensible can be read from a connection without TLS.
            ReleaseSocket();
            return;
        }
        SetSocket(tls);
        socket = tls;
    } else {
        m_Pooled = true;
    }
    // Accepted sockets come with the smallest send buffer, locked; a size
    // below what autotuning would reach (the default 32768 included)
    // throttles every download, so the larger one is taken.
    plib::CInetSocket::SetSendBufferSize(*socket, std::max(m_TcpSendBufferSize, AutotunedSendBufferMax()));
}

bool CHttpClientHandler::IsOpen() const {
    auto socket = ServedSocket();
    return socket && socket->IsValid();
}

void CHttpClientHandler::CloseConnection() {
    if (auto socket = ServedSocket()) socket->Close();
    // Released too, so the receive loop ends without a failed receive.
    ReleaseSocket();
}

void CHttpClientHandler::CloseIfStopping() {
    if (IsStopRequested()) CloseConnection();
}

bool CHttpClientHandler::SendRaw(const void* data, size_t length, bool more) {
    auto socket = ServedSocket();
    if (!socket || !socket->IsValid()) return false;
    // Bytes the rest of the reply follows at once (plain TCP only) wait for
    // it in the socket and leave in its first segment.
    const bool held = more && dynamic_cast<plib::CSslSocket*>(socket.get()) == nullptr;
    // Whole pieces per send: 4096-byte sends cost a segment and a wake-up
    // of the reader each. A retry after a full buffer repeats the same
    // pointer and length, as TLS requires.
    const auto* p = static_cast<const uint8_t*>(data);
    // The stall is timed from the first full buffer after the last progress:
    // a reply that goes out at once reads no clock.
    bool stalled = false;
    uint32_t stalledSince = 0;
    while (length > 0) {
        const size_t piece = std::min<size_t>(length, kDownloadPiece);
        long n;
        if (held) {
            do {
                n = ::send(socket->GetHandle(), p, piece, MSG_NOSIGNAL | MSG_MORE | MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n < 0) plib::SetLastWsaErrorFromErrno(errno);
        } else {
            n = socket->RawSend(p, piece);
        }
        if (n > 0) {
            p += n;
            length -= static_cast<size_t>(n);
            stalled = false;
            continue;
        }
        const bool full = n < 0 && plib::GetLastError() == plib::winerr::kWsaEwouldblock;
        if (full && !stalled) {
            stalled = true;
            stalledSince = GetTickCount();
        }
        if (full && !IsStopRequested() && GetTickCount() - stalledSince < plib::CInetSocket::kSendStallMs) {
            plib::CLogBatch::Flush();  // a wait that may be long: the request's lines go first
            plib::CRunGate::CTurn::ReleaseCurrent();
            plib::CInetSocket::WaitReady(*socket, 2, 1000);
            continue;
        }
        plib::Log(plib::kLogDebug, TString(u"Error sending data - ") + plib::WinErrorMessage(-1));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Intake

void CHttpClientHandler::OnDataFromClient(const std::vector<uint8_t>& data) {
    auto refuse = [this] {
        m_CloseAfterReply = true;
        SendErrorStatus(u"431 Request Header Fields Too Large", u"The request head is too large");
    };
    bool taken = false;
    if (m_Splitter.GetBufferedSize() == 0 && IsOpen()) {
        // Nothing waits in the buffer, as between most requests: a head the
        // block begins with is read where it is. What follows it is buffered
        // first, where a body read for this head finds it.
        const int64_t end = CHttpMessageSplitter::FindHeadEnd(data.data(), data.size());
        if (end > 0) {
            taken = true;
            const auto length = static_cast<size_t>(end);
            // Past the cap or not, the rest is judged with the next block, as
            // when all of it came through the buffer.
            if (length < data.size()) m_Splitter.AppendData(data.data() + length, data.size() - length);
            if (length > CHttpMessageSplitter::kMaxHeadBytes) {
                refuse();
                return;
            }
            HandleHead(data.data(), length);
            m_Splitter.MarkAnswered();
        }
    }
    if (!taken && !m_Splitter.AppendData(data)) {
        refuse();
        return;
    }
    // Every complete head already received is answered in turn.
    std::vector<uint8_t> head;
    while (IsOpen() && m_Splitter.ExtractMessage(head)) {
        if (head.size() > CHttpMessageSplitter::kMaxHeadBytes) {
            refuse();
            return;
        }
        HandleHead(head.data(), head.size());
        m_Splitter.MarkAnswered();
    }
}

void CHttpClientHandler::OnPoll() {
    switch (m_Splitter.CheckTimes()) {
    case CHttpMessageSplitter::Expiry::Head:
        SendErrorStatus(u"408 Request Timeout", u"The request head was not complete in time");
        break;
    case CHttpMessageSplitter::Expiry::Idle:
        CloseConnection();
        break;
    case CHttpMessageSplitter::Expiry::None:
        break;
    }
}

void CHttpClientHandler::HandleHead(const uint8_t* bytes, size_t size) {
    // What one request logs goes to the file in one write.
    plib::CLogBatch logBatch;
    const std::string_view head(reinterpret_cast<const char*>(bytes), size);
    // The same Authorization bytes as the request before decode to the same
    // credentials: those of the request before are taken then.
    // Read into the thread's request, in the buffers of its last one.
    struct CHead {
        // Nothing of it, the credentials least, stays beyond the request.
        static void Release(CHttpRequest& kept) { kept.Reparse(nullptr, nullptr, nullptr); }
    };
    plib::CThreadKept<CHttpRequest, CHead> kept;
    CHttpRequest& request = kept.Get();
    request.Reparse(head.data(), head.data() + head.size(), m_Credentials.Valid ? &m_Credentials.Bytes : nullptr);
    if (!request.CredentialsKnown()) {
        std::string_view credentialBytes;
        m_Credentials.Valid = request.GetCredentialBytes(credentialBytes);
        if (m_Credentials.Valid) m_Credentials.Bytes.assign(credentialBytes);
        m_Credentials.UserName = request.GetUserName();
        m_Credentials.Password = request.GetPassword();
        m_Credentials.Malformed = request.HasMalformedCredentials();
    }

    const std::string_view version = RequestVersion(head);
    const TString& connection = request.GetHeader(u"Connection");
    // Most requests send no Connection field: nothing to search then.
    const bool none = connection.IsEmpty();
    m_CloseAfterReply = (!none && connection.FindNoCase(u"close") >= 0) ||
                        (version == "HTTP/1.0" && (none || connection.FindNoCase(u"keep-alive") < 0));
    m_HeadOnly = false;
    if (!request.IsContentLengthValid()) {
        SendErrorStatus(u"400 Bad Request", u"Invalid Content-Length");
        return;
    }
    if (!request.IsUrlValid()) {
        SendErrorStatus(u"400 Bad Request", u"The requested URL is not valid");
        return;
    }
    if (m_Credentials.Malformed)
        plib::Log(plib::kLogWarning, TString(u"Refused Basic credentials without a user name from ") +
                                         m_Session.ClientAddress.GetHost());

    // Credentials are checked on every request; the logon of the connection
    // is reused while a request carries the same ones.
    const TString& user = m_Credentials.UserName;
    const TString& password = m_Credentials.Password;
    bool same = m_Session.LoggedIn && user == m_Session.UserName && SameSecret(password, m_Session.Password);
    if (!same) {
        m_Session.LoggedIn = false;
        m_Session.UserName = user;
        m_Session.Password = password;
        // A logon may wait on the system's account checks.
        if (!user.IsEmpty()) plib::CRunGate::CTurn::ReleaseCurrent();
        ErrorCode answer = user.IsEmpty() ? ErrorCode(ErrorCode::AccessDenied) : m_Handler->Login(m_Session);
        if (answer.Code == ErrorCode::TryLater) {
            m_Session.LoggedIn = false;
            SendErrorStatus(u"503 Service Unavailable", answer.GetText(true));
            m_CloseAfterReply = true;
            CloseConnection();
            return;
        }
        if (!answer.IsSuccess()) {
            m_Session.LoggedIn = false;
            // A body that was sent along is not read: the stream ends here.
            if (request.GetContentLength() > 0 || request.HasHeader(u"Transfer-Encoding")) m_CloseAfterReply = true;
            SendHtml(TString(u"401 UNAUTHORIZED\r\nWWW-Authenticate: Basic realm=\"") + m_Realm + u"\"",
                     HttpText::HtmlEscape(answer.GetText(true)), false);
            if (m_CloseAfterReply) CloseConnection();
            return;
        }
    }
    if (request.GetMethod().View() != u"POST" &&
        (request.GetContentLength() > 0 || request.HasHeader(u"Transfer-Encoding")))
        m_CloseAfterReply = true;  // a body nobody reads
    // Taken after the logon, which may wait on the system's account checks.
    plib::CRunGate::CTurn turn(RequestGate());
    HandleRequest(request);
    if (m_CloseAfterReply) CloseConnection();
}

void CHttpClientHandler::HandleRequest(const CHttpRequest& request) {
    // Compared as views (the text up to a NUL, as TString compares): no
    // text is made for the names.
    const TString& method = request.GetMethod();
    const std::u16string_view name = method.View();
    if (name == u"GET")
        Handle_GET(request);
    else if (name == u"HEAD") {
        m_HeadOnly = true;
        Handle_GET(request);
        m_HeadOnly = false;
    }
    else if (name == u"POST")
        Handle_POST(request);
    else
        SendError(ErrorCode(TString(u"Method ") + method + u" is not implemented.", ErrorCode::Error));
}

// ---------------------------------------------------------------------------
// Replies

std::string CHttpClientHandler::MakeHeader(const TString& status, const TString& contentType, uint64_t contentLength) {
    return MakeHeader(std::string_view(status.Trim(kWs).ToNarrow()), std::string_view(contentType.ToNarrow()),
                      contentLength);
}

std::string CHttpClientHandler::MakeHeader(std::string_view status, std::string_view contentType,
                                           uint64_t contentLength) {
    std::string head;
    AppendHeader(head, status, contentType, contentLength);
    return head;
}

void CHttpClientHandler::AppendHeader(std::string& head, std::string_view status, std::string_view contentType,
                                      uint64_t contentLength) {
    // Built as bytes, with the date written once a second: every reply
    // passes here.
    struct CDate {
        time_t second = -1;
        std::string text;
    };
    thread_local CDate date;
    const time_t now = time(nullptr);
    if (now != date.second) {
        date.text = HttpText::FormatHttpDate(now).ToNarrow();
        date.second = now;
    }
    char length[24];
    const char* lengthEnd = std::to_chars(length, length + sizeof length, contentLength).ptr;
    head.reserve(head.size() + 96 + status.size() + contentType.size());
    head += "HTTP/1.1 ";
    head += status;
    head += "\r\nContent-Length: ";
    head.append(length, static_cast<size_t>(lengthEnd - length));
    head += "\r\nContent-Type: ";
    head += contentType;
    head += "\r\nDate: ";
    head += date.text;
    head += "\r\n";
    if (m_CloseAfterReply) head += "Connection: close\r\n";
    head += "\r\n";
}

bool CHttpClientHandler::SendHeader(const TString& status, const TString& contentType, uint64_t contentLength) {
    return SendHeader(std::string_view(status.Trim(kWs).ToNarrow()), std::string_view(contentType.ToNarrow()),
                      contentLength);
}

bool CHttpClientHandler::SendHeader(std::string_view status, std::string_view contentType, uint64_t contentLength) {
    CloseIfStopping();
    // Kept by the thread: every reply's head is made here or in SendFile.
    thread_local std::string bytes;
    bytes.clear();
    AppendHeader(bytes, status, contentType, contentLength);
    bool sent = SendRaw(bytes.data(), bytes.size());
    if (bytes.capacity() > kSmallReplyBody) std::string().swap(bytes);  // a rare long head is not kept
    CloseIfStopping();
    return sent;
}

bool CHttpClientHandler::SendHtml(const TString& status, const TString& page, bool compress) {
    std::string body = page.ToNarrow();
    const TString type(u"text/html; charset=UTF-8");
    if (compress) {
        // "deflate" is the zlib format (RFC 9110), which every client reads.
        plib::CZlibCompressor deflater(false);
        std::vector<uint8_t> packed;
        if (deflater.Process(body.data(), body.size()) && deflater.Finish(packed)) {
            if (!SendHeader(status + u"\r\nContent-Encoding: deflate", type, packed.size())) return false;
            return m_HeadOnly || SendRaw(packed.data(), packed.size());
        }
    }
    if (!SendHeader(status, type, body.size())) return false;
    return m_HeadOnly || SendRaw(body.data(), body.size());
}

void CHttpClientHandler::SendErrorStatus(const TString& status, const TString& description) {
    CloseIfStopping();
    m_CloseAfterReply = true;
    int32_t lineEnd = status.Find(u"\r\n");
    TString header = lineEnd < 0 ? status : status.Mid(0, lineEnd);
    TString page = plib::FileUtil::ReadTextFile(GetTemplatePath(u"Error.html"));
    TString escaped = HttpText::HtmlEscape(description);
    if (page.IsEmpty())
        page = header + u":<br>" + escaped;
    else
        page = HttpText::FillPlaceholders(page, {{u"%Header%", header}, {u"%Description%", escaped}});
    SendHtml(status, page, false);
    CloseConnection();
}

void CHttpClientHandler::SendError(const ErrorCode& error) {
    SendErrorStatus(StatusForCode(error.Code), error.GetText(true));
}

TString CHttpClientHandler::GetTemplatePath(const TString& name) {
    return plib::PathUtils::FindProgramFile(TString(u"html/") + name);
}

// ---------------------------------------------------------------------------
// GET

void CHttpClientHandler::Handle_GET(const CHttpRequest& request) {
    if (HandleIconRequest(request)) return;
    WIN32_FIND_DATAW info;
    ErrorCode r = m_Handler->GetFileInfoToRead(m_Session, request.GetUrl(), info);
    if (!r.IsSuccess()) {
        SendError(r);
        return;
    }
    if (IsFolder(info))
        SendDirectoryListing(request);
    else
        SendFile(request, info);
}

bool CHttpClientHandler::AcceptsDeflate(const CHttpRequest& request) {
    return request.GetHeader(u"Accept-Encoding").Find(u"deflate") >= 0;
}

int CHttpClientHandler::CompareEntries(const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b, bool ascending) {
    bool fa = IsFolder(a), fb = IsFolder(b);
    int result;
    if (fa != fb) {
        result = fa ? -1 : 1;
        return result;  // folders first in either direction
    }
    TString na(a.cFileName), nb(b.cFileName);
    if (fa) {
        bool pa = na == TString(u".."), pb = nb == TString(u"..");
        if (pa != pb) return pa ? -1 : 1;
    }
    result = na.CompareNoCase(nb);
    return ascending ? result : -result;
}

TString CHttpClientHandler::MakeIconLink(const WIN32_FIND_DATAW& entry, const TString& folderUrl, size_t entryCount) {
    if (m_Settings.Icons == 0) return TString(u"about:blank");
    const bool small = m_Settings.Icons == 1;
    const TString name(entry.cFileName);
    const TString key = IconKey(entry);
    const TString ownLink = TString(u"icon?") + HttpText::PercentEncodePath(name);
    PngBytes own;
    bool haveOwn = false;
    TString localPath;
    if (m_Settings.Icons != 2 && (IsFolder(entry) || entryCount < 200 || key == TString(u"exe"))) {
        TString local = m_Handler->GetLocalPath(m_Session, folderUrl + name + (IsFolder(entry) ? u"/" : u""));
        if (!local.IsEmpty()) {
            localPath = plib::PathUtils::Combine(local + (IsFolder(entry) ? u"/" : u""), u"/");
            if (!IsRootPath(localPath)) {
                RenderShellIconPng(localPath, own, small, false);
                haveOwn = true;
            }
        }
    }
    TString source = !localPath.IsEmpty() ? localPath : IsFolder(entry) ? TString(u"/SomeFolder/") : name;
    if (IsRootPath(source)) return ownLink;
    auto cached = CHttpIconCache::GetInstance().GetOrRender(key, source, small);
    if (!haveOwn || own.size() == cached->size())
        return TString(u"/defaultIcon?") + HttpText::PercentEncodePath(key);
    return ownLink;
}

bool CHttpClientHandler::SendDirectoryListing(const CHttpRequest& request) {
    if (!m_Settings.AllowDirectoryListing) {
        SendError(ErrorCode(u"Listing of this directory is disabled by server administrator", ErrorCode::AccessDenied));
        return true;
    }
    TString folderUrl = plib::PathUtils::Combine(request.GetUrl() + u"/", u"/");
    std::vector<WIN32_FIND_DATAW> entries;
    ErrorCode r = m_Handler->ListFiles(m_Session, folderUrl, entries);
    if (!r.IsSuccess()) {
        SendError(r);
        return true;
    }
    std::stable_sort(entries.begin(), entries.end(), [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
        return CompareEntries(a, b, true) < 0;
    });

    TString page = plib::FileUtil::ReadTextFile(GetTemplatePath(u"DirectoryListing.html"));
    if (page.IsEmpty()) page = kBuiltInListing;
    TString form;
    if (m_Settings.AllowFileUploads) {
        // The probe asks for the write right on the folder, as its own transfer.
        CFtpTransferSession probe(m_Handler, m_Session);
        ErrorCode canWrite = m_Handler->OnUploadFile(probe.Session(), folderUrl, 0, ByteVector(), 0);
        // Writing to the folder path itself is refused by the file layer
        // with its own "access denied" text; only a refusal of the policy
        // (rights, quota, limits) hides the form.
        bool fileLayerAnswer = canWrite.Message == ErrorCode(plib::WinErrorMessage(plib::winerr::kAccessDenied), 0).Message;
        if (canWrite.Code != ErrorCode::AccessDenied || fileLayerAnswer)
            form = plib::FileUtil::ReadTextFile(GetTemplatePath(u"FileUploadForm.html"));
    }
    page = HttpText::FillPlaceholders(
        page, {{u"%Url%", HttpText::HtmlEscape(HttpText::LinkSafePath(folderUrl))}, {u"%FileUploadForm%", form}});

    TString headPart = page, row, tail;
    int32_t open = page.Find(u"<FILE>");
    if (open >= 0) {
        headPart = page.Mid(0, open);
        int32_t close = page.Find(u"</FILE>", open + 6);
        if (close < 0) {
            row = page.Mid(open + 6);
        } else {
            row = page.Mid(open + 6, close - open - 6);
            tail = page.Mid(close + 7);
        }
    }
    std::u16string out = headPart.ToU16();
    const TString iconSize = m_Settings.Icons == 0 || m_Settings.Icons == 1 ? TString(u"16") : TString(u"32");
    size_t order = 0;
    if (!row.IsEmpty()) {
        for (const WIN32_FIND_DATAW& e : entries) {
            const TString name(e.cFileName);
            const bool folder = IsFolder(e);
            const uint64_t size = FindDataSize(e);
            std::map<TString, TString> values = {
                {u"%NameOrder%", Num(++order)},
                {u"%Name%", HttpText::HtmlEscape(name)},
                {u"%IconLink%", HttpText::HtmlEscape(MakeIconLink(e, folderUrl, entries.size()))},
                {u"%Size%", folder ? TString(u"&lt;DIR&gt;") : HttpText::HtmlEscape(plib::FormatByteSize(size))},
                {u"%Link%", HttpText::HtmlEscape(HttpText::PercentEncodePath(folderUrl + name + (folder ? u"/" : u"")))},
                {u"%IconSize%", iconSize},
                {u"%RawSize%", Num(size)},
                {u"%Type%", HttpText::HtmlEscape(GetShellTypeName(name, folder))},
                {u"%Modified%", HttpText::HtmlEscape(FormatListingTime(e.ftLastWriteTime))},
            };
            out += HttpText::FillPlaceholders(row, values).ToU16();
        }
    }
    out += tail.ToU16();
    SendHtml(u"200 OK", TString(out), m_Settings.AllowCompression && AcceptsDeflate(request));
    return true;
}

bool CHttpClientHandler::HandleIconRequest(const CHttpRequest& request) {
    // Most requests are no icon request: they are told without a copy.
    const std::u16string_view head = request.GetUrl().View();
    // Both names end in '?', which few URLs hold.
    if (head.find(u'?') == std::u16string_view::npos) return false;
    if (head.find(u"defaultIcon?") == std::u16string_view::npos && head.find(u"icon?") == std::u16string_view::npos)
        return false;
    TString url = request.GetUrl();
    bool byDefault = url.Find(u"defaultIcon?") >= 0;
    url.Replace(u"defaultIcon?", u"");
    bool own = url.Find(u"icon?") >= 0;
    url.Replace(u"icon?", u"");
    if (!byDefault && !own) return false;
    if (m_Settings.Icons == 0) {
        SendError(ErrorCode(ErrorCode::PathNotFound));
        return true;
    }
    PngBytes bytes;
    if (byDefault || m_Settings.Icons == 2) {
        bytes = CHttpIconCache::GetInstance().Copy(url.Mid(1));
    } else {
        TString local = m_Handler->GetLocalPath(m_Session, url);
        RenderShellIconPng(local, bytes, m_Settings.Icons == 1, false);
    }
    if (SendHeader(u"200 OK", u"image/png", bytes.size()) && !m_HeadOnly) SendRaw(bytes.data(), bytes.size());
    return true;
}

// ---------------------------------------------------------------------------
// Download

TString CHttpClientHandler::MakeETag(const WIN32_FIND_DATAW& info) {
    return TString(MakeETagText(info).c_str());
}

namespace {

// The ETag's text (without quotes) into text, which holds 64 bytes; its end.
char* PutETag(char* text, const WIN32_FIND_DATAW& info) {
    char* end = std::to_chars(text, text + 20, static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime)).ptr;
    *end++ = ':';
    end = std::to_chars(end, end + 20, static_cast<uint64_t>(info.ftLastWriteTime.dwLowDateTime)).ptr;
    *end++ = ':';
    return std::to_chars(end, end + 20, static_cast<uint64_t>(FindDataSize(info))).ptr;
}

void AppendNumber(std::string& out, uint64_t value) {
    char text[24];
    out.append(text, static_cast<size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

}  // namespace

std::string CHttpClientHandler::MakeETagText(const WIN32_FIND_DATAW& info) {
    char text[64];
    return std::string(text, PutETag(text, info));
}

TString CHttpClientHandler::GetIfMatch(const CHttpRequest& request) {
    return request.GetHeader(u"If-Match").Trim(u"\"");
}

void CHttpClientHandler::SendFile(const CHttpRequest& request, const WIN32_FIND_DATAW& info) {
    char etagText[64];
    const std::string_view etag(etagText, static_cast<size_t>(PutETag(etagText, info) - etagText));
    const uint64_t size = FindDataSize(info);
    if (request.HasHeader(u"If-Match") &&
        !HttpText::IfMatchSatisfied(request.GetHeader(u"If-Match"), TString(std::string(etag)))) {
        SendErrorStatus(u"412 Precondition Failed", u"The file has changed");
        return;
    }
    // Without a Range field (as most requests) the whole file, as ParseRange tells it.
    const TString& rangeHeader = request.GetHeader(u"Range");
    HttpText::CByteRange range;
    range.end = size;
    if (!rangeHeader.IsEmpty()) range = HttpText::ParseRange(rangeHeader, size);
    if (range.kind == HttpText::CByteRange::Unsatisfiable) {
        SendErrorStatus(TString(u"416 Range Not Satisfiable\r\nContent-Range: bytes */") + Num(size),
                        u"The requested range lies outside the file");
        return;
    }
    std::optional<CFtpTransferSession> transfer;
    transfer.emplace(m_Handler, m_Session, m_TransferRecord);
    const TString& url = request.GetUrl();
    // The first piece is read before the head goes out, so that a refusal
    // (rights, transfer limits) can still be answered with a page.
    uint64_t position = range.start;
    ByteVector piece;
    // Over plain TCP the file goes to the socket with sendfile, lent by the
    // server handler piece by piece (the same checks as a read).
    std::shared_ptr<plib::CIpSocket> socket = ServedSocket();
    const bool zeroCopy = m_Handler->SupportsFileRanges() && socket &&
                          dynamic_cast<plib::CSslSocket*>(socket.get()) == nullptr;
    socket.reset();
    Ftp::CFileRange lent;
    size_t pieceSize = 0;
    // Under a speed limit the file goes in small pieces, each let through by
    // the limit in its turn, not in bursts of the large ones.
    const uint32_t limitedPiece = m_Handler->GetLimitedPiece(transfer->Session(), false);
    const uint64_t rangePiece = limitedPiece ? std::min<uint64_t>(kSendfilePiece, limitedPiece) : kSendfilePiece;
    const uint64_t readPieceMax = limitedPiece ? std::min<uint64_t>(kDownloadPiece, limitedPiece) : kDownloadPiece;
    auto readPiece = [&]() -> ErrorCode {
        if (zeroCopy) {
            uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(rangePiece, range.end - position));
            ErrorCode r = m_Handler->OnDownloadFileRange(transfer->Session(), url, static_cast<int64_t>(position),
                                                         count, lent);
            pieceSize = r.Code == ErrorCode::Complete && lent.Fd >= 0 ? std::min<size_t>(lent.Length, count) : 0;
            lent.Length = static_cast<uint32_t>(pieceSize);
            return r;
        }
        uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(readPieceMax, range.end - position));
        piece.clear();
        ErrorCode r = m_Handler->OnDownloadFile(transfer->Session(), url, static_cast<int64_t>(position), count, piece);
        if (piece.size() > count) piece.resize(count);
        pieceSize = piece.size();
        return r;
    };
    ErrorCode first;
    if (position < range.end) {
        first = readPiece();
        if (!first.IsSuccess()) {
            SendError(first);
            return;
        }
    } else if (size == 0) {
        // An empty file is opened all the same: a pipe, socket or device
        // (all measured empty) is refused as a file that cannot be read.
        ByteVector probe;
        ErrorCode opened = m_Handler->OnDownloadFile(transfer->Session(), url, 0, 1, probe);
        if (!opened.IsSuccess()) {
            SendError(opened);
            return;
        }
    }
    // The status and the file's header lines, as bytes (all ASCII), in a
    // buffer the thread keeps: every download passes here.
    thread_local std::string status;
    status.clear();
    if (range.kind == HttpText::CByteRange::Whole) {
        status += "200 OK\r\n";
    } else {
        status += "206 Partial Content\r\nContent-Range: bytes ";
        AppendNumber(status, range.start);
        status += '-';
        AppendNumber(status, range.end - 1);
        status += '/';
        AppendNumber(status, size);
        status += "\r\nAccept-Ranges: bytes\r\n";
    }
    status += "Last-Modified: ";
    status += HttpText::FormatHttpDateText(FileTimeToUnix(info.ftLastWriteTime));
    status += "\r\nETag: \"";
    status += etag;
    status += '"';
    if (zeroCopy && !m_HeadOnly && position < range.end && first.Code == ErrorCode::Complete && pieceSize > 0 &&
        position + pieceSize >= range.end && pieceSize <= kSmallReplyBody) {
        // The whole body is this one small piece: read from the lent file,
        // the transfer ends (as below, before its last bytes go out) and
        // head and body leave together.
        CloseIfStopping();
        thread_local std::string head;
        head.clear();
        AppendHeader(head, std::string_view(status), "application/octet-stream", range.end - range.start);
        const size_t headSize = head.size();
        // One buffer per thread: a fresh one would be cleared before the
        // file's bytes overwrite it.
        thread_local std::vector<char> replyBuffer;
        if (replyBuffer.size() < headSize + pieceSize) replyBuffer.resize(headSize + pieceSize);
        char* reply = replyBuffer.data();
        std::memcpy(reply, head.data(), headSize);
        size_t got = 0;
        while (got < pieceSize) {
            ssize_t n = ::pread(lent.Fd, reply + headSize + got, pieceSize - got,
                                static_cast<off_t>(lent.Offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got == pieceSize) {
            transfer.reset();
            if (!SendRaw(reply, headSize + pieceSize)) CloseConnection();
            CloseIfStopping();
            return;
        }
        // Shorter than measured: the reply goes out as below, which notices.
    }
    if (zeroCopy && !m_HeadOnly && position < range.end) {
        // The file follows at once with sendfile: the head waits in the
        // socket for its first bytes and leaves with them in one segment, a
        // segment and a wake-up of the client fewer.
        CloseIfStopping();
        thread_local std::string head;
        head.clear();
        AppendHeader(head, std::string_view(status), "application/octet-stream", range.end - range.start);
        if (!SendRaw(head.data(), head.size(), true)) {
            CloseConnection();
            return;
        }
    } else if (!SendHeader(std::string_view(status), "application/octet-stream", range.end - range.start)) {
        CloseConnection();
        return;
    }
    if (m_HeadOnly) return;
    // A body of several pieces is a transfer, not a short answer.
    if (range.end - position > pieceSize) plib::CRunGate::CTurn::ReleaseCurrent();
    bool haveFirst = position < range.end;
    while (position < range.end) {
        CloseIfStopping();
        if (!IsOpen()) return;
        ErrorCode r = haveFirst ? first : readPiece();
        haveFirst = false;
        if (r.Code != ErrorCode::Complete || pieceSize == 0) {
            // Shorter than announced, or a failure: the reply cannot be
            // completed, so the connection ends.
            CloseConnection();
            return;
        }
        // Everything is read: the transfer ends before its last bytes go out,
        // so a client that starts its next download on seeing them is not
        // counted twice.
        if (position + pieceSize >= range.end) {
            // The lent descriptor outlives the transfer record only while this
            // thread sends it: the file handler closes it on the next call.
            if (zeroCopy) lent.Fd = ::dup(lent.Fd);
            transfer.reset();
        }
        bool pieceSent = zeroCopy ? SendFileRange(lent) : SendRaw(piece.data(), piece.size());
        if (zeroCopy && position + pieceSize >= range.end && lent.Fd >= 0) ::close(lent.Fd);
        if (!pieceSent) {
            CloseConnection();
            return;
        }
        position += pieceSize;
    }
}

bool CHttpClientHandler::SendFileRange(const Ftp::CFileRange& range) {
    auto socket = ServedSocket();
    if (!socket || !socket->IsValid() || range.Fd < 0) return false;
    const int fd = socket->GetHandle();
    // Non-blocking while the file goes out, so a stop request or a stalled
    // peer is noticed; the connection's own mode comes back afterwards.
    const int flags = ::fcntl(fd, F_GETFL);
    const bool wasBlocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
    if (wasBlocking) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    off_t position = static_cast<off_t>(range.Offset);
    size_t left = range.Length;
    uint32_t lastProgress = GetTickCount();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::sendfile(fd, range.Fd, &position, left);
        if (n > 0) {
            left -= static_cast<size_t>(n);
            lastProgress = GetTickCount();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !IsStopRequested() &&
            GetTickCount() - lastProgress < plib::CInetSocket::kSendStallMs) {
            plib::CLogBatch::Flush();
            plib::CRunGate::CTurn::ReleaseCurrent();
            plib::CInetSocket::WaitReady(*socket, 2, 1000);
            continue;
        }
        // A file that got shorter (0) or a failed send: the reply cannot end.
        plib::Log(plib::kLogDebug, TString(u"Error sending data - ") + plib::WinErrorMessage(-1));
        ok = false;
        break;
    }
    if (wasBlocking) ::fcntl(fd, F_SETFL, flags);
    return ok;
}

// ---------------------------------------------------------------------------
// Upload

TString CHttpClientHandler::GetBoundary(const CHttpRequest& request) {
    const TString& type = request.GetHeader(u"Content-Type");
    int32_t at = type.Find(u"boundary=");
    if (at < 0) return TString();
    TString rest = type.Mid(at + 9);
    int32_t semi = rest.Find(u";");
    if (semi >= 0) rest = rest.Mid(0, semi);
    // A quoted boundary (RFC 2046) stands for the text inside the quotes.
    return rest.Trim(u" \t").Trim(u"\"");
}

TString CHttpClientHandler::GetUploadFileName(const CHttpRequest& partHeaders) {
    const TString& disposition = partHeaders.GetHeader(u"Content-Disposition");
    int32_t at = disposition.Find(u"filename=");
    if (at < 0) return TString();
    TString rest = disposition.Mid(at + 9);
    int32_t semi = rest.Find(u";");
    if (semi >= 0) rest = rest.Mid(0, semi);
    return rest.Trim(u"\"");
}

void CHttpClientHandler::Handle_POST(const CHttpRequest& request) {
    plib::CRunGate::CTurn::ReleaseCurrent();  // the body is read from the peer
    const TString& url = request.GetUrl();
    const TString folder = plib::PathUtils::GetDirectory(url);
    if (plib::PathUtils::GetFileName(url) != TString(u"UploadFile")) {
        SendError(ErrorCode(url + u" was not found on this server", ErrorCode::FileNotFound));
        return;
    }
    if (!m_Settings.AllowFileUploads) {
        SendError(ErrorCode(ErrorCode::AccessDenied));
        return;
    }
    if (!request.HasHeader(u"Content-Length") || request.HasHeader(u"Transfer-Encoding")) {
        SendErrorStatus(u"411 Length Required", u"An upload needs a Content-Length");
        return;
    }
    if (!request.IsContentLengthValid()) {
        SendErrorStatus(u"400 Bad Request", u"Invalid Content-Length");
        return;
    }
    uint64_t remaining = static_cast<uint64_t>(request.GetContentLength());
    const TString boundary = GetBoundary(request);
    auto socket = ServedSocket();
    if (!socket) return;
    if (request.GetHeader(u"Expect").EqualsNoCase(u"100-continue")) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!SendRaw(kContinue, sizeof(kContinue) - 1)) return;
    }

    std::vector<uint8_t> partHead;
    if (remaining == 0 || !plib::CIpSocket::ReceiveMessage(*socket, m_Splitter, kBodyTimeoutMs, partHead))
        partHead.clear();
    if (partHead.empty()) {
        plib::LogAssertion(u"CHttpClientHandler::Handle_POST", u"PartHeaderBuffer.size()");
        SendError(ErrorCode(u"Bad request", ErrorCode::Error));
        return;
    }
    if (partHead.size() > remaining) {
        SendErrorStatus(u"400 Bad Request", u"The Content-Length does not cover the form data");
        return;
    }
    remaining -= partHead.size();
    // Header text ends at a NUL once parsed: "a.txt<NUL>.cgi" would be stored
    // as "a.txt". No header may hold one, so the part is refused.
    if (std::find(partHead.begin(), partHead.end(), uint8_t(0)) != partHead.end()) {
        SendErrorStatus(u"400 Bad Request", u"The form data's headers hold a NUL character");
        return;
    }
    const char* hb = reinterpret_cast<const char*>(partHead.data());
    CHttpRequest part = CHttpRequest::Parse(hb, hb + partHead.size());
    const TString target = folder + plib::PathUtils::GetFileName(GetUploadFileName(part));
    if (boundary.IsEmpty()) {
        plib::LogAssertion(u"CHttpClientHandler::Handle_POST", u"Boundary.length()");
        SendError(ErrorCode(u"Bad request", ErrorCode::Error));
        return;
    }
    std::string delimiterText = "\r\n--" + boundary.ToAnsi();
    HttpText::CDelimiterScanner scanner(std::vector<uint8_t>(delimiterText.begin(), delimiterText.end()));

    CFtpTransferSession transfer(m_Handler, m_Session);
    uint64_t writeOffset = 0;
    bool called = false;
    auto writeOne = [&](const ByteVector& bytes) -> bool {
        ErrorCode r = m_Handler->OnUploadFile(transfer.Session(), target, static_cast<int64_t>(writeOffset), bytes,
                                              static_cast<int64_t>(writeOffset + remaining));
        if (!r.IsSuccess()) {
            SendError(r);
            return false;
        }
        writeOffset += bytes.size();
        return true;
    };
    // Under a speed limit the body is written in small pieces, each let
    // through by the limit in its turn, so the file grows steadily.
    const size_t limitedPiece = m_Handler->GetLimitedPiece(transfer.Session(), true);
    ByteVector limited;
    auto write = [&](const ByteVector& bytes) -> bool {
        if (bytes.empty() && (called || !scanner.Found())) return true;
        called = true;
        if (!limitedPiece || bytes.size() <= limitedPiece) return writeOne(bytes);
        for (size_t at = 0; at < bytes.size(); at += limitedPiece) {
            limited.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + limitedPiece)));
            if (!writeOne(limited)) return false;
        }
        return true;
    };
    ByteVector piece, content;
    while (remaining != 0) {
        // An upload's body may take long to come: nothing it logged waits.
        plib::CLogBatch::Flush();
        CloseIfStopping();
        if (!IsOpen()) return;
        piece.clear();
        if (!m_Splitter.ReadBody(*socket, kBodyTimeoutMs, piece, remaining)) {
            CloseConnection();
            return;
        }
        if (scanner.Found()) continue;  // the closing part of the body
        content.clear();
        scanner.Feed(piece, content);
        if (!write(content)) return;
    }
    if (!scanner.Found()) {
        // The body ended without its closing delimiter: what came is kept,
        // but the upload did not complete.
        content.clear();
        scanner.Flush(content);
        if (!write(content)) return;
        SendErrorStatus(u"400 Bad Request", u"The upload ended before its closing delimiter; the file is incomplete");
        return;
    } else if (writeOffset == 0) {
        // An empty file replaces what was there: through the handler, so the
        // session's identity, rights and disk usage apply.
        ErrorCode emptied = m_Handler->OnUploadFile(transfer.Session(), target, 0, ByteVector(), 0);
        if (!emptied.IsSuccess()) {
            SendError(emptied);
            return;
        }
    }
    const TString link = HttpText::HtmlEscape(HttpText::LinkSafePath(folder));
    TString page = TString(u"<META HTTP-EQUIV=\"Refresh\" CONTENT=\"5; URL=") + link +
                   u"\"><h3>File uploaded successfully</h3><A href=\"" + link +
                   u"\">Go back to directory listing.</A>";
    SendHtml(u"200 OK", page, false);
}

}  // namespace Ftp
