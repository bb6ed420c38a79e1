// The file browser pane and the File Permissions page against a real
// instance: through the administration channel, on the instance's FTP
// port, on the local disk, and against a scripted FTP server whose listing
// is hostile. Offscreen; under Xvfb for the pictures.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QCursor>
#include <QAbstractItemView>
#include <QStyleOptionViewItem>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "admin/connections/tests/TestSupport.h"
#include "admin/connections/tests/WindowTestSupport.h"
#include "admin/dialogs/AclEditorDialog.h"
#include "admin/dialogs/browser/AclEditorOptionPage.h"
#include "admin/dialogs/browser/ClientServerList.h"
#include "admin/dialogs/browser/CustomFtpCommandDialog.h"
#include "admin/dialogs/browser/ProgressDialog.h"
#include "admin/dialogs/browser/tests/BrowserTestHelpers.h"
#include "admin/shell/OptionsFrame.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/sys/Xml.h"

using namespace testsupport;
using namespace windowtest;
using namespace browsertest;
using plib::TString;
namespace fs = std::filesystem;

namespace {

// Answers every task dialog (OK, else the answer) and keeps its texts.
struct CTaskDialogTexts {
    // The hook captures this object, so it has to outlive every task dialog shown while it is
    // installed. The destructor installs an empty hook rather than the one that was there before,
    // so the tests let one instance end its scope before they make the next.
    explicit CTaskDialogTexts(const QString& answer = "Yes") {
        plib::CTaskDialog::SetShownHook([this, answer](QWidget* dialog) {
            QString text;
            for (auto* label : dialog->findChildren<QLabel*>()) text += label->text() + "\n";
            Texts.push_back(text);
            // The ampersand that marks a shortcut key is removed first, so "&Yes" matches "Yes".
            // "OK" counts as a match whatever answer was asked for, which lets plain notices close
            // too. The text is stored before the click, and the loop is left right after it,
            // because a click can end the dialog whose buttons are being walked.
            for (auto* b : dialog->findChildren<QPushButton*>())
                if (b->text().remove('&') == "OK" || b->text().remove('&') == answer) {
                    b->click();
                    return;
                }
        });
    }
    // Without this the hook would keep pointing at a destroyed object and the next task dialog
    // would write into it.
    ~CTaskDialogTexts() { plib::CTaskDialog::SetShownHook({}); }
    std::vector<QString> Texts;
};

// A cell without an item gives an empty string instead of being skipped, so the index in the
// result is the same as the row number in the grid.
QStringList Column(QTableWidget* grid, int column = 0) {
    QStringList out;
    for (int row = 0; row < grid->rowCount(); ++row) out << (grid->item(row, column) ? grid->item(row, column)->text() : "");
    return out;
}

QStringList Headers(QTableWidget* grid) {
    QStringList out;
    for (int c = 0; c < grid->columnCount(); ++c) out << grid->horizontalHeaderItem(c)->text();
    return out;
}

// The rectangle of an item is in viewport coordinates, so the click goes to the viewport and not
// to the table itself. The cell needs an item, and the grid has to be laid out, or the rectangle
// does not lie over the cell.
void ClickCell(QTableWidget* grid, int row, int column) {
    const QRect rect = grid->visualItemRect(grid->item(row, column));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, rect.center());
}

// A failed check in here marks the test as failed but returns only from this helper; the calling
// test runs on. The old selection is cleared first, so that afterwards the named row is the whole
// selection and also holds the current cell.
void SelectRow(CFileBrowserDialog& pane, const QString& name) {
    QTableWidget* grid = pane.GetGrid();
    const int row = FindRow(grid, name);
    QVERIFY2(row >= 0, qPrintable(name));
    grid->clearSelection();
    grid->setCurrentCell(row, 0);
    grid->selectRow(row);
}

// Types into the open Name editor and ends it with a key.
void FinishEdit(const QString& text, Qt::Key key) {
    // The editor is found as the application's focus widget, so the window has to be active. The
    // wait covers an editor that receives the focus only once the event loop has run. setText
    // replaces the name the editor opened with, and the key then decides: Return commits it,
    // Escape drops it.
    QLineEdit* editor = nullptr;
    QTRY_VERIFY((editor = qobject_cast<QLineEdit*>(QApplication::focusWidget())) != nullptr);
    editor->setText(text);
    QTest::keyClick(editor, key);
}

// Both halves are needed: a finished listing alone does not say which folder it belongs to, and
// the path alone does not say that the rows have arrived. The folder has to be spelled as the pane
// spells it, with its closing slash.
bool Listed(CFileBrowserDialog& pane, const TString& folder) {
    return pane.IsListingDone() && pane.GetCurrentPath() == folder;
}

// One line per entry of the status box, in its order. Besides being searched for messages, it
// serves as the failure text of waits on a connection, where the log tells what the server
// answered.
QString StatusLog(CFileBrowserDialog& pane) {
    QString out;
    for (int i = 0; i < pane.GetStatusBox()->count(); ++i) out += pane.GetStatusBox()->itemText(i) + "\n";
    return out;
}

// Gives false after ten seconds instead of leaving the test as the QTRY macros do, so the caller
// can put the pane's status log into its failure message.
bool WaitFor(CFileBrowserDialog&, const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 10000); }

// A menu as "id text" per command, "-" per separator and the title of a popup.
QStringList MenuItems(const QMenu& menu) {
    QStringList out;
    for (QAction* a : menu.actions())
        out << (a->isSeparator() ? QString("-") : a->menu() ? a->text() : a->objectName() + " " + a->text());
    return out;
}

// Transfers nothing and returns 0. The tests assign it to a pane's transfer callbacks so that
// these are set while a menu is built.
int NoTransfer(int, CFileBrowserDialog*, const WIN32_FIND_DATAW&, const TString&, bool) { return 0; }

// A client whose folders list "." and ".." and names that climb out, as a
// careless server would; it keeps the calls made on it.
class CCarelessClient : public Ftp::IClient {
public:
    // The client is stopped in this destructor, while the overrides and the members below still
    // exist. After the body ends, m_Lock and m_Calls are destroyed and a virtual call would reach
    // the base class only.
    ~CCarelessClient() override { Stop(60000); }
    Ftp::ErrorCode Connect(const plib::CInetAddress&, const TString&, const TString&) override { return Ok(); }
    // The records go out twice: through the reference, for a caller that walks the tree, and
    // through the handler, for a pane that displays them. The root folder is always empty here, so
    // the pane's reload after a deletion adds nothing beyond its own "LIST /" to the calls.
    Ftp::ErrorCode ListFiles(const TString& folder, Ftp::FileList& records) override {
        Note("LIST", folder);
        records.clear();
        if (folder != TString(u"/"))
            for (const char16_t* name : {u".", u"..", u"../up", u"a/../../b", u"child.txt", u"sub"}) {
                // Zero-filled, so the name copied into cFileName below stays terminated although
                // the copy brings no terminator of its own.
                WIN32_FIND_DATAW e{};
                const std::u16string n(name);
                std::copy(n.begin(), n.end(), e.cFileName);
                // "../up" is a file and "a/../../b" a folder, so a deletion is tempted both to
                // delete outside the folder and to descend outside it.
                e.dwFileAttributes = n == u"child.txt" || n == u"../up" ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_DIRECTORY;
                // Below a path with "sub" in it, only names that begin with a dot are listed. So
                // "/d/" gives six entries, while "/d/sub/" gives ".", ".." and "../up", which ends
                // the recursion for a caller that leaves those three out.
                if (folder.Find(TString(u"sub")) < 0 || n.find(u'.') == 0) records.push_back(e);
            }
        // The handler is asked for at the time of each call and may be absent; the listing then
        // goes to the reference alone.
        if (auto handler = LockHandler()) handler->OnListFiles(Ok(), folder, records);
        return Ok();
    }
    Ftp::ErrorCode UploadFile(const TString&, const TString&, uint64_t) override { return Ok(); }
    Ftp::ErrorCode DownloadFile(const TString&, const TString&) override { return Ok(); }
    Ftp::ErrorCode CreateDirectory(const TString& f) override { return Note("MKD", f); }
    Ftp::ErrorCode RemoveDirectory(const TString& f) override { return Note("RMD", f); }
    Ftp::ErrorCode DeleteFile(const TString& f) override { return Note("DELE", f); }
    Ftp::ErrorCode RenameFile(const TString&, const TString&) override { return Ok(); }
    Ftp::ErrorCode SetTranslationMode(ETranslationMode) override { return Ok(); }
    // Returns a copy made under the lock, since the test's thread reads the list while the client
    // may be called from another one.
    QStringList Calls() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Calls;
    }

private:
    static Ftp::ErrorCode Ok() { return Ftp::ErrorCode(Ftp::ErrorCode::Complete); }
    // Records the call and reports success, so the overrides above can return it directly. The
    // methods that return Ok() themselves, such as RenameFile, leave no trace in Calls().
    Ftp::ErrorCode Note(const char* verb, const TString& path) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Calls << QString(verb) + " " + QString::fromStdU16String(path.ToU16());
        return Ok();
    }
    std::mutex m_Lock;
    QStringList m_Calls;
};

// A client whose file deletion answers slowly once the deletion was
// cancelled, as a server busy with the command would.
class CSlowDeleteClient : public Ftp::IClient {
public:
    ~CSlowDeleteClient() override { Stop(60000); }
    Ftp::ErrorCode Connect(const plib::CInetAddress&, const TString&, const TString&) override { return Ok(); }
    Ftp::ErrorCode ListFiles(const TString& folder, Ftp::FileList& records) override {
        records.clear();
        if (auto handler = LockHandler()) handler->OnListFiles(Ok(), folder, records);
        return Ok();
    }
    Ftp::ErrorCode UploadFile(const TString&, const TString&, uint64_t) override { return Ok(); }
    Ftp::ErrorCode DownloadFile(const TString&, const TString&) override { return Ok(); }
    Ftp::ErrorCode CreateDirectory(const TString&) override { return Ok(); }
    Ftp::ErrorCode RemoveDirectory(const TString&) override { return Ok(); }
    // Tells the test that the call is running, then holds the calling thread until m_cancelled is
    // set; a test that never sets it would never get its deletion back. The half second after that
    // keeps the call running beyond the cancel, which is the time the pane has to wait out.
    Ftp::ErrorCode DeleteFile(const TString&) override {
        m_inDelete = true;
        while (!m_cancelled) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return Ok();
    }
    Ftp::ErrorCode RenameFile(const TString&, const TString&) override { return Ok(); }
    Ftp::ErrorCode SetTranslationMode(ETranslationMode) override { return Ok(); }
    // Each flag is written on one thread and read on another, hence atomic: the client raises
    // m_inDelete for the test, and the test raises m_cancelled for the client.
    std::atomic<bool> m_inDelete{false}, m_cancelled{false};

private:
    static Ftp::ErrorCode Ok() { return Ftp::ErrorCode(Ftp::ErrorCode::Complete); }
};

// A client whose folder "/" is replaced while a rename or a new folder is
// on its way: before it answers, it delivers a listing without the item, as
// a periodic reload arriving during the wait would.
class CShiftingClient : public Ftp::IClient {
public:
    ~CShiftingClient() override { Stop(60000); }
    Ftp::ErrorCode Connect(const plib::CInetAddress&, const TString&, const TString&) override { return Ok(); }
    // Lists "a.txt" and "b.txt" while m_full is set and nothing afterwards, whatever folder is
    // asked for. The switch from full to empty is what makes the pane's rows go away in the middle
    // of an edit.
    Ftp::ErrorCode ListFiles(const TString& folder, Ftp::FileList& records) override {
        records.clear();
        if (m_full) {
            for (const char16_t* name : {u"a.txt", u"b.txt"}) {
                WIN32_FIND_DATAW e{};
                const std::u16string n(name);
                std::copy(n.begin(), n.end(), e.cFileName);
                e.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
                records.push_back(e);
            }
        }
        if (auto handler = LockHandler()) handler->OnListFiles(Ok(), folder, records);
        return Ok();
    }
    Ftp::ErrorCode UploadFile(const TString&, const TString&, uint64_t) override { return Ok(); }
    Ftp::ErrorCode DownloadFile(const TString&, const TString&) override { return Ok(); }
    Ftp::ErrorCode CreateDirectory(const TString& f) override { return Shift("MKD " + Q(f)); }
    Ftp::ErrorCode RemoveDirectory(const TString&) override { return Ok(); }
    Ftp::ErrorCode DeleteFile(const TString&) override { return Ok(); }
    Ftp::ErrorCode RenameFile(const TString& a, const TString& b) override { return Shift("RNFR " + Q(a) + " " + Q(b)); }
    Ftp::ErrorCode SetTranslationMode(ETranslationMode) override { return Ok(); }
    QStringList Calls() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Calls;
    }
    // Set again by the test before each round, because every create or rename clears it. Atomic,
    // since the test and the client's calls may be on different threads.
    std::atomic<bool> m_full{true};

private:
    static QString Q(const TString& t) { return QString::fromStdU16String(t.ToU16()); }
    static Ftp::ErrorCode Ok() { return Ftp::ErrorCode(Ftp::ErrorCode::Complete); }
    // The order matters: the call is recorded, the folder becomes empty, the empty listing reaches
    // the pane, and only then does the server's success come back. The pane therefore handles the
    // answer when the row it was editing no longer exists.
    Ftp::ErrorCode Shift(const QString& call) {
        {
            // The lock covers just the append. The handler is called after it is released, so a
            // handler that ends up in Calls() or in another create does not wait for itself.
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Calls << call;
        }
        m_full = false;
        // Takes the records and is thrown away; what counts is that ListFiles also hands the empty
        // list to the handler.
        Ftp::FileList none;
        ListFiles(TString(u"/"), none);
        return Ok();
    }
    std::mutex m_Lock;
    QStringList m_Calls;
};

}  // namespace

// One server instance serves all the tests, and Qt Test runs them in the order they are declared,
// so they build on each other's files: "tree" is used by the permission tests before
// paneCommandsChangeTheInstancesDisk deletes it, and "old.txt" has that name until the same test
// renames it. A test that is moved or added has to fit into this sequence.
class FileBrowserWindowTest : public QObject {
    Q_OBJECT

    Instance m_instance;
    // m_root holds the test's own data and its local folders; m_files is the folder the instance
    // serves and is known only after the instance has started.
    std::string m_root, m_files;
    CServerRecordPtr m_server;

    // A second, independent client in its own process, so that what the server really allows is
    // checked without the code under test. The result is "ok", or the server's refusal as text.
    // Output printed by the command comes before the "ok", which is why callers that list a folder
    // search the result instead of comparing it.
    std::string Ftp(const char* user, const char* password, const std::string& folder, const char* command) {
        QProcess python;
        // The port fills %1 first; the call with four strings then fills %2 to %5 in one pass, so
        // a percent sign inside one of them is not expanded again. The command has to be a single
        // Python line to fit the indentation. Connecting and logging in happen outside the try, so
        // their failure shows as a traceback on the error output.
        const QString script = QString(
            "import ftplib, io, sys\n"
            "f = ftplib.FTP()\n"
            "f.connect('127.0.0.1', %1, timeout=20)\n"
            "f.login('%2', '%3')\n"
            "try:\n"
            "    f.cwd('%4')\n"
            "    %5\n"
            "    print('ok')\n"
            "except ftplib.all_errors as e:\n"
            "    print(str(e))\n"
            "f.quit()\n").arg(m_instance.ftpPort).arg(user, password, QString::fromStdString(folder), command);
        python.start("/usr/bin/python3", {"-c", script});
        // Longer than the script's own 20 second timeout, so a silent server is reported by the
        // script before the wait here gives up.
        python.waitForFinished(30000);
        // Trimming the standard output turns "ok" and its line break into exactly "ok", which some
        // callers compare for equality. A traceback is appended, so it reaches the failure
        // message.
        return python.readAllStandardOutput().trimmed().toStdString() + python.readAllStandardError().toStdString();
    }

    // Converts only. Callers append the closing slash themselves when they mean a folder, because
    // the pane's paths and the ACL names are compared with it.
    TString Folder(const std::string& path) { return TString::FromUtf8(path); }

    // The instance's FTP port under a name of the client list.
    Ftp::CConnectionInfo InstanceFtp(const char16_t* name, const char16_t* password) {
        // Everything but the address and login stays at its default. The name matters beyond
        // display: the client server list is searched by it, so tests that store a server each use
        // a name of their own.
        Ftp::CConnectionInfo info;
        info.Name = TString(name);
        info.Address = TString::FromUtf8("127.0.0.1:" + std::to_string(m_instance.ftpPort));
        info.UserName = TString(u"admin");
        info.Password = TString(password);
        return info;
    }

private slots:
    // The order is fixed: the data folders are redirected and Prepare is set before the instance
    // starts, and its ports and root are read only afterwards.
    void initTestCase() {
        m_root = MakeTempDir("wexa-browser-window-");
        UseDataFoldersUnder(m_root);
        m_instance.Prepare = [](const std::string& folder, const std::string& files) {
            WriteFile(folder + "/WexaFtpSettings.xml", "<Items><Item><BaseDir>" + files + "</BaseDir></Item></Items>");
            // With a base folder, homes are below it.
            std::string users = ReadFile(folder + "/Users.xml");
            // Each home that equals the files folder becomes "/": with "/t/files" the text
            // ">/t/files<" turns into ">/<". The two extra characters replaced are the angle
            // brackets. The loop ends because the new text no longer contains what is searched
            // for.
            for (size_t at; (at = users.find(">" + files + "<")) != std::string::npos;)
                users.replace(at, files.size() + 2, ">/<");
            WriteFile(folder + "/Users.xml", users);
            // The tree is two levels deep with a file at the top and one at the bottom, so
            // deleting it later needs real recursion.
            fs::create_directories(files + "/x");
            fs::create_directories(files + "/tree/a/b");
            WriteFile(files + "/tree/a/b/deep.txt", "deep");
            WriteFile(files + "/tree/top.txt", "top");
            WriteFile(files + "/old.txt", "old");
            WriteFile(files + "/x/readme.txt", "hello");
        };
        QVERIFY(m_instance.Start());
        m_files = m_instance.root + "/files";
        m_server = std::make_shared<CRegisteredWexaFtpServer>();
        m_server->Name = TString::FromUtf8("127.0.0.1:" + std::to_string(m_instance.adminPort));
        // The login goes into the cache under the server's key and not into m_server itself. The
        // pages look it up there, so no login prompt interrupts a test.
        CRegisteredWexaFtpServer login;
        login.UserName = TString(u"admin");
        login.Password = TString(u"pw");
        plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        (*cache)[CRegisteredWexaFtpServer::GetCacheKey(*m_server)] = login;
    }

    void cleanupTestCase() {
        m_instance.Stop();
        fs::remove_all(m_root);
    }

    // The page lists the base folder's parent with the base folder in it;
    // selecting x/ shows its ACL; an edit and Save reach Acls.xml and a real
    // client; the plain list shows the same entry.
    void permissionsPageEditsAFoldersAcl() {
        CAclEditorOptionPage page(m_server);
        QCOMPARE(page.GetName().ToNarrow(), std::string("File Permissions"));
        // The window has to exist before Reload, since the tabs, the pane and the grids that the
        // test reads are parts of it.
        page.CreatePageWindow();
        page.Reload();
        QWidget* window = page.GetPageWindow();
        QVERIFY(window);
        window->resize(1000, 560);
        window->show();
        QCOMPARE(page.GetTabs()->tabText(0), QString("Browse file ACLs"));
        QCOMPARE(page.GetTabs()->tabText(1), QString("Plain ACL list"));
        CFileBrowserDialog& pane = *page.GetFileBrowserTab()->m_Browser;
        QTableWidget* grid = pane.GetGrid();
        QCOMPARE(Headers(grid), (QStringList{"Name", "Size", "Type", "Date modified"}));
        // m_files has no closing slash, so its parent is the folder above it: "/t/files" gives
        // "/t", and the slash added here makes it "/t/", as the pane spells it.
        const TString parent = Folder(fs::path(m_files).parent_path().string() + "/");
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, parent), 10000);
        QVERIFY(FindRow(grid, "files") >= 0);
        QVERIFY(!page.GetFileBrowserTab()->m_Frame->isEnabled());  // nothing selected yet

        SelectRow(pane, "files");
        QTest::keyClick(grid, Qt::Key_Return);  // not a command: nothing happens
        pane.OnCommand(browser::kOpen);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, Folder(m_files + "/")), 10000);
        // Folders first, by name; then files.
        QCOMPARE(Column(grid), (QStringList{"tree", "x", "old.txt"}));
        QCOMPARE(grid->item(FindRow(grid, "old.txt"), 2)->text(), QString("Text Document"));

        SelectRow(pane, "x");
        CAclEditorFrame& frame = *page.GetFileBrowserTab()->m_Frame;
        // A selected folder reaches the frame with its closing slash, the same spelling under
        // which the server stores the ACL that is checked further down.
        QCOMPARE(frame.m_Paths, (std::vector<TString>{Folder(m_files + "/x/")}));
        QVERIFY(frame.isEnabled());
        QTableWidget* acl = frame.GetGrid();
        QCOMPARE(acl->item(0, 0)->text(), QString("Inherited:"));
        QVERIFY(FindRow(acl, "admin") >= 0);
        Picture(window, "file-permissions-browse.png");

        // bob gets Read and Write on x/.
        WhenModalShows(1062, [](QWidget* dialog) {
            // The button with id 1 is the one that accepts the picker. Exact matching keeps a
            // longer name that merely contains "bob" from being chosen.
            auto* list = Control<QListWidget>(dialog, 1062);
            auto found = list->findItems("bob", Qt::MatchExactly);
            QVERIFY(!found.isEmpty());
            found.front()->setSelected(true);
            Control<QPushButton>(dialog, 1)->click();
        });
        // The answer to the picker is registered before this call, because the picker is modal and
        // has to be closed from inside its own event loop before OnAddEntry can return.
        frame.OnAddEntry();
        QTRY_VERIFY(FindRow(acl, "bob") >= 0);
        const int bob = FindRow(acl, "bob");
        // An entry takes several rows: the name at row bob, then one row per right. The clicks hit
        // Read and Write, one and two rows below the name, in the Allow column.
        ClickCell(acl, bob + 1, 1);
        ClickCell(acl, bob + 2, 1);
        QVERIFY(page.IsModified());
        // Unsaved, the edit shows in the plain list and survives the way back.
        auto plainRow = [&] {
            // The grid is read anew on each call, because switching tabs may have filled it again.
            // Both the path and the name have to match, since bob could have entries on other
            // folders.
            QTableWidget* plain = page.GetPlainList()->GetGrid();
            for (int row = 0; row < plain->rowCount(); ++row)
                if (plain->item(row, 0)->text() == QString::fromStdString(m_files + "/x/") && plain->item(row, 1)->text() == "bob")
                    return row;
            return -1;
        };
        page.GetTabs()->setCurrentIndex(1);
        QVERIFY(plainRow() >= 0);
        QVERIFY(page.IsModified());
        page.GetTabs()->setCurrentIndex(0);
        QVERIFY(page.IsModified());
        // The entry also has to be at its old row, which shows that the frame was not rebuilt from
        // the list without the edit.
        QCOMPARE(FindRow(acl, "bob"), bob);
        // The result must not begin with "ok": until Save has run, the server still refuses bob's
        // upload. This also proves that the later success comes from the saved entry and not from
        // a right he had before.
        QVERIFY(Ftp("bob", "pw2", "x", "f.storbinary('STOR before.txt', io.BytesIO(b'x'))").rfind("ok", 0) != 0);
        QVERIFY(page.Save());
        QVERIFY(!page.IsModified());
        // The instance's file is read directly, so the check does not depend on what the page
        // believes it has saved.
        plib::CXmlDocument acls(TString::FromUtf8(m_instance.folder + "/Acls.xml"));
        const std::string item = "//Item[Name='" + m_files + "/x/']";
        auto access = acls.SelectNodes(TString::FromUtf8(item + "/Entries[Name='bob']/Access"));
        // Exactly one node: the entry was written once, with both rights in one Access value, and
        // not as two entries.
        QCOMPARE(access.size(), size_t(1));
        QCOMPARE(access[0].GetText().ToNarrow(), std::string("3"));
        // The same upload as before Save, under another name, so that the file checked next can
        // only come from this attempt.
        const std::string stored = Ftp("bob", "pw2", "x", "f.storbinary('STOR after.txt', io.BytesIO(b'x'))");
        QVERIFY2(stored == "ok", stored.c_str());
        QVERIFY(fs::exists(m_files + "/x/after.txt"));

        // The plain list shows the stored entry.
        page.GetTabs()->setCurrentIndex(1);
        QTableWidget* plain = page.GetPlainList()->GetGrid();
        int found = -1;
        for (int row = 0; row < plain->rowCount(); ++row)
            if (plain->item(row, 0)->text() == QString::fromStdString(m_files + "/x/") && plain->item(row, 1)->text() == "bob")
                found = row;
        QVERIFY(found >= 0);
        Picture(window, "file-permissions-plain.png");
        // "Browse to" from the plain list opens the folder in the pane and selects x.
        SelectRow(pane, "tree");
        // "tree" was selected just before, so the selection of x checked below can come only from
        // the plain list's command.
        plain->clearSelection();
        plain->selectRow(found);
        page.GetPlainList()->BrowseToSelectedAcl();
        QCOMPARE(page.GetTabs()->currentIndex(), 0);
        // The frame follows the pane's selection, which is made once the folder is listed, hence
        // the wait here. After it the selection itself can be compared directly.
        QTRY_VERIFY_WITH_TIMEOUT(frame.m_Paths == (std::vector<TString>{Folder(m_files + "/x/")}), 10000);
        QCOMPARE(pane.GetSelectedPaths(), (std::vector<TString>{Folder(m_files + "/x/")}));
    }

    // At the page's default size the Name column shows whole names; the path
    // box shows a cut-off path in full over its field; Enter in it opens the
    // typed folder, also while its completion list is open.
    void permissionsPageShowsNamesAndTheWholePath() {
        CAclEditorOptionPage page(m_server);
        page.CreatePageWindow();
        page.Reload();
        QWidget* window = page.GetPageWindow();
        window->show();
        // Column widths, the completion list and the focus are real only once the window is on the
        // screen and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(window));
        CFileBrowserDialog& pane = *page.GetFileBrowserTab()->m_Browser;
        QTableWidget* grid = pane.GetGrid();
        CExtComboBoxEx* box = pane.GetAddressBox();
        QLineEdit* edit = box->lineEdit();
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, Folder(fs::path(m_files).parent_path().string() + "/")), 10000);

        // Written before the folder is opened, so that it is in the listing; it is the longest
        // name there and decides how wide the Name column has to be.
        WriteFile(m_files + "/tree/quarterly-report.txt", "r");
        // Enter opens what was typed. Keys go where the window system sends
        // them: to the focus widget, which is the box, not its edit field.
        box->setFocus();
        // Either widget may report the focus, depending on how the box passes it on. The keys then
        // go to the one that has it, as they would from a keyboard.
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus == box || focus == edit);
        edit->selectAll();
        QTest::keyClicks(focus, QString::fromStdString(m_files + "/x"));
        QCOMPARE(edit->text(), QString::fromStdString(m_files + "/x"));
        QTest::keyClick(focus, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, Folder(m_files + "/x/")), 10000);
        QVERIFY(Column(grid).contains("readme.txt"));
        edit->selectAll();
        QTest::keyClicks(focus, QString::fromStdString(m_files + "/"));
        // Key_Enter is the key on the number pad, a different code from Key_Return above; both
        // have to open the typed folder.
        QTest::keyClick(focus, Qt::Key_Enter);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, Folder(m_files + "/")), 10000);
        // The same with the completion list open over the box: the completion
        // chosen in it and Enter.
        edit->selectAll();
        QTest::keyClicks(focus, QString::fromStdString(m_files + "/tr"));
        QCompleter* completer = box->completer();
        QVERIFY(completer);
        // Opened explicitly, so the test does not depend on whether typing alone has already
        // brought the list up.
        completer->complete();
        QTRY_VERIFY(completer->popup()->isVisible());
        QAbstractItemView* list = completer->popup();
        // Of the names in the files folder only "tree" begins with "tr", so row 0 is the folder
        // expected below.
        QCOMPARE(list->model()->rowCount(), 1);
        list->setCurrentIndex(list->model()->index(0, 0));
        QTest::keyClick(list, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, Folder(m_files + "/tree/")), 10000);
        // Enter in the list has to end with the folder opened; it must not also reach the window
        // and close it.
        QVERIFY(window->isVisible());

        // Every name fits its column, at the default size and in a narrower pane.
        const QStringList names = Column(grid);
        QCOMPARE(names, (QStringList{"a", "quarterly-report.txt", "top.txt"}));
        Picture(window, "file-permissions-default-size.png");
        page.GetFileBrowserTab()->m_Splitter->setSizes({200, 400});
        // The splitter divides the space it has in the ratio given, so the resulting width is
        // waited for rather than assumed.
        QTRY_VERIFY(pane.width() <= 210);
        for (int row = 0; row < grid->rowCount(); ++row) {
            // The text, the icon before it and the cell's margins.
            const int needed = grid->fontMetrics().horizontalAdvance(names[row]) +
                               grid->style()->pixelMetric(QStyle::PM_SmallIconSize) + 12;
            // The message carries the measured widths, since what a name needs depends on the font
            // of the machine running the test.
            QVERIFY2(grid->columnWidth(0) >= needed, qPrintable(QString("%1 < %2 for %3 in a pane %4 wide")
                                                                 .arg(grid->columnWidth(0)).arg(needed)
                                                                 .arg(names[row]).arg(pane.width())));
        }
        QCOMPARE(grid->horizontalScrollBar()->value(), 0);  // the names are in sight
        Picture(window, "file-permissions-narrow-pane.png");

        // A path longer than the field: hovering shows it whole, a short one
        // shows nothing; the tip's font is smaller than the field's, as a
        // desktop's status font often is. The path fits in the tip font.
        const QFont statusFont = QApplication::font("QStatusBar");
        // Derived from the field's own font at 60 percent, so the two fonts differ by a known
        // ratio wherever the test runs. The former font is kept, because setFont changes it for
        // the whole application.
        QFont small = edit->font();
        small.setPointSizeF(small.pointSizeF() * 0.6);
        QApplication::setFont(small, "QStatusBar");
        page.GetFileBrowserTab()->m_Splitter->setSizes({500, 400});
        QTRY_VERIFY(edit->width() > 50);
        // Grows until it is about 1.3 times as wide as the field: with a field of 200 pixels it
        // ends near 260. Measuring instead of fixing a length keeps the path cut off with any
        // font.
        QString longPath = "/srv/";
        while (edit->fontMetrics().horizontalAdvance(longPath + "nn") < edit->width() * 1.3) longPath += "n";
        // 1.3 times 0.6 is about 0.78 of the field's width, so in the tip's font the path would
        // fit. A box that measured with that font would decide that nothing is cut off and show no
        // tip.
        QVERIFY(QFontMetrics(small).horizontalAdvance(longPath) < edit->width());
        QLabel* tip = CExtComboBoxEx::TipWindow();
        QVERIFY(tip);
        // Moves reach the field without a button held only when it tracks them.
        QVERIFY(edit->hasMouseTracking());
        for (const QString& text : {QString("/"), longPath}) {
            box->setEditText(text);
            // Two different points, so that at least one of the moves changes the pointer's
            // position and produces an event, wherever the pointer was before.
            QTest::mouseMove(edit, QPoint(edit->width() - 20, edit->height() / 2));
            QTest::mouseMove(edit, QPoint(edit->width() / 2, edit->height() / 2));
            QTRY_COMPARE(tip->isVisible(), text == longPath);
            QTest::mouseMove(grid->viewport(), QPoint(5, 5));
            // The Leave is sent by hand, so that the tip's disappearance does not depend on the
            // platform producing one for a simulated move.
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(edit, &leave);
            QTRY_VERIFY(!tip->isVisible());
        }
        // The pointer comes in over the box's frame, as it does from outside.
        box->setEditText(longPath);
        QTest::mouseMove(box, QPoint(1, box->height() / 2));
        QTest::mouseMove(edit, QPoint(edit->width() / 2, edit->height() / 2));
        QTRY_VERIFY(tip->isVisible());
        QCOMPARE(tip->text(), longPath);
        // The tip lies over the field: the Leave that its coming up brings,
        // with the pointer still over the field, does not take it away.
        QCursor::setPos(edit->mapToGlobal(edit->rect().center()));
        // The window system may move the pointer with a delay. The check below is about a pointer
        // that lies over the field, so its position has to be confirmed first.
        QTRY_COMPARE(QCursor::pos(), edit->mapToGlobal(edit->rect().center()));
        for (QWidget* left : {static_cast<QWidget*>(box), static_cast<QWidget*>(edit)}) {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(left, &leave);
        }
        QVERIFY(tip->isVisible());
        // Measured in the tip's own font, with four pixels to spare, so a tip that is visible but
        // cuts its text off does not pass.
        QVERIFY(tip->width() >= QFontMetrics(CExtComboBoxEx::TipFont()).horizontalAdvance(longPath) + 4);  // all of it
        Picture(tip, "file-permissions-path-tip.png");
        // Restores the application-wide font for the tests that follow.
        QApplication::setFont(statusFont, "QStatusBar");
    }

    // A list that cannot be fetched is said once per Load, and the tabs keep
    // what they showed.
    void permissionsPageSaysWhenTheListCannotBeFetched() {
        auto server = std::make_shared<CRegisteredWexaFtpServer>();
        // A port that was free a moment ago, so the connection is refused at once instead of
        // waiting for a timeout.
        server->Name = TString::FromUtf8("127.0.0.1:" + std::to_string(FreePort()));
        {
            // The block ends the write lock on the login cache before the page is made, since the
            // page needs the cache to find this login. With the login there, the failure is about
            // the connection and no prompt comes first.
            CRegisteredWexaFtpServer login;
            login.UserName = TString(u"admin");
            login.Password = TString(u"pw");
            plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
            (*cache)[CRegisteredWexaFtpServer::GetCacheKey(*server)] = login;
        }
        CAclEditorOptionPage page(server);
        CTaskDialogTexts texts;
        page.CreatePageWindow();
        // The count of dialogs has to equal the count of loads: 1 after the first, 2 after the
        // second. A dialog from each tab would give 2 at once, and a message suppressed after the
        // first failure would leave 1.
        for (size_t loads = 1; loads <= 2; ++loads) {
            QVERIFY(!page.Load());
            QCOMPARE(texts.Texts.size(), loads);
            QVERIFY2(texts.Texts.back().contains("Could not retrieve the ACL list."), qPrintable(texts.Texts.back()));
        }
        QCOMPARE(page.GetPlainList()->GetGrid()->rowCount(), 0);
        // With no list behind it the frame has nothing to edit, and the failed loads must not
        // count as a change either.
        QVERIFY(!page.GetFileBrowserTab()->m_Frame->isEnabled());
        QVERIFY(!page.IsModified());
    }

    // A running server whose ACL list cannot be read (its GET answers 500,
    // everything else works): the pane still lists, but a selection leaves
    // the frame disabled and nothing is saved, since a save would replace
    // every ACL on the server with the near-empty list.
    void permissionsPageNeverSavesAListItCouldNotRead() {
        // The proxy passes requests on to the real admin port and refuses those that match the
        // text given. Its first output line is the port it listens on, so waiting for output also
        // waits until it is ready.
        QProcess proxy;
        proxy.start("/usr/bin/python3", {QString(getenv("WEXA_SOURCE_DIR")) + "/admin/dialogs/browser/tests/refusing_proxy.py",
                                         QString::number(m_instance.adminPort), "GET /security/acl/"});
        QVERIFY(proxy.waitForReadyRead(10000));
        const int port = proxy.readLine().trimmed().toInt();
        // toInt gives 0 for a line that is no number, so a script that failed to start is noticed
        // here and not as a connection error later.
        QVERIFY(port > 0);
        auto server = std::make_shared<CRegisteredWexaFtpServer>();
        server->Name = TString::FromUtf8("127.0.0.1:" + std::to_string(port));
        {
            CRegisteredWexaFtpServer login;
            login.UserName = TString(u"admin");
            login.Password = TString(u"pw");
            plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
            (*cache)[CRegisteredWexaFtpServer::GetCacheKey(*server)] = login;
        }
        const std::string before = ReadFile(m_instance.folder + "/Acls.xml");
        {
            CAclEditorOptionPage page(server);
            CTaskDialogTexts texts;
            page.CreatePageWindow();
            QVERIFY(!page.Load());
            QCOMPARE(texts.Texts.size(), size_t(1));
            QVERIFY2(texts.Texts[0].contains("Could not retrieve the ACL list."), qPrintable(texts.Texts[0]));
            QWidget* window = page.GetPageWindow();
            window->resize(900, 500);
            window->show();
            CFileBrowserDialog& pane = *page.GetFileBrowserTab()->m_Browser;
            const TString parent = Folder(fs::path(m_files).parent_path().string() + "/");
            // Twice the usual wait, since the requests pass through a second process.
            QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, parent), 20000);
            SelectRow(pane, "files");
            CAclEditorFrame& frame = *page.GetFileBrowserTab()->m_Frame;
            QVERIFY(!frame.isEnabled());
            QVERIFY(frame.m_Paths.empty());
            // The modified mark is forced, because an unmodified page might have nothing to save
            // at all; this way Save has to refuse because of the missing list.
            frame.SetModified(true);
            QVERIFY(!page.Save());
            QVERIFY(!page.GetPlainList()->isEnabled());
        }
        // Compared after the page is destroyed, so a save made while it closes would be noticed as
        // well.
        QCOMPARE(ReadFile(m_instance.folder + "/Acls.xml"), before);
        proxy.kill();
        proxy.waitForFinished();
    }

    // A list stored by the permissions dialog of another page shows on the
    // plain list when the page is shown again, without a Reload; a page
    // holding edits keeps them.
    void plainListShowsADialogsSaveWhenShownAgain() {
        // An empty page for the host to switch to. Showing it hides the permissions page, and
        // showing that one again is the event under test.
        class COtherPage : public IOptionsPage {
        public:
            TString GetName() override { return TString(u"Other"); }
            void CreatePageWindow() override { SetPageWindow(new QWidget()); }
            void Reload() override {}
            bool Save() override { return true; }
        };
        COptionsPageDialog host;
        host.resize(1000, 600);
        host.show();
        auto page = std::make_shared<CAclEditorOptionPage>(m_server);
        auto other = std::make_shared<COtherPage>();
        host.ShowPage(page);
        page->GetTabs()->setCurrentIndex(1);
        const QString folder = QString::fromStdString(m_files + "/tree/");
        // Counts instead of stopping at the first match, so an entry that got into the list twice
        // gives 2 and fails the comparison with 1.
        auto rowsOf = [&](const char* name) {
            QTableWidget* plain = page->GetPlainList()->GetGrid();
            int rows = 0;
            for (int row = 0; row < plain->rowCount(); ++row)
                if (plain->item(row, 0)->text() == folder && plain->item(row, 1)->text() == name) ++rows;
            return rows;
        };
        QCOMPARE(rowsOf("bob"), 0);
        // The state before the grant: whether the server refuses the folder or lists it empty, the
        // file's name is missing. Without this, the later success would not prove that the grant
        // caused it.
        QVERIFY(Ftp("bob", "pw2", "tree", "l = []; f.retrlines('LIST', l.append); print(l)").find("top.txt") == std::string::npos);

        // One full round: leave the page, store a Read entry for the name through a separate
        // dialog, then show the page again without calling Reload. What the page shows after that
        // is its own doing.
        auto grant = [&](const char* name) {
            host.ShowPage(other);
            CAclEditorDialog dialog(FromQString(folder), m_server);
            dialog.show();
            WhenModalShows(1062, [name](QWidget* picker) {
                auto found = Control<QListWidget>(picker, 1062)->findItems(name, Qt::MatchExactly);
                // This check sits in a lambda without a result, so on failure it leaves only the
                // lambda; the picker then stays open.
                QVERIFY(!found.isEmpty());
                found.front()->setSelected(true);
                Control<QPushButton>(picker, 1)->click();
            });
            dialog.GetFrame()->OnAddEntry();
            QTRY_VERIFY(FindRow(dialog.GetFrame()->GetGrid(), name) >= 0);
            dialog.GetFrame()->ToggleCheckCell(FindRow(dialog.GetFrame()->GetGrid(), name) + 1, 1);  // Allow read
            Control<QPushButton>(&dialog, 1)->click();
            // Accepted means the dialog took its OK and closed; a refused store would leave it
            // open with another result.
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            host.ShowPage(page);
        };
        grant("bob");
        QCOMPARE(rowsOf("bob"), 1);
        QVERIFY(!page->IsModified());
        const std::string listed = Ftp("bob", "pw2", "tree", "l = []; f.retrlines('LIST', l.append); print(l)");
        QVERIFY2(listed.find("top.txt") != std::string::npos, listed.c_str());

        // Edits on the page are not thrown away by another save.
        {
            CTaskDialogTexts answers("Yes");
            // Which entry is in row 0 does not matter; removing any makes the page modified. The
            // "Yes" answers the question that may come with the removal.
            page->GetPlainList()->GetGrid()->selectRow(0);
            page->GetPlainList()->OnRemoveSelected();
        }
        QVERIFY(page->IsModified());
        // The number of rows with the unsaved removal. The grant that follows stores another entry
        // on the server, so a page that fetched the list again would show a different count.
        const int shown = page->GetPlainList()->GetGrid()->rowCount();
        grant("admin");
        QVERIFY(page->IsModified());
        QCOMPARE(page->GetPlainList()->GetGrid()->rowCount(), shown);

        // Its Apply would undo the dialog's store: it asks; Cancel keeps the
        // edits and sends nothing, Reload shows the stored list.
        const std::string stored = ReadFile(m_instance.folder + "/Acls.xml");
        // Cancel comes first because it keeps the edits, so the second Save still has something to
        // send and asks again. Reload then drops them. Save is false in both cases, as neither
        // stores anything.
        for (const char* answer : {"Cancel", "Reload"}) {
            CTaskDialogTexts answers(answer);
            QVERIFY(!page->Save());
            QCOMPARE(answers.Texts.size(), size_t(1));
            QVERIFY2(answers.Texts[0].contains("changed in another window"), qPrintable(answers.Texts[0]));
            QCOMPARE(ReadFile(m_instance.folder + "/Acls.xml"), stored);
            // True after Cancel, when the edits are still pending, and false after Reload, when
            // the list is the server's again.
            QCOMPARE(page->IsModified(), std::string(answer) == "Cancel");
        }
        // Both entries made through the dialog are present, so the list shown is the stored one
        // and not the page's older copy.
        QCOMPARE(rowsOf("admin"), 1);
        QCOMPARE(rowsOf("bob"), 1);
        // From the list as stored, the page's own edit goes through.
        {
            CTaskDialogTexts answers("Yes");
            QTableWidget* plain = page->GetPlainList()->GetGrid();
            for (int row = 0; row < plain->rowCount(); ++row)
                if (plain->item(row, 0)->text() == folder && plain->item(row, 1)->text() == "admin") plain->selectRow(row);
            page->GetPlainList()->OnRemoveSelected();
            // The list now agrees with the server's, so this Save has no conflict to ask about and
            // has to succeed.
            QVERIFY(page->Save());
        }
        // Only the removed entry is gone; bob's, which the dialog stored earlier, is still in the
        // list that was saved.
        QCOMPARE(rowsOf("admin"), 0);
        QCOMPARE(rowsOf("bob"), 1);
        const std::string after = Ftp("bob", "pw2", "tree", "l = []; f.retrlines('LIST', l.append); print(l)");
        QVERIFY2(after.find("top.txt") != std::string::npos, after.c_str());
        page->Reload();
        QVERIFY(!page->IsModified());
    }

    // Rename, "New Folder", deleting a tree, back and forward, and a reload
    // that shows a file another client uploaded, all through the channel.
    void paneCommandsChangeTheInstancesDisk() {
        CAclEditorOptionPage page(m_server);
        page.CreatePageWindow();
        page.Reload();
        // The second Reload comes before anything has waited for the first one's listing; the pane
        // still has to end with the parent folder shown.
        page.Reload();
        QWidget* window = page.GetPageWindow();
        window->resize(900, 500);
        window->show();
        CFileBrowserDialog& pane = *page.GetFileBrowserTab()->m_Browser;
        QTableWidget* grid = pane.GetGrid();
        const TString parent = Folder(fs::path(m_files).parent_path().string() + "/");
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, parent), 10000);
        pane.BrowseTo(true, TString(), Folder(m_files + "/"));
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, Folder(m_files + "/")) && FindRow(grid, "old.txt") >= 0, 10000);

        SelectRow(pane, "old.txt");
        pane.OnCommand(browser::kRename);
        FinishEdit("renamed.txt", Qt::Key_Return);
        // The disk is checked before the grid: the file's new name proves that the server did the
        // rename, while the grid might show the typed text already.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(m_files + "/renamed.txt"), 10000);
        QVERIFY(!fs::exists(m_files + "/old.txt"));
        QTRY_VERIFY(FindRow(grid, "renamed.txt") >= 0);

        // Escape drops the placeholder again; Enter creates the folder.
        pane.OnCommand(browser::kNewFolder);
        FinishEdit("ignored", Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(pane.IsListingDone() && FindRow(grid, "New Folder") < 0, 10000);
        pane.OnCommand(browser::kNewFolder);
        // Checked without waiting: the placeholder row has to be there as soon as the command
        // returns, since its editor is what FinishEdit types into.
        QVERIFY(FindRow(grid, "New Folder") >= 0);
        FinishEdit("New Folder", Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(fs::is_directory(m_files + "/New Folder"), 10000);
        {
            // A name the server refuses: said in a message box and the status log.
            CTaskDialogTexts refused;
            // The folder created just before may still bring a new listing. Starting the next edit
            // only after it keeps the two apart.
            QTRY_VERIFY_WITH_TIMEOUT(pane.IsListingDone(), 10000);
            pane.OnCommand(browser::kNewFolder);
            // "x" exists already, which is why the server refuses it.
            FinishEdit("x", Qt::Key_Return);
            QTRY_COMPARE_WITH_TIMEOUT(refused.Texts.size(), size_t(1), 10000);
            QVERIFY2(refused.Texts[0].contains("Error. Could not create directory x : "), qPrintable(refused.Texts[0]));
            QVERIFY(StatusLog(pane).contains("Error. Could not create directory x : "));
        }
        // The refused placeholder is gone and the folder created earlier is still listed.
        QTRY_VERIFY_WITH_TIMEOUT(pane.IsListingDone() && FindRow(grid, "New Folder") >= 0, 10000);

        SelectRow(pane, "tree");
        CTaskDialogTexts answers;
        pane.OnCommand(browser::kDelete);
        // Exactly one question for the whole tree, although it holds nested folders and files.
        // This object stays installed to the end of the test.
        QCOMPARE(answers.Texts.size(), size_t(1));
        QVERIFY2(answers.Texts[0].contains("Delete directory tree and all its content?"), qPrintable(answers.Texts[0]));
        QTRY_VERIFY_WITH_TIMEOUT(!pane.IsDeleting(), 15000);
        QVERIFY(!fs::exists(m_files + "/tree"));
        QTRY_VERIFY_WITH_TIMEOUT(pane.IsListingDone() && FindRow(grid, "tree") < 0, 10000);
        // The neighbour of the deleted folder is untouched.
        QVERIFY(FindRow(grid, "x") >= 0);

        // Back and forward return to the folders visited.
        SelectRow(pane, "x");
        pane.OnCommand(browser::kOpen);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, Folder(m_files + "/x/")), 10000);
        // The visits so far are the parent, the files folder and x, so two steps back end at the
        // parent and two forward at x. The files folder was listed several times in between; had
        // those reloads been recorded as visits, the second step back would stay in it.
        pane.OnCommand(browser::kBack);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, Folder(m_files + "/")), 10000);
        pane.OnCommand(browser::kBack);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, parent), 10000);
        pane.OnCommand(browser::kForward);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, Folder(m_files + "/")), 10000);
        pane.OnCommand(browser::kForward);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, Folder(m_files + "/x/")), 10000);
        QVERIFY(!pane.GetAction(browser::kForwardBase) || pane.m_History.Forward.empty());

        // "15 seconds" is 14999 ms; the test shortens the wait, not the path.
        pane.OnCommand(browser::kReloadDisable + 1);
        QCOMPARE(pane.m_ReloadTicks, 14999);
        // Shortened to 300 ms only after the command's own value has been checked.
        pane.m_ReloadTicks = 300;
        pane.OnCommand(browser::kOpen);  // nothing selected: stays
        pane.BrowseTo(true, TString(), pane.GetCurrentPath());
        QTRY_VERIFY_WITH_TIMEOUT(pane.IsListingDone(), 10000);
        // Uploaded by another client after the pane's listing is complete, and nothing below asks
        // for a new one, so only the timed reload can bring the row in.
        const std::string uploaded = Ftp("admin", "pw", "x", "f.storbinary('STOR uploaded.txt', io.BytesIO(b'abc'))");
        QVERIFY2(uploaded == "ok", uploaded.c_str());
        QTRY_VERIFY_WITH_TIMEOUT(FindRow(grid, "uploaded.txt") >= 0, 10000);
        pane.OnCommand(browser::kReloadDisable);
        // -1 means that no timed reload is set.
        QCOMPARE(pane.m_ReloadTicks, -1);

        // The administrator's pane offers no transfers and no bookmarks.
        SelectRow(pane, "readme.txt");
        std::unique_ptr<QMenu> menu = pane.BuildContextMenu();
        QVERIFY(menu);
        // A separator has an empty text, which is the third entry of the expected list.
        QStringList texts;
        for (QAction* a : menu->actions()) texts << a->text();
        QCOMPARE(texts, (QStringList{"Rename", "Delete", "", "New folder", "Execute custom command", "Paste",
                                     "Reload every"}));

        // A typed path that names a folder opens it; one that names nothing
        // lists its folder and says so at the address box.
        pane.GetAddressBox()->setEditText(QString::fromStdString(m_files + "/x"));
        pane.OnCommand(browser::kGo);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, Folder(m_files + "/x/")), 10000);
        // Other balloons may still be open from earlier steps, so the check below is for one more
        // than now and not for exactly one.
        const int balloons = plib::OpenBalloonCount();
        pane.GetAddressBox()->setEditText(QString::fromStdString(m_files + "/none"));
        pane.OnCommand(browser::kGo);
        // "none" does not exist, so the pane falls back to the folder that would contain it.
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, Folder(m_files + "/")), 10000);
        QTRY_COMPARE(plib::OpenBalloonCount(), balloons + 1);
        QTRY_VERIFY_WITH_TIMEOUT(FindRow(grid, "renamed.txt") >= 0, 10000);
    }

    // A pane on the instance's FTP port and one on the local disk: list,
    // sort both ways in every column, reload; the custom command dialog.
    void ftpAndLocalPanesListSortAndReload() {
        const Ftp::CConnectionInfo ftp = InstanceFtp(u"instance", u"pw");
        // With true as the last argument the pane connects and lists by itself; tests that supply
        // their own client pass false.
        CFileBrowserDialog::Ptr pane = CFileBrowserDialog::Create(nullptr, ftp, true);
        pane->resize(700, 400);
        pane->show();
        QVERIFY2(WaitFor(*pane, [&] { return pane->IsListingDone() && pane->GetGrid()->rowCount() >= 3; }),
                 qPrintable(StatusLog(*pane)));
        QCOMPARE(pane->GetCurrentPath().ToNarrow(), std::string("/"));  // the login folder the server reports
        // Both files are written behind the pane's back, and F5 below has to fetch them. 5000
        // bytes make one the largest file, and the name "a-small.txt" puts the other first, which
        // the two sort checks rely on.
        WriteFile(m_files + "/big.bin", std::string(5000, 'b'));
        WriteFile(m_files + "/a-small.txt", "s");
        pane->OnCommand(browser::kOpen);
        QTest::keyClick(pane->GetGrid(), Qt::Key_F5);
        QTRY_VERIFY_WITH_TIMEOUT(pane->IsListingDone() && FindRow(pane->GetGrid(), "big.bin") >= 0, 10000);
        QTableWidget* grid = pane->GetGrid();
        // Counted from the pane's own records, because earlier tests have changed what the folder
        // holds. At least two are needed for the order among folders to mean anything.
        const int folders = static_cast<int>(std::count_if(pane->m_DisplayedFiles.begin(), pane->m_DisplayedFiles.end(),
                                                           [](const auto& e) { return e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY; }));
        QVERIFY(folders >= 2);
        for (int column = 0; column < 4; ++column) {
            for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
                grid->horizontalHeader()->setSortIndicator(column, order);
                grid->sortByColumn(column, order);
                for (int row = 0; row < grid->rowCount(); ++row) {
                    const bool folder = pane->GetRowEntry(row)->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
                    // Folders have to fill the first rows in both directions. With 2 folders, rows
                    // 0 and 1 are folders and row 2 is the first file, also when the order is
                    // descending, where a plain reversal would put them last.
                    QVERIFY2(folder == (row < folders), qPrintable(QString("column %1 order %2 row %3").arg(column).arg(order).arg(row)));
                }
            }
        }
        grid->sortByColumn(1, Qt::DescendingOrder);
        // Row number "folders" is the first row after the folders, so this is the largest file
        // when sorting by size downwards and the first name when sorting by name upwards.
        QCOMPARE(grid->item(folders, 0)->text(), QString("big.bin"));
        grid->sortByColumn(0, Qt::AscendingOrder);
        QCOMPARE(grid->item(folders, 0)->text(), QString("a-small.txt"));

        // The menus with the host's transfers set: every command by id and text.
        pane->m_DownloadCallback = NoTransfer;
        SelectRow(*pane, "big.bin");
        std::unique_ptr<QMenu> full = pane->BuildContextMenu();
        QVERIFY(full);
        // Each command is compared with its id as well as its text, since the ids are what
        // OnCommand receives. Only the download callback is set, so there is no Upload entry.
        QCOMPARE(MenuItems(*full), (QStringList{"40017 Download", "40007 Rename", "40008 Delete", "-", "40028 New folder",
                                                "40025 Copy URL", "40026 Execute custom command", "57635 Cut",
                                                "57634 Copy", "57637 Paste", "Reload every"}));
        // Bold marks what a double click does. For a file that is Download; for the folder below
        // it moves to Open.
        QVERIFY(pane->GetAction(browser::kDownload)->font().bold());
        QCOMPARE(MenuItems(*full->actions().last()->menu()),
                 (QStringList{"40032 Disable", "40033 15 seconds", "40034 30 seconds", "40035 1 minute", "40036 2 minutes",
                              "40037 5 minutes", "40038 15 minutes", "40039 30 minutes"}));
        // Nobody has chosen an interval for this pane, so the popup has to mark the reload as
        // disabled.
        QVERIFY(pane->GetAction(browser::kReloadDisable)->isChecked());
        pane->GetGrid()->clearSelection();
        std::unique_ptr<QMenu> none = pane->BuildContextMenu();
        QCOMPARE(MenuItems(*none).first(), QString("40028 New folder"));
        // A position in the record list, used only to find the folder's name; the row is then
        // looked up by that name.
        const int folderRow = std::find_if(pane->m_DisplayedFiles.begin(), pane->m_DisplayedFiles.end(),
                                           [](const auto& e) { return e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY; }) -
                              pane->m_DisplayedFiles.begin();
        SelectRow(*pane, QString::fromStdU16String(std::u16string(pane->m_DisplayedFiles[folderRow].cFileName)));
        std::unique_ptr<QMenu> folderMenu = pane->BuildContextMenu();
        QCOMPARE(MenuItems(*folderMenu).mid(0, 2), (QStringList{"40021 Open", "40017 Download"}));
        QVERIFY(pane->GetAction(browser::kOpen)->font().bold());
        QVERIFY(!pane->GetAction(browser::kDownload)->font().bold());
        // Cleared again, so that the steps below see a pane without transfers.
        pane->m_DownloadCallback.clear();

        // The custom command dialog: a reply shows; a line break is refused.
        SelectRow(*pane, "big.bin");
        std::unique_ptr<QMenu> menu = pane->BuildContextMenu();
        QVERIFY(menu && menu->actions().contains(pane->GetAction(browser::kCustomCommand)));
        auto dialog = CCustomFtpCommandDialog::Create(pane->GetClient(), pane.get());
        dialog->EnsureInitialized();
        dialog->show();
        dialog->GetCommandBox()->setText("SYST");
        Control<QPushButton>(dialog.get(), 1)->click();
        // 215 is FTP's standard reply code for the system type that SYST asks for.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->GetResponseBox()->toPlainText().startsWith("215"), 10000);
        {
            CTaskDialogTexts answers;
            // A second command hides behind a line break. Sent as it is, it would delete the file,
            // so it has to be refused before anything goes out.
            dialog->GetCommandBox()->setText("NOOP\r\nDELE big.bin");
            Control<QPushButton>(dialog.get(), 1)->click();
            QCOMPARE(answers.Texts.size(), size_t(1));
            QVERIFY(answers.Texts[0].contains("single line"));
            dialog->GetCommandBox()->setText("");
            Control<QPushButton>(dialog.get(), 1)->click();
            QCOMPARE(answers.Texts.size(), size_t(2));
            QVERIFY(answers.Texts[1].contains("Please enter the command to execute"));
        }
        // Gives a wrongly sent command time to answer. After it the box still holds the old reply
        // and the file still exists, so nothing was sent.
        QTest::qWait(300);
        QVERIFY(dialog->GetResponseBox()->toPlainText().startsWith("215"));
        QVERIFY(fs::exists(m_files + "/big.bin"));
        // A command under way, then a reply from the client's thread: one line
        // per line break, whichever kind, and no empty ones.
        dialog->OnCustomCommand(Ftp::ErrorCode(Ftp::ErrorCode::InProgress), TString());
        // The text passes the translation, which shows "..." as one character.
        QCOMPARE(dialog->GetResponseBox()->toPlainText(), QString("Executing the command\u2026"));
        std::thread([&dialog] {
            dialog->OnCustomCommand(Ftp::ErrorCode(TString(u"214-a\nb\r\nc\rd\n\ne"), 0), TString());
        }).join();
        QTRY_COMPARE(dialog->GetResponseBox()->toPlainText(), QString("214-a\nb\nc\nd\ne"));
        QCOMPARE(dialog->GetResponseBox()->blockCount(), 5);
        dialog.reset();
        // An SFTP pane never offers the command.
        Ftp::CConnectionInfo sftp = ftp;
        sftp.Type = TString(u"Secure FTP");
        CFileBrowserDialog::Ptr sftpPane = CFileBrowserDialog::Create(nullptr, sftp, false);
        // This pane never connects, so its current folder is set by hand; the menu is built for
        // that folder.
        sftpPane->m_CurrentPath = TString(u"/pub/");
        std::unique_ptr<QMenu> sftpMenu = sftpPane->BuildContextMenu();
        QVERIFY(sftpMenu && sftpMenu->actions().contains(sftpPane->GetAction(browser::kNewFolder)));
        QVERIFY(!sftpMenu->actions().contains(sftpPane->GetAction(browser::kCustomCommand)));

        // The local disk: the same order, and a change on disk shows by itself.
        const std::string local = m_root + "/local";
        fs::create_directories(local + "/Sub");
        WriteFile(local + "/b.txt", "bb");
        WriteFile(local + "/a.txt", "aaaa");
        // No address and no type: such a pane works on the local disk. DefaultRemotePath is its
        // starting folder even so.
        Ftp::CConnectionInfo disk;
        disk.DefaultRemotePath = Folder(local + "/");
        CFileBrowserDialog::Ptr localPane = CFileBrowserDialog::Create(nullptr, disk, true);
        localPane->resize(700, 400);
        localPane->show();
        QTRY_VERIFY_WITH_TIMEOUT(Listed(*localPane, Folder(local + "/")), 10000);
        QCOMPARE(Column(localPane->GetGrid()), (QStringList{"Sub", "a.txt", "b.txt"}));
        localPane->GetGrid()->sortByColumn(1, Qt::AscendingOrder);
        // Sorted by size: b.txt has 2 bytes and a.txt has 4, so the files change places while the
        // folder stays on top.
        QCOMPARE(Column(localPane->GetGrid()), (QStringList{"Sub", "b.txt", "a.txt"}));
        localPane->GetGrid()->sortByColumn(0, Qt::DescendingOrder);
        QCOMPARE(Column(localPane->GetGrid()), (QStringList{"Sub", "b.txt", "a.txt"}));
        localPane->GetGrid()->sortByColumn(0, Qt::AscendingOrder);
        WriteFile(local + "/c.txt", "c");
        QTRY_VERIFY_WITH_TIMEOUT(FindRow(localPane->GetGrid(), "c.txt") >= 0, 10000);
        SelectRow(*localPane, "a.txt");
        std::unique_ptr<QMenu> localMenu = localPane->BuildContextMenu();
        QVERIFY(localMenu && localMenu->actions().contains(localPane->GetAction(browser::kProperties)));
        QVERIFY(!localMenu->actions().contains(localPane->GetAction(browser::kCustomCommand)));
        Picture(localPane.get(), "file-browser-local.png");

        // With a host: the Upload popup names the other pane and its folder
        // (translated texts show "..." as one character).
        localPane->m_UploadCallback = NoTransfer;
        localPane->m_DownloadCallback = NoTransfer;
        // The list includes the pane itself, as a host's would. The popup below names just the
        // other one, so the pane has to leave itself out.
        localPane->GetConnectedBrowsersCallback = [&] { return std::vector<CFileBrowserDialog::Ptr>{localPane, pane}; };
        std::unique_ptr<QMenu> hosted = localPane->BuildContextMenu();
        QCOMPARE(MenuItems(*hosted), (QStringList{"40021 Open", "Upload", "40007 Rename", "40008 Delete", "-",
                                                  "40028 New folder", "40025 Copy URL", "57635 Cut", "57634 Copy",
                                                  "57637 Paste", "40030 Properties"}));
        // Entry 1 is the Upload popup. Its target is named by the other pane's connection name and
        // the folder that pane shows now.
        QCOMPARE(MenuItems(*hosted->actions().at(1)->menu()),
                 (QStringList{"7024 instance, into /", "-", "99 Connect to a new server\u2026"}));

        // "Properties": the item's name, type, size, mode and owner.
        SelectRow(*localPane, "a.txt");
        QStringList shown;
        // Registered before the command, because "Properties" is modal. The labels are collected
        // while it is open, and reject then ends it so that OnCommand can return.
        WhenShown([] { return qobject_cast<QDialog*>(QApplication::activeModalWidget()); }, [&shown](QWidget* d) {
            for (auto* label : d->findChildren<QLabel*>()) shown << label->text();
            static_cast<QDialog*>(d)->reject();
        });
        localPane->OnCommand(browser::kProperties);
        for (const char* text : {"Name:", "a.txt", "Type:", "Text Document", "Size:", "4 bytes", "Modified:", "Mode:", "Owner:"})
            QVERIFY2(shown.contains(text), qPrintable(shown.join("|")));
        // The mode is written as a listing shows it: the dash for a regular file, then the owner's
        // read and write rights.
        QVERIFY2(!shown.filter(QRegularExpression("^-rw")).isEmpty(), qPrintable(shown.join("|")));

        // A server of the client list shows its bookmarks in order; choosing
        // one shows both folders.
        Ftp::CConnectionInfo marked = ftp;
        // A bookmark is a name, a folder on the local side and a folder on the server.
        marked.Bookmark = {{TString(u"first"), Folder(local + "/"), TString(u"/")},
                           {TString(u"second"), Folder(local + "/Sub/"), TString(u"/x/")}};
        // Stored before the pane is created, and the pane gets "ftp", which carries no bookmarks
        // itself. Whatever its menu shows was therefore found in the client list by the server's
        // name.
        QVERIFY(browser::SaveClientServer(marked, marked.Name, false));
        CFileBrowserDialog::Ptr bookmarked = CFileBrowserDialog::Create(nullptr, ftp, true);
        bookmarked->GetConnectedBrowsersCallback = [&] {
            return std::vector<CFileBrowserDialog::Ptr>{localPane, bookmarked};
        };
        QToolButton* bookmarks = Control<QToolButton>(bookmarked.get(), browser::kBookmarks);
        // The ids run downwards to the fixed entry 6024: with two bookmarks the first has 6026 and
        // the second 6025.
        QCOMPARE(MenuItems(*bookmarks->menu()), (QStringList{"6026 first", "6025 second", "6024 Add new bookmark\u2026"}));
        QTRY_VERIFY_WITH_TIMEOUT(Listed(*bookmarked, TString(u"/")), 10000);
        // 6025 is the second bookmark, so this pane has to go to "/x/" and the local one, reached
        // through the callback, to "Sub".
        bookmarked->OnCommand(6025);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(*bookmarked, TString(u"/x/")) && FindRow(bookmarked->GetGrid(), "readme.txt") >= 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(*localPane, Folder(local + "/Sub/")), 10000);
        // The same server under a name the client list does not hold: there is nowhere to store a
        // bookmark, so the menu offers to register it.
        Ftp::CConnectionInfo stranger = ftp;
        stranger.Name = TString(u"not listed");
        CFileBrowserDialog::Ptr unregistered = CFileBrowserDialog::Create(nullptr, stranger, false);
        QCOMPARE(MenuItems(*Control<QToolButton>(unregistered.get(), browser::kBookmarks)->menu()),
                 QStringList{"6024 Register this server\u2026"});
        // The bookmark moved this pane into "Sub"; the steps below need it back in its own folder.
        localPane->BrowseTo(true, TString(), Folder(local + "/"));
        QTRY_VERIFY_WITH_TIMEOUT(Listed(*localPane, Folder(local + "/")), 10000);

        // Deleting through the local pane removes a link, not its target,
        // also one inside a folder being deleted.
        fs::create_directory_symlink(m_root + "/keep", local + "/link");
        fs::create_directories(m_root + "/keep");
        WriteFile(m_root + "/keep/kept.txt", "k");
        fs::create_directories(local + "/tree");
        WriteFile(local + "/tree/t.txt", "t");
        fs::create_directory_symlink(m_root + "/keep", local + "/tree/inner");
        QTRY_VERIFY_WITH_TIMEOUT(FindRow(localPane->GetGrid(), "link") >= 0 && FindRow(localPane->GetGrid(), "tree") >= 0, 10000);
        for (const char* name : {"link", "tree"}) {
            SelectRow(*localPane, name);
            // Called directly, which skips the question that the Delete command asks first.
            localPane->StartDelete(localPane->GetSelectedFiles());
            QTRY_VERIFY_WITH_TIMEOUT(!localPane->IsDeleting(), 10000);
            // symlink_status looks at the link itself. A plain exists follows it and would call a
            // link with a missing target absent although it is still there.
            QVERIFY(!fs::exists(fs::symlink_status(local + "/" + name)));
        }
        QVERIFY(fs::exists(m_root + "/keep/kept.txt"));

        // "My Computer": the one drive "/", from which nothing is deleted.
        localPane->BrowseTo(true, TString(), Localization::TranslateText(TString(u"My Computer")));
        // The empty path stands for "My Computer", the level above the root folder.
        QTRY_VERIFY_WITH_TIMEOUT(Listed(*localPane, TString()), 10000);
        QCOMPARE(Column(localPane->GetGrid()), QStringList{"/"});
        SelectRow(*localPane, "/");
        CTaskDialogTexts asked;
        localPane->OnCommand(browser::kDelete);
        // Not even the question may appear: the command has to stop before it.
        QVERIFY(asked.Texts.empty());
        QVERIFY(!localPane->BuildContextMenu()->actions().contains(localPane->GetAction(browser::kDelete)));

        // The drive opens as the root folder, and Up from there is "My Computer" again.
        localPane->OnCommand(browser::kOpen);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(*localPane, TString(u"/")), 10000);
        QVERIFY(Column(localPane->GetGrid()).contains("tmp"));
        localPane->OnCommand(browser::kUp);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(*localPane, TString()), 10000);
        QCOMPARE(Column(localPane->GetGrid()), QStringList{"/"});
    }

    // A refused login asks again: Cancel leaves the failure shown and tries
    // nothing more; a login given with "remember" connects and is kept in
    // the client server list, in a file only its owner reads.
    void refusedLoginAsksAndRemembers() {
        const Ftp::CConnectionInfo info = InstanceFtp(u"login test", u"wrong");
        // Registers an answer for one prompt, so it is called before each pane is created.
        // Rejecting ends the attempt; accepting fills in the right password and ticks the box that
        // keeps it.
        auto answerPrompt = [](bool accept) {
            WhenShown([] { return qobject_cast<QDialog*>(QApplication::activeModalWidget()); },
                      [accept](QWidget* prompt) {
                          QCOMPARE(prompt->windowTitle(), QString("Authentication required"));
                          if (!accept) {
                              static_cast<QDialog*>(prompt)->reject();
                              return;
                          }
                          const auto edits = prompt->findChildren<QLineEdit*>();
                          QCOMPARE(edits.size(), 2);
                          // The user name is prefilled from the connection, which also confirms
                          // that the first field is the name and the second the password.
                          QCOMPARE(edits[0]->text(), QString("admin"));
                          edits[1]->setText("pw");
                          prompt->findChild<QCheckBox*>()->setChecked(true);
                          static_cast<QDialog*>(prompt)->accept();
                      });
        };
        answerPrompt(false);
        CFileBrowserDialog::Ptr cancelled = CFileBrowserDialog::Create(nullptr, info, true);
        QTRY_COMPARE_WITH_TIMEOUT(cancelled->GetGrid()->rowCount(), 2, 10000);
        // Time in which a further attempt would change the rows or the log. The grid still has its
        // two message rows afterwards, so nothing was tried again.
        QTest::qWait(300);
        QCOMPARE(cancelled->GetGrid()->rowCount(), 2);
        QVERIFY(cancelled->GetGrid()->item(0, 0)->text().startsWith("Could not connect to 127.0.0.1:"));
        QVERIFY(StatusLog(*cancelled).contains("Error. Could not connect to 127.0.0.1:"));
        // A failed connection must not count as a finished listing, or waits on it would take the
        // message rows for files.
        QVERIFY(!cancelled->IsListingDone());

        answerPrompt(true);
        // The connection still carries the wrong password, so the listing can only come from the
        // one typed into the prompt.
        CFileBrowserDialog::Ptr pane = CFileBrowserDialog::Create(nullptr, info, true);
        QVERIFY2(WaitFor(*pane, [&] { return pane->IsListingDone() && FindRow(pane->GetGrid(), "x") >= 0; }),
                 qPrintable(StatusLog(*pane)));
        Ftp::CConnectionInfo stored;
        QVERIFY(browser::FindClientServer(info.Name, stored));
        QCOMPARE(stored.Password.ToNarrow(), std::string("pw"));
        // Only the permission bits are compared: 0600 lets the owner read and write and gives
        // nobody else access, as the file holds a password.
        struct stat st {};
        QCOMPARE(stat(browser::GetClientServersFile().ToNarrow().c_str(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
    }

    // A certificate that does not verify is asked about; refused, nothing
    // is listed; accepted, it is pinned by its SHA-256 fingerprint and the
    // next pane connects without asking.
    void ftpsPanePinsAnAcceptedCertificate() {
        const QString cert = QString::fromStdString(m_root + "/cert.pem"), key = QString::fromStdString(m_root + "/key.pem");
        QProcess openssl;
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=scripted", "-days", "1",
                                  "-keyout", key, "-out", cert});
        QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
        QProcess server;
        // With a certificate and key the script speaks TLS; its first output line is the port.
        server.start("/usr/bin/python3",
                     {QString(getenv("WEXA_SOURCE_DIR")) + "/admin/dialogs/browser/tests/hostile_ftp.py", cert, key});
        QVERIFY(server.waitForReadyRead(10000));
        const int port = server.readLine().trimmed().toInt();
        Ftp::CConnectionInfo info;
        info.Name = TString(u"tls");
        info.Type = TString(u"Explicit FTPS");
        info.Address = TString::FromUtf8("127.0.0.1:" + std::to_string(port));
        info.UserName = TString(u"u");
        info.Password = TString(u"p");
        {
            CTaskDialogTexts answers("No");
            CFileBrowserDialog::Ptr refused = CFileBrowserDialog::Create(nullptr, info, true);
            QTRY_VERIFY_WITH_TIMEOUT(answers.Texts.size() == 1, 10000);
            QVERIFY(answers.Texts[0].contains("certificate could not be verified"));
            // What the user is asked to trust: the certificate itself.
            for (const char* part : {"Subject: CN=scripted", "Issuer: CN=scripted", "Valid from: ", "Valid to: ",
                                     "for another name", "SHA-256: "})
                QVERIFY2(answers.Texts[0].contains(part), qPrintable(answers.Texts[0]));
            // Gives a connection that went on in spite of the refusal time to list something.
            QTest::qWait(200);
            QCOMPARE(FindRow(refused->GetGrid(), "good.txt"), -1);
        }
        {
            CTaskDialogTexts answers("Yes");
            CFileBrowserDialog::Ptr accepted = CFileBrowserDialog::Create(nullptr, info, true);
            QTRY_VERIFY_WITH_TIMEOUT(FindRow(accepted->GetGrid(), "good.txt") >= 0, 10000);
            // One question for the whole session, including the connection that carries the
            // listing. It is also the first one since the refusal, which therefore was not
            // remembered as an answer.
            QCOMPARE(answers.Texts.size(), size_t(1));
        }
        {
            // "No" is deliberate: if the pane asked again, this answer would refuse the
            // certificate and the listing would never come.
            CTaskDialogTexts answers("No");
            CFileBrowserDialog::Ptr again = CFileBrowserDialog::Create(nullptr, info, true);
            QTRY_VERIFY_WITH_TIMEOUT(FindRow(again->GetGrid(), "good.txt") >= 0, 10000);
            QVERIFY(answers.Texts.empty());
        }
        server.kill();
        server.waitForFinished();
    }

    // A reload that lands while a new folder or a rename waits for the
    // server leaves the pane sound: the item is found again by its name, or
    // is gone, and nothing is written through a row of the old listing.
    void editsSurviveAReloadDuringTheirWait() {
        auto client = std::make_shared<CShiftingClient>();
        Ftp::CConnectionInfo info;
        info.Name = TString(u"shifting");
        CFileBrowserDialog::Ptr pane = CFileBrowserDialog::Create(nullptr, info, false);
        pane->SetClient(false, client);
        pane->resize(700, 400);
        pane->show();
        // The name editor is found through the focus, and only an active window has a focus
        // widget.
        QVERIFY(QTest::qWaitForWindowActive(pane.get()));
        QTableWidget* grid = pane->GetGrid();
        for (const char* step : {"new folder", "rename"}) {
            // The first round left the folder empty; the second needs its files back before one
            // can be renamed.
            client->m_full = true;
            pane->BrowseTo(true, TString(), TString(u"/"));
            QTRY_VERIFY_WITH_TIMEOUT(pane->IsListingDone() && FindRow(grid, "a.txt") >= 0, 10000);
            if (QString(step) == "new folder") {
                pane->OnCommand(browser::kNewFolder);
                FinishEdit("made", Qt::Key_Return);
            } else {
                SelectRow(*pane, "a.txt");
                pane->OnCommand(browser::kRename);
                FinishEdit("c.txt", Qt::Key_Return);
            }
            // The calls of both rounds add up: one after the new folder, two after the rename.
            QTRY_VERIFY_WITH_TIMEOUT(client->Calls().size() == (QString(step) == "new folder" ? 1 : 2), 10000);
            // The listing delivered during the wait is empty, so the row being edited has gone.
            // The client answered with success, yet neither new name may appear, as the listing
            // does not hold it.
            QTRY_VERIFY_WITH_TIMEOUT(pane->IsListingDone() && FindRow(grid, "a.txt") < 0, 10000);
            QVERIFY2(FindRow(grid, "c.txt") < 0 && FindRow(grid, "made") < 0, step);
        }
        QCOMPARE(client->Calls(), (QStringList{"MKD /made", "RNFR /a.txt /c.txt"}));
    }

    // Cancel on a deletion: the pane's commands come back only once the
    // deletion's thread has ended, so that no two threads share the client.
    void cancelledDeleteEndsBeforeThePaneGoesOn() {
        auto client = std::make_shared<CSlowDeleteClient>();
        Ftp::CConnectionInfo info;
        info.Name = TString(u"slow");
        CFileBrowserDialog::Ptr pane = CFileBrowserDialog::Create(nullptr, info, false);
        pane->SetClient(false, client);
        // Nothing has been listed, so the folder that the deletion works in is set by hand.
        pane->m_CurrentPath = TString(u"/");
        WIN32_FIND_DATAW file{};
        file.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
        // The record was zero-filled, so this one character is already a terminated name.
        file.cFileName[0] = u'f';
        QTimer cancel;
        // Runs inside StartDelete, which keeps the event loop going under its progress dialog.
        // Until the client is in DeleteFile the timer just returns and tries again 20 ms later.
        QObject::connect(&cancel, &QTimer::timeout, [&] {
            if (!client->m_inDelete) return;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* p = qobject_cast<CProgressDialog*>(w); p && p->isVisible()) {
                    cancel.stop();
                    // The dialog is rejected first, while the client certainly still holds the
                    // deletion, and only then is the client let go. Without the flag its call
                    // would never return.
                    static_cast<QDialog*>(p)->reject();  // as Cancel does
                    client->m_cancelled = true;
                    return;
                }
        });
        cancel.start(20);
        pane->StartDelete({file});
        // Set by the timer alone, so this shows that StartDelete was still waiting when Cancel
        // came. The next line shows that the deletion was over when it returned.
        QVERIFY(client->m_cancelled);
        QVERIFY(!pane->IsDeleting());
    }

    // A folder deleted recursively: "." and ".." are never entered, nor is
    // a name that climbs out deleted.
    void deleteNeverEntersDotOrDotDot() {
        auto client = std::make_shared<CCarelessClient>();
        Ftp::CConnectionInfo info;
        info.Name = TString(u"careless");
        CFileBrowserDialog::Ptr pane = CFileBrowserDialog::Create(nullptr, info, false);
        pane->SetClient(false, client);
        pane->m_CurrentPath = TString(u"/");
        WIN32_FIND_DATAW folder{};
        folder.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        folder.cFileName[0] = u'd';
        pane->StartDelete({folder});
        QTRY_VERIFY_WITH_TIMEOUT(!pane->IsDeleting(), 10000);
        // The walk goes depth first: the file in d, then sub, whose listing has nothing but dot
        // names, then sub itself, then d. The last entry is the pane's reload. No call has ".." in
        // its path, although the listings offered several.
        QCOMPARE(client->Calls(), (QStringList{"LIST /d/", "DELE /d/child.txt", "LIST /d/sub/", "RMD /d/sub", "RMD /d",
                                               "LIST /"}));
    }

    // Names that would leave the folder, or are none, never show.
    void hostileListingShowsNoUnsafeNames() {
        QProcess server;
        server.start("/usr/bin/python3",
                     {QString(getenv("WEXA_SOURCE_DIR")) + "/admin/dialogs/browser/tests/hostile_ftp.py"});
        QVERIFY(server.waitForReadyRead(10000));
        const int port = server.readLine().trimmed().toInt();
        QVERIFY(port > 0);
        Ftp::CConnectionInfo info;
        info.Name = TString(u"hostile");
        info.Address = TString::FromUtf8("127.0.0.1:" + std::to_string(port));
        info.UserName = TString(u"u");
        info.Password = TString(u"p");
        // In passive mode the client opens the data connection, so the scripted server needs no
        // way back to it.
        info.DataConnectionMode = TString(u"Passive");
        CFileBrowserDialog::Ptr pane = CFileBrowserDialog::Create(nullptr, info, true);
        pane->show();
        QVERIFY2(WaitFor(*pane, [&] { return pane->IsListingDone() && pane->GetGrid()->rowCount() > 0; }),
                 qPrintable(StatusLog(*pane)));
        // The folder comes before the file, as in any listing; the remaining names the server sent
        // are missing.
        QVERIFY2(Column(pane->GetGrid()) == (QStringList{"sub", "good.txt"}), qPrintable(StatusLog(*pane)));
        QVERIFY2(StatusLog(*pane).contains("Skipped 2 entries whose names are not plain names in /"),
                 qPrintable(StatusLog(*pane)));
        // Names that reach the pane all the same are left out with a line each.
        Ftp::FileList forged(2);
        // The records are zero-filled, so the copied names are terminated. They have no folder
        // attribute and count as files.
        std::u16string evil = u"../evil", fine = u"fine.txt";
        std::copy(evil.begin(), evil.end(), forged[0].cFileName);
        std::copy(fine.begin(), fine.end(), forged[1].cFileName);
        // Handed to the pane as its client would do it, past the client's own check. The new
        // listing replaces the old rows, so "fine.txt" is the only one left.
        pane->OnListFiles(Ftp::ErrorCode(Ftp::ErrorCode::Complete), TString(u"/"), forged);
        QCOMPARE(Column(pane->GetGrid()), QStringList{"fine.txt"});
        QVERIFY2(StatusLog(*pane).contains("Ignored an unusable name in the listing: \"../evil\""), qPrintable(StatusLog(*pane)));
        // The FTP client drops them before the pane sees them (and logs it);
        // the pane's own check is tested without a window.
        pane.reset();
        // The pane was released first, so its connection is closed before the server goes away.
        server.kill();
        server.waitForFinished();
    }
};

// Makes the main function with a QApplication, which widgets need. The test class is declared in
// this source file, so the meta-object code generated for its Q_OBJECT is included below it.
QTEST_MAIN(FileBrowserWindowTest)
#include "FileBrowserWindowTest.moc"
