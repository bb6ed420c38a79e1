#include "config/ResolvedUser.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "config/PersistedSecuritySettings.h"

using plib::TString;

namespace {

struct CKept {
    uint64_t Users = 0, Groups = 0, Security = 0;
    std::shared_ptr<const CResolvedUser> Snapshot;
};

struct CResolvedCache {
    std::shared_mutex Mutex;  // logons look up, a few resolve anew
    std::map<TString, CKept, plib::TStringLessNoCase> Entries;
};

CResolvedCache& Cache() {
    static CResolvedCache* cache = new CResolvedCache();  // kept to the end of the process
    return *cache;
}

// Bounded: one entry per user that logged on since the records last changed.
constexpr size_t kMaxKept = 20000;

}  // namespace

std::shared_ptr<const CResolvedUser> CResolvedUser::Resolve(const TString& userName) {
    // The generations first: a change after this point leaves the snapshot
    // marked older than the records, so the next call resolves again.
    const uint64_t users = CPersistedUser::GetGeneration();
    const uint64_t groups = CPersistedUserGroup::GetGeneration();
    const uint64_t security = CPersistedSecuritySettings::GetGeneration();
    CResolvedCache& cache = Cache();
    {
        std::shared_lock<std::shared_mutex> g(cache.Mutex);
        auto it = cache.Entries.find(userName);
        if (it != cache.Entries.end() && it->second.Users == users && it->second.Groups == groups &&
            it->second.Security == security)
            return it->second.Snapshot;
    }
    auto resolved = std::make_shared<CResolvedUser>();
    if (!CPersistedUser::Fetch(userName, resolved->User)) return nullptr;
    resolved->Groups = CPersistedUserGroup::GetGroupsOfUser(resolved->User.Name);
    resolved->SiteCommands = resolved->User.SiteCommand;
    if (resolved->User.InheritSiteCommands)
        for (const CPersistedUserGroup& group : resolved->Groups)
            for (const CPersistedSiteCommand& command : group.SiteCommand) resolved->SiteCommands.insert(command);
    std::shared_ptr<const CResolvedUser> snapshot = std::move(resolved);
    // Machine accounts change with the system's account database, which no
    // store generation follows: they are resolved every time.
    if (CPersistedUser::IsWindowsAccount(snapshot->User)) return snapshot;
    std::lock_guard<std::shared_mutex> g(cache.Mutex);
    if (cache.Entries.size() >= kMaxKept) cache.Entries.clear();
    cache.Entries[userName] = CKept{users, groups, security, snapshot};
    return snapshot;
}

void CResolvedUser::Forget() {
    CResolvedCache& cache = Cache();
    std::lock_guard<std::shared_mutex> g(cache.Mutex);
    cache.Entries.clear();
}
