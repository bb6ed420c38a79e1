#pragma once
// A tree grid whose rows keep the sort order chosen by a header click. Rows
// are sorted at the root and below every row with two or more children; a
// row with a single child is not descended into, so the levels below it keep
// their order.
#include <QTreeWidget>

class CExtTreeGridWnd2 : public QTreeWidget {
    Q_OBJECT
public:
    explicit CExtTreeGridWnd2(QWidget* parent = nullptr);

    // Only rows are sorted: sortColumns true is refused. Stores the order,
    // sorts the tree and repaints when asked to.
    bool SetSortOrder(int column, Qt::SortOrder order, bool sortColumns = false, bool redraw = true);
    // Sorts the tree again by the stored order (after rows were added).
    bool SortOrderUpdate();

    int GetSortColumn() const { return m_sortColumn; }
    Qt::SortOrder GetSortOrder() const { return m_sortOrder; }

private:
    void SortFrom(QTreeWidgetItem* node);
    void OnHeaderClicked(int column);

    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
};

// Every row, the last descendants first.
void TreeGridRemoveAllItems(QTreeWidget* grid);
// Removes one row (with its children) if it is in the grid; 1 when removed, 0 when not found.
int TreeGridRemoveItem(QTreeWidget* grid, QTreeWidgetItem* item);
