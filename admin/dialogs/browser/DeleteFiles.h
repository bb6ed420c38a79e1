#pragma once
// Recursive deletion through a file-transfer client, for the browser's
// Delete command. It never enters "." or ".." nor a listed name that would
// leave the folder, and on the local disk removes a symbolic link itself,
// never what it points to.
#include <functional>

#include "client/Client.h"

namespace browser {

struct CDeleteProgress {
    std::function<bool()> Cancelled;                   // checked before every step
    std::function<void(const plib::TString&)> Status;  // one line per failure
    std::function<void(const plib::TString&)> Current; // the path being removed
};

// Deletes the entries (bare names) of folder; the first failure ends the
// work and is the result.
Ftp::ErrorCode DeleteEntries(Ftp::IClient& client, bool localDisk, const plib::TString& folder,
                             const Ftp::FileList& entries, const CDeleteProgress& progress);

}  // namespace browser
