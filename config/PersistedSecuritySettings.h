#pragma once
// Which account types may log on, kept in "Security.xml" as one record
// "settings". Changes saved through the store apply at once.
#include <set>

#include "config/PersistedObject.h"

struct CPersistedSecuritySettings : public CBasePersistedObject<CPersistedSecuritySettings> {
    explicit CPersistedSecuritySettings(bool load = false);

    plib::TString Name;
    std::set<plib::TString> AccountTypes;

    static const char* TypeName() { return "CPersistedSecuritySettings"; }
    static const char* FileName() { return "Security.xml"; }
    const plib::TString& Key() const { return Name; }
    void SetKey(const plib::TString& key) { Name = key; }

    void Serialize(CXmlArchive& ar);
    bool operator==(const CPersistedSecuritySettings& o) const {
        return Name == o.Name && AccountTypes == o.AccountTypes;
    }

    static const plib::TString& GetBuiltInAccountType();
    static const plib::TString& GetWindowsAccountType();
    static plib::TString GetSettingsName() { return plib::TString("settings"); }

    // The settings in force: the stored record as it is now.
    static CPersistedSecuritySettings Instance();
    static bool IsAccountTypeEnabled(const CPersistedSecuritySettings& settings, const plib::TString& type);
    static bool IsAccountTypeEnabled(const plib::TString& type);
    static void CreateDefaultSecuritySettings();

    static void OnFileCreated() { CreateDefaultSecuritySettings(); }
    // The one record is saved, never added.
    static bool Add(const CPersistedSecuritySettings&) { return false; }
};
