// The status stream's request, its cutting into messages and the queue,
// the message record's wire form, and the ban texts of the attack
// protection tab, without a window.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "admin/connections/HttpClient.h"
#include "admin/connections/RegisteredServer.h"
#include "admin/connections/tests/TestSupport.h"
#include "platform/net/SslSocket.h"

#include "admin/pages/AttackProtectionPage.h"
#include "admin/pages/ServerStatusPage.h"
#include "admin/pages/StatusMonitorClient.h"

using plib::TString;

namespace {

// Feeds bytes to the client as its loop would.
class CFedClient : public CStatusMonitorClient {
public:
    // The address only satisfies the base class. The tests that use this class never call Start(),
    // so bytes come in through Feed alone, on the test's own thread.
    CFedClient() : CStatusMonitorClient(plib::CInetAddress(TString(u"127.0.0.1"), 1)) {}
    // One call stands for one block off the network, so a test decides by its calls where a
    // message is split.
    void Feed(const std::vector<uint8_t>& bytes) { Receive(bytes); }
};

// Uses the product's own encoder, so each frame ends with its two zero bytes and frames can simply
// be appended to one another to form a stream.
std::vector<uint8_t> Frame(const CStatusMessage& m) { return EncodeStatusText(m.ToXml()); }

// Sets only these three fields, so the timestamps keep what a new message gets. The tests pass id
// 0 for log lines, which stand for no connection.
CStatusMessage Message(const char16_t* type, uint64_t id, const char16_t* text = u"") {
    CStatusMessage m{TString(type)};
    m.ConnectionId = id;
    m.String = text;
    return m;
}

}  // namespace

TEST(StatusStream, RequestIsTheLineTheLoginAndABlankLine) {
    // The whole request is compared because its form is unusual for HTTP: the request line names
    // no version and no Host line follows.
    EXPECT_EQ(CStatusMonitorClient::BuildRequest(u"admin", u"pw"),
              "GET /StatusMonitoring/\r\nAuthorization: Basic YWRtaW46cHc=\r\n\r\n");
    // An empty login still sends the line, with the colon alone.
    EXPECT_EQ(CStatusMonitorClient::BuildRequest(u"", u""), "GET /StatusMonitoring/\r\nAuthorization: Basic Og==\r\n\r\n");
    // A login too long for the encoding buffer goes without the line.
    const TString longPassword(std::u16string(5000, u'p'));
    // Only the header's own text falls away. The line end of the request line and the two that
    // close the request stay, which gives three in a row.
    EXPECT_EQ(CStatusMonitorClient::BuildRequest(u"admin", longPassword), "GET /StatusMonitoring/\r\n\r\n\r\n");
}

TEST(StatusStream, MessagesAreCutAtTheirOwnTerminatorAndQueuedInOrder) {
    CFedClient client;
    std::vector<uint8_t> two = Frame(Message(u"Download Start", 1, u"/a"));
    // U+0100 has a zero low byte right after an ASCII character.
    std::vector<uint8_t> second = Frame(Message(u"Browse Directory", 2, u"/x\u0100y"));
    // In UTF-16LE "x" is 78 00 and U+0100 is 00 01, so this frame holds 78 00 00 01. The two zeros
    // belong to two different units. A search for any pair of zero bytes would end the message
    // after "/x", so the cut has to go by whole units.
    two.insert(two.end(), second.begin(), second.end());
    const std::vector<uint8_t> third = Frame(Message(u"Log Entry", 0, u"line"));
    // Seven is odd on purpose: the first block ends with three whole units and one half of the
    // fourth.
    two.insert(two.end(), third.begin(), third.begin() + 7);  // split over two blocks
    client.Feed(two);
    std::vector<CStatusMessage> queued = client.TakePending();
    // The third message has no terminator yet, so it must not show up, not even in part.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].Type, TString(u"Download Start"));
    EXPECT_EQ(queued[1].String, TString(u"/x\u0100y"));
    // Only the rest is fed. The message can be whole only if the client kept the first seven bytes
    // and joined the two parts.
    client.Feed(std::vector<uint8_t>(third.begin() + 7, third.end()));
    // Taking also empties the queue: the two earlier messages do not come back here.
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
    // Of four messages, both of connection 5 go, although one of connection 6 stands between them.
    // The close message has the id 5 too but stays, so a reader still learns that the connection
    // ended.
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
    // An empty block adds no bytes but runs the cutting again, over what the bad message left
    // standing in the buffer.
    client.Feed({});
    EXPECT_EQ(client.TakePending().size(), 1u);

    // More than 1 MiB without an end is thrown away; the stream starts anew.
    client.Feed(std::vector<uint8_t>(CStatusMonitorClient::kMaxReceiveBuffer + 2, 'a'));
    // The good message is read from its very first byte. Had some of the "a" bytes been kept, they
    // would stand before its XML and spoil it.
    client.Feed(good);
    EXPECT_EQ(client.TakePending().size(), 1u);
}

TEST(StatusStream, AFloodOfLogLinesKeepsOnlyTheNewestQueued) {
    CFedClient client;
    // The oldest message of all is not a log line. If the queue dropped by age alone, this one
    // would go first.
    std::vector<uint8_t> bytes = Frame(Message(u"Browse Directory", 9, u"/d"));
    for (int i = 0; i < 2000; ++i) {
        // The temporary string lives until the end of the statement, so the pointer stays valid
        // while Message reads it.
        const auto f = Frame(Message(u"Log Entry", 0, TString::FromInt(i).ToU16().c_str()));
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    client.Feed(bytes);
    const std::vector<CStatusMessage> queued = client.TakePending();
    // The one above the limit is the directory message, which does not count as a log line.
    ASSERT_EQ(queued.size(), CStatusMonitorClient::kMaxQueuedLogLines + 1);
    EXPECT_EQ(queued[0].Type, TString(u"Browse Directory"));  // other kinds are kept
    // The lines are numbered 0 to 1999, so with a limit of n the oldest one left is 2000 - n. A
    // limit of 1000, for example, would leave 1000 to 1999.
    EXPECT_EQ(queued[1].String, TString::FromInt(2000 - static_cast<int64_t>(CStatusMonitorClient::kMaxQueuedLogLines)));
    EXPECT_EQ(queued.back().String, TString(u"1999"));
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
    // Both timestamp elements are expected although the test sets neither: a new message already
    // carries a time.
    const char* order[] = {"<Type>", "<ConnectionId>", "<UserName>", "<ServerType>", "<String>", "<TimestampLow>",
                           "<TimestampHigh>", "<PercentDone>", "<ClientAddr>"};
    size_t at = 0;
    for (const char* element : order) {
        // Each search starts at the beginning of the text, so an element that stands too early is
        // found there and fails the comparison with the position before it.
        const size_t found = xml.find(element);
        ASSERT_NE(found, std::string::npos) << element;
        EXPECT_GT(found, at == 0 ? 0 : at) << element;
        at = found;
    }
    CStatusMessage bare{TString(u"Log Entry")};
    bare.TimestampLow = bare.TimestampHigh = 0;
    // An id of 0 counts as not set and is left out, as an empty text is.
    EXPECT_EQ(bare.ToXml().ToNarrow().find("<ConnectionId>"), std::string::npos);
    EXPECT_EQ(bare.ToXml().ToNarrow().find("<UserName>"), std::string::npos);
    // What a message does not carry keeps a new message's value: the time
    // of parsing, which the grid shows as a time.
    auto time = [](const CStatusMessage& m) { return (uint64_t(m.TimestampHigh) << 32) | m.TimestampLow; };
    // The three messages are made in this order, so the parsed time must lie between the other
    // two. Equal times pass, since the clock may not move on between them.
    const CStatusMessage before;
    CStatusMessage parsed;
    ASSERT_TRUE(CStatusMessage::FromXml(u"<Root><Type>Log Entry</Type></Root>", parsed));
    const CStatusMessage after;
    EXPECT_GE(time(parsed), time(before));
    EXPECT_LE(time(parsed), time(after));
    EXPECT_NE(CServerStatusPage::FormatTimestamp(parsed).toStdString(), "Invalid DateTime");
    ASSERT_TRUE(CStatusMessage::FromXml(
        u"<Root><Type>Log Entry</Type><TimestampLow>7</TimestampLow><TimestampHigh>3</TimestampHigh></Root>", parsed));
    // The high half counts in steps of 2^32: 3 * 4294967296 + 7 = 12884901895. Swapped halves
    // would give another number.
    EXPECT_EQ(time(parsed), (uint64_t(3) << 32) | 7);
    const std::vector<uint8_t> wire = EncodeStatusText(u"<A/>");
    // Each character is its low byte followed by a zero, and one zero unit ends the message: four
    // characters make ten bytes.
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
    // The ban ends at 1000 + 600 = 1600 seconds, so at 1595 five seconds are left, given in
    // milliseconds. One second past the end the result is negative and not cut off at zero.
    EXPECT_EQ(BanTimeLeftMs(ban, 1595), 5000);
    EXPECT_LT(BanTimeLeftMs(ban, 1601), 0);
    ban.Duration = -1;  // for ever: far ahead, never below zero
    // Taken as a plain number, -1 would put the end at second 999, long before this time. The
    // bound also shows that the result needs more than 32 bits.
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
    // Units above the largest one needed are left out, those below it are shown even at zero, and
    // hours are not turned into days. Cut to 32 bits, the 4320000000 ms of the last case would
    // become 25032704 ms, that is "6 hr 57 min 12 sec".
    for (const auto& c : cases) EXPECT_EQ(FormatTimeInterval(c.ms).ToNarrow(), c.text);
    // The day is padded with a blank to two places, and there is no line end, which the C
    // library's asctime would add.
    EXPECT_EQ(FormatAsctimeUtc(0).ToNarrow(), "Thu Jan  1 00:00:00 1970");
}

namespace {

// A TLS server on 127.0.0.2 that writes what it receives before its first
// blank line to a file, then sends one status message.
const char kTlsServer[] = R"(
import socket, ssl, sys, time
cert, key, log = sys.argv[1:4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.2', 0))
listener.listen(4)
listener.settimeout(20)
import os
print(listener.getsockname()[1], os.getpid(), flush=True)
while True:
    try:
        plain, _ = listener.accept()
    except OSError:
        break
    try:
        tls = ctx.wrap_socket(plain, server_side=True)
    except (ssl.SSLError, OSError):
        with open(log, 'ab') as f: f.write(b'[refused]')
        continue
    data = b''
    try:
        while b'\r\n\r\n' not in data:
            chunk = tls.recv(4096)
            if not chunk: break
            data += chunk
    except (ssl.SSLError, OSError):
        pass
    with open(log, 'ab') as f: f.write(data or b'[refused]')
    if not data:
        continue
    tls.sendall('<Root><Type>Log Entry</Type><String>over tls</String></Root>'.encode('utf-16-le') + b'\0\0')
    time.sleep(3)
    tls.close()
)";

// Owns a temporary folder and a server process. Start makes the certificate with openssl, runs the
// script and learns its port. The process handle and the id keep their zero values until Start has
// got that far, so the destructor also works after a start that failed halfway.
struct CTlsPeer {
    std::string dir = testsupport::MakeTempDir("wexa-status-tls-");
    FILE* process = nullptr;
    int port = 0;
    int pid = 0;
    // Holds every connection so far, one after another: the request as received, or the mark
    // "[refused]" when the handshake failed or nothing came after it.
    std::string Log() const { return testsupport::ReadFile(dir + "/received"); }
    // A self-signed certificate, or with caSignedFor one for that address
    // signed by an issuer of its own ("ca.pem").
    bool Start(const std::string& caSignedFor = "") {
        testsupport::WriteFile(dir + "/server.py", kTlsServer);
        const std::string quiet = " >/dev/null 2>&1";
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1";
        std::vector<std::string> make;
        if (caSignedFor.empty()) {
            make.push_back("openssl req -x509" + key + " -subj /CN=wexa-test -keyout " + dir + "/key.pem -out " + dir +
                           "/cert.pem" + quiet);
        } else {
            // When the peer is an address and not a name, the check looks for an IP entry among
            // the certificate's alternative names. The common name alone would not match.
            testsupport::WriteFile(dir + "/ext.cnf", "subjectAltName=IP:" + caSignedFor + "\n");
            // The three commands depend on each other: the issuer comes first, then the server's
            // key and request, then the certificate that the issuer signs from that request.
            make.push_back("openssl req -x509" + key + " -subj /CN=wexa-test-ca -keyout " + dir + "/ca-key.pem -out " +
                           dir + "/ca.pem" + quiet);
            make.push_back("openssl req" + key + " -subj /CN=wexa-test -keyout " + dir + "/key.pem -out " + dir +
                           "/req.pem" + quiet);
            make.push_back("openssl x509 -req -in " + dir + "/req.pem -CA " + dir + "/ca.pem -CAkey " + dir +
                           "/ca-key.pem -CAcreateserial -days 1 -extfile " + dir + "/ext.cnf -out " + dir + "/cert.pem" +
                           quiet);
        }
        for (const std::string& command : make)
            if (std::system(command.c_str()) != 0) return false;
        process = popen(("python3 " + dir + "/server.py " + dir + "/cert.pem " + dir + "/key.pem " + dir +
                         "/received").c_str(), "r");
        char line[64] = {};
        // Waits until the script prints its line, which it does after it has begun to listen. When
        // Start returns true, a client can connect at once.
        if (!process || !fgets(line, sizeof line, process)) return false;
        if (std::sscanf(line, "%d %d", &port, &pid) != 2) return false;
        return port > 0;
    }
    ~CTlsPeer() {
        // pclose waits for the process to end, and the script would go on accepting until 20
        // seconds pass without a connection. So it is ended first, by the id it printed itself,
        // and the folder goes last.
        if (pid > 0) kill(pid, SIGTERM);
        if (process) pclose(process);
        std::filesystem::remove_all(dir);
    }
};

// The login "admin"/"pw" the administrator gave for the address.
void RememberLogin(const plib::CInetAddress& address) {
    // The lock is held until the function returns, so clients have to be started after the call
    // and not within it.
    plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
    CRegisteredWexaFtpServer login;
    login.UserName = u"admin";
    login.Password = u"pw";
    (*cache)[address] = login;
}

// Waits for a condition, up to the time.
template <class F>
bool WaitFor(F condition, int ms) {
    // Looks every 20 ms, 500 times for 10000 ms, and once more after the last pause. With less
    // than 20 ms there is just that one look.
    for (int i = 0; i < ms / 20; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

}  // namespace

// A server reached at another address than loopback's own gets TLS; the
// login goes out only after a handshake that verified, or that matched the
// fingerprint the administrator accepted.
TEST(StatusStream, LoginGoesOnlyOverAVerifiedOrPinnedHandshake) {
    CTlsPeer peer;
    ASSERT_TRUE(peer.Start());
    const plib::CInetAddress address(TString(u"127.0.0.2"), peer.port);
    RememberLogin(address);
    {
        CStatusMonitorClient unpinned(address);
        unpinned.Start();
        // The mark proves that a handshake was tried and ended. Without it, the missing request
        // checked below could also mean that nothing had connected yet.
        ASSERT_TRUE(WaitFor([&] { return peer.Log().find("[refused]") != std::string::npos; }, 10000));
    }
    EXPECT_EQ(peer.Log().find("GET"), std::string::npos) << peer.Log();

    const std::string fingerprint = plib::CSslSocket::GetFileFingerprint(TString::FromUtf8(peer.dir + "/cert.pem"));
    ASSERT_FALSE(fingerprint.empty());
    {
        // The block gives the lock back before the next client starts and may need the map.
        plib::CWriteLocalLock<CAcceptedCertificateMap> map(AcceptedCertificateErrors());
        (*map)[address].insert(CAcceptedCertificateProblem(fingerprint, 12045));
    }
    CStatusMonitorClient pinned(address);
    pinned.Start();
    std::vector<CStatusMessage> received;
    ASSERT_TRUE(WaitFor([&] {
        // Each call empties the queue, so what it returns is gathered over all the polls.
        for (auto& m : pinned.TakePending()) received.push_back(m);
        return !received.empty();
    }, 10000));
    EXPECT_EQ(received[0].String, TString(u"over tls"));
    const std::string log = peer.Log();
    const std::string request = "GET /StatusMonitoring/\r\nAuthorization: Basic YWRtaW46cHc=\r\n\r\n";
    ASSERT_GE(log.size(), request.size()) << log;
    // The refused attempts stand at the front of the log, so the request is compared with its end.
    // That the first "GET" is found at the same place shows that it was sent only once.
    EXPECT_EQ(log.substr(log.size() - request.size()), request);
    EXPECT_EQ(log.find("GET"), log.size() - request.size()) << log;
    pinned.Stop(5000);
}

// Without a pin the chain and the address decide: a certificate of a trusted
// issuer for 127.0.0.2 opens the stream there, one for another address does
// not, and the login stays unsent.
TEST(StatusStream, AnUnpinnedServerNeedsATrustedChainForItsAddress) {
    for (const char* named : {"127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(named);
        CTlsPeer peer;
        ASSERT_TRUE(peer.Start(named));
        // OpenSSL takes its default issuers from this file. Each peer has made an issuer of its
        // own, so the variable is set anew in each round, before the client starts.
        setenv("SSL_CERT_FILE", (peer.dir + "/ca.pem").c_str(), 1);
        const plib::CInetAddress address(TString(u"127.0.0.2"), peer.port);
        RememberLogin(address);
        CStatusMonitorClient client(address);
        client.Start();
        if (std::string(named) == "127.0.0.2") {
            std::vector<CStatusMessage> received;
            // A failure here must not leave the function, as an ASSERT would: the variable would
            // then stay set for later tests.
            EXPECT_TRUE(WaitFor([&] {
                for (auto& m : client.TakePending()) received.push_back(m);
                return !received.empty();
            }, 10000));
            EXPECT_NE(peer.Log().find("GET /StatusMonitoring/\r\nAuthorization: Basic YWRtaW46cHc=\r\n\r\n"),
                      std::string::npos)
                << peer.Log();
        } else {
            EXPECT_TRUE(WaitFor([&] { return peer.Log().find("[refused]") != std::string::npos; }, 10000));
            EXPECT_EQ(peer.Log().find("GET"), std::string::npos) << peer.Log();
        }
        // The client is stopped first, so that the environment does not change while it may still
        // read it.
        client.Stop(5000);
        unsetenv("SSL_CERT_FILE");
    }
}
