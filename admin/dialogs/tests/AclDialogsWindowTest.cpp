// The permissions dialog and the plain ACL list against a real server
// instance, on the offscreen platform (under Xvfb for the pictures): edits
// reach the instance's "Acls.xml", and python's ftplib logged on as alice
// meets them.
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>

#include "admin/connections/RegisteredServer.h"
#include "admin/connections/tests/TestSupport.h"
#include "admin/connections/tests/WindowTestSupport.h"
#include "admin/dialogs/AclEditorDialog.h"
#include "admin/dialogs/PlainAclEditorDialog.h"
#include "admin/dialogs/SelectAclEntryNameDialog.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/sys/Xml.h"

using plib::TString;
using namespace testsupport;
using namespace windowtest;
namespace fs = std::filesystem;

namespace {

// Homes are below the server's base folder: "/" is the base folder itself.
std::string UserXml(const std::string& name, const std::string& password, const std::string& home = "/") {
    // The texts go into the XML without escaping, so names and paths must not contain markup
    // characters. The password is stored as its digest, while the logins below send the plain one.
    return "<Item><Name>" + name + "</Name><Password>" + PasswordDigest(password) + "</Password><HomeDirectory>" +
           home + "</HomeDirectory><AccountType>Built-in</AccountType><IsEnabled>1</IsEnabled></Item>";
}

// The match is exact and the first one wins; -1 means none. The start row is there because one
// name can stand both among the folder's own entries and below "Inherited:".
int FindRow(QTableWidget* grid, const QString& text, int from = 0) {
    for (int row = from; row < grid->rowCount(); ++row)
        if (grid->item(row, 0) && grid->item(row, 0)->text() == text) return row;
    return -1;
}

// A row without an item gives an empty text instead of being skipped, so an index in this list is
// also a row of the grid.
QStringList FirstColumn(QTableWidget* grid) {
    QStringList out;
    for (int row = 0; row < grid->rowCount(); ++row) out << (grid->item(row, 0) ? grid->item(row, 0)->text() : "");
    return out;
}

// Answers every task dialog with the button of that caption (else the
// first one) and keeps the texts.
struct CMessages {
    QStringList texts;
    explicit CMessages(const QString& answer) {
        // The hook is shared by all task dialogs and holds a pointer to this object. Create the
        // object before the action that opens a dialog, since the dialog is answered while that
        // action still runs. The destructor removes the hook, so one object at a time should be
        // alive.
        plib::CTaskDialog::SetShownHook([this, answer](QWidget* dialog) {
            QString text;
            for (auto* label : dialog->findChildren<QLabel*>()) text += label->text() + "\n";
            texts << text;
            QPushButton* chosen = nullptr;
            // The first button is the fallback and a matching one replaces it. The ampersand is
            // removed from a copy of the caption, so "&Yes" matches "Yes" and the button itself is
            // unchanged.
            for (auto* b : dialog->findChildren<QPushButton*>())
                if (!chosen || b->text().remove('&') == answer) chosen = b;
            if (chosen) chosen->click();
        });
    }
    ~CMessages() { plib::CTaskDialog::SetShownHook({}); }
};

// Without the variable this does nothing, so normal runs write no files. A failed check in here
// leaves only this function; the calling test goes on but is counted as failed.
void SavePicture(QWidget* widget, const char* name) {
    const char* dir = getenv("WEXA_SCREENSHOT_DIR");
    if (!dir) return;
    QVERIFY(QTest::qWaitForWindowExposed(widget));
    QTest::qWait(150);
    QDir().mkpath(dir);
    QVERIFY(widget->grab().save(QString(dir) + "/" + name));
}

}  // namespace

// One server runs for the whole class and the test slots run in the order of their declaration.
// They build on each other: the permissions written for "x" and "x/sub" by the editing test are
// what the tests for several folders and for the plain list expect to find. Moving, removing or
// running one alone can break later ones.
class AclDialogsWindowTest : public QObject {
    Q_OBJECT

    Instance m_instance;
    CServerRecordPtr m_server;
    // Filled while the server is being prepared; empty before that.
    std::string m_files;

    // The result has no slash at its end. The stored lists do have one, so lookups in the file add
    // it.
    std::string Folder(const char* relative) const { return m_files + "/" + relative; }

    // The entries of a stored ACL: "name=access" for users, "@name=access" for groups.
    QStringList Stored(const std::string& name) {
        // The file is read anew on each call, so the result is what the server wrote and not what
        // a dialog still holds. Groups come out first, whatever their order in the file. A missing
        // item and one without entries both give an empty list; IsStored tells them apart.
        plib::CXmlDocument doc(TString(m_instance.folder + "/Acls.xml"));
        QStringList out;
        for (const char* kind : {"GroupEntries", "Entries"})
            for (auto& node : doc.SelectNodes(TString("/Items/Item[Name='" + name + "']/" + kind)))
                out << QString(kind[0] == 'G' ? "@" : "") + ToQ(node.SelectSingleNode(TString(u"Name")).GetText()) + "=" +
                           ToQ(node.SelectSingleNode(TString(u"Access")).GetText());
        return out;
    }
    bool IsStored(const std::string& name) {
        plib::CXmlDocument doc(TString(m_instance.folder + "/Acls.xml"));
        return !doc.SelectNodes(TString("/Items/Item[Name='" + name + "']")).empty();
    }
    static QString ToQ(const TString& t) { return QString::fromStdU16String(t.ToU16()); }

    // ftplib as alice: "ok" or the server's reply.
    std::string Ftp(const char* command) {
        QProcess python;
        // The command is pasted in as a Python statement, after the port has taken the first
        // placeholder. Connecting and logging on stand outside the "try", so a failure there ends
        // the script with a traceback instead of a server reply.
        const QString script = QString(
            "import ftplib, io\n"
            "f = ftplib.FTP()\n"
            "f.connect('127.0.0.1', %1, timeout=20)\n"
            "f.login('alice', 'al1ce')\n"
            "try:\n"
            "    %2\n"
            "    print('ok')\n"
            "except ftplib.all_errors as e:\n"
            "    print(str(e))\n"
            "f.quit()\n").arg(m_instance.ftpPort).arg(command);
        python.start("/usr/bin/python3", {"-c", script});
        // Longer than the 20 seconds the script itself waits for the connection, so its own
        // timeout is reported first.
        python.waitForFinished(30000);
        // Error output is added to the result, so a script that breaks gives its traceback to the
        // caller and does not compare equal to "ok".
        return python.readAllStandardOutput().trimmed().toStdString() + python.readAllStandardError().toStdString();
    }

    // The dialog on the folders, shown and filled from the instance.
    std::unique_ptr<CAclEditorDialog> Open(const std::vector<std::string>& folders) {
        std::vector<TString> paths;
        for (const auto& f : folders) paths.push_back(TString(f));
        auto dialog = std::make_unique<CAclEditorDialog>(paths, m_server);
        // Shown without a modal loop, so the test can go on working with the dialog and read its
        // result after a click.
        dialog->show();
        return dialog;
    }

    // "Add entry" of the frame, with the name picked in the picker.
    void AddEntry(CAclEditorFrame* frame, bool group, const QString& name) {
        // This has to be set up before the click on the add button, because that click returns
        // only after the picker has closed. The handler works inside the picker: it switches to
        // groups if asked, selects the name and presses OK.
        WhenModalShows(1062, [group, name](QWidget* dialog) {
            if (group) Control<QRadioButton>(dialog, 1082)->click();
            auto* list = Control<QListWidget>(dialog, 1062);
            auto found = list->findItems(name, Qt::MatchExactly);
            QVERIFY(!found.isEmpty());
            found.front()->setSelected(true);
            Control<QPushButton>(dialog, 1)->click();
        });
        // The button beside the grid, as a user finds it.
        auto* add = Control<QPushButton>(frame, CAclEditorFrame::kAddEntry);
        QVERIFY(add);
        QTRY_VERIFY(add->isVisible());
        QVERIFY(add->isEnabled());
        add->click();
        // The picker is closed by now, so the new row must already be there.
        QVERIFY(FindRow(frame->GetGrid(), name) >= 0);
    }

    // The box of a right (1 read, 2 write) in a column, toggled from the
    // keyboard: the arrow keys walk from the row's name to the box, then Space.
    void PressBox(QTableWidget* grid, int nameRow, int right, int column) {
        // Key events go to the widget with the focus. An entry takes three rows, its name and
        // below it Read and Write, so the right is the offset from the name row. Column 1 is Allow
        // and column 2 is Deny.
        grid->setFocus();
        grid->setCurrentCell(nameRow + right, 0);
        for (int c = 0; c < column; ++c) QTest::keyClick(grid, Qt::Key_Right);
        // Checked before Space is pressed, so an arrow key that did not move the cell fails here
        // and no other box is toggled by mistake.
        QCOMPARE(grid->currentColumn(), column);
        QTest::keyClick(grid, Qt::Key_Space);
    }

private slots:
    void initTestCase() {
        const std::string local = MakeTempDir("wexa-acldialogs-");
        // Both point into a new temporary folder and are set before the server and the dialogs
        // start, so the run does not depend on settings already on the machine.
        setenv("WEXAFTP_USER_APPDATA", (local + "/user").c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", (local + "/config").c_str(), 1);
        UseAdministratorDataFolder();
        // The paths used by the other methods come from m_files, which is set only in here. The
        // function must therefore be assigned before Start is called.
        m_instance.Prepare = [this](const std::string& folder, const std::string& files) {
            m_files = files;
            // "/xother" begins like "/x" but is not inside it. The test of overriding child
            // permissions relies on that pair.
            for (const char* d : {"/x/sub", "/xother"}) fs::create_directories(files + d);
            WriteFile(folder + "/WexaFtpSettings.xml",
                      "<Items><Item><Name>settings</Name><BaseDir>" + files + "/</BaseDir></Item></Items>");
            WriteFile(folder + "/Users.xml", "<Items>" + UserXml("admin", "pw") + UserXml("alice", "al1ce") +
                                                 UserXml("bob", "b0b") + "</Items>");
            WriteFile(folder + "/UserGroups.xml",
                      "<Items><Item><Name>Everyone</Name></Item><Item><Name>Administrators</Name><UserNames>admin"
                      "</UserNames></Item><Item><Name>G</Name><UserNames>alice</UserNames></Item></Items>");
            // alice may read the base folder; nothing else.
            WriteFile(folder + "/Acls.xml", "<Items><Item><Name>" + files + "/</Name><InheritParent>1</InheritParent>"
                                            "<Entries><Name>admin</Name><Access>3</Access></Entries><Entries><Name>"
                                            "alice</Name><Access>1</Access></Entries></Item></Items>");
        };
        QVERIFY(m_instance.Start());
        CRegisteredWexaFtpServer record;
        record.Name = TString("localhost");
        record.Address = plib::CInetAddress(TString("127.0.0.1"), m_instance.adminPort);
        record.ServerId = TString("1");
        m_server = std::make_shared<CRegisteredWexaFtpServer>(record);
        // Logging on asks for credentials through this function, so no login dialog appears and
        // blocks the run.
        SetCredentialsPrompt([](CRegisteredWexaFtpServer& login, const TString&, bool& remember) {
            login.UserName = TString(u"admin");
            login.Password = TString(u"pw");
            remember = false;
            return true;
        });
    }

    void cleanupTestCase() { m_instance.Stop(); }

    // Every dialog of the permissions puts OK before Cancel on one row.
    void dialogsShowOkBeforeCancel() {
        const TString folder = TString(m_files + "/x/");
        CSelectAclEntryNameDialog names(nullptr, m_server);
        CAclEditorDialog editor(folder, m_server);
        // Neither dialog is run modally, and both are rejected at the end, so nothing is saved
        // here.
        for (QDialog* dialog : std::initializer_list<QDialog*>{&names, &editor}) {
            dialog->show();
            auto* ok = Control<QPushButton>(dialog, 1);
            auto* cancel = Control<QPushButton>(dialog, 2);
            QVERIFY(ok && cancel);
            QTRY_VERIFY(ok->isVisible() && cancel->isVisible());
            // The buttons may sit in containers of their own, where their positions would not be
            // comparable. Mapping both to the dialog gives one coordinate system.
            const QPoint okAt = ok->mapTo(dialog, QPoint(0, 0)), cancelAt = cancel->mapTo(dialog, QPoint(0, 0));
            QCOMPARE(okAt.y(), cancelAt.y());
            QVERIFY2(okAt.x() < cancelAt.x(), qPrintable(dialog->metaObject()->className()));
            dialog->reject();
        }
    }

    void dialogEditsFoldersAndAliceMeetsThem() {
        // The starting point: alice inherits only Read from the base folder, so the upload has to
        // fail now if its later success is to mean anything.
        QVERIFY(Ftp("f.storbinary('STOR x/before.txt', io.BytesIO(b'x'))").rfind("ok", 0) != 0);
        {
            auto dialog = Open({Folder("x")});
            // A folder is edited with its trailing "/": its list covers its content.
            QCOMPARE(dialog->windowTitle(), QString::fromStdString("Editing permissions for " + Folder("x") + "/"));
            auto* ok = Control<QPushButton>(dialog.get(), 1);
            QVERIFY(!ok->isEnabled());
            QCOMPARE(QTextDocumentFragment::fromHtml(ok->toolTip()).toPlainText(),
                     QString("Changes will applied immediately."));
            QTableWidget* grid = dialog->GetFrame()->GetGrid();
            QStringList headers;
            for (int c = 0; c < grid->columnCount(); ++c) headers << grid->horizontalHeaderItem(c)->text();
            QCOMPARE(headers, (QStringList{"Name", "Allow", "Deny"}));
            // With no entries of its own the folder shows only what it inherits, under one
            // heading, three rows for each name.
            QCOMPARE(FirstColumn(grid), (QStringList{"Inherited:", "admin", "Read", "Write", "alice", "Read", "Write"}));
            AddEntry(dialog->GetFrame(), false, "alice");
            QVERIFY(ok->isEnabled());
            // A folder's own entries stand above the inherited ones, so the new alice is in row 0
            // with Read in row 1 and Write in row 2. The heading moves down to row 3.
            PressBox(grid, 0, 1, 1);  // Allow read
            PressBox(grid, 0, 2, 1);  // Allow write
            QCOMPARE(grid->item(1, 1)->checkState(), Qt::Checked);
            QCOMPARE(grid->item(2, 1)->checkState(), Qt::Checked);
            // An inherited box does not change from the keyboard either.
            const int inherited = FindRow(grid, "alice", 3);
            PressBox(grid, inherited, 2, 1);
            // The search from row 3 skips the new entry and finds the inherited alice in row 7.
            // Her Write box in row 9 stays empty, as the base folder gives her access 1.
            QCOMPARE(grid->item(inherited + 2, 1)->checkState(), Qt::Unchecked);
            ok->click();
            QVERIFY(!dialog->isVisible());
            QCOMPARE(dialog->result(), int(QDialog::Accepted));
        }
        // Access is a sum: 1 for Read and 2 for Write make 3. A negative number denies, so the -2
        // stored for the group further down takes Write away.
        QCOMPARE(Stored(Folder("x") + "/"), (QStringList{"alice=3"}));
        {
            auto dialog = Open({Folder("x/sub")});
            AddEntry(dialog->GetFrame(), true, "G");
            QTableWidget* grid = dialog->GetFrame()->GetGrid();
            grid->setFocus();
            PressBox(grid, 0, 2, 2);  // Deny write
            Control<QPushButton>(dialog.get(), 1)->click();
            QCOMPARE(dialog->result(), int(QDialog::Accepted));
        }
        QCOMPARE(Stored(Folder("x/sub") + "/"), (QStringList{"@G=-2"}));
        // A save of one folder must carry over the lists of the others.
        QCOMPARE(Stored(Folder("x") + "/"), (QStringList{"alice=3"}));
        {
            auto dialog = Open({Folder("x/sub")});
            QTableWidget* grid = dialog->GetFrame()->GetGrid();
            const QStringList rows = FirstColumn(grid);
            QCOMPARE(rows.mid(0, 4), (QStringList{"G", "Read", "Write", "Inherited:"}));
            const int alice = FindRow(grid, "alice", 4);
            QVERIFY2(alice > 3, qPrintable(rows.join(",")));
            // Alice has two lists above this folder, 1 on the base folder and 3 on "x". Both boxes
            // are checked, so the nearer list is the one shown.
            QCOMPARE(grid->item(alice + 1, 1)->checkState(), Qt::Checked);
            QCOMPARE(grid->item(alice + 2, 1)->checkState(), Qt::Checked);
            QVERIFY(grid->item(alice, 0)->foreground().color() != grid->item(0, 0)->foreground().color());  // grey
            // "Remove" beside the grid takes the selected entry, after asking.
            auto* remove = Control<QPushButton>(dialog.get(), CAclEditorFrame::kRemoveEntries);
            QVERIFY(remove);
            QTRY_VERIFY(remove->isVisible());
            grid->clearSelection();
            // The button follows the selection and is of use only while an entry is selected.
            QVERIFY(!remove->isEnabled());
            grid->selectRow(0);
            QVERIFY(remove->isEnabled());
            {
                CMessages messages("No");
                remove->click();
                QCOMPARE(messages.texts.size(), qsizetype(1));
                QVERIFY2(messages.texts[0].contains("Are you sure you want to remove the selected entry?"),
                         qPrintable(messages.texts[0]));
            }
            // After the answer No the entry is still in its row. The dialog is then dropped
            // without OK, so the stored list stays as it was for the uploads below.
            QCOMPARE(FindRow(grid, "G"), 0);
            grid->clearSelection();
            dialog->resize(620, 600);
            SavePicture(dialog.get(), "acl_editor_dialog.png");
        }
        const std::string allowed = Ftp("f.storbinary('STOR x/up.txt', io.BytesIO(b'x'))");
        QVERIFY2(allowed == "ok", allowed.c_str());
        // Alice inherits full access from "x", but she is a member of G, and the Write denied to
        // the group in this folder wins.
        const std::string refused = Ftp("f.storbinary('STOR x/sub/up.txt', io.BytesIO(b'x'))");
        // The text must begin with a reply code of the 4xx or 5xx kind. A broken script would
        // begin with a traceback and so cannot pass for a refusal.
        QVERIFY2(refused.rfind("4", 0) == 0 || refused.rfind("5", 0) == 0, refused.c_str());
        QVERIFY(fs::exists(Folder("x/up.txt")));
        QVERIFY(!fs::exists(Folder("x/sub/up.txt")));
    }

    void severalFoldersAreSavedAlikeAndOverrideKeepsSiblings() {
        {
            // Only "x/sub" has a list at this point; "xother" has none, so the two differ and the
            // note appears in place of a plain list.
            auto dialog = Open({Folder("x/sub"), Folder("xother")});
            QCOMPARE(dialog->windowTitle(), QString::fromStdString("Editing permissions for " + Folder("x/sub") + "/, " +
                                                                   Folder("xother") + "/"));
            QTableWidget* grid = dialog->GetFrame()->GetGrid();
            QCOMPARE(FirstColumn(grid).mid(0, 2),
                     (QStringList{"Multiple items with different permissions selected.",
                                  "Their settings will be overridden with the ones specified here."}));
            AddEntry(dialog->GetFrame(), false, "bob");
            PressBox(grid, FindRow(grid, "bob"), 1, 1);
            Control<QPushButton>(dialog.get(), 1)->click();
            QCOMPARE(dialog->result(), int(QDialog::Accepted));
        }
        // The denial for G came from "x/sub", yet "xother" now has it too. The dialog starts from
        // the existing list of the first folder and writes the edited one to both.
        QCOMPARE(Stored(Folder("x/sub") + "/"), (QStringList{"@G=-2", "bob=1"}));
        QCOMPARE(Stored(Folder("xother") + "/"), (QStringList{"@G=-2", "bob=1"}));
        {
            auto dialog = Open({Folder("x")});
            CMessages messages("Yes");
            // The button only asks and notes the choice; OK afterwards does the saving. The stored
            // path of "x/sub" begins with that of "x" including its slash, so its list goes, while
            // "xother" does not match because of that slash.
            Control<QPushButton>(dialog.get(), 1066)->click();
            QCOMPARE(messages.texts.size(), qsizetype(1));
            QVERIFY(messages.texts[0].contains("Override child permissions with the ones specified here?"));
            Control<QPushButton>(dialog.get(), 1)->click();
            QCOMPARE(dialog->result(), int(QDialog::Accepted));
        }
        QVERIFY(!IsStored(Folder("x/sub") + "/"));
        QVERIFY(IsStored(Folder("xother") + "/"));  // a sibling whose name only begins alike
        QCOMPARE(Stored(Folder("x") + "/"), (QStringList{"alice=3"}));
    }

    // A folder that no list covers says so; inheritance shows on.
    void folderWithoutListsShowsTheEmptyNote() {
        // The path lies outside the base folder, so not even the list stored there covers it.
        auto dialog = Open({"/elsewhere"});
        QTableWidget* grid = dialog->GetFrame()->GetGrid();
        QCOMPARE(FirstColumn(grid), (QStringList{"No entries for this item, it will be inaccessible."}));
        QVERIFY(grid->item(0, 0)->font().italic());
        QCOMPARE(dialog->GetFrame()->GetInheritCheckBox()->checkState(), Qt::Checked);
        dialog->reject();
    }

    // A list that cannot be read is not edited: a save would replace every
    // other folder's list on the server with nothing.
    void unreadableListLeavesTheDialogDisabled() {
        CRegisteredWexaFtpServer record = *m_server;
        // Changed in a copy, so the shared record keeps pointing at the running server. Nothing
        // should be listening on a free port, which makes the connection fail.
        record.Address = plib::CInetAddress(TString("127.0.0.1"), FreePort());
        // Set up before the dialog exists, because the error is reported while the dialog is
        // loading and would otherwise wait for an answer.
        CMessages messages("OK");
        CAclEditorDialog dialog(TString(Folder("x")), std::make_shared<CRegisteredWexaFtpServer>(record));
        dialog.show();
        QCOMPARE(messages.texts.size(), qsizetype(1));
        QVERIFY2(messages.texts[0].contains("Error: Could not retrieve server info."), qPrintable(messages.texts[0]));
        QVERIFY(!dialog.GetFrame()->GetGrid()->isEnabled());
        QVERIFY(!Control<QPushButton>(&dialog, 1)->isEnabled());
        dialog.reject();
    }

    // The two columns fill the host; the left one starts at 500 pixels.
    void splitterFillsItsHostWithTwoColumns() {
        QWidget host;
        host.resize(900, 400);
        auto* splitter = new CExtSplitterWnd2();
        QVERIFY(splitter->Create(&host));
        auto* left = new QWidget();
        auto* right = new QWidget();
        splitter->SetPanes(left, right);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // The geometry is relative to the parent, so equality with the host's rectangle means the
        // splitter starts at its corner and fills it.
        QCOMPARE(splitter->geometry(), host.rect());
        QCOMPARE(plib::GetControlId(left), 0xE900);
        QCOMPARE(plib::GetControlId(right), 0xE901);
        QCOMPARE(splitter->count(), 2);
        QCOMPARE(left->width(), 500);
        QVERIFY(right->x() > left->x());
        // 10 is asked for the left pane but it gets 50, so the minimum wins over the requested
        // size.
        splitter->setSizes({10, 890});
        QCOMPARE(left->width(), 50);  // never below its minimum
        QCOMPARE(GetNameColumnTitle(), TString(u"Name"));
    }

    void plainListEditsRemovesAndBrowses() {
        // The page is given a pointer to this vector, so the vector is declared first and outlives
        // it.
        std::vector<CPersistedAcl> acls;
        QVERIFY(GetServerAcls(*m_server, acls));
        CPlainAclEditorDialog page(nullptr, m_server, &acls);
        TString browsed;
        page.m_OnBrowseToAcl = [&browsed](const TString& path) { browsed = path; };
        page.resize(720, 360);
        page.show();
        QVERIFY(page.Load());
        QCOMPARE(CPlainAclEditorDialog::GetName(), TString(u"Plain ACL list"));
        QTableWidget* grid = page.GetGrid();
        QStringList headers;
        for (int c = 0; c < grid->columnCount(); ++c) headers << grid->horizontalHeaderItem(c)->text();
        QCOMPARE(headers, (QStringList{"File", "User/Group Name", "Access"}));
        QVERIFY(!page.IsModified());
        // Both texts are needed, since alice has a row for the base folder as well as one for "x".
        // The number is valid only for the current rows and is looked up again after a save.
        auto rowOf = [grid](const std::string& file, const QString& name) {
            for (int row = 0; row < grid->rowCount(); ++row)
                if (grid->item(row, 0)->text() == QString::fromStdString(file) && grid->item(row, 1)->text() == name)
                    return row;
            return -1;
        };
        const std::string x = Folder("x") + "/";
        int row = rowOf(x, "alice");
        QVERIFY(row >= 0);
        QCOMPARE(grid->item(row, 2)->text(), QString("Full Access"));
        // Rows that allow are tinted green and rows that deny red. The tint does not come from the
        // drop-down alone, so the red is checked only after saving.
        QCOMPARE(grid->item(row, 0)->background().color(), QColor(224, 255, 224));

        // "Deny All" chosen from the drop-down, as the keyboard does it.
        grid->setFocus();
        grid->setCurrentCell(row, 2);
        QTest::keyClick(grid, Qt::Key_F2);
        // The drop-down exists only while the cell is being edited. Key F2 opens it as a child of
        // the viewport, not of the grid itself.
        auto* combo = grid->viewport()->findChild<QComboBox*>();
        QVERIFY(combo);
        QStringList choices;
        for (int i = 0; i < combo->count(); ++i) choices << combo->itemText(i);
        QCOMPARE(choices, (QStringList{"Full Access", "Allow Write", "Read Only", "Deny Read", "Deny Write", "Deny All"}));
        combo->setCurrentIndex(5);
        // Qt sends this signal only when a user picks an entry, not when the index is set by code.
        // It is sent by hand here so that the choice is taken over as after a real pick.
        emit combo->activated(5);
        QTRY_COMPARE(grid->item(row, 2)->text(), QString("Deny All"));
        QVERIFY(page.IsModified());
        QVERIFY(page.Save());
        // "Deny All" is stored as -3, the negative of Read and Write together.
        QCOMPARE(Stored(x), (QStringList{"alice=-3"}));
        QVERIFY(!page.IsModified());
        row = rowOf(x, "alice");
        QCOMPARE(grid->item(row, 0)->background().color(), QColor(255, 224, 224));  // on the next load
        SavePicture(&page, "plain_acl_list.png");

        // "Browse to %s" hands the first selected row's path over.
        grid->clearSelection();
        grid->selectRow(row);
        // The menu is made for the selection at the time of the call. Its handlers are called
        // directly, so no popup has to be opened.
        CMenuEntryList menu = page.GetContextMenu();
        QCOMPARE(menu.size(), size_t(2));
        QCOMPARE(menu[0].Text, TString(u"Remove selected entries"));
        QCOMPARE(menu[1].Text.ToNarrow(), "Browse to " + x);
        menu[1].Handler();
        QCOMPARE(browsed.ToNarrow(), x);

        // Removing asks with the count first; No keeps the rows. One row is
        // "the selected entry".
        grid->setSelectionMode(QAbstractItemView::MultiSelection);
        {
            CMessages messages("No");
            page.OnRemoveSelected();
            QCOMPARE(messages.texts.size(), qsizetype(1));
            QVERIFY2(messages.texts[0].contains("Are you sure you want to remove the selected entry?"),
                     qPrintable(messages.texts[0]));
        }
        QVERIFY(rowOf(m_files + "/", "alice") >= 0);
        grid->selectRow(rowOf(m_files + "/", "alice"));
        const int before = grid->rowCount();
        {
            CMessages messages("No");
            // The first menu entry takes the same way as OnRemoveSelected, including the question.
            page.GetContextMenu()[0].Handler();
            QCOMPARE(messages.texts.size(), qsizetype(1));
            QVERIFY2(messages.texts[0].contains("Are you sure you want to remove 2 selected entries?"),
                     qPrintable(messages.texts[0]));
        }
        QCOMPARE(grid->rowCount(), before);
        {
            CMessages messages("Yes");
            page.OnRemoveSelected();
        }
        QCOMPARE(grid->rowCount(), before - 2);
        QVERIFY(page.IsModified());
        QVERIFY(page.Save());
        // A folder disappears from the file with its last row, while the base folder keeps its
        // item because admin's row is left.
        QVERIFY(!IsStored(x));  // its only row went
        QCOMPARE(Stored(m_files + "/"), (QStringList{"admin=3"}));
        grid->clearSelection();
        // Both entries of the menu need a selected row, so without one there is no menu.
        QVERIFY(page.GetContextMenu().empty());
    }

    // A list the server does not take: the message, and the grid keeps
    // what was chosen.
    void plainListSaveFailureKeepsTheGrid() {
        std::vector<CPersistedAcl> acls;
        // The list is fetched from the running server first. The page itself gets a record that
        // cannot connect, and Load still succeeds because it works from this vector; only Save
        // needs the server.
        QVERIFY(GetServerAcls(*m_server, acls));
        CRegisteredWexaFtpServer gone = *m_server;
        gone.Address = plib::CInetAddress(TString("127.0.0.1"), FreePort());
        CPlainAclEditorDialog page(nullptr, std::make_shared<CRegisteredWexaFtpServer>(gone), &acls);
        page.show();
        QVERIFY(page.Load());
        QTableWidget* grid = page.GetGrid();
        QVERIFY(grid->rowCount() > 0);
        // Set directly on the item, since the way the value gets into the cell does not matter for
        // a failing save.
        grid->item(0, 2)->setText("Deny Read");
        CMessages messages("OK");
        QVERIFY(!page.Save());
        QCOMPARE(messages.texts.size(), qsizetype(1));
        QVERIFY2(messages.texts[0].contains("Error: could not update the ACL information."), qPrintable(messages.texts[0]));
        // The choice is still there after the failure, so it can be saved again without being
        // entered anew.
        QCOMPARE(grid->item(0, 2)->text(), QString("Deny Read"));
    }
};

// Creates the application object and runs the private slots. The class with Q_OBJECT is defined in
// this source and not in a header, so the generated code has to be included below it.
QTEST_MAIN(AclDialogsWindowTest)
#include "AclDialogsWindowTest.moc"
