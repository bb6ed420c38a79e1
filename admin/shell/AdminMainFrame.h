#pragma once
// The administrator's main window: the options frame with the menu bar of
// menu 128, the language menu, "Check for updates" and the About box.
#include <functional>
#include <memory>
#include <vector>

#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include "admin/shell/OptionsFrame.h"
#include "admin/shell/Splash.h"
#include "platform/core/TString.h"

class CAdminMainFrame : public COptionsFrm {
    Q_OBJECT
public:
    // Menu 128 and its accelerators.
    static constexpr int kExitCommand = 57665;
    static constexpr int kStatusBarCommand = 59393;
    static constexpr int kCheckForUpdatesCommand = 32807;
    static constexpr int kAboutCommand = 57664;
    static constexpr int kNextPaneCommand = 57680;
    static constexpr int kPreviousPaneCommand = 57681;
    static constexpr int kFirstLanguageCommand = 3236;
    static constexpr int kLastLanguageCommand = 3256;
    static constexpr int kMenuBarId = 59397;

    // withSplash: shows the splash while the window is built.
    explicit CAdminMainFrame(QWidget* parent = nullptr, bool withSplash = true);
    ~CAdminMainFrame() override;

    // The caption: string 128.
    void UpdateTitle();

    // A language item was chosen: stores its language for the next start.
    void OnLanguageSelect(int id);
    int GetCurrentLanguageCommand() const { return m_currentLanguageCommand; }
    void OnAbout();
    void OnCheckForUpdates();
    // The program file's version ("1.2.3.4"), "Unknown" when it has none.
    static QString GetVersionText();

    // The action of a menu command id, none when the menu has no such item.
    QAction* FindCommand(int id) const;
    QMenu* GetLanguageMenu() const { return m_languageMenu; }
    CSplashThread* GetSplash() const { return m_splash.get(); }

private:
    void CreateMenuBar();
    void BuildLanguageMenu();
    void MoveFocusToPane(int step);

    QMenu* m_languageMenu = nullptr;
    QActionGroup* m_languageGroup = nullptr;
    int m_currentLanguageCommand = -1;
    std::unique_ptr<CSplashThread> m_splash;
};
