#pragma once
// A secret kept encrypted and authenticated under keys that exist only in
// this process: HMAC-SHA1 tag (20 bytes), IV (8), Blowfish-CBC of the plain
// bytes with 1 to 8 bytes of padding. The plain form exists only on demand.
#include "runtime/NoCrtOpCx.h"
#include "runtime/NoCrtRandom.h"

class CryptBlock : public virtual NoCrtAllocFail {
public:
    static constexpr uint32_t kTagSize = 20;
    static constexpr uint32_t kIvSize = 8;
    static constexpr uint32_t kHeader = kTagSize + kIvSize;
    static constexpr uint32_t kKeySize = 16;

    CryptBlock();
    CryptBlock(const CryptBlock&) = delete;
    virtual ~CryptBlock() = default;

    virtual const unsigned char* CipherKey() const = 0;
    virtual const unsigned char* MacKey() const = 0;

    bool SetCryptFromPlain(NoCrtOpCx& cx);
    bool SetPlainFromCrypt(NoCrtOpCx& cx);
    // Whether the secret equals `count` bytes of data; the plain form is
    // wiped again afterwards. A count of 0 never matches.
    bool Compare(uint32_t count, NoCrtOpCx& cx, const void* data, bool& equal);
    // Whether the protected form decrypts and passes its integrity check.
    bool Verify();
    bool IsEmpty() const { return crypt_.af_ == 0 && crypt_.size() == 0; }
    static bool IsEmpty(const CryptBlock* block) { return !block || block->IsEmpty(); }

    datavect<unsigned char>& Plain() { return plain_; }
    datavect<unsigned char>& Crypt() { return crypt_; }
    const datavect<unsigned char>& Crypt() const { return crypt_; }
    void ClearPlain() { plain_.resize(0); }

    CryptBlock& operator=(const CryptBlock& other);

protected:
    datavect<unsigned char> crypt_;
    datavect<unsigned char> plain_;
    datavect<unsigned char> spare1_;
    datavect<unsigned char> spare2_;
};

class RandomCryptBlock : public CryptBlock {
public:
    RandomCryptBlock();
    RandomCryptBlock(const RandomCryptBlock&) = delete;

    const unsigned char* CipherKey() const override { return cipherKey_.data(); }
    const unsigned char* MacKey() const override { return macKey_.data(); }

    // Draws both keys once; a second call only warns.
    bool GenerateKeys(NoCrtOpCx& cx);
    bool KeysGenerated() const { return keysGenerated_; }

    RandomCryptBlock& operator=(const RandomCryptBlock& other);

private:
    bool keysGenerated_ = false;
    datavect<unsigned char> cipherKey_;
    datavect<unsigned char> macKey_;
};
