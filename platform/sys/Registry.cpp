/*
 * Keeps a Windows-style registry in XML files, one per root, with keys as nested elements and
 * values as their children. A path is split at its first backslash: the front picks the root and
 * so the file, the rest is walked segment by segment by FindKey. Lookups parse the file through
 * Read, while changes pass a callback to Modify, which locks, parses, applies and saves in that
 * order. Values travel as raw bytes plus a type number; StoreValue and LoadValue translate them to
 * and from XML, and the string and dword helpers sit on top of that byte layer. No parsed document
 * is kept between calls.
 */
#include "platform/sys/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/Logger.h"
#include "platform/core/WinError.h"
#include "platform/sys/FileUtil.h"
#include "platform/sys/Xml.h"

namespace plib::Registry {

namespace {

using Bytes = std::vector<uint8_t>;

// Element names of the stored format; with other names, keys and values in existing files would no
// longer be found.
const TString kKey(u"Key");
const TString kValue(u"Value");

// An empty variable counts as unset. With HOME=/home/u and no XDG_CONFIG_HOME the result is
// /home/u/.config.
std::string ConfigHome() {
    const char* x = std::getenv("XDG_CONFIG_HOME");
    if (x && *x) return x;
    const char* h = std::getenv("HOME");
    return std::string(h && *h ? h : "/root") + "/.config";
}

// Segments of a sub-path; empty segments (doubled or trailing "\") are skipped.
std::vector<TString> Segments(const TString& subPath) {
    std::vector<TString> out;
    for (const TString& s : subPath.Split(TString(u"\\")))
        if (!s.IsEmpty()) out.push_back(s);
    return out;
}

TString NameOf(const CXmlNode& n) { return n.SelectSingleNode(u"@Name").GetText(); }

// Looks at direct children only and returns the first match. The element name is part of the test,
// so a key and a value under the same parent may share a name. Case is ignored, as with Windows
// registry names.
CXmlNode FindChild(const CXmlNode& parent, const TString& element, const TString& name) {
    for (const CXmlNode& c : parent.GetChildren())
        if (c.GetName() == element && NameOf(c).EqualsNoCase(name)) return c;
    return CXmlNode();
}

// The key's element, or an invalid handle; create adds missing keys.
CXmlNode FindKey(CXmlDocument& doc, const TString& subPath, bool create) {
    // A path without segments skips the loop below and yields the root element itself.
    CXmlNode cur = doc.GetRoot();
    if (!cur.IsValid()) {
        if (!create) return CXmlNode();
        cur = doc.AddChild(u"Registry");
    }
    for (const TString& seg : Segments(subPath)) {
        CXmlNode next = FindChild(cur, kKey, seg);
        if (!next.IsValid()) {
            if (!create) return CXmlNode();
            // New elements exist only in the parsed document until Modify saves it.
            next = cur.AddChild(kKey);
            next.SetAttribute(u"Name", seg);
        }
        cur = next;
    }
    return cur;
}

bool HasSubkeys(const CXmlNode& key) {
    for (const CXmlNode& c : key.GetChildren())
        if (c.GetName() == kKey) return true;
    return false;
}

std::string Hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

// Decodes whole digit pairs and stops at the first pair with a non-hex character, keeping the
// bytes before it. A leftover single digit is dropped: "0af" gives the one byte 0x0a.
Bytes Unhex(const std::string& s) {
    Bytes b;
    auto v = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        int hi = v(s[i]), lo = v(s[i + 1]);
        if (hi < 0 || lo < 0) break;
        b.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return b;
}

// A text value is kept readable when XML can carry it unchanged: UTF-16
// units with one terminating zero, no control characters, no broken pairs.
bool AsReadableText(const Bytes& b, TString& text) {
    // The bytes 41 00 00 00 pass and give "A"; an odd count, or a missing final zero unit, fails.
    // A lone 00 00 passes as empty text.
    if (b.size() < 2 || b.size() % 2) return false;
    std::u16string u;
    for (size_t i = 0; i < b.size(); i += 2) u.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
    if (u.back() != 0) return false;
    u.pop_back();
    for (size_t i = 0; i < u.size(); ++i) {
        char16_t c = u[i];
        if (c < 0x20 && c != u'\t' && c != u'\n') return false;
        if (c == u'\r' || c == 0xFFFE || c == 0xFFFF) return false;
        // A high surrogate must be followed by a low one. The pair is then skipped together, so a
        // low surrogate met by the next branch has no partner.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    text = TString(u);
    return true;
}

// Picks the most readable form that fits the data: plain text, a decimal number for a four-byte
// REG_DWORD, else hex digits marked by the Encoding attribute. A REG_DWORD of another length goes
// to hex too, which preserves its length.
void StoreValue(CXmlNode& node, uint32_t type, const Bytes& data) {
    node.SetAttribute(u"Type", TString::FromInt(type));
    TString text;
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && AsReadableText(data, text)) {
        node.SetText(text);
    } else if (type == REG_DWORD && data.size() == 4) {
        // Little-endian: 02 01 00 00 becomes 258.
        uint32_t v = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                     (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
        node.SetText(TString::FromInt(v));
    } else {
        node.SetAttribute(u"Encoding", u"hex");
        node.SetText(TString(Hex(data)));
    }
}

void LoadValue(const CXmlNode& node, uint32_t& type, Bytes& data) {
    type = static_cast<uint32_t>(node.SelectSingleNode(u"@Type").GetText().ToInt64(0));
    data.clear();
    TString text = node.GetText();
    // The hex mark is tested before the type, because data of any type may have been stored that
    // way.
    if (node.SelectSingleNode(u"@Encoding").GetText() == TString(u"hex")) {
        data = Unhex(text.ToNarrow());
    } else if (type == REG_DWORD) {
        uint32_t v = static_cast<uint32_t>(text.ToInt64(0));
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    } else {
        // Each unit is written low byte first, and the terminating zero that AsReadableText
        // removed is put back, so "A" gives 41 00 00 00.
        for (char16_t c : text.ToU16()) {
            data.push_back(static_cast<uint8_t>(c & 0xFF));
            data.push_back(static_cast<uint8_t>(c >> 8));
        }
        data.push_back(0);
        data.push_back(0);
    }
}

// Serialises writers of one root file across threads and processes.
class FileLock {
public:
    explicit FileLock(const TString& file) {
        // open creates the lock file but not its folders, so they have to exist first.
        FileUtil::CreateDirectories(PathUtils::GetDirectory(file));
        std::string lock = file.ToNarrow() + ".lock";
        // The lock sits on a companion file, not on the XML. flock belongs to the open file
        // description, so two threads that each open it here exclude one another just as two
        // processes do. O_CLOEXEC stops a program started meanwhile from inheriting the descriptor
        // and prolonging the lock.
        m_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0) {
            // A signal can interrupt the wait, in which case it is started again.
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        if (m_fd >= 0) ::close(m_fd);  // closing drops the lock
    }
    bool Held() const { return m_fd >= 0; }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd = -1;
};

// Runs a change on the root's document and saves it; false when the root is
// unknown, the file cannot be locked or parsed, or the change declines.
template <class F>
bool Modify(RootKey root, F&& change) {
    if (root == kNoRootKey) {
        SetLastError(winerr::kInvalidHandle);
        return false;
    }
    TString file = GetRootFile(root);
    // Taken before parsing and held until after the save, so a writer works on the result of the
    // previous one and doesn't overwrite its changes.
    FileLock lock(file);
    if (!lock.Held()) return false;
    CXmlDocument doc(file);
    // An unparsable file is left as it is; saving over it would lose its contents.
    if (doc.IsCorrupt()) {
        SetLastError(winerr::kInvalidData);
        return false;
    }
    // A declining callback leaves the file unwritten and is expected to set the last error itself
    // where the caller needs one.
    if (!change(doc)) return false;
    return doc.Save(file);
}

// Takes no lock and creates nothing on disk.
bool Read(RootKey root, CXmlDocument& doc) {
    if (root == kNoRootKey) return false;
    doc = CXmlDocument(GetRootFile(root));
    return true;
}

}  // namespace

// Only the text before the first backslash counts, in its short or long form: "HKCU\Software"
// gives kCurrentUser.
RootKey GetRootKey(const TString& keyPath) {
    int32_t slash = keyPath.Find(u"\\");
    TString name = slash < 0 ? keyPath : keyPath.Mid(0, slash);
    if (name == TString(u"HKLM") || name == TString(u"HKEY_LOCAL_MACHINE")) return kLocalMachine;
    if (name == TString(u"HKCU") || name == TString(u"HKEY_CURRENT_USER")) return kCurrentUser;
    if (name == TString(u"HKCR") || name == TString(u"HKEY_CLASSES_ROOT")) return kClassesRoot;
    return kNoRootKey;
}

// Without a backslash the whole text comes back, so "HKCU\" is the form that yields an empty
// sub-path.
TString GetSubKeyPath(const TString& keyPath) {
    int32_t slash = keyPath.Find(u"\\");
    return slash < 0 ? keyPath : keyPath.Mid(slash + 1);
}

// A non-empty override variable puts all three files in one folder. Otherwise the current user's
// file lives under the user's configuration folder and the other two under /etc. An unknown root
// gives an empty path.
TString GetRootFile(RootKey root) {
    const char* over = std::getenv("WEXAFTP_CONFIG_DIR");
    bool hasOver = over && *over;
    std::string userDir = hasOver ? over : ConfigHome() + "/WexaFtp";
    std::string machineDir = hasOver ? over : "/etc/WexaFtp";
    switch (root) {
        case kCurrentUser: return TString::FromUtf8(userDir + "/CurrentUser.xml");
        case kLocalMachine: return TString::FromUtf8(machineDir + "/LocalMachine.xml");
        case kClassesRoot: return TString::FromUtf8(machineDir + "/ClassesRoot.xml");
        default: return TString();
    }
}

bool KeyExists(const TString& keyPath) {
    CXmlDocument doc;
    if (!Read(GetRootKey(keyPath), doc)) return false;
    TString sub = GetSubKeyPath(keyPath);
    // A known root counts as existing even before its file has been written.
    if (Segments(sub).empty()) return true;  // the root itself
    return FindKey(doc, sub, false).IsValid();
}

// Deletes a key along with its values, but refuses one that still has subkeys, as the Windows call
// does. DeleteKeyRecursively takes the whole subtree.
bool DeleteKey(const TString& keyPath) {
    TString sub = GetSubKeyPath(keyPath);
    if (Segments(sub).empty()) {
        SetLastError(winerr::kAccessDenied);
        return false;
    }
    return Modify(GetRootKey(keyPath), [&](CXmlDocument& doc) {
        CXmlNode key = FindKey(doc, sub, false);
        if (!key.IsValid()) {
            SetLastError(winerr::kFileNotFound);
            return false;
        }
        if (HasSubkeys(key)) {
            SetLastError(winerr::kAccessDenied);
            return false;
        }
        return key.RemoveFromParent();
    });
}

bool DeleteKeyRecursively(const TString& keyPath) {
    RootKey root = GetRootKey(keyPath);
    TString sub = GetSubKeyPath(keyPath);
    if (sub.IsEmpty()) {
        LogAssertion(TString("plib::Registry::DeleteKeyRecursively"), TString("_tcslen(Key) != 0"));
        return false;
    }
    if (root == kNoRootKey) return false;
    if (Segments(sub).empty()) return false;  // the root itself is never deleted
    // Tells an absent key apart from a failed lock, parse or save. The callback returns false in
    // that case to avoid a needless save, yet the caller gets true, since the key is gone either
    // way.
    bool missing = false;
    bool ok = Modify(root, [&](CXmlDocument& doc) {
        CXmlNode key = FindKey(doc, sub, false);
        if (!key.IsValid()) {
            missing = true;
            return false;
        }
        return key.RemoveFromParent();
    });
    return ok || missing;
}

// A null data pointer asks for the size only. A buffer that is too small, or a null size, fails
// with 234 after reporting the needed bytes where size is given. The type is filled in even then.
bool ReadValue(const TString& keyPath, const TString& valueName, uint32_t* type, void* data, uint32_t* size) {
    CXmlDocument doc;
    if (!Read(GetRootKey(keyPath), doc)) return false;
    TString sub = GetSubKeyPath(keyPath);
    CXmlNode key = FindKey(doc, sub, false);
    if (!key.IsValid()) {
        if (!Segments(sub).empty()) return false;
        SetLastError(winerr::kFileNotFound);
        return false;  // a root without file or values has no value either
    }
    CXmlNode value = FindChild(key, kValue, valueName);
    if (!value.IsValid()) {
        SetLastError(winerr::kFileNotFound);
        return false;
    }
    uint32_t t = 0;
    Bytes bytes;
    LoadValue(value, t, bytes);
    if (type) *type = t;
    uint32_t needed = static_cast<uint32_t>(bytes.size());
    if (!data) {
        if (size) *size = needed;
        return true;
    }
    if (!size || *size < needed) {
        if (size) *size = needed;
        SetLastError(234);  // ERROR_MORE_DATA
        return false;
    }
    if (needed) std::memcpy(data, bytes.data(), needed);
    *size = needed;
    return true;
}

bool WriteValue(const TString& keyPath, const TString& valueName, uint32_t type, const void* data, uint32_t size) {
    TString sub = GetSubKeyPath(keyPath);
    Bytes bytes;
    // Null data or a zero size stores an empty value.
    if (data && size) bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return Modify(GetRootKey(keyPath), [&](CXmlDocument& doc) {
        // Missing keys along the path are created. An existing value is reused under its stored
        // spelling, because the lookup ignores case, so no second entry appears.
        CXmlNode key = FindKey(doc, sub, true);
        CXmlNode value = FindChild(key, kValue, valueName);
        if (!value.IsValid()) {
            value = key.AddChild(kValue);
            value.SetAttribute(u"Name", valueName);
        }
        StoreValue(value, type, bytes);
        return true;
    });
}

TString ReadString(const TString& keyPath, const TString& valueName, const char* defaultText) {
    TString result(defaultText ? defaultText : "");
    // Room for 4096 units, or 8192 bytes: 4095 units of text plus the terminating zero. A longer
    // value makes ReadValue fail and the default is returned, as it is for a missing value or a
    // non-text type.
    std::vector<char16_t> buffer(4096, 0);
    uint32_t type = 0;
    uint32_t size = static_cast<uint32_t>(buffer.size() * sizeof(char16_t));
    if (ReadValue(keyPath, valueName, &type, buffer.data(), &size) && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // ReadValue has set size to the bytes copied. The text ends at the first zero unit, or at
        // the end of the data when there is none.
        size_t units = std::min<size_t>(size / 2, buffer.size());
        size_t len = 0;
        while (len < units && buffer[len] != 0) ++len;
        result = TString(buffer.data(), len);
    }
    return result;
}

bool WriteString(const TString& keyPath, const TString& valueName, const TString& text) {
    std::u16string u = text.ToU16();
    Bytes bytes;
    for (char16_t c : u) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    // The terminator is part of the data and its size, and AsReadableText requires it before it
    // keeps the value as plain text.
    bytes.push_back(0);
    bytes.push_back(0);
    return WriteValue(keyPath, valueName, REG_SZ, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool WriteDword(const TString& keyPath, const TString& valueName, uint32_t value) {
    // Splitting by shifts fixes the order as low byte first whatever the host's byte order: 258
    // gives 02 01 00 00, which StoreValue reassembles.
    uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 24)};
    return WriteValue(keyPath, valueName, REG_DWORD, b, 4);
}

}  // namespace plib::Registry
