#pragma once
// The order of listed entries in the file browser: folders before files in
// either direction, ".." before every other name.
#include "server/ftp/FindData.h"

namespace Ftp {

// key 0: name, 1: size, 2: any other column. Negative, zero or positive; the
// caller reverses the answer for a descending sort, so whatever must not
// follow the direction comes back reversed already.
int CompareFindData(int key, const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b, bool ascending);

}  // namespace Ftp
