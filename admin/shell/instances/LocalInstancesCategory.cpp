/*
 * Builds the tree pages for local and registered servers and carries out the menu commands on
 * them. Local pages come from the instance list, the others from the saved registrations, and both
 * share the menus that InstallServerNodeMenus hooks into CTabbedServerPropertiesPage. A command
 * asks the user first, then changes the stored data, and only then updates the tree, so a refused
 * or failed change leaves the nodes alone. Commands hold their page weakly and lock it after the
 * dialogs, since the page may be gone by then.
 */
#include "admin/shell/instances/LocalInstancesCategory.h"

#include <algorithm>
#include <set>
#include <thread>

#include <QElapsedTimer>

#include <QApplication>

#include "admin/dialogs/AddServerDialog.h"
#include "admin/pages/StatusMonitorClient.h"
#include "admin/shell/RequestWait.h"
#include "admin/shell/ChildListForm.h"
#include "admin/shell/instances/AppSettings.h"
#include "admin/shell/instances/LocalInstances.h"
#include "admin/shell/instances/WizardDialog.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/core/WinError.h"
#include "service/ServiceControl.h"
#include "service/ServiceCore.h"

using plib::TString;

namespace {

TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }

void ShowFailure(const TString& instruction, const TString& error) {
    plib::CTaskDialog dialog;
    dialog.SetMainIcon(plib::TD_ERROR_ICON).SetMainInstruction(instruction).SetContent(error).SetCommonButtons(plib::MB_OK);
    dialog.DoModal();
}

// Refreshes the first local category in the list. RefreshChildren may be unset, in which case
// nothing is redrawn.
void RefreshLocalCategory() {
    for (const auto& page : GetCategoryList()) {
        if (auto* category = dynamic_cast<CLocalInstancesCategry*>(page.get())) {
            if (category->RefreshChildren) category->RefreshChildren();
            return;
        }
    }
}

// The sessions an instance's status stream reports open: the stream replays
// the open connections first and the log's history after them, so the first
// log line ends the count. -1 when the instance cannot be asked (no login
// held for it, not reachable) within the bound.
int CountSessionsOf(const CRegisteredWexaFtpServer& record, int boundMs) {
    const plib::CInetAddress address = CRegisteredWexaFtpServer::GetCacheKey(record);
    {
        // The lock covers only this lookup. It is released before the client starts and the wait
        // begins.
        plib::CReadLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        if (cache->find(address) == cache->end()) return -1;
    }
    auto client = std::make_shared<CStatusMonitorClient>(address);
    client->Start();
    // A set of ids, so several messages about one connection count once: messages for 7, 7 and 9
    // followed by a close of 9 leave one open session.
    std::set<uint64_t> open;
    bool counted = false;
    QElapsedTimer clock;
    clock.start();
    // If the time runs out before a log line arrives, the count may be incomplete, so -1 is
    // returned rather than the partial number.
    while (!counted && clock.elapsed() < boundMs) {
        for (const CStatusMessage& message : client->TakePending()) {
            if (message.Type == CStatusMessage::GetLogEntryType()) {
                counted = true;
                break;
            }
            if (message.Type == CStatusMessage::GetConnectionCloseType())
                open.erase(message.ConnectionId);
            else
                open.insert(message.ConnectionId);
        }
        if (!counted) requestwait::Pause(50);
    }
    // Its loop ends on another thread: the window does not wait for it.
    std::thread([client = std::move(client)]() mutable { client.reset(); }).detach();
    return counted ? static_cast<int>(open.size()) : -1;
}

// What restarting the service costs, for the question before it: the
// sessions of every instance are cut.
TString RestartNote() {
    // The empty text means that nothing will be interrupted; ConfirmRestartForNewServer relies on
    // it to skip its question.
    if (!servicecontrol::IsServiceRunning()) return TString();
    int sessions = 0;
    bool unknown = false;
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        for (const CRegisteredWexaFtpServer& record : GetLocalServerRecords()) {
            // The instances are asked one after the other, each for up to 5 seconds, so three that
            // do not answer can take about 15 seconds.
            const int n = CountSessionsOf(record, 5000);
            // The -1 must not reach the sum: counts of 3 and -1 give "3 open sessions" plus the
            // remark about instances not counted.
            if (n < 0)
                unknown = true;
            else
                sessions += n;
        }
        QApplication::restoreOverrideCursor();
    }
    TString note = TString(u"\n\n") + Tr(u"The service restarts for this, and every instance's clients are disconnected");
    // With a count of 0 neither branch adds anything, and the note speaks of the restart alone.
    if (sessions == 1)
        note += Tr(u": 1 open session will be cut");
    else if (sessions > 1)
        note += TranslateFormat(TString(u": %d open sessions will be cut"), sessions);
    if (unknown) note += Tr(u" (instances you are not logged on to are not counted)");
    return note + TString(u".");
}

bool ConfirmRestartForNewServer() {
    const TString note = RestartNote();
    if (note.IsEmpty()) return true;
    return plib::TaskMessageBox(Tr(u"Create a new Wexa FTP server?") + note,
                                plib::MB_YESNO | plib::MB_ICONQUESTION | plib::MB_DEFBUTTON2) == plib::IDYES;
}

bool IsLocalHostName(const TString& host) {
    return host == TString(u"localhost") || host == TString(u"127.0.0.1") || host == TString(u"::1");
}

// The restart note is worked out before the question appears, which can take several seconds.
// Cancelling leaves the service and the instance untouched.
void DeleteLocalServerOfNode(const CServerEntry& server, const COptionsPageWeak& node) {
    if (plib::TaskMessageBox(TranslateFormat(TString(u"Are you sure you want to delete local instance \"%s\" and all "
                                                     u"associated data?"),
                                             server->Name) +
                                 RestartNote(),
                             plib::MB_YESNO | plib::MB_ICONQUESTION | plib::MB_DEFBUTTON2) != plib::IDYES)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    CInstanceChangeResult result = DeleteLocalServer(server->ServerId);
    QApplication::restoreOverrideCursor();
    // Error and Done are independent: a deleted server whose folder could not be removed shows the
    // message and still leaves the tree.
    if (!result.Error.IsEmpty()) ShowFailure(Tr(u"The server could not be deleted."), result.Error);
    if (!result.Done) return;
    if (COptionsPagePtr page = node.lock()) {
        if (page->RemoveFromTree) page->RemoveFromTree();
    }
    // The remaining instances are named by position, so their nodes are rebuilt after one is gone.
    RefreshLocalCategory();
}

QWidget* DialogParent() { return QApplication::activeWindow(); }

void RemoveRegistration(const CServerEntry& server, const COptionsPageWeak& node) {
    if (plib::TaskMessageBox(TranslateFormat(TString(u"Are you sure you want to remove \"%s\" from this list?"),
                                             server->Name),
                             plib::MB_YESNO | plib::MB_ICONQUESTION) != plib::IDYES)
        return;
    // A registration missing from the file leaves only the node to remove.
    CRegisteredWexaFtpServer::Remove(server->Name);
    // The locked pointer keeps the page alive while it is taken out of the tree and then out of
    // the category list. It is also a separate copy, so std::remove does not compare against an
    // element it is moving.
    COptionsPagePtr page = node.lock();
    if (!page) return;
    auto& categories = GetCategoryList();
    if (page->RemoveFromTree) page->RemoveFromTree();
    categories.erase(std::remove(categories.begin(), categories.end(), page), categories.end());
}

void EditServerAddress(const CServerEntry& server, const COptionsPageWeak& node) {
    // The name of a registered server is its address as text, so the dialog starts from the name.
    const plib::CInetAddress current = plib::SplitHostAndPort(server->Name);
    CAddServerDialog dialog(DialogParent(), current);
    if (dialog.exec() != QDialog::Accepted) return;
    const plib::CInetAddress& address = dialog.GetAddress();
    const TString name = AddressText(address);
    {
        // The login goes with the server to its new address.
        plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        // The key has to be computed from the old name and address, before they are changed below.
        const plib::CInetAddress oldKey = CRegisteredWexaFtpServer::GetCacheKey(*server);
        CRegisteredWexaFtpServer login;
        auto it = cache->find(oldKey);
        if (it != cache->end()) {
            // The login is copied before erase invalidates the iterator. Erasing before the new
            // entry is stored also keeps the login when the address was confirmed unchanged.
            login = it->second;
            cache->erase(it);
        }
        login.Name = name;
        login.Address = address;
        (*cache)[address] = login;
    }
    RenameRegisteredServer(server->Name, name);
    server->Name = name;
    // Registered servers carry an empty Address with port 0, as in BuildRegisteredServerPages; the
    // name holds the address.
    server->Address = plib::CInetAddress(TString(), 0);
    if (COptionsPagePtr page = node.lock()) {
        if (page->SetTreeText) page->SetTreeText(name);
    }
}

// Each action copies the server entry and the weak node, so a menu does not keep the page alive.
CMenuEntryList ServerListMenu(const CServerEntry& server, bool isLocalInstance, const COptionsPageWeak& node) {
    if (isLocalInstance)
        return {CMenuEntry(Tr(u"Delete server"), Tr(u"Delete server and all configuration data"),
                           [server, node] { DeleteLocalServerOfNode(server, node); })};
    return {CMenuEntry(Tr(u"Edit this entry"), Tr(u"Edit the address specified for this server"),
                       [server, node] { EditServerAddress(server, node); }),
            CMenuEntry(Tr(u"Remove registration"), Tr(u"Remove selected server from this list"),
                       [server, node] { RemoveRegistration(server, node); })};
}

}  // namespace

// Runs from the category's constructor, from RegisterRemoteServer and from
// BuildRegisteredServerPages, so the hooks are set whichever comes first. Running it again only
// assigns the same functions.
void InstallServerNodeMenus() {
    CTabbedServerPropertiesPage::AddServerEntries() = [] { return GetAddServerMenuEntries(); };
    CTabbedServerPropertiesPage::ServerListEntries() = [](const CServerEntry& server, bool isLocalInstance,
                                                          const COptionsPageWeak& node) {
        return ServerListMenu(server, isLocalInstance, node);
    };
}

CLocalInstancesCategry::CLocalInstancesCategry() { InstallServerNodeMenus(); }

CLocalInstancesCategry::~CLocalInstancesCategry() = default;

// Returns a reference, so the function that runs the wizard can be replaced;
// CreateLocalServerWithWizard calls whatever is set at that moment.
std::function<bool()>& CLocalInstancesCategry::WizardRunner() {
    static std::function<bool()> runner = [] { return RunConfigurationWizard(QApplication::activeWindow()); };
    return runner;
}

void CLocalInstancesCategry::CreatePageWindow() { SetPageWindow(new CChildListForm()); }

TString CLocalInstancesCategry::GetName() { return Tr(u"Local server instances"); }

// Builds the local pages anew on each call. With no instance listed it may open the wizard, so it
// can block on dialogs and change the service.
COptionsPageList CLocalInstancesCategry::GetChildPages() {
    Pages.clear();
    CAppSettings settings = CAppSettings::Load();
    std::vector<CRegisteredWexaFtpServer> records = GetLocalServerRecords();
    if (!records.empty()) {
        for (const auto& record : records) {
            auto server = std::make_shared<CRegisteredWexaFtpServer>(record);
            Pages.push_back(std::make_shared<CTabbedServerPropertiesPage>(server, true));
        }
        return Pages;
    }
    if (settings.ShowWizardOnStartup == 1) {
        CreateLocalServerWithWizard();
        // The server the wizard made is in the tree at once.
        for (const auto& record : GetLocalServerRecords())
            Pages.push_back(std::make_shared<CTabbedServerPropertiesPage>(
                std::make_shared<CRegisteredWexaFtpServer>(record), true));
        // The list decides, not the result of the wizard call. The question therefore comes up
        // after a cancel or a failure, and any answer but Yes stores 0, which stops the offer on
        // later calls.
        if (Pages.empty()) {
            if (plib::TaskMessageBox(Tr(u"Show this wizard on next startup?"), plib::MB_ICONQUESTION | plib::MB_YESNO) !=
                plib::IDYES) {
                settings.ShowWizardOnStartup = 0;
                settings.Save();
            }
        }
    }
    return Pages;
}

CMenuEntryList CLocalInstancesCategry::GetContextMenuEntries() { return GetAddServerMenuEntries(); }

CMenuEntryList GetAddServerMenuEntries() {
    CMenuEntryList entries;
    // Creating an instance is offered only when a server is present on this machine; registering a
    // remote one is offered regardless.
    if (IsLocalServerPresent())
        entries.emplace_back(Tr(u"Create a new Wexa FTP server"),
                             Tr(u"Adds a new local Wexa FTP Server with separate databases for users, virtual "
                                u"directories, ACLs, etc."),
                             [] {
                                 if (!ConfirmRestartForNewServer()) return;
                                 if (CreateLocalServerWithWizard()) RefreshLocalCategory();
                             });
    entries.emplace_back(Tr(u"Register remote Wexa FTP server"), Tr(u"Add a new server to this list"),
                         [] { RegisterRemoteServer(); });
    return entries;
}

COptionsPagePtr RegisterRemoteServer() {
    CAddServerDialog dialog(DialogParent(), plib::CInetAddress(TString(), 0));
    if (dialog.exec() != QDialog::Accepted) return nullptr;
    auto server = std::make_shared<CRegisteredWexaFtpServer>();
    server->Name = AddressText(dialog.GetAddress());
    // The registration is saved before a page exists, so a failure leaves neither a node nor a
    // category behind.
    if (!CRegisteredWexaFtpServer::Save(*server, TString())) {
        ShowFailure(Tr(u"The server could not be registered."), plib::WinErrorMessage(plib::GetLastError()));
        return nullptr;
    }
    InstallServerNodeMenus();
    auto page = std::make_shared<CTabbedServerPropertiesPage>(server, false);
    GetCategoryList().push_back(page);
    // The hook may be unset; the page is then only in the category list.
    if (GetAddChildPageFunction()) GetAddChildPageFunction()(COptionsPageWeak(), page);
    return page;
}

bool CreateLocalServerWithWizard() {
    bool busy = false;
    // busy is captured by reference, which works because CreateLocalServer calls the wizard before
    // it returns. It records whether the wait cursor was set, so that it is restored exactly once
    // and before a message is shown.
    CInstanceChangeResult result = CreateLocalServer([&busy](const TString&) {
        const bool finished = CLocalInstancesCategry::WizardRunner()();
        if (finished) QApplication::setOverrideCursor(Qt::WaitCursor);  // the service restarts
        busy = finished;
        return finished;
    });
    if (busy) QApplication::restoreOverrideCursor();
    // A cancelled wizard normally leaves Error empty and shows nothing. An error can also come
    // with Done true, when the server was added but the service or an access point did not start.
    if (!result.Error.IsEmpty()) ShowFailure(Tr(u"The new server could not be set up."), result.Error);
    return result.Done;
}

COptionsPageList BuildRegisteredServerPages() {
    InstallServerNodeMenus();
    COptionsPageList pages;
    std::vector<CRegisteredWexaFtpServer> records;
    CRegisteredWexaFtpServer::FetchAll(records);
    for (const auto& record : records) {
        const plib::CInetAddress address = plib::SplitHostAndPort(record.Name);
        // The comparison is on the host alone, so "localhost" is skipped whatever its port.
        if (IsLocalHostName(address.GetHost())) continue;  // shown by the local category
        auto server = std::make_shared<CRegisteredWexaFtpServer>(record);
        server->Address = plib::CInetAddress(TString(), 0);
        pages.push_back(std::make_shared<CTabbedServerPropertiesPage>(server, false));
    }
    return pages;
}
