/*
 * Shows and edits a server's list of file ACLs on one options page with two tabs: a file browser
 * beside an ACL editor, and a plain list. The page owns the list, m_Acls, and both tabs get a
 * pointer to it. Load reads it from the server and fills both tabs; switching tabs first takes
 * over the edits of the tab being left and then reloads the other. Save goes through a modified
 * tab and refuses when the list's version has moved since it was read.
 */
#include "admin/dialogs/browser/AclEditorOptionPage.h"

#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include "admin/connections/AdminIpcSftpClient.h"
#include "admin/connections/HttpResource.h"
#include "admin/dialogs/AclModel.h"
#include "admin/shell/ServiceStartOffer.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/core/Logger.h"
#include "platform/core/WinError.h"
#include "platform/sys/FileUtil.h"

using plib::TString;

namespace {
TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }
}  // namespace

// ---- the file browser tab -------------------------------------------------------

CFileBrowserAclEditorDialog::CFileBrowserAclEditorDialog(QWidget* parent, const CServerRecordPtr& server,
                                                         std::vector<CPersistedAcl>* acls)
    : CExtNCW(kDialogId, parent), m_Server(server), m_pAcls(acls) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_Splitter = new QSplitter(Qt::Horizontal, this);
    m_Splitter->setChildrenCollapsible(false);
    layout->addWidget(m_Splitter);
}

// While in the splitter both have it as their Qt parent, which deletes its children; the smart
// pointers must let go of them before that happens. The browser goes first, as its selection
// callback reaches into m_Frame.
CFileBrowserAclEditorDialog::~CFileBrowserAclEditorDialog() {
    // The pane and the frame go before the splitter that shows them.
    m_Browser.reset();
    m_Frame.reset();
}

TString CFileBrowserAclEditorDialog::GetTitle() { return Tr(u"Browse file ACLs"); }

// The lambda fills locals by reference and status is read right after, so this relies on the call
// returning only when the request is done. Any status but 200 gives an empty path.
TString CFileBrowserAclEditorDialog::GetServerBaseDir() {
    CHttpResource<CRuntimeServerSettings> resource =
        GetHttpResource<CRuntimeServerSettings>(CRegisteredWexaFtpServer::GetCacheKey(*m_Server));
    CRuntimeServerSettings settings;
    int status = 0;
    RunRequestOffWindowThread(
        [&] { status = resource.Get(CPersistedWexaFtpSettings::GetSettingsName(), settings); });
    return status == 200 ? settings.BaseDir : TString();
}

bool CFileBrowserAclEditorDialog::CreatePage() {
    const plib::CInetAddress address = CRegisteredWexaFtpServer::GetCacheKey(*m_Server);
    Ftp::CConnectionInfo connection;
    connection.Name = m_Server->Name;
    connection.Address = address.GetHost() + TString(u":") + TString::FromInt(address.GetPort());
    connection.UserName = GetCachedUserName(*m_Server);
    connection.Password = GetCachedPassword(*m_Server);
    // The parent of the base folder, so that the base folder itself shows.
    connection.DefaultRemotePath =
        plib::PathUtils::Combine(GetServerBaseDir() + TString(u"/../"), TString(u"/"));
    m_Browser = CAdminFileBrowserDialog::Create(nullptr, connection, false);
    m_Splitter->addWidget(m_Browser.get());
    m_Browser->SetClient(true, CreateClientExForClient(std::make_shared<CAdminIpcSftpClient>(), connection));

    m_Frame = std::make_shared<CAclEditorFrame>(nullptr, m_pAcls, m_Server);
    m_Frame->EnsureInitialized();
    m_Splitter->addWidget(m_Frame.get());
    m_Splitter->setStretchFactor(0, 1);
    m_Splitter->setStretchFactor(1, 1);
    m_Browser->setMinimumWidth(50);
    m_Splitter->setSizes({500, 400});
    // Set only now that m_Frame exists, since the callback uses it. The frame starts disabled and
    // is enabled once something is selected.
    m_Browser->m_OnSelectionChanged = [this] { OnBrowserSelectionChanged(); };
    m_Frame->setEnabled(false);
    return true;
}

// Clears the modified mark and then shows the ACLs for the current selection anew; OnTabSelected
// counts on this and puts the mark back afterwards.
bool CFileBrowserAclEditorDialog::Load() {
    m_Frame->SetModified(false);
    OnBrowserSelectionChanged();
    return true;
}

// Without a read list the selection is treated as empty, so the frame is cleared and disabled even
// if files are selected in the browser.
void CFileBrowserAclEditorDialog::OnBrowserSelectionChanged() {
    const std::vector<TString> paths = m_ListRead ? m_Browser->GetSelectedPaths() : std::vector<TString>();
    m_Frame->Refresh(paths);
    m_Frame->setEnabled(!paths.empty());
}

void CFileBrowserAclEditorDialog::BrowseTo(const TString& path) {
    // For "/home/docs/" the slash at the end is cut before the name is taken, giving "docs". A
    // path with no folder part is passed on whole as the name.
    TString folder = plib::PathUtils::GetDirectory(path);
    TString name = plib::PathUtils::GetFileName(path.TrimRight(u"/"));
    if (folder.IsEmpty()) name = path;
    m_Browser->BrowseTo(true, name, folder);
}

// ---- the page ---------------------------------------------------------------------

CAclEditorOptionPage::CAclEditorOptionPage(const CServerRecordPtr& server) : m_Server(server) {}

CAclEditorOptionPage::~CAclEditorOptionPage() {
    // Removing the tabs' widgets makes the QTabWidget change its current tab; the flag keeps
    // OnTabSelected from then using a tab that is already gone.
    m_switching = true;
    m_FileBrowserTab.reset();
    m_PlainList.reset();
}

TString CAclEditorOptionPage::GetName() { return Tr(u"File Permissions"); }

void CAclEditorOptionPage::CreatePageWindow() {
    auto* form = new ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(kDialogId);
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 0, 0, 0);
    m_Tabs = new QTabWidget(form);
    plib::SetControlId(m_Tabs, kTabs);
    layout->addWidget(m_Tabs);
    m_FileBrowserTab = std::make_shared<CFileBrowserAclEditorDialog>(nullptr, m_Server, &m_Acls);
    m_PlainList = std::make_shared<CPlainAclEditorDialog>(nullptr, m_Server, &m_Acls);
    m_FileBrowserTab->EnsureInitialized();
    m_PlainList->EnsureInitialized();
    m_FileBrowserTab->CreatePage();
    m_PlainList->m_OnBrowseToAcl = [this](const TString& path) { BrowseToAcl(path); };
    m_Tabs->addTab(m_FileBrowserTab.get(), Q(CFileBrowserAclEditorDialog::GetTitle()));
    m_Tabs->addTab(m_PlainList.get(), Q(CPlainAclEditorDialog::GetName()));
    m_Tabs->setCurrentIndex(0);
    // Connected after the tabs are added and the first is chosen, so these steps do not run
    // OnTabSelected before Load has read a list.
    QObject::connect(m_Tabs, &QTabWidget::currentChanged, form, [this](int index) {
        if (!m_switching) OnTabSelected(index);
    });
    SetPageWindow(form);
}

bool CAclEditorOptionPage::Load() {
    CHttpResource<CPersistedAcl> resource =
        GetHttpResource<CPersistedAcl>(CRegisteredWexaFtpServer::GetCacheKey(*m_Server));
    std::vector<CPersistedAcl> list;
    int status = 0;
    uint32_t lastError = 0;
    servicestart::Offer offer = servicestart::Offer::NotOffered;
    for (;;) {
        // Taken before the read: a list stored meanwhile is read again later.
        m_ListVersion = GetAclListVersion(*m_Server);
        RunRequestOffWindowThread([&] {
            status = resource.GetList(TString(), list);
            lastError = plib::GetLastError();
        });
        if (status == 200) break;
        // A stopped service is offered to be started, and the list read again.
        offer = servicestart::OfferStart(plib::TD_ERROR_ICON, Tr(u"Could not retrieve the ACL list."), TString(),
                                         m_Server && CRegisteredWexaFtpServer::IsLocal(*m_Server), lastError);
        if (offer != servicestart::Offer::Started) break;
        list.clear();
    }
    m_ListRead = status == 200;
    if (m_FileBrowserTab) m_FileBrowserTab->m_ListRead = m_ListRead;
    if (m_PlainList) m_PlainList->setEnabled(m_ListRead);
    if (!m_ListRead) {
        // Nothing is shown or saved from a list that was not read.
        m_Acls.clear();
        if (m_PlainList) m_PlainList->Load();
        if (m_FileBrowserTab) m_FileBrowserTab->Load();
        // The service's own message has said it already.
        if (offer == servicestart::Offer::NotOffered)
            plib::TaskMessageBox(Tr(u"Could not retrieve the ACL list."), plib::MB_OK | plib::MB_ICONERROR);
        return false;
    }
    SortAclList(list);
    m_Acls = std::move(list);
    if (!m_PlainList || !m_FileBrowserTab) return true;
    const bool ok = m_PlainList->Load();
    return ok ? m_FileBrowserTab->Load() : ok;
}

bool CAclEditorOptionPage::Save() {
    if (!m_ListRead) return false;
    // The whole list replaces the server's: one read before another window
    // stored ACLs would undo that store without a word.
    if (IsModified() && m_ListVersion != GetAclListVersion(*m_Server)) {
        plib::CTaskDialog dialog;
        dialog.SetMainIcon(plib::TD_WARNING_ICON)
            .SetMainInstruction(Tr(u"The permissions were changed in another window."))
            .SetContent(Tr(u"Saving this page would undo that change. Reload shows the permissions as they are now; "
                           u"the changes made on this page are lost."))
            .AddDefaultButton(Tr(u"Reload"))
            .AddCancelButton(Tr(u"Cancel"));
        if (dialog.DoModal() == 0) Load();
        return false;
    }
    bool result = false;
    // One branch runs, with the browser tab tested first; the other tab is then reloaded so that
    // it shows the list as it is now.
    if (m_FileBrowserTab && m_FileBrowserTab->IsModified()) {
        result = m_FileBrowserTab->Save();
        m_PlainList->Load();
    } else if (m_PlainList && m_PlainList->IsModified()) {
        result = m_PlainList->Save();
        m_FileBrowserTab->Load();
    }
    // Taken anew after a store, so that this page's own change is not taken for one from another
    // window.
    if (result) m_ListVersion = GetAclListVersion(*m_Server);
    if (m_OnSaved) m_OnSaved();
    return result;
}

void CAclEditorOptionPage::OnShow() {
    // Reloads only when the list's version has moved and nothing is edited here. With edits on the
    // page nothing is reloaded; Save then asks what to do.
    if (!HasPageWindow() || !m_Tabs || m_ListVersion == GetAclListVersion(*m_Server) || IsModified()) return;
    Load();
}

bool CAclEditorOptionPage::IsModified() {
    return (m_FileBrowserTab && m_FileBrowserTab->IsModified()) || (m_PlainList && m_PlainList->IsModified());
}

void CAclEditorOptionPage::OnTabSelected(int index) {
    // Read before the tabs reload, because the browser tab's Load clears the mark; the last line
    // sets it again, so a switch of tabs does not make edits look saved.
    const bool modified = IsModified();
    if (index == 1) {
        m_FileBrowserTab->m_Frame->CommitEdits();
        m_PlainList->Load();
    } else {
        m_PlainList->GetEditedAcls(m_Acls);
        m_FileBrowserTab->Load();
    }
    m_FileBrowserTab->m_Frame->SetModified(modified);
}

void CAclEditorOptionPage::BrowseToAcl(const TString& path) {
    // The flag silences the tab signal and OnTabSelected is called by hand, so it runs exactly
    // once, even when the browser tab was current already and no signal would come. It must run
    // before BrowseTo, so that the new selection is shown from a list that has the plain tab's
    // edits.
    m_switching = true;
    m_Tabs->setCurrentIndex(0);
    m_switching = false;
    OnTabSelected(0);
    m_Tabs->repaint();
    m_FileBrowserTab->BrowseTo(path);
}
