#pragma once
// The "Connection restrictions" tab of a server's properties: the server-wide
// connection, transfer and speed limits and the IP restriction list.
#include <QPointer>

#include "admin/pages/ResourcePage.h"
#include "admin/pages/RestrictionsBinding.h"
#include "admin_backend/SettingsDomain.h"

#include <QTableWidget>
class QWidget;

class CIpRestrictionsPage : public CWexaFtpAdminResourcePage<CRuntimeServerSettings> {
public:
    enum {
        kDialogId = 175, kInherit = 1095, kGrid = 1096, kHint = 1097, kAdd = 1046, kRemove = 1039
    };

    // note: the first line of the hint below the grid.
    CIpRestrictionsPage(CServerEntry server, const plib::TString& note);

    plib::TString GetName() override;
    void CreatePageWindow() override;
    // Builds the form inside parent (a tab host) or on its own.
    QWidget* CreateForm(QWidget* parent);

    void DoExchange(CRuntimeServerSettings& record) override;
    bool Validate(CRuntimeServerSettings& record) override;

    const plib::TString& GetHintText() const { return m_HintText; }

    // Grid commands (also for tests).
    void OnAdd();
    void OnRemove();
    void OnLimitCheckBox();

private:
    void FillGrid(const CIpRestrictionSet& entries);
    std::vector<CIpRow> ReadGrid() const;
    void AddGridRow(const CIpRow& row);

    plib::TString m_HintText;
    QPointer<QWidget> m_Form;
    QPointer<QTableWidget> m_Grid;
    // The first limit that did not read back, for Validate's balloon.
    int m_ErrorEdit = 0;
    plib::TString m_ErrorText;
};
