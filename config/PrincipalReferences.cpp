#include "config/PrincipalReferences.h"

#include <algorithm>

using plib::TString;

namespace config {

namespace {

bool DropEntries(std::vector<CAclEntry>& entries, const TString& name) {
    const auto before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const CAclEntry& e) { return e.Name.EqualsNoCase(name); }),
                  entries.end());
    return entries.size() != before;
}

// Drops the records that the change left saying nothing.
void DropEmptied(std::vector<CPersistedAcl>& acls, const std::vector<bool>& touched) {
    size_t i = 0;
    acls.erase(std::remove_if(acls.begin(), acls.end(),
                              [&](const CPersistedAcl& a) { return touched[i++] && CPersistedAcl::IsDefault(a); }),
               acls.end());
}

}  // namespace

void DropUserReferences(const TString& userName, std::vector<CPersistedAcl>& acls,
                        std::vector<CPersistedUserGroup>& groups, bool& aclsChanged, bool& groupsChanged) {
    std::vector<bool> touched(acls.size(), false);
    for (size_t i = 0; i < acls.size(); ++i) {
        CPersistedAcl& acl = acls[i];
        bool changed = DropEntries(acl.Entries, userName);
        if (!acl.Owner.IsGroup && !acl.Owner.Name.IsEmpty() && acl.Owner.Name.EqualsNoCase(userName)) {
            acl.Owner = CAclPrincipal();
            changed = true;
        }
        touched[i] = changed;
        aclsChanged = aclsChanged || changed;
    }
    DropEmptied(acls, touched);
    for (auto& g : groups) {
        const auto before = g.UserNames.size();
        g.UserNames.erase(std::remove_if(g.UserNames.begin(), g.UserNames.end(),
                                         [&](const TString& n) { return n.EqualsNoCase(userName); }),
                          g.UserNames.end());
        groupsChanged = groupsChanged || g.UserNames.size() != before;
    }
}

bool DropGroupReferences(const TString& groupName, std::vector<CPersistedAcl>& acls) {
    std::vector<bool> touched(acls.size(), false);
    bool any = false;
    for (size_t i = 0; i < acls.size(); ++i) {
        CPersistedAcl& acl = acls[i];
        bool changed = DropEntries(acl.GroupEntries, groupName);
        if (acl.Owner.IsGroup && acl.Owner.Name.EqualsNoCase(groupName)) {
            acl.Owner = CAclPrincipal();
            changed = true;
        }
        touched[i] = changed;
        any = any || changed;
    }
    DropEmptied(acls, touched);
    return any;
}

bool RemoveGroupWithReferences(const TString& groupName) {
    const CPersistedAcl::CRecords& cachedAcls = CPersistedAcl::LoadAll();
    CPersistedAcl::CLock aclLock;
    CPersistedUserGroup::LoadAll();
    CPersistedUserGroup::CLock groupLock;
    CPersistedUserGroup stored;
    if (!CPersistedUserGroup::Fetch(groupName, stored)) return false;
    const std::vector<CPersistedAcl> before = cachedAcls;
    std::vector<CPersistedAcl> acls = before;
    const bool aclsChanged = DropGroupReferences(stored.Name, acls);
    if (aclsChanged && !CPersistedAcl::SaveAll(acls)) return false;
    if (!CPersistedUserGroup::Remove(stored.Name)) {
        if (aclsChanged) CPersistedAcl::SaveAll(before);
        return false;
    }
    Log(LOG_LOGIC, TString("Removing ACL references to group ") + stored.Name);
    return true;
}

}  // namespace config
