#pragma once
// The tree nodes of one user and of one user group: tabbed pages whose tabs
// edit the parts of the record, with the commands to add a record of the
// same kind and to remove this one.
#include "admin/pages/TabbedResourcePage.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"

class CTabbedUserPropertiesPage : public CTabbedResourcePage<CPersistedUser> {
public:
    CTabbedUserPropertiesPage(CServerEntry server, const CPersistedUser& user);
    CTabbedUserPropertiesPage(CServerEntry server, CPersistedUser&& user, CListedRecord listed)
        : CTabbedResourcePage<CPersistedUser>(std::move(server), std::move(user), listed) {}

    // 144 for a built-in account, 154 for one of the machine's accounts.
    int GetImage() override;
    // "Add user", and "Remove user" for a built-in account.
    CMenuEntryList GetContextMenuEntries() override;
    plib::TString GetKindText() override { return plib::TString(u"user"); }

protected:
    void MakeSubPages() override;
};

class CTabbedUserGroupPropertiesPage : public CTabbedResourcePage<CPersistedUserGroup> {
public:
    CTabbedUserGroupPropertiesPage(CServerEntry server, const CPersistedUserGroup& group);
    CTabbedUserGroupPropertiesPage(CServerEntry server, CPersistedUserGroup&& group, CListedRecord listed)
        : CTabbedResourcePage<CPersistedUserGroup>(std::move(server), std::move(group), listed) {}

    int GetImage() override { return 164; }
    // "Add group", and "Remove group" unless the group is built in.
    CMenuEntryList GetContextMenuEntries() override;
    plib::TString GetKindText() override { return plib::TString(u"usergroup"); }

protected:
    void MakeSubPages() override;
};
