#include "platform/proc/Password.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace WexaFtpMisc;
using plib::TString;

namespace {

std::string Hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Runs a python3 snippet and returns its standard output without the last line feed.
std::string Python(const std::string& script) {
    std::string cmd = "python3 -c '" + script + "'";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return "<popen failed>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

const std::vector<std::string> kPasswords = {
    "", "a", "secret", "Pässwörd€", "日本語パスワード", "emoji 😀 pair", std::string(200, 'x'),
};

}  // namespace

TEST(PasswordDigest, MatchesHashlibOverEveryUtf16LeByte) {
    std::string list;
    for (const auto& pw : kPasswords) list += "\"" + Hex(pw) + "\",";
    std::string expected = Python(
        "import hashlib,base64\nfor h in [" + list +
        "]: print(base64.b64encode(hashlib.sha512(bytes.fromhex(h).decode().encode(\"utf-16-le\"))"
        ".digest()[:63]).decode())");
    std::string actual;
    for (const auto& pw : kPasswords) {
        TString digest = Sha512(TString::FromUtf8(pw));
        EXPECT_EQ(digest.GetLength(), 84) << "password: " << pw;
        actual += digest.ToNarrow() + "\n";
    }
    actual.pop_back();
    EXPECT_EQ(actual, expected);
}

TEST(PasswordDigest, DiffersForTextsSharingTheirLowBytes) {
    // Hashing only half of the UTF-16 bytes made these two equal.
    EXPECT_NE(Sha512(TString(u"ab")), Sha512(TString(u"a\u0100")));
}

TEST(PasswordVerifier, AcceptsItsDigestOnly) {
    TString digest = Sha512(TString("secret"));
    TString v = MakePasswordVerifier(digest, 1000);
    ASSERT_TRUE(IsPasswordVerifier(v));
    EXPECT_EQ(CheckPassword(v, digest), PasswordCheck::Match);
    EXPECT_EQ(CheckPassword(v, Sha512(TString("Secret"))), PasswordCheck::Mismatch);
    EXPECT_EQ(CheckPassword(v, TString()), PasswordCheck::Mismatch);
    // A fresh salt every time.
    EXPECT_NE(MakePasswordVerifier(digest, 1000), v);
}

TEST(PasswordVerifier, IsPbkdf2HmacSha512AsHashlibComputesIt) {
    TString digest = Sha512(TString("pässwörd"));
    std::string v = MakePasswordVerifier(digest, 1500).ToNarrow();
    auto p1 = v.find('$'), p2 = v.find('$', p1 + 1), p3 = v.find('$', p2 + 1);
    ASSERT_NE(p3, std::string::npos) << v;
    EXPECT_EQ(v.substr(0, p1 + 1), "pbkdf2-sha512$");
    EXPECT_EQ(v.substr(p1 + 1, p2 - p1 - 1), "1500");
    std::string salt = v.substr(p2 + 1, p3 - p2 - 1);
    std::string expected = Python("import hashlib,base64; s=base64.b64decode(\"" + salt +
                                  "\"); print(base64.b64encode(hashlib.pbkdf2_hmac(\"sha512\", b\"" +
                                  digest.ToNarrow() + "\", s, 1500)).decode())");
    EXPECT_EQ(v.substr(p3 + 1), expected);
}

TEST(PasswordVerifier, LegacyDigestMatchesAndAsksForUpgrade) {
    TString digest = Sha512(TString("secret"));
    EXPECT_EQ(CheckPassword(digest, digest), PasswordCheck::MatchNeedsUpgrade);
    EXPECT_EQ(CheckPassword(digest, Sha512(TString("other"))), PasswordCheck::Mismatch);
    EXPECT_EQ(CheckPassword(TString(), Sha512(TString())), PasswordCheck::Mismatch);
    EXPECT_FALSE(IsPasswordVerifier(digest));
}

TEST(PasswordVerifier, RememberedChecksAnswerOnlyForWhatWasVerified) {
    const TString good = Sha512(TString("secret")), bad = Sha512(TString("wrong"));
    const TString v = MakePasswordVerifier(good, 1000);
    const TString other = MakePasswordVerifier(bad, 1000);
    ForgetRememberedPasswords();
    struct Case {
        const char* context;
        TString stored, digest;
        PasswordCheck expected;
    } cases[] = {
        {"alice", v, good, PasswordCheck::Match},         // verified and remembered
        {"alice", v, good, PasswordCheck::Match},         // answered from memory
        {"alice", v, bad, PasswordCheck::Mismatch},       // a wrong password still fails
        {"alice", other, good, PasswordCheck::Mismatch},  // a changed record is checked anew
        {"bob", v, bad, PasswordCheck::Mismatch},
        {"alice", TString(), good, PasswordCheck::Mismatch},
        {"alice", good, good, PasswordCheck::MatchNeedsUpgrade},  // plain digests are never remembered
        {"alice", good, good, PasswordCheck::MatchNeedsUpgrade},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckPasswordRemembered(TString(c.context), c.stored, c.digest), c.expected) << c.context;
    // A broken verifier with the remembered one's text still never matches.
    TString broken = TString(v.ToNarrow() + "x");
    EXPECT_EQ(CheckPasswordRemembered(TString("alice"), broken, good), PasswordCheck::Mismatch);
    ForgetRememberedPasswords();
    EXPECT_EQ(CheckPasswordRemembered(TString("alice"), v, good), PasswordCheck::Match);
}

TEST(PasswordVerifier, ConcurrentChecksOfOneUserEachGetTheirOwnAnswer) {
    // Checks of the same record at the same moment share one full check; a
    // wrong password among them still fails, and a failure is never shared as
    // a match.
    const TString good = Sha512(TString("secret")), bad = Sha512(TString("wrong"));
    const TString v = MakePasswordVerifier(good, 20000);
    for (int round = 0; round < 3; ++round) {
        ForgetRememberedPasswords();
        std::vector<PasswordCheck> got(12);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&, i] { got[i] = CheckPasswordRemembered(TString("alice"), v, i % 3 ? good : bad); });
        for (auto& t : threads) t.join();
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], i % 3 ? PasswordCheck::Match : PasswordCheck::Mismatch) << round << " " << i;
    }
}

TEST(PasswordVerifier, MalformedVerifiersNeverMatch) {
    TString digest = Sha512(TString("secret"));
    std::string good = MakePasswordVerifier(digest, 1000).ToNarrow();
    auto p2 = good.find('$', good.find('$') + 1);
    std::string saltAndHash = good.substr(p2 + 1);
    const std::vector<std::string> bad = {
        "pbkdf2-sha512$",
        "pbkdf2-sha512$1000$" + saltAndHash.substr(0, saltAndHash.find('$')),
        "pbkdf2-sha512$$" + saltAndHash,
        "pbkdf2-sha512$0$" + saltAndHash,
        "pbkdf2-sha512$-5$" + saltAndHash,
        "pbkdf2-sha512$99999999999$" + saltAndHash,
        "pbkdf2-sha512$1000$" + saltAndHash + "$extra",
        "pbkdf2-sha512$1000$!!!$" + saltAndHash.substr(saltAndHash.find('$') + 1),
        "pbkdf2-sha512$1000$" + saltAndHash.substr(0, saltAndHash.find('$')) + "$QUJD",
        "pbkdf2-sha512$1001$" + saltAndHash,
    };
    for (const auto& b : bad) EXPECT_EQ(CheckPassword(TString(b), digest), PasswordCheck::Mismatch) << b;
    EXPECT_EQ(CheckPassword(TString(good), digest), PasswordCheck::Match);
}

TEST(StoredPasswordCipher, KnownAesCfb256Vector) {
    // SP 800-38A CFB128-AES256 block 1; the terminator takes the next 2 keystream bytes.
    CStoredPasswordCipherSettings s;
    const uint8_t key[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                             0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                             0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
    s.Key.assign(reinterpret_cast<const char*>(key), 32);
    for (uint8_t i = 0; i < 16; ++i) s.Iv[i] = i;
    const char16_t plain[] = {0xc16b, 0xe2be, 0x402e, 0x969f, 0x3de9, 0x117e, 0x9373, 0x2a17, 0};
    TString text(plain);
    EXPECT_EQ(EncryptPassword(text, s).ToNarrow(), "3H6Ev9p5Fkt+zYSGmF04YJfS");
    EXPECT_EQ(DecryptPassword(TString("3H6Ev9p5Fkt+zYSGmF04YJfS"), s), text);
}

TEST(StoredPasswordCipher, DefaultSettingsTable) {
    // Expected texts from openssl enc -aes-256-cfb over UTF-16LE + terminator.
    struct Case {
        const char* password;
        const char* stored;
    };
    const Case cases[] = {
        {"", ""},
        {"a", "h43u"},
        {"ab", "h42MTmra"},
        {"abc", "h42MTgna"},
        {"secret", "lY2LTgnaJtqdhwij"},
        {"Pässwörd€", "to0KThnaJ9qPh4qjTBFV8XLC"},
        {"日本語パスワード", "A+jCKfRQhepBt5OTwiH4wfP0"},
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxx",
         "no2WThLaLNqAhwSjRhFJ8WsQy6W/pfatoI5F5x39vo548kPXFoeu/0tcmu18uRalA6r8OxtC"},
        {"correct horse battery staple!",
         "hY2BThjaJtqdhx+jShER8W0DJthafe+64HNdds4yOSekp++NgR3YdD0MpHBxMw/QPkIjfr3o\nXoDiF1i5"},
    };
    auto s = DefaultStoredPasswordCipherSettings();
    ASSERT_TRUE(s.IsValid());
    for (const auto& c : cases) {
        TString pw = TString::FromUtf8(c.password);
        EXPECT_EQ(EncryptPassword(pw, s).ToNarrow(), c.stored) << c.password;
        EXPECT_EQ(DecryptPassword(TString(c.stored), s), pw) << c.password;
    }
    // The process-wide setting starts with the defaults.
    EXPECT_EQ(GetStoredPasswordCipherSettings(), s);
    EXPECT_EQ(EncryptPassword(TString("secret")).ToNarrow(), "lY2LTgnaJtqdhwij");
}

TEST(StoredPasswordCipher, SettingsAreHonouredAndValidated) {
    auto def = DefaultStoredPasswordCipherSettings();
    auto other = def;
    other.Iv[0] ^= 1;
    EXPECT_NE(EncryptPassword(TString("secret"), other), EncryptPassword(TString("secret"), def));
    EXPECT_EQ(DecryptPassword(EncryptPassword(TString("secret"), other), other), TString("secret"));

    auto shortKey = def;
    shortKey.Key = "short";
    EXPECT_FALSE(SetStoredPasswordCipherSettings(shortKey));
    ASSERT_TRUE(SetStoredPasswordCipherSettings(other));
    EXPECT_EQ(DecryptPassword(EncryptPassword(TString("secret"))), TString("secret"));
    EXPECT_EQ(EncryptPassword(TString("secret")), EncryptPassword(TString("secret"), other));
    ASSERT_TRUE(SetStoredPasswordCipherSettings(def));
}

TEST(StoredPasswordCipher, DecryptSkipsForeignCharactersAndEmptyInput) {
    auto s = DefaultStoredPasswordCipherSettings();
    EXPECT_EQ(DecryptPassword(TString("lY2L\r\nTgna Jtqd*hwij"), s), TString("secret"));
    EXPECT_EQ(DecryptPassword(TString("***"), s), TString());
    EXPECT_EQ(DecryptPassword(TString(), s), TString());
}
