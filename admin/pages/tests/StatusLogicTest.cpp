// The status stream's request, its cutting into messages and the queue,
// the message record's wire form, and the ban texts of the attack
// protection tab, without a window.
#include <gtest/gtest.h>

#include "admin/pages/AttackProtectionPage.h"
#include "admin/pages/StatusMonitorClient.h"

using plib::TString;

namespace {

// Feeds bytes to the client as its loop would.
class CFedClient : public CStatusMonitorClient {
public:
    CFedClient() : CStatusMonitorClient(plib::CInetAddress(TString(u"127.0.0.1"), 1)) {}
    void Feed(const std::vector<uint8_t>& bytes) { Receive(bytes); }
};

std::vector<uint8_t> Frame(const CStatusMessage& m) { return EncodeStatusText(m.ToXml()); }

CStatusMessage Message(const char16_t* type, uint64_t id, const char16_t* text = u"") {
    CStatusMessage m{TString(type)};
    m.ConnectionId = id;
    m.String = text;
    return m;
}

}  // namespace

TEST(StatusStream, RequestIsTheLineTheLoginAndABlankLine) {
    EXPECT_EQ(CStatusMonitorClient::BuildRequest(u"admin", u"pw"),
              "GET /StatusMonitoring/\r\nAuthorization: Basic YWRtaW46cHc=\r\n\r\n");
    // An empty login still sends the line, with the colon alone.
    EXPECT_EQ(CStatusMonitorClient::BuildRequest(u"", u""), "GET /StatusMonitoring/\r\nAuthorization: Basic Og==\r\n\r\n");
}

TEST(StatusStream, MessagesAreCutAtTheirOwnTerminatorAndQueuedInOrder) {
    CFedClient client;
    std::vector<uint8_t> two = Frame(Message(u"Download Start", 1, u"/a"));
    // U+0100 has a zero low byte right after an ASCII character.
    std::vector<uint8_t> second = Frame(Message(u"Browse Directory", 2, u"/x\u0100y"));
    two.insert(two.end(), second.begin(), second.end());
    const std::vector<uint8_t> third = Frame(Message(u"Log Entry", 0, u"line"));
    two.insert(two.end(), third.begin(), third.begin() + 7);  // split over two blocks
    client.Feed(two);
    std::vector<CStatusMessage> queued = client.TakePending();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].Type, TString(u"Download Start"));
    EXPECT_EQ(queued[1].String, TString(u"/x\u0100y"));
    client.Feed(std::vector<uint8_t>(third.begin() + 7, third.end()));
    queued = client.TakePending();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].String, TString(u"line"));
    EXPECT_EQ(queued[0].ConnectionId, 0u);
}

TEST(StatusStream, CloseDropsTheQueuedMessagesOfItsConnectionOnly) {
    CFedClient client;
    std::vector<uint8_t> bytes;
    for (const auto& m : {Message(u"Download Start", 5, u"/a"), Message(u"Upload Start", 6, u"/b"),
                          Message(u"Download Start", 5, u"/a"), Message(u"Connection Close", 5)}) {
        const auto f = Frame(m);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    client.Feed(bytes);
    const std::vector<CStatusMessage> queued = client.TakePending();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].ConnectionId, 6u);
    EXPECT_EQ(queued[1].Type, TString(u"Connection Close"));
}

TEST(StatusStream, BadMessagesAreDroppedAndTheBufferIsBounded) {
    CFedClient client;
    std::vector<uint8_t> bytes = EncodeStatusText(u"not xml");
    const auto good = Frame(Message(u"Log Entry", 0, u"after"));
    bytes.insert(bytes.end(), good.begin(), good.end());
    client.Feed(bytes);
    EXPECT_TRUE(client.TakePending().empty());  // the rest waits for the next delivery
    client.Feed({});
    EXPECT_EQ(client.TakePending().size(), 1u);

    // More than 1 MiB without an end is thrown away; the stream starts anew.
    client.Feed(std::vector<uint8_t>(CStatusMonitorClient::kMaxReceiveBuffer + 2, 'a'));
    client.Feed(good);
    EXPECT_EQ(client.TakePending().size(), 1u);
}

TEST(StatusMessageRecord, ElementsInTheirOrderAndOnlyWhenSet) {
    CStatusMessage m{TString(u"Upload Start")};
    m.ConnectionId = 3;
    m.UserName = u"bob";
    m.ServerType = u"FTP";
    m.String = u"/f";
    m.PercentDone = 12.5;
    m.ClientAddr = u"10.0.0.1";
    const std::string xml = m.ToXml().ToNarrow();
    const char* order[] = {"<Type>", "<ConnectionId>", "<UserName>", "<ServerType>", "<String>", "<TimestampLow>",
                           "<TimestampHigh>", "<PercentDone>", "<ClientAddr>"};
    size_t at = 0;
    for (const char* element : order) {
        const size_t found = xml.find(element);
        ASSERT_NE(found, std::string::npos) << element;
        EXPECT_GT(found, at == 0 ? 0 : at) << element;
        at = found;
    }
    CStatusMessage bare{TString(u"Log Entry")};
    bare.TimestampLow = bare.TimestampHigh = 0;
    EXPECT_EQ(bare.ToXml().ToNarrow().find("<ConnectionId>"), std::string::npos);
    EXPECT_EQ(bare.ToXml().ToNarrow().find("<UserName>"), std::string::npos);
    const std::vector<uint8_t> wire = EncodeStatusText(u"<A/>");
    EXPECT_EQ(wire, (std::vector<uint8_t>{'<', 0, 'A', 0, '/', 0, '>', 0, 0, 0}));
    EXPECT_EQ(CStatusMessage::GetBrowseDirectoryType(), TString(u"Browse Directory"));
    EXPECT_EQ(CStatusMessage::GetDownloadStartType(), TString(u"Download Start"));
    EXPECT_EQ(CStatusMessage::GetUploadStartType(), TString(u"Upload Start"));
    EXPECT_EQ(CStatusMessage::GetConnectionCloseType(), TString(u"Connection Close"));
    EXPECT_EQ(CStatusMessage::GetLogEntryType(), TString(u"Log Entry"));
}

TEST(BanTexts, TimeLeftAndItsTextUseTheWhole64Bits) {
    CPersistedWexaFtpSettings::CBanEntry ban;
    ban.StartTime = 1000;
    ban.Duration = 600;
    EXPECT_EQ(BanTimeLeftMs(ban, 1595), 5000);
    EXPECT_LT(BanTimeLeftMs(ban, 1601), 0);
    ban.Duration = -1;  // for ever: far ahead, never below zero
    EXPECT_GT(BanTimeLeftMs(ban, 2000000000), int64_t(1) << 32);
    struct {
        int64_t ms;
        const char* text;
    } cases[] = {
        {5000, "5 sec"},
        {65000, "1 min 5 sec"},
        {3600000, "1 hr 0 min 0 sec"},
        // Past 2^32 ms (about 49.7 days) the text must not wrap.
        {int64_t(50) * 24 * 3600 * 1000, "1200 hr 0 min 0 sec"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatTimeInterval(c.ms).ToNarrow(), c.text);
    EXPECT_EQ(FormatAsctimeUtc(0).ToNarrow(), "Thu Jan  1 00:00:00 1970");
}
