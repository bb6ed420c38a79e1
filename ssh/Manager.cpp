/*
 * Runs an SSH connection: server-side user authentication, channels with flow control, the key
 * exchange steps and the socket loop. Received bytes pass through the decoder to
 * Manager::OnPacket, which holds a payload back during a re-exchange or gives it to HandleMessage,
 * and from there it reaches the authenticator, the key exchange handler or a channel. Replies are
 * encoded into one output buffer that FlushOutput empties. The in and out states of the shared
 * TransportState decide which messages are admitted. Channel::Write only queues; ChannelPass sends
 * what the peer's window and the socket allow. DoLoop drives it all and watches the timeouts.
 */
#include "ssh/Manager.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "runtime/Exceptions.h"
#include "ssh/SshNames.h"
#include "ssh/SshWire.h"

namespace SSH {

namespace {
std::string Str(const CryptoPP::ByteQueue& q) { return QueueToString(q); }
// The keep-alive request name of peers built like this one.
const char* const kVendorKeepAlive = "keepalive@dedado.com";
// HandleMessage answers both keep-alive names with success itself and does not count them as
// connection activity.
const char* const kOpenSshKeepAlive = "keepalive@openssh.com";
}  // namespace

// ---- server user authentication ----

uint32_t AuthMethodId(const std::string& name) {
    // The comparison is exact, case included. Zero stands for an unknown name here and for "no
    // method running" in m_method, so no AUTH_ value may be zero.
    if (name == "none") return AUTH_NONE;
    if (name == "password") return AUTH_PASSWORD;
    if (name == "publickey") return AUTH_PUBLICKEY;
    if (name == "keyboard-interactive") return AUTH_KBDI;
    if (name == "gssapi-with-mic") return AUTH_GSSAPI_WITH_MIC;
    if (name == "gssapi-keyex") return AUTH_GSSAPI_KEYEX;
    return 0;
}

std::string AuthMethodList(uint32_t mask) {
    // The table fixes the order of the list whatever the bit values are: a mask of AUTH_PASSWORD
    // and AUTH_PUBLICKEY gives "publickey,password". An empty mask gives an empty string.
    static const std::pair<uint32_t, const char*> kOrder[] = {
        {AUTH_NONE, "none"}, {AUTH_PUBLICKEY, "publickey"}, {AUTH_GSSAPI_KEYEX, "gssapi-keyex"},
        {AUTH_GSSAPI_WITH_MIC, "gssapi-with-mic"}, {AUTH_KBDI, "keyboard-interactive"}, {AUTH_PASSWORD, "password"}};
    std::string list;
    for (const auto& [bit, name] : kOrder)
        if (mask & bit) {
            if (!list.empty()) list += ',';
            list += name;
        }
    return list;
}

const std::string& ServerAuthenticator::UserName() const {
    // The name exists only while a method runs. After EndMethod, and so after a success or failure
    // has been sent, calling this throws.
    if (!m_hasUser) throw CryptoPP::Exception(CryptoPP::Exception::OTHER_ERROR, "NullState<T>::Get() called when m_x is null");
    return m_user;
}

void ServerAuthenticator::EndMethod() {
    // The hook runs before the fields are cleared, so it can still call UserName() when a method
    // was started.
    OnUserAuthMethodEnd();
    m_method = 0;
    m_hasUser = false;
    m_user.clear();
}

void ServerAuthenticator::Refuse(const std::string& method) {
    // Shared by the default handlers: a derived class overrides the handlers of the methods it
    // supports, and the others report the method and fail. The failure also ends the method.
    OnUnsupportedAuthMethod(method);
    SendUserAuthFailure();
}

void ServerAuthenticator::HandleUserAuth_Password(const CryptoPP::SecByteBlock&) { Refuse("password"); }
void ServerAuthenticator::HandleUserAuth_PasswordChange(const CryptoPP::SecByteBlock&, const CryptoPP::SecByteBlock&) {
    Refuse("password (change)");
}
void ServerAuthenticator::HandleUserAuth_PublicKey(const std::string&, const std::string&) { Refuse("publickey"); }
void ServerAuthenticator::HandleUserAuth_PublicKeySig(const std::string&, const std::string&, const std::string&) {
    Refuse("publickey (signature)");
}
void ServerAuthenticator::HandleUserAuth_Kbdi(const std::string&) { Refuse("keyboard-interactive"); }
void ServerAuthenticator::HandleUserAuth_Kbdi_InfoResponse(const std::vector<std::string>&) {
    Refuse("keyboard-interactive (info response)");
}
void ServerAuthenticator::HandleUserAuth_GssApiWithMic(const std::vector<std::string>&, uint32_t) {
    Refuse("gssapi-with-mic");
}
void ServerAuthenticator::HandleUserAuth_GssApiWithMic_Token(const std::string&) { Refuse("gssapi-with-mic (token)"); }
void ServerAuthenticator::OnUserAuth_GssApiWithMic_ErrTok(const std::string&) {
    // Unlike the other defaults this sends no failure message; ProcessUserAuthPacket ends the
    // method itself after the call.
    OnUnsupportedAuthMethod("gssapi-with-mic (error token)");
}
void ServerAuthenticator::HandleUserAuth_GssApiWithMic_Mic(const std::string&) { Refuse("gssapi-with-mic (mic)"); }
void ServerAuthenticator::HandleUserAuth_GssApiWithMic_ExchangeComplete() {
    Refuse("gssapi-with-mic (exchange complete)");
}
void ServerAuthenticator::HandleUserAuth_GssApiKeyEx(const std::string&) { Refuse("gssapi-keyex"); }

void ServerAuthenticator::SendUserAuthFailure() {
    CryptoPP::ByteQueue q;
    PutByte(q, 51);
    // The list names the enabled methods, including the one that has just failed, so the client
    // may try it again. The false after it says that no partial success was reached.
    PutString(q, AuthMethodList(enabledMethods));
    PutBoolean(q, false);
    manager->SendPayload(Str(q));
    EndMethod();
}

void ServerAuthenticator::SendUserAuthSuccess() {
    CryptoPP::ByteQueue q;
    PutByte(q, 52);
    manager->SendPayload(Str(q));
    // From here on HandleMessage admits the connection messages 80 to 100 and silently drops
    // further authentication messages.
    authenticated = true;
    EndMethod();
}

void ServerAuthenticator::SendUserAuthBanner(const std::string& message, const std::string& language) {
    CryptoPP::ByteQueue q;
    PutByte(q, 53);
    PutString(q, message);
    PutString(q, language);
    manager->SendPayload(Str(q));
}

bool ServerAuthenticator::ProcessUserAuthPacket(BT& in) {
    uint8_t number = GetByte(in);
    if (number == 50) {
        // A new request abandons a method still in progress, such as a keyboard-interactive
        // dialogue waiting for answers. It is ended first so that its end hook sees the old user
        // name.
        if (m_method) EndMethod();
        std::string user = GetString(in);
        std::string service = GetString(in);
        std::string method = GetString(in);
        if (service != "ssh-connection") throw CauseToDisconnect(SSH_DISCONNECT_SERVICE_NOT_AVAILABLE, "", "en");
        uint32_t id = AuthMethodId(method);
        if (id == 0) {
            // For an unknown method m_method stays 0 and the start hook is not called, yet sending
            // the failure still runs the end hook. That hook must not count on UserName() being
            // available.
            OnUnsupportedAuthMethod(method);
            SendUserAuthFailure();
            return true;
        }
        m_method = id;
        m_user = user;
        m_hasUser = true;
        // Called before the checks below, so a method that is disabled or refused for this user
        // also gets its start hook before its end hook.
        OnUserAuthMethodStart();
        if (!(enabledMethods & id) || !CheckMethodAndUserName()) {
            SendUserAuthFailure();
            return true;
        }
        switch (id) {
        case AUTH_NONE: HandleUserAuth_None(); break;
        case AUTH_PASSWORD: {
            bool change = GetBoolean(in);
            CryptoPP::SecByteBlock password, newPassword;
            // The field order is the old password, then the new one if the change flag is set.
            // Both are read into SecByteBlock, which wipes its memory when destroyed.
            GetSecretString(in, password);
            if (change) {
                GetSecretString(in, newPassword);
                HandleUserAuth_PasswordChange(password, newPassword);
            } else {
                HandleUserAuth_Password(password);
            }
            break;
        }
        case AUTH_PUBLICKEY: {
            bool hasSignature = GetBoolean(in);
            std::string algorithm = GetString(in);
            std::string blob = GetString(in);
            if (hasSignature)
                HandleUserAuth_PublicKeySig(algorithm, blob, GetString(in));
            else
                HandleUserAuth_PublicKey(algorithm, blob);
            break;
        }
        case AUTH_KBDI:
            // This is the language tag, read only to get past it; the handler receives the
            // submethods string that follows.
            GetString(in);
            HandleUserAuth_Kbdi(GetString(in));
            break;
        case AUTH_GSSAPI_WITH_MIC: {
            uint32_t count = GetUInt32(in);
            std::vector<std::string> oids;
            uint32_t bad = 0;
            for (uint32_t i = 0; i < count; ++i) {
                bool ok = false;
                std::string oid = GetObjectIdentifier(in, ok);
                // Malformed identifiers do not end the request. They are counted and the count
                // goes to the handler, which decides about a request with, say, one good and two
                // bad entries.
                if (ok)
                    oids.push_back(oid);
                else
                    ++bad;
            }
            HandleUserAuth_GssApiWithMic(oids, bad);
            break;
        }
        case AUTH_GSSAPI_KEYEX: HandleUserAuth_GssApiKeyEx(GetString(in)); break;
        default:
            throw CryptoPP::Exception(
                CryptoPP::Exception::OTHER_ERROR,
                "Unrecognized method numeric value in ServerAuthenticator while processing SSH_MSG_USERAUTH_REQUEST");
        }
        return true;
    }
    // Number 61 means an information response in keyboard-interactive but a token in
    // gssapi-with-mic, so the running method decides how it is read.
    if (number == 61 && m_method == AUTH_KBDI) {
        uint32_t count = GetUInt32(in);
        std::vector<std::string> responses;
        for (uint32_t i = 0; i < count; ++i) responses.push_back(GetString(in));
        HandleUserAuth_Kbdi_InfoResponse(responses);
        return true;
    }
    if (m_method == AUTH_GSSAPI_WITH_MIC) {
        switch (number) {
        case 61: HandleUserAuth_GssApiWithMic_Token(GetString(in)); return true;
        case 63: HandleUserAuth_GssApiWithMic_ExchangeComplete(); return true;
        case 65:
            OnUserAuth_GssApiWithMic_ErrTok(GetString(in));
            EndMethod();
            return true;
        case 66: HandleUserAuth_GssApiWithMic_Mic(GetString(in)); return true;
        default: break;
        }
    }
    // False makes HandleMessage reply that the message is not implemented. A response for a method
    // that is not running ends up here.
    return false;
}

// ---- channels ----

Channel::Channel(Manager& manager, const std::string& t, double) : type(t), m_manager(manager) {}
Channel::~Channel() = default;

// By default a channel cannot be opened by the peer. The exception becomes an open failure message
// in Manager::OnChannelOpen.
bool Channel::AcceptOpen(Manager&, BT&, std::string&) { throw ChannelOpenFailure(3, "", "en"); }

// Needs localNumber, so the channel has to be given to AddChannel first. The OPEN_SENT state is
// what lets OnChannelMessage accept the confirmation or failure that answers this.
void Channel::Open(const std::string& openData) {
    CryptoPP::ByteQueue q;
    PutByte(q, 90);
    PutString(q, type);
    PutUInt32(q, localNumber);
    PutUInt32(q, receiveWindow);
    PutUInt32(q, ownMaxPacket);
    q.Put(reinterpret_cast<const uint8_t*>(openData.data()), openData.size());
    m_manager.SendPayload(Str(q));
    state = OPEN_SENT;
}

void Channel::SendRequest(const std::string& requestType, bool wantReply, const std::string& data) {
    CryptoPP::ByteQueue q;
    PutByte(q, 98);
    PutUInt32(q, peerNumber);
    PutString(q, requestType);
    PutBoolean(q, wantReply);
    q.Put(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    m_manager.SendPayload(Str(q));
}

void Channel::Write(const void* data, size_t n) {
    // Writing nothing is allowed even after EOF or CLOSE was requested; any real data then throws,
    // as it could no longer be sent in order.
    if (n == 0) return;
    if (m_closeRequested)
        throw CryptoPP::InvalidArgument("Channel put - cannot accept data after CLOSE has already been queued");
    if (m_eofRequested)
        throw CryptoPP::InvalidArgument("Channel put - cannot accept data after EOF has already been queued");
    // Once everything queued has been sent, the buffer starts again from the front instead of
    // growing behind a dead prefix.
    if (m_outgoingSent && m_outgoingSent == m_outgoing.size()) {
        m_outgoing.clear();
        m_outgoingSent = 0;
    }
    m_outgoing.append(static_cast<const char*>(data), n);
}

void Channel::AddSendWindow(uint32_t bytes) {
    // The sum is made in 64 bits and held at the largest 32-bit value: 4294967000 plus 1000 gives
    // 4294967295 rather than wrapping to a tiny window.
    sendWindow = uint32_t(std::min<uint64_t>(uint64_t(sendWindow) + bytes, 0xFFFFFFFFu));
}

bool Channel::WantsToSend() const {
    if (state != OPEN) return false;
    const bool queued = QueuedOutput() != 0;
    if (queued && sendWindow > 0) return true;
    // EOF and CLOSE use no window but have to follow all queued data. With data queued and a zero
    // window there is nothing to do until the peer adjusts the window.
    return !queued && ((m_eofRequested && !m_eofSent) || (m_closeRequested && !m_closeSent));
}

void Channel::SendWithBudget(uint64_t budget) {
    while (budget > 0 && QueuedOutput() != 0 && sendWindow > 0) {
        // Each packet is the smallest of the four limits. With 50000 bytes queued, a window of
        // 40000, packets of 16384 and a budget of 100000, it sends 16384, 16384 and 7232 bytes,
        // and 10000 stay queued for the next window adjustment.
        size_t n = size_t(std::min<uint64_t>({budget, sendMaxPacket, QueuedOutput(), sendWindow}));
        m_manager.SendChannelData(peerNumber, m_outgoing.data() + m_outgoingSent, n);
        m_outgoingSent += n;
        budget -= n;
        sendWindow -= uint32_t(n);
        bytesSent += n;
    }
    // Sent bytes are normally only skipped by an offset. They are cut off when all is sent, or
    // when they exceed 1 MiB and make up more than half the buffer, so that fewer bytes are moved
    // than were sent.
    if (m_outgoingSent == m_outgoing.size()) {
        m_outgoing.clear();
        m_outgoingSent = 0;
    } else if (m_outgoingSent > 1048576 && m_outgoingSent * 2 > m_outgoing.size()) {
        m_outgoing.erase(0, m_outgoingSent);
        m_outgoingSent = 0;
    }
    // EOF goes before CLOSE, and neither goes while data remains. The sent flags keep later calls
    // from repeating them.
    if (QueuedOutput() == 0) {
        if (m_eofRequested && !m_eofSent) {
            CryptoPP::ByteQueue q;
            PutByte(q, 96);
            PutUInt32(q, peerNumber);
            m_manager.SendPayload(Str(q));
            m_eofSent = true;
        }
        if (m_closeRequested && !m_closeSent) {
            CryptoPP::ByteQueue q;
            PutByte(q, 97);
            PutUInt32(q, peerNumber);
            m_manager.SendPayload(Str(q));
            m_closeSent = true;
        }
    }
}

void Channel::Close() {
    if (m_closeSent) return;
    // A last attempt to deliver what the peer's window still allows. What does not fit is dropped
    // below, since waiting for a peer that is closing might never end.
    if (state == OPEN) SendWithBudget(sendWindow);
    m_outgoing.clear();
    m_outgoingSent = 0;
    m_closeRequested = true;
    // With no budget the data loop is skipped, and only a pending EOF and the CLOSE go out.
    if (state == OPEN) SendWithBudget(0);
}

void Channel::OnData(BT& in, const uint8_t* end, bool extended) {
    uint32_t code = extended ? GetUInt32(in) : 0;
    uint32_t length = GetUInt32(in);
    // The length comes from the peer, so it is checked against the packet before it is used to
    // find or skip data, and then against the window that was granted.
    if (in.MaxRetrievable() < length) ThrowProtocolError("unexpected end of packet");
    if (length > receiveWindow) ThrowProtocolError("data exceeds window size");
    // The data is read where it lies in the packet, not copied out first.
    const uint8_t* data = end - in.MaxRetrievable();
    in.Skip(length);
    // The window is charged before the data is looked at, so data that arrives after EOF or is
    // discarded counts too.
    receiveWindow -= length;
    if (m_eofReceived) {
        OnDataAfterEof(std::string(reinterpret_cast<const char*>(data), length), extended, code);
        return;
    }
    if (m_discarding) return;
    try {
        Receive(data, length, extended, code);
    } catch (const std::exception& e) {
        // A failing consumer does not end the connection. The channel reports the error once and
        // then drops its later data, and WindowUpkeep stops granting window.
        m_discarding = true;
        OnDeliveryException(&e);
    } catch (...) {
        m_discarding = true;
        OnDeliveryException(nullptr);
    }
}

void Channel::DeliverEnd() {
    // A peer often sends EOF and then CLOSE, and both lead here. The flag lets the consumer see a
    // single end.
    if (m_endDelivered || m_discarding) return;
    m_endDelivered = true;
    try {
        ReceiveEnd();
    } catch (const std::exception& e) {
        m_discarding = true;
        OnDeliveryException(&e);
    }
}

void Channel::MarkEofReceived() {
    m_eofReceived = true;
    DeliverEnd();
}

void Channel::MarkCloseReceived() {
    m_closeReceived = true;
    DeliverEnd();
    // A received CLOSE is answered with our own. If we closed first, Close() returns at once and
    // no second CLOSE is sent.
    Close();
}

void Channel::WindowUpkeep() {
    if (m_eofReceived || m_closeReceived || m_discarding || m_closeSent || state != OPEN) return;
    // Replies the peer does not take hold back its requests.
    if (QueuedOutput() > kMaxQueuedOutput) return;
    const uint64_t Q = PendingInput();
    const uint64_t R = receiveWindow;
    // The window is topped up only when unread input plus remaining window fall below half the
    // target, which avoids an adjust message for each small read. Unread input counts as used, so
    // a slow consumer gets less new window.
    if (2 * (Q + R) >= receiveWindowTarget) return;
    // No unread input means the consumer keeps up, so the target doubles until it is at least 1
    // MiB. With a target of 262144 and 100000 left, it becomes 524288 and the peer is granted
    // 424288 more.
    if (Q == 0 && receiveWindowTarget < 1048576) receiveWindowTarget *= 2;
    uint64_t adjust = receiveWindowTarget > Q + R ? receiveWindowTarget - (Q + R) : 0;
    if (!adjust) return;
    CryptoPP::ByteQueue q;
    PutByte(q, 93);
    PutUInt32(q, peerNumber);
    PutUInt32(q, NarrowInt(adjust + m_overrunOwed));
    m_manager.SendPayload(Str(q));
    // The message above grants adjust plus m_overrunOwed, while receiveWindow grows by adjust
    // alone.
    receiveWindow += uint32_t(adjust);
    m_overrunOwed = 0;
}

// ---- manager ----

Manager::Manager(Authenticator& authenticator, std::shared_ptr<TransportState> transport)
    : m_ts(std::move(transport)), m_auth(authenticator), m_encoder(*m_ts), m_decoder(*m_ts) {
    // The authenticator and the transport state both point back to this object, so it must not be
    // moved or copied while they are in use.
    m_auth.manager = this;
    m_ts->manager = this;
}

Manager::~Manager() {
    // Handlers whose replies never came are released here; exceptions are swallowed so that the
    // remaining ones are still released.
    while (!m_replyHandlers.empty()) {
        try {
            m_replyHandlers.back()->Release();
        } catch (...) {
        }
        m_replyHandlers.pop_back();
    }
    for (Channel* c : m_channels) {
        if (!c) continue;
        // deleteWithManager marks the channels owned here. The others belong to someone else and
        // are only told that the manager is gone.
        if (c->deleteWithManager) {
            delete c;
        } else {
            try {
                c->OnDetached();
            } catch (...) {
            }
        }
    }
    m_channels.clear();
    // The shared transport state can outlive the manager, so the pointer is cleared, but only if
    // it has not been set to another manager since.
    if (m_ts->manager == this) m_ts->manager = nullptr;
}

VersionInfo Manager::BuildIdentification(const std::string& appName, bool useTestVersion) {
    for (unsigned char c : appName)
        if (c < 32 || c == 127) throw CryptoPP::InvalidDataFormat("appNameAndVersion contains invalid characters");
    // Only outer blanks are trimmed: "  my app " gives "my app", and a name of nothing but blanks
    // is refused.
    size_t b = appName.find_first_not_of(' ');
    size_t e = appName.find_last_not_of(' ');
    if (b == std::string::npos) throw CryptoPP::InvalidDataFormat("appNameAndVersion must not be empty");
    VersionInfo v;
    v.protocolVersion = "2.0";
    v.softwareVersion = useTestVersion ? "9.99" : "1.82";
    v.comments = "dedado: " + appName.substr(b, e - b + 1);
    v.line = "SSH-" + v.protocolVersion + "-" + v.softwareVersion + " " + v.comments;
    // RFC 4253 limits the identification to 255 characters with CR and LF. The longest line passed
    // here has 253, which leaves room for both.
    if (v.line.size() >= 254) throw CryptoPP::InvalidDataFormat("appNameAndVersion is too large");
    return v;
}

void Manager::SendIdentification(const VersionInfo& v) {
    if (m_ts->OutState() != READY_TO_SEND_VERSION)
        ThrowProtocolError("unexpected out transport state while sending version - should be READY_TO_SEND_VERSION");
    // The line end is added only on the wire; the stored line has none, as RFC 4253 leaves CR and
    // LF out of the exchange hash.
    m_encoder.PutRaw(v.line + "\r\n", m_output);
    m_ts->ownVersion = v;
    m_ts->SetOutState(VERSION_SENT);
}

void Manager::SendPayload(const std::string& payload) {
    // After a disconnect, messages are dropped without an error, so callers need not check the
    // state before they send.
    if (m_ts->OutState() == OUT_DISCONNECTED) return;
    m_encoder.Encode(payload, m_output);
}

void Manager::SendChannelData(uint32_t peerChannel, const char* data, size_t n) {
    if (m_ts->OutState() == OUT_DISCONNECTED) return;
    char head[9];
    // The nine bytes are the message number, the peer's channel number and the data length. Header
    // and data go to the encoder separately, which saves joining them in a temporary string.
    head[0] = char(94);
    CryptoPP::PutWord(false, CryptoPP::BIG_ENDIAN_ORDER, reinterpret_cast<uint8_t*>(head + 1), peerChannel);
    CryptoPP::PutWord(false, CryptoPP::BIG_ENDIAN_ORDER, reinterpret_cast<uint8_t*>(head + 5), uint32_t(n));
    m_encoder.Encode(head, sizeof(head), data, n, m_output);
}

void Manager::PutInput(const uint8_t* data, size_t n) {
    if (n) std::memcpy(InputSpace(n), data, n);
    CommitInput(n);
}

void Manager::CommitInput(size_t got) {
    m_decoder.Commit(got, [this](std::string_view p) { OnPacket(p); });
}

void Manager::OnPacket(std::string_view payload) {
    if (payload.empty()) {
        m_ts->Trace("Empty packet received, ignoring");
        return;
    }
    if (payload.size() > 0x40000) ThrowProtocolError("decompressed packet length too large");
    uint8_t number = uint8_t(payload[0]);
    // The identification line arrives through the same path as packets, marked by a leading byte
    // 255. In any later state 255 is treated as an ordinary message number.
    if (number == 255 && m_ts->InState() == WAITING_FOR_VERSION) {
        OnPeerVersion(std::string(payload.substr(1)));
        return;
    }
    // A strict first exchange admits only its own messages (and DISCONNECT):
    // nothing can be slipped in to shift the sequence numbers.
    if (m_ts->strictKex && !m_ts->firstKexDone && number != 1 && number != 20 && number != 21 &&
        !(number >= 30 && number <= 49))
        ThrowProtocolError("unexpected " + GetMessageName(number) + " during strict key exchange");
    // Kept with the message because a reply of "not implemented" must name the sequence number of
    // the packet it answers, even if that packet is handled later.
    uint32_t sequence = m_ts->inSequence;
    bool deferrable = number > 49 || number == 5 || number == 6;
    // During a re-exchange the peer may have sent service and channel messages before it saw our
    // KEXINIT. Replies to them may not go out until the new keys are in use, so the messages wait;
    // key exchange and transport messages go through at once.
    if (!m_ts->KeysInUse() && m_ts->kexCount > 1 && deferrable) {
        // Both limits are tested before adding, so the queue can pass each of them by one message
        // before the connection is ended.
        if (m_deferredBytes > m_ts->queuedBytesLimit)
            ThrowProtocolError(
                "incoming message queue overflowed while waiting response to our key re-exchange request (too many "
                "bytes)");
        if (m_deferred.size() > m_ts->queuedMessagesLimit)
            ThrowProtocolError(
                "incoming message queue overflowed while waiting response to our key re-exchange request (too many "
                "messages)");
        // The payload is only a view, so a message that waits needs its own copy.
        m_deferred.push_back({number, sequence, std::string(payload)});
        m_deferredBytes += payload.size();
        return;
    }
    HandleMessage(number, sequence, payload);
    // Usually the NEWKEYS message just handled lets this run. The oldest message goes first, and
    // the state is tested each time round because handling one may begin another exchange.
    while (!m_deferred.empty() && m_ts->KeysInUse()) {
        Deferred d = std::move(m_deferred.front());
        m_deferred.pop_front();
        m_deferredBytes -= d.payload.size();
        HandleMessage(d.number, d.sequence, d.payload);
    }
}

void Manager::OnPeerVersion(const std::string& rawLine) {
    std::string line = rawLine;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("SSH-", 0) != 0) return;  // prologue text before the identification
    VersionInfo v;
    v.line = line;
    // "SSH-2.0-Abc_1 hello world" gives protocol "2.0", software "Abc_1" and comments "hello
    // world". The comments are everything after the first blank, further blanks included.
    std::string rest = line.substr(4);
    size_t dash = rest.find('-');
    v.protocolVersion = rest.substr(0, dash);
    if (dash != std::string::npos) {
        std::string after = rest.substr(dash + 1);
        size_t blank = after.find(' ');
        v.softwareVersion = after.substr(0, blank);
        if (blank != std::string::npos) v.comments = after.substr(blank + 1);
    }
    const std::string& pv = v.protocolVersion;
    // Any major version from 2 to 9 passes by its first digit. Version 1.99 is how RFC 4253 lets a
    // server announce that it speaks 2.0 as well as older protocols.
    bool ok = !pv.empty() && pv[0] >= '2' && pv[0] <= '9';
    if (!ok && pv != "1.99") ThrowProtocolError("protocol version not supported");
    m_ts->peerVersion = v;
    m_ts->SetInState(VERSION_RECEIVED);
    // A server sends its KEXINIT now. A client has already sent one in DoLoop, so its state is no
    // longer VERSION_SENT and no second one follows.
    if (m_ts->OutState() == VERSION_SENT) SendKexInit(false);
}

void Manager::SendKexInit(bool answering) {
    CryptoPP::ByteQueue q;
    m_ts->BuildOwnKexInit().Write(q);
    SendPayload(Str(q));
    m_ts->ownKexInitSent = true;
    m_ts->SetOutState(DOING_OUT_KEX);
    // The kind is 0 for the first exchange, 2 for one that answers the peer and 1 for one begun
    // here. It has to be worked out before the count goes up.
    m_ts->kexKind = m_ts->kexCount == 0 ? 0 : (answering ? 2 : 1);
    ++m_ts->kexCount;
    OnKeyExchangeStarted(m_ts->kexCount, m_ts->kexKind);
    // The method can start only when both KEXINIT messages are known. If the peer's is still to
    // come, OnKexInitReceived starts it.
    if (m_ts->peerKexInitReceived) {
        m_ts->Negotiate();
        m_ts->chosenKex->Start(*this);
    }
}

void Manager::OnKexInitReceived(BT& in) {
    int32_t s = m_ts->InState();
    if (!(s == VERSION_RECEIVED || s >= 4))
        ThrowProtocolError("received KexInit packet inappropriate for current transport state");
    KexInitPacket k;
    k.Read(in);
    // Strict mode is settled by the first KEXINIT alone; a later exchange keeps it whatever its
    // lists say. Each side looks for the marker name of the other side.
    if (!m_ts->firstKexDone && !m_ts->peerKexInitReceived && m_ts->kexCount <= 1) {
        const bool server = m_ts->GetProtocolSide() == 2;
        m_ts->strictKex = NameListContains(k.kexAlgorithms, server ? kStrictKexClient : kStrictKexServer);
        if (m_ts->strictKex && m_ts->inSequence != 0)
            ThrowProtocolError("strict key exchange: KEXINIT was not the first packet");
    }
    m_ts->peerKexInit = k;
    m_ts->peerKexInitReceived = true;
    // The peer has sent a key exchange packet on a guess, before seeing our lists. The guess
    // counts as wrong if the first key exchange or host key names differ, or if a cipher, MAC or
    // compression cannot be agreed in either direction.
    if (k.firstKexPacketFollows) {
        const KexInitPacket& own = m_ts->ownKexInit;
        bool wrong = FirstName(k.kexAlgorithms) != FirstName(own.kexAlgorithms) ||
                     FirstName(k.hostKeyAlgorithms) != FirstName(own.hostKeyAlgorithms);
        for (int d = 1; d <= 2 && !wrong; ++d)
            wrong = m_ts->NegotiatedCipher(d).empty() || m_ts->NegotiatedMac(d).empty() ||
                    m_ts->NegotiatedCompression(d).empty();
        // OnKexPacket then drops exactly one packet. Without this the guessed packet would be fed
        // to a method it was not made for.
        m_skipNextKexPacket = wrong;
        m_ts->Trace(wrong ? "Will ignore first key exchange method packet" : "Will act on first key exchange method packet");
    }
    m_ts->SetInState(DOING_IN_KEX);
    int32_t o = m_ts->OutState();
    // Our KEXINIT for this exchange is not out yet, so it is sent as an answer, and SendKexInit
    // then starts the method. Otherwise ours went first and the method starts here.
    if (o == VERSION_SENT || o >= 3) {
        SendKexInit(true);
    } else {
        m_ts->Negotiate();
        m_ts->chosenKex->Start(*this);
    }
}

void Manager::OnKexPacket(BT& in) {
    if (m_ts->InState() != DOING_IN_KEX) ThrowProtocolError("unexpected key exchange packet");
    if (m_skipNextKexPacket) {
        m_skipNextKexPacket = false;
        return;
    }
    if (m_ts->OutState() != DOING_OUT_KEX)
        ThrowProtocolError(
            "unexpected out transport state while handling received key exchange packet - should be DOING_OUT_KEX");
    // False means that the method needs more messages. Everything below runs once per exchange,
    // after its last message.
    if (!m_ts->chosenKex->ProcessPacket(in, *this)) return;
    // NEWKEYS is the last message under the old keys, so it must be encoded before the outgoing
    // cipher, MAC and compression are replaced.
    SendPayload(std::string(1, char(21)));
    if (m_ts->strictKex) m_ts->outSequence = 0;
    // Direction 1 is client to server and 2 is server to client, so a server sends with 2.
    // OnNewKeys uses the opposite value for receiving.
    const int dir = m_ts->GetProtocolSide() == 2 ? 2 : 1;
    m_ts->outCipher.SetAlgorithm(*m_ts, dir, true, m_ts->NegotiatedCipher(dir));
    // An AEAD cipher authenticates the packets itself, so no separate MAC is set for it. The
    // cipher has to be chosen first for this test to see the new one.
    m_ts->outMac.SetAlgorithm(*m_ts, dir, m_ts->outCipher.Aead() ? "none" : m_ts->NegotiatedMac(dir),
                              m_ts->peerVersion);
    m_ts->outCompressor.SetAlgorithm(m_ts->NegotiatedCompression(dir), true);
    // Only a server sends this, only in the first exchange and only to a client that announced
    // support. RFC 8308 places it right after NEWKEYS, so nothing may be sent in between.
    if (dir == 2 && !m_ts->serviceStarted && m_ts->kexCount == 1 &&
        NameListContains(m_ts->peerKexInit.kexAlgorithms, kExtInfoClient)) {
        // RFC 8308: the signature algorithms this server takes for "publickey".
        CryptoPP::ByteQueue q;
        PutByte(q, 7);
        PutUInt32(q, 1);
        PutString(q, "server-sig-algs");
        PutString(q, "rsa-sha2-512,rsa-sha2-256");
        SendPayload(Str(q));
    }
    OnNewKeysInstalled();
    OnKeyExchangeFinished(m_ts->kexCount, m_ts->kexKind);
    // In a re-exchange the service is running already and output resumes at once. In the first
    // exchange a client has to ask for the authentication service before going on.
    if (m_ts->serviceStarted) {
        m_ts->SetOutState(OUT_SERVICE);
    } else {
        m_ts->SetOutState(NEWKEYS_SENT);
        if (m_ts->GetProtocolSide() == 1) {
            CryptoPP::ByteQueue q;
            PutByte(q, 5);
            PutString(q, "ssh-userauth");
            SendPayload(Str(q));
        }
    }
    // Only the sending side has new keys so far. Incoming packets are still read with the old ones
    // until the peer's NEWKEYS arrives.
    m_ts->SetInState(WAITING_FOR_NEWKEYS);
}

void Manager::OnNewKeys() {
    if (m_ts->InState() != WAITING_FOR_NEWKEYS) ThrowProtocolError("unexpected SSH_MSG_NEWKEYS");
    const int dir = m_ts->GetProtocolSide() == 2 ? 1 : 2;
    m_ts->inCipher.SetAlgorithm(*m_ts, dir, false, m_ts->NegotiatedCipher(dir));
    m_ts->inMac.SetAlgorithm(*m_ts, dir, m_ts->inCipher.Aead() ? "none" : m_ts->NegotiatedMac(dir),
                             m_ts->peerVersion);
    m_ts->inCompressor.SetAlgorithm(m_ts->NegotiatedCompression(dir), false);
    // Here a flag asks for the counter to be reset, as the NEWKEYS packet is still being handled;
    // the sending side sets its counter to 0 directly.
    if (m_ts->strictKex) m_ts->resetInSequence = true;
    m_ts->firstKexDone = true;
    // After a re-exchange the service simply goes on. After the first, a server waits for the
    // service request and a client for its acceptance.
    if (m_ts->serviceStarted)
        m_ts->SetInState(IN_SERVICE);
    else
        m_ts->SetInState(m_ts->GetProtocolSide() == 2 ? WAITING_FOR_SERVICE_REQUEST : WAITING_FOR_SERVICE_ACCEPT);
}

void Manager::StartService() {
    // Stays set for the rest of the connection, which is how later exchanges know to return to the
    // service states.
    m_ts->serviceStarted = true;
    m_ts->SetInState(IN_SERVICE);
    m_ts->SetOutState(OUT_SERVICE);
    m_auth.Start();
}

void Manager::SendDisconnect(uint32_t reason, const std::string& description, const std::string& language) {
    // A second call does nothing, and neither does one made after the peer's own DISCONNECT, so
    // the first recorded reason is kept.
    if (m_ts->InState() == IN_DISCONNECTED) return;
    CryptoPP::ByteQueue q;
    PutByte(q, 1);
    PutUInt32(q, reason);
    PutString(q, description);
    PutString(q, language);
    // Has to come before the state change, since SendPayload drops everything once the output is
    // disconnected.
    SendPayload(Str(q));
    m_ts->SetInState(IN_DISCONNECTED);
    m_ts->SetOutState(OUT_DISCONNECTED);
    disconnect = {1, reason, description, language};
}

void Manager::SendIgnore() {
    CryptoPP::ByteQueue q;
    PutByte(q, 2);
    PutString(q, "");
    SendPayload(Str(q));
}

void Manager::SendLengthHidingIgnore(size_t n) {
    if (n >= 300) return;
    const size_t B = std::max<size_t>(m_ts->outCipher.BlockSize(), 8);
    // Size of a whole packet for a payload: 4 length bytes, 1 padding count and at least 4 bytes
    // of padding, rounded up to full blocks.
    auto padded = [B](size_t len) { return (len + 9 + B - 1) / B * B; };
    if (padded(n) == padded(300)) return;
    // Adds an ignore message so that both packets together are as long as one with 300 payload
    // bytes. With 16-byte blocks and n of 40 the sizes are 320 and 64, so 16 blocks are missing; d
    // becomes 232, whose packet takes 256 bytes, and 64 plus 256 is 320.
    const size_t k = (padded(300) - padded(n)) / B;
    const size_t d = (B * (k - 1) + 1 > 9) ? B * (k - 1) - 8 : 0;
    CryptoPP::ByteQueue q;
    PutByte(q, 2);
    // Five bytes of the payload are the message number and the string length, so the filler string
    // is that much shorter than d.
    PutString(q, std::string(d > 5 ? d - 5 : 0, '\0'));
    SendPayload(Str(q));
}

void Manager::SendGlobalRequest(const std::string& name, const std::string& data, RequestResponseHandler* handler) {
    CryptoPP::ByteQueue q;
    PutByte(q, 80);
    PutString(q, name);
    PutBoolean(q, handler != nullptr);
    q.Put(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    SendPayload(Str(q));
    // Replies carry no name or number and come in the order of the requests, so handlers wait in a
    // queue. The list keeps each one until its reply or the destructor releases it.
    if (handler) m_replyHandlers.push_back(handler);
}

void Manager::SendGlobalRequest(const std::string& name, const std::string& data, bool wantReply) {
    CryptoPP::ByteQueue q;
    PutByte(q, 80);
    PutString(q, name);
    PutBoolean(q, wantReply);
    q.Put(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    SendPayload(Str(q));
    // This form wants a reply but has no handler for it; the count lets HandleMessage take the
    // reply without reporting it as unmatched.
    if (wantReply) ++outstandingGlobalRequests;
}

void Manager::HandleMessage(uint8_t number, uint32_t sequence, std::string_view payload) {
    // The store reads the payload where it lies. The message number is still the first byte: some
    // cases skip it here, while others leave it for the method they call, as ProcessUserAuthPacket
    // reads it itself.
    CryptoPP::StringStore in(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    const int side = m_ts->GetProtocolSide();
    // Global requests and channel messages need both a running service and a finished
    // authentication. Testing here covers all of them before any handler runs.
    if (number >= 80 && number <= 100) {
        if (m_ts->InState() != IN_SERVICE) {
            const char* what = number == 80   ? "unexpected global request: service not started"
                               : number <= 82 ? "unexpected global request response: service not started"
                               : number == 90 ? "unexpected channel open request: service not started"
                                              : "unexpected channel packet: service not started";
            ThrowProtocolError(what);
        }
        if (!m_auth.authenticated) ThrowProtocolError("received packet inappropriate for current authentication state");
    }
    switch (number) {
    case 1:
        in.Skip(1);
        disconnect.kind = 2;
        disconnect.reason = GetUInt32(in);
        disconnect.description = GetString(in);
        disconnect.language = GetString(in);
        m_ts->SetInState(IN_DISCONNECTED);
        m_ts->SetOutState(OUT_DISCONNECTED);
        return;
    case 2: return;
    case 3:
    case 4: return;
    case 5: {
        if (side != 2) ThrowProtocolError("received packet meant for server");
        if (m_ts->InState() != WAITING_FOR_SERVICE_REQUEST) ThrowProtocolError("unexpected service request");
        in.Skip(1);
        std::string name = GetString(in);
        m_ts->Trace("Handling SSH_MSG_SERVICE_REQUEST for '" + name + "'");
        if (name != "ssh-userauth") throw CauseToDisconnect(SSH_DISCONNECT_SERVICE_NOT_AVAILABLE, "", "en");
        CryptoPP::ByteQueue q;
        PutByte(q, 6);
        PutString(q, name);
        SendPayload(Str(q));
        // The acceptance is queued first, so it precedes anything the authenticator sends when it
        // starts.
        StartService();
        return;
    }
    case 6:
        if (side != 1) ThrowProtocolError("received packet meant for client");
        if (m_ts->InState() != WAITING_FOR_SERVICE_ACCEPT) ThrowProtocolError("unexpected service accept packet");
        StartService();
        return;
    case 7: {
        // Extension negotiation: servers send it, clients keep what they use.
        if (side != 1) return;
        in.Skip(1);
        uint32_t count = GetUInt32(in);
        for (uint32_t i = 0; i < count; ++i) {
            std::string name = GetString(in);
            std::string value = GetString(in);
            if (name == "server-sig-algs") m_ts->peerServerSigAlgs = value;
        }
        return;
    }
    case 20: OnKexInitReceived(in); return;
    case 21: OnNewKeys(); return;
    default: break;
    }
    if (number >= 30 && number <= 49) {
        OnKexPacket(in);
        return;
    }
    if (number >= 50 && number <= 79) {
        if (m_ts->InState() != IN_SERVICE) ThrowProtocolError("unexpected user auth packet: service not started");
        // Requests a client sent ahead before it saw the success are ignored without a reply, as
        // RFC 4252 asks.
        if (m_auth.authenticated) return;
        if (m_auth.ProcessUserAuthPacket(in)) return;
    } else if (number == 80) {
        in.Skip(1);
        std::string name = GetString(in);
        bool wantReply = GetBoolean(in);
        bool ok = true;
        std::string reply;
        // Keep-alives skip the activity hook, so a connection that carries nothing else can still
        // be seen as unused.
        if (name != kOpenSshKeepAlive && name != kVendorKeepAlive) {
            OnConnectionActivity();
            ok = HandleGlobalRequest(name, wantReply, in, reply);
        }
        if (wantReply) SendPayload(ok ? std::string(1, char(81)) + reply : std::string(1, char(82)));
        return;
    } else if (number == 81 || number == 82) {
        in.Skip(1);
        // Waiting handlers are served before the plain count is used. The handler leaves the queue
        // before it is called, so it may send a new request and queue another.
        if (!m_replyHandlers.empty()) {
            RequestResponseHandler* h = m_replyHandlers.front();
            m_replyHandlers.pop_front();
            if (h->CountsAsActivity()) OnConnectionActivity();
            h->HandleReply(*this, number == 81, in);
            h->Release();
            return;
        }
        if (outstandingGlobalRequests) {
            --outstandingGlobalRequests;
            return;
        }
        OnConnectionActivity();
        OnUnmatchedRequestReply(number == 81, in);
        return;
    } else if (number == 90) {
        in.Skip(1);
        OnChannelOpen(in);
        return;
    } else if (number >= 91 && number <= 100) {
        in.Skip(1);
        OnChannelMessage(number, in, reinterpret_cast<const uint8_t*>(payload.data()) + payload.size());
        return;
    }
    // Reached by unknown numbers and by authentication messages the authenticator did not take.
    // The reply names the sequence number of the refused packet.
    CryptoPP::ByteQueue q;
    PutByte(q, 3);
    PutUInt32(q, sequence);
    SendPayload(Str(q));
}

void Manager::AddChannel(Channel* channel) {
    // Takes the lowest free slot, and the slot index becomes the channel number. With slots 0 and
    // 2 in use, the new channel gets number 1.
    size_t i = 0;
    while (i < m_channels.size() && m_channels[i]) ++i;
    if (i == m_channels.size()) m_channels.push_back(nullptr);
    m_channels[i] = channel;
    channel->localNumber = uint32_t(i);
    ++m_liveChannels;
}

Channel* Manager::FindChannel(uint32_t number) const { return number < m_channels.size() ? m_channels[number] : nullptr; }

void Manager::ForgetChannel(Channel* channel) {
    // Only empties the slot: the channel is neither deleted nor told, unlike in RemoveChannel.
    for (Channel*& c : m_channels)
        if (c == channel) {
            c = nullptr;
            --m_liveChannels;
        }
}

void Manager::RemoveChannel(uint32_t number) {
    if (number >= m_channels.size() || !m_channels[number]) return;
    if (m_channels[number]->deleteWithManager)
        delete m_channels[number];
    else
        m_channels[number]->OnDetached();
    // The slot is emptied rather than erased, because erasing would shift the numbers of the
    // channels behind it. It also lets ChannelPass remove channels while it walks the list.
    m_channels[number] = nullptr;
    --m_liveChannels;
}

void Manager::OnChannelOpen(BT& in) {
    OnConnectionActivity();
    std::string type = GetString(in);
    uint32_t sender = GetUInt32(in);
    uint32_t window = GetUInt32(in);
    uint32_t maxPacket = GetUInt32(in);
    Channel* channel = nullptr;
    bool added = false;
    try {
        if (m_liveChannels >= kMaxChannels) throw ChannelOpenFailure(4, "too many channels", "en");
        channel = NewResponderChannel(type, in);
        if (!channel) throw ChannelOpenFailure(3, "channel type not supported", "en");
        channel->peerNumber = sender;
        channel->sendWindow = window;
        // Neither side's packet limit may be exceeded, so the smaller one applies to what we send.
        channel->sendMaxPacket = std::min(channel->ownMaxPacket, maxPacket);
        channel->state = Channel::OPEN_REQUESTED;
        if (!channel->IsAcceptableMaxPacketSize(channel->sendMaxPacket))
            throw ChannelOpenFailure(1, "invalid max packet size", "");
        // Added before AcceptOpen, so the channel has its number and can be found while it is
        // being accepted.
        AddChannel(channel);
        added = true;
        std::string confirmation;
        if (!channel->AcceptOpen(*this, in, confirmation)) throw ChannelOpenFailure(4, "open not completed", "en");
        CryptoPP::ByteQueue q;
        PutByte(q, 91);
        PutUInt32(q, sender);
        PutUInt32(q, channel->localNumber);
        PutUInt32(q, channel->receiveWindow);
        PutUInt32(q, channel->ownMaxPacket);
        q.Put(reinterpret_cast<const uint8_t*>(confirmation.data()), confirmation.size());
        SendPayload(Str(q));
        // Set after the confirmation is queued, since no data may precede it: WantsToSend and
        // ChannelPass leave a channel alone until it is OPEN.
        channel->state = Channel::OPEN;
    } catch (const ChannelOpenFailure& f) {
        // A refusal affects just this channel, not the connection. Once added, it has to leave the
        // list through RemoveChannel; before that it is deleted directly, which does nothing if
        // none was created.
        if (added)
            RemoveChannel(channel->localNumber);
        else
            delete channel;
        CryptoPP::ByteQueue q;
        PutByte(q, 92);
        PutUInt32(q, sender);
        PutUInt32(q, f.GetReasonCode());
        PutString(q, f.GetDescription());
        PutString(q, f.GetLanguage());
        SendPayload(Str(q));
    }
}

void Manager::OnChannelMessage(uint8_t number, BT& in, const uint8_t* end) {
    OnConnectionActivity();
    uint32_t local = GetUInt32(in);
    Channel* c = FindChannel(local);
    if (!c) ThrowProtocolError("unrecognized channel number in " + GetMessageName(number));
    switch (number) {
    case 91:
    case 92:
        if (c->state != Channel::OPEN_SENT)
            ThrowProtocolError(number == 91 ? "unexpected channel open confirmation message"
                                            : "unexpected channel open failure message");
        if (number == 92) {
            uint32_t reason = GetUInt32(in);
            std::string description, language;
            // The two texts are optional here, so a peer that leaves them out is still understood.
            if (in.AnyRetrievable()) description = GetString(in);
            if (in.AnyRetrievable()) language = GetString(in);
            c->state = Channel::OPEN_FAILED;
            c->OnOpenFailed(*this, reason, description, language);
            // May delete the channel, so c must not be used after this.
            RemoveChannel(local);
            return;
        }
        c->peerNumber = GetUInt32(in);
        c->sendWindow = GetUInt32(in);
        c->sendMaxPacket = std::min(c->ownMaxPacket, GetUInt32(in));
        if (!c->IsAcceptableMaxPacketSize(c->sendMaxPacket)) throw ChannelOpenFailure(1, "invalid max packet size", "en");
        c->state = Channel::OPEN;
        c->OnOpenConfirmed(*this, in);
        return;
    case 93:
        if (c->state != Channel::OPEN) ThrowProtocolError("unexpected channel window adjust message");
        c->AddSendWindow(GetUInt32(in));
        return;
    case 94:
    case 95:
        if (c->state != Channel::OPEN || c->CloseReceived())
            ThrowProtocolError(number == 94 ? "unexpected channel data message" : "unexpected channel extended data message");
        c->OnData(in, end, number == 95);
        return;
    case 96:
        if (c->state != Channel::OPEN || c->EofReceived() || c->CloseReceived())
            ThrowProtocolError("unexpected channel eof message");
        c->MarkEofReceived();
        return;
    case 97:
        if (c->state != Channel::OPEN || c->CloseReceived()) ThrowProtocolError("unexpected channel close message");
        c->MarkCloseReceived();
        // The channel may still have work after a CLOSE; if so, ChannelPass removes it once it is
        // Removable.
        if (c->Removable()) RemoveChannel(local);
        return;
    case 98: {
        if (c->state != Channel::OPEN || c->CloseReceived()) ThrowProtocolError("unexpected channel request");
        std::string type = GetString(in);
        bool wantReply = GetBoolean(in);
        std::string reply;
        bool ok = c->HandleChannelRequest(*this, type, wantReply, in, reply);
        // The handler may have closed the channel itself, and nothing may be sent on a channel
        // after its CLOSE.
        if (wantReply && !c->CloseSent()) {
            CryptoPP::ByteQueue q;
            PutByte(q, ok ? 99 : 100);
            PutUInt32(q, c->peerNumber);
            q.Put(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
            SendPayload(Str(q));
        }
        return;
    }
    default:
        if (c->state != Channel::OPEN || c->CloseReceived())
            ThrowProtocolError("unexpected channel request success/failure message");
        c->OnRequestReply(number == 99, in);
        return;
    }
}

void Manager::CollectWaitHandles(std::vector<int>& fds, bool outputBlocked) {
    for (Channel* c : m_channels)
        if (c) c->GetWaitHandles(fds, outputBlocked);
}

void Manager::ChannelsWaitReturned() {
    for (Channel* c : m_channels)
        if (c) c->OnWaitReturned();
}

bool Manager::ChannelsWantToSend() const {
    for (Channel* c : m_channels)
        if (c && c->WantsToSend()) return true;
    return false;
}

void Manager::InputIdle() {
    if (m_ts->OutState() != OUT_SERVICE || !m_auth.authenticated) return;
    for (Channel* c : m_channels)
        if (c && c->state == Channel::OPEN && !c->CloseSent()) c->OnInputIdle();
}

void Manager::ChannelPass(bool socketBusy) {
    if (m_ts->OutState() != OUT_SERVICE || !m_auth.authenticated) return;
    // Walks by index because handlers may add channels, which can move the vector's storage and
    // would break iterators.
    for (size_t i = 0; i < m_channels.size(); ++i) {
        Channel* c = m_channels[i];
        if (!c || c->state != Channel::OPEN) continue;
        if (!c->CloseSent()) c->ProcessInput();
        // Comes after ProcessInput, so input just consumed already counts towards a new window
        // grant.
        c->WindowUpkeep();
        // While the socket is behind, no more data is pulled or sent, which keeps the output
        // buffer from growing without bound. Input and window upkeep go on.
        if (!socketBusy) {
            // Asks for at least 16142 bytes even when the window is smaller or zero; what cannot
            // be sent yet stays queued in the channel.
            c->PullOutput(std::max<size_t>(c->sendWindow, 16142));
            c->SendWithBudget(kPassBudget);
        }
        if (c->Removable()) RemoveChannel(uint32_t(i));
    }
}

// ---- connection loop ----

uint64_t ManagerWithLoop::NowMs() const {
    using namespace std::chrono;
    // Counts from the start of DoLoop on a steady clock, so changes to the system time do not
    // disturb the timeouts.
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) - m_startMs;
}

void ManagerWithLoop::OnNewKeysInstalled() {
    // New keys restart both rekey limits, the time and the byte count.
    m_lastKexTime = NowMs();
    m_bytesIn = m_bytesOut = 0;
}

bool ManagerWithLoop::FlushOutput(int fd) {
    std::string& out = Output();
    size_t sent = 0;
    // What is sent leaves the buffer once, at the end.
    struct Trim {
        std::string& out;
        size_t& sent;
        // Runs on every way out, exceptions included, so bytes already sent can never be sent
        // again.
        ~Trim() { out.erase(0, sent); }
    } trim{out, sent};
    while (sent < out.size()) {
        // The flags keep the call from blocking even on a blocking socket, and turn a broken
        // connection into EPIPE instead of a signal that would end the process.
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The socket is full. The unsent rest stays in the buffer and DoLoop waits for
            // POLLOUT.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            if (errno == ECONNRESET || errno == EPIPE) throw RemoteDisconnect();
            throw SystemError("send", errno);
        }
        m_bytesOut += uint64_t(n);
        sent += size_t(n);
    }
    return true;
}

void ManagerWithLoop::SendDisconnectOnFailure(int fd, uint32_t reason, const std::string& description) {
    // Called while another exception is being handled, so failures here are swallowed to let the
    // original one reach the caller.
    try {
        SendDisconnect(reason, description, "en");
    } catch (...) {
    }
    try {
        // At most about a second for the message to leave.
        for (int i = 0; i < 10 && !Output().empty(); ++i) {
            if (FlushOutput(fd)) break;
            struct pollfd p = {fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    } catch (...) {
    }
    // Whatever could not leave in time is given up, and the state makes later sends do nothing.
    Output().clear();
    Transport().SetOutState(OUT_DISCONNECTED);
}

void ManagerWithLoop::DoLoop(int fd, const VersionInfo& identification) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    using namespace std::chrono;
    m_startMs = uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    try {
        SendIdentification(identification);
        // A client sends its KEXINIT without waiting for the server's identification, which saves
        // a round trip.
        if (Transport().GetProtocolSide() == 1) SendKexInit(false);
        FlushOutput(fd);
        // Starting as if a reply were due, with a send time of 0, gives the peer one reply timeout
        // to get its identification across. With a timeout of 30 seconds a silent peer is given up
        // at 30000 ms.
        bool waitingForReply = true;
        uint64_t keepAliveSent = 0, lastReceive = 0;
        std::vector<int> extraFds;
        for (;;) {
            uint64_t now = NowMs();
            int64_t wait = GetLoopWaitTime();
            // The nearest deadline wins; a negative wait means that none has been set and poll may
            // sleep for good.
            auto limit = [&wait](uint64_t deadlineFromNow) {
                if (wait < 0 || int64_t(deadlineFromNow) < wait) wait = int64_t(deadlineFromNow);
            };
            // Gives 0 once the span is over instead of wrapping below zero. A span of 60000 begun
            // at 10000 leaves 45000 at time 25000.
            auto remaining = [now](uint64_t span, uint64_t since) {
                return now - since >= span ? 0 : span - (now - since);
            };
            if (waitingForReply)
                limit(remaining(uint64_t(keepAliveReplyTimeoutSeconds) * 1000, keepAliveSent));
            else if (keepAliveIntervalSeconds && Transport().InState() != WAITING_FOR_VERSION)
                limit(remaining(uint64_t(keepAliveIntervalSeconds) * 1000, lastReceive));
            if (rekeyEnabled && Transport().InState() > 3 && Transport().OutState() > 2)
                limit(remaining(rekeyIntervalSeconds * 1000, m_lastKexTime));
            if (Transport().OutState() == OUT_SERVICE && ChannelsWantToSend() && Output().empty()) wait = 0;
            if (wait != 0 && Transport().OutState() == OUT_SERVICE) {
                // Before waiting: when nothing more has come in, channels finish
                // what they kept back to merge with it.
                struct pollfd ready = {fd, POLLIN, 0};
                if (::poll(&ready, 1, 0) == 0) {
                    InputIdle();
                    ChannelPass(Output().size() >= kPassBudget);
                    if (ChannelsWantToSend() || !Output().empty()) wait = 0;
                }
            }
            std::vector<struct pollfd> polled(1);
            // POLLOUT is asked for only when there is something to send; an idle socket is nearly
            // always writable and poll would return at once each time.
            polled[0] = {fd, short(POLLIN | (Output().empty() ? 0 : POLLOUT)), 0};
            extraFds.clear();
            CollectWaitHandles(extraFds, Output().size() >= 1024);
            GetLoopWaitHandles(extraFds);
            for (int e : extraFds) polled.push_back({e, POLLIN, 0});
            // The cap keeps a very long wait within the int that poll takes; waking early merely
            // makes the loop work out its deadlines again.
            int rc = ::poll(polled.data(), polled.size(), wait < 0 ? -1 : int(std::min<int64_t>(wait, 1 << 30)));
            if (rc < 0 && errno != EINTR) throw SystemError("poll", errno);
            struct pollfd& p = polled[0];
            // Runs after timeouts and interrupted waits too, so channels must check for themselves
            // whether anything is ready.
            if (!extraFds.empty()) ChannelsWaitReturned();

            bool activity = false;
            bool ended = false;
            // Hang-ups and errors also lead to recv, which tells whether the stream ended or which
            // error occurred.
            if (rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                // Received straight into the decoder's input, which decodes it in place.
                ssize_t n = ::recv(fd, InputSpace(kReceiveBlock), kReceiveBlock, MSG_DONTWAIT);
                if (n > 0) {
                    m_bytesIn += uint64_t(n);
                    CommitInput(size_t(n));
                    // Bytes of an unfinished identification line are no sign of life.
                    activity = Transport().InState() != WAITING_FOR_VERSION;
                } else if (n == 0) {
                    ended = true;
                } else if (errno == ECONNRESET) {
                    throw RemoteDisconnect();
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    throw SystemError("recv", errno);
                }
            }
            if (Transport().InState() == IN_DISCONNECTED || ended) throw RemoteDisconnect();
            // Flushing before the channel round makes room, so the size test below sees only what
            // the socket did not take.
            FlushOutput(fd);
            if (Transport().OutState() == OUT_SERVICE) {
                OnBeforeChannelRound();
                ChannelPass(Output().size() >= kPassBudget);
                OnAfterChannelRound();
            }
            now = NowMs();
            // A new exchange starts after the interval or the byte limit, whichever is reached
            // first. KeysInUse() keeps it from starting while another is still running.
            if (rekeyEnabled && Transport().KeysInUse() &&
                (now - m_lastKexTime >= rekeyIntervalSeconds * 1000 || m_bytesIn + m_bytesOut >= rekeyByteLimit))
                SendKexInit(false);
            if (activity) {
                lastReceive = now;
                // Any received data counts as the awaited reply, not just the answer to the
                // keep-alive request.
                waitingForReply = false;
                if (keepAliveMode == 0) {
                    if (Transport().GetProtocolSide() == 1) {
                        keepAliveMode = 1;
                    } else {
                        const std::string& c = Transport().peerVersion.comments;
                        // Mode 1 sends requests that need an answer, mode 2 only ignore messages.
                        // A server picks 1 when the client's comments begin with the expected name
                        // as a whole word, so a longer word with the same beginning gives 2.
                        keepAliveMode = (c.rfind("dedado", 0) == 0 && (c.size() == 6 || IsBlankOrPunct(c[6]))) ? 1 : 2;
                    }
                }
            } else if (!waitingForReply) {
                if (keepAliveIntervalSeconds && Transport().InState() != WAITING_FOR_VERSION &&
                    now - lastReceive >= uint64_t(keepAliveIntervalSeconds) * 1000) {
                    OnIdle();
                    if (keepAliveReplyTimeoutSeconds && keepAliveMode == 1 && Transport().OutState() == OUT_SERVICE &&
                        m_auth.authenticated) {
                        // With a request still unanswered, an ignore message is sent instead of a
                        // second request. The reply timeout starts in both cases.
                        if (outstandingGlobalRequests)
                            SendIgnore();
                        else
                            SendGlobalRequest(kVendorKeepAlive, "", true);
                        keepAliveSent = now;
                        waitingForReply = true;
                    } else {
                        SendIgnore();
                        // No answer is expected in this branch, so the interval is restarted by
                        // hand; otherwise an ignore message would go out on each turn of the loop.
                        lastReceive = now;
                    }
                }
            } else if (now - keepAliveSent >= uint64_t(keepAliveReplyTimeoutSeconds) * 1000) {
                // Caught below like other failures, so the peer is still sent a disconnect message
                // before the exception goes on.
                throw RemoteNotResponding();
            }
            // Sends what this turn produced, such as channel data, a KEXINIT or a keep-alive,
            // before the next wait.
            FlushOutput(fd);
        }
    } catch (const CauseToDisconnect& e) {
        SendDisconnectOnFailure(fd, e.GetReasonCode(), e.GetDescription());
        throw;
    } catch (const RemoteDisconnect&) {
        // The peer has left, so no disconnect message is tried. This handler must stand before the
        // general one, which would send it.
        throw;
    } catch (...) {
        SendDisconnectOnFailure(fd, SSH_DISCONNECT_BY_APPLICATION, "");
        throw;
    }
}

}  // namespace SSH
