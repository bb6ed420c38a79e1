/*
 * Builds the client's user-authentication requests and dispatches the server's replies. A send
 * method first records its method through Sent; ProcessUserAuthPacket later reads the message
 * number, decodes the fields and calls the matching handler. A handler may send the next request
 * from inside that call, and m_newRequest tells the dispatcher whether it did: if not, m_method
 * drops to 0 and no request is in progress. Message 60 has a different layout for each method, so
 * m_method also decides how it is parsed.
 */
#include "ssh/ClientAuth.h"

#include "ssh/SshNames.h"
#include "ssh/SshWire.h"

namespace SSH {

// Call this before the payload goes out. Setting m_newRequest is what keeps the dispatcher from
// clearing m_method when the running handler returns.
void ClientAuthenticator::Sent(uint32_t method) {
    m_method = method;
    m_newRequest = true;
}

void ClientAuthenticator::SendPasswordRequest(const std::string& user, const CryptoPP::SecByteBlock& password) {
    Sent(AUTH_PASSWORD);
    CryptoPP::ByteQueue q;
    PutByte(q, 50);
    PutString(q, user);
    PutString(q, "ssh-connection");
    PutString(q, "password");
    // False marks a plain login; true would announce a password change, which carries a second
    // password string.
    PutBoolean(q, false);
    PutString(q, password.data(), password.size());
    CryptoPP::SecByteBlock payload(size_t(q.MaxRetrievable()));
    q.Get(payload.data(), payload.size());
    const size_t length = payload.size();
    manager->SendPayload(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
    manager->SendLengthHidingIgnore(length);
    // Compression keeps earlier plaintext as history for later packets. One pad holds 32505 bytes,
    // just short of zlib's 32768-byte window; two make 65010, enough to push the password out of
    // it.
    if (manager->Transport().NegotiatedCompression(1) != "none") {
        CryptoPP::ByteQueue pad;
        PutByte(pad, 2);
        PutString(pad, std::string(32500, '\0'));
        const std::string ignore = QueueToString(pad);
        manager->SendPayload(ignore);
        manager->SendPayload(ignore);
    }
}

void ClientAuthenticator::SendKbdiRequest(const std::string& user, const std::string& submethods) {
    Sent(AUTH_KBDI);
    CryptoPP::ByteQueue q;
    PutByte(q, 50);
    PutString(q, user);
    PutString(q, "ssh-connection");
    PutString(q, "keyboard-interactive");
    PutString(q, "");
    PutString(q, submethods);
    manager->SendPayload(QueueToString(q));
}

void ClientAuthenticator::SendUserAuth_Kbdi_InfoResponse(const std::vector<CryptoPP::SecByteBlock>& answers) {
    Sent(AUTH_KBDI);
    CryptoPP::ByteQueue q;
    PutByte(q, 61);
    PutUInt32(q, uint32_t(answers.size()));
    for (const auto& a : answers) PutString(q, a.data(), a.size());
    CryptoPP::SecByteBlock payload(size_t(q.MaxRetrievable()));
    q.Get(payload.data(), payload.size());
    manager->SendPayload(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// Runs the handler of a reply that concludes a request. The flag must be cleared before the
// handler runs, or a request sent earlier would look like a new one. If the handler throws,
// m_method keeps its value.
template <class F>
void ClientAuthenticator::Guarded(uint8_t number, F handler) {
    if (m_method == 0)
        throw CauseToDisconnect(SSH_DISCONNECT_BY_APPLICATION,
                                "unexpected user authentication message: " + GetMessageName(number), "en");
    m_newRequest = false;
    handler();
    if (!m_newRequest) m_method = 0;
}

bool ClientAuthenticator::ProcessUserAuthPacket(BT& in) {
    const uint8_t number = GetByte(in);
    switch (number) {
    case 51:
        Guarded(number, [&] {
            std::string methods = GetString(in);
            bool partial = GetBoolean(in);
            HandleUserAuthFailure(methods, partial);
        });
        return true;
    case 52:
        Guarded(number, [&] {
            authenticated = true;
            OnUserAuthSuccess();
        });
        return true;
    // A banner answers no request, so it leaves m_method and m_newRequest alone.
    case 53: {
        std::string message = GetString(in);
        std::string language = GetString(in);
        OnUserAuthBanner(message, language);
        return true;
    }
    case 60: {
        const uint32_t method = m_method;
        if (method != AUTH_PASSWORD && method != AUTH_PUBLICKEY && method != AUTH_KBDI &&
            method != AUTH_GSSAPI_WITH_MIC)
            return false;
        m_newRequest = false;
        if (method == AUTH_PASSWORD) {
            // The first string is read in its own statement because C++ does not fix the order in
            // which function arguments are evaluated.
            std::string prompt = GetString(in);
            HandleUserAuth_Password_ChangeReq(prompt, GetString(in));
        } else if (method == AUTH_PUBLICKEY) {
            std::string algorithm = GetString(in);
            HandleUserAuth_PublicKey_PkOk(algorithm, GetString(in));
        } else if (method == AUTH_KBDI) {
            std::string name = GetString(in);
            std::string instruction = GetString(in);
            GetString(in);  // language
            // With 12 bytes left, 12 / 5 = 2, so a count of 3 is refused before any prompt is
            // stored.
            const uint32_t count = GetUInt32(in);
            // Each prompt takes at least five bytes: a count beyond what is left is malformed.
            if (count > in.MaxRetrievable() / 5) ThrowProtocolError("unexpected end of packet");
            std::vector<Prompt> prompts;
            for (uint32_t i = 0; i < count; ++i) {
                Prompt p;
                p.text = GetString(in);
                p.echo = GetBoolean(in);
                prompts.push_back(std::move(p));
            }
            // A request with nothing to show is answered here with zero answers. That send sets
            // m_newRequest, so keyboard-interactive stays in progress for the next reply.
            if (name.empty() && instruction.empty() && prompts.empty())
                SendUserAuth_Kbdi_InfoResponse({});
            else
                HandleUserAuth_Kbdi_InfoRequest(name, instruction, prompts);
        } else {
            bool ok = false;
            HandleUserAuth_GssApiWithMic_Response(GetObjectIdentifier(in, ok));
        }
        if (!m_newRequest) m_method = 0;
        return true;
    }
    case 61:
        if (m_method != AUTH_GSSAPI_WITH_MIC) return false;
        m_newRequest = false;
        HandleUserAuth_GssApiWithMic_Token(GetString(in));
        if (!m_newRequest) m_method = 0;
        return true;
    // Error reports do not conclude the method: m_method stays set for the reply that follows.
    case 64:
        if (m_method != AUTH_GSSAPI_WITH_MIC) return false;
        {
            uint32_t major = GetUInt32(in);
            uint32_t minor = GetUInt32(in);
            std::string message = GetString(in);
            OnUserAuth_GssApiWithMic_Error(major, minor, message, GetString(in));
        }
        return true;
    case 65:
        if (m_method != AUTH_GSSAPI_WITH_MIC) return false;
        OnUserAuth_GssApiWithMic_ErrTok(GetString(in));
        return true;
    default: return false;
    }
}

}  // namespace SSH
