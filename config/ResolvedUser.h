#pragma once
// What a logon works out about a user once: its record, its groups and its
// SITE commands with the groups' merged in. Shared as an immutable snapshot
// that holds until the user or group records change, so that commands and
// transfers read it without looking the records up again.
#include <memory>
#include <vector>

#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"

struct CResolvedUser {
    CPersistedUser User;
    // The stored groups listing the user and "Everyone" (GetGroupsOfUser).
    std::vector<CPersistedUserGroup> Groups;
    // The user's own commands, then its groups' (the first of a name stays);
    // only the user's own when it does not inherit them.
    CSiteCommandSet SiteCommands;

    // Null when there is no such user.
    static std::shared_ptr<const CResolvedUser> Resolve(const plib::TString& userName);
    // Drops every kept snapshot (tests; a data folder change).
    static void Forget();
};
