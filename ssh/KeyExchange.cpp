#include "ssh/KeyExchange.h"

#include <cryptopp/base64.h>
#include <cryptopp/dh.h>
#include <cryptopp/filters.h>
#include <cryptopp/pssr.h>
#include <cryptopp/sha.h>

#include "ssh/SshErrors.h"
#include "ssh/SshWire.h"

namespace SSH {

using CryptoPP::Integer;
using CryptoPP::SecByteBlock;

namespace {
const Integer kGroup1(
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B"
    "302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE6"
    "49286651ECE65381FFFFFFFFFFFFFFFF");
const Integer kGroup14(
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B"
    "302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE6"
    "49286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF");
}  // namespace

const Integer& DhGroup1Prime() { return kGroup1; }
const Integer& DhGroup14Prime() { return kGroup14; }

bool DhKexHandler::SelectGroup() {
    std::string name = transport->NegotiatedKex();
    m_haveGroup = false;
    m_groupExchange = false;
    if (name == "diffie-hellman-group-exchange-sha1") {
        m_groupExchange = true;
        return false;
    }
    if (name == "diffie-hellman-group1-sha1")
        SetGroup(kGroup1, Integer(2));
    else if (name == "diffie-hellman-group14-sha1")
        SetGroup(kGroup14, Integer(2));
    else
        throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR, "DhKexHandler: key exchange algorithm unsupported");
    return true;
}

void DhKexHandler::SetGroup(const Integer& p, const Integer& g) {
    m_p = p;
    m_g = g;
    m_haveGroup = true;
}

CryptoPP::SecByteBlock DhKexHandler::ComputeExchangeHash(const std::string& hostKeyBlob) const {
    TransportState& ts = *transport;
    const bool client = ts.GetProtocolSide() == 1;
    const VersionInfo& vc = client ? ts.ownVersion : ts.peerVersion;
    const VersionInfo& vs = client ? ts.peerVersion : ts.ownVersion;
    const KexInitPacket& ic = client ? ts.ownKexInit : ts.peerKexInit;
    const KexInitPacket& is = client ? ts.peerKexInit : ts.ownKexInit;
    CryptoPP::ByteQueue q;
    PutString(q, vc.line);
    PutString(q, vs.line);
    for (const KexInitPacket* k : {&ic, &is}) {
        CryptoPP::ByteQueue kq;
        k->Write(kq);
        PutStringFromQueue(q, kq);
    }
    PutString(q, hostKeyBlob);
    if (m_groupExchange) {
        if (!m_oldRequest) PutUInt32(q, m_min);
        PutUInt32(q, m_preferred);
        if (!m_oldRequest) PutUInt32(q, m_max);
        PutMpInt(q, m_p);
        PutMpInt(q, m_g);
    }
    PutMpInt(q, m_e);
    PutMpInt(q, m_f);
    PutMpInt(q, ts.K);
    SecByteBlock data(size_t(q.MaxRetrievable()));
    q.Get(data.data(), data.size());
    SecByteBlock h(CryptoPP::SHA1::DIGESTSIZE);
    CryptoPP::SHA1().CalculateDigest(h.data(), data.data(), data.size());
    return h;
}

void ServerDhKexHandler::Start(PacketSink&) {
    SelectGroup();
    m_oldRequest = false;
}

bool ServerDhKexHandler::ProcessPacket(CryptoPP::BufferedTransformation& in, PacketSink& sink) {
    TransportState& ts = *transport;
    if (m_groupExchange && !m_haveGroup) {
        uint8_t n = GetByte(in);
        if (n == 30) {
            m_oldRequest = true;
            m_preferred = GetUInt32(in);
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
        SetGroup(m_preferred > 1024 ? kGroup14 : kGroup1, Integer(2));
        CryptoPP::ByteQueue out;
        PutByte(out, 31);
        PutMpInt(out, m_p);
        PutMpInt(out, m_g);
        sink.SendPayload(QueueToString(out));
        return false;
    }
    if (!ts.chosenSigner)
        throw CauseToDisconnect(SSH_DISCONNECT_KEY_EXCHANGE_FAILED,
                                "this key exchange method not possible without a host key", "en");
    std::string hostKey = ts.chosenSigner->EncodePublicKey();
    ts.peerHostKeyBlob = hostKey;
    ts.peerHostKeyAlgorithm = ts.chosenSigner->GetAlgorithmName();
    ExpectMessage(in, m_groupExchange ? 32 : 30);
    m_e = GetMpInt(in);
    // RFC 4253: values outside [1, p-1] are never accepted.
    if (m_e <= Integer::One() || m_e >= m_p - Integer::One())
        throw CauseToDisconnect(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "invalid DH value", "en");
    CryptoPP::DH dh(m_p, m_g);
    SecByteBlock priv(dh.PrivateKeyLength()), pub(dh.PublicKeyLength()), shared(dh.AgreedValueLength());
    dh.GenerateKeyPair(ts.Rng(), priv, pub);
    m_f.Decode(pub.data(), pub.size());
    SecByteBlock other(dh.PublicKeyLength());
    m_e.Encode(other.data(), other.size());
    if (!dh.Agree(shared, priv, other, false))
        throw CauseToDisconnect(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "invalid DH value", "en");
    ts.K.Decode(shared.data(), shared.size());
    SecByteBlock h = ComputeExchangeHash(hostKey);
    ts.SetExchangeHash(h);
    std::string signature = ts.chosenSigner->Sign(ts.Rng(), h.data(), h.size());
    CryptoPP::ByteQueue out;
    PutByte(out, m_groupExchange ? 33 : 31);
    PutString(out, hostKey);
    PutMpInt(out, m_f);
    PutString(out, signature);
    sink.SendPayload(QueueToString(out));
    m_haveGroup = false;
    return true;
}

// ---- host key ----

std::shared_ptr<Signer> Signer::Generate(const std::string& algorithm, CryptoPP::RandomNumberGenerator& rng) {
    if (algorithm != "ssh-rsa") throw CryptoPP::InvalidArgument("Signer: unrecognized private key algorithm");
    auto s = std::make_shared<Signer>();
    s->m_key.Initialize(rng, 1024, Integer(17));
    s->m_hasKey = true;
    return s;
}

void Signer::Load(const std::string& bytes, CryptoPP::RandomNumberGenerator& rng) {
    CryptoPP::InvertibleRSAFunction key;
    try {
        if (bytes.find("-----BEGIN ") != std::string::npos) {
            size_t begin = bytes.find("-----BEGIN ");
            size_t headEnd = bytes.find('\n', begin);
            size_t end = bytes.find("-----END ", headEnd == std::string::npos ? begin : headEnd);
            if (headEnd == std::string::npos || end == std::string::npos)
                throw CryptoPP::InvalidDataFormat("Signer: unsupported private key algorithm");
            std::string head = bytes.substr(begin, headEnd - begin);
            std::string body = bytes.substr(headEnd + 1, end - headEnd - 1);
            if (body.find("ENCRYPTED") != std::string::npos || body.find(':') != std::string::npos)
                throw CryptoPP::InvalidDataFormat("Signer: unsupported private key algorithm");
            std::string der;
            CryptoPP::StringSource(body, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(der)));
            CryptoPP::StringSource src(der, true);
            if (head.find("RSA PRIVATE KEY") != std::string::npos)
                key.BERDecodePrivateKey(src, false, src.MaxRetrievable());
            else if (head.find("BEGIN PRIVATE KEY") != std::string::npos)
                key.BERDecode(src);
            else
                throw CryptoPP::InvalidDataFormat("Signer: unsupported private key algorithm");
        } else {
            CryptoPP::StringSource src(bytes, true);
            if (GetUInt32(src) != 0) throw CryptoPP::InvalidDataFormat("Signer: unsupported private key version");
            if (GetString(src) != "ssh-rsa")
                throw CryptoPP::InvalidDataFormat("Signer: unsupported private key algorithm");
            key.BERDecode(src);
        }
    } catch (const CauseToDisconnect&) {
        throw CryptoPP::InvalidDataFormat("Signer: unsupported private key version");
    }
    if (!key.Validate(rng, 0)) throw CryptoPP::InvalidDataFormat("Signer: ssh-rsa private key sanity check failed");
    m_key = key;
    m_hasKey = true;
}

std::string Signer::SavePem() const {
    if (!m_hasKey) throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR, "Signer: no private key to encode");
    CryptoPP::ByteQueue der;
    m_key.DEREncodePrivateKey(der);
    std::string b64;
    CryptoPP::Base64Encoder enc(new CryptoPP::StringSink(b64), true, 64);
    der.TransferTo(enc);
    enc.MessageEnd();
    return "-----BEGIN RSA PRIVATE KEY-----\n" + b64 + "-----END RSA PRIVATE KEY-----\n";
}

std::string Signer::EncodePublicKey() const {
    if (!m_hasKey) throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR, "Signer: no public key to encode");
    CryptoPP::ByteQueue q;
    PutString(q, "ssh-rsa");
    PutMpInt(q, m_key.GetPublicExponent());
    PutMpInt(q, m_key.GetModulus());
    return QueueToString(q);
}

std::string Signer::Sign(CryptoPP::RandomNumberGenerator& rng, const uint8_t* data, size_t n) const {
    if (!m_hasKey) throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR, "Signer: no private key to sign with");
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(m_key);
    SecByteBlock sig(signer.MaxSignatureLength());
    size_t len = signer.SignMessage(rng, data, n, sig.data());
    CryptoPP::ByteQueue q;
    PutString(q, "ssh-rsa");
    PutString(q, sig.data(), len);
    return QueueToString(q);
}

bool VerifyHostKeySignature(const std::string& keyBlob, const std::string& signatureBlob, const uint8_t* data,
                            size_t n) {
    try {
        CryptoPP::StringSource key(keyBlob, true);
        if (GetString(key) != "ssh-rsa") return false;
        Integer e = GetMpInt(key);
        Integer m = GetMpInt(key);
        CryptoPP::RSA::PublicKey pub;
        pub.Initialize(m, e);
        CryptoPP::StringSource sig(signatureBlob, true);
        if (GetString(sig) != "ssh-rsa") return false;
        std::string s = GetString(sig);
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(pub);
        return verifier.VerifyMessage(data, n, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    } catch (...) {
        return false;
    }
}

}  // namespace SSH
