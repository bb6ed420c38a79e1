// Protocol corners no real server shows on demand, against a small scripted
// server on a loopback port: dropped connections and the wrapper's retries,
// the feature cache, PASV replies, MODE Z engines, renames, multi-line and
// malformed replies.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "client/ClientEx.h"
#include "client/tests/PeakRss.h"
#include "platform/net/DataSplitter.h"
#include "platform/net/Socket.h"

using Ftp::ErrorCode;
using plib::TString;

namespace {

// The whole answer must equal this text. As part of a longer answer it would be sent to the client
// like any other text.
constexpr const char* kDrop = "<drop>";

// Answers each command line with the script's text ("" sends nothing,
// kDrop closes the connection). Every received line is recorded.
class ScriptedServer {
public:
    using Script = std::function<std::string(const std::string& line)>;

    // The thread starts in the body and not in the initializer list: m_stop, m_lock and the
    // vectors are declared after m_thread and would not exist yet when Serve touches them. The
    // port is read back before that, so Port() is valid once the constructor returns.
    ScriptedServer(std::string welcome, Script script) : m_welcome(std::move(welcome)), m_script(std::move(script))
    {
        // Port 0 lets the system pick a free port, so several servers can run side by side without
        // agreeing on numbers.
        EXPECT_TRUE(m_listener.Listen(plib::CInetAddress(u"127.0.0.1", 0)));
        m_port = m_listener.GetLocalAddress().GetPort();
        m_thread = std::thread([this] { Serve(); });
    }
    // The flag goes up before the interrupt, so a Serve that wakes finds it set and leaves its
    // loop. The join also covers the session threads, because Serve joins them before it returns;
    // only then may the members go away.
    ~ScriptedServer()
    {
        m_stop = true;
        m_listener.Interrupt();
        m_thread.join();
    }
    int Port() const { return m_port; }
    plib::CInetAddress Address() const { return plib::CInetAddress(u"127.0.0.1", m_port); }
    // Returns a copy made under the lock, since session threads may append while a test looks at
    // the lines.
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_lines;
    }
    // Counts by prefix over a snapshot from all connections: "CWD /dir" would count "CWD /dir2" as
    // well, and "FEAT" counts a FEAT sent on any session.
    int Count(const std::string& prefix)
    {
        int n = 0;
        for (const auto& l : Lines())
            if (l.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    // Counts accepted connections, closed ones included, so a reconnect shows as one more.
    int Connections() const { return m_connections; }

private:
    // Accepts until told to stop and gives each connection a thread of its own, so a client may
    // open a new session while an old one is still winding down. On the way out it wakes the
    // sessions and waits for them.
    void Serve()
    {
        while (!m_stop) {
            // The wait is bounded so that m_stop is looked at again even when no client comes.
            if (!plib::CInetSocket::WaitReady(m_listener, 1, 200)) continue;
            // The stop may have come during the wait, and then no further session should start.
            if (m_stop) break;
            // Shared between m_open, which needs it for the interrupt at the end, and the session
            // thread, which may outlive this loop pass.
            auto conn = std::make_shared<plib::CIpSocket>();
            m_listener.Accept(*conn);
            if (!conn->IsValid()) continue;
            // Raised before the session thread can send the welcome, so a client that has read its
            // welcome is already counted.
            ++m_connections;
            std::lock_guard<std::mutex> l(m_lock);
            m_open.push_back(conn);
            m_sessions.emplace_back([this, conn] { Session(conn); });
        }
        // The threads are moved out under the lock but joined without it: a session takes m_lock
        // to record a line, and a join that held the lock could wait for it forever.
        std::vector<std::thread> sessions;
        {
            std::lock_guard<std::mutex> l(m_lock);
            for (auto& c : m_open) c->Interrupt();
            sessions.swap(m_sessions);
        }
        for (auto& t : sessions) t.join();
    }

    // One client from the welcome to the close. Complete lines come out of the splitter, are
    // recorded, go to the script, and its answer goes back; a drop, a client that hung up or
    // m_stop ends the loop.
    void Session(std::shared_ptr<plib::CIpSocket> conn)
    {
        conn->SendString(m_welcome);
        plib::CByteDataSplitter splitter('\n');
        std::vector<uint8_t> bytes;
        while (!m_stop) {
            bytes.clear();
            // A failure here means either that no whole line has come yet or that the client is
            // gone; the next steps tell the two apart.
            if (!plib::CIpSocket::ReceiveMessage(*conn, splitter, 200, bytes)) {
                // Nothing to read means the client is merely quiet, so the loop goes round and
                // looks at m_stop again.
                if (!plib::CInetSocket::WaitReady(*conn, 1, 0)) continue;
                std::vector<uint8_t> probe;
                if (!conn->Receive(probe, 0)) break;  // closed by the client
                // The probe took these bytes off the socket. Without handing them to the splitter
                // the start of a command would be lost.
                splitter.AppendData(probe);
                continue;
            }
            // Line ends are stripped below so that scripts can compare whole commands, such as
            // "PASV", with ==.
            std::string line(bytes.begin(), bytes.end());
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            {
                // Recorded before the script runs and before the answer goes out. A client that
                // has its answer therefore finds the command in Lines(), and a command answered
                // with a drop is counted too.
                std::lock_guard<std::mutex> l(m_lock);
                m_lines.push_back(line);
            }
            // Runs on the session's thread without m_lock, so two sessions may call the script at
            // the same time. The scripts here only read what they capture; one that keeps state
            // would need its own lock.
            std::string answer = m_script(line);
            if (answer == kDrop) break;
            if (!answer.empty()) conn->SendString(answer);
        }
        conn->Close();
    }

    std::string m_welcome;
    Script m_script;
    plib::CIpSocket m_listener;
    // Written before the thread starts and not changed afterwards, which is why it is read without
    // the lock.
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    // Guards the three containers below.
    std::mutex m_lock;
    // The lines of all sessions in the order they arrived, login commands included.
    std::vector<std::string> m_lines;
    // Closed connections stay in the list until the server ends, so it only grows.
    std::vector<std::shared_ptr<plib::CIpSocket>> m_open;
    std::vector<std::thread> m_sessions;
};

// The usual login and everything else by the given function.
ScriptedServer::Script Login(std::function<std::string(const std::string&)> rest, const char* feat = nullptr)
{
    // feat is kept as a bare pointer, so text passed in must outlive the server; a string literal
    // does. USER, PASS, TYPE and FEAT are answered here first, and a branch for them in rest would
    // not be reached.
    return [rest, feat](const std::string& line) -> std::string {
        if (line.rfind("USER", 0) == 0) return "331 Password please\r\n";
        if (line.rfind("PASS", 0) == 0) return "230 Logged in\r\n";
        if (line.rfind("TYPE", 0) == 0) return "200 Type set\r\n";
        // The default reply mixes four kinds of continuation line: two with a leading blank, one
        // with a leading tab and one with the reply code in front. Only the first two name
        // features.
        if (line == "FEAT") return feat ? feat : "211-Features:\r\n UTF8\r\n MODE Z\r\n\tTABBED\r\n211-X\r\n211 End\r\n";
        return rest(line);
    };
}

// Keeps just the result codes of the reports. Tests hold m while they read the vectors and must
// give it up before the next client call, whose reports take it again.
struct Counter : Ftp::IClientHandler {
    std::mutex m;
    std::vector<int32_t> list, connect;
    void OnListFiles(ErrorCode r, const TString&, const Ftp::FileList&) override
    {
        std::lock_guard<std::mutex> l(m);
        list.push_back(r.Code);
    }
    void OnConnected(ErrorCode r, const plib::CInetAddress&, const TString&, const TString&) override
    {
        std::lock_guard<std::mutex> l(m);
        connect.push_back(r.Code);
    }
};

// Builds the retrying wrapper around a plain FTP client for this server, without connecting. The
// port goes into the address text because it differs from run to run.
std::shared_ptr<Ftp::CClientEx> Wrapper(const ScriptedServer& server, const char16_t* mode = u"Passive")
{
    Ftp::CConnectionInfo info;
    info.Name = u"scripted";
    info.Address = TString("127.0.0.1:" + std::to_string(server.Port()));
    info.UserName = u"u";
    info.Password = u"p";
    info.DataConnectionMode = mode;
    info.Timeout = 2;
    return Ftp::CClientEx::CreateClient(info);
}

}  // namespace

// Each CWD closes the connection, so no attempt at the listing can succeed: the first runs on the
// session from Connect, and the other four each log in again before they send CWD and lose the
// connection once more.
TEST(ScriptedServer, LostConnectionsAreRetriedWithReconnectsAndFeaturesCached)
{
    // The greeting spans three lines; only "220 " with a blank after the code ends it, so login
    // must not start at the first line.
    ScriptedServer server("220-Hello\r\n220-there\r\n220 Ready\r\n", Login([](const std::string& line) {
                              return line.rfind("CWD", 0) == 0 ? kDrop : "500 ?\r\n";
                          }));
    auto client = Wrapper(server);
    auto counter = boost::make_shared<Counter>();
    client->SetHandler(counter);
    ASSERT_EQ(client->Connect(server.Address(), u"u", u"p").Code, 0);
    // Features belong to the inner FTP client, not to the wrapper, hence the cast.
    auto ftp = std::dynamic_pointer_cast<Ftp::CFtpClient>(client->GetInnerClient());
    // A feature is a continuation line that starts with a blank, trimmed.
    EXPECT_TRUE(ftp->HasFeature(u"utf8"));
    // The blank inside the name stays; only the one in front is cut off.
    EXPECT_TRUE(ftp->HasFeature(u"MODE Z"));
    EXPECT_FALSE(ftp->HasFeature(u"TABBED"));
    EXPECT_FALSE(ftp->HasFeature(u"X"));

    Ftp::FileList list;
    EXPECT_EQ(client->ListFiles(u"/dir", list).Code, ErrorCode::ConnectionLost);
    EXPECT_EQ(server.Count("CWD /dir"), 5);    // five attempts
    EXPECT_EQ(server.Connections(), 5);        // the first session and four reconnects
    EXPECT_EQ(server.Count("FEAT"), 1);        // later logins use the cache
    EXPECT_EQ(server.Count("PASS p"), 5);
    // Declared last, so it is released before the client and the server are torn down.
    std::lock_guard<std::mutex> l(counter->m);
    // 7 is the code for a lost connection. Five attempts fail, yet the handler gets this code
    // once.
    EXPECT_EQ(std::count(counter->list.begin(), counter->list.end(), 7), 1);  // only the last failure
    // Unlike the failed attempts, each login is reported: one from Connect and four from the
    // retries.
    EXPECT_EQ(std::count(counter->connect.begin(), counter->connect.end(), 0), 5);
}

// One script serves several independent checks on a single session. They have in common that the
// client must believe the server's answer and keep its own state in step with it.
TEST(ScriptedServer, PasvRepliesRenamesAndModeZEngines)
{
    ScriptedServer server("220 Ready\r\n", Login([](const std::string& line) -> std::string {
                              // Five numbers instead of six: the address takes four and the port
                              // needs two, so no data port can be worked out from this reply.
                              if (line == "PASV") return "227 Entering Passive Mode (127,0,0,1,4)\r\n";
                              if (line.rfind("RNFR /a", 0) == 0) return "250 Done at once\r\n";
                              if (line.rfind("RNFR /b", 0) == 0) return "350-Ready\r\n350 for RNTO\r\n";
                              if (line.rfind("RNTO", 0) == 0) return "250 Renamed\r\n";
                              if (line == "MODE Z") return "200 MODE Z ok\r\n";
                              if (line == "OPTS MODE Z ENGINE BZIP2") return "501 No bzip2 here\r\n";
                              if (line == "MODE S") return "504 No\r\n";
                              if (line == "PWD") return "257 \"/x\"\"y\" is current\r\n";
                              if (line == "STAT") return "211-Status:\r\n a\r\n211 End\r\n";
                              return "502 Not here\r\n";
                          }));
    auto client = Wrapper(server);
    ASSERT_EQ(client->Connect(server.Address(), u"u", u"p").Code, 0);
    auto ftp = std::dynamic_pointer_cast<Ftp::CFtpClient>(client->GetInnerClient());

    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
    // X's.
    char tmpl[] = "/tmp/client-scripted-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "data", 4), 4);
    close(fd);
    ErrorCode up = client->UploadFile(TString(tmpl), u"/up.txt", 0);
    unlink(tmpl);
    EXPECT_EQ(up.Code, ErrorCode::Error);
    EXPECT_EQ(up.Message.ToNarrow(), "Unexpected PASV command output");
    // The upload stops at the bad PASV reply; without a data connection no STOR may go out.
    EXPECT_EQ(server.Count("STOR"), 0);

    EXPECT_EQ(client->RenameFile(u"/a", u"/c").Code, 0);  // a 2xx to RNFR ends it
    EXPECT_EQ(client->RenameFile(u"/b", u"/c").Code, 0);  // 350 with "-" still goes on
    // The one RNTO belongs to /b. For /a the 250 had already settled the rename.
    EXPECT_EQ(server.Count("RNTO"), 1);

    // MODE Z itself is accepted and only the bzip2 engine is refused. The call fails, but the
    // session is compressed by then, so the client has to go on with zlib and not with plain data.
    ErrorCode z = client->SetCompressionMode(Ftp::CFtpClient::ModeZBzip2);
    EXPECT_EQ(z.Code, ErrorCode::Error);
    EXPECT_EQ(ftp->GetCompressionMode(), Ftp::CFtpClient::ModeZZlib);
    // MODE S gets a 504, so the server still compresses; a client that switched off on its own
    // side would misread the data.
    EXPECT_EQ(client->SetCompressionMode(Ftp::CFtpClient::NoCompression).Code, ErrorCode::Error);
    EXPECT_EQ(ftp->GetCompressionMode(), Ftp::CFtpClient::ModeZZlib);

    TString cwd;
    EXPECT_EQ(client->GetCurrentDirectory(cwd).Code, 0);
    // The path is read up to the next quote character, so "/x""y" gives /x.
    EXPECT_EQ(cwd.ToNarrow(), "/x");
    ErrorCode stat = client->SendCustomCommand(u"STAT");
    EXPECT_EQ(stat.Code, 0);
    EXPECT_EQ(stat.Message.ToNarrow(), "211-Status:\r\na\r\n\r\n211 End");

    // A command that would carry a second one behind a line break is not sent.
    EXPECT_EQ(client->DeleteFile(u"/f\r\nDELE /important").Code, ErrorCode::Error);
    // Zero, not one: the harmless first half is held back together with the second.
    EXPECT_EQ(server.Count("DELE"), 0);
}

// Uses the bare client, so no retry by the wrapper can hide how the reply was taken.
TEST(ScriptedServer, InvalidUtf8ReplyIsNoLostConnection)
{
    ScriptedServer server("220 Ready\r\n", Login([](const std::string& line) -> std::string {
                              // In UTF-8 the byte E9 opens a sequence of three, and the blank
                              // after it cannot continue one. The reply is thus invalid in the
                              // middle while its code and line end are fine.
                              if (line.rfind("DELE", 0) == 0) return "550 caf\xE9 not found\r\n";
                              return "502 Not here\r\n";
                          }));
    Ftp::CFtpClient client;
    ASSERT_EQ(client.Connect(server.Address(), u"u", u"p").Code, 0);
    ErrorCode r = client.DeleteFile(u"/x");
    EXPECT_EQ(r.Code, ErrorCode::Error);
    // The bad byte becomes U+FFFD and the text around it survives, without the reply code.
    EXPECT_EQ(r.Message.ToU16(), std::u16string(u"caf\xFFFD not found"));
}

TEST(ScriptedServer, DuplicateKeepsTheSessionAndTheOriginalReconnects)
{
    ScriptedServer server("220 Ready\r\n", Login([](const std::string& line) -> std::string {
                              if (line.rfind("CWD", 0) == 0) return "250 ok\r\n";
                              if (line == "STAT -a")
                                  return "211-status of -a:\r\n -rw-r--r-- 1 u g 3 Jan 12  2020 f.txt\r\n"
                                         " drwxr-xr-x 2 u g 0 Jan 12  2020 sub\r\n211 End of status\r\n";
                              return "502 Not here\r\n";
                          }));
    auto client = Wrapper(server);
    auto counter = boost::make_shared<Counter>();
    client->SetHandler(counter);
    ASSERT_EQ(client->Connect(server.Address(), u"u", u"p").Code, 0);
    ASSERT_EQ(server.Connections(), 1);
    // Taken while the session is open: the copy goes on with that session, and the original is
    // left to log in anew when it is next used.
    auto copy = client->Duplicate();
    size_t before;
    {
        std::lock_guard<std::mutex> l(counter->m);
        // A baseline, so the later checks count only the reports of the calls in between.
        before = counter->list.size();
    }
    Ftp::FileList list;
    ASSERT_EQ(copy->ListFiles(u"/", list).Code, 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(TString(list[0].cFileName).ToNarrow(), "f.txt");
    EXPECT_EQ(list[1].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(server.Connections(), 1);  // the old session, no callbacks
    {
        // The block ends before the next ListFiles because that call's reports take the same
        // mutex, which is not recursive.
        std::lock_guard<std::mutex> l(counter->m);
        EXPECT_EQ(counter->list.size(), before);
    }
    ASSERT_EQ(client->ListFiles(u"/", list).Code, 0);
    EXPECT_EQ(server.Connections(), 2);  // a new session first
    std::lock_guard<std::mutex> l(counter->m);
    EXPECT_EQ(counter->list.size(), before + 2);  // "In progress" and the result
}

// ---------------------------------------------------------------------------
// Hostile servers

namespace {

struct CapturedLog : plib::ILogEntryWriter {
    std::mutex m;
    std::string text;
    CapturedLog() { m_minLevel = 0; }
    void WriteEntry(const plib::CLogEntry& e) override
    {
        std::lock_guard<std::mutex> l(m);
        // A line end after each entry keeps a search from matching across two entries.
        text += e.text.ToNarrow() + "\n";
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> l(m);
        return text;
    }
};

}  // namespace

// Of eight entries two are kept. Five count as skipped: ../evil, ../../x, /abs, a/../../x and
// c:/x. The ".." entry is left out as well but is not part of that number.
TEST(ScriptedServer, ListingNamesThatLeaveTheFolderAreDropped)
{
    ScriptedServer server("220 Ready\r\n", Login([](const std::string& line) -> std::string {
                              if (line.rfind("CWD", 0) == 0) return "250 ok\r\n";
                              if (line == "STAT -a")
                                  return "211-status of -a:\r\n"
                                         " -rw-r--r-- 1 u g 3 Jan 12  2020 good.txt\r\n"
                                         " -rw-r--r-- 1 u g 3 Jan 12  2020 ../evil\r\n"
                                         " -rw-r--r-- 1 u g 3 Jan 12  2020 ../../x\r\n"
                                         " -rw-r--r-- 1 u g 3 Jan 12  2020 /abs\r\n"
                                         " drwxr-xr-x 2 u g 0 Jan 12  2020 a/../../x\r\n"
                                         " drwxr-xr-x 2 u g 0 Jan 12  2020 ..\r\n"
                                         "01-12-20  10:30AM       <DIR>          sub\\..\\..\r\n"
                                         "01-12-20  10:30AM                 3 c:/x\r\n"
                                         "211 End of status\r\n";
                              return "502 Not here\r\n";
                          }));
    // The handler hears of the left-out names in a progress report before the outcome.
    struct Reports : Ftp::IClientHandler {
        std::vector<std::pair<int32_t, std::string>> seen;
        void OnListFiles(Ftp::ErrorCode r, const TString&, const Ftp::FileList& l) override {
            // Message and list size are kept for progress reports only; other codes are stored
            // with an empty text.
            seen.emplace_back(r.Code, r.Code == Ftp::ErrorCode::InProgress ? r.Message.ToNarrow() + "|" + std::to_string(l.size())
                                                                           : std::string());
        }
    };
    auto log = std::make_shared<CapturedLog>();
    auto reports = boost::make_shared<Reports>();
    Ftp::CFtpClient client;
    client.GetLogger()->AddWriter(log);
    ASSERT_EQ(client.Connect(server.Address(), u"u", u"p").Code, 0);
    client.SetHandler(reports);
    Ftp::FileList list;
    ASSERT_EQ(client.ListFiles(u"/", list).Code, 0);
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(TString(e.cFileName).ToNarrow());
    // A backslash is a name character on this side.
    EXPECT_EQ(names, (std::vector<std::string>{"good.txt", "sub\\..\\.."}));
    EXPECT_NE(log->Text().find("Skipped 5 entries whose names are not plain names in /"), std::string::npos)
        << log->Text();
    // In order: the start with no message and no entries, the notice with the two names that were
    // kept, then success.
    const std::vector<std::pair<int32_t, std::string>> expected = {
        {6, "|0"}, {6, "Skipped 5 entries whose names are not plain names in /|2"}, {0, ""}};
    EXPECT_EQ(reports->seen, expected);
}

TEST(ScriptedServer, EndlessRepliesFailWithinTheMemoryBound)
{
    // Sends continuation lines of the given reply until the client stops
    // reading (or 256 MiB went out).
    struct Flood {
        // Listens on a port of its own and serves one connection at a time from a single thread.
        plib::CIpSocket listener;
        std::thread thread;
        std::atomic<bool> stop{false};
        // With login, a greeting and the answers to USER, PASS and TYPE first.
        Flood(std::string prefix, bool login)
        {
            EXPECT_TRUE(listener.Listen(plib::CInetAddress(u"127.0.0.1", 0)));
            thread = std::thread([this, prefix, login] {
                while (!stop) {
                    if (!plib::CInetSocket::WaitReady(listener, 1, 100)) continue;
                    plib::CIpSocket conn;
                    listener.Accept(conn);
                    if (!conn.IsValid()) continue;
                    // With a prefix of four characters a line has 1006 bytes, and 66 of them make
                    // a block of 66,396. The client's bound of 8 MiB is passed within 127 blocks.
                    std::string line = prefix + std::string(1000, 'x') + "\r\n";
                    std::string block;
                    while (block.size() < 64 * 1024) block += line;
                    plib::CByteDataSplitter splitter('\n');
                    std::vector<uint8_t> bytes;
                    if (login) {
                        conn.SendString("220 Ready\r\n");
                        // The answers go out in a fixed order, one per line received, whatever the
                        // line says. The flood starts right after the third and so meets the
                        // client's next command, FEAT.
                        for (const char* answer : {"331 Password\r\n", "230 In\r\n", "200 Type\r\n"}) {
                            bytes.clear();
                            if (!plib::CIpSocket::ReceiveMessage(conn, splitter, 2000, bytes)) break;
                            conn.SendString(answer);
                        }
                    }
                    // Sending fails once the client has closed, which ends the loop early; the
                    // limit stops it for a client that would read on without end.
                    for (size_t sent = 0; !stop && sent < (256u << 20); sent += block.size())
                        if (!conn.SendString(block)) break;
                    conn.Close();
                }
            });
        }
        ~Flood()
        {
            // Set first, so that both the waiting and the sending loop see it when they next
            // check, and the join can return.
            stop = true;
            listener.Interrupt();
            thread.join();
        }
        plib::CInetAddress Address() { return plib::CInetAddress(u"127.0.0.1", listener.GetLocalAddress().GetPort()); }
    };
    struct Case {
        const char* what;
        bool login;
        // The hyphen after the code marks a line with more to follow, so the reply has no end.
        const char* prefix;
    };
    for (const Case& c : {Case{"greeting", false, "220-"}, Case{"FEAT", true, "211-"}}) {
        Flood flood(c.prefix, c.login);
        // The server thread lives in this process too, so its block counts towards the growth.
        size_t before = clienttest::ResetPeakRss();
        Ftp::CFtpClient client;
        client.SetTimeout(2000);
        ErrorCode r = client.Connect(flood.Address(), u"u", u"p");
        size_t grown = clienttest::PeakGrowthKiB(before);
        EXPECT_EQ(r.Code, ErrorCode::Error) << c.what;
        EXPECT_EQ(r.Message.ToNarrow(), "The server's reply is longer than 8 MiB") << c.what;
        // 64 MiB in KiB, eight times the reply bound: room for copies of the text but not for an
        // endless reply.
        EXPECT_LT(grown, 64u * 1024) << c.what << ": KiB of growth";
    }
}

// The first case stays below the reply bound but holds too many entries; the second holds exactly
// as many as allowed. Together they pin the limit at 50,000 entries and show that it works apart
// from the limit on bytes.
TEST(ScriptedServer, CrowdedListingsAreCountedWithinTheMemoryBound)
{
    // Short entries up to the reply bound: 233,014 of them in 8 MiB, or as
    // many as a listing may hold.
    struct Case {
        int entries;
        int32_t code;
    };
    for (const Case& c : {Case{233014, ErrorCode::Error}, Case{50000, ErrorCode::Complete}}) {
        SCOPED_TRACE(c.entries);
        std::string listing = "211-status of -a:\r\n";
        char line[64];
        for (int i = 0; i < c.entries; ++i) {
            // Six digits give each line the same 36 bytes. 233,014 lines and 19 bytes each for
            // head and tail make 8,388,542, just under the 8,388,608 of 8 MiB.
            std::snprintf(line, sizeof line, "01-12-20  10:30AM        3 f%06d\r\n", i);
            listing += line;
        }
        listing += "211 End of status\r\n";
        // Rules out the other limit: an error further down must come from the number of entries.
        ASSERT_LE(listing.size(), Ftp::kMaxReplyBytes);
        // The listing is captured by reference. It is declared before the server and so outlives
        // the session threads that read it.
        ScriptedServer server("220 Ready\r\n", Login([&listing](const std::string& line) -> std::string {
                                  if (line.rfind("CWD", 0) == 0) return "250 ok\r\n";
                                  if (line == "PWD") return "257 \"/\" is the current directory\r\n";
                                  if (line == "STAT -a") return listing;
                                  return "502 Not here\r\n";
                              }));
        Ftp::CFtpClient client;
        ASSERT_EQ(client.Connect(server.Address(), u"u", u"p").Code, 0);
        Ftp::FileList list;
        // Taken after the listing was built, so that text is not counted, though the copy the
        // script returns during the call is.
        size_t before = clienttest::ResetPeakRss();
        ErrorCode r = client.ListFiles(u"/", list);
        size_t grown = clienttest::PeakGrowthKiB(before);
        EXPECT_EQ(r.Code, c.code) << r.GetText(true).ToNarrow();
        if (c.code == ErrorCode::Error) {
            EXPECT_EQ(r.Message.ToNarrow(), "The listing of / holds more than 50000 entries");
            // A listing that is too long fails as a whole; no shortened list is handed out.
            EXPECT_TRUE(list.empty());
        } else {
            ASSERT_EQ(list.size(), 50000u);
            // Numbering starts at 0, so the last of 50,000 is 49,999. It also shows that the order
            // of the reply is kept.
            EXPECT_EQ(TString(list.back().cFileName).ToNarrow(), "f049999");
            EXPECT_EQ(Ftp::FindDataSize(list.back()), 3u);
        }
        EXPECT_LT(grown, 64u * 1024) << "KiB of growth";
        // The whole reply was read: the next command gets its own answer.
        TString folder;
        EXPECT_EQ(client.GetCurrentDirectory(folder).Code, 0);
        EXPECT_EQ(folder.ToNarrow(), "/");
    }
}
