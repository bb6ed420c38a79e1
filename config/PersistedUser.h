#pragma once
// User accounts, kept in "Users.xml". The list the rest of the system reads
// (FetchAll, Fetch) adds the built-in "anonymous" account and, while the
// "Windows" account type is enabled, the machine's own accounts.
#include <cstdint>
#include <vector>

#include "config/PersistedObject.h"
#include "config/Restrictions.h"
#include "platform/proc/Password.h"

struct CPersistedUser : public CBasePersistedObject<CPersistedUser> {
    plib::TString Name;
    plib::TString Password;  // the stored verifier (or an older plain digest); never a clear password
    plib::TString Description;
    plib::TString HomeDirectory;
    plib::TString AccountType = plib::TString(u"Built-in");
    bool HomeDirectoryLock = true;
    bool IsEnabled = true;
    bool TreatAsWindowsAccount = false;  // run-time only
    bool IsDisabledInWindows = false;
    int64_t CurrentDiskUsage = 0;
    int64_t ExpirationDate = -1;
    uint64_t MaxDiskUsage = UINT64_MAX;
    int32_t HomeDirectoryAccess = 0;
    bool InheritRestrictions = true;
    CRestrictions Restriction;
    bool InheritSiteCommands = true;
    CSiteCommandSet SiteCommand;
    bool EnableImpersonation = true;

    static const char* TypeName() { return "CPersistedUser"; }
    static const char* FileName() { return "Users.xml"; }
    const plib::TString& Key() const { return Name; }
    void SetKey(const plib::TString& key) { Name = key; }

    void Serialize(CXmlArchive& ar);
    // Reading: a second "Password" element as a clear password, else the
    // deciphered "EncPassword". Writing: "EncPassword" (the user field list
    // never writes it).
    static void SerializeEncryptedPassword(CXmlArchive ar, plib::TString& password);

    bool operator==(const CPersistedUser& o) const;

    static plib::TString GetAdministratorName() { return plib::TString("Administrator"); }
    static plib::TString GetAnonymousName() { return plib::TString("anonymous"); }
    static bool IsAnonymousOrAdministrator(const CPersistedUser& user);
    static bool IsBuiltInAccount(const CPersistedUser& user);
    static bool IsWindowsAccount(const CPersistedUser& user);

    // The digest of a clear password (what the administration interface carries).
    static plib::TString ComputePasswordHash(const plib::TString& password);
    // Password holds a clear password: replace it by its stored verifier.
    void HashPassword();
    // Store the verifier of a digest.
    void SetPasswordDigest(const plib::TString& digest);
    // Checks a clear password against the stored text (constant time).
    // suspect: from an address that failed lately (checked behind the others).
    static WexaFtpMisc::PasswordCheck CheckPassword(const CPersistedUser& user, const plib::TString& password,
                                                    bool suspect = false);
    // After a good logon against an older stored form (verified, without
    // white space): stores a verifier of the current form in its place.
    // True when the stored record was rewritten.
    static bool UpgradePassword(const plib::TString& name, const plib::TString& verified,
                                const plib::TString& password);

    // Writes the whole user file, keeping stored "Built-in" users while that
    // account type is switched off.
    static bool SaveAllUsers(std::vector<CPersistedUser> list);
    // The same for shared records (none is copied).
    static bool SaveAllUsersShared(std::vector<Ptr> list);
    // Adds to a whole list of users the stored "Built-in" users it lacks
    // while that account type is switched off.
    static void KeepHiddenBuiltIn(std::vector<Ptr>& list);
    static bool WriteShared(std::vector<Ptr> list) { return SaveAllUsersShared(std::move(list)); }
    // Removes the user, its access-control entries and its group memberships.
    static bool RemoveAclReferences(const plib::TString& name);

    // The merged list and lookups in it.
    static void FetchAll(std::vector<CPersistedUser>& out);
    static bool Fetch(const plib::TString& name, CPersistedUser& out);
    // The merged list as shared records (a machine account of a switched-off
    // type shown as such in a copy of its own).
    static void FetchAllShared(std::vector<Ptr>& out);

    // The machine's accounts: passwd entries with UID_MIN <= uid <= UID_MAX.
    // False when the account database could not be read.
    static bool EnumerateLocalWindowsUsers(std::vector<CPersistedUser>& out);
    static std::vector<CPersistedUser> EnumerateLocalWindowsUsers();

    // The folder a user's "/" maps to: the base folder, joined with the home
    // directory when the user is locked into it.
    static plib::TString GetRootFolder(const CPersistedUser& user);
    // The same from the server's base folder in the form GetBaseFolder gives,
    // for callers that work out many users' folders at once.
    static plib::TString GetRootFolder(const CPersistedUser& user, const plib::TString& baseFolder);
    static plib::TString GetBaseFolder();

    // Forgets the merge state (the anonymous check and the enumeration time).
    static void ResetMergeState();

    // Merges the anonymous account and the machine's accounts into the cache
    // when that is due; the merge itself takes the store's lock alone.
    static void EnsureMerged();

private:
    static bool MergeDue();      // under either lock
    static void MergeIntoCache();  // under CLock
};
