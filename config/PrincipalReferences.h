#pragma once
// What a removed or renamed user or group leaves behind in the other record types:
// access-control entries, ownerships and member lists. Every way of removing
// one goes through these, so a later principal of the same name inherits
// nothing.
#include <vector>

#include "config/PersistedAcl.h"
#include "config/PersistedUserGroup.h"

namespace config {

// On lists the caller holds: drops the user's entries and ownerships from
// the ACLs (a record left saying nothing goes) and its name from every
// member list. Names compare without regard to case. Each flag is set when
// its list changed.
void DropUserReferences(const plib::TString& userName, std::vector<CPersistedAcl>& acls,
                        std::vector<CPersistedUserGroup>& groups, bool& aclsChanged, bool& groupsChanged);
// The same on shared records: only those that name the user are copied and
// replaced, the others stay as they are.
void DropUserReferences(const plib::TString& userName, std::vector<CPersistedAcl::Ptr>& acls,
                        std::vector<CPersistedUserGroup::Ptr>& groups, bool& aclsChanged, bool& groupsChanged);
// The same for a group: its group entries and group ownerships.
bool DropGroupReferences(const plib::TString& groupName, std::vector<CPersistedAcl>& acls);

// Removes a stored group and its ACL references, under the ACL and group
// store locks (in that order); false when there is no such group or a write
// failed (then nothing changed).
bool RemoveGroupWithReferences(const plib::TString& groupName);

// Stores a group under the stored name oldName; when its name changed, its
// group entries and group ownerships follow it, under the same locks, so a
// later group of the old name inherits nothing. False when the store refuses
// the group or a write failed (then nothing changed).
bool SaveGroupWithReferences(const CPersistedUserGroup& group, const plib::TString& oldName);

}  // namespace config
