/*
 * Edits a user group's name and member list. The list widget holds the members while the page is
 * open: adding and removing change only its rows, and DoExchange rebuilds the record's names from
 * them when storing. The same DoExchange, when loading, fills the controls and greys those a
 * built-in group may not change. OnRemove also consults the cached login, so that administrators
 * cannot drop themselves.
 */
#include "admin/pages/GeneralUserGroupPropertiesPage.h"
#include "admin/pages/PageText.h"

#include <QAbstractItemView>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/dialogs/SelectAclEntryNameDialog.h"
#include "admin/pages/UserPageFields.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/ProfUISDlg.h"
#include "admin/shell/kit/TaskDialog.h"

using plib::TString;

namespace {

using pagetext::QTr;
using pagetext::Tr;
using pagetext::Item;

}  // namespace

CGeneralUserGroupPropertiesPage::CGeneralUserGroupPropertiesPage(CServerEntry server, const CPersistedUserGroup& group)
    : CWexaFtpAdminResourcePage<CPersistedUserGroup>(std::move(server), group) {}

TString CGeneralUserGroupPropertiesPage::GetName() { return Tr(u"Group Properties"); }

void CGeneralUserGroupPropertiesPage::CreatePageWindow() { SetPageWindow(CreateForm(nullptr)); }

QWidget* CGeneralUserGroupPropertiesPage::CreateForm(QWidget* parent) {
    auto* form = new ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(kDialogId, parent);
    m_Form = form;
    auto* layout = new QGridLayout(form);
    layout->addWidget(new QLabel(QTr(u"Group name:"), form), 0, 0);
    auto* name = new QLineEdit(form);
    plib::SetControlId(name, kName);
    layout->addWidget(name, 0, 1);
    layout->addWidget(new QLabel(QTr(u"User list:"), form), 1, 0, 1, 2);
    auto* members = new QListWidget(form);
    plib::SetControlId(members, kMembers);
    members->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Rows keep sorting themselves, so a stored record lists its members in the widget's order,
    // not in the order they were loaded or added.
    members->setSortingEnabled(true);
    layout->addWidget(members, 2, 0, 1, 2);
    layout->setRowStretch(2, 1);  // the list grows with the page, the buttons stay below it
    auto* buttons = new QHBoxLayout();
    auto* add = new QPushButton(QTr(u"Add user"), form);
    plib::SetControlId(add, kAddUser);
    auto* remove = new QPushButton(QTr(u"Remove"), form);
    plib::SetControlId(remove, kRemove);
    // The form is the connection's context, so the connection goes when the form does; the page
    // itself is held by a bare pointer and must live as long.
    QObject::connect(add, &QPushButton::clicked, form, [this] { OnAddUser(); });
    QObject::connect(remove, &QPushButton::clicked, form, [this] { OnRemove(); });
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addStretch(1);
    layout->addLayout(buttons, 3, 0, 1, 2);
    return form;
}

void CGeneralUserGroupPropertiesPage::DoExchange(CPersistedUserGroup& record) {
    auto* name = Item<QLineEdit>(m_Form, kName);
    auto* members = Item<QListWidget>(m_Form, kMembers);
    // Without its controls the exchange leaves the record untouched.
    if (!name || !members) return;
    if (IsLoading()) {
        name->setText(ToQString(record.Name));
        // Emptied first, or a second load would list each member twice.
        members->clear();
        for (const auto& user : record.UserNames) members->addItem(ToQString(user));
        const bool everyone = record.Name == CPersistedAcl::GetEveryoneName();
        if (everyone || record.Name == CPersistedUserGroup::GetAdministratorsName()) name->setEnabled(false);
        if (everyone) {
            // A disabled widget still gives its contents, so storing "Everyone" writes back the
            // same name and members.
            members->setEnabled(false);
            for (int id : {kAddUser, kRemove})
                if (QWidget* w = plib::GetDlgItem(m_Form, id)) w->setEnabled(false);
        }
        return;
    }
    // Longer names are cut without a message: 5000 characters are stored as the first 4095.
    record.Name = FromQString(name->text().left(4095));
    record.UserNames.clear();
    for (int i = 0; i < members->count(); ++i) record.UserNames.push_back(FromQString(members->item(i)->text()));
}

bool CGeneralUserGroupPropertiesPage::Validate(CPersistedUserGroup& record) {
    if (!record.Name.IsEmpty()) return true;
    plib::ShowBalloonMessage(plib::GetDlgItem(m_Form, kName), Tr(u"Please enter user group's name"), Tr(u"Error"),
                             plib::MB_ICONERROR);
    return false;
}

TString CGeneralUserGroupPropertiesPage::GetLoginUserName() const {
    // The lock object guards the lookup until the return, and the caller gets a string of its own.
    plib::CReadLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
    auto it = cache->find(GetServerAddress(m_Server));
    return it == cache->end() ? TString() : it->second.UserName;
}

void CGeneralUserGroupPropertiesPage::OnAddUser() {
    auto* members = Item<QListWidget>(m_Form, kMembers);
    if (!members) return;
    CPersistedUserGroup listed;
    // The direction is switched to storing just to read the list into a scratch record, then put
    // back. In the loading direction that empty record would clear the rows on screen.
    const bool saving = m_ExchangeToResource;
    m_ExchangeToResource = true;
    DoExchange(listed);
    m_ExchangeToResource = saving;
    // The server's users that are not members yet.
    CSelectAclEntryNameDialog dialog(m_Form, m_Server, listed.UserNames);
    if (dialog.exec() != QDialog::Accepted) return;
    for (const auto& name : dialog.ChosenNames) members->addItem(ToQString(name));
}

void CGeneralUserGroupPropertiesPage::OnRemove() {
    auto* members = Item<QListWidget>(m_Form, kMembers);
    if (!members) return;
    // Fetched once, before the loop, for comparison with each selected row.
    const TString login = GetLoginUserName();
    // Runs backwards because taking a row shifts the later ones up. With rows 1 and 2 selected, 2
    // goes first and 1 keeps its index; going forward, old row 2 would become row 1 and be
    // skipped.
    for (int i = members->count() - 1; i >= 0; --i) {
        QListWidgetItem* item = members->item(i);
        if (!item->isSelected()) continue;
        // The group is recognised by the loaded record's name, not by the text in the name field.
        // A refused row stays, and the loop goes on with the other selected rows.
        if (userfields::IsSelfRemovalFromAdministrators(FromQString(item->text()), login, m_Resource.Name)) {
            plib::TaskMessageBox(Tr(u"Can't remove the user you are currently logged in as from Administrators group"),
                                 plib::MB_OK | plib::MB_ICONERROR);
            continue;
        }
        // takeItem hands the item over to the caller, so it has to be deleted here.
        delete members->takeItem(i);
    }
}
