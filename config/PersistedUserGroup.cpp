#include "config/PersistedUserGroup.h"

#include <algorithm>
#include <map>
#include <set>

#include "config/PersistedUser.h"

using plib::TString;

void CPersistedUserGroup::Serialize(CXmlArchive& ar) {
    ar.Serialize(TString("Name"), Name);
    ar.SerializeStringList(TString("UserNames"), UserNames);
    ar.Serialize(TString("CurrentDiskUsage"), CurrentDiskUsage);
    ar.Serialize(TString("MaxGroupDiskUsage"), MaxGroupDiskUsage);
    ar.Serialize(TString("MaxPerUserDiskUsage"), MaxPerUserDiskUsage);
    if (ar.EnterElement(TString("Restriction"))) {
        Restriction.Serialize(ar);
        ar.LeaveElement();
    }
    ar.SerializeSet(TString("SiteCommand"), SiteCommand, &CPersistedSiteCommand::MakeFresh);
    if (Name == config::EveryoneName() && Restriction.IpRestriction.empty())
        Restriction.IpRestriction.insert(CIpRestrictionEntry(TString("*")));
}

bool CPersistedUserGroup::IsEveryone(const TString& groupName) {
    return config::IsEveryoneName(groupName);
}

bool CPersistedUserGroup::Fetch(const TString& name, CPersistedUserGroup& out) {
    return CBasePersistedObject<CPersistedUserGroup>::Fetch(name, out);
}

namespace {

// Positions in the group cache of the groups listing each user ("Everyone"
// is not listed: it holds every user). Read and rebuilt under the group
// store's lock; positions hold until the store's generation moves.
struct CMemberIndex {
    uint64_t Generation = ~uint64_t{0};
    const void* Cache = nullptr;
    std::map<TString, std::vector<size_t>, plib::TStringLessNoCase> GroupsOf;
};

CMemberIndex& MemberIndex() {
    static CMemberIndex* index = new CMemberIndex();  // kept to the end of the process
    return *index;
}

// The caller holds the group store's lock.
const std::vector<size_t>* GroupsListing(const std::vector<CPersistedUserGroup>& cache, const TString& userName) {
    CMemberIndex& index = MemberIndex();
    const uint64_t generation = CPersistedUserGroup::GetGeneration();
    if (index.Generation != generation || index.Cache != &cache) {
        index.GroupsOf.clear();
        for (size_t i = 0; i < cache.size(); ++i) {
            if (CPersistedUserGroup::IsEveryone(cache[i].Name)) continue;
            for (const auto& n : cache[i].UserNames) {
                auto& positions = index.GroupsOf[n];
                if (positions.empty() || positions.back() != i) positions.push_back(i);
            }
        }
        index.Generation = generation;
        index.Cache = &cache;
    }
    auto it = index.GroupsOf.find(userName);
    return it == index.GroupsOf.end() ? nullptr : &it->second;
}

CPersistedUserGroup WithoutMembers(const CPersistedUserGroup& g) {
    CPersistedUserGroup copy;
    copy.Name = g.Name;
    copy.CurrentDiskUsage = g.CurrentDiskUsage;
    copy.MaxGroupDiskUsage = g.MaxGroupDiskUsage;
    copy.MaxPerUserDiskUsage = g.MaxPerUserDiskUsage;
    copy.Restriction = g.Restriction;
    copy.SiteCommand = g.SiteCommand;
    return copy;
}

}  // namespace

bool CPersistedUserGroup::IsMember(const TString& groupName, const TString& userName) {
    if (IsEveryone(groupName)) return true;
    std::vector<CPersistedUserGroup>& cache = LoadAll();
    CLock lock;
    const std::vector<size_t>* positions = GroupsListing(cache, userName);
    if (!positions) return false;
    for (size_t i : *positions)
        if (cache[i].Name.EqualsNoCase(groupName)) return true;
    return false;
}

std::vector<CPersistedUserGroup> CPersistedUserGroup::GetGroupsOfUser(const TString& userName) {
    std::vector<CPersistedUserGroup>& cache = LoadAll();
    CLock lock;
    std::vector<size_t> picked;
    if (const std::vector<size_t>* positions = GroupsListing(cache, userName)) picked = *positions;
    // The cache is in name order: "Everyone" is one lookup too.
    auto everyoneIt = LowerBound(cache, config::EveryoneName());
    const bool haveEveryone = everyoneIt != cache.end() && IsEveryone(everyoneIt->Name);
    if (haveEveryone) picked.push_back(static_cast<size_t>(everyoneIt - cache.begin()));
    std::sort(picked.begin(), picked.end());
    std::vector<CPersistedUserGroup> result;
    result.reserve(picked.size() + 1);
    for (size_t i : picked) result.push_back(WithoutMembers(cache[i]));
    if (!haveEveryone) {
        CPersistedUserGroup everyone;
        everyone.Name = config::EveryoneName();
        result.push_back(everyone);
    }
    return result;
}

std::vector<CPersistedUserGroup>& CPersistedUserGroup::FetchAll(std::vector<CPersistedUserGroup>& list,
                                                                bool fillEveryone) {
    if (!fillEveryone) {
        CBasePersistedObject<CPersistedUserGroup>::FetchAll(list);
        return list;
    }
    // The user list first: the user store's lock comes before the group store's.
    std::vector<CPersistedUser> users;
    CPersistedUser::FetchAll(users);
    std::vector<CPersistedUserGroup>& cache = LoadAll();
    CLock lock;
    for (auto& g : cache) {
        if (!IsEveryone(g.Name)) continue;
        g.UserNames.clear();
        g.UserNames.reserve(users.size());
        for (const auto& u : users) g.UserNames.push_back(u.Name);
    }
    list = cache;
    return list;
}

void CPersistedUserGroup::AdjustDiskUsage(const std::vector<TString>& userNames, CPersistedUserGroup& group, bool add) {
    for (const auto& name : userNames) {
        CPersistedUser user;
        // The stored record: its counter lives there (accounts not yet stored have none).
        if (!CBasePersistedObject<CPersistedUser>::Fetch(name, user)) continue;
        group.CurrentDiskUsage = static_cast<int64_t>(
            add ? static_cast<uint64_t>(group.CurrentDiskUsage) + static_cast<uint64_t>(user.CurrentDiskUsage)
                : static_cast<uint64_t>(group.CurrentDiskUsage) - static_cast<uint64_t>(user.CurrentDiskUsage));
    }
}

bool CPersistedUserGroup::SaveWithUsage(CPersistedUserGroup& group, const TString& oldName) {
    TString key = oldName.IsEmpty() ? group.Name : oldName;
    CPersistedUserGroup stored;
    if (Fetch(key, stored)) {
        // Members' usage is read without the group lock held (users come first in the lock order).
        std::vector<TString> added, removed;
        DiffNameLists(stored.UserNames, group.UserNames, added, removed);
        CPersistedUserGroup delta;
        AdjustDiskUsage(added, delta, true);
        AdjustDiskUsage(removed, delta, false);
        LoadAll();
        CLock lock;
        if (!Fetch(key, stored)) return Save(group, oldName);
        group.CurrentDiskUsage = static_cast<int64_t>(static_cast<uint64_t>(stored.CurrentDiskUsage) +
                                                      static_cast<uint64_t>(delta.CurrentDiskUsage));
        return Save(group, oldName);
    }
    return Save(group, oldName);
}

std::vector<CPersistedSiteCommand> CPersistedUserGroup::DefaultSiteCommands() {
    // "/bin/sh -c" scripts. "%N", "%readfileN" and "%writefileN" mark the
    // client's N-th argument (a file it may read or write); the SITE handler
    // hands those values to the shell as positional parameters, so the
    // client's text never becomes part of the script.
    return {
        CPersistedSiteCommand(TString("NATIVEDIR"), TString("ls -la -- \"%readfile1\"")),
        CPersistedSiteCommand(TString("DATETIME"), TString("date '+%x %X'")),
        CPersistedSiteCommand(TString("ATTRIB"),
                              TString("[ -z \"%2\" ] || chmod \"%2\" -- \"%writefile1\" && ls -ld -- \"%writefile1\"")),
        CPersistedSiteCommand(TString("CACLS"), TString("[ -z \"%2\" ] || setfacl -m \"%2\" -- \"%writefile1\" && "
                                                        "getfacl -- \"%writefile1\"")),
        CPersistedSiteCommand(TString("COPY"), TString("printf 'copying %s into %s\\n' \"%readfile1\" \"%writefile2\" && "
                                                       "cp -- \"%readfile1\" \"%writefile2\"")),
        CPersistedSiteCommand(TString("FIND"), TString("printf 'searching for %s inside file %s\\n' \"%1\" \"%readfile2\" && "
                                                       "grep -n -F -- \"%1\" \"%readfile2\"")),
        CPersistedSiteCommand(TString("MKLINK"),
                              TString("printf 'creating a link %s pointing at %s\\n' \"%writefile2\" \"%readfile1\" && "
                                      "ln -s -- \"%readfile1\" \"%writefile2\"")),
    };
}

void CPersistedUserGroup::CreateDefaultGroups() {
    CPersistedUserGroup everyone;
    everyone.Name = config::EveryoneName();
    for (const auto& c : DefaultSiteCommands()) everyone.SiteCommand.insert(c);
    SaveWithUsage(everyone, TString());

    CPersistedUserGroup admins;
    admins.Name = GetAdministratorsName();
    admins.UserNames.push_back(CPersistedUser::GetAdministratorName());
    SaveWithUsage(admins, TString());
}

void DiffNameLists(const std::vector<TString>& oldNames, const std::vector<TString>& newNames,
                   std::vector<TString>& added, std::vector<TString>& removed) {
    added.clear();
    removed.clear();
    // Sets, as groups may list many thousands of users.
    const std::set<TString, plib::TStringLessNoCase> oldSet(oldNames.begin(), oldNames.end());
    const std::set<TString, plib::TStringLessNoCase> newSet(newNames.begin(), newNames.end());
    for (const auto& n : newNames)
        if (!oldSet.count(n)) added.push_back(n);
    for (const auto& n : oldNames)
        if (!newSet.count(n)) removed.push_back(n);
}
