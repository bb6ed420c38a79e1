/*
 * Builds the failure records that the OnFailure notifications receive and converts SFTP results
 * into Windows find data and FTP error codes. A factory copies the operation's BasicInfo,
 * references to param and manager included, so a record must not outlive those two objects. It
 * then sets the failure code and text and, where there is one, the SFTP status or system error.
 * Transfer and pre-transfer records are unrelated types with the same field names, which is why
 * templates fill both.
 */
#include "sftp_client/TransferInterface.h"

#include <ctime>

#include "platform/core/WinError.h"
#include "sftp_client/SftpTables.h"

namespace SFTP {

ucs2string StatusFailureText(const SftpStatus& status) {
    ucs2string text = StatusTextW(status.code);
    if (!status.message.empty()) {
        text += u" ";
        text += status.message;
    }
    return text;
}

namespace {
ucs2string SystemText(uint32_t code) { return ucs2string(plib::GetSystemErrorText(code).ToU16()); }

// Stores the status twice, in sftpStatusCode and in number, so a reader of number alone also finds
// it. hasSystemError keeps its default of false.
template <class F>
void FillStatus(F& f, uint32_t code, const SftpStatus& status) {
    f.code = code;
    f.text = StatusFailureText(status);
    f.hasSftpStatus = true;
    f.sftpStatusCode = status.code;
    f.number = status.code;
}

// The range of code decides what number means: below 300 it is a system error, from 300 on an SFTP
// status. With code 299 and number 5 the text is that of system error 5; with code 300 it is that
// of SFTP status 5.
template <class F>
void FillNumber(F& f, uint32_t code, uint32_t number) {
    f.code = code;
    f.number = number;
    if (code < 300) {
        f.text = SystemText(number);
        f.hasSystemError = true;
    } else {
        f.text = StatusTextW(number);
        f.hasSftpStatus = true;
        f.sftpStatusCode = number;
    }
}
}  // namespace

TransferInterface::FailureInfo TransferInterface::FailureInfo::FromText(const BasicInfo& b, uint32_t code,
                                                                        const ucs2string& text) {
    FailureInfo f(b);
    f.code = code;
    f.text = text;
    f.fatal = true;
    return f;
}

TransferInterface::FailureInfo TransferInterface::FailureInfo::FromStatus(const BasicInfo& b, uint32_t code,
                                                                          const SftpStatus& status) {
    FailureInfo f(b);
    FillStatus(f, code, status);
    // Codes from 400 on leave the transfer alive. The rule differs from the one in FromNumber:
    // code 250 is fatal here and not fatal there.
    f.fatal = code < 400;
    return f;
}

TransferInterface::FailureInfo TransferInterface::FailureInfo::FromNumber(const BasicInfo& b, uint32_t code,
                                                                          uint32_t number) {
    FailureInfo f(b);
    FillNumber(f, code, number);
    // Only 200 to 299 is not fatal, so 199 and 300 both are. Within that range FillNumber has
    // always taken number as a system error.
    f.fatal = !(code >= 200 && code <= 299);
    return f;
}

ListInterface::FailureInfo ListInterface::FailureInfo::FromText(const BasicInfo& b, const ucs2string& text) {
    FailureInfo f(b);
    // Code 0 marks a failure known only by its text; no SFTP status is set, and final keeps its
    // default of true.
    f.code = 0;
    f.text = text;
    return f;
}

// Fills the fields by hand because the listing record has no number field, which FillStatus would
// need.
ListInterface::FailureInfo ListInterface::FailureInfo::FromStatus(const BasicInfo& b, const SftpStatus& status) {
    FailureInfo f(b);
    f.code = 256;
    f.text = StatusFailureText(status);
    f.hasSftpStatus = true;
    f.sftpStatusCode = status.code;
    return f;
}

// For a bare status code without a server message: the text is the table text alone.
ListInterface::FailureInfo ListInterface::FailureInfo::FromStatusCode(const BasicInfo& b, uint32_t statusCode) {
    FailureInfo f(b);
    f.code = 257;
    f.text = StatusTextW(statusCode);
    f.hasSftpStatus = true;
    f.sftpStatusCode = statusCode;
    return f;
}

PreTransferInterface::FailureInfo PreTransferInterface::FailureInfo::FromText(const BasicInfo& b, uint32_t code,
                                                                              const ucs2string& text) {
    FailureInfo f(b);
    f.code = code;
    f.text = text;
    return f;
}

PreTransferInterface::FailureInfo PreTransferInterface::FailureInfo::FromStatus(const BasicInfo& b, uint32_t code,
                                                                                const SftpStatus& status) {
    FailureInfo f(b);
    FillStatus(f, code, status);
    return f;
}

PreTransferInterface::FailureInfo PreTransferInterface::FailureInfo::FromNumber(const BasicInfo& b, uint32_t code,
                                                                                uint32_t number) {
    FailureInfo f(b);
    FillNumber(f, code, number);
    return f;
}

WIN32_FIND_DATAW NameEntryToFindData(const NameEntry& entry) {
    WIN32_FIND_DATAW fd{};
    // cFileName holds 260 units. Copying at most 259 keeps the last one zero from the
    // initialisation above, so longer names are cut but still terminated.
    const size_t n = std::min<size_t>(entry.fileName.size(), 259);
    for (size_t i = 0; i < n; ++i) fd.cFileName[i] = entry.fileName[i];
    const Attrs& a = entry.attrs;
    if (a.hasSize) {
        // The size is split into two 32-bit halves: 0x100000002 gives high 1 and low 2. Without a
        // size both stay 0.
        fd.nFileSizeHigh = uint32_t(a.size >> 32);
        fd.nFileSizeLow = uint32_t(a.size);
    }
    fd.dwFileAttributes = a.type == SSH_FILEXFER_TYPE_DIRECTORY ? FILE_ATTRIBUTE_DIRECTORY
                          : a.type == SSH_FILEXFER_TYPE_SYMLINK ? (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT)
                                                                : FILE_ATTRIBUTE_NORMAL;
    if (a.hasModifyTime) {
        // tzset sets the global timezone read below. The stored time is local wall-clock time: at
        // UTC-5 timezone is 18000, so a modifyTime of 18000 becomes 0, midnight on 1 January 1970.
        tzset();
        // Seconds west of UTC, without a daylight-saving correction.
        const int64_t local = a.modifyTime - int64_t(timezone);
        time_t t = time_t(local);
        struct tm utc;
        // gmtime_r only splits the value into fields; a local-time call would apply the zone
        // offset a second time.
        if (gmtime_r(&t, &utc)) {
            plib::SYSTEMTIME st{};
            // tm_year counts from 1900 and tm_mon from 0, while SYSTEMTIME wants the full year and
            // months from 1.
            st.wYear = uint16_t(utc.tm_year + 1900);
            st.wMonth = uint16_t(utc.tm_mon + 1);
            st.wDay = uint16_t(utc.tm_mday);
            st.wDayOfWeek = uint16_t(utc.tm_wday);
            st.wHour = uint16_t(utc.tm_hour);
            st.wMinute = uint16_t(utc.tm_min);
            st.wSecond = uint16_t(utc.tm_sec);
            // Nanoseconds are cut to milliseconds, not rounded: 123999999 gives 123.
            st.wMilliseconds = uint16_t(a.modifyTimeNs / 1000000);
            FILETIME ft{};
            // If the conversion fails, ftLastWriteTime stays zero, the same as for an entry
            // without a time.
            if (plib::SystemTimeToFileTime(st, ft)) fd.ftLastWriteTime = ft;
        }
    }
    return fd;
}

// Maps many statuses onto few codes, so the original status cannot be recovered from the result. A
// status without a case of its own becomes the general Error, and the text is left empty.
Ftp::ErrorCode StatusToErrorCode(uint32_t s) {
    int32_t code;
    switch (s) {
    case SSH_FX_OK: code = Ftp::ErrorCode::Complete; break;
    case SSH_FX_EOF: code = Ftp::ErrorCode::EndOfFile; break;
    case SSH_FX_NO_SUCH_FILE: code = Ftp::ErrorCode::FileNotFound; break;
    case SSH_FX_NO_SUCH_PATH: code = Ftp::ErrorCode::PathNotFound; break;
    case SSH_FX_PERMISSION_DENIED:
    case SSH_FX_WRITE_PROTECT: code = Ftp::ErrorCode::AccessDenied; break;
    case SSH_FX_NO_CONNECTION:  // the session has ended: a new one is needed
    case SSH_FX_CONNECTION_LOST:
    case SSH_FX_TIMEOUT: code = Ftp::ErrorCode::ConnectionLost; break;
    default: code = Ftp::ErrorCode::Error; break;
    }
    return Ftp::ErrorCode(plib::TString(), code);
}

}  // namespace SFTP
