/*
 * Turns the bytes of a certificate into readable text and shows it in two ways: a details dialog
 * for a file, and a yes/no question about a server whose certificate failed verification. Both
 * paths go through DescribeCertificate, which does the parsing and reports through Valid whether
 * it succeeded. No trust decision is made here: the list of problems comes in with the server's
 * certificate, and the user answers the question.
 */
#include "admin/shell/CertificateView.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "admin/shell/OptionsPage.h"
#include "admin/shell/ShellText.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/core/WinError.h"

namespace {

// The two deleters let unique_ptr free the OpenSSL objects on each return path, early ones
// included.
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Prints the name into a memory BIO in RFC 2253 form, last component first: O=Example followed by
// CN=a reads "CN=a,O=Example". With the ESC_MSB flag removed, non-ASCII letters stay UTF-8 instead
// of becoming escapes such as \C3\A9, which is why the result is decoded as UTF-8.
QString NameText(const X509_NAME* name) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
    char* data = nullptr;
    // The buffer still belongs to the BIO and has no terminating zero, so the size is passed along
    // and the text is copied before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QString::fromUtf8(data, static_cast<qsizetype>(size));
}

QString TimeText(const ASN1_TIME* time) {
    struct tm t {};
    // The null test has to come first: ASN1_TIME_to_tm takes a null time to mean the current time,
    // which would then be shown as a certificate date.
    if (!time || ASN1_TIME_to_tm(time, &t) != 1) return {};
    // tm counts years from 1900 and months from 0, so March 2025 arrives as 125 and 2 and becomes
    // 2025 and 3.
    const QDateTime when(QDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday), QTime(t.tm_hour, t.tm_min, t.tm_sec), Qt::UTC);
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" UTC");
}

plib::TString Tr(const plib::TString& text) { return Localization::TranslateText(text); }
plib::TString T(const QString& text) { return plib::TString(text.toStdU16String()); }

}  // namespace

// Tries PEM first, then DER. The PEM reader skips blocks of other kinds, so a file with a private
// key ahead of the certificate still works; of several certificates only the first is described.
// Empty or unreadable bytes return a description whose Valid was never set here.
CCertificateDescription DescribeCertificate(const QByteArray& bytes) {
    CCertificateDescription out;
    std::unique_ptr<X509, X509Deleter> cert;
    {
        std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
        if (bio) cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    }
    if (!cert) {
        // d2i_X509 moves the pointer it is given past what it has read, so it gets a local copy.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.constData());
        cert.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    }
    if (!cert) return out;
    // Means only that the bytes were parsed; an expired or untrusted certificate is Valid as well.
    // A field that cannot be read below stays empty without changing this.
    out.Valid = true;
    out.Subject = NameText(X509_get_subject_name(cert.get()));
    out.Issuer = NameText(X509_get_issuer_name(cert.get()));
    out.NotBefore = TimeText(X509_get0_notBefore(cert.get()));
    out.NotAfter = TimeText(X509_get0_notAfter(cert.get()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert.get(), EVP_sha256(), digest, &length) == 1) {
        QStringList parts;
        // Each byte becomes two upper-case hex digits, so 10 gives "0A"; the 32 bytes joined with
        // colons make 95 characters.
        for (unsigned int i = 0; i < length; ++i) parts << QStringLiteral("%1").arg(digest[i], 2, 16, QLatin1Char('0')).toUpper();
        out.Sha256 = parts.join(u':');
    }
    // A serial number can be longer than 64 bits, so it goes through a BIGNUM rather than an
    // integer. The number and its hex text are allocated separately, and each needs its own
    // release call.
    if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr)) {
        if (char* hex = BN_bn2hex(serial)) {
            out.Serial = QString::fromLatin1(hex);
            OPENSSL_free(hex);
        }
        BN_free(serial);
    }
    return out;
}

CCertificateDialog::CCertificateDialog(const CCertificateDescription& d, const QString& path, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("CertificateDialog"));
    setWindowTitle(shelltext::Translate("Certificate"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    // One entry per row, in display order. The label is translated, while the name becomes the
    // value label's object name and stays the same in every language.
    const struct {
        const char* label;
        const char* name;
        QString value;
    } rows[] = {{"File:", "File", path},
                {"Subject:", "Subject", d.Subject},
                {"Issuer:", "Issuer", d.Issuer},
                {"Valid from:", "NotBefore", d.NotBefore},
                {"Valid to:", "NotAfter", d.NotAfter},
                {"Serial number:", "Serial", d.Serial},
                {"SHA-256 fingerprint:", "Sha256", d.Sha256}};
    for (const auto& row : rows) {
        auto* value = new QLabel(row.value, this);
        value->setObjectName(QString::fromLatin1(row.name));
        value->setTextFormat(Qt::PlainText);  // texts from the file are never markup
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setWordWrap(true);
        form->addRow(shelltext::Translate(row.label), value);
    }
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button has the reject role, so pressing it arrives here as rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    setMinimumWidth(520);
}

// A file that cannot be opened, is over 1 MiB or holds no certificate ends in the same message and
// false, because the first two leave bytes empty and nothing can be parsed from that. True means
// the dialog was shown and closed again.
bool ShowCertificateFile(const plib::TString& path, QWidget* parent) {
    QFile file(ToQString(path));
    QByteArray bytes;
    // A certificate file is small; a huge one is not one.
    if (file.open(QIODevice::ReadOnly) && file.size() <= 1024 * 1024) bytes = file.readAll();
    // The description holds its own strings, so the bytes can be wiped before it is used.
    const CCertificateDescription description = DescribeCertificate(bytes);
    // The file may hold a private key as well: leave nothing of it behind.
    if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    if (!description.Valid) {
        plib::TaskMessageBox(FromQString(shelltext::Format("The file %s does not hold a certificate.", {ToQString(path)})),
                             plib::MB_ICONWARNING, FromQString(shelltext::Translate("Certificate")));
        return false;
    }
    CCertificateDialog dialog(description, ToQString(path), parent);
    dialog.exec();
    return true;
}

using plib::TString;

// Blocks until the user answers and returns true for Yes alone; any other way of ending the dialog
// counts as a refusal.
bool AskAboutServerCertificate(const plib::CInetAddress& server, const CServerCertificate& certificate) {
    // One content: the host, what is wrong, the certificate and the question.
    const CCertificateDescription d =
        DescribeCertificate(QByteArray(certificate.der.data(), static_cast<qsizetype>(certificate.der.size())));
    TString content = server.GetHost() + TString(u":") + TString::FromInt(server.GetPort()) + TString(u"\n");
    for (uint32_t problem : certificate.problems) {
        // The text for a problem code that matches none of the cases below, so each reported
        // problem yields a line.
        const char16_t* text = u"The certificate is not valid.";
        if (problem == plib::winerr::kInternetInvalidCa) text = u"The certificate's issuer is not trusted.";
        else if (problem == plib::winerr::kInternetSecCertCnInvalid) text = u"The certificate is for another name.";
        else if (problem == plib::winerr::kInternetSecCertDateInvalid) text = u"The certificate has expired or is not yet valid.";
        content += Tr(TString(text)) + TString(u"\n");
    }
    content += TString(u"\n");
    // If the bytes cannot be parsed, only these details drop out. The fingerprint below comes from
    // the certificate passed in, not from d, so it and the question still appear.
    if (d.Valid) {
        content += Tr(TString(u"Subject:")) + TString(u" ") + T(d.Subject) + TString(u"\n") +
                   Tr(TString(u"Issuer:")) + TString(u" ") + T(d.Issuer) + TString(u"\n") +
                   Tr(TString(u"Valid from:")) + TString(u" ") + T(d.NotBefore) +
                   TString(u"\n") + Tr(TString(u"Valid to:")) + TString(u" ") +
                   T(d.NotAfter) + TString(u"\n");
    }
    content += TString(u"SHA-256: ") + TString::FromUtf8(certificate.sha256Fingerprint) + TString(u"\n\n") +
               Tr(TString(u"Connect anyway?"));
    plib::CTaskDialog dialog;
    dialog.SetMainIcon(plib::TD_WARNING_ICON)
        .SetMainInstruction(Tr(TString(u"The server's certificate could not be verified.")))
        .SetContent(content)
        .SetCommonButtons(plib::MB_YESNO);
    return dialog.DoModal() == plib::IDYES;
}
