/*
 * Ranks two directory records for a sort whose caller negates the answer when descending. The
 * folder rank, and folder names under keys other than the name, are multiplied by flip so that
 * this negation cancels out.
 */
#include "client/CompareFindData.h"

#include "platform/core/TString.h"

namespace Ftp {

namespace {

bool IsFolder(const WIN32_FIND_DATAW& d) { return (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

int CompareNames(const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
    const plib::TString na(a.cFileName), nb(b.cFileName);
    const bool upA = na == plib::TString(u".."), upB = nb == plib::TString(u"..");
    if (upA || upB) return upA == upB ? 0 : (upA ? -1 : 1);
    const int c = na.CompareNoCase(nb);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int CompareFindData(int key, const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b, bool ascending) {
    const int flip = ascending ? 1 : -1;
    const bool folderA = IsFolder(a), folderB = IsFolder(b);
    // Descending with a folder as a gives -1 * -1 = 1, which the caller's reversal turns back into
    // -1: folder first.
    if (folderA != folderB) return (folderA ? -1 : 1) * flip;
    if (folderA) return key == 0 ? CompareNames(a, b) : CompareNames(a, b) * flip;
    switch (key) {
    case 0: return CompareNames(a, b);
    case 1: {
        const uint64_t sa = FindDataSize(a), sb = FindDataSize(b);
        return sa < sb ? -1 : (sa > sb ? 1 : 0);
    }
    default: return 0;
    }
}

}  // namespace Ftp
