#pragma once
// Pieces of the SFTP client's long operations (transfers, resume checks,
// recursive listings): line-ending detection and conversion, the read cache
// shared by the resume check and the download loop, time conversions and
// the resume decision.
#include <cstdint>
#include <deque>
#include <string>

#include "runtime/FileInfo.h"
#include "runtime/SftpRecords.h"
#include "runtime/StringExt.h"
#include "sftp_client/SftpcManager3.h"

namespace SFTP {

// OPEN flags.
constexpr uint32_t SSH_FXF_READ = 0x01;
constexpr uint32_t SSH_FXF_WRITE = 0x02;
constexpr uint32_t SSH_FXF_CREAT = 0x08;
constexpr uint32_t SSH_FXF_TRUNC = 0x10;
constexpr uint32_t SSH_FXF_EXCL = 0x20;
constexpr uint32_t SSH_FXF_TEXT = 0x40;

// Resume results.
constexpr uint32_t kResumeAvailable = 0;
constexpr uint32_t kResumeTextOpen = 257;
constexpr uint32_t kResumeTargetLarger = 258;
constexpr uint32_t kResumeNeedsConversion = 259;
constexpr uint32_t kResumeDiffers = 260;
ucs2string ResumeResultText(uint32_t result);

// The line ending a byte sample uses ("\r\n", "\n", "\n\r" or "\r"), or
// empty when it is not text or has no clear winner.
std::string DetectNewline(const unsigned char* data, size_t length);
// Replaces every `from` in the block by `to`; bytes at the end that may
// begin a `from` wait in `held` for the next block. Returns the change in
// length.
int64_t ConvertNewlines(std::string& held, std::string& block, const std::string& from, const std::string& to);

// FILETIME <-> SFTP seconds and nanoseconds since 1970 (UTC both sides).
bool FileTimeToSftpTime(const WWLib::FILETIME& ft, int64_t& seconds, uint32_t& nanoseconds);
bool SftpTimeToFileTime(int64_t seconds, uint32_t nanoseconds, WWLib::FILETIME& ft);

// Pending READs of one remote handle with their offsets and lengths.
class ReadCache {
public:
    struct Entry {
        ResponseEvent event;
        uint64_t offset;
        uint32_t length;
    };

    ReadCache(SftpcManager2& manager) : m_manager(manager) {}
    void SetHandle(const std::string& handle) { m_handle = handle; }
    // The event of an identical pending READ, or a new one.
    ResponseEvent RequestRead(uint64_t offset, uint32_t length);
    // Always a new READ (a text-mode server reads on from where it is and
    // ignores the offset, so equal requests are not the same request).
    ResponseEvent PostRead(uint64_t offset, uint32_t length);

    std::deque<Entry>& Pending() { return m_pending; }
    void Clear() { m_pending.clear(); }

private:
    SftpcManager2& m_manager;
    std::string m_handle;
    std::deque<Entry> m_pending;
};

struct LocalSide {
    WWLib::HANDLE handle = WWLib::INVALID_HANDLE_VALUE;
    uint64_t size = 0;
    std::string newline;
};

struct RemoteSide {
    std::string handle;
    uint64_t size = 0;
    std::string newline;
    bool textOpen = false;
};

// Thrown by the resume check's reads: a local read error (system error
// number) or a remote status.
struct LocalReadError {
    uint32_t error;
};

// The records of the pre-transfer check's steps.
struct PreTransferLocalInfo : PreTransferInterface::BasicInfo {
    explicit PreTransferLocalInfo(const BasicInfo& b) : BasicInfo(b) {}
    bool exists = false;
    WWLib::FileAttributeData data;  // meaningful only when it exists
};
struct PreTransferRemoteInfo : PreTransferInterface::BasicInfo {
    explicit PreTransferRemoteInfo(const BasicInfo& b) : BasicInfo(b) {}
    bool exists = false;
    Attrs attrs{SSH_FILEXFER_TYPE_UNKNOWN};  // type 5 when absent
};
struct PreTransferResumeInfo : PreTransferInterface::BasicInfo {
    explicit PreTransferResumeInfo(const BasicInfo& b) : BasicInfo(b) {}
    uint32_t result = 0;
};

// A name a listing can hand on: not empty, ".", "..", and without "/" or
// NUL (anything else, joined to a folder, would lead outside it).
bool IsPlainEntryName(const ucs2string& name);

// Whether the destination is the beginning of the source.
uint32_t CheckResume(ReadCache& cache, SftpcManager3& manager, const AbortParam& abort, bool upload,
                     LocalSide& local, RemoteSide& remote, bool skipVerification);

}  // namespace SFTP
