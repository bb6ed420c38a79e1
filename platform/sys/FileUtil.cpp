/*
 * Offers Windows-style path, file and command line calls on top of Linux system calls. Paths
 * arrive as TString and pass through NativePath before a system call; results go back in Windows
 * forms such as WIN32_FIND_DATAW records. Many failing calls hand errno to FailErrno, so it has to
 * be read before another call can change it. The folder listings share one walker, WalkDirectory,
 * and differ in their callbacks. The path joining functions end in Normalize, and the command line
 * helpers work on SplitCommandLine or on the arguments read from /proc.
 */
#include "platform/sys/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/sys/SysInternal.h"

extern char** environ;

namespace plib {

using sysdetail::FailErrno;
using sysdetail::NativePath;

namespace {

const TString kBackslash(u"\\");
const TString kSlash(u"/");

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

// A variable that is set but empty counts as missing, so a blank setting never yields an empty
// folder.
std::string EnvOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

std::string HomeFolder() {
    const char* h = std::getenv("HOME");
    return (h && *h) ? std::string(h) : std::string("/root");
}

// A lone "/" is kept, because stripping it would turn the root into an empty path.
std::string StripTrailingSlashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Folds only A to Z; other letters have to match exactly even when case is ignored.
char16_t LowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool MatchFrom(const std::u16string& s, size_t si, const std::u16string& p, size_t pi, bool noCase) {
    // Iterative wildcard match with backtracking on the last '*'.
    size_t starP = std::u16string::npos, starS = 0;
    while (si < s.size()) {
        if (pi < p.size() && (p[pi] == u'?' || (noCase ? LowerAscii(p[pi]) == LowerAscii(s[si]) : p[pi] == s[si]))) {
            ++si;
            ++pi;
        } else if (pi < p.size() && p[pi] == u'*') {
            starP = pi++;
            starS = si;
        } else if (starP != std::u16string::npos) {
            pi = starP + 1;
            si = ++starS;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*') ++pi;
    // The text is used up here, so only a pattern with nothing but stars left over matches.
    return pi == p.size();
}

void FillFindData(const struct stat& st, const std::string& name, WIN32_FIND_DATAW& d) {
    d = WIN32_FIND_DATAW();
    uint32_t attr = 0;
    if (S_ISDIR(st.st_mode)) attr |= FILE_ATTRIBUTE_DIRECTORY;
    // Looks at the owner's write bit alone, not at whether this process may write.
    if ((st.st_mode & S_IWUSR) == 0) attr |= FILE_ATTRIBUTE_READONLY;
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") attr |= FILE_ATTRIBUTE_HIDDEN;
    // An ordinary visible, writable file has no flag so far and gets the archive flag, so the
    // attributes are never 0.
    if (attr == 0) attr = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    d.dwFileAttributes = attr;
    // struct stat has no creation time, so the earlier of the last write and the last status
    // change stands in for it.
    d.ftCreationTime = TimespecToFileTime(st.st_mtim.tv_sec < st.st_ctim.tv_sec ? st.st_mtim : st.st_ctim);
    d.ftLastAccessTime = TimespecToFileTime(st.st_atim);
    d.ftLastWriteTime = TimespecToFileTime(st.st_mtim);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    // The size is split into two 32-bit halves: 5368709120 bytes give high 1 and low 1073741824.
    // GetFindDataSize joins them again.
    d.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
    d.nFileSizeLow = static_cast<uint32_t>(size);
}

// Copies a name into the fixed record field; false when it does not fit.
bool SetRecordName(WIN32_FIND_DATAW& d, const TString& name) {
    const std::u16string& u = name.ToU16();
    // The length counts UTF-16 units, and a name as long as the array is refused too, since the
    // closing zero needs a place.
    if (u.size() >= sizeof d.cFileName / sizeof d.cFileName[0]) return false;
    std::copy(u.begin(), u.end(), d.cFileName);
    d.cFileName[u.size()] = 0;
    return true;
}

bool StatFollow(const std::string& path, struct stat& st) {
    if (::stat(path.c_str(), &st) == 0) return true;
    return ::lstat(path.c_str(), &st) == 0;  // a dangling link is still an entry
}

// Sorted entry names of a folder, "." and ".." left out; false when it cannot be opened.
bool ReadFolder(const std::string& folder, std::vector<std::string>& names) {
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return false;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    // readdir returns entries in no fixed order; sorting by bytes makes walks repeatable.
    std::sort(names.begin(), names.end());
    return true;
}

// An empty folder means the current one. The result ends in a separator, so callers can append an
// entry name directly.
TString WithSeparator(const TString& folder) {
    if (folder.IsEmpty()) return TString(u"./");
    char16_t last = folder.GetAt(folder.GetLength() - 1);
    return IsSep(last) ? folder : folder + kSlash;
}

std::string TempTemplate(const TString& folder, const TString& prefix, const char* suffix) {
    std::string dir = folder.IsEmpty() ? FileUtil::GetTempFolder().ToNarrow() : StripTrailingSlashes(NativePath(folder));
    // The six X characters must stand right before the suffix, because mkstemps looks for them
    // there.
    return dir + "/" + prefix.ToNarrow() + "XXXXXX" + suffix;
}

}  // namespace

// ---- path text ---------------------------------------------------------------

namespace PathUtils {

TString GetFileName(const TString& path) {
    const std::u16string& s = path.ToU16();
    // A colon also ends the folder part, so "C:a.txt" gives "a.txt". A path that ends in a
    // separator gives empty text.
    size_t pos = s.find_last_of(u"\\/:");
    return pos == std::u16string::npos ? path : TString(s.substr(pos + 1));
}

TString GetDirectory(const TString& path) {
    if (path.IsEmpty()) return TString();
    std::u16string s = path.ToU16();
    // Dropping the last character first makes a trailing separator count as part of the last name:
    // "/a/b" and "/a/b/" both give "/a/". The root and a bare name give empty text.
    s.pop_back();
    size_t pos = s.find_last_of(u"\\/");
    return pos == std::u16string::npos ? TString() : TString(s.substr(0, pos + 1));
}

TString GetExtension(const TString& path) {
    TString name = GetFileName(path);
    const std::u16string& s = name.ToU16();
    size_t dot = s.rfind(u'.');
    if (dot == std::u16string::npos) return TString();
    std::u16string ext = s.substr(dot + 1);
    // A blank after the last dot means the dot belongs to a sentence-like name, as in "1. draft",
    // and not to an extension.
    if (ext.find(u' ') != std::u16string::npos) return TString();
    return TString(ext);
}

// There are no drive letters here, so a leading "/" plays the part of the drive and marks a path
// as absolute.
bool HasDrive(const TString& path) { return !path.IsEmpty() && path.GetAt(0) == u'/'; }

// Works on the text alone and does not look at the disk, so links are not resolved. With "/" as
// separator, "/a/./b//../c/" becomes "/a/c/": "." and empty pieces are skipped and ".." removes
// "b". An empty separator means a backslash if the path holds one, otherwise "/".
TString Normalize(const TString& path, const TString& separatorIn) {
    TString sep = separatorIn;
    if (sep.IsEmpty()) sep = path.Find(kBackslash) >= 0 ? kBackslash : kSlash;
    const std::u16string& s = path.ToU16();
    bool network = s.size() >= 2 && IsSep(s[0]) && IsSep(s[1]);
    bool absolute = !s.empty() && IsSep(s[0]);
    bool trailing = !s.empty() && IsSep(s.back());

    std::vector<std::u16string> parts;
    size_t leadingUp = 0;  // ".." steps a relative path keeps
    size_t i = 0;
    // The limit includes the size itself, so that a path without a trailing separator still ends
    // normally; the empty piece this can give at the end is skipped.
    while (i <= s.size()) {
        size_t j = i;
        while (j < s.size() && !IsSep(s[j])) ++j;
        std::u16string seg = s.substr(i, j - i);
        if (seg.empty() || seg == u".") {
        } else if (seg == u"..") {
            // A ".." with nothing to remove is dropped at the root but kept in a relative path:
            // "a/../../b" becomes "../b", while "/../b" becomes "/b".
            if (!parts.empty())
                parts.pop_back();
            else if (!absolute)
                ++leadingUp;
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    const std::u16string& sp = sep.ToU16();
    std::u16string out;
    // The double lead of a network path survives only with backslashes; with "/" it shrinks to
    // one.
    if (network && sp == u"\\")
        out = u"\\\\";
    else if (absolute)
        out = sp;
    bool first = true;
    auto add = [&](const std::u16string& seg) {
        if (!first) out += sp;
        out += seg;
        first = false;
    };
    for (size_t k = 0; k < leadingUp; ++k) add(u"..");
    for (const auto& p : parts) add(p);
    // Added only after at least one piece, so "/" does not become "//".
    if (trailing && !first) out += sp;
    return TString(out);
}

TString Combine(const TString& path, const TString& separator) { return Normalize(path, separator); }

TString Combine(const TString& base, const TString& relative, const TString& separator) {
    // An absolute second path replaces the base and is returned as it stands, without being
    // normalized.
    if (base.IsEmpty() || HasDrive(relative)) return relative;
    TString joined = base.TrimRight(separator.IsEmpty() ? kSlash : separator);
    joined += separator;
    joined += relative;
    return Normalize(joined, separator);
}

// The separator is the middle argument here and in Join, but the last one in Combine and Resolve.
// They share one type, so swapped arguments still compile.
TString JoinPath(const TString& base, const TString& separator, const TString& path) {
    return Combine(base, path, separator);
}
TString Join(const TString& base, const TString& separator, const TString& path) {
    return Combine(base, path, separator);
}
TString Resolve(const TString& base, const TString& path, const TString& separator) {
    return Combine(base, path, separator);
}

TString GetSpecialFolder(int csidl) {
    std::string r;
    switch (csidl) {
        case CSIDL_COMMON_APPDATA: r = EnvOr("WEXAFTP_COMMON_APPDATA", "/var/lib"); break;
        case CSIDL_APPDATA:
        case CSIDL_LOCAL_APPDATA: {
            // The program's own variable goes before XDG_DATA_HOME, and the home folder is the
            // last resort.
            const char* o = std::getenv("WEXAFTP_USER_APPDATA");
            if (o && *o)
                r = o;
            else
                r = EnvOr("XDG_DATA_HOME", HomeFolder() + "/.local/share");
            break;
        }
        case CSIDL_PERSONAL: r = HomeFolder(); break;
        case CSIDL_PROGRAM_FILES_COMMON:
        case CSIDL_PROGRAM_FILES_COMMONX86: r = "/usr/share"; break;
        default: return TString();
    }
    return TString::FromUtf8(StripTrailingSlashes(r));
}

TString GetModuleFileName() {
    std::vector<char> buf(512);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            FailErrno(errno);
            return TString();
        }
        // readlink cuts a long path without an error and adds no closing zero. A result that fills
        // the buffer may therefore be cut, so only a shorter one is accepted and otherwise the
        // buffer doubles.
        if (static_cast<size_t>(n) < buf.size()) return TString::FromUtf8(std::string(buf.data(), static_cast<size_t>(n)));
        buf.resize(buf.size() * 2);
    }
}

TString FindProgramFile(const TString& relative) {
#ifndef WEXA_SHARE_DIR
#define WEXA_SHARE_DIR "/usr/local/share/wexaftp"
#endif
    // A file next to the executable wins over the shared folder. The shared path is returned
    // without a check, so the caller must still expect a missing file.
    TString beside = GetDirectory(GetModuleFileName()) + relative;
    if (FileUtil::FileExists(beside)) return beside;
    return TString(WEXA_SHARE_DIR "/") + relative;
}

bool MatchesPattern(const TString& path, const TString& pattern) {
    // Both sides are already lower-cased with MakeLower, so the comparison itself can be exact.
    return WildcardMatch(GetFileName(path).MakeLower(), pattern.MakeLower(), false);
}

}  // namespace PathUtils

TString GetSpecialFolderPath(int csidl) { return PathUtils::GetSpecialFolder(csidl); }

bool WildcardMatch(const TString& name, const TString& pattern, bool noCase) {
    const std::u16string& p = pattern.ToU16();
    // As on Windows, "*.*" also takes names without a dot.
    if (p == u"*.*" || p == u"*") return true;
    return MatchFrom(name.ToU16(), 0, p, 0, noCase);
}

// ---- file system -------------------------------------------------------------

namespace FileUtil {

bool IsDirectory(const TString& path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder. FileExists uses lstat instead
    // and also accepts a link whose target is gone.
    if (::stat(NativePath(path).c_str(), &st) != 0) return FailErrno(errno);
    return S_ISDIR(st.st_mode);
}

bool FileExists(const TString& path) {
    struct stat st {};
    return ::lstat(NativePath(path).c_str(), &st) == 0;
}

bool GetFindData(const TString& path, WIN32_FIND_DATAW& data) {
    data = WIN32_FIND_DATAW();
    std::string native = NativePath(path);
    struct stat st {};
    if (native.empty() || !StatFollow(native, st)) return FailErrno(native.empty() ? ENOENT : errno);
    // The trailing "/" is cut first, since otherwise the file name of "/a/b/" would be empty.
    TString name = PathUtils::GetFileName(path.TrimRight(kSlash));
    FillFindData(st, name.ToNarrow(), data);
    if (!SetRecordName(data, name)) {
        data = WIN32_FIND_DATAW();
        sysdetail::SetLastWinError(winerr::kFilenameExcedRange);
        return false;
    }
    return data.dwFileAttributes != 0;
}

// The high half must be widened before the shift, because shifting a 32-bit value by 32 is
// undefined.
uint64_t GetFindDataSize(const WIN32_FIND_DATAW& d) { return (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow; }

uint64_t GetFileSize(const TString& path) {
    int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        FailErrno(errno);
        return 0;
    }
    struct stat st {};
    uint64_t size = 0;
    // Anything but a regular file gives 0, the same value as a failed open or an empty file.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
    ::close(fd);
    return size;
}

SharedHandle OpenFile(const TString& path, uint32_t access, uint32_t creation, uint32_t) {
    int flags = O_CLOEXEC;
    bool r = access & GENERIC_READ, w = access & GENERIC_WRITE;
    flags |= (r && w) ? O_RDWR : (w ? O_WRONLY : O_RDONLY);
    // Creation modes not listed here, such as opening an existing file, add no flag, so a missing
    // file is then an error.
    switch (creation) {
        case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
        case OPEN_ALWAYS: flags |= O_CREAT; break;
        case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
        default: break;
    }
    // The mode is only the upper bound; the process umask takes bits away from it.
    int fd = ::open(NativePath(path).c_str(), flags, 0666);
    if (fd < 0) {
        int e = errno;
        // CreateFile reports an existing file for CREATE_NEW as 80.
        sysdetail::SetLastWinError(e == EEXIST ? winerr::kFileExists : sysdetail::WinErrorFromErrno(e));
        return SharedHandle();
    }
    return MakeSharedHandle(fd);
}

bool ReadFile(const TString& path, Bytes& out) {
    out.clear();
    int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FailErrno(errno);
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read broken off by a signal is repeated. On a real error the part read so far is
            // thrown away, so the caller gets the whole file or nothing.
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            out.clear();
            return FailErrno(e);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return true;
}

// An unreadable file and an empty one look the same here; use the other overload to tell them
// apart.
Bytes ReadFile(const TString& path) {
    Bytes b;
    ReadFile(path, b);
    return b;
}

Bytes ReadWholeFile(const TString& path) { return ReadFile(path); }

bool WriteFile(const TString& path, size_t count, const void* bytes) {
    FILE* f = std::fopen(NativePath(path).c_str(), "wbe");
    if (!f) return FailErrno(errno);
    bool ok = count == 0 || std::fwrite(bytes, 1, count, f) == count;
    int e = errno;
    // fclose writes out what is still buffered, so a full disk may show up only here and its
    // result counts too.
    if (std::fclose(f) != 0) ok = false;
    if (!ok) return FailErrno(e ? e : EIO);
    return true;
}

TString ReadTextFile(const TString& path) {
    Bytes b;
    if (!ReadFile(path, b)) return TString();
    // The bytes FF FE mark UTF-16 with the low byte first, so 41 00 becomes "A". A single byte
    // left over at the end is ignored.
    if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        std::u16string u;
        u.reserve((b.size() - 2) / 2);
        for (size_t i = 2; i + 1 < b.size(); i += 2) u.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
        return TString(u);
    }
    // Without the mark the text ends at the first zero byte, or at the end of the file if there is
    // none.
    auto zero = std::find(b.begin(), b.end(), 0);
    return TString(std::string(b.begin(), zero));
}

bool WriteUnicodeFile(const TString& path, const TString& text) {
    const std::u16string& u = text.ToU16();
    std::string bytes("\xFF\xFE", 2);
    for (char16_t c : u) {
        // The text ends at its first zero character; "A" is written as FF FE 41 00.
        if (c == 0) break;
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return WriteFile(path, bytes.size(), bytes.data());
}

bool CreateDirectories(const TString& path) {
    if (path.IsEmpty()) return true;
    struct stat st {};
    std::string native = NativePath(path);
    if (native.empty()) return FailErrno(EINVAL);
    if (::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    TString parent = PathUtils::GetDirectory(path);
    if (parent == path) return FailErrno(ENOENT);
    // Creates parents from the top down by recursion, which ends at an existing folder or an empty
    // path. Its result is not needed, because a missing parent makes the mkdir below fail.
    CreateDirectories(parent);
    if (::mkdir(native.c_str(), 0777) == 0) return true;
    int e = errno;
    // Another process may have created the folder since the first check. That counts as success,
    // but a plain file of that name does not.
    if (e == EEXIST && ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return FailErrno(e);
}

bool MoveFile(const TString& from, const TString& to) {
    std::string a = NativePath(from), b = NativePath(to);
    if (a.empty() || b.empty()) return FailErrno(ENOENT);
    // The flag makes the kernel refuse an existing target in one step, so no check beforehand can
    // be overtaken by another process.
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return true;
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
        // File systems without the flag: a hard link never replaces either.
        struct stat st {};
        // Folders cannot be hard linked, so for them the first error is reported. For files the
        // new name is made before the old one goes, so the data keeps a name throughout.
        if (::lstat(a.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            if (::link(a.c_str(), b.c_str()) == 0) {
                ::unlink(a.c_str());
                return true;
            }
            e = errno;
        }
    }
    return FailErrno(e);
}

bool DeleteFile(const TString& path) {
    if (::unlink(NativePath(path).c_str()) == 0) return true;
    return FailErrno(errno);
}

TString GetTempFolder() {
    return TString::FromUtf8(StripTrailingSlashes(EnvOr("TMPDIR", "/tmp")));
}

TString GetTempFileName(const TString& folder, const TString& prefix) {
    std::string tmpl = TempTemplate(folder, prefix, ".tmp");
    // The 4 is the length of ".tmp". mkstemps creates the file and writes the chosen name into the
    // template; the empty file stays behind and keeps the name taken.
    int fd = ::mkstemps(tmpl.data(), 4);
    if (fd < 0) {
        FailErrno(errno);
        return TString();
    }
    ::close(fd);
    return TString::FromUtf8(tmpl);
}

TString CreateTempFileName(const TString& folder) { return GetTempFileName(folder, TString(u"~")); }

std::vector<TString> GetLogicalDrives() { return {TString(u"/")}; }

// Calls back for each matching entry, in sorted order within a folder. False means that a callback
// stopped the walk, and it is passed up through the recursion; a folder that cannot be opened
// counts as empty.
bool WalkDirectory(const TString& folderIn, const TString& pattern, const WalkCallback& callback, bool recursive,
                   bool matchAll) {
    TString folder = WithSeparator(folderIn);
    std::string native = NativePath(folder);
    std::vector<std::string> names;
    if (!ReadFolder(native, names)) return true;  // nothing found
    for (const std::string& name : names) {
        std::string full = native + name;
        struct stat st {};
        // An entry can vanish between the listing and this call, and is then skipped.
        if (!StatFollow(full, st)) continue;
        TString wname = TString::FromUtf8(name);
        if (S_ISDIR(st.st_mode) && recursive) {
            // The contents of a subfolder are reported before the subfolder itself. The pattern
            // does not limit the descent, so "*.txt" also finds files below folders that do not
            // match.
            if (!WalkDirectory(folder + wname, pattern, callback, recursive, matchAll)) return false;
        }
        bool taken = matchAll ? PathUtils::MatchesPattern(folder + wname, pattern) : WildcardMatch(wname, pattern);
        if (!taken) continue;
        WIN32_FIND_DATAW data;
        FillFindData(st, name, data);
        // A name too long for the record is left out and the walk goes on.
        if (!SetRecordName(data, wname)) continue;
        if (!callback(folder, data)) return false;
    }
    return true;
}

bool ListDirectory(const TString& folder, const TString& pattern, const ListCallback& callback, bool recursive,
                   bool filter) {
    return WalkDirectory(
        folder, pattern,
        [&](const TString& f, const WIN32_FIND_DATAW& d) {
            // This callback sets a flag to stop, while the walker's returns false, so the meaning
            // is turned round here.
            bool stop = false;
            callback(f, d, stop);
            return !stop;
        },
        recursive, filter);
}

std::vector<TString> ListDirectoryPaths(const TString& folder, const TString& pattern, bool recursive) {
    std::vector<TString> out;
    WalkDirectory(
        folder, pattern,
        [&](const TString& f, const WIN32_FIND_DATAW& d) {
            out.push_back(f + TString(d.cFileName));
            return true;
        },
        recursive, false);
    return out;
}

std::vector<WIN32_FIND_DATAW> ListDirectory(const TString& folder, const TString& pattern, bool recursive) {
    std::vector<WIN32_FIND_DATAW> out;
    bool cut = false;
    WalkDirectory(
        folder, pattern,
        [&](const TString& f, const WIN32_FIND_DATAW& d) {
            WIN32_FIND_DATAW copy = d;
            // The record's name field takes the full path here, so it overflows sooner than with a
            // bare name. Such entries are left out while the rest is still returned, and the error
            // set after the walk tells the caller that the list is incomplete.
            if (SetRecordName(copy, f + TString(d.cFileName)))
                out.push_back(copy);
            else
                cut = true;
            return true;
        },
        recursive, false);
    if (cut) sysdetail::SetLastWinError(winerr::kFilenameExcedRange);
    return out;
}

std::vector<TString> FindFiles(const TString& folder, const TString& pattern) {
    std::vector<TString> out;
    WalkDirectory(
        folder, pattern,
        [&](const TString& f, const WIN32_FIND_DATAW& d) {
            // Folders that match the pattern are left out, and subfolders are not searched.
            if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(f + TString(d.cFileName));
            return true;
        },
        false, false);
    return out;
}

std::shared_ptr<FILE> MakeSharedFile(FILE* stream) {
    // Null and -1 are not open streams. They give an empty pointer, so fclose is never called on
    // them.
    if (!stream || stream == reinterpret_cast<FILE*>(-1)) return std::shared_ptr<FILE>();
    return std::shared_ptr<FILE>(stream, [](FILE* f) { std::fclose(f); });
}

namespace {
struct CTempFileImpl : IPrivateImpl {
    TString path;
    ~CTempFileImpl() override {
        // The path is empty when no file could be created, and then there is nothing to remove.
        if (!path.IsEmpty()) ::unlink(NativePath(path).c_str());
    }
};
}  // namespace

CTempFile::CTempFile() : m_impl(new CTempFileImpl) { m_impl.As<CTempFileImpl>()->path = CreateTempFileName(); }
CTempFile::~CTempFile() = default;
const TString& CTempFile::GetPath() const { return m_impl.As<CTempFileImpl>()->path; }

}  // namespace FileUtil

// ---- other -------------------------------------------------------------------

TString FormatByteSize(uint64_t bytes) {
    if (bytes < 1024) return TString::FromInt(static_cast<int64_t>(bytes)) + TString(u" bytes");
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    int unit = 0;
    long double v = static_cast<long double>(bytes) / 1024.0L;
    // Moves on at 1000 and not at 1024, so at most three digits stand before the unit: 1023 KB is
    // shown as "0.99 MB".
    while (v >= 1000.0L && unit < 5) {
        v /= 1024.0L;
        ++unit;
    }
    // Three significant digits, cut rather than rounded.
    int decimals = v < 10 ? 2 : (v < 100 ? 1 : 0);
    long double scale = decimals == 2 ? 100.0L : (decimals == 1 ? 10.0L : 1.0L);
    // The value is scaled to a whole number first, so the cast cuts the rest off. 1536 bytes are
    // 1.5 KB, scaled to 150 and printed as "1.50 KB".
    long long scaled = static_cast<long long>(v * scale);
    char buf[64];
    if (decimals == 0)
        std::snprintf(buf, sizeof buf, "%lld %s", scaled, units[unit]);
    else
        std::snprintf(buf, sizeof buf, "%lld.%0*lld %s", scaled / static_cast<long long>(scale), decimals,
                      scaled % static_cast<long long>(scale), units[unit]);
    return TString(buf);
}

// Splits by the Windows rules. The program name comes first and treats backslashes as plain
// characters, because paths are full of them; in later arguments a backslash before a quote has a
// special meaning.
std::vector<TString> SplitCommandLine(const TString& commandLine) {
    std::vector<TString> args;
    const std::u16string& s = commandLine.ToU16();
    size_t i = 0, n = s.size();
    // The program name: up to the next blank, quotes taken literally as delimiters.
    while (i < n && (s[i] == u' ' || s[i] == u'\t')) ++i;
    if (i >= n) return args;
    {
        std::u16string prog;
        bool inQuote = false;
        for (; i < n; ++i) {
            if (s[i] == u'"') {
                inQuote = !inQuote;
                continue;
            }
            if (!inQuote && (s[i] == u' ' || s[i] == u'\t')) break;
            prog.push_back(s[i]);
        }
        args.push_back(TString(prog));
    }
    for (;;) {
        while (i < n && (s[i] == u' ' || s[i] == u'\t')) ++i;
        if (i >= n) break;
        std::u16string arg;
        bool inQuote = false;
        while (i < n) {
            char16_t c = s[i];
            if (c == u'\\') {
                size_t bs = 0;
                while (i < n && s[i] == u'\\') {
                    ++bs;
                    ++i;
                }
                if (i < n && s[i] == u'"') {
                    // Before a quote, each pair of backslashes gives one, and an odd one left over
                    // makes the quote literal. Three and a quote give one backslash and a quote;
                    // two and a quote give one backslash, and the next round handles the quote as
                    // a delimiter.
                    arg.append(bs / 2, u'\\');
                    if (bs % 2) {
                        arg.push_back(u'"');
                        ++i;
                    }
                } else {
                    arg.append(bs, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                // Inside quotes a doubled quote stands for one literal quote, and the quoted part
                // goes on.
                if (inQuote && i + 1 < n && s[i + 1] == u'"') {
                    arg.push_back(u'"');
                    i += 2;
                    continue;
                }
                inQuote = !inQuote;
                ++i;
                continue;
            }
            if (!inQuote && (c == u' ' || c == u'\t')) break;
            arg.push_back(c);
            ++i;
        }
        // An argument written as "" is kept as empty text, because it is added whatever its
        // length.
        args.push_back(TString(arg));
    }
    return args;
}

bool GetCommandLineArguments(const TString& commandLine, std::vector<TString>& out, bool addEmpty) {
    out.clear();
    std::vector<TString> all = SplitCommandLine(commandLine);
    if (all.size() > 1) out.assign(all.begin() + 1, all.end());
    // With addEmpty the caller can read the first element without checking the size.
    if (out.empty() && addEmpty) out.push_back(TString());
    return !out.empty();
}

std::vector<TString> GetProgramArguments() {
    std::vector<TString> args;
    FileUtil::Bytes b;
    if (!FileUtil::ReadFile(TString(u"/proc/self/cmdline"), b)) return args;
    size_t start = 0;
    bool first = true;
    for (size_t i = 0; i < b.size(); ++i) {
        // Each argument in this file ends with a zero byte, the last one too, so nothing is left
        // after the loop. The first is the program itself and is skipped; two zeros in a row give
        // an empty argument.
        if (b[i] != 0) continue;
        if (!first) args.push_back(TString::FromUtf8(std::string(b.begin() + static_cast<std::ptrdiff_t>(start), b.begin() + static_cast<std::ptrdiff_t>(i))));
        first = false;
        start = i + 1;
    }
    return args;
}

bool HasCommandLineSwitch(const TString& name, const std::vector<TString>& arguments) {
    TString sw = TString(u"/") + name;
    for (const auto& a : arguments)
        if (a == sw) return true;
    return false;
}

bool HasCommandLineSwitch(const TString& name) { return HasCommandLineSwitch(name, GetProgramArguments()); }

TString GetCommandLineValue(const TString& name, const std::vector<TString>& arguments) {
    TString sw = TString(u"/") + name;
    TString withValue = sw + TString(u"=");
    for (size_t i = 0; i < arguments.size(); ++i) {
        const TString& a = arguments[i];
        // The first match wins. A value after "=" is returned as it stands, whereas one in the
        // next argument loses its surrounding quotes. A bare switch at the very end has no value
        // and gives empty text.
        if (a.StartsWith(withValue)) return a.Mid(withValue.GetLength());
        if (a == sw && i + 1 < arguments.size()) return arguments[i + 1].Trim(TString(u"\""));
    }
    return TString();
}

TString GetCommandLineValue(const TString& name) {
    std::vector<TString> args = GetProgramArguments();
    if (args.empty()) args.push_back(TString());
    return GetCommandLineValue(name, args);
}

TString GetCommandLineOption(const TString& name) { return GetCommandLineValue(name); }

bool ShellOpen(void*, const TString& verb, const TString& file, const TString& parameters, const TString& folder,
               int) {
    std::string target = NativePath(file);
    if (target.empty()) return FailErrno(ENOENT);
    std::vector<std::string> argv;
    struct stat st {};
    bool executable = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(target.c_str(), X_OK) == 0;
    // A runnable file is started directly with its parameters. Other targets go to xdg-open, which
    // gets the target alone.
    if (executable && (verb.IsEmpty() || verb == TString(u"open") || verb == TString(u"runas"))) {
        argv.push_back(target);
        // The splitter treats its first word as the program name, so a dummy "x" goes in front and
        // is skipped below.
        std::vector<TString> rest = SplitCommandLine(TString(u"x ") + parameters);
        for (size_t i = 1; i < rest.size(); ++i) argv.push_back(rest[i].ToNarrow());
    } else {
        argv.push_back("xdg-open");
        argv.push_back(target);
    }
    std::vector<char*> cargv;
    // These pointers lead into the strings of argv, so argv must not change until the spawn is
    // done.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string dir = NativePath(folder);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The program gets its own process group, so a Ctrl+C in the caller's terminal does not reach
    // it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    // The direct target is used as a path, while xdg-open has to be searched for in PATH.
    int rc = executable && argv[0] == target ? posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ)
                                             : posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error number and need not set errno.
    if (rc != 0) return FailErrno(rc);
    // Someone must wait for the child or it stays a zombie after it ends. A detached thread does
    // so without holding up the caller, and it copies the pid because this function returns first.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool ShellOpen(const TString& file, void* window, const TString& parameters) {
    return ShellOpen(window, TString(u"open"), file, parameters, TString(), 1);
}

// The exact version test is false here, while the "or later" form is true.
bool IsWindowsXP(bool orLater) { return orLater; }
bool IsWindowsVistaOrLater() { return true; }

}  // namespace plib
