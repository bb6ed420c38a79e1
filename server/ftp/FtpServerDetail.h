#pragma once
// Small helpers the FTP command engine and its transfer code share.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/core/TString.h"
#include "server/ftp/ErrorCode.h"
#include "server/ftp/FtpPlatform.h"

namespace Ftp::detail {

using plib::TString;

inline const TString kWs(u" \t\n\r");

inline TString Num(int64_t v) { return TString::FromInt(v); }

// The text of a result for a reply: its message when it has one.
inline TString ResultText(const ErrorCode& e) { return e.GetText(true); }

inline bool IsAllDigits(const TString& s) {
    if (s.IsEmpty()) return false;
    for (int32_t i = 0; i < s.GetLength(); ++i)
        if (s[i] < u'0' || s[i] > u'9') return false;
    return true;
}

inline TString FormatLocalTime(const FILETIME& ft, const char* format) {
    time_t t = FileTimeToUnix(ft);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    size_t n = strftime(buf, sizeof(buf), format, &tmv);
    return TString(std::string(buf, n));
}

inline uint32_t ElapsedSince(uint32_t start) { return GetTickCount() - start; }

// The largest send buffer the kernel's TCP autotuning gives a socket.
inline int AutotunedSendBufferMax() {
    static const int value = [] {
        int low = 0, def = 0, high = 4 * 1024 * 1024;
        if (FILE* f = fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
            if (fscanf(f, "%d %d %d", &low, &def, &high) != 3) high = 4 * 1024 * 1024;
            fclose(f);
        }
        return high;
    }();
    return value;
}

}  // namespace Ftp::detail
