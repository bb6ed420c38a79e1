/*
 * Checks host and port texts, resolution, TCP sockets and the message splitter, with the socket
 * cases running over real loopback connections inside one process. Connected() opens a Listener on
 * a port picked by the kernel, connects to it and accepts, which gives a client and a server end
 * that the socket tests use in turn. Threads appear only where one end would block the other or
 * where a wait has to be disturbed from outside. The splitter is first fed byte strings directly,
 * then through ReceiveMessage on a live connection.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/core/WinError.h"
#include "platform/net/DataSplitter.h"
#include "platform/net/InetAddress.h"
#include "platform/net/Socket.h"
#include "platform/net/tests/NetTestUtil.h"

using namespace plib;
using nettest::Bytes;
using nettest::Text;

namespace {

// A listening socket on loopback with an ephemeral port.
struct Listener {
    CIpSocket socket;
    int port = 0;
    explicit Listener(const char* host = "127.0.0.1")
    {
        // Port 0 lets the kernel choose a free port, so the real number is known only after Listen
        // and is read back from the local address on the next line.
        EXPECT_TRUE(socket.Listen(CInetAddress(TString(host), 0)));
        port = socket.GetLocalAddress().GetPort();
    }
};

// Some CI containers have no IPv6, not even on loopback.
bool HaveIpv6Loopback()
{
    CIpSocket probe;
    return probe.Listen(CInetAddress(TString("::1"), 0));
}

struct Pair {
    CIpSocket client, server;
};

// One thread can play both ends because the kernel completes the TCP handshake for a listening
// socket by itself: Connect returns while the connection still waits in the listener's queue.
Pair Connected(const char* host = "127.0.0.1")
{
    Listener l(host);
    Pair p;
    EXPECT_TRUE(p.client.Connect(CInetAddress(TString(host), l.port)));
    // Kind 1 waits for something to read, which on a listening socket means a connection ready to
    // accept. The limit of 5000 ms turns a lost connection into a failure instead of a hang.
    EXPECT_TRUE(CInetSocket::WaitReady(l.socket, 1, 5000));
    // Accept reports failure through the socket it fills, hence the IsValid check that follows.
    l.socket.Accept(p.server);
    EXPECT_TRUE(p.server.IsValid());
    return p;
}

}  // namespace

// The table fixes how colons are read. One colon splits host from port, while several without
// brackets belong to an IPv6 address, so "2001:db8::5:21" keeps its 21 in the host and gets port
// 0. A port that is missing or no number gives 0 and leaves the host intact.
TEST(NetAddress, ParsesHostAndPortTexts)
{
    struct Case {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"[::1]:990", "::1", 990},
        {"10.0.0.5:2121", "10.0.0.5", 2121},
        {"server", "server", 0},
        {"server:abc", "server", 0},
        {"::1", "::1", 0},             // stays one address
        {"fe80::1", "fe80::1", 0},
        {"[fe80::1]", "fe80::1", 0},
        {"2001:db8::5:21", "2001:db8::5:21", 0},
        {"host:", "host", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CInetAddress a = CInetAddress::FromString(TString(c.text));
        EXPECT_EQ(TString(c.host), a.GetHost());
        EXPECT_EQ(c.port, a.GetPort());
    }
    // The second argument is the port to use when the text names none.
    EXPECT_EQ(21, CInetAddress::FromString(TString("server"), 21).GetPort());
}

// An IPv6 host needs its brackets for the way back: "::1:990" without them would parse as one
// address with port 0.
TEST(NetAddress, PrintsSoThatTextParsesBack)
{
    struct Case {
        const char* host;
        int port;
        const char* text;
    } cases[] = {{"10.0.0.5", 2121, "10.0.0.5:2121"}, {"::1", 990, "[::1]:990"}, {"localhost", 21, "localhost:21"}};
    for (const Case& c : cases) {
        CInetAddress a(TString(c.host), c.port);
        EXPECT_EQ(TString(c.text), a.ToString());
        CInetAddress back = CInetAddress::FromString(a.ToString());
        EXPECT_EQ(a, back);
    }
}

TEST(NetAddress, SocketAddressesAndResolution)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // Socket address fields hold network byte order, so both port and address are converted;
    // 0x7F000001 is 127.0.0.1.
    v4.sin_port = htons(2121);
    v4.sin_addr.s_addr = htonl(0x7F000001);
    CInetAddress a = CInetAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&v4), sizeof(v4));
    EXPECT_EQ(TString("127.0.0.1"), a.GetHost());
    EXPECT_EQ(2121, a.GetPort());

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(990);
    v6.sin6_addr = in6addr_loopback;
    a = CInetAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&v6), sizeof(v6));
    EXPECT_EQ(TString("::1"), a.GetHost());
    EXPECT_EQ(990, a.GetPort());

    // IPv4-mapped peers of a dual-stack listener read as IPv4.
    v6.sin6_addr = in6_addr{};
    // Ten zero bytes followed by two of 0xFF mark an IPv4 address carried in IPv6 form. The last
    // four bytes, here 10, 0, 0 and 7, are the IPv4 address.
    v6.sin6_addr.s6_addr[10] = v6.sin6_addr.s6_addr[11] = 0xFF;
    v6.sin6_addr.s6_addr[12] = 10;
    v6.sin6_addr.s6_addr[15] = 7;
    EXPECT_EQ(TString("10.0.0.7"), CInetAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&v6), sizeof(v6)).GetHost());
    // Three bytes cannot hold an IPv4 socket address, so a length this short must give an empty
    // host although the memory behind the pointer is complete.
    EXPECT_TRUE(CInetAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&v4), 3).GetHost().IsEmpty());

    // Empty host: the passive wildcard with the port.
    CInetAddress any(TString(), 21);
    // The pointer leads into the list that the address object keeps, so nothing is freed here and
    // it is used only while "any" is alive.
    const addrinfo* first = nullptr;
    ASSERT_TRUE(any.Resolve(&first));
    ASSERT_TRUE(first);
    CInetAddress wild = CInetAddress::FromSockAddr(first->ai_addr, first->ai_addrlen);
    // The resolver decides which family comes first, so either wildcard is accepted.
    EXPECT_TRUE(wild.GetHost() == TString("::") || wild.GetHost() == TString("0.0.0.0"));
    EXPECT_EQ(21, wild.GetPort());
    // A copy holds no list.
    CInetAddress copy(any);
    EXPECT_EQ(nullptr, copy.GetAddressList());

    // The top-level name "invalid" is reserved and never resolves. The failure shows as false plus
    // a Winsock-style code in GetLastError.
    EXPECT_FALSE(CInetAddress(TString("no-such-host.invalid"), 21).Resolve());
    EXPECT_EQ(winerr::kWsaHostNotFound, GetLastError());

    EXPECT_EQ(TString("192.168.1.10"), CInetAddress::GetNumericHost(CInetAddress(TString("192.168.1.10"), 0)));
    TString local = CInetAddress::GetNumericHost(CInetAddress(TString("localhost"), 0));
    EXPECT_TRUE(local == TString("127.0.0.1") || local == TString("::1"));
    // A name that cannot be resolved comes back unchanged, not as an empty text.
    EXPECT_EQ(TString("no-such-host.invalid"), ResolveToNumericAddress(TString("no-such-host.invalid")));

    struct Conn {
        const char* in;
        const char* out;
    } conns[] = {{"0.0.0.0", "localhost"}, {"::0", "localhost"}, {"::", "::"}, {"0.0.0.1", "0.0.0.1"}};
    for (const Conn& c : conns)
        EXPECT_EQ(TString(c.out), CInetAddress(TString(c.in), 5).GetConnectableAddress().GetHost());
}

TEST(NetSocket, SendAndReceiveOverLoopback)
{
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        if (TString(host) == TString("::1") && !HaveIpv6Loopback()) continue;
        Pair p = Connected(host);
        // Descriptors 0 to 2 are the standard streams. A connection on one of them would receive
        // whatever the process prints, so both ends must lie above.
        EXPECT_GT(p.client.GetHandle(), 2);
        EXPECT_GT(p.server.GetHandle(), 2);
        EXPECT_EQ(TString(host), p.server.GetPeerAddress().GetHost());
        EXPECT_EQ(TString(host), p.client.GetConnectedHost());

        // Sending nothing succeeds and adds no bytes, which the exact comparison below confirms.
        EXPECT_TRUE(p.client.SendVector({}));
        EXPECT_TRUE(p.client.SendString("ab"));
        EXPECT_TRUE(p.client.SendWideString(TString(u"\u00e9Z")));  // 2 units -> 4 bytes
        // TCP keeps no boundaries between sends, so the 2 bytes of "ab" and the 4 of the wide text
        // may arrive in one block or several. The loop collects until 6 are there, and the result
        // shows each wide unit with its low byte first.
        std::vector<uint8_t> got, block;
        while (got.size() < 6 && p.server.Receive(block, 5000)) got.insert(got.end(), block.begin(), block.end());
        EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 0xE9, 0x00, 'Z', 0x00}), got);

        // Large transfer in both directions at once would block; one way is
        // enough to cross the 4096-byte chunks and the small send buffer.
        std::string big(3 << 20, 'x');
        // The letter changes every 4093 bytes, a step that does not line up with 4096-byte chunks:
        // offset 0 holds 'a' and offset 4093 holds 'l', as 4093 % 26 is 11. A lost, doubled or
        // swapped chunk therefore changes the text and not just its length.
        for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
        // 3 MiB do not fit into the socket buffers, so the send blocks until this thread reads,
        // and it needs a thread of its own.
        std::thread sender([&] { EXPECT_TRUE(p.client.SendString(big)); });
        std::string received;
        while (received.size() < big.size() && p.server.Receive(block, 5000)) {
            EXPECT_LE(block.size(), CInetSocket::kReceiveBlock);
            received += Text(block);
        }
        sender.join();
        EXPECT_EQ(big, received);
    }
}

TEST(NetSocket, TimeoutsCloseAndErrors)
{
    Pair p = Connected();
    // The old content shows that Receive empties the buffer even when it times out.
    std::vector<uint8_t> block = Bytes("stale");
    // Nothing arrives: false with an empty buffer.
    EXPECT_FALSE(p.server.Receive(block, 50));
    EXPECT_TRUE(block.empty());
    EXPECT_FALSE(CInetSocket::WaitReady(p.server, 1, 20));
    // Kind 2 waits for room to send, which a fresh connection has at once.
    EXPECT_TRUE(CInetSocket::WaitReady(p.server, 2, 1000));

    // The peer closes: an orderly close.
    p.client.Close();
    EXPECT_FALSE(p.client.IsValid());
    p.client.Close();  // a second close does nothing
    // The end of the stream counts as readable, so the wait succeeds and the Receive after it
    // returns false. Receive gives the same false for a time-out, which means its result alone
    // does not tell the two apart.
    EXPECT_TRUE(CInetSocket::WaitReady(p.server, 1, 5000));
    EXPECT_FALSE(p.server.Receive(block, 1000));

    // Sending to a closed peer fails and never raises SIGPIPE.
    std::string data(256 * 1024, 'z');
    bool ok = true;
    // The first sends may still succeed because the kernel takes the data before the peer's reset
    // arrives. Up to 20 rounds of 256 KiB give the error time to show.
    for (int i = 0; i < 20 && ok; ++i) ok = p.server.SendString(data);
    EXPECT_FALSE(ok);

    // A closed socket's waits report "ready" at once so the next call fails.
    CIpSocket empty;
    EXPECT_TRUE(CInetSocket::WaitReady(empty, 1, 10000));
    EXPECT_FALSE(empty.Receive(block, 10000));
}

TEST(NetSocket, WaitsKeepTheirTimeOutAcrossSignals)
{
    // A handler without SA_RESTART: every signal ends the poll with EINTR.
    struct sigaction action {}, before {};
    // The handler does nothing but has to exist, since the default action of SIGUSR2 ends the
    // process.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &before), 0);
    Pair p = Connected();
    // Taken here because pthread_self() inside the lambda would name the signalling thread.
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done) {
            // At one signal every 10 ms, a wait of 300 ms is interrupted about 30 times. One that
            // began its full time again after each signal would not end while the signals last.
            pthread_kill(waiter, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::vector<uint8_t> block;
    // Neither ends early at a signal, nor starts its time-out again there.
    for (int kind = 0; kind < 2; ++kind) {
        const auto start = std::chrono::steady_clock::now();
        const bool ready = kind == 0 ? CInetSocket::WaitReady(p.server, 1, 300) : p.server.Receive(block, 300);
        const auto spent = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(ready) << kind;
        // The lower bound allows 10 ms for rounding; the upper one is wide so that a busy machine
        // does not fail the test.
        EXPECT_GE(spent, std::chrono::milliseconds(290)) << kind;
        EXPECT_LT(spent, std::chrono::seconds(10)) << kind;
    }
    // The signals must have stopped before the old handler returns, or a late one could meet the
    // default action and end the process.
    done = true;
    signaller.join();
    sigaction(SIGUSR2, &before, nullptr);
}

TEST(NetSocket, CopiesShareOneConnection)
{
    Pair p = Connected();
    {
        // The inner block ends the copy's life while the original is still in use, so the send and
        // receive below show that the connection outlived it.
        CIpSocket copy(p.client);
        EXPECT_EQ(copy.GetHandle(), p.client.GetHandle());
    }
    // Releasing a copy closed nothing.
    EXPECT_TRUE(p.client.SendString("still open"));
    std::vector<uint8_t> block;
    EXPECT_TRUE(p.server.Receive(block, 5000));
}

TEST(NetSocket, InterruptWakesABlockedReceive)
{
    Pair p = Connected();
    std::vector<uint8_t> block;
    std::thread waker([&] {
        // The pause gives the main thread time to enter Receive, so that the interrupt meets a
        // call that is already blocked.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p.server.Interrupt();
    });
    EXPECT_FALSE(p.server.Receive(block, 30000));  // returns long before 30 s
    waker.join();
}

TEST(NetSocket, BindConflictsAndRetries)
{
    Listener taken;
    CIpSocket second;
    EXPECT_FALSE(second.Listen(CInetAddress(TString("127.0.0.1"), taken.port), 0));
    EXPECT_EQ(winerr::kWsaEaddrinuse, GetLastError());
    // A budget retries once within it, then gives up.
    EXPECT_FALSE(second.Listen(CInetAddress(TString("127.0.0.1"), taken.port), 50));
    EXPECT_EQ(winerr::kWsaEaddrinuse, GetLastError());
    // A connection closed by the server side leaves TIME_WAIT on the port;
    // a restarted listener still binds at once.
    CIpSocket c, s;
    ASSERT_TRUE(c.Connect(CInetAddress(TString("127.0.0.1"), taken.port)));
    ASSERT_TRUE(CInetSocket::WaitReady(taken.socket, 1, 5000));
    taken.socket.Accept(s);
    // The side that closes first is the one left in TIME_WAIT, so the server end closes before the
    // client does.
    s.Close();
    std::vector<uint8_t> block;
    // The false result shows that the server's close has arrived, and closing the client then
    // completes the shutdown on both sides.
    EXPECT_FALSE(c.Receive(block, 5000));
    c.Close();
    taken.socket.Close();
    EXPECT_TRUE(second.Listen(CInetAddress(TString("127.0.0.1"), taken.port), 0));
}

TEST(NetSocket, EmptyHostListensOnEveryAddress)
{
    Listener any("");
    ASSERT_GT(any.port, 0);
    for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
        SCOPED_TRACE(host);
        if (TString(host) == TString("::1") && !HaveIpv6Loopback()) continue;
        CIpSocket c, s;
        ASSERT_TRUE(c.Connect(CInetAddress(TString(host), any.port)));
        ASSERT_TRUE(CInetSocket::WaitReady(any.socket, 1, 5000));
        any.socket.Accept(s);
        ASSERT_TRUE(s.IsValid());
        // An IPv4 client of a listener that serves both families may reach it in IPv4-mapped form,
        // yet its address must read as plain 127.0.0.1. For "localhost" either family is right, as
        // the resolver chooses.
        TString peer = s.GetPeerAddress().GetHost();
        EXPECT_TRUE(peer == TString("127.0.0.1") || peer == TString("::1"));
        if (TString(host) == TString("127.0.0.1")) {
            EXPECT_EQ(TString("127.0.0.1"), peer);
        }
    }
    CIpSocket refused;
    EXPECT_FALSE(refused.Connect(CInetAddress(TString("no-such-host.invalid"), any.port)));
}

TEST(NetSplitter, CutsAfterTheTerminator)
{
    // The argument is the byte that ends a message; 10 is the line feed. A carriage return before
    // it is ordinary data and stays in the message.
    CByteDataSplitter s(10);
    EXPECT_EQ(-1, s.FindMessageEnd(std::deque<uint8_t>()));
    std::vector<uint8_t> msg = Bytes("old");
    EXPECT_FALSE(s.ExtractMessage(msg));
    // A failed extraction leaves the caller's buffer as it was.
    EXPECT_EQ("old", Text(msg));
    EXPECT_TRUE(s.AppendData(Bytes("USER a\nPASS")));
    ASSERT_TRUE(s.ExtractMessage(msg));
    EXPECT_EQ("USER a\n", Text(msg));
    // Only "PASS" is left. It waits for the next append, which completes it to "PASS b\r\n".
    EXPECT_EQ(4u, s.GetBufferedSize());
    EXPECT_FALSE(s.ExtractMessage(msg));
    EXPECT_TRUE(s.AppendData(Bytes(" b\r\nQUIT\r\n")));
    ASSERT_TRUE(s.ExtractMessage(msg));
    EXPECT_EQ("PASS b\r\n", Text(msg));
    ASSERT_TRUE(s.ExtractMessage(msg));
    EXPECT_EQ("QUIT\r\n", Text(msg));
    EXPECT_EQ(0u, s.GetBufferedSize());
}

TEST(NetSplitter, CapsWhatIsBufferedWithoutAMessage)
{
    // The second argument caps how many bytes may wait without a complete message.
    CByteDataSplitter s(10, 16);
    EXPECT_TRUE(s.AppendData(Bytes("0123456789abcdef")));  // 16: at the cap
    EXPECT_FALSE(s.AppendData(Bytes("g")));
    EXPECT_TRUE(s.IsOverflowed());
    // A complete message inside the buffer is no overflow.
    CByteDataSplitter t(10, 4);
    // Nine bytes exceed the cap of 4, but "ab\n" is a complete message, so the append is accepted.
    // Once it is taken out, the 6 bytes of "cdefgh" hold no terminator and count as an overflow.
    EXPECT_TRUE(t.AppendData(Bytes("ab\ncdefgh")));
    std::vector<uint8_t> msg;
    EXPECT_TRUE(t.ExtractMessage(msg));
    EXPECT_TRUE(t.IsOverflowed());

    // A splitter that reports more than is buffered yields nothing.
    struct TooLong : IDataSplitter {
        int64_t FindMessageEnd(const std::deque<uint8_t>& b) override { return static_cast<int64_t>(b.size()) + 1; }
    } tooLong;
    tooLong.AppendData(Bytes("abc"));
    // With 3 bytes buffered the override claims 4. ExtractMessage has to check that answer against
    // the buffer, or it would take bytes that are not there.
    EXPECT_FALSE(tooLong.ExtractMessage(msg));
    EXPECT_EQ(3u, tooLong.GetBufferedSize());
}

TEST(NetSplitter, SplitWriteOverLoopbackGivesOneMessage)
{
    Pair p = Connected();
    // The pauses make the pieces arrive separately, with the split between carriage return and
    // line feed, so ReceiveMessage has to keep its partial data in the splitter from one receive
    // to the next.
    std::thread writer([&] {
        p.client.SendString("RETR some");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.client.SendString(" file.txt\r");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.client.SendString("\nNOOP");
    });
    CByteDataSplitter s(10);
    std::vector<uint8_t> msg;
    ASSERT_TRUE(CIpSocket::ReceiveMessage(p.server, s, 5000, msg));
    EXPECT_EQ("RETR some file.txt\r\n", Text(msg));
    // After the join every piece has been sent, so what follows no longer depends on the writer's
    // timing.
    writer.join();
    // "NOOP" stays buffered (or in flight) and is no message on its own.
    EXPECT_FALSE(s.ExtractMessage(msg));
    EXPECT_FALSE(CIpSocket::ReceiveMessage(p.server, s, 100, msg));

    // Past the cap the call gives up and the splitter says why.
    CByteDataSplitter small(10, 8);
    // The line is longer than the cap of 8 and has no terminator, so the call ends through the
    // overflow and not through its 5000 ms.
    p.client.SendString("a very long line without end");
    EXPECT_FALSE(CIpSocket::ReceiveMessage(p.server, small, 5000, msg));
    EXPECT_TRUE(small.IsOverflowed());
}
