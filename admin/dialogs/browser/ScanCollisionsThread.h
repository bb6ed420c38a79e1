#pragma once
// The two workers of the file browser's slow commands. The collision scan
// walks the items of a transfer and the target folder level by level, asks
// about names that exist at the target and hands every item to be moved,
// folder contents included, to the transfer operation. The delete thread
// empties and removes the selected folders and deletes the files. Both
// report through a progress dialog and stop at its Cancel.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "admin/dialogs/browser/TransferLogic.h"
#include "platform/core/Thread.h"

class CFileBrowserDialog;
class CProgressDialog;

class CScanCollisionsThread : public plib::CThread {
public:
    // (parent number, item with its full source path, target path) -> number.
    using TransferFunction = std::function<int(int, const WIN32_FIND_DATAW&, const plib::TString&)>;

    CScanCollisionsThread();
    ~CScanCollisionsThread() override;
    int32_t Run() override;

    boost::shared_ptr<CFileBrowserDialog> SourceBrowser;
    boost::shared_ptr<CFileBrowserDialog> TargetBrowser;
    std::shared_ptr<Ftp::IClient> SourceClient;
    std::shared_ptr<Ftp::IClient> TargetClient;
    std::shared_ptr<CProgressDialog> ProgressDialog;
    Ftp::FileList FilesToTransfer;
    Ftp::FileList TargetListing;
    TransferFunction OnTransferItem;
    bool ApplyToAllFolders = false;
    bool ApplyToAllFiles = false;
    int FolderAnswer = 0;
    int FileAnswer = 0;

    // The scan that runs on the calling thread, for the transfer operation
    // it calls; null elsewhere.
    static CScanCollisionsThread* Current();
    // How the item being handed over goes to its target.
    browser::EHandOver CurrentMode() const { return m_Mode; }
    // The target item of the same name as listed (for Replace, Resume, Merge).
    const WIN32_FIND_DATAW& CurrentTarget() const { return m_Target; }
    const std::shared_ptr<Ftp::IClient>& GetSourceClient() const { return SourceClient; }
    const std::shared_ptr<Ftp::IClient>& GetTargetClient() const { return TargetClient; }
    bool IsSourceLocal() const { return m_SourceLocal; }
    bool IsTargetLocal() const { return m_TargetLocal; }
    // The folder the transfer goes into, as the target pane showed it.
    const plib::TString& TargetRoot() const { return m_TargetRoot; }
    // A stop request or the dialog's Cancel.
    bool IsCancelled() const;
    // Bytes sent or received for the files; files completed.
    uint64_t GetBytesMoved() const { return m_BytesMoved.load(); }
    void AddBytesMoved(uint64_t bytes) { m_BytesMoved += bytes; }
    int GetFilesDone() const { return m_FilesDone.load(); }
    void AddFileDone() { ++m_FilesDone; }
    // After the end: every item handed over without error or cancellation.
    bool Succeeded() const { return m_Succeeded.load(); }
    bool WasCancelled() const { return m_WasCancelled.load(); }

private:
    void ScanFolder(int parent, const plib::TString& targetPath, const Ftp::FileList& items,
                    const Ftp::FileList& targets);
    int Ask(const WIN32_FIND_DATAW& item, const WIN32_FIND_DATAW& target, bool& applyToAll);
    bool WaitForDialog();

    browser::EHandOver m_Mode = browser::EHandOver::New;
    WIN32_FIND_DATAW m_Target{};
    plib::TString m_TargetRoot;
    bool m_SourceLocal = false;
    bool m_TargetLocal = false;
    boost::weak_ptr<CFileBrowserDialog> m_TargetPane;
    std::atomic<uint64_t> m_BytesMoved{0};
    std::atomic<int> m_FilesDone{0};
    std::atomic<bool> m_Succeeded{false};
    std::atomic<bool> m_WasCancelled{false};
};

class CDeleteFilesThread : public plib::CThread {
public:
    CDeleteFilesThread();
    ~CDeleteFilesThread() override;
    int32_t Run() override;

    std::shared_ptr<Ftp::IClient> Client;
    std::shared_ptr<CProgressDialog> ProgressDialog;
    plib::TString Directory;
    Ftp::FileList FilesToDelete;
    // The local disk: a symbolic link is removed itself, never entered.
    bool LocalDisk = false;

    // Items deleted so far (files and folders).
    int GetDeleted() const { return m_Deleted.load(); }

private:
    void DeleteItems(const plib::TString& folder, const Ftp::FileList& items, int depth);
    bool IsCancelled() const;

    std::atomic<int> m_Deleted{0};
};
