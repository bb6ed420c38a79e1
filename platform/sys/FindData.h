#pragma once
// The Windows find-data record that directory listings hand out, with times as
// FILETIME (100 ns units since 1601-01-01 UTC).
#include <cstdint>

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
