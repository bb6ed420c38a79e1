/*
 * Gives tests throwaway surroundings: Instance fills a fresh folder with configuration, starts the
 * real server program on it and polls until its administrative port answers, while LoopbackServer
 * runs a test's own handler on accepted sockets. MakeTempDir keeps one list of folders for the
 * whole process and clears them at exit. UseDataFoldersUnder changes environment variables, so it
 * belongs before any code that looks up a data folder. With Instance, Prepare is set before Start,
 * and Stop has to be called to end the server, whereas LoopbackServer closes itself when
 * destroyed.
 */
#pragma once
// Test helpers: temporary folders, a real server instance, and small
// loopback servers with canned behaviour.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include "tests/support/FreePort.h"

// POSIX leaves this declaration to the program. Instance::Start copies the environment from it.
extern char** environ;

namespace testsupport {

// Removed when the test process ends (not a child it forked), so the
// folders of a suite that keeps them to its last case do not pile up.
inline std::string MakeTempDir(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer with a
    // closing zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    std::string made = mkdtemp(buf.data());
    struct CMade {
        pid_t owner = getpid();
        std::mutex lock;
        std::vector<std::string> folders;
    };
    // Built once, on the first call, and not deleted, so the exit handler can still use it
    // whatever has been destroyed before. As the function is inline, every source file that
    // includes this header shares the one list.
    static CMade* const all = [] {
        auto* m = new CMade;
        std::atexit([] {
            // A forked child inherits the handler along with the list. Without the comparison its
            // normal exit would delete folders the parent still works in.
            if (getpid() != all->owner) return;
            std::lock_guard<std::mutex> hold(all->lock);
            for (const auto& f : all->folders) {
                // The overload with an error code does not throw. An exception leaving an exit
                // handler would end the process, and one folder that cannot be removed should not
                // keep the others.
                std::error_code ec;
                std::filesystem::remove_all(f, ec);
            }
        });
        return m;
    }();
    std::lock_guard<std::mutex> hold(all->lock);
    all->folders.push_back(made);
    return made;
}

// The programs' data folders (the user's, the machine's, the settings and
// XDG data) under one temporary root, so no test touches the real ones.
inline void UseDataFoldersUnder(const std::string& root) {
    setenv("WEXAFTP_USER_APPDATA", (root + "/user").c_str(), 1);
    setenv("WEXAFTP_COMMON_APPDATA", (root + "/common").c_str(), 1);
    setenv("WEXAFTP_CONFIG_DIR", (root + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/xdg").c_str(), 1);
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file when
    // the function returns. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives empty text, the same as an empty file.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A listening socket on an ephemeral loopback port.
inline int ListenOn(const char* host, int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host, &a.sin_addr);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

inline int FreePort() { return testsupport::MachineFreePort(); }

// Connects and hangs up at once, so the server probed sees a connection that sends nothing.
inline bool CanConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The digest form of a password, as an older Users.xml holds it.
inline std::string PasswordDigest(const std::string& password) {
    std::string utf16;
    for (char c : password) {
        utf16.push_back(c);
        utf16.push_back(0);
    }
    unsigned char md[SHA512_DIGEST_LENGTH];
    SHA512(reinterpret_cast<const unsigned char*>(utf16.data()), utf16.size(), md);
    // Of the 64 digest bytes 63 are encoded: 21 groups of three give 84 characters without
    // padding. The extra byte takes the zero that EVP_EncodeBlock adds, and the resize drops it
    // again.
    std::string out(4 * 21 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), md, 63);
    out.resize(static_cast<size_t>(n));
    return out;
}

// One WexaFtpServer instance in temporary folders, with an administrator
// "admin"/"pw", a plain user "bob"/"pw2", an "Administrative" and a
// "Plain FTP" access point.
class Instance {
public:
    int adminPort = 0;
    int ftpPort = 0;
    std::string root, folder;
    // Runs before the server starts, with the instance folder and the files
    // folder, to replace or add configuration files.
    std::function<void(const std::string& folder, const std::string& files)> Prepare;

    // Returns true once the administrative port accepts connections. It returns false when the
    // program cannot be started or has not answered after 400 tries 25 ms apart, about ten
    // seconds.
    bool Start() {
        root = MakeTempDir("wexa-admin-conn-");
        const std::string data = root + "/data", run = root + "/run", files = root + "/files";
        mkdir(run.c_str(), 0700);
        std::filesystem::create_directories(files);
        folder = data + "/WexaFtp/Server/1";
        adminPort = FreePort();
        ftpPort = FreePort();
        WriteFile(folder + "/AccessPoints.xml",
                  "<Items>" + Point("Administrative", adminPort) + Point("Plain FTP", ftpPort) + "</Items>");
        WriteFile(folder + "/Users.xml", "<Items>" + User("admin", "pw", files) + User("bob", "pw2", files) + "</Items>");
        WriteFile(folder + "/UserGroups.xml",
                  "<Items><Item><Name>Everyone</Name><UserNames>admin</UserNames><UserNames>bob</UserNames></Item>"
                  "<Item><Name>Administrators</Name><UserNames>admin</UserNames></Item></Items>");
        WriteFile(folder + "/Acls.xml", "<Items><Item><Name>" + files +
                                            "/</Name><InheritParent>1</InheritParent><Entries><Name>admin</Name>"
                                            "<Access>3</Access></Entries></Item></Items>");
        // Called after the default files are written, so what it writes replaces them, and before
        // the server starts, which then finds the changed files.
        if (Prepare) Prepare(folder, files);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            // Drops the WEXAFTP_ variables of the test process, which may point to other folders.
            // The instance's own values are added below and so occur once each.
            if (s.rfind("WEXAFTP_", 0) != 0) env.push_back(s);
        }
        env.push_back("WEXAFTP_COMMON_APPDATA=" + data);
        env.push_back("WEXAFTP_RUNTIME_DIR=" + run);
        env.push_back("WEXAFTP_USER_APPDATA=" + root + "/user");
        env.push_back("WEXAFTP_CONFIG_DIR=" + root + "/config");
        // The lock is held from before the start until Stop. O_CLOEXEC keeps the descriptor out of
        // the server process, so closing it in Stop is enough to release the lock.
        m_lock = open((run + "/WexaFtpService.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        flock(m_lock, LOCK_EX);
        const char* bin = std::getenv("WEXA_BIN_DIR");
        std::string program = std::string(bin ? bin : "bin") + "/WexaFtpServer";
        // The argument "1" matches the last part of the instance folder, ".../Server/1".
        std::vector<char*> argv{program.data(), const_cast<char*>("1"), nullptr};
        // These pointers lead into the strings of env, so env must not change between here and the
        // spawn. The list ends with a null pointer, as the call requires.
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Silences the server's standard output; its standard error still reaches the test log.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return false;
        for (int i = 0; i < 400; ++i) {
            if (CanConnect(adminPort)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    std::string Read(const std::string& name) const { return ReadFile(folder + "/" + name); }

    // The server is waited for before the folders are removed, so it cannot write into them any
    // more. Both members go back to -1, which makes a second call harmless: kill with -1 would
    // signal every process the user may signal.
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_lock >= 0) close(m_lock);
        m_lock = -1;
        if (!root.empty()) std::filesystem::remove_all(root);
    }

private:
    // The name is the type and the port joined by a colon, the same form the wizard's save gives
    // an access point.
    static std::string Point(const std::string& type, int port) {
        return "<Item><Name>" + type + ":" + std::to_string(port) + "</Name><Type>" + type +
               "</Type><IpAddress>127.0.0.1</IpAddress><Port>" + std::to_string(port) + "</Port></Item>";
    }
    static std::string User(const std::string& name, const std::string& password, const std::string& home) {
        return "<Item><Name>" + name + "</Name><Password>" + PasswordDigest(password) + "</Password><HomeDirectory>" +
               home + "</HomeDirectory><AccountType>Built-in</AccountType><IsEnabled>1</IsEnabled></Item>";
    }
    pid_t m_pid = -1;
    int m_lock = -1;
};

// A loopback server that hands every accepted connection to a handler on
// its own thread, one connection at a time.
class LoopbackServer {
public:
    using Handler = std::function<void(int fd)>;
    // The listening socket exists before the thread starts, so port is valid and clients can
    // connect as soon as the constructor returns.
    explicit LoopbackServer(Handler handler, const char* host = "127.0.0.1") : m_handler(std::move(handler)) {
        m_fd = ListenOn(host, port);
        m_thread = std::thread([this] {
            for (;;) {
                int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                // A connection can still be accepted while Close is under way. It is closed
                // unhandled, so that no handler starts that nobody would wake.
                if (m_stop) {
                    close(c);
                    return;
                }
                // Published so that Close can shut this socket down while the handler is blocked
                // on it. It is withdrawn before the socket is closed, since the system may give
                // the same number to another file. The handler leaves the closing to this loop.
                m_client = c;
                m_handler(c);
                m_client = -1;
                close(c);
            }
        });
    }
    ~LoopbackServer() { Close(); }
    // The order counts: the flag first, then the shutdowns that wake the thread out of accept or
    // the handler, and the join last. Joining earlier would wait for a thread still blocked. A
    // further call returns at once, as m_fd is -1 by then.
    void Close() {
        if (m_fd < 0) return;
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        int client = m_client.load();
        if (client >= 0) shutdown(client, SHUT_RDWR);  // wakes a handler blocked on it
        close(m_fd);
        m_fd = -1;
        if (m_thread.joinable()) m_thread.join();
    }
    int port = 0;

private:
    Handler m_handler;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_client{-1};
    std::thread m_thread;
};

// Reads one HTTP request (head and Content-Length body); empty on EOF.
inline std::string ReadRequest(int fd) {
    std::string data;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // If the peer closes before the head is complete, what has arrived so far is returned;
        // that is empty when it sent nothing.
        if (n <= 0) return data;
        data.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    auto pos = data.find("Content-Length: ");
    // 16 is the length of the searched text with its colon and space. The position must lie before
    // the end of the head, so the same words in a body are not taken for the header.
    if (pos != std::string::npos && pos < headEnd) length = std::stoul(data.substr(pos + 16));
    // The 4 covers the blank line that ends the head: a head ending at 100 with a length of 20 is
    // complete at 124 bytes.
    while (data.size() < headEnd + 4 + length) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

inline void SendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // send may take just a part, so the loop goes on from there. MSG_NOSIGNAL turns a closed
        // peer into an error result instead of a signal that would end the test process; the rest
        // is then dropped without a report.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The status carries code and reason, such as "200 OK". The length is counted in bytes, which is
// what the header requires for text beyond ASCII too.
inline std::string Reply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace testsupport
