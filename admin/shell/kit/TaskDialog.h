#pragma once
// The one way the administrator shows messages, questions and small prompts:
// a builder over a task-dialog description, shown by CXTaskDialog.
//
//   plib::CTaskDialog dlg;
//   dlg.SetMainInstruction(text).SetCommonButtons(plib::MB_YESNO);
//   if (dlg.DoModal() == plib::IDYES) ...
//
// Results: with custom buttons the 0-based index of the chosen one (the order
// of the AddButton calls) or the negated common-button id (-1 OK, -2 Cancel,
// -4 Retry, -6 Yes, -7 No, -8 Close); without custom buttons the common-button
// id itself; -1000 when the timer handler ended the dialog. A builder that is
// dropped without DoModal shows its dialog then.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QPointer>

#include "admin/shell/kit/TaskDialogDefs.h"
#include "platform/core/TString.h"

class QLabel;
class QLineEdit;

namespace plib {

using TaskButtonHandler = std::function<bool(QWidget* dialog)>;
using TaskEditHandler = std::function<bool(QWidget* dialog, QLineEdit* edit)>;
// A link in a text was clicked (TDF_ENABLE_HYPERLINKS): its target.
using TaskLinkHandler = std::function<void(QWidget* dialog, const TString& target)>;

inline constexpr int kTaskDialogFirstButtonId = 555;
inline constexpr int kTaskDialogNotShown = 10000;
inline constexpr int kTaskDialogTimerResult = -1000;

// One labelled edit box, optionally with a button at its right.
struct CTaskDialogEditField {
    int controlId = -1;            // the label's id once laid out (edit id + 1, button id + 2)
    TString label;
    TString* target = nullptr;     // initial text; receives the edited text
    TString buttonCaption;         // empty: no button
    uint32_t editStyle = 0;        // 0 or ES_PASSWORD
    QPointer<QLabel> labelControl;
    QPointer<QLineEdit> editControl;
    TaskEditHandler buttonHandler;  // result ignored
    TaskEditHandler validator;      // false keeps the dialog open (not for Cancel)
};

struct CTaskDialogDescription {
    CTaskDialogDescription();
    CTaskDialogDescription(const CTaskDialogDescription&) = delete;
    CTaskDialogDescription& operator=(const CTaskDialogDescription&) = delete;

    TASKDIALOGCONFIG config;
    // Owned copies of the config's texts, keyed by the member they back.
    std::vector<std::pair<const char16_t**, std::u16string>> texts;
    std::vector<std::pair<int, std::u16string>> buttonTexts;
    std::vector<TASKDIALOG_BUTTON> buttons;
    std::vector<TaskButtonHandler> handlers;
    std::vector<CTaskDialogEditField> editFields;
    TaskButtonHandler timerHandler;
    TaskLinkHandler linkHandler;
    bool* verificationResult = nullptr;
    int cancelId = IDCANCEL;
    int result = kTaskDialogNotShown;
    bool replaceTitle = true;
};

class CTaskDialog {
public:
    CTaskDialog();
    ~CTaskDialog();
    CTaskDialog(const CTaskDialog&) = delete;
    CTaskDialog& operator=(const CTaskDialog&) = delete;

    // Appends text to a text member of the config.
    CTaskDialog& SetTextField(const char16_t** member, const TString& text);
    CTaskDialog& SetWindowTitle(const TString& text);
    CTaskDialog& SetMainInstruction(const TString& text);
    CTaskDialog& SetContent(const TString& text);
    CTaskDialog& SetVerificationText(const TString& text);
    CTaskDialog& SetExpandedInformation(const TString& text);  // shown in the footer area
    CTaskDialog& SetMainIcon(const char16_t* icon);  // TD_*_ICON or nullptr
    CTaskDialog& SetWidth(uint32_t width);
    CTaskDialog& SetVerificationResult(bool* checked);

    // A text "Label\nNote" makes the dialog use command links.
    CTaskDialog& AddButton(const TString& text, bool isDefault, bool isCancel,
                           TaskButtonHandler handler = TaskButtonHandler());
    CTaskDialog& AddDefaultButton(const TString& text, TaskButtonHandler handler = TaskButtonHandler());
    CTaskDialog& AddCancelButton(const TString& text, TaskButtonHandler handler = TaskButtonHandler());
    // Common buttons, cancel id and default button from a message-box type.
    CTaskDialog& SetCommonButtons(uint32_t messageBoxType);
    CTaskDialog& AddEditField(const TString& label, TString* target, const TString& buttonCaption = TString(),
                              TaskEditHandler validator = TaskEditHandler(),
                              TaskEditHandler buttonHandler = TaskEditHandler());
    CTaskDialog& AddPasswordField(const TString& label, TString* target, TaskEditHandler validator = TaskEditHandler());
    // Called every 200 ms; true ends the dialog with -1000.
    CTaskDialog& SetTimerHandler(TaskButtonHandler handler);
    // Links in the content, expanded information and footer (turns hyperlinks on).
    CTaskDialog& SetLinkHandler(TaskLinkHandler handler);

    int DoModal();

    CTaskDialogDescription& GetDescription() { return *m_description; }

    // The notification callback the dialog is run with (lpCallbackData = the description).
    static HRESULT Callback(QWidget* dialog, uint32_t msg, uintptr_t wParam, intptr_t lParam, intptr_t data);
    // The mapping of a pressed id to the caller's result.
    static int MapResult(const CTaskDialogDescription& d, int id);

    // Test hook: runs right after each task dialog window is shown (from its
    // event loop), with the dialog. Empty: none.
    static void SetShownHook(std::function<void(QWidget* dialog)> hook);
    static const std::function<void(QWidget*)>& GetShownHook();

private:
    std::unique_ptr<CTaskDialogDescription> m_description;
};

// A message box as a task dialog: the prompt as content, the buttons and
// default from the type, the main icon from its icon bits (information
// first; question and exclamation: warning; hand: error). Returns the
// common-button id.
int TaskMessageBox(const TString& prompt, uint32_t type = MB_OK, const TString& title = TString());

}  // namespace plib
