// The certificate dialog against what the openssl tool says of the same file.
#include <cstdlib>

#include <QDir>
#include <QPixmap>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include "admin/shell/CertificateView.h"
#include "admin/shell/tests/TestPages.h"

namespace {

QString Openssl(const QStringList& arguments) {
    QProcess p;
    p.start(QStringLiteral("openssl"), arguments);
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// "sha256 Fingerprint=AB:..." and the like: the part after the first "=".
QString ValueOf(const QString& line) {
    return line.mid(line.indexOf(u'=') + 1).trimmed();
}

}  // namespace

class CertificateViewTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_key = m_dir.filePath("key.pem");
        m_cert = m_dir.filePath("cert.pem");
        Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", m_key, "-out", m_cert, "-days", "2",
                 "-subj", "/CN=admin.example/O=Wexa Test/C=DE"});
        QVERIFY(QFile::exists(m_cert));
        // One file with the key and the certificate, as certificate files often are.
        QFile both(m_dir.filePath("both.pem"));
        QVERIFY(both.open(QIODevice::WriteOnly));
        QFile key(m_key), cert(m_cert);
        QVERIFY(key.open(QIODevice::ReadOnly) && cert.open(QIODevice::ReadOnly));
        both.write(key.readAll());
        both.write(cert.readAll());
        both.close();
        Openssl({"x509", "-in", m_cert, "-outform", "DER", "-out", m_dir.filePath("cert.der")});
    }

    void describesLikeOpenssl_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("pem") << "cert.pem";
        QTest::newRow("key and certificate") << "both.pem";
        QTest::newRow("der") << "cert.der";
    }
    void describesLikeOpenssl() {
        QFETCH(QString, file);
        QFile f(m_dir.filePath(file));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const CCertificateDescription d = DescribeCertificate(f.readAll());
        QVERIFY(d.Valid);
        QCOMPARE(d.Sha256, ValueOf(Openssl({"x509", "-in", m_cert, "-noout", "-fingerprint", "-sha256"})));
        QCOMPARE(d.Serial, ValueOf(Openssl({"x509", "-in", m_cert, "-noout", "-serial"})));
        QCOMPARE(d.Subject, QStringLiteral("C=DE,O=Wexa Test,CN=admin.example"));
        QCOMPARE(d.Issuer, d.Subject);  // self-signed
        const QDateTime notAfter =
            QDateTime::fromString(ValueOf(Openssl({"x509", "-in", m_cert, "-noout", "-enddate"})).simplified(),
                                  QStringLiteral("MMM d HH:mm:ss yyyy 'GMT'"));
        QVERIFY(notAfter.isValid());
        QCOMPARE(d.NotAfter, notAfter.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + " UTC");
        QVERIFY(d.NotBefore < d.NotAfter);
    }

    void notACertificate_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("hello\n");
        QTest::newRow("key only") << QByteArray("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
        QTest::newRow("cut pem") << QByteArray("-----BEGIN CERTIFICATE-----\nMIIB\n");
    }
    void notACertificate() {
        QFETCH(QByteArray, bytes);
        QVERIFY(!DescribeCertificate(bytes).Valid);
    }

    void dialogShowsTheFileAndWritesNothing() {
        const QStringList before = QDir(m_dir.path()).entryList(QDir::Files);
        QMap<QString, QString> shown;
        OnNextModal([&](QWidget* dialog) {
            for (QLabel* label : dialog->findChildren<QLabel*>())
                if (!label->objectName().isEmpty()) shown[label->objectName()] = label->text();
            QVERIFY(dialog->findChild<QLabel*>("Subject")->textFormat() == Qt::PlainText);
            dialog->close();
        });
        QVERIFY(ShowCertificateFile(FromQString(m_dir.filePath("both.pem"))));
        QCOMPARE(shown.value("Subject"), QStringLiteral("C=DE,O=Wexa Test,CN=admin.example"));
        QCOMPARE(shown.value("Sha256"), ValueOf(Openssl({"x509", "-in", m_cert, "-noout", "-fingerprint", "-sha256"})));
        QCOMPARE(shown.value("File"), m_dir.filePath("both.pem"));
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files), before);

        QString message;
        OnNextModal([&](QWidget* dialog) {
            message = AllText(dialog);
            dialog->close();
        });
        QVERIFY(!ShowCertificateFile(FromQString(m_dir.filePath("missing.pem"))));
        QVERIFY2(message.contains("does not hold a certificate"), qPrintable(message));
    }

    // The question about a server names it, says every problem and shows the
    // certificate's subject, issuer, validity and fingerprint, as plain text.
    void serverQuestionShowsProblemsAndTheCertificate() {
        QFile f(m_dir.filePath("cert.der"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray der = f.readAll();
        const CCertificateDescription d = DescribeCertificate(der);
        CServerCertificate certificate;
        certificate.sha256Fingerprint = d.Sha256.toStdString();
        certificate.der = der.toStdString();
        certificate.problems = {12045, 12038};
        for (const QString answer : {"No", "Yes"}) {
            QString text;
            bool plain = false;
            OnNextModal([&](QWidget* dialog) {
                if (const char* dir = std::getenv("WEXA_SCREENSHOT_DIR"); dir && answer == "No") {
                    QDir().mkpath(dir);
                    dialog->grab().save(QString(dir) + "/certificate-question.png");
                }
                for (QLabel* label : dialog->findChildren<QLabel*>()) {
                    text += label->text() + "\n";
                    if (label->text().contains("SHA-256")) plain = label->textFormat() == Qt::PlainText;
                }
                for (QPushButton* button : dialog->findChildren<QPushButton*>())
                    if (button->text().remove('&') == answer) button->click();
            });
            QCOMPARE(AskAboutServerCertificate(plib::CInetAddress(plib::TString(u"admin.example"), 5466), certificate),
                     answer == "Yes");
            for (const QString& part : {QString("admin.example:5466"), QString("issuer is not trusted"),
                                        QString("for another name"), "Subject: " + d.Subject, "Issuer: " + d.Issuer,
                                        "Valid from: " + d.NotBefore, "Valid to: " + d.NotAfter,
                                        "SHA-256: " + d.Sha256, QString("Connect anyway?")})
                QVERIFY2(text.contains(part), qPrintable(part + " in:\n" + text));
            QVERIFY(plain);
        }
    }

private:
    QTemporaryDir m_dir;
    QString m_key, m_cert;
};

int main(int argc, char** argv) {
    CTestFolders folders;
    QApplication app(argc, argv);
    CertificateViewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "CertificateViewTest.moc"
