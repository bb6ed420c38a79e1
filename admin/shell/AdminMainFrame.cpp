#include "admin/shell/AdminMainFrame.h"

#include <QApplication>
#include <QKeySequence>
#include <QMenuBar>
#include <QStatusBar>

#include "admin/shell/ShellText.h"
#include "platform/core/Logger.h"

using shelltext::Translate;

namespace {

const char* const kApplicationTitle = "Wexa FTP Administrator";

QAction* AddCommand(QMenu* menu, const char* text, int id) {
    QAction* action = menu->addAction(Translate(text));
    action->setObjectName(QString::number(id));
    action->setData(id);
    return action;
}

}  // namespace

CAdminMainFrame::CAdminMainFrame(QWidget* parent, bool withSplash) : COptionsFrm(parent) {
    if (withSplash) {
        plib::Log(plib::kLogTrace, plib::TString("Creating the splash screen"));
        m_splash = std::make_unique<CSplashThread>();
        QCoreApplication::processEvents();  // paint it before the work below
    }
    CreateMenuBar();
    UpdateTitle();
    if (m_splash) m_splash->AllowClose(this);
}

CAdminMainFrame::~CAdminMainFrame() = default;

void CAdminMainFrame::UpdateTitle() {
    setWindowTitle(Translate(kApplicationTitle));
}

void CAdminMainFrame::CreateMenuBar() {
    QMenuBar* bar = menuBar();
    bar->setObjectName(QString::number(kMenuBarId));

    QMenu* file = bar->addMenu(Translate("&File"));
    QAction* exit = AddCommand(file, "E&xit", kExitCommand);
    connect(exit, &QAction::triggered, this, &QWidget::close);

    QMenu* view = bar->addMenu(Translate("&View"));
    m_languageMenu = view->addMenu(Translate("Language"));
    m_languageMenu->setObjectName(QStringLiteral("Language"));
    m_languageMenu->addSeparator();
    QAction* status = AddCommand(view, "&Status Bar", kStatusBarCommand);
    status->setCheckable(true);
    status->setChecked(true);
    connect(status, &QAction::toggled, statusBar(), &QWidget::setVisible);

    QMenu* help = bar->addMenu(Translate("&Help"));
    AddCommand(help, "Check for updates", kCheckForUpdatesCommand);
    AddCommand(help, "&About Wexa FTP Administrator...", kAboutCommand);

    // Accelerators 128: the next and the previous pane.
    auto* next = new QAction(this);
    next->setObjectName(QString::number(kNextPaneCommand));
    next->setShortcut(QKeySequence(Qt::Key_F6));
    next->setShortcutContext(Qt::WindowShortcut);
    connect(next, &QAction::triggered, this, [this] { MoveFocusToPane(1); });
    addAction(next);
    auto* previous = new QAction(this);
    previous->setObjectName(QString::number(kPreviousPaneCommand));
    previous->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F6));
    previous->setShortcutContext(Qt::WindowShortcut);
    connect(previous, &QAction::triggered, this, [this] { MoveFocusToPane(-1); });
    addAction(previous);
}

QAction* CAdminMainFrame::FindCommand(int id) const {
    return findChild<QAction*>(QString::number(id));
}

void CAdminMainFrame::MoveFocusToPane(int) {
    // Two panes: the tree and the page host; either direction goes to the other.
    QWidget* focus = QApplication::focusWidget();
    const bool inTree = focus && (focus == GetTree() || GetTree()->isAncestorOf(focus));
    if (inTree) {
        GetPageHost()->setFocus(Qt::OtherFocusReason);
        if (QWidget* next = GetPageHost()->nextInFocusChain(); next && GetPageHost()->isAncestorOf(next))
            next->setFocus(Qt::TabFocusReason);
    } else {
        GetTree()->setFocus(Qt::OtherFocusReason);
    }
}
