// Loopback send throughput through the plib sockets (plain TCP and TLS),
// beside the same transfer with raw POSIX calls and with openssl
// s_server/s_client and straight on the OpenSSL API. Prints MB/s medians
// and each figure's ratio to its reference. Run it through run.sh (keys,
// core pinning); not a test.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "platform/net/SslSocket.h"

using namespace plib;

namespace {

using Clock = std::chrono::steady_clock;

// Times bulk transfers over loopback by several routes and prints each one's median. Each route
// sets up its own connection, sends the same number of bytes and answers MB/s, or 0 when something
// failed. main runs the raw socket and raw OpenSSL routes ahead of the rows compared with them,
// because their medians are the references that Row divides by. The TLS rows need a certificate
// and a key and are skipped without them.
struct Options {
    size_t bytes = 512u << 20;
    int runs = 5;
    std::string cert, key;
    bool openssl = true;
};

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Takes a copy because it sorts. For an even number of runs it gives the upper of the two middle
// values: with 4 runs, the third smallest.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A connected pair of plib sockets over 127.0.0.1.
bool PlibPair(CIpSocket& client, CIpSocket& server)
{
    CIpSocket listener;
    // Port 0 lets the system choose a free one, which is read back on the next line.
    if (!listener.Listen(CInetAddress(TString("127.0.0.1"), 0))) return false;
    int port = listener.GetLocalAddress().GetPort();
    // Connecting before accepting works on one thread, since the system completes the connection
    // while it waits in the listener's queue.
    if (!client.Connect(CInetAddress(TString("127.0.0.1"), port))) return false;
    if (!CInetSocket::WaitReady(listener, 1, 5000)) return false;
    listener.Accept(server);
    return server.IsValid();
}

// Sender on its own thread, receiver here; MB/s from start to the last byte.
double Transfer(CInetSocket& sender, CInetSocket& receiver, size_t bytes)
{
    std::vector<uint8_t> block(1 << 20, 'x');
    auto start = Clock::now();
    // The sender needs its own thread: once the socket buffers are full it blocks until somebody
    // reads, and on one thread nobody would.
    std::thread t([&] {
        for (size_t sent = 0; sent < bytes; sent += block.size())
            if (!sender.SendBytes(block.data(), std::min(block.size(), bytes - sent))) return;
    });
    size_t got = 0;
    std::vector<uint8_t> in;
    while (got < bytes && receiver.Receive(in, 10000)) got += in.size();
    auto end = Clock::now();
    // Joined after the end time was taken, so winding up the thread is not part of the figure.
    t.join();
    // An incomplete transfer counts as 0 and not as a rate over fewer bytes.
    if (got < bytes) return 0;
    // Sizes are given in MiB but rates in units of 10^6 bytes: 512 MiB in one second shows as
    // 536.9 MB/s.
    return static_cast<double>(bytes) / 1e6 / Seconds(start, end);
}

double RawPosix(size_t bytes)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port was left at 0, and getsockname writes the chosen one into the same address that
    // connect uses below.
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 0;
    int s = accept(l, nullptr, nullptr);
    close(l);
    std::vector<char> block(1 << 20, 'x');
    auto start = Clock::now();
    std::thread t([&] {
        size_t sent = 0;
        while (sent < bytes) {
            // MSG_NOSIGNAL makes a broken connection an error return here; without it a signal
            // would end the whole process. send may take less than it was offered, so the count
            // goes by its result.
            ssize_t n = send(c, block.data(), std::min(block.size(), bytes - sent), MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    });
    size_t got = 0;
    std::vector<char> in(65536);
    while (got < bytes) {
        ssize_t n = recv(s, in.data(), in.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    auto end = Clock::now();
    t.join();
    close(c);
    close(s);
    return got < bytes ? 0 : static_cast<double>(bytes) / 1e6 / Seconds(start, end);
}

// A buffer size of 0 leaves the socket's own default, which is what the default rows measure.
double PlibPlain(size_t bytes, int sendBuffer)
{
    CIpSocket client, server;
    if (!PlibPair(client, server)) return 0;
    if (sendBuffer) CInetSocket::SetSendBufferSize(client, sendBuffer);
    return Transfer(client, server, bytes);
}

double PlibTls(size_t bytes, const Options& o, int sendBuffer, std::string* cipher)
{
    CIpSocket client, server;
    if (!PlibPair(client, server)) return 0;
    if (sendBuffer) CInetSocket::SetSendBufferSize(client, sendBuffer);
    CSslSocket tlsServer, tlsClient;
    bool serverOk = false;
    // Each side of a handshake waits for the other, so the server's runs on a thread. Its result
    // is read after the join and therefore needs no lock.
    std::thread t([&] { serverOk = tlsServer.ServerHandshake(server, TString(o.key), TString(o.cert)); });
    // The client is given the fingerprint of the same certificate file that the server presents.
    tlsClient.SetPinnedFingerprints({CSslSocket::GetFileFingerprint(TString(o.cert))});
    bool clientOk = tlsClient.ClientHandshake(client);
    t.join();
    if (!serverOk || !clientOk) return 0;
    if (cipher) *cipher = tlsClient.GetPeerInfo().protocol + " " + tlsClient.GetPeerInfo().cipher;
    return Transfer(tlsClient, tlsServer, bytes);
}

// The same TLS transfer straight on the OpenSSL API: the layer's reference.
double RawOpenssl(size_t bytes, const Options& o, std::string* cipher)
{
    CIpSocket client, server;
    if (!PlibPair(client, server)) return 0;
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate_chain_file(sctx, o.cert.c_str());
    SSL_CTX_use_PrivateKey_file(sctx, o.key.c_str(), SSL_FILETYPE_PEM);
    SSL* s = SSL_new(sctx);
    SSL* c = SSL_new(cctx);
    // OpenSSL gets just the descriptor, so the data goes past the plib send and receive code.
    // SSL_free does not close a descriptor set this way; the socket objects still own them.
    SSL_set_fd(s, server.GetHandle());
    SSL_set_fd(c, client.GetHandle());
    std::thread hs([&] { SSL_accept(s); });
    bool ok = SSL_connect(c) == 1;
    hs.join();
    double result = 0;
    if (ok) {
        if (cipher) *cipher = std::string(SSL_get_version(c)) + " " + SSL_get_cipher_name(c);
        std::vector<char> block(1 << 20, 'x');
        auto start = Clock::now();
        std::thread t([&] {
            for (size_t sent = 0; sent < bytes;) {
                int n = SSL_write(c, block.data(), static_cast<int>(std::min(block.size(), bytes - sent)));
                if (n <= 0) return;
                sent += static_cast<size_t>(n);
            }
        });
        size_t got = 0;
        std::vector<char> in(65536);
        while (got < bytes) {
            int n = SSL_read(s, in.data(), static_cast<int>(in.size()));
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        auto end = Clock::now();
        t.join();
        if (got >= bytes) result = static_cast<double>(bytes) / 1e6 / Seconds(start, end);
    }
    SSL_free(s);
    SSL_free(c);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    return result;
}

// True once something listens on 127.0.0.1:port (our own bind is refused).
bool SomeoneListens(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets the bind succeed over remains of finished connections. On Linux a socket that is
    // listening still refuses it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Trying to bind instead of connecting matters: a test connection would use up the one
    // connection the server accepts before it ends.
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

// s_client reads the bytes from a pipe and sends them; s_server writes what
// it receives to /dev/null and ends after the one connection. Its standard
// input is a pipe held open until then: it ends its connection when its
// input ends.
double OpensslPair(size_t bytes, const Options& o)
{
    int port;
    {
        // The probe finds a free port and closes at the end of the block, which leaves the port to
        // the server.
        CIpSocket probe;
        probe.Listen(CInetAddress(TString("127.0.0.1"), 0));
        port = probe.GetLocalAddress().GetPort();
    }
    std::string p = std::to_string(port);
    // With exec the shell is replaced by openssl, so the exit status collected below is the
    // server's own.
    std::string server = "exec openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" + p + " -cert '" + o.cert +
                         "' -key '" + o.key + "' > /dev/null 2>&1";
    int fds[2];
    if (pipe(fds) != 0) return 0;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", server.c_str(), static_cast<char*>(nullptr));
        // Reached if the shell could not be started. _exit skips the parent's exit handlers and
        // does not print its buffered output a second time.
        _exit(127);
    }
    close(fds[0]);
    // Waits at most 500 * 10 ms = 5 seconds for the server.
    for (int i = 0; i < 500 && !SomeoneListens(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The quiet option makes s_client go on after its input ends; the next option undoes that, so
    // it finishes once the bytes are sent.
    std::string client = "head -c " + std::to_string(bytes) +
                         " /dev/zero | openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:" + p +
                         " > /dev/null 2>&1";
    // The time includes starting the client and its handshake, which the other rows leave out, so
    // small sizes put this row at a disadvantage.
    auto start = Clock::now();
    int rc = std::system(client.c_str());
    int status = -1;
    waitpid(pid, &status, 0);  // it ends after its one connection, having read everything
    auto end = Clock::now();
    close(fds[1]);
    int src = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return rc == 0 && src == 0 ? static_cast<double>(bytes) / 1e6 / Seconds(start, end) : 0;
}

// Failed runs stay in as 0: with five runs, three failures make the median 0.
double Measure(int runs, const std::function<double()>& f)
{
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) v.push_back(f());
    return Median(v);
}

void Row(const char* name, double mbs, double reference, const char* refName)
{
    std::printf("%-44s %9.1f MB/s", name, mbs);
    // Reference rows pass 0 and so show no ratio; a failed measurement shows none either.
    if (reference > 0 && mbs > 0) std::printf("   %5.2fx of %s", mbs / reference, refName);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument and moves the loop past it. At the end of the line it gives
        // an empty string, which the number options read as 0.
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--bytes")
            o.bytes = std::strtoull(next().c_str(), nullptr, 10) << 20;
        else if (a == "--runs")
            o.runs = std::max(1, std::atoi(next().c_str()));
        else if (a == "--cert")
            o.cert = next();
        else if (a == "--key")
            o.key = next();
        else if (a == "--no-openssl")
            o.openssl = false;
        else {
            std::fprintf(stderr, "usage: %s [--bytes MiB] [--runs n] --cert pem --key pem [--no-openssl]\n", argv[0]);
            return 2;
        }
    }
    std::printf("loopback, %zu MiB per run, median of %d runs\n\n", o.bytes >> 20, o.runs);
    double raw = Measure(o.runs, [&] { return RawPosix(o.bytes); });
    Row("raw POSIX send/recv (1 MiB writes)", raw, 0, "");
    Row("plib CIpSocket (default 4 KiB send buffer)", Measure(o.runs, [&] { return PlibPlain(o.bytes, 0); }), raw,
        "raw");
    Row("plib CIpSocket (send buffer 4 MiB)", Measure(o.runs, [&] { return PlibPlain(o.bytes, 4 << 20); }), raw,
        "raw");
    if (o.cert.empty() || o.key.empty()) {
        std::printf("\n(no --cert/--key: TLS rows skipped)\n");
        return 0;
    }
    std::string cipher;
    // The cipher printed at the end is noted here, from the runs on the OpenSSL API; the plib rows
    // pass no place for theirs.
    double api = Measure(o.runs, [&] { return RawOpenssl(o.bytes, o, &cipher); });
    Row("OpenSSL API SSL_write/SSL_read (1 MiB writes)", api, 0, "");
    if (o.openssl) Row("openssl s_client -> s_server", Measure(o.runs, [&] { return OpensslPair(o.bytes, o); }), api, "API");
    Row("plib CSslSocket (default 4 KiB send buffer)", Measure(o.runs, [&] { return PlibTls(o.bytes, o, 0, nullptr); }),
        api, "API");
    Row("plib CSslSocket (send buffer 4 MiB)", Measure(o.runs, [&] { return PlibTls(o.bytes, o, 4 << 20, nullptr); }),
        api, "API");
    std::printf("\nTLS: %s\n", cipher.c_str());
    return 0;
}
