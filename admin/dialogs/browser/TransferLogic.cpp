/*
 * Plans one folder level of a transfer by matching bare names, asking about a collision unless a
 * stored answer covers it, and collecting the accepted items in three groups that are joined into
 * one list. Two further functions serve local writes: one tests a path against its root folder,
 * the other builds a temporary name beside a file. The stored answers belong to the caller, so
 * handing the same object to the next level carries ticked answers on. Nothing here creates or
 * changes a file.
 */
#include "admin/dialogs/browser/TransferLogic.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>
#include <random>

#include "admin/dialogs/browser/BrowserLogic.h"

using plib::TString;

namespace browser {

namespace {

bool IsFolder(const WIN32_FIND_DATAW& e) { return (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// realpath resolves links and "..", and needs the whole path to exist; on failure out keeps its
// old value.
bool RealPath(const TString& path, std::string& out) {
    char buffer[PATH_MAX];
    if (!::realpath(path.ToNarrow().c_str(), buffer)) return false;
    out = buffer;
    return true;
}

}  // namespace

bool SameFinalName(const TString& a, const TString& b) { return BareName(a) == BareName(b); }

const WIN32_FIND_DATAW* FindSameName(const Ftp::FileList& targets, const TString& name) {
    for (const auto& t : targets)
        if (SameFinalName(TString(t.cFileName), name)) return &t;
    return nullptr;
}

std::vector<CHandOver> PlanFolderLevel(const Ftp::FileList& items, const Ftp::FileList& targets,
                                       CStoredAnswers& answers, const CAskCollision& ask) {
    std::vector<CHandOver> plain, later, replaced;
    for (const auto& item : items) {
        const WIN32_FIND_DATAW* target = FindSameName(targets, TString(item.cFileName));
        if (!target) {
            plain.push_back({item, EHandOver::New, {}});
            continue;
        }
        // The kind of the item chooses which stored answer holds.
        const bool folder = IsFolder(item);
        // References into the caller's object: an answer written below already holds for the next
        // item of the same kind.
        bool& all = folder ? answers.ApplyToAllFolders : answers.ApplyToAllFiles;
        int& stored = folder ? answers.FolderAnswer : answers.FileAnswer;
        int answer = stored;
        if (!all) {
            bool tick = false;
            answer = ask(item, *target, tick);
            stored = answer;
            all = tick;
        }
        // From here the target's kind decides, not the item's. A folder target takes only Yes;
        // answers matching no branch leave the item out.
        if (IsFolder(*target)) {
            if (answer == kAnswerYes) later.push_back({item, EHandOver::Merge, *target});
        } else if (answer == kAnswerResume) {
            later.push_back({item, EHandOver::Resume, *target});
        } else if (answer == kAnswerYes) {
            replaced.push_back({item, EHandOver::Replace, *target});
        }
    }
    plain.insert(plain.end(), later.begin(), later.end());
    plain.insert(plain.end(), replaced.begin(), replaced.end());
    return plain;
}

bool IsSafeLocalTarget(const TString& root, const TString& path, TString& reason) {
    const TString trimmed = path.TrimRight(u"/");
    const TString name = BareName(trimmed);
    WIN32_FIND_DATAW probe{};
    const std::u16string& u = name.ToU16();
    // ">=" keeps one place for the terminating zero, which the zeroed probe supplies.
    if (u.size() >= sizeof(probe.cFileName) / sizeof(probe.cFileName[0])) {
        reason = TString(u"name too long");
        return false;
    }
    std::copy(u.begin(), u.end(), probe.cFileName);
    if (!IsSafeEntryName(probe)) {
        reason = TString(u"not a plain name");
        return false;
    }
    std::string realRoot, realFolder;
    if (!RealPath(root, realRoot)) {
        reason = TString(u"the target folder does not exist");
        return false;
    }
    // The folder is resolved instead of the path, since the file itself may not exist yet.
    const TString folder = trimmed.Mid(0, trimmed.GetLength() - name.GetLength());
    if (!RealPath(folder.IsEmpty() ? TString(u"/") : folder, realFolder)) {
        reason = TString(u"its folder does not exist");
        return false;
    }
    // The closing slash stops root "/srv/a" from matching "/srv/ab".
    const std::string prefix = realRoot == "/" ? realRoot : realRoot + "/";
    if (realFolder != realRoot && realFolder.rfind(prefix, 0) != 0) {
        reason = TString(u"outside the target folder");
        return false;
    }
    struct stat st {};
    // lstat needs the trimmed path: with a trailing slash it would follow the link.
    if (::lstat(trimmed.ToNarrow().c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        reason = TString(u"a symbolic link");
        return false;
    }
    return true;
}

TString TemporarySibling(const TString& path) {
    static std::mutex lock;
    static std::mt19937_64 random{std::random_device{}()};
    uint64_t value;
    {
        // The generator is shared by all callers and is not thread-safe by itself.
        std::lock_guard<std::mutex> guard(lock);
        value = random();
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
    const TString name = BareName(path);
    const TString folder = path.Mid(0, path.GetLength() - name.GetLength());
    return folder + TString(u".") + name + TString(u".") + TString(hex) + TString(u".part");
}

}  // namespace browser
