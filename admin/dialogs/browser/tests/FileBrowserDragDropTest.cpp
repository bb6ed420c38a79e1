// Drag and drop and Copy, Cut and Paste between a local pane and a pane on
// a real instance's FTP port. Offscreen the drags are delivered as the
// events a drag sends to the grid; under Xvfb (-platform xcb) xdotool drags
// with the mouse and the pictures go to build/screenshots.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QProcess>
#include <QScreen>
#include <QTableWidget>
#include <QTest>

#include "admin/connections/tests/TestSupport.h"
#include "admin/dialogs/browser/BrowserDragDrop.h"
#include "admin/dialogs/browser/FileBrowserDialog.h"
#include "admin/dialogs/browser/tests/BrowserTestHelpers.h"

using namespace testsupport;
using namespace browsertest;
using plib::TString;
namespace fs = std::filesystem;

namespace {

// The point is in viewport coordinates, which is what the hand-made drag events and mapToGlobal on
// the viewport need. A name that is not listed gives the null point (0, 0) and no test failure.
QPoint RowCenter(CFileBrowserDialog& pane, const QString& name) {
    QTableWidget* grid = pane.GetGrid();
    const int row = FindRow(grid, name);
    return row < 0 ? QPoint() : grid->visualItemRect(grid->item(row, 0)).center();
}

// A point of the grid below its rows.
QPoint EmptySpace(CFileBrowserDialog& pane) {
    // Five pixels above the bottom edge counts as empty only while the rows end higher up, so the
    // tests keep the listings short for the window's height.
    QWidget* viewport = pane.GetGrid()->viewport();
    return QPoint(20, viewport->height() - 5);
}

// Comparing digests keeps the message of a failed QCOMPARE short, where the contents themselves
// run to hundreds of thousands of bytes.
QString Sha256(const std::string& path) {
    return QCryptographicHash::hash(QByteArray::fromStdString(ReadFile(path)), QCryptographicHash::Sha256).toHex();
}

// Packs the pane's current selection as a drag from that pane would carry it. The result is null
// when the pane cannot serialize the selection, and otherwise belongs to the caller. It is a
// snapshot: selecting other rows later does not change it.
browser::CBrowserMimeData* SelectionData(CFileBrowserDialog& pane) {
    browser::Bytes block;
    if (!pane.SerializeSelection(block)) return nullptr;
    auto* data = new browser::CBrowserMimeData(&pane);
    data->SetFormatData(browser::CDropFormat::UploadInfo, block);
    return data;
}

// Every field starts as "refused", so a step that was not sent, such as the drop of a mere hover,
// reads as not accepted.
struct CDropResult {
    bool enterAccepted = false;
    bool moveAccepted = false;
    Qt::DropAction moveAction = Qt::IgnoreAction;
    bool dropAccepted = false;
    Qt::DropAction dropAction = Qt::IgnoreAction;
};

// What a drag over the grid at a point and a drop there send to it.
CDropResult DragAndDrop(CFileBrowserDialog& target, const QMimeData* data, QPoint at, Qt::KeyboardModifiers keys = {},
                        Qt::DropActions allowed = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, bool drop = true) {
    QWidget* viewport = target.GetGrid()->viewport();
    CDropResult r;
    // The enter has to come first, as in a real drag: Qt passes the moves and the drop on to the
    // widget that accepted it. sendEvent returns only after the handlers have run, so the answer
    // can be read from the event right away.
    QDragEnterEvent enter(at, allowed, data, Qt::LeftButton, keys);
    QCoreApplication::sendEvent(viewport, &enter);
    r.enterAccepted = enter.isAccepted();
    QDragMoveEvent move(at, allowed, data, Qt::LeftButton, keys);
    QCoreApplication::sendEvent(viewport, &move);
    r.moveAccepted = move.isAccepted();
    // This is the effect the pane chose while hovering. It is kept apart from dropAction because
    // the two may differ: a local copy hovers as Move and is answered as Copy.
    r.moveAction = move.dropAction();
    if (drop) {
        QDropEvent dropped(at, allowed, data, Qt::LeftButton, keys);
        QCoreApplication::sendEvent(viewport, &dropped);
        r.dropAccepted = dropped.isAccepted();
        r.dropAction = dropped.dropAction();
    } else {
        // A hover without a drop must still end, or the pane would be left in the middle of a drag
        // when the next one enters.
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(viewport, &leave);
    }
    return r;
}

// A matching row counts only once the listing is finished, because the grid may still change while
// one is running.
bool Listed(CFileBrowserDialog& pane, const QString& name) {
    return pane.IsListingDone() && FindRow(pane.GetGrid(), name) >= 0;
}

}  // namespace

// Runs two panes side by side in one window against one server, and checks the outcome on disk,
// since the server's folder is on the same machine. Qt Test calls the slots in the order they are
// declared, and they share the panes, the clipboard and the folders. A slot therefore puts its
// pane back or browses to a known folder first, and files made by one slot are still there for the
// next.
class FileBrowserDragDropTest : public QObject {
    Q_OBJECT

    Instance m_instance;
    // m_files is the folder the server serves and m_local the one the local pane starts in.
    // m_local lies below m_root, so removing m_root clears it too.
    std::string m_root, m_files, m_local;
    // The list handed to each pane through its callback. It holds a second reference to every
    // pane, which matters when they are torn down.
    std::vector<CFileBrowserDialog::Ptr> m_panes;
    CFileBrowserDialog::Ptr m_localPane, m_ftpPane;
    std::unique_ptr<QWidget> m_window;

    // The callback returns the list as it is at the time of the call, so the first pane also finds
    // the second one, which is added later. It captures this, so the panes must not outlive the
    // test object.
    CFileBrowserDialog::Ptr MakePane(const Ftp::CConnectionInfo& info) {
        CFileBrowserDialog::Ptr pane = CFileBrowserDialog::Create(m_window.get(), info, true);
        pane->GetConnectedBrowsersCallback = [this] { return m_panes; };
        // Both directions go through the same function; without these callbacks the test would
        // have no transfer code attached to the panes.
        pane->m_DownloadCallback = &CFileBrowserDialog::TransferItem;
        pane->m_UploadCallback = &CFileBrowserDialog::TransferItem;
        m_panes.push_back(pane);
        return pane;
    }

    // The folder must be written just as the pane reports it, with the slash at the end, because
    // the path is compared as text. A timeout here returns only from this helper: the calling slot
    // runs on with the failure recorded.
    void Show(CFileBrowserDialog& pane, const std::string& folder) {
        // A finished transfer has queued reloads of both panes: they go first.
        QCoreApplication::processEvents();
        QTRY_VERIFY_WITH_TIMEOUT(m_localPane->IsListingDone() && m_ftpPane->IsListingDone(), 10000);
        pane.BrowseTo(true, TString(), TString::FromUtf8(folder));
        // Both halves are needed: a finished listing alone could still be that of the previous
        // folder, and the path alone says nothing about the rows.
        QTRY_VERIFY_WITH_TIMEOUT(pane.IsListingDone() && pane.GetCurrentPath() == TString::FromUtf8(folder), 10000);
    }

    // Also true when the pane has no transfers at all, so a caller waits for the file on disk as
    // well. Uploads are looked up on the local pane and downloads on the server pane.
    bool TransfersDone(CFileBrowserDialog& pane) {
        for (const auto& t : pane.GetTransferThreads())
            if (!CFileBrowserDialog::IsTransferFinished(t)) return false;
        return true;
    }

private slots:
    void initTestCase() {
        m_root = MakeTempDir("wexa-browser-dnd-");
        // Set before the server starts and before a pane exists, so that code reading these
        // variables later finds folders below m_root.
        setenv("WEXAFTP_USER_APPDATA", (m_root + "/user").c_str(), 1);
        setenv("WEXAFTP_COMMON_APPDATA", (m_root + "/common").c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", (m_root + "/config").c_str(), 1);
        // Must be assigned before Start. It fills the served folder with a subfolder to drop on
        // and a file of 300003 bytes, whose different ending shows that the tail arrived.
        m_instance.Prepare = [](const std::string&, const std::string& files) {
            fs::create_directories(files + "/incoming");
            WriteFile(files + "/remote.bin", std::string(300000, 'r') + "end");
        };
        QVERIFY(m_instance.Start());
        m_files = m_instance.root + "/files";
        m_local = m_root + "/local";
        fs::create_directories(m_local + "/sub");
        std::string data;
        // The numbers 0, 7919, 15838 and so on give nearly half a megabyte without a repeating
        // pattern, so blocks lost, doubled or swapped in a transfer change the digest.
        for (int i = 0; i < 50000; ++i) data += std::to_string(i * 7919) + ",";
        WriteFile(m_local + "/local.txt", data);
        WriteFile(m_local + "/copy.txt", "copy me");

        m_window = std::make_unique<QWidget>();
        m_window->setWindowTitle("Drag and drop");
        auto* layout = new QHBoxLayout(m_window.get());
        // Only a start folder is filled in, with no server or user: this is what makes the pane a
        // local one.
        Ftp::CConnectionInfo disk;
        disk.DefaultRemotePath = TString::FromUtf8(m_local + "/");
        // The local pane is made before the server pane; browserIdsAndForeignData relies on that
        // order when it expects the smaller id here.
        m_localPane = MakePane(disk);
        Ftp::CConnectionInfo ftp;
        ftp.Name = TString(u"instance");
        ftp.Address = TString::FromUtf8("127.0.0.1:" + std::to_string(m_instance.ftpPort));
        ftp.UserName = TString(u"admin");
        ftp.Password = TString(u"pw");
        m_ftpPane = MakePane(ftp);
        layout->addWidget(m_localPane.get());
        layout->addWidget(m_ftpPane.get());
        m_window->resize(1100, 420);
        m_window->move(0, 0);
        m_window->show();
        // The slots select rows without waiting for them first, so both listings have to be
        // complete before the first slot runs.
        QTRY_VERIFY_WITH_TIMEOUT(Listed(*m_localPane, "local.txt"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(Listed(*m_ftpPane, "remote.bin"), 10000);
    }

    void cleanupTestCase() {
        // The list goes first because it shares ownership of the panes; only then do the two
        // resets drop the last references held here. The panes were created with the window as
        // parent, so they are released before it. The server stops once its client pane is gone,
        // and the folders are removed last.
        m_panes.clear();
        m_localPane.reset();
        m_ftpPane.reset();
        m_window.reset();
        m_instance.Stop();
        fs::remove_all(m_root);
    }

    // Ids are serials of this process; 0 names the local pane; the own
    // format from another process (any data object not made here) is
    // refused, while its local files are taken.
    void browserIdsAndForeignData() {
        const int32_t local = m_localPane->GetBrowserId(), ftp = m_ftpPane->GetBrowserId();
        QVERIFY(local > 0 && ftp > local);
        QCOMPARE(m_ftpPane->GetBrowserById(ftp).get(), m_ftpPane.get());
        QCOMPARE(m_ftpPane->GetBrowserById(local).get(), m_localPane.get());
        QCOMPARE(m_ftpPane->GetBrowserById(0).get(), m_localPane.get());
        // An id that nobody has and a negative one both give no pane, rather than falling back to
        // the local one as 0 does.
        QVERIFY(!m_ftpPane->GetBrowserById(ftp + 1000));
        QVERIFY(!m_ftpPane->GetBrowserById(-local));

        Select(*m_localPane, {"copy.txt"});
        std::unique_ptr<browser::CBrowserMimeData> own(SelectionData(*m_localPane));
        QVERIFY(own);
        const QByteArray block = own->data(browser::kUploadInfoMimeType);
        // The block opens with its length as a 16-bit number, low byte first, counting what
        // follows a header of four bytes. A block of 304 bytes would thus start with 0x2C 0x01,
        // which is 300.
        QCOMPARE(static_cast<uint8_t>(block[0]) | (static_cast<uint8_t>(block[1]) << 8), block.size() - 4);
        // Carries the same type name and the same bytes as the pane's own object, so the only
        // difference left to tell them apart is the class of the object.
        QMimeData foreign;
        foreign.setData(browser::kUploadInfoMimeType, block);
        QVERIFY(browser::OffersFormat(own.get(), browser::CDropFormat::UploadInfo));
        QVERIFY(!browser::OffersFormat(&foreign, browser::CDropFormat::UploadInfo));
        const CDropResult refused = DragAndDrop(*m_ftpPane, &foreign, EmptySpace(*m_ftpPane), {}, Qt::CopyAction | Qt::MoveAction, false);
        QVERIFY(!refused.enterAccepted && !refused.moveAccepted);
        // The same bytes with local files: the files are what is taken.
        const browser::Bytes uris = browser::MakeUriList({TString::FromUtf8(m_local + "/copy.txt")});
        foreign.setData(browser::kUriListMimeType, QByteArray(reinterpret_cast<const char*>(uris.data()), uris.size()));
        const CDropResult files = DragAndDrop(*m_ftpPane, &foreign, EmptySpace(*m_ftpPane), {}, Qt::CopyAction | Qt::MoveAction, false);
        QVERIFY(files.moveAccepted);
        // Non-local URIs are refused.
        QMimeData web;
        web.setData(browser::kUriListMimeType, "https://example.org/x\r\n");
        QVERIFY(!DragAndDrop(*m_ftpPane, &web, EmptySpace(*m_ftpPane), {}, Qt::CopyAction, false).moveAccepted);
    }

    // The keys choose the effect; links are refused; a pane's own selection
    // drops on its own folders only; remote onto remote never.
    void dropEffectsAndRules() {
        Select(*m_localPane, {"copy.txt"});
        std::unique_ptr<browser::CBrowserMimeData> data(SelectionData(*m_localPane));
        const QPoint space = EmptySpace(*m_ftpPane);
        const Qt::DropActions all = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
        // Without keys Move is preferred and Copy is used when the source does not allow Move. A
        // key is binding: Shift asks for Move, and when only Copy is allowed the drag is refused
        // instead of turned into a copy.
        const struct {
            Qt::KeyboardModifiers keys;
            Qt::DropActions allowed;
            Qt::DropAction effect;  // IgnoreAction: refused
        } cases[] = {
            {Qt::NoModifier, all, Qt::MoveAction},
            {Qt::NoModifier, Qt::CopyAction | Qt::LinkAction, Qt::CopyAction},
            {Qt::ControlModifier, all, Qt::CopyAction},
            {Qt::ShiftModifier, all, Qt::MoveAction},
            {Qt::ControlModifier | Qt::ShiftModifier, all, Qt::IgnoreAction},
            {Qt::NoModifier, Qt::LinkAction, Qt::IgnoreAction},
            {Qt::ShiftModifier, Qt::CopyAction, Qt::IgnoreAction},
        };
        for (const auto& c : cases) {
            // Hovering is enough to read the effect, and nothing is transferred, so the same data
            // can serve all the cases.
            const CDropResult r = DragAndDrop(*m_ftpPane, data.get(), space, c.keys, c.allowed, false);
            QCOMPARE(r.moveAccepted, c.effect != Qt::IgnoreAction);
            if (r.moveAccepted) QCOMPARE(r.moveAction, c.effect);
        }
        // The local pane's own selection: not onto its own file or space, onto its folder.
        QVERIFY(!DragAndDrop(*m_localPane, data.get(), RowCenter(*m_localPane, "local.txt"), {}, all, false).moveAccepted);
        // A file row and the empty space both stand for the folder the pane shows, which is where
        // the dragged file already lies.
        QVERIFY(!DragAndDrop(*m_localPane, data.get(), EmptySpace(*m_localPane), {}, all, false).moveAccepted);
        QVERIFY(DragAndDrop(*m_localPane, data.get(), RowCenter(*m_localPane, "sub"), {}, all, false).moveAccepted);
        // A remote selection onto its own pane, folder or not.
        Select(*m_ftpPane, {"remote.bin"});
        std::unique_ptr<browser::CBrowserMimeData> remote(SelectionData(*m_ftpPane));
        QVERIFY(!DragAndDrop(*m_ftpPane, remote.get(), RowCenter(*m_ftpPane, "incoming"), {}, all, false).moveAccepted);
        // The same remote selection is welcome on the local pane, which shows that the refusal
        // above comes from the target and not from the data.
        QVERIFY(DragAndDrop(*m_localPane, remote.get(), EmptySpace(*m_localPane), {}, all, false).moveAccepted);
    }

    // Local files onto the local pane: a plain copy, into the folder row
    // they are dropped on; from the desktop into the pane's folder.
    void localDropsCopyOnTheLocalPane() {
        Select(*m_localPane, {"copy.txt"});
        std::unique_ptr<browser::CBrowserMimeData> data(SelectionData(*m_localPane));
        // Move is the keys' choice, but the source is told "copied": it
        // must not delete what it dragged.
        const CDropResult copied = DragAndDrop(*m_localPane, data.get(), RowCenter(*m_localPane, "sub"));
        QVERIFY(copied.dropAccepted);
        QCOMPARE(copied.moveAction, Qt::MoveAction);
        QCOMPARE(copied.dropAction, Qt::CopyAction);
        // Read without waiting: a copy between local folders is finished when the drop event
        // returns, unlike a transfer to or from the server.
        QCOMPARE(QString::fromStdString(ReadFile(m_local + "/sub/copy.txt")), QString("copy me"));
        // Dropping on a folder row leaves the local pane where it was. The server pane behaves
        // differently and moves into the folder, see desktopFilesDropOnTheServerPane.
        QCOMPARE(m_localPane->GetCurrentPath(), TString::FromUtf8(m_local + "/"));
        // A reload (as after every drop) keeps a selection of several rows.
        Select(*m_localPane, {"copy.txt", "local.txt"});
        QTest::keyClick(m_localPane->GetGrid(), Qt::Key_F5);
        QTRY_VERIFY_WITH_TIMEOUT(m_localPane->IsListingDone(), 10000);
        QCOMPARE(m_localPane->GetSelectedFiles().size(), size_t(2));

        const std::string desktop = m_root + "/desktop";
        // Only the top folder is named in the URI list, so the leaf two levels down arrives only
        // if the copy walks the whole tree.
        fs::create_directories(desktop + "/tree/deeper");
        WriteFile(desktop + "/tree/deeper/leaf.txt", "leaf");
        QMimeData files;
        const browser::Bytes uris = browser::MakeUriList({TString::FromUtf8(desktop + "/tree")});
        files.setData(browser::kUriListMimeType, QByteArray(reinterpret_cast<const char*>(uris.data()), uris.size()));
        QVERIFY(DragAndDrop(*m_localPane, &files, EmptySpace(*m_localPane), Qt::ControlModifier).dropAccepted);
        QCOMPARE(QString::fromStdString(ReadFile(m_local + "/tree/deeper/leaf.txt")), QString("leaf"));
        QTRY_VERIFY_WITH_TIMEOUT(Listed(*m_localPane, "tree"), 10000);
        // Again: nothing is overwritten, the failure is told.
        WriteFile(desktop + "/tree/deeper/leaf.txt", "changed");
        // A drop that copied nothing answers "none", never "moved".
        const CDropResult refused = DragAndDrop(*m_localPane, &files, EmptySpace(*m_localPane));
        QVERIFY(!refused.dropAccepted);
        QCOMPARE(refused.dropAction, Qt::IgnoreAction);
        QVERIFY(fs::exists(desktop + "/tree/deeper/leaf.txt"));
        QCOMPARE(QString::fromStdString(ReadFile(m_local + "/tree/deeper/leaf.txt")), QString("leaf"));
        const QComboBox* status = m_localPane->GetStatusBox();
        QString log;
        // All the lines are joined because the message need not be the latest one. It is expected
        // to name the very file that was in the way, not the folder that was dropped.
        for (int i = 0; i < status->count(); ++i) log += status->itemText(i) + "\n";
        QVERIFY2(log.contains("Error. Could not copy: " + QString::fromStdString(m_local) + "/tree/deeper/leaf.txt"), qPrintable(log));
    }

    // A path longer than a record holds is refused, never cut.
    void longPathsAreRefused() {
        // Each round adds 31 characters, so the path stops growing at 270 or a little above. Many
        // short folder names are used because file systems commonly limit a single name to 255
        // bytes.
        std::string deep = m_local;
        while (deep.size() < 270) deep += "/" + std::string(30, 'd');
        fs::create_directories(deep);
        WriteFile(deep + "/long.txt", "x");
        CFileBrowserDialog& pane = *m_localPane;
        Show(pane, deep + "/");
        QTRY_VERIFY_WITH_TIMEOUT(Listed(pane, "long.txt"), 10000);
        Select(pane, {"long.txt"});
        // A marker: if it is still there after the Copy, the refused command left the clipboard
        // alone.
        QGuiApplication::clipboard()->setText("before");
        pane.OnCommand(browser::kCopy);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("before"));
        QVERIFY(pane.GetStatusBox()->currentText().contains("too long"));
        browser::Bytes block;
        // The same refusal without the clipboard in between; the block must stay empty, so that no
        // caller can pass on half a selection.
        QVERIFY(!pane.SerializeSelection(block));
        QVERIFY(block.empty());
        // The following slots select rows of the top folder without browsing there themselves.
        Show(pane, m_local + "/");
    }

    // Copy in one pane and Paste in the other move the files both ways; a
    // later Copy anywhere, or another program's text, ends a Cut.
    void copyAndPasteTransferFiles() {
        Show(*m_ftpPane, "/incoming/");
        Select(*m_localPane, {"local.txt"});
        m_localPane->OnCommand(browser::kCopy);
        QVERIFY(!m_localPane->m_IsCut);
        // Clears the current cell, so that no row is singled out as the target and the files are
        // expected in the folder the pane shows.
        m_ftpPane->GetGrid()->setCurrentCell(-1, -1);
        QVERIFY(m_ftpPane->CanPaste());
        m_ftpPane->OnCommand(browser::kPaste);
        // The file exists from its first bytes on, and the list of transfers may be empty before
        // one starts, so neither test alone would prove that the upload is complete.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(m_files + "/incoming/local.txt") && TransfersDone(*m_localPane), 20000);
        QCOMPARE(Sha256(m_files + "/incoming/local.txt"), Sha256(m_local + "/local.txt"));

        Show(*m_ftpPane, "/");
        Select(*m_ftpPane, {"remote.bin"});
        m_ftpPane->OnCommand(browser::kCopy);
        // The local pane may change folders between Copy and Paste, as what was copied belongs to
        // the server pane, which stays where it is.
        Show(*m_localPane, m_local + "/sub/");
        m_localPane->GetGrid()->setCurrentCell(-1, -1);
        m_localPane->OnCommand(browser::kPaste);
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(m_local + "/sub/remote.bin") && TransfersDone(*m_ftpPane), 20000);
        // The digest is retried, which leaves time for the last bytes to reach the disk.
        QTRY_COMPARE_WITH_TIMEOUT(Sha256(m_local + "/sub/remote.bin"), Sha256(m_files + "/remote.bin"), 10000);
        Show(*m_localPane, m_local + "/");

        // Cut marks the pane until the clipboard changes hands.
        Select(*m_localPane, {"copy.txt"});
        m_localPane->OnCommand(browser::kCut);
        QVERIFY(m_localPane->m_IsCut);
        // Three ways to end a Cut are tried in turn: a Copy in the other pane, a Copy in the same
        // pane, and foreign text on the clipboard. The Cut is repeated in between, so that each
        // has a mark of its own to clear.
        m_ftpPane->OnCommand(browser::kCopy);
        QVERIFY(!m_localPane->m_IsCut);
        m_localPane->OnCommand(browser::kCut);
        QVERIFY(m_localPane->m_IsCut);
        m_localPane->OnCommand(browser::kCopy);
        QVERIFY(!m_localPane->m_IsCut);
        m_localPane->OnCommand(browser::kCut);
        QGuiApplication::clipboard()->setText("another program");
        QVERIFY(!m_localPane->m_IsCut);
        // Plain text is nothing a pane can paste, so the command must be unavailable and not just
        // do nothing.
        QVERIFY(!m_ftpPane->CanPaste());

        // The latest Cut, pasted, moves: the local file goes once it is on the server.
        WriteFile(m_local + "/cut.txt", "cut me");
        // The file was written behind the pane's back; browsing to the same folder again lists it,
        // and Select would fail without that.
        Show(*m_localPane, m_local + "/");
        Select(*m_localPane, {"cut.txt"});
        m_localPane->OnCommand(browser::kCut);
        Show(*m_ftpPane, "/incoming/");
        m_ftpPane->GetGrid()->setCurrentCell(-1, -1);
        m_ftpPane->OnCommand(browser::kPaste);
        // The local file disappears as the last step of the move, so waiting for that lets the
        // server's copy be read at once.
        QTRY_VERIFY_WITH_TIMEOUT(!fs::exists(m_local + "/cut.txt") && TransfersDone(*m_localPane), 20000);
        QCOMPARE(QString::fromStdString(ReadFile(m_files + "/incoming/cut.txt")), QString("cut me"));
    }

    // Files of the desktop dropped on the server pane are uploaded; on a
    // folder row, into that folder.
    void desktopFilesDropOnTheServerPane() {
        Show(*m_ftpPane, "/");
        const std::string desktop = m_root + "/desktop2";
        fs::create_directories(desktop);
        WriteFile(desktop + "/from-desktop.txt", std::string(70000, 'q'));
        QMimeData files;
        const browser::Bytes uris = browser::MakeUriList({TString::FromUtf8(desktop + "/from-desktop.txt")});
        files.setData(browser::kUriListMimeType, QByteArray(reinterpret_cast<const char*>(uris.data()), uris.size()));
        QVERIFY(DragAndDrop(*m_ftpPane, &files, RowCenter(*m_ftpPane, "incoming")).dropAccepted);
        // The dropped file comes from no pane, yet the transfer is still looked for on the local
        // pane, as for any other upload.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(m_files + "/incoming/from-desktop.txt") && TransfersDone(*m_localPane), 20000);
        QCOMPARE(Sha256(m_files + "/incoming/from-desktop.txt"), Sha256(desktop + "/from-desktop.txt"));
        // After a drop on a folder row the server pane ends up showing that folder; the wait
        // covers the browsing.
        QTRY_COMPARE_WITH_TIMEOUT(m_ftpPane->GetCurrentPath(), TString(u"/incoming/"), 10000);
        // No key was held and Move was allowed, but a file that came from outside the panes must
        // still be in its place after the upload.
        QVERIFY(fs::exists(desktop + "/from-desktop.txt"));
    }

    // With a real display: xdotool drags a local file onto the server pane
    // and a server file onto the local pane.
    void mouseDragsBetweenPanes() {
        if (QGuiApplication::platformName() != "xcb") QSKIP("needs a display (run under xvfb-run with -platform xcb)");
        // Leftovers of earlier slots, such as the pasted remote.bin, would satisfy the waits below
        // before any drag took place. Removing a file that is not there is no error.
        for (const std::string& path : {m_files + "/copy.txt", m_files + "/local.txt", m_local + "/sub/remote.bin"})
            fs::remove(path);
        Show(*m_ftpPane, "/");
        Show(*m_localPane, m_local + "/");
        // xdotool presses at a place on the screen, so whatever window is on top there would get
        // the drag.
        m_window->raise();
        m_window->activateWindow();
        // Starts the script and returns at once. The drag is handled by this process's own event
        // loop, so waiting here for xdotool to finish would keep the panes from ever seeing the
        // mouse.
        auto drag = [](QWidget* from, QPoint a, QWidget* to, QPoint b) {
            const QPoint start = from->mapToGlobal(a), end = to->mapToGlobal(b);
            QProcess* xdotool = new QProcess();
            QStringList args = {"mousemove", QString::number(start.x()), QString::number(start.y()), "sleep", "0.3",
                                "mousedown", "1", "sleep", "0.3"};
            // Eight stops on a straight line, the last exactly on the target: from x 100 to x 500
            // they are 150, 200 and so on up to 500. Small moves with pauses let Qt recognize the
            // drag and let the target pane answer before the button is released.
            for (int step = 1; step <= 8; ++step) {
                const QPoint p = start + (end - start) * step / 8;
                args << "mousemove" << QString::number(p.x()) << QString::number(p.y()) << "sleep" << "0.15";
            }
            // One more move of three pixels, so that the target has seen the pointer over it just
            // before the release.
            args << "mousemove" << QString::number(end.x() + 3) << QString::number(end.y()) << "sleep" << "0.4"
                 << "mouseup" << "1";
            xdotool->start("xdotool", args);
            // The process object deletes itself when the script ends, which turns the caller's
            // QPointer null; that is how the test learns that the mouse is free again.
            QObject::connect(xdotool, &QProcess::finished, xdotool, &QObject::deleteLater);
            return xdotool;
        };
        // Two rows: the press on one of them keeps both for the drag.
        Select(*m_localPane, {"copy.txt", "local.txt"});
        QPointer<QProcess> first = drag(m_localPane->GetGrid()->viewport(), RowCenter(*m_localPane, "copy.txt"),
                                        m_ftpPane->GetGrid()->viewport(), EmptySpace(*m_ftpPane));
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(m_files + "/copy.txt") && fs::exists(m_files + "/local.txt") &&
                                     TransfersDone(*m_localPane), 20000);
        QCOMPARE(Sha256(m_files + "/copy.txt"), Sha256(m_local + "/copy.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(Sha256(m_files + "/local.txt"), Sha256(m_local + "/local.txt"), 10000);
        // Both scripts would move the same pointer, so the second drag must not begin before the
        // first has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!first, 10000);
        // The upload on disk comes before the reload of the pane; waiting for the row makes the
        // picture show the result.
        QTRY_VERIFY_WITH_TIMEOUT(Listed(*m_ftpPane, "copy.txt"), 10000);
        Picture(m_window.get(), "file-browser-drag-to-server.png");

        Select(*m_ftpPane, {"remote.bin"});
        // This time the target is a folder row, so the file belongs in sub and not in the folder
        // the local pane shows.
        QPointer<QProcess> second = drag(m_ftpPane->GetGrid()->viewport(), RowCenter(*m_ftpPane, "remote.bin"),
                                         m_localPane->GetGrid()->viewport(), RowCenter(*m_localPane, "sub"));
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(m_local + "/sub/remote.bin") && TransfersDone(*m_ftpPane), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(Sha256(m_local + "/sub/remote.bin"), Sha256(m_files + "/remote.bin"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!second, 10000);
        Picture(m_window.get(), "file-browser-drag-to-local.png");
    }
};

// Supplies main with the application object the widgets need. The moc include after it is required
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(FileBrowserDragDropTest)
#include "FileBrowserDragDropTest.moc"
