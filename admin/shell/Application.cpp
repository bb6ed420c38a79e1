#include "admin/shell/Application.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QSocketNotifier>
#include <QPointer>
#include <QTimer>

#include "admin/shell/AdminMainFrame.h"
#include "admin/shell/MarkerWatcher.h"
#include "admin/shell/Skins.h"
#include "admin/shell/Updater.h"
#include "admin/shell/kit/Localization.h"
#include "admin/connections/RegisteredServer.h"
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

namespace {

constexpr const char* kActivationSocketName = "WexaFtpAdmin.activate";

// Tells the administrator that holds the session's lock to show its window.
void ActivateOtherInstance(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const char request[] = "activate\n";
            (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        }
    }
    ::close(fd);
}

// Listens on the session's activation socket; a socket left by a process
// that died is replaced (the lock is ours now). -1 when it cannot listen.
int ListenForActivation(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        plib::Log(plib::kLogError, plib::TString("The activation socket could not be opened: ") +
                                       plib::TString(std::strerror(errno)));
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string GetSessionRuntimeFolder() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    const std::string dir = xdg && *xdg ? std::string(xdg) + "/wexaftp" : "/tmp/wexaftp-" + std::to_string(::geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    // Ours alone: a folder of another user or open to others will not do.
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::string();
    return dir;
}

QWidget* GetMainWindow() {
    return g_mainWindow.data();
}

CApplication::CApplication(int& argc, char** argv, CStartupHooks hooks)
    : m_argc(argc), m_argv(argv), m_hooks(std::move(hooks)) {
    g_application = this;
    for (int i = 1; i < argc; ++i) m_arguments.push_back(plib::TString::FromUtf8(argv[i]));
}

CApplication::~CApplication() {
    m_watcher.reset();
    if (m_instanceLock >= 0) ::close(m_instanceLock);
    g_application = nullptr;
}

CApplication* CApplication::GetInstance() {
    return g_application;
}

int CApplication::Run() {
    // Every file of the administrator lives in its data folder, never in
    // the folder it was started from.
    UseAdministratorDataFolder();
    InstallLogFile();
    InstallCrashReporter();
    // An installer's call: no window at all, not even a display connection.
    if (HandleInstallerSwitches(m_arguments)) return 0;

    const std::string session = GetSessionRuntimeFolder();
    if (!session.empty()) {
        m_instanceLock = ::open((session + "/" + kAdminMutexName + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (m_instanceLock >= 0 && ::flock(m_instanceLock, LOCK_EX | LOCK_NB) != 0) {
        plib::Log(plib::kLogLogic, plib::TString(kOtherInstanceLogLine));
        ActivateOtherInstance(session + "/" + kActivationSocketName);
        return 0;
    }
    // Without a lock of the session (its folder belongs to another user, as
    // under "sudo -E") this start still shows its window: ending would look
    // like a program that does not start.
    if (m_instanceLock < 0)
        plib::Log(plib::kLogError, plib::TString("The session's runtime folder cannot be used: a second administrator "
                                                 "is not kept from starting"));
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
    // A second start in this session asks through this socket for the window.
    const int activation = m_instanceLock < 0 ? -1 : ListenForActivation(session + "/" + kActivationSocketName);
    std::unique_ptr<QSocketNotifier> notifier;
    if (activation >= 0) {
        notifier = std::make_unique<QSocketNotifier>(activation, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [activation] {
            const int peer = ::accept4(activation, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (peer < 0) return;
            ::close(peer);
            if (QWidget* window = g_mainWindow.data()) {
                plib::Log(plib::kLogLogic, plib::TString("A second start asked for the main window"));
                if (window->isMinimized()) window->showNormal();
                window->show();
                window->raise();
                window->activateWindow();
            }
        });
    }
    int result = 0;
    if (InitInstance()) result = app.exec();
    const int exitCode = ExitInstance();
    g_hasMainWindow = false;
    delete m_frame;
    m_frame = nullptr;
    m_watcher.reset();
    notifier.reset();
    if (activation >= 0) ::close(activation);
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
