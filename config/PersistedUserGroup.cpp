/*
 * Stores user groups and answers which groups a user belongs to. Membership questions go through
 * an index from user name to positions in the cached group list, rebuilt when the store's
 * definition generation has changed. "Everyone" is kept out of that index and added by the
 * lookups, since it holds every user whether or not it is stored. SaveWithUsage keeps a group's
 * disk usage counter in step with its member list. Code needing both stores reads the users before
 * it locks the groups.
 */
#include "config/PersistedUserGroup.h"

#include <algorithm>
#include <map>
#include <mutex>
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
    // Must come after the restriction has been read. An "Everyone" group without address entries
    // gets the single entry "*"; one that has entries keeps them unchanged. This runs when storing
    // as well, so the entry is then added to the object being written.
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
// is not listed: it holds every user). Positions hold until the store's
// definitions change: counters replace records where they stand.
struct CMemberIndex {
    // Taken only while the caller already holds a group store lock, so that lock comes first in
    // the order.
    std::mutex Mutex;  // readers of the store share its lock: the index has its own
    // Starts at the largest value, which a store's counter is not expected to hold, so the first
    // query builds the index.
    uint64_t Generation = ~uint64_t{0};
    std::map<TString, std::vector<size_t>, plib::TStringLessNoCase> GroupsOf;
};

CMemberIndex& MemberIndex() {
    static CMemberIndex* index = new CMemberIndex();  // kept to the end of the process
    return *index;
}

// The caller holds one of the group store's locks.
std::vector<size_t> GroupsListing(const CPersistedUserGroup::CRecords& cache, const TString& userName) {
    CMemberIndex& index = MemberIndex();
    std::lock_guard<std::mutex> g(index.Mutex);
    const uint64_t generation = CPersistedUserGroup::GetDefinitionGeneration();
    if (index.Generation != generation) {
        index.GroupsOf.clear();
        for (size_t i = 0; i < cache.size(); ++i) {
            if (CPersistedUserGroup::IsEveryone(cache[i].Name)) continue;
            for (const auto& n : cache[i].UserNames) {
                auto& positions = index.GroupsOf[n];
                // Groups are walked in order, so a repeated name in one group can only match the
                // last position: if group 3 lists "ann", "bob" and "Ann", the entry for "ann"
                // receives 3 once.
                if (positions.empty() || positions.back() != i) positions.push_back(i);
            }
        }
        index.Generation = generation;
    }
    auto it = index.GroupsOf.find(userName);
    return it == index.GroupsOf.end() ? std::vector<size_t>() : it->second;
}

// Leaves out the member list, which can be very long. Since the fields are copied one by one, a
// field added to the class has to be added here, or GetGroupsOfUser returns its default value.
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
    // Answered without looking at the store, so it holds for names that have no user record too.
    if (IsEveryone(groupName)) return true;
    const CRecords& cache = LoadAll();
    CReadLock lock;
    for (size_t i : GroupsListing(cache, userName))
        if (cache[i].Name.EqualsNoCase(groupName)) return true;
    return false;
}

std::vector<CPersistedUserGroup> CPersistedUserGroup::GetGroupsOfUser(const TString& userName) {
    const CRecords& cache = LoadAll();
    CReadLock lock;
    std::vector<size_t> picked = GroupsListing(cache, userName);
    // The cache is in name order: "Everyone" is one lookup too.
    auto everyoneIt = LowerBound(cache, config::EveryoneName());
    const bool haveEveryone = everyoneIt != cache.end() && IsEveryone(everyoneIt->Name);
    if (haveEveryone) picked.push_back(static_cast<size_t>(everyoneIt - cache.begin()));
    // Puts "Everyone" back into name order: positions 0 and 5 with "Everyone" at 3 become 0, 3, 5.
    // It cannot appear twice, as the index leaves it out.
    std::sort(picked.begin(), picked.end());
    std::vector<CPersistedUserGroup> result;
    result.reserve(picked.size() + 1);
    for (size_t i : picked) result.push_back(WithoutMembers(cache[i]));
    // No stored "Everyone": a default one is appended, so the result is not empty even for an
    // unknown user.
    if (!haveEveryone) {
        CPersistedUserGroup everyone;
        everyone.Name = config::EveryoneName();
        result.push_back(everyone);
    }
    return result;
}

// Unlike GetGroupsOfUser, this hands out the cached records themselves, member lists included.
// Callers must treat them as read-only, because other threads may be using the same objects.
std::vector<CPersistedUserGroup::Ptr> CPersistedUserGroup::GetSharedGroupsOfUser(const TString& userName) {
    const CRecords& cache = LoadAll();
    CReadLock lock;
    std::vector<size_t> picked = GroupsListing(cache, userName);
    const std::vector<Ptr>& list = cache.Pointers();
    auto everyoneIt = LowerBound(list, config::EveryoneName());
    const bool haveEveryone = everyoneIt != list.end() && IsEveryone((*everyoneIt)->Name);
    if (haveEveryone) picked.push_back(static_cast<size_t>(everyoneIt - list.begin()));
    std::sort(picked.begin(), picked.end());
    std::vector<Ptr> result;
    result.reserve(picked.size() + 1);
    for (size_t i : picked) result.push_back(list[i]);
    if (!haveEveryone) {
        // One default record made on first use and shared by all later callers.
        static const Ptr everyone = [] {
            auto g = std::make_shared<CPersistedUserGroup>();
            g->Name = config::EveryoneName();
            return g;
        }();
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
    std::vector<CPersistedUser::Ptr> users;
    CPersistedUser::FetchAllShared(users);
    LoadAll();
    CLock lock;
    for (Ptr& g : CachedList()) {
        if (!IsEveryone(g->Name)) continue;
        // Members are no definition of "Everyone": only its copy changes.
        auto filled = std::make_shared<CPersistedUserGroup>(*g);
        filled->UserNames.clear();
        filled->UserNames.reserve(users.size());
        for (const auto& u : users) filled->UserNames.push_back(u->Name);
        // The copy takes the same slot, so positions held by the member index stay right, and
        // threads holding the old record keep an unchanged object.
        g = std::move(filled);
    }
    Store().Generation.fetch_add(1, std::memory_order_acq_rel);
    // Copied while the lock is still held, so the caller gets exactly the list that was just
    // filled.
    list = LoadAll();
    return list;
}

void CPersistedUserGroup::AdjustDiskUsage(const std::vector<TString>& userNames, CPersistedUserGroup& group, bool add) {
    for (const auto& name : userNames) {
        // The stored record: its counter lives there (accounts not yet stored have none).
        CPersistedUser::Ptr user = CBasePersistedObject<CPersistedUser>::Get(name);
        if (!user) continue;
        // The sums are done unsigned because signed overflow is undefined in C++. Starting at 0,
        // subtracting a usage of 300 wraps around and converts back to -300, so a delta may be
        // negative.
        group.CurrentDiskUsage = static_cast<int64_t>(
            add ? static_cast<uint64_t>(group.CurrentDiskUsage) + static_cast<uint64_t>(user->CurrentDiskUsage)
                : static_cast<uint64_t>(group.CurrentDiskUsage) - static_cast<uint64_t>(user->CurrentDiskUsage));
    }
}

bool CPersistedUserGroup::SaveWithUsage(CPersistedUserGroup& group, const TString& oldName) {
    // When renaming, the record is still stored under its old name, so that name is the key for
    // the lookup.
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
        // Read again under the lock, because the counter may have moved since the first lookup.
        // The caller's own counter is replaced by stored value plus delta: with 1000 stored, a
        // joining member using 200 and a leaving one using 300, the result is 900. If the group
        // has vanished meanwhile, it is saved as passed in.
        if (!Fetch(key, stored)) return Save(group, oldName);
        group.CurrentDiskUsage = static_cast<int64_t>(static_cast<uint64_t>(stored.CurrentDiskUsage) +
                                                      static_cast<uint64_t>(delta.CurrentDiskUsage));
        return Save(group, oldName);
    }
    return Save(group, oldName);
}

// In ATTRIB and CACLS the shell reads "a || b && c" from left to right. With no second argument
// the change is skipped and the listing still runs; with one, the listing runs only if the change
// succeeded. So "notes.txt 640" first sets the mode and then shows it, while "notes.txt" alone
// just shows it.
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
    // The empty old name means the group is looked up under its own name. If it is already stored,
    // its contents are replaced while its usage counter is carried over.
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
    // Names compare without regard to case: from "ann", "bob" to "Bob", "cid", the added name is
    // "cid" and the removed one "ann". A change of case alone counts as neither. The loops walk
    // the lists and not the sets, so the results keep the callers' order and spelling.
    for (const auto& n : newNames)
        if (!oldSet.count(n)) added.push_back(n);
    for (const auto& n : oldNames)
        if (!newSet.count(n)) removed.push_back(n);
}
