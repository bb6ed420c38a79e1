/*
 * Runs the client side of a Diffie-Hellman exchange and checks the server's host key. Start either
 * sends the public value for a fixed group or asks for a group by size; in the second case
 * ProcessPacket first takes the group and sends the value then. The server's reply yields the
 * shared secret, from which the exchange hash is computed, and the signature over that hash is
 * verified before the host-key handler is asked. ProcessPacket returns false while another packet
 * is needed and true when the exchange is done.
 */
#include "ssh/ClientKex.h"

#include <cryptopp/dh.h>
#include <cryptopp/osrng.h>

#include <algorithm>
#include <vector>

#include "ssh/SshErrors.h"
#include "ssh/SshNames.h"
#include "ssh/SshWire.h"

namespace SSH {

using CryptoPP::Integer;
using CryptoPP::SecByteBlock;

std::string HostKeyTypeOf(const std::string& algorithm) {
    if (algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512") return "ssh-rsa";
    return algorithm;
}

ClientDhKexHandler::ClientDhKexHandler(HostKeyHandler& hostKeys, uint32_t minBits, uint32_t preferredBits,
                                       uint32_t maxBits)
    : m_hostKeys(hostKeys) {
    m_min = minBits;
    m_preferred = preferredBits;
    m_max = maxBits;
}

// Splits the inherited list at commas, dropping empty entries, and moves the names with "-sha1" to
// the end. The order matters because SSH negotiation takes the client's first name that the server
// also offers. The partition is stable, so "a-sha1,b-sha256,c-sha256" becomes
// "b-sha256,c-sha256,a-sha1".
std::string ClientDhKexHandler::GetNames() const {
    std::vector<std::string> names;
    std::string all = DhKexHandler::GetNames();
    size_t b = 0;
    while (b <= all.size()) {
        size_t e = all.find(',', b);
        if (e == std::string::npos) e = all.size();
        if (e > b) names.push_back(all.substr(b, e - b));
        b = e + 1;
    }
    // SHA-1 exchange hashes only where the server has nothing better.
    std::stable_partition(names.begin(), names.end(),
                          [](const std::string& n) { return n.find("-sha1") == std::string::npos; });
    std::string list;
    for (const std::string& n : names) {
        if (!list.empty()) list += ',';
        list += n;
    }
    return list;
}

void ClientDhKexHandler::Start(PacketSink& sink) {
    // The exchange hash covers all three sizes sent below; this flag being false makes
    // ComputeExchangeHash include the minimum and maximum.
    m_oldRequest = false;
    if (SelectGroup()) {
        SendDhInit(sink);
        return;
    }
    CryptoPP::ByteQueue out;
    PutByte(out, 34);
    PutUInt32(out, m_min);
    PutUInt32(out, m_preferred);
    PutUInt32(out, m_max);
    sink.SendPayload(QueueToString(out));
}

// Needs m_p and m_g set. The private value stays in m_private until the reply arrives, and m_e is
// kept for the exchange hash.
void ClientDhKexHandler::SendDhInit(PacketSink& sink) {
    CryptoPP::DH dh(m_p, m_g);
    m_private.New(dh.PrivateKeyLength());
    SecByteBlock pub(dh.PublicKeyLength());
    dh.GenerateKeyPair(transport->Rng(), m_private, pub);
    m_e.Decode(pub.data(), pub.size());
    CryptoPP::ByteQueue out;
    PutByte(out, m_groupExchange ? 32 : 30);
    PutMpInt(out, m_e);
    sink.SendPayload(QueueToString(out));
}

bool ClientDhKexHandler::ProcessPacket(CryptoPP::BufferedTransformation& in, PacketSink& sink) {
    TransportState& ts = *transport;
    // Number 31 carries the group here but is the final reply for a fixed group, so these flags,
    // not the number, tell the two apart.
    if (m_groupExchange && !m_haveGroup) {
        ExpectMessage(in, 31);
        Integer p = GetMpInt(in);
        Integer g = GetMpInt(in);
        // A group outside what was asked for is refused like a bad one.
        const unsigned bits = p.BitCount();
        bool valid = bits >= m_min && bits <= m_max;
        if (valid) {
            CryptoPP::DH dh;
            dh.AccessGroupParameters().Initialize(p, g);
            valid = dh.GetGroupParameters().Validate(ts.Rng(), 1);
        }
        if (!valid)
            throw CauseToDisconnect(SSH_DISCONNECT_KEY_EXCHANGE_FAILED,
                                    "server-proposed DH group parameters did not validate", "en");
        // This sets m_haveGroup, which sends the next packet to the second half of the method.
        SetGroup(p, g);
        SendDhInit(sink);
        return false;
    }
    ExpectMessage(in, m_groupExchange ? 33 : 31);
    std::string hostKey = GetString(in);
    m_f = GetMpInt(in);
    std::string signature = GetString(in);

    const std::string negotiated = ts.NegotiatedHostKey();
    std::string keyName;
    {
        CryptoPP::StringSource ks(hostKey, true);
        keyName = GetString(ks);
    }
    // The blob names the key type, not the signature algorithm: with "rsa-sha2-512" negotiated it
    // must say "ssh-rsa".
    if (keyName != HostKeyTypeOf(negotiated)) ThrowProtocolError("invalid host key algorithm");
    ts.peerHostKeyBlob = hostKey;
    ts.peerHostKeyAlgorithm = keyName;

    // RFC 4253: f outside [2, p-2] is never accepted.
    if (m_f <= Integer::One() || m_f >= m_p - Integer::One())
        throw CauseToDisconnect(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "invalid DH value", "en");
    CryptoPP::DH dh(m_p, m_g);
    SecByteBlock other(dh.PublicKeyLength()), shared(dh.AgreedValueLength());
    // Encode pads with leading zeros to the fixed length that Agree expects.
    m_f.Encode(other.data(), other.size());
    if (!dh.Agree(shared, m_private, other, false))
        throw CauseToDisconnect(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "invalid DH value", "en");
    // The private value has served its purpose; Crypto++ wipes the block when it releases it.
    m_private.CleanNew(0);
    // ComputeExchangeHash reads K, m_e and m_f, so all three must be set by now.
    ts.K.Decode(shared.data(), shared.size());
    SecByteBlock h = ComputeExchangeHash(hostKey);
    if (!VerifyHostKeySignature(hostKey, signature, h.data(), h.size(), negotiated))
        throw CauseToDisconnect(SSH_DISCONNECT_HOST_KEY_NOT_VERIFIABLE, "signature check failed", "en");
    // Only a server that has proved it holds the key gets it checked against
    // the pinned one, or pinned on first use.
    if (!m_hostKeys.VerifyHostKey(hostKey, keyName, ts.kexCount > 1))
        throw CauseToDisconnect(SSH_DISCONNECT_HOST_KEY_NOT_VERIFIABLE, "host key verification failed", "en");
    ts.SetExchangeHash(h);
    // Makes a later group exchange start again with the group message.
    m_haveGroup = false;
    return true;
}

}  // namespace SSH
