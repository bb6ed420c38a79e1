/*
 * Sets up the tabs and context menus for a user record and a user group record. The constructors
 * only pass the record to the base page; MakeSubPages runs once, when an operation first needs the
 * tabs, and builds them from m_Resource as it is then. After that the base page hands the record
 * on to them at each successful refresh or save. The menus wrap a fresh record in a page of the
 * same class and give it to AddResource.
 */
#include "admin/pages/TabbedUserPages.h"

#include "admin/pages/GeneralUserGroupPropertiesPage.h"
#include "admin/pages/GeneralUserPropertiesPage.h"
#include "admin/pages/IpRestrictionsPage.h"
#include "admin/pages/QuotaSubPage.h"
#include "admin/pages/SiteCommandsPage.h"
#include "admin/shell/kit/Localization.h"

using plib::TString;

namespace {

TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }

// Not passed through Tr, because it is stored in and compared with AccountType rather than
// displayed.
const TString kBuiltIn(u"Built-in");

}  // namespace

CTabbedUserPropertiesPage::CTabbedUserPropertiesPage(CServerEntry server, const CPersistedUser& user)
    : CTabbedResourcePage<CPersistedUser>(server, user) {}

// The base sets its made flag before calling this, so the EnsureSubPages inside AddSubPage returns
// at once instead of recursing. The order of the calls is the tab order, and LastSelectedTab
// remembers a tab by that index.
void CTabbedUserPropertiesPage::MakeSubPages() {
    const CServerEntry& server = m_Server;
    const CPersistedUser& user = m_Resource;
    AddSubPage(std::make_shared<CGeneralUserPropertiesPage>(server, user));
    AddSubPage(std::make_shared<CQuotaSubPage<CPersistedUser>>(server, user));
    AddSubPage(std::make_shared<CIpRestrictionsPage<CPersistedUser>>(
        server, user,
        Tr(u"Note: After the user has authenticated, his IP is checked to match his username restrictions, groups "
           u"restrictions are checked if \"Inherit restrictions\" checkbox is set.")));
    AddSubPage(std::make_shared<CSiteCommandsPage<CPersistedUser>>(server, user));
}

int CTabbedUserPropertiesPage::GetImage() { return m_Resource.AccountType == kBuiltIn ? 144 : 154; }

CMenuEntryList CTabbedUserPropertiesPage::GetContextMenuEntries() {
    CPersistedUser user;
    user.Name = Tr(u"New user");
    user.AccountType = kBuiltIn;
    // The lambda's copy of the pointer keeps the new page alive until the command runs; the bare
    // this means the entries must not outlive the current page.
    auto page = std::make_shared<CTabbedUserPropertiesPage>(m_Server, user);
    CMenuEntryList entries;
    entries.emplace_back(Tr(u"Add user"), Tr(u"Add a new user"), [this, page] { AddResource(page); });
    // An account of the machine is not removed from here.
    if (m_Resource.AccountType == kBuiltIn)
        entries.emplace_back(Tr(u"Remove user"), Tr(u"Remove selected user"), [this] { Remove(); });
    return entries;
}

CTabbedUserGroupPropertiesPage::CTabbedUserGroupPropertiesPage(CServerEntry server, const CPersistedUserGroup& group)
    : CTabbedResourcePage<CPersistedUserGroup>(server, group) {}

void CTabbedUserGroupPropertiesPage::MakeSubPages() {
    const CServerEntry& server = m_Server;
    const CPersistedUserGroup& group = m_Resource;
    AddSubPage(std::make_shared<CGeneralUserGroupPropertiesPage>(server, group));
    AddSubPage(std::make_shared<CQuotaSubPage<CPersistedUserGroup>>(server, group));
    AddSubPage(std::make_shared<CIpRestrictionsPage<CPersistedUserGroup>>(
        server, group,
        Tr(u"Note: After the user belonging to this group has authenticated, his IP is checked to match restrictions "
           u"specified here if the user is set to inherit IP restrictions.")));
    AddSubPage(std::make_shared<CSiteCommandsPage<CPersistedUserGroup>>(server, group));
}

CMenuEntryList CTabbedUserGroupPropertiesPage::GetContextMenuEntries() {
    CPersistedUserGroup group;
    group.Name = Tr(u"New group");
    auto page = std::make_shared<CTabbedUserGroupPropertiesPage>(m_Server, group);
    CMenuEntryList entries;
    entries.emplace_back(Tr(u"Add group"), Tr(u"Add a new user group"), [this, page] { AddResource(page); });
    // Compared with the untranslated names; for either of them the menu holds the add entry alone.
    if (m_Resource.Name != TString(u"Everyone") && m_Resource.Name != TString(u"Administrators"))
        entries.emplace_back(Tr(u"Remove group"), Tr(u"Remove selected user group"), [this] { Remove(); });
    return entries;
}
