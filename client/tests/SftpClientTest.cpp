// The "Secure FTP" client against real servers: OpenSSH's sshd (default
// algorithms, its own configuration and host keys on a loopback port) and
// a WexaFtpServer instance's "Secure FTP" access point; through ssh -D,
// dante-server and tinyproxy; and a hostile scripted server (paramiko).
#include <gtest/gtest.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <algorithm>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "client/ClientEx.h"
#include "client/SftpClient.h"
#include "client/tests/PeakRss.h"
#include "platform/proc/Process.h"
#include "sftp_client/SftpClientLoop.h"
#include "sftp_client/SftpTransfer.h"
#include "sftp_client/tests/LoopbackPeers.h"

namespace {

using Ftp::ErrorCode;
using plib::TString;
namespace fs = std::filesystem;

std::string Python()
{
    // The system interpreter has the Debian packages (paramiko).
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

std::string SourceDir()
{
    // The environment wins over the path compiled in, so the tests can run against a source tree
    // that has been moved.
    const char* s = std::getenv("WEXA_SOURCE_DIR");
    return s ? s : std::string(WEXA_CLIENT_SOURCE_DIR) + "/..";
}

std::string Sha256Of(const std::string& path)
{
    std::string out;
    CryptoPP::SHA256 sha;
    // Each filter owns the one attached to it, so nothing is deleted by hand; only sha is passed
    // by reference and has to outlive the chain. A file that cannot be opened throws.
    CryptoPP::FileSource(path.c_str(), true, new CryptoPP::HashFilter(sha, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out))));
    return out;
}

// The same size and seed give the same bytes on each run, so a failure can be repeated. Size 0
// still creates the file.
void RandomFile(const std::string& path, size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Whole seconds, or -1 when the file cannot be read, which no stamp used here equals.
time_t MTime(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// Sets access and modification time alike, with no fraction of a second. A failure is not
// reported; it shows when the time is compared later.
void SetMTime(const std::string& path, time_t t)
{
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// One SFTP server over a folder of the disk.
class Server {
public:
    virtual ~Server() = default;
    // To be asked first: Port(), User() and the others count only on a server that is ready, and
    // Why() gives the reason when it is not.
    virtual bool Ready() const = 0;
    virtual std::string Why() const = 0;
    virtual int Port() const = 0;
    virtual std::string User() const = 0;
    virtual std::string Password() const = 0;
    virtual std::string Name() const = 0;
    // The folder the server serves, and the remote path of a name in it.
    const std::string& Root() const { return m_root.Path(); }
    // The same file has two names: Root() + "/" + name on the disk, for checks behind the server's
    // back, and this one for requests through the client.
    virtual std::string Remote(const std::string& name) const = 0;
    // Hands files written as root to the server's account.
    virtual void Own(const std::string& path) const {}
    // Whether an upload sets the remote modification time (our own SFTP
    // server refuses SETSTAT and FSETSTAT).
    virtual bool KeepsUploadTimes() const { return true; }

protected:
    // The folder is made in the base class, so it exists before a derived constructor passes
    // Root() on and is removed only after the derived class has stopped its server.
    Server() : m_root("wexa-sftp-root") {}
    peers::TempDir m_root;
};

class SshdServer : public Server {
public:
    // The order matters: the account comes first, then the folder is handed to it, then the daemon
    // starts. Without an account m_sshd stays null. Tests pass a command as subsystem to put a
    // scripted SFTP server behind a real sshd.
    explicit SshdServer(const std::string& subsystem = "internal-sftp") : m_user(Root())
    {
        if (!m_user.Ready()) return;
        Own(Root());
        m_sshd = std::make_unique<peers::Sshd>(std::string(), subsystem);
    }
    bool Ready() const override { return m_user.Ready() && m_sshd && m_sshd->Ready(); }
    // The account is asked first because m_sshd is null when it could not be made.
    std::string Why() const override { return !m_user.Ready() ? m_user.Why() : m_sshd->Why(); }
    int Port() const override { return m_sshd->Port(); }
    std::string User() const override { return m_user.Name(); }
    std::string Password() const override { return m_user.Password(); }
    std::string Name() const override { return "sshd"; }
    // This sshd shows the file system as it is, so the remote path equals the path on the disk.
    std::string Remote(const std::string& name) const override { return Root() + "/" + name; }
    // The result is consumed but not acted on: where chown is not allowed, the test goes on and a
    // request that needs the ownership fails instead.
    void Own(const std::string& path) const override
    {
        if (chown(path.c_str(), static_cast<uid_t>(m_user.Uid()), static_cast<gid_t>(m_user.Gid())) != 0) {
        }
    }
    const peers::Sshd& Daemon() const { return *m_sshd; }

private:
    // Declared before the daemon, so the daemon is gone before the account is.
    peers::TestUser m_user;
    std::unique_ptr<peers::Sshd> m_sshd;
};

class WexaServer : public Server {
public:
    // Starts the peer script and waits for its first line: "READY" and a port, or else the reason
    // why it cannot run, which ends up in Why(). The constructor does not throw for a server that
    // fails to start; m_ready tells.
    WexaServer()
    {
        std::vector<TString> args = {TString(Python()), TString(SourceDir() + "/client/tests/peer.py"),
                                     TString("wexa-sftp"), TString(Root())};
        m_proc = std::make_unique<plib::CProcess>(args);
        m_proc->SetDestroyWait(20000);
        // At most 300 waits of 100 each, so an instance that hangs ends in a skip and not in a
        // test that stands still.
        for (int i = 0; i < 300 && !m_ready; ++i) {
            m_proc->WaitForOutput(100, u"\n");
            std::vector<uint8_t> out = m_proc->GetStdout();
            std::string text(out.begin(), out.end());
            // Only a whole line is parsed. Half of one could cut the port short, with "READY 21"
            // read for "READY 2121".
            if (text.find('\n') == std::string::npos) {
                // A process that ended without a line will not send one any more.
                if (!m_proc->IsRunning()) break;
                continue;
            }
            std::istringstream line(text);
            std::string word;
            line >> word;
            if (word == "READY") {
                line >> m_port;
                m_ready = true;
            } else {
                m_why = text;
                break;
            }
        }
        // Covers both an early exit and the time running out; what the process printed is kept as
        // the only clue.
        if (!m_ready && m_why.empty()) m_why = "the instance did not start: " + m_proc->TakeAllOutput();
    }
    ~WexaServer() override
    {
        // The input is closed first, which gives the script a chance to shut its instance down
        // before the process object is destroyed.
        m_proc->CloseInput();
        m_proc.reset();
    }
    bool Ready() const override { return m_ready; }
    std::string Why() const override { return m_why; }
    int Port() const override { return m_port; }
    // Name and password have to match the account that peer.py sets up.
    std::string User() const override { return "alice"; }
    std::string Password() const override { return "secret"; }
    std::string Name() const override { return "WexaFtpServer"; }
    // The access point shows the served folder as its root, so the path on the disk does not
    // appear.
    std::string Remote(const std::string& name) const override { return "/" + name; }
    bool KeepsUploadTimes() const override { return false; }

private:
    std::unique_ptr<plib::CProcess> m_proc;
    std::string m_why;
    int m_port = 0;
    bool m_ready = false;
};

// What the handler was told, as short lines.
struct Recorder : Ftp::IClientHandler {
    // Guards the vectors. It is not recursive, so code that holds it must not call Add.
    std::mutex m;
    std::vector<std::string> events;
    // Amounts from progress reports are kept out of events because their number depends on timing,
    // and tests compare events exactly.
    std::vector<uint64_t> progress;
    // Set before the transfer starts; it is called on whichever thread delivers the report.
    std::function<void(uint64_t)> onProgress;
    void Add(const std::string& e)
    {
        std::lock_guard<std::mutex> l(m);
        events.push_back(e);
    }
    void OnConnected(ErrorCode r, const plib::CInetAddress&, const TString&, const TString&) override
    {
        Add("connect " + std::to_string(r.Code));
    }
    void OnTransferProgress(ErrorCode r, bool upload, const TString&, const TString&, uint64_t done,
                            uint64_t total) override
    {
        if (r.Code == ErrorCode::InProgress) {
            {
                // Released before onProgress runs, since that function may call into the client
                // and cause further reports, which need the lock.
                std::lock_guard<std::mutex> l(m);
                progress.push_back(done);
            }
            if (onProgress) onProgress(done);
            return;
        }
        // Direction, code, bytes done and total, as in "up 7 42 18446744073709551615". That last
        // number is all 64 bits set and stands where no amount is known.
        Add(std::string(upload ? "up " : "down ") + std::to_string(r.Code) + " " + std::to_string(done) + " " +
            std::to_string(total));
    }
    std::vector<std::string> notes;  // messages of progress reports
    void OnListFiles(ErrorCode r, const TString&, const Ftp::FileList& l) override
    {
        // Add takes and releases the lock itself, so it has to come before the lock below.
        Add("list " + std::to_string(r.Code) + " " + std::to_string(l.size()));
        std::lock_guard<std::mutex> lock(m);
        // The first report of a listing is in progress too but carries no message, and is left out
        // here.
        if (r.Code == ErrorCode::InProgress && !r.Message.IsEmpty()) notes.push_back(r.Message.ToNarrow());
    }
    void OnCreateDirectory(ErrorCode r, const TString&) override { Add("mkdir " + std::to_string(r.Code)); }
    void OnDeleteFile(ErrorCode r, const TString&) override { Add("delete " + std::to_string(r.Code)); }
};

struct LogCapture : plib::ILogEntryWriter {
    std::mutex m;
    std::string text;
    LogCapture() { m_minLevel = 0; }
    void WriteEntry(const plib::CLogEntry& e) override
    {
        std::lock_guard<std::mutex> l(m);
        text += e.text.ToNarrow() + "\n";
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> l(m);
        return text;
    }
};

// A client with everything a test looks at afterwards: handler, log and a local folder. Each
// Session has its own key file, so a host key learned from one server does not meet the next one.
struct Session {
    std::shared_ptr<Ftp::CSftpClient> client = std::make_shared<Ftp::CSftpClient>();
    boost::shared_ptr<Recorder> handler = boost::make_shared<Recorder>();
    std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
    peers::TempDir local{"wexa-sftp-local"};
    Session()
    {
        // Handler and log are attached before any call, so the connection attempt is recorded too.
        client->SetHandler(handler);
        client->GetLogger()->AddWriter(log);
        client->SetHostKeyFile(TString(local / "known_hosts.xml"));
    }
    // An empty password means the server's own, so a login with a really empty one cannot be tried
    // through this method.
    ErrorCode Connect(const Server& s, const std::string& password = std::string())
    {
        return client->Connect(plib::CInetAddress(u"127.0.0.1", s.Port()), TString(s.User()),
                               TString(password.empty() ? s.Password() : password));
    }
    std::string Local(const std::string& name) const { return local / name; }
};

// Runs the body against each server that can be started here.
template <class Body>
void ForEachServer(Body body)
{
    // Counts servers that started, not bodies that passed: a failed ASSERT returns from the body
    // only, and the other server still gets its turn.
    int ran = 0;
    {
        // The block ends the first server before the second starts.
        SshdServer sshd;
        if (sshd.Ready()) {
            SCOPED_TRACE("sshd");
            body(static_cast<Server&>(sshd));
            ++ran;
        } else {
            std::cerr << "sshd skipped: " << sshd.Why() << "\n";
        }
    }
    {
        WexaServer wexa;
        if (wexa.Ready()) {
            SCOPED_TRACE("WexaFtpServer");
            body(static_cast<Server&>(wexa));
            ++ran;
        } else {
            std::cerr << "WexaFtpServer skipped: " << wexa.Why() << "\n";
        }
    }
    // One missing server only leaves a line on stderr; the test is skipped when neither could run.
    if (ran == 0) GTEST_SKIP() << "no SFTP server available";
}

// ---------------------------------------------------------------------------

TEST(SftpClient, WithoutConnection)
{
    // Nothing is ever connected here. Each request must fail at once with the code for a lost
    // connection, which is what makes the wrapper connect, and must still be reported to the
    // handler.
    Session s;
    // ASCII is refused whether connected or not.
    ErrorCode ascii = s.client->SetTranslationMode(Ftp::IClient::Ascii);
    EXPECT_EQ(ascii.Code, -1);
    EXPECT_EQ(ascii.GetText(true), TString(u"ASCII mode is not supported for SFTP"));
    EXPECT_EQ(s.client->SetTranslationMode(Ftp::IClient::Binary).Code, 0);
    Ftp::FileList list;
    EXPECT_EQ(s.client->ListFiles(u"/", list).Code, ErrorCode::ConnectionLost);
    EXPECT_EQ(s.client->CreateDirectory(u"/x").Code, ErrorCode::ConnectionLost);
    EXPECT_EQ(s.client->DeleteFile(u"/x").Code, ErrorCode::ConnectionLost);
    EXPECT_EQ(s.client->UploadFile(TString(s.Local("a")), u"/a", 42).Code, ErrorCode::ConnectionLost);
    EXPECT_EQ(s.client->DownloadFile(TString(s.Local("a")), u"/a").Code, ErrorCode::ConnectionLost);
    // A listing reports twice, 6 for its start and 7 for the outcome, the others once. The 42
    // given to UploadFile comes back as the amount done; the download has no such argument and
    // gives 0.
    std::vector<std::string> expected = {"list 6 0", "list 7 0", "mkdir 7", "delete 7",
                                         "up 7 42 18446744073709551615", "down 7 0 18446744073709551615"};
    EXPECT_EQ(s.handler->events, expected);
}

TEST(SftpClient, CreatedForSecureFtp)
{
    Ftp::CConnectionInfo info;
    info.Name = u"x";
    info.Type = u"Secure FTP";
    info.Address = u"127.0.0.1:1";
    auto client = Ftp::CClientEx::CreateClient(info);
    // The type text alone picks the class; nothing connects, so the address need not lead
    // anywhere.
    EXPECT_NE(std::dynamic_pointer_cast<Ftp::CSftpClient>(client->GetInnerClient()), nullptr);
}

TEST(SftpClient, TransfersMatchAndKeepTimes)
{
    ForEachServer([](Server& server) {
        Session s;
        ASSERT_EQ(s.Connect(server).Code, 0) << s.log->Text();
        // No data, a single byte, and 10 MiB, which takes many requests.
        struct {
            const char* name;
            size_t size;
        } files[] = {{"empty.bin", 0}, {"one.bin", 1}, {"ten.bin", 10u << 20}};
        // Far in the past, so a file that simply got the current time cannot match by chance.
        const time_t stamp = 1500000000;
        for (auto& f : files) {
            SCOPED_TRACE(f.name);
            std::string up = s.Local(std::string("up-") + f.name);
            RandomFile(up, f.size, static_cast<unsigned>(f.size) + 7);
            // Comes after the writing, which would set the time anew.
            SetMTime(up, stamp);
            ASSERT_EQ(s.client->UploadFile(TString(up), TString(server.Remote(f.name)), 0).Code, 0) << s.log->Text();
            // Checked on the disk and not through the client, so a mistake made the same way in
            // both directions cannot cancel itself out.
            std::string there = server.Root() + "/" + f.name;
            EXPECT_EQ(Sha256Of(there), Sha256Of(up));
            if (server.KeepsUploadTimes()) {
                EXPECT_EQ(MTime(there), stamp);
            }

            // A time other than the upload's, so the one found after the download must come from
            // the remote file.
            SetMTime(there, stamp + 100);
            std::string down = s.Local(std::string("down-") + f.name);
            ASSERT_EQ(s.client->DownloadFile(TString(down), TString(server.Remote(f.name))).Code, 0) << s.log->Text();
            EXPECT_EQ(Sha256Of(down), Sha256Of(there));
            EXPECT_EQ(MTime(down), stamp + 100);
        }
        EXPECT_NE(s.log->Text().find("Finished transferring " + s.Local("down-ten.bin")), std::string::npos);
        EXPECT_NE(s.log->Text().find("Connecting to 127.0.0.1:" + std::to_string(server.Port()) + " using username " +
                                     server.User()),
                  std::string::npos);
    });
}

// Runs one transfer on the engine and keeps what it reported.
struct EngineRecorder : SFTP::TransferInterface {
    // Codes of fatal failures only; other notices are passed over.
    std::vector<uint32_t> failures;
    std::vector<std::string> created;
    uint64_t moved = 0;
    bool finished = false, aborted = false;
    // Narrows character by character, which holds for the ASCII paths used here.
    bool OnDestinationCreated(const DestinationInfo& i) override
    {
        std::string p;
        for (char16_t c : i.path) p += static_cast<char>(c);
        created.push_back(p);
        return true;
    }
    bool OnFinished(const FinishInfo& i) override
    {
        finished = true;
        aborted = i.aborted;
        moved = i.bytesMoved;
        return true;
    }
    bool OnFailure(const FailureInfo& i) override
    {
        if (i.fatal) failures.push_back(i.code);
        return true;
    }
};

// Widens byte by byte, so it is meant for ASCII; a UTF-8 sequence would become several characters.
// The loop variable is unsigned because a signed E9 would turn into FFE9.
ucs2string W(const std::string& s)
{
    ucs2string out;
    for (unsigned char c : s) out += static_cast<char16_t>(c);
    return out;
}

// Takes one file through the engine's ways to treat a target that already exists: continue it, or
// write it anew when its beginning does not match. The steps build on each other, as the upload
// step restores the remote file for the last download.
TEST(SftpClient, ResumeOrOverwrite)
{
    ForEachServer([](Server& server) {
        Session s;
        ASSERT_EQ(s.Connect(server).Code, 0) << s.log->Text();
        // The engine is driven directly because it reports the bytes moved, which the client's
        // handler does not show.
        auto manager = s.client->GetClientLoop()->GetClientManager();
        ASSERT_TRUE(manager);
        // A resumed transfer has 300,000 - 123,457 = 176,543 bytes left to move. The cut is an odd
        // number so that it does not fall on a block boundary.
        const size_t size = 300000, part = 123457;
        std::string there = server.Root() + "/big.bin";
        RandomFile(there, size, 3);
        // The upload below writes to this file through the server's account, which must own it.
        server.Own(there);
        std::string whole = s.Local("whole.bin");
        // A copy of the original, since the remote file is cut short later.
        fs::copy_file(there, whole);

        // Download: a matching beginning resumes, only the rest moves.
        std::string partial = s.Local("partial.bin");
        fs::copy_file(there, partial);
        fs::resize_file(partial, part);
        {
            EngineRecorder r;
            manager->Transfer(SFTP::TransferParam(SFTP::kTransferDownload, W(partial), W(server.Remote("big.bin"))), r);
            EXPECT_TRUE(r.failures.empty());
            EXPECT_EQ(r.moved, size - part);
            EXPECT_EQ(Sha256Of(partial), Sha256Of(there));
        }
        // A beginning that differs fails the check, and the file is written anew.
        {
            // As long as the earlier partial file but with other content, so only a look at the
            // bytes can tell them apart, not the size.
            std::ofstream(partial, std::ios::binary | std::ios::trunc) << std::string(part, 'x');
            EngineRecorder r;
            manager->Transfer(SFTP::TransferParam(SFTP::kTransferDownload, W(partial), W(server.Remote("big.bin"))), r);
            EXPECT_EQ(r.failures, std::vector<uint32_t>{1});
            // All 300,000 bytes move: nothing of the wrong beginning is kept.
            EXPECT_EQ(r.moved, size);
            EXPECT_EQ(Sha256Of(partial), Sha256Of(there));
        }
        // Upload: the remote beginning resumes.
        {
            // Now the remote side is the short one, and the intact copy is the source.
            fs::resize_file(there, part);
            EngineRecorder r;
            manager->Transfer(SFTP::TransferParam(SFTP::kTransferUpload, W(whole), W(server.Remote("big.bin"))), r);
            EXPECT_TRUE(r.failures.empty());
            EXPECT_EQ(r.moved, size - part);
            EXPECT_EQ(Sha256Of(there), Sha256Of(whole));
        }
        // Through the client: the differing file is overwritten after the
        // failure notice, and the result is a success.
        {
            std::ofstream(partial, std::ios::binary | std::ios::trunc) << std::string(part, 'y');
            // Drops the connect event, so the comparison below can be exact.
            s.handler->events.clear();
            ASSERT_EQ(s.client->DownloadFile(TString(partial), TString(server.Remote("big.bin"))).Code, 0);
            EXPECT_EQ(Sha256Of(partial), Sha256Of(there));
            // The handler hears of the failed check with -1 and then of the success with 0.
            // Neither report gives an amount.
            std::vector<std::string> expected = {"down -1 18446744073709551615 18446744073709551615",
                                                 "down 0 18446744073709551615 18446744073709551615"};
            EXPECT_EQ(s.handler->events, expected);
            EXPECT_NE(s.log->Text().find("Transfer failed for " + partial + " -- 0:Target and source files differ."),
                      std::string::npos);
        }
    });
}

TEST(SftpClient, AbortMidTransferIsCancelled)
{
    ForEachServer([](Server& server) {
        Session s;
        ASSERT_EQ(s.Connect(server).Code, 0) << s.log->Text();
        std::string there = server.Root() + "/abort.bin";
        // 20 MiB, enough that the transfer is still running when the first progress report
        // arrives.
        RandomFile(there, 20u << 20, 5);
        server.Own(there);
        auto client = s.client;
        s.handler->onProgress = [client](uint64_t done) {
            // Waits for the first bytes, so the stop falls into the middle of the transfer. It
            // passes 0 because it is called from the transfer's own report, and the transfer
            // cannot end before that report returns.
            if (done > 0) client->StopAndWait(0);
        };
        ErrorCode r = s.client->DownloadFile(TString(s.Local("abort.bin")), TString(server.Remote("abort.bin")));
        EXPECT_EQ(r.Code, ErrorCode::Cancelled);
        EXPECT_EQ(r.GetText(true), TString(u"Operation aborted"));
        // A stop the user asked for must not show up in the log as a failure.
        EXPECT_EQ(s.log->Text().find("Transfer failed for"), std::string::npos);
        ASSERT_FALSE(s.handler->events.empty());
        // 5 is the code for cancelled. Only the last event is checked here.
        EXPECT_EQ(s.handler->events.back(), "down 5 18446744073709551615 18446744073709551615");
    });
}

TEST(SftpClient, FoldersAndListings)
{
    ForEachServer([](Server& server) {
        Session s;
        ASSERT_EQ(s.Connect(server).Code, 0) << s.log->Text();
        auto manager = s.client->GetClientLoop()->GetClientManager();

        // Missing folders on the way to an upload: three levels made.
        std::string local = s.Local("deep.txt");
        RandomFile(local, 100, 1);
        EngineRecorder r;
        manager->Transfer(SFTP::TransferParam(SFTP::kTransferUpload, W(local), W(server.Remote("l1/l2/l3/deep.txt"))), r);
        EXPECT_TRUE(r.failures.empty());
        // Parents come before children, and the file itself counts as created too.
        std::vector<std::string> made = {server.Remote("l1"), server.Remote("l1/l2"), server.Remote("l1/l2/l3"),
                                         server.Remote("l1/l2/l3/deep.txt")};
        EXPECT_EQ(r.created, made);
        EXPECT_TRUE(fs::exists(server.Root() + "/l1/l2/l3/deep.txt"));

        // Made on the disk directly, so the level below l1 has two folders and the order of the
        // walk can be seen.
        fs::create_directories(server.Root() + "/l1/m2");
        std::ofstream(server.Root() + "/l1/m2/f") << "f";
        server.Own(server.Root() + "/l1/m2");
        server.Own(server.Root() + "/l1/m2/f");

        // Breadth first: every folder of a level before the next level.
        struct Lister : SFTP::ListInterface {
            std::vector<std::string> order;
            bool finished = false;
            bool OnEnterFolder(const BasicInfo& i) override
            {
                order.push_back(std::string(i.relativePath.begin(), i.relativePath.end()));
                return true;
            }
            // Sets the flag and returns true in one step.
            bool OnFinished(const BasicInfo&) override { return finished = true; }
        } lister;
        manager->List(SFTP::ListParam(W(server.Remote("l1")), 2, true, false), lister);
        EXPECT_TRUE(lister.finished);
        // l1 itself is not reported. l2 and m2 may come in either order, depending on the server,
        // so only the third place is fixed: l2/l3 has to wait for both.
        ASSERT_EQ(lister.order.size(), 3u);
        EXPECT_EQ(lister.order[2], "l2/l3");

        Ftp::FileList list;
        ASSERT_EQ(s.client->ListFiles(TString(server.Remote("l1")), list).Code, 0);
        std::vector<std::string> names;
        for (const auto& e : list) names.push_back(TString(e.cFileName).ToNarrow());
        // Servers list in no fixed order.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"l2", "m2"}));
        EXPECT_NE(s.log->Text().find("Enumerated 2 in " + server.Remote("l1")), std::string::npos);

        ErrorCode missing = s.client->ListFiles(TString(server.Remote("no-such-folder")), list);
        // Servers word a missing folder differently, so either code will do.
        EXPECT_TRUE(missing.Code == ErrorCode::FileNotFound || missing.Code == ErrorCode::PathNotFound)
            << missing.Code;
        // The list still held two entries from the call before; a failure has to clear it.
        EXPECT_TRUE(list.empty());

        EXPECT_EQ(s.client->CreateDirectory(TString(server.Remote("made"))).Code, 0);
        EXPECT_TRUE(fs::is_directory(server.Root() + "/made"));
        EXPECT_EQ(s.client->RenameFile(TString(server.Remote("made")), TString(server.Remote("renamed"))).Code, 0);
        EXPECT_EQ(s.client->RemoveDirectory(TString(server.Remote("renamed"))).Code, 0);
        EXPECT_FALSE(fs::exists(server.Root() + "/renamed"));
        EXPECT_EQ(s.client->DeleteFile(TString(server.Remote("l1/m2/f"))).Code, 0);
        // The second delete shows that the first one really removed the file.
        EXPECT_EQ(s.client->DeleteFile(TString(server.Remote("l1/m2/f"))).Code, ErrorCode::FileNotFound);
    });
}

TEST(SftpClient, WrongPasswordIsAccessDenied)
{
    ForEachServer([](Server& server) {
        Session s;
        ErrorCode r = s.Connect(server, "not-the-password");
        EXPECT_EQ(r.Code, ErrorCode::AccessDenied);
        EXPECT_EQ(r.GetText(true), TString(u"Authentication failed"));
        Ftp::FileList list;
        // A refused login leaves no session behind, so the client answers as if it had not been
        // connected.
        EXPECT_EQ(s.client->ListFiles(u"/", list).Code, ErrorCode::ConnectionLost);
    });
}

// ---------------------------------------------------------------------------
// Through proxies to sshd

TEST(SftpClient, ThroughProxies)
{
    SshdServer server;
    if (!server.Ready()) GTEST_SKIP() << server.Why();
    // Tunnels through the sshd started above, so it can only be set up once that one is ready.
    peers::SshSocksProxy ssh(server.Daemon());
    peers::TestUser dante_user;
    std::unique_ptr<peers::DanteProxy> dante;
    // This proxy checks the name and password of a system account, so it is started only if the
    // account could be made.
    if (dante_user.Ready()) dante = std::make_unique<peers::DanteProxy>();
    peers::TinyProxy tiny("proxyuser", "proxy-pass");
    std::ofstream(server.Root() + "/hello.txt") << "hello";

    // Each row that cannot run here is skipped alone. The rows with "localhost" make the proxy
    // resolve the name, which is what SOCKS4a adds to SOCKS4.
    struct Case {
        const char* name;
        bool ready;
        Ftp::CSftpClient::ProxyType type;
        int port;
        std::string user, password;
        std::string host;  // target as the client names it
    } cases[] = {
        {"ssh -D socks5", ssh.Ready(), Ftp::CSftpClient::Socks5, ssh.Port(), "", "", "127.0.0.1"},
        {"ssh -D socks5 host name", ssh.Ready(), Ftp::CSftpClient::Socks5, ssh.Port(), "", "", "localhost"},
        {"ssh -D socks4a host name", ssh.Ready(), Ftp::CSftpClient::Socks4, ssh.Port(), "", "", "localhost"},
        {"dante", dante && dante->Ready(), Ftp::CSftpClient::Socks5, dante ? dante->Port() : 0, dante_user.Name(),
         dante_user.Password(), "127.0.0.1"},
        {"tinyproxy", tiny.Ready(), Ftp::CSftpClient::HttpConnect, tiny.Port(), "proxyuser", "proxy-pass", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.ready) {
            std::cerr << c.name << " skipped\n";
            continue;
        }
        Session s;
        s.client->SetProxy(c.type, u"127.0.0.1", c.port, TString(c.user), TString(c.password));
        ErrorCode r = s.client->Connect(plib::CInetAddress(TString(c.host), server.Port()), TString(server.User()),
                                        TString(server.Password()));
        ASSERT_EQ(r.Code, 0) << r.GetText(true).ToNarrow() << "\n" << s.log->Text();
        std::string down = s.Local("hello.txt");
        EXPECT_EQ(s.client->DownloadFile(TString(down), TString(server.Remote("hello.txt"))).Code, 0);
        std::ifstream in(down);
        std::string text;
        in >> text;
        EXPECT_EQ(text, "hello");
    }
    // Wrong proxy credentials end the connection with the proxy's answer.
    if (dante && dante->Ready()) {
        Session s;
        s.client->SetProxy(Ftp::CSftpClient::Socks5, u"127.0.0.1", dante->Port(), TString(dante_user.Name()), u"wrong");
        ErrorCode r = s.Connect(server);
        EXPECT_EQ(r.Code, ErrorCode::ConnectionLost);
        // The first 45 characters are the fixed text; the code after them is the proxy's choice
        // and stays open.
        EXPECT_EQ(r.GetText(true).ToNarrow().substr(0, 45), "SOCKS5 proxy authentication failed with code ");
    }
}

// ---------------------------------------------------------------------------
// A server that lists names no folder may hold

TEST(SftpClient, HostileNamesStayInsideTheTarget)
{
    // The hostile server is sshd's "sftp" subsystem.
    SshdServer server(Python() + " " + SourceDir() + "/client/tests/hostile_sftp.py");
    if (!server.Ready()) GTEST_SKIP() << server.Why();
    peers::TempDir work("wexa-hostile");
    chmod(work.Path().c_str(), 0777);
    Session s;
    ASSERT_EQ(s.Connect(server).Code, 0) << s.log->Text();
    Ftp::FileList list;
    ASSERT_EQ(s.client->ListFiles(u"/", list).Code, 0);
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(TString(e.cFileName).ToNarrow());
    EXPECT_EQ(names, std::vector<std::string>{"good.txt"});
    EXPECT_NE(s.log->Text().find("entries whose names are not plain names"), std::string::npos);
    {
        // The handler is told as well, before the outcome.
        std::lock_guard<std::mutex> lock(s.handler->m);
        // Just one note although several names were dropped: they are reported together.
        ASSERT_EQ(s.handler->notes.size(), 1u);
        EXPECT_NE(s.handler->notes[0].find("entries whose names are not plain names in /"), std::string::npos);
    }

    // A recursive download the way a file browser does it: every reported
    // entry joined to the target folder.
    fs::create_directories(work / "target");
    auto manager = s.client->GetClientLoop()->GetClientManager();
    struct Collect : SFTP::ListInterface {
        std::vector<std::pair<std::string, std::string>> files;  // relative folder, name
        bool OnEntries(const BasicInfo& i) override
        {
            for (const auto& e : *i.batch)
                if (e.attrs.type != SFTP::SSH_FILEXFER_TYPE_DIRECTORY)
                    files.push_back({std::string(i.relativePath.begin(), i.relativePath.end()),
                                     std::string(e.fileName.begin(), e.fileName.end())});
            return true;
        }
    } collect;
    manager->List(SFTP::ListParam(u"/", 2, true, true), collect);
    for (const auto& [folder, name] : collect.files) {
        // Joined without any check of its own, so a "../" that the engine let through would lead
        // out of the target.
        std::string rel = folder.empty() ? name : folder + "/" + name;
        EngineRecorder r;
        // Failures of single files are ignored; what counts is where anything was written.
        manager->Transfer(SFTP::TransferParam(SFTP::kTransferDownload, W(work / "target/" + rel), W("/" + rel)), r);
    }
    // Walks the whole work folder, not only target, since a stray file would lie beside it.
    for (const auto& entry : fs::recursive_directory_iterator(work.Path())) {
        std::string p = entry.path().string();
        bool inside = p.rfind(work / "target", 0) == 0;
        EXPECT_TRUE(inside) << p;
    }
    // Shows that the download did run; an empty folder would pass the loop above as well.
    EXPECT_TRUE(fs::exists(work / "target/good.txt"));
    // The place where "../evil", joined to target, would end up.
    EXPECT_FALSE(fs::exists(work / "evil"));
}


// ---------------------------------------------------------------------------
// Servers that never stop listing, drop the session, stay silent or forge
// their host key

TEST(SftpClient, EndlessAndNestedListingsFailWithinTheMemoryBound)
{
    {
        // The block ends this server before the next one starts.
        SshdServer server(Python() + " " + SourceDir() + "/client/tests/hostile_sftp.py endless");
        if (!server.Ready()) GTEST_SKIP() << server.Why();
        Session s;
        ASSERT_EQ(s.Connect(server).Code, 0) << s.log->Text();
        Ftp::FileList list;
        size_t before = clienttest::ResetPeakRss();
        ErrorCode r = s.client->ListFiles(u"/", list);
        size_t grown = clienttest::PeakGrowthKiB(before);
        EXPECT_EQ(r.Code, ErrorCode::Error);
        EXPECT_EQ(r.Message.ToNarrow(), "The listing of / holds more than 50000 entries");
        EXPECT_TRUE(list.empty());
        // The server is a process of its own, so the growth is the client's alone.
        EXPECT_LT(grown, 64u * 1024) << "KiB of growth";
    }
    SshdServer server(Python() + " " + SourceDir() + "/client/tests/hostile_sftp.py nested");
    Session s;
    ASSERT_EQ(s.Connect(server).Code, 0) << s.log->Text();
    // Version 3: the mode bits alone say which entries are folders.
    Ftp::FileList list;
    ASSERT_EQ(s.client->ListFiles(u"/", list).Code, 0);
    // 1000 folders and one entry that is none.
    ASSERT_EQ(list.size(), 1001u);
    EXPECT_EQ(std::count_if(list.begin(), list.end(),
                            [](const WIN32_FIND_DATAW& e) { return e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY; }),
              1000);

    struct Collect : SFTP::ListInterface {
        size_t entered = 0;
        std::vector<std::string> failures;
        bool finished = false;
        // The comma counts the folder and then returns true.
        bool OnEnterFolder(const BasicInfo&) override { return ++entered, true; }
        bool OnFailure(const FailureInfo& f) override
        {
            failures.push_back(std::string(f.text.begin(), f.text.end()));
            return true;
        }
        bool OnFinished(const BasicInfo&) override { return finished = true; }
    } collect;
    size_t before = clienttest::ResetPeakRss();
    s.client->GetClientLoop()->GetClientManager()->List(SFTP::ListParam(u"/", 2, true, true), collect);
    size_t grown = clienttest::PeakGrowthKiB(before);
    EXPECT_TRUE(collect.finished);
    // The bound is on folders waiting, not on folders visited, because the queue is what takes up
    // memory.
    EXPECT_EQ(collect.failures, std::vector<std::string>{"More than 100000 folders wait to be listed."});
    // With 1000 folders per listing each folder entered adds 999 to the queue: 1000 + 99 * 999 =
    // 99,901 still fits, and 1000 + 100 * 999 = 100,900 does not. The range leaves room for where
    // exactly the count is checked.
    EXPECT_GE(collect.entered, 99u);
    EXPECT_LE(collect.entered, 101u);
    EXPECT_LT(grown, 64u * 1024) << "KiB of growth";
}

TEST(SftpClient, DroppedSessionAnswersNoConnectionAndTheWrapperReconnects)
{
    SshdServer server(Python() + " " + SourceDir() + "/client/tests/hostile_sftp.py");
    if (!server.Ready()) GTEST_SKIP() << server.Why();
    // Made here and not by the factory, so the test can call the bare client and the wrapper on
    // the same session.
    auto inner = std::make_shared<Ftp::CSftpClient>();
    peers::TempDir local("wexa-sftp-drop");
    inner->SetHostKeyFile(TString(local / "known_hosts"));
    Ftp::CConnectionInfo info;
    info.Name = u"hostile";
    info.Type = Ftp::CClientEx::kSecureFtp;
    info.Address = TString("127.0.0.1:" + std::to_string(server.Port()));
    info.UserName = TString(server.User());
    info.Password = TString(server.Password());
    info.Timeout = 5;
    auto client = Ftp::CClientEx::CreateForClient(inner, info);
    ASSERT_EQ(client->Connect(plib::CInetAddress(u"127.0.0.1", server.Port()), info.UserName, info.Password).Code, 0);
    // The server drops the session on a REMOVE.
    EXPECT_EQ(inner->DeleteFile(u"/x").Code, ErrorCode::ConnectionLost);
    // The loss is handled on the client's loop. Waiting for its end makes sure the next call meets
    // a finished session and not one about to break.
    ASSERT_TRUE(inner->GetClientLoop()->GetFinishedEvent().Wait(10000));
    // The bare client reports the loss again and does not reconnect by itself.
    EXPECT_EQ(inner->CreateDirectory(u"/y").Code, ErrorCode::ConnectionLost);
    // The wrapper takes that for a lost connection and connects again.
    Ftp::FileList list;
    // Success here means a new login, because the old session is over.
    ASSERT_EQ(client->ListFiles(u"/", list).Code, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(TString(list[0].cFileName).ToNarrow(), "good.txt");
}

TEST(SftpClient, StopEndsConnectPromptlyWithCancelled)
{
    // Takes the connection and says nothing.
    plib::CIpSocket listener;
    ASSERT_TRUE(listener.Listen(plib::CInetAddress(u"127.0.0.1", 0)));
    Session s;
    std::promise<ErrorCode> done;
    // Connect blocks until it has an outcome, so it needs a thread of its own while the test stops
    // it from outside.
    std::thread connecting([&] {
        done.set_value(s.client->Connect(plib::CInetAddress(u"127.0.0.1", listener.GetLocalAddress().GetPort()),
                                         u"u", u"p"));
    });
    // Makes sure the connection has reached the listener, so the stop hits a connect in progress
    // and not one that has yet to begin.
    ASSERT_TRUE(plib::CInetSocket::WaitReady(listener, 1, 10000));
    plib::CIpSocket silent;
    listener.Accept(silent);
    auto result = done.get_future();
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);  // it waits
    s.client->StopAndWait(5000);
    bool ended = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!ended) silent.Close();  // lets a connect that missed the stop end
    // Joined before the ASSERT below: leaving the test with a thread still joinable would end the
    // whole program.
    connecting.join();
    ASSERT_TRUE(ended);
    ErrorCode r = result.get();
    EXPECT_EQ(r.Code, ErrorCode::Cancelled);
    EXPECT_EQ(r.GetText(true).ToNarrow(), "Cancelled");
    Ftp::FileList list;
    EXPECT_EQ(s.client->ListFiles(u"/", list).Code, ErrorCode::ConnectionLost);  // no half session
}

TEST(SftpClient, ForgedHostKeySignatureIsNeitherAcceptedNorPinned)
{
    if (::system((Python() + " -c 'import paramiko' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no paramiko";
    peers::TempDir work("wexa-forged");
    // The script picks its port and writes it to this file, which is how the test learns it.
    const std::string portFile = work / "port";
    plib::CProcess peer({TString(Python()), TString(SourceDir() + "/client/tests/forged_host_key.py"),
                         TString(portFile)});
    peer.SetDestroyWait(5000);
    int port = 0;
    for (int i = 0; i < 300 && !port; ++i) {
        // A missing or empty file leaves port at 0, and the loop tries again, up to 300 times with
        // 50 ms between, about 15 seconds.
        std::ifstream(portFile) >> port;
        if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(port, 0) << peer.TakeAllOutput();
    Session s;
    const std::string pins = s.Local("known_hosts.xml");
    ErrorCode r = s.client->Connect(plib::CInetAddress(u"127.0.0.1", port), u"u", u"p");
    peer.CloseInput();
    EXPECT_EQ(r.Code, ErrorCode::Error) << s.log->Text();
    // The text is checked too, so that a connection failing for some other reason does not pass
    // for a refused signature.
    EXPECT_EQ(r.Message.ToNarrow(), "signature check failed") << s.log->Text();
    // No file at all: the key may be stored only after its signature has been verified.
    EXPECT_FALSE(fs::exists(pins)) << "a key the server never proved it holds was pinned";
}

TEST(SftpClient, TextModeTransfersKeepTheirOffsets)
{
    peers::TempDir work("wexa-text");
    // The scripted server runs under the test account and needs to write its record in this
    // folder.
    chmod(work.Path().c_str(), 0777);
    const std::string record = work / "requests";
    SshdServer server(Python() + " " + SourceDir() + "/client/tests/text_mode_sftp.py " + record);
    if (!server.Ready()) GTEST_SKIP() << server.Why();
    Session s;
    ASSERT_EQ(s.Connect(server).Code, 0) << s.log->Text();
    auto manager = s.client->GetClientLoop()->GetClientManager();
    // The offsets of one kind of request, in the order they came.
    auto offsets = [&](const std::string& kind, uint64_t& total) {
        // Reads the record from the start on each call, so it holds the requests of earlier
        // transfers as well; kind picks out the wanted ones.
        std::vector<uint64_t> out;
        std::ifstream in(record);
        std::string k;
        uint64_t offset = 0, length = 0;
        total = 0;
        while (in >> k >> offset >> length)
            if (k == kind) out.push_back(offset), total += length;
        return out;
    };
    {
        SFTP::TransferParam down(SFTP::kTransferDownload, W(s.Local("down.txt")), u"/served.txt");
        down.transferMode = 4;
        EngineRecorder r;
        manager->Transfer(down, r);
        EXPECT_TRUE(r.failures.empty()) << s.log->Text();
        EXPECT_EQ(fs::file_size(s.Local("down.txt")), 1000u * 35);
        uint64_t asked = 0;
        std::vector<uint64_t> reads = offsets("READ", asked);
        // With only a few requests the check for repeated offsets would say little.
        ASSERT_GT(reads.size(), 3u);
        // The set drops repeats, so equal sizes mean that each offset was asked for once.
        EXPECT_EQ(std::set<uint64_t>(reads.begin(), reads.end()).size(), reads.size()) << "a READ offset came twice";
    }
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "uploaded line " + std::to_string(i) + "\n";
    // Binary, so the line ends reach the disk as the single characters written here.
    std::ofstream(s.Local("up.txt"), std::ios::binary) << text;
    SFTP::TransferParam up(SFTP::kTransferUpload, W(s.Local("up.txt")), u"/file.up");
    up.transferMode = 4;
    EngineRecorder r;
    manager->Transfer(up, r);
    EXPECT_TRUE(r.failures.empty()) << s.log->Text();
    uint64_t sent = 0;
    std::vector<uint64_t> writes = offsets("WRITE", sent);
    ASSERT_GT(writes.size(), 1u);
    // Back to back: each WRITE starts where the one before ended.
    uint64_t next = 0;
    std::ifstream in(record);
    std::string k;
    uint64_t offset = 0, length = 0;
    while (in >> k >> offset >> length) {
        // The record still holds the READ lines of the download.
        if (k != "WRITE") continue;
        // A first WRITE of n bytes at 0 must be followed by one at n. Offsets are held against the
        // lengths that were sent, not the local file's, since text mode may change line ends and
        // so the number of bytes.
        EXPECT_EQ(offset, next);
        next = offset + length;
    }
    EXPECT_EQ(next, sent);
}

}  // namespace
