#pragma once
// Access-control list of one real path, kept in "Acls.xml". Names are real
// paths: compared case-sensitively, in the canonical form of PathForms.h;
// a name ending in "/" covers the folder and everything below it, any other
// name exactly that path.
#include <cstdint>
#include <vector>

#include "config/PersistedObject.h"
#include "config/Principals.h"

struct CAclPrincipal {
    CAclPrincipal() = default;
    CAclPrincipal(bool isGroup, const plib::TString& name) : IsGroup(isGroup), Name(name) {}

    bool IsGroup = false;
    plib::TString Name;

    bool operator==(const CAclPrincipal& o) const { return IsGroup == o.IsGroup && Name == o.Name; }
    // A group principal matches its members, a user principal the same name
    // without regard to case.
    static bool Matches(const CAclPrincipal& principal, const plib::TString& userName);
};

struct CAclEntry {
    plib::TString Name;
    int32_t Access = 0;

    void Serialize(CXmlArchive& ar);
    bool operator==(const CAclEntry& o) const = default;
};

struct CPersistedAcl : public CBasePersistedObject<CPersistedAcl> {
    plib::TString Name;
    bool InheritParent = true;
    CAclPrincipal Owner;
    std::vector<CAclEntry> Entries;
    std::vector<CAclEntry> GroupEntries;

    static const char* TypeName() { return "CPersistedAcl"; }
    static const char* FileName() { return "Acls.xml"; }
    const plib::TString& Key() const { return Name; }
    void SetKey(const plib::TString& key) { Name = key; }
    static int CompareKeys(const plib::TString& a, const plib::TString& b) { return a < b ? -1 : (b < a ? 1 : 0); }

    void Serialize(CXmlArchive& ar);
    void SortEntries();

    bool operator==(const CPersistedAcl& o) const {
        return Name == o.Name && InheritParent == o.InheritParent && Owner == o.Owner && Entries == o.Entries &&
               GroupEntries == o.GroupEntries;
    }

    static plib::TString GetEveryoneName() { return config::EveryoneName(); }
    // The held form of a record name (see the header comment).
    static plib::TString CanonicalName(const plib::TString& path);
    static plib::TString NormalizeKey(const plib::TString& key) { return CanonicalName(key); }
    static void Normalize(CPersistedAcl& r) { r.Name = CanonicalName(r.Name); }

    static bool Fetch(const plib::TString& path, CPersistedAcl& out);
    // Inherits the parent, no owner, every entry 0: the record says nothing.
    static bool IsDefault(const CPersistedAcl& acl);

    // Records that apply to the path, nearest first, up to "/" or the first
    // record that does not inherit its parent. Without a list, the stored ones.
    static std::vector<CPersistedAcl> GetAclChain(const plib::TString& path,
                                                  const std::vector<CPersistedAcl>* records = nullptr);
    // The same from the store, shared.
    static std::vector<Ptr> GetSharedChain(const plib::TString& path);
    // Access values that apply to the user on the path, ascending; fills an
    // empty owner with the nearest one.
    static std::vector<int32_t> GetUserAccess(const plib::TString& path, const plib::TString& userName,
                                              CAclPrincipal& owner);
    // The same over a chain GetSharedChain gave.
    static std::vector<int32_t> GetUserAccess(const std::vector<Ptr>& chain, const plib::TString& userName,
                                              CAclPrincipal& owner);
    static bool HasAccess(const plib::TString& userName, const plib::TString& path, int32_t requested,
                          CAclPrincipal& owner);
    // Whether access values (GetUserAccess) grant the requested rights.
    static bool Grants(const std::vector<int32_t>& access, int32_t requested);
    static bool IsAccessExactly(const plib::TString& path, const plib::TString& userName, int32_t rights);
    static bool SetOwner(const plib::TString& path, const plib::TString& userName, const CAclPrincipal& currentOwner);
    static bool RemoveAclsOfFolder(const plib::TString& path);
    // Moves the record of a path that got a new name.
    static bool Rename(const plib::TString& oldName, const plib::TString& newName);

    // The account for which every check succeeds; none by default.
    static void SetUnrestrictedAccount(const plib::TString& name);
    static plib::TString GetUnrestrictedAccount();
    // Moves on with every SetUnrestrictedAccount, so that a remembered check
    // can tell it still holds.
    static uint64_t GetUnrestrictedVersion();

    // The names the server handler uses for the same operations.
    static std::vector<int32_t> GetEffectiveEntries(const plib::TString& path, const plib::TString& userName,
                                                    CAclPrincipal& owner) {
        return GetUserAccess(path, userName, owner);
    }
    static bool CheckAccess(const plib::TString& userName, const plib::TString& path, int32_t requested,
                            CAclPrincipal& owner) {
        return HasAccess(userName, path, requested, owner);
    }
    static bool TakeOwnership(const plib::TString& path, const plib::TString& userName,
                              const CAclPrincipal& currentOwner) {
        return SetOwner(path, userName, currentOwner);
    }
    static bool RemoveTree(const plib::TString& folder) { return RemoveAclsOfFolder(folder); }
};
