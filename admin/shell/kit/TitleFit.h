#pragma once
// A window manager draws a dialog's title in a bold font between the
// window's icon and its buttons; a dialog narrower than that shows the title
// cut ("Authenti... required"). Every dialog of the program is made at least
// as wide as its title needs, when it is shown and when its title changes.
#include <QString>

class QWidget;

namespace plib {

// The width a top-level window needs for its title: the title in the bold
// window font plus room for the window manager's icon, buttons and margins.
int TitleFitWidth(const QString& title);
// Widens the window (minimum and size) to TitleFitWidth of its title.
void FitWindowToTitle(QWidget* window);
// Installs the program-wide filter that fits every dialog; idempotent. The
// kit installs it when the application object is made.
void InstallTitleFit();

}  // namespace plib
