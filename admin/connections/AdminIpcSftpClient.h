#pragma once
// The FTP client of the file-ACL browser: an FTP session tunnelled through a
// server's "Administrative" access point ("GET /FTPS_Access/").
#include "client/FtpClient.h"

class CAdminIpcSftpClient : public Ftp::CFtpClient {
public:
    Ftp::ErrorCode Connect(const plib::CInetAddress& address, const plib::TString& user,
                           const plib::TString& password) override;

    // The bytes sent before any FTP traffic.
    static std::string BuildTunnelRequest(const plib::TString& user, const plib::TString& password);
};

#include <memory>

#include "client/ClientEx.h"

// The retrying wrapper around a client made here (the tunnel client), with a
// copy of the connection description.
std::shared_ptr<Ftp::CClientEx> CreateClientExForClient(std::shared_ptr<Ftp::IClient> client,
                                                        const Ftp::CConnectionInfo& connection);
