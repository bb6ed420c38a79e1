#pragma once
// The program's own task dialog: a QDialog laid out from a task-dialog
// description (TASKDIALOGCONFIG) with the builder's edit fields. The system's
// task dialog is never used.
#include <array>
#include <cstdint>
#include <vector>

#include <QDialog>
#include <QIcon>
#include <QPointer>

#include "admin/shell/kit/TaskDialog.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace plib {

class CXTaskDialogCommandLink;

class CXTaskDialog : public QDialog {
    Q_OBJECT
public:
    struct CommonButton {
        TString caption;
        uint32_t flag;
        int id;
    };

    explicit CXTaskDialog(QWidget* parent = nullptr);
    ~CXTaskDialog() override;

    // 0: half the screen width plus 80 pixels; else in dialog units (x / 8 of base-x).
    int m_Width = 0;
    // OK, Yes, No, Retry, Cancel, Close; captions may be replaced before Show.
    std::array<CommonButton, 6> m_CommonButtons;
    std::vector<CTaskDialogEditField>* m_EditFields = nullptr;
    // Animation of the details (client-area animation of the desktop).
    bool m_Animate = false;

    // Lays out and runs the dialog; the outputs (each may be null) are left
    // unchanged when the dialog cannot be shown.
    void Show(const TASKDIALOGCONFIG* config, int* pressedId, int* radioId, bool* verification);

    // The task-dialog messages (TDM_*).
    intptr_t SendMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);

    // For tests and callers that look at the running dialog.
    QWidget* Control(int id) const;
    int ContentId() const { return m_contentId; }
    int ExpandedInfoId() const { return m_expandedId; }
    int FooterId() const { return m_footerId; }
    int MainInstructionId() const { return m_mainInstructionId; }
    int DetailsButtonId() const { return m_detailsId; }
    int VerificationId() const { return m_verificationId; }
    int ProgressBarId() const { return m_progressId; }
    int DefaultButtonId() const { return m_defaultButtonId; }
    bool IsExpanded() const { return m_expanded; }
    int ButtonBandTop() const { return m_bandButton; }
    int FooterBandTop() const { return m_bandFooter; }
    int SecondFooterBandTop() const { return m_bandFooter2; }
    bool IsAnimating() const { return m_animTimer != 0; }

    // Text without link markup ("</A>" and "<A HREF=...>", case-sensitive).
    static TString RemoveLinkMarkup(const TString& text);
    // Rich text for a label: everything escaped except the link markup.
    static QString LinkMarkupToHtml(const TString& text);
    // The stock icon (16 or 32 pixels) of an icon resource id 22500-22505.
    static QIcon StockIcon(int resourceId);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct Item;
    bool Prepare();
    bool Layout();
    void Initialise();
    void OnCommand(int id);
    void ToggleDetails();
    void EndWith(int id);
    HRESULT Notify(uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);
    QIcon LoadIcon(const char16_t* value, bool useHandle, const QIcon* handle, bool large, bool* failed);
    QWidget* AddText(int id, const TString& text, const TString& plain, bool link, const QFont& font,
                     const QRect& r, bool wrap);
    void MoveBy(QWidget* w, int dy);
    void ResizeBy(int dy);
    QAbstractButton* FocusedButton() const;

    const TASKDIALOGCONFIG* m_config = nullptr;
    TString m_title, m_mainInstruction, m_content, m_contentPlain, m_expandedInfo, m_expandedPlain;
    TString m_expandedControlText, m_collapsedControlText, m_verificationText, m_footer, m_footerPlain;
    QFont m_normalFont, m_mainFont;
    QIcon m_mainIcon, m_footerIcon;
    QPointer<QLabel> m_mainIconLabel, m_footerIconLabel;
    int m_mainIconId = -1, m_mainInstructionId = -1, m_contentId = -1, m_expandedId = -1, m_progressId = -1;
    int m_verificationId = -1, m_detailsId = -1, m_footerIconId = -1, m_footerId = -1, m_defaultButtonId = -1;
    int m_bandButton = -1, m_bandFooter = -1, m_bandFooter2 = -1;
    int m_targetButton = -1, m_targetFooter = -1, m_targetFooter2 = -1;
    bool m_expanded = false;
    int m_animAmount = 0, m_animProgress = 0;
    int m_animTimer = 0, m_callbackTimer = 0;
    qint64 m_tick = 0;
    bool m_initialised = false;
    bool m_shownHookRun = false;
    int m_pressed = -1, m_radio = -1;
    bool m_verification = false;
    std::vector<int> m_commonIds;    // present common buttons
    std::vector<int> m_plainCustom;  // custom push buttons (no line break)
    std::vector<int> m_radioIds;
    std::vector<int> m_linkIds;
    std::vector<QPointer<QWidget>> m_controls;  // by id - 1 is not used: see Control()
};

}  // namespace plib
