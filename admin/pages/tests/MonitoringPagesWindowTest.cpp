// The status page, the attack protection tab, the security page, the server
// list commands and the request path of the window thread, against a real
// server instance on the offscreen platform (and under Xvfb for pictures).
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "admin/connections/RegisteredServer.h"
#include "admin/connections/tests/TestSupport.h"
#include "admin/dialogs/AddServerDialog.h"
#include "admin/pages/AttackProtectionPage.h"
#include "admin/pages/GeneralServerPropertiesPage.h"
#include "admin/pages/ServerPropertiesPage.h"
#include "admin/pages/SecuritySettingsPage.h"
#include "admin/pages/ServerStatusPage.h"
#include "admin/shell/Application.h"
#include "admin/shell/OptionsFrame.h"
#include "admin/shell/RequestWait.h"
#include "admin/shell/instances/LocalInstancesCategory.h"
#include "admin/shell/instances/LoginPrompts.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/net/SslSocket.h"

using plib::TString;
using namespace testsupport;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the administrator's pages and dialogs against a live server instance and checks them from
// outside: in the settings files, in the replies ftplib gets from python subprocesses, and in the
// texts of the message boxes. Widgets are reached by control id through this helper, and pages get
// their login from a cache that is filled beforehand, so that no login has to be typed. The tests
// share one instance, one temporary folder and process-wide hooks, prompts and lists. They run in
// the order they are declared, so a test that changes a rule, a hook or a prompt puts it back for
// the ones after it.
template <class W>
W* Control(QWidget* form, int id) {
    // A null form and a control of another class both give null. Many callers use the result at
    // once, so the id and the widget class must match the page.
    return form ? qobject_cast<W*>(plib::GetDlgItem(form, id)) : nullptr;
}

// Large enough that a slowed download is still running while the status page is being looked at.
constexpr int kLargeFileBytes = 16 * 1024 * 1024;

// A page that only stands in the tree.
class CPlainPage : public IOptionsPage {
public:
    TString GetName() override { return TString(u"Other"); }
    void CreatePageWindow() override { SetPageWindow(new QWidget()); }
    void Reload() override {}
    bool Save() override { return true; }
};

// A listener whose queue is full: a connect to it is never answered.
int SilentListener(int& port, std::vector<int>& fillers) {
    // The caller owns the returned socket and those added to fillers and has to close them all; -1
    // means that no listener could be set up.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 0) != 0)
        return -1;
    socklen_t length = sizeof address;
    // The port was left at 0 for bind, so the system chose one, and it has to be read back before
    // anyone can connect.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // Linux still queues one finished connection with a backlog of 0. Nothing here accepts, so
    // these two use up the room, and they stay open in fillers to keep it used up.
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, as a connect to the full queue would otherwise hang here just as it is
        // meant to hang for the code under test.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(filler);
    }
    // Gives the two connects time to reach the queue before the caller tries a third.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return fd;
}

}  // namespace

class MonitoringPagesWindowTest : public QObject {
    Q_OBJECT

    Instance m_instance;
    std::string m_root;
    // One entry for each message box a hook has answered: its label texts joined by line ends.
    // Tests clear it before they count.
    QStringList m_dialogs;

    // Port 0 stands for the administration port of the running instance. Tests pass another port
    // to go through a proxy, or a free one to get a page that has no server behind it.
    CServerEntry Server(int port = 0) {
        auto server = std::make_shared<CRegisteredWexaFtpServer>();
        server->Name = u"localhost";
        server->Address = plib::CInetAddress(TString(u"127.0.0.1"), port ? port : m_instance.adminPort);
        // The login the administrator gave for this address.
        plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        CRegisteredWexaFtpServer login;
        login.UserName = u"admin";
        login.Password = u"pw";
        (*cache)[CRegisteredWexaFtpServer::GetCacheKey(*server)] = login;
        // The cache lock lives until this return, so the login is complete before a page can look
        // it up under the same key.
        return server;
    }

    // Runs a python ftplib script; its printed lines.
    QString RunPython(const std::string& script, int timeoutMs = 30000) {
        // Blocks without running the event loop, so the page's timers and queued messages stand
        // still meanwhile; tests refresh or poll afterwards. After a timeout it returns whatever
        // was printed until then. Standard error is appended, so a python traceback shows in the
        // text instead of vanishing.
        QProcess p;
        p.start("/usr/bin/python3", {"-c", QString::fromStdString(script)});
        p.waitForFinished(timeoutMs);
        return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    }
    // Logs on with ftplib, from another loopback address when given: prints
    // "LOGGED ON", "REFUSED" (the logon) or "NOT CONNECTED" (the welcome).
    std::string Logon(const std::string& user, const std::string& password, const std::string& from = "") {
        const std::string source = from.empty() ? "" : ",source_address=('" + from + "',0)";
        // Returns only the script; RunPython has to run it. User and password are pasted between
        // single quotes, so they must hold no quote or backslash. The printed words are matched
        // with their case, which keeps a lower-case "refused" in a socket error apart from
        // "REFUSED".
        return "import ftplib\n"
               "f=ftplib.FTP()\n"
               "try:\n"
               "  f.connect('127.0.0.1'," + std::to_string(m_instance.ftpPort) + ",timeout=20" + source + ")\n"
               "except ftplib.all_errors as e:\n"
               "  print('NOT CONNECTED', e)\n"
               "  raise SystemExit\n"
               // A refused connection is told in a 221 welcome before the close.
               "if not f.getwelcome().startswith('220'):\n"
               "  print('NOT CONNECTED', f.getwelcome())\n"
               "  raise SystemExit\n"
               "try:\n"
               "  f.login('" + user + "','" + password + "')\n"
               "  print('LOGGED ON')\n"
               "except ftplib.all_errors as e:\n"
               "  print('REFUSED', e)\n";
    }

    // The hook stays in place until SetShownHook({}) is called, and it answers each dialog shown
    // until then. It must be set before the code that opens the dialog, since such a dialog may
    // block its caller.
    void AnswerDialogs(const QString& answer) {
        plib::CTaskDialog::SetShownHook([this, answer](QWidget* dialog) {
            QString text;
            for (auto* label : dialog->findChildren<QLabel*>()) text += label->text() + "\n";
            m_dialogs << text;
            // The wanted answer is tried on all buttons before "OK" is, so a box with only an OK
            // button is still answered when the test asked for "Yes".
            for (const QString& choice : {answer, QString("OK")}) {
                for (auto* button : dialog->findChildren<QAbstractButton*>()) {
                    // Button texts carry Qt's shortcut mark, so "&Yes" is compared as "Yes".
                    if (button->text().remove('&').startsWith(choice)) {
                        button->click();
                        return;
                    }
                }
            }
            // With neither button found the dialog is closed, so that a blocking call still
            // returns.
            dialog->close();
        });
    }

    static void saveScreenshot(QWidget* widget, const char* name) {
        const char* dir = getenv("WEXA_SCREENSHOT_DIR");
        // Without the variable nothing is saved and no time is spent waiting.
        if (!dir) return;
        QDir().mkpath(dir);
        // Runs the event loop for a moment so that layout and painting are done before the grab.
        QTest::qWait(300);
        widget->grab().save(QString(dir) + "/" + name);
    }

    // A TLS end on 127.0.0.2 in front of the instance's administration port,
    // with a certificate of no known issuer; its port, 0 when it did not start.
    int StartTerminator(QProcess& terminator) {
        const QString dir = QString::fromStdString(m_root);
        // The certificate is made once and used again, so two terminators started one after the
        // other show the same fingerprint, which is also the one read from the file.
        if (!QFile::exists(dir + "/remote-cert.pem")) {
            QProcess make;
            // The address is given as an alternative name too, since a check by IP address looks
            // there. The key is left without a passphrase, so the python script can load it
            // unattended.
            make.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.2", "-addext",
                                   "subjectAltName=IP:127.0.0.2", "-days", "1", "-keyout", dir + "/remote-key.pem",
                                   "-out", dir + "/remote-cert.pem"});
            if (!make.waitForFinished(30000) || make.exitCode() != 0) return 0;
        }
        terminator.start("/usr/bin/python3", {QString(SOURCE_DIR "/admin/pages/tests/tls_terminator.py"),
                                              dir + "/remote-cert.pem", dir + "/remote-key.pem",
                                              QString::number(m_instance.adminPort)});
        // The script prints its port once it is up, so the first line serves as the ready signal
        // as well. A line that is no number becomes 0 and counts as a failed start. The process
        // belongs to the caller, who kills it.
        if (!terminator.waitForReadyRead(10000)) return 0;
        return terminator.readLine().trimmed().toInt();
    }

    // The page's form, shown at a readable size.
    static QWidget* Show(IOptionsPage& page) {
        // The form has to be created before GetPageWindow can hand it out.
        page.CreatePageWindow();
        QWidget* form = page.GetPageWindow();
        form->resize(900, 560);
        form->show();
        return form;
    }

private slots:
    void initTestCase() {
        m_root = MakeTempDir("wexa-monitoring-");
        // Puts the administrator's files under m_root, where the server list test later reads the
        // registered servers from user/WexaFtp/Admin.
        setenv("WEXAFTP_USER_APPDATA", (m_root + "/user").c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", (m_root + "/config").c_str(), 1);
        UseAdministratorDataFolder();
        // Set before Start so that big.bin is there for the first download: 16 blocks of 1,048,576
        // bytes make 16,777,216 bytes.
        m_instance.Prepare = [](const std::string&, const std::string& files) {
            std::ofstream big(files + "/big.bin", std::ios::binary);
            std::string block(1 << 20, 'x');
            for (int i = 0; i < kLargeFileBytes / (1 << 20); ++i) big << block;
        };
        // When this check fails Qt Test skips all the tests, so they may rely on a running
        // instance.
        QVERIFY(m_instance.Start());
    }

    // Runs after failed tests too. A check that fails leaves its test at once, perhaps with a hook
    // still set, so the hook is taken away here once more.
    void cleanupTestCase() {
        plib::CTaskDialog::SetShownHook({});
        m_instance.Stop();
        fs::remove_all(m_root);
    }

    // While ftplib downloads slowly the page shows the user, the download
    // with rising progress and the log; "Terminate connection" ends it.
    void statusPageFollowsADownloadAndTerminatesIt() {
        auto page = std::make_shared<CServerStatusPage>(Server());
        QWidget* form = Show(*page);
        QTreeWidget* grid = page->GetGrid();
        // Queued messages are applied on a 500 ms tick.
        const QList<QTimer*> timers = form->findChildren<QTimer*>();
        // The page offers no access to its timer, so it is looked for among the form's children by
        // its interval.
        QVERIFY(std::any_of(timers.begin(), timers.end(),
                            [](QTimer* timer) { return timer->isActive() && timer->interval() == 500; }));
        // The download starts only after the page is connected, so that the page is listening when
        // the transfer begins.
        QTRY_VERIFY_WITH_TIMEOUT(page->GetClient()->IsConnected(), 10000);

        QProcess download;
        // Each block of at most 8192 bytes costs 10 ms: 16 MiB make at least 2048 blocks, so the
        // transfer takes 20 seconds or more unless it is cut off. Closing the connection ends in
        // one of the caught errors and prints CLOSED. A permanent refusal is not among them and
        // shows as a traceback instead.
        download.start("/usr/bin/python3",
                       {"-c", QString::fromStdString(
                                  "import ftplib,time,sys\n"
                                  "f=ftplib.FTP()\n"
                                  "f.connect('127.0.0.1'," + std::to_string(m_instance.ftpPort) + ",timeout=30)\n"
                                  "f.login('admin','pw')\n"
                                  "def slow(b): time.sleep(0.01)\n"
                                  "try:\n"
                                  "  f.retrbinary('RETR big.bin', slow, blocksize=8192)\n"
                                  "  print('COMPLETE')\n"
                                  "except (EOFError, OSError, ftplib.error_temp, ftplib.error_reply) as e:\n"
                                  "  print('CLOSED', type(e).__name__)\n")});
        QVERIFY(download.waitForStarted());

        // Points into the grid, which owns the row. It is used only up to the point where the
        // connection is terminated, because that removes the row.
        QTreeWidgetItem* transfer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // A download that has already ended will not show up any more, so the wait stops
                // here with transfer still null and the block below reports why.
                if (download.state() == QProcess::NotRunning) return true;
                for (int i = 0; i < grid->topLevelItemCount(); ++i) {
                    QTreeWidgetItem* user = grid->topLevelItem(i);
                    if (user->text(0) != "admin") continue;
                    for (int c = 0; c < user->childCount(); ++c) {
                        if (user->child(c)->text(CServerStatusPage::kConnectionTypeColumn) == "Download") {
                            transfer = user->child(c);
                            return true;
                        }
                    }
                }
                return false;
            }(),
            15000);
        // Shows what the grid, the log and the script had to say, since a null row alone would not
        // tell which side went wrong.
        if (!transfer) {
            QString shown;
            for (QTreeWidgetItemIterator it(grid); *it; ++it)
                shown += (*it)->text(0) + "|" + (*it)->text(2) + "|" + (*it)->text(3) + "\n";
            QFAIL(qPrintable(shown + page->GetLogView()->toPlainText().right(2000) + download.readAllStandardOutput() + download.readAllStandardError() + QString::number(download.exitCode())));
        }
        QVERIFY(transfer->text(CServerStatusPage::kPathColumn).endsWith("big.bin"));
        QCOMPARE(transfer->text(CServerStatusPage::kClientAddressColumn).contains("127.0.0.1"), true);
        // The progress at first sight is kept and the next check waits for a larger value, which
        // proves that the same row is updated while the transfer goes on.
        const int first = transfer->data(CServerStatusPage::kConnectionTypeColumn, CServerStatusPage::kProgressRole).toInt();
        QTRY_VERIFY_WITH_TIMEOUT(
            transfer->data(CServerStatusPage::kConnectionTypeColumn, CServerStatusPage::kProgressRole).toInt() > first,
            10000);
        const int position =
            transfer->data(CServerStatusPage::kConnectionTypeColumn, CServerStatusPage::kProgressRole).toInt();
        // Strictly inside the range: at the end value the download would be over and there would
        // be nothing left to terminate.
        QVERIFY(position > 0 && position < CServerStatusPage::kProgressRange);
        // The server's log as it is written, on the second tab.
        QTRY_VERIFY_WITH_TIMEOUT(page->GetLogView()->toPlainText().contains("big.bin"), 10000);
        saveScreenshot(form, "status-page-during-download.png");
        // A widget on a tab that is not in front counts as not visible, so the log tab is brought
        // forward before the checks and the first tab afterwards.
        Control<QTabWidget>(form, CServerStatusPage::kTabWnd)->setCurrentIndex(1);
        QVERIFY(page->GetLogView()->isVisible());
        QVERIFY(Control<QPushButton>(form, CServerStatusPage::kClearButton)->isVisible());
        saveScreenshot(form, "status-page-server-log.png");
        Control<QTabWidget>(form, CServerStatusPage::kTabWnd)->setCurrentIndex(0);

        // Right-clicking the transfer offers the two commands, in order.
        const CMenuEntryList entries = page->GetMenuEntries(transfer);
        QCOMPARE(entries.size(), size_t(2));
        QCOMPARE(ToQString(entries[0].Text), QString("Open folder"));
        QCOMPARE(ToQString(entries[1].Text), QString("Terminate connection"));
        QCOMPARE(ToQString(page->GetMenuEntries(transfer->parent()).at(0).Text), QString("Terminate user's connections"));
        // The handler is called directly, as an open menu would block the test.
        entries[1].Handler();
        QVERIFY(download.waitForFinished(15000));
        // COMPLETE here would mean that the download ran to its end in spite of the command.
        QVERIFY2(QString(download.readAllStandardOutput()).startsWith("CLOSED"),
                 qPrintable(QString(download.readAllStandardError())));
        // The row went at once; the server's close removes the user.
        QTRY_VERIFY_WITH_TIMEOUT(grid->findItems("admin", Qt::MatchExactly, 0).isEmpty(), 10000);
    }

    // "Terminate user's connections" closes every session of the user, also
    // after one of them was terminated on its own.
    void statusPageTerminatesAllOfAUsersConnections() {
        auto page = std::make_shared<CServerStatusPage>(Server());
        Show(*page);
        QTRY_VERIFY_WITH_TIMEOUT(page->GetClient()->IsConnected(), 10000);
        // READY is flushed because python holds back output to a pipe, and the test waits for it
        // to know that the logon is done. A PWD every 0.1 s lets the script notice the close
        // quickly; 300 rounds bound it at about 30 seconds when nobody closes it.
        const QString script = QString::fromStdString(
            "import ftplib,time\n"
            "f=ftplib.FTP()\n"
            "f.connect('127.0.0.1'," + std::to_string(m_instance.ftpPort) + ",timeout=30)\n"
            "f.login('bob','pw2')\n"
            "print('READY',flush=True)\n"
            "try:\n"
            "  for i in range(300):\n"
            "    time.sleep(0.1)\n"
            "    f.voidcmd('PWD')\n"
            "  print('STILL OPEN')\n"
            "except ftplib.all_errors as e:\n"
            "  print('CLOSED', type(e).__name__)\n");
        QProcess sessions[2];
        for (QProcess& session : sessions) session.start("/usr/bin/python3", {"-c", script});
        // Both sessions have to be logged on before the rows are counted.
        for (QProcess& session : sessions) QVERIFY(session.waitForReadyRead(15000));
        QTreeWidget* grid = page->GetGrid();
        // Looked up anew each time, because a message from the server may remove the row between
        // two checks and a kept pointer would then dangle.
        auto userRow = [grid]() -> QTreeWidgetItem* {
            const QList<QTreeWidgetItem*> rows = grid->findItems("bob", Qt::MatchExactly, 0);
            return rows.isEmpty() ? nullptr : rows.first();
        };
        QTRY_VERIFY_WITH_TIMEOUT(userRow() && userRow()->childCount() == 2, 10000);
        page->GetMenuEntries(userRow()->child(0)).at(1).Handler();  // "Terminate connection"
        // Compared without waiting: the command takes the row out itself and does not leave that
        // to the server's message.
        QCOMPARE(userRow()->childCount(), 1);
        const CMenuEntryList entries = page->GetMenuEntries(userRow());
        QCOMPARE(entries.size(), size_t(1));
        QCOMPARE(ToQString(entries[0].Text), QString("Terminate user's connections"));
        QCOMPARE(ToQString(entries[0].Hint), QString("Terminates all connections for selected user"));
        entries[0].Handler();
        // The user's row is still there with no children; it goes when the server reports the
        // closes, which the last check of this test waits for.
        QCOMPARE(userRow()->childCount(), 0);
        for (QProcess& session : sessions) {
            // waitForFinished gives false for a process that has already ended, so the state is
            // asked first.
            QVERIFY(session.state() == QProcess::NotRunning || session.waitForFinished(15000));
            // READY was not read after the wait above and still stands in front, so the text is
            // searched and not compared from its start.
            const QString output = session.readAllStandardOutput();
            QVERIFY2(output.contains("CLOSED"), qPrintable(output));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!userRow(), 10000);
    }

    // Log lines are plain text in bold dark red for "ERROR", and the view
    // keeps at most 1300 lines, cut back to 1000.
    void statusPageLogIsPlainAndBounded() {
        // Nothing listens on the free port, so the page shows only the messages handed to Apply.
        CServerStatusPage page(Server(FreePort()));
        Show(page);
        std::vector<CStatusMessage> lines;
        for (int i = 0; i < 1300; ++i) {
            CStatusMessage line(CStatusMessage::GetLogEntryType());
            line.String = TString::FromUtf8("<b>line " + std::to_string(i) + "</b>");
            lines.push_back(line);
        }
        page.Apply(lines);
        QPlainTextEdit* log = page.GetLogView();
        QCOMPARE(log->document()->blockCount(), 1301);  // with the empty last line
        // The tags are seen as typed, which shows that text from the server is not read as markup.
        QVERIFY(log->toPlainText().startsWith("<b>line 0</b>\n"));
        CStatusMessage error(CStatusMessage::GetLogEntryType());
        error.String = u"ERROR 550 denied\r\n";  // the server's own line end is not doubled
        CStatusMessage lower(CStatusMessage::GetLogEntryType());
        lower.String = u"an error of the client";
        page.Apply({error, lower});
        // The next line first cuts the view back to 1000 lines.
        QCOMPARE(log->document()->blockCount(), 1002);
        QVERIFY(log->toPlainText().startsWith("<b>line 301</b>\n"));
        const QTextBlock errorBlock = log->document()->findBlockByNumber(999);
        QCOMPARE(errorBlock.text(), QString("ERROR 550 denied"));
        const QTextCharFormat format = errorBlock.begin().fragment().charFormat();
        QCOMPARE(format.fontWeight(), int(QFont::Bold));
        QCOMPARE(format.foreground().color(), QColor(127, 0, 0));
        // The word in lower case inside a sentence does not mark the line.
        const QTextCharFormat plain = log->document()->findBlockByNumber(1000).begin().fragment().charFormat();
        QVERIFY(plain.fontWeight() != int(QFont::Bold));

        // Progress follows PercentDone up to 100; a close of an unseen user
        // changes nothing; the last close removes the user.
        CStatusMessage start(CStatusMessage::GetDownloadStartType());
        start.ConnectionId = 7;
        start.UserName = u"<i>eve</i>";
        start.String = u"/files/a.txt";
        start.PercentDone = 42.57;
        // A copy with the same ConnectionId, so it meets the row that start made and adds no
        // second one.
        CStatusMessage beyond = start;
        beyond.PercentDone = 250.0;
        CStatusMessage browse(CStatusMessage::GetBrowseDirectoryType());
        browse.ConnectionId = 8;
        browse.UserName = start.UserName;
        browse.String = u"/files/";
        CStatusMessage strangerClose(CStatusMessage::GetConnectionCloseType());
        strangerClose.UserName = u"nobody";
        page.Apply({start, beyond, browse, strangerClose});
        QTreeWidget* grid = page.GetGrid();
        QCOMPARE(grid->topLevelItemCount(), 1);
        QTreeWidgetItem* user = grid->topLevelItem(0);
        QCOMPARE(user->text(0), QString("<i>eve</i>"));
        // One row for connection 7 and one for connection 8; the close for "nobody" made no user
        // row.
        QCOMPARE(user->childCount(), 2);
        // The role holds tenths of a percent, cut and not rounded: 42.57 gives 425. The later
        // message with 250 percent left that value alone.
        QCOMPARE(user->child(0)->data(CServerStatusPage::kConnectionTypeColumn, CServerStatusPage::kProgressRole).toInt(), 425);
        QCOMPARE(user->child(1)->text(CServerStatusPage::kConnectionTypeColumn), QString("Control Connection"));
        CStatusMessage close7(CStatusMessage::GetConnectionCloseType());
        close7.ConnectionId = 7;
        close7.UserName = start.UserName;
        CStatusMessage close8 = close7;
        close8.ConnectionId = 8;
        page.Apply({close7});
        // Connection 8 still keeps the user in the grid, so one close is not enough.
        QCOMPARE(grid->topLevelItemCount(), 1);
        page.Apply({close8});
        QCOMPARE(grid->topLevelItemCount(), 0);
        // "Open folder" of a folder that is not on this computer says so.
        m_dialogs.clear();
        AnswerDialogs("OK");
        const std::string missing = m_root + "/no-such-folder/";
        // The user's row went with the last close, so this message makes a new one, and its only
        // child is the row whose command is called next.
        browse.String = TString::FromUtf8(missing);
        page.Apply({browse});
        page.GetMenuEntries(grid->topLevelItem(0)->child(0)).at(0).Handler();
        // Taken away before the checks, since a failing check leaves the test at once.
        plib::CTaskDialog::SetShownHook({});
        QCOMPARE(m_dialogs.size(), 1);
        QVERIFY2(m_dialogs[0].contains(QString::fromStdString("Directory '" + missing + "' does not exist")),
                 qPrintable(m_dialogs[0]));
        // A folder that is here goes to the desktop's opener; an opener that
        // fails, or none at all, is said, never a silent nothing.
        const std::string bin = m_root + "/opener-bin";
        fs::create_directories(bin);
        const std::string here = m_root + "/here/";
        fs::create_directories(here);
        browse.String = TString::FromUtf8(here);
        page.Apply({browse});
        // Copied into a string, as the pointer from getenv need not survive the setenv calls
        // below.
        const std::string oldPath = getenv("PATH");
        const struct {
            int exitCode;  // -1: no xdg-open on the path
            const char* said;
        } openers[] = {{0, nullptr}, {3, "exit code 3"}, {-1, "No program that opens folders"}};
        for (const auto& opener : openers) {
            // Both are cleared for each turn: a leftover opener would spoil the case without one,
            // and a leftover "opened" could pass for this turn's result. Removing a file that is
            // not there is no error.
            fs::remove(bin + "/xdg-open");
            fs::remove(m_root + "/opened");
            if (opener.exitCode >= 0) {
                // The script writes its argument without a line end, so the file can be compared
                // with the folder as a whole. It gets by with the shell's own printf, as the path
                // holds no other programs.
                WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + m_root + "/opened\nexit " +
                                                 std::to_string(opener.exitCode) + "\n");
                // Without the execute permission the file would not be found as a program.
                fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
            }
            // Only the test's folder is on the path, so no real opener of the desktop can start.
            setenv("PATH", bin.c_str(), 1);
            m_dialogs.clear();
            AnswerDialogs("OK");
            page.GetMenuEntries(grid->topLevelItem(0)->child(0)).at(0).Handler();
            // Put back at once, as later tests start openssl by its bare name and would not find
            // it.
            setenv("PATH", oldPath.c_str(), 1);
            // The opener runs as a child of the application object, and its exit code is known
            // only when it ends. The dialogs are counted after it is gone.
            QTRY_VERIFY_WITH_TIMEOUT(qApp->findChildren<QProcess*>().isEmpty(), 30000);
            plib::CTaskDialog::SetShownHook({});
            if (opener.exitCode >= 0) QCOMPARE(ReadFile(m_root + "/opened"), here);
            // A successful opener must bring up no dialog; the other two must bring up exactly
            // one.
            QCOMPARE(m_dialogs.size(), opener.said ? 1 : 0);
            if (opener.said) {
                QVERIFY2(m_dialogs[0].contains(QString::fromStdString("The folder '" + here + "' could not be opened.")),
                         qPrintable(m_dialogs[0]));
                QVERIFY2(m_dialogs[0].contains(opener.said), qPrintable(m_dialogs[0]));
            }
        }
        // For a file the last part is cut off, so /files/a.txt gives /files/. A folder path that
        // ends in a slash stays as it is.
        QCOMPARE(CServerStatusPage::FolderOf(start).ToNarrow(), std::string("/files/"));
        QCOMPARE(CServerStatusPage::FolderOf(browse).ToNarrow(), here);
    }

    // The defaults a rule gets when it is switched on with empty boxes, and
    // the boxes each check box enables.
    void attackProtectionDefaultsWhenSwitchedOn() {
        // With no server to read from, the boxes start unchecked and empty, which the defaults
        // depend on.
        CAttackProtectionPage page(Server(FreePort()));
        QWidget* form = Show(page);
        using P = CAttackProtectionPage;
        // The order of the rows matters: an inner box can be clicked only after the row before it
        // has switched on its outer box. An enabledCheck of 0 means that the box enables no other
        // box.
        const struct {
            int check;
            std::vector<std::pair<int, const char*>> filled;
            int enabledCheck;
        } rows[] = {
            {P::kFloodCheck, {{P::kFloodConnections, "200"}, {P::kFloodSeconds, "5"}}, P::kBanFlooderCheck},
            {P::kBanFlooderCheck, {{P::kBanFlooderMinutes, "10"}}, 0},
            {P::kLockCheck, {{P::kLockAttempts, "10"}}, P::kLockTimeCheck},
            {P::kLockTimeCheck, {{P::kLockMinutes, "15"}}, 0},
            {P::kBanIpCheck, {{P::kBanIpAttempts, "10"}}, P::kBanIpTimeCheck},
            {P::kBanIpTimeCheck, {{P::kBanIpMinutes, "15"}}, 0},
        };
        for (const auto& row : rows) {
            auto* box = Control<QCheckBox>(form, row.check);
            QVERIFY(box && !box->isChecked());
            QVERIFY2(box->isEnabled(), qPrintable(QString::number(row.check)));
            for (const auto& [edit, text] : row.filled) {
                QVERIFY(!Control<QLineEdit>(form, edit)->isEnabled());
                QVERIFY(Control<QLineEdit>(form, edit)->text().isEmpty());
            }
            if (row.enabledCheck) QVERIFY(!Control<QCheckBox>(form, row.enabledCheck)->isEnabled());
            box->click();
            for (const auto& [edit, text] : row.filled) {
                QVERIFY(Control<QLineEdit>(form, edit)->isEnabled());
                QCOMPARE(Control<QLineEdit>(form, edit)->text(), QString(text));
            }
            if (row.enabledCheck) QVERIFY(Control<QCheckBox>(form, row.enabledCheck)->isEnabled());
        }
        // Clearing an outer box disables the inner box and its minutes.
        Control<QCheckBox>(form, P::kFloodCheck)->click();
        // The second row had switched this inner box on, so the box and its minutes were both
        // enabled until the outer box was cleared.
        QVERIFY(!Control<QCheckBox>(form, P::kBanFlooderCheck)->isEnabled());
        QVERIFY(!Control<QLineEdit>(form, P::kBanFlooderMinutes)->isEnabled());
        QVERIFY(!Control<QLineEdit>(form, P::kFloodConnections)->isEnabled());
    }

    // The rule saved from the tab shows in the settings file; failed
    // logons lock the account and ban the address, the tab shows both with
    // their time left and "Unban selected" with Apply lifts them.
    void attackProtectionSavesRulesAndLiftsALock() {
        auto page = std::make_shared<CAttackProtectionPage>(Server());
        QWidget* form = Show(*page);
        QVERIFY(page->Refresh());
        auto* lock = Control<QCheckBox>(form, CAttackProtectionPage::kLockCheck);
        auto* attempts = Control<QLineEdit>(form, CAttackProtectionPage::kLockAttempts);
        auto* lockTime = Control<QCheckBox>(form, CAttackProtectionPage::kLockTimeCheck);
        // Reads the file anew on each call and returns the text between the first opening tag and
        // the next "<": for <MinutesToLockAccount>15</MinutesToLockAccount> that is "15". A
        // missing tag gives "(none)", which no check expects.
        auto setting = [this](const char* name) {
            const std::string xml = m_instance.Read("WexaFtpSettings.xml");
            const std::string open = std::string("<") + name + ">";
            const size_t at = xml.find(open);
            if (at == std::string::npos) return std::string("(none)");
            return xml.substr(at + open.size(), xml.find('<', at + open.size()) - at - open.size());
        };
        auto* flood = Control<QCheckBox>(form, CAttackProtectionPage::kFloodCheck);
        // Both rules are first switched on and saved, so that the clicks below certainly switch
        // them off, whatever the server had stored.
        for (QCheckBox* rule : {flood, lock})
            if (!rule->isChecked()) rule->click();
        QVERIFY(page->Save());
        // Off: the inner box and its minutes follow, and each field of the
        // rule stores -1.
        flood->click();
        lock->click();
        QVERIFY(!lockTime->isEnabled());
        QVERIFY(!Control<QLineEdit>(form, CAttackProtectionPage::kLockMinutes)->isEnabled());
        QVERIFY(page->Save());
        // The -1 stands in the file as an unsigned 32-bit number, 4294967295.
        QCOMPARE(setting("NumberOfConnectionsToBecomeFlooder"), std::string("4294967295"));
        QCOMPARE(setting("SecondsToCountFlood"), std::string("4294967295"));
        QCOMPARE(setting("InvalidLoginAttemptsToLockAccount"), std::string("4294967295"));
        // Emptied first, because the default is meant for an empty box.
        attempts->clear();
        lock->click();
        QCOMPARE(attempts->text(), QString("10"));  // the default when switched on
        attempts->setText("2");
        if (!lockTime->isChecked()) lockTime->click();
        Control<QLineEdit>(form, CAttackProtectionPage::kLockMinutes)->setText("15");
        QVERIFY(page->IsModified());
        QVERIFY(page->Save());
        QCOMPARE(setting("InvalidLoginAttemptsToLockAccount"), std::string("2"));
        QCOMPARE(setting("MinutesToLockAccount"), std::string("15"));

        // Three failures are one more than the two allowed. The right password is then refused as
        // well, which tells the lock apart from a plain wrong password.
        for (int i = 0; i < 3; ++i) QVERIFY(RunPython(Logon("bob", "wrong")).contains("REFUSED"));
        QVERIFY(RunPython(Logon("bob", "pw2")).contains("REFUSED"));
        // The lock was set in the server while the page was open, so the page has to read again to
        // see it.
        QVERIFY(page->Refresh());
        auto* users = Control<QTableWidget>(form, CAttackProtectionPage::kUserGrid);
        QCOMPARE(users->rowCount(), 1);
        QCOMPARE(users->item(0, 0)->text(), QString("bob"));
        QVERIFY2(users->item(0, 2)->text().contains(" min "), qPrintable(users->item(0, 2)->text()));
        QCOMPARE(users->horizontalHeaderItem(2)->text(), QString("Time Left"));
        saveScreenshot(form, "attack-protection-tab-with-lock.png");

        // Without a selected row there is nothing to lift, so no command is offered.
        QCOMPARE(page->GetMenuEntries(users, false).size(), size_t(0));
        users->selectRow(0);
        const CMenuEntryList entries = page->GetMenuEntries(users, true);
        QCOMPARE(ToQString(entries.at(0).Text), QString("Unlock selected"));
        // This only changes the page: the row goes and the page counts as modified. The server
        // lets bob in after Save.
        entries[0].Handler();
        QCOMPARE(users->rowCount(), 0);
        QVERIFY(page->IsModified());
        QVERIFY(page->Save());
        QVERIFY(RunPython(Logon("bob", "pw2")).contains("LOGGED ON"));
        QVERIFY(page->Refresh());
        QCOMPARE(users->rowCount(), 0);

        // Failed logons from 127.0.0.2 ban that address (the administrator
        // on 127.0.0.1 stays in); lifting the ban lets it on again.
        auto* banIp = Control<QCheckBox>(form, CAttackProtectionPage::kBanIpCheck);
        auto* banIpTime = Control<QCheckBox>(form, CAttackProtectionPage::kBanIpTimeCheck);
        if (!banIp->isChecked()) banIp->click();
        Control<QLineEdit>(form, CAttackProtectionPage::kBanIpAttempts)->setText("2");
        if (!banIpTime->isChecked()) banIpTime->click();
        Control<QLineEdit>(form, CAttackProtectionPage::kBanIpMinutes)->setText("30");
        QVERIFY(page->Save());
        QCOMPARE(setting("InvalidLoginAttemptsToBanIp"), std::string("2"));
        QCOMPARE(setting("MinutesToBanIp"), std::string("30"));
        for (int i = 0; i < 3; ++i) QVERIFY(RunPython(Logon("nobody", "wrong", "127.0.0.2")).contains("REFUSED"));
        // The right password does not help now. A banned address is turned away in the welcome,
        // before any logon, so the script prints NOT CONNECTED and not REFUSED.
        const QString banned = RunPython(Logon("bob", "pw2", "127.0.0.2"));
        QVERIFY2(banned.contains("NOT CONNECTED") && banned.contains("banned"), qPrintable(banned));
        QVERIFY(RunPython(Logon("bob", "pw2")).contains("LOGGED ON"));
        QVERIFY(page->Refresh());
        auto* ips = Control<QTableWidget>(form, CAttackProtectionPage::kIpGrid);
        QCOMPARE(ips->rowCount(), 1);
        QCOMPARE(ips->item(0, 0)->text(), QString("127.0.0.2"));
        // The layout that ctime gives: weekday, month, day padded with a space to two places, time
        // and year.
        QVERIFY2(QRegularExpression("^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}$")
                     .match(ips->item(0, 1)->text())
                     .hasMatch(),
                 qPrintable(ips->item(0, 1)->text()));
        // A little of the 30 minutes has usually gone by, which leaves 29 minutes and some
        // seconds; a very fast run may still show 30.
        QVERIFY2(ips->item(0, 2)->text().startsWith("29 min ") || ips->item(0, 2)->text().startsWith("30 min "),
                 qPrintable(ips->item(0, 2)->text()));
        saveScreenshot(form, "attack-protection-tab-with-ban.png");
        ips->selectRow(0);
        QCOMPARE(ToQString(page->GetMenuEntries(ips, true).at(0).Text), QString("Unban selected"));
        page->GetMenuEntries(ips, true).at(0).Handler();
        QCOMPARE(ips->rowCount(), 0);
        QVERIFY(page->Save());
        QVERIFY(RunPython(Logon("bob", "pw2", "127.0.0.2")).contains("LOGGED ON"));

        // A ban for ever shows "Permanent"; an expired one drops out.
        CPersistedWexaFtpSettings::CBanEntry permanent, over;
        // A duration of -1 has no end. The other ban began 100 before now and lasted 99, so it
        // ended 1 before now and is just over.
        permanent.Name = u"10.0.0.1";
        permanent.StartTime = page->Now() - 100;
        permanent.Duration = -1;
        over.Name = u"10.0.0.2";
        over.StartTime = page->Now() - 100;
        over.Duration = 99;
        // Put straight into the page's settings to get both kinds without waiting. The page is
        // refreshed again before the last save, so that these two made-up bans are not sent to the
        // server.
        page->m_Settings.IpBans = {permanent, over};
        page->FillGrids();
        QCOMPARE(ips->rowCount(), 1);
        QCOMPARE(ips->item(0, 0)->text(), QString("10.0.0.1"));
        QCOMPARE(ips->item(0, 2)->text(), QString("Permanent"));

        // The later tests' refused logons lock and ban nothing.
        QVERIFY(page->Refresh());
        if (lock->isChecked()) lock->click();
        if (banIp->isChecked()) banIp->click();
        QVERIFY(page->Save());
    }

    // "Windows" alone refuses the server's own users; "Built-in" again
    // lets them on.
    void securityPageChoosesTheAccountKinds() {
        auto parent = std::make_shared<CPlainPage>();
        auto page = std::make_shared<CSecuritySettingsDialog>(Server());
        page->Parent = parent;
        QCOMPARE(page->GetName().ToNarrow(), std::string("Security"));
        QCOMPARE(page->GetImage(), 156);
        QWidget* form = Show(*page);
        QVERIFY(page->Refresh());
        auto* builtIn = Control<QRadioButton>(form, CSecuritySettingsDialog::kBuiltIn);
        auto* windows = Control<QRadioButton>(form, CSecuritySettingsDialog::kWindows);
        auto* both = Control<QRadioButton>(form, CSecuritySettingsDialog::kBoth);
        QVERIFY(builtIn->toolTip().contains("Use only Wexa FTP accounts created through Wexa FTP Administrator."));
        QVERIFY(windows->toolTip().contains(
            "Use only the system's own user accounts, checked by the system's password service."));
        QVERIFY(both->toolTip().contains("Use both system and Wexa FTP accounts."));
        // The account type keeps its stored name; the page names it as a Linux user knows it.
        QCOMPARE(windows->text(), QString("System accounts"));
        // Two names of any kind show "Both"; none shows no choice.
        const struct {
            std::vector<const char16_t*> kinds;
            int button;
        } shown[] = {
            {{u"Built-in", u"Windows"}, CSecuritySettingsDialog::kBoth},
            {{u"x", u"y"}, CSecuritySettingsDialog::kBoth},
            {{u"Built-in"}, CSecuritySettingsDialog::kBuiltIn},
            {{u"Windows"}, CSecuritySettingsDialog::kWindows},
            {{}, 0},
        };
        for (const auto& c : shown) {
            CPersistedSecuritySettings record;
            for (const char16_t* kind : c.kinds) record.AccountTypes.insert(TString(kind));
            QCOMPARE(CSecuritySettingsDialog::GetAccountTypeButton(record), c.button);
        }
        // Bob has logged on before this test, so the server must allow its own accounts, alone or
        // together with the system's.
        QVERIFY(builtIn->isChecked() || Control<QRadioButton>(form, CSecuritySettingsDialog::kBoth)->isChecked());
        saveScreenshot(form, "security-page.png");
        windows->click();
        QVERIFY(page->IsModified());
        QVERIFY(page->Save());
        std::string xml = m_instance.Read("Security.xml");
        // Both names are searched for, since a save that added the new kind and kept the old one
        // would otherwise pass.
        QVERIFY2(xml.find("Windows") != std::string::npos && xml.find("Built-in") == std::string::npos, xml.c_str());
        // Bob's right password is refused because he is one of the server's own users, and that
        // kind is now switched off.
        QVERIFY(RunPython(Logon("bob", "pw2")).contains("REFUSED"));
        builtIn->click();
        QVERIFY(page->Save());
        xml = m_instance.Read("Security.xml");
        QVERIFY2(xml.find("Built-in") != std::string::npos && xml.find("Windows") == std::string::npos, xml.c_str());
        QVERIFY(RunPython(Logon("bob", "pw2")).contains("LOGGED ON"));
        // Choosing and going back leaves nothing to save.
        windows->click();
        builtIn->click();
        // The page compares its choice with what was last saved and does not remember that
        // something was clicked.
        QVERIFY(!page->IsModified());
    }

    // With every answer 5 s late the window's timers run on, the tree
    // keeps its selection and the page host is disabled; Cancel ends it.
    void slowServerLeavesTheWindowResponsive() {
        QProcess proxy;
        proxy.start("/usr/bin/python3", {QString(SOURCE_DIR "/admin/pages/tests/delaying_proxy.py"),
                                         QString::number(m_instance.adminPort), "5"});
        // The proxy prints the port it listens on, so its first line also shows that it is ready.
        QVERIFY(proxy.waitForReadyRead(10000));
        const int port = proxy.readLine().trimmed().toInt();
        QVERIFY(port > 0);

        COptionsFrm frame;
        frame.show();
        auto page = std::make_shared<CGeneralServerPropertiesPage>(Server(port));
        auto other = std::make_shared<CPlainPage>();
        // The tree is built from this process-wide list, so it has to be filled before
        // RefreshItem.
        GetCategoryList() = {page, other};
        frame.RefreshItem(nullptr, COptionsPageWeak());
        QTreeWidgetItem* pageItem = frame.FindItemOfPage(page);
        QTreeWidgetItem* otherItem = frame.FindItemOfPage(other);
        QVERIFY(pageItem && otherItem);
        int ticks = 0;
        // Counts 100 ms ticks to show whether the event loop runs on: 5 seconds give about 50, and
        // the check asks for 35 to leave room for a slow machine.
        QTimer tick(&frame);
        connect(&tick, &QTimer::timeout, &frame, [&ticks] { ++ticks; });
        tick.start(100);

        bool noteShown = false, hostDisabled = false, treeKept = false, closeWaited = false;
        // Fires 1.5 seconds into the 5-second wait, while SelectItem below has not yet returned.
        // It may therefore write to the local variables by reference, which live on past that
        // call.
        QTimer::singleShot(1500, &frame, [&] {
            noteShown = requestwait::GetNote() && requestwait::GetNote()->isVisible();
            hostDisabled = !frame.GetPageHost()->isEnabled();
            // Selecting another page must be refused while the request is running. A real mouse
            // click on the same row follows, as it takes another way into the tree.
            treeKept = !frame.GetTree()->SelectItem(otherItem) && requestwait::IsWaiting();
            QTest::mouseClick(frame.GetTree()->viewport(), Qt::LeftButton, {},
                              frame.GetTree()->visualItemRect(otherItem).center());
            // The frame closes only once the page has its answer.
            frame.close();
            // Still visible right after close() means that the close was put off and not carried
            // out under the waiting page.
            closeWaited = frame.isVisible();
        });
        const auto start = Clock::now();
        frame.GetTree()->SelectItem(pageItem);  // the refused change inside reports a veto
        const auto took = Clock::now() - start;
        // Proves that the answer was really waited for: 4.5 seconds are the 5-second delay less
        // half a second of slack.
        QVERIFY(took >= std::chrono::milliseconds(4500));
        QVERIFY2(ticks >= 35, qPrintable(QString::number(ticks)));
        QVERIFY(noteShown);
        QVERIFY(hostDisabled);
        QVERIFY(treeKept);
        QVERIFY(closeWaited);
        // The close asked for during the wait is carried out afterwards, without a second call.
        QTRY_VERIFY_WITH_TIMEOUT(!frame.isVisible(), 5000);
        QCOMPARE(frame.GetTree()->GetSelectedItem(), pageItem);
        QVERIFY(frame.GetPageHost()->isEnabled());
        QVERIFY(!requestwait::GetNote());
        // The folder is filled in, so the late answer still reached the page although a close was
        // asked for in between.
        QVERIFY(!Control<QLineEdit>(page->GetPageWindow(), CGeneralServerPropertiesPage::kBaseDir)->text().isEmpty());

        // Cancel ends a read or a save long before the answer, and says
        // nothing: the user asked for it. The page keeps what it showed.
        m_dialogs.clear();
        // A message box that should not appear is answered instead of blocking the test, and its
        // text is kept for the check that there was none.
        AnswerDialogs("OK");
        auto* baseDir = Control<QLineEdit>(page->GetPageWindow(), CGeneralServerPropertiesPage::kBaseDir);
        const QString shown = baseDir->text();
        for (const char* step : {"refresh", "save"}) {
            // It repeats because the note may not be there at the first tick; ticks without a note
            // do nothing. The timer ends with each turn of the loop.
            QTimer cancel;
            connect(&cancel, &QTimer::timeout, &frame, [] {
                if (QWidget* note = requestwait::GetNote()) Control<QPushButton>(note, 2)->click();
            });
            cancel.start(100);
            const auto again = Clock::now();
            // A cancelled read and a cancelled save both report false.
            QVERIFY2(std::string(step) == "refresh" ? !page->Refresh() : !page->Save(), step);
            // Staying below 4.5 seconds shows that the call returned before the 5-second answer
            // could arrive.
            QVERIFY2(Clock::now() - again < std::chrono::milliseconds(4500), step);
            QVERIFY2(m_dialogs.isEmpty(), qPrintable(m_dialogs.join(" | ")));
            QCOMPARE(baseDir->text(), shown);
            QVERIFY(!requestwait::GetNote());
        }
        plib::CTaskDialog::SetShownHook({});
        // The list outlives this test, so the pages are taken out of it before the frame goes.
        GetCategoryList().clear();
        proxy.kill();
        // Waits for the end, as a QProcess should not be destroyed while its program is still
        // running.
        proxy.waitForFinished();
    }

    // A server reached over TLS with a certificate of no known issuer: it is
    // asked about once and pinned; the status stream then opens over TLS with that pin.
    void remoteServerOverTlsPinsTheAcceptedCertificate() {
        QProcess terminator;
        const int port = StartTerminator(terminator);
        QVERIFY(port > 0);
        // Worked out from the certificate file, so the question and the pin can be compared with
        // something that did not come over the connection.
        const std::string fingerprint =
            plib::CSslSocket::GetFileFingerprint(TString::FromUtf8(m_root + "/remote-cert.pem"));

        int asked = 0;
        std::string shown;
        // Takes the place of the question to the user and says yes. It refers to local variables,
        // so it must be unset before the test returns.
        SetCertificatePrompt([&](const plib::CInetAddress&, const CServerCertificate& certificate) {
            ++asked;
            shown = certificate.sha256Fingerprint;
            return true;
        });
        auto server = std::make_shared<CRegisteredWexaFtpServer>();
        // No address is set: the name carries host and port, and the key below is made from it.
        // Login and pin are both filed under this key.
        server->Name = TString::FromUtf8("127.0.0.2:" + std::to_string(port));
        const plib::CInetAddress key = CRegisteredWexaFtpServer::GetCacheKey(*server);
        {
            plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
            CRegisteredWexaFtpServer login;
            login.UserName = u"admin";
            login.Password = u"pw";
            (*cache)[key] = login;
        }
        auto node = std::make_shared<CTabbedServerPropertiesPage>(server, false);
        COptionsPageList children;
        // Loading the children makes the first connection, and that is where the certificate is
        // asked about.
        QVERIFY(node->LoadChildren(children));
        QCOMPARE(asked, 1);
        QCOMPARE(shown, fingerprint);
        {
            plib::CReadLocalLock<CAcceptedCertificateMap> map(AcceptedCertificateErrors());
            // The pin is filed under the fingerprint, so another certificate on the same address
            // would not match it.
            QVERIFY(map->count(key) && !map->at(key).empty() && map->at(key).begin()->first == fingerprint);
        }
        auto* status = dynamic_cast<CServerStatusPage*>(children.at(0).get());
        QVERIFY(status);
        Show(*status);
        QTRY_VERIFY_WITH_TIMEOUT(status->GetClient()->IsConnected(), 10000);
        // The server replays its latest log lines to a new monitor.
        QTRY_VERIFY_WITH_TIMEOUT(!status->GetLogView()->toPlainText().isEmpty(), 10000);
        // Destroys the status page, so the status pointer must not be used after this line. The
        // same node then connects again with the pin in place.
        children.clear();
        QVERIFY(node->LoadChildren(children));
        QCOMPARE(asked, 1);  // pinned: not asked again
        SetCertificatePrompt({});
        // The pages go before the terminator, so their connections are not cut from the other
        // side.
        children.clear();
        terminator.kill();
        terminator.waitForFinished();
    }

    // "Check" answers for a closed port at once and gives up on a silent one
    // within its bound; registering a TLS server, editing and removing it
    // change the file, and the certificate is asked about once and pinned.
    void serverListFollowsRegisterEditAndRemove() {
        const int closed = FreePort();
        {
            // An empty address opens the dialog for adding, with the usual port filled in; the
            // block further down passes a real address and gets the title for editing.
            CAddServerDialog dialog(nullptr, plib::CInetAddress(TString(), 0));
            dialog.show();
            QCOMPARE(dialog.windowTitle(), QString("Add Wexa FTP server"));
            QCOMPARE(Control<QLineEdit>(&dialog, CAddServerDialog::kPort)->text(), QString("10101"));
            Control<QLineEdit>(&dialog, CAddServerDialog::kAddress)->setText("127.0.0.1");
            Control<QLineEdit>(&dialog, CAddServerDialog::kPort)->setText(QString::number(closed));
            const auto start = Clock::now();
            Control<QPushButton>(&dialog, CAddServerDialog::kCheck)->click();
            const QString expected = QString("Could not connect to 127.0.0.1:%1").arg(closed);
            // The test of the address runs on a worker, so the result appears some time after the
            // click.
            QTRY_COMPARE_WITH_TIMEOUT(dialog.GetStatusText(), expected, 10000);
            QVERIFY(Clock::now() - start < std::chrono::seconds(10));
            saveScreenshot(&dialog, "add-server-dialog.png");
            // OK with an unreachable server asks; its default (No) keeps it open.
            m_dialogs.clear();
            // Unlike AnswerDialogs this looks for the default button, as the question here is
            // which one Enter would press. Its text is noted behind the question's own and then it
            // is clicked.
            plib::CTaskDialog::SetShownHook([this](QWidget* question) {
                QString text;
                for (auto* label : question->findChildren<QLabel*>()) text += label->text() + "\n";
                for (auto* button : question->findChildren<QPushButton*>()) {
                    if (button->isDefault()) {
                        m_dialogs << text + "default: " + button->text().remove('&');
                        button->click();
                        return;
                    }
                }
                question->close();
            });
            Control<QPushButton>(&dialog, CAddServerDialog::kOk)->click();
            // The address is tested first, so the question comes up later than the click on OK.
            QTRY_COMPARE_WITH_TIMEOUT(m_dialogs.size(), 1, 10000);
            QVERIFY2(m_dialogs[0].contains(
                         QString("Could not connect to \"127.0.0.1:%1\", add this server anyway?").arg(closed)),
                     qPrintable(m_dialogs[0]));
            QVERIFY(m_dialogs[0].endsWith("default: No"));
            QVERIFY(dialog.isVisible());
            plib::CTaskDialog::SetShownHook({});
        }
        {
            // A peer that never answers: the test gives up at its bound; in
            // the dialog it waits on the worker, and closing the dialog ends
            // it without a late result.
            int port = 0;
            std::vector<int> fillers;
            const int listener = SilentListener(port, fillers);
            QVERIFY(listener >= 0);
            const plib::CInetAddress silent(TString(u"127.0.0.1"), port);
            const auto start = Clock::now();
            QVERIFY(!TryConnectWithin(silent, 1000));
            const auto took = Clock::now() - start;
            // The lower bound matters as much as the upper: a refused connection would return at
            // once, so at least 900 ms show that the peer was really silent until the limit of
            // 1000 ms.
            QVERIFY2(took >= std::chrono::milliseconds(900) && took < std::chrono::seconds(5),
                     qPrintable(QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
            // The waits of 1200 ms and 600 ms below stay well under this limit, so the worker is
            // still trying when the dialog is closed.
            QCOMPARE(CAddServerDialog::kTestTimeoutMs, uint32_t(10000));
            // On the heap, so that it can be deleted at a chosen moment while the worker is still
            // waiting.
            auto* dialog = new CAddServerDialog(nullptr, silent);
            dialog->show();
            QCOMPARE(dialog->windowTitle(), QString("Edit remote server entry"));
            Control<QPushButton>(dialog, CAddServerDialog::kCheck)->click();
            const QString verifying = QString("Verifying address 127.0.0.1:%1").arg(port);
            QTRY_COMPARE_WITH_TIMEOUT(dialog->GetStatusText(), verifying, 5000);
            QTest::qWait(1200);
            QCOMPARE(dialog->GetStatusText(), verifying);
            const auto closing = Clock::now();
            dialog->reject();
            QTest::qWait(600);
            // The event loop ran on after the close, and no result was written into the dialog.
            QCOMPARE(dialog->GetStatusText(), verifying);
            delete dialog;
            // Less than 3 seconds shows that deleting the dialog does not sit out the rest of the
            // 10-second limit.
            QVERIFY(Clock::now() - closing < std::chrono::seconds(3));
            for (int fd : fillers) close(fd);
            close(listener);
        }

        // Two ends in front of the same instance, so that an entry can be edited from one working
        // address to another.
        QProcess first, second;
        const int firstPort = StartTerminator(first);
        const int secondPort = StartTerminator(second);
        QVERIFY(firstPort > 0 && secondPort > 0);
        const std::string fingerprint =
            plib::CSslSocket::GetFileFingerprint(TString::FromUtf8(m_root + "/remote-cert.pem"));
        const std::string file = m_root + "/user/WexaFtp/Admin/RegisteredWexaFtpServers.xml";
        COptionsFrm frame;
        // New pages go into this test's frame. The function refers to the local frame, so it is
        // cleared before the test returns.
        GetAddChildPageFunction() = [&frame](const COptionsPageWeak& parent, const COptionsPagePtr& page) {
            frame.AddChildPage(parent, page);
        };
        GetCategoryList().clear();

        const CMenuEntryList adding = GetAddServerMenuEntries();
        // The entry for creating a local server may be left out, so the one for a remote server is
        // taken from the end of the list and not by a fixed index.
        QVERIFY(!adding.empty() && adding.size() <= 2);
        QCOMPARE(ToQString(adding.back().Text), QString("Register remote Wexa FTP server"));
        QCOMPARE(ToQString(adding.back().Hint), QString("Add a new server to this list"));
        if (adding.size() == 2) {
            QCOMPARE(ToQString(adding[0].Text), QString("Create a new Wexa FTP server"));
            QCOMPARE(ToQString(adding[0].Hint), QString("Adds a new local Wexa FTP Server with separate databases for "
                                                         "users, virtual directories, ACLs, etc."));
        }

        const QString address = QString("127.0.0.2:%1").arg(firstPort);
        // Queued before RegisterRemoteServer, which blocks in its dialog; the timer fires in that
        // dialog's event loop. A check that fails in here leaves only the lambda and not the test.
        QTimer::singleShot(200, [firstPort] {
            auto* dialog = qobject_cast<CAddServerDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            Control<QLineEdit>(dialog, CAddServerDialog::kAddress)->setText("127.0.0.2");
            Control<QLineEdit>(dialog, CAddServerDialog::kPort)->setText(QString::number(firstPort));
            Control<QPushButton>(dialog, CAddServerDialog::kOk)->click();  // reachable: no question
        });
        COptionsPagePtr node = RegisterRemoteServer();
        QVERIFY(node);
        QCOMPARE(ToQString(node->GetName()), address);
        QVERIFY(frame.FindItemOfPage(node));
        // The entry has to be in the file already, not only in the tree, or the next start would
        // not know it.
        QVERIFY2(ReadFile(file).find("<Name>" + address.toStdString() + "</Name>") != std::string::npos,
                 ReadFile(file).c_str());
        // Not a local host name: the next start lists it among the registered servers.
        const COptionsPageList registered = BuildRegisteredServerPages();
        QCOMPARE(registered.size(), size_t(1));
        QCOMPARE(ToQString(registered[0]->GetName()), address);

        auto* server = dynamic_cast<CTabbedServerPropertiesPage*>(node.get());
        QVERIFY(server);
        auto entries = CTabbedServerPropertiesPage::ServerListEntries()(
            std::make_shared<CRegisteredWexaFtpServer>(), false, node);
        QCOMPARE(entries.size(), size_t(2));
        QCOMPARE(ToQString(entries[0].Text), QString("Edit this entry"));
        QCOMPARE(ToQString(entries[0].Hint), QString("Edit the address specified for this server"));
        QCOMPARE(ToQString(entries[1].Text), QString("Remove registration"));
        QCOMPARE(ToQString(entries[1].Hint), QString("Remove selected server from this list"));

        // Expanding the node reaches it over TLS: the certificate question
        // names the server and the fingerprint; Yes pins it.
        CRegisteredWexaFtpServer named;
        named.Name = FromQString(address);
        const plib::CInetAddress key = CRegisteredWexaFtpServer::GetCacheKey(named);
        {
            // The block ends the lock before LoadChildren needs the login.
            plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
            CRegisteredWexaFtpServer login;
            login.UserName = u"admin";
            login.Password = u"pw";
            (*cache)[key] = login;
        }
        // Sets the real questions, so the certificate question comes up as a message box and is
        // answered through the hook; the test before this one put a function in its place.
        InstallLoginPrompts();
        m_dialogs.clear();
        AnswerDialogs("Yes");
        COptionsPageList children;
        QVERIFY(server->LoadChildren(children));
        QCOMPARE(m_dialogs.size(), 1);
        QVERIFY2(m_dialogs[0].contains(address) && m_dialogs[0].contains(QString::fromStdString(fingerprint)),
                 qPrintable(m_dialogs[0]));
        {
            plib::CReadLocalLock<CAcceptedCertificateMap> map(AcceptedCertificateErrors());
            QVERIFY(map->count(key) && map->at(key).begin()->first == fingerprint);
        }
        children.clear();
        QVERIFY(server->LoadChildren(children));
        QCOMPARE(m_dialogs.size(), 1);  // pinned: not asked again
        children.clear();
        plib::CTaskDialog::SetShownHook({});
        CMenuEntryList menu = server->GetContextMenuEntries();
        // Finds a handler by its menu text. An unknown text gives an empty function, which is
        // false in a check and throws when called.
        auto entry = [&menu](const char* text) {
            for (const auto& e : menu)
                if (e.Text.ToNarrow() == text) return e.Handler;
            return std::function<void()>();
        };
        QVERIFY(entry("Register remote Wexa FTP server"));

        const QString edited = QString("127.0.0.2:%1").arg(secondPort);
        // The dialog must open with the stored address and port. Only the port is changed, to that
        // of the second terminator, which can be reached, so no question follows.
        QTimer::singleShot(200, [firstPort, secondPort] {
            auto* dialog = qobject_cast<CAddServerDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), QString("Edit remote server entry"));
            QCOMPARE(Control<QLineEdit>(dialog, CAddServerDialog::kAddress)->text(), QString("127.0.0.2"));
            QCOMPARE(Control<QLineEdit>(dialog, CAddServerDialog::kPort)->text(), QString::number(firstPort));
            Control<QLineEdit>(dialog, CAddServerDialog::kPort)->setText(QString::number(secondPort));
            Control<QPushButton>(dialog, CAddServerDialog::kOk)->click();
        });
        entry("Edit this entry")();
        // The same page object carries the new name, so the node is renamed in place and not
        // replaced by another.
        QCOMPARE(ToQString(node->GetName()), edited);
        QCOMPARE(frame.FindItemOfPage(node)->text(0), edited);
        std::string stored = ReadFile(file);
        QVERIFY2(stored.find("<Name>" + edited.toStdString() + "</Name>") != std::string::npos, stored.c_str());
        // The old name is gone, which shows that the entry was changed and not added a second
        // time.
        QVERIFY(stored.find("<Name>" + address.toStdString() + "</Name>") == std::string::npos);

        m_dialogs.clear();
        AnswerDialogs("Yes");
        entry("Remove registration")();
        plib::CTaskDialog::SetShownHook({});
        QCOMPARE(m_dialogs.size(), 1);
        QVERIFY2(m_dialogs[0].contains(QString("Are you sure you want to remove \"%1\" from this list?").arg(edited)),
                 qPrintable(m_dialogs[0]));
        // The local pointer still keeps the page alive, so it can be looked up although the tree
        // and the list have let it go.
        QVERIFY(!frame.FindItemOfPage(node));
        QVERIFY(GetCategoryList().empty());
        stored = ReadFile(file);
        // Looks for the bare address and not for its tag, so no other trace of the entry may be
        // left in the file.
        QVERIFY2(stored.find(edited.toStdString()) == std::string::npos, stored.c_str());
        GetAddChildPageFunction() = nullptr;
        // The prompts hold for the whole process, so both are unset here.
        SetCredentialsPrompt({});
        SetCertificatePrompt({});
        for (QProcess* terminator : {&first, &second}) {
            terminator->kill();
            terminator->waitForFinished();
        }
    }
};

// Creates the QApplication and runs the private slots. The moc output is included below because
// the class with Q_OBJECT stands in a source file and not in a header.
QTEST_MAIN(MonitoringPagesWindowTest)
#include "MonitoringPagesWindowTest.moc"
