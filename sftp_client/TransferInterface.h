#pragma once
// Parameter records and notification interfaces of the long SFTP client
// operations (transfers, pre-transfer checks, listings), their failure
// records, and the conversions the client library applies to SFTP results.
// A notification answers true to go on and false to stop the operation.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/core/Sync.h"
#include "platform/sys/FindData.h"
#include "runtime/SftpRecords.h"
#include "runtime/StringExt.h"
#include "server/ftp/ErrorCode.h"

namespace SFTP {

class SftpcManager3;

// Carries the abort event; copies share it.
class AbortParam {
public:
    AbortParam() = default;
    virtual ~AbortParam() = default;
    AbortParam(const AbortParam&) = default;
    AbortParam& operator=(const AbortParam&) = default;

    plib::CEvent abortEvent;  // manual reset, unsignalled
};

class TransferParamBase : public AbortParam {
public:
    uint32_t transferMode = 0;  // 0 binary; 1, 2, 4 text; 256 folder
    bool resume = false;
    bool overwrite = false;
    uint32_t targetReplyTimeMs = 500;
    // Requests in flight beyond the first. Three in all left the link idle
    // while each reply went through both sides; sixteen blocks of the
    // largest size stay inside the smallest receive window the channel
    // keeps open (half a megabyte), so the window never stalls them.
    uint8_t pipelineDepth = 15;
    uint32_t minBlockSize = 1000;
    uint32_t maxBlockSize = 0x8000;
    uint32_t initialBlockSize = 1000;
};

constexpr uint32_t kTransferUpload = 1;
constexpr uint32_t kTransferDownload = 0;
constexpr uint32_t kTransferModeFolder = 256;

class TransferParam : public TransferParamBase {
public:
    TransferParam(uint32_t dir, const ucs2string& local, const ucs2string& remote)
        : direction(dir), localPath(local), remotePath(remote) {
        resume = true;
        overwrite = true;
    }
    uint32_t direction;
    ucs2string localPath;
    ucs2string remotePath;
};

class PreTransferParamBase : public AbortParam {
public:
    PreTransferParamBase(bool local, bool remote, bool decide)
        : examineLocal(local), examineRemote(remote), decideResume(decide) {}
    bool examineLocal;
    bool examineRemote;
    bool decideResume;
};

class PreTransferParam : public PreTransferParamBase {
public:
    PreTransferParam(bool local, bool remote, bool decide, uint32_t dir, const ucs2string& localPath_,
                     const ucs2string& remotePath_, uint32_t mode)
        : PreTransferParamBase(local, remote, decide), direction(dir), localPath(localPath_),
          remotePath(remotePath_), transferMode(mode) {}
    uint32_t direction;
    ucs2string localPath;
    ucs2string remotePath;
    uint32_t transferMode;
};

// Bounds of a listing: the entries of one folder, and the folders a
// recursive listing keeps waiting. Past one the listing fails.
constexpr size_t kMaxFolderEntries = 50000;
constexpr size_t kMaxQueuedFolders = 100000;

class ListParam : public AbortParam {
public:
    ListParam(const ucs2string& folder, uint8_t depth, bool recursive_, bool leaveFoldersOut_)
        : folderPath(folder), pipelineDepth(depth), recursive(recursive_), leaveFoldersOut(leaveFoldersOut_) {}
    ucs2string folderPath;
    uint8_t pipelineDepth;
    bool recursive;
    bool leaveFoldersOut;
};

// ---- transfer notifications ----

class TransferInterface {
public:
    struct BasicInfo {
        BasicInfo(const TransferParamBase& p, SftpcManager3& m) : param(p), manager(m) {}
        const TransferParamBase& param;
        SftpcManager3& manager;
        bool aborted = false;
    };
    struct DestinationInfo : BasicInfo {
        DestinationInfo(const BasicInfo& b, const ucs2string& p, bool file) : BasicInfo(b), path(p), isFile(file) {}
        ucs2string path;
        bool isFile;  // false: a folder was created
    };
    struct ProgressInfo : BasicInfo {
        using BasicInfo::BasicInfo;
        uint64_t bytesMoved = 0;
        uint32_t timerMs = 0;
        uint64_t position = 0;
        uint64_t expectedTotal = 0;
        bool endReached = false;
        bool lineEndingsConverted = false;
    };
    struct FinishInfo : BasicInfo {
        using BasicInfo::BasicInfo;
        uint64_t bytesMoved = 0;
        uint32_t timerMs = 0;
        bool lineEndingsConverted = false;
    };
    struct FailureInfo : BasicInfo, FailureStatus {
        FailureInfo(const BasicInfo& b) : BasicInfo(b) {}
        uint32_t code = 0;
        ucs2string text;
        bool hasSystemError = false;
        uint32_t number = 0;  // the SFTP status or the system error
        bool fatal = true;

        static FailureInfo FromText(const BasicInfo& b, uint32_t code, const ucs2string& text);
        static FailureInfo FromStatus(const BasicInfo& b, uint32_t code, const SftpStatus& status);
        static FailureInfo FromNumber(const BasicInfo& b, uint32_t code, uint32_t number);
    };

    virtual ~TransferInterface() = default;
    virtual bool OnStart(const BasicInfo&) { return true; }
    virtual bool OnDestinationCreated(const DestinationInfo&) { return true; }
    virtual bool OnProgress(const ProgressInfo&) { return true; }
    virtual bool OnFinished(const FinishInfo&) { return true; }
    virtual bool OnFailure(const FailureInfo&) { return true; }
};

// ---- listing notifications ----

class ListInterface {
public:
    struct BasicInfo {
        BasicInfo(const ListParam& p, SftpcManager3& m) : param(p), manager(m) {}
        const ListParam& param;
        SftpcManager3& manager;
        bool aborted = false;
        ucs2string folderPath, relativePath, displayPath;
        const std::vector<NameEntry>* batch = nullptr;
    };
    struct FailureInfo : BasicInfo, FailureStatus {
        FailureInfo(const BasicInfo& b) : BasicInfo(b) {}
        uint32_t code = 0;  // 256 a folder cannot be opened, 257 read
        ucs2string text;
        bool final = true;

        static FailureInfo FromText(const BasicInfo& b, const ucs2string& text);
        static FailureInfo FromStatus(const BasicInfo& b, const SftpStatus& status);
        static FailureInfo FromStatusCode(const BasicInfo& b, uint32_t statusCode);
    };

    virtual ~ListInterface() = default;
    virtual bool OnStart(const BasicInfo&) { return true; }
    virtual bool OnEnterFolder(const BasicInfo&) { return true; }
    virtual bool OnEntries(const BasicInfo&) { return true; }
    virtual bool OnFailure(const FailureInfo&) { return true; }
    virtual bool OnFinished(const BasicInfo&) { return true; }
};

// ---- pre-transfer notifications (the step records belong to the check) ----

class PreTransferInterface {
public:
    struct BasicInfo {
        BasicInfo(const PreTransferParamBase& p, SftpcManager3& m) : param(p), manager(m) {}
        const PreTransferParamBase& param;
        SftpcManager3& manager;
        bool aborted = false;
    };
    struct FailureInfo : BasicInfo, FailureStatus {
        FailureInfo(const BasicInfo& b) : BasicInfo(b) {}
        uint32_t code = 0;
        ucs2string text;
        bool hasSystemError = false;
        uint32_t number = 0;

        static FailureInfo FromText(const BasicInfo& b, uint32_t code, const ucs2string& text);
        static FailureInfo FromStatus(const BasicInfo& b, uint32_t code, const SftpStatus& status);
        static FailureInfo FromNumber(const BasicInfo& b, uint32_t code, uint32_t number);
    };

    virtual ~PreTransferInterface() = default;
    virtual bool OnStart(const BasicInfo&) { return true; }
    virtual bool OnLocalInfo(const BasicInfo&) { return true; }
    virtual bool OnRemoteInfo(const BasicInfo&) { return true; }
    virtual bool OnResumeResult(const BasicInfo&) { return true; }
    virtual bool OnFinished(const BasicInfo&) { return true; }
    virtual bool OnFailure(const FailureInfo&) { return true; }
};

// The status text, then a space and the server's message when there is one.
ucs2string StatusFailureText(const SftpStatus& status);

// Client-library conversions.
WIN32_FIND_DATAW NameEntryToFindData(const NameEntry& entry);
Ftp::ErrorCode StatusToErrorCode(uint32_t sftpStatus);

}  // namespace SFTP
