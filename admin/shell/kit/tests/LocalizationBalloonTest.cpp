// Translation lookups over real catalogues, the language settings, and
// balloon messages on a real window.
#include <cstdio>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>

#include "admin/connections/TextResources.h"
#include "admin/shell/kit/AdminResources.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/tests/KitTestSupport.h"
#include "platform/sys/Registry.h"
#include "platform/sys/Version.h"
#include "platform/sys/Xml.h"

using namespace plib;
using kittest::DialogDriver;
using kittest::Q;
using kittest::T;

namespace {

// Encodes a catalogue as UTF-16, low byte first, behind the byte order mark FF FE. "ü", U+00FC,
// becomes FC 00. Empty text gives the mark alone, which makes a catalogue without entries.
std::vector<uint8_t> Resource(const QString& text) {
    std::vector<uint8_t> bytes{0xFF, 0xFE};
    for (QChar c : text) {
        bytes.push_back(static_cast<uint8_t>(c.unicode() & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c.unicode() >> 8));
    }
    return bytes;
}

// Installs catalogues 119, 168 and 174 and makes the language current.
void UseCatalogues(const QString& a, const QString& b, const QString& c, const char* language) {
    EnsureAdminResources();
    RegisterTextResource(119, Resource(a));
    RegisterTextResource(168, Resource(b));
    RegisterTextResource(174, Resource(c));
    // Translations are remembered once looked up, so the cache is emptied after the catalogues
    // change and before the language is loaded; otherwise a row could get the answer of an earlier
    // one.
    Localization::ResetCacheForTesting();
    Localization::LoadLanguage(TString(language));
}

// Holds the EnableBalloonTips value that decides between balloon and message box. init deletes
// this key before each test.
const TString kBalloonKey("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced");

}  // namespace

// Three groups of tests: text lookups over catalogues that UseCatalogues puts in place, the
// language setting with its files, and the life of a balloon. Most balloon tests hold the balloon
// in a QPointer, since it deletes itself when it closes.
class LocalizationBalloonTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void translations_data();
    void translations();
    void strayPercentNeverThrows();
    void languageIds_data();
    void languageIds();
    void languageSettingRoundTrip();
    void languageFilesNeedTheProgramVersion();
    void addressCombo();
    void balloonSetting_data();
    void balloonSetting();
    void balloonClosesOnFocusChange();
    void balloonClosesOnClick();
    void balloonClosesAfterItsTime();
    void balloonClosesOnPopup();
    void balloonsOffGiveAMessageBox();
    void balloonFitsTheScreenAndIsShapedAtAnEdge_data();
    void balloonFitsTheScreenAndIsShapedAtAnEdge();
    void balloonClosesWhenTheUserMovesOn();
    void balloonShowsTheIconAskedFor_data();
    void balloonShowsTheIconAskedFor();
    void emptyBalloonBodyIsASpace();
    void hiddenBalloonIsFreed();
};

// Qt runs this before each test function and each data row, so a setting written by one, such as
// the 0 in balloonsOffGiveAMessageBox, never reaches the next.
void LocalizationBalloonTest::init() { Registry::DeleteKeyRecursively(kBalloonKey); }

// The source is looked up in the section of the current language; without a usable entry it is
// shown itself, still with its dots and line breaks converted. The rows name the exceptions and
// fallbacks one by one.
void LocalizationBalloonTest::translations_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("shown");
    QTest::newRow("german") << "DEU" << "Cancel" << "Abbrechen";
    // Catalogue 119 has "Close=" with nothing behind it. That counts as no entry, and the search
    // goes on to 168.
    QTest::newRow("empty entry falls through") << "DEU" << "Close" << "Schließen";
    // There is no entry for "&Cancel", so "Cancel" is looked up and the access key mark is put in
    // front of the result.
    QTest::newRow("access key falls back to the bare text") << "DEU" << "&Cancel" << "&Abbrechen";
    QTest::newRow("own access-key entry wins") << "DEU" << "&Yes" << "&Ja";
    // "Retry" is translated only under [FRA], which must not leak into German.
    QTest::newRow("entry of a later section of another language") << "DEU" << "Retry" << "Retry";
    QTest::newRow("line break key and translation") << "DEU" << "Line one\nLine two" << "Zeile eins\nZeile zwei";
    QTest::newRow("quotes escaped") << "DEU" << "Say \"hi\"" << "Sag \"hallo\"";
    QTest::newRow("ellipsis") << "DEU" << "Open..." << QString::fromUtf8("Öffnen…");
    // Three dots become the single ellipsis character even when there is no translation.
    QTest::newRow("untranslated ellipsis") << "DEU" << "Browse..." << QString::fromUtf8("Browse…");
    // The source holds a backslash and an n as two characters; what is shown is a real line break.
    QTest::newRow("untranslated backslash n") << "DEU" << "a\\nb" << "a\nb";
    QTest::newRow("english keeps sources") << "ENU" << "Cancel" << "Cancel";
    QTest::newRow("missing language") << "FRA" << "Cancel" << "Cancel";
    // The catalogue stores two backslashes, which stand for one. The "\n" in the path must not be
    // taken for a line break.
    QTest::newRow("path in a translation") << "DEU" << "Folder" << "C:\\new";
}

void LocalizationBalloonTest::translations() {
    QFETCH(QString, language);
    QFETCH(QString, source);
    QFETCH(QString, shown);
    UseCatalogues(QString("[ENU]\n!LanguageName=\r\nCancel=\r\n"
                          "[DEU]\n!LanguageName=Deutsch\r\nCancel=Abbrechen\r\nClose=\r\n&Yes=&Ja\r\n"
                          "Line one\\nLine two=Zeile eins\\nZeile zwei\r\n"),
                  QString("[DEU]\n!LanguageName=Deutsch\r\nClose=Schließen\r\nSay \\\"hi\\\"=Sag \\\"hallo\\\"\r\n"
                          "Open...=Öffnen...\r\nFolder=C:\\\\new\r\n"),
                  QString("[FRA]\n!LanguageName=Français\r\nRetry=Réessayer\r\n"), qPrintable(language));
    QCOMPARE(Q(Localization::TranslateText(T(source))), shown);
    // Answered from the cache the second time, the same.
    QCOMPARE(Q(Localization::TranslateText(T(source))), shown);
}

void LocalizationBalloonTest::strayPercentNeverThrows() {
    // The translation asks for more than its source: after %s come a bare percent sign and a %d
    // for which no argument exists.
    UseCatalogues(QString("[DEU]\n!LanguageName=\r\nDisk %s is full=Platte %s ist zu 100% voll %d\r\n"
                          "Broken=%\r\n"),
                  QString(), QString(), "DEU");
    // Lives outside the try block because it is checked afterwards, and then only up to "100":
    // what becomes of the stray percent is left open.
    TString text;
    try {
        // The argument contains percent sequences of its own. They must come out as plain text and
        // not be read as part of the format.
        text = TranslateFormat(TString("Disk %s is full"), std::wstring(L"/dev/sda%n%s"));
        QCOMPARE(Q(TranslateFormat(TString("Broken"))), QString("%"));
    } catch (...) {
        QFAIL("a stray percent threw");
    }
    // The outside text is an argument and is shown as it is.
    QVERIFY2(Q(text).startsWith("Platte /dev/sda%n%s ist zu 100"), qPrintable(Q(text)));
    // Feeding more arguments than the format takes is harmless.
    QCOMPARE(Q(TranslateFormat(TString("Plain"), 1, 2)), QString("Plain"));
}

// Two to eight letters or digits pass unchanged, in either case. Other ids give ENU, among them
// ones with slashes, dots or spaces; the id becomes part of a language file's name, so it must not
// be able to name another path.
void LocalizationBalloonTest::languageIds_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("used");
    QTest::newRow("plain") << "DEU" << "DEU";
    QTest::newRow("digits") << "DE2" << "DE2";
    QTest::newRow("two") << "de" << "de";
    QTest::newRow("eight") << "ABCDEFGH" << "ABCDEFGH";
    QTest::newRow("nine") << "ABCDEFGHI" << "ENU";
    QTest::newRow("one") << "D" << "ENU";
    QTest::newRow("empty") << "" << "ENU";
    QTest::newRow("path") << "../../etc/passwd" << "ENU";
    QTest::newRow("slash") << "DE/U" << "ENU";
    QTest::newRow("space") << "DE U" << "ENU";
}

void LocalizationBalloonTest::languageIds() {
    QFETCH(QString, id);
    QFETCH(QString, used);
    QCOMPARE(Q(Localization::SanitizeLanguageId(T(id))), used);
    // From the command line through Language.xml to the current language.
    LoadStartupLanguage({TString("/language=") + T(id)});
    // For the empty id only the answer of SanitizeLanguageId is checked.
    if (!id.isEmpty()) QCOMPARE(Q(GetCurrentLanguageName()), used);
}

void LocalizationBalloonTest::languageSettingRoundTrip() {
    // Earlier tests may have left the file behind. Without it the setting must read as ENU.
    QFile::remove(Q(GetLanguageXmlPath()));
    QCOMPARE(Q(ReadLanguageSetting()), QString("ENU"));
    SetLanguage(TString("DEU"));
    CXmlDocument doc;
    QVERIFY(doc.LoadFile(GetLanguageXmlPath()));
    QCOMPARE(Q(doc.SelectSingleNode(TString("/Root/LanguageId")).GetText()), QString("DEU"));
    LoadStartupLanguage({TString("/language=FRA")});
    QCOMPARE(Q(GetCurrentLanguageName()), QString("FRA"));
    // No option this time, yet FRA stays: the option was stored in the file and replaced the DEU
    // set above.
    LoadStartupLanguage({});
    QCOMPARE(Q(GetCurrentLanguageName()), QString("FRA"));
    // Only "/language=" itself, in that case, is the option.
    for (const char* other : {"/Language=DEU", "/language", "-language=DEU", "x/language=DEU"}) {
        // DEU follows as an argument of its own, so an option split in two would be noticed as
        // well. The current language is FRA, and any form that was accepted would change it.
        LoadStartupLanguage({TString(other), TString("DEU")});
        QCOMPARE(Q(GetCurrentLanguageName()), QString("FRA"));
    }
    QFile::remove(Q(GetLanguageXmlPath()));
    // With the file gone, the current language goes back to the default and does not keep FRA.
    LoadStartupLanguage({});
    QCOMPARE(Q(GetCurrentLanguageName()), QString("ENU"));
    // A hand-edited file with a bad id gives the default.
    QFile f(Q(GetLanguageXmlPath()));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("<Root><LanguageId>../x</LanguageId></Root>");
    f.close();
    QCOMPARE(Q(ReadLanguageSetting()), QString("ENU"));
}

void LocalizationBalloonTest::languageFilesNeedTheProgramVersion() {
    QString base = Q(Localization::GetBaseLangDllName());
    // The id and ".lang" are appended to this base, so the separator must already be part of it.
    QVERIFY(base.endsWith("_"));
    QString version = Q(CVersionInfo::GetBuildVersion().ToString());
    // Writes a minimal language file: a version line and the string with id 128. A failed QVERIFY
    // in here leaves only the lambda.
    auto write = [&](const QString& id, const QString& v) {
        QFile f(base + id + ".lang");
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(("Version=" + v + "\n128=Wexa FTP Verwaltung\n").toUtf8());
    };
    write("DEU", version);
    // A version other than the program's, so this file must be ignored.
    write("FRA", "0.0.0.1");
    // The ENU section translates the id DEU to "German", and that is the name the list of
    // languages must show.
    UseCatalogues(QString("[ENU]\nDEU=German\r\n"), QString(), QString(), "ENU");
    QStringList ids;
    for (const auto& l : Localization::GetSupportedLanguages()) ids << Q(l.id) + "=" + Q(l.name);
    // Removed before the checks, since a failing check leaves the function at once and would leave
    // the files behind.
    QFile::remove(base + "DEU.lang");
    QFile::remove(base + "FRA.lang");
    QVERIFY2(ids.contains("DEU=German"), qPrintable(ids.join(",")));
    QVERIFY(!ids.join(",").contains("FRA"));
    // The string table of a valid file is used while its language is current.
    write("DEU", version);
    Localization::LoadLanguage(TString("DEU"));
    // Deleted right after loading, so the string below must come from what LoadLanguage read and
    // not from the disk.
    QFile::remove(base + "DEU.lang");
    QCOMPARE(Q(Localization::LoadString(128)), QString("Wexa FTP Verwaltung"));
    // Back in English, string 128 must come from the program's own resources again.
    Localization::LoadLanguage(TString("ENU"));
    QCOMPARE(Q(Localization::LoadString(128)), QString("Wexa FTP Administrator"));
}

void LocalizationBalloonTest::addressCombo() {
    QComboBox combo;
    FillAddressCombo(&combo, {TString("192.168.0.2"), TString("fe80::1")}, TString("::0"));
    QStringList items;
    for (int i = 0; i < combo.count(); ++i) items << combo.itemText(i);
    QCOMPARE(items, (QStringList{"(Any IPv4)", "(Any IPv6)", "192.168.0.2", "fe80::1"}));
    QCOMPARE(combo.currentIndex(), 1);
    QCOMPARE(Q(GetAddressFromCombo(&combo)), QString("::0"));
    // Filling again replaces the earlier list and selects the address given.
    FillAddressCombo(&combo, {TString("192.168.0.2"), TString("fe80::1")}, TString("fe80::1"));
    QCOMPARE(combo.currentText(), QString("fe80::1"));
    // An address that is not offered is kept, never widened to all interfaces.
    FillAddressCombo(&combo, {TString("10.0.0.1")}, TString("127.0.0.2"));
    QCOMPARE(combo.currentText(), QString("127.0.0.2"));
    QCOMPARE(Q(GetAddressFromCombo(&combo)), QString("127.0.0.2"));
    // The previous fill kept an address that was not in its list. The new one must not return
    // that, but ::0 again.
    FillAddressCombo(&combo, {TString("10.0.0.1")}, TString("::0"));
    QCOMPARE(combo.currentText(), QString("(Any IPv6)"));
    QCOMPARE(Q(GetAddressFromCombo(&combo)), QString("::0"));
    // No address at all means any IPv4 interface.
    FillAddressCombo(&combo, {TString("10.0.0.1")}, TString());
    QCOMPARE(Q(GetAddressFromCombo(&combo)), QString("0.0.0.0"));
}

// Only a DWORD of 0 switches balloons off. A missing value, or one of another type such as the
// string "0", leaves them on.
void LocalizationBalloonTest::balloonSetting_data() {
    QTest::addColumn<int>("kind");  // 0 absent, 1 dword, 2 string
    QTest::addColumn<uint>("value");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("absent") << 0 << 0u << true;
    QTest::newRow("one") << 1 << 1u << true;
    QTest::newRow("zero") << 1 << 0u << false;
    QTest::newRow("string") << 2 << 0u << true;
}

void LocalizationBalloonTest::balloonSetting() {
    QFETCH(int, kind);
    QFETCH(uint, value);
    QFETCH(bool, enabled);
    // Kind 0 writes nothing and relies on init having deleted the key.
    if (kind == 1) QVERIFY(Registry::WriteDword(kBalloonKey, TString("EnableBalloonTips"), value));
    if (kind == 2) QVERIFY(Registry::WriteString(kBalloonKey, TString("EnableBalloonTips"), TString("0")));
    QCOMPARE(AreBalloonTipsEnabled(), enabled);
}

namespace {
// An active window with two edits, for tests where the focus moves.
struct Form {
    // Must stay the first member: the edits are created as its children, so it has to be built
    // before them, and it deletes them in the end.
    QWidget window;
    QLineEdit* first = new QLineEdit(&window);
    QLineEdit* second = new QLineEdit(&window);
    Form() {
        auto* l = new QVBoxLayout(&window);
        l->addWidget(first);
        l->addWidget(second);
        window.resize(300, 120);
        window.show();
        window.activateWindow();
        // Balloons react to changes of focus, which Qt reports only in an active window.
        QVERIFY(QTest::qWaitForWindowActive(&window));
    }
};
}  // namespace

void LocalizationBalloonTest::balloonClosesOnFocusChange() {
    Form form;
    // Balloons are compared with the number at the start, as one from an earlier test may still be
    // open.
    int before = OpenBalloonCount();
    ShowWarningBalloon(TString("Please specify the user name."), form.first);
    QCOMPARE(OpenBalloonCount(), before + 1);
    QVERIFY(form.first->hasFocus());
    QTest::qWait(100);  // the balloon takes its picture of the focus
    QCOMPARE(OpenBalloonCount(), before + 1);
    form.second->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(OpenBalloonCount(), before, 2000);
}

void LocalizationBalloonTest::balloonClosesOnClick() {
    Form form;
    // An error balloon tied to the first edit; the call hands back the widget, which later deletes
    // itself.
    QWidget* b = ShowBalloonTipAtWindow(form.first, TTI_ERROR, TString("Error"), TString("Bad port"));
    QVERIFY(b);
    QPointer<QWidget> balloon(b);
    // The arrow points at the control's centre.
    QPoint centre = form.first->mapToGlobal(form.first->rect().center());
    QVERIFY(std::abs(balloon->y() - centre.y()) <= 1);
    // The arrow can sit anywhere along the edge, so across the screen the centre need only lie
    // between the balloon's sides.
    QVERIFY(balloon->x() <= centre.x() && balloon->x() + balloon->width() >= centre.x());
    QVERIFY(balloon->width() <= 250 + 60);
    // Near the bottom, and so in the body: the strip at the top holds the arrow, and beside it the
    // balloon has no surface to click.
    QTest::mouseClick(balloon, Qt::LeftButton, {}, QPoint(20, balloon->height() - 5));
    QTRY_VERIFY_WITH_TIMEOUT(balloon.isNull(), 2000);
}

void LocalizationBalloonTest::balloonClosesAfterItsTime() {
    Form form;
    QPointer<QWidget> balloon = ShowBalloonTip(TString("Hint"), TString("text"), QPoint(50, 50), TTI_INFO);
    // Still open after two seconds and gone within twelve more, so the test pins the lifetime only
    // loosely.
    QTest::qWait(2000);
    QVERIFY(!balloon.isNull());
    QTRY_VERIFY_WITH_TIMEOUT(balloon.isNull(), 12000);
}

void LocalizationBalloonTest::balloonClosesOnPopup() {
    Form form;
    QPointer<QWidget> balloon = ShowBalloonTipAtWindow(form.first, TTI_INFO, TString("Hint"), TString("text"));
    QTest::qWait(100);
    QMenu menu(&form.window);
    menu.addAction("Item");
    // popup returns at once, unlike exec, so the test can go on and watch the balloon while the
    // menu is open.
    menu.popup(form.window.mapToGlobal(QPoint(10, 10)));
    QTRY_VERIFY_WITH_TIMEOUT(balloon.isNull(), 2000);
    menu.close();
}

void LocalizationBalloonTest::balloonsOffGiveAMessageBox() {
    QVERIFY(Registry::WriteDword(kBalloonKey, TString("EnableBalloonTips"), 0));
    Form form;
    QString content;
    // Has to exist before the warning is shown: the message box runs its own event loop and ends
    // only when done is called.
    DialogDriver driver([&](CXTaskDialog* d) {
        content = qobject_cast<QLabel*>(d->Control(d->ContentId()))->text();
        d->done(IDOK);
    });
    int before = OpenBalloonCount();
    ShowWarningBalloon(TString("Please specify the port."), form.second);
    // Exactly one box, and no balloon as well: the number of open balloons must stay what it was.
    QCOMPARE(driver.shown, 1);
    QCOMPARE(content, QString("Please specify the port."));
    QCOMPARE(OpenBalloonCount(), before);
    // Asks the window for its focus widget, which also holds when the window has not become active
    // again after the box closed.
    QCOMPARE(form.window.focusWidget(), form.second);
}

// The opposite corners make the balloon open downwards in one row and upwards in the other.
void LocalizationBalloonTest::balloonFitsTheScreenAndIsShapedAtAnEdge_data() {
    QTest::addColumn<int>("corner");  // 0 top left, 1 bottom right
    QTest::newRow("top left") << 0;
    QTest::newRow("bottom right") << 1;
}

// A long message at a control in a screen corner: the balloon stays wholly
// on the screen, holds its whole title, paints no pixel outside its shape
// and leaves the points beside its outline to the windows below.
void LocalizationBalloonTest::balloonFitsTheScreenAndIsShapedAtAnEdge() {
    QFETCH(int, corner);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget window;
    auto* edit = new QLineEdit(&window);
    edit->setGeometry(5, 5, 60, 20);
    window.resize(70, 30);
    // bottomRight is the last pixel of the area. With a window of 70 by 30, moving it back by 69
    // and 29 makes it end exactly there.
    window.move(corner == 0 ? area.topLeft() : area.bottomRight() - QPoint(69, 29));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const TString title("Please select a security certificate to use for remote administration");
    ShowBalloonMessage(edit, TString(), title, MB_ICONWARNING);
    QWidget* balloon = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "TLHBalloonParent" && w->isVisible()) balloon = w;
    QVERIFY(balloon);
    QVERIFY2(area.contains(balloon->geometry()), qPrintable(QString("%1,%2 %3x%4").arg(balloon->x()).arg(balloon->y())
                                                                .arg(balloon->width()).arg(balloon->height())));
    // In the top corner the balloon hangs below the edit with its arrow up; in the bottom corner
    // it stands above with the arrow down.
    QCOMPARE(balloon->property("arrowUp").toBool(), corner == 0);
    QFont bold = balloon->font();
    bold.setBold(true);
    const QRect titleRect = balloon->property("titleRect").toRect();
    QVERIFY(balloon->rect().contains(titleRect));
    // Measures the title again in bold, wrapped to the width the balloon gave it and with ample
    // height. The result must fit the rectangle set aside for it.
    const QRect needed = QFontMetrics(bold).boundingRect(QRect(0, 0, titleRect.width(), 100000), Qt::TextWordWrap,
                                                         balloon->property("balloonTitle").toString());
    QVERIFY(needed.width() <= titleRect.width() && needed.height() <= titleRect.height());
    // Without a compositing manager a translucent background turns black, so the outline must come
    // from the mask.
    QVERIFY(!balloon->testAttribute(Qt::WA_TranslucentBackground));
    const QRegion mask = balloon->mask();
    QVERIFY(!mask.isEmpty());
    // An arrow on top takes the first 12 pixels; otherwise the body starts at 0.
    const int bodyTop = corner == 0 ? 12 : 0;
    QVERIFY(!mask.contains(QPoint(0, bodyTop)));                            // a rounded corner
    QVERIFY(!mask.contains(QPoint(balloon->width() - 1, corner == 0 ? 0 : balloon->height() - 1)));  // beside the arrow
    QVERIFY(mask.contains(titleRect.center()));
    // The next row searches by name and must not find this balloon.
    balloon->close();
}

// Typing into the field, or a click on another control (even one that takes
// no focus), closes the balloon; so does the window going away. No window is
// active here, as without a window manager.
void LocalizationBalloonTest::balloonClosesWhenTheUserMovesOn() {
    QWidget window;
    auto* edit = new QLineEdit(&window);
    auto* label = new QLabel("Port:", &window);
    auto* l = new QVBoxLayout(&window);
    l->addWidget(edit);
    l->addWidget(label);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QPointer<QWidget> balloon = ShowBalloonTipAtWindow(edit, TTI_WARNING, TString("Bad port"), TString());
    QTest::qWait(100);
    QVERIFY(!balloon.isNull());
    // The typed key goes to the edit that has the balloon. The focus does not change, so the
    // typing itself must close it.
    QTest::keyClick(edit, Qt::Key_5);
    QTRY_VERIFY_WITH_TIMEOUT(balloon.isNull(), 2000);

    balloon = ShowBalloonTipAtWindow(edit, TTI_WARNING, TString("Bad port"), TString());
    QTest::qWait(100);
    // A label takes no focus, so here the click alone has to be noticed.
    QTest::mouseClick(label, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(balloon.isNull(), 2000);

    balloon = ShowBalloonTipAtWindow(edit, TTI_WARNING, TString("Bad port"), TString());
    QTest::qWait(100);
    // Hides the owner without destroying it; the balloon must not stay on the screen alone.
    window.hide();
    QTRY_VERIFY_WITH_TIMEOUT(balloon.isNull(), 2000);
}

// The message box types map to balloon icons. There is none for a question, so it is shown without
// an icon, just like a type that names no icon.
void LocalizationBalloonTest::balloonShowsTheIconAskedFor_data() {
    QTest::addColumn<uint>("type");
    QTest::addColumn<int>("icon");
    QTest::newRow("information") << uint(MB_ICONINFORMATION) << TTI_INFO;
    QTest::newRow("warning") << uint(MB_ICONWARNING | MB_OK) << TTI_WARNING;
    QTest::newRow("error") << uint(MB_ICONERROR) << TTI_ERROR;
    QTest::newRow("question") << uint(MB_ICONQUESTION) << TTI_NONE;
    QTest::newRow("none") << uint(MB_OK) << TTI_NONE;
}

void LocalizationBalloonTest::balloonShowsTheIconAskedFor() {
    QFETCH(uint, type);
    QFETCH(int, icon);
    Form form;
    ShowBalloonMessage(form.first, TString("text"), TString("title"), type);
    QWidget* balloon = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "TLHBalloonParent" && w->isVisible()) balloon = w;
    QVERIFY(balloon);
    QCOMPARE(balloon->property("balloonIcon").toInt(), icon);
    // Leaves no visible balloon for the search in the next row.
    balloon->close();
}

void LocalizationBalloonTest::emptyBalloonBodyIsASpace() {
    // No position is given here, and the empty text must be stored as a single space.
    QWidget* b = ShowBalloonTip(TString("Title"), TString(), std::nullopt, TTI_NONE);
    QVERIFY(b);
    QCOMPARE(b->property("balloonText").toString(), QString(" "));
    b->close();
}

void LocalizationBalloonTest::hiddenBalloonIsFreed() {
    QPointer<QWidget> balloon = ShowBalloonTip(TString("Hint"), TString("text"), QPoint(50, 50), TTI_INFO);
    QVERIFY(!balloon.isNull());
    // Only hidden, never closed: hiding alone must lead to its deletion.
    balloon->hide();
    QTRY_VERIFY_WITH_TIMEOUT(balloon.isNull(), 2000);
}

int main(int argc, char** argv) {
    kittest::PrivateFolders();
    // Declared outside the block because the application has to be destroyed before the balloons
    // are counted.
    int result = 0;
    {
        QApplication app(argc, argv);
        LocalizationBalloonTest test;
        result = QTest::qExec(&test, argc, argv);
        // One still open when the application ends goes with it.
        ShowBalloonTip(TString("Hint"), TString("left open"), QPoint(50, 50), TTI_INFO);
    }
    // Includes the balloon opened just before the application ended. One that survives fails the
    // run, even when the tests passed.
    if (OpenBalloonCount() != 0) {
        std::fprintf(stderr, "FAIL: %d balloons outlived the application\n", OpenBalloonCount());
        return 1;
    }
    return result;
}

#include "LocalizationBalloonTest.moc"
