#pragma once
// A server's node in the options tree: one page whose form holds a tab
// window with one sub-page per tab, all over the server's settings record.
// The host alone talks to the server and hands the record to its tabs.
#include <QPointer>

#include "admin/pages/IpRestrictionsPage.h"

#include <QTabWidget>

class CTabbedServerPropertiesPage : public CWexaFtpAdminResourcePage<CRuntimeServerSettings> {
public:
    enum { kDialogId = 167, kTabs = 1072 };
    using CSubPage = CWexaFtpAdminResourcePage<CRuntimeServerSettings>;

    explicit CTabbedServerPropertiesPage(CServerEntry server);

    // The server's name ("localhost", "localhost#2", a host and port).
    plib::TString GetName() override;
    void CreatePageWindow() override;
    void Reload() override;
    bool Save() override;
    bool CanLeave() override;
    CMenuEntryList GetContextMenuEntries() override { return MenuEntries; }
    plib::TString GetKindName() override { return plib::TString(u"server"); }

    void ExchangeRecord(CRuntimeServerSettings& record) override;
    bool Validate(CRuntimeServerSettings& record) override;

    CIpRestrictionsPage& GetRestrictionsPage() { return *m_Restrictions; }
    QTabWidget* GetTabWidget() const { return m_Tabs; }

    CMenuEntryList MenuEntries;

private:
    void HandRecordToTabs();

    std::shared_ptr<CIpRestrictionsPage> m_Restrictions;
    std::vector<std::shared_ptr<CSubPage>> m_SubPages;
    std::vector<QPointer<QWidget>> m_SubForms;
    QPointer<QTabWidget> m_Tabs;
};

// The tab chosen last, shared by the property pages of all servers.
unsigned& LastServerTabIndex();
