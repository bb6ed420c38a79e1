#pragma once
// Getting an SSL certificate for a TLS access point: the subject dialog
// (self-signed certificate or signing request), the task dialog that offers
// every way, the import form, and the file fields these forms share.
#include <vector>

#include <QString>

#include "admin/dialogs/CertificateCrypto.h"
#include "admin/shell/kit/ProfUISDlg.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/sys/FileUtil.h"

class QLineEdit;

class CAddSslCertificateDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::CExtNcFrameImpl> {
    Q_OBJECT
public:
    enum {
        kDialogId = 148, kCommonName = 1040, kOrganization = 1041, kCity = 1042, kState = 1045, kCountry = 1044,
        kEmail = 1046, kValidity = 1047, kValidFor = 1174, kDays = 1175, kKeyFile = 1048, kKeyFileLabel = 1177,
        kBrowseKeyFile = 1176, kOk = 1, kCancel = 2
    };
    enum { kRequestMode = 0, kSelfSignedMode = 1 };

    explicit CAddSslCertificateDialog(QWidget* parent = nullptr);

    // "SSL_" + the common name, set each time the subject is read.
    plib::TString m_CertificateName;
    // Receives key and certificate in self-signed mode (mode 0600).
    plib::FileUtil::CTempFile m_CertificateFile;
    // Set by the opener before the dialog is shown.
    int m_Mode = kSelfSignedMode;

    bool OnInitDialog() override;
    bool OnCommand(int id) override;
    void OnOK();

    // The subject in its order (CN, O, L, ST, emailAddress, C), as typed.
    certcrypto::CSubject ReadSubject() const;
    // The subject after the field checks; false after a balloon at the field.
    bool BuildSubject(certcrypto::CSubject& subject, int& days);
    bool CreateSelfSignedCertificate();
    // Shows the request's result; the dialog always stays open.
    bool CreateCertificateRequest();
    void OnBrowseKeyFile();

    // The actions of the request's result; both keep that dialog open.
    static bool CopyTextToClipboard(const plib::TString& text);
    static bool SaveCertificateRequestAs(const plib::TString& text);
};

// The subject dialog in request mode, modal.
void RunCertificateRequestDialog(QWidget* parent = nullptr);
// The subject dialog in self-signed mode; on OK the name and a share of the
// dialog's file are handed out, otherwise both stay as they were.
bool RunSelfSignedCertificateDialog(plib::TString& name, plib::FileUtil::CTempFile& file, QWidget* parent = nullptr);

// "SSL certificate generation / import": true when an import or a
// self-signed certificate filled name and file.
bool RunSslCertificateTaskDialog(plib::TString& name, plib::FileUtil::CTempFile& file);
// Saves a new RSA key where the user says; always false (the task dialog stays).
bool GenerateRsaKeyFile();
// The import form; true when name and file now hold the imported certificate.
bool ImportSslCertificate(plib::TString& name, plib::FileUtil::CTempFile& file);
// The import's check with its messages; true with out filled.
bool CheckSslCertificateImport(const plib::TString& certificatePath, const plib::TString& keyPath,
                               const plib::TString& password, certcrypto::CImport& out);

// The file fields of the forms.
// A path without an extension gets the filter pattern's ("*.key": ".key";
// none for a pattern with "*" after its first ".").
QString AddDefaultExtension(const QString& path, const QString& pattern);
// The file dialog; the chosen paths (empty when cancelled). description and
// pattern make the first filter, "All files" the second.
std::vector<QString> BrowseForFiles(bool open, const QString& description, const QString& pattern, QWidget* parent);
// A file field of a task-dialog form: its label, an edit, a "..." button
// that browses with the description and pattern, and the check of the name.
void AddFileField(plib::CTaskDialog& form, const plib::TString& label, plib::TString* target,
                  const plib::TString& description, const QString& pattern, bool open, bool complainIfMissing,
                  bool allowEmpty);
bool BrowseFileIntoEdit(bool open, QLineEdit* edit, const plib::TString& description, const QString& pattern);
// An existing file passes; an empty text passes when allowEmpty; otherwise a
// balloon at the edit ("Please specify a file name.", or "File does not
// exist." when complainIfMissing) and false.
bool ValidateFileName(QLineEdit* edit, bool complainIfMissing, bool allowEmpty);
