#pragma once
// The "User Properties" tab of a user: enabled state, login, password, home
// directory with its lock and access level, expiration date, the Windows
// security switch and a description.
#include <QPointer>

#include "admin/pages/ResourcePage.h"
#include "admin/pages/UserPageFields.h"
#include "config/PersistedUser.h"

class QWidget;

class CGeneralUserPropertiesPage : public CWexaFtpAdminResourcePage<CPersistedUser> {
public:
    enum {
        kDialogId = 135,
        kLogin = 1007, kPassword = 1008, kDescription = 1009, kHomeDirectory = 1010, kLock = 1045,
        kAccountType = 1054, kEnabled = 1053, kAccess = 1124, kBrowse = 1125, kImpersonation = 1153,
        kExpires = 1152, kExpirationDate = 1151
    };

    CGeneralUserPropertiesPage(CServerEntry server, const CPersistedUser& user);

    plib::TString GetName() override;
    void CreatePageWindow() override;
    // Builds the form inside parent (a tab host) or on its own.
    QWidget* CreateForm(QWidget* parent);

    void DoExchange(CPersistedUser& record) override;
    bool Validate(CPersistedUser& record) override;

    // Commands of the form (also for tests).
    void OnEnableClick();
    void OnBrowse();
    void OnPasswordFocusIn();
    void OnPasswordFocusOut();
    void OnPasswordEdited();

private:
    bool IsAnonymous() const;
    
    QPointer<QWidget> m_Form;
    userfields::CPasswordBox m_PasswordBox;
    // What the access box showed and the record held at the last load.
    plib::TString m_LoadedAccessText;
    int32_t m_LoadedAccessLevel = 0;
};
