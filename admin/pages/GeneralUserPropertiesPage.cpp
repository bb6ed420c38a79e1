/*
 * Edits one user account: login, password, home directory, access level, lock and expiration.
 * DoExchange loads and stores the controls, and depends on what it noted at loading: the access
 * text and level shown, and the state of m_PasswordBox, which the focus and edit handlers update
 * in between. OnEnableClick derives which controls can be used from the two checkboxes and the
 * loaded record, and runs after each load as well as on clicks. Validate and OnBrowse ask the
 * server for its current settings, as a home directory has meaning only together with the base
 * directory.
 */
#include "admin/pages/GeneralUserPropertiesPage.h"
#include "admin/pages/PageText.h"

#include <functional>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "admin/connections/AdminUtilities.h"
#include "admin/pages/BrowseForFolder.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/ProfUISDlg.h"
#include "admin/shell/kit/TaskDialog.h"
#include "config/PathForms.h"
#include "config/PersistedSecuritySettings.h"

using plib::TString;

namespace {

using pagetext::QTr;
using pagetext::Tr;
using pagetext::Item;

// The password edit reports focus changes to the page.
class CPasswordEdit : public QLineEdit {
public:
    explicit CPasswordEdit(QWidget* parent) : QLineEdit(parent) {}
    // Empty until the page assigns them, and calling an empty std::function throws; hence the
    // tests in the handlers.
    std::function<void()> FocusIn, FocusOut;

protected:
    void focusInEvent(QFocusEvent* event) override {
        // The line edit finishes its own focus handling first, so the callback can change the text
        // afterwards without disturbing it.
        QLineEdit::focusInEvent(event);
        if (FocusIn) FocusIn();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QLineEdit::focusOutEvent(event);
        if (FocusOut) FocusOut();
    }
};

// Both the list of the box and the comparisons in DoExchange use this text, so a level is always
// translated the same way on both sides.
TString AccessText(int32_t level) { return Localization::TranslateText(AccessToName(level)); }

}  // namespace

CGeneralUserPropertiesPage::CGeneralUserPropertiesPage(CServerEntry server, const CPersistedUser& user)
    : CWexaFtpAdminResourcePage<CPersistedUser>(std::move(server), user) {}

TString CGeneralUserPropertiesPage::GetName() { return Tr(u"User Properties"); }

void CGeneralUserPropertiesPage::CreatePageWindow() { SetPageWindow(CreateForm(nullptr)); }

// Goes by the loaded record's name, so typing another login does not change the answer while the
// form is open.
bool CGeneralUserPropertiesPage::IsAnonymous() const { return userfields::IsAnonymousName(m_Resource.Name); }

QWidget* CGeneralUserPropertiesPage::CreateForm(QWidget* parent) {
    auto* form = new ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(kDialogId, parent);
    m_Form = form;
    auto* grid = new QGridLayout(form);
    // Advances with the last widget of each line, so a line can be put in between without
    // renumbering the others.
    int row = 0;

    auto* enabled = new QCheckBox(QTr(u"Enabled"), form);
    plib::SetControlId(enabled, kEnabled);
    grid->addWidget(enabled, row++, 0, 1, 3);

    grid->addWidget(new QLabel(QTr(u"Login:"), form), row, 0);
    auto* login = new QLineEdit(form);
    plib::SetControlId(login, kLogin);
    grid->addWidget(login, row++, 1, 1, 2);

    grid->addWidget(new QLabel(QTr(u"Account type:"), form), row, 0);
    auto* accountType = new QLabel(form);
    plib::SetControlId(accountType, kAccountType);
    // Keeps an account type containing markup characters from being shown as rich text.
    accountType->setTextFormat(Qt::PlainText);
    grid->addWidget(accountType, row++, 1, 1, 2);

    grid->addWidget(new QLabel(QTr(u"Password:"), form), row, 0);
    auto* password = new CPasswordEdit(form);
    plib::SetControlId(password, kPassword);
    password->setEchoMode(QLineEdit::Password);
    password->FocusIn = [this] { OnPasswordFocusIn(); };
    password->FocusOut = [this] { OnPasswordFocusOut(); };
    // textEdited comes only from the user's input, not from setText, so filling the box in
    // DoExchange or in the focus handlers does not count as typing.
    QObject::connect(password, &QLineEdit::textEdited, form, [this] { OnPasswordEdited(); });
    grid->addWidget(password, row++, 1, 1, 2);

    grid->addWidget(new QLabel(QTr(u"Home directory:"), form), row, 0);
    auto* home = new QLineEdit(form);
    plib::SetControlId(home, kHomeDirectory);
    grid->addWidget(home, row, 1);
    auto* browse = new QPushButton(QStringLiteral("..."), form);
    browse->setMaximumWidth(browse->fontMetrics().horizontalAdvance(QStringLiteral("....")) * 3);
    plib::SetControlId(browse, kBrowse);
    QObject::connect(browse, &QPushButton::clicked, form, [this] { OnBrowse(); });
    grid->addWidget(browse, row++, 2);

    grid->addWidget(new QLabel(QTr(u"Access"), form), row, 0);
    auto* access = new QComboBox(form);
    plib::SetControlId(access, kAccess);
    QStringList levels;
    for (int32_t level : userfields::OfferedAccessLevels()) levels << ToQString(AccessText(level));
    // After sorting, a row number says nothing about the level behind it; the code therefore finds
    // and stores levels by their text.
    levels.sort(Qt::CaseInsensitive);  // the box keeps its list sorted
    access->addItems(levels);
    // Adding items to an empty box selects the first one; this takes that back, so that no level
    // seems chosen before loading.
    access->setCurrentIndex(-1);
    grid->addWidget(access, row++, 1, 1, 2);

    auto* impersonation = new QCheckBox(QTr(u"Use Windows security settings"), form);
    plib::SetControlId(impersonation, kImpersonation);
    grid->addWidget(impersonation, row++, 0, 1, 3);

    auto* lock = new QCheckBox(QTr(u"Lock the user into specified directory"), form);
    plib::SetControlId(lock, kLock);
    grid->addWidget(lock, row++, 0, 1, 3);

    auto* expires = new QCheckBox(QTr(u"Set account expiration date:"), form);
    plib::SetControlId(expires, kExpires);
    grid->addWidget(expires, row, 0);
    auto* date = new QDateTimeEdit(QDateTime::currentDateTime(), form);
    plib::SetControlId(date, kExpirationDate);
    date->setCalendarPopup(true);
    // Only the date is shown, but the value also has a time of day, at first the moment the form
    // was made, and storing takes both.
    date->setDisplayFormat(QLocale().dateFormat(QLocale::LongFormat));
    date->setAlignment(Qt::AlignRight);
    grid->addWidget(date, row++, 1, 1, 2);

    grid->addWidget(new QLabel(QTr(u"Description:"), form), row++, 0, 1, 3);
    auto* description = new QPlainTextEdit(form);
    plib::SetControlId(description, kDescription);
    grid->addWidget(description, row, 0, 1, 3);
    grid->setRowStretch(row, 1);  // the description takes what the page grows by
    grid->setColumnStretch(1, 1);

    // clicked is not emitted by setChecked, so OnEnableClick can untick the box without calling
    // itself, and loading has to call it explicitly.
    QObject::connect(enabled, &QCheckBox::clicked, form, [this] { OnEnableClick(); });
    QObject::connect(expires, &QCheckBox::clicked, form, [this] { OnEnableClick(); });

    if (!IsLocalServer(m_Server)) browse->hide();  // a remote machine's folders cannot be browsed

    form->AddToolTip(impersonation,
                     Tr(u"Apply any file permissions that are setup for this user in Windows.\r\nWhen used in conjunction "
                        u"with Wexa FTP ACLs, the most restrictive permissions take precedence."));
    form->AddToolTip(lock, Tr(u"If enabled, will make the home directory the topmost directory for this user.\r\nWhen "
                              u"disabled, the home directory will be default directory for FTP and FTPS connections."));
    // The server joins every home to the base directory, a path that looks
    // absolute too.
    form->AddToolTip(home, Tr(u"The home directory for this user: a path relative to server's base directory,\r\nin "
                              u"form of /relativepath, whatever it begins with."));
    form->AddToolTip(access, Tr(u"The access to user's home directory. Can be further customized in the 'File "
                                u"Permissions' page."));
    form->AddToolTip(browse, Tr(u"Browse..."));
    return form;
}

// The first part prepares the password box and the access box, the middle exchanges the plain
// fields, and the end computes access level and password from the controls. That end runs in both
// directions and relies on the state noted by the latest load, so a load must come before the
// first store.
void CGeneralUserPropertiesPage::DoExchange(CPersistedUser& record) {
    QWidget* form = m_Form;
    auto* password = Item<QLineEdit>(form, kPassword);
    auto* access = Item<QComboBox>(form, kAccess);
    auto* impersonation = Item<QCheckBox>(form, kImpersonation);
    auto* expires = Item<QCheckBox>(form, kExpires);
    auto* date = Item<QDateTimeEdit>(form, kExpirationDate);
    // Checked before anything is moved, so a form without these controls leaves the record whole.
    if (!password || !access || !impersonation || !expires || !date) return;

    const bool showing = IsLoading();
    const bool anonymous = IsAnonymous();
    if (showing) {
        // Load is told whether the user is new or anonymous and returns the text to show. The
        // anonymous user gets a readable sentence instead, which is why the echo mode changes
        // before the text is set.
        const TString shown = m_PasswordBox.Load(record.Password, m_IsNew, anonymous);
        password->setEchoMode(anonymous ? QLineEdit::Normal : QLineEdit::Password);
        password->setText(ToQString(anonymous ? Tr(u"Any password will work") : shown));
    }
    impersonation->setVisible(record.AccountType == CPersistedSecuritySettings::GetWindowsAccountType());
    ProcessScalar(kAccountType, record.AccountType);

    if (showing) {
        // The box offers 0, 1 and 3; "None" stands for 0 and for -3 (what
        // picking it stores). Any other level selects nothing and is kept.
        const int32_t level = record.HomeDirectoryAccess;
        TString text;
        // A new user at level 0 starts with nothing selected, so that Validate can insist on a
        // choice. An existing user at 0 or -3 shows the text of level 0.
        if (!(m_IsNew && level == 0)) {
            if (level == 0 || level == -3) text = AccessText(0);
            else if (userfields::IsOfferedAccessLevel(level)) text = AccessText(level);
        }
        // MatchFixedString compares the whole text without regard to case.
        const int index = text.IsEmpty() ? -1 : access->findText(ToQString(text), Qt::MatchFixedString);
        access->setCurrentIndex(index);
        // Names a level the box does not offer: an existing user at level 2 gets index -1 and the
        // name of 2 as placeholder. The placeholder is not part of currentText, which stays empty.
        access->setPlaceholderText(index < 0 && !m_IsNew ? ToQString(AccessText(level)) : QString());
        // Noted after the selection is made, so that StoreAccessLevel can tell an untouched box
        // from a changed one. For level 2 the noted text is empty, and while it stays so the 2 is
        // kept.
        m_LoadedAccessText = FromQString(access->currentText());
        m_LoadedAccessLevel = level;
    }

    ProcessCheckBox(kEnabled, record.IsEnabled);
    ProcessScalar(kLogin, record.Name);
    ProcessScalar(kDescription, record.Description);
    ProcessScalar(kHomeDirectory, record.HomeDirectory);
    ProcessCheckBox(kLock, record.HomeDirectoryLock);
    ProcessScalar(kImpersonation, record.EnableImpersonation);

    if (showing) {
        // -1 means no expiration. The date control then keeps the value it had, and the checkbox
        // alone carries the difference.
        if (record.ExpirationDate != -1) date->setDateTime(QDateTime::fromSecsSinceEpoch(record.ExpirationDate));
        expires->setChecked(record.ExpirationDate != -1);
        // Comes after the checkboxes are set, because it reads them to enable or grey the rest.
        OnEnableClick();
    } else {
        // Seconds since the epoch; an unticked box gives -1 whatever date is shown beside it.
        record.ExpirationDate = expires->isChecked() ? date->dateTime().toSecsSinceEpoch() : -1;
    }

    // Both directions leave the record as a store gives it, so that a shown
    // record compares equal to its controls.
    record.HomeDirectoryAccess =
        userfields::StoreAccessLevel(FromQString(access->currentText()), m_LoadedAccessText, m_LoadedAccessLevel,
                                     AccessText(1), AccessText(3));
    record.Password = m_PasswordBox.Store(FromQString(password->text()), anonymous);
}

// The checks on the form's own values come first, so an incomplete form is refused without a
// request to the server.
bool CGeneralUserPropertiesPage::Validate(CPersistedUser& record) {
    if (record.Name.IsEmpty()) {
        plib::ShowBalloonMessage(plib::GetDlgItem(m_Form, kLogin), Tr(u"Please enter user's name"), Tr(u"Error"),
                                 plib::MB_ICONERROR);
        return false;
    }
    auto* access = Item<QComboBox>(m_Form, kAccess);
    // Only a new user must choose. An existing one may show an empty box because its level is not
    // offered, and such a record has to remain storable.
    if (access && access->currentText().isEmpty() && m_IsNew) {
        plib::ShowBalloonMessage(access, Tr(u"Please select an access level to user's home directory"), Tr(u"Error"),
                                 plib::MB_ICONERROR);
        return false;
    }
    // What the server would refuse at the logon is refused here: a user
    // whose "/" would be the whole file system.
    CRuntimeServerSettings settings;
    int status = 0;
    {
        // The inner block ends the busy state before a balloon can appear.
        resourcepage::CBusy busy;
        CHttpResource<CRuntimeServerSettings> resource =
            GetHttpResource<CRuntimeServerSettings>(GetServerAddress(m_Server));
        status = resource.Get(CPersistedWexaFtpSettings::GetSettingsName(), settings);
    }
    // Only a 200 answer brings a base directory to judge by; with any other status this check is
    // passed over.
    if (status == 200 &&
        !userfields::IsRootUsable(CPersistedUser::GetRootFolder(record, config::CanonicalFolder(settings.BaseDir)))) {
        // Decides which control the balloon points at. With the lock on, the home directory is
        // what must change; with it off, the base directory is "/", and ticking the lock is the
        // way out offered on this page.
        const bool locked = record.HomeDirectoryLock;
        plib::ShowBalloonMessage(
            plib::GetDlgItem(m_Form, locked ? kHomeDirectory : kLock),
            locked ? Tr(u"The home directory may not be the root folder \"/\"; please enter a folder below it.")
                   : Tr(u"The server's base directory is the root folder \"/\"; please lock the user in a home "
                        u"directory below it."),
            Tr(u"Error"), plib::MB_ICONERROR);
        return false;
    }
    return true;
}

// Example: for an enabled Windows account, home, access and description can be edited, while login
// and password are grey. For an enabled built-in account all of them are open, unless it is the
// anonymous user, whose login is grey and whose password is read-only.
void CGeneralUserPropertiesPage::OnEnableClick() {
    QWidget* form = m_Form;
    auto* enabled = Item<QCheckBox>(form, kEnabled);
    auto* expires = Item<QCheckBox>(form, kExpires);
    if (!enabled || !expires) return;
    // Tested before the state is read below: an account disabled in Windows cannot be ticked here,
    // so the tick is taken back and explained.
    if (enabled->isChecked() && m_Resource.IsDisabledInWindows) {
        enabled->setChecked(false);
        plib::CTaskDialog dialog;
        dialog.SetMainIcon(plib::TD_WARNING_ICON)
            .SetMainInstruction(Tr(u"Windows account is disabled"))
            .SetContent(Tr(u"Sorry, but this account is disabled in windows. To enable it, please use the Computer "
                           u"Management console on the server machine."))
            .SetCommonButtons(plib::MB_OK);
        dialog.DoModal();
        return;
    }
    const bool on = enabled->isChecked();
    const bool builtIn = m_Resource.AccountType == CPersistedSecuritySettings::GetBuiltInAccountType();
    const bool anonymous = IsAnonymous();
    for (int id : {kDescription, kHomeDirectory, kLock, kAccess})
        if (QWidget* w = plib::GetDlgItem(form, id)) w->setEnabled(on);
    if (auto* password = Item<QLineEdit>(form, kPassword)) {
        password->setEnabled(on && builtIn);
        password->setReadOnly(anonymous);
    }
    if (QWidget* login = plib::GetDlgItem(form, kLogin)) login->setEnabled(on && !anonymous && builtIn);
    // Follows its own checkbox alone, so the date stays editable for a disabled user.
    if (QWidget* date = plib::GetDlgItem(form, kExpirationDate)) date->setEnabled(expires->isChecked());
}

void CGeneralUserPropertiesPage::OnPasswordFocusIn() {
    auto* password = Item<QLineEdit>(m_Form, kPassword);
    // m_PasswordBox decides whether entering the field empties it. The clearing is done by code,
    // so it does not mark the password as typed.
    if (!password || !m_PasswordBox.EmptiesOnFocus(IsAnonymous())) return;
    password->clear();
}

void CGeneralUserPropertiesPage::OnPasswordFocusOut() {
    auto* password = Item<QLineEdit>(m_Form, kPassword);
    if (!password) return;
    const TString text = m_PasswordBox.OnFocusOut(FromQString(password->text()), IsAnonymous());
    // Written only when it differs, since setText moves the cursor and drops the undo history even
    // for the same text.
    if (text != FromQString(password->text())) password->setText(ToQString(text));
}

void CGeneralUserPropertiesPage::OnPasswordEdited() {
    // Tells m_PasswordBox that the text now comes from the user.
    if (!IsAnonymous()) m_PasswordBox.Typed = true;
}

// Fetches the base directory anew for each click, since both the start folder and the conversion
// of the chosen one depend on it.
void CGeneralUserPropertiesPage::OnBrowse() {
    auto* home = Item<QLineEdit>(m_Form, kHomeDirectory);
    if (!home) return;
    CRuntimeServerSettings settings;
    {
        resourcepage::BeginBusy();
        CHttpResource<CRuntimeServerSettings> resource =
            GetHttpResource<CRuntimeServerSettings>(GetServerAddress(m_Server));
        const int status = resource.Get(CPersistedWexaFtpSettings::GetSettingsName(), settings);
        // Ends the busy state before any return or message box, so no path leaves it on.
        resourcepage::EndBusy();
        if (status != 200) {
            // Status 0 ends the command without a message; other failures show the response text,
            // which is why the resource is still alive here.
            if (status != 0)
                plib::TaskMessageBox(
                    TString(u"Error: Could not retrieve server info.\r\n\r\n") + resource.GetResponseText(),
                    plib::MB_OK | plib::MB_ICONERROR);
            return;
        }
    }
    const TString initial = userfields::InitialBrowseFolder(settings.BaseDir, FromQString(home->text()));
    const TString chosen = BrowseForFolder(m_Form, Tr(u"Please select user's home directory"), initial);
    if (chosen.IsEmpty()) return;
    // The dialog gives a folder of this machine, while the field holds a home relative to the base
    // directory, so the choice is converted before it is shown.
    home->setText(ToQString(userfields::HomeFromChosenFolder(settings.BaseDir, chosen)));
}
