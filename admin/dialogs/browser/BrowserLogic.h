#pragma once
// What the file browser pane decides without a window: its command ids,
// path forms, the navigation history, the reload intervals, which listed
// names may be shown, URL and response texts.
#include <utility>
#include <vector>

#include "client/Client.h"
#include "client/ClientEx.h"

namespace browser {

enum : int {
    kDialogId = 101,
    kBack = 40005,
    kForward = 40018,
    kUp = 40003,
    kAddress = 40004,
    kGo = 108,
    kBookmarks = 40019,
    kGrid = 1002,
    kStatus = 1005,
    kOpen = 40021,
    kDownload = 40017,
    kRename = 40007,
    kDelete = 40008,
    kCopyUrl = 40025,
    kCustomCommand = 40026,
    kNewFolder = 40028,
    kProperties = 40030,
    kReloadTimer = 40031,
    kReloadDisable = 40032,
    kReloadLast = 40039,
    kCopy = 57634,
    kCut = 57635,
    kPaste = 57637,
    kConnectNew = 99,
    kBackBase = 2024,
    kForwardBase = 4024,
    kBookmarkBase = 6024,
    kUploadBase = 7024,
    kRangeSize = 1000,
};

// Seconds of the "Reload every" commands, in command order.
inline constexpr int ReloadIntervalValues[] = {0, 15, 30, 60, 120, 300, 900, 1800};

// The interval of a reload command in milliseconds (value * 1000 - 1, so
// "Disable" is -1); 0 and an assertion for an id outside the range.
int GetTicksForReloadCmdId(int id);

// Canonical form with "/" and lower case: the form folders are compared in.
plib::TString ComparableFolder(const plib::TString& path);
bool IsSameFolder(const plib::TString& a, const plib::TString& b);
// The folder as the pane keeps it: canonical with the separator, exactly one
// separator at the end.
plib::TString FolderForm(const plib::TString& path, const plib::TString& separator);
// A typed path that does not end in a separator names an item: its folder
// part (up to and including the last separator) and its name.
bool SplitItemPath(const plib::TString& path, plib::TString& folder, plib::TString& item);
// The target of "Up": the parent, or "/" at the root.
plib::TString UpTarget(const plib::TString& current);
// The bare name of a full path (after the last "\", "/" or ":").
plib::TString BareName(const plib::TString& path);

// Back and forward lists: folders in the order visited, the nearest last.
class CBrowseHistory {
public:
    // Leaving current for a new folder.
    void Advance(const plib::TString& current);
    // A history command (the buttons or an item of their menus): moves the
    // lists and gives the folder to show; false when no step applies.
    bool Move(int commandId, const plib::TString& current, plib::TString& target);
    // Menu entries of one list, nearest first, with their command ids; an
    // empty element becomes "\" in the list itself.
    static std::vector<std::pair<int, plib::TString>> MenuEntries(std::vector<plib::TString>& list, int baseId);

    std::vector<plib::TString> Back;
    std::vector<plib::TString> Forward;

private:
    void MoveHistory(std::vector<plib::TString>& from, std::vector<plib::TString>& to, size_t index,
                     const plib::TString& current, plib::TString& target);
};

// Whether a listed name may be shown and used as a path: never empty, ".",
// "..", nor holding "/" or a NUL character.
bool IsSafeEntryName(const WIN32_FIND_DATAW& entry);
// Removes the entries that are not; their names (printable) go to dropped.
void DropUnsafeEntries(Ftp::FileList& list, std::vector<plib::TString>& dropped);

// Each entry's name becomes its full path in folder. An entry whose full
// path does not fit the record is left out, never cut; false then.
bool PrefixEntryNames(const plib::TString& folder, Ftp::FileList& entries);

// "ftp://host:port/" and the others by the connection's type; "file://" for
// the local computer.
bool IsRemoteConnection(const Ftp::CConnectionInfo& connection);
plib::TString GetConnectionUrl(const Ftp::CConnectionInfo& connection);
// The text "Copy URL" puts on the clipboard: one line per entry (full paths),
// or the current folder's URL without a selection.
plib::TString BuildCopyUrlText(const Ftp::CConnectionInfo& connection, const plib::TString& currentPath,
                               const Ftp::FileList& selectedWithPaths);

// A custom command is one line: CR or LF would make the server see a second
// command.
bool IsSingleCommandLine(const plib::TString& command);
// "\r\n", a lone "\r" and a lone "\n" each become "\r\n"; two lone line
// feeds in a row become one.
plib::TString NormalizeLineBreaks(const plib::TString& text);

}  // namespace browser
