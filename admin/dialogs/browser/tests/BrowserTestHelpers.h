// Small helpers the file browser's window tests share: finding and
// selecting rows of a pane's grid, and pictures for people to look at.
#pragma once

#include <QItemSelectionModel>
#include <QString>
#include <QStringList>
#include <QTableWidget>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <filesystem>

#include "admin/dialogs/browser/FileBrowserDialog.h"

namespace browsertest {

inline int FindRow(QTableWidget* grid, const QString& text, int column = 0) {
    for (int row = 0; row < grid->rowCount(); ++row)
        if (grid->item(row, column) && grid->item(row, column)->text() == text) return row;
    return -1;
}

// Selects exactly the rows of these names (fails the test when one is missing).
inline void Select(CFileBrowserDialog& pane, const QStringList& names) {
    QTableWidget* grid = pane.GetGrid();
    grid->clearSelection();
    for (const QString& name : names) {
        const int row = FindRow(grid, name);
        QVERIFY2(row >= 0, qPrintable(name));
        grid->selectionModel()->select(grid->model()->index(row, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    QCOMPARE(grid->selectionModel()->selectedRows().size(), names.size());
}

// Saved only when WEXA_SCREENSHOT_DIR names a folder (the Xvfb runs).
inline void Picture(QWidget* widget, const char* name) {
    const char* dir = std::getenv("WEXA_SCREENSHOT_DIR");
    if (!dir) return;
    std::filesystem::create_directories(dir);
    QTest::qWait(200);
    QVERIFY(widget->grab().save(QString(dir) + "/" + name));
}

}  // namespace browsertest
