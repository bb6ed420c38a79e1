// The first-run wizard and the local-instances category on the offscreen
// platform, with the real service and server programs.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <cstdio>

#include "admin/connections/RegisteredServer.h"
#include "admin/dialogs/SshCertificateDialog.h"
#include "admin/dialogs/SslCertificateDialog.h"
#include "admin_backend/CertificateDomain.h"
#include "admin/connections/tests/TestSupport.h"
#include "admin/shell/CertificateView.h"
#include "admin/shell/instances/AppSettings.h"
#include "admin/shell/instances/LocalInstances.h"
#include "admin/shell/instances/LocalInstancesCategory.h"
#include "admin/shell/instances/LoginPrompts.h"
#include "admin/shell/instances/WizardDialog.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Controls.h"
#include "admin/shell/kit/TaskDialog.h"
#include "service/ServiceControl.h"

using plib::TString;
using namespace testsupport;
namespace fs = std::filesystem;
namespace sc = servicecontrol;

namespace {

// W must match the real class of the widget with this id. qobject_cast gives null for another
// class, and the tests use the result without checking it.
template <class W>
W* Control(QWidget* parent, int id) {
    return qobject_cast<W*>(plib::GetDlgItem(parent, id));
}

// Holds a port on every address, as another program would.
int HoldPort(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address stays zero, which is INADDR_ANY, so the bind covers every local address of the
    // machine.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The caller owns the returned descriptor and the port stays taken until it is closed. -1
    // means that the port could not be bound or listened on.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0) return fd;
    close(fd);
    return -1;
}

// Takes a port on every address without accepting on it: nothing else can
// listen there, and a connection is refused.
int BindPort(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // There is no listen call here, so the port is reserved while connections to it are still
    // refused. Closing the returned descriptor frees the port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// Returns what the command writes to its standard output. The exit status is dropped, and a
// command that cannot be started gives an empty string.
std::string Run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Runs f on the first visible top-level window of class D, from the event
// loop of the modal dialog running then.
template <class D>
void WhenShown(std::function<void(D*)> f) {
    // Arm this before the call that opens the dialog: a modal dialog blocks its caller, so the
    // timer is what gets control while the dialog is open. The lambda keeps its own copy of f,
    // since this function returns long before f runs.
    auto* timer = new QTimer();
    // The counter is shared because the lambda is not mutable and could not change a plain
    // captured copy.
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, f] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<D*>(w);
            if (!d || !d->isVisible()) continue;
            timer->deleteLater();
            // The timer has to stop before f runs. If f starts an event loop of its own, a running
            // timer would tick again there and call f a second time. The deferred delete waits for
            // the outer loop, so the lambda outlives the call.
            timer->stop();
            f(d);
            return;
        }
        // At 20 ms a tick, 1000 tries are about 20 seconds. After that the poll ends without
        // calling f, and the caller sees just the missing effect.
        if (++*tries > 1000) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(20);
}

}  // namespace

// Qt Test runs initTestCase first, then the private slots in the order they are declared, then
// cleanupTestCase. The tests share one temporary root, the settings saved below it and
// process-wide hooks, so order matters: the cancelled run needs an empty instance list, and the
// finishing run has to switch the wizard offer back on. Hooks capture locals of a test by
// reference, so a test clears its task dialog hook before those locals go away.
class WizardWindowTest : public QObject {
    Q_OBJECT
    std::string m_root, m_files;

private slots:
    void initTestCase() {
        m_root = MakeTempDir("wexa-wizard-window-");
        // These variables are set before any other program code runs in the tests, so the folders
        // looked up later lie under the temporary root and not in the real user's data.
        setenv("WEXAFTP_USER_APPDATA", (m_root + "/user").c_str(), 1);
        setenv("WEXAFTP_COMMON_APPDATA", (m_root + "/common").c_str(), 1);
        setenv("WEXAFTP_RUNTIME_DIR", (m_root + "/run").c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", (m_root + "/config").c_str(), 1);
        fs::create_directories(m_root + "/run");
        fs::permissions(m_root + "/run", fs::perms::owner_all);
        // The first test lists this folder, and directory_iterator throws when its folder is
        // missing.
        fs::create_directories(m_root + "/common/WexaFtp/Server");
        m_files = m_root + "/files";
        fs::create_directories(m_files);
        UseAdministratorDataFolder();
        sc::SetBackend(sc::Backend::Direct);
        // WEXA_BIN_DIR must be set in the environment, because a std::string cannot be built from
        // the null pointer that getenv returns otherwise.
        sc::SetServiceProgram(TString(std::string(getenv("WEXA_BIN_DIR")) + "/WexaFtpService"));
    }

    void cleanupTestCase() {
        // A failed check returns from its test early and can leave a hook installed that refers to
        // locals already gone. It is dropped before anything here could show a dialog.
        plib::CTaskDialog::SetShownHook({});
        TString error;
        // The service is stopped before its folders are deleted under it. The error text is not
        // looked at, as there may be no service running.
        sc::StopService(error);
        fs::remove_all(m_root);
    }

    void cancelThenNoStopsOfferingTheWizard() {
        QVERIFY(GetLocalServerRecords().empty());
        int runs = 0;
        // WizardRunner gives a reference to the function that the category calls to run the
        // wizard. Replacing it lets the test count the runs, and returning false reports a
        // cancelled wizard.
        CLocalInstancesCategry::WizardRunner() = [&] {
            ++runs;
            return false;
        };
        QString question;
        plib::CTaskDialog::SetShownHook([&](QWidget* dialog) {
            for (auto* label : dialog->findChildren<QLabel*>()) question += label->text();
            // The ampersand marks the keyboard shortcut in a caption, so "&No" has to be stripped
            // before it is compared.
            for (auto* button : dialog->findChildren<QPushButton*>())
                if (button->text().remove('&') == "No") button->click();
        });
        CLocalInstancesCategry category;
        // This call is what runs the wizard and then asks the question, so the hook must already
        // be in place. With no instance made there is no page to list.
        QVERIFY(category.GetChildPages().empty());
        plib::CTaskDialog::SetShownHook({});
        QCOMPARE(runs, 1);
        QVERIFY2(question.contains("Show this wizard on next startup?"), qPrintable(question));
        // The answer "No" is kept in the settings file as 0.
        QCOMPARE(CAppSettings::Load().ShowWizardOnStartup, 0);
        QVERIFY(CAppSettings::GetPath().EndsWith(TString(u"/WexaFtp/Admin/AppSettings.xml")));
        // No instance folder is left behind by the cancelled run.
        int folders = 0;
        // is_directory() adds 1 or 0, so plain files in the folder do not count.
        for (const auto& entry : fs::directory_iterator(m_root + "/common/WexaFtp/Server")) folders += entry.is_directory();
        QCOMPARE(folders, 0);
        // Not offered again.
        QVERIFY(category.GetChildPages().empty());
        // The hook is gone by now; the unchanged count shows that neither the wizard nor its
        // question came up again.
        QCOMPARE(runs, 1);
    }

    void loginPromptAsksOncePerServerAndKeepsThePasswordOnlyWhenAsked() {
        InstallLoginPrompts();
        int prompts = 0;
        // Queues the answer for the next login prompt, so it must be called before
        // GetServerCredentials. That call blocks in a modal dialog, whose event loop then fires
        // the zero timer. The arguments are captured by value because answer has returned by then.
        auto answer = [&](const char* user, const char* password, bool remember) {
            QTimer::singleShot(0, [=, &prompts] {
                auto* dialog = dynamic_cast<CAuthenticationDialog*>(QApplication::activeModalWidget());
                // Without a login prompt on screen nothing is counted, so the checks on prompts
                // notice a dialog that did not appear.
                if (!dialog) return;
                ++prompts;
                qobject_cast<QLineEdit*>(dialog->GetDlgItem(2007))->setText(user);
                qobject_cast<QLineEdit*>(dialog->GetDlgItem(2008))->setText(password);
                qobject_cast<QCheckBox*>(dialog->GetDlgItem(1096))->setChecked(remember);
                qobject_cast<QPushButton*>(dialog->GetDlgItem(1))->click();
            });
        };
        const plib::CInetAddress server(TString(u"admin.example"), 5466);
        answer("root", "typed", false);
        CRegisteredWexaFtpServer login = GetServerCredentials(server);
        QCOMPARE(prompts, 1);
        QCOMPARE(login.UserName.ToNarrow(), std::string("root"));
        QCOMPARE(login.Password.ToNarrow(), std::string("typed"));
        CRegisteredWexaFtpServer saved;
        // The record is stored under host and port together, here "admin.example:5466", so the
        // same host on another port is another entry.
        QVERIFY(CRegisteredWexaFtpServer::Fetch(TString(u"admin.example:5466"), saved));
        QCOMPARE(saved.UserName.ToNarrow(), std::string("root"));
        QVERIFY(saved.Password.IsEmpty());  // not asked to remember it
        // No answer is queued for this call. The saved record holds no password, so "typed" can
        // only come from what the process remembers of the first prompt.
        QCOMPARE(GetServerCredentials(server).Password.ToNarrow(), std::string("typed"));
        QCOMPARE(prompts, 1);  // once per process and server
        // A password kept on request lives only in a file of mode 0600 in a 0700 folder.
        answer("root", "kept", true);
        // Another host has no remembered login, so the prompt returns and the count goes from 1 to
        // 2.
        QCOMPARE(GetServerCredentials(plib::CInetAddress(TString(u"other.example"), 5466)).Password.ToNarrow(),
                 std::string("kept"));
        QCOMPARE(prompts, 2);
        QVERIFY(CRegisteredWexaFtpServer::Fetch(TString(u"other.example:5466"), saved));
        QCOMPARE(saved.Password.ToNarrow(), std::string("kept"));
        const std::string file = CRegisteredWexaFtpServer::GetFileName().ToNarrow();
        // Masking with perms::all leaves the nine read, write and execute bits and drops bits such
        // as set-user-id, so the comparison is exactly with 0600.
        QCOMPARE(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        QCOMPARE(fs::status(fs::path(file).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
        // Takes the login prompt out again, so later tests do not run with it.
        SetCredentialsPrompt({});
    }

    // A first prompt comes alone; a repeated one first shows why, then comes
    // filled in. OK needs a user name and a password (blanks count as text).
    void loginPromptShowsTheFailureFirstAndWantsBothFields() {
        QStringList shown;
        // Adds one entry to shown for each task dialog, so its size tells how many messages
        // appeared.
        plib::CTaskDialog::SetShownHook([&](QWidget* dialog) {
            QString text;
            for (auto* label : dialog->findChildren<QLabel*>()) text += label->text() + "\n";
            shown << text;
            for (auto* button : dialog->findChildren<QPushButton*>()) {
                if (button->text() == "OK") button->click();
            }
        });
        {
            // An empty failure text means a first prompt: no message is shown, and the fields and
            // the check box start empty.
            CAuthenticationDialog first(u"", u"", TString());
            QVERIFY(shown.isEmpty());
            QVERIFY(Control<QLineEdit>(&first, 2007)->text().isEmpty());
            QVERIFY(!Control<QCheckBox>(&first, 1096)->isChecked());
        }
        // The message appears while the constructor runs, so shown already has its entry on the
        // next line. The tags in the reason check that the text reaches the label unchanged.
        CAuthenticationDialog again(u"root", u"secret", u"Wrong user name or password <b>x</b>");
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].contains("Authentication failed"), qPrintable(shown[0]));
        QVERIFY(shown[0].contains("Wrong user name or password <b>x</b>"));
        QCOMPARE(Control<QLineEdit>(&again, 2007)->text(), QString("root"));
        QCOMPARE(Control<QLineEdit>(&again, 2008)->text(), QString("secret"));
        QVERIFY(Control<QCheckBox>(&again, 1096)->isChecked());

        again.show();
        struct Case {
            const char* user;
            const char* password;
            bool accepted;
        };
        // The accepted case comes last because the checks after the loop read the values it leaves
        // in the dialog.
        for (const Case& c : {Case{"root", "", false}, Case{"", "pw", false}, Case{"  ", "pw", true}}) {
            const int balloons = plib::OpenBalloonCount();
            Control<QLineEdit>(&again, 2007)->setText(c.user);
            Control<QLineEdit>(&again, 2008)->setText(c.password);
            // Clears the result of the round before, so an earlier Accepted cannot pass for this
            // one.
            again.setResult(0);
            again.OnOK();
            QCOMPARE(again.result() == QDialog::Accepted, c.accepted);
            // The count is compared with the one taken at the start of this round, since a balloon
            // from an earlier round may still be open.
            QCOMPARE(plib::OpenBalloonCount() > balloons, !c.accepted);
        }
        // The two blanks come back as typed: the user name is not trimmed.
        QCOMPARE(again.m_UserName.ToNarrow(), std::string("  "));
        QCOMPARE(again.m_Password.ToNarrow(), std::string("pw"));
        QVERIFY(again.m_bRememberPassword);
        plib::CTaskDialog::SetShownHook({});
    }

    // The certificate lists' "Add" makes the certificate in the dialogs
    // (an SSH host key, a self-signed SSL certificate) and stores it in the
    // certificate folder, private; "Delete" removes it.
    void certificateAddRunsTheDialogs() {
        const std::string folder = CSecurityCertificateResourceDomain::GetCertificateFolder().ToNarrow();
        // The page is driven on its own here, without a wizard dialog, so it has to be initialized
        // by hand before its lists are used.
        CWizardAccessPointSettings page;
        page.EnsureInitialized();
        // Armed before the command below, which returns only after the dialog has been closed.
        WhenShown<CAddSshCertificateDialog>([](CAddSshCertificateDialog* d) {
            Control<QLineEdit>(d, CAddSshCertificateDialog::kName)->setText("wizard");
            Control<QPushButton>(d, CAddSshCertificateDialog::kOk)->click();
        });
        // Command 1040 adds an SSH certificate. The typed name "wizard" becomes the file and list
        // entry "SSH_wizard", which is also selected.
        QVERIFY(page.OnCommand(1040));
        QCOMPARE(Control<QComboBox>(&page, CWizardProtocolsModel::kSshList)->currentText(), QString("SSH_wizard"));
        struct stat st {};
        QCOMPARE(stat((folder + "SSH_wizard").c_str(), &st), 0);
        // The mask removes the file type bits that st_mode also carries.
        QCOMPARE(st.st_mode & 0777, 0600u);
        // The explicit length of 4 is needed: without it the string would end at the first zero
        // byte and be empty.
        QCOMPARE(ReadFile(folder + "SSH_wizard").substr(0, 4), std::string("\0\0\0\0", 4));

        // The SSL "Add" first shows a choice of ways to get a certificate. The click is posted
        // with a zero timer so that it arrives once the dialog's own event loop runs. A dialog
        // without that button is closed, so the test does not hang on it.
        plib::CTaskDialog::SetShownHook([](QWidget* dialog) {
            for (auto* button : dialog->findChildren<QAbstractButton*>()) {
                if (button->text().startsWith("Create a self-signed certificate")) {
                    QTimer::singleShot(0, button, &QAbstractButton::click);
                    return;
                }
            }
            QTimer::singleShot(0, dialog, &QWidget::close);
        });
        // Handles the second dialog, which opens after the self-signed choice above has been
        // clicked.
        WhenShown<CAddSslCertificateDialog>([](CAddSslCertificateDialog* d) {
            Control<QLineEdit>(d, CAddSslCertificateDialog::kCommonName)->setText("wizard.example");
            Control<QLineEdit>(d, CAddSslCertificateDialog::kCountry)->setText("NL");
            Control<QPushButton>(d, CAddSslCertificateDialog::kOk)->click();
        });
        QVERIFY(page.OnCommand(1118));
        QCOMPARE(Control<QComboBox>(&page, CWizardProtocolsModel::kSslList)->currentText(),
                 QString("SSL_wizard.example"));
        const std::string pem = ReadFile(folder + "SSL_wizard.example");
        // The private key comes before the certificate in the file. A missing key gives npos, the
        // largest value, so the check fails then as well.
        QVERIFY(pem.find("PRIVATE KEY") < pem.find("BEGIN CERTIFICATE"));

        // View shows the certificate dialog of the access point page, with
        // the validity; nothing but the certificate is parsed.
        plib::CTaskDialog::SetShownHook([](QWidget* dialog) { QTimer::singleShot(0, dialog, &QWidget::close); });
        QMap<QString, QString> viewed;
        WhenShown<CCertificateDialog>([&viewed](CCertificateDialog* d) {
            // Labels are collected by object name, such as "Subject" or "NotAfter"; those without
            // a name are skipped.
            for (auto* label : d->findChildren<QLabel*>())
                if (!label->objectName().isEmpty()) viewed[label->objectName()] = label->text();
            d->reject();
        });
        QVERIFY(page.OnCommand(1119));
        // The expected values are worked out from the certificate part alone, by cutting off the
        // key in front of it, and compared with what the dialog showed.
        const CCertificateDescription described =
            DescribeCertificate(QByteArray::fromStdString(pem.substr(pem.find("-----BEGIN CERTIFICATE"))));
        QVERIFY(described.Valid);
        QCOMPARE(viewed.value("File"), QString("SSL_wizard.example"));
        QVERIFY2(viewed.value("Subject").contains("CN=wizard.example"), qPrintable(viewed.value("Subject")));
        QCOMPARE(viewed.value("NotBefore"), described.NotBefore);
        QCOMPARE(viewed.value("NotAfter"), described.NotAfter);
        QVERIFY(viewed.value("NotAfter").endsWith(" UTC"));
        QCOMPARE(viewed.value("Sha256"), described.Sha256);
        // A file that holds no certificate says so.
        const std::string broken = folder + "SSL_broken";
        WriteFile(broken, "-----BEGIN CERTIFICATE-----\nMIIB\n");
        // The file was written behind the page's back, so its entry is added by hand and selected,
        // as the view command works on the current entry.
        Control<QComboBox>(&page, CWizardProtocolsModel::kSslList)->addItem("SSL_broken");
        Control<QComboBox>(&page, CWizardProtocolsModel::kSslList)->setCurrentText("SSL_broken");
        QString said;
        plib::CTaskDialog::SetShownHook([&said](QWidget* dialog) {
            for (auto* label : dialog->findChildren<QLabel*>()) said += label->text();
            QTimer::singleShot(0, dialog, &QWidget::close);
        });
        QVERIFY(page.OnCommand(1119));
        QVERIFY2(said.contains("Could not parse the certificate file."), qPrintable(said));
        fs::remove(broken);
        // Takes the entry out again and selects the good certificate, so the delete below starts
        // from the same lists as before.
        Control<QComboBox>(&page, CWizardProtocolsModel::kSslList)->removeItem(
            Control<QComboBox>(&page, CWizardProtocolsModel::kSslList)->findText("SSL_broken"));
        Control<QComboBox>(&page, CWizardProtocolsModel::kSslList)->setCurrentText("SSL_wizard.example");

        // Delete asks first; OK removes the file and the entry.
        plib::CTaskDialog::SetShownHook([](QWidget* dialog) {
            for (auto* button : dialog->findChildren<QAbstractButton*>())
                if (button->text() == "OK") QTimer::singleShot(0, button, &QAbstractButton::click);
        });
        // Command 1043 deletes the selected SSH certificate. The SSL file must survive, which
        // shows that the command keeps to its own list.
        QVERIFY(page.OnCommand(1043));
        plib::CTaskDialog::SetShownHook({});
        QVERIFY(!fs::exists(folder + "SSH_wizard"));
        QVERIFY(fs::exists(folder + "SSL_wizard.example"));
        QCOMPARE(Control<QComboBox>(&page, CWizardProtocolsModel::kSshList)->findText("SSH_wizard"), -1);
        fs::remove(folder + "SSL_wizard.example");
    }

    void finishCreatesConfiguresAndStartsTheInstance() {
        const int held = HoldPort(10101);  // taken: the wizard proposes the next port
        const int ftpPort = FreePort();
        int heldFtp = -1;
        std::string serverId;
        bool balloonOnEmptyPassword = false;
        QString summary;
        QStringList problems;  // checks made inside the wizard's run
        // The QVERIFY macros leave the function with a plain return, which a lambda returning bool
        // cannot do. Failures in the wizard's run are therefore collected and judged after it has
        // ended.
        auto expect = [&](bool ok, const char* what) {
            if (!ok) problems << what;
        };
        // Runs later, inside GetChildPages below, and drives the real dialog by mouse clicks
        // instead of exec(). The return value tells the category whether the wizard was finished.
        CLocalInstancesCategry::WizardRunner() = [&] {
            CWizardDialog dialog;
            dialog.AddPage(new CWizardAdministrativeSettingsPage());
            dialog.AddPage(new CWizardGeneralPropertiesPage());
            dialog.AddPage(new CWizardAuthenticationSettings());
            dialog.AddPage(new CWizardAccessPointSettings());
            dialog.show();
            dialog.EnsureInitialized();
            expect(QTest::qWaitForWindowExposed(&dialog), "the wizard is shown");
            IWizardPage* admin = dialog.GetPage(0);
            const int port = Control<QLineEdit>(admin, 1015)->text().toInt();
            expect(port == 10101 || held >= 0, "10101 is free and proposed");
            // With 10101 held, the proposal must lie between 10102 and 10199.
            expect(port >= (held >= 0 ? 10102 : 10101) && port < 10200, "the next free administration port");
            expect(!Control<QPushButton>(&dialog, 1101)->isEnabled(), "no previous page on page 0");
            expect(Control<QPushButton>(&dialog, 3)->isEnabled(), "next on page 0");
            expect(Control<QLineEdit>(admin, 1110)->text() == "Administrator", "the proposed user name");
            // Finish with no password stays on the page with a balloon.
            QTest::mouseClick(Control<QPushButton>(&dialog, 1), Qt::LeftButton);
            // Three things together show the refusal: the dialog is still open, a balloon is up
            // and page 0 is still current.
            balloonOnEmptyPassword = dialog.isVisible() && plib::OpenBalloonCount() > 0 && dialog.GetCurrentIndex() == 0;
            Control<QLineEdit>(admin, 1111)->setText("Admin-pw-1");
            QTest::mouseClick(Control<QPushButton>(&dialog, 3), Qt::LeftButton);
            IWizardPage* content = dialog.GetPage(1);
            // A first visit shows a level, never an empty choice.
            expect(Control<QComboBox>(content, 1108)->currentText() == "None", "the access level shown first");
            // A base folder that is not there yet: Finish offers to make it.
            Control<QLineEdit>(content, 1104)->setText(QString::fromStdString(m_files + "/base"));
            Control<QComboBox>(content, 1108)->setCurrentIndex(2);  // "Full Access"
            QTest::mouseClick(Control<QPushButton>(&dialog, 3), Qt::LeftButton);
            QTest::mouseClick(Control<QRadioButton>(dialog.GetPage(2), 1056), Qt::LeftButton);
            QTest::mouseClick(Control<QPushButton>(&dialog, 3), Qt::LeftButton);
            IWizardPage* protocols = dialog.GetPage(3);
            // Id 1110 was the user name on page 0 and is the port here. Ids are unique only within
            // a page, so the lookup has to start from the page and not from the dialog.
            Control<QLineEdit>(protocols, 1110)->setText(QString::number(ftpPort));
            QTest::mouseClick(Control<QPushButton>(&dialog, 3), Qt::LeftButton);
            expect(dialog.GetCurrentIndex() == 4, "the summary page is reached");
            expect(!Control<QPushButton>(&dialog, 3)->isEnabled(), "no next page on the summary");
            summary = Control<QLabel>(dialog.GetPage(4), 1121)->text();
            // The page list: one row per page with its title and image.
            auto* list = dialog.findChild<CIconListBox*>();
            expect(list && list->ItemCount() == 5, "five rows in the page list");
            // expect records a failure but does not stop, so the size is tested again before the
            // rows are read.
            if (list && list->ItemCount() == 5) {
                const char16_t* titles[] = {u"Administration", u"Content", u"Authentication", u"Protocols", u"Summary"};
                for (int i = 0; i < 5; ++i) {
                    expect(list->Item(i)->text == TString(titles[i]), "page titles in order");
                    expect(!list->Item(i)->icon.isNull(), "every page has its image");
                }
                expect(dialog.GetPage(3)->GetBitmapId() == 188 && dialog.GetPage(4)->GetBitmapId() == 190,
                       "the pages' bitmaps");
            }
            if (const char* dir = getenv("WEXA_SCREENSHOT_DIR")) dialog.grab().save(QString(dir) + "/wizard-summary.png");
            // Finish shows the question about the missing base folder; the hook installed below
            // answers it with Yes.
            QTest::mouseClick(Control<QPushButton>(&dialog, 1), Qt::LeftButton);
            // Despite its name the variable holds a file path. It is read here, while the store
            // still points into the new instance's folder, and compared with that folder further
            // down.
            serverId = CRegisteredWexaFtpServer::GetFileName().ToNarrow();
            // Taken after the wizard checked it: the new server cannot use it.
            heldFtp = BindPort(ftpPort);
            return dialog.result() == QDialog::Accepted;
        };
        QStringList messages;
        // Answers each message with its first Yes or OK button and stops there, so one dialog is
        // not clicked twice.
        plib::CTaskDialog::SetShownHook([&](QWidget* d) {
            QString text;
            for (auto* label : d->findChildren<QLabel*>()) text += label->text() + "\n";
            messages << text;
            for (auto* button : d->findChildren<QPushButton*>()) {
                const QString caption = button->text().remove('&');
                if (caption == "Yes" || caption == "OK") {
                    button->click();
                    break;
                }
            }
        });
        // The first start's wizard, as the tree runs it: the new server is
        // a node of the category at once.
        CAppSettings settings = CAppSettings::Load();
        // The cancelled run saved 0 here. The offer is switched back on and saved before the new
        // category is built.
        settings.ShowWizardOnStartup = 1;
        QVERIFY(settings.Save());
        CLocalInstancesCategry firstStart;
        // The whole wizard run above takes place inside this call, followed by the start of the
        // new server.
        const COptionsPageList pages = firstStart.GetChildPages();
        plib::CTaskDialog::SetShownHook({});
        QCOMPARE(pages.size(), size_t(1));
        // Both ports are released before the checks that follow, because a failing check returns
        // at once and would leave the descriptors open.
        if (held >= 0) close(held);
        if (heldFtp >= 0) close(heldFtp);
        QVERIFY(fs::is_directory(m_files + "/base"));
        const QString shown = messages.join("|");
        QVERIFY2(shown.contains("Selected base directory does not exist. Do you want to create it?"), qPrintable(shown));
        // The access point that could not start is named with its reason.
        QVERIFY2(shown.contains(QString("Plain FTP:%1: Could not listen on port %1").arg(ftpPort)), qPrintable(shown));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("; ")));
        QVERIFY(balloonOnEmptyPassword);
        QVERIFY2(summary.contains("Administration:\nAdministrator user name: Administrator"), qPrintable(summary));
        QVERIFY2(summary.contains(QString("Plain FTP on port %1").arg(ftpPort)), qPrintable(summary));
        QVERIFY(summary.contains("The server will be added when you click on finish."));

        // The id joined the list; the records are in the new folder.
        auto records = GetLocalServerRecords();
        QCOMPARE(records.size(), size_t(1));
        const std::string folder = GetInstanceFolder(records[0].ServerId).ToNarrow();
        // rfind with position 0 matches only at the very start, so this tests that the path begins
        // with the folder.
        QVERIFY2(serverId.rfind(folder, 0) == 0, serverId.c_str());  // the store pointed there while it ran
        const int adminPort = records[0].Address.GetPort();
        QVERIFY(adminPort >= 10101);
        // Without remote administration the access point listens on the
        // loopback address only, and the administrator connects there.
        QCOMPARE(records[0].Address.GetHost().ToNarrow(), std::string("127.0.0.1"));
        QVERIFY(ReadFile(GetInstanceFolder(records[0].ServerId).ToNarrow() + "AccessPoints.xml")
                    .find("<IpAddress>127.0.0.1</IpAddress>") != std::string::npos);
        // The administrator's password must not appear as plain text in the stored user data.
        QVERIFY(ReadFile(folder + "Users.xml").find("Admin-pw-1") == std::string::npos);
        QVERIFY(ReadFile(folder + "AccessPoints.xml").find("Plain FTP:" + std::to_string(ftpPort)) != std::string::npos);
        QVERIFY(ReadFile(folder + "Acls.xml").find(m_files + "/base/") != std::string::npos);

        // The service runs the new instance: its administration port answers curl.
        QVERIFY(sc::IsServiceRunning());
        // The server comes up in its own time after the service has started, so the port is tried
        // repeatedly for up to 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(CanConnect(adminPort), 20000);
        // curl discards the page and prints just the status code: 200 with the password typed in
        // the wizard, 401 with a wrong one.
        const std::string code = Run("curl -s -o /dev/null -w '%{http_code}' -u Administrator:Admin-pw-1 http://127.0.0.1:" +
                                     std::to_string(adminPort) + "/settings");
        QCOMPARE(code, std::string("200"));
        const std::string refused = Run("curl -s -o /dev/null -w '%{http_code}' -u Administrator:wrong http://127.0.0.1:" +
                                        std::to_string(adminPort) + "/settings");
        QCOMPARE(refused, std::string("401"));

        // "Delete server" on the node asks first; Enter (No) keeps it, Yes
        // removes the id, the folder and the running instance.
        CLocalInstancesCategry category;
        const COptionsPageList nodes = category.GetChildPages();
        QCOMPARE(nodes.size(), size_t(1));
        auto* node = dynamic_cast<CTabbedServerPropertiesPage*>(nodes[0].get());
        QVERIFY(node);
        int removed = 0;
        // Stands in for the tree: the counter shows whether the node asked to be removed.
        node->RemoveFromTree = [&removed] { ++removed; };
        const CMenuEntryList entries = CTabbedServerPropertiesPage::ServerListEntries()(
            std::make_shared<CRegisteredWexaFtpServer>(records[0]), true, nodes[0]);
        QCOMPARE(entries.size(), size_t(1));
        QCOMPARE(entries[0].Text.ToNarrow(), std::string("Delete server"));
        QCOMPARE(entries[0].Hint.ToNarrow(), std::string("Delete server and all configuration data"));
        QString question;
        bool pressYes = false;
        plib::CTaskDialog::SetShownHook([&](QWidget* dialog) {
            for (auto* label : dialog->findChildren<QLabel*>()) question += label->text();
            for (auto* button : dialog->findChildren<QPushButton*>()) {
                // One hook serves both rounds. It reads pressYes by reference: while false it
                // presses the default button, as Enter would, and once true it presses Yes.
                if (pressYes ? button->text().remove('&') == "Yes" : button->isDefault()) {
                    button->click();
                    return;
                }
            }
            // Closes a dialog that has no matching button, so the handler does not wait for ever.
            dialog->close();
        });
        entries[0].Handler();
        QVERIFY2(question.contains("Are you sure you want to delete local instance \"localhost\" and all associated data?"),
                 qPrintable(question));
        // The default answer changed nothing: the record is still listed and the node was not
        // removed.
        QCOMPARE(GetLocalServerRecords().size(), size_t(1));
        QCOMPARE(removed, 0);
        pressYes = true;
        entries[0].Handler();
        plib::CTaskDialog::SetShownHook({});
        QCOMPARE(removed, 1);
        QVERIFY(GetLocalServerRecords().empty());
        QVERIFY(!fs::exists(folder));
        // Deleting the last instance leaves the service itself running. The instance's port may
        // take a moment to close, hence the wait on the next line.
        QVERIFY(sc::IsServiceRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!CanConnect(adminPort), 20000);
    }
};

// Supplies main with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(WizardWindowTest)
#include "WizardWindowTest.moc"
