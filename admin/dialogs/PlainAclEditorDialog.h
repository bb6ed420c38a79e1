#pragma once
// "Plain ACL list": every entry of every ACL of a server as one row (file,
// user or group, access). The administrator changes an entry's access,
// removes entries, jumps to a path, and saves the whole list. It works on
// the host's working copy of the server's ACL list, which it writes only
// from GetEditedAcls (on save, or when the host asks for it).
#include <functional>
#include <vector>

#include "admin/dialogs/AclGridSupport.h"
#include "admin/dialogs/AclRequests.h"
#include "admin/shell/OptionsPage.h"
#include "admin/shell/kit/ProfUISDlg.h"

class QTableWidget;

class CPlainAclEditorDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame> {
    Q_OBJECT
public:
    enum { kDialogId = 166, kGrid = 1002 };
    enum { kUserIconId = 144, kGroupIconId = 164 };

    // acls: the host's working list; it must outlive the page.
    CPlainAclEditorDialog(QWidget* parent, const CServerRecordPtr& server, std::vector<CPersistedAcl>* acls);

    // The tab's title.
    static plib::TString GetName();

    // Fills the rows from the working list, dropping the grid's edits.
    bool Load();
    // Writes the grid into the working list and sends it; on success the
    // rows are filled again.
    bool Save();
    // Whether the grid differs from the working list (which stays as it is).
    bool IsModified() const;
    // The working-list form of the grid, written into list; whether it
    // differs from what list held.
    bool GetEditedAcls(std::vector<CPersistedAcl>& list) const;

    // The context menu of the selection ("Remove selected entries",
    // "Browse to %s"); empty without a selected row.
    CMenuEntryList GetContextMenu() const;
    void OnRemoveSelected();
    void BrowseToSelectedAcl();

    // Asked to show a path in the file-browser tab.
    std::function<void(const plib::TString&)> m_OnBrowseToAcl;

    QTableWidget* GetGrid() const { return m_grid; }
    // The column of a (translated) title; -1 when none.
    int Column(const char16_t* title) const;

private:
    void AddRow(const CAclCellData& data);
    std::vector<int> SelectedRows() const;
    void ShowContextMenu(const QPoint& position);

    QTableWidget* m_grid = nullptr;
    CServerRecordPtr m_Server;
    std::vector<CPersistedAcl>* m_Acls;
    int m_nUserIcon = 0;
    int m_nGroupIcon = 1;
};
