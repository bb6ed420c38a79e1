/*
 * Sorts the rows of a tree widget by one column and removes rows from it. A header click goes
 * through SetSortOrder, which stores column and direction and runs SortFrom from the invisible
 * root; SortOrderUpdate repeats that with the stored pair. Qt's own sorting is off, so a row added
 * later stays where it was put until one of them runs.
 */
#include "admin/shell/TreeGrid.h"

#include <algorithm>
#include <vector>

#include <QHeaderView>
#include <QSet>

namespace {

// Pre-order, depth first; the node itself is not included.
void CollectRows(QTreeWidgetItem* node, std::vector<QTreeWidgetItem*>& out) {
    for (int i = 0; i < node->childCount(); ++i) {
        out.push_back(node->child(i));
        CollectRows(node->child(i), out);
    }
}

// Values that QVariant can order are compared as such, so the number 9 comes before 10. An
// unordered pair falls back to text, where "10" comes before "9".
bool Less(const QTreeWidgetItem* a, const QTreeWidgetItem* b, int column) {
    const QVariant x = a->data(column, Qt::DisplayRole), y = b->data(column, Qt::DisplayRole);
    const QPartialOrdering order = QVariant::compare(x, y);
    if (order == QPartialOrdering::Unordered) return x.toString() < y.toString();
    return order == QPartialOrdering::Less;
}

}  // namespace

CExtTreeGridWnd2::CExtTreeGridWnd2(QWidget* parent) : QTreeWidget(parent) {
    setSortingEnabled(false);  // the order is kept by this class
    header()->setSectionsClickable(true);
    header()->setSortIndicatorShown(true);
    connect(header(), &QHeaderView::sectionClicked, this, &CExtTreeGridWnd2::OnHeaderClicked);
}

void CExtTreeGridWnd2::OnHeaderClicked(int column) {
    const Qt::SortOrder order =
        column == m_sortColumn && m_sortOrder == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    SetSortOrder(column, order);
}

bool CExtTreeGridWnd2::SetSortOrder(int column, Qt::SortOrder order, bool sortColumns, bool redraw) {
    if (sortColumns || column < 0 || column >= columnCount()) return false;
    m_sortColumn = column;
    m_sortOrder = order;
    header()->setSortIndicator(column, order);
    SortFrom(invisibleRootItem());
    if (redraw) viewport()->update();
    return true;
}

bool CExtTreeGridWnd2::SortOrderUpdate() {
    if (m_sortColumn < 0) return false;
    SortFrom(invisibleRootItem());
    return true;
}

void CExtTreeGridWnd2::SortFrom(QTreeWidgetItem* node) {
    if (node->childCount() > 1) {
        // Taking the rows out forgets which were expanded and selected.
        std::vector<QTreeWidgetItem*> rows;
        // The whole subtree is recorded, not just the direct children, because the rows below a
        // removed child lose their state with it.
        CollectRows(node, rows);
        QSet<QTreeWidgetItem*> expanded, selected;
        for (QTreeWidgetItem* row : rows) {
            if (row->isExpanded()) expanded.insert(row);
            if (row->isSelected()) selected.insert(row);
        }
        QTreeWidgetItem* current = currentItem();
        QList<QTreeWidgetItem*> children = node->takeChildren();
        const int column = m_sortColumn;
        std::stable_sort(children.begin(), children.end(), [column, this](QTreeWidgetItem* a, QTreeWidgetItem* b) {
            // Descending order swaps the arguments instead of negating the result. Equal rows are
            // then "not less" both ways, as stable_sort requires, and keep their relative order.
            return m_sortOrder == Qt::AscendingOrder ? Less(a, b, column) : Less(b, a, column);
        });
        node->addChildren(children);
        for (QTreeWidgetItem* row : expanded) row->setExpanded(true);
        for (QTreeWidgetItem* row : selected) row->setSelected(true);
        if (current && rows.end() != std::find(rows.begin(), rows.end(), current))
            setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
    }
    for (int i = 0; i < node->childCount(); ++i) {
        if (node->child(i)->childCount() >= 2) SortFrom(node->child(i));
    }
}

void TreeGridRemoveAllItems(QTreeWidget* grid) {
    std::vector<QTreeWidgetItem*> rows;
    CollectRows(grid->invisibleRootItem(), rows);
    // Deleting a row also deletes its children, so a parent deleted first would leave dangling
    // pointers further on in the list.
    std::reverse(rows.begin(), rows.end());  // every row after all of its descendants
    for (QTreeWidgetItem* row : rows) delete row;
}

int TreeGridRemoveItem(QTreeWidget* grid, QTreeWidgetItem* item) {
    if (!item) return 0;
    std::vector<QTreeWidgetItem*> rows;
    CollectRows(grid->invisibleRootItem(), rows);
    // Only pointer values are compared; item is not read before it has been found in the grid.
    if (std::find(rows.begin(), rows.end(), item) == rows.end()) return 0;
    delete item;
    return 1;
}
