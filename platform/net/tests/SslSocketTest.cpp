/*
 * Runs the TLS socket against the openssl command-line tool and against itself, over loopback
 * connections. The fixture creates one key pair and certificate for the whole suite, and the tests
 * read these files as server identity, trust anchor or pin. In each test a plain TCP connection is
 * made first and then handed to a handshake, which takes it over once the key and certificate
 * files have loaded. The peer runs in another thread or process because both sides must take part
 * in a handshake at the same time.
 */
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "platform/net/SslSocket.h"
#include "platform/net/tests/NetTestUtil.h"

using namespace plib;
using nettest::Bytes;
using nettest::Shell;
using nettest::Text;

namespace {

// One RSA key pair per run: PKCS#8 as openssl req writes it, the same key in
// the traditional form, and a CRLF copy; the certificate names localhost and
// 127.0.0.1.
class NetTls : public ::testing::Test {
protected:
    // Runs once for the suite, as making an RSA key is slow. The commands are chained with &&, so
    // the first that fails gives a non-zero status, and the assertion prints the tool's output.
    static void SetUpTestSuite()
    {
        dir = new nettest::TempDir;
        auto r = Shell("cd " + dir->path +
                     " && openssl req -x509 -newkey rsa:2048 -nodes -keyout pkcs8.pem -out cert.pem -days 2"
                     " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                     " && openssl rsa -in pkcs8.pem -traditional -out rsa.pem"
                     " && sed 's/$/\\r/' pkcs8.pem > pkcs8crlf.pem && sed 's/$/\\r/' cert.pem > certcrlf.pem");
        ASSERT_EQ(0, r.status) << r.output;
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    // Usable only between SetUpTestSuite and TearDownTestSuite, as it dereferences the shared
    // folder pointer.
    static std::string F(const char* name) { return dir->File(name); }
    static nettest::TempDir* dir;
};
nettest::TempDir* NetTls::dir = nullptr;

struct Listener {
    CIpSocket socket;
    int port = 0;
    Listener()
    {
        EXPECT_TRUE(socket.Listen(CInetAddress(TString("127.0.0.1"), 0)));
        port = socket.GetLocalAddress().GetPort();
    }
    bool AcceptOne(CIpSocket& out)
    {
        // The limit of 20 s makes a client that never connects fail the test instead of blocking
        // Accept.
        if (!CInetSocket::WaitReady(socket, 1, 20000)) return false;
        socket.Accept(out);
        return out.IsValid();
    }
};

// Collects blocks until at least the wanted number of bytes is there or a receive fails through a
// close or after 10 s. Asking for one byte more than expected therefore reads up to the peer's
// close.
std::string Receive(CInetSocket& s, size_t atLeast)
{
    std::string got;
    std::vector<uint8_t> block;
    while (got.size() < atLeast && s.Receive(block, 10000)) got += Text(block);
    return got;
}

// Reserves an ephemeral port number for a peer that cannot report its own.
int FreePort()
{
    // The listener lives only as long as this call, which leaves the number to the openssl server
    // started next. That server needs time to start, so the callers repeat Connect until it
    // answers.
    Listener l;
    return l.port;
}

}  // namespace

TEST_F(NetTls, OpensslClientHandshakesWithEveryKeyForm)
{
    struct Case {
        const char* key;
        const char* cert;
    } cases[] = {{"pkcs8.pem", "cert.pem"}, {"rsa.pem", "cert.pem"}, {"pkcs8crlf.pem", "certcrlf.pem"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Listener l;
        // The shell call blocks until openssl ends, hence the second thread. The future is
        // declared after the listener, so on an early exit its destructor waits for the client
        // before the listener goes; "timeout 20" bounds that wait.
        auto client = std::async(std::launch::async, [&] {
            return Shell("echo ping | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(l.port) +
                       " -quiet");
        });
        CIpSocket plain;
        ASSERT_TRUE(l.AcceptOne(plain));
        CSslSocket tls;
        // The key file comes first, the certificate second.
        ASSERT_TRUE(tls.ServerHandshake(plain, TString(F(c.key)), TString(F(c.cert))));
        // A successful handshake moves the connection into the TLS socket and leaves the plain one
        // without it.
        EXPECT_FALSE(plain.IsValid());
        EXPECT_TRUE(tls.IsValid());
        EXPECT_EQ("ping\n", Receive(tls, 5));
        EXPECT_TRUE(tls.SendString("pong\n"));
        // Closing comes before client.get() because openssl keeps reading until the server ends
        // the connection. The second Close must do nothing.
        tls.Close();
        tls.Close();
        auto r = client.get();
        EXPECT_NE(std::string::npos, r.output.find("pong")) << r.output;
    }
}

TEST_F(NetTls, ServerRefusesTls11AndClosesTheConnection)
{
    Listener l;
    auto client = std::async(std::launch::async, [&] {
        // Security level 0 lets the openssl client offer TLS 1.1 at all. Otherwise it could give
        // up by itself and the server's refusal would go untested.
        return Shell("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(l.port) +
                   " -tls1_1 -cipher DEFAULT@SECLEVEL=0 < /dev/null");
    });
    CIpSocket plain;
    ASSERT_TRUE(l.AcceptOne(plain));
    CSslSocket tls;
    EXPECT_FALSE(tls.ServerHandshake(plain, TString(F("pkcs8.pem")), TString(F("cert.pem"))));
    // Once the handshake has begun, its failure closes the connection too, unlike a key or
    // certificate file that does not load.
    EXPECT_FALSE(plain.IsValid());
    auto r = client.get();
    EXPECT_NE(0, r.status);
    // The text comes from the alert, so the server must have told the client the reason before
    // closing.
    EXPECT_NE(std::string::npos, r.output.find("protocol version")) << r.output;
}

TEST_F(NetTls, UnloadableFilesFailBeforeTheHandshake)
{
    Listener l;
    CIpSocket client, plain;
    // No second thread is needed: no handshake starts here, and the TCP connection completes in
    // the listener's queue.
    ASSERT_TRUE(client.Connect(CInetAddress(TString("127.0.0.1"), l.port)));
    ASSERT_TRUE(l.AcceptOne(plain));
    CSslSocket tls;
    EXPECT_FALSE(tls.ServerHandshake(plain, TString(F("pkcs8.pem")), TString(F("missing.pem"))));
    // The certificate file stands in the key's place and holds no private key, so loading has to
    // fail.
    EXPECT_FALSE(tls.ServerHandshake(plain, TString(F("cert.pem")), TString(F("cert.pem"))));  // no key
    // The plain socket still owns the connection and can answer in clear.
    ASSERT_TRUE(plain.IsValid());
    EXPECT_TRUE(plain.SendString("431 no TLS\r\n"));
    EXPECT_EQ("431 no TLS\r\n", Receive(client, 12));
}

TEST_F(NetTls, ClientRefusesSelfSignedServerUnlessPinned)
{
    int port = FreePort();
    auto server = std::async(std::launch::async, [&] {
        // "-naccept 2" ends the server after two connections, the refused one and the pinned one,
        // and "-rev" makes it answer each line reversed.
        return Shell("timeout 30 openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                   F("cert.pem") + " -key " + F("pkcs8.pem") + " -naccept 2 -rev < /dev/null");
    });
    auto connect = [&](CIpSocket& plain) {
        // 200 tries at 50 ms apart give the server about 10 s to start listening.
        for (int i = 0; i < 200; ++i) {
            if (plain.Connect(CInetAddress(TString("127.0.0.1"), port))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    std::string fingerprint = CSslSocket::GetFileFingerprint(TString(F("cert.pem")));
    // A SHA-256 hash has 32 bytes: 64 hex digits and 31 colons make 95 characters.
    ASSERT_EQ(95u, fingerprint.size());

    CIpSocket first;
    ASSERT_TRUE(connect(first));
    CSslSocket refused;
    EXPECT_FALSE(refused.ClientHandshake(first));
    EXPECT_FALSE(first.IsValid());
    // The peer's details stay readable after a refused handshake, so a caller can show the
    // certificate and pin it for a second attempt, as done below.
    const CTlsPeerInfo& info = refused.GetPeerInfo();
    EXPECT_FALSE(info.chainVerified);
    EXPECT_FALSE(info.pinned);
    // The certificate signs itself and no trust file is set, so the chain already fails at the
    // server's own certificate, depth zero.
    EXPECT_EQ(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, info.verifyResult);
    EXPECT_FALSE(info.verifyError.empty());
    EXPECT_EQ(fingerprint, info.sha256Fingerprint);
    EXPECT_NE(std::string::npos, info.subject.find("CN=localhost"));

    // The user accepted it: pinned by fingerprint (any case, no colons).
    std::string pin;
    // Turns the 95 characters into 64 lower-case digits, which shows that pins are compared
    // without regard to case or colons.
    for (char ch : fingerprint)
        if (ch != ':') pin.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    CIpSocket second;
    ASSERT_TRUE(connect(second));
    CSslSocket pinned;
    // Pins have to be set before ClientHandshake, since that is where they decide whether the
    // server is accepted.
    pinned.SetPinnedFingerprints({pin});
    ASSERT_TRUE(pinned.ClientHandshake(second));
    EXPECT_TRUE(pinned.GetPeerInfo().pinned);
    EXPECT_TRUE(pinned.SendString("abc\n"));
    EXPECT_EQ("cba\n", Receive(pinned, 4));
    pinned.Close();
    // The server has now had both its connections and ends by itself; its time-out of 30 s covers
    // the case that it does not.
    server.get();
}

TEST_F(NetTls, ClientVerifiesChainAndHostName)
{
    struct Case {
        const char* expectedHost;  // empty: the host connected to
        bool accepted;
        long verifyResult;
    } cases[] = {{"", true, X509_V_OK}, {"localhost", true, X509_V_OK},
                 {"other.example", false, X509_V_ERR_HOSTNAME_MISMATCH}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedHost);
        Listener l;
        auto server = std::async(std::launch::async, [&] {
            CIpSocket plain;
            if (!l.AcceptOne(plain)) return std::string("no connection");
            CSslSocket tls;
            // The empty text stands for a failed handshake, while a connection that never came has
            // its own text, so the two cannot be mistaken for each other.
            if (!tls.ServerHandshake(plain, TString(F("rsa.pem")), TString(F("cert.pem")))) return std::string();
            std::string got = Receive(tls, 5);
            tls.SendString("world");
            return got;
        });
        CIpSocket plain;
        ASSERT_TRUE(plain.Connect(CInetAddress(TString("127.0.0.1"), l.port)));
        CSslSocket tls;
        tls.SetTrustFile(TString(F("cert.pem")));
        if (*c.expectedHost) tls.SetExpectedHost(TString(c.expectedHost));
        EXPECT_EQ(c.accepted, tls.ClientHandshake(plain));
        // The result is kept for refused servers as well and gives the exact reason, here a host
        // name mismatch.
        EXPECT_EQ(c.verifyResult, tls.GetPeerInfo().verifyResult);
        if (c.accepted) {
            EXPECT_TRUE(tls.GetPeerInfo().chainVerified);
            EXPECT_TRUE(tls.SendString("hello"));
            EXPECT_EQ("world", Receive(tls, 5));
            EXPECT_EQ("hello", server.get());
        } else {
            // When the client refuses the name, the server's handshake has to fail too, and no
            // application data gets through.
            EXPECT_EQ("", server.get());
        }
    }
}

TEST_F(NetTls, SplitPemFileHandlesEveryKeyForm)
{
    std::string cert = nettest::ReadFile(F("cert.pem"));
    struct Case {
        const char* key;
        const char* certFile;
    } cases[] = {{"rsa.pem", "cert.pem"}, {"pkcs8.pem", "cert.pem"}, {"pkcs8crlf.pem", "certcrlf.pem"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string key = nettest::ReadFile(F(c.key));
        std::string certText = nettest::ReadFile(F(c.certFile));
        // The key stands before the certificate in the joined file. The splitter has to find both
        // by content and write them to separate files, certificate path first.
        nettest::WriteFile(F("combined.pem"), key + certText);
        ASSERT_TRUE(CSslSocket::SplitPemFile(TString(F("combined.pem")), TString(F("out.cert")), TString(F("out.key"))));
        // Both parts must come out byte for byte, including the carriage returns of the CRLF copy.
        EXPECT_EQ(key, nettest::ReadFile(F("out.key")));
        EXPECT_EQ(certText, nettest::ReadFile(F("out.cert")));
        struct stat st;
        ASSERT_EQ(0, stat(F("out.key").c_str(), &st));
        // Only the owner may read or write the private key; the mask drops the file type bits from
        // the mode.
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }
    // A certificate without a key makes the split fail, and so does an input file that does not
    // exist.
    nettest::WriteFile(F("nokey.pem"), cert);
    EXPECT_FALSE(CSslSocket::SplitPemFile(TString(F("nokey.pem")), TString(F("a")), TString(F("b"))));
    EXPECT_FALSE(SplitCertificateAndKey(TString(F("absent.pem")), TString(F("a")), TString(F("b"))));
}

TEST_F(NetTls, UploadThenCloseWithoutReadingLosesNothing)
{
    // A client that sends and closes at once, never reading: nothing the
    // server sent after the handshake may be left unread on its side (that
    // would make it reset the connection and cut the upload short).
    Listener l;
    std::string upload(2 << 20, 'u');
    std::thread client([&] {
        CIpSocket plain;
        ASSERT_TRUE(plain.Connect(CInetAddress(TString("127.0.0.1"), l.port)));
        CSslSocket tls;
        tls.SetTrustFile(TString(F("cert.pem")));
        ASSERT_TRUE(tls.ClientHandshake(plain));
        EXPECT_TRUE(tls.SendString(upload));
        tls.Close();
    });
    CIpSocket plain;
    ASSERT_TRUE(l.AcceptOne(plain));
    CSslSocket tls;
    ASSERT_TRUE(tls.ServerHandshake(plain, TString(F("pkcs8.pem")), TString(F("cert.pem"))));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the client finish and close first
    // Asking for one byte more than was sent reads on until the close, so both a short upload and
    // surplus data would show in the size.
    EXPECT_EQ(upload.size(), Receive(tls, upload.size() + 1).size());
    client.join();
}

TEST_F(NetTls, ClientUploadToATicketSendingServerArrivesWhole)
{
    // openssl s_server (TLS 1.3) sends session tickets after the handshake;
    // our client only sends, then closes: the server must get every byte.
    int port = FreePort();
    std::string upload(4 << 20, 'q');
    nettest::TempDir out;
    // Its input is our pipe, held open until the upload is done.
    std::string cmd = "exec openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" + std::to_string(port) +
                      " -cert " + F("cert.pem") + " -key " + F("pkcs8.pem") + " > " + out.File("got") + " 2>/dev/null";
    nettest::OpenInputChild server(cmd);
    ASSERT_GT(server.pid, 0);
    CIpSocket plain;
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
        connected = plain.Connect(CInetAddress(TString("127.0.0.1"), port));
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(connected);
    CSslSocket tls;
    tls.SetTrustFile(TString(F("cert.pem")));
    ASSERT_TRUE(tls.ClientHandshake(plain));
    // Tickets left unread in the client's receive buffer would make the later close reset the
    // connection, and a reset can discard upload data that the server has not read yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the tickets arrive
    EXPECT_TRUE(tls.SendString(upload));
    tls.Close();
    // The output file is complete only once the server has ended, so its exit is awaited before
    // the size is read.
    EXPECT_EQ(0, server.Wait(30000));
    EXPECT_EQ(upload.size(), nettest::ReadFile(out.File("got")).size());
}
