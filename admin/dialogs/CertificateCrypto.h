#pragma once
// The certificate work of the SSL dialogs, through libcrypto alone: new RSA
// keys, self-signed certificates, signing requests, and the import of a key
// with its certificate or of a PKCS#12 file. No window, no child process, no
// command text: values and passwords go to the library as they are.
#include <string>
#include <utility>
#include <vector>

#include "platform/core/TString.h"

namespace certcrypto {

// New keys are never shorter.
inline constexpr int kRsaBits = 2048;

// One part of a certificate subject: its key ("CN", "O", ...) and its value.
struct CSubjectField {
    std::string Key;
    plib::TString Value;
};
using CSubject = std::vector<CSubjectField>;

// What the subject fields say before anything is made.
enum class ESubjectCheck { Ok, NoCommonName, BadCommonName, BadCountry, NoValidity };
// selfSigned: the validity is required.
ESubjectCheck CheckSubject(const CSubject& subject, const plib::TString& validity, bool selfSigned);
// The common name names the certificate file on the server: no "/", "\",
// ":" or NUL.
bool IsUsableCommonName(const plib::TString& commonName);
// The value of the field with that key (empty when there is none).
plib::TString FieldValue(const CSubject& subject, const char* key);

// A new key and a self-signed certificate valid for days, written key first
// into the file at path (mode 0600, replaced). False with the library's text.
bool CreateSelfSignedCertificate(const CSubject& subject, int days, const std::string& path, std::string& error);
// A signing request (PEM) for the key in keyPath.
bool CreateCertificateRequest(const CSubject& subject, const std::string& keyPath, std::string& requestPem,
                              std::string& error);
// A new RSA key written as PEM to path (mode 0600).
bool GenerateRsaKeyFile(const std::string& path, std::string& error);

enum class EImportResult {
    Ok, NotAKey, NotACertificate, Mismatch, InvalidPassword, Pkcs12NoKey, Pkcs12NoCertificate, NoCertificatePath
};
struct CImport {
    EImportResult Result = EImportResult::NoCertificatePath;
    // The file to store: the key's PEM block, then the certificate's. Its
    // bytes are wiped when the object goes.
    std::string Text;
    plib::TString CommonName;
    // For the message: the library's errors, or the two public keys of a
    // mismatched pair.
    std::string Details;

    CImport() = default;
    CImport(const CImport&) = delete;
    CImport& operator=(const CImport&) = delete;
    CImport(CImport&& other) noexcept;
    CImport& operator=(CImport&& other) noexcept;
    ~CImport();
};
// With a key path: a PEM (or DER) key of any PEM form, encrypted ones opened
// with the password, and a PEM or DER certificate that belongs to it. Without
// one: a PKCS#12 file. An empty certificate path gives NoCertificatePath.
CImport ImportCertificate(const std::string& certificatePath, const std::string& keyPath, const plib::TString& password);

// The first "CERTIFICATE" block of PEM text, whatever stands before it;
// empty when there is none.
std::string FirstCertificateBlock(const std::string& pem);

// Replaces the content of the file at path; one made here has mode 0600.
bool WritePrivateFile(const std::string& path, const std::string& bytes, std::string& error);

// Overwrites the bytes of a text before it goes.
void Wipe(std::string& text);

}  // namespace certcrypto
