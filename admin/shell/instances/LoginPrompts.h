#pragma once
// The administrator's login prompt "Authentication required" (dialog 361)
// and its question about a server certificate that does not verify.
#include "admin/connections/HttpClient.h"
#include "admin/connections/RegisteredServer.h"
#include "admin/shell/kit/ProfUISDlg.h"

class QCheckBox;
class QLineEdit;

class CAuthenticationDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::CExtNcFrameImpl> {
public:
    enum { kDialogId = 361, kUserName = 2007, kPassword = 2008, kRemember = 1096, kOk = 1, kCancel = 2 };

    // errorText: why the prompt comes again (the server's last answer);
    // when there is one it is shown first, in its own message.
    CAuthenticationDialog(const plib::TString& userName, const plib::TString& password, const plib::TString& errorText,
                          QWidget* parent = nullptr);
    bool OnCommand(int id) override;
    // Ends the dialog only with a user name and a password.
    void OnOK();

    plib::TString GetUserName() const { return m_UserName; }
    plib::TString GetPassword() const { return m_Password; }
    bool IsRememberChecked() const { return m_bRememberPassword; }

    // The results, set when OK was accepted.
    plib::TString m_UserName;
    plib::TString m_Password;
    bool m_bRememberPassword = false;
    plib::TString m_InitialUserName;
    plib::TString m_InitialPassword;
    plib::TString m_ErrorText;
};

// Installs both prompts for the administration requests.
void InstallLoginPrompts();
