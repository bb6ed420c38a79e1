/*
 * Runs real servers on the loopback address for tests: an OpenSSH server, a SOCKS proxy made with
 * ssh -D, danted and tinyproxy, along with temporary folders and machine accounts. A peer's
 * constructor checks what it needs and calls Launch, which picks a port, has the peer's Prepare
 * write the configuration and return the command, and then waits until the port accepts
 * connections. Missing programs or rights do not throw; they leave the peer not ready with the
 * reason in m_why, so a test must check readiness first.
 */
#include "sftp_client/tests/LoopbackPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include "tests/support/FreePort.h"

namespace peers {

namespace {

std::string RandomText(size_t n)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    // sizeof counts the terminating zero, hence the - 1: 36 characters, indexes 0 to 35. With only
    // lower-case letters and digits the text fits account names and needs no escaping in the shell
    // commands below.
    for (size_t i = 0; i < n; ++i) s += alphabet[rd() % (sizeof(alphabet) - 1)];
    return s;
}

std::vector<plib::TString> Args(const std::vector<std::string>& v)
{
    std::vector<plib::TString> out;
    for (const auto& s : v) out.emplace_back(s);
    return out;
}

}  // namespace

TempDir::TempDir(const std::string& tag)
{
    std::string pattern = "/tmp/" + tag + "-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated copy
    // of the pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    const char* made = mkdtemp(buf.data());
    m_path = made ? made : "";
    // mkdtemp creates the folder for its owner alone; 0755 lets servers and accounts under other
    // user ids enter it. If creation failed, m_path stays empty and the destructor removes
    // nothing.
    if (!m_path.empty()) chmod(m_path.c_str(), 0755);
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code form reports a failed removal through ec instead of throwing out of the
    // destructor.
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}

int FreePort()
{
    return testsupport::MachineFreePort();
}

// Tries a full connection about every 50 ms until one succeeds or the time is up. It proves only
// that something listens on the port, and the server sees each successful try as a client that
// leaves at once. A timeout of 0 makes no try at all.
bool WaitForPort(int port, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool IsRoot() { return geteuid() == 0; }

// Searches fixed folders instead of PATH, which often lacks the sbin folders for ordinary users.
// The result is a full path, or empty when the program is not installed.
std::string Which(const std::string& program)
{
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string p = std::string(dir) + program;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return std::string();
}

void WriteFile(const std::string& path, const std::string& text, int mode)
{
    // The unnamed stream is destroyed at the end of this statement, so the text is written and the
    // file closed before the mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int Run(const std::string& command)
{
    int rc = std::system(command.c_str());
    // system returns a wait status, not the exit code: a command that exits with 1 gives 256 there
    // and 1 here. A shell killed by a signal, or one that could not be started, gives -1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// ---------------------------------------------------------------------------

TestUser::TestUser(const std::string& home)
{
    if (!IsRoot()) {
        m_why = "creating a machine account needs root";
        return;
    }
    if (Which("useradd").empty()) {
        m_why = "useradd not installed";
        return;
    }
    static std::atomic<int> counter{0};
    // Process id, counter and random tail keep names apart between test processes and within one.
    // Process 123456 creates wxs23456x0 plus three random characters, then wxs23456x1 plus three
    // more.
    m_name = "wxs" + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++) + RandomText(3);
    m_password = "Pw-" + RandomText(12);
    // -M creates no home folder and -N no group named after the user, so userdel has little to
    // undo.
    std::string cmd = "useradd -M -N -s /bin/sh " + (home.empty() ? std::string() : "-d '" + home + "' ") + m_name +
                      " >/dev/null 2>&1";
    if (Run(cmd) != 0) {
        m_why = "useradd failed";
        return;
    }
    if (Run("echo '" + m_name + ":" + m_password + "' | chpasswd") != 0) {
        m_why = "chpasswd failed";
        // Removed here because the destructor deletes the account only when m_ready is set, which
        // happens last.
        Run("userdel " + m_name + " >/dev/null 2>&1");
        return;
    }
    passwd* pw = getpwnam(m_name.c_str());
    if (!pw) {
        m_why = "new account not found";
        Run("userdel " + m_name + " >/dev/null 2>&1");
        return;
    }
    // getpwnam returns storage that later calls reuse, so the ids are copied out at once.
    m_uid = static_cast<int>(pw->pw_uid);
    m_gid = static_cast<int>(pw->pw_gid);
    m_ready = true;
}

TestUser::~TestUser()
{
    if (m_ready) Run("userdel " + m_name + " >/dev/null 2>&1");
}

// ---------------------------------------------------------------------------

Daemon::~Daemon()
{
    // The derived part, with its temporary folder, is already destroyed when this runs, so nothing
    // here may rely on the peer's files.
    if (m_proc) {
        m_proc->SetDestroyWait(0);
        m_proc->Terminate();
        m_proc.reset();
    }
}

// Adds what the process has written since the last call and returns everything gathered so far.
// Output of a failed start is not included; Launch puts it into m_why.
std::string Daemon::Output()
{
    if (m_proc) {
        m_proc->WaitForOutput(0);
        m_output += m_proc->TakeAllOutput();
    }
    return m_output;
}

// Called from the body of a derived constructor, when the members that Prepare uses are already
// set. Success shows in m_ready alone: m_why may still hold the reason of an earlier attempt that
// failed.
void Daemon::Launch(const std::string& what)
{
    // Another process can take the port between FreePort and the server's own bind, so each
    // attempt takes a new port and has Prepare write the configuration again.
    for (int attempt = 0; attempt < 3 && !m_ready; ++attempt) {
        m_port = FreePort();
        std::vector<std::string> command = Prepare(m_port);
        if (command.empty()) return;  // Prepare said why
        m_proc = std::make_unique<plib::CProcess>(Args(command));
        if (!m_proc->HasProcess()) {
            m_why = what + " could not be started";
            // No retry here: another port does not help a program that cannot be started.
            return;
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // Ends early when the process exits, so a taken port or a rejected configuration does not
        // cost the full 15 seconds. Three servers that hang would take about 45 seconds.
        while (std::chrono::steady_clock::now() < end && m_proc->IsRunning()) {
            if (WaitForPort(m_port, 100)) {
                m_ready = true;
                break;
            }
            m_proc->WaitForOutput(0);
        }
        if (!m_ready) {
            m_proc->WaitForOutput(0);
            m_why = what + " did not start: " + m_proc->TakeAllOutput();
            m_proc->SetDestroyWait(0);
            m_proc->Terminate();
            m_proc.reset();
        }
    }
}

// ---------------------------------------------------------------------------

Sshd::Sshd(const std::string& extraConfig, const std::string& subsystem)
    : m_dir("wexa-sshd"), m_extra(extraConfig), m_subsystem(subsystem)
{
    if (Which("sshd").empty() || Which("ssh-keygen").empty()) {
        m_why = "OpenSSH server not installed";
        return;
    }
    if (!IsRoot()) {
        m_why = "sshd with password logons needs root";
        return;
    }
    mkdir("/run/sshd", 0755);  // its privilege-separation folder
    m_clientKey = m_dir / "client_key";
    // Joined with && so that one failed key gives a non-zero result for the whole command.
    if (Run("ssh-keygen -q -t ed25519 -N '' -f '" + (m_dir / "host_ed25519") + "' && ssh-keygen -q -t rsa -b 3072 -N '' -f '" +
            (m_dir / "host_rsa") + "' && ssh-keygen -q -t ed25519 -N '' -f '" + m_clientKey + "'") != 0) {
        m_why = "ssh-keygen failed";
        return;
    }
    // Makes the generated client key the only one the server accepts; SshSocksProxy logs on as
    // root with it.
    WriteFile(m_dir / "authorized_keys", ReadFile(m_clientKey + ".pub"), 0600);
    Launch("sshd");
}

Sshd::~Sshd() = default;

std::vector<std::string> Sshd::Prepare(int port)
{
    // StrictModes is off because sshd would otherwise reject an authorized_keys file below the
    // world-writable /tmp. Root may log on by key only, other accounts also by password. For most
    // keywords sshd keeps the first value it reads, so m_extra at the end can add settings or
    // Match blocks but does not replace those above.
    std::string config = "Port " + std::to_string(port) +
                         "\n"
                         "ListenAddress 127.0.0.1\n"
                         "HostKey " + (m_dir / "host_ed25519") + "\n" + "HostKey " + (m_dir / "host_rsa") + "\n" +
                         "PidFile " + (m_dir / "sshd.pid") + "\n" + "AuthorizedKeysFile " + (m_dir / "authorized_keys") +
                         "\n"
                         "StrictModes no\n"
                         "UsePAM no\n"
                         "PasswordAuthentication yes\n"
                         "KbdInteractiveAuthentication no\n"
                         "PermitRootLogin prohibit-password\n"
                         "AllowTcpForwarding yes\n"
                         "Subsystem sftp " + m_subsystem + "\n"
                         "LogLevel VERBOSE\n" +
                         m_extra + "\n";
    WriteFile(m_dir / "sshd_config", config);
    // -D keeps sshd in the foreground, so m_proc is the server itself and not a parent that exits
    // at once; -e logs to standard error instead of the system log. sshd insists on being started
    // by its full path, which Which supplies.
    return {Which("sshd"), "-D", "-e", "-f", m_dir / "sshd_config"};
}

// ---------------------------------------------------------------------------

SshSocksProxy::SshSocksProxy(const Sshd& sshd) : m_sshd(sshd)
{
    // The proxy is a tunnel through this sshd and uses its client key file, so the Sshd object
    // must outlive the proxy.
    if (!sshd.Ready()) {
        m_why = "no sshd: " + sshd.Why();
        return;
    }
    Launch("ssh -D");
}

std::vector<std::string> SshSocksProxy::Prepare(int port)
{
    // ExitOnForwardFailure makes ssh exit when it cannot listen on the port, which Launch notices
    // and answers with another one. BatchMode turns a password question into a failure instead of
    // a hang. The host key is new for every Sshd, so it is accepted unseen and not remembered.
    return {Which("ssh"),
            "-N",
            "-D",
            "127.0.0.1:" + std::to_string(port),
            "-i",
            m_sshd.ClientKey(),
            "-F",
            "/dev/null",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "BatchMode=yes",
            "-o",
            "ExitOnForwardFailure=yes",
            "-o",
            "LogLevel=ERROR",
            "-p",
            std::to_string(m_sshd.Port()),
            "root@127.0.0.1"};
}

// ---------------------------------------------------------------------------

DanteProxy::DanteProxy() : m_dir("wexa-dante")
{
    if (Which("danted").empty()) {
        m_why = "dante-server not installed";
        return;
    }
    if (!IsRoot()) {
        m_why = "dante's user name method reads the account database as root";
        return;
    }
    Launch("danted");
}

std::vector<std::string> DanteProxy::Prepare(int port)
{
    // The username method checks logons against the machine's accounts, so a test needs a real
    // one, such as a TestUser. Two rules must both pass: the client rule admits the TCP
    // connection, and the socks rule then allows the connect command only.
    WriteFile(m_dir / "danted.conf", "logoutput: " + (m_dir / "danted.log") + "\ninternal: 127.0.0.1 port = " +
                                         std::to_string(port) +
                                         "\nexternal: 127.0.0.1\n"
                                         "socksmethod: username\n"
                                         "user.privileged: root\n"
                                         "user.unprivileged: nobody\n"
                                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
    // Without -D danted stays in the foreground, where m_proc can watch and stop it.
    return {Which("danted"), "-f", m_dir / "danted.conf", "-p", m_dir / "danted.pid", "-N", "1"};
}

// ---------------------------------------------------------------------------

TinyProxy::TinyProxy(const std::string& user, const std::string& password)
    : m_dir("wexa-tinyproxy"), m_user(user), m_password(password)
{
    if (Which("tinyproxy").empty()) {
        m_why = "tinyproxy not installed";
        return;
    }
    Launch("tinyproxy");
}

std::vector<std::string> TinyProxy::Prepare(int port)
{
    std::string config = "Port " + std::to_string(port) +
                         "\nListen 127.0.0.1\n"
                         "Timeout 30\n"
                         "MaxClients 20\n"
                         "Allow 127.0.0.1\n"
                         "PidFile \"" + (m_dir / "tinyproxy.pid") + "\"\n" + "LogFile \"" + (m_dir / "tinyproxy.log") +
                         "\"\n"
                         "LogLevel Info\n";
    // An empty user leaves the proxy open to all loopback clients. The values are separated by
    // spaces, as in "BasicAuth bob pw", so neither may contain one.
    if (!m_user.empty()) config += "BasicAuth " + m_user + " " + m_password + "\n";
    WriteFile(m_dir / "tinyproxy.conf", config);
    // -d keeps tinyproxy in the foreground, as Launch needs: a process that exits counts as a
    // failed start.
    return {Which("tinyproxy"), "-d", "-c", m_dir / "tinyproxy.conf"};
}

}  // namespace peers
