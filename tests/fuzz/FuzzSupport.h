#pragma once
// Helpers the fuzz targets share: a private temporary folder, and the far end
// of a connection that sends the input, then closes its sending side, and
// throws away all that comes back.
#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace WexaFuzz {

// Made once per process and removed at exit.
class TempFolder {
public:
    TempFolder() {
        char tmpl[] = "/tmp/wexaftp-fuzz-XXXXXX";
        const char* made = mkdtemp(tmpl);
        path = made ? made : "/tmp";
    }
    ~TempFolder() {
        std::error_code ec;
        if (path != "/tmp") std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// For targets whose input names folders to make and addresses to listen on:
// the process gets a network of its own with only its loopback up, and a
// view of the file system where everything but /tmp is read-only. Where it
// may not (no privilege for namespaces), it says so and runs as it is.
inline void ConfineProcess(const char* target) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        fprintf(stderr, "%s: not confined (%s): servers listen and folders are made on this host\n", target,
                strerror(errno));
        return;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq lo {};
    strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0) {
        lo.ifr_flags |= IFF_UP;
        ioctl(s, SIOCSIFFLAGS, &lo);
    }
    if (s >= 0) close(s);
    bool readOnly = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("/tmp", "/tmp", nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                    mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (!readOnly) fprintf(stderr, "%s: the file system stays writable (%s)\n", target, strerror(errno));
}

// Threads of this process now (from /proc/self/status).
inline int ThreadCount() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int n = -1;
    while (fgets(line, sizeof(line), f))
        if (sscanf(line, "Threads: %d", &n) == 1) break;
    fclose(f);
    return n;
}

// A session thread is detached: after it reports its end it still runs its
// thread-local destructors. Waits (at most 2 s) until it is gone, so the leak
// check after the input does not see that work half done.
inline void WaitForThreads(int count) {
    for (int i = 0; i < 2000 && ThreadCount() > count; ++i) usleep(1000);
}

// The client's end of a connection. The server's end (ServerFd) goes to the
// code under test, which owns it afterwards.
class PeerConnection {
public:
    PeerConnection(const uint8_t* data, size_t size) : m_input(reinterpret_cast<const char*>(data), size) {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        m_server = fds[0];
        m_peer = fds[1];
        m_thread = std::thread([this] { Pump(); });
    }
    ~PeerConnection() {
        if (m_thread.joinable()) m_thread.join();
        if (m_peer >= 0) ::close(m_peer);
    }
    bool Ok() const { return m_server >= 0; }
    int ServerFd() const { return m_server; }
    // The server end was handed over and closed there: the pump sees the end.
    size_t Received() const { return m_received; }

private:
    void Pump() {
        size_t sent = 0;
        bool writing = true;
        if (m_input.empty()) {
            ::shutdown(m_peer, SHUT_WR);
            writing = false;
        }
        char buffer[65536];
        for (;;) {
            struct pollfd p = {m_peer, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 30000) <= 0) break;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(m_peer, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
                if (n > 0) m_received += static_cast<size_t>(n);
            }
            if (writing && (p.revents & POLLOUT)) {
                ssize_t n = ::send(m_peer, m_input.data() + sent, m_input.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;
                if (sent == m_input.size() || !writing) {
                    ::shutdown(m_peer, SHUT_WR);
                    writing = false;
                }
            }
        }
    }

    std::string m_input;
    int m_server = -1;
    int m_peer = -1;
    size_t m_received = 0;
    std::thread m_thread;
};

}  // namespace WexaFuzz
