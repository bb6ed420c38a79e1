#pragma once
// The "Virtual Directories" page of a server and the editor of one virtual
// directory: a name users see, the folder whose content it shows, and the
// permissions of that folder.
#include <vector>

#include <QPointer>
#include <QTableWidget>

#include "admin/pages/ResourcePage.h"
#include "admin/shell/kit/MfcArchive.h"
#include "config/PersistedVirtualDirectory.h"

class QPushButton;

// What a target path says before anything else is checked.
enum class ETargetCheck { Ok, NotAbsolute, Missing };
// Absolute means beginning with "/"; only a local server's folders are
// checked for existence.
ETargetCheck CheckTargetPath(const plib::TString& realPath, bool localServer);

class CVirtualDirectoryEditorDialog
    : public plib::CMfcArchive<CVirtualDirectoryEditorDialog, ProfuisDialogNs::CExtNCW<ProfuisDialogNs::CExtNcFrameImpl>> {
    Q_OBJECT
public:
    enum { kDialogId = 195, kVirtualPath = 1162, kRealPath = 1163, kBrowse = 1166, kConfigure = 1164, kOk = 1, kCancel = 2 };

    explicit CVirtualDirectoryEditorDialog(CServerEntry server, QWidget* parent = nullptr);

    bool OnInitDialog() override;
    bool HandleCommand(int id) override;
    void Serialize() override;
    // Checks the texts and normalises the record; balloons on what is wrong.
    bool Validate() override;

    // Filled by the caller before the dialog shows; read after OK.
    CPersistedVirtualDirectory m_Record;

private:
    void DoExchange(bool toControls);
    bool WarnUnless(const void* value, const char16_t* message, bool condition);
    bool CheckTarget();
    void OnBrowse();
    void OnConfigure();

    CServerEntry m_Server;
};

class CVirtualDirectoriesDialog : public IOptionsPage {
public:
    enum { kDialogId = 151, kGrid = 1015, kAdd = 1046, kRemove = 1039, kPermissions = 1040, kNote = 1169, kMenu = 153 };

    explicit CVirtualDirectoriesDialog(CServerEntry server);

    plib::TString GetName() override;
    int GetImage() override { return 160; }
    void CreatePageWindow() override;
    void Reload() override { Load(); }
    bool Save() override;
    bool IsModified() override { return m_Modified; }

    bool Load();
    void OnAdd();
    void OnRemove();
    void OnPermissions();
    void OnCellDoubleClick(int row, int column);
    void OnSelectionChanged();
    // The context menu's entries: all three with a selection, else only
    // "Add new directory".
    CMenuEntryList GetGridMenu();

    QTableWidget* GetGrid() const { return m_grid; }
    // The column of a (translated) title; -1 when none.
    int Column(const char16_t* title) const;

private:
    void AppendRow(const CPersistedVirtualDirectory& record);
    std::vector<int> SelectedRows() const;

    QPointer<QTableWidget> m_grid;
    CServerEntry m_Server;
    bool m_Modified = false;
    bool m_Loaded = false;  // the grid holds the server's list
};
