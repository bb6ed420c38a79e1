// Site commands and disk-usage counters of users and groups, and the logon
// test of a user record.
#include "config/PersistedSecuritySettings.h"
#include "config/PersistedUserGroup.h"
#include "config/ResolvedUser.h"
#include "platform/core/Logger.h"
#include "server/policy/WexaFtpEvents.h"

namespace WexaPolicy {

namespace {
// The user's commands as its logon resolved them, until its records change.
std::shared_ptr<const CResolvedUser> ResolvedForCommands(const plib::TString& userName) {
    std::shared_ptr<const CResolvedUser> resolved = CResolvedUser::Resolve(userName);
    if (!resolved)
        plib::Log(plib::kLogAssertion,
                  plib::TString("CPersistedSiteCommand::FetchAll CPersistedUser::Fetch( UserName, User )"));
    return resolved;
}
}  // namespace

CSiteCommandSet FetchSiteCommands(const plib::TString& userName) {
    std::shared_ptr<const CResolvedUser> resolved = ResolvedForCommands(userName);
    return resolved ? resolved->SiteCommands : CSiteCommandSet();
}

// Returns false, with out untouched, for an unknown user as for an unknown command. A disabled
// command is still found: OnSiteCommand tests Enabled itself.
bool FetchSiteCommand(CPersistedSiteCommand& out, const plib::TString& userName, const plib::TString& commandName) {
    std::shared_ptr<const CResolvedUser> resolved = ResolvedForCommands(userName);
    if (!resolved) return false;
    CPersistedSiteCommand probe(commandName, plib::TString());
    auto it = resolved->SiteCommands.find(probe);
    if (it == resolved->SiteCommands.end()) return false;
    out.Enabled = it->Enabled;
    out.Name = it->Name;
    out.Script = it->Script;
    out.InheritedFrom = it->InheritedFrom;
    return true;
}

namespace {
// Adds as unsigned because signed overflow is undefined: 100 and -30 give 70, while a sum past
// INT64_MAX wraps to a negative count.
int64_t Added(int64_t usage, int64_t amount) {
    return static_cast<int64_t>(static_cast<uint64_t>(usage) + static_cast<uint64_t>(amount));
}
}  // namespace

// A negative amount takes usage back, as GiveBackQuota does. Only the user's own record changes
// here; AddUsageToOwner adds the same delta to each of the user's groups.
void AddUserDiskUsage(const plib::TString& userName, int64_t amount) {
    CPersistedUser::UpdateCounters(userName,
                                   [&](CPersistedUser& u) { u.CurrentDiskUsage = Added(u.CurrentDiskUsage, amount); });
}

void AddGroupDiskUsage(const plib::TString& groupName, int64_t amount) {
    CPersistedUserGroup::UpdateCounters(
        groupName, [&](CPersistedUserGroup& g) { g.CurrentDiskUsage = Added(g.CurrentDiskUsage, amount); });
}

// The user's own switches come first, so a disabled administrator is refused too. The exemption
// for the anonymous user and administrators covers only an account type that is turned off in the
// settings. Login tests the expiration date separately.
bool CanLogOn(const CPersistedUser& user) {
    if (!user.IsEnabled) return false;
    if (user.AccountType == CPersistedSecuritySettings::GetWindowsAccountType() && user.IsDisabledInWindows)
        return false;
    return CPersistedSecuritySettings::IsAccountTypeEnabled(user.AccountType) ||
           CPersistedUser::IsAnonymousOrAdministrator(user);
}

}  // namespace WexaPolicy
