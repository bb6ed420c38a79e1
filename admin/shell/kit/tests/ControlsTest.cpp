// The shared small controls on real widgets.
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QStringListModel>
#include <QTest>
#include <QVBoxLayout>

#include "admin/shell/kit/Controls.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/tests/KitTestSupport.h"

using plib::TString;
using kittest::Q;

// Checks the small shared controls on live widgets: version texts, the icon list, the
// auto-complete source, the image combo box with its tip, and the frame that takes over a
// control's scroll bars. Qt Test calls the private slots one after another in the order they are
// declared. A slot builds its own objects on the stack or under a local window, so nothing is
// handed on to the next one. The exception is the combo tip window, reached through static
// functions and shared by the boxes that exist at the time.
class ControlsTest : public QObject {
    Q_OBJECT
private slots:
    void versionTextAndEmptyText();
    void iconListEntries();
    void autoCompleteEnumeration();
    void autoCompleteRebind();
    void comboImagesAndBookmarks();
    void comboTipOnlyForCutTexts();
    void comboTipWindowGoesWithTheLastBox();
    void scrollFrameHostsTheControl();
};

void ControlsTest::versionTextAndEmptyText() {
    struct Row {
        plib::CVersionInfo v;
        // All four parts must be zero to give "Unknown"; a single 1 in the last place already
        // gives numbers. Parts are stored unsigned but printed as signed 32-bit values, so
        // 4294967295 comes out as -1.
        const char* text;
    } rows[] = {{{1, 2, 3, 4}, "1.2.3.4"}, {{0, 0, 0, 0}, "Unknown"}, {{0, 0, 0, 1}, "0.0.0.1"},
                {{4294967295u, 0, 0, 0}, "-1.0.0.0"}};
    for (const Row& r : rows) QCOMPARE(Q(plib::VersionText(r.v)), QString(r.text));
    QVERIFY(IsEmptyText(TString()));
    QVERIFY(!IsEmptyText(TString(" ")));
}

void ControlsTest::iconListEntries() {
    CIconListBox list;
    list.resize(200, 300);
    // An empty list still has a column of 10 pixels, the margin that is added to the widest icon
    // later.
    QCOMPARE(list.IconColumnWidth(), 10);
    QPixmap pm(16, 16);
    pm.fill(Qt::red);
    QPixmap big(24, 24);
    big.fill(Qt::blue);
    list.AddItem(QIcon(pm), TString("Administration"));
    list.AddItem(QIcon(big), TString("Two\nlines"));
    list.show();
    QCOMPARE(list.count(), 2);
    QCOMPARE(list.item(0)->text(), QString());  // the records hold the texts
    QCOMPARE(Q(list.Item(1)->text), QString("Two\nlines"));
    // The widest icon sets the column for all rows: 24 + 10 = 34, although the first icon is only
    // 16 wide.
    QCOMPARE(list.IconColumnWidth(), 34);
    QFontMetrics fm(list.font());
    int twoLines = fm.boundingRect(QRect(0, 0, 1000, 1000), 0, "Two\nlines").height();
    // A row is as high as the taller of its icon and its text, plus 8. Line breaks in the text
    // count, so this row may outgrow its 24 pixel icon.
    QCOMPARE(list.visualItemRect(list.item(1)).height(), std::max(24, twoLines) + 8);
    QCOMPARE(list.visualItemRect(list.item(0)).height(), std::max(16, fm.height()) + 8);
    list.RemoveAll();
    QCOMPARE(list.count(), 0);
    QCOMPARE(list.ItemCount(), 0);
    QCOMPARE(list.IconColumnWidth(), 10);
}

void ControlsTest::autoCompleteEnumeration() {
    QLineEdit edit;
    CCustomAutoComplete source(&edit);
    QVERIFY(source.IsActive());
    source.AddString(TString("/home/ftp"));
    source.AddString(TString("/home/web"));
    std::vector<TString> out;
    uint32_t fetched = 99;
    QCOMPARE(source.Next(5, out, &fetched), 1);  // S_FALSE: fewer than asked
    QCOMPARE(fetched, 2u);
    QCOMPARE(out.size(), size_t(2));
    // The call above used up both strings, so without the reset the next one would find nothing.
    source.Reset();
    out.clear();
    QCOMPARE(source.Next(0, out, &fetched), 0);  // zero asks for one
    QCOMPARE(fetched, 1u);
    // The clone takes over the current position: one string has been fetched, so its first is
    // "/home/web". It is not bound to the edit and therefore not active.
    auto clone = source.Clone();
    out.clear();
    QCOMPARE(clone->Next(1, out, nullptr), 0);
    QCOMPARE(Q(out[0]), QString("/home/web"));
    QVERIFY(!clone->IsActive());
    // Skipping more than is left returns 1 and stops at the end, so the following Next fetches 0.
    QCOMPARE(source.Skip(5), 1);
    out.clear();
    QCOMPARE(source.Next(1, out, &fetched), 1);
    QCOMPARE(fetched, 0u);
    // The edit's completer offers the strings.
    QCOMPARE(edit.completer(), source.Completer());
    auto* model = qobject_cast<QStringListModel*>(source.Completer()->model());
    QCOMPARE(model->stringList(), (QStringList{"/home/ftp", "/home/web"}));
}

void ControlsTest::autoCompleteRebind() {
    QLineEdit edit;
    CCustomAutoComplete source(&edit);
    source.AddString(TString("a"));
    // Rebinding drops the strings but keeps the source attached to the edit, which is why Enable
    // then reports false.
    source.Rebind();
    QVERIFY(source.Strings().empty());
    QVERIFY(source.IsActive());
    QCOMPARE(edit.completer(), source.Completer());
    QVERIFY(!source.Enable());  // already active
}

void ControlsTest::comboImagesAndBookmarks() {
    CExtComboBoxEx combo;
    std::vector<QIcon> images;
    combo.SetImageList(&images);
    QPixmap pm(16, 16);
    pm.fill(Qt::yellow);
    QCOMPARE(combo.AddStringWithIcon(TString("Desktop"), QIcon(pm)), 0);
    QCOMPARE(combo.AddBookmarkString(TString("/pub")), 1);
    combo.addItem("plain");
    // Image numbers start at 1, since 0 means an entry without an image; the first image added to
    // the empty list is number 1.
    QCOMPARE(combo.ItemImage(0), 1);
    QCOMPARE(combo.ItemImage(1), 2);
    QCOMPARE(combo.ItemImage(2), 0);
    QCOMPARE(images.size(), size_t(2));
    QVERIFY(!combo.itemIcon(1).isNull());
}

void ControlsTest::comboTipOnlyForCutTexts() {
    QWidget window;
    auto* combo = new CExtComboBoxEx(&window);
    combo->setGeometry(10, 10, 120, 24);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QFontMetrics fm(CExtComboBoxEx::TipFont());
    QString fits = "ab";
    // One pixel wider than the short text, so that it just fits and no tip may appear.
    QRect rect(0, 0, fm.horizontalAdvance(fits) + 1, 20);
    QVERIFY(!combo->ShowTipFor(combo, fits, rect, true));
    QVERIFY(!CExtComboBoxEx::TipWindow()->isVisible());
    QString longer = "abcdefghijklmnopqrstuvwxyz";
    QVERIFY(combo->ShowTipFor(combo, longer, rect, true));
    QLabel* tip = CExtComboBoxEx::TipWindow();
    QVERIFY(tip->isVisible());
    QCOMPARE(tip->text(), longer);
    QCOMPARE(tip->height(), rect.height() + 4);  // the field's height, 2 pixels more on each side
    QVERIFY(tip->width() >= fm.horizontalAdvance(longer) + 4);
    // The tip starts 2 pixels left of and above the field, so its text can lie over the cut one.
    QCOMPARE(tip->pos(), combo->mapToGlobal(QPoint(-2, -2)));
}

void ControlsTest::comboTipWindowGoesWithTheLastBox() {
    auto* a = new CExtComboBoxEx;
    auto* b = new CExtComboBoxEx;
    // The guarded pointer turns null when the label is destroyed. This works only if no other box
    // is alive here, as the label lasts until the last box goes; a later box gets a new one.
    QPointer<QLabel> tip = CExtComboBoxEx::TipWindow();
    QVERIFY(tip);
    delete a;
    QVERIFY(tip);
    delete b;
    QVERIFY(tip.isNull());
    CExtComboBoxEx c;
    QVERIFY(CExtComboBoxEx::TipWindow());
}

void ControlsTest::scrollFrameHostsTheControl() {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* names = new QListWidget;
    plib::SetControlId(names, 1200);
    names->setFrameStyle(QFrame::Box | QFrame::Plain);
    layout->addWidget(names);
    window.resize(200, 150);
    // The list is moved into the frame's inner window and the frame takes its place, id and
    // border. Lookup by id 1200 must still return the list itself, not the frame.
    CSkinScrollWnd* frame = AttachSkinnedScrollBars(names);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(frame->LimitWindow()->objectName(), QString("LIMIT"));
    QCOMPARE(names->parentWidget(), frame->LimitWindow());
    QCOMPARE(frame->property("controlId").toInt(), 1200);
    QCOMPARE(plib::GetDlgItem(&window, 1200), static_cast<QWidget*>(names));
    QCOMPARE(frame->frameStyle(), int(QFrame::Box | QFrame::Plain));  // the border moved to the frame
    for (int i = 0; i < 3; ++i) names->addItem(QString("user%1").arg(i));
    // Lets pending events run so the bar can follow the three new rows.
    QTest::qWait(0);
    QVERIFY(!frame->VerticalBar()->isVisible() || frame->VerticalBar()->maximum() == 0);
    for (int i = 3; i < 200; ++i) names->addItem(QString("user%1").arg(i));
    QTRY_VERIFY(frame->VerticalBar()->isVisible());
    QVERIFY(frame->VerticalBar()->maximum() > 0);
    frame->VerticalBar()->setValue(frame->VerticalBar()->maximum());
    // With 200 rows and the bar at its end, the row at the top must be far down the list.
    QVERIFY(names->indexAt(QPoint(5, 5)).row() > 100);  // the bar scrolls the control
}

int main(int argc, char** argv) {
    // Runs before the application object and the tests are created.
    kittest::PrivateFolders();
    QApplication app(argc, argv);
    ControlsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ControlsTest.moc"
