#pragma once
// The client half of the Diffie-Hellman key exchange and of the server's
// host-key check: the handler asks the connection's host-key handler whether
// the key the server presents is acceptable once its signature verified.
#include <cryptopp/secblock.h>

#include <cstdint>
#include <string>

#include "ssh/KeyExchange.h"

namespace SSH {

class HostKeyHandler {
public:
    virtual ~HostKeyHandler() = default;
    // The server's public key blob and algorithm name; false refuses it.
    virtual bool VerifyHostKey(const std::string& keyBlob, const std::string& algorithm, bool reexchange) = 0;
};

// The key type that a host-key algorithm name signs with ("rsa-sha2-256"
// keys are "ssh-rsa" keys).
std::string HostKeyTypeOf(const std::string& algorithm);

class ClientDhKexHandler : public DhKexHandler {
public:
    ClientDhKexHandler(HostKeyHandler& hostKeys, uint32_t minBits = 1024, uint32_t preferredBits = 2048,
                       uint32_t maxBits = 8192);
    // The methods of the shared table, the SHA-2 forms first.
    std::string GetNames() const override;
    int GetSide() const override { return 1; }
    void Start(PacketSink& sink) override;
    bool ProcessPacket(CryptoPP::BufferedTransformation& packet, PacketSink& sink) override;

private:
    void SendDhInit(PacketSink& sink);
    HostKeyHandler& m_hostKeys;
    CryptoPP::SecByteBlock m_private;
};

}  // namespace SSH
