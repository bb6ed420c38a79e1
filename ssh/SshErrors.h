/*
 * Keeps what a handler needs to answer the peer apart from the text of what(): that text gets the
 * "SSH: " prefix, while reason code, description and language stay separate fields. Handlers tell
 * the cases apart by type, so the base classes matter: a catch of Err takes the protocol and
 * channel errors but not the RemoteDisconnect family, which derives from std::exception directly.
 */
#pragma once
// Exceptions of the SSH stack. A protocol violation is CauseToDisconnect
// (RFC 4253 reason code, English text); the connection loop answers it with
// SSH_MSG_DISCONNECT. RemoteDisconnect ends a connection silently.
#include <cryptopp/cryptlib.h>

#include <cstdint>
#include <exception>
#include <string>

namespace SSH {

// RFC 4253 section 11.1 reason codes the stack sends.
enum DisconnectReason : uint32_t {
    // These numbers go out on the wire, so they keep the RFC's values, gaps included.
    SSH_DISCONNECT_HOST_NOT_ALLOWED_TO_CONNECT = 1,
    SSH_DISCONNECT_PROTOCOL_ERROR = 2,
    SSH_DISCONNECT_KEY_EXCHANGE_FAILED = 3,
    SSH_DISCONNECT_MAC_ERROR = 5,
    SSH_DISCONNECT_SERVICE_NOT_AVAILABLE = 7,
    SSH_DISCONNECT_HOST_KEY_NOT_VERIFIABLE = 9,
    SSH_DISCONNECT_BY_APPLICATION = 11,
    SSH_DISCONNECT_TOO_MANY_CONNECTIONS = 12,
    SSH_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE = 15,
};

class Err : public CryptoPP::Exception {
public:
    explicit Err(const std::string& text) : CryptoPP::Exception(OTHER_ERROR, "SSH: " + text) {}
};

class CauseToDisconnect : public Err {
public:
    // ThrowProtocolError("bad") gives a what() of "SSH: cause to disconnect: bad", but
    // GetDescription() returns just "bad".
    CauseToDisconnect(uint32_t reason, const std::string& description, const std::string& language)
        : Err("cause to disconnect: " + description), m_reason(reason), m_description(description),
          m_language(language) {}
    uint32_t GetReasonCode() const { return m_reason; }
    const std::string& GetDescription() const { return m_description; }
    const std::string& GetLanguage() const { return m_language; }

private:
    uint32_t m_reason;
    std::string m_description;
    std::string m_language;
};

// A handler for CauseToDisconnect catches this as well; one that treats it differently must come
// before it.
class UserExit : public CauseToDisconnect {
public:
    UserExit() : CauseToDisconnect(SSH_DISCONNECT_BY_APPLICATION, "User exit", "en") {}
};

// Not a CauseToDisconnect, so a handler for that type lets a failed channel open pass by.
class ChannelOpenFailure : public Err {
public:
    ChannelOpenFailure(uint32_t reason, const std::string& description, const std::string& language)
        : Err("channel open failure: " + description), m_reason(reason), m_description(description),
          m_language(language) {}
    uint32_t GetReasonCode() const { return m_reason; }
    const std::string& GetDescription() const { return m_description; }
    const std::string& GetLanguage() const { return m_language; }

private:
    uint32_t m_reason;
    std::string m_description;
    std::string m_language;
};

class TooManyWaitObjects : public Err {
public:
    TooManyWaitObjects() : Err("too many wait objects") {}
};

class RemoteDisconnect : public std::exception {};
class RemoteNotResponding : public RemoteDisconnect {};

// Shorthand for the protocol-error form.
[[noreturn]] inline void ThrowProtocolError(const std::string& text) {
    throw CauseToDisconnect(SSH_DISCONNECT_PROTOCOL_ERROR, text, "en");
}

}  // namespace SSH
