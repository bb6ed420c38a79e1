#include "server/policy/ConnectionCounts.h"

#include "config/PersistedAccessPoint.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"
#include "config/PersistedWexaFtpSettings.h"
#include "platform/core/Logger.h"

#include <algorithm>
#include <optional>

namespace ConnectionCounts {

namespace {
// Kept to the end of the process: connection threads may still use them
// while static destructors run.
template <class T>
plib::CGuardedValue<T>& Table() {
    static auto* table = new plib::CGuardedValue<T>();
    return *table;
}
struct ConnTag {};
struct UpTag {};
struct DownTag {};
template <class Tag>
plib::CGuardedValue<SessionTable>& TaggedTable() {
    static auto* table = new plib::CGuardedValue<SessionTable>();
    return *table;
}
struct AddrTag {};
struct UserTag {};
template <class Tag>
plib::CGuardedValue<FailureTable>& TaggedFailures() {
    static auto* table = new plib::CGuardedValue<FailureTable>();
    return *table;
}

const plib::TString& Host(const Ftp::CAuthenticationInfo& s) { return s.ClientAddress.GetHost(); }
}  // namespace

plib::CGuardedValue<SessionTable>& GetConnectionTable() { return TaggedTable<ConnTag>(); }
plib::CGuardedValue<SessionTable>& GetUploadTable() { return TaggedTable<UpTag>(); }
plib::CGuardedValue<SessionTable>& GetDownloadTable() { return TaggedTable<DownTag>(); }
plib::CGuardedValue<std::map<uint64_t, CSpeedLimiter>>& GetSpeedTable() {
    return Table<std::map<uint64_t, CSpeedLimiter>>();
}
plib::CGuardedValue<std::deque<CTimedText>>& GetFloodList() { return Table<std::deque<CTimedText>>(); }
plib::CGuardedValue<FailureTable>& GetFailedLogonsByAddress() { return TaggedFailures<AddrTag>(); }
plib::CGuardedValue<FailureTable>& GetFailedLogonsByUser() { return TaggedFailures<UserTag>(); }

size_t Count(const SessionTable& table, const std::function<bool(const Ftp::CAuthenticationInfo&)>& pred,
             uint64_t skip) {
    size_t n = 0;
    for (const auto& [id, s] : table)
        if ((skip == 0 || id != skip) && pred(s)) ++n;
    return n;
}

size_t CountServer(const SessionTable& table) { return table.size(); }

size_t CountServerPerAddress(const SessionTable& table, const plib::TString& address) {
    return Count(table, [&](const Ftp::CAuthenticationInfo& s) { return Host(s) == address; });
}

size_t CountAccessPoint(const SessionTable& table, const plib::TString& name) {
    return Count(table, [&](const Ftp::CAuthenticationInfo& s) { return s.ServerName == name; });
}

size_t CountAccessPointPerAddress(const SessionTable& table, const plib::TString& name, const plib::TString& address) {
    return Count(table, [&](const Ftp::CAuthenticationInfo& s) { return s.ServerName == name && Host(s) == address; });
}

size_t CountUser(const SessionTable& table, const plib::TString& user, uint64_t skip) {
    return Count(table, [&](const Ftp::CAuthenticationInfo& s) { return s.UserName.EqualsNoCase(user); }, skip);
}

size_t CountUserPerAddress(const SessionTable& table, const plib::TString& user, const plib::TString& address,
                           uint64_t skip) {
    return Count(
        table, [&](const Ftp::CAuthenticationInfo& s) { return s.UserName.EqualsNoCase(user) && Host(s) == address; },
        skip);
}

namespace {
std::function<bool(const Ftp::CAuthenticationInfo&)> MemberOf(const plib::TString& group) {
    if (CPersistedUserGroup::IsEveryone(group)) return [](const Ftp::CAuthenticationInfo&) { return true; };
    CPersistedUserGroup g;
    if (!CPersistedUserGroup::Fetch(group, g)) return [](const Ftp::CAuthenticationInfo&) { return false; };
    std::vector<plib::TString> names = g.UserNames;
    return [names](const Ftp::CAuthenticationInfo& s) {
        return std::any_of(names.begin(), names.end(), [&](const plib::TString& n) { return n.EqualsNoCase(s.UserName); });
    };
}
}  // namespace

size_t CountGroup(const SessionTable& table, const plib::TString& group, uint64_t skip) {
    return Count(table, MemberOf(group), skip);
}

size_t CountGroupPerAddress(const SessionTable& table, const plib::TString& group, const plib::TString& address,
                            uint64_t skip) {
    auto member = MemberOf(group);
    return Count(table, [&](const Ftp::CAuthenticationInfo& s) { return member(s) && Host(s) == address; }, skip);
}

uint32_t GetSpeedLimit(const Ftp::CAuthenticationInfo& session, bool upload) {
    constexpr uint32_t kAll = 0xFFFFFFFFu;
    if (session.UserName.IsEmpty()) return kAll;
    CPersistedUser user;
    if (!CPersistedUser::Fetch(session.UserName, user)) {
        plib::Log(plib::kLogAssertion,
                  plib::TString("ConnectionCounts::GetSpeedLimit CPersistedUser::Fetch( Info.UserName, User )"));
        return kAll;
    }
    std::vector<CPersistedUserGroup> groups;
    if (user.InheritRestrictions) groups = CPersistedUserGroup::GetGroupsOfUser(user.Name);
    CPersistedAccessPoint point;
    if (!CPersistedAccessPoint::Fetch(session.ServerName, point)) {
        plib::Log(plib::kLogAssertion,
                  plib::TString("ConnectionCounts::GetSpeedLimit CPersistedAccessPoint::Fetch( Info.ServerName, Point )"));
        return kAll;
    }
    std::optional<CPersistedWexaFtpSettings> settings;
    if (point.InheritRestrictions) settings = CPersistedWexaFtpSettings::GetCurrent();
    return SpeedLimitOf(user, groups, point, settings ? &*settings : nullptr, upload);
}

uint32_t SpeedLimitOf(const CPersistedUser& user, const std::vector<CPersistedUserGroup>& groups,
                      const CPersistedAccessPoint& point, const CPersistedWexaFtpSettings* settings, bool upload) {
    auto pick = [upload](const CRestrictions& r) { return upload ? r.MaxUploadSpeed : r.MaxDownloadSpeed; };
    uint32_t limit = pick(user.Restriction);
    if (user.InheritRestrictions)
        for (const CPersistedUserGroup& g : groups) limit = std::min(limit, pick(g.Restriction));
    limit = std::min(limit, pick(point.Restrictions));
    if (point.InheritRestrictions && settings) limit = std::min(limit, pick(settings->Restrictions));
    return limit;
}

void RegisterSession(plib::CGuardedValue<SessionTable>& table, const Ftp::CAuthenticationInfo& session) {
    RegisterSession(table, session, GetSpeedLimit(session, false), GetSpeedLimit(session, true));
}

void RegisterSession(plib::CGuardedValue<SessionTable>& table, const Ftp::CAuthenticationInfo& session,
                     uint32_t down, uint32_t up) {
    {
        plib::CWriteLocalLock<SessionTable> lock(table);
        (*lock)[session.SessionId] = session;
    }
    plib::CWriteLocalLock<std::map<uint64_t, CSpeedLimiter>> speeds(GetSpeedTable());
    CSpeedLimiter& limiter = (*speeds)[session.SessionId];
    limiter.DownloadLimit = down;
    limiter.UploadLimit = up;
}

void RemoveSession(const Ftp::CAuthenticationInfo& session) {
    for (auto* t : {&GetConnectionTable(), &GetUploadTable(), &GetDownloadTable()}) {
        plib::CWriteLocalLock<SessionTable> lock(*t);
        lock->erase(session.SessionId);
    }
    plib::CWriteLocalLock<std::map<uint64_t, CSpeedLimiter>> speeds(GetSpeedTable());
    speeds->erase(session.SessionId);
}

}  // namespace ConnectionCounts
