#include "config/PersistedWexaFtpSettings.h"

#include <ctime>

#include "config/PathForms.h"

using plib::TString;

void CAttackProtection::Serialize(CXmlArchive& ar) {
    ar.Serialize(TString("NumberOfConnectionsToBecomeFlooder"), NumberOfConnectionsToBecomeFlooder);
    ar.Serialize(TString("SecondsToCountFlood"), SecondsToCountFlood);
    ar.Serialize(TString("MinutesToBanFlooder"), MinutesToBanFlooder);
    ar.Serialize(TString("InvalidLoginAttemptsToLockAccount"), InvalidLoginAttemptsToLockAccount);
    ar.Serialize(TString("MinutesToLockAccount"), MinutesToLockAccount);
    ar.Serialize(TString("InvalidLoginAttemptsToBanIp"), InvalidLoginAttemptsToBanIp);
    ar.Serialize(TString("MinutesToBanIp"), MinutesToBanIp);
}

CPersistedWexaFtpSettings::CBanEntry::CBanEntry(const TString& name, int32_t minutes)
    : StartTime(static_cast<int64_t>(std::time(nullptr))),
      Duration(minutes == -1 ? -1 : static_cast<int32_t>(static_cast<int64_t>(minutes) * 60)),
      Name(name) {}

void CPersistedWexaFtpSettings::CBanEntry::Serialize(CXmlArchive& ar) {
    ar.Serialize(TString("Name"), Name);
    ar.Serialize(TString("StartTime"), StartTime);
    uint32_t d = static_cast<uint32_t>(Duration);
    ar.Serialize(TString("Duration"), d);
    Duration = static_cast<int32_t>(d);
}

CPersistedWexaFtpSettings::CPersistedWexaFtpSettings()
    : Name(GetSettingsName()), Welcome(GetDefaultWelcomeMessage()) {
    Restrictions.IpRestriction.insert(CIpRestrictionEntry(TString("*")));
}

bool CPersistedWexaFtpSettings::operator==(const CPersistedWexaFtpSettings& o) const {
    return Name == o.Name && Description == o.Description && BaseDir == o.BaseDir && Restrictions == o.Restrictions &&
           AttackProtection == o.AttackProtection && UserBans == o.UserBans && IpBans == o.IpBans &&
           UserUnbans == o.UserUnbans && IpUnbans == o.IpUnbans && EnableCrashReporting == o.EnableCrashReporting &&
           Welcome == o.Welcome;
}

void CPersistedWexaFtpSettings::SerializeBans(CXmlArchive& ar, const TString& name, CBanSet& bans) {
    if (ar.IsStoring()) {
        for (const auto& b : bans) {
            CBanEntry copy = b;
            ar.EnterElement(name);
            copy.Serialize(ar);
            ar.LeaveElement();
        }
        return;
    }
    bans.clear();
    while (ar.EnterElement(name)) {
        CBanEntry entry;
        entry.StartTime = static_cast<int64_t>(std::time(nullptr));
        entry.Serialize(ar);
        ar.LeaveElement();
        bans.insert(entry);
    }
}

void CPersistedWexaFtpSettings::SerializeUnbans(CXmlArchive& ar, const TString& name, std::vector<TString>& names) {
    ar.SerializeStringList(name, names);
}

void CPersistedWexaFtpSettings::SerializeMessages(CXmlArchive& ar, TString& welcome) {
    ar.Serialize(TString("Welcome"), welcome);
}

void CPersistedWexaFtpSettings::Serialize(CXmlArchive& ar) {
    if (ar.IsStoring()) BaseDir = config::CanonicalFolder(BaseDir.TrimRight(TString("/")));
    Name = GetSettingsName();
    ar.Serialize(TString("Description"), Description);
    ar.Serialize(TString("BaseDir"), BaseDir);
    if (ar.EnterElement(TString("Restrictions"))) {
        Restrictions.Serialize(ar);
        ar.LeaveElement();
    }
    if (ar.EnterElement(TString("AttackProtection"))) {
        AttackProtection.Serialize(ar);
        ar.LeaveElement();
    }
    SerializeBans(ar, TString("UserBans"), UserBans);
    SerializeUnbans(ar, TString("UserUnbans"), UserUnbans);
    SerializeBans(ar, TString("IpBans"), IpBans);
    SerializeUnbans(ar, TString("IpUnbans"), IpUnbans);
    if (ar.EnterElement(TString("Messages"))) {
        SerializeMessages(ar, Welcome);
        ar.LeaveElement();
    }
    ar.Serialize(TString("EnableCrashReporting"), EnableCrashReporting);
}

CPersistedWexaFtpSettings::Ptr CPersistedWexaFtpSettings::GetCurrentShared() {
    {
        const CRecords& cache = LoadAll();
        CReadLock lock;
        if (!cache.empty()) return cache.Pointers().front();
    }
    CLock lock;
    if (!LoadAll().empty()) return LoadAll().Pointers().front();
    auto def = std::make_shared<CPersistedWexaFtpSettings>();
    Save(*def, TString());
    return def;
}

CPersistedWexaFtpSettings CPersistedWexaFtpSettings::GetCurrent() { return *GetCurrentShared(); }
