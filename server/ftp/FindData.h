#pragma once
// File records as the handlers exchange them: the Windows find-data layout,
// with times as FILETIME (100 ns units since 1601-01-01 UTC).
#include <cstdint>
#include <ctime>

#ifndef WEXA_WIN32_FIND_DATAW_DEFINED
#define WEXA_WIN32_FIND_DATAW_DEFINED
struct FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

struct WIN32_FIND_DATAW {
    uint32_t dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    uint32_t nFileSizeHigh;
    uint32_t nFileSizeLow;
    uint32_t dwReserved0;
    uint32_t dwReserved1;
    char16_t cFileName[260];
    char16_t cAlternateFileName[14];
};

constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
#endif

namespace Ftp {

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

inline uint64_t FileTimeToU64(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME U64ToFileTime(uint64_t v) {
    return FILETIME{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}
inline FILETIME TimespecToFileTime(const struct timespec& ts) {
    if (ts.tv_sec < 0) return FILETIME{0, 0};
    uint64_t v = static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100 +
                 kFileTimeUnixEpoch;
    return U64ToFileTime(v);
}
// Seconds since 1970; times before 1970 give 0.
inline time_t FileTimeToUnix(const FILETIME& ft) {
    uint64_t v = FileTimeToU64(ft);
    if (v < kFileTimeUnixEpoch) return 0;
    return static_cast<time_t>((v - kFileTimeUnixEpoch) / 10000000ULL);
}
inline uint64_t FindDataSize(const WIN32_FIND_DATAW& fd) {
    return (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
}

}  // namespace Ftp
