#pragma once
// "/FTPS_Access/": turns an authenticated administration connection into an
// FTP session on the server machine's files, in the administrator's name.
#include <map>
#include <memory>
#include <mutex>

#include "admin_backend/ResourceDomain.h"
#include "server/ftp/FtpServer.h"
#include "server/ftp/ServerHandler.h"

// The tunnel sessions' handler: an empty greeting, a logon in the name of the
// administrator who handed the connection over, and every file operation
// passed to the instance's handler with the tunnel's rights.
class CAdminSftpServerHandler : public Ftp::IServerHandler {
public:
    explicit CAdminSftpServerHandler(std::shared_ptr<Ftp::IServerHandler> wrapped);
    ~CAdminSftpServerHandler() override;

    // Before the hand-over: the administrator of the connection from peer.
    void RegisterConnection(const plib::CInetAddress& peer, const plib::TString& administrator);
    void ForgetConnection(const plib::CInetAddress& peer);

    Ftp::ErrorCode GetWelcomeMessage(Ftp::CAuthenticationInfo& session) override;
    Ftp::ErrorCode Login(Ftp::CAuthenticationInfo& session) override;
    Ftp::ErrorCode ListFiles(Ftp::CAuthenticationInfo& session, const plib::TString& path,
                             std::vector<WIN32_FIND_DATAW>& entries) override;
    Ftp::ErrorCode OnDownloadFile(Ftp::CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                  uint32_t count, Ftp::ByteVector& buffer) override;
    Ftp::ErrorCode OnUploadFile(Ftp::CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                const Ftp::ByteVector& data, int64_t expectedSize) override;
    Ftp::ErrorCode OnSiteCommand(Ftp::CAuthenticationInfo& session, const plib::TString& currentDirectory,
                                 const plib::TString& commandLine, Ftp::SiteOutputWriter writer) override;
    Ftp::ErrorCode GetFileInfo(Ftp::CAuthenticationInfo& session, const plib::TString& path,
                               WIN32_FIND_DATAW& info) override;
    Ftp::ErrorCode OnDeleteFile(Ftp::CAuthenticationInfo& session, const plib::TString& path) override;
    Ftp::ErrorCode OnCreateDirectory(Ftp::CAuthenticationInfo& session, const plib::TString& path) override;
    Ftp::ErrorCode OnRemoveDirectory(Ftp::CAuthenticationInfo& session, const plib::TString& path) override;
    Ftp::ErrorCode OnRenameFile(Ftp::CAuthenticationInfo& session, const plib::TString& oldPath,
                                const plib::TString& newPath) override;
    void OnClientDisconnected(Ftp::CAuthenticationInfo& session) override;
    plib::TString GetLocalPath(Ftp::CAuthenticationInfo& session, const plib::TString& path) override;

private:
    static plib::TString PeerKey(const plib::CInetAddress& peer);

    std::shared_ptr<Ftp::IServerHandler> m_wrapped;
    std::mutex m_pendingLock;
    std::map<plib::TString, plib::TString> m_pending;  // peer -> administrator
};

class CSftpResourceDomain : public IResourceDomain {
public:
    CSftpResourceDomain();
    // Handler of the tunnel sessions (the instance's shared one when null).
    explicit CSftpResourceDomain(std::shared_ptr<Ftp::IServerHandler> wrapped);
    ~CSftpResourceDomain() override;

    plib::TString GetRootName() override { return u"/FTPS_Access/"; }
    Bytes GetForConnection(std::shared_ptr<plib::CIpSocket>& connection, const plib::TString& name) override;

    size_t GetSessionCount() const { return m_server->GetClientCount(); }

private:
    std::shared_ptr<CAdminSftpServerHandler> m_handler;
    std::unique_ptr<Ftp::CFtpServer> m_server;
};
