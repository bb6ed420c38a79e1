// The administrator's main window: menu 128, its accelerators, the caption,
// the status-bar toggle.
#include <QMenuBar>
#include <QStatusBar>
#include <QtTest>

#include "admin/connections/TextResources.h"
#include "admin/shell/AdminMainFrame.h"
#include "admin/shell/Updater.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "admin/shell/tests/TestPages.h"
#include "platform/sys/Version.h"

namespace {

// Notes the text of every task dialog shown and closes it at once.
struct CDialogRecorder {
    QStringList texts;
    CDialogRecorder() {
        plib::CTaskDialog::SetShownHook([this](QWidget* dialog) {
            texts << AllText(dialog);
            QMetaObject::invokeMethod(dialog, [dialog] { dialog->close(); }, Qt::QueuedConnection);
        });
    }
    ~CDialogRecorder() { plib::CTaskDialog::SetShownHook(nullptr); }
};

}  // namespace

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
        // "Check for updates" shows only where an updater is installed.
        if (id == 32807) QCOMPARE(action->isVisible(), !FindUpdaterProgram().IsEmpty());
        else QVERIFY(action->isVisible());
    }

    void languagePopupIsTheFirstItemOfView() {
        CAdminMainFrame frame(nullptr, false);
        QMenu* view = frame.menuBar()->actions().at(1)->menu();
        QCOMPARE(view->actions().first()->menu(), frame.GetLanguageMenu());
        QCOMPARE(frame.GetLanguageMenu()->title(), QStringLiteral("Language"));
        QVERIFY(frame.GetLanguageMenu()->actions().first()->isSeparator());
        // No language file besides the built-in English: nothing to choose.
        if (Localization::GetSupportedLanguages().size() <= 1)
            QVERIFY(!frame.GetLanguageMenu()->menuAction()->isVisible());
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

    void languageMenu() {
        const QString base = ToQString(Localization::GetBaseLangDllName());
        const QString version = ToQString(plib::CVersionInfo::GetBuildVersion().ToString());
        const QStringList ids{"DEU", "ENU", "FRA"};
        for (const QString& id : ids) {
            QFile file(base + id + ".lang");
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(("Version=" + version + "\n").toUtf8());
        }
        QFile other(base + "ITA.lang");  // another version: not offered
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("Version=9.9.9.9\n");
        other.close();
        Localization::LoadLanguage(u"DEU");
        CDialogRecorder dialogs;
        {
            CAdminMainFrame frame(nullptr, false);
            QList<QAction*> items = frame.GetLanguageMenu()->actions();
            QVERIFY(frame.GetLanguageMenu()->menuAction()->isVisible());
            QVERIFY(items.takeFirst()->isSeparator());
            QCOMPARE(items.size(), 3);
            QStringList names;
            int deu = -1, fra = -1, enu = -1;
            for (int i = 0; i < items.size(); ++i) {
                QCOMPARE(items[i]->data().toInt(), 3236 + i);
                names << items[i]->text();
                if (items[i]->text() == "DEU") deu = 3236 + i;
                if (items[i]->text() == "FRA") fra = 3236 + i;
                if (items[i]->text() == "ENU") enu = 3236 + i;
            }
            names.sort();
            QCOMPARE(names, ids);
            // The current language is marked and stored again, without a message.
            QCOMPARE(frame.GetCurrentLanguageCommand(), deu);
            QVERIFY(frame.FindCommand(deu)->isChecked());
            QCOMPARE(ToQString(ReadLanguageSetting()), QStringLiteral("DEU"));
            QVERIFY(dialogs.texts.isEmpty());

            frame.FindCommand(deu)->trigger();
            QVERIFY(dialogs.texts.isEmpty());
            frame.FindCommand(fra)->trigger();
            QCOMPARE(dialogs.texts.size(), 1);
            QVERIFY(dialogs.texts[0].contains(
                "Please restart the application for the language setting to take full effect."));
            QCOMPARE(ToQString(ReadLanguageSetting()), QStringLiteral("FRA"));
            QVERIFY(frame.FindCommand(fra)->isChecked());
            QVERIFY(!frame.FindCommand(deu)->isChecked());
            frame.FindCommand(fra)->trigger();
            QCOMPARE(dialogs.texts.size(), 1);
            frame.FindCommand(enu)->trigger();
            QCOMPARE(dialogs.texts.size(), 2);
            // Beyond the list: only logged.
            frame.OnLanguageSelect(3250);
            QCOMPARE(ToQString(ReadLanguageSetting()), QStringLiteral("ENU"));
            QCOMPARE(frame.GetCurrentLanguageCommand(), enu);
        }
        for (const QString& id : ids) QFile::remove(base + id + ".lang");
        QFile::remove(base + "ITA.lang");
    }

    void aboutAndUpdates() {
        CDialogRecorder dialogs;
        CAdminMainFrame frame(nullptr, false);
        frame.FindCommand(57664)->trigger();
        QCOMPARE(dialogs.texts.size(), 1);
        const QString version = ToQString(plib::CVersionInfo::GetBuildVersion().ToString());
        QVERIFY(version.count('.') == 3);
        QCOMPARE(CAdminMainFrame::GetVersionText(), version);
        QVERIFY2(dialogs.texts[0].contains("About"), qPrintable(dialogs.texts[0]));
        QVERIFY2(dialogs.texts[0].contains("Wexa FTP Administrator"), qPrintable(dialogs.texts[0]));
        QVERIFY2(dialogs.texts[0].contains("Version " + version + "\n\n"), qPrintable(dialogs.texts[0]));

        // No updater on this machine: said at once, no waiting for a window.
        if (!FindUpdaterProgram().IsEmpty()) return;
        QElapsedTimer clock;
        clock.start();
        frame.FindCommand(32807)->trigger();
        QCOMPARE(dialogs.texts.size(), 2);
        QVERIFY2(dialogs.texts[1].contains("not installed"), qPrintable(dialogs.texts[1]));
        QVERIFY(clock.elapsed() < 3000);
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
