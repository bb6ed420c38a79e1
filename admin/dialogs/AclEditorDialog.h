#pragma once
// "Editing permissions for %s": the modal dialog that hosts one ACL editor
// frame for one or several folders of a server. It reads the server's whole
// ACL list when it opens; OK sends the edited list back in one request.
#include <vector>

#include "admin/dialogs/AclEditorFrame.h"

class QPushButton;

class CAclEditorDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::CExtNcFrameImpl> {
    Q_OBJECT
public:
    enum { kDialogId = 196, kOk = 1, kCancel = 2, kFramePlace = 1168 };

    // The paths are folders: each is edited as the folder with everything
    // below it.
    CAclEditorDialog(const plib::TString& path, const CServerRecordPtr& server, QWidget* parent = nullptr);
    CAclEditorDialog(const std::vector<plib::TString>& paths, const CServerRecordPtr& server, QWidget* parent = nullptr);

    bool OnInitDialog() override;
    bool OnCommand(int id) override;
    // Closes with OK only once the frame saved the list.
    void OnOK();

    // The title's text for the paths.
    static plib::TString MakeTitle(const std::vector<plib::TString>& paths);

    CAclEditorFrame* GetFrame() const { return m_Frame; }
    const std::vector<plib::TString>& GetPaths() const { return m_Paths; }

private:
    CServerRecordPtr m_Server;
    std::vector<plib::TString> m_Paths;
    std::vector<CPersistedAcl> m_Acls;
    CAclEditorFrame* m_Frame = nullptr;
    QPushButton* m_ok = nullptr;
};
