// A host key file as the SFTP server and the key import read it: PEM
// (PKCS #1, PKCS #8, OpenSSH's own form, after other blocks) or the stored
// binary form. A key that loads is written in both forms and read back.
#include <cryptopp/osrng.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ssh/KeyExchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CryptoPP::AutoSeededRandomPool rng;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    SSH::Signer signer;
    try {
        signer.Load(bytes, rng);
    } catch (const std::exception&) {
        return 0;  // not a key: the import says why
    }
    signer.EncodePublicKey();
    signer.KeyBits();
    SSH::Signer stored, pem;
    stored.Load(signer.SaveStored(), rng);
    pem.Load(signer.SavePem(), rng);
    if (stored.EncodePublicKey() != signer.EncodePublicKey() || pem.EncodePublicKey() != signer.EncodePublicKey())
        __builtin_trap();  // a key must read back as itself
    return 0;
}
