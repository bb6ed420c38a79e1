#pragma once
// The bytes that carry a selection of the file browser through drag and drop
// and the clipboard, and the decisions a drop makes without a window: the
// drop effect from the keys, whether a cell takes a drop, and the plain
// local copy of dropped local files.
//
// Every reader takes plain bytes from outside the program (another window,
// another process) and checks every length before it reads.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "client/Client.h"

namespace browser {

using Bytes = std::vector<uint8_t>;

// The clipboard and drag formats the browser speaks.
enum class CDropFormat {
    UploadInfo,  // the program's own: a selection of a browser
    UriList,     // local files of the desktop ("text/uri-list")
    Text,        // plain text
    Unknown,
};
// The name of the program's own format, and the MIME type that carries it.
inline constexpr char kUploadInfoFormatName[] = "WexaFtpUploadInfo";
inline constexpr char kUploadInfoMimeType[] = "application/x-WexaFtpUploadInfo";
inline constexpr char kUriListMimeType[] = "text/uri-list";
inline constexpr char kTextMimeType[] = "text/plain";
CDropFormat FormatFromMimeType(std::string_view mime);
const char* MimeTypeOf(CDropFormat format);

// The data in a format's layout: the program's own format carries a 32-bit
// little-endian byte count in front of the data, the standard ones carry the
// bare data. Unknown formats give an empty block.
Bytes MakeTransferGlobal(CDropFormat format, const uint8_t* data, size_t length);
// Finds the data inside a block of a format: behind the count for the own
// format (false when fewer bytes follow than the count says), the whole block
// for the standard ones; false for an unknown format.
bool ReadTransferGlobal(CDropFormat format, const uint8_t* block, size_t size, const uint8_t*& data,
                        size_t& length);

// One find-data record as the block stores it: 592 bytes, each field
// little-endian in declaration order.
inline constexpr size_t kFindDataRecordSize = 592;
void WriteFindData(const WIN32_FIND_DATAW& record, Bytes& out);
// False when a name field holds no terminating zero.
bool ReadFindData(const uint8_t* bytes, WIN32_FIND_DATAW& record);

// An item's full path in its browser: the folder, a separator ("\\" when the
// folder holds one, else "/") and the bare name.
plib::TString ItemFullPath(const plib::TString& folder, const plib::TString& name);

// The drag-info block: the source browser's id in decimal as UTF-16LE
// characters and a 16-bit zero, then one record per entry (bare names of
// folder) whose name field holds the entry's full path. False, and nothing
// appended, when a path does not fit a record: a path is never cut.
bool WriteDragInfo(int32_t sourceId, const plib::TString& folder, const Ftp::FileList& entries, Bytes& out);
// False when the id is not a signed 32-bit decimal number followed by its
// zero, or a record is malformed; trailing bytes shorter than a record are
// ignored.
bool ReadDragInfo(const uint8_t* data, size_t size, Ftp::FileList& items, int32_t& sourceId);

// "file://" URIs of local absolute paths, one per line, each ended by CR LF.
Bytes MakeUriList(const std::vector<plib::TString>& paths);
// The local paths of a URI list; false for a URI that is not a local file
// URI or does not decode to an absolute path.
bool ReadUriList(const uint8_t* data, size_t size, std::vector<plib::TString>& paths);

// The most items one drop or paste takes.
inline constexpr size_t kMaxDroppedItems = 100000;

// Parses dropped or pasted data into items with full paths and the source
// browser's id (0 for files of the desktop: the local browser). Desktop
// files are looked up on the disk; one that is missing, or whose path does
// not fit a record, fails the whole drop.
bool GetFilesFromClipboard(CDropFormat format, const uint8_t* data, size_t size, Ftp::FileList& items,
                           int32_t& sourceId);

// Drop effects, as the drag source allows them and the target chooses one.
enum : uint32_t { kDropEffectNone = 0, kDropEffectCopy = 1, kDropEffectMove = 2, kDropEffectLink = 4 };
// The effect from the keys held: Ctrl copies, Shift moves, neither takes
// move when allowed, else copy; Ctrl with Shift asks for a link, and links
// are never taken. False (effect none) when nothing can be done.
bool ChooseDropEffect(bool accepted, bool control, bool shift, uint32_t& effect);

// What the browser knows about a drop onto one of its cells.
struct CDropQuery {
    bool ownFormat = false;      // the program's own format (else desktop files)
    bool sourceFound = true;     // own format: the source browser exists
    bool sourceIsThis = false;   // own format: the selection is this browser's
    bool thisRemote = false;
    bool sourceRemote = false;
    bool hasCell = false;        // a cell is under the mouse
    bool cellHasItem = false;    // the cell shows an item (not an empty or information row)
    bool cellIsFolder = false;
    bool cellInThisGrid = true;
    bool rowSelected = false;    // the cell's row is selected
    bool testOnly = false;       // only asked, the grid's highlight is left alone
};
enum class CDropHighlight { Leave, FocusRow, ClearFocus };
struct CDropAnswer {
    bool accept = false;
    CDropHighlight highlight = CDropHighlight::Leave;
};
CDropAnswer DecideDrop(const CDropQuery& query);

// The target folder of a drop: the given folder or the current one; a drop
// on a folder row goes into that folder. With "/" separators, one at the end.
plib::TString DropTargetFolder(const plib::TString& given, const plib::TString& current,
                               const plib::TString& folderName);

// Copies local files and folders into a folder: folders recursively,
// symbolic links as links (never what they point to), times and modes kept.
// Never overwrites: an existing file at the target fails the copy; an
// existing folder is merged into. A folder is never copied into itself.
// The first failure ends the copy; its text goes to error.
bool ShellCopyFiles(const std::vector<plib::TString>& sources, const plib::TString& targetFolder,
                    plib::TString& error);

}  // namespace browser
