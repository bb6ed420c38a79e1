#pragma once
// The SFTP server of one "Secure FTP" access point: a listener thread that
// accepts one connection per round and serves each client on a session
// thread of its own, through the shared server handler.
#include <netinet/in.h>

#include <memory>

#include "platform/core/TString.h"
#include "platform/net/InetAddress.h"
#include "server/ftp/IServer.h"

namespace Ftp {

class CSftpServerImpl;

class CSftpServer : public IServer {
public:
    // Port 0 starts no listener, unless anyFreePort asks for an ephemeral
    // port (tests read it back with GetListeningPort).
    CSftpServer(const plib::CInetAddress& address, const plib::TString& name, const plib::TString& hostKeyFile,
                bool anyFreePort = false);
    ~CSftpServer() override;

    int32_t Run() override;
    bool SetAcceptPaused(bool paused) override;
    bool IsListening() const;
    // The bound port (useful when the address asked for port 0).
    int GetListeningPort() const;
    // Why the host key or the listening socket failed at construction
    // (empty when they did not).
    const plib::TString& GetStartError() const { return m_StartError; }

private:
    void AcceptClient(int socket, const ::sockaddr_in& address);
    void ServePauseRequest();
    void StartListening(uint16_t port);
    void SweepEndedSessions();

    plib::TString m_StartError;
    plib::TString m_HostKeyFile;
    plib::CInetAddress m_Address;
    std::unique_ptr<CSftpServerImpl> m_Impl;
};

}  // namespace Ftp
