#pragma once
// The "SITE Commands" page of a user or a user group (the group "Everyone"
// holds the server-wide commands): the record's own commands, for a user
// the commands inherited from its groups, and whether they are enabled.
#include <QPointer>
#include <QTableWidget>

#include "admin/pages/EntryGrid.h"
#include "admin/pages/ResourcePage.h"
#include "admin/pages/RestrictionsBinding.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"

template <class T>
class CSiteCommandsPage : public CWexaFtpAdminResourcePage<T> {
public:
    enum {
        kDialogId = 177, kEnable = 1100, kInherit = 1101, kGrid = 1095, kAdd = 1046, kRemove = 1039, kLabel = 1169
    };

    // The page of the group "Everyone" built without data fills itself at once.
    CSiteCommandsPage(CServerEntry server, const T& record);

    plib::TString GetName() override;
    int GetImage() override { return 160; }
    void CreatePageWindow() override;
    // Builds the form inside parent (a tab host) or on its own.
    QWidget* CreateForm(QWidget* parent);

    void DoExchange(T& record) override;

    QTableWidget* GetGrid() const { return m_Grid; }

    void OnAdd();
    void OnRemove();
    void OnEnableChanged();
    void OnSelectionChanged();
    void OnDoubleClick(int row, int column);
    CMenuEntryList GetContextMenu();

private:
    bool OnCommand(int id);
    void AddCommandRow(const CSiteCommandRow& command, int position);
    bool IsEnabledTicked() const;

    QPointer<CPageForm> m_Form;
    QPointer<QTableWidget> m_Grid;
    // The list the last exchange towards the record made, and the tick.
    CSiteCommandSet m_LastStored;
    bool m_LastStoredTick = false;
    bool m_HasLastStored = false;
};

extern template class CSiteCommandsPage<CPersistedUser>;
extern template class CSiteCommandsPage<CPersistedUserGroup>;
