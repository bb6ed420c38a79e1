/*
 * Checks password digests, the verifier texts made from them, the bounded pool that password
 * checks run through, and the reversible cipher for stored passwords. A password goes through
 * Sha512 to a digest, a Make...Verifier call turns the digest into a salted text, and
 * CheckPassword or CheckPasswordRemembered compares such a text with a digest. Where another
 * implementation exists, results are compared with it: hashlib and crypt(3) run through python3,
 * or fixed cipher texts. The remembered answers, the pool limits and the cipher settings outlive a
 * single test, so tests clear them first or set them back.
 */
#include "platform/proc/Password.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace WexaFtpMisc;
using plib::TString;

namespace {

// Two lower-case digits per byte: "ä" is C3 A4 in UTF-8 and gives "c3a4". The loop variable is
// unsigned because a negative char would index before the digit table.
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
    // The shell passes the single-quoted script on untouched, line feeds and the "$" of verifiers
    // included. A script must therefore hold no single quote itself; the snippets here use double
    // quotes.
    std::string cmd = "python3 -c '" + script + "'";
    FILE* f = popen(cmd.c_str(), "r");
    // This text equals no expected value, so a missing pipe shows up as a failed comparison in the
    // caller.
    if (!f) return "<popen failed>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Covers no text at all, ASCII, UTF-8 sequences of two, three and four bytes, a character that
// takes two UTF-16 units, and 400 UTF-16 bytes, which is more than one 128-byte block of SHA-512.
const std::vector<std::string> kPasswords = {
    "", "a", "secret", "Pässwörd€", "日本語パスワード", "emoji 😀 pair", std::string(200, 'x'),
};

}  // namespace

TEST(PasswordDigest, MatchesHashlibOverEveryUtf16LeByte) {
    std::string list;
    // Hex keeps quotes and non-ASCII bytes out of the shell and the Python source. The empty
    // password becomes "", and Python accepts the comma after the last item.
    for (const auto& pw : kPasswords) list += "\"" + Hex(pw) + "\",";
    // One line per password. The digest is cut from 64 to 63 bytes before base64.
    std::string expected = Python(
        "import hashlib,base64\nfor h in [" + list +
        "]: print(base64.b64encode(hashlib.sha512(bytes.fromhex(h).decode().encode(\"utf-16-le\"))"
        ".digest()[:63]).decode())");
    std::string actual;
    for (const auto& pw : kPasswords) {
        TString digest = Sha512(TString::FromUtf8(pw));
        // 63 bytes are 21 groups of three, so base64 gives 21 * 4 = 84 characters without padding.
        EXPECT_EQ(digest.GetLength(), 84) << "password: " << pw;
        actual += digest.ToNarrow() + "\n";
    }
    // Python() strips the last line feed of its output, so the one added last here has to go too.
    actual.pop_back();
    EXPECT_EQ(actual, expected);
}

// In UTF-16LE the texts are 61 00 62 00 and 61 00 00 01: the first two bytes agree and the
// difference starts at the third.
TEST(PasswordDigest, DiffersForTextsSharingTheirLowBytes) {
    // Hashing only half of the UTF-16 bytes made these two equal.
    EXPECT_NE(Sha512(TString(u"ab")), Sha512(TString(u"a\u0100")));
}

TEST(PasswordVerifier, IsTheSystemsYescryptAtItsDefaultCost) {
    TString digest = Sha512(TString("pässwörd"));
    std::string v = MakePasswordVerifier(digest).ToNarrow();
    // rfind with position 0 can match only at the start, so this is a prefix test. The substr(3,
    // ...) at the end of the test relies on it.
    ASSERT_EQ(v.rfind("$y$", 0), 0u) << v;
    EXPECT_TRUE(IsPasswordVerifier(TString(v)));
    EXPECT_TRUE(IsCurrentPasswordVerifier(TString(v)));
    EXPECT_EQ(CheckPassword(TString(v), digest), PasswordCheck::Match);
    EXPECT_EQ(CheckPassword(TString(v), Sha512(TString("Pässwörd"))), PasswordCheck::Mismatch);
    // An empty digest is not the digest of an empty password; it matches nothing.
    EXPECT_EQ(CheckPassword(TString(v), TString()), PasswordCheck::Mismatch);
    // Since the same digest gives another text each time, verifiers can be compared only through
    // CheckPassword, not as texts.
    EXPECT_NE(MakePasswordVerifier(digest).ToNarrow(), v) << "a fresh salt every time";
    // The system's own crypt(3) computes the same text, with the parameters
    // it gives its own accounts by default.
    const std::string lib = "import ctypes; c=ctypes.CDLL(\"libcrypt.so.1\"); c.crypt.restype=ctypes.c_char_p; "
                            "c.crypt_gensalt.restype=ctypes.c_char_p; ";
    // crypt reads method, parameters and salt from the front of its second argument, so passing
    // the whole verifier must give the same verifier back. The key is the digest's base64 text,
    // not the password.
    EXPECT_EQ(Python(lib + "print(c.crypt(b\"" + digest.ToNarrow() + "\", b\"" + v + "\").decode())"), v);
    // Count 0 asks for the default cost and the null pointer lets the library pick its own random
    // bytes. Splitting "$y$params$salt" at "$" gives an empty item, "y", the parameters and the
    // salt, hence index 2.
    const std::string params =
        Python(lib + "print(c.crypt_gensalt(b\"$y$\", 0, None, 0).decode().split(\"$\")[2])");
    // Skips "$y$" and takes everything up to the next "$": for a text starting "$y$j9T$" that is
    // substr(3, 3), "j9T".
    EXPECT_EQ(v.substr(3, v.find('$', 3) - 3), params);
}

TEST(PasswordVerifier, OlderFormsMatchAndAskForUpgrade) {
    TString digest = Sha512(TString("pässwörd"));
    std::string v = MakePbkdf2Verifier(digest, 1500).ToNarrow();
    // The fields are name, iterations, salt and hash. With "pbkdf2-sha512$1500$..." p1 is 13 and
    // p2 is 18, so the count is the 4 characters from 14.
    auto p1 = v.find('$'), p2 = v.find('$', p1 + 1), p3 = v.find('$', p2 + 1);
    ASSERT_NE(p3, std::string::npos) << v;
    EXPECT_EQ(v.substr(0, p1 + 1), "pbkdf2-sha512$");
    EXPECT_EQ(v.substr(p1 + 1, p2 - p1 - 1), "1500");
    std::string salt = v.substr(p2 + 1, p3 - p2 - 1);
    // The salt is read back from the verifier and decoded from base64, while the key is the
    // digest's text as it stands. The iteration count must equal the one passed to
    // MakePbkdf2Verifier.
    std::string expected = Python("import hashlib,base64; s=base64.b64decode(\"" + salt +
                                  "\"); print(base64.b64encode(hashlib.pbkdf2_hmac(\"sha512\", b\"" +
                                  digest.ToNarrow() + "\", s, 1500)).decode())");
    EXPECT_EQ(v.substr(p3 + 1), expected);
    EXPECT_TRUE(IsPasswordVerifier(TString(v)));
    EXPECT_FALSE(IsCurrentPasswordVerifier(TString(v)));
    // A bare digest is no verifier by either test, yet the loop below shows that it is still
    // accepted as a stored record.
    EXPECT_FALSE(IsPasswordVerifier(digest));
    EXPECT_FALSE(IsCurrentPasswordVerifier(digest));
    const TString other = Sha512(TString("other"));
    for (const TString& stored : {TString(v), digest}) {
        EXPECT_EQ(CheckPassword(stored, digest), PasswordCheck::MatchNeedsUpgrade) << stored.ToNarrow();
        EXPECT_EQ(CheckPassword(stored, other), PasswordCheck::Mismatch) << stored.ToNarrow();
        EXPECT_EQ(CheckPasswordRemembered(TString("alice"), stored, digest), PasswordCheck::MatchNeedsUpgrade);
        // Asked right after a match for the same user and record, so that a match needing an
        // upgrade cannot answer for another digest.
        EXPECT_EQ(CheckPasswordRemembered(TString("alice"), stored, other), PasswordCheck::Mismatch);
    }
    // An empty record matches nothing, not even the digest of the empty password.
    EXPECT_EQ(CheckPassword(TString(), Sha512(TString())), PasswordCheck::Mismatch);
}

TEST(PasswordVerifier, RememberedChecksAnswerOnlyForWhatWasVerified) {
    const TString good = Sha512(TString("secret")), bad = Sha512(TString("wrong"));
    const TString v = MakePasswordVerifier(good);
    // A valid verifier, but of the wrong password: with it stored, the good digest has to fail
    // even though "alice" was verified against v before.
    const TString other = MakePasswordVerifier(bad);
    ForgetRememberedPasswords();
    // The rows run in order on one shared memory, so their order matters: the second is meant to
    // meet what the first left behind.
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
    // With the memory emptied again, the last check must reach its match by a full computation.
    ForgetRememberedPasswords();
    EXPECT_EQ(CheckPasswordRemembered(TString("alice"), v, good), PasswordCheck::Match);
}

TEST(PasswordVerifier, ConcurrentChecksOfOneUserEachGetTheirOwnAnswer) {
    // Checks of the same record at the same moment share one full check; a
    // wrong password among them still fails, and a failure is never shared as
    // a match.
    const TString good = Sha512(TString("secret")), bad = Sha512(TString("wrong"));
    const TString v = MakePasswordVerifier(good);
    for (int round = 0; round < 3; ++round) {
        // Each round starts with nothing remembered, so the threads compete for the full check
        // instead of reading an old answer.
        ForgetRememberedPasswords();
        // Sized before the threads start; each thread writes only its own element, so no lock is
        // needed.
        std::vector<PasswordCheck> got(12);
        std::vector<std::thread> threads;
        // Indexes 0, 3, 6 and 9 bring the wrong digest, the other eight the right one.
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&, i] { got[i] = CheckPasswordRemembered(TString("alice"), v, i % 3 ? good : bad); });
        for (auto& t : threads) t.join();
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], i % 3 ? PasswordCheck::Match : PasswordCheck::Mismatch) << round << " " << i;
    }
}

TEST(PasswordVerifier, MalformedVerifiersNeverMatch) {
    TString digest = Sha512(TString("secret"));
    std::string good = MakePbkdf2Verifier(digest, 1000).ToNarrow();
    // Position of the second "$"; what follows it is "salt$hash", reused below with other counts
    // and fields.
    auto p2 = good.find('$', good.find('$') + 1);
    std::string saltAndHash = good.substr(p2 + 1);
    const std::string y = MakePasswordVerifier(digest).ToNarrow();
    std::string yAltered = y;
    // Picks a character that differs from the present one, so the text changes while its length
    // stays.
    yAltered.back() = yAltered.back() == 'A' ? 'B' : 'A';
    // Each entry breaks one thing: a field missing, empty or extra, a count that is zero, negative
    // or beyond 32 bits, a salt that is not base64, a hash of only 3 bytes. The entry with 1001 is
    // well formed, but its hash was made with 1000 iterations.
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
        "$y$",
        "$y$j9T$",
        y.substr(0, y.rfind('$')),        // the setting without its hash
        y.substr(0, y.size() - 1),        // a hash cut short
        yAltered,
        y + "x",
        "$y$" + std::string(600, 'a'),
    };
    for (const auto& b : bad) EXPECT_EQ(CheckPassword(TString(b), digest), PasswordCheck::Mismatch) << b;
    // The unaltered texts still match, so the mismatches above come from the alterations.
    EXPECT_EQ(CheckPassword(TString(good), digest), PasswordCheck::MatchNeedsUpgrade);
    EXPECT_EQ(CheckPassword(TString(y), digest), PasswordCheck::Match);
}

// The pool's limits are set back whatever a test leaves.
struct PasswordPool : ::testing::Test {
    void TearDown() override { SetPasswordWorkLimits(0, 0); }
};

TEST_F(PasswordPool, RunsTheOldestFirstSuspectsLastAndRefusesPastItsBound) {
    // One thread makes the running order visible. The bound of 3 counts waiting work only, not the
    // piece that is running.
    SetPasswordWorkLimits(1, 3);
    std::mutex lock;
    std::condition_variable changed;
    bool release = false, holding = false;
    std::vector<int> order;
    // Occupies the only worker until release is set. It has a thread of its own so that the test
    // can go on meanwhile.
    std::thread holder([&] {
        EXPECT_TRUE(RunPasswordWork([&] {
            std::unique_lock<std::mutex> guard(lock);
            holding = true;
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
        }));
    });
    {
        // Queueing may start only once the worker is busy; otherwise the first piece could run at
        // once and the waiting counts below would not be reached.
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return holding; }));
    }
    std::vector<std::thread> queued;
    for (int i = 0; i < 3; ++i) {
        // The first is suspect (its address failed lately): it waits behind
        // the later ones.
        queued.emplace_back([&, i] {
            EXPECT_TRUE(RunPasswordWork(
                [&, i] {
                    std::lock_guard<std::mutex> guard(lock);
                    order.push_back(i);
                },
                i == 0));
        });
        // Queued one after the other, so that their order is known.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The next piece is started only after this one is counted as waiting. The deadline turns
        // a hang into a failed assertion.
        while (WaitingPasswordWork() < static_cast<size_t>(i + 1) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(WaitingPasswordWork(), static_cast<size_t>(i + 1));
    }
    // The queue is full: checks are refused at once, nothing run.
    bool ran = false;
    EXPECT_FALSE(RunPasswordWork([&] { ran = true; }));
    const TString digest = Sha512(TString("secret"));
    EXPECT_EQ(CheckPasswordRemembered(TString("carol"), MakePasswordVerifier(digest), digest), PasswordCheck::Busy);
    // The cheap comparison with a plain digest and the check for an unknown user go through the
    // same pool, so they too report Busy rather than a verdict on the password.
    EXPECT_EQ(CheckPasswordRemembered(TString("carol"), digest, digest), PasswordCheck::Busy);
    EXPECT_EQ(CheckUnknownUser(digest), PasswordCheck::Busy);
    {
        // Must come before the joins, since the holder and all the queued work wait for it.
        std::lock_guard<std::mutex> guard(lock);
        release = true;
        changed.notify_all();
    }
    holder.join();
    for (auto& t : queued) t.join();
    EXPECT_FALSE(ran);
    // Piece 0 was queued first but as suspect, so 1 and 2 overtake it.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(CheckPasswordRemembered(TString("carol"), digest, digest), PasswordCheck::MatchNeedsUpgrade);
}

TEST_F(PasswordPool, RunsNoMoreAtOnceThanItHasThreads) {
    // A bound of 100 is well above the 12 callers, so none is refused.
    SetPasswordWorkLimits(2, 100);
    std::atomic<int> now{0}, most{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 12; ++i)
        callers.emplace_back([&] {
            EXPECT_TRUE(RunPasswordWork([&] {
                int n = ++now;
                // Raises most to n unless it is already as high. A failed exchange reloads seen:
                // with n = 2, if another thread stored 2 first, seen becomes 2 and the loop ends.
                for (int seen = most.load(); n > seen && !most.compare_exchange_weak(seen, n);) {
                }
                // Keeps each piece running long enough for others to overlap it, so that a third
                // at once would be counted.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                --now;
            }));
        });
    for (auto& t : callers) t.join();
    // Whether two really overlap depends on scheduling, so only the upper limit is strict.
    EXPECT_GE(most.load(), 1);
    EXPECT_LE(most.load(), 2);
}

TEST_F(PasswordPool, AFailureWaitsAsLongAsTheSlowestFormTakes) {
    // A wrong password against a slow older verifier: every refusal after it
    // (an unknown name's, a fast form's) takes at least as long.
    const TString digest = Sha512(TString("secret"));
    // The high count makes this check's cost stand out in the timing.
    const TString slow = MakePbkdf2Verifier(digest, 100000);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckPasswordRemembered(TString("dave"), slow, Sha512(TString("wrong"))), PasswordCheck::Mismatch);
    const auto cost = std::chrono::steady_clock::now() - begin;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckUnknownUser(digest), PasswordCheck::Mismatch);
    // Takes the time from before the check, so the check and the wait together are measured
    // against the slow form's cost.
    WaitOutFailedCheck(started);
    // The quarter left off allows for timing noise: a cost of 80 ms demands at least 60 ms here.
    EXPECT_GE(std::chrono::steady_clock::now() - started, cost * 3 / 4);
}

TEST(StoredPasswordCipher, KnownAesCfb256Vector) {
    // SP 800-38A CFB128-AES256 block 1; the terminator takes the next 2 keystream bytes.
    CStoredPasswordCipherSettings s;
    const uint8_t key[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                             0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                             0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
    // The length is given because the key is raw bytes, not a terminated text.
    s.Key.assign(reinterpret_cast<const char*>(key), 32);
    for (uint8_t i = 0; i < 16; ++i) s.Iv[i] = i;
    // Each unit carries two bytes of the block, low byte first: 0xc16b stands for 6b c1. Eight
    // units and the terminator are 18 bytes, which is 24 base64 characters.
    const char16_t plain[] = {0xc16b, 0xe2be, 0x402e, 0x969f, 0x3de9, 0x117e, 0x9373, 0x2a17, 0};
    TString text(plain);
    EXPECT_EQ(EncryptPassword(text, s).ToNarrow(), "3H9Cd1k5Cce+xWEHgR94JMkK");
    EXPECT_EQ(DecryptPassword(TString("3H9Cd1k5Cce+xWEHgR94JMkK"), s), text);
}

TEST(StoredPasswordCipher, DefaultSettingsTable) {
    // Expected texts from openssl enc -aes-256-cfb over UTF-16LE + terminator.
    struct Case {
        const char* password;
        const char* stored;
    };
    // Only whole groups of three bytes are stored. "abc" with its terminator is 8 bytes, of which
    // 6 are kept as 8 characters; the at most two bytes left off belong to the terminator. A line
    // feed follows 72 characters only when more come: 27 x fill exactly 72 and have none, while
    // the last row has 80 and is split.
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
    // One changed bit in the initialization vector is enough to give another stored text.
    other.Iv[0] ^= 1;
    EXPECT_NE(EncryptPassword(TString("secret"), other), EncryptPassword(TString("secret"), def));
    EXPECT_EQ(DecryptPassword(EncryptPassword(TString("secret"), other), other), TString("secret"));

    auto shortKey = def;
    shortKey.Key = "short";
    EXPECT_FALSE(SetStoredPasswordCipherSettings(shortKey));
    ASSERT_TRUE(SetStoredPasswordCipherSettings(other));
    // The forms without a settings argument use the process-wide ones, now other.
    EXPECT_EQ(DecryptPassword(EncryptPassword(TString("secret"))), TString("secret"));
    EXPECT_EQ(EncryptPassword(TString("secret")), EncryptPassword(TString("secret"), other));
    // The setting outlives this test, and DefaultSettingsTable expects to find the defaults.
    ASSERT_TRUE(SetStoredPasswordCipherSettings(def));
}

TEST(StoredPasswordCipher, DecryptSkipsForeignCharactersAndEmptyInput) {
    auto s = DefaultStoredPasswordCipherSettings();
    // Line breaks, spaces and "*" are passed over and the 16 characters left decode as usual. Long
    // stored texts need this, as they contain a line feed.
    EXPECT_EQ(DecryptPassword(TString("lY2L\r\nTgna Jtqd*hwij"), s), TString("secret"));
    EXPECT_EQ(DecryptPassword(TString("***"), s), TString());
    EXPECT_EQ(DecryptPassword(TString(), s), TString());
}
