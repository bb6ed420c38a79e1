#include "admin/pages/ServerPropertiesPage.h"

#include "admin/shell/kit/Localization.h"

using plib::TString;

CTabbedServerPropertiesPage::CTabbedServerPropertiesPage(CServerEntry server)
    : CTabbedResourcePage<CRuntimeServerSettings>(server, CRuntimeServerSettings()) {
    m_Restrictions = std::make_shared<CIpRestrictionsPage>(
        server, Localization::TranslateText(TString(
                    u"Note: When a user connects, his IP is validated against this IP restriction list if the access "
                    u"point he is connecting through is set to inherit restrictions.")));
    AddSubPage(m_Restrictions);
}

TString CTabbedServerPropertiesPage::GetName() { return m_Server ? m_Server->Name : TString(); }
