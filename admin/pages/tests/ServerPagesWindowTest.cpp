// The server properties, connection restrictions and SITE commands pages
// against a real server instance run by the service, on the offscreen
// platform (and under Xvfb for the screenshots): each page is filled from
// the instance, edited and saved; the instance's files and a real FTP
// client show the effect.
#include <cstdio>

#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include "admin/connections/RegisteredServer.h"
#include "admin/connections/tests/TestSupport.h"
#include "admin/dialogs/AclEditorDialog.h"
#include "admin/dialogs/AddSiteCommandDialog.h"
#include "admin/pages/BrowseForFolder.h"
#include "admin/pages/GeneralServerPropertiesPage.h"
#include "admin/pages/IpRestrictionsPage.h"
#include "admin/pages/SiteCommandsPage.h"
#include "admin/pages/TabbedResourcePage.h"
#include "admin/shell/instances/LocalInstances.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/sys/Xml.h"
#include "service/ServiceControl.h"

using plib::TString;
using namespace testsupport;
namespace fs = std::filesystem;
namespace sc = servicecontrol;

namespace {

// Temporary directory that holds the instance's data, the runtime directory and the served files.
// It is set in initTestCase and removed in cleanupTestCase, and the path helpers below are built
// on it, so they give usable paths only between those two.
std::string g_root;
int g_adminPort = 0;
int g_ftpPort = 0;

// The name joins type and port, so Point("Plain FTP", 2121) is stored as "Plain FTP:2121". The
// access point test builds the same name to find its record, so both must change together. The
// address is the loopback one, which is why rules such as 127.0.0.* apply to the client in RunFtp.
std::string Point(const std::string& type, int port) {
    return "<Item><Name>" + type + ":" + std::to_string(port) + "</Name><Type>" + type +
           "</Type><IpAddress>127.0.0.1</IpAddress><Port>" + std::to_string(port) + "</Port></Item>";
}

std::string Files() { return g_root + "/files"; }
// The 100 in the path is the instance id, which must match the one initTestCase writes to
// Instances.xml.
std::string InstanceFile(const char* name) { return g_root + "/common/WexaFtp/Server/100/" + name; }

// The texts of the nodes an XPath selects in one of the instance's files.
std::vector<std::string> Stored(const char* file, const std::string& xpath) {
    // The file is parsed afresh on each call, so the result is what is on disk and not what a page
    // holds. There is no waiting here, so a check right after Save relies on the file being
    // written by the time Save returns. An XPath that matches nothing gives an empty list, which
    // some tests use to show that an element was not stored.
    plib::CXmlDocument doc{TString(InstanceFile(file))};
    std::vector<std::string> out;
    for (auto& node : doc.SelectNodes(TString(xpath))) out.push_back(node.GetText().ToNarrow());
    return out;
}

// The cast gives null when the id is unknown or belongs to a widget of another class. Most callers
// use the result at once, so the id and W must both match the form. The same id can mean different
// controls on different pages: 1095 is the inherit box on the restrictions page and the grid on
// the commands page.
template <class W>
W* Control(QWidget* form, int id) {
    return qobject_cast<W*>(plib::GetDlgItem(form, id));
}

// What the python FTP client printed; its last line is "OK" or the error.
std::string RunFtp(const std::string& user, const std::string& password, const std::string& commands) {
    // The commands are pasted into the body of the Python "try", so each line must be indented by
    // two spaces and end with a newline. User, password and commands go in as they are, so they
    // must not upset the single-quoted Python strings around them. The welcome text is printed
    // before the logon, so it appears even when the logon is refused.
    const std::string script = "import ftplib,sys\n"
                               "try:\n"
                               "  f=ftplib.FTP()\n"
                               "  f.connect('127.0.0.1'," + std::to_string(g_ftpPort) + ",timeout=20)\n"
                               "  print(f.getwelcome())\n"
                               "  f.login('" + user + "','" + password + "')\n" + commands +
                               "  f.quit()\n"
                               "  print('OK')\n"
                               "except Exception as e:\n"
                               "  print('ERROR', e)\n";
    const std::string path = g_root + "/client.py";
    WriteFile(path, script);
    std::string out;
    // Standard error is merged into the output, so a Python failure outside the "try" shows up in
    // the test's message too. If the client cannot be started the result is empty, and it then
    // holds neither "OK" nor "ERROR", so checks for success and for refusal both fail.
    if (FILE* p = popen(("/usr/bin/python3 " + path + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// The in-place editor open in the grid.
QLineEdit* CellEditor(QTableWidget* grid) {
    // Qt places an item view's editors under its viewport. An editor that was just closed can
    // still be there, hidden and waiting to be deleted, so only a visible one counts. Null means
    // that no cell is being edited.
    for (auto* edit : grid->viewport()->findChildren<QLineEdit*>()) {
        if (edit->isVisible()) return edit;
    }
    return nullptr;
}

// Only the name is set, since it is what identifies the record. The page reads the rest from the
// instance when it is filled, just as the tests for bob and the groups pass records that hold
// nothing but a name.
CRuntimeServerSettings Settings() {
    CRuntimeServerSettings settings;
    settings.Name = CPersistedWexaFtpSettings::GetSettingsName();
    return settings;
}

// Balloons are top-level windows of their own, so they are not found under the form. The text of
// the first visible one is returned, which is why tests call CloseBalloons before they provoke the
// next. With none open the result is an empty string, so QTRY_COMPARE can poll until the balloon
// appears.
QString OpenBalloonText() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "TLHBalloonParent" && w->isVisible()) return w->property("balloonText").toString();
    }
    return QString();
}

// Closing is followed by a wait until the count is back at 0, so that a later OpenBalloonText
// cannot pick up an old text. If the wait times out, the macro marks the test as failed but
// returns only from this function, and the caller goes on.
void CloseBalloons() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "TLHBalloonParent") w->close();
    }
    QTRY_COMPARE(plib::OpenBalloonCount(), 0);
}

// Runs f on the modal dialog of type D once it is shown.
template <class D, class F>
void WhenShown(F f) {
    // Call this before the action that opens the dialog, because a modal dialog blocks that action
    // until it closes. The timer then fires inside the dialog's own event loop. While another
    // widget or none is the active modal one, it arms itself again with a copy of f. So f has to
    // close the dialog, or the blocked call does not return, and what it captures by reference
    // must live until then.
    QTimer::singleShot(0, [f] {
        auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
        if (!dialog) {
            WhenShown<D>(f);
            return;
        }
        f(dialog);
    });
}

// The task dialogs shown while the hook is installed: their texts, and the
// common button with the given caption clicked.
struct CTaskDialogAnswer {
    // The hook is one global slot and captures this object. Keep the object alive while the
    // dialogs of interest are shown, and let only one exist at a time, since a second would
    // replace the first one's hook and clear it when destroyed. The tests use inner blocks for
    // that.
    explicit CTaskDialogAnswer(const QString& button) {
        plib::CTaskDialog::SetShownHook([this, button](QWidget* dialog) {
            QString text;
            for (auto* label : dialog->findChildren<QLabel*>()) text += label->text() + "\n";
            Texts.push_back(text);
            // The named button, else OK (a message that only informs).
            for (const QString& caption : {button, QString("OK")}) {
                // The "&" that marks a shortcut is removed before comparing, so "&Yes" matches
                // "Yes". With the answer "Yes", a question is answered in the first pass; an error
                // message that offers only OK has no match there and is closed in the second. The
                // return follows the click at once because the click may end the dialog, whose
                // buttons should not be walked any further.
                for (auto* b : dialog->findChildren<QPushButton*>()) {
                    if (b->text().remove('&') == caption) {
                        b->click();
                        return;
                    }
                }
            }
        });
    }
    // An empty function removes the hook, so that no later dialog calls into an object that is
    // gone.
    ~CTaskDialogAnswer() { plib::CTaskDialog::SetShownHook({}); }
    // One entry for each dialog in the order shown, each with the texts of all its labels, so the
    // size also tells how many dialogs appeared.
    std::vector<QString> Texts;
};

// A user's record on the two tabs of this file's pages.
class CUserTabs : public CTabbedResourcePage<CPersistedUser> {
public:
    // Both sub pages get the same server and the same user, so they edit two parts of one record.
    // The tabbed page around them does the loading and saving for both.
    CUserTabs(CServerEntry server, const CPersistedUser& user) : CTabbedResourcePage(server, user) {
        AddSubPage(std::make_shared<CIpRestrictionsPage<CPersistedUser>>(server, user, TString(u"Note.")));
        AddSubPage(std::make_shared<CSiteCommandsPage<CPersistedUser>>(server, user));
    }
};

}  // namespace

class ServerPagesWindowTest : public QObject {
    Q_OBJECT

    CServerEntry m_server;

    // The same record serves all pages. The test for a remote server changes a copy of it, so that
    // the other tests still work on a local instance.
    CServerEntry Server() { return m_server; }

    // The page's form, shown and filled from the instance.
    template <class P>
    QWidget* Open(P& page) {
        // The window has to exist before it can be shown or filled. It is shown because CellEditor
        // accepts only visible editors, and a child of a hidden form never counts as visible.
        page.CreatePageWindow();
        QWidget* form = page.GetPageWindow();
        form->resize(900, 640);
        form->show();
        page.Reload();
        return form;
    }

    static void saveScreenshot(QWidget* widget, const char* name) {
        // Without WEXA_SCREENSHOT_DIR nothing happens, so an ordinary run neither waits nor writes
        // pictures. The function is static so that the dialog callbacks, which do not capture the
        // test object, can call it as well. The short wait lets pending layout and painting finish
        // before the grab.
        const char* dir = getenv("WEXA_SCREENSHOT_DIR");
        if (!dir) return;
        QDir().mkpath(dir);
        QTest::qWait(200);
        widget->grab().save(QString(dir) + "/" + name);
    }

private slots:
    void initTestCase() {
        g_root = MakeTempDir("wexa-server-pages-");
        // The variables are set before the files are written and the service is started, so that
        // the pages and the service both work below g_root and not in the real data directories of
        // whoever runs the tests.
        setenv("WEXAFTP_USER_APPDATA", (g_root + "/user").c_str(), 1);
        setenv("WEXAFTP_COMMON_APPDATA", (g_root + "/common").c_str(), 1);
        setenv("WEXAFTP_RUNTIME_DIR", (g_root + "/run").c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", (g_root + "/config").c_str(), 1);
        fs::create_directories(g_root + "/run");
        fs::permissions(g_root + "/run", fs::perms::owner_all);
        fs::create_directories(Files() + "/sub");
        g_adminPort = FreePort();
        g_ftpPort = FreePort();
        // Builds one user record. The password is stored as a digest while the clients log on with
        // the plain "pw", so the two must stay in step. The extra XML goes inside the item, as
        // further elements of the same user.
        auto user = [](const std::string& name, const std::string& extra) {
            return "<Item><Name>" + name + "</Name><Password>" + PasswordDigest("pw") + "</Password><HomeDirectory>" +
                   Files() + "</HomeDirectory><AccountType>Built-in</AccountType><IsEnabled>1</IsEnabled>" + extra +
                   "</Item>";
        };
        WriteFile(InstanceFile("AccessPoints.xml"),
                  "<Items>" + Point("Administrative", g_adminPort) + Point("Plain FTP", g_ftpPort) + "</Items>");
        // The speed of 1500 is chosen so that it is no whole number of KB/s: it shows as 1, and
        // writing that back would give 1024. The restrictions test can therefore tell an untouched
        // limit from one that was converted there and back.
        WriteFile(InstanceFile("Users.xml"),
                  "<Items>" + user("admin", "") +
                      user("bob", "<Restriction><IpRestriction><Address>10.1.1.1</Address><Allow>0</Allow>"
                                  "</IpRestriction><MaxUploadSpeed>1500</MaxUploadSpeed></Restriction>") +
                      "</Items>");
        // Everyone lists no members, yet bob inherits from it as well as from Staff, which names
        // him. Its disabled command is what leaves the enable box on bob's commands page unticked.
        // Staff adds one inherited address and one enabled command, so both pages have rows from a
        // second group.
        WriteFile(InstanceFile("UserGroups.xml"),
                  "<Items><Item><Name>Everyone</Name>"
                  "<SiteCommand><Enabled>0</Enabled><Name>NATIVEDIR</Name><Script>dir %readfile1</Script></SiteCommand>"
                  "</Item>"
                  "<Item><Name>Administrators</Name><UserNames>admin</UserNames></Item>"
                  "<Item><Name>Staff</Name><UserNames>bob</UserNames><Restriction><IpRestriction>"
                  "<Address>10.9.9.*</Address><Allow>0</Allow></IpRestriction></Restriction>"
                  "<SiteCommand><Enabled>1</Enabled><Name>WHO</Name><Script>echo staff</Script></SiteCommand>"
                  "</Item></Items>");
        // The base directory is written with a trailing slash, the form in which the page shows it
        // and in which later saves store it.
        WriteFile(InstanceFile("WexaFtpSettings.xml"),
                  "<Items><Item><Name>settings</Name><BaseDir>" + Files() +
                      "/</BaseDir><Description>first</Description><Messages><Welcome>Hello from the test</Welcome>"
                      "</Messages><EnableCrashReporting>1</EnableCrashReporting></Item></Items>");
        WriteFile(InstanceFile("Acls.xml"), "<Items><Item><Name>" + Files() +
                                                "/</Name><InheritParent>1</InheritParent><Entries><Name>admin</Name>"
                                                "<Access>3</Access></Entries><Entries><Name>bob</Name><Access>3</Access>"
                                                "</Entries></Item></Items>");
        // Registers the instance under the id that InstanceFile uses in its path.
        WriteFile(g_root + "/common/WexaFtp/Server/Instances.xml", "<Root><Item>100</Item></Root>");
        UseAdministratorDataFolder();

        // The way of starting the service and the program to run must be set before StartService.
        // WEXA_BIN_DIR has to be defined in the environment, because a std::string cannot be built
        // from a null pointer.
        sc::SetBackend(sc::Backend::Direct);
        sc::SetServiceProgram(TString(std::string(getenv("WEXA_BIN_DIR")) + "/WexaFtpService"));
        TString error;
        QVERIFY2(sc::StartService(error), error.ToNarrow().c_str());
        // A successful start does not yet mean that the ports are open. Both are polled for up to
        // 20 seconds, so the first test can connect without waiting itself.
        QTRY_VERIFY_WITH_TIMEOUT(CanConnect(g_adminPort) && CanConnect(g_ftpPort), 20000);

        // Answers the credentials prompt in code, as a dialog here would wait for a user. The name
        // and password are those of the admin record written above, which belongs to the
        // Administrators group.
        SetCredentialsPrompt([](CRegisteredWexaFtpServer& record, const TString&, bool& remember) {
            record.UserName = u"admin";
            record.Password = u"pw";
            remember = false;
            return true;
        });
        // The first local record is the instance registered above. An empty list ends the setup
        // here instead of giving the tests a server that does not exist.
        m_server = std::make_shared<CRegisteredWexaFtpServer>(GetLocalServerRecords().at(0));
    }

    void cleanupTestCase() {
        plib::CTaskDialog::SetShownHook({});
        TString error;
        // The service is stopped before its directory is deleted, so that it does not lose its
        // files while it is still running.
        sc::StopService(error);
        fs::remove_all(g_root);
    }

    // The first values compared are those initTestCase wrote, so this slot has to run before any
    // other that saves the settings. It then changes a single-line text, a multi-line text and a
    // check box, and follows them to the file.
    void generalPageShowsAndSavesTheSettings() {
        CGeneralServerPropertiesPage page(Server());
        QCOMPARE(page.GetName().ToNarrow(), std::string("Server Properties"));
        QWidget* form = Open(page);
        QCOMPARE(Control<QLineEdit>(form, 1024)->text(), QString::fromStdString(Files() + "/"));
        QCOMPARE(Control<QLineEdit>(form, 1154)->text(), QString("Hello from the test"));
        QCOMPARE(Control<QPlainTextEdit>(form, 1009)->toPlainText(), QString("first"));
        QVERIFY(Control<QCheckBox>(form, 1171)->isChecked());
        QVERIFY(Control<QPushButton>(form, 1126)->isVisibleTo(form));  // a local instance can browse
        QVERIFY(Control<QLineEdit>(form, 1024)->toolTip().contains("The default home directory for all users."));
        // Filling the controls must not count as an edit, although it changes their contents.
        QVERIFY(!page.IsModified());
        saveScreenshot(form, "server-properties-page.png");

        Control<QLineEdit>(form, 1154)->setText("Welcome, tester");
        Control<QPlainTextEdit>(form, 1009)->setPlainText("line one\nline two");
        Control<QCheckBox>(form, 1171)->click();
        QVERIFY(page.IsModified());
        QVERIFY(page.Save());
        QCOMPARE(Stored("WexaFtpSettings.xml", "//Welcome"), std::vector<std::string>{"Welcome, tester"});
        QCOMPARE(Stored("WexaFtpSettings.xml", "//Description"), std::vector<std::string>{"line one\nline two"});
        QCOMPARE(Stored("WexaFtpSettings.xml", "//EnableCrashReporting"), std::vector<std::string>{"0"});
        // A client sees the new welcome message.
        const std::string out = RunFtp("admin", "pw", "");
        // The service was not restarted, so finding the text also shows that the running server
        // has taken over the saved settings.
        QVERIFY2(out.find("Welcome, tester") != std::string::npos, out.c_str());
    }

    // Qt Test calls this first and then runs the slot of the same name once per row.
    void baseDirectoryIsCheckedBeforeAnythingIsSent_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("balloon");
        QTest::newRow("empty") << "" << "Please specify server's base directory.";
        QTest::newRow("relative") << "files/sub" << "Base directory should be an absolute path.";
        QTest::newRow("drive") << "C:\\ftp" << "Base directory should be an absolute path.";
    }

    void baseDirectoryIsCheckedBeforeAnythingIsSent() {
        QFETCH(QString, typed);
        QFETCH(QString, balloon);
        CGeneralServerPropertiesPage page(Server());
        QWidget* form = Open(page);
        // The value is read and not written out as a constant, because the test only claims that a
        // refused save leaves the file as it was.
        const auto before = Stored("WexaFtpSettings.xml", "//BaseDir");
        Control<QLineEdit>(form, 1024)->setText(typed);
        QVERIFY(!page.Save());
        QTRY_COMPARE(OpenBalloonText(), balloon);
        QCOMPARE(Control<QLineEdit>(form, 1024)->text(), typed);  // kept as typed
        QCOMPARE(Stored("WexaFtpSettings.xml", "//BaseDir"), before);
        // Closed here so that the balloon found after the next click can only come from that
        // click, since both show the same text.
        CloseBalloons();
        // "Permissions..." checks the same way and opens nothing.
        Control<QPushButton>(form, 1172)->click();
        QTRY_COMPARE(OpenBalloonText(), balloon);
        QVERIFY(!QApplication::activeModalWidget());
        CloseBalloons();
    }

    void missingBaseDirectoryIsMadeOnRequest() {
        CGeneralServerPropertiesPage page(Server());
        QWidget* form = Open(page);
        const std::string fresh = Files() + "/fresh";
        Control<QLineEdit>(form, 1024)->setText(QString::fromStdString(fresh));
        {
            // "No": nothing made, nothing sent.
            CTaskDialogAnswer answer("No");
            // The typed directory lies directly below an existing one, so it could be made, and
            // only the answer "No" prevents it. A save refused this way returns false, the same as
            // one refused by a check.
            QVERIFY(!page.Save());
            QCOMPARE(answer.Texts.size(), size_t(1));
            QVERIFY(answer.Texts[0].contains("Directory does not exist"));
            QVERIFY(answer.Texts[0].contains("Selected base directory does not exist. Do you want to create it?"));
        }
        QVERIFY(!fs::exists(fresh));
        QCOMPARE(Stored("WexaFtpSettings.xml", "//BaseDir"), std::vector<std::string>{Files() + "/"});
        {
            // A folder that cannot be made shows why; nothing is sent.
            CTaskDialogAnswer answer("Yes");
            Control<QLineEdit>(form, 1024)->setText(QString::fromStdString(Files() + "/no/such"));
            QVERIFY(!page.Save());
            // The first dialog is the question, answered with "Yes"; the second is the reason for
            // the failure. Only one level is ever made, so "/no/such" fails because "/no" does not
            // exist, and "/no" must not be left behind either.
            QCOMPARE(answer.Texts.size(), size_t(2));
            QVERIFY2(answer.Texts[1].contains("No such file or directory"), qPrintable(answer.Texts[1]));
            QVERIFY(!fs::exists(Files() + "/no"));
            QCOMPARE(Stored("WexaFtpSettings.xml", "//BaseDir"), std::vector<std::string>{Files() + "/"});
        }
        {
            CTaskDialogAnswer answer("Yes");
            Control<QLineEdit>(form, 1024)->setText(QString::fromStdString(fresh));
            QVERIFY(page.Save());
            // A single dialog, the question: when the directory can be made, no message follows.
            QCOMPARE(answer.Texts.size(), size_t(1));
        }
        QVERIFY(fs::is_directory(fresh));
        QCOMPARE(Stored("WexaFtpSettings.xml", "//BaseDir"), std::vector<std::string>{fresh + "/"});

        // "Permissions..." opens the editor on the base directory.
        QString title;
        // The click below returns only after the callback has rejected the editor, so the title is
        // filled in by the time it is compared. The title ends in a slash although none was typed,
        // because the save has stored the path that way.
        WhenShown<CAclEditorDialog>([&title](CAclEditorDialog* dialog) {
            title = dialog->windowTitle();
            dialog->reject();
        });
        Control<QPushButton>(form, 1172)->click();
        QCOMPARE(title, QString::fromStdString("Editing permissions for " + fresh + "/"));

        // Browse starts at the base directory; the chosen folder replaces
        // the text, a cancel leaves it.
        WhenShown<CFolderPicker>([](CFolderPicker* picker) {
            picker->findChild<QLineEdit*>()->setText(QString::fromStdString(Files() + "/sub"));
            // The OK button follows the typed path, so the test waits until the folder is accepted
            // before clicking.
            QTRY_VERIFY(picker->GetOkButton()->isEnabled());
            picker->GetOkButton()->click();
        });
        Control<QPushButton>(form, 1126)->click();
        // The picker's folder arrives without a trailing slash, and the save further down adds it:
        // "/sub" in the box becomes "/sub/" in the file.
        QCOMPARE(Control<QLineEdit>(form, 1024)->text(), QString::fromStdString(Files() + "/sub"));
        QString shownAt;
        WhenShown<CFolderPicker>([&shownAt](CFolderPicker* picker) {
            shownAt = picker->directory().absolutePath();
            picker->reject();
        });
        Control<QPushButton>(form, 1126)->click();
        QCOMPARE(shownAt, QString::fromStdString(Files() + "/sub"));
        QCOMPARE(Control<QLineEdit>(form, 1024)->text(), QString::fromStdString(Files() + "/sub"));
        QVERIFY(page.Save());
        QCOMPARE(Stored("WexaFtpSettings.xml", "//BaseDir"), std::vector<std::string>{Files() + "/sub/"});
    }

    void remoteServerCannotBrowseAndIsNeverAskedToMakeFolders() {
        auto remote = std::make_shared<CRegisteredWexaFtpServer>(*m_server);
        // An empty ServerId makes the copy count as a remote server, although it still leads to
        // the same running service. That way a save can be checked in the file's usual
        // surroundings.
        remote->ServerId = TString();
        CGeneralServerPropertiesPage page(remote);
        QWidget* form = Open(page);
        QVERIFY(!Control<QPushButton>(form, 1126)->isVisibleTo(form));
        CTaskDialogAnswer answer("No");
        Control<QLineEdit>(form, 1024)->setText(QString::fromStdString(Files() + "/remote-only"));
        QVERIFY(page.Save());
        // The directory does not exist on this machine either, so a local page would have asked
        // and "No" would have stopped the save. That the save succeeds with no dialog shows that
        // the question was skipped.
        QVERIFY(answer.Texts.empty());
        // Puts back a directory that exists, since the following tests use the same server.
        Control<QLineEdit>(form, 1024)->setText(QString::fromStdString(Files() + "/sub"));
        QVERIFY(page.Save());
    }

    // A rule the server cannot use is refused at its cell with a balloon and
    // nothing is stored; the access column shows "Allow" and "Deny" whole.
    void restrictionsRefuseRulesTheServerCannotUse() {
        CPersistedUser bob;
        bob.Name = u"bob";
        CIpRestrictionsPage<CPersistedUser> page(Server(), bob, TString(u"Note: user."));
        QWidget* form = Open(page);
        QTableWidget* grid = page.GetGrid();
        // Row 0 is bob's own entry, whose access column holds a combo box; inherited rows have
        // plain text there. Its size hint is the width needed to show either choice in full.
        auto* combo = qobject_cast<QComboBox*>(grid->cellWidget(0, 1));
        QVERIFY(combo);
        QVERIFY2(grid->columnWidth(1) >= combo->sizeHint().width(),
                 qPrintable(QString("%1 < %2").arg(grid->columnWidth(1)).arg(combo->sizeHint().width())));
        const QFontMetrics metrics(grid->font());
        QVERIFY(grid->columnWidth(1) > metrics.horizontalAdvance("Deny"));
        // The whole file is compared, so a change to any part of any user would be noticed.
        const std::string before = ReadFile(InstanceFile("Users.xml"));
        // The three cases break different rules: a number above 255, an address with too few
        // parts, and a wildcard in a host name.
        for (const char* bad : {"999.1.1.1", "10.1.1", "*.example.com"}) {
            page.OnAdd();
            QLineEdit* editor = CellEditor(grid);
            QVERIFY(editor);
            editor->setText(bad);
            QTest::keyClick(editor, Qt::Key_Return);
            QTest::qWait(50);
            // Counted just before the save, because balloons from earlier rounds may still be
            // open. What matters is that this save adds exactly one.
            const int balloons = plib::OpenBalloonCount();
            QVERIFY(!page.Save());
            QTRY_COMPARE(plib::OpenBalloonCount(), balloons + 1);
            QCOMPARE(grid->item(grid->currentRow(), 0)->text(), QString(bad));  // the balloon's row
            QCOMPARE(ReadFile(InstanceFile("Users.xml")), before);
            // The refused row is removed before the next round. Otherwise it would still be in the
            // grid, and the next save could be refused because of it and not because of the new
            // text.
            grid->selectRow(grid->currentRow());
            page.OnRemove();
        }
        (void)form;
    }

    void userRestrictionsShowInheritedRowsAndRefuseTheLogon() {
        CPersistedUser bob;
        bob.Name = u"bob";
        CIpRestrictionsPage<CPersistedUser> page(Server(), bob, TString(u"Note: user."));
        QWidget* form = Open(page);
        QVERIFY(Control<QPlainTextEdit>(form, 1097)->toPlainText().startsWith("Note: user.\n"));
        auto* inherit = Control<QCheckBox>(form, 1095);
        QVERIFY(inherit->isEnabled());
        QVERIFY(inherit->isChecked());
        QVERIFY(inherit->toolTip().contains("Inherit restrictions from any group this user belongs to."));
        // 1500 bytes per second show as 1 KB/s; left as shown they are
        // no change, and an Apply of other edits keeps the exact bytes.
        QVERIFY(Control<QCheckBox>(form, 1137)->isChecked());
        // Shown in whole KB/s and rounded down: 1500 shifted right by 10 bits is 1.
        QCOMPARE(Control<QLineEdit>(form, 1138)->text(), QString("1"));
        QVERIFY(!Control<QCheckBox>(form, 1127)->isChecked());
        QVERIFY(!Control<QLineEdit>(form, 1130)->isEnabled());
        QVERIFY(!page.IsModified());

        QTableWidget* grid = page.GetGrid();
        // Own rows first, then each group's under its header.
        QStringList rows;
        for (int r = 0; r < grid->rowCount(); ++r) rows << grid->item(r, 0)->text();
        // Row 0 is bob's own and rows 1 and 3 are headers; the checks below use these indices. The
        // "*" under Everyone is expected although initTestCase writes no address for that group.
        QCOMPARE(rows.join("|"), QString("10.1.1.1|Inherited from Group: Everyone|*|Inherited from Group: Staff|10.9.9.*"));
        QCOMPARE(qobject_cast<QComboBox*>(grid->cellWidget(0, 1))->currentText(), QString("Deny"));
        QVERIFY(grid->item(3, 0)->font().bold());
        QCOMPARE(grid->item(4, 1)->text(), QString("Deny"));
        QVERIFY(!(grid->item(4, 0)->flags() & Qt::ItemIsEditable));
        QVERIFY(!entrygrid::IsRowEditable(grid, 3));
        QCOMPARE(page.GetContextMenu(4).size(), size_t(1));  // only "Add" on inherited and header rows
        QCOMPARE(page.GetContextMenu(3).size(), size_t(1));
        QCOMPARE(page.GetContextMenu(0).size(), size_t(2));
        QCOMPARE(page.GetContextMenu(0)[1].Text.ToNarrow(), std::string("Remove"));
        saveScreenshot(form, "user-connection-restrictions-page.png");

        // Inherited rows survive a remove of everything.
        grid->selectAll();
        page.OnRemove();
        // Of the five selected rows only bob's own one goes, which leaves two headers and two
        // inherited entries.
        QCOMPARE(grid->rowCount(), 4);

        // "Add" puts a Deny placeholder on top; Escape removes it again.
        page.OnAdd();
        QCOMPARE(grid->item(0, 0)->text(), QString("Please enter IP or hostname"));
        QCOMPARE(qobject_cast<QComboBox*>(grid->cellWidget(0, 1))->currentText(), QString("Deny"));
        QLineEdit* editor = CellEditor(grid);
        QVERIFY(editor);
        // Leaving the editor with Escape takes the whole new row away again and not just the text,
        // so an abandoned "Add" leaves no placeholder to be saved. The count is polled because the
        // row may go only after the event is handled.
        QTest::keyClick(editor, Qt::Key_Escape);
        QTRY_COMPARE(grid->rowCount(), 4);
        // Typed and confirmed, a row stays: first one that allows...
        page.OnAdd();
        QVERIFY((editor = CellEditor(grid)) != nullptr);
        editor->setText("127.0.0.*");
        QTest::keyClick(editor, Qt::Key_Return);
        // Lets the events that end the edit run before the grid is read.
        QTest::qWait(50);
        QCOMPARE(grid->rowCount(), 5);
        QCOMPARE(grid->item(0, 0)->text(), QString("127.0.0.*"));
        qobject_cast<QComboBox*>(grid->cellWidget(0, 1))->setCurrentIndex(0);  // Allow
        // ...then the same address above it, denied: the upper row wins.
        page.OnAdd();
        QVERIFY((editor = CellEditor(grid)) != nullptr);
        editor->setText("127.0.0.*");
        QTest::keyClick(editor, Qt::Key_Return);
        QTest::qWait(50);
        QCOMPARE(grid->rowCount(), 6);
        // The new row starts as "Deny" and lies above the one just set to "Allow". The grid now
        // holds the same address twice with opposite answers, which the save has to reduce to one.
        QCOMPARE(qobject_cast<QComboBox*>(grid->cellWidget(0, 1))->currentText(), QString("Deny"));

        QVERIFY(page.Save());
        const auto addresses = Stored("Users.xml", "//Item[Name='bob']/Restriction/IpRestriction/Address");
        QCOMPARE(addresses, std::vector<std::string>{"127.0.0.*"});
        QCOMPARE(Stored("Users.xml", "//Item[Name='bob']/Restriction/IpRestriction/Allow"), std::vector<std::string>{"0"});
        // The box showed 1, which would convert to 1024. Since it was not edited, the exact 1500
        // must survive a save that changed only the address rows.
        QCOMPARE(Stored("Users.xml", "//Item[Name='bob']/Restriction/MaxUploadSpeed"), std::vector<std::string>{"1500"});
        const std::string refused = RunFtp("bob", "pw", "");
        QVERIFY2(refused.find("ERROR") != std::string::npos, refused.c_str());
        // The group's entry never became the user's own.
        QCOMPARE(Stored("Users.xml", "//Item[Name='bob']//InheritedFrom").size(), size_t(0));

        // Without the groups' lists bob needs an entry of his own that
        // allows him; the flag goes with the record.
        grid->selectAll();
        page.OnRemove();
        // Unticks the inherit box. The groups' entries then no longer apply to bob, the "*" of
        // Everyone included, though the page goes on listing them.
        inherit->click();
        QVERIFY(!inherit->isChecked());
        QCOMPARE(grid->rowCount(), 4);  // the inherited rows stay shown
        page.OnAdd();
        QVERIFY((editor = CellEditor(grid)) != nullptr);
        editor->setText("127.0.0.1");
        QTest::keyClick(editor, Qt::Key_Return);
        QTest::qWait(50);
        qobject_cast<QComboBox*>(grid->cellWidget(0, 1))->setCurrentIndex(0);  // Allow
        QVERIFY(page.Save());
        QCOMPARE(Stored("Users.xml", "//Item[Name='bob']/InheritRestrictions"), std::vector<std::string>{"0"});
        QCOMPARE(Stored("Users.xml", "//Item[Name='bob']/Restriction/IpRestriction/Address"),
                 std::vector<std::string>{"127.0.0.1"});
        const std::string admitted = RunFtp("bob", "pw", "");
        QVERIFY2(admitted.find("\nOK") != std::string::npos, admitted.c_str());
    }

    // The numbers are the ids of a limit's check box and edit, and "field" is the element that
    // stores it. Refused rows leave "stored" empty, as it is not read for them.
    void limitsAreRefusedWhenTheyDoNotFit_data() {
        QTest::addColumn<int>("check");
        QTest::addColumn<int>("edit");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("stored");
        // Speeds are typed in KB/s and stored in bytes: 2097151 times 1024 is 2147482624, which
        // still fits a signed 32-bit field. The next value, 2097152, would give 2147483648, one
        // more than the field can hold.
        QTest::newRow("largest speed") << 1135 << 1136 << "2097151" << true << "MaxDownloadSpeed" << "2147482624";
        QTest::newRow("speed too large") << 1135 << 1136 << "2097152" << false << "MaxDownloadSpeed" << "";
        QTest::newRow("largest count") << 1127 << 1130 << "2147483647" << true << "MaxConnectionCount" << "2147483647";
        QTest::newRow("count too large") << 1127 << 1130 << "2147483648" << false << "MaxConnectionCount" << "";
        QTest::newRow("not a number") << 1129 << 1132 << "12a" << false << "MaxDownloadCount" << "";
        // An empty edit under a ticked box means a limit of 0, which is not the same as no limit;
        // that is stored when the box is unticked.
        QTest::newRow("empty") << 1133 << 1134 << "" << true << "MaxUploadCount" << "0";
    }

    void limitsAreRefusedWhenTheyDoNotFit() {
        QFETCH(int, check);
        QFETCH(int, edit);
        QFETCH(QString, typed);
        QFETCH(bool, ok);
        QFETCH(QString, field);
        QFETCH(QString, stored);
        CPersistedUserGroup staff;
        staff.Name = u"Staff";
        CIpRestrictionsPage<CPersistedUserGroup> page(Server(), staff, TString(u"Note: group."));
        QWidget* form = Open(page);
        QVERIFY(!Control<QCheckBox>(form, 1095)->isEnabled());  // a group inherits nothing
        const std::string xpath = "//Item[Name='Staff']/Restriction/" + field.toStdString();
        // Read afresh for each row, because an accepted row leaves its value for the next: "speed
        // too large" starts with the 2147482624 of "largest speed" in the file.
        const auto before = Stored("UserGroups.xml", xpath);
        // A limit saved by an earlier row comes back with its box already ticked, and a click
        // would switch it off. The text is set only after the tick, because ticking may fill in a
        // default of its own.
        if (!Control<QCheckBox>(form, check)->isChecked()) Control<QCheckBox>(form, check)->click();
        QVERIFY(Control<QLineEdit>(form, edit)->isEnabled());
        Control<QLineEdit>(form, edit)->setText(typed);
        QCOMPARE(page.Save(), ok);
        if (ok) {
            QCOMPARE(Stored("UserGroups.xml", xpath), std::vector<std::string>{stored.toStdString()});
            return;
        }
        QTRY_VERIFY2(OpenBalloonText().startsWith("Please enter a number between 0 and "), qPrintable(OpenBalloonText()));
        QCOMPARE(Control<QLineEdit>(form, edit)->text(), typed);  // left as typed at the balloon
        QCOMPARE(Stored("UserGroups.xml", xpath), before);
        CloseBalloons();
    }

    void limitBoxesFillTheirDefaultsAndOffIsMinusOne() {
        CIpRestrictionsPage<CRuntimeServerSettings> page(Server(), Settings(), TString(u"Note."));
        QWidget* form = Open(page);
        QVERIFY(!Control<QCheckBox>(form, 1095)->isEnabled());
        QVERIFY(Control<QLineEdit>(form, 1138)->text().isEmpty());
        Control<QCheckBox>(form, 1137)->click();
        QCOMPARE(Control<QLineEdit>(form, 1138)->text(), QString("32"));
        // The default is selected, so that typing replaces it.
        QCOMPARE(Control<QLineEdit>(form, 1138)->selectedText(), QString("32"));
        Control<QCheckBox>(form, 1128)->click();
        QCOMPARE(Control<QLineEdit>(form, 1131)->text(), QString("1"));
        QVERIFY(page.Save());
        // The default of 32 KB/s is stored as 32 times 1024 bytes.
        QCOMPARE(Stored("WexaFtpSettings.xml", "//Restrictions/MaxUploadSpeed"), std::vector<std::string>{"32768"});
        QCOMPARE(Stored("WexaFtpSettings.xml", "//Restrictions/MaxConnectionCountPerIp"), std::vector<std::string>{"1"});
        Control<QCheckBox>(form, 1137)->click();
        Control<QCheckBox>(form, 1128)->click();
        QCOMPARE(Control<QLineEdit>(form, 1138)->text(), QString("32"));  // still shown, disabled
        QVERIFY(!Control<QLineEdit>(form, 1138)->isEnabled());
        QVERIFY(page.Save());
        // Off is -1, stored as the file keeps any other unset limit.
        QCOMPARE(Stored("WexaFtpSettings.xml", "//Restrictions/MaxUploadSpeed"),
                 Stored("WexaFtpSettings.xml", "//Restrictions/MaxDownloadCount"));
        QCOMPARE(Stored("WexaFtpSettings.xml", "//Restrictions/MaxConnectionCountPerIp"),
                 Stored("WexaFtpSettings.xml", "//Restrictions/MaxDownloadCount"));
    }

    // Follows one command of bob's from the dialog through the file to a SITE call, and then
    // edits, disables and reloads it. The command HELLO stays stored for bob, disabled, and the
    // test of the tabs starts from there.
    void userSiteCommandsAreAddedAndRunThroughSite() {
        CPersistedUser bob;
        bob.Name = u"bob";
        CSiteCommandsPage<CPersistedUser> page(Server(), bob);
        QCOMPARE(page.GetName().ToNarrow(), std::string("SITE Commands"));
        QWidget* form = Open(page);
        QVERIFY(Control<QCheckBox>(form, 1101)->isVisibleTo(form));
        QVERIFY(Control<QCheckBox>(form, 1101)->isChecked());
        // Everyone's disabled command leaves the box unticked, so Add and
        // Remove are off and the grid has no menu.
        QVERIFY(!Control<QCheckBox>(form, 1100)->isChecked());
        QVERIFY(!Control<QPushButton>(form, 1046)->isEnabled());
        QVERIFY(page.GetContextMenu().empty());
        QTableWidget* grid = page.GetGrid();
        QStringList rows;
        for (int r = 0; r < grid->rowCount(); ++r) rows << grid->item(r, 0)->text();
        QCOMPARE(rows, QStringList({"Inherited from Group: Everyone", "NATIVEDIR", "Inherited from Group: Staff", "WHO"}));
        QVERIFY(!entrygrid::IsRowEditable(grid, 1));

        // Double-clicking an inherited command opens nothing.
        page.OnDoubleClick(3, 0);

        // Ticking the box changes the state that bob's own commands are saved with. It does not
        // enable the inherited NATIVEDIR, which is why the box is unticked again after the reload
        // at the end.
        Control<QCheckBox>(form, 1100)->click();
        QVERIFY(Control<QPushButton>(form, 1046)->isEnabled());
        QCOMPARE(page.GetContextMenu().size(), size_t(1));
        QCOMPARE(page.GetContextMenu()[0].Text.ToNarrow(), std::string("Add SITE command"));
        // Installed before the click that opens the dialog. Control 1 is the button that accepts
        // it, and the new command then appears as the top row, above the inherited ones.
        WhenShown<CAddSiteCommandDialog>([](CAddSiteCommandDialog* dialog) {
            QVERIFY(plib::GetDlgItem(dialog, 1040));
            qobject_cast<QLineEdit*>(plib::GetDlgItem(dialog, 1040))->setText("HELLO");
            qobject_cast<QLineEdit*>(plib::GetDlgItem(dialog, 1041))->setText("echo hello %1");
            saveScreenshot(dialog, "site-command-dialog.png");
            qobject_cast<QPushButton*>(plib::GetDlgItem(dialog, 1))->click();
        });
        Control<QPushButton>(form, 1046)->click();
        QCOMPARE(grid->item(0, 0)->text(), QString("HELLO"));
        QCOMPARE(grid->item(0, 1)->text(), QString("echo hello %1"));
        QVERIFY(page.IsModified());
        saveScreenshot(form, "user-site-commands-page.png");
        QVERIFY(page.Save());
        QCOMPARE(Stored("Users.xml", "//Item[Name='bob']/SiteCommand/Name"), std::vector<std::string>{"HELLO"});
        QCOMPARE(Stored("Users.xml", "//Item[Name='bob']/SiteCommand/Enabled"), std::vector<std::string>{"1"});
        QCOMPARE(Stored("Users.xml", "//Item[Name='bob']/SiteCommand/Script"), std::vector<std::string>{"echo hello %1"});
        // The client's word reaches the script as its parameter.
        std::string out = RunFtp("bob", "pw", "  print(f.sendcmd('SITE HELLO world'))\n");
        // The script "echo hello %1" run with the word "world" must answer "hello world".
        QVERIFY2(out.find("hello world") != std::string::npos, out.c_str());

        // Edited through a double click.
        WhenShown<CAddSiteCommandDialog>([](CAddSiteCommandDialog* dialog) {
            auto* script = qobject_cast<QLineEdit*>(plib::GetDlgItem(dialog, 1041));
            QCOMPARE(script->text(), QString("echo hello %1"));
            script->setText("echo bye %1");
            qobject_cast<QPushButton*>(plib::GetDlgItem(dialog, 1))->click();
        });
        // Editing changes the row in place: the command is still in row 0 and keeps its name, so
        // the same SITE call now gives the other answer.
        page.OnDoubleClick(0, 1);
        QCOMPARE(grid->item(0, 1)->text(), QString("echo bye %1"));
        QVERIFY(page.Save());
        out = RunFtp("bob", "pw", "  print(f.sendcmd('SITE HELLO world'))\n");
        QVERIFY2(out.find("bye world") != std::string::npos, out.c_str());

        // The dialog's note says how the client's words reach the command,
        // and the server does what it says.
        const std::string counter = g_root + "/count.sh";
        // The script prints its number of arguments and then each one in brackets, because printf
        // repeats its format until the arguments are used up. Two arguments a and b give
        // "[2][a][b]", none gives "[0]".
        WriteFile(counter, "#!/bin/sh\nprintf '[%s]' \"$#\" \"$@\"\n");
        // The file is run by its path, so it needs the execute permission.
        QCOMPARE(::chmod(counter.c_str(), 0755), 0);
        // In the first case the quotes keep "b c" together, so %2 is one word with a space in it.
        // In the second, %* passes all the client's text as a single word, "[a b]" and not
        // "[a][b]".
        const struct {
            std::string script;
            const char* arguments;
            const char* output;
        } runs[] = {
            {"printf '[%s]' %1 %2", "a \"b c\"", "[a][b c]"},
            {"printf '[%s]' %*", "a b", "[a b]"},
            {counter, "a b", "[0]"},  // no placeholders: no arguments
            {counter + " %1 %2", "a b", "[2][a][b]"},
        };
        for (const auto& run : runs) {
            QString note;
            // The note is taken only from a visible label, as a hidden one would tell the user
            // nothing. Each round replaces the script of the same command and leaves its name
            // alone, so the SITE call below stays the same.
            WhenShown<CAddSiteCommandDialog>([&note, &run](CAddSiteCommandDialog* dialog) {
                if (auto* label = dialog->findChild<QLabel*>("ArgumentsNote"); label && label->isVisible())
                    note = label->text();
                qobject_cast<QLineEdit*>(plib::GetDlgItem(dialog, 1041))->setText(QString::fromStdString(run.script));
                qobject_cast<QPushButton*>(plib::GetDlgItem(dialog, 1))->click();
            });
            page.OnDoubleClick(0, 1);
            for (const char* said : {"/bin/sh -c", "%1", "%*", "%readfile1", "gets no arguments"})
                QVERIFY2(note.contains(said), qPrintable(note));
            QVERIFY(page.Save());
            out = RunFtp("bob", "pw", std::string("  print(f.sendcmd('SITE HELLO ") + run.arguments + "'))\n");
            // The "OK" is required as well, so that the expected output counts only when the whole
            // session ended without an error.
            QVERIFY2(out.find(run.output) != std::string::npos && out.find("OK") != std::string::npos,
                     (run.script + ": " + out).c_str());
        }

        // Switched off, the command is refused by the server.
        Control<QCheckBox>(form, 1100)->click();
        QVERIFY(page.Save());
        QCOMPARE(Stored("Users.xml", "//Item[Name='bob']/SiteCommand/Enabled"), std::vector<std::string>{"0"});
        out = RunFtp("bob", "pw", "  print(f.sendcmd('SITE HELLO world'))\n");
        QVERIFY2(out.find("ERROR") != std::string::npos && out.find("bye world") == std::string::npos, out.c_str());

        // Without inheriting, the groups' commands are not shown on reload.
        Control<QCheckBox>(form, 1101)->click();
        QVERIFY(page.Save());
        // Marks the page as out of date, so that Refresh reads the instance again and the grid is
        // rebuilt with the inherit box off.
        page.ReloadPending = true;
        QVERIFY(page.Refresh());
        QCOMPARE(grid->rowCount(), 1);
        QCOMPARE(grid->item(0, 0)->text(), QString("HELLO"));
        QVERIFY(!Control<QCheckBox>(form, 1100)->isChecked());  // Everyone's command is still disabled
    }

    // Checks that two tabs act as one record: a refusal on one tab holds back the edits of both,
    // and a later save sends them together.
    void bothPagesWorkAsTabsOfOneRecord() {
        CPersistedUser bob;
        bob.Name = u"bob";
        CUserTabs page(Server(), bob);
        QWidget* form = Open(page);
        QTabWidget* tabs = page.GetTabWidget();
        QCOMPARE(tabs->count(), 2);
        QCOMPARE(tabs->tabText(0), QString("Connection restrictions"));
        QCOMPARE(tabs->tabText(1), QString("SITE Commands"));
        QWidget* restrictions = tabs->widget(0);
        QWidget* commands = tabs->widget(1);
        // Each tab shows its part of the one record.
        QCOMPARE(Control<QTableWidget>(restrictions, 1096)->item(0, 0)->text(), QString("127.0.0.1"));
        // The address and the command are those the earlier tests stored for bob.
        QCOMPARE(Control<QTableWidget>(commands, 1095)->item(0, 0)->text(), QString("HELLO"));
        QVERIFY(!page.IsModified());

        Control<QCheckBox>(restrictions, 1127)->click();
        Control<QLineEdit>(restrictions, 1130)->setText("2147483648");
        // The commands tab is put in front before saving, so finding tab 0 current afterwards
        // shows that the refusal switched to it.
        tabs->setCurrentIndex(1);
        Control<QCheckBox>(commands, 1100)->click();
        QVERIFY(page.IsModified());
        // The refusing tab comes to front; nothing is sent, no edit is lost.
        QVERIFY(!page.Save());
        QCOMPARE(tabs->currentIndex(), 0);
        QTRY_VERIFY(OpenBalloonText().startsWith("Please enter a number between 0 and 2147483647"));
        CloseBalloons();
        QCOMPARE(Control<QLineEdit>(restrictions, 1130)->text(), QString("2147483648"));
        // The edit on the tab that was not at fault is kept too, while the file still has the
        // command disabled.
        QVERIFY(Control<QCheckBox>(commands, 1100)->isChecked());
        QCOMPARE(Stored("Users.xml", "//Item[Name='bob']/SiteCommand/Enabled"), std::vector<std::string>{"0"});

        Control<QLineEdit>(restrictions, 1130)->setText("5");
        QVERIFY(page.Save());
        QCOMPARE(Stored("Users.xml", "//Item[Name='bob']/Restriction/MaxConnectionCount"), std::vector<std::string>{"5"});
        QCOMPARE(Stored("Users.xml", "//Item[Name='bob']/SiteCommand/Enabled"), std::vector<std::string>{"1"});
        // The address was not touched on either tab, and it must still be there after the parts of
        // both were written.
        QCOMPARE(Stored("Users.xml", "//Item[Name='bob']/Restriction/IpRestriction/Address"),
                 std::vector<std::string>{"127.0.0.1"});
        QVERIFY(!page.IsModified());
        (void)form;
    }

    // Unlike the other tests this one does not call Open, because the page for this group creates
    // and fills its window on construction.
    void everyoneGroupPageFillsItselfAndEnablesServerWideCommands() {
        CPersistedUserGroup everyone;
        everyone.Name = u"Everyone";
        CSiteCommandsPage<CPersistedUserGroup> page(Server(), everyone);
        // Filled as soon as it exists.
        QVERIFY(page.HasPageWindow());
        QWidget* form = page.GetPageWindow();
        // A group inherits nothing, so the inherit box is hidden and the grid has no header rows,
        // just the group's own command.
        QVERIFY(!Control<QCheckBox>(form, 1101)->isVisibleTo(form));
        QTableWidget* grid = page.GetGrid();
        QCOMPARE(grid->rowCount(), 1);
        QCOMPARE(grid->item(0, 0)->text(), QString("NATIVEDIR"));
        QVERIFY(!Control<QCheckBox>(form, 1100)->isChecked());
        QCOMPARE(page.GetImage(), 160);
        Control<QCheckBox>(form, 1100)->click();
        grid->selectRow(0);
        // The button needs both the ticked box and a selected own row. The menu then has two
        // entries, where bob's page offered only "Add" with no own row to act on.
        QVERIFY(Control<QPushButton>(form, 1039)->isEnabled());
        QCOMPARE(page.GetContextMenu().size(), size_t(2));
        QVERIFY(page.Save());
        QCOMPARE(Stored("UserGroups.xml", "//Item[Name='Everyone']/SiteCommand/Enabled"), std::vector<std::string>{"1"});
        // Both groups are kept in the same file, so saving one must leave the other's commands
        // alone.
        QCOMPARE(Stored("UserGroups.xml", "//Item[Name='Staff']/SiteCommand/Name"), std::vector<std::string>{"WHO"});
    }

    void accessPointRestrictionsShowTheServersEntries() {
        // The server's list, which an access point inherits.
        {
            CIpRestrictionsPage<CRuntimeServerSettings> server(Server(), Settings(), TString(u"Note."));
            QWidget* form = Open(server);
            (void)form;
            // The new rule is a "Deny", as added rows start out that way. Its range does not
            // include the loopback address, so it does not shut out the tests' own connections.
            server.OnAdd();
            QLineEdit* editor = CellEditor(server.GetGrid());
            QVERIFY(editor);
            editor->setText("192.168.7.*");
            QTest::keyClick(editor, Qt::Key_Return);
            QTest::qWait(50);
            QVERIFY(server.Save());
        }
        CRunningAccessPoint point;
        // Must be the name that Point wrote for the plain access point, port included, or the page
        // would look for a record that does not exist.
        point.Name = TString("Plain FTP:" + std::to_string(g_ftpPort));
        CIpRestrictionsPage<CRunningAccessPoint> page(Server(), point, TString(u"Note: access point."));
        QWidget* form = Open(page);
        QVERIFY(Control<QCheckBox>(form, 1095)->toolTip().contains("Inherit restrictions from global server settings."));
        QTableWidget* grid = page.GetGrid();
        QStringList rows;
        for (int r = 0; r < grid->rowCount(); ++r) rows << grid->item(r, 0)->text();
        // The header stands for the server's settings, and both entries below it are theirs. The
        // "*" is expected although initTestCase writes no address for them.
        QCOMPARE(rows.join("|"), QString("Inherited from Global server settings|*|192.168.7.*"));
        QVERIFY(!entrygrid::IsRowEditable(grid, 2));
        Control<QCheckBox>(form, 1095)->click();
        QVERIFY(page.Save());
        QCOMPARE(Stored("AccessPoints.xml", "//Item[Type='Plain FTP']/InheritRestrictions"), std::vector<std::string>{"0"});
        // The server's entries stay the server's: none is stored with the
        // access point, and a later removal there shows here.
        QCOMPARE(Stored("AccessPoints.xml", "//Item[Type='Plain FTP']//InheritedFrom").size(), size_t(0));
        {
            CIpRestrictionsPage<CRuntimeServerSettings> server(Server(), Settings(), TString(u"Note."));
            Open(server);
            QTableWidget* serverGrid = server.GetGrid();
            // The row is looked up by its text, so the test does not depend on where the entry is
            // placed among the server's own.
            for (int r = 0; r < serverGrid->rowCount(); ++r) {
                if (serverGrid->item(r, 0)->text() == "192.168.7.*") serverGrid->selectRow(r);
            }
            server.OnRemove();
            QVERIFY(server.Save());
        }
        page.ReloadPending = true;
        // The page was opened before the server's entry was removed, so it has to be told to read
        // again. The remaining "*" is still listed although the inherit box is now off: as on
        // bob's page, the box decides what applies and not what is shown.
        QVERIFY(page.Refresh());
        rows.clear();
        for (int r = 0; r < grid->rowCount(); ++r) rows << grid->item(r, 0)->text();
        QCOMPARE(rows.join("|"), QString("Inherited from Global server settings|*"));
    }
};

// The generated main creates the QApplication that the widgets need. The moc file is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(ServerPagesWindowTest)
#include "ServerPagesWindowTest.moc"
