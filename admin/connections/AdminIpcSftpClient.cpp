/*
 * Opens an FTP session behind an HTTP-style request: Connect joins a socket, wraps it in TLS
 * unless the address is local, sends the credentials, and hands the same connection to
 * OpenSession. The handler hears InProgress first and the final result last, on success and on
 * failure alike. Certificates accepted through the HTTP client are read from its shared map, so
 * the answer given there also counts here.
 */
#include "admin/connections/AdminIpcSftpClient.h"

#include "admin/connections/HttpClient.h"
#include "platform/core/WinError.h"
#include "platform/net/SslSocket.h"

using plib::TString;

std::string CAdminIpcSftpClient::BuildTunnelRequest(const TString& user, const TString& password) {
    return (TString(u"GET /FTPS_Access/\r\n") + EncodeHttpBasicAuthInfo(user, password) + TString(u"\r\n\r\n"))
        .ToAnsi();
}

Ftp::ErrorCode CAdminIpcSftpClient::Connect(const plib::CInetAddress& address, const TString& user,
                                            const TString& password) {
    // The handler is fetched anew for each report, not held over the blocking connect, and may be
    // gone by the second one.
    if (auto handler = LockHandler())
        handler->OnConnected(Ftp::ErrorCode(Ftp::ErrorCode::InProgress), address, user, password);
    Ftp::ErrorCode result;
    auto plain = std::make_shared<plib::CIpSocket>();
    std::shared_ptr<plib::CIpSocket> connection;
    if (!plain->Connect(address)) {
        result = Ftp::ErrorCode(plib::WinErrorMessage(-1), Ftp::ErrorCode::ConnectionLost);
    } else if (!IsLocalAddress(address)) {
        auto tls = std::make_shared<plib::CSslSocket>();
        tls->SetExpectedHost(address.GetHost());
        // Certificates the user accepted for this server in this run.
        std::vector<std::string> pinned;
        {
            // The lock covers only the copying of fingerprints, so a slow handshake does not hold
            // up other users of the map.
            plib::CReadLocalLock<CAcceptedCertificateMap> map(AcceptedCertificateErrors());
            auto it = map->find(plib::CInetAddress(address.GetHost(), address.GetPort()));
            if (it != map->end())
                for (const auto& problem : it->second) pinned.push_back(problem.first);
        }
        tls->SetPinnedFingerprints(pinned);
        if (tls->ConnectOver(*plain)) connection = tls;
        else result = Ftp::ErrorCode(Ftp::ErrorCode::ConnectionLost);
    } else {
        connection = plain;
    }
    // Empty when the connect or the handshake failed; result then already holds the reason.
    if (connection) {
        if (!connection->SendString(BuildTunnelRequest(user, password)))
            result = Ftp::ErrorCode(Ftp::ErrorCode::ConnectionLost);
        else
            result = OpenSession(connection, user, password);
    }
    LogResult(result);
    if (auto handler = LockHandler()) handler->OnConnected(result, address, user, password);
    return result;
}

std::shared_ptr<Ftp::CClientEx> CreateClientExForClient(std::shared_ptr<Ftp::IClient> client,
                                                        const Ftp::CConnectionInfo& connection) {
    return Ftp::CClientEx::CreateForClient(std::move(client), connection);
}
