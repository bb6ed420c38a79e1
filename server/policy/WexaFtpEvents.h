#pragma once
// The policy handler every protocol front end calls: connection checks,
// logon, bans, path mapping, permissions, limits, quotas and SITE commands,
// over the plain file-system handler.
#include "config/PersistedAcl.h"
#include "config/PersistedUser.h"
#include "config/Restrictions.h"
#include "platform/core/Sync.h"
#include "platform/core/Thread.h"
#include "server/ftp/FileSystemFtpHandler.h"
#include "server/ftp/ServerHandler.h"
#include "server/policy/UnixAccounts.h"

#include <atomic>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class CWexaFtpEvents;

// Runs the disk-usage recalculation for every owner once, in the background.
class CQuotaRecalcThread : public plib::CThread {
public:
    explicit CQuotaRecalcThread(CWexaFtpEvents* events);
    ~CQuotaRecalcThread() override;
    int32_t Run() override;

private:
    CWexaFtpEvents* m_events;
};

namespace WexaPolicy {

// Marks the calling thread's handler calls as coming from the administrator's
// file tunnel, which has every right. Only the tunnel's server creates it,
// around each call it forwards; the access point's name plays no part.
class CAdminTunnelScope {
public:
    CAdminTunnelScope();
    ~CAdminTunnelScope();
    CAdminTunnelScope(const CAdminTunnelScope&) = delete;
    CAdminTunnelScope& operator=(const CAdminTunnelScope&) = delete;
    static bool IsActive();

private:
    bool m_previous;
};

// The name that stored access points may not take: it is the tunnel's.
plib::TString GetAdminTunnelServerName();

// What the handler tells the status monitoring about a session.
struct CStatusEvent {
    plib::TString Type;
    uint64_t ConnectionId = 0;
    plib::TString UserName;
    plib::TString ServerType;
    plib::TString ClientAddr;
    plib::TString String;
    std::optional<double> PercentDone;
    // Ends the session's bookkeeping (as its disconnect does).
    std::function<void()> Operation;
    // Type is the Connection Close event's: the sink need not compare.
    bool Closing = false;
};

// The status-monitoring sink; none until status monitoring starts.
// The sink may take the event's texts over.
using StatusEventSink = std::function<void(CStatusEvent&&)>;
void SetStatusEventSink(StatusEventSink sink);

}  // namespace WexaPolicy

class CWexaFtpEvents : public Ftp::IServerHandler, public plib::CThisVolatileLock<CWexaFtpEvents> {
public:
    static constexpr uint32_t kRightRead = 1;
    static constexpr uint32_t kRightWrite = 2;

    explicit CWexaFtpEvents(bool recalculateInBackground = true);
    ~CWexaFtpEvents() override;

    // The one handler of the process, made on first use.
    static std::shared_ptr<CWexaFtpEvents> GetInstance();

    Ftp::ErrorCode GetWelcomeMessage(Ftp::CAuthenticationInfo& session) override;
    Ftp::ErrorCode Login(Ftp::CAuthenticationInfo& session) override;
    Ftp::ErrorCode ListFiles(Ftp::CAuthenticationInfo& session, const plib::TString& path,
                             std::vector<WIN32_FIND_DATAW>& entries) override;
    Ftp::ErrorCode OnDownloadFile(Ftp::CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                  uint32_t count, Ftp::ByteVector& buffer) override;
    Ftp::ErrorCode OnUploadFile(Ftp::CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                const Ftp::ByteVector& data, int64_t expectedSize) override;
    bool SupportsFileRanges() const override;
    Ftp::ErrorCode OnDownloadFileRange(Ftp::CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                       uint32_t count, Ftp::CFileRange& range) override;
    bool SupportsUploadRanges() const override;
    uint32_t GetLimitedPiece(Ftp::CAuthenticationInfo& session, bool upload) override;
    Ftp::ErrorCode OnUploadFileRange(Ftp::CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                     size_t count, const Ftp::FileRangeWriter& writer, int64_t expectedSize) override;
    Ftp::ErrorCode OnSiteCommand(Ftp::CAuthenticationInfo& session, const plib::TString& currentDirectory,
                                 const plib::TString& commandLine, Ftp::SiteOutputWriter writer) override;
    Ftp::ErrorCode GetFileInfo(Ftp::CAuthenticationInfo& session, const plib::TString& path,
                               WIN32_FIND_DATAW& info) override;
    Ftp::ErrorCode GetFileInfoToRead(Ftp::CAuthenticationInfo& session, const plib::TString& path,
                                     WIN32_FIND_DATAW& info) override;
    Ftp::ErrorCode OnDeleteFile(Ftp::CAuthenticationInfo& session, const plib::TString& path) override;
    Ftp::ErrorCode OnCreateDirectory(Ftp::CAuthenticationInfo& session, const plib::TString& path) override;
    Ftp::ErrorCode OnRemoveDirectory(Ftp::CAuthenticationInfo& session, const plib::TString& path) override;
    Ftp::ErrorCode OnRenameFile(Ftp::CAuthenticationInfo& session, const plib::TString& oldPath,
                                const plib::TString& newPath) override;
    void OnClientDisconnected(Ftp::CAuthenticationInfo& session) override;
    Ftp::ErrorCode ListFilesBatch(Ftp::CAuthenticationInfo& session, const plib::TString& path, uint64_t& position,
                                  size_t max, std::vector<WIN32_FIND_DATAW>& entries) override;
    Ftp::ErrorCode OnSetFileSize(Ftp::CAuthenticationInfo& session, const plib::TString& path, int64_t size) override;
    Ftp::ErrorCode OnSetFileTime(Ftp::CAuthenticationInfo& session, const plib::TString& path,
                                 int64_t modifyTime) override;
    // The real path of a session path; empty when it does not resolve, so no
    // caller ever works on an unchecked path.
    plib::TString GetLocalPath(Ftp::CAuthenticationInfo& session, const plib::TString& path) override;

    // Client path to real path with the right checked. With opened, the
    // check's walk may also open the file for reading (see
    // StaysUnderPhysically), handed to the caller on success.
    Ftp::ErrorCode ResolvePath(const Ftp::CAuthenticationInfo& session, const plib::TString& clientPath,
                               uint32_t right, plib::TString& realPath, CAclPrincipal& owner, int* opened = nullptr);
    // ResolvePath for the blocks of one transfer: remembered for the session
    // record until a record store changes. measuredSize, where given, gets
    // the size the lookup just before measured, or -1.
    Ftp::ErrorCode ResolveTransferPath(const Ftp::CAuthenticationInfo& session, const plib::TString& clientPath,
                                       uint32_t right, int64_t offset, plib::TString& realPath, CAclPrincipal& owner,
                                       int64_t* measuredSize = nullptr);
    // BaseDir and the virtual directories applied; mappedBase receives the
    // target folder of the virtual directory that applied (empty when none),
    // under which the result must then stay.
    plib::TString MapToRealPath(const plib::TString& path, plib::TString* mappedBase = nullptr);
    bool CheckAccess(const Ftp::CAuthenticationInfo& session, const plib::TString& realPath, uint32_t right,
                     CAclPrincipal& owner);

    Ftp::ErrorCode CheckTransferLimits(const Ftp::CAuthenticationInfo& session, bool upload);
    bool IsQuotaExceeded(const CAclPrincipal& owner);
    // Takes bytes from the quota of the owner (and of its groups) before they
    // are written, so that parallel writes together never pass it; false, and
    // nothing taken, when they would. GiveBackQuota returns a reservation
    // once the write has been accounted.
    bool ReserveQuota(const CAclPrincipal& owner, int64_t bytes);
    void GiveBackQuota(const CAclPrincipal& owner, int64_t bytes);
    // Whose quota a write by userName to a path of owner is charged to.
    static CAclPrincipal ChargedPrincipal(const CAclPrincipal& owner, const plib::TString& userName);
    // reserved: bytes of the change ReserveQuota already added to the usage
    // of reservedFor (the owner when not given); answers how many of them
    // are still to be given back.
    int64_t AccountDiskUsage(const plib::TString& realPath, const Ftp::CAuthenticationInfo& session,
                             CAclPrincipal owner, int64_t oldSize, int64_t newSize, bool alreadyMoved,
                             int64_t reserved = 0, std::optional<CAclPrincipal> reservedFor = std::nullopt);
    void RecalculateDiskUsage(const CAclPrincipal& principal, const plib::CEvent& stopEvent);
    void RecalculateIfDue();

    void PostStatusEvent(const plib::TString& eventName, const Ftp::CAuthenticationInfo& session,
                         const plib::TString& path, uint64_t value, uint64_t total);

    // Evaluates one restriction block for a client address; flags are only set.
    static void EvaluateIpRestrictions(const CRestrictions& block, const plib::TString& address, bool& allowed,
                                       bool& denied);

    // Longest run of a SITE script before its process group is killed.
    void SetSiteCommandTimeout(uint32_t ms) { m_siteTimeoutMs = ms; }

    // The file-system identity a session's file operations run under; null
    // for sessions that do not impersonate.
    std::shared_ptr<const WexaPolicy::CUnixIdentity> GetSessionIdentity(const Ftp::CAuthenticationInfo& session);

    // Whether an address or a user name is banned now.
    bool IsIpBanned(const plib::TString& address);
    bool IsUserBanned(const plib::TString& name);

private:
    // As the public ones; a null owner is not asked for (a download has no
    // use for the owner, which only quotas read).
    Ftp::ErrorCode ResolvePath(const Ftp::CAuthenticationInfo& session, const plib::TString& clientPath,
                               uint32_t right, plib::TString& realPath, CAclPrincipal* owner, int* opened);
    Ftp::ErrorCode ResolveTransferPath(const Ftp::CAuthenticationInfo& session, const plib::TString& clientPath,
                                       uint32_t right, int64_t offset, plib::TString& realPath, CAclPrincipal* owner,
                                       int64_t* measuredSize);
    // As above, with whether eventName is the close event already known.
    void PostStatusEvent(const plib::TString& eventName, bool closing, const Ftp::CAuthenticationInfo& session,
                         const plib::TString& path, uint64_t value, uint64_t total);
    Ftp::ErrorCode ExpandFileMacro(const Ftp::CAuthenticationInfo& session, plib::TString& script,
                                   const std::vector<plib::TString>& arguments, size_t index,
                                   const plib::TString& currentDirectory, uint32_t right,
                                   const plib::TString& commandName, const plib::TString& originalScript,
                                   std::vector<plib::TString>& params);
    // An empty address counts toward the account's lock only.
    void AccountFailedLogon(const plib::TString& address, const plib::TString& userName);
    bool AddBan(bool userBan, const plib::TString& name, uint32_t minutes);
    void ThrottleSession(const Ftp::CAuthenticationInfo& session, uint64_t bytes, bool upload);
    // One upload block with the policy around it; write puts its count bytes
    // into the file at the real path.
    template <class Write>
    Ftp::ErrorCode StoreUploadBlock(Ftp::CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                    size_t count, int64_t expectedSize, Write&& write);
    Ftp::ErrorCode PrepareDownload(Ftp::CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                   plib::TString& real);
    // GetFileInfo; toRead: a download of the file follows at once.
    Ftp::ErrorCode LookUpFile(Ftp::CAuthenticationInfo& session, const plib::TString& path, WIN32_FIND_DATAW& info,
                              bool toRead);
    int64_t RealFileSize(const Ftp::CAuthenticationInfo& session, const plib::TString& realPath);
    void AddUsageToOwner(const CAclPrincipal& owner, int64_t delta);
    bool WouldExceedQuota(const CAclPrincipal& owner, uint64_t more);

    Ftp::CFileSystemFtpHandler m_fileSystem;
    uint32_t m_siteTimeoutMs = 60000;
    plib::CGuardedValue<std::map<plib::TString, std::shared_ptr<const WexaPolicy::CUnixIdentity>,
                                 plib::TStringLessNoCase>>
        m_identities;
    // Entries of m_identities, set under its lock: with none (no user
    // impersonates), a session's many look-ups take no lock.
    std::atomic<size_t> m_identityCount{0};
    std::shared_ptr<CQuotaRecalcThread> m_quotaThread;
    std::mutex m_quotaLock;  // one reservation's check and take at a time
};

// The site commands a user may run (own ones, then the groups' in store order).
namespace WexaPolicy {
CSiteCommandSet FetchSiteCommands(const plib::TString& userName);
bool FetchSiteCommand(CPersistedSiteCommand& out, const plib::TString& userName, const plib::TString& commandName);
void AddUserDiskUsage(const plib::TString& userName, int64_t amount);
void AddGroupDiskUsage(const plib::TString& groupName, int64_t amount);
// Checks a logon test of a user record.
bool CanLogOn(const CPersistedUser& user);
}  // namespace WexaPolicy
