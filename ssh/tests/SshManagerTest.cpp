/*
 * Plays the client against a server session manager in memory, without a network connection. Tests
 * write SSH messages by hand, a packet encoder frames them, PutInput takes the bytes, and the
 * answers are decoded from the manager's output buffer or the violation is caught as an exception.
 * Most tests share the fixture's manager, so within one test the order of messages matters. The
 * table tests build a new manager for each row, because a row leaves its state changed. The group
 * exchange test leaves the manager out and drives the key exchange handler directly.
 */
#include <gtest/gtest.h>

#include <cryptopp/osrng.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/ftp/FileSystemFtpHandler.h"
#include "ssh/SftpSession.h"
#include "ssh/SshNames.h"
#include "ssh/SshWire.h"

namespace {

using namespace SSH;
using SftpServerImplementation::CSftpServerAuthenticator;
using SftpServerImplementation::CSftpSessionManager;

// Four bytes, highest first, as SSH numbers travel: U32(5) is 00 00 00 05.
std::string U32(uint32_t v) {
    CryptoPP::ByteQueue q;
    PutUInt32(q, v);
    return QueueToString(q);
}
// An SSH string is its length and then its bytes, so S("en") takes six bytes and S("") takes four
// zero bytes.
std::string S(const std::string& v) { return U32(uint32_t(v.size())) + v; }
// Joins the type byte and the fields as given. Fields must be encoded already, and a boolean is
// passed as a string of one byte, 0 or 1.
std::string Msg(uint8_t type, std::initializer_list<std::string> fields) {
    std::string m(1, char(type));
    for (const auto& f : fields) m += f;
    return m;
}

// Accepts a single name and password. File operations are left to the base class, as these tests
// need little more than the logon.
class Handler : public Ftp::CFileSystemFtpHandler {
public:
    Ftp::ErrorCode Login(Ftp::CAuthenticationInfo& s) override {
        if (s.UserName == plib::TString(u"u") && s.Password == plib::TString(u"good")) {
            s.LoggedIn = true;
            return Ftp::ErrorCode(Ftp::ErrorCode::Complete);
        }
        return Ftp::ErrorCode(u"no", loginCode);
    }
    // The code of a refused login; a test can change it between attempts to see that the client's
    // answer stays the same.
    int32_t loginCode = Ftp::ErrorCode::AccessDenied;
};

// A server session manager fed with packets of a scripted peer; both sides
// still use the pass-through algorithms.
class SshManagerTest : public ::testing::Test {
protected:
    // Declaration order is construction order: the authenticator needs the handler, the manager
    // needs the transport state and the authenticator, and the encoder and decoder both hold on to
    // the peer's state.
    CryptoPP::AutoSeededRandomPool rng;
    std::shared_ptr<Handler> handler = std::make_shared<Handler>();
    std::shared_ptr<TransportState> ts = std::make_shared<TransportState>(rng);
    CSftpServerAuthenticator auth{handler};
    CSftpSessionManager manager{ts, auth, handler};
    TransportState peer{rng};
    PacketEncoder encoder{peer};
    PacketDecoder decoder{peer};

    void SetUp() override {
        // The peer starts past the identification lines, since the fixture's tests exchange
        // packets from the start.
        peer.SetInState(VERSION_RECEIVED);
        ts->SetProtocolSide(2);
    }
    // Jumps over key exchange and logon by setting the states directly. It leaves
    // auth.session.LoggedIn alone, so tests that open channels set that flag themselves.
    void InService(bool authenticated) {
        ts->serviceStarted = true;
        ts->SetInState(IN_SERVICE);
        ts->SetOutState(OUT_SERVICE);
        auth.authenticated = authenticated;
    }
    // The messages the manager answers to one message of the peer.
    std::vector<std::string> Send(const std::string& payload) {
        std::string wire;
        encoder.Encode(payload, wire);
        manager.PutInput(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
        return Replies();
    }
    // Empties the output buffer, so each call returns just the messages added since the last one.
    // The clear comes after decoding because o refers to the manager's own buffer.
    std::vector<std::string> Replies() {
        std::vector<std::string> out;
        std::string& o = manager.Output();
        decoder.Put(reinterpret_cast<const uint8_t*>(o.data()), o.size(),
                    [&out](const std::string& p) { out.push_back(p); });
        o.clear();
        return out;
    }
    // Passes when f throws a CauseToDisconnect with this very reason and text. A normal return is
    // recorded as a failure, and another kind of exception leaves the helper and fails the test.
    template <class F>
    void ExpectDisconnect(F f, uint32_t reason, const std::string& text) {
        try {
            f();
            ADD_FAILURE() << "no exception, expected " << text;
        } catch (const CauseToDisconnect& e) {
            EXPECT_EQ(e.GetReasonCode(), reason);
            EXPECT_EQ(e.GetDescription(), text);
        }
    }
};

// Protocol 2.0 and the transitional 1.99 are accepted, while 1.5 and an empty version are refused.
TEST_F(SshManagerTest, PeerIdentificationTable) {
    struct Case {
        const char* line;
        bool accepted;
    } cases[] = {{"SSH-2.0-OpenSSH_9.2p1 Debian\r\n", true}, {"SSH-1.99-Old\r\n", true},
                 {"SSH-1.5-Older\r\n", false}, {"SSH--x\r\n", false}};
    for (const auto& c : cases) {
        CryptoPP::AutoSeededRandomPool r;
        auto t = std::make_shared<TransportState>(r);
        CSftpServerAuthenticator a(handler);
        CSftpSessionManager m(t, a, handler);
        ServerDhKexHandler kex;
        // Registered before the peer's line is fed, because accepting that line makes the manager
        // send its KEXINIT at once.
        t->AddKexHandler(&kex);
        m.SendIdentification(Manager::BuildIdentification("WexaShare SFTP Server", false));
        EXPECT_EQ(m.Output(), "SSH-2.0-1.82 dedado: WexaShare SFTP Server\r\n");
        // Removes our identification line, so that the byte looked at below belongs to the first
        // packet.
        m.Output().clear();
        // The extra line in front checks that the manager reads on until it meets the
        // identification.
        std::string bytes = std::string("some banner line\r\n") + c.line;
        auto feed = [&] { m.PutInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); };
        if (c.accepted) {
            feed();
            EXPECT_EQ(t->InState(), VERSION_RECEIVED) << c.line;
            EXPECT_EQ(t->OutState(), DOING_OUT_KEX) << "KEXINIT sent";
            // Four bytes of packet length and one of padding length come first, so index 5 is the
            // message type, here 20 for KEXINIT.
            EXPECT_EQ(uint8_t(m.Output()[5]), 20);
        } else {
            ExpectDisconnect(feed, 2, "protocol version not supported");
        }
    }
}

// Each row puts a new manager into one state and sends a single message that this state does not
// allow. Reason 2 is a protocol error and 7 means the service is not available. The short packet
// announces a name of 10 bytes and then ends, which shows that lengths are checked against the
// data present.
TEST_F(SshManagerTest, ProtocolViolationsTable) {
    struct Case {
        const char* what;
        bool inService, authenticated;
        std::string payload;
        uint32_t reason;
        const char* text;
    } cases[] = {
        {"channel open before logon", true, false, Msg(90, {S("session"), U32(0), U32(100), U32(100)}), 2,
         "received packet inappropriate for current authentication state"},
        {"channel message before service", false, false, Msg(94, {U32(0), S("x")}), 2,
         "unexpected channel packet: service not started"},
        {"unknown channel", true, true, Msg(94, {U32(5), S("x")}), 2,
         "unrecognized channel number in SSH_MSG_CHANNEL_DATA"},
        {"auth before service", false, false, Msg(50, {S("u"), S("ssh-connection"), S("none")}), 2,
         "unexpected user auth packet: service not started"},
        {"auth for another service", true, false, Msg(50, {S("u"), S("ssh-userauth"), S("none")}), 7, ""},
        {"kexinit while in kex", false, false, Msg(20, {}), 2,
         "received KexInit packet inappropriate for current transport state"},
        {"newkeys too early", false, false, Msg(21, {}), 2, "unexpected SSH_MSG_NEWKEYS"},
        {"kex packet out of kex", true, true, Msg(30, {}), 2, "unexpected key exchange packet"},
        {"client message to server", true, true, Msg(6, {S("ssh-userauth")}), 2, "received packet meant for client"},
        {"short packet", true, true, Msg(80, {U32(10)}), 2, "unexpected end of packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CryptoPP::AutoSeededRandomPool r;
        auto t = std::make_shared<TransportState>(r);
        CSftpServerAuthenticator a(handler);
        CSftpSessionManager m(t, a, handler);
        ServerDhKexHandler kex;
        t->AddKexHandler(&kex);
        if (c.inService) {
            t->serviceStarted = true;
            t->SetInState(IN_SERVICE);
            t->SetOutState(OUT_SERVICE);
        } else {
            // The rows outside the service run as if a key exchange were under way, which is why a
            // further KEXINIT is a violation there.
            t->SetInState(DOING_IN_KEX);
        }
        a.authenticated = c.authenticated;
        std::string wire;
        PacketEncoder e(peer);
        // Encoded outside the checked call, so that an exception can come from the manager alone.
        e.Encode(c.payload, wire);
        ExpectDisconnect([&] { m.PutInput(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()); }, c.reason,
                         c.text);
    }
}

// Strict mode starts when the client's KEXINIT carries the marker name. From then on, messages
// that are otherwise harmless, such as IGNORE, end the connection during the exchange.
TEST_F(SshManagerTest, StrictKeyExchangeAdmitsOnlyItsOwnMessages) {
    // Static, so the costly RSA key is made once. The transport states get a plain pointer to it,
    // so it has to outlive them.
    static std::shared_ptr<Signer> signer = Signer::Generate("ssh-rsa", rng);
    // Builds a client KEXINIT with one algorithm of each kind, so the choice is fixed and the
    // marker is the sole difference between the two forms.
    auto kexInit = [](bool strict) {
        KexInitPacket k;
        k.kexAlgorithms = std::string("diffie-hellman-group14-sha256") + (strict ? ",kex-strict-c-v00@openssh.com" : "");
        k.hostKeyAlgorithms = "rsa-sha2-256";
        k.encryptionC2S = k.encryptionS2C = "aes128-ctr";
        k.macC2S = k.macS2C = "hmac-sha2-256";
        k.compressionC2S = k.compressionS2C = "none";
        CryptoPP::ByteQueue q;
        k.Write(q);
        return QueueToString(q);
    };
    // An IGNORE message with an empty data string.
    const std::string ignore = Msg(2, {S("")});
    struct Case {
        const char* what;
        bool strict;
        std::vector<std::string> packets;
        const char* error;  // nullptr: all accepted
    } cases[] = {
        {"strict, IGNORE first", true, {ignore, kexInit(true)}, "strict key exchange: KEXINIT was not the first packet"},
        {"strict, IGNORE inside", true, {kexInit(true), ignore}, "unexpected SSH_MSG_IGNORE during strict key exchange"},
        {"not strict", false, {ignore, kexInit(false), ignore}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CryptoPP::AutoSeededRandomPool r;
        auto t = std::make_shared<TransportState>(r);
        CSftpServerAuthenticator a(handler);
        CSftpSessionManager m(t, a, handler);
        ServerDhKexHandler kex;
        t->AddSigner(signer.get());
        t->AddKexHandler(&kex);
        m.SendIdentification(Manager::BuildIdentification("WexaShare SFTP Server", false));
        std::string version = "SSH-2.0-OpenSSH_9.2\r\n";
        // Sent apart from the packets, so our KEXINIT exists and can be examined before the
        // client's is read.
        m.PutInput(reinterpret_cast<const uint8_t*>(version.data()), version.size());
        // The server marks its first KEXINIT, after the safe names.
        EXPECT_TRUE(NameListContains(t->ownKexInit.kexAlgorithms, "kex-strict-s-v00@openssh.com"));
        TransportState p(r);
        PacketEncoder e(p);
        std::string wire;
        // The packets go into one buffer. In the first row the IGNORE itself still passes, as
        // nothing has asked for strict mode yet; the error comes with the KEXINIT that follows it.
        for (const auto& packet : c.packets) e.Encode(packet, wire);
        auto feed = [&] { m.PutInput(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()); };
        if (c.error) {
            ExpectDisconnect(feed, 2, c.error);
        } else {
            feed();
            // Our own marker is not enough: without the client's, strict mode stays off.
            EXPECT_FALSE(t->strictKex);
        }
    }
}

// Walks one connection from the service request to a good logon, with failed attempts between, and
// so checks that a failure leaves the connection usable.
TEST_F(SshManagerTest, ServiceBannerAndPasswordLogon) {
    // The states as they stand when a key exchange has just ended and the client must ask for a
    // service.
    ts->SetInState(WAITING_FOR_SERVICE_REQUEST);
    ts->SetOutState(NEWKEYS_SENT);
    auto r = Send(Msg(5, {S("ssh-userauth")}));
    // One request brings two messages: the service is accepted, then the welcome text follows as a
    // banner (53) before any logon attempt.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], Msg(6, {S("ssh-userauth")}));
    EXPECT_EQ(r[1], Msg(53, {S("Welcome to the Wexa FTP server\n"), S("en")}));
    // Only what can succeed is named.
    const std::string failure = Msg(51, {S("password"), std::string(1, '\0')});
    // The zero byte makes this a question whether the key would be accepted, with no signature
    // sent.
    EXPECT_EQ(Send(Msg(50, {S("u"), S("ssh-connection"), S("publickey"), std::string(1, '\0'), S("ssh-rsa"),
                            S("blob")})),
              std::vector<std::string>{failure});
    EXPECT_EQ(Send(Msg(50, {S("u"), S("ssh-connection"), S("hostbased")})), std::vector<std::string>{failure});
    // The zero byte says that this is a logon and not a change of password.
    EXPECT_EQ(Send(Msg(50, {S("u"), S("ssh-connection"), S("password"), std::string(1, '\0'), S("bad")})),
              std::vector<std::string>{failure});
    handler->loginCode = Ftp::ErrorCode::EndOfFile;
    EXPECT_EQ(Send(Msg(50, {S("u"), S("ssh-connection"), S("password"), std::string(1, '\0'), S("bad")})),
              std::vector<std::string>{failure})
        << "code 4 is a failure here";
    // Read before sending, because Send moves the number on. The answer to an unsupported message
    // (3) must name the sequence number of the packet it rejects.
    const uint32_t sequence = peer.outSequence;
    EXPECT_EQ(Send(Msg(61, {U32(0)})), std::vector<std::string>{Msg(3, {U32(sequence)})});
    EXPECT_EQ(Send(Msg(50, {S("u"), S("ssh-connection"), S("password"), std::string(1, '\0'), S("good")})),
              std::vector<std::string>{Msg(52, {})});
    EXPECT_TRUE(auth.authenticated);
    // The password stays in the session after the logon.
    EXPECT_EQ(auth.session.Password, plib::TString(u"good"));
}

// Follows the channel numbers through refusals and one successful open. Messages to the server
// carry its number, 0, and replies carry the number the peer chose, 9.
TEST_F(SshManagerTest, GlobalRequestsAndChannelOpens) {
    InService(true);
    // InService sets just the authenticator's flag; the session needs its own.
    auth.session.LoggedIn = true;
    // The byte 1 asks for a reply: 81 is success, and 82 in the next check is failure.
    EXPECT_EQ(Send(Msg(80, {S("keepalive@openssh.com"), std::string(1, '\1')})), std::vector<std::string>{Msg(81, {})});
    EXPECT_EQ(Send(Msg(80, {S("tcpip-forward"), std::string(1, '\1')})), std::vector<std::string>{Msg(82, {})});
    EXPECT_TRUE(Send(Msg(82, {})).empty()) << "an unmatched reply is no error";
    // The refusal repeats the peer's number 7, so that it can tell which open failed; reason 3 is
    // an unknown channel type.
    EXPECT_EQ(Send(Msg(90, {S("x11"), U32(7), U32(1000), U32(1000)})),
              std::vector<std::string>{Msg(92, {U32(7), U32(3), S("channel type not supported"), S("en")})});
    // With a packet size of 0 no data could ever be sent to this peer, so the open is refused.
    EXPECT_EQ(Send(Msg(90, {S("session"), U32(8), U32(1000), U32(0)})),
              std::vector<std::string>{Msg(92, {U32(8), U32(1), S("invalid max packet size"), S("")})});
    auto r = Send(Msg(90, {S("session"), U32(9), U32(100000), U32(1000)}));
    ASSERT_EQ(r.size(), 1u);
    // The fields are the peer's number, our number, our window and our packet size. Ours is still
    // 0, so the two refused opens used up no number.
    EXPECT_EQ(r[0], Msg(91, {U32(9), U32(0), U32(16384), U32(35840)}));
    // A refused request leaves the channel open, as the subsystem request after it succeeds on the
    // same channel.
    EXPECT_EQ(Send(Msg(98, {U32(0), S("exec"), std::string(1, '\1'), S("ls")})),
              std::vector<std::string>{Msg(100, {U32(9)})});
    EXPECT_EQ(Send(Msg(98, {U32(0), S("subsystem"), std::string(1, '\1'), S("sftp")})),
              std::vector<std::string>{Msg(99, {U32(9)})});
    // One byte more than the window of 16384 granted above, none of which has been used so far.
    ExpectDisconnect([&] { Send(Msg(94, {U32(0), S(std::string(16385, 'x'))})); }, 2, "data exceeds window size");
}

TEST_F(SshManagerTest, ChannelDataIsCutToThePeersPacketSize) {
    InService(true);
    auth.session.LoggedIn = true;
    Send(Msg(90, {S("session"), U32(3), U32(1u << 20), U32(1000)}));
    // The byte 0 asks for no reply.
    Send(Msg(98, {U32(0), S("subsystem"), std::string(1, '\0'), S("sftp")}));
    // INIT, then a READDIR of an unknown handle: replies of a few bytes.
    std::string init = U32(5) + Msg(1, {U32(3)});
    // The inner length 5 covers the type byte and the four-byte version. With its own length field
    // the SFTP packet has 9 bytes, which the channel message wraps as one string.
    Send(Msg(94, {U32(0), S(init)}));
    // Answers of the subsystem do not come out with the input that caused them; this call moves
    // them into channel messages.
    manager.ChannelPass(false);
    auto r = Replies();
    ASSERT_EQ(r.size(), 1u);
    // Version 3 is answered with version 3 and no extensions, and it is addressed to the peer's
    // number 3.
    EXPECT_EQ(r[0], Msg(94, {U32(3), S(U32(5) + Msg(2, {U32(3)}))}));
    // A peer CLOSE is answered with CLOSE and the channel goes away.
    Send(Msg(97, {U32(0)}));
    EXPECT_FALSE(manager.HasChannels());
}

// The steps build on each other: channel 0 is opened first and is needed again at the end, while
// channel 1 comes from the loop that fills the table.
TEST_F(SshManagerTest, ChannelStateRulesAndCaps) {
    InService(true);
    auth.session.LoggedIn = true;
    Send(Msg(90, {S("session"), U32(3), U32(100), U32(1000)}));
    // Window adjustments stop at 2^32-1 instead of wrapping.
    Send(Msg(93, {U32(0), U32(0xFFFFFFF0u)}));
    // The first adjustment already passes the limit: 100 + 4294967280 is 4294967380, 85 too many,
    // so the window was held at 4294967295. This one must leave it there.
    Send(Msg(93, {U32(0), U32(0xFFFFFFF0u)}));
    EXPECT_EQ(manager.FindChannel(0)->sendWindow, 0xFFFFFFFFu);
    // Opens beyond the cap are refused; the connection goes on.
    for (uint32_t i = 1; i < Manager::kMaxChannels; ++i) Send(Msg(90, {S("session"), U32(10 + i), U32(100), U32(1000)}));
    // Channel 0 and the loop's kMaxChannels - 1 opens fill the table, so this is the first open
    // too many; 92 is the refusal.
    auto r = Send(Msg(90, {S("session"), U32(99), U32(100), U32(1000)}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(uint8_t(r[0][0]), 92);
    // After our CLOSE the peer's requests get no reply; after its CLOSE the
    // channel is gone.
    Channel* c = manager.FindChannel(1);
    c->Close();
    // Takes our CLOSE out of the buffer, so that the next check sees just what the exec request
    // causes.
    Replies();
    // The request asks for a reply, so the empty result comes from the closed channel and not from
    // the flag.
    EXPECT_TRUE(Send(Msg(98, {U32(1), S("exec"), std::string(1, '\1'), S("ls")})).empty());
    Send(Msg(97, {U32(1)}));
    EXPECT_EQ(manager.FindChannel(1), nullptr);
    // One EOF per channel (the connection ends at the second).
    Send(Msg(96, {U32(0)}));
    ExpectDisconnect([&] { Send(Msg(96, {U32(0)})); }, 2, "unexpected channel eof message");
}

// Keeps the payloads in order instead of framing them, so the test can read a message without a
// decoder.
class Sink : public PacketSink {
public:
    std::vector<std::string> sent;
    void SendPayload(const std::string& p) override { sent.push_back(p); }
};

// The rows fit one rule: take the largest group within min and max that is not above the preferred
// size, or else the smallest in that range. So 7680 gives 6144 although 8192 is also allowed, and
// 3000 with a limit of 3500 gives 3072. A range that holds no group, such as 5000 to 5500, or one
// with min above max is refused.
TEST(SshGroupExchange, RequestChoosesTheGroupTable) {
    struct Case {
        const char* kex;
        uint32_t min, preferred, max;
        unsigned bits;  // 0: refused
    } cases[] = {
        {"diffie-hellman-group-exchange-sha256", 2048, 3072, 8192, 3072},
        {"diffie-hellman-group-exchange-sha256", 2048, 7680, 8192, 6144},
        {"diffie-hellman-group-exchange-sha256", 2048, 8192, 8192, 8192},
        {"diffie-hellman-group-exchange-sha256", 4096, 2048, 8192, 4096},
        {"diffie-hellman-group-exchange-sha256", 3000, 3000, 3500, 3072},
        {"diffie-hellman-group-exchange-sha256", 1024, 1024, 8192, 2048},
        {"diffie-hellman-group-exchange-sha256", 1024, 1024, 1024, 0},
        {"diffie-hellman-group-exchange-sha256", 5000, 5000, 5500, 0},
        {"diffie-hellman-group-exchange-sha256", 8192, 4096, 4096, 0},
        {"diffie-hellman-group-exchange-sha1", 1024, 1024, 8192, 2048},
        {"diffie-hellman-group-exchange-sha1", 1024, 1024, 1024, 0},
        {"diffie-hellman-group-exchange-sha1", 512, 768, 1000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kex) + " " + std::to_string(c.min) + "/" + std::to_string(c.preferred) + "/" +
                     std::to_string(c.max));
        CryptoPP::AutoSeededRandomPool rng;
        TransportState ts(rng);
        ServerDhKexHandler kex;
        ts.AddKexHandler(&kex);
        // Both name lists must be present before Start, as the method is chosen from the two; the
        // peer's is filled in directly instead of being parsed from a packet.
        ts.BuildOwnKexInit();
        ts.peerKexInit.kexAlgorithms = c.kex;
        kex.transport = &ts;
        Sink sink;
        // Starting sends nothing here: the client speaks first, and the single message counted
        // below is the answer to its request.
        kex.Start(sink);
        CryptoPP::ByteQueue q;
        // Type 34 is the group request with its three sizes. ProcessPacket gets the type byte as
        // part of the queue.
        PutByte(q, 34);
        PutUInt32(q, c.min);
        PutUInt32(q, c.preferred);
        PutUInt32(q, c.max);
        if (!c.bits) {
            EXPECT_THROW(kex.ProcessPacket(q, sink), CauseToDisconnect);
            continue;
        }
        // False because the exchange is not over: the client still has to send its public value
        // for the group.
        EXPECT_FALSE(kex.ProcessPacket(q, sink));
        ASSERT_EQ(sink.sent.size(), 1u);
        CryptoPP::StringStore s(sink.sent[0]);
        // The reads consume the message in order, type 31, prime, generator, so these three checks
        // cannot change places.
        EXPECT_EQ(GetByte(s), 31);
        // The bit count of the prime shows which group was chosen.
        EXPECT_EQ(GetMpInt(s).BitCount(), c.bits);
        EXPECT_EQ(GetMpInt(s), CryptoPP::Integer(2));
    }
}

}  // namespace
