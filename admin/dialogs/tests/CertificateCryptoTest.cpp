// The certificate work of the SSL dialogs, checked against the openssl
// command-line tool as a third party: what it makes is imported, what is
// made here it verifies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "admin/dialogs/CertificateCrypto.h"
#include "admin/dialogs/SslCertificateDialog.h"

extern char** environ;

using namespace certcrypto;
using plib::TString;
namespace fs = std::filesystem;

namespace {

// Runs a program with an argument array; its exit code (-1 when it did not run).
int RunTool(std::vector<std::string> args, std::string* output = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = fs::temp_directory_path() / ("wexa-crypto-out-" + std::to_string(getpid()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (output) {
        std::ifstream in(out);
        *output = std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::remove(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

CSubject Subject(const char16_t* cn, const char16_t* o, const char16_t* country) {
    return {{"CN", TString(cn)}, {"O", TString(o)}, {"L", TString()}, {"ST", TString()},
            {"emailAddress", TString(u"ops@example.org")}, {"C", TString(country)}};
}

class CertificateCryptoTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/wexa-crypto-XXXXXX";
        m_dir = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    std::string m_dir;
};

}  // namespace

TEST(CertificateSubject, FieldChecksComeInTheirOrder) {
    struct Case {
        const char16_t* cn;
        const char16_t* country;
        const char16_t* validity;
        bool selfSigned;
        ESubjectCheck expected;
    } cases[] = {
        {u"", u"DE", u"365", true, ESubjectCheck::NoCommonName},
        {u"  ", u"DE", u"365", true, ESubjectCheck::Ok},  // blanks are text
        {u"a/b", u"DE", u"365", true, ESubjectCheck::BadCommonName},
        {u"a\\b", u"DE", u"365", true, ESubjectCheck::BadCommonName},
        {u"host:1", u"DE", u"365", true, ESubjectCheck::BadCommonName},
        {u"server1", u"D", u"365", true, ESubjectCheck::BadCountry},
        {u"server1", u"DEU", u"365", true, ESubjectCheck::BadCountry},
        {u"server1", u"", u"365", true, ESubjectCheck::BadCountry},
        {u"server1", u"DE", u"", true, ESubjectCheck::NoValidity},
        {u"server1", u"DE", u"", false, ESubjectCheck::Ok},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckSubject(Subject(c.cn, u"", c.country), TString(c.validity), c.selfSigned), c.expected)
            << TString(c.cn).ToNarrow() << " " << TString(c.country).ToNarrow();
    }
}

// Key and certificate in one private file, key first; the subject as typed,
// in its order, with the slash kept.
TEST_F(CertificateCryptoTest, SelfSignedCertificateKeepsTheSubjectAsTyped) {
    const std::string file = Path("server1.pem");
    std::string error;
    ASSERT_TRUE(CreateSelfSignedCertificate(Subject(u"server1", u"Acme Labs/Dev", u"DE"), 365, file, error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string pem = Read(file);
    EXPECT_EQ(pem.find("-----BEGIN PRIVATE KEY-----"), 0u);
    EXPECT_LT(pem.find("END PRIVATE KEY"), pem.find("BEGIN CERTIFICATE"));

    std::string out;
    ASSERT_EQ(RunTool({"openssl", "x509", "-in", file, "-noout", "-subject", "-nameopt", "RFC2253", "-enddate"}, &out), 0)
        << out;
    // RFC 2253 prints the last part first: C, emailAddress, O, CN.
    EXPECT_NE(out.find("subject=C=DE,emailAddress=ops@example.org,O=Acme Labs/Dev,CN=server1"), std::string::npos)
        << out;
    ASSERT_EQ(RunTool({"openssl", "x509", "-in", file, "-noout", "-checkend", std::to_string(364 * 86400)}), 0);
    ASSERT_NE(RunTool({"openssl", "x509", "-in", file, "-noout", "-checkend", std::to_string(366 * 86400)}), 0);
    ASSERT_EQ(RunTool({"openssl", "rsa", "-in", file, "-noout", "-text"}, &out), 0);
    EXPECT_NE(out.find("Private-Key: (2048 bit"), std::string::npos) << out.substr(0, 80);

    // What the server's GET gives (certificates only) shows with the key
    // block of any form in front of it.
    const std::string certificate = FirstCertificateBlock(pem);
    EXPECT_EQ(certificate.find("-----BEGIN CERTIFICATE-----"), 0u);
    EXPECT_EQ(certificate.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(FirstCertificateBlock("-----BEGIN RSA PRIVATE KEY-----\nAA\n-----END RSA PRIVATE KEY-----\n" + certificate),
              certificate);
    EXPECT_EQ(FirstCertificateBlock("-----BEGIN RSA PRIVATE KEY-----\nAA\n-----END RSA PRIVATE KEY-----\n"), "");
}

TEST_F(CertificateCryptoTest, RequestFromAGeneratedKeyVerifies) {
    const std::string key = Path("server.key");
    std::string error, request;
    ASSERT_TRUE(GenerateRsaKeyFile(key, error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(CreateCertificateRequest(Subject(u"www.example.org", u"Acme", u"FR"), key, request, error)) << error;
    std::ofstream(Path("server.csr")) << request;
    std::string out;
    ASSERT_EQ(RunTool({"openssl", "req", "-in", Path("server.csr"), "-noout", "-verify", "-subject"}, &out), 0) << out;
    EXPECT_NE(out.find("CN = www.example.org"), std::string::npos) << out;
    EXPECT_FALSE(CreateCertificateRequest(Subject(u"x", u"", u"FR"), Path("missing.key"), request, error));
    EXPECT_NE(error.find("missing.key"), std::string::npos);
}

// Keys and certificates as openssl writes them: every key form, PKCS#12
// with a password of blanks and quotes, a pair that does not belong together.
TEST_F(CertificateCryptoTest, ImportsWhatOpensslMakesAndRefusesWhatDoesNotFit) {
    const std::string key = Path("k.pem"), cert = Path("c.pem"), other = Path("o.pem");
    ASSERT_EQ(RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                   "30", "-subj", "/CN=imported.example/emailAddress=a@b.c"}),
              0);
    ASSERT_EQ(RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", other, "-out", Path("oc.pem"),
                   "-days", "30", "-subj", "/CN=other"}),
              0);
    const std::string password = "a b \"c' d";
    setenv("WEXA_TEST_PASSWORD", password.c_str(), 1);
    ASSERT_EQ(RunTool({"openssl", "rsa", "-in", key, "-traditional", "-out", Path("trad.pem")}), 0);
    ASSERT_EQ(RunTool({"openssl", "pkey", "-in", key, "-aes256", "-passout", "env:WEXA_TEST_PASSWORD", "-out",
                   Path("enc.pem")}),
              0);
    ASSERT_EQ(RunTool({"openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-passout", "env:WEXA_TEST_PASSWORD",
                   "-out", Path("both.p12")}),
              0);
    const TString pass = TString::FromUtf8(password);

    struct Case {
        std::string certificate, key;
        TString password;
        EImportResult expected;
    } cases[] = {
        {cert, key, TString(), EImportResult::Ok},
        {cert, Path("trad.pem"), TString(), EImportResult::Ok},
        {cert, Path("enc.pem"), pass, EImportResult::Ok},
        {cert, Path("enc.pem"), TString(u"wrong"), EImportResult::NotAKey},
        {Path("both.p12"), "", pass, EImportResult::Ok},
        {Path("both.p12"), "", TString(u"wrong"), EImportResult::InvalidPassword},
        {cert, "", TString(), EImportResult::Pkcs12NoKey},  // a PEM certificate alone
        {cert, other, TString(), EImportResult::Mismatch},
        {key, key, TString(), EImportResult::NotACertificate},
        {cert, cert, TString(), EImportResult::NotAKey},
        {"", key, TString(), EImportResult::NoCertificatePath},
    };
    for (const Case& c : cases) {
        const CImport imported = ImportCertificate(c.certificate, c.key, c.password);
        EXPECT_EQ(imported.Result, c.expected) << fs::path(c.certificate).filename() << " " << fs::path(c.key).filename()
                                               << " " << imported.Details;
        if (imported.Result != EImportResult::Ok) {
            EXPECT_TRUE(imported.Text.empty());
            continue;
        }
        // Only the common name, not what follows it in the subject.
        EXPECT_EQ(imported.CommonName.ToNarrow(), "imported.example");
        EXPECT_LT(imported.Text.find("BEGIN PRIVATE KEY"), imported.Text.find("BEGIN CERTIFICATE"));
        EXPECT_EQ(imported.Text.find("ENCRYPTED"), std::string::npos);
        // The stored text is a pair openssl takes as matching.
        std::string error;
        ASSERT_TRUE(WritePrivateFile(Path("stored.pem"), imported.Text, error)) << error;
        std::string a, b;
        ASSERT_EQ(RunTool({"openssl", "pkey", "-in", Path("stored.pem"), "-pubout"}, &a), 0);
        ASSERT_EQ(RunTool({"openssl", "x509", "-in", Path("stored.pem"), "-noout", "-pubkey"}, &b), 0);
        EXPECT_EQ(a, b);
    }
    const CImport mismatch = ImportCertificate(cert, other, TString());
    EXPECT_NE(mismatch.Details.find("Private key\n"), std::string::npos);
    EXPECT_NE(mismatch.Details.find("\n\nCertificate\n"), std::string::npos);
    unsetenv("WEXA_TEST_PASSWORD");
}

// A name chosen in a save dialog gets the filter's extension when it has none.
TEST(CertificateFileFields, SavedNamesTakeTheFiltersExtension) {
    struct Case {
        const char* path;
        const char* pattern;
        const char* expected;
    } cases[] = {
        {"/tmp/server", "*.key", "/tmp/server.key"},
        {"/tmp/server.pem", "*.key", "/tmp/server.pem"},
        {"/tmp/server", "*.*", "/tmp/server"},
        {"/tmp/server", "*", "/tmp/server"},
        {"/tmp/request", "*.csr", "/tmp/request.csr"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AddDefaultExtension(QString(c.path), QString(c.pattern)).toStdString(), c.expected) << c.path;
}
