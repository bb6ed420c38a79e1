#include "server/policy/WexaFtpEvents.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "config/ConfigPlatform.h"
#include "config/PathForms.h"
#include "config/PersistedAccessPoint.h"
#include "config/PersistedSecuritySettings.h"
#include "config/PersistedUserGroup.h"
#include "config/PersistedVirtualDirectory.h"
#include "config/PersistedWexaFtpSettings.h"
#include "config/ResolvedUser.h"
#include "platform/core/Logger.h"
#include "platform/core/ThreadKept.h"
#include "platform/net/InetAddress.h"
#include "platform/proc/Process.h"
#include "server/policy/ConnectionCounts.h"
#include "server/policy/PathMapping.h"
#include "server/policy/PolicyHelpers.h"
#include "server/policy/SiteCommandLine.h"

using plib::TString;

namespace WexaPolicy {

namespace {
thread_local bool t_adminTunnel = false;
// Read by every status event of every session: no lock, no copy of the
// function.
std::atomic<std::shared_ptr<const StatusEventSink>> g_sink;
// Changed with the sink: a thread keeps the sink it read until it changes,
// instead of counting a reference every thread shares on every event.
std::atomic<uint64_t> g_sinkVersion{0};
struct CThreadSink {
    uint64_t Version = 0;
    std::shared_ptr<const StatusEventSink> Sink;
};
thread_local CThreadSink t_sink;
}  // namespace

CAdminTunnelScope::CAdminTunnelScope() : m_previous(t_adminTunnel) { t_adminTunnel = true; }
CAdminTunnelScope::~CAdminTunnelScope() { t_adminTunnel = m_previous; }
bool CAdminTunnelScope::IsActive() { return t_adminTunnel; }

TString GetAdminTunnelServerName() { return TString("AdminSftp"); }

void SetStatusEventSink(StatusEventSink sink) {
    static std::mutex setting;
    std::lock_guard<std::mutex> guard(setting);
    g_sink.store(sink ? std::make_shared<const StatusEventSink>(std::move(sink)) : nullptr);
    g_sinkVersion.fetch_add(1, std::memory_order_release);
}


}  // namespace WexaPolicy

namespace {

constexpr uint32_t kAll = 0xFFFFFFFFu;

const TString& Administrative() {
    static const TString t("Administrative");
    return t;
}

bool IsAdministrative(const Ftp::CAuthenticationInfo& s) { return s.ServerType == Administrative(); }

const TString& Host(const Ftp::CAuthenticationInfo& s) { return s.ClientAddress.GetHost(); }

Ftp::ErrorCode Refuse(const TString& text) { return Ftp::ErrorCode(text, Ftp::ErrorCode::AccessDenied); }
Ftp::ErrorCode Ok() { return Ftp::ErrorCode(TString(), Ftp::ErrorCode::Complete); }

bool IsLocalAddress(const TString& host) {
    if (host.EqualsNoCase(TString("localhost"))) return true;
    TString numeric = plib::ResolveToNumericAddress(host);
    return numeric == TString("127.0.0.1") || numeric == TString("::1");
}

TString Esc(const TString& outside) { return plib::LogEscape(outside); }


TString DeniedText(const TString& clientPath) { return TString("Access to ") + clientPath + TString(" denied."); }

bool ExceedsOthers(size_t othersCount, uint32_t limit) {
    // Counts without the session itself: N allowed sessions means refusing
    // the one that would be number N + 1.
    return limit != kAll && othersCount >= limit;
}

TString TrimFolderSlash(const TString& p) {
    TString r = p;
    while (r.GetLength() > 1 && r.EndsWith(TString("/"))) r = r.Mid(0, r.GetLength() - 1);
    return r;
}

int64_t StatSize(const TString& realPath) {
    struct stat st;
    if (::stat(realPath.ToNarrow().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

// A transfer calls the handler once per block with the same session record
// and path. Its path is resolved and checked on the first block and again
// only when a record store has changed since (users, groups, rights, virtual
// folders, settings) or the file opened then is no longer held open. One
// entry per thread: a transfer runs on one thread.
struct CResolvedTransferPath {
    const void* Handler = nullptr;
    uint64_t SessionId = 0;
    uint64_t Generation = 0;
    uint32_t Right = 0;
    bool Tunnel = false;
    TString ClientPath;
    TString RealPath;
    bool HasOwner = false;  // Owner was asked for (a download's is not)
    CAclPrincipal Owner;
};
thread_local CResolvedTransferPath t_resolved;

// The client path a session resolved last on this thread, as the records
// mapped and checked it (the disk is walked on every call). Refusals by the
// records are remembered as well as grants.
struct CResolvedClientPath {
    const void* Handler = nullptr;
    uint64_t Generation = 0;
    uint64_t UnrestrictedVersion = 0;
    uint32_t Right = 0;
    TString ClientPath, HomeDirectory, UserName;
    TString Mapped, AllowedBase;
    std::string NativeMapped;  // Mapped as the disk walk takes it
    bool Under = false;
    bool Checked = false;
    bool Granted = false;
    CAclPrincipal Owner;
};
thread_local CResolvedClientPath t_clientPath;

// The last file a session looked up (an HTTP GET, FTP SIZE) on this thread:
// a download of the same path that starts right after it, as a transfer
// session of its own, takes its checked path instead of resolving it again.
// Used once, and only while it is fresh.
constexpr uint32_t kLookupReuseMs = 1000;
struct CCheckedLookup {
    const void* Handler = nullptr;
    uint64_t Generation = 0;
    uint32_t Tick = 0;
    bool Tunnel = false;
    TString UserName, ServerName, HomeDirectory, ClientPath, RealPath;
    CAclPrincipal Owner;
    int64_t Size = -1;  // as the lookup measured it
    bool Matches(const void* handler, const Ftp::CAuthenticationInfo& s, const TString& clientPath, uint64_t generation,
                 bool tunnel) const {
        return Handler == handler && Generation == generation && Tunnel == tunnel &&
               WexaPolicy::TickNow() - Tick < kLookupReuseMs && ClientPath == clientPath && UserName == s.UserName &&
               ServerName == s.ServerName && HomeDirectory == s.HomeDirectory;
    }
};
thread_local CCheckedLookup t_lookup;

// The records that limit a session's transfers (its user, the user's
// groups, its access point, the server settings), looked up once and kept
// until a record store changes: a session fetching many small files does not
// look them up again for each, nor does each HTTP request (a transfer
// session of its own). They depend on the user and the access point alone.
// One entry per thread, as above.
struct CSessionRecords {
    uint64_t Generation = ~uint64_t{0};
    TString UserName, ServerName;
    bool HaveUser = false;
    CPersistedUser User;
    std::vector<CPersistedUserGroup> Groups;
    bool HavePoint = false;
    CPersistedAccessPoint Point;
    CPersistedWexaFtpSettings::Ptr Settings;  // shared: bans can make it large
};
thread_local CSessionRecords t_sessionRecords;

const CSessionRecords& SessionRecordsOf(const Ftp::CAuthenticationInfo& session) {
    CSessionRecords& c = t_sessionRecords;
    const uint64_t generation = config::GetStoreGeneration();
    if (c.Generation == generation && c.UserName == session.UserName && c.ServerName == session.ServerName)
        return c;
    c = CSessionRecords();
    // The user and its groups as its logon resolved them.
    if (std::shared_ptr<const CResolvedUser> resolved = CResolvedUser::Resolve(session.UserName)) {
        c.HaveUser = true;
        c.User = resolved->User;
        if (c.User.InheritRestrictions) c.Groups = resolved->Groups;
    } else {
        c.User.Name = session.UserName;
    }
    c.HavePoint = CPersistedAccessPoint::Fetch(session.ServerName, c.Point);
    if (c.HavePoint && c.Point.InheritRestrictions) c.Settings = CPersistedWexaFtpSettings::GetCurrentShared();
    c.Generation = generation;
    c.UserName = session.UserName;
    c.ServerName = session.ServerName;
    return c;
}

// A transfer's progress events go out a few times a second at most; the
// first block of every transfer always reports.
constexpr uint32_t kProgressIntervalMs = 250;
struct CProgressMark {
    uint64_t SessionId = 0;
    uint32_t Tick = 0;
    bool Upload = false;
};
thread_local CProgressMark t_progress;

bool ProgressDue(const Ftp::CAuthenticationInfo& session, bool upload) {
    uint32_t now = WexaPolicy::TickNow();
    if (t_progress.SessionId == session.SessionId && t_progress.Upload == upload &&
        now - t_progress.Tick < kProgressIntervalMs)
        return false;
    t_progress.SessionId = session.SessionId;
    t_progress.Tick = now;
    t_progress.Upload = upload;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

CQuotaRecalcThread::CQuotaRecalcThread(CWexaFtpEvents* events) : m_events(events) { Start(); }

CQuotaRecalcThread::~CQuotaRecalcThread() { Stop(60000); }

int32_t CQuotaRecalcThread::Run() {
    m_events->RecalculateDiskUsage(CAclPrincipal(false, TString()), GetStopEvent());
    return 0;
}

// ---------------------------------------------------------------------------

CWexaFtpEvents::CWexaFtpEvents(bool recalculateInBackground) {
    if (recalculateInBackground) m_quotaThread = std::make_shared<CQuotaRecalcThread>(this);
}

CWexaFtpEvents::~CWexaFtpEvents() { m_quotaThread.reset(); }

std::shared_ptr<CWexaFtpEvents> CWexaFtpEvents::GetInstance() {
    static std::once_flag once;
    static std::shared_ptr<CWexaFtpEvents>* instance = nullptr;
    std::call_once(once, [] { instance = new std::shared_ptr<CWexaFtpEvents>(std::make_shared<CWexaFtpEvents>()); });
    return *instance;
}

std::shared_ptr<const WexaPolicy::CUnixIdentity> CWexaFtpEvents::GetSessionIdentity(
    const Ftp::CAuthenticationInfo& session) {
    if (!session.LoggedIn || m_identityCount.load(std::memory_order_acquire) == 0) return nullptr;
    plib::CReadLocalLock<std::map<TString, std::shared_ptr<const WexaPolicy::CUnixIdentity>, plib::TStringLessNoCase>>
        ids(m_identities);
    auto it = ids->find(session.UserName);
    return it == ids->end() ? nullptr : it->second;
}

#define WEXA_AS_SESSION(session)                                                                   \
    auto identity_ = GetSessionIdentity(session);                                                  \
    WexaPolicy::CFsIdentityGuard guard_(identity_.get());                                          \
    if (!guard_.Ok()) return Refuse(TString("Could not impersonate ") + (session).UserName);

// ---- restrictions and bans -------------------------------------------------

void CWexaFtpEvents::EvaluateIpRestrictions(const CRestrictions& block, const TString& address, bool& allowed,
                                            bool& denied) {
    for (const CIpRestrictionEntry& e : block.IpRestriction) {
        const TString& pattern = e.ResolvedAddress.IsEmpty() ? e.Address : e.ResolvedAddress;
        if (!MatchWildcard(pattern, address)) continue;
        if (e.Allow) {
            allowed = true;
        } else {
            denied = true;
            return;
        }
    }
}

namespace {
bool IsBannedIn(bool userBans, const TString& name) {
    auto bansOf = [userBans](const CPersistedWexaFtpSettings& r) -> const auto& {
        return userBans ? r.UserBans : r.IpBans;
    };
    const int64_t now = WexaPolicy::SecondsNow();
    if (CPersistedWexaFtpSettings::HasPendingBan(userBans, name, now)) return true;
    TString record;
    {
        // Most names have no entry, and a name banned is banned until its
        // time runs out: both answered under the shared lock. A flooder that
        // keeps coming back made a copy of every ban each time.
        const CPersistedWexaFtpSettings::CRecords& entries = CPersistedWexaFtpSettings::LoadAll();
        CPersistedWexaFtpSettings::CReadLock lock;
        if (entries.empty()) return false;
        const auto& bans = bansOf(entries.front());
        const auto it = FindBan(name, bans);
        if (it == bans.end()) return false;
        if (it->InForceAt(now)) return true;
        record = entries.front().Name;
    }
    // An entry that has run out is dropped from the cache on the way.
    bool banned = false;
    CPersistedWexaFtpSettings::UpdateCounters(record, [&](CPersistedWexaFtpSettings& r) {
        banned = IsBanned(name, userBans ? r.UserBans : r.IpBans);
    });
    return banned;
}
}  // namespace

bool CWexaFtpEvents::IsIpBanned(const TString& address) { return IsBannedIn(false, address); }
bool CWexaFtpEvents::IsUserBanned(const TString& name) { return IsBannedIn(true, name); }

bool CWexaFtpEvents::AddBan(bool userBan, const TString& name, uint32_t minutes) {
    CPersistedWexaFtpSettings::GetCurrentShared();  // makes sure a record exists
    // A file that could not be read takes no saves: the ban is kept in memory.
    const bool writable = !CPersistedWexaFtpSettings::IsCorrupt();
    {
        // A ban in force stays as it is.
        const CPersistedWexaFtpSettings::CRecords& entries = CPersistedWexaFtpSettings::LoadAll();
        CPersistedWexaFtpSettings::CReadLock lock;
        if (entries.empty()) return false;
        const auto& bans = userBan ? entries.front().UserBans : entries.front().IpBans;
        const auto it = FindBan(name, bans);
        if (it != bans.end() && it->InForceAt(WexaPolicy::SecondsNow())) return true;
    }
    // In force at once, in the record and the file a moment later: a flood
    // from many addresses leaves thousands of bans, and copying all of them
    // for each new one kept every connection's ban check waiting on the store.
    if (CPersistedWexaFtpSettings::AddPendingBan(
            userBan, CPersistedWexaFtpSettings::CBanEntry(name, static_cast<int32_t>(minutes))))
        plib::Log(plib::kLogLogic, (userBan ? TString("Locking account ") : TString("Banning address ")) + Esc(name));
    return writable;
}

void CWexaFtpEvents::AccountFailedLogon(const TString& address, const TString& userName) {
    CAttackProtection ap = CPersistedWexaFtpSettings::GetCurrentShared()->AttackProtection;
    int64_t now = WexaPolicy::SecondsNow();
    // Counters expire once no failure came for as long as the ban they lead to.
    auto window = [](uint32_t minutes) -> int64_t {
        if (minutes == kAll) return 86400;
        return std::max<int64_t>(60, static_cast<int64_t>(minutes) * 60);
    };
    auto bump = [&](plib::CGuardedValue<ConnectionCounts::FailureTable>& table, const TString& key,
                    int64_t expiry) -> uint32_t {
        plib::CWriteLocalLock<ConnectionCounts::FailureTable> lock(table);
        for (auto it = lock->begin(); it != lock->end();) {
            if (now - it->second.LastFailure > expiry)
                it = lock->erase(it);
            else
                ++it;
        }
        ConnectionCounts::CFailureCounter& c = (*lock)[key];
        c.Count++;
        c.LastFailure = now;
        return c.Count;
    };
    uint32_t n = 0;
    if (!address.IsEmpty()) {
        n = bump(ConnectionCounts::GetFailedLogonsByAddress(), address, window(ap.MinutesToBanIp));
        if (ap.InvalidLoginAttemptsToBanIp != kAll && n > ap.InvalidLoginAttemptsToBanIp)
            AddBan(false, address, ap.MinutesToBanIp);
    }
    if (!userName.IsEmpty()) {
        n = bump(ConnectionCounts::GetFailedLogonsByUser(), userName, window(ap.MinutesToLockAccount));
        if (ap.InvalidLoginAttemptsToLockAccount != kAll && n > ap.InvalidLoginAttemptsToLockAccount)
            AddBan(true, userName, ap.MinutesToLockAccount);
    }
}

// ---- connect ---------------------------------------------------------------

Ftp::ErrorCode CWexaFtpEvents::GetWelcomeMessage(Ftp::CAuthenticationInfo& session) {
    const TString address = Host(session);
    if (IsIpBanned(address)) return Refuse(TString("Your IP is banned for flooding."));

    // Shared, not copied: the record holds every ban, and every connection
    // comes here.
    const CPersistedWexaFtpSettings::Ptr shared = CPersistedWexaFtpSettings::GetCurrentShared();
    const CPersistedWexaFtpSettings& settings = *shared;
    const CAttackProtection& ap = settings.AttackProtection;
    if (ap.NumberOfConnectionsToBecomeFlooder != kAll) {
        bool flooder = false;
        {
            plib::CWriteLocalLock<ConnectionCounts::CFloodWindow> window(ConnectionCounts::GetFloodList());
            const uint32_t count = window->Arrive(address, WexaPolicy::TickNow(), ap.SecondsToCountFlood);
            flooder = count != 0 && count >= ap.NumberOfConnectionsToBecomeFlooder;
        }
        if (flooder) {
            AddBan(false, address, ap.MinutesToBanFlooder);
            return Refuse(TString("Your IP is banned for flooding."));
        }
    }

    if (!IsAdministrative(session)) ConnectionCounts::RegisterSession(ConnectionCounts::GetConnectionTable(), session);

    CPersistedAccessPoint point;
    if (!CPersistedAccessPoint::Fetch(session.ServerName, point)) {
        plib::Log(plib::kLogAssertion,
                  TString("CWexaFtpEvents::GetWelcomeMessage CPersistedAccessPoint::Fetch(Info.ServerName, Point)"));
        return Refuse(TString());
    }

    bool allowed = false, denied = false;
    EvaluateIpRestrictions(point.Restrictions, address, allowed, denied);
    if (!denied && point.InheritRestrictions) EvaluateIpRestrictions(settings.Restrictions, address, allowed, denied);
    if (denied || !allowed)
        return Refuse(TString("Access from address '") + plib::ResolveToNumericAddress(address) +
                      TString("' is denied"));

    const uint32_t apMax = point.Restrictions.MaxConnectionCount;
    const uint32_t apMaxIp = point.Restrictions.MaxConnectionCountPerIp;
    const bool serverLimits = point.InheritRestrictions && (settings.Restrictions.MaxConnectionCount != kAll ||
                                                            settings.Restrictions.MaxConnectionCountPerIp != kAll);
    // The whole table is locked only to count, where a limit is set.
    if (!IsAdministrative(session) && (apMax != kAll || apMaxIp != kAll || serverLimits)) {
        ConnectionCounts::CSessionTable::CGuard table(ConnectionCounts::GetConnectionTable());
        if (apMax != kAll && ConnectionCounts::CountAccessPoint(table, session.ServerName) > apMax)
            return Refuse(TString("Maximum number of connections through this access point reached"));
        if (apMaxIp != kAll && ConnectionCounts::CountAccessPointPerAddress(table, session.ServerName, address) > apMaxIp)
            return Refuse(TString("Maximum number of connections from your IP through this access point reached"));
        if (point.InheritRestrictions) {
            const CRestrictions& r = settings.Restrictions;
            if (r.MaxConnectionCount != kAll && ConnectionCounts::CountServer(table) > r.MaxConnectionCount)
                return Refuse(TString("Maximum number of connections for this server reached"));
            if (r.MaxConnectionCountPerIp != kAll &&
                ConnectionCounts::CountServerPerAddress(table, address) > r.MaxConnectionCountPerIp)
                return Refuse(TString("Maximum number of connections per IP for this server reached"));
        }
    }
    return Ftp::ErrorCode(settings.Welcome, Ftp::ErrorCode::Complete);
}

// ---- logon -----------------------------------------------------------------

namespace {
// What a client hears for an unknown name and for a wrong password alike, so
// that nobody can tell which names have accounts; the log tells them apart.
const char* const kLogonRefused = "Unknown user name or bad password.";

// More logons wait for a password check than the pool takes: the client may
// try again in a moment.
Ftp::ErrorCode TryLater() {
    return Ftp::ErrorCode(TString("Too many logons are waiting, try again later"), Ftp::ErrorCode::TryLater);
}
}  // namespace

Ftp::ErrorCode CWexaFtpEvents::Login(Ftp::CAuthenticationInfo& session) {
    const TString address = Host(session);
    const TString& typed = session.UserName;
    const bool localAdmin = IsAdministrative(session) && IsLocalAddress(address);
    // Every refusal after a password check answers no sooner than the
    // slowest check form takes from here: time tells nothing of the account.
    const auto started = std::chrono::steady_clock::now();
    // A local peer of the administration interface is never banned, but its
    // failures lock the account as any other's: guessing stays bounded.
    // An address that failed lately waits behind the others for its check.
    bool suspect = false;
    {
        plib::CWriteLocalLock<ConnectionCounts::FailureTable> byAddr(ConnectionCounts::GetFailedLogonsByAddress());
        suspect = byAddr->count(address) != 0;
    }
    auto failed = [&](const TString& name) {
        WexaFtpMisc::WaitOutFailedCheck(started);
        AccountFailedLogon(localAdmin ? TString() : address, name);
        return Refuse(TString(kLogonRefused));
    };
    CPersistedUser user;
    if (!CPersistedUser::Fetch(typed, user)) {
        // Failures lock an unknown name as they lock an account.
        if (IsUserBanned(typed)) return Refuse(TString("Your account is locked"));
        if (WexaFtpMisc::CheckUnknownUser(CPersistedUser::ComputePasswordHash(session.Password), suspect) ==
            WexaFtpMisc::PasswordCheck::Busy)
            return TryLater();
        plib::Log(plib::kLogError, TString("No such user: '") + Esc(typed) + TString("'"));
        return failed(typed);
    }
    const TString name = user.Name;
    if (IsUserBanned(name)) return Refuse(TString("Your account is locked"));

    TString stored = user.Password;
    stored.Replace(TString("\n"), TString());
    stored.Replace(TString(" "), TString());
    stored.Replace(TString("\r"), TString());
    user.Password = stored;

    const bool windowsAccount = user.AccountType == CPersistedSecuritySettings::GetWindowsAccountType();
    WexaPolicy::CUnixIdentity identity;
    bool upgradePassword = false;
    if (windowsAccount) {
        plib::Log(plib::kLogLogic, TString("Authenticating Windows user '") + Esc(name) + TString("'"));
        std::string error;
        bool ok = WexaPolicy::LookupAccount(name.ToNarrow(), identity);
        if (!ok) {
            error = "Unknown user name or bad password.";
        } else if (WexaPolicy::IsSystemAccount(identity)) {
            ok = false;
            error = "Logon of system accounts is not allowed";
        } else {
            ok = WexaPolicy::PamCheck(identity.Name, session.Password.ToNarrow(), error);
        }
        if (!ok) {
            plib::Log(plib::kLogError, TString("Logon failed for '") + Esc(name) + TString("': ") + TString(error));
            return failed(name);
        }
    } else {
        WexaFtpMisc::PasswordCheck check = CPersistedUser::CheckPassword(user, session.Password, suspect);
        if (check == WexaFtpMisc::PasswordCheck::Busy) return TryLater();
        bool anonymous = typed == CPersistedUser::GetAnonymousName();
        if (check == WexaFtpMisc::PasswordCheck::Mismatch && !anonymous) {
            plib::Log(plib::kLogError, TString("Logon failed for '") + Esc(name) + TString("', wrong password"));
            return failed(name);
        }
        upgradePassword = check == WexaFtpMisc::PasswordCheck::MatchNeedsUpgrade;
    }
    // The administration interface is for administrators only: anyone else
    // hears what a wrong password hears, after the same time.
    if (IsAdministrative(session) &&
        !CPersistedUserGroup::IsMember(CPersistedUserGroup::GetAdministratorsName(), name)) {
        plib::Log(plib::kLogError, TString("Logon failed for '") + Esc(name) + TString("', not an administrator"));
        return failed(name);
    }

    if (!WexaPolicy::CanLogOn(user)) {
        plib::Log(plib::kLogError, TString("Logon failed for '") + Esc(name) + TString("', account is disabled"));
        return Refuse(TString("Account is disabled"));
    }
    if (user.ExpirationDate != -1 && user.ExpirationDate < WexaPolicy::SecondsNow()) {
        plib::Log(plib::kLogError, TString("Logon failed for '") + Esc(name) + TString("', account has expired"));
        return Refuse(TString("Account has expired"));
    }

    bool allowed = false, denied = false;
    if (!localAdmin) {
        EvaluateIpRestrictions(user.Restriction, address, allowed, denied);
        if (denied)
            return Refuse(TString("Access from ") + address + TString(" is restricted for user ") + name);
    }
    // The other sessions are counted in place: a copy of the table per logon
    // would cost each logon the number of sessions already connected.
    const uint64_t self = session.SessionId;
    // The table is locked and walked only where a limit is set.
    auto exceeds = [](uint32_t limit, const auto& count) {
        if (limit == kAll) return false;
        ConnectionCounts::CSessionTable::CGuard table(ConnectionCounts::GetConnectionTable());
        return ExceedsOthers(count(table), limit);
    };
    using Table = ConnectionCounts::CSessionTable::CGuard;
    if (!IsAdministrative(session)) {
        if (exceeds(user.Restriction.MaxConnectionCount,
                    [&](const Table& t) { return ConnectionCounts::CountUser(t, typed, self); }))
            return Refuse(TString("Maximum number of connections for this user reached"));
        if (exceeds(user.Restriction.MaxConnectionCountPerIp, [&](const Table& t) {
                return ConnectionCounts::CountUserPerAddress(t, typed, address, self);
            }))
            return Refuse(TString("Maximum number of connections from your IP for this user reached"));
    }
    if (user.InheritRestrictions && !localAdmin) {
        for (const CPersistedUserGroup& g : CPersistedUserGroup::GetGroupsOfUser(name)) {
            EvaluateIpRestrictions(g.Restriction, address, allowed, denied);
            if (denied)
                return Refuse(TString("Access from ") + address + TString(" is restricted for user group ") + g.Name);
            if (IsAdministrative(session)) continue;
            if (exceeds(g.Restriction.MaxConnectionCount,
                        [&](const Table& t) { return ConnectionCounts::CountGroup(t, g.Name, self); }))
                return Refuse(TString("Maximum number of connections for this user's group reached"));
            if (exceeds(g.Restriction.MaxConnectionCountPerIp, [&](const Table& t) {
                    return ConnectionCounts::CountGroupPerAddress(t, g.Name, address, self);
                }))
                return Refuse(TString("Maximum number of connections from your IP for this user's group reached"));
        }
    }
    if (!allowed && !localAdmin)
        return Refuse(TString("Access from ") + address + TString(" is not specifically allowed neither for user ") +
                      name + TString(" nor for any of the groups he / she belongs to"));

    // A root of "/" would hand the whole machine to the session.
    TString root = IsAdministrative(session) ? TString() : CPersistedUser::GetRootFolder(user);
    if (!IsAdministrative(session) && TrimFolderSlash(root) == TString("/")) {
        plib::Log(plib::kLogError, TString("Logon failed for '") + Esc(name) + TString("', no home directory"));
        return Refuse(TString("No home directory is configured for user ") + name);
    }

    std::shared_ptr<const WexaPolicy::CUnixIdentity> sessionIdentity;
    if (windowsAccount && user.EnableImpersonation) {
        WexaPolicy::CFsIdentityGuard probe(&identity);
        if (!probe.Ok())
            return Refuse(TString("Could not impersonate ") + name + TString(" : ") + TString(std::strerror(EPERM)));
        sessionIdentity = std::make_shared<WexaPolicy::CUnixIdentity>(identity);
    }
    // With no entry at all there is nothing to erase.
    if (sessionIdentity || m_identityCount.load(std::memory_order_acquire) != 0) {
        plib::CWriteLocalLock<std::map<TString, std::shared_ptr<const WexaPolicy::CUnixIdentity>,
                                       plib::TStringLessNoCase>>
            ids(m_identities);
        if (sessionIdentity)
            (*ids)[typed] = sessionIdentity;
        else
            ids->erase(typed);
        m_identityCount.store(ids->size(), std::memory_order_release);
    }

    session.LoggedIn = true;
    if (!IsAdministrative(session)) ConnectionCounts::RegisterSession(ConnectionCounts::GetConnectionTable(), session);
    plib::Log(plib::kLogLogic, TString("User ") + Esc(name) + TString(" logged in"));
    if (upgradePassword) CPersistedUser::UpgradePassword(user.Name, user.Password, session.Password);
    {
        plib::CWriteLocalLock<ConnectionCounts::FailureTable> byUser(ConnectionCounts::GetFailedLogonsByUser());
        byUser->erase(name);
    }
    {
        plib::CWriteLocalLock<ConnectionCounts::FailureTable> byAddr(ConnectionCounts::GetFailedLogonsByAddress());
        byAddr->erase(address);
    }

    if (!IsAdministrative(session)) {
        plib::CWriteLocalLock<CWexaFtpEvents> self(*this);
        session.HomeDirectory = root;
        session.InitialDirectory = user.HomeDirectoryLock ? TString("/") : config::CanonicalFolder(user.HomeDirectory);
        TString initial = WexaPolicy::JoinUnderRoot(root, session.InitialDirectory);
        plib::Log(plib::kLogLogic, TString("Initial directory for user '") + Esc(name) + TString("' is ") +
                                       session.HomeDirectory + session.InitialDirectory);
        std::error_code ec;
        std::filesystem::path dir(initial.ToNarrow());
        if (!std::filesystem::exists(dir, ec)) {
            plib::Log(plib::kLogLogic, TString("Creating directory ") + initial);
            // Create as the server, then hand the new folders to the account
            // that will work in them.
            std::vector<std::filesystem::path> created;
            for (std::filesystem::path p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
                created.push_back(p);
                if (p == p.parent_path()) break;
            }
            if (!std::filesystem::create_directories(dir, ec) && ec) {
                plib::Log(plib::kLogError, TString("Could not create ") + initial + TString(": ") +
                                               TString(ec.message()));
            } else if (sessionIdentity) {
                for (const auto& p : created)
                    if (::chown(p.c_str(), sessionIdentity->Uid, sessionIdentity->Gid) != 0)
                        plib::Log(plib::kLogError, TString("Could not hand ") + TString(p.string()) +
                                                       TString(" to ") + name);
            }
        }
    }
    PostStatusEvent(GetBrowseDirectoryEventName(), false, session, session.HomeDirectory, 0, 0);
    return Ok();
}

// ---- disconnect and status ---------------------------------------------------

void CWexaFtpEvents::OnClientDisconnected(Ftp::CAuthenticationInfo& session) {
    m_fileSystem.OnClientDisconnected(session);
    if (t_resolved.SessionId == session.SessionId) t_resolved.Handler = nullptr;
    ConnectionCounts::RemoveSession(session);
    PostStatusEvent(GetConnectionCloseEventName(), true, session, TString(), 0, 0);
    // Every HTTP request ends a session of the same user through the same
    // front end: the thread's last line is copied while both are the same.
    thread_local plib::CRepeatedText last;
    const TString& line = last.Get({session.UserName.ToU16(), session.ServerType.ToU16()}, [&] {
        // A name with nothing to escape (nearly every one) goes in as it is.
        const std::u16string_view name = session.UserName.ToU16();
        const bool plain = plib::IsLogPlain(name);
        const TString escaped = plain ? TString() : Esc(session.UserName);
        return plib::JoinText({u"User ", plain ? name : escaped.View(), u" has disconnected from ",
                               session.ServerType.ToU16(), u" server"});
    });
    plib::Log(plib::kLogLogic, line);
    RecalculateIfDue();
}

namespace {
// What the disconnect of a status event's Operation reads of the session:
// its identity and closer, no password, no folders.
struct CKeptSession {
    CWexaFtpEvents* Handler = nullptr;
    Ftp::CAuthenticationInfo Session;
};
// Every transfer start of every session posts an event, and each HTTP
// request is a session of its own: the thread's event and kept session
// are filled again, into the buffers their last use left, rather than
// made anew.
thread_local WexaPolicy::CStatusEvent t_event;
thread_local bool t_eventBusy = false;
thread_local std::shared_ptr<CKeptSession> t_kept;

// The sink for this thread's next event. The thread's copy is read again
// when the sink changes and let go then or when the thread ends; a sink
// that posts again on this thread is given a copy of its own, so the one
// running is never let go under it.
const WexaPolicy::StatusEventSink* SinkForEvent(std::shared_ptr<const WexaPolicy::StatusEventSink>& held) {
    if (t_eventBusy) {
        held = WexaPolicy::g_sink.load();
        return held.get();
    }
    WexaPolicy::CThreadSink& t = WexaPolicy::t_sink;
    const uint64_t version = WexaPolicy::g_sinkVersion.load(std::memory_order_acquire);
    if (t.Version != version) {
        t.Sink = WexaPolicy::g_sink.load();
        t.Version = version;
    }
    return t.Sink.get();
}

std::shared_ptr<const CKeptSession> KeepSession(CWexaFtpEvents* handler, const Ftp::CAuthenticationInfo& session) {
    // Reused only once no event's Operation holds it any more; the fence
    // orders this thread's writes after the reads of whoever let it go.
    if (t_kept && t_kept.use_count() == 1)
        std::atomic_thread_fence(std::memory_order_acquire);
    else
        t_kept = std::make_shared<CKeptSession>();
    t_kept->Handler = handler;
    Ftp::CAuthenticationInfo& k = t_kept->Session;
    k.CopyIdentity(session);
    k.Closer = session.Closer;
    return t_kept;
}
}  // namespace

void CWexaFtpEvents::PostStatusEvent(const TString& eventName, const Ftp::CAuthenticationInfo& session,
                                     const TString& path, uint64_t value, uint64_t total) {
    PostStatusEvent(eventName, eventName == GetConnectionCloseEventName(), session, path, value, total);
}

// Every request posts a start and a close: the callers, who know which
// they post, spare the comparison of the names.
void CWexaFtpEvents::PostStatusEvent(const TString& eventName, bool closing, const Ftp::CAuthenticationInfo& session,
                                     const TString& path, uint64_t value, uint64_t total) {
    if (WexaPolicy::CAdminTunnelScope::IsActive() || !session.LoggedIn) return;
    std::shared_ptr<const WexaPolicy::StatusEventSink> held;
    const WexaPolicy::StatusEventSink* sink = SinkForEvent(held);
    if (!sink || !*sink) return;
    // A sink that posts again on this thread gets an event of its own.
    std::optional<WexaPolicy::CStatusEvent> own;
    WexaPolicy::CStatusEvent& ev = t_eventBusy ? own.emplace() : t_event;
    // What the disconnect reads of the session is copied once and shared by
    // every copy of the event: a connection's state is stored and copied on
    // every event it has, and neither its password nor its folders are the
    // event's business. A closed connection is never asked to close.
    ev.Operation = nullptr;  // lets go of the kept session a sink left here
    if (!closing) {
        std::shared_ptr<const CKeptSession> kept = KeepSession(this, session);
        ev.Operation = [kept]() {
            // A front end that can be closed ends the session itself and
            // reports the disconnect; otherwise only the bookkeeping ends here.
            if (kept->Session.Closer && kept->Session.Closer->Close()) return;
            Ftp::CAuthenticationInfo copy = kept->Session;
            kept->Handler->OnClientDisconnected(copy);
        };
    }
    ev.Type = eventName;
    ev.Closing = closing;
    ev.ConnectionId = session.SessionId;
    ev.UserName = session.UserName;
    ev.ServerType = session.ServerType;
    ev.String = path;
    ev.ClientAddr = Host(session);
    ev.PercentDone.reset();
    if (total != 0 && total != UINT64_MAX)
        ev.PercentDone = static_cast<double>(static_cast<int64_t>(value)) / static_cast<double>(static_cast<int64_t>(total)) * 100.0;
    struct CBusy {
        bool was = t_eventBusy;
        CBusy() { t_eventBusy = true; }
        ~CBusy() { t_eventBusy = was; }
    } busy;
    (*sink)(std::move(ev));
}

// ---- paths and rights --------------------------------------------------------

namespace {

// The base folder and the virtual folders of one store generation, shared by
// every thread: each new path of every session is mapped with them.
struct CVirtualFolders {
    uint64_t Generation = 0;
    TString Base;
    std::vector<CPersistedVirtualDirectory::Ptr> Dirs;  // those with a real path, in record order
    WexaPolicy::CVirtualPrefixIndex Index;              // of Dirs
};

std::shared_ptr<const CVirtualFolders> CurrentVirtualFolders() {
    // Read before the records: a change while they are read leaves an older
    // number with them, so the next call takes them again.
    const uint64_t generation = config::GetStoreGeneration();
    // A thread finds the snapshot without the lock (which a preempted holder
    // would make everyone wait for), but holds it only weakly: a thread that
    // sleeps keeps no old generation's list alive.
    struct CSeen {
        uint64_t Generation = 0;
        std::weak_ptr<const CVirtualFolders> Folders;
    };
    thread_local CSeen t_seen;
    if (t_seen.Generation == generation)
        if (std::shared_ptr<const CVirtualFolders> seen = t_seen.Folders.lock()) return seen;
    // Kept to the end of the process: pool threads may still map paths then.
    static std::mutex& lock = *new std::mutex;
    static std::shared_ptr<const CVirtualFolders>& shared = *new std::shared_ptr<const CVirtualFolders>;
    std::lock_guard<std::mutex> guard(lock);
    // One made for a later generation by another thread is newer still.
    if (!shared || shared->Generation < generation) {
        auto made = std::make_shared<CVirtualFolders>();
        made->Generation = generation;
        made->Base = config::CanonicalFolder(CPersistedWexaFtpSettings::GetCurrentShared()->BaseDir);
        std::vector<CPersistedVirtualDirectory::Ptr> all;
        CPersistedVirtualDirectory::FetchShared(all);
        for (CPersistedVirtualDirectory::Ptr& p : all) {
            if (p->RealPath.IsEmpty()) continue;  // maps nothing
            made->Index.Add(p->VirtualPath);
            made->Dirs.push_back(std::move(p));
        }
        shared = std::move(made);
    }
    t_seen.Generation = generation;
    t_seen.Folders = shared;
    return shared;
}

}  // namespace

TString CWexaFtpEvents::MapToRealPath(const TString& path, TString* mappedBase) {
    if (mappedBase) *mappedBase = TString();
    const std::shared_ptr<const CVirtualFolders> folders = CurrentVirtualFolders();
    const TString& base = folders->Base;
    if (!WexaPolicy::IsPathUnder(path, base)) return path;
    if (folders->Dirs.empty()) return path;
    TString rest = path.Mid(TrimFolderSlash(base).GetLength());
    if (base == TString("/")) rest = path;
    if (rest.IsEmpty()) rest = TString("/");
    // The first virtual folder in record order that covers the path.
    TString remainder;
    const size_t at = folders->Index.FindFirst(rest, remainder);
    if (at == WexaPolicy::CVirtualPrefixIndex::kNone) return path;
    const CPersistedVirtualDirectory* found = folders->Dirs[at].get();
    if (mappedBase) *mappedBase = config::CanonicalFolder(found->RealPath);
    return WexaPolicy::JoinUnderRoot(found->RealPath, remainder);
}

bool CWexaFtpEvents::CheckAccess(const Ftp::CAuthenticationInfo& session, const TString& realPath, uint32_t right,
                                 CAclPrincipal& owner) {
    if (WexaPolicy::CAdminTunnelScope::IsActive()) {
        CPersistedAcl::GetEffectiveEntries(realPath, TString(), owner);
        return true;
    }
    return CPersistedAcl::CheckAccess(session.UserName, realPath, static_cast<int32_t>(right), owner);
}

Ftp::ErrorCode CWexaFtpEvents::ResolvePath(const Ftp::CAuthenticationInfo& session, const TString& clientPath,
                                           uint32_t right, TString& realPath, CAclPrincipal& owner, int* opened) {
    return ResolvePath(session, clientPath, right, realPath, &owner, opened);
}

Ftp::ErrorCode CWexaFtpEvents::ResolvePath(const Ftp::CAuthenticationInfo& session, const TString& clientPath,
                                           uint32_t right, TString& realPath, CAclPrincipal* owner, int* opened) {
    if (opened) *opened = -1;
    if (!session.LoggedIn || session.HomeDirectory.IsEmpty()) return Refuse(DeniedText(clientPath));
    // Such a name is neither made nor served: in a reply or a listing it
    // would end its line and forge the ones after it.
    if (Ftp::HoldsLineBreakOrNul(clientPath.ToU16())) {
        plib::Log(plib::kLogWarning, TString("Refused path ") + Esc(clientPath) + TString(" of ") +
                                         Esc(session.UserName) + TString(": it holds a line break or NUL character"));
        return Ftp::InvalidNameError();
    }
    // The mapping and the rights are taken from the records: while no store
    // has changed, the same path of the same user maps and checks as before.
    // Only the walk on the disk is done again.
    CResolvedClientPath& c = t_clientPath;
    const uint64_t generation = config::GetStoreGeneration();
    const uint64_t unrestricted = CPersistedAcl::GetUnrestrictedVersion();
    const bool tunnel = WexaPolicy::CAdminTunnelScope::IsActive();
    const bool known = !tunnel && c.Handler == this && c.Generation == generation &&
                       c.UnrestrictedVersion == unrestricted && c.Right == right && c.ClientPath == clientPath &&
                       c.HomeDirectory == session.HomeDirectory && c.UserName == session.UserName;
    auto remember = [&]() {
        if (tunnel) {
            c.Handler = nullptr;
            return;
        }
        if (c.Handler == this) return;
        c.Handler = this;
        c.Generation = generation;
        c.UnrestrictedVersion = unrestricted;
        c.Right = right;
        c.ClientPath = clientPath;
        c.HomeDirectory = session.HomeDirectory;
        c.UserName = session.UserName;
    };
    if (!known) {
        c.Handler = nullptr;
        TString canonical;
        if (!WexaPolicy::CanonicalClientPath(clientPath, canonical)) return Refuse(DeniedText(clientPath));
        TString root = config::CanonicalFolder(session.HomeDirectory);
        TString joined = WexaPolicy::JoinUnderRoot(root, canonical);
        TString mappedBase;
        c.Mapped = MapToRealPath(joined, &mappedBase);
        c.AllowedBase = mappedBase.IsEmpty() ? std::move(root) : std::move(mappedBase);
        c.Under = WexaPolicy::IsPathUnder(c.Mapped, c.AllowedBase);
        c.NativeMapped = WexaPolicy::ToNative(c.Mapped);
        c.Checked = false;
    }
    if (!c.Under || !WexaPolicy::StaysUnderPhysicallyNative(c.NativeMapped, c.AllowedBase, opened)) {
        plib::Log(plib::kLogWarning, TString("Refused path ") + Esc(clientPath) + TString(" of ") +
                                         Esc(session.UserName) + TString(": outside its root"));
        remember();
        return Refuse(DeniedText(clientPath));
    }
    if (!c.Checked) {
        c.Owner = CAclPrincipal();
        c.Granted = CheckAccess(session, c.Mapped, right, c.Owner);
        c.Checked = true;
    }
    remember();
    if (!c.Granted) {
        if (opened && *opened >= 0) ::close(*opened);
        if (opened) *opened = -1;
        return Refuse(DeniedText(clientPath));
    }
    realPath = c.Mapped;
    if (owner) *owner = c.Owner;
    return Ok();
}


Ftp::ErrorCode CWexaFtpEvents::ResolveTransferPath(const Ftp::CAuthenticationInfo& session, const TString& clientPath,
                                                   uint32_t right, int64_t offset, TString& realPath,
                                                   CAclPrincipal& owner, int64_t* measuredSize) {
    return ResolveTransferPath(session, clientPath, right, offset, realPath, &owner, measuredSize);
}

Ftp::ErrorCode CWexaFtpEvents::ResolveTransferPath(const Ftp::CAuthenticationInfo& session, const TString& clientPath,
                                                   uint32_t right, int64_t offset, TString& realPath,
                                                   CAclPrincipal* owner, int64_t* measuredSize) {
    const uint64_t generation = config::GetStoreGeneration();
    const bool tunnel = WexaPolicy::CAdminTunnelScope::IsActive();
    if (measuredSize) *measuredSize = -1;
    CResolvedTransferPath& c = t_resolved;
    // An upload at offset 0 starts anew (the file is replaced): always checked.
    // A download's first block may follow the check its command made before
    // the data connection, with the checked file still open.
    if ((offset > 0 || right == kRightRead) && c.Handler == this && c.SessionId == session.SessionId && c.Generation == generation && c.Right == right &&
        c.Tunnel == tunnel && session.LoggedIn && (c.HasOwner || !owner) && c.ClientPath == clientPath &&
        m_fileSystem.HoldsOpenFile(session, c.RealPath, right == kRightWrite)) {
        // The file checked on the first block is still the one open: no path
        // is opened on the strength of an older check.
        realPath = c.RealPath;
        if (owner) *owner = c.Owner;
        return Ok();
    }
    Ftp::ErrorCode r = Ok();
    // A download of a session that reads as the server itself reads the file
    // its check opened: a name swapped for a link after the check (a lookup's,
    // as SIZE's, or this one's) is never followed.
    const bool openChecked = right == kRightRead && session.LoggedIn && !GetSessionIdentity(session);
    if (right == kRightRead && session.LoggedIn && t_lookup.Matches(this, session, clientPath, generation, tunnel) &&
        (!openChecked || m_fileSystem.HoldsLookedUpFile(session, t_lookup.RealPath))) {
        realPath = t_lookup.RealPath;
        if (owner) *owner = t_lookup.Owner;
        if (measuredSize) *measuredSize = t_lookup.Size;
    } else {
        int opened = -1;
        r = ResolvePath(session, clientPath, right, realPath, owner, openChecked ? &opened : nullptr);
        if (r.IsSuccess() && opened >= 0) {
            // Kept for the download that follows (anything but a file is closed).
            WIN32_FIND_DATAW info;
            m_fileSystem.GetOpenedFileInfo(session, realPath, opened, info);
            // The start event takes the size of the file checked, as after a lookup.
            if (measuredSize) *measuredSize = m_fileSystem.KeptFileSize();
        }
    }
    t_lookup.Handler = nullptr;
    if (!r.IsSuccess()) {
        c.Handler = nullptr;
        return r;
    }
    c.Handler = this;
    c.SessionId = session.SessionId;
    c.Generation = generation;
    c.Right = right;
    c.Tunnel = tunnel;
    c.ClientPath = clientPath;
    c.RealPath = realPath;
    c.HasOwner = owner != nullptr;
    if (owner) c.Owner = *owner;
    return r;
}

TString CWexaFtpEvents::GetLocalPath(Ftp::CAuthenticationInfo& session, const TString& path) {
    TString real;
    CAclPrincipal owner;
    if (!ResolvePath(session, path, kRightRead, real, owner).IsSuccess()) return TString();
    return real;
}

// ---- file operations ---------------------------------------------------------

Ftp::ErrorCode CWexaFtpEvents::ListFiles(Ftp::CAuthenticationInfo& session, const TString& path,
                                         std::vector<WIN32_FIND_DATAW>& entries) {
    TString real;
    CAclPrincipal owner;
    Ftp::ErrorCode r = ResolvePath(session, path, kRightRead, real, owner);
    if (!r.IsSuccess()) return r;
    PostStatusEvent(GetBrowseDirectoryEventName(), false, session, real, 0, 0);
    if (!real.EndsWith(TString("/"))) real += TString("/");
    TString canonical;
    WexaPolicy::CanonicalClientPath(path, canonical);
    WEXA_AS_SESSION(session);
    return m_fileSystem.ListDirectory(session, real, entries, TrimFolderSlash(canonical) != TString("/"));
}

Ftp::ErrorCode CWexaFtpEvents::ListFilesBatch(Ftp::CAuthenticationInfo& session, const TString& path,
                                              uint64_t& position, size_t max, std::vector<WIN32_FIND_DATAW>& entries) {
    TString real;
    CAclPrincipal owner;
    Ftp::ErrorCode r = ResolvePath(session, path, kRightRead, real, owner);
    if (!r.IsSuccess()) return r;
    if (position == 0) PostStatusEvent(GetBrowseDirectoryEventName(), false, session, real, 0, 0);
    if (!real.EndsWith(TString("/"))) real += TString("/");
    TString canonical;
    WexaPolicy::CanonicalClientPath(path, canonical);
    WEXA_AS_SESSION(session);
    return m_fileSystem.ListDirectoryBatch(session, real, position, max, entries,
                                           TrimFolderSlash(canonical) != TString("/"));
}

Ftp::ErrorCode CWexaFtpEvents::GetFileInfo(Ftp::CAuthenticationInfo& session, const TString& path,
                                           WIN32_FIND_DATAW& info) {
    return LookUpFile(session, path, info, false);
}

Ftp::ErrorCode CWexaFtpEvents::GetFileInfoToRead(Ftp::CAuthenticationInfo& session, const TString& path,
                                                 WIN32_FIND_DATAW& info) {
    return LookUpFile(session, path, info, true);
}

Ftp::ErrorCode CWexaFtpEvents::LookUpFile(Ftp::CAuthenticationInfo& session, const TString& path,
                                          WIN32_FIND_DATAW& info, bool toRead) {
    t_lookup.Handler = nullptr;
    // Resolved into the record (no longer valid) in the buffers of the last
    // lookup: every HTTP GET looks its file up.
    TString& real = t_lookup.RealPath;
    CAclPrincipal& owner = t_lookup.Owner;
    const uint64_t generation = config::GetStoreGeneration();
    // A session that reads as the server itself: the check's walk opens the
    // file, and the download after it reads what was checked.
    int opened = -1;
    Ftp::ErrorCode r =
        ResolvePath(session, path, kRightRead, real, owner, toRead && !GetSessionIdentity(session) ? &opened : nullptr);
    if (!r.IsSuccess()) return r;
    t_lookup.Handler = this;
    t_lookup.Generation = generation;
    t_lookup.Tick = WexaPolicy::TickNow();
    t_lookup.Tunnel = WexaPolicy::CAdminTunnelScope::IsActive();
    t_lookup.UserName = session.UserName;
    t_lookup.ServerName = session.ServerName;
    t_lookup.HomeDirectory = session.HomeDirectory;
    t_lookup.ClientPath = path;
    t_lookup.Size = -1;
    if (opened >= 0) {
        // Measured through the descriptor: no identity to take on.
        r = m_fileSystem.GetOpenedFileInfo(session, real, opened, info);
    } else {
        WEXA_AS_SESSION(session);
        r = m_fileSystem.GetFileInfo(session, real, info);
    }
    if (r.IsSuccess())
        t_lookup.Size = static_cast<int64_t>(Ftp::FindDataSize(info));
    return r;
}

int64_t CWexaFtpEvents::RealFileSize(const Ftp::CAuthenticationInfo& session, const TString& realPath) {
    auto identity = GetSessionIdentity(session);
    WexaPolicy::CFsIdentityGuard guard(identity.get());
    return StatSize(realPath);
}

Ftp::ErrorCode CWexaFtpEvents::OnDeleteFile(Ftp::CAuthenticationInfo& session, const TString& path) {
    TString real;
    CAclPrincipal owner;
    Ftp::ErrorCode r = ResolvePath(session, path, kRightWrite, real, owner);
    if (!r.IsSuccess()) return r;
    // The size comes from the file itself, so a file the user may not read
    // still leaves the usage it took.
    int64_t oldSize = std::max<int64_t>(0, RealFileSize(session, real));
    {
        WEXA_AS_SESSION(session);
        r = m_fileSystem.OnDeleteFile(session, real);
    }
    if (!r.IsSuccess()) return r;
    AccountDiskUsage(real, session, owner, oldSize, 0, false);
    CPersistedAcl acl;
    if (CPersistedAcl::Fetch(real, acl)) CPersistedAcl::Remove(acl.Name);
    return r;
}

Ftp::ErrorCode CWexaFtpEvents::OnCreateDirectory(Ftp::CAuthenticationInfo& session, const TString& path) {
    TString real;
    CAclPrincipal owner;
    Ftp::ErrorCode r = ResolvePath(session, path, kRightWrite, real, owner);
    if (!r.IsSuccess()) return r;
    {
        WEXA_AS_SESSION(session);
        r = m_fileSystem.OnCreateDirectory(session, TrimFolderSlash(real));
    }
    if (r.IsSuccess()) CPersistedAcl::TakeOwnership(TrimFolderSlash(real), session.UserName, owner);
    return r;
}

Ftp::ErrorCode CWexaFtpEvents::OnRemoveDirectory(Ftp::CAuthenticationInfo& session, const TString& path) {
    TString real;
    CAclPrincipal owner;
    Ftp::ErrorCode r = ResolvePath(session, path, kRightWrite, real, owner);
    if (!r.IsSuccess()) return r;
    {
        WEXA_AS_SESSION(session);
        r = m_fileSystem.OnRemoveDirectory(session, TrimFolderSlash(real));
    }
    if (r.IsSuccess()) CPersistedAcl::RemoveTree(TrimFolderSlash(real));
    return r;
}

Ftp::ErrorCode CWexaFtpEvents::OnRenameFile(Ftp::CAuthenticationInfo& session, const TString& oldPath,
                                            const TString& newPath) {
    TString oldReal, newReal;
    CAclPrincipal oldOwner, newOwner;
    Ftp::ErrorCode r = ResolvePath(session, oldPath, kRightWrite, oldReal, oldOwner);
    if (!r.IsSuccess()) return r;
    r = ResolvePath(session, newPath, kRightWrite, newReal, newOwner);
    if (!r.IsSuccess()) return r;
    oldReal = TrimFolderSlash(oldReal);
    newReal = TrimFolderSlash(newReal);
    {
        WEXA_AS_SESSION(session);
        r = m_fileSystem.OnRenameFile(session, oldReal, newReal);
    }
    if (!r.IsSuccess()) return r;
    // The records of the path and, for a folder, of everything beneath it
    // move with it.
    CPersistedAcl::CLock lock;
    std::vector<CPersistedAcl> all;
    CPersistedAcl::FetchAll(all);
    const TString prefix = oldReal + TString("/");
    for (const CPersistedAcl& acl : all) {
        if (acl.Name == oldReal)
            CPersistedAcl::Rename(acl.Name, newReal);
        else if (acl.Name.StartsWith(prefix))
            CPersistedAcl::Rename(acl.Name, newReal + acl.Name.Mid(oldReal.GetLength()));
    }
    return r;
}

// ---- transfers ---------------------------------------------------------------

Ftp::ErrorCode CWexaFtpEvents::CheckTransferLimits(const Ftp::CAuthenticationInfo& session, bool upload) {
    auto& table = upload ? ConnectionCounts::GetUploadTable() : ConnectionCounts::GetDownloadTable();
    if (table.MayHold(session.SessionId)) {
        // Every block of a transfer asks: the ones after its first end here.
        ConnectionCounts::CSessionTable::CShardGuard lock(table, session.SessionId);
        if (lock->count(session.SessionId)) return Ok();
    }
    auto pick = [upload](const CRestrictions& r) { return upload ? r.MaxUploadCount : r.MaxDownloadCount; };
    // The records are read before the table is locked, so parallel transfers
    // do not queue behind each other's look-ups; counting and registering
    // stay one step under the lock.
    const CSessionRecords& records = SessionRecordsOf(session);
    const CPersistedUser& user = records.User;
    const bool haveUser = records.HaveUser;
    const std::vector<CPersistedUserGroup>& groups = records.Groups;
    const CPersistedAccessPoint& point = records.Point;
    const bool havePoint = records.HavePoint;
    const CPersistedWexaFtpSettings::Ptr& settings = records.Settings;
    const uint32_t serverLimit = settings ? pick(settings->Restrictions) : kAll;
    // The speed limits come from the same records; without a user or an
    // access-point record they are found while registering, where the
    // missing record is reported.
    const bool limitsFirst = haveUser && havePoint;
    const CPersistedWexaFtpSettings* limits = settings.get();
    const uint32_t downSpeed = limitsFirst ? ConnectionCounts::SpeedLimitOf(user, groups, point, limits, false) : kAll;
    const uint32_t upSpeed = limitsFirst ? ConnectionCounts::SpeedLimitOf(user, groups, point, limits, true) : kAll;
    ConnectionCounts::SessionTable::node_type entry = ConnectionCounts::MakeEntry(session);
    // Without a limit to count against, the session's own shard is enough:
    // the table holds every transfer of the server and is on the path of
    // every transfer start.
    bool counted = (haveUser && pick(user.Restriction) != kAll) ||
                   (havePoint && (pick(point.Restrictions) != kAll || (point.InheritRestrictions && serverLimit != kAll)));
    for (const CPersistedUserGroup& g : groups) counted = counted || pick(g.Restriction) != kAll;
    if (!counted) {
        ConnectionCounts::CSessionTable::CShardGuard lock(table, session.SessionId);
        if (lock->count(session.SessionId)) return Ok();
        if (limitsFirst)
            ConnectionCounts::RegisterSession(lock, std::move(entry), downSpeed, upSpeed);
        else
            ConnectionCounts::RegisterSession(lock, std::move(entry), ConnectionCounts::GetSpeedLimit(session, false),
                                              ConnectionCounts::GetSpeedLimit(session, true));
        return Ok();
    }
    ConnectionCounts::CSessionTable::CGuard lock(table);
    if (lock.count(session.SessionId)) return Ok();
    if (haveUser && ExceedsOthers(ConnectionCounts::CountUser(lock, session.UserName), pick(user.Restriction)))
        return Refuse(TString("Concurrent transfer limit exceeded"));
    if (limitsFirst)
        ConnectionCounts::RegisterSession(lock, std::move(entry), downSpeed, upSpeed);
    else
        ConnectionCounts::RegisterSession(lock, std::move(entry), ConnectionCounts::GetSpeedLimit(session, false),
                                          ConnectionCounts::GetSpeedLimit(session, true));
    for (const CPersistedUserGroup& g : groups) {
        uint32_t limit = pick(g.Restriction);
        if (limit != kAll && ConnectionCounts::CountGroup(lock, g.Name) > limit)
            return Refuse(TString("Concurrent transfer limit for this user's group exceeded"));
    }
    if (havePoint) {
        uint32_t limit = pick(point.Restrictions);
        if (limit != kAll && ConnectionCounts::CountAccessPoint(lock, session.ServerName) > limit)
            return Refuse(TString("Concurrent transfer limit for this access point exceeded"));
        if (point.InheritRestrictions) {
            if (serverLimit != kAll && lock.size() > serverLimit)
                return Refuse(TString("Concurrent transfer limit for this server exceeded"));
        }
    }
    return Ok();
}

void CWexaFtpEvents::ThrottleSession(const Ftp::CAuthenticationInfo& session, uint64_t bytes, bool upload) {
    // The table is locked only to look and record; the waits happen outside,
    // so one throttled transfer never holds up the others.
    for (;;) {
        if (ConnectionCounts::RecordTransferBlock(session.SessionId, bytes, upload, WexaPolicy::TickNow())) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Ftp::ErrorCode CWexaFtpEvents::PrepareDownload(Ftp::CAuthenticationInfo& session, const TString& path, int64_t offset,
                                               TString& real) {
    Ftp::ErrorCode r = CheckTransferLimits(session, false);
    if (!r.IsSuccess()) return r;
    // The start event takes the size the lookup just measured, if any.
    int64_t measured = -1;
    r = ResolveTransferPath(session, path, kRightRead, offset, real, nullptr, &measured);
    if (!r.IsSuccess()) return r;
    if (ProgressDue(session, false))
        PostStatusEvent(GetDownloadStartEventName(), false, session, real, static_cast<uint64_t>(offset),
                        static_cast<uint64_t>(std::max<int64_t>(0, measured >= 0 ? measured : RealFileSize(session, real))));
    return r;
}

Ftp::ErrorCode CWexaFtpEvents::OnDownloadFile(Ftp::CAuthenticationInfo& session, const TString& path, int64_t offset,
                                              uint32_t count, Ftp::ByteVector& buffer) {
    TString real;
    Ftp::ErrorCode r = PrepareDownload(session, path, offset, real);
    if (!r.IsSuccess()) return r;
    {
        WEXA_AS_SESSION(session);
        r = m_fileSystem.OnDownloadFile(session, real, offset, count, buffer);
    }
    ThrottleSession(session, buffer.size(), false);
    return r;
}

bool CWexaFtpEvents::SupportsFileRanges() const { return true; }

uint32_t CWexaFtpEvents::GetLimitedPiece(Ftp::CAuthenticationInfo& session, bool upload) {
    uint32_t limit = ConnectionCounts::LimiterSpeedOf(session.SessionId, upload);
    if (limit == CSpeedLimiter::kUnlimited) {
        // Before its first block a transfer has no limiter yet: the limit
        // that block will give it.
        const CSessionRecords& records = SessionRecordsOf(session);
        if (records.HaveUser && records.HavePoint)
            limit = ConnectionCounts::SpeedLimitOf(records.User, records.Groups, records.Point, records.Settings.get(),
                                                   upload);
    }
    return limit == CSpeedLimiter::kUnlimited ? 0 : CSpeedLimiter::PieceFor(limit);
}

Ftp::ErrorCode CWexaFtpEvents::OnDownloadFileRange(Ftp::CAuthenticationInfo& session, const TString& path,
                                                   int64_t offset, uint32_t count, Ftp::CFileRange& range) {
    range = Ftp::CFileRange{};
    // Every HTTP download passes here: the real path goes into the buffer
    // the thread's last one left.
    struct CRealPath {};
    plib::CThreadKept<TString, CRealPath> kept;
    TString& real = kept.Get();
    Ftp::ErrorCode r = PrepareDownload(session, path, offset, real);
    if (!r.IsSuccess()) return r;
    {
        WEXA_AS_SESSION(session);
        r = m_fileSystem.OnDownloadFileRange(session, real, offset, count, range);
    }
    ThrottleSession(session, range.Length, false);
    return r;
}

template <class Write>
Ftp::ErrorCode CWexaFtpEvents::StoreUploadBlock(Ftp::CAuthenticationInfo& session, const TString& path, int64_t offset,
                                                size_t count, int64_t expectedSize, Write&& write) {
    Ftp::ErrorCode r = CheckTransferLimits(session, true);
    if (!r.IsSuccess()) return r;
    TString real;
    CAclPrincipal owner;
    r = ResolveTransferPath(session, path, kRightWrite, offset, real, owner);
    if (!r.IsSuccess()) return r;
    if (IsQuotaExceeded(owner)) return Refuse(TString("Quota exceeded"));
    int64_t before = std::max<int64_t>(0, RealFileSize(session, real));
    // What the write may add to the usage of whoever pays for it is taken
    // from the quota first: the growth of the file, or its whole size for a
    // user who takes the file over with this write.
    const CAclPrincipal charged = ChargedPrincipal(owner, session.UserName);
    int64_t growth = 0;
    if (count != 0 && offset >= 0) {
        const int64_t end = offset + static_cast<int64_t>(count);
        if (charged == owner)
            growth = std::max<int64_t>(0, end - before);
        else
            growth = offset == 0 ? end : std::max(before, end);  // a write at 0 truncates first
    }
    if (!ReserveQuota(charged, growth)) {
        plib::Log(plib::kLogError, TString("Quota exceeded for ") + Esc(session.UserName) + TString(" writing ") +
                                       Esc(real));
        return Refuse(TString("Quota exceeded"));
    }
    if (ProgressDue(session, true))
        PostStatusEvent(GetUploadStartEventName(), false, session, real, static_cast<uint64_t>(offset),
                        static_cast<uint64_t>(expectedSize));
    {
        auto identity_ = GetSessionIdentity(session);
        WexaPolicy::CFsIdentityGuard guard_(identity_.get());
        if (!guard_.Ok()) {
            GiveBackQuota(charged, growth);
            return Refuse(TString("Could not impersonate ") + session.UserName);
        }
        r = write(real);
    }
    if (r.IsSuccess()) {
        int64_t after = RealFileSize(session, real);
        if (after < 0) {
            plib::Log(plib::kLogAssertion, TString("CWexaFtpEvents::OnUploadFile Err.IsOk()"));
            GiveBackQuota(charged, growth);
            return r;
        }
        growth = AccountDiskUsage(real, session, owner, before, after, false, growth, charged);
    }
    GiveBackQuota(charged, growth);
    ThrottleSession(session, count, true);
    return r;
}

Ftp::ErrorCode CWexaFtpEvents::OnUploadFile(Ftp::CAuthenticationInfo& session, const TString& path, int64_t offset,
                                            const Ftp::ByteVector& data, int64_t expectedSize) {
    return StoreUploadBlock(session, path, offset, data.size(), expectedSize, [&](const TString& real) {
        return m_fileSystem.OnUploadFile(session, real, offset, data, expectedSize);
    });
}

bool CWexaFtpEvents::SupportsUploadRanges() const { return true; }

Ftp::ErrorCode CWexaFtpEvents::OnUploadFileRange(Ftp::CAuthenticationInfo& session, const TString& path,
                                                 int64_t offset, size_t count, const Ftp::FileRangeWriter& writer,
                                                 int64_t expectedSize) {
    if (count == 0) return Ftp::ErrorCode(Ftp::ErrorCode::Error);  // the range has bytes, or it is no range
    return StoreUploadBlock(session, path, offset, count, expectedSize, [&](const TString& real) {
        return m_fileSystem.OnUploadFileRange(session, real, offset, count, writer, expectedSize);
    });
}

Ftp::ErrorCode CWexaFtpEvents::OnSetFileSize(Ftp::CAuthenticationInfo& session, const TString& path, int64_t size) {
    TString real;
    CAclPrincipal owner;
    Ftp::ErrorCode r = ResolvePath(session, path, kRightWrite, real, owner);
    if (!r.IsSuccess()) return r;
    int64_t before = RealFileSize(session, real);
    if (before < 0) {
        WEXA_AS_SESSION(session);
        return m_fileSystem.SetFileSize(session, real, size);  // answers why it cannot
    }
    const CAclPrincipal charged = ChargedPrincipal(owner, session.UserName);
    const int64_t fileGrowth = std::max<int64_t>(0, size - before);
    // A user who takes the file over pays for all of it, also when it shrinks.
    int64_t growth = charged == owner ? fileGrowth : size;
    if ((fileGrowth > 0 && IsQuotaExceeded(owner)) || !ReserveQuota(charged, growth))
        return Refuse(TString("Quota exceeded"));
    {
        auto identity_ = GetSessionIdentity(session);
        WexaPolicy::CFsIdentityGuard guard_(identity_.get());
        if (guard_.Ok())
            r = m_fileSystem.SetFileSize(session, real, size);
        else
            r = Refuse(TString("Could not impersonate ") + session.UserName);
    }
    if (r.IsSuccess()) {
        int64_t after = RealFileSize(session, real);
        if (after >= 0) growth = AccountDiskUsage(real, session, owner, before, after, false, growth, charged);
    }
    GiveBackQuota(charged, growth);
    return r;
}

Ftp::ErrorCode CWexaFtpEvents::OnSetFileTime(Ftp::CAuthenticationInfo& session, const TString& path,
                                             int64_t modifyTime) {
    TString real;
    CAclPrincipal owner;
    Ftp::ErrorCode r = ResolvePath(session, path, kRightWrite, real, owner);
    if (!r.IsSuccess()) return r;
    WEXA_AS_SESSION(session);
    return m_fileSystem.SetFileTime(session, TrimFolderSlash(real), modifyTime);
}

// ---- quotas ------------------------------------------------------------------

bool CWexaFtpEvents::IsQuotaExceeded(const CAclPrincipal& owner) { return WouldExceedQuota(owner, 0); }

// A write that makes a file grow makes its writer the file's owner unless
// the owner is already the writer or one of the writer's groups (a path
// without an owner included): the writer pays for it.
CAclPrincipal CWexaFtpEvents::ChargedPrincipal(const CAclPrincipal& owner, const TString& userName) {
    if (!owner.Name.IsEmpty() && CAclPrincipal::Matches(owner, userName)) return owner;
    return CAclPrincipal(false, userName);
}

bool CWexaFtpEvents::ReserveQuota(const CAclPrincipal& owner, int64_t bytes) {
    if (owner.Name.IsEmpty() || bytes <= 0) return true;
    std::lock_guard<std::mutex> lock(m_quotaLock);
    if (WouldExceedQuota(owner, static_cast<uint64_t>(bytes))) return false;
    AddUsageToOwner(owner, bytes);
    return true;
}

void CWexaFtpEvents::GiveBackQuota(const CAclPrincipal& owner, int64_t bytes) {
    if (bytes > 0) AddUsageToOwner(owner, -bytes);
}

// With more == 0: whether the usage is already over a limit.
bool CWexaFtpEvents::WouldExceedQuota(const CAclPrincipal& owner, uint64_t more) {
    auto magnitude = [](int64_t v) { return v < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); };
    auto over = [more](uint64_t used, uint64_t limit) { return used > limit || more > limit - used; };
    if (owner.Name.IsEmpty()) return false;
    if (owner.IsGroup) {
        CPersistedUserGroup g;
        if (!CPersistedUserGroup::Fetch(owner.Name, g)) {
            plib::Log(plib::kLogAssertion,
                      TString("CWexaFtpEvents::IsQuotaExceeded CPersistedUserGroup::Fetch(Owner.Name, Group)"));
            return false;
        }
        return over(magnitude(g.CurrentDiskUsage), g.MaxGroupDiskUsage);
    }
    CPersistedUser user;
    if (!CPersistedUser::Fetch(owner.Name, user)) {
        plib::Log(plib::kLogAssertion, TString("CWexaFtpEvents::IsQuotaExceeded CPersistedUser::Fetch(Owner.Name, User)"));
        return false;
    }
    uint64_t used = magnitude(user.CurrentDiskUsage);
    if (over(used, user.MaxDiskUsage)) return true;
    for (const CPersistedUserGroup& g : CPersistedUserGroup::GetGroupsOfUser(user.Name)) {
        if (over(magnitude(g.CurrentDiskUsage), g.MaxGroupDiskUsage)) return true;
        if (over(used, g.MaxPerUserDiskUsage)) return true;
    }
    return false;
}

void CWexaFtpEvents::AddUsageToOwner(const CAclPrincipal& owner, int64_t delta) {
    if (owner.Name.IsEmpty() || delta == 0) return;
    if (owner.IsGroup) {
        WexaPolicy::AddGroupDiskUsage(owner.Name, delta);
        return;
    }
    WexaPolicy::AddUserDiskUsage(owner.Name, delta);
    for (const CPersistedUserGroup& g : CPersistedUserGroup::GetGroupsOfUser(owner.Name))
        WexaPolicy::AddGroupDiskUsage(g.Name, delta);
}

int64_t CWexaFtpEvents::AccountDiskUsage(const TString& realPath, const Ftp::CAuthenticationInfo& session,
                                         CAclPrincipal owner, int64_t oldSize, int64_t newSize, bool alreadyMoved,
                                         int64_t reserved, std::optional<CAclPrincipal> reservedFor) {
    if (oldSize == newSize) return reserved;
    if (!alreadyMoved && newSize != 0) {
        if (CPersistedAcl::TakeOwnership(realPath, session.UserName, owner)) {
            AccountDiskUsage(realPath, session, owner, oldSize, 0, true);
            owner = CAclPrincipal(false, session.UserName);
            oldSize = 0;
        }
    }
    // Bytes without an owner count for their writer, also when the file
    // could not be made the writer's.
    if (!alreadyMoved && newSize != 0 && owner.Name.IsEmpty()) {
        owner = CAclPrincipal(false, session.UserName);
        oldSize = 0;
    }
    const int64_t change =
        static_cast<int64_t>(static_cast<uint64_t>(newSize) - static_cast<uint64_t>(oldSize));
    if (reservedFor && !(*reservedFor == owner)) {
        AddUsageToOwner(owner, change);
        return reserved;  // held by another principal: given back by the caller
    }
    // The reservation already counts for the owner: only the rest of the
    // change is added, in one update (usually none, as a block grows the
    // file by what it reserved).
    AddUsageToOwner(owner, static_cast<int64_t>(static_cast<uint64_t>(change) - static_cast<uint64_t>(reserved)));
    return 0;
}

void CWexaFtpEvents::RecalculateDiskUsage(const CAclPrincipal& principal, const plib::CEvent& stopEvent) {
    std::vector<CPersistedAcl> acls;
    CPersistedAcl::FetchAll(acls);
    std::vector<TString> roots;
    for (const CPersistedAcl& acl : acls) {
        if (acl.Owner.Name.IsEmpty() && acl.InheritParent) continue;
        if (!principal.Name.IsEmpty()) {
            bool keep = acl.Owner == principal;
            if (!keep && principal.IsGroup && !acl.Owner.IsGroup)
                keep = CPersistedUserGroup::IsMember(principal.Name, acl.Owner.Name);
            if (!keep) continue;
        }
        TString folder = TrimFolderSlash(acl.Name);
        bool covered = std::any_of(roots.begin(), roots.end(), [&](const TString& r) {
            return WexaPolicy::IsPathUnder(folder, TrimFolderSlash(r));
        });
        if (!covered) roots.push_back(acl.Name);
    }

    std::map<TString, int64_t> userTotals, groupTotals;
    std::map<TString, std::vector<TString>> groupsOf;
    bool stopped = false;
    auto countFile = [&](const std::string& file, int64_t size) {
        CAclPrincipal o;
        CPersistedAcl::GetEffectiveEntries(TString(file), TString(), o);
        if (o.Name.IsEmpty()) return;
        if (o.IsGroup) {
            groupTotals[o.Name] += size;
            return;
        }
        userTotals[o.Name] += size;
        auto it = groupsOf.find(o.Name);
        if (it == groupsOf.end()) {
            std::vector<TString> names;
            for (const CPersistedUserGroup& g : CPersistedUserGroup::GetGroupsOfUser(o.Name)) names.push_back(g.Name);
            it = groupsOf.emplace(o.Name, names).first;
        }
        for (const TString& g : it->second) groupTotals[g] += size;
    };
    for (const TString& root : roots) {
        if (stopped) break;
        std::error_code ec;
        std::filesystem::path p(TrimFolderSlash(root).ToNarrow());
        if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec))) {
            std::filesystem::recursive_directory_iterator it(
                p, std::filesystem::directory_options::skip_permission_denied, ec);
            for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                std::error_code fe;
                if (!it->is_regular_file(fe) || it->is_symlink(fe)) continue;
                countFile(it->path().string(), static_cast<int64_t>(it->file_size(fe)));
                if (stopEvent.IsSet()) {
                    stopped = true;
                    break;
                }
            }
        } else if (std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec))) {
            countFile(p.string(), static_cast<int64_t>(std::filesystem::file_size(p, ec)));
            if (stopEvent.IsSet()) stopped = true;
        }
    }
    if (stopped || stopEvent.IsSet()) return;

    auto total = [](const std::map<TString, int64_t>& m, const TString& name) -> int64_t {
        for (const auto& [k, v] : m)
            if (k.EqualsNoCase(name)) return v;
        return 0;
    };
    // One store lock at a time: other code takes the group store's lock
    // before the user store's.
    auto setUsage = [&](const std::map<TString, int64_t>& totals) {
        return [&](auto& record) {
            const int64_t usage = total(totals, record.Name);
            if (record.CurrentDiskUsage == usage) return false;
            record.CurrentDiskUsage = usage;
            return true;
        };
    };
    if (principal.Name.IsEmpty()) {
        CPersistedUser::UpdateAllCounters(setUsage(userTotals));
        CPersistedUserGroup::UpdateAllCounters(setUsage(groupTotals));
    } else if (principal.IsGroup) {
        CPersistedUserGroup::UpdateCounters(principal.Name, setUsage(groupTotals));
    } else {
        CPersistedUser::UpdateCounters(principal.Name, setUsage(userTotals));
    }
}

void CWexaFtpEvents::RecalculateIfDue() {
    static std::mutex lock;
    // Changed under the lock; every session end reads it without, and takes the
    // lock only on the first call and once it is due.
    static std::atomic<int64_t> last{0};
    constexpr int64_t kEverySeconds = 172800;
    const int64_t seen = last.load(std::memory_order_acquire);
    if (seen != 0 && WexaPolicy::SecondsNow() - seen <= kEverySeconds) return;
    bool run = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        int64_t now = WexaPolicy::SecondsNow();
        if (last.load(std::memory_order_relaxed) == 0) last.store(now, std::memory_order_release);
        if (now - last.load(std::memory_order_relaxed) > kEverySeconds) {
            // Far ahead while it runs, so no other call starts it too.
            last.store(now + 17280000, std::memory_order_release);
            run = true;
        }
    }
    if (!run) return;
    plib::CEvent never;
    RecalculateDiskUsage(CAclPrincipal(false, TString()), never);
    std::lock_guard<std::mutex> guard(lock);
    last.store(WexaPolicy::SecondsNow(), std::memory_order_release);
}

// ---- SITE commands -------------------------------------------------------------

namespace {
Ftp::ErrorCode UsageAnswer(const TString& name, const TString& script) {
    TString text = TString("Usage: SITE ") + name;
    for (int n = 1; n <= 10; ++n) {
        TString num = TString::FromInt(n);
        if (script.Find(TString("%writefile") + num) >= 0) text += TString(" <output file name>");
        if (script.Find(TString("%readfile") + num) >= 0) text += TString(" <input file name>");
        if (script.Find(TString("%") + num) >= 0) text += TString(" <param ") + num + TString(">");
    }
    return Ftp::ErrorCode(text, Ftp::ErrorCode::Error);
}

Ftp::ErrorCode SeparatorRefusal() {
    return Ftp::ErrorCode(TString("Neither && nor | are allowed to be present in the command arguments"),
                          Ftp::ErrorCode::Error);
}
}  // namespace

Ftp::ErrorCode CWexaFtpEvents::ExpandFileMacro(const Ftp::CAuthenticationInfo& session, TString& script,
                                               const std::vector<TString>& arguments, size_t index,
                                               const TString& currentDirectory, uint32_t right,
                                               const TString& commandName, const TString& originalScript,
                                               std::vector<TString>& params) {
    const int n = static_cast<int>(index) + 1;
    const TString placeholder =
        (right == kRightWrite ? TString("%writefile") : TString("%readfile")) + TString::FromInt(n);
    if (script.Find(placeholder) < 0) return Ok();
    if (index >= arguments.size()) return UsageAnswer(commandName, originalScript);
    const TString& arg = arguments[index];
    TString clientPath = arg;
    if (!arg.StartsWith(TString("/"))) {
        clientPath = currentDirectory;
        if (!clientPath.EndsWith(TString("/"))) clientPath += TString("/");
        clientPath += arg;
    }
    TString real;
    CAclPrincipal owner;
    Ftp::ErrorCode r = ResolvePath(session, clientPath, right, real, owner);
    if (!r.IsSuccess()) return r;
    const int param = (right == kRightWrite ? WexaPolicy::kWriteFileParam : WexaPolicy::kReadFileParam) + n - 1;
    WexaPolicy::ReplacePlaceholder(script, placeholder, WexaPolicy::ParamRef(param));
    params[static_cast<size_t>(param - 1)] = real;
    return Ok();
}

Ftp::ErrorCode CWexaFtpEvents::OnSiteCommand(Ftp::CAuthenticationInfo& session, const TString& currentDirectory,
                                             const TString& commandLine, Ftp::SiteOutputWriter writer) {
    TString workDir;
    CAclPrincipal owner;
    Ftp::ErrorCode r = ResolvePath(session, currentDirectory, kRightRead, workDir, owner);
    if (!r.IsSuccess()) return r;

    int32_t space = commandLine.Find(TString(" "));
    TString name = (space < 0 ? commandLine : commandLine.Mid(0, space)).TrimRight(TString(" \t\n\r"));
    if (name.IsEmpty()) {
        CSiteCommandSet commands = WexaPolicy::FetchSiteCommands(session.UserName);
        if (writer) {
            if (!writer(TString("List of supported STAT commands:"))) return Ftp::ErrorCode(TString(), -1);
            for (const CPersistedSiteCommand& c : commands)
                if (!writer(c.Name)) return Ftp::ErrorCode(TString(), -1);
        }
        return Ok();
    }

    CPersistedSiteCommand command;
    if (!WexaPolicy::FetchSiteCommand(command, session.UserName, name) || !command.Enabled)
        return Ftp::ErrorCode(TString("Command ") + name + TString(" not supported"), Ftp::ErrorCode::Unsupported);

    TString script = command.Script;
    TString rest = space < 0 ? TString() : commandLine.Mid(space + 1);
    std::vector<TString> arguments = WexaPolicy::SplitCommandLineArguments(rest);
    // The script text is the administrator's; whatever the client sends
    // reaches it only as positional parameters.
    std::vector<TString> params(WexaPolicy::kRestParam);
    if (WexaPolicy::ReplacePlaceholder(script, TString("%*"), WexaPolicy::ParamRef(WexaPolicy::kRestParam))) {
        if (rest.Find(TString("&&")) >= 0 || WexaPolicy::HasCommandSeparators(rest, true)) return SeparatorRefusal();
        params[WexaPolicy::kRestParam - 1] = rest;
    }
    for (size_t i = 0; i < 10; ++i) {
        const int n = static_cast<int>(i) + 1;
        TString arg = i < arguments.size() ? arguments[i] : TString();
        if (WexaPolicy::ReplacePlaceholder(script, TString("%") + TString::FromInt(n), WexaPolicy::ParamRef(n))) {
            if (WexaPolicy::HasCommandSeparators(arg, true)) return SeparatorRefusal();
        }
        params[i] = arg;
        r = ExpandFileMacro(session, script, arguments, i, currentDirectory, kRightRead, name, command.Script, params);
        if (!r.IsSuccess()) return r;
        r = ExpandFileMacro(session, script, arguments, i, currentDirectory, kRightWrite, name, command.Script, params);
        if (!r.IsSuccess()) return r;
    }

    if (writer && !writer(TString("Executing ") + commandLine + TString(":"))) return Ftp::ErrorCode(TString(), -1);

    std::vector<TString> argv;
    if (auto identity = GetSessionIdentity(session)) {
        // The script runs as the account the session works as.
        argv.push_back(TString("setpriv"));
        argv.push_back(TString("--reuid=") + TString::FromInt(identity->Uid));
        argv.push_back(TString("--regid=") + TString::FromInt(identity->Gid));
        if (identity->Groups.empty()) {
            argv.push_back(TString("--clear-groups"));
        } else {
            TString groups;
            for (gid_t g : identity->Groups) {
                if (!groups.IsEmpty()) groups += TString(",");
                groups += TString::FromInt(g);
            }
            argv.push_back(TString("--groups=") + groups);
        }
        argv.push_back(TString("--"));
    }
    for (const TString& a : plib::MakeShellArguments(script, params)) argv.push_back(a);

    plib::CProcess process(argv, workDir);
    process.SetDestroyWait(1000);
    const uint32_t start = WexaPolicy::TickNow();
    std::string pending;
    bool sendFailed = false;
    auto forward = [&](bool flush) {
        pending += process.TakeAllOutput();
        size_t pos;
        while (!sendFailed && (pos = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, pos);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, pos + 1);
            if (writer && !writer(TString(line))) sendFailed = true;
        }
        if (flush && !pending.empty() && !sendFailed) {
            if (writer && !writer(TString(pending))) sendFailed = true;
            pending.clear();
        }
        if (!writer) pending.clear();
    };
    bool ended = false;
    while (process.HasProcess()) {
        uint32_t elapsed = WexaPolicy::TickNow() - start;
        if (elapsed >= m_siteTimeoutMs) break;
        ended = process.WaitForOutput(std::min<uint32_t>(1000, m_siteTimeoutMs - elapsed));
        forward(false);
        if (sendFailed) {
            process.Terminate();
            return Ftp::ErrorCode(TString(), -1);
        }
        if (ended) break;
    }
    if (process.HasProcess() && !ended) {
        process.Terminate();
        forward(true);
        plib::Log(plib::kLogError, TString("SITE ") + Esc(name) + TString(" of ") + Esc(session.UserName) +
                                       TString(" timed out and was ended"));
        return Ftp::ErrorCode(TString("Process exit code: ") + TString::FromInt(plib::CProcess::kStillActive),
                              Ftp::ErrorCode::Error);
    }
    forward(true);
    if (sendFailed) return Ftp::ErrorCode(TString(), -1);
    int32_t exitCode = process.GetExitCode();
    if (exitCode != 0)
        return Ftp::ErrorCode(TString("Process exit code: ") + TString::FromInt(exitCode), Ftp::ErrorCode::Error);
    return Ok();
}
