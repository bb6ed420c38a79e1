#pragma once
// The file-transfer client interface and its callback interface.
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "client/Invoker.h"
#include "platform/core/Logger.h"
#include "platform/core/Sync.h"
#include "platform/core/TString.h"
#include "platform/net/InetAddress.h"
#include "server/ftp/ErrorCode.h"
#include "server/ftp/FindData.h"

namespace Ftp {

using FileList = std::vector<WIN32_FIND_DATAW>;

// "All ones": unknown total, or "find the resume point yourself".
inline constexpr uint64_t kUnknownSize = ~0ULL;

// Bounds on what a server's answers may make the client hold: the bytes of
// one reply (a multi-line reply, a listing over the control connection), the
// entries of one folder's listing, and the folders a recursive listing keeps
// waiting. Past one the operation fails and the memory is given back.
inline constexpr size_t kMaxReplyBytes = 8u << 20;
inline constexpr size_t kMaxListingEntries = 50000;
inline constexpr size_t kMaxPendingFolders = 100000;

class IClientHandler {
public:
    virtual ~IClientHandler() {}
    virtual void OnConnected(ErrorCode, const plib::CInetAddress& address, const plib::TString& user,
                             const plib::TString& password) {}
    virtual void OnListFiles(ErrorCode, const plib::TString& folder, const FileList& records) {}
    virtual void OnTransferProgress(ErrorCode, bool upload, const plib::TString& localPath,
                                    const plib::TString& remotePath, uint64_t done, uint64_t total) {}
    virtual void OnCreateDirectory(ErrorCode, const plib::TString& folder) {}
    virtual void OnRemoveDirectory(ErrorCode, const plib::TString& folder) {}
    virtual void OnDeleteFile(ErrorCode, const plib::TString& file) {}
    virtual void OnRenameFile(ErrorCode, const plib::TString& oldPath, const plib::TString& newPath) {}
    virtual void OnCustomCommand(ErrorCode, const plib::TString& text) {}
};

class IClient : public plib::CThreadedAsynchronousInvoker<IClient> {
public:
    enum ETranslationMode : int32_t { Binary = 0, Ascii = 1 };

    IClient();
    ~IClient() override;

    virtual ErrorCode Connect(const plib::CInetAddress& address, const plib::TString& user,
                              const plib::TString& password) = 0;
    virtual ErrorCode ListFiles(const plib::TString& folder, FileList& records) = 0;
    virtual ErrorCode UploadFile(const plib::TString& localPath, const plib::TString& remotePath,
                                 uint64_t startOffset) = 0;
    virtual ErrorCode DownloadFile(const plib::TString& localPath, const plib::TString& remotePath) = 0;
    virtual ErrorCode CreateDirectory(const plib::TString& folder) = 0;
    virtual ErrorCode RemoveDirectory(const plib::TString& folder) = 0;
    virtual ErrorCode DeleteFile(const plib::TString& file) = 0;
    virtual ErrorCode RenameFile(const plib::TString& oldPath, const plib::TString& newPath) = 0;
    virtual ErrorCode SetTranslationMode(ETranslationMode mode) = 0;
    virtual ErrorCode SendCustomCommand(const plib::TString& command);
    virtual ErrorCode GetCurrentDirectory(plib::TString& folder);
    virtual ErrorCode GetFileInfo(const plib::TString& path, WIN32_FIND_DATAW& record, FileList& scratch);
    virtual boost::weak_ptr<IClientHandler> GetHandler();
    virtual void SetHandler(const boost::weak_ptr<IClientHandler>& handler);
    virtual std::shared_ptr<plib::CLogger> GetLogger();

    ErrorCode MakeDirectories(const plib::TString& folder);
    void SetTimeout(uint32_t ms) { m_Timeout = ms; }
    uint32_t GetTimeout() const { return m_Timeout; }

    uint32_t m_BufferSize = 8192;

protected:
    // Shared end of an operation: the "Returning" line and the ERROR line.
    void LogResult(const ErrorCode& result);
    boost::shared_ptr<IClientHandler> LockHandler() { return GetHandler().lock(); }
    // Names a listing left out: a WARNING line, and a progress report whose
    // message says so, for the handler to show.
    void ReportSkippedNames(size_t skipped, const plib::TString& folder, const FileList& records);

    uint32_t m_Timeout = 10000;

private:
    plib::CGuardedValue<std::shared_ptr<plib::CLogger>> m_Logger;
    plib::CGuardedValue<boost::weak_ptr<IClientHandler>> m_Handler;
};

// CRC-32 (zlib) of the first length bytes of a local file; 0 when it cannot
// be opened.
uint32_t ComputeFileCrc32(const plib::TString& path, uint64_t length);

// Folder part of a path as the listing helpers split it ("/pub/" for
// "/pub/a.txt" and for "/pub/dir/").
plib::TString GetParentFolder(const plib::TString& path);

}  // namespace Ftp

// 8-bit text in the ANSI code page up to a zero byte or the end; moves the
// position past it and its zero byte, never past the end.
void ReadAnsiText(const std::vector<uint8_t>& buffer, size_t& position, plib::TString& out);
