#pragma once
// The tray program's hidden frame: owns the icon, polls the service state,
// handles the menu's commands and enables them by the last state read.
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <thread>

#include "platform/core/TString.h"
#include "tray/SystemTray.h"

namespace tray {

class CTrayApplicationDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPollIntervalMs = 10000;
    static constexpr int kPauseAfterRequestMs = 2000;

    // No shell: the Qt notification area.
    explicit CTrayApplicationDialog(std::unique_ptr<ITrayShell> shell = nullptr);
    ~CTrayApplicationDialog() override;

    // Adds the icon, polls once and starts the poll timer. Never shows the frame.
    void OnCreate();
    void OnCommand(uint32_t id);
    void OnStart();
    void OnStop();
    void OnExit();
    void OnConfigure();
    // The poll.
    void OnTimer();
    // Enables the menu's items by the last poll.
    void OnUpdateCommand(QMenu& menu);
    bool IsCommandEnabled(uint32_t id) const;

    CSystemTray& GetTrayIcon() { return m_TrayIcon; }
    bool IsStateKnown() const { return m_bStateKnown; }
    bool IsServiceRunning() const { return m_bServiceRunning; }
    bool IsLastQueryOk() const { return m_bLastQueryOk; }
    // A start or stop runs (or waits for its poll).
    bool IsRequestPending() const { return m_requestPending; }
    void SetAdministratorProgram(const plib::TString& path) { m_adminProgram = path; }
    const QTimer& GetPollTimer() const { return m_timer; }

signals:
    // The frame is done; the program ends.
    void Exited();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct RequestResult {
        bool ok = false;
        plib::TString error;
    };
    // Runs a service request off the window thread; done runs on it, then
    // the pause, then a poll.
    void RunRequest(std::function<RequestResult()> request, std::function<void(const RequestResult&)> done);
    void JoinWorker();

    CSystemTray m_TrayIcon;
    bool m_bStateKnown = false;
    bool m_bServiceRunning = false;
    bool m_bLastQueryOk = true;
    bool m_requestPending = false;
    bool m_exited = false;
    QTimer m_timer;
    std::thread m_worker;
    plib::TString m_adminProgram;
};

}  // namespace tray
