/*
 * Builds and edits the table grids of the pages, and shows their context menus. The functions keep
 * no state of their own: whether a row is read-only or a header is stored in its cells under data
 * roles, written by MakeRowReadOnly and AppendHeaderRow. IsRowEditable reads the read-only mark
 * back, and RemoveSelectedEditableRows relies on it to spare such rows.
 */
#include "admin/pages/EntryGrid.h"

#include <algorithm>
#include <set>

#include <QAbstractItemView>
#include <QHeaderView>
#include <QMenu>

#include "admin/shell/kit/ControlIds.h"

namespace entrygrid {

QTableWidget* CreateGrid(QWidget* parent, int id, const QStringList& titles, bool stretchAll) {
    auto* grid = new QTableWidget(0, static_cast<int>(titles.size()), parent);
    plib::SetControlId(grid, id);
    grid->setHorizontalHeaderLabels(titles);
    for (int c = 0; c < titles.size(); ++c) {
        grid->horizontalHeader()->setSectionResizeMode(
            c, stretchAll || c == 0 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    }
    grid->verticalHeader()->hide();
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // With this policy a right click only emits customContextMenuRequested; the caller has to
    // connect it to get a menu.
    grid->setContextMenuPolicy(Qt::CustomContextMenu);
    return grid;
}

// Only ever widens a column: with a width of 80, a title needing 60 and cells needing 120, a
// column of 100 grows to 120 and one of 150 stays. Stretched columns are left alone, since the
// header sets their width.
void FitColumn(QTableWidget* grid, int column, int width) {
    QHeaderView* header = grid->horizontalHeader();
    if (column < 0 || column >= grid->columnCount() || header->sectionResizeMode(column) == QHeaderView::Stretch) return;
    // A cell widget (a combo box) is no content the header measures itself.
    header->setSectionResizeMode(column, QHeaderView::Interactive);
    // The cast is needed because QTableView makes sizeHintForColumn protected, while it is public
    // in the base class.
    const int needed = std::max({width, header->sectionSizeHint(column),
                                 static_cast<const QAbstractItemView*>(grid)->sizeHintForColumn(column)});
    if (header->sectionSize(column) < needed) header->resizeSection(column, needed);
}

int FindColumn(const QTableWidget* grid, const QString& title) {
    for (int c = 0; c < grid->columnCount(); ++c) {
        const QTableWidgetItem* header = grid->horizontalHeaderItem(c);
        if (header && header->text() == title) return c;
    }
    return -1;
}

int InsertRow(QTableWidget* grid, int position) {
    // Any position outside the grid appends: with 3 rows, both -1 and 7 give row 3.
    const int row = position < 0 || position > grid->rowCount() ? grid->rowCount() : position;
    grid->insertRow(row);
    return row;
}

QTableWidgetItem* SetCell(QTableWidget* grid, int row, int column, const QString& text) {
    // A column of -1, as FindColumn returns for an unknown title, is ignored here and reads as
    // empty text in CellText.
    if (column < 0) return nullptr;
    auto* item = new QTableWidgetItem(text);
    // The grid takes ownership and deletes the cell's previous item, along with any read-only or
    // header mark on it.
    grid->setItem(row, column, item);
    return item;
}

QString CellText(const QTableWidget* grid, int row, int column) {
    const QTableWidgetItem* item = column < 0 ? nullptr : grid->item(row, column);
    return item ? item->text() : QString();
}

void MakeRowReadOnly(QTableWidget* grid, int row) {
    const QBrush grey = grid->palette().brush(QPalette::Disabled, QPalette::Text);
    for (int c = 0; c < grid->columnCount(); ++c) {
        QTableWidgetItem* item = grid->item(row, c);
        // A cell without an item would still open for editing, so an empty one is created to carry
        // the flags.
        if (!item) item = SetCell(grid, row, c, QString());
        item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        item->setForeground(grey);
        item->setData(kReadOnlyRole, true);
    }
}

int AppendHeaderRow(QTableWidget* grid, const QString& text) {
    const int row = InsertRow(grid, -1);
    QTableWidgetItem* item = SetCell(grid, row, 0, text);
    QFont bold = item->font();
    bold.setWeight(QFont::Bold);
    item->setFont(bold);
    item->setData(kHeaderRole, true);
    MakeRowReadOnly(grid, row);
    // Qt rejects a span of a single cell with a warning, so a one-column grid gets none.
    if (grid->columnCount() > 1) grid->setSpan(row, 0, 1, grid->columnCount());
    return row;
}

bool IsRowEditable(const QTableWidget* grid, int row) {
    // The first column speaks for the whole row; a row with no item there counts as editable.
    const QTableWidgetItem* first = grid->item(row, 0);
    return !first || !first->data(kReadOnlyRole).toBool();
}

std::vector<int> SelectedRows(const QTableWidget* grid) {
    // Each selected cell yields an index, so the set reduces them to one number per row, in
    // ascending order. Callers that remove rows walk the result backwards.
    std::set<int> rows;
    for (const QModelIndex& index : grid->selectionModel()->selectedIndexes()) rows.insert(index.row());
    return std::vector<int>(rows.begin(), rows.end());
}

void RemoveSelectedEditableRows(QTableWidget* grid) {
    std::vector<int> rows = SelectedRows(grid);
    // Going forwards, removing row 1 would turn a selected row 3 into row 2.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (IsRowEditable(grid, *it)) grid->removeRow(*it);
    }
    grid->viewport()->repaint();
}

void Clear(QTableWidget* grid) {
    grid->clearSpans();
    grid->setRowCount(0);
}

void ShowMenu(QWidget* owner, const CMenuEntryList& entries, const QPoint& globalPosition) {
    if (entries.empty()) return;
    QMenu menu(owner);
    for (const CMenuEntry& entry : entries) {
        if (entry.IsSeparator()) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(ToQString(entry.Text));
        action->setStatusTip(ToQString(entry.Hint));
        auto handler = entry.Handler;
        // The handler runs while exec is still open, so its work is done before ShowMenu returns.
        QObject::connect(action, &QAction::triggered, owner, [handler] { handler(); });
    }
    menu.exec(globalPosition);
}

}  // namespace entrygrid
