// Transfers between a local pane and a pane on a real instance's FTP port,
// driven through the panes' commands: whole trees both ways byte for byte,
// the overwrite question's answers, Cancel, a large deletion, and a
// scripted server whose listings try to leave the download folder.
// Offscreen; under Xvfb for the pictures.
#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <random>

#include "admin/connections/tests/TestSupport.h"
#include "admin/dialogs/browser/ConfirmOverwriteDialog.h"
#include "admin/dialogs/browser/FileBrowserDialog.h"
#include "admin/dialogs/browser/tests/BrowserTestHelpers.h"
#include "admin/dialogs/browser/ProgressDialog.h"
#include "admin/dialogs/browser/ScanCollisionsThread.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/sys/FileUtil.h"

using namespace testsupport;
using namespace browsertest;
using plib::TString;
namespace fs = std::filesystem;

namespace {

TString Path(const std::string& path) { return TString::FromUtf8(path); }

// The fixed seed makes the content repeatable: the same size and seed give the same bytes on each
// run, so a failed comparison can be reproduced.
void WriteRandom(const std::string& path, size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    // A draw from the generator has 32 bits and the cast keeps the low eight, so one draw is spent
    // per byte.
    for (char& c : bytes) c = static_cast<char>(random());
    WriteFile(path, bytes);
}

// Every regular file below root by its relative path, with its SHA-256.
std::map<std::string, QByteArray> Tree(const std::string& root) {
    std::map<std::string, QByteArray> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Folders are skipped, so two trees that differ just in an empty folder compare equal.
        if (entry.is_directory()) continue;
        QFile file(QString::fromStdString(entry.path().string()));
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (file.open(QIODevice::ReadOnly)) hash.addData(&file);
        // Keys are relative to root, which lets trees under different roots be compared directly
        // with ==.
        out[fs::relative(entry.path(), root).string()] = hash.result().toHex();
    }
    return out;
}

// Answers each overwrite question by the item's name (1, 2 or 1043) and
// keeps what the dialogs showed.
struct CAnswers {
    // The texts are copied out while the dialog is open, so a test can check them after the
    // transfer has ended and the dialog is gone.
    struct CShown {
        QString caption, message, box, name;
        bool resumeShown = false;
    };
    // Starts polling at once and goes on until the object is destroyed, so it has to be created
    // before the transfer starts and outlive it. The timer runs on the GUI thread and fires inside
    // whatever event loop is running, including that of a modal dialog or of Finished.
    explicit CAnswers(std::map<QString, int> byName, const char* picture = nullptr, QString pictured = {})
        : m_byName(std::move(byName)) {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this, picture, pictured] {
            auto* dialog = qobject_cast<CConfirmOverwriteDialog*>(QApplication::activeModalWidget());
            // A tick can find a dialog that was already handled, so it is marked through a dynamic
            // property. An unset property reads as false, which lets a new dialog through.
            if (!dialog || dialog->property("answered").toBool()) return;
            dialog->setProperty("answered", true);
            CShown shown;
            shown.caption = dialog->windowTitle();
            shown.message = dialog->GetMessageLabel()->text();
            shown.box = qobject_cast<QCheckBox*>(dialog->GetDlgItem(CConfirmOverwriteDialog::kApplyToAllId))->text();
            // isVisibleTo asks whether the button would show along with its dialog, so the result
            // does not depend on the dialog's own visibility.
            shown.resumeShown = dialog->GetDlgItem(CConfirmOverwriteDialog::kResume)->isVisibleTo(dialog);
            // The source's name can carry its whole path, while the answers are keyed by bare
            // names such as "replace.txt", so the folder part is cut off first.
            shown.name = QString::fromStdU16String(plib::PathUtils::GetFileName(TString(dialog->Source.cFileName)).ToU16());
            // Recorded before the click below, because the click ends the question.
            Shown.push_back(shown);
            if (picture && shown.name == pictured) Picture(dialog, picture);
            const auto it = m_byName.find(shown.name);
            // A name without an answer gets "No", so an unexpected question leaves the target
            // alone and does not hang the test. The question still counts in Shown, where a check
            // of the size can notice it.
            const int id = it == m_byName.end() ? CConfirmOverwriteDialog::kNo : it->second;
            qobject_cast<QPushButton*>(dialog->GetDlgItem(id))->click();
        });
        m_timer.start();
    }
    std::vector<CShown> Shown;

private:
    std::map<QString, int> m_byName;
    QTimer m_timer;
};

}  // namespace

class FileBrowserTransferTest : public QObject {
    Q_OBJECT

    Instance m_instance;
    // Both are roots without a trailing slash: m_root holds the local folders, m_files is what the
    // server shows as "/". A file at m_files + "/up/x" is thus "/up/x" in a remote pane. The tests
    // share these roots but work in differently named subfolders.
    std::string m_root, m_files;
    CFileBrowserDialog::Ptr m_local;
    // The local pane comes first and remote panes are appended as tests create them. Most of them
    // stay here until cleanupTestCase, so a later test runs with the panes of earlier ones still
    // open.
    std::vector<CFileBrowserDialog::Ptr> m_panes;

    CFileBrowserDialog::Ptr Pane(const Ftp::CConnectionInfo& info) {
        CFileBrowserDialog::Ptr pane = CFileBrowserDialog::Create(nullptr, info, true);
        pane->m_DownloadCallback = &CFileBrowserDialog::TransferItem;
        pane->m_UploadCallback = &CFileBrowserDialog::TransferItem;
        // The list is read when a pane asks for it, not when the pane is made, so panes added
        // later are visible to the earlier ones too. This is how a transfer finds its other side.
        pane->GetConnectedBrowsersCallback = [this] { return m_panes; };
        pane->resize(640, 360);
        pane->show();
        m_panes.push_back(pane);
        return pane;
    }

    // Port 0 stands for the instance's FTP port; another value points the pane at a different
    // server on this machine.
    CFileBrowserDialog::Ptr Remote(const char* user, const char* password, int port = 0) {
        Ftp::CConnectionInfo info;
        info.Name = TString::FromUtf8(std::string("server-") + user);
        info.Address = TString::FromUtf8("127.0.0.1:" + std::to_string(port ? port : m_instance.ftpPort));
        info.UserName = TString::FromUtf8(user);
        info.Password = TString::FromUtf8(password);
        info.DataConnectionMode = TString(u"Passive");
        CFileBrowserDialog::Ptr pane = Pane(info);
        // QTRY_VERIFY leaves the enclosing function with a bare return when it fails, which a
        // function returning a value cannot contain. The lambda takes that return: a timeout marks
        // the test as failed, and the pane is still handed back.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(pane->IsListingDone(), 10000); }();
        return pane;
    }

    // Shows a folder and waits for its complete listing.
    static bool Show(CFileBrowserDialog& pane, const TString& folder) {
        pane.BrowseTo(true, TString(), folder);
        // Both conditions are needed: a finished listing alone could belong to the folder shown
        // before. The path is compared exactly, so callers pass folders with their trailing slash.
        return QTest::qWaitFor([&] { return pane.IsListingDone() && pane.GetCurrentPath() == folder; }, 10000);
    }

    // The newest transfer of a pane, once it has ended.
    static std::shared_ptr<CScanCollisionsThread> Finished(CFileBrowserDialog& pane, int ms = 60000) {
        // Null means that no transfer was started or that it did not end in time, so callers test
        // the pointer before they use it.
        if (pane.GetTransferThreads().empty()) return nullptr;
        std::shared_ptr<CScanCollisionsThread> thread = pane.GetTransferThreads().front();
        // qWaitFor keeps the event loop running while it waits, so the timer of a CAnswers can
        // answer questions in the meantime. A blocking wait would leave them open.
        if (!QTest::qWaitFor([&] { return CFileBrowserDialog::IsTransferFinished(thread); }, ms)) return nullptr;
        return thread;
    }

    static QString Outcome(const std::shared_ptr<CScanCollisionsThread>& thread) {
        // Callers pass the result of Finished straight in, null included, so that a failed check
        // can still build its message.
        if (!thread) return "no transfer";
        return thread->ProgressDialog->windowTitle() + ": " + thread->ProgressDialog->GetMessageLabel()->text();
    }

private slots:
    void initTestCase() {
        m_root = MakeTempDir("wexa-browser-transfer-");
        UseDataFoldersUnder(m_root);
        // Set before Start, since the accounts and access rules written here are meant to be in
        // place when the server comes up.
        m_instance.Prepare = [](const std::string& folder, const std::string& files) {
            // bob uploads at 4 MB/s, slow enough to be cancelled halfway.
            std::string users = ReadFile(folder + "/Users.xml");
            const size_t bob = users.find("<Name>bob</Name>");
            // The search for the closing tag begins at bob's name, so the restriction lands inside
            // his item and not in that of a user listed earlier. At 4,000,000 bytes a second the
            // 20,971,520 bytes of the cancel test take about five seconds.
            users.insert(users.find("</Item>", bob),
                         "<Restriction><MaxUploadSpeed>4000000</MaxUploadSpeed></Restriction>");
            WriteFile(folder + "/Users.xml", users);
            WriteFile(folder + "/Acls.xml", "<Items><Item><Name>" + files +
                                                "/</Name><InheritParent>1</InheritParent><Entries><Name>admin</Name>"
                                                "<Access>3</Access></Entries><Entries><Name>bob</Name><Access>3</Access>"
                                                "</Entries></Item></Items>");
        };
        QVERIFY(m_instance.Start());
        m_files = m_instance.root + "/files";
        Ftp::CConnectionInfo disk;
        // No address is given for this pane, just the folder to open, and it browses the local
        // disk.
        disk.DefaultRemotePath = Path(m_root + "/");
        m_local = Pane(disk);
        // In the top corner there is room below the pane, where cancelKeepsTheOldFile expects the
        // progress window.
        m_local->move(0, 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_local->IsListingDone(), 10000);
    }

    void cleanupTestCase() {
        // The local pane is held by the list and by m_local, so both have to let go. The panes are
        // released before the server stops and before the folders they show are removed.
        m_panes.clear();
        m_local.reset();
        m_instance.Stop();
        fs::remove_all(m_root);
    }

    // A 20 MiB file and 200 files in nested folders go up through the
    // Upload command and come back down through Download into an empty
    // folder: the same bytes on all three sides.
    void uploadAndDownloadKeepEveryByte() {
        const std::string source = m_root + "/source", back = m_root + "/back";
        WriteRandom(source + "/big.bin", 20u << 20, 1);
        // The indexes spread the files over 4 x 5 folders, ten in each. File 7 becomes
        // tree/d3/e1/f7.dat with 7 * 37 = 259 bytes and seed 107. File 0 is empty, so a
        // zero-length transfer is covered as well, and a seed per file makes mixed-up contents
        // show in the hashes.
        for (int i = 0; i < 200; ++i)
            WriteRandom(source + "/tree/d" + std::to_string(i % 4) + "/e" + std::to_string(i / 4 % 5) + "/f" +
                            std::to_string(i) + ".dat",
                        static_cast<size_t>(i * 37 % 5000), static_cast<uint32_t>(100 + i));
        // Neither folder gets a file from the test itself, and a pane can be sent to a folder only
        // if it exists, so both are created here.
        fs::create_directories(m_files + "/up");
        fs::create_directories(back);
        // Test slots run in the order they are declared, so this is the first remote pane in
        // m_panes and therefore the one the upload command below picks. A test placed earlier that
        // opens a remote pane would change the target.
        CFileBrowserDialog::Ptr remote = Remote("admin", "pw");
        QVERIFY(Show(*remote, TString(u"/up/")));
        QVERIFY(Show(*m_local, Path(source + "/")));
        Select(*m_local, {"big.bin", "tree"});
        m_local->OnCommand(browser::kUploadBase);  // "Upload" into the first remote pane
        std::shared_ptr<CScanCollisionsThread> up = Finished(*m_local);
        QVERIFY2(up && up->Succeeded(), qPrintable(Outcome(up)));
        QTRY_VERIFY(!up->ProgressDialog->isVisible());
        // One big file plus the 200 small ones; the folders are not counted.
        QCOMPARE(up->GetFilesDone(), 201);
        const auto sent = Tree(source);
        QCOMPARE(sent.size(), size_t(201));
        QVERIFY(Tree(m_files + "/up") == sent);

        // The download goes to the folder the local pane is showing, so the pane has to be moved
        // off the source first.
        QVERIFY(Show(*m_local, Path(back + "/")));
        // Nothing tells the remote pane to reload here: it has to refresh by itself after the
        // upload, and rows can be selected only once they are listed.
        QTRY_VERIFY_WITH_TIMEOUT(remote->IsListingDone() && FindRow(remote->GetGrid(), "tree") >= 0, 10000);
        Select(*remote, {"big.bin", "tree"});
        remote->OnCommand(browser::kDownload);
        std::shared_ptr<CScanCollisionsThread> down = Finished(*remote);
        QVERIFY2(down && down->Succeeded(), qPrintable(Outcome(down)));
        QCOMPARE(down->GetFilesDone(), 201);
        QVERIFY(Tree(back) == sent);
        // The local pane shows what arrived.
        QTRY_VERIFY_WITH_TIMEOUT(FindRow(m_local->GetGrid(), "big.bin") >= 0, 10000);
    }

    // Both ways: "No" keeps the target, "Yes" replaces it, "Resume
    // transfer" completes a half file moving only the missing bytes, and a
    // folder that exists is merged into. The dialogs say what exists.
    void collisionAnswersSkipReplaceAndResume() {
        const std::string local = m_root + "/answers", server = m_files + "/answers", down = m_root + "/answers-down";
        WriteFile(local + "/skip.txt", "local skip");
        WriteFile(local + "/replace.txt", "local replacement text");
        WriteRandom(local + "/half.bin", 300000, 7);
        WriteFile(local + "/dir/inner.txt", "inner");
        const std::string full = ReadFile(local + "/half.bin");
        WriteFile(server + "/skip.txt", "server skip");
        WriteFile(server + "/replace.txt", "server old");
        // The first 100,000 bytes of the real content, so that appending the rest gives a file
        // identical to the source.
        WriteFile(server + "/half.bin", full.substr(0, 100000));
        WriteFile(server + "/dir/other.txt", "other");
        CFileBrowserDialog::Ptr remote = Remote("admin", "pw");
        QVERIFY(Show(*remote, TString(u"/answers/")));
        QVERIFY(Show(*m_local, Path(local + "/")));
        const std::map<QString, int> answers = {{"skip.txt", 2}, {"replace.txt", 1}, {"half.bin", 1043}, {"dir", 1}};
        {
            // Lives in its own block so that its timer stops before the download part creates a
            // second one; otherwise both would watch for the same dialogs.
            CAnswers asked(answers, "collision-dialog.png", "replace.txt");
            Select(*m_local, {"skip.txt", "replace.txt", "half.bin", "dir"});
            m_local->StartUpload(remote, m_local->GetSelectedFilesWithPaths(), false);
            std::shared_ptr<CScanCollisionsThread> up = Finished(*m_local);
            QVERIFY2(up && up->Succeeded(), qPrintable(Outcome(up)));
            // One question per selected item. dir/inner.txt adds none, because the server's dir
            // does not have a file of that name.
            QCOMPARE(asked.Shown.size(), size_t(4));
            QCOMPARE(ReadFile(server + "/skip.txt"), std::string("server skip"));
            QCOMPARE(ReadFile(server + "/replace.txt"), std::string("local replacement text"));
            QVERIFY(ReadFile(server + "/half.bin") == full);
            QCOMPARE(ReadFile(server + "/dir/inner.txt"), std::string("inner"));
            QCOMPARE(ReadFile(server + "/dir/other.txt"), std::string("other"));
            // 22 bytes of replace.txt, 5 of inner.txt and the 200,000 that half.bin lacked. The
            // skipped file adds nothing, and a resume that started over would add 300,000 instead.
            QCOMPARE(up->GetBytesMoved(), uint64_t(22 + 5 + 200000));
            for (const auto& shown : asked.Shown) {
                if (shown.name == "dir") {
                    QCOMPARE(shown.caption, QString("Confirm directory merge"));
                    QVERIFY2(shown.message.startsWith("There's already a folder named '" +
                                                      QString::fromStdString(local) + "/dir'\n\nWould you like to merge"),
                             qPrintable(shown.message));
                    QVERIFY(!shown.message.contains("Size:"));
                    QCOMPARE(shown.box, QString("Apply selection to all folders"));
                    QVERIFY(!shown.resumeShown);
                } else {
                    QCOMPARE(shown.caption, QString("Confirm file overwrite"));
                    QCOMPARE(shown.box, QString("Apply selection to all files"));
                    QVERIFY(shown.resumeShown);
                }
                if (shown.name == "replace.txt") {
                    // The existing file is described first, then the one replacing it: 10 bytes
                    // for "server old", 22 for "local replacement text". indexOf gives -1 for a
                    // missing text, so the check below covers the presence of both parts as well
                    // as their order.
                    const int replace = shown.message.indexOf("Would you like to replace the file\n/answers/replace.txt\nSize: 10\n");
                    const int with = shown.message.indexOf("with this one:\n" + QString::fromStdString(local) +
                                                           "/replace.txt\nSize: 22\nModified: ");
                    QVERIFY2(replace > 0 && with > replace, qPrintable(shown.message));
                }
            }
        }
        // Downloading: the same answers against local files.
        WriteFile(down + "/skip.txt", "kept locally");
        WriteFile(down + "/replace.txt", "old local");
        // A different split from the upload's, 50,000 of 300,000 bytes, which leaves 250,000 to
        // fetch.
        WriteFile(down + "/half.bin", full.substr(0, 50000));
        QVERIFY(Show(*m_local, Path(down + "/")));
        QVERIFY(Show(*remote, TString(u"/answers/")));
        CAnswers asked(answers);
        Select(*remote, {"skip.txt", "replace.txt", "half.bin"});
        remote->StartDownload(remote->GetSelectedFilesWithPaths());
        std::shared_ptr<CScanCollisionsThread> got = Finished(*remote);
        QVERIFY2(got && got->Succeeded(), qPrintable(Outcome(got)));
        // dir is not selected this time, so there are three questions, not four.
        QCOMPARE(asked.Shown.size(), size_t(3));
        QCOMPARE(ReadFile(down + "/skip.txt"), std::string("kept locally"));
        QCOMPARE(ReadFile(down + "/replace.txt"), std::string("local replacement text"));
        QVERIFY(ReadFile(down + "/half.bin") == full);
        QCOMPARE(got->GetBytesMoved(), uint64_t(22 + 250000));
        // No temporary copy stays behind.
        QCOMPARE(Tree(down).size(), size_t(3));
    }

    // Cancel in the middle of replacing a 20 MiB file: the upload stops at
    // once, the dialog says so, and the server keeps the old file.
    void cancelKeepsTheOldFile() {
        const std::string local = m_root + "/slow", server = m_files + "/slow";
        WriteRandom(local + "/big.bin", 20u << 20, 3);
        WriteFile(server + "/big.bin", "the old content");
        CFileBrowserDialog::Ptr remote = Remote("bob", "pw2");
        QVERIFY(Show(*remote, TString(u"/slow/")));
        QVERIFY(Show(*m_local, Path(local + "/")));
        CAnswers asked({{"big.bin", 1}});
        Select(*m_local, {"big.bin"});
        // The pane is made active first, so that the check further down can tell whether the
        // progress window took the focus.
        m_local->activateWindow();
        m_local->StartUpload(remote, m_local->GetSelectedFilesWithPaths(), false);
        // Taken right away and not through Finished, since the test has to act while the transfer
        // is still running.
        std::shared_ptr<CScanCollisionsThread> thread = m_local->GetTransferThreads().front();
        CProgressDialog& progress = *thread->ProgressDialog;
        // This text appears once the overwrite question has been answered and data is being sent,
        // which is the moment the cancel is meant to hit.
        QTRY_VERIFY_WITH_TIMEOUT(progress.GetMessageLabel()->text().startsWith("Uploading " + QString::fromStdString(local)),
                                 20000);
        // Below its pane, which keeps the focus.
        QVERIFY(progress.frameGeometry().top() > m_local->frameGeometry().bottom());
        QVERIFY(QApplication::activeWindow() != &progress);
        // The total is 20 * 1,048,576 bytes, so the dialog counts a megabyte as 1,048,576 bytes;
        // with 1,000,000 it would read 21.0.
        QVERIFY2(progress.GetMessageLabel()->text().contains(" of 20.0 MB"), qPrintable(progress.GetMessageLabel()->text()));
        Picture(&progress, "progress-dialog.png");
        QCOMPARE(progress.GetButton()->text(), QString("Cancel"));
        QVERIFY(!CFileBrowserDialog::IsTransferFinished(thread));
        progress.GetButton()->click();
        // The limit of three seconds is shorter than the whole upload takes at bob's speed.
        QVERIFY(QTest::qWaitFor([&] { return CFileBrowserDialog::IsTransferFinished(thread); }, 3000));
        QVERIFY(thread->WasCancelled() && !thread->Succeeded());
        // The texts reach the window through its queue.
        QTRY_COMPARE(progress.GetButton()->text(), QString("Close"));
        QCOMPARE(progress.windowTitle(), QString("Transfer cancelled"));
        // The count is of completed files, and the single file was still under way.
        QCOMPARE(progress.GetMessageLabel()->text(), QString("The transfer was cancelled after 0 files."));
        QVERIFY(progress.isVisible());
        QCOMPARE(ReadFile(server + "/big.bin"), std::string("the old content"));
        QCOMPARE(Tree(server).size(), size_t(1));  // the partial copy is gone
        // It is the same button as before: the first click cancelled, and now that it reads
        // "Close" this one dismisses the window.
        progress.GetButton()->click();
        QVERIFY(progress.IsEnded() && !progress.isVisible());
        // Texts that come after the end change nothing.
        progress.SetMessage(TString(u"late"), true);
        QVERIFY(progress.GetMessageLabel()->text() != "late" && !progress.isVisible());
    }

    // A tree of 1,000 files goes through Delete with its progress shown and
    // is gone on the server afterwards.
    void deleteOfALargeTreeShowsProgress() {
        const std::string tree = m_files + "/many";
        // A hundred files in each of ten folders; file 537 is d7/f537.txt.
        for (int i = 0; i < 1000; ++i)
            WriteFile(tree + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt", "x");
        CFileBrowserDialog::Ptr remote = Remote("admin", "pw");
        QVERIFY(Show(*remote, TString(u"/")));
        QTRY_VERIFY_WITH_TIMEOUT(FindRow(remote->GetGrid(), "many") >= 0, 10000);
        Select(*remote, {"many"});
        QStringList seen;
        QTimer sample;
        // The delete command below does not return until the deletion is over, so progress can be
        // observed only from a timer that fires while it runs.
        QObject::connect(&sample, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* p = qobject_cast<CProgressDialog*>(w); p && p->isVisible())
                    seen << p->windowTitle() + "|" + p->GetMessageLabel()->text();
        });
        sample.start(100);
        // Installed before the command, because the confirmation opens inside it and would wait
        // for an answer. Button texts can contain an ampersand as shortcut mark, which is removed
        // before comparing.
        plib::CTaskDialog::SetShownHook([](QWidget* dialog) {
            for (auto* b : dialog->findChildren<QPushButton*>())
                if (b->text().remove('&') == "Yes") b->click();
        });
        remote->OnCommand(browser::kDelete);  // returns when the deletion has ended
        // The hook is global; left in place it would go on answering "Yes" in dialogs of later
        // tests.
        plib::CTaskDialog::SetShownHook({});
        sample.stop();
        QTRY_VERIFY(!remote->IsDeleting());
        QVERIFY(!fs::exists(tree));
        // Samples are 100 ms apart, so three matches mean that the window was up for a while and
        // named files inside the tree, not just that it flashed.
        QVERIFY(seen.filter("Deleting|Deleting file\n/many/d").size() >= 3);
        QTRY_VERIFY_WITH_TIMEOUT(remote->IsListingDone() && FindRow(remote->GetGrid(), "many") < 0, 10000);
    }

    // A scripted server lists "../evil", "a/b" and deeper climbs inside the
    // folder being downloaded: nothing lands outside the target, and a link
    // at the target is replaced, never written through.
    void hostileListingWritesNothingOutsideTheTarget() {
        QProcess server;
        server.start("/usr/bin/python3",
                     {QString(getenv("WEXA_SOURCE_DIR")) + "/admin/dialogs/browser/tests/hostile_ftp.py"});
        QVERIFY(server.waitForReadyRead(10000));
        // The script prints its port as its first line. Text that is not a number converts to 0,
        // which the next check rejects.
        const int port = server.readLine().trimmed().toInt();
        QVERIFY(port > 0);
        // The target lies three levels below base, so a name climbing up to three folders still
        // ends inside base, where the full listing further down would reveal it.
        const std::string base = m_root + "/hostile", target = base + "/one/two/target";
        WriteFile(base + "/outside.txt", "keep");
        fs::create_directories(target);
        // Points at the file whose content must survive: writing through the link would change
        // outside.txt.
        fs::create_symlink(base + "/outside.txt", target + "/good.txt");
        CFileBrowserDialog::Ptr remote = Remote("u", "p", port);
        QVERIFY(Show(*m_local, Path(target + "/")));
        QTRY_VERIFY_WITH_TIMEOUT(FindRow(remote->GetGrid(), "sub") >= 0, 10000);
        {
            CAnswers asked({{"good.txt", 1}});
            Select(*remote, {"sub", "good.txt"});
            remote->StartDownload(remote->GetSelectedFilesWithPaths());
            std::shared_ptr<CScanCollisionsThread> got = Finished(*remote);
            QVERIFY2(got && got->Succeeded(), qPrintable(Outcome(got)));
        }
        QCOMPARE(ReadFile(base + "/outside.txt"), std::string("keep"));
        QVERIFY(!fs::is_symlink(target + "/good.txt"));
        QCOMPARE(ReadFile(target + "/good.txt"), std::string("file /good.txt\n"));
        QCOMPARE(ReadFile(target + "/sub/inner.txt"), std::string("file /sub/inner.txt\n"));
        QCOMPARE(ReadFile(target + "/sub/deeper/last.txt"), std::string("file /sub/deeper/last.txt\n"));
        std::vector<std::string> everything;
        for (const auto& e : fs::recursive_directory_iterator(base)) everything.push_back(fs::relative(e.path(), base).string());
        // Directory iteration has no defined order, so the paths are sorted before they are
        // compared with the expected list.
        std::sort(everything.begin(), everything.end());
        // The whole tree is compared, not just the wanted files, so one extra entry anywhere under
        // base fails the test.
        QCOMPARE(everything, (std::vector<std::string>{"one", "one/two", "one/two/target", "one/two/target/good.txt",
                                                       "one/two/target/sub", "one/two/target/sub/deeper",
                                                       "one/two/target/sub/deeper/last.txt",
                                                       "one/two/target/sub/inner.txt", "outside.txt"}));

        // A folder at the target that is a link out is not written into.
        fs::remove_all(target + "/sub");
        fs::create_directories(base + "/elsewhere");
        fs::create_directory_symlink(base + "/elsewhere", target + "/sub");
        // Listed again so that the pane knows about the link just put in place of the folder.
        QVERIFY(Show(*m_local, Path(target + "/")));
        // The merge is accepted on purpose: the refusal then has to come from the transfer itself
        // and not from a "No".
        CAnswers merge({{"sub", 1}});
        Select(*remote, {"sub"});
        remote->StartDownload(remote->GetSelectedFilesWithPaths());
        std::shared_ptr<CScanCollisionsThread> refused = Finished(*remote);
        // Neither succeeded nor cancelled is the third way for a transfer to end, with an error.
        QVERIFY(refused && !refused->Succeeded() && !refused->WasCancelled());
        QTRY_COMPARE(refused->ProgressDialog->GetButton()->text(), QString("Close"));
        QCOMPARE(refused->ProgressDialog->windowTitle(), QString("Error"));
        QVERIFY2(refused->ProgressDialog->GetMessageLabel()->text().contains("a symbolic link"), qPrintable(Outcome(refused)));
        QVERIFY(fs::is_empty(base + "/elsewhere"));
        refused->ProgressDialog->GetButton()->click();
        // The pane is held here and as the last entry of m_panes; both go before the server is
        // killed, so later tests do not find a pane whose server is gone.
        remote.reset();
        m_panes.pop_back();
        server.kill();
        server.waitForFinished();
    }

    // Without a local folder a download asks for one: the prompt names the
    // one item or counts them; cancelled, nothing moves; chosen, the local
    // pane goes there and the items arrive.
    void downloadAsksForATargetFolder() {
        WriteFile(m_files + "/ask/one.txt", "one");
        WriteFile(m_files + "/ask/two.txt", "two");
        WriteFile(m_files + "/ask/three/x.txt", "x");
        const std::string chosen = m_root + "/chosen";
        fs::create_directories(chosen);
        CFileBrowserDialog::Ptr remote = Remote("admin", "pw");
        QVERIFY(Show(*remote, TString(u"/ask/")));
        // "My Computer": the list of drives, no folder.
        QVERIFY(Show(*m_local, TString()));
        QStringList prompts;
        // To be called before StartDownload, which does not return until the picker is closed.
        // accept is captured by value because the parameter no longer exists when the timer fires;
        // the rest is captured by reference and outlives the wait.
        auto answer = [&](bool accept) {
            QTimer::singleShot(50, [&, accept] {
                // The picker may not be open yet after 50 ms, so the lambda goes on looking for
                // it.
                QTRY_VERIFY(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()));
                auto* picker = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                prompts << picker->windowTitle() + "|" + picker->findChild<QLabel*>("prompt")->text();
                if (!accept) {
                    picker->reject();
                    return;
                }
                picker->setDirectory(QString::fromStdString(chosen));
                // accept is protected in QFileDialog, so it is called by name through the
                // meta-object.
                QMetaObject::invokeMethod(picker, "accept");
            });
        };
        Select(*remote, {"one.txt"});
        answer(false);
        remote->StartDownload(remote->GetSelectedFilesWithPaths());
        // The title is the prompt with its line break turned into a space, hence the two spaces
        // before the path.
        QCOMPARE(prompts, QStringList{"Please select download target folder for  /ask/one.txt|"
                                      "Please select download target folder for \n/ask/one.txt"});
        // The pane is new in this test, so an empty list proves that the cancelled prompt started
        // nothing.
        QVERIFY(remote->GetTransferThreads().empty());
        Select(*remote, {"three", "one.txt", "two.txt"});
        answer(true);
        remote->StartDownload(remote->GetSelectedFilesWithPaths());
        QCOMPARE(prompts.last(), QString("Please select download target folder for 3 files/folders|"
                                         "Please select download target folder for 3 files/folders"));
        std::shared_ptr<CScanCollisionsThread> got = Finished(*remote);
        QVERIFY2(got && got->Succeeded(), qPrintable(Outcome(got)));
        QCOMPARE(m_local->GetCurrentPath(), Path(chosen + "/"));
        QVERIFY(Tree(chosen) == Tree(m_files + "/ask"));
    }

    // The question's texts without a server: sizes and dates in order, no
    // date line for a zero time, a folder's form, Escape answering "No".
    void overwriteQuestionTexts() {
        // Builds a find record by hand. Just the low half of the size is filled in, which is
        // enough for the small sizes used here.
        auto record = [](const char16_t* name, bool folder, uint64_t size, int64_t unixTime) {
            // Zeroing the record also ends the name, since the copy below does not write a
            // terminator.
            WIN32_FIND_DATAW e{};
            e.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
            std::u16string n(name);
            std::copy(n.begin(), n.end(), e.cFileName);
            e.nFileSizeLow = static_cast<uint32_t>(size);
            if (unixTime) {
                // File times count units of 100 ns from 1601, and 11,644,473,600 seconds lie
                // between that and 1970. For 1,700,000,000 this gives 13,344,473,600 seconds, or
                // 133,444,736,000,000,000 ticks, which are then split into two 32-bit halves.
                const uint64_t ticks = static_cast<uint64_t>(unixTime + 11644473600LL) * 10000000ULL;
                e.ftLastWriteTime.dwLowDateTime = static_cast<uint32_t>(ticks);
                e.ftLastWriteTime.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
            }
            return e;
        };
        CConfirmOverwriteDialog dialog(nullptr);
        dialog.Source = record(u"readme.txt", false, 1234, 1700000000);
        dialog.Target = record(u"readme.txt", false, 99, 0);
        // Scheduled beforehand, as DoModal blocks until the dialog is answered.
        QTimer::singleShot(50, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
        QCOMPARE(dialog.DoModal(), 2);
        const QString text = dialog.GetMessageLabel()->text();
        QVERIFY2(text.startsWith("There's already a file named 'readme.txt' \n\nWould you like to replace the file\n"
                                 "readme.txt\nSize: 99\n\nwith this one:\nreadme.txt\nSize: 1234\nModified: "),
                 qPrintable(text));
        // The one date belongs to the source; the target was built with time 0.
        QCOMPARE(text.count("Modified: "), 1);
        QCOMPARE(qobject_cast<QPushButton*>(dialog.GetDlgItem(1))->text(), QString("Yes"));
        QCOMPARE(qobject_cast<QPushButton*>(dialog.GetDlgItem(2))->text(), QString("No"));
        QCOMPARE(qobject_cast<QPushButton*>(dialog.GetDlgItem(1043))->text(), QString("Resume transfer"));
        // Shown again with a folder; the box ticked holds after closing.
        dialog.Source = record(u"photos", true, 0, 0);
        dialog.Target = record(u"photos", true, 0, 0);
        QTimer::singleShot(50, [&] {
            qobject_cast<QCheckBox*>(dialog.GetDlgItem(1037))->setChecked(true);
            qobject_cast<QPushButton*>(dialog.GetDlgItem(1))->click();
        });
        QCOMPARE(dialog.DoModal(), 1);
        QVERIFY(dialog.ApplyToAll);
        QCOMPARE(dialog.windowTitle(), QString("Confirm directory merge"));
        // The text ends with the folder's name, so no size or date line follows it.
        QVERIFY(dialog.GetMessageLabel()->text().endsWith("content of folder\nphotos\n"));
        QVERIFY(!dialog.GetDlgItem(1043)->isVisibleTo(&dialog));
        // A long name wraps and the dialog grows to hold it.
        const int height = dialog.height();
        dialog.Source = record(u"a-very-long-file-name-that-goes-on-and-on-and-on-and-on-and-on-and-on.txt", false, 1, 0);
        dialog.Target = dialog.Source;
        QTimer::singleShot(50, [&] { qobject_cast<QPushButton*>(dialog.GetDlgItem(1043))->click(); });
        // DoModal returns the id of the button that was pressed, here the one for resuming.
        QCOMPARE(dialog.DoModal(), 1043);
        QVERIFY(dialog.height() > height);
    }
};

QTEST_MAIN(FileBrowserTransferTest)
#include "FileBrowserTransferTest.moc"
