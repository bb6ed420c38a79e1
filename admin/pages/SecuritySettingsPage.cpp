/*
 * Lets an administrator choose which kinds of accounts a server accepts, through three radio
 * buttons. CreatePageWindow builds the buttons and gives them the control ids by which DoExchange
 * finds them again. DoExchange works in both directions: while the page loads it ticks the button
 * GetAccountTypeButton picks, otherwise it rebuilds the record's AccountTypes from the ticked
 * button. Save stores the record through the base page and then calls the parent's InvalidateAll
 * hook.
 */
#include "admin/pages/SecuritySettingsPage.h"

#include <QGroupBox>
#include <QRadioButton>
#include <QVBoxLayout>

#include "admin/pages/PageText.h"

using plib::TString;
using pagetext::QTr;
using pagetext::Tr;

namespace {
// The base page takes its record by way of the constructor, so the settings name has to be filled
// in before that.
CPersistedSecuritySettings NamedRecord() {
    CPersistedSecuritySettings record;
    record.Name = CPersistedSecuritySettings::GetSettingsName();
    return record;
}
}  // namespace

CSecuritySettingsDialog::CSecuritySettingsDialog(CServerEntry server)
    : CWexaFtpAdminResourcePage<CPersistedSecuritySettings>(std::move(server), NamedRecord()) {}

CSecuritySettingsDialog::~CSecuritySettingsDialog() = default;

TString CSecuritySettingsDialog::GetName() { return Tr(u"Security"); }

void CSecuritySettingsDialog::CreatePageWindow() {
    auto* form = new CPageForm(kDialogId, nullptr);
    m_Form = form;
    auto* layout = new QVBoxLayout(form);
    auto* group = new QGroupBox(QTr(u"Accounts to use:"), form);
    auto* inner = new QVBoxLayout(group);
    const struct {
        int id;
        const char16_t* text;
        const char16_t* tip;
    } buttons[] = {
        {kBuiltIn, u"Built-in", u"Use only Wexa FTP accounts created through Wexa FTP Administrator."},
        {kWindows, u"System accounts", u"Use only the system's own user accounts, checked by the system's password service."},
        {kBoth, u"Both",
         u"Use both system and Wexa FTP accounts.\r\nIf a system account and a Wexa FTP account have the same "
         u"username, the Wexa FTP account will be used."},
    };
    for (const auto& b : buttons) {
        auto* radio = new QRadioButton(QTr(b.text), group);
        // DoExchange looks the button up by this id and passes over a button it cannot find.
        plib::SetControlId(radio, b.id);
        inner->addWidget(radio);
        form->AddToolTip(radio, Tr(b.tip));
    }
    group->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    layout->addWidget(group);
    layout->addStretch();
    SetPageWindow(form);
}

// Two entries are tested for first, because a record with both kinds would also pass the built-in
// test: both names give 1058, Windows alone gives 1057, an empty set gives 0.
int CSecuritySettingsDialog::GetAccountTypeButton(const CPersistedSecuritySettings& record) {
    if (record.AccountTypes.size() == 2) return kBoth;
    if (CPersistedSecuritySettings::IsAccountTypeEnabled(record, CPersistedSecuritySettings::GetBuiltInAccountType()))
        return kBuiltIn;
    if (CPersistedSecuritySettings::IsAccountTypeEnabled(record, CPersistedSecuritySettings::GetWindowsAccountType()))
        return kWindows;
    return 0;
}

void CSecuritySettingsDialog::DoExchange(CPersistedSecuritySettings& record) {
    auto radio = [this](int id) { return pagetext::Item<QRadioButton>(GetPageWindow(), id); };
    if (IsLoading()) {
        const int chosen = GetAccountTypeButton(record);
        // When chosen is 0 no id matches, so the three buttons all end up unticked.
        for (int id : {kBoth, kWindows, kBuiltIn}) {
            QRadioButton* button = radio(id);
            if (!button) continue;
            // An exclusive radio button cannot be unchecked otherwise.
            button->setAutoExclusive(false);
            button->setChecked(id == chosen);
            button->setAutoExclusive(true);
        }
        return;
    }
    // Cleared first so that a kind switched off does not stay in the record; with no button ticked
    // the set remains empty.
    record.AccountTypes.clear();
    const TString builtIn = CPersistedSecuritySettings::GetBuiltInAccountType();
    const TString windows = CPersistedSecuritySettings::GetWindowsAccountType();
    if (radio(kBuiltIn) && radio(kBuiltIn)->isChecked()) {
        record.AccountTypes.insert(builtIn);
    } else if (radio(kWindows) && radio(kWindows)->isChecked()) {
        record.AccountTypes.insert(windows);
    } else if (radio(kBoth) && radio(kBoth)->isChecked()) {
        record.AccountTypes.insert(builtIn);
        record.AccountTypes.insert(windows);
    }
}

// An unmodified page counts as saved and leaves the other pages alone. The parent is told after
// the base Save has succeeded, so pages are not invalidated for a change that was refused.
bool CSecuritySettingsDialog::Save() {
    if (!IsModified()) return true;
    if (!CWexaFtpAdminResourcePage<CPersistedSecuritySettings>::Save()) return false;
    COptionsPagePtr parent = Parent.lock();
    if (!parent) {
        resourcepage::LogAssertion(TString(u"CSecuritySettingsDialog::Save"), "ParentPage");
        return false;
    }
    // The accounts the server offers may have changed.
    if (parent->InvalidateAll) parent->InvalidateAll();
    return true;
}
