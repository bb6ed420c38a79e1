#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "runtime/Exceptions.h"
#include "ssh/HostResolve.h"
#include "ssh/ListeningSocket.h"
#include "ssh/PathUtils.h"

namespace {

struct NormCase {
    const char* base;
    const char* path;
    bool ok;
    const char* file;  // Normalise result
    const char* dir;   // NormaliseDir result
};

class SshPlatformPathNormalisation : public ::testing::TestWithParam<NormCase> {};

TEST_P(SshPlatformPathNormalisation, BothStringClasses) {
    const NormCase& c = GetParam();
    utf8string out("untouched"), dirOut("untouched");
    EXPECT_EQ(SSH::Normalise(utf8string(c.base), utf8string(c.path), out), c.ok);
    EXPECT_EQ(SSH::NormaliseDir(utf8string(c.base), utf8string(c.path), dirOut), c.ok);
    if (!c.ok) {
        EXPECT_EQ(std::string(out), "untouched");
        return;
    }
    EXPECT_EQ(std::string(out), c.file);
    EXPECT_EQ(std::string(dirOut), c.dir);
    ucs2string wide;
    ASSERT_TRUE(SSH::Normalise(ucs2string(utf8string(c.base)), ucs2string(utf8string(c.path)), wide));
    EXPECT_EQ(wide.ToUtf8(), c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SshPlatformPathNormalisation,
    ::testing::Values(NormCase{"/home/user/", "a/./b//c/../d", true, "/home/user/a/b/d", "/home/user/a/b/d/"},
                      NormCase{"/home/", "/../x", true, "/x", "/x/"},
                      NormCase{"/home/user/", "", true, "/home/user/", "/home/user/"},
                      NormCase{"/", "/", true, "/", "/"},
                      NormCase{"/", "/a", true, "/a", "/a/"},
                      NormCase{"/", "/a/b/", true, "/a/b", "/a/b/"},
                      NormCase{"/a/", "..", true, "/", "/"},
                      NormCase{"/a/", "../../..", true, "/", "/"},
                      NormCase{"/a/", ".", true, "/a", "/a/"},
                      NormCase{"/a", "b", true, "/a/b", "/a/b/"},
                      NormCase{"relative/", "x", false, "", ""},
                      NormCase{"", "x", false, "", ""}));

TEST(SshPlatformPathNormalisation, NulIsMalformed) {
    ucs2string out(u"untouched");
    EXPECT_FALSE(SSH::Normalise(ucs2string(u"/"), ucs2string(std::u16string(u"a\0b", 3)), out));
    EXPECT_EQ(out, ucs2string(u"untouched"));
}

TEST(SshPlatformMessages, Prefixes) {
    EXPECT_EQ(SSH::report_error("x", false), "[Error] x");
    EXPECT_EQ(SSH::report_warning("x", false), "[Warning] x");
    EXPECT_EQ(SSH::report_info("x", false), "[Info] x");
    EXPECT_EQ(SSH::report_error("x", true), "x");
}

TEST(SshPlatformListener, AcceptsLoopbackConnection) {
    SSH::ListeningSocket listener;
    listener.SetBindAddress(HostAddress(0x7F000001u, 0));
    listener.StartListening();
    ASSERT_TRUE(listener.IsListening());
    EXPECT_STREQ(SSH::CreateTcpSocketMethod(), "socket");
    uint32_t port = listener.GetLocalAddress().GetPort();
    ASSERT_NE(port, 0u);

    try {
        SSH::SOCKET none;
        HostAddress peer;
        listener.Accept(none, peer);
        FAIL() << "accepted without a connection";
    } catch (const SystemError& e) {
        EXPECT_EQ(e.GetErrorCode(), 10035u);
    }
    EXPECT_THROW(listener.StartListening(), AException);

    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);

    SSH::WaitObjectContainer wait;
    listener.GetWaitObjects(wait, "test");
    ASSERT_EQ(wait.Entries().size(), 1u);
    EXPECT_EQ(wait.Entries()[0].label, "ListeningSocket::GetWaitObjects()");
    ASSERT_TRUE(wait.Wait(10000));

    SSH::SOCKET accepted = SSH::INVALID_SOCKET;
    HostAddress peer;
    listener.Accept(accepted, peer);
    ASSERT_NE(accepted, SSH::INVALID_SOCKET);
    EXPECT_EQ(peer.Ip4Text(), "127.0.0.1");
    ASSERT_EQ(write(client, "SSH", 3), 3);
    char buf[3];
    ASSERT_EQ(read(accepted, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "SSH");
    close(accepted);
    close(client);

    listener.Reset();
    EXPECT_FALSE(listener.IsListening());
    wait.Clear();
    listener.GetWaitObjects(wait, "test");
    EXPECT_TRUE(wait.Entries().empty());
}

TEST(SshPlatformListener, BindConflictIsSocketError) {
    SSH::ListeningSocket a, b;
    a.SetBindAddress(HostAddress(0x7F000001u, 0));
    a.StartListening();
    b.SetBindAddress(HostAddress(0x7F000001u, a.GetLocalAddress().GetPort()));
    try {
        b.StartListening();
        FAIL() << "second bind succeeded";
    } catch (const SSH::SocketErr& e) {
        EXPECT_EQ(e.GetErrorCode(), 10048);
        EXPECT_STREQ(e.what(), "Socket: bind operation failed with error 10048");
    }
    EXPECT_FALSE(b.IsListening());
}

// Holds the lookup back until the test lets it go.
class GatedResolve : public SSH::ResolveHostName {
public:
    std::atomic<bool> gate{true};

protected:
    void Run() override {
        while (!gate.load()) std::this_thread::yield();
        SSH::ResolveHostName::Run();
    }
};

TEST(SshPlatformResolver, ResultsOnlyAfterTheThread) {
    auto* r = new ThreadFinal<GatedResolve>();
    r->AddRef();
    r->gate = false;
    r->SetHost("localhost");
    r->Start();
    try {
        r->GetAddresses();
        ADD_FAILURE() << "read while running";
    } catch (const ThreadErr& e) {
        EXPECT_STREQ(e.what(), "ResolveHostName::GetAddresses(): thread is running");
    }
    EXPECT_THROW(r->SetHost("x"), ThreadErr);
    r->gate = true;
    ASSERT_TRUE(r->WaitDone(30000));
    ASSERT_TRUE(r->Succeeded()) << r->GetErrorDesc();
    auto addrs = r->GetAddresses();
    ASSERT_FALSE(addrs.empty());
    EXPECT_EQ(addrs[0][0], 127);
    r->Release();
}

TEST(SshPlatformResolver, UnknownNameReportsHostNotFound) {
    auto* r = new ThreadFinal<SSH::ResolveHostName>();
    r->AddRef();
    r->SetHost("no-such-host.invalid");
    r->Start();
    ASSERT_TRUE(r->WaitDone(30000));
    EXPECT_FALSE(r->Succeeded());
    EXPECT_EQ(r->GetErrorCode(), 11001);
    EXPECT_EQ(r->GetErrorDesc(), "getaddrinfo() failed: Windows error 11001: Name or service not known.");
    r->Release();
}

}  // namespace
