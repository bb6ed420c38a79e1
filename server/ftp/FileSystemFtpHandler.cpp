#include "server/ftp/FileSystemFtpHandler.h"

#include <emmintrin.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "server/ftp/FtpPlatform.h"

namespace Ftp {

namespace {

constexpr int32_t kErrorFileNotFound = 2;
constexpr int32_t kErrorPathNotFound = 3;
constexpr int32_t kErrorAccessDenied = 5;
constexpr int32_t kErrorSharingViolation = 32;
constexpr int32_t kErrorInvalidName = 123;

// The UTF-8 form of a path (as ToNarrow), kept per thread for the last path
// asked: the calls of one request (its lookup, then its download) name the
// same file. Valid until the thread's next call.
const std::string& Native(const plib::TString& path) {
    struct CLast {
        std::u16string text;
        std::string native;
    };
    thread_local CLast last;
    const std::u16string& text = path.ToU16();
    if (!plib::SameUnits(text, last.text)) {
        const std::u16string_view view = path.View();
        if (view.empty() || !plib::EncodeUtf8(view.data(), view.size(), last.native)) last.native.clear();
        last.text = text;
    }
    return last.native;
}

// Names and paths come from clients: they must not be able to forge log lines.
plib::TString Esc(const plib::TString& text) { return plib::LogEscape(text); }

// Esc(user) + middle + Esc(path) in one string, for the lines every
// transfer logs: names with nothing to escape (nearly all) are not copied.
// A connection's downloads log the same line again and again (every HTTP
// request of a file): the thread's last line is logged again while its
// parts are the same (the text stays until the thread's next call).
const plib::TString& UserPathLine(const plib::TString& user, std::u16string_view middle, const plib::TString& path) {
    thread_local plib::CRepeatedText last;
    return last.Get({user.ToU16(), middle, path.ToU16()}, [&] {
        if (!plib::IsLogPlain(user.ToU16()) || !plib::IsLogPlain(path.ToU16()))
            return Esc(user) + plib::TString(middle) + Esc(path);
        return plib::JoinText({user.ToU16(), middle, path.ToU16()});
    });
}

// A name with a line break would end its line of a listing early and forge
// the lines after it: it is left out.
void LogUnlistedName(const plib::TString& folder, const char* name) {
    plib::TString text = plib::TString::FromUtf8(name);
    if (text.IsEmpty()) text = plib::TString(std::string(name));
    Log(LOG_ERROR, u"Left out of the listing of " + Esc(folder) + u": " + Esc(text) +
                       u" (a name with a line break cannot be listed)");
}

bool ParentExists(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return true;  // relative to the current folder
    std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    struct stat st;
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ENOENT means "file not found" when the folder exists, else "path not found".
int FileErrno(int err, const std::string& path) {
    if (err == ENOENT && !ParentExists(path)) return ENOTDIR;
    return err;
}

// Opens a file of a transfer, refusing what is not a regular file with
// EACCES (EISDIR for a folder). The open itself never waits: a pipe's
// open waits for its other end and a device's may hang, and a session's
// thread stuck there answers nothing, stop included. Its measure into st.
int OpenRegularFile(const std::string& native, int flags, mode_t mode, struct stat& st) {
    int fd = ::open(native.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        // A pipe without a reader, or a socket, refuses a writer.
        if (errno == ENXIO || errno == EOPNOTSUPP) errno = EACCES;
        return -1;
    }
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    else if (!S_ISREG(st.st_mode))
        err = EACCES;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int OpenRegularFile(const std::string& native, int flags, mode_t mode = 0) {
    struct stat st;
    return OpenRegularFile(native, flags, mode, st);
}

void CopyName(WIN32_FIND_DATAW& fd, std::u16string_view name) {
    size_t n = std::min<size_t>(name.size(), 259);
    std::memcpy(fd.cFileName, name.data(), n * sizeof(char16_t));
    fd.cFileName[n] = 0;
}

void FillFromStat(WIN32_FIND_DATAW& fd, const struct stat& st, std::u16string_view name) {
    fd = WIN32_FIND_DATAW{};
    if (S_ISDIR(st.st_mode)) {
        fd.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
        fd.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
        uint64_t size = static_cast<uint64_t>(st.st_size);
        fd.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
        fd.nFileSizeLow = static_cast<uint32_t>(size);
    }
    if ((st.st_mode & 0222) == 0) fd.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    fd.ftCreationTime = plib::TimespecToFileTime(st.st_ctim);
    fd.ftLastAccessTime = plib::TimespecToFileTime(st.st_atim);
    fd.ftLastWriteTime = plib::TimespecToFileTime(st.st_mtim);
    CopyName(fd, name);
}

class FdCloser {
public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    ~FdCloser() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int m_fd;
};

int RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // File systems without RENAME_NOREPLACE: a hard link never replaces a target.
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from.c_str(), to.c_str()) != 0) return errno;
        if (::unlink(from.c_str()) != 0) return errno;
        return 0;
    }
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The file of the transfer running on this thread, kept open from block to
// block (a transfer is one session record, on its connection's thread): a
// call at offset 0 opens it anew, later offsets use it. It is closed when
// the transfer ends, reaches its end or moves to another file.
struct COpenTransferFile {
    uint64_t SessionId = 0;
    std::string Path;
    bool Writable = false;
    int Fd = -1;
    // Opened by a download's opening call (count 0) and not used since: its
    // first block may read it, and Size is what the open measured.
    bool Opening = false;
    int64_t Size = -1;
    void Close() {
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
        Opening = false;
        Size = -1;
        SessionId = 0;
        Path.clear();
    }
    bool Matches(const CAuthenticationInfo& session, const std::string& path, bool writable) const {
        return Fd >= 0 && SessionId == session.SessionId && Writable == writable && Path == path;
    }
    void Keep(const CAuthenticationInfo& session, const std::string& path, bool writable, int fd) {
        Close();
        SessionId = session.SessionId;
        Path = path;
        Writable = writable;
        Fd = fd;
    }
    bool TakeOpening() {
        bool was = Opening;
        Opening = false;
        return was;
    }
    ~COpenTransferFile() { Close(); }
};

thread_local COpenTransferFile t_openFile;

// The file a lookup for a download just opened (GetOpenedFileInfo): the
// download's first call on this thread, a transfer session of its own,
// takes it instead of opening the path again. The next lookup or download
// start on the thread lets it go.
struct CLookedUpFile {
    const void* Handler = nullptr;
    plib::TString UserName, ServerName;
    std::string Path;
    int Fd = -1;
    int64_t Size = -1;
    void Close() {
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
        Handler = nullptr;
    }
    // The descriptor for a download of path by the session's user, or -1.
    int Take(const void* handler, const CAuthenticationInfo& session, const std::string& path, int64_t& size) {
        if (Fd < 0) return -1;
        int fd = -1;
        if (Handler == handler && Path == path && UserName == session.UserName && ServerName == session.ServerName) {
            fd = Fd;
            size = Size;
            Fd = -1;
        }
        Close();
        return fd;
    }
    ~CLookedUpFile() { Close(); }
};

thread_local CLookedUpFile t_lookedUp;

}  // namespace

CFileSystemFtpHandler::~CFileSystemFtpHandler() = default;

ErrorCode CFileSystemFtpHandler::MapError(int err) {
    int32_t winError = WinErrorFromErrno(err);
    if (winError == 0) return ErrorCode(ErrorCode::Complete);
    plib::TString text = ErrorText(winError);
    Log(LOG_ERROR, u"Error: " + text);
    int32_t code = ErrorCode::Error;
    switch (winError) {
    case kErrorFileNotFound: code = ErrorCode::FileNotFound; break;
    case kErrorPathNotFound:
    case kErrorInvalidName: code = ErrorCode::PathNotFound; break;
    case kErrorAccessDenied:
    case kErrorSharingViolation: code = ErrorCode::AccessDenied; break;
    default: break;
    }
    return ErrorCode(text, code);
}

ErrorCode CFileSystemFtpHandler::GetWelcomeMessage(CAuthenticationInfo&) {
    return ErrorCode(u"Welcome to the Wexa FTP server", ErrorCode::Complete);
}

ErrorCode CFileSystemFtpHandler::Login(CAuthenticationInfo&) { return ErrorCode(ErrorCode::AccessDenied); }

ErrorCode CFileSystemFtpHandler::ListFiles(CAuthenticationInfo& session, const plib::TString& path,
                                           std::vector<WIN32_FIND_DATAW>& entries) {
    return ListDirectory(session, path, entries, false);
}

ErrorCode CFileSystemFtpHandler::ListDirectory(CAuthenticationInfo& session, const plib::TString& path,
                                               std::vector<WIN32_FIND_DATAW>& entries, bool includeParent) {
    Log(LOG_LOGIC, Esc(session.UserName) + u" is listing files in " + Esc(path));
    if (path.IsEmpty()) {
        // The machine's one "drive": the root folder.
        WIN32_FIND_DATAW fd;
        fd = WIN32_FIND_DATAW{};
        fd.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        CopyName(fd, u"/");
        entries.push_back(fd);
        return ErrorCode(ErrorCode::Complete);
    }
    std::string folder = Native(path);
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        int err = errno;
        if (err == ENOENT) err = ENOTDIR;  // a missing folder is a missing path
        return MapError(err);
    }
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        int err = errno;
        ::close(dfd);
        return MapError(err);
    }
    // Counted first: growing the vector entry by entry costs more than the
    // listing itself in large folders.
    size_t count = 0;
    while (::readdir(dir)) ++count;
    ::rewinddir(dir);
    entries.reserve(entries.size() + count);
    while (struct dirent* de = ::readdir(dir)) {
        if (std::strcmp(de->d_name, ".") == 0) continue;
        if (std::strcmp(de->d_name, "..") == 0 && !includeParent) continue;
        if (HoldsLineBreak(de->d_name)) {
            LogUnlistedName(path, de->d_name);
            continue;
        }
        plib::TString name = plib::TString::FromUtf8(de->d_name);
        if (name.IsEmpty()) continue;  // not valid UTF-8: cannot be named to a client
        struct stat st;
        if (::fstatat(dfd, de->d_name, &st, 0) != 0 && ::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        WIN32_FIND_DATAW fd;
        FillFromStat(fd, st, name.ToU16());
        entries.push_back(fd);
    }
    ::closedir(dir);
    Log(LOG_DEBUG, u"Returning " + plib::TString::FromInt(static_cast<int64_t>(entries.size())) + u" files");
    return ErrorCode(ErrorCode::Complete);
}

namespace {
constexpr uint64_t kListingDone = UINT64_MAX;
}

ErrorCode CFileSystemFtpHandler::ListDirectoryBatch(CAuthenticationInfo& session, const plib::TString& path,
                                                    uint64_t& position, size_t max,
                                                    std::vector<WIN32_FIND_DATAW>& entries, bool includeParent) {
    if (position == kListingDone || max == 0) return ErrorCode(ErrorCode::Complete);
    if (position == 0) Log(LOG_LOGIC, Esc(session.UserName) + u" is listing files in " + Esc(path));
    if (path.IsEmpty()) {
        WIN32_FIND_DATAW fd;
        fd = WIN32_FIND_DATAW{};
        fd.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        CopyName(fd, u"/");
        entries.push_back(fd);
        position = kListingDone;
        return ErrorCode(ErrorCode::Complete);
    }
    int dfd = ::open(Native(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        int err = errno;
        if (err == ENOENT) err = ENOTDIR;  // a missing folder is a missing path
        return MapError(err);
    }
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        int err = errno;
        ::close(dfd);
        return MapError(err);
    }
    if (position != 0) ::seekdir(dir, static_cast<long>(position));
    size_t added = 0;
    bool done = true;
    while (added < max) {
        errno = 0;
        struct dirent* de = ::readdir(dir);
        if (!de) break;
        if (std::strcmp(de->d_name, ".") == 0) continue;
        if (std::strcmp(de->d_name, "..") == 0 && !includeParent) continue;
        if (HoldsLineBreak(de->d_name)) {
            LogUnlistedName(path, de->d_name);
            continue;
        }
        plib::TString name = plib::TString::FromUtf8(de->d_name);
        if (name.IsEmpty()) continue;  // not valid UTF-8: cannot be named to a client
        struct stat st;
        if (::fstatat(dfd, de->d_name, &st, 0) != 0 && ::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        WIN32_FIND_DATAW fd;
        FillFromStat(fd, st, name.ToU16());
        entries.push_back(fd);
        if (++added == max) done = false;
    }
    long next = done ? -1 : ::telldir(dir);
    ::closedir(dir);
    // A stream position of 0 would start over: the listing ends instead.
    position = next > 0 ? static_cast<uint64_t>(next) : kListingDone;
    return ErrorCode(ErrorCode::Complete);
}

ErrorCode CFileSystemFtpHandler::SetFileSize(CAuthenticationInfo& session, const plib::TString& path, int64_t size) {
    t_openFile.Close();  // the next transfer opens by name again
    Log(LOG_LOGIC, Esc(session.UserName) + u" is setting the size of " + Esc(path) + u" to " +
                       plib::TString::FromInt(size));
    std::string native = Native(path);
    if (size < 0) return MapError(EINVAL);
    int fd = OpenRegularFile(native, O_WRONLY);
    if (fd < 0) return MapError(FileErrno(errno == EISDIR ? EACCES : errno, native));
    int err = ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
    ::close(fd);
    return MapError(err);
}

ErrorCode CFileSystemFtpHandler::SetFileTime(CAuthenticationInfo& session, const plib::TString& path,
                                               int64_t modifyTime) {
    Log(LOG_LOGIC, Esc(session.UserName) + u" is setting the time of " + Esc(path));
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(modifyTime);
    times[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, Native(path).c_str(), times, 0) == 0)
        return ErrorCode(ErrorCode::Complete);
    return MapError(FileErrno(errno, Native(path)));
}

// Opens (or finds open) the file of a download; -1 with errno set otherwise.
int CFileSystemFtpHandler::OpenForDownload(CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                           uint32_t count, int64_t& size) {
    size = -1;
    if (offset == 0) Log(LOG_LOGIC, UserPathLine(session.UserName, u" is starting download of ", path));
    // A transfer's opening call opens the file anew; its blocks use it (a
    // transfer is a session record of its own, so its first block comes
    // after its own opening call). Its blocks need no copy of the path.
    if (HoldsOpenFile(session, path, false)) {
        if (count != 0 && t_openFile.TakeOpening()) {
            size = t_openFile.Size;
            return t_openFile.Fd;
        }
        if (offset > 0) return t_openFile.Fd;
    }
    const std::string& native = Native(path);
    // The file its lookup opened and measured, if it did.
    int64_t measured = -1;
    int fd = t_lookedUp.Take(this, session, native, measured);
    if (fd < 0) {
        struct stat st;
        fd = OpenRegularFile(native, O_RDONLY, 0, st);
        if (fd < 0) {
            int err = FileErrno(errno == EISDIR ? EACCES : errno, native);  // a folder cannot be opened as a file
            Log(LOG_ERROR, Esc(session.UserName) + u" could not open " + Esc(path) + u" : " +
                               ErrorText(WinErrorFromErrno(err)));
            errno = err;
            return -1;
        }
        measured = static_cast<int64_t>(st.st_size);
    }
    t_openFile.Keep(session, native, false, fd);
    t_openFile.Opening = count == 0;
    t_openFile.Size = measured;
    if (count != 0) size = t_openFile.Size;
    return fd;
}

ErrorCode CFileSystemFtpHandler::OnDownloadFile(CAuthenticationInfo& session, const plib::TString& path,
                                                int64_t offset, uint32_t count, ByteVector& buffer) {
    int64_t knownSize;
    int fd = OpenForDownload(session, path, offset, count, knownSize);
    if (fd < 0) {
        buffer.clear();
        return MapError(errno);
    }
    if (offset < 0) {
        buffer.clear();
        t_openFile.Close();
        Log(LOG_ERROR, u"Could not move to offset " + plib::TString::FromInt(offset) + u" in file " + Esc(path) + u" : " +
                           ErrorText(WinErrorFromErrno(EINVAL)));
        return MapError(EINVAL);
    }
    int err = 0;
    // resize() keeps what the buffer held: a reused buffer is not cleared
    // again on every block.
    buffer.resize(count);
    if (count != 0) {
        size_t got = 0;
        while (got < count) {
            ssize_t n = ::pread(fd, buffer.data() + got, count - got, offset + static_cast<int64_t>(got));
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        buffer.resize(got);
    }
    ErrorCode result = MapError(err);
    if (err != 0) t_openFile.Close();
    if (buffer.empty() && result.Code == ErrorCode::Complete && count != 0) {
        t_openFile.Close();
        Log(LOG_LOGIC, UserPathLine(session.UserName, u" finished download of ", path));
        return ErrorCode(ErrorCode::EndOfFile);
    }
    return result;
}

bool CFileSystemFtpHandler::HoldsLookedUpFile(const CAuthenticationInfo& session, const plib::TString& path) const {
    const CLookedUpFile& kept = t_lookedUp;
    return kept.Fd >= 0 && kept.Handler == this && kept.UserName == session.UserName &&
           kept.ServerName == session.ServerName && kept.Path == Native(path);
}

int64_t CFileSystemFtpHandler::KeptFileSize() const {
    const CLookedUpFile& kept = t_lookedUp;
    return kept.Fd >= 0 && kept.Handler == this ? kept.Size : -1;
}

bool CFileSystemFtpHandler::HoldsOpenFile(const CAuthenticationInfo& session, const plib::TString& path,
                                          bool writable) const {
    const COpenTransferFile& open = t_openFile;
    if (open.Fd < 0 || open.SessionId != session.SessionId || open.Writable != writable) return false;
    // Asked on every block of a transfer: an ASCII path (most are) is
    // compared as it is, without its UTF-8 copy. Up to its first unit that
    // is not ASCII a path is its own UTF-8 form, so a difference there is
    // one between the two forms as well.
    const std::u16string_view text = path.View();
    if (text.empty()) return open.Matches(session, Native(path), writable);
    const std::string& opened = open.Path;
    const char16_t* units = text.data();
    size_t i = 0;
    // Eight units against eight bytes while the units are ASCII.
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= text.size() && i + 8 <= opened.size(); i += 8) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(u, high), zero)) != 0xFFFF) break;
        const __m128i bytes =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(opened.data() + i)), zero);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(u, bytes)) != 0xFFFF) return false;
    }
    for (; i < text.size(); ++i) {
        const char16_t c = units[i];
        if (c >= 0x80) return open.Matches(session, Native(path), writable);
        if (i >= opened.size() || static_cast<char>(c) != opened[i]) return false;
    }
    return text.size() == opened.size();
}

ErrorCode CFileSystemFtpHandler::OnDownloadFileRange(CAuthenticationInfo& session, const plib::TString& path,
                                                     int64_t offset, uint32_t count, CFileRange& range) {
    range = CFileRange{};
    int64_t size;
    int fd = OpenForDownload(session, path, offset, count, size);
    if (fd < 0) return MapError(errno);
    if (offset < 0) {
        t_openFile.Close();
        return MapError(EINVAL);
    }
    if (size <= offset) {
        // Measured on every later block: the file may grow while it is sent.
        // The opening call's measure may only lend less, never end the
        // download (the file may have grown before the first block).
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            int err = errno;
            t_openFile.Close();
            return MapError(err);
        }
        size = static_cast<int64_t>(st.st_size);
    }
    int64_t left = size - offset;
    if (count != 0 && left <= 0) {
        t_openFile.Close();
        Log(LOG_LOGIC, UserPathLine(session.UserName, u" finished download of ", path));
        return ErrorCode(ErrorCode::EndOfFile);
    }
    range.Fd = fd;
    range.Offset = offset;
    range.Length = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(left, 0), count));
    return ErrorCode(ErrorCode::Complete);
}

int CFileSystemFtpHandler::OpenForUpload(CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                         bool hasData, int64_t expectedSize, ErrorCode& failure) {
    std::string native = Native(path);
    if (offset > 0 && t_openFile.Matches(session, native, true)) return t_openFile.Fd;
    int flags = O_WRONLY | O_CREAT;
    // An empty upload (expected size 0) empties an existing file.
    if (offset == 0 && (hasData || expectedSize == 0)) flags |= O_TRUNC;
    int fd = OpenRegularFile(native, flags, 0666);
    if (fd < 0) {
        int err = FileErrno(errno, native);
        Log(LOG_ERROR, Esc(session.UserName) + u" could not open " + Esc(path) + u" : " + ErrorText(WinErrorFromErrno(err)));
        failure = MapError(err);
        return -1;
    }
    t_openFile.Keep(session, native, true, fd);
    return fd;
}

ErrorCode CFileSystemFtpHandler::OnUploadFile(CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                              const ByteVector& data, int64_t expectedSize) {
    ErrorCode failure;
    int fd = OpenForUpload(session, path, offset, !data.empty(), expectedSize, failure);
    if (fd < 0) return failure;
    if (data.empty()) return ErrorCode(ErrorCode::Complete);
    if (offset < 0) return MapError(EINVAL);
    size_t put = 0;
    while (put < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + put, data.size() - put, offset + static_cast<int64_t>(put));
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            t_openFile.Close();
            return MapError(err);
        }
        put += static_cast<size_t>(n);
    }
    return ErrorCode(ErrorCode::Complete);
}

ErrorCode CFileSystemFtpHandler::OnUploadFileRange(CAuthenticationInfo& session, const plib::TString& path,
                                                   int64_t offset, size_t count, const FileRangeWriter& writer,
                                                   int64_t expectedSize) {
    if (offset < 0 || count == 0) return MapError(EINVAL);
    ErrorCode failure;
    int fd = OpenForUpload(session, path, offset, true, expectedSize, failure);
    if (fd < 0) return failure;
    size_t put = 0;
    while (put < count) {
        int64_t n = writer(fd, offset + static_cast<int64_t>(put), count - put);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            int err = n < 0 ? errno : EIO;  // the writer ran out of bytes it was lent for
            t_openFile.Close();
            return MapError(err);
        }
        put += static_cast<size_t>(n);
    }
    return ErrorCode(ErrorCode::Complete);
}

ErrorCode CFileSystemFtpHandler::OnSiteCommand(CAuthenticationInfo&, const plib::TString&, const plib::TString&,
                                               SiteOutputWriter) {
    return ErrorCode(ErrorCode::Error);
}

namespace {
// GetFileInfo's answer from a measure of path (st null: it failed with err).
ErrorCode Describe(const plib::TString& path, const std::string& native, const struct stat* st, int err,
                   WIN32_FIND_DATAW& info) {
    info = WIN32_FIND_DATAW{};
    if (path.IsEmpty() || (st && S_ISDIR(st->st_mode))) {
        CopyName(info, path.ToU16());
        info.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        // As a listing of its parent shows it.
        if (st && (st->st_mode & 0222) == 0) info.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
        return ErrorCode(ErrorCode::Complete);
    }
    if (!st) return CFileSystemFtpHandler::MapError(FileErrno(err, native));
    // A file named with a trailing separator does not exist as such.
    if (native.back() == '/') return CFileSystemFtpHandler::MapError(ENOTDIR);
    // The name after the last separator, copied straight into info.
    std::u16string_view name(path.ToU16());
    int32_t slash = path.ReverseFindChar(u'/');
    if (slash >= 0) name.remove_prefix(static_cast<size_t>(slash) + 1);
    FillFromStat(info, *st, name);
    return ErrorCode(ErrorCode::Complete);
}
}  // namespace

namespace {
ErrorCode DescribeByName(const plib::TString& path, WIN32_FIND_DATAW& info) {
    const std::string& native = Native(path);
    struct stat st;
    bool found = !path.IsEmpty() && ::stat(native.c_str(), &st) == 0;
    return Describe(path, native, found ? &st : nullptr, errno, info);
}
}  // namespace

ErrorCode CFileSystemFtpHandler::GetFileInfo(CAuthenticationInfo&, const plib::TString& path, WIN32_FIND_DATAW& info) {
    t_lookedUp.Close();
    return DescribeByName(path, info);
}

ErrorCode CFileSystemFtpHandler::GetOpenedFileInfo(const CAuthenticationInfo& session, const plib::TString& path,
                                                   int fd, WIN32_FIND_DATAW& info) {
    t_lookedUp.Close();
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return DescribeByName(path, info);
    }
    const std::string& native = Native(path);
    ErrorCode r = Describe(path, native, &st, 0, info);
    if (r.Code != ErrorCode::Complete || !S_ISREG(st.st_mode) || native.back() == '/') {
        // Folders are listed by name, other kinds opened as downloads open them.
        ::close(fd);
        return r;
    }
    t_lookedUp.Handler = this;
    t_lookedUp.UserName = session.UserName;
    t_lookedUp.ServerName = session.ServerName;
    t_lookedUp.Path = native;  // into the buffer of the last lookup
    t_lookedUp.Fd = fd;
    t_lookedUp.Size = static_cast<int64_t>(st.st_size);
    return r;
}

ErrorCode CFileSystemFtpHandler::OnDeleteFile(CAuthenticationInfo& session, const plib::TString& path) {
    t_openFile.Close();  // the next transfer opens by name again
    Log(LOG_LOGIC, Esc(session.UserName) + u" is deleting " + Esc(path));
    std::string native = Native(path);
    if (::unlink(native.c_str()) == 0) return ErrorCode(ErrorCode::Complete);
    int err = errno == EISDIR ? EACCES : errno;
    return MapError(FileErrno(err, native));
}

ErrorCode CFileSystemFtpHandler::OnCreateDirectory(CAuthenticationInfo& session, const plib::TString& path) {
    Log(LOG_LOGIC, Esc(session.UserName) + u" is creating directory " + Esc(path));
    std::string native = Native(path);
    if (::mkdir(native.c_str(), 0777) == 0) return ErrorCode(ErrorCode::Complete);
    return MapError(errno == ENOENT ? ENOTDIR : errno);
}

ErrorCode CFileSystemFtpHandler::OnRemoveDirectory(CAuthenticationInfo& session, const plib::TString& path) {
    t_openFile.Close();  // the next transfer opens by name again
    Log(LOG_LOGIC, Esc(session.UserName) + u" is deleting " + Esc(path));
    std::string native = Native(path);
    if (::rmdir(native.c_str()) == 0) return ErrorCode(ErrorCode::Complete);
    return MapError(FileErrno(errno, native));
}

ErrorCode CFileSystemFtpHandler::OnRenameFile(CAuthenticationInfo& session, const plib::TString& oldPath,
                                              const plib::TString& newPath) {
    t_openFile.Close();  // the next transfer opens by name again
    Log(LOG_LOGIC, Esc(session.UserName) + u" is renaming " + Esc(oldPath) + u" into " + Esc(newPath));
    std::string from = Native(oldPath);
    int err = RenameNoReplace(from, Native(newPath));
    if (err == 0) return ErrorCode(ErrorCode::Complete);
    return MapError(FileErrno(err, from));
}

void CFileSystemFtpHandler::OnClientDisconnected(CAuthenticationInfo& session) {
    if (t_openFile.SessionId == session.SessionId) t_openFile.Close();
}

}  // namespace Ftp
