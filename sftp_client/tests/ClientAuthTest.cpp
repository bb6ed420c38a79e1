// The client's logon strategy on its own: what it sends for each server
// message, read back from the manager's encoded output.
#include <gtest/gtest.h>

#include <cryptopp/osrng.h>

#include "sftp_client/SftpClientLoop.h"
#include "ssh/SshErrors.h"
#include "ssh/SshWire.h"

namespace {

// Supplies the output buffer that the authenticator's packets end up in. It offers no channels,
// since logon comes before any channel is opened.
class NullManager : public SSH::Manager {
public:
    using SSH::Manager::Manager;
    SSH::Channel* NewResponderChannel(const std::string&, SSH::BT&) override { return nullptr; }
};

// Big-endian, as SSH encodes integers: 258 gives the bytes 0, 0, 1, 2.
std::string U32(uint32_t v) {
    std::string s;
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(char((v >> sh) & 0xFF));
    return s;
}
// An SSH string is its length and then its bytes, without a terminator: "abc" becomes 0, 0, 0, 3,
// 'a', 'b', 'c'.
std::string Str(const std::string& s) { return U32(uint32_t(s.size())) + s; }

// A client authenticator joined to a manager without a network. The member order matters: rng
// comes before ts, whose construction uses it, and manager comes last so that it is destroyed
// before the auth and ts it was built on.
struct Fixture {
    Fixture() : ts(std::make_shared<SSH::TransportState>(rng)) {
        ts->SetProtocolSide(1);
        manager = std::make_unique<NullManager>(auth, ts);
        auth.SetCredentials("alice", "s3cret");
    }
    // Payloads sent since the last call (no cipher yet: plain packets).
    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        std::string& o = manager->Output();
        size_t pos = 0;
        while (pos + 5 <= o.size()) {
            // A plain packet is a four-byte length, a padding count, the payload and the padding,
            // and the length covers all but itself. With length 12 and padding 4 the payload is 12
            // - 4 - 1 = 7 bytes, and the next packet starts 16 bytes on.
            uint32_t len = (uint8_t(o[pos]) << 24) | (uint8_t(o[pos + 1]) << 16) | (uint8_t(o[pos + 2]) << 8) |
                           uint8_t(o[pos + 3]);
            uint8_t pad = uint8_t(o[pos + 4]);
            out.push_back(o.substr(pos + 5, len - pad - 1));
            pos += 4 + len;
        }
        // Emptied so that the next call returns only what was sent after this one.
        o.clear();
        return out;
    }
    // Hands the message, type byte first, straight to the authenticator, so no packet framing is
    // needed on the way in.
    void Feed(const std::string& message) {
        CryptoPP::StringStore in(reinterpret_cast<const uint8_t*>(message.data()), message.size());
        auth.ProcessUserAuthPacket(in);
    }
    // Builds message 60, the server's keyboard-interactive request. The empty string after the
    // instruction is the language tag; each prompt is followed by a byte that says whether the
    // typed answer may be shown.
    static std::string InfoRequest(const std::string& name, const std::string& instruction,
                                   const std::vector<std::pair<std::string, bool>>& prompts) {
        std::string m = std::string(1, char(60)) + Str(name) + Str(instruction) + Str("") + U32(uint32_t(prompts.size()));
        for (const auto& [p, echo] : prompts) m += Str(p) + std::string(1, char(echo ? 1 : 0));
        return m;
    }
    CryptoPP::AutoSeededRandomPool rng;
    std::shared_ptr<SSH::TransportState> ts;
    CSftpClienClientAuthenticator auth;
    std::unique_ptr<NullManager> manager;
};

// Follows one logon through to its end: password request, refusal, keyboard-interactive request,
// prompt, answer, second refusal. The last refusal still offers both methods, which shows that the
// client stops by its own count and not for lack of an offer.
TEST(ClientLogon, PasswordThenOneKeyboardInteractiveTry) {
    Fixture f;
    f.auth.Start();
    auto sent = f.Sent();
    ASSERT_GE(sent.size(), 2u);
    // The zero byte before the password says that this is a logon and not a password change.
    EXPECT_EQ(sent[0], std::string(1, char(50)) + Str("alice") + Str("ssh-connection") + Str("password") +
                           std::string(1, '\0') + Str("s3cret"));
    EXPECT_EQ(sent[1][0], char(2));  // hides the password's length
    // Refused, keyboard-interactive offered: one try with empty submethods.
    f.Feed(std::string(1, char(51)) + Str("password,keyboard-interactive") + std::string(1, '\0'));
    sent = f.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::string(1, char(50)) + Str("alice") + Str("ssh-connection") + Str("keyboard-interactive") +
                           Str("") + Str(""));
    f.Feed(Fixture::InfoRequest("", "Log on", {{"Password: ", false}}));
    sent = f.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::string(1, char(61)) + U32(1) + Str("s3cret"));
    // A second refusal ends the attempt.
    try {
        f.Feed(std::string(1, char(51)) + Str("password,keyboard-interactive") + std::string(1, '\0'));
        FAIL();
    } catch (const SSH::CauseToDisconnect& e) {
        EXPECT_EQ(e.GetReasonCode(), 15u);
        EXPECT_EQ(e.GetDescription(), "Authentication failed");
    }
}

// The password may go out only as the answer to a single prompt that is not echoed. Requests
// without prompts still need a reply, with a count of zero, while an echoed prompt or a second
// prompt ends the connection.
TEST(ClientLogon, PasswordAnswersOnlyOneHiddenPrompt) {
    struct Case {
        const char* what;
        std::string name, instruction;
        std::vector<std::pair<std::string, bool>> prompts;
        bool refused;
        std::string answer;  // the response sent when not refused
    };
    const Case cases[] = {
        {"one hidden prompt", "", "", {{"Password: ", false}}, false, U32(1) + Str("s3cret")},
        {"no prompt, an instruction", "", "Welcome", {}, false, U32(0)},
        {"empty request", "", "", {}, false, U32(0)},
        {"echoed prompt", "", "", {{"User: ", true}}, true, ""},
        {"two prompts", "", "", {{"Password: ", false}, {"Code: ", false}}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.auth.Start();
        // The refusal makes the client ask for keyboard-interactive; an information request is fed
        // only after that.
        f.Feed(std::string(1, char(51)) + Str("keyboard-interactive") + std::string(1, '\0'));
        // Discards the password and keyboard-interactive requests, so that the later checks see
        // only the reaction to the prompts.
        f.Sent();
        if (c.refused) {
            EXPECT_THROW(f.Feed(Fixture::InfoRequest(c.name, c.instruction, c.prompts)), SSH::CauseToDisconnect);
            // Nothing may have been sent before the exception, least of all the password.
            EXPECT_TRUE(f.Sent().empty());
            continue;
        }
        f.Feed(Fixture::InfoRequest(c.name, c.instruction, c.prompts));
        auto sent = f.Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], std::string(1, char(61)) + c.answer);
    }
}

// Start is not called on the first fixture, so even a success message must be refused: no request
// is waiting for it.
TEST(ClientLogon, RepliesWithoutARequestEndTheConnection) {
    Fixture f;
    try {
        f.Feed(std::string(1, char(52)));
        FAIL();
    } catch (const SSH::CauseToDisconnect& e) {
        EXPECT_EQ(e.GetReasonCode(), 11u);
        EXPECT_EQ(e.GetDescription(), "unexpected user authentication message: SSH_MSG_USERAUTH_SUCCESS");
    }
    // Only "password" offered: the refusal is final after one try.
    Fixture g;
    g.auth.Start();
    g.Sent();
    // The offer names no keyboard-interactive, so there is no second method to fall back on and
    // the first refusal throws.
    EXPECT_THROW(g.Feed(std::string(1, char(51)) + Str("password,publickey") + std::string(1, '\0')),
                 SSH::CauseToDisconnect);
}

}  // namespace
