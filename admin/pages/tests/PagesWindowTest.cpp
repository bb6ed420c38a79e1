// The server properties page and its "Connection restrictions" tab against
// real server instances run by the service, on the offscreen platform (and
// under Xvfb for the screenshot).
#include <QApplication>
#include <QCheckBox>
#include <QCommandLinkButton>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "admin/connections/RegisteredServer.h"
#include "admin/connections/tests/TestSupport.h"
#include "admin/pages/ServerPropertiesPage.h"
#include "admin/shell/AdminMainFrame.h"
#include "admin/shell/ChildListForm.h"
#include "admin/shell/instances/LocalInstances.h"
#include "admin/shell/instances/LocalInstancesCategory.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/sys/Xml.h"
#include "service/ServiceControl.h"

using plib::TString;
using namespace testsupport;
namespace fs = std::filesystem;
namespace sc = servicecontrol;

namespace {

// Set once in initTestCase and then read by the path helpers, so ServerFolder and StoredValue give
// usable paths only after that slot has run. cleanupTestCase deletes the whole tree below it.
std::string g_root;

// Builds one access point entry whose name is derived from its type and port: Point("Plain FTP",
// 2121) is named "Plain FTP:2121". The type goes into the XML unescaped, so it must not contain
// markup characters.
std::string Point(const std::string& type, int port) {
    return "<Item><Name>" + type + ":" + std::to_string(port) + "</Name><Type>" + type +
           "</Type><IpAddress>0.0.0.0</IpAddress><Port>" + std::to_string(port) + "</Port></Item>";
}

// Ends with a slash because callers append an instance id or a file name directly. The "/common"
// part has to match the value given to WEXAFTP_COMMON_APPDATA in initTestCase.
std::string ServerFolder() { return g_root + "/common/WexaFtp/Server/"; }

// The instance's stored settings, read back from its own file.
std::string StoredValue(const std::string& id, const char* field) {
    // The file is parsed again on each call, so the result shows what is on disk now and not what
    // a page holds in memory. A missing element and an empty one both come back as an empty
    // string; with several matches the first one counts.
    plib::CXmlDocument doc(TString(ServerFolder() + id + "/WexaFtpSettings.xml"));
    auto nodes = doc.SelectNodes(TString(std::string("//Restrictions/") + field));
    return nodes.empty() ? std::string() : nodes[0].GetText().ToNarrow();
}

// The cast gives null when the control found under this id is not a W. Ids repeat between tabs, so
// pass the tab's own widget as the form when the id is not unique in the whole page.
template <class W>
W* Control(QWidget* form, int id) {
    return qobject_cast<W*>(plib::GetDlgItem(form, id));
}

}  // namespace

// Qt Test runs the slots in the order they are declared, and they share one service, its data
// folder and the process-wide login cache. State therefore carries over: the first page test
// performs the first login, tests that stop the service leave it running again for the next ones,
// and the last test still expects the download limit written in initTestCase. Moving or adding a
// slot means checking what the later ones rely on.
class PagesWindowTest : public QObject {
    Q_OBJECT

    int m_prompts = 0;
    TString m_lastLoginText;
    // Administrative port by instance id. Tests connect to it to learn whether the service is
    // really up or down.
    std::map<std::string, int> m_adminPorts;
    // Stays 0 until initTestCase runs; instance 300 is the one given an FTP access point, so FTP
    // clients have to use that instance.
    int m_ftpPort = 0;

private slots:
    void initTestCase() {
        g_root = MakeTempDir("wexa-pages-");
        // The folders are redirected before anything looks up a data path or starts the service,
        // since a child process gets the environment as it is at its start. The last argument, 1,
        // overwrites values already set in the caller's environment.
        setenv("WEXAFTP_USER_APPDATA", (g_root + "/user").c_str(), 1);
        setenv("WEXAFTP_COMMON_APPDATA", (g_root + "/common").c_str(), 1);
        setenv("WEXAFTP_RUNTIME_DIR", (g_root + "/run").c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", (g_root + "/config").c_str(), 1);
        fs::create_directories(g_root + "/run");
        // Replaces the mode set by create_directories, which depends on the umask, so that the
        // folder is 0700 whatever the caller's umask is.
        fs::permissions(g_root + "/run", fs::perms::owner_all);
        const std::string files = g_root + "/files";
        fs::create_directories(files);
        // Three instances with the same user and groups but separate administrative ports. What
        // differs is deliberate: 100 gets stored restrictions below, 200 gets none, and 300 gets
        // the FTP port.
        for (const std::string id : {"100", "200", "300"}) {
            const std::string folder = ServerFolder() + id + "/";
            m_adminPorts[id] = FreePort();
            std::string points = Point("Administrative", m_adminPorts[id]);
            if (id == "300") {
                m_ftpPort = FreePort();
                points += Point("Plain FTP", m_ftpPort);
            }
            WriteFile(folder + "AccessPoints.xml", "<Items>" + points + "</Items>");
            // The file holds a digest of the password, while the credentials prompt below and the
            // FTP client give the plain "pw". The two must be changed together.
            WriteFile(folder + "Users.xml", "<Items><Item><Name>admin</Name><Password>" + PasswordDigest("pw") +
                                                "</Password><HomeDirectory>" + files +
                                                "</HomeDirectory><IsEnabled>1</IsEnabled></Item></Items>");
            WriteFile(folder + "UserGroups.xml",
                      "<Items><Item><Name>Everyone</Name></Item>"
                      "<Item><Name>Administrators</Name><UserNames>admin</UserNames></Item></Items>");
        }
        // Input for the restriction tests: one rule of the server's own, one inherited from "Group
        // A", a download limit of 32768 and no upload limit. The row count, the ticks and the "32"
        // checked later all follow from this text.
        WriteFile(ServerFolder() + "100/WexaFtpSettings.xml",
                  "<Items><Item><Name>settings</Name><BaseDir>" + files + "/</BaseDir><Restrictions>"
                  "<IpRestriction><Address>10.0.0.*</Address><Allow>1</Allow></IpRestriction>"
                  "<IpRestriction><Address>1.2.3.4</Address><Allow>0</Allow><InheritedFrom>Group A</InheritedFrom></IpRestriction>"
                  "<MaxDownloadSpeed>32768</MaxDownloadSpeed></Restrictions></Item></Items>");
        // The order here decides both the display names and the record indexes: 100 is "localhost"
        // and at(0), 200 is "localhost#2" and at(1), 300 is "localhost#3" and at(2).
        WriteFile(ServerFolder() + "Instances.xml",
                  "<Root><Item><ID>100</ID></Item><Item><ID>200</ID></Item><Item><ID>300</ID></Item></Root>");
        UseAdministratorDataFolder();

        sc::SetBackend(sc::Backend::Direct);
        // WEXA_BIN_DIR must be set by whoever runs the test, as the service program is looked for
        // in that folder.
        sc::SetServiceProgram(TString(std::string(getenv("WEXA_BIN_DIR")) + "/WexaFtpService"));
        SetServiceStartSettleTime(500);
        TString error;
        QVERIFY2(sc::StartService(error), error.ToNarrow().c_str());
        // A successful start does not yet mean that the instance accepts connections, so its port
        // is polled for up to 20 seconds before a test may use it.
        QTRY_VERIFY_WITH_TIMEOUT(CanConnect(m_adminPorts["100"]), 20000);

        // Answers in place of the login dialog with valid credentials; returning true accepts
        // them. The counter lets a test tell a login that used the cache from one that had to ask.
        SetCredentialsPrompt([this](CRegisteredWexaFtpServer& record, const TString& message, bool& remember) {
            ++m_prompts;
            m_lastLoginText = message;
            record.UserName = u"admin";
            record.Password = u"pw";
            remember = false;
            return true;
        });
    }

    void cleanupTestCase() {
        // A failed check returns from its slot at once and can leave a hook that refers to that
        // slot's dead local variables. It is dropped before anything else can show a dialog.
        plib::CTaskDialog::SetShownHook({});
        TString error;
        // The service is stopped before its data folder is removed. The result is ignored because
        // no later test depends on it.
        sc::StopService(error);
        fs::remove_all(g_root);
    }

    void instancesAreNamedByPosition() {
        CLocalInstancesCategry category;
        COptionsPageList pages = category.GetChildPages();
        // The first instance carries no number and the others count from 2, so index 1 is "#2".
        QCOMPARE(pages.size(), size_t(3));
        QCOMPARE(pages[0]->GetName().ToNarrow(), std::string("localhost"));
        QCOMPARE(pages[1]->GetName().ToNarrow(), std::string("localhost#2"));
        QCOMPARE(pages[2]->GetName().ToNarrow(), std::string("localhost#3"));
        QCOMPARE(category.GetName().ToNarrow(), std::string("Local server instances"));
    }

    void restrictionsTabLoadsAndSaves() {
        auto page = std::make_shared<CTabbedServerPropertiesPage>(
            std::make_shared<CRegisteredWexaFtpServer>(GetLocalServerRecords().at(0)), true);
        // The window is created first because Reload fills its controls.
        page->CreatePageWindow();
        QWidget* form = page->GetPageWindow();
        form->resize(700, 600);
        form->show();
        page->Reload();
        // Exactly one prompt for the whole page, although it has three tabs. This also requires
        // that no earlier slot has logged on, as the counter starts at 0 for the entire run.
        QCOMPARE(m_prompts, 1);
        QCOMPARE(Control<QTabWidget>(form, 1072)->tabText(0), QString("Server Properties"));
        QCOMPARE(Control<QTabWidget>(form, 1072)->tabText(1), QString("Connection restrictions"));
        QCOMPARE(Control<QTabWidget>(form, 1072)->tabText(2), QString("Attack protection"));
        QCOMPARE(Control<QTabWidget>(form, 1072)->count(), 3);
        // Tabs reuse control ids: the restrictions tab's own controls.
        QWidget* tab = Control<QTabWidget>(form, 1072)->widget(1);
        // 32768 bytes per second show as 32 KB/s, ticked; no upload limit.
        QVERIFY(Control<QCheckBox>(tab, 1135)->isChecked());
        QCOMPARE(Control<QLineEdit>(tab, 1136)->text(), QString("32"));
        QVERIFY(!Control<QCheckBox>(tab, 1137)->isChecked());
        QVERIFY(!Control<QLineEdit>(tab, 1138)->isEnabled());
        QVERIFY(!page->IsModified());
        auto* grid = Control<QTableWidget>(form, 1096);
        QCOMPARE(grid->rowCount(), 3);  // own row, header, inherited row
        QCOMPARE(grid->item(1, 0)->text(), QString("Inherited from Group A"));

        // Ticking upload fills 32; Apply stores 32768.
        Control<QCheckBox>(tab, 1137)->click();
        QVERIFY(Control<QCheckBox>(tab, 1137)->isChecked());
        QVERIFY(Control<QLineEdit>(tab, 1138)->isEnabled());
        QCOMPARE(Control<QLineEdit>(tab, 1138)->text(), QString("32"));
        QVERIFY(page->IsModified());
        QVERIFY(page->Save());
        // Read from the instance's file, so this proves that the value went through the service to
        // disk: 32 KB/s times 1024 is 32768 bytes. The download limit is checked too, because
        // saving one limit must not lose the other.
        QCOMPARE(StoredValue("100", "MaxUploadSpeed"), std::string("32768"));
        QCOMPARE(StoredValue("100", "MaxDownloadSpeed"), std::string("32768"));
        plib::CXmlDocument doc(TString(ServerFolder() + "100/WexaFtpSettings.xml"));
        // Saving must keep the inherited rule as it was: still one entry, still marked with its
        // group, and still a denial. Losing the mark would turn it into a rule of the server's
        // own.
        auto inherited = doc.SelectNodes(TString(u"//IpRestriction[InheritedFrom='Group A']"));
        QCOMPARE(inherited.size(), size_t(1));
        QCOMPARE(inherited[0].GetChildByName(TString(u"Address")).GetText().ToNarrow(), std::string("1.2.3.4"));
        QCOMPARE(inherited[0].GetChildByName(TString(u"Allow")).GetText().ToNarrow(), std::string("0"));

        // A speed that would wrap is refused at its edit; nothing is sent.
        Control<QLineEdit>(tab, 1138)->setText("4194304");
        QVERIFY(!page->Save());
        QCOMPARE(StoredValue("100", "MaxUploadSpeed"), std::string("32768"));
        // Drops the refused text and brings back the stored 32, so that the login check below
        // starts from a clean page.
        page->Reload();

        // A refused login asks again, with the server's answer.
        {
            // The braces end the write lock before Reload runs, since the login there needs the
            // same cache.
            plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
            (*cache)[GetServerAddress(page->GetServer())].Password = u"wrong";
        }
        const int before = m_prompts;
        page->Reload();
        // The wrong cached password costs one prompt, whose answer "pw" is then accepted. The
        // upload tick checked next shows that the settings were really loaded after it.
        QCOMPARE(m_prompts, before + 1);
        QVERIFY(Control<QCheckBox>(tab, 1137)->isChecked());
        saveScreenshot(form, "server-restrictions-tab.png");
    }

    void stoppedServiceCanBeStartedFromTheMessage() {
        TString error;
        QVERIFY2(sc::StopService(error), error.ToNarrow().c_str());
        // Makes sure the instance is down before the page is asked to load; otherwise no message
        // would appear and the test would prove nothing. Port "200" belongs to the record at(1)
        // used below.
        QVERIFY(!CanConnect(m_adminPorts["200"]));
        auto page = std::make_shared<CTabbedServerPropertiesPage>(
            std::make_shared<CRegisteredWexaFtpServer>(GetLocalServerRecords().at(1)), true);
        page->CreatePageWindow();
        QString content;
        // Runs while Reload is still on the stack, so the link is pressed from inside the call and
        // the service start happens before Reload returns. Texts of all dialogs shown are appended
        // to one string, so this test checks the wording and not the number of messages.
        plib::CTaskDialog::SetShownHook([&](QWidget* dialog) {
            for (QWidget* w : dialog->findChildren<QWidget*>()) {
                if (auto* label = qobject_cast<QLabel*>(w)) content += label->text() + "\n";
            }
            for (auto* link : dialog->findChildren<QCommandLinkButton*>()) {
                if (link->text().startsWith("Start the service")) {
                    link->click();
                    return;
                }
            }
        });
        page->Reload();
        // Cleared before the checks, because they can leave the function while the hook still
        // refers to the local string.
        plib::CTaskDialog::SetShownHook({});
        QVERIFY2(content.contains("It seems the service is stopped."), qPrintable(content));
        QVERIFY(content.contains("Could not get settings."));
        QVERIFY(sc::IsServiceRunning());
        // There is no polling here: once Reload returns, the instance must already accept
        // connections, or the page could not have loaded.
        QVERIFY(CanConnect(m_adminPorts["200"]));
        QWidget* restrictions = Control<QTabWidget>(page->GetPageWindow(), 1072)->widget(1);
        QVERIFY(Control<QCheckBox>(restrictions, 1135) != nullptr);
        QVERIFY(!Control<QCheckBox>(restrictions, 1135)->isChecked());  // 200 has no limits
    }

    // A click on a local server whose service is stopped: one message, which
    // says so and starts the service; then one page in the pane. Cancel
    // leaves no page and no second message.
    void stoppedServiceInTheMainWindowAsksOnceAndShowsOnePage() {
        // Cancel comes first, so the second round begins with a service that is already stopped
        // and StopService has to succeed then as well. Ending with the start leaves the service
        // running for the following tests.
        for (const bool start : {false, true}) {
            TString error;
            QVERIFY2(sc::StopService(error), error.ToNarrow().c_str());
            auto* frame = showLocalInstances();
            QVERIFY(frame->windowHandle() && frame->windowHandle()->isExposed());
            QTreeWidgetItem* server = nullptr;
            // Only the category opens: the server is not asked anything yet.
            QTRY_VERIFY_WITH_TIMEOUT((server = findServerItem(frame, "localhost#3")) != nullptr, 5000);
            QStringList boxes;
            // Each dialog is recorded before it is answered, as its text, a "#" and its button
            // captions. The click is queued so that it arrives once the dialog is running its own
            // event loop. If the wanted link is missing, an OK or Cancel button closes the dialog,
            // so an unexpected message shows up in the count instead of blocking the run.
            plib::CTaskDialog::SetShownHook([&](QWidget* dialog) {
                QString text;
                for (auto* label : dialog->findChildren<QLabel*>()) text += label->text() + "\n";
                QString buttons;
                for (auto* link : dialog->findChildren<QCommandLinkButton*>()) buttons += link->text() + "|";
                for (auto* button : dialog->findChildren<QPushButton*>()) buttons += button->text() + "|";
                boxes << text + "#" + buttons;
                for (auto* link : dialog->findChildren<QCommandLinkButton*>()) {
                    if (link->text().startsWith(start ? "Start the service" : "Cancel")) {
                        QMetaObject::invokeMethod(link, "click", Qt::QueuedConnection);
                        return;
                    }
                }
                for (auto* button : dialog->findChildren<QPushButton*>()) {
                    if (button->text() == "OK" || button->text() == "Cancel") {
                        QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
                        return;
                    }
                }
            });
            frame->GetTree()->setCurrentItem(server);
            if (start) {
                // The tab widget does not exist until the service has started and the page is
                // built, so the null test is part of the polled condition.
                QTRY_VERIFY_WITH_TIMEOUT(frame->findChild<QTabWidget*>() != nullptr &&
                                             frame->findChild<QTabWidget*>()->isVisible(),
                                         60000);
                QVERIFY(sc::IsServiceRunning());
            }
            QTest::qWait(300);  // a second message would have come by now
            plib::CTaskDialog::SetShownHook({});
            QCOMPARE(boxes.size(), 1);
            QVERIFY2(boxes[0].contains("It seems the service is stopped."), qPrintable(boxes[0]));
            // This caption belongs to a link and not to a label, which is why the entry also holds
            // the buttons. The start must be offered in both rounds, also in the one that cancels.
            QVERIFY2(boxes[0].contains("Start the service"), qPrintable(boxes[0]));
            // The pages in the pane that can be seen: one, or none after Cancel.
            QCOMPARE(visibleForms(frame), start ? 1 : 0);
            // Here the window goes before the categories, while the tests with an open tree clear
            // the categories first. Both orders have to work.
            delete frame;
            GetCategoryList().clear();
        }
    }

    // The service stops while the tree is open: a click on a page that reads
    // from the instance asks once, offering the start; then one page shows.
    void serviceStoppedUnderAnOpenTreeAsksOncePerClick() {
        auto* frame = showLocalInstances();
        QVERIFY(frame->windowHandle() && frame->windowHandle()->isExposed());
        QTreeWidgetItem* server = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((server = findServerItem(frame, "localhost#2")) != nullptr, 5000);
        server->setExpanded(true);
        // The child nodes must be there before the service is stopped, since the loop below looks
        // them up in the tree with the service down.
        QTRY_VERIFY_WITH_TIMEOUT(server->childCount() > 3, 20000);
        for (const char* child : {"Security", "File Permissions"}) {
            TString error;
            // Each pass needs its own stop, because answering the message in the previous pass
            // started the service again.
            QVERIFY2(sc::StopService(error), error.ToNarrow().c_str());
            QTreeWidgetItem* item = nullptr;
            for (int j = 0; j < server->childCount(); ++j)
                if (server->child(j)->text(0) == child) item = server->child(j);
            QVERIFY2(item, child);
            QStringList boxes;
            plib::CTaskDialog::SetShownHook([&](QWidget* dialog) {
                QString text;
                for (auto* label : dialog->findChildren<QLabel*>()) text += label->text() + "\n";
                boxes << text;
                for (auto* link : dialog->findChildren<QCommandLinkButton*>()) {
                    if (link->text().startsWith("Start the service")) {
                        QMetaObject::invokeMethod(link, "click", Qt::QueuedConnection);
                        return;
                    }
                }
                for (auto* button : dialog->findChildren<QPushButton*>())
                    if (button->text() == "OK") QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
            });
            frame->GetTree()->setCurrentItem(item);
            // The page is compared by name because the host may still show the previous page while
            // the service starts.
            QTRY_VERIFY_WITH_TIMEOUT(frame->GetPageHost()->GetCurrentPage() &&
                                         frame->GetPageHost()->GetCurrentPage()->GetName().ToNarrow() == child,
                                     60000);
            QTRY_VERIFY_WITH_TIMEOUT(sc::IsServiceRunning(), 60000);
            QTest::qWait(300);  // a second message would have come by now
            plib::CTaskDialog::SetShownHook({});
            // The list is local to the pass, so this means one message per click and not one for
            // both.
            QCOMPARE(boxes.size(), 1);
            QVERIFY2(boxes[0].contains("It seems the service is stopped."), qPrintable(boxes[0]));
            QVERIFY2(!boxes[0].contains("\n\n\n"), qPrintable(boxes[0]));  // no empty lines before the hint
            QCOMPARE(visibleForms(frame), 1);
        }
        GetCategoryList().clear();  // the pages go first, as at the program's exit
        delete frame;
    }

    // A node that holds others shows what it holds and where its commands
    // are, not an empty pane; a double-click opens an entry.
    void nodesThatHoldOthersListThem() {
        auto* frame = showLocalInstances();
        QVERIFY(frame->windowHandle() && frame->windowHandle()->isExposed());
        QTreeWidgetItem* server = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((server = findServerItem(frame, "localhost")) != nullptr, 5000);
        server->setExpanded(true);
        QTRY_VERIFY_WITH_TIMEOUT(server->childCount() > 3, 20000);
        // Gives null when the server has no such node; the QVERIFY at the top of the loop turns
        // that into a failure before the item is used.
        auto child = [server](const char* text) -> QTreeWidgetItem* {
            for (int j = 0; j < server->childCount(); ++j)
                if (server->child(j)->text(0) == text) return server->child(j);
            return nullptr;
        };
        // The names must be written in sorted order, because the listed texts are sorted before
        // both sides are joined and compared.
        const struct {
            QTreeWidgetItem* item;
            QStringList names;
        } nodes[] = {
            {server->parent(), {"localhost", "localhost#2", "localhost#3"}},
            {child("Users"), {"admin", "anonymous"}},  // the server adds "anonymous"
            {child("User Groups"), {"Administrators", "Everyone"}},
        };
        for (const auto& node : nodes) {
            QVERIFY(node.item);
            frame->GetTree()->setCurrentItem(node.item);
            CChildListForm* form = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((form = shownChildList(frame)) != nullptr &&
                                         form->isVisible() && form->List()->count() > 0,
                                     20000);
            QStringList listed;
            for (int i = 0; i < form->List()->count(); ++i) listed << form->List()->item(i)->text();
            listed.sort();
            QCOMPARE(listed.join(","), node.names.join(","));
            QVERIFY2(form->Summary()->text().contains(node.item->text(0)), qPrintable(form->Summary()->text()));
            QVERIFY2(form->Hint()->text().contains("Right-click"), qPrintable(form->Hint()->text()));
            // The list holds no edits: closing asks nothing because of it.
            QVERIFY(!frame->GetPageHost()->GetCurrentPage()->IsModified());
            QCOMPARE(visibleForms(frame), 1);
        }
        // Enter on "admin" in the Users list opens the user's page.
        frame->GetTree()->setCurrentItem(child("Users"));
        CChildListForm* users = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((users = shownChildList(frame)) && users->isVisible() &&
                                     users->List()->count() == 2,
                                 20000);
        // Unlike the loop above, this relies on the order the list itself shows: "admin" has to be
        // the first row, since row 0 is activated next.
        QCOMPARE(users->List()->item(0)->text(), QString("admin"));
        // Qt sends this signal for Enter or a double-click, depending on the platform's style;
        // emitting it directly avoids that dependence and any need for keyboard focus.
        emit users->List()->itemActivated(users->List()->item(0));
        QTRY_COMPARE_WITH_TIMEOUT(frame->GetTree()->currentItem()->text(0), QString("admin"), 20000);
        GetCategoryList().clear();
        delete frame;
    }

    // Deleting a server restarts the service, which cuts every client: the
    // question says so and counts the open sessions (one ftplib client).
    void deleteServerAsksNamingTheSessionsItCuts() {
        TString error;
        // Started here as well, so the test does not depend on the state left by the slot before
        // it. StartService therefore has to succeed on a running service too.
        QVERIFY2(sc::StartService(error), error.ToNarrow().c_str());
        QTRY_VERIFY_WITH_TIMEOUT(CanConnect(m_ftpPort), 20000);
        auto record = std::make_shared<CRegisteredWexaFtpServer>(GetLocalServerRecords().at(2));
        auto page = std::make_shared<CTabbedServerPropertiesPage>(record, true);
        page->CreatePageWindow();
        page->Reload();  // logs on: the instance's sessions can be counted
        QProcess ftp;
        // The client prints "ready" after its login and then blocks reading standard input, which
        // keeps one session open until the test closes that channel.
        ftp.start("/usr/bin/python3", {"-c",
                                       "import ftplib, sys\n"
                                       "f = ftplib.FTP()\n"
                                       "f.connect('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
                                       "f.login('admin', 'pw')\n"
                                       "print('ready', flush=True)\n"
                                       "sys.stdin.read()\n"
                                       "f.quit()\n",
                                       QString::number(m_ftpPort)});
        QVERIFY(ftp.waitForStarted(30000));
        QByteArray said;
        // Output can arrive in pieces, so it is collected until "ready" is in it. An early exit
        // also ends the wait, so a failed login is reported by the next check, with the script's
        // error text, without using up the full minute.
        QTRY_VERIFY_WITH_TIMEOUT((said += ftp.readAllStandardOutput()).contains("ready") ||
                                     ftp.state() == QProcess::NotRunning,
                                 60000);
        QVERIFY2(ftp.state() == QProcess::Running, ftp.readAllStandardError().constData());
        QStringList boxes;
        // Captions may carry a keyboard mnemonic, so "&No" is compared as "No". The deletion must
        // be declined, as the last test still uses the instances.
        plib::CTaskDialog::SetShownHook([&](QWidget* dialog) {
            QString text;
            for (auto* label : dialog->findChildren<QLabel*>()) text += label->text() + "\n";
            boxes << text;
            for (auto* button : dialog->findChildren<QPushButton*>())
                if (button->text().remove('&') == "No") QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
        });
        CLocalInstancesCategry category;  // installs the server nodes' menus
        const CMenuEntryList entries = CTabbedServerPropertiesPage::ServerListEntries()(record, true, page);
        QVERIFY(!entries.empty());
        QCOMPARE(ToQString(entries[0].Text), QString("Delete server"));
        // Returns after the question has been answered; the queued click on No is what ends it.
        entries[0].Handler();
        plib::CTaskDialog::SetShownHook({});
        QCOMPARE(boxes.size(), 1);
        // The count is 1 although this page is itself logged on to the instance, so the
        // administrative login is not counted as a session.
        QVERIFY2(boxes[0].contains("every instance's clients are disconnected: 1 open session will be cut"),
                 qPrintable(boxes[0]));
        // No: nothing was cut, the client ends as it likes.
        QCOMPARE(GetLocalServerRecords().size(), size_t(3));
        // End of input lets the script go on to quit(), which needs a live connection. Had the
        // session been cut, ftplib would raise an error and the exit code checked below would not
        // be 0.
        ftp.closeWriteChannel();
        QVERIFY(ftp.waitForFinished(60000));
        QCOMPARE(ftp.exitStatus(), QProcess::NormalExit);
        QCOMPARE(ftp.exitCode(), 0);
    }

    // The main window with the first local instance's restrictions tab; the
    // picture is for people, under Xvfb (build/screenshots).
    void mainWindowShowsTheRestrictionsTab() {
        auto* frame = showLocalInstances();
        QVERIFY(frame->windowHandle() && frame->windowHandle()->isExposed());
        QTreeWidgetItem* server = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((server = findItem(frame, "localhost")) != nullptr, 5000);
        frame->GetTree()->setCurrentItem(server);
        QTRY_VERIFY_WITH_TIMEOUT(frame->findChild<QTabWidget*>() != nullptr, 10000);
        auto* tabs = frame->findChild<QTabWidget*>();
        QTRY_VERIFY(tabs->isVisible());
        QCOMPARE(tabs->tabText(1), QString("Connection restrictions"));
        tabs->setCurrentIndex(1);
        // Tabs reuse control ids: look inside the restrictions tab only.
        QTRY_VERIFY(Control<QCheckBox>(tabs->widget(1), 1135) && Control<QCheckBox>(tabs->widget(1), 1135)->isChecked());
        QTest::qWait(200);
        saveScreenshot(frame, "admin-main-window-restrictions.png");
        delete frame;
        GetCategoryList().clear();
    }

private:
    // Null means that there is no current page or that its window is of another kind, so callers
    // can poll it while a page is still loading.
    static CChildListForm* shownChildList(CAdminMainFrame* frame) {
        const COptionsPagePtr& page = frame->GetPageHost()->GetCurrentPage();
        return page ? qobject_cast<CChildListForm*>(page->GetPageWindow()) : nullptr;
    }

    // The forms the page host shows side by side (one at most, always).
    static int visibleForms(CAdminMainFrame* frame) {
        // Two levels are walked: the host's direct children are areas, and their direct children
        // are the forms. Deeper controls are not counted, and a form inside a hidden area does not
        // count because isVisible also depends on the parents.
        int shown = 0;
        for (QWidget* area : frame->GetPageHost()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            for (QWidget* form : area->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                if (form->isVisible()) ++shown;
        return shown;
    }

    // The main window over the local instances, shown and asked for its servers.
    static CAdminMainFrame* showLocalInstances() {
        GetCategoryList() = {std::make_shared<CLocalInstancesCategry>()};
        auto* frame = new CAdminMainFrame(nullptr, false);
        frame->resize(1000, 700);
        frame->show();
        // QVERIFY cannot be used in a function that returns a value, so an unexposed window is
        // returned without a refresh and the callers' own exposure check reports it.
        if (QTest::qWaitForWindowExposed(frame)) frame->RefreshItem(nullptr, COptionsPageWeak());
        return frame;
    }

    // Opens the top level alone and leaves the servers closed, so looking for one does not load
    // its children. Null means not listed yet; callers repeat the call until it appears.
    static QTreeWidgetItem* findServerItem(CAdminMainFrame* frame, const char* text) {
        QTreeWidget* tree = frame->GetTree();
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* category = tree->topLevelItem(i);
            category->setExpanded(true);
            for (int j = 0; j < category->childCount(); ++j)
                if (category->child(j)->text(0) == text) return category->child(j);
        }
        return nullptr;
    }

    // Walks the whole tree and opens each node that does not match, so unlike findServerItem it
    // can also open servers that come before the one sought. The matching node itself is left
    // closed.
    static QTreeWidgetItem* findItem(CAdminMainFrame* frame, const char* text) {
        for (QTreeWidgetItemIterator it(frame->GetTree()); *it; ++it) {
            if ((*it)->text(0) == text) return *it;
            (*it)->setExpanded(true);
        }
        return nullptr;
    }

    // Does nothing unless WEXA_SCREENSHOT_DIR is set, so ordinary runs write no pictures. A failed
    // save does not fail the test.
    void saveScreenshot(QWidget* widget, const char* name) {
        const char* dir = getenv("WEXA_SCREENSHOT_DIR");
        if (!dir) return;
        QDir().mkpath(dir);
        widget->grab().save(QString(dir) + "/" + name);
    }
};

// Creates the QApplication and runs the slots. The moc file is included below because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_MAIN(PagesWindowTest)
#include "PagesWindowTest.moc"
