#include "admin/pages/ServerPropertiesPage.h"

#include <QTabWidget>
#include <QVBoxLayout>

#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/ProfUISDlg.h"

using plib::TString;

unsigned& LastServerTabIndex() {
    static unsigned index = 0;
    return index;
}

CTabbedServerPropertiesPage::CTabbedServerPropertiesPage(CServerEntry server)
    : CSubPage(server, CRuntimeServerSettings()) {
    m_Record.Name = m_WorkingCopy.Name = CPersistedWexaFtpSettings::GetSettingsName();
    m_HasData = false;
    m_Restrictions = std::make_shared<CIpRestrictionsPage>(
        server, Localization::TranslateText(TString(
                    u"Note: When a user connects, his IP is validated against this IP restriction list if the access "
                    u"point he is connecting through is set to inherit restrictions.")));
    m_SubPages.push_back(m_Restrictions);
}

TString CTabbedServerPropertiesPage::GetName() { return m_Server ? m_Server->Name : TString(); }

void CTabbedServerPropertiesPage::CreatePageWindow() {
    auto* form = new ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(kDialogId, nullptr);
    auto* layout = new QVBoxLayout(form);
    auto* tabs = new QTabWidget(form);
    plib::SetControlId(tabs, kTabs);
    layout->addWidget(tabs);
    m_Tabs = tabs;
    m_SubForms.clear();
    QWidget* restrictions = m_Restrictions->CreateForm(tabs);
    tabs->addTab(restrictions, ToQString(m_Restrictions->GetName()));
    m_SubForms.push_back(restrictions);
    if (LastServerTabIndex() < static_cast<unsigned>(tabs->count())) tabs->setCurrentIndex(static_cast<int>(LastServerTabIndex()));
    QObject::connect(tabs, &QTabWidget::currentChanged, tabs, [](int index) {
        if (index >= 0) LastServerTabIndex() = static_cast<unsigned>(index);
    });
    SetPageWindow(form);
}

void CTabbedServerPropertiesPage::HandRecordToTabs() {
    for (auto& page : m_SubPages) {
        page->m_Record = m_Record;
        page->m_WorkingCopy = m_Record;
    }
}

void CTabbedServerPropertiesPage::Reload() {
    if (ReloadRecord()) HandRecordToTabs();
}

bool CTabbedServerPropertiesPage::Save() {
    if (!CSubPage::Save()) return false;
    HandRecordToTabs();
    return true;
}

bool CTabbedServerPropertiesPage::CanLeave() {
    for (auto& page : m_SubPages) {
        page->m_IsNew = m_IsNew;
        if (!page->CanLeave()) return false;
    }
    return CSubPage::CanLeave();
}

void CTabbedServerPropertiesPage::ExchangeRecord(CRuntimeServerSettings& record) {
    for (size_t i = 0; i < m_SubPages.size(); ++i) {
        if (i >= m_SubForms.size() || !m_SubForms[i]) break;
        CSubPage& page = *m_SubPages[i];
        const bool own = &record == &m_Record;
        if (own) {
            page.m_Record = record;
            page.m_WorkingCopy = record;
        }
        page.m_Saving = m_Saving;
        page.m_Exchanging = m_Exchanging;
        page.m_HasData = m_HasData;
        page.m_IsNew = m_IsNew;
        page.ExchangeRecord(own ? page.m_Record : record);
        page.m_Exchanging = false;
        if (own) record = page.m_Record;
    }
}

bool CTabbedServerPropertiesPage::Validate(CRuntimeServerSettings& record) {
    for (size_t i = 0; i < m_SubPages.size(); ++i) {
        if (m_SubPages[i]->Validate(record)) continue;
        if (m_Tabs) {
            m_Tabs->setCurrentIndex(static_cast<int>(i));
            m_Tabs->repaint();
        }
        return false;
    }
    return true;
}
