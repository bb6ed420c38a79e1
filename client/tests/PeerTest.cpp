// The FTP and FTPS clients against real servers: python3's pyftpdlib (plain,
// explicit TLS, throttled) and our own WexaFtpServer for MODE Z and XCRC.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "client/ClientEx.h"
#include "client/FtpsClient.h"
#include "platform/net/SslSocket.h"
#include "platform/proc/Process.h"

using Ftp::ErrorCode;
using plib::TString;

namespace {

// Compares file bodies without printing binary data on failure.
#define EXPECT_SAME_BODY(a, b)                                                              \
    do {                                                                                    \
        std::string x_ = (a), y_ = (b);                                                     \
        EXPECT_TRUE(x_ == y_) << "sizes " << x_.size() << " and " << y_.size() << " differ or bytes do"; \
    } while (0)

// A file that can't be opened gives an empty string, not an error, so a transfer that left no file
// shows up in a comparison as a size of 0.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The stream is a temporary and closes at the end of the
// statement, so the body is out of its buffer before a client or the server opens the file.
void WriteAll(const std::string& path, const std::string& body) { std::ofstream(path, std::ios::binary) << body; }

// The same size and seed give the same bytes on each run, so a failure can be repeated. The values
// cover the whole byte range, line ends and zeros included, so a transfer that converted text
// would change the body.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::string Python()
{
    // pyftpdlib comes as a Debian package, so the system interpreter has it.
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// The environment variable wins over the path compiled in, so a build tree that was moved can
// still find the peer script.
std::string SourceDir()
{
    const char* s = std::getenv("WEXA_SOURCE_DIR");
    return s ? s : std::string(WEXA_CLIENT_SOURCE_DIR) + "/..";
}

// One peer process serving a temporary folder.
class Peer {
public:
    // Blocks until the peer has printed its first line, has ended, or 600 waits have passed. A
    // peer that can't start doesn't throw: Ready() stays false and Why() holds the reason, which
    // START_PEER turns into a skipped test.
    explicit Peer(const std::string& kind)
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/client-peer-XXXXXX";
        m_root = mkdtemp(tmpl);
        // The client's files go in a sibling of the server's root, not inside it, so they never
        // turn up in a listing.
        m_work = m_root + "-local";
        std::filesystem::create_directories(m_work);
        std::vector<TString> args = {TString(Python()), TString(SourceDir() + "/client/tests/peer.py"), TString(kind),
                                     TString(m_root)};
        m_proc = std::make_unique<plib::CProcess>(args);
        m_proc->SetDestroyWait(20000);
        for (int i = 0; i < 600 && !m_ready; ++i) {
            m_proc->WaitForOutput(100, u"\n");
            // The text is rebuilt in each round and not appended to, so this relies on GetStdout
            // returning all the output so far. A line that arrives in two pieces is then parsed
            // when its end is there.
            std::vector<uint8_t> out = m_proc->GetStdout();
            std::string text(out.begin(), out.end());
            size_t nl = text.find('\n');
            if (nl == std::string::npos) {
                // A peer that ended without a full line won't print one later, so the wait stops
                // early and the fallback reason below is used.
                if (!m_proc->IsRunning()) break;
                continue;
            }
            // The line reads READY, the port, then the certificate path. With "READY 2121" alone,
            // m_port becomes 2121 and m_cert stays empty, which the destructor takes as no
            // certificate folder to remove.
            std::istringstream line(text.substr(0, nl));
            std::string word;
            line >> word;
            if (word == "READY") {
                line >> m_port >> m_cert;
                m_ready = true;
            } else {
                // Any other first word makes the whole line the reason for skipping, so the peer
                // script can say what it lacks.
                m_why = text.substr(0, nl);
                break;
            }
        }
        if (!m_ready && m_why.empty()) m_why = "the peer did not start: " + m_proc->TakeAllOutput();
    }
    // The order matters: the process object goes before the folders, because the server works in
    // them and they must outlast it.
    ~Peer()
    {
        m_proc->CloseInput();
        m_proc.reset();
        std::filesystem::remove_all(m_root);
        std::filesystem::remove_all(m_work);
        // The peer made its certificate and key in a folder of their own.
        if (!m_cert.empty()) std::filesystem::remove_all(std::filesystem::path(m_cert).parent_path());
    }
    bool Ready() const { return m_ready; }
    const std::string& Why() const { return m_why; }
    int Port() const { return m_port; }
    const std::string& Cert() const { return m_cert; }
    const std::string& Root() const { return m_root; }
    std::string Local(const std::string& name) const { return m_work + "/" + name; }
    plib::CInetAddress Address() const { return plib::CInetAddress(u"127.0.0.1", m_port); }
    // What the server logged so far (pyftpdlib logs to its standard error).
    std::string Log()
    {
        // TakeStderr hands over bytes that are then appended to m_log, so each call returns the
        // log from its start. A test can poll for one line and afterwards search for an earlier
        // one.
        m_proc->WaitForOutput(0);
        std::vector<uint8_t> err = m_proc->TakeStderr();
        m_log.append(err.begin(), err.end());
        return m_log;
    }

private:
    std::unique_ptr<plib::CProcess> m_proc;
    std::string m_root, m_work, m_cert, m_why, m_log;
    int m_port = 0;
    bool m_ready = false;
};

// Must stand at the top level of a test body: it declares a variable there, and GTEST_SKIP returns
// from the enclosing function. Declared first, the peer is destroyed last, after the clients that
// talk to it.
#define START_PEER(peer, kind)                                          \
    Peer peer(kind);                                                    \
    if (!peer.Ready()) GTEST_SKIP() << "peer " << kind << " unavailable: " << peer.Why()

// Records callbacks for the tests. A transfer started with Invoke reports while the test thread
// polls, so the mutex guards lines, lastDone and progress.
struct Events : Ftp::IClientHandler {
    std::mutex m;
    std::vector<std::string> lines;
    uint64_t lastDone = 0;
    int progress = 0;
    // Not guarded by the mutex, so it has to be set before a transfer starts. It may throw, which
    // is how a test aborts a transfer from inside the callback.
    std::function<void(uint64_t)> onProgress;
    void Add(const std::string& s)
    {
        std::lock_guard<std::mutex> l(m);
        lines.push_back(s);
    }
    void OnConnected(ErrorCode r, const plib::CInetAddress&, const TString&, const TString&) override
    {
        Add("connected " + std::to_string(r.Code));
    }
    void OnListFiles(ErrorCode r, const TString& f, const Ftp::FileList& rec) override
    {
        Add("list " + std::to_string(r.Code) + " " + f.ToNarrow() + " " + std::to_string(rec.size()));
    }
    // The inner block gives the mutex back before Add, which locks it again; std::mutex isn't
    // recursive, so holding it would hang. The hook also runs unlocked, so it may throw or use
    // this object. InProgress reports update the counters but add no line.
    void OnTransferProgress(ErrorCode r, bool, const TString&, const TString&, uint64_t done, uint64_t) override
    {
        {
            std::lock_guard<std::mutex> l(m);
            lastDone = done;
            ++progress;
        }
        if (r.Code != ErrorCode::InProgress) Add("transfer " + std::to_string(r.Code));
        if (onProgress && r.Code == ErrorCode::InProgress) onProgress(done);
    }
    void OnCustomCommand(ErrorCode r, const TString&) override
    {
        if (r.Code != ErrorCode::InProgress) Add("custom " + std::to_string(r.Code));
    }
};

// Collects a client's log lines.
struct LogCapture : plib::ILogEntryWriter {
    std::mutex m;
    std::string text;
    // The tests search for protocol lines such as "Client> PASS", so the writer asks for the
    // lowest level to get them.
    LogCapture() { m_minLevel = 0; }
    void WriteEntry(const plib::CLogEntry& e) override
    {
        std::lock_guard<std::mutex> l(m);
        text += e.text.ToNarrow() + "\n";
    }
    // Returns a copy made under the lock, so a test can search it while a client goes on logging.
    std::string Text()
    {
        std::lock_guard<std::mutex> l(m);
        return text;
    }
};

// The match is exact, case included. The pointer refers into the list and is valid until the list
// changes, so use it before the next ListFiles call that fills the same list.
const WIN32_FIND_DATAW* Find(const Ftp::FileList& list, const std::string& name)
{
    for (const auto& r : list)
        if (TString(r.cFileName).ToNarrow() == name) return &r;
    return nullptr;
}

// Builds the wrapper without connecting, so a test can set its handler, log writer or pinned
// fingerprints before it calls Connect. The type text decides the inner client: the tests cast it
// to CFtpClient for plain FTP and to CFtpsClient for the FTPS types.
std::shared_ptr<Ftp::CClientEx> MakeClient(const Peer& peer, const char16_t* type = u"Plain FTP",
                                           const char16_t* mode = u"Auto")
{
    Ftp::CConnectionInfo info;
    info.Name = u"peer";
    info.Type = type;
    info.Address = TString("127.0.0.1:" + std::to_string(peer.Port()));
    info.UserName = u"alice";
    info.Password = u"secret";
    info.DataConnectionMode = mode;
    return Ftp::CClientEx::CreateClient(info);
}

}  // namespace

TEST(FtpPeer, LoginListUploadDownloadAgainstPyftpdlib)
{
    START_PEER(peer, "plain");
    auto client = MakeClient(peer);
    auto events = boost::make_shared<Events>();
    client->SetHandler(events);
    auto log = std::make_shared<LogCapture>();
    client->GetLogger()->SetWriter(log);

    ASSERT_EQ(client->Connect(peer.Address(), u"alice", u"secret").Code, 0);
    // Both checks are needed: the first shows that the PASS line was logged at all, without which
    // the absence of the password would prove nothing.
    EXPECT_NE(log->Text().find("Client> PASS *******"), std::string::npos);
    EXPECT_EQ(log->Text().find("secret"), std::string::npos);
    auto ftp = std::dynamic_pointer_cast<Ftp::CFtpClient>(client->GetInnerClient());
    EXPECT_TRUE(ftp->HasFeature(u"utf8"));  // pyftpdlib announces UTF8

    // 716817 bytes: many blocks and a tail of 17, so a last partial block that got lost would
    // show.
    std::string body = RandomBytes(700 * 1024 + 17, 1);
    WriteAll(peer.Local("up.bin"), body);
    ErrorCode up = client->UploadFile(TString(peer.Local("up.bin")), u"/up.bin", 0);
    // A finished transfer reports EndOfFile, while other commands report 0 for success.
    EXPECT_EQ(up.Code, ErrorCode::EndOfFile) << up.GetText(true).ToNarrow();
    EXPECT_SAME_BODY(ReadAll(peer.Root() + "/up.bin"), body);

    std::filesystem::create_directory(peer.Root() + "/docs");
    WriteAll(peer.Root() + "/docs/name with blanks.txt", "abc");
    Ftp::FileList list;
    ASSERT_EQ(client->ListFiles(u"/", list).Code, 0);
    const WIN32_FIND_DATAW* file = Find(list, "up.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Ftp::FindDataSize(*file), body.size());
    EXPECT_EQ(file->dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(Find(list, "docs"), nullptr);
    EXPECT_EQ(Find(list, "docs")->dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_EQ(client->ListFiles(u"/docs", list).Code, 0);
    EXPECT_NE(Find(list, "name with blanks.txt"), nullptr);
    // The list still holds the entries of /docs here, so finding it empty afterwards shows that a
    // failed listing clears it.
    EXPECT_EQ(client->ListFiles(u"/no-such-folder", list).Code, ErrorCode::Error);
    EXPECT_TRUE(list.empty());

    ErrorCode down = client->DownloadFile(TString(peer.Local("down.bin")), u"/up.bin");
    EXPECT_EQ(down.Code, ErrorCode::EndOfFile) << down.GetText(true).ToNarrow();
    EXPECT_SAME_BODY(ReadAll(peer.Local("down.bin")), body);
    EXPECT_EQ(client->DownloadFile(TString(peer.Local("none.bin")), u"/none.bin").Code, ErrorCode::Error);

    WIN32_FIND_DATAW info;
    Ftp::FileList scratch;
    // The name on the server is in lower case, so this lookup succeeds only if it ignores case.
    // The size of 3 is that of "abc" and shows that the right entry came back.
    EXPECT_EQ(client->GetFileInfo(u"/docs/NAME WITH BLANKS.TXT", info, scratch).Code, 0);
    EXPECT_EQ(Ftp::FindDataSize(info), 3u);
}

TEST(FtpPeer, FolderCommandsRenameDeleteAndRawCommands)
{
    START_PEER(peer, "plain");
    auto client = MakeClient(peer);
    auto events = boost::make_shared<Events>();
    client->SetHandler(events);
    ASSERT_EQ(client->Connect(peer.Address(), u"alice", u"secret").Code, 0);

    EXPECT_EQ(client->MakeDirectories(u"/a/b/c").Code, 0);
    EXPECT_TRUE(std::filesystem::is_directory(peer.Root() + "/a/b/c"));
    EXPECT_EQ(client->CreateDirectory(u"/a").Code, ErrorCode::Error);  // exists
    WriteAll(peer.Root() + "/a/f.txt", "x");
    EXPECT_EQ(client->RenameFile(u"/a/f.txt", u"/a/g.txt").Code, 0);
    EXPECT_TRUE(std::filesystem::exists(peer.Root() + "/a/g.txt"));
    EXPECT_EQ(client->RenameFile(u"/a/missing", u"/a/h.txt").Code, ErrorCode::Error);
    EXPECT_EQ(client->DeleteFile(u"/a/g.txt").Code, 0);
    // The first delete removed the file, so the same call must now report the server's refusal.
    EXPECT_EQ(client->DeleteFile(u"/a/g.txt").Code, ErrorCode::Error);
    EXPECT_EQ(client->RemoveDirectory(u"/a/b/c").Code, 0);
    EXPECT_FALSE(std::filesystem::exists(peer.Root() + "/a/b/c"));

    TString cwd;
    // The folder is changed by a raw command on the inner client, and the wrapper must then report
    // the same folder. /a/b still exists, because only its child c was removed above.
    EXPECT_EQ(client->GetInnerClient()->SendCustomCommand(u"CWD /a/b").Code, 0);
    EXPECT_EQ(client->GetCurrentDirectory(cwd).Code, 0);
    EXPECT_EQ(cwd.ToNarrow(), "/a/b");

    // A multi-line reply is collected whole.
    ErrorCode stat = client->SendCustomCommand(u"STAT");
    EXPECT_EQ(stat.Code, 0);
    // The closing line and a line from the middle must both be in the message; a reader that
    // stopped at the first line would lose them.
    EXPECT_NE(stat.Message.ToNarrow().find("211 End of status"), std::string::npos);
    EXPECT_NE(stat.Message.ToNarrow().find("Logged in as: alice"), std::string::npos);
    ErrorCode bad = client->SendCustomCommand(u"NOSUCHVERB");
    EXPECT_EQ(bad.Code, ErrorCode::Error);
    EXPECT_EQ(bad.Message.ToNarrow().substr(0, 3), "500");
    EXPECT_EQ(client->SendCustomCommand(u"").Code, 0);  // nothing is sent
    // A normal reply here shows that the empty command before it left no reply pending or missing.
    EXPECT_EQ(client->SendCustomCommand(u"NOOP").Code, 0);
}

TEST(FtpPeer, LoginFailuresAndRefusedConnections)
{
    START_PEER(peer, "plain");
    auto client = MakeClient(peer);
    ErrorCode wrong = client->Connect(peer.Address(), u"alice", u"wrong");
    // A rejected password has a code of its own, apart from the plain Error that a refused
    // connection gives below.
    EXPECT_EQ(wrong.Code, ErrorCode::AccessDenied);
    EXPECT_NE(wrong.Message.ToNarrow().find("Authentication failed"), std::string::npos);

    // A port where nothing listens: bind one, close it, connect there.
    plib::CIpSocket probe;
    // Port 0 lets the system pick a free port. Its number has to be read before Close, while the
    // socket is still bound.
    ASSERT_TRUE(probe.Listen(plib::CInetAddress(u"127.0.0.1", 0)));
    int port = probe.GetLocalAddress().GetPort();
    probe.Close();
    Ftp::CFtpClient bare;
    ErrorCode refused = bare.Connect(plib::CInetAddress(u"127.0.0.1", port), u"a", u"b");
    EXPECT_EQ(refused.Code, ErrorCode::Error);
    EXPECT_NE(refused.Message.ToNarrow().find("[10061]"), std::string::npos);
}

TEST(FtpPeer, ResumedUploadAndDownloadInBothDataModes)
{
    START_PEER(peer, "plain");
    // Both passes use the same peer and the same file names. The partial files are written anew in
    // each pass, so the second doesn't start from the finished files of the first.
    for (const char16_t* mode : {u"Passive", u"Active"}) {
        SCOPED_TRACE(TString(mode).ToNarrow());
        auto client = MakeClient(peer, u"Plain FTP", mode);
        ASSERT_EQ(client->Connect(peer.Address(), u"alice", u"secret").Code, 0);
        std::string body = RandomBytes(300 * 1024 + 5, 2);
        WriteAll(peer.Local("r.bin"), body);
        // The server holds the first part: all ones asks for resume (pyftpdlib
        // has no XCRC, so the resume goes ahead unchecked).
        WriteAll(peer.Root() + "/r.bin", body.substr(0, 100000));
        // The body has 307205 bytes and the server holds 100000, which leaves 207205 to send.
        // Comparing the whole file afterwards would show a gap or an overlap at the join.
        ErrorCode up = client->UploadFile(TString(peer.Local("r.bin")), u"/r.bin", Ftp::kUnknownSize);
        EXPECT_EQ(up.Code, ErrorCode::EndOfFile) << up.GetText(true).ToNarrow();
        EXPECT_SAME_BODY(ReadAll(peer.Root() + "/r.bin"), body);
        // A remote file larger than the local one is replaced whole.
        WriteAll(peer.Local("small.bin"), "tiny");
        WriteAll(peer.Root() + "/small.bin", body);
        EXPECT_EQ(client->UploadFile(TString(peer.Local("small.bin")), u"/small.bin", Ftp::kUnknownSize).Code, 4);
        EXPECT_EQ(ReadAll(peer.Root() + "/small.bin"), "tiny");

        // The download call takes no offset: the length of the local file, 123456 here, is where
        // it can go on from.
        WriteAll(peer.Local("d.bin"), body.substr(0, 123456));
        ErrorCode down = client->DownloadFile(TString(peer.Local("d.bin")), u"/r.bin");
        EXPECT_EQ(down.Code, ErrorCode::EndOfFile) << down.GetText(true).ToNarrow();
        EXPECT_SAME_BODY(ReadAll(peer.Local("d.bin")), body);
        auto ftp = std::dynamic_pointer_cast<Ftp::CFtpClient>(client->GetInnerClient());
        // Comparing with a u16string compares the text; two char16_t pointers would compare
        // addresses. Active is 1 and passive is 0.
        EXPECT_EQ(ftp->GetDataConnectionMode(), mode == std::u16string(u"Active") ? 1 : 0);
    }
}

TEST(FtpPeer, AbortEndsARunningDownloadAsCancelled)
{
    START_PEER(peer, "throttled");  // 64 KB/s, so the transfer is still running
    // 4 MiB at 64 KB/s takes about 64 seconds, far longer than the first progress report needs.
    WriteAll(peer.Root() + "/big.bin", RandomBytes(4 * 1024 * 1024, 3));
    auto client = MakeClient(peer);
    auto events = boost::make_shared<Events>();
    // Waits for a first byte before throwing, so the abort hits a transfer under way and not its
    // start. The exception leaves through OnTransferProgress, which holds no lock at that point.
    events->onProgress = [](uint64_t done) {
        if (done > 0) throw Ftp::CAborted();
    };
    client->SetHandler(events);
    ASSERT_EQ(client->Connect(peer.Address(), u"alice", u"secret").Code, 0);
    EXPECT_EQ(client->DownloadFile(TString(peer.Local("big.bin")), u"/big.bin").Code, ErrorCode::Cancelled);
    EXPECT_LT(std::filesystem::file_size(peer.Local("big.bin")), 4u * 1024 * 1024);
    // The wrapper is stopped: later calls are cancelled without running.
    Ftp::FileList list;
    EXPECT_EQ(client->ListFiles(u"/", list).Code, ErrorCode::Cancelled);
}

TEST(FtpPeer, ReleasingAWrapperDuringADownloadCutsItShort)
{
    START_PEER(peer, "throttled");
    WriteAll(peer.Root() + "/big.bin", RandomBytes(4 * 1024 * 1024, 4));
    auto client = MakeClient(peer);
    auto events = boost::make_shared<Events>();
    client->SetHandler(events);
    ASSERT_EQ(client->Connect(peer.Address(), u"alice", u"secret").Code, 0);
    // Invoke starts the download without waiting for it, so this thread can go on to watch the
    // progress and let go of the wrapper in the middle.
    client->Invoke(plib::MakeInvokable<Ftp::IClient>(&Ftp::IClient::DownloadFile, client.get(),
                                                      TString(peer.Local("big.bin")), TString(u"/big.bin")));
    // Waits up to 30 seconds for the first data. Even then the throttled transfer, at about 64
    // seconds, is still running when the wrapper is released.
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard<std::mutex> l(events->m);
            if (events->lastDone > 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    client.reset();  // hands the wrapper to the clean-up thread
    // The clean-up thread destroys the client, which closes its session;
    // the server logs the transfer as not completed.
    bool closed = false;
    // Releasing the wrapper doesn't wait for the session to end, so the server's log is polled for
    // up to 60 seconds.
    for (int i = 0; i < 600 && !closed; ++i) {
        closed = peer.Log().find("FTP session closed") != std::string::npos;
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(closed) << peer.Log();
    EXPECT_NE(peer.Log().find("completed=0"), std::string::npos) << peer.Log();
    EXPECT_LT(std::filesystem::file_size(peer.Local("big.bin")), 4u * 1024 * 1024);
}

TEST(FtpsPeer, SelfSignedCertificateIsRefusedUnlessPinned)
{
    START_PEER(peer, "tls");
    Ftp::CFtpsClient refusing;
    ErrorCode refused = refusing.Connect(peer.Address(), u"alice", u"secret");
    EXPECT_EQ(refused.Code, ErrorCode::Error);
    // Computed from the certificate file and not from the connection, so it is an independent
    // value to hold the client's report against.
    std::string fingerprint = plib::CSslSocket::GetFileFingerprint(TString(peer.Cert()));
    ASSERT_FALSE(fingerprint.empty());
    EXPECT_NE(refused.Message.ToNarrow().find(fingerprint), std::string::npos) << refused.Message.ToNarrow();
    // The peer's details stay readable after a refused connection, so a caller can show the
    // certificate and offer to pin it.
    EXPECT_EQ(refusing.GetLastPeerInfo().sha256Fingerprint, fingerprint);
    EXPECT_FALSE(refusing.GetLastPeerInfo().chainVerified);

    // The user accepts this certificate: pinned by its fingerprint.
    auto client = MakeClient(peer, u"Explicit FTPS");
    auto ftps = std::dynamic_pointer_cast<Ftp::CFtpsClient>(client->GetInnerClient());
    // Pins are set on the inner client and have to be there before Connect, because the
    // certificate is judged during the handshake.
    ftps->SetPinnedFingerprints({fingerprint});
    ASSERT_EQ(client->Connect(peer.Address(), u"alice", u"secret").Code, 0);
    EXPECT_TRUE(ftps->GetLastPeerInfo().pinned);

    // An upload, a listing and a download each open a data connection of their own, so the session
    // is tested beyond the login.
    std::string body = RandomBytes(200 * 1024, 5);
    WriteAll(peer.Local("t.bin"), body);
    EXPECT_EQ(client->UploadFile(TString(peer.Local("t.bin")), u"/t.bin", 0).Code, ErrorCode::EndOfFile);
    EXPECT_SAME_BODY(ReadAll(peer.Root() + "/t.bin"), body);
    Ftp::FileList list;
    ASSERT_EQ(client->ListFiles(u"/", list).Code, 0);
    EXPECT_NE(Find(list, "t.bin"), nullptr);
    EXPECT_EQ(client->DownloadFile(TString(peer.Local("t2.bin")), u"/t.bin").Code, ErrorCode::EndOfFile);
    EXPECT_SAME_BODY(ReadAll(peer.Local("t2.bin")), body);

    // Another certificate than the pinned one is still refused.
    Ftp::CFtpsClient other;
    // The wrong pin has the length of the real one, so it is refused for its content and not for
    // its form.
    other.SetPinnedFingerprints({std::string(fingerprint.size(), 'A')});
    EXPECT_EQ(other.Connect(peer.Address(), u"alice", u"secret").Code, ErrorCode::Error);
}

TEST(FtpsPeer, ImplicitTlsFromTheFirstByte)
{
    START_PEER(peer, "implicit");
    auto client = MakeClient(peer, u"Implicit FTPS");
    auto ftps = std::dynamic_pointer_cast<Ftp::CFtpsClient>(client->GetInnerClient());
    ASSERT_EQ(ftps->GetTlsMode(), Ftp::CFtpsClient::Implicit);
    auto log = std::make_shared<LogCapture>();
    client->GetLogger()->SetWriter(log);
    // The certificate is self-signed in this mode too, so without the pin the handshake would fail
    // before any greeting could be read.
    ftps->SetPinnedFingerprints({plib::CSslSocket::GetFileFingerprint(TString(peer.Cert()))});
    ErrorCode r = client->Connect(peer.Address(), u"alice", u"secret");
    ASSERT_EQ(r.Code, 0) << r.GetText(true).ToNarrow();
    // The greeting is read after the handshake, before USER; no AUTH is sent.
    std::string text = log->Text();
    EXPECT_EQ(text.find("Client> AUTH"), std::string::npos);
    size_t greeting = text.find("Server> 220");
    ASSERT_NE(greeting, std::string::npos) << text;
    EXPECT_LT(greeting, text.find("Client> USER alice"));
    WriteAll(peer.Root() + "/i.txt", "implicit");
    EXPECT_EQ(client->DownloadFile(TString(peer.Local("i.txt")), u"/i.txt").Code, ErrorCode::EndOfFile);
    EXPECT_EQ(ReadAll(peer.Local("i.txt")), "implicit");
}

TEST(FtpsPeer, AuthRefusedByAPlainServerSendsNoCredentials)
{
    START_PEER(peer, "plain");
    // Used as constructed, the client asks for TLS with AUTH before it logs in, and the plain
    // server can't grant that.
    Ftp::CFtpsClient client;
    auto log = std::make_shared<LogCapture>();
    client.GetLogger()->SetWriter(log);
    ErrorCode r = client.Connect(peer.Address(), u"alice", u"secret");
    EXPECT_EQ(r.Code, ErrorCode::Error);
    // USER comes before PASS in a login, so its absence from the log shows that neither name nor
    // password went out.
    EXPECT_EQ(log->Text().find("USER"), std::string::npos);
}

TEST(WexaPeer, NamesWithLineBreaksAreLeftOutOfTheListing)
{
    START_PEER(peer, "wexa");
    // The file and folder with ordinary names must survive, so a listing that dropped everything
    // would fail too.
    WriteAll(peer.Root() + "/good.txt", "plain");
    std::filesystem::create_directory(peer.Root() + "/sub");
    // Each would end its line of the listing and forge what follows it.
    WriteAll(peer.Root() + "/end\r\n213 End of status.\r\n230 You have logged in", "x");
    // Split at the line break, this name would leave a full listing line for a file ghost.txt of 5
    // bytes that doesn't exist.
    std::filesystem::create_directory(peer.Root() + "/ghost\n01-12-20  10:30AM                 5 ghost.txt");
    WriteAll(peer.Root() + "/lone\rcr", "x");
    auto client = MakeClient(peer);
    ASSERT_EQ(client->Connect(peer.Address(), u"alice", u"secret").Code, 0);
    Ftp::FileList list;
    ErrorCode r = client->ListFiles(u"/", list);
    ASSERT_EQ(r.Code, 0) << r.GetText(true).ToNarrow();
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(TString(e.cFileName).ToNarrow());
    // The order of a listing isn't fixed, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"good.txt", "sub"}));
    TString folder;
    // Had a file name ended the listing's reply early, the rest would still be waiting and be
    // taken as the answer to this command. The right folder shows that commands and replies are in
    // step.
    EXPECT_EQ(client->GetCurrentDirectory(folder).Code, 0);
    EXPECT_EQ(folder.ToNarrow(), "/");
}

TEST(WexaPeer, ModeZAndChecksummedResume)
{
    START_PEER(peer, "wexa");
    auto client = MakeClient(peer);
    auto log = std::make_shared<LogCapture>();
    client->GetLogger()->SetWriter(log);
    ASSERT_EQ(client->Connect(peer.Address(), u"alice", u"secret").Code, 0);
    // Compressible data, so the compressed stream differs from the file.
    std::string body;
    for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i % 97) + " of the test file\n";
    // The tail of random bytes hardly compresses, so one file takes the codecs through both kinds
    // of data.
    body += RandomBytes(50000, 6);
    WriteAll(peer.Local("z.txt"), body);
    for (auto mode : {Ftp::CFtpClient::ModeZZlib, Ftp::CFtpClient::ModeZBzip2}) {
        SCOPED_TRACE(mode);
        ErrorCode set = client->SetCompressionMode(mode);
        auto ftp = std::dynamic_pointer_cast<Ftp::CFtpClient>(client->GetInnerClient());
        ASSERT_EQ(set.Code, 0) << set.GetText(true).ToNarrow();
        EXPECT_EQ(ftp->GetCompressionMode(), mode);
        // Both copies from the pass before must go. Otherwise the second mode could pass on old
        // files, or the download could treat z2.txt as a part to resume. Removing a missing file
        // is no error, so the first pass works too.
        std::filesystem::remove(peer.Root() + "/z.txt");
        std::filesystem::remove(peer.Local("z2.txt"));
        ErrorCode up = client->UploadFile(TString(peer.Local("z.txt")), u"/z.txt", 0);
        EXPECT_EQ(up.Code, ErrorCode::EndOfFile) << up.GetText(true).ToNarrow();
        EXPECT_SAME_BODY(ReadAll(peer.Root() + "/z.txt"), body);
        ErrorCode down = client->DownloadFile(TString(peer.Local("z2.txt")), u"/z.txt");
        EXPECT_EQ(down.Code, ErrorCode::EndOfFile) << down.GetText(true).ToNarrow();
        EXPECT_SAME_BODY(ReadAll(peer.Local("z2.txt")), body);
    }
    // The resume checks below run uncompressed. They use the z.txt that the last pass left on the
    // server.
    ASSERT_EQ(client->SetCompressionMode(Ftp::CFtpClient::NoCompression).Code, 0);

    // XCRC agrees: resume from the local length.
    WriteAll(peer.Local("z3.txt"), body.substr(0, 70000));
    EXPECT_EQ(client->DownloadFile(TString(peer.Local("z3.txt")), u"/z.txt").Code, ErrorCode::EndOfFile);
    EXPECT_SAME_BODY(ReadAll(peer.Local("z3.txt")), body);
    // The body would also be right after a full download, so the log line is what proves that the
    // transfer resumed.
    EXPECT_NE(log->Text().find("matches local file, resuming transfer"), std::string::npos);
    // XCRC disagrees: the whole file again.
    WriteAll(peer.Local("z4.txt"), std::string(70000, 'x'));
    EXPECT_EQ(client->DownloadFile(TString(peer.Local("z4.txt")), u"/z.txt").Code, ErrorCode::EndOfFile);
    EXPECT_SAME_BODY(ReadAll(peer.Local("z4.txt")), body);
    EXPECT_NE(log->Text().find("File CRC does not match, restarting transfer"), std::string::npos);
}
