/*
 * Carries the SSH-2 transport of one connection: it picks algorithms from the two KEXINIT records,
 * derives keys and turns payloads into protected packets and back. TransportState is shared by
 * PacketEncoder and PacketDecoder, which use its cipher, MAC, compressor and sequence number for
 * their direction. An exchange runs through BuildOwnKexInit, Negotiate once the peer's record is
 * in, then K and SetExchangeHash, and only then SetAlgorithm on the filters, since key derivation
 * reads all of these. The decoder works in its own input buffer and hands payloads to a callback,
 * which may change the state for the next packet.
 */
#include "ssh/Transport.h"

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <cryptopp/twofish.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "runtime/Exceptions.h"
#include "ssh/KeyExchange.h"
#include "ssh/Manager.h"
#include "ssh/SshErrors.h"
#include "ssh/SshNames.h"
#include "ssh/SshWire.h"

namespace SSH {

using CryptoPP::SecByteBlock;

// ---- KEXINIT record ----

void KexInitPacket::Write(CryptoPP::BufferedTransformation& out) const {
    PutByte(out, 20);
    PutBytes(out, cookie);
    // The wire format has no field names, so this order is the format itself; Read must go through
    // the lists in the same order.
    for (const std::string* s : {&kexAlgorithms, &hostKeyAlgorithms, &encryptionC2S, &encryptionS2C, &macC2S,
                                 &macS2C, &compressionC2S, &compressionS2C, &languagesC2S, &languagesS2C})
        PutString(out, *s);
    PutBoolean(out, firstKexPacketFollows);
    // The reserved word goes out as 0 whatever the reserved member holds.
    PutUInt32(out, 0);
}

void KexInitPacket::Read(CryptoPP::BufferedTransformation& in) {
    ExpectMessage(in, 20);
    GetBytes(in, cookie, 16);
    for (std::string* s : {&kexAlgorithms, &hostKeyAlgorithms, &encryptionC2S, &encryptionS2C, &macC2S, &macS2C,
                           &compressionC2S, &compressionS2C, &languagesC2S, &languagesS2C})
        GetString(in, *s);
    firstKexPacketFollows = GetBoolean(in);
    reserved = GetUInt32(in);
}

// ---- key derivation ----

const char* const kStrictKexClient = "kex-strict-c-v00@openssh.com";
const char* const kStrictKexServer = "kex-strict-s-v00@openssh.com";
const char* const kExtInfoClient = "ext-info-c";

// Only the last seven characters count: "diffie-hellman-group14-sha256" gives Sha256, while any
// name with another ending, or an empty one, gives Sha1.
KexHash KexHashOf(const std::string& kexName) {
    return kexName.size() > 7 && kexName.compare(kexName.size() - 7, 7, "-sha256") == 0 ? KexHash::Sha256
                                                                                        : KexHash::Sha1;
}

namespace {
// Builds the key in digest-sized blocks: the first is HASH(K, H, letter, session id), each later
// one HASH(K, H, all blocks so far). With SHA-1 (20 bytes) and needed = 32, out is rounded up to
// 40, the loop runs once and the result is cut to 32. needed must be at least 1, because the first
// Final writes a whole digest even if out is empty.
template <class HASH>
SecByteBlock DeriveWith(const SecByteBlock& kbytes, const SecByteBlock& H, char letter, const SecByteBlock& sessionId,
                        size_t needed) {
    HASH hash;
    const size_t d = hash.DigestSize();
    SecByteBlock out(((needed + d - 1) / d) * d);
    hash.Update(kbytes.data(), kbytes.size());
    hash.Update(H.data(), H.size());
    uint8_t l = uint8_t(letter);
    hash.Update(&l, 1);
    hash.Update(sessionId.data(), sessionId.size());
    // Final also restarts the hash object, so the loop can go on using it.
    hash.Final(out.data());
    for (size_t have = d; have < out.size(); have += d) {
        hash.Update(kbytes.data(), kbytes.size());
        hash.Update(H.data(), H.size());
        // All blocks made so far go in, not just the last one; both ends must do this alike or
        // keys longer than one digest differ.
        hash.Update(out.data(), have);
        hash.Final(out.data() + have);
    }
    out.resize(needed);
    return out;
}
}  // namespace

// The letter separates the outputs of one exchange: A and B give IVs, C and D cipher keys, E and F
// MAC keys, the first of each pair for client to server.
SecByteBlock DeriveKey(const CryptoPP::Integer& K, const SecByteBlock& H, char letter, const SecByteBlock& sessionId,
                       size_t needed, KexHash hash) {
    CryptoPP::ByteQueue kq;
    // K is hashed in its encoded mpint form, not as bare magnitude bytes, so it is serialised once
    // here and reused for every block.
    PutMpInt(kq, K);
    SecByteBlock kbytes(size_t(kq.MaxRetrievable()));
    kq.Get(kbytes.data(), kbytes.size());
    return hash == KexHash::Sha256 ? DeriveWith<CryptoPP::SHA256>(kbytes, H, letter, sessionId, needed)
                                   : DeriveWith<CryptoPP::SHA1>(kbytes, H, letter, sessionId, needed);
}

// ---- cipher ----

void EvpCipherFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

Cipher::Cipher() = default;
Cipher::~Cipher() = default;

namespace {
// Counter mode is its own inverse: both directions encrypt.
std::unique_ptr<EVP_CIPHER_CTX, EvpCipherFree> MakeCtr(const SecByteBlock& key, const SecByteBlock& iv) {
    std::unique_ptr<EVP_CIPHER_CTX, EvpCipherFree> c(EVP_CIPHER_CTX_new());
    // Any key size other than 32 is taken as AES-128, so callers must pass exactly 16 or 32 bytes,
    // with a 16-byte IV.
    const EVP_CIPHER* type = key.size() == 32 ? EVP_aes_256_ctr() : EVP_aes_128_ctr();
    if (!c || EVP_EncryptInit_ex(c.get(), type, nullptr, key.data(), iv.data()) != 1)
        throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR, "SSH::Cipher: counter mode set-up failed");
    return c;
}

// CBC needs separate types for its two directions. The object lives as long as the keys do, so
// chaining runs on from one packet to the next.
template <class BLOCK>
std::unique_ptr<CryptoPP::StreamTransformation> MakeCbc(bool encrypt, const SecByteBlock& key, const SecByteBlock& iv) {
    if (encrypt) {
        auto c = std::make_unique<typename CryptoPP::CBC_Mode<BLOCK>::Encryption>();
        c->SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
        return c;
    }
    auto c = std::make_unique<typename CryptoPP::CBC_Mode<BLOCK>::Decryption>();
    c->SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
    return c;
}
}  // namespace

// For any name but "none", ts must already hold K, the exchange hash, the session id and kexHash
// of the exchange that these keys belong to.
void Cipher::SetAlgorithm(TransportState& ts, int direction, bool encrypt, const std::string& name) {
    size_t keyLen = 0, ivLen = 0;
    // At most one of the three engines may be set. Process asks m_ctr first and Aead() looks at
    // m_aead, so one left from the previous keys would hide the new one.
    m_aead.reset();
    m_ctr.reset();
    if (name == "none") {
    } else if (name == "aes128-gcm@openssh.com") {
        keyLen = 16, ivLen = 12;
    } else if (name == "aes256-gcm@openssh.com") {
        keyLen = 32, ivLen = 12;
    } else if (name == "aes128-ctr") {
        keyLen = 16, ivLen = 16;
    } else if (name == "aes256-ctr") {
        keyLen = 32, ivLen = 16;
    } else if (name == "aes256-cbc" || name == "twofish256-cbc" || name == "twofish-cbc") {
        keyLen = 32, ivLen = 16;
    } else if (name == "aes128-cbc" || name == "twofish128-cbc") {
        keyLen = 16, ivLen = 16;
    } else {
        throw CryptoPP::InvalidArgument("SSH::Cipher: unsupported cipher type");
    }
    if (name == "none") {
        m_cipher.reset();
        // Stored as 1, but BlockSize() raises it to 8, the smallest alignment that packets use.
        m_blockSize = 1;
        m_name = name;
        return;
    }
    // The letter follows the direction on the wire, not encrypt: a client's outgoing cipher and
    // the server's incoming one must come to the same key.
    SecByteBlock key =
        DeriveKey(ts.K, ts.GetExchangeHash(), direction == 1 ? 'C' : 'D', ts.GetSessionId(), keyLen, ts.kexHash);
    SecByteBlock iv =
        ivLen ? DeriveKey(ts.K, ts.GetExchangeHash(), direction == 1 ? 'A' : 'B', ts.GetSessionId(), ivLen, ts.kexHash)
              : SecByteBlock();
    const bool counter = name == "aes128-ctr" || name == "aes256-ctr";
    if (IsAeadCipher(name)) {
        m_cipher.reset();
        if (encrypt)
            m_aead = std::make_unique<CryptoPP::GCM<CryptoPP::AES>::Encryption>();
        else
            m_aead = std::make_unique<CryptoPP::GCM<CryptoPP::AES>::Decryption>();
        m_aead->SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
        // Seal and Open pass m_nonce explicitly for each packet, so it is this copy, not the IV
        // given to SetKeyWithIV, that moves forward.
        std::memcpy(m_nonce, iv.data(), sizeof m_nonce);
        m_blockSize = 16;
        m_name = name;
        return;
    }
    if (counter) {
        m_cipher.reset();
        m_ctr = MakeCtr(key, iv);
    } else if (name == "aes256-cbc" || name == "aes128-cbc") {
        m_cipher = MakeCbc<CryptoPP::AES>(encrypt, key, iv);
    } else {
        m_cipher = MakeCbc<CryptoPP::Twofish>(encrypt, key, iv);
    }
    // m_cipher is null in counter mode, hence the fixed 16 there.
    m_blockSize = counter ? 16 : m_cipher->MandatoryBlockSize();
    m_name = name;
}

// Handles the counter and CBC modes; with neither it only copies. GCM packets must go through Seal
// and Open instead, as they would pass through here unchanged. In CBC mode n has to be a multiple
// of the block size.
void Cipher::Process(const uint8_t* in, uint8_t* out, size_t n) {
    if (m_ctr) {
        // Packets are far below INT_MAX bytes; the loop only keeps the cast honest.
        while (n) {
            int piece = int(std::min<size_t>(n, 1u << 30)), done = 0;
            if (EVP_EncryptUpdate(m_ctr.get(), out, &done, in, piece) != 1 || done != piece)
                throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR, "SSH::Cipher: counter mode failed");
            in += piece;
            out += piece;
            n -= size_t(piece);
        }
        return;
    }
    if (m_cipher && n) m_cipher->ProcessData(out, in, n);
    else if (n && in != out) std::memmove(out, in, n);
}

// The nonce's last 8 bytes count packets (RFC 5647).
void Cipher::NextNonce() {
    // Big-endian increment of bytes 4 to 11 that stops at the first byte without a carry: a tail
    // of 00 FF becomes 01 00. Bytes 0 to 3 stay as derived.
    for (int i = 11; i >= 4; --i)
        if (++m_nonce[i] != 0) break;
}

// n counts the length field and the body but not the tag, which is written at packet + n, so the
// buffer needs n + 16 bytes. The cast relies on SetAlgorithm having been called with encrypt true.
void Cipher::Seal(uint8_t* packet, size_t n) {
    auto& e = static_cast<CryptoPP::GCM<CryptoPP::AES>::Encryption&>(*m_aead);
    e.EncryptAndAuthenticate(packet + 4, packet + n, 16, m_nonce, sizeof m_nonce, packet, 4, packet + 4, n - 4);
    NextNonce();
}

// Counterpart of Seal, for a cipher set up with encrypt false. The nonce advances whether or not
// the tag matches, and after a false result the packet's contents must not be used.
bool Cipher::Open(uint8_t* packet, size_t n, const uint8_t* tag) {
    auto& d = static_cast<CryptoPP::GCM<CryptoPP::AES>::Decryption&>(*m_aead);
    bool ok = d.DecryptAndVerify(packet + 4, tag, 16, m_nonce, sizeof m_nonce, packet, 4, packet + 4, n - 4);
    NextNonce();
    return ok;
}

// ---- MAC ----

Mac::Mac() = default;
Mac::~Mac() = default;

namespace {
// Tells the peers whose SHA-1 MAC key has 16 bytes instead of 20. The product is looked for in the
// comments and the version in softwareVersion. The prefixes end in a dot and the bare forms are
// compared whole, so "2.1" and "2.1.0" match but "2.10" does not.
bool ShortSha1KeyPeer(const VersionInfo& peer) {
    const std::string& c = peer.comments;
    const std::string& v = peer.softwareVersion;
    if (c.rfind("SSH Secure Shell", 0) != 0 && c.rfind("F-SECURE SSH", 0) != 0) return false;
    for (const char* p : {"2.3.0", "2.2.", "2.1.", "2.0."})
        if (v.rfind(p, 0) == 0) return true;
    return v == "2.2" || v == "2.1" || v == "2.0";
}
}  // namespace

// Like Cipher::SetAlgorithm, needs the finished exchange in ts unless the name is "none". peer
// matters only for the SHA-1 MACs.
void Mac::SetAlgorithm(TransportState& ts, int direction, const std::string& name, const VersionInfo& peer) {
    size_t keyLen = 0;
    m_etm = false;
    if (name == "none") {
        m_mac.reset();
        // With "none" there is no MAC object, so Compute and Verify must not be called; the packet
        // code checks for length 0 first.
        m_length = 0;
        return;
    }
    static const std::string kEtm = "-etm@openssh.com";
    const bool etm = name.size() > kEtm.size() && name.compare(name.size() - kEtm.size(), kEtm.size(), kEtm) == 0;
    const std::string base = etm ? name.substr(0, name.size() - kEtm.size()) : name;
    if (etm && base != "hmac-sha2-256" && base != "hmac-sha2-512")
        throw CryptoPP::InvalidArgument("SSH::Mac: unsupported MAC algorithm");
    if (base == "hmac-sha2-256") {
        keyLen = 32;
    } else if (base == "hmac-sha2-512") {
        keyLen = 64;
    } else if (name == "hmac-sha1" || name == "hmac-sha1-96") {
        keyLen = ShortSha1KeyPeer(peer) ? 16 : 20;
    } else {
        throw CryptoPP::InvalidArgument("SSH::Mac: unsupported MAC algorithm");
    }
    SecByteBlock key =
        DeriveKey(ts.K, ts.GetExchangeHash(), direction == 1 ? 'E' : 'F', ts.GetSessionId(), keyLen, ts.kexHash);
    if (base == "hmac-sha2-256")
        m_mac = std::make_unique<CryptoPP::HMAC<CryptoPP::SHA256>>(key.data(), key.size());
    else if (base == "hmac-sha2-512")
        m_mac = std::make_unique<CryptoPP::HMAC<CryptoPP::SHA512>>(key.data(), key.size());
    else
        m_mac = std::make_unique<CryptoPP::HMAC<CryptoPP::SHA1>>(key.data(), key.size());
    // A "-96" name sends the first 96 bits, 12 bytes, of the digest; the others send it whole: 20,
    // 32 or 64 bytes.
    m_length = (name.size() > 3 && name.compare(name.size() - 3, 3, "-96") == 0) ? 12 : m_mac->DigestSize();
    m_etm = etm;
}

// The sequence number is not sent in the packet, so both ends must count alike: a lost, repeated
// or reordered packet then fails the check. TruncatedFinal also restarts the HMAC for the next
// packet.
void Mac::Compute(uint32_t sequence, const uint8_t* packet, size_t n, uint8_t* out) {
    uint8_t seq[4];
    CryptoPP::PutWord(false, CryptoPP::BIG_ENDIAN_ORDER, seq, sequence);
    m_mac->Update(seq, 4);
    m_mac->Update(packet, n);
    m_mac->TruncatedFinal(out, m_length);
}

bool Mac::Verify(uint32_t sequence, const uint8_t* packet, size_t n, const uint8_t* mac) {
    SecByteBlock expected(m_length);
    Compute(sequence, packet, n, expected.data());
    // This comparison takes the same time wherever the first difference lies, which memcmp does
    // not promise.
    return CryptoPP::VerifyBufsEqual(expected.data(), mac, m_length);
}

// ---- compression ----
// zlib's partial flush (what peers send) leaves the stream mid-byte, which
// only zlib's own inflater follows reliably; so both directions use zlib.

class ZStream {
public:
    ZStream(bool compress, int level) : m_compress(compress) {
        // Zeroed allocator fields make zlib use its default ones, and inflateInit also reads
        // next_in and avail_in, so this has to come before either init call.
        std::memset(&m_z, 0, sizeof(m_z));
        int rc = compress ? deflateInit(&m_z, level) : inflateInit(&m_z);
        if (rc != Z_OK) throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR, "zlib initialisation failed");
    }
    ~ZStream() { m_compress ? deflateEnd(&m_z) : inflateEnd(&m_z); }
    // The z_stream owns memory that the destructor releases; a copy would release it twice.
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;

    // Runs one packet's payload through the stream. The dictionary carries over between calls, so
    // each packet must pass exactly once and in order.
    std::string Run(const std::string& in) {
        std::string out;
        m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        m_z.avail_in = static_cast<uInt>(in.size());
        uint8_t buf[16384];
        for (;;) {
            m_z.next_out = buf;
            m_z.avail_out = sizeof(buf);
            int rc = m_compress ? deflate(&m_z, Z_PARTIAL_FLUSH) : inflate(&m_z, Z_SYNC_FLUSH);
            // Z_BUF_ERROR only means that no progress was possible, as when the previous pass
            // exactly filled buf. Z_STREAM_END counts as a failure, because the stream has to last
            // until the algorithm is set again.
            if (rc != Z_OK && rc != Z_BUF_ERROR) ThrowProtocolError("decompression failed");
            out.append(reinterpret_cast<char*>(buf), sizeof(buf) - m_z.avail_out);
            // Keeps a small packet from inflating without bound. The test follows the append, so
            // out can pass 262144 bytes by at most one buffer before this throws.
            if (out.size() > 0x40000 && !m_compress) ThrowProtocolError("decompressed packet length too large");
            // A full buffer may mean that more output is waiting: 20000 bytes come as 16384, then
            // 3616 with room left, which ends the loop. Inflating must also have used up its
            // input.
            if (m_z.avail_out != 0 && (m_compress || m_z.avail_in == 0)) break;
            // No progress despite free room: another pass would do the same, so stop rather than
            // loop forever.
            if (rc == Z_BUF_ERROR && m_z.avail_out != 0) break;
        }
        return out;
    }

private:
    bool m_compress;
    z_stream m_z;
};

// Defined here because destroying the unique_ptr needs the complete ZStream, which the header only
// declares.
Compressor::Compressor() = default;
Compressor::~Compressor() = default;

// Setting "zlib" starts a fresh stream with no history, so both ends must switch at the same
// packet. A level has to be assigned before this call; a negative one stands for 4.
void Compressor::SetAlgorithm(const std::string& name, bool compress) {
    if (name == "none") {
        m_filter.reset();
    } else if (name == "zlib") {
        m_filter = std::make_unique<ZStream>(compress, level >= 0 ? level : 4);
    } else {
        throw CryptoPP::InvalidArgument("SSH::Compressor: unsupported compression algorithm");
    }
}

std::string Compressor::Process(const std::string& in) {
    // Returns a copy of the input; the packet code asks Active() first and so avoids it.
    if (!m_filter) return in;
    return m_filter->Run(in);
}

// ---- transport state ----

TransportState::TransportState(CryptoPP::RandomNumberGenerator& rng) : m_rng(rng) {
    // The safe forms first; the older names after them for peers that need them.
    SetEncryptionAlgorithms(
        "aes128-gcm@openssh.com,aes256-gcm@openssh.com,"
        "aes128-ctr,aes256-ctr,aes256-cbc,twofish256-cbc,twofish-cbc,aes128-cbc,twofish128-cbc");
    SetMacAlgorithms(
        "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,"
        "hmac-sha2-256,hmac-sha2-512,hmac-sha1,hmac-sha1-96");
    SetCompressionAlgorithms("zlib,none");
}

TransportState::~TransportState() = default;

// Side 1 is the client, 2 the server and 0 undecided. The first call settles it; repeating the
// same side does nothing, the other one throws.
void TransportState::SetProtocolSide(int side) {
    if (m_side == 0) {
        m_side = side;
        return;
    }
    if (m_side != side)
        throw CryptoPP::InvalidArgument("Operation conflicts with previous operations determining protocol side");
}

// Only the pointer is kept and nothing here deletes it, so the handler must outlive this object.
// The side is checked first, so a handler for the other side is not added.
void TransportState::AddKexHandler(KexHandler* handler) {
    SetProtocolSide(handler->GetSide());
    m_kexHandlers.push_back(handler);
}

// Signers are not owned either. Their algorithm names must be unique, while the signature
// algorithms of all signers are merged into one list, which becomes the server's host key offer.
void TransportState::AddSigner(Signer* signer) {
    SetProtocolSide(2);
    std::string name = signer->GetAlgorithmName();
    for (Signer* s : m_signers)
        if (s->GetAlgorithmName() == name)
            throw CryptoPP::InvalidArgument("TransportState: a signer for algorithm '" + name +
                                            "' has already been added");
    m_signers.push_back(signer);
    AppendMissingNames(m_signerAlgorithms, signer->GetSignatureAlgorithms());
}

// Client only, since a server's list comes from its signers. Unlike the three setters below, this
// one stores the list without checking it.
void TransportState::SetHostKeyAlgorithms(const std::string& list) {
    SetProtocolSide(1);
    m_hostKeyPreference = list;
}

namespace {
const char* const kInvalidList = "KexInitPacket::SetEncryptionAlgorithms(): invalid algorithm list";
}

// The list is checked before it is stored, so a rejected one leaves the old preference in place. A
// change takes effect with the next BuildOwnKexInit; the MAC and compression setters work alike.
void TransportState::SetEncryptionAlgorithms(const std::string& list) {
    if (!IsSupportedCipherList(list)) throw CryptoPP::InvalidArgument(kInvalidList);
    m_cipherPreference = list;
}
void TransportState::SetMacAlgorithms(const std::string& list) {
    if (!IsSupportedMacList(list)) throw CryptoPP::InvalidArgument(kInvalidList);
    m_macPreference = list;
}
void TransportState::SetCompressionAlgorithms(const std::string& list) {
    if (!IsSupportedCompressionList(list)) throw CryptoPP::InvalidArgument(kInvalidList);
    m_compressionPreference = list;
}

std::string TransportState::GetKexAlgorithmList() const {
    std::string list;
    // Handlers are offered in the order they were added. After the first exchange only those that
    // report themselves usable for a re-exchange remain.
    for (KexHandler* h : m_kexHandlers)
        if (kexCount == 0 || h->UsableForReexchange()) AppendMissingNames(list, h->GetNames());
    return list;
}

std::string TransportState::GetHostKeyAlgorithmList() const {
    bool withoutKey = false;
    for (KexHandler* h : m_kexHandlers) withoutKey = withoutKey || h->WorksWithoutHostKey();
    // A server without signers can offer only "null". A client adds "null" after its real choices,
    // and only if some handler can do without a host key.
    if (m_side == 2) return m_signerAlgorithms.empty() ? "null" : m_signerAlgorithms;
    return withoutKey ? m_hostKeyPreference + ",null" : m_hostKeyPreference;
}

// Fills the record kept in ownKexInit, which Negotiate reads later, so it must not be rebuilt
// between sending it and negotiating. The returned reference shows the next call's contents once
// that is made.
const KexInitPacket& TransportState::BuildOwnKexInit() {
    m_rng.GenerateBlock(ownKexInit.cookie, 16);
    ownKexInit.kexAlgorithms = GetKexAlgorithmList();
    // The markers belong only to the first exchange. They differ between client and server, so
    // they do not meet as a common name. An empty list stays empty instead of holding markers
    // alone.
    if (kexCount == 0 && !ownKexInit.kexAlgorithms.empty())
        ownKexInit.kexAlgorithms += m_side == 1 ? std::string(",") + kExtInfoClient + "," + kStrictKexClient
                                                : std::string(",") + kStrictKexServer;
    ownKexInit.hostKeyAlgorithms = GetHostKeyAlgorithmList();
    ownKexInit.encryptionC2S = ownKexInit.encryptionS2C = m_cipherPreference;
    ownKexInit.macC2S = ownKexInit.macS2C = m_macPreference;
    ownKexInit.compressionC2S = ownKexInit.compressionS2C = m_compressionPreference;
    ownKexInit.languagesC2S.clear();
    ownKexInit.languagesS2C.clear();
    ownKexInit.firstKexPacketFollows = false;
    ownKexInit.reserved = 0;
    ownKexInitSent = false;
    return ownKexInit;
}

// Negotiation is not symmetric: ChooseAlgorithm takes the client's list first. These two helpers
// map own and peer records to client and server, so the Negotiated functions read the same on both
// sides.
const std::string& TransportState::ClientList(const std::string KexInitPacket::*field) const {
    return m_side == 1 ? ownKexInit.*field : peerKexInit.*field;
}
const std::string& TransportState::ServerList(const std::string KexInitPacket::*field) const {
    return m_side == 1 ? peerKexInit.*field : ownKexInit.*field;
}

std::string TransportState::NegotiatedKex() const {
    return ChooseAlgorithm(ClientList(&KexInitPacket::kexAlgorithms), ServerList(&KexInitPacket::kexAlgorithms));
}
std::string TransportState::NegotiatedHostKey() const {
    return ChooseAlgorithm(ClientList(&KexInitPacket::hostKeyAlgorithms),
                           ServerList(&KexInitPacket::hostKeyAlgorithms));
}
// Direction 1 is client to server; any other value reads the server to client lists.
std::string TransportState::NegotiatedCipher(int d) const {
    auto f = d == 1 ? &KexInitPacket::encryptionC2S : &KexInitPacket::encryptionS2C;
    return ChooseAlgorithm(ClientList(f), ServerList(f));
}
std::string TransportState::NegotiatedMac(int d) const {
    auto f = d == 1 ? &KexInitPacket::macC2S : &KexInitPacket::macS2C;
    return ChooseAlgorithm(ClientList(f), ServerList(f));
}
std::string TransportState::NegotiatedCompression(int d) const {
    auto f = d == 1 ? &KexInitPacket::compressionC2S : &KexInitPacket::compressionS2C;
    return ChooseAlgorithm(ClientList(f), ServerList(f));
}

// Needs both KEXINIT records filled. It settles the handler, hash, host key algorithm and signer
// but leaves the filters alone: traffic keeps the old algorithms until SetAlgorithm is called on
// them.
void TransportState::Negotiate() {
    // Cleared before anything can fail, so the flags are ready for the next exchange.
    peerKexInitReceived = false;
    ownKexInitSent = false;
    auto fail = [](const std::string& text) {
        throw CauseToDisconnect(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, text, "en");
    };
    std::string kex = NegotiatedKex();
    if (kex.empty()) fail("failed to negotiate key exchange algorithm");
    std::string hostKey = NegotiatedHostKey();
    if (hostKey.empty()) fail("failed to negotiate host key algorithm");
    static const char* const kDir[] = {"", "client to server", "server to client"};
    for (int d = 1; d <= 2; ++d)
        if (NegotiatedCipher(d).empty()) fail(std::string("failed to negotiate ") + kDir[d] + " encryption algorithm");
    for (int d = 1; d <= 2; ++d)
        if (NegotiatedMac(d).empty() && !IsAeadCipher(NegotiatedCipher(d))) fail(std::string("failed to negotiate ") + kDir[d] + " MAC algorithm");
    for (int d = 1; d <= 2; ++d)
        if (NegotiatedCompression(d).empty())
            fail(std::string("failed to negotiate ") + kDir[d] + " compression algorithm");
    chosenKex = nullptr;
    chosenSigner = nullptr;
    for (KexHandler* h : m_kexHandlers)
        if (NameListContains(h->GetNames(), kex)) {
            chosenKex = h;
            break;
        }
    if (!chosenKex) fail("a kex handler for the negotiated key exchange method could not be found");
    chosenKex->transport = this;
    // DeriveKey is later passed this hash, so it has to match the method chosen here.
    kexHash = KexHashOf(kex);
    chosenHostKeyAlgorithm = hostKey;
    // Only a server signs, and "null" needs no signature; in the other cases chosenSigner stays
    // null.
    if (m_side == 2 && hostKey != "null") {
        for (Signer* s : m_signers)
            if (NameListContains(s->GetSignatureAlgorithms(), hostKey)) {
                chosenSigner = s;
                break;
            }
        if (!chosenSigner) fail("a host key for the negotiated host key algorithm could not be found");
    }
}

// The first exchange hash becomes the session id and stays so. Later exchanges replace only m_H,
// so their keys remain tied to the same session.
void TransportState::SetExchangeHash(const SecByteBlock& h) {
    m_H = h;
    if (m_sessionId.empty()) m_sessionId = h;
}

// The new state is stored before the manager hears of it, so the hook already sees it; setting the
// current state again raises no call.
void TransportState::SetInState(int32_t s) {
    if (s == m_inState) return;
    m_inState = s;
    if (manager) manager->OnInStateChanged(s);
}

void TransportState::SetOutState(int32_t s) {
    if (s == m_outState) return;
    m_outState = s;
    if (manager) manager->OnOutStateChanged(s);
}

// ---- packet encoder ----

void PacketEncoder::PutRaw(const std::string& bytes, std::string& out) { out += bytes; }

void PacketEncoder::Encode(const std::string& payload, std::string& out) {
    Encode(payload.data(), payload.size(), nullptr, 0, out);
}

// Appends one packet to out, which may already hold others. head and data must not point into out,
// as the resize can move its storage.
void PacketEncoder::Encode(const char* head, size_t headLength, const char* data, size_t dataLength,
                           std::string& out) {
    // An empty payload is not traced, because it has no message number to read. The size shown is
    // the one before compression.
    if (m_ts.trace && m_ts.trace->WantsPackets() && headLength + dataLength)
        m_ts.Trace("Sending " + GetMessageName(uint8_t(headLength ? head[0] : data[0])) + " (" +
                   ToDecimalString(headLength + dataLength) + " bytes, seq nr " + ToDecimalString(m_ts.outSequence) +
                   ")");
    std::string compressed;
    if (m_ts.outCompressor.Active()) {
        // The compressor takes one payload per call, so the two pieces are joined first; the
        // result then stands as head alone.
        compressed.assign(head, headLength);
        if (dataLength) compressed.append(data, dataLength);
        compressed = m_ts.outCompressor.Process(compressed);
        head = compressed.data();
        headLength = compressed.size();
        data = nullptr;
        dataLength = 0;
    }
    const size_t L = headLength + dataLength;
    const size_t bs = m_ts.outCipher.BlockSize();
    // The length field stays in clear with encrypt-then-MAC and is not part
    // of the block alignment then.
    const bool aead = m_ts.outCipher.Aead();
    const bool etm = !aead && m_ts.outMac.EncryptThenMac();
    const size_t clear = etm || aead ? 4 : 0;
    // The 9 is the length field (4), the padding length byte (1) and the minimum padding (4). With
    // L = 10 and bs = 16, a hidden length field gives 32 bytes with 17 of padding; a clear one
    // gives 4 + 16 = 20 with 5 of padding.
    const size_t total = clear + (L + 9 - clear + bs - 1) / bs * bs;
    const uint32_t packetLength = NarrowInt(uint64_t(total - 4));
    // Lies between 4 and bs + 3, at most 19 for 16-byte blocks, so it fits the byte.
    const uint8_t paddingLength = uint8_t(total - L - 5);
    const size_t macLength = aead ? m_ts.outCipher.TagLength() : m_ts.outMac.Length();
    const size_t start = out.size();
    out.resize(start + total + macLength);
    uint8_t* packet = reinterpret_cast<uint8_t*>(&out[start]);
    CryptoPP::PutWord(false, CryptoPP::BIG_ENDIAN_ORDER, packet, packetLength);
    packet[4] = paddingLength;
    if (headLength) std::memcpy(packet + 5, head, headLength);
    if (etm && m_ts.outCipher.Stream()) {
        // The data is encrypted on its way into the packet: one pass over it
        // instead of a copy and a pass.
        m_ts.outCipher.Process(packet + 4, 1 + headLength);
        // The calls must follow packet order: the keystream runs on from one to the next, so
        // together they give the same bytes as a single call over the whole body.
        m_ts.outCipher.Process(reinterpret_cast<const uint8_t*>(data), packet + 5 + headLength, dataLength);
        m_ts.Rng().GenerateBlock(packet + 5 + L, paddingLength);
        m_ts.outCipher.Process(packet + 5 + L, paddingLength);
        m_ts.outMac.Compute(m_ts.outSequence, packet, total, packet + total);
        ++m_ts.outSequence;
        return;
    }
    if (dataLength) std::memcpy(packet + 5 + headLength, data, dataLength);
    // Padding has to be in place before the steps below, which encrypt and authenticate it with
    // the rest.
    m_ts.Rng().GenerateBlock(packet + 5 + L, paddingLength);
    if (aead) {
        m_ts.outCipher.Seal(packet, total);
    } else if (etm) {
        m_ts.outCipher.Process(packet + clear, total - clear);
        m_ts.outMac.Compute(m_ts.outSequence, packet, total, packet + total);
    } else {
        // Without encrypt-then-MAC the MAC covers the plaintext, so it is computed before Process
        // overwrites the packet, and is itself sent unencrypted.
        if (macLength) m_ts.outMac.Compute(m_ts.outSequence, packet, total, packet + total);
        m_ts.outCipher.Process(packet, total);
    }
    // Counts every packet, also under "none", because the peer numbers them from the start as
    // well; it wraps to 0 after 2^32 packets.
    ++m_ts.outSequence;
}

// ---- packet decoder ----

PacketDecoder::~PacketDecoder() { std::fill(m_input.begin(), m_input.end(), uint8_t(0)); }

// The pointer holds only until the next call, which may move or enlarge the buffer. Example: size
// 100, m_begin 60, m_end 90, n = 40. Only 10 bytes are free, so the 30 kept move to the front, 60
// to 89 are wiped, and the 70 now free are enough without growing.
uint8_t* PacketDecoder::Space(size_t n) {
    if (m_input.size() - m_end < n) {
        // What is left of earlier reads (less than a packet) moves to the front.
        if (m_begin > 0) {
            const size_t kept = m_end - m_begin;
            std::memmove(m_input.data(), m_input.data() + m_begin, kept);
            // Where they lay (a first block decrypted there) is wiped; what
            // came before them was wiped as it was delivered.
            std::fill(m_input.begin() + std::ptrdiff_t(std::max(kept, m_begin)), m_input.begin() + std::ptrdiff_t(m_end),
                      uint8_t(0));
            m_begin = 0;
            m_end = kept;
        }
        if (m_input.size() - m_end < n) m_input.resize(m_end + n);
    }
    return m_input.data() + m_end;
}

void PacketDecoder::Put(const uint8_t* data, size_t n, const std::function<void(const std::string&)>& deliver) {
    if (n) std::memcpy(Space(n), data, n);
    // Each payload is copied into a string of its own here, so unlike the views from Commit it
    // does not depend on the buffer.
    Commit(n, [&deliver](std::string_view payload) { deliver(std::string(payload)); });
}

// Decodes as many complete packets as the buffer holds and keeps the rest for the next call.
// deliver must not call back into this decoder, since the packet's place in the buffer is used
// again after it returns.
void PacketDecoder::Commit(size_t got, const std::function<void(std::string_view)>& deliver) {
    m_end += got;
    for (;;) {
        uint8_t* at = m_input.data() + m_begin;
        const size_t available = m_end - m_begin;
        // Asked anew on each pass: once deliver moves the state on, the bytes after that line are
        // read as binary packets, even from the same read.
        if (m_ts.InState() == WAITING_FOR_VERSION) {
            const void* lf = available ? std::memchr(at, '\n', available) : nullptr;
            // Without a line feed the line counts as one longer than what is there, so 255 bytes
            // without one already fail, while 255 including it pass.
            size_t lineLen = lf ? size_t(static_cast<const uint8_t*>(lf) - at) + 1 : available + 1;
            if (lineLen > 255) ThrowProtocolError("version info line too long");
            if (!lf) break;
            m_payload.assign(1, char(255));
            m_payload.append(reinterpret_cast<const char*>(at), lineLen);
            m_begin += lineLen;
            deliver(m_payload);
            continue;
        }
        const size_t bs = m_ts.inCipher.BlockSize();
        const bool aead = m_ts.inCipher.Aead();
        const bool etm = aead || m_ts.inMac.EncryptThenMac();
        // What is read before the length is known: the length field alone
        // when it is in clear, else the first block, decrypted.
        const size_t head = etm ? 4 : bs;
        // Decrypting advances the cipher, so the first block must be processed once only. The flag
        // and m_packetLength carry this over when the rest of the packet comes in a later call.
        if (!m_firstBlockDone) {
            if (available < head) break;
            if (!etm) m_ts.inCipher.Process(at, bs);
            m_packetLength = CryptoPP::GetWord<uint32_t>(false, CryptoPP::BIG_ENDIAN_ORDER, at);
            // Checked before waiting for the rest, so a bad length cannot make the buffer grow
            // without limit.
            if (m_packetLength > kMaxPacketLength)
                ThrowProtocolError("packet length too large (" + ToDecimalString(m_packetLength) +
                                   "), may be decryption problem");
            // Mirrors the encoder's alignment. With 16-byte blocks a length of 28 is right when
            // the length field is encrypted (28 + 4 = 32) but not when it is clear. The minimum of
            // 5 is the padding length byte and 4 bytes of padding.
            if ((uint64_t(m_packetLength) + 4 - (etm ? 4 : 0)) % bs != 0 || m_packetLength < 5)
                ThrowProtocolError("packet size not a multiple of cipher block size");
            m_firstBlockDone = true;
        }
        const size_t total = size_t(m_packetLength) + 4;
        const size_t macLen = aead ? m_ts.inCipher.TagLength() : m_ts.inMac.Length();
        if (available < total + macLen) break;
        const uint8_t* tag = at + total;
        auto checkMac = [&] {
            if (aead ? !m_ts.inCipher.Open(at, total, tag) : !m_ts.inMac.Verify(m_ts.inSequence, at, total, tag))
                throw CauseToDisconnect(SSH_DISCONNECT_MAC_ERROR, "MAC check failed", "en");
        };
        // For AEAD this step also decrypts, as Open does both, which is why Process is skipped
        // next.
        if (etm) checkMac();
        if (!aead) m_ts.inCipher.Process(at + head, total - head);
        const uint8_t paddingLength = at[4];
        if (paddingLength < 4) ThrowProtocolError("padding too short");
        // Keeps the unsigned subtraction below from wrapping: length 12 with padding 12 is
        // refused, with padding 11 it leaves an empty payload.
        if (m_packetLength < uint32_t(paddingLength) + 1) ThrowProtocolError("negative payload length");
        // This MAC covers the plaintext, so it can be checked only now that the whole packet is
        // decrypted.
        if (macLen && !etm) checkMac();
        std::string_view payload(reinterpret_cast<const char*>(at) + 5, m_packetLength - paddingLength - 1);
        if (m_ts.inCompressor.Active()) {
            m_payload = m_ts.inCompressor.Process(std::string(payload));
            // The view now points into m_payload, which the next decompressed payload overwrites.
            payload = m_payload;
        }
        // Moved on before deliver, so a packet whose handler throws is not decoded a second time.
        m_begin += total + macLen;
        m_firstBlockDone = false;
        if (m_ts.trace && m_ts.trace->WantsPackets())
            m_ts.Trace(payload.empty() ? std::string("Received empty packet")
                                       : "Received " + GetMessageName(uint8_t(payload[0])) + " (" +
                                             ToDecimalString(payload.size()) + " bytes, seq nr " +
                                             ToDecimalString(m_ts.inSequence) + ")");
        deliver(payload);
        std::memset(at, 0, total);
        // Raised after deliver, so the handler still sees this packet's own number.
        ++m_ts.inSequence;
        // The request made during deliver is applied after the increment; otherwise the next
        // packet would be expected as number 1 instead of 0.
        if (m_ts.resetInSequence) {
            m_ts.inSequence = 0;
            m_ts.resetInSequence = false;
        }
    }
    // Nothing is left over, so the next read starts at the front and Space has nothing to move.
    if (m_begin == m_end) m_begin = m_end = 0;
}

}  // namespace SSH
