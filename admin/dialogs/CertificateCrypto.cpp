/*
 * Makes RSA keys, self-signed certificates and signing requests with OpenSSL, and turns a
 * certificate and key picked by the user into one PEM text. The functions that create or import
 * first clear OpenSSL's error queue, so that the messages gathered by Failure and LibraryErrors
 * belong to the current call. OpenSSL objects are held in Ptr, which frees them on each early
 * return. Strings that carry a key or password are passed to Wipe when they are done with, and key
 * files go out through WritePrivateFile. Creation reports failure by false and an error text,
 * import by the Result and Details of a CImport.
 */
#include "admin/dialogs/CertificateCrypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

using plib::TString;

namespace certcrypto {

namespace {

// Files a user picks are small; anything larger is not a certificate.
constexpr size_t kMaxFileBytes = 1 << 20;

// One deleter with an overload per OpenSSL type, so Ptr<T> picks the matching free function at
// compile time. A new type needs its own overload here before Ptr can hold it.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    // Frees the certificates in the stack as well as the stack, so none of them may have another
    // owner.
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Joins the queued OpenSSL errors, oldest first, one per line. ERR_get_error removes what it
// returns, so a second call straight after gives an empty text.
std::string LibraryErrors() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof buffer);
        if (!text.empty()) text += "\n";
        text += buffer;
    }
    return text;
}

// Must run before anything else clears or drains the error queue; with an empty queue the result
// is just the given text.
std::string Failure(const char* what) {
    std::string text = what;
    const std::string errors = LibraryErrors();
    if (!errors.empty()) text += "\n" + errors;
    return text;
}

// The file's bytes; false with the system's reason.
bool ReadSmallFile(const std::string& path, std::string& bytes, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    bytes.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came; the file position is unchanged,
            // so the read is simply repeated.
            if (errno == EINTR) continue;
            // The reason is taken before close, which may change errno.
            error = path + ": " + std::strerror(errno);
            ::close(fd);
            Wipe(bytes);
            return false;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        // Checked after each chunk, so a file of exactly 1048576 bytes passes and one byte more is
        // refused. The limit also keeps the sizes well within the int that BIO_new_mem_buf takes.
        if (bytes.size() > kMaxFileBytes) {
            error = path + ": the file is too large";
            ::close(fd);
            Wipe(bytes);
            return false;
        }
    }
    // The stack buffer may still hold key bytes. OPENSSL_cleanse is used because a compiler may
    // drop a plain memset on a buffer that is not read again.
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    return true;
}

}  // namespace

// Writes the bytes to a file that its owner alone can read and write. O_NOFOLLOW makes open fail
// if the last path component is a symbolic link. An existing file is emptied at once, so after a
// later failure its old content is gone and the new content may be partial.
bool WritePrivateFile(const std::string& path, const std::string& bytes, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // The mode given to open applies just to a file it creates. This narrows an existing file, say
    // one with 0644, before the first byte is written.
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done: of 3000 bytes with
    // 1000 accepted, the next call offers 2000.
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // A write that returns 0 need not set errno, so EIO stands in when there is no reason to show.
    if (!ok) error = path + ": " + std::strerror(errno ? errno : EIO);
    // Some file systems report a failed write only at close. An earlier error keeps its own
    // message.
    if (::close(fd) != 0 && ok) {
        error = path + ": " + std::strerror(errno);
        ok = false;
    }
    return ok;
}

namespace {

// The text a memory BIO holds; the BIO of a key is a secure one, wiped on free.
std::string BioText(BIO* bio) {
    // The data stays owned by the BIO, so it is copied out before the BIO is freed. For a key, the
    // caller has to wipe the copy.
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Passing no cipher writes the key unencrypted, so the text must be wiped after use. An empty
// string means failure.
std::string KeyPem(EVP_PKEY* key) {
    Ptr<BIO> bio(BIO_new(BIO_s_secmem()));
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) return std::string();
    return BioText(bio.get());
}

std::string CertificatePem(X509* certificate) {
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), certificate)) return std::string();
    return BioText(bio.get());
}

// Adds the fields in the order of the subject, each as a separate component at the end of the name
// (-1, 0). The library checks the values: "DEU" for C is longer than the two characters allowed,
// so the error starts with "C=DEU" and null is returned.
Ptr<X509_NAME> BuildName(const CSubject& subject, std::string& error) {
    Ptr<X509_NAME> name(X509_NAME_new());
    if (!name) {
        error = Failure("X509_NAME_new");
        return nullptr;
    }
    for (const CSubjectField& field : subject) {
        // An empty part is not entered (an empty attribute is no attribute).
        if (field.Value.IsEmpty()) continue;
        const std::string value = field.Value.ToNarrow();
        if (!X509_NAME_add_entry_by_txt(name.get(), field.Key.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value.data()),
                                        static_cast<int>(value.size()), -1, 0)) {
            error = Failure((field.Key + "=" + value).c_str());
            return nullptr;
        }
    }
    return name;
}

Ptr<EVP_PKEY> NewRsaKey(std::string& error) {
    Ptr<EVP_PKEY> key(EVP_RSA_gen(static_cast<unsigned>(kRsaBits)));
    if (!key) error = Failure("RSA key generation failed");
    return key;
}

// Hands the password to the library; a key that needs one and gets none fails.
int PasswordCallback(char* buffer, int size, int, void* data) {
    const auto* password = static_cast<const std::string*>(data);
    if (!password || password->empty() || size <= 0) return 0;
    // The copy is limited to the library's buffer and gets no terminator; the returned count tells
    // the length.
    const int n = static_cast<int>(std::min(password->size(), static_cast<size_t>(size)));
    std::memcpy(buffer, password->data(), static_cast<size_t>(n));
    return n;
}

// Tries PEM first, then DER. The password serves the PEM form alone, as the DER call takes none.
// If both fail, the errors of both attempts are left in the queue for the caller to report.
Ptr<EVP_PKEY> ReadKey(const std::string& bytes, const std::string& password) {
    Ptr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return nullptr;
    // With no callback and no user data OpenSSL would ask for the password on the terminal, so a
    // callback is passed even when the password is empty.
    Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &PasswordCallback,
                                              const_cast<std::string*>(&password)));
    if (key) return key;
    // The PEM attempt has consumed the first BIO, so DER needs a fresh one over the same bytes.
    Ptr<BIO> der(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (der) key.reset(d2i_PrivateKey_bio(der.get(), nullptr));
    return key;
}

// Works like ReadKey. The PEM reader skips blocks of other kinds, so a file with a key ahead of
// its certificate is accepted, and the first certificate is taken.
Ptr<X509> ReadCertificate(const std::string& bytes) {
    Ptr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return nullptr;
    Ptr<X509> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (certificate) return certificate;
    Ptr<BIO> der(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (der) certificate.reset(d2i_X509_bio(der.get(), nullptr));
    return certificate;
}

TString CommonNameOf(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    // With a null buffer the call returns just the length, or a negative value when there is no
    // common name.
    const int length = subject ? X509_NAME_get_text_by_NID(subject, NID_commonName, nullptr, 0) : -1;
    if (length < 0) return TString();
    // One more byte is needed for the terminator the library writes: "example.org" takes 12 bytes
    // and is then cut back to 11.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    X509_NAME_get_text_by_NID(subject, NID_commonName, text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return TString::FromUtf8(text);
}

std::string RsaModulus(EVP_PKEY* key) {
    // Must start as null, which makes the library allocate the number; Ptr then takes it over.
    BIGNUM* raw = nullptr;
    if (!key || !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw)) return "(not an RSA key)";
    Ptr<BIGNUM> n(raw);
    char* hex = BN_bn2hex(n.get());
    std::string text = hex ? hex : "";
    OPENSSL_free(hex);
    return text;
}

// Keys restricted to RSA-PSS have an id of their own and do not count as RSA here.
bool IsRsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

}  // namespace

// Overwrites the bytes the string holds at the time of the call, so it has to run before the
// string is cleared or reassigned.
void Wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

CImport::CImport(CImport&& other) noexcept
    : Result(other.Result), Text(std::move(other.Text)), CommonName(other.CommonName), Details(std::move(other.Details)) {
    // A moved-from string has an unspecified value; clearing makes sure the source no longer
    // presents the key.
    other.Text.clear();
}
CImport& CImport::operator=(CImport&& other) noexcept {
    // Without this test, assigning an object to itself would wipe the text it is meant to keep.
    if (this != &other) {
        Wipe(Text);
        Result = other.Result;
        Text = std::move(other.Text);
        other.Text.clear();
        CommonName = other.CommonName;
        Details = std::move(other.Details);
    }
    return *this;
}
CImport::~CImport() { Wipe(Text); }

// "*.example.org" passes, "a/b" and "host:21" do not. An empty name passes too, so CheckSubject
// tests for that first. Going by length rather than up to a terminator lets the loop find an
// embedded null character.
bool IsUsableCommonName(const TString& commonName) {
    const char16_t* text = commonName.GetBuffer();
    for (int i = 0; i < commonName.GetLength(); ++i) {
        const char16_t c = text[i];
        if (c == u'/' || c == u'\\' || c == u':' || c == u'\0') return false;
    }
    return true;
}

// The first field with the key wins; a missing field and an empty one both give an empty text.
TString FieldValue(const CSubject& subject, const char* key) {
    for (const CSubjectField& field : subject)
        if (field.Key == key) return field.Value;
    return TString();
}

// Reports the first problem found, in this order. The country must be two characters long: "DE"
// passes, while "DEU" or a missing C gives BadCountry. A validity is required just for a
// self-signed certificate, and here it only has to be non-empty.
ESubjectCheck CheckSubject(const CSubject& subject, const TString& validity, bool selfSigned) {
    const TString commonName = FieldValue(subject, "CN");
    if (commonName.IsEmpty()) return ESubjectCheck::NoCommonName;
    if (!IsUsableCommonName(commonName)) return ESubjectCheck::BadCommonName;
    if (FieldValue(subject, "C").GetLength() != 2) return ESubjectCheck::BadCountry;
    if (selfSigned && validity.IsEmpty()) return ESubjectCheck::NoValidity;
    return ESubjectCheck::Ok;
}

bool CreateSelfSignedCertificate(const CSubject& subject, int days, const std::string& path, std::string& error) {
    ERR_clear_error();
    Ptr<X509_NAME> name = BuildName(subject, error);
    if (!name) return false;
    Ptr<EVP_PKEY> key = NewRsaKey(error);
    if (!key) return false;
    Ptr<X509> certificate(X509_new());
    Ptr<BIGNUM> serial(BN_new());
    // The value 2 stands for X.509 version 3. The serial has at most 127 random bits, so it fits
    // in 16 bytes as a positive number. Issuer and subject are the same name, and the validity
    // runs from now for the given days. Signing comes last because the signature covers all the
    // other fields; a change after it would make the certificate invalid.
    bool ok = certificate && serial && X509_set_version(certificate.get(), 2) &&
              BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) &&
              X509_set_subject_name(certificate.get(), name.get()) &&
              X509_set_issuer_name(certificate.get(), name.get()) &&
              X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) &&
              X509_time_adj_ex(X509_getm_notAfter(certificate.get()), days, 0, nullptr) &&
              X509_set_pubkey(certificate.get(), key.get()) &&
              X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        error = Failure("The certificate could not be made");
        return false;
    }
    std::string pem = KeyPem(key.get());
    const std::string certificatePem = CertificatePem(certificate.get());
    if (pem.empty() || certificatePem.empty()) {
        Wipe(pem);
        error = Failure("The certificate could not be encoded");
        return false;
    }
    // Key first, then certificate, the same order ImportCertificate gives its Text.
    pem += certificatePem;
    ok = WritePrivateFile(path, pem, error);
    Wipe(pem);
    return ok;
}

// Signs a request with the key already stored at keyPath, which is only read. The key is loaded
// with an empty password, so it has to be an unencrypted one, such as GenerateRsaKeyFile writes.
// requestPem is set on success alone.
bool CreateCertificateRequest(const CSubject& subject, const std::string& keyPath, std::string& requestPem,
                              std::string& error) {
    ERR_clear_error();
    std::string bytes;
    if (!ReadSmallFile(keyPath, bytes, error)) return false;
    Ptr<EVP_PKEY> key = ReadKey(bytes, std::string());
    Wipe(bytes);
    if (!key) {
        error = Failure((keyPath + ": no private key could be read").c_str());
        return false;
    }
    Ptr<X509_NAME> name = BuildName(subject, error);
    if (!name) return false;
    Ptr<X509_REQ> request(X509_REQ_new());
    // Version 0 denotes version 1 of the request format. The signature comes after the name and
    // public key, which it covers.
    bool ok = request && X509_REQ_set_version(request.get(), 0) && X509_REQ_set_subject_name(request.get(), name.get()) &&
              X509_REQ_set_pubkey(request.get(), key.get()) && X509_REQ_sign(request.get(), key.get(), EVP_sha256()) > 0;
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    ok = ok && bio && PEM_write_bio_X509_REQ(bio.get(), request.get());
    if (!ok) {
        error = Failure("The certificate signing request could not be made");
        return false;
    }
    requestPem = BioText(bio.get());
    return true;
}

bool GenerateRsaKeyFile(const std::string& path, std::string& error) {
    ERR_clear_error();
    Ptr<EVP_PKEY> key = NewRsaKey(error);
    if (!key) return false;
    std::string pem = KeyPem(key.get());
    if (pem.empty()) {
        error = Failure("The key could not be encoded");
        return false;
    }
    const bool ok = WritePrivateFile(path, pem, error);
    Wipe(pem);
    return ok;
}

// With a key path, reads the key and certificate from two files, and the password opens the key.
// Without one, certificatePath must be a PKCS#12 container that holds both. An empty
// certificatePath returns a default CImport. On success Text holds the unencrypted key followed by
// the certificate.
CImport ImportCertificate(const std::string& certificatePath, const std::string& keyPath, const TString& password) {
    CImport out;
    if (certificatePath.empty()) return out;
    ERR_clear_error();
    std::string pass = password.ToNarrow();
    std::string certificateBytes, error;
    Ptr<EVP_PKEY> key;
    Ptr<X509> certificate;
    if (!keyPath.empty()) {
        std::string keyBytes;
        if (ReadSmallFile(keyPath, keyBytes, error)) key = ReadKey(keyBytes, pass);
        Wipe(keyBytes);
        // The key is judged before the certificate is read, so two bad files give NotAKey. A
        // readable key of another type than RSA ends here as well.
        if (!key || !IsRsa(key.get())) {
            out.Result = EImportResult::NotAKey;
            // A reason from reading the file goes first; otherwise OpenSSL's messages tell why the
            // content could not be parsed.
            out.Details = error.empty() ? LibraryErrors() : error;
            Wipe(pass);
            return out;
        }
        if (ReadSmallFile(certificatePath, certificateBytes, error)) certificate = ReadCertificate(certificateBytes);
        if (!certificate) {
            out.Result = EImportResult::NotACertificate;
            out.Details = error.empty() ? LibraryErrors() : error;
            Wipe(pass);
            return out;
        }
        if (X509_check_private_key(certificate.get(), key.get()) != 1) {
            // Details shows both moduli for comparison instead of the library's message, so the
            // queued error is dropped.
            ERR_clear_error();
            out.Result = EImportResult::Mismatch;
            out.Details = "Private key\n" + RsaModulus(key.get()) + "\n\nCertificate\n" +
                          RsaModulus(X509_get0_pubkey(certificate.get()));
            Wipe(pass);
            return out;
        }
    } else {
        Ptr<PKCS12> p12;
        if (ReadSmallFile(certificatePath, certificateBytes, error)) {
            Ptr<BIO> bio(BIO_new_mem_buf(certificateBytes.data(), static_cast<int>(certificateBytes.size())));
            if (bio) p12.reset(d2i_PKCS12_bio(bio.get(), nullptr));
        }
        // An unreadable file and one that is not PKCS#12 give the same result as a container
        // without a key; Details tells them apart.
        if (!p12) {
            out.Result = EImportResult::Pkcs12NoKey;
            out.Details = error.empty() ? LibraryErrors() : error;
            Wipe(pass);
            return out;
        }
        // An empty password may have been given as none at all.
        const char* given = pass.c_str();
        // Checking the MAC first lets a wrong password be told from a container that lacks a key.
        // Without a MAC this step is skipped, and a wrong password shows up only when PKCS12_parse
        // fails.
        if (PKCS12_mac_present(p12.get())) {
            bool verified = PKCS12_verify_mac(p12.get(), given, static_cast<int>(pass.size())) == 1;
            // PKCS#12 encodes an empty password as two zero bytes and an absent one as nothing, so
            // their MACs differ. If the absent form matches, null must also go to PKCS12_parse.
            if (!verified && pass.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
                verified = true;
                given = nullptr;
            }
            if (!verified) {
                out.Result = EImportResult::InvalidPassword;
                out.Details = LibraryErrors();
                Wipe(pass);
                return out;
            }
        }
        EVP_PKEY* rawKey = nullptr;
        X509* rawCertificate = nullptr;
        STACK_OF(X509)* chain = nullptr;
        const bool parsed = PKCS12_parse(p12.get(), given, &rawKey, &rawCertificate, &chain) == 1;
        // The raw pointers get owners before the result is looked at, so each return below frees
        // them. Further certificates in the chain are released and do not enter Text.
        key.reset(rawKey);
        certificate.reset(rawCertificate);
        Ptr<STACK_OF(X509)> chainOwner(chain);
        if (!parsed || !key) {
            out.Result = EImportResult::Pkcs12NoKey;
            out.Details = LibraryErrors();
            Wipe(pass);
            return out;
        }
        // The library returns the certificate that belongs to the key, so a container with just
        // unrelated certificates ends here.
        if (!certificate) {
            out.Result = EImportResult::Pkcs12NoCertificate;
            out.Details = LibraryErrors();
            Wipe(pass);
            return out;
        }
    }
    Wipe(pass);
    // For PKCS#12 these bytes include the private key.
    Wipe(certificateBytes);
    out.Text = KeyPem(key.get());
    out.Text += CertificatePem(certificate.get());
    out.CommonName = CommonNameOf(certificate.get());
    out.Result = EImportResult::Ok;
    return out;
}

// Cuts out the first certificate with its markers and a final newline, leaving out a key that
// stands before it. With the begin marker at 100 and the 25-character end marker at 900, it takes
// 900 + 25 - 100 = 825 characters. If either marker is missing the result is empty.
std::string FirstCertificateBlock(const std::string& pem) {
    static const std::string begin = "-----BEGIN CERTIFICATE-----";
    static const std::string end = "-----END CERTIFICATE-----";
    const size_t from = pem.find(begin);
    if (from == std::string::npos) return std::string();
    // Searching from behind the begin marker ignores an end marker that stands earlier in the
    // text.
    const size_t to = pem.find(end, from + begin.size());
    if (to == std::string::npos) return std::string();
    return pem.substr(from, to + end.size() - from) + "\n";
}

}  // namespace certcrypto
