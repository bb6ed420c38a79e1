#pragma once
// Diffie-Hellman key exchange (RFC 4253 section 8, RFC 4419 group exchange)
// with SHA-1, and the host key that signs the exchange hash.
#include <cryptopp/cryptlib.h>
#include <cryptopp/integer.h>
#include <cryptopp/rsa.h>
#include <cryptopp/secblock.h>

#include <memory>
#include <string>

#include "ssh/Transport.h"

namespace SSH {

// Where handlers write whole messages.
class PacketSink {
public:
    virtual ~PacketSink() = default;
    virtual void SendPayload(const std::string& payload) = 0;
};

class KexHandler {
public:
    virtual ~KexHandler() = default;
    virtual std::string GetNames() const = 0;
    virtual int GetSide() const = 0;
    virtual bool UsableForReexchange() const { return true; }
    virtual bool WorksWithoutHostKey() const { return false; }
    virtual void Start(PacketSink& sink) = 0;
    // True once the exchange is complete.
    virtual bool ProcessPacket(CryptoPP::BufferedTransformation& packet, PacketSink& sink) = 0;

    TransportState* transport = nullptr;
};

// The fixed groups: RFC 2409 Oakley group 2 and RFC 3526 group 14.
const CryptoPP::Integer& DhGroup1Prime();
const CryptoPP::Integer& DhGroup14Prime();

class DhKexHandler : public virtual KexHandler {
public:
    std::string GetNames() const override {
        return "diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1";
    }
    bool SelectGroup();
    void SetGroup(const CryptoPP::Integer& p, const CryptoPP::Integer& g);
    CryptoPP::SecByteBlock ComputeExchangeHash(const std::string& hostKeyBlob) const;

protected:
    bool m_groupExchange = false;
    bool m_haveGroup = false;
    bool m_oldRequest = false;
    uint32_t m_min = 1024, m_preferred = 2048, m_max = 8192;
    CryptoPP::Integer m_p, m_g, m_e, m_f;
};

class ServerDhKexHandler : public DhKexHandler {
public:
    int GetSide() const override { return 2; }
    void Start(PacketSink& sink) override;
    bool ProcessPacket(CryptoPP::BufferedTransformation& packet, PacketSink& sink) override;
};

// A host key pair ("ssh-rsa").
class Signer {
public:
    static std::shared_ptr<Signer> Generate(const std::string& algorithm, CryptoPP::RandomNumberGenerator& rng);
    // Reads a PEM RSA private key (PKCS #1 or PKCS #8), or the binary host
    // key file (uint32 0, string algorithm, DER PKCS #8).
    void Load(const std::string& fileBytes, CryptoPP::RandomNumberGenerator& rng);
    // PEM PKCS #1 ("RSA PRIVATE KEY").
    std::string SavePem() const;
    std::string GetAlgorithmName() const { return "ssh-rsa"; }
    std::string EncodePublicKey() const;
    std::string Sign(CryptoPP::RandomNumberGenerator& rng, const uint8_t* data, size_t n) const;

private:
    bool m_hasKey = false;
    CryptoPP::InvertibleRSAFunction m_key;
};

bool VerifyHostKeySignature(const std::string& keyBlob, const std::string& signatureBlob, const uint8_t* data,
                            size_t n);

}  // namespace SSH
