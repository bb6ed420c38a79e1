// The "Virtual Directories" page against a real server instance, on the
// offscreen platform (under Xvfb for its picture): a directory added,
// renamed and given permissions from the page is served to python's ftplib
// as the page says.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>

#include "admin/connections/RegisteredServer.h"
#include "admin/connections/tests/TestSupport.h"
#include "admin/connections/tests/WindowTestSupport.h"
#include "admin/dialogs/AclEditorDialog.h"
#include "admin/pages/VirtualDirectoriesDialog.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/sys/Xml.h"

using plib::TString;
using namespace testsupport;
using namespace windowtest;
namespace fs = std::filesystem;

namespace {

// The strings go into the XML unescaped, so a name must hold no markup characters. The password is
// stored as PasswordDigest makes it, not as plain text. The home "/" is meant within the server,
// where it is the base folder from the settings file, not the root of this machine.
std::string UserXml(const std::string& name, const std::string& password) {
    return "<Item><Name>" + name + "</Name><Password>" + PasswordDigest(password) +
           "</Password><HomeDirectory>/</HomeDirectory><AccountType>Built-in</AccountType><IsEnabled>1</IsEnabled></Item>";
}

// Gives the text of the first visible balloon, or an empty string while there is none. Callers
// therefore poll it with QTRY_COMPARE, since a balloon may come up only after the click that
// caused it has returned.
QString OpenBalloonText() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "TLHBalloonParent" && w->isVisible()) return w->property("balloonText").toString();
    return QString();
}

// Run between two refused inputs: OpenBalloonText takes the first visible balloon, so one left
// over from an earlier step could be read as the answer to the next. The wait at the end lets the
// closing finish before the caller goes on.
void CloseBalloons() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "TLHBalloonParent") w->close();
    QTRY_COMPARE(plib::OpenBalloonCount(), 0);
}

// The texts of the task dialogs shown while it lives; each is closed with
// its first button.
struct CMessages {
    // One entry for each dialog, in the order shown, so the size tells how many came up. An entry
    // joins the texts of all labels in its dialog, each followed by a line break; tests look for a
    // part of it with contains().
    QStringList texts;
    CMessages() {
        // The hook is static and holds this object's address, so the object must stay where it is
        // and only one may live at a time: the destructor of a second one would clear the hook of
        // the first.
        plib::CTaskDialog::SetShownHook([this](QWidget* dialog) {
            QString text;
            for (auto* label : dialog->findChildren<QLabel*>()) text += label->text() + "\n";
            texts << text;
            // The texts are taken before the click, because the dialog may be gone after it.
            // Without the click nobody would answer the dialog.
            if (auto* button = dialog->findChild<QPushButton*>()) button->click();
        });
    }
    ~CMessages() { plib::CTaskDialog::SetShownHook({}); }
};

// Drops any markup of the tool tip, so tests compare the words alone, however the tip is
// formatted.
QString ToolTipText(QWidget* control) { return QTextDocumentFragment::fromHtml(control->toolTip()).toPlainText(); }

// Counts the permissions dialogs that come up, keeps the last title and
// closes each.
struct CPermissionsDialogs {
    int opened = 0;
    QString title;
    // Declared last and so destroyed first: the ticks, whose lambda writes to the other two
    // members, end before those members do.
    QTimer watch;
    CPermissionsDialogs() {
        // A permissions dialog opened by a click runs its own event loop, and the click does not
        // return until it closes. The timer keeps firing within that loop, which is how the dialog
        // gets counted and closed from here.
        QObject::connect(&watch, &QTimer::timeout, [this] {
            // Other modal windows, such as the directory editor, fail the cast and stay open.
            if (auto* dialog = qobject_cast<CAclEditorDialog*>(QApplication::activeModalWidget())) {
                ++opened;
                title = dialog->windowTitle();
                // Once rejected, the dialog is no longer the active modal widget, so the next tick
                // does not count it a second time.
                dialog->reject();
            }
        });
        watch.start(20);
    }
};

// Keeps the order of the menu, so a comparison checks the order of the entries as well as their
// texts.
std::vector<std::string> MenuTexts(const CMenuEntryList& menu) {
    std::vector<std::string> out;
    for (const auto& entry : menu) out.push_back(entry.Text.ToNarrow());
    return out;
}

}  // namespace

// One server instance serves all the tests, and Qt runs the slots in the order they are declared.
// Each test that saves a directory removes it again, because the next ones expect an empty list:
// directoryAddedRenamedAndPermittedIsServed checks for 0 rows and
// severalRowsShareOneDialogAndARefusedListStays for exactly 3. Permissions are not undone, and a
// later test builds on alice's right to read the target. A new test has to keep to this, and one
// moved up may lose what it relies on.
class VirtualDirectoriesWindowTest : public QObject {
    Q_OBJECT

    Instance m_instance;
    // The registration the pages connect with. Tests that need another address or a remote server
    // change a copy of it, never this shared record.
    CServerEntry m_server;
    // Empty until the Prepare function has run within Start. With the files in "/x/files" it
    // becomes "/x/target": a sibling of the base folder, so FTP users reach it only through a
    // virtual directory.
    std::string m_target;

    // Parses the server's own file anew on each call, so it shows what a save has really stored
    // and not what the page believes. The names come in file order.
    std::vector<std::string> StoredNames() {
        plib::CXmlDocument doc(TString(m_instance.folder + "/VirtualDirectories.xml"));
        std::vector<std::string> out;
        for (auto& node : doc.SelectNodes(TString(u"/Items/Item/VirtualPath"))) out.push_back(node.GetText().ToNarrow());
        return out;
    }

    // ftplib as alice: the command's output, or the server's reply.
    std::string Ftp(const char* command) {
        // The command fills one indented line of the try block, so several statements are joined
        // with semicolons. A refusal is caught and printed as the server's reply, while a failed
        // connect or login lies outside the block and ends in a traceback.
        QProcess python;
        const QString script = QString(
            "import ftplib, io\n"
            "f = ftplib.FTP()\n"
            "f.connect('127.0.0.1', %1, timeout=20)\n"
            "f.login('alice', 'al1ce')\n"
            "try:\n"
            "    %2\n"
            "except ftplib.all_errors as e:\n"
            "    print(str(e))\n"
            "f.quit()\n").arg(m_instance.ftpPort).arg(command);
        python.start("/usr/bin/python3", {"-c", script});
        // Longer than the 20 s timeout of the ftplib connection, so that a connect that stalls
        // ends in Python with an error text instead of being cut off here.
        python.waitForFinished(30000);
        // Standard output comes first and trimmed, so a caller can test how the reply begins.
        // Errors follow it and show up in the failure message of a check that prints the result.
        return python.readAllStandardOutput().trimmed().toStdString() + python.readAllStandardError().toStdString();
    }

    // Fills the editor once it is up, then presses OK.
    void Edit(const QString& name, const QString& target) {
        // Only arms the handler, so it has to be called before the action that opens the editor:
        // that action does not return until the editor closes. The texts are captured by value
        // because the handler runs after this function has returned.
        WhenModalShows(CVirtualDirectoryEditorDialog::kVirtualPath, [name, target](QWidget* dialog) {
            Control<QLineEdit>(dialog, CVirtualDirectoryEditorDialog::kVirtualPath)->setText(name);
            Control<QLineEdit>(dialog, CVirtualDirectoryEditorDialog::kRealPath)->setText(target);
            Control<QPushButton>(dialog, CVirtualDirectoryEditorDialog::kOk)->click();
        });
    }

private slots:
    void initTestCase() {
        const std::string local = MakeTempDir("wexa-vdirs-");
        // The environment is set before the data folder is chosen and the server started, so that
        // whatever reads these variables from then on finds the temporary folders.
        setenv("WEXAFTP_USER_APPDATA", (local + "/user").c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", (local + "/config").c_str(), 1);
        UseAdministratorDataFolder();
        // Fills the instance's folders before the tests use it: admin is the login of the pages,
        // alice the FTP user whose access is checked.
        m_instance.Prepare = [this](const std::string& folder, const std::string& files) {
            m_target = fs::path(files).parent_path().string() + "/target";
            fs::create_directories(m_target);
            WriteFile(m_target + "/shown.txt", "hello");
            WriteFile(folder + "/WexaFtpSettings.xml",
                      "<Items><Item><Name>settings</Name><BaseDir>" + files + "/</BaseDir></Item></Items>");
            WriteFile(folder + "/Users.xml", "<Items>" + UserXml("admin", "pw") + UserXml("alice", "al1ce") + "</Items>");
            // Admin is put in "Administrators"; alice is in no group by name, so the rights
            // granted to her later are her own.
            WriteFile(folder + "/UserGroups.xml",
                      "<Items><Item><Name>Everyone</Name></Item><Item><Name>Administrators</Name><UserNames>admin"
                      "</UserNames></Item></Items>");
            // alice has the base folder; the target is no one's yet.
            WriteFile(folder + "/Acls.xml", "<Items><Item><Name>" + files + "/</Name><InheritParent>1</InheritParent>"
                                            "<Entries><Name>admin</Name><Access>3</Access></Entries><Entries><Name>"
                                            "alice</Name><Access>3</Access></Entries></Item></Items>");
        };
        // Has to come before the record is built, which takes the instance's admin port.
        QVERIFY(m_instance.Start());
        CRegisteredWexaFtpServer record;
        record.Name = TString("localhost");
        record.Address = plib::CInetAddress(TString("127.0.0.1"), m_instance.adminPort);
        record.ServerId = TString("1");
        m_server = std::make_shared<CRegisteredWexaFtpServer>(record);
        // The record carries no user name or password; this answers the login question in place of
        // a dialog, which would wait for a person. With remember set to false the login is not
        // asked to be kept.
        SetCredentialsPrompt([](CRegisteredWexaFtpServer& login, const TString&, bool& remember) {
            login.UserName = TString(u"admin");
            login.Password = TString(u"pw");
            remember = false;
            return true;
        });
    }

    void cleanupTestCase() { m_instance.Stop(); }

    // A list that cannot be read is not sent back in place of the server's.
    void unreadableListIsNeverSaved() {
        CRegisteredWexaFtpServer record = *m_server;
        // A port just found to be free, so nothing is expected to answer there and the load fails.
        const int dead = FreePort();
        record.Address = plib::CInetAddress(TString("127.0.0.1"), dead);
        CVirtualDirectoriesDialog page(std::make_shared<CRegisteredWexaFtpServer>(record));
        page.CreatePageWindow();
        CMessages messages;
        QVERIFY(!page.Load());
        // After a failed load the grid is empty, and sending it would wipe the server's list. Save
        // has to refuse, and the single message counted below covers both calls.
        QVERIFY(!page.Save());
        QCOMPARE(messages.texts.size(), qsizetype(1));
        QVERIFY2(messages.texts[0].contains(QString("Could not retrieve data from 127.0.0.1:%1.").arg(dead)),
                 qPrintable(messages.texts[0]));
    }

    void directoryAddedRenamedAndPermittedIsServed() {
        CVirtualDirectoriesDialog page(m_server);
        QCOMPARE(page.GetName(), TString(u"Virtual Directories"));
        page.CreatePageWindow();
        QWidget* form = page.GetPageWindow();
        form->resize(720, 420);
        form->show();
        QVERIFY(page.Load());
        QTableWidget* grid = page.GetGrid();
        QCOMPARE(grid->horizontalHeaderItem(0)->text(), QString("Virtual path"));
        QCOMPARE(grid->horizontalHeaderItem(1)->text(), QString("Target path"));
        QCOMPARE(grid->rowCount(), 0);
        // Remove (1039) and Permissions (1040) act on selected rows, so both stay disabled until a
        // row is selected. The context menu follows the same rule: one entry now, three once row 0
        // is selected.
        QVERIFY(!Control<QPushButton>(form, 1039)->isEnabled());
        QVERIFY(!Control<QPushButton>(form, 1040)->isEnabled());
        QCOMPARE(MenuTexts(page.GetGridMenu()), (std::vector<std::string>{"Add new directory"}));
        // Filling the grid from the server must not count as an edit.
        QVERIFY(!page.IsModified());
        QCOMPARE(Control<QPushButton>(form, 1046)->text(), QString("Add"));
        QCOMPARE(Control<QPushButton>(form, 1039)->text(), QString("Remove"));
        QCOMPARE(Control<QPushButton>(form, 1040)->text(), QString::fromUtf16(u"Permissions\u2026"));  // "..." as shown
        QCOMPARE(ToolTipText(Control<QPushButton>(form, 1040)),
                 QString("Configure permissions for selected virtual directories"));
        QCOMPARE(Control<QLabel>(form, 1169)->text(),
                 QString("The content of virtual directories is replaced by the content of target directories. This is "
                         "useful to give users access to directories outside of their home directory."));

        // A relative target is refused in the editor, which stays open.
        const QString target = QString::fromStdString(m_target);
        // All three attempts run in one editor: a refused OK leaves it open with its texts, so
        // each step changes only the target path. The third OK closes the editor, and only then
        // does the click on Add below return.
        WhenModalShows(CVirtualDirectoryEditorDialog::kVirtualPath, [this, target](QWidget* dialog) {
            Control<QLineEdit>(dialog, CVirtualDirectoryEditorDialog::kVirtualPath)->setText("vd");
            Control<QLineEdit>(dialog, CVirtualDirectoryEditorDialog::kRealPath)->setText("target");
            Control<QPushButton>(dialog, CVirtualDirectoryEditorDialog::kOk)->click();
            QTRY_COMPARE(OpenBalloonText(), QString("The path should be absolute."));
            CloseBalloons();
            Control<QLineEdit>(dialog, CVirtualDirectoryEditorDialog::kRealPath)->setText(QString::fromStdString(m_target + "/missing"));
            Control<QPushButton>(dialog, CVirtualDirectoryEditorDialog::kOk)->click();
            QTRY_COMPARE(OpenBalloonText(), QString("Directory does not exist."));
            CloseBalloons();
            // Spelled with a doubled slash and a "." part on purpose: "/x/target//./" has to
            // arrive in the grid as "/x/target".
            Control<QLineEdit>(dialog, CVirtualDirectoryEditorDialog::kRealPath)->setText(target + "//./");
            Control<QPushButton>(dialog, CVirtualDirectoryEditorDialog::kOk)->click();
        });
        Control<QPushButton>(form, 1046)->click();
        QCOMPARE(grid->rowCount(), 1);
        QCOMPARE(grid->item(0, 0)->text(), QString("/vd"));  // names begin with "/"
        QCOMPARE(grid->item(0, 1)->text(), target);           // and targets are canonical
        QVERIFY(page.IsModified());
        // Until this point the new row exists only in the page; the stored names are compared
        // after the save.
        QVERIFY(page.Save());
        QVERIFY(!page.IsModified());
        QCOMPARE(StoredNames(), std::vector<std::string>{"/vd"});

        // Renamed from the editor a double click opens; unchanged texts
        // leave the page unmodified.
        Edit("/vd", target);
        page.OnCellDoubleClick(0, 0);
        QVERIFY(!page.IsModified());
        // Typed without the slash, "shared" becomes "/shared". This double click is on the second
        // column and the one before on the first, so both columns open the editor.
        Edit("shared", target);
        page.OnCellDoubleClick(0, 1);
        QCOMPARE(grid->item(0, 0)->text(), QString("/shared"));
        QVERIFY(page.IsModified());
        QVERIFY(page.Save());
        QCOMPARE(StoredNames(), std::vector<std::string>{"/shared"});

        // Nobody may read the target yet.
        QVERIFY(Ftp("l = []; f.retrlines('LIST /shared', l.append); print(l)").find("shown.txt") == std::string::npos);

        // Permissions of the selected row's target: alice may read.
        grid->selectRow(0);
        QVERIFY(Control<QPushButton>(form, 1039)->isEnabled());
        QVERIFY(Control<QPushButton>(form, 1040)->isEnabled());
        QCOMPARE(MenuTexts(page.GetGridMenu()),
                 (std::vector<std::string>{"Add new directory", "Remove selected", "Configure permissions"}));
        QString title;
        // Two handlers are nested because two modal windows are: this one drives the permissions
        // dialog, and the inner one, armed before OnAddEntry opens the picker, chooses alice
        // there.
        WhenModalShows(CAclEditorDialog::kOk, [&title](QWidget* modal) {
            auto* dialog = qobject_cast<CAclEditorDialog*>(modal);
            QVERIFY(dialog);
            title = dialog->windowTitle();
            WhenModalShows(1062, [](QWidget* picker) {
                auto found = Control<QListWidget>(picker, 1062)->findItems("alice", Qt::MatchExactly);
                QVERIFY(!found.isEmpty());
                found.front()->setSelected(true);
                Control<QPushButton>(picker, 1)->click();
            });
            dialog->GetFrame()->OnAddEntry();
            dialog->GetFrame()->ToggleCheckCell(1, 1);  // Allow read
            Control<QPushButton>(dialog, CAclEditorDialog::kOk)->click();
        });
        Control<QPushButton>(form, 1040)->click();
        // The title shows the target with a slash at its end, "/x/target/", although the grid
        // holds it without one.
        QCOMPARE(title, "Editing permissions for " + target + "/");
        QVERIFY(!page.IsModified());  // the list itself did not change

        // The same listing as before the dialog, now with the file in it: the permission took
        // effect without a save of the page.
        const std::string listed = Ftp("l = []; f.retrlines('LIST /shared', l.append); print(l)");
        QVERIFY2(listed.find("shown.txt") != std::string::npos, listed.c_str());
        const std::string refused = Ftp("f.storbinary('STOR /shared/new.txt', io.BytesIO(b'x')); print('ok')");
        // FTP replies that begin with 4 or 5 are refusals, and Ftp returns such a reply as text.
        // Had the upload worked, the result would begin with "ok". Calling rfind with position 0
        // tests the beginning only.
        QVERIFY2(refused.rfind("4", 0) == 0 || refused.rfind("5", 0) == 0, refused.c_str());
        // Checks the disk too, since a refusing reply alone does not prove that no file was
        // created.
        QVERIFY(!fs::exists(m_target + "/new.txt"));

        if (const char* dir = getenv("WEXA_SCREENSHOT_DIR")) {
            QVERIFY(QTest::qWaitForWindowExposed(form));
            QTest::qWait(150);
            QDir().mkpath(dir);
            QVERIFY(form->grab().save(QString(dir) + "/virtual_directories_page.png"));
        }

        // Removing the row empties the list on the next save.
        page.OnRemove();
        // Row 0 was still selected from the permissions step, and that is the row OnRemove took.
        QCOMPARE(grid->rowCount(), 0);
        QVERIFY(page.IsModified());
        QVERIFY(page.Save());
        QVERIFY(StoredNames().empty());
    }

    // The editor of one directory: what it asks for, and "Configure..."
    // that opens the permissions of a usable target only.
    void editorChecksItsPathsAndConfiguresTheTarget() {
        using D = CVirtualDirectoryEditorDialog;
        const QString target = QString::fromStdString(m_target);
        {
            // Lives through the whole block, so it would also notice a permissions dialog opened
            // by one of the refused inputs.
            CPermissionsDialogs permissions;
            D dialog(m_server);
            // Shown with show(), which returns at once, so the test can work on the dialog
            // directly and needs no handler for a modal window.
            dialog.show();
            QCOMPARE(dialog.windowTitle(), QString("Virtual directory settings"));
            // The name's label shows no "&" (it marks the shortcut to the
            // edit), and the dialog says what the name is relative to.
            QLabel* nameLabel = nullptr;
            // text() returns the label with its "&", so the search has to include it. On the
            // screen it is the buddy, checked next, that turns "&V" into an underlined V.
            for (auto* label : dialog.findChildren<QLabel*>())
                if (label->text() == "&Virtual directory name:") nameLabel = label;
            QVERIFY(nameLabel);
            QCOMPARE(nameLabel->buddy(), plib::GetDlgItem(&dialog, D::kVirtualPath));
            QVERIFY(dialog.findChild<QLabel*>("NameNote")->text().contains("below the server's base directory"));
            const QString nameTip = ToolTipText(plib::GetDlgItem(&dialog, D::kVirtualPath));
            QVERIFY2(nameTip.contains("relative to the server's base directory") && !nameTip.contains("absolute"),
                     qPrintable(nameTip));
            if (const char* dir = getenv("WEXA_SCREENSHOT_DIR")) {
                QVERIFY(QTest::qWaitForWindowExposed(&dialog));
                QDir().mkpath(dir);
                QVERIFY(dialog.grab().save(QString(dir) + "/virtual_directory_editor.png"));
            }
            QVERIFY(plib::GetDlgItem(&dialog, D::kBrowse)->isVisible());  // a local server's folders
            QCOMPARE(Control<QPushButton>(&dialog, D::kConfigure)->text(), QString::fromUtf16(u"&Configure\u2026"));
            QCOMPARE(ToolTipText(plib::GetDlgItem(&dialog, D::kBrowse)), QString("Browse"));
            QCOMPARE(ToolTipText(plib::GetDlgItem(&dialog, D::kConfigure)),
                     QString("Configure permissions for the virtual directory"));
            // Each case sets both fields and presses one button. The second and third have the
            // same input but different buttons, and expect different texts. The last three press
            // Configure with the name "vd", so the target alone decides there.
            const struct {
                const char* name;
                QString target;
                int button;
                const char* balloon;
            } refused[] = {
                {"", target, D::kOk, "Please specify the virtual directory name."},
                {"vd", "", D::kOk, "Please specify the target directory."},
                {"vd", "", D::kConfigure, "Please specify the target directory name first."},
                {"vd", "target", D::kConfigure, "The path should be absolute."},
                {"vd", target + "/missing", D::kConfigure, "Directory does not exist."},
            };
            for (const auto& c : refused) {
                Control<QLineEdit>(&dialog, D::kVirtualPath)->setText(c.name);
                Control<QLineEdit>(&dialog, D::kRealPath)->setText(c.target);
                Control<QPushButton>(&dialog, c.button)->click();
                QTRY_COMPARE(OpenBalloonText(), QString(c.balloon));
                CloseBalloons();
                // A refusal must leave the editor open, or the next case would work on a closed
                // dialog.
                QVERIFY2(dialog.isVisible(), c.balloon);
            }
            // None of the Configure cases may have got as far as the permissions dialog.
            QCOMPARE(permissions.opened, 0);
            // The name is still "vd" from the last case. "/x/target/./" is tidied before use, so
            // the title reads "/x/target/".
            Control<QLineEdit>(&dialog, D::kRealPath)->setText(target + "/./");
            Control<QPushButton>(&dialog, D::kConfigure)->click();
            // The click returned only after the watcher had rejected the dialog, so the count is
            // already final.
            QCOMPARE(permissions.opened, 1);
            QCOMPARE(permissions.title, "Editing permissions for " + target + "/");
            QVERIFY(dialog.isVisible());
            dialog.reject();
        }
        // A name that looks absolute lies below the base folder, where alice
        // (whose home is the base folder) finds the target's files.
        {
            CVirtualDirectoriesDialog page(m_server);
            page.CreatePageWindow();
            QVERIFY(page.Load());
            Edit("/pub/docs", target);
            page.OnAdd();
            QVERIFY(page.Save());
            // Saving also leaves a real folder for the name below the base directory: "/pub/docs"
            // becomes "files/pub/docs" with its parent.
            QVERIFY(fs::is_directory(m_instance.root + "/files/pub/docs"));
            // Alice can list the target because directoryAddedRenamedAndPermittedIsServed gave her
            // the right to read it, and the instance has kept that since. Without that test before
            // it, this check would not hold.
            const std::string listed = Ftp("l = []; f.retrlines('LIST /pub/docs', l.append); print(l)");
            QVERIFY2(listed.find("shown.txt") != std::string::npos, listed.c_str());
            page.GetGrid()->selectRow(0);
            // Puts the stored list back to empty for the test that follows.
            page.OnRemove();
            QVERIFY(page.Save());
        }
        // A remote server's folders are not this machine's: nothing to
        // browse, and a target missing here is taken.
        CRegisteredWexaFtpServer remote = *m_server;
        // An empty id makes the dialog treat the server as remote; the address is still this
        // machine's.
        remote.ServerId = TString();
        D dialog(std::make_shared<CRegisteredWexaFtpServer>(remote));
        dialog.show();
        QVERIFY(!plib::GetDlgItem(&dialog, D::kBrowse)->isVisible());
        Control<QLineEdit>(&dialog, D::kVirtualPath)->setText("elsewhere");
        Control<QLineEdit>(&dialog, D::kRealPath)->setText("/not/on/this/machine/");
        Control<QPushButton>(&dialog, D::kOk)->click();
        // OK was accepted although the folder does not exist here, while a local server's editor
        // answers "Directory does not exist." The texts are still tidied: "elsewhere" gains its
        // leading slash and the target loses its trailing one.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.m_Record.VirtualPath, TString(u"/elsewhere"));
        QCOMPARE(dialog.m_Record.RealPath, TString(u"/not/on/this/machine"));
    }

    // "Permissions..." with several rows opens one dialog for all their
    // targets; a list the server refuses keeps its edits and says why.
    void severalRowsShareOneDialogAndARefusedListStays() {
        // The folders have to exist, because the editor of a local server refuses a missing
        // target.
        for (const char* sub : {"/a", "/b"}) fs::create_directories(m_target + sub);
        CVirtualDirectoriesDialog page(m_server);
        page.CreatePageWindow();
        QWidget* form = page.GetPageWindow();
        form->show();
        QVERIFY(page.Load());
        const QString target = QString::fromStdString(m_target);
        // Three different targets under one name. The editor lets the repeated name pass, so the
        // page can hold a list that only the server turns down.
        for (const QString& t : {target, target + "/a", target + "/b"}) {
            Edit("twice", t);
            Control<QPushButton>(form, 1046)->click();
        }
        QTableWidget* grid = page.GetGrid();
        QCOMPARE(grid->rowCount(), 3);
        grid->selectAll();
        {
            CPermissionsDialogs permissions;
            Control<QPushButton>(form, 1040)->click();
            QCOMPARE(permissions.opened, 1);
            // The targets are joined with commas in row order, each with a slash at its end.
            QCOMPARE(permissions.title,
                     "Editing permissions for " + target + "/, " + target + "/a/, " + target + "/b/");
        }
        QVERIFY(page.IsModified());  // the list itself waits for its save

        {
            CMessages messages;
            // The refusal arrives as one message that holds both the general text and the server's
            // reason, with the name as stored, "/twice".
            QVERIFY(!page.Save());
            QCOMPARE(messages.texts.size(), qsizetype(1));
            QVERIFY2(messages.texts[0].contains("Error updating server settings."), qPrintable(messages.texts[0]));
            QVERIFY2(messages.texts[0].contains("/twice is specified more than once"), qPrintable(messages.texts[0]));
        }
        QVERIFY(page.IsModified());
        QCOMPARE(grid->rowCount(), 3);
        // The list is refused as a whole: not even the first of the three rows was stored, while
        // the page keeps them all for another try.
        QVERIFY(StoredNames().empty());
    }
};

// Creates the QApplication the widgets need and runs the slots. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(VirtualDirectoriesWindowTest)
#include "VirtualDirectoriesWindowTest.moc"
