/*
 * Carries out Windows-style file operations and attribute queries with Linux system calls.
 * NativePath first turns a path into native bytes; StatPath and StatHandle then fill a
 * FileAttributeData through one shared statx helper, while FileOpen yields the handle on which the
 * seek, read, write, size and time functions work. That handle is passed to the system calls
 * directly as the file descriptor. Functions that can fail say so by their return value and put a
 * Windows error number in error, which success leaves untouched.
 */
#include "runtime/FileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/CodePage.h"
#include "runtime/WinErrorMap.h"

namespace WWLib {
namespace detail {

namespace {

constexpr DWORD ERROR_INVALID_NAME = 123;

FILETIME FromStx(const struct statx_timestamp& ts) { return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec); }

// Gives the part after the last slash, ignoring trailing slashes. For "/a/b/" end drops from 5 to
// 4, the search from index 3 finds the slash at 2, and substr(3, 1) gives "b". The path "/" gives
// an empty name, since end stops at 1.
std::string LastElement(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end ? end - 1 : 0);
    return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
}

// Fills the record from statx (the creation time is the birth time where
// the file system keeps one, else the status-change time).
bool FromStatx(int dirfd, const char* path, int flags, const std::string& name, FileAttributeData& out,
               DWORD& error) {
    struct statx sx;
    // With flags 0 statx follows a symbolic link, so StatPath describes the target; AT_EMPTY_PATH
    // with an empty path queries the descriptor in dirfd itself.
    if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        error = rterr::FromErrnoForPath(errno, *path ? path : nullptr);
        return false;
    }
    // AttributesOf takes a struct stat but reads just st_mode, so the other fields can stay zero.
    struct stat st {};
    st.st_mode = sx.stx_mode;
    out.attributes = AttributesOf(st, name);
    out.creationTime = (sx.stx_mask & STATX_BTIME) ? FromStx(sx.stx_btime) : FromStx(sx.stx_ctime);
    out.lastAccessTime = FromStx(sx.stx_atime);
    out.lastWriteTime = FromStx(sx.stx_mtime);
    out.size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
    return true;
}

}  // namespace

bool NativePath(const ucs2string& path, std::string& out, DWORD& error) {
    out.clear();
    std::u32string u32;
    // A NUL is refused because the system calls take C strings and would stop at it, reaching a
    // different, shorter path.
    if (!rtconv::U16ToU32(path.data(), path.size(), u32) || !rtconv::U32ToUtf8(u32.data(), u32.size(), out) ||
        out.find('\0') != std::string::npos) {
        out.clear();
        error = ERROR_INVALID_NAME;
        return false;
    }
    return true;
}

bool NativePath(const dbcsstring& path, std::string& out, DWORD& error) {
    out.assign(path.data(), path.size());
    if (out.find('\0') != std::string::npos) {
        out.clear();
        error = ERROR_INVALID_NAME;
        return false;
    }
    return true;
}

DWORD AttributesOf(const struct stat& st, const std::string& path) {
    DWORD a = 0;
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    // Looks at the owner's write bit alone, so this does not tell whether the calling user may
    // write.
    if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
    std::string name = LastElement(path);
    if (name.size() > 1 && name[0] == '.' && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) a |= FILE_ATTRIBUTE_SYSTEM;
    // FILE_ATTRIBUTE_NORMAL appears just when no other bit applies: a writable regular file
    // "a.txt" gets it, the same file with mode 0444 gets READONLY alone.
    if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
    return a;
}

bool StatPath(const std::string& path, FileAttributeData& out, DWORD& error) {
    if (path.empty()) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    return FromStatx(AT_FDCWD, path.c_str(), 0, path, out, error);
}

bool StatHandle(HANDLE h, FileAttributeData& out, DWORD& error) {
    if (h < 0) {
        error = ERROR_INVALID_HANDLE;
        return false;
    }
    // The empty name means that a record read through a handle never has the hidden bit, even for
    // a file whose name starts with a dot.
    return FromStatx(h, "", AT_EMPTY_PATH, std::string(), out, error);
}

// Translates access and disposition to open flags before touching the file system, so a bad
// argument changes nothing on disk. Read plus write access with OPEN_ALWAYS becomes O_RDWR |
// O_CREAT | O_CLOEXEC; access with neither bit opens read-only.
HANDLE FileOpen(const std::string& path, DWORD access, DWORD disposition, DWORD flags, DWORD& error) {
    int o = O_CLOEXEC;
    bool rd = access & GENERIC_READ, wr = access & GENERIC_WRITE;
    o |= (rd && wr) ? O_RDWR : (wr ? O_WRONLY : O_RDONLY);
    switch (disposition) {
        case CREATE_NEW: o |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: o |= O_CREAT | O_TRUNC; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: o |= O_CREAT; break;
        case TRUNCATE_EXISTING:
            if (!wr) {
                error = ERROR_INVALID_PARAMETER;
                return INVALID_HANDLE_VALUE;
            }
            o |= O_TRUNC;
            break;
        default: error = ERROR_INVALID_PARAMETER; return INVALID_HANDLE_VALUE;
    }
    if (path.empty()) {
        error = ERROR_PATH_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    int fd = open(path.c_str(), o, mode);
    if (fd < 0) {
        int e = errno;
        error = (e == EEXIST) ? ERROR_FILE_EXISTS : rterr::FromErrnoForPath(e, path.c_str());
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // A read-only open succeeds on a directory, so directories are sorted out after the open; a
    // caller that wants one must pass FILE_FLAG_BACKUP_SEMANTICS.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
        close(fd);
        error = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    return ToHandle(fd);
}

bool FileSeek(HANDLE h, int64_t distance, DWORD method, uint64_t* newPos, DWORD& error) {
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
    if (whence < 0) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    off_t r = lseek(h, static_cast<off_t>(distance), whence);
    if (r < 0) {
        // whence is already valid here, so EINVAL from lseek points to a resulting position before
        // the start of the file, such as -1 from FILE_BEGIN.
        error = errno == EINVAL ? ERROR_NEGATIVE_SEEK : rterr::FromErrno(errno);
        return false;
    }
    if (newPos) *newPos = static_cast<uint64_t>(r);
    return true;
}

// Plain read and write move the file position themselves (and write keeps
// append mode): one system call per block.
bool FileRead(HANDLE h, void* buf, DWORD count, DWORD& done, DWORD& error) {
    ssize_t n;
    do {
        n = read(h, buf, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = rterr::FromErrno(errno);
        return false;
    }
    // End of file is a success with done = 0, and fewer bytes than asked for may come back. done
    // is not set on failure.
    done = static_cast<DWORD>(n);
    return true;
}

bool FileWrite(HANDLE h, const void* buf, DWORD count, DWORD& done, DWORD& error) {
    ssize_t n;
    do {
        n = write(h, buf, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = rterr::FromErrno(errno);
        return false;
    }
    // A short write counts as success; the caller must compare done with count and continue from
    // there.
    done = static_cast<DWORD>(n);
    return true;
}

bool FileSize(HANDLE h, uint64_t& size, DWORD& error) {
    struct stat st;
    if (fstat(h, &st) != 0) {
        error = rterr::FromErrno(errno);
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Cuts or extends the file at the current position, which a zero-distance lseek reads without
// moving it. At position 100 a 40-byte file grows to 100 bytes, the new part reading as zeros.
bool FileSetEof(HANDLE h, DWORD& error) {
    off_t pos = lseek(h, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(h, pos) != 0) {
        error = rterr::FromErrno(errno);
        return false;
    }
    return true;
}

bool FileType(HANDLE h, DWORD& type, DWORD& error) {
    struct stat st;
    if (fstat(h, &st) != 0) {
        error = rterr::FromErrno(errno);
        return false;
    }
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode))
        type = FILE_TYPE_DISK;
    else if (S_ISCHR(st.st_mode))
        type = FILE_TYPE_CHAR;
    else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        type = FILE_TYPE_PIPE;
    else
        type = FILE_TYPE_UNKNOWN;
    return true;
}

bool FileGetTimes(HANDLE h, FILETIME* c, FILETIME* a, FILETIME* w, DWORD& error) {
    FileAttributeData d;
    if (!StatHandle(h, d, error)) return false;
    if (c) *c = d.creationTime;
    if (a) *a = d.lastAccessTime;
    if (w) *w = d.lastWriteTime;
    return true;
}

bool FileSetTimes(HANDLE h, const FILETIME& c, const FILETIME& a, const FILETIME& w, DWORD& error) {
    // The creation time cannot be set on Linux file systems.
    struct timespec ts[2];
    int64_t s;
    uint32_t ns;
    FileTimeToUnix(a, s, ns);
    // futimens expects the access time first and the modification time second.
    ts[0].tv_sec = s, ts[0].tv_nsec = ns;
    FileTimeToUnix(w, s, ns);
    ts[1].tv_sec = s, ts[1].tv_nsec = ns;
    if (futimens(h, ts) != 0) {
        error = rterr::FromErrno(errno);
        return false;
    }
    return true;
}

// Combines two queries: fstat supplies device, inode, link count and size, StatHandle the
// attributes and times. The size is therefore st_size for directories too, not the 0 that
// StatHandle reports.
bool FileInfo(HANDLE h, BY_HANDLE_FILE_INFORMATION& info, DWORD& error) {
    struct stat st;
    FileAttributeData d;
    if (fstat(h, &st) != 0) {
        error = rterr::FromErrno(errno);
        return false;
    }
    if (!StatHandle(h, d, error)) return false;
    info.dwFileAttributes = d.attributes;
    info.ftCreationTime = d.creationTime;
    info.ftLastAccessTime = d.lastAccessTime;
    info.ftLastWriteTime = d.lastWriteTime;
    info.dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    // 64-bit values are split in halves: a size of 0x140000000 gives high 1 and low 0x40000000.
    info.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
    info.nFileSizeLow = static_cast<DWORD>(st.st_size);
    info.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    info.nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
    info.nFileIndexLow = static_cast<DWORD>(st.st_ino);
    return true;
}

bool FileCopy(const std::string& from, const std::string& to, bool failIfExists, DWORD& error) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = rterr::FromErrnoForPath(errno, from.c_str());
        return false;
    }
    struct stat st;
    if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
        error = ERROR_ACCESS_DENIED;
        close(in);
        return false;
    }
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC), st.st_mode & 0777);
    if (out < 0) {
        int e = errno;
        error = e == EEXIST ? ERROR_FILE_EXISTS : rterr::FromErrnoForPath(e, to.c_str());
        close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = rterr::FromErrno(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        // write may take fewer bytes than offered: if 4096 of 65536 go out, off moves to 4096 and
        // 61440 remain.
        for (ssize_t off = 0; off < n;) {
            ssize_t m = write(out, buf + off, static_cast<size_t>(n - off));
            if (m < 0 && errno == EINTR) continue;
            // Zero progress is treated as a full disk, since retrying could loop forever.
            if (m <= 0) {
                error = m < 0 ? rterr::FromErrno(errno) : ERROR_DISK_FULL;
                ok = false;
                break;
            }
            off += m;
        }
        if (!ok) break;
    }
    if (ok) {
        // The copy keeps the last-write time, as the system copy does.
        struct timespec ts[2] = {st.st_atim, st.st_mtim};
        // Must follow the last write, which would change the modification time again, and precede
        // close, as it needs the descriptor. Its result is ignored, so a copy whose times cannot
        // be set still succeeds.
        futimens(out, ts);
    }
    close(in);
    // close can report a delayed write error, so it is checked; an earlier error is kept.
    if (close(out) != 0 && ok) {
        error = rterr::FromErrno(errno);
        ok = false;
    }
    if (!ok) unlink(to.c_str());
    return ok;
}

bool FileRemove(const std::string& path, DWORD& error) {
    if (unlink(path.c_str()) != 0) {
        error = rterr::FromErrnoForPath(errno, path.c_str());
        return false;
    }
    return true;
}

}  // namespace detail
}  // namespace WWLib
