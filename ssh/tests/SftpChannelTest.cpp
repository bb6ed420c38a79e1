/*
 * Drives one SFTP server channel in memory and checks both the replies it sends and the calls it
 * makes on the file handler. A request built from byte fields goes straight into the channel. The
 * session manager then packs the output into SSH packets, which a second transport state decodes
 * so that the SFTP replies can be cut out again. The handler records calls as text and refuses
 * operations on demand, so a test compares a status code on one side with a list of calls on the
 * other. Channel, handler codes and reply stream live for a whole test, so steps build on earlier
 * ones and clear what they must not inherit.
 */
#include <gtest/gtest.h>

#include <cryptopp/osrng.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ssh/SftpSession.h"
#include "ssh/SshWire.h"

namespace {

using namespace SSH;
using SftpServerImplementation::CSftpChannel;
using SftpServerImplementation::CSftpServerAuthenticator;
using SftpServerImplementation::CSftpSessionManager;

// Records every call; answers with the code set for the operation.
class RecordingHandler : public Ftp::IServerHandler {
public:
    // One line for each recorded call, in order: the operation, its path, then its numbers, as in
    // "upload /up 0 131072". Tests compare the text exactly, so a changed format breaks them.
    // Login, welcome and site calls leave no line.
    std::vector<std::string> calls;
    // Keyed by the name each method passes to Result. An operation without an entry succeeds, and
    // an entry stays in force for later requests until it is overwritten or the map is cleared.
    std::map<std::string, int32_t> codes;
    // The size that came with the latest upload call: 0 after an open with TRUNC, 1048576 once an
    // empty write at that offset has announced it.
    int64_t lastExpectedSize = 0;
    int disconnects = 0;
    // Up to 26 entries get the names a, b, c and so on; a larger count switches to entry-0,
    // entry-1 and onward.
    size_t listCount = 3;
    std::string file;  // the file READs see; empty: every READ gets "zzz"

    // Looks the code up with find, so asking adds no entry. Only a non-zero code carries text,
    // "refused rmdir" for instance, which lets a test see that the handler's own message reaches
    // the client.
    Ftp::ErrorCode Result(const std::string& op) {
        auto it = codes.find(op);
        int32_t code = it == codes.end() ? 0 : it->second;
        return Ftp::ErrorCode(code ? plib::TString("refused " + op) : plib::TString(), code);
    }
    Ftp::ErrorCode GetWelcomeMessage(Ftp::CAuthenticationInfo&) override { return Result("welcome"); }
    Ftp::ErrorCode Login(Ftp::CAuthenticationInfo&) override { return Result("login"); }
    Ftp::ErrorCode ListFiles(Ftp::CAuthenticationInfo&, const plib::TString& path,
                             std::vector<WIN32_FIND_DATAW>& entries) override {
        calls.push_back("list " + path.ToNarrow());
        for (size_t i = 0; i < listCount; ++i) {
            // The braces zero the whole record, so the copied name ends in a null character
            // without a further step.
            WIN32_FIND_DATAW fd{};
            std::u16string name = u"entry-" + plib::TString::FromInt(int64_t(i)).ToU16();
            if (listCount <= 26) name = std::u16string(1, char16_t(u'a' + i));
            std::copy(name.begin(), name.end(), fd.cFileName);
            entries.push_back(fd);
        }
        return Result("list");
    }
    // Has two modes. With no file set, any non-empty read yields "zzz" whatever the offset; with
    // one set, it serves that content and reports the end by itself. A refusal set for "download"
    // still fills the buffer first, so the caller must go by the code and not by the data.
    Ftp::ErrorCode OnDownloadFile(Ftp::CAuthenticationInfo&, const plib::TString& path, int64_t offset,
                                  uint32_t count, Ftp::ByteVector& buffer) override {
        calls.push_back("download " + path.ToNarrow() + " " + std::to_string(offset) + " " + std::to_string(count));
        // A count of 0 is the probe made when a file is opened for reading; it gets no data, only
        // the result.
        if (file.empty() && count) buffer.assign(3, 'z');
        if (!file.empty()) {
            // Must come before substr, which throws for an offset beyond the size and gives an
            // empty string for one equal to it. A read at exactly the size has to be the end of
            // the file, not an empty success.
            if (offset >= int64_t(file.size())) return Ftp::ErrorCode(Ftp::ErrorCode::EndOfFile);
            std::string part = file.substr(size_t(offset), count);
            buffer.assign(part.begin(), part.end());
        }
        return Result("download");
    }
    Ftp::ErrorCode OnUploadFile(Ftp::CAuthenticationInfo&, const plib::TString& path, int64_t offset,
                                const Ftp::ByteVector& data, int64_t expectedSize) override {
        calls.push_back("upload " + path.ToNarrow() + " " + std::to_string(offset) + " " + std::to_string(data.size()));
        lastExpectedSize = expectedSize;
        return Result("upload");
    }
    Ftp::ErrorCode OnSiteCommand(Ftp::CAuthenticationInfo&, const plib::TString&, const plib::TString&,
                                 Ftp::SiteOutputWriter) override {
        return Result("site");
    }
    // Leaves the find data as the caller passed it. Whether a path exists is decided by the code
    // for "info" alone, so by default every path exists.
    Ftp::ErrorCode GetFileInfo(Ftp::CAuthenticationInfo&, const plib::TString& path, WIN32_FIND_DATAW&) override {
        calls.push_back("info " + path.ToNarrow());
        return Result("info");
    }
    Ftp::ErrorCode OnDeleteFile(Ftp::CAuthenticationInfo&, const plib::TString& path) override {
        calls.push_back("delete " + path.ToNarrow());
        return Result("delete");
    }
    Ftp::ErrorCode OnCreateDirectory(Ftp::CAuthenticationInfo&, const plib::TString& path) override {
        calls.push_back("mkdir " + path.ToNarrow());
        return Result("mkdir");
    }
    Ftp::ErrorCode OnRemoveDirectory(Ftp::CAuthenticationInfo&, const plib::TString& path) override {
        calls.push_back("rmdir " + path.ToNarrow());
        return Result("rmdir");
    }
    Ftp::ErrorCode OnRenameFile(Ftp::CAuthenticationInfo&, const plib::TString& a, const plib::TString& b) override {
        calls.push_back("rename " + a.ToNarrow() + " " + b.ToNarrow());
        return Result("rename");
    }
    void OnClientDisconnected(Ftp::CAuthenticationInfo&) override { ++disconnects; }
    Ftp::ErrorCode OnSetFileSize(Ftp::CAuthenticationInfo&, const plib::TString& path, int64_t size) override {
        calls.push_back("size " + path.ToNarrow() + " " + std::to_string(size));
        return Result("size");
    }
    Ftp::ErrorCode OnSetFileTime(Ftp::CAuthenticationInfo&, const plib::TString& path, int64_t time) override {
        calls.push_back("time " + path.ToNarrow() + " " + std::to_string(time));
        return Result("time");
    }
};

// One SFTP channel on a session manager whose output is decoded again.
class SftpChannelTest : public ::testing::Test {
protected:
    // Stands first because members are built in the order of declaration and both transport states
    // take it in their constructors.
    CryptoPP::AutoSeededRandomPool rng;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::shared_ptr<TransportState> ts = std::make_shared<TransportState>(rng);
    CSftpServerAuthenticator auth{handler};
    // Declared after the transport state and the authenticator it is built on, so it is destroyed
    // before them.
    std::unique_ptr<CSftpSessionManager> manager;
    CSftpChannel* channel = nullptr;
    // The client's end of the connection, needed only so that the decoder has a state of its own
    // to read the server's packets with.
    TransportState peer{rng};
    PacketDecoder decoder{peer};
    // SFTP bytes taken out of channel data but not yet split into replies. A partial reply waits
    // here for the next call. The channel number is dropped on the way in, so replies of two
    // channels would mix if both had output pending.
    std::string stream;

    // Puts the connection straight into the logged-on state with no key exchange or logon
    // messages. The session must be marked as logged in before NewChannel runs, because a session
    // channel is refused otherwise and NewChannel uses the result unchecked.
    void SetUp() override {
        manager = std::make_unique<CSftpSessionManager>(ts, auth, handler);
        ts->SetOutState(OUT_SERVICE);
        auth.authenticated = true;
        auth.session.LoggedIn = true;
        peer.SetInState(VERSION_RECEIVED);
        channel = NewChannel();
    }
    // Opens the channel by hand, as no open messages are exchanged. The send window of 1 GiB
    // stands in for the client's window adjustments, which no test sends, so replies do not stall
    // for want of window.
    CSftpChannel* NewChannel() {
        auto* c = static_cast<CSftpChannel*>(manager->NewResponderChannel("session", stream_dummy()));
        manager->AddChannel(c);
        c->state = Channel::OPEN;
        c->sendWindow = 1u << 30;
        return c;
    }
    static BT& stream_dummy() {
        static CryptoPP::ByteQueue q;
        return q;
    }

    // Sends one request; answers the SFTP replies (without length fields).
    std::vector<std::string> Request(const std::string& payload, CSftpChannel* c = nullptr) {
        // The payload has no length field in front, as it skips the channel's own framing. Tests
        // that need the framing call Receive with length-prefixed bytes instead.
        CSftpChannel* target = c ? c : channel;
        target->ProcessPacket(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
        manager->InputIdle();  // as the loop does when nothing more has come
        // One pass may not take everything that is queued, so passes go on until the channel's
        // queue is empty. The output is cleared after each one, or the decoder would be given the
        // same packets twice.
        do {
            manager->ChannelPass(false);
            std::string& out = manager->Output();
            decoder.Put(reinterpret_cast<const uint8_t*>(out.data()), out.size(), [this](const std::string& p) {
                CryptoPP::StringStore s(p);
                // Message 94 is channel data: the recipient's channel number, then the bytes as a
                // string. Other messages, such as window adjustments, are not part of the SFTP
                // stream.
                if (GetByte(s) != 94) return;
                GetUInt32(s);
                stream += GetString(s);
            });
            out.clear();
        } while (target->QueuedOutput() != 0);
        std::vector<std::string> replies;
        while (stream.size() >= 4) {
            CryptoPP::StringStore s(stream);
            // Stops at an incomplete reply and keeps it. A reply of 9 bytes needs 13 in the
            // stream, so with 12 there it is left for later.
            if (GetUInt32(s) > stream.size() - 4) break;
            // The check above has already consumed the length from the first store, and GetString
            // needs to read it again.
            CryptoPP::StringStore again(stream);
            std::string reply = GetString(again);
            stream.erase(0, 4 + reply.size());
            replies.push_back(reply);
        }
        return replies;
    }
    // Builds the type byte followed by the fields as they are. For requests other than INIT the
    // first field has to be the request id.
    static std::string Msg(uint8_t type, std::initializer_list<std::string> fields) {
        std::string m(1, char(type));
        for (const auto& f : fields) m += f;
        return m;
    }
    static std::string U32(uint32_t v) {
        CryptoPP::ByteQueue q;
        PutUInt32(q, v);
        return QueueToString(q);
    }
    // The high half goes first, as SSH numbers are big-endian: 1048576 becomes four zero bytes,
    // then 00 10 00 00.
    static std::string U64(uint64_t v) { return U32(uint32_t(v >> 32)) + U32(uint32_t(v)); }
    static std::string S(const std::string& v) { return U32(uint32_t(v.size())) + v; }
    // May be sent again on a channel in use; tests do so to change the protocol version halfway.
    // The VERSION reply is dropped unchecked.
    void Init(uint32_t version) { Request(Msg(1, {U32(version)})); }

    struct Status {
        uint32_t id, code;
        std::string message, language;
        bool hasText;
    };
    static Status ParseStatus(const std::string& reply) {
        CryptoPP::StringStore s(reply);
        EXPECT_EQ(GetByte(s), 101);
        // Relies on braces evaluating their items from left to right: the id is read before the
        // code, and only then is it seen whether text follows. The same calls as function
        // arguments would have no fixed order.
        Status st{GetUInt32(s), GetUInt32(s), "", "", s.MaxRetrievable() > 0};
        if (st.hasText) {
            st.message = GetString(s);
            st.language = GetString(s);
        }
        return st;
    }
    // A reply that is not a handle is recorded as a failure but still parsed, so what comes back
    // then is no usable handle.
    static std::string ParseHandle(const std::string& reply) {
        CryptoPP::StringStore s(reply);
        EXPECT_EQ(GetByte(s), 102);
        GetUInt32(s);
        return GetString(s);
    }
};

// The answer is the lower of the version asked for and 4, but at least 1: 6 gives 4 and 0 gives 1.
// The cases share one channel, so negotiating again has to work too.
TEST_F(SftpChannelTest, VersionNegotiationTable) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {3, 3}, {4, 4}, {6, 4}};
    for (const auto& [asked, want] : cases) {
        auto replies = Request(Msg(1, {U32(asked)}));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], std::string(1, char(2)) + U32(want)) << asked;
    }
}

// Below version 3 a status ends after its code, 9 bytes in all; from version 3 on it has a message
// and a language. The last request is an OPEN cut off after its id, and must still be answered
// under that id with a failure, not by ending the channel.
TEST_F(SftpChannelTest, StatusTextOnlyAboveVersionTwoAndUnimplementedRequests) {
    Init(1);
    Status st = ParseStatus(Request(Msg(20, {U32(7), S("a"), S("b")}))[0]);
    EXPECT_EQ(st.id, 7u);
    EXPECT_EQ(st.code, 4u);
    EXPECT_FALSE(st.hasText);
    Init(3);
    st = ParseStatus(Request(Msg(20, {U32(8), S("a"), S("b")}))[0]);
    EXPECT_EQ(st.id, 8u);
    EXPECT_EQ(st.message, "Unimplemented");
    EXPECT_EQ(st.language, "en");
    st = ParseStatus(Request(Msg(3, {U32(9)}))[0]);
    EXPECT_EQ(st.id, 9u);
    EXPECT_EQ(st.code, 4u);
    EXPECT_NE(st.message.find("unexpected end of packet"), std::string::npos) << st.message;
}

// SETSTAT and FSETSTAT apply size and modification time through the handler
// and call what it cannot apply unsupported, after the rest is done.
TEST_F(SftpChannelTest, SetStatAppliesSizeAndTime) {
    Init(3);
    const std::string h = ParseHandle(Request(Msg(3, {U32(1), S("/f"), U32(0x02), U32(0)}))[0]);
    handler->calls.clear();
    struct Case {
        std::string request;
        uint32_t status;
        std::vector<std::string> calls;
    } cases[] = {
        {Msg(9, {U32(2), S("/x/"), U32(0)}), 0, {}},
        {Msg(9, {U32(3), S("/x"), U32(1), U64(77)}), 0, {"size /x 77"}},
        {Msg(10, {U32(4), S(h), U32(1 | 8), U64(5), U32(100), U32(200)}), 0, {"size /f 5", "time /f 200"}},
        {Msg(10, {U32(5), S(h), U32(4 | 8), U32(0644), U32(100), U32(300)}), 8, {"time /f 300"}},
        {Msg(9, {U32(6), S("/x"), U32(2), U32(1), U32(1)}), 8, {}},
        {Msg(10, {U32(7), S("nope"), U32(1), U64(1)}), 4, {}},
    };
    // In the attribute flags 1 brings a size, 2 owner ids, 4 permissions and 8 the access and
    // modification times. The fourth row sends 4 | 8 with 0644, 100 and 300: the time call gets
    // 300, the access time 100 reaches no call, and the status is 8 because the permissions cannot
    // be applied.
    for (const Case& c : cases) {
        handler->calls.clear();
        Status st = ParseStatus(Request(c.request)[0]);
        EXPECT_EQ(st.code, c.status) << st.id;
        EXPECT_EQ(handler->calls, c.calls) << st.id;
    }
    // Size comes before time, so with the size refused the time must not be touched, and the
    // handler's refusal is the status rather than "unsupported".
    handler->codes["size"] = 3;
    EXPECT_EQ(ParseStatus(Request(Msg(9, {U32(8), S("/x"), U32(1 | 8), U64(1), U32(1), U32(2)}))[0]).code, 3u);
    EXPECT_EQ(handler->calls.back(), "size /x 1") << "nothing more after a refusal";
    handler->codes.clear();
}

// The handler's codes and the SFTP statuses are separate number ranges that agree only in places:
// 2, 3 and 8 pass through, 4 becomes 1 (end of file), and 5, 6 and the unknown -1 become the
// general failure 4. Code 1 is run under both versions because its status depends on the version.
TEST_F(SftpChannelTest, HandlerResultsMapToStatusesTable) {
    // A missing path is "no such file" to clients that know no status 10.
    struct Case {
        uint32_t version;
        int32_t code;
        uint32_t status;
    } cases[] = {{3, 1, 2}, {4, 1, 10}, {3, 2, 2}, {3, 3, 3}, {3, 4, 1}, {3, 5, 4}, {3, 6, 4}, {3, -1, 4}, {3, 8, 8}};
    for (const Case& c : cases) {
        Init(c.version);
        handler->codes["rmdir"] = c.code;
        Status st = ParseStatus(Request(Msg(15, {U32(11), S("/d")}))[0]);
        EXPECT_EQ(st.code, c.status) << c.version << " " << c.code;
        EXPECT_EQ(st.message, "refused rmdir") << c.code;
    }
}

// Requests naming a handle the channel never gave out reach no handler and
// leave nothing behind.
TEST_F(SftpChannelTest, UnknownHandlesAreRefused) {
    for (uint32_t version : {3u, 4u}) {
        Init(version);
        const std::string dir = ParseHandle(Request(Msg(11, {U32(1), S("/d")}))[0]);
        // Version 4 attributes have a file type byte after the flags even when no flag is set; 5
        // means an unknown type. Without it the request would be too short and fail for another
        // reason than the handle.
        const std::string noAttrs = U32(0) + (version >= 4 ? std::string(1, char(5)) : std::string());
        const std::string file = ParseHandle(Request(Msg(3, {U32(2), S("/f"), U32(1), noAttrs}))[0]);
        handler->calls.clear();
        // Handles are small counted numbers, so "77" is never reached here. The last two kinds of
        // misuse name real handles of the wrong sort: a READ on the folder and a READDIR on the
        // file. The empty WRITE is listed since it normally reaches no handler and could otherwise
        // store a size unnoticed.
        const std::string requests[] = {
            Msg(5, {U32(3), S("77"), U64(0), U32(10)}), Msg(6, {U32(3), S("77"), U64(0), S("abc")}),
            Msg(6, {U32(3), S("77"), U64(9), S("")}),   Msg(8, {U32(3), S("77")}),
            Msg(10, {U32(3), S("77"), noAttrs}),        Msg(12, {U32(3), S("77")}),
            Msg(4, {U32(3), S("77")}),                  Msg(5, {U32(3), S(dir), U64(0), U32(10)}),
            Msg(12, {U32(3), S(file)}),
        };
        for (const std::string& r : requests) {
            Status st = ParseStatus(Request(r)[0]);
            EXPECT_EQ(st.code, version >= 4 ? 9u : 4u) << int(r[0]);
            EXPECT_EQ(st.message, "Invalid handle");
        }
        EXPECT_TRUE(handler->calls.empty()) << handler->calls.front();
        Request(Msg(4, {U32(4), S(dir)}));
        Request(Msg(4, {U32(4), S(file)}));
        // Zero after closing the two real handles shows that the refused requests created no
        // entries.
        EXPECT_EQ(channel->OpenHandles(), 0u);
    }
}

// The cap holds for the session's channels together: more channels give
// no more handles.
TEST_F(SftpChannelTest, OpenHandlesAreCapped) {
    Init(3);
    CSftpChannel* second = NewChannel();
    Request(Msg(1, {U32(3)}), second);
    std::vector<std::string> handles;
    // Odd rounds open folders and even ones files, so both kinds count toward the cap. The first
    // ten go to the second channel and the rest to the first, so neither reaches the cap alone.
    for (size_t i = 0; i < CSftpChannel::kMaxHandles; ++i)
        handles.push_back(ParseHandle(
            Request(Msg(i % 2 ? 11 : 3, {U32(1), S("/x"), U32(1), U32(0)}), i < 10 ? second : nullptr)[0]));
    handler->calls.clear();
    for (uint8_t type : {uint8_t(3), uint8_t(11)}) {
        // The flags are write, create and truncate: were the cap checked after the open's work, /y
        // would already have been emptied.
        Status st = ParseStatus(Request(Msg(type, {U32(2), S("/y"), U32(0x02 | 0x08 | 0x10), U32(0)}))[0]);
        EXPECT_EQ(st.code, 4u);
        EXPECT_EQ(st.message, "Too many open handles (" + std::to_string(CSftpChannel::kMaxHandles) + ")");
    }
    EXPECT_TRUE(handler->calls.empty()) << "refused before any file is touched";
    // One close frees one place, and the next OPENDIR gets a handle (102) again.
    EXPECT_EQ(ParseStatus(Request(Msg(4, {U32(3), S(handles[5])}))[0]).code, 0u);
    EXPECT_EQ(Request(Msg(11, {U32(4), S("/y")}))[0][0], char(102));
}

// The subsystem's normal end carries exit status 0 (scp takes it as the
// result of the copy).
TEST_F(SftpChannelTest, InputEndSendsExitStatusBeforeClosing) {
    Init(3);
    std::string data = S("sftp");
    CryptoPP::StringStore request(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    std::string reply;
    ASSERT_TRUE(channel->HandleChannelRequest(*manager, "subsystem", true, request, reply));
    // Drops what starting the subsystem has sent, so the first message decoded below belongs to
    // the end of the input.
    manager->Output().clear();
    channel->ReceiveEnd();
    manager->ChannelPass(false);
    std::vector<std::pair<int, std::string>> messages;
    std::string& out = manager->Output();
    decoder.Put(reinterpret_cast<const uint8_t*>(out.data()), out.size(), [&](const std::string& p) {
        CryptoPP::StringStore s(p);
        int type = GetByte(s);
        GetUInt32(s);
        messages.emplace_back(type, type == 98 ? GetString(s) : std::string());
        if (type == 98) {
            EXPECT_FALSE(GetBoolean(s));
            EXPECT_EQ(GetUInt32(s), 0u);
        }
    });
    // Only the first and last messages are fixed: the exit status (98) leads and the close (97)
    // ends. Others, such as an end-of-file message, may stand between them.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], std::make_pair(98, std::string("exit-status")));
    EXPECT_EQ(messages.back().first, 97);
}

TEST_F(SftpChannelTest, OpenCallsAndHandlesPerChannel) {
    Init(3);
    // Opening to read asks for the file's information and then downloads 0 bytes, so a missing
    // read right shows at the open and not at the first READ. The trailing slash is taken off the
    // path.
    auto r = Request(Msg(3, {U32(1), S("/dir/f.txt/"), U32(0x01), U32(0)}));
    EXPECT_EQ(ParseHandle(r[0]), "1");
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"info /dir/f.txt", "download /dir/f.txt 0 0"}));
    // Without CREAT a missing file is refused before the write check could create it.
    handler->calls.clear();
    handler->codes["info"] = 2;
    EXPECT_EQ(ParseStatus(Request(Msg(3, {U32(8), S("/absent"), U32(0x01 | 0x02), U32(0)}))[0]).code, 2u);
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"info /absent"}));
    handler->codes.clear();
    handler->calls.clear();
    r = Request(Msg(3, {U32(2), S("/new.bin"), U32(0x02 | 0x08 | 0x10), U32(0)}));
    EXPECT_EQ(ParseHandle(r[0]), "2");
    // TRUNC empties what is there (an empty upload then replaces it).
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"upload /new.bin -1 0", "upload /new.bin 0 0"}));
    EXPECT_EQ(handler->lastExpectedSize, 0);
    // EXCL refuses what exists, before anything is written.
    handler->calls.clear();
    Status exists = ParseStatus(Request(Msg(3, {U32(9), S("/new.bin"), U32(0x02 | 0x08 | 0x20), U32(0)}))[0]);
    EXPECT_EQ(exists.code, 4u);
    EXPECT_EQ(exists.message, "File already exists");
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"info /new.bin"}));
    // With "info" answering 2 the path counts as absent, which is what EXCL needs in order to go
    // on.
    handler->codes["info"] = 2;
    EXPECT_EQ(ParseHandle(Request(Msg(3, {U32(9), S("/fresh"), U32(0x02 | 0x08 | 0x20), U32(0)}))[0]), "3");
    Request(Msg(4, {U32(9), S("3")}));
    handler->codes.clear();
    // A zero-length write announces the size the later writes carry.
    handler->calls.clear();
    EXPECT_EQ(ParseStatus(Request(Msg(6, {U32(3), S("2"), U64(1048576), S("")}))[0]).code, 0u);
    EXPECT_TRUE(handler->calls.empty());
    EXPECT_EQ(ParseStatus(Request(Msg(6, {U32(4), S("2"), U64(0), S("abc")}))[0]).code, 0u);
    EXPECT_EQ(handler->lastExpectedSize, 1048576);
    // A failed open makes no handle.
    handler->codes["download"] = 2;
    EXPECT_EQ(ParseStatus(Request(Msg(3, {U32(5), S("/missing"), U32(0x01), U32(0)}))[0]).code, 2u);
    handler->codes.clear();
    // Handle 3 is closed and several opens have failed since, yet the next number is 4: numbers
    // are not reused, and a failed open takes none.
    EXPECT_EQ(ParseHandle(Request(Msg(11, {U32(6), S("/dir")}))[0]), "4");
    CSftpChannel* second = NewChannel();
    Request(Msg(1, {U32(3)}), second);
    // Each channel counts its own handles, so the second one starts at "1" again.
    EXPECT_EQ(ParseHandle(Request(Msg(11, {U32(7), S("/")}), second)[0]), "1");
}

TEST_F(SftpChannelTest, ReadAndDirectoryListing) {
    Init(3);
    std::string h = ParseHandle(Request(Msg(3, {U32(1), S("/f"), U32(1), U32(0)}))[0]);
    // A short answer is passed on as it is: 32768 bytes are asked for, and the three the handler
    // gives make a valid DATA reply.
    auto r = Request(Msg(5, {U32(2), S(h), U64(5), U32(32768)}));
    EXPECT_EQ(r[0], std::string(1, char(103)) + U32(2) + S("zzz"));
    r = Request(Msg(5, {U32(9), S(h), U64(0), U32(0xFFFFFFFF)}));
    EXPECT_EQ(handler->calls.back(), "download /f 0 1048576") << "one read-ahead, whatever is asked";
    handler->codes["download"] = 4;
    EXPECT_EQ(ParseStatus(Request(Msg(5, {U32(3), S(h), U64(8), U32(10)}))[0]).code, 1u);
    handler->codes.clear();
    std::string d = ParseHandle(Request(Msg(11, {U32(4), S("/a/./b/../c")}))[0]);
    // The dot parts are resolved before the handler sees the path, and a folder to be listed gets
    // a trailing slash.
    EXPECT_EQ(handler->calls.back(), "list /a/c/");
    r = Request(Msg(12, {U32(5), S(d)}));
    CryptoPP::StringStore s(r[0]);
    EXPECT_EQ(GetByte(s), 104);
    EXPECT_EQ(GetUInt32(s), 5u);
    EXPECT_EQ(GetUInt32(s), 3u) << "the whole listing in one reply";
    EXPECT_EQ(ParseStatus(Request(Msg(12, {U32(6), S(d)}))[0]).code, 1u);
    EXPECT_EQ(ParseStatus(Request(Msg(4, {U32(7), S(d)}))[0]).code, 0u);
}

TEST_F(SftpChannelTest, ReadAheadServesTheReadsThatFollow) {
    Init(3);
    std::string file(3 * 1048576 - 1000, '\0');
    // The second term changes every 512 bytes, so data taken from a nearby wrong offset does not
    // look right: byte 0 is 0 while byte 512 is 1.
    for (size_t i = 0; i < file.size(); ++i) file[i] = char(i * 7 + (i >> 9));
    handler->file = file;
    std::string h = ParseHandle(Request(Msg(3, {U32(1), S("/f"), U32(1), U32(0)}))[0]);
    handler->calls.clear();
    struct Case {
        uint64_t offset;
        uint32_t length;
        const char* call;  // the handler call it makes, if any
    } cases[] = {
        {0, 32768, "download /f 0 1048576"},
        {32768, 32768, nullptr},
        {1048576 - 100, 32768, "download /f 1048476 1048576"},  // not all of it is read yet
        {1048476 + 5000, 262144, nullptr},
        {2097152, 32768, "download /f 2097152 1048576"},
        {3 * 1048576 - 1050, 32768, nullptr},  // the end was seen: the last bytes
        {3 * 1048576 - 1000, 32768, "download /f 3144728 1048576"},
    };
    uint32_t id = 10;
    // The rows follow one buffer. The third read ends past 1048576, so a new block is fetched from
    // 1048476 up to 2097052, which covers the fourth but not the fifth. The fifth gets 1047576
    // bytes, fewer than asked, which marks the end; so the sixth is answered with the last 50
    // bytes and no call. The seventh starts at the file's size and gets the end-of-file status.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        size_t before = handler->calls.size();
        auto r = Request(Msg(5, {U32(id), S(h), U64(c.offset), U32(c.length)}));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(handler->calls.size(), before + (c.call ? 1 : 0));
        if (c.call) {
            EXPECT_EQ(handler->calls.back(), c.call);
        }
        if (c.offset >= file.size()) {
            EXPECT_EQ(ParseStatus(r[0]).code, 1u);
        } else {
            EXPECT_EQ(r[0], std::string(1, char(103)) + U32(id) + S(file.substr(size_t(c.offset), c.length)));
        }
        ++id;
    }
    // A write on the channel makes the next read ask the handler again.
    Request(Msg(6, {U32(50), S(h), U64(0), S("new")}));
    handler->calls.clear();
    Request(Msg(5, {U32(51), S(h), U64(32768), U32(100)}));
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"download /f 32768 1048576"}));
}

TEST_F(SftpChannelTest, WritesThatArriveTogetherAreMergedAndEachAnswered) {
    Init(3);
    std::string h = ParseHandle(Request(Msg(3, {U32(1), S("/up"), U32(0x02 | 0x08), U32(0)}))[0]);
    // Receive takes the raw stream, so here each request needs its length in front.
    auto frame = [](const std::string& p) { return U32(uint32_t(p.size())) + p; };
    for (int32_t code : {0, 3}) {
        SCOPED_TRACE(code);
        handler->codes["upload"] = code;
        handler->calls.clear();
        std::string batch;
        for (uint32_t i = 0; i < 4; ++i)
            batch += frame(Msg(6, {U32(10 + i), S(h), U64(i * 32768), S(std::string(32768, char('a' + i)))}));
        // The four writes before this one run from 0 to 131072 without a gap and become one
        // upload; 500000 does not continue them, so it has to be a call of its own.
        batch += frame(Msg(6, {U32(14), S(h), U64(500000), S(std::string(100, 'x'))}));  // not adjacent
        batch += frame(Msg(17, {U32(15), S("/up")}));
        channel->Receive(reinterpret_cast<const uint8_t*>(batch.data()), batch.size(), false, 0);
        // This further STAT also runs the passes that collect the batch's output, hence seven
        // replies: five for the writes and two for the STATs. In the round with code 3 each merged
        // write must report the refusal under its own id.
        auto r = Request(Msg(17, {U32(16), S("/up")}));
        EXPECT_EQ(handler->calls, (std::vector<std::string>{"upload /up 0 131072", "upload /up 500000 100",
                                                            "info /up", "info /up"}));
        ASSERT_EQ(r.size(), 7u);
        for (uint32_t i = 0; i < 5; ++i) {
            Status st = ParseStatus(r[i]);
            EXPECT_EQ(st.id, 10 + i);
            EXPECT_EQ(st.code, code ? 3u : 0u);
        }
    }
    handler->codes.clear();
}

TEST_F(SftpChannelTest, PathFormsPassedToTheHandler) {
    Init(3);
    // Files are passed without a trailing slash and new folders with one. Rename strips both of
    // its paths, even of a double slash, and a UTF-8 byte order mark in front of a path is
    // dropped.
    Request(Msg(13, {U32(1), S("/dir/file/")}));
    Request(Msg(14, {U32(2), S("/new/"), U32(0)}));
    Request(Msg(18, {U32(3), S("/a/"), S("/b//")}));
    Request(Msg(17, {U32(4), S("\xEF\xBB\xBF/bom")}));
    EXPECT_EQ(handler->calls,
              (std::vector<std::string>{"delete /dir/file", "mkdir /new/", "rename /a /b", "info /bom"}));
    // REALPATH names a file as itself and anything else in the folder form.
    struct RealCase {
        int32_t infoCode;
        const char* name;
        const char* longStart;
    } realCases[] = {{0, "/a/c", "-rw-r--r--"}, {2, "/a/c", "drwxr-xr-x"}};
    for (const auto& c : realCases) {
        handler->codes["info"] = c.infoCode;
        auto r = Request(Msg(16, {U32(5), S("/a/./b/../c")}));
        CryptoPP::StringStore s(r[0]);
        GetByte(s), GetUInt32(s);
        EXPECT_EQ(GetUInt32(s), 1u);
        EXPECT_EQ(GetString(s), c.name);
        std::string longName = GetString(s);
        EXPECT_EQ(longName.substr(0, 10), c.longStart);
        EXPECT_EQ(handler->calls.back(), "info /a/c");
    }
    // 300 characters are more than the 260 that the name field of WIN32_FIND_DATAW holds, so a
    // path carried through that record would come back shortened.
    std::string deep = "/" + std::string(300, 'd');
    auto r = Request(Msg(16, {U32(6), S(deep)}));
    CryptoPP::StringStore t(r[0]);
    GetByte(t), GetUInt32(t), GetUInt32(t);
    EXPECT_EQ(GetString(t), deep) << "long paths are not cut";
    handler->codes.clear();
}

TEST_F(SftpChannelTest, SessionChannelsOnlyAfterLogon) {
    CryptoPP::ByteQueue none;
    // Session is the only channel type offered; another one is refused even to a logged-on client.
    EXPECT_EQ(manager->NewResponderChannel("direct-tcpip", none), nullptr);
    auth.session.LoggedIn = false;
    EXPECT_EQ(manager->NewResponderChannel("session", none), nullptr);
    int before = handler->disconnects;
    // Destroys the connection while its channel is still open. The manager is null from here on,
    // so the fixture's Request and NewChannel can no longer be used in this test.
    manager.reset();
    EXPECT_EQ(handler->disconnects, before) << "channels do not report the connection's end";
}

TEST_F(SftpChannelTest, TheConnectionsEndIsReportedOnce) {
    struct Case {
        const char* what;
        bool started;
        int32_t welcome;
        int reports;
    } cases[] = {{"never reached the checks", false, 0, 0},
                 {"checked and served", true, 0, 1},
                 {"refused by the checks", true, 3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        handler->codes["welcome"] = c.welcome;
        int before = handler->disconnects;
        {
            // Each case gets a fresh transport, authenticator and manager, since whether the end
            // was reported must not carry over. Only the handler is shared, so the count is taken
            // as a difference.
            auto t = std::make_shared<TransportState>(rng);
            CSftpServerAuthenticator a(handler);
            CSftpSessionManager m(t, a, handler);
            t->SetOutState(OUT_SERVICE);
            if (c.started) {
                try {
                    // A refused welcome makes Start throw. The handler has been asked about this
                    // client by then, so the end is still due one report.
                    a.Start();
                } catch (const CauseToDisconnect&) {
                }
            }
            a.ReportGone();
            a.ReportGone();
        }
        // Checked after the inner block, so a further report made while the three objects are
        // destroyed would be counted as well.
        EXPECT_EQ(handler->disconnects - before, c.reports);
    }
    handler->codes.clear();
}

TEST_F(SftpChannelTest, LargeListingsComeInBoundedPieces) {
    Init(3);
    handler->listCount = 250;
    std::string d = ParseHandle(Request(Msg(11, {U32(1), S("/big")}))[0]);
    std::vector<uint32_t> counts;
    // The ids only bound the loop, in case the end never comes; 250 entries need three replies,
    // and the fourth request gets the end-of-file status and leaves it.
    for (uint32_t id = 2; id < 10; ++id) {
        auto r = Request(Msg(12, {U32(id), S(d)}));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_LT(r[0].size(), 65536u);
        CryptoPP::StringStore s(r[0]);
        if (GetByte(s) == 101) break;  // EOF
        EXPECT_EQ(GetUInt32(s), id);
        counts.push_back(GetUInt32(s));
    }
    EXPECT_EQ(counts, (std::vector<uint32_t>{100, 100, 50}));
    EXPECT_EQ(ParseStatus(Request(Msg(12, {U32(20), S(d)}))[0]).code, 1u) << "EOF stays";
}

}  // namespace
