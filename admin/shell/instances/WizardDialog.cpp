/*
 * Leads the administrator through the setup of a local server page by page and carries the entries
 * out when Finish is pressed. Each settings page keeps its values in a Model: LoadValues fills the
 * model and then the controls, and ControlsToMembers copies the controls back before a check, a
 * summary or OnFinish uses the model. The dialog holds the pages in the order they were added,
 * checks the current one before leaving it, and puts a summary page at the end. Controls are
 * looked up by numeric id, so a page must be initialized before its values are read.
 */
#include "admin/shell/instances/WizardDialog.h"

#include <openssl/crypto.h>

#include <fstream>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QApplication>
#include <QListWidget>
#include <QStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "admin_backend/CertificateDomain.h"
#include "admin/dialogs/CertificateCrypto.h"
#include "admin/dialogs/SshCertificateDialog.h"
#include "admin/dialogs/SslCertificateDialog.h"
#include "admin/pages/GeneralServerPropertiesPage.h"
#include "admin/shell/CertificateView.h"
#include "admin/shell/OptionsFrame.h"
#include "admin/shell/ShellImages.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/Controls.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/core/Logger.h"
#include "platform/sys/FileUtil.h"

using plib::TString;

namespace {

// A certificate file is small; a huge one is not one.
constexpr size_t kLargestCertificateFile = 1024 * 1024;

TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
QString QTr(const char16_t* text) { return QString::fromStdU16String(Tr(text).ToU16()); }
QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }
TString T(const QString& text) { return TString(text.toStdU16String()); }

// Gives the widget the id by which Item and GetDlgItem look it up, and returns it with its own
// type so that it can go into a layout in the same expression. A negative id sets none.
template <class W>
W* Add(QWidget* parent, int id, W* widget) {
    if (id >= 0) plib::SetControlId(widget, id);
    (void)parent;
    return widget;
}

// The pattern admits digits only, but also the empty text, and it sets no upper limit; ReadNumber
// has to deal with both. The validator is a child of the edit and goes away with it.
QLineEdit* NumberEdit(QWidget* parent, int id) {
    auto* edit = Add(parent, id, new QLineEdit(parent));
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    return edit;
}

// The result is null when the control is of another class than W, so W must match the class the
// page created under this id.
template <class W>
W* Item(const QWidget* page, int id) {
    return qobject_cast<W*>(plib::GetDlgItem(page, id));
}

// An empty edit reads as 0, "2121" as 2121 and "3000000000" is cut to 2147483647. A text too long
// for 64 bits, such as twenty nines, fails to convert and gives -2, as does a null edit. The value
// is not -1, because that is what an unchecked port reads as.
int32_t ReadNumber(QLineEdit* edit) {
    bool ok = false;
    const qlonglong value = edit ? edit->text().toLongLong(&ok) : 0;
    if (!ok) return edit && edit->text().isEmpty() ? 0 : -2;  // -2: out of any range the checks take
    return value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(value);
}

// A port guarded by its check box: -1 when unchecked.
int32_t ReadGuardedPort(const QWidget* page, int checkId, int editId) {
    auto* check = Item<QCheckBox>(page, checkId);
    if (!check || !check->isChecked()) return CWizardProtocolsModel::kOff;
    return ReadNumber(Item<QLineEdit>(page, editId));
}

// The counterpart of ReadGuardedPort. For a port that is off only the check box and the enabled
// state change; the text in the edit stays, so checking the box again brings the old number back.
void WriteGuardedPort(QWidget* page, int checkId, int editId, int32_t port) {
    auto* check = Item<QCheckBox>(page, checkId);
    auto* edit = Item<QLineEdit>(page, editId);
    if (!check || !edit) return;
    check->setChecked(port != CWizardProtocolsModel::kOff);
    if (port != CWizardProtocolsModel::kOff) edit->setText(QString::number(port));
    edit->setEnabled(port != CWizardProtocolsModel::kOff);
}

// An edit enabled by its check box gets the default text and the focus.
void EnableByCheckBox(QWidget* page, int checkId, int editId) {
    auto* check = Item<QCheckBox>(page, checkId);
    auto* edit = Item<QLineEdit>(page, editId);
    if (!check || !edit) return;
    const bool enable = check->isChecked() && check->isEnabled();
    // Stop here when nothing changes: the rules run again after each click on one of the protocol
    // boxes, and without this test each run would move the focus to an edit that was enabled long
    // ago.
    if (edit->isEnabled() == enable) return;
    edit->setEnabled(enable);
    if (!enable) return;
    if (edit->text().isEmpty()) edit->setText(Q(CWizardProtocolsModel::GetDefaultText(editId)));
    edit->setFocus();
}

// A text that is not in the list leaves the selection alone. After FillCertificates that means
// nothing is selected.
void SelectText(QComboBox* combo, const TString& text) {
    const int at = combo->findText(Q(text), Qt::MatchExactly);
    if (at >= 0) combo->setCurrentIndex(at);
}

// Call this before SelectText, which can only pick entries that are already there. The selection
// is cleared at the end because a combo box selects its first entry by itself when it is filled,
// and a certificate would then look chosen although nobody chose it.
void FillCertificates(QComboBox* combo, const TString& kind) {
    combo->clear();
    for (const auto& name : ListWizardCertificates(kind)) combo->addItem(Q(name));
    combo->setCurrentIndex(-1);
}

void ShowError(const TString& text) { plib::TaskMessageBox(text, plib::MB_OK | plib::MB_ICONERROR); }

// Add, View and Delete of a certificate list.
bool CertificateCommand(QWidget* page, int id, QComboBox* list, const TString& kind) {
    // The result says only that the command was taken; a cancelled dialog and an error already
    // shown return true as well. 1118 and 1040 add, 1119 views, and any other id ends up in the
    // delete branch, so callers must pass on only the ids of their own buttons.
    if (!list) return false;
    if (id == 1118 || id == 1040) {
        plib::FileUtil::CTempFile file;
        TString name;
        const bool chosen = id == 1118 ? RunSslCertificateTaskDialog(name, file) : AskForNewSshKey(file, name);
        if (!chosen) return true;
        // The prefix in the name is what tells the SSL from the SSH certificates. With the kind
        // "SSL_" the name "site" becomes "SSL_site", while "SSL_site" stays as it is. The list
        // must get the completed name too, since View and Delete build the path from the list's
        // text.
        if (!name.StartsWith(kind)) name = kind + name;
        TString error;
        if (!AddWizardCertificate(file.GetPath(), name, error)) {
            ShowError(error);
            return true;
        }
        // The entry is added only after the certificate was stored, and it is selected so that the
        // new certificate is the one in use.
        list->addItem(Q(name));
        list->setCurrentIndex(list->count() - 1);
        return true;
    }
    const TString name = T(list->currentText());
    // An empty text means that nothing is selected. Going on would build a path that names the
    // folder itself.
    if (name.IsEmpty()) return true;
    const std::string path = (CSecurityCertificateResourceDomain::GetCertificateFolder() + name).ToNarrow();
    if (id == 1119) {
        // The same dialog as the access point page's View; only the
        // certificate of the file is parsed, its key is wiped.
        std::string text;
        {
            std::ifstream in(path, std::ios::binary);
            char buffer[4096];
            // The size is tested before each block, so reading ends at most one block of 4096
            // bytes past the limit. A file that cannot be opened skips the loop and leaves the
            // text empty.
            while (in && text.size() <= kLargestCertificateFile) {
                in.read(buffer, sizeof buffer);
                text.append(buffer, static_cast<size_t>(in.gcount()));
            }
            // A plain memset on a buffer about to go out of scope may be optimized away; this call
            // is not. The buffer holds the last block read, which can contain part of the key.
            OPENSSL_cleanse(buffer, sizeof buffer);
        }
        std::string certificate;
        // An oversized file was read only in part, so it is not searched at all; the certificate
        // stays empty.
        if (text.size() <= kLargestCertificateFile) certificate = certcrypto::FirstCertificateBlock(text);
        certcrypto::Wipe(text);
        const CCertificateDescription description =
            DescribeCertificate(QByteArray(certificate.data(), static_cast<qsizetype>(certificate.size())));
        if (!description.Valid) {
            ShowError(Tr(u"Could not parse the certificate file."));
            return true;
        }
        CCertificateDialog dialog(description, Q(name), list->window());
        dialog.exec();
        return true;
    }
    plib::CTaskDialog ask;
    ask.SetMainIcon(plib::TD_WARNING_ICON)
        .SetContent(TranslateFormat(TString(u"Remove the \"%s\" certificate?"), name))
        .SetCommonButtons(plib::MB_OKCANCEL);
    // Nothing has been touched up to here, so any answer but OK leaves both the file and the list
    // as they were.
    if (ask.DoModal() != plib::IDOK) return true;
    TString error;
    if (!DeleteWizardCertificate(name, error)) {
        ShowError(error);
        return true;
    }
    // The list is changed only after the deletion succeeded. The entry's position is looked up by
    // name among the list's texts, and a result below zero leaves the list unchanged.
    std::vector<TString> entries;
    for (int i = 0; i < list->count(); ++i) entries.push_back(T(list->itemText(i)));
    const int at = FindCertificateEntry(entries, name);
    if (at >= 0) list->removeItem(at);
    // The first remaining entry is selected, or none when the list has become empty.
    list->setCurrentIndex(list->count() > 0 ? 0 : -1);
    return true;
}

}  // namespace

// ---- page base -----------------------------------------------------------------------

IWizardPage::IWizardPage(int templateId, const TString& title) : CExtNCW(templateId, nullptr), m_Title(title) {}

// The image registered for the id wins. Without one a standard icon of the current style stands
// in, with the plain file icon for ids that have no case here. The style belongs to the
// application object, so without that the null icon is returned.
QIcon WizardPageIcon(int bitmapId) {
    QIcon icon = COptionsFrm::ResolveImage(bitmapId);
    if (!icon.isNull() || !qApp) return icon;
    QStyle::StandardPixmap standIn = QStyle::SP_FileIcon;
    switch (bitmapId) {
    case 189: standIn = QStyle::SP_ComputerIcon; break;
    case 191: standIn = QStyle::SP_DirIcon; break;
    case 192: standIn = QStyle::SP_DialogApplyButton; break;
    case 188: standIn = QStyle::SP_DriveNetIcon; break;
    case 190: standIn = QStyle::SP_FileDialogDetailedView; break;
    default: break;
    }
    return qApp->style()->standardIcon(standIn);
}

// The order matters: LoadValues looks the controls up by id and writes into them, so they must
// have been created by BuildControls first. A failing base class stops the page before any control
// exists.
bool IWizardPage::OnInitDialog() {
    if (!CExtNCW::OnInitDialog()) return false;
    BuildControls();
    AttachControls();
    LoadValues();
    return true;
}

// The balloon points at the control the model named in the check, so a model's ControlId must be
// an id that the page gave to one of its controls.
void IWizardPage::ShowCheck(const CWizardCheck& check) {
    plib::ShowBalloonMessage(GetDlgItem(check.ControlId), TString(), check.Message, plib::MB_ICONWARNING);
}

// ---- dialog --------------------------------------------------------------------------

CWizardDialog::CWizardDialog(QWidget* parent) : CExtNCW(kDialogId, parent) {
    setWindowTitle(QStringLiteral("First time run wizard"));
    auto* layout = new QVBoxLayout(this);
    auto* body = new QHBoxLayout();
    m_List = Add(this, kPageList, new CIconListBox(this));
    m_List->setIconSize(QSize(24, 24));
    m_List->setFixedWidth(180);
    m_List->setIconSize(QSize(24, 24));
    // The list stays hidden until OnInitDialog has filled it with the pages.
    m_List->hide();
    m_Placeholder = Add(this, kPlaceholder, new QStackedWidget(this));
    m_Placeholder->setMinimumSize(612, 432);
    body->addWidget(m_List);
    body->addWidget(m_Placeholder, 1);
    layout->addLayout(body, 1);
    auto* line = Add(this, 1026, new QFrame(this));
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    const std::pair<int, const char16_t*> specs[] = {
        {kCancel, u"Cancel"}, {kPrevious, u"< Previous"}, {kNext, u"Next >"}, {kFinish, u"Finish"}};
    for (const auto& [id, text] : specs) {
        auto* button = Add(this, id, new QPushButton(QTr(text), this));
        // An auto-default button becomes the default as soon as it gets the focus, and Enter would
        // then press it. With this off, Enter stays with Next.
        button->setAutoDefault(false);
        if (id == kNext) button->setDefault(true);
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);
    // The signal comes for clicks and also for the setCurrentRow calls in ShowPage. m_Changing
    // filters out the latter, which would otherwise start a second page change inside the first.
    QObject::connect(m_List, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!m_Changing && row >= 0 && row != m_Current) ShowPage(row);
    });
}

CWizardDialog::~CWizardDialog() = default;

// The placeholder becomes the page's parent and deletes it with the dialog, so pages are created
// with new and not deleted by the caller. Add them before OnInitDialog, which is where the pages
// get their place in the stack and their row in the list.
void CWizardDialog::AddPage(IWizardPage* page) {
    page->setParent(m_Placeholder);
    m_Pages.push_back(page);
}

// An index outside the pages gives null, which lets ShowPage and Finish ask for the current page
// even while there is none.
IWizardPage* CWizardDialog::GetPage(int index) const {
    return index >= 0 && index < GetPageCount() ? m_Pages[static_cast<size_t>(index)] : nullptr;
}

bool CWizardDialog::OnInitDialog() {
    if (!CExtNCW::OnInitDialog()) return false;
    setWindowTitle(QTr(u"Configuration Wizard"));
    // The summary is added here, after the caller's pages, so that it comes last. The loop below
    // gives each page the same index in m_Pages, in the stack and in the list; ShowPage relies on
    // the list row being the page index.
    AddPage(new CSummaryPage());
    for (auto* page : m_Pages) {
        m_Placeholder->addWidget(page);
        m_List->AddItem(WizardPageIcon(page->GetBitmapId()), page->GetTitle());
    }
    m_List->show();
    ShowPage(0);
    return true;
}

// Moves to a page if the current one lets go of it. Going back is checked just like going forward.
// Example: on page 1 the user clicks row 3, page 1 fails its check, the list is set back to row 1,
// and m_Current has been 1 all along.
void CWizardDialog::ShowPage(int index) {
    if (index < 0 || index >= GetPageCount()) {
        plib::Log(plib::kLogAssertion, TString(u"CWizardDialog::ShowPage PageIndex < m_Pages.size()"));
        return;
    }
    // Must be set before the list's row is changed and cleared on each way out; if it stayed set,
    // later clicks in the list would be ignored.
    m_Changing = true;
    if (IWizardPage* current = GetPage(m_Current)) {
        if (!current->Validate()) {
            m_List->setCurrentRow(m_Current);
            m_Changing = false;
            return;
        }
    }
    IWizardPage* page = GetPage(index);
    // Pages are set up when first needed, and this has to come before the summary text is set,
    // because the label it goes into is made by the page's BuildControls.
    page->EnsureInitialized();
    GetDlgItem(kNext)->setEnabled(index < GetPageCount() - 1);
    GetDlgItem(kPrevious)->setEnabled(index != 0);
    m_Current = index;
    // The summary is built anew on each visit, so it follows changes made on the other pages since
    // the last one.
    if (auto* summary = dynamic_cast<CSummaryPage*>(page)) summary->SetText(BuildSummary());
    m_List->setCurrentRow(index);
    page->OnShow();
    m_Placeholder->setCurrentWidget(page);
    m_Changing = false;
}

// Pages that were not visited yet are initialized here too, so their loaded values show up in the
// summary. Asking them without that would look for controls that do not exist.
TString CWizardDialog::BuildSummary() {
    TString text;
    for (auto* page : m_Pages) {
        page->EnsureInitialized();
        // A page whose summary is empty or only blanks is left out together with its title.
        const TString summary = page->GetSummary().Trim(TString(u" \t\n\r"));
        if (!summary.IsEmpty()) text += page->GetTitle() + TString(u":\r\n") + summary + TString(u"\r\n\r\n");
    }
    return text + TString(u"\r\n\r\n") +
           Tr(u"The server will be added when you click on finish.\r\nTo further customize the server, please modify "
              u"the properties of the server in the provided interface.");
}

// Checks and carries out the pages one after another in their order, and accepts the dialog only
// when the last one is through. The work is not held back until all pages are checked: when page 2
// fails, OnFinish of pages 0 and 1 has already run. The next press of Finish starts again at page
// 0, so a page's OnFinish can run more than once.
bool CWizardDialog::Finish() {
    // The current page goes first, so that its error shows where the user is. It also matters for
    // the ShowPage calls below, which would not leave a page that fails its check.
    if (IWizardPage* current = GetPage(m_Current); current && !current->Validate()) return false;
    for (int i = 0; i < GetPageCount(); ++i) {
        IWizardPage* page = GetPage(i);
        page->EnsureInitialized();
        if (!page->Validate()) {
            // The first check ran while the page may have been out of sight. It is repeated once
            // the page is shown, so that the balloon appears at a visible control.
            ShowPage(i);
            page->Validate();
            return false;
        }
        TString error;
        if (!page->OnFinish(error)) {
            ShowPage(i);
            ShowError(error);
            return false;
        }
    }
    accept();
    return true;
}

bool CWizardDialog::OnCommand(int id) {
    switch (id) {
        // No range check is needed here, as ShowPage refuses an index outside the pages and leaves
        // the current page in place.
        case kNext: ShowPage(m_Current + 1); return true;
        case kPrevious: ShowPage(m_Current - 1); return true;
        case kFinish: Finish(); return true;
        case kCancel: reject(); return true;
        default: return false;
    }
}

// ---- Administration ------------------------------------------------------------------

CWizardAdministrativeSettingsPage::CWizardAdministrativeSettingsPage() : IWizardPage(182, Tr(u"Administration")) {}

void CWizardAdministrativeSettingsPage::BuildControls() {
    auto* layout = new QGridLayout(this);
    auto* intro = new QLabel(QTr(u"Wexa FTP allows administration from the local or a remote location, please setup an "
                                 u"account for the Wexa FTP server administration:"), this);
    intro->setWordWrap(true);
    layout->addWidget(intro, 0, 0, 1, 3);
    layout->addWidget(new QLabel(QTr(u"Username:"), this), 1, 0);
    layout->addWidget(Add(this, CWizardAdministrationModel::kUserName, new QLineEdit(this)), 1, 1, 1, 2);
    layout->addWidget(new QLabel(QTr(u"Password:"), this), 2, 0);
    auto* password = Add(this, CWizardAdministrationModel::kPassword, new QLineEdit(this));
    password->setEchoMode(QLineEdit::Password);
    layout->addWidget(password, 2, 1, 1, 2);
    layout->addWidget(new QLabel(QTr(u"Administrative port:"), this), 3, 0);
    layout->addWidget(NumberEdit(this, CWizardAdministrationModel::kPort), 3, 1);
    layout->addWidget(Add(this, CWizardAdministrationModel::kRemote, new QCheckBox(QTr(u"Allow remote server administration"), this)), 4, 0, 1, 3);
    layout->addWidget(Add(this, 1037, new QLabel(QTr(u"SSL Certificate to use for remote administration:"), this)), 5, 0, 1, 3);
    layout->addWidget(Add(this, CWizardAdministrationModel::kCertificate, new QComboBox(this)), 6, 0, 1, 3);
    auto* buttons = new QHBoxLayout();
    // The three buttons have the same ids as those on the protocols page. That works because each
    // page looks up its controls within itself.
    for (const auto& [id, text] : {std::pair{1118, u"Add"}, std::pair{1119, u"View"}, std::pair{1120, u"Delete"}})
        buttons->addWidget(Add(this, id, new QPushButton(QTr(text), this)));
    buttons->addStretch(1);
    layout->addLayout(buttons, 7, 0, 1, 3);
    layout->setRowStretch(8, 1);
}

void CWizardAdministrativeSettingsPage::LoadValues() {
    // The list comes before the model's values, because MembersToControls can select only a
    // certificate that is already listed.
    FillCertificates(Item<QComboBox>(this, CWizardAdministrationModel::kCertificate), TString(u"SSL_"));
    Model.Load();
    MembersToControls();
    // Runs the check box's command by hand, so that the certificate controls start enabled or
    // disabled to match the value just loaded.
    OnCommand(CWizardAdministrationModel::kRemote);
}

void CWizardAdministrativeSettingsPage::ControlsToMembers() {
    Model.AccessPoint.Port = ReadNumber(Item<QLineEdit>(this, CWizardAdministrationModel::kPort));
    Model.User.Name = T(Item<QLineEdit>(this, CWizardAdministrationModel::kUserName)->text());
    Model.Password = T(Item<QLineEdit>(this, CWizardAdministrationModel::kPassword)->text());
    Model.RemoteAllowed = Item<QCheckBox>(this, CWizardAdministrationModel::kRemote)->isChecked();
    // Without remote administration the model gets no certificate, whatever the list shows. The
    // list keeps its selection, so checking the box again brings the name back.
    Model.AccessPoint.CertificateFileName =
        Model.RemoteAllowed ? T(Item<QComboBox>(this, CWizardAdministrationModel::kCertificate)->currentText()) : TString();
}

void CWizardAdministrativeSettingsPage::MembersToControls() {
    Item<QLineEdit>(this, CWizardAdministrationModel::kPort)->setText(QString::number(Model.AccessPoint.Port));
    Item<QLineEdit>(this, CWizardAdministrationModel::kUserName)->setText(Q(Model.User.Name));
    Item<QLineEdit>(this, CWizardAdministrationModel::kPassword)->setText(Q(Model.Password));
    // A stored certificate name also counts as remote administration. With RemoteAllowed false and
    // a name present the box is checked, and the next ControlsToMembers then sets RemoteAllowed to
    // true.
    Item<QCheckBox>(this, CWizardAdministrationModel::kRemote)
        ->setChecked(Model.RemoteAllowed || !Model.AccessPoint.CertificateFileName.IsEmpty());
    SelectText(Item<QComboBox>(this, CWizardAdministrationModel::kCertificate), Model.AccessPoint.CertificateFileName);
}

// The controls are read first, so the check judges what is on the screen and not what was loaded.
// The balloon is the only message; the caller just learns that the page must stay.
bool CWizardAdministrativeSettingsPage::Validate() {
    ControlsToMembers();
    const CWizardCheck check = Model.Validate();
    if (!check.Ok) ShowCheck(check);
    return check.Ok;
}

bool CWizardAdministrativeSettingsPage::OnFinish(TString& error) {
    ControlsToMembers();
    return Model.OnFinish(error);
}

// Reading the controls here makes the summary show the current entries without relying on an
// earlier Validate.
TString CWizardAdministrativeSettingsPage::GetSummary() {
    ControlsToMembers();
    return Model.GetSummary();
}

// The check box may be clicked or its command called by LoadValues; both ways the model is
// refreshed first, because the enabled state is taken from it and not from the box.
bool CWizardAdministrativeSettingsPage::OnCommand(int id) {
    if (id == CWizardAdministrationModel::kRemote) {
        ControlsToMembers();
        for (int button : {1118, 1119, 1120, static_cast<int>(CWizardAdministrationModel::kCertificate)})
            GetDlgItem(button)->setEnabled(Model.RemoteAllowed);
        return true;
    }
    if (id == 1118 || id == 1119 || id == 1120)
        return CertificateCommand(this, id, Item<QComboBox>(this, CWizardAdministrationModel::kCertificate), TString(u"SSL_"));
    return false;
}

// ---- Content --------------------------------------------------------------------------

CWizardGeneralPropertiesPage::CWizardGeneralPropertiesPage() : IWizardPage(181, Tr(u"Content")) {}

void CWizardGeneralPropertiesPage::BuildControls() {
    auto* layout = new QGridLayout(this);
    layout->addWidget(new QLabel(QTr(u"Server base directory:"), this), 0, 0, 1, 2);
    layout->addWidget(Add(this, CWizardContentModel::kBaseDir, new QLineEdit(this)), 1, 0);
    layout->addWidget(Add(this, CWizardContentModel::kBrowse, new QPushButton(QTr(u"Browse..."), this)), 1, 1);
    layout->addWidget(new QLabel(QTr(u"Default access to base directory:"), this), 2, 0, 1, 2);
    auto* access = Add(this, CWizardContentModel::kAccess, new QComboBox(this));
    // Each entry shows the translated name and carries the untranslated one as its data. Reading
    // and selecting go through the data, so they work in any display language.
    for (const auto& name : CWizardContentModel::GetAccessChoices()) access->addItem(Q(Tr(name.ToU16().c_str())), Q(name));
    layout->addWidget(access, 3, 0, 1, 2);
    auto* note = new QLabel(QTr(u"Note: For each user added, you can override this selection with a custom base directory "
                                u"and access level."), this);
    note->setWordWrap(true);
    layout->addWidget(note, 4, 0, 1, 2);
    layout->setRowStretch(5, 1);
}

void CWizardGeneralPropertiesPage::LoadValues() {
    Model.Load();
    MembersToControls();
}

void CWizardGeneralPropertiesPage::ControlsToMembers() {
    auto* access = Item<QComboBox>(this, CWizardContentModel::kAccess);
    // Without a selection the access level and AccessChosen stay as they were, while the folder is
    // still taken over.
    if (access->currentIndex() >= 0) {
        Model.DefaultAccess = CWizardContentModel::ChoiceToAccess(T(access->currentData().toString()));
        Model.AccessChosen = true;
    }
    Model.Settings.BaseDir = T(Item<QLineEdit>(this, CWizardContentModel::kBaseDir)->text());
}

void CWizardGeneralPropertiesPage::MembersToControls() {
    // A first visit shows the level the page holds (0 until chosen: "None"),
    // never an empty choice.
    auto* access = Item<QComboBox>(this, CWizardContentModel::kAccess);
    // findData gives -1 for a name that is not among the choices, and the box is then left without
    // a selection.
    access->setCurrentIndex(access->findData(Q(CWizardContentModel::AccessToChoice(Model.DefaultAccess))));
    Item<QLineEdit>(this, CWizardContentModel::kBaseDir)->setText(Q(Model.Settings.BaseDir));
}

// Unlike on the other pages, the check can change something: a missing base folder may be created
// on the way. True is returned only when the model accepts the page, either at once or after the
// folder was made.
bool CWizardGeneralPropertiesPage::Validate() {
    ControlsToMembers();
    CWizardCheck check = Model.Validate();
    if (check.Ok) return true;
    // A base folder that is not there yet is offered to be made, as on the
    // server's own page.
    const std::u16string dir = Model.Settings.BaseDir.ToU16();
    // The question is asked only for an absolute path that is not a folder yet. "/srv/ftp"
    // qualifies when it is missing; "srv/ftp" and an empty text do not and go straight to the
    // balloon.
    if (check.ControlId == CWizardContentModel::kBaseDir && !dir.empty() && dir[0] == u'/' &&
        !plib::FileUtil::IsDirectory(Model.Settings.BaseDir)) {
        plib::CTaskDialog ask;
        ask.SetMainIcon(plib::TD_WARNING_ICON)
            .SetMainInstruction(Tr(u"Directory does not exist"))
            .SetContent(Tr(u"Selected base directory does not exist. Do you want to create it?"))
            .SetCommonButtons(plib::MB_YESNO);
        if (ask.DoModal() == plib::IDYES) {
            TString error;
            if (CreateBaseDirectory(Model.Settings.BaseDir, error)) {
                // A folder that now exists does not settle the page, as the model may object to
                // something else. The new result replaces the old one, so the balloon below names
                // the current problem.
                check = Model.Validate();
                if (check.Ok) return true;
            } else {
                plib::CTaskDialog failed;
                failed.SetMainIcon(plib::TD_WARNING_ICON)
                    .SetMainInstruction(TranslateFormat(TString(u"Could not create %s."), Model.Settings.BaseDir))
                    .SetContent(error)
                    .SetCommonButtons(plib::MB_OK);
                failed.DoModal();
            }
        }
    }
    // Reached for a refused question and a failed creation too, so the page ends with a balloon at
    // the control in each case where it is not accepted.
    plib::ShowBalloonMessage(GetDlgItem(check.ControlId), check.Message, Tr(u"Error"), plib::MB_ICONERROR);
    return false;
}

bool CWizardGeneralPropertiesPage::OnFinish(TString& error) {
    ControlsToMembers();
    return Model.OnFinish(error);
}

TString CWizardGeneralPropertiesPage::GetSummary() {
    ControlsToMembers();
    return Model.GetSummary();
}

// The controls are read first for two reasons: the typed folder becomes the starting point of the
// dialog, and the access level just chosen is not lost when MembersToControls writes the model
// back. A cancelled dialog returns an empty text and keeps the folder.
bool CWizardGeneralPropertiesPage::OnCommand(int id) {
    if (id != CWizardContentModel::kBrowse) return false;
    ControlsToMembers();
    const QString folder = QFileDialog::getExistingDirectory(this, QTr(u"Please select server's base directory"),
                                                             Q(Model.Settings.BaseDir));
    if (!folder.isEmpty()) Model.Settings.BaseDir = T(folder);
    MembersToControls();
    return true;
}

// ---- Authentication -------------------------------------------------------------------

CWizardAuthenticationSettings::CWizardAuthenticationSettings() : IWizardPage(184, Tr(u"Authentication")) {}

void CWizardAuthenticationSettings::BuildControls() {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QTr(u"What type of authentication would you like to use for this server?"), this));
    auto* builtIn = Add(this, CWizardAuthenticationModel::kBuiltIn, new QRadioButton(QTr(u"Built-in"), this));
    auto* windows = Add(this, CWizardAuthenticationModel::kWindows, new QRadioButton(QTr(u"System accounts"), this));
    auto* both = Add(this, CWizardAuthenticationModel::kBoth, new QRadioButton(QTr(u"Both"), this));
    for (auto* radio : {builtIn, windows, both}) layout->addWidget(radio);
    layout->addWidget(Add(this, CWizardAuthenticationModel::kAnonymous, new QCheckBox(QTr(u"Allow anonymous access"), this)));
    layout->addStretch(1);
    AddToolTip(builtIn, Tr(u"Use only Wexa FTP accounts created through Wexa FTP Administrator."));
    AddToolTip(windows, Tr(u"Use only the system's own user accounts, checked by the system's password service."));
    AddToolTip(both, Tr(u"Use both system and Wexa FTP accounts.\r\nIf a system account and a Wexa FTP account have the "
                        u"same username, the Wexa FTP account will be used."));
}

void CWizardAuthenticationSettings::LoadValues() {
    Model.Load();
    MembersToControls();
}

// The three buttons stand for two flags: Built-in gives true and false, System accounts false and
// true, Both gives true and true. With no button checked both flags become false.
void CWizardAuthenticationSettings::ControlsToMembers() {
    Model.AnonymousEnabled = Item<QCheckBox>(this, CWizardAuthenticationModel::kAnonymous)->isChecked();
    const bool both = Item<QRadioButton>(this, CWizardAuthenticationModel::kBoth)->isChecked();
    Model.BuiltIn = both || Item<QRadioButton>(this, CWizardAuthenticationModel::kBuiltIn)->isChecked();
    Model.Windows = both || Item<QRadioButton>(this, CWizardAuthenticationModel::kWindows)->isChecked();
}

void CWizardAuthenticationSettings::MembersToControls() {
    Item<QCheckBox>(this, CWizardAuthenticationModel::kAnonymous)->setChecked(Model.AnonymousEnabled);
    // The flags are turned back into one button. When neither is set the id is 0, which matches
    // none of the buttons, so all three end up unchecked.
    const int id = Model.BuiltIn && Model.Windows ? CWizardAuthenticationModel::kBoth
                   : Model.BuiltIn                ? CWizardAuthenticationModel::kBuiltIn
                   : Model.Windows                ? CWizardAuthenticationModel::kWindows
                                                  : 0;
    for (int radio : {CWizardAuthenticationModel::kBuiltIn, CWizardAuthenticationModel::kWindows, CWizardAuthenticationModel::kBoth}) {
        auto* button = Item<QRadioButton>(this, radio);
        // A checked radio button in an exclusive group cannot be unchecked by code. Exclusiveness
        // is lifted for the moment of the change and then restored, so that the user's clicks
        // still switch between the three.
        button->setAutoExclusive(false);
        button->setChecked(radio == id);
        button->setAutoExclusive(true);
    }
}

// No choice is refused here, but the call still brings the model up to date.
bool CWizardAuthenticationSettings::Validate() {
    ControlsToMembers();
    return true;
}

bool CWizardAuthenticationSettings::OnFinish(TString& error) {
    ControlsToMembers();
    return Model.OnFinish(error);
}

TString CWizardAuthenticationSettings::GetSummary() {
    ControlsToMembers();
    return Model.GetSummary();
}

// ---- Protocols --------------------------------------------------------------------------

CWizardAccessPointSettings::CWizardAccessPointSettings() : IWizardPage(185, Tr(u"Protocols")) {}

void CWizardAccessPointSettings::BuildControls() {
    using M = CWizardProtocolsModel;
    auto* layout = new QVBoxLayout(this);
    // The controls of both groups sit inside group boxes and not directly on the page, yet they
    // are looked up from the page by id. The ids therefore have to be unique across the two
    // groups.
    auto* ftp = new QGroupBox(QTr(u"FTP Access"), this);
    auto* ftpLayout = new QGridLayout(ftp);
    ftpLayout->addWidget(Add(this, M::kFtpCheck, new QCheckBox(QTr(u"Enable on port"), ftp)), 0, 0);
    ftpLayout->addWidget(NumberEdit(ftp, M::kFtpPort), 0, 1);
    ftpLayout->addWidget(Add(this, M::kExplicit, new QCheckBox(QTr(u"Enable explicit FTPS"), ftp)), 1, 0, 1, 2);
    ftpLayout->addWidget(Add(this, M::kImplicitCheck, new QCheckBox(QTr(u"Enable implicit FTPS on port"), ftp)), 2, 0);
    ftpLayout->addWidget(NumberEdit(ftp, M::kImplicitPort), 2, 1);
    ftpLayout->addWidget(Add(this, 1037, new QLabel(QTr(u"SSL Certificate to use:"), ftp)), 3, 0, 1, 2);
    ftpLayout->addWidget(Add(this, M::kSslList, new QComboBox(ftp)), 4, 0, 1, 2);
    auto* sslButtons = new QHBoxLayout();
    for (const auto& [id, text] : {std::pair{1118, u"Add"}, std::pair{1119, u"View"}, std::pair{1120, u"Delete"}})
        sslButtons->addWidget(Add(this, id, new QPushButton(QTr(text), ftp)));
    sslButtons->addStretch(1);
    ftpLayout->addLayout(sslButtons, 5, 0, 1, 2);
    layout->addWidget(ftp);

    auto* sftp = new QGroupBox(QTr(u"SFTP Access"), this);
    auto* sftpLayout = new QGridLayout(sftp);
    sftpLayout->addWidget(Add(this, M::kSftpCheck, new QCheckBox(QTr(u"Enable on port"), sftp)), 0, 0);
    sftpLayout->addWidget(NumberEdit(sftp, M::kSftpPort), 0, 1);
    sftpLayout->addWidget(Add(this, 1041, new QLabel(QTr(u"SSH Certificate to use:"), sftp)), 1, 0, 1, 2);
    sftpLayout->addWidget(Add(this, M::kSshList, new QComboBox(sftp)), 2, 0, 1, 2);
    auto* sshButtons = new QHBoxLayout();
    for (const auto& [id, text] : {std::pair{1040, u"Add"}, std::pair{1043, u"Delete"}})
        sshButtons->addWidget(Add(this, id, new QPushButton(QTr(text), sftp)));
    sshButtons->addStretch(1);
    sftpLayout->addLayout(sshButtons, 3, 0, 1, 2);
    layout->addWidget(sftp);
    layout->addStretch(1);
}

// Both lists are filled before the model's names are selected in them, and the enabling rules come
// last because they work from the state of the check boxes.
void CWizardAccessPointSettings::LoadValues() {
    using M = CWizardProtocolsModel;
    FillCertificates(Item<QComboBox>(this, M::kSslList), TString(u"SSL_"));
    FillCertificates(Item<QComboBox>(this, M::kSshList), TString(u"SSH_"));
    Model.Load();
    MembersToControls();
    ApplyEnablingRules();
}

// A port whose box is unchecked reads as kOff whatever its edit holds, so a leftover number does
// not turn a protocol on. The SSL list's choice goes to Model.Ftp and the SSH list's to
// Model.Sftp.
void CWizardAccessPointSettings::ControlsToMembers() {
    using M = CWizardProtocolsModel;
    Model.Ftp.Port = ReadGuardedPort(this, M::kFtpCheck, M::kFtpPort);
    Model.Implicit.Port = ReadGuardedPort(this, M::kImplicitCheck, M::kImplicitPort);
    Model.ExplicitFtps = Item<QCheckBox>(this, M::kExplicit)->isChecked();
    Model.Sftp.Port = ReadGuardedPort(this, M::kSftpCheck, M::kSftpPort);
    Model.Ftp.CertificateFileName = T(Item<QComboBox>(this, M::kSslList)->currentText());
    Model.Sftp.CertificateFileName = T(Item<QComboBox>(this, M::kSshList)->currentText());
    // Comes last, when all the ports and names it may work on have been copied.
    Model.Synchronize();
}

void CWizardAccessPointSettings::MembersToControls() {
    using M = CWizardProtocolsModel;
    WriteGuardedPort(this, M::kFtpCheck, M::kFtpPort, Model.Ftp.Port);
    WriteGuardedPort(this, M::kImplicitCheck, M::kImplicitPort, Model.Implicit.Port);
    Item<QCheckBox>(this, M::kExplicit)->setChecked(Model.ExplicitFtps);
    WriteGuardedPort(this, M::kSftpCheck, M::kSftpPort, Model.Sftp.Port);
    SelectText(Item<QComboBox>(this, M::kSslList), Model.Ftp.CertificateFileName);
    SelectText(Item<QComboBox>(this, M::kSshList), Model.Sftp.CertificateFileName);
}

void CWizardAccessPointSettings::ApplyEnablingRules() {
    using M = CWizardProtocolsModel;
    // The edits come first because enabling an empty one fills in its default port.
    // ControlsToMembers below then reads that number; in the other order the model would hold 0
    // for a box that was just checked.
    for (auto [check, edit] : {std::pair{M::kFtpCheck, M::kFtpPort}, std::pair{M::kImplicitCheck, M::kImplicitPort},
                               std::pair{M::kSftpCheck, M::kSftpPort}})
        EnableByCheckBox(this, check, edit);
    ControlsToMembers();
    // Explicit FTPS runs on the plain FTP port, so its box can be used only while that port is on.
    // Disabling the box does not uncheck it.
    GetDlgItem(M::kExplicit)->setEnabled(Model.Ftp.Port != M::kOff);
    // One SSL certificate list serves the protocols of the upper group, so the model decides from
    // all of them whether it is needed. The SSH list depends on the SFTP port alone.
    const bool tls = Model.IsTlsNeeded();
    for (int id : {static_cast<int>(M::kSslList), 1118, 1119, 1120}) GetDlgItem(id)->setEnabled(tls);
    const bool ssh = Model.Sftp.Port != M::kOff;
    for (int id : {static_cast<int>(M::kSshList), 1040, 1043}) GetDlgItem(id)->setEnabled(ssh);
}

bool CWizardAccessPointSettings::OnCommand(int id) {
    using M = CWizardProtocolsModel;
    // The explicit FTPS box has no port edit of its own, but it can change whether a certificate
    // is needed, so it goes through the same rules as the other three.
    if (id == M::kFtpCheck || id == M::kImplicitCheck || id == M::kExplicit || id == M::kSftpCheck) {
        ApplyEnablingRules();
        return true;
    }
    // The button's id decides which list and which name prefix are used: 1118 to 1120 work on the
    // SSL list, 1040 and 1043 on the SSH list. There is no View button for SSH.
    if (id == 1118 || id == 1119 || id == 1120) return CertificateCommand(this, id, Item<QComboBox>(this, M::kSslList), TString(u"SSL_"));
    if (id == 1040 || id == 1043) return CertificateCommand(this, id, Item<QComboBox>(this, M::kSshList), TString(u"SSH_"));
    return false;
}

// Only the first problem the model reports is shown; the next one comes up at the next attempt.
bool CWizardAccessPointSettings::Validate() {
    ControlsToMembers();
    const CWizardCheck check = Model.Validate();
    if (!check.Ok) ShowCheck(check);
    return check.Ok;
}

bool CWizardAccessPointSettings::OnFinish(TString& error) {
    ControlsToMembers();
    return Model.OnFinish(error);
}

TString CWizardAccessPointSettings::GetSummary() {
    ControlsToMembers();
    return Model.GetSummary();
}

// ---- Summary ----------------------------------------------------------------------------

CSummaryPage::CSummaryPage() : IWizardPage(186, Tr(u"Summary")) {}

void CSummaryPage::BuildControls() {
    auto* layout = new QVBoxLayout(this);
    auto* text = Add(this, kText, new QLabel(this));
    text->setTextFormat(Qt::PlainText);  // names typed by the user stay text
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(text, 1);
}

// The summary is put together with "\r\n" line ends, while the label needs only "\n". The page
// must be initialized before this call, as the label is looked up without a test for null.
void CSummaryPage::SetText(const TString& text) {
    TString shown = text;
    shown.Replace(TString(u"\r\n"), TString(u"\n"));
    Item<QLabel>(this, kText)->setText(Q(shown));
}

// The order of these calls is the order of the pages and also the order in which Finish carries
// them out. The summary is not added here because the dialog appends it itself. False covers a
// cancelled wizard; the dialog deletes the pages when it goes out of scope.
bool RunConfigurationWizard(QWidget* parent) {
    CWizardDialog dialog(parent);
    dialog.AddPage(new CWizardAdministrativeSettingsPage());
    dialog.AddPage(new CWizardGeneralPropertiesPage());
    dialog.AddPage(new CWizardAuthenticationSettings());
    dialog.AddPage(new CWizardAccessPointSettings());
    return dialog.exec() == QDialog::Accepted;
}
