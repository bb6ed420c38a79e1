// The task-dialog builder and its dialog, driven through the real window.
#include <QCheckBox>
#include <QApplication>
#include <QCommandLinkButton>
#include <QDialog>
#include <QVBoxLayout>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TitleFit.h"
#include "admin/shell/kit/tests/KitTestSupport.h"

using namespace plib;
using kittest::DialogDriver;
using kittest::Q;

namespace {

// Gives key events a receiver: the focused child if there is one, else the dialog itself. A key
// that the child ignores, such as Esc in most widgets, still travels up to the dialog, so callers
// need not know where the focus is.
QWidget* FocusOr(QWidget* d) { return d->focusWidget() ? d->focusWidget() : d; }

// Finds the button by its control id and clicks it with the mouse. The cast is to QAbstractButton,
// so push buttons and command links both work.
void Click(CXTaskDialog* d, int id) {
    auto* b = qobject_cast<QAbstractButton*>(d->Control(id));
    // A failed check leaves only this helper. The test is marked as failed, but the calling
    // callback goes on with its next statement.
    QVERIFY2(b, qPrintable(QString("no button %1").arg(id)));
    QTest::mouseClick(b, Qt::LeftButton);
}

}  // namespace

// The id of the first edit field's label in a running dialog.
int dlgFieldId(CXTaskDialog* d);

// Drives real dialogs in a fixed pattern. A test creates a DialogDriver with a callback, builds a
// CTaskDialog and calls DoModal. The callback then works on the running CXTaskDialog, copies what
// it sees into locals of the test and ends the dialog. Most checks come after DoModal has
// returned, on those locals, so they must outlive the call. A driver has to exist before the
// dialog is shown, and something has to end the dialog, or DoModal does not return. Slots ending
// in _data supply the rows for the slot of the same name.
class TaskDialogTest : public QObject {
    Q_OBJECT
private slots:
    // Titles the window manager would cut in a narrow dialog: the dialog is
    // as wide as the title needs, when shown and when the title changes.
    void dialogsAreAsWideAsTheirTitles() {
        const QString title = "Wexa FTP Server Administrator";
        int width = 0;
        // The width is read while the window is up, and the close lets DoModal return. If the hook
        // never runs, width stays 0 and the check below fails as well.
        CTaskDialog::SetShownHook([&](QWidget* dialog) {
            width = dialog->width();
            dialog->close();
        });
        CTaskDialog dialog;
        dialog.SetWindowTitle(TString(u"Wexa FTP Server Administrator")).SetMainInstruction(TString(u"Ok.")).SetCommonButtons(MB_OK);
        dialog.DoModal();
        // The hook holds a reference to the local width, so it has to be cleared before this
        // function returns. Otherwise the next dialog shown would write to a dead variable.
        CTaskDialog::SetShownHook({});
        QVERIFY2(width >= TitleFitWidth(title), qPrintable(QString::number(width)));
        // The fitted width has to exceed the bare text width, which proves that room beyond the
        // text itself is counted. Without this, a helper that measured just the text would satisfy
        // the checks around it.
        QVERIFY(TitleFitWidth(title) > QFontMetrics(QApplication::font()).horizontalAdvance(title));

        // A stock QDialog, not built by the task-dialog classes, has to follow the same title
        // rule.
        QDialog plain;
        plain.setWindowTitle("Authentication required");
        // 60 pixels is far less than the title needs, so a sufficient width after show() can only
        // come from the title fitting.
        plain.resize(60, 40);
        plain.show();
        QVERIFY(QTest::qWaitForWindowExposed(&plain));
        QVERIFY2(plain.width() >= TitleFitWidth(plain.windowTitle()), qPrintable(QString::number(plain.width())));
        plain.setWindowTitle("Authentication required for a much longer server name");
        // QTRY_VERIFY processes events while it waits, so the dialog may widen some time after
        // setWindowTitle has returned.
        QTRY_VERIFY(plain.width() >= TitleFitWidth(plain.windowTitle()));

        // The title never takes the place of the layout's minimum: a dialog
        // made smaller still holds its contents.
        QDialog laidOut;
        // The title is short on purpose: the 700 pixels of the content are then the larger of the
        // two minimums, and the one that must win.
        laidOut.setWindowTitle("Wizard");
        auto* content = new QWidget(&laidOut);
        content->setMinimumSize(700, 300);
        (new QVBoxLayout(&laidOut))->addWidget(content);
        laidOut.show();
        QVERIFY(QTest::qWaitForWindowExposed(&laidOut));
        // Asks for less than the content minimum. The width has to come back to at least 700, and
        // the content itself must not be squeezed either.
        laidOut.resize(100, 100);
        QTRY_VERIFY2(laidOut.width() >= 700, qPrintable(QString::number(laidOut.width())));
        QVERIFY(content->width() >= 700);
    }

    void customButtonResults_data();
    void customButtonResults();
    void yesNoHasWarningIconAndEscapeAnswersNo();
    void okOnlyDialogAndEscape();
    void singleCustomButtonEscapeAnswersIt();
    void escapeIgnoredWithoutCancellation();
    void commonButtonTable_data();
    void commonButtonTable();
    void commonCaptionsAndIds();
    void commandLinks();
    void validatorKeepsOpenCancelSkipsIt();
    void editFieldButtonNeverCloses();
    void timerHandlerEndsWithMinus1000();
    void titleRules();
    void textSettersAppend();
    void dialogThatCannotBeShownAnswersCancel();
    void builderShowsOnceAndOnDestruction();
    void verificationStoredOnlyWhenClosing();
    void hyperlinksAreEscapedAndNotify();
    void plainTextsStayPlain();
    void longWebPageShowsItsTextAndScrolls();
    void detailsInFooterGrowAndRestore();
    void detailsInContentMoveTheButtons();
    void detailsAnimationSteps();
    void generatedIdsFollowTheButtons();
    void widthRules();
    void elementTextMessages();
    void linkMarkupRemoval_data();
    void linkMarkupRemoval();
};

void TaskDialogTest::customButtonResults_data() {
    QTest::addColumn<int>("action");  // button index to click; -1 Esc; -2 Enter with nothing focused
    QTest::addColumn<int>("expected");
    // The expected value is the position of the button in the order of the Add calls: Save 0,
    // Discard 1, Cancel 2. Esc therefore gives 2, the cancel button, and Enter gives 0, the
    // default button.
    QTest::newRow("default") << 0 << 0;
    QTest::newRow("plain") << 1 << 1;
    QTest::newRow("cancel") << 2 << 2;
    QTest::newRow("escape") << -1 << 2;
    QTest::newRow("enter") << -2 << 0;
}

void TaskDialogTest::customButtonResults() {
    QFETCH(int, action);
    QFETCH(int, expected);
    DialogDriver driver([&](CXTaskDialog* d) {
        if (action >= 0) {
            // Custom buttons have consecutive ids from kTaskDialogFirstButtonId, while DoModal
            // answers the bare index. In the "plain" row the id clicked is the first id + 1 and
            // the answer is 1.
            Click(d, kTaskDialogFirstButtonId + action);
        } else if (action == -1) {
            QTest::keyClick(FocusOr(d), Qt::Key_Escape);
        } else {
            // With the focus cleared, Return reaches the dialog and has to find the default
            // button. A focused button could otherwise take the key and answer for itself.
            if (d->focusWidget()) d->focusWidget()->clearFocus();
            QTest::keyClick(d, Qt::Key_Return);
        }
    });
    CTaskDialog dlg;
    dlg.SetMainInstruction(TString("Save changes?"))
        .AddDefaultButton(TString("Save"))
        .AddButton(TString("Discard"), false, false)
        .AddCancelButton(TString("Cancel"));
    QCOMPARE(dlg.DoModal(), expected);
    QCOMPARE(driver.shown, 1);
}

void TaskDialogTest::yesNoHasWarningIconAndEscapeAnswersNo() {
    bool hadIcon = false;
    DialogDriver driver([&](CXTaskDialog* d) {
        auto* icon = d->findChild<QLabel*>();
        hadIcon = false;
        // The main icon is recognised as a label that has a pixmap and is 32 pixels wide. Text
        // labels have a null pixmap and drop out.
        for (QLabel* l : d->findChildren<QLabel*>())
            if (!l->pixmap().isNull() && l->width() == 32) hadIcon = true;
        (void)icon;
        QTest::keyClick(FocusOr(d), Qt::Key_Escape);
    });
    CTaskDialog dlg;
    dlg.SetContent(TString("Delete the file?")).SetCommonButtons(MB_YESNO);
    // Yes/No has no Cancel button, so Esc has to be mapped to the No answer.
    QCOMPARE(dlg.DoModal(), IDNO);
    QVERIFY(hadIcon);
    // No icon was set by this test, so the warning icon must come from choosing MB_YESNO.
    QCOMPARE(dlg.GetDescription().config.pszMainIcon, TD_WARNING_ICON);
}

// With no button configured at all, the dialog has to supply a single OK button, and Esc has to
// answer it.
void TaskDialogTest::okOnlyDialogAndEscape() {
    QStringList captions;
    DialogDriver driver([&](CXTaskDialog* d) {
        // Collects every push button, so the comparison with a one-element list also proves that
        // there is no second button.
        for (QPushButton* b : d->findChildren<QPushButton*>()) captions << b->text();
        QTest::keyClick(FocusOr(d), Qt::Key_Escape);
    });
    CTaskDialog dlg;
    dlg.SetMainInstruction(TString("Done")).SetContent(TString("All files were copied."));
    QCOMPARE(dlg.DoModal(), IDOK);
    QCOMPARE(captions, QStringList{"OK"});
}

// The only button is not marked as a cancel button, yet Esc answers it with its index, 0. With two
// such buttons Esc is ignored, as the next test shows.
void TaskDialogTest::singleCustomButtonEscapeAnswersIt() {
    DialogDriver driver([&](CXTaskDialog* d) { QTest::keyClick(FocusOr(d), Qt::Key_Escape); });
    CTaskDialog dlg;
    dlg.SetContent(TString("x")).AddButton(TString("Continue"), false, false);
    QCOMPARE(dlg.DoModal(), 0);
}

void TaskDialogTest::escapeIgnoredWithoutCancellation() {
    // Yes/No/Cancel has no cancellation flag of its own but Cancel is a
    // button; a dialog made only of custom links without a cancel one
    // ignores Esc and the close box.
    bool stillOpen = false;
    DialogDriver driver([&](CXTaskDialog* d) {
        QTest::keyClick(FocusOr(d), Qt::Key_Escape);
        d->close();
        // Visibility is read after both attempts to leave and before the click that really ends
        // the dialog. Later it would be false in either case.
        stillOpen = d->isVisible();
        Click(d, kTaskDialogFirstButtonId + 1);
    });
    CTaskDialog dlg;
    // The line break in each caption splits it into a link title and a note, which turns the
    // custom buttons into command links.
    dlg.SetContent(TString("Choose"))
        .AddButton(TString("First\nthe first one"), false, false)
        .AddButton(TString("Second\nthe second one"), false, false);
    QCOMPARE(dlg.DoModal(), 1);
    QVERIFY(stillOpen);
}

// Each row maps an MB_ type to the four values expected in the description. Rows that give buttons
// but no Cancel button, MB_OK and the MB_YESNO ones, expect the cancellation flag; the rows with a
// Cancel button do not.
void TaskDialogTest::commonButtonTable_data() {
    QTest::addColumn<uint>("type");
    QTest::addColumn<uint>("buttons");
    QTest::addColumn<int>("cancelId");
    QTest::addColumn<int>("defaultButton");
    QTest::addColumn<bool>("cancellable");
    QTest::newRow("MB_OK") << MB_OK << TDCBF_OK_BUTTON << IDOK << 0 << true;
    QTest::newRow("MB_OKCANCEL") << MB_OKCANCEL << (TDCBF_OK_BUTTON | TDCBF_CANCEL_BUTTON) << IDCANCEL << 0 << false;
    QTest::newRow("MB_ABORTRETRYIGNORE") << MB_ABORTRETRYIGNORE << 0u << IDCANCEL << 0 << false;
    QTest::newRow("MB_YESNOCANCEL") << MB_YESNOCANCEL << (TDCBF_YES_BUTTON | TDCBF_NO_BUTTON | TDCBF_CANCEL_BUTTON)
                                    << IDCANCEL << 0 << false;
    QTest::newRow("MB_YESNO") << MB_YESNO << (TDCBF_YES_BUTTON | TDCBF_NO_BUTTON) << IDNO << 0 << true;
    QTest::newRow("MB_RETRYCANCEL") << MB_RETRYCANCEL << (TDCBF_RETRY_BUTTON | TDCBF_CANCEL_BUTTON) << IDCANCEL << 0
                                    << false;
    QTest::newRow("MB_CANCELTRYCONTINUE") << MB_CANCELTRYCONTINUE << TDCBF_CANCEL_BUTTON << IDCANCEL << 0 << false;
    // A type with no mapping gives no common buttons and keeps IDCANCEL as the cancel id, the same
    // result as MB_ABORTRETRYIGNORE.
    QTest::newRow("7") << 7u << 0u << IDCANCEL << 0 << false;
    // In both MB_DEFBUTTON2 rows the default equals the cancel id: IDNO for Yes/No and IDCANCEL
    // for Yes/No/Cancel.
    QTest::newRow("YESNO|DEFBUTTON2") << (MB_YESNO | MB_DEFBUTTON2) << (TDCBF_YES_BUTTON | TDCBF_NO_BUTTON) << IDNO
                                      << IDNO << true;
    QTest::newRow("YESNOCANCEL|DEFBUTTON2") << (MB_YESNOCANCEL | MB_DEFBUTTON2)
                                            << (TDCBF_YES_BUTTON | TDCBF_NO_BUTTON | TDCBF_CANCEL_BUTTON) << IDCANCEL
                                            << IDCANCEL << false;
    // MB_DEFBUTTON3 leaves the default at 0, meaning that no particular button is named.
    QTest::newRow("OKCANCEL|DEFBUTTON3") << (MB_OKCANCEL | MB_DEFBUTTON3) << (TDCBF_OK_BUTTON | TDCBF_CANCEL_BUTTON)
                                         << IDCANCEL << 0 << false;
    QTest::newRow("icon bits ignored") << (MB_YESNO | MB_ICONERROR) << (TDCBF_YES_BUTTON | TDCBF_NO_BUTTON) << IDNO
                                       << 0 << true;
}

void TaskDialogTest::commonButtonTable() {
    QFETCH(uint, type);
    QFETCH(uint, buttons);
    QFETCH(int, cancelId);
    QFETCH(int, defaultButton);
    QFETCH(bool, cancellable);
    DialogDriver driver(nullptr);
    CTaskDialog dlg;
    dlg.SetCommonButtons(type);
    // This refers to the live description, so the mapping can be checked as soon as
    // SetCommonButtons returns, before a window exists.
    const CTaskDialogDescription& d = dlg.GetDescription();
    QCOMPARE(d.config.dwCommonButtons, buttons);
    QCOMPARE(d.cancelId, cancelId);
    QCOMPARE(d.config.nDefaultButton, defaultButton);
    QCOMPARE(bool(d.config.dwFlags & TDF_ALLOW_DIALOG_CANCELLATION), cancellable);
    // Close it without the dialog showing: answer the first button.
    DialogDriver closer([](CXTaskDialog* x) { x->SendMessage(TDM_CLICK_BUTTON, IDCANCEL, 0); x->done(IDOK); });
    // Shown explicitly because a builder that was never run shows its dialog when destroyed. The
    // closer was declared after dlg and is destroyed first, so it would no longer be there to end
    // that dialog.
    dlg.DoModal();
}

void TaskDialogTest::commonCaptionsAndIds() {
    QMap<int, QString> captions;
    DialogDriver driver([&](CXTaskDialog* d) {
        for (int id : {IDOK, IDYES, IDNO, IDRETRY, IDCANCEL, IDCLOSE}) {
            // An id without a push button is left out of the map. Its lookup below then gives an
            // empty string, and the comparison fails for that caption.
            auto* b = qobject_cast<QPushButton*>(d->Control(id));
            if (b) captions[id] = b->text();
        }
        Click(d, IDRETRY);
    });
    CTaskDialog dlg;
    dlg.SetContent(TString("All"));
    // Written straight into the configuration, because no MB_ type in the table above yields all
    // six buttons at once.
    dlg.GetDescription().config.dwCommonButtons = TDCBF_OK_BUTTON | TDCBF_YES_BUTTON | TDCBF_NO_BUTTON |
                                                  TDCBF_CANCEL_BUTTON | TDCBF_RETRY_BUTTON | TDCBF_CLOSE_BUTTON;
    QCOMPARE(dlg.DoModal(), IDRETRY);
    QCOMPARE(captions.value(IDOK), QString("OK"));
    QCOMPARE(captions.value(IDYES), QString("&Yes"));
    QCOMPARE(captions.value(IDNO), QString("&No"));
    QCOMPARE(captions.value(IDRETRY), QString("&Retry"));
    QCOMPARE(captions.value(IDCANCEL), QString("Cancel"));
    QCOMPARE(captions.value(IDCLOSE), QString("&Close"));
}

void TaskDialogTest::commandLinks() {
    int links = -1;
    QString note;
    bool hot = false, back = false;
    DialogDriver driver([&](CXTaskDialog* d) {
        // Both buttons have to be links, also the cancel one, whose caption has nothing after its
        // line break.
        links = d->findChildren<QCommandLinkButton*>().size();
        if (auto* l = qobject_cast<QCommandLinkButton*>(d->Control(kTaskDialogFirstButtonId))) {
            note = l->description();
            // The arrow lights up under the mouse and goes back after it.
            const qint64 normal = l->icon().cacheKey();
            // The events are sent by hand, so the result does not depend on where the real mouse
            // pointer is.
            QEvent enter(QEvent::Enter), leave(QEvent::Leave);
            QApplication::sendEvent(l, &enter);
            hot = l->icon().cacheKey() != normal;
            QApplication::sendEvent(l, &leave);
            back = l->icon().cacheKey() == normal;
        }
        // Enter on a focused link answers that link.
        d->Control(kTaskDialogFirstButtonId + 1)->setFocus();
        QTest::keyClick(d->Control(kTaskDialogFirstButtonId + 1), Qt::Key_Return);
    });
    CTaskDialog dlg;
    dlg.SetContent(TString("What now?"))
        .AddButton(TString("Save\nSave all changes."), true, false)
        .AddCancelButton(TString("Cancel\n"));
    QVERIFY(dlg.GetDescription().config.dwFlags & TDF_USE_COMMAND_LINKS);
    QCOMPARE(dlg.DoModal(), 1);
    QCOMPARE(links, 2);
    QCOMPARE(note, QString("Save all changes."));
    QVERIFY(hot);
    QVERIFY(back);
}

void TaskDialogTest::validatorKeepsOpenCancelSkipsIt() {
    // Serves as both input and output: its text fills the edit field at the start, and the edited
    // text is written back into it when the dialog ends.
    TString name("old");
    int validations = 0;
    bool openAfterRefusal = false;
    DialogDriver driver([&](CXTaskDialog* d) {
        auto* edit = d->findChild<QLineEdit*>();
        // A failed check returns from the callback only, so the clicks below it would be skipped.
        QVERIFY(edit);
        QCOMPARE(edit->text(), QString("old"));
        edit->setText("new name");
        Click(d, kTaskDialogFirstButtonId);  // OK-like button: refused
        openAfterRefusal = d->isVisible();
        Click(d, kTaskDialogFirstButtonId + 1);  // cancel: no validation
    });
    CTaskDialog dlg;
    dlg.SetMainInstruction(TString("Rename"))
        .AddEditField(TString("Name:"), &name, TString(),
                      [&](QWidget*, QLineEdit*) {
                          ++validations;
                          return false;
                      })
        .AddDefaultButton(TString("Rename"))
        .AddCancelButton(TString("Cancel"));
    QCOMPARE(dlg.DoModal(), 1);
    QVERIFY(openAfterRefusal);
    // One refusal came from the first click. A count of 2 would mean that cancelling had run the
    // validator too.
    QCOMPARE(validations, 1);
    QCOMPARE(kittest::Q(name), QString("new name"));  // targets still receive the text
}

void TaskDialogTest::editFieldButtonNeverCloses() {
    TString key;
    int handled = 0;
    int notifications = 0;
    bool open = false;
    DialogDriver driver([&](CXTaskDialog* d) {
        // Controls carry their id in decimal as the object name. The browse button's id is the id
        // of the field's label plus 2, so this lookup depends on the order in which a field's ids
        // are given out.
        auto* browse = d->findChild<QPushButton*>(QString::number(dlgFieldId(d) + 2));
        QVERIFY(browse);
        QTest::mouseClick(browse, Qt::LeftButton);
        open = d->isVisible();
        Click(d, kTaskDialogFirstButtonId);
    });
    CTaskDialog dlg;
    // The empty TaskEditHandler takes the validator's place; the handler after it belongs to the
    // "..." button. It returns true and the dialog must still stay open, whereas true from the
    // handler of the Open button lets the dialog close.
    dlg.AddEditField(TString("Key file:"), &key, TString("..."), TaskEditHandler(),
                     [&](QWidget*, QLineEdit* e) {
                         ++handled;
                         e->setText("/tmp/key.pem");
                         return true;
                     })
        .AddPasswordField(TString("Password:"), &key)
        .AddDefaultButton(TString("Open"), [&](QWidget*) {
            ++notifications;
            return true;
        });
    QCOMPARE(dlg.DoModal(), 0);
    QCOMPARE(handled, 1);
    QCOMPARE(notifications, 1);
    QVERIFY(open);
    // Fields are kept in the order in which they were added, so index 1 is the password field.
    QCOMPARE(dlg.GetDescription().editFields[1].editStyle, ES_PASSWORD);
}

void TaskDialogTest::timerHandlerEndsWithMinus1000() {
    int ticks = 0;
    // No callback is needed, because the timer handler ends the dialog by itself.
    DialogDriver driver(nullptr);
    CTaskDialog dlg;
    dlg.SetContent(TString("Waiting"))
        .SetTimerHandler([&](QWidget*) { return ++ticks == 2; })
        .AddCancelButton(TString("Stop"));
    // The handler returns false on tick 1, which keeps the dialog open, and true on tick 2, which
    // closes it with the timer's own result instead of a button index. A count of exactly 2 shows
    // that no tick follows the closing one.
    QCOMPARE(dlg.DoModal(), kTaskDialogTimerResult);
    QCOMPARE(ticks, 2);
}

void TaskDialogTest::titleRules() {
    QString shown;
    DialogDriver driver([&](CXTaskDialog* d) {
        shown = d->windowTitle();
        d->done(IDOK);
    });
    {
        CTaskDialog dlg;
        // The default title is already in the configuration before anything is shown.
        QCOMPARE(QString::fromUtf16(dlg.GetDescription().config.pszWindowTitle), QString("Wexa FTP Administrator"));
        dlg.DoModal();
        QCOMPARE(shown, QString("Wexa FTP Administrator"));
    }
    {
        CTaskDialog dlg;
        // The first call replaces the default title and later calls append: "Server" and then " 1"
        // give "Server 1", with nothing left of the default.
        dlg.SetWindowTitle(TString("Server")).SetWindowTitle(TString(" 1"));
        dlg.DoModal();
        QCOMPARE(shown, QString("Server 1"));
    }
    {
        CTaskDialog dlg;
        dlg.SetWindowTitle(TString(""));
        dlg.DoModal();
        // Here the title is the file name of the running program, worked out at run time so that
        // the test does not depend on what its binary is called.
        QCOMPARE(shown, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    }
}

void TaskDialogTest::textSettersAppend() {
    // This test never calls DoModal, so the destructor of dlg shows the dialog. The driver is
    // declared first, hence destroyed last, and is still there to end it.
    DialogDriver driver([](CXTaskDialog* d) { d->done(IDOK); });
    CTaskDialog dlg;
    dlg.SetMainInstruction(TString("Cannot connect. ")).SetMainInstruction(TString("Try again."));
    // Setting another text between the two SetContent calls must not disturb the content: "a" and
    // "c" join to "ac", and "b" stays separate.
    dlg.SetContent(TString("a")).SetVerificationText(TString("b")).SetContent(TString("c"));
    // As a reference to the live configuration, this gives the text pointers as they are at each
    // comparison, after the last setter has run.
    const TASKDIALOGCONFIG& c = dlg.GetDescription().config;
    QCOMPARE(QString::fromUtf16(c.pszMainInstruction), QString("Cannot connect. Try again."));
    QCOMPARE(QString::fromUtf16(c.pszContent), QString("ac"));
    QCOMPARE(QString::fromUtf16(c.pszVerificationText), QString("b"));
}

void TaskDialogTest::dialogThatCannotBeShownAnswersCancel() {
    // A main icon from a module that has none fails the dialog before a
    // window exists. The answer is Cancel's, never the first button's.
    DialogDriver driver(nullptr);
    // Only the address matters: it serves as a module handle behind which there are no icons.
    static int module;
    CTaskDialog dlg;
    dlg.SetContent(TString("x")).AddDefaultButton(TString("Save")).AddButton(TString("Discard"), false, false);
    dlg.GetDescription().config.hInstance = &module;
    dlg.SetMainIcon(MAKEINTRESOURCEW(101));
    // Without a cancel button there is no index to answer, so the result is the negated IDCANCEL,
    // -2, which cannot be mistaken for a button index. The shown count of 0 confirms that no
    // window appeared.
    QCOMPARE(dlg.DoModal(), -IDCANCEL);
    QCOMPARE(driver.shown, 0);

    CTaskDialog withCancel;
    withCancel.AddDefaultButton(TString("Save")).AddCancelButton(TString("Cancel"));
    withCancel.GetDescription().config.hInstance = &module;
    withCancel.SetMainIcon(MAKEINTRESOURCEW(101));
    // With a cancel button the failure answers that button's index, 1, just as if the user had
    // cancelled.
    QCOMPARE(withCancel.DoModal(), 1);
}

void TaskDialogTest::builderShowsOnceAndOnDestruction() {
    DialogDriver driver([](CXTaskDialog* d) { d->done(IDOK); });
    {
        CTaskDialog dlg;
        dlg.SetContent(TString("shown by the destructor"));
    }
    QCOMPARE(driver.shown, 1);
    {
        CTaskDialog dlg;
        dlg.SetContent(TString("shown once"));
        QCOMPARE(dlg.DoModal(), IDOK);
        // The second call returns the remembered answer without opening a window. The total of 2
        // is one dialog from the destructor above and one from this pair of calls.
        QCOMPARE(dlg.DoModal(), IDOK);
    }
    QCOMPARE(driver.shown, 2);
}

void TaskDialogTest::verificationStoredOnlyWhenClosing() {
    bool checked = false;
    int refusals = 0;
    DialogDriver driver([&](CXTaskDialog* d) {
        auto* box = qobject_cast<QCheckBox*>(d->Control(d->VerificationId()));
        QVERIFY(box);
        // The click goes near the left edge, where the check mark is drawn, instead of to the
        // centre of the widget, which can lie far from the mark when the box is wide.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        Click(d, kTaskDialogFirstButtonId);  // refused by its handler
        QVERIFY(d->isVisible());
        Click(d, kTaskDialogFirstButtonId + 1);
    });
    CTaskDialog dlg;
    dlg.SetVerificationText(TString("Do not ask again"))
        .SetVerificationResult(&checked)
        .AddButton(TString("Refuse"), false, false, [&](QWidget*) {
            ++refusals;
            return false;
        })
        .AddButton(TString("Close"), false, false);
    QCOMPARE(dlg.DoModal(), 1);
    QVERIFY(checked);
    QCOMPARE(refusals, 1);
}

void TaskDialogTest::hyperlinksAreEscapedAndNotify() {
    QString linked;
    QString html;
    DialogDriver driver([&](CXTaskDialog* d) {
        auto* label = qobject_cast<QLabel*>(d->Control(d->ContentId()));
        QVERIFY(label);
        html = label->text();
        QCOMPARE(label->textFormat(), Qt::RichText);
        // Emitting the signal stands in for a mouse click on the link, whose position would depend
        // on font and line wrapping.
        emit label->linkActivated("help:topic");
        d->done(IDOK);
    });
    CTaskDialog dlg;
    dlg.SetContent(TString("Server said <b>hi</b> & <A HREF=\"help:topic\">read more</A>"))
        .SetLinkHandler([&](QWidget*, const TString& target) { linked = Q(target); });
    dlg.DoModal();
    QCOMPARE(linked, QString("help:topic"));
    // Only the link markup may become HTML. In the sample, <b> turns into &lt;b&gt; and the lone &
    // into &amp;, so text from a server is shown as it was written.
    QVERIFY2(html.contains("&lt;b&gt;hi&lt;/b&gt; &amp;"), qPrintable(html));
    QVERIFY2(html.contains("<a href=\"help:topic\">read more</a>"), qPrintable(html));
}

void TaskDialogTest::plainTextsStayPlain() {
    QString text;
    // Starts as a value that is not the expected one, so the test fails if the callback never ran.
    Qt::TextFormat format = Qt::AutoText;
    DialogDriver driver([&](CXTaskDialog* d) {
        auto* label = qobject_cast<QLabel*>(d->Control(d->ContentId()));
        text = label->text();
        format = label->textFormat();
        d->done(IDOK);
    });
    CTaskDialog dlg;
    dlg.SetContent(TString("550 <img src=x> denied"));
    dlg.DoModal();
    // Content without a link has to use the plain format. Otherwise the label could take the <img>
    // in the message for real markup.
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(text, QString("550 <img src=x> denied"));
}

void TaskDialogTest::longWebPageShowsItsTextAndScrolls() {
    QString text;
    QRect shown, ok, screen;
    QScrollArea* scroll = nullptr;
    DialogDriver driver([&](CXTaskDialog* d) {
        auto* label = qobject_cast<QLabel*>(d->Control(d->ContentId()));
        QVERIFY(label);
        text = label->text();
        // A scroll area puts its content inside a viewport, so it is the label's grandparent. The
        // cast gives null when the label is placed directly in the dialog, and the test then fails
        // below.
        scroll = qobject_cast<QScrollArea*>(label->parentWidget() ? label->parentWidget()->parentWidget() : nullptr);
        shown = d->geometry();
        screen = d->screen()->availableGeometry();
        auto* button = qobject_cast<QPushButton*>(d->Control(IDOK));
        QVERIFY(button);
        // Converted to the dialog's coordinates, so that it can be compared with the dialog's own
        // rectangle whatever the button's parent is.
        ok = QRect(button->mapTo(d, QPoint(0, 0)), button->size());
        if (scroll) {
            // A maximum above 0 means that the text is taller than the visible part, so there
            // really is something to scroll.
            QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        }
        QTest::mouseClick(button, Qt::LeftButton);
    });
    CTaskDialog dlg;
    dlg.SetMainIcon(TD_WARNING_ICON)
        .SetMainInstruction(TString("Could not get settings."))
        .SetContent(TString("[12152] ") + kittest::LongErrorPage())
        .SetCommonButtons(MB_OK);
    QCOMPARE(dlg.DoModal(), IDOK);
    // The page's text, not its markup; what came before it stays.
    QVERIFY2(text.startsWith("[12152] Bad Gateway\nThe proxy server received an invalid response."), qPrintable(text));
    QVERIFY(text.contains("Detail line 119 of the reply."));
    QVERIFY(!text.contains('<') && !text.contains("font-family") && !text.contains("&nbsp;"));
    // It scrolls, and the dialog with its OK button fits on the screen.
    QVERIFY(scroll);
    // The limit is half the usable screen height plus 200 pixels for everything around the text:
    // on a screen with 1000 usable pixels the dialog may be 700 high.
    QVERIFY2(shown.height() <= screen.height() / 2 + 200, qPrintable(QString::number(shown.height())));
    QVERIFY(QRect(QPoint(0, 0), shown.size()).contains(ok));
}

void TaskDialogTest::detailsInFooterGrowAndRestore() {
    int h0 = 0, h1 = 0, h2 = 0;
    QString t0, t1;
    bool visible = false;
    DialogDriver driver([&](CXTaskDialog* d) {
        h0 = d->height();
        auto* details = qobject_cast<QPushButton*>(d->Control(d->DetailsButtonId()));
        t0 = details->text();
        QTest::mouseClick(details, Qt::LeftButton);
        // Read straight after the click, with no waiting, so the dialog has to be resized before
        // the click handler returns.
        h1 = d->height();
        t1 = details->text();
        visible = d->Control(d->ExpandedInfoId())->isVisible();
        QVERIFY(d->SecondFooterBandTop() >= 0 || d->FooterBandTop() >= 0);
        QTest::mouseClick(details, Qt::LeftButton);
        h2 = d->height();
        d->done(IDOK);
    });
    CTaskDialog dlg;
    dlg.SetContent(TString("Copy failed.")).SetExpandedInformation(TString("errno 13\npermission denied"));
    dlg.DoModal();
    QCOMPARE(t0, QString("See &details >>"));
    QCOMPARE(t1, QString("Hide &details <<"));
    QVERIFY(h1 > h0);
    QVERIFY(visible);
    // Collapsing must restore the exact height; a difference of one pixel would add up with
    // repeated clicks.
    QCOMPARE(h2, h0);
}

void TaskDialogTest::detailsInContentMoveTheButtons() {
    int y0 = 0, y1 = 0, h0 = 0, h1 = 0, info = 0;
    DialogDriver driver([&](CXTaskDialog* d) {
        QWidget* ok = d->Control(IDOK);
        y0 = ok->y();
        h0 = d->height();
        // The height of the details is taken while they are still collapsed, so it has to be known
        // before they are first shown.
        info = d->Control(d->ExpandedInfoId())->height();
        QTest::mouseClick(qobject_cast<QPushButton*>(d->Control(d->DetailsButtonId())), Qt::LeftButton);
        y1 = ok->y();
        h1 = d->height();
        d->done(IDOK);
    });
    CTaskDialog dlg;
    dlg.SetContent(TString("x")).SetExpandedInformation(TString("more"));
    // Clearing the flag moves the details from the footer into the content area, above the
    // buttons.
    dlg.GetDescription().config.dwFlags &= ~TDF_EXPAND_FOOTER_AREA;
    dlg.DoModal();
    // The buttons move down, and the dialog grows, by the height of the details plus a gap of 10:
    // details 30 pixels high shift both by 40.
    QCOMPARE(y1 - y0, info + 10);
    QCOMPARE(h1 - h0, info + 10);
}

void TaskDialogTest::detailsAnimationSteps() {
    // Growth by whole steps of a tenth; collapsing by the same steps
    // restores the starting height.
    int h0 = 0, h1 = 0, h2 = 0, a = 0;
    CTaskDialog dlg;
    dlg.SetContent(TString("x")).SetExpandedInformation(TString("one\ntwo\nthree\nfour"));
    DialogDriver animated([&](CXTaskDialog* d) {
        // Switches the stepwise growth on for this dialog, so the height now changes over several
        // timer ticks and not within the click.
        d->m_Animate = true;
        auto* details = qobject_cast<QPushButton*>(d->Control(d->DetailsButtonId()));
        h0 = d->height();
        // The distance to grow in the footer is the height of the details plus 20, against 10 in
        // the content area.
        a = d->Control(d->ExpandedInfoId())->height() + 20;
        QTest::mouseClick(details, Qt::LeftButton);
        // The animation has to be running as soon as the click returns. Otherwise the wait below
        // would end at once and read a height that has not changed yet.
        QVERIFY(d->IsAnimating());
        QTRY_VERIFY_WITH_TIMEOUT(!d->IsAnimating(), 5000);
        h1 = d->height();
        QVERIFY(d->Control(d->ExpandedInfoId())->isVisible());
        QTest::mouseClick(details, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!d->IsAnimating(), 5000);
        h2 = d->height();
        d->done(IDOK);
    });
    dlg.DoModal();
    int step = std::max(1, a / 10);
    // Rounded up, so the dialog can grow a little more than a. With a = 76 the step is 7, the
    // ticks are 82 / 7 = 11 and the growth is 77. The std::max above keeps the step at 1 or more,
    // which also avoids a division by zero here.
    int ticks = (a + step - 1) / step;
    QCOMPARE(h1 - h0, step * ticks);
    QCOMPARE(h2, h0);
}

void TaskDialogTest::generatedIdsFollowTheButtons() {
    int okOnly = -1, custom = -1;
    DialogDriver driver([&](CXTaskDialog* d) {
        int id = d->MainInstructionId();
        // Tells the two dialogs apart by their buttons, since both run through the same callback.
        if (d->Control(IDOK) && !d->Control(kTaskDialogFirstButtonId))
            okOnly = id;
        else
            custom = id;
        d->done(IDOK);
    });
    {
        CTaskDialog dlg;
        dlg.SetMainInstruction(TString("a"));
        dlg.DoModal();
    }
    {
        CTaskDialog dlg;
        dlg.SetMainInstruction(TString("a"))
            .AddButton(TString("1"), false, false)
            .AddButton(TString("2"), false, false)
            .AddButton(TString("3"), false, false);
        dlg.DoModal();
    }
    // The OK button has id 1, so the first generated id is 2. Both expected ids are literals: a
    // change in the numbering, or in the number of buttons above, has to be repeated here.
    QCOMPARE(okOnly, 2);
    QCOMPARE(custom, 558);
}

void TaskDialogTest::widthRules() {
    // cxWidth fixes the text column in dialog units; a short text gives a
    // narrow dialog that still holds its button row.
    int column = 0, shortWidth = 0, okRight = 0;
    QString shortTitle;
    // The column is computed from this font's metrics, so the test has to measure with the same
    // font as the dialog.
    QFontMetrics fm(QApplication::font("QMessageBox"));
    // The average letter width, rounded: 52 letters that are 364 pixels wide give 364 / 26 = 14,
    // then (14 + 1) / 2 = 7.
    const int baseX = (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
    DialogDriver driver([&](CXTaskDialog* d) {
        if (QWidget* c = d->Control(d->ContentId())) column = c->width();
        shortWidth = d->width();
        shortTitle = d->windowTitle();
        okRight = d->Control(IDOK)->geometry().right();
        d->done(IDOK);
    });
    {
        CTaskDialog dlg;
        dlg.SetContent(TString("A long text that would wrap otherwise, a long text that would wrap otherwise."))
            .SetWidth(350);
        dlg.DoModal();
        // With an average width of 7 the column is 350 * 7 / 8 = 306 pixels, using integer
        // division as the dialog must.
        QCOMPARE(column, 350 * baseX / 8);
    }
    {
        CTaskDialog dlg;
        dlg.SetContent(TString("Hi"));
        dlg.DoModal();
        // Narrow, yet as wide as the title bar needs.
        QVERIFY(shortWidth < std::max(300, TitleFitWidth(shortTitle) + 20));
        QVERIFY(shortWidth >= TitleFitWidth(shortTitle));
        // The button row has to end more than 5 pixels before the right edge, so a narrow dialog
        // does not cut off its button.
        QVERIFY(okRight < shortWidth - 5);
    }
}

void TaskDialogTest::elementTextMessages() {
    intptr_t missing = -1, present = -1;
    QString text;
    int width0 = 0, width1 = 0;
    DialogDriver driver([&](CXTaskDialog* d) {
        std::u16string longer = u"A much longer content than before, that would need more room";
        width0 = d->width();
        // The message carries the text as a pointer cast to an integer, so the string has to stay
        // alive during the call. The result is 1 when the element exists; the footer, which this
        // dialog lacks, gives 0.
        present = d->SendMessage(TDM_SET_ELEMENT_TEXT, TDE_CONTENT, reinterpret_cast<intptr_t>(longer.c_str()));
        missing = d->SendMessage(TDM_SET_ELEMENT_TEXT, TDE_FOOTER, reinterpret_cast<intptr_t>(longer.c_str()));
        text = qobject_cast<QLabel*>(d->Control(d->ContentId()))->text();
        // The new text is much longer, yet the width must stay: this message changes the text
        // without making the dialog wider.
        width1 = d->width();
        // Disabling OK must not affect Cancel, which the next message clicks to end the dialog.
        d->SendMessage(TDM_ENABLE_BUTTON, IDOK, 0);
        QVERIFY(!d->Control(IDOK)->isEnabled());
        d->SendMessage(TDM_CLICK_BUTTON, IDCANCEL, 0);
    });
    CTaskDialog dlg;
    dlg.SetContent(TString("short")).SetCommonButtons(MB_OKCANCEL);
    QCOMPARE(dlg.DoModal(), IDCANCEL);
    QCOMPARE(present, intptr_t(1));
    QCOMPARE(missing, intptr_t(0));
    QVERIFY(text.startsWith("A much longer"));
    QCOMPARE(width1, width0);
}

void TaskDialogTest::linkMarkupRemoval_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("plain");
    // Only markup in the exact upper-case form with a closing part is removed, leaving the link's
    // text. Lower-case tags and an unclosed tag stay as they are, and the target may come without
    // quotes, as the last row shows.
    QTest::newRow("link") << "See <A HREF=\"x\">help</A> now" << "See help now";
    QTest::newRow("lower case kept") << "See <a href=\"x\">help</a>" << "See <a href=\"x\">help</a>";
    QTest::newRow("unclosed") << "a <A HREF=x" << "a <A HREF=x";
    QTest::newRow("two") << "<A HREF=1>a</A><A HREF=2>b</A>" << "ab";
}

void TaskDialogTest::linkMarkupRemoval() {
    QFETCH(QString, text);
    QFETCH(QString, plain);
    QCOMPARE(Q(CXTaskDialog::RemoveLinkMarkup(kittest::T(text))), plain);
}

// Goes by the order of the dialog's children, so the answer is the first field only as long as the
// fields are created in order. Labels without an edit as their buddy, such as the instruction, are
// passed over; with no field at all the answer is -1.
int dlgFieldId(CXTaskDialog* d) {
    // The label of the first field is the first QLabel whose buddy is an edit.
    for (QLabel* l : d->findChildren<QLabel*>())
        if (qobject_cast<QLineEdit*>(l->buddy())) return GetControlId(l);
    return -1;
}

int main(int argc, char** argv) {
    // Runs before the application object exists, so whatever it sets up is already in force when
    // QApplication starts.
    kittest::PrivateFolders();
    QApplication app(argc, argv);
    TaskDialogTest test;
    // The number of failed tests becomes the exit code, so 0 means that all passed.
    return QTest::qExec(&test, argc, argv);
}

#include "TaskDialogTest.moc"
