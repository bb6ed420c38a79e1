#pragma once
// A server's node in the options tree: a tabbed page over the server's
// settings record.
#include <memory>

#include "admin/pages/IpRestrictionsPage.h"
#include "admin/pages/TabbedResourcePage.h"

class CTabbedServerPropertiesPage : public CTabbedResourcePage<CRuntimeServerSettings> {
public:
    explicit CTabbedServerPropertiesPage(CServerEntry server);

    // The server's name ("localhost", "localhost#2", a host and port).
    plib::TString GetName() override;
    CMenuEntryList GetContextMenuEntries() override { return m_MenuEntries; }
    plib::TString GetKindText() override { return plib::TString(u"server"); }

    CIpRestrictionsPage& GetRestrictionsPage() { return *m_Restrictions; }

    CMenuEntryList m_MenuEntries;

private:
    std::shared_ptr<CIpRestrictionsPage> m_Restrictions;
};
