/*
 * Translates errno, getaddrinfo and libcurl results into Windows error numbers, keeps one last
 * error per thread and words the numbers for messages. The second half converts times between Unix
 * seconds and nanoseconds, FILETIME ticks of 100 ns counted from 1601, and calendar fields. The
 * conversions meet in the tick and timespec functions, which the FILETIME and SYSTEMTIME forms
 * wrap. The calendar arithmetic works in whole days since 1970 and rounds down, so that dates
 * before 1970 come out right.
 */
#include "platform/core/WinError.h"

#include <netdb.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>

namespace plib {

namespace {

// errno, Windows number in a file-system context, Winsock number in a socket
// context (0: use the other column).
struct ErrnoRow {
    int err;
    uint32_t win;
    uint32_t wsa;
};

// A row for a real error may have 0 in one column but not in both: the converters fall back to the
// other column, and two zeros would report a failure as success. The first row with a matching
// errno wins, so aliases such as EWOULDBLOCK, which equals EAGAIN on Linux, need no row of their
// own.
const ErrnoRow kErrnoTable[] = {
    {0, winerr::kSuccess, winerr::kSuccess},
    {EPERM, winerr::kAccessDenied, winerr::kWsaEacces},
    {ENOENT, winerr::kFileNotFound, 0},
    {ESRCH, winerr::kInvalidHandle, 0},
    {EINTR, winerr::kOperationAborted, winerr::kWsaEintr},
    {EIO, winerr::kIoDevice, 0},
    {ENXIO, winerr::kFileNotFound, 0},
    {E2BIG, winerr::kInvalidParameter, winerr::kWsaEinval},
    {EBADF, winerr::kInvalidHandle, winerr::kWsaEbadf},
    {EAGAIN, winerr::kBusy, winerr::kWsaEwouldblock},
    {ENOMEM, winerr::kNotEnoughMemory, winerr::kWsaEnobufs},
    {EACCES, winerr::kAccessDenied, winerr::kWsaEacces},
    {EFAULT, winerr::kInvalidParameter, winerr::kWsaEfault},
    {EBUSY, winerr::kSharingViolation, 0},
    {EEXIST, winerr::kAlreadyExists, 0},
    {EXDEV, winerr::kNotSameDevice, 0},
    {ENODEV, winerr::kPathNotFound, 0},
    {ENOTDIR, winerr::kPathNotFound, 0},
    {EISDIR, winerr::kAccessDenied, 0},
    {EINVAL, winerr::kInvalidParameter, winerr::kWsaEinval},
    {ENFILE, winerr::kTooManyOpenFiles, winerr::kWsaEmfile},
    {EMFILE, winerr::kTooManyOpenFiles, winerr::kWsaEmfile},
    {ETXTBSY, winerr::kSharingViolation, 0},
    {EFBIG, winerr::kDiskFull, 0},
    {ENOSPC, winerr::kDiskFull, 0},
    {ESPIPE, winerr::kInvalidParameter, 0},
    {EROFS, winerr::kWriteProtect, 0},
    {EMLINK, winerr::kTooManyOpenFiles, 0},
    {EPIPE, winerr::kNoData, winerr::kWsaEshutdown},
    {EDEADLK, winerr::kLockViolation, 0},
    {ENAMETOOLONG, winerr::kFilenameExcedRange, winerr::kWsaEnametoolong},
    {ENOLCK, winerr::kLockViolation, 0},
    {ENOSYS, winerr::kNotSupported, winerr::kWsaEopnotsupp},
    {ENOTEMPTY, winerr::kDirNotEmpty, 0},
    {ELOOP, winerr::kCantResolveFilename, winerr::kWsaEloop},
    {EDQUOT, winerr::kNotEnoughQuota, 0},
    {ETIMEDOUT, winerr::kTimeout, winerr::kWsaEtimedout},
    {ECANCELED, winerr::kOperationAborted, 0},
    {EOVERFLOW, winerr::kInvalidParameter, 0},
    {EILSEQ, winerr::kInvalidName, 0},
    {ENOTSOCK, 0, winerr::kWsaEnotsock},
    {EDESTADDRREQ, 0, winerr::kWsaEdestaddrreq},
    {EMSGSIZE, 0, winerr::kWsaEmsgsize},
    {EPROTOTYPE, 0, winerr::kWsaEprototype},
    {ENOPROTOOPT, 0, winerr::kWsaEnoprotoopt},
    {EPROTONOSUPPORT, 0, winerr::kWsaEprotonosupport},
    {ESOCKTNOSUPPORT, 0, winerr::kWsaEsocktnosupport},
    {EOPNOTSUPP, winerr::kNotSupported, winerr::kWsaEopnotsupp},
    {EPFNOSUPPORT, 0, winerr::kWsaEpfnosupport},
    {EAFNOSUPPORT, 0, winerr::kWsaEafnosupport},
    {EADDRINUSE, 0, winerr::kWsaEaddrinuse},
    {EADDRNOTAVAIL, 0, winerr::kWsaEaddrnotavail},
    {ENETDOWN, 0, winerr::kWsaEnetdown},
    {ENETUNREACH, 0, winerr::kWsaEnetunreach},
    {ENETRESET, 0, winerr::kWsaEnetreset},
    {ECONNABORTED, 0, winerr::kWsaEconnaborted},
    {ECONNRESET, 0, winerr::kWsaEconnreset},
    {ENOBUFS, 0, winerr::kWsaEnobufs},
    {EISCONN, 0, winerr::kWsaEisconn},
    {ENOTCONN, 0, winerr::kWsaEnotconn},
    {ESHUTDOWN, 0, winerr::kWsaEshutdown},
    {ECONNREFUSED, 0, winerr::kWsaEconnrefused},
    {EHOSTDOWN, 0, winerr::kWsaEhostdown},
    {EHOSTUNREACH, 0, winerr::kWsaEhostunreach},
    {EALREADY, 0, winerr::kWsaEalready},
    {EINPROGRESS, 0, winerr::kWsaEinprogress},
};

// Null for an errno without a row; each converter then picks its own general error.
const ErrnoRow* FindErrno(int err) {
    for (const auto& row : kErrnoTable)
        if (row.err == err) return &row;
    return nullptr;
}

// The text points to a string literal, so a row owns nothing.
struct TextRow {
    uint32_t code;
    const char* text;
};

// The texts of the numbers, worded as a Linux user reads them; the numbers
// stay what they are.
const TextRow kTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "No such file or directory."},
    {3, "No such file or directory."},
    {4, "The system cannot open the file."},
    {5, "Permission denied."},
    {6, "The handle is invalid."},
    {8, "Cannot allocate memory."},
    {13, "The data is invalid."},
    {14, "Cannot allocate memory."},
    {16, "The directory cannot be removed."},
    {17, "Invalid cross-device link."},
    {18, "There are no more files."},
    {19, "Read-only file system."},
    {29, "Input/output error."},
    {30, "Input/output error."},
    {31, "A device attached to the system is not functioning."},
    {32, "The file is in use by another process."},
    {33, "A part of the file is locked by another process."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "File exists."},
    {86, "The specified network password is not correct."},
    {87, "Invalid argument."},
    {109, "Broken pipe."},
    {112, "No space left on device."},
    {122, "The data area passed to a system call is too small."},
    {123, "Invalid file or folder name."},
    {145, "Directory not empty."},
    {170, "Device or resource busy."},
    {183, "File exists."},
    {206, "File name too long."},
    {232, "Broken pipe."},
    {267, "Not a directory."},
    {995, "Operation canceled."},
    {1117, "Input/output error."},
    {1314, "Operation not permitted."},
    {1326, "The user name or password is incorrect."},
    {1331, "This user can't sign in because this account is currently disabled."},
    {1460, "Connection timed out."},
    {1816, "Disk quota exceeded."},
    {1921, "The name of the file cannot be resolved by the system."},
    {2221, "The user name could not be found."},
    {2226, "This operation is only allowed on the primary domain controller of the domain."},
    {2245, "The password does not meet the password policy requirements. Check the minimum password length, password " "complexity and password history requirements."},
    {2351, "This computer name is invalid."},
    {10004, "Interrupted system call."},
    {10009, "Bad file descriptor."},
    {10013, "Permission denied."},
    {10014, "Bad address."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Resource temporarily unavailable."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on non-socket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Protocol not available."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Network dropped connection on reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Transport endpoint is already connected."},
    {10057, "Transport endpoint is not connected."},
    {10058, "Cannot send after transport endpoint shutdown."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10062, "Cannot translate name."},
    {10063, "File name too long."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10109, "The specified class was not found."},
    {11001, "Name or service not known."},
    {11002, "Temporary failure in name resolution."},
    {11003, "Non-recoverable failure in name resolution."},
    {11004, "No address associated with hostname."},
    {12002, "The operation timed out"},
    {12004, "An internal error occurred in the HTTP client"},
    {12005, "The URL is invalid"},
    {12006, "The URL does not use a recognized protocol"},
    {12007, "The server name or address could not be resolved"},
    {12015, "The login attempt failed"},
    {12017, "The operation was canceled, usually because the handle on which the request was operating was closed " "before the operation completed"},
    {12029, "A connection with the server could not be established"},
    {12030, "The connection with the server was terminated abnormally"},
    {12031, "The connection with the server was reset"},
    {12037, "The date in the certificate is invalid or has expired"},
    {12038, "The host name in the certificate is invalid or does not match"},
    {12045, "The certificate authority is invalid or incorrect"},
    {12152, "The server returned an invalid or unrecognized response"},
    {12156, "The redirection failed because either the scheme changed or all attempts made to redirect failed"},
    {12157, "An error occurred in the secure channel support"},
    {12169, "The certificate is invalid"},
    {12170, "The certificate has been revoked"},
};

// One slot for file and socket errors alike: whichever setter ran last on this thread decides what
// GetLastError() gives. Other threads neither see nor change it.
thread_local uint32_t t_lastError = 0;

}  // namespace

// Prefers the file-system number. ECONNREFUSED has none, so its Winsock number is returned even
// here. An errno missing from the table becomes kInvalidFunction, so an unknown failure does not
// pass for success.
uint32_t ErrnoToWinError(int errnum) {
    const ErrnoRow* row = FindErrno(errnum);
    if (!row) return winerr::kInvalidFunction;
    return row->win ? row->win : row->wsa;
}

// The mirror of ErrnoToWinError: ENOENT has no Winsock number and gives kFileNotFound, and an
// errno missing from the table gives kWsaEinval.
uint32_t ErrnoToWsaError(int errnum) {
    if (errnum == 0) return 0;
    const ErrnoRow* row = FindErrno(errnum);
    if (!row) return winerr::kWsaEinval;
    return row->wsa ? row->wsa : row->win;
}

// savedErrno counts only for EAI_SYSTEM, where getaddrinfo leaves the real cause in errno. The
// caller has to save it right after that call, before anything else can overwrite it.
uint32_t GaiErrorToWsaError(int eai, int savedErrno) {
    switch (eai) {
        case 0: return 0;
        case EAI_NONAME: return winerr::kWsaHostNotFound;
#ifdef EAI_NODATA
        // These two codes are extensions that not every netdb.h defines, hence the #ifdef around
        // each case.
        case EAI_NODATA: return winerr::kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return winerr::kWsaNoData;
#endif
        case EAI_AGAIN: return winerr::kWsaTryAgain;
        case EAI_FAIL: return winerr::kWsaNoRecovery;
        case EAI_FAMILY: return winerr::kWsaEafnosupport;
        case EAI_SOCKTYPE: return winerr::kWsaEsocktnosupport;
        case EAI_SERVICE: return winerr::kWsaTypeNotFound;
        case EAI_MEMORY: return winerr::kNotEnoughMemory;
        case EAI_BADFLAGS: return winerr::kWsaEinval;
        case EAI_OVERFLOW: return winerr::kWsaEinval;
        // With no errno saved, ErrnoToWsaError would return 0 and the failed lookup would look
        // like a success, so a general failure is given instead.
        case EAI_SYSTEM: return savedErrno ? ErrnoToWsaError(savedErrno) : winerr::kWsaNoRecovery;
        // Codes without a case are reported as a failure that a retry will not cure, unlike
        // EAI_AGAIN above.
        default: return winerr::kWsaNoRecovery;
    }
}

// sslVerifyResult is looked at only for code 60. So (60, 10) gives the certificate date error,
// while (28, 10) is a plain time-out whatever the second value says.
uint32_t CurlErrorToWinInetError(int curlCode, long sslVerifyResult) {
    // CURLcode values are part of libcurl's stable ABI.
    switch (curlCode) {
        case 0: return 0;                                            // CURLE_OK
        case 1: return winerr::kInternetUnrecognizedScheme;          // CURLE_UNSUPPORTED_PROTOCOL
        case 3: return winerr::kInternetInvalidUrl;                  // CURLE_URL_MALFORMAT
        case 5:                                                      // CURLE_COULDNT_RESOLVE_PROXY
        case 6: return winerr::kInternetNameNotResolved;             // CURLE_COULDNT_RESOLVE_HOST
        case 7: return winerr::kInternetCannotConnect;               // CURLE_COULDNT_CONNECT
        case 8: return winerr::kHttpInvalidServerResponse;           // CURLE_WEIRD_SERVER_REPLY
        case 18: return winerr::kInternetConnectionAborted;          // CURLE_PARTIAL_FILE
        case 27: return winerr::kNotEnoughMemory;                    // CURLE_OUT_OF_MEMORY
        case 28: return winerr::kInternetTimeout;                    // CURLE_OPERATION_TIMEDOUT
        case 35: return winerr::kInternetSecurityChannelError;       // CURLE_SSL_CONNECT_ERROR
        case 42: return winerr::kInternetOperationCancelled;         // CURLE_ABORTED_BY_CALLBACK
        case 47: return winerr::kHttpRedirectFailed;                 // CURLE_TOO_MANY_REDIRECTS
        case 52: return winerr::kHttpInvalidServerResponse;          // CURLE_GOT_NOTHING
        case 55: return winerr::kInternetConnectionAborted;          // CURLE_SEND_ERROR
        case 56: return winerr::kInternetConnectionReset;            // CURLE_RECV_ERROR
        case 58: return winerr::kInternetSecurityChannelError;       // CURLE_SSL_CERTPROBLEM
        case 60:                                                     // CURLE_PEER_FAILED_VERIFICATION
            // Every branch of this inner switch returns, so control cannot run on into the login
            // case below.
            switch (sslVerifyResult) {
                case 0:   // OpenSSL accepted the chain: libcurl's own host name check failed
                case 62:  // X509_V_ERR_HOSTNAME_MISMATCH
                case 64:  // X509_V_ERR_IP_ADDRESS_MISMATCH
                    return winerr::kInternetSecCertCnInvalid;
                case 9:   // X509_V_ERR_CERT_NOT_YET_VALID
                case 10:  // X509_V_ERR_CERT_HAS_EXPIRED
                    return winerr::kInternetSecCertDateInvalid;
                case 23:  // X509_V_ERR_CERT_REVOKED
                    return winerr::kInternetSecCertRevoked;
                // Any other verify result is put down to the issuer: 18, a self-signed
                // certificate, ends here as kInternetInvalidCa.
                default: return winerr::kInternetInvalidCa;
            }
        case 67: return winerr::kInternetLoginFailure;  // CURLE_LOGIN_DENIED
        case 77: return winerr::kInternetInvalidCa;     // CURLE_SSL_CACERT_BADFILE
        case 83: return winerr::kInternetInvalidCa;     // CURLE_SSL_ISSUER_ERROR
        case 90:                                        // CURLE_SSL_PINNEDPUBKEYNOTMATCH
        case 91: return winerr::kInternetSecInvalidCert;  // CURLE_SSL_INVALIDCERTSTATUS
        // A code without a case still gives an error: 2, for example, becomes
        // kInternetInternalError.
        default: return winerr::kInternetInternalError;
    }
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }
// Stores and returns the same number, so a caller can set the error and pass it on in one step. An
// errno of 0 stores success and so wipes an earlier error.
uint32_t SetLastErrorFromErrno(int errnum) { return t_lastError = ErrnoToWinError(errnum); }
uint32_t SetLastWsaErrorFromErrno(int errnum) { return t_lastError = ErrnoToWsaError(errnum); }

// Does not touch the last error. An empty result means there is no text for the number, and
// WinErrorMessage relies on that to choose its substitute.
TString GetSystemErrorText(uint32_t code) {
    for (const auto& row : kTexts)
        if (row.code == code) return TString(row.text);
    return TString();
}

TString WinErrorMessage(int64_t code) {
    // Both spellings of "use the last error" are accepted: -1 from signed callers, and 4294967295
    // from callers whose 32-bit -1 was widened as unsigned. Any other value keeps its low 32 bits,
    // so -2 is shown as 4294967294.
    uint32_t c = (code == -1 || code == 0xFFFFFFFFLL) ? t_lastError : static_cast<uint32_t>(code);
    TString text = GetSystemErrorText(c).Trim(TString(u" \t\n\r"));
    if (text.IsEmpty()) {
        // The HTTP client range gets a substitute of its own: 12100 gives "[12100] Unknown WinINet
        // error", while 5000 gives "[5000] No error description available".
        if (c >= 12000 && c <= 12174)
            text = TString("Unknown WinINet error");
        else
            text = TString("No error description available");
    }
    return TString("[") + TString::FromInt(c) + TString("] ") + text;
}

// ---------------------------------------------------------------------------
// Times

namespace {

constexpr int64_t kTicksPerSecond = 10000000;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March here, so January and February belong to the year before. The
    // leap day then falls at the very end of a year and does not shift the months after it.
    y -= m <= 2;
    // An era is 400 years, or 146097 days, after which the calendar repeats. Division cuts toward
    // zero, so 399 is taken off a negative year first to round down: year -1 lies in era -1 as its
    // year 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * month + 2) / 5 gives the days before a month counted from March as 0: 0, 31, 61, 92
    // and so on. January is month 10 and starts at day 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 in this count. That date becomes year 1969 from
    // March: era 4 gives 584388 days, the day in the era is 135080, and together they make 719468,
    // so the result is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same eras and the same year starting in March. Day 0
// gives era 4, year 369 of the era and day 306 of that year, which is 1970-01-01.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365, or the last days of an era would slip into a
    // later year. For the last day, 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without
    // the final 1 it would be 400, a year outside the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month counted from March as 0; the lines below turn 0 to 9 into March to December, and
    // 10 and 11 into January and February.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted with the year before, so the civil year is one higher.
    y += m <= 2;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Parts of a tick are dropped: 1 s and 250 ns make 10000002 ticks after 1970. The sum is made in
// 128 bits because a large tv_sec times ten million does not fit into 64.
uint64_t TimespecToFileTimeTicks(const struct timespec& ts) {
    // Ticks relative to 1970, then shifted; times before 1601 clamp to 0.
    __int128 ticks = static_cast<__int128>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
    ticks += kFileTimeUnixEpoch;
    // Checked only after the shift to 1601: times between 1601 and 1970 are negative before it and
    // valid after it.
    if (ticks < 0) return 0;
    if (ticks > static_cast<__int128>(UINT64_MAX)) return UINT64_MAX;
    return static_cast<uint64_t>(ticks);
}

uint64_t UnixTimeToFileTimeTicks(time_t seconds) {
    struct timespec ts = {seconds, 0};
    return TimespecToFileTimeTicks(ts);
}

FILETIME TimespecToFileTime(const struct timespec& ts) { return UInt64ToFileTime(TimespecToFileTimeTicks(ts)); }
FILETIME UnixTimeToFileTime(time_t seconds) { return UInt64ToFileTime(UnixTimeToFileTimeTicks(seconds)); }

// Gives tv_nsec from 0 to 999999900 on both sides of 1970, as the system calls expect; before 1970
// only tv_sec is negative.
struct timespec FileTimeTicksToTimespec(uint64_t ticks) {
    int64_t rel;
    uint64_t sub;
    struct timespec ts;
    // The ticks are unsigned, so subtracting the epoch from an earlier time would wrap to a huge
    // value; such times take the other branch.
    if (ticks >= kFileTimeUnixEpoch) {
        sub = ticks - kFileTimeUnixEpoch;
        ts.tv_sec = static_cast<time_t>(sub / kTicksPerSecond);
        ts.tv_nsec = static_cast<long>((sub % kTicksPerSecond) * 100);
    } else {
        rel = -static_cast<int64_t>(kFileTimeUnixEpoch - ticks);  // negative ticks
        int64_t sec = rel / kTicksPerSecond;
        int64_t rem = rel % kTicksPerSecond;
        // Division cuts toward zero, so one second is borrowed to make the rest positive. One tick
        // before 1970 has sec 0 and rem -1, which becomes -1 s and 999999900 ns.
        if (rem < 0) {
            rem += kTicksPerSecond;
            --sec;
        }
        ts.tv_sec = static_cast<time_t>(sec);
        ts.tv_nsec = static_cast<long>(rem * 100);
    }
    return ts;
}

// Drops the fraction by rounding down, also before 1970: half a second before the epoch gives -1,
// not 0.
time_t FileTimeTicksToUnixTime(uint64_t ticks) { return FileTimeTicksToTimespec(ticks).tv_sec; }
struct timespec FileTimeToTimespec(const FILETIME& ft) { return FileTimeTicksToTimespec(FileTimeToUInt64(ft)); }
time_t FileTimeToUnixTime(const FILETIME& ft) { return FileTimeTicksToUnixTime(FileTimeToUInt64(ft)); }

// On failure st is left as it was, because both checks come before the first field is written.
bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st) {
    uint64_t ticks = FileTimeToUInt64(ft);
    if (ticks > 0x7FFFFFFFFFFFFFFFULL) return false;
    struct timespec ts = FileTimeTicksToTimespec(ticks);
    // Rounds down to whole days, so that secOfDay stays between 0 and 86399. For -1 s the day is
    // (-1 - 86399) / 86400 = -1 and the second of the day 86399, which is 23:59:59.
    int64_t days = ts.tv_sec >= 0 ? ts.tv_sec / 86400 : (ts.tv_sec - 86399) / 86400;
    int64_t secOfDay = ts.tv_sec - days * 86400;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    // The tick limit above still lets part of the year 30828 through; this keeps the range the
    // same as the one SystemTimeToFileTime accepts.
    if (y > 30827) return false;
    st.wYear = static_cast<uint16_t>(y);
    st.wMonth = static_cast<uint16_t>(m);
    st.wDay = static_cast<uint16_t>(d);
    // Sunday is 0, so day 0 gives 4. The 7 keeps the sum positive for earlier dates: day -1 gives
    // (-1 + 7 + 4) % 7 = 3, a Wednesday.
    st.wDayOfWeek = static_cast<uint16_t>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    st.wHour = static_cast<uint16_t>(secOfDay / 3600);
    st.wMinute = static_cast<uint16_t>(secOfDay / 60 % 60);
    st.wSecond = static_cast<uint16_t>(secOfDay % 60);
    st.wMilliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    return true;
}

// wDayOfWeek is neither checked nor used, so a caller may leave it unset. When a field is out of
// range, ft stays unchanged.
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be checked before it serves as an index into kDays.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 || st.wHour > 23 ||
        st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999)
        return false;
    // Only a leap year has a 29 February: 2000-02-29 passes, 1900-02-29 is refused.
    unsigned maxDay = kDays[st.wMonth - 1] + (st.wMonth == 2 && IsLeap(st.wYear) ? 1 : 0);
    if (st.wDay > maxDay) return false;
    int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
    struct timespec ts;
    // days is a 64-bit value and makes the whole sum 64-bit; the seconds of the later years would
    // not fit into 32.
    ts.tv_sec = static_cast<time_t>(days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond);
    ts.tv_nsec = static_cast<long>(st.wMilliseconds) * 1000000;
    ft = TimespecToFileTime(ts);
    return true;
}

FILETIME GetSystemTimeAsFileTime() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return TimespecToFileTime(ts);
}

SYSTEMTIME GetSystemTimeUtc() {
    SYSTEMTIME st;
    FileTimeToSystemTime(GetSystemTimeAsFileTime(), st);
    return st;
}

SYSTEMTIME GetLocalSystemTime() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Every log line asks, and localtime_r serialises all threads on one
    // lock: the broken-down time of the current second is kept per thread.
    thread_local time_t t_second = -1;
    thread_local struct tm t_tm;
    // Only the fields down to the second are reused. The milliseconds are taken from the clock
    // reading of this call, so they move on within a cached second.
    if (ts.tv_sec != t_second) {
        localtime_r(&ts.tv_sec, &t_tm);
        t_second = ts.tv_sec;
    }
    const struct tm& tm = t_tm;
    SYSTEMTIME st;
    // struct tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year and
    // months from 1.
    st.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
    st.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
    st.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    st.wDay = static_cast<uint16_t>(tm.tm_mday);
    st.wHour = static_cast<uint16_t>(tm.tm_hour);
    st.wMinute = static_cast<uint16_t>(tm.tm_min);
    // tm_sec may be 60 in a leap second; it is shown as 59, the highest second
    // SystemTimeToFileTime takes.
    st.wSecond = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    st.wMilliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    return st;
}

}  // namespace plib
