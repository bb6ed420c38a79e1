/*
 * Gives the callers of a task dialog and CXTaskDialog one shared vocabulary of constants and plain
 * structures. A caller fills a TASKDIALOGCONFIG, with arrays of TASKDIALOG_BUTTON for its own
 * buttons, and hands it to CXTaskDialog::Show. While the dialog runs it reports TDN_ notifications
 * through pfCallback, and the callback can change the dialog by sending TDM_ messages back.
 * Nothing here owns memory: texts, arrays and icons are borrowed pointers, and some of the text
 * pointers carry small ids instead of addresses.
 */
#pragma once
// The task-dialog description format: the members and values of the classic
// task-dialog structure, kept so that callers fill it the way they always
// have. Window handles are widgets; icons are ids (MAKEINTRESOURCEW) or
// QIcon pointers with the TDF_USE_HICON_ flags.
#include <cstdint>

class QIcon;
class QWidget;

namespace plib {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
// As the answer to TDN_BUTTON_CLICKED this keeps the dialog open; as the answer to TDN_TIMER it
// restarts the elapsed time.
inline constexpr HRESULT S_FALSE = 1;

// Message-box types.
inline constexpr uint32_t MB_OK = 0x0;
inline constexpr uint32_t MB_OKCANCEL = 0x1;
inline constexpr uint32_t MB_ABORTRETRYIGNORE = 0x2;
inline constexpr uint32_t MB_YESNOCANCEL = 0x3;
inline constexpr uint32_t MB_YESNO = 0x4;
inline constexpr uint32_t MB_RETRYCANCEL = 0x5;
inline constexpr uint32_t MB_CANCELTRYCONTINUE = 0x6;
// The type is a number in the low bits, not a set of flags, so mask before comparing. MB_YESNO |
// MB_ICONWARNING | MB_DEFBUTTON2 is 0x134: & MB_TYPEMASK gives 4, & MB_ICONMASK gives 0x30.
inline constexpr uint32_t MB_TYPEMASK = 0x7;
inline constexpr uint32_t MB_ICONHAND = 0x10;
// Several icon names share one value, so a switch can hold only one name of each group.
inline constexpr uint32_t MB_ICONSTOP = 0x10;
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONEXCLAMATION = 0x30;
inline constexpr uint32_t MB_ICONWARNING = 0x30;
inline constexpr uint32_t MB_ICONASTERISK = 0x40;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr uint32_t MB_ICONMASK = 0xF0;
inline constexpr uint32_t MB_DEFBUTTON1 = 0x000;
inline constexpr uint32_t MB_DEFBUTTON2 = 0x100;
inline constexpr uint32_t MB_DEFBUTTON3 = 0x200;
inline constexpr uint32_t MB_DEFBUTTON4 = 0x300;

// Dialog results.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr int IDCLOSE = 8;

// Edit style of a password field.
inline constexpr uint32_t ES_PASSWORD = 0x20;

// Flags.
inline constexpr uint32_t TDF_ENABLE_HYPERLINKS = 0x0001;
// The two HICON flags say which member of the icon unions is meant; a wrong flag makes an id be
// read as a pointer.
inline constexpr uint32_t TDF_USE_HICON_MAIN = 0x0002;
inline constexpr uint32_t TDF_USE_HICON_FOOTER = 0x0004;
inline constexpr uint32_t TDF_ALLOW_DIALOG_CANCELLATION = 0x0008;
inline constexpr uint32_t TDF_USE_COMMAND_LINKS = 0x0010;
inline constexpr uint32_t TDF_USE_COMMAND_LINKS_NO_ICON = 0x0020;
inline constexpr uint32_t TDF_EXPAND_FOOTER_AREA = 0x0040;
inline constexpr uint32_t TDF_EXPANDED_BY_DEFAULT = 0x0080;
inline constexpr uint32_t TDF_VERIFICATION_FLAG_CHECKED = 0x0100;
inline constexpr uint32_t TDF_SHOW_PROGRESS_BAR = 0x0200;
// Either progress flag creates the bar; this one also starts it in the busy state.
inline constexpr uint32_t TDF_SHOW_MARQUEE_PROGRESS_BAR = 0x0400;
inline constexpr uint32_t TDF_CALLBACK_TIMER = 0x0800;
inline constexpr uint32_t TDF_POSITION_RELATIVE_TO_WINDOW = 0x1000;
inline constexpr uint32_t TDF_RTL_LAYOUT = 0x2000;
inline constexpr uint32_t TDF_NO_DEFAULT_RADIO_BUTTON = 0x4000;
inline constexpr uint32_t TDF_CAN_BE_MINIMIZED = 0x8000;

// Common buttons.
inline constexpr uint32_t TDCBF_OK_BUTTON = 0x0001;
// Bits to be combined, unlike the ID results: OK and Cancel together are 0x0009, while the dialog
// answers with 1 or 2.
inline constexpr uint32_t TDCBF_YES_BUTTON = 0x0002;
inline constexpr uint32_t TDCBF_NO_BUTTON = 0x0004;
inline constexpr uint32_t TDCBF_CANCEL_BUTTON = 0x0008;
inline constexpr uint32_t TDCBF_RETRY_BUTTON = 0x0010;
inline constexpr uint32_t TDCBF_CLOSE_BUTTON = 0x0020;

// Notifications to the callback.
inline constexpr uint32_t TDN_CREATED = 0;
inline constexpr uint32_t TDN_NAVIGATED = 1;
inline constexpr uint32_t TDN_BUTTON_CLICKED = 2;
inline constexpr uint32_t TDN_HYPERLINK_CLICKED = 3;
inline constexpr uint32_t TDN_TIMER = 4;
inline constexpr uint32_t TDN_DESTROYED = 5;
inline constexpr uint32_t TDN_RADIO_BUTTON_CLICKED = 6;
// The numbers do not follow the order of sending: this one goes out before TDN_CREATED.
inline constexpr uint32_t TDN_DIALOG_CONSTRUCTED = 7;
inline constexpr uint32_t TDN_VERIFICATION_CLICKED = 8;
inline constexpr uint32_t TDN_HELP = 9;
inline constexpr uint32_t TDN_EXPANDO_BUTTON_CLICKED = 10;

// Messages to the dialog (CXTaskDialog::SendMessage).
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t TDM_NAVIGATE_PAGE = WM_USER + 101;
inline constexpr uint32_t TDM_CLICK_BUTTON = WM_USER + 102;
inline constexpr uint32_t TDM_SET_MARQUEE_PROGRESS_BAR = WM_USER + 103;
inline constexpr uint32_t TDM_SET_PROGRESS_BAR_STATE = WM_USER + 104;
inline constexpr uint32_t TDM_SET_PROGRESS_BAR_RANGE = WM_USER + 105;
inline constexpr uint32_t TDM_SET_PROGRESS_BAR_POS = WM_USER + 106;
inline constexpr uint32_t TDM_SET_PROGRESS_BAR_MARQUEE = WM_USER + 107;
inline constexpr uint32_t TDM_SET_ELEMENT_TEXT = WM_USER + 108;
inline constexpr uint32_t TDM_CLICK_RADIO_BUTTON = WM_USER + 110;
inline constexpr uint32_t TDM_ENABLE_BUTTON = WM_USER + 111;
inline constexpr uint32_t TDM_ENABLE_RADIO_BUTTON = WM_USER + 112;
inline constexpr uint32_t TDM_CLICK_VERIFICATION = WM_USER + 113;
inline constexpr uint32_t TDM_UPDATE_ELEMENT_TEXT = WM_USER + 114;
inline constexpr uint32_t TDM_SET_BUTTON_ELEVATION_REQUIRED_STATE = WM_USER + 115;
inline constexpr uint32_t TDM_UPDATE_ICON = WM_USER + 116;

// Element numbers travel in wParam. Texts and icons both count from 0, so only the message tells
// TDE_CONTENT from TDIE_ICON_MAIN.
inline constexpr uintptr_t TDE_CONTENT = 0;
inline constexpr uintptr_t TDE_EXPANDED_INFORMATION = 1;
inline constexpr uintptr_t TDE_FOOTER = 2;
inline constexpr uintptr_t TDE_MAIN_INSTRUCTION = 3;
inline constexpr uintptr_t TDIE_ICON_MAIN = 0;
inline constexpr uintptr_t TDIE_ICON_FOOTER = 1;

// Progress-bar states (TDM_SET_PROGRESS_BAR_STATE).
inline constexpr uintptr_t PBST_NORMAL = 1;
inline constexpr uintptr_t PBST_ERROR = 2;
inline constexpr uintptr_t PBST_PAUSED = 3;

// A small number kept in a text pointer: a resource or icon id.
inline const char16_t* MAKEINTRESOURCEW(uintptr_t id) { return reinterpret_cast<const char16_t*>(id); }
// Null passes this test too, so code that treats null as "no text" has to check for it first.
inline bool IS_INTRESOURCE(const void* p) { return reinterpret_cast<uintptr_t>(p) <= 0xFFFF; }

// These pointers hold only a number at the top of the 16-bit range and must not be dereferenced.
inline const char16_t* const TD_WARNING_ICON = MAKEINTRESOURCEW(0xFFFF);
inline const char16_t* const TD_ERROR_ICON = MAKEINTRESOURCEW(0xFFFE);
inline const char16_t* const TD_INFORMATION_ICON = MAKEINTRESOURCEW(0xFFFD);
inline const char16_t* const TD_SHIELD_ICON = MAKEINTRESOURCEW(0xFFFC);

// Icon resources of the task dialog (PNGs of our own).
inline constexpr int IDI_TD_COMMAND_LINK = 22500;
// CXTaskDialog::LoadIcon accepts the ids 22500 to 22505 as a range written in numbers; an id added
// outside it needs a change there as well.
inline constexpr int IDI_TD_ERROR = 22501;
inline constexpr int IDI_TD_COMMAND_LINK_HOT = 22502;
inline constexpr int IDI_TD_INFORMATION = 22503;
inline constexpr int IDI_TD_SHIELD = 22504;
inline constexpr int IDI_TD_WARNING = 22505;

// With TDF_USE_COMMAND_LINKS a text holding a line break becomes a command link: "Save\nKeeps a
// copy" shows "Save" as the label and the rest as the note.
struct TASKDIALOG_BUTTON {
    int nButtonID;
    const char16_t* pszButtonText;
};

// callback(dialog, notification, wParam, lParam, lpCallbackData)
using PFTASKDIALOGCALLBACK = HRESULT (*)(QWidget* hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam,
                                         intptr_t lpRefData);

// The dialog keeps a pointer to this structure while it is shown, so the structure, its strings
// and its arrays have to stay alive until Show returns.
struct TASKDIALOGCONFIG {
    uint32_t cbSize;
    QWidget* hwndParent;
    // When this is set, a main icon id that the dialog does not know makes building the dialog
    // fail; without it the dialog just has no icon.
    void* hInstance;
    uint32_t dwFlags;
    uint32_t dwCommonButtons;
    const char16_t* pszWindowTitle;  // text, or a string-resource id
    // Both members share the same storage; TDF_USE_HICON_MAIN decides which one is read.
    union {
        const QIcon* hMainIcon;
        const char16_t* pszMainIcon;
    };
    const char16_t* pszMainInstruction;
    const char16_t* pszContent;
    // A count with a null array is treated as no buttons.
    uint32_t cButtons;
    const TASKDIALOG_BUTTON* pButtons;
    // With 0 the first button created becomes the default, and command links are created before
    // the buttons of the band.
    int nDefaultButton;
    uint32_t cRadioButtons;
    const TASKDIALOG_BUTTON* pRadioButtons;
    // 0 selects the first radio button, unless TDF_NO_DEFAULT_RADIO_BUTTON is set.
    int nDefaultRadioButton;
    const char16_t* pszVerificationText;
    const char16_t* pszExpandedInformation;
    // Caption of the details button while the details are open, so it names the closing action;
    // the next member is the caption while they are closed.
    const char16_t* pszExpandedControlText;
    const char16_t* pszCollapsedControlText;
    union {
        const QIcon* hFooterIcon;
        const char16_t* pszFooterIcon;
    };
    const char16_t* pszFooter;
    PFTASKDIALOGCALLBACK pfCallback;
    intptr_t lpCallbackData;
    uint32_t cxWidth;  // width of the text column in dialog units; 0 = automatic
};

}  // namespace plib
