/*
 * Loads and saves the limit block, IP entries and SITE commands through an XML archive, with one
 * routine for both directions, and decides whether this process is the server. That decision
 * steers loading: only in the server is the text of an IP entry turned into its numeric form as it
 * is read. The comparers order entries by where they were inherited from and then by name,
 * ignoring case, and so decide which entries count as duplicates in the sets.
 */
#include "config/Restrictions.h"

#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/net/InetAddress.h"

using plib::TString;

namespace {
std::atomic<int> g_serverOverride{-1};

bool HasLetter(const TString& s) {
    for (char16_t c : s.ToU16())
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) return true;
    return false;
}
}  // namespace

TString CIpRestrictionEntry::Resolve(const TString& address) {
    plib::CInetAddress parsed = plib::CInetAddress::FromString(address, 0);
    if (!HasLetter(parsed.GetHost())) return parsed.GetHost();
    return plib::CInetAddress::GetNumericHost(parsed);
}

CIpRestrictionEntry::CIpRestrictionEntry(const TString& address) : Address(address) {
    if (!address.IsEmpty()) ResolvedAddress = Resolve(address);
}

void CIpRestrictionEntry::Serialize(CXmlArchive& ar) {
    // Made once and kept to the end: a list of every user reads or writes
    // each name once per user.
    struct CNames {
        TString Address{"Address"};
        TString Allow{"Allow"};
        TString InheritedFrom{"InheritedFrom"};
    };
    static const CNames& f = *new CNames();
    ar.Serialize(f.Address, Address);
    ar.Serialize(f.Allow, Allow);
    ar.SerializeOptional(f.InheritedFrom, InheritedFrom);
    // Has to follow the reading of Address. Elsewhere than in the server ResolvedAddress stays as
    // it was, so loading a user list there waits for no lookups.
    if (!ar.IsStoring() && IsServerProcess() && !Address.IsEmpty()) ResolvedAddress = Resolve(Address);
}

bool CIpRestrictionEntry::NameLess(const CIpRestrictionEntry& a, const CIpRestrictionEntry& b) {
    // Allow takes no part, so a set holds either an allow or a deny for one address from one
    // source, not both.
    if (a.InheritedFrom != b.InheritedFrom) return a.InheritedFrom < b.InheritedFrom;
    return a.Address.CompareNoCase(b.Address) < 0;
}

void CRestrictions::Serialize(CXmlArchive& ar) {
    // Made once and kept to the end: a list of every user reads or writes
    // each name once per user.
    struct CNames {
        TString IpRestriction{"IpRestriction"};
        TString MaxConnectionCount{"MaxConnectionCount"};
        TString MaxConnectionCountPerIp{"MaxConnectionCountPerIp"};
        TString MaxUploadCount{"MaxUploadCount"};
        TString MaxDownloadCount{"MaxDownloadCount"};
        TString MaxUploadSpeed{"MaxUploadSpeed"};
        TString MaxDownloadSpeed{"MaxDownloadSpeed"};
    };
    static const CNames& f = *new CNames();
    ar.SerializeSet(f.IpRestriction, IpRestriction, &CIpRestrictionEntry::MakeFresh);
    ar.Serialize(f.MaxConnectionCount, MaxConnectionCount);
    ar.Serialize(f.MaxConnectionCountPerIp, MaxConnectionCountPerIp);
    ar.Serialize(f.MaxUploadCount, MaxUploadCount);
    ar.Serialize(f.MaxDownloadCount, MaxDownloadCount);
    ar.Serialize(f.MaxUploadSpeed, MaxUploadSpeed);
    ar.Serialize(f.MaxDownloadSpeed, MaxDownloadSpeed);
}

void CPersistedSiteCommand::Serialize(CXmlArchive& ar) {
    // Made once and kept to the end: a list of every user reads or writes
    // each name once per user.
    struct CNames {
        TString Name{"Name"};
        TString Script{"Script"};
        TString Enabled{"Enabled"};
        TString InheritedFrom{"InheritedFrom"};
    };
    static const CNames& f = *new CNames();
    ar.Serialize(f.Name, Name);
    ar.Serialize(f.Script, Script);
    ar.Serialize(f.Enabled, Enabled);
    // Written even when empty, unlike the InheritedFrom of an IP entry.
    ar.Serialize(f.InheritedFrom, InheritedFrom);
}

bool CPersistedSiteCommand::NameLess(const CPersistedSiteCommand& a, const CPersistedSiteCommand& b) {
    if (a.InheritedFrom != b.InheritedFrom) return a.InheritedFrom < b.InheritedFrom;
    return a.Name.CompareNoCase(b.Name) < 0;
}

void SetServerProcessOverride(int value) { g_serverOverride = value; }

bool IsServerProgramName(const TString& programPath) {
    std::string path = programPath.ToNarrow();
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is the
    // name. A folder does not count: /opt/server/admin is judged by "admin".
    std::string name = path.substr(path.find_last_of('/') + 1);
    for (auto& ch : name)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return name.find("server") != std::string::npos;
}

bool IsServerProcess() {
    int o = g_serverOverride.load();
    // An override answers before the file system is asked; 0 and anything above 1 mean no.
    if (o >= 0) return o == 1;
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return false;
    // readlink adds no terminating zero, so the length comes from its result.
    return IsServerProgramName(TString::FromUtf8(std::string(buf.data(), static_cast<size_t>(n))));
}
