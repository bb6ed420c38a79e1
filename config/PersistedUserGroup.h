#pragma once
// User groups, kept in "UserGroups.xml".
#include <cstdint>
#include <vector>

#include "config/PersistedObject.h"
#include "config/Principals.h"
#include "config/Restrictions.h"

struct CPersistedUserGroup : public CBasePersistedObject<CPersistedUserGroup> {
    plib::TString Name;
    std::vector<plib::TString> UserNames;
    int64_t CurrentDiskUsage = 0;
    uint64_t MaxGroupDiskUsage = UINT64_MAX;
    uint64_t MaxPerUserDiskUsage = UINT64_MAX;
    CRestrictions Restriction;
    CSiteCommandSet SiteCommand;

    static const char* TypeName() { return "CPersistedUserGroup"; }
    static const char* FileName() { return "UserGroups.xml"; }
    const plib::TString& Key() const { return Name; }
    void SetKey(const plib::TString& key) { Name = key; }

    void Serialize(CXmlArchive& ar);
    bool operator==(const CPersistedUserGroup& o) const {
        return Name == o.Name && UserNames == o.UserNames && CurrentDiskUsage == o.CurrentDiskUsage &&
               MaxGroupDiskUsage == o.MaxGroupDiskUsage && MaxPerUserDiskUsage == o.MaxPerUserDiskUsage &&
               Restriction == o.Restriction && SiteCommand == o.SiteCommand;
    }

    static plib::TString GetAdministratorsName() { return plib::TString("Administrators"); }
    // Whether a group name is the pseudo-group that holds every user.
    static bool IsEveryone(const plib::TString& groupName);

    static bool Fetch(const plib::TString& name, CPersistedUserGroup& out);
    // Both are looked up in an index from user names to their groups, rebuilt
    // when the groups change.
    static bool IsMember(const plib::TString& groupName, const plib::TString& userName);
    // Every stored group listing the user, and "Everyone", in name order;
    // the copies leave out the member lists (IsMember answers those).
    static std::vector<CPersistedUserGroup> GetGroupsOfUser(const plib::TString& userName);
    // The same groups shared, member lists and all.
    static std::vector<Ptr> GetSharedGroupsOfUser(const plib::TString& userName);

    using CBasePersistedObject<CPersistedUserGroup>::FetchAll;
    // With fillEveryone, "Everyone" (in the copy and the cache, not the file) lists every user.
    static std::vector<CPersistedUserGroup>& FetchAll(std::vector<CPersistedUserGroup>& list, bool fillEveryone);
    static void FetchMembers(std::vector<CPersistedUserGroup>& list, bool refresh) { FetchAll(list, refresh); }

    // Stores a group keeping the stored disk usage, adjusted for members who
    // joined or left.
    static bool SaveWithUsage(CPersistedUserGroup& group, const plib::TString& oldName);
    static void AdjustDiskUsage(const std::vector<plib::TString>& userNames, CPersistedUserGroup& group, bool add);
    static void CreateDefaultGroups();
    // The default SITE commands of "Everyone" (shell scripts; client
    // arguments arrive as positional parameters).
    static std::vector<CPersistedSiteCommand> DefaultSiteCommands();

    static void OnFileCreated() { CreateDefaultGroups(); }
};

// Names only in newNames go to added, names only in oldNames to removed;
// user names compare without regard to case.
void DiffNameLists(const std::vector<plib::TString>& oldNames, const std::vector<plib::TString>& newNames,
                   std::vector<plib::TString>& added, std::vector<plib::TString>& removed);
