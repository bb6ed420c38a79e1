/*
 * Answers administration requests over HTTP, plain for local peers and inside TLS for others.
 * OnConnected settles the transport, OnDataFromClient cuts the stream into request heads, and
 * HandleOneRequest takes one head through credentials, body and dispatch to the domain whose root
 * matches the path. Domains report refusals by throwing, and the catch blocks turn these into
 * status lines. A false result from HandleOneRequest makes the caller release the socket. The
 * domain list is copied when a connection's handler is built, while key and certificate paths are
 * read at each handshake.
 */
#include "admin_backend/AdminIpcServer.h"

#include <sys/stat.h>

#include "config/PersistedUserGroup.h"
#include "platform/core/Logger.h"
#include "platform/net/SslSocket.h"
#include "platform/net/HttpRequest.h"
#include "admin_backend/AdminRequestContext.h"

using plib::TString;

namespace {

// A body of exactly 65536 bytes still goes out in one string with its head; one byte more takes
// the path with the enlarged send buffer and separate pieces.
constexpr size_t kLargeReplyBytes = 64 * 1024;
constexpr int kLargeReplySendBuffer = 4 * 1024 * 1024;
constexpr size_t kLargeReplyPiece = 256 * 1024;

// A directory at the path counts as no file.
bool FileExists(const TString& path) {
    struct stat st {};
    return !path.IsEmpty() && stat(path.ToNarrow().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Holds a status line and one header without a final line break, because FormatHead puts this text
// after "HTTP/1.1 " and adds the break itself.
const char16_t kUnauthorized[] = u"401 UNAUTHORIZED\r\nWWW-Authenticate: Basic realm=\"Server Administration\"";

// A state-changing request sent by a web page on another origin carries an
// Origin header that does not name this interface.
bool IsCrossOrigin(const CHttpRequest& request) {
    if (!request.HasHeader(u"Origin")) return false;
    const TString& origin = request.GetHeader(u"Origin");
    const TString& host = request.GetHeader(u"Host");
    if (host.IsEmpty()) return true;
    return !(origin.EqualsNoCase(TString(u"http://") + host) || origin.EqualsNoCase(TString(u"https://") + host));
}

}  // namespace

// ---- server -------------------------------------------------------------------

CAdminIpcServer::CAdminIpcServer(const TString& name, const plib::CInetAddress& address, const TString& keyFile,
                                 const TString& certificateFile)
    : Ftp::IServer(name),
      plib::CIpServerLoop(address, [this]() -> plib::CIpServerLoop::IClientHandler* {
          return new CAdminIpcServerClientHandler(this);
      }),
      m_keyFile(keyFile),
      m_certificateFile(certificateFile) {
    SetUsesDescriptorReserve(true);
}

CAdminIpcServer::~CAdminIpcServer() {
    // Client handlers hold a bare pointer to this server, so they are stopped here, while the
    // members they read through it still exist.
    Stop(60000);
    StopAllClients();
}

// Takes effect at the next handshake; connections already encrypted are not touched.
void CAdminIpcServer::SetKeyFile(const TString& path) {
    plib::CWriteLocalLock<TString> lock(m_keyFile);
    *lock = path;
}

void CAdminIpcServer::SetCertificateFile(const TString& path) {
    plib::CWriteLocalLock<TString> lock(m_certificateFile);
    *lock = path;
}

// Existing connections keep the list they copied. An empty list set here still counts as the
// server's own, so GetDomains then returns it and not the process-wide one.
void CAdminIpcServer::SetDomains(const ServerInstanceResourceDomain::DomainList& domains) {
    plib::CWriteLocalLock<std::shared_ptr<ServerInstanceResourceDomain::DomainList>> lock(m_domains);
    *lock = std::make_shared<ServerInstanceResourceDomain::DomainList>(domains);
}

ServerInstanceResourceDomain::DomainList CAdminIpcServer::GetDomains() const {
    // The copied pointer keeps the list alive while it is being read, even if SetDomains swaps in
    // another meanwhile.
    auto own = m_domains.CopyValue();
    if (own) return *own;
    return ServerInstanceResourceDomain::GetResourceDomains();
}

// ---- helpers ------------------------------------------------------------------

std::shared_ptr<IResourceDomain> FindResourceDomain(const ServerInstanceResourceDomain::DomainList& domains,
                                                    const TString& path, TString& resourcePath) {
    std::shared_ptr<IResourceDomain> best;
    // Starting below zero lets a domain with an empty root win when nothing longer matches. With
    // roots "/a/" and "/a/b/", the path "/a/b/x" picks the second (length 5) and leaves "x".
    int32_t bestLength = -1;
    for (const auto& d : domains) {
        if (!d) continue;
        TString root = d->GetRootName();
        if (path.StartsWith(root) && root.GetLength() >= bestLength) {
            best = d;
            bestLength = root.GetLength();
        }
    }
    if (!best) throw IResourceDomain::CProcessingException(0, TString());
    // A path equal to the root leaves an empty name, which the XML list domains take as the whole
    // list.
    resourcePath = path.Mid(bestLength, -1);
    return best;
}

IResourceDomain::Parameters ParsePostQuery(const TString& query) {
    IResourceDomain::Parameters parameters;
    // "a=1&b&c=2=3" yields only a=1, since "b" splits into one part and "c=2=3" into three. A
    // repeated key keeps its last value.
    for (const auto& piece : query.Split(u"&")) {
        auto parts = piece.Split(u"=");
        if (parts.size() == 2) parameters[parts[0]] = parts[1];
    }
    return parameters;
}

// ---- connection -----------------------------------------------------------------

CAdminIpcServerClientHandler::CAdminIpcServerClientHandler(CAdminIpcServer* server)
    : m_server(server), m_domains(server->GetDomains()) {}

// Stops the connection's work before the splitter and the domain list are destroyed.
CAdminIpcServerClientHandler::~CAdminIpcServerClientHandler() { Stop(60000); }

void CAdminIpcServerClientHandler::OnConnected() {
    auto socket = GetSocket();
    if (!socket) return;
    m_peer = socket->GetPeerAddress();
    TString peerText = m_peer.GetHost() + u":" + TString::FromInt(m_peer.GetPort());
    TString numeric = plib::CInetAddress::GetNumericHost(m_peer);
    // This flag decides more than the transport: a local peer is also let past a refused welcome
    // in HandleOneRequest.
    m_local = m_peer.GetHost() == TString(u"localhost") || numeric == TString(u"127.0.0.1") ||
              numeric == TString(u"::1") || m_peer.GetHost() == TString(u"127.0.0.1") ||
              m_peer.GetHost() == TString(u"::1");
    if (m_local) {
        plib::Log(plib::kLogDebug, peerText + u" is local, using HTTP protocol");
        return;
    }
    plib::Log(plib::kLogDebug, peerText + u" is remote, using HTTPS protocol");
    TString certificate = m_server->GetCertificateFile();
    // A remote peer is never served in plain text: without a certificate file the connection
    // simply closes.
    if (!FileExists(certificate)) {
        ReleaseSocket();
        return;
    }
    auto tls = std::make_shared<plib::CSslSocket>();
    if (!tls->ServerHandshake(*socket, m_server->GetKeyFile(), certificate)) {
        // A failed handshake ends the connection at once.
        ReleaseSocket();
        return;
    }
    // From here GetSocket returns the TLS socket, so replies and body reads are encrypted without
    // further checks.
    SetSocket(tls);
}

// The status may bring header lines of its own after the first line. The length counts body bytes
// and lets the client find the reply's end on a connection that stays open.
std::string CAdminIpcServerClientHandler::FormatHead(const TString& status, size_t length) {
    return "HTTP/1.1 " + status.ToAnsi() + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

std::string CAdminIpcServerClientHandler::FormatReply(const TString& status, const std::string& body) {
    return FormatHead(status, body.size()) + body;
}

void CAdminIpcServerClientHandler::SendReply(const TString& status, const std::string& body) {
    SendReply(status, body.data(), body.size());
}

void CAdminIpcServerClientHandler::SendReply(const TString& status, const char* body, size_t size) {
    auto socket = GetSocket();
    // A reply for a connection already gone is dropped, and the caller is not told.
    if (!socket || !socket->IsValid()) return;
    if (size <= kLargeReplyBytes) {
        socket->SendString(FormatReply(status, std::string(body, size)));
        return;
    }
    // Connections start with the smallest send buffer; a large list (every
    // user of a big installation) would then go out a few KiB per round trip.
    socket->SetSendBufferSize(kLargeReplySendBuffer);
    // The head, then the body where it stands: no copy of a large body, and
    // large pieces, not a segment and a wake-up of the reader per 4096 bytes.
    if (socket->SendString(FormatHead(status, size))) socket->SendInPieces(body, size, kLargeReplyPiece);
}

void CAdminIpcServerClientHandler::OnDataFromClient(const std::vector<uint8_t>& data) {
    if (!m_splitter.AppendData(data)) {
        SendReply(u"431 Request Header Fields Too Large", "Request head too large");
        ReleaseSocket();
        return;
    }
    // Every complete head in the buffer is answered, one after another.
    std::vector<uint8_t> head;
    // The socket is tested each round because a domain may have taken the connection over, in
    // which case HandleOneRequest returns true with the socket released.
    while (GetSocket() && m_splitter.ExtractMessage(head)) {
        if (head.size() > Ftp::CHttpMessageSplitter::kMaxHeadBytes) {
            SendReply(u"431 Request Header Fields Too Large", "Request head too large");
            ReleaseSocket();
            return;
        }
        if (!HandleOneRequest(head)) {
            ReleaseSocket();
            return;
        }
        m_splitter.MarkAnswered();
    }
}

void CAdminIpcServerClientHandler::OnPoll() {
    // An unfinished head gets an answer before the close; an idle connection has no request to
    // answer.
    switch (m_splitter.CheckTimes()) {
    case Ftp::CHttpMessageSplitter::Expiry::Head:
        SendReply(u"408 Request Timeout", "The request head was not complete in time");
        ReleaseSocket();
        break;
    case Ftp::CHttpMessageSplitter::Expiry::Idle:
        ReleaseSocket();
        break;
    case Ftp::CHttpMessageSplitter::Expiry::None:
        break;
    }
}

bool CAdminIpcServerClientHandler::HandleOneRequest(const std::vector<uint8_t>& headBytes) {
    const char* begin = reinterpret_cast<const char*>(headBytes.data());
    CHttpRequest request = CHttpRequest::Parse(begin, begin + headBytes.size());

    // Without a usable length the start of the next request cannot be found, so the connection
    // ends.
    if (!request.IsContentLengthValid()) {
        SendReply(u"400 Bad request", "Invalid Content-Length");
        return false;
    }
    const TString& method = request.GetMethod();
    const uint64_t bodyLength = static_cast<uint64_t>(request.GetContentLength());

    // The peer and the credentials are checked on the head, before a byte of
    // the body is read: a refused request that announced a body gets its
    // answer and the connection ends, its body unread.
    Ftp::CAuthenticationInfo session;
    session.ServerType = u"Administrative";
    session.ServerName = m_server->GetServerName();
    session.ClientAddress = m_peer;

    auto handler = m_server->GetServerHandler();
    if (!handler) {
        SendReply(u"500 Internal server error", "No server handler");
        // The connection survives a refusal only when no body was announced; unread body bytes
        // would otherwise be taken for the next head. A refused GET without a body keeps its
        // connection, a refused upload of 12 bytes loses it.
        return bodyLength == 0;
    }
    Ftp::ErrorCode check = handler->GetWelcomeMessage(session);
    // For a local peer the refusal only supplies text for the 401 reply below.
    if (!check.IsSuccess() && !m_local) {
        SendReply(u"403 Forbidden", check.GetText(true).ToAnsi());
        handler->OnClientDisconnected(session);
        return bodyLength == 0;
    }
    session.UserName = request.GetUserName();
    session.Password = request.GetPassword();
    // A request without credentials ends here without a logon attempt, and the 401 asks the client
    // to send them.
    if (session.UserName.IsEmpty() || session.Password.IsEmpty()) {
        if (request.HasMalformedCredentials())
            plib::Log(plib::kLogWarning, TString(u"Refused administration credentials without a user name from ") +
                                             m_peer.GetHost());
        handler->OnClientDisconnected(session);
        SendReply(kUnauthorized, check.GetText(true).ToAnsi());
        return bodyLength == 0;
    }
    Ftp::ErrorCode logon = handler->Login(session);
    // The session lasts for one request, not for the connection, so it is closed before the logon
    // result is examined and the credentials are checked anew next time.
    handler->OnClientDisconnected(session);
    // Kept apart from the 401 so that a client is not asked for another password when it should
    // merely wait.
    if (logon.Code == Ftp::ErrorCode::TryLater) {
        SendReply(u"503 Service Unavailable", logon.GetText(true).ToAnsi());
        return bodyLength == 0;
    }
    // A user who is not an administrator was refused by the logon as a
    // wrong password is; the membership is checked here again all the same.
    if (!logon.IsSuccess() ||
        !CPersistedUserGroup::IsMember(CPersistedUserGroup::GetAdministratorsName(), session.UserName)) {
        // A valid user outside the administrators group gets the wording of a wrong password.
        SendReply(kUnauthorized, logon.IsSuccess() ? std::string("Unknown user name or bad password.")
                                                   : logon.GetText(true).ToAnsi());
        return bodyLength == 0;
    }
    // Must precede the reserve below, which then asks for at most 8 MiB. A body of exactly that
    // size is accepted.
    if (bodyLength > CAdminIpcServer::kMaxBodyBytes) {
        SendReply(u"413 Payload Too Large", "The request body is too large");
        return false;
    }

    IResourceDomain::Bytes body;
    uint64_t remaining = bodyLength;
    body.reserve(static_cast<size_t>(bodyLength));
    auto socket = GetSocket();
    // A client that waits to be asked for its body (curl does for an upload)
    // is asked now, not after its own timeout.
    if (socket && bodyLength > 0 && request.GetHeader(u"Expect").EqualsNoCase(u"100-continue"))
        socket->SendString("HTTP/1.1 100 Continue\r\n\r\n");
    // The stop request is looked at before each read, so a long upload does not hold up a shutdown
    // until its end.
    while (remaining > 0) {
        // An incomplete body leaves the stream out of step: end the connection.
        if (!socket || IsStopRequested() || !m_splitter.ReadBody(*socket, CAdminIpcServer::kBodyTimeoutMs, body, remaining))
            return false;
    }
    // The body has been read in full by now, so this and the later refusals can keep the
    // connection.
    if (method == TString(u"PUT") && body.empty()) {
        SendReply(u"400 Bad request", "Empty request body");
        return true;
    }
    if (method != TString(u"GET") && IsCrossOrigin(request)) {
        SendReply(u"403 Forbidden", "Cross-origin request refused");
        return true;
    }

    // The parser decoded the target once; it is not decoded again.
    TString path = request.GetUrl();
    // The emptiness test must come first, as it guards the index.
    if (path.IsEmpty() || path[0] != u'/') {
        SendReply(u"400 Bad request", "Invalid URL");
        return true;
    }

    TString status;
    std::string reply;
    IResourceDomain::Bytes listed;  // a GET's reply, sent from where the domain built it
    // The domain lookup is inside the block too, so a path that matches no root is answered
    // through the code 0 it throws.
    try {
        TString resourcePath;
        auto domain = FindResourceDomain(m_domains, path, resourcePath);
        // Domains that act after the request do so in this administrator's name.
        AdminRequestContext::CAdministratorScope administrator(session.UserName);
        if (method == TString(u"GET")) {
            std::shared_ptr<plib::CIpSocket> connection = GetSocket();
            // The domain may reset the pointer passed to it, which is how it signals that it now
            // owns the connection.
            listed = domain->GetForConnection(connection, resourcePath);
            if (!connection) {
                // The domain took the connection over; nothing is sent here.
                ReleaseSocket();
                return true;
            }
        } else if (method == TString(u"DELETE")) {
            domain->Delete(resourcePath);
        } else if (method == TString(u"PUT")) {
            domain->Put(resourcePath, body);
        } else if (method == TString(u"POST")) {
            // "x?a=1" gives the name "x" and the parameter a=1. Only POST splits here; the other
            // methods pass a question mark on as part of the name.
            int32_t q = resourcePath.Find(u"?", 0);
            TString name = q < 0 ? resourcePath : resourcePath.Mid(0, q);
            TString query = q < 0 ? TString() : resourcePath.Mid(q + 1, -1);
            domain->Post(name, ParsePostQuery(query));
        } else {
            throw IResourceDomain::CProcessingException(2, method + u" method is not supported");
        }
        // Set only once the domain call has returned. The past expiry keeps clients from reusing a
        // cached list.
        status = u"200 OK\r\nExpires: Mon Jan  1 01:01:01 2007";
    } catch (const IResourceDomain::CProcessingException& e) {
        status = GetStatusLineForCode(e.GetCode());
        // A filled list would be sent in place of the error text below.
        listed.clear();
        reply = e.GetMessage().ToAnsi();
    } catch (const std::exception& e) {
        // The details go to the log, while the client gets a fixed text.
        plib::Log(plib::kLogError, TString(u"Administration request failed: ") + TString(e.what()));
        status = u"500 Internal server error";
        listed.clear();
        reply = "uncaught exception";
    } catch (...) {
        status = u"500 Internal server error";
        listed.clear();
        reply = "uncaught exception";
    }
    // An empty GET result falls through and is sent as a reply with length 0.
    if (!listed.empty()) {
        SendReply(status, reinterpret_cast<const char*>(listed.data()), listed.size());
        return true;
    }
    SendReply(status, reply);
    return true;
}
