/*
 * Loads and saves the single record of enabled account types. A loading constructor that finds no
 * record writes a default one, and Instance then reads it back. The type checks test membership in
 * that set.
 */
#include "config/PersistedSecuritySettings.h"

using plib::TString;

CPersistedSecuritySettings::CPersistedSecuritySettings(bool load) : Name(GetSettingsName()) {
    if (!load) return;
    // Built with load false, so this constructor does not call itself without end.
    CPersistedSecuritySettings stored;
    if (CBasePersistedObject<CPersistedSecuritySettings>::Fetch(GetSettingsName(), stored)) {
        Name = stored.Name;
        AccountTypes = stored.AccountTypes;
    } else {
        CreateDefaultSecuritySettings();
    }
}

void CPersistedSecuritySettings::Serialize(CXmlArchive& ar) {
    // Resets the key to the fixed settings name, whatever Name held before.
    Name = GetSettingsName();
    ar.SerializeStringSet(TString("AccountTypes"), AccountTypes);
}

const TString& CPersistedSecuritySettings::GetBuiltInAccountType() {
    static const TString name("Built-in");
    return name;
}

const TString& CPersistedSecuritySettings::GetWindowsAccountType() {
    static const TString name("Windows");
    return name;
}

CPersistedSecuritySettings CPersistedSecuritySettings::Instance() {
    // Read from the store at every call, so a saved change applies at once.
    CPersistedSecuritySettings current(true);
    // After a failed fetch the constructor has saved defaults but left its own set empty, so fetch
    // again. If that fails too, no type is enabled.
    if (current.AccountTypes.empty()) {
        CPersistedSecuritySettings stored;
        if (CBasePersistedObject<CPersistedSecuritySettings>::Fetch(GetSettingsName(), stored)) return stored;
    }
    return current;
}

bool CPersistedSecuritySettings::IsAccountTypeEnabled(const CPersistedSecuritySettings& settings, const TString& type) {
    return settings.AccountTypes.count(type) != 0;
}

bool CPersistedSecuritySettings::IsAccountTypeEnabled(const TString& type) {
    return IsAccountTypeEnabled(Instance(), type);
}

void CPersistedSecuritySettings::CreateDefaultSecuritySettings() {
    CPersistedSecuritySettings record(false);
    record.AccountTypes.insert(GetBuiltInAccountType());
    Save(record, TString());
}
