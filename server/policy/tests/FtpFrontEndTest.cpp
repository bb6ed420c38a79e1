// The policy as an FTP client meets it: python3's ftplib against the real
// FTP server with the policy handler installed.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <sstream>

#include "config/PersistedSecuritySettings.h"
#include "server/ftp/FtpServer.h"
#include "server/policy/UnixAccounts.h"
#include "server/policy/tests/PolicyFixture.h"

using namespace policytest;

namespace {

// Client-side helpers every script starts with. Each step prints one line.
const char* kPrelude = R"PY(
import ftplib, io, sys
PORT = int(sys.argv[1])
def connect():
    f = ftplib.FTP()
    f.connect('127.0.0.1', PORT, timeout=20)
    return f
def attempt(label, fn):
    try:
        r = fn()
        print(label, 'ok', r if isinstance(r, str) else '')
    except ftplib.all_errors as e:
        print(label, 'err', str(e))
def put(f, name, data):
    return f.storbinary('STOR ' + name, io.BytesIO(data))
def get(f, name):
    out = io.BytesIO()
    f.retrbinary('RETR ' + name, out.write)
    return out.getvalue().decode()
)PY";

// Puts a listening server in front of the fixture's handler for each test. A test first edits the
// configuration through the fixture, then runs a Python script with Client and looks for the
// printed step results in its output.
class PolicyFtpFrontEnd : public PolicyFixture {
protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        // The deleter does nothing because m_events stays the owner. The server wants a shared
        // pointer, and an ordinary one would delete the handler a second time.
        m_handler = std::shared_ptr<CWexaFtpEvents>(m_events.get(), [](CWexaFtpEvents*) {});
        // Port 0 lets the system pick a free port, so the real number is known only after Start
        // and is read from GetListenPort.
        m_server = std::make_unique<Ftp::CFtpServer>(plib::CInetAddress(TString("127.0.0.1"), 0), kPoint);
        m_server->SetHandler(m_handler);
        ASSERT_TRUE(m_server->Start());
        ASSERT_GT(m_server->GetListenPort(), 0);
    }

    // The server goes first, while the handler it calls still exists; the fixture's TearDown then
    // disconnects the sessions and destroys the handler.
    void TearDown() override {
        m_server.reset();
        m_handler.reset();
        PolicyFixture::TearDown();
    }

    // Runs a client script; its output, one line per step.
    std::string Client(const std::string& body) {
        std::string path = (m_top / "client.py").string();
        WriteFile(path, std::string(kPrelude) + body);
        // The port becomes the script's sys.argv[1]. Standard error is merged in, so a Python
        // traceback shows up in the message of a failed check.
        std::string cmd = "python3 " + path + " " + std::to_string(m_server->GetListenPort()) + " 2>&1";
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        // When the shell cannot be started the output is empty, and the checks that expect a line
        // fail.
        if (!p) return out;
        std::array<char, 4096> buf;
        size_t n;
        while ((n = ::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        ::pclose(p);
        return out;
    }

    // Matches a substring anywhere in the output, not a whole line. A check that must fix the end
    // of a reply includes the newline in its text.
    static bool Has(const std::string& out, const std::string& line) {
        return out.find(line) != std::string::npos;
    }

    std::shared_ptr<CWexaFtpEvents> m_handler;
    std::unique_ptr<Ftp::CFtpServer> m_server;
};

}  // namespace

// Goes through two refusals at connection time: first an address rule, then a ban earned by a
// failed login. The address rule is lifted in between, so the second refusal can only come from
// the ban.
TEST_F(PolicyFtpFrontEnd, DeniedAddressAndBanReachTheClient) {
    EditPoint([](CPersistedAccessPoint& p) {
        p.Restrictions.IpRestriction.clear();
        CIpRestrictionEntry deny{TString("127.0.0.1")};
        deny.Allow = false;
        p.Restrictions.IpRestriction.insert(deny);
        p.Restrictions.IpRestriction.insert(CIpRestrictionEntry(TString("*")));
    });
    std::string out = Client("attempt('deny', lambda: connect().getwelcome())\n");
    // The label says ok although access is denied: the refusal is sent as a 221 greeting, and
    // ftplib raises an error only for replies outside the 1xx to 3xx range.
    EXPECT_TRUE(Has(out, "deny ok 221 Access from address '127.0.0.1' is denied")) << out;

    EditPoint([](CPersistedAccessPoint& p) {
        p.Restrictions.IpRestriction.clear();
        p.Restrictions.IpRestriction.insert(CIpRestrictionEntry(TString("*")));
    });
    EditSettings([](CPersistedWexaFtpSettings& s) {
        // The connection threshold is put out of reach at 4294967295, so the several connections
        // made here cannot cause the ban themselves.
        s.AttackProtection.NumberOfConnectionsToBecomeFlooder = 0xFFFFFFFFu;
        // One failed login is enough, so bad1 still gets the ordinary 530 reply and the next new
        // connection meets the ban.
        s.AttackProtection.InvalidLoginAttemptsToBanIp = 1;
        s.AttackProtection.MinutesToBanIp = 5;
    });
    AddUser(TString("bob"), TString("pw"));
    out = Client(R"PY(
f = connect()
attempt('bad1', lambda: f.login('bob', 'nope'))
attempt('bad2', lambda: f.login('bob', 'nope'))
attempt('next', lambda: connect().getwelcome())
)PY");
    EXPECT_TRUE(Has(out, "bad1 err 530 Unknown user name or bad password.")) << out;
    EXPECT_TRUE(Has(out, "next ok 221 Your IP is banned for flooding.")) << out;
    // Bans reach the file a moment later, as the server's stop makes sure.
    ASSERT_TRUE(CPersistedWexaFtpSettings::FlushLater());
    std::string settings = ReadFile(m_top.string() + "/data/WexaFtpSettings.xml");
    EXPECT_TRUE(Has(settings, "<IpBans>")) << settings;
    // The ban time is set in minutes and stored in seconds: 5 * 60 = 300.
    EXPECT_TRUE(Has(settings, "<Duration>300</Duration>")) << settings;
}

TEST_F(PolicyFtpFrontEnd, RightsQuotaAndEscapesOverFtp) {
    // The limit of 50 bytes lets the 40 bytes of a.txt in and refuses the 20 of b.txt, since 40 +
    // 20 = 60.
    AddUser(TString("bob"), TString("pw"), [](CPersistedUser& u) { u.MaxDiskUsage = 50; });
    WriteFile(BasePath("ro/r.txt"), "read me");
    SetAcl(TString(BasePath("ro") + "/"), {}, {CAclEntry{CPersistedAcl::GetEveryoneName(), -2}});
    // Quotas count against the owner of the folder a file lands in.
    SetAcl(Base(), {}, {CAclEntry{CPersistedAcl::GetEveryoneName(), 3}}, true, CAclPrincipal(false, TString("bob")));
    // The link lies inside the served folder but points out of it, so the link step checks where a
    // path really leads and not just how it is spelled.
    fs::create_symlink("/etc", m_base / "etc-link");
    std::string out = Client(R"PY(
f = connect()
attempt('login', lambda: f.login('bob', 'pw'))
attempt('put', lambda: put(f, 'a.txt', b'x' * 40))
attempt('get', lambda: get(f, 'a.txt')[:3])
attempt('quota', lambda: put(f, 'b.txt', b'y' * 20))
attempt('ro-get', lambda: get(f, '/ro/r.txt'))
attempt('ro-put', lambda: put(f, '/ro/w.txt', b'z'))
attempt('climb', lambda: get(f, '/../../../../etc/hostname'))
attempt('link', lambda: get(f, '/etc-link/hostname'))
attempt('cwd', lambda: f.cwd('/../..'))
attempt('pwd', lambda: f.pwd())
)PY");
    EXPECT_TRUE(Has(out, "login ok")) << out;
    EXPECT_TRUE(Has(out, "put ok")) << out;
    EXPECT_TRUE(Has(out, "get ok xxx")) << out;
    EXPECT_TRUE(Has(out, "quota err")) << out;
    EXPECT_TRUE(Has(out, "Quota exceeded")) << out;
    // The same folder answers a read and refuses a write, which shows that the two rights are
    // judged separately.
    EXPECT_TRUE(Has(out, "ro-get ok read me")) << out;
    EXPECT_TRUE(Has(out, "ro-put err")) << out;
    EXPECT_TRUE(Has(out, "climb err")) << out;
    EXPECT_TRUE(Has(out, "link err")) << out;
    // After the attempt to change to a folder above the root, the session still reports the root
    // as its current directory. The reply to cwd itself is not checked.
    EXPECT_TRUE(Has(out, "pwd ok /")) << out;
    // A write that would pass the quota is refused whole, before it is made.
    EXPECT_TRUE(!fs::exists(BasePath("b.txt")) || fs::file_size(BasePath("b.txt")) == 0);
    // Looking on the disk catches a write that was answered with an error but left a file behind.
    EXPECT_FALSE(fs::exists(BasePath("ro/w.txt")));
}

// An upload of several writes: the quota stops it at the write that would
// pass the limit, with the reply of a refused write, keeps what was written
// before, and counts exactly that.
TEST_F(PolicyFtpFrontEnd, QuotaStopsALargeUploadBetweenWrites) {
    // The script sends 256 * 16384 = 4194304 bytes, well past this limit, so the refusal has to
    // fall in the middle of the transfer.
    constexpr uintmax_t kLimit = 2500000;
    AddUser(TString("bob"), TString("pw"), [](CPersistedUser& u) { u.MaxDiskUsage = kLimit; });
    SetAcl(Base(), {}, {CAclEntry{CPersistedAcl::GetEveryoneName(), 3}}, true, CAclPrincipal(false, TString("bob")));
    std::string out = Client(R"PY(
f = connect()
f.login('bob', 'pw')
data = bytes(range(256)) * 16384
conn = f.transfercmd('STOR big.bin')
try:
    conn.sendall(data)
except OSError:
    pass  # the server ends the data connection when the quota refuses
conn.close()
attempt('big', f.voidresp)
attempt('small', lambda: put(f, 'small.bin', b'fits'))
)PY");
    // voidresp reads the final reply of the transfer, which transfercmd leaves pending; until it
    // is read, the next command would get the wrong answer.
    EXPECT_TRUE(Has(out, "big err 451 Local error storing /big.bin, Quota exceeded\n")) << out;
    // The refused upload leaves the session usable, and the room left below the limit still takes
    // these 4 bytes.
    EXPECT_TRUE(Has(out, "small ok")) << out;
    const uintmax_t stored = fs::file_size(BasePath("big.bin"));
    // At least 1048576 bytes must be on disk, which rules out a server that refuses the whole
    // upload at its first write.
    EXPECT_GE(stored, 1u << 20) << out;
    EXPECT_LE(stored, kLimit) << out;
    std::string expected;
    // The script repeats the bytes 0 to 255, so byte i of the file must be i % 256; byte 300, for
    // example, is 44. A lost, doubled or misplaced block breaks the pattern.
    for (uintmax_t i = 0; i < stored; ++i) expected += static_cast<char>(i % 256);
    EXPECT_TRUE(ReadFile(BasePath("big.bin")) == expected);
    // The 4 is the length of small.bin. Usage must match the bytes kept, not the 4194304 that were
    // sent.
    EXPECT_EQ(UserUsage(TString("bob")), static_cast<int64_t>(stored + 4));
}

TEST_F(PolicyFtpFrontEnd, SiteArgumentsCannotInject) {
    AddUser(TString("bob"), TString("pw"), [](CPersistedUser& u) {
        CPersistedSiteCommand c{TString("say"), TString("echo \"%1\" %2")};
        c.Enabled = true;
        u.SiteCommand.insert(c);
    });
    // Each of the three scripts' arguments tries to create this one file, by a separator, by $( )
    // and by backticks, so its absence covers all of them.
    const std::string marker = (m_top / "pwned").string();
    std::string out = Client("f = connect()\nf.login('bob', 'pw')\n"
                             "attempt('semi', lambda: f.sendcmd('SITE say ; touch " + marker + "'))\n"
                             "attempt('subst', lambda: f.sendcmd('SITE say $(touch " + marker + ")'))\n"
                             "attempt('tick', lambda: f.sendcmd('SITE say `touch " + marker + "`'))\n");
    // The command is expected to succeed, with the shell characters passed on as plain text and
    // not rejected.
    EXPECT_TRUE(Has(out, "semi ok")) << out;
    EXPECT_TRUE(Has(out, "subst ok")) << out;
    EXPECT_FALSE(fs::exists(marker)) << out;
}

// A CR in what a script prints, or in a command, would end the line of the
// reply that carries it: the client sees it as \r, and no forged reply.
TEST_F(PolicyFtpFrontEnd, SiteOutputAndCommandsCannotForgeReplies) {
    AddUser(TString("bob"), TString("pw"), [](CPersistedUser& u) {
        // The doubled backslashes reach the shell as \r and \n inside single quotes, and printf
        // turns them into a real CR and line end.
        CPersistedSiteCommand c{TString("lines"), TString("printf 'one\\r230 You have logged in\\n'")};
        c.Enabled = true;
        u.SiteCommand.insert(c);
    });
    // The STAT line goes straight to the socket because ftplib refuses to send a command that
    // contains a CR or LF.
    std::string out = Client(R"PY(
f = connect()
f.login('bob', 'pw')
attempt('site', lambda: repr(f.sendcmd('SITE lines')))
f.sock.sendall(b'STAT -a x\r230 You have logged in\r\n')
attempt('stat', lambda: repr(f.getresp()))
attempt('pwd', lambda: f.sendcmd('PWD'))
)PY");
    // The escapes pile up: the server sends a backslash and an r, repr doubles the backslash, and
    // the C++ literal doubles both again. The single \\n marks are real line ends as repr shows
    // them.
    EXPECT_TRUE(Has(out, "site ok '200-Executing lines:\\n one\\\\r230 You have logged in\\n200 Command successful'\n"))
        << out;
    EXPECT_TRUE(Has(out, "stat err 550 ")) << out;
    EXPECT_FALSE(Has(out, "stat ok")) << out;
    // Had the STAT line produced an extra reply, this step would read that one in place of its own
    // answer, so a correct 257 shows that commands and replies are still in step.
    EXPECT_TRUE(Has(out, "pwd ok 257 \"/\" is the current directory\n")) << out;
}

// Two connections of the same user share a limit of one download: the second is refused while the
// first runs and accepted once it has ended.
TEST_F(PolicyFtpFrontEnd, ConcurrentDownloadLimit) {
    AddUser(TString("bob"), TString("pw"), [](CPersistedUser& u) {
        u.Restriction.MaxDownloadCount = 1;
        u.Restriction.MaxDownloadSpeed = 200000;  // keeps the first transfer running
    });
    // 600000 bytes at 200000 bytes/s take about three seconds, so the first download is still
    // running when the script tries the second after one second.
    WriteFile(BasePath("big.bin"), std::string(600000, 'b'));
    std::string out = Client(R"PY(
import threading, time
a = connect(); a.login('bob', 'pw')
b = connect(); b.login('bob', 'pw')
def slow():
    get(a, 'big.bin')
t = threading.Thread(target=slow); t.start()
time.sleep(1.0)
attempt('second', lambda: get(b, 'big.bin')[:1])
t.join()
attempt('after', lambda: get(b, 'big.bin')[:1])
)PY");
    EXPECT_TRUE(Has(out, "second err")) << out;
    EXPECT_TRUE(Has(out, "Concurrent transfer limit exceeded")) << out;
    // The script joins the first thread before this step, so success here means the finished
    // transfer gave its place back.
    EXPECT_TRUE(Has(out, "after ok")) << out;
}

namespace {

const char kPamUserPrefix[] = "wexapamt";

// Accounts of earlier runs whose process died before its clean-up: named by
// the process id, removed once that process is gone (a run in progress
// elsewhere keeps its own).
void RemoveLeftOverPamAccounts() {
    // Names are only collected during the walk and removed after endpwent, so userdel does not
    // change the account database while it is being read.
    std::vector<std::string> gone;
    ::setpwent();
    while (struct passwd* pw = ::getpwent()) {
        std::string name = pw->pw_name;
        if (name.rfind(kPamUserPrefix, 0) != 0) continue;
        // sizeof counts the closing zero byte, so 9 - 1 = 8 characters are cut off and only the
        // process id remains.
        const std::string digits = name.substr(sizeof(kPamUserPrefix) - 1);
        // Only names that end in pure digits count as test accounts; one called wexapamtest would
        // leave "est" and is kept.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = std::strtol(digits.c_str(), nullptr, 10);
        // Signal 0 sends nothing and only tests whether the process exists. Just ESRCH means it is
        // gone, as a permission error comes from a live one. An account with this process's own id
        // must be left over from an earlier process with the same number, and would make useradd
        // fail.
        if (pid == ::getpid() || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) gone.push_back(name);
    }
    ::endpwent();
    for (const auto& name : gone) std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
}

}  // namespace

// A machine account logs on through PAM and its uploads belong to it, also
// after the first transfer of the session.
TEST_F(PolicyFtpFrontEnd, PamAccountUploadsAsItself) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::access("/etc/pam.d/wexaftp", R_OK) != 0) GTEST_SKIP() << "PAM service wexaftp is not installed";
    RemoveLeftOverPamAccounts();
    const std::string user = kPamUserPrefix + std::to_string(::getpid());
    auto run = [](const std::string& cmd) { return std::system(cmd.c_str()); };
    ASSERT_EQ(run("useradd -M -N -s /usr/sbin/nologin " + user + " >/dev/null 2>&1"), 0);
    // Declared only after useradd has succeeded, so the account is removed on every later return,
    // including those of a failed ASSERT or a skip.
    struct Cleanup {
        std::string name;
        ~Cleanup() { std::system(("userdel " + name + " >/dev/null 2>&1").c_str()); }
    } cleanup{user};
    ASSERT_EQ(run("echo '" + user + ":Pam-Pass-42' | chpasswd"), 0);
    struct passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    if (pw->pw_uid < WexaPolicy::GetUidMin()) GTEST_SKIP() << "useradd gave a system uid";
    // Copied at once, because getpwnam returns storage that a later account lookup may overwrite.
    const uid_t uid = pw->pw_uid;

    CPersistedSecuritySettings sec = CPersistedSecuritySettings::Instance();
    sec.AccountTypes.insert(CPersistedSecuritySettings::GetWindowsAccountType());
    ASSERT_TRUE(CPersistedSecuritySettings::Save(sec, TString()));
    CPersistedUser::ResetMergeState();
    // No AddUser call is made for the machine account, so the SITE command is given to it through
    // the Everyone group.
    AddGroup(TString("Everyone"), {}, [](CPersistedUserGroup& g) {
        CPersistedSiteCommand c{TString("whoami"), TString("echo \"uid=$(id -u)\"")};
        c.Enabled = true;
        g.SiteCommand.insert(c);
    });
    ::chmod(m_base.c_str(), 0777);
    ::chmod(m_top.c_str(), 0755);

    std::string out = Client("f = connect()\n"
                             "attempt('login', lambda: f.login('" + user + "', 'Pam-Pass-42'))\n"
                             "attempt('one', lambda: put(f, 'one.txt', b'1'))\n"
                             "attempt('two', lambda: put(f, 'two.txt', b'22'))\n"
                             "attempt('site', lambda: f.sendcmd('SITE whoami'))\n"
                             "g = connect()\n"
                             "attempt('wrong', lambda: g.login('" + user + "', 'nope'))\n"
                             "h = connect()\n"
                             "attempt('root', lambda: h.login('root', 'whatever'))\n");
    EXPECT_TRUE(Has(out, "login ok")) << out;
    EXPECT_TRUE(Has(out, "one ok")) << out;
    EXPECT_TRUE(Has(out, "two ok")) << out;
    // id -u runs in the command's own shell, so the number shows the identity SITE commands run
    // under, not just that of the uploads.
    EXPECT_TRUE(Has(out, "uid=" + std::to_string(uid))) << out;
    EXPECT_TRUE(Has(out, "wrong err 530")) << out;
    // Root is refused with the same 530 code as a wrong password. Both attempts use connections of
    // their own and leave the first session alone.
    EXPECT_TRUE(Has(out, "root err 530")) << out;
    CPersistedUser account;
    ASSERT_TRUE(CPersistedUser::Fetch(TString(user), account));
    // The file names are appended directly, so this relies on the root folder ending in a slash.
    std::string root = CPersistedUser::GetRootFolder(account).ToNarrow();
    struct stat st;
    ASSERT_EQ(::stat((root + "one.txt").c_str(), &st), 0) << out << root;
    EXPECT_EQ(st.st_uid, uid);
    ASSERT_EQ(::stat((root + "two.txt").c_str(), &st), 0) << out;
    EXPECT_EQ(st.st_uid, uid);
    // The server's own threads kept their identity.
    EXPECT_EQ(WexaPolicy::CurrentFsUid(), 0u);
}
