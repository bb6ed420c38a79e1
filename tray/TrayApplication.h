#pragma once
// The tray program: one instance per user, the hidden frame with the icon,
// and the marker files through which other programs close or end it.
#include <QApplication>

#include <atomic>
#include <memory>

#include "platform/core/Sync.h"

namespace WexaFtpMisc {
class CheckCloseByFileSystemTread;
}

namespace tray {

class CTrayApplicationDialog;

inline constexpr const char* kTrayMutexName = "Wexa FTP System Tray Application";

class CWexaFtpTrayApplication {
public:
    CWexaFtpTrayApplication(int& argc, char** argv);
    ~CWexaFtpTrayApplication();

    // Runs the program; 0 also when another instance already runs.
    int Run();

private:
    bool InitInstance();

    int& m_argc;
    char** m_argv;
    std::unique_ptr<plib::CMutex> m_instanceLock;
    std::unique_ptr<WexaFtpMisc::CheckCloseByFileSystemTread> m_watcher;
    std::unique_ptr<CTrayApplicationDialog> m_frame;
    std::atomic<CTrayApplicationDialog*> m_mainWindow{nullptr};
};

}  // namespace tray
