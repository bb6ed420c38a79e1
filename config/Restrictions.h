#pragma once
// The limit block, IP allow/deny entries and SITE command entries that
// users, groups, the server settings and access points carry.
#include <cstdint>
#include <set>

#include "config/XmlArchive.h"
#include "platform/core/TString.h"

class CIpRestrictionEntry {
public:
    CIpRestrictionEntry() = default;
    explicit CIpRestrictionEntry(const plib::TString& address);

    plib::TString Address;
    bool Allow = true;
    plib::TString ResolvedAddress;  // never written
    plib::TString InheritedFrom;

    void Serialize(CXmlArchive& ar);

    static bool NameLess(const CIpRestrictionEntry& a, const CIpRestrictionEntry& b);
    struct Less {
        bool operator()(const CIpRestrictionEntry& a, const CIpRestrictionEntry& b) const { return NameLess(a, b); }
    };
    static CIpRestrictionEntry MakeFresh() { return CIpRestrictionEntry(plib::TString()); }
    // The numeric address of an entry's text: brackets dropped, a port cut
    // off, a host name resolved (the host text itself when that fails).
    static plib::TString Resolve(const plib::TString& address);

    bool operator==(const CIpRestrictionEntry& o) const {
        return Address == o.Address && Allow == o.Allow && InheritedFrom == o.InheritedFrom;
    }
};

using CIpRestrictionSet = std::set<CIpRestrictionEntry, CIpRestrictionEntry::Less>;

class CRestrictions {
public:
    static constexpr uint32_t kUnlimited = 0xFFFFFFFFu;

    uint32_t MaxConnectionCount = kUnlimited;
    uint32_t MaxConnectionCountPerIp = kUnlimited;
    uint32_t MaxUploadCount = kUnlimited;
    uint32_t MaxDownloadCount = kUnlimited;
    uint32_t MaxDownloadSpeed = kUnlimited;
    uint32_t MaxUploadSpeed = kUnlimited;
    CIpRestrictionSet IpRestriction;

    // Inside the element the caller has entered ("Restriction", "Restrictions").
    void Serialize(CXmlArchive& ar);

    bool operator==(const CRestrictions& o) const = default;
};

class CPersistedSiteCommand {
public:
    CPersistedSiteCommand() = default;
    CPersistedSiteCommand(const plib::TString& name, const plib::TString& script) : Name(name), Script(script) {}

    bool Enabled = false;
    plib::TString Name;
    plib::TString Script;
    plib::TString InheritedFrom;

    void Serialize(CXmlArchive& ar);

    static bool NameLess(const CPersistedSiteCommand& a, const CPersistedSiteCommand& b);
    struct Less {
        bool operator()(const CPersistedSiteCommand& a, const CPersistedSiteCommand& b) const {
            return NameLess(a, b);
        }
    };
    static CPersistedSiteCommand MakeFresh() { return CPersistedSiteCommand(); }

    bool operator==(const CPersistedSiteCommand& o) const = default;
};

using CSiteCommandSet = std::set<CPersistedSiteCommand, CPersistedSiteCommand::Less>;

// Whether the running program is the server program (its file name, lower-cased,
// contains "server"); only there are IP entries resolved when read.
bool IsServerProcess();
bool IsServerProgramName(const plib::TString& programPath);
// Tests and programs whose file name says nothing may set the answer.
void SetServerProcessOverride(int value);  // -1 clears, 0 false, 1 true
