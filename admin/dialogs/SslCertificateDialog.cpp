/*
 * Runs the Qt dialogs through which a user gets a certificate, and leaves the work on keys and
 * certificates to certcrypto. RunSslCertificateTaskDialog offers every way: its buttons lead to
 * the key generator, to the subject dialog in either mode, or to the import form. Each way
 * collects its input, checks it and calls certcrypto, whose result code or error text is turned
 * into a message here. A button's action answers true to close its task dialog and false to keep
 * it open, so several steps can follow one another. The caller's name is set only after success.
 */
#include "admin/dialogs/SslCertificateDialog.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "admin/shell/OptionsPage.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"

using plib::TString;

namespace {

TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
QString QTr(const char16_t* text) { return ToQString(Tr(text)); }

// Shows the wait cursor for as long as the object lives. Qt keeps override cursors on a stack, so
// each set must be paired with exactly one restore; the destructor does this on every way out of
// the block, and copying is off because a copy would restore a second time.
struct CWaitCursor {
    CWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~CWaitCursor() { QApplication::restoreOverrideCursor(); }
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
};

void ShowWarning(const TString& mainInstruction, const TString& content, const TString& details = TString(),
                 uint32_t width = 0) {
    plib::CTaskDialog dialog;
    dialog.SetMainIcon(plib::TD_WARNING_ICON).SetMainInstruction(mainInstruction).SetContent(content);
    if (!details.IsEmpty()) dialog.SetExpandedInformation(details);
    if (width) dialog.SetWidth(width);
    dialog.SetCommonButtons(plib::MB_OK);
    dialog.DoModal();
}

// Balloon at a field of the subject dialog: title " ", warning icon.
void FieldBalloon(QWidget* field, const TString& text) {
    plib::ShowBalloonMessage(field, text, TString(u" "), plib::MB_ICONWARNING);
}

QLineEdit* NewEdit(QWidget* parent, int id) {
    auto* edit = new QLineEdit(parent);
    plib::SetControlId(edit, id);
    return edit;
}

QLabel* NewLabel(QWidget* parent, const char16_t* text, int id = -1) {
    auto* label = new QLabel(QTr(text), parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (id >= 0) plib::SetControlId(label, id);
    return label;
}

}  // namespace

// ---- the subject dialog ------------------------------------------------------------

CAddSslCertificateDialog::CAddSslCertificateDialog(QWidget* parent) : CExtNCW(kDialogId, parent) {
    // The widgets of both modes are made here, since m_Mode is set only after construction;
    // OnInitDialog then hides those the mode does not use.
    setWindowTitle(QTr(u"Add SSL Security Certificate"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    struct Row {
        const char16_t* label;
        int id;
    };
    // The order here is the order on screen and takes grid rows 0 to 5. ReadSubject has an order
    // of its own, with the country last, so moving a row here does not change the subject.
    const Row rows[] = {{u"Common Name:", kCommonName}, {u"Organization:", kOrganization}, {u"City:", kCity},
                        {u"State or Province:", kState}, {u"Country:", kCountry}, {u"Email:", kEmail}};
    int row = 0;
    for (const Row& r : rows) {
        grid->addWidget(NewLabel(this, r.label), row, 0);
        grid->addWidget(NewEdit(this, r.id), row, 1, 1, 2);
        ++row;
    }
    // The validity and the key file share one row; each mode hides one.
    grid->addWidget(NewLabel(this, u"Valid for:", kValidFor), row, 0);
    auto* validity = NewEdit(this, kValidity);
    // Lets only digits in, though an empty text and a number too large for an int still pass;
    // BuildSubject deals with those.
    validity->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), validity));
    grid->addWidget(validity, row, 1);
    auto* days = new QLabel(QTr(u"days"), this);
    plib::SetControlId(days, kDays);
    grid->addWidget(days, row, 2);
    ++row;
    // The validity stands in grid row 6 and the key file in row 7. A row whose widgets are all
    // hidden takes no space in a QGridLayout, so just one of them is seen.
    grid->addWidget(NewLabel(this, u"Key File:", kKeyFileLabel), row, 0);
    grid->addWidget(NewEdit(this, kKeyFile), row, 1);
    auto* browse = new QPushButton(QTr(u"..."), this);
    plib::SetControlId(browse, kBrowseKeyFile);
    browse->setFixedWidth(browse->fontMetrics().horizontalAdvance(QStringLiteral("...")) * 3 + 16);
    grid->addWidget(browse, row, 2);
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout();
    auto* ok = new QPushButton(QTr(u"OK"), this);
    plib::SetControlId(ok, kOk);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QTr(u"Cancel"), this);
    plib::SetControlId(cancel, kCancel);
    buttons->addWidget(ok);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    resize(420, 330);
}

bool CAddSslCertificateDialog::OnInitDialog() {
    CExtNCW::OnInitDialog();
    auto* validity = qobject_cast<QLineEdit*>(GetDlgItem(kValidity));
    if (validity) validity->setText(QStringLiteral("365"));
    AddToolTip(GetDlgItem(kCommonName),
               Tr(u"The fully qualified domain name for your web server. This must be an exact match."));
    AddToolTip(GetDlgItem(kOrganization),
               Tr(u"The exact legal name of your organization. Do not abbreviate your organization name."));
    AddToolTip(GetDlgItem(kCity), Tr(u"The city where your organization is legally located."));
    AddToolTip(GetDlgItem(kState),
               Tr(u"The state or province where your organization is legally located. Can not be abbreviated."));
    AddToolTip(GetDlgItem(kCountry), Tr(u"The two letter ISO abbreviation for your country."));
    AddToolTip(GetDlgItem(kBrowseKeyFile), Tr(u"Browse..."));
    const bool request = m_Mode == kRequestMode;
    // Self-signed mode shows the validity label, edit and unit; request mode shows the key file
    // label, edit and button instead. The hidden validity still holds 365.
    for (int id : {static_cast<int>(kValidFor), static_cast<int>(kValidity), static_cast<int>(kDays)})
        GetDlgItem(id)->setVisible(!request);
    for (int id : {static_cast<int>(kBrowseKeyFile), static_cast<int>(kKeyFile), static_cast<int>(kKeyFileLabel)})
        GetDlgItem(id)->setVisible(request);
    AddToolTip(GetDlgItem(kOk), request ? Tr(u"Create a certificate signing request.")
                                        : Tr(u"Create a self-signed certificate."));
    return true;
}

bool CAddSslCertificateDialog::OnCommand(int id) {
    switch (id) {
    case kOk:
        OnOK();
        return true;
    case kCancel:
        reject();
        return true;
    case kBrowseKeyFile:
        OnBrowseKeyFile();
        return true;
    default:
        return false;
    }
}

// The dialog closes as accepted only when a self-signed certificate was written.
// CreateCertificateRequest answers false on every way out, so in request mode OK leaves the dialog
// open for another try or a changed subject.
void CAddSslCertificateDialog::OnOK() {
    if (m_Mode == kSelfSignedMode) {
        if (CreateSelfSignedCertificate()) accept();
    } else if (CreateCertificateRequest()) {
        accept();
    }
}

certcrypto::CSubject CAddSslCertificateDialog::ReadSubject() const {
    auto text = [this](int id) {
        auto* edit = qobject_cast<QLineEdit*>(GetDlgItem(id));
        return edit ? FromQString(edit->text()) : TString();
    };
    return {{"CN", text(kCommonName)}, {"O", text(kOrganization)}, {"L", text(kCity)},
            {"ST", text(kState)},      {"emailAddress", text(kEmail)}, {"C", text(kCountry)}};
}

// Reads the fields, then has certcrypto check them and turns its answer into a balloon at the
// field concerned. subject and m_CertificateName are already set when a check fails, so both count
// only after true.
bool CAddSslCertificateDialog::BuildSubject(certcrypto::CSubject& subject, int& days) {
    subject = ReadSubject();
    m_CertificateName = TString(u"SSL_") + certcrypto::FieldValue(subject, "CN");
    auto* validity = qobject_cast<QLineEdit*>(GetDlgItem(kValidity));
    const TString validityText = validity ? FromQString(validity->text()) : TString();
    switch (certcrypto::CheckSubject(subject, validityText, m_Mode == kSelfSignedMode)) {
    case certcrypto::ESubjectCheck::NoCommonName:
        FieldBalloon(GetDlgItem(kCommonName), Tr(u"Please enter the common name for the certificate."));
        return false;
    case certcrypto::ESubjectCheck::BadCommonName:
        // The name also names the certificate's file on the server.
        FieldBalloon(GetDlgItem(kCommonName),
                     Tr(u"The common name can not contain the characters \"/\", \"\\\" or \":\"."));
        return false;
    case certcrypto::ESubjectCheck::BadCountry:
        FieldBalloon(GetDlgItem(kCountry), Tr(u"Please provide a 2 character country code."));
        return false;
    case certcrypto::ESubjectCheck::NoValidity:
        FieldBalloon(GetDlgItem(kValidity), Tr(u"Please specify the certificate validity duration."));
        return false;
    case certcrypto::ESubjectCheck::Ok:
        break;
    }
    bool ok = false;
    // toInt fails on an empty text and on a value beyond the int range: 3000000000 passes the
    // digit filter but not this. Self-signed mode then asks for the duration again; request mode
    // falls back to 365, a value CreateCertificateRequest does not use.
    const int value = validity ? validity->text().toInt(&ok) : 0;
    days = ok ? value : 365;
    if (m_Mode == kSelfSignedMode && !ok) {
        FieldBalloon(GetDlgItem(kValidity), Tr(u"Please specify the certificate validity duration."));
        return false;
    }
    return true;
}

bool CAddSslCertificateDialog::CreateSelfSignedCertificate() {
    certcrypto::CSubject subject;
    int days = 0;
    if (!BuildSubject(subject, days)) return false;
    std::string error;
    bool made;
    {
        // Lives in a block of its own so that the normal cursor is back before a warning is shown.
        CWaitCursor wait;
        // IsValid comes first, so that an invalid temporary file never reaches GetPath; made is
        // then false and the text for the user is set below.
        made = m_CertificateFile.IsValid() &&
               certcrypto::CreateSelfSignedCertificate(subject, days, m_CertificateFile.GetPath().ToNarrow(), error);
    }
    if (!m_CertificateFile.IsValid()) error = "No temporary file could be made.";
    if (made) return true;
    ShowWarning(Tr(u"Could not generate a new certificate."), TString::FromUtf8(error));
    return false;
}

// Makes the request with an existing key file, then offers the text for copying or saving. The
// request is held in memory only, so closing the result without doing either drops it.
bool CAddSslCertificateDialog::CreateCertificateRequest() {
    certcrypto::CSubject subject;
    int days = 0;
    if (!BuildSubject(subject, days)) return false;
    auto* keyFile = qobject_cast<QLineEdit*>(GetDlgItem(kKeyFile));
    if (!keyFile || keyFile->text().isEmpty()) {
        FieldBalloon(keyFile, Tr(u"Please specify the keyfile for the certificate."));
        return false;
    }
    std::string request, error;
    bool made;
    {
        CWaitCursor wait;
        made = certcrypto::CreateCertificateRequest(subject, FromQString(keyFile->text()).ToNarrow(), request, error);
    }
    if (!made) {
        ShowWarning(Tr(u"Could not generate a certificate signing request file."), TString::FromUtf8(error));
        return false;
    }
    const TString text = TString::FromUtf8(request);
    plib::CTaskDialog result;
    result.SetMainInstruction(Tr(u"Certificate signing request successfully generated"))
        .AddButton(Tr(u"Copy to clipboard\nCopy the certificate request text into clipboard."), false, false,
                   [text](QWidget*) { return CopyTextToClipboard(text); })
        .AddButton(Tr(u"Save as...\nExport the certificate request into a file."), false, false,
                   [text](QWidget*) { return SaveCertificateRequestAs(text); })
        .AddCancelButton(Tr(u"Edit the CSR\nGo back and change details of this CSR."))
        .SetCommonButtons(plib::MB_OK);
    // The chosen button does not matter: OK and Edit the CSR both lead back to the subject dialog,
    // whose fields are still filled.
    result.DoModal();
    return false;
}

void CAddSslCertificateDialog::OnBrowseKeyFile() {
    BrowseFileIntoEdit(true, qobject_cast<QLineEdit*>(GetDlgItem(kKeyFile)), Tr(u"RSA Key files (*.key)"),
                       QStringLiteral("*.key"));
}

// A failure is reported here and nowhere else; the false returned only tells the result dialog to
// stay and is the same for success.
bool CAddSslCertificateDialog::CopyTextToClipboard(const TString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QString value = ToQString(text);
    if (clipboard) clipboard->setText(value);
    // The copy counts only when the clipboard now holds the text.
    if (!clipboard || clipboard->text() != value)
        plib::TaskMessageBox(Tr(u"Error copying to clipboard."), plib::MB_OK | plib::MB_ICONERROR);
    return false;
}

bool CAddSslCertificateDialog::SaveCertificateRequestAs(const TString& text) {
    const std::vector<QString> paths =
        BrowseForFiles(false, QTr(u"Certificate request files (*.csr)"), QStringLiteral("*.csr"), nullptr);
    if (paths.empty()) return false;
    // Binary mode writes the line ends just as the request has them, and trunc replaces a file
    // that is already there.
    std::ofstream out(FromQString(paths.front()).ToNarrow(), std::ios::binary | std::ios::trunc);
    const std::string bytes = text.ToAnsi();
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ShowWarning(Tr(u"Could not save the certificate request"), TString(std::strerror(errno)));
    return false;
}

void RunCertificateRequestDialog(QWidget* parent) {
    CAddSslCertificateDialog dialog(parent);
    dialog.m_Mode = CAddSslCertificateDialog::kRequestMode;
    dialog.exec();
}

bool RunSelfSignedCertificateDialog(TString& name, plib::FileUtil::CTempFile& file, QWidget* parent) {
    CAddSslCertificateDialog dialog(parent);
    // Must come before exec, because OnInitDialog picks the visible fields by the mode.
    dialog.m_Mode = CAddSslCertificateDialog::kSelfSignedMode;
    if (dialog.exec() != QDialog::Accepted) return false;
    // The dialog is local, so name and file have to be taken before it goes. The caller's own
    // CTempFile is replaced here, whereas ImportSslCertificate writes into the one it is given.
    name = dialog.m_CertificateName;
    file = dialog.m_CertificateFile;
    return true;
}

// ---- the task dialog and the import -------------------------------------------------

bool RunSslCertificateTaskDialog(TString& name, plib::FileUtil::CTempFile& file) {
    // The actions for the key file and the signing request answer false and keep this dialog up,
    // so a user can make a key and then a request with it without starting again. The other two
    // answer true once name and file are filled, which ends the dialog.
    plib::CTaskDialog dialog;
    dialog.SetMainInstruction(Tr(u"SSL certificate generation / import"))
        .AddButton(Tr(u"Generate private key file\nCreate an RSA private key file that is used to generate a CSR."),
                   false, false, [](QWidget*) { return GenerateRsaKeyFile(); })
        .AddButton(Tr(u"Generate CSR\nCreate a certificate signing request to be submitted to a certificate "
                      u"authority."),
                   false, false,
                   [](QWidget* owner) {
                       RunCertificateRequestDialog(owner);
                       return false;
                   })
        .AddButton(Tr(u"Import a certificate\nImport a security certificate."), false, false,
                   [&name, &file](QWidget*) { return ImportSslCertificate(name, file); })
        .AddButton(Tr(u"Create a self-signed certificate\nCreate a self-signed, untrusted certificate for testing "
                      u"purposes."),
                   false, false,
                   [&name, &file](QWidget* owner) { return RunSelfSignedCertificateDialog(name, file, owner); })
        .AddCancelButton(Tr(u"Cancel"));
    // Buttons count from 0 in the order they were added: 2 is the import, 3 the self-signed
    // certificate. Adding or moving a button above means changing these numbers.
    const int chosen = dialog.DoModal();
    return chosen == 2 || chosen == 3;
}

bool GenerateRsaKeyFile() {
    const std::vector<QString> paths =
        BrowseForFiles(false, QTr(u"RSA Key files (*.key)"), QStringLiteral("*.key"), nullptr);
    if (paths.empty()) return false;
    std::string error;
    bool made;
    {
        CWaitCursor wait;
        made = certcrypto::GenerateRsaKeyFile(FromQString(paths.front()).ToNarrow(), error);
    }
    if (!made) ShowWarning(Tr(u"Could not generate the private key file."), TString::FromUtf8(error));
    return false;
}

// Serves as the action of the import form's OK button, so a false keeps the form open with what
// was typed. out is overwritten on each try, also by a failed one, and its Result must be looked
// at before the rest is used.
bool CheckSslCertificateImport(const TString& certificatePath, const TString& keyPath, const TString& password,
                               certcrypto::CImport& out) {
    {
        CWaitCursor wait;
        out = certcrypto::ImportCertificate(certificatePath.ToNarrow(), keyPath.ToNarrow(), password);
    }
    using certcrypto::EImportResult;
    const TString details = TString::FromUtf8(out.Details);
    TString content;
    // Each case that breaks out of the switch has set content for the shared warning at the end; a
    // new result without a case of its own would show a warning with no explanation.
    switch (out.Result) {
    case EImportResult::Ok:
        return true;
    // No warning dialog for this result: the certificate field is added with allowEmpty off, and
    // that check has a balloon of its own.
    case EImportResult::NoCertificatePath:
        return false;
    case EImportResult::Mismatch:
        ShowWarning(Tr(u"Could not import certificate"), Tr(u"The certificate file doesn't match the private key file."),
                    details, 400);
        return false;
    case EImportResult::NotAKey:
        content = TranslateFormat(TString(u"%s is not a valid RSA private key file."), keyPath);
        break;
    case EImportResult::NotACertificate:
        content = TranslateFormat(TString(u"%s is not a valid X509 certificate file."), certificatePath);
        break;
    case EImportResult::InvalidPassword:
        content = TranslateFormat(TString(u"Invalid private key password for %s."), certificatePath);
        break;
    case EImportResult::Pkcs12NoKey:
        content = TranslateFormat(TString(u"%s is not a valid PKCS12 file: private key not found."), certificatePath);
        break;
    case EImportResult::Pkcs12NoCertificate:
        content =
            TranslateFormat(TString(u"%s is not a valid PKCS12 file: client certificate not found."), certificatePath);
        break;
    }
    ShowWarning(Tr(u"Could not import certificate"), content, details);
    return false;
}

// Runs the form, whose OK action fills imported, then writes the result into file. The caller must
// pass a valid temporary file, since its path is the target; name is set last, so a failed write
// leaves it unchanged.
bool ImportSslCertificate(TString& name, plib::FileUtil::CTempFile& file) {
    TString certificatePath, keyPath, password;
    certcrypto::CImport imported;
    plib::CTaskDialog form;
    // Takes the text straight from the edits, by their order in the form: 0 is the certificate, 1
    // the key, 2 the password. A new field must go after these or the numbers change. A position
    // without an edit gives empty text.
    auto fieldText = [&form](size_t index) {
        auto& fields = form.GetDescription().editFields;
        return index < fields.size() && fields[index].editControl ? FromQString(fields[index].editControl->text()) : TString();
    };
    form.SetMainInstruction(Tr(u"SSL Certificate import")).SetWidth(350);
    AddFileField(form, Tr(u"Certificate / PKCS12 file:"), &certificatePath, Tr(u"Certificate or PCKS12 files"),
                 QStringLiteral("*.crt *.pfx *.p12"), true, true, false);
    AddFileField(form, Tr(u"Private key file (optional):"), &keyPath, Tr(u"Private key files"), QStringLiteral("*.key"),
                 true, true, true);
    form.AddPasswordField(Tr(u"Private key password (optional):"), &password)
        .AddDefaultButton(Tr(u"OK"),
                          [&](QWidget*) {
                              return CheckSslCertificateImport(fieldText(0), fieldText(1), fieldText(2), imported);
                          })
        .AddCancelButton(Tr(u"Cancel"));
    const int chosen = form.DoModal();
    // The password is not kept past the form.
    password = TString();
    if (chosen != 0 || imported.Result != certcrypto::EImportResult::Ok) return false;
    std::string error;
    if (!file.IsValid() || !certcrypto::WritePrivateFile(file.GetPath().ToNarrow(), imported.Text, error)) {
        ShowWarning(Tr(u"Could not import certificate"), TString::FromUtf8(error));
        return false;
    }
    name = TString(u"SSL_") + imported.CommonName;
    return true;
}

// ---- file fields ---------------------------------------------------------------------

QString AddDefaultExtension(const QString& path, const QString& pattern) {
    // In "*.crt *.pfx *.p12" the first dot is at 1, the rest is "crt *.pfx *.p12", and the part
    // before the first space gives "crt"; the path "server" becomes "server.crt". A pattern such
    // as "*.*" yields "*" and adds nothing.
    const qsizetype dot = pattern.indexOf(QLatin1Char('.'));
    if (dot < 0) return path;
    const QString extension = pattern.mid(dot + 1).section(QLatin1Char(' '), 0, 0);
    if (extension.isEmpty() || extension.contains(QLatin1Char('*'))) return path;
    // Any suffix counts, not just the pattern's: "server.pem" stays as it is.
    if (!QFileInfo(path).suffix().isEmpty()) return path;
    return path + QLatin1Char('.') + extension;
}

std::vector<QString> BrowseForFiles(bool open, const QString& description, const QString& pattern, QWidget* parent) {
    QFileDialog dialog(parent);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    // A description that already has its pattern, like "RSA Key files (*.key)", is used as it is;
    // "Private key files" becomes "Private key files (*.key)".
    const QString first = description.contains(QLatin1Char('(')) ? description : description + " (" + pattern + ")";
    const QString all = QTr(u"All files") + QStringLiteral(" (*)");
    dialog.setNameFilters({first, all});
    std::vector<QString> paths;
    if (dialog.exec() != QDialog::Accepted) return paths;
    // The extension is added only when saving under the first filter; under "All files" the typed
    // name is kept, which lets a user save a file without one.
    const bool underFirst = dialog.selectedNameFilter() == first;
    for (const QString& path : dialog.selectedFiles())
        paths.push_back(!open && underFirst ? AddDefaultExtension(path, pattern) : path);
    return paths;
}

// The two callbacks run later, while the form is up, so they hold copies of the settings instead
// of references to these parameters. target is a plain pointer and must live as long as the form
// is in use.
void AddFileField(plib::CTaskDialog& form, const TString& label, TString* target, const TString& description,
                  const QString& pattern, bool open, bool complainIfMissing, bool allowEmpty) {
    form.AddEditField(
        label, target, TString(u"..."),
        [complainIfMissing, allowEmpty](QWidget*, QLineEdit* edit) {
            return ValidateFileName(edit, complainIfMissing, allowEmpty);
        },
        [open, description, pattern](QWidget*, QLineEdit* edit) {
            return BrowseFileIntoEdit(open, edit, description, pattern);
        });
}

bool BrowseFileIntoEdit(bool open, QLineEdit* edit, const TString& description, const QString& pattern) {
    if (!edit) return false;
    const std::vector<QString> paths = BrowseForFiles(open, ToQString(description), pattern, edit->parentWidget());
    if (paths.empty()) return false;
    edit->setText(paths.front());
    return true;
}

// A folder counts as a missing file. Without complainIfMissing such a name still fails, only
// without a balloon.
bool ValidateFileName(QLineEdit* edit, bool complainIfMissing, bool allowEmpty) {
    if (!edit) return false;
    const QString text = edit->text();
    const QFileInfo info(text);
    if (!text.isEmpty() && info.exists() && !info.isDir()) return true;
    if (text.isEmpty()) {
        if (allowEmpty) return true;
        plib::ShowBalloonMessage(edit, Tr(u"Please specify a file name."), TString(), plib::MB_ICONWARNING);
        return false;
    }
    if (complainIfMissing)
        plib::ShowBalloonMessage(edit, Tr(u"File does not exist."), TString(), plib::MB_ICONWARNING);
    return false;
}
