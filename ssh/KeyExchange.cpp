/*
 * Holds the shared and server parts of the Diffie-Hellman key exchange, and the host keys used
 * with it. On the server, Start picks the group or waits for a size request, and ProcessPacket
 * answers with a group if asked, then computes the secret, hashes the exchange and signs the hash
 * with the chosen Signer. ComputeExchangeHash serves both sides and reads the versions, KEXINIT
 * packets and K from the shared TransportState, so those must be filled first. Signer generates,
 * loads, saves and uses RSA and DSA keys, and VerifyHostKeySignature checks what its Sign
 * produces.
 */
#include "ssh/KeyExchange.h"

#include <cryptopp/asn.h>
#include <cryptopp/base64.h>
#include <cryptopp/dh.h>
#include <cryptopp/dsa.h>
#include <cryptopp/filters.h>
#include <cryptopp/pssr.h>
#include <cryptopp/sha.h>

#include <iterator>
#include <vector>

#include "ssh/SshErrors.h"
#include "ssh/SshNames.h"
#include "ssh/SshWire.h"

namespace SSH {

using CryptoPP::Integer;
using CryptoPP::SecByteBlock;

namespace {
// The 2048-bit prime, used with generator 2 both as a fixed group and in group exchange. The
// adjacent literals join into one number, so just the first piece carries the 0x that makes
// Crypto++ read it as hexadecimal.
const Integer kGroup14(
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B"
    "302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE6"
    "49286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF");
// RFC 3526 groups 15 to 18, for group exchange.
const Integer kGroup15(
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A43"
    "1B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1F"
    "E649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED52907709696"
    "6D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817"
    "183995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C"
    "7DB3970F85A6E1E4C7ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B20"
    "0CBBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF");
const Integer kGroup16(
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A43"
    "1B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1F"
    "E649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED52907709696"
    "6D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817"
    "183995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C"
    "7DB3970F85A6E1E4C7ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B20"
    "0CBBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D788719A10BDBA5B"
    "2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3"
    "A2233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA993B4EA988D8FDDC186FFB7DC90A6C08F4DF435C9340631"
    "99FFFFFFFFFFFFFFFF");
const Integer kGroup17(
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A43"
    "1B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1F"
    "E649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED52907709696"
    "6D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817"
    "183995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C"
    "7DB3970F85A6E1E4C7ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B20"
    "0CBBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D788719A10BDBA5B"
    "2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3"
    "A2233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA993B4EA988D8FDDC186FFB7DC90A6C08F4DF435C9340284"
    "9236C3FAB4D27C7026C1D4DCB2602646DEC9751E763DBA37BDF8FF9406AD9E530EE5DB382F413001AEB06A53ED9027D831179727B0865A89"
    "18DA3EDBEBCF9B14ED44CE6CBACED4BB1BDB7F1447E6CC254B332051512BD7AF426FB8F401378CD2BF5983CA01C64B92ECF032EA15D1721D"
    "03F482D7CE6E74FEF6D55E702F46980C82B5A84031900B1C9E59E7C97FBEC7E8F323A97A7E36CC88BE0F1D45B7FF585AC54BD407B22B4154"
    "AACC8F6D7EBF48E1D814CC5ED20F8037E0A79715EEF29BE32806A1D58BB7C5DA76F550AA3D8A1FBFF0EB19CCB1A313D55CDA56C9EC2EF296"
    "32387FE8D76E3C0468043E8F663F4860EE12BF2D5B0B7474D6E694F91E6DCC4024FFFFFFFFFFFFFFFF");
const Integer kGroup18(
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A43"
    "1B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1F"
    "E649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED52907709696"
    "6D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817"
    "183995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C"
    "7DB3970F85A6E1E4C7ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B20"
    "0CBBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D788719A10BDBA5B"
    "2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3"
    "A2233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA993B4EA988D8FDDC186FFB7DC90A6C08F4DF435C9340284"
    "9236C3FAB4D27C7026C1D4DCB2602646DEC9751E763DBA37BDF8FF9406AD9E530EE5DB382F413001AEB06A53ED9027D831179727B0865A89"
    "18DA3EDBEBCF9B14ED44CE6CBACED4BB1BDB7F1447E6CC254B332051512BD7AF426FB8F401378CD2BF5983CA01C64B92ECF032EA15D1721D"
    "03F482D7CE6E74FEF6D55E702F46980C82B5A84031900B1C9E59E7C97FBEC7E8F323A97A7E36CC88BE0F1D45B7FF585AC54BD407B22B4154"
    "AACC8F6D7EBF48E1D814CC5ED20F8037E0A79715EEF29BE32806A1D58BB7C5DA76F550AA3D8A1FBFF0EB19CCB1A313D55CDA56C9EC2EF296"
    "32387FE8D76E3C0468043E8F663F4860EE12BF2D5B0B7474D6E694F91E6DBE115974A3926F12FEE5E438777CB6A932DF8CD8BEC4D073B931"
    "BA3BC832B68D9DD300741FA7BF8AFC47ED2576F6936BA424663AAB639C5AE4F5683423B4742BF1C978238F16CBE39D652DE3FDB8BEFC848A"
    "D922222E04A4037C0713EB57A81A23F0C73473FC646CEA306B4BCBC8862F8385DDFA9D4B7FA2C087E879683303ED5BDD3A062B3CF5B3A278"
    "A66D2A13F83F44F82DDF310EE074AB6A364597E899A0255DC164F31CC50846851DF9AB48195DED7EA1B1D510BD7EE74D73FAF36BC31ECFA2"
    "68359046F4EB879F924009438B481C6CD7889A002ED5EE382BC9190DA6FC026E479558E4475677E9AA9E3050E2765694DFC81F56E880B96E"
    "7160C980DD98EDD3DFFFFFFFFFFFFFFFFF");
}  // namespace

const Integer& DhGroup14Prime() { return kGroup14; }

// Picks a prime for a group-exchange request, or returns null if none fits. For (1024, 3000, 8192)
// the first pass takes 2048, the largest size not above 3000. For (3000, 3000, 8192) the first
// pass finds nothing, and the second takes 3072. For (1024, 1024, 1024) the result is null. The
// pointer refers to a constant of this file, so the caller must not free it.
const Integer* GroupExchangePrime(uint32_t min, uint32_t preferred, uint32_t max, bool sha256) {
    // A preferred size outside the limits is moved to the nearer one; just a minimum above the
    // maximum is refused. With (2048, 9000, 4096) the preferred size becomes 4096.
    if (min > max || preferred > max) {
        if (min > max) return nullptr;
        preferred = max;
    }
    if (preferred < min) preferred = min;
    // The table must stay sorted from large to small: the first pass returns its first match as
    // the largest, and the second walks backwards to find the smallest.
    static const std::pair<uint32_t, const Integer*> kGroups[] = {
        {8192, &kGroup18}, {6144, &kGroup17}, {4096, &kGroup16}, {3072, &kGroup15}, {2048, &kGroup14}};
    // The largest group not above the preferred size; else the smallest that fits.
    for (const auto& [bits, prime] : kGroups)
        if (bits <= preferred && bits >= min && bits <= max) return prime;
    for (auto it = std::rbegin(kGroups); it != std::rend(kGroups); ++it)
        if (it->first >= min && it->first <= max) return it->second;
    (void)sha256;  // neither form answers a 1024-bit group: it is as weak as group 1
    return nullptr;
}

// Returns true when the negotiated name fixes the group, false when the group must still be agreed
// by messages. Both flags are reset first because the handler can serve another exchange, and a
// group left from the last one would make ProcessPacket skip the group messages.
bool DhKexHandler::SelectGroup() {
    std::string name = transport->NegotiatedKex();
    m_haveGroup = false;
    m_groupExchange = false;
    if (name == "diffie-hellman-group-exchange-sha1" || name == "diffie-hellman-group-exchange-sha256") {
        m_groupExchange = true;
        return false;
    }
    if (name == "diffie-hellman-group14-sha1" || name == "diffie-hellman-group14-sha256")
        SetGroup(kGroup14, Integer(2));
    else
        throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR, "DhKexHandler: key exchange algorithm unsupported");
    return true;
}

// Stores the group and marks it as present; ProcessPacket tests that mark to choose between the
// group step and the final step.
void DhKexHandler::SetGroup(const Integer& p, const Integer& g) {
    m_p = p;
    m_g = g;
    m_haveGroup = true;
}

// Hashes the fields in the order that RFC 4253 fixes, with the group sizes, p and g added for
// group exchange as in RFC 4419. Both ends must feed identical bytes, or the signature over the
// hash fails. m_e, m_f and K must be set before the call.
CryptoPP::SecByteBlock DhKexHandler::ComputeExchangeHash(const std::string& hostKeyBlob) const {
    TransportState& ts = *transport;
    const bool client = ts.GetProtocolSide() == 1;
    // The client's data comes first whichever side is computing, so own and peer are swapped
    // according to the role.
    const VersionInfo& vc = client ? ts.ownVersion : ts.peerVersion;
    const VersionInfo& vs = client ? ts.peerVersion : ts.ownVersion;
    const KexInitPacket& ic = client ? ts.ownKexInit : ts.peerKexInit;
    const KexInitPacket& is = client ? ts.peerKexInit : ts.ownKexInit;
    CryptoPP::ByteQueue q;
    PutString(q, vc.line);
    PutString(q, vs.line);
    for (const KexInitPacket* k : {&ic, &is}) {
        CryptoPP::ByteQueue kq;
        // The KEXINIT packet is serialized again here, so Write must reproduce the exchanged bytes
        // exactly.
        k->Write(kq);
        PutStringFromQueue(q, kq);
    }
    PutString(q, hostKeyBlob);
    if (m_groupExchange) {
        // The old request form carried just the preferred size, so just that size is hashed for
        // it; the new form hashes minimum, preferred and maximum.
        if (!m_oldRequest) PutUInt32(q, m_min);
        PutUInt32(q, m_preferred);
        if (!m_oldRequest) PutUInt32(q, m_max);
        PutMpInt(q, m_p);
        PutMpInt(q, m_g);
    }
    PutMpInt(q, m_e);
    PutMpInt(q, m_f);
    PutMpInt(q, ts.K);
    // The input contains the shared secret, so it is gathered in a block that Crypto++ wipes on
    // release.
    SecByteBlock data(size_t(q.MaxRetrievable()));
    q.Get(data.data(), data.size());
    if (ts.kexHash == KexHash::Sha256) {
        SecByteBlock h(CryptoPP::SHA256::DIGESTSIZE);
        CryptoPP::SHA256().CalculateDigest(h.data(), data.data(), data.size());
        return h;
    }
    SecByteBlock h(CryptoPP::SHA1::DIGESTSIZE);
    CryptoPP::SHA1().CalculateDigest(h.data(), data.data(), data.size());
    return h;
}

// Sends nothing, since the client speaks first. The result of SelectGroup can be dropped because
// ProcessPacket reads the flags it sets.
void ServerDhKexHandler::Start(PacketSink&) {
    SelectGroup();
    m_oldRequest = false;
}

// Returns false after sending a group, when the client's public value is still to come, and true
// once the signed reply is out.
bool ServerDhKexHandler::ProcessPacket(CryptoPP::BufferedTransformation& in, PacketSink& sink) {
    TransportState& ts = *transport;
    if (m_groupExchange && !m_haveGroup) {
        uint8_t n = GetByte(in);
        // Before a group is agreed, 30 is the old size request; with a fixed group the same number
        // carries the client's public value.
        if (n == 30) {
            m_oldRequest = true;
            m_preferred = GetUInt32(in);
            // The old form has one size, so the limits are made up around it: 2048 gives 1024 to
            // 8192, while 512 gives 512 to 8192, for which the 2048-bit group is then chosen.
            m_min = std::min<uint32_t>(m_preferred, 1024);
            m_max = std::max<uint32_t>(m_preferred, 8192);
        } else if (n == 34) {
            m_oldRequest = false;
            m_min = GetUInt32(in);
            m_preferred = GetUInt32(in);
            m_max = GetUInt32(in);
        } else {
            ThrowProtocolError("unexpected message number " + ToDecimalString(n) +
                               ", should be SSH_MSG_KEX_DH_GEX_REQUEST or SSH_MSG_KEX_DH_GEX_REQUEST_OLD");
        }
        const Integer* prime =
            GroupExchangePrime(m_min, m_preferred, m_max, KexHashOf(ts.NegotiatedKex()) == KexHash::Sha256);
        if (!prime)
            throw CauseToDisconnect(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "no group of the requested size", "en");
        // The answer below sends this p and g, and the exchange hash covers the same members, so
        // they must not change in between.
        SetGroup(*prime, Integer(2));
        CryptoPP::ByteQueue out;
        PutByte(out, 31);
        PutMpInt(out, m_p);
        PutMpInt(out, m_g);
        sink.SendPayload(QueueToString(out));
        return false;
    }
    // Checked before the client's value is read, because the reply cannot be built without a key
    // to sign it.
    if (!ts.chosenSigner)
        throw CauseToDisconnect(SSH_DISCONNECT_KEY_EXCHANGE_FAILED,
                                "this key exchange method not possible without a host key", "en");
    std::string hostKey = ts.chosenSigner->EncodePublicKey();
    ts.peerHostKeyBlob = hostKey;
    ts.peerHostKeyAlgorithm = ts.chosenSigner->GetAlgorithmName();
    ExpectMessage(in, m_groupExchange ? 32 : 30);
    // The test that follows lets 2 to p-2 pass. It refuses 1 and p-1 too, since powers of those
    // can be nothing but 1 or p-1 and would give away the secret.
    m_e = GetMpInt(in);
    // RFC 4253: values outside [1, p-1] are never accepted.
    if (m_e <= Integer::One() || m_e >= m_p - Integer::One())
        throw CauseToDisconnect(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "invalid DH value", "en");
    CryptoPP::DH dh(m_p, m_g);
    // The key pair is local, so a fresh one is made for this exchange and its private half is
    // wiped on return.
    SecByteBlock priv(dh.PrivateKeyLength()), pub(dh.PublicKeyLength()), shared(dh.AgreedValueLength());
    dh.GenerateKeyPair(ts.Rng(), priv, pub);
    m_f.Decode(pub.data(), pub.size());
    SecByteBlock other(dh.PublicKeyLength());
    // Encode fills the whole block with leading zeros where needed, as Agree reads a fixed length.
    m_e.Encode(other.data(), other.size());
    if (!dh.Agree(shared, priv, other, false))
        throw CauseToDisconnect(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "invalid DH value", "en");
    // K must be stored before the hash is computed, and the hash before the signature, because
    // each step takes the previous result as input.
    ts.K.Decode(shared.data(), shared.size());
    SecByteBlock h = ComputeExchangeHash(hostKey);
    ts.SetExchangeHash(h);
    // The algorithm name is passed along because one RSA key can sign with different hashes. The
    // signer hashes h once more with the hash of that algorithm.
    std::string signature = ts.chosenSigner->Sign(ts.Rng(), h.data(), h.size(), ts.chosenHostKeyAlgorithm);
    CryptoPP::ByteQueue out;
    PutByte(out, m_groupExchange ? 33 : 31);
    PutString(out, hostKey);
    PutMpInt(out, m_f);
    PutString(out, signature);
    sink.SendPayload(QueueToString(out));
    // Forgets the group, so a later group exchange begins with a size request again.
    m_haveGroup = false;
    return true;
}

// ---- host key ----

namespace {
// SignMessage hashes the data with HASH itself, so callers pass the message and not a digest. The
// result is cut to the length actually written, which may be below the maximum.
template <class HASH>
std::string RsaSign(const CryptoPP::InvertibleRSAFunction& key, CryptoPP::RandomNumberGenerator& rng,
                    const uint8_t* data, size_t n) {
    typename CryptoPP::RSASS<CryptoPP::PKCS1v15, HASH>::Signer signer(key);
    SecByteBlock sig(signer.MaxSignatureLength());
    size_t len = signer.SignMessage(rng, data, n, sig.data());
    return std::string(reinterpret_cast<const char*>(sig.data()), len);
}

template <class HASH>
bool RsaVerify(const CryptoPP::RSA::PublicKey& pub, const uint8_t* data, size_t n, const std::string& s) {
    typename CryptoPP::RSASS<CryptoPP::PKCS1v15, HASH>::Verifier verifier(pub);
    return verifier.VerifyMessage(data, n, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// OpenSSL's "DSA PRIVATE KEY": SEQUENCE { 0, p, q, g, y, x }.
void DecodeDsaPkcs1(CryptoPP::BufferedTransformation& in, CryptoPP::DSA::PrivateKey& key) {
    // Decoding errors surface as BERDecodeErr, which Load translates. MessageEnd raises one too if
    // the sequence holds more than the six numbers.
    CryptoPP::BERSequenceDecoder seq(in);
    Integer version, p, q, g, y, x;
    version.BERDecode(seq);
    p.BERDecode(seq);
    q.BERDecode(seq);
    g.BERDecode(seq);
    // y must be read to reach x, but the key object takes just p, q, g and x; y can be computed
    // again as g^x mod p.
    y.BERDecode(seq);
    x.BERDecode(seq);
    seq.MessageEnd();
    if (!version.IsZero()) throw CryptoPP::InvalidDataFormat("Signer: unsupported private key version");
    key.Initialize(p, q, g, x);
}

// The body of an "OPENSSH PRIVATE KEY" block (ssh-keygen's own format):
// only unencrypted keys, the first one of the file.
void DecodeOpenSshKey(const std::string& der, CryptoPP::InvertibleRSAFunction& rsa, CryptoPP::DSA::PrivateKey& dsa,
                      bool& isDsa) {
    // The length is given explicitly because the text has 14 characters and the constructor would
    // otherwise stop before the NUL.
    static const std::string magic("openssh-key-v1", 15);  // with its NUL
    if (der.compare(0, magic.size(), magic) != 0)
        throw CryptoPP::InvalidDataFormat("Signer: unsupported private key version");
    CryptoPP::StringSource src(der.substr(magic.size()), true);
    // The two reads happen in the written order, since declarators in one declaration are
    // evaluated from left to right; the same holds for the number lists below.
    const std::string cipher = GetString(src), kdf = GetString(src);
    GetString(src);  // kdf options
    if (cipher != "none" || kdf != "none")
        throw CryptoPP::InvalidDataFormat("Signer: encrypted private keys are not supported");
    const uint32_t count = GetUInt32(src);
    if (count < 1) throw CryptoPP::InvalidDataFormat("Signer: the file holds no private key");
    // The public keys come before the private section and must be skipped to reach it.
    for (uint32_t i = 0; i < count; ++i) GetString(src);  // public keys
    CryptoPP::StringSource keys(GetString(src), true);
    // The format stores the same random number twice so that a wrong decryption shows up as a
    // mismatch. Which of the two is read first makes no difference to the comparison.
    if (GetUInt32(keys) != GetUInt32(keys)) throw CryptoPP::InvalidDataFormat("Signer: the private key cannot be decoded");
    const std::string type = GetString(keys);
    if (type == "ssh-rsa") {
        const Integer n = GetMpInt(keys), e = GetMpInt(keys), d = GetMpInt(keys), iqmp = GetMpInt(keys);
        const Integer p = GetMpInt(keys), q = GetMpInt(keys);
        // The file lacks the two reduced exponents that Crypto++ needs, so they are derived from
        // d. With p = 11, q = 3 and d = 7 they are 7 % 10 = 7 and 7 % 2 = 1. iqmp is the inverse
        // of q modulo p, here 4, and goes last.
        rsa.Initialize(n, e, d, p, q, d % (p - 1), d % (q - 1), iqmp);
        isDsa = false;
    } else if (type == "ssh-dss") {
        const Integer p = GetMpInt(keys), q = GetMpInt(keys), g = GetMpInt(keys);
        GetMpInt(keys);  // y
        dsa.Initialize(p, q, g, GetMpInt(keys));
        isDsa = true;
    } else {
        throw CryptoPP::InvalidDataFormat("Signer: unsupported private key algorithm");
    }
}

// The body is the raw text between the marker lines: still Base64, with any header lines in front
// of it.
struct PemBlock {
    std::string label;
    std::string body;
};

// Every "-----BEGIN label-----" ... "-----END label-----" block of a text.
std::vector<PemBlock> PemBlocks(const std::string& text) {
    std::vector<PemBlock> blocks;
    size_t pos = 0;
    for (;;) {
        size_t begin = text.find("-----BEGIN ", pos);
        if (begin == std::string::npos) break;
        // 11 is the length of "-----BEGIN ", so the label starts there. For "-----BEGIN A-----"
        // the closing dashes are found at 12 and the label is "A".
        size_t labelEnd = text.find("-----", begin + 11);
        size_t headEnd = text.find('\n', begin);
        if (labelEnd == std::string::npos || headEnd == std::string::npos) break;
        std::string label = text.substr(begin + 11, labelEnd - begin - 11);
        // The end marker must repeat the same label. If it is missing, the scan stops and the
        // blocks found so far are returned.
        size_t end = text.find("-----END " + label + "-----", headEnd);
        if (end == std::string::npos) break;
        blocks.push_back({label, text.substr(headEnd + 1, end - headEnd - 1)});
        // Resumes behind "-----END ", which is 9 characters long, so this end marker is not found
        // again.
        pos = end + 9;
    }
    return blocks;
}
}  // namespace

std::shared_ptr<Signer> Signer::Generate(const std::string& algorithm, CryptoPP::RandomNumberGenerator& rng) {
    return Generate(algorithm, rng, kRsaBits);
}

// Makes a new key of the named type. The bits argument applies to RSA; DSA keys get 1024 bits
// whatever is passed.
std::shared_ptr<Signer> Signer::Generate(const std::string& algorithm, CryptoPP::RandomNumberGenerator& rng,
                                         unsigned bits) {
    auto s = std::make_shared<Signer>();
    if (algorithm == "ssh-rsa") {
        if (bits < 1024) throw CryptoPP::InvalidArgument("Signer: RSA keys have 1024 bits at least");
        // 17 is the public exponent; a small one keeps signature checks fast.
        s->m_key.Initialize(rng, bits, Integer(17));
    } else if (algorithm == "ssh-dss") {
        s->m_dsa.GenerateRandomWithKeySize(rng, 1024);
        s->m_isDsa = true;
    } else {
        throw CryptoPP::InvalidArgument("Signer: unrecognized private key algorithm");
    }
    s->m_hasKey = true;
    return s;
}

// Reads a private key from PEM text or from the binary form that SaveStored writes. Decoding works
// on local objects, and the members change after the key has passed its check, so a failed load
// leaves the present key in place.
void Signer::Load(const std::string& bytes, CryptoPP::RandomNumberGenerator& rng) {
    CryptoPP::InvertibleRSAFunction key;
    CryptoPP::DSA::PrivateKey dsa;
    bool isDsa = false;
    try {
        // The marker may stand anywhere in the input, so text in front of the block does no harm.
        if (bytes.find("-----BEGIN ") != std::string::npos) {
            const PemBlock* found = nullptr;
            std::vector<PemBlock> blocks = PemBlocks(bytes);
            // Takes the first block whose label ends in "PRIVATE KEY", 11 characters, and passes
            // over others such as parameters or certificates. The found pointer refers into
            // blocks, which must outlive its use.
            for (const PemBlock& b : blocks)
                if (b.label.size() >= 11 && b.label.compare(b.label.size() - 11, 11, "PRIVATE KEY") == 0) {
                    found = &b;
                    break;
                }
            if (!found) throw CryptoPP::InvalidDataFormat("Signer: the file holds no private key");
            // Traditional encrypted PEM keys have header lines such as "Proc-Type: 4,ENCRYPTED" in
            // the body. A colon is not a Base64 character, so finding one shows that such headers
            // are present.
            if (found->label == "ENCRYPTED PRIVATE KEY" || found->body.find("ENCRYPTED") != std::string::npos ||
                found->body.find(':') != std::string::npos)
                throw CryptoPP::InvalidDataFormat("Signer: encrypted private keys are not supported");
            std::string der;
            // The decoder skips line breaks, so the body needs no cleaning first.
            CryptoPP::StringSource(found->body, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(der)));
            CryptoPP::StringSource src(der, true);
            if (found->label == "RSA PRIVATE KEY") {
                // This label stands for the bare PKCS #1 structure, which needs a different call
                // from the wrapped PKCS #8 form below.
                key.BERDecodePrivateKey(src, false, src.MaxRetrievable());
            } else if (found->label == "OPENSSH PRIVATE KEY") {
                DecodeOpenSshKey(der, key, dsa, isDsa);
            } else if (found->label == "DSA PRIVATE KEY") {
                DecodeDsaPkcs1(src, dsa);
                isDsa = true;
            } else if (found->label == "PRIVATE KEY") {
                // The generic label does not name the key type, so RSA is tried first and DSA if
                // that throws. The second attempt needs a new source because the first has already
                // consumed bytes.
                try {
                    key.BERDecode(src);
                } catch (const CryptoPP::Exception&) {
                    CryptoPP::StringSource again(der, true);
                    dsa.BERDecode(again);
                    isDsa = true;
                }
            } else {
                throw CryptoPP::InvalidDataFormat("Signer: unsupported private key algorithm");
            }
        } else {
            // Mirrors SaveStored: a zero version number, the algorithm name, then the DER
            // encoding.
            CryptoPP::StringSource src(bytes, true);
            if (GetUInt32(src) != 0) throw CryptoPP::InvalidDataFormat("Signer: unsupported private key version");
            std::string name = GetString(src);
            if (name == "ssh-rsa") {
                key.BERDecode(src);
            } else if (name == "ssh-dss") {
                dsa.BERDecode(src);
                isDsa = true;
            } else {
                throw CryptoPP::InvalidDataFormat("Signer: unsupported private key algorithm");
            }
        }
    } catch (const CauseToDisconnect&) {
        // The SSH field readers report short data as a disconnect. There is no connection to end
        // here, so the caller gets a format error, as for other bad key files.
        throw CryptoPP::InvalidDataFormat("Signer: unsupported private key version");
    } catch (const CryptoPP::BERDecodeErr&) {
        throw CryptoPP::InvalidDataFormat("Signer: the private key cannot be decoded");
    }
    if (isDsa) {
        // Level 0 is the quickest of Crypto++'s validation levels.
        if (!dsa.Validate(rng, 0)) throw CryptoPP::InvalidDataFormat("Signer: ssh-dss private key sanity check failed");
        m_dsa = dsa;
    } else {
        if (!key.Validate(rng, 0)) throw CryptoPP::InvalidDataFormat("Signer: ssh-rsa private key sanity check failed");
        m_key = key;
    }
    m_isDsa = isDsa;
    m_hasKey = true;
}

// The size of the modulus, which is p for DSA and n for RSA; 0 while no key is loaded.
unsigned Signer::KeyBits() const {
    if (!m_hasKey) return 0;
    return m_isDsa ? m_dsa.GetGroupParameters().GetModulus().BitCount() : m_key.GetModulus().BitCount();
}

// Writes the traditional unencrypted PEM form, with labels and layouts that Load accepts. Throws
// if there is no key.
std::string Signer::SavePem() const {
    if (!m_hasKey) throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR, "Signer: no private key to encode");
    CryptoPP::ByteQueue der;
    if (m_isDsa) {
        const auto& params = m_dsa.GetGroupParameters();
        // The DSA object holds x but not y, and the file layout needs both, so y is computed as
        // g^x mod p. The fields then follow in the order that DecodeDsaPkcs1 reads.
        Integer y = params.ExponentiateBase(m_dsa.GetPrivateExponent());
        CryptoPP::DERSequenceEncoder seq(der);
        Integer::Zero().DEREncode(seq);
        params.GetModulus().DEREncode(seq);
        params.GetSubgroupOrder().DEREncode(seq);
        params.GetGenerator().DEREncode(seq);
        y.DEREncode(seq);
        m_dsa.GetPrivateExponent().DEREncode(seq);
        seq.MessageEnd();
    } else {
        m_key.DEREncodePrivateKey(der);
    }
    std::string b64;
    // Breaks lines after 64 characters. The encoder also ends the last line, so the end marker
    // starts on a line of its own.
    CryptoPP::Base64Encoder enc(new CryptoPP::StringSink(b64), true, 64);
    der.TransferTo(enc);
    // Without this the last incomplete group of bytes would stay in the encoder and be missing
    // from the text.
    enc.MessageEnd();
    const char* label = m_isDsa ? "DSA PRIVATE KEY" : "RSA PRIVATE KEY";
    return std::string("-----BEGIN ") + label + "-----\n" + b64 + "-----END " + label + "-----\n";
}

// Writes the compact binary form, unencrypted. Load recognizes it by the absence of a PEM marker,
// so the version, name and DER order must match there.
std::string Signer::SaveStored() const {
    if (!m_hasKey) throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR, "Signer: no private key to encode");
    CryptoPP::ByteQueue q;
    PutUInt32(q, 0);
    PutString(q, GetAlgorithmName());
    if (m_isDsa) m_dsa.DEREncode(q);
    else m_key.DEREncode(q);
    return QueueToString(q);
}

// Builds the SSH public key blob that the server sends, the exchange hash covers and
// VerifyHostKeySignature parses.
std::string Signer::EncodePublicKey() const {
    if (!m_hasKey) throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR, "Signer: no public key to encode");
    CryptoPP::ByteQueue q;
    if (m_isDsa) {
        const auto& params = m_dsa.GetGroupParameters();
        PutString(q, "ssh-dss");
        PutMpInt(q, params.GetModulus());
        PutMpInt(q, params.GetSubgroupOrder());
        PutMpInt(q, params.GetGenerator());
        PutMpInt(q, params.ExponentiateBase(m_dsa.GetPrivateExponent()));
    } else {
        PutString(q, "ssh-rsa");
        // SSH puts the exponent before the modulus, the reverse of the PKCS #1 order.
        PutMpInt(q, m_key.GetPublicExponent());
        PutMpInt(q, m_key.GetModulus());
    }
    return QueueToString(q);
}

// Returns an SSH signature blob: the algorithm name and the raw signature, both as length-prefixed
// strings. An empty request means the key's own type name.
std::string Signer::Sign(CryptoPP::RandomNumberGenerator& rng, const uint8_t* data, size_t n,
                         const std::string& requested) const {
    if (!m_hasKey) throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR, "Signer: no private key to sign with");
    const std::string algorithm = requested.empty() ? GetAlgorithmName() : requested;
    // Stops a request that does not match the key, such as an RSA algorithm for a DSA key, which
    // the branches below would not notice.
    if (!NameListContains(GetSignatureAlgorithms(), algorithm))
        throw CryptoPP::InvalidArgument("Signer: the key cannot sign as " + algorithm);
    std::string raw;
    if (m_isDsa) {
        CryptoPP::DSA::Signer signer(m_dsa);
        SecByteBlock sig(signer.MaxSignatureLength());
        size_t len = signer.SignMessage(rng, data, n, sig.data());
        // Crypto++ gives r and s side by side, which is the layout that SSH uses for "ssh-dss".
        raw.assign(reinterpret_cast<const char*>(sig.data()), len);
    } else if (algorithm == "rsa-sha2-512") {
        raw = RsaSign<CryptoPP::SHA512>(m_key, rng, data, n);
    } else if (algorithm == "rsa-sha2-256") {
        raw = RsaSign<CryptoPP::SHA256>(m_key, rng, data, n);
    } else {
        raw = RsaSign<CryptoPP::SHA1>(m_key, rng, data, n);
    }
    CryptoPP::ByteQueue q;
    PutString(q, algorithm);
    PutString(q, raw);
    std::fill(raw.begin(), raw.end(), '\0');
    return QueueToString(q);
}

// Checks a signature blob against a public key blob and returns false on a mismatch or malformed
// input. An empty algorithm accepts the name found in the signature; otherwise the name must equal
// the negotiated one.
bool VerifyHostKeySignature(const std::string& keyBlob, const std::string& signatureBlob, const uint8_t* data,
                            size_t n, const std::string& algorithm) {
    try {
        CryptoPP::StringSource key(keyBlob, true);
        std::string type = GetString(key);
        if (type == "ssh-dss") {
            if (!algorithm.empty() && algorithm != "ssh-dss") return false;
            Integer p = GetMpInt(key), q = GetMpInt(key), g = GetMpInt(key), y = GetMpInt(key);
            CryptoPP::DSA::PublicKey pub;
            pub.Initialize(p, q, g, y);
            std::string s;
            // The length tells the two forms apart: r and s take 20 bytes each, while the full
            // form has 4 + 7 + 4 + 40 = 55.
            if (signatureBlob.size() == 40) {
                s = signatureBlob;  // the bare form some servers send
            } else {
                CryptoPP::StringSource sig(signatureBlob, true);
                if (GetString(sig) != "ssh-dss") return false;
                s = GetString(sig);
            }
            CryptoPP::DSA::Verifier verifier(pub);
            return verifier.VerifyMessage(data, n, reinterpret_cast<const uint8_t*>(s.data()), s.size());
        }
        if (type != "ssh-rsa") return false;
        Integer e = GetMpInt(key);
        Integer m = GetMpInt(key);
        CryptoPP::RSA::PublicKey pub;
        // Crypto++ wants the modulus first although the blob has the exponent first. It is called
        // m because n is the data length here.
        pub.Initialize(m, e);
        CryptoPP::StringSource sig(signatureBlob, true);
        std::string name = GetString(sig);
        // Keeps the server from answering a negotiated "rsa-sha2-512" with a SHA-1 signature of
        // the same key.
        if (!algorithm.empty() && name != algorithm) return false;
        std::string s = GetString(sig);
        if (name == "rsa-sha2-512") return RsaVerify<CryptoPP::SHA512>(pub, data, n, s);
        if (name == "rsa-sha2-256") return RsaVerify<CryptoPP::SHA256>(pub, data, n, s);
        if (name == "ssh-rsa") return RsaVerify<CryptoPP::SHA1>(pub, data, n, s);
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace SSH
