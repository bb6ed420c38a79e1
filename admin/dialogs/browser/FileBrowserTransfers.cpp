// The pane's transfers: starting a download or an upload with its progress
// dialog and collision scan, the download folder prompt, and the per-item
// copy that the scan calls for every item it hands over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <QFileDialog>

#include "admin/dialogs/browser/FileBrowserDialog.h"
#include "admin/dialogs/browser/ProgressDialog.h"
#include "admin/dialogs/browser/ScanCollisionsThread.h"
#include "admin/shell/kit/Localization.h"
#include "client/ClientEx.h"
#include "platform/core/Logger.h"
#include "platform/sys/FileUtil.h"

using plib::TString;
using namespace browser;

namespace {

TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }
TString T(const QString& text) { return TString(text.toStdU16String()); }
bool IsFolder(const WIN32_FIND_DATAW& e) { return (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

void LogAssertion(const char* function, const char* condition) {
    plib::Log(plib::kLogAssertion, TString(function) + TString(u" ") + TString(condition));
}

// An exception with an empty text ends the scan as a cancellation.
[[noreturn]] void ThrowStopped() { throw std::runtime_error(std::string()); }

// The text becomes the exception's message and must not be empty, since an empty one counts as a
// cancellation.
[[noreturn]] void ThrowError(const TString& text) { throw std::runtime_error(text.ToNarrow()); }

TString ErrnoText(int error) { return TString::FromUtf8(std::strerror(error)); }

// Watches one file's transfer: reports it in the dialog now and then,
// counts the bytes that moved, and ends the transfer at Cancel (the client
// library takes an abort thrown from a progress report).
class CCopyHandler : public Ftp::IClientHandler {
public:
    // The base is the number of bytes already at the destination, above zero only when a file is
    // resumed.
    CCopyHandler(CScanCollisionsThread& scan, TString format, TString name, uint64_t base)
        : m_Scan(scan), m_Format(std::move(format)), m_Name(std::move(name)), m_Base(base) {}

    // Reports with a code other than InProgress are ignored. The cancel check and the byte count
    // come before the time limit, so they happen at every progress report, even when the dialog's
    // text is left as it is.
    void OnTransferProgress(Ftp::ErrorCode result, bool, const TString&, const TString&, uint64_t done,
                            uint64_t total) override {
        if (result.Code != Ftp::ErrorCode::InProgress) return;
        if (m_Scan.IsCancelled()) throw Ftp::CAborted();
        // A later report with a smaller number cannot lower the count.
        m_Highest = std::max(m_Highest, done);
        const auto now = std::chrono::steady_clock::now();
        // After a text shown at 0 ms, a report at 100 ms is dropped and one at 200 ms is shown.
        if (now - m_LastShown < std::chrono::milliseconds(150)) return;
        m_LastShown = now;
        const TString of = total == Ftp::kUnknownSize || total == 0
                               ? plib::FormatByteSize(done)
                               : TranslateFormat(TString(u"%s of %s"), plib::FormatByteSize(done),
                                                               plib::FormatByteSize(total));
        m_Scan.ProgressDialog->SetMessage(TranslateFormat(m_Format, m_Name) + TString(u"\r\n") + of, false);
    }

    // Bytes moved by this transfer alone: with a base of 1000 and a highest report of 4000 it
    // gives 3000. Without any report the highest is still 0, and the comparison keeps the unsigned
    // subtraction from wrapping round.
    uint64_t Moved() const { return m_Highest > m_Base ? m_Highest - m_Base : 0; }

private:
    CScanCollisionsThread& m_Scan;
    TString m_Format, m_Name;
    uint64_t m_Base;
    uint64_t m_Highest = 0;
    std::chrono::steady_clock::time_point m_LastShown{};
};

// Runs one client call with the copy handler attached.
Ftp::ErrorCode WithHandler(Ftp::IClient& client, const boost::shared_ptr<CCopyHandler>& handler,
                           const std::function<Ftp::ErrorCode()>& call) {
    // The client gets only a weak pointer, so the caller's shared pointer has to live until the
    // call returns. The handler is taken off again afterwards, so that later deletes and renames
    // on the same client do not report to it.
    client.SetHandler(boost::weak_ptr<Ftp::IClientHandler>(handler));
    const Ftp::ErrorCode result = call();
    client.SetHandler(boost::weak_ptr<Ftp::IClientHandler>());
    return result;
}

// A new, empty local file that is no link; false with errno otherwise.
bool CreateLocalFile(const TString& path) {
    // O_EXCL makes the call fail with EEXIST if the name is taken, even by a dangling link. The
    // descriptor is closed at once because the download is given the path, not the descriptor.
    const int fd = ::open(path.ToNarrow().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// After a cancelled upload the client has stopped: a fresh connection
// removes the partial copy, as far as it can.
void RemoveRemoteLeftover(const std::shared_ptr<Ftp::IClient>& stopped, const TString& path) {
    // Another kind of client offers no connection details to reuse, so nothing is removed then.
    auto ex = std::dynamic_pointer_cast<Ftp::CClientEx>(stopped);
    if (!ex) return;
    const Ftp::CConnectionInfo info = ex->GetConnectionInfo();
    std::shared_ptr<Ftp::CClientEx> fresh = Ftp::CClientEx::CreateClient(info);
    fresh->m_Attempts = 1;
    // A failed connect or delete is not reported: the caller goes on to end the scan as cancelled
    // either way.
    if (fresh->Connect(plib::SplitHostAndPort(info.Address, Ftp::CClientEx::GetDefaultPort(info.Type)), info.UserName,
                       info.Password)
            .IsSuccess())
        fresh->DeleteFile(path);
}

// One counter for all panes; it is atomic because scans of several transfers can run at the same
// time on their own threads.
std::atomic<int> g_ItemNumber{0};

// Copies one remote item to the local target, in the mode the scan has settled for it. A folder is
// only created; its contents are not touched here. A file is received in full before it counts as
// done, and a move deletes the remote file last. Failures leave as exceptions.
void DownloadItem(CScanCollisionsThread& scan, const WIN32_FIND_DATAW& item, const TString& target, bool move) {
    const TString remote(item.cFileName);
    TString reason;
    // Checked before anything on the disk is changed, for folders as well as files.
    if (!IsSafeLocalTarget(scan.TargetRoot(), target, reason))
        ThrowError(TranslateFormat(TString(u"Refused to write %s: %s"), target, reason));
    const EHandOver mode = scan.CurrentMode();
    const std::string local = target.ToNarrow();
    if (IsFolder(item)) {
        struct stat st {};
        // lstat looks at the name itself, so a link to a folder does not pass for an existing
        // folder below.
        const bool exists = ::lstat(local.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) return;
        // A folder in place of a file: the file goes first.
        if (exists && mode == EHandOver::Replace && ::unlink(local.c_str()) != 0)
            ThrowError(TranslateFormat(TString(u"Could not delete %s: %s"), target, ErrnoText(errno)));
        // If a file is in the way and the mode is not Replace, mkdir fails with EEXIST and the
        // scan gets that error.
        if (::mkdir(local.c_str(), 0755) != 0)
            ThrowError(TranslateFormat(TString(u"Could not create directory %s: %s"), target,
                                                     ErrnoText(errno)));
        return;
    }
    // New and replaced files are written where no link can lead; a resumed
    // one must be a plain file.
    TString written = target;
    uint64_t base = 0;
    if (mode == EHandOver::Resume) {
        struct stat st {};
        // lstat does not follow links, so a link to a plain file is refused too.
        if (::lstat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            ThrowError(TranslateFormat(TString(u"Refused to write %s: %s"), target,
                                                     Tr(u"not a plain file")));
        // Used only for counting here: the bytes already on disk are left out of the moved total.
        base = static_cast<uint64_t>(st.st_size);
    } else {
        // The old file keeps its name and content until the rename below, so a failed download
        // does not cost the user the old copy.
        if (mode == EHandOver::Replace) written = TemporarySibling(target);
        if (!CreateLocalFile(written))
            ThrowError(TranslateFormat(TString(u"Could not create file %s: %s"), written,
                                                     ErrnoText(errno)));
    }
    auto handler = boost::shared_ptr<CCopyHandler>(new CCopyHandler(scan, TString(u"Downloading %s"), remote, base));
    std::shared_ptr<Ftp::IClient> client = scan.GetSourceClient();
    const Ftp::ErrorCode result = WithHandler(*client, handler, [&] { return client->DownloadFile(written, remote); });
    // Counted before the result is looked at, so the bytes of a failed or cancelled transfer are
    // included.
    scan.AddBytesMoved(handler->Moved());
    // A cancel that arrives just as the transfer succeeds still counts: the new copy is not put in
    // place.
    if (!result.IsSuccess() || scan.IsCancelled()) {
        // Only the temporary copy is removed; in the other modes the partial file stays under its
        // own name.
        if (mode == EHandOver::Replace) ::unlink(written.ToNarrow().c_str());
        if (scan.IsCancelled() || result.Code == Ftp::ErrorCode::Cancelled) ThrowStopped();
        ThrowError(TranslateFormat(TString(u"Error downloading file\r\n%s\r\n\r\n%s"), remote,
                                                 result.GetText(true)));
    }
    // rename swaps the new copy in as one step, and if the target is a link, the link itself is
    // replaced rather than what it points to.
    if (mode == EHandOver::Replace && ::rename(written.ToNarrow().c_str(), local.c_str()) != 0) {
        // Saved first, because the unlink that follows may overwrite errno.
        const int error = errno;
        ::unlink(written.ToNarrow().c_str());
        ThrowError(TranslateFormat(TString(u"Could not replace %s: %s"), target, ErrnoText(error)));
    }
    // Counted before the source is deleted: the copy is complete even if that delete then fails.
    scan.AddFileDone();
    if (move) {
        const Ftp::ErrorCode deleted = client->DeleteFile(remote);
        if (!deleted.IsSuccess())
            ThrowError(TranslateFormat(TString(u"Error deleting file\r\n%s\r\n\r\n%s"), remote,
                                                     deleted.GetText(true)));
    }
}

// The counterpart of DownloadItem: the local path comes from the item, and the target client does
// the remote work. Replacing a file takes three steps, namely upload under a temporary name,
// delete the old file, rename. The order keeps the old file on the server until the upload has
// succeeded.
void UploadItem(CScanCollisionsThread& scan, const WIN32_FIND_DATAW& item, const TString& remote, bool move) {
    const TString local(item.cFileName);
    const EHandOver mode = scan.CurrentMode();
    std::shared_ptr<Ftp::IClient> client = scan.GetTargetClient();
    if (IsFolder(item)) {
        // The folder is already there, so no request is sent.
        if (mode == EHandOver::Merge) return;
        // The result is not checked: if the old entry is still in the way, creating the directory
        // fails and that error is reported.
        if (mode == EHandOver::Replace) client->DeleteFile(remote);
        const Ftp::ErrorCode made = client->CreateDirectory(remote);
        if (!made.IsSuccess()) {
            if (scan.IsCancelled()) ThrowStopped();
            ThrowError(TranslateFormat(TString(u"Error. Could not create directory %s : %s"), remote,
                                                     made.GetText(true)));
        }
        return;
    }
    // A replaced file is uploaded beside the old one, which stays until the
    // new copy is complete.
    const TString written = mode == EHandOver::Replace ? TemporarySibling(remote) : remote;
    // The size of the existing remote file is both the offset given to UploadFile and the base for
    // counting. With 1000 of 5000 bytes there, the upload starts at 1000 and up to 4000 count as
    // moved.
    const uint64_t base = mode == EHandOver::Resume ? Ftp::FindDataSize(scan.CurrentTarget()) : 0;
    auto handler = boost::shared_ptr<CCopyHandler>(new CCopyHandler(scan, TString(u"Uploading %s"), local, base));
    const Ftp::ErrorCode result =
        WithHandler(*client, handler, [&] { return client->UploadFile(local, written, base); });
    scan.AddBytesMoved(handler->Moved());
    if (!result.IsSuccess() || scan.IsCancelled()) {
        // Decides which connection cleans up: after a cancel the client has stopped and a fresh
        // one is needed, after another error the same client can still send the delete.
        const bool cancelled = scan.IsCancelled() || result.Code == Ftp::ErrorCode::Cancelled;
        if (mode == EHandOver::Replace) {
            if (cancelled) RemoveRemoteLeftover(client, written);
            else client->DeleteFile(written);
        }
        if (cancelled) ThrowStopped();
        ThrowError(TranslateFormat(TString(u"Error uploading file\r\n%s\r\n\r\n%s"), local,
                                                 result.GetText(true)));
    }
    if (mode == EHandOver::Replace) {
        // The server renames onto no existing name: the old copy goes first.
        const Ftp::ErrorCode deleted = client->DeleteFile(remote);
        // The rename decides the outcome, whatever the delete returned. If both failed, the
        // delete's error is shown, as the old file still holding the name is the likelier cause.
        const Ftp::ErrorCode renamed = client->RenameFile(written, remote);
        if (!renamed.IsSuccess())
            ThrowError(TranslateFormat(TString(u"Could not replace %s: %s"), remote,
                                                     (deleted.IsSuccess() ? renamed : deleted).GetText(true)));
    }
    scan.AddFileDone();
    if (move) {
        // The source is a local file, so its own client deletes it, and only after the remote copy
        // has its final name.
        const Ftp::ErrorCode deleted = scan.GetSourceClient()->DeleteFile(local);
        if (!deleted.IsSuccess())
            ThrowError(TranslateFormat(TString(u"Error deleting file\r\n%s\r\n\r\n%s"), local,
                                                     deleted.GetText(true)));
    }
}

}  // namespace

bool CFileBrowserDialog::SameFileName(const TString& name, const WIN32_FIND_DATAW& item) {
    return SameFinalName(name, TString(item.cFileName));
}

// Wait(0) only polls and does not block; a null pointer counts as finished.
bool CFileBrowserDialog::IsTransferFinished(const std::shared_ptr<CScanCollisionsThread>& thread) {
    return !thread || thread->Wait(0);
}

// Called for each item the scan hands over. The scan is found through Current(), so the call has
// to come from a scan's own thread; elsewhere it is logged and refused.
int CFileBrowserDialog::TransferItem(int, CFileBrowserDialog*, const WIN32_FIND_DATAW& item, const TString& targetPath,
                                     bool move) {
    CScanCollisionsThread* scan = CScanCollisionsThread::Current();
    if (!scan) {
        LogAssertion("CFileBrowserDialog::TransferItem", "CScanCollisionsThread::Current()");
        ThrowError(Tr(u"Could not initiate file transfer"));
    }
    if (scan->IsCancelled()) ThrowStopped();
    // Exactly one side must be local. Two local or two remote sides match neither branch and end
    // in an error.
    if (scan->IsTargetLocal() && !scan->IsSourceLocal()) DownloadItem(*scan, item, targetPath, move);
    else if (scan->IsSourceLocal() && !scan->IsTargetLocal()) UploadItem(*scan, item, targetPath, move);
    else ThrowError(Tr(u"Could not initiate file transfer"));
    // The running number starts at 1 and goes up only for items that did not throw.
    return ++g_ItemNumber;
}

// This pane is the remote source, so a local pane is refused. shared_from_this needs the dialog to
// be owned by a shared pointer.
void CFileBrowserDialog::StartDownload(const Ftp::FileList& items) {
    if (IsLocal()) {
        LogAssertion("CFileBrowserDialog::StartDownload", "!m_Server.IsLocal()");
        return;
    }
    StartTransfer(false, shared_from_this(), items, false);
}

void CFileBrowserDialog::StartUpload(const Ptr& target, const Ftp::FileList& items, bool move) {
    if (!target || target->IsLocal()) {
        LogAssertion("CFileBrowserDialog::StartUpload", "!Target->m_Server.IsLocal()");
        return;
    }
    StartTransfer(true, target, items, move);
}

// Sets up the dialog, the thread and both browsers, and starts the thread last. For a download,
// other is the source and the local browser the target; for an upload it is the reverse.
void CFileBrowserDialog::StartTransfer(bool upload, const Ptr& other, const Ftp::FileList& items, bool move) {
    std::shared_ptr<CProgressDialog> progress = CProgressDialog::Create(this, false);
    // At Cancel the dialog stays open until the scan has stopped and reported how it ended.
    progress->SetStayOnCancel(true);
    // Finished threads are dropped here, at the next transfer, so the list does not keep growing.
    m_TransferThreads.remove_if([](const std::shared_ptr<CScanCollisionsThread>& t) { return IsTransferFinished(t); });
    auto thread = std::make_shared<CScanCollisionsThread>();
    m_TransferThreads.push_front(thread);
    thread->FilesToTransfer = items;
    thread->ProgressDialog = progress;
    const TransferCallback callback = upload ? m_UploadCallback : m_DownloadCallback;
    CFileBrowserDialog* otherPane = other.get();
    // Captured by value, because the function runs later on the scan's thread, when these locals
    // are gone.
    thread->OnTransferItem = [callback, otherPane, move](int parent, const WIN32_FIND_DATAW& item,
                                                         const TString& path) {
        return callback(parent, otherPane, item, path, move);
    };
    if (!upload) {
        if (items.empty()) return;
        Ptr local = GetLocalBrowser();
        // An empty path or a bare "/" counts as no folder chosen yet; "/a" has length 2 and is
        // used without asking.
        if (local->m_CurrentPath.GetLength() < 2) {
            const TString subject =
                items.size() == 1 ? TString(u"\r\n") + TString(items.front().cFileName)
                                  : TranslateFormat(TString(u"%s files/folders"),
                                                                  static_cast<int>(items.size()));
            const TString prompt =
                TranslateFormat(TString(u"Please select download target folder for %s"), subject);
            QFileDialog picker(this, Q(prompt), Q(local->m_CurrentPath));
            picker.setFileMode(QFileDialog::Directory);
            picker.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
            picker.setObjectName(QStringLiteral("downloadTargetPicker"));
            // The thread has not been started at this point, so taking it off the list is enough
            // to give up.
            if (picker.exec() != QDialog::Accepted || picker.selectedFiles().isEmpty()) {
                m_TransferThreads.remove(thread);
                return;
            }
            const TString chosen = T(picker.selectedFiles().front());
            // Leaves one slash at the end: "/home/a" becomes "/home/a/", and "/" is trimmed to
            // nothing and becomes "/" again.
            local->BrowseTo(true, TString(), chosen.TrimRight(u"/") + TString(u"/"));
        }
        thread->TargetBrowser = local;
        thread->SourceBrowser = other;
    } else {
        thread->SourceBrowser = GetLocalBrowser();
        thread->TargetBrowser = other;
    }
    // The thread works from the fields set above, so they must all be in place before this call.
    thread->Start();
    progress->ShowWithoutActivating();
}

// The id is kUploadBase plus a position among the remote panes, so the menu must list them in this
// same order. With a local pane, A and B, kUploadBase + 1 means B.
void CFileBrowserDialog::OnConextMenuUpload(int id) {
    if (!GetConnectedBrowsersCallback) return;
    std::vector<Ptr> remote;
    for (const Ptr& pane : GetConnectedBrowsersCallback())
        if (pane && !pane->IsLocal()) remote.push_back(pane);
    // An id below kUploadBase turns into a huge unsigned number and fails the range check too.
    const size_t index = static_cast<size_t>(id - kUploadBase);
    if (index >= remote.size()) {
        LogAssertion("CFileBrowserDialog::OnConextMenuUpload", "BrowserIndex < ConnectedBrowsers.size()");
        return;
    }
    StartUpload(remote[index], GetSelectedFilesWithPaths(), false);
}
