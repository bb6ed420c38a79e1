// The proxy negotiation: message bytes and reply handling against a scripted
// proxy on a socket pair (whole replies and byte by byte), then the real
// proxies: `ssh -N -D` (SOCKS4, 4a and 5), dante-server (SOCKS5 with user
// name and password) and tinyproxy (HTTP CONNECT with Basic).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sftp_client/ProxyNegotiator.h"
#include "sftp_client/ProxyPassword.h"
#include "sftp_client/tests/LoopbackPeers.h"

namespace {

using SFTP::ProxyNegotiator;
using P = ProxyNegotiator;

// ORs the flag into the flags already set, so none of them is lost. The scripted tests play proxy
// and client on one thread, so a read that blocked here would wait for a reply that the same
// thread has yet to send.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Takes numbers rather than a string literal because the messages are full of zero bytes, at which
// a literal turned into a std::string would end. Values above 127, such as 255, become the single
// byte with the same bits.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// High byte first, as the SOCKS messages carry a port: 2222 is 0x08AE and gives the bytes 8 and
// 174.
std::string Port(int port) { return Bytes({port >> 8, port & 0xff}); }

// A stored proxy password as the client keeps it.
SFTP::ProxyNegotiator::Decipher Stored(const std::string& plain)
{
    // The returned routine is called after this local object is gone, so it must not depend on it.
    SFTP::StoredProxyPassword p;
    p.Set(plain);
    return p.Routine();
}

// Everything the other end of the pair holds now.
std::string Drain(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        // MSG_DONTWAIT lets this work on the proxy's end too, which is left in blocking mode. An
        // empty socket, a closed peer and an error all end the loop alike, so an empty result only
        // says that no bytes were there to read.
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// One round of the dialogue: the negotiator writes first, then the proxy answers.
struct Exchange {
    std::string sent;   // what the negotiator must have written
    // An empty reply makes RunScript end the proxy's sending side instead, so the negotiator reads
    // an end of stream.
    std::string reply;  // what the proxy answers
};

// One row of the table. The message, code and context are compared only when the case must fail,
// the leftover only when it must connect. An empty script means that the very first step has to
// fail with nothing written.
struct ScriptCase {
    const char* name;
    uint32_t type;
    HostAddress target;
    std::string user;
    // The one-byte text "\x01" is a marker that RunScript replaces by a password of 256
    // characters, since a plain pointer cannot own a string built at run time.
    const char* password;  // null: none stored
    std::vector<Exchange> script;
    bool connected;
    std::string message;  // failure: the exact message
    uint32_t code;
    std::string context;
    std::string leftover;  // bytes the owner still finds in the socket
};

// Builds texts around 255, the largest length one byte can hold. 255 must pass, while a length cut
// to one byte would turn 256 into 0 and 300 into 44.
std::string Long(size_t n, char c = 'h') { return std::string(n, c); }

// Builds the table that RunScript plays. A row lists the proxy type, target, user and password,
// then the rounds, and after them the expected outcome in the order of the fields of ScriptCase.
std::vector<ScriptCase> Cases()
{
    HostAddress ip(0x7f000001u, 22);
    HostAddress name(std::string("example.test"), 2222);
    std::string nameBytes = "example.test";
    std::string ipBytes = Bytes({127, 0, 0, 1});
    std::string socks5Ok = Bytes({5, 0, 0, 1, 10, 0, 0, 9}) + Port(4000);
    // A refused connect request is expected to report the proxy's own number (91, 5, 407), while
    // faults the negotiator finds itself carry an E_ value. Several SOCKS5 failure replies stop
    // after five bytes, as in 5, 5, 0, 1, 0, so those rows pass only if the refusal is reported
    // without waiting for the rest of the address and the port. In the named SOCKS5 row the
    // request carries type 3 and length 12, the size of "example.test".
    return {
        {"socks4 numeric", P::kSocks4, ip, "", nullptr,
         {{Bytes({4, 1}) + Port(22) + ipBytes + Bytes({0}), Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "SSH-2.0-x\r\n"}},
         true, "", 0, "", "SSH-2.0-x\r\n"},
        {"socks4a sends the host name after the empty user id", P::kSocks4, name, "", nullptr,
         {{Bytes({4, 1}) + Port(2222) + Bytes({0, 0, 0, 1, 0}) + nameBytes + Bytes({0}), Bytes({0, 91, 0, 0, 0, 0, 0, 0})}},
         false, "SOCKS4 connect request failed: Request rejected or failed", 91, "SOCKS4 connect request", ""},
        {"socks4 identd reply", P::kSocks4, ip, "", nullptr,
         {{Bytes({4, 1}) + Port(22) + ipBytes + Bytes({0}), Bytes({0, 92, 0, 0, 0, 0, 0, 0})}},
         false, "SOCKS4 connect request failed: Request rejected because SOCKS server cannot connect to identd on the client",
         92, "SOCKS4 connect request", ""},
        {"socks4 bad version", P::kSocks4, ip, "", nullptr,
         {{Bytes({4, 1}) + Port(22) + ipBytes + Bytes({0}), Bytes({4, 90, 0, 0, 0, 0, 0, 0})}},
         false, "SOCKS4 reply has unrecognized version (4)", P::E_NOTIMPL_, "Reading SOCKS4 reply version", ""},
        {"socks4a host with a zero byte", P::kSocks4, HostAddress(std::string("good.test\0evil", 14), 22), "", nullptr, {},
         false, "SOCKS4 target host name holds a zero byte", P::E_INVALIDARG_, "SOCKS4 connect request", ""},
        {"socks5 host name without authentication", P::kSocks5, name, "", nullptr,
         {{Bytes({5, 1, 0}), Bytes({5, 0})},
          {Bytes({5, 1, 0, 3, 12}) + nameBytes + Port(2222), socks5Ok + "SSH-2.0-y\r\n"}},
         true, "", 0, "", "SSH-2.0-y\r\n"},
        {"socks5 user name and password, bound host name", P::kSocks5, ip, "user", "secret",
         {{Bytes({5, 2, 0, 2}), Bytes({5, 2})},
          {Bytes({1, 4}) + "user" + Bytes({6}) + "secret", Bytes({1, 0})},
          {Bytes({5, 1, 0, 1}) + ipBytes + Port(22), Bytes({5, 0, 0, 3, 5}) + "bound" + Port(1080)}},
         true, "", 0, "", ""},
        {"socks5 proxy accepts without authentication although a user is set", P::kSocks5, ip, "user", "secret",
         {{Bytes({5, 2, 0, 2}), Bytes({5, 0})},
          {Bytes({5, 1, 0, 1}) + ipBytes + Port(22), Bytes({5, 0, 0, 4}) + std::string(16, '\1') + Port(1)}},
         true, "", 0, "", ""},
        {"socks5 wrong password", P::kSocks5, ip, "user", "wrong",
         {{Bytes({5, 2, 0, 2}), Bytes({5, 2})}, {Bytes({1, 4}) + "user" + Bytes({5}) + "wrong", Bytes({1, 1})}},
         false, "SOCKS5 proxy authentication failed with code 1", P::E_FAIL_, "Authenticating to SOCKS5 proxy server", ""},
        {"socks5 auth reply version", P::kSocks5, ip, "user", "pw",
         {{Bytes({5, 2, 0, 2}), Bytes({5, 2})}, {Bytes({1, 4}) + "user" + Bytes({2}) + "pw", Bytes({5, 0})}},
         false, "SOCKS5 auth reply has unrecognized version (5)", P::E_NOTIMPL_, "Reading SOCKS5 auth reply version", ""},
        {"socks5 user without a stored password", P::kSocks5, ip, "user", nullptr,
         {{Bytes({5, 2, 0, 2}), Bytes({5, 2})}},
         false, "Authentication is being used and no proxy password has been specified", P::E_FAIL_,
         "Authenticating to SOCKS server", ""},
        {"socks5 server demands a user name we lack", P::kSocks5, ip, "", nullptr, {{Bytes({5, 1, 0}), Bytes({5, 2})}},
         false, "SOCKS5 method negotiation failed - server demands username-password, but we don't have a username",
         P::E_UNEXPECTED_, "SOCKS5 method negotiation", ""},
        {"socks5 no acceptable method", P::kSocks5, ip, "", nullptr, {{Bytes({5, 1, 0}), Bytes({5, 255})}},
         false, "SOCKS5 method negotiation failed - no matching authentication method", P::E_FAIL_,
         "SOCKS5 method negotiation", ""},
        {"socks5 unknown method", P::kSocks5, ip, "", nullptr, {{Bytes({5, 1, 0}), Bytes({5, 0x80})}},
         false, "SOCKS5 method negotiation failed - unrecognized method presented by server", P::E_NOTIMPL_,
         "SOCKS5 method negotiation", ""},
        {"socks5 method reply version", P::kSocks5, ip, "", nullptr, {{Bytes({5, 1, 0}), Bytes({4, 0})}},
         false, "SOCKS5 reply has unrecognized version (4)", P::E_NOTIMPL_, "Reading SOCKS5 reply version", ""},
        {"socks5 connection refused", P::kSocks5, ip, "", nullptr,
         {{Bytes({5, 1, 0}), Bytes({5, 0})}, {Bytes({5, 1, 0, 1}) + ipBytes + Port(22), Bytes({5, 5, 0, 1, 0})}},
         false, "SOCKS5 connect request failed: Connection refused", 5, "SOCKS5 connect request", ""},
        {"socks5 unknown reply code", P::kSocks5, ip, "", nullptr,
         {{Bytes({5, 1, 0}), Bytes({5, 0})}, {Bytes({5, 1, 0, 1}) + ipBytes + Port(22), Bytes({5, 9, 0, 1, 0})}},
         false, "SOCKS5 connect request failed: unrecognized reply code", 9, "SOCKS5 connect request", ""},
        {"socks5 connect reply version", P::kSocks5, ip, "", nullptr,
         {{Bytes({5, 1, 0}), Bytes({5, 0})}, {Bytes({5, 1, 0, 1}) + ipBytes + Port(22), Bytes({1, 0, 0, 1, 0})}},
         false, "SOCKS5 connect reply has unrecognized version (1)", P::E_NOTIMPL_, "Reading SOCKS5 connect reply version",
         ""},
        {"socks5 bound address type", P::kSocks5, ip, "", nullptr,
         {{Bytes({5, 1, 0}), Bytes({5, 0})}, {Bytes({5, 1, 0, 1}) + ipBytes + Port(22), Bytes({5, 0, 0, 7, 0})}},
         false, "SOCKS5 connect reply has unrecognized address type (7)", P::E_NOTIMPL_,
         "Reading address type in SOCKS5 connect reply", ""},
        // Cut to one length byte these would reach another host or send
        // other credentials: refused before a byte goes out.
        {"socks5 host name over 255 bytes", P::kSocks5, HostAddress(Long(300), 22), "", nullptr, {},
         false, "SOCKS5 target host name is longer than 255 bytes", P::E_INVALIDARG_, "SOCKS5 connect request", ""},
        {"socks5 host name of 255 bytes", P::kSocks5, HostAddress(Long(255), 22), "", nullptr,
         {{Bytes({5, 1, 0}), Bytes({5, 0})}, {Bytes({5, 1, 0, 3, 255}) + Long(255) + Port(22), socks5Ok}},
         true, "", 0, "", ""},
        {"socks5 user name over 255 bytes", P::kSocks5, ip, Long(256, 'u'), "pw", {},
         false, "SOCKS5 user name is longer than 255 bytes", P::E_INVALIDARG_, "Authenticating to SOCKS server", ""},
        {"socks5 password over 255 bytes", P::kSocks5, ip, "user", "\x01",  // replaced below
         {{Bytes({5, 2, 0, 2}), Bytes({5, 2})}},
         false, "SOCKS5 proxy password is longer than 255 bytes", P::E_INVALIDARG_, "Authenticating to SOCKS server", ""},
        {"http numeric target", P::kHttpConnect, ip, "", nullptr,
         {{"CONNECT 127.0.0.1:22 HTTP/1.0\r\n\r\n", "HTTP/1.1 200\r\n\r\nSSH-2.0-z\r\n"}}, true, "", 0, "", "SSH-2.0-z\r\n"},
        {"http basic credentials and headers", P::kHttpConnect, name, "user", "secret",
         {{"CONNECT example.test:2222 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n",
           "HTTP/1.0 200 Connection established\r\nVia: test\r\nX-Bare: a\nb\r\n\r\n"}},
         true, "", 0, "", ""},
        {"http 407", P::kHttpConnect, ip, "user", "wrong",
         {{"CONNECT 127.0.0.1:22 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjp3cm9uZw==\r\n\r\n",
           "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"}},
         false, "HTTP CONNECT request failed: status 407, reason: Proxy Authentication Required", 407,
         "HTTP CONNECT request", ""},
        {"http status without reason", P::kHttpConnect, ip, "", nullptr,
         {{"CONNECT 127.0.0.1:22 HTTP/1.0\r\n\r\n", "HTTP/1.1 502\r\n\r\n"}},
         false, "HTTP CONNECT request failed: status 502", 502, "HTTP CONNECT request", ""},
        {"http reason with controls is escaped", P::kHttpConnect, ip, "", nullptr,
         {{"CONNECT 127.0.0.1:22 HTTP/1.0\r\n\r\n", "HTTP/1.1 403 No\x1b[2J\\ \xff\r\n\r\n"}},
         false, "HTTP CONNECT request failed: status 403, reason: No\\x1B[2J\\x5C \\xFF", 403, "HTTP CONNECT request", ""},
        {"http/2.0", P::kHttpConnect, ip, "", nullptr,
         {{"CONNECT 127.0.0.1:22 HTTP/1.0\r\n\r\n", "HTTP/2.0 200 OK\r\n\r\n"}},
         false, "Invalid HTTP response: unrecognized HTTP protocol version", P::E_FAIL_, "Reading HTTP response", ""},
        {"http short status line", P::kHttpConnect, ip, "", nullptr,
         {{"CONNECT 127.0.0.1:22 HTTP/1.0\r\n\r\n", "HTTP/1.1 20\r\n"}},
         false, "Invalid HTTP response: status line too short", P::E_FAIL_, "Reading HTTP response", ""},
        {"http protocol name", P::kHttpConnect, ip, "", nullptr,
         {{"CONNECT 127.0.0.1:22 HTTP/1.0\r\n\r\n", "HTTX/1.1 200 OK\r\n"}},
         false, "Invalid HTTP response: unrecognized protocol name", P::E_FAIL_, "Reading HTTP response", ""},
        {"http status not numeric", P::kHttpConnect, ip, "", nullptr,
         {{"CONNECT 127.0.0.1:22 HTTP/1.0\r\n\r\n", "HTTP/1.1 2x0 OK\r\n"}},
         false, "Invalid HTTP response: status code not numeric", P::E_FAIL_, "Reading HTTP response", ""},
        {"http character after status", P::kHttpConnect, ip, "", nullptr,
         {{"CONNECT 127.0.0.1:22 HTTP/1.0\r\n\r\n", "HTTP/1.1 200-OK\r\n"}},
         false, "Invalid HTTP response: status code followed by unexpected character", P::E_FAIL_, "Reading HTTP response",
         ""},
        {"http header line without end", P::kHttpConnect, ip, "", nullptr,
         {{"CONNECT 127.0.0.1:22 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nX: " + Long(P::kMaxHttpLine, 'x')}},
         false, "Invalid HTTP response: line too long", P::E_FAIL_, "Reading HTTP response", ""},
        {"http host with a line break", P::kHttpConnect, HostAddress(std::string("a.test\r\nX-Evil: 1"), 22), "", nullptr,
         {}, false, "HTTP CONNECT target host name is empty or holds blanks or control characters", P::E_INVALIDARG_,
         "Composing HTTP CONNECT request", ""},
        {"http host with a blank", P::kHttpConnect, HostAddress(std::string("a.test b"), 22), "", nullptr, {}, false,
         "HTTP CONNECT target host name is empty or holds blanks or control characters", P::E_INVALIDARG_,
         "Composing HTTP CONNECT request", ""},
        {"proxy closes the connection", P::kSocks5, ip, "", nullptr, {{Bytes({5, 1, 0}), std::string()}}, false,
         "Proxy server closed the connection during negotiation", P::E_FAIL_, "Reading proxy reply", ""},
        {"unknown proxy type", 7, ip, "", nullptr, {}, false, "Invalid or unsupported proxy type at PS_ACTOUTPUT",
         P::E_INVALIDARG_, "Checking proxy type at PS_ACTOUTPUT", ""},
    };
}

// Plays the proxy by hand on the same thread: step the negotiator, compare what it wrote, send the
// reply, and step again. A case with two rounds takes three steps: the first writes the greeting,
// the second reads the method reply and writes the request, the last reads the connect reply. A
// failed ASSERT leaves only this function, so the other cases still run.
void RunScript(ScriptCase c, bool byteByByte)
{
    // All cases run inside one test, so a failure needs the name of the case and the way the reply
    // was cut to be traceable.
    SCOPED_TRACE(std::string(c.name) + (byteByByte ? " (byte by byte)" : ""));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int client = pair[0], proxy = pair[1];
    SetNonBlocking(client);
    P::Decipher password;
    // Without a stored password the routine stays default-constructed, which differs from a
    // routine that yields an empty password. The marker from the table becomes 256 characters
    // here, one more than a length byte can express.
    if (c.password) password = Stored(std::string(c.password) == "\x01" ? Long(256, 'p') : c.password);
    ProxyNegotiator n(c.type, c.target, c.user, password);

    // Set when the negotiation finishes before the last byte of a reply; no further round may then
    // expect it to be in progress.
    bool ended = false;
    for (size_t i = 0; i < c.script.size() && !ended; ++i) {
        // For every round after the first, this step also reads the reply sent at the end of the
        // round before, so a wrong verdict on that reply shows up here under the next step number.
        ASSERT_EQ(n.Process(client), P::kInProgress) << "step " << i << ": " << n.GetErrorMessage();
        // The comparison is exact, so a message sent too early, such as a connect request before
        // the method reply, fails just as a missing one does.
        EXPECT_EQ(Drain(proxy), c.script[i].sent) << "step " << i;
        const std::string& reply = c.script[i].reply;
        if (reply.empty()) {
            // Closes only the sending direction: the negotiator sees the end of the stream, while
            // the proxy's end can still be drained afterwards to show that nothing more was
            // written.
            shutdown(proxy, SHUT_WR);
        } else if (byteByByte) {
            // Every byte but the last leaves it waiting, unless the reply
            // carries more than the negotiation reads (bytes for the owner,
            // or a failure found early): the rest then goes at once.
            size_t k = 0;
            // Stops before the last byte, which is sent below without a step of its own; the next
            // round or the final step reads it. A reply of one byte would skip this loop
            // altogether.
            for (; k + 1 < reply.size(); ++k) {
                ASSERT_EQ(send(proxy, &reply[k], 1, 0), 1);
                if (n.Process(client) != P::kInProgress) break;
            }
            // True only if the loop was left early. In the first SOCKS4 case the eight-byte reply
            // is complete at k = 7, and the eleven bytes of "SSH-2.0-x" and its line end are still
            // to be sent.
            if (k + 1 < reply.size()) {
                // Ending early is legitimate only in the last round; anywhere else the negotiator
                // gave up or connected with part of the dialogue still to come.
                ASSERT_EQ(i + 1, c.script.size()) << "ended at byte " << k << ": " << n.GetErrorMessage();
                ended = true;
                // Byte k has gone out already, so the remainder starts after it.
                ++k;
            }
            ASSERT_EQ(send(proxy, reply.data() + k, reply.size() - k, 0), static_cast<ssize_t>(reply.size() - k));
        } else {
            ASSERT_EQ(send(proxy, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
        }
    }
    // With an empty script this is the first step. If the loop above saw the end already, its
    // result was not kept, and this call relies on a finished negotiation giving the same result
    // again.
    P::Result r = n.Process(client);
    if (c.connected) {
        EXPECT_EQ(r, P::kConnected) << n.GetErrorMessage();
        // Shows that the negotiator stopped exactly at the end of its reply: bytes it had read too
        // far would be missing here, and the owner would lose the start of the server's greeting.
        EXPECT_EQ(Drain(client), c.leftover);
    } else {
        EXPECT_EQ(r, P::kFailed);
        EXPECT_EQ(n.GetErrorMessage(), c.message);
        EXPECT_EQ(n.GetErrorCode(), c.code);
        EXPECT_EQ(n.GetErrorContext(), c.context);
        // Nothing more was written after the failure (or before it, where
        // the script is empty).
        EXPECT_EQ(Drain(proxy), "");
    }
    // A finished negotiation stays finished and waits on nothing.
    EXPECT_EQ(n.Process(client), r);
    SSH::WaitObjectContainer w;
    n.GetWaitObjects(w, client);
    EXPECT_TRUE(w.Entries().empty());
    close(client);
    close(proxy);
}

// Whole replies show that nothing beyond the negotiation is consumed; single bytes show that it
// can pause at any point of a reply and resume. Each run has its own negotiator and socket pair,
// so no state passes between them.
TEST(ProxyNegotiator, ScriptedProxyRepliesWholeAndByteByByte)
{
    for (const ScriptCase& c : Cases()) {
        RunScript(c, false);
        RunScript(c, true);
    }
}

// The two types need the password at different moments. SOCKS5 needs it only after the proxy has
// chosen the user name and password method, so its first step succeeds; HTTP puts the credentials
// in its first request and must fail at once.
TEST(ProxyNegotiator, PasswordThatCannotBeDeciphered)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    SetNonBlocking(pair[0]);
    for (uint32_t type : {P::kSocks5, P::kHttpConnect}) {
        // A stored form that was tampered with fails its integrity check.
        SFTP::StoredProxyPassword stored;
        stored.Set("secret");
        std::string broken = stored.Stored();
        // Flips the lowest bit of the last character, so the stored form keeps its length and
        // differs in a single bit.
        broken[broken.size() - 1] ^= 1;
        P::Decipher routine = [broken](std::string& plain, std::string& error) {
            return SFTP::StoredProxyPassword::Decipher(broken, plain, error);
        };
        ProxyNegotiator n(type, HostAddress(0x7f000001u, 22), "user", routine);
        if (type == P::kSocks5) {
            ASSERT_EQ(n.Process(pair[0]), P::kInProgress);
            Drain(pair[1]);
            // Version 5 and method 2, user name and password, which makes the next step ask for
            // the password.
            send(pair[1], "\x05\x02", 2, 0);
        }
        EXPECT_EQ(n.Process(pair[0]), P::kFailed);
        EXPECT_EQ(n.GetErrorMessage(),
                  "Proxy password decryption failed: CryptBlock::SetPlainFromCrypt(): Integrity check failed");
        EXPECT_EQ(n.GetErrorContext(), "Decrypting proxy password");
        // No request or partial credentials may go out once deciphering has failed. The empty
        // socket also matters for the next pass, which uses the same pair.
        EXPECT_EQ(Drain(pair[1]), "");
    }
    close(pair[0]);
    close(pair[1]);
}

// Checks what the owner asks of a negotiator besides its result: what to wait for while a reply is
// due, and which address the proxy bound.
TEST(ProxyNegotiator, BoundAddressAndWaitObjects)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    SetNonBlocking(pair[0]);
    ProxyNegotiator n(P::kSocks5, HostAddress(0x7f000001u, 22), "");
    ASSERT_EQ(n.Process(pair[0]), P::kInProgress);
    SSH::WaitObjectContainer w;
    n.GetWaitObjects(w, pair[0]);
    // The greeting has been written in full, so the only thing left to wait for is the reply.
    ASSERT_EQ(w.Entries().size(), 1u);
    EXPECT_EQ(w.Entries()[0].events, SSH::WaitObjectContainer::kRead);
    EXPECT_EQ(w.Entries()[0].label, "ConnectingSocket::GetWaitObjects() - proxy receive");
    Drain(pair[1]);
    // Both replies arrive together, so a single step must read the method reply, write the connect
    // request and go on to the second reply without returning in between. The last two bytes are
    // the port: 0x1f90 is 8080.
    std::string replies = Bytes({5, 0}) + Bytes({5, 0, 0, 1, 10, 1, 2, 3, 0x1f, 0x90});
    send(pair[1], replies.data(), replies.size(), 0);
    ASSERT_EQ(n.Process(pair[0]), P::kConnected) << n.GetErrorMessage();
    EXPECT_EQ(n.GetBoundAddress().kind, HostAddress::kIp4);
    EXPECT_EQ(n.GetBoundAddress().bytes, (std::vector<unsigned char>{10, 1, 2, 3}));
    EXPECT_EQ(n.GetBoundAddress().port, 8080);
    close(pair[0]);
    close(pair[1]);
}

// ---------------------------------------------------------------------------
// Over TCP

int ConnectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Connects while the socket is still blocking, so success or refusal is known on return and no
    // pending connect has to be followed up.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    // From here on a step must return when no data is there; blocked in a read, Drive could not
    // notice the time limit. The caller owns the descriptor and closes it.
    SetNonBlocking(fd);
    return fd;
}

// Runs the negotiation the way the connection's loop does: one step, then
// a wait on what the step asks for.
P::Result Drive(ProxyNegotiator& n, int fd)
{
    // The clock matters here, unlike in RunScript, which never waits and does without this call.
    n.Start();
    for (;;) {
        P::Result r = n.Process(fd);
        if (r != P::kInProgress) return r;
        SSH::WaitObjectContainer w;
        n.GetWaitObjects(w, fd);
        // The wait is bounded by the time left. If the proxy stays silent, it ends without an
        // event, and the next step reports the timeout and ends the loop.
        w.Wait(n.RemainingMs());
    }
}

// Reads one line from the tunnel.
std::string ReadLine(int fd)
{
    std::string line;
    // Returns whatever has come so far on a timeout, a close or an error, and may return bytes
    // after the line end, since a read takes up to 256. Callers therefore compare only the
    // beginning.
    while (line.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The socket is non-blocking, so a read without this wait would fail at once if the line
        // had not arrived yet. The limit of five seconds applies to each wait, not to the whole
        // line.
        if (poll(&p, 1, 5000) <= 0) break;
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    return line;
}

// A target behind the proxies: greets every connection with one line.
class BannerServer {
public:
    BannerServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the system picks a free one, and getsockname reads it
        // back below.
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_fd, 16);
        socklen_t len = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // Started last, when the socket already listens and the port is known. A client that
        // connects before the first accept waits in the backlog.
        m_thread = std::thread([this] {
            for (;;) {
                int c = accept(m_fd, nullptr, nullptr);
                // This is how the thread ends: the destructor shuts the listener down and accept
                // fails.
                if (c < 0) return;
                // The number differs with each connection, so tests compare only the text before
                // it.
                std::string banner = "SSH-2.0-Banner " + std::to_string(++m_count) + "\r\n";
                // MSG_NOSIGNAL turns a write to a connection the peer has dropped into an error;
                // otherwise SIGPIPE would end the whole test program.
                send(c, banner.data(), banner.size(), MSG_NOSIGNAL);
                shutdown(c, SHUT_WR);
                close(c);
            }
        });
    }
    ~BannerServer()
    {
        // On Linux, closing a descriptor does not wake a thread blocked in accept on it, but
        // shutting the listener down does. Without this line the join below could wait forever.
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    int Port() const { return m_port; }

private:
    int m_fd, m_port;
    std::atomic<int> m_count{0};
    std::thread m_thread;
};

struct Through {
    std::string result;  // "ok: " + first line of the target, or the failure
};

// Makes one complete attempt and returns success and failure alike as text, so a test needs one
// comparison and a mismatch prints the actual reason. The target's line is read through the same
// socket, which proves that the tunnel leads to the target and not merely that the proxy said yes.
std::string Tunnel(int proxyPort, uint32_t type, const HostAddress& target, const std::string& user = "",
                   P::Decipher password = P::Decipher())
{
    int fd = ConnectLoopback(proxyPort);
    if (fd < 0) return "no connection to the proxy";
    ProxyNegotiator n(type, target, user, password);
    P::Result r = Drive(n, fd);
    std::string out = r == P::kConnected ? "ok: " + ReadLine(fd) : n.GetErrorMessage();
    close(fd);
    return out;
}

TEST(ProxyPeers, SshDynamicForwardSocks4And5)
{
    peers::Sshd sshd;
    if (!sshd.Ready()) GTEST_SKIP() << sshd.Why();
    // Keeps a reference to sshd, so it must be declared after it; it is then also destroyed first.
    peers::SshSocksProxy proxy(sshd);
    if (!proxy.Ready()) GTEST_SKIP() << proxy.Why();
    BannerServer target;
    // Host names go to the proxy, which resolves them itself.
    struct {
        uint32_t type;
        HostAddress address;
    } cases[] = {
        {P::kSocks5, HostAddress(0x7f000001u, static_cast<uint32_t>(target.Port()))},
        {P::kSocks5, HostAddress(std::string("localhost"), static_cast<uint32_t>(target.Port()))},
        {P::kSocks4, HostAddress(0x7f000001u, static_cast<uint32_t>(target.Port()))},
        {P::kSocks4, HostAddress(std::string("localhost"), static_cast<uint32_t>(target.Port()))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.address.AddressText());
        // 19 is the length of "ok: " (4) plus "SSH-2.0-Banner " (15), which leaves out the
        // connection number. A shorter failure text is returned whole by substr and shows up in
        // the mismatch.
        EXPECT_EQ(Tunnel(proxy.Port(), c.type, c.address).substr(0, 19), "ok: SSH-2.0-Banner ");
    }
    // OpenSSH answers a target it cannot reach by closing the connection:
    // an error at once, not a wait for the time limit.
    int closed = peers::FreePort();
    for (uint32_t type : {P::kSocks4, P::kSocks5})
        EXPECT_EQ(Tunnel(proxy.Port(), type, HostAddress(0x7f000001u, static_cast<uint32_t>(closed))),
                  "Proxy server closed the connection during negotiation");
}

TEST(ProxyPeers, DanteUserNameAndPassword)
{
    // Declared before the proxy, so the account exists when the daemon starts and is removed only
    // after the daemon is gone.
    peers::TestUser user;
    if (!user.Ready()) GTEST_SKIP() << user.Why();
    peers::DanteProxy proxy;
    if (!proxy.Ready()) GTEST_SKIP() << proxy.Why();
    BannerServer target;
    HostAddress address(0x7f000001u, static_cast<uint32_t>(target.Port()));
    EXPECT_EQ(Tunnel(proxy.Port(), P::kSocks5, address, user.Name(), Stored(user.Password())).substr(0, 19),
              "ok: SSH-2.0-Banner ")
        << proxy.Output();
    // The right password with one character added, so only the password can be the cause of the
    // refusal.
    std::string refused = Tunnel(proxy.Port(), P::kSocks5, address, user.Name(), Stored(user.Password() + "x"));
    const std::string prefix = "SOCKS5 proxy authentication failed with code ";
    // Must be an ASSERT: if the text were shorter than the prefix, the substr below would throw
    // instead of reporting a failure. The number itself is the proxy's choice, so it is only
    // required to differ from 0, the code for success.
    ASSERT_EQ(refused.substr(0, prefix.size()), prefix);
    EXPECT_NE(refused.substr(prefix.size()), "0");
    // The proxy insists on its method: no user name, no tunnel.
    EXPECT_EQ(Tunnel(proxy.Port(), P::kSocks5, address),
              "SOCKS5 method negotiation failed - no matching authentication method");
}

TEST(ProxyPeers, TinyproxyConnect)
{
    // Declared outside the inner block because both proxies use it; the open proxy ends with that
    // block, before the guarded one starts.
    BannerServer target;
    HostAddress address(0x7f000001u, static_cast<uint32_t>(target.Port()));
    {
        peers::TinyProxy open;
        if (!open.Ready()) GTEST_SKIP() << open.Why();
        EXPECT_EQ(Tunnel(open.Port(), P::kHttpConnect, address).substr(0, 19), "ok: SSH-2.0-Banner ");
        EXPECT_EQ(Tunnel(open.Port(), P::kHttpConnect, HostAddress(std::string("localhost"), address.GetPort()))
                      .substr(0, 19),
                  "ok: SSH-2.0-Banner ");
    }
    peers::TinyProxy guarded("proxyuser", "proxy-pass");
    // No skip here: the open proxy has just run, so tinyproxy is installed and a failure to start
    // is a real one.
    ASSERT_TRUE(guarded.Ready()) << guarded.Why();
    EXPECT_EQ(Tunnel(guarded.Port(), P::kHttpConnect, address, "proxyuser", Stored("proxy-pass")).substr(0, 19),
              "ok: SSH-2.0-Banner ");
    // tinyproxy asks for credentials with 407 and refuses wrong ones with 401.
    EXPECT_EQ(Tunnel(guarded.Port(), P::kHttpConnect, address, "proxyuser"),
              "HTTP CONNECT request failed: status 407, reason: Proxy Authentication Required");
    EXPECT_EQ(Tunnel(guarded.Port(), P::kHttpConnect, address, "proxyuser", Stored("not-it")),
              "HTTP CONNECT request failed: status 401, reason: Unauthorized");
}

TEST(ProxyPeers, SilentProxyTimesOut)
{
    // A listener whose backlog takes the connection but that never reads.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // The system completes connections up to the backlog without an accept. None is ever accepted,
    // so each may keep its place in the queue, and 4 leaves room for the three types tried below.
    listen(listener, 4);
    socklen_t len = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    for (uint32_t type : {P::kSocks4, P::kSocks5, P::kHttpConnect}) {
        int fd = ConnectLoopback(ntohs(a.sin_port));
        ASSERT_GE(fd, 0);
        ProxyNegotiator n(type, HostAddress(0x7f000001u, 22), "");
        // Set before Drive starts the negotiation. The first message still goes out, since the
        // system buffers it though nobody reads; then the wait runs out and the next step fails.
        // Three types at 300 ms keep the test to about a second.
        n.SetTimeLimit(300);
        EXPECT_EQ(Drive(n, fd), P::kFailed);
        EXPECT_EQ(n.GetErrorMessage(), "Connection attempt timed out while negotiating with proxy server");
        EXPECT_EQ(n.GetErrorContext(), "Timeout check");
        EXPECT_EQ(n.GetErrorCode(), P::E_FAIL_);
        close(fd);
    }
    close(listener);
}

}  // namespace
