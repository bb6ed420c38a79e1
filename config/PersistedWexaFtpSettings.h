#pragma once
// Server-wide settings of an instance: one record "settings" in "WexaFtpSettings.xml".
#include <cstdint>
#include <set>
#include <vector>

#include "config/PersistedObject.h"
#include "config/Restrictions.h"

struct CAttackProtection {
    uint32_t NumberOfConnectionsToBecomeFlooder = 200;
    uint32_t SecondsToCountFlood = 5;
    uint32_t MinutesToBanFlooder = 10;
    uint32_t InvalidLoginAttemptsToLockAccount = 10;
    uint32_t MinutesToLockAccount = 15;
    uint32_t InvalidLoginAttemptsToBanIp = 10;
    uint32_t MinutesToBanIp = 15;

    void Serialize(CXmlArchive& ar);
    bool operator==(const CAttackProtection& o) const = default;
};

struct CPersistedWexaFtpSettings : public CBasePersistedObject<CPersistedWexaFtpSettings> {
    struct CBanEntry {
        CBanEntry() = default;
        CBanEntry(const plib::TString& name, int32_t minutes);

        int64_t StartTime = 0;
        int32_t Duration = 0;  // seconds; -1 never ends
        plib::TString Name;

        void Serialize(CXmlArchive& ar);
        // Without an end, or its time has not run out at now.
        bool InForceAt(int64_t now) const { return Duration == -1 || StartTime + static_cast<int64_t>(Duration) >= now; }
        static bool NameLess(const CBanEntry& a, const CBanEntry& b) { return a.Name.CompareNoCase(b.Name) < 0; }
        struct Less {
            bool operator()(const CBanEntry& a, const CBanEntry& b) const { return NameLess(a, b); }
        };
        bool operator==(const CBanEntry& o) const = default;
    };
    using CBanSet = std::set<CBanEntry, CBanEntry::Less>;

    CPersistedWexaFtpSettings();

    plib::TString Name;
    plib::TString Description;
    plib::TString BaseDir;
    CRestrictions Restrictions;
    CAttackProtection AttackProtection;
    CBanSet UserBans;
    CBanSet IpBans;
    std::vector<plib::TString> UserUnbans;
    std::vector<plib::TString> IpUnbans;
    bool EnableCrashReporting = true;
    plib::TString Welcome;

    static const char* TypeName() { return "CPersistedWexaFtpSettings"; }
    static const char* FileName() { return "WexaFtpSettings.xml"; }
    const plib::TString& Key() const { return Name; }
    void SetKey(const plib::TString& key) { Name = key; }

    void Serialize(CXmlArchive& ar);
    static void SerializeList(CXmlArchive& ar, const plib::TString& name, std::vector<CPersistedWexaFtpSettings>& list) {
        ar.SerializeAll(name, list);
    }
    static void SerializeBans(CXmlArchive& ar, const plib::TString& name, CBanSet& bans);
    static void SerializeUnbans(CXmlArchive& ar, const plib::TString& name, std::vector<plib::TString>& names);
    static void SerializeMessages(CXmlArchive& ar, plib::TString& welcome);

    bool operator==(const CPersistedWexaFtpSettings& o) const;

    static plib::TString GetDefaultWelcomeMessage() { return plib::TString("Welcome to the Wexa FTP Server"); }
    static plib::TString GetSettingsName() { return plib::TString("settings"); }
    // The record in force; a store without one gets the default record saved.
    static CPersistedWexaFtpSettings GetCurrent();
    // The same record shared, not copied.
    static Ptr GetCurrentShared();

    // Bans made while the server runs (floods, failed logons) are in force at
    // once from a small table of their own, and go into the record together
    // a moment later, on the store's writer thread: putting one in copies
    // every ban, and a flood from many addresses leaves thousands of them.
    // Whether the name has a waiting ban in force at now.
    static bool HasPendingBan(bool userBan, const plib::TString& name, int64_t now);
    // Adds a ban unless the name has one waiting; true when it was added.
    static bool AddPendingBan(bool userBan, const CBanEntry& ban);
    // Puts the waiting bans into the cached record; a ban in force there
    // stays as it is. Every flush does it first, and so does GetCurrent.
    static void MergeBeforeWrite();
};
