/*
 * Gets an SSH key for a server, either newly generated or read from a file. Both ways, OnOK and
 * ImportKeyFile, end with the same results: the key's bytes in the temporary file
 * m_CertificateFile, a name starting with "SSH_", and the fingerprint of the public key. Both
 * collect failures in one error text, where empty means success; the dialog is accepted only then
 * and otherwise stays open after a warning. AskForNewSshKey runs the dialog and hands the file and
 * the name to its caller.
 */
#include "admin/dialogs/SshCertificateDialog.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/dialogs/CertificateCrypto.h"
#include "admin/shell/OptionsPage.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "ssh/KeyExchange.h"

using plib::TString;

namespace {

TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
QString QTr(const char16_t* text) { return ToQString(Tr(text)); }

void ShowWarning(const TString& mainInstruction, const TString& content) {
    plib::CTaskDialog dialog;
    dialog.SetMainIcon(plib::TD_WARNING_ICON).SetMainInstruction(mainInstruction).SetContent(content);
    dialog.SetCommonButtons(plib::MB_OK);
    dialog.DoModal();
}

QLabel* NewLabel(QWidget* parent, const char16_t* text) {
    auto* label = new QLabel(QTr(text), parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

}  // namespace

// Gives the form that OpenSSH prints. A SHA-256 digest has 32 bytes, which makes 44 base64
// characters with one "=" at the end; without it 43 remain, 50 with the prefix. The filters made
// with new are deleted by the source they are attached to.
std::string SshFingerprint(const std::string& publicKeyBlob) {
    std::string digest, encoded;
    CryptoPP::SHA256 sha;
    CryptoPP::StringSource(publicKeyBlob, true, new CryptoPP::HashFilter(sha, new CryptoPP::StringSink(digest)));
    // The false turns line breaks off; otherwise the text would end in a newline and the loop
    // below would not find the "=".
    CryptoPP::StringSource(digest, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), false));
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return "SHA256:" + encoded;
}

CAddSshCertificateDialog::CAddSshCertificateDialog(QWidget* parent) : CExtNCW(kDialogId, parent) {
    setWindowTitle(QTr(u"Add SSH Security Certificate"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    m_NameEdit = new QLineEdit(this);
    plib::SetControlId(m_NameEdit, kName);
    m_AlgorithmBox = new QComboBox(this);
    plib::SetControlId(m_AlgorithmBox, kAlgorithm);
    m_KeyLengthBox = new QComboBox(this);
    plib::SetControlId(m_KeyLengthBox, kKeyLength);
    grid->addWidget(NewLabel(this, u"Certificate Name:"), 0, 0);
    grid->addWidget(m_NameEdit, 0, 1);
    grid->addWidget(NewLabel(this, u"Algorithm:"), 1, 0);
    grid->addWidget(m_AlgorithmBox, 1, 1);
    grid->addWidget(NewLabel(this, u"Key length:"), 2, 0);
    grid->addWidget(m_KeyLengthBox, 2, 1);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout();
    auto* ok = new QPushButton(QTr(u"OK"), this);
    plib::SetControlId(ok, kOk);
    ok->setDefault(true);
    auto* import = new QPushButton(QTr(u"Import..."), this);
    plib::SetControlId(import, kImport);
    auto* cancel = new QPushButton(QTr(u"Cancel"), this);
    plib::SetControlId(cancel, kCancel);
    buttons->addWidget(ok);
    buttons->addStretch(1);
    buttons->addWidget(import);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    // This signal comes only from the user's choice, not from setCurrentIndex, which is why
    // OnInitDialog calls the handler itself.
    QObject::connect(m_AlgorithmBox, &QComboBox::activated, this, [this] { OnAlgorithmChanged(); });
    resize(440, 200);
}

bool CAddSshCertificateDialog::OnInitDialog() {
    CExtNCW::OnInitDialog();
    m_AlgorithmBox->clear();
    m_AlgorithmBox->addItems({QStringLiteral("RSA"), QStringLiteral("DSS")});
    m_AlgorithmBox->setCurrentIndex(0);
    OnAlgorithmChanged();
    m_NameEdit->setFocus();
    return true;
}

bool CAddSshCertificateDialog::OnCommand(int id) {
    switch (id) {
    case kOk:
        OnOK();
        return true;
    case kImport:
        OnImport();
        return true;
    case kCancel:
        reject();
        return true;
    default:
        return false;
    }
}

// Rebuilds the lengths for the chosen algorithm. OnOK reads the number back from the box's text,
// so the entries have to stay plain numbers. DSS has one length, and its box is greyed.
void CAddSshCertificateDialog::OnAlgorithmChanged() {
    m_KeyLengthBox->clear();
    if (m_AlgorithmBox->currentText() == QStringLiteral("RSA")) {
        // Host keys of 3072 bits or more: shorter RSA keys are within reach of factoring.
        m_KeyLengthBox->addItems({QStringLiteral("3072"), QStringLiteral("4096")});
        m_KeyLengthBox->setCurrentText(QStringLiteral("3072"));
        m_KeyLengthBox->setEnabled(true);
    } else {
        m_KeyLengthBox->addItem(QStringLiteral("1024"));
        m_KeyLengthBox->setCurrentIndex(0);
        m_KeyLengthBox->setEnabled(false);
    }
}

void CAddSshCertificateDialog::OnOK() {
    const TString name = FromQString(m_NameEdit->text());
    if (name.IsEmpty()) {
        plib::ShowBalloonMessage(m_NameEdit, TString(), Tr(u"Please enter the certificate name"), plib::MB_ICONERROR);
        return;
    }
    m_CertificateName = TString(u"SSH_") + name;
    // The box's text becomes the SSH algorithm name: "RSA" gives "ssh-rsa", "DSS" gives "ssh-dss".
    const std::string algorithm = "ssh-" + FromQString(m_AlgorithmBox->currentText()).MakeLower().ToNarrow();
    const int bits = FromQString(m_KeyLengthBox->currentText()).ToInt(0);
    // Generating a long key can take noticeable time. The cursor is restored after the catch, so a
    // failure gives it back as well.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::string error;
    try {
        CryptoPP::AutoSeededRandomPool rng;
        auto signer = SSH::Signer::Generate(algorithm, rng, static_cast<unsigned>(bits > 0 ? bits : 0));
        std::string stored = signer->SaveStored();
        // Without a temporary file the && skips the write and error stays empty, so the check
        // below has to supply a text; otherwise the dialog would be accepted with no key stored.
        const bool written = m_CertificateFile.IsValid() &&
                             certcrypto::WritePrivateFile(m_CertificateFile.GetPath().ToNarrow(), stored, error);
        // The private key is in the file by now, so this copy in memory is overwritten whether or
        // not the write succeeded.
        certcrypto::Wipe(stored);
        if (!m_CertificateFile.IsValid()) error = "No temporary file could be made.";
        if (written) m_Fingerprint = SshFingerprint(signer->EncodePublicKey());
    } catch (const std::exception& e) {
        error = e.what();
    }
    QApplication::restoreOverrideCursor();
    if (!error.empty()) {
        ShowWarning(Tr(u"Could not generate the new certificate."), TString::FromUtf8(error));
        return;
    }
    accept();
}

void CAddSshCertificateDialog::OnImport() {
    QFileDialog dialog(this);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // The filter is one text for the translators: "Name|pattern||".
    const QStringList parts = QTr(u"Raw SSH Certificate Files|*.*||").split(QLatin1Char('|'));
    // The text splits into the name, "*.*" and two empty parts. As a wildcard "*.*" wants a dot in
    // the name, which key files often lack, so it is replaced by "*".
    const QString pattern = parts.size() > 1 && parts[1] != QStringLiteral("*.*") ? parts[1] : QStringLiteral("*");
    dialog.setNameFilter(parts.value(0) + " (" + pattern + ")");
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    // After a failed import this dialog stays open, and another file can be picked or a key
    // generated.
    if (ImportKeyFile(dialog.selectedFiles().front())) accept();
}

// Stores the file's bytes as they were read; the signer serves to check them and to get the public
// key. At most 1 << 20 bytes (1 MiB) are read, and anything beyond is cut off.
bool CAddSshCertificateDialog::ImportKeyFile(const QString& path) {
    std::string error;
    try {
        std::string bytes;
        {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                throw std::runtime_error(FromQString(path).ToNarrow() + ": " + FromQString(file.errorString()).ToNarrow());
            // A host key file is small; more is not a key.
            QByteArray data = file.read(1 << 20);
            bytes.assign(data.constData(), static_cast<size_t>(data.size()));
            // Overwrites Qt's copy of the key before its buffer is freed; the other copy is wiped
            // after the write.
            data.fill('\0');
        }
        CryptoPP::AutoSeededRandomPool rng;
        SSH::Signer signer;
        // Comes before the write, so that an exception for bytes that are no key leaves the
        // temporary file unwritten.
        signer.Load(bytes, rng);
        // The name field is not used here: "/keys/host.pem" becomes "SSH_host.pem".
        m_CertificateName = TString(u"SSH_") + FromQString(QFileInfo(path).fileName());
        const bool written = m_CertificateFile.IsValid() &&
                             certcrypto::WritePrivateFile(m_CertificateFile.GetPath().ToNarrow(), bytes, error);
        certcrypto::Wipe(bytes);
        if (!m_CertificateFile.IsValid()) error = "No temporary file could be made.";
        if (written) m_Fingerprint = SshFingerprint(signer.EncodePublicKey());
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error.empty()) return true;
    ShowWarning(Tr(u"Could not import the certificate file."), TString::FromUtf8(error));
    return false;
}

// When the dialog is cancelled, file and name keep what the caller had in them.
bool AskForNewSshKey(plib::FileUtil::CTempFile& file, TString& name) {
    CAddSshCertificateDialog dialog;
    if (dialog.exec() != QDialog::Accepted) return false;
    name = dialog.m_CertificateName;
    file = dialog.m_CertificateFile;
    return true;
}
