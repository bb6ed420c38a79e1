/*
 * Keeps access-control records and group member lists in step when a user or group is removed or
 * renamed. The drop functions edit lists in memory and leave saving to the caller, whereas the two
 * WithReferences functions load, lock and save the stores themselves. These two take the ACL lock
 * before the group lock, write one store and then the other, and write the first one back if the
 * second write fails.
 */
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
    // The counter pairs each record with its flag, so it relies on remove_if testing the records
    // once each from front to back. It stands left of && so that it moves on for untouched records
    // too. An untouched record stays even if it is default.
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
        // A group may bear the user's name, so only a user owner counts. The empty check keeps an
        // ownerless record from matching an empty userName.
        if (!acl.Owner.IsGroup && !acl.Owner.Name.IsEmpty() && acl.Owner.Name.EqualsNoCase(userName)) {
            acl.Owner = CAclPrincipal();
            changed = true;
        }
        touched[i] = changed;
        // The flags are only ever raised, so the caller has to set both to false beforehand.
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

void DropUserReferences(const TString& userName, std::vector<CPersistedAcl::Ptr>& acls,
                        std::vector<CPersistedUserGroup::Ptr>& groups, bool& aclsChanged, bool& groupsChanged) {
    auto names = [&](const TString& n) { return n.EqualsNoCase(userName); };
    // The next free slot, to which surviving records slide down. With three records of which the
    // second ends up default, the third moves from slot 2 to slot 1 and the list is cut to two.
    size_t kept = 0;
    for (size_t i = 0; i < acls.size(); ++i) {
        const CPersistedAcl& acl = *acls[i];
        const bool owner = !acl.Owner.IsGroup && !acl.Owner.Name.IsEmpty() && names(acl.Owner.Name);
        const bool entry = std::any_of(acl.Entries.begin(), acl.Entries.end(),
                                       [&](const CAclEntry& e) { return names(e.Name); });
        if (owner || entry) {
            auto changed = std::make_shared<CPersistedAcl>(acl);
            DropEntries(changed->Entries, userName);
            if (owner) changed->Owner = CAclPrincipal();
            aclsChanged = true;
            if (CPersistedAcl::IsDefault(*changed)) continue;  // left saying nothing
            acls[i] = std::move(changed);
        }
        if (kept != i) acls[kept] = std::move(acls[i]);
        ++kept;
    }
    acls.resize(kept);
    for (auto& g : groups) {
        if (std::none_of(g->UserNames.begin(), g->UserNames.end(), names)) continue;
        auto changed = std::make_shared<CPersistedUserGroup>(*g);
        changed->UserNames.erase(std::remove_if(changed->UserNames.begin(), changed->UserNames.end(), names),
                                 changed->UserNames.end());
        g = std::move(changed);
        groupsChanged = true;
    }
}

bool DropGroupReferences(const TString& groupName, std::vector<CPersistedAcl>& acls) {
    std::vector<bool> touched(acls.size(), false);
    bool any = false;
    for (size_t i = 0; i < acls.size(); ++i) {
        CPersistedAcl& acl = acls[i];
        // Only GroupEntries are searched: a user entry of the same name belongs to another
        // principal and stays.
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
    // Held from the read to the last write, because SaveAll is given the whole list and would
    // overwrite an ACL change saved in between.
    CPersistedAcl::CLock aclLock;
    CPersistedUserGroup::LoadAll();
    CPersistedUserGroup::CLock groupLock;
    CPersistedUserGroup stored;
    if (!CPersistedUserGroup::Fetch(groupName, stored)) return false;
    // A copy rather than the cache reference, because it has to outlast the first SaveAll to undo
    // it if Remove fails.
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

bool SaveGroupWithReferences(const CPersistedUserGroup& group, const TString& oldName) {
    {
        // Not a rename: the group save, which keeps the disk usage the
        // server counted rather than the one the request carries.
        CPersistedUserGroup stored;
        // With an empty oldName, no group stored under it, or an unchanged name, there is no ACL
        // reference to move and only the group is written.
        if (oldName.IsEmpty() || !CPersistedUserGroup::Fetch(oldName, stored) || stored.Name == group.Name) {
            CPersistedUserGroup saved = group;
            return CPersistedUserGroup::SaveWithUsage(saved, oldName);
        }
    }
    const CPersistedAcl::CRecords& cachedAcls = CPersistedAcl::LoadAll();
    CPersistedAcl::CLock aclLock;
    CPersistedUserGroup::LoadAll();
    CPersistedUserGroup::CLock groupLock;
    CPersistedUserGroup stored;
    // Asked again because the first check ran before the locks were taken, and the group may have
    // been renamed or removed since.
    if (oldName.IsEmpty() || !CPersistedUserGroup::Fetch(oldName, stored) || stored.Name == group.Name)
        return CPersistedUserGroup::Save(group, oldName);
    // Compared as the membership check compares them; a user entry of the
    // same name is another principal.
    std::vector<CPersistedAcl> acls = cachedAcls;
    bool aclsChanged = false;
    for (auto& acl : acls) {
        bool changed = false;
        for (auto& e : acl.GroupEntries)
            if (e.Name.EqualsNoCase(stored.Name)) {
                e.Name = group.Name;
                changed = true;
            }
        if (acl.Owner.IsGroup && acl.Owner.Name.EqualsNoCase(stored.Name)) {
            acl.Owner.Name = group.Name;
            changed = true;
        }
        // The new name may sort elsewhere, so a changed record is put back in order.
        if (changed) acl.SortEntries();
        aclsChanged = aclsChanged || changed;
    }
    // The group first: the store refuses a rename onto another group's name
    // before anything is written.
    if (!CPersistedUserGroup::Save(group, oldName)) return false;
    if (aclsChanged && !CPersistedAcl::SaveAll(acls)) {
        // Undoes the rename with the record fetched under the locks. The group is stored as
        // group.Name by now, so that is the old name here.
        CPersistedUserGroup::Save(stored, group.Name);
        return false;
    }
    Log(LOG_LOGIC, TString("Group ") + stored.Name + TString(" was renamed to ") + group.Name +
                       TString(", updating ACL references"));
    return true;
}

}  // namespace config
