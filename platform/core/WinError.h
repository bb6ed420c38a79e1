#pragma once
// Windows, Winsock and WinINet error numbers kept as values, the one table that
// maps errno / getaddrinfo (EAI_*) / libcurl (CURLcode) results to them, their
// texts, the per-thread "last error", and FILETIME <-> POSIX time helpers.
#include <cstdint>
#include <ctime>

#include "platform/core/TString.h"

namespace plib {

namespace winerr {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kTooManyOpenFiles = 4;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kInvalidData = 13;
inline constexpr uint32_t kOutOfMemory = 14;
inline constexpr uint32_t kCurrentDirectory = 16;
inline constexpr uint32_t kNotSameDevice = 17;
inline constexpr uint32_t kNoMoreFiles = 18;
inline constexpr uint32_t kWriteProtect = 19;
inline constexpr uint32_t kWriteFault = 29;
inline constexpr uint32_t kReadFault = 30;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kLockViolation = 33;
inline constexpr uint32_t kHandleEof = 38;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidPassword = 86;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kBrokenPipe = 109;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kBusy = 170;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kFilenameExcedRange = 206;
inline constexpr uint32_t kNoData = 232;
inline constexpr uint32_t kDirectory = 267;
inline constexpr uint32_t kOperationAborted = 995;
inline constexpr uint32_t kIoDevice = 1117;
inline constexpr uint32_t kPrivilegeNotHeld = 1314;
inline constexpr uint32_t kLogonFailure = 1326;
inline constexpr uint32_t kAccountDisabled = 1331;
inline constexpr uint32_t kTimeout = 1460;
inline constexpr uint32_t kNotEnoughQuota = 1816;
inline constexpr uint32_t kCantResolveFilename = 1921;

inline constexpr uint32_t kWsaEintr = 10004;
inline constexpr uint32_t kWsaEbadf = 10009;
inline constexpr uint32_t kWsaEacces = 10013;
inline constexpr uint32_t kWsaEfault = 10014;
inline constexpr uint32_t kWsaEinval = 10022;
inline constexpr uint32_t kWsaEmfile = 10024;
inline constexpr uint32_t kWsaEwouldblock = 10035;
inline constexpr uint32_t kWsaEinprogress = 10036;
inline constexpr uint32_t kWsaEalready = 10037;
inline constexpr uint32_t kWsaEnotsock = 10038;
inline constexpr uint32_t kWsaEdestaddrreq = 10039;
inline constexpr uint32_t kWsaEmsgsize = 10040;
inline constexpr uint32_t kWsaEprototype = 10041;
inline constexpr uint32_t kWsaEnoprotoopt = 10042;
inline constexpr uint32_t kWsaEprotonosupport = 10043;
inline constexpr uint32_t kWsaEsocktnosupport = 10044;
inline constexpr uint32_t kWsaEopnotsupp = 10045;
inline constexpr uint32_t kWsaEpfnosupport = 10046;
inline constexpr uint32_t kWsaEafnosupport = 10047;
inline constexpr uint32_t kWsaEaddrinuse = 10048;
inline constexpr uint32_t kWsaEaddrnotavail = 10049;
inline constexpr uint32_t kWsaEnetdown = 10050;
inline constexpr uint32_t kWsaEnetunreach = 10051;
inline constexpr uint32_t kWsaEnetreset = 10052;
inline constexpr uint32_t kWsaEconnaborted = 10053;
inline constexpr uint32_t kWsaEconnreset = 10054;
inline constexpr uint32_t kWsaEnobufs = 10055;
inline constexpr uint32_t kWsaEisconn = 10056;
inline constexpr uint32_t kWsaEnotconn = 10057;
inline constexpr uint32_t kWsaEshutdown = 10058;
inline constexpr uint32_t kWsaEtimedout = 10060;
inline constexpr uint32_t kWsaEconnrefused = 10061;
inline constexpr uint32_t kWsaEloop = 10062;
inline constexpr uint32_t kWsaEnametoolong = 10063;
inline constexpr uint32_t kWsaEhostdown = 10064;
inline constexpr uint32_t kWsaEhostunreach = 10065;
inline constexpr uint32_t kWsaTypeNotFound = 10109;
inline constexpr uint32_t kWsaHostNotFound = 11001;
inline constexpr uint32_t kWsaTryAgain = 11002;
inline constexpr uint32_t kWsaNoRecovery = 11003;
inline constexpr uint32_t kWsaNoData = 11004;

inline constexpr uint32_t kInternetTimeout = 12002;
inline constexpr uint32_t kInternetInternalError = 12004;
inline constexpr uint32_t kInternetInvalidUrl = 12005;
inline constexpr uint32_t kInternetUnrecognizedScheme = 12006;
inline constexpr uint32_t kInternetNameNotResolved = 12007;
inline constexpr uint32_t kInternetLoginFailure = 12015;
inline constexpr uint32_t kInternetOperationCancelled = 12017;
inline constexpr uint32_t kInternetCannotConnect = 12029;
inline constexpr uint32_t kInternetConnectionAborted = 12030;
inline constexpr uint32_t kInternetConnectionReset = 12031;
inline constexpr uint32_t kInternetSecCertDateInvalid = 12037;
inline constexpr uint32_t kInternetSecCertCnInvalid = 12038;
inline constexpr uint32_t kInternetInvalidCa = 12045;
inline constexpr uint32_t kHttpInvalidServerResponse = 12152;
inline constexpr uint32_t kHttpRedirectFailed = 12156;
inline constexpr uint32_t kInternetSecurityChannelError = 12157;
inline constexpr uint32_t kInternetSecCertRevoked = 12170;
inline constexpr uint32_t kInternetSecInvalidCert = 12169;
}  // namespace winerr

// errno -> Windows number. File-system context: EACCES is 5, EINVAL 87,
// EEXIST 183 (callers that create a file and need 80 say so themselves).
uint32_t ErrnoToWinError(int errnum);
// errno -> Winsock number (socket context: EACCES is 10013, EINVAL 10022).
uint32_t ErrnoToWsaError(int errnum);
// getaddrinfo result -> Winsock number; EAI_SYSTEM uses savedErrno.
uint32_t GaiErrorToWsaError(int eai, int savedErrno = 0);
// CURLcode -> WinINet number. For a failed peer verification the OpenSSL
// verify result (CURLINFO_SSL_VERIFYRESULT) picks expired/name/CA.
uint32_t CurlErrorToWinInetError(int curlCode, long sslVerifyResult = 0);

// The calling thread's last error (GetLastError / WSAGetLastError).
uint32_t GetLastError();
void SetLastError(uint32_t code);
// Map errno (file or socket context) and store it as the last error; returns it.
uint32_t SetLastErrorFromErrno(int errnum);
uint32_t SetLastWsaErrorFromErrno(int errnum);

// The system's English text for a number; empty when it has none.
TString GetSystemErrorText(uint32_t code);
// "[" + number + "] " + text. -1 (or 0xFFFFFFFF) means the calling thread's last
// error. Numbers 12000-12174 without text: "Unknown WinINet error"; others
// without text: "No error description available". The last error is kept.
TString WinErrorMessage(int64_t code = -1);

// ---------------------------------------------------------------------------
// Times. FILETIME: 100 ns units since 1601-01-01 UTC.

struct FILETIME {
    uint32_t dwLowDateTime = 0;
    uint32_t dwHighDateTime = 0;
};

struct SYSTEMTIME {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

// 100 ns ticks between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

inline uint64_t FileTimeToUInt64(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME UInt64ToFileTime(uint64_t v) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<uint32_t>(v);
    ft.dwHighDateTime = static_cast<uint32_t>(v >> 32);
    return ft;
}

// POSIX -> FILETIME ticks; times before 1601 give 0.
uint64_t TimespecToFileTimeTicks(const struct timespec& ts);
uint64_t UnixTimeToFileTimeTicks(time_t seconds);
FILETIME TimespecToFileTime(const struct timespec& ts);
FILETIME UnixTimeToFileTime(time_t seconds);
// FILETIME -> POSIX (may be negative for times before 1970).
struct timespec FileTimeTicksToTimespec(uint64_t ticks);
time_t FileTimeTicksToUnixTime(uint64_t ticks);  // rounds towards earlier
struct timespec FileTimeToTimespec(const FILETIME& ft);
time_t FileTimeToUnixTime(const FILETIME& ft);

// Calendar conversions in UTC. False for out-of-range values.
bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st);
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft);

FILETIME GetSystemTimeAsFileTime();  // now, UTC
SYSTEMTIME GetSystemTimeUtc();
SYSTEMTIME GetLocalSystemTime();

}  // namespace plib
