#pragma once
// The SFTP client of the client library: an SSH client loop on a thread of
// its own carries the connection and the SFTP session; every operation runs
// on the client's worker thread and blocks it until the loop has answered.
// A proxy (SOCKS4/4a, SOCKS5, HTTP CONNECT) is a setting given before
// Connect; no configuration holds one.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "client/Client.h"
#include "sftp_client/ProxyPassword.h"
#include "sftp_client/TransferInterface.h"

class CSftpClientLoop;

namespace Ftp {

class CSftpClient : public IClient {
public:
    CSftpClient();
    ~CSftpClient() override;

    ErrorCode Connect(const plib::CInetAddress& address, const plib::TString& user,
                      const plib::TString& password) override;
    ErrorCode ListFiles(const plib::TString& folder, FileList& records) override;
    ErrorCode UploadFile(const plib::TString& localPath, const plib::TString& remotePath, uint64_t startOffset) override;
    ErrorCode DownloadFile(const plib::TString& localPath, const plib::TString& remotePath) override;
    ErrorCode CreateDirectory(const plib::TString& folder) override;
    ErrorCode RemoveDirectory(const plib::TString& folder) override;
    ErrorCode DeleteFile(const plib::TString& file) override;
    ErrorCode RenameFile(const plib::TString& oldPath, const plib::TString& newPath) override;
    ErrorCode SetTranslationMode(ETranslationMode mode) override;

    // Stops the loop first (a running transfer sees the abort), then the
    // worker.
    bool StopAndWait(uint32_t timeoutMs) override;

    enum ProxyType : int { Socks4 = 0, Socks5 = 1, HttpConnect = 2 };
    // For the next Connect. The password is kept enciphered.
    void SetProxy(ProxyType type, const plib::TString& host, int port, const plib::TString& user,
                  const plib::TString& password);
    void ClearProxy();
    // Where the loop pins server host keys (empty: its default).
    void SetHostKeyFile(const plib::TString& path) { m_HostKeyFile = path; }

    // The loop of the current connection (empty before the first Connect).
    std::shared_ptr<CSftpClientLoop> GetClientLoop();

private:
    template <class Op>
    ErrorCode FileOperation(const plib::TString& startLine, Op op);
    ErrorCode Transfer(bool upload, const plib::TString& localPath, const plib::TString& remotePath,
                       uint64_t startOffset);

    std::mutex m_LoopLock;  // StopAndWait reads the loop from another thread
    std::shared_ptr<CSftpClientLoop> m_ClientLoop;
    plib::CEvent m_Abort;  // reset for every new loop; transfers watch it

    bool m_HasProxy = false;
    int m_ProxyType = Socks5;
    plib::TString m_ProxyHost;
    int m_ProxyPort = 0;
    std::string m_ProxyUser;
    SFTP::StoredProxyPassword m_ProxyPassword;
    plib::TString m_HostKeyFile;
};

// Turns the transfer engine's notifications into handler calls, log lines
// and the operation's result.
class CSFTPClientTransferInterface : public SFTP::TransferInterface {
public:
    CSFTPClientTransferInterface(std::shared_ptr<plib::CLogger> logger,
                                 std::function<boost::weak_ptr<IClientHandler>()> handler);

    bool OnProgress(const ProgressInfo& info) override;
    bool OnFinished(const FinishInfo& info) override;
    bool OnFailure(const FailureInfo& info) override;

    const ErrorCode& GetResult() const { return m_Result; }
    // What a handler threw (the aborter's way of stopping): it stopped the
    // transfer and is thrown again once the transfer has cleaned up.
    std::exception_ptr TakeHandlerException() { return std::exchange(m_HandlerException, nullptr); }

private:
    bool Notify(const BasicInfo& info, const ErrorCode& code, uint64_t done, uint64_t total);
    void Log(int32_t level, const plib::TString& text);

    std::shared_ptr<plib::CLogger> m_Logger;
    ErrorCode m_Result;
    std::function<boost::weak_ptr<IClientHandler>()> m_Handler;
    std::exception_ptr m_HandlerException;
};

}  // namespace Ftp
