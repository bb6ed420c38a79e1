/*
 * Makes the browser pane's decisions as plain functions over paths, lists and command ids, with no
 * window involved. Folders are compared in a lower-case form, while the paths kept for use retain
 * their case. The history is two stacks, and each step moves folders from one to the other.
 * Listings go through the name check before their names become full paths: in the other order, the
 * "/" of a folder would make the check refuse its entries. The URL text expects entries that
 * already hold full paths.
 */
#include "admin/dialogs/browser/BrowserLogic.h"

#include "platform/core/Logger.h"
#include "platform/sys/FileUtil.h"

using plib::TString;

namespace browser {

namespace {
void LogAssertion(const char* function, const char* condition) {
    plib::Log(plib::kLogAssertion, TString(function) + TString(u" ") + TString(condition));
}
bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }
}  // namespace

int GetTicksForReloadCmdId(int id) {
    // An id below kReloadDisable wraps to a huge unsigned value, so the one comparison refuses ids
    // on both sides of the range. For example, 40034 gives index 2, 30 seconds and 29999
    // milliseconds.
    const unsigned index = static_cast<unsigned>(id - kReloadDisable);
    if (index >= sizeof(ReloadIntervalValues) / sizeof(ReloadIntervalValues[0])) {
        LogAssertion("CFileBrowserDialog::GetTicksForReloadCmdId",
                     "CmdId < sizeof(ReloadIntervalValues)/sizeof(ReloadIntervalValues[0])");
        return 0;
    }
    return ReloadIntervalValues[index] * 1000 - 1;
}

// Case is ignored whatever the server does, so "/Pub" and "/pub" count as the same folder.
TString ComparableFolder(const TString& path) { return plib::PathUtils::Combine(path, TString(u"/")).MakeLower(); }

bool IsSameFolder(const TString& a, const TString& b) { return ComparableFolder(a) == ComparableFolder(b); }

// A path of separators alone trims to nothing and gets one back, so the root survives.
TString FolderForm(const TString& path, const TString& separator) {
    return plib::PathUtils::Combine(path, separator).TrimRight(u"/\\") + separator;
}

// "/pub/a.txt" gives "/pub/" and "a.txt"; a bare "a.txt" gives an empty folder. An empty path or
// one ending in a separator is all folder, with an empty item and false.
bool SplitItemPath(const TString& path, TString& folder, TString& item) {
    if (path.IsEmpty() || IsSeparator(path[path.GetLength() - 1])) {
        folder = path;
        item = TString();
        return false;
    }
    int32_t last = -1;
    for (int32_t i = 0; i < path.GetLength(); ++i)
        if (IsSeparator(path[i])) last = i;
    item = BareName(path);
    folder = last < 0 ? TString() : path.Mid(0, last + 1);
    return true;
}

TString UpTarget(const TString& current) {
    const TString up = plib::PathUtils::Combine(current + TString(u"/../"), TString(u"/"));
    // Equal length is taken to mean that ".." removed nothing, as at the root.
    return up.GetLength() == current.GetLength() ? TString(u"/") : up;
}

TString BareName(const TString& path) {
    int32_t last = -1;
    for (int32_t i = 0; i < path.GetLength(); ++i)
        if (IsSeparator(path[i]) || path[i] == u':') last = i;
    // Without a separator last stays -1, so the whole text from 0 is returned; a path that ends in
    // one gives an empty name.
    return path.Mid(last + 1);
}

// ---- history ----------------------------------------------------------------

void CBrowseHistory::Advance(const TString& current) {
    // Leaving the same folder twice in a row adds it once. Going somewhere new ends the way
    // forward, so Forward is emptied.
    if (Back.empty() || Back.back() != current) Back.push_back(current);
    Forward.clear();
}

bool CBrowseHistory::Move(int commandId, const TString& current, TString& target) {
    // Both steps run; at most one of them finds its index inside its list.
    bool moved = false;
    // The button means the last element, the nearest folder; a menu id carries its index, so 2026
    // means Back[2]. With an empty list, size() - 1 wraps to the largest value and the range check
    // below turns the command down.
    const size_t backIndex =
        commandId == kBack ? Back.size() - 1 : static_cast<size_t>(static_cast<unsigned>(commandId - kBackBase));
    if (backIndex < Back.size()) {
        MoveHistory(Back, Forward, backIndex, current, target);
        moved = true;
    }
    if (moved) return true;
    const size_t forwardIndex = commandId == kForward ? Forward.size() - 1
                                                      : static_cast<size_t>(static_cast<unsigned>(commandId - kForwardBase));
    if (forwardIndex < Forward.size()) {
        MoveHistory(Forward, Back, forwardIndex, current, target);
        moved = true;
    }
    return moved;
}

// With from = [A, B, C], current D and index 1, target is B, to receives D and then C, and from
// keeps [A]. The nearest folder is thus last in both lists, and the way back leads through C to D.
// Elements equal to the target are not carried over, as that folder is now the one shown.
void CBrowseHistory::MoveHistory(std::vector<TString>& from, std::vector<TString>& to, size_t index,
                                 const TString& current, TString& target) {
    target = from[index];
    to.push_back(current);
    while (from.size() > index) {
        if (from.back() != target) to.push_back(from.back());
        from.pop_back();
    }
}

std::vector<std::pair<int, TString>> CBrowseHistory::MenuEntries(std::vector<TString>& list, int baseId) {
    std::vector<std::pair<int, TString>> out;
    for (size_t i = list.size(); i-- > 0;) {
        if (list[i].IsEmpty()) list[i] = TString(u"\\");
        // The id holds the position in the list, not in the menu, because Move uses it as an
        // index: [A, B, C] with base 2024 gives C 2026, B 2025, A 2024.
        out.emplace_back(baseId + static_cast<int>(i), list[i]);
    }
    return out;
}

// ---- listings -----------------------------------------------------------------

bool IsSafeEntryName(const WIN32_FIND_DATAW& entry) {
    constexpr size_t n = sizeof entry.cFileName / sizeof entry.cFileName[0];
    size_t length = 0;
    while (length < n && entry.cFileName[length]) ++length;
    // A name that fills the array has no terminating zero, and the string built from it below
    // would read past the end.
    if (length == 0 || length == n) return false;
    // A record is cleared before its name is copied in: anything after the
    // first zero was a NUL inside the name.
    for (size_t i = length; i < n; ++i)
        if (entry.cFileName[i]) return false;
    const TString name(entry.cFileName);
    if (name == TString(u".") || name == TString(u"..")) return false;
    return name.Find(TString(u"/")) < 0;
}

void DropUnsafeEntries(Ftp::FileList& list, std::vector<TString>& dropped) {
    Ftp::FileList kept;
    kept.reserve(list.size());
    for (const auto& entry : list) {
        if (IsSafeEntryName(entry)) {
            kept.push_back(entry);
            continue;
        }
        std::u16string shown;
        // The whole array is read, not just up to the first zero, so that text after a NUL shows
        // up: "a", NUL, "b" becomes "a?b". The final trim takes off the marks made from the zero
        // padding, along with any real "?" at the end.
        for (char16_t c : std::u16string(entry.cFileName, entry.cFileName + sizeof entry.cFileName / 2)) {
            if (shown.size() >= 80) break;
            shown.push_back(c == 0 ? u'?' : c);
        }
        dropped.push_back(TString(TString(shown).TrimRight(u"?")));
    }
    list.swap(kept);
}

bool PrefixEntryNames(const TString& folder, Ftp::FileList& entries) {
    // One backslash anywhere in the folder selects "\" for the join; otherwise it is "/".
    const TString separator = folder.Find(TString(u"\\")) >= 0 ? TString(u"\\") : TString(u"/");
    const TString base = folder.TrimRight(u"/\\") + separator;
    constexpr size_t capacity = sizeof(WIN32_FIND_DATAW::cFileName) / sizeof(char16_t);
    const size_t before = entries.size();
    Ftp::FileList kept;
    kept.reserve(before);
    for (auto& entry : entries) {
        const std::u16string full = (base + TString(entry.cFileName)).ToU16();
        // A cut path would name another file.
        if (full.size() >= capacity) continue;
        // Clearing the array leaves zeros after the path, and the size check above keeps room for
        // at least one.
        std::fill(std::begin(entry.cFileName), std::end(entry.cFileName), 0);
        std::copy(full.begin(), full.end(), entry.cFileName);
        kept.push_back(entry);
    }
    entries.swap(kept);
    // On false, entries has already been replaced by the shorter list; the result only tells that
    // something was left out.
    return entries.size() == before;
}

// ---- URLs and texts -----------------------------------------------------------

bool IsRemoteConnection(const Ftp::CConnectionInfo& connection) { return !connection.Name.IsEmpty(); }

// The name, not the address, marks a connection as remote. A type that matches none of the four
// gives the bare address without a scheme.
TString GetConnectionUrl(const Ftp::CConnectionInfo& c) {
    if (c.Name.IsEmpty()) return TString(u"file://");
    if (c.Type == TString(Ftp::CClientEx::kPlainFtp)) return TString(u"ftp://") + c.Address + TString(u"/");
    if (c.Type == TString(Ftp::CClientEx::kExplicitFtps)) return TString(u"ftpsx://") + c.Address + TString(u"/");
    if (c.Type == TString(Ftp::CClientEx::kImplicitFtps)) return TString(u"ftpsi://") + c.Address + TString(u"/");
    if (c.Type == TString(Ftp::CClientEx::kSecureFtp)) return TString(u"sftp://") + c.Address + TString(u"/");
    return c.Address;
}

TString BuildCopyUrlText(const Ftp::CConnectionInfo& connection, const TString& currentPath,
                         const Ftp::FileList& selectedWithPaths) {
    const TString prefix = GetConnectionUrl(connection);
    if (selectedWithPaths.empty()) {
        // The slash at the end of a remote prefix goes, as the current path brings its own. The
        // local prefix stays whole, because trimming would take both of its slashes.
        const TString base = IsRemoteConnection(connection) ? prefix.TrimRight(u"/") : prefix;
        return base + currentPath;
    }
    TString text;
    for (size_t i = 0; i < selectedWithPaths.size(); ++i) {
        const WIN32_FIND_DATAW& e = selectedWithPaths[i];
        // The prefix ends in "/", so the leading slashes of the full path are removed to avoid
        // doubling them. Folders then get exactly one at the end.
        TString line = prefix + TString(e.cFileName).TrimLeft(u"/");
        if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) line = line.TrimRight(u"/") + TString(u"/");
        if (i > 0) text += TString(u"\r\n");
        text += line;
    }
    return text;
}

bool IsSingleCommandLine(const TString& command) {
    return command.Find(TString(u"\r")) < 0 && command.Find(TString(u"\n")) < 0;
}

// The mark stands in for both characters, so the "\r\n" put in last is not itself matched again.
// "\r\n" becomes two marks, then one, then a single break, while "\r\n\r\n" makes four marks, then
// two, and keeps its blank line.
TString NormalizeLineBreaks(const TString& text) {
    TString t = text;
    const TString mark(u"\x01");
    t.Replace(TString(u"\r"), mark);
    t.Replace(TString(u"\n"), mark);
    t.Replace(mark + mark, mark);
    t.Replace(mark, TString(u"\r\n"));
    return t;
}

}  // namespace browser
