/*
 * Turns an administration connection that is already authenticated into an FTP session run by an
 * in-process server. GetForConnection notes the administrator's name under the peer's address,
 * then gives the socket to the server. When the session logs on, Login looks the name up by the
 * same address and uses the entry up. File operations then go through to the wrapped handler, each
 * inside a CAdminTunnelScope. The map of pending names is the state shared between hand-over,
 * logon and disconnect, and a mutex guards it.
 */
#include "admin_backend/SftpTunnelDomain.h"

#include "admin_backend/AccessPointDomain.h"
#include "admin_backend/AdminRequestContext.h"
#include "config/PathForms.h"
#include "config/PersistedWexaFtpSettings.h"
#include "platform/core/Logger.h"
#include "server/policy/WexaFtpEvents.h"

using plib::TString;
using WexaPolicy::CAdminTunnelScope;

namespace {

// The tunnel server accepts nothing of its own: a negative port makes a
// server loop without a listening socket, whose thread only reaps the
// sessions that ended.
plib::CInetAddress UnboundAddress() { return plib::CInetAddress(TString(u"127.0.0.1"), -1); }

Ftp::ErrorCode Success() { return Ftp::ErrorCode(TString(), Ftp::ErrorCode::Complete); }

}  // namespace

// ---- handler ------------------------------------------------------------------------

CAdminSftpServerHandler::CAdminSftpServerHandler(std::shared_ptr<Ftp::IServerHandler> wrapped)
    : m_wrapped(std::move(wrapped)) {}

CAdminSftpServerHandler::~CAdminSftpServerHandler() = default;

TString CAdminSftpServerHandler::PeerKey(const plib::CInetAddress& peer) {
    return peer.GetHost() + u"|" + TString::FromInt(peer.GetPort());
}

// Must run before the socket reaches the server, since Login refuses a new session that has no
// entry. A second registration for the same peer replaces the name.
void CAdminSftpServerHandler::RegisterConnection(const plib::CInetAddress& peer, const TString& administrator) {
    std::lock_guard<std::mutex> guard(m_pendingLock);
    m_pending[PeerKey(peer)] = administrator;
}

// Does nothing when the peer has no entry, for instance because Login has already taken it.
void CAdminSftpServerHandler::ForgetConnection(const plib::CInetAddress& peer) {
    std::lock_guard<std::mutex> guard(m_pendingLock);
    m_pending.erase(PeerKey(peer));
}

Ftp::ErrorCode CAdminSftpServerHandler::GetWelcomeMessage(Ftp::CAuthenticationInfo&) { return Success(); }

// Takes the pending name for this peer, if there is one, and fills the session from it. Without an
// entry the result depends on LoggedIn: a new session gets AccessDenied, a running one gets
// Success and stays unchanged.
Ftp::ErrorCode CAdminSftpServerHandler::Login(Ftp::CAuthenticationInfo& session) {
    // The administration server authenticated the connection before handing
    // it over; USER and PASS are not checked, but the session runs in the
    // name of the administrator who handed it over, never of what USER said.
    TString administrator;
    {
        // Held only for the lookup, so the settings lock below is never taken while this one is
        // held.
        std::lock_guard<std::mutex> guard(m_pendingLock);
        auto it = m_pending.find(PeerKey(session.ClientAddress));
        if (it != m_pending.end()) {
            administrator = it->second;
            // An entry serves one logon. Were it left, a later connection from the same address
            // and port could find the old name.
            m_pending.erase(it);
        }
    }
    if (administrator.IsEmpty()) {
        if (!session.LoggedIn) return Ftp::ErrorCode(Ftp::ErrorCode::AccessDenied);
        return Success();  // a second PASS keeps the session as it is
    }
    session.UserName = administrator;
    session.Password = TString();
    {
        // The lock covers both the reading of BaseDir and its conversion, and ends with this
        // block, before the logon is logged.
        CBasePersistedObject<CPersistedWexaFtpSettings>::CLock lock;
        TString base = CPersistedWexaFtpSettings::GetCurrent().BaseDir.Trim(plib::kWhitespace);
        session.InitialDirectory = config::CanonicalFolder(base);
    }
    // The whole machine, as the administrator's file browser shows it.
    session.HomeDirectory = u"/";
    // Set last, once the name and folders are filled in. OnClientDisconnected also reads it to
    // decide whether a pending entry may remain.
    session.LoggedIn = true;
    plib::Log(plib::kLogLogic, TString(u"User ") + plib::LogEscape(administrator) + u" logged in to the file session");
    return Success();
}

Ftp::ErrorCode CAdminSftpServerHandler::ListFiles(Ftp::CAuthenticationInfo& session, const TString& path,
                                                  std::vector<WIN32_FIND_DATAW>& entries) {
    // The named local lasts until the wrapped call has returned; an unnamed temporary would end
    // before the call began. The other forwarding methods rely on the same lifetime.
    CAdminTunnelScope scope;
    return m_wrapped->ListFiles(session, path, entries);
}

Ftp::ErrorCode CAdminSftpServerHandler::OnDownloadFile(Ftp::CAuthenticationInfo& session, const TString& path,
                                                       int64_t offset, uint32_t count, Ftp::ByteVector& buffer) {
    CAdminTunnelScope scope;
    return m_wrapped->OnDownloadFile(session, path, offset, count, buffer);
}

Ftp::ErrorCode CAdminSftpServerHandler::OnUploadFile(Ftp::CAuthenticationInfo& session, const TString& path,
                                                     int64_t offset, const Ftp::ByteVector& data, int64_t expectedSize) {
    CAdminTunnelScope scope;
    return m_wrapped->OnUploadFile(session, path, offset, data, expectedSize);
}

Ftp::ErrorCode CAdminSftpServerHandler::OnSiteCommand(Ftp::CAuthenticationInfo& session,
                                                      const TString& currentDirectory, const TString& commandLine,
                                                      Ftp::SiteOutputWriter writer) {
    CAdminTunnelScope scope;
    // The writer was received by value, so it is moved on rather than copied.
    return m_wrapped->OnSiteCommand(session, currentDirectory, commandLine, std::move(writer));
}

Ftp::ErrorCode CAdminSftpServerHandler::GetFileInfo(Ftp::CAuthenticationInfo& session, const TString& path,
                                                    WIN32_FIND_DATAW& info) {
    CAdminTunnelScope scope;
    return m_wrapped->GetFileInfo(session, path, info);
}

Ftp::ErrorCode CAdminSftpServerHandler::OnDeleteFile(Ftp::CAuthenticationInfo& session, const TString& path) {
    CAdminTunnelScope scope;
    return m_wrapped->OnDeleteFile(session, path);
}

Ftp::ErrorCode CAdminSftpServerHandler::OnCreateDirectory(Ftp::CAuthenticationInfo& session, const TString& path) {
    CAdminTunnelScope scope;
    return m_wrapped->OnCreateDirectory(session, path);
}

Ftp::ErrorCode CAdminSftpServerHandler::OnRemoveDirectory(Ftp::CAuthenticationInfo& session, const TString& path) {
    CAdminTunnelScope scope;
    return m_wrapped->OnRemoveDirectory(session, path);
}

Ftp::ErrorCode CAdminSftpServerHandler::OnRenameFile(Ftp::CAuthenticationInfo& session, const TString& oldPath,
                                                     const TString& newPath) {
    CAdminTunnelScope scope;
    return m_wrapped->OnRenameFile(session, oldPath, newPath);
}

// After a logon the entry is already gone, and forgetting by address then could remove the name of
// a newer connection that reuses the same port.
void CAdminSftpServerHandler::OnClientDisconnected(Ftp::CAuthenticationInfo& session) {
    // A connection that ended before its logon leaves nothing behind.
    if (!session.LoggedIn) ForgetConnection(session.ClientAddress);
    CAdminTunnelScope scope;
    m_wrapped->OnClientDisconnected(session);
}

TString CAdminSftpServerHandler::GetLocalPath(Ftp::CAuthenticationInfo& session, const TString& path) {
    CAdminTunnelScope scope;
    return m_wrapped->GetLocalPath(session, path);
}

// ---- domain -------------------------------------------------------------------------

CSftpResourceDomain::CSftpResourceDomain() : CSftpResourceDomain(nullptr) {}

// The handler is set before Start, so the server loop never runs without it. The domain keeps its
// own reference because GetForConnection registers peers there.
CSftpResourceDomain::CSftpResourceDomain(std::shared_ptr<Ftp::IServerHandler> wrapped) {
    if (!wrapped) wrapped = GetSharedServerHandler();
    m_handler = std::make_shared<CAdminSftpServerHandler>(std::move(wrapped));
    m_server = std::make_unique<Ftp::CFtpServer>(UnboundAddress(), WexaPolicy::GetAdminTunnelServerName());
    m_server->SetHandler(m_handler);
    m_server->Start();
}

CSftpResourceDomain::~CSftpResourceDomain() {
    // Stops the loop, then every open tunnel session.
    m_server.reset();
}

// On success the caller's pointer is emptied and an empty body returned. On every exception the
// pointer is left as it was, so the caller still holds the socket.
IResourceDomain::Bytes CSftpResourceDomain::GetForConnection(std::shared_ptr<plib::CIpSocket>& connection,
                                                             const TString&) {
    if (!connection) throw CProcessingException(4, u"No connection");
    TString administrator = AdminRequestContext::GetAdministratorName();
    // An empty name must stop here: Login treats an empty name like a missing entry.
    if (administrator.IsEmpty()) throw CProcessingException(2, u"GET method is not supported for this resource");
    std::shared_ptr<plib::CIpSocket> socket = connection;
    plib::CInetAddress peer = socket->GetPeerAddress();
    m_handler->RegisterConnection(peer, administrator);
    if (!m_server->AddClient(socket)) {
        // No session will use the entry now, so it is withdrawn before the error is raised.
        m_handler->ForgetConnection(peer);
        throw CProcessingException(4, u"Could not start the file session");
    }
    // Done only after AddClient succeeded.
    connection.reset();
    return Bytes();
}
