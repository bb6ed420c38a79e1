#pragma once
// The dialog in which one SITE command's name and command line are entered
// or edited.
#include "admin/shell/kit/ProfUISDlg.h"
#include "config/Restrictions.h"

class QLineEdit;

class CAddSiteCommandDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::CExtNcFrameImpl> {
    Q_OBJECT
public:
    enum { kDialogId = 172, kName = 1040, kScript = 1041, kOk = 1, kCancel = 2 };

    explicit CAddSiteCommandDialog(QWidget* parent = nullptr);

    // The caller fills Name and Script before showing the dialog and reads
    // them after OK; the other fields pass through.
    CPersistedSiteCommand m_Command;

    bool OnInitDialog() override;
    bool OnCommand(int id) override;
    // Takes the texts as typed; closes only when both hold more than blanks.
    void OnOK();

    // The command line's tooltip, with the placeholders as the server
    // writes them.
    static plib::TString GetScriptToolTip();
    // The note below the command line: how the client's arguments reach it.
    static plib::TString GetArgumentsNote();

private:
    QLineEdit* m_NameEdit = nullptr;
    QLineEdit* m_ScriptEdit = nullptr;
};
