// TLS to a non-local host: verification, and certificate problems the user
// accepts, remembered by fingerprint for one host text and port.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "admin/connections/HttpClient.h"
#include "admin/connections/tests/TestSupport.h"
#include "platform/core/WinError.h"

using plib::TString;
using namespace testsupport;

namespace {

// openssl s_server on 127.0.0.2 (loopback, but not a "local" address) with a
// self-signed certificate for another name.
class TlsServer {
public:
    bool Start() {
        m_dir = MakeTempDir("wexa-tls-");
        const std::string key = m_dir + "/k.pem", cert = m_dir + "/c.pem";
        const std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                                " -subj /CN=wexa.test -days 2 >/dev/null 2>&1";
        if (std::system(gen.c_str()) != 0) return false;
        int fd = ListenOn("127.0.0.2", port);
        if (fd < 0) return false;
        close(fd);
        std::string accept = "127.0.0.2:" + std::to_string(port);
        std::vector<std::string> args{"openssl", "s_server", "-accept", accept, "-cert", cert, "-key", key,
                                      "-www", "-quiet"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&m_pid, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return false;
        for (int i = 0; i < 400; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
            bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(s);
            if (ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    ~TlsServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }
    int port = 0;

private:
    std::string m_dir;
    pid_t m_pid = -1;
};

struct Asked {
    TString host;
    int port;
    CServerCertificate certificate;
};

int Request(const TString& host, int port) {
    CHttpClient client = CreateHttpClient(host, port);
    SetHttpClientCredentials(u"admin", client, u"pw");
    std::vector<unsigned char> response;
    return CHttpClientImpl::SendRequest(client, u"GET", u"/users/", {}, response);
}

std::string SubjectOf(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return std::string();
    char line[256];
    X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line);
    X509_free(cert);
    return line;
}

TEST(AdminClientTls, ProblemsAreAskedOncePerServerAndRemembered) {
    TlsServer server;
    ASSERT_TRUE(server.Start());
    std::vector<Asked> asked;
    bool accept = false;
    SetCertificatePrompt([&](const plib::CInetAddress& a, const CServerCertificate& certificate) {
        asked.push_back({a.GetHost(), a.GetPort(), certificate});
        return accept;
    });

    // Refused: -1 with the first certificate error, and asked again next time.
    EXPECT_EQ(Request(u"127.0.0.2", server.port), -1);
    EXPECT_EQ(plib::GetLastError(), 12045u);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(Request(u"127.0.0.2", server.port), -1);
    EXPECT_EQ(asked.size(), 2u);

    // Accepted: one question with both problems (the unknown issuer and the
    // name mismatch) and the certificate itself.
    asked.clear();
    accept = true;
    EXPECT_EQ(Request(u"127.0.0.2", server.port), 200);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].certificate.problems, (std::vector<uint32_t>{12045u, 12038u}));
    EXPECT_EQ(asked[0].certificate.sha256Fingerprint.size(), 95u);  // 32 bytes as "AB:CD:..."
    EXPECT_EQ(SubjectOf(asked[0].certificate.der), "/CN=wexa.test");
    EXPECT_EQ(asked[0].port, server.port);

    // A new client for the same host and port is not asked.
    EXPECT_EQ(Request(u"127.0.0.2", server.port), 200);
    EXPECT_EQ(asked.size(), 1u);
    {
        plib::CReadLocalLock<CAcceptedCertificateMap> map(AcceptedCertificateErrors());
        auto it = map->find(plib::CInetAddress(u"127.0.0.2", server.port));
        ASSERT_NE(it, map->end());
        EXPECT_EQ(it->second.size(), 2u);
    }

    // Without a prompt a problem accepted before still passes.
    SetCertificatePrompt(nullptr);
    EXPECT_EQ(Request(u"127.0.0.2", server.port), 200);
    SetCertificatePrompt(CertificatePrompt());
}

// Requests that meet the certificate while its question is open wait for
// that answer: one question for all of them, a refusal refuses them all.
TEST(AdminClientTls, ConcurrentRequestsShareOneQuestion) {
    TlsServer server;
    ASSERT_TRUE(server.Start());
    constexpr int kRequests = 4;
    for (const bool accept : {false, true}) {
        std::atomic<int> asked{0};
        SetCertificatePrompt([&](const plib::CInetAddress&, const CServerCertificate&) {
            ++asked;
            // Answer once the other requests wait for this question.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (CertificateQuestionWaiters() < kRequests - 1 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return accept;
        });
        std::vector<int> results(kRequests, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < kRequests; ++i)
            threads.emplace_back([&, i] { results[i] = Request(u"127.0.0.2", server.port); });
        for (auto& t : threads) t.join();
        EXPECT_EQ(asked.load(), 1) << accept;
        for (int result : results) EXPECT_EQ(result, accept ? 200 : -1);
    }
    SetCertificatePrompt(nullptr);
}

TEST(AdminClientTls, AcceptedCertificateDoesNotCoverAnotherHostText) {
    TlsServer server;
    ASSERT_TRUE(server.Start());
    int asked = 0;
    SetCertificatePrompt([&](const plib::CInetAddress&, const CServerCertificate&) {
        ++asked;
        return true;
    });
    EXPECT_EQ(Request(u"127.0.0.2", server.port), 200);
    const int first = asked;
    EXPECT_GE(first, 1);
    // The same server under another host text (an octal part) is asked again.
    EXPECT_EQ(Request(u"127.0.0.02", server.port), 200);
    EXPECT_GT(asked, first);
    SetCertificatePrompt(nullptr);
}

}  // namespace
