// The SITE command dialog on the offscreen platform.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "admin/dialogs/AddSiteCommandDialog.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"

using plib::TString;

namespace {

QLineEdit* Edit(QWidget* dialog, int id) { return qobject_cast<QLineEdit*>(plib::GetDlgItem(dialog, id)); }
QPushButton* Button(QWidget* dialog, int id) { return qobject_cast<QPushButton*>(plib::GetDlgItem(dialog, id)); }

// The text of the balloon open now (empty when none is).
QString OpenBalloonText() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "TLHBalloonParent" && w->isVisible()) return w->property("balloonText").toString();
    }
    return QString();
}

}  // namespace

class AddSiteCommandDialogTest : public QObject {
    Q_OBJECT

private slots:
    void showsTheCommandAndTheServersPlaceholders() {
        CAddSiteCommandDialog dialog;
        dialog.m_Command.Name = u"COPY";
        dialog.m_Command.Script = u"cp %readfile1 %writefile2";
        dialog.m_Command.Enabled = true;
        dialog.m_Command.InheritedFrom = u"Group";
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QString("Edit SITE command:"));
        QCOMPARE(Edit(&dialog, 1040)->text(), QString("COPY"));
        QCOMPARE(Edit(&dialog, 1041)->text(), QString("cp %readfile1 %writefile2"));
        const QString tip = Edit(&dialog, 1041)->toolTip();
        QVERIFY2(tip.contains("%writefile1") && tip.contains("%readfile1") && tip.contains("%1"), qPrintable(tip));
        QVERIFY(!tip.contains("$"));
        QVERIFY(Edit(&dialog, 1040)->toolTip().contains("The name of the command."));
        QVERIFY(!CAddSiteCommandDialog::GetScriptToolTip().ToNarrow().empty());
        QVERIFY(CAddSiteCommandDialog::GetScriptToolTip().Find(TString(u"$")) < 0);

        // Texts come back as typed; the other fields pass through.
        Edit(&dialog, 1040)->setText("  LIST ");
        Edit(&dialog, 1041)->setText(" ls -l \"$1\"");
        Button(&dialog, 1)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.m_Command.Name.ToNarrow(), std::string("  LIST "));
        QCOMPARE(dialog.m_Command.Script.ToNarrow(), std::string(" ls -l \"$1\""));
        QVERIFY(dialog.m_Command.Enabled);
        QCOMPARE(dialog.m_Command.InheritedFrom.ToNarrow(), std::string("Group"));
    }

    void blankFieldsKeepTheDialogOpenWithTheirMessage_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty name") << "" << "ls" << 1040 << "Please enter SITE command name";
        QTest::newRow("blank name") << " \t " << "ls" << 1040 << "Please enter SITE command name";
        QTest::newRow("empty command") << "LS" << ""
                                       << 1041 << "Please enter the command to execute when SITE <command name> is received";
        QTest::newRow("blank command") << "LS" << "\t  "
                                       << 1041 << "Please enter the command to execute when SITE <command name> is received";
    }

    void blankFieldsKeepTheDialogOpenWithTheirMessage() {
        QFETCH(QString, name);
        QFETCH(QString, script);
        QFETCH(int, field);
        QFETCH(QString, message);
        CAddSiteCommandDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        Edit(&dialog, 1040)->setText(name);
        Edit(&dialog, 1041)->setText(script);
        Button(&dialog, 1)->click();
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QTRY_COMPARE(plib::OpenBalloonCount(), 1);
        QTRY_VERIFY2(OpenBalloonText().contains(message), qPrintable(OpenBalloonText()));
        QVERIFY(Edit(&dialog, field)->hasFocus());
        dialog.reject();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "TLHBalloonParent") w->close();
        QTRY_COMPARE(plib::OpenBalloonCount(), 0);
    }

    void cancelLeavesTheCommandAlone() {
        CAddSiteCommandDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        Edit(&dialog, 1040)->setText("X");
        Button(&dialog, 2)->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(dialog.m_Command.Name.IsEmpty());
    }
};

QTEST_MAIN(AddSiteCommandDialogTest)
#include "AddSiteCommandDialogTest.moc"
