#pragma once
// Getting an SSH host key for an SFTP access point: generated here (RSA or
// DSS) or imported from a key file the SSH server can read.
#include <string>

#include "admin/shell/kit/ProfUISDlg.h"
#include "platform/sys/FileUtil.h"

class QComboBox;
class QLineEdit;

class CAddSshCertificateDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::CExtNcFrameImpl> {
    Q_OBJECT
public:
    enum { kDialogId = 149, kName = 1043, kAlgorithm = 1041, kKeyLength = 1042, kOk = 1, kImport = 3, kCancel = 2 };

    explicit CAddSshCertificateDialog(QWidget* parent = nullptr);

    // "SSH_" + the name typed, or + the imported file's name.
    plib::TString m_CertificateName;
    // Receives the key in the server's stored form (mode 0600).
    plib::FileUtil::CTempFile m_CertificateFile;

    bool OnInitDialog() override;
    bool OnCommand(int id) override;
    void OnAlgorithmChanged();
    void OnOK();
    void OnImport();
    // Reads the key file at path into m_CertificateFile; false after the
    // message.
    bool ImportKeyFile(const QString& path);

    // The SHA-256 fingerprint of the key now held, as OpenSSH prints it
    // ("SHA256:..."); empty before a key was made or imported.
    const std::string& GetFingerprint() const { return m_Fingerprint; }

private:
    QLineEdit* m_NameEdit = nullptr;
    QComboBox* m_AlgorithmBox = nullptr;
    QComboBox* m_KeyLengthBox = nullptr;
    std::string m_Fingerprint;
};

// Shows the SSH key dialog; on OK the name and a share of the dialog's key
// file are handed out, otherwise both stay as they were.
bool AskForNewSshKey(plib::FileUtil::CTempFile& file, plib::TString& name);

// "SHA256:" and the unpadded base64 of the SHA-256 of a public key blob.
std::string SshFingerprint(const std::string& publicKeyBlob);
