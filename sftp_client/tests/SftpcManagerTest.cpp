// The SFTP client channel on its own: request encoding per version, the
// packet parser and reply delivery, fail-all, time-outs and handle clean-up.
// Packets go in and out through the channel's queues, without a connection.
#include <gtest/gtest.h>

#include <cryptopp/osrng.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <thread>

#include "sftp_client/SftpTables.h"
#include "sftp_client/SftpcManager3.h"
#include "sftp_client/TransferInterface.h"
#include "ssh/SshWire.h"

namespace {

using namespace SFTP;

std::string U8(const ucs2string& s) {
    utf8string u;
    utf8string::FromUcs2(s, u);
    return std::string(u.data(), u.size());
}

// Takes each byte as unsigned: a plain char of 0xe9 may be negative, and its shift would index
// before the table. As unsigned it gives d[14] and d[9], "e9".
std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Writes the high byte first, as SSH integers are sent: 0x4A becomes 00 00 00 4a. The shift is
// signed because the loop ends when it falls below zero.
std::string U32(uint32_t v) {
    std::string s;
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(char((v >> sh) & 0xFF));
    return s;
}
std::string Str(const std::string& s) { return U32(uint32_t(s.size())) + s; }
// The length covers the type byte and the body but not itself. A CLOSE for handle H2 has a body of
// 4 + 6 bytes, so the length reads 11 and the packet takes 15. In a framed packet the type is
// therefore at index 4, the request id at 5 to 8 and the first field at 9, offsets the tests below
// rely on.
std::string Packet(uint8_t type, const std::string& body) {
    return U32(uint32_t(body.size() + 1)) + std::string(1, char(type)) + body;
}

class NullManager : public SSH::Manager {
public:
    using SSH::Manager::Manager;
    SSH::Channel* NewResponderChannel(const std::string&, SSH::BT&) override { return nullptr; }
};

class TestChannel : public SftpcManager3 {
public:
    using SftpcManager3::SftpcManager3;
    void OnSessionReady() override { ready = true; }
    void Message(const ucs2string& text, bool) override { messages.push_back(U8(text)); }
    bool ready = false;
    std::vector<std::string> messages;
};

// The fixture owns the channel and deletes it in the destructor body. Members are destroyed after
// that body, so the channel goes while the manager and transport it was built on still exist. rng
// must stay declared before ts, whose initialiser uses it.
struct Fixture {
    explicit Fixture(const std::string& serverId = "SSH-2.0-Scripted_1.0") : ts(std::make_shared<SSH::TransportState>(rng)) {
        ts->SetProtocolSide(1);
        ts->peerVersion.line = serverId;
        manager = std::make_unique<NullManager>(auth, ts);
        channel = new TestChannel(*manager, 4);
        channel->deleteWithManager = false;
    }
    ~Fixture() { delete channel; }
    // Answers INIT with this version.
    void Negotiate(uint32_t version, const std::string& extensions = std::string()) {
        // The extensions must already be framed as name and value strings. Whatever the channel
        // queued up to here is thrown away, so the next TakeQueued returns just the packets of the
        // test.
        channel->FeedInput(Packet(2, U32(version) + extensions));
        channel->TakeQueued();
    }
    CryptoPP::AutoSeededRandomPool rng;
    std::shared_ptr<SSH::TransportState> ts;
    SSH::ServerAuthenticator auth;
    std::unique_ptr<NullManager> manager;
    TestChannel* channel;
};

Attrs SizeAndPerms() {
    Attrs a(SSH_FILEXFER_TYPE_REGULAR);
    a.hasSize = true;
    a.size = 5;
    a.hasPermissions = true;
    a.permissions = 0644;
    return a;
}

TEST(SftpcEncoding, RequestsPerVersion) {
    struct Case {
        uint32_t version;
        const char* what;
        std::function<bool(SftpcManager&)> send;
        std::string expected;  // framed packet, empty when nothing may be sent
    };
    const Attrs attrs = SizeAndPerms();
    // The flag word 5 is size (0x1) plus permissions (0x4). The size follows as eight bytes with 5
    // in the last one, then the octal mode. attrs4 differs by the type byte 1 between flags and
    // size, which version 4 adds.
    const std::string attrs3 = U32(5) + std::string(8, '\0').replace(7, 1, "\x05") + U32(0644);
    const std::string attrs4 = U32(5) + "\x01" + std::string(8, '\0').replace(7, 1, "\x05") + U32(0644);
    // Where the flags passed in and the flags sent differ, the version decides. An open with 0x4A
    // loses bit 0x40 in version 3 and is sent as 0x0A. A version 4 stat with 0x3 keeps bit 0x1 and
    // moves 0x2 to 0x80, giving 0x81, while lstat and fstat just clear 0x2, so 0x6 becomes 0x4.
    // The read offset 0x100000002 goes out as high word 1, then low word 2.
    const Case cases[] = {
        {3, "open clears the text flag", [&](SftpcManager& m) { return m.SendOpen(7, "/a", 0x4A, attrs); },
         Packet(3, U32(7) + Str("/a") + U32(0x0A) + attrs3)},
        {4, "open keeps the text flag", [&](SftpcManager& m) { return m.SendOpen(7, "/a", 0x4A, attrs); },
         Packet(3, U32(7) + Str("/a") + U32(0x4A) + attrs4)},
        {3, "stat has no flags", [](SftpcManager& m) { return m.SendStat(1, "/s", 0x2); },
         Packet(17, U32(1) + Str("/s"))},
        {4, "stat moves owner to 0x80", [](SftpcManager& m) { return m.SendStat(1, "/s", 0x3); },
         Packet(17, U32(1) + Str("/s") + U32(0x81))},
        {4, "lstat drops owner", [](SftpcManager& m) { return m.SendLStat(1, "/s", 0x3); },
         Packet(7, U32(1) + Str("/s") + U32(0x1))},
        {4, "fstat drops owner", [](SftpcManager& m) { return m.SendFStat(1, "h", 0x6); },
         Packet(8, U32(1) + Str("h") + U32(0x4))},
        {3, "rename", [](SftpcManager& m) { return m.SendRename(2, "/o", "/n"); },
         Packet(18, U32(2) + Str("/o") + Str("/n"))},
        {1, "rename unknown in version 1", [](SftpcManager& m) { return m.SendRename(2, "/o", "/n"); }, ""},
        {2, "readlink unknown in version 2", [](SftpcManager& m) { return m.SendReadLink(2, "/l"); }, ""},
        {2, "symlink unknown in version 2", [](SftpcManager& m) { return m.SendSymLink(2, "/l", "/t"); }, ""},
        {2, "extended unknown in version 2", [](SftpcManager& m) { return m.SendExtended(2, "x", ""); }, ""},
        {3, "symlink in argument order", [](SftpcManager& m) { return m.SendSymLink(3, "/l", "/t"); },
         Packet(20, U32(3) + Str("/l") + Str("/t"))},
        {3, "extended data unframed", [](SftpcManager& m) { return m.SendExtended(4, "a@b", "xyz"); },
         Packet(200, U32(4) + Str("a@b") + "xyz")},
        {3, "read", [](SftpcManager& m) { return m.SendRead(5, "h", 0x100000002ull, 77); },
         Packet(5, U32(5) + Str("h") + U32(1) + U32(2) + U32(77))},
        {3, "write", [](SftpcManager& m) { return m.SendWrite(6, "h", 3, "data"); },
         Packet(6, U32(6) + Str("h") + U32(0) + U32(3) + Str("data"))},
        {3, "mkdir", [](SftpcManager& m) { return m.SendMkdir(8, "/d", Attrs(SSH_FILEXFER_TYPE_DIRECTORY)); },
         Packet(14, U32(8) + Str("/d") + U32(0))},
        {4, "init", [](SftpcManager& m) { return m.SendInit(4); }, Packet(1, U32(4))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh session per case, since a second VERSION packet would end the session as a
        // protocol error.
        Fixture f;
        f.Negotiate(c.version);
        const bool sent = c.send(*f.channel);
        EXPECT_EQ(sent, !c.expected.empty());
        EXPECT_EQ(Hex(f.channel->TakeQueued()), Hex(c.expected));
    }
}

TEST(SftpcEncoding, OpenSshTakesSymlinkPathsSwappedAndNamesFollowTheVersion) {
    Fixture f("SSH-2.0-OpenSSH_9.2p1 Debian");
    f.Negotiate(3);
    ASSERT_TRUE(f.channel->SendSymLink(3, "/l", "/t"));
    EXPECT_EQ(Hex(f.channel->TakeQueued()), Hex(Packet(20, U32(3) + Str("/t") + Str("/l"))));

    const ucs2string name(u"\u00e9\u4e2d.txt");  // é is in the code page, 中 is not
    // The code page is not part of the fixture, so it is saved here and put back straight after
    // the one encoding that needs it. Version 3 sends é as the single byte e9 in page 1252, and 中
    // must not slip through as its UTF-8 bytes.
    const uint32_t cp = RuntimeAnsiCodePage();
    ASSERT_TRUE(SetRuntimeAnsiCodePage(1252));
    const std::string lossy = f.channel->EncodeFileNameToString(name);
    SetRuntimeAnsiCodePage(cp);
    EXPECT_EQ(lossy.substr(0, 1), "\xe9");
    EXPECT_EQ(lossy.find("\xe4\xb8\xad"), std::string::npos);
    Fixture g;
    g.Negotiate(4);
    EXPECT_EQ(g.channel->EncodeFileNameToString(name), "\xc3\xa9\xe4\xb8\xad.txt");
    EXPECT_EQ(g.channel->DecodeText("\xc3\xa9\xe4\xb8\xad.txt"), name);
}

// Each script sends one faulty packet while an OPEN waits: the session ends
// with the protocol error, and the waiting request ends with status 7.
TEST(SftpcParser, FaultyPacketsEndTheSession) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    // The waiting OPEN has id 0. The oversized case holds just five bytes: the length alone is
    // refused, without waiting for a body. The short field claims 50 bytes where one follows, and
    // the name count 0x10000000 has no entries behind it. A whole DATA packet for an OPEN is a
    // wrong type, but with a stray byte the error is about the data, so the contents are checked
    // before the match with the request.
    const Case cases[] = {
        {"oversized", U32(SftpcManager::kMaxPacketLength + 1) + "\x65", "Packet too long."},
        {"attrs for open", Packet(105, U32(0) + U32(0)), "Unexpected packet type."},
        {"unknown id", Packet(101, U32(99) + U32(0) + Str("") + Str("")), "Invalid packet id."},
        {"second version", Packet(2, U32(3)), "Unexpected SSH_FXP_VERSION packet."},
        {"unknown type", Packet(77, U32(0)), "Invalid packet type."},
        {"trailing bytes", Packet(102, U32(0) + Str("h") + "zz"), "Unexpected packet data."},
        {"short field", Packet(102, U32(0) + U32(50) + "h"), "Unexpected end of packet."},
        {"name count beyond the bytes", Packet(104, U32(0) + U32(0x10000000)), "Unexpected end of packet."},
        {"data for open", Packet(103, U32(0) + Str("abc")), "Unexpected packet type."},
        {"data with trailing bytes", Packet(103, U32(0) + Str("abc") + "z"), "Unexpected packet data."},
        {"data beyond its packet", Packet(103, U32(0) + U32(4) + "abc"), "Unexpected end of packet."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.Negotiate(3);
        ResponseEvent ev;
        ASSERT_TRUE(f.channel->PostOpen(u"/x", 0, Attrs(), ev));
        f.channel->TakeQueued();
        f.channel->FeedInput(c.bytes);
        ASSERT_TRUE(ev.Wait(0));
        auto* s = dynamic_cast<StatusResponse*>(ev.GetResponse().get());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->code, SSH_FX_CONNECTION_LOST);
        ASSERT_EQ(f.channel->messages.size(), 1u);
        EXPECT_EQ(f.channel->messages[0], "SFTP protocol error: " + c.error);
        EXPECT_TRUE(f.channel->IsClosed());
        // Later requests answer "no connection" without touching the wire.
        ResponseEvent late;
        // Posting still returns true: the event already holds its answer, so the caller handles a
        // closed session like any other status reply.
        EXPECT_TRUE(f.channel->PostRemove(u"/y", late));
        EXPECT_EQ(dynamic_cast<StatusResponse*>(late.GetResponse().get())->code, SSH_FX_NO_CONNECTION);
        EXPECT_EQ(f.channel->QueuedBytes(), 0u);
    }
}

TEST(SftpcParser, VersionNegotiationReadinessAndNewline) {
    Fixture f;
    EXPECT_FALSE(f.channel->ready);
    // The extensions are name and value pairs: newline is stored, and the unknown name other is
    // passed over without an error.
    f.channel->FeedInput(Packet(2, U32(4) + Str("newline") + Str("\n") + Str("other") + Str("x")));
    EXPECT_TRUE(f.channel->ready);
    EXPECT_EQ(f.channel->GetVersion(), 4u);
    EXPECT_EQ(f.channel->GetNewline(), "\n");

    Fixture high;
    high.channel->FeedInput(Packet(2, U32(5)));
    EXPECT_FALSE(high.channel->ready);
    ASSERT_EQ(high.channel->messages.size(), 1u);
    EXPECT_EQ(high.channel->messages[0], "SFTP protocol error: Invalid protocol version.");

    // A reply before VERSION is refused.
    Fixture early;
    ResponseEvent ev;
    // Posting works before VERSION and takes id 0, so the STATUS below fits a waiting request and
    // is refused only for coming too early.
    early.channel->PostRemove(u"/a", ev);
    early.channel->FeedInput(Packet(101, U32(0) + U32(0) + Str("") + Str("")));
    EXPECT_EQ(dynamic_cast<StatusResponse*>(ev.GetResponse().get())->code, SSH_FX_CONNECTION_LOST);
}

TEST(SftpcParser, RepliesReachTheirRequests) {
    Fixture f;
    f.Negotiate(3);
    // The replies arrive in the order 2, 3, 0, 1, 4, so each event must be found by its id and not
    // by posting order.
    ResponseEvent st, dir, name, data, empty;
    f.channel->PostRemove(u"/r", st);             // id 0
    f.channel->PostOpenDir(u"/d", dir);           // id 1
    f.channel->PostRealPath(u".", name);          // id 2
    f.channel->PostRead("h", 0, 10, data);        // id 3
    f.channel->PostReadDir("h", empty);           // id 4
    Attrs dirAttrs(SSH_FILEXFER_TYPE_UNKNOWN);
    // The attribute flags are 0, so no permissions are sent and the leading d of the long name is
    // the sole hint that this is a directory.
    std::string entry = Str("sub") + Str("drwxr-xr-x 2 u g 0 Jan 1 sub") + U32(0);
    // Split across puts at odd places: nothing is delivered before a packet is whole.
    std::string all = Packet(104, U32(2) + U32(1) + entry) + Packet(103, U32(3) + Str("hello")) +
                      Packet(101, U32(0) + U32(2) + Str("gone") + Str("en")) + Packet(102, U32(1) + Str("H1")) +
                      Packet(104, U32(4) + U32(0));
    // The first cut falls inside the length field. The second brings 23 of the first packet's 56
    // bytes, ending inside the length of the long name, so there too the parser has to keep the
    // bytes and wait.
    f.channel->FeedInput(all.substr(0, 3));
    EXPECT_FALSE(name.Wait(0));
    f.channel->FeedInput(all.substr(3, 20));
    EXPECT_FALSE(name.Wait(0));
    f.channel->FeedInput(all.substr(23));
    auto* s = dynamic_cast<StatusResponse*>(st.GetResponse().get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->code, 2u);
    EXPECT_EQ(s->message, ucs2string(u"gone"));
    EXPECT_EQ(std::string(s->language), "en");
    EXPECT_EQ(dynamic_cast<HandleResponse*>(dir.GetResponse().get())->handle, "H1");
    auto* n = dynamic_cast<NameResponse*>(name.GetResponse().get());
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->entries.size(), 1u);
    EXPECT_EQ(n->entries[0].fileName, ucs2string(u"sub"));
    EXPECT_EQ(n->entries[0].attrs.type, SSH_FILEXFER_TYPE_DIRECTORY);  // from the long name
    EXPECT_EQ(dynamic_cast<DataResponse*>(data.GetResponse().get())->data, "hello");
    auto* eof = dynamic_cast<StatusResponse*>(empty.GetResponse().get());
    ASSERT_NE(eof, nullptr);
    EXPECT_EQ(eof->code, SSH_FX_EOF);
    EXPECT_EQ(eof->message, ucs2string(u"rirudez: Empty SSH_FXP_NAME packet received."));
    EXPECT_EQ(f.channel->PendingRequests(), 0u);

    Fixture v2;
    v2.Negotiate(2);
    ResponseEvent e2;
    v2.channel->PostRemove(u"/r", e2);
    // Version 2 status replies end after the code. The missing message and language must be read
    // as empty, not as a packet cut short.
    v2.channel->FeedInput(Packet(101, U32(0) + U32(4)));
    auto* s2 = dynamic_cast<StatusResponse*>(e2.GetResponse().get());
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(s2->code, 4u);
    EXPECT_TRUE(s2->message.empty());
}

TEST(SftpcBlocking, TimeOutsUnsupportedAndLateHandles) {
    Fixture f;
    f.Negotiate(1);
    std::string handle;
    // Nothing answers: the time-out status, and the OPEN is marked abandoned.
    SftpStatus st = f.channel->Open(u"/f", Attrs(), handle, 0);
    EXPECT_EQ(st.code, SSH_FX_TIMEOUT);
    EXPECT_EQ(SFTP::StatusText(st.code), "Operation timed out.");
    // Drops the OPEN itself, so the next take shows only what the late HANDLE causes: a CLOSE with
    // id 1, as the OPEN used 0.
    f.channel->TakeQueued();
    // Its HANDLE arrives late: it is closed at once.
    f.channel->FeedInput(Packet(102, U32(0) + Str("LATE")));
    EXPECT_EQ(Hex(f.channel->TakeQueued()), Hex(Packet(4, U32(1) + Str("LATE"))));
    // Version 1 has no rename, so the call fails without sending. Were a packet queued here, the
    // thread below would take it for the mkdir request.
    EXPECT_EQ(f.channel->Rename(u"/a", u"/b", 1000).code, SSH_FX_OP_UNSUPPORTED);

    // A reply on another thread wakes the waiter; the status is copied.
    std::thread server([&] {
        while (f.channel->QueuedBytes() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Copies the four id bytes of the request, so the answer fits whatever id the client
        // picked. The version 1 reply carries only the code, 3.
        std::string req = f.channel->TakeQueued();
        f.channel->FeedInput(Packet(101, req.substr(5, 4) + U32(3)));
    });
    EXPECT_EQ(f.channel->Mkdir(u"/m", Attrs(), 5000).code, SSH_FX_PERMISSION_DENIED);
    server.join();

    // Released with a handle stored: the handle is closed.
    {
        // The block ends owner's life with H2 still stored, and that sends the CLOSE. The OPEN was
        // taken inside the block, so only the CLOSE is left in the queue.
        AutoResponseEvent owner(*f.channel);
        f.channel->PostOpen(u"/g", 0, Attrs(), owner);
        std::string req = f.channel->TakeQueued();
        f.channel->FeedInput(Packet(102, req.substr(5, 4) + Str("H2")));
    }
    const std::string close = f.channel->TakeQueued();
    ASSERT_EQ(close.size(), 15u);
    EXPECT_EQ(close[4], '\x04');
    EXPECT_EQ(close.substr(9), Str("H2"));
}

TEST(SftpcBlocking, AbortWinsAndClosingFailsWaiters) {
    Fixture f;
    f.Negotiate(3);
    AbortParam abort;
    ResponseEvent ev;
    f.channel->PostStat(u"/s", 0, ev);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        abort.abortEvent.SetState(true);
    });
    // No reply is ever fed, so only the abort can end this wait, and it comes out as an exception
    // and not as a status.
    EXPECT_THROW(f.channel->WaitForResponse(ev, abort), SftpcManager3::Abort);
    stopper.join();

    std::thread closer([&] {
        // Gives Stat time to post its request first. A close before that would yield
        // SSH_FX_NO_CONNECTION, the answer the last call gets.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f.channel->MarkClosedAndFailAll();
    });
    Attrs a;
    EXPECT_EQ(f.channel->Stat(u"/t", 0, a, 10000).code, SSH_FX_CONNECTION_LOST);
    closer.join();
    EXPECT_EQ(f.channel->Stat(u"/t", 0, a, 10000).code, SSH_FX_NO_CONNECTION);
}

TEST(SftpcPacketIds, SkipsIdsInUseAndWraps) {
    PacketIdMapper m;
    ResponseEvent a, b, c;
    // The counter wraps from 0xFFFFFFFF to 0. Set back to the top, it finds that id held by a and
    // 0 held by b, so c gets 1; reusing one would hand a reply to the wrong request.
    m.SetNextId(0xFFFFFFFFu);
    EXPECT_EQ(m.GetId(a), 0xFFFFFFFFu);
    EXPECT_EQ(m.GetId(b), 0u);
    m.SetNextId(0xFFFFFFFFu);
    EXPECT_EQ(m.GetId(c), 1u);
    EXPECT_THROW(m.GetEvent(7), PacketIdMapper::Err);
    m.FailAll();
    EXPECT_EQ(dynamic_cast<StatusResponse*>(a.GetResponse().get())->code, SSH_FX_CONNECTION_LOST);
    EXPECT_EQ(m.Pending(), 0u);
}

// A download keeps sixteen READs in flight: the server below answers only
// when sixteen are outstanding, so a client that waits with fewer stalls,
// and one that posts more shows it in the count. The file arrives whole.
TEST(SftpcTransfer, DownloadKeepsSixteenReadsInFlight) {
    Fixture f;
    f.Negotiate(3);
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char((i * 7919) >> 3);
    char folder[] = "/tmp/sftpc-inflight-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string local = std::string(folder) + "/got.bin";

    struct Done : TransferInterface {
        bool OnFailure(const FailureInfo& fi) override {
            if (fi.fatal) ADD_FAILURE() << fi.code << " " << U8(fi.text);
            return true;
        }
    } done;
    TransferParam param(kTransferDownload, ucs2string(utf8string(local)), u"/big.bin");
    // Transfer blocks until it is finished, so it gets its own thread while this one plays the
    // server. param and done are used by reference and must outlive the join.
    std::thread client([&] { f.channel->Transfer(param, done); });

    auto readU32 = [](const std::string& b, size_t& at) {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = (v << 8) | uint8_t(b[at++]);
        return v;
    };
    struct Read {
        std::string id;
        uint64_t offset;
        uint32_t length;
    };
    std::deque<Read> reads;
    std::string in;
    size_t most = 0;
    bool closed = false, shortReply = false;
    // Ends on CLOSE or after 10000 rounds in a row without traffic, which is at least ten seconds
    // of sleep. Any progress sets the count back to 0.
    for (int idle = 0; !closed && idle < 10000;) {
        in += f.channel->TakeQueued();
        bool progressed = false;
        while (in.size() >= 4) {
            size_t at = 0;
            const uint32_t len = readU32(in, at);
            if (in.size() < 4 + len) break;
            const std::string pkt = in.substr(4, len);
            in.erase(0, 4 + len);
            progressed = true;
            const uint8_t type = uint8_t(pkt[0]);
            const std::string id = pkt.substr(1, 4);
            if (type == 3) {
                f.channel->FeedInput(Packet(102, id + Str("H")));
            } else if (type == 8) {
                // Size and times (version 3: atime and mtime as uint32).
                std::string a = U32(0x1 | 0x8) + U32(0) + U32(uint32_t(content.size())) + U32(1000) + U32(2000);
                f.channel->FeedInput(Packet(105, id + a));
            } else if (type == 5) {
                // 5 skips type and id, as pkt has no length field. For handle H the handle length
                // is at 5 to 8, the handle at 9, the offset at 10 to 17 and the read length at 18
                // to 21.
                size_t p = 5;
                const uint32_t handleLength = readU32(pkt, p);
                p += handleLength;
                // The high word is read in its own statement: both calls move p, and C++ fixes no
                // order for the two operands of one expression.
                uint64_t off = uint64_t(readU32(pkt, p)) << 32;
                off |= readU32(pkt, p);
                reads.push_back({id, off, readU32(pkt, p)});
            } else if (type == 4 || type == 10) {
                f.channel->FeedInput(Packet(101, id + U32(0) + Str("") + Str("")));
                closed = closed || type == 4;
            }
        }
        // The short reply at the end drops the requests behind it, which
        // this server still counts.
        if (!shortReply) most = std::max(most, reads.size());
        if (reads.size() >= 16) {
            // Answers the oldest READ, one per round, so the count falls to 15 and the client must
            // post another to get its next reply.
            const Read r = reads.front();
            reads.pop_front();
            // A READ of 20000 bytes at 290000 reaches past 300000 and gets the last 10000, as
            // substr stops at the end. At or past the end the reply is an end-of-file status;
            // substr would give an empty block at 300000 and throw beyond it.
            shortReply = shortReply || r.offset + r.length > content.size();
            if (r.offset >= content.size())
                f.channel->FeedInput(Packet(101, r.id + U32(SSH_FX_EOF) + Str("") + Str("")));
            else
                f.channel->FeedInput(Packet(103, r.id + Str(content.substr(r.offset, r.length))));
            progressed = true;
        }
        if (progressed) {
            idle = 0;
        } else {
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!closed) param.abortEvent.SetState(true);  // a stalled client gives up
    client.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(most, 16u);
    std::ifstream got(local, std::ios::binary);
    // EXPECT_TRUE instead of EXPECT_EQ, so a mismatch does not print 300000 bytes.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(got), {}) == content);
    std::remove(local.c_str());
    ::rmdir(folder);
}

}  // namespace
