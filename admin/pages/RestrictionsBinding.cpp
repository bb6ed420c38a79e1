/*
 * Converts restriction settings between the stored form and what a form shows, and checks what the
 * user typed. Limits are tied to their controls by a table, with speeds stored in bytes and shown
 * in kilobytes. IP entries and site commands become rows in which inherited items are read-only
 * under a header naming their source; applying the rows replaces just the item's own entries and
 * leaves the inherited ones in the set. The address check picks one of three syntax checks by the
 * characters it finds.
 */
#include "admin/pages/RestrictionsBinding.h"

#include <arpa/inet.h>

#include "admin/connections/AdminUtilities.h"

using plib::TString;

// Built on the first call and shared afterwards, so the returned reference stays valid. Each row
// ties two control ids to one member of CRestrictions; the two speed rows are those with true.
const std::vector<CLimitBinding>& GetLimitBindings() {
    static const std::vector<CLimitBinding> bindings = {
        {1127, 1130, &CRestrictions::MaxConnectionCount, false, u"1", u"Limit maximum number of connections:"},
        {1128, 1131, &CRestrictions::MaxConnectionCountPerIp, false, u"1", u"Limit maximum number of connections per IP:"},
        {1133, 1134, &CRestrictions::MaxUploadCount, false, u"1", u"Limit maximum number of concurrent uploads:"},
        {1129, 1132, &CRestrictions::MaxDownloadCount, false, u"1", u"Limit maximum number of concurrent downloads:"},
        {1137, 1138, &CRestrictions::MaxUploadSpeed, true, u"32", u"Limit upload speed:"},
        {1135, 1136, &CRestrictions::MaxDownloadSpeed, true, u"32", u"Limit download speed:"},
    };
    return bindings;
}

// A speed is typed in kilobytes and must still fit an int as bytes: 2097151 * 1024 is 2147482624,
// while one kilobyte more gives 2147483648, just past the largest int.
int GetLimitMaximum(bool speed) { return speed ? 2097151 : 2147483647; }

// Accepts digits only, so a sign or a space fails; an empty text passes. The error is written only
// on failure.
bool CheckLimitText(const TString& text, bool speed, TString& error) {
    const int64_t maximum = GetLimitMaximum(speed);
    int64_t number = 0;
    bool valid = true;
    for (char16_t c : text.ToU16()) {
        if (c < u'0' || c > u'9') {
            valid = false;
            break;
        }
        number = number * 10 + (c - u'0');
        // Tested after each digit, so the 64-bit number cannot overflow however long the text is.
        if (number > maximum) {
            valid = false;
            break;
        }
    }
    if (valid) return true;
    error = TString(u"Please enter a number between 0 and ") + TString::FromInt(static_cast<int>(maximum));
    return false;
}

// -1 means no limit and passes through unchanged. Other values round down to whole kilobytes: 1536
// becomes 1.
int SpeedToKilobytes(int bytesPerSecond) {
    return bytesPerSecond == -1 ? -1 : static_cast<int>(static_cast<uint32_t>(bytesPerSecond) >> 10);
}

int KilobytesToSpeed(int kilobytes) {
    return kilobytes == -1 ? -1 : static_cast<int>(static_cast<uint32_t>(kilobytes) << 10);
}

// Only the first %s is replaced; a format without one is returned as it is.
TString InheritedHeaderText(const TString& format, const TString& source) {
    const int at = format.Find(TString(u"%s"));
    return at >= 0 ? format.Mid(0, at) + source + format.Mid(at + 2) : format;
}

std::vector<CIpRow> BuildIpRows(const CIpRestrictionSet& entries, const TString& inheritedFromFormat) {
    std::vector<CIpRow> rows;
    TString source;
    for (const auto& entry : entries) {
        // A header is added wherever the source changes from one entry to the next, so the set
        // must keep entries of one source together. The source starts empty, so own entries at the
        // front get no header.
        if (entry.InheritedFrom != source) {
            source = entry.InheritedFrom;
            CIpRow header;
            header.Header = true;
            header.ReadOnly = true;
            header.Address = InheritedHeaderText(inheritedFromFormat, source);
            rows.push_back(header);
        }
        CIpRow row;
        row.Address = entry.Address;
        row.Allow = entry.Allow;
        row.ReadOnly = IsInheritedIpEntry(entry);
        rows.push_back(row);
    }
    return rows;
}

void ApplyIpRows(const std::vector<CIpRow>& rows, CIpRestrictionSet& entries) {
    for (auto it = entries.begin(); it != entries.end();) {
        if (IsOwnIpEntry(*it)) it = entries.erase(it);
        else ++it;
    }
    for (const auto& row : rows) {
        // Inherited entries were never erased above, so their rows must not be inserted again as
        // own ones.
        if (row.ReadOnly || row.Header) continue;
        CIpRestrictionEntry entry(row.Address);
        entry.Allow = row.Allow;
        entries.insert(entry);
    }
}

std::vector<CSiteCommandRow> BuildSiteCommandRows(const CSiteCommandSet& commands, bool showInherited,
                                                  const TString& inheritedFromFormat, bool& allEnabled) {
    std::vector<CSiteCommandRow> rows;
    allEnabled = true;
    TString source;
    for (const auto& command : commands) {
        // Counted before the skip below, so a disabled inherited command clears the flag even when
        // it is not shown. An empty set leaves it true.
        if (!command.Enabled) allEnabled = false;
        const bool inherited = !command.InheritedFrom.IsEmpty();
        if (inherited && !showInherited) continue;
        if (inherited && command.InheritedFrom != source) {
            source = command.InheritedFrom;
            CSiteCommandRow header;
            header.Header = true;
            header.ReadOnly = true;
            header.Name = InheritedHeaderText(inheritedFromFormat, source);
            rows.push_back(header);
        }
        CSiteCommandRow row;
        row.Name = command.Name;
        row.Script = command.Script;
        row.ReadOnly = inherited;
        rows.push_back(row);
    }
    return rows;
}

// The rows carry no enabled state of their own: the one flag is given to each own command, while
// inherited commands keep theirs.
void ApplySiteCommandRows(const std::vector<CSiteCommandRow>& rows, bool enabled, CSiteCommandSet& commands) {
    for (auto it = commands.begin(); it != commands.end();) {
        if (it->InheritedFrom.IsEmpty()) it = commands.erase(it);
        else ++it;
    }
    for (const auto& row : rows) {
        if (row.ReadOnly || row.Header) continue;
        CPersistedSiteCommand command(row.Name, row.Script);
        command.Enabled = enabled;
        commands.insert(command);
    }
}

namespace {

bool IsWildcard(char16_t c) { return c == u'*' || c == u'?'; }

// "*" stands for any text, dots included, so a mask may have fewer parts.
bool CheckIpv4Mask(const std::u16string& text) {
    bool wildcard = false;
    int parts = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(u'.', start);
        const std::u16string part = text.substr(start, end == std::u16string::npos ? end : end - start);
        ++parts;
        // An empty part rejects "10..1" and a trailing dot. Three characters at most also keep the
        // value below 1000.
        if (part.empty() || part.size() > 3 || parts > 4) return false;
        bool partWildcard = false;
        int value = 0;
        for (char16_t c : part) {
            if (IsWildcard(c)) {
                partWildcard = true;
            } else if (c >= u'0' && c <= u'9') {
                value = value * 10 + (c - u'0');
            } else {
                return false;
            }
        }
        // A part with a wildcard has no single value, so its range is not checked.
        if (!partWildcard && value > 255) return false;
        wildcard = wildcard || partWildcard;
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    // "192.168.*" passes with three parts because of the wildcard; "10.0.1" has none and fails.
    return wildcard || parts == 4;
}

bool CheckIpv6Mask(const std::u16string& text) {
    bool wildcard = false;
    for (char16_t c : text) {
        if (IsWildcard(c)) {
            wildcard = true;
        } else if (!((c >= u'0' && c <= u'9') || c == u':' || c == u'.')) {
            return false;
        }
    }
    if (wildcard) return true;
    in6_addr address{};
    return inet_pton(AF_INET6, plib::TString(text).ToNarrow().c_str(), &address) == 1;
}

bool CheckHostName(const std::u16string& text) {
    // An IPv6 address with hex letters, such as "fe80::1", arrives here because the caller looks
    // for letters first.
    if (text.find(u':') != std::u16string::npos) {
        in6_addr address{};
        return inet_pton(AF_INET6, plib::TString(text).ToNarrow().c_str(), &address) == 1;
    }
    if (text.size() > 253) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(u'.', start);
        const std::u16string label = text.substr(start, end == std::u16string::npos ? end : end - start);
        // The empty test must stay first, since front() and back() need at least one character.
        if (label.empty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-') return false;
        for (char16_t c : label)
            if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-'))
                return false;
        if (end == std::u16string::npos) return true;
        start = end + 1;
        // Without this, "example.com." would go round again with an empty label and be refused.
        if (start == text.size()) return true;  // a trailing dot: the root
    }
}

}  // namespace

// Any ASCII letter selects the host name check, then a colon the IPv6 mask, and the rest is taken
// as IPv4: "::1" goes to the second, "192.168.0.*" to the third.
bool CheckIpRestrictionAddress(const plib::TString& address, plib::TString& error) {
    const std::u16string text = address.ToU16();
    bool letter = false;
    for (char16_t c : text) letter = letter || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    bool ok = false;
    if (text.empty()) {
        ok = false;
    } else if (letter) {
        ok = CheckHostName(text);
    } else if (text.find(u':') != std::u16string::npos) {
        ok = CheckIpv6Mask(text);
    } else {
        ok = CheckIpv4Mask(text);
    }
    if (!ok)
        error = plib::TString(u"Please enter an IP address, an IP mask with * and ? (for example 192.168.0.*) or a host "
                              u"name");
    return ok;
}
