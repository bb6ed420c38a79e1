#pragma once
// What a transfer between two panes decides without a window: which items
// of one folder level collide with the target's, what the answers make of
// them and in which order they are handed over, and whether a local target
// path may be written.
#include <functional>
#include <vector>

#include "client/Client.h"

namespace browser {

// Answers of the confirm-overwrite question.
enum : int { kAnswerYes = 1, kAnswerNo = 2, kAnswerResume = 1043 };

// How an item is handed over: no target of its name; replacing a target
// file (the old one stays until the new one is complete); completing a
// partial target file; into an existing target folder.
enum class EHandOver { New, Replace, Resume, Merge };

struct CHandOver {
    WIN32_FIND_DATAW Item{};
    EHandOver Mode = EHandOver::New;
    // The target item of the same name (all zero for New).
    WIN32_FIND_DATAW Target{};
};

// Exact comparison of the final names (after the last "\", "/" or ":"):
// POSIX file systems tell letter case apart.
bool SameFinalName(const plib::TString& a, const plib::TString& b);

// Answers held for the rest of one transfer once "apply to all" was ticked.
struct CStoredAnswers {
    bool ApplyToAllFolders = false;
    bool ApplyToAllFiles = false;
    int FolderAnswer = 0;
    int FileAnswer = 0;
};

// Asks about one collision (item, the target of the same name); gives the
// answer and sets applyToAll when the box was ticked.
using CAskCollision = std::function<int(const WIN32_FIND_DATAW& item, const WIN32_FIND_DATAW& target, bool& applyToAll)>;

// The hand-over list of one folder level, in order: the items without a
// collision, then those resumed or merged, then those replacing a target
// file. Skipped items are left out. Asks only where no stored answer holds.
std::vector<CHandOver> PlanFolderLevel(const Ftp::FileList& items, const Ftp::FileList& targets,
                                       CStoredAnswers& answers, const CAskCollision& ask);

// The target item of the same final name, or null.
const WIN32_FIND_DATAW* FindSameName(const Ftp::FileList& targets, const plib::TString& name);

// Whether a local path may be written by a download into root: its final
// name is a plain name, its folder lies in root (or is root) once both are
// canonical with links resolved, and the path itself is no symbolic link.
// The reason otherwise.
bool IsSafeLocalTarget(const plib::TString& root, const plib::TString& path, plib::TString& reason);

// A name beside name for the new copy of a file being replaced, unlikely to
// be taken: ".<name>.<random>.part".
plib::TString TemporarySibling(const plib::TString& path);

}  // namespace browser
