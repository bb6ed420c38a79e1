#pragma once
// SFTP value records shared by the SFTP server, the SFTP client protocol and
// the client library: attributes, statuses and listing entries. Protocol
// versions 3 and 4 are told apart by the version being below 4.
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/StringExt.h"

namespace SFTP {

constexpr uint32_t SSH_FX_OK = 0;
constexpr uint32_t SSH_FX_EOF = 1;
constexpr uint32_t SSH_FX_NO_SUCH_FILE = 2;
constexpr uint32_t SSH_FX_PERMISSION_DENIED = 3;
constexpr uint32_t SSH_FX_FAILURE = 4;
constexpr uint32_t SSH_FX_BAD_MESSAGE = 5;
constexpr uint32_t SSH_FX_NO_CONNECTION = 6;
constexpr uint32_t SSH_FX_CONNECTION_LOST = 7;
constexpr uint32_t SSH_FX_OP_UNSUPPORTED = 8;
constexpr uint32_t SSH_FX_INVALID_HANDLE = 9;
constexpr uint32_t SSH_FX_NO_SUCH_PATH = 10;
constexpr uint32_t SSH_FX_FILE_ALREADY_EXISTS = 11;
constexpr uint32_t SSH_FX_WRITE_PROTECT = 12;
constexpr uint32_t SSH_FX_TIMEOUT = 0x0B17F15Fu;

constexpr uint32_t SSH_FILEXFER_ATTR_SIZE = 0x00000001;
constexpr uint32_t SSH_FILEXFER_ATTR_UIDGID = 0x00000002;
constexpr uint32_t SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004;
constexpr uint32_t SSH_FILEXFER_ATTR_ACCESSTIME = 0x00000008;  // v3: ACMODTIME
constexpr uint32_t SSH_FILEXFER_ATTR_CREATETIME = 0x00000010;
constexpr uint32_t SSH_FILEXFER_ATTR_MODIFYTIME = 0x00000020;
constexpr uint32_t SSH_FILEXFER_ATTR_ACL = 0x00000040;
constexpr uint32_t SSH_FILEXFER_ATTR_OWNERGROUP = 0x00000080;
constexpr uint32_t SSH_FILEXFER_ATTR_SUBSECOND_TIMES = 0x00000100;
constexpr uint32_t SSH_FILEXFER_ATTR_EXTENDED = 0x80000000u;

constexpr uint8_t SSH_FILEXFER_TYPE_REGULAR = 1;
constexpr uint8_t SSH_FILEXFER_TYPE_DIRECTORY = 2;
constexpr uint8_t SSH_FILEXFER_TYPE_SYMLINK = 3;
constexpr uint8_t SSH_FILEXFER_TYPE_SPECIAL = 4;
constexpr uint8_t SSH_FILEXFER_TYPE_UNKNOWN = 5;

struct AclEntry {
    uint32_t aceType = 0;
    uint32_t aceFlag = 0;
    uint32_t aceMask = 0;
    std::string who;
};

struct Extension {
    std::string type;
    std::string data;
};

struct Attrs {
    explicit Attrs(uint8_t t = SSH_FILEXFER_TYPE_UNKNOWN) : type(t) {}

    uint8_t type;
    bool hasSize = false;
    uint64_t size = 0;
    bool hasUidGid = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool hasOwnerGroup = false;
    std::string owner;
    std::string group;
    bool hasPermissions = false;
    uint32_t permissions = 0;
    bool hasSubsecondTimes = false;
    bool hasAccessTime = false;
    int64_t accessTime = 0;
    uint32_t accessTimeNs = 0;
    bool hasCreateTime = false;
    int64_t createTime = 0;
    uint32_t createTimeNs = 0;
    bool hasModifyTime = false;
    int64_t modifyTime = 0;
    uint32_t modifyTimeNs = 0;
    bool hasAcl = false;
    std::vector<AclEntry> acl;
    bool hasExtensions = false;
    std::vector<Extension> extensions;

    // The type, or for type 5 with permissions, the kind the mode bits give.
    uint8_t EffectiveType() const;
};

// Attributes on the wire (big-endian), for the given protocol version.
void EncodeAttrs(const Attrs& a, uint32_t version, std::string& out);
// Reads attributes at pos (advanced past them); false for short or malformed data.
bool DecodeAttrs(const unsigned char* data, size_t length, size_t& pos, uint32_t version, Attrs& out);

struct SftpStatus {
    SftpStatus(uint32_t c = SSH_FX_OK, const ucs2string& m = ucs2string(), const ascstring& l = ascstring())
        : code(c), message(m), language(l) {}

    uint32_t code;
    ucs2string message;
    ascstring language;
};

struct WireNameEntry {
    std::string fileName;
    std::string longName;
    Attrs attrs{SSH_FILEXFER_TYPE_UNKNOWN};
    bool longNameMadeLocally = false;
};

struct NameEntry {
    ucs2string fileName;
    ucs2string longName;
    Attrs attrs{SSH_FILEXFER_TYPE_UNKNOWN};
};

// What the block sizing needs of the client's transfer parameters, which
// derive from it.
struct BlockSizing {
    uint32_t targetReplyMs = 500;
    uint8_t extraRequestsInFlight = 15;  // as the transfer parameters
    uint32_t minBlockSize = 1000;
    uint32_t maxBlockSize = 32768;
    uint32_t firstBlockSize = 1000;
};

// Next block size: half the way towards bytes * target / (waited + 1),
// clamped to the limits (the lower one first).
uint32_t NextBlockSize(uint32_t currentSize, uint32_t waitedMs, const BlockSizing& params, uint32_t bytesCarried);

// The same step under the name the SFTP client uses.
inline uint32_t AdaptBlockSize(uint32_t currentSize, uint32_t waitedMs, const BlockSizing& params,
                               uint32_t requestedLength) {
    return NextBlockSize(currentSize, waitedMs, params, requestedLength);
}

// What a failure record of the client's transfer and listing tells about
// the SFTP status it came from; those records derive from it.
struct FailureStatus {
    bool hasSftpStatus = false;
    uint32_t sftpStatusCode = 0;
};

// True for the statuses "no connection" and "connection lost".
bool IsConnectionFailure(const FailureStatus& failure);

}  // namespace SFTP
