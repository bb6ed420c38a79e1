/*
 * Turns passwords into digests and salted verifiers, checks logons against them, and encrypts
 * passwords that must be readable again. A logon passes Sha512's digest to
 * CheckPasswordRemembered, which answers from a table of recent matches or runs CheckPassword in a
 * bounded thread pool. The pool records what the checks cost, and WaitOutFailedCheck uses those
 * figures to hold back failures. The cipher settings, the pool, the costs and the remembered
 * matches each have their own lock, and none is held while a password is hashed. The
 * stored-password cipher at the end is separate from the verifiers.
 */
#include "platform/proc/Password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <crypt.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <memory>

#include "platform/core/RunGate.h"
#include <unordered_map>
#include <unordered_set>
#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/sha.h>
#include <cryptopp/modes.h>
#include <mutex>
#include <string_view>
#include <vector>

namespace WexaFtpMisc {

// Selects yescrypt when a verifier is made and recognises it when one is read. Texts with this
// prefix count as the current form.
const char* const kVerifierPrefix = "$y$";
// An older form that is still accepted, followed by iterations, salt and hash with '$' between
// them. A match against it asks for an upgrade.
const char* const kPbkdf2VerifierPrefix = "pbkdf2-sha512$";

namespace {

// Verifiers outside these bounds are refused rather than computed.
constexpr uint64_t kMinIterations = 1;
constexpr uint64_t kMaxIterations = 10000000;
constexpr size_t kSaltBytes = 16;
// The full length of a SHA-512 result, and also the longest hash accepted from a stored verifier.
constexpr size_t kHashBytes = 64;

// Writes the low byte first whatever the machine's byte order, so 'A' becomes 41 00 in hex. The
// optional terminator lets DecryptPassword find the end of the text.
std::vector<uint8_t> Utf16Le(const plib::TString& text, bool withTerminator) {
    std::u16string_view v(text.GetBuffer());
    std::vector<uint8_t> out;
    out.reserve(v.size() * 2 + 2);
    for (char16_t c : v) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (withTerminator) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

// Base64 with a line feed after every 72 characters and no end of input:
// only complete 3-byte groups come out, without padding.
std::string Base64Groups(const uint8_t* data, size_t size) {
    // Without an attached target the encoder keeps its output until Get. MessageEnd is left out on
    // purpose: 10 bytes give three groups, 12 characters, and the tenth byte is not written.
    CryptoPP::Base64Encoder encoder(nullptr, true, 72);
    encoder.Put(data, size);
    std::string out;
    const size_t n = static_cast<size_t>(encoder.MaxRetrievable());
    out.resize(n);
    if (n) encoder.Get(reinterpret_cast<CryptoPP::byte*>(out.data()), n);
    return out;
}

// The decoder passes over bytes outside the Base64 alphabet. That lets it take text widened to
// UTF-16, with its zero bytes and line feeds, without any clean-up first.
std::vector<uint8_t> Base64DecodeGroups(const std::vector<uint8_t>& input) {
    CryptoPP::Base64Decoder decoder;
    decoder.Put(input.data(), input.size());
    std::vector<uint8_t> out(static_cast<size_t>(decoder.MaxRetrievable()));
    if (!out.empty()) decoder.Get(out.data(), out.size());
    return out;
}

// Unlike Base64Groups this ends the message, so the last bytes come out with padding and nothing
// is lost. Salts and hashes need that to be read back in full.
std::string Base64Plain(const uint8_t* data, size_t size) {
    std::string out;
    CryptoPP::Base64Encoder encoder(nullptr, false);
    encoder.Put(data, size);
    encoder.MessageEnd();
    const size_t n = static_cast<size_t>(encoder.MaxRetrievable());
    out.resize(n);
    if (n) encoder.Get(reinterpret_cast<CryptoPP::byte*>(out.data()), n);
    return out;
}

bool Base64PlainDecode(std::string_view text, std::vector<uint8_t>& out) {
    // The decoder would silently skip foreign characters and accept "ab!c" as "abc", so the text
    // is checked first and refused as a whole.
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '=';
        if (!ok) return false;
    }
    CryptoPP::Base64Decoder decoder;
    decoder.Put(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
    decoder.MessageEnd();
    out.resize(static_cast<size_t>(decoder.MaxRetrievable()));
    if (!out.empty()) decoder.Get(out.data(), out.size());
    return true;
}

bool Pbkdf2(const std::string& digest, const std::vector<uint8_t>& salt, uint32_t iterations, size_t length,
            std::vector<uint8_t>& out) {
    // The buffer needs its full length before the call because OpenSSL writes straight into it.
    // Both callers keep the iterations within kMaxIterations and the length within kHashBytes, so
    // these casts to int lose nothing.
    out.assign(length, 0);
    return PKCS5_PBKDF2_HMAC(digest.data(), static_cast<int>(digest.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha512(),
                             static_cast<int>(length), out.data()) == 1;
}

bool RandomBytes(uint8_t* p, size_t n) {
    while (n > 0) {
        // The call may return fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on until the buffer is full. Any other error returns false, and the contents must
        // not be used then.
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

std::mutex g_cipherLock;

// The reference points at shared settings, so callers hold g_cipherLock while they use it.
CStoredPasswordCipherSettings& CurrentCipher() {
    static CStoredPasswordCipherSettings settings = DefaultStoredPasswordCipherSettings();
    return settings;
}

// Works in place and keeps the length, since CFB needs no padding. Each call starts afresh from
// the settings' key and start value, so decrypting needs nothing but the same settings. Callers
// check IsValid first.
void CfbCrypt(std::vector<uint8_t>& bytes, const CStoredPasswordCipherSettings& s, bool encrypt) {
    const auto* key = reinterpret_cast<const CryptoPP::byte*>(s.Key.data());
    if (encrypt) {
        CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption c(key, s.Key.size(), s.Iv.data());
        c.ProcessData(bytes.data(), bytes.data(), bytes.size());
    } else {
        CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption c(key, s.Key.size(), s.Iv.data());
        c.ProcessData(bytes.data(), bytes.data(), bytes.size());
    }
}

// Base64 of the complete 3-byte groups only, without line feeds.
std::string Base64WholeGroups(const uint8_t* data, size_t size) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(size / 3 * 4);
    for (size_t i = 0; i + 3 <= size; i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes from the top. 4D 61 6E in hex gives
        // 19, 22, 5 and 46, which is "TWFu".
        const uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(group >> shift) & 63]);
    }
    return out;
}
}  // namespace

// The password is hashed as UTF-16 without a terminator. Of the 64 digest bytes the 21 whole
// groups are encoded, giving 84 characters; the last byte does not appear. Stored digests and
// verifiers are built on exactly this text, so a change to it would stop them from matching.
plib::TString Sha512(const plib::TString& text) {
    // Computed here rather than through the library's provider calls, which
    // allocate and take shared locks: every logon makes one.
    std::vector<uint8_t> bytes = Utf16Le(text, false);
    uint8_t digest[CryptoPP::SHA512::DIGESTSIZE];
    CryptoPP::SHA512().CalculateDigest(digest, bytes.data(), bytes.size());
    // These bytes are a readable copy of the password, so they are wiped before the memory is
    // released.
    CryptoPP::SecureWipeArray(bytes.data(), bytes.size());
    return plib::TString(Base64WholeGroups(digest, sizeof digest));
}

// Returns an empty text when the iterations are out of range or when random bytes or the
// derivation fail. Callers have to treat that as a failure and not store it.
plib::TString MakePbkdf2Verifier(const plib::TString& digest, uint32_t iterations) {
    if (iterations < kMinIterations || iterations > kMaxIterations) return plib::TString();
    std::vector<uint8_t> salt(kSaltBytes);
    if (!RandomBytes(salt.data(), salt.size())) return plib::TString();
    std::vector<uint8_t> hash;
    if (!Pbkdf2(digest.ToNarrow(), salt, iterations, kHashBytes, hash)) return plib::TString();
    // The 16-byte salt becomes 24 characters and the 64-byte hash 88. CheckPbkdf2 takes the text
    // apart at the same '$' signs, which Base64 never contains.
    std::string text = std::string(kPbkdf2VerifierPrefix) + std::to_string(iterations) + "$" +
                       Base64Plain(salt.data(), salt.size()) + "$" + Base64Plain(hash.data(), hash.size());
    return plib::TString(text);
}

namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// crypt_r's work area is 32 KiB: one per thread, cleared after use.
struct crypt_data& CryptArea() {
    thread_local std::unique_ptr<struct crypt_data> area;
    if (!area) area = std::make_unique<struct crypt_data>();
    return *area;
}

// The system's hash of the digest under setting ("$y$<params>$<salt>[$hash]");
// empty on failure (crypt_r answers "*0" or "*1" then).
std::string SystemHash(const std::string& digest, const std::string& setting) {
    struct crypt_data& area = CryptArea();
    const char* out = ::crypt_r(digest.c_str(), setting.c_str(), &area);
    // The result lies inside the work area, so it is copied out before the area is wiped. Anything
    // not starting with '$' is a failure mark and becomes empty.
    std::string hash = out && out[0] == '$' ? std::string(out) : std::string();
    OPENSSL_cleanse(&area, sizeof area);
    return hash;
}

// Expects iterations, salt and hash after the prefix. Text that breaks the form is a mismatch and
// costs no hashing, because each check stands before the derivation.
PasswordCheck CheckPbkdf2(const std::string& s, const std::string& d) {
    std::string_view rest(s);
    rest.remove_prefix(std::string_view(kPbkdf2VerifierPrefix).size());
    auto d1 = rest.find('$');
    if (d1 == std::string_view::npos) return PasswordCheck::Mismatch;
    auto d2 = rest.find('$', d1 + 1);
    // Exactly two separators are allowed; a third would otherwise end up inside the hash part.
    if (d2 == std::string_view::npos || rest.find('$', d2 + 1) != std::string_view::npos)
        return PasswordCheck::Mismatch;
    std::string_view iterText = rest.substr(0, d1);
    // Nine digits at most keep the sum below from overflowing; the range check after the loop then
    // applies the real limit.
    if (iterText.empty() || iterText.size() > 9) return PasswordCheck::Mismatch;
    uint64_t iterations = 0;
    for (char c : iterText) {
        if (c < '0' || c > '9') return PasswordCheck::Mismatch;
        iterations = iterations * 10 + static_cast<uint64_t>(c - '0');
    }
    if (iterations < kMinIterations || iterations > kMaxIterations) return PasswordCheck::Mismatch;
    std::vector<uint8_t> salt, expected;
    if (!Base64PlainDecode(rest.substr(d1 + 1, d2 - d1 - 1), salt) ||
        !Base64PlainDecode(rest.substr(d2 + 1), expected))
        return PasswordCheck::Mismatch;
    // An empty hash would equal any derived one, as a comparison of zero bytes succeeds, so at
    // least 16 bytes are required.
    if (salt.empty() || expected.size() < 16 || expected.size() > kHashBytes) return PasswordCheck::Mismatch;
    std::vector<uint8_t> actual;
    if (!Pbkdf2(d, salt, static_cast<uint32_t>(iterations), expected.size(), actual))
        return PasswordCheck::Mismatch;
    // The comparison takes the same time wherever the first difference lies. Even a match asks for
    // an upgrade, as this is not the current form.
    return CRYPTO_memcmp(actual.data(), expected.data(), expected.size()) == 0 ? PasswordCheck::MatchNeedsUpgrade
                                                                                : PasswordCheck::Mismatch;
}

}  // namespace

// Hashes the digest text, not the password itself, so CheckPassword must be given the same Sha512
// text. An empty result means failure and must not be stored.
plib::TString MakePasswordVerifier(const plib::TString& digest) {
    uint8_t random[16];  // a salt as long as the system's own
    if (!RandomBytes(random, sizeof random)) return plib::TString();
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Count 0: libxcrypt's default cost, the one the system's own accounts get.
    const char* made = ::crypt_gensalt_rn(kVerifierPrefix, 0, reinterpret_cast<const char*>(random), sizeof random,
                                          setting, sizeof setting);
    OPENSSL_cleanse(random, sizeof random);
    if (!made) return plib::TString();
    std::string hash = SystemHash(digest.ToNarrow(), setting);
    // Covers an empty result from crypt_r as well as any form other than the requested one.
    if (!StartsWith(hash, kVerifierPrefix)) return plib::TString();
    return plib::TString(hash);
}

// A plain digest can never be taken for a verifier, since both prefixes contain '$' and the Base64
// alphabet does not.
bool IsPasswordVerifier(const plib::TString& stored) {
    const std::string s = stored.ToNarrow();
    return StartsWith(s, kVerifierPrefix) || StartsWith(s, kPbkdf2VerifierPrefix);
}

bool IsCurrentPasswordVerifier(const plib::TString& stored) { return StartsWith(stored.ToNarrow(), kVerifierPrefix); }

// The start of the stored text decides between three forms: yescrypt, PBKDF2 and a plain digest.
// Only yescrypt gives Match; the other two give MatchNeedsUpgrade so that the caller can store a
// new verifier. The hashing runs on the calling thread, which is why logons come through
// PooledCheck.
PasswordCheck CheckPassword(const plib::TString& stored, const plib::TString& digest) {
    const std::string s = stored.ToNarrow();
    const std::string d = digest.ToNarrow();
    // An empty entry matches nothing, not even an empty digest, which would otherwise pass the
    // plain comparison below.
    if (s.empty()) return PasswordCheck::Mismatch;
    if (StartsWith(s, kVerifierPrefix)) {
        // A digest never holds a NUL or anything crypt_r would stop at.
        if (d.empty() || d.find('\0') != std::string::npos || s.size() > 512) return PasswordCheck::Mismatch;
        // The stored text serves as the setting: crypt_r reads parameters and salt from it, and
        // the result is the whole text again if the digest is right.
        const std::string actual = SystemHash(d, s);
        // The comparison reads the same number of bytes from both, so the lengths must agree. A
        // failed hash is empty and ends here.
        if (actual.size() != s.size()) return PasswordCheck::Mismatch;
        return CRYPTO_memcmp(actual.data(), s.data(), s.size()) == 0 ? PasswordCheck::Match : PasswordCheck::Mismatch;
    }
    if (StartsWith(s, kPbkdf2VerifierPrefix)) return CheckPbkdf2(s, d);
    // A plain digest of an older file.
    if (s.size() != d.size()) return PasswordCheck::Mismatch;
    return CRYPTO_memcmp(s.data(), d.data(), s.size()) == 0 ? PasswordCheck::MatchNeedsUpgrade
                                                            : PasswordCheck::Mismatch;
}

// ---- the pool of password checks ---------------------------------------------

namespace {

// With four threads, up to 256 jobs may wait before new ones are turned away.
constexpr size_t kWaitingPerThread = 64;

// Runs jobs on a limited number of threads while their callers wait. The queues hold pointers to
// jobs on the callers' stacks, which stay valid because RunPasswordWork returns only after Done is
// set. The lock guards all fields.
struct CCheckPool {
    struct Job {
        const std::function<void()>* Work = nullptr;
        bool Done = false;
    };
    std::mutex lock;
    std::condition_variable wake;      // a job was queued
    std::condition_variable finished;  // a job is done
    std::deque<Job*> queue;
    std::deque<Job*> suspects;  // taken when queue is empty
    // Counts the threads ever started. They do not end, so it never goes down, even when the limit
    // is lowered.
    size_t started = 0;
    // Jobs being worked on at this moment. They are no longer in a queue and do not count as
    // waiting.
    size_t running = 0;
    size_t threads = 0;     // 0: one per usable core
    size_t maxWaiting = 0;  // 0: kWaitingPerThread per thread

    size_t Threads() const { return threads ? threads : plib::UsableCores(); }
    size_t MaxWaiting() const { return maxWaiting ? maxWaiting : kWaitingPerThread * Threads(); }

    void Work() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            // Threads past a lowered limit stay idle.
            wake.wait(guard, [this] { return (!queue.empty() || !suspects.empty()) && running < Threads(); });
            // Suspect jobs are taken only when no ordinary one waits, so a flood of them cannot
            // hold up other logons in the queue.
            std::deque<Job*>& from = queue.empty() ? suspects : queue;
            Job* job = from.front();
            from.pop_front();
            ++running;
            // The lock is released while the job runs, so other callers can queue and other
            // threads can take work. An exception is swallowed after that, or it would end the
            // process and leave the caller waiting.
            guard.unlock();
            try {
                (*job->Work)();
            } catch (...) {
            }
            guard.lock();
            --running;
            // Set under the lock, and the job is not touched again: once the lock is free, its
            // caller may return and the object is gone.
            job->Done = true;
            // Callers share this condition and each tests its own Done flag, so all of them have
            // to be woken. The single wake after it passes the freed place to a thread held back
            // by the limit.
            finished.notify_all();
            wake.notify_one();
        }
    }
};

// Never destroyed: its threads run until the process ends.
CCheckPool& Pool() {
    static auto* pool = new CCheckPool;
    return *pool;
}

}  // namespace

// Blocks until the work has run and returns true, or returns false at once without running it when
// too many jobs wait. The caller's references therefore stay valid for the whole run.
bool RunPasswordWork(const std::function<void()>& work, bool suspect) {
    CCheckPool& pool = Pool();
    CCheckPool::Job job;
    job.Work = &work;
    std::unique_lock<std::mutex> guard(pool.lock);
    if (pool.queue.size() + pool.suspects.size() >= pool.MaxWaiting()) return false;
    (suspect ? pool.suspects : pool.queue).push_back(&job);
    // Each call adds at most one thread until the limit is reached, so the pool grows with demand
    // and costs nothing before its first use.
    if (pool.started < pool.Threads()) {
        ++pool.started;
        std::thread([&pool] { pool.Work(); }).detach();
    }
    pool.wake.notify_one();
    pool.finished.wait(guard, [&job] { return job.Done; });
    return true;
}

// Zero restores the default for either value. A lower thread limit takes effect as running jobs
// finish; a higher one as new calls start threads. All threads are woken because the condition
// they wait on may have changed.
void SetPasswordWorkLimits(size_t threads, size_t maxWaiting) {
    CCheckPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.threads = threads;
    pool.maxWaiting = maxWaiting;
    pool.wake.notify_all();
}

size_t WaitingPasswordWork() {
    CCheckPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    return pool.queue.size() + pool.suspects.size();
}

// ---- how long a failed check takes ------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// A failure answers no sooner than the slowest form's usual cost, with a
// margin; an outlandish verifier does not hold every failure longer than this.
constexpr auto kLongestFailureWait = std::chrono::seconds(2);
constexpr size_t kFormsKept = 16;

// Keeps the last eight durations for each form of stored text. One form's fast checks therefore do
// not hide another form's slow ones.
struct CCheckCosts {
    static constexpr size_t kKept = 8;
    std::mutex lock;
    struct Form {
        std::string Key;
        std::array<double, kKept> Seconds{};  // the last checks' costs
        size_t Next = 0;
        Clock::time_point Seen;
    };
    std::vector<Form> forms;

    void Add(const std::string& key, double seconds) {
        std::lock_guard<std::mutex> guard(lock);
        const auto now = Clock::now();
        auto it = std::find_if(forms.begin(), forms.end(), [&](const Form& f) { return f.Key == key; });
        if (it == forms.end()) {
            if (forms.size() >= kFormsKept) {
                // At 16 forms the one not seen for the longest time gives way, so old parameters
                // drop out and the table stays small.
                forms.erase(std::min_element(forms.begin(), forms.end(),
                                             [](const Form& a, const Form& b) { return a.Seen < b.Seen; }));
            }
            forms.push_back(Form{key, {}, 0, now});
            // Adding an element may move the vector's memory, so the iterator is taken again.
            it = forms.end() - 1;
        }
        // The counter runs on and its remainder picks the slot: the ninth duration overwrites the
        // first.
        it->Seconds[it->Next++ % kKept] = seconds;
        it->Seen = now;
    }

    // The longest of the slowest form's recent checks, with a margin: on a
    // busy machine a check's cost varies, and most must end before it.
    Clock::duration Floor() {
        std::lock_guard<std::mutex> guard(lock);
        double slowest = 0;
        for (const Form& f : forms)
            for (double c : f.Seconds) slowest = std::max(slowest, c);
        // A slowest check of 0.100 s gives 0.112 s. With nothing recorded only the 2 ms remain,
        // and the result never exceeds two seconds.
        auto floor = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(slowest * 1.1 + 0.002));
        return std::min<Clock::duration>(floor, kLongestFailureWait);
    }
};

// Never destroyed, because detached pool threads may still record a cost while the process ends.
CCheckCosts& Costs() {
    static auto* costs = new CCheckCosts;
    return *costs;
}

// What sets a stored text's cost: its form and parameters, not its salt.
std::string CostKey(const std::string& stored) {
    if (StartsWith(stored, kVerifierPrefix)) {
        // The search starts behind the prefix: "$y$j9T$salt$hash" gives "$y$j9T", so verifiers
        // that differ only in salt share one entry. The cap of 16 keeps the key short for text
        // without a further '$'.
        auto end = stored.find('$', 3);
        return stored.substr(0, end == std::string::npos ? std::min<size_t>(stored.size(), 16) : std::min<size_t>(end, 16));
    }
    if (StartsWith(stored, kPbkdf2VerifierPrefix)) {
        auto end = stored.find('$', std::string_view(kPbkdf2VerifierPrefix).size());
        return stored.substr(0, end == std::string::npos ? std::min<size_t>(stored.size(), 24) : std::min<size_t>(end, 24));
    }
    return "plain";
}

// A verifier of a random password in the current form, made once.
const std::string& StandIn() {
    // The static's initialiser runs once even when several threads arrive together. The random
    // password is not kept, so nobody knows a text that matches this verifier.
    static const std::string* standIn = [] {
        uint8_t random[32] = {};
        std::string text;
        if (RandomBytes(random, sizeof random))
            for (uint8_t b : random) text += static_cast<char>('a' + b % 26);
        else
            text = "stand-in";
        return new std::string(MakePasswordVerifier(Sha512(plib::TString(text))).ToNarrow());
    }();
    return *standIn;
}

// The check as a logon runs it, in the pool, its cost counted.
PasswordCheck PooledCheck(const std::string& stored, const plib::TString& digest, bool suspect) {
    // Starts as a mismatch, so work that ends in an exception counts as a failed check.
    PasswordCheck result = PasswordCheck::Mismatch;
    const std::function<void()> work = [&] {
        const auto begin = Clock::now();
        result = CheckPassword(plib::TString(stored), digest);
        // Comparing a plain digest takes almost no time. A failed one therefore also pays for a
        // full check, or its speed would tell such an account from an unknown name.
        if (result == PasswordCheck::Mismatch && !IsPasswordVerifier(plib::TString(stored)))
            (void)CheckPassword(plib::TString(StandIn()), digest);  // as much work as an unknown name
        Costs().Add(CostKey(stored), std::chrono::duration<double>(Clock::now() - begin).count());
    };
    // Refused work never ran, so Busy is neither a match nor a failure of the password.
    if (!RunPasswordWork(work, suspect)) return PasswordCheck::Busy;
    return result;
}

}  // namespace

// Does the same work for a name that does not exist as for one that does. The outcome is dropped,
// so this never reports a match; only Busy is passed on.
PasswordCheck CheckUnknownUser(const plib::TString& digest, bool suspect) {
    (void)StandIn();  // made outside the pool's count the first time
    PasswordCheck result = PooledCheck(StandIn(), digest, suspect);
    return result == PasswordCheck::Busy ? result : PasswordCheck::Mismatch;
}

void WaitOutFailedCheck(Clock::time_point started) {
    // Counts from the start of the logon, not from now: with a floor of 112 ms and 30 ms already
    // gone it sleeps for 82. An attempt that took longer returns at once.
    const auto until = started + Costs().Floor();
    if (Clock::now() < until) std::this_thread::sleep_until(until);
}

// ---- remembered checks --------------------------------------------------------

namespace {

// Matches stay remembered this long; the first check and every failed one
// pay the full cost.
constexpr auto kRememberFor = std::chrono::seconds(60);
constexpr size_t kMaxRemembered = 4096;

struct CRememberedChecks {
    std::mutex lock;
    // HMAC-SHA256 keyed once; a tag's final step leaves it keyed again.
    std::unique_ptr<CryptoPP::HMAC<CryptoPP::SHA256>> keyed;
    // Keyed hash of context, digest and stored text -> when it expires.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> entries;
    // Tags whose full check runs now; the same check asked meanwhile (many
    // logons of one user as the remembered match expires) waits for it
    // instead of running it again.
    std::unordered_set<std::string> running;
    std::condition_variable finished;
};

CRememberedChecks& Remembered() {
    static auto* r = new CRememberedChecks;
    return *r;
}

// HMAC-SHA256 under a random key of this process: the table never holds a
// password, a digest or anything that could be tried offline. Under r.lock.
bool RememberTag(CRememberedChecks& r, const std::string& context, const std::string& stored,
                 const std::string& digest, std::string& tag) {
    // The key is made on first use. If no random bytes are to be had, the caller still runs its
    // check but remembers nothing.
    if (!r.keyed) {
        uint8_t key[32];
        if (!RandomBytes(key, sizeof key)) return false;
        r.keyed = std::make_unique<CryptoPP::HMAC<CryptoPP::SHA256>>(key, sizeof key);
        OPENSSL_cleanse(key, sizeof key);
    }
    CryptoPP::HMAC<CryptoPP::SHA256>& mac = *r.keyed;
    const CryptoPP::byte zero = 0;
    mac.Update(reinterpret_cast<const CryptoPP::byte*>(context.data()), context.size());
    // The zero byte marks where a field ends; without it "ab" with "c" and "a" with "bc" would
    // give the same tag.
    mac.Update(&zero, 1);
    mac.Update(reinterpret_cast<const CryptoPP::byte*>(stored.data()), stored.size());
    mac.Update(&zero, 1);
    mac.Update(reinterpret_cast<const CryptoPP::byte*>(digest.data()), digest.size());
    tag.resize(CryptoPP::HMAC<CryptoPP::SHA256>::DIGESTSIZE);
    mac.Final(reinterpret_cast<CryptoPP::byte*>(tag.data()));
    return true;
}

}  // namespace

// Spares repeated logons the cost of the hash. The tag covers context, stored text and digest, so
// a changed password or another context finds no old entry. Only matches of the current form are
// remembered.
PasswordCheck CheckPasswordRemembered(const plib::TString& context, const plib::TString& stored,
                                      const plib::TString& digest, bool suspect) {
    const std::string s = stored.ToNarrow();
    if (s.empty()) return PasswordCheck::Mismatch;
    if (!IsCurrentPasswordVerifier(stored)) return PooledCheck(s, digest, suspect);  // upgraded at once, never remembered
    CRememberedChecks& r = Remembered();
    std::string tag;
    bool tagged;
    // Taken before the check, so waiting and hashing count towards the time a match is remembered.
    const auto now = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> guard(r.lock);
        tagged = RememberTag(r, context.ToNarrow(), s, digest.ToNarrow(), tag);
        if (tagged) {
            for (;;) {
                auto it = r.entries.find(tag);
                if (it != r.entries.end()) {
                    // Reads the clock again, because this thread may have waited for another's
                    // check since "now" was taken.
                    if (it->second > std::chrono::steady_clock::now()) return PasswordCheck::Match;
                    r.entries.erase(it);
                }
                if (!r.running.count(tag)) break;
                // The same check is running: its match is taken; after a
                // failure this caller runs the full check itself.
                r.finished.wait(guard);
            }
            // Claims the tag before the lock is released for the slow check. Every later path has
            // to take it out again, or callers with the same tag would wait for ever.
            r.running.insert(tag);
        }
    }
    PasswordCheck result = PooledCheck(s, digest, suspect);
    if (!tagged) return result;
    std::lock_guard<std::mutex> guard(r.lock);
    // Released before the result is looked at, so that a mismatch or Busy frees the waiting
    // callers too. They cannot run before this lock is given up, and by then a match is in the
    // table.
    r.running.erase(tag);
    r.finished.notify_all();
    if (result != PasswordCheck::Match) return result;
    if (r.entries.size() >= kMaxRemembered) {
        // Expired entries go first. If the table is still full it is emptied, which costs the
        // users concerned one full check each.
        for (auto it = r.entries.begin(); it != r.entries.end();)
            it = it->second <= now ? r.entries.erase(it) : std::next(it);
        if (r.entries.size() >= kMaxRemembered) r.entries.clear();
    }
    r.entries[tag] = now + kRememberFor;
    return result;
}

// Makes the next logon of each user pay for a full check again. Tags in "running" stay, since the
// callers that placed them take them out.
void ForgetRememberedPasswords() {
    CRememberedChecks& r = Remembered();
    std::lock_guard<std::mutex> guard(r.lock);
    r.entries.clear();
}

// ---- stored-password cipher -------------------------------------------------

CStoredPasswordCipherSettings DefaultStoredPasswordCipherSettings() {
    CStoredPasswordCipherSettings s;
    s.Key = "WexaFtp Stored Password Key 2026";
    const char iv[] = "WexaFtp-IV-00001";
    for (size_t i = 0; i < s.Iv.size(); ++i) s.Iv[i] = static_cast<uint8_t>(iv[i]);
    return s;
}

// Invalid settings are refused and the ones in use stay. Text encrypted under earlier settings can
// be read only by passing those settings to DecryptPassword.
bool SetStoredPasswordCipherSettings(const CStoredPasswordCipherSettings& settings) {
    if (!settings.IsValid()) return false;
    std::lock_guard<std::mutex> lock(g_cipherLock);
    CurrentCipher() = settings;
    return true;
}

CStoredPasswordCipherSettings GetStoredPasswordCipherSettings() {
    // The settings are returned as a copy, so the lock is not held while a password is encrypted
    // or decrypted.
    std::lock_guard<std::mutex> lock(g_cipherLock);
    return CurrentCipher();
}

plib::TString EncryptPassword(const plib::TString& text, const CStoredPasswordCipherSettings& settings) {
    if (!settings.IsValid()) return plib::TString();
    // Base64Groups may leave out one or two bytes at the end, and the two-byte terminator makes
    // sure they are never part of the text. "abcd" gives 10 bytes, of which 9 are encoded, and the
    // missing one belongs to the terminator.
    std::vector<uint8_t> bytes = Utf16Le(text, true);
    CfbCrypt(bytes, settings, true);
    return plib::TString(Base64Groups(bytes.data(), bytes.size()));
}

plib::TString EncryptPassword(const plib::TString& text) {
    return EncryptPassword(text, GetStoredPasswordCipherSettings());
}

// Reverses EncryptPassword under the same settings. Invalid settings and text without a complete
// Base64 group give an empty result, which is also what an encrypted empty password gives.
plib::TString DecryptPassword(const plib::TString& stored, const CStoredPasswordCipherSettings& settings) {
    if (!settings.IsValid()) return plib::TString();
    std::vector<uint8_t> bytes = Base64DecodeGroups(Utf16Le(stored, false));
    if (bytes.empty()) return plib::TString();
    CfbCrypt(bytes, settings, false);
    std::u16string text;
    // Takes two bytes at a time, low byte first, and ignores a single one left over: the 9 bytes
    // of "abcd" give four characters and end there. When the terminator survived whole, the zero
    // unit ends the text instead.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    return plib::TString(text);
}

plib::TString DecryptPassword(const plib::TString& stored) {
    return DecryptPassword(stored, GetStoredPasswordCipherSettings());
}

}  // namespace WexaFtpMisc
