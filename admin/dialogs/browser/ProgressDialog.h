#pragma once
// The small window a file-browser transfer or deletion shows while it runs:
// a caption telling the stage, a message, and one button that cancels and,
// once the work has ended, closes. SetTitle, SetMessage and PostClose may
// be called from any thread; the cancelled flag is read from any thread.
#include <atomic>
#include <memory>

#include <QPointer>

#include "admin/shell/kit/ProfUISDlg.h"
#include "client/GuiInvoker.h"

class QLabel;
class QProgressBar;
class QPushButton;

class CProgressDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::CExtNcFrameImpl>,
                        public plib::CGuiAsynchronousInvoker<CProgressDialog> {
    Q_OBJECT
public:
    enum : int { kTemplateId = 115, kMessageId = 1010, kProgressId = 1011 };

    // With a parent (the window of the widget given) the dialog is placed
    // below it, or disables it when disableParent is set; without one it
    // belongs to the active window. The parent does not own it.
    CProgressDialog(QWidget* parent, bool disableParent);
    ~CProgressDialog() override;
    // Owned by shared pointers that worker threads hold too: the last one
    // lets go of it on the window thread.
    static std::shared_ptr<CProgressDialog> Create(QWidget* parent, bool disableParent);

    bool OnInitDialog() override;
    bool OnCommand(int id) override;

    void SetCaption(const plib::TString& text);
    void SetTitle(const plib::TString& text) { SetCaption(text); }
    // finished relabels the button "Close".
    void SetMessage(const plib::TString& text, bool finished);
    // The end of the work: hides the window and ends the dialog.
    void PostClose();
    void OnClose();

    // Shown without taking the focus from the pane.
    void ShowWithoutActivating();

    bool IsCancelled() const { return m_Cancelled.load(); }
    // The window exists and is on screen (any thread).
    bool IsWindowVisible() const { return m_Visible.load(); }
    // The window has been ended: text calls are ignored from then on.
    bool IsEnded() const { return m_Ended.load(); }
    // A transfer keeps the window on Cancel and says that it stops; a
    // deletion hides it.
    void SetStayOnCancel(bool stay) { m_StayOnCancel = stay; }

    QLabel* GetMessageLabel() const { return m_Message; }
    QPushButton* GetButton() const { return m_Button; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void accept() override;

private:
    void OnCancel();
    void EnableParent();
    void End();

    QLabel* m_Message = nullptr;
    QProgressBar* m_Progress = nullptr;
    QPushButton* m_Button = nullptr;
    QPointer<QWidget> m_Parent;
    bool m_DisableParent = false;
    bool m_StayOnCancel = false;
    std::atomic<bool> m_Cancelled{false};
    std::atomic<bool> m_Visible{false};
    std::atomic<bool> m_Ended{false};
};
