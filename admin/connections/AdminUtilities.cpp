/*
 * Converts between stored values and the texts the administrator works with, and passes service,
 * file and id-list work on to other modules. Access is a bit mask, 1 for read and 2 for write; a
 * negative value denies the bits of its magnitude. AccessToName and NameToAccess must agree on
 * this, since names travel through both.
 */
#include "admin/connections/AdminUtilities.h"

#include <unistd.h>

#include <ctime>

#include "service/ServiceControl.h"
#include "service/ServiceCore.h"

using plib::TString;

std::vector<TString> GetAccessNames() {
    return {TString(u"Full Access"), TString(u"Allow Write"), TString(u"Read Only"),
            TString(u"Deny Read"),   TString(u"Deny Write"),  TString(u"Deny All")};
}

TString AccessToName(int32_t access) {
    if (access >= 0) {
        const bool read = access & 1, write = access & 2;
        if (read && write) return TString(u"Full Access");
        if (write) return TString(u"Allow Write");
        if (read) return TString(u"Read Only");
        // Bits above the lowest two do not affect the name: 5 is "Read Only", while 4 is neither a
        // known right nor 0 and gives an empty text.
        if (access == 0) return TString(u"None");
        return TString();
    }
    // Widened first because the smallest int32_t has no positive counterpart. For example, -3
    // becomes 3, "Deny All", and -4 becomes 4, which has no known bit and gives an empty text.
    const int64_t n = -static_cast<int64_t>(access);
    if ((n & 3) == 3) return TString(u"Deny All");
    if (n & 1) return TString(u"Deny Read");
    if (n & 2) return TString(u"Deny Write");
    return TString();
}

int32_t NameToAccess(const TString& name) {
    static const std::pair<const char16_t*, int32_t> kNames[] = {
        {u"Full Access", 3}, {u"Allow Write", 2}, {u"Read Only", 1},
        {u"Deny Read", -1},  {u"Deny Write", -2}, {u"Deny All", -3}};
    for (const auto& [text, value] : kNames)
        if (name == TString(text)) return value;
    // "None" is not in the table but ends here too, which matches AccessToName(0). An unknown name
    // cannot be told apart from it.
    return 0;
}

bool IsInheritedIpEntry(const CIpRestrictionEntry& entry) { return !entry.InheritedFrom.IsEmpty(); }

CPersistedWexaFtpSettings::CBanEntry MakeUnbanEntry(const TString& name) {
    CPersistedWexaFtpSettings::CBanEntry entry;
    entry.Name = name;
    entry.StartTime = static_cast<int64_t>(std::time(nullptr));
    entry.Duration = 0;
    return entry;
}

TString GetCertificateKind(const TString& fileName) {
    if (fileName.StartsWith(TString(u"SSH_"))) return TString(u"SSH_");
    if (fileName.StartsWith(TString(u"SSL_"))) return TString(u"SSL_");
    return TString(u"NONE");
}

bool SaveWizardAccessPoint(CPersistedAccessPoint& accessPoint, const TString& storedName) {
    // Changes the caller's object too: Type "ftp" with Port 21 becomes "ftp:21".
    accessPoint.Name = accessPoint.Type + TString(u":") + TString::FromInt(accessPoint.Port);
    return CBasePersistedObject<CPersistedAccessPoint>::Save(accessPoint, storedName);
}

std::vector<TString> ReadLocalInstanceIds() {
    std::vector<TString> ids;
    ReadIdListFile(GetInstancesFilePath(), TString(u"./*"), ids);
    return ids;
}

bool StopServerService(TString& error) { return servicecontrol::StopService(error); }

bool StartServerService(TString& error) { return servicecontrol::StartService(error); }

bool DeleteFileAt(const TString& path) { return ::unlink(path.ToNarrow().c_str()) == 0; }

namespace plib {
TString FormatToTString(boost::wformat format) {
    // By default Boost throws when arguments are short or in excess. With the checks off, "%1% of
    // %2%" fed only 3 gives "3 of ". The format is a copy, so the caller's settings stay as they
    // were.
    format.exceptions(boost::io::no_error_bits);
    return TString(format.str());
}
}  // namespace plib
