#pragma once
// The administrator program: start-up, the message loop and shut-down.
//
// Start-up order: crash reporter; the installer switches "/install" and
// "/uninstall" (updater entry, ".close" markers for other administrator and
// tray-program processes, end without a window); single instance; language;
// skin; silent updater start; the category list; the main window; the
// add-server entries and the tree; on a first start the first add-server
// entry.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin/shell/OptionsPage.h"
#include "platform/core/Sync.h"
#include "platform/core/TString.h"

class CAdminMainFrame;
class QWidget;
namespace WexaFtpMisc {
class CheckCloseByFileSystemTread;
}

// What the server side of the tree contributes at start-up.
struct CStartupHooks {
    // The top-level categories of the registered servers.
    std::function<COptionsPageList()> BuildServerCategoryList;
    // The local-instances category, put first when a local server is present.
    std::function<COptionsPagePtr()> CreateLocalInstancesCategory;
    // The entries that add a server (root menu; the first runs on a first start).
    std::function<CMenuEntryList()> GetAddServerMenuEntries;
};

inline constexpr const char* kAdminMutexName = "The WexaFTPAdmin Application";
inline constexpr const char* kOtherInstanceLogLine =
    "Another instance is already running, activating it's main window and terminating the second instance.";
inline constexpr const char* kTrayProgramName = "WexaFtpTrayApplication";

class CApplication {
public:
    CApplication(int& argc, char** argv, CStartupHooks hooks = {});
    ~CApplication();
    CApplication(const CApplication&) = delete;
    CApplication& operator=(const CApplication&) = delete;

    // The whole run; the process exit code.
    int Run();

    static CApplication* GetInstance();
    CAdminMainFrame* GetMainFrame() const { return m_frame; }

private:
    bool InitInstance();
    int ExitInstance();

    int& m_argc;
    char** m_argv;
    CStartupHooks m_hooks;
    std::vector<plib::TString> m_arguments;
    int m_instanceLock = -1;  // the session's lock file, held while the process runs
    std::unique_ptr<WexaFtpMisc::CheckCloseByFileSystemTread> m_watcher;
    CAdminMainFrame* m_frame = nullptr;
};

// The desktop session's own folder for the administrator's single-instance
// lock and its activation socket: $XDG_RUNTIME_DIR/wexaftp (else
// /tmp/wexaftp-<uid>), whatever WEXAFTP_RUNTIME_DIR says, so that one
// administrator runs per session however it was started (the tray program
// runs with the service's folder). Empty when it cannot be used.
std::string GetSessionRuntimeFolder();

// Our fatal-signal handler, writing into the administrator's data folder.
void InstallCrashReporter();
// The administrator's log file in its data folder.
plib::TString GetAdminLogPath();

// "/install" or "/uninstall" (exact): the updater entry, then ".close"
// markers for the other running administrators and tray programs. True when
// one of them was given.
bool HandleInstallerSwitches(const std::vector<plib::TString>& arguments);
// Writes the ".close" marker of every other running process of that program
// file name; the number of markers written.
int CloseProgramWindows(const plib::TString& programFileName);

// What a ".close" marker does, on the window thread: dialogs open above the
// main window are closed, then the main window (which asks about unsaved
// pages as always).
void CloseMainWindow(QWidget* mainWindow);

// The main window (none before it exists and after it is gone).
QWidget* GetMainWindow();
