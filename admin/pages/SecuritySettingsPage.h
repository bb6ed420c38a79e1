#pragma once
// The "Security" node of a server: which kinds of accounts may log on (the
// server's own, the machine's, or both).
#include <QPointer>

#include "admin/pages/EntryGrid.h"
#include "admin/pages/ResourcePage.h"
#include "config/PersistedSecuritySettings.h"

class QRadioButton;

class CSecuritySettingsDialog : public CWexaFtpAdminResourcePage<CPersistedSecuritySettings> {
public:
    enum { kDialogId = 155, kBuiltIn = 1056, kWindows = 1057, kBoth = 1058 };

    explicit CSecuritySettingsDialog(CServerEntry server);
    ~CSecuritySettingsDialog() override;

    plib::TString GetName() override;
    int GetImage() override { return 156; }
    void CreatePageWindow() override;
    bool Save() override;
    void DoExchange(CPersistedSecuritySettings& record) override;
    plib::TString GetKindText() override { return plib::TString(u"security settings"); }

    // The button that shows the record's account kinds: 1058 for two names,
    // else 1056 for "Built-in", else 1057 for "Windows", else none (0).
    static int GetAccountTypeButton(const CPersistedSecuritySettings& record);

private:
    QPointer<CPageForm> m_Form;
};
