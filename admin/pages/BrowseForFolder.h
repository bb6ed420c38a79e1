#pragma once
// The folder picker of the administrator's pages and dialogs.
#include <QFileDialog>

#include "platform/core/TString.h"

class QPushButton;

// Whether the picker may answer this path: an absolute path of an existing
// folder.
bool IsSelectableFolder(const plib::TString& path);

// The picker itself: folders only, OK only while the selection is an
// existing folder, and never before something was selected when it opened
// without an initial folder.
class CFolderPicker : public QFileDialog {
    Q_OBJECT
public:
    CFolderPicker(QWidget* owner, const plib::TString& title, const plib::TString& initialFolder);

    // The folder the picker would answer now (empty when none).
    plib::TString GetSelectedFolder() const;
    QPushButton* GetOkButton() const;
    // The folder OK was accepted with.
    const plib::TString& GetChosenFolder() const { return m_Chosen; }

public slots:
    void accept() override;

private:
    void UpdateOkButton();

    bool m_HasSelection = false;
    plib::TString m_Chosen;
};

// Shows the picker modally: the chosen folder, or the empty text when the
// user cancels.
plib::TString BrowseForFolder(QWidget* owner, const plib::TString& title, const plib::TString& initialFolder);
