/*
 * Gives the ACL grids what a plain table widget lacks: a typed record behind each row, user and
 * group icons, a redraw lock that can nest, and a two-pane splitter. Row records travel in item
 * data as shared pointers, which the header's templates wrap on the way in and cast back on the
 * way out. Icons and lock counts sit in process-wide maps keyed by the widget's pointer, and their
 * entries go when the grid is destroyed or its last lock ends.
 */
#include "admin/dialogs/AclGridSupport.h"

#include <map>
#include <mutex>

#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QTableWidget>
#include <QVBoxLayout>

#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"

using plib::TString;

// Only cells that already exist receive the pointer, so a row's items must be set before this
// call. A negative row means the last one; on a grid without rows it stays -1 and nothing is
// stored.
void AttachRowDataPtr(QTableWidget* grid, const CGridCellDataPtr& data, int row) {
    if (row < 0) row = grid->rowCount() - 1;
    if (row < 0 || row >= grid->rowCount()) return;
    for (int column = 0; column < grid->columnCount(); ++column) {
        if (QTableWidgetItem* cell = grid->item(row, column)) cell->setData(kGridRowDataRole, QVariant::fromValue(data));
    }
}

CGridCellDataPtr GetRowDataPtr(const QTableWidgetItem* cell) {
    if (!cell) return {};
    const QVariant v = cell->data(kGridRowDataRole);
    return v.canConvert<CGridCellDataPtr>() ? v.value<CGridCellDataPtr>() : CGridCellDataPtr();
}

std::vector<QTableWidgetItem*> GetSelectedCells(QTableWidget* grid) {
    std::vector<QTableWidgetItem*> out;
    for (QTableWidgetItem* cell : grid->selectedItems()) out.push_back(cell);
    return out;
}

namespace {

// Drawn once: a head and shoulders; a group shows two of them.
QIcon DrawPrincipalIcon(bool group) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    auto person = [&p](qreal x, const QColor& colour) {
        p.setPen(QPen(colour.darker(150), 0.8));
        p.setBrush(colour);
        p.drawEllipse(QRectF(x + 2.5, 1.5, 5, 5));
        p.drawRoundedRect(QRectF(x + 0.5, 7.5, 9, 7.5), 3, 3);
    };
    if (group) {
        // The rear figure is painted first so that the front one overlaps it.
        person(5.5, QColor(110, 160, 90));
        person(0.5, QColor(80, 130, 200));
    } else {
        person(3, QColor(80, 130, 200));
    }
    return QIcon(pixmap);
}

struct CGridIcons {
    std::map<const QTableWidget*, std::map<int, int>> indexes;  // per grid: resource id -> index
    std::map<const QTableWidget*, std::vector<QIcon>> icons;
};
CGridIcons& Icons() {
    static auto* icons = new CGridIcons();
    return *icons;
}

}  // namespace

// The index is a position in this grid's own list: the first id asked for gets 0, the next new id
// 1, and a repeated id its earlier number. The destroyed handler is connected only while the grid
// has no ids yet, hence once per grid, and it clears the key in case a later grid gets the same
// address.
int GetGridIcon(QTableWidget* grid, int resourceId) {
    CGridIcons& all = Icons();
    auto& ids = all.indexes[grid];
    auto it = ids.find(resourceId);
    if (it != ids.end()) return it->second;
    if (ids.empty()) {
        QObject::connect(grid, &QObject::destroyed, [grid] {
            Icons().indexes.erase(grid);
            Icons().icons.erase(grid);
        });
    }
    auto& list = all.icons[grid];
    list.push_back(DrawPrincipalIcon(resourceId == 164));
    const int index = static_cast<int>(list.size()) - 1;
    ids[resourceId] = index;
    return index;
}

// An index outside the list leaves the displayed icon alone but is still stored, so GetCellIcon
// returns it.
void SetCellIcon(QTableWidget* grid, QTableWidgetItem* cell, int index) {
    const auto& list = Icons().icons[grid];
    if (index >= 0 && index < static_cast<int>(list.size())) cell->setIcon(list[static_cast<size_t>(index)]);
    cell->setData(kGridIconIndexRole, index);
}

int GetCellIcon(const QTableWidgetItem* cell) {
    if (!cell) return -1;
    const QVariant v = cell->data(kGridIconIndexRole);
    return v.isValid() ? v.toInt() : -1;
}

namespace {
std::mutex g_redrawMutex;
std::map<const QWidget*, int>& RedrawCounts() {
    static auto* counts = new std::map<const QWidget*, int>();
    return *counts;
}
}  // namespace

CRedrawLock::CRedrawLock(QWidget* window) : m_window(window) {
    std::lock_guard<std::mutex> lock(g_redrawMutex);
    int& count = RedrawCounts()[window];
    // A window that is hidden at the first lock is counted, but its updates are left as they are.
    if (count++ == 0 && window->isVisible()) {
        window->setUpdatesEnabled(false);
        m_turnedOff = true;
    }
}

// Only the lock that raised the count from 0 to 1 can carry m_turnedOff, so nested locks must end
// in reverse order for the last one to switch painting on again.
CRedrawLock::~CRedrawLock() {
    std::lock_guard<std::mutex> lock(g_redrawMutex);
    auto it = RedrawCounts().find(m_window);
    if (it == RedrawCounts().end()) return;
    if (--it->second > 0) return;
    RedrawCounts().erase(it);
    if (m_turnedOff) {
        m_window->setUpdatesEnabled(true);
        m_window->update();
    }
}

int CRedrawLock::GetLockCount(const QWidget* window) {
    std::lock_guard<std::mutex> lock(g_redrawMutex);
    auto it = RedrawCounts().find(window);
    return it == RedrawCounts().end() ? 0 : it->second;
}

TString GetNameColumnTitle() { return Localization::TranslateText(TString(u"Name")); }

bool CExtSplitterWnd2::Create(QWidget* parent) {
    if (!parent) return false;
    QLayout* layout = parent->layout();
    if (!layout) {
        layout = new QVBoxLayout(parent);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    setParent(parent);
    layout->addWidget(this);
    setChildrenCollapsible(false);
    return true;
}

void CExtSplitterWnd2::SetPanes(QWidget* left, QWidget* right) {
    plib::SetControlId(left, 0xE900);
    plib::SetControlId(right, 0xE901);
    insertWidget(0, left);
    insertWidget(1, right);
    left->setMinimumWidth(50);
    setStretchFactor(0, 0);
    setStretchFactor(1, 1);
    // A width of 1200 gives 500 and 700; a width of 560 asks for 500 and the minimum of 100. Later
    // growth goes to the right pane because of the stretch factors.
    setSizes({500, qMax(width() - 500, 100)});
}
