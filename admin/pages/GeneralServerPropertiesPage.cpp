/*
 * Builds and runs the form that edits a server's settings record. CreateForm makes the controls
 * and gives them the ids by which the other methods find them; DoExchange moves values between
 * controls and record in the direction set beforehand, and Validate judges a record already filled
 * that way. Clicks on the two buttons travel through the form's CommandHandler to OnCommand, which
 * picks OnBrowse or OnPermissions. The form is held in a QPointer, which turns null once Qt
 * destroys the form.
 */
#include "admin/pages/GeneralServerPropertiesPage.h"
#include "admin/pages/PageText.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/dialogs/AclEditorDialog.h"
#include "admin/pages/BrowseForFolder.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/sys/FileUtil.h"

using plib::TString;

namespace {

using pagetext::QTr;
using pagetext::Tr;

// Works on its own copy, so the caller's record keeps its empty name while the base class receives
// the filled one. A record that already has a name passes through unchanged.
CRuntimeServerSettings Named(CRuntimeServerSettings settings) {
    if (settings.Name.IsEmpty()) settings.Name = CPersistedWexaFtpSettings::GetSettingsName();
    return settings;
}

}  // namespace

EBaseDirCheck CheckBaseDirectory(const TString& path) {
    if (path.IsEmpty()) return EBaseDirCheck::Empty;
    // Reads character 0, so the empty test has to come first. Only the text is judged, never the
    // disk: "/srv/ftp" gives Ok, while "srv/ftp" and " /srv" (leading blank) give NotAbsolute.
    if (path.ToU16()[0] != u'/') return EBaseDirCheck::NotAbsolute;
    return EBaseDirCheck::Ok;
}

bool CreateBaseDirectory(const TString& path, TString& error) {
    // With /srv present, /srv/ftp can be made; /srv/a/b fails while /srv/a is missing. The process
    // umask takes bits away from 0777, and a plain file of the same name makes the call fail too.
    if (::mkdir(path.ToNarrow().c_str(), 0777) == 0) return true;
    error = TString(std::strerror(errno));
    return false;
}

CGeneralServerPropertiesPage::CGeneralServerPropertiesPage(CServerEntry server, const CRuntimeServerSettings& settings)
    : CWexaFtpAdminResourcePage<CRuntimeServerSettings>(std::move(server), Named(settings)) {}

CGeneralServerPropertiesPage::~CGeneralServerPropertiesPage() = default;

TString CGeneralServerPropertiesPage::GetName() { return Tr(u"Server Properties"); }

void CGeneralServerPropertiesPage::CreatePageWindow() { SetPageWindow(CreateForm(nullptr)); }

QWidget* CGeneralServerPropertiesPage::CreateForm(QWidget* parent) {
    auto* form = new CPageForm(kDialogId, parent);
    m_Form = form;
    auto* layout = new QVBoxLayout(form);

    layout->addWidget(new QLabel(QTr(u"Base directory:"), form));
    auto* baseRow = new QHBoxLayout();
    auto* baseDir = new QLineEdit(form);
    plib::SetControlId(baseDir, kBaseDir);
    auto* browse = new QPushButton(QTr(u"..."), form);
    plib::SetControlId(browse, kBrowse);
    auto* permissions = new QPushButton(QTr(u"Permissions..."), form);
    plib::SetControlId(permissions, kPermissions);
    baseRow->addWidget(baseDir, 1);
    baseRow->addWidget(browse);
    baseRow->addWidget(permissions);
    layout->addLayout(baseRow);

    layout->addWidget(new QLabel(QTr(u"FTP Welcome Message:"), form));
    auto* welcome = new QLineEdit(form);
    plib::SetControlId(welcome, kWelcome);
    layout->addWidget(welcome);

    auto* crash = new QCheckBox(QTr(u"Enable crash reporting"), form);
    plib::SetControlId(crash, kCrashReporting);
    layout->addWidget(crash);

    layout->addWidget(new QLabel(QTr(u"Description:"), form));
    auto* description = new QPlainTextEdit(form);
    plib::SetControlId(description, kDescription);
    layout->addWidget(description, 1);  // grows with the page

    // A remote server's folders cannot be browsed from here.
    if (!IsLocalServer(m_Server)) browse->hide();

    form->AddToolTip(baseDir, Tr(u"The default home directory for all users.\nCan be overridden in respective user's "
                                 u"property page"));
    form->AddToolTip(browse, Tr(u"Browse"));
    form->AddToolTip(crash, Tr(u"Enables automatic submission of crash reports to the product website in order to help "
                               u"fix issues.\nServer restart is required for this setting to take effect."));
    form->AddToolTip(permissions, Tr(u"Permissions can also be edited in the \"File Permissions\" page."));
    // The lambda keeps a bare pointer to the page, so the page has to outlive any click on its
    // form.
    form->CommandHandler = [this](int id) { return OnCommand(id); };
    form->EnsureInitialized();
    return form;
}

bool CGeneralServerPropertiesPage::OnCommand(int id) {
    if (id == kBrowse) {
        OnBrowse();
        return true;
    }
    if (id == kPermissions) {
        OnPermissions();
        return true;
    }
    return false;
}

// One list serves loading and storing, so a new field needs a control id and a single line here.
void CGeneralServerPropertiesPage::DoExchange(CRuntimeServerSettings& record) {
    ProcessScalar(kBaseDir, record.BaseDir);
    ProcessScalar(kDescription, record.Description);
    ProcessScalar(kWelcome, record.Welcome);
    ProcessScalar(kCrashReporting, record.EnableCrashReporting);
}

// Goes from cheap to costly: the text, then the disk, then a question to the user. For a remote
// server it stops after the text. It can have a side effect, as a Yes creates the folder before
// anything is sent.
bool CGeneralServerPropertiesPage::Validate(CRuntimeServerSettings& record) {
    QWidget* edit = m_Form ? plib::GetDlgItem(m_Form, kBaseDir) : nullptr;
    switch (CheckBaseDirectory(record.BaseDir)) {
    case EBaseDirCheck::Empty:
        plib::ShowBalloonMessage(edit, Tr(u"Please specify server's base directory."), TString(), plib::MB_ICONWARNING);
        return false;
    case EBaseDirCheck::NotAbsolute:
        plib::ShowBalloonMessage(edit, Tr(u"Base directory should be an absolute path."), TString(), plib::MB_ICONWARNING);
        return false;
    case EBaseDirCheck::Ok:
        break;
    }
    // Only a local server's folders are this machine's.
    if (!IsLocalServer(m_Server) || plib::FileUtil::IsDirectory(record.BaseDir)) return true;
    plib::CTaskDialog ask;
    ask.SetMainIcon(plib::TD_WARNING_ICON)
        .SetMainInstruction(Tr(u"Directory does not exist"))
        .SetContent(Tr(u"Selected base directory does not exist. Do you want to create it?"))
        .SetCommonButtons(plib::MB_YESNO);
    // Any answer but Yes refuses the record.
    if (ask.DoModal() != plib::IDYES) return false;
    TString error;
    if (CreateBaseDirectory(record.BaseDir, error)) return true;
    // Settings that name a folder which is not there are not sent.
    plib::CTaskDialog failed;
    failed.SetMainIcon(plib::TD_WARNING_ICON)
        .SetMainInstruction(TranslateFormat(TString(u"Could not create %s."), record.BaseDir))
        .SetContent(error)
        .SetCommonButtons(plib::MB_OK);
    failed.DoModal();
    return false;
}

void CGeneralServerPropertiesPage::OnBrowse() {
    auto* edit = m_Form ? qobject_cast<QLineEdit*>(plib::GetDlgItem(m_Form, kBaseDir)) : nullptr;
    if (!edit) return;
    const TString current = FromQString(edit->text());
    // An empty field passes an empty start folder on, rather than one combined with "/".
    const TString initial = current.IsEmpty() ? TString() : plib::PathUtils::Combine(current, TString(u"/"));
    const TString chosen = BrowseForFolder(m_Form, Tr(u"Please select user's home directory"), initial);
    // An empty result leaves the typed text as it was.
    if (!chosen.IsEmpty()) edit->setText(ToQString(chosen));
}

// Opens the permissions of the directory now in the field, saved or not. Validate runs first, so
// an empty or relative path stops here, and a missing local folder may be created on the way to
// the dialog.
void CGeneralServerPropertiesPage::OnPermissions() {
    CRuntimeServerSettings record;
    // Has to be set before DoExchange: in the loading direction the blank scratch record would
    // overwrite what the user typed.
    m_ExchangeToResource = true;
    DoExchange(record);
    if (!Validate(record)) return;
    // The dialog stores the lists itself; the page's record is not saved.
    CAclEditorDialog dialog(record.BaseDir, m_Server, m_Form);
    dialog.exec();
}
