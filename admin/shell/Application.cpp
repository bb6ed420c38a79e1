#include "admin/shell/Application.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QPointer>
#include <QTimer>

#include "admin/shell/AdminMainFrame.h"
#include "admin/shell/MarkerWatcher.h"
#include "admin/shell/Skins.h"
#include "admin/shell/Updater.h"
#include "admin/shell/kit/Localization.h"
#include "platform/core/Logger.h"
#include "platform/proc/Process.h"
#include "platform/sys/DataFolder.h"
#include "platform/proc/CrashReporter.h"
#include "service/ServiceCore.h"

namespace {

CApplication* g_application = nullptr;
QPointer<QWidget> g_mainWindow;
// Read by the marker watcher's thread.
std::atomic<bool> g_hasMainWindow{false};

std::string FileNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void InstallLogFile() {
    auto writer = std::make_shared<plib::CLogFileWriter>(GetAdminLogPath());
    writer->SetMinLevel(plib::kLogTrace);
    plib::CLogger::GetInstance()->SetWriter(writer);
}

}  // namespace

plib::TString GetAdminLogPath() {
    return WexaFtpMisc::GetDataFolder() + plib::TString("WexaFtpAdmin.log");
}

void InstallCrashReporter() {
    WexaCrash::Install(WexaFtpMisc::GetDataFolder().ToNarrow(), GetAdminLogPath().ToNarrow(), 3, "WexaFtpAdmin");
}

int CloseProgramWindows(const plib::TString& programFileName) {
    const std::string wanted = programFileName.ToNarrow();
    const uint32_t self = static_cast<uint32_t>(getpid());
    int written = 0;
    for (const plib::CProcessRecord& process : plib::ListProcesses()) {
        const std::string path = process.ExecutablePath.ToNarrow();
        if (process.ProcessId == self || path.empty() || path[0] != '/' || FileNameOf(path) != wanted) continue;
        // The process's own watcher closes its window when it sees this.
        std::ofstream marker(path + ".close", std::ios::binary | std::ios::trunc);
        if (marker) ++written;
    }
    return written;
}

bool HandleInstallerSwitches(const std::vector<plib::TString>& arguments) {
    if (!RegisterWithUpdater(plib::TString(kUpdaterAppName), plib::TString(kUpdateFeedBase), arguments)) return false;
    CloseProgramWindows(plib::TString(FileNameOf(GetProgramPath().ToNarrow())));
    CloseProgramWindows(plib::TString(kTrayProgramName));
    return true;
}

void CloseMainWindow(QWidget* mainWindow) {
    // A dialog running its own loop above the window would keep the program
    // alive after the window closed: it ends first, as if cancelled.
    for (int i = 0; i < 16; ++i) {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == mainWindow) break;
        modal->close();
    }
    if (mainWindow) QMetaObject::invokeMethod(mainWindow, &QWidget::close, Qt::QueuedConnection);
}

QWidget* GetMainWindow() {
    return g_mainWindow.data();
}

std::function<void(const COptionsPageWeak&, const COptionsPagePtr&)>& GetAddChildPageFunction() {
    static std::function<void(const COptionsPageWeak&, const COptionsPagePtr&)> function;
    return function;
}

CApplication::CApplication(int& argc, char** argv, CStartupHooks hooks)
    : m_argc(argc), m_argv(argv), m_hooks(std::move(hooks)) {
    g_application = this;
    for (int i = 1; i < argc; ++i) m_arguments.push_back(plib::TString::FromUtf8(argv[i]));
}

CApplication::~CApplication() {
    m_watcher.reset();
    g_application = nullptr;
}

CApplication* CApplication::GetInstance() {
    return g_application;
}

int CApplication::Run() {
    InstallLogFile();
    InstallCrashReporter();
    // An installer's call: no window at all, not even a display connection.
    if (HandleInstallerSwitches(m_arguments)) return 0;

    m_instanceLock = std::make_unique<plib::CMutex>(plib::TString(kAdminMutexName));
    if (!m_instanceLock->TryLock(0)) {
        plib::Log(plib::kLogLogic, plib::TString(kOtherInstanceLogLine));
        return 0;
    }
    // Only the instance that runs deletes stale markers and watches for new ones.
    m_watcher = std::make_unique<WexaFtpMisc::CheckCloseByFileSystemTread>(GetProgramPath(), [] {
        if (!g_hasMainWindow.load()) return false;
        QMetaObject::invokeMethod(qApp, [] { CloseMainWindow(g_mainWindow); }, Qt::QueuedConnection);
        return true;
    });
    m_watcher->Start();

    QApplication app(m_argc, m_argv);
    QApplication::setApplicationName(QStringLiteral("WexaFtpAdmin"));
    QApplication::setOrganizationName(QStringLiteral("WexaFtp"));
    int result = 0;
    if (InitInstance()) result = app.exec();
    const int exitCode = ExitInstance();
    g_hasMainWindow = false;
    delete m_frame;
    m_frame = nullptr;
    m_watcher.reset();
    return result != 0 ? result : exitCode;
}

bool CApplication::InitInstance() {
    LoadStartupLanguage(m_arguments);
    ApplySelectedSkin();
    StartUpdater(true);

    GetCategoryList() = m_hooks.BuildServerCategoryList ? m_hooks.BuildServerCategoryList() : COptionsPageList();
    if (IsLocalServerPresent() && m_hooks.CreateLocalInstancesCategory) {
        if (COptionsPagePtr local = m_hooks.CreateLocalInstancesCategory())
            GetCategoryList().insert(GetCategoryList().begin(), local);
    }

    m_frame = new CAdminMainFrame();
    m_frame->setAttribute(Qt::WA_DeleteOnClose, false);
    m_frame->show();

    const CMenuEntryList addEntries = m_hooks.GetAddServerMenuEntries ? m_hooks.GetAddServerMenuEntries() : CMenuEntryList();
    CMenuEntryList& root = m_frame->GetRootMenuEntries();
    root.insert(root.end(), addEntries.begin(), addEntries.end());
    CAdminMainFrame* frame = m_frame;
    GetAddChildPageFunction() = [frame](const COptionsPageWeak& parent, const COptionsPagePtr& page) {
        if (g_mainWindow) frame->AddChildPage(parent, page);
    };
    g_mainWindow = m_frame;
    g_hasMainWindow = true;
    m_frame->RefreshItem(nullptr, COptionsPageWeak());

    // Nothing to administer yet: start adding a server once the window shows.
    if (GetCategoryList().empty() && !addEntries.empty() && addEntries.front().Handler) {
        const std::function<void()> first = addEntries.front().Handler;
        QTimer::singleShot(0, m_frame, first);
    }
    return true;
}

int CApplication::ExitInstance() {
    COptionsPageList copy = GetCategoryList();
    GetCategoryList().clear();
    copy.clear();
    GetAddChildPageFunction() = nullptr;
    return 0;
}
