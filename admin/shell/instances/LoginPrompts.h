#pragma once
// The administrator's login prompt "Authentication required" (dialog 361)
// and its question about a server certificate that does not verify.
#include "admin/connections/RegisteredServer.h"
#include "admin/shell/kit/ProfUISDlg.h"

class QCheckBox;
class QLineEdit;

class CAuthenticationDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::CExtNcFrameImpl> {
public:
    enum { kDialogId = 361, kUserName = 2007, kPassword = 2008, kRemember = 1096, kOk = 1, kCancel = 2 };

    // message: the server's last answer, shown as plain text above the fields.
    CAuthenticationDialog(const plib::TString& userName, const plib::TString& password, const plib::TString& message,
                          QWidget* parent = nullptr);
    bool OnCommand(int id) override;

    plib::TString GetUserName() const;
    plib::TString GetPassword() const;
    bool IsRememberChecked() const;
};

// Installs both prompts for the administration requests.
void InstallLoginPrompts();
