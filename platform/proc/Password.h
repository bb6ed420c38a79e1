#pragma once
// Password digest, stored verifier and the stored-password cipher.
#include <array>
#include <cstdint>
#include <string>

#include "platform/core/TString.h"

namespace WexaFtpMisc {

// Base64 text (84 characters, no padding, no line feeds) of the SHA-512 digest
// of the text's UTF-16LE bytes. This is the form held in memory and carried by
// the administration interface.
plib::TString Sha512(const plib::TString& text);

// ---- stored verifier -------------------------------------------------------
// The "Password" element holds either a plain digest (older files) or
// "pbkdf2-sha512$<iterations>$<salt base64>$<hash base64>", a salted
// PBKDF2-HMAC-SHA512 over the digest text.

constexpr uint32_t kDefaultVerifierIterations = 210000;
extern const char* const kVerifierPrefix;  // "pbkdf2-sha512$"

// A fresh verifier (random 16-byte salt) for a digest made by Sha512.
plib::TString MakePasswordVerifier(const plib::TString& digest,
                                   uint32_t iterations = kDefaultVerifierIterations);

// True when the stored text is a verifier rather than a plain digest.
bool IsPasswordVerifier(const plib::TString& stored);

enum class PasswordCheck {
    Mismatch,
    Match,
    MatchNeedsUpgrade,  // matched a plain digest: store MakePasswordVerifier(digest) instead
};

// Checks a digest against a stored "Password" text in constant time.
// An empty stored text never matches; a malformed verifier never matches.
PasswordCheck CheckPassword(const plib::TString& stored, const plib::TString& digest);

// As CheckPassword, but a Match against a verifier is remembered for a short
// time, in memory only, as a keyed hash of context (the user name), stored
// text and digest: repeating the same check does not rerun PBKDF2. A changed
// stored text never matches what was remembered; failures are never kept.
PasswordCheck CheckPasswordRemembered(const plib::TString& context, const plib::TString& stored,
                                      const plib::TString& digest);
// Forgets every remembered check.
void ForgetRememberedPasswords();

// Convenience: true for Match and MatchNeedsUpgrade.
inline bool PasswordMatches(PasswordCheck c) { return c != PasswordCheck::Mismatch; }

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
