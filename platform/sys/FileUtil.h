#pragma once
// Path text, file-system helpers and command-line helpers.
//
// Native paths are POSIX: "/" separates, an absolute path starts with "/",
// there are no drives. The text helpers still accept "\" as a separator where
// the callers' paths may carry one. No fixed path length limits.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "platform/core/Sync.h"
#include "platform/core/TString.h"
#include "platform/sys/FindData.h"

namespace plib {

namespace PathUtils {

// Text after the last "\", "/" or ":"; the whole text without one; empty
// when the path ends with a separator.
TString GetFileName(const TString& path);
// Drops the last character, then gives the text up to and including the last
// "\" or "/"; empty without one and for an empty path.
TString GetDirectory(const TString& path);
// Text after the dot that starts the file name's extension, or empty.
TString GetExtension(const TString& path);
// The POSIX form of the drive test: true for an absolute path.
bool HasDrive(const TString& path);
// Canonical path ("." and ".." resolved, doubled separators merged, a trailing
// separator kept) written with the separator. An empty separator means "\"
// when the path holds one, else "/". ".." never climbs above the root.
TString Normalize(const TString& path, const TString& separator = TString());
// Normalize under the name some callers use.
TString Combine(const TString& path, const TString& separator);
// base + separator + relative, normalised; the relative path itself when the
// base is empty or the relative path is absolute.
TString Combine(const TString& base, const TString& relative, const TString& separator);
TString JoinPath(const TString& base, const TString& separator, const TString& path);
TString Join(const TString& base, const TString& separator, const TString& path);
TString Resolve(const TString& base, const TString& path, const TString& separator);

// Special folders by their Windows ids (see the CSIDL values below); without a
// trailing separator; empty for an id that has no Linux counterpart.
TString GetSpecialFolder(int csidl);
// Full path of the running program's file (/proc/self/exe).
TString GetModuleFileName();
// A file "next to the program" (html templates, language files): beside the
// executable when it is there, else in the installed share folder.
TString FindProgramFile(const TString& relative);
// The file name of path (ASCII lower case) matches the wildcard pattern
// ("*", "?"; "*.*" matches every name).
bool MatchesPattern(const TString& path, const TString& pattern);

}  // namespace PathUtils

// Windows special-folder ids understood by GetSpecialFolder.
inline constexpr int CSIDL_PERSONAL = 5;
inline constexpr int CSIDL_APPDATA = 26;
inline constexpr int CSIDL_LOCAL_APPDATA = 28;
inline constexpr int CSIDL_COMMON_APPDATA = 35;
inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 43;
inline constexpr int CSIDL_PROGRAM_FILES_COMMONX86 = 44;
TString GetSpecialFolderPath(int csidl);

// Wildcard match of one name (case-sensitive unless noCase; "*.*" matches all).
bool WildcardMatch(const TString& name, const TString& pattern, bool noCase = false);

namespace FileUtil {

using Bytes = std::vector<uint8_t>;

bool IsDirectory(const TString& path);
bool FileExists(const TString& path);  // anything at the path (a dangling link counts)
// Fills the record (cleared first) with the attributes, times, size and bare name.
bool GetFindData(const TString& path, WIN32_FIND_DATAW& data);
uint64_t GetFindDataSize(const WIN32_FIND_DATAW& data);
uint64_t GetFileSize(const TString& path);  // 0 when the file cannot be opened or measured

// Windows access and creation values for OpenFile.
inline constexpr uint32_t GENERIC_READ = 0x80000000u;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t CREATE_NEW = 1;
inline constexpr uint32_t CREATE_ALWAYS = 2;
inline constexpr uint32_t OPEN_EXISTING = 3;
inline constexpr uint32_t OPEN_ALWAYS = 4;
inline constexpr uint32_t TRUNCATE_EXISTING = 5;
// A shared descriptor; empty on failure (last error set).
SharedHandle OpenFile(const TString& path, uint32_t access, uint32_t creation, uint32_t flags = 0);

Bytes ReadFile(const TString& path);  // empty when it cannot be opened
Bytes ReadWholeFile(const TString& path);
bool ReadFile(const TString& path, Bytes& out);
bool WriteFile(const TString& path, size_t count, const void* bytes);
// UTF-16LE after FF FE, otherwise the ANSI code page up to the first zero byte.
TString ReadTextFile(const TString& path);
// FF FE, then the text as UTF-16LE units.
bool WriteUnicodeFile(const TString& path, const TString& text);

bool CreateDirectories(const TString& path);
// Renames without ever replacing an existing target (183 when it exists).
bool MoveFile(const TString& from, const TString& to);
bool DeleteFile(const TString& path);

// A new, unique, empty file "~XXXXXX.tmp" in the folder (empty: the system's
// temporary folder); empty on failure.
TString CreateTempFileName(const TString& folder = TString());
TString GetTempFileName(const TString& folder, const TString& prefix);
TString GetTempFolder();  // $TMPDIR or /tmp, without trailing separator

// The single root "/".
std::vector<TString> GetLogicalDrives();

// Callback of WalkDirectory: folder (with separator) and the entry; false stops.
using WalkCallback = std::function<bool(const TString& folder, const WIN32_FIND_DATAW& entry)>;
// False when the callback stopped the walk.
bool WalkDirectory(const TString& folder, const TString& pattern, const WalkCallback& callback, bool recursive,
                   bool matchAll);
// Callback form with a stop flag: the callback sets stop to end the listing.
using ListCallback = std::function<void(const TString& folder, const WIN32_FIND_DATAW& entry, bool& stop)>;
bool ListDirectory(const TString& folder, const TString& pattern, const ListCallback& callback, bool recursive,
                   bool filter);
// Records of the matching entries with cFileName holding the full path. An
// entry whose full path does not fit the record is left out and the last
// error is 206.
std::vector<WIN32_FIND_DATAW> ListDirectory(const TString& folder, const TString& pattern, bool recursive);
std::vector<TString> ListDirectoryPaths(const TString& folder, const TString& pattern, bool recursive);
// Full paths of the files (not folders) that match, in name order.
std::vector<TString> FindFiles(const TString& folder, const TString& pattern);

// A C stream closed with fclose by the last copy; null or -1 gives an empty pointer.
std::shared_ptr<FILE> MakeSharedFile(FILE* stream);

// A temporary file ("~" prefix, system temporary folder) deleted when the last copy goes.
class CTempFile {
public:
    CTempFile();
    CTempFile(const CTempFile&) = default;
    CTempFile& operator=(const CTempFile&) = default;
    ~CTempFile();
    const TString& GetPath() const;
    TString GetFileName() const { return GetPath(); }
    bool IsValid() const { return !GetPath().IsEmpty(); }

private:
    CPrivateImplHandle m_impl;
};

}  // namespace FileUtil

// Short size text: "532 bytes", "1.50 KB", "2.28 MB", ...
TString FormatByteSize(uint64_t bytes);

// Opens a document with the desktop's handler (xdg-open), or starts an
// executable file with the parameters split into an argument array. window,
// verb and show are accepted for the callers' sake.
bool ShellOpen(void* window, const TString& verb, const TString& file, const TString& parameters,
               const TString& folder, int show = 1);
bool ShellOpen(const TString& file, void* window = nullptr, const TString& parameters = TString());

// Splits a command line as the Windows rules do (quotes, backslashes before
// quotes) and returns the arguments after the program name; when there are
// none and addEmpty is set, one empty text.
bool GetCommandLineArguments(const TString& commandLine, std::vector<TString>& out, bool addEmpty);
std::vector<TString> SplitCommandLine(const TString& commandLine);  // program name included
// The running program's arguments without the program name (/proc/self/cmdline).
std::vector<TString> GetProgramArguments();
bool HasCommandLineSwitch(const TString& name);
bool HasCommandLineSwitch(const TString& name, const std::vector<TString>& arguments);
TString GetCommandLineValue(const TString& name);
TString GetCommandLineValue(const TString& name, const std::vector<TString>& arguments);
TString GetCommandLineOption(const TString& name);

// Version tests of the old platform; Linux counts as later than every one.
bool IsWindowsXP(bool orLater);
bool IsWindowsVistaOrLater();

}  // namespace plib
