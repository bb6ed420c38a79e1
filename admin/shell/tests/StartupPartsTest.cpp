// The pieces of the start-up that run without the whole program: the skin
// table, the marker watcher, the splash and the close markers.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QElapsedTimer>
#include <QPalette>
#include <QProcess>
#include <QStyle>
#include <QtTest>

#include "admin/shell/Application.h"
#include "admin/shell/MarkerWatcher.h"
#include "admin/shell/Skins.h"
#include "admin/shell/Splash.h"
#include "admin/shell/Updater.h"
#include "admin/shell/tests/TestPages.h"
#include "platform/proc/Process.h"
#include "platform/sys/Registry.h"

namespace fs = std::filesystem;

namespace {

// Opening the stream creates the file, or truncates one already there, and the temporary stream
// closes it at the end of the statement. The marker is therefore on disk when Touch returns.
void Touch(const plib::TString& path) {
    std::ofstream(path.ToNarrow()) << "";
}
bool Exists(const plib::TString& path) {
    return fs::exists(path.ToNarrow());
}

}  // namespace

// The slots run in the order they are declared. The skin test changes the application's palette
// and the stored skin value and does not put them back, so a new test should not count on the
// starting values of either.
class StartupPartsTest : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs a stored skin name with the table index that should be installed.
    // "office2003" gives 4 where "Office2003" gives 2, so names match by exact case. A missing,
    // empty or unknown name also falls back to 4, "Visual Studio 2005" in the list below.
    void skinTableAndFallback_data() {
        QTest::addColumn<QString>("stored");  // "-" for no stored value
        QTest::addColumn<int>("installed");
        QTest::newRow("none") << "-" << 4;
        QTest::newRow("Office2003") << "Office2003" << 2;
        QTest::newRow("office2003") << "office2003" << 4;
        QTest::newRow("Simple") << "Simple" << 0;
        QTest::newRow("Obsidian") << "Office2007 Obsidian" << 8;
        QTest::newRow("unknown") << "Luna" << 4;
        QTest::newRow("empty") << "" << 4;
    }
    void skinTableAndFallback() {
        QFETCH(QString, stored);
        QFETCH(int, installed);
        const char* names[] = {"Simple",
                               "XP",
                               "Office2003",
                               "Office2003 NoThemes",
                               "Visual Studio 2005",
                               "NativeXP",
                               "Office2007 R1",
                               "Office2007 Luna Blue",
                               "Office2007 Obsidian"};
        // The order is checked as well as the names, because the rows and GetInstalledSkin refer
        // to skins by index.
        const auto& table = GetSkinTable();
        QCOMPARE(table.size(), std::size(names));
        for (size_t i = 0; i < table.size(); ++i) QCOMPARE(QString(table[i].Name), QString(names[i]));

        if (stored == "-") {
            // Deleting the key, not just writing an empty value, makes this row different from the
            // "empty" one.
            plib::Registry::DeleteKeyRecursively(kAdminSettingsKey);
        } else {
            QVERIFY(plib::Registry::WriteString(kAdminSettingsKey, kSelectedSkinValue, FromQString(stored)));
        }
        QCOMPARE(int(ApplySelectedSkin()), installed);
        QCOMPARE(int(GetInstalledSkin()), installed);
        // Each entry gives its own palette.
        const QColor window = QApplication::palette().color(QPalette::Window);
        // A second skin is installed that is surely not the current one: entry 0, or entry 1 when
        // 0 is installed. The "Simple" row thus compares with "XP", the others with "Simple".
        GetSkinTable()[installed == 0 ? 1 : 0].Install();
        QVERIFY(QApplication::palette().color(QPalette::Window) != window);
    }

    // Calls CheckCloseRequests directly and never starts the watcher, so plain counters will do
    // and no waiting is needed.
    void staleMarkersAreDeletedAtTheFirstCheck() {
        QTemporaryDir dir;
        const plib::TString program = FromQString(dir.filePath("WexaFtpAdmin"));
        int closes = 0, terminates = 0;
        WexaFtpMisc::CheckCloseByFileSystemTread watcher(
            program, [&] { return ++closes, true; }, [&] { ++terminates; });
        QCOMPARE(ToQString(watcher.GetClosePath()), dir.filePath("WexaFtpAdmin.close"));
        QCOMPARE(ToQString(watcher.GetTerminatePath()), dir.filePath("WexaFtpAdmin.terminate"));
        Touch(watcher.GetClosePath());
        Touch(watcher.GetTerminatePath());
        watcher.CheckCloseRequests();
        QVERIFY(!Exists(watcher.GetClosePath()));
        QVERIFY(!Exists(watcher.GetTerminatePath()));
        // The counters only go up, so a sum of 0 shows that neither callback ran.
        QCOMPARE(closes + terminates, 0);
        // A marker made now waits for the next check, 5000 ms after this one.
        Touch(watcher.GetClosePath());
        watcher.CheckCloseRequests();
        QCOMPARE(closes, 0);
        QVERIFY(Exists(watcher.GetClosePath()));
    }

    void markersActWithinAboutFiveSeconds() {
        QTemporaryDir dir;
        const plib::TString program = FromQString(dir.filePath("WexaFtpAdmin"));
        // Atomic, because the callbacks may run on another thread once the watcher is started.
        // They are declared before the watcher and so destroyed after it, which keeps the captured
        // references valid.
        std::atomic<int> closes{0}, terminates{0};
        std::atomic<bool> hasWindow{false};
        WexaFtpMisc::CheckCloseByFileSystemTread watcher(
            program,
            [&] {
                // False tells the watcher that nobody took the request, so the marker stays on
                // disk and is offered again at a later check.
                if (!hasWindow) return false;
                ++closes;
                return true;
            },
            [&] { ++terminates; });
        Touch(watcher.GetClosePath());  // stale
        QVERIFY(watcher.Start());
        // The stale marker has to be gone before the next one is made. Otherwise the first check
        // could delete the new marker as stale and the test would wait for a close that never
        // comes.
        QTRY_VERIFY_WITH_TIMEOUT(!Exists(watcher.GetClosePath()), 2000);
        QElapsedTimer clock;
        clock.start();
        Touch(watcher.GetClosePath());
        // No main window yet: the marker waits for one.
        QTest::qWait(5600);
        QCOMPARE(closes.load(), 0);
        QVERIFY(Exists(watcher.GetClosePath()));
        hasWindow = true;
        Touch(watcher.GetTerminatePath());
        clock.restart();
        // The close count is exactly 1 because that marker is deleted once handled. The terminate
        // marker stays, so a further check may count it again, hence "at least 1".
        QTRY_VERIFY_WITH_TIMEOUT(closes.load() == 1 && terminates.load() >= 1, 7000);
        // This is the real time limit: one 5000 ms interval plus some slack. The 7000 ms above
        // merely ends the polling.
        QVERIFY(clock.elapsed() < 6500);
        QVERIFY(!Exists(watcher.GetClosePath()));
        QVERIFY(Exists(watcher.GetTerminatePath()));  // left for the next start
        watcher.Stop(60000);
        QVERIFY(watcher.IsFinished());
    }

    void splashStaysTheMinimumTime() {
        QWidget main;
        main.show();
        QElapsedTimer clock;
        // Started before the splash is built, so the measured time is never shorter than the time
        // the splash has been up, and the lower bound below cannot fail by a few milliseconds.
        clock.start();
        CSplashThread splash;
        QVERIFY(splash.IsShowing());
        QVERIFY(!splash.GetWindow()->pixmap().isNull());
        QCOMPARE(splash.GetWindow()->size(), QSize(480, 280));
        QVERIFY(splash.GetWindow()->windowFlags() & Qt::WindowStaysOnTopHint);
        QTest::qWait(300);
        // A click does not close it; dragging moves it.
        CSplashWnd* window = splash.GetWindow();
        const QPoint before = window->pos();
        // The drag goes from (10, 10) to (40, 30) inside the window, so the window should end up
        // 30 pixels to the right and 20 down.
        QTest::mousePress(window, Qt::LeftButton, {}, QPoint(10, 10));
        // Built by hand so that it carries the left button as held down and a global position that
        // agrees with the local one.
        QMouseEvent move(QEvent::MouseMove, QPointF(40, 30), window->mapToGlobal(QPointF(40, 30)), Qt::LeftButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window, &move);
        QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(40, 30));
        QCOMPARE(window->pos(), before + QPoint(30, 20));
        QVERIFY(splash.IsShowing());

        // The spy is connected before AllowClose, so the signal cannot slip by unseen.
        QSignalSpy closed(&splash, &CSplashThread::Closed);
        splash.AllowClose(&main);
        QTest::qWait(1200);
        // About 1500 ms after the start the splash is still up, although closing has been allowed.
        QVERIFY(splash.IsShowing());
        QVERIFY(closed.wait(6000));
        QVERIFY(clock.elapsed() >= CSplashThread::kMinimumDisplayMs);
        QVERIFY(clock.elapsed() < CSplashThread::kMinimumDisplayMs + 3000);  // loaded machines
        QVERIFY(!splash.IsShowing());
    }

    void splashClosesAtOnceWhenTheFrameWasSlow() {
        CSplashThread splash(QStringLiteral(":/wexaftp/no-such-image.png"));
        // An image that cannot be loaded leaves a null pixmap and an empty window, yet the splash
        // still counts as showing and follows the same closing rules.
        QVERIFY(splash.GetWindow()->pixmap().isNull());
        QCOMPARE(splash.GetWindow()->size(), QSize(0, 0));
        QTest::qWait(CSplashThread::kMinimumDisplayMs + 100);
        QVERIFY(splash.IsShowing());  // not before it is allowed to
        QSignalSpy closed(&splash, &CSplashThread::Closed);
        QElapsedTimer clock;
        clock.start();
        splash.AllowClose();
        // Closed may already be emitted inside AllowClose. Waiting for a second signal would then
        // time out, so the count is looked at first.
        QVERIFY(closed.count() == 1 || closed.wait(1500));
        QVERIFY(clock.elapsed() < 1500);  // well short of the minimum display time
        QVERIFY(!splash.IsShowing());
    }

    void closeMarkersForOtherProcesses() {
        // A stand-in under a name of its own: the markers go to every process
        // of a name, and real programs may run beside this test.
        QTemporaryDir dir;
        const char* name = "WexaFtpMarkerTestStandIn";
        const QString program = dir.filePath(name);
        // The copy gives the process an executable path inside the temporary folder, which is also
        // where its marker is expected.
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), program));
        QProcess tray;
        tray.start(program, {QStringLiteral("30")});
        QVERIFY(tray.waitForStarted());
        // Polls until the process lookup finds the copy, so the count below does not depend on how
        // fast it starts.
        QTRY_VERIFY_WITH_TIMEOUT(plib::FindProcessId(FromQString(program)) != 0, 3000);
        // The result is the number of processes that were sent a marker. The marker lies beside
        // the executable and is named after it with ".close" added, the same form the watcher
        // looks for.
        QCOMPARE(CloseProgramWindows(plib::TString(name)), 1);
        QVERIFY(QFile::exists(program + ".close"));
        QCOMPARE(CloseProgramWindows(plib::TString("WexaFtpNoSuchProgram")), 0);
        // sleep knows nothing of markers and would run for its full 30 seconds, so it is ended
        // here, before the temporary folder is removed.
        tray.kill();
        tray.waitForFinished();
    }

    void closeMarkerEndsDialogsAboveTheWindow() {
        QMainWindow main;
        main.show();
        bool dialogEnded = false;
        // The dialog is opened from a timer because exec blocks in its own event loop. The test
        // function goes on to the polling below, and the inner timer asks for the close while the
        // dialog is up.
        QTimer::singleShot(0, [&] {
            QDialog dialog(&main);
            QTimer::singleShot(50, [&] { CloseMainWindow(&main); });
            dialog.exec();
            dialogEnded = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(dialogEnded, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(!main.isVisible(), 3000);
    }

    void updaterAbsent() {
        // This machine has no updater: the silent start only logs.
        if (!FindUpdaterProgram().IsEmpty()) QSKIP("an updater is installed here");
        // Both modes report failure by returning false. The skip above keeps the test from
        // launching a real updater.
        QVERIFY(!StartUpdater(true));
        QVERIFY(!StartUpdater(false));
        QCOMPARE(QString(kUpdaterAppName), QStringLiteral("WexaFTP Admin"));
        QVERIFY(QString(kUpdateFeedBase).endsWith("/updates/external/WexaFTPAdmin"));
    }
};

int main(int argc, char** argv) {
    // Made before the application object so that the folder variables are set before start-up code
    // can read them. Being declared first it is destroyed last, after the application has shut
    // down.
    CTestFolders folders;
    QApplication app(argc, argv);
    StartupPartsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "StartupPartsTest.moc"
