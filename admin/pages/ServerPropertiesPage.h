#pragma once
// A server's node in the options tree: a tabbed page over the server's
// settings record that, when expanded, builds the server's categories and
// pages below it and its context menu.
#include <functional>
#include <memory>

#include "admin/pages/IpRestrictionsPage.h"
#include "admin/pages/TabbedResourcePage.h"

class CTabbedServerPropertiesPage : public CTabbedResourcePage<CRuntimeServerSettings>,
                                    public std::enable_shared_from_this<CTabbedServerPropertiesPage> {
public:
    CTabbedServerPropertiesPage(CServerEntry server, bool isLocalInstance);

    // The server's name ("localhost", "localhost#2", a host and port).
    plib::TString GetName() override;
    int GetImage() override { return 143; }
    // Fetches the settings, then builds the children and the menu; false
    // (no children, only the server-list entries) when the fetch fails.
    bool LoadChildren(COptionsPageList& out) override;
    CMenuEntryList GetContextMenuEntries() override { return m_MenuEntries; }
    // The children are listed when the node is first expanded or shown.
    bool LoadChildrenOnAdd() override { return false; }
    plib::TString GetKindText() override { return plib::TString(u"server"); }

    // The listings of the "Users" and "User Groups" categories.
    // early: takes the first pages of a long list while the rest is read.
    using CEarlyPages = std::function<void(const COptionsPageList&)>;
    bool ListUsers(COptionsPageList& out, const CEarlyPages& early = nullptr);
    bool ListUserGroups(COptionsPageList& out, const CEarlyPages& early = nullptr);
    bool ListAccessPoints(COptionsPageList& out);
    // Forgets the login and collapses the node; expanding it logs on again.
    void OnDisconnect();

    CIpRestrictionsPage<CRuntimeServerSettings>& GetRestrictionsPage() { return *m_Restrictions; }
    bool IsLocalInstance() const { return m_IsLocalInstance; }

    // The server-list entries of one server ("Delete server", ...) and the
    // entries that add servers; the shell's server list installs them.
    using CServerListEntriesBuilder =
        std::function<CMenuEntryList(const CServerEntry& server, bool isLocalInstance, const COptionsPageWeak& node)>;
    static CServerListEntriesBuilder& ServerListEntries();
    static std::function<CMenuEntryList()>& AddServerEntries();

    CMenuEntryList m_MenuEntries;
    COptionsPageList m_ChildPages;
    bool m_IsLocalInstance = false;

private:
    template <class TRecord, class TPage>
    bool ListRecords(COptionsPageList& out, std::function<COptionsPagePtr(const TRecord&)> makePage = nullptr,
                     const CEarlyPages& early = nullptr);
    bool BuildChildren();
    void AppendServerListEntries();

    std::shared_ptr<CIpRestrictionsPage<CRuntimeServerSettings>> m_Restrictions;
};
