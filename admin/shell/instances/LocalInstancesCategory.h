#pragma once
// The tree's "Local server instances" category and the top-level nodes of
// the registered remote servers.
#include <functional>

#include "admin/pages/ServerPropertiesPage.h"
#include "admin/shell/OptionsPage.h"

class CLocalInstancesCategry : public IOptionsPage {
public:
    CLocalInstancesCategry();
    ~CLocalInstancesCategry() override;

    plib::TString GetName() override;
    void CreatePageWindow() override;
    void Reload() override {}
    bool Save() override { return true; }
    bool HideCommitButtons() override { return true; }
    bool ListsChildren() override { return true; }
    bool IsModified() override { return false; }  // its list holds no edits
    COptionsPageList GetChildPages() override;
    CMenuEntryList GetContextMenuEntries() override;

    // Runs the wizard for a new instance (tests replace it); true: finished.
    static std::function<bool()>& WizardRunner();

    COptionsPageList Pages;  // of the last GetChildPages
};

// "Create a new Wexa FTP server" (with a local server installation) and
// "Register remote Wexa FTP server".
CMenuEntryList GetAddServerMenuEntries();
// Creates a local server through the wizard and shows what failed; true
// when an instance was added.
bool CreateLocalServerWithWizard();
// "Register remote Wexa FTP server": the add-server dialog, then the record
// in the registered servers' file and a top-level node; none when cancelled.
COptionsPagePtr RegisterRemoteServer();
// Gives the server nodes their server-list and server-adding menu entries.
void InstallServerNodeMenus();
// One node per registered remote server (local hosts are the category's).
COptionsPageList BuildRegisteredServerPages();
