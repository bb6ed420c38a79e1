#include "tray/TrayApplication.h"

#include <QMetaObject>

#include "admin/shell/MarkerWatcher.h"
#include "service/ServiceCore.h"
#include "tray/TrayApplicationDialog.h"

namespace tray {

CWexaFtpTrayApplication::CWexaFtpTrayApplication(int& argc, char** argv) : m_argc(argc), m_argv(argv) {}

CWexaFtpTrayApplication::~CWexaFtpTrayApplication() {
    m_watcher.reset();
    m_mainWindow = nullptr;
    m_frame.reset();
}

int CWexaFtpTrayApplication::Run() {
    // A second instance ends at once and says nothing.
    m_instanceLock = std::make_unique<plib::CMutex>(plib::TString(kTrayMutexName));
    if (!m_instanceLock->TryLock(0)) return 0;

    // Only the instance that runs drops stale markers and watches for new
    // ones: a second start must not eat a close meant for the first.
    m_watcher = std::make_unique<WexaFtpMisc::CheckCloseByFileSystemTread>(GetProgramPath(), [this] {
        CTrayApplicationDialog* frame = m_mainWindow.load();
        if (!frame) return false;
        QMetaObject::invokeMethod(frame, [frame] { frame->close(); }, Qt::QueuedConnection);
        return true;
    });
    m_watcher->Start();

    QApplication app(m_argc, m_argv);
    QApplication::setApplicationName(QStringLiteral("WexaFtpTrayApplication"));
    QApplication::setOrganizationName(QStringLiteral("WexaFtp"));
    // The program has no window of its own; closing a popup must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    int result = 1;
    if (InitInstance()) result = app.exec();
    m_watcher.reset();
    m_mainWindow = nullptr;
    // Takes the icon out of the notification area.
    m_frame.reset();
    return result;
}

bool CWexaFtpTrayApplication::InitInstance() {
    m_frame = std::make_unique<CTrayApplicationDialog>();
    QObject::connect(m_frame.get(), &CTrayApplicationDialog::Exited, qApp, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    m_frame->OnCreate();
    m_mainWindow = m_frame.get();
    return true;
}

}  // namespace tray
