#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "platform/core/Logger.h"
#include "platform/core/RunGate.h"
#include "platform/net/ServerLoop.h"
#include "platform/net/tests/NetTestUtil.h"

using namespace plib;
using nettest::Bytes;
using nettest::Text;

namespace {

struct Counters {
    std::atomic<int> connected{0}, disconnected{0};
    std::atomic<int> onPoolThread{0}, onOwnThread{0};
    // Times a connection's data was handed on while it was still being served.
    std::atomic<int> overlaps{0};
    std::mutex lock;
    std::vector<std::string> messages;
    std::set<std::thread::id> poolThreads;  // that answered a line
};

// Echoes every line; "HOLD" makes the handler wait on its socket for more
// without looking at its stop event (a busy protocol step); "GIVE" hands
// the connection away; "LATE" is answered first and finished 5 ms later,
// so the peer's next line arrives while it is still being served.
class EchoHandler : public CIpServerLoop::IClientHandler {
public:
    EchoHandler(Counters& c, std::shared_ptr<CIpSocket>* given, bool pooled = false)
        : m_c(c), m_given(given), m_pooled(pooled)
    {
    }
    ~EchoHandler() override { Stop(60000); }
    bool ServedByPool() const override { return m_pooled; }
    void OnConnected() override { ++m_c.connected; }
    void OnDisconnected() override { ++m_c.disconnected; }
    void OnDataFromClient(const std::vector<uint8_t>& data) override
    {
        if (m_inside.exchange(true)) ++m_c.overlaps;
        Dispatch(data);
        m_inside = false;
    }

private:
    void Dispatch(const std::vector<uint8_t>& data)
    {
        ++(CConnectionPool::IsPoolThread() ? m_c.onPoolThread : m_c.onOwnThread);
        if (CConnectionPool::IsPoolThread()) {
            std::lock_guard<std::mutex> g(m_c.lock);
            m_c.poolThreads.insert(std::this_thread::get_id());
        }
        m_split.AppendData(data);
        std::vector<uint8_t> msg;
        while (m_split.ExtractMessage(msg)) {
            std::string line = Text(msg);
            {
                std::lock_guard<std::mutex> g(m_c.lock);
                m_c.messages.push_back(line);
            }
            auto socket = GetSocket();
            if (line == "HOLD\n") {
                CRunGate::CTurn::ReleaseCurrent();  // a wait on the peer follows
                socket->SendString("held\n");
                CByteDataSplitter more(10);
                CIpSocket::ReceiveMessage(*socket, more, 60000, msg);
            } else if (line == "GIVE\n") {
                *m_given = socket;
                ReleaseSocket();
                return;
            } else if (line.rfind("LOG ", 0) == 0) {
                plib::Log(kLogWarning, TString(line.substr(0, line.size() - 1)));
                socket->SendVector(msg);
            } else if (line == "LATE\n") {
                socket->SendVector(msg);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else {
                socket->SendVector(msg);
            }
        }
    }

    Counters& m_c;
    std::atomic<bool> m_inside{false};
    std::shared_ptr<CIpSocket>* m_given;
    bool m_pooled;
    CByteDataSplitter m_split{10};
};

class EchoServer : public CIpServerLoop {
public:
    EchoServer(Counters& c, int port = 0, std::shared_ptr<CIpSocket>* given = nullptr, bool pooled = false)
        : CIpServerLoop(CInetAddress(TString("127.0.0.1"), port),
                        [&c, given, pooled] { return new EchoHandler(c, given, pooled); })
    {
    }
    ~EchoServer() override
    {
        Stop(60000);
        StopAllClients();
    }
};

template <typename F>
bool Eventually(F f, int ms = 20000)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

std::string ReadLine(CIpSocket& s)
{
    CByteDataSplitter split(10);
    std::vector<uint8_t> msg;
    return CIpSocket::ReceiveMessage(s, split, 10000, msg) ? Text(msg) : std::string();
}

class Capture : public ILogEntryWriter {
public:
    Capture() { m_minLevel = 0; }
    void WriteEntry(const CLogEntry& e) override
    {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(e.text.ToNarrow());
    }
    bool Has(const std::string& text)
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto& l : lines)
            if (l == text) return true;
        return false;
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

}  // namespace

TEST(NetServerLoop, ServesManySimultaneousConnections)
{
    const size_t kClients = 1500;
    ASSERT_GE(nettest::RaiseFileLimit(), 7 * kClients + 100) << "open-file limit too low for this test";
    Counters c;
    EchoServer server(c);
    ASSERT_TRUE(server.IsListening());
    ASSERT_TRUE(server.Start());
    int port = server.GetListeningPort();
    ASSERT_GT(port, 0);

    std::vector<CIpSocket> clients(kClients);
    for (auto& s : clients) ASSERT_TRUE(s.Connect(CInetAddress(TString("127.0.0.1"), port)));
    ASSERT_TRUE(Eventually([&] { return c.connected.load() == static_cast<int>(kClients); }, 60000));
    EXPECT_EQ(kClients, server.GetClientCount());
    // Every connection is served at once: each gets its own echo back.
    for (size_t i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i].SendString("hello " + std::to_string(i) + "\n"));
    for (size_t i = 0; i < kClients; ++i) ASSERT_EQ("hello " + std::to_string(i) + "\n", ReadLine(clients[i]));
    // Peers that close are seen off and pruned by the accept thread.
    for (auto& s : clients) s.Close();
    EXPECT_TRUE(Eventually([&] { return server.GetClientCount() == 0; }, 60000));
    EXPECT_EQ(static_cast<int>(kClients), c.disconnected.load());
}

TEST(NetServerLoop, FramesASplitWriteIntoOneMessage)
{
    Counters c;
    EchoServer server(c);
    ASSERT_TRUE(server.Start());
    CIpSocket s;
    ASSERT_TRUE(s.Connect(CInetAddress(TString("127.0.0.1"), server.GetListeningPort())));
    ASSERT_TRUE(s.SendString("USER an"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(s.SendString("onymous\r"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(s.SendString("\n"));
    EXPECT_EQ("USER anonymous\r\n", ReadLine(s));
    std::lock_guard<std::mutex> g(c.lock);
    EXPECT_EQ(std::vector<std::string>{"USER anonymous\r\n"}, c.messages);
}

TEST(NetServerLoop, StopSignalsEveryHandlerFirst)
{
    auto capture = std::make_shared<Capture>();
    CLogger::GetInstance()->SetWriter(capture);
    Counters c;
    std::vector<CIpSocket> clients(3);
    {
        EchoServer server(c);
        ASSERT_TRUE(server.Start());
        for (auto& s : clients) {
            ASSERT_TRUE(s.Connect(CInetAddress(TString("127.0.0.1"), server.GetListeningPort())));
            ASSERT_TRUE(s.SendString("HOLD\n"));
            ASSERT_EQ("held\n", ReadLine(s));
        }
        // All three wait in a 60 s receive without looking at their stop
        // event; stopping wakes them through their sockets.
        server.Stop(60000);
        server.StopAllClients(20000);
        EXPECT_EQ(0u, server.GetClientCount());
        EXPECT_EQ(3, c.disconnected.load());
    }
    EXPECT_TRUE(capture->Has("Terminating 0 existing connections"));
    EXPECT_TRUE(capture->Has("Stopped IpServerLoop on port 0"));
    CLogger::GetInstance()->SetWriter(nullptr);
}

TEST(NetServerLoop, DestroyingTheLoopStopsLiveConnections)
{
    auto capture = std::make_shared<Capture>();
    CLogger::GetInstance()->SetWriter(capture);
    Counters c;
    std::vector<CIpSocket> clients(3);
    {
        CIpServerLoop loop(CInetAddress(TString("127.0.0.1"), 0), [&c] { return new EchoHandler(c, nullptr); });
        ASSERT_TRUE(loop.Start());
        for (auto& s : clients) ASSERT_TRUE(s.Connect(CInetAddress(TString("127.0.0.1"), loop.GetListeningPort())));
        ASSERT_TRUE(Eventually([&] { return c.connected.load() == 3; }));
    }
    EXPECT_EQ(3, c.disconnected.load());
    EXPECT_TRUE(capture->Has("Terminating 3 existing connections"));
    CLogger::GetInstance()->SetWriter(nullptr);
}

TEST(NetServerLoop, StartsAcceptingOnceThePortIsFreed)
{
    CIpSocket holder;
    ASSERT_TRUE(holder.Listen(CInetAddress(TString("127.0.0.1"), 0)));
    int port = holder.GetLocalAddress().GetPort();
    Counters c;
    EchoServer server(c, port);
    EXPECT_FALSE(server.IsListening());
    ASSERT_TRUE(server.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.Close();
    ASSERT_TRUE(Eventually([&] { return server.IsListening(); }));
    CIpSocket s;
    ASSERT_TRUE(s.Connect(CInetAddress(TString("127.0.0.1"), port)));
    ASSERT_TRUE(s.SendString("ping\n"));
    EXPECT_EQ("ping\n", ReadLine(s));
}

TEST(NetServerLoop, PausedItRefusesNewConnectionsAndServesItsOwn)
{
    Counters c;
    EchoServer server(c);  // any free port: resuming must come back on the same one
    ASSERT_TRUE(server.Start());
    const int port = server.GetListeningPort();
    CIpSocket before;
    ASSERT_TRUE(before.Connect(CInetAddress(TString("127.0.0.1"), port)));
    ASSERT_TRUE(before.SendString("one\n"));
    ASSERT_EQ("one\n", ReadLine(before));

    ASSERT_TRUE(server.PauseAccepting());
    EXPECT_TRUE(server.IsAcceptPaused());
    // Refused as soon as the pause has answered, not queued in a backlog.
    CIpSocket refused;
    EXPECT_FALSE(refused.Connect(CInetAddress(TString("127.0.0.1"), port)));
    ASSERT_TRUE(before.SendString("two\n"));
    EXPECT_EQ("two\n", ReadLine(before));
    EXPECT_EQ(1, c.connected.load());

    ASSERT_TRUE(server.ResumeAccepting());
    EXPECT_FALSE(server.IsAcceptPaused());
    EXPECT_EQ(port, server.GetListeningPort());
    CIpSocket after;
    ASSERT_TRUE(after.Connect(CInetAddress(TString("127.0.0.1"), port)));
    ASSERT_TRUE(after.SendString("three\n"));
    EXPECT_EQ("three\n", ReadLine(after));
}

TEST(NetServerLoop, ResumingOnAPortTakenMeanwhileFailsAndStaysPaused)
{
    Counters c;
    EchoServer server(c);
    ASSERT_TRUE(server.Start());
    const int port = server.GetListeningPort();
    ASSERT_TRUE(server.PauseAccepting());
    CIpSocket squatter;
    ASSERT_TRUE(squatter.Listen(CInetAddress(TString("127.0.0.1"), port)));
    EXPECT_FALSE(server.ResumeAccepting());
    EXPECT_TRUE(server.IsAcceptPaused());
    squatter.Close();
    ASSERT_TRUE(server.ResumeAccepting());
    CIpSocket s;
    ASSERT_TRUE(s.Connect(CInetAddress(TString("127.0.0.1"), port)));
    ASSERT_TRUE(s.SendString("ping\n"));
    EXPECT_EQ("ping\n", ReadLine(s));
}

TEST(NetServerLoop, ReportsWhenItCannotListen)
{
    CIpSocket holder;
    ASSERT_TRUE(holder.Listen(CInetAddress(TString("127.0.0.1"), 0)));
    struct Loop : CIpServerLoop {
        Loop(int port) : CIpServerLoop(CInetAddress(TString("127.0.0.1"), port), [] { return nullptr; }) {}
        ~Loop() override { Stop(60000); }
        void OnListenFailed() override { failed = true; }
        std::atomic<bool> failed{false};
    } loop(holder.GetLocalAddress().GetPort());
    loop.SetListenRetryWindow(300);
    ASSERT_TRUE(loop.Start());
    ASSERT_TRUE(Eventually([&] { return loop.failed.load(); }));
    EXPECT_FALSE(loop.IsListening());
    EXPECT_EQ(0, loop.GetListeningPort());
    // It keeps running without accepting until it is stopped.
    EXPECT_FALSE(loop.IsFinished());
    loop.Stop(10000);
    EXPECT_TRUE(loop.IsFinished());
}

TEST(NetServerLoop, HandlerThatGivesItsSocketAwayEndsWithoutClosingIt)
{
    Counters c;
    std::shared_ptr<CIpSocket> given;
    EchoServer server(c, 0, &given);
    ASSERT_TRUE(server.Start());
    CIpSocket s;
    ASSERT_TRUE(s.Connect(CInetAddress(TString("127.0.0.1"), server.GetListeningPort())));
    ASSERT_TRUE(s.SendString("GIVE\n"));
    ASSERT_TRUE(Eventually([&] { return c.disconnected.load() == 1 && server.GetClientCount() == 0; }));
    ASSERT_TRUE(given);
    EXPECT_TRUE(given->SendString("still here\n"));
    EXPECT_EQ("still here\n", ReadLine(s));
}

TEST(NetServerLoop, AddClientServesAnAcceptedSocket)
{
    Counters c;
    EchoServer server(c);
    CIpSocket listener;
    ASSERT_TRUE(listener.Listen(CInetAddress(TString("127.0.0.1"), 0)));
    CIpSocket s;
    ASSERT_TRUE(s.Connect(CInetAddress(TString("127.0.0.1"), listener.GetLocalAddress().GetPort())));
    auto accepted = std::make_shared<CIpSocket>();
    listener.Accept(*accepted);
    ASSERT_TRUE(server.AddClient(accepted));
    ASSERT_TRUE(s.SendString("tunnel\n"));
    EXPECT_EQ("tunnel\n", ReadLine(s));
}

// Keep-alive connections answered by the pool's threads between requests.
TEST(NetConnectionPool, AnswersParkedConnectionsAndHandsThemBackAtTheEnd)
{
    const size_t kClients = 200;
    Counters c;
    EchoServer server(c, 0, nullptr, true);
    ASSERT_TRUE(server.Start());
    std::vector<CIpSocket> clients(kClients);
    for (auto& s : clients) ASSERT_TRUE(s.Connect(CInetAddress(TString("127.0.0.1"), server.GetListeningPort())));
    for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < kClients; ++i) {
            std::string line = "r" + std::to_string(round) + " c" + std::to_string(i) + "\n";
            ASSERT_TRUE(clients[i].SendString(line));
        }
        for (size_t i = 0; i < kClients; ++i)
            ASSERT_EQ("r" + std::to_string(round) + " c" + std::to_string(i) + "\n", ReadLine(clients[i]));
    }
    // The first request of each is its own thread's; the next ones wait in
    // the pool and are answered there.
    EXPECT_GE(c.onOwnThread.load(), static_cast<int>(kClients));
    EXPECT_GE(c.onPoolThread.load(), static_cast<int>(kClients) * 3);
    // A peer that closes ends its connection on its own thread, as before.
    for (auto& s : clients) s.Close();
    EXPECT_TRUE(Eventually([&] { return server.GetClientCount() == 0; }, 30000));
    EXPECT_EQ(static_cast<int>(kClients), c.disconnected.load());
}

// Clients that have each been answered once and are parked in the pool by
// the time this returns.
static void ConnectParked(EchoServer& server, std::vector<CIpSocket>& clients)
{
    for (auto& s : clients) {
        ASSERT_TRUE(s.Connect(CInetAddress(TString("127.0.0.1"), server.GetListeningPort())));
        ASSERT_TRUE(s.SendString("first\n"));
        ASSERT_EQ("first\n", ReadLine(s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Busy pool threads write the log lines of several waits' requests at once:
// every line still reaches the file once the requests stop, none waits for
// a later request, and each is written once.
TEST(NetConnectionPool, LogLinesOfPooledRequestsReachTheFileWhenTheRequestsStop)
{
    char folder[] = "/tmp/wexa-pool-log-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(folder));
    const std::string path = std::string(folder) + "/pool.log";
    CLogger::GetInstance()->SetWriter(std::make_shared<plib::CLogFileWriter>(TString(path)));
    auto fileText = [&] {
        std::string text;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char buffer[65536];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    };
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    {
        Counters c;
        EchoServer server(c, 0, nullptr, true);
        ASSERT_TRUE(server.Start());
        const size_t kClients = 16, kRounds = 100;
        std::vector<CIpSocket> clients(kClients);
        ConnectParked(server, clients);
        if (::testing::Test::HasFatalFailure()) return;
        for (size_t round = 0; round < kRounds; ++round) {
            // Every client's line at once: the pool finds them all ready.
            for (size_t i = 0; i < kClients; ++i)
                ASSERT_TRUE(clients[i].SendString("LOG r" + std::to_string(round) + " c" + std::to_string(i) + ".\n"));
            for (size_t i = 0; i < kClients; ++i)
                ASSERT_EQ("LOG r" + std::to_string(round) + " c" + std::to_string(i) + ".\n", ReadLine(clients[i]));
        }
        EXPECT_GE(c.onPoolThread.load(), static_cast<int>(kClients * kRounds));
        // No further request comes: the pool's threads sleep with nothing held.
        EXPECT_TRUE(Eventually([&] { return count(fileText(), "LOG r") == kClients * kRounds; }));
        const std::string text = fileText();
        for (size_t i = 0; i < kClients; ++i)
            for (size_t round : {size_t{0}, kRounds - 1})
                EXPECT_EQ(1u, count(text, "LOG r" + std::to_string(round) + " c" + std::to_string(i) + ".")) << i;
        for (auto& s : clients) s.Close();
    }
    CLogger::GetInstance()->SetWriter(nullptr);
    ::unlink(path.c_str());
    ::rmdir(folder);
}

// Requests that arrive while the one before is still being served, and
// bursts of more than one receive's worth: none is left waiting, and no
// connection is served by two threads at once.
TEST(NetConnectionPool, ServesEveryRequestOfABusyConnectionOnceAndInTurn)
{
    Counters c;
    EchoServer server(c, 0, nullptr, true);
    ASSERT_TRUE(server.Start());
    const size_t kClients = 16;
    std::vector<CIpSocket> clients(kClients);
    ConnectParked(server, clients);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::thread> peers;
    std::atomic<int> answered{0};
    for (size_t i = 0; i < kClients; ++i) {
        peers.emplace_back([&, i] {
            CIpSocket& s = clients[i];
            CByteDataSplitter split(10);
            std::vector<uint8_t> msg;
            if (i % 2 == 0) {
                // One at a time, each sent as soon as the last is answered.
                for (int r = 0; r < 40; ++r) {
                    if (!s.SendString("LATE\n") || !CIpSocket::ReceiveMessage(s, split, 10000, msg) ||
                        Text(msg) != "LATE\n")
                        return;
                    ++answered;
                }
                return;
            }
            // 8192 lines (160 KiB) in one write, behind a line that keeps
            // the connection busy while they arrive; then their answers.
            std::string burst = "LATE\n";
            for (int r = 0; r < 8192; ++r) {
                char line[32];
                std::snprintf(line, sizeof line, "line %08d\n", r);
                burst += line;
            }
            std::thread writer([&] { s.SendString(burst); });
            int got = -1;
            if (CIpSocket::ReceiveMessage(s, split, 10000, msg) && Text(msg) == "LATE\n") got = 0;
            while (got >= 0 && got < 8192 && CIpSocket::ReceiveMessage(s, split, 10000, msg)) {
                char line[32];
                std::snprintf(line, sizeof line, "line %08d\n", got);
                if (Text(msg) != line) break;
                ++got;
            }
            writer.join();
            if (got == 8192) answered += 40;
        });
    }
    for (auto& t : peers) t.join();
    EXPECT_EQ(static_cast<int>(kClients) * 40, answered.load());
    EXPECT_EQ(0, c.overlaps.load());
    // All but the first requests were answered in the pool: none waited for
    // its connection's own thread to find it after a whole idle wait.
    EXPECT_EQ(static_cast<int>(kClients), c.onOwnThread.load());
    EXPECT_GE(c.onPoolThread.load(), static_cast<int>(kClients / 2) * 40);
}

// A peer that sends its last request and shuts its side at once is
// answered, and its connection then ends without waiting for anything more.
TEST(NetConnectionPool, APeerThatShutsItsSideAfterItsLastRequestIsAnsweredAndLetGo)
{
    Counters c;
    EchoServer server(c, 0, nullptr, true);
    ASSERT_TRUE(server.Start());
    const size_t kClients = 8;
    std::vector<CIpSocket> clients(kClients);
    ConnectParked(server, clients);
    if (::testing::Test::HasFatalFailure()) return;
    for (auto& s : clients) {
        ASSERT_TRUE(s.SendString("last\n"));
        ASSERT_EQ(::shutdown(s.GetHandle(), SHUT_WR), 0);
    }
    for (auto& s : clients) {
        EXPECT_EQ("last\n", ReadLine(s));
        // Closed by the server (the end of the stream), not silent.
        pollfd pfd = {s.GetHandle(), POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
        char byte;
        EXPECT_EQ(::recv(s.GetHandle(), &byte, 1, MSG_DONTWAIT), 0);
    }
    EXPECT_TRUE(Eventually([&] { return c.disconnected.load() == static_cast<int>(kClients); }, 10000));
}

TEST(NetConnectionPool, APeerThatMakesAPoolThreadWaitHoldsUpNoOther)
{
    Counters c;
    EchoServer server(c, 0, nullptr, true);
    ASSERT_TRUE(server.Start());
    const int port = server.GetListeningPort();
    // More waiting peers than the pool has threads.
    const size_t kHolders = std::thread::hardware_concurrency() + 3;
    std::vector<CIpSocket> holders(kHolders);
    for (auto& s : holders) {
        ASSERT_TRUE(s.Connect(CInetAddress(TString("127.0.0.1"), port)));
        ASSERT_TRUE(s.SendString("first\n"));
        ASSERT_EQ("first\n", ReadLine(s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // parked by now
    for (auto& s : holders) {
        ASSERT_TRUE(s.SendString("HOLD\n"));
        ASSERT_EQ("held\n", ReadLine(s));
    }
    // Every holder's request now waits on its peer; others are still answered.
    CIpSocket other;
    ASSERT_TRUE(other.Connect(CInetAddress(TString("127.0.0.1"), port)));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(other.SendString("ping " + std::to_string(i) + "\n"));
        ASSERT_EQ("ping " + std::to_string(i) + "\n", ReadLine(other));
    }
    EXPECT_GT(c.onPoolThread.load(), static_cast<int>(kHolders));
    // Held requests end when their peers answer; the connections go on.
    for (auto& s : holders) ASSERT_TRUE(s.SendString("go\n"));
    for (auto& s : holders) {
        ASSERT_TRUE(s.SendString("again\n"));
        ASSERT_EQ("again\n", ReadLine(s));
    }
}

// Many parked connections made readable at once, a pool thread taking
// several of them per wake-up: every request is answered once, also when
// some of them make their pool thread wait on the peer while the others
// it took are still to be served.
TEST(NetConnectionPool, ConnectionsReadableAtOnceAreEachAnsweredOnce)
{
    const size_t kClients = 64;
    const struct {
        const char* name;
        size_t holders;
    } cases[] = {
        {"none waits", 0},
        {"some wait on their peer", 3},
        {"more wait than the pool has threads", std::thread::hardware_concurrency() + 2},
    };
    Counters c;
    EchoServer server(c, 0, nullptr, true);
    ASSERT_TRUE(server.Start());
    std::vector<CIpSocket> clients(kClients);
    ConnectParked(server, clients);
    if (::testing::Test::HasFatalFailure()) return;
    size_t sent = kClients;  // the first lines
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<bool> holds(kClients, false);
        for (size_t h = 0; h < k.holders; ++h) holds[h * kClients / k.holders] = true;
        const std::string tag = std::string(k.name) + " c";
        for (size_t i = 0; i < kClients; ++i)
            ASSERT_TRUE(clients[i].SendString(holds[i] ? "HOLD\n" : tag + std::to_string(i) + "\n"));
        // Answered while the holders' requests still wait on their peers.
        for (size_t i = 0; i < kClients; ++i) {
            if (holds[i]) continue;
            ASSERT_EQ(tag + std::to_string(i) + "\n", ReadLine(clients[i])) << i;
        }
        for (size_t i = 0; i < kClients; ++i) {
            if (!holds[i]) continue;
            ASSERT_EQ("held\n", ReadLine(clients[i])) << i;
            ASSERT_TRUE(clients[i].SendString("go\n"));
        }
        // A request answered twice would show here as the earlier answer.
        for (size_t i = 0; i < kClients; ++i)
            ASSERT_TRUE(clients[i].SendString("again " + tag + std::to_string(i) + "\n"));
        for (size_t i = 0; i < kClients; ++i)
            ASSERT_EQ("again " + tag + std::to_string(i) + "\n", ReadLine(clients[i])) << i;
        sent += 2 * kClients;
    }
    EXPECT_EQ(0, c.overlaps.load());
    std::lock_guard<std::mutex> g(c.lock);
    EXPECT_EQ(sent, c.messages.size());
}

// Sockets whose numbers all fall on one thread's share (the same remainder
// by the number of pool threads) are still answered by all of the pool's
// threads: a thread with more connections than the others is the slowest
// to answer each.
TEST(NetConnectionPool, ConnectionsSpreadOverThePoolThreadsWhateverTheirNumbers)
{
    const size_t threads = UsableCores();
    if (threads < 2) GTEST_SKIP() << "one pool thread only";
    Counters c;
    EchoServer server(c, 0, nullptr, true);
    CIpSocket listener;
    ASSERT_TRUE(listener.Listen(CInetAddress(TString("127.0.0.1"), 0)));
    // Free numbers, multiples of the thread count.
    int number = static_cast<int>((512 / threads + 1) * threads);
    std::vector<CIpSocket> clients(2 * threads);
    for (auto& s : clients) {
        ASSERT_TRUE(s.Connect(CInetAddress(TString("127.0.0.1"), listener.GetLocalAddress().GetPort())));
        CIpSocket accepted;
        ASSERT_TRUE(listener.Accept(accepted).IsValid());
        while (::fcntl(number, F_GETFD) != -1) number += static_cast<int>(threads);
        ASSERT_EQ(number, ::dup3(accepted.GetHandle(), number, O_CLOEXEC));
        accepted.Close();
        ASSERT_TRUE(server.AddClient(std::make_shared<CIpSocket>(number)));
        // Parked once a pool thread answers it, before the next one comes.
        const int before = c.onPoolThread.load();
        for (int i = 0; c.onPoolThread.load() == before; ++i) {
            ASSERT_LT(i, 2000) << "never answered in the pool";
            ASSERT_TRUE(s.SendString("park\n"));
            ASSERT_EQ("park\n", ReadLine(s));
            if (c.onPoolThread.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.poolThreads.clear();
    }
    for (auto& s : clients) ASSERT_TRUE(s.SendString("spread\n"));
    for (auto& s : clients) ASSERT_EQ("spread\n", ReadLine(s));
    std::lock_guard<std::mutex> g(c.lock);
    EXPECT_EQ(threads, c.poolThreads.size());
}

TEST(NetConnectionPool, StoppingTheServerEndsParkedConnectionsAtOnce)
{
    Counters c;
    std::vector<CIpSocket> clients(50);
    {
        EchoServer server(c, 0, nullptr, true);
        ASSERT_TRUE(server.Start());
        for (auto& s : clients) {
            ASSERT_TRUE(s.Connect(CInetAddress(TString("127.0.0.1"), server.GetListeningPort())));
            ASSERT_TRUE(s.SendString("hi\n"));
            ASSERT_EQ("hi\n", ReadLine(s));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto start = std::chrono::steady_clock::now();
        server.Stop(60000);
        server.StopAllClients(20000);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(0u, server.GetClientCount());
        EXPECT_EQ(50, c.disconnected.load());
    }
    // The peers see their connections end.
    for (auto& s : clients) EXPECT_EQ("", ReadLine(s));
}

TEST(NetServerLoop, DescriptorsRunningShortRefuseConnectionsBeforeTheReserve)
{
    // fd is the lowest free descriptor; an eighth of the limit (32 to 1024)
    // is the reserve, and one loop keeps a quarter of the rest for others.
    struct Case {
        int fd;
        size_t clients;
        uint64_t limit;
        bool refused;
    } cases[] = {
        {100, 50, 1024, false},    {895, 50, 1024, false}, {896, 50, 1024, true},  {1023, 0, 1024, true},
        {700, 671, 1024, false},   {700, 672, 1024, true}, {200, 5, 256, false},   {224, 5, 256, true},
        {60000, 100, 65536, false}, {64512, 0, 65536, true}, {10, 0, UINT64_MAX, false}, {31, 0, 32, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CIpServerLoop::RefusesForDescriptors(c.fd, c.clients, c.limit), c.refused)
            << c.fd << " " << c.clients << " " << c.limit;
}
