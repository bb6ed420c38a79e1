#pragma once
// Diffie-Hellman key exchange (RFC 4253 section 8, RFC 4419 group exchange,
// RFC 8268 SHA-256 forms), and the host key that signs the exchange hash
// (RFC 8332 SHA-2 signatures with the same RSA key).
#include <cryptopp/cryptlib.h>
#include <cryptopp/dsa.h>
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

// The fixed group: RFC 3526 group 14.
const CryptoPP::Integer& DhGroup14Prime();
// The group a group-exchange server sends for a request (RFC 3526 groups of
// 2048 to 8192 bits: the largest not above the preferred size, within min
// and max). Neither form goes below 2048 bits (a 1024-bit group is as weak
// as group 1, which is not on offer). A request that no group fits gives null.
const CryptoPP::Integer* GroupExchangePrime(uint32_t min, uint32_t preferred, uint32_t max, bool sha256);

class DhKexHandler : public virtual KexHandler {
public:
    // The SHA-256 forms first, then the older SHA-1 ones; the 1024-bit
    // group 1 is not on offer.
    std::string GetNames() const override {
        return "diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,"
               "diffie-hellman-group-exchange-sha1";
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

// A host key pair: "ssh-rsa" (signing as "rsa-sha2-512", "rsa-sha2-256"
// or "ssh-rsa") or "ssh-dss".
class Signer {
public:
    // New RSA keys have 3072 bits.
    static constexpr unsigned kRsaBits = 3072;
    static std::shared_ptr<Signer> Generate(const std::string& algorithm, CryptoPP::RandomNumberGenerator& rng);
    // An RSA key of the given size (1024 bits at least); DSA keys have 1024
    // bits whatever is asked.
    static std::shared_ptr<Signer> Generate(const std::string& algorithm, CryptoPP::RandomNumberGenerator& rng,
                                            unsigned bits);
    // Reads the private key of a PEM file (PKCS #1 RSA, PKCS #1-style DSA or
    // PKCS #8, or ssh-keygen's unencrypted "OPENSSH PRIVATE KEY"; the first
    // private-key block wherever it stands, so a certificate may come
    // first), or the binary host key file (uint32 0,
    // string algorithm, DER PKCS #8). Keys of any size load.
    void Load(const std::string& fileBytes, CryptoPP::RandomNumberGenerator& rng);
    // PEM: PKCS #1 "RSA PRIVATE KEY" or "DSA PRIVATE KEY".
    std::string SavePem() const;
    // The binary host key file that Load reads: uint32 0, the key type as a
    // string, the DER PKCS #8 private key.
    std::string SaveStored() const;
    // The key type: "ssh-rsa" or "ssh-dss".
    std::string GetAlgorithmName() const { return m_isDsa ? "ssh-dss" : "ssh-rsa"; }
    // The signature algorithms of the key, safest first.
    std::string GetSignatureAlgorithms() const { return m_isDsa ? "ssh-dss" : "rsa-sha2-512,rsa-sha2-256,ssh-rsa"; }
    unsigned KeyBits() const;
    std::string EncodePublicKey() const;
    // An empty algorithm signs as the key type.
    std::string Sign(CryptoPP::RandomNumberGenerator& rng, const uint8_t* data, size_t n,
                     const std::string& algorithm = std::string()) const;

private:
    bool m_hasKey = false;
    bool m_isDsa = false;
    CryptoPP::InvertibleRSAFunction m_key;
    CryptoPP::DSA::PrivateKey m_dsa;
};

// A non-empty algorithm is the one negotiated: the signature must be of it.
bool VerifyHostKeySignature(const std::string& keyBlob, const std::string& signatureBlob, const uint8_t* data,
                            size_t n, const std::string& algorithm = std::string());

}  // namespace SSH
