#pragma once
// The contract between the protocol front ends and the server handler:
// the session record and the operations every front end calls.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/core/TString.h"
#include "platform/net/InetAddress.h"
#include "server/ftp/ErrorCode.h"
#include "server/ftp/FindData.h"

namespace Ftp {

// Milliseconds of a monotonic clock, 32 bits (wraps like GetTickCount).
uint32_t GetTickCount();

// Whether a name or path holds CR, LF or NUL (all of its units, past a NUL
// too). Such a name would end the line of a reply or a listing that carries
// it, so no protocol makes one and none is served.
bool HoldsLineBreakOrNul(std::u16string_view name);
// The same for a name as the file system gives it.
bool HoldsLineBreak(const char* name);
// The text the handlers refuse such a name with (code InvalidName).
ErrorCode InvalidNameError();

// Lets another thread end a connection (an administrator's close request).
// The front end attaches a way to shut its connection down and detaches it
// before the connection object goes away; copies of a session share it.
class CConnectionCloser {
public:
    void Attach(std::function<void()> close);
    void Detach();
    // False when nothing is attached (the connection has ended already).
    bool Close();

private:
    std::mutex m_Lock;
    std::function<void()> m_Close;
};

// One per connection; front ends copy it for every data transfer.
struct CAuthenticationInfo {
    bool LoggedIn = false;
    uint32_t StartTick = 0;
    plib::TString UserName;
    plib::TString Password;
    plib::TString ServerType;
    plib::TString ServerName;
    plib::TString HomeDirectory;
    plib::TString InitialDirectory;
    plib::CInetAddress ClientAddress;
    // Unique in the process; a tick count can repeat, this cannot. Transfer
    // copies get their own (RenewSessionId) so each is a session of its own.
    // A processor takes ids in runs of kIdRun that share a lane (LaneOf):
    // tables split by lane keep each core's sessions in a part of their own.
    uint64_t SessionId = 0;
    static constexpr size_t kIdLanes = 16;
    static constexpr uint64_t kIdRun = 64;
    static size_t LaneOf(uint64_t id) { return static_cast<size_t>(id / kIdRun % kIdLanes); }
    // Set by front ends that can be closed from outside; may be empty.
    std::shared_ptr<CConnectionCloser> Closer;

    CAuthenticationInfo();
    // Copies take host and port of ClientAddress, never its resolved list;
    // assignment keeps the target's list (CInetAddress copies that way).
    CAuthenticationInfo(const CAuthenticationInfo&) = default;
    CAuthenticationInfo& operator=(const CAuthenticationInfo&) = default;
    ~CAuthenticationInfo() = default;

    void RenewSessionId();
    // Who and where, without the secret, the folders or the closer: what
    // records kept beside a session (counts, status events) read of it.
    void CopyIdentity(const CAuthenticationInfo& from);
};

// Writes one line of SITE output; answers whether it could be sent.
using SiteOutputWriter = std::function<bool(const plib::TString&)>;

using ByteVector = std::vector<uint8_t>;

// A piece of a download lent as a range of an open file, so a front end can
// send it without copying it (sendfile). The descriptor stays the handler's.
struct CFileRange {
    int Fd = -1;
    int64_t Offset = 0;
    uint32_t Length = 0;
};

// Puts count bytes into the open file fd at offset (splice from a pipe, say);
// answers how many it put (0: it has no more), or -1 with errno set.
using FileRangeWriter = std::function<int64_t(int fd, int64_t offset, size_t count)>;

class IServerHandler {
public:
    // 1. Connection check; success carries the greeting, failure the refusal.
    virtual ErrorCode GetWelcomeMessage(CAuthenticationInfo& session) = 0;
    // 2. Checks UserName/Password; on success sets LoggedIn, HomeDirectory, InitialDirectory.
    virtual ErrorCode Login(CAuthenticationInfo& session) = 0;
    // 3. Appends the entries of the folder at path.
    virtual ErrorCode ListFiles(CAuthenticationInfo& session, const plib::TString& path,
                                std::vector<WIN32_FIND_DATAW>& entries) = 0;
    // 4. Reads up to count bytes at offset; code 4 when nothing is left; count 0 opens.
    virtual ErrorCode OnDownloadFile(CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                     uint32_t count, ByteVector& buffer) = 0;
    // 5. Writes data at offset; empty data only makes sure the file exists.
    //    Front ends open an upload with offset -1, no data and expected size -1;
    //    offset 0, no data and expected size 0 empties the file (an upload of
    //    zero bytes that replaces it).
    virtual ErrorCode OnUploadFile(CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                   const ByteVector& data, int64_t expectedSize) = 0;
    // 6. Runs a SITE command; its output goes through the writer.
    virtual ErrorCode OnSiteCommand(CAuthenticationInfo& session, const plib::TString& currentDirectory,
                                    const plib::TString& commandLine, SiteOutputWriter writer) = 0;
    // 7. Describes the file or folder at path.
    virtual ErrorCode GetFileInfo(CAuthenticationInfo& session, const plib::TString& path,
                                  WIN32_FIND_DATAW& info) = 0;
    // 8.-11.
    virtual ErrorCode OnDeleteFile(CAuthenticationInfo& session, const plib::TString& path) = 0;
    virtual ErrorCode OnCreateDirectory(CAuthenticationInfo& session, const plib::TString& path) = 0;
    virtual ErrorCode OnRemoveDirectory(CAuthenticationInfo& session, const plib::TString& path) = 0;
    virtual ErrorCode OnRenameFile(CAuthenticationInfo& session, const plib::TString& oldPath,
                                   const plib::TString& newPath) = 0;
    // 12. The session, or a transfer's copy of it, has ended.
    virtual void OnClientDisconnected(CAuthenticationInfo& session) = 0;
    // 13.
    virtual ~IServerHandler();
    // 14. Local path of a session path; the base gives it back unchanged.
    virtual plib::TString GetLocalPath(CAuthenticationInfo& session, const plib::TString& path);
    // 15. Whether OnDownloadFileRange works; front ends read blocks otherwise.
    virtual bool SupportsFileRanges() const { return false; }
    // 16. As OnDownloadFile (same checks, events, limits and results), but the
    //     piece is lent as a file range instead of being read: up to count
    //     bytes at offset, valid until the next call for the session or its end.
    virtual ErrorCode OnDownloadFileRange(CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                          uint32_t count, CFileRange& range);
    // 17. A folder's listing in pieces, so a listing kept open costs a bounded
    //     amount: up to max entries of the folder at path from position on
    //     (0: its start), with the checks of ListFiles; position moves past
    //     them, and no entries means the listing is done. The base lists the
    //     whole folder on each call and counts position in entries.
    virtual ErrorCode ListFilesBatch(CAuthenticationInfo& session, const plib::TString& path, uint64_t& position,
                                     size_t max, std::vector<WIN32_FIND_DATAW>& entries);
    // 18. Cuts the file at path to size, or extends it with zeros, with the
    //     write right and the quota; the base cannot (code Unsupported).
    virtual ErrorCode OnSetFileSize(CAuthenticationInfo& session, const plib::TString& path, int64_t size);
    // 19. Sets the modification time (seconds since 1970) of the file or
    //     folder at path, with the write right; the base cannot.
    virtual ErrorCode OnSetFileTime(CAuthenticationInfo& session, const plib::TString& path, int64_t modifyTime);
    // 20. Whether OnUploadFileRange works; front ends write blocks otherwise.
    virtual bool SupportsUploadRanges() const { return false; }
    // 21. As OnUploadFile with count bytes of data (same checks, events,
    //     limits, quota and results), but the bytes are not handed over: the
    //     handler lends the open file to writer, which puts them at offset
    //     itself. count is above 0. The base cannot (code Unsupported).
    virtual ErrorCode OnUploadFileRange(CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                        size_t count, const FileRangeWriter& writer, int64_t expectedSize);
    // 22. GetFileInfo (same checks and results) for a request that downloads
    //     the file right after, on the same thread: a handler may open it
    //     already, for that download to use. The base is GetFileInfo.
    virtual ErrorCode GetFileInfoToRead(CAuthenticationInfo& session, const plib::TString& path,
                                        WIN32_FIND_DATAW& info) {
        return GetFileInfo(session, path, info);
    }
    // 23. Once a transfer's opening call was made: the most bytes it should
    //     move per call in the direction. 0 when no speed limit applies (the
    //     front end keeps its own large pieces); under a limit, a piece small
    //     enough that the limit's waits keep the stream steady. Front ends
    //     then move no more per call, nor gather more before one.
    virtual uint32_t GetLimitedPiece(CAuthenticationInfo& session, bool upload) { return 0; }
};

}  // namespace Ftp
