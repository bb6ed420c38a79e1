// The folder picker on the offscreen platform.
#include <filesystem>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "admin/connections/tests/TestSupport.h"
#include "admin/pages/BrowseForFolder.h"
#include "admin/shell/OptionsPage.h"

using plib::TString;
namespace fs = std::filesystem;

// Drives the folder picker two ways: as a dialog shown without blocking, whose text field and OK
// button are checked directly, and through BrowseForFolder, which blocks until the picker closes.
// For the blocking calls an action is queued first with WhenShown and runs inside the picker's own
// event loop. Both tests read the small folder tree that initTestCase builds under m_root.
class BrowseForFolderTest : public QObject {
    Q_OBJECT

    std::string m_root;

    // Runs the check on the picker once it is shown, then the action.
    template <class F>
    static void WhenShown(F f) {
        // The action must be queued before the blocking call, as nothing after that call runs
        // until the picker closes. The lambda keeps its own copy of f because WhenShown returns
        // first.
        QTimer::singleShot(0, [f] {
            auto* picker = qobject_cast<CFolderPicker*>(QApplication::activeModalWidget());
            // The timer may fire before the picker is the active modal widget; it then queues
            // itself again until it is.
            if (!picker) {
                WhenShown(f);
                return;
            }
            f(picker);
        });
    }

private slots:
    void initTestCase() {
        m_root = testsupport::MakeTempDir("wexa-browse-");
        fs::create_directories(m_root + "/a/b");
        testsupport::WriteFile(m_root + "/file.txt", "x");
    }
    void cleanupTestCase() { fs::remove_all(m_root); }

    void okFollowsWhetherTheSelectionIsAnExistingFolder() {
        // No initial folder: OK stays off until something is chosen.
        CFolderPicker picker(nullptr, TString(u"Pick"), TString());
        picker.show();
        QVERIFY(QTest::qWaitForWindowExposed(&picker));
        QCOMPARE(picker.windowTitle(), QString("Pick"));
        QVERIFY(picker.GetOkButton());
        QTRY_VERIFY(!picker.GetOkButton()->isEnabled());
        QVERIFY(picker.GetSelectedFolder().IsEmpty());
        auto* edit = picker.findChild<QLineEdit*>();
        QVERIFY(edit);

        struct Case {
            std::string typed;
            bool ok;
        } cases[] = {
            {m_root + "/a", true},
            {m_root + "/missing", false},
            {m_root + "/file.txt", false},  // a file is no folder
            {m_root + "/a/b", true},
        };
        for (const Case& c : cases) {
            edit->setText(QString::fromStdString(c.typed));
            // Polled, since the button may follow the text later than setText returns.
            QTRY_COMPARE(picker.GetOkButton()->isEnabled(), c.ok);
            QCOMPARE(picker.GetSelectedFolder().IsEmpty(), !c.ok);
        }
        // OK on a missing folder does nothing.
        edit->setText(QString::fromStdString(m_root + "/missing"));
        // Calling accept() goes past the disabled button, so the dialog itself has to refuse. Its
        // result then still holds Rejected, the value a QDialog starts with.
        picker.accept();
        QVERIFY(picker.isVisible());
        QCOMPARE(picker.result(), int(QDialog::Rejected));
    }

    void browseAnswersTheChosenFolderOrNothing() {
        const std::string start = m_root + "/a";
        WhenShown([](CFolderPicker* picker) {
            QTRY_VERIFY(picker->GetOkButton()->isEnabled());  // an existing initial folder may be taken at once
            picker->GetOkButton()->click();
        });
        const std::string got = BrowseForFolder(nullptr, TString(u"Pick"), TString(start)).ToNarrow();
        QCOMPARE(got, start);

        const std::string sub = m_root + "/a/b";
        WhenShown([sub](CFolderPicker* picker) {
            picker->findChild<QLineEdit*>()->setText(QString::fromStdString(sub));
            QTRY_VERIFY(picker->GetOkButton()->isEnabled());
            picker->accept();
        });
        const std::string second = BrowseForFolder(nullptr, TString(u"Pick"), TString(start)).ToNarrow();
        QCOMPARE(QString::fromStdString(second), QString::fromStdString(sub));

        // Cancelling gives an empty string even though an initial folder was passed in.
        WhenShown([](CFolderPicker* picker) { picker->reject(); });
        QVERIFY(BrowseForFolder(nullptr, TString(u"Pick"), TString(start)).IsEmpty());
    }
};

QTEST_MAIN(BrowseForFolderTest)
#include "BrowseForFolderTest.moc"
