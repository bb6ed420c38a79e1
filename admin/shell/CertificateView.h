#pragma once
// Shows a certificate file: subject, issuer, validity and SHA-256
// fingerprint. The file is read into memory and parsed there; nothing of it
// (a private key in the same file included) is written anywhere.
#include <QByteArray>
#include <QDialog>
#include <QString>

#include "admin/connections/HttpClient.h"
#include "platform/core/TString.h"
#include "platform/net/InetAddress.h"

struct CCertificateDescription {
    bool Valid = false;
    QString Subject;
    QString Issuer;
    QString NotBefore;  // UTC, "yyyy-MM-dd HH:mm:ss UTC"
    QString NotAfter;
    QString Sha256;     // "AB:CD:..."
    QString Serial;     // hexadecimal
};

// The first certificate of PEM text, or a DER certificate.
CCertificateDescription DescribeCertificate(const QByteArray& bytes);

class CCertificateDialog : public QDialog {
    Q_OBJECT
public:
    CCertificateDialog(const CCertificateDescription& description, const QString& path, QWidget* parent = nullptr);
};

// Shows the dialog for a file (modal); an unreadable file or one without a
// certificate gets a message instead. False in that case.
bool ShowCertificateFile(const plib::TString& path, QWidget* parent = nullptr);

// Asks whether to connect to a server whose certificate does not verify,
// showing the server, what is wrong, the certificate's subject, issuer,
// validity and fingerprint; true: connect.
bool AskAboutServerCertificate(const plib::CInetAddress& server, const CServerCertificate& certificate);
