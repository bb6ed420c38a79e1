/*
 * Moves a file between the local system and an SFTP server and decides whether a partial copy can
 * be continued. Transfer makes the target's folders and lets a TransferRun do a download or an
 * upload. Each direction settles the line endings, opens the target, with CheckResume if resuming
 * is wanted, and then keeps a queue of requests in flight whose oldest reply is awaited first. The
 * sample, the resume check and the download loop share one ReadCache. Aborts and failures travel
 * as exceptions to Transfer, which cleans up and reports the end.
 */
#include "sftp_client/SftpTransfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "runtime/WinErrorMap.h"
#include "runtime/WinTypes.h"

namespace SFTP {

using namespace WWLib;

// ---------------------------------------------------------------------------
// Texts, line endings, times

ucs2string ResumeResultText(uint32_t result)
{
    switch (result) {
        case kResumeAvailable: return u"Resume is available.";
        case kResumeTextOpen: return u"Files opened in text mode cannot be resumed.";
        case kResumeTargetLarger: return u"Target file is already larger than source file.";
        case kResumeNeedsConversion: return u"Text files for which conversion is required cannot be resumed.";
        case kResumeDiffers: return u"Target and source files differ.";
        default: return u"Resume is unavailable.";
    }
}

namespace {

// Accepts printable ASCII, bytes from 128 up and the controls BEL, BS, TAB, LF, FF, CR and ESC. A
// zero byte fails, so ASCII text stored as UTF-16 counts as binary.
bool IsTextByte(unsigned char b)
{
    if (b >= 128) return true;
    if (b >= 32 && b <= 126) return true;
    return b == 7 || b == 8 || b == 9 || b == 10 || b == 12 || b == 13 || b == 27;
}

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool ValidUtf8(const unsigned char* p, size_t n)
{
    // The lead byte gives the length and the first bits, and each further byte adds six: for E2 82
    // AC, v goes from 0x2 to 0x82 to 0x20AC. An empty range is valid.
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        size_t len;
        uint32_t v;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            v = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            v = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            v = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the data fails here, which is why DetectNewline trims
        // the tail and tries again.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            v = (v << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms show only after decoding: C0 80 gives 0, which is below 0x80, the
        // smallest value that needs two bytes.
        if ((len == 2 && v < 0x80) || (len == 3 && v < 0x800) || (len == 4 && v < 0x10000)) return false;
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

std::string DetectNewline(const unsigned char* data, size_t length)
{
    // Returns the dominant line ending of a sample. The result is empty for binary data, for mixed
    // endings and for text without a line end, and callers then leave the bytes unconverted.
    if (length == 0) return std::string();
    size_t high = 0, crlf = 0, lfcr = 0, lf = 0, cr = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!IsTextByte(data[i])) return std::string();
        if (data[i] >= 128) ++high;
    }
    // Pairs are taken first, so "\r\n" counts once as crlf and not as cr plus lf. A pair split by
    // the end of the sample counts as a lone "\r".
    for (size_t i = 0; i < length;) {
        unsigned char b = data[i];
        bool pair = i + 1 < length;
        if (b == '\r') {
            if (pair && data[i + 1] == '\n') {
                ++crlf;
                i += 2;
            } else {
                ++cr;
                ++i;
            }
        } else if (b == '\n') {
            if (pair && data[i + 1] == '\r') {
                ++lfcr;
                i += 2;
            } else {
                ++lf;
                ++i;
            }
        } else {
            ++i;
        }
    }
    // With more than 20 percent high bytes the sample must also be UTF-8: 21 in 100 are checked,
    // 20 in 100 are not.
    if (high * 100 / length > 20) {
        // Multi-byte characters may be cut at either end of the sample.
        size_t begin = 0, end = length;
        while (begin < end && (data[begin] & 0xC0) == 0x80) {
            // Up to four continuation bytes are skipped as the rest of a character cut at the
            // front; a fifth rules out UTF-8.
            if (++begin > 4) return std::string();
        }
        int drops = 0;
        while (begin < end && !ValidUtf8(data + begin, end - begin)) {
            // Up to six bytes are trimmed from the end, with a new check after each. A cut
            // character consists of high bytes only, so an ASCII byte at the end means the fault
            // lies elsewhere and trimming cannot help.
            if (drops++ == 6) return std::string();
            if (data[end - 1] < 128) return std::string();
            --end;
        }
    }
    if (crlf + lfcr + lf + cr == 0) return std::string();
    struct Kind {
        size_t count;
        const char* text;
    } kinds[] = {{crlf, "\r\n"}, {lf, "\n"}, {lfcr, "\n\r"}, {cr, "\r"}};
    size_t total = crlf + lfcr + lf + cr;
    // The winner needs at least twice as many hits as all the others together: 4 CRLF against 2 LF
    // gives CRLF (4 / 2 >= 2), while 4 against 3 gives no answer (2 < 3).
    for (const Kind& k : kinds)
        if (k.count / 2 >= total - k.count) return k.text;
    return std::string();
}

int64_t ConvertNewlines(std::string& held, std::string& block, const std::string& from, const std::string& to)
{
    // Replaces "from" by "to" in held followed by block, and leaves the result in block. "from"
    // must not be empty: it would match at each position without moving i, and the loop would not
    // end.
    std::string data;
    data.reserve(held.size() + block.size());
    data += held;
    data += block;
    held.clear();
    std::string out;
    out.reserve(data.size() + data.size() / 8);
    size_t i = 0;
    while (i < data.size()) {
        size_t left = data.size() - i;
        if (left >= from.size() && data.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else if (left < from.size() && from.compare(0, left, data, i, left) == 0) {
            // The data ends in the first part of a line ending, whose rest may open the next
            // block. With "\r\n" to "\n", the input "a\r\nb\r" gives "a\nb" and keeps "\r" in
            // held.
            held.assign(data, i, left);
            break;
        } else {
            out += data[i++];
        }
    }
    // Held bytes count as present, because the next call counts them in its own input. For the
    // example above the change is 3 + 1 - 5 = -1, the one "\r" removed.
    int64_t change = static_cast<int64_t>(out.size() + held.size()) - static_cast<int64_t>(data.size());
    block.swap(out);
    return change;
}

bool FileTimeToSftpTime(const FILETIME& ft, int64_t& seconds, uint32_t& nanoseconds)
{
    // A zero FILETIME is taken as "no time" and not as a date in 1601.
    if (FileTimeToU64(ft) == 0) return false;
    FileTimeToUnix(ft, seconds, nanoseconds);
    // Cut to whole milliseconds, as in SftpTimeToFileTime, so both directions keep the same
    // precision: 123456700 becomes 123000000.
    nanoseconds = nanoseconds / 1000000 * 1000000;
    return true;
}

bool SftpTimeToFileTime(int64_t seconds, uint32_t nanoseconds, FILETIME& ft)
{
    // FILETIME begins in 1601.
    if (seconds < -11644473600LL || nanoseconds >= 1000000000u) return false;
    ft = FileTimeFromUnix(seconds, nanoseconds / 1000000 * 1000000);
    return true;
}

// ---------------------------------------------------------------------------
// Read cache and resume check

ResponseEvent ReadCache::RequestRead(uint64_t offset, uint32_t length)
{
    // Only an exact match of offset and length is reused, not a pending read that merely covers
    // the range. The entry stays in m_pending, so the same reply can serve again until the queue
    // is popped or cleared.
    for (const Entry& e : m_pending)
        if (e.offset == offset && e.length == length) return e.event;
    return PostRead(offset, length);
}

ResponseEvent ReadCache::PostRead(uint64_t offset, uint32_t length)
{
    ResponseEvent ev;
    // The read goes to the handle last given to SetHandle, so that call must come first. Entries
    // keep the order of posting, which Download relies on when it takes the oldest from the front.
    m_manager.PostRead(m_handle, offset, length, ev);
    m_pending.push_back(Entry{ev, offset, length});
    return ev;
}

namespace {

// A DATA reply longer than its READ asked for: the session cannot be
// trusted any further.
[[noreturn]] void OverlongData(SftpcManager3& manager)
{
    // Closes the session before throwing. The exception is a plain SftpStatus, which Resume and
    // Download catch and turn into a Failure with the code they use for remote reads.
    manager.MarkClosedAndFailAll();
    manager.RequestClose();
    throw SftpStatus(SSH_FX_BAD_MESSAGE, u"DATA reply longer than requested");
}

// The remote bytes of a region, through the cache.
std::string RemoteRegion(ReadCache& cache, SftpcManager3& manager, const AbortParam& abort, uint64_t offset,
                         uint32_t length)
{
    ResponseEvent ev = cache.RequestRead(offset, length);
    manager.WaitForResponse(ev, abort);
    auto r = ev.GetResponse();
    if (auto* s = dynamic_cast<StatusResponse*>(r.get())) {
        // End of file before the region: the file is shorter than reported.
        if (s->code == SSH_FX_EOF) return std::string();
        throw SftpStatus(*s);
    }
    auto* d = dynamic_cast<DataResponse*>(r.get());
    if (!d) throw SftpStatus(SSH_FX_BAD_MESSAGE);
    if (d->data.size() > length) OverlongData(manager);
    return d->data;
}

std::string LocalRegion(HANDLE h, uint64_t offset, uint32_t length)
{
    // Reads on until length bytes are there or the file ends, so a shorter result means end of
    // file and not one short read. The file position is left behind the region, and a caller that
    // goes on reading in sequence must seek first.
    DWORD error = 0;
    if (!detail::FileSeek(h, static_cast<int64_t>(offset), FILE_BEGIN, nullptr, error)) throw LocalReadError{error};
    std::string out(length, '\0');
    size_t got = 0;
    while (got < length) {
        DWORD done = 0;
        if (!detail::FileRead(h, &out[got], static_cast<DWORD>(length - got), done, error)) throw LocalReadError{error};
        if (done == 0) break;
        got += done;
    }
    out.resize(got);
    return out;
}

}  // namespace

uint32_t CheckResume(ReadCache& cache, SftpcManager3& manager, const AbortParam& abort, bool upload, LocalSide& local,
                     RemoteSide& remote, bool skipVerification)
{
    // partial is what the target already holds: the remote size for an upload, the local size for
    // a download. The tests on sizes and line endings come first and need no open file; bytes are
    // compared last, and skipVerification leaves that part out.
    SftpcManager3::ThrowIfAborted(abort);
    uint64_t partial = upload ? remote.size : local.size;
    // Must precede the other tests: with an empty target there is nothing to continue, so text
    // mode and conversion are no obstacle.
    if (partial == 0) return kResumeAvailable;
    if (remote.textOpen) return kResumeTextOpen;
    if (upload ? remote.size > local.size : local.size > remote.size) return kResumeTargetLarger;
    // Converted text has other offsets than its source, so the size of the target would not tell
    // where to go on in the source.
    if (local.newline != remote.newline) return kResumeNeedsConversion;
    if (skipVerification) return kResumeAvailable;

    struct Region {
        uint64_t offset;
        uint32_t length;
    };
    // Below 2000 bytes the whole partial file is compared, from there on its first and last 1000
    // bytes. A size of 1500 gives (0, 1000) and (1000, 500); 5000 gives (0, 1000) and (4000,
    // 1000).
    std::vector<Region> regions;
    if (partial <= 1000) {
        regions.push_back({0, static_cast<uint32_t>(partial)});
    } else if (partial < 2000) {
        regions.push_back({0, 1000});
        regions.push_back({1000, static_cast<uint32_t>(partial - 1000)});
    } else {
        regions.push_back({0, 1000});
        regions.push_back({partial - 1000, 1000});
    }
    uint32_t result = kResumeAvailable;
    for (const Region& r : regions) {
        std::string there = RemoteRegion(cache, manager, abort, r.offset, r.length);
        std::string here = LocalRegion(local.handle, r.offset, r.length);
        // A short region on either side counts as a difference. This also covers the empty string
        // that RemoteRegion returns at end of file.
        if (there.size() != r.length || here.size() != r.length || there != here) {
            result = kResumeDiffers;
            break;
        }
    }
    DWORD error = 0;
    // LocalRegion has moved the file position. Both transfer loops seek again if they continue
    // from an offset other than 0.
    detail::FileSeek(local.handle, 0, FILE_BEGIN, nullptr, error);
    return result;
}

// ---------------------------------------------------------------------------
// Transfers

namespace {

using Failure = TransferInterface::FailureInfo;

ucs2string Widen(const char* text) { return ucs2string(plib::TString(std::string(text ? text : "")).ToU16()); }

bool NativePath(const ucs2string& path, std::string& out, DWORD& error) { return detail::NativePath(path, out, error); }

// The local file of a transfer, closed on every way out.
struct LocalFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~LocalFile() { Close(); }
    void Close()
    {
        if (handle != INVALID_HANDLE_VALUE) ::close(handle);
        handle = INVALID_HANDLE_VALUE;
    }
};

// Opens (disposition as CreateFile) or gives the system error number.
bool OpenLocal(const ucs2string& path, DWORD access, DWORD disposition, LocalFile& file, DWORD& error)
{
    std::string native;
    // Closes a file left from an earlier attempt, whose handle would be lost when the new one is
    // stored.
    file.Close();
    if (!NativePath(path, native, error)) return false;
    file.handle = detail::FileOpen(native, access, disposition, WWLib::FILE_ATTRIBUTE_NORMAL, error);
    return file.handle != INVALID_HANDLE_VALUE;
}

ucs2string ParentOf(const ucs2string& path)
{
    // "/a/b.txt" gives "/a"; "b.txt" and "/b.txt" both give an empty string.
    size_t slash = path.rfind(u'/');
    return slash == ucs2string::npos ? ucs2string() : ucs2string(path.substr(0, slash));
}

BlockSizing SizingOf(const TransferParamBase& p)
{
    BlockSizing s;
    s.targetReplyMs = p.targetReplyTimeMs;
    s.extraRequestsInFlight = p.pipelineDepth;
    s.minBlockSize = p.minBlockSize;
    s.maxBlockSize = p.maxBlockSize;
    s.firstBlockSize = p.initialBlockSize;
    return s;
}

class Timer {
public:
    void Start() { m_start = std::chrono::steady_clock::now(); }
    uint32_t Ms() const
    {
        // The steady clock is not disturbed when the system time is changed. The 32-bit count of
        // milliseconds wraps after about 49 days.
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count());
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

bool IsConnectionStatus(uint32_t code) { return code == SSH_FX_NO_CONNECTION || code == SSH_FX_CONNECTION_LOST; }

// Opens a remote file through an auto event (which then holds the handle).
std::string OpenRemote(SftpcManager3& m, const TransferInterface::BasicInfo& info, const AbortParam& abort,
                       const ucs2string& path, uint32_t pflags, AutoResponseEvent& ev)
{
    // A request that could not be posted, a status reply and a reply of another type all end as a
    // Failure with code 300. ev must outlive the use of the returned handle.
    if (!m.PostOpen(path, pflags, Attrs(SSH_FILEXFER_TYPE_REGULAR), ev))
        throw Failure::FromStatus(info, 300, SftpStatus(SSH_FX_OP_UNSUPPORTED));
    m.WaitForResponse(ev, abort);
    auto r = ev.GetResponse();
    if (auto* s = dynamic_cast<StatusResponse*>(r.get())) throw Failure::FromStatus(info, 300, *s);
    auto* h = dynamic_cast<HandleResponse*>(r.get());
    if (!h) throw Failure::FromStatus(info, 300, SftpStatus(SSH_FX_BAD_MESSAGE));
    return h->handle;
}

// Stats a remote path: false when it is absent.
bool StatRemote(SftpcManager3& m, const AbortParam& abort, const ucs2string& path, uint32_t flags, Attrs& out,
                SftpStatus& failure)
{
    // There are three ways out: true with out filled, false for the two "absent" codes, and an
    // exception for the rest, with the same status left in failure.
    ResponseEvent ev;
    if (!m.PostStat(path, flags, ev)) {
        failure = SftpStatus(SSH_FX_OP_UNSUPPORTED);
        throw failure;
    }
    m.WaitForResponse(ev, abort);
    auto r = ev.GetResponse();
    if (auto* s = dynamic_cast<StatusResponse*>(r.get())) {
        if (s->code == SSH_FX_NO_SUCH_FILE || s->code == SSH_FX_NO_SUCH_PATH) return false;
        failure = *s;
        throw failure;
    }
    auto* a = dynamic_cast<AttrsResponse*>(r.get());
    if (!a) {
        failure = SftpStatus(SSH_FX_BAD_MESSAGE);
        throw failure;
    }
    out = a->attrs;
    return true;
}

// What both directions share from start to end.
struct TransferRun {
    TransferRun(SftpcManager3& manager, const TransferParam& p, TransferInterface& iface)
        : m(manager), param(p), ti(iface), info(param, manager), cache(manager), progress(param, manager)
    {
    }

    SftpcManager3& m;
    // The run's own copy, from which info and progress are built. Members are initialised in the
    // order of declaration, so it must stay above those two.
    TransferParam param;
    TransferInterface& ti;
    TransferInterface::BasicInfo info;
    ReadCache cache;
    LocalFile local;
    std::unique_ptr<AutoResponseEvent> remoteEvent;
    LocalSide localSide;
    RemoteSide remoteSide;
    TransferInterface::ProgressInfo progress;
    Timer timer;
    std::string held;  // conversion bytes waiting for the next block
    // True when the local and remote line endings differ; both directions set it before they open
    // the target.
    bool convert = false;

    bool Upload() const { return param.direction == kTransferUpload; }
    uint32_t Mode() const { return param.transferMode; }

    void Notify()
    {
        progress.lineEndingsConverted = convert;
        // Keeps the total from falling behind the position. A download of unknown size starts with
        // a total of 0, which then grows with the data.
        if (progress.position > progress.expectedTotal) progress.expectedTotal = progress.position;
        if (!ti.OnProgress(progress)) throw SftpcManager3::Abort();
    }
    void Created(const ucs2string& path, bool file)
    {
        if (!ti.OnDestinationCreated(TransferInterface::DestinationInfo(info, path, file))) throw SftpcManager3::Abort();
    }
    void AdjustTotal(int64_t change)
    {
        // Conversion can shrink the data, so the sum is signed and is stopped at 0; cast to
        // unsigned, a negative total would become a huge one.
        int64_t total = static_cast<int64_t>(progress.expectedTotal) + change;
        progress.expectedTotal = total < 0 ? 0 : static_cast<uint64_t>(total);
    }

    // Resume check with its failure codes.
    void Resume(bool skip)
    {
        // Turns an answer other than kResumeAvailable into a Failure. With skip set, only sizes
        // and line endings are judged, which works before the target is open; without it, both
        // handles must be set if the target holds bytes.
        uint32_t result;
        try {
            result = CheckResume(cache, m, param, Upload(), localSide, remoteSide, skip);
        } catch (const LocalReadError& e) {
            throw Failure::FromNumber(info, 101, e.error);
        } catch (const SftpStatus& s) {
            throw Failure::FromStatus(info, 301, s);
        }
        if (result != kResumeAvailable) throw Failure::FromText(info, 1, ResumeResultText(result));
    }

    // A resume failure that overwriting may replace: asks the interface.
    bool FallBackToOverwrite(const Failure& f)
    {
        // After a lost connection an overwrite cannot work either, so the caller gets false and
        // throws the failure on. On true the caller must drop what it opened and start anew.
        if (!param.overwrite || (f.hasSftpStatus && IsConnectionStatus(f.sftpStatusCode))) return false;
        if (!ti.OnFailure(f)) throw SftpcManager3::Abort();
        return true;
    }

    void OpenLocalTarget();
    void OpenRemoteTarget();
    void Download();
    void Upload_();
    void SetLocalFileTimes(const Attrs& attrs);
    void SetRemoteFileTimes();
};

void TransferRun::OpenLocalTarget()
{
    // On return the file is open and localSide.size is the offset at which Download goes on, which
    // is 0 for a new or truncated file.
    DWORD error = 0;
    const ucs2string& path = param.localPath;
    // With neither option set, CREATE_NEW makes an existing file an error, so nothing is replaced.
    // With overwrite alone the code goes straight to CREATE_ALWAYS below.
    if (!param.resume && !param.overwrite) {
        if (!OpenLocal(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, local, error))
            throw Failure::FromNumber(info, 100, error);
        Created(path, true);
        localSide.size = 0;
    } else {
        bool opened = false;
        if (param.resume) {
            try {
                std::string native;
                FileAttributeData data;
                bool present = true;
                if (!NativePath(path, native, error)) throw Failure::FromNumber(info, 120, error);
                if (!detail::StatPath(native, data, error)) {
                    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
                        throw Failure::FromNumber(info, 120, error);
                    present = false;
                }
                localSide.size = present ? data.size : 0;
                // The first check runs before the file is opened and refuses a hopeless resume
                // early. The second, after the open, compares the bytes through localSide.handle.
                Resume(true);
                // For a file that was absent, CREATE_NEW makes the open fail if someone else has
                // created it since the check, so its content is not mistaken for an empty target.
                if (!OpenLocal(path, GENERIC_READ | GENERIC_WRITE, present ? OPEN_ALWAYS : CREATE_NEW, local, error))
                    throw Failure::FromNumber(info, 100, error);
                opened = true;
                if (!present) Created(path, true);
                localSide.handle = local.handle;
                Resume(false);
            } catch (const Failure& f) {
                if (!FallBackToOverwrite(f)) throw;
                // The file may be open from the resume attempt, and it is closed before
                // CREATE_ALWAYS opens the same path again.
                local.Close();
                opened = false;
            }
        }
        if (!opened) {
            if (!OpenLocal(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, local, error))
                throw Failure::FromNumber(info, 100, error);
            Created(path, true);
            localSide.size = 0;
        }
    }
    localSide.handle = local.handle;
}

void TransferRun::Download()
{
    // The order counts: the remote size and line ending must be known before OpenLocalTarget,
    // because the resume check compares the local file with them.
    const uint32_t mode = Mode();
    uint32_t pflags = SSH_FXF_READ | (mode == 4 ? SSH_FXF_TEXT : 0);
    remoteEvent = std::make_unique<AutoResponseEvent>(m);
    remoteSide.handle = OpenRemote(m, info, param, param.remotePath, pflags, *remoteEvent);
    remoteSide.textOpen = (pflags & SSH_FXF_TEXT) && m.HasVersion4();
    // Must come before the sample below, which is the first read through the cache.
    cache.SetHandle(remoteSide.handle);

    // Size and modification time; without them the file is read all the same.
    Attrs attrs;
    bool haveAttrs = false;
    {
        ResponseEvent ev;
        if (m.PostFStat(remoteSide.handle, SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_MODIFYTIME, ev)) {
            m.WaitForResponse(ev, param);
            if (auto* a = dynamic_cast<AttrsResponse*>(ev.GetResponse().get())) {
                attrs = a->attrs;
                haveAttrs = true;
            }
        }
    }
    // An unknown size becomes 0. No sample is taken then, so modes that rely on one do not
    // convert, but the loop further down still reads until EOF.
    remoteSide.size = haveAttrs && attrs.hasSize ? attrs.size : 0;

    if (mode == 0 || mode == kTransferModeFolder) {
        remoteSide.newline.clear();
    } else if (mode == 4) {
        remoteSide.newline = m.GetNewline();
    } else {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(remoteSide.size, 1000));
        if (n) {
            ResponseEvent ev = cache.RequestRead(0, n);
            m.WaitForResponse(ev, param);
            auto r = ev.GetResponse();
            if (auto* s = dynamic_cast<StatusResponse*>(r.get())) throw Failure::FromStatus(info, 301, *s);
            auto* d = dynamic_cast<DataResponse*>(r.get());
            if (!d) throw Failure::FromStatus(info, 301, SftpStatus(SSH_FX_BAD_MESSAGE));
            if (d->data.size() > n) {
                try {
                    OverlongData(m);
                } catch (const SftpStatus& s) {
                    throw Failure::FromStatus(info, 301, s);
                }
            }
            remoteSide.newline =
                DetectNewline(reinterpret_cast<const unsigned char*>(d->data.data()), d->data.size());
        }
    }
    // A download writes "\n" as soon as a remote line ending is known. A remote "\r\n" therefore
    // turns conversion on, while a remote "\n" leaves the data as it is.
    localSide.newline = !remoteSide.newline.empty() && mode != 0 && mode != kTransferModeFolder ? "\n" : "";
    convert = localSide.newline != remoteSide.newline;

    OpenLocalTarget();
    // One offset serves both files, even with conversion: CheckResume refuses a target that holds
    // bytes when the line endings differ, so the offset is then 0.
    const uint64_t resumeOffset = localSide.size;

    // A READ cached at the resume offset (the line-ending sample of a
    // download from the start) becomes the first request; others go.
    std::deque<ReadCache::Entry>& pending = cache.Pending();
    uint64_t nextOffset = resumeOffset;
    if (!pending.empty() && pending.front().offset == resumeOffset) {
        ReadCache::Entry first = pending.front();
        pending.clear();
        pending.push_back(first);
        // After a sample of (0, 1000) the next request starts at 1000, so the sampled bytes are
        // not fetched twice.
        nextOffset = resumeOffset + first.length;
    } else {
        pending.clear();
    }

    progress.position = resumeOffset;
    progress.expectedTotal = remoteSide.size;
    Notify();
    DWORD error = 0;
    if (resumeOffset != 0 && !detail::FileSeek(local.handle, static_cast<int64_t>(resumeOffset), FILE_BEGIN, nullptr, error))
        throw Failure::FromNumber(info, 102, error);
    timer.Start();

    const BlockSizing sizing = SizingOf(param);
    // std::clamp requires a lower bound that is not above the upper one; the min and max calls
    // ensure this even if minBlockSize exceeds maxBlockSize.
    uint32_t blockSize = std::clamp(param.initialBlockSize, std::min(param.minBlockSize, param.maxBlockSize),
                                    std::max(param.minBlockSize, param.maxBlockSize));
    uint32_t replies = 0;
    for (;;) {
        SftpcManager3::ThrowIfAborted(param);
        // Text mode too: every request asks for its own offset.
        while (pending.size() <= param.pipelineDepth) {
            // RequestRead appends to the same deque that the loop condition measures, so each call
            // brings the loop nearer its end, with pipelineDepth + 1 reads queued.
            cache.RequestRead(nextOffset, blockSize);
            nextOffset += blockSize;
        }
        ReadCache::Entry& oldest = pending.front();
        Timer wait;
        m.WaitForResponse(oldest.event, param);
        uint32_t waited = wait.Ms();
        // The first pipelineDepth + 1 replies do not change the block size, since their requests
        // went out before any wait was measured. With a depth of 4 the sixth reply is the first to
        // count.
        if (++replies > static_cast<uint32_t>(param.pipelineDepth) + 1u)
            blockSize = AdaptBlockSize(blockSize, waited, sizing, oldest.length);

        auto r = oldest.event.GetResponse();
        if (auto* s = dynamic_cast<StatusResponse*>(r.get())) {
            if (s->code != SSH_FX_EOF) throw Failure::FromStatus(info, 301, *s);
            // At the end of the file, held is the start of a line ending that was never completed,
            // such as a final "\r", and it is written unchanged.
            if (!held.empty()) {
                DWORD done = 0;
                if (!detail::FileWrite(local.handle, held.data(), static_cast<DWORD>(held.size()), done, error))
                    throw Failure::FromNumber(info, 102, error);
                progress.position += held.size();
                held.clear();
            }
            pending.clear();
            progress.endReached = true;
            progress.timerMs = timer.Ms();
            Notify();
            break;
        }
        auto* d = dynamic_cast<DataResponse*>(r.get());
        if (!d) throw Failure::FromStatus(info, 301, SftpStatus(SSH_FX_BAD_MESSAGE));
        if (d->data.size() > oldest.length) {
            try {
                OverlongData(m);
            } catch (const SftpStatus& s) {
                throw Failure::FromStatus(info, 301, s);
            }
        }
        const uint64_t received = d->data.size();
        // Blocks are written one after the other, so no gap may arise. If 32768 bytes were asked
        // for at offset 0 and 1000 came, the later requests are dropped and nextOffset goes back
        // to 1000.
        if (received != oldest.length) {
            // A short reply: what was asked beyond it is asked again.
            while (pending.size() > 1) pending.pop_back();
            nextOffset = oldest.offset + received;
        }
        // Counts the bytes received from the server, while position counts those written locally;
        // with conversion the two drift apart.
        progress.bytesMoved += received;
        std::string converted;
        const std::string* block = &d->data;
        if (convert) {
            converted = d->data;
            // expectedTotal starts as the remote size and moves towards the size of the converted
            // local file block by block.
            AdjustTotal(ConvertNewlines(held, converted, remoteSide.newline, localSide.newline));
            block = &converted;
        }
        size_t written = 0;
        // One write may take less than it was given, so the rest is offered again.
        while (written < block->size()) {
            DWORD done = 0;
            if (!detail::FileWrite(local.handle, block->data() + written, static_cast<DWORD>(block->size() - written), done,
                                   error))
                throw Failure::FromNumber(info, 102, error);
            written += done;
        }
        progress.position += block->size();
        progress.timerMs = timer.Ms();
        // oldest refers into this deque and must not be used after the pop.
        pending.pop_front();
        Notify();
    }
    // Comes after the last write, because writing sets the modification time anew.
    if (haveAttrs) SetLocalFileTimes(attrs);
}

void TransferRun::SetLocalFileTimes(const Attrs& attrs)
{
    // The content is complete by now, so a missing time is reported as a failure that is not
    // fatal.
    if (!attrs.hasModifyTime)
        throw [&] {
            Failure f = Failure::FromText(info, 400, u"The remote attributes carry no modification time.");
            f.fatal = false;
            return f;
        }();
    FILETIME write;
    if (!SftpTimeToFileTime(attrs.modifyTime, attrs.hasSubsecondTimes ? attrs.modifyTimeNs : 0, write))
        throw Failure::FromText(info, 201, u"Converting to native time format failed.");
    FILETIME created, accessed, old;
    DWORD error = 0;
    // The present times are read first so that creation and access time can be passed back
    // unchanged; only the write time is replaced.
    if (!detail::FileGetTimes(local.handle, &created, &accessed, &old, error)) throw Failure::FromNumber(info, 200, error);
    if (!detail::FileSetTimes(local.handle, created, accessed, write, error)) throw Failure::FromNumber(info, 201, error);
}

void TransferRun::OpenRemoteTarget()
{
    // The counterpart of OpenLocalTarget: remoteSide.size becomes the offset at which Upload_ goes
    // on. The local size, handle and line ending must be set before, since the resume check uses
    // them.
    const uint32_t mode = Mode();
    uint32_t pflags = SSH_FXF_WRITE | SSH_FXF_CREAT;
    // Mode 2 asks for text mode only if the sample showed a line ending; without one the file is
    // opened as binary and can still be resumed.
    if (mode == 4 || (mode == 2 && !localSide.newline.empty())) pflags |= SSH_FXF_TEXT;
    remoteSide.textOpen = (pflags & SSH_FXF_TEXT) && m.HasVersion4();
    const ucs2string& path = param.remotePath;
    remoteEvent = std::make_unique<AutoResponseEvent>(m);

    if (!param.resume && !param.overwrite) {
        // SSH_FXF_EXCL makes the open fail if the file exists, so Created reports only files that
        // are really new.
        remoteSide.handle = OpenRemote(m, info, param, path, pflags | SSH_FXF_EXCL, *remoteEvent);
        Created(path, true);
        remoteSide.size = 0;
        return;
    }
    bool opened = false;
    if (param.resume) {
        try {
            Attrs attrs;
            SftpStatus failure;
            bool present;
            try {
                present = StatRemote(m, param, path, SSH_FILEXFER_ATTR_SIZE, attrs, failure);
            } catch (const SftpStatus& s) {
                throw Failure::FromStatus(info, 320, s);
            }
            if (present && !attrs.hasSize) throw Failure::FromText(info, 320, ucs2string());
            remoteSide.size = present ? attrs.size : 0;
            Resume(true);
            // An existing file is opened for reading as well, because the second check reads it
            // back. For an absent one SSH_FXF_EXCL catches a file that has appeared since the
            // stat.
            remoteSide.handle =
                OpenRemote(m, info, param, path, pflags | (present ? SSH_FXF_READ : SSH_FXF_EXCL), *remoteEvent);
            cache.SetHandle(remoteSide.handle);
            opened = true;
            if (!present) Created(path, true);
            Resume(false);
        } catch (const Failure& f) {
            if (!FallBackToOverwrite(f)) throw;
            // The cached reads belong to the handle that is given up, so their replies must not be
            // taken for the new file's content.
            cache.Clear();
            remoteEvent = std::make_unique<AutoResponseEvent>(m);  // the old one closes its handle
            opened = false;
        }
    }
    if (!opened) {
        remoteSide.handle = OpenRemote(m, info, param, path, pflags | SSH_FXF_TRUNC, *remoteEvent);
        Created(path, true);
        remoteSide.size = 0;
    }
}

void TransferRun::Upload_()
{
    // The local file is opened and sampled before the remote one, because its line ending decides
    // the open flags and its size is needed for the resume check.
    const uint32_t mode = Mode();
    DWORD error = 0;
    if (!OpenLocal(param.localPath, GENERIC_READ, OPEN_EXISTING, local, error)) throw Failure::FromNumber(info, 100, error);
    localSide.handle = local.handle;
    if (!detail::FileSize(local.handle, localSide.size, error)) throw Failure::FromNumber(info, 120, error);

    if (mode == 0 || mode == kTransferModeFolder) {
        localSide.newline.clear();
    } else if (mode == 4) {
        localSide.newline = "\n";
    } else {
        std::string sample;
        try {
            sample = LocalRegion(local.handle, 0, static_cast<uint32_t>(std::min<uint64_t>(localSide.size, 1000)));
        } catch (const LocalReadError& e) {
            throw Failure::FromNumber(info, 101, e.error);
        }
        detail::FileSeek(local.handle, 0, FILE_BEGIN, nullptr, error);
        std::string found = DetectNewline(reinterpret_cast<const unsigned char*>(sample.data()), sample.size());
        // For an upload only plain "\n" text can be converted; a file with "\r\n" goes out byte
        // for byte.
        localSide.newline = found == "\n" ? found : "";
    }
    // In mode 1 both sides become "\n", so nothing is converted. In modes 2 and 4 a server newline
    // of "\r\n" turns conversion on.
    if (!localSide.newline.empty()) {
        if (mode == 1)
            remoteSide.newline = "\n";
        else if (mode == 2 || mode == 4)
            remoteSide.newline = m.GetNewline();
    }
    convert = localSide.newline != remoteSide.newline;

    OpenRemoteTarget();
    const uint64_t resumeOffset = remoteSide.size;
    // From here on the remote file is only written, so the reads left from the resume check are
    // dropped.
    cache.Clear();

    progress.position = resumeOffset;
    progress.expectedTotal = localSide.size;
    Notify();
    if (resumeOffset != 0 && !detail::FileSeek(local.handle, static_cast<int64_t>(resumeOffset), FILE_BEGIN, nullptr, error))
        throw Failure::FromNumber(info, 101, error);
    timer.Start();

    struct Write {
        ResponseEvent event;
        uint64_t offset;
        // The length after conversion, so the progress position counts bytes of the remote file.
        uint32_t length;
    };
    std::deque<Write> pending;
    const BlockSizing sizing = SizingOf(param);
    uint32_t blockSize = std::clamp(param.initialBlockSize, std::min(param.minBlockSize, param.maxBlockSize),
                                    std::max(param.minBlockSize, param.maxBlockSize));
    uint64_t offset = resumeOffset;
    bool atEnd = false;
    uint32_t replies = 0;
    std::string block;
    // Each round fills the queue and then awaits one reply. It goes on after the local file has
    // ended, until the last write is confirmed.
    while (!atEnd || !pending.empty()) {
        SftpcManager3::ThrowIfAborted(param);
        while (!atEnd && pending.size() <= param.pipelineDepth) {
            // Needed in each round: the block size may have changed, and the previous round cut
            // the string to what it sent.
            block.resize(blockSize);
            DWORD done = 0;
            if (!detail::FileRead(local.handle, &block[0], blockSize, done, error))
                throw Failure::FromNumber(info, 101, error);
            block.resize(done);
            if (done == 0) {
                atEnd = true;
                block.swap(held);  // the held conversion bytes are the last block
                held.clear();
                if (block.empty()) break;
            } else if (convert) {
                AdjustTotal(ConvertNewlines(held, block, localSide.newline, remoteSide.newline));
                if (block.empty()) continue;
            }
            ResponseEvent ev;
            m.PostWrite(remoteSide.handle, offset, block, ev);
            pending.push_back(Write{ev, offset, static_cast<uint32_t>(block.size())});
            // Advances by the converted length: 1000 bytes with 20 line ends changed from "\n" to
            // "\r\n" go out as 1020, and the next write starts 1020 further on.
            offset += block.size();
        }
        if (!pending.empty()) {
            Write& oldest = pending.front();
            Timer wait;
            m.WaitForResponse(oldest.event, param);
            uint32_t waited = wait.Ms();
            if (++replies > static_cast<uint32_t>(param.pipelineDepth) + 1u)
                blockSize = AdaptBlockSize(blockSize, waited, sizing, oldest.length);
            auto r = oldest.event.GetResponse();
            auto* s = dynamic_cast<StatusResponse*>(r.get());
            // A reply that is no status counts as a bad message and so as a failed write.
            SftpStatus status = s ? SftpStatus(*s) : SftpStatus(SSH_FX_BAD_MESSAGE);
            if (status.code != SSH_FX_OK) {
                // Later blocks may have been written although this one failed, which would leave a
                // gap, and a resume takes the remote size as the amount already sent. If the write
                // at 32768 fails, the size is set to 32768, up to which all writes were confirmed.
                if (!remoteSide.textOpen) {
                    // Cut the remote file back to what was confirmed.
                    Attrs cut(SSH_FILEXFER_TYPE_REGULAR);
                    cut.hasSize = true;
                    cut.size = oldest.offset;
                    ResponseEvent ignored;
                    m.PostFSetStat(remoteSide.handle, cut, ignored);
                }
                throw Failure::FromStatus(info, 302, status);
            }
            progress.bytesMoved += oldest.length;
            progress.position += oldest.length;
            progress.timerMs = timer.Ms();
            pending.pop_front();
            if (atEnd && pending.empty()) {
                progress.endReached = true;
                // At the end the total is set to what was really sent, so position and total agree
                // even if the file changed in size while it was read.
                progress.expectedTotal = progress.position;
            }
            Notify();
        } else if (atEnd && !progress.endReached) {
            // Reached when there was nothing to send, as with an empty file: no write reply will
            // come that could report the end.
            progress.endReached = true;
            progress.timerMs = timer.Ms();
            Notify();
        }
    }
    if (!progress.endReached) {
        progress.endReached = true;
        progress.timerMs = timer.Ms();
        Notify();
    }
    SetRemoteFileTimes();
}

void TransferRun::SetRemoteFileTimes()
{
    // Runs after the last write was confirmed, because a later write would set the modification
    // time anew on the server.
    FILETIME created, accessed, written;
    DWORD error = 0;
    if (!detail::FileGetTimes(local.handle, &created, &accessed, &written, error))
        throw Failure::FromNumber(info, 200, error);
    SftpcManager3::ThrowIfAborted(param);
    int64_t seconds = 0;
    uint32_t ns = 0;
    if (!FileTimeToSftpTime(written, seconds, ns))
        throw [&] {
            Failure f = Failure::FromText(info, 401, u"Converting to SFTP time format failed.");
            f.fatal = false;
            return f;
        }();
    Attrs times(SSH_FILEXFER_TYPE_REGULAR);
    times.hasModifyTime = true;
    times.modifyTime = seconds;
    times.modifyTimeNs = ns;
    times.hasSubsecondTimes = m.HasVersion4();
    // Before version 4 the protocol sends access and modification time under one flag, so both
    // must be filled, and the modification time serves for both. Version 4 has separate fields,
    // and the access time is left out if the local file gives none.
    if (!m.HasVersion4()) {
        times.hasAccessTime = true;
        times.accessTime = seconds;
    } else {
        int64_t as = 0;
        uint32_t ans = 0;
        if (FileTimeToSftpTime(accessed, as, ans)) {
            times.hasAccessTime = true;
            times.accessTime = as;
            times.accessTimeNs = ans;
        }
    }
    ResponseEvent ev;
    if (!m.PostFSetStat(remoteSide.handle, times, ev))
        throw Failure::FromStatus(info, 401, SftpStatus(SSH_FX_OP_UNSUPPORTED));
    m.WaitForResponse(ev, param);
    auto* s = dynamic_cast<StatusResponse*>(ev.GetResponse().get());
    SftpStatus status = s ? SftpStatus(*s) : SftpStatus(SSH_FX_BAD_MESSAGE);
    if (status.code != SSH_FX_OK) throw Failure::FromStatus(info, 401, status);
}

}  // namespace

void SftpcManager3::Transfer(const TransferParam& param, TransferInterface& ti)
{
    // Failures do not reach the caller as exceptions: the interface hears of them through
    // OnFailure, and OnFinished closes the sequence whatever happened before.
    TransferRun run(*this, param, ti);
    bool aborted = false;
    try {
        // A refusal takes the same way out as a later abort, so OnFinished follows here too.
        if (!ti.OnStart(run.info)) throw Abort();
        ThrowIfAborted(run.param);
        const bool upload = run.Upload();
        const ucs2string& dest = upload ? run.param.remotePath : run.param.localPath;
        // In folder mode the destination itself is the folder to make; no file is opened, and the
        // end is reported at once.
        if (run.Mode() == kTransferModeFolder) {
            if (upload)
                MakeRemoteDirectories(dest, run.param, ti, run.info);
            else
                MakeLocalDirectories(dest, run.param, ti, run.info);
            run.progress.endReached = true;
            run.Notify();
        } else {
            // The last part of the path is the file itself, so only the folders above it are made.
            if (upload)
                MakeRemoteDirectories(ParentOf(dest), run.param, ti, run.info);
            else
                MakeLocalDirectories(ParentOf(dest), run.param, ti, run.info);
            if (upload)
                run.Upload_();
            else
                run.Download();
        }
    } catch (const Abort&) {
        aborted = true;
    } catch (const Failure& f) {
        try {
            // An answer of false marks the transfer as aborted; an exception from the callback is
            // swallowed and leaves the flag as it was.
            if (!ti.OnFailure(f)) aborted = true;
        } catch (...) {
        }
    } catch (const std::exception& e) {
        try {
            if (!ti.OnFailure(Failure::FromText(run.info, 0, Widen(e.what())))) aborted = true;
        } catch (...) {
        }
    } catch (...) {
        try {
            if (!ti.OnFailure(Failure::FromText(run.info, 0, ucs2string()))) aborted = true;
        } catch (...) {
        }
    }
    // The local file is closed and the remote handle given up before OnFinished, so the callback
    // can already move or open the local file.
    run.local.Close();
    run.cache.Clear();
    run.remoteEvent.reset();
    TransferInterface::FinishInfo finish(run.param, *this);
    finish.aborted = aborted;
    finish.bytesMoved = run.progress.bytesMoved;
    finish.timerMs = run.timer.Ms();
    finish.lineEndingsConverted = run.convert;
    try {
        ti.OnFinished(finish);
    } catch (...) {
    }
}

std::vector<uint32_t> SftpcManager3::SupportedTransferModes() const
{
    // Modes 2 and 4 can ask for SSH_FXF_TEXT, which this code counts only with version 4, so they
    // are offered only there.
    if (HasVersion4()) return {0, 4, 1, 2};
    return {0, 1};
}

uint32_t SftpcManager3::DefaultTransferMode() const
{
    // Chooses between 0, which leaves the bytes alone, and 2, which converts detected text.
    // Without version 4 mode 2 is not supported, so the answer is 0 before the server's name is
    // looked at.
    if (!HasVersion4()) return 0;
    std::string id = GetServerIdentification();
    for (char& c : id)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (id.find("winsshd") != std::string::npos) return 0;
    bool windows = id.find("windows") != std::string::npos;
    // "x-windows" contains "windows", so it needs its own test: an identification with "x-windows"
    // gives 2, one with just "windows" gives 0.
    bool xwindows = id.find("x-windows") != std::string::npos || id.find("xwindows") != std::string::npos;
    if (windows && !xwindows) return 0;
    return 2;
}

}  // namespace SFTP
