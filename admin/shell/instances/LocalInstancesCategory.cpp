#include "admin/shell/instances/LocalInstancesCategory.h"

#include <QApplication>

#include "admin/shell/instances/AppSettings.h"
#include "admin/shell/instances/LocalInstances.h"
#include "admin/shell/instances/WizardDialog.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "service/ServiceCore.h"

using plib::TString;

namespace {

TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }

void ShowFailure(const TString& instruction, const TString& error) {
    plib::CTaskDialog dialog;
    dialog.SetMainIcon(plib::TD_ERROR_ICON).SetMainInstruction(instruction).SetContent(error).SetCommonButtons(plib::MB_OK);
    dialog.DoModal();
}

void RefreshLocalCategory() {
    for (const auto& page : GetCategoryList()) {
        if (auto* category = dynamic_cast<CLocalInstancesCategry*>(page.get())) {
            if (category->RefreshChildren) category->RefreshChildren();
            return;
        }
    }
}

bool IsLocalHostName(const TString& host) {
    return host == TString(u"localhost") || host == TString(u"127.0.0.1") || host == TString(u"::1");
}

CMenuEntryList LocalServerMenu(const CServerEntry& server) {
    return {CMenuEntry(Tr(u"Delete server"), Tr(u"Delete server and all configuration data"), [server] {
        plib::CTaskDialog ask;
        ask.SetMainIcon(plib::TD_WARNING_ICON)
            .SetMainInstruction(TranslateFormat(TString(u"Delete %s?"), server->Name))
            .SetContent(Tr(u"The server and all its configuration data will be deleted."))
            .SetCommonButtons(plib::MB_YESNO);
        if (ask.DoModal() != plib::IDYES) return;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        CInstanceChangeResult result = DeleteLocalServer(server->ServerId);
        QApplication::restoreOverrideCursor();
        if (!result.Error.IsEmpty()) ShowFailure(Tr(u"The server could not be deleted."), result.Error);
        if (result.Done) RefreshLocalCategory();
    })};
}

}  // namespace

void InstallServerNodeMenus() {
    CTabbedServerPropertiesPage::AddServerEntries() = [] { return GetAddServerMenuEntries(); };
    CTabbedServerPropertiesPage::ServerListEntries() = [](const CServerEntry& server, bool isLocalInstance) {
        return isLocalInstance ? LocalServerMenu(server) : CMenuEntryList();
    };
}

CLocalInstancesCategry::CLocalInstancesCategry() { InstallServerNodeMenus(); }

CLocalInstancesCategry::~CLocalInstancesCategry() = default;

std::function<bool()>& CLocalInstancesCategry::WizardRunner() {
    static std::function<bool()> runner = [] { return RunConfigurationWizard(QApplication::activeWindow()); };
    return runner;
}

TString CLocalInstancesCategry::GetName() { return Tr(u"Local server instances"); }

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
        if (GetLocalServerRecords().empty()) {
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
    if (IsLocalServerPresent())
        entries.emplace_back(Tr(u"Create a new Wexa FTP server"),
                             Tr(u"Adds a new local Wexa FTP Server with separate databases for users, virtual "
                                u"directories, ACLs, etc."),
                             [] {
                                 if (CreateLocalServerWithWizard()) RefreshLocalCategory();
                             });
    return entries;
}

bool CreateLocalServerWithWizard() {
    bool busy = false;
    CInstanceChangeResult result = CreateLocalServer([&busy](const TString&) {
        const bool finished = CLocalInstancesCategry::WizardRunner()();
        if (finished) QApplication::setOverrideCursor(Qt::WaitCursor);  // the service restarts
        busy = finished;
        return finished;
    });
    if (busy) QApplication::restoreOverrideCursor();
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
        if (IsLocalHostName(address.GetHost())) continue;  // shown by the local category
        auto server = std::make_shared<CRegisteredWexaFtpServer>(record);
        server->Address = plib::CInetAddress(TString(), 0);
        pages.push_back(std::make_shared<CTabbedServerPropertiesPage>(server, false));
    }
    return pages;
}
