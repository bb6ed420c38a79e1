/*
 * Deletes entries depth first, because a folder can be removed only after its content.
 * DeleteEntries hands each entry to DeleteOne, which lists a folder, calls itself for the children
 * and then removes the folder; the first unsuccessful result stops the loops and travels up
 * unchanged.
 */
#include "admin/dialogs/browser/DeleteFiles.h"

#include <sys/stat.h>

#include "admin/dialogs/browser/BrowserLogic.h"

using plib::TString;

namespace browser {

namespace {

// The trailing slash has to go: with it lstat would follow the link and describe its target.
bool IsLink(const TString& path) {
    struct stat st {};
    return ::lstat(path.TrimRight(u"/").ToNarrow().c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Ftp::ErrorCode DeleteOne(Ftp::IClient& client, bool localDisk, const TString& folder, const WIN32_FIND_DATAW& entry,
                         const CDeleteProgress& progress, int depth) {
    if (progress.Cancelled && progress.Cancelled()) return Ftp::ErrorCode(Ftp::ErrorCode::Cancelled);
    if (!IsSafeEntryName(entry)) return Ftp::ErrorCode(Ftp::ErrorCode::Complete);
    const TString path = folder.TrimRight(u"/") + TString(u"/") + TString(entry.cFileName);
    if (progress.Current) progress.Current(path);
    const bool folderEntry = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    Ftp::ErrorCode result;
    // A local link to a folder takes the file branch, so its target is not listed or emptied.
    if (!folderEntry || (localDisk && IsLink(path))) {
        result = client.DeleteFile(path);
    } else if (depth > 256) {
        result = Ftp::ErrorCode(TString(u"Folders nested too deep"), Ftp::ErrorCode::Error);
    } else {
        Ftp::FileList content;
        result = client.ListFiles(path + TString(u"/"), content);
        // A failed listing or child ends the loop, and the folder itself is then kept.
        for (size_t i = 0; result.IsSuccess() && i < content.size(); ++i)
            result = DeleteOne(client, localDisk, path, content[i], progress, depth + 1);
        if (result.IsSuccess()) result = client.RemoveDirectory(path);
    }
    // Cancelling is the user's choice and is not reported as a failure.
    if (!result.IsSuccess() && result.Code != Ftp::ErrorCode::Cancelled && progress.Status)
        progress.Status(path + TString(u": ") + result.GetText(true));
    return result;
}

}  // namespace

Ftp::ErrorCode DeleteEntries(Ftp::IClient& client, bool localDisk, const TString& folder,
                             const Ftp::FileList& entries, const CDeleteProgress& progress) {
    for (const auto& entry : entries) {
        Ftp::ErrorCode result = DeleteOne(client, localDisk, folder, entry, progress, 0);
        if (!result.IsSuccess()) return result;
    }
    return Ftp::ErrorCode(Ftp::ErrorCode::Complete);
}

}  // namespace browser
