#include "platform/proc/Password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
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

const char* const kVerifierPrefix = "pbkdf2-sha512$";

namespace {

// Verifiers outside these bounds are refused rather than computed.
constexpr uint64_t kMinIterations = 1;
constexpr uint64_t kMaxIterations = 10000000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 64;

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
    CryptoPP::Base64Encoder encoder(nullptr, true, 72);
    encoder.Put(data, size);
    std::string out;
    const size_t n = static_cast<size_t>(encoder.MaxRetrievable());
    out.resize(n);
    if (n) encoder.Get(reinterpret_cast<CryptoPP::byte*>(out.data()), n);
    return out;
}

std::vector<uint8_t> Base64DecodeGroups(const std::vector<uint8_t>& input) {
    CryptoPP::Base64Decoder decoder;
    decoder.Put(input.data(), input.size());
    std::vector<uint8_t> out(static_cast<size_t>(decoder.MaxRetrievable()));
    if (!out.empty()) decoder.Get(out.data(), out.size());
    return out;
}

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
    out.assign(length, 0);
    return PKCS5_PBKDF2_HMAC(digest.data(), static_cast<int>(digest.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha512(),
                             static_cast<int>(length), out.data()) == 1;
}

bool RandomBytes(uint8_t* p, size_t n) {
    while (n > 0) {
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

CStoredPasswordCipherSettings& CurrentCipher() {
    static CStoredPasswordCipherSettings settings = DefaultStoredPasswordCipherSettings();
    return settings;
}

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
        const uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(group >> shift) & 63]);
    }
    return out;
}
}  // namespace

plib::TString Sha512(const plib::TString& text) {
    // Computed here rather than through the library's provider calls, which
    // allocate and take shared locks: every logon makes one.
    std::vector<uint8_t> bytes = Utf16Le(text, false);
    uint8_t digest[CryptoPP::SHA512::DIGESTSIZE];
    CryptoPP::SHA512().CalculateDigest(digest, bytes.data(), bytes.size());
    CryptoPP::SecureWipeArray(bytes.data(), bytes.size());
    return plib::TString(Base64WholeGroups(digest, sizeof digest));
}

plib::TString MakePasswordVerifier(const plib::TString& digest, uint32_t iterations) {
    if (iterations < kMinIterations || iterations > kMaxIterations) iterations = kDefaultVerifierIterations;
    std::vector<uint8_t> salt(kSaltBytes);
    if (!RandomBytes(salt.data(), salt.size())) return plib::TString();
    std::vector<uint8_t> hash;
    if (!Pbkdf2(digest.ToNarrow(), salt, iterations, kHashBytes, hash)) return plib::TString();
    std::string text = std::string(kVerifierPrefix) + std::to_string(iterations) + "$" +
                       Base64Plain(salt.data(), salt.size()) + "$" + Base64Plain(hash.data(), hash.size());
    return plib::TString(text);
}

bool IsPasswordVerifier(const plib::TString& stored) {
    return stored.ToNarrow().rfind(kVerifierPrefix, 0) == 0;
}

PasswordCheck CheckPassword(const plib::TString& stored, const plib::TString& digest) {
    const std::string s = stored.ToNarrow();
    const std::string d = digest.ToNarrow();
    if (s.empty()) return PasswordCheck::Mismatch;
    if (s.rfind(kVerifierPrefix, 0) != 0) {
        // A plain digest of an older file.
        if (s.size() != d.size()) return PasswordCheck::Mismatch;
        return CRYPTO_memcmp(s.data(), d.data(), s.size()) == 0 ? PasswordCheck::MatchNeedsUpgrade
                                                                : PasswordCheck::Mismatch;
    }
    std::string_view rest(s);
    rest.remove_prefix(std::string_view(kVerifierPrefix).size());
    auto d1 = rest.find('$');
    if (d1 == std::string_view::npos) return PasswordCheck::Mismatch;
    auto d2 = rest.find('$', d1 + 1);
    if (d2 == std::string_view::npos || rest.find('$', d2 + 1) != std::string_view::npos)
        return PasswordCheck::Mismatch;
    std::string_view iterText = rest.substr(0, d1);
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
    if (salt.empty() || expected.size() < 16 || expected.size() > kHashBytes) return PasswordCheck::Mismatch;
    std::vector<uint8_t> actual;
    if (!Pbkdf2(d, salt, static_cast<uint32_t>(iterations), expected.size(), actual))
        return PasswordCheck::Mismatch;
    return CRYPTO_memcmp(actual.data(), expected.data(), expected.size()) == 0 ? PasswordCheck::Match
                                                                                : PasswordCheck::Mismatch;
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
    if (!r.keyed) {
        uint8_t key[32];
        if (!RandomBytes(key, sizeof key)) return false;
        r.keyed = std::make_unique<CryptoPP::HMAC<CryptoPP::SHA256>>(key, sizeof key);
        OPENSSL_cleanse(key, sizeof key);
    }
    CryptoPP::HMAC<CryptoPP::SHA256>& mac = *r.keyed;
    const CryptoPP::byte zero = 0;
    mac.Update(reinterpret_cast<const CryptoPP::byte*>(context.data()), context.size());
    mac.Update(&zero, 1);
    mac.Update(reinterpret_cast<const CryptoPP::byte*>(stored.data()), stored.size());
    mac.Update(&zero, 1);
    mac.Update(reinterpret_cast<const CryptoPP::byte*>(digest.data()), digest.size());
    tag.resize(CryptoPP::HMAC<CryptoPP::SHA256>::DIGESTSIZE);
    mac.Final(reinterpret_cast<CryptoPP::byte*>(tag.data()));
    return true;
}

}  // namespace

PasswordCheck CheckPasswordRemembered(const plib::TString& context, const plib::TString& stored,
                                      const plib::TString& digest) {
    const std::string s = stored.ToNarrow();
    if (s.rfind(kVerifierPrefix, 0) != 0) return CheckPassword(stored, digest);  // nothing slow to spare
    CRememberedChecks& r = Remembered();
    std::string tag;
    bool tagged;
    const auto now = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> guard(r.lock);
        tagged = RememberTag(r, context.ToNarrow(), s, digest.ToNarrow(), tag);
        if (tagged) {
            for (;;) {
                auto it = r.entries.find(tag);
                if (it != r.entries.end()) {
                    if (it->second > std::chrono::steady_clock::now()) return PasswordCheck::Match;
                    r.entries.erase(it);
                }
                if (!r.running.count(tag)) break;
                // The same check is running: its match is taken; after a
                // failure this caller runs the full check itself.
                r.finished.wait(guard);
            }
            r.running.insert(tag);
        }
    }
    PasswordCheck result = CheckPassword(stored, digest);
    if (!tagged) return result;
    std::lock_guard<std::mutex> guard(r.lock);
    r.running.erase(tag);
    r.finished.notify_all();
    if (result != PasswordCheck::Match) return result;
    if (r.entries.size() >= kMaxRemembered) {
        for (auto it = r.entries.begin(); it != r.entries.end();)
            it = it->second <= now ? r.entries.erase(it) : std::next(it);
        if (r.entries.size() >= kMaxRemembered) r.entries.clear();
    }
    r.entries[tag] = now + kRememberFor;
    return result;
}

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

bool SetStoredPasswordCipherSettings(const CStoredPasswordCipherSettings& settings) {
    if (!settings.IsValid()) return false;
    std::lock_guard<std::mutex> lock(g_cipherLock);
    CurrentCipher() = settings;
    return true;
}

CStoredPasswordCipherSettings GetStoredPasswordCipherSettings() {
    std::lock_guard<std::mutex> lock(g_cipherLock);
    return CurrentCipher();
}

plib::TString EncryptPassword(const plib::TString& text, const CStoredPasswordCipherSettings& settings) {
    if (!settings.IsValid()) return plib::TString();
    std::vector<uint8_t> bytes = Utf16Le(text, true);
    CfbCrypt(bytes, settings, true);
    return plib::TString(Base64Groups(bytes.data(), bytes.size()));
}

plib::TString EncryptPassword(const plib::TString& text) {
    return EncryptPassword(text, GetStoredPasswordCipherSettings());
}

plib::TString DecryptPassword(const plib::TString& stored, const CStoredPasswordCipherSettings& settings) {
    if (!settings.IsValid()) return plib::TString();
    std::vector<uint8_t> bytes = Base64DecodeGroups(Utf16Le(stored, false));
    if (bytes.empty()) return plib::TString();
    CfbCrypt(bytes, settings, false);
    std::u16string text;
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
