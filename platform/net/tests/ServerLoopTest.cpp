#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/core/Logger.h"
#include "platform/net/ServerLoop.h"
#include "platform/net/tests/NetTestUtil.h"

using namespace plib;
using nettest::Bytes;
using nettest::Text;

namespace {

struct Counters {
    std::atomic<int> connected{0}, disconnected{0};
    std::mutex lock;
    std::vector<std::string> messages;
};

// Echoes every line; "HOLD" makes the handler wait on its socket for more
// without looking at its stop event (a busy protocol step); "GIVE" hands
// the connection away.
class EchoHandler : public CIpServerLoop::IClientHandler {
public:
    EchoHandler(Counters& c, std::shared_ptr<CIpSocket>* given) : m_c(c), m_given(given) {}
    ~EchoHandler() override { Stop(60000); }
    void OnConnected() override { ++m_c.connected; }
    void OnDisconnected() override { ++m_c.disconnected; }
    void OnDataFromClient(const std::vector<uint8_t>& data) override
    {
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
                socket->SendString("held\n");
                CByteDataSplitter more(10);
                CIpSocket::ReceiveMessage(*socket, more, 60000, msg);
            } else if (line == "GIVE\n") {
                *m_given = socket;
                ReleaseSocket();
                return;
            } else {
                socket->SendVector(msg);
            }
        }
    }

private:
    Counters& m_c;
    std::shared_ptr<CIpSocket>* m_given;
    CByteDataSplitter m_split{10};
};

class EchoServer : public CIpServerLoop {
public:
    EchoServer(Counters& c, int port = 0, std::shared_ptr<CIpSocket>* given = nullptr)
        : CIpServerLoop(CInetAddress(TString("127.0.0.1"), port), [&c, given] { return new EchoHandler(c, given); })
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
