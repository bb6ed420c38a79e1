#pragma once
// The parts of one SFTP client connection: authenticator, session manager
// and the SFTP channel.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/SftpRecords.h"
#include "server/ftp/ServerHandler.h"
#include "ssh/Manager.h"

namespace SftpServerImplementation {

class CSftpServerAuthenticator : public SSH::ServerAuthenticator {
public:
    explicit CSftpServerAuthenticator(std::shared_ptr<Ftp::IServerHandler> handler);
    void Start() override;
    // Tells the server handler, once, that the connection has ended; nothing
    // when its connection checks never ran.
    void ReportGone();

    Ftp::CAuthenticationInfo session;

protected:
    void HandleUserAuth_Password(const CryptoPP::SecByteBlock& password) override;

private:
    std::shared_ptr<Ftp::IServerHandler> m_handler;
    bool m_checked = false;
    bool m_goneReported = false;
};

class CSftpSessionManager : public SSH::ManagerWithLoop {
public:
    CSftpSessionManager(std::shared_ptr<SSH::TransportState> transport, CSftpServerAuthenticator& authenticator,
                        std::shared_ptr<Ftp::IServerHandler> handler);
    ~CSftpSessionManager() override;
    SSH::Channel* NewResponderChannel(const std::string& type, SSH::BT& requestData) override;

private:
    std::shared_ptr<Ftp::IServerHandler> m_handler;
    CSftpServerAuthenticator& m_authenticator;
    // Open handles of all the session's channels together.
    std::shared_ptr<size_t> m_openHandles = std::make_shared<size_t>(0);
};

class CSftpChannel : public SSH::Channel {
public:
    static constexpr uint32_t kMaxPacket = 65000;
    static constexpr uint32_t kMaxReadLength = 262144;

    // sessionHandles counts the open handles of every channel of the
    // session; a channel alone counts its own.
    CSftpChannel(std::shared_ptr<Ftp::IServerHandler> handler, SSH::Manager& manager,
                 const Ftp::CAuthenticationInfo& session, std::shared_ptr<size_t> sessionHandles = nullptr);
    ~CSftpChannel() override;

    bool AcceptOpen(SSH::Manager&, SSH::BT&, std::string&) override { return true; }
    bool HandleChannelRequest(SSH::Manager&, const std::string& type, bool wantReply, SSH::BT& data,
                              std::string& reply) override;
    void Receive(const uint8_t* data, size_t n, bool extended, uint32_t typeCode) override;
    void ReceiveEnd() override;
    void OnDeliveryException(const std::exception*) override { Close(); }
    // Requests wait while replies the peer has not taken pass the channel's
    // output bound; they are taken up again as it reads.
    size_t PendingInput() const override { return m_holding ? m_receive.size() - m_receiveAt : 0; }
    void ProcessInput() override;
    void OnInputIdle() override;
    // A READ asks the handler for this much at once; the rest answers the
    // READs that follow, for a short while (kReadAheadMs).
    static constexpr uint32_t kReadAhead = 1048576;
    static constexpr uint32_t kReadAheadMs = 1000;
    static constexpr size_t kReadAheadFiles = 4;
    // Consecutive WRITEs of a file reach the handler as one call of at most
    // this size, made when it is full, when another request comes or when
    // the peer sends nothing more for now; each WRITE is answered once its
    // data is written.
    static constexpr size_t kMaxMergedWrite = 1048576;
    // Entries per NAME reply of READDIR, and the bytes they may take.
    static constexpr size_t kMaxNameEntries = 100;
    static constexpr size_t kMaxNameBytes = 32768;
    // Open file and folder handles of one session (all its channels)
    // together; an open folder holds at most one batch of its listing, so a
    // session's memory stays bounded whatever it opens.
    static constexpr size_t kMaxHandles = 256;

    // One SFTP packet without its length field.
    void ProcessPacket(const uint8_t* data, size_t n);
    uint32_t Version() const { return m_version; }

    // "/" ends every canonical path; ".." never climbs above "/".
    static plib::TString CanonicalizePath(const plib::TString& path);
    // Of the whole session.
    size_t OpenHandles() const { return *m_sessionHandles; }
    static plib::TString LongName(const WIN32_FIND_DATAW& fd);
    // The POSIX mode reported for the file or folder: its type bits, 0755 or
    // 0644, and 0555 or 0444 when it is read-only.
    static uint32_t ModeOf(const WIN32_FIND_DATAW& fd);

private:
    struct FileEntry {
        plib::TString path;
        int64_t expectedSize = -1;
    };

    void SendReply(const std::string& payload);
    void SendStatus(uint32_t id, uint32_t code, const plib::TString& message);
    void SendHandle(const std::string& handle, uint32_t id);
    void SendData(const Ftp::ByteVector& data, uint32_t id);
    void SendData(const uint8_t* data, size_t n, uint32_t id);
    // Sends up to kMaxNameEntries entries from the front (within
    // kMaxNameBytes) and answers how many went.
    size_t SendName(uint32_t id, const std::vector<WIN32_FIND_DATAW>& entries, size_t first = 0);
    // A new handle, or a failure reply (and CRequestError) past kMaxHandles.
    std::string NewHandle(uint32_t id);
    // The open file or folder of a handle, or an "invalid handle" reply (and
    // CRequestError) when the channel has no such handle.
    FileEntry& FindFile(uint32_t id, const std::string& handle);
    void RefuseHandle(uint32_t id);
    uint32_t StatusOf(const Ftp::ErrorCode& r) const;
    void RequireSuccess(uint32_t id, const Ftp::ErrorCode& code);
    // Ends the channel once the subsystem is done, with exit status 0.
    void EndSubsystem();
    std::string MakeAttrs(const WIN32_FIND_DATAW& fd) const;

    void FlushWrites();
    void DropReadAhead(const std::string& handle = std::string());
    void HandleInit(SSH::BT& in);
    void HandleOpen(uint32_t id, SSH::BT& in);
    void HandleClose(uint32_t id, SSH::BT& in);
    void HandleRead(uint32_t id, SSH::BT& in);
    // in is a store over the packet that ends at end.
    void HandleWrite(uint32_t id, SSH::BT& in, const uint8_t* end);
    void HandleStat(uint32_t id, SSH::BT& in);
    void HandleFStat(uint32_t id, SSH::BT& in);
    void HandleSetStat(uint32_t id, SSH::BT& in, bool byHandle);
    void HandleOpenDir(uint32_t id, SSH::BT& in);
    void HandleReadDir(uint32_t id, SSH::BT& in);
    void HandleRemove(uint32_t id, SSH::BT& in);
    void HandleMkdir(uint32_t id, SSH::BT& in);
    void HandleRmdir(uint32_t id, SSH::BT& in);
    void HandleRealPath(uint32_t id, SSH::BT& in);
    void HandleRename(uint32_t id, SSH::BT& in);

    plib::TString ReadPath(SSH::BT& in);
    SFTP::Attrs ReadAttrs(SSH::BT& in);
    void SkipAttrs(SSH::BT& in);

    uint32_t m_handleCounter = 0;
    Ftp::CAuthenticationInfo m_session;
    std::map<std::string, FileEntry> m_files;
    struct ReadAhead {
        std::string handle;
        uint64_t offset = 0;
        Ftp::ByteVector data;
        bool atEnd = false;  // the handler gave less than asked
        uint32_t tick = 0;
    };
    std::vector<ReadAhead> m_readAhead;
    Ftp::ByteVector m_spareBuffer;  // keeps its size: no zero-filling per read-ahead
    Ftp::ByteVector m_writeSpare;   // the last merged write's buffer, for the next (until no file is open)
    struct PendingWrite {
        std::string handle;
        uint64_t offset = 0;
        Ftp::ByteVector data;
        std::vector<uint32_t> ids;
    };
    PendingWrite m_write;
    struct DirEntry {
        plib::TString path;
        uint64_t position = 0;  // the handler's, for the batch after this one
        std::vector<WIN32_FIND_DATAW> batch;  // read, not yet sent
        size_t next = 0;
        bool done = false;
    };
    std::map<std::string, DirEntry> m_dirs;
    std::shared_ptr<Ftp::IServerHandler> m_handler;
    std::string m_receive;
    size_t m_receiveAt = 0;  // bytes at the front of m_receive already handled
    static constexpr size_t kReceiveCompactAt = 262144;
    bool m_tooLong = false;
    bool m_inputEnded = false;
    bool m_holding = false;
    uint32_t m_version = 0;
    bool m_initSeen = false;
    bool m_subsystem = false;
    std::shared_ptr<size_t> m_sessionHandles;
};

}  // namespace SftpServerImplementation
