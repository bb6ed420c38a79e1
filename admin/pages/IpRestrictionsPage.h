#pragma once
// The "Connection restrictions" tab of a user, a user group, an access
// point and the server settings: the connection, transfer and speed limits
// and the IP restriction list of the record.
#include <QPointer>
#include <QTableWidget>

#include "admin/pages/EntryGrid.h"
#include "admin/pages/ResourcePage.h"
#include "admin/pages/RestrictionsBinding.h"
#include "admin_backend/SettingsDomain.h"
#include "config/PersistedAccessPoint.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"

class QLineEdit;

// Texts that other pages share.
plib::TString GetAddressColumnTitle();
plib::TString GetAccessColumnTitle();
plib::TString GetAllowText();
plib::TString GetDenyText();

// Enables or disables an edit; one that turns enabled takes the focus, gets
// the default text when empty and has its text selected. An edit already in
// the wanted state is left alone; disabling keeps the text.
void EnableEditWithDefault(QWidget* edit, bool enable, const plib::TString& defaultText);

template <class T>
class CIpRestrictionsPage : public CWexaFtpAdminResourcePage<T> {
public:
    enum {
        kDialogId = 175, kInherit = 1095, kGrid = 1096, kNote = 1097, kAdd = 1046, kRemove = 1039
    };

    // note: the host's explanation of where the list takes effect.
    CIpRestrictionsPage(CServerEntry server, const T& record, const plib::TString& note);

    plib::TString GetName() override;
    void CreatePageWindow() override;
    // Builds the form inside parent (a tab host) or on its own.
    QWidget* CreateForm(QWidget* parent);

    void DoExchange(T& record) override;
    // Refuses a ticked limit whose edit does not hold a storable number.
    bool Validate(T& record) override;

    const plib::TString& GetNote() const { return m_Note; }
    QTableWidget* GetGrid() const { return m_Grid; }

    void OnAdd();
    void OnRemove();
    void OnLimitCheckChanged();
    void OnInheritChanged();
    // The grid's context menu for a click on the row (-1: no row).
    CMenuEntryList GetContextMenu(int row);
    // An in-place edit of the grid closed; saved false: cancelled.
    void OnCellEditEnd(bool saved);

private:
    bool OnCommand(int id);
    void FillGrid(const CIpRestrictionSet& entries);
    void AddEntryRow(const CIpRow& entry, int position);
    std::vector<CIpRow> ReadGrid() const;

    plib::TString m_Note;
    QPointer<CPageForm> m_Form;
    QPointer<QTableWidget> m_Grid;
    // A limit text that was refused stays in its edit when the refused
    // record is shown again.
    int m_RefusedEdit = 0;
    QString m_RefusedText;
};

extern template class CIpRestrictionsPage<CRuntimeServerSettings>;
extern template class CIpRestrictionsPage<CPersistedUser>;
extern template class CIpRestrictionsPage<CPersistedUserGroup>;
extern template class CIpRestrictionsPage<CRunningAccessPoint>;
