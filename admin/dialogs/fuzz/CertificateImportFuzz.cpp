// The import of an SSL certificate: a key file with its certificate file
// (PEM or DER, encrypted keys opened with the password), or a PKCS #12 file.
// The input's first byte picks the form and the password, the next two give
// the length of the certificate file; the key file is the rest.
#include <cstdint>
#include <fstream>
#include <string>

#include "admin/dialogs/CertificateCrypto.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
void WriteFile(const std::string& path, const char* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static WexaFuzz::TempFolder root;
    if (size < 3) return 0;
    const uint8_t form = data[0];
    size_t certificateSize = std::min<size_t>((size_t(data[1]) << 8) | data[2], size - 3);
    const char* certificate = reinterpret_cast<const char*>(data + 3);
    const char* key = certificate + certificateSize;
    const size_t keySize = size - 3 - certificateSize;
    const std::string certificatePath = root.path + "/certificate";
    const std::string keyPath = root.path + "/key";
    WriteFile(certificatePath, certificate, certificateSize);
    WriteFile(keyPath, key, keySize);
    const plib::TString password = (form & 2) ? plib::TString(u"secret") : plib::TString();
    certcrypto::CImport imported = certcrypto::ImportCertificate(certificatePath, (form & 1) ? keyPath : std::string(), password);
    if (imported.Result == certcrypto::EImportResult::Ok) {
        // What is stored must hold the certificate the import found.
        if (certcrypto::FirstCertificateBlock(imported.Text).empty()) __builtin_trap();
        imported.CommonName.ToNarrow();
        certcrypto::IsUsableCommonName(imported.CommonName);
    }
    certcrypto::FirstCertificateBlock(std::string(certificate, certificateSize));
    return 0;
}
