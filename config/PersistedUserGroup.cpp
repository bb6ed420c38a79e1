#include "config/PersistedUserGroup.h"

#include <algorithm>

#include "config/PersistedAcl.h"
#include "config/PersistedUser.h"

using plib::TString;

namespace {
bool HoldsName(const std::vector<TString>& names, const TString& name) {
    for (const auto& n : names)
        if (n.EqualsNoCase(name)) return true;
    return false;
}
}  // namespace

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
    if (Name == CPersistedAcl::GetEveryoneName() && Restriction.IpRestriction.empty())
        Restriction.IpRestriction.insert(CIpRestrictionEntry(TString("*")));
}

bool CPersistedUserGroup::IsEveryone(const TString& groupName) {
    return groupName.EqualsNoCase(CPersistedAcl::GetEveryoneName());
}

bool CPersistedUserGroup::Fetch(const TString& name, CPersistedUserGroup& out) {
    return CBasePersistedObject<CPersistedUserGroup>::Fetch(name, out);
}

bool CPersistedUserGroup::IsMember(const TString& groupName, const TString& userName) {
    if (IsEveryone(groupName)) return true;
    CPersistedUserGroup group;
    if (!Fetch(groupName, group)) return false;
    return HoldsName(group.UserNames, userName);
}

std::vector<CPersistedUserGroup> CPersistedUserGroup::GetGroupsOfUser(const TString& userName) {
    std::vector<CPersistedUserGroup> all, result;
    CBasePersistedObject<CPersistedUserGroup>::FetchAll(all);
    bool haveEveryone = false;
    for (auto& g : all) {
        if (IsEveryone(g.Name)) {
            haveEveryone = true;
            result.push_back(g);
        } else if (HoldsName(g.UserNames, userName)) {
            result.push_back(g);
        }
    }
    if (!haveEveryone) {
        CPersistedUserGroup everyone;
        everyone.Name = CPersistedAcl::GetEveryoneName();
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
    list = cache;
    for (auto& g : list) {
        if (!IsEveryone(g.Name)) continue;
        g.UserNames.clear();
        for (const auto& u : users) g.UserNames.push_back(u.Name);
    }
    cache = list;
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
    everyone.Name = CPersistedAcl::GetEveryoneName();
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
    for (const auto& n : newNames)
        if (!HoldsName(oldNames, n)) added.push_back(n);
    for (const auto& n : oldNames)
        if (!HoldsName(newNames, n)) removed.push_back(n);
}
