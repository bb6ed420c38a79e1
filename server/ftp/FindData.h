#pragma once
// File records as the handlers exchange them: the Windows find-data layout,
// with times as FILETIME (100 ns units since 1601-01-01 UTC).
#include <cstdint>
#include <ctime>

#include "platform/core/WinError.h"

#ifndef WEXA_WIN32_FIND_DATAW_DEFINED
#define WEXA_WIN32_FIND_DATAW_DEFINED
using plib::FILETIME;

struct WIN32_FIND_DATAW {
    uint32_t dwFileAttributes = 0;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    uint32_t nFileSizeHigh = 0;
    uint32_t nFileSizeLow = 0;
    uint32_t dwReserved0 = 0;
    uint32_t dwReserved1 = 0;
    char16_t cFileName[260] = {};
    char16_t cAlternateFileName[14] = {};
};

constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
#endif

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
