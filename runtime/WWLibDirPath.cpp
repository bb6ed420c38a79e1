/*
 * Carries out the directory and path operations behind the wrappers with POSIX calls. Each
 * function takes a native byte path, returns true on success, and on failure returns false with a
 * Windows error code in its error argument, translated from errno. DirList splits its pattern,
 * filters the folder through fnmatch and collects raw entries, whose names EntryName then converts
 * to the caller's string class. PathMakeAbs depends on DirGetCwd for relative paths and otherwise
 * works on the text alone.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "runtime/CodePage.h"
#include "runtime/WWLibDir.h"
#include "runtime/WWLibPath.h"
#include "runtime/WinErrorMap.h"

namespace WWLib {
namespace detail {

namespace {

// Windows wildcards as an fnmatch pattern: '*' and '?' keep their meaning,
// everything else is literal.
std::string ToFnmatch(const std::string& pattern) {
    // Windows reads "*.*" as every name, while fnmatch would demand a dot, so a name such as
    // "Makefile" would be lost.
    if (pattern == "*.*") return "*";
    std::string out;
    for (char c : pattern) {
        // Brackets and backslashes are special to fnmatch but not to Windows: "a[1]*" becomes
        // "a\[1\]*" and matches "a[1].txt".
        if (c == '[' || c == ']' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

bool DirCreate(const std::string& path, DWORD& error) {
    if (path.empty()) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // The process umask still removes bits from 0777; with a umask of 022 the folder gets 0755.
    if (mkdir(path.c_str(), 0777) != 0) {
        error = rterr::FromErrnoForPath(errno, path.c_str());
        return false;
    }
    return true;
}

bool DirRemove(const std::string& path, DWORD& error) {
    if (rmdir(path.c_str()) != 0) {
        // errno is saved at once, since later calls may change it. ENOTDIR gets its own code, to
        // tell a path that is not a folder from one that is missing.
        int e = errno;
        error = e == ENOTDIR ? ERROR_DIRECTORY : rterr::FromErrnoForPath(e, path.c_str());
        return false;
    }
    return true;
}

bool DirGetCwd(std::string& out, DWORD& error) {
    std::vector<char> buf(4096);
    for (;;) {
        if (getcwd(buf.data(), buf.size())) {
            out = buf.data();
            return true;
        }
        if (errno != ERANGE) {
            error = rterr::FromErrno(errno);
            return false;
        }
        // ERANGE means the path did not fit, so the buffer doubles, 4096 to 8192 and so on, until
        // it does or another error ends the loop.
        buf.resize(buf.size() * 2);
    }
}

bool DirSetCwd(const std::string& path, DWORD& error) {
    if (chdir(path.c_str()) != 0) {
        int e = errno;
        error = e == ENOTDIR ? ERROR_DIRECTORY : rterr::FromErrnoForPath(e, path.c_str());
        return false;
    }
    return true;
}

// Wildcards count in the last path element only; the folder part is opened as it stands.
bool DirList(const std::string& pattern, std::vector<RawEntry>& out, DWORD& error) {
    out.clear();
    size_t slash = pattern.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : pattern.substr(0, slash));
    std::string name = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (name.empty()) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    DIR* d = opendir(dir.c_str());
    if (!d) {
        int e = errno;
        error = (e == ENOENT || e == ENOTDIR) ? ERROR_PATH_NOT_FOUND : rterr::FromErrno(e);
        return false;
    }
    std::string fn = ToFnmatch(name);
    // Root already ends in a slash, so adding another would give "//name".
    std::string prefix = dir == "/" ? "/" : dir + "/";
    while (dirent* de = readdir(d)) {
        // With flags 0 the match is case-sensitive and a leading dot is nothing special, so "*"
        // also finds ".", ".." and dot files.
        if (fnmatch(fn.c_str(), de->d_name, 0) != 0) continue;
        RawEntry e;
        e.name = de->d_name;
        DWORD ignored = 0;
        if (!StatPath(prefix + e.name, e.data, ignored)) {
            // A dangling link still shows as an entry.
            struct stat st;
            if (lstat((prefix + e.name).c_str(), &st) == 0) {
                e.data.attributes = AttributesOf(st, e.name);
                e.data.lastWriteTime = FileTimeFromUnix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
                e.data.lastAccessTime = FileTimeFromUnix(st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec));
                // The status-change time stands in for the creation time, as struct stat carries
                // no birth time.
                e.data.creationTime = FileTimeFromUnix(st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec));
            }
        }
        out.push_back(std::move(e));
    }
    closedir(d);
    if (out.empty()) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    return true;
}

// Fails when the name is not valid UTF-8 or cannot become UTF-16; CDirList then skips that entry.
bool EntryName(const std::string& raw, ucs2string& out) {
    std::u32string u32;
    std::u16string u16;
    if (!rtconv::Utf8ToU32(raw.data(), raw.size(), u32) || !rtconv::U32ToU16(u32.data(), u32.size(), u16))
        return false;
    out.assign(u16);
    return true;
}

bool EntryName(const std::string& raw, dbcsstring& out) {
    out.assign(raw);
    return true;
}

// Maps the read-only attribute to the write bits and ignores the other attributes. Setting it
// turns 0644 into 0444; clearing it turns 0444 into 0644, giving write access back to the owner
// alone.
bool PathSetAttrs(const std::string& path, DWORD attributes, DWORD& error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = rterr::FromErrnoForPath(errno, path.c_str());
        return false;
    }
    mode_t mode = st.st_mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
    else if (!(mode & S_IWUSR))
        mode |= S_IWUSR;
    // chmod runs only when the mode really changes, so a request that changes nothing succeeds
    // even for a user who may not change the mode.
    if (mode != (st.st_mode & 07777) && chmod(path.c_str(), mode) != 0) {
        error = rterr::FromErrno(errno);
        return false;
    }
    return true;
}

// Resolves by text alone: the path need not exist and links are not followed. With the current
// folder "/home", "x/./y/../z/" becomes "/home/x/z/".
bool PathMakeAbs(const std::string& path, std::string& out, DWORD& error) {
    if (path.empty()) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    std::string full = path;
    if (full[0] != '/') {
        std::string cwd;
        if (!DirGetCwd(cwd, error)) return false;
        full = cwd + "/" + full;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string el = full.substr(i, j - i);
        if (el == "..") {
            // A ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!el.empty() && el != ".") {
            parts.push_back(el);
        }
        i = j + 1;
    }
    out = "/";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += "/";
        out += parts[k];
    }
    // A trailing separator stays, as the system's full path keeps it.
    if (!parts.empty() && full.back() == '/') out += "/";
    return true;
}

bool PathMove(const std::string& from, const std::string& to, DWORD& error) {
    // The no-replace flag makes the kernel check the target and rename in one step, so an existing
    // target is not overwritten.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
        // A file system without the no-replace rename: refuse an existing target.
        struct stat st;
        // lstat does not follow links, so a dangling link at the target also counts as existing.
        if (lstat(to.c_str(), &st) == 0) {
            error = ERROR_ALREADY_EXISTS;
            return false;
        }
        if (rename(from.c_str(), to.c_str()) == 0) return true;
        // The error of the second attempt replaces the first, so the mapping below describes the
        // rename that was really tried last.
        e = errno;
    }
    if (e == EEXIST || e == ENOTEMPTY) {
        error = ERROR_ALREADY_EXISTS;
    } else if (e == ENOENT) {
        // The source is missing (2/3), or the target's folder is (3).
        struct stat st;
        if (lstat(from.c_str(), &st) != 0)
            error = rterr::FromErrnoForPath(ENOENT, from.c_str());
        else
            error = ERROR_PATH_NOT_FOUND;
    } else {
        error = rterr::FromErrno(e);
    }
    return false;
}

}  // namespace detail
}  // namespace WWLib
