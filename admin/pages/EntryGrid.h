#pragma once
// The entry grids of the restriction and SITE command pages: a table whose
// rows are the record's own entries (editable) or entries the server sent
// as inherited, under a bold header row per source (read-only, grey).
// The row's kind travels with its first cell, in user roles.
#include <functional>

#include <QPoint>
#include <QStringList>
#include <QTableWidget>

#include "admin/shell/OptionsPage.h"
#include "admin/shell/kit/ProfUISDlg.h"

namespace entrygrid {

constexpr int kReadOnlyRole = Qt::UserRole + 1;
constexpr int kHeaderRole = Qt::UserRole + 2;

// Columns get the titles in order; the first stretches when stretchAll is
// false, all of them share the width when it is true.
QTableWidget* CreateGrid(QWidget* parent, int id, const QStringList& titles, bool stretchAll);
// The column whose title is the text; -1 when there is none.
// Widens a column that does not stretch to hold its texts, its title and a
// cell widget of the given width.
void FitColumn(QTableWidget* grid, int column, int width = 0);
int FindColumn(const QTableWidget* grid, const QString& title);
// Inserts an empty row at the position (-1: at the end); answers its index.
int InsertRow(QTableWidget* grid, int position);
QTableWidgetItem* SetCell(QTableWidget* grid, int row, int column, const QString& text);
QString CellText(const QTableWidget* grid, int row, int column);
// Every cell of the row becomes read-only and grey.
void MakeRowReadOnly(QTableWidget* grid, int row);
// A bold, grey, read-only row with the text across all columns.
int AppendHeaderRow(QTableWidget* grid, const QString& text);
bool IsRowEditable(const QTableWidget* grid, int row);
// Rows that have a selected cell, in ascending order.
std::vector<int> SelectedRows(const QTableWidget* grid);
// Removes the selected editable rows, last first.
void RemoveSelectedEditableRows(QTableWidget* grid);
void Clear(QTableWidget* grid);
// Shows the entries as a popup menu at the global position.
void ShowMenu(QWidget* owner, const CMenuEntryList& entries, const QPoint& globalPosition);

}  // namespace entrygrid

// A page's form: button clicks (by control id) go to the handler.
class CPageForm : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame> {
public:
    using CExtNCW::CExtNCW;
    std::function<bool(int)> CommandHandler;
    bool OnCommand(int id) override { return CommandHandler ? CommandHandler(id) : false; }
};
