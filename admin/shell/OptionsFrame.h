#pragma once
// The administrator's main-window base: the tree of pages in a docking bar
// on the left, the page host on the right, a status bar with one pane.
//
// Tree items carry no data: the item list {item, weak page} is the only link
// between items and pages. A placeholder is a child item with empty text that
// stands for children not loaded yet.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include <QDockWidget>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QPersistentModelIndex>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include "admin/shell/OptionsPage.h"

class QMenu;
class QFrame;
class QVBoxLayout;

// The tree of pages. Qt has no veto on a selection change: a refused change
// puts the previous item back without reporting anything.
class CTreeCtrl2 : public QTreeWidget {
    Q_OBJECT
public:
    explicit CTreeCtrl2(QWidget* parent = nullptr);

    // Asked before the selection moves from one item to another; false keeps it.
    std::function<bool(QTreeWidgetItem* from, QTreeWidgetItem* to)> SelectionChanging;
    std::function<void(QTreeWidgetItem*)> SelectionChanged;
    // The item concerned (none: empty space) and a screen point.
    std::function<void(QTreeWidgetItem*, const QPoint&)> ContextMenu;
    // Asked before an item expands; false cancels the expansion.
    std::function<bool(QTreeWidgetItem*)> ItemExpanding;

    // The selected item (the current one, while selected); none when nothing is.
    QTreeWidgetItem* GetSelectedItem() const;
    // Selects an item (none clears the selection); true unless vetoed.
    bool SelectItem(QTreeWidgetItem* item);
    // The width the shown names take, indentation and icons included.
    int NamesWidth() const { return sizeHintForColumn(0); }
    QModelIndex IndexOf(QTreeWidgetItem* item) const { return indexFromItem(item); }
    QTreeWidgetItem* ItemAt(const QModelIndex& index) const { return itemFromIndex(index); }

    // While a guard lives, selection changes made by structural edits (items
    // deleted) are not reported one by one; the last guard reports the
    // resulting selection once, without asking.
    class CUpdateGuard {
    public:
        explicit CUpdateGuard(CTreeCtrl2& tree);
        ~CUpdateGuard();
        CUpdateGuard(const CUpdateGuard&) = delete;
        CUpdateGuard& operator=(const CUpdateGuard&) = delete;

    private:
        CTreeCtrl2& m_tree;
    };

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void OnCurrentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void OnItemExpanded(QTreeWidgetItem* item);
    void Report(QTreeWidgetItem* current);
    void RestoreSelection();

    int m_updating = 0;
    bool m_restoring = false;
    bool m_restorePending = false;
    bool m_vetoed = false;
    bool m_hasReported = false;
    QPersistentModelIndex m_reported;
};

// The page host: shows one page's form at a time above Reset (3) and Apply
// (4). OK (1) and Cancel (2) exist and stay hidden. Every button sends its id
// to Command.
class COptionsPageDialog : public QWidget {
    Q_OBJECT
public:
    explicit COptionsPageDialog(QWidget* parent = nullptr);
    ~COptionsPageDialog() override;

    void ShowPage(const COptionsPagePtr& page);
    const COptionsPagePtr& GetCurrentPage() const { return m_currentPage; }

    QPushButton* GetButton(int id) const;
    std::function<void(int)> Command;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    COptionsPagePtr m_currentPage;
    QWidget* m_pageArea = nullptr;
    QVBoxLayout* m_pageLayout = nullptr;
    QFrame* m_line = nullptr;
    QPushButton* m_buttons[5] = {};
};

// The resizable docking bar of the tree; the frame is asked before it closes.
class COptionsFrm;
class CExtControlBar2 : public QDockWidget {
    Q_OBJECT
public:
    CExtControlBar2(const QString& caption, COptionsFrm* frame, int id);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    COptionsFrm* m_frame;
};

class COptionsFrm : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kTreeBarId = 12312;
    static constexpr int kMinimumWidth = 1020;
    static constexpr int kMinimumHeight = 700;
    static constexpr int kButtonTimerMs = 750;
    static constexpr int kFirstMenuCommand = 100;

    explicit COptionsFrm(QWidget* parent = nullptr);
    ~COptionsFrm() override;

    // The tree operations. No item: the whole tree; no page: the category list.
    bool RefreshItem(QTreeWidgetItem* item, const COptionsPageWeak& page);
    QTreeWidgetItem* AddPage(QTreeWidgetItem* parent, const COptionsPagePtr& page, bool* success = nullptr);
    void DeleteItem(QTreeWidgetItem* item, bool childrenOnly);
    void ShowItemPage(QTreeWidgetItem* item);
    void FillChildList(QTreeWidgetItem* item, const COptionsPagePtr& page);
    // The shown node's list again, after its children changed.
    void UpdateShownChildList(QTreeWidgetItem* changed = nullptr);
    // A child item that stands for a page (not the placeholder).
    bool IsListedChild(QTreeWidgetItem* child) const;
    void OnTreeContextMenu(QTreeWidgetItem* item, const QPoint& screenPoint);
    void AddSiblingPage(const COptionsPageWeak& page, const COptionsPagePtr& newPage);
    void AddChildPage(const COptionsPageWeak& page, const COptionsPagePtr& newPage);
    void CollapsePage(const COptionsPageWeak& page);
    void InvalidateAllPages();
    // Saves every modified page in tree order; false at the first failure.
    bool SaveAll();
    // Reset and reload (commands 2 and 3).
    void OnReset();
    // Commands 1 to 4 of the page host.
    void OnCommand(int id);
    // Apply, button 3's text and the tooltips (also every 750 ms).
    void UpdateButtonState();

    QTreeWidgetItem* FindItemOfPage(const COptionsPageWeak& page) const;
    // No item: the selected one.
    COptionsPagePtr FindPageOfItem(QTreeWidgetItem* item) const;
    // The live pages whose form exists and that report edits, in list order.
    COptionsPageList GetModifiedPages() const;
    bool IsPlaceholder(QTreeWidgetItem* item) const;

    // The context menu where no page is.
    CMenuEntryList& GetRootMenuEntries() { return m_rootMenuEntries; }
    // Menu of the entries: entry i has the command id 100 + i (data of its
    // action); separators use up an id too.
    std::unique_ptr<QMenu> CreateContextMenu(const CMenuEntryList& entries);
    // Runs the handler of command id 100 + i.
    void RunContextCommand(const CMenuEntryList& entries, int commandId);

    // Icons of the tree items by image value; without a resolver the
    // administrator's own images (ShellImage).
    static void SetImageResolver(std::function<QIcon(int)> resolver);
    // The icon of an image value; none for -1.
    static QIcon ResolveImage(int image);

    CTreeCtrl2* GetTree() const { return m_tree; }
    COptionsPageDialog* GetPageHost() const { return m_pageHost; }
    CExtControlBar2* GetTreeBar() const { return m_treeBar; }
    // Widens the tree's bar, never narrows it, so that the shown names are
    // not cut (up to half the window).
    void FitTreeBar();
    QString GetStatusText() const;
    void SetStatusText(const QString& text);

    // Asked before the tree bar closes; true: the frame dealt with it.
    virtual bool OnBarCloseClicked(QDockWidget* bar);

    // Where the frame keeps its window and bar state.
    static const char* const kProfileKey;

protected:
    void closeEvent(QCloseEvent* event) override;
    // The close prompt for modified pages: 0 Save, 1 Close anyway, 2 Cancel.
    virtual int AskToSaveBeforeClose(const QStringList& names);
    void SaveWindowState();
    void LoadWindowState();
    void showEvent(QShowEvent* event) override;

private:
    struct CItemEntry {
        QTreeWidgetItem* Item;
        COptionsPageWeak Page;
        const IOptionsPage* Key;  // the page's address, its index key
    };
    // A long child list shows its first pages at once and the rest in
    // batches on later turns of the event loop, so the window stays live.
    struct CPendingFill {
        COptionsPageList Pages;
        size_t Next = 0;
        uint64_t Serial = 0;  // tells a fill from a later one of the same item
        bool Open = false;    // more pages come while the list is read
    };
    static constexpr size_t kFirstBatch = 500;
    static constexpr int kBatchMs = 15;
    void FillPending();
    void CancelFill(QTreeWidgetItem* item);
    // Pages of item's list handed over while the rest is read: the first
    // open the item's fill, which adds them in batches.
    void TakeEarlyChildren(QTreeWidgetItem* item, const COptionsPageList& pages, COptionsPageList& early,
                           uint64_t& serial);
    // An item for the page, not yet in the tree, listed (with its placeholder).
    QTreeWidgetItem* MakeItem(QTreeWidgetItem* parent, const COptionsPagePtr& page, bool withPlaceholder = true);
    void AddEntry(QTreeWidgetItem* item, const COptionsPagePtr& page);
    void RemoveEntry(QTreeWidgetItem* item);
    // Room in the indexes for that many more entries.
    void ReserveEntries(size_t more);
    void ClearEntries();
    const CItemEntry* EntryOf(QTreeWidgetItem* item) const;
    QTreeWidgetItem* InsertPlaceholder(QTreeWidgetItem* parent, bool withEntry);
    void DeleteChildItems(QTreeWidgetItem* item);
    void ForgetSubtree(QTreeWidgetItem* item);
    void ExpandItem(QTreeWidgetItem* item, bool expand);
    bool HasPlaceholderChild(QTreeWidgetItem* item) const;
    bool OnSelChanging(QTreeWidgetItem* from, QTreeWidgetItem* to);
    bool OnItemExpanding(QTreeWidgetItem* item);
    void InstallCallbacks(QTreeWidgetItem* item, const COptionsPagePtr& page);
    static QStringList NamesOf(const COptionsPageList& pages);

    CMenuEntryList m_rootMenuEntries;
    CExtControlBar2* m_treeBar = nullptr;
    CTreeCtrl2* m_tree = nullptr;
    QWidget* m_view = nullptr;
    COptionsPageDialog* m_pageHost = nullptr;
    QLabel* m_statusPane = nullptr;
    QTimer m_timer;
    // The item list in the order of addition, with indexes by item and by
    // page so that a lookup does not walk 100,000 users.
    std::map<uint64_t, CItemEntry> m_items;
    std::unordered_map<QTreeWidgetItem*, uint64_t> m_itemIndex;
    std::unordered_map<const IOptionsPage*, QTreeWidgetItem*> m_pageIndex;
    uint64_t m_nextEntry = 0;
    std::unordered_map<QTreeWidgetItem*, CPendingFill> m_fills;
    uint64_t m_fillSerial = 0;
    QTimer m_fillTimer;
    QTimer m_fitTimer;
    bool m_filling = false;
    std::shared_ptr<COptionsFrm*> m_self = std::make_shared<COptionsFrm*>(this);
};

// Wait cursor with a process-wide nesting count (the override-cursor stack).
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
};
