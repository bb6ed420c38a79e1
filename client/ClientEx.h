/*
 * Declares a wrapper that is itself an IClient, so callers use it like the protocol client inside.
 * A CConnectionInfo decides which inner client is made and is kept for later reconnects.
 * CClientExHandler sits on the report path and watches the wrapper's attempt counter through a
 * pointer. CAborter and CAborted serve the release path: the clean-up thread owns one aborter, and
 * a released client gets it as its handler so that its running operation unwinds.
 */
#pragma once
// The protocol-choosing client: wraps the protocol client that a connection
// record asks for, retries operations that lost the connection after a
// reconnect, turns an abort into "Cancelled", and on its last release hands
// itself to the clean-up thread instead of blocking the releasing thread.
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "client/Client.h"
#include "client/FtpClient.h"

namespace Ftp {

struct CConnectionBookmark {
    plib::TString Name;
    plib::TString LocalPath;
    plib::TString RemotePath;
};

// Type and DataConnectionMode are compared as text with the constants in CClientEx. An empty Name
// stands for the local client.
struct CConnectionInfo {
    plib::TString Name;
    plib::TString Address;
    plib::TString Type = u"Plain FTP";
    plib::TString UserName;
    plib::TString Password;
    plib::TString DefaultRemotePath = u"/";
    plib::TString Comment;
    plib::TString Description;
    int32_t Timeout = 10;  // seconds
    plib::TString LocalPathToServer;
    plib::TString DataConnectionMode = u"Auto";
    std::vector<CConnectionBookmark> Bookmark;
};

struct CClientSettings {
    // Copied into a wrapper when it is made; a later change affects only new wrappers.
    int32_t Attempts = 5;
    static CClientSettings& Instance();
};

// Thrown by the aborter's progress callbacks; only the wrapper catches it.
class CAborted {};

// Overrides just the two reports that arrive repeatedly during long work; the others keep their
// empty base versions, so they do not interrupt anything.
class CAborter : public IClientHandler {
public:
    void OnListFiles(ErrorCode, const plib::TString&, const FileList&) override { throw CAborted(); }
    void OnTransferProgress(ErrorCode, bool, const plib::TString&, const plib::TString&, uint64_t, uint64_t) override
    {
        throw CAborted();
    }
};

// Between an inner client and the caller's handler: holds back the
// "Connection lost" reports of attempts that will be retried.
class CClientExHandler : public IClientHandler {
public:
    // attemptsLeft is not owned and must outlive this object. A null pointer turns the holding
    // back off.
    CClientExHandler(boost::weak_ptr<IClientHandler> target, const int32_t* attemptsLeft)
        : m_Target(std::move(target)), m_AttemptsLeft(attemptsLeft)
    {
    }
    void OnConnected(ErrorCode r, const plib::CInetAddress& a, const plib::TString& u, const plib::TString& p) override;
    void OnListFiles(ErrorCode r, const plib::TString& folder, const FileList& records) override;
    void OnTransferProgress(ErrorCode r, bool upload, const plib::TString& local, const plib::TString& remote,
                            uint64_t done, uint64_t total) override;
    void OnCreateDirectory(ErrorCode r, const plib::TString& folder) override;
    void OnRemoveDirectory(ErrorCode r, const plib::TString& folder) override;
    void OnDeleteFile(ErrorCode r, const plib::TString& file) override;
    void OnRenameFile(ErrorCode r, const plib::TString& oldPath, const plib::TString& newPath) override;
    void OnCustomCommand(ErrorCode r, const plib::TString& text) override;

private:
    // Gives an empty pointer both for a report to hold back and for a handler that no longer
    // exists, so callers need only one test.
    boost::shared_ptr<IClientHandler> Target(const ErrorCode& r) const;
    boost::weak_ptr<IClientHandler> m_Target;
    const int32_t* m_AttemptsLeft;
};

class CClientEx : public IClient, public std::enable_shared_from_this<CClientEx> {
public:
    // These texts are the values a connection record carries, so changing one stops existing
    // records from matching.
    static constexpr const char16_t* kPlainFtp = u"Plain FTP";
    static constexpr const char16_t* kSecureFtp = u"Secure FTP";
    static constexpr const char16_t* kImplicitFtps = u"Implicit FTPS";
    static constexpr const char16_t* kExplicitFtps = u"Explicit FTPS";
    static constexpr const char16_t* kActive = u"Active";
    static constexpr const char16_t* kPassive = u"Passive";
    static constexpr const char16_t* kAuto = u"Auto";

    // Only builds the client; no connection is made until Connect is called.
    static std::shared_ptr<CClientEx> CreateClient(CConnectionInfo info);
    // Wraps a client made elsewhere instead of one chosen by the protocol.
    static std::shared_ptr<CClientEx> CreateForClient(std::shared_ptr<IClient> inner, CConnectionInfo info);
    static int32_t GetDefaultPort(const plib::TString& type);

    ~CClientEx() override;

    ErrorCode Connect(const plib::CInetAddress& address, const plib::TString& user,
                      const plib::TString& password) override;
    ErrorCode ListFiles(const plib::TString& folder, FileList& records) override;
    ErrorCode UploadFile(const plib::TString& localPath, const plib::TString& remotePath, uint64_t offset) override;
    ErrorCode DownloadFile(const plib::TString& localPath, const plib::TString& remotePath) override;
    ErrorCode CreateDirectory(const plib::TString& folder) override;
    ErrorCode RemoveDirectory(const plib::TString& folder) override;
    ErrorCode DeleteFile(const plib::TString& file) override;
    ErrorCode RenameFile(const plib::TString& oldPath, const plib::TString& newPath) override;
    ErrorCode SetTranslationMode(ETranslationMode mode) override;
    ErrorCode SendCustomCommand(const plib::TString& command) override;
    ErrorCode GetCurrentDirectory(plib::TString& folder) override;
    boost::weak_ptr<IClientHandler> GetHandler() override;
    void SetHandler(const boost::weak_ptr<IClientHandler>& handler) override;
    std::shared_ptr<plib::CLogger> GetLogger() override;
    // Reaches the inner client only if that is a CFtpClient.
    virtual ErrorCode SetCompressionMode(CFtpClient::ECompressionMode mode);

    bool StopAndWait(uint32_t timeoutMs) override;

    bool IsLocal() const;
    // The returned client has no handler; the caller's handler stays with this one.
    std::shared_ptr<CClientEx> Duplicate();
    const std::shared_ptr<IClient>& GetInnerClient() const { return m_Inner; }
    const CConnectionInfo& GetConnectionInfo() const { return m_Connection; }

    // Counts the first try too: 5 means one try and up to four repeats. Wrap overwrites this
    // default with the value from CClientSettings.
    int32_t m_Attempts = 5;

private:
    friend class CClientsCleanupThread;
    // Private, so that instances come from Wrap and carry the Release deleter.
    CClientEx(std::shared_ptr<IClient> inner, CConnectionInfo info);
    static std::shared_ptr<CClientEx> Wrap(std::shared_ptr<IClient> inner, const CConnectionInfo& info);
    static std::shared_ptr<IClient> CreateInner(const CConnectionInfo& info);
    static void Release(CClientEx* client);

    ErrorCode Execute(const std::function<ErrorCode()>& operation);
    void EnsureConnected(bool letAbortPass);
    plib::CInetAddress RecordAddress() const;

    // Replaced by Duplicate, so a pointer taken through GetInnerClient may later belong to the
    // other client.
    std::shared_ptr<IClient> m_Inner;
    CConnectionInfo m_Connection;
    // True when m_Inner is new and still has to connect; set by Duplicate and cleared by
    // EnsureConnected.
    bool m_ReconnectPending = false;
    // The owning reference to the forwarder; the inner client holds it weakly.
    plib::CGuardedValue<boost::shared_ptr<CClientExHandler>> m_ExHandler;
    // Written by Execute and read by the forwarder through a pointer. It is 0 during the last try
    // and before the first operation.
    int32_t m_AttemptsLeft = 0;
};

// One process-wide thread that destroys released clients about once a second.
class CClientsCleanupThread : public plib::CThread {
public:
    static CClientsCleanupThread& Instance();
    ~CClientsCleanupThread() override;

    int32_t Run() override;
    // Takes ownership: the caller must not touch the client afterwards.
    void Add(CClientEx* client);
    boost::weak_ptr<IClientHandler> GetAborter() const { return m_Aborter; }

private:
    CClientsCleanupThread();
    // Returns false and leaves client unchanged when the queue is empty.
    bool Take(CClientEx*& client);

    // Forwarders keep only weak pointers to the aborter, so this reference must last as long as
    // released clients may still be running.
    boost::shared_ptr<IClientHandler> m_Aborter;
    // Set while m_Queue has entries; Run reads it to finish the queue after a stop.
    plib::CEvent m_Pending;
    std::deque<CClientEx*> m_Queue;
    plib::CDualMutex m_QueueLock;
};

}  // namespace Ftp
