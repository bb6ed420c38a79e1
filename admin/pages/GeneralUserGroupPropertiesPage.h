#pragma once
// The "Group Properties" tab of a user group: its name and members. The
// built-in groups are protected: "Everyone" keeps its name and members,
// "Administrators" its name, and the administrator cannot take himself out
// of "Administrators".
#include <QPointer>

#include "admin/pages/ResourcePage.h"
#include "config/PersistedUserGroup.h"

class QWidget;

class CGeneralUserGroupPropertiesPage : public CWexaFtpAdminResourcePage<CPersistedUserGroup> {
public:
    enum { kDialogId = 162, kName = 1040, kMembers = 1068, kAddUser = 1046, kRemove = 1039 };

    CGeneralUserGroupPropertiesPage(CServerEntry server, const CPersistedUserGroup& group);

    plib::TString GetName() override;
    void CreatePageWindow() override;
    QWidget* CreateForm(QWidget* parent);

    void DoExchange(CPersistedUserGroup& record) override;
    bool Validate(CPersistedUserGroup& record) override;

    // Commands of the form (also for tests).
    void OnAddUser();
    void OnRemove();

    // The user name of the login this administrator uses for the server;
    // empty when none is cached.
    plib::TString GetLoginUserName() const;

private:
    
    QPointer<QWidget> m_Form;
};
