/*
 * Keeps a secret as tag, IV and ciphertext in one buffer and turns it back into plain bytes on
 * request. Encryption fills the buffer behind the header and computes the tag last; decryption
 * checks the tag first and only then touches the cipher. The keys come from the derived class
 * through virtual calls, and RandomCryptBlock draws them at random, so GenerateKeys belongs before
 * the first encryption. Allocation failures are carried in af_, other errors go to the context.
 */
#include "runtime/CryptBlock.h"

#include <cryptopp/blowfish.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

namespace {

void Tag(const unsigned char* key, const unsigned char* data, size_t n, unsigned char out[20]) {
    CryptoPP::HMAC<CryptoPP::SHA1> mac(key, CryptBlock::kKeySize);
    mac.CalculateDigest(out, data, n);
}

}  // namespace

CryptBlock::CryptBlock() {
    crypt_.set_wipe(RandomWipe);
    plain_.set_wipe(RandomWipe);
}

// Encrypts what the caller put into plain_, which stays in place until ClearPlain or another call
// drops it.
bool CryptBlock::SetCryptFromPlain(NoCrtOpCx& cx) {
    uint32_t plainLen = plain_.size();
    // Padding is always added, so its length can be read back without doubt: 13 bytes become 16
    // with pad 3, and 16 become 24 with pad 8.
    uint32_t padded = (plainLen / 8) * 8 + 8;
    unsigned char pad = static_cast<unsigned char>(padded - plainLen);
    crypt_.resize(0);
    crypt_.resize(padded + kHeader);
    af_ = crypt_.af_;
    if (af_) {
        cx.AddError("Allocation failed");
        return false;
    }
    unsigned char* c = crypt_.data();
    // A fresh IV for each encryption keeps equal secrets from giving equal ciphertext.
    if (!NoCrtRandom::GenRandom(kIvSize, cx, c + kTagSize)) return false;
    if (plainLen) memcpy(c + kHeader, plain_.data(), plainLen);
    memset(c + kHeader + plainLen, pad, pad);
    CryptoPP::CBC_Mode<CryptoPP::Blowfish>::Encryption enc(CipherKey(), kKeySize, c + kTagSize);
    enc.ProcessData(c + kHeader, c + kHeader, padded);
    // Must follow the encryption, since it covers IV and ciphertext. The tag's own 20 bytes at the
    // front are not part of it.
    Tag(MacKey(), c + kTagSize, padded + kIvSize, c);
    return true;
}

bool CryptBlock::SetPlainFromCrypt(NoCrtOpCx& cx) {
    uint32_t len = crypt_.size();
    if (len < kHeader + 8) {
        cx.AddError("CryptBlock::SetPlainFromCrypt(): Encrypted data too short");
        return false;
    }
    // The 28-byte header leaves 4 modulo 8, so a valid length does too: 28 + 16 = 44, and 44 - 4 =
    // 40.
    if ((len - 4) % 8 != 0) {
        cx.AddError("CryptBlock::SetPlainFromCrypt(): Ciphertext not a multiple of block size");
        return false;
    }
    const unsigned char* c = crypt_.data();
    unsigned char tag[kTagSize];
    Tag(MacKey(), c + kTagSize, len - kTagSize, tag);
    // Compared without an early exit, so timing does not show how many bytes matched.
    bool same = CryptoPP::VerifyBufsEqual(tag, c, kTagSize);
    explicit_bzero(tag, sizeof(tag));
    if (!same) {
        cx.AddError("CryptBlock::SetPlainFromCrypt(): Integrity check failed");
        return false;
    }
    uint32_t n = len - kHeader;
    plain_.resize(0);
    plain_.resize(n);
    af_ = plain_.af_;
    if (af_) {
        cx.AddError("Allocation failed");
        return false;
    }
    unsigned char* p = plain_.data();
    CryptoPP::CBC_Mode<CryptoPP::Blowfish>::Decryption dec(CipherKey(), kKeySize, c + kTagSize);
    dec.ProcessData(p, c + kHeader, n);
    uint32_t pad = p[n - 1];
    if (pad > n) {
        cx.AddError("CryptBlock::SetPlainFromCrypt(): Invalid padding length");
        return false;
    }
    // Overwrites the padding before the vector is shortened to the real length, for example from
    // 16 to 13 bytes with pad 3.
    if (!NoCrtRandom::GenRandom(pad, cx, p + n - pad)) return false;
    plain_.resize(n - pad);
    return true;
}

// The return value tells whether the check could be made, and equal holds its result; equal is not
// set when decryption fails. An empty block is a successful "not equal".
bool CryptBlock::Compare(uint32_t count, NoCrtOpCx& cx, const void* data, bool& equal) {
    if (crypt_.size() == 0) {
        equal = false;
        return true;
    }
    if (!SetPlainFromCrypt(cx)) return false;
    // The lengths are tested first, so data is read only when both sides have the same nonzero
    // size.
    equal = count != 0 && count == plain_.size() && CryptoPP::VerifyBufsEqual(plain_.data(),
                                                                               static_cast<const CryptoPP::byte*>(data), count);
    plain_.resize(0);
    return true;
}

// An empty block passes. Error texts go to a local context and are dropped, and plain bytes held
// before the call are lost.
bool CryptBlock::Verify() {
    if (crypt_.size() == 0) return true;
    NoCrtOpCx cx;
    bool ok = SetPlainFromCrypt(cx);
    plain_.resize(0);
    return ok;
}

// Copies the protected form only, never the plain one. That form can be read only under the keys
// it was made with, so a derived class has to bring those over itself.
CryptBlock& CryptBlock::operator=(const CryptBlock& other) {
    if (this == &other || af_) return *this;
    if (other.af_) {
        af_ = other.af_;
        return *this;
    }
    plain_.resize(0);
    crypt_ = other.crypt_;
    crypt_.set_wipe(RandomWipe);
    af_ = crypt_.af_;
    return *this;
}

RandomCryptBlock::RandomCryptBlock() : cipherKey_(kKeySize), macKey_(kKeySize) {
    // The keys are secrets as well: wiped when freed.
    cipherKey_.set_wipe(RandomWipe);
    macKey_.set_wipe(RandomWipe);
    af_ = cipherKey_.af_ ? cipherKey_.af_ : macKey_.af_;
}

// A second draw is refused because data already encrypted would become unreadable. The flag is set
// after both draws succeed, so a failed attempt can be repeated.
bool RandomCryptBlock::GenerateKeys(NoCrtOpCx& cx) {
    if (af_) {
        cx.AddError("Allocation failed");
        return false;
    }
    if (keysGenerated_) {
        cx.AddWarning("Keys already generated");
        return false;
    }
    if (!NoCrtRandom::GenRandom(kKeySize, cx, cipherKey_.data())) return false;
    if (!NoCrtRandom::GenRandom(kKeySize, cx, macKey_.data())) return false;
    keysGenerated_ = true;
    return true;
}

RandomCryptBlock& RandomCryptBlock::operator=(const RandomCryptBlock& other) {
    if (this == &other) return *this;
    // Taken before the base assignment, which may change af_. Keys are copied only when the
    // ciphertext was, so the two stay matched.
    bool bothGood = !af_ && !other.af_;
    CryptBlock::operator=(other);
    if (bothGood && !af_) {
        keysGenerated_ = other.keysGenerated_;
        cipherKey_ = other.cipherKey_;
        macKey_ = other.macKey_;
        cipherKey_.set_wipe(RandomWipe);
        macKey_.set_wipe(RandomWipe);
        if (!af_) af_ = cipherKey_.af_ ? cipherKey_.af_ : macKey_.af_;
    }
    return *this;
}
