/*
 * Turns the service's state into a balloon, an icon and a tip text, and turns menu commands into
 * requests to the service. OnCreate wires up the icon, polls once and starts the timer; after that
 * the flags written by OnTimer decide which menu items are enabled. Start and stop can block, so
 * they run on a worker thread whose result is posted back to the frame's thread, where the flags
 * are read and written without a lock. m_requestPending ties these paths together: from the
 * request to its follow-up poll it holds back timer polls and further requests.
 */
#include "tray/TrayApplicationDialog.h"

#include <QCloseEvent>
#include <QMetaObject>
#include <QPointer>

#include "tray/TrayService.h"

namespace tray {

using plib::TString;

namespace {

QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }

const QString kTitle = QString::fromUtf8(kServiceStateTitle);

}  // namespace

CTrayApplicationDialog::CTrayApplicationDialog(std::unique_ptr<ITrayShell> shell)
    : m_TrayIcon(std::move(shell)), m_adminProgram(GetAdministratorProgramPath()) {
    setWindowTitle(QStringLiteral("Wexa FTP Server"));
    m_timer.setInterval(kPollIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // The frame's thread is busy with the request meanwhile; its own poll follows.
        if (!m_requestPending) OnTimer();
    });
}

// Waits for a request still under way, since the worker posts to this object by plain pointer and
// must end before it is gone.
CTrayApplicationDialog::~CTrayApplicationDialog() {
    JoinWorker();
}

void CTrayApplicationDialog::JoinWorker() {
    if (m_worker.joinable()) m_worker.join();
}

void CTrayApplicationDialog::OnCreate() {
    m_TrayIcon.Create(IDR_MAINFRAME, this, [this](uint32_t id) { OnCommand(id); });
    m_TrayIcon.SetMenuUpdateHandler([this](QMenu& menu) { OnUpdateCommand(menu); });
    m_TrayIcon.SetDefaultCommand(ID_CONFIGURE, false);
    m_bServiceRunning = false;
    // With the state unknown, the first poll reports even a stopped service, which would otherwise
    // equal the false set above.
    m_bStateKnown = false;
    m_bLastQueryOk = true;
    OnTimer();
    m_timer.start();
}

void CTrayApplicationDialog::OnCommand(uint32_t id) {
    switch (id) {
        case ID_START: OnStart(); break;
        case ID_STOP: OnStop(); break;
        case ID_EXIT: OnExit(); break;
        case ID_CONFIGURE: OnConfigure(); break;
        default: break;
    }
}

void CTrayApplicationDialog::RunRequest(std::function<RequestResult()> request,
                                        std::function<void(const RequestResult&)> done) {
    if (m_requestPending || m_exited) return;
    m_requestPending = true;
    // The last worker has already posted its result, but a std::thread that is still joinable must
    // not be assigned to: that would end the program.
    JoinWorker();
    QPointer<CTrayApplicationDialog> self(this);
    m_worker = std::thread([self, request = std::move(request), done = std::move(done), target = this] {
        RequestResult result = request();
        QMetaObject::invokeMethod(
            target,
            [self, result, done] {
                if (!self) return;
                done(result);
                // The request stays pending through the pause: a start that takes 3 s blocks new
                // requests for about 5 s, then the poll announces the outcome.
                QTimer::singleShot(kPauseAfterRequestMs, self, [self] {
                    if (!self) return;
                    self->m_requestPending = false;
                    self->OnTimer();
                });
            },
            Qt::QueuedConnection);
    });
}

void CTrayApplicationDialog::OnStart() {
    // Checked here as well as in RunRequest, so that no balloon announces a start that would then
    // be dropped.
    if (m_requestPending) return;
    m_TrayIcon.ShowBalloonTip(kTitle, QStringLiteral("Starting the server"), NIIF_INFO);
    RunRequest(
        [] {
            RequestResult result;
            result.ok = StartServiceAndCheckRunning(GetServiceName(), result.error);
            return result;
        },
        [this](const RequestResult& result) {
            // The start waits until the service holds its lock, so a false
            // answer is a real failure and not a start still under way.
            if (!result.ok)
                m_TrayIcon.ShowBalloonTip(kTitle, QStringLiteral("Could not start the service.\r\n") + Q(result.error),
                                          NIIF_ERROR);
        });
}

void CTrayApplicationDialog::OnStop() {
    if (m_requestPending) return;
    m_TrayIcon.ShowBalloonTip(kTitle, QStringLiteral("Stopping the server"), NIIF_INFO);
    RunRequest(
        [] {
            RequestResult result;
            result.ok = StopServiceAndCheckNotRunning(GetServiceName(), result.error);
            return result;
        },
        [this](const RequestResult& result) {
            // Success is not reported here; the poll after the pause does that.
            if (!result.ok)
                m_TrayIcon.ShowBalloonTip(kTitle, QStringLiteral("Could not stop the service.\r\n") + Q(result.error),
                                          NIIF_ERROR);
        });
}

void CTrayApplicationDialog::OnConfigure() {
    TString error;
    if (!StartAdministrator(m_adminProgram, error))
        m_TrayIcon.ShowBalloonTip(QStringLiteral("Error"),
                                  QStringLiteral("Could not start Wexa FTP Administration tool.\r\n") + Q(error),
                                  NIIF_ERROR);
}

void CTrayApplicationDialog::OnExit() {
    // Exit from the menu and a later close both arrive here; the flag lets Exited go out once.
    if (m_exited) return;
    m_exited = true;
    m_timer.stop();
    emit Exited();
}

void CTrayApplicationDialog::closeEvent(QCloseEvent* event) {
    event->accept();
    OnExit();
}

void CTrayApplicationDialog::OnTimer() {
    bool running = false;
    TString error;
    if (!QueryServiceStatus(GetServiceName(), running, error)) {
        // Just the first failure in a row gets a balloon, while icon and tip are set each time
        // because the error text may differ.
        if (m_bLastQueryOk)
            m_TrayIcon.ShowBalloonTip(kTitle, QStringLiteral("Could not get service status.\r\n") + Q(error),
                                      NIIF_WARNING);
        m_TrayIcon.SetIconFromResource(IDI_QUERY_FAILED);
        m_TrayIcon.SetTipText(QStringLiteral("Unknown Wexa FTP service status.\r\n") + Q(error));
        m_bLastQueryOk = false;
        return;
    }
    // A good reading after a failed one does not return here even when the service state is the
    // same, so the recovery is announced.
    if (running == m_bServiceRunning && m_bStateKnown && m_bLastQueryOk) return;
    const TString message = TString("Service is ") + TString(running ? "started" : "stopped");
    m_TrayIcon.ShowBalloonTip(kTitle, Q(message), NIIF_INFO);
    m_bServiceRunning = running;
    m_bStateKnown = true;
    m_bLastQueryOk = true;
    m_TrayIcon.SetIconFromResource(running ? IDI_RUNNING : IDI_STOPPED);
    m_TrayIcon.SetTipText(Q(TString("Wexa FTP ") + message.MakeLower()));
}

bool CTrayApplicationDialog::IsCommandEnabled(uint32_t id) const {
    // One request at a time: the menu waits for the one under way.
    if (m_requestPending && (id == ID_START || id == ID_STOP)) return false;
    // With the state unreadable both start and stop are offered; the request itself then reports
    // what is wrong.
    if (!m_bLastQueryOk) return true;
    if (id == ID_START) return !m_bServiceRunning;
    if (id == ID_STOP) return m_bServiceRunning;
    return true;
}

void CTrayApplicationDialog::OnUpdateCommand(QMenu& menu) {
    const QList<QAction*> actions = menu.actions();
    // Item 0 is the caption, which stays disabled.
    for (int i = 1; i < actions.size(); ++i) {
        if (actions[i]->isSeparator()) continue;
        actions[i]->setEnabled(IsCommandEnabled(CommandIdOf(actions[i])));
    }
}

}  // namespace tray
