/*
 * Collects texts, buttons, edit fields and handlers into one heap-held description, runs it as a
 * modal dialog and turns the pressed id into the caller's result. The setters only fill the
 * description; DoModal completes the config, shows it once and stores the result, so later calls
 * and the destructor just get that stored value. While the dialog is open, Callback receives the
 * description as its data pointer and runs validators and handlers from it. Callback and DoModal
 * both go through MapResult, so a handler and the caller see the same button numbering.
 * TaskMessageBox wraps the whole sequence in a single call.
 */
#include "admin/shell/kit/TaskDialog.h"

#include <cstring>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include "admin/shell/kit/AdminResources.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TitleFit.h"
#include "admin/shell/kit/XTaskDialog.h"
#include "platform/core/WinError.h"

namespace plib {

namespace {
// One hook for the whole process, built on first use, so setting it does not depend on the
// initialisation order of other statics.
std::function<void(QWidget*)>& ShownHook() {
    static std::function<void(QWidget*)> hook;
    return hook;
}

// The window the dialog belongs to: the active modal or popup window above
// the main window, else the main window.
QWidget* ChooseParent() {
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    if (QWidget* active = QApplication::activeWindow()) return active;
    // Reached when no window of the application is active, for example while another program is in
    // front; hidden and parented main windows are passed over.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && !w->parentWidget() && w->inherits("QMainWindow")) return w;
    return nullptr;
}
}  // namespace

// Zeroing the config makes its pointers null and its flags 0, which later code relies on:
// nDefaultButton 0 means no default was chosen, and a null pszMainIcon lets DoModal pick one.
CTaskDialogDescription::CTaskDialogDescription() { std::memset(&config, 0, sizeof config); }

CTaskDialog::CTaskDialog() : m_description(std::make_unique<CTaskDialogDescription>()) {
    uint32_t error = GetLastError();
    EnsureAdminResources();
    m_description->config.hwndParent = ChooseParent();
    SetWindowTitle(Localization::LoadString(128));
    // SetWindowTitle has just cleared this flag. Setting it again makes the caller's first title
    // replace the default one instead of being appended to it.
    m_description->replaceTitle = true;
    // The caller's last error comes back only if the work above left it at 0; a new nonzero error
    // stays visible.
    if (GetLastError() == 0) SetLastError(error);
}

// A builder that was already shown returns its stored result at once, so only an unshown one opens
// a dialog here. Pointers given to the setters must therefore stay valid until the builder is
// gone.
CTaskDialog::~CTaskDialog() {
    try {
        DoModal();
    } catch (...) {
        // A destructor shows what it can; nothing may escape it.
    }
}

// A second call for the same member appends: SetContent("a") and then SetContent("b") shows "ab".
// The config holds raw pointers into the owned strings, so each change to a string or to the
// vector must refresh them.
CTaskDialog& CTaskDialog::SetTextField(const char16_t** member, const TString& text) {
    auto& texts = m_description->texts;
    for (auto& t : texts) {
        if (t.first == member) {
            // Appending may reallocate the string, so the config pointer is taken again; the other
            // strings have not moved.
            t.second += text.ToU16();
            *member = t.second.c_str();
            return *this;
        }
    }
    texts.emplace_back(member, text.ToU16());
    *member = texts.back().second.c_str();
    // The vector may have moved earlier strings: point every member again.
    for (auto& t : texts) *t.first = t.second.c_str();
    return *this;
}

// Replaces the title once, then appends: after the default title, "A" gives "A" and a further "B"
// gives "AB".
CTaskDialog& CTaskDialog::SetWindowTitle(const TString& text) {
    CTaskDialogDescription& d = *m_description;
    if (d.replaceTitle) {
        for (auto it = d.texts.begin(); it != d.texts.end(); ++it) {
            if (it->first == &d.config.pszWindowTitle) {
                d.texts.erase(it);
                break;
            }
        }
        d.config.pszWindowTitle = nullptr;
        // Erasing shifts the later strings down one place. Short strings keep their characters
        // inside the string object, so the old pointers would no longer match.
        for (auto& t : d.texts) *t.first = t.second.c_str();
    }
    SetTextField(&d.config.pszWindowTitle, text);
    d.replaceTitle = false;
    return *this;
}

CTaskDialog& CTaskDialog::SetMainInstruction(const TString& text) {
    return SetTextField(&m_description->config.pszMainInstruction, text);
}
CTaskDialog& CTaskDialog::SetContent(const TString& text) { return SetTextField(&m_description->config.pszContent, text); }
CTaskDialog& CTaskDialog::SetVerificationText(const TString& text) {
    return SetTextField(&m_description->config.pszVerificationText, text);
}
CTaskDialog& CTaskDialog::SetExpandedInformation(const TString& text) {
    SetTextField(&m_description->config.pszExpandedInformation, text);
    m_description->config.dwFlags |= TDF_EXPAND_FOOTER_AREA;
    return *this;
}
CTaskDialog& CTaskDialog::SetMainIcon(const char16_t* icon) {
    m_description->config.pszMainIcon = icon;
    return *this;
}
CTaskDialog& CTaskDialog::SetWidth(uint32_t width) {
    m_description->config.cxWidth = width;
    return *this;
}
// The flag is written when DoModal finishes, and gets false if no dialog could be shown.
CTaskDialog& CTaskDialog::SetVerificationResult(bool* checked) {
    m_description->verificationResult = checked;
    return *this;
}

CTaskDialog& CTaskDialog::AddButton(const TString& text, bool isDefault, bool isCancel, TaskButtonHandler handler) {
    CTaskDialogDescription& d = *m_description;
    // Ids run from 555 in call order, so the third button is 557 and MapResult gives 2. That
    // number also indexes the handlers.
    int id = kTaskDialogFirstButtonId + static_cast<int>(d.buttonTexts.size());
    if (text.Find(TString("\n")) >= 0) d.config.dwFlags |= TDF_USE_COMMAND_LINKS;
    if (isDefault) d.config.nDefaultButton = id;
    if (isCancel) {
        // Closing the dialog by Esc then counts as this button; if several are marked as cancel,
        // the last one wins.
        d.cancelId = id;
        d.config.dwFlags |= TDF_ALLOW_DIALOG_CANCELLATION;
    }
    d.buttonTexts.emplace_back(id, text.ToU16());
    // An empty handler is stored too, to keep handler positions in step with button indexes.
    d.handlers.push_back(std::move(handler));
    // Growth of buttonTexts may move its strings, so the whole array is rebuilt with fresh text
    // pointers.
    d.buttons.clear();
    for (auto& b : d.buttonTexts) d.buttons.push_back({b.first, b.second.c_str()});
    return *this;
}

CTaskDialog& CTaskDialog::AddDefaultButton(const TString& text, TaskButtonHandler handler) {
    return AddButton(text, true, false, std::move(handler));
}

CTaskDialog& CTaskDialog::AddCancelButton(const TString& text, TaskButtonHandler handler) {
    return AddButton(text, false, true, std::move(handler));
}

CTaskDialog& CTaskDialog::SetCommonButtons(uint32_t type) {
    CTaskDialogDescription& d = *m_description;
    uint32_t& common = d.config.dwCommonButtons;
    switch (type & MB_TYPEMASK) {
        case MB_OK:
            common |= TDCBF_OK_BUTTON;
            // With OK alone, closing the dialog answers IDOK.
            d.cancelId = IDOK;
            d.config.dwFlags |= TDF_ALLOW_DIALOG_CANCELLATION;
            break;
        case MB_OKCANCEL: common |= TDCBF_OK_BUTTON | TDCBF_CANCEL_BUTTON; break;
        case MB_YESNOCANCEL: common |= TDCBF_YES_BUTTON | TDCBF_NO_BUTTON | TDCBF_CANCEL_BUTTON; break;
        case MB_YESNO: common |= TDCBF_YES_BUTTON | TDCBF_NO_BUTTON; break;
        case MB_RETRYCANCEL: common |= TDCBF_RETRY_BUTTON | TDCBF_CANCEL_BUTTON; break;
        case MB_CANCELTRYCONTINUE: common |= TDCBF_CANCEL_BUTTON; break;
        default: break;  // MB_ABORTRETRYIGNORE and 7: none
    }
    // A Yes/No question without Cancel answers No when it is closed, unless another cancel id was
    // already chosen.
    if ((common & TDCBF_NO_BUTTON) && !(common & TDCBF_CANCEL_BUTTON) && d.cancelId == IDCANCEL) {
        d.cancelId = IDNO;
        d.config.dwFlags |= TDF_ALLOW_DIALOG_CANCELLATION;
    }
    if ((type & 0x300) == MB_DEFBUTTON2) {
        if (common & TDCBF_NO_BUTTON) d.config.nDefaultButton = IDNO;
        if (common & TDCBF_CANCEL_BUTTON) d.config.nDefaultButton = IDCANCEL;
    }
    return *this;
}

// The target is kept as a pointer, so it must outlive the dialog.
CTaskDialog& CTaskDialog::AddEditField(const TString& label, TString* target, const TString& buttonCaption,
                                       TaskEditHandler validator, TaskEditHandler buttonHandler) {
    CTaskDialogEditField field;
    field.label = label;
    field.target = target;
    field.buttonCaption = buttonCaption;
    field.validator = std::move(validator);
    field.buttonHandler = std::move(buttonHandler);
    m_description->editFields.push_back(std::move(field));
    return *this;
}

CTaskDialog& CTaskDialog::AddPasswordField(const TString& label, TString* target, TaskEditHandler validator) {
    CTaskDialogEditField field;
    field.label = label;
    field.target = target;
    field.editStyle = ES_PASSWORD;
    field.validator = std::move(validator);
    m_description->editFields.push_back(std::move(field));
    return *this;
}

CTaskDialog& CTaskDialog::SetTimerHandler(TaskButtonHandler handler) {
    m_description->timerHandler = std::move(handler);
    // The flag is only ever added; passing an empty handler later leaves it on, and Callback then
    // ignores the ticks.
    if (m_description->timerHandler) m_description->config.dwFlags |= TDF_CALLBACK_TIMER;
    return *this;
}

CTaskDialog& CTaskDialog::SetLinkHandler(TaskLinkHandler handler) {
    m_description->linkHandler = std::move(handler);
    if (m_description->linkHandler) m_description->config.dwFlags |= TDF_ENABLE_HYPERLINKS;
    return *this;
}

// The order matters: Enter becomes the default button, Cancel becomes the cancel id, and only then
// is the number converted. With custom buttons 556 gives 1, and IDCANCEL gives -2, or 1 if button
// 556 is the cancel button. Without custom buttons IDYES stays 6.
int CTaskDialog::MapResult(const CTaskDialogDescription& d, int r) {
    // Must come first, since with custom buttons the negation below would turn -1000 into 1000.
    if (r == kTaskDialogTimerResult) return r;
    // IDOK without an OK button is Enter with no button focused: the default
    // button. A real OK button keeps its id even when another is the default.
    if (r == IDOK && d.config.nDefaultButton != 0 && !(d.config.dwCommonButtons & TDCBF_OK_BUTTON))
        r = d.config.nDefaultButton;
    if (r == IDCANCEL) r = d.cancelId;
    if (!d.buttonTexts.empty()) r = r >= kTaskDialogFirstButtonId ? r - kTaskDialogFirstButtonId : -r;
    return r;
}

int CTaskDialog::DoModal() {
    CTaskDialogDescription& d = *m_description;
    if (d.result != kTaskDialogNotShown) return d.result;
    InstallTitleFit();  // also links the fit into every program with task dialogs
    uint32_t error = GetLastError();
    TASKDIALOGCONFIG& c = d.config;
    // A dialog with a timer handler may go without buttons, because the timer can end it.
    if (d.buttonTexts.empty() && c.dwCommonButtons == 0 && !d.timerHandler) SetCommonButtons(MB_OK);
    // A lone custom button doubles as Cancel, so closing the dialog gives index 0.
    if (d.buttonTexts.size() == 1 && c.dwCommonButtons == 0) {
        d.cancelId = d.buttonTexts.front().first;
        c.dwFlags |= TDF_ALLOW_DIALOG_CANCELLATION;
    }
    // Questions with a Yes button get the warning icon unless the caller set one.
    if ((c.dwCommonButtons & TDCBF_YES_BUTTON) && c.pszMainIcon == nullptr) c.pszMainIcon = TD_WARNING_ICON;
    c.cbSize = sizeof(TASKDIALOGCONFIG);
    c.dwFlags |= TDF_POSITION_RELATIVE_TO_WINDOW;
    c.pfCallback = &CTaskDialog::Callback;
    c.lpCallbackData = reinterpret_cast<intptr_t>(&d);
    c.cButtons = static_cast<uint32_t>(d.buttons.size());
    c.pButtons = d.buttons.empty() ? nullptr : d.buttons.data();
    if (c.hwndParent && !QPointer<QWidget>(c.hwndParent)) c.hwndParent = nullptr;

    int pressed = -1;
    int radio = -1;
    bool verification = false;
    // Marks the result before the dialog runs, so a handler that drops the
    // builder cannot show it a second time.
    d.result = kTaskDialogNotShown - 1;
    // Without an application object nothing is shown; pressed stays -1 and is treated as Cancel
    // below.
    if (QApplication::instance()) {
        CXTaskDialog dialog(c.hwndParent);
        dialog.m_Width = 600;
        dialog.m_EditFields = &d.editFields;
        for (auto& b : dialog.m_CommonButtons) b.caption = Localization::TranslateText(b.caption);
        dialog.Show(&c, &pressed, &radio, &verification);
    }
    if (d.verificationResult) *d.verificationResult = verification;
    int r = pressed;
    // A dialog that could not be shown answers as Cancel would, never as the
    // first custom button.
    if (r <= 0 && r != kTaskDialogTimerResult) r = IDCANCEL;
    r = MapResult(d, r);
    d.result = r;
    if (GetLastError() == 0) SetLastError(error);
    return r;
}

// S_FALSE answers a button click by keeping the dialog open; S_OK lets it close.
HRESULT CTaskDialog::Callback(QWidget* dialog, uint32_t msg, uintptr_t wParam, intptr_t lParam, intptr_t data) {
    auto* d = reinterpret_cast<CTaskDialogDescription*>(data);
    if (!d) return S_OK;
    switch (msg) {
        case TDN_BUTTON_CLICKED: {
            int id = static_cast<int>(wParam);
            // Cancelling must work with invalid input, so validators are skipped for IDCANCEL and
            // the id it maps to. Otherwise the first validator that refuses stops the click before
            // any button handler runs.
            if (id != IDCANCEL && id != d->cancelId) {
                for (CTaskDialogEditField& f : d->editFields) {
                    if (f.validator && !f.validator(dialog, f.editControl.data())) return S_FALSE;
                }
            }
            int mapped = MapResult(*d, id);
            // The unsigned cast rejects negative results in the same test: -2 becomes a huge
            // number, so common buttons beside custom ones run no handler.
            if (static_cast<unsigned>(mapped) < d->handlers.size() && d->handlers[static_cast<size_t>(mapped)])
                return d->handlers[static_cast<size_t>(mapped)](dialog) ? S_OK : S_FALSE;
            return S_OK;
        }
        case TDN_TIMER:
            if (d->timerHandler && d->timerHandler(dialog)) {
                // MapResult and the failure check in DoModal both let this value through
                // unchanged.
                if (auto* x = qobject_cast<QDialog*>(dialog)) x->done(kTaskDialogTimerResult);
            }
            return S_OK;
        case TDN_HYPERLINK_CLICKED:
            if (d->linkHandler && lParam)
                d->linkHandler(dialog, TString(reinterpret_cast<const char16_t*>(lParam)));
            return S_OK;
        default:
            return S_OK;
    }
}

void CTaskDialog::SetShownHook(std::function<void(QWidget*)> hook) { ShownHook() = std::move(hook); }
const std::function<void(QWidget*)>& CTaskDialog::GetShownHook() { return ShownHook(); }

int TaskMessageBox(const TString& prompt, uint32_t type, const TString& title) {
    // A guarded pointer, because the focused widget may be destroyed while the dialog is open.
    QPointer<QWidget> focus = QApplication::focusWidget();
    int result;
    {
        CTaskDialog dialog;
        // An empty title keeps the default title loaded by the constructor.
        if (!title.IsEmpty()) dialog.SetWindowTitle(title);
        dialog.SetContent(prompt).SetCommonButtons(type).SetWidth(0);
        uint32_t icon = type & MB_ICONMASK;
        if (icon == MB_ICONINFORMATION)
            dialog.SetMainIcon(TD_INFORMATION_ICON);
        else if (icon == MB_ICONEXCLAMATION || icon == MB_ICONQUESTION)
            dialog.SetMainIcon(TD_WARNING_ICON);
        else if (icon == MB_ICONHAND)
            dialog.SetMainIcon(TD_ERROR_ICON);
        result = dialog.DoModal();
    }
    // Runs after the inner block has destroyed the builder, so focus returns once the dialog is
    // finished.
    if (focus) focus->setFocus();
    return result;
}

}  // namespace plib
