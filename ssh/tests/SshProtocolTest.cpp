#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/base64.h>
#include <cryptopp/dsa.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include "ssh/KeyExchange.h"
#include "ssh/SftpServer.h"
#include "ssh/SftpSession.h"
#include "ssh/SshErrors.h"
#include "ssh/SshNames.h"
#include "ssh/SshWire.h"
#include "ssh/Transport.h"

namespace {

using namespace SSH;

std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

template <class F>
std::string Encoded(F f) {
    CryptoPP::ByteQueue q;
    f(q);
    return Hex(QueueToString(q));
}

// Expects the protocol error with this text.
template <class F>
void ExpectDisconnect(F f, uint32_t reason, const std::string& text) {
    try {
        f();
        FAIL() << "no exception, expected " << text;
    } catch (const CauseToDisconnect& e) {
        EXPECT_EQ(e.GetReasonCode(), reason);
        EXPECT_EQ(e.GetDescription(), text);
        EXPECT_EQ(e.GetLanguage(), "en");
    }
}

TEST(SshWire, EncodingsTable) {
    struct Case {
        const char* name;
        std::string hex;
        std::string want;
    } cases[] = {
        {"uint32", Encoded([](BT& q) { PutUInt32(q, 0x01020304); }), "01020304"},
        {"uint64 2^32+1", Encoded([](BT& q) { PutUInt64(q, 0x100000001ULL); }), "0000000100000001"},
        {"empty string", Encoded([](BT& q) { PutString(q, ""); }), "00000000"},
        {"string", Encoded([](BT& q) { PutString(q, "testing"); }), "0000000774657374696e67"},
        {"boolean", Encoded([](BT& q) { PutBoolean(q, true); }), "01"},
        {"mpint 0", Encoded([](BT& q) { PutMpInt(q, CryptoPP::Integer::Zero()); }), "00000000"},
        {"mpint rfc", Encoded([](BT& q) { PutMpInt(q, CryptoPP::Integer("0x9a378f9b2e332a7")); }),
         "0000000809a378f9b2e332a7"},
        {"mpint 0x80", Encoded([](BT& q) { PutMpInt(q, CryptoPP::Integer(0x80)); }), "000000020080"},
        {"mpint -1234", Encoded([](BT& q) { PutMpInt(q, CryptoPP::Integer(-0x1234)); }), "00000002edcc"},
        {"text", Encoded([](BT& q) { PutText(q, plib::TString(u"\u00e9")); }), "00000002c3a9"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.hex, c.want) << c.name;
}

TEST(SshWire, ReadersRoundTripAndRefuseShortData) {
    CryptoPP::ByteQueue q;
    PutUInt64(q, 18446744073709551615ULL);
    PutString(q, "abc");
    PutMpInt(q, CryptoPP::Integer(-0x1234));
    PutMpInt(q, CryptoPP::Integer("0x80000000000000000000"));
    EXPECT_EQ(GetUInt64(q), 18446744073709551615ULL);
    EXPECT_EQ(GetString(q), "abc");
    EXPECT_EQ(GetMpInt(q), CryptoPP::Integer(-0x1234));
    EXPECT_EQ(GetMpInt(q), CryptoPP::Integer("0x80000000000000000000"));

    const std::string shortInputs[] = {std::string("\x00\x01", 2), std::string("\x00\x00\x00\x05" "ab", 6)};
    for (const auto& bytes : shortInputs) {
        CryptoPP::StringStore s(bytes);
        size_t before = size_t(s.MaxRetrievable());
        ExpectDisconnect([&] { GetString(s); }, 2, "unexpected end of packet");
        EXPECT_EQ(size_t(s.MaxRetrievable()), before) << "nothing consumed";
    }
    const std::string kexNumber("\x15", 1);
    CryptoPP::StringStore s(kexNumber);
    ExpectDisconnect([&] { ExpectMessage(s, 20); }, 2, "unexpected message number 21, should be 20");
    datavect<unsigned char> v;
    CryptoPP::ByteQueue vq;
    PutString(vq, "vector");
    GetStringInto(vq, v);
    ASSERT_EQ(v.size(), 6u);
    CryptoPP::ByteQueue back;
    PutString(back, v);
    EXPECT_EQ(QueueToString(back), std::string("\0\0\0\6vector", 10));
    EXPECT_EQ(ToDecimalString(18446744073709551615ULL), "18446744073709551615");
    EXPECT_EQ(ToDecimalString(0), "0");
}

TEST(SshNames, ListOperationsTable) {
    struct Case {
        bool got, want;
        const char* what;
    } cases[] = {
        {IsSupportedMacList("hmac-sha1-96,hmac-sha1"), true, "two MACs"},
        {IsSupportedMacList("hmac-sha1,umac-64@openssh.com"), false, "unknown MAC"},
        {IsSupportedMacList("hmac-sha2-256,hmac-sha2-512"), true, "SHA-2 MACs"},
        {IsSupportedCipherList("aes128-ctr,aes256-ctr"), true, "counter modes"},
        {IsSupportedMacList(""), false, "empty list"},
        {IsSupportedMacList("hmac-sha1,,none"), false, "empty element"},
        {IsSupportedCipherList("twofish-cbc,aes128-cbc,none"), true, "ciphers"},
        // Broken ones are not supported at all.
        {IsSupportedCipherList("arcfour"), false, "RC4"},
        {IsSupportedCipherList("3des-cbc"), false, "3DES"},
        {IsSupportedCipherList("blowfish-cbc"), false, "Blowfish"},
        {IsSupportedCipherList("cast128-cbc"), false, "CAST-128"},
        {IsSupportedMacList("hmac-md5"), false, "MD5"},
        {IsSupportedMacList("hmac-md5-96"), false, "MD5-96"},
        {IsSupportedCipherList("AES128-CBC"), false, "case matters"},
        {IsSupportedCompressionList("zlib@openssh.com"), false, "delayed zlib"},
        {NameListContains("twofish256-cbc", "twofish-cbc"), false, "no prefix match"},
        {NameListContains("hmac-sha1-96", "hmac-sha1"), false, "no prefix match on MACs"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    EXPECT_EQ(ChooseAlgorithm("aes128-cbc,3des-cbc", "3des-cbc,aes128-cbc"), "aes128-cbc");
    EXPECT_EQ(ChooseAlgorithm("3des-cbc", "aes256-cbc,twofish-cbc,3des-cbc"), "3des-cbc");
    EXPECT_EQ(ChooseAlgorithm("aes128-cbc", "3des-cbc"), "");
    std::string list = "a,b";
    AppendMissingNames(list, "b,c,a,d,c");
    EXPECT_EQ(list, "a,b,c,d");
    list.clear();
    AppendMissingNames(list, "x,y");
    EXPECT_EQ(list, "x,y");
    EXPECT_EQ(FirstName("zlib,none"), "zlib");
    EXPECT_EQ(FirstName("none"), "none");
}

TEST(SshNames, MessageNames) {
    const std::pair<uint32_t, const char*> cases[] = {
        {1, "SSH_MSG_DISCONNECT"}, {20, "SSH_MSG_KEXINIT"}, {30, "SSH_MSG_KEX_30"}, {49, "SSH_MSG_KEX_49"},
        {61, "SSH_MSG_USERAUTH_61"}, {94, "SSH_MSG_CHANNEL_DATA"}, {100, "SSH_MSG_CHANNEL_FAILURE"},
        {7, "SSH_MSG_EXT_INFO"}, {8, "8 (unrecognized)"}, {255, "255 (unrecognized)"}};
    for (const auto& [n, name] : cases) EXPECT_EQ(GetMessageName(n), name);
}

// Two transport states that share key material, one sending, one receiving.
struct PacketPair {
    CryptoPP::AutoSeededRandomPool rng;
    TransportState out{rng}, in{rng};
    PacketEncoder encoder{out};
    PacketDecoder decoder{in};
    std::vector<std::string> received;

    PacketPair() {
        CryptoPP::SecByteBlock h(20);
        for (size_t i = 0; i < h.size(); ++i) h[i] = uint8_t(i * 7);
        for (TransportState* t : {&out, &in}) {
            t->K = CryptoPP::Integer("0x1234567890abcdef1234567890abcdef");
            t->SetExchangeHash(h);
        }
        in.SetInState(VERSION_RECEIVED);
    }
    void Use(const std::string& cipher, const std::string& mac, const std::string& compression) {
        out.outCipher.SetAlgorithm(out, 2, true, cipher);
        in.inCipher.SetAlgorithm(in, 2, false, cipher);
        out.outMac.SetAlgorithm(out, 2, mac, VersionInfo());
        in.inMac.SetAlgorithm(in, 2, mac, VersionInfo());
        out.outCompressor.SetAlgorithm(compression, true);
        in.inCompressor.SetAlgorithm(compression, false);
    }
    std::string Encode(const std::string& payload) {
        std::string wire;
        encoder.Encode(payload, wire);
        return wire;
    }
    void Feed(const std::string& wire) {
        decoder.Put(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(),
                    [this](const std::string& p) { received.push_back(p); });
    }
};

TEST(SshPacketLayer, PaddingTable) {
    struct Case {
        const char* cipher;
        size_t payload, total, padding;
    } cases[] = {
        {"aes128-cbc", 1, 16, 10}, {"aes128-ctr", 1, 16, 10}, {"aes256-ctr", 17, 32, 10}, {"none", 3, 16, 8}, {"none", 7, 16, 4},
        {"twofish-cbc", 8, 32, 19},
        // The length field in clear, 16-byte tag after the packet.
        {"aes128-gcm@openssh.com", 1, 36, 14}, {"aes256-gcm@openssh.com", 11, 36, 4},
    };
    for (const auto& c : cases) {
        PacketPair p;
        p.Use(c.cipher, "none", "none");
        std::string wire = p.Encode(std::string(c.payload, 'x'));
        EXPECT_EQ(wire.size(), c.total) << c.cipher << " " << c.payload;
        if (std::string(c.cipher) == "none") {
            EXPECT_EQ(uint8_t(wire[4]), c.padding) << c.payload;
            EXPECT_EQ(Hex(wire.substr(0, 4)), Hex(std::string("\0\0\0", 3) + char(c.total - 4)));
        }
        p.Feed(wire);
        ASSERT_EQ(p.received.size(), 1u) << c.cipher;
        EXPECT_EQ(p.received[0], std::string(c.payload, 'x'));
    }
}

TEST(SshPacketLayer, RoundTripEveryAlgorithm) {
    const char* ciphers[] = {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr", "aes256-ctr", "aes256-cbc",
                             "twofish256-cbc", "twofish-cbc", "aes128-cbc", "twofish128-cbc", "none"};
    const char* macs[] = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512",
                          "hmac-sha1", "hmac-sha1-96", "none"};
    std::string big(70000, 'q');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + (i >> 7));
    for (const char* cipher : ciphers)
        for (const char* mac : macs)
            for (const char* compression : {"none", "zlib"}) {
                SCOPED_TRACE(std::string(cipher) + " " + mac + " " + compression);
                PacketPair p;
                p.Use(cipher, mac, compression);
                std::string wire = p.Encode("hello");
                wire += p.Encode("");
                wire += p.Encode(big);
                // Byte by byte for the first packet, the rest at once.
                try {
                    for (size_t i = 0; i < 40; ++i) p.Feed(wire.substr(i, 1));
                    p.Feed(wire.substr(40));
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                    continue;
                }
                ASSERT_EQ(p.received.size(), 3u) << cipher << " " << mac << " " << compression;
                EXPECT_EQ(p.received[0], "hello");
                EXPECT_EQ(p.received[1], "");
                EXPECT_EQ(p.received[2], big);
                EXPECT_EQ(p.in.inSequence, 3u);
            }
}

// As the connection loop receives: into the decoder's own space, in reads
// of any length, often shorter than the room asked for, splitting packets
// anywhere (also after a first block decrypted in place).
TEST(SshPacketLayer, PacketsReceivedInPlaceInUnevenReads) {
    const std::pair<const char*, const char*> pairs[] = {{"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
                                                         {"aes128-cbc", "hmac-sha1"},
                                                         {"aes128-gcm@openssh.com", "none"}};
    std::vector<std::string> payloads;
    for (size_t size : {0, 1, 100, 32781, 70000, 5, 16, 65000, 3, 131000 - 64, 31})
        payloads.push_back(std::string(size, '\0'));
    for (size_t k = 0; k < payloads.size(); ++k)
        for (size_t i = 0; i < payloads[k].size(); ++i) payloads[k][i] = char(i * 13 + k * 101 + (i >> 9));
    for (const auto& [cipher, mac] : pairs)
        for (size_t room : {1, 7, 100, 4096, 32771, 262144}) {
            SCOPED_TRACE(std::string(cipher) + " " + mac + " reads of " + std::to_string(room));
            PacketPair p;
            p.Use(cipher, mac, "none");
            std::string wire;
            for (const std::string& payload : payloads) wire += p.Encode(payload);
            for (size_t at = 0, turn = 0; at < wire.size(); ++turn) {
                uint8_t* space = p.decoder.Space(room);
                // Every third read fills its room only in part.
                size_t got = std::min(wire.size() - at, turn % 3 == 2 && room > 1 ? room / 2 + 1 : room);
                std::memcpy(space, wire.data() + at, got);
                at += got;
                p.decoder.Commit(got, [&](std::string_view payload) { p.received.emplace_back(payload); });
            }
            ASSERT_EQ(p.received.size(), payloads.size());
            for (size_t k = 0; k < payloads.size(); ++k) EXPECT_EQ(p.received[k], payloads[k]) << "packet " << k;
            EXPECT_EQ(p.in.inSequence, payloads.size());
        }
}

TEST(SshPacketLayer, RefusesBadPackets) {
    auto header = [](uint32_t length, uint8_t padding) {
        std::string s(8, '\0');
        s[0] = char(length >> 24), s[1] = char(length >> 16), s[2] = char(length >> 8), s[3] = char(length);
        s[4] = char(padding);
        return s;
    };
    {
        PacketPair p;
        std::string ok = header(131068, 4) + std::string(131068 - 4, 'a');  // 131072 total, multiple of 8
        EXPECT_NO_THROW(p.Feed(ok));
        ExpectDisconnect([&] { p.Feed(header(131073, 4)); }, 2,
                         "packet length too large (131073), may be decryption problem");
    }
    {
        PacketPair p;
        ExpectDisconnect([&] { p.Feed(header(13, 4) + std::string(9, 'a')); }, 2,
                         "packet size not a multiple of cipher block size");
    }
    {
        PacketPair p;
        ExpectDisconnect([&] { p.Feed(header(12, 3) + std::string(8, 'a')); }, 2, "padding too short");
    }
    {
        // A flipped bit anywhere in the ciphertext, the tag or the clear
        // length field (where it still fits) fails the check.
        struct Case {
            const char* cipher;
            const char* mac;
            size_t at;
        } cases[] = {{"aes128-cbc", "hmac-sha1", 0}, {"aes128-ctr", "hmac-sha2-256-etm@openssh.com", 0},
                     {"aes128-ctr", "hmac-sha2-256-etm@openssh.com", 6}, {"aes256-gcm@openssh.com", "none", 0},
                     {"aes128-gcm@openssh.com", "hmac-sha1", 9}, {"aes128-gcm@openssh.com", "none", 2}};
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.cipher) + " " + c.mac + " " + std::to_string(c.at));
            PacketPair p;
            p.Use(c.cipher, c.mac, "none");
            std::string wire = p.Encode("payload");
            if (c.at == 2)
                wire[3] = char(wire[3] + 16);  // one block longer
            else if (c.at)
                wire[c.at] ^= 1;
            else
                wire.back() ^= 1;
            if (c.at == 2) wire += std::string(16, 'z');
            ExpectDisconnect([&] { p.Feed(wire); }, 5, "MAC check failed");
            EXPECT_TRUE(p.received.empty());
        }
    }
    {
        PacketPair p;
        p.in.SetInState(WAITING_FOR_VERSION);
        std::string line = "SSH-2.0-" + std::string(255 - 10, 'v') + "\r\n";
        ASSERT_EQ(line.size(), 255u);
        p.Feed(line);
        ASSERT_EQ(p.received.size(), 1u);
        EXPECT_EQ(p.received[0], std::string(1, char(255)) + line);
        PacketPair q;
        q.in.SetInState(WAITING_FOR_VERSION);
        ExpectDisconnect([&] { q.Feed("SSH-2.0-" + std::string(255 - 9, 'v') + "\r\n"); }, 2,
                         "version info line too long");
    }
}

class NullKex : public KexHandler {
public:
    std::string GetNames() const override { return "diffie-hellman-group14-sha1,diffie-hellman-group14-sha256"; }
    int GetSide() const override { return 2; }
    void Start(PacketSink&) override {}
    bool ProcessPacket(CryptoPP::BufferedTransformation&, PacketSink&) override { return false; }
};

TEST(SshNegotiation, ClientOrderDecidesAndFailuresNameTheKind) {
    CryptoPP::AutoSeededRandomPool rng;
    auto signer = Signer::Generate("ssh-rsa", rng);
    NullKex kex;
    auto make = [&](TransportState& ts) {
        ts.AddSigner(signer.get());
        ts.AddKexHandler(&kex);
        ts.BuildOwnKexInit();
        KexInitPacket& peer = ts.peerKexInit;
        peer.kexAlgorithms = "diffie-hellman-group14-sha256";
        peer.hostKeyAlgorithms = "ssh-rsa";
        peer.encryptionC2S = peer.encryptionS2C = "twofish-cbc,aes128-cbc";
        peer.macC2S = peer.macS2C = "hmac-sha1-96";
        peer.compressionC2S = peer.compressionS2C = "none";
    };
    {
        TransportState ts(rng);
        make(ts);
        ts.Negotiate();
        EXPECT_EQ(ts.NegotiatedKex(), "diffie-hellman-group14-sha256");
        EXPECT_EQ(ts.NegotiatedCipher(1), "twofish-cbc");
        EXPECT_EQ(ts.NegotiatedMac(2), "hmac-sha1-96");
        EXPECT_EQ(ts.chosenKex, &kex);
        EXPECT_EQ(ts.chosenSigner, signer.get());
    }
    struct Case {
        std::string KexInitPacket::*field;
        const char* value;
        const char* text;
    } cases[] = {
        {&KexInitPacket::kexAlgorithms, "curve25519-sha256", "failed to negotiate key exchange algorithm"},
        {&KexInitPacket::hostKeyAlgorithms, "ssh-dss", "failed to negotiate host key algorithm"},
        {&KexInitPacket::encryptionS2C, "chacha20-poly1305@openssh.com",
         "failed to negotiate server to client encryption algorithm"},
        {&KexInitPacket::macS2C, "umac-64@openssh.com", "failed to negotiate server to client MAC algorithm"},
        // A peer that offers only broken forms finds none here.
        {&KexInitPacket::encryptionC2S, "arcfour,3des-cbc,blowfish-cbc,cast128-cbc",
         "failed to negotiate client to server encryption algorithm"},
        {&KexInitPacket::macC2S, "hmac-md5,hmac-md5-96", "failed to negotiate client to server MAC algorithm"},
        {&KexInitPacket::compressionC2S, "zlib@openssh.com",
         "failed to negotiate client to server compression algorithm"},
    };
    for (const auto& c : cases) {
        TransportState ts(rng);
        make(ts);
        ts.peerKexInit.*c.field = c.value;
        ExpectDisconnect([&] { ts.Negotiate(); }, 3, c.text);
    }
    TransportState ts(rng);
    ts.AddSigner(signer.get());
    EXPECT_THROW(ts.AddSigner(signer.get()), CryptoPP::InvalidArgument);
    EXPECT_THROW(ts.SetHostKeyAlgorithms("ssh-rsa"), CryptoPP::InvalidArgument);
    EXPECT_THROW(ts.SetMacAlgorithms("umac-64-etm@openssh.com"), CryptoPP::InvalidArgument);
}

TEST(SshHostKey, SavedKeyLoadsToTheSameBlobAndSignatureVerifies) {
    CryptoPP::AutoSeededRandomPool rng;
    auto signer = Signer::Generate("ssh-rsa", rng);
    Signer loaded;
    loaded.Load(signer->SavePem(), rng);
    EXPECT_EQ(loaded.EncodePublicKey(), signer->EncodePublicKey());
    const uint8_t data[] = {1, 2, 3};
    std::string sig = loaded.Sign(rng, data, sizeof(data));
    EXPECT_TRUE(VerifyHostKeySignature(signer->EncodePublicKey(), sig, data, sizeof(data)));
    const uint8_t other[] = {1, 2, 4};
    EXPECT_FALSE(VerifyHostKeySignature(signer->EncodePublicKey(), sig, other, sizeof(other)));
    EXPECT_THROW(Signer::Generate("ssh-dss2", rng), CryptoPP::InvalidArgument);
    Signer bad;
    EXPECT_THROW(bad.Load(std::string("\0\0\0\1", 4), rng), CryptoPP::InvalidDataFormat);
    EXPECT_THROW(bad.Load("-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n", rng),
                 CryptoPP::Exception);
}

TEST(SshHostKey, BinaryHostKeyFileLoads) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction key;
    key.Initialize(rng, 1024, CryptoPP::Integer(17));
    CryptoPP::ByteQueue file;
    PutUInt32(file, 0);
    PutString(file, "ssh-rsa");
    key.DEREncode(file);
    Signer loaded;
    loaded.Load(QueueToString(file), rng);
    CryptoPP::ByteQueue blob;
    PutString(blob, "ssh-rsa");
    PutMpInt(blob, CryptoPP::Integer(17));
    PutMpInt(blob, key.GetModulus());
    EXPECT_EQ(loaded.EncodePublicKey(), QueueToString(blob));
    CryptoPP::ByteQueue dss;
    PutUInt32(dss, 0);
    PutString(dss, "ssh-ed25519");
    try {
        loaded.Load(QueueToString(dss), rng);
        ADD_FAILURE() << "loaded an unknown algorithm";
    } catch (const CryptoPP::InvalidDataFormat& e) {
        EXPECT_STREQ(e.what(), "Signer: unsupported private key algorithm");
    }
    EXPECT_EQ(loaded.EncodePublicKey(), QueueToString(blob)) << "a failed load keeps the key";
}

TEST(SshHostKey, KeysOfAChosenSizeRoundTripThroughTheStoredForm) {
    CryptoPP::AutoSeededRandomPool rng;
    for (const auto& [algorithm, bits, expected] :
         {std::tuple{"ssh-rsa", 2048u, 2048u}, std::tuple{"ssh-dss", 2048u, 1024u}}) {
        auto signer = Signer::Generate(algorithm, rng, bits);
        EXPECT_EQ(signer->KeyBits(), expected) << algorithm;
        const std::string stored = signer->SaveStored();
        EXPECT_EQ(stored.substr(0, 4), std::string("\0\0\0\0", 4)) << algorithm;
        Signer loaded;
        loaded.Load(stored, rng);
        EXPECT_EQ(loaded.GetAlgorithmName(), algorithm);
        EXPECT_EQ(loaded.EncodePublicKey(), signer->EncodePublicKey()) << algorithm;
    }
    EXPECT_THROW(Signer::Generate("ssh-rsa", rng, 512), CryptoPP::InvalidArgument);
}

std::string Pem(const std::string& label, const std::string& der) {
    std::string b64;
    CryptoPP::StringSource(der, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(b64), true, 64));
    return "-----BEGIN " + label + "-----\n" + b64 + "-----END " + label + "-----\n";
}

TEST(SshHostKey, EachSignatureAlgorithmSignsAndOnlyItVerifies) {
    CryptoPP::AutoSeededRandomPool rng;
    auto rsa = Signer::Generate("ssh-rsa", rng);
    EXPECT_EQ(rsa->KeyBits(), 3072u);
    EXPECT_EQ(rsa->GetSignatureAlgorithms(), "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
    auto dss = Signer::Generate("ssh-dss", rng);
    EXPECT_EQ(dss->GetAlgorithmName(), "ssh-dss");
    const uint8_t data[] = {9, 8, 7, 6};
    const uint8_t other[] = {9, 8, 7, 5};
    struct Case {
        Signer* signer;
        const char* algorithm;
        const char* wrong;  // an algorithm the signature must not pass for
    } cases[] = {{rsa.get(), "rsa-sha2-512", "rsa-sha2-256"},
                 {rsa.get(), "rsa-sha2-256", "ssh-rsa"},
                 {rsa.get(), "ssh-rsa", "rsa-sha2-512"},
                 {dss.get(), "ssh-dss", "ssh-rsa"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        std::string sig = c.signer->Sign(rng, data, sizeof(data), c.algorithm);
        CryptoPP::StringSource src(sig, true);
        EXPECT_EQ(GetString(src), c.algorithm);
        std::string key = c.signer->EncodePublicKey();
        EXPECT_TRUE(VerifyHostKeySignature(key, sig, data, sizeof(data), c.algorithm));
        EXPECT_TRUE(VerifyHostKeySignature(key, sig, data, sizeof(data)));
        EXPECT_FALSE(VerifyHostKeySignature(key, sig, other, sizeof(other), c.algorithm));
        EXPECT_FALSE(VerifyHostKeySignature(key, sig, data, sizeof(data), c.wrong));
        // A saved key loads back to the same public key.
        Signer loaded;
        loaded.Load(c.signer->SavePem(), rng);
        EXPECT_EQ(loaded.EncodePublicKey(), key);
    }
    // The bare 40-byte DSA form some servers send.
    std::string sig = dss->Sign(rng, data, sizeof(data));
    CryptoPP::StringSource src(sig, true);
    GetString(src);
    EXPECT_TRUE(VerifyHostKeySignature(dss->EncodePublicKey(), GetString(src), data, sizeof(data)));
    EXPECT_THROW(dss->Sign(rng, data, sizeof(data), "rsa-sha2-256"), CryptoPP::InvalidArgument);
}

TEST(SshHostKey, PemFilesTable) {
    CryptoPP::AutoSeededRandomPool rng;
    // An existing smaller key still loads.
    CryptoPP::InvertibleRSAFunction rsa;
    rsa.Initialize(rng, 1024, CryptoPP::Integer(65537));
    std::string pkcs8;
    {
        CryptoPP::StringSink sink(pkcs8);
        rsa.DEREncode(sink);
    }
    CryptoPP::DSA::PrivateKey dsa;
    dsa.GenerateRandomWithKeySize(rng, 1024);
    std::string dsaPkcs8;
    {
        CryptoPP::StringSink sink(dsaPkcs8);
        dsa.DEREncode(sink);
    }
    const std::string certificate = Pem("CERTIFICATE", std::string(300, '\x30'));
    struct Case {
        const char* what;
        std::string file;
        const char* type;   // nullptr: refused
        const char* error;  // the refusal's text
    } cases[] = {
        {"PKCS #8 RSA", Pem("PRIVATE KEY", pkcs8), "ssh-rsa", ""},
        {"PKCS #8 DSA", Pem("PRIVATE KEY", dsaPkcs8), "ssh-dss", ""},
        {"certificate before the key", certificate + Pem("PRIVATE KEY", pkcs8), "ssh-rsa", ""},
        {"key before the certificate", Pem("PRIVATE KEY", pkcs8) + certificate, "ssh-rsa", ""},
        {"certificate only", certificate, nullptr, "Signer: the file holds no private key"},
        {"encrypted", Pem("ENCRYPTED PRIVATE KEY", pkcs8), nullptr,
         "Signer: encrypted private keys are not supported"},
        {"garbage", Pem("RSA PRIVATE KEY", "xyz"), nullptr, "Signer: the private key cannot be decoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Signer s;
        try {
            s.Load(c.file, rng);
            ASSERT_NE(c.type, nullptr) << "loaded";
            EXPECT_EQ(s.GetAlgorithmName(), c.type);
            EXPECT_EQ(s.KeyBits(), 1024u);
        } catch (const CryptoPP::Exception& e) {
            ASSERT_EQ(c.type, nullptr) << e.what();
            EXPECT_EQ(e.GetWhat(), c.error);
        }
    }
}

TEST(SftpServerLifecycle, AKeyThatCannotBeLoadedFailsTheStart) {
    char dir[] = "/tmp/ssh-badkey-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string garbage = std::string(dir) + "/garbage.pem";
    std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const std::pair<std::string, const char*> cases[] = {
        {garbage, "Signer: the file holds no private key"},
        {std::string(dir) + "/", "no host key file is named"},  // an empty file name
        {std::string(dir), "no host key file is named"},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        Ftp::CSftpServer server(plib::CInetAddress(u"127.0.0.1", 0), u"Bad key", plib::TString(path), true);
        EXPECT_FALSE(server.IsListening());
        EXPECT_EQ(server.GetStartError().ToNarrow(), error);
    }
    unlink(garbage.c_str());
    rmdir(dir);
}

TEST(SftpServerLifecycle, IdentifiesItselfAndClosesSessionsWhenDestroyed) {
    char dir[] = "/tmp/ssh-life-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string key = std::string(dir) + "/key.pem";
    auto server = std::make_unique<Ftp::CSftpServer>(plib::CInetAddress(u"127.0.0.1", 0), u"Life",
                                                     plib::TString(key), true);
    ASSERT_TRUE(server->IsListening());
    server->Start();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(server->GetListeningPort()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    std::string line;
    char c;
    while (line.size() < 300 && recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') break;
    }
    EXPECT_EQ(line, "SSH-2.0-1.82 dedado: WexaShare SFTP Server\r\n");
    server.reset();  // the session's socket is shut down with it
    char buf[64];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
    close(fd);
    unlink(key.c_str());
    rmdir(dir);
}

TEST(SftpServerLifecycle, AnEndedSessionClosesItsSocketAtOnce) {
    char dir[] = "/tmp/ssh-end-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string key = std::string(dir) + "/key.pem";
    {
        CryptoPP::AutoSeededRandomPool rng;
        std::ofstream(key) << Signer::Generate("ssh-rsa", rng)->SavePem();
    }
    Ftp::CSftpServer server(plib::CInetAddress(u"127.0.0.1", 0), u"End", plib::TString(key), true);
    ASSERT_TRUE(server.IsListening());
    server.Start();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(server.GetListeningPort()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const char old[] = "SSH-1.5-old\r\n";  // refused: the session ends
    ASSERT_EQ(send(fd, old, sizeof(old) - 1, 0), ssize_t(sizeof(old) - 1));
    // No other client comes; the end still shows at once.
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the socket stayed open";
    close(fd);
    unlink(key.c_str());
    rmdir(dir);
}

TEST(SshHostKey, ServerCreatesAMissingKeyFileOnceAndKeepsIt) {
    char dir[] = "/tmp/ssh-hostkey-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/key.pem";
    auto readAll = [&] {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    {
        Ftp::CSftpServer server(plib::CInetAddress(u"127.0.0.1", 0), u"Key test", plib::TString(path), true);
        EXPECT_TRUE(server.IsListening());
        EXPECT_GT(server.GetListeningPort(), 0);
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string first = readAll();
    EXPECT_NE(first.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    {
        Ftp::CSftpServer server(plib::CInetAddress(u"127.0.0.1", 0), u"Key test", plib::TString(path));
        EXPECT_FALSE(server.IsListening()) << "port 0 starts no listener";
    }
    EXPECT_EQ(readAll(), first);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(SftpChannelPaths, CanonicalFormsTable) {
    using SftpServerImplementation::CSftpChannel;
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"/pub", u"/pub/"},   {u"/pub/../x", u"/x/"}, {u"/", u"/"},         {u".", u"/"},
        {u"..", u"/"},         {u"", u"/"},            {u"a/./b/../c", u"/a/c/"}, {u"/../../etc", u"/etc/"},
        {u"//a//b/", u"/a/b/"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(CSftpChannel::CanonicalizePath(plib::TString(in)), plib::TString(want))
            << plib::TString(in).ToNarrow();
}

TEST(SftpChannelPaths, LongNameLayout) {
    using SftpServerImplementation::CSftpChannel;
    WIN32_FIND_DATAW fd{};
    fd.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    std::u16string name = u"/a/c/";
    std::copy(name.begin(), name.end(), fd.cFileName);
    EXPECT_EQ(CSftpChannel::LongName(fd).ToNarrow(),
              "drwxr-xr-x  1 owner    group                       0 Jan 01 12:00 /a/c/");
    fd.dwFileAttributes = 0;
    fd.nFileSizeHigh = 1;
    EXPECT_EQ(CSftpChannel::LongName(fd).ToNarrow(),
              "-rw-r--r--  1 owner    group               4294967296 Jan 01 12:00 /a/c/");
}

TEST(SftpChannelPaths, ModesCarryTheTypeAndReadOnly) {
    using SftpServerImplementation::CSftpChannel;
    struct {
        uint32_t attributes;
        uint32_t mode;
        const char* longStart;
    } cases[] = {
        {0, 0100644, "-rw-r--r-- "},
        {FILE_ATTRIBUTE_READONLY, 0100444, "-r--r--r-- "},
        {FILE_ATTRIBUTE_DIRECTORY, 0040755, "drwxr-xr-x "},
        {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY, 0040555, "dr-xr-xr-x "},
    };
    for (const auto& c : cases) {
        WIN32_FIND_DATAW fd{};
        fd.dwFileAttributes = c.attributes;
        fd.cFileName[0] = u'x';
        EXPECT_EQ(CSftpChannel::ModeOf(fd), c.mode) << c.longStart;
        EXPECT_EQ(CSftpChannel::LongName(fd).ToNarrow().substr(0, 11), c.longStart);
        SFTP::Attrs a;
        a.hasPermissions = true;
        a.permissions = c.mode;
        EXPECT_EQ(a.EffectiveType(), (c.attributes & FILE_ATTRIBUTE_DIRECTORY) ? SFTP::SSH_FILEXFER_TYPE_DIRECTORY
                                                                             : SFTP::SSH_FILEXFER_TYPE_REGULAR);
    }
}

}  // namespace
