#include "admin/shell/kit/TitleFit.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFontMetrics>
#include <QPointer>
#include <QScreen>
#include <QWidget>

namespace plib {

namespace {

// The window manager's icon, its three buttons and the frame's margins.
constexpr int kDecorationWidth = 140;

class CTitleFitFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::Show || type == QEvent::WindowTitleChange) {
            auto* dialog = qobject_cast<QDialog*>(watched);
            if (dialog && dialog->isWindow()) FitWindowToTitle(dialog);
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

int TitleFitWidth(const QString& title) {
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    // Window managers commonly draw titles somewhat larger than the text of
    // the window's controls.
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 1.15);
    return QFontMetrics(font).horizontalAdvance(title) + kDecorationWidth;
}

void FitWindowToTitle(QWidget* window) {
    if (!window || window->windowTitle().isEmpty()) return;
    int need = TitleFitWidth(window->windowTitle());
    if (const QScreen* screen = window->screen()) need = std::min(need, screen->availableGeometry().width());
    // Only widened: a minimum set here would replace the one its layout
    // keeps, and the window could then be made smaller than its contents.
    need = std::min(need, window->maximumWidth());
    if (window->width() < need) window->resize(need, window->height());
}

void InstallTitleFit() {
    static QPointer<QObject> installed;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || (installed && installed->parent() == app)) return;
    installed = new CTitleFitFilter(app);
    app->installEventFilter(installed);
}

}  // namespace plib

// Every program with the kit's dialogs fits them from its start.
static void InstallTitleFitAtStart() { plib::InstallTitleFit(); }
Q_COREAPP_STARTUP_FUNCTION(InstallTitleFitAtStart)
