// The access point pages and the certificate and host key dialogs against a
// real server instance, on the offscreen platform (and under Xvfb for the
// pictures). What the dialogs make is checked with stock clients: openssl
// s_client, curl, OpenSSH's ssh-keyscan and sftp.
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fstream>

#include "admin/connections/RegisteredServer.h"
#include "admin/connections/tests/TestSupport.h"
#include "admin/dialogs/SshCertificateDialog.h"
#include "admin/dialogs/SslCertificateDialog.h"
#include "admin/pages/AccessPointPage.h"
#include "admin/pages/ServerPropertiesPage.h"
#include "admin/shell/CertificateView.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/TaskDialog.h"

using plib::TString;
using namespace testsupport;
namespace fs = std::filesystem;
using Page = CGeneralAccessPointPropertiesPage;

namespace {

// Gives null for a null form, an unknown id and a widget of another class alike, so a control of
// the wrong type looks like a missing one. Asking for QWidget accepts whatever carries the id.
template <class W>
W* Control(QWidget* form, int id) {
    return form ? qobject_cast<W*>(plib::GetDlgItem(form, id)) : nullptr;
}

// Chooses path in a file dialog as a user does: types it into the name
// field and presses the accept button. selectFile() will not do: once the
// dialog is active its name field has the focus, and selectFile() leaves a
// focused field alone, so an accept then takes the folder shown (save) or
// nothing (open), and the dialog stays. Retries until the dialog is gone;
// after ten seconds it closes what it opened and rejects, so that the caller
// fails instead of hanging.
void ChooseFile(QFileDialog* files, const QString& path) {
    // A child of the dialog, so the timer cannot outlive the widget its handler works on.
    auto* timer = new QTimer(files);
    // Shared because the handler is copied into the connection and also called directly below;
    // both copies must see the same deadline.
    auto deadline = std::make_shared<QDeadlineTimer>(10000);
    auto press = [files, timer, path, deadline] {
        // Hidden means that an earlier press was accepted or that somebody else closed the dialog;
        // either way there is nothing left to do.
        if (!files->isVisible()) {
            timer->stop();
            return;
        }
        if (deadline->hasExpired()) {
            timer->stop();
            // A message box of the dialog's own ("File not found") first.
            for (int i = 0; i < 5; ++i) {
                // Rejecting one box makes the one beneath it active, so the loop works its way
                // down to the file dialog. The limit of five ends it if a box refuses to close.
                auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                if (!modal || modal == files) break;
                modal->reject();
            }
            files->reject();
            return;
        }
        // Something else is on top, such as a message box, and would block the input. The next
        // tick tries again until the deadline.
        if (QApplication::activeModalWidget() != files) return;
        // This is the object name of the name field in Qt's own file dialog. When it is not found
        // the handler keeps retrying and finally rejects the dialog.
        auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* buttons = files->findChild<QDialogButtonBox*>();
        if (!name || !buttons) return;
        // A row selected in the list would win over the typed name.
        for (auto* view : files->findChildren<QAbstractItemView*>())
            if (view->selectionModel()) view->selectionModel()->clearSelection();
        name->setText(path);
        for (QAbstractButton* button : buttons->buttons()) {
            // The role fits both "Open" and "Save". A button that is still disabled is left for
            // the next tick.
            if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole && button->isEnabled()) {
                button->click();
                return;
            }
        }
    };
    QObject::connect(timer, &QTimer::timeout, files, press);
    timer->start(100);
    press();
}

// Runs f on the first visible top-level window of class D, from the event
// loop of whatever modal dialog is running then.
template <class D>
void WhenShown(std::function<void(D*)> f) {
    // Must be armed before the call that opens the dialog, because exec() does not return until
    // the dialog is closed. The timer has no parent and deletes itself on both ways out.
    auto* timer = new QTimer();
    auto deadline = std::make_shared<QDeadlineTimer>(20000);
    QObject::connect(timer, &QTimer::timeout, [timer, deadline, f] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<D*>(w);
            if (!d || !d->isVisible()) continue;
            // Stopped before f runs: f may enter an event loop of its own, and a timer still
            // running would then call f a second time on the same dialog.
            timer->stop();
            timer->deleteLater();
            f(d);
            return;
        }
        // Gives up without a failure of its own, and f never runs. The checks after the modal call
        // have to notice that its effects are missing.
        if (deadline->hasExpired()) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(20);
}

// If the button opens a modal dialog, click() returns only after that dialog has closed, so the
// caller can check the outcome on the next line. QVERIFY in a helper records the failure but
// returns from the helper alone; the test function goes on.
void Click(QWidget* parent, int id) {
    auto* button = Control<QAbstractButton>(parent, id);
    QVERIFY(button);
    button->click();
}

// setText() sends textChanged but not textEdited, so only handlers of the former see this change.
void SetText(QWidget* parent, int id, const QString& text) {
    auto* edit = Control<QLineEdit>(parent, id);
    QVERIFY(edit);
    edit->setText(text);
}

// An exitCode of -1 stands for a tool that did not start, ran out of time or crashed. The output
// is empty in the first two cases.
struct CTool {
    int exitCode = -1;
    QString output;
};
// Runs a program to its end and blocks meanwhile, up to 30 seconds. Arguments are passed as a list
// without a shell, so blanks and quotes in them need no escaping.
CTool RunTool(const QString& program, const QStringList& args, const QByteArray& input = QByteArray(),
              const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    // Both streams go into one text because some tools print what the tests look for on standard
    // error, as curl does with -v.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    CTool out;
    if (!p.waitForStarted(5000)) return out;
    p.write(input);
    // End of input is what makes openssl s_client and the sftp batch finish by themselves; without
    // it they would wait until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) {
        p.kill();
        // Waits for the killed process to be gone before the QProcess object is destroyed.
        p.waitForFinished();
        return out;
    }
    out.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    out.output = QString::fromUtf8(p.readAll());
    return out;
}

}  // namespace

// The test functions share one server instance and run in the order of declaration, which matters:
// the HTTPS test picks the certificate that the first test made, and the removal test leaves
// m_server connected through another port for those after it.
class AccessPointPagesWindowTest : public QObject {
    Q_OBJECT

    Instance m_instance;
    // Temporary folder for the administrator's settings and for keys and certificates made by the
    // tools; deleted at the end.
    std::string m_root;
    // Shared by every page the tests make, so a change of its address is seen by all of them.
    CServerEntry m_server;
    int m_ftpsPort = 0;

    // The task dialogs shown: each is answered with the first button whose
    // text starts with the answer its main text asks for (queued, so that
    // the button's own dialogs run from the event loop).
    std::vector<std::pair<QString, QString>> m_answers;
    // Texts of the task dialogs caught so far. It grows from test to test, so a test that checks
    // it clears it first.
    QStringList m_shown;

    // Each pair is a text to look for in the dialog's labels and the beginning of the button to
    // press. The first pair that fits both wins, and an empty list closes every dialog. The hook
    // stays in place until SetShownHook({}), so callers remove it after the action they watch.
    void AnswerTaskDialogs(std::vector<std::pair<QString, QString>> answers) {
        m_answers = std::move(answers);
        plib::CTaskDialog::SetShownHook([this](QWidget* dialog) {
            QString text;
            for (auto* label : dialog->findChildren<QLabel*>()) text += label->text() + "\n";
            m_shown << text;
            for (const auto& [when, answer] : m_answers) {
                if (!text.contains(when)) continue;
                for (auto* button : dialog->findChildren<QAbstractButton*>()) {
                    if (button->text().startsWith(answer)) {
                        QTimer::singleShot(0, button, &QAbstractButton::click);
                        return;
                    }
                }
            }
            // An unexpected dialog is closed, so that the test goes on.
            QTimer::singleShot(0, dialog, &QWidget::close);
        });
    }

    // A new access point's page, as "Add access point" makes it.
    std::shared_ptr<CTabbedAccessPointPropertiesPage> NewPage() {
        CRunningAccessPoint record;
        record.Name = u"New Access Point";
        auto page = std::make_shared<CTabbedAccessPointPropertiesPage>(m_server, record, std::vector<plib::CInetAddress>());
        // Both flags are set before the window exists. No Reload() follows, in contrast to the
        // pages of stored access points below, as the server has no record of this one yet.
        page->m_IsNew = true;
        page->m_HasInitialData = true;
        page->CreatePageWindow();
        page->OnShow();
        return page;
    }

    // The controls belong to the window of the general page inside the tabbed one. The pointer is
    // good only while the page is kept alive.
    static QWidget* Form(const std::shared_ptr<CTabbedAccessPointPropertiesPage>& page) {
        return page->GetGeneralPage().GetPageWindow();
    }

    static void ChooseType(QWidget* form, const QString& type) {
        auto* box = Control<QComboBox>(form, Page::kType);
        QVERIFY(box);
        const int at = box->findText(type);
        QVERIFY(at >= 0);
        box->setCurrentIndex(at);
        // setCurrentIndex() does not send activated, which Qt keeps for a choice made by the user,
        // so it is sent by hand for the page to react to.
        emit box->activated(at);
    }

    static void SetAddressAndPort(QWidget* form, int port) {
        auto* address = Control<QComboBox>(form, Page::kAddress);
        QVERIFY(address);
        address->setEditText(QStringLiteral("127.0.0.1"));
        SetText(form, Page::kPort, QString::number(port));
    }

    static QString Status(QWidget* form) { return Control<QLabel>(form, Page::kStatus)->text(); }

    // "Create a self-signed certificate" in the task dialog, then the subject.
    void CreateSelfSignedCertificate(QWidget* form, const QString& commonName) {
        // Both the answer and the handler below are prepared before Click(), which returns only
        // when the task dialog and the subject dialog are closed.
        AnswerTaskDialogs({{"SSL certificate generation / import", "Create a self-signed certificate"}});
        WhenShown<CAddSslCertificateDialog>([commonName](CAddSslCertificateDialog* d) {
            SetText(d, CAddSslCertificateDialog::kCommonName, commonName);
            // The slash must survive as part of the organization and not split the subject; the
            // first test looks for "O = Acme Labs/Dev" in what the server presents.
            SetText(d, CAddSslCertificateDialog::kOrganization, QStringLiteral("Acme Labs/Dev"));
            SetText(d, CAddSslCertificateDialog::kCountry, QStringLiteral("DE"));
            Click(d, CAddSslCertificateDialog::kOk);
        });
        Click(form, Page::kAdd);
        plib::CTaskDialog::SetShownHook({});
    }

    // Connects in plain text and then upgrades to TLS with FTP commands, which is how Explicit
    // FTPS works. A refused connection gives an exit code other than 0.
    CTool SClient(int port) {
        return RunTool("openssl", {"s_client", "-starttls", "ftp", "-connect", "127.0.0.1:" + QString::number(port)});
    }

    std::string Certificates() const { return m_instance.folder + "/Certificates/"; }

private slots:
    void initTestCase() {
        m_root = MakeTempDir("wexa-access-points-");
        // The folders are redirected into m_root before the administrator's data folder is chosen,
        // so settings written by the tests disappear with m_root.
        setenv("WEXAFTP_USER_APPDATA", (m_root + "/user").c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", (m_root + "/config").c_str(), 1);
        UseAdministratorDataFolder();
        QVERIFY(m_instance.Start());
        // The tests' own list of local instances names the instance.
        setenv("WEXAFTP_COMMON_APPDATA", (m_instance.root + "/data").c_str(), 1);
        // The item 1 matches the ServerId "1" given below, which is how the record is known as a
        // local instance. The removal test blanks the id to get a remote server.
        WriteFile(m_instance.root + "/data/WexaFtp/Server/Instances.xml", "<Root><Item>1</Item></Root>");
        m_server = std::make_shared<CRegisteredWexaFtpServer>();
        m_server->Name = u"localhost";
        m_server->ServerId = u"1";
        m_server->Address = plib::CInetAddress(TString(u"127.0.0.1"), m_instance.adminPort);
        // Stands in for the login prompt. Returning true means that the prompt was not cancelled,
        // and remember is cleared so that the password is not kept.
        SetCredentialsPrompt([](CRegisteredWexaFtpServer& record, const TString&, bool& remember) {
            record.UserName = u"admin";
            record.Password = u"pw";
            remember = false;
            return true;
        });
    }

    void cleanupTestCase() {
        // The hooks go first because they may refer to this test object; the folder goes only
        // after the instance has stopped.
        plib::CTaskDialog::SetShownHook({});
        SetCredentialsPrompt({});
        m_instance.Stop();
        fs::remove_all(m_root);
    }

    // A self-signed certificate made in the dialog serves a new Explicit FTPS
    // access point started from the page; Stop, Start and Pause change what
    // the page shows and what a client gets.
    void selfSignedCertificateServesExplicitFtps() {
        auto page = NewPage();
        QWidget* form = Form(page);
        ChooseType(form, "Explicit FTPS");
        // The form is never shown in this test, so isVisible() would be false for all its
        // controls. isVisibleTo() tells whether a control would appear if the form did.
        QVERIFY(Control<QWidget>(form, Page::kView)->isVisibleTo(form));
        QVERIFY(Control<QWidget>(form, Page::kDataPortStart)->isVisibleTo(form));
        QVERIFY(!Control<QWidget>(form, Page::kHttpGroup)->isVisibleTo(form));
        CreateSelfSignedCertificate(form, "server1");
        // The stored name is the prefix "SSL_" and the common name, and the page selects the new
        // certificate by itself.
        QCOMPARE(Control<QComboBox>(form, Page::kCertificate)->currentText(), QString("SSL_server1"));
        struct stat st {};
        QCOMPARE(stat((Certificates() + "SSL_server1").c_str(), &st), 0);
        // The mask drops the file type bits from st_mode. What remains must be 0600: read and
        // write for the owner and nothing for others.
        QCOMPARE(st.st_mode & 0777, 0600u);

        m_ftpsPort = FreePort();
        SetAddressAndPort(form, m_ftpsPort);
        // Start on a page that was never saved also stores the access point, as the look into
        // AccessPoints.xml below shows.
        Click(form, Page::kStart);
        QCOMPARE(Status(form), QString("Running"));
        QVERIFY(!Control<QWidget>(form, Page::kStart)->isVisibleTo(form));
        // The name is made of the type and the port: port 2121 would give "Explicit FTPS:2121".
        const std::string name = "Explicit FTPS:" + std::to_string(m_ftpsPort);
        const std::string stored = m_instance.Read("AccessPoints.xml");
        const size_t at = stored.find("<Name>" + name + "</Name>");
        QVERIFY2(at != std::string::npos, stored.c_str());
        // The search begins at the name found above, so an entry earlier in the file cannot
        // satisfy it.
        QVERIFY(stored.find("<CertificateFileName>SSL_server1</CertificateFileName>", at) != std::string::npos);

        CTool tls = SClient(m_ftpsPort);
        QVERIFY2(tls.exitCode == 0 && tls.output.contains("CN = server1") && tls.output.contains("O = Acme Labs/Dev"),
                 qPrintable(tls.output));

        Click(form, Page::kStop);
        QCOMPARE(Status(form), QString("Stopped"));
        QVERIFY(!Control<QWidget>(form, Page::kPause)->isVisibleTo(form));
        QVERIFY(!Control<QWidget>(form, Page::kStop)->isVisibleTo(form));
        // Stopped has to mean that the port is closed, not merely that the label changed.
        QVERIFY(!CanConnect(m_ftpsPort));
        QVERIFY(SClient(m_ftpsPort).exitCode != 0);
        Click(form, Page::kStart);
        QCOMPARE(Status(form), QString("Running"));
        QCOMPARE(SClient(m_ftpsPort).exitCode, 0);
        // A paused access point offers Start again and hides Pause; the same Start button then
        // brings it back to service.
        Click(form, Page::kPause);
        QCOMPARE(Status(form), QString("Paused"));
        QVERIFY(!Control<QWidget>(form, Page::kPause)->isVisibleTo(form));
        Click(form, Page::kStart);
        QCOMPARE(Status(form), QString("Running"));
        QCOMPARE(SClient(m_ftpsPort).exitCode, 0);
        // "View" shows the certificate the server keeps.
        QString viewed;
        // Writing to the local by reference is fine because Click() below returns only after the
        // dialog is rejected. If the dialog never appears, viewed stays empty and the check fails.
        WhenShown<CCertificateDialog>([&viewed](CCertificateDialog* d) {
            if (auto* subject = d->findChild<QLabel*>("Subject")) viewed = subject->text();
            d->reject();
        });
        Click(form, Page::kView);
        // Both spellings are accepted, with and without blanks around the equals sign.
        QVERIFY2(viewed.contains("CN=server1") || viewed.contains("CN = server1"), qPrintable(viewed));
        // The server's copy of the certificate carries no key.
        std::vector<unsigned char> data;
        auto resource = GetHttpResource<CCertificateEntry>(GetServerAddress(m_server));
        QCOMPARE(resource.GetData(u"SSL_server1", data), 200);
        QVERIFY(std::string(data.begin(), data.end()).find("PRIVATE KEY") == std::string::npos);
    }

    // The same certificate, chosen for an HTTPS access point, seen by curl.
    void httpsAccessPointServesTheCertificate() {
        auto page = NewPage();
        QWidget* form = Form(page);
        ChooseType(form, "HTTPS");
        QVERIFY(Control<QWidget>(form, Page::kHttpGroup)->isVisibleTo(form));
        QVERIFY(!Control<QWidget>(form, Page::kDataPortStart)->isVisibleTo(form));
        auto* certificate = Control<QComboBox>(form, Page::kCertificate);
        // Made by the test before this one. The text is read back on the next line because
        // setCurrentText() leaves a box that is not editable as it was when the entry is missing.
        certificate->setCurrentText("SSL_server1");
        QCOMPARE(certificate->currentText(), QString("SSL_server1"));
        // The send buffer in KB; checking the box with no size offers 128.
        auto* sendCheck = Control<QCheckBox>(form, Page::kSendBufferCheck);
        auto* sendSize = Control<QLineEdit>(form, Page::kSendBufferSize);
        QVERIFY(sendCheck->isChecked());
        QCOMPARE(sendSize->text(), QString("32"));
        // Unchecking disables the size. It is then emptied, so that checking again finds no size
        // and has to fill in the default.
        sendCheck->click();
        QVERIFY(!sendSize->isEnabled());
        sendSize->clear();
        sendCheck->click();
        QCOMPARE(sendSize->text(), QString("128"));
        const int port = FreePort();
        SetAddressAndPort(form, port);
        Click(form, Page::kStart);
        QCOMPARE(Status(form), QString("Running"));
        // The page counts in KB and the file in bytes: 128 * 1024 = 131072.
        QVERIFY(m_instance.Read("AccessPoints.xml").find("<TcpSendBufferSize>131072</TcpSendBufferSize>") !=
                std::string::npos);
        QVERIFY(m_instance.Read("AccessPoints.xml").find("<Name>HTTPS:" + std::to_string(port) + "</Name>") !=
                std::string::npos);
        // With -k curl accepts the self-signed certificate, and -v prints its subject. Without -f
        // an HTTP error status still gives exit code 0, so only the connection and the certificate
        // are judged.
        const CTool curl = RunTool("curl", {"-sS", "-k", "-v", "-o", "/dev/null", "https://127.0.0.1:" + QString::number(port) + "/"});
        QVERIFY2(curl.exitCode == 0 && curl.output.contains("CN=server1"),
                 qPrintable(curl.output));
    }

    // A host key made in the dialog serves SFTP: ssh-keyscan shows the
    // dialog's fingerprint and OpenSSH's sftp logs on and lists; an RSA key
    // made by ssh-keygen is imported and served the same way.
    void hostKeysServeSecureFtp() {
        auto page = NewPage();
        QWidget* form = Form(page);
        ChooseType(form, "Secure FTP");
        // Choosing a host key offers no "View", but a key can still be added.
        QVERIFY(!Control<QWidget>(form, Page::kView)->isVisibleTo(form));
        QVERIFY(Control<QWidget>(form, Page::kAdd)->isVisibleTo(form));
        std::string fingerprint;
        QStringList lengths, dssLengths;
        bool dssEnabled = true;
        // Runs inside the dialog's event loop while Click(kAdd) below waits, so the locals
        // captured by reference are still alive.
        WhenShown<CAddSshCertificateDialog>([&](CAddSshCertificateDialog* d) {
            auto* algorithm = Control<QComboBox>(d, CAddSshCertificateDialog::kAlgorithm);
            auto* length = Control<QComboBox>(d, CAddSshCertificateDialog::kKeyLength);
            for (int i = 0; i < length->count(); ++i) lengths << length->itemText(i);
            // The leading "=" marks the current choice in the same list: lengths ends up as 3072,
            // 4096, =3072.
            lengths << "=" + length->currentText();
            // The second algorithm must leave 1024 as the one length, in a disabled box.
            algorithm->setCurrentIndex(1);
            emit algorithm->activated(1);
            for (int i = 0; i < length->count(); ++i) dssLengths << length->itemText(i);
            dssEnabled = length->isEnabled();
            // Back to the first algorithm before OK, as the scans below ask for an RSA key.
            algorithm->setCurrentIndex(0);
            emit algorithm->activated(0);
            SetText(d, CAddSshCertificateDialog::kName, "host1");
            Click(d, CAddSshCertificateDialog::kOk);
            // The dialog object still exists after OK: its exec() cannot return before this
            // handler has ended.
            fingerprint = d->GetFingerprint();
        });
        Click(form, Page::kAdd);
        QCOMPARE(lengths, (QStringList{"3072", "4096", "=3072"}));
        QCOMPARE(dssLengths, (QStringList{"1024"}));
        QVERIFY(!dssEnabled);
        QCOMPARE(Control<QComboBox>(form, Page::kCertificate)->currentText(), QString("SSH_host1"));
        QVERIFY(!fingerprint.empty());

        const int port = FreePort();
        SetAddressAndPort(form, port);
        Click(form, Page::kStart);
        QCOMPARE(Status(form), QString("Running"));
        // ssh-keyscan prints the host key that the server presents, and ssh-keygen -l turns it
        // into a fingerprint in the same form as the dialog's. The comment lines in the scan's
        // output are ignored by ssh-keygen.
        auto keyscan = [port]() {
            const CTool scan = RunTool("ssh-keyscan", {"-t", "rsa", "-p", QString::number(port), "127.0.0.1"});
            return RunTool("ssh-keygen", {"-l", "-f", "-"}, scan.output.toUtf8()).output;
        };
        QString seen = keyscan();
        QVERIFY2(seen.contains(QString::fromStdString(fingerprint)), qPrintable(seen + " / " + QString::fromStdString(fingerprint)));

        // ssh takes no password from standard input, so it gets one from this helper program,
        // which has to be executable. SSH_ASKPASS_REQUIRE=force makes ssh use it even when there
        // is a terminal or no display.
        const std::string askpass = m_root + "/askpass.sh";
        WriteFile(askpass, "#!/bin/sh\necho pw2\n");
        chmod(askpass.c_str(), 0700);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SSH_ASKPASS", QString::fromStdString(askpass));
        env.insert("SSH_ASKPASS_REQUIRE", "force");
        // The -b option turns BatchMode on, which would rule out passwords. ssh keeps the first
        // value it is given for an option, so BatchMode=no has to stand before -b. The known hosts
        // file is /dev/null because the host key changes during this test.
        const CTool sftp = RunTool("sftp", {"-o", "BatchMode=no", "-o", "StrictHostKeyChecking=no", "-o",
                                            "UserKnownHostsFile=/dev/null", "-P", QString::number(port), "-b", "-",
                                            "bob@127.0.0.1"},
                                   "pwd\nls\n", env);
        // In a batch sftp stops at the first command that fails, so exit code 0 covers "ls" as
        // well as "pwd".
        QVERIFY2(sftp.exitCode == 0 && sftp.output.contains("Remote working directory: /"), qPrintable(sftp.output));

        // An RSA key as ssh-keygen writes it by default, imported.
        const std::string key = m_root + "/imported_rsa";
        // The empty -N means no passphrase, so ssh-keygen asks nothing.
        QCOMPARE(RunTool("ssh-keygen", {"-q", "-t", "rsa", "-b", "2048", "-N", "", "-f",
                                        QString::fromStdString(key)})
                     .exitCode,
                 0);
        // A warning about the import is kept and closed; a dialog still open
        // after the import is closed, so that the checks below fail.
        m_shown.clear();
        AnswerTaskDialogs({});
        WhenShown<CAddSshCertificateDialog>([key](CAddSshCertificateDialog* d) {
            // Armed before the click on Import, which does not return while the file dialog is
            // open.
            WhenShown<QFileDialog>([key](QFileDialog* files) { ChooseFile(files, QString::fromStdString(key)); });
            Click(d, CAddSshCertificateDialog::kImport);
            if (d->isVisible()) d->reject();
        });
        Click(form, Page::kAdd);
        plib::CTaskDialog::SetShownHook({});
        QVERIFY2(m_shown.isEmpty(), qPrintable(m_shown.join("|")));
        auto* certificate = Control<QComboBox>(form, Page::kCertificate);
        // The name comes from the file: imported_rsa becomes SSH_imported_rsa.
        QCOMPARE(certificate->currentText(), QString("SSH_imported_rsa"));
        QVERIFY(page->Save());
        // The access point is restarted after the save, so the scan below meets it with the
        // imported key.
        Click(form, Page::kStop);
        Click(form, Page::kStart);
        QCOMPARE(Status(form), QString("Running"));
        // ssh-keygen -l prints the length, the fingerprint, the comment and the type, separated by
        // blanks; section 1 is the fingerprint.
        const QString expected = RunTool("ssh-keygen", {"-l", "-f", QString::fromStdString(key + ".pub")})
                                     .output.section(' ', 1, 1);
        seen = keyscan();
        // The test for emptiness is needed because contains() is true for an empty string, and a
        // failed ssh-keygen would then pass.
        QVERIFY2(!expected.isEmpty() && seen.contains(expected), qPrintable(seen + " / " + expected));
        QCOMPARE(RunTool("sftp", {"-o", "BatchMode=no", "-o", "StrictHostKeyChecking=no", "-o",
                                  "UserKnownHostsFile=/dev/null", "-P", QString::number(port), "-b", "-", "bob@127.0.0.1"},
                         "pwd\n", env)
                     .exitCode,
                 0);
    }

    // The import form takes a PKCS#12 file whose password has blanks and
    // quotes; a key that does not belong to the certificate is refused and
    // the form stays open. A request made in the dialog is saved with its
    // extension and verifies.
    void importFormAndSigningRequest() {
        const QString dir = QString::fromStdString(m_root);
        const QString key = dir + "/k.pem", cert = dir + "/c.pem", other = dir + "/o.pem", p12 = dir + "/both.p12";
        QCOMPARE(RunTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                     "-days", "30", "-subj", "/CN=imported.example"})
                     .exitCode,
                 0);
        // A second key that has nothing to do with the certificate, for the refusal below.
        QCOMPARE(RunTool("openssl", {"genpkey", "-algorithm", "RSA", "-out", other}).exitCode, 0);
        const QString password = "pass with \"quotes\" and 'blanks'";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("WEXA_TEST_PASSWORD", password);
        // The password travels in the environment, so openssl reads it from there and not from its
        // command line.
        QCOMPARE(RunTool("openssl", {"pkcs12", "-export", "-inkey", key, "-in", cert, "-passout", "env:WEXA_TEST_PASSWORD",
                                     "-out", p12},
                         {}, env)
                     .exitCode,
                 0);

        // Fills the form's edits in order, presses OK once, then Cancel.
        auto fillForm = [this](QStringList values) {
            auto presses = std::make_shared<int>(0);
            plib::CTaskDialog::SetShownHook([this, values, presses](QWidget* dialog) {
                QString text;
                for (auto* label : dialog->findChildren<QLabel*>()) text += label->text() + "\n";
                m_shown << text;
                // Any other dialog, such as the message about keys that do not match, is noted in
                // m_shown and closed.
                if (!text.contains("SSL Certificate import")) {
                    QTimer::singleShot(0, dialog, &QWidget::close);
                    return;
                }
                // findChildren() returns the edits in the order they were added to the form. The
                // values used below follow it: certificate file, key file, password.
                const auto edits = dialog->findChildren<QLineEdit*>();
                for (int i = 0; i < values.size() && i < edits.size(); ++i) edits[i]->setText(values[i]);
                for (auto* button : dialog->findChildren<QAbstractButton*>()) {
                    // Queued, so that the hook has returned and the form runs its own event loop
                    // when the click arrives.
                    if (button->text() == "OK") QTimer::singleShot(0, button, &QAbstractButton::click);
                }
                // A form still open after its OK is cancelled.
                QTimer::singleShot(3000, dialog, [dialog, presses] {
                    // The form is the context of this timer, so nothing happens here if OK closed
                    // and destroyed it within the three seconds.
                    for (auto* button : dialog->findChildren<QAbstractButton*>())
                        if (button->text() == "Cancel") button->click();
                });
            });
        };
        TString name;
        plib::FileUtil::CTempFile file;
        // No key file is given: a PKCS#12 file holds the certificate and its key together.
        fillForm({p12, "", password});
        QVERIFY(ImportSslCertificate(name, file));
        // The name is taken from the subject: /CN=imported.example gives SSL_imported.example.
        QCOMPARE(name.ToNarrow(), std::string("SSL_imported.example"));
        QVERIFY(ReadFile(file.GetPath().ToNarrow()).find("BEGIN CERTIFICATE") != std::string::npos);

        m_shown.clear();
        fillForm({cert, other, ""});
        // A refused import must leave the caller's name alone, so it starts with a value that can
        // be recognised.
        TString unchanged(u"kept");
        QVERIFY(!ImportSslCertificate(unchanged, file));
        QCOMPARE(unchanged.ToNarrow(), std::string("kept"));
        QVERIFY2(m_shown.join("|").contains("The certificate file doesn't match the private key file."),
                 qPrintable(m_shown.join("|")));

        // The request: saved as "request" under the *.csr filter becomes request.csr.
        const QString saved = dir + "/request";
        plib::CTaskDialog::SetShownHook([saved](QWidget* dialog) {
            for (auto* button : dialog->findChildren<QAbstractButton*>()) {
                // The button tells the dialogs apart: only the result of a request has "Save as".
                // A dialog without it is closed at the end of the hook.
                if (!button->text().startsWith("Save as")) continue;
                // Waits for the file dialog that the queued click on the next line opens.
                WhenShown<QFileDialog>([saved](QFileDialog* files) { ChooseFile(files, saved); });
                QTimer::singleShot(0, button, &QAbstractButton::click);
                // The result stays open after saving: leave it by "Edit the CSR".
                QTimer::singleShot(2000, dialog, [dialog] {
                    for (auto* b : dialog->findChildren<QAbstractButton*>())
                        if (b->text().startsWith("Edit the CSR")) b->click();
                });
                return;
            }
            QTimer::singleShot(0, dialog, &QWidget::close);
        });
        WhenShown<CAddSslCertificateDialog>([key](CAddSslCertificateDialog* d) {
            // A request carries no validity period, as that is set by whoever signs it, so the
            // field is hidden in this mode.
            QVERIFY(!Control<QWidget>(d, CAddSslCertificateDialog::kValidity)->isVisibleTo(d));
            SetText(d, CAddSslCertificateDialog::kCommonName, "www.example.org");
            SetText(d, CAddSslCertificateDialog::kCountry, "FR");
            SetText(d, CAddSslCertificateDialog::kKeyFile, key);
            // Returns only after the result has been saved and left, so the Cancel queued below
            // meets the dialog when it is in front again.
            Click(d, CAddSslCertificateDialog::kOk);
            // The dialog stays open after a request: Cancel closes it.
            QTimer::singleShot(0, d, [d] { Click(d, CAddSslCertificateDialog::kCancel); });
        });
        RunCertificateRequestDialog();
        plib::CTaskDialog::SetShownHook({});
        // -verify checks the request's signature with the public key inside it, which shows that
        // it was signed with the matching private key.
        const CTool verify = RunTool("openssl", {"req", "-in", saved + ".csr", "-noout", "-verify", "-subject"});
        QVERIFY2(verify.exitCode == 0 && verify.output.contains("CN = www.example.org"), qPrintable(verify.output));
    }

    // "Remove access point" on the administrative access point in use: a
    // local instance moves its connection to the other one first; a remote
    // server refuses.
    void removingTheAdministrativeAccessPointInUse() {
        // A second administrative access point.
        auto second = NewPage();
        QWidget* form = Form(second);
        ChooseType(form, "Administrative");
        // This type can go without a certificate and starts that way, so there is nothing for
        // "View" to show.
        QCOMPARE(Control<QComboBox>(form, Page::kCertificate)->currentText(), QString("None (no remote administration)"));
        QVERIFY(!Control<QWidget>(form, Page::kView)->isEnabled());
        const int port = FreePort();
        SetAddressAndPort(form, port);
        Click(form, Page::kStart);
        QCOMPARE(Status(form), QString("Running"));
        // An empty element may be written in either form, and both mean that no certificate is
        // stored.
        QVERIFY(m_instance.Read("AccessPoints.xml").find("<CertificateFileName/>") != std::string::npos ||
                m_instance.Read("AccessPoints.xml").find("<CertificateFileName></CertificateFileName>") != std::string::npos);

        CTabbedServerPropertiesPage node(m_server, true);
        // Reads the server's state first; the access points listed next come from it.
        QVERIFY(node.Refresh());
        COptionsPageList points;
        QVERIFY(node.ListAccessPoints(points));
        std::shared_ptr<CTabbedAccessPointPropertiesPage> inUse;
        for (const auto& p : points) {
            auto page = std::dynamic_pointer_cast<CTabbedAccessPointPropertiesPage>(p);
            QVERIFY(page);
            QCOMPARE(page->GetImage(), 145);
            // The access point in use is the one on the port through which the administrator is
            // connected.
            if (page->GetResource().Port == m_instance.adminPort) inUse = page;
        }
        QVERIFY(inUse);
        const CMenuEntryList menu = inUse->GetContextMenuEntries();
        // The handlers below are called by position, so the number and the order of the entries
        // are checked first.
        QCOMPARE(menu.size(), size_t(2));
        QCOMPARE(menu[0].Text.ToNarrow(), std::string("Add access point"));
        QCOMPARE(menu[1].Text.ToNarrow(), std::string("Remove access point"));

        // A remote server with the same address refuses, sending nothing.
        auto remote = std::make_shared<CRegisteredWexaFtpServer>(*m_server);
        // Works on a copy of the record, so m_server keeps its id. Only the blank id makes this
        // server remote; the address is the same.
        remote->ServerId = TString();
        CRunningAccessPoint record = inUse->GetResource();
        auto remotePage = std::make_shared<CTabbedAccessPointPropertiesPage>(remote, record, std::vector<plib::CInetAddress>());
        m_shown.clear();
        AnswerTaskDialogs({});
        remotePage->GetContextMenuEntries()[1].Handler();
        QVERIFY2(m_shown.join("|").contains("You can't remove the access point you are connecting through"),
                 qPrintable(m_shown.join("|")));
        const std::string name = "Administrative:" + std::to_string(m_instance.adminPort);
        // The access point is still in the file after the refusal.
        QVERIFY(m_instance.Read("AccessPoints.xml").find(name) != std::string::npos);

        int removedFromTree = 0;
        inUse->RemoveFromTree = [&] { ++removedFromTree; };
        // The text includes the "&" that marks the shortcut, because the comparison uses the
        // button's raw text.
        AnswerTaskDialogs({{"Are you sure", "&Yes"}});
        inUse->GetContextMenuEntries()[1].Handler();
        plib::CTaskDialog::SetShownHook({});
        // The connection has moved to the second access point. Later tests reach the server
        // through this port, since they share m_server.
        QCOMPARE(m_server->Address.GetPort(), port);
        QCOMPARE(removedFromTree, 1);
        QVERIFY(m_instance.Read("AccessPoints.xml").find(name) == std::string::npos);
        // The administrator goes on through the other access point.
        QVERIFY(node.Refresh());
    }

    // The folder's own files, whatever their names (as the demo's "demo.pem"
    // and "demo_sftp_host_key.pem"), are offered to the types that can use
    // them; an access point bound to 127.0.0.2 reopens as stored, unmodified,
    // and a save keeps it on that address, where clients reach it.
    void storedAccessPointsReopenAsStored() {
        const QString site = QString::fromStdString(Certificates() + "site.pem");
        const QString key = QString::fromStdString(m_root + "/site.key"), cert = QString::fromStdString(m_root + "/site.crt");
        QCOMPARE(RunTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                                     "/CN=site.example", "-keyout", key, "-out", cert})
                     .exitCode,
                 0);
        // Key and certificate go into one file, written straight into the server's folder. It
        // therefore lacks the "SSL_" prefix of those made in the dialog, and must be offered all
        // the same.
        WriteFile(site.toStdString(), ReadFile(key.toStdString()) + ReadFile(cert.toStdString()));
        // Only a key without a certificate, so it can serve as a host key but not for TLS.
        QCOMPARE(RunTool("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                                     QString::fromStdString(Certificates() + "host_key.pem")})
                     .exitCode,
                 0);
        struct Case {
            const char* type;
            const char* file;
            const char* other;
        };
        // Each type must offer the file it can use and leave out the other.
        for (const Case& c : {Case{"Explicit FTPS", "site.pem", "host_key.pem"},
                              Case{"Secure FTP", "host_key.pem", "site.pem"}}) {
            auto page = NewPage();
            QWidget* form = Form(page);
            ChooseType(form, c.type);
            auto* box = Control<QComboBox>(form, Page::kCertificate);
            QVERIFY2(box->findText(c.file) >= 0, c.type);
            QVERIFY2(box->findText(c.other) < 0, c.type);
            box->setCurrentIndex(box->findText(c.file));
            const int port = FreePort();
            Control<QComboBox>(form, Page::kAddress)->setEditText("127.0.0.2");
            SetText(form, Page::kPort, QString::number(port));
            QVERIFY(page->Save());

            // A new node reads the list from the server again, so the checks below see what was
            // stored and not what the first page remembers.
            CTabbedServerPropertiesPage node(m_server, true);
            QVERIFY(node.Refresh());
            COptionsPageList points;
            QVERIFY(node.ListAccessPoints(points));
            std::shared_ptr<CTabbedAccessPointPropertiesPage> stored;
            for (const auto& p : points) {
                auto candidate = std::dynamic_pointer_cast<CTabbedAccessPointPropertiesPage>(p);
                // The free port chosen above identifies the access point among all those of the
                // earlier tests.
                if (candidate && candidate->GetResource().Port == port) stored = candidate;
            }
            QVERIFY(stored);
            // The window is made before Reload(), which needs the controls to put the stored
            // values into.
            stored->CreatePageWindow();
            stored->Reload();
            stored->OnShow();
            QWidget* shown = Form(stored);
            QCOMPARE(Control<QComboBox>(shown, Page::kAddress)->currentText(), QString("127.0.0.2"));
            QCOMPARE(Control<QComboBox>(shown, Page::kCertificate)->currentText(), QString(c.file));
            // Filling the controls from the record must not count as an edit by the user.
            QVERIFY2(!stored->IsModified(), c.type);
            QVERIFY(stored->Save());
            const std::string xml = m_instance.Read("AccessPoints.xml");
            const size_t at = xml.find("<Port>" + std::to_string(port) + "</Port>");
            QVERIFY2(at != std::string::npos, xml.c_str());
            // Goes back from the port to the start of its own item and from there to that item's
            // end, so the address of another access point cannot satisfy the check.
            const size_t item = xml.rfind("<Item>", at);
            QVERIFY(xml.substr(item, xml.find("</Item>", at) - item).find("<IpAddress>127.0.0.2</IpAddress>") !=
                    std::string::npos);
            Click(shown, Page::kStart);
            QCOMPARE(Status(shown), QString("Running"));
            if (QString(c.type) == "Explicit FTPS") {
                const CTool tls = RunTool("openssl", {"s_client", "-starttls", "ftp", "-connect",
                                                      "127.0.0.2:" + QString::number(port)});
                QVERIFY2(tls.exitCode == 0 && tls.output.contains("CN = site.example"), qPrintable(tls.output));
            } else {
                const CTool scan = RunTool("ssh-keyscan", {"-t", "rsa", "-p", QString::number(port), "127.0.0.2"});
                // The key type stands in the line that ssh-keyscan prints for a key it received.
                QVERIFY2(scan.output.contains("ssh-rsa"), qPrintable(scan.output));
            }
            QVERIFY(!CanConnect(port));  // not widened to 127.0.0.1
        }
    }

    // A new access point starts on its protocol's port and follows the type
    // while the port is the default; once saved, its tab takes its name.
    void newAccessPointTakesItsProtocolsPortAndItsName() {
        auto page = NewPage();
        QWidget* form = Form(page);
        auto* port = Control<QLineEdit>(form, Page::kPort);
        QCOMPARE(port->text(), QString("21"));  // "Plain FTP" first
        const struct {
            const char* type;
            const char* port;
        } types[] = {{"Secure FTP", "22"}, {"Implicit FTPS", "990"}, {"Explicit FTPS", "21"}, {"HTTP", "80"},
                     {"HTTPS", "443"},     {"Administrative", "10101"}, {"Plain FTP", "21"}};
        // Each step starts from the default port of the type before it, so the port follows from
        // 22 to 990 to 21 and so on. The last entry returns to "Plain FTP" and 21 for the steps
        // below.
        for (const auto& c : types) {
            ChooseType(form, c.type);
            QCOMPARE(port->text(), QString(c.port));
        }
        // A port the administrator typed stays.
        const int chosen = FreePort();
        SetText(form, Page::kPort, QString::number(chosen));
        // The typed port is not the default of the type before, so it must outlive this change and
        // the change back.
        ChooseType(form, "HTTP");
        QCOMPARE(port->text(), QString::number(chosen));
        ChooseType(form, "Plain FTP");
        QCOMPARE(port->text(), QString::number(chosen));

        QTabWidget* tabs = page->GetTabWidget();
        // Until the first save the tab shows the name that NewPage() gave; afterwards it is made
        // of type and port.
        QCOMPARE(tabs->tabText(0), QString("New Access Point"));
        Control<QComboBox>(form, Page::kAddress)->setEditText("127.0.0.2");
        QVERIFY(page->Save());
        const QString name = "Plain FTP:" + QString::number(chosen);
        QCOMPARE(tabs->tabText(0), name);
        QCOMPARE(page->GetResource().Name, FromQString(name));
        // A stored access point keeps its port whatever its type shows.
        ChooseType(form, "HTTPS");
        QCOMPARE(port->text(), QString::number(chosen));
        ChooseType(form, "Plain FTP");

        // ftplib reaches it where it was put.
        if (Status(form) != "Running") Click(form, Page::kStart);
        // connect() returns the server's welcome line, which is printed; 220 is the FTP reply for
        // a service that is ready. The %1 is replaced by the port.
        const CTool ftp = RunTool("python3", {"-c", QString("import ftplib; f = ftplib.FTP(); "
                                                            "print(f.connect('127.0.0.2', %1, timeout=20)); f.quit()")
                                                        .arg(chosen)});
        QVERIFY2(ftp.exitCode == 0 && ftp.output.startsWith("220"), qPrintable(ftp.output));
        auto resource = GetHttpResource<CRunningAccessPoint>(GetServerAddress(m_server));
        // Takes the access point off the server again, under the name that the save gave it.
        QCOMPARE(resource.Delete(FromQString(name)), 200);
    }

    // Pictures (under Xvfb): the page for each type and each dialog.
    void picturesOfThePageAndTheDialogs() {
        const char* dir = getenv("WEXA_SCREENSHOT_DIR");
        // Without a folder for the pictures the test counts as skipped, not as failed.
        if (!dir) QSKIP("no WEXA_SCREENSHOT_DIR");
        QDir().mkpath(dir);
        auto save = [dir](QWidget* w, const QString& name) {
            w->adjustSize();
            QVERIFY(w->grab().save(QString(dir) + "/" + name));
        };
        auto page = NewPage();
        QWidget* form = Form(page);
        form->resize(640, 620);
        form->show();
        for (const TString& type : accesspoint::TypeNames()) {
            ChooseType(form, ToQString(type));
            // Gives the layout and the repainting time to settle before the picture is taken.
            QTest::qWait(50);
            // "Secure FTP" becomes access-point-secure-ftp.png.
            QString file = "access-point-" + ToQString(type).toLower().replace(' ', '-') + ".png";
            QVERIFY(form->grab().save(QString(dir) + "/" + file));
        }
        form->hide();
        for (int mode : {CAddSslCertificateDialog::kSelfSignedMode, CAddSslCertificateDialog::kRequestMode}) {
            WhenShown<CAddSslCertificateDialog>([&](CAddSslCertificateDialog* d) {
                QTest::qWait(50);
                // The choice of file name rests on the request mode being 0 and the self-signed
                // mode being another value.
                save(d, mode ? "ssl-certificate-self-signed.png" : "ssl-certificate-request.png");
                d->reject();
            });
            CAddSslCertificateDialog dialog;
            dialog.m_Mode = mode;
            dialog.exec();
        }
        WhenShown<CAddSshCertificateDialog>([&](CAddSshCertificateDialog* d) {
            QTest::qWait(50);
            save(d, "ssh-host-key.png");
            d->reject();
        });
        TString name;
        plib::FileUtil::CTempFile file;
        // The handler above rejects the dialog, and a rejected dialog must give false.
        QVERIFY(!AskForNewSshKey(file, name));
        // Counts the dialogs photographed: the task dialog comes first, then the import form that
        // its button opens.
        int shot = 0;
        QPointer<QWidget> first;
        auto cancel = [](QWidget* dialog) {
            for (auto* b : dialog->findChildren<QAbstractButton*>())
                if (b->text() == "Cancel") b->click();
        };
        // Called for both dialogs. The locals may be captured by reference because
        // RunSslCertificateTaskDialog() below returns only after both are closed.
        plib::CTaskDialog::SetShownHook([&](QWidget* dialog) {
            QTimer::singleShot(100, dialog, [&, dialog] {
                if (shot++ == 0) {
                    first = dialog;
                    save(dialog, "ssl-certificate-task-dialog.png");
                    for (auto* b : dialog->findChildren<QAbstractButton*>())
                        if (b->text().startsWith("Import a certificate")) b->click();
                    return;
                }
                save(dialog, "ssl-certificate-import.png");
                cancel(dialog);
                // The task dialog stays after a cancelled import.
                QTimer::singleShot(100, first, [&] { cancel(first); });
            });
        });
        QVERIFY(!RunSslCertificateTaskDialog(name, file));
        plib::CTaskDialog::SetShownHook({});
        // Exactly two: a missing import form or an extra message box would change the count.
        QCOMPARE(shot, 2);
    }
};

// Supplies main() with the application object and runs the private slots. The generated file is
// included after it because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(AccessPointPagesWindowTest)
#include "AccessPointPagesWindowTest.moc"
