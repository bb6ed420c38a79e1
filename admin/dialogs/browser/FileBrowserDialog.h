#pragma once
// One file browser pane: the folders and files of one place (a server
// reached through a file-transfer client, or the local disk), with its
// address box, history buttons, the grid of entries and the status log.
// Panes are owned through boost::shared_ptr; the client keeps only a weak
// reference to the pane as its handler, and every client report is moved
// to the window thread through the pane's invoker.
#include <list>
#include <map>
#include <memory>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <QIcon>
#include <QPointer>

#include "admin/dialogs/browser/BrowserLogic.h"
#include "admin/dialogs/browser/TransferBlock.h"
#include "admin/shell/kit/Controls.h"
#include "admin/shell/kit/ProfUISDlg.h"
#include "client/CompareFindData.h"
#include "client/GuiInvoker.h"

class CScanCollisionsThread;
class QAction;
class QActionGroup;
class QComboBox;
class QCompleter;
class QFileSystemWatcher;
class QMenu;
class QMimeData;
class QStringListModel;
class QTableWidget;
class QTableWidgetItem;
class QTimer;
class QToolButton;

class CFileBrowserDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>,
                           public Ftp::IClientHandler,
                           public plib::CGuiAsynchronousInvoker<CFileBrowserDialog>,
                           public boost::enable_shared_from_this<CFileBrowserDialog> {
    Q_OBJECT
public:
    using Ptr = boost::shared_ptr<CFileBrowserDialog>;
    using TransferCallback =
        boost::function<int(int, CFileBrowserDialog*, const WIN32_FIND_DATAW&, const plib::TString&, bool)>;

    // Builds the window; Bind makes and binds the client (the factory does both).
    CFileBrowserDialog(QWidget* parent, const Ftp::CConnectionInfo& server);
    ~CFileBrowserDialog() override;
    static Ptr Create(QWidget* parent, const Ftp::CConnectionInfo& server, bool connect);
    void Bind(bool connect);

    bool OnInitDialog() override;
    bool OnCommand(int id) override;

    void SetClient(bool connect, const std::shared_ptr<Ftp::IClient>& client);
    void BrowseTo(bool addHistory, const plib::TString& selectName, const plib::TString& path);

    // Client reports (any thread).
    void OnConnected(Ftp::ErrorCode result, const plib::CInetAddress& address, const plib::TString& user,
                     const plib::TString& password) override;
    void OnListFiles(Ftp::ErrorCode result, const plib::TString& folder, const Ftp::FileList& records) override;
    void OnTransferProgress(Ftp::ErrorCode, bool, const plib::TString&, const plib::TString&, uint64_t,
                            uint64_t) override {}

    virtual void ListFile(int row, size_t index, bool sizeOnly);
    void OnUpdate(const WIN32_FIND_DATAW& entry);
    const WIN32_FIND_DATAW* GetCellData(const QTableWidgetItem* cell) const;
    const WIN32_FIND_DATAW* GetRowEntry(int row) const;
    Ptr GetLocalBrowser();
    Ftp::FileList GetSelectedFiles() const;
    Ftp::FileList GetSelectedFilesWithPaths() const;
    std::vector<plib::TString> GetSelectedPaths() const;
    // Appends a time-stamped line to the status log (any thread).
    void AddStatusMessage(const plib::TString& text);
    int GetTicksForReloadCmdId(int id) const { return browser::GetTicksForReloadCmdId(id); }

    // The context menu for the current selection, trimmed as the pane's
    // state asks; null when none is to be shown.
    std::unique_ptr<QMenu> BuildContextMenu();
    // Starts renaming, or a new folder, in the grid's editor.
    void OnRename();
    void OnNewFolder();
    // The end of an in-place edit of the Name cell of a row.
    void OnCellEdited(int row, const plib::TString& text, bool accepted);
    // Deletes the selection on a delete thread while its progress dialog
    // shows modally; the folder is listed again at the end.
    void StartDelete(const Ftp::FileList& selection);
    bool IsDeleting() const;
    void OnBookmarkNavigate(int id);
    void ShowLocalFolder(const plib::TString& path);
    bool IsLocal() const { return !browser::IsRemoteConnection(m_Server); }
    bool IsTopLevel() const;

    QTableWidget* GetGrid() const { return m_grid; }
    CExtComboBoxEx* GetAddressBox() const { return m_address; }
    QComboBox* GetStatusBox() const { return m_status; }
    QAction* GetAction(int id) const;
    const std::shared_ptr<Ftp::IClient>& GetClient() const { return m_Client; }
    const plib::TString& GetCurrentPath() const { return m_CurrentPath; }
    bool IsListingDone() const { return m_ListingDone.IsSet(); }

    // Transfers between the local pane and a remote one (FileBrowserTransfers.cpp).
    // Items carry full paths in their pane. A download goes into the local
    // pane's folder (asking for one when it shows none); an upload into the
    // target pane's folder; move marks items that came from a cut.
    void StartDownload(const Ftp::FileList& items);
    void StartUpload(const Ptr& target, const Ftp::FileList& items, bool move);
    void StartTransfer(bool upload, const Ptr& other, const Ftp::FileList& items, bool move);
    static bool IsTransferFinished(const std::shared_ptr<CScanCollisionsThread>& thread);
    // Same final name (after the last separator), compared exactly.
    static bool SameFileName(const plib::TString& name, const WIN32_FIND_DATAW& item);
    // The per-item operation that copies one item on the transfer thread that
    // calls it; a host may set it as the download and upload callback.
    static int TransferItem(int parent, CFileBrowserDialog* other, const WIN32_FIND_DATAW& item,
                            const plib::TString& targetPath, bool move);
    const std::list<std::shared_ptr<CScanCollisionsThread>>& GetTransferThreads() const { return m_TransferThreads; }
    // "Upload" into the remote pane that the command id names, in the order
    // of the context menu.
    void OnConextMenuUpload(int id);

    TransferCallback m_DownloadCallback;
    TransferCallback m_UploadCallback;
    boost::function<std::vector<Ptr>()> GetConnectedBrowsersCallback;
    boost::function<void(const Ftp::CConnectionInfo&, const plib::TString&)> m_BookmarkRequestCallback;
    // The selection of the grid changed (the permissions page listens).
    std::function<void()> m_OnSelectionChanged;

    Ftp::CConnectionInfo m_Server;
    std::shared_ptr<Ftp::IClient> m_Client;
    browser::CBrowseHistory m_History;
    plib::TString m_CurrentPath;
    Ftp::FileList m_DisplayedFiles;
    bool m_IsCut = false;
    plib::TString m_LastEditError;
    Ftp::ErrorCode m_LastListResult;
    plib::CEvent m_ListingDone;
    plib::TString m_ItemToFind;
    plib::TString m_SelectAfterListing;
    bool m_IsReload = false;
    int32_t m_ReloadTicks = -1;
    // Delete threads of this pane; the next deletion waits for them.
    std::vector<std::shared_ptr<plib::CThread>> m_WorkerThreads;

    // Drag and drop, Copy, Cut and Paste (FileBrowserDragDrop.cpp).
    static int32_t NextBrowserId();
    // This browser's identity in a drag or on the clipboard: a serial of
    // this process, never 0 (0 names the local browser).
    int32_t GetBrowserId() const { return m_BrowserId; }
    // Appends the drag-info block of the selection; false when a path does
    // not fit the block.
    bool SerializeSelection(browser::Bytes& out) const;
    Ptr GetBrowserById(int32_t id);
    void OnBeginDrag();
    bool OnQueryCanDropOnCell(browser::CDropFormat format, QTableWidgetItem* cell, const uint8_t* data, size_t size,
                              bool testOnly);
    bool OnDragDropOnCell(browser::CDropFormat format, QTableWidgetItem* cell, const uint8_t* data, size_t size,
                          bool move, const plib::TString& targetFolder);
    void OnEditCopy(bool cut);
    void OnEditPaste();
    // The clipboard holds data the focused row takes.
    bool CanPaste();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void InitDragDrop();

private:
    void UpdateHistoryButtons();
    void PopulateHistoryMenu(QToolButton* button, std::vector<plib::TString>& list, int baseId);
    void UpdateBookmarksMenu();
    // The Name column: the room the others leave, at least what its names need.
    void FitNameColumn();
    void OnHistory(int id);
    void OnOpen();
    void OnUp();
    void OnGo();
    void OnDelete();
    void OnCopyUrl();
    void OnCustomCommand();
    void OnProperties();
    void OnReloadInterval(int id);
    void OnReloadTimer();
    void Reload();
    void ShowContextMenu(const QPoint& position);
    void AddInfoRow(const plib::TString& text);
    void FillGrid(int rows);
    void StartWatch();
    void SortNow();
    void AskAboutCertificate(const plib::CInetAddress& address);
    void ApplyPinnedCertificates(const plib::CInetAddress& address);
    QAction* MakeAction(int id, const char16_t* text);
    Ftp::ErrorCode CallOnClient(const std::function<Ftp::ErrorCode()>& call);
    plib::TString Separator() const { return IsLocal() ? plib::TString(u"/") : plib::TString(u"/"); }
    plib::CInetAddress ServerAddress() const;
    plib::TString AddressText(const plib::CInetAddress& address) const;

    QToolButton* m_back = nullptr;
    QToolButton* m_forward = nullptr;
    QToolButton* m_up = nullptr;
    CExtComboBoxEx* m_address = nullptr;
    std::vector<QIcon> m_addressImages;  // the path box's item images
    QToolButton* m_go = nullptr;
    QToolButton* m_bookmarks = nullptr;
    QTableWidget* m_grid = nullptr;
    QComboBox* m_status = nullptr;
    QTimer* m_reloadTimer = nullptr;
    QCompleter* m_completer = nullptr;
    QStringListModel* m_completions = nullptr;
    QFileSystemWatcher* m_watch = nullptr;
    bool m_watchSignalled = false;
    std::map<int, QAction*> m_actions;
    QActionGroup* m_reloadGroup = nullptr;
    std::map<std::u16string, QIcon> m_icons;
    WIN32_FIND_DATAW m_InfoEntry{};
    std::shared_ptr<struct CPaneLink> m_Link;
    std::list<std::shared_ptr<CScanCollisionsThread>> m_TransferThreads;
    bool m_certificateAsked = false;
    const int32_t m_BrowserId = NextBrowserId();
    QPointer<QMimeData> m_clipboardData;
};

// Deletes a pane on its window thread, whichever thread lets go of it last
// (a client's worker may hold it for the length of a report).
template <class T>
boost::shared_ptr<T> MakePanePointer(T* pane) {
    return boost::shared_ptr<T>(pane, [](T* p) {
        if (QThread::currentThread() == p->thread()) delete p;
        else p->deleteLater();
    });
}

// The type of the administrator's panes; it adds nothing to the base.
class CAdminFileBrowserDialog : public CFileBrowserDialog {
    Q_OBJECT
public:
    using CFileBrowserDialog::CFileBrowserDialog;
    static boost::shared_ptr<CAdminFileBrowserDialog> Create(QWidget* parent, const Ftp::CConnectionInfo& server,
                                                             bool connect);
};
