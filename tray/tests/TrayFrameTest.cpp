// The tray frame without a notification area: a recording shell stands in for
// it, the service state comes from the real service-control interface, and
// start and stop run the real service program in temporary folders.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QWidgetAction>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "service/ServiceControl.h"
#include "service/ServiceCore.h"
#include "service/tests/TestEnv.h"
#include "tray/TrayApplicationDialog.h"

using namespace tray;
using plib::TString;
namespace sc = servicecontrol;
namespace st = servicetest;

namespace {

// Keeps what the icon sent to its shell, in order. Test and shell share it, so it outlives the
// icon and still shows the Delete sent while the icon is destroyed.
struct CShellLog {
    struct Call {
        NotifyMessage message;
        CNotifyIconData data;
    };
    std::vector<Call> calls;
    // Answer given to Add; false plays a desktop without a notification area.
    bool addWorks = true;

    struct Balloon {
        QString title, text;
        uint32_t kind;
    };
    // Picks the changes that carry a balloon. One change may set several flags, so the same call
    // can also count in Icons or Tips.
    std::vector<Balloon> Balloons() const {
        std::vector<Balloon> out;
        for (const Call& c : calls)
            if (c.message == NotifyMessage::Modify && (c.data.uFlags & NIF_INFO))
                out.push_back({c.data.szInfoTitle, c.data.szInfo, c.data.dwInfoFlags});
        return out;
    }
    // The icon given with the Add is left out, so a fresh frame's first entry here comes from its
    // first poll.
    std::vector<int> Icons() const {
        std::vector<int> out;
        for (const Call& c : calls)
            if (c.message == NotifyMessage::Modify && (c.data.uFlags & NIF_ICON)) out.push_back(c.data.iconId);
        return out;
    }
    std::vector<QString> Tips() const {
        std::vector<QString> out;
        for (const Call& c : calls)
            if (c.message == NotifyMessage::Modify && (c.data.uFlags & NIF_TIP)) out.push_back(c.data.szTip);
        return out;
    }
};

class CRecordingShell : public ITrayShell {
public:
    explicit CRecordingShell(std::shared_ptr<CShellLog> log) : m_log(std::move(log)) {}
    bool Notify(NotifyMessage message, const CNotifyIconData& data) override {
        // Stores a copy of the record, so later changes to the icon's own data do not alter what
        // was logged.
        m_log->calls.push_back({message, data});
        return message != NotifyMessage::Add || m_log->addWorks;
    }
    bool BalloonsAvailable() const override { return true; }
    // Nothing to do: the tests reach the menu through the icon's GetMenu instead.
    void SetMenu(QMenu*) override {}

private:
    std::shared_ptr<CShellLog> m_log;
};

// Set in main before the first test runs and valid until the last has ended.
st::Sandbox* g_box = nullptr;

// Holds the service lock as a running service would (a file of its own).
class CLockHolder {
public:
    CLockHolder() {
        // A flock lock belongs to the opened file, not to the process, so a check that opens the
        // file anew finds it held even from within this test. O_CLOEXEC keeps programs started
        // meanwhile from inheriting the descriptor and with it the lock.
        m_fd = ::open((g_box->root + "/run/WexaFtpService.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ::flock(m_fd, LOCK_EX);
    }
    // Closing the descriptor releases the lock, so the service reads as stopped once the holder
    // leaves its scope.
    ~CLockHolder() { ::close(m_fd); }

private:
    int m_fd;
};

// The id must be in the menu; the result of the search is used without a null check.
bool Enabled(QMenu& menu, uint32_t id) {
    return FindCommand(menu, id)->isEnabled();
}

}  // namespace

// Drives the frame through its public methods and judges it by the calls its shell received. Each
// test builds its own frame and log, while the service program and the sandbox folders are shared,
// which is why init and cleanup put them back in order around each test.
class TrayFrameTest : public QObject {
    Q_OBJECT

    std::shared_ptr<CShellLog> m_log;

    // Starts a new log as well, so m_log belongs to the frame made last. The icon is not added
    // yet; that takes the test's own call to OnCreate.
    std::unique_ptr<CTrayApplicationDialog> MakeFrame(bool addWorks = true) {
        m_log = std::make_shared<CShellLog>();
        m_log->addWorks = addWorks;
        return std::make_unique<CTrayApplicationDialog>(std::make_unique<CRecordingShell>(m_log));
    }

    // The menu as the user opens it.
    QMenu& OpenMenu(CTrayApplicationDialog& frame) {
        QMenu& menu = *frame.GetTrayIcon().GetMenu();
        // Opening goes through the icon's own event, so the update handler sets the items' enabled
        // state as it would for a user.
        frame.GetTrayIcon().OnNotify(IconEvent::RightButtonUp);
        return menu;
    }

    void Choose(QMenu& menu, uint32_t id) {
        QAction* action = FindCommand(menu, id);
        // On failure QVERIFY leaves just this helper: the command is not triggered, the test is
        // marked as failed, and the caller goes on.
        QVERIFY(action && action->isEnabled());
        menu.hide();
        action->trigger();
    }

private slots:
    void init() {
        sc::SetBackend(sc::Backend::Direct);
        // Tests point this at missing or broken programs, so each one starts again from the real
        // one.
        sc::SetServiceProgram(TString(g_box->Service()));
        sc::SetTimeouts(15000, 30000);
    }
    void cleanup() {
        TString error;
        // The real program has to be set again before the stop, because a test may end with a
        // missing one. The stop runs even after a failed test, so no service leaks into the next;
        // its result does not matter, as often nothing is running.
        sc::SetServiceProgram(TString(g_box->Service()));
        sc::StopService(error);
    }

    // Takes one frame through eight steps in a row. The order matters: each expectation depends on
    // the state the step before has left in the frame.
    void pollShowsStateChangesOnly() {
        auto frame = MakeFrame();
        frame->OnCreate();
        QVERIFY(frame->GetPollTimer().isActive());
        QCOMPARE(frame->GetPollTimer().interval(), 10000);
        QCOMPARE(m_log->calls.front().message, NotifyMessage::Add);
        QCOMPARE(m_log->calls.front().data.iconId, IDR_MAINFRAME);
        QCOMPARE(m_log->calls.front().data.szTip, QStringLiteral("Wexa FTP Server"));

        struct Step {
            const char* what;
            int lock;       // 1: the lock is held
            int installed;  // 0: the service program is gone
            const char* balloon;  // nullptr: none
            uint32_t kind;
            int icon;  // 0: not changed
            const char* tipStart;
        };
        // For example, "started" holds the lock, so the poll reads running where the frame has
        // stopped: one balloon, one icon, one tip. "still running" reads the same again and must
        // send nothing.
        const Step steps[] = {
            {"first poll", 0, 1, "Service is stopped", NIIF_INFO, IDI_STOPPED, "Wexa FTP service is stopped"},
            {"unchanged", 0, 1, nullptr, 0, 0, nullptr},
            {"started", 1, 1, "Service is started", NIIF_INFO, IDI_RUNNING, "Wexa FTP service is started"},
            {"still running", 1, 1, nullptr, 0, 0, nullptr},
            {"stopped", 0, 1, "Service is stopped", NIIF_INFO, IDI_STOPPED, "Wexa FTP service is stopped"},
            {"removed", 0, 0, "Could not get service status.\r\nThe service WexaFtpService is not installed", NIIF_WARNING,
             IDI_QUERY_FAILED, "Unknown Wexa FTP service status.\r\nThe service WexaFtpService is not installed"},
            // A failure is announced once, but icon and tip follow every one.
            {"still removed", 0, 0, nullptr, 0, IDI_QUERY_FAILED, "Unknown Wexa FTP service status.\r\n"},
            // Back again in the state it had: told all the same.
            {"back", 0, 1, "Service is stopped", NIIF_INFO, IDI_STOPPED, "Wexa FTP service is stopped"},
        };
        const std::string program = g_box->Service();
        for (const Step& step : steps) {
            // OnCreate has already made the first poll, so that step checks the calls logged so
            // far without the Add. The comparison is by text, not by pointer.
            if (step.what != std::string("first poll")) {
                // Lives to the end of this block, so the lock is held while OnTimer reads the
                // state. Between two steps it is let go, which the frame cannot notice because no
                // poll runs then.
                std::unique_ptr<CLockHolder> lock;
                if (step.lock) lock = std::make_unique<CLockHolder>();
                if (!step.installed) sc::SetServiceProgram(TString(g_box->bin + "/NotThere"));
                else sc::SetServiceProgram(TString(program));
                m_log->calls.clear();
                frame->OnTimer();
            } else {
                m_log->calls.erase(m_log->calls.begin());  // the add
            }
            const auto balloons = m_log->Balloons();
            const auto icons = m_log->Icons();
            const auto tips = m_log->Tips();
            if (step.balloon) {
                QVERIFY2(balloons.size() == 1, step.what);
                QCOMPARE(balloons[0].title, QStringLiteral("Wexa FTP Server"));
                // Compares just the start, because an error text may go on with details such as
                // the path of the program.
                QVERIFY2(balloons[0].text.startsWith(QString::fromUtf8(step.balloon)), qPrintable(balloons[0].text));
                QCOMPARE(balloons[0].kind, step.kind);
            } else {
                QVERIFY2(balloons.empty(), step.what);
            }
            if (step.icon) {
                QVERIFY2(icons.size() == 1 && icons[0] == step.icon, step.what);
                QVERIFY2(tips.size() == 1 && tips[0].startsWith(QString::fromUtf8(step.tipStart)), step.what);
                // 127 characters is the length the icon cuts its tip to; the long error text must
                // stay within it.
                QVERIFY(tips[0].size() <= 127);
            } else {
                QVERIFY2(icons.empty() && tips.empty(), step.what);
            }
        }
        QVERIFY(frame->IsStateKnown());
        QVERIFY(frame->IsLastQueryOk());
    }

    void menuFollowsTheState() {
        auto frame = MakeFrame();
        frame->OnCreate();
        struct Case {
            const char* what;
            int lock, installed;
            bool start, stop;
        };
        // In the last case the query fails, and start and stop are then both enabled although the
        // poll before read the service as running.
        const Case cases[] = {
            {"stopped", 0, 1, true, false},
            {"running", 1, 1, false, true},
            {"state unknown", 0, 0, true, true},
        };
        for (const Case& c : cases) {
            std::unique_ptr<CLockHolder> lock;
            if (c.lock) lock = std::make_unique<CLockHolder>();
            sc::SetServiceProgram(TString(c.installed ? g_box->Service() : g_box->bin + "/NotThere"));
            // The menu goes by the last poll and not by the service itself, so the changed state
            // has to be polled before the menu is opened.
            frame->OnTimer();
            QMenu& menu = OpenMenu(*frame);
            QVERIFY(menu.isVisible());
            QCOMPARE(Enabled(menu, ID_START), c.start);
            QCOMPARE(Enabled(menu, ID_STOP), c.stop);
            QVERIFY2(Enabled(menu, ID_CONFIGURE) && Enabled(menu, ID_EXIT), c.what);
            menu.hide();
        }
        QMenu& menu = OpenMenu(*frame);
        QStringList texts;
        // The caption's action has no text of its own, since a label widget shows it; its command
        // number stands in the list instead, hence "32777" in front.
        for (QAction* a : menu.actions())
            if (!a->isSeparator()) texts << (a->text().isEmpty() ? QString::number(CommandIdOf(a)) : a->text());
        QCOMPARE(texts, (QStringList{"32777", "Configure", "Start", "Stop", "Exit"}));
        QCOMPARE(menu.actions().at(1)->isSeparator(), true);
        QCOMPARE(menu.defaultAction(), FindCommand(menu, ID_CONFIGURE));
        // The caption must be a widget action: its label can keep its normal colour while the
        // action is disabled.
        auto* caption = qobject_cast<QWidgetAction*>(FindCommand(menu, ID_TRAY_CAPTION));
        QVERIFY(caption);
        auto* label = qobject_cast<QLabel*>(caption->defaultWidget());
        QCOMPARE(label->text(), QStringLiteral("Wexa FTP Server:"));
        // Not to be chosen, but not greyed either.
        QVERIFY(!caption->isEnabled());
        QCOMPARE(label->palette().color(QPalette::Disabled, QPalette::WindowText),
                 label->palette().color(QPalette::Active, QPalette::WindowText));
        menu.hide();
    }

    void startAndStopTheRealService() {
        auto frame = MakeFrame();
        frame->OnCreate();
        QVERIFY(!frame->IsServiceRunning());
        // Drops the add and the first poll's balloon, so that the counts below cover the request
        // alone.
        m_log->calls.clear();

        Choose(OpenMenu(*frame), ID_START);
        QTRY_VERIFY(frame->IsRequestPending());
        QVERIFY(!Enabled(OpenMenu(*frame), ID_START));  // one request at a time
        frame->GetTrayIcon().GetMenu()->hide();
        // The wait covers the start and the 2 s pause after it. The flag is cleared and the poll
        // made in the same timer callback, so once the wait ends the frame already holds the new
        // state.
        QTRY_VERIFY_WITH_TIMEOUT(!frame->IsRequestPending(), 30000);
        QVERIFY(sc::IsServiceRunning());
        QVERIFY(frame->IsServiceRunning());
        auto balloons = m_log->Balloons();
        // One balloon announces the request and one comes from the poll after it; a successful
        // request adds none of its own.
        QCOMPARE(balloons.size(), size_t(2));
        QCOMPARE(balloons[0].text, QStringLiteral("Starting the server"));
        QCOMPARE(balloons[1].text, QStringLiteral("Service is started"));
        QCOMPARE(m_log->Icons().back(), IDI_RUNNING);
        QCOMPARE(m_log->Tips().back(), QStringLiteral("Wexa FTP service is started"));

        m_log->calls.clear();
        Choose(OpenMenu(*frame), ID_STOP);
        QTRY_VERIFY_WITH_TIMEOUT(frame->IsRequestPending(), 5000);
        // Allows more time than the start did, since the stop's own timeout may be used up before
        // the pause begins.
        QTRY_VERIFY_WITH_TIMEOUT(!frame->IsRequestPending(), 60000);
        QVERIFY(!sc::IsServiceRunning());
        balloons = m_log->Balloons();
        QCOMPARE(balloons.size(), size_t(2));
        QCOMPARE(balloons[0].text, QStringLiteral("Stopping the server"));
        QCOMPARE(balloons[1].text, QStringLiteral("Service is stopped"));
        QCOMPARE(m_log->Icons().back(), IDI_STOPPED);
    }

    void failedRequestsSayWhy() {
        // A service program that ends at once, and one that is not there.
        const std::string quitter = g_box->bin + "/Quitter";
        // The script can be started but exits with 3 at once, so the launch works and the service
        // still never comes to run.
        std::ofstream(quitter) << "#!/bin/sh\nexit 3\n";
        st::fs::permissions(quitter, st::fs::perms::owner_all);
        auto frame = MakeFrame();
        frame->OnCreate();

        // Set after OnCreate, so the first poll still saw the real program and the frame begins
        // with a known, stopped state.
        sc::SetServiceProgram(TString(quitter));
        m_log->calls.clear();
        frame->OnCommand(ID_START);
        QTRY_VERIFY_WITH_TIMEOUT(!frame->IsRequestPending(), 30000);
        auto balloons = m_log->Balloons();
        // Entry 0 is "Starting the server", entry 1 the request's failure. More may follow from
        // the poll, so the count is a lower bound.
        QVERIFY(balloons.size() >= 2);
        QCOMPARE(balloons[1].title, QStringLiteral("Wexa FTP Server"));
        QCOMPARE(balloons[1].text, QStringLiteral("Could not start the service.\r\nThe service ended right after it was started"));
        QCOMPARE(balloons[1].kind, NIIF_ERROR);

        sc::SetServiceProgram(TString(g_box->bin + "/NotThere"));
        m_log->calls.clear();
        // Called directly, because the menu would not offer Stop for a stopped service. OnCommand
        // does not ask IsCommandEnabled, so the request goes ahead and fails at its first status
        // query.
        frame->OnCommand(ID_STOP);
        QTRY_VERIFY_WITH_TIMEOUT(!frame->IsRequestPending(), 30000);
        balloons = m_log->Balloons();
        QVERIFY(balloons.size() >= 2);
        QVERIFY2(balloons[1].text.startsWith(QStringLiteral("Could not stop the service.\r\nThe service WexaFtpService is not installed: ")),
                 qPrintable(balloons[1].text));
        QCOMPARE(balloons[1].kind, NIIF_ERROR);
        // The poll after it: the state is unknown, so both commands stay on.
        QVERIFY(!frame->IsLastQueryOk());
        QMenu& menu = OpenMenu(*frame);
        QVERIFY(Enabled(menu, ID_START) && Enabled(menu, ID_STOP));
        menu.hide();
    }

    void configureStartsTheAdministrator() {
        auto frame = MakeFrame();
        frame->OnCreate();
        // Missing: the error balloon with the system's text.
        frame->SetAdministratorProgram(TString(g_box->bin + "/WexaFtpAdmin"));
        m_log->calls.clear();
        frame->OnCommand(ID_CONFIGURE);
        // No wait is needed: OnConfigure runs on this thread and has shown its balloon by the time
        // it returns.
        auto balloons = m_log->Balloons();
        QCOMPARE(balloons.size(), size_t(1));
        QCOMPARE(balloons[0].title, QStringLiteral("Error"));
        // The 2 is the system's number for a file that was not found; the wording after it is left
        // open.
        QVERIFY2(balloons[0].text.startsWith(QStringLiteral("Could not start Wexa FTP Administration tool.\r\n[2] ")),
                 qPrintable(balloons[0].text));
        QCOMPARE(balloons[0].kind, NIIF_ERROR);

        // A double click does what "Configure" does; the stand-in notes its arguments.
        const std::string marker = g_box->root + "/admin-started";
        const std::string admin = g_box->bin + "/WexaFtpAdmin";
        // The script writes its argument count to the marker file, so "0" proves both that it ran
        // and that it was given no arguments.
        std::ofstream(admin) << "#!/bin/sh\necho \"$#\" > '" << marker << "'\n";
        st::fs::permissions(admin, st::fs::perms::owner_all);
        m_log->calls.clear();
        frame->GetTrayIcon().OnNotify(IconEvent::LeftButtonDoubleClick);
        // The shell creates the file before it writes to it, so the content belongs to the awaited
        // condition; existence alone could be seen too early.
        QTRY_VERIFY_WITH_TIMEOUT(st::fs::exists(marker) && st::ReadFile(marker) == "0\n", 10000);
        QVERIFY(m_log->Balloons().empty());
    }

    void exitRemovesTheIcon() {
        auto frame = MakeFrame();
        frame->OnCreate();
        // Counts the signal itself; nothing here is connected to it, so the test program keeps
        // running after Exit.
        QSignalSpy exited(frame.get(), &CTrayApplicationDialog::Exited);
        Choose(OpenMenu(*frame), ID_EXIT);
        QTRY_COMPARE(exited.count(), 1);
        QVERIFY(!frame->GetPollTimer().isActive());
        QVERIFY(!frame->isVisible());  // never shown
        // A close from outside ends it the same way, once.
        frame->close();
        QCOMPARE(exited.count(), 1);
        // Cleared right before the frame is destroyed, so the one call expected below can come
        // just from the icon's removal.
        m_log->calls.clear();
        frame.reset();
        QCOMPARE(m_log->calls.size(), size_t(1));
        QCOMPARE(m_log->calls[0].message, NotifyMessage::Delete);
    }

    // Tests the icon without a frame: how long its texts may be, which parts a change carries, and
    // what remains when the add fails.
    void iconRecordLimits() {
        auto log = std::make_shared<CShellLog>();
        {
            // The inner scope destroys the icon before the log is checked for its Delete.
            CSystemTray icon(std::make_unique<CRecordingShell>(log));
            QObject context;
            QVERIFY(icon.Create(IDR_MAINFRAME, &context, [](uint32_t) {}));
            // 200 characters go in and 127 come out; below, a title of 100 is cut to 64 and a text
            // of 300 to 256.
            icon.SetTipText(QString(200, 'x'));
            QCOMPARE(log->Tips().back().size(), 127);
            QVERIFY(icon.ShowBalloonTip(QString(100, 't'), QString(300, 'b'), NIIF_INFO));
            QCOMPARE(log->Balloons().back().text.size(), 256);
            QCOMPARE(log->Balloons().back().title.size(), 64);
            QCOMPARE(log->calls.back().data.uTimeout, 10000u);
            // The balloon is not repeated by the next change.
            QVERIFY(icon.GetNotifyData().szInfo.isEmpty());
            QVERIFY(icon.SetIconFromResource(IDI_RUNNING));
            // Equality, not a bit test: a change of picture must not carry the tip or the balloon
            // along.
            QCOMPARE(log->calls.back().data.uFlags, NIF_ICON);
            // A number that names no picture is refused.
            QVERIFY(!icon.SetIconFromResource(4711));
        }
        QCOMPARE(log->calls.back().message, NotifyMessage::Delete);

        // No notification area: the add fails; changes are only kept.
        log = std::make_shared<CShellLog>();
        log->addWorks = false;
        {
            CSystemTray icon(std::make_unique<CRecordingShell>(log));
            QObject context;
            QVERIFY(!icon.Create(IDR_MAINFRAME, &context, [](uint32_t) {}));
            QVERIFY(icon.IsIconHidden() && icon.IsIconRemoved());
            // Succeeds although nothing is shown: the record takes the new value, while the log
            // still holds just the failed Add.
            QVERIFY(icon.SetIconFromResource(IDI_STOPPED));
            icon.SetTipText(QStringLiteral("Wexa FTP service is stopped"));
            QCOMPARE(log->calls.size(), size_t(1));
            QCOMPARE(icon.GetNotifyData().iconId, IDI_STOPPED);
            QCOMPARE(icon.GetNotifyData().szTip, QStringLiteral("Wexa FTP service is stopped"));
        }
        QCOMPARE(log->calls.size(), size_t(1));  // nothing to remove
    }
};

int main(int argc, char** argv) {
    // Declared first so that it is destroyed last, after the test object and the application that
    // use its folders.
    st::Sandbox box;
    g_box = &box;
    QApplication app(argc, argv);
    TrayFrameTest test;
    // Returns the number of failed tests, so the exit code is 0 when they all pass.
    return QTest::qExec(&test, argc, argv);
}

#include "TrayFrameTest.moc"
