// The user, group and disk quota pages against a real server instance, on
// the offscreen platform; their effect is read back from the instance's
// files and checked with a real FTP client (python's ftplib). Under Xvfb the
// pagesForPictures case saves a picture of each page.
#include <cstdio>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "admin/connections/RegisteredServer.h"
#include "admin/connections/tests/TestSupport.h"
#include "admin/dialogs/SelectAclEntryNameDialog.h"
#include "admin/dialogs/PlainAclEditorDialog.h"
#include "admin/dialogs/browser/AclEditorOptionPage.h"
#include "admin/pages/BrowseForFolder.h"
#include "admin/pages/GeneralUserGroupPropertiesPage.h"
#include "admin/pages/GeneralUserPropertiesPage.h"
#include "admin/pages/QuotaSubPage.h"
#include "admin/pages/TabbedResourcePage.h"
#include "admin/pages/TabbedUserPages.h"
#include "admin/shell/OptionsFrame.h"
#include "admin/pages/UserPageFields.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/proc/Password.h"
#include "platform/sys/Xml.h"

using plib::TString;
using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Finds a control of a form by its id. The id and the class W must belong together: qobject_cast
// gives null for a widget of another class, and the cases use the result at once.
template <class W>
W* Control(QWidget* form, int id) {
    return qobject_cast<W*>(plib::GetDlgItem(form, id));
}

// Builds one user record for Users.xml. The password goes in as its digest, and extra adds further
// fields as ready XML. Nothing is escaped, so names must be free of XML's special characters.
std::string UserXml(const std::string& name, const std::string& password, const std::string& extra) {
    return "<Item><Name>" + name + "</Name><Password>" + PasswordDigest(password) +
           "</Password><HomeDirectory>/</HomeDirectory><AccountType>Built-in</AccountType><IsEnabled>1</IsEnabled>" +
           extra + "</Item>";
}

// One field of a stored record, read back from the instance's file.
QString Stored(const Instance& instance, const char* file, const std::string& name, const char* field) {
    // The file is parsed anew on each call, so the answer is what the server has written by then.
    // "(none)" tells a missing record or field from one that is present but empty.
    plib::CXmlDocument doc(TString(instance.folder + "/" + file));
    // The name stands between apostrophes in the XPath expression, so it can't hold one itself.
    auto nodes = doc.SelectNodes(TString("/Items/Item[Name='" + name + "']/" + field));
    return nodes.empty() ? QString("(none)") : ToQString(nodes[0].GetText());
}

// Like Stored(), but for a field that is repeated, such as the UserNames of a group: it returns
// the text of each match, and an empty list when there is none.
std::vector<std::string> StoredList(const Instance& instance, const char* file, const std::string& name,
                                    const char* field) {
    plib::CXmlDocument doc(TString(instance.folder + "/" + file));
    std::vector<std::string> out;
    for (auto& node : doc.SelectNodes(TString("/Items/Item[Name='" + name + "']/" + field)))
        out.push_back(node.GetText().ToNarrow());
    return out;
}

// Runs python's ftplib against the instance: logs on, then "none", "list"
// (prints the names) or "upload <name> <bytes>". Prints "OK" or
// "LOGIN-FAILED".
QString FtpAs(int port, const std::string& user, const std::string& password, const std::string& action) {
    // A static initialised by a lambda: the script is written on the first call and reused by the
    // later ones. The process id in its name keeps test runs at the same time from overwriting
    // each other's script.
    static const std::string script = [] {
        const std::string path = fs::temp_directory_path() / ("wexa-userpages-ftp-" + std::to_string(getpid()) + ".py");
        WriteFile(path,
                  "import ftplib, io, sys\n"
                  "port, user, pw, action = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]\n"
                  "f = ftplib.FTP()\n"
                  "f.connect('127.0.0.1', port, timeout=30)\n"
                  "try:\n"
                  "    f.login(user, pw)\n"
                  "except ftplib.all_errors:\n"
                  "    print('LOGIN-FAILED'); sys.exit(0)\n"
                  "try:\n"
                  "    if action[0] == 'list':\n"
                  "        lines = []\n"
                  "        f.retrlines('LIST', lines.append)\n"
                  "        print(' '.join(sorted(l.split()[-1] for l in lines)))\n"
                  "    if action[0] == 'upload': f.storbinary('STOR ' + action[1], io.BytesIO(b'x' * int(action[2])))\n"
                  "except ftplib.all_errors as e:\n"
                  "    print('FAILED', e); sys.exit(0)\n"
                  "print('OK')\n"
                  "f.quit()\n");
        return path;
    }();
    // User and password stand between single quotes, so they can't contain one. The action is left
    // unquoted on purpose of its form: the shell splits "upload big.bin 3145728" into the three
    // words that the script reads from its argument list. Error output is joined in, so a Python
    // traceback shows up in the failed comparison.
    const std::string command = "/usr/bin/python3 " + script + " " + std::to_string(port) + " '" + user + "' '" +
                                password + "' " + action + " 2>&1";
    std::string out;
    // When the command can't be started the result stays empty, which matches neither "OK" nor
    // "LOGIN-FAILED", so the calling case fails.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, pipe)) out += buf;
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // Only the line ends at the very end are cut. A listing therefore keeps the one between its
    // names and the closing "OK", as in "readme.txt\nOK".
    return QString::fromStdString(out);
}

// The page's form, shown and filled from the instance.
template <class Page>
QWidget* ShowPage(Page& page) {
    // The window comes first, because the form and its controls must exist before Reload() can
    // fill them. Showing it also makes isVisible() meaningful in the cases.
    page.CreatePageWindow();
    QWidget* form = page.GetPageWindow();
    form->resize(640, 480);
    form->show();
    page.Reload();
    return form;
}

// Answers the next message (task dialog) with its first button and keeps its text.
struct CMessageCatcher {
    // One string for each message, made of all its labels, so the size of the list is the number
    // of messages seen.
    QStringList texts;
    // Read by the member's initialiser, which runs before the constructor's body sets the new
    // hook. The destructor can then put back the hook that init() installed.
    std::function<void(QWidget*)> previous = plib::CTaskDialog::GetShownHook();
    CMessageCatcher() {
        // The hook holds this object's address, so the catcher must stay in place while it is set.
        // Clicking the button closes the message; otherwise a modal dialog would hold up the case.
        plib::CTaskDialog::SetShownHook([this](QWidget* dialog) {
            QString text;
            for (auto* label : dialog->findChildren<QLabel*>()) text += label->text() + "\n";
            texts << text;
            if (auto* button = dialog->findChild<QPushButton*>()) button->click();
        });
    }
    ~CMessageCatcher() { plib::CTaskDialog::SetShownHook(previous); }
};

// The two tabs hosted the way a user's node hosts them: one fetch and one
// save for both.
class CUserTabs : public CTabbedResourcePage<CPersistedUser> {
public:
    // Both tabs get the same server and user as the host. The order of the calls is the order of
    // the tabs: the properties are tab 0 and the quota is tab 1, which the cases below rely on.
    CUserTabs(CServerEntry server, const CPersistedUser& user) : CTabbedResourcePage(server, user) {
        AddSubPage(std::make_shared<CGeneralUserPropertiesPage>(server, user));
        AddSubPage(std::make_shared<CQuotaSubPage<CPersistedUser>>(server, user));
    }
};

}  // namespace

// Qt Test runs the private slots in the order they are declared, and these cases build on each
// other through the one server. The first case gives bob the password "n3w-secret" that later ones
// log on with, "staff" becomes "crew" before the group's quota is tested, and bob's upload
// supplies the 3 MB that the group case counts. Moving, removing or inserting a case can break
// those after it.
class UserPagesWindowTest : public QObject {
    Q_OBJECT

    Instance m_instance;
    CServerEntry m_server;
    // The server's base folder, known once the instance has been prepared. Homes such as
    // "/users/bob/" are relative to it, while the ACL records name full paths below it.
    std::string m_files;
    std::string m_loginName = "ADMIN";  // the server's "admin", typed in another case

private slots:
    void initTestCase() {
        const std::string local = MakeTempDir("wexa-userpages-");
        // Both folders are redirected to a fresh temporary one before the server or a page is
        // started, so the run uses no settings of the person running it.
        setenv("WEXAFTP_USER_APPDATA", (local + "/user").c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", (local + "/config").c_str(), 1);
        UseAdministratorDataFolder();
        // Set before Start(), because the server needs its settings, users, groups and ACLs in
        // place when it comes up. It also keeps the path of the files for the cases.
        m_instance.Prepare = [this](const std::string& folder, const std::string& files) {
            m_files = files;
            fs::create_directories(files + "/users/bob");
            fs::create_directories(files + "/pub");
            WriteFile(folder + "/WexaFtpSettings.xml",
                      "<Items><Item><Name>settings</Name><BaseDir>" + files + "/</BaseDir></Item></Items>");
            // The starting values are chosen for later checks. bob's limit of 1572864 bytes is 1.5
            // MB, which the quota page shows as 1, and he starts without the home lock.
            WriteFile(folder + "/Users.xml",
                      "<Items>" + UserXml("admin", "pw", "") +
                          UserXml("bob", "old", "<MaxDiskUsage>1572864</MaxDiskUsage><HomeDirectoryLock>0</HomeDirectoryLock>") +
                          UserXml("carol", "pw3", "") + "</Items>");
            // admin and carol are both administrators, so one can be removed while the other is
            // refused. The limit of staff is 10485760 bytes, which is 10 MB.
            WriteFile(folder + "/UserGroups.xml",
                      "<Items><Item><Name>Everyone</Name></Item><Item><Name>Administrators</Name><UserNames>admin</UserNames><UserNames>carol</UserNames>"
                      "</Item><Item><Name>staff</Name><UserNames>bob</UserNames><MaxGroupDiskUsage>10485760"
                      "</MaxGroupDiskUsage></Item></Items>");
            // bob owns his folder, so what he uploads there counts as his.
            WriteFile(folder + "/Acls.xml",
                      "<Items><Item><Name>" + files + "/</Name><InheritParent>1</InheritParent><Entries><Name>admin"
                      "</Name><Access>3</Access></Entries></Item><Item><Name>" + files +
                          "/users/bob/</Name><Owner><IsGroup>0</IsGroup><Name>bob</Name></Owner><InheritParent>1"
                          "</InheritParent><Entries><Name>bob</Name><Access>3</Access></Entries></Item>"
                          "<Item><Name>" + files + "/pub/</Name><Owner><IsGroup>1</IsGroup><Name>staff</Name></Owner>"
                          "<InheritParent>1</InheritParent></Item></Items>");
        };
        QVERIFY(m_instance.Start());
        CRegisteredWexaFtpServer record;
        record.Name = TString("localhost");
        // The pages talk to the administration port; the FTP client uses the instance's other
        // port, ftpPort.
        record.Address = plib::CInetAddress(TString("127.0.0.1"), m_instance.adminPort);
        record.ServerId = TString("1");
        m_server = std::make_shared<CRegisteredWexaFtpServer>(record);
        // Answers the logon in code instead of a dialog, which nobody could fill in here.
        // Returning true accepts the entries, and remember is switched off.
        SetCredentialsPrompt([this](CRegisteredWexaFtpServer& login, const TString&, bool& remember) {
            login.UserName = TString(m_loginName);
            login.Password = TString(u"pw");
            remember = false;
            return true;
        });
    }

    void cleanupTestCase() {
        plib::CTaskDialog::SetShownHook({});
        m_instance.Stop();
    }

    // No message is expected unless a case catches it.
    void init() {
        // Qt Test calls init() before each case, so a hook changed by the case before is replaced.
        // An unexpected message is written to the log and clicked away, which keeps the run from
        // waiting; the warning alone doesn't fail the case.
        plib::CTaskDialog::SetShownHook([](QWidget* dialog) {
            QString text;
            for (auto* label : dialog->findChildren<QLabel*>()) text += label->text() + " ";
            qWarning("unexpected message: %s", qPrintable(text));
            if (auto* button = dialog->findChild<QPushButton*>()) button->click();
        });
    }

    void userPageSavesAPasswordOnlyAsItsVerifier() {
        CPersistedUser bob;
        bob.Name = TString(u"bob");
        CGeneralUserPropertiesPage page(m_server, bob);
        QWidget* form = ShowPage(page);
        auto* password = Control<QLineEdit>(form, CGeneralUserPropertiesPage::kPassword);
        QCOMPARE(Control<QLineEdit>(form, CGeneralUserPropertiesPage::kLogin)->text(), QString("bob"));
        QCOMPARE(Control<QLabel>(form, CGeneralUserPropertiesPage::kAccountType)->text(), QString("Built-in"));
        QCOMPARE(password->text(), ToQString(userfields::PasswordPlaceholder()));
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        QVERIFY(!Control<QCheckBox>(form, CGeneralUserPropertiesPage::kImpersonation)->isVisible());
        // bob's home is "/", the base folder, and the ACL prepared for that folder has an entry
        // for admin only.
        QCOMPARE(Control<QComboBox>(form, CGeneralUserPropertiesPage::kAccess)->currentText(), QString("None"));
        QVERIFY(!page.IsModified());

        // The placeholder's own text typed as a new password is a password.
        page.OnPasswordFocusIn();
        QVERIFY(password->text().isEmpty());
        // Key events count as editing by the user: QLineEdit emits textEdited() for them, which it
        // doesn't for setText(). The text typed equals the placeholder, so only the typing itself
        // can tell the two apart.
        QTest::keyClicks(password, ToQString(userfields::PasswordPlaceholder()));
        QVERIFY(page.IsModified());
        QVERIFY(page.Save());
        const std::string stored = Stored(m_instance, "Users.xml", "bob", "Password").toStdString();
        // The page sends a digest, and the server turns it into a verifier before it writes the
        // file. The next check makes sure that the typed text isn't in there either.
        QVERIFY2(WexaFtpMisc::IsPasswordVerifier(TString(stored)), stored.c_str());
        QVERIFY(stored.find(userfields::PasswordPlaceholder().ToNarrow()) == std::string::npos);
        // The log on with the new password and the refusal of the old one show that the stored
        // value works, not just that it has the right form.
        QCOMPARE(FtpAs(m_instance.ftpPort, "bob", userfields::PasswordPlaceholder().ToNarrow(), "none"), QString("OK"));
        QCOMPARE(FtpAs(m_instance.ftpPort, "bob", "old", "none"), QString("LOGIN-FAILED"));

        // A typed password, then an edit elsewhere: the digest goes, the verifier is stored.
        page.Reload();
        page.OnPasswordFocusIn();
        QTest::keyClicks(password, "n3w-secret");
        // Text was typed, so leaving the box must not bring the placeholder back, in contrast to
        // the empty box further down.
        page.OnPasswordFocusOut();
        QCOMPARE(password->text(), QString("n3w-secret"));
        Control<QPlainTextEdit>(form, CGeneralUserPropertiesPage::kDescription)->setPlainText("Bob the builder");
        QVERIFY(page.Save());
        QCOMPARE(Stored(m_instance, "Users.xml", "bob", "Description"), QString("Bob the builder"));
        QVERIFY(WexaFtpMisc::IsPasswordVerifier(FromQString(Stored(m_instance, "Users.xml", "bob", "Password"))));
        QCOMPARE(FtpAs(m_instance.ftpPort, "bob", "n3w-secret", "none"), QString("OK"));

        // Leaving the box empty keeps the password.
        page.Reload();
        page.OnPasswordFocusIn();
        page.OnPasswordFocusOut();
        QCOMPARE(password->text(), ToQString(userfields::PasswordPlaceholder()));
        QVERIFY(!page.IsModified());
        // Gives Save() a real change, so the record is sent while the password box shows only the
        // placeholder. The log on that follows proves that the placeholder was not taken as a
        // password.
        Control<QCheckBox>(form, CGeneralUserPropertiesPage::kLock)->click();
        QVERIFY(page.Save());
        QCOMPARE(FtpAs(m_instance.ftpPort, "bob", "n3w-secret", "none"), QString("OK"));
    }

    void userPageKeepsAnAccessLevelThatWasNotPicked() {
        CPersistedUser carol;
        carol.Name = TString(u"carol");
        CGeneralUserPropertiesPage page(m_server, carol);
        QWidget* form = ShowPage(page);
        auto* access = Control<QComboBox>(form, CGeneralUserPropertiesPage::kAccess);
        QCOMPARE(access->currentText(), QString("None"));
        // Another field saved: the level shown and not touched writes no entry.
        const std::string aclsBefore = m_instance.Read("Acls.xml");
        Control<QPlainTextEdit>(form, CGeneralUserPropertiesPage::kDescription)->setPlainText("Carol");
        QVERIFY(page.Save());
        // The whole file is compared. "None" on the page may just mean that no entry exists, and
        // saving a description must not turn that into a stored entry.
        QCOMPARE(m_instance.Read("Acls.xml"), aclsBefore);
        // Picking "Read Only" stores it; the server shows it back.
        access->setCurrentIndex(access->findText("Read Only"));
        QVERIFY(page.IsModified());
        QVERIFY(page.Save());
        // Fetches the record again, so the level shown next is the server's answer and not what
        // the box still held.
        page.Reload();
        QCOMPARE(access->currentText(), QString("Read Only"));
        QVERIFY(!page.IsModified());
    }

    void userPageBrowsesBelowTheBaseFolder() {
        CPersistedUser bob;
        bob.Name = TString(u"bob");
        CGeneralUserPropertiesPage page(m_server, bob);
        QWidget* form = ShowPage(page);
        QVERIFY(Control<QPushButton>(form, CGeneralUserPropertiesPage::kBrowse)->isVisibleTo(form));
        // The home is relative to the base folder, which the server puts in
        // front of any path: the tooltip offers no absolute one.
        const QString homeTip = Control<QLineEdit>(form, CGeneralUserPropertiesPage::kHomeDirectory)->toolTip();
        QVERIFY2(homeTip.contains("relative to server's base directory") && !homeTip.contains("absolute"),
                 qPrintable(homeTip));
        // The picker works with full paths of the file system, so the base folder is in front
        // here. The page has to take it off again.
        const QString chosen = QString::fromStdString(m_files + "/users/bob");
        bool picked = false;
        // Typed into the name field: selectFile() leaves the field alone once
        // it has the focus, and OK would then take the folder shown.
        QTimer::singleShot(0, [&] {
            // OnBrowse() doesn't return until the modal picker closes, so the timer must be set
            // before the call. It fires in the picker's own event loop, where the picker is the
            // active modal widget.
            auto* picker = qobject_cast<CFolderPicker*>(QApplication::activeModalWidget());
            if (!picker) return;
            picker->findChild<QLineEdit*>()->setText(chosen);
            // OK becomes enabled some time after the text is set, so the code waits for it. If it
            // never does, the picker is rejected, OnBrowse() returns, and picked is still false,
            // which fails the case instead of leaving it hanging.
            if (!QTest::qWaitFor([picker] { return picker->GetOkButton()->isEnabled(); })) {
                picker->reject();
                return;
            }
            picker->GetOkButton()->click();
            picked = true;
        });
        page.OnBrowse();
        QVERIFY(picked);
        // The base folder has been cut from the chosen path and a closing slash added, the rule
        // that HomeFromChosenFolder() follows.
        QCOMPARE(Control<QLineEdit>(form, CGeneralUserPropertiesPage::kHomeDirectory)->text(), QString("/users/bob/"));
        Control<QCheckBox>(form, CGeneralUserPropertiesPage::kLock)->setChecked(true);
        // Gives the listing below a known name. Locked into his home, bob must see just this file
        // and not the "users" and "pub" folders of the base.
        WriteFile(m_files + "/users/bob/readme.txt", "hello");
        QVERIFY(page.Save());
        QCOMPARE(Stored(m_instance, "Users.xml", "bob", "HomeDirectory"), QString("/users/bob/"));
        // bob is now locked into his folder.
        QCOMPARE(FtpAs(m_instance.ftpPort, "bob", "n3w-secret", "list"), QString("readme.txt\nOK"));
    }

    void userPageExpirationAndRefusals() {
        CPersistedUser bob;
        bob.Name = TString(u"bob");
        CGeneralUserPropertiesPage page(m_server, bob);
        QWidget* form = ShowPage(page);
        auto* expires = Control<QCheckBox>(form, CGeneralUserPropertiesPage::kExpires);
        auto* date = Control<QDateTimeEdit>(form, CGeneralUserPropertiesPage::kExpirationDate);
        QVERIFY(!expires->isChecked());
        QVERIFY(!date->isEnabled());
        expires->click();
        QVERIFY(date->isEnabled());
        const QDateTime when = QDateTime::fromSecsSinceEpoch(4102444800);  // 2100-01-01
        date->setDateTime(when);
        QVERIFY(page.Save());
        // The date is stored as seconds since 1970, the same number it was made from, so no time
        // zone shift crept in between the edit and the file.
        QCOMPARE(Stored(m_instance, "Users.xml", "bob", "ExpirationDate"), QString::number(when.toSecsSinceEpoch()));
        expires->click();
        QVERIFY(!date->isEnabled());
        QVERIFY(page.Save());
        // Without an expiration the stored value is -1; the date still shown in the disabled edit
        // is not saved.
        QCOMPARE(Stored(m_instance, "Users.xml", "bob", "ExpirationDate"), QString("-1"));

        // An empty login is refused at its edit; nothing is sent.
        const std::string before = m_instance.Read("Users.xml");
        Control<QLineEdit>(form, CGeneralUserPropertiesPage::kLogin)->clear();
        QVERIFY(!page.Save());
        QVERIFY(plib::OpenBalloonCount() > 0);
        // Comparing the whole file shows that the refused save changed no record, not even another
        // user's.
        QCOMPARE(m_instance.Read("Users.xml"), before);
    }

    // Records handed over whole (as a listing gives them) are shown without a request.
    void windowsAccountAndLevelsTheBoxDoesNotOffer() {
        CPersistedUser account;
        account.Name = TString(u"wuser");
        account.AccountType = TString(u"Windows");
        account.HomeDirectoryAccess = 2;  // "Allow Write": not among the box's levels
        account.IsDisabledInWindows = true;
        CGeneralUserPropertiesPage page(m_server, account);
        QWidget* form;
        {
            // The catcher must exist before the page is shown, because filling the page is what
            // brings up the message. Its block ends before the remaining checks, which expect no
            // message.
            CMessageCatcher messages;
            form = ShowPage(page);
            QCOMPARE(messages.texts.size(), 1);
            QVERIFY(messages.texts[0].contains("Windows account is disabled"));
        }
        QVERIFY(!Control<QCheckBox>(form, CGeneralUserPropertiesPage::kEnabled)->isChecked());
        QVERIFY(Control<QCheckBox>(form, CGeneralUserPropertiesPage::kImpersonation)->isVisibleTo(form));
        auto* access = Control<QComboBox>(form, CGeneralUserPropertiesPage::kAccess);
        // Level 2 has no item in the box, so nothing is selected and its name appears as
        // placeholder text. The user sees the real level without being able to pick it again.
        QCOMPARE(access->currentIndex(), -1);
        QCOMPARE(access->placeholderText(), QString("Allow Write"));
        CPersistedUser stored = page.GetResource();
        // Sets the direction of Exchange(): from the controls into the record. Calling it directly
        // tests the conversion without saving this account to the server.
        page.m_ExchangeToResource = true;
        page.Exchange(stored);
        QCOMPARE(stored.HomeDirectoryAccess, 2);  // kept while nothing else is picked
        QVERIFY(page.Validate(stored));
        access->setCurrentIndex(access->findText("Read Only"));
        page.Exchange(stored);
        // Once a level is picked it replaces the one that was kept, so 2 becomes 1.
        QCOMPARE(stored.HomeDirectoryAccess, 1);

        account.IsDisabledInWindows = false;
        account.IsEnabled = true;
        // A new page is made because the first one was built from the record as it was before
        // these changes.
        CGeneralUserPropertiesPage enabledPage(m_server, account);
        form = ShowPage(enabledPage);
        QVERIFY(Control<QCheckBox>(form, CGeneralUserPropertiesPage::kEnabled)->isChecked());
        // The login and password of a Windows account can't be edited on this page, but its home
        // folder still can.
        QVERIFY(!Control<QLineEdit>(form, CGeneralUserPropertiesPage::kLogin)->isEnabled());
        QVERIFY(!Control<QLineEdit>(form, CGeneralUserPropertiesPage::kPassword)->isEnabled());
        QVERIFY(Control<QLineEdit>(form, CGeneralUserPropertiesPage::kHomeDirectory)->isEnabled());
    }

    void newUserNeedsAnAccessLevelAndGetsItsPassword() {
        CPersistedUser fresh;
        fresh.Name = TString(u"dave");
        CGeneralUserPropertiesPage page(m_server, fresh);
        // Both flags are set before ShowPage(), so that the page is already in its state for a new
        // record when it is first filled.
        page.m_IsNew = true;
        page.m_HasInitialData = true;
        QWidget* form = ShowPage(page);
        auto* password = Control<QLineEdit>(form, CGeneralUserPropertiesPage::kPassword);
        auto* access = Control<QComboBox>(form, CGeneralUserPropertiesPage::kAccess);
        QVERIFY(password->text().isEmpty());
        // A new user has no level selected, not even "None", so the administrator must choose one
        // before the record can be stored.
        QCOMPARE(access->currentIndex(), -1);
        page.OnPasswordFocusIn();
        QTest::keyClicks(password, "d4ve");
        QVERIFY(!page.Save());  // no access level yet
        // The refused save must leave no half-made user behind. The second attempt, after a level
        // is picked, uses the password typed before the refusal.
        QCOMPARE(Stored(m_instance, "Users.xml", "dave", "Name"), QString("(none)"));
        access->setCurrentIndex(access->findText("Full Access"));
        QVERIFY(page.Save());
        QVERIFY(WexaFtpMisc::IsPasswordVerifier(FromQString(Stored(m_instance, "Users.xml", "dave", "Password"))));
        QCOMPARE(FtpAs(m_instance.ftpPort, "dave", "d4ve", "none"), QString("OK"));
    }

    // What the page stores, the server accepts: a home that makes the whole
    // file system the user's "/" is refused with a balloon; an empty one is
    // the base folder, and the user logs on.
    void userHomeThatTheServerWouldRefuseIsRefusedAtThePage() {
        CPersistedUser fresh;
        fresh.Name = TString(u"erin");
        CGeneralUserPropertiesPage page(m_server, fresh);
        page.m_IsNew = true;
        page.m_HasInitialData = true;
        QWidget* form = ShowPage(page);
        using P = CGeneralUserPropertiesPage;
        auto* home = Control<QLineEdit>(form, P::kHomeDirectory);
        auto* lock = Control<QCheckBox>(form, P::kLock);
        page.OnPasswordFocusIn();
        QTest::keyClicks(Control<QLineEdit>(form, P::kPassword), "3rin");
        auto* access = Control<QComboBox>(form, P::kAccess);
        access->setCurrentIndex(access->findText("Full Access"));
        home->setText("/../../../../../../../../../../../../../..");  // climbs to "/" from any base
        lock->setChecked(true);
        // Balloons from earlier cases may still be open, so the check below asks for exactly one
        // more than there were.
        const int balloons = plib::OpenBalloonCount();
        QVERIFY(!page.Save());
        QCOMPARE(plib::OpenBalloonCount(), balloons + 1);
        QCOMPARE(Stored(m_instance, "Users.xml", "erin", "Name"), QString("(none)"));
        // Saving a home also stores access rights for that folder. A refusal that came after that
        // step would leave an entry for "/", the whole file system.
        QVERIFY(m_instance.Read("Acls.xml").find("<Name>/</Name>") == std::string::npos);

        // The only change since the refusal. The typed password and the chosen level are still in
        // the form, so the save that now works shows that the home was what stood in the way.
        home->clear();
        QVERIFY(page.Save());
        QCOMPARE(FtpAs(m_instance.ftpPort, "erin", "3rin", "none"), QString("OK"));
        // Both settings of the lock are tried, because the server works out the user's root
        // differently for each. With an empty home, both must end at the base folder.
        lock->setChecked(false);
        QVERIFY(page.Save());
        QCOMPARE(FtpAs(m_instance.ftpPort, "erin", "3rin", "none"), QString("OK"));
        QVERIFY(m_instance.Read("Acls.xml").find("<Name>/</Name>") == std::string::npos);
    }

    void anonymousUserShowsThatAnyPasswordWorks() {
        CPersistedUser anonymous;
        anonymous.Name = TString(u"anonymous");
        CGeneralUserPropertiesPage page(m_server, anonymous);
        QWidget* form = ShowPage(page);
        auto* password = Control<QLineEdit>(form, CGeneralUserPropertiesPage::kPassword);
        QCOMPARE(password->text(), QString("Any password will work"));
        QCOMPARE(password->echoMode(), QLineEdit::Normal);
        QVERIFY(password->isReadOnly());
        QVERIFY(!Control<QLineEdit>(form, CGeneralUserPropertiesPage::kLogin)->isEnabled());
        // For an ordinary user this empties the box. Here the text is a notice and not a password,
        // so it must stay and must not count as an edit.
        page.OnPasswordFocusIn();
        QCOMPARE(password->text(), QString("Any password will work"));
        QVERIFY(!page.IsModified());
    }

    void groupPageKeepsTheLoggedInAdministrator() {
        CPersistedUserGroup admins;
        admins.Name = TString(u"Administrators");
        CGeneralUserGroupPropertiesPage page(m_server, admins);
        QWidget* form = ShowPage(page);
        // The page knows the login as "ADMIN", while the group's member is stored as "admin". The
        // refusal below therefore depends on comparing without case.
        QCOMPARE(page.GetLoginUserName(), TString(m_loginName));
        QVERIFY(!Control<QLineEdit>(form, CGeneralUserGroupPropertiesPage::kName)->isEnabled());
        auto* members = Control<QListWidget>(form, CGeneralUserGroupPropertiesPage::kMembers);
        QVERIFY(members->isEnabled());
        QCOMPARE(members->count(), 2);
        // Selects admin and carol together: the refusal must hold back only the logged-in user,
        // and carol must still be removed.
        members->selectAll();
        {
            CMessageCatcher messages;
            page.OnRemove();
            QCOMPARE(messages.texts.size(), 1);
            QVERIFY(messages.texts[0].contains("Can't remove the user you are currently logged in as"));
        }
        QCOMPARE(members->count(), 1);
        QCOMPARE(members->item(0)->text(), QString("admin"));
        QVERIFY(page.Save());
        // carol is no longer an administrator from here on, so the cases below deal with her as an
        // ordinary user.
        QCOMPARE(StoredList(m_instance, "UserGroups.xml", "Administrators", "UserNames"),
                 std::vector<std::string>{"admin"});
    }

    void groupPageAddsMembersAndRenames() {
        CPersistedUserGroup staff;
        staff.Name = TString(u"staff");
        CGeneralUserGroupPropertiesPage page(m_server, staff);
        QWidget* form = ShowPage(page);
        auto* members = Control<QListWidget>(form, CGeneralUserGroupPropertiesPage::kMembers);
        QCOMPARE(members->count(), 1);
        QStringList offered;
        // The name picker for users only: no radio buttons. Polled: the
        // picker reads the users before it shows.
        QTimer poll;
        // Each tick looks for the picker and does nothing until it is there. The timer starts
        // before OnAddUser(), which returns only after the picker has closed.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<CSelectAclEntryNameDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            // Stopped first, so that a later tick can't handle the same dialog a second time.
            poll.stop();
            QVERIFY(dialog->IsUsersOnly());
            QVERIFY(!plib::GetDlgItem(dialog, CSelectAclEntryNameDialog::kUserRadio)->isVisible());
            auto* list = Control<QListWidget>(dialog, CSelectAclEntryNameDialog::kMultiList);
            for (int i = 0; i < list->count(); ++i) {
                offered << list->item(i)->text();
                if (list->item(i)->text() == "carol") list->item(i)->setSelected(true);
            }
            Control<QPushButton>(dialog, CSelectAclEntryNameDialog::kOk)->click();
        });
        poll.start(20);
        page.OnAddUser();
        QVERIFY2(!offered.contains("bob"), qPrintable(offered.join(",")));  // already a member
        QVERIFY(offered.contains("carol"));
        QCOMPARE(members->count(), 2);
        Control<QLineEdit>(form, CGeneralUserGroupPropertiesPage::kName)->setText("crew");
        QVERIFY(page.Save());
        QCOMPARE(StoredList(m_instance, "UserGroups.xml", "crew", "UserNames"), (std::vector<std::string>{"bob", "carol"}));
        // The record has moved to the new name rather than been copied. The cases below look for
        // "crew".
        QCOMPARE(Stored(m_instance, "UserGroups.xml", "staff", "Name"), QString("(none)"));

        CPersistedUserGroup everyone;
        everyone.Name = TString(u"Everyone");
        CGeneralUserGroupPropertiesPage everyonePage(m_server, everyone);
        QWidget* everyoneForm = ShowPage(everyonePage);
        // Everyone includes every user by definition, so its name and members are fixed and these
        // controls are disabled.
        for (int id : {CGeneralUserGroupPropertiesPage::kName, CGeneralUserGroupPropertiesPage::kMembers,
                       CGeneralUserGroupPropertiesPage::kAddUser, CGeneralUserGroupPropertiesPage::kRemove})
            QVERIFY(!plib::GetDlgItem(everyoneForm, id)->isEnabled());
    }

    void userQuotaShowsMegabytesAndRecalculates() {
        CPersistedUser bob;
        bob.Name = TString(u"bob");
        CQuotaSubPage<CPersistedUser> page(m_server, bob);
        QWidget* form = ShowPage(page);
        using Q = CQuotaSubPage<CPersistedUser>;
        QVERIFY(Control<QCheckBox>(form, Q::kLimitCheck)->isChecked());
        QCOMPARE(Control<QLineEdit>(form, Q::kLimit)->text(), QString("1"));  // 1.5 MB stored
        // A limit for each member makes sense only for a group, so the user's version of the page
        // hides these two controls.
        QVERIFY(!plib::GetDlgItem(form, Q::kPerUserCheck)->isVisible());
        QVERIFY(!plib::GetDlgItem(form, Q::kPerUserLimit)->isVisible());
        // The edit shows 1 for a stored 1.5 MB. Rounding for display must not look like an edit,
        // or the limit would shrink just by opening the page.
        QVERIFY(!page.IsModified());
        auto* files = Control<QListWidget>(form, Q::kFiles);
        // The list comes from the owners in the ACLs: bob owns one folder. "/pub/" belongs to his
        // group, not to him.
        QCOMPARE(files->count(), 1);
        QCOMPARE(files->item(0)->text(), QString::fromStdString(m_files + "/users/bob/"));

        Control<QLineEdit>(form, Q::kLimit)->setText("20");
        QVERIFY(page.Save());
        // 20 MB times 1048576 gives 20971520 bytes.
        QCOMPARE(Stored(m_instance, "Users.xml", "bob", "MaxDiskUsage"), QString("20971520"));
        // More megabytes than a 64-bit byte count holds are refused.
        const std::string before = m_instance.Read("Users.xml");
        // This is 2^43 MB, or 2^63 bytes, one past the largest signed 64-bit number. It is the
        // smallest whole number of megabytes that must be refused.
        Control<QLineEdit>(form, Q::kLimit)->setText("8796093022208");
        QVERIFY(!page.Save());
        QCOMPARE(m_instance.Read("Users.xml"), before);
        // Puts a valid number back, so the refused one can't affect the saves that follow.
        Control<QLineEdit>(form, Q::kLimit)->setText("20");

        // Unchecked is no limit; checked again with an empty edit is 0.
        Control<QCheckBox>(form, Q::kLimitCheck)->click();
        QVERIFY(!Control<QLineEdit>(form, Q::kLimit)->isEnabled());
        QVERIFY(page.Save());
        QCOMPARE(Stored(m_instance, "Users.xml", "bob", "MaxDiskUsage"), QString("-1"));
        Control<QLineEdit>(form, Q::kLimit)->clear();
        Control<QCheckBox>(form, Q::kLimitCheck)->click();
        QCOMPARE(Control<QLineEdit>(form, Q::kLimit)->text(), QString("0"));
        Control<QCheckBox>(form, Q::kLimitCheck)->click();  // off again, for the upload below

        QVERIFY(page.Save());
        // The upload is 3 MB, which the limit of 1 MB shown at the start would not cover. The
        // folder it lands in is owned by bob, so it counts as his usage.
        QCOMPARE(FtpAs(m_instance.ftpPort, "bob", "n3w-secret", "upload big.bin 3145728"), QString("OK"));
        auto* usage = Control<QLineEdit>(form, Q::kUsage);
        auto* button = Control<QToolButton>(form, Q::kRecalculate);
        button->click();
        button->click();  // while one runs, nothing more is queued
        // Checked right after the clicks, before the event loop has run again, so the text is set
        // by the click itself and not by the answer.
        QCOMPARE(usage->text(), ToQString(Localization::TranslateText(TString(u"Calculating..."))));
        // The answer arrives through the event loop, which this macro keeps running while it
        // waits, for up to 30 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(usage->text(), QString("3.00 MB"), 30000);
        QTRY_VERIFY(!page.IsRecalculating());

        // A folder bob came to own meanwhile is listed after a recalculation.
        fs::create_directories(m_files + "/pub/bob-drop");
        {
            CHttpResource<CPersistedAcl> resource = GetHttpResource<CPersistedAcl>(GetServerAddress(m_server));
            std::vector<CPersistedAcl> acls;
            // The full list is fetched first and sent back with one entry added, so the entries
            // already there go along with the new one.
            QCOMPARE(resource.GetList(TString(), acls), 200);
            CPersistedAcl owned;
            owned.Name = TString::FromUtf8(m_files + "/pub/bob-drop/");
            owned.Owner.Name = TString(u"bob");
            acls.push_back(owned);
            QCOMPARE(resource.PutList(acls), 200);
        }
        // The page doesn't watch the server: the new folder appears only once a recalculation
        // brings fresh data.
        QCOMPARE(files->count(), 1);
        button->click();
        QTRY_COMPARE_WITH_TIMEOUT(files->count(), 2, 30000);
        QVERIFY(!files->findItems(QString::fromStdString(m_files + "/pub/bob-drop/"), Qt::MatchExactly).isEmpty());
        QTRY_VERIFY(!page.IsRecalculating());
        // The new folder is empty, so the usage stays the same although the list has grown.
        QCOMPARE(usage->text(), QString("3.00 MB"));

        // "For all items" also marks the other pages stale.
        int invalidated = 0;
        page.InvalidateAll = [&] { ++invalidated; };
        // The argument true asks for all items. The counter must reach 1, whereas the
        // recalculations for this item above had no callback set.
        page.OnRecalculate(true);
        QTRY_COMPARE_WITH_TIMEOUT(invalidated, 1, 30000);
        QCOMPARE(usage->text(), QString("3.00 MB"));
    }

    void groupQuotaListsMembersFilesFromTheFetchedGroup() {
        CPersistedUserGroup crew;
        // Only the name is given. The members that decide which files are listed must come from
        // the record fetched by the page.
        crew.Name = TString(u"crew");
        CQuotaSubPage<CPersistedUserGroup> page(m_server, crew);
        QWidget* form = ShowPage(page);
        using Q = CQuotaSubPage<CPersistedUserGroup>;
        QVERIFY(Control<QCheckBox>(form, Q::kLimitCheck)->isChecked());
        // The 10 MB were set while the group was called "staff", so the limit has survived the
        // renaming.
        QCOMPARE(Control<QLineEdit>(form, Q::kLimit)->text(), QString("10"));
        QVERIFY(!Control<QCheckBox>(form, Q::kPerUserCheck)->isChecked());
        QVERIFY(Control<QCheckBox>(form, Q::kPerUserCheck)->isVisible());
        // bob's folder is listed: he is a member of the fetched group.
        auto* files = Control<QListWidget>(form, Q::kFiles);
        QStringList paths;
        for (int i = 0; i < files->count(); ++i) paths << files->item(i)->text();
        QVERIFY2(paths.contains(QString::fromStdString(m_files + "/users/bob/")), qPrintable(paths.join(",")));

        Control<QCheckBox>(form, Q::kPerUserCheck)->click();
        Control<QLineEdit>(form, Q::kPerUserLimit)->setText("2");
        QVERIFY(page.Save());
        QCOMPARE(Stored(m_instance, "UserGroups.xml", "crew", "MaxPerUserDiskUsage"), QString("2097152"));
        // The two limits are separate fields: setting the one for each member leaves the limit of
        // the whole group alone.
        QCOMPARE(Stored(m_instance, "UserGroups.xml", "crew", "MaxGroupDiskUsage"), QString("10485760"));

        page.OnRecalculate(false);
        // The 3 MB are those bob uploaded in the case above; as a member's files they count for
        // the group.
        QTRY_COMPARE_WITH_TIMEOUT(Control<QLineEdit>(form, Q::kUsage)->text(), QString("3.00 MB"), 30000);
    }

    void pagesWorkAsTabsOfOneRecord() {
        CPersistedUser carol;
        carol.Name = TString(u"carol");
        CUserTabs page(m_server, carol);
        QWidget* form = ShowPage(page);
        QTabWidget* tabs = page.GetTabWidget();
        QCOMPARE(tabs->count(), 2);
        QCOMPARE(tabs->tabText(0), QString("User Properties"));
        QCOMPARE(tabs->tabText(1), QString("Disk Quota"));
        QCOMPARE(Control<QLineEdit>(form, CGeneralUserPropertiesPage::kLogin)->text(), QString("carol"));
        // Filling both tabs and showing the page again must not count as an edit, or each visit
        // would ask to be saved.
        QVERIFY(!page.IsModified());
        page.OnShow();
        QVERIFY(!page.IsModified());

        using Q = CQuotaSubPage<CPersistedUser>;
        Control<QPlainTextEdit>(form, CGeneralUserPropertiesPage::kDescription)->setPlainText("Carol, with a quota");
        Control<QCheckBox>(form, Q::kLimitCheck)->click();
        Control<QLineEdit>(form, Q::kLimit)->setText("5");
        QVERIFY(page.IsModified());
        // The edits survive leaving the node and coming back.
        QVERIFY(page.CanLeave());
        page.OnShow();
        QCOMPARE(Control<QLineEdit>(form, Q::kLimit)->text(), QString("5"));
        QVERIFY(page.Save());
        QCOMPARE(Stored(m_instance, "Users.xml", "carol", "Description"), QString("Carol, with a quota"));
        // 5 MB is 5242880 bytes. Together with the description, it shows that neither tab's values
        // overwrote the other's with old ones.
        QCOMPARE(Stored(m_instance, "Users.xml", "carol", "MaxDiskUsage"), QString("5242880"));
        // The password box wasn't touched, so saving the other fields must leave carol's password
        // working.
        QCOMPARE(FtpAs(m_instance.ftpPort, "carol", "pw3", "none"), QString("OK"));
        page.Reload();
        QVERIFY(!page.IsModified());
    }

    // Closing the page while a recalculation runs gives it up quietly.
    void quotaPageClosedDuringARecalculation() {
        CPersistedUser bob;
        bob.Name = TString(u"bob");
        {
            CMessageCatcher messages;
            // Held by pointer, so that the page can be destroyed at a chosen moment, while the
            // catcher declared before it goes on listening.
            auto page = std::make_unique<CQuotaSubPage<CPersistedUser>>(m_server, bob);
            ShowPage(*page);
            page->OnRecalculate(true);
            page.reset();
            // Runs the event loop for a while after the page is gone. An answer that still
            // arrives, or an error message about it, would show up here.
            QTest::qWait(100);
            QCOMPARE(messages.texts.size(), 0);
        }
    }

    // The arrow beside "Recalculate" opens its menu: "For this item", "For
    // all items"; the second recalculates every item.
    void recalculateArrowOpensItsMenu() {
        CPersistedUser bob;
        bob.Name = TString(u"bob");
        CQuotaSubPage<CPersistedUser> page(m_server, bob);
        QWidget* form = ShowPage(page);
        QVERIFY(QTest::qWaitForWindowExposed(form));
        auto* button = Control<QToolButton>(form, CQuotaSubPage<CPersistedUser>::kRecalculate);
        QStringList items;
        int invalidated = 0;
        page.InvalidateAll = [&] { ++invalidated; };
        // Set before the press, because the menu may keep the press from returning until it is
        // closed. The delay gives the menu time to open. If none is open by then, items stays
        // empty and the comparison below fails.
        QTimer::singleShot(300, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (QAction* action : menu->actions()) items << action->text();
                // The last action is "For all items", the one that ends in InvalidateAll; the
                // counter below shows that it really ran.
                menu->actions().last()->trigger();
                menu->close();
            }
        });
        // The arrow part is at the button's right edge.
        QTest::mousePress(button, Qt::LeftButton, {}, QPoint(button->width() - 4, button->height() / 2));
        QTest::qWait(400);
        QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(button->width() - 4, button->height() / 2));
        QCOMPARE(items, (QStringList{"For this item", "For all items"}));
        QTRY_COMPARE_WITH_TIMEOUT(invalidated, 1, 30000);
    }

    // In the main window, an edit on the quota tab alone (ticking the limit,
    // typing a number) enables Apply, and Apply stores it.
    void quotaEditsAloneEnableApply() {
        CPersistedUser bob;
        bob.Name = TString(u"bob");
        auto page = std::make_shared<CTabbedUserPropertiesPage>(m_server, bob);
        // The frame builds its tree from this global list, so the page goes in before the frame is
        // made. The list is emptied at the end, so that later cases don't find the page there.
        GetCategoryList() = {page};
        COptionsFrm frame;
        frame.resize(1100, 760);
        frame.RefreshItem(nullptr, COptionsPageWeak());
        frame.show();
        QVERIFY(frame.GetTree()->SelectItem(frame.FindItemOfPage(page)));
        QTabWidget* tabs = page->GetTabWidget();
        QVERIFY(tabs);
        tabs->setCurrentIndex(1);
        QCOMPARE(tabs->tabText(1), QString("Disk Quota"));
        // The controls are looked up inside the quota tab's own widget, not in the whole page.
        QWidget* quota = tabs->widget(1);
        using Q = CQuotaSubPage<CPersistedUser>;
        auto* check = Control<QCheckBox>(quota, Q::kLimitCheck);
        auto* limit = Control<QLineEdit>(quota, Q::kLimit);
        QPushButton* apply = frame.GetPageHost()->GetButton(4);
        // The button's state is brought up to date by hand before it is checked, here and after
        // each edit.
        frame.UpdateButtonState();
        QVERIFY(!apply->isEnabled());
        // The quota case above left bob without a limit, so the box is normally unticked here.
        // When the case runs by itself, his starting limit is still set and this step is skipped.
        if (!check->isChecked()) {
            QTest::mouseClick(check, Qt::LeftButton);
            frame.UpdateButtonState();
            QVERIFY2(apply->isEnabled(), "ticking the limit");
            QTest::mouseClick(apply, Qt::LeftButton);
            QVERIFY(!apply->isEnabled());
        }
        // Selects the old number, so the typed 7 replaces it instead of being added to it.
        limit->selectAll();
        QTest::keyClicks(limit, "7");
        frame.UpdateButtonState();
        QVERIFY2(apply->isEnabled(), "typing a limit");
        saveFramePicture(frame, "quota-tab-apply-enabled.png");
        QTest::mouseClick(apply, Qt::LeftButton);
        // 7 MB is 7340032 bytes. The button is disabled again afterwards, since nothing is left to
        // store.
        QCOMPARE(Stored(m_instance, "Users.xml", "bob", "MaxDiskUsage"), QString("7340032"));
        QVERIFY(!apply->isEnabled());
        GetCategoryList().clear();
    }

    // A user page storing home access changes the server's ACLs: the File
    // Permissions page shows the new entry when shown again, and carol lists
    // her new home.
    void filePermissionsPageShowsAUsersHomeAccess() {
        CAclEditorOptionPage permissions(m_server);
        permissions.CreatePageWindow();
        permissions.GetPageWindow()->resize(900, 600);
        permissions.GetPageWindow()->show();
        permissions.Reload();
        // A folder of its own: other cases leave files in /pub.
        fs::create_directories(m_files + "/carol-home");
        const QString folder = QString::fromStdString(m_files + "/carol-home/");
        // Counts the rows of the permissions list that have this folder in the first column and
        // carol in the second. The list is read anew at each call, so the same lambda serves
        // before and after the change.
        auto rowsOfCarol = [&] {
            QTableWidget* plain = permissions.GetPlainList()->GetGrid();
            int rows = 0;
            for (int row = 0; row < plain->rowCount(); ++row)
                if (plain->item(row, 0)->text() == folder && plain->item(row, 1)->text() == "carol") ++rows;
            return rows;
        };
        QCOMPARE(rowsOfCarol(), 0);

        CPersistedUser carol;
        carol.Name = TString(u"carol");
        // The tabbed page is used here, so the new home and its access level are stored through
        // the host's one save.
        CUserTabs page(m_server, carol);
        QWidget* form = ShowPage(page);
        Control<QLineEdit>(form, CGeneralUserPropertiesPage::kHomeDirectory)->setText("/carol-home");
        auto* access = Control<QComboBox>(form, CGeneralUserPropertiesPage::kAccess);
        // A level other than the shown one: a shown level that is not picked writes no entry.
        access->setCurrentIndex(access->findText(access->currentText() == "Full Access" ? "Read Only" : "Full Access"));
        QVERIFY(page.Save());
        QVERIFY(m_instance.Read("Acls.xml").find("<Name>carol</Name>") != std::string::npos);

        // The page is only shown again, with no Reload() by the case. The new row must appear by
        // itself, and the refresh must not count as an edit.
        permissions.OnShow();
        QCOMPARE(rowsOfCarol(), 1);
        QVERIFY(!permissions.IsModified());
        WriteFile(m_files + "/carol-home/notes.txt", "n");
        // The listing holds only the new file, so carol starts in her new home and may read it.
        QCOMPARE(FtpAs(m_instance.ftpPort, "carol", "pw3", "list"), QString("notes.txt\nOK"));
    }

    // Pictures of the three pages, for people (run under Xvfb).
    void pagesForPictures() {
        CPersistedUser bob;
        bob.Name = TString(u"bob");
        CGeneralUserPropertiesPage user(m_server, bob);
        savePicture(ShowPage(user), "user-properties-page.png");
        CPersistedUserGroup crew;  // "staff" until a case above renamed it
        crew.Name = TString(Stored(m_instance, "UserGroups.xml", "crew", "Name") == "crew" ? "crew" : "staff");
        CGeneralUserGroupPropertiesPage group(m_server, crew);
        savePicture(ShowPage(group), "group-properties-page.png");
        CQuotaSubPage<CPersistedUserGroup> quota(m_server, crew);
        QWidget* form = ShowPage(quota);
        quota.OnRecalculate(false);
        // The picture is taken after the recalculation has ended, so it shows the result and not
        // the text for a running one.
        QTRY_VERIFY_WITH_TIMEOUT(!quota.IsRecalculating(), 30000);
        savePicture(form, "group-disk-quota-page.png");
        CQuotaSubPage<CPersistedUser> userQuota(m_server, bob);
        savePicture(ShowPage(userQuota), "user-disk-quota-page.png");
    }

private:
    void saveFramePicture(QWidget& window, const char* name) {
        // Pictures are made only when this variable names a folder; otherwise the helper does
        // nothing and the cases run as usual.
        const char* dir = getenv("WEXA_SCREENSHOT_DIR");
        if (!dir) return;
        // A failed QVERIFY returns from this helper only. Qt Test still marks the running case as
        // failed, but the caller goes on with its next line.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(200);
        QDir().mkpath(dir);
        QVERIFY(window.grab().save(QString(dir) + "/" + name));
    }

    void savePicture(QWidget* widget, const char* name) {
        const char* dir = getenv("WEXA_SCREENSHOT_DIR");
        if (!dir) return;
        QVERIFY(QTest::qWaitForWindowExposed(widget));
        // Exposed means that the window is on the screen; the short wait lets pending layout and
        // painting finish before the picture is grabbed.
        QTest::qWait(100);
        QDir().mkpath(dir);
        QVERIFY(widget->grab().save(QString(dir) + "/" + name));
    }
};

// Supplies main() with a QApplication, which the widgets need, and runs the slots. The .moc file
// is included after it because the class with Q_OBJECT is defined in a source file and not in a
// header.
QTEST_MAIN(UserPagesWindowTest)
#include "UserPagesWindowTest.moc"
