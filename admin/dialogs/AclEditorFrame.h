#pragma once
// The access-control-list editor frame: for the first of its paths, the own
// entries (editable), the entries inherited from parent folders (read-only),
// the effective owner and "Inherit parent permissions". Every edit goes into
// the host's working copy of the server's whole ACL list; Save sends that
// list back in one request.
#include <functional>
#include <vector>

#include "admin/dialogs/AclGridSupport.h"
#include "admin/dialogs/AclRequests.h"
#include "admin/shell/OptionsPage.h"
#include "admin/shell/kit/ProfUISDlg.h"

class QCheckBox;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

class CAclEditorFrame : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame> {
    Q_OBJECT
public:
    enum { kDialogId = 157, kGrid = 1002, kInheritParent = 1065, kOverrideChildren = 1066, kChangeOwner = 1039 };
    // The buttons beside the grid that do what its menu does.
    enum { kAddEntry = 1067, kRemoveEntries = 1068 };
    enum { kUserIconId = 144, kGroupIconId = 164 };

    // acls: the host's working list; it must outlive the frame.
    CAclEditorFrame(QWidget* host, std::vector<CPersistedAcl>* acls, const CServerRecordPtr& server);

    bool OnInitDialog() override;
    bool OnCommand(int id) override;

    // Rebuilds the frame from the working list for these paths (made ACL
    // names first); edits made before are committed first.
    void Refresh(std::vector<plib::TString> paths);
    // Writes the grid into the edited records and the working list.
    void CommitEdits();
    // Commits and sends the whole working list; true on success.
    bool Save();

    // The modified flag with its callbacks.
    void SetModified(bool modified);

    std::function<void()> m_OnModified;
    std::function<void()> m_OnUnmodified;
    CServerRecordPtr m_Server;
    bool m_bModified = false;
    std::vector<CPersistedAcl> m_EditedAcls;
    std::vector<CPersistedAcl>* m_pAcls;
    std::vector<plib::TString> m_Paths;

    // Grid notifications and commands. A click on a box, or Space on the
    // current one, asks OnCheckBoxClicked; a box that is not refused toggles.
    void ToggleCheckCell(int row, int column);
    bool OnCheckBoxClicked(QTableWidgetItem* cell);
    CMenuEntryList GetContextMenu(QTableWidgetItem* cell);
    void OnInheritParentClicked();
    void OnOverrideChildPermissions();
    void OnAddEntry();
    void OnRemoveEntries();
    void OnChangeOwner();

    // Name rows of the own entry blocks the selection touches, bottom first.
    std::vector<int> GetSelectedEntryRows() const;
    std::vector<int> GetSelectedOwnerRows() const;

    QTableWidget* GetGrid() const { return m_grid; }
    QCheckBox* GetInheritCheckBox() const { return m_inherit; }
    // The column of a (translated) title; -1 when none.
    int Column(const char16_t* title) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void AddEntryList(const std::vector<CAclEntry>& entries, bool inherited, bool group);
    void FillEntryRows(int firstRow, const CAclEntry& entry, bool inherited, bool group);
    int AppendTextRow(const plib::TString& text, bool bold, bool italic, bool grey);
    void InsertTextRow(int row, const plib::TString& text, bool italic);
    QTableWidgetItem* EnsureCheckCell(int row, int column);
    void ShowContextMenu(const QPoint& position);

    QTableWidget* m_grid = nullptr;
    QCheckBox* m_inherit = nullptr;
    QPushButton* m_override = nullptr;
    QPushButton* m_changeOwner = nullptr;
    QPushButton* m_addEntry = nullptr;
    QPushButton* m_removeEntries = nullptr;
    void UpdateEntryButtons();
    int m_nUserIcon = 0;
    int m_nGroupIcon = 1;
};
