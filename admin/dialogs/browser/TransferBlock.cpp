/*
 * Encodes and decodes the byte blocks that carry file selections through drag and drop or the
 * clipboard, decides how a drop is answered, and copies local files. WriteDragInfo and MakeUriList
 * build payloads that MakeTransferGlobal can wrap; ReadTransferGlobal unwraps them, and
 * GetFilesFromClipboard passes them to ReadDragInfo or ReadUriList. Numbers are stored low byte
 * first whatever the machine. Sizes are checked before bytes are read, except in ReadFindData,
 * whose caller must supply a whole record. ShellCopyFiles stands apart and copies through
 * CopyEntry, which recurses by way of CopyFolder.
 */
#include "admin/dialogs/browser/TransferBlock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/sys/FileUtil.h"

using plib::TString;

namespace browser {

namespace {

// Both counts include the terminating zero, so a name may use one unit less.
constexpr size_t kNameUnits = sizeof(WIN32_FIND_DATAW::cFileName) / sizeof(char16_t);
constexpr size_t kAltNameUnits = sizeof(WIN32_FIND_DATAW::cAlternateFileName) / sizeof(char16_t);
// "-2147483648" is the longest id text.
constexpr size_t kMaxIdUnits = 11;

// Low byte first: 0x01020304 is stored as 04 03 02 01.
void Put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
// Each byte is widened to unsigned before the shift; as a plain int, a top byte of 128 or more
// would be shifted into the sign bit. Reading single bytes also means that p needs no alignment.
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
char16_t Get16(const uint8_t* p) { return static_cast<char16_t>(p[0] | (p[1] << 8)); }

void PutTime(Bytes& out, const plib::FILETIME& t) {
    Put32(out, t.dwLowDateTime);
    Put32(out, t.dwHighDateTime);
}
plib::FILETIME GetTime(const uint8_t* p) {
    plib::FILETIME t;
    t.dwLowDateTime = Get32(p);
    t.dwHighDateTime = Get32(p + 4);
    return t;
}

// Reads n UTF-16 units into out; false unless a zero ends them.
bool GetName(const uint8_t* p, char16_t* out, size_t n) {
    // The zero may stand anywhere. Units after it are copied as well, so out is fully written in
    // either case.
    bool ended = false;
    for (size_t i = 0; i < n; ++i) {
        out[i] = Get16(p + 2 * i);
        ended = ended || out[i] == 0;
    }
    return ended;
}

// The id text as a signed 32-bit number: an optional minus sign and 1-10 digits.
bool ParseId(const std::u16string& text, int32_t& id) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == u'-';
    if (negative) i = 1;
    // Refuses an empty text and a lone minus sign. Ten digits at most also keep value far below
    // the 64-bit limit.
    if (i >= text.size() || text.size() - i > 10) return false;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9') return false;
        value = value * 10 + (text[i] - u'0');
    }
    if (negative) value = -value;
    // Ten digits can still be too large: "2147483648" is refused here, while "-2147483648" passes.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return false;
    id = static_cast<int32_t>(value);
    return true;
}

// The slash is included so that MakeUriList leaves path separators unescaped.
bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One line of a URI list as a local path; false unless it is a file URI of
// this computer that decodes to an absolute path without a NUL.
bool DecodeFileUri(std::string_view uri, TString& path) {
    constexpr std::string_view scheme = "file://";
    if (uri.size() < scheme.size()) return false;
    // The scheme is matched without regard to case; the cast is needed because tolower is
    // undefined for negative char values.
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return false;
    uri.remove_prefix(scheme.size());
    const size_t slash = uri.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost") return false;
    uri.remove_prefix(slash);
    // A bare "?" or "#" would start a query or fragment. In a file name they arrive escaped, as
    // %3F and %23.
    if (uri.find_first_of("?#") != std::string_view::npos) return false;
    std::string bytes;
    for (size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] != '%') {
            bytes.push_back(uri[i]);
            continue;
        }
        // Both hex digits must be there: "/%41" decodes to "/A", while "/%4" is refused.
        if (i + 2 >= uri.size()) return false;
        const int hi = HexValue(uri[i + 1]), lo = HexValue(uri[i + 2]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked after decoding, because an escaped zero (%00) or an escaped first slash shows only
    // then.
    if (bytes.empty() || bytes[0] != '/' || bytes.find('\0') != std::string::npos) return false;
    std::u16string decoded;
    // Escapes stand for bytes, not characters: %C3%A9 becomes one letter only when the joined
    // bytes are read as UTF-8.
    if (!plib::DecodeUtf8(bytes.data(), bytes.size(), decoded)) return false;
    path = TString(decoded);
    return true;
}

// Always returns false, so a caller can fill error and fail in one statement. The code is a
// parameter because later calls may change errno.
bool Fail(TString& error, const TString& path, int code) {
    error = path + TString(u": ") + TString(std::strerror(code));
    return false;
}

bool CopyEntry(const std::string& from, const std::string& to, TString& error);

bool CopyFolder(const std::string& from, const std::string& to, const struct stat& st, TString& error) {
    // Created with owner rights only, since the source's mode may forbid writing and is therefore
    // applied after the contents. An existing folder is merged into, but a link to one is refused
    // because lstat does not follow it.
    if (::mkdir(to.c_str(), 0700) != 0) {
        struct stat existing {};
        if (errno != EEXIST || ::lstat(to.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode))
            return Fail(error, TString::FromUtf8(to), errno == 0 ? EEXIST : errno);
    }
    DIR* dir = ::opendir(from.c_str());
    if (!dir) return Fail(error, TString::FromUtf8(from), errno);
    // The names are collected and the directory closed before the recursion, so a deep tree does
    // not hold one open handle per level.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names)
        if (!CopyEntry(from + "/" + name, to + "/" + name, error)) return false;
    ::chmod(to.c_str(), st.st_mode & 07777);
    // The times are set last, because creating entries changes the folder's modification time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return true;
}

bool CopyFile(const std::string& from, const std::string& to, const struct stat& st, TString& error) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return Fail(error, TString::FromUtf8(from), errno);
    // O_EXCL makes an existing target an error instead of overwriting it. This return also comes
    // before the unlink below, so a file that was already there is not removed. The mode is narrow
    // until the copy is complete.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        // Saved first, because close may change errno.
        const int code = errno;
        ::close(in);
        return Fail(error, TString::FromUtf8(to), code);
    }
    std::vector<char> buffer(1 << 16);
    int code = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            code = errno;
            break;
        }
        if (n == 0) break;
        // write may take less than it was given: of 65536 bytes read, a first write of 40000
        // leaves 25536 for the next round.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                code = errno;
                break;
            }
            done += w;
        }
        if (code) break;
    }
    ::close(in);
    if (!code) {
        ::fchmod(out, st.st_mode & 07777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    // close can be the first call to report a failed write, so its result counts, but it does not
    // replace an earlier error.
    if (::close(out) != 0 && !code) code = errno;
    if (code) {
        // Nothing half-copied stays behind.
        ::unlink(to.c_str());
        return Fail(error, TString::FromUtf8(to), code);
    }
    return true;
}

// Works on the entry itself: folders recurse, links are recreated as links, regular files are
// copied, and other kinds such as sockets or devices fail with ENOTSUP.
bool CopyEntry(const std::string& from, const std::string& to, TString& error) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return Fail(error, TString::FromUtf8(from), errno);
    if (S_ISDIR(st.st_mode)) return CopyFolder(from, to, st, error);
    if (S_ISLNK(st.st_mode)) {
        // One byte more than the expected length reveals truncation: for a reported size of 10 the
        // buffer has 11 bytes, and a result of 11 means the target may be longer, so the copy
        // fails.
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1);
        const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return Fail(error, TString::FromUtf8(from), n < 0 ? errno : ENAMETOOLONG);
        // The link text is copied unchanged, so a relative link is resolved from its new place.
        if (::symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), to.c_str()) != 0)
            return Fail(error, TString::FromUtf8(to), errno);
        return true;
    }
    if (S_ISREG(st.st_mode)) return CopyFile(from, to, st, error);
    return Fail(error, TString::FromUtf8(from), ENOTSUP);
}

// Resolves links and dot parts. An empty result means that the path could not be resolved, for
// example because it does not exist.
std::string Canonical(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::string();
    std::string out = real;
    std::free(real);
    return out;
}

}  // namespace

CDropFormat FormatFromMimeType(std::string_view mime) {
    if (mime == kUploadInfoMimeType) return CDropFormat::UploadInfo;
    if (mime == kUriListMimeType) return CDropFormat::UriList;
    if (mime == kTextMimeType) return CDropFormat::Text;
    return CDropFormat::Unknown;
}

const char* MimeTypeOf(CDropFormat format) {
    switch (format) {
    case CDropFormat::UploadInfo: return kUploadInfoMimeType;
    case CDropFormat::UriList: return kUriListMimeType;
    case CDropFormat::Text: return kTextMimeType;
    default: return "";
    }
}

// Only UploadInfo gets a 4-byte length in front: three data bytes become 03 00 00 00 and then the
// data. An unknown format or a length beyond 32 bits yields an empty block.
Bytes MakeTransferGlobal(CDropFormat format, const uint8_t* data, size_t length) {
    Bytes out;
    switch (format) {
    case CDropFormat::UploadInfo:
        if (length > std::numeric_limits<uint32_t>::max()) return out;
        out.reserve(4 + length);
        Put32(out, static_cast<uint32_t>(length));
        break;
    case CDropFormat::UriList:
    case CDropFormat::Text: out.reserve(length); break;
    default: return out;
    }
    if (length) out.insert(out.end(), data, data + length);
    return out;
}

// data points into block and is not a copy, so block must outlive its use.
bool ReadTransferGlobal(CDropFormat format, const uint8_t* block, size_t size, const uint8_t*& data, size_t& length) {
    data = nullptr;
    length = 0;
    switch (format) {
    case CDropFormat::UploadInfo: {
        // Has to come first, since size - 4 would wrap around for a shorter block.
        if (size < 4) return false;
        const uint32_t count = Get32(block);
        // Trailing bytes are allowed: with size 10 and count 5, bytes 4 to 8 are the data and the
        // last one is ignored.
        if (count > size - 4) return false;
        data = block + 4;
        length = count;
        return true;
    }
    case CDropFormat::UriList:
    case CDropFormat::Text:
        data = block;
        length = size;
        return true;
    default: return false;
    }
}

// Written field by field, so the record does not depend on the struct's padding. The order must
// match the offsets in ReadFindData.
void WriteFindData(const WIN32_FIND_DATAW& r, Bytes& out) {
    Put32(out, r.dwFileAttributes);
    PutTime(out, r.ftCreationTime);
    PutTime(out, r.ftLastAccessTime);
    PutTime(out, r.ftLastWriteTime);
    Put32(out, r.nFileSizeHigh);
    Put32(out, r.nFileSizeLow);
    Put32(out, r.dwReserved0);
    Put32(out, r.dwReserved1);
    for (char16_t c : r.cFileName) Put16(out, c);
    for (char16_t c : r.cAlternateFileName) Put16(out, c);
}

// p must point to a complete record. With the usual 260 and 14 name units, the names start at
// bytes 44 and 564 and the record ends at 592. A name without a terminating zero gives false,
// though r has been filled by then.
bool ReadFindData(const uint8_t* p, WIN32_FIND_DATAW& r) {
    r = WIN32_FIND_DATAW();
    r.dwFileAttributes = Get32(p);
    r.ftCreationTime = GetTime(p + 4);
    r.ftLastAccessTime = GetTime(p + 12);
    r.ftLastWriteTime = GetTime(p + 20);
    r.nFileSizeHigh = Get32(p + 28);
    r.nFileSizeLow = Get32(p + 32);
    r.dwReserved0 = Get32(p + 36);
    r.dwReserved1 = Get32(p + 40);
    const bool named = GetName(p + 44, r.cFileName, kNameUnits);
    const bool alternate = GetName(p + 44 + 2 * kNameUnits, r.cAlternateFileName, kAltNameUnits);
    return named && alternate;
}

// Takes the separator from the folder itself: a backslash anywhere selects backslash, otherwise
// slash. Trimming first avoids a doubled separator, and for "/" and "a" it still gives "/a".
TString ItemFullPath(const TString& folder, const TString& name) {
    const TString separator = folder.Find(TString(u"\\")) >= 0 ? TString(u"\\") : TString(u"/");
    return folder.TrimRight(u"/\\") + separator + name;
}

// Writes the id as UTF-16 text, a zero unit and then one fixed-size record per entry; id -5 starts
// as 2D 00 35 00 00 00. The block is built aside, so out stays untouched when a path is too long.
bool WriteDragInfo(int32_t sourceId, const TString& folder, const Ftp::FileList& entries, Bytes& out) {
    Bytes block;
    const TString id = TString::FromInt(sourceId);
    for (char16_t c : id.ToU16()) Put16(block, c);
    Put16(block, 0);
    for (const WIN32_FIND_DATAW& entry : entries) {
        const std::u16string path = ItemFullPath(folder, TString(entry.cFileName)).ToU16();
        if (path.size() >= kNameUnits) return false;
        // The copy's name becomes the full path, since the block has no separate place for the
        // folder.
        WIN32_FIND_DATAW record = entry;
        std::fill(std::begin(record.cFileName), std::end(record.cFileName), 0);
        std::copy(path.begin(), path.end(), record.cFileName);
        WriteFindData(record, block);
    }
    out.insert(out.end(), block.begin(), block.end());
    return true;
}

bool ReadDragInfo(const uint8_t* data, size_t size, Ftp::FileList& items, int32_t& sourceId) {
    items.clear();
    sourceId = 0;
    std::u16string text;
    size_t at = 0;
    for (;;) {
        // Bounds the search for the zero, both by the block's end and by the longest id text.
        if (at + 2 > size || text.size() > kMaxIdUnits) return false;
        const char16_t c = Get16(data + at);
        at += 2;
        if (c == 0) break;
        text.push_back(c);
    }
    if (!ParseId(text, sourceId)) return false;
    // The number of records is checked before the first one is decoded. Bytes after the last whole
    // record are ignored by the loop below.
    if ((size - at) / kFindDataRecordSize > kMaxDroppedItems) return false;
    for (; size - at >= kFindDataRecordSize; at += kFindDataRecordSize) {
        WIN32_FIND_DATAW record;
        if (!ReadFindData(data + at, record)) {
            items.clear();
            return false;
        }
        items.push_back(record);
    }
    return true;
}

Bytes MakeUriList(const std::vector<TString>& paths) {
    static const char hex[] = "0123456789ABCDEF";
    Bytes out;
    for (const TString& path : paths) {
        const std::string utf8 = path.ToNarrow();
        for (char c : std::string_view("file://")) out.push_back(static_cast<uint8_t>(c));
        for (unsigned char c : utf8) {
            if (IsUnreserved(c)) {
                out.push_back(c);
            } else {
                out.push_back('%');
                out.push_back(static_cast<uint8_t>(hex[c >> 4]));
                out.push_back(static_cast<uint8_t>(hex[c & 15]));
            }
        }
        out.push_back('\r');
        out.push_back('\n');
    }
    return out;
}

bool ReadUriList(const uint8_t* data, size_t size, std::vector<TString>& paths) {
    paths.clear();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Some senders end the list with a zero.
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    while (!text.empty()) {
        // The last line may lack its newline; it then takes all the remaining text.
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        // Lines that start with "#" are comments in a URI list.
        if (line.empty() || line.front() == '#') continue;
        if (paths.size() >= kMaxDroppedItems) return false;
        TString path;
        if (!DecodeFileUri(line, path)) {
            paths.clear();
            return false;
        }
        paths.push_back(path);
    }
    return true;
}

// Drag blocks bring their records with them, whereas URIs are looked up on the local disk and
// leave sourceId at 0. Plain text is refused. On failure items is empty.
bool GetFilesFromClipboard(CDropFormat format, const uint8_t* data, size_t size, Ftp::FileList& items,
                           int32_t& sourceId) {
    items.clear();
    sourceId = 0;
    if (format == CDropFormat::UploadInfo) return ReadDragInfo(data, size, items, sourceId);
    if (format != CDropFormat::UriList) return false;
    std::vector<TString> paths;
    if (!ReadUriList(data, size, paths)) return false;
    for (const TString& pathIn : paths) {
        // A folder's URI may end in "/"; the record names the folder itself.
        TString path = pathIn.GetLength() > 1 ? pathIn.TrimRight(u"/") : pathIn;
        if (path.IsEmpty()) path = TString(u"/");
        const std::u16string& units = path.ToU16();
        WIN32_FIND_DATAW record;
        // One path that is too long or cannot be looked up refuses the whole list, so a partial
        // selection is not returned.
        if (units.size() >= kNameUnits || !plib::FileUtil::GetFindData(path, record) || record.dwFileAttributes == 0) {
            items.clear();
            return false;
        }
        // The entry itself, not what a link points to.
        struct stat st {};
        // Without the folder bit, code that tests it does not walk into a link to a folder.
        if (::lstat(path.ToNarrow().c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            record.dwFileAttributes = (record.dwFileAttributes & ~FILE_ATTRIBUTE_DIRECTORY) | FILE_ATTRIBUTE_REPARSE_POINT;
        std::fill(std::begin(record.cFileName), std::end(record.cFileName), 0);
        std::copy(units.begin(), units.end(), record.cFileName);
        items.push_back(record);
    }
    return true;
}

// effect carries the allowed set in and the single choice out. With copy and move allowed, no key
// gives move and Control gives copy. If only copy is allowed, Shift finds no match and the result
// is none. Control with Shift asks for a link, which is refused.
bool ChooseDropEffect(bool accepted, bool control, bool shift, uint32_t& effect) {
    const uint32_t allowed = effect;
    effect = kDropEffectNone;
    if (!accepted) return false;
    uint32_t wanted = kDropEffectNone;
    if (control && shift) wanted = kDropEffectLink;
    else if (control) wanted = kDropEffectCopy;
    else if (shift) wanted = kDropEffectMove;
    if (wanted == kDropEffectNone) {
        if (allowed & kDropEffectMove) effect = kDropEffectMove;
        else if (allowed & kDropEffectCopy) effect = kDropEffectCopy;
        return effect != kDropEffectNone;
    }
    if (wanted == kDropEffectLink || !(allowed & wanted)) return false;
    effect = wanted;
    return true;
}

// The rules are tried in order and the first that fits answers. sourceIsThis counts only for a
// drag in the program's own format.
CDropAnswer DecideDrop(const CDropQuery& q) {
    CDropAnswer answer;
    const bool sourceIsThis = q.ownFormat && q.sourceIsThis;
    // Such a drag needs a known source and at least one side that is not remote; otherwise the
    // default answer goes back unchanged.
    if (q.ownFormat && (!q.sourceFound || (q.thisRemote && q.sourceRemote))) return answer;
    if (!q.hasCell) {
        answer.accept = !sourceIsThis;
        return answer;
    }
    if (!q.cellHasItem || q.testOnly) {
        answer.accept = true;
        return answer;
    }
    // A folder row takes drops even from its own pane, since the items then move into another
    // folder. A row that is already selected gets no extra focus.
    if (q.cellIsFolder && q.cellInThisGrid) {
        answer.accept = true;
        if (!q.rowSelected) answer.highlight = CDropHighlight::FocusRow;
        return answer;
    }
    // Over any other item the drop is judged like one outside the cells: refused when it comes
    // from this same pane.
    answer.highlight = CDropHighlight::ClearFocus;
    answer.accept = !sourceIsThis;
    return answer;
}

// given wins over current, and the result ends in a slash: current "/home" with folderName "x"
// builds "/home/x/".
TString DropTargetFolder(const TString& given, const TString& current, const TString& folderName) {
    TString target = given.IsEmpty() ? current : given;
    if (!folderName.IsEmpty()) target = target + TString(u"/") + folderName + TString(u"/");
    target = plib::PathUtils::Normalize(target, TString(u"/"));
    if (!target.EndsWith(TString(u"/"))) target += TString(u"/");
    return target;
}

// Copies the sources in order and stops at the first failure; what was copied before stays. The
// target must be an existing folder and is resolved once, so that the containment test below
// compares real paths.
bool ShellCopyFiles(const std::vector<TString>& sources, const TString& targetFolder, TString& error) {
    error = TString();
    const std::string target = Canonical(targetFolder.ToNarrow());
    struct stat st {};
    if (target.empty() || ::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Fail(error, targetFolder, ENOTDIR);
    for (const TString& source : sources) {
        std::string from = source.ToNarrow();
        while (from.size() > 1 && from.back() == '/') from.pop_back();
        const size_t slash = from.rfind('/');
        const std::string name = slash == std::string::npos ? from : from.substr(slash + 1);
        // A source of "/" leaves an empty name here and is refused, as are names that would not
        // denote a new entry in the target.
        if (name.empty() || name == "." || name == "..") return Fail(error, source, EINVAL);
        struct stat sst {};
        if (::lstat(from.c_str(), &sst) != 0) return Fail(error, source, errno);
        if (S_ISDIR(sst.st_mode)) {
            // Copying a folder into itself would never end.
            const std::string real = Canonical(from);
            // The added slash limits the match to whole path parts: with real "/a/b", a target
            // "/a/b/c" is refused but "/a/bc" is not.
            if (real.empty() || target == real || target.rfind(real + "/", 0) == 0) return Fail(error, source, EINVAL);
        }
        // A root target is replaced by an empty string, so the joined path is "/name" and not
        // "//name".
        if (!CopyEntry(from, (target == "/" ? std::string() : target) + "/" + name, error)) return false;
    }
    return true;
}

}  // namespace browser
