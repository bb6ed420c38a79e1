/*
 * Declares the base that a concrete client authenticator derives from. The derived class starts a
 * login with one of the send methods and overrides the protected handlers, which
 * ProcessUserAuthPacket calls with fields already decoded. The private pair m_method and
 * m_newRequest links the two directions, so a derived class that sends a request of its own kind
 * has no access to Sent and cannot mark it as in progress.
 */
#pragma once
// The client half of user authentication (RFC 4252, RFC 4256): sends the
// requests, keeps the request in progress and hands each reply to a handler.
// Handlers of methods a concrete authenticator does not use throw MethodUnimpl.
#include <cryptopp/secblock.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ssh/Manager.h"

namespace SSH {

class ClientAuthenticator : public virtual Authenticator {
public:
    class MethodUnimpl : public Err {
    public:
        explicit MethodUnimpl(const std::string& method)
            : Err("Authentication requests sent require method " + method + " to be implemented") {}
    };
    // One question of a keyboard-interactive request; echo tells whether the typed answer may be
    // shown.
    struct Prompt {
        std::string text;
        bool echo = false;
    };

    bool ProcessUserAuthPacket(BT& packet) override;

    void SendPasswordRequest(const std::string& user, const CryptoPP::SecByteBlock& password);
    void SendKbdiRequest(const std::string& user, const std::string& submethods);
    void SendUserAuth_Kbdi_InfoResponse(const std::vector<CryptoPP::SecByteBlock>& answers);

    // Zero means that no request awaits a reply.
    uint32_t MethodInProgress() const { return m_method; }

protected:
    virtual void OnUserAuthBanner(const std::string& message, const std::string& language) = 0;
    // partialSuccess is true when the request itself was accepted but the server wants a further
    // method from the list.
    virtual void HandleUserAuthFailure(const std::string& methods, bool partialSuccess) = 0;
    // Runs after the authenticated flag is set, so an override can rely on it.
    virtual void OnUserAuthSuccess() {}
    virtual void HandleUserAuth_Password_ChangeReq(const std::string&, const std::string&) {
        throw MethodUnimpl("HandleUserAuth_Password_ChangeReq()");
    }
    virtual void HandleUserAuth_PublicKey_PkOk(const std::string&, const std::string&) {
        throw MethodUnimpl("HandleUserAuth_PublicKey_PkOk()");
    }
    virtual void HandleUserAuth_Kbdi_InfoRequest(const std::string&, const std::string&, const std::vector<Prompt>&) {
        throw MethodUnimpl("HandleUserAuth_Kbdi_InfoRequest()");
    }
    virtual void HandleUserAuth_GssApiWithMic_Response(const std::string&) {
        throw MethodUnimpl("HandleUserAuth_GssApiWithMic_Response()");
    }
    virtual void HandleUserAuth_GssApiWithMic_Token(const std::string&) {
        throw MethodUnimpl("HandleUserAuth_GssApiWithMic_Token()");
    }
    virtual void OnUserAuth_GssApiWithMic_Error(uint32_t, uint32_t, const std::string&, const std::string&) {}
    virtual void OnUserAuth_GssApiWithMic_ErrTok(const std::string&) {}

private:
    void Sent(uint32_t method);
    template <class F>
    void Guarded(uint8_t number, F handler);
    uint32_t m_method = 0;
    // Meaningful just while a reply is handled: cleared before the handler, set by Sent, tested
    // afterwards.
    bool m_newRequest = false;
};

}  // namespace SSH
