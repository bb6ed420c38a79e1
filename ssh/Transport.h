#pragma once
// Per-connection transport state of SSH-2: sides and progress in both
// directions, identifications, KEXINIT records and negotiation, key-exchange
// results, and the cipher, MAC and compression of each direction. Also the
// binary packet layer (RFC 4253 section 6) over those filters.
#include <cryptopp/cryptlib.h>
#include <cryptopp/integer.h>
#include <cryptopp/queue.h>
#include <cryptopp/secblock.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct evp_cipher_ctx_st;

namespace SSH {

class KexHandler;
class Signer;
class Manager;

struct VersionInfo {
    std::string protocolVersion;
    std::string softwareVersion;
    std::string comments;
    std::string line;  // without CR LF; enters the exchange hash
};

struct KexInitPacket {
    uint8_t cookie[16] = {};
    std::string kexAlgorithms;
    std::string hostKeyAlgorithms;
    std::string encryptionC2S, encryptionS2C;
    std::string macC2S, macS2C;
    std::string compressionC2S, compressionS2C;
    std::string languagesC2S, languagesS2C;
    bool firstKexPacketFollows = false;
    uint32_t reserved = 0;

    void Write(CryptoPP::BufferedTransformation& out) const;
    void Read(CryptoPP::BufferedTransformation& in);
};

enum InState : int32_t {
    WAITING_FOR_VERSION = 0,
    VERSION_RECEIVED = 1,
    DOING_IN_KEX = 2,
    WAITING_FOR_NEWKEYS = 3,
    WAITING_FOR_SERVICE_REQUEST = 4,
    WAITING_FOR_SERVICE_ACCEPT = 5,
    IN_SERVICE = 6,
    IN_DISCONNECTED = 7,
};

enum OutState : int32_t {
    READY_TO_SEND_VERSION = 0,
    VERSION_SENT = 1,
    DOING_OUT_KEX = 2,
    NEWKEYS_SENT = 3,
    OUT_SERVICE = 4,
    OUT_DISCONNECTED = 5,
};

class TransportState;

struct EvpCipherFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
};

// The hash of the negotiated key exchange: exchange hash and key derivation.
enum class KexHash { Sha1, Sha256 };
KexHash KexHashOf(const std::string& kexName);

// Markers in the first KEXINIT's key-exchange list (never negotiated
// themselves): strict key exchange, and extension negotiation (RFC 8308).
extern const char* const kStrictKexClient;
extern const char* const kStrictKexServer;
extern const char* const kExtInfoClient;

// Cipher of one direction; "none" until NEWKEYS.
class Cipher {
public:
    Cipher();
    ~Cipher();
    // direction 1 client to server, 2 server to client.
    void SetAlgorithm(TransportState& ts, int direction, bool encrypt, const std::string& name);
    // Packet alignment: the cipher's block (16 for the counter modes), never less than 8.
    unsigned BlockSize() const { return m_blockSize < 8 ? 8 : m_blockSize; }
    void Process(uint8_t* data, size_t n) { Process(data, data, n); }
    // A stream cipher (the counter modes) takes any length per call, and
    // its output may go elsewhere than its input.
    bool Stream() const { return static_cast<bool>(m_ctr); }
    void Process(const uint8_t* in, uint8_t* out, size_t n);
    bool Active() const { return m_cipher || m_aead || m_ctr; }
    const std::string& Name() const { return m_name; }
    // AES-GCM as OpenSSH uses it: the length field is the additional data,
    // the rest of the packet is encrypted and a 16-byte tag follows it.
    bool Aead() const { return static_cast<bool>(m_aead); }
    unsigned TagLength() const { return m_aead ? 16 : 0; }
    void Seal(uint8_t* packet, size_t n);
    bool Open(uint8_t* packet, size_t n, const uint8_t* tag);

private:
    void NextNonce();

    std::string m_name = "none";
    unsigned m_blockSize = 1;
    std::unique_ptr<CryptoPP::StreamTransformation> m_cipher;
    std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> m_aead;
    // The counter modes through OpenSSL: its AES-NI code runs them at about
    // twice Crypto++'s speed.
    std::unique_ptr<evp_cipher_ctx_st, EvpCipherFree> m_ctr;
    uint8_t m_nonce[12] = {};
};

class Mac {
public:
    Mac();
    ~Mac();
    void SetAlgorithm(TransportState& ts, int direction, const std::string& name, const struct VersionInfo& peer);
    unsigned Length() const { return m_length; }
    // Encrypt-then-MAC: the length field goes in clear and the MAC covers
    // the ciphertext, checked before anything is decrypted.
    bool EncryptThenMac() const { return m_etm; }
    // The MAC of sequence number and packet (length field included).
    void Compute(uint32_t sequence, const uint8_t* packet, size_t n, uint8_t* out);
    bool Verify(uint32_t sequence, const uint8_t* packet, size_t n, const uint8_t* mac);

private:
    unsigned m_length = 0;
    bool m_etm = false;
    std::unique_ptr<CryptoPP::MessageAuthenticationCode> m_mac;
};

class ZStream;

class Compressor {
public:
    Compressor();
    ~Compressor();
    void SetAlgorithm(const std::string& name, bool compress);
    // One packet's payload; a hard flush ends each one.
    std::string Process(const std::string& in);
    bool Active() const { return static_cast<bool>(m_filter); }
    int level = -1;

private:
    std::unique_ptr<ZStream> m_filter;
};

// Optional protocol trace.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual bool WantsPackets() const { return false; }
    virtual bool WantsAuth() const { return false; }
    virtual void Log(const std::string& text) = 0;
};

class TransportState {
public:
    explicit TransportState(CryptoPP::RandomNumberGenerator& rng);
    ~TransportState();

    CryptoPP::RandomNumberGenerator& Rng() { return m_rng; }
    TraceSink* trace = nullptr;
    void Trace(const std::string& text) const {
        if (trace) trace->Log(text);
    }

    void SetProtocolSide(int side);
    int GetProtocolSide() const { return m_side; }
    void AddKexHandler(KexHandler* handler);
    void AddSigner(Signer* signer);
    void SetHostKeyAlgorithms(const std::string& list);
    void SetEncryptionAlgorithms(const std::string& list);
    void SetMacAlgorithms(const std::string& list);
    void SetCompressionAlgorithms(const std::string& list);

    std::string GetKexAlgorithmList() const;
    std::string GetHostKeyAlgorithmList() const;
    const KexInitPacket& BuildOwnKexInit();
    void Negotiate();

    std::string NegotiatedKex() const;
    std::string NegotiatedHostKey() const;
    std::string NegotiatedCipher(int direction) const;
    std::string NegotiatedMac(int direction) const;
    std::string NegotiatedCompression(int direction) const;

    void SetExchangeHash(const CryptoPP::SecByteBlock& h);
    const CryptoPP::SecByteBlock& GetExchangeHash() const { return m_H; }
    const CryptoPP::SecByteBlock& GetSessionId() const { return m_sessionId; }

    // Progress; changes go to the manager's hooks.
    int32_t InState() const { return m_inState; }
    int32_t OutState() const { return m_outState; }
    void SetInState(int32_t s);
    void SetOutState(int32_t s);
    bool KeysInUse() const {
        return m_inState >= 4 && m_inState <= 6 && (m_outState == 3 || m_outState == 4);
    }
    Manager* manager = nullptr;

    VersionInfo peerVersion, ownVersion;
    uint32_t inSequence = 0, outSequence = 0;
    int32_t kexCount = 0;
    int32_t kexKind = 0;
    bool peerKexInitReceived = false;
    bool ownKexInitSent = false;
    KexInitPacket peerKexInit, ownKexInit;
    uint64_t queuedBytesLimit = 26214400;
    uint64_t queuedMessagesLimit = 10000;
    CryptoPP::Integer K;
    bool serviceStarted = false;
    KexHandler* chosenKex = nullptr;
    Signer* chosenSigner = nullptr;
    // The negotiated host key algorithm (a signature name such as "rsa-sha2-256").
    std::string chosenHostKeyAlgorithm;
    KexHash kexHash = KexHash::Sha1;
    std::string peerHostKeyBlob, peerHostKeyAlgorithm;
    // Strict key exchange: both sides marked it in their first KEXINIT. The
    // first exchange then admits nothing but its own messages, and every
    // NEWKEYS restarts the sequence numbers of its direction.
    bool strictKex = false;
    bool firstKexDone = false;
    bool resetInSequence = false;
    // "server-sig-algs" of the peer's EXT_INFO (client side).
    std::string peerServerSigAlgs;

    Cipher inCipher, outCipher;
    Mac inMac, outMac;
    Compressor inCompressor, outCompressor;

private:
    const std::string& ClientList(const std::string KexInitPacket::*field) const;
    const std::string& ServerList(const std::string KexInitPacket::*field) const;

    CryptoPP::RandomNumberGenerator& m_rng;
    int m_side = 0;
    int32_t m_inState = WAITING_FOR_VERSION;
    int32_t m_outState = READY_TO_SEND_VERSION;
    CryptoPP::SecByteBlock m_H, m_sessionId;
    std::vector<KexHandler*> m_kexHandlers;
    std::vector<Signer*> m_signers;
    std::string m_signerAlgorithms;
    std::string m_hostKeyPreference = "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss";
    std::string m_cipherPreference;
    std::string m_macPreference;
    std::string m_compressionPreference;
};

// RFC 4253 key derivation with the key exchange's hash.
CryptoPP::SecByteBlock DeriveKey(const CryptoPP::Integer& K, const CryptoPP::SecByteBlock& H, char letter,
                                 const CryptoPP::SecByteBlock& sessionId, size_t needed, KexHash hash = KexHash::Sha1);

// Binary packets out: one per payload.
class PacketEncoder {
public:
    explicit PacketEncoder(TransportState& ts) : m_ts(ts) {}
    // Raw bytes (the identification line).
    void PutRaw(const std::string& bytes, std::string& out);
    void Encode(const std::string& payload, std::string& out);
    // One payload given in two pieces (a message head and its data), built
    // in place at the end of out.
    void Encode(const char* head, size_t headLength, const char* data, size_t dataLength, std::string& out);

private:
    TransportState& m_ts;
};

// Binary packets in. The peer's identification prologue lines are delivered
// as pseudo messages numbered 255 followed by the line.
class PacketDecoder {
public:
    static constexpr uint32_t kMaxPacketLength = 0x20000;
    explicit PacketDecoder(TransportState& ts) : m_ts(ts) {}
    PacketDecoder(const PacketDecoder&) = delete;
    PacketDecoder& operator=(const PacketDecoder&) = delete;
    ~PacketDecoder();
    // Calls deliver once per complete payload; it may change the incoming
    // algorithms, which then apply to the next packet.
    void Put(const uint8_t* data, size_t n, const std::function<void(const std::string&)>& deliver);
    // Room for n more bytes after those kept, to receive into in place;
    // Commit then decodes the got bytes put there, as Put does, each payload
    // given where it lies (valid during the call).
    uint8_t* Space(size_t n);
    void Commit(size_t got, const std::function<void(std::string_view)>& deliver);

private:
    TransportState& m_ts;
    // Bytes [m_begin, m_end) of m_input are not decoded yet: packets are
    // decrypted and checked where they lie, and wiped there once delivered.
    std::vector<uint8_t> m_input;
    size_t m_begin = 0;
    size_t m_end = 0;
    bool m_firstBlockDone = false;  // the packet's first block at m_begin is decrypted already
    uint32_t m_packetLength = 0;
    std::string m_payload;  // a payload made anew (a line, a decompressed one), its buffer kept
};

}  // namespace SSH
