#pragma once
// The SSH-2 client connection behind one SFTP client: its own thread
// connects, runs the SSH loop, checks and pins the server's host key, logs on
// by password (or keyboard-interactive with one password prompt) and opens
// the SFTP channel on which the caller's thread runs blocking requests.
#include <cryptopp/osrng.h>
#include <cryptopp/secblock.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/core/Logger.h"
#include "platform/core/Sync.h"
#include "platform/core/Thread.h"
#include "server/ftp/ErrorCode.h"
#include "sftp_client/ConnectingSocket.h"
#include "sftp_client/SftpcManager3.h"
#include "ssh/ClientAuth.h"
#include "ssh/ClientKex.h"

class CSftpClientLoop;

class CSftpClienClientAuthenticator : public SSH::ClientAuthenticator {
public:
    explicit CSftpClienClientAuthenticator(std::shared_ptr<plib::CLogger> logger = nullptr);
    ~CSftpClienClientAuthenticator() override;
    void SetCredentials(const std::string& user, const std::string& password);
    void SetLogger(std::shared_ptr<plib::CLogger> logger) { m_logger = std::move(logger); }

    void Start() override;

protected:
    void OnUserAuthBanner(const std::string&, const std::string&) override {}
    void HandleUserAuthFailure(const std::string& methods, bool partialSuccess) override;
    void OnUserAuthSuccess() override {}
    void HandleUserAuth_Password_ChangeReq(const std::string&, const std::string&) override {}
    void HandleUserAuth_Kbdi_InfoRequest(const std::string& name, const std::string& instruction,
                                         const std::vector<Prompt>& prompts) override;

private:
    void Log(const plib::TString& text) const;
    std::string m_user;
    CryptoPP::SecByteBlock m_password;
    std::shared_ptr<plib::CLogger> m_logger;
    bool m_kbdiTried = false;
};

// The SFTP channel of the client library.
class CSftpClientManager : public SFTP::SftpcManager3 {
public:
    CSftpClientManager(CSftpClientLoop& loop, plib::CEvent readyEvent, std::shared_ptr<plib::CLogger> logger);
    ~CSftpClientManager() override;

    void Arm() { m_Armed = true; }
    void Message(const ucs2string& text, bool flag) override;

    void OnSessionReady() override;
    void OnChannelOpenFailed(const std::string& text) override;
    void OnSubsystemRejected() override;
    void OnProtocolError(const std::string& text) override;

private:
    bool m_Armed = false;
    plib::CEvent m_ReadyEvent;
    CSftpClientLoop* m_ClientLoop;
    std::shared_ptr<plib::CLogger> m_Logger;
};

class CSftpClientLoop : public SSH::ManagerWithLoop, public SSH::HostKeyHandler, public plib::CThread {
public:
    CSftpClientLoop(std::shared_ptr<CryptoPP::AutoSeededRandomPool> rng, std::shared_ptr<SSH::TransportState> ts,
                    std::shared_ptr<CSftpClienClientAuthenticator> auth, std::shared_ptr<plib::CLogger> logger);
    ~CSftpClientLoop() override;

    // Host as text (dotted IPv4 or a name), port, credentials; starts the thread.
    void Start(const std::string& host, uint16_t port, const std::string& user, const std::string& password);
    // The server whose host key is checked (Start sets it too).
    void SetTarget(const std::string& host, uint16_t port);
    // The SFTP channel, or null while it does not exist.
    std::shared_ptr<CSftpClientManager> GetClientManager() const;
    Ftp::ErrorCode GetResult() const;
    plib::CEvent GetFinishedEvent() const { return m_finished; }
    // Set when the SFTP session is ready or the attempt has ended.
    plib::CEvent GetChannelReadyEvent() const { return m_ready; }
    // A proxy for the connection (before Start; without it, direct).
    void SetProxy(int type, const SFTP::NetAddress& proxy, const std::string& user, const std::string* storedPassword,
                  SFTP::ConnectingSocket::PasswordDecipher decipher) {
        m_socket.SetProxy(type, proxy, user, storedPassword, decipher);
    }
    // The connected socket, -1 before the connection is up.
    int GetSocket() const { return m_socket.GetSocket(); }
    // Where host keys are pinned (before Start; default HostKeyStore::DefaultPath()).
    void SetHostKeyFile(const std::string& path) { m_hostKeyFile = path; }

    // From the channel: the SFTP session could not start.
    void OnSessionFailed(const std::string& text);

    // SSH::Manager / ManagerWithLoop
    SSH::Channel* NewResponderChannel(const std::string&, SSH::BT&) override { return nullptr; }
    int64_t GetLoopWaitTime() override;
    void GetLoopWaitHandles(std::vector<int>& fds) override { fds.push_back(m_stopFd); }
    void OnAfterChannelRound() override;
    bool VerifyHostKey(const std::string& keyBlob, const std::string& algorithm, bool reexchange) override;

    int32_t Run() override;

private:
    void Log(int32_t level, const plib::TString& text) const;
    void SetResult(int32_t code, const std::string& text);
    void RunConnection();

    mutable std::mutex m_lock;
    Ftp::ErrorCode m_result;
    plib::CEvent m_finished;
    plib::CEvent m_ready;
    SFTP::ConnectingSocket m_socket;
    SFTP::NetAddress m_target;
    std::string m_host;
    std::shared_ptr<CSftpClientManager> m_channel;
    std::string m_sessionFailure;
    std::string m_hostKeyFile;
    int m_stopFd = -1;
    SSH::ClientDhKexHandler m_kex;
    std::shared_ptr<CryptoPP::AutoSeededRandomPool> m_rng;
    std::shared_ptr<SSH::TransportState> m_ts;
    std::shared_ptr<CSftpClienClientAuthenticator> m_auth;
    std::shared_ptr<plib::CLogger> m_logger;
};
