#pragma once
// Asks what to do with an item that already exists at the target of a
// transfer: a file (replace, skip, resume) or a folder (merge, skip). The
// answer is the dialog's result: 1 "Yes", 2 "No" (also Escape and closing),
// 1043 "Resume transfer"; ApplyToAll tells whether the box was ticked.
#include "admin/shell/kit/ProfUISDlg.h"
#include "server/ftp/FindData.h"

class QCheckBox;
class QLabel;
class QPushButton;

class CConfirmOverwriteDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::CExtNcFrameImpl> {
    Q_OBJECT
public:
    enum : int { kTemplateId = 158, kMessageId = 1015, kIconId = 1016, kApplyToAllId = 1037, kYes = 1, kNo = 2,
                 kResume = 1043 };

    explicit CConfirmOverwriteDialog(QWidget* parent);

    // Fills the window from Source and Target; runs before every showing.
    bool OnInitDialog() override;
    bool OnCommand(int id) override;
    // Shows the dialog modally with the current records.
    int DoModal();

    // The description of one item in the message: its name, then for a
    // file its size and, when it has one, its time of last change.
    static plib::TString Describe(const WIN32_FIND_DATAW& item);

    WIN32_FIND_DATAW Source{};
    WIN32_FIND_DATAW Target{};
    bool ApplyToAll = false;

    QLabel* GetMessageLabel() const { return m_Message; }

protected:
    void done(int result) override;

private:
    QLabel* m_Message = nullptr;
    QLabel* m_Icon = nullptr;
    QCheckBox* m_ApplyToAll = nullptr;
    QPushButton* m_Yes = nullptr;
    QPushButton* m_Resume = nullptr;
    QPushButton* m_No = nullptr;
};
