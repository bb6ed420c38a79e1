// The sorted tree grid and its two row removals.
#include <QHeaderView>
#include <QtTest>

#include "admin/shell/TreeGrid.h"
#include "admin/shell/tests/TestPages.h"

namespace {

// While null, rows go unrecorded. It points to a local list of the removals test, so it must be
// null again before that list is gone.
QStringList* g_destroyed = nullptr;

// A row that notes when it goes.
class CRow : public QTreeWidgetItem {
public:
    explicit CRow(const QString& text) : QTreeWidgetItem(QStringList{text}) {}
    // Runs before the base destructor, which deletes the children. Plainly deleting a parent would
    // therefore note the parent ahead of its children; the order checked in removals arises only
    // if children are deleted first.
    ~CRow() override {
        if (g_destroyed) *g_destroyed << text(0);
    }
};

// The parent takes ownership of the row; the returned pointer is just for reference.
CRow* Add(QTreeWidgetItem* parent, const QString& text) {
    auto* row = new CRow(text);
    parent->addChild(row);
    return row;
}

// Lists the direct children in their current order and does not go deeper.
QStringList Texts(QTreeWidgetItem* node) {
    QStringList out;
    for (int i = 0; i < node->childCount(); ++i) out << node->child(i)->text(0);
    return out;
}

}  // namespace

class TreeGridTest : public QObject {
    Q_OBJECT

private slots:
    void headerClickSortsEveryLevelWithTwoOrMoreRows() {
        CExtTreeGridWnd2 grid;
        grid.setColumnCount(1);
        QTreeWidgetItem* root = grid.invisibleRootItem();
        CRow* b = Add(root, "b");
        Add(root, "c");
        CRow* a = Add(root, "a");
        Add(b, "b3");
        Add(b, "b1");
        Add(b, "b2");
        CRow* single = Add(a, "a-single");  // one child: not descended into
        Add(single, "z");
        Add(single, "y");
        b->setExpanded(true);
        grid.show();
        QCOMPARE(grid.SetSortOrder(0, Qt::AscendingOrder, true), false);  // columns are never sorted

        // Emits the header's signal by hand, which has the effect of a click without needing mouse
        // positions.
        grid.header()->sectionClicked(0);
        QCOMPARE(Texts(root), (QStringList{"a", "b", "c"}));
        QCOMPARE(Texts(b), (QStringList{"b1", "b2", "b3"}));
        QCOMPARE(Texts(single), (QStringList{"z", "y"}));  // below a single child the order stays
        QVERIFY(b->isExpanded());
        QCOMPARE(grid.GetSortOrder(), Qt::AscendingOrder);

        grid.header()->sectionClicked(0);  // again: the other way
        QCOMPARE(Texts(root), (QStringList{"c", "b", "a"}));
        QCOMPARE(Texts(b), (QStringList{"b3", "b2", "b1"}));

        // Rows added later take their place at the next update.
        Add(root, "d");
        // Applies the last chosen order again without turning it round. That order is descending,
        // so "d", added at the end, moves to the front.
        QVERIFY(grid.SortOrderUpdate());
        QCOMPARE(Texts(root), (QStringList{"d", "c", "b", "a"}));
    }

    void removals() {
        QStringList destroyed;
        g_destroyed = &destroyed;
        CExtTreeGridWnd2 grid;
        TreeGridRemoveAllItems(&grid);  // empty: nothing happens
        QCOMPARE(grid.topLevelItemCount(), 0);
        QTreeWidgetItem* root = grid.invisibleRootItem();
        CRow* p = Add(root, "p");
        CRow* c = Add(p, "c");
        Add(c, "g1");
        Add(c, "g2");
        CRow* q = Add(root, "q");
        TreeGridRemoveAllItems(&grid);
        QCOMPARE(grid.topLevelItemCount(), 0);
        // Every row goes after its descendants.
        QVERIFY(destroyed.indexOf("g1") < destroyed.indexOf("c"));
        QVERIFY(destroyed.indexOf("g2") < destroyed.indexOf("c"));
        QVERIFY(destroyed.indexOf("c") < destroyed.indexOf("p"));
        // This count also backs the comparisons above: indexOf gives -1 for a missing row, which
        // would pass as "earlier". Five entries account for p, c, g1, g2 and q.
        QCOMPARE(destroyed.size(), 5);
        (void)q;

        CRow* r = Add(root, "r");
        CRow* s = Add(r, "s");
        // Lives on the stack and was never added to the grid, so the removal must return 0 and
        // must not delete it.
        QTreeWidgetItem outside(QStringList{"outside"});
        QCOMPARE(TreeGridRemoveItem(&grid, &outside), 0);
        QCOMPARE(TreeGridRemoveItem(&grid, s), 1);
        QCOMPARE(r->childCount(), 0);
        QCOMPARE(TreeGridRemoveItem(&grid, s), 0);  // already removed
        QCOMPARE(TreeGridRemoveItem(&grid, r), 1);
        QCOMPARE(grid.topLevelItemCount(), 0);
        g_destroyed = nullptr;
    }
};

int main(int argc, char** argv) {
    // Declared ahead of the application so that the folders are redirected before it starts and
    // removed after it ends.
    CTestFolders folders;
    QApplication app(argc, argv);
    TreeGridTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "TreeGridTest.moc"
