#pragma once
// Balloon messages: a frameless, non-activating top-level tip with an arrow
// at a control, placed wholly on the screen and shaped by a mask. It closes
// when clicked, after about 10 s of being visible, when the focus or the
// active window changes, when a popup opens, and when the user moves on in
// the asking window (a click elsewhere, typing into the control, the window
// moved, resized or hidden).
#include <optional>

#include <QPoint>
#include <QRect>

#include "admin/shell/kit/TaskDialogDefs.h"
#include "platform/core/TString.h"

class QWidget;

namespace plib {

// Balloon icons.
inline constexpr int TTI_NONE = 0;
inline constexpr int TTI_INFO = 1;
inline constexpr int TTI_WARNING = 2;
inline constexpr int TTI_ERROR = 3;

// HKCU "Software\Microsoft\Windows\CurrentVersion\Explorer\Advanced" value
// "EnableBalloonTips": absent or not a number: on; 0: off.
bool AreBalloonTipsEnabled();

// Shows a balloon pointing at a screen position (none: under the mouse) and
// returns at once. An empty text is shown as " ". Returns the balloon window.
QWidget* ShowBalloonTip(const TString& title, const TString& text, std::optional<QPoint> position, int icon);
// Points at the centre of the window (no position when it is null).
QWidget* ShowBalloonTipAtWindow(QWidget* window, int icon, const TString& title, const TString& text);

// A validation or hint message at a control: a balloon when balloon tips
// are on (the control gets the focus), else a task-dialog message box of
// that type (the title when the text is empty). Without a control the
// balloon points at the main window's centre.
void ShowBalloonMessage(QWidget* control, const TString& text, const TString& title, uint32_t type);
// The same, pointing at the centre of an area of the control (a grid cell).
void ShowBalloonMessage(QWidget* control, const QRect& area, const TString& text, const TString& title, uint32_t type);
void ShowWarningBalloon(const TString& text, QWidget* control);

// The balloons open now (tests).
int OpenBalloonCount();

}  // namespace plib
