/*
 * Offers user or group names in a list and returns the ones selected. The constructor chosen sets
 * the mode, fetches the names, takes out the excluded ones and calls Build, which creates the
 * controls for all modes. OnInitDialog then shows the list that fits the mode and fills it through
 * OnTypeChanged, which also runs at each switch between "User" and "Group". OK copies the
 * selection into ChosenNames and m_bIsUser, which the caller reads after the dialog has closed.
 */
#include "admin/dialogs/SelectAclEntryNameDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "admin/dialogs/AclModel.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"

using plib::TString;

namespace {
QString Tr(const char16_t* text) { return QString::fromStdU16String(Localization::TranslateText(TString(text)).ToU16()); }
QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }

template <class T>
std::vector<TString> Names(const std::vector<T>& records) {
    std::vector<TString> out;
    for (const auto& r : records) out.push_back(r.Name);
    return out;
}
}  // namespace

// Nothing is excluded here, so the present owner can be picked as well. Without a server both name
// lists stay empty.
CSelectAclEntryNameDialog::CSelectAclEntryNameDialog(QWidget* parent, const CServerRecordPtr& server)
    : CExtNCW(kDialogId, parent), m_bOwnerMode(true) {
    if (server) {
        GetServerUsers(*server, m_Users);
        GetServerUserGroups(*server, m_Groups);
    }
    m_AvailableUsers = Names(m_Users);
    m_AvailableGroups = Names(m_Groups);
    Build();
}

// The groups are not even fetched. OnInitDialog checks "User" and hides both radio buttons, so the
// empty group list cannot be reached.
CSelectAclEntryNameDialog::CSelectAclEntryNameDialog(QWidget* parent, const CServerRecordPtr& server,
                                                     const std::vector<TString>& excludedUsers)
    : CExtNCW(kDialogId, parent), m_bUsersOnly(true) {
    if (server) GetServerUsers(*server, m_Users);
    m_AvailableUsers = GetCandidateNames(Names(m_Users), excludedUsers);
    Build();
}

CSelectAclEntryNameDialog::CSelectAclEntryNameDialog(QWidget* parent, const CServerRecordPtr& server,
                                                     const std::vector<TString>& excludedUsers,
                                                     const std::vector<TString>& excludedGroups)
    : CExtNCW(kDialogId, parent) {
    if (server) {
        GetServerUsers(*server, m_Users);
        GetServerUserGroups(*server, m_Groups);
    }
    m_AvailableUsers = GetCandidateNames(Names(m_Users), excludedUsers);
    m_AvailableGroups = GetCandidateNames(Names(m_Groups), excludedGroups);
    Build();
}

void CSelectAclEntryNameDialog::Build() {
    setWindowTitle(Tr(u"Select names to add"));
    resize(320, 340);
    auto* layout = new QVBoxLayout(this);
    auto* radios = new QHBoxLayout();
    m_user = new QRadioButton(Tr(u"User"), this);
    plib::SetControlId(m_user, kUserRadio);
    m_group = new QRadioButton(Tr(u"Group"), this);
    plib::SetControlId(m_group, kGroupRadio);
    radios->addWidget(m_user);
    radios->addWidget(m_group);
    layout->addLayout(radios);
    m_namesLabel = new QLabel(Tr(u"Names:"), this);
    plib::SetControlId(m_namesLabel, kNamesLabel);
    layout->addWidget(m_namesLabel);
    m_multiList = new QListWidget(this);
    plib::SetControlId(m_multiList, kMultiList);
    m_multiList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_singleList = new QListWidget(this);
    plib::SetControlId(m_singleList, kSingleList);
    m_singleList->setSelectionMode(QAbstractItemView::SingleSelection);
    // Both lists are made and wired alike but start hidden; OnInitDialog shows the one ModeList
    // returns. They sort their own items, so the rows need not stand in the order of the available
    // names.
    for (QListWidget* list : {m_multiList, m_singleList}) {
        list->setSortingEnabled(true);
        list->hide();
        layout->addWidget(list, 1);
        connect(list, &QListWidget::itemSelectionChanged, this, [this] { OnSelectionChanged(); });
    }
    m_message = new QLabel(Tr(u"All users are already present in the file ACL. Please press cancel and configure their "
                              u"permissions in the list to the right"),
                           this);
    m_message->setWordWrap(true);
    plib::SetControlId(m_message, kMessage);
    layout->addWidget(m_message);
    auto* buttons = new QHBoxLayout();
    auto* noOwner = new QPushButton(Tr(u"No owner"), this);
    plib::SetControlId(noOwner, kNoOwner);
    noOwner->hide();
    buttons->addWidget(noOwner);
    buttons->addStretch(1);
    auto* cancel = new QPushButton(Tr(u"Cancel"), this);
    plib::SetControlId(cancel, kCancel);
    auto* ok = new QPushButton(Tr(u"OK"), this);
    plib::SetControlId(ok, kOk);
    ok->setDefault(true);
    // The order of the other dialogs: OK, then Cancel.
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    // One click toggles both buttons, one off and one on. Reacting only to "on" fills the list
    // once for each switch.
    connect(m_user, &QRadioButton::toggled, this, [this](bool on) {
        if (on) OnTypeChanged();
    });
    connect(m_group, &QRadioButton::toggled, this, [this](bool on) {
        if (on) OnTypeChanged();
    });
}

QListWidget* CSelectAclEntryNameDialog::ModeList() const { return m_bOwnerMode ? m_singleList : m_multiList; }

bool CSelectAclEntryNameDialog::OnInitDialog() {
    CExtNCW::OnInitDialog();
    ModeList()->show();
    {
        // Checking the button would fire "toggled" and fill the list; with the signal held back,
        // the call of OnTypeChanged below is the single first fill.
        QSignalBlocker block(m_user);
        m_user->setChecked(true);
    }
    OnTypeChanged();
    GetDlgItem(kOk)->setEnabled(false);
    if (m_bUsersOnly) {
        m_user->hide();
        m_group->hide();
    }
    if (m_bOwnerMode) setWindowTitle(Tr(u"Select owner"));
    return true;
}

// Refilling drops the selection, so a result never mixes users with groups and the single flag
// m_bIsUser is enough for all chosen names. An empty list is disabled and explained by the
// message, except in owner mode, where the list stays enabled.
void CSelectAclEntryNameDialog::OnTypeChanged() {
    QListWidget* list = ModeList();
    list->clear();
    const bool users = m_user->isChecked();
    for (const auto& name : users ? m_AvailableUsers : m_AvailableGroups) list->addItem(Q(name));
    if (m_bOwnerMode) {
        m_message->setText(Tr(u"Please select item owner"));
        list->setEnabled(true);
    } else if (list->count() > 0) {
        m_message->setText(Tr(u"Please select names from the above list"));
        list->setEnabled(true);
    } else {
        list->setEnabled(false);
        m_message->setText(Tr(u"All available names of this type are already included. Please press cancel and "
                              u"configure items in the previous window"));
    }
    // Clearing a list widget resets its selection without the selection signal, so the state of OK
    // has to be set by hand.
    OnSelectionChanged();
}

void CSelectAclEntryNameDialog::OnSelectionChanged() {
    if (QWidget* ok = GetDlgItem(kOk)) ok->setEnabled(!ModeList()->selectedItems().isEmpty());
}

// Cancel leaves ChosenNames alone, and an unknown id is reported as not handled.
bool CSelectAclEntryNameDialog::OnCommand(int id) {
    if (id == kOk) {
        ChosenNames.clear();
        QListWidget* list = ModeList();
        // Walks the rows instead of taking selectedItems(), whose order is not promised to be that
        // of the list.
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->isSelected()) ChosenNames.push_back(TString(list->item(row)->text().toStdU16String()));
        m_bIsUser = m_user->isChecked();
        accept();
        return true;
    }
    if (id == kCancel) {
        reject();
        return true;
    }
    return false;
}
