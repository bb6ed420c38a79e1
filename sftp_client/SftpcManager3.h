#pragma once
// Blocking SFTP operations on top of the posting layer: the simple file
// operations wait for their reply up to a time-out and return the status;
// the long operations wait until the reply or the abort event. They run on
// the caller's thread, never on the SSH loop thread.
#include <cstdint>
#include <string>
#include <vector>

#include "sftp_client/SftpcManager.h"
#include "sftp_client/TransferInterface.h"

namespace SFTP {

class SftpcManager3 : public SftpcManager2 {
public:
    class Abort : public TException {
    public:
        Abort() : TException("Operation aborted") {}
    };

    using SftpcManager2::SftpcManager2;

    // Waits for the abort event or the reply; the abort wins when both are set.
    void WaitForResponse(ResponseEvent& ev, const AbortParam& abort);
    static void ThrowIfAborted(const AbortParam& abort);

    SftpStatus Extended(const std::string& request, const std::string& data, uint32_t timeoutMs);
    SftpStatus RealPath(const ucs2string& path, NameEntry& out, uint32_t timeoutMs);
    SftpStatus SymLink(const ucs2string& linkPath, const ucs2string& targetPath, uint32_t timeoutMs);
    SftpStatus ReadLink(const ucs2string& path, NameEntry& out, uint32_t timeoutMs);
    SftpStatus FStat(const std::string& handle, Attrs& out, uint32_t timeoutMs);
    SftpStatus LStat(const ucs2string& path, uint32_t flags, Attrs& out, uint32_t timeoutMs);
    SftpStatus Stat(const ucs2string& path, uint32_t flags, Attrs& out, uint32_t timeoutMs);
    SftpStatus ReadDir(const std::string& handle, std::vector<NameEntry>& out, uint32_t timeoutMs);
    SftpStatus OpenDir(const ucs2string& path, std::string& handle, uint32_t timeoutMs);
    SftpStatus Rmdir(const ucs2string& path, uint32_t timeoutMs);
    SftpStatus Rename(const ucs2string& oldPath, const ucs2string& newPath, uint32_t timeoutMs);
    SftpStatus Remove(const ucs2string& path, uint32_t timeoutMs);
    SftpStatus Write(const std::string& handle, uint64_t offset, const std::string& data, uint32_t timeoutMs);
    SftpStatus Read(const std::string& handle, uint64_t offset, uint32_t length, std::string& data,
                    uint32_t timeoutMs);
    SftpStatus Close(const std::string& handle, uint32_t timeoutMs);
    SftpStatus FSetStat(const std::string& handle, const Attrs& attrs, uint32_t timeoutMs);
    SftpStatus SetStat(const ucs2string& path, const Attrs& attrs, uint32_t timeoutMs);
    SftpStatus Mkdir(const ucs2string& path, const Attrs& attrs, uint32_t timeoutMs);
    // pflags as given (the blocking layer of the library passes 0).
    SftpStatus Open(const ucs2string& path, const Attrs& attrs, std::string& handle, uint32_t timeoutMs,
                    uint32_t pflags = 0);

    // One file between the local disk and the server (either direction), or
    // in mode 256 one folder with its parents; every outcome reaches the
    // interface.
    void Transfer(const TransferParam& param, TransferInterface& ti);
    // Whether a transfer could resume, without transferring.
    void PreTransferCheck(const PreTransferParam& param, PreTransferInterface& pi);
    // A folder, and with the recursive flag every folder below it, breadth
    // first.
    void List(const ListParam& param, ListInterface& li);
    std::vector<uint32_t> SupportedTransferModes() const;
    uint32_t DefaultTransferMode() const;

    // Creates the missing remote folders of a path ("/" separated).
    void MakeRemoteDirectories(const ucs2string& path, const AbortParam& abort, TransferInterface& ti,
                               const TransferInterface::BasicInfo& info);
    // Creates the missing local folders of a path.
    void MakeLocalDirectories(const ucs2string& path, const AbortParam& abort, TransferInterface& ti,
                              const TransferInterface::BasicInfo& info);

protected:
    // Waits for the reply up to the time-out; fills the status for a
    // STATUS reply, a time-out or a missing request.
    bool Await(bool posted, ResponseEvent& ev, uint32_t timeoutMs, SftpStatus& status, uint8_t expectedType,
               std::shared_ptr<Response>& reply);
    // Time-out of OPEN or OPENDIR: no handle may stay open on the server.
    void AbandonHandleRequest(ResponseEvent& ev);
};

}  // namespace SFTP
