// The dialog base and the binding archive over a real page.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "admin/shell/kit/MfcArchive.h"
#include "admin/shell/kit/ProfUISDlg.h"
#include "admin/shell/kit/tests/KitTestSupport.h"
#include "platform/core/Logger.h"

using namespace plib;
using ProfuisDialogNs::CExtNCW;
using ProfuisDialogNs::NoFrame;
using kittest::Q;
using kittest::T;

namespace {

// Collects log lines.
class Capture : public ILogEntryWriter {
public:
    // Text and level are appended under one lock, so index i in lines and in levels belongs to the
    // same entry; missingControlIsLoggedAndSkipped relies on that.
    void WriteEntry(const CLogEntry& e) override {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(Q(e.text));
        levels.push_back(e.level);
    }
    std::mutex lock;
    QStringList lines;
    std::vector<int> levels;
};

// Ids that SetControlId gives the controls and Serialize uses to pair them with values. kMissing
// is given to no control, so looking it up must come back empty.
enum { kLimitCheck = 1127, kLimitEdit = 1130, kSpeedCheck = 1135, kSpeedEdit = 1136, kName = 1000, kFlag = 1001,
       kLonely = 1002, kAddress = 1003, kAddressCheck = 1004, kMissing = 4242 };

// A small page with real controls. The constructor builds them, Serialize ties them to the fields,
// and the tests drive the exchange through LoadControls and SaveControls. The class passes itself
// to the archive as a template argument.
struct LimitsPage : public CMfcArchive<LimitsPage, CExtNCW<NoFrame>> {
    // Log lines of the archive begin with this text: missingControlIsLoggedAndSkipped expects it
    // followed by "::Process Window". Change the two together.
    static constexpr const char* kArchiveName = "plib::CMfcArchive<class LimitsPage,class ProfuisDialogNs::CExtNCW>";
    // -1 means off: the check box is unticked and the edit disabled. Other values count as on,
    // negative ones included.
    int32_t limit = -1;
    int32_t speed = 250;
    TString name;
    bool flag = false;
    bool lonely = false;
    TString address;
    // Off by default, so that only the test which asks for it has a binding without a control.
    bool bindMissing = false;
    QStringList commands;

    LimitsPage() {
        auto* l = new QVBoxLayout(this);
        // The layout belongs to the page, so each widget added becomes the page's child and is
        // deleted with it.
        auto add = [&](QWidget* w, int id) {
            SetControlId(w, id);
            l->addWidget(w);
        };
        add(new QCheckBox("Limit maximum number of connections:"), kLimitCheck);
        add(new QLineEdit, kLimitEdit);
        add(new QCheckBox("Limit download speed:"), kSpeedCheck);
        add(new QLineEdit, kSpeedEdit);
        add(new QLineEdit, kName);
        add(new QCheckBox("Flag"), kFlag);
        add(new QCheckBox("Lonely"), kLonely);
        add(new QCheckBox("Bind to"), kAddressCheck);
        auto* combo = new QComboBox;
        combo->addItems({"10.0.0.1", "192.168.1.20"});
        add(combo, kAddress);
    }
    // One list of bindings serves both directions: LoadControls fills the controls from the
    // fields, SaveControls reads them back. The form with two ids ties a check box and a second
    // control to one value, the check box deciding whether the value is on.
    void Serialize() override {
        Process(kLimitCheck, kLimitEdit, limit);
        Process(kSpeedCheck, kSpeedEdit, speed);
        Process(kName, name);
        Process(kFlag, flag);
        Process(kLonely, lonely);
        Process(kAddressCheck, kAddress, address);
        if (bindMissing) Process(kMissing, name);
    }
    TString GetDefaultText(const void* value) override {
        // The field is recognised by its address, so only limit has a default, "100"; the other
        // values get an empty text.
        return value == &limit ? TString("100") : TString();
    }
    bool HandleCommand(int id) override {
        // Records the id and returns false. The page still enables and fills its edits after such
        // a return, as the ticking tests show.
        commands << QString::number(id);
        return false;
    }
    // Only 0 is refused; -1, the off state, passes.
    bool Validate() override { return limit != 0; }
};

// Gives null when the id belongs to another kind of widget. The tests use the result unchecked, so
// pass only ids of edits; the combo box at kAddress is fetched with its own cast.
QLineEdit* Edit(QWidget* page, int id) { return qobject_cast<QLineEdit*>(GetDlgItem(page, id)); }
QCheckBox* Check(QWidget* page, int id) { return qobject_cast<QCheckBox*>(GetDlgItem(page, id)); }

}  // namespace

// Each test makes its own page, so no value or control state carries over from one test to the
// next.
class DialogBaseArchiveTest : public QObject {
    Q_OBJECT
private slots:
    void valuesIntoControls();
    void controlsIntoValues_data();
    void controlsIntoValues();
    void tickingEnablesFillsAndFocuses();
    void tickingKeepsExistingText();
    void unboundCheckBoxOnlyReachesTheHandler();
    void lookupsInBothDirections();
    void missingControlIsLoggedAndSkipped();
    void okNeedsValidate();
    void embeddedPageLeavesShortcutsToTheMainWindow();
    void initialisationRunsOnceAndRoutesButtons();
    void toolTipsArePlainText();
};

void DialogBaseArchiveTest::valuesIntoControls() {
    LimitsPage page;
    page.limit = -1;
    page.speed = -5;  // not "off": only -1 is
    // Angle brackets must arrive in the edit unchanged; escaping is for tool tips only, see
    // toolTipsArePlainText.
    page.name = TString("ftp <admin>");
    page.address = TString("192.168");
    page.LoadControls();
    QCOMPARE(Check(&page, kLimitCheck)->isChecked(), false);
    QCOMPARE(Edit(&page, kLimitEdit)->isEnabled(), false);
    QCOMPARE(Check(&page, kSpeedCheck)->isChecked(), true);
    QCOMPARE(Edit(&page, kSpeedEdit)->text(), QString("-5"));
    QCOMPARE(Edit(&page, kSpeedEdit)->isEnabled(), true);
    QCOMPARE(Edit(&page, kName)->text(), QString("ftp <admin>"));
    auto* combo = qobject_cast<QComboBox*>(GetDlgItem(&page, kAddress));
    QCOMPARE(combo->currentText(), QString("192.168.1.20"));
    QVERIFY(combo->isEnabled());
}

// The check box outranks the text: unticked, "12" still gives -1. Ticked, the number is read up to
// the first character that does not fit, so "42kb" gives 42, and text without a number gives 0.
void DialogBaseArchiveTest::controlsIntoValues_data() {
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    QTest::newRow("off") << false << "12" << -1;
    QTest::newRow("number") << true << "12" << 12;
    QTest::newRow("empty") << true << "" << 0;
    QTest::newRow("negative") << true << "-5" << -5;
    QTest::newRow("junk") << true << "abc" << 0;
    QTest::newRow("trailing junk") << true << "42kb" << 42;
    // Beyond the range of int32_t the value stops at the maximum, 2147483647, instead of wrapping
    // round.
    QTest::newRow("too large") << true << "99999999999" << 2147483647;
}

void DialogBaseArchiveTest::controlsIntoValues() {
    QFETCH(bool, checked);
    QFETCH(QString, text);
    QFETCH(int, value);
    LimitsPage page;
    // No row expects 7, so a SaveControls that left limit untouched would fail for every row.
    page.limit = 7;
    Check(&page, kLimitCheck)->setChecked(checked);
    Edit(&page, kLimitEdit)->setText(text);
    Edit(&page, kName)->setText("anonymous");
    Check(&page, kFlag)->setChecked(true);
    page.SaveControls();
    QCOMPARE(page.limit, value);
    QCOMPARE(Q(page.name), QString("anonymous"));
    QVERIFY(page.flag);
    QCOMPARE(page.address, TString());  // its check box is off
}

void DialogBaseArchiveTest::tickingEnablesFillsAndFocuses() {
    LimitsPage page;
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    // The edit can only get the focus in an active window, and the test checks the focus below.
    page.activateWindow();
    page.LoadControls();
    // Lets the clicks that LoadControls may have posted run before the test makes its own.
    QTest::qWait(0);
    QLineEdit* edit = Edit(&page, kLimitEdit);
    QVERIFY(!edit->isEnabled());
    // Clicks near the left end, on the box itself. The layout can stretch the widget well past its
    // label, and a click out there would not toggle it.
    QTest::mouseClick(Check(&page, kLimitCheck), Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(edit->isEnabled());
    // The edit was empty, so ticking asked GetDefaultText and got "100" for limit.
    QCOMPARE(edit->text(), QString("100"));
    QTRY_VERIFY(edit->hasFocus());
    QTest::mouseClick(Check(&page, kLimitCheck), Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(!edit->isEnabled());
    QCOMPARE(edit->text(), QString("100"));  // unticking keeps the text
}

void DialogBaseArchiveTest::tickingKeepsExistingText() {
    LimitsPage page;
    page.show();
    // With -1 the box starts unticked and one click ticks it. The initial 250 would start it
    // ticked, and the click would switch it off.
    page.speed = -1;
    page.LoadControls();
    // Typed before the tick. The default for speed is empty, so if ticking overwrote the text,
    // "64" would be gone.
    Edit(&page, kSpeedEdit)->setText("64");
    QTest::mouseClick(Check(&page, kSpeedCheck), Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(Edit(&page, kSpeedEdit)->text(), QString("64"));
    QVERIFY(Edit(&page, kSpeedEdit)->isEnabled());
}

void DialogBaseArchiveTest::unboundCheckBoxOnlyReachesTheHandler() {
    LimitsPage page;
    page.show();
    // Drops whatever was recorded while the page was being shown, so that the list holds the click
    // alone.
    page.commands.clear();
    QTest::mouseClick(Check(&page, kLonely), Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(page.commands, QStringList{QString::number(kLonely)});
    // A written flag posts its click: the handler sees it once the loop runs.
    page.commands.clear();
    page.flag = true;
    page.LoadControls();
    // Directly after the load the id must not be there yet: the handler is not called from within
    // LoadControls.
    QVERIFY(!page.commands.contains(QString::number(kFlag)));
    QTRY_VERIFY(page.commands.contains(QString::number(kFlag)));
}

void DialogBaseArchiveTest::lookupsInBothDirections() {
    LimitsPage page;
    // Both ids of a pair lead to the same value. The other way round, the value of a pair leads to
    // its edit and not to its check box.
    QCOMPARE(page.FindBoundValue(kLimitCheck), static_cast<void*>(&page.limit));
    QCOMPARE(page.FindBoundValue(kLimitEdit), static_cast<void*>(&page.limit));
    QCOMPARE(page.FindBoundValue(kName), static_cast<void*>(&page.name));
    QCOMPARE(page.FindBoundValue(kMissing), static_cast<void*>(nullptr));
    QCOMPARE(page.FindBoundControl(&page.limit), GetDlgItem(&page, kLimitEdit));
    QCOMPARE(page.FindBoundControl(&page.flag), GetDlgItem(&page, kFlag));
    // A variable outside the page: an address that no binding holds gives null, as does an unknown
    // id.
    int other = 0;
    QCOMPARE(page.FindBoundControl(&other), static_cast<QWidget*>(nullptr));
    // Lookups move nothing and keep the last error.
    SetLastError(1234);
    // This text is only in the control, while page.name is still empty. A lookup that also loaded
    // the controls would wipe it.
    Edit(&page, kName)->setText("kept");
    page.FindBoundValue(kName);
    QCOMPARE(GetLastError(), 1234u);
    QCOMPARE(Edit(&page, kName)->text(), QString("kept"));
}

void DialogBaseArchiveTest::missingControlIsLoggedAndSkipped() {
    auto capture = std::make_shared<Capture>();
    // Must be in place before LoadControls, or the entry would be missed.
    CLogger::GetInstance()->AddWriter(capture);
    LimitsPage page;
    page.bindMissing = true;
    page.name = TString("x");
    page.LoadControls();
    QCOMPARE(Edit(&page, kName)->text(), QString("x"));  // the other bindings ran
    // Polled for up to three seconds, as the entry need not have reached the writer when
    // LoadControls returns.
    QTRY_VERIFY_WITH_TIMEOUT(capture->lines.contains(
                                 "plib::CMfcArchive<class LimitsPage,class ProfuisDialogNs::CExtNCW>::Process Window"),
                             3000);
    std::lock_guard<std::mutex> g(capture->lock);
    int i = capture->lines.indexOf("plib::CMfcArchive<class LimitsPage,class ProfuisDialogNs::CExtNCW>::Process Window");
    QCOMPARE(capture->levels[static_cast<size_t>(i)], 5);
}

void DialogBaseArchiveTest::okNeedsValidate() {
    LimitsPage page;
    // 0 fails Validate, so the first OnOK leaves the page open with no result; after the change to
    // 5 the second one closes it as accepted.
    page.limit = 0;
    // Set before show, because changing the window flags of a visible widget hides it.
    page.setWindowFlags(Qt::Dialog);
    page.show();
    page.OnOK();
    QVERIFY(page.isVisible());
    page.limit = 5;
    page.OnOK();
    QVERIFY(!page.isVisible());
    QCOMPARE(page.result(), int(QDialog::Accepted));
}

void DialogBaseArchiveTest::embeddedPageLeavesShortcutsToTheMainWindow() {
    QMainWindow main;
    auto* page = new LimitsPage;
    // The main window takes ownership of the page, so the test does not delete it.
    main.setCentralWidget(page);
    int saved = 0;
    auto* save = new QAction("Save", &main);
    save->setShortcut(QKeySequence("Ctrl+S"));
    QObject::connect(save, &QAction::triggered, [&] { ++saved; });
    main.addAction(save);
    main.show();
    QVERIFY(QTest::qWaitForWindowActive(&main));
    QLineEdit* edit = Edit(page, kName);
    // The key goes to an edit inside the page, so Ctrl+S reaches the action only if the page lets
    // it through. Exactly one trigger is expected.
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(saved, 1);
    // Esc in an embedded page does not close it.
    QTest::keyClick(edit, Qt::Key_Escape);
    QVERIFY(page->isVisible());
}

void DialogBaseArchiveTest::initialisationRunsOnceAndRoutesButtons() {
    // Uses the dialog base without the archive, so commands arrive at OnCommand and not at
    // HandleCommand.
    struct Page : CExtNCW<NoFrame> {
        int inits = 0;
        QList<int> commands;
        Page() {
            auto* b = new QPushButton("Add", this);
            // The button has its id from the constructor on, so it can be found when the page is
            // initialised.
            SetControlId(b, 1046);
        }
        bool OnInitDialog() override {
            ++inits;
            return CExtNCW<NoFrame>::OnInitDialog();
        }
        bool OnCommand(int id) override {
            commands << id;
            return true;
        }
    };
    Page page;
    // Initialised by hand first, then shown twice: neither show may run OnInitDialog again.
    QVERIFY(page.EnsureInitialized());
    page.show();
    page.hide();
    page.show();
    QCOMPARE(page.inits, 1);
    QTest::mouseClick(qobject_cast<QPushButton*>(page.GetDlgItem(1046)), Qt::LeftButton);
    QCOMPARE(page.commands, QList<int>{1046});
    page.AttachControls();  // again: still one route
    QTest::mouseClick(qobject_cast<QPushButton*>(page.GetDlgItem(1046)), Qt::LeftButton);
    // One entry for each of the two clicks. Had AttachControls connected the button a second time,
    // the list would hold three.
    QCOMPARE(page.commands, (QList<int>{1046, 1046}));
}

void DialogBaseArchiveTest::toolTipsArePlainText() {
    CExtNCW<NoFrame> page;
    auto* edit = new QLineEdit(&page);
    page.AddToolTip(edit, TString("Use <b>ports</b> & ranges"));
    // Qt shows tool tip text that looks like markup as rich text, so the special characters must
    // be escaped. Only containment is checked, which leaves room for markup around the text.
    QVERIFY(edit->toolTip().contains("Use &lt;b&gt;ports&lt;/b&gt; &amp; ranges"));
}

int main(int argc, char** argv) {
    // Has to come before QApplication, as the helper demands, so that the run uses temporary
    // settings folders.
    kittest::PrivateFolders();
    QApplication app(argc, argv);
    DialogBaseArchiveTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "DialogBaseArchiveTest.moc"
