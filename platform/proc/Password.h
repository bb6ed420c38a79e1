#pragma once
// Password digest, stored verifier and the stored-password cipher.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <string>

#include "platform/core/TString.h"

namespace WexaFtpMisc {

// Base64 text (84 characters, no padding, no line feeds) of the SHA-512 digest
// of the text's UTF-16LE bytes. This is the form held in memory and carried by
// the administration interface.
plib::TString Sha512(const plib::TString& text);

// ---- stored verifier -------------------------------------------------------
// The "Password" element holds a verifier of the digest: yescrypt through the
// system's crypt_r ("$y$...", as the system hashes its own accounts), or a
// form of older files: the plain digest, or
// "pbkdf2-sha512$<iterations>$<salt base64>$<hash base64>". Both older forms
// still verify and ask for an upgrade.

extern const char* const kVerifierPrefix;      // "$y$": the form written now
extern const char* const kPbkdf2VerifierPrefix;  // "pbkdf2-sha512$"

// A fresh verifier (random salt, the system's default cost) for a digest made
// by Sha512; empty when the system's hashing fails.
plib::TString MakePasswordVerifier(const plib::TString& digest);
// The older PBKDF2 form, still read from existing files.
plib::TString MakePbkdf2Verifier(const plib::TString& digest, uint32_t iterations);

// True when the stored text is a verifier (of either form) rather than a plain digest.
bool IsPasswordVerifier(const plib::TString& stored);
// True when the stored text is in the form written now.
bool IsCurrentPasswordVerifier(const plib::TString& stored);

enum class PasswordCheck {
    Mismatch,
    Match,
    MatchNeedsUpgrade,  // matched an older form: store MakePasswordVerifier(digest) instead
    Busy,               // too many checks waiting: not checked, the client may try later
};

// Checks a digest against a stored "Password" text in constant time, on the
// calling thread. An empty stored text never matches; a malformed verifier
// never matches. Never Busy.
PasswordCheck CheckPassword(const plib::TString& stored, const plib::TString& digest);

// The check a logon makes: run in the pool of password checks below, and a
// Match against a current verifier is remembered for a short time, in memory
// only, as a keyed hash of context (the user name), stored text and digest:
// repeating the same check does not run it again. A changed stored text never
// matches what was remembered; failures are never kept. A wrong password
// against a plain digest costs a check of the current form as well, as an
// unknown name does.
// A suspect check (from an address that failed lately) waits behind the
// others.
PasswordCheck CheckPasswordRemembered(const plib::TString& context, const plib::TString& stored,
                                      const plib::TString& digest, bool suspect = false);
// The work of a logon with a name that has no account: a check of the current
// form against a stand-in verifier, in the pool. Mismatch or Busy.
PasswordCheck CheckUnknownUser(const plib::TString& digest, bool suspect = false);
// Forgets every remembered check.
void ForgetRememberedPasswords();

// A refused logon answers no sooner than the slowest check form seen lately
// takes, counted from started: an unknown name, a wrong password against any
// stored form and a refusal after a good one cannot be told apart by time.
// Sleeps without holding a place in the pool.
void WaitOutFailedCheck(std::chrono::steady_clock::time_point started);

// ---- the pool of password checks ------------------------------------------
// Slow checks run on a few threads (one per usable core), the longest waiting
// first, beside the sessions: a crowd of logons never takes every core from
// the transfers. Past a bound of waiting checks, work is refused.

// Runs work on a pool thread and waits for it; false (work not run) when the
// queue is full. Suspect work (from an address that failed lately) is taken
// only when no other waits: guessing from a few addresses does not hold up
// everyone else's logons.
bool RunPasswordWork(const std::function<void()>& work, bool suspect = false);
// Threads and waiting bound (0: the defaults, one thread per core and 64
// waiting per thread); for tests.
void SetPasswordWorkLimits(size_t threads, size_t maxWaiting);
// How many checks wait for a thread now.
size_t WaitingPasswordWork();

// Convenience: true for Match and MatchNeedsUpgrade.
inline bool PasswordMatches(PasswordCheck c) {
    return c == PasswordCheck::Match || c == PasswordCheck::MatchNeedsUpgrade;
}

// ---- stored-password cipher ("EncPassword") --------------------------------

// Key and initialisation vector of the stored-password cipher: settings of
// the configuration store, shared by every program of the suite.
struct CStoredPasswordCipherSettings {
    std::string Key;                 // 32 ASCII characters: the AES-256 key bytes
    std::array<uint8_t, 16> Iv{};    // CFB initialisation vector

    bool IsValid() const { return Key.size() == 32; }
    bool operator==(const CStoredPasswordCipherSettings&) const = default;
};

// The settings' default values (those existing files were written with).
CStoredPasswordCipherSettings DefaultStoredPasswordCipherSettings();

// Process-wide settings used by the overloads without a settings argument;
// start as the defaults. Invalid settings (key not 32 bytes) are refused.
bool SetStoredPasswordCipherSettings(const CStoredPasswordCipherSettings& settings);
CStoredPasswordCipherSettings GetStoredPasswordCipherSettings();

// AES-256-CFB over the UTF-16LE text plus its 2-byte terminator, Base64 with a
// line feed after every 72 characters; trailing bytes of an incomplete 3-byte
// group (only terminator bytes) are not encoded.
plib::TString EncryptPassword(const plib::TString& text, const CStoredPasswordCipherSettings& settings);
plib::TString EncryptPassword(const plib::TString& text);

// Reverse of EncryptPassword: characters outside the Base64 alphabet are
// skipped; the text ends at the first zero character.
plib::TString DecryptPassword(const plib::TString& stored, const CStoredPasswordCipherSettings& settings);
plib::TString DecryptPassword(const plib::TString& stored);

}  // namespace WexaFtpMisc
