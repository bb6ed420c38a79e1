/*
 * Turns SFTP numbers and attributes into text. Status codes index two static tables, packet types
 * go through a table and a switch, and numbers outside them become a text that shows the number.
 * The wide variants convert the result of the narrow ones, so a new text is added in one place.
 * LongListingLine stands apart: it builds an "ls -l" style line from those attributes that are
 * present and fills the columns of the others.
 */
#include "sftp_client/SftpTables.h"

#include <ctime>
#include <iomanip>
#include <sstream>

namespace SFTP {

namespace {

// Indexed by the status code itself, so the order must follow the protocol's numbers, and the
// bound in StatusName must equal the number of entries.
const char* const kStatusNames[] = {"SSH_FX_OK",
                                    "SSH_FX_EOF",
                                    "SSH_FX_NO_SUCH_FILE",
                                    "SSH_FX_PERMISSION_DENIED",
                                    "SSH_FX_FAILURE",
                                    "SSH_FX_BAD_MESSAGE",
                                    "SSH_FX_NO_CONNECTION",
                                    "SSH_FX_CONNECTION_LOST",
                                    "SSH_FX_OP_UNSUPPORTED",
                                    "SSH_FX_INVALID_HANDLE",
                                    "SSH_FX_NO_SUCH_PATH",
                                    "SSH_FX_FILE_ALREADY_EXISTS",
                                    "SSH_FX_WRITE_PROTECT",
                                    "SSH_FX_NO_MEDIA"};

const char* const kStatusTexts[] = {"Operation completed successfully.",
                                    "End of file reached.",
                                    "No such file.",
                                    "Permission denied.",
                                    "Operation failed.",
                                    "Bad message received.",
                                    "No connection.",
                                    "Connection lost.",
                                    "Operation not supported.",
                                    "Invalid handle.",
                                    "No such path.",
                                    "File already exists.",
                                    "Write protected."};

// Turns each char into one UTF-16 unit without decoding, which is right only while the texts are
// plain ASCII.
ucs2string Widen(const std::string& s) { return ucs2string(std::u16string(s.begin(), s.end())); }

}  // namespace

std::string StatusName(uint32_t code) {
    if (code < 14) return kStatusNames[code];
    if (code == SSH_FX_TIMEOUT) return "SSH_FX_TIMEOUT";
    return std::to_string(code) + " (unrecognized)";
}

ucs2string StatusNameW(uint32_t code) { return Widen(StatusName(code)); }

std::string StatusText(uint32_t code) {
    if (code < 13) return kStatusTexts[code];
    if (code == SSH_FX_TIMEOUT) return "Operation timed out.";
    std::ostringstream s;
    // Shows the code in lower-case hex: 31 gives "Unrecognized SFTP status code 0x1f."
    s << "Unrecognized SFTP status code 0x" << std::hex << std::nouppercase << code << ".";
    return s.str();
}

ucs2string StatusTextW(uint32_t code) { return Widen(StatusText(code)); }

std::string PacketTypeName(uint32_t type) {
    // 0x165 is cut to 0x65, which is 101, and so gives "SSH_FXP_STATUS".
    const uint8_t t = uint8_t(type & 0xFF);
    static const char* const kLow[] = {nullptr,          "SSH_FXP_INIT",    "SSH_FXP_VERSION",  "SSH_FXP_OPEN",
                                       "SSH_FXP_CLOSE",  "SSH_FXP_READ",    "SSH_FXP_WRITE",    "SSH_FXP_LSTAT",
                                       "SSH_FXP_FSTAT",  "SSH_FXP_SETSTAT", "SSH_FXP_FSETSTAT", "SSH_FXP_OPENDIR",
                                       "SSH_FXP_READDIR", "SSH_FXP_REMOVE", "SSH_FXP_MKDIR",    "SSH_FXP_RMDIR",
                                       "SSH_FXP_REALPATH", "SSH_FXP_STAT",  "SSH_FXP_RENAME",   "SSH_FXP_READLINK",
                                       "SSH_FXP_SYMLINK"};
    // Slot 0 of the table is null, so the lower bound must stay at 1: a std::string must not be
    // built from a null pointer.
    if (t >= 1 && t <= 20) return kLow[t];
    switch (t) {
    case 101: return "SSH_FXP_STATUS";
    case 102: return "SSH_FXP_HANDLE";
    case 103: return "SSH_FXP_DATA";
    case 104: return "SSH_FXP_NAME";
    case 105: return "SSH_FXP_ATTRS";
    case 200: return "SSH_FXP_EXTENDED";
    case 201: return "SSH_FXP_EXTENDED_REPLY";
    default: return std::to_string(t) + " (unrecognized)";
    }
}

namespace {

// One character stands for two bits. Set-user-id 0x800 gives 's' with the owner's execute bit 0x40
// and 'S' without it; the sticky bit gives 't' or 'T' in the same way.
char Exec(uint32_t perms, uint32_t execBit, uint32_t specialBit, char setWithExec, char setWithout) {
    if (perms & specialBit) return (perms & execBit) ? setWithExec : setWithout;
    return (perms & execBit) ? 'x' : '-';
}

}  // namespace

std::string LongListingLine(const std::string& fileName, const Attrs& a) {
    std::ostringstream s;
    s << std::setfill(' ');
    s << (a.type == SSH_FILEXFER_TYPE_DIRECTORY ? 'd' : a.type == SSH_FILEXFER_TYPE_SYMLINK ? 'l' : '-');
    // Permissions 0x1A4 (octal 644) print as "rw-r--r--", and 0x9ED (octal 4755) as "rwsr-xr-x".
    if (a.hasPermissions) {
        const uint32_t p = a.permissions;
        s << ((p & 0x100) ? 'r' : '-') << ((p & 0x80) ? 'w' : '-') << Exec(p, 0x40, 0x800, 's', 'S');
        s << ((p & 0x20) ? 'r' : '-') << ((p & 0x10) ? 'w' : '-') << Exec(p, 0x8, 0x400, 's', 'S');
        s << ((p & 0x4) ? 'r' : '-') << ((p & 0x2) ? 'w' : '-') << Exec(p, 0x1, 0x200, 't', 'T');
    } else {
        s << "---------";
    }
    s << "   1 ";
    // Names are preferred to numeric ids. Both are padded to 8 characters but not cut, so a longer
    // name shifts the rest of the line. The fallback text is 17 characters wide, the same as 8 + 1
    // + 8.
    if (a.hasOwnerGroup)
        s << std::setw(8) << a.owner << ' ' << std::setw(8) << a.group;
    else if (a.hasUidGid)
        s << std::setw(8) << a.uid << ' ' << std::setw(8) << a.gid;
    else
        s << "no-user  no-group";
    s << ' ';
    if (a.hasSize)
        s << std::setw(8) << a.size;
    else
        s << "        ";
    s << ' ';
    // Twelve blanks match both date forms, "Mar  5 09:07" and "Mar  5  2021", so a missing or
    // unconvertible time keeps the file name in its column.
    std::string date(12, ' ');
    if (a.hasModifyTime) {
        time_t t = time_t(a.modifyTime);
        time_t now = time(nullptr);
        struct tm lt, nowTm;
        if (localtime_r(&t, &lt) && localtime_r(&now, &nowTm)) {
            char buf[20];
            // The C locale's month names, whatever the process locale.
            static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
            // A time in the current local year shows hour and minute; one from another year shows
            // the year instead.
            int n = lt.tm_year == nowTm.tm_year
                        ? snprintf(buf, sizeof buf, "%s %02d %02d:%02d", kMonths[lt.tm_mon % 12], lt.tm_mday,
                                   lt.tm_hour, lt.tm_min)
                        : snprintf(buf, sizeof buf, "%s %02d  %d", kMonths[lt.tm_mon % 12], lt.tm_mday,
                                   lt.tm_year + 1900);
            if (n > 0 && size_t(n) < sizeof buf) {
                // Index 4 is the tens digit of the day, after three letters and a space: "Mar 05"
                // becomes "Mar  5".
                if (buf[4] == '0') buf[4] = ' ';
                date = buf;
            }
        }
    }
    s << date << ' ' << fileName;
    return s.str();
}

}  // namespace SFTP
