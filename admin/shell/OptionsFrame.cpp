/*
 * Joins a tree of nodes to the settings pages behind them: selecting a node shows its page, and
 * callbacks installed in the pages change the tree. A node's children are listed when it is first
 * opened; until then a blank placeholder child makes it expandable, and long lists go in through
 * timer-driven batches. Three maps tie items to pages and have to change together with the tree.
 * Rebuilding runs under an update guard that reports the selection once at the end. A page's
 * request may run an event loop, so items and fills are looked up again after such calls.
 */
#include "admin/shell/OptionsFrame.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QContextMenuEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QStyle>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "admin/shell/ChildListForm.h"
#include "admin/shell/RequestWait.h"
#include "admin/shell/ShellImages.h"
#include "admin/shell/ShellText.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/core/Logger.h"
#include "platform/sys/Registry.h"

using shelltext::Format;
using shelltext::JoinNames;
using shelltext::Translate;

// The shell's images live in a static library: register them once.
static void InitShellResources() {
    static const bool done = [] {
        // The macro declares a function at global scope, so it has to be used outside every
        // namespace. The static initialiser runs it once per process.
        Q_INIT_RESOURCE(shell);
        return true;
    }();
    (void)done;
}

namespace {

void LogAssertion(const char* text) {
    plib::CLogger::GetInstance()->Log(plib::kLogAssertion, text);
}

// Created on first use and shared by all frames. While it is empty, ResolveImage falls back to
// ShellImage.
std::function<QIcon(int)>& ImageResolver() {
    static std::function<QIcon(int)> resolver;
    return resolver;
}

// Rows of one height take it from the first row, which may have no icon:
// every row is as tall as one with an icon.
class CIconRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        const auto* view = qobject_cast<const QAbstractItemView*>(parent());
        const int icon = view ? view->iconSize().height() : 0;
        // The taller of the text and the icon plus 2 wins: a 15 pixel text with a 16 pixel icon
        // gives 18. A view without an icon size of its own counts as 16.
        size.setHeight(std::max(size.height(), (icon > 0 ? icon : 16) + 2));
        return size;
    }
};

}  // namespace

// ---- CTreeCtrl2 --------------------------------------------------------------

CTreeCtrl2::CTreeCtrl2(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    setColumnCount(1);
    // Every row is one line with one small icon; with rows of one height the
    // view places a row of 100,000 without measuring the rows above it.
    setUniformRowHeights(true);
    setItemDelegate(new CIconRowDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setRootIsDecorated(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    connect(this, &QTreeWidget::currentItemChanged, this, &CTreeCtrl2::OnCurrentItemChanged);
    connect(this, &QTreeWidget::itemExpanded, this, &CTreeCtrl2::OnItemExpanded);
}

// Qt can keep a current item that is not selected, for instance after clearSelection. Here an item
// counts only when it is both.
QTreeWidgetItem* CTreeCtrl2::GetSelectedItem() const {
    QTreeWidgetItem* current = currentItem();
    return current && current->isSelected() ? current : nullptr;
}

bool CTreeCtrl2::SelectItem(QTreeWidgetItem* item) {
    if (item == GetSelectedItem()) return true;
    // setCurrentItem emits its signal before it returns, so OnCurrentItemChanged has already set
    // m_vetoed when it is tested below. The selection is then put back at once, and the queued
    // RestoreSelection finds nothing pending. Under an update guard nobody is asked, and the
    // result is true.
    m_vetoed = false;
    if (item) {
        setCurrentItem(item);
    } else {
        setCurrentItem(nullptr);
        clearSelection();
    }
    if (m_vetoed) {
        RestoreSelection();
        return false;
    }
    return true;
}

void CTreeCtrl2::OnCurrentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous) {
    // Changes made while restoring are the tree's own. Those made under an update guard are judged
    // as a whole when the guard ends.
    if (m_restoring || m_updating > 0) return;
    if (m_restorePending) return;  // the refused change is being put back
    if (SelectionChanging && !SelectionChanging(previous, current)) {
        m_vetoed = true;
        m_restorePending = true;
        // A mouse press goes on selecting after this signal; put the previous
        // item back once it is done.
        QMetaObject::invokeMethod(this, &CTreeCtrl2::RestoreSelection, Qt::QueuedConnection);
        return;
    }
    Report(current);
}

void CTreeCtrl2::RestoreSelection() {
    if (!m_restorePending) return;
    m_restorePending = false;
    m_restoring = true;
    // A persistent index follows its row when others are inserted or removed and turns invalid
    // when the row is deleted. In that case nothing is selected, and no deleted item is touched.
    QTreeWidgetItem* previous = m_hasReported && m_reported.isValid() ? itemFromIndex(m_reported) : nullptr;
    if (previous) {
        setCurrentItem(previous);
    } else {
        setCurrentItem(nullptr);
        clearSelection();
    }
    m_restoring = false;
}

void CTreeCtrl2::Report(QTreeWidgetItem* current) {
    m_hasReported = current != nullptr;
    m_reported = current ? QPersistentModelIndex(indexFromItem(current)) : QPersistentModelIndex();
    if (SelectionChanged) SelectionChanged(current);
}

void CTreeCtrl2::OnItemExpanded(QTreeWidgetItem* item) {
    if (m_restoring || m_updating > 0) return;
    if (ItemExpanding && !ItemExpanding(item)) {
        // Mutes both handlers while the refused expansion is undone.
        m_restoring = true;
        item->setExpanded(false);
        m_restoring = false;
    }
}

CTreeCtrl2::CUpdateGuard::CUpdateGuard(CTreeCtrl2& tree) : m_tree(tree) {
    ++m_tree.m_updating;
}

CTreeCtrl2::CUpdateGuard::~CUpdateGuard() {
    // Guards nest, and only the outermost one reports. It compares the selection with the item
    // last reported: if that item was deleted meanwhile, its index is invalid and the new
    // selection, possibly none, is reported. If the same item is still selected, the callbacks
    // hear nothing of the rebuild.
    if (--m_tree.m_updating > 0) return;
    QTreeWidgetItem* selected = m_tree.GetSelectedItem();
    const bool same = m_tree.m_hasReported
                          ? (selected && m_tree.m_reported.isValid() &&
                             m_tree.m_reported == QPersistentModelIndex(m_tree.indexFromItem(selected)))
                          : selected == nullptr;
    if (!same) m_tree.Report(selected);
}

void CTreeCtrl2::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::RightButton) {
        QTreeWidget::mousePressEvent(event);
        return;
    }
    // The base class does not see a right press. The item is selected first, so its page is up
    // before the menu opens; the menu belongs to the item under the mouse even if the selection
    // was refused.
    event->accept();
    const QPoint pos = event->position().toPoint();
    QTreeWidgetItem* item = itemAt(pos);
    setFocus(Qt::MouseFocusReason);
    SelectItem(item);
    if (ContextMenu) ContextMenu(item, viewport()->mapToGlobal(pos));
}

void CTreeCtrl2::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    if (event->reason() == QContextMenuEvent::Mouse) return;  // handled at the press
    QTreeWidgetItem* item = GetSelectedItem();
    const QRect rect = item ? visualItemRect(item) : QRect(0, 0, 0, 0);
    // QRect's right() and bottom() are the last pixels inside, hence the + 1. For a row at x 20, y
    // 36, 100 wide and 18 high they are 119 and 53, and the menu opens at 110, 49, just inside the
    // lower right corner.
    const QPoint point = item ? QPoint(rect.right() + 1 - 10, rect.bottom() + 1 - 5) : QPoint(-10, -5);
    setFocus(Qt::OtherFocusReason);
    SelectItem(item);
    if (ContextMenu) ContextMenu(item, viewport()->mapToGlobal(point));
}

// ---- COptionsPageDialog ------------------------------------------------------

COptionsPageDialog::COptionsPageDialog(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("141"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_pageArea = new QWidget(this);
    m_pageLayout = new QVBoxLayout(m_pageArea);
    m_pageLayout->setContentsMargins(10, 10, 10, 10);
    outer->addWidget(m_pageArea, 1);

    m_line = new QFrame(this);
    m_line->setObjectName(QStringLiteral("1026"));
    m_line->setFrameShape(QFrame::HLine);
    m_line->setFrameShadow(QFrame::Sunken);
    auto* lineRow = new QHBoxLayout();
    lineRow->setContentsMargins(6, 0, 6, 0);
    lineRow->addWidget(m_line);
    outer->addLayout(lineRow);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(10, 8, 10, 8);
    buttons->addStretch(1);
    // The order is the one on screen, from left to right. The ids index m_buttons and are what
    // Command receives.
    const struct {
        int id;
        const char* text;
    } table[] = {{3, "Reset"}, {4, "Apply"}, {2, "Cancel"}, {1, "OK"}};
    for (const auto& b : table) {
        auto* button = new QPushButton(Translate(b.text), this);
        button->setObjectName(QString::number(b.id));
        button->setAutoDefault(false);
        // Copied, because the lambda outlives the table and the loop variable.
        const int id = b.id;
        connect(button, &QPushButton::clicked, this, [this, id] {
            if (Command) Command(id);
        });
        buttons->addWidget(button);
        m_buttons[b.id] = button;
    }
    outer->addLayout(buttons);
    // OK and Cancel stay hidden; Apply takes OK's place and is the default.
    m_buttons[1]->hide();
    m_buttons[2]->hide();
    m_buttons[4]->setEnabled(false);
    m_buttons[4]->setDefault(true);
}

COptionsPageDialog::~COptionsPageDialog() = default;

QPushButton* COptionsPageDialog::GetButton(int id) const {
    return id >= 1 && id <= 4 ? m_buttons[id] : nullptr;
}

// Makes the page the current one and hides the one before. The window is created and loaded on the
// first showing; later showings reload it only if ReloadPending was set. A null page empties the
// area, and the page already shown is left alone.
void COptionsPageDialog::ShowPage(const COptionsPagePtr& page) {
    if (!page) {
        if (m_currentPage && m_currentPage->HasPageWindow()) m_currentPage->GetPageWindow()->hide();
        m_currentPage.reset();
        return;
    }
    if (page == m_currentPage) return;
    // Holds the old page alive until its window has been hidden at the end.
    const COptionsPagePtr previous = m_currentPage;
    m_currentPage = page;

    if (!page->HasPageWindow()) {
        page->CreatePageWindow();
        page->Reload();
        page->ReloadPending = false;
    }
    if (page->ReloadPending) {
        // A page whose edits were not saved yet keeps them.
        if (!page->IsModified()) page->Reload();
        page->ReloadPending = false;
    }
    const bool hide = page->HideCommitButtons();
    m_buttons[3]->setVisible(!hide);
    m_buttons[4]->setVisible(!hide);

    if (QWidget* form = page->GetPageWindow()) {
        // True only for a form not yet placed here, so the event filter goes in once. setParent
        // hides a widget, which is why show() has to follow.
        if (form->parentWidget() != m_pageArea) {
            form->setParent(m_pageArea);
            form->installEventFilter(this);
        }
        if (m_pageLayout->indexOf(form) < 0) m_pageLayout->addWidget(form, 1);
        form->show();
        page->OnShow();
    }
    if (previous && previous != page && previous->HasPageWindow()) previous->GetPageWindow()->hide();
}

bool COptionsPageDialog::eventFilter(QObject* watched, QEvent* event) {
    // Enter and Escape that reach a form are not turned into its default or
    // cancel action: the controls that want them have already had them.
    if (event->type() == QEvent::KeyPress && watched->parent() == m_pageArea) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) return true;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- CExtControlBar2 ---------------------------------------------------------

CExtControlBar2::CExtControlBar2(const QString& caption, COptionsFrm* frame, int id)
    : QDockWidget(caption, frame), m_frame(frame) {
    setObjectName(QString::number(id));
    setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    setAllowedAreas(Qt::AllDockWidgetAreas);
}

void CExtControlBar2::closeEvent(QCloseEvent* event) {
    // True from the frame keeps the bar open; the version in COptionsFrm returns false and lets it
    // close.
    if (m_frame && m_frame->OnBarCloseClicked(this)) {
        event->ignore();
        return;
    }
    QDockWidget::closeEvent(event);
}

// ---- CWaitCursor -------------------------------------------------------------

CWaitCursor::CWaitCursor() {
    // Qt stacks override cursors, so nested objects of this class each take back their own.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

CWaitCursor::~CWaitCursor() {
    QGuiApplication::restoreOverrideCursor();
}

// ---- COptionsFrm -------------------------------------------------------------

const char* const COptionsFrm::kProfileKey = "HKEY_CURRENT_USER\\Software\\WexaFtp\\OptionsFrm";

COptionsFrm::COptionsFrm(QWidget* parent) : QMainWindow(parent) {
    InitShellResources();
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    setWindowIcon(QIcon(QStringLiteral(":/wexaftp/128.png")));
    setDockOptions(QMainWindow::AnimatedDocks | QMainWindow::AllowTabbedDocks);

    m_view = new QWidget(this);
    m_view->setObjectName(QStringLiteral("59648"));
    auto* viewLayout = new QVBoxLayout(m_view);
    viewLayout->setContentsMargins(0, 0, 0, 0);
    setCentralWidget(m_view);

    statusBar()->setObjectName(QStringLiteral("59393"));
    m_statusPane = new QLabel(statusBar());
    m_statusPane->setObjectName(QStringLiteral("StatusPane"));
    m_statusPane->setTextFormat(Qt::PlainText);
    statusBar()->addWidget(m_statusPane, 1);

    m_treeBar = new CExtControlBar2(QString(), this, kTreeBarId);
    addDockWidget(Qt::LeftDockWidgetArea, m_treeBar);
    m_tree = new CTreeCtrl2(m_treeBar);
    m_tree->setObjectName(QString::number(kTreeBarId));
    m_treeBar->setWidget(m_tree);
    resizeDocks({m_treeBar}, {200}, Qt::Horizontal);

    m_pageHost = new COptionsPageDialog(m_view);
    viewLayout->addWidget(m_pageHost);
    m_pageHost->Command = [this](int id) { OnCommand(id); };

    m_tree->SelectionChanging = [this](QTreeWidgetItem* from, QTreeWidgetItem* to) { return OnSelChanging(from, to); };
    m_tree->SelectionChanged = [this](QTreeWidgetItem* item) { ShowItemPage(item); };
    m_tree->ContextMenu = [this](QTreeWidgetItem* item, const QPoint& point) { OnTreeContextMenu(item, point); };
    m_tree->ItemExpanding = [this](QTreeWidgetItem* item) { return OnItemExpanding(item); };

    // After the tree bar exists and has its object name, because restoreState finds dock widgets
    // by that name.
    LoadWindowState();

    connect(&m_timer, &QTimer::timeout, this, &COptionsFrm::UpdateButtonState);
    m_timer.start(kButtonTimerMs);
    // A zero interval fires whenever the event loop has no other events waiting, so input and
    // painting get their turn between batches.
    m_fillTimer.setInterval(0);
    connect(&m_fillTimer, &QTimer::timeout, this, &COptionsFrm::FillPending);
    // Fitted once the tree settled: added, renamed or expanded items.
    m_fitTimer.setSingleShot(true);
    m_fitTimer.setInterval(0);
    connect(&m_fitTimer, &QTimer::timeout, this, &COptionsFrm::FitTreeBar);
    // Starting the single-shot timer again only restarts it, so a burst of insertions ends in one
    // fit.
    auto fitLater = [this] { m_fitTimer.start(); };
    connect(m_tree->model(), &QAbstractItemModel::rowsInserted, this, fitLater);
    connect(m_tree->model(), &QAbstractItemModel::dataChanged, this, fitLater);
    connect(m_tree, &QTreeWidget::itemExpanded, this, fitLater);
    // A click on the selected node whose page could not be shown (a
    // cancelled login) tries again.
    // Looked at on the next turn: a refused selection is put back first.
    connect(m_tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* clicked) {
        // The item may be deleted before the queued call runs. The persistent index notices that,
        // where a plain pointer would dangle.
        const QPersistentModelIndex index(m_tree->IndexOf(clicked));
        QMetaObject::invokeMethod(
            this,
            [this, index] {
                QTreeWidgetItem* item = index.isValid() ? m_tree->ItemAt(index) : nullptr;
                if (item && item == m_tree->GetSelectedItem() && !requestwait::IsWaiting() &&
                    FindPageOfItem(item) != m_pageHost->GetCurrentPage())
                    ShowItemPage(item);
            },
            Qt::QueuedConnection);
    });
    requestwait::Install(this, m_pageHost);
}

void COptionsFrm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    m_fitTimer.start();
}

// Widens the docked tree bar until the names fit; it does not narrow it, and it stops at half the
// window. With a bar of 200, a viewport of 180 and a hidden scroll bar of 16, around is 36. Names
// of 250 then ask for 290, while names of 600 ask for 640 and get 500 in a window 1000 wide.
void COptionsFrm::FitTreeBar() {
    if (!isVisible() || !m_treeBar->isVisible() || m_treeBar->isFloating()) return;
    const int names = m_tree->NamesWidth();
    if (names <= 0) return;
    const int scrollBar = m_tree->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_tree);
    // What the bar adds around the tree's names: frames, margins, a scroll bar.
    const int around = m_treeBar->width() - m_tree->viewport()->width() +
                       (m_tree->verticalScrollBar()->isVisible() ? 0 : scrollBar);
    const int wanted = std::min(names + around + 4, width() / 2);
    if (wanted > m_treeBar->width()) resizeDocks({m_treeBar}, {wanted}, Qt::Horizontal);
}

COptionsFrm::~COptionsFrm() {
    requestwait::Uninstall(this);
    *m_self = nullptr;
    m_timer.stop();
    m_fillTimer.stop();
    m_fills.clear();
    // The tree is a child widget, destroyed by the base class after this frame's members. Its
    // items change the selection as they go, and these callbacks would then reach a frame that no
    // longer exists.
    m_tree->SelectionChanging = nullptr;
    m_tree->SelectionChanged = nullptr;
    m_tree->ItemExpanding = nullptr;
    ClearEntries();
}

void COptionsFrm::SetImageResolver(std::function<QIcon(int)> resolver) {
    ImageResolver() = std::move(resolver);
}

QIcon COptionsFrm::ResolveImage(int image) {
    // -1 stands for no icon and is not passed to the resolver.
    if (image == -1) return QIcon();
    return ImageResolver() ? ImageResolver()(image) : ShellImage(image);
}

QString COptionsFrm::GetStatusText() const {
    return m_statusPane->text();
}

void COptionsFrm::SetStatusText(const QString& text) {
    m_statusPane->setText(text);
}

bool COptionsFrm::OnBarCloseClicked(QDockWidget*) {
    return false;
}

// Adds the blank child that makes a node expandable, or a blank top-level item if parent is null.
// With an entry it is listed in the maps with a null page. Without one it is unlisted, which is
// how RefreshItem marks a failed load, and DeleteItem leaves it in place.
QTreeWidgetItem* COptionsFrm::InsertPlaceholder(QTreeWidgetItem* parent, bool withEntry) {
    auto* placeholder = new QTreeWidgetItem();
    if (parent) {
        parent->addChild(placeholder);
    } else {
        m_tree->addTopLevelItem(placeholder);
    }
    if (withEntry) AddEntry(placeholder, nullptr);
    return placeholder;
}

void COptionsFrm::AddEntry(QTreeWidgetItem* item, const COptionsPagePtr& page) {
    const uint64_t key = m_nextEntry++;
    // Keys only grow: each goes in at the end.
    m_items.emplace_hint(m_items.end(), key, CItemEntry{item, page, page.get()});
    m_itemIndex.emplace(item, key);
    if (!page) return;
    // The first item of a page is the one its lookups find.
    const auto [indexed, inserted] = m_pageIndex.try_emplace(page.get(), item);
    // The index is keyed by the page's address, and a destroyed page can leave its key behind for
    // a new page allocated at the same place. The old item is therefore kept only if its entry
    // still belongs to this very page.
    if (!inserted) {
        const CItemEntry* other = EntryOf(indexed->second);
        if (!other || other->Page.lock() != page) indexed->second = item;
    }
}

void COptionsFrm::ReserveEntries(size_t more) {
    // At least doubled: a list that comes in pieces rehashes a few times,
    // not once a piece.
    const auto grow = [more](auto& index) {
        // With 1000 entries and no room for 200 more, this reserves 2000 rather than 1200.
        const size_t needed = index.size() + more;
        if (static_cast<double>(needed) > static_cast<double>(index.bucket_count()) * index.max_load_factor())
            index.reserve(std::max(needed, 2 * index.size()));
    };
    grow(m_itemIndex);
    grow(m_pageIndex);
}

void COptionsFrm::RemoveEntry(QTreeWidgetItem* item) {
    const auto it = m_itemIndex.find(item);
    if (it == m_itemIndex.end()) return;
    const auto entry = m_items.find(it->second);
    if (entry != m_items.end()) {
        // Key is the page's address as stored by AddEntry, so the index entry is found even when
        // the page itself is gone. It is erased only if it points to this item, since another item
        // may stand for the same page.
        const auto indexed = m_pageIndex.find(entry->second.Key);
        if (indexed != m_pageIndex.end() && indexed->second == item) m_pageIndex.erase(indexed);
        m_items.erase(entry);
    }
    m_itemIndex.erase(it);
}

void COptionsFrm::ClearEntries() {
    m_items.clear();
    m_itemIndex.clear();
    m_pageIndex.clear();
}

// The pointer returned stays good only until the entry is removed, so it is not to be kept across
// calls that change the tree.
const COptionsFrm::CItemEntry* COptionsFrm::EntryOf(QTreeWidgetItem* item) const {
    const auto it = m_itemIndex.find(item);
    if (it == m_itemIndex.end()) return nullptr;
    const auto entry = m_items.find(it->second);
    return entry == m_items.end() ? nullptr : &entry->second;
}

// An item is a placeholder if its text is blank and no live page stands behind it. A page with an
// empty name is therefore not mistaken for one.
bool COptionsFrm::IsPlaceholder(QTreeWidgetItem* item) const {
    if (!item || !item->text(0).isEmpty()) return false;
    const CItemEntry* entry = EntryOf(item);
    return !entry || !entry->Page.lock();
}

bool COptionsFrm::HasPlaceholderChild(QTreeWidgetItem* item) const {
    // Placeholders go in after the children were deleted, so looking at the first child is enough.
    return item && item->childCount() > 0 && IsPlaceholder(item->child(0));
}

// Drops the fills and map entries of an item and everything below it, but deletes no item; callers
// do that next. A key left behind could match a new item allocated at the same address.
void COptionsFrm::ForgetSubtree(QTreeWidgetItem* item) {
    for (int i = 0; i < item->childCount(); ++i) ForgetSubtree(item->child(i));
    CancelFill(item);
    RemoveEntry(item);
}

// Removes every child, unlisted placeholders included, which DeleteItem would keep. A null item
// empties the whole tree.
void COptionsFrm::DeleteChildItems(QTreeWidgetItem* item) {
    CTreeCtrl2::CUpdateGuard guard(*m_tree);
    if (item) {
        CancelFill(item);
        // Taken out in one step: one by one, each removal searches its parent.
        const QList<QTreeWidgetItem*> children = item->takeChildren();
        for (QTreeWidgetItem* child : children) {
            ForgetSubtree(child);
            delete child;
        }
    } else {
        m_fills.clear();
        ClearEntries();
        m_tree->clear();
    }
}

void COptionsFrm::DeleteItem(QTreeWidgetItem* item, bool childrenOnly) {
    if (!item) return;
    // An item not listed in the maps is ignored. The pointer is only compared here, so one that
    // was already deleted and forgotten does no harm.
    if (!m_itemIndex.count(item)) return;
    // The guard ends after the items are deleted, so a selection that moved is reported only once
    // the tree is whole again.
    CTreeCtrl2::CUpdateGuard guard(*m_tree);
    CancelFill(item);
    // Unlisted children (placeholders without an entry) stay.
    const QList<QTreeWidgetItem*> children = item->takeChildren();
    QList<QTreeWidgetItem*> kept;
    for (QTreeWidgetItem* child : children) {
        if (!m_itemIndex.count(child)) {
            kept.push_back(child);
            continue;
        }
        ForgetSubtree(child);
        delete child;
    }
    if (!kept.isEmpty()) item->addChildren(kept);
    if (!childrenOnly) {
        ForgetSubtree(item);
        delete item;
    }
}

void COptionsFrm::ExpandItem(QTreeWidgetItem* item, bool expand) {
    // The guard keeps OnItemExpanded from asking ItemExpanding, which would start loading the
    // children again.
    CTreeCtrl2::CUpdateGuard guard(*m_tree);
    item->setExpanded(expand);
}

// Lists a node's children anew; a null item with a dead page stands for the root and takes
// GetCategoryList. If loading fails, a placeholder is left so that the node can be opened again,
// and the result is false. On success the first kFirstBatch children are added here and the rest
// are left to FillPending.
bool COptionsFrm::RefreshItem(QTreeWidgetItem* item, const COptionsPageWeak& page) {
    CTreeCtrl2::CUpdateGuard guard(*m_tree);
    if (item) {
        DeleteItem(item, true);
    } else {
        m_fills.clear();
        ClearEntries();
        m_tree->clear();
    }
    COptionsPageList children;
    const COptionsPagePtr live = page.lock();
    // The first children of a long list, taken while the rest is read.
    COptionsPageList early;
    uint64_t earlySerial = 0;
    if (!live) {
        if (item) {
            LogAssertion("COptionsFrm::RefreshItem Page");
            return false;
        }
        children = GetCategoryList();
    } else {
        // The taker refers to this call's own state: it goes with the call,
        // however the call ends.
        struct CTakerScope {
            IOptionsPage& Page;
            std::function<void(const COptionsPageList&)> Outer;
            ~CTakerScope() { Page.AddLoadedChildren = std::move(Outer); }
        } scope{*live, std::exchange(live->AddLoadedChildren, nullptr)};
        // The root has no item for early children to hang on, so the taker stays empty for it.
        if (item)
            live->AddLoadedChildren = [this, item, &early, &earlySerial](const COptionsPageList& pages) {
                TakeEarlyChildren(item, pages, early, earlySerial);
            };
        const bool loaded = live->LoadChildren(children);
        if (!loaded) {
            DeleteChildItems(item);
            InsertPlaceholder(item, false);
            return false;
        }
    }
    if (!early.empty()) {
        // The rest follows the children taken, unless the list came anew.
        const auto fill = m_fills.find(item);
        // The early children may stay only if their fill was not replaced and the full list begins
        // with exactly those pages. With 200 taken early and 1000 in the list, the last 800 are
        // appended and the fill is closed. Otherwise everything is deleted below and added from
        // the full list.
        if (fill != m_fills.end() && fill->second.Serial == earlySerial && children.size() >= early.size() &&
            std::equal(early.begin(), early.end(), children.begin())) {
            CPendingFill& pending = fill->second;
            pending.Pages.insert(pending.Pages.end(), children.begin() + static_cast<std::ptrdiff_t>(early.size()),
                                 children.end());
            pending.Open = false;
            m_fillTimer.start();
            ExpandItem(item, true);
            UpdateShownChildList(item);
            return true;
        }
    }
    DeleteChildItems(item);
    size_t added = 0;
    for (; added < children.size(); ++added) {
        // Only children below an item are split into batches; the root's categories all go in at
        // once.
        if (item && added == kFirstBatch) break;
        const COptionsPagePtr& child = children[added];
        if (!child) continue;
        bool ok = true;
        // A page that loads its children when added calls RefreshItem again from in here, for its
        // own item.
        AddPage(item, child, &ok);
        if (!ok) {
            DeleteChildItems(item);
            InsertPlaceholder(item, false);
            return false;
        }
    }
    if (added < children.size()) {
        // Has to come before the next line, which moves the list away and with it the size.
        ReserveEntries(children.size() - added);
        m_fills[item] = CPendingFill{std::move(children), added, ++m_fillSerial};
        m_fillTimer.start();
    }
    if (item) ExpandItem(item, true);
    UpdateShownChildList(item);
    return true;
}

// Receives pages from inside LoadChildren while the rest of the list is still being read. The
// first call that brings pages clears the node and opens a fill; later calls append to it.
// FillPending turns the pages into items if the load runs an event loop.
void COptionsFrm::TakeEarlyChildren(QTreeWidgetItem* item, const COptionsPageList& pages, COptionsPageList& early,
                                    uint64_t& serial) {
    if (pages.empty()) return;
    if (early.empty()) {
        // The placeholder goes; the children come in batches as they are read.
        DeleteChildItems(item);
        serial = ++m_fillSerial;
        // The last value marks the fill as open: it is kept when it runs out of pages, because
        // more may follow.
        m_fills[item] = CPendingFill{{}, 0, serial, true};
        ExpandItem(item, true);
    }
    // Recorded even if the fill was dropped, since RefreshItem compares early with the full list
    // afterwards.
    early.insert(early.end(), pages.begin(), pages.end());
    const auto fill = m_fills.find(item);
    if (fill == m_fills.end() || fill->second.Serial != serial) return;  // dropped meanwhile
    ReserveEntries(pages.size());
    fill->second.Pages.insert(fill->second.Pages.end(), pages.begin(), pages.end());
    m_fillTimer.start();
}

void COptionsFrm::CancelFill(QTreeWidgetItem* item) {
    // Erasing a missing key does nothing, so this may be called for items without a fill.
    m_fills.erase(item);
    if (m_fills.empty()) m_fillTimer.stop();
}

// Adds children of one waiting node for about kBatchMs, then returns to the event loop; the timer
// calls it again until no fill has work. Items are collected in batch, inserted together by
// addBatch, and only then are the children of those pages listed that want it at once.
void COptionsFrm::FillPending() {
    if (m_fills.empty()) {
        m_fillTimer.stop();
        return;
    }
    // A page added below may wait for a request, and its event loop runs this timer.
    if (m_filling) return;
    // A fill whose list is still being read may have nothing to add yet;
    // the next pages it takes start the timer again.
    const auto ready = std::find_if(m_fills.begin(), m_fills.end(), [](const auto& fill) {
        return !fill.second.Open || fill.second.Next < fill.second.Pages.size();
    });
    if (ready == m_fills.end()) {
        m_fillTimer.stop();
        return;
    }
    m_filling = true;
    // A shared_ptr made with a deleter runs it even for a null pointer, so m_filling is cleared on
    // every return. It is declared before the guard and so ends after it: the selection report at
    // the guard's end still finds m_filling set.
    const std::shared_ptr<void> done(nullptr, [this](void*) { m_filling = false; });
    CTreeCtrl2::CUpdateGuard guard(*m_tree);
    QElapsedTimer clock;
    clock.start();
    QTreeWidgetItem* parent = ready->first;
    const uint64_t serial = ready->second.Serial;
    // The serial tells this fill from a newer one for the same item. The parent may have been
    // deleted, so it is only compared as a key here.
    const auto stillPending = [this, parent, serial] {
        const auto it = m_fills.find(parent);
        return it != m_fills.end() && it->second.Serial == serial;
    };
    QList<QTreeWidgetItem*> batch;
    // Pages that list their children when added do so once their items are
    // in the tree: the batch goes in with one insertion, not one per page.
    std::vector<std::pair<QTreeWidgetItem*, COptionsPagePtr>> loads;
    const auto addBatch = [&]() -> bool {
        if (!batch.isEmpty()) parent->addChildren(batch);
        batch.clear();
        for (const auto& [item, page] : loads) {
            // A page's request may have replaced this fill meanwhile.
            if (!stillPending()) return false;
            // An earlier page's request may have removed this item; the pointer is checked against
            // the index before it is used.
            if (!m_itemIndex.count(item)) continue;
            const bool ok = page->RefreshChildren();
            if (!stillPending()) return false;
            if (!ok) {
                // One child that cannot be listed gives up the whole node: the children go, their
                // fill with them, and a placeholder lets the user try again.
                DeleteChildItems(parent);
                InsertPlaceholder(parent, false);
                return false;
            }
            if (m_itemIndex.count(item)) ExpandItem(item, true);
        }
        loads.clear();
        return true;
    };
    // Listing a page's children costs about twice as much as making its
    // item: a batch of such pages stops making items at a third of its time.
    while (clock.elapsed() < (loads.empty() ? kBatchMs : kBatchMs / 3)) {
        // Looked up on each turn instead of keeping an iterator, which would dangle once the fill
        // is erased.
        const auto it = m_fills.find(parent);
        if (it == m_fills.end()) return;
        CPendingFill& fill = it->second;
        if (fill.Next >= fill.Pages.size()) {
            // An open fill has only run out for now. What was collected is added after the loop,
            // and the fill stays for the pages still to come.
            if (fill.Open) break;
            if (!addBatch()) return;
            CancelFill(parent);
            UpdateShownChildList(parent);
            return;
        }
        const COptionsPagePtr page = fill.Pages[fill.Next++];
        if (!page) continue;
        if (!page->LoadChildrenOnAdd()) {
            batch.push_back(MakeItem(parent, page));
            continue;
        }
        // Without a placeholder, because addBatch lists the real children right after the
        // insertion.
        QTreeWidgetItem* item = MakeItem(parent, page, false);
        batch.push_back(item);
        loads.emplace_back(item, page);
    }
    if (!addBatch()) return;
    UpdateShownChildList(parent);
}

// Gives the page its ways to change the tree. The callbacks look the item up by page on each call,
// as items are replaced when the tree is rebuilt. They hold the page weakly: a strong pointer
// stored inside the page itself would keep it alive for good.
void COptionsFrm::InstallCallbacks(QTreeWidgetItem*, const COptionsPagePtr& page) {
    // Pages outlive the frame at shut-down: their callbacks then do nothing.
    const std::shared_ptr<COptionsFrm*> self = m_self;
    const COptionsPageWeak weak(page);
    page->RemoveFromTree = [self, weak] {
        if (!*self) return;
        QTreeWidgetItem* item = (*self)->FindItemOfPage(weak);
        if (!item) return;
        // Read before the item is deleted on the next line.
        const QString name = item->text(0);
        (*self)->DeleteItem(item, false);
        // The status bar tells the latest action, not the save before it.
        (*self)->SetStatusText(Format("Removed %s", {name}));
    };
    page->AddSibling = [self, weak](const COptionsPagePtr& newPage) {
        if (*self) (*self)->AddSiblingPage(weak, newPage);
    };
    page->AddChild = [self, weak](const COptionsPagePtr& newPage) {
        if (*self) (*self)->AddChildPage(weak, newPage);
    };
    page->SetTreeText = [self, weak](const plib::TString& text) {
        if (!*self) return;
        if (QTreeWidgetItem* item = (*self)->FindItemOfPage(weak)) item->setText(0, ToQString(text));
    };
    page->RefreshChildren = [self, weak]() -> bool {
        if (!*self) return false;
        QTreeWidgetItem* item = (*self)->FindItemOfPage(weak);
        return item && (*self)->RefreshItem(item, weak);
    };
    page->InvalidateAll = [self] {
        if (*self) (*self)->InvalidateAllPages();
    };
    page->CollapseAndReset = [self, weak] {
        if (*self) (*self)->CollapsePage(weak);
    };
    page->ShowStatusText = [self](const plib::TString& text) {
        if (*self) (*self)->SetStatusText(ToQString(text));
    };
}

// Adds one page below parent, or at the top level if parent is null. A page that loads its
// children on adding may fail to do so: success is then false, but the item is in the tree and is
// returned. A null page gives null and leaves success true.
QTreeWidgetItem* COptionsFrm::AddPage(QTreeWidgetItem* parent, const COptionsPagePtr& page, bool* success) {
    if (success) *success = true;
    if (!page) return nullptr;
    CTreeCtrl2::CUpdateGuard guard(*m_tree);
    if (page->LoadChildrenOnAdd()) {
        auto* item = new QTreeWidgetItem();
        item->setText(0, ToQString(page->GetName()));
        if (parent) {
            parent->addChild(item);
        } else {
            m_tree->addTopLevelItem(item);
        }
        InstallCallbacks(item, page);
        if (!page->Parent.lock()) page->Parent = FindPageOfItem(parent);
        item->setIcon(0, ResolveImage(page->GetImage()));
        // Before RefreshChildren, whose callback finds the item through these maps and returns
        // false without an entry.
        AddEntry(item, page);
        const bool ok = page->RefreshChildren();
        ExpandItem(item, true);
        if (success) *success = ok;
        return item;
    }
    QTreeWidgetItem* item = MakeItem(parent, page);
    if (parent) {
        parent->addChild(item);
    } else {
        m_tree->addTopLevelItem(item);
    }
    return item;
}

// Makes and registers an item but leaves the insertion to the caller, so that FillPending can put
// in a whole batch at once.
QTreeWidgetItem* COptionsFrm::MakeItem(QTreeWidgetItem* parent, const COptionsPagePtr& page, bool withPlaceholder) {
    auto* item = new QTreeWidgetItem();
    item->setText(0, ToQString(page->GetName()));
    InstallCallbacks(item, page);
    if (!page->Parent.lock()) page->Parent = FindPageOfItem(parent);
    item->setIcon(0, ResolveImage(page->GetImage()));
    AddEntry(item, page);
    if (withPlaceholder) InsertPlaceholder(item, true);
    return item;
}

QTreeWidgetItem* COptionsFrm::FindItemOfPage(const COptionsPageWeak& page) const {
    const COptionsPagePtr live = page.lock();
    if (!live) return nullptr;
    const auto it = m_pageIndex.find(live.get());
    if (it == m_pageIndex.end()) return nullptr;
    const CItemEntry* entry = EntryOf(it->second);
    // The address alone proves nothing once a page was destroyed and another took its place. The
    // entry's own page has to be the one asked for.
    return entry && entry->Page.lock() == live ? entry->Item : nullptr;
}

COptionsPagePtr COptionsFrm::FindPageOfItem(QTreeWidgetItem* item) const {
    // A null item stands for the selected one, here as in ShowItemPage.
    if (!item) item = m_tree->GetSelectedItem();
    if (!item) return nullptr;
    const CItemEntry* entry = EntryOf(item);
    return entry ? entry->Page.lock() : nullptr;
}

void COptionsFrm::ShowItemPage(QTreeWidgetItem* item) {
    if (!item) item = m_tree->GetSelectedItem();
    const COptionsPagePtr page = FindPageOfItem(item);
    if (page && !page->LoadChildrenOnAdd() && HasPlaceholderChild(item)) {
        // If the children cannot be loaded, the page shown before stays. The selected node and the
        // shown page then differ, which is what the click handler and OnReset look for to try
        // again.
        if (!page->RefreshChildren || !page->RefreshChildren()) return;
    }
    // Looked up again, since loading the children may have changed the tree. With nothing selected
    // this is null and empties the page area.
    m_pageHost->ShowPage(FindPageOfItem(item));
    if (page && page->ListsChildren() && item) FillChildList(item, page);
    m_tree->setFocus(Qt::OtherFocusReason);
}

bool COptionsFrm::IsListedChild(QTreeWidgetItem* child) const {
    if (IsPlaceholder(child)) return false;
    const CItemEntry* entry = EntryOf(child);
    return entry && entry->Page.lock();
}

void COptionsFrm::UpdateShownChildList(QTreeWidgetItem* changed) {
    const COptionsPagePtr& shown = m_pageHost->GetCurrentPage();
    if (!shown || !shown->ListsChildren()) return;
    QTreeWidgetItem* item = FindItemOfPage(shown);
    if (!item) return;
    // Each child added by a fill in batches refreshes itself; the end of its
    // batch updates the list once.
    if (changed && changed != item && changed->parent() == item && m_fills.count(item)) return;
    FillChildList(item, shown);
}

// Passes the node's name, the first names and the full count to its form. With 800 children in the
// tree and 400 of 1200 pages still waiting, the loop counts 500, the remaining items add 300 and
// the fill adds 400, so total is 1200.
void COptionsFrm::FillChildList(QTreeWidgetItem* item, const COptionsPagePtr& page) {
    auto* form = qobject_cast<CChildListForm*>(page->GetPageWindow());
    if (!form) return;
    QStringList names;
    qsizetype total = 0;
    // Called after every batch of a long fill: only the listed names are
    // looked at; past them every child is a page's own item (a placeholder
    // stands alone under a node not listed yet).
    const int count = item->childCount();
    int i = 0;
    for (; i < count && names.size() < CChildListForm::kMaxListed; ++i) {
        QTreeWidgetItem* child = item->child(i);
        if (!IsListedChild(child)) continue;
        ++total;
        names << child->text(0);
    }
    total += count - i;
    // Children still being added in batches count too.
    const auto fill = m_fills.find(item);
    if (fill != m_fills.end()) total += static_cast<qsizetype>(fill->second.Pages.size() - fill->second.Next);
    form->SetEntries(item->text(0), names, total);
    const COptionsPageWeak weak(page);
    form->Activated = [this, weak](int row) {
        // The node's item is looked up again: the tree may have been rebuilt.
        QTreeWidgetItem* item = FindItemOfPage(weak);
        if (!item) return;
        // The row counts listed children only, just as names was filled. A row past the last child
        // selects nothing.
        int seen = -1;
        for (int i = 0; i < item->childCount(); ++i) {
            QTreeWidgetItem* child = item->child(i);
            if (!IsListedChild(child)) continue;
            if (++seen == row) {
                item->setExpanded(true);
                m_tree->setCurrentItem(child);
                return;
            }
        }
    };
}

bool COptionsFrm::OnSelChanging(QTreeWidgetItem*, QTreeWidgetItem*) {
    // The page that asked stays until its answer is in.
    if (requestwait::IsWaiting()) return false;
    const COptionsPagePtr& shown = m_pageHost->GetCurrentPage();
    // Only a page that still has an item is asked. One removed from the tree can no longer hold
    // the selection back.
    if (shown && FindItemOfPage(shown)) return shown->CanLeave();
    return true;
}

// Loads the children the first time a node is opened. False makes the tree close the node again;
// that happens while a request is waiting or when loading fails.
bool COptionsFrm::OnItemExpanding(QTreeWidgetItem* item) {
    if (requestwait::IsWaiting()) return false;
    if (!HasPlaceholderChild(item)) return true;
    const COptionsPagePtr page = FindPageOfItem(item);
    if (!page || !page->RefreshChildren) return false;
    if (!page->RefreshChildren()) return false;
    // Shows the selected node's page, which need not belong to the node being expanded.
    ShowItemPage(nullptr);
    return true;
}

void COptionsFrm::CollapsePage(const COptionsPageWeak& page) {
    // Done before the children go. With nothing selected, ShowItemPage empties the page area.
    m_tree->SelectItem(nullptr);
    ShowItemPage(nullptr);
    QTreeWidgetItem* item = FindItemOfPage(page);
    if (!item) return;
    CTreeCtrl2::CUpdateGuard guard(*m_tree);
    ExpandItem(item, false);
    DeleteItem(item, true);
    // The fresh placeholder makes the next opening of the node load its children again.
    InsertPlaceholder(item, true);
}

void COptionsFrm::AddSiblingPage(const COptionsPageWeak& page, const COptionsPagePtr& newPage) {
    QTreeWidgetItem* item = FindItemOfPage(page);
    // Without an item for the page, or for a page at the top level, the new one goes to the top
    // level.
    QTreeWidgetItem* added = AddPage(item ? item->parent() : nullptr, newPage);
    if (added) m_tree->SelectItem(added);
}

void COptionsFrm::AddChildPage(const COptionsPageWeak& page, const COptionsPagePtr& newPage) {
    QTreeWidgetItem* added = AddPage(FindItemOfPage(page), newPage);
    if (added) m_tree->SelectItem(added);
}

void COptionsFrm::InvalidateAllPages() {
    for (const auto& [key, entry] : m_items) {
        // Only marks the pages. ShowPage reloads each one when it is next shown, and not while it
        // has unsaved edits.
        if (const COptionsPagePtr page = entry.Page.lock()) page->ReloadPending = true;
    }
}

COptionsPageList COptionsFrm::GetModifiedPages() const {
    // Only pages that were shown have forms: those few are looked up rather
    // than 100,000 users walked every 750 ms.
    std::vector<std::pair<uint64_t, COptionsPagePtr>> shown;
    // These raw pointers serve only as lookup keys until the weak pointer in the entry yields the
    // same live page. Pages that are not in this frame's tree drop out on the way.
    for (IOptionsPage* raw : IOptionsPage::PagesGivenWindows()) {
        const auto item = m_pageIndex.find(raw);
        if (item == m_pageIndex.end()) continue;
        const auto key = m_itemIndex.find(item->second);
        if (key == m_itemIndex.end()) continue;
        const auto entry = m_items.find(key->second);
        if (entry == m_items.end()) continue;
        COptionsPagePtr page = entry->second.Page.lock();
        if (page && page.get() == raw && page->HasPageWindow()) shown.emplace_back(key->second, std::move(page));
    }
    // Keys grow with every AddEntry, so the pages come out in the order their items were made.
    // Saving and the names in messages follow that order.
    std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    COptionsPageList out;
    for (const auto& [key, page] : shown) {
        if (page->IsModified()) out.push_back(page);
    }
    return out;
}

QStringList COptionsFrm::NamesOf(const COptionsPageList& pages) {
    QStringList names;
    for (const auto& page : pages) names << ToQString(page->GetName());
    return names;
}

// Called by the timer every kButtonTimerMs, and directly after saving or reloading so that the
// buttons do not lag behind.
void COptionsFrm::UpdateButtonState() {
    const QStringList names = NamesOf(GetModifiedPages());
    const bool modified = !names.isEmpty();
    QPushButton* apply = m_pageHost->GetButton(4);
    QPushButton* reset = m_pageHost->GetButton(3);
    apply->setEnabled(modified);
    reset->setText(Translate(modified ? "Reset" : "Reload"));
    apply->setToolTip(Format("Save changes to %s.", {JoinNames(names)}));
    reset->setToolTip(Translate(modified ? "Reset all changes and reload the current page." : "Reload the current page."));
}

void COptionsFrm::OnCommand(int id) {
    switch (id) {
        // OK does the same as Apply, and Cancel below the same as Reset.
        case 1:
        case 4:
            SaveAll();
            break;
        case 2:
        case 3:
            OnReset();
            break;
        default:
            break;
    }
}

void COptionsFrm::OnReset() {
    QStringList names;
    const COptionsPagePtr shown = m_pageHost->GetCurrentPage();
    // The selected node's page could not be shown (a cancelled login): Reload
    // asks again instead of reloading another page.
    if (QTreeWidgetItem* selected = m_tree->GetSelectedItem(); selected && FindPageOfItem(selected) != shown) {
        ShowItemPage(selected);
        return;
    }
    if (shown && shown->HasPageWindow()) {
        // Reloaded before the modified pages are gathered, so if this clears its edits it is not
        // reloaded and named a second time.
        shown->Reload();
        names << ToQString(shown->GetName());
    }
    for (const auto& page : GetModifiedPages()) {
        page->Reload();
        names << ToQString(page->GetName());
    }
    if (names.isEmpty()) return;
    SetStatusText(Format("Settings for %s were reloaded", {JoinNames(names)}));
    UpdateButtonState();
}

bool COptionsFrm::SaveAll() {
    CWaitCursor wait;
    QStringList saved;
    // Every page is tried: one that cannot be saved keeps its own edits and
    // costs no other page its edits.
    COptionsPagePtr failed;
    for (const auto& page : GetModifiedPages()) {
        if (!page->Save()) {
            // Only the first failure is kept. Its node is selected below and named in the status
            // bar, while the loop goes on with the other pages.
            if (!failed) failed = page;
            continue;
        }
        saved << ToQString(page->GetName());
    }
    if (failed) {
        if (QTreeWidgetItem* item = FindItemOfPage(failed)) m_tree->SelectItem(item);
        SetStatusText(Format("Could not update settings for %s", {ToQString(failed->GetName())}));
        UpdateButtonState();
        return false;
    }
    SetStatusText(saved.isEmpty() ? Translate("No options updated as nothing was changed")
                                  : Format("Updated settings for %s", {JoinNames(saved)}));
    UpdateButtonState();
    return true;
}

std::unique_ptr<QMenu> COptionsFrm::CreateContextMenu(const CMenuEntryList& entries) {
    auto menu = std::make_unique<QMenu>(this);
    menu->setToolTipsVisible(true);
    for (size_t i = 0; i < entries.size(); ++i) {
        // Separators take a number too, so that an id leads straight back to its entry. In a menu
        // of command, separator, command, the last has kFirstMenuCommand + 2, and
        // RunContextCommand gets index 2 from it.
        const int id = kFirstMenuCommand + static_cast<int>(i);
        QAction* action = nullptr;
        if (entries[i].IsSeparator()) {
            action = menu->addSeparator();
        } else {
            action = menu->addAction(ToQString(entries[i].Text));
            action->setToolTip(ToQString(entries[i].Hint));
            action->setStatusTip(ToQString(entries[i].Hint));
        }
        action->setData(id);
        action->setObjectName(QString::number(id));
    }
    return menu;
}

void COptionsFrm::RunContextCommand(const CMenuEntryList& entries, int commandId) {
    const int index = commandId - kFirstMenuCommand;
    if (index < 0 || static_cast<size_t>(index) >= entries.size()) {
        LogAssertion("COptionsFrm::OnTreeContextMenu ResultCmdId < Entries.size()");
        return;
    }
    if (entries[static_cast<size_t>(index)].Handler) entries[static_cast<size_t>(index)].Handler();
}

void COptionsFrm::OnTreeContextMenu(QTreeWidgetItem* item, const QPoint& screenPoint) {
    const COptionsPagePtr page = FindPageOfItem(item);
    // A copy, so the handlers outlive both the menu and changes to the page. Without a page the
    // root menu is used.
    const CMenuEntryList entries = page ? page->GetContextMenuEntries() : m_rootMenuEntries;
    if (entries.empty()) return;
    std::unique_ptr<QMenu> menu = CreateContextMenu(entries);
    QAction* chosen = menu->exec(screenPoint);
    if (!chosen) return;
    const int id = chosen->data().toInt();
    // The menu is gone before the handler runs, which may delete items or open dialogs.
    menu.reset();
    RunContextCommand(entries, id);
}

// closeEvent reads the result by button order: 0 is Save, 1 is Close anyway, and anything else
// keeps the window open.
int COptionsFrm::AskToSaveBeforeClose(const QStringList& names) {
    plib::CTaskDialog dialog;
    dialog.SetMainInstruction(FromQString(Translate("Save changes")))
        .SetContent(FromQString(Format(
            "The following pages have been modified but not saved: \r\n%s.\r\n\r\nDo you want to commit your changes?",
            {JoinNames(names)})))
        .SetMainIcon(plib::TD_WARNING_ICON)
        .AddDefaultButton(FromQString(Translate("Save\nSave all changes.")))
        .AddButton(FromQString(Translate("Close anyway\nAbandon all changes and just close the window.")), false, false)
        .AddCancelButton(FromQString(Translate("Cancel\nDo not close the window and continue editing.")));
    return dialog.DoModal();
}

void COptionsFrm::closeEvent(QCloseEvent* event) {
    const QStringList names = NamesOf(GetModifiedPages());
    if (!names.isEmpty()) {
        switch (AskToSaveBeforeClose(names)) {
            case 0:
                SaveAll();
                event->ignore();
                return;
            case 1:
                break;
            default:
                event->ignore();
                return;
        }
    }
    // Reached only when the window really closes; a cancelled close writes nothing.
    SaveWindowState();
    event->accept();
}

void COptionsFrm::SaveWindowState() {
    const QByteArray geometry = saveGeometry();
    const QByteArray state = saveState();
    plib::Registry::WriteValue(kProfileKey, "WindowPlacement", plib::Registry::REG_BINARY, geometry.constData(),
                               static_cast<uint32_t>(geometry.size()));
    plib::Registry::WriteValue(kProfileKey, "BarState", plib::Registry::REG_BINARY, state.constData(),
                               static_cast<uint32_t>(state.size()));
}

namespace {

QByteArray ReadBinary(const char* name) {
    uint32_t type = 0, size = 0;
    // The first call passes no buffer and only asks for type and size. A value that is missing, of
    // another type, empty or above 1,048,576 bytes counts as not stored.
    if (!plib::Registry::ReadValue(COptionsFrm::kProfileKey, name, &type, nullptr, &size) ||
        type != plib::Registry::REG_BINARY || size == 0 || size > (1u << 20))
        return {};
    QByteArray data(static_cast<qsizetype>(size), '\0');
    if (!plib::Registry::ReadValue(COptionsFrm::kProfileKey, name, &type, data.data(), &size)) return {};
    // Cut to the size the second call reported, in case the value became shorter in between.
    data.resize(static_cast<qsizetype>(size));
    return data;
}

}  // namespace

void COptionsFrm::LoadWindowState() {
    const QByteArray geometry = ReadBinary("WindowPlacement");
    const QByteArray state = ReadBinary("BarState");
    if (!geometry.isEmpty()) restoreGeometry(geometry);
    // Without a stored layout, or with one that Qt rejects, the tree bar goes back to the left
    // side.
    if (state.isEmpty() || !restoreState(state)) {
        addDockWidget(Qt::LeftDockWidgetArea, m_treeBar);
    }
    // A tree bar closed in an earlier run would leave no way to the pages.
    m_treeBar->show();
}
