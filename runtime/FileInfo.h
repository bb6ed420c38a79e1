#pragma once
// File information shared by the file, directory and path wrappers, and the
// POSIX calls under them. Every helper returns false with a Windows error
// number in `error`.
#include <string>
#include <type_traits>

#include "runtime/StringExt.h"
#include "runtime/WinTypes.h"

struct stat;

namespace WWLib {

// Attributes, the three times and the 64-bit size of a file or folder.
struct FileAttributeData {
    DWORD attributes = 0;
    FILETIME creationTime;
    FILETIME lastAccessTime;
    FILETIME lastWriteTime;
    uint64_t size = 0;
};

// The two kinds of path argument: wide text, or bytes of a code page.
template <class S>
concept PathString = std::is_same_v<S, ucs2string> || std::is_same_v<S, dbcsstring>;

namespace detail {

// Native (UTF-8) bytes of a wide path; false (error 123) for text that has
// no UTF-8 form or holds a NUL.
bool NativePath(const ucs2string& path, std::string& out, DWORD& error);
bool NativePath(const dbcsstring& path, std::string& out, DWORD& error);

// Windows attribute bits for a POSIX file (name: its last element).
DWORD AttributesOf(const struct stat& st, const std::string& path);
bool StatPath(const std::string& path, FileAttributeData& out, DWORD& error);
bool StatHandle(HANDLE h, FileAttributeData& out, DWORD& error);

HANDLE FileOpen(const std::string& path, DWORD access, DWORD disposition, DWORD flags, DWORD& error);
bool FileSeek(HANDLE h, int64_t distance, DWORD method, uint64_t* newPos, DWORD& error);
bool FileRead(HANDLE h, void* buf, DWORD count, DWORD& done, DWORD& error);
bool FileWrite(HANDLE h, const void* buf, DWORD count, DWORD& done, DWORD& error);
bool FileSize(HANDLE h, uint64_t& size, DWORD& error);
bool FileSetEof(HANDLE h, DWORD& error);
bool FileType(HANDLE h, DWORD& type, DWORD& error);
bool FileGetTimes(HANDLE h, FILETIME* c, FILETIME* a, FILETIME* w, DWORD& error);
bool FileSetTimes(HANDLE h, const FILETIME& c, const FILETIME& a, const FILETIME& w, DWORD& error);
bool FileInfo(HANDLE h, BY_HANDLE_FILE_INFORMATION& info, DWORD& error);
bool FileCopy(const std::string& from, const std::string& to, bool failIfExists, DWORD& error);
bool FileRemove(const std::string& path, DWORD& error);

}  // namespace detail
}  // namespace WWLib
