#pragma once
// The SFTP client channel: one SFTP session inside an SSH "session" channel.
// SftpcManager asks for the "sftp" subsystem, encodes every request for the
// negotiated version and queues it for the SSH loop thread; SftpcManager2
// ties requests to waitable response events by packet id and decodes what
// the server answers. Requests are posted from any thread; everything that
// arrives is handled on the SSH loop thread.
#include <cryptopp/queue.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Sync.h"
#include "runtime/Exceptions.h"
#include "runtime/SftpRecords.h"
#include "runtime/StringExt.h"
#include "sftp_client/SftpResponses.h"
#include "ssh/Manager.h"

namespace ClientLib {

// Where the session's texts for the user or the log go.
class UserInterface {
public:
    virtual ~UserInterface() = default;
    virtual void Message(const ucs2string& text, bool flag) = 0;
};

}  // namespace ClientLib

namespace SFTP {

using ExtensionPair = std::pair<std::string, std::string>;

class SftpcRequestInterface {
public:
    virtual ~SftpcRequestInterface() = default;
    virtual bool SendInit(uint32_t version) = 0;
    virtual bool SendOpen(uint32_t id, const std::string& path, uint32_t pflags, const Attrs& attrs) = 0;
    virtual bool SendClose(uint32_t id, const std::string& handle) = 0;
    virtual bool SendRead(uint32_t id, const std::string& handle, uint64_t offset, uint32_t length) = 0;
    virtual bool SendWrite(uint32_t id, const std::string& handle, uint64_t offset, const std::string& data) = 0;
    virtual bool SendRemove(uint32_t id, const std::string& path) = 0;
    virtual bool SendRename(uint32_t id, const std::string& oldPath, const std::string& newPath) = 0;
    virtual bool SendMkdir(uint32_t id, const std::string& path, const Attrs& attrs) = 0;
    virtual bool SendRmdir(uint32_t id, const std::string& path) = 0;
    virtual bool SendOpenDir(uint32_t id, const std::string& path) = 0;
    virtual bool SendReadDir(uint32_t id, const std::string& handle) = 0;
    virtual bool SendStat(uint32_t id, const std::string& path, uint32_t flags) = 0;
    virtual bool SendLStat(uint32_t id, const std::string& path, uint32_t flags) = 0;
    virtual bool SendFStat(uint32_t id, const std::string& handle, uint32_t flags) = 0;
    virtual bool SendSetStat(uint32_t id, const std::string& path, const Attrs& attrs) = 0;
    virtual bool SendFSetStat(uint32_t id, const std::string& handle, const Attrs& attrs) = 0;
    virtual bool SendReadLink(uint32_t id, const std::string& path) = 0;
    virtual bool SendSymLink(uint32_t id, const std::string& linkPath, const std::string& targetPath) = 0;
    virtual bool SendRealPath(uint32_t id, const std::string& path) = 0;
    virtual bool SendExtended(uint32_t id, const std::string& request, const std::string& data) = 0;
};

class SftpcResponseInterface {
public:
    virtual ~SftpcResponseInterface() = default;
    virtual void OnVersion(uint32_t version, const std::vector<ExtensionPair>& extensions) = 0;
    virtual void OnStatus(uint32_t id, uint32_t code, const std::string& message, const std::string& language) = 0;
    virtual void OnHandle(uint32_t id, const std::string& handle) = 0;
    virtual void OnData(uint32_t id, std::string& data) = 0;
    virtual void OnName(uint32_t id, const std::vector<WireNameEntry>& entries) = 0;
    virtual void OnAttrs(uint32_t id, const Attrs& attrs) = 0;
    virtual void OnExtendedReply(uint32_t id, std::string& data) = 0;
};

class SftpcManager : public SSH::Channel,
                     public virtual ClientLib::UserInterface,
                     public SftpcRequestInterface,
                     public SftpcResponseInterface {
public:
    class ProtocolError : public TException {
    public:
        explicit ProtocolError(const char* text) : TException(text) {}
        explicit ProtocolError(const std::string& text) : TException(text.c_str()) {}
    };

    // Packets longer than this end the session as a protocol error.
    static constexpr uint32_t kMaxPacketLength = 262144;

    SftpcManager(SSH::Manager& manager, uint32_t version);
    ~SftpcManager() override;

    virtual void EncodeFileName(const ucs2string& path, std::string& out) const;
    virtual void DecodeFileName(const std::string& bytes, ucs2string& out) const;
    virtual void HandleProtocolError(const std::string& text);
    virtual void OnSessionReady() = 0;
    virtual void OnChannelOpenFailed(const std::string& text) {}
    virtual void OnSubsystemRejected() {}
    virtual void OnProtocolError(const std::string& text) {}
    virtual void OnDataException(const std::exception* e) {}
    virtual void OnSubsystemRequested() {}
    virtual void OnDataReceived() {}
    virtual void OnMessageSeriesEnd() {}
    virtual void OnInitSent() {}
    virtual void OnVersionNegotiated(uint32_t version) {}

    uint32_t GetVersion() const { return m_Version; }
    bool HasVersion4() const { return m_Version > 3; }
    // True once the server's VERSION has been accepted.
    bool HasNegotiated() const { return m_Negotiated; }
    std::string GetNewline() const;
    std::string GetServerIdentification() const { return m_ServerIdentification; }
    std::string EncodeFileNameToString(const ucs2string& path) const;
    ucs2string DecodeText(const std::string& bytes) const;
    // What the server wrote on its standard error.
    std::string GetErrorText() const;

    // Set from any thread: the channel closes at the loop's next wake-up.
    void RequestClose() { m_CloseEvent.SetState(true); }

    // Request encoders.
    bool SendInit(uint32_t version) override;
    bool SendOpen(uint32_t id, const std::string& path, uint32_t pflags, const Attrs& attrs) override;
    bool SendClose(uint32_t id, const std::string& handle) override;
    bool SendRead(uint32_t id, const std::string& handle, uint64_t offset, uint32_t length) override;
    bool SendWrite(uint32_t id, const std::string& handle, uint64_t offset, const std::string& data) override;
    bool SendRemove(uint32_t id, const std::string& path) override;
    bool SendRename(uint32_t id, const std::string& oldPath, const std::string& newPath) override;
    bool SendMkdir(uint32_t id, const std::string& path, const Attrs& attrs) override;
    bool SendRmdir(uint32_t id, const std::string& path) override;
    bool SendOpenDir(uint32_t id, const std::string& path) override;
    bool SendReadDir(uint32_t id, const std::string& handle) override;
    bool SendStat(uint32_t id, const std::string& path, uint32_t flags) override;
    bool SendLStat(uint32_t id, const std::string& path, uint32_t flags) override;
    bool SendFStat(uint32_t id, const std::string& handle, uint32_t flags) override;
    bool SendSetStat(uint32_t id, const std::string& path, const Attrs& attrs) override;
    bool SendFSetStat(uint32_t id, const std::string& handle, const Attrs& attrs) override;
    bool SendReadLink(uint32_t id, const std::string& path) override;
    bool SendSymLink(uint32_t id, const std::string& linkPath, const std::string& targetPath) override;
    bool SendRealPath(uint32_t id, const std::string& path) override;
    bool SendExtended(uint32_t id, const std::string& request, const std::string& data) override;

    // Framed packets waiting for the SSH layer (tests read them).
    size_t QueuedBytes() const;
    std::string TakeQueued();
    // Feeds channel data as if it had arrived (tests of the parser).
    void FeedInput(const std::string& bytes) { Receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false, 0); }

    // SSH::Channel
    void OnOpenConfirmed(SSH::Manager&, SSH::BT& data) override;
    void OnOpenFailed(SSH::Manager&, uint32_t reason, const std::string& description,
                      const std::string& language) override;
    void OnRequestReply(bool success, SSH::BT& data) override;
    void Receive(const uint8_t* data, size_t n, bool extended, uint32_t typeCode) override;
    void OnDeliveryException(const std::exception* e) override;
    void PullOutput(size_t maxBytes) override;
    void GetWaitHandles(std::vector<int>& fds, bool outputBlocked) override;
    void OnWaitReturned() override;

protected:
    // Parses every complete packet; false when it stopped for good.
    virtual bool ParseInput();
    void QueuePacket(const CryptoPP::ByteQueue& body);
    void CloseChannel();

    std::string m_ErrorText;
    CryptoPP::ByteQueue m_RecvQueue;
    mutable std::mutex m_SendLock;
    CryptoPP::ByteQueue m_SendQueue;
    plib::CEvent m_SendEvent;
    plib::CEvent m_CloseEvent;
    uint32_t m_Version;
    std::string m_Newline = "\r\n";
    std::string m_ServerIdentification;
    bool m_ServerIsOpenSsh = false;
    bool m_Negotiated = false;
    bool m_Stopped = false;
    mutable std::mutex m_StateLock;  // guards the version and newline read by callers
};

// A waitable reply slot; copies share one state.
class ResponseEvent {
public:
    ResponseEvent();
    virtual ~ResponseEvent();
    ResponseEvent(const ResponseEvent&) = default;
    ResponseEvent& operator=(const ResponseEvent&) = default;

    void SetRequestType(uint8_t type);
    uint8_t GetRequestType() const;
    // Stores the response (the previous one is deleted) and sets the event.
    void SetResponse(Response* response);
    // The stored response, or null; it stays owned by the event.
    std::shared_ptr<Response> GetResponse() const;
    // Marks the request aborted; false when a HANDLE is already stored (the
    // caller must close that handle).
    bool Abort();
    bool IsAborted() const;
    plib::CEvent GetEvent() const;
    bool Wait(uint32_t timeoutMs) const;

    struct State;
    std::recursive_mutex& Lock() const;

protected:
    std::shared_ptr<State> m_state;
};

class PacketIdMapper {
public:
    class Err : public TException {
    public:
        explicit Err(const char* text) : TException(text) {}
    };

    virtual ~PacketIdMapper();
    uint32_t GetId(const ResponseEvent& event);
    ResponseEvent GetEvent(uint32_t id);
    ResponseEvent& operator[](uint32_t id);
    void FailAll();
    size_t Pending() const;
    // For tests of the id search.
    void SetNextId(uint32_t id) { m_next = id; }

private:
    std::map<uint32_t, ResponseEvent> m_map;
    mutable std::mutex m_lock;
    uint32_t m_next = 0;
};

class SftpcManager2 : public SftpcManager {
public:
    SftpcManager2(SSH::Manager& manager, uint32_t version);
    ~SftpcManager2() override;

    bool PostOpen(const ucs2string& path, uint32_t pflags, const Attrs& attrs, ResponseEvent& ev);
    bool PostClose(const std::string& handle, ResponseEvent& ev);
    bool PostRead(const std::string& handle, uint64_t offset, uint32_t length, ResponseEvent& ev);
    bool PostWrite(const std::string& handle, uint64_t offset, const std::string& data, ResponseEvent& ev);
    bool PostLStat(const ucs2string& path, uint32_t flags, ResponseEvent& ev);
    bool PostFStat(const std::string& handle, uint32_t flags, ResponseEvent& ev);
    bool PostSetStat(const ucs2string& path, const Attrs& attrs, ResponseEvent& ev);
    bool PostFSetStat(const std::string& handle, const Attrs& attrs, ResponseEvent& ev);
    bool PostOpenDir(const ucs2string& path, ResponseEvent& ev);
    bool PostReadDir(const std::string& handle, ResponseEvent& ev);
    bool PostRemove(const ucs2string& path, ResponseEvent& ev);
    bool PostMkdir(const ucs2string& path, const Attrs& attrs, ResponseEvent& ev);
    bool PostRmdir(const ucs2string& path, ResponseEvent& ev);
    bool PostRealPath(const ucs2string& path, ResponseEvent& ev);
    bool PostStat(const ucs2string& path, uint32_t flags, ResponseEvent& ev);
    bool PostRename(const ucs2string& oldPath, const ucs2string& newPath, ResponseEvent& ev);
    bool PostReadLink(const ucs2string& path, ResponseEvent& ev);
    bool PostSymLink(const ucs2string& linkPath, const ucs2string& targetPath, ResponseEvent& ev);
    bool PostExtended(const std::string& request, const std::string& data, ResponseEvent& ev);

    void MarkClosedAndFailAll();
    bool IsClosed() const;
    size_t PendingRequests() const { return m_PacketIdMapper.Pending(); }
    // "SFTP session received the following error: ..." and "Closing SFTP session".
    void ReportSessionEnd(bool quiet);
    // The status text, " Extended information", the language and the message.
    static ucs2string FormatSftpStatus(const SftpStatus& status);

    // SftpcResponseInterface
    void OnVersion(uint32_t version, const std::vector<ExtensionPair>& extensions) override;
    void OnStatus(uint32_t id, uint32_t code, const std::string& message, const std::string& language) override;
    void OnHandle(uint32_t id, const std::string& handle) override;
    void OnData(uint32_t id, std::string& data) override;
    void OnName(uint32_t id, const std::vector<WireNameEntry>& entries) override;
    void OnAttrs(uint32_t id, const Attrs& attrs) override;
    void OnExtendedReply(uint32_t id, std::string& data) override;

    void HandleProtocolError(const std::string& text) override;
    void OnDeliveryException(const std::exception* e) override;
    void OnDetached() override;
    void OnChannelOpenFailed(const std::string& text) override;
    void OnSubsystemRejected() override;
    void OnProtocolError(const std::string& text) override;
    void OnDataException(const std::exception* e) override;

protected:
    template <class Encode>
    bool Post(uint8_t type, ResponseEvent& ev, Encode encode);
    ResponseEvent TakeResponseEvent(uint32_t id, uint8_t replyType);

    bool m_Closed = false;
    mutable std::recursive_mutex m_Lock;
    PacketIdMapper m_PacketIdMapper;
};

// Releasing it aborts the request and closes a handle that came back.
class AutoResponseEvent : public ResponseEvent {
public:
    explicit AutoResponseEvent(SftpcManager2& manager) : m_manager(manager) {}
    ~AutoResponseEvent() override;
    AutoResponseEvent(const AutoResponseEvent&) = delete;
    AutoResponseEvent& operator=(const AutoResponseEvent&) = delete;

private:
    SftpcManager2& m_manager;
};

}  // namespace SFTP
