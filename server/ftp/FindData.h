#pragma once
// File records as the handlers exchange them: the Windows find-data layout,
// with times as FILETIME (100 ns units since 1601-01-01 UTC).
#include <cstdint>
#include <ctime>

#include "platform/core/WinError.h"
#include "platform/sys/FindData.h"

namespace Ftp {

inline time_t FileTimeToUnix(const FILETIME& ft) {
    uint64_t v = plib::FileTimeToUInt64(ft);
    if (v < plib::kFileTimeUnixEpoch) return 0;
    return static_cast<time_t>((v - plib::kFileTimeUnixEpoch) / 10000000ULL);
}
inline uint64_t FindDataSize(const WIN32_FIND_DATAW& fd) {
    return (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
}

}  // namespace Ftp
