// Under a real X server (Xvfb): a command-link task dialog with its details
// open and a balloon at an edit, saved as screenshots for people to look at.
#include <QCommandLinkButton>
#include <QDir>
#include <QFormLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/tests/KitTestSupport.h"

using namespace plib;
using kittest::DialogDriver;

namespace {

// The environment variable wins; without it the pictures go to "screenshots" under the current
// folder. mkpath also creates missing parents and accepts a folder that already exists. If it
// fails, the save in Save fails the test.
QString ShotDir() {
    QString dir = qEnvironmentVariable("WEXA_SCREENSHOT_DIR", QDir::currentPath() + "/screenshots");
    QDir().mkpath(dir);
    return dir;
}

// A picture of the screen area, checked to hold more than one colour.
void Save(const QRect& area, const QString& name) {
    QScreen* screen = QGuiApplication::primaryScreen();
    // A failed QVERIFY records the failure and returns from this helper only; the caller goes on.
    // That return without a value is why Save must stay void.
    QVERIFY(screen);
    // Window id 0 takes the screen as displayed, so windows lying over each other, such as a
    // balloon over its dialog, are in the picture together.
    QImage image = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    QVERIFY(!image.isNull());
    QSet<QRgb> colours;
    // Every fourth pixel in each direction is enough to count colours: an area of 400 by 200 gives
    // 100 times 50, that is 5000 samples.
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
    QVERIFY2(colours.size() > 8, "the screenshot is blank");
    QString path = ShotDir() + "/" + name;
    QVERIFY(image.save(path));
    qInfo("saved %s", qPrintable(path));
}

}  // namespace

// The dialog tests install a DialogDriver before DoModal, because DoModal returns only when the
// dialog ends; the driver takes the picture from inside that loop and ends the dialog. The balloon
// tests look their balloon up among the top-level windows by its object name.
class KitScreenshotTest : public QObject {
    Q_OBJECT
private slots:
    void commandLinkDialogWithDetails();
    void longReplyScrolls();
    void balloonAtAnEdit();
    void balloonNearTheRightEdge();
    void balloonLeavesItsSurroundingsToTheWindowBelow();
};

void KitScreenshotTest::commandLinkDialogWithDetails() {
    // Filled in while the dialog is open and checked after DoModal has returned. If the driver
    // never ran, these starting values make the test fail.
    bool detailsShown = false;
    int links = 0;
    DialogDriver driver([&](CXTaskDialog* d) {
        QVERIFY(QTest::qWaitForWindowExposed(d));
        QTest::mouseClick(qobject_cast<QPushButton*>(d->Control(d->DetailsButtonId())), Qt::LeftButton);
        // Gives the dialog time to unfold and repaint before its state is read and the picture
        // taken.
        QTest::qWait(300);
        detailsShown = d->Control(d->ExpandedInfoId())->isVisible();
        links = d->findChildren<QCommandLinkButton*>().size();
        Save(d->frameGeometry().adjusted(-4, -4, 4, 4), "taskdialog-command-links-details.png");
        // Ends the modal loop; without it DoModal would not return.
        d->done(IDCANCEL);
    });
    CTaskDialog dlg;
    dlg.SetWindowTitle(TString("Wexa FTP Administrator"))
        .SetMainInstruction(TString("Save changes to the server settings?"))
        .SetContent(TString("The settings of \"Main server\" were changed but not saved."))
        .SetExpandedInformation(TString("Changed: maximum number of connections, upload speed limit."))
        .SetMainIcon(TD_WARNING_ICON)
        .AddDefaultButton(TString("Save\nSave all changes and go on."))
        .AddButton(TString("Discard\nForget the changes."), false, false)
        .AddCancelButton(TString("Cancel\nStay on this page."));
    dlg.DoModal();
    QVERIFY(detailsShown);
    // Save, Discard and Cancel are each expected as a command link.
    QCOMPARE(links, 3);
}

// The page from LongErrorPage has 120 detail lines, far more than a dialog can show at once. The
// code checks that the dialog appears and the picture is not blank; how the text scrolls is for
// the viewer to judge.
void KitScreenshotTest::longReplyScrolls() {
    DialogDriver driver([&](CXTaskDialog* d) {
        QVERIFY(QTest::qWaitForWindowExposed(d));
        Save(d->frameGeometry().adjusted(-4, -4, 4, 4), "taskdialog-long-reply.png");
        d->done(IDOK);
    });
    CTaskDialog dlg;
    dlg.SetMainIcon(TD_WARNING_ICON)
        .SetMainInstruction(TString("Could not get settings."))
        .SetContent(TString("[12152] ") + kittest::LongErrorPage())
        .SetCommonButtons(MB_OK);
    dlg.DoModal();
}

void KitScreenshotTest::balloonAtAnEdit() {
    QWidget window;
    window.setWindowTitle("Add user");
    auto* form = new QFormLayout(&window);
    auto* name = new QLineEdit;
    auto* password = new QLineEdit;
    form->addRow("User name:", name);
    form->addRow("Password:", password);
    window.resize(360, 160);
    window.move(100, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();  // no window manager under Xvfb
    QTest::qWait(200);
    // The message is passed as the title and the text is left empty, which is why balloonTitle is
    // compared below.
    ShowBalloonMessage(name, TString(), TString("Please specify the user name."), MB_ICONWARNING);
    QTest::qWait(300);
    QWidget* balloon = nullptr;
    // Hidden balloons can linger until they are freed, so visibility is checked along with the
    // name.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "TLHBalloonParent" && w->isVisible()) balloon = w;
    QVERIFY(balloon);
    QCOMPARE(balloon->property("balloonTitle").toString(), QString("Please specify the user name."));
    QPoint centre = name->mapToGlobal(name->rect().center());
    // The top of the balloon is the tip of its arrow, which points at the middle of the edit; one
    // pixel is allowed for rounding.
    QVERIFY(std::abs(balloon->y() - centre.y()) <= 1);
    QVERIFY(name->hasFocus());
    // The balloon reaches beyond the window, so the picture covers both, with a margin of four
    // pixels.
    Save(window.frameGeometry().united(balloon->geometry()).adjusted(-4, -4, 4, 4), "balloon-at-edit.png");
}

// A long message at a control by the dialog's right edge, the dialog by the
// screen's right edge: the balloon is whole, on screen, without dark corners.
void KitScreenshotTest::balloonNearTheRightEdge() {
    QWidget window;
    window.setWindowTitle("Administration");
    auto* grid = new QFormLayout(&window);
    auto* user = new QLineEdit("Administrator");
    auto* port = new QLineEdit("70000");
    grid->addRow("Username:", user);
    grid->addRow("Administrative port:", port);
    window.resize(320, 100);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The window is 320 wide, so it ends about ten pixels before the screen does. On a screen 1280
    // wide, right() is 1279, the window starts at 949 and its last column is 1268.
    window.move(screen.right() - 330, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(200);
    ShowBalloonMessage(port, TString(), TString("Please enter a number between 1 and 65535"), MB_ICONWARNING);
    QTest::qWait(300);
    QWidget* balloon = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "TLHBalloonParent" && w->isVisible()) balloon = w;
    QVERIFY(balloon);
    QVERIFY(screen.contains(balloon->geometry()));
    // The margin may reach past the screen edge, so the area is cut back to the screen.
    Save(window.frameGeometry().united(balloon->geometry()).adjusted(-4, -4, 4, 4) & screen, "balloon-at-right-edge.png");
    // Closed here so that the next test's search by name does not find this one.
    balloon->close();
}

// On the screen itself, without a compositing window manager: beside its
// outline the balloon shows the window below, not black, and a real click
// there reaches the button below it; its icon is the one asked for.
void KitScreenshotTest::balloonLeavesItsSurroundingsToTheWindowBelow() {
    QWidget window;
    auto* button = new QPushButton("Browse...", &window);
    // Wide enough to lie under the corner of the balloon where the colour is compared and the
    // click is made.
    button->setGeometry(10, 10, 300, 40);
    window.resize(320, 200);
    window.move(200, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(200);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    QScreen* screen = QGuiApplication::primaryScreen();
    auto pixel = [screen](QPoint p) { return screen->grabWindow(0, p.x(), p.y(), 1, 1).toImage().pixel(0, 0); };

    // Pairs the message type with the stock icon it must show. A pass ends only when its balloon
    // is gone, so the next search finds the new one.
    for (const auto& [type, iconId] : {std::pair{uint32_t(MB_ICONWARNING), IDI_TD_WARNING},
                                       std::pair{uint32_t(MB_ICONERROR), IDI_TD_ERROR}}) {
        ShowBalloonMessage(button, TString("The folder does not exist."), TString("Error"), type);
        QWidget* balloon = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "TLHBalloonParent" && w->isVisible()) balloon = w;
        QVERIFY(balloon);
        QVERIFY(QTest::qWaitForWindowExposed(balloon));
        QTest::qWait(300);
        // The point chosen next is outside the outline only when the arrow is on top: the body
        // then starts at 12, and y = 4 lies in the arrow's strip.
        QVERIFY(balloon->property("arrowUp").toBool());
        // Above the body, left of the arrow: outside the outline, over the button.
        const QPoint beside = balloon->mapToGlobal(QPoint(5, 4));
        QVERIFY(button->rect().contains(button->mapFromGlobal(beside)));
        const QRgb shown = pixel(beside);
        // grab paints the window alone, without the balloon, and so gives the colour that must
        // shine through on the screen.
        const QRgb face = window.grab().toImage().pixel(window.mapFromGlobal(beside));
        QVERIFY2(shown == face, qPrintable(QString("%1 != %2").arg(shown, 0, 16).arg(face, 0, 16)));

        // The icon as painted on the screen.
        const QRect iconRect(balloon->mapToGlobal(QPoint(8, 12 + 6)), QSize(16, 16));
        // The icon's top is at 18: the arrow's 12 pixels and a margin of 6. The format matches
        // that of the expected picture, so pixels can be compared directly.
        const QImage onScreen =
            screen->grabWindow(0, iconRect.x(), iconRect.y(), 16, 16).toImage().convertToFormat(QImage::Format_RGB32);
        QImage expected(16, 16, QImage::Format_RGB32);
        // The icon has transparent parts, so it is painted over the tool tip colour, as in the
        // balloon.
        expected.fill(balloon->palette().color(QPalette::ToolTipBase));
        {
            // The inner block ends the painter before the picture is read.
            QPainter p(&expected);
            p.drawPixmap(0, 0, CXTaskDialog::StockIcon(iconId).pixmap(16, 16));
        }
        int differing = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) differing += onScreen.pixel(x, y) != expected.pixel(x, y);
        // Fewer than 8 of the 256 pixels may differ.
        QVERIFY2(differing < 8, qPrintable(QString::number(differing)));

        // Turns null when the balloon is deleted, where a plain pointer would dangle.
        QPointer<QWidget> open = balloon;
        const int before = clicks;
        QProcess xdotool;
        // The click goes through the X server, which picks the window under the pointer by its
        // shape. QTest::mouseClick would hand the event straight to a chosen widget and prove
        // nothing about the outline.
        xdotool.start("xdotool", {"mousemove", QString::number(beside.x()), QString::number(beside.y()), "click", "1"});
        QVERIFY(xdotool.waitForFinished(10000));
        QCOMPARE(xdotool.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(clicks, before + 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(open.isNull(), 5000);  // the user moved on
    }
}

int main(int argc, char** argv) {
    // Comes before QApplication, as the helper requires.
    kittest::PrivateFolders();
    QApplication app(argc, argv);
    KitScreenshotTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "KitScreenshotTest.moc"
