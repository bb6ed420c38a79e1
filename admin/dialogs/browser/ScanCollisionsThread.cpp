/*
 * Runs two worker threads for a file browser: one walks a transfer's items against the target
 * folder, the other deletes a selection with its contents. The scan waits for the progress window
 * and both listings, copies the panes' state on the window thread, duplicates their clients and
 * lets go of the panes. ScanFolder then plans a level, publishes each item's mode and target in
 * members, calls OnTransferItem and descends with the number it returned. Questions reach the user
 * through Ask while the worker polls its stop event. Cancellation travels as CStopped, failures as
 * std::exception, and each Run catches them.
 */
#include "admin/dialogs/browser/ScanCollisionsThread.h"

#include <sys/stat.h>

#include <stdexcept>

#include <QMetaObject>
#include <QPointer>

#include "admin/dialogs/browser/BrowserLogic.h"
#include "admin/dialogs/browser/ConfirmOverwriteDialog.h"
#include "admin/dialogs/browser/FileBrowserDialog.h"
#include "admin/dialogs/browser/ProgressDialog.h"
#include "admin/shell/kit/Localization.h"
#include "client/ClientEx.h"
#include "platform/core/Logger.h"
#include "platform/sys/FileUtil.h"

using plib::TString;
using namespace browser;

namespace {

// Set by a guard in Run on the scan's own thread, so a transfer function called from ScanFolder
// can find its scan through Current() without being handed it.
thread_local CScanCollisionsThread* t_CurrentScan = nullptr;

// Ends the work without an error of its own: a stop or Cancel.
struct CStopped {};

TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
bool IsFolder(const WIN32_FIND_DATAW& e) { return (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// A null client, or one that is not a CClientEx, counts as not local.
bool IsLocalClient(const std::shared_ptr<Ftp::IClient>& client) {
    auto ex = std::dynamic_pointer_cast<Ftp::CClientEx>(client);
    return ex && ex->IsLocal();
}

// A call on the window thread while the worker waits, checking the stop
// event around it; false (after onStop) when the worker was asked to stop
// first. The call owns what it touches: it may still run after that.
bool CallOnWindowThread(QObject* context, const plib::CEvent& stop, std::function<void()> work,
                        const std::function<void()>& onStop = {}) {
    // Shared with the queued call, because after a stop this function returns while that call may
    // still be pending and will signal the event later.
    auto done = std::make_shared<plib::CEvent>();
    QMetaObject::invokeMethod(
        context,
        [done, work] {
            work();
            done->SetState(true);
        },
        Qt::QueuedConnection);
    // Short waits alternate with a look at the stop event, so a stop is noticed even while the
    // window thread sits in a dialog.
    while (!done->Wait(20)) {
        if (stop.IsSet()) {
            if (onStop) onStop();
            return false;
        }
    }
    // True means that work ran to its end, even if a stop was requested in the meantime.
    return true;
}

TString ListingText(const Ftp::ErrorCode& result) { return result.GetText(true); }

}  // namespace

// ---- collision scan -------------------------------------------------------------

CScanCollisionsThread::CScanCollisionsThread() = default;

// The thread is stopped before the clients are released, because Run works through them.
CScanCollisionsThread::~CScanCollisionsThread() {
    Stop(60000);
    SourceClient.reset();
    TargetClient.reset();
}

CScanCollisionsThread* CScanCollisionsThread::Current() { return t_CurrentScan; }

bool CScanCollisionsThread::IsCancelled() const {
    return GetStopEvent().IsSet() || (ProgressDialog && ProgressDialog->IsCancelled());
}

// Polls the dialog's atomic flag. The caller must have checked that ProgressDialog is set.
bool CScanCollisionsThread::WaitForDialog() {
    while (!ProgressDialog->IsWindowVisible()) {
        if (GetStopEvent().Wait(1)) return false;
    }
    return true;
}

int32_t CScanCollisionsThread::Run() {
    // A guard object rather than a plain assignment, so that each of the returns below clears the
    // pointer again.
    struct CCurrent {
        explicit CCurrent(CScanCollisionsThread* scan) { t_CurrentScan = scan; }
        ~CCurrent() { t_CurrentScan = nullptr; }
    } current(this);
    ApplyToAllFolders = false;
    ApplyToAllFiles = false;
    if (!ProgressDialog) return 1;
    // A stop before the walk has begun ends with 0 and leaves the window text alone; one during
    // the walk is reported as cancelled and ends with 1.
    if (!WaitForDialog()) return 0;
    ProgressDialog->SetTitle(Tr(u"Starting file transfer"));
    if (GetStopEvent().IsSet()) return 0;
    // Leaves the window open with its button relabelled, so that the user can read the message,
    // and returns the exit code for the callers to pass on.
    const auto failStart = [this] {
        ProgressDialog->SetTitle(Tr(u"Error"));
        ProgressDialog->SetMessage(Tr(u"Could not initiate file transfer"), true);
        SourceBrowser.reset();
        TargetBrowser.reset();
        return 1;
    };
    // The panes are waited for one after the other, each with its own limit. A missing pane fails
    // in the same way as a listing that does not finish.
    if (!SourceBrowser || !TargetBrowser || !SourceBrowser->m_ListingDone.Wait(30000) ||
        !TargetBrowser->m_ListingDone.Wait(30000))
        return failStart();

    // What the target pane shows, read on its own thread.
    struct CPaneState {
        Ftp::FileList listing;
        TString folder;
        std::shared_ptr<Ftp::IClient> sourceClient, targetClient;
    };
    auto state = std::make_shared<CPaneState>();
    boost::shared_ptr<CFileBrowserDialog> target = TargetBrowser, source = SourceBrowser;
    if (!CallOnWindowThread(target.get(), GetStopEvent(), [state, target, source] {
            state->listing = target->m_DisplayedFiles;
            state->folder = target->m_CurrentPath;
            state->targetClient = target->m_Client;
            state->sourceClient = source->m_Client;
        }))
        return 0;
    // Only these extra references go here; SourceBrowser and TargetBrowser keep the panes until
    // their own reset below.
    target.reset();
    source.reset();
    TargetListing = state->listing;
    m_TargetRoot = state->folder;
    std::shared_ptr<Ftp::IClient> sourcePaneClient = state->sourceClient, targetPaneClient = state->targetClient;
    // ScanFolder uses a target entry's cFileName as its full path when it lists that folder, so
    // the names need the root in front before the walk.
    PrefixEntryNames(m_TargetRoot, TargetListing);
    auto sourceEx = std::dynamic_pointer_cast<Ftp::CClientEx>(sourcePaneClient);
    auto targetEx = std::dynamic_pointer_cast<Ftp::CClientEx>(targetPaneClient);
    // An empty root is refused because target paths are made by appending names to it.
    if (!sourceEx || !targetEx || m_TargetRoot.IsEmpty()) return failStart();
    // The clones take over the panes' connections; the panes connect anew.
    SourceClient = sourceEx->Duplicate();
    TargetClient = targetEx->Duplicate();
    m_SourceLocal = IsLocalClient(SourceClient);
    m_TargetLocal = IsLocalClient(TargetClient);
    // From here on the scan keeps weak references only, so it does not hold a pane alive during a
    // long walk. They serve the refresh at the end.
    m_TargetPane = TargetBrowser;
    boost::weak_ptr<CFileBrowserDialog> sourcePane = SourceBrowser;
    SourceBrowser.reset();
    TargetBrowser.reset();

    TString error;
    bool stopped = false;
    try {
        // Top-level items have parent 0; deeper ones get the number that OnTransferItem returned
        // for their folder.
        ScanFolder(0, m_TargetRoot, FilesToTransfer, TargetListing);
    } catch (const CStopped&) {
        stopped = true;
    } catch (const std::exception& e) {
        error = TString::FromUtf8(e.what());
        // An exception without a text has nothing to show and is treated as a stop.
        if (error.IsEmpty()) stopped = true;
    }
    if (!error.IsEmpty()) {
        ProgressDialog->SetTitle(Tr(u"Error"));
        ProgressDialog->SetMessage(error, true);
    } else if (stopped) {
        m_WasCancelled = true;
        ProgressDialog->SetTitle(Tr(u"Transfer cancelled"));
        ProgressDialog->SetMessage(
            TranslateFormat(TString(u"The transfer was cancelled after %d files."), m_FilesDone.load()),
            true);
    } else {
        // Set before PostClose, so code that reacts to the end of the window already finds the
        // result.
        m_Succeeded = true;
        GetStopEvent().Wait(100);
        ProgressDialog->PostClose();
    }
    SourceClient.reset();
    TargetClient.reset();
    // Both panes show what changed. The queued call holds no reference: a
    // pane its window deletes drops the call as it goes, and the call must
    // not be what deletes it (inside its own destructor).
    for (const boost::weak_ptr<CFileBrowserDialog>& weak : {m_TargetPane, sourcePane})
        if (boost::shared_ptr<CFileBrowserDialog> pane = weak.lock())
            QMetaObject::invokeMethod(
                pane.get(),
                [weak] {
                    boost::shared_ptr<CFileBrowserDialog> shown = weak.lock();
                    // Not while the pane is already on its way to a folder.
                    if (shown && shown->IsListingDone()) shown->BrowseTo(false, TString(), shown->m_CurrentPath);
                },
                Qt::QueuedConnection);
    return error.IsEmpty() && !stopped ? 0 : 1;
}

// Queues a modal dialog to the window thread and blocks until it is answered, then returns
// DoModal's code and the dialog's apply-to-all choice. Throws CStopped when a stop ends the wait
// first. Both records are copied into the call, since it may outlive the caller's references.
int CScanCollisionsThread::Ask(const WIN32_FIND_DATAW& item, const WIN32_FIND_DATAW& target, bool& applyToAll) {
    // The dialog is made, shown and destroyed on the window thread.
    struct CAnswer {
        int answer = kAnswerNo;
        bool all = false;
        // Turns null by itself when the dialog is destroyed, so a late stop call finds nothing to
        // reject.
        QPointer<CConfirmOverwriteDialog> shown;
        bool stopped = false;
    };
    auto answer = std::make_shared<CAnswer>();
    std::shared_ptr<CProgressDialog> progress = ProgressDialog;
    const bool ran = CallOnWindowThread(
        progress.get(), GetStopEvent(),
        [answer, progress, item, target] {
            // This call and the stop call below both run on the window thread, so they share shown
            // and stopped without a lock.
            if (answer->stopped) return;
            CConfirmOverwriteDialog dialog(progress.get());
            dialog.Source = item;
            dialog.Target = target;
            answer->shown = &dialog;
            answer->answer = dialog.DoModal();
            answer->all = dialog.ApplyToAll;
        },
        [answer, progress] {
            // Stopping closes the question (on the window thread, after the call).
            QMetaObject::invokeMethod(
                progress.get(),
                [answer] {
                    answer->stopped = true;
                    if (answer->shown) answer->shown->reject();
                },
                Qt::QueuedConnection);
        });
    if (!ran) throw CStopped();
    applyToAll = answer->all;
    return answer->answer;
}

// Handles one level: items and targets carry full paths, and parent is the number of the folder
// that holds the items. The level is planned completely, questions included, before its first item
// is handed over. Each folder is then reported before its content, and its subtree is finished
// before the next sibling starts.
void CScanCollisionsThread::ScanFolder(int parent, const TString& targetPath, const Ftp::FileList& items,
                                       const Ftp::FileList& targets) {
    if (IsCancelled()) throw CStopped();
    CStoredAnswers answers{ApplyToAllFolders, ApplyToAllFiles, FolderAnswer, FileAnswer};
    const std::vector<CHandOver> plan = PlanFolderLevel(
        items, targets, answers,
        [this](const WIN32_FIND_DATAW& item, const WIN32_FIND_DATAW& target, bool& all) {
            // Catches a Cancel between two questions; the exception passes through PlanFolderLevel
            // up to Run.
            if (IsCancelled()) throw CStopped();
            return Ask(item, target, all);
        });
    // Written back before any recursion, so an apply-to-all answer given here also holds for the
    // folders that follow.
    ApplyToAllFolders = answers.ApplyToAllFolders;
    ApplyToAllFiles = answers.ApplyToAllFiles;
    FolderAnswer = answers.FolderAnswer;
    FileAnswer = answers.FileAnswer;

    for (const CHandOver& handOver : plan) {
        if (IsCancelled()) throw CStopped();
        const WIN32_FIND_DATAW& item = handOver.Item;
        const TString name = BareName(TString(item.cFileName));
        // The name is appended directly, so targetPath must already end in a slash: "/dst/" and
        // "a.txt" give "/dst/a.txt".
        const TString itemPath = targetPath + name;
        // Mode and target must be in place before OnTransferItem runs, since it can ask for them
        // through CurrentMode() and CurrentTarget().
        m_Mode = handOver.Mode;
        m_Target = handOver.Target;
        if (!OnTransferItem) throw std::runtime_error("call to empty boost::function");
        const int number = OnTransferItem(parent, item, itemPath);
        if (!IsFolder(item)) continue;

        const TString sourcePath = TString(item.cFileName);
        if (!m_SourceLocal)
            ProgressDialog->SetMessage(TranslateFormat(TString(u"Retrieving content of %s/"), sourcePath),
                                       false);
        Ftp::FileList children;
        const Ftp::ErrorCode listed = SourceClient->ListFiles(sourcePath + TString(u"/"), children);
        // Tested before the listing's result, so that a listing broken off by Cancel counts as
        // cancelled and not as an error.
        if (IsCancelled()) throw CStopped();
        // A folder whose content is unknown is not reported as transferred.
        if (!listed.IsSuccess())
            throw std::runtime_error(TranslateFormat(
                TString(u"Error retrieving content of\r\n%s\r\n\r\n%s"), sourcePath, ListingText(listed)).ToNarrow());
        std::vector<TString> dropped;
        // Names are checked while they are still bare, before the prefix below turns them into
        // paths.
        DropUnsafeEntries(children, dropped);
        if (!PrefixEntryNames(sourcePath + TString(u"/"), children))
            throw std::runtime_error(TranslateFormat(TString(u"Error retrieving content of\r\n%s\r\n\r\n%s"),
                                                     sourcePath, Tr(u"A path is too long")).ToNarrow());
        Ftp::FileList targetChildren;
        // Without a target entry of this name targetChildren stays empty, so nothing in the
        // subfolder can collide.
        if (const WIN32_FIND_DATAW* existing = FindSameName(targets, name)) {
            const TString existingPath = TString(existing->cFileName);
            if (!m_TargetLocal)
                ProgressDialog->SetMessage(
                    TranslateFormat(TString(u"Retrieving content of %s/"), existingPath), false);
            const Ftp::ErrorCode got = TargetClient->ListFiles(existingPath + TString(u"/"), targetChildren);
            if (IsCancelled()) throw CStopped();
            if (!got.IsSuccess())
                throw std::runtime_error(TranslateFormat(
                    TString(u"Error retrieving content of\r\n%s\r\n\r\n%s"), existingPath, ListingText(got)).ToNarrow());
            DropUnsafeEntries(targetChildren, dropped);
            PrefixEntryNames(existingPath + TString(u"/"), targetChildren);
        }
        // A server whose folders list themselves never ends the walk.
        if (m_Depth >= kMaxDepth)
            throw std::runtime_error(TranslateFormat(TString(u"Error retrieving content of\r\n%s\r\n\r\n%s"),
                                                     sourcePath, Tr(u"Folders nested too deep")).ToNarrow());
        // Counts levels, not folders: it is taken back after the recursion, so siblings start from
        // the same value.
        ++m_Depth;
        ScanFolder(number, plib::PathUtils::Combine(itemPath + TString(u"/"), TString(u"/")), children,
                   targetChildren);
        --m_Depth;
    }
}

// ---- deletion -------------------------------------------------------------------

CDeleteFilesThread::CDeleteFilesThread() = default;

CDeleteFilesThread::~CDeleteFilesThread() {
    Stop(60000);
    Client.reset();
}

bool CDeleteFilesThread::IsCancelled() const {
    return GetStopEvent().IsSet() || (ProgressDialog && ProgressDialog->IsCancelled());
}

// Takes the handler off the client for the duration, deletes the selection depth first and puts
// the handler back on every path that removed it. Failures stay in the window as a message, while
// success and Cancel both close it.
int32_t CDeleteFilesThread::Run() {
    if (!Client || !ProgressDialog) return 1;
    // The pane does not see the listings of the folders being emptied.
    const boost::weak_ptr<Ftp::IClientHandler> weak = Client->GetHandler();
    // The strong reference keeps the handler alive during the run, so that it can be put back
    // afterwards.
    const boost::shared_ptr<Ftp::IClientHandler> handler = weak.lock();
    Client->SetHandler(boost::weak_ptr<Ftp::IClientHandler>());
    // A stop only ends this wait; the cancel check at the first item then ends the deletion.
    while (!ProgressDialog->IsWindowVisible())
        if (GetStopEvent().Wait(100)) break;
    ProgressDialog->SetTitle(Tr(u"Deleting"));
    // The code below reads the first entry, so an empty list has to leave here.
    if (FilesToDelete.empty()) {
        plib::Log(plib::kLogAssertion, TString(u"CDeleteFilesThread::Run FilesToDelete.size()"));
        Client->SetHandler(weak);
        ProgressDialog->PostClose();
        return 1;
    }
    // The first entry's folder stands for the whole selection, so all entries must come from one
    // folder.
    const TString folderPart = plib::PathUtils::GetDirectory(TString(FilesToDelete.front().cFileName));
    // Entries that carry a path are cut to bare names and their folder moves to Directory, because
    // DeleteItems joins the two itself.
    if (folderPart.GetLength() >= 2) {
        for (auto& e : FilesToDelete) {
            const TString name = BareName(TString(e.cFileName));
            // The array is zeroed first and at most 259 units are copied, so a terminating zero
            // remains.
            std::fill(std::begin(e.cFileName), std::end(e.cFileName), 0);
            const std::u16string& u = name.ToU16();
            std::copy(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(u.size(), 259)), e.cFileName);
        }
        Directory = folderPart;
    }
    TString error;
    try {
        DeleteItems(Directory, FilesToDelete, 0);
    } catch (const CStopped&) {
    } catch (const std::exception& e) {
        error = TString::FromUtf8(e.what());
    }
    Client->SetHandler(handler ? boost::weak_ptr<Ftp::IClientHandler>(handler) : weak);
    // Made after the handler is back, so it can see this listing of the folder's new state; the
    // local result is not used.
    if (folderPart.IsEmpty()) {
        Ftp::FileList listed;
        Client->ListFiles(Directory, listed);
    }
    if (!error.IsEmpty()) {
        ProgressDialog->SetTitle(Tr(u"Error"));
        ProgressDialog->SetMessage(error, true);
        return 1;
    }
    // A cancelled deletion also arrives here and returns 0, because CStopped leaves error empty.
    ProgressDialog->PostClose();
    while (!ProgressDialog->IsEnded())
        if (GetStopEvent().Wait(20)) break;
    return 0;
}

// Deletes the contents before their folder, so that RemoveDirectory comes once the entries have
// been dealt with. For Directory "/a/" with a folder "b" that holds "c", it deletes "/a/b/c",
// removes "/a/b" and keeps "/a/", which counts as two items.
void CDeleteFilesThread::DeleteItems(const TString& folder, const Ftp::FileList& items, int depth) {
    for (const auto& item : items) {
        if (IsCancelled()) throw CStopped();
        GetStopEvent().Wait(10);
        // A listed name that would leave the folder is never followed.
        if (!IsSafeEntryName(item)) continue;
        const TString name(item.cFileName);
        bool folderItem = IsFolder(item);
        if (folderItem && LocalDisk) {
            // lstat describes the link and not what it points to. Clearing folderItem sends the
            // link to DeleteFile, so the contents of its target are left alone.
            struct stat st {};
            const TString path = plib::PathUtils::Combine(folder + name, TString(u"/"));
            if (::lstat(path.ToNarrow().c_str(), &st) == 0 && S_ISLNK(st.st_mode)) folderItem = false;
        }
        if (folderItem) {
            const TString path = plib::PathUtils::Combine(folder + name + TString(u"/"), TString(u"/"));
            ProgressDialog->SetMessage(TranslateFormat(TString(u"Deleting directory\r\n%s"), path), false);
            // The selection is at depth 0. A folder met at depth 256 is still entered, one at 257
            // ends the run, which bounds the recursion.
            if (depth > 256)
                throw std::runtime_error(TranslateFormat(
                    TString(u"Error retrieving content of\r\n%s\r\n\r\n%s"), path, Tr(u"Folders nested too deep")).ToNarrow());
            Ftp::FileList children;
            const Ftp::ErrorCode listed = Client->ListFiles(path, children);
            if (IsCancelled()) throw CStopped();
            if (!listed.IsSuccess())
                throw std::runtime_error(TranslateFormat(
                    TString(u"Error retrieving content of\r\n%s\r\n\r\n%s"), path, listed.GetText(true)).ToNarrow());
            DeleteItems(path, children, depth + 1);
        } else {
            const TString path = plib::PathUtils::Combine(folder + name, TString(u"/"));
            ProgressDialog->SetMessage(TranslateFormat(TString(u"Deleting file\r\n%s"), path), false);
            const Ftp::ErrorCode deleted = Client->DeleteFile(path);
            if (!deleted.IsSuccess())
                throw std::runtime_error(TranslateFormat(
                    TString(u"Error deleting file\r\n%s\r\n\r\n%s"), path, deleted.GetText(true)).ToNarrow());
            ++m_Deleted;
        }
    }
    // The selection's own folder stays.
    if (folder == Directory) return;
    if (IsCancelled()) throw CStopped();
    const Ftp::ErrorCode removed = Client->RemoveDirectory(folder.TrimRight(u"/"));
    if (!removed.IsSuccess())
        throw std::runtime_error(TranslateFormat(
            TString(u"Error deleting directory\r\n%s\r\n\r\n%s"), folder, removed.GetText(true)).ToNarrow());
    ++m_Deleted;
}
