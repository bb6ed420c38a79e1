#pragma once
// The SSH-2 connection engine: identification, message dispatch, key
// exchange steps, user-authentication routing, global requests and the
// channel table; the poll-based connection loop that drives it; channels;
// and the server half of user authentication (RFC 4252).
#include <cryptopp/queue.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/KeyExchange.h"
#include "ssh/SshErrors.h"
#include "ssh/Transport.h"

namespace SSH {

class Manager;
using BT = CryptoPP::BufferedTransformation;

class Authenticator {
public:
    virtual ~Authenticator() = default;
    // The user-authentication service has started.
    virtual void Start() {}
    // False: the message is not handled (SSH_MSG_UNIMPLEMENTED is sent).
    virtual bool ProcessUserAuthPacket(BT& packet) = 0;

    Manager* manager = nullptr;
    bool authenticated = false;
};

// Method ids (bits of the enabled mask).
enum AuthMethod : uint32_t {
    AUTH_NONE = 1,
    AUTH_PASSWORD = 2,
    AUTH_PUBLICKEY = 4,
    AUTH_KBDI = 8,
    AUTH_GSSAPI_WITH_MIC = 16,
    AUTH_GSSAPI_KEYEX = 32,
};
uint32_t AuthMethodId(const std::string& name);
// The enabled methods in the fixed order of the failure message.
std::string AuthMethodList(uint32_t mask);

class ServerAuthenticator : public virtual Authenticator {
public:
    ServerAuthenticator() = default;
    bool ProcessUserAuthPacket(BT& packet) override;

    void SendUserAuthFailure();
    void SendUserAuthSuccess();
    void SendUserAuthBanner(const std::string& message, const std::string& language);

    uint32_t enabledMethods = 63;

protected:
    virtual void OnUserAuthMethodStart() {}
    virtual void OnUserAuthMethodEnd() {}
    virtual void OnUnsupportedAuthMethod(const std::string&) {}
    virtual bool CheckMethodAndUserName() { return true; }
    virtual void HandleUserAuth_None() { SendUserAuthFailure(); }
    virtual void HandleUserAuth_Password(const CryptoPP::SecByteBlock& password);
    virtual void HandleUserAuth_PasswordChange(const CryptoPP::SecByteBlock&, const CryptoPP::SecByteBlock&);
    virtual void HandleUserAuth_PublicKey(const std::string&, const std::string&);
    virtual void HandleUserAuth_PublicKeySig(const std::string&, const std::string&, const std::string&);
    virtual void HandleUserAuth_Kbdi(const std::string&);
    virtual void HandleUserAuth_Kbdi_InfoResponse(const std::vector<std::string>&);
    virtual void HandleUserAuth_GssApiWithMic(const std::vector<std::string>&, uint32_t);
    virtual void HandleUserAuth_GssApiWithMic_Token(const std::string&);
    virtual void OnUserAuth_GssApiWithMic_ErrTok(const std::string&);
    virtual void HandleUserAuth_GssApiWithMic_Mic(const std::string&);
    virtual void HandleUserAuth_GssApiWithMic_ExchangeComplete();
    virtual void HandleUserAuth_GssApiKeyEx(const std::string&);

    // The user name of the request in progress; throws when none is set.
    const std::string& UserName() const;
    uint32_t MethodInProgress() const { return m_method; }

private:
    void Refuse(const std::string& method);
    void EndMethod();
    uint32_t m_method = 0;
    bool m_hasUser = false;
    std::string m_user;
};

class Channel {
public:
    enum State { CREATED = 0, OPEN_REQUESTED = 1, OPEN_SENT = 2, OPEN_FAILED = 3, OPEN = 4 };

    Channel(Manager& manager, const std::string& type, double priorityWeight = 1.0);
    virtual ~Channel();

    virtual bool IsAcceptableMaxPacketSize(uint32_t size) { return size != 0; }
    // True confirms the open at once.
    virtual bool AcceptOpen(Manager&, BT& requestData, std::string& confirmation);
    virtual bool HandleChannelRequest(Manager&, const std::string& type, bool wantReply, BT& data,
                                      std::string& reply) {
        return false;
    }
    // Received data; an exception stops delivery for good.
    virtual void Receive(const uint8_t* data, size_t n, bool extended, uint32_t typeCode) = 0;
    // End of the peer's data (EOF or CLOSE), told once.
    virtual void ReceiveEnd() {}
    virtual void OnDeliveryException(const std::exception* e) = 0;
    virtual void OnDataAfterEof(const std::string&, bool, uint32_t) {}
    // Received bytes the channel holds without having handled them yet;
    // they count against the window it gives the peer.
    virtual size_t PendingInput() const { return 0; }
    // Called each pass: a channel that held input back takes it up again.
    virtual void ProcessInput() {}
    // Opened by this side: the peer's answer to Open, and to SendRequest.
    virtual void OnOpenConfirmed(Manager&, BT& confirmationData) {}
    virtual void OnOpenFailed(Manager&, uint32_t reason, const std::string& description, const std::string& language) {}
    virtual void OnRequestReply(bool success, BT& data) {}
    // Loop thread: moves output queued by other threads into the channel.
    virtual void PullOutput(size_t maxBytes) {}
    // Descriptors the loop also waits on (readable = wake up).
    virtual void GetWaitHandles(std::vector<int>& fds, bool outputBlocked) {}
    virtual void OnWaitReturned() {}
    // Left the manager's table; a channel not deleted by the manager hears it here.
    virtual void OnDetached() {}
    // Nothing more has arrived from the peer for now: work saved up to
    // merge with what would follow is done.
    virtual void OnInputIdle() {}

    // Application side.
    // SSH_MSG_CHANNEL_OPEN; the channel must be in the manager's table.
    void Open(const std::string& openData = std::string());
    void SendRequest(const std::string& type, bool wantReply, const std::string& data);
    void Write(const std::string& data) { Write(data.data(), data.size()); }
    void Write(const void* data, size_t n);
    void WriteEof() { m_eofRequested = true; }
    void Close();

    // Manager side.
    // packet is a store over the payload that ends at end.
    void OnData(BT& packet, const uint8_t* end, bool extended);
    void MarkEofReceived();
    void MarkCloseReceived();
    void SendWithBudget(uint64_t budget);
    void WindowUpkeep();
    bool Removable() const { return m_closeSent && m_closeReceived; }
    uint64_t QueuedOutput() const { return m_outgoing.size() - m_outgoingSent; }
    bool EofReceived() const { return m_eofReceived; }
    bool CloseReceived() const { return m_closeReceived; }
    bool CloseSent() const { return m_closeSent; }
    bool Closing() const { return m_closeRequested || m_closeSent; }
    // A window adjustment never takes the send window past 2^32-1.
    void AddSendWindow(uint32_t bytes);
    bool WantsToSend() const;

    // Above this much queued output the receive window is not reopened.
    static constexpr size_t kMaxQueuedOutput = 4194304;

    State state = CREATED;
    std::string type;
    uint32_t localNumber = 0, peerNumber = 0;
    uint32_t receiveWindow = 16384;
    uint64_t receiveWindowTarget = 16384;
    uint32_t sendWindow = 0;
    uint32_t ownMaxPacket = 35840;
    uint32_t sendMaxPacket = 35840;
    bool autoClose = true;
    uint64_t bytesSent = 0;
    // False: the owner deletes the channel, the manager only drops it.
    bool deleteWithManager = true;

protected:
    Manager& m_manager;
    bool m_discarding = false;

private:
    void DeliverEnd();
    // Sent bytes leave the front of the queue in bulk, not per packet.
    std::string m_outgoing;
    size_t m_outgoingSent = 0;
    bool m_eofRequested = false, m_closeRequested = false;
    bool m_eofSent = false, m_closeSent = false, m_eofReceived = false, m_closeReceived = false;
    bool m_endDelivered = false;
    uint32_t m_overrunOwed = 0;
};

// Takes the reply of one global request sent with want-reply.
class RequestResponseHandler {
public:
    virtual ~RequestResponseHandler() = default;
    virtual bool CountsAsActivity() const { return true; }
    virtual void HandleReply(Manager& manager, bool success, BT& data) = 0;
    virtual void Release() {}
};

class Manager : public PacketSink {
public:
    Manager(Authenticator& authenticator, std::shared_ptr<TransportState> transport);
    ~Manager() override;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    static VersionInfo BuildIdentification(const std::string& appName, bool useTestVersion);
    void SendIdentification(const VersionInfo& v);

    // One whole message, through the packet encoder.
    void SendPayload(const std::string& payload) override;
    // SSH_MSG_CHANNEL_DATA straight from the channel's queue.
    void SendChannelData(uint32_t peerChannel, const char* data, size_t n);
    // Bytes from the socket: decoded and handled.
    void PutInput(const uint8_t* data, size_t n);
    // Room for n bytes from the socket, received in place; CommitInput then
    // decodes and handles the got bytes put there.
    uint8_t* InputSpace(size_t n) { return m_decoder.Space(n); }
    void CommitInput(size_t got);
    // Encoded bytes waiting for the socket.
    std::string& Output() { return m_output; }

    void SendKexInit(bool answering);
    void SendDisconnect(uint32_t reason, const std::string& description, const std::string& language);
    void SendIgnore();
    // After a password-carrying payload of n bytes: pads what the peer sees
    // to the size of a 300-byte payload.
    void SendLengthHidingIgnore(size_t n);
    void SendGlobalRequest(const std::string& name, const std::string& data, bool wantReply);
    // With a handler the reply goes to it (oldest request first).
    void SendGlobalRequest(const std::string& name, const std::string& data, class RequestResponseHandler* handler);

    void AddChannel(Channel* channel);
    Channel* FindChannel(uint32_t number) const;
    // Opens beyond this many live channels are refused.
    static constexpr uint32_t kMaxChannels = 10;
    // Drops a channel from the table without deleting or telling it.
    void ForgetChannel(Channel* channel);
    bool HasChannels() const { return m_liveChannels != 0; }
    void CollectWaitHandles(std::vector<int>& fds, bool outputBlocked);
    void ChannelsWaitReturned();
    // Sends what the channels have queued (up to kPassBudget bytes each);
    // drops channels that are done.
    void ChannelPass(bool socketBusy);
    static constexpr uint64_t kPassBudget = 262144;
    // Most bytes taken from the socket per receive.
    static constexpr size_t kReceiveBlock = 262144;
    // The peer has nothing more in flight for now (see Channel::OnInputIdle).
    void InputIdle();
    bool ChannelsWantToSend() const;

    TransportState& Transport() { return *m_ts; }
    Authenticator& GetAuthenticator() { return m_auth; }

    virtual void OnInStateChanged(int32_t) {}
    virtual void OnOutStateChanged(int32_t) {}
    virtual void OnKeyExchangeStarted(int32_t, int32_t) {}
    virtual void OnKeyExchangeFinished(int32_t, int32_t) {}
    virtual void OnNewKeysInstalled() {}
    virtual void OnConnectionActivity() {}
    virtual Channel* NewResponderChannel(const std::string& type, BT& requestData) = 0;
    virtual bool HandleGlobalRequest(const std::string&, bool, BT&, std::string&) { return false; }
    // A global request reply that no queued handler takes.
    virtual void OnUnmatchedRequestReply(bool success, BT& data) {}

    struct DisconnectRecord {
        int kind = 0;  // 1 sent, 2 received
        uint32_t reason = 0;
        std::string description, language;
    } disconnect;

    uint32_t outstandingGlobalRequests = 0;

protected:
    void HandleMessage(uint8_t number, uint32_t sequence, std::string_view payload);
    std::shared_ptr<TransportState> m_ts;
    Authenticator& m_auth;

private:
    void OnPacket(std::string_view payload);
    void OnPeerVersion(const std::string& line);
    void OnKexInitReceived(BT& packet);
    void OnKexPacket(BT& packet);
    void OnNewKeys();
    void StartService();
    void OnChannelOpen(BT& packet);
    void OnChannelMessage(uint8_t number, BT& packet, const uint8_t* end);
    void RemoveChannel(uint32_t number);

    PacketEncoder m_encoder;
    PacketDecoder m_decoder;
    std::string m_output;
    bool m_skipNextKexPacket = false;
    struct Deferred {
        uint8_t number;
        uint32_t sequence;
        std::string payload;
    };
    std::deque<Deferred> m_deferred;
    uint64_t m_deferredBytes = 0;
    std::vector<Channel*> m_channels;
    uint32_t m_liveChannels = 0;
    std::deque<RequestResponseHandler*> m_replyHandlers;
};

// A manager that runs its own connection over a connected socket.
class ManagerWithLoop : public Manager {
public:
    using Manager::Manager;

    // Runs until the connection ends; always ends by an exception.
    [[noreturn]] void DoLoop(int socket, const VersionInfo& identification);

    virtual int64_t GetLoopWaitTime() { return -1; }
    // Further descriptors that end the loop's wait when readable.
    virtual void GetLoopWaitHandles(std::vector<int>& fds) {}
    virtual void OnIdle() {}
    virtual void OnBeforeChannelRound() {}
    virtual void OnAfterChannelRound() {}
    void OnNewKeysInstalled() override;

    bool rekeyEnabled = true;
    uint64_t rekeyByteLimit = 1073741824;
    uint64_t rekeyIntervalSeconds = 3600;
    int keepAliveMode = 0;
    uint32_t keepAliveIntervalSeconds = 60;
    uint32_t keepAliveReplyTimeoutSeconds = 30;

private:
    bool FlushOutput(int socket);
    void SendDisconnectOnFailure(int socket, uint32_t reason, const std::string& description);
    uint64_t m_bytesIn = 0, m_bytesOut = 0;
    uint64_t m_lastKexTime = 0;
    uint64_t m_startMs = 0;
    uint64_t NowMs() const;
};

}  // namespace SSH
