/*
 * Converts SFTP attribute records to and from their big-endian wire form and holds two small
 * helpers for transfers. EncodeAttrs and DecodeAttrs must agree on field order and on which fields
 * a version carries: a flags word comes first, and each optional field follows only if its bit is
 * set. Below version 4 there is no type byte, and owners are numbers instead of names. Decoding
 * goes through Reader, which checks bounds before each read and moves the caller's position.
 */
#include "runtime/SftpRecords.h"

namespace SFTP {

namespace {

void Put32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
void Put64(std::string& out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v >> 32));
    Put32(out, static_cast<uint32_t>(v));
}
// Strings travel as a 32-bit byte count followed by the bytes, without a terminator.
void PutStr(std::string& out, const std::string& s) {
    Put32(out, static_cast<uint32_t>(s.size()));
    out += s;
}
// Version 3 times are unsigned 32-bit seconds, so earlier times become 0 and later ones stick at
// the maximum instead of wrapping.
uint32_t Clamp32(int64_t t) {
    if (t <= 0) return 0;
    if (t > 0xFFFFFFFFll) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(t);
}

// Reads from a byte range and returns false when too little is left. The position is a reference
// to the caller's variable, so it moves with each successful read, and a composite read that fails
// halfway leaves it past the part already taken.
class Reader {
public:
    Reader(const unsigned char* d, size_t n, size_t& pos) : d_(d), n_(n), pos_(pos) {}
    bool U8(uint8_t& v) {
        if (pos_ >= n_) return false;
        v = d_[pos_++];
        return true;
    }
    bool U32(uint32_t& v) {
        // The first test keeps the unsigned subtraction from wrapping when the position is already
        // past the end.
        if (n_ < pos_ || n_ - pos_ < 4) return false;
        v = (uint32_t(d_[pos_]) << 24) | (uint32_t(d_[pos_ + 1]) << 16) | (uint32_t(d_[pos_ + 2]) << 8) | d_[pos_ + 3];
        pos_ += 4;
        return true;
    }
    bool U64(uint64_t& v) {
        uint32_t hi, lo;
        if (!U32(hi) || !U32(lo)) return false;
        v = (uint64_t(hi) << 32) | lo;
        return true;
    }
    bool Str(std::string& s) {
        uint32_t len;
        // A successful U32 guarantees that the position is within the data, so the subtraction
        // cannot wrap.
        if (!U32(len) || n_ - pos_ < len) return false;
        s.assign(reinterpret_cast<const char*>(d_ + pos_), len);
        pos_ += len;
        return true;
    }

private:
    const unsigned char* d_;
    size_t n_;
    size_t& pos_;
};

}  // namespace

uint8_t Attrs::EffectiveType() const {
    // An explicit type wins. DecodeAttrs sets the unknown type for version 3, so there the kind
    // comes from the permissions.
    if (type != SSH_FILEXFER_TYPE_UNKNOWN || !hasPermissions) return type;
    // The top four bits of a Unix mode give the file kind: 0x81A4 (octal 100644) masks to 0x8000,
    // a regular file.
    switch (permissions & 0xF000) {
        case 0x4000: return SSH_FILEXFER_TYPE_DIRECTORY;
        case 0x8000: return SSH_FILEXFER_TYPE_REGULAR;
        case 0xA000: return SSH_FILEXFER_TYPE_SYMLINK;
        case 0x1000:
        case 0x2000:
        case 0x6000:
        case 0xC000: return SSH_FILEXFER_TYPE_SPECIAL;
        default: return SSH_FILEXFER_TYPE_UNKNOWN;
    }
}

// Appends to out. The flags are settled first and then steer the writing, so a field the version
// cannot carry is dropped: numeric ids from version 4 on, and names, creation time, subseconds and
// ACL below it.
void EncodeAttrs(const Attrs& a, uint32_t version, std::string& out) {
    uint32_t flags = 0;
    bool v3 = version < 4;
    if (a.hasSize) flags |= SSH_FILEXFER_ATTR_SIZE;
    if (v3 && a.hasUidGid) flags |= SSH_FILEXFER_ATTR_UIDGID;
    if (!v3 && a.hasOwnerGroup) flags |= SSH_FILEXFER_ATTR_OWNERGROUP;
    if (a.hasPermissions) flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
    if (v3) {
        // One version 3 bit covers both times, so unless both are known neither is sent.
        if (a.hasAccessTime && a.hasModifyTime) flags |= SSH_FILEXFER_ATTR_ACCESSTIME;
    } else {
        if (a.hasAccessTime) flags |= SSH_FILEXFER_ATTR_ACCESSTIME;
        if (a.hasCreateTime) flags |= SSH_FILEXFER_ATTR_CREATETIME;
        if (a.hasModifyTime) flags |= SSH_FILEXFER_ATTR_MODIFYTIME;
        if (a.hasSubsecondTimes) flags |= SSH_FILEXFER_ATTR_SUBSECOND_TIMES;
        if (a.hasAcl) flags |= SSH_FILEXFER_ATTR_ACL;
    }
    if (a.hasExtensions) flags |= SSH_FILEXFER_ATTR_EXTENDED;

    Put32(out, flags);
    if (!v3) out.push_back(static_cast<char>(a.type));
    if (flags & SSH_FILEXFER_ATTR_SIZE) Put64(out, a.size);
    if (flags & SSH_FILEXFER_ATTR_UIDGID) {
        Put32(out, a.uid);
        Put32(out, a.gid);
    }
    if (flags & SSH_FILEXFER_ATTR_OWNERGROUP) {
        PutStr(out, a.owner);
        PutStr(out, a.group);
    }
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) Put32(out, a.permissions);
    if (v3) {
        if (flags & SSH_FILEXFER_ATTR_ACCESSTIME) {
            Put32(out, Clamp32(a.accessTime));
            Put32(out, Clamp32(a.modifyTime));
        }
    } else {
        bool sub = flags & SSH_FILEXFER_ATTR_SUBSECOND_TIMES;
        // Each time that is present is 64 bits wide and is followed directly by its nanoseconds if
        // the subsecond bit is set.
        auto time = [&](bool present, int64_t t, uint32_t ns) {
            if (!present) return;
            Put64(out, static_cast<uint64_t>(t));
            if (sub) Put32(out, ns);
        };
        time(a.hasAccessTime, a.accessTime, a.accessTimeNs);
        time(a.hasCreateTime, a.createTime, a.createTimeNs);
        time(a.hasModifyTime, a.modifyTime, a.modifyTimeNs);
        if (flags & SSH_FILEXFER_ATTR_ACL) {
            // The list is built apart because it travels as one string whose length comes first. A
            // single entry with who "a" takes 4 + 12 + 5 = 21 bytes, and PutStr puts the 21 in
            // front.
            std::string acl;
            Put32(acl, static_cast<uint32_t>(a.acl.size()));
            for (const auto& e : a.acl) {
                Put32(acl, e.aceType);
                Put32(acl, e.aceFlag);
                Put32(acl, e.aceMask);
                PutStr(acl, e.who);
            }
            PutStr(out, acl);
        }
    }
    if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
        Put32(out, static_cast<uint32_t>(a.extensions.size()));
        for (const auto& e : a.extensions) {
            PutStr(out, e.type);
            PutStr(out, e.data);
        }
    }
}

// Fills a local record and moves it to out only at the end, so out is untouched on failure. The
// position, however, may already have advanced by then.
bool DecodeAttrs(const unsigned char* data, size_t length, size_t& pos, uint32_t version, Attrs& out) {
    Reader r(data, length, pos);
    bool v3 = version < 4;
    uint32_t flags;
    Attrs a;
    if (!r.U32(flags)) return false;
    if (v3)
        a.type = SSH_FILEXFER_TYPE_UNKNOWN;
    else if (!r.U8(a.type))
        return false;
    a.hasSize = flags & SSH_FILEXFER_ATTR_SIZE;
    if (a.hasSize && !r.U64(a.size)) return false;
    if (v3) {
        a.hasUidGid = flags & SSH_FILEXFER_ATTR_UIDGID;
        if (a.hasUidGid && (!r.U32(a.uid) || !r.U32(a.gid))) return false;
    } else {
        a.hasOwnerGroup = flags & SSH_FILEXFER_ATTR_OWNERGROUP;
        if (a.hasOwnerGroup && (!r.Str(a.owner) || !r.Str(a.group))) return false;
    }
    a.hasPermissions = flags & SSH_FILEXFER_ATTR_PERMISSIONS;
    if (a.hasPermissions && !r.U32(a.permissions)) return false;
    if (v3) {
        if (flags & SSH_FILEXFER_ATTR_ACCESSTIME) {
            uint32_t at, mt;
            if (!r.U32(at) || !r.U32(mt)) return false;
            a.hasAccessTime = a.hasModifyTime = true;
            a.accessTime = at;
            a.modifyTime = mt;
        }
    } else {
        a.hasSubsecondTimes = flags & SSH_FILEXFER_ATTR_SUBSECOND_TIMES;
        auto time = [&](uint32_t bit, bool& present, int64_t& t, uint32_t& ns) {
            present = flags & bit;
            if (!present) return true;
            uint64_t v;
            if (!r.U64(v)) return false;
            t = static_cast<int64_t>(v);
            // Nanoseconds are read only when the subsecond bit is set, which is why that flag is
            // decoded before the times.
            return !a.hasSubsecondTimes || r.U32(ns);
        };
        if (!time(SSH_FILEXFER_ATTR_ACCESSTIME, a.hasAccessTime, a.accessTime, a.accessTimeNs) ||
            !time(SSH_FILEXFER_ATTR_CREATETIME, a.hasCreateTime, a.createTime, a.createTimeNs) ||
            !time(SSH_FILEXFER_ATTR_MODIFYTIME, a.hasModifyTime, a.modifyTime, a.modifyTimeNs))
            return false;
        a.hasAcl = flags & SSH_FILEXFER_ATTR_ACL;
        if (a.hasAcl) {
            std::string acl;
            if (!r.Str(acl)) return false;
            size_t p = 0;
            // A second Reader confines the entries to the ACL string, so a wrong count inside it
            // cannot run into the fields that follow.
            Reader ar(reinterpret_cast<const unsigned char*>(acl.data()), acl.size(), p);
            uint32_t count;
            if (!ar.U32(count)) return false;
            for (uint32_t i = 0; i < count; ++i) {
                AclEntry e;
                if (!ar.U32(e.aceType) || !ar.U32(e.aceFlag) || !ar.U32(e.aceMask) || !ar.Str(e.who)) return false;
                a.acl.push_back(std::move(e));
            }
        }
    }
    a.hasExtensions = flags & SSH_FILEXFER_ATTR_EXTENDED;
    if (a.hasExtensions) {
        uint32_t count;
        if (!r.U32(count)) return false;
        // The count alone reserves no memory. An extension needs at least 8 bytes for its two
        // lengths, so an exaggerated count ends in a failed read.
        for (uint32_t i = 0; i < count; ++i) {
            Extension e;
            if (!r.Str(e.type) || !r.Str(e.data)) return false;
            a.extensions.push_back(std::move(e));
        }
    }
    out = std::move(a);
    return true;
}

// With 4000 bytes carried in 99 ms and a 500 ms target, the ideal is 2000000 / 100 = 20000; from a
// current size of 4000 the step is 8000, giving 12000. Adding 1 before halving rounds the step up,
// so a difference of 1 still closes.
uint32_t NextBlockSize(uint32_t currentSize, uint32_t waitedMs, const BlockSizing& params, uint32_t bytesCarried) {
    // Adding 1 keeps a wait of 0 ms from dividing by zero.
    uint32_t ideal = (bytesCarried * params.targetReplyMs) / (waitedMs + 1);
    uint32_t next = currentSize;
    if (ideal > currentSize)
        next = currentSize + (ideal - currentSize + 1) / 2;
    else if (ideal < currentSize)
        next = currentSize - (currentSize - ideal + 1) / 2;
    if (next < params.minBlockSize) return params.minBlockSize;
    return next < params.maxBlockSize ? next : params.maxBlockSize;
}

bool IsConnectionFailure(const FailureStatus& failure) {
    // The code means something only when the record carries an SFTP status.
    return failure.hasSftpStatus &&
           (failure.sftpStatusCode == SSH_FX_NO_CONNECTION || failure.sftpStatusCode == SSH_FX_CONNECTION_LOST);
}

}  // namespace SFTP
