// The permissions page in its host, against a real server instance behind a
// request-counting proxy: the page finds the running server, shows a
// folder's ACL, and an edit with Apply reaches the instance's file and a real
// FTP client. Offscreen; under Xvfb for the picture.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <fstream>

#include "admin/connections/tests/TestSupport.h"
#include "admin/connections/tests/WindowTestSupport.h"
#include "admin/shell/kit/ControlIds.h"
#include "platform/sys/Xml.h"
#include "propsheet/host/PropertySheetHost.h"

using namespace testsupport;
using namespace windowtest;
namespace fs = std::filesystem;

namespace {

// The client's outcome ("ok" or the server's reply) begins with the code.
bool Replied(const std::string& outcome, const char* code) {
    // rfind with position 0 is a prefix test: "550 Access denied" matches "550", while a reply
    // that has the digits further on does not.
    if (outcome.rfind(code, 0) == 0) return true;
    qWarning("expected %s, got: %s", code, outcome.c_str());
    return false;
}

// Compares the whole text of column 0 and returns the first match at or after the given row, or
// -1. Rows without an item there are passed over.
int FindRow(QTableWidget* grid, const QString& text, int from = 0) {
    for (int row = from; row < grid->rowCount(); ++row)
        if (grid->item(row, 0) && grid->item(row, 0)->text() == text) return row;
    return -1;
}

// Sends a real mouse click instead of setting the check state, so a read-only cell can show that
// it ignores the user. visualItemRect is in viewport coordinates, hence the viewport as target.
void ClickCell(QTableWidget* grid, int row, int column) {
    const QRect rect = grid->visualItemRect(grid->item(row, column));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, rect.center());
}

}  // namespace

// Qt Test runs the slots in the order they are declared, and later ones build on earlier ones: the
// login test stores the password that lets the others open the page without a prompt, and the list
// saved by the edit test is what the multi-item and removal tests start from.
class PropSheetWindowTest : public QObject {
    Q_OBJECT

    Instance m_instance;
    // m_sub has no trailing slash; the ACL names in Acls.xml do, so the XPath queries add it.
    std::string m_root, m_sub, m_requestLog;
    QProcess m_proxy;
    int m_proxyPort = 0;

    // Counts the log lines that begin with the given text. "GET " takes in every GET, while the
    // space that ends "GET /security/acl/ " keeps longer paths out. The log grows over the whole
    // run, so a test either takes a count beforehand or has to include what earlier slots sent.
    int CountRequests(const std::string& start) {
        std::ifstream in(m_requestLog);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.rfind(start, 0) == 0 ? 1 : 0;
        return n;
    }

    // Opens the host on the paths, on the extension's page.
    std::unique_ptr<CPropertySheetHost> OpenHost(const std::vector<std::string>& paths) {
        auto host = std::make_unique<CPropertySheetHost>();
        std::string error;
        if (!host->Load(std::string(getenv("WEXA_BIN_DIR")) + "/libWexaFtpPropertySheet.so", error) ||
            !host->Open(paths, error)) {
            qWarning("%s", error.c_str());
            return nullptr;
        }
        host->show();
        // Tab 0 is the host's General page, so 1 is the first page of the extension. If the page
        // refuses, the host switches back, and callers have to check the index themselves.
        host->GetTabs()->setCurrentIndex(1);
        return host;
    }

    // Gives null as long as the page has not been opened, which the login test uses as proof that
    // a cancelled prompt built nothing.
    QTableWidget* Grid(CPropertySheetHost& host) { return Control<QTableWidget>(host.GetPages().at(0), 1002); }

    // "Add entry" from the grid's menu, then the name picked in the picker.
    void AddEntry(QTableWidget* grid, bool group, const QString& name) {
        // Armed before the menu entry is chosen, because the picker is modal and has to be
        // answered while it is open.
        WhenModalShows(1062, [group, name](QWidget* dialog) {
            if (group) Control<QRadioButton>(dialog, 1082)->click();
            auto* list = Control<QListWidget>(dialog, 1062);
            auto found = list->findItems(name, Qt::MatchExactly);
            // A failed QVERIFY leaves only this lambda, not the test, so callers also wait for the
            // new row in the grid.
            QVERIFY(!found.isEmpty());
            found.front()->setSelected(true);
            Control<QPushButton>(dialog, 1)->click();
        });
        ChooseFromGridMenu(grid, "Add entry");
    }

    // Opens the grid's context menu and chooses the entry.
    void ChooseFromGridMenu(QTableWidget* grid, const QString& text) {
        // The handler is set up first and acts once the menu is the active popup. It makes the
        // entry current and presses Return, as a keyboard user would; an unknown text leaves no
        // active action and fails the check.
        WhenShown([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }, [text](QWidget* popup) {
            auto* menu = qobject_cast<QMenu*>(popup);
            for (QAction* a : menu->actions())
                if (a->text() == text) menu->setActiveAction(a);
            QVERIFY(menu->activeAction());
            QTest::keyClick(menu, Qt::Key_Return);
        });
        // Emits the grid's signal by name, so the menu opens without a simulated right click.
        QMetaObject::invokeMethod(grid, "customContextMenuRequested", Q_ARG(QPoint, QPoint(5, 5)));
    }

    // Runs one ftplib command inside "sub" from a separate Python process and returns "ok" or the
    // server's reply. Connect and login stand outside the try block: if they fail, the result is a
    // traceback, which matches none of the expected prefixes.
    std::string Ftp(const char* user, const char* password, const char* command) {
        QProcess python;
        // The port fills %1 first; the three-argument arg then fills %2 to %4 in one pass, so a
        // percent sign in the command is not taken for a placeholder. The command is inserted as
        // Python source, quotes included.
        const QString script = QString(
            "import ftplib, io, sys\n"
            "f = ftplib.FTP()\n"
            "f.connect('127.0.0.1', %1, timeout=20)\n"
            "f.login('%2', '%3')\n"
            "try:\n"
            "    f.cwd('sub')\n"
            "    %4\n"
            "    print('ok')\n"
            "except ftplib.all_errors as e:\n"
            "    print(str(e))\n"
            "f.quit()\n").arg(m_instance.ftpPort).arg(user, password, command);
        python.start("/usr/bin/python3", {"-c", script});
        // Longer than the client's 20 second socket timeout, so a stalled connection is reported
        // by the client itself.
        python.waitForFinished(30000);
        return python.readAllStandardOutput().trimmed().toStdString() + python.readAllStandardError().toStdString();
    }

private slots:
    void initTestCase() {
        m_root = MakeTempDir("wexa-propsheet-");
        UseDataFoldersUnder(m_root);  // an empty machine folder: no local instances
        QVERIFY(m_instance.Start());
        m_sub = m_instance.root + "/files/sub";
        fs::create_directories(m_sub);
        WriteFile(m_sub + "/readme.txt", "hello");
        m_requestLog = m_root + "/requests.log";
        const char* source = getenv("WEXA_SOURCE_DIR");
        QVERIFY(source);
        m_proxy.start("/usr/bin/python3", {QString(source) + "/admin/pages/tests/counting_proxy.py",
                                           QString::number(m_instance.adminPort), QString::fromStdString(m_requestLog)});
        // The proxy's first output line is its port, so waiting for output also waits until it is
        // known. toInt gives 0 for anything that is not a number, which the check below catches.
        QVERIFY(m_proxy.waitForReadyRead(10000));
        m_proxyPort = m_proxy.readLine().trimmed().toInt();
        QVERIFY(m_proxyPort > 0);
        // The first registered server does not run; the second, whose
        // password is not remembered, is the instance behind the proxy.
        const int dead = FreePort();
        // The second item has a user name but no password, and that is what brings up the prompt
        // in the login test.
        WriteFile(m_root + "/user/WexaFtp/Admin/RegisteredWexaFtpServers.xml",
                  "<Items><Item><Name>127.0.0.1:" + std::to_string(dead) +
                      "</Name><UserName>admin</UserName><Password>pw</Password></Item>"
                      "<Item><Name>127.0.0.1:" + std::to_string(m_proxyPort) +
                      "</Name><UserName>admin</UserName></Item></Items>");
    }

    void cleanupTestCase() {
        // The proxy is stopped and waited for before m_root is removed, since its request log lies
        // in that folder.
        m_proxy.kill();
        m_proxy.waitForFinished();
        m_instance.Stop();
        fs::remove_all(m_root);
    }

    // Without a password the login prompt asks; cancelled, the sheet stays
    // on the page it showed; answered, the page opens and the password is
    // remembered as asked.
    void loginPromptDecidesWhetherThePageOpens() {
        // Built by hand instead of through OpenHost, which would switch to the page at once; here
        // the state has to be seen before and after each attempt.
        auto host = std::make_unique<CPropertySheetHost>();
        std::string error;
        QVERIFY(host->Load(std::string(getenv("WEXA_BIN_DIR")) + "/libWexaFtpPropertySheet.so", error));
        QVERIFY2(host->Open({m_sub}, error), error.c_str());
        host->show();
        bool prompted = false;
        WhenModalShows(2007, [&prompted](QWidget* dialog) {
            prompted = true;
            // The name comes from the UserName of the registered server, so the user has to type
            // only the password.
            QCOMPARE(Control<QLineEdit>(dialog, 2007)->text(), QString("admin"));
            Control<QPushButton>(dialog, 2)->click();
        });
        host->GetTabs()->setCurrentIndex(1);
        QVERIFY(prompted);
        // The refusal travels back through the host: the page answers PSN_SETACTIVE with the id of
        // the page it came from, and the sheet returns to tab 0.
        QCOMPARE(host->GetTabs()->currentIndex(), 0);
        QVERIFY(!Grid(*host));
        // Nothing may be fetched through the proxy before the user has given a password.
        QCOMPARE(CountRequests("GET "), 0);

        WhenModalShows(2007, [](QWidget* dialog) {
            Control<QLineEdit>(dialog, 2008)->setText("pw");
            // Ticking this has the password stored; without it the later slots would meet the
            // prompt with no handler armed.
            Control<QCheckBox>(dialog, 1096)->setChecked(true);
            Control<QPushButton>(dialog, 1)->click();
        });
        host->GetTabs()->setCurrentIndex(1);
        QCOMPARE(host->GetTabs()->currentIndex(), 1);
        QVERIFY(Grid(*host));
        const std::string servers = ReadFile(m_root + "/user/WexaFtp/Admin/RegisteredWexaFtpServers.xml");
        QVERIFY2(servers.find("EncPassword") != std::string::npos, servers.c_str());
    }

    void pageShowsTheFoldersAcl() {
        auto host = OpenHost({m_sub});
        QVERIFY(host);
        QCOMPARE(host->GetTabs()->tabText(1), QString("Wexa FTP Server"));
        QCOMPARE(host->GetTabs()->currentIndex(), 1);
        QTableWidget* grid = Grid(*host);
        QVERIFY(grid);
        // The log starts with the proxy, so the two requests include those of the login test. The
        // number holds only when that slot ran before this one and no other did.
        QCOMPARE(CountRequests("GET /security/acl/ "), 2);
        // The folder has no list of its own: the instance's files folder's
        // entry shows inherited, read-only.
        QCOMPARE(grid->item(0, 0)->text(), QString("Inherited:"));
        QCOMPARE(grid->item(1, 0)->text(), QString("admin"));
        // A block is a name row followed by one row for each right, with Allow in column 1 and
        // Deny in column 2. The name is on row 1 here, so rows 2 and 3 are its read and write.
        QCOMPARE(grid->item(2, 1)->checkState(), Qt::Checked);
        QCOMPARE(grid->item(3, 1)->checkState(), Qt::Checked);
        // Clicks Deny on the inherited read row: the box must stay empty and Apply must stay
        // disabled.
        ClickCell(grid, 2, 2);
        QCOMPARE(grid->item(2, 2)->checkState(), Qt::Unchecked);
        QVERIFY(!host->GetApplyButton()->isEnabled());
        QVERIFY(Control<QCheckBox>(host->GetPages().at(0), 1065)->isChecked());
        // The extension object and its page are still alive here, so the library has to refuse
        // unloading. The change to S_OK after ReleaseExtension shows that the host gave back what
        // it held.
        QCOMPARE(host->CanUnloadNow(), wexashell::S_FALSE);
        host->ReleaseExtension();
        QCOMPARE(host->CanUnloadNow(), wexashell::S_OK);
    }

    void editAndApplyReachTheInstanceAndAnFtpClient() {
        // The baseline: bob cannot write before the edit, so the different replies further down
        // are the effect of the saved list.
        QVERIFY(Replied(Ftp("bob", "pw2", "f.storbinary('STOR before.txt', io.BytesIO(b'x'))"), "550"));
        auto host = OpenHost({m_sub});
        QVERIFY(host);
        QTableWidget* grid = Grid(*host);
        AddEntry(grid, true, "Everyone");
        QTRY_VERIFY(FindRow(grid, "Everyone") >= 0);
        AddEntry(grid, false, "bob");
        QTRY_VERIFY(FindRow(grid, "bob") >= 0);
        QVERIFY(host->GetApplyButton()->isEnabled());
        // Both rows are looked up after the second entry is in, because a new block can shift the
        // rows of the other.
        const int everyone = FindRow(grid, "Everyone"), bob = FindRow(grid, "bob");
        ClickCell(grid, everyone + 1, 1);  // Allow read
        ClickCell(grid, everyone + 2, 1);  // Allow write
        ClickCell(grid, bob + 2, 1);       // Allow write, then Deny write clears it
        ClickCell(grid, bob + 2, 2);
        QCOMPARE(grid->item(bob + 2, 1)->checkState(), Qt::Unchecked);
        QCOMPARE(grid->item(bob + 2, 2)->checkState(), Qt::Checked);

        // Taken before Apply so that the difference counts this save alone. The two comparisons
        // together say that one PUT was sent and that it, like all before it, went to
        // /security/acl/.
        const int puts = CountRequests("PUT ");
        QVERIFY(host->Apply());
        QCOMPARE(CountRequests("PUT "), puts + 1);
        QCOMPARE(CountRequests("PUT /security/acl/ "), puts + 1);
        QVERIFY(!host->GetApplyButton()->isEnabled());
        // The instance's file holds the folder's own list.
        plib::CXmlDocument acls(plib::TString(m_instance.folder + "/Acls.xml"));
        const std::string item = "//Item[Name='" + m_sub + "/']";
        QCOMPARE(acls.SelectNodes(plib::TString(item + "/Entries[Name='bob']/Access")).size(), size_t(1));
        // Deny write alone is stored as -2; Allow read together with Allow write, as set for
        // Everyone, is stored as 3.
        QCOMPARE(acls.SelectNodes(plib::TString(item + "/Entries[Name='bob']/Access"))[0].GetText().ToNarrow(),
                 std::string("-2"));
        QCOMPARE(acls.SelectNodes(plib::TString(item + "/GroupEntries[Name='Everyone']/Access"))[0].GetText().ToNarrow(),
                 std::string("3"));
        // After the save the frame shows the stored list: own blocks first.
        QCOMPARE(grid->item(0, 0)->text(), QString("Everyone"));

        // The server applies it: bob may read but not write there; another
        // member of Everyone may write.
        QVERIFY(Replied(Ftp("bob", "pw2", "f.storbinary('STOR denied.txt', io.BytesIO(b'x'))"), "451 Access to /sub/denied.txt denied"));
        QVERIFY(Replied(Ftp("bob", "pw2", "f.retrbinary('RETR readme.txt', lambda b: None)"), "ok"));
        QVERIFY(Replied(Ftp("admin", "pw", "f.storbinary('STOR allowed.txt', io.BytesIO(b'x'))"), "ok"));
        QVERIFY(fs::exists(m_sub + "/allowed.txt"));
        QVERIFY(!fs::exists(m_sub + "/denied.txt"));
    }

    void severalItemsShareTheFirstItemsListOnSave() {
        // The new folder has no list of its own, while "sub" kept the one saved by the previous
        // test. That difference is what makes the grid show its two notes.
        fs::create_directories(m_instance.root + "/files/other");
        auto host = OpenHost({m_sub, m_instance.root + "/files/other"});
        QVERIFY(host);
        QTableWidget* grid = Grid(*host);
        QCOMPARE(grid->item(0, 0)->text(), QString("Multiple items with different permissions selected."));
        QCOMPARE(grid->item(1, 0)->text(), QString("Their settings will be overridden with the ones specified here."));

        // One edit (a new owner), and both get the first item's own list.
        WhenModalShows(1084, [](QWidget* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("Select owner"));
            auto found = Control<QListWidget>(dialog, 1084)->findItems("bob", Qt::MatchExactly);
            QVERIFY(!found.isEmpty());
            found.front()->setSelected(true);
            Control<QPushButton>(dialog, 1)->click();
        });
        Control<QPushButton>(host->GetPages().at(0), 1039)->click();
        // Choosing the owner adds a row to the grid and counts as a change, so Apply becomes
        // available without any click on a right.
        QTRY_VERIFY(FindRow(grid, "File owner: user 'bob'") >= 0);
        QVERIFY(host->GetApplyButton()->isEnabled());
        QVERIFY(host->Apply());
        plib::CXmlDocument acls(plib::TString(m_instance.folder + "/Acls.xml"));
        // Only the owner was edited, yet both folders must also carry -2 for bob and 3 for
        // Everyone: the save writes the complete list of the first item to each selected path, not
        // just the change.
        for (const std::string& path : {m_sub + "/", m_instance.root + "/files/other/"}) {
            const std::string item = "//Item[Name='" + path + "']";
            auto owner = acls.SelectNodes(plib::TString(item + "/Owner/Name"));
            QCOMPARE(owner.size(), size_t(1));
            QCOMPARE(owner[0].GetText().ToNarrow(), std::string("bob"));
            QCOMPARE(acls.SelectNodes(plib::TString(item + "/Entries[Name='bob']/Access"))[0].GetText().ToNarrow(),
                     std::string("-2"));
            QCOMPARE(acls.SelectNodes(plib::TString(item + "/GroupEntries[Name='Everyone']/Access"))[0].GetText().ToNarrow(),
                     std::string("3"));
        }
        // The two now have the same list: no notes.
        QCOMPARE(grid->item(0, 0)->text(), QString("File owner: user 'bob'"));
    }

    void removingAnEntryAsksFirst() {
        auto host = OpenHost({m_sub});
        QVERIFY(host);
        QTableWidget* grid = Grid(*host);
        // bob's block comes from the list saved by the edit test, so this slot fails when run
        // alone.
        const int bob = FindRow(grid, "bob");
        QVERIFY(bob >= 0);
        grid->selectRow(bob + 1);  // a row of the block is enough
        // The removal waits for the answer to a question, so the handler that clicks control 6 is
        // armed before the menu entry is chosen.
        WhenModalShows(6, [](QWidget* question) { Control<QPushButton>(question, 6)->click(); });
        ChooseFromGridMenu(grid, "Remove selected entries");
        QTRY_COMPARE(FindRow(grid, "bob"), -1);
        QVERIFY(FindRow(grid, "Everyone") >= 0);
        QVERIFY(host->Apply());
        plib::CXmlDocument acls(plib::TString(m_instance.folder + "/Acls.xml"));
        const std::string item = "//Item[Name='" + m_sub + "/']";
        // The saved file must lose bob's entry and keep the one for Everyone, which shows that
        // only the selected block was removed.
        QVERIFY(acls.SelectNodes(plib::TString(item + "/Entries[Name='bob']")).empty());
        QCOMPARE(acls.SelectNodes(plib::TString(item + "/GroupEntries[Name='Everyone']")).size(), size_t(1));
    }

    void registrationStartsTheHostWithTheFiles() {
        const QString host = QString(getenv("WEXA_BIN_DIR")) + "/WexaFtpPropertySheetHost";
        // Runs the real program as a child process, so its exit code is checked too: main returns
        // 0 only when the library reports S_OK.
        QCOMPARE(QProcess::execute(host, {"--register"}), 0);
        const std::string script = m_root + "/xdg/nautilus/scripts/Wexa FTP Server";
        const std::string text = ReadFile(script);
        // The script names the program by its resolved path, so the expected path is made
        // canonical as well, in case the binary folder is reached through a symlink.
        QVERIFY2(text.find(fs::canonical(host.toStdString()).string()) != std::string::npos, text.c_str());
        // "--" ends option parsing in the host's main, so a selected file called "--register" is
        // taken as a path, and the quoted "$@" keeps a name with spaces in one argument.
        QVERIFY(text.find("-- \"$@\"") != std::string::npos);
        QVERIFY(fs::exists(m_root + "/xdg/applications/wexaftp-propertysheet.desktop"));
        QVERIFY(fs::exists(m_root + "/xdg/kio/servicemenus/wexaftp-permissions.desktop"));
        QCOMPARE(QProcess::execute(host, {"--unregister"}), 0);
        QVERIFY(!fs::exists(script));
    }

    // The page under Xvfb, for people (build/screenshots).
    void screenshotOfThePage() {
        const char* dir = getenv("WEXA_SCREENSHOT_DIR");
        // The picture is made only on request; without the variable the slot counts as skipped,
        // not failed.
        if (!dir) QSKIP("no screenshot folder");
        // Run alone: the first page of the process asks for the password.
        WhenModalShows(2007, [](QWidget* dialog) {
            Control<QLineEdit>(dialog, 2008)->setText("pw");
            Control<QPushButton>(dialog, 1)->click();
        });
        auto host = OpenHost({m_sub});
        QVERIFY(host);
        // The window has to be on screen, and the short wait gives the page time to paint, before
        // grab copies it. The folder is created first because save does not create missing ones.
        QVERIFY(QTest::qWaitForWindowExposed(host.get()));
        QTest::qWait(300);
        QDir().mkpath(dir);
        QVERIFY(host->grab().save(QString(dir) + "/propsheet-permissions-page.png"));
    }
};

// Supplies main with a QApplication and runs the slots. The class is declared in this source file,
// so the moc output has to be included after it.
QTEST_MAIN(PropSheetWindowTest)
#include "PropSheetWindowTest.moc"
