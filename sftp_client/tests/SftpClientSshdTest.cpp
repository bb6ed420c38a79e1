// The SFTP client against OpenSSH's sshd on a loopback port with its own
// configuration and host keys: algorithms, host-key pinning, logon methods,
// every blocking request checked on disk, and how failed attempts end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "sftp_client/HostKeyStore.h"
#include "sftp_client/SftpClientLoop.h"
#include "sftp_client/tests/SshdPeer.h"
#include "ssh/SshNames.h"

namespace {

using namespace SFTP;
using sshdpeer::Sshd;
using sshdpeer::TestUser;
namespace fs = std::filesystem;

std::string U8(const ucs2string& s) {
    utf8string u;
    utf8string::FromUcs2(s, u);
    return std::string(u.data(), u.size());
}
ucs2string W(const std::string& s) { return ucs2string(utf8string(s)); }

// Gathers the log of one session in memory. The client loop writes from its own thread while the
// test reads, so both sides take the lock.
class LogCapture : public plib::ILogEntryWriter {
public:
    LogCapture() { m_minLevel = 0; }
    void WriteEntry(const plib::CLogEntry& e) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_text += e.text.ToNarrow() + "\n";
    }
    // Returns a copy made under the lock. Text logged later is not in it, so a test calls this
    // again after the event it waits for.
    std::string Text() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_text;
    }

private:
    std::mutex m_lock;
    std::string m_text;
};

// Allows the old ssh-rsa signature next to the SHA-2 ones. The line break at the end matters,
// because the tests paste further sshd directives straight behind it.
const char* const kLegacyHostKey = "HostKeyAlgorithms ssh-rsa,rsa-sha2-256,rsa-sha2-512\n";

// One client connection with its own logger and log capture. The constructor only starts the
// attempt and returns, so a test must call Ready or Ended before it looks at the outcome.
struct Session {
    Session(uint16_t port, const std::string& hostKeyFile, const std::string& user = TestUser::Get().name,
            const std::string& password = TestUser::Get().password, const std::string& host = "127.0.0.1") {
        logger = std::make_shared<plib::CLogger>(plib::TString(u"sftp-client-test"));
        capture = std::make_shared<LogCapture>();
        // The writer and, below, the host key file are set before Start, since the loop may log
        // and check the server's key as soon as it runs.
        logger->SetWriter(capture);
        auto rng = std::make_shared<CryptoPP::AutoSeededRandomPool>();
        ts = std::make_shared<SSH::TransportState>(*rng);
        auto auth = std::make_shared<CSftpClienClientAuthenticator>();
        loop = std::make_shared<CSftpClientLoop>(rng, ts, auth, logger);
        loop->SetHostKeyFile(hostKeyFile);
        loop->Start(host, port, user, password);
    }
    ~Session() {
        // The loop goes first, while the logger still has its writer. In the opposite order a loop
        // that is still running would log with no writer attached.
        loop.reset();
        logger->SetWriter(nullptr);
    }
    // Ready with a channel, or the attempt ended.
    std::shared_ptr<CSftpClientManager> Ready(uint32_t ms = 30000) {
        EXPECT_TRUE(loop->GetChannelReadyEvent().Wait(ms));
        return loop->GetClientManager();
    }
    // Waits for the whole attempt to finish, which may come later than the ready event. The wait
    // is an EXPECT because an ASSERT needs a function returning void, so after a timeout the
    // current result is still returned.
    Ftp::ErrorCode Ended(uint32_t ms = 30000) {
        EXPECT_TRUE(loop->GetFinishedEvent().Wait(ms));
        return loop->GetResult();
    }
    std::shared_ptr<plib::CLogger> logger;
    std::shared_ptr<LogCapture> capture;
    std::shared_ptr<SSH::TransportState> ts;
    std::shared_ptr<CSftpClientLoop> loop;
};

// Gives each test an empty directory of its own for the files it transfers and for the pinned host
// keys, and removes it at the end.
class SshdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves the data path empty. GoogleTest still calls TearDown after a skip,
        // which is why the path is tested there before anything is deleted.
        if (!TestUser::Get().ok) GTEST_SKIP() << "no test account (needs root)";
        // mkdtemp writes the final name into the template, so it must be a writable array. The
        // directory is created for its owner alone, and the chmod opens it to the account that
        // logs on through sshd.
        char tmpl[] = "/tmp/wexa-sftpc-data-XXXXXX";
        data = ::mkdtemp(tmpl);
        ::chmod(data.c_str(), 0777);
        // Only a path so far. Nothing creates the file here, so the first connection of a test
        // meets an unknown host.
        keys = data + "/hostkeys";
    }
    void TearDown() override {
        if (!data.empty()) fs::remove_all(data);
    }
    std::string data, keys;
};

// Every blocking request once, each effect checked on disk.
void ExerciseRequests(CSftpClientManager& c, const std::string& root) {
    // Timeout of each single request in milliseconds. An ASSERT below leaves only this helper, and
    // the calling test goes on after it.
    const uint32_t T = 10000;
    const ucs2string dir = W(root + "/made");
    ASSERT_EQ(c.Mkdir(dir, Attrs(SSH_FILEXFER_TYPE_DIRECTORY), T).code, SSH_FX_OK);
    ASSERT_TRUE(fs::is_directory(root + "/made"));

    std::string handle;
    // CREAT | WRITE | TRUNC in the encoding of versions 3 and 4 alike.
    ASSERT_EQ(c.Open(dir + u"/f.txt", Attrs(), handle, T, 0x02 | 0x08 | 0x10).code, SSH_FX_OK);
    // The text is 11 bytes long, the number that the FStat below and the directory listing further
    // down both have to report.
    EXPECT_EQ(c.Write(handle, 0, "hello world", T).code, SSH_FX_OK);
    Attrs fa;
    EXPECT_EQ(c.FStat(handle, fa, T).code, SSH_FX_OK);
    EXPECT_EQ(fa.size, 11u);
    EXPECT_EQ(c.Close(handle, T).code, SSH_FX_OK);
    EXPECT_EQ(sshdpeer::ReadFile(root + "/made/f.txt"), "hello world");

    // Opened again with the read flag alone, so the bytes come back from the server's file and not
    // from the handle they were written through.
    ASSERT_EQ(c.Open(dir + u"/f.txt", Attrs(), handle, T, 0x01).code, SSH_FX_OK);
    std::string got;
    // Asks for 100 bytes from offset 6. "hello " takes up offsets 0 to 5, so 5 bytes are left and
    // a short read counts as success.
    EXPECT_EQ(c.Read(handle, 6, 100, got, T).code, SSH_FX_OK);
    EXPECT_EQ(got, "world");
    // Offset 11 is exactly the file size, so nothing remains and the server answers with end of
    // file instead of an empty success.
    EXPECT_EQ(c.Read(handle, 11, 100, got, T).code, SSH_FX_EOF);
    EXPECT_EQ(c.Close(handle, T).code, SSH_FX_OK);

    // The has-flag marks which attributes are meant. Only the permissions are flagged, so the
    // request is to change the mode and to leave size, owner and times alone.
    Attrs perms(SSH_FILEXFER_TYPE_REGULAR);
    perms.hasPermissions = true;
    perms.permissions = 0600;
    EXPECT_EQ(c.SetStat(dir + u"/f.txt", perms, T).code, SSH_FX_OK);
    struct stat st;
    ASSERT_EQ(::stat((root + "/made/f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Attrs sa;
    EXPECT_EQ(c.Stat(dir + u"/f.txt", 0, sa, T).code, SSH_FX_OK);
    EXPECT_EQ(sa.EffectiveType(), SSH_FILEXFER_TYPE_REGULAR);
    EXPECT_EQ(sa.permissions & 0777, 0600u);

    EXPECT_EQ(c.Rename(dir + u"/f.txt", dir + u"/g.txt", T).code, SSH_FX_OK);
    EXPECT_TRUE(fs::exists(root + "/made/g.txt"));
    EXPECT_FALSE(fs::exists(root + "/made/f.txt"));

    // The new link comes first and its target second. Swapped paths would not pass, because g.txt
    // already exists and no entry named link would appear on disk.
    EXPECT_EQ(c.SymLink(dir + u"/link", dir + u"/g.txt", T).code, SSH_FX_OK);
    EXPECT_EQ(fs::read_symlink(root + "/made/link").string(), root + "/made/g.txt");
    NameEntry target;
    EXPECT_EQ(c.ReadLink(dir + u"/link", target, T).code, SSH_FX_OK);
    EXPECT_EQ(U8(target.fileName), root + "/made/g.txt");
    Attrs la;
    // LStat describes the link itself. A request that follows links would report the regular file
    // g.txt here.
    EXPECT_EQ(c.LStat(dir + u"/link", 0, la, T).code, SSH_FX_OK);
    EXPECT_EQ(la.EffectiveType(), SSH_FILEXFER_TYPE_SYMLINK);

    NameEntry real;
    // The path climbs out of the directory and back in and ends in a dot, so the server has to
    // resolve both kinds of step to arrive at root/made.
    EXPECT_EQ(c.RealPath(dir + u"/../made/.", real, T).code, SSH_FX_OK);
    EXPECT_EQ(U8(real.fileName), root + "/made");

    std::string dh;
    ASSERT_EQ(c.OpenDir(dir, dh, T).code, SSH_FX_OK);
    std::vector<NameEntry> entries;
    SftpStatus rs;
    // Keeps the last status so that the check below can tell a complete listing, which ends in
    // EOF, from one cut short by an error or a timeout.
    while ((rs = c.ReadDir(dh, entries, T)).code == SSH_FX_OK) {
    }
    EXPECT_EQ(rs.code, SSH_FX_EOF);
    EXPECT_EQ(c.Close(dh, T).code, SSH_FX_OK);
    // The checks in the loop run only for a matching name. Without this flag a listing that lacks
    // g.txt would pass unnoticed.
    bool sawFile = false;
    for (const NameEntry& e : entries)
        if (e.fileName == ucs2string(u"g.txt")) {
            sawFile = true;
            EXPECT_EQ(e.attrs.size, 11u);
            // The first ten characters of the long name are the file type and mode, here the 0600
            // set through SetStat above, which the rename kept.
            EXPECT_EQ(U8(e.longName).substr(0, 10), "-rw-------");
        }
    EXPECT_TRUE(sawFile);

    SftpStatus missing = c.Remove(dir + u"/nothing", T);
    EXPECT_EQ(missing.code, SSH_FX_NO_SUCH_FILE);
    EXPECT_FALSE(missing.message.empty());
    // An unknown extension is refused with a status and the session stays usable, as the requests
    // after it show.
    EXPECT_EQ(c.Extended("no-such@example.com", "", T).code, SSH_FX_OP_UNSUPPORTED);
    // The link and the file must go first, because a directory can be removed only when it is
    // empty. The root ends up as it was found, which lets a test call this helper several times on
    // the same directory.
    EXPECT_EQ(c.Remove(dir + u"/link", T).code, SSH_FX_OK);
    EXPECT_EQ(c.Remove(dir + u"/g.txt", T).code, SSH_FX_OK);
    EXPECT_EQ(c.Rmdir(dir, T).code, SSH_FX_OK);
    EXPECT_FALSE(fs::exists(root + "/made"));
}

// Runs against sshd with its own algorithm choice, so what gets negotiated shows the client's
// order of preference. Only the logon method is fixed by the configuration.
TEST_F(SshdTest, DefaultAlgorithmsRunEveryRequest) {
    if (!SSH::NameListContains(SSH::kSupportedCiphers, "aes128-ctr") ||
        !SSH::NameListContains(SSH::kSupportedMacs, "hmac-sha2-256"))
        GTEST_SKIP() << "the transport has no CTR cipher or SHA-2 MAC yet";
    Sshd sshd("PasswordAuthentication yes\nKbdInteractiveAuthentication no\nUsePAM no\n");
    ASSERT_TRUE(sshd.started) << sshd.Log();
    Session s(sshd.port, keys);
    auto c = s.Ready();
    ASSERT_TRUE(c) << U8(ucs2string(s.loop->GetResult().Message.ToU16())) << "\n" << sshd.Log();
    EXPECT_EQ(c->GetVersion(), 3u);
    // The safe forms are offered first and win against a stock sshd.
    EXPECT_NE(s.ts->NegotiatedKex().find("sha256"), std::string::npos) << s.ts->NegotiatedKex();
    EXPECT_EQ(s.ts->NegotiatedHostKey(), "rsa-sha2-512");
    EXPECT_EQ(s.ts->NegotiatedCipher(1), "aes128-gcm@openssh.com");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that accepts either SHA-2 length.
    EXPECT_EQ(s.ts->NegotiatedMac(1).rfind("hmac-sha2-", 0), 0u) << s.ts->NegotiatedMac(1);
    ExerciseRequests(*c, data);
}

// One run per key exchange, cipher and MAC of the classic lists that sshd
// still has, each enabled alone.
TEST_F(SshdTest, ClassicAlgorithmsOneByOne) {
    struct Case {
        const char* what;
        std::string config;
    };
    // These three lines form the base configuration. Every case after the first replaces exactly
    // one of them, so a failure points at the algorithm that was swapped.
    const std::string kex = "KexAlgorithms diffie-hellman-group14-sha1\n";
    const std::string cipher = "Ciphers aes128-cbc\n";
    const std::string mac = "MACs hmac-sha1\n";
    const Case cases[] = {
        {"group14", kex + cipher + mac},
        {"group exchange", "KexAlgorithms diffie-hellman-group-exchange-sha1\n" + cipher + mac},
        {"aes256-cbc", kex + "Ciphers aes256-cbc\n" + mac},
        {"hmac-sha1-96", kex + cipher + "MACs hmac-sha1-96\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Sshd sshd(k.config + kLegacyHostKey + "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nUsePAM no\n");
        ASSERT_TRUE(sshd.started) << sshd.Log();
        Session s(sshd.port, keys);
        auto c = s.Ready();
        ASSERT_TRUE(c) << s.loop->GetResult().Message.ToNarrow() << "\n" << sshd.Log();
        EXPECT_EQ(c->GetVersion(), 3u);
        // All cases share one data directory, so each makes a directory under its own name. The
        // second case creates "/k-group exchange", blank included.
        const std::string name = std::string("/k-") + k.what;
        EXPECT_EQ(c->Mkdir(W(data + name), Attrs(SSH_FILEXFER_TYPE_DIRECTORY), 10000).code, SSH_FX_OK);
        EXPECT_TRUE(fs::is_directory(data + name));
        // The base case runs the full set of requests. For the others a single Mkdir shows that
        // packets are encrypted, checked and answered in both directions.
        if (std::string(k.what) == "group14") ExerciseRequests(*c, data);
    }
}

// A server that offers only broken forms gets no session.
TEST_F(SshdTest, BrokenAlgorithmsAreNotSpoken) {
    // The same base values that connect in ClassicAlgorithmsOneByOne. With one of them replaced in
    // each case, the replaced algorithm is the only thing left that can prevent a session.
    const std::string kex = "KexAlgorithms diffie-hellman-group14-sha1\n";
    const std::string cipher = "Ciphers aes128-cbc\n";
    const std::string mac = "MACs hmac-sha1\n";
    const std::pair<const char*, std::string> cases[] = {
        {"group1", "KexAlgorithms diffie-hellman-group1-sha1\n" + cipher + mac},
        {"3des-cbc", kex + "Ciphers 3des-cbc\n" + mac},
        {"hmac-md5", kex + cipher + "MACs hmac-md5\n"},
        {"hmac-md5-96", kex + cipher + "MACs hmac-md5-96\n"},
    };
    for (const auto& [what, config] : cases) {
        SCOPED_TRACE(what);
        Sshd sshd(config + kLegacyHostKey + "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nUsePAM no\n");
        ASSERT_TRUE(sshd.started) << sshd.Log();
        Session s(sshd.port, keys);
        // The ready event has to fire here too, or the wait inside Ready reports a failure. The
        // missing manager then shows that no channel was opened.
        EXPECT_FALSE(s.Ready());
        // The message is checked as well, so an attempt that fails for another reason, such as a
        // refused logon, does not count as a pass.
        EXPECT_NE(s.loop->GetResult().Message.ToNarrow().find("failed to negotiate"), std::string::npos)
            << s.loop->GetResult().Message.ToNarrow();
    }
}

// The safe forms sshd is limited to one at a time: each is negotiated and
// carries requests both ways.
TEST_F(SshdTest, SafeFormsOneByOne) {
    // A null cipher or mac means that the case makes no statement about it, and the loop below
    // skips that comparison.
    struct Case {
        const char* config;
        const char* cipher;
        const char* mac;
    };
    // The GCM cases leave the MAC unchecked, because GCM authenticates its packets itself and
    // needs no separate MAC.
    const Case cases[] = {
        {"MACs hmac-sha2-256-etm@openssh.com\n", nullptr, "hmac-sha2-256-etm@openssh.com"},
        {"Ciphers aes256-cbc\nMACs hmac-sha2-512-etm@openssh.com\n", "aes256-cbc", "hmac-sha2-512-etm@openssh.com"},
        {"Ciphers aes128-gcm@openssh.com\n", "aes128-gcm@openssh.com", nullptr},
        {"Ciphers aes256-gcm@openssh.com\nMACs hmac-sha2-512\n", "aes256-gcm@openssh.com", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.config);
        Sshd sshd(std::string(k.config) + "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nUsePAM no\n");
        ASSERT_TRUE(sshd.started) << sshd.Log();
        Session s(sshd.port, keys);
        auto c = s.Ready();
        ASSERT_TRUE(c) << s.loop->GetResult().Message.ToNarrow() << "\n" << sshd.Log();
        // SSH negotiates cipher and MAC separately for the two directions, so both are compared.
        // One direction could otherwise fall back without being seen.
        for (int d = 1; d <= 2; ++d) {
            if (k.cipher) {
                EXPECT_EQ(s.ts->NegotiatedCipher(d), k.cipher);
            }
            if (k.mac) {
                EXPECT_EQ(s.ts->NegotiatedMac(d), k.mac);
            }
        }
        // Every pass uses the same directory. That works because the helper removes all it creates
        // before it returns.
        ExerciseRequests(*c, data);
    }
}

// Restricts sshd to one host key and one signature algorithm at a time, so a session can come up
// only if the client verifies that very kind of signature.
TEST_F(SshdTest, DssHostKeyAndOldRsaSignatures) {
    const std::string base = "KexAlgorithms diffie-hellman-group14-sha1\nCiphers aes128-cbc\nMACs hmac-sha1\n"
                             "PasswordAuthentication yes\nUsePAM no\n";
    for (const char* key : {"dsa", "rsa"}) {
        SCOPED_TRACE(key);
        Sshd sshd(base + (std::string(key) == "dsa" ? "HostKeyAlgorithms ssh-dss\n" : "HostKeyAlgorithms ssh-rsa\n"),
                  {key});
        ASSERT_TRUE(sshd.started) << sshd.Log();
        Session s(sshd.port, keys);
        auto c = s.Ready();
        ASSERT_TRUE(c) << s.loop->GetResult().Message.ToNarrow();
        // The expected fingerprint comes from the server's side and not from the client's own
        // code, so a mistake in the client's hashing or key encoding would show here.
        EXPECT_NE(s.capture->Text().find(sshd.KeygenFingerprint(key)), std::string::npos) << s.capture->Text();
    }
}

// Four connections in a fixed order: an unknown host that is accepted, the same host again, the
// same host with a new key, and a fresh key file with a prompt that refuses. Each of the first
// three depends on what the one before left in the key file.
TEST_F(SshdTest, HostKeyIsPinnedAndAChangedKeyRefused) {
    Sshd sshd(std::string(kLegacyHostKey) + "KexAlgorithms diffie-hellman-group14-sha1\nCiphers aes128-cbc\n"
              "MACs hmac-sha1\nPasswordAuthentication yes\nUsePAM no\n");
    ASSERT_TRUE(sshd.started) << sshd.Log();
    const std::string fp = sshd.KeygenFingerprint();
    ASSERT_EQ(fp.rfind("SHA256:", 0), 0u);
    std::string prompted;
    // The prompt is set through a static call and so serves all sessions. It stores the
    // fingerprint in a local of this test, which has to outlive the connections that may call it.
    HostKeyStore::SetFirstUsePrompt([&](const std::string&, uint16_t, const std::string&, const std::string& f) {
        prompted = f;
        return true;
    });
    {
        Session s(sshd.port, keys);
        ASSERT_TRUE(s.Ready());
        // Safe to read at this point, because the host key is decided on before logon and
        // therefore before the channel can be ready.
        EXPECT_EQ(prompted, fp);
        EXPECT_NE(s.capture->Text().find(fp), std::string::npos);
    }
    struct stat st;
    ASSERT_EQ(::stat(keys.c_str(), &st), 0);
    // The key file must be readable and writable by its owner alone, whatever the directory around
    // it allows.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        // Emptied first, or the fingerprint of the previous connection would still be in it and
        // look like a second prompt.
        prompted.clear();
        Session again(sshd.port, keys);
        ASSERT_TRUE(again.Ready());
        EXPECT_TRUE(prompted.empty());  // known now
    }
    // Host, port and key file stay the same and only the server's key changes, which is what tells
    // a changed key from an unknown host.
    sshd.ReplaceHostKey();
    ASSERT_TRUE(sshd.started);
    const std::string newFp = sshd.KeygenFingerprint();
    Session changed(sshd.port, keys);
    EXPECT_FALSE(changed.Ready());
    // Ready has already returned, but the result is read only after the finished event, when it is
    // final.
    Ftp::ErrorCode r = changed.Ended();
    EXPECT_EQ(r.Code, -1);
    EXPECT_EQ(r.Message.ToNarrow(), "host key verification failed");
    const std::string log = changed.capture->Text();
    // Both the pinned and the offered fingerprint have to be in the log, so that a user can
    // compare them.
    EXPECT_NE(log.find(fp), std::string::npos);
    EXPECT_NE(log.find(newFp), std::string::npos);

    // A prompt that says no records nothing.
    HostKeyStore::SetFirstUsePrompt([](const std::string&, uint16_t, const std::string&, const std::string&) {
        return false;
    });
    // Uses another key file, so the host is unknown again and the prompt is asked. With the first
    // file the changed key would be refused without showing what the prompt does.
    Session refused(sshd.port, data + "/other-keys");
    EXPECT_EQ(refused.Ended().Message.ToNarrow(), "host key verification failed");
    EXPECT_FALSE(fs::exists(data + "/other-keys"));
    // The prompt would stay in force after this test. The one installed last says no, so later
    // tests would fail on their first connection to an unknown host.
    HostKeyStore::SetFirstUsePrompt(nullptr);
}

TEST_F(SshdTest, LogonMethods) {
    const std::string algs = std::string(kLegacyHostKey) +
                             "KexAlgorithms diffie-hellman-group14-sha1\nCiphers aes128-cbc\nMACs hmac-sha1\n";
    {
        // Password only: a wrong password fails after one try.
        Sshd sshd(algs + "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nUsePAM no\n");
        ASSERT_TRUE(sshd.started);
        // The user name is right and only the password is wrong, so the server gets as far as
        // checking it and logs a failed password.
        Session s(sshd.port, keys, TestUser::Get().name, "wrong-password");
        Ftp::ErrorCode r = s.Ended();
        // A refused logon ends with code 3, unlike the connection and host key failures in the
        // other tests, which end with -1.
        EXPECT_EQ(r.Code, 3);
        EXPECT_EQ(r.Message.ToNarrow(), "Authentication failed");
        EXPECT_FALSE(s.loop->GetClientManager());
        std::string log = sshd.Log();
        size_t n = 0;
        // Counts the matches by searching on from one character past the last hit. Exactly one is
        // expected, so a client that sent the same password twice would fail here.
        for (size_t p = log.find("Failed password"); p != std::string::npos; p = log.find("Failed password", p + 1)) ++n;
        EXPECT_EQ(n, 1u) << log;
        EXPECT_NE(s.capture->Text().find("Authenticating using 'password' method"), std::string::npos);
    }
    {
        // Keyboard-interactive through PAM only.
        Sshd sshd(algs + "PasswordAuthentication no\nKbdInteractiveAuthentication yes\nUsePAM yes\n");
        ASSERT_TRUE(sshd.started);
        Session s(sshd.port, keys);
        auto c = s.Ready();
        ASSERT_TRUE(c) << s.loop->GetResult().Message.ToNarrow() << "\n" << s.capture->Text() << sshd.Log();
        EXPECT_EQ(c->Mkdir(W(data + "/kbdi"), Attrs(SSH_FILEXFER_TYPE_DIRECTORY), 10000).code, SSH_FX_OK);
        EXPECT_TRUE(fs::is_directory(data + "/kbdi"));
        const std::string log = s.capture->Text();
        EXPECT_NE(log.find("Authenticating using 'keyboard-interactive' method"), std::string::npos);
        // The prompt text comes from the server. The log line shows that the client answered it
        // with the password given to Start, without asking anyone.
        EXPECT_NE(log.find("keyboard-interactive server prompts: 'Password: ', sending user's password"),
                  std::string::npos)
            << log;

        // The same server offers no plain password method, so this failure comes from the
        // keyboard-interactive exchange and must look the same to the caller.
        Session wrong(sshd.port, keys, TestUser::Get().name, "wrong-password");
        Ftp::ErrorCode r = wrong.Ended();
        EXPECT_EQ(r.Code, 3);
        EXPECT_EQ(r.Message.ToNarrow(), "Authentication failed");
    }
}

TEST_F(SshdTest, FailedAttemptsEndPromptly) {
    using clock = std::chrono::steady_clock;
    {
        auto t0 = clock::now();
        // Nothing listens on a free port, so the connection is refused. The limit of 5 seconds
        // below is tighter than the 10 seconds allowed for the wait, which makes a slow failure
        // visible.
        Session s(sshdpeer::FreePort(), keys);
        Ftp::ErrorCode r = s.Ended(10000);
        EXPECT_EQ(r.Code, -1);
        EXPECT_FALSE(r.Message.IsEmpty());
        EXPECT_LT(clock::now() - t0, std::chrono::seconds(5));
    }
    {
        auto t0 = clock::now();
        // The top-level domain "invalid" is reserved and never resolves, so the attempt ends at
        // the name lookup and the port and logon data are not used.
        Session s(22, keys, "u", "p", "no-such-host.invalid");
        Ftp::ErrorCode r = s.Ended(30000);
        EXPECT_EQ(r.Code, -1);
        EXPECT_FALSE(r.Message.IsEmpty());
        EXPECT_LT(clock::now() - t0, std::chrono::seconds(10));
    }
    {
        Sshd sshd(std::string(kLegacyHostKey) + "KexAlgorithms diffie-hellman-group14-sha1\nCiphers aes128-cbc\n"
                  "MACs hmac-sha1\nPasswordAuthentication yes\nUsePAM no\n");
        ASSERT_TRUE(sshd.started);
        Session s(sshd.port, keys);
        ASSERT_TRUE(s.Ready());
        auto t0 = clock::now();
        // Stop may take up to 5 seconds, but the check below allows only half of that. A loop that
        // ends merely because the limit ran out fails the test.
        s.loop->plib::CThread::Stop(5000);
        Ftp::ErrorCode r = s.Ended(5000);
        EXPECT_LT(clock::now() - t0, std::chrono::milliseconds(2500));
        // A requested stop may end with code 0 or with -1, but in the second case without a
        // message, so it is not presented to the user as an error.
        EXPECT_TRUE(r.Code == 0 || (r.Code == -1 && r.Message.IsEmpty())) << r.Code;
        // The channel fails what is still asked of it.
        auto c = s.loop->GetClientManager();
        ASSERT_TRUE(c);
        // The manager can still be used after the session is over. It answers at once that there
        // is no connection, where a request that waited would end in a timeout status.
        EXPECT_EQ(c->Rmdir(u"/x", 1000).code, SSH_FX_NO_CONNECTION);
    }
}

TEST_F(SshdTest, RejectedSubsystemEndsTheAttempt) {
    Sshd sshd(std::string(kLegacyHostKey) + "KexAlgorithms diffie-hellman-group14-sha1\nCiphers aes128-cbc\n"
              "MACs hmac-sha1\nPasswordAuthentication yes\nUsePAM no\nSubsystem other internal-sftp\n");
    ASSERT_TRUE(sshd.started);
    // The configuration above still names sftp first; drop it.
    sshdpeer::Run("sed -i '/^Subsystem sftp/d' " + sshd.dir + "/sshd_config");
    // sshd reads its configuration when it starts, so the edited file takes effect only after a
    // restart. Launch sets the started flag again, hence the second check.
    sshd.Kill();
    sshd.Launch();
    ASSERT_TRUE(sshd.started);
    Session s(sshd.port, keys);
    Ftp::ErrorCode r = s.Ended(20000);
    // The logon itself succeeds and only the subsystem is refused, so the code is -1 and not the 3
    // of a failed logon.
    EXPECT_EQ(r.Code, -1);
    EXPECT_EQ(r.Message.ToNarrow(), "The server has rejected the SFTP request.");
}

}  // namespace

namespace {

// sshd runs a misbehaving SFTP server as its subsystem; each fault ends the
// session with its text, the waiting request gets status 7, and a HANDLE that
// comes after its request timed out is closed.
TEST_F(SshdTest, ScriptedPeerFaults) {
    // The script is found through the environment and not through the working directory. Without
    // the variable the test fails here with a clear reason.
    const char* src = std::getenv("WEXA_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::string script = std::string(src) + "/sftp_client/tests/scripted_sftp_peer.py";
    struct Case {
        const char* mode;
        const char* error;  // empty: no protocol error
    };
    const Case cases[] = {
        {"oversized", "Packet too long."},
        {"attrs-for-open", "Unexpected packet type."},
        {"unknown-id", "Invalid packet id."},
        {"second-version", "Unexpected SSH_FXP_VERSION packet."},
        {"late-handle", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        // The scripted peer gets this path as an argument and notes in it what it receives. Each
        // mode has its own file, so one case cannot match the records of another.
        const std::string record = data + "/record-" + k.mode;
        Sshd sshd(std::string(kLegacyHostKey) +
                  "KexAlgorithms diffie-hellman-group14-sha1\nCiphers aes128-cbc\nMACs hmac-sha1\n"
                  "PasswordAuthentication yes\nUsePAM no\n");
        // The sed expression uses a vertical bar as its separator, because the replacement is full
        // of slashes. Mode and record path become the script's two arguments.
        sshdpeer::Run("sed -i 's|^Subsystem sftp .*|Subsystem sftp /usr/bin/python3 " + script + " " + k.mode + " " +
                      record + "|' " + sshd.dir + "/sshd_config");
        sshd.Kill();
        sshd.Launch();
        ASSERT_TRUE(sshd.started) << sshd.Log();
        Session s(sshd.port, keys);
        auto c = s.Ready();
        ASSERT_TRUE(c) << s.loop->GetResult().Message.ToNarrow() << sshd.Log();
        std::string handle;
        // The late-handle case waits only 300 ms, so that the request gives up before the answer
        // arrives. The others get 10 seconds, so that the protocol error and not the timeout ends
        // the request.
        const SftpStatus st = c->Open(u"/x", Attrs(), handle, std::string(k.error).empty() ? 300 : 10000);
        if (std::string(k.error).empty()) {
            EXPECT_EQ(st.code, SSH_FX_TIMEOUT);
            // The late HANDLE is closed at once.
            bool closed = false;
            // The close is sent after Open has returned, so the record is polled, at most 100
            // times with 50 ms between, which is about 5 seconds.
            for (int i = 0; i < 100 && !closed; ++i) {
                closed = sshdpeer::ReadFile(record).find("4 1 0000000b4c4154452d48414e444c45") != std::string::npos;
                if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_TRUE(closed) << sshdpeer::ReadFile(record);
            // A late answer is no protocol error, so this case has no error text to look for in
            // the log.
            continue;
        }
        EXPECT_EQ(st.code, SSH_FX_CONNECTION_LOST);
        // Waits for the end of the session before the log is read, because the failed request can
        // return before the loop has written its last lines.
        s.Ended(10000);
        EXPECT_NE(s.capture->Text().find(std::string("SSH client: SFTP protocol error: ") + k.error),
                  std::string::npos)
            << s.capture->Text();
    }
    // A wrong version before anything else ends the attempt itself.
    const std::string record = data + "/record-version";
    Sshd sshd(std::string(kLegacyHostKey) +
              "KexAlgorithms diffie-hellman-group14-sha1\nCiphers aes128-cbc\nMACs hmac-sha1\n"
              "PasswordAuthentication yes\nUsePAM no\n");
    sshdpeer::Run("sed -i 's|^Subsystem sftp .*|Subsystem sftp /usr/bin/python3 " + script + " version-5 " + record +
                  "|' " + sshd.dir + "/sshd_config");
    sshd.Kill();
    sshd.Launch();
    Session s(sshd.port, keys);
    Ftp::ErrorCode r = s.Ended(20000);
    EXPECT_EQ(r.Code, -1);
    EXPECT_EQ(r.Message.ToNarrow(), "SFTP protocol error: Invalid protocol version.");
}

}  // namespace
