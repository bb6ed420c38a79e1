#pragma once
// What the ACL grids attach to their rows, the grid icons of users and
// groups, and the nesting redraw lock.
#include <memory>
#include <vector>

#include <QMetaType>
#include <QSplitter>

#include "admin/dialogs/AclModel.h"

class QTableWidget;
class QTableWidgetItem;
class QWidget;

// Row data: one object shared by every cell of a row, telling what the row
// stands for.
class IGridCellData {
public:
    virtual ~IGridCellData() = default;
};

template <class T>
class CGridCellData : public IGridCellData {
public:
    explicit CGridCellData(const T& value) : Value(value) {}
    T Value;
};

using CGridCellDataPtr = std::shared_ptr<IGridCellData>;
Q_DECLARE_METATYPE(CGridCellDataPtr)

// The item roles the ACL grids use.
enum : int {
    kGridRowDataRole = 0x0100 + 40,   // CGridCellDataPtr
    kGridIconIndexRole = 0x0100 + 41, // int: index of the cell's icon in the grid's icon list
    kGridReadOnlyRole = 0x0100 + 42,  // bool: a cell that must not change
};

// Stores one new CGridCellData<T>(value) in every existing cell of the row
// (-1: the last row).
template <class T>
void AttachRowData(QTableWidget* grid, const T& value, int row = -1);
void AttachRowDataPtr(QTableWidget* grid, const CGridCellDataPtr& data, int row);

// The T of a cell's row data; null when the cell has none or another kind.
template <class T>
T* GetCellData(const QTableWidgetItem* cell);
CGridCellDataPtr GetRowDataPtr(const QTableWidgetItem* cell);

// The T of every selected cell that has one, in selection order.
template <class T>
std::vector<T*> GetSelectedRowData(QTableWidget* grid);

// The index of a bitmap resource's icon in the grid's icon list, loaded
// once per grid and id (144 user, 164 group).
int GetGridIcon(QTableWidget* grid, int resourceId);
// Shows the icon of that index in the cell and remembers the index.
void SetCellIcon(QTableWidget* grid, QTableWidgetItem* cell, int index);
int GetCellIcon(const QTableWidgetItem* cell);

// Nesting redraw lock: the first lock of a visible window stops its
// painting; the last unlock repaints it. One count per window, process-wide.
class CRedrawLock {
public:
    explicit CRedrawLock(QWidget* window);
    ~CRedrawLock();
    CRedrawLock(const CRedrawLock&) = delete;
    CRedrawLock& operator=(const CRedrawLock&) = delete;

    // The live locks of a window (tests).
    static int GetLockCount(const QWidget* window);

private:
    QWidget* m_window;
    bool m_turnedOff = false;
};

// The caption of the ACL grids' name column (translated); the grids find
// the column by it.
plib::TString GetNameColumnTitle();

// Two resizable columns in one row over the whole of the host: the left
// pane at an ideal width of 500 pixels, never below 50.
class CExtSplitterWnd2 : public QSplitter {
public:
    CExtSplitterWnd2() : QSplitter(Qt::Horizontal) {}
    // Fills parent (a layout of its own is made when it has none).
    bool Create(QWidget* parent);
    // The column windows: 0xE900 left, 0xE901 right.
    void SetPanes(QWidget* left, QWidget* right);
};

// ---- templates --------------------------------------------------------------

template <class T>
void AttachRowData(QTableWidget* grid, const T& value, int row) {
    AttachRowDataPtr(grid, std::make_shared<CGridCellData<T>>(value), row);
}

template <class T>
T* GetCellData(const QTableWidgetItem* cell) {
    auto* data = dynamic_cast<CGridCellData<T>*>(GetRowDataPtr(cell).get());
    return data ? &data->Value : nullptr;
}

std::vector<QTableWidgetItem*> GetSelectedCells(QTableWidget* grid);

template <class T>
std::vector<T*> GetSelectedRowData(QTableWidget* grid) {
    std::vector<T*> out;
    for (QTableWidgetItem* cell : GetSelectedCells(grid))
        if (T* value = GetCellData<T>(cell)) out.push_back(value);
    return out;
}
