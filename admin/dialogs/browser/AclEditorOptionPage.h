#pragma once
// The "File Permissions" page of a server: the server's whole ACL list in
// one working copy, shown on two tabs: "Browse file ACLs" (the server's
// files through the administration channel beside the ACL editor frame)
// and "Plain ACL list". One Save sends the list back.
#include <memory>
#include <vector>

#include "admin/dialogs/AclEditorFrame.h"
#include "admin/dialogs/PlainAclEditorDialog.h"
#include "admin/dialogs/browser/FileBrowserDialog.h"
#include "admin/shell/OptionsPage.h"

class QSplitter;
class QTabWidget;

class CFileBrowserAclEditorDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame> {
    Q_OBJECT
public:
    enum { kDialogId = 159 };

    CFileBrowserAclEditorDialog(QWidget* parent, const CServerRecordPtr& server, std::vector<CPersistedAcl>* acls);
    ~CFileBrowserAclEditorDialog() override;

    static plib::TString GetTitle();
    // Makes the browser pane on the server's files and the frame; false
    // when the server's settings cannot be read.
    bool CreatePage();
    bool Load();
    bool Save() { return m_Frame->Save(); }
    bool IsModified() const { return m_Frame->m_bModified; }
    void OnBrowserSelectionChanged();
    // Opens the folder of path in the pane and selects its item.
    void BrowseTo(const plib::TString& path);
    // The server's base folder, from its runtime settings.
    plib::TString GetServerBaseDir();

    CServerRecordPtr m_Server;
    QSplitter* m_Splitter = nullptr;
    boost::shared_ptr<CAdminFileBrowserDialog> m_Browser;
    std::shared_ptr<CAclEditorFrame> m_Frame;
    std::vector<CPersistedAcl>* m_pAcls;
    // Whether the server's list was read: without it the frame stays
    // disabled, as a save would replace every other folder's list.
    bool m_ListRead = false;
};

class CAclEditorOptionPage : public IOptionsPage {
public:
    enum { kDialogId = 167, kTabs = 1072, kIconId = 165 };

    explicit CAclEditorOptionPage(const CServerRecordPtr& server);
    ~CAclEditorOptionPage() override;

    plib::TString GetName() override;
    void CreatePageWindow() override;
    void Reload() override { Load(); }
    // Shows a list stored since this page read its own (by the permissions
    // dialog of another page), unless the page holds edits.
    void OnShow() override;
    bool Save() override;
    bool IsModified() override;
    int GetImage() override { return kIconId; }

    bool Load();
    void OnTabSelected(int index);
    void BrowseToAcl(const plib::TString& path);

    QTabWidget* GetTabs() const { return m_Tabs; }
    CFileBrowserAclEditorDialog* GetFileBrowserTab() const { return m_FileBrowserTab.get(); }
    CPlainAclEditorDialog* GetPlainList() const { return m_PlainList.get(); }

    // Run after every save (the frame's saved notification).
    std::function<void()> m_OnSaved;

private:
    QTabWidget* m_Tabs = nullptr;
    std::shared_ptr<CPlainAclEditorDialog> m_PlainList;
    std::shared_ptr<CFileBrowserAclEditorDialog> m_FileBrowserTab;
    std::vector<CPersistedAcl> m_Acls;
    CServerRecordPtr m_Server;
    bool m_switching = false;
    bool m_ListRead = false;
    // The count of stored lists (GetAclListVersion) the shown list is of.
    uint64_t m_ListVersion = 0;
};
