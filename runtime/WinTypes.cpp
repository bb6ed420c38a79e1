/*
 * Forwards time conversion and last-error access to the platform layer, reshaping arguments where
 * the two interfaces differ.
 */
#include "runtime/WinTypes.h"

namespace WWLib {

DWORD GetLastError() { return plib::GetLastError(); }
void SetLastError(DWORD code) { plib::SetLastError(code); }

FILETIME FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(nanoseconds);
    return plib::TimespecToFileTime(ts);
}

void FileTimeToUnix(const FILETIME& ft, int64_t& seconds, uint32_t& nanoseconds) {
    struct timespec ts = plib::FileTimeToTimespec(ft);
    seconds = ts.tv_sec;
    nanoseconds = static_cast<uint32_t>(ts.tv_nsec);
}

// The platform call reports only true or false, so the error number (87) is set here for callers
// that read GetLastError, as the file time wrappers do.
bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st) {
    if (plib::FileTimeToSystemTime(ft, st)) return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft) {
    if (plib::SystemTimeToFileTime(st, ft)) return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

}  // namespace WWLib
