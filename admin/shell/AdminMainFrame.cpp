/*
 * Builds the administrator's main window on top of the options frame: the menus, the
 * pane-switching keys, the caption, the language choice and the About and update boxes. A
 * command's numeric id, written as text, becomes its action's object name, and FindCommand
 * searches for that name, so no separate table of actions is kept. Language choices made by the
 * user and the one restored while the window is built both go through OnLanguageSelect, which
 * stores the language and keeps the menu's tick in step.
 */
#include "admin/shell/AdminMainFrame.h"

#include <QApplication>
#include <QKeySequence>
#include <QMenuBar>
#include <QStatusBar>

#include "admin/connections/TextResources.h"
#include "admin/shell/ShellText.h"
#include "admin/shell/Updater.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/sys/FileUtil.h"
#include "platform/sys/Version.h"
#include "platform/core/Logger.h"

using shelltext::Translate;

namespace {

const char* const kApplicationTitle = "Wexa FTP Administrator";

// The id is stored twice: as data, and as the object name that FindCommand looks for, so
// kExitCommand becomes "57665". The menu owns the action, which places it below the window in the
// object tree, where a recursive search finds it.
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
    // BuildLanguageMenu adds its items to m_languageMenu, which is null until CreateMenuBar has
    // run, so these calls cannot change places.
    CreateMenuBar();
    UpdateTitle();
    BuildLanguageMenu();
    // Comes last, so the splash may go only once the menus and the caption exist. m_splash is null
    // when the window was created without one.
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
    // Checked before the connection is made, so this first state does not call setVisible; only
    // later toggles reach the status bar.
    status->setChecked(true);
    connect(status, &QAction::toggled, statusBar(), &QWidget::setVisible);

    QMenu* help = bar->addMenu(Translate("&Help"));
    QAction* updates = AddCommand(help, "Check for updates", kCheckForUpdatesCommand);
    connect(updates, &QAction::triggered, this, &CAdminMainFrame::OnCheckForUpdates);
    // Where no updater is installed the entry could only say so.
    updates->setVisible(!FindUpdaterProgram().IsEmpty());
    connect(AddCommand(help, "&About Wexa FTP Administrator...", kAboutCommand), &QAction::triggered, this,
            &CAdminMainFrame::OnAbout);

    // Accelerators 128: the next and the previous pane.
    auto* next = new QAction(this);
    next->setObjectName(QString::number(kNextPaneCommand));
    next->setShortcut(QKeySequence(Qt::Key_F6));
    next->setShortcutContext(Qt::WindowShortcut);
    connect(next, &QAction::triggered, this, [this] { MoveFocusToPane(1); });
    // The action sits in no menu, so adding it to the window is what makes its shortcut work.
    addAction(next);
    auto* previous = new QAction(this);
    previous->setObjectName(QString::number(kPreviousPaneCommand));
    previous->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F6));
    previous->setShortcutContext(Qt::WindowShortcut);
    connect(previous, &QAction::triggered, this, [this] { MoveFocusToPane(-1); });
    addAction(previous);
}

// Language i gets the id kFirstLanguageCommand + i, so the third one is 3238. OnLanguageSelect
// subtracts the same base from a list it fetches anew, so both calls must see the languages in the
// same order.
void CAdminMainFrame::BuildLanguageMenu() {
    m_languageGroup = new QActionGroup(this);
    m_languageGroup->setExclusive(true);
    const std::vector<Localization::CLanguage> languages = Localization::GetSupportedLanguages();
    const plib::TString current = GetCurrentLanguageName();
    for (size_t i = 0; i < languages.size(); ++i) {
        const int id = kFirstLanguageCommand + static_cast<int>(i);
        QAction* action = m_languageMenu->addAction(ToQString(languages[i].name));
        action->setObjectName(QString::number(id));
        action->setData(id);
        action->setCheckable(true);
        m_languageGroup->addAction(action);
        // Only the first 21 items have a command.
        if (id <= kLastLanguageCommand) connect(action, &QAction::triggered, this, [this, id] { OnLanguageSelect(id); });
        // Ticks the current language. The item must already have its object name and its place in
        // the menu, because OnLanguageSelect finds it through FindCommand.
        if (languages[i].id == current) OnLanguageSelect(id);
    }
    // With one language or none there is nothing to choose.
    m_languageMenu->menuAction()->setVisible(languages.size() > 1);
}

void CAdminMainFrame::OnLanguageSelect(int id) {
    const std::vector<Localization::CLanguage> languages = Localization::GetSupportedLanguages();
    const int index = id - kFirstLanguageCommand;
    // Id 3236 gives index 0; an id below that gives a negative index, which has to be refused
    // before the cast to size_t. A refused id changes neither the stored language nor the tick.
    if (index < 0 || static_cast<size_t>(index) >= languages.size()) {
        plib::Log(plib::kLogAssertion, plib::TString("CAdminMainFrame::OnLanguageSelect LanguageIndex < "
                                                     "Localization::GetSupportedLanguages().size()"));
        return;
    }
    SetLanguage(languages[static_cast<size_t>(index)].id);
    // Kept from before the overwrite to decide on the restart message: -1 means nothing was
    // selected yet, as while the menu is built, and choosing the same item again stays quiet too.
    const int previous = m_currentLanguageCommand;
    m_currentLanguageCommand = id;
    // setChecked emits toggled, not triggered, so this does not call back into this method. The
    // exclusive group unticks the earlier item.
    if (QAction* action = FindCommand(id)) action->setChecked(true);
    if (previous != -1 && previous != id) {
        plib::TaskMessageBox(
            FromQString(Translate("Please restart the application for the language setting to take full effect.")),
            plib::MB_ICONINFORMATION);
    }
}

QString CAdminMainFrame::GetVersionText() {
    const plib::CVersionInfo version = plib::CVersionInfo::Load(plib::PathUtils::GetModuleFileName());
    if (version.Major == 0 && version.Minor == 0 && version.Build == 0 && version.Revision == 0)
        return QStringLiteral("Unknown");
    return ToQString(version.ToString());
}

void CAdminMainFrame::OnAbout() {
    plib::CTaskDialog dialog;
    dialog.SetWindowTitle(FromQString(Translate("About")))
        .SetMainInstruction(FromQString(Translate(kApplicationTitle)))
        .SetContent(FromQString(shelltext::Format("Version %s", {GetVersionText()}) + QStringLiteral("\n\n") +
                                Translate("Multi-protocol file-transfer server suite: FTP, FTPS, SFTP and HTTP.")))
        .SetWidth(350);
    dialog.DoModal();
}

void CAdminMainFrame::OnCheckForUpdates() {
    // The menu entry's visibility was decided once, when the menu was built, so the updater is
    // looked for again here in case it has gone since.
    if (FindUpdaterProgram().IsEmpty()) {
        plib::TaskMessageBox(FromQString(Translate("The updater program is not installed on this computer.")),
                             plib::MB_ICONINFORMATION);
        return;
    }
    if (!StartUpdater(false)) {
        plib::TaskMessageBox(FromQString(Translate("The updater program could not be started.")), plib::MB_ICONWARNING);
    }
}

// Searches all descendants of the window, so it also finds the F6 actions that are in no menu. The
// result is null for an unknown id, and callers must check it.
QAction* CAdminMainFrame::FindCommand(int id) const {
    return findChild<QAction*>(QString::number(id));
}

void CAdminMainFrame::MoveFocusToPane(int) {
    // Two panes: the tree and the page host; either direction goes to the other.
    QWidget* focus = QApplication::focusWidget();
    // isAncestorOf does not count the widget itself, hence the separate comparison with the tree.
    // With no focused widget the result is false and the focus goes to the tree.
    const bool inTree = focus && (focus == GetTree() || GetTree()->isAncestorOf(focus));
    if (inTree) {
        GetPageHost()->setFocus(Qt::OtherFocusReason);
        // Steps on to the widget after the host in the focus chain, but only if it lies inside the
        // host; otherwise the focus stays on the host instead of leaving the pane.
        if (QWidget* next = GetPageHost()->nextInFocusChain(); next && GetPageHost()->isAncestorOf(next))
            next->setFocus(Qt::TabFocusReason);
    } else {
        GetTree()->setFocus(Qt::OtherFocusReason);
    }
}
