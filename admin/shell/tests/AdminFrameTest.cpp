// The administrator's main window: menu 128, its accelerators, the caption,
// the status-bar toggle.
#include <QMenuBar>
#include <QStatusBar>
#include <QtTest>

#include "admin/shell/AdminMainFrame.h"
#include "admin/shell/tests/TestPages.h"

class AdminFrameTest : public QObject {
    Q_OBJECT

private slots:
    void menuCommands_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("popup");
        QTest::addColumn<QString>("text");
        QTest::newRow("exit") << 57665 << "&File" << "E&xit";
        QTest::newRow("status bar") << 59393 << "&View" << "&Status Bar";
        QTest::newRow("updates") << 32807 << "&Help" << "Check for updates";
        QTest::newRow("about") << 57664 << "&Help" << "&About Wexa FTP Administrator\u2026";
    }
    void menuCommands() {
        QFETCH(int, id);
        QFETCH(QString, popup);
        QFETCH(QString, text);
        CAdminMainFrame frame(nullptr, false);
        QAction* action = frame.FindCommand(id);
        QVERIFY(action);
        QCOMPARE(action->data().toInt(), id);
        QCOMPARE(action->text().replace(QStringLiteral("..."), QStringLiteral("\u2026")), text);
        QStringList popups;
        for (QAction* top : frame.menuBar()->actions()) {
            popups << top->text();
            if (top->menu() && top->menu()->actions().contains(action)) QCOMPARE(top->text(), popup);
        }
        QCOMPARE(popups, (QStringList{"&File", "&View", "&Help"}));
    }

    void languagePopupIsTheFirstItemOfView() {
        CAdminMainFrame frame(nullptr, false);
        QMenu* view = frame.menuBar()->actions().at(1)->menu();
        QCOMPARE(view->actions().first()->menu(), frame.GetLanguageMenu());
        QCOMPARE(frame.GetLanguageMenu()->title(), QStringLiteral("Language"));
        QVERIFY(frame.GetLanguageMenu()->actions().first()->isSeparator());
    }

    void captionAndStatusBarToggle() {
        CAdminMainFrame frame(nullptr, false);
        frame.show();
        QCOMPARE(frame.windowTitle(), QStringLiteral("Wexa FTP Administrator"));
        QAction* toggle = frame.FindCommand(59393);
        QVERIFY(toggle->isCheckable() && toggle->isChecked());
        toggle->trigger();
        QVERIFY(!frame.statusBar()->isVisible());
        QVERIFY(!toggle->isChecked());
        toggle->trigger();
        QVERIFY(frame.statusBar()->isVisible());
    }

    void f6MovesBetweenThePanes() {
        auto page = MakePage("A");
        GetCategoryList() = {page};
        CAdminMainFrame frame(nullptr, false);
        frame.RefreshItem(nullptr, COptionsPageWeak());
        frame.show();
        QVERIFY(QTest::qWaitForWindowActive(&frame));
        frame.GetTree()->SelectItem(frame.FindItemOfPage(page));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(frame.GetTree()));
        QCOMPARE(frame.FindCommand(57680)->shortcut(), QKeySequence(Qt::Key_F6));
        QCOMPARE(frame.FindCommand(57681)->shortcut(), QKeySequence(Qt::SHIFT | Qt::Key_F6));
        QTest::keyClick(&frame, Qt::Key_F6);
        QVERIFY(frame.GetPageHost()->isAncestorOf(QApplication::focusWidget()));
        QTest::keyClick(&frame, Qt::Key_F6, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(frame.GetTree()));
        GetCategoryList().clear();
    }

    void exitClosesThroughTheClosePrompt() {
        auto page = MakePage("A");
        GetCategoryList() = {page};
        CAdminMainFrame frame(nullptr, false);
        frame.RefreshItem(nullptr, COptionsPageWeak());
        frame.show();
        frame.GetTree()->SelectItem(frame.FindItemOfPage(page));
        page->Modified = true;
        bool asked = false;
        OnNextModal([&](QWidget* dialog) {
            asked = true;
            FindButton(dialog, "Cancel")->click();
        });
        frame.FindCommand(57665)->trigger();
        QVERIFY(asked);
        QVERIFY(frame.isVisible());
        GetCategoryList().clear();
    }
};

int main(int argc, char** argv) {
    CTestFolders folders;
    QApplication app(argc, argv);
    AdminFrameTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "AdminFrameTest.moc"
