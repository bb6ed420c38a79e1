/*
 * Reads and writes user records, turns clear passwords into stored verifiers, and presents the
 * stored users merged with "anonymous" and the accounts of the host's passwd database. Lookups and
 * listings of the merged users first go through EnsureMerged, which asks MergeDue under the shared
 * lock and runs MergeIntoCache under the exclusive one. The merge works on the cached list itself,
 * and one process-wide merge state remembers for which file and when it was done. Where several
 * stores are locked together, the order is users, then access-control entries, then groups.
 */
#include "config/PersistedUser.h"

#include <pwd.h>
#include <security/pam_appl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "config/PathForms.h"
#include "config/PersistedAcl.h"
#include "config/PersistedSecuritySettings.h"
#include "config/PersistedUserGroup.h"
#include "config/PersistedWexaFtpSettings.h"
#include "config/PrincipalReferences.h"

using plib::TString;

namespace {

// Merge state; read and changed only with the user store's lock held.
struct MergeState {
    TString anonymousCheckedFor;  // the user file the anonymous check was made for
    // False until an enumeration has succeeded; a lastEnumeration of 0 could not say this, as 0 is
    // also a possible tick value.
    bool enumerated = false;
    uint32_t lastEnumeration = 0;
    // Machine accounts whose removal could not be written: left out of the
    // merged list until the next enumeration.
    std::set<TString, plib::TStringLessNoCase> leftOut;
};
MergeState& Merge() {
    // Allocated once and not destroyed, so threads still running at process exit can use it.
    static MergeState* s = new MergeState();
    return *s;
}

// Milliseconds of the steady clock, so setting the system time has no effect. The 32-bit value
// wraps about every 49.7 days, so ticks may be compared only by unsigned subtraction, as MergeDue
// does, and not with "<".
uint32_t TickCount() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

TString HomeForWriting(const TString& home) {
    return config::CanonicalFolder(home.TrimRight(TString("/")));
}
TString HomeForReading(const TString& home) {
    // An empty home stays empty instead of being handed to CanonicalPath.
    if (home.IsEmpty()) return home;
    return config::CanonicalPath(home, true);
}

}  // namespace

void CPersistedUser::Serialize(CXmlArchive& ar) {
    // Made once and kept to the end: a list of every user reads or writes
    // each name once per user.
    struct CNames {
        TString Name{"Name"};
        TString Password{"Password"};
        TString Description{"Description"};
        TString HomeDirectory{"HomeDirectory"};
        TString HomeDirectoryLock{"HomeDirectoryLock"};
        TString HomeDirectoryAccess{"HomeDirectoryAccess"};
        TString AccountType{"AccountType"};
        TString IsEnabled{"IsEnabled"};
        TString CurrentDiskUsage{"CurrentDiskUsage"};
        TString MaxDiskUsage{"MaxDiskUsage"};
        TString InheritRestrictions{"InheritRestrictions"};
        TString Restriction{"Restriction"};
        TString InheritSiteCommands{"InheritSiteCommands"};
        TString SiteCommand{"SiteCommand"};
        TString ExpirationDate{"ExpirationDate"};
        TString EnableImpersonation{"EnableImpersonation"};
        TString IsDisabledInWindows{"IsDisabledInWindows"};
    };
    // The names are shared by all calls and not changed after construction; the object is
    // deliberately left allocated until the process ends.
    static const CNames& f = *new CNames();
    const bool storing = ar.IsStoring();
    ar.Serialize(f.Name, Name);
    ar.Serialize(f.Password, Password);
    // Only reading takes this path. A record without a stored verifier may carry its password in
    // another form; SerializeEncryptedPassword delivers it as clear text, and HashPassword must
    // follow at once so that the field does not keep it. With no password in either form the field
    // stays empty and is not hashed.
    if (!storing && Password.IsEmpty()) {
        SerializeEncryptedPassword(ar, Password);
        if (!Password.IsEmpty()) HashPassword();
    }
    ar.Serialize(f.Description, Description);
    // Storing changes the object itself: HomeDirectory is left in its written form afterwards, as
    // the conversion back at the end is for reading only.
    if (storing) HomeDirectory = HomeForWriting(HomeDirectory);
    ar.Serialize(f.HomeDirectory, HomeDirectory);
    ar.Serialize(f.HomeDirectoryLock, HomeDirectoryLock);
    ar.SerializeOptional(f.HomeDirectoryAccess, HomeDirectoryAccess);
    ar.Serialize(f.AccountType, AccountType);
    ar.Serialize(f.IsEnabled, IsEnabled);
    ar.Serialize(f.CurrentDiskUsage, CurrentDiskUsage);
    ar.Serialize(f.MaxDiskUsage, MaxDiskUsage);
    ar.Serialize(f.InheritRestrictions, InheritRestrictions);
    if (ar.EnterElement(f.Restriction)) {
        Restriction.Serialize(ar);
        ar.LeaveElement();
    }
    ar.Serialize(f.InheritSiteCommands, InheritSiteCommands);
    ar.SerializeSet(f.SiteCommand, SiteCommand, &CPersistedSiteCommand::MakeFresh);
    ar.Serialize(f.ExpirationDate, ExpirationDate);
    // AccountType must have been serialized before this test: when reading, it is the value just
    // read that decides whether the two fields are looked for. For other account types both keep
    // the value they had.
    if (AccountType == CPersistedSecuritySettings::GetWindowsAccountType()) {
        ar.Serialize(f.EnableImpersonation, EnableImpersonation);
        ar.Serialize(f.IsDisabledInWindows, IsDisabledInWindows);
    }
    if (!storing) HomeDirectory = HomeForReading(HomeDirectory);
}

void CPersistedUser::SerializeEncryptedPassword(CXmlArchive ar, TString& password) {
    if (ar.IsStoring()) {
        ar.WriteString(TString("EncPassword"), WexaFtpMisc::EncryptPassword(password));
        return;
    }
    password = TString();
    ar.ReadString(TString("Password"), password);  // a second "Password": a clear one
    if (!password.IsEmpty()) return;
    TString enc;
    if (ar.ReadString(TString("EncPassword"), enc) && !enc.IsEmpty()) password = WexaFtpMisc::DecryptPassword(enc);
}

// MergeIntoCache uses this to decide whether a merged copy replaces the cached record. A field
// added to the class has to be compared here too, or a merge that changes only that field is
// dropped. This is also why the run-time flag TreatAsWindowsAccount takes part.
bool CPersistedUser::operator==(const CPersistedUser& o) const {
    return Name == o.Name && Password == o.Password && Description == o.Description &&
           HomeDirectory == o.HomeDirectory && AccountType == o.AccountType &&
           HomeDirectoryLock == o.HomeDirectoryLock && IsEnabled == o.IsEnabled &&
           TreatAsWindowsAccount == o.TreatAsWindowsAccount && IsDisabledInWindows == o.IsDisabledInWindows &&
           CurrentDiskUsage == o.CurrentDiskUsage && ExpirationDate == o.ExpirationDate &&
           MaxDiskUsage == o.MaxDiskUsage && HomeDirectoryAccess == o.HomeDirectoryAccess &&
           InheritRestrictions == o.InheritRestrictions && Restriction == o.Restriction &&
           InheritSiteCommands == o.InheritSiteCommands && SiteCommand == o.SiteCommand &&
           EnableImpersonation == o.EnableImpersonation;
}

// Administrators are recognised by membership in the administrators group, not by their own name.
// The membership test takes the group store's lock, so a caller may hold the user store's lock but
// must not take it after the group store's.
bool CPersistedUser::IsAnonymousOrAdministrator(const CPersistedUser& user) {
    return user.Name == GetAnonymousName() ||
           CPersistedUserGroup::IsMember(CPersistedUserGroup::GetAdministratorsName(), user.Name);
}

bool CPersistedUser::IsBuiltInAccount(const CPersistedUser& user) {
    return user.AccountType == CPersistedSecuritySettings::GetBuiltInAccountType();
}

bool CPersistedUser::IsWindowsAccount(const CPersistedUser& user) {
    return user.AccountType == CPersistedSecuritySettings::GetWindowsAccountType();
}

TString CPersistedUser::ComputePasswordHash(const TString& password) { return WexaFtpMisc::Sha512(password); }

// Goes from clear text to digest to verifier. CheckPassword feeds the same digest into its check,
// so both sides have to keep using ComputePasswordHash. Calling this on a field that already holds
// a verifier would hash the verifier and make the real password fail.
void CPersistedUser::HashPassword() { SetPasswordDigest(ComputePasswordHash(Password)); }

void CPersistedUser::SetPasswordDigest(const TString& digest) { Password = WexaFtpMisc::MakePasswordVerifier(digest); }

WexaFtpMisc::PasswordCheck CPersistedUser::CheckPassword(const CPersistedUser& user, const TString& password,
                                                         bool suspect) {
    // A verified password is remembered for a short while under the user's
    // name and stored verifier: a changed password or name never matches it,
    // and a change of another user (an administrator's every request while a
    // large installation changes) does not make its own check run again.
    return WexaFtpMisc::CheckPasswordRemembered(user.Name, user.Password, ComputePasswordHash(password), suspect);
}

bool CPersistedUser::UpgradePassword(const TString& name, const TString& verified, const TString& password) {
    // Made before the store is locked: it costs as much as a check.
    const TString digest = ComputePasswordHash(password);
    TString verifier;
    // The work may be turned down or yield nothing; the old stored form is then left as it is.
    if (!WexaFtpMisc::RunPasswordWork([&] { verifier = WexaFtpMisc::MakePasswordVerifier(digest); }) ||
        verifier.IsEmpty())
        return false;  // the next logon tries again
    LoadAll();
    {
        CLock lock;
        CPersistedUser stored;
        // The base lookup returns the record as it is kept. This class's own Fetch may replace
        // AccountType by the Windows type for display, and saving such a copy would make that
        // replacement permanent.
        if (!CBasePersistedObject<CPersistedUser>::Fetch(name, stored)) return false;
        // Only the text that was verified is replaced: a password changed
        // meanwhile stays.
        TString text = stored.Password;
        text.Replace(TString("\n"), TString());
        text.Replace(TString(" "), TString());
        text.Replace(TString("\r"), TString());
        // White space was removed above because the verified text comes without it. For example, a
        // stored "ab\ncd" matches a verified "abcd". A record that already has the current form is
        // not written again, which also covers two logons upgrading the same user at once.
        if (text != verified || WexaFtpMisc::IsCurrentPasswordVerifier(text)) return false;
        stored.Password = verifier;
        // The verifier goes into the cache at once; the whole file is then
        // written from the shared records, without the store's lock, so other
        // logons never wait for it (until it is written the old form still verifies).
        config::Log(config::LOG_LOGIC, TString("Saving ") + GetItemName() + TString(" ") + stored.Name);
        if (!SaveLater(stored)) return false;
    }
    // Called after the block has released the lock, since this is where the slow file writing
    // happens.
    FlushLater();
    return true;
}

bool CPersistedUser::SaveAllUsers(std::vector<CPersistedUser> list) {
    std::vector<Ptr> shared;
    shared.reserve(list.size());
    for (CPersistedUser& u : list) shared.push_back(std::make_shared<CPersistedUser>(std::move(u)));
    return SaveAllUsersShared(std::move(shared));
}

void CPersistedUser::KeepHiddenBuiltIn(std::vector<Ptr>& list) {
    if (CPersistedSecuritySettings::IsAccountTypeEnabled(CPersistedSecuritySettings::GetBuiltInAccountType())) return;
    const CRecords& cache = LoadAll();
    CReadLock lock;
    std::set<TString, plib::TStringLessNoCase> listed;
    // Names compare without regard to case: with "ann" and "bob" stored as built-in users and a
    // list holding only "Bob", just "ann" is added. An entry the caller supplies thus takes
    // precedence over the stored one.
    for (const Ptr& u : list) listed.insert(u->Name);
    for (const Ptr& c : cache.Pointers())
        if (IsBuiltInAccount(*c) && !listed.count(c->Name)) list.push_back(c);
}

bool CPersistedUser::SaveAllUsersShared(std::vector<Ptr> list) {
    KeepHiddenBuiltIn(list);
    return SaveShared(std::move(list));
}

// The user is removed first, and a failure there leaves the access-control entries and groups
// untouched. The user lock is kept to the end, and the other two are added in the order entries,
// then groups. MergeIntoCache calls this with the user store's lock already held, so that lock
// must allow being taken again by the same thread.
bool CPersistedUser::RemoveAclReferences(const TString& name) {
    LoadAll();
    CLock userLock;
    if (!Remove(name)) return false;
    config::Log(config::LOG_LOGIC, TString("Removing ACL references to user ") + name);
    CPersistedAcl::LoadAll();
    CPersistedAcl::CLock aclLock;
    CPersistedUserGroup::LoadAll();
    CPersistedUserGroup::CLock groupLock;
    // Working copies: the edits reach the stores only through SaveAll, and a store in which
    // nothing referred to the user is not rewritten.
    std::vector<CPersistedAcl> acls = CPersistedAcl::LoadAll();
    std::vector<CPersistedUserGroup> groups = CPersistedUserGroup::LoadAll();
    bool aclsChanged = false, groupsChanged = false;
    config::DropUserReferences(name, acls, groups, aclsChanged, groupsChanged);
    if (aclsChanged) CPersistedAcl::SaveAll(acls);
    if (groupsChanged) CPersistedUserGroup::SaveAll(groups);
    return true;
}

void CPersistedUser::ResetMergeState() {
    CLock lock;
    Merge() = MergeState();
}

bool CPersistedUser::MergeDue() {
    const MergeState& m = Merge();
    // The path is compared so that switching to another user file makes the anonymous check run
    // again, whatever the account types are.
    if (m.anonymousCheckedFor != Store().Path) return true;
    using Sec = CPersistedSecuritySettings;
    const CPersistedSecuritySettings sec = Sec::Instance();
    if (!Sec::IsAccountTypeEnabled(sec, Sec::GetWindowsAccountType())) return false;
    // Unsigned subtraction gives the right age across a wrap: last 4294967000 and now 9704 give
    // 296 + 9704 = 10000, so a refresh is due. While built-in accounts are switched off, the
    // ten-second limit does not apply and each call finds a refresh due.
    return !m.enumerated || static_cast<uint32_t>(TickCount() - m.lastEnumeration) >= 10000u ||
           !Sec::IsAccountTypeEnabled(sec, Sec::GetBuiltInAccountType());
}

void CPersistedUser::EnsureMerged() {
    LoadAll();
    {
        CReadLock lock;
        if (!MergeDue()) return;
    }
    // The shared lock was released before this one is taken, so another thread may have merged in
    // between. MergeIntoCache therefore tests its conditions again instead of relying on the
    // answer of MergeDue.
    CLock lock;
    MergeIntoCache();
}

// Merged records are no change of the stored ones: the generations stay
// (machine accounts are never kept in snapshots).
void CPersistedUser::MergeIntoCache() {
    std::vector<Ptr>& cache = CachedList();
    MergeState& m = Merge();
    const TString path = Store().Path;
    if (m.anonymousCheckedFor != path) {
        // LowerBound gives the place where the name belongs; inserting there keeps the list in
        // name order, which the binary lookups here and in Fetch depend on.
        auto it = LowerBound(cache, GetAnonymousName());
        if (it == cache.end() || !IsNamed(**it, GetAnonymousName())) {
            auto anon = std::make_shared<CPersistedUser>();
            anon->Name = GetAnonymousName();
            anon->Description = TString("Account used for anonymous server access");
            anon->HomeDirectory = TString("/");
            anon->HomeDirectoryLock = true;
            anon->IsEnabled = false;
            cache.insert(it, std::move(anon));
        }
        m.anonymousCheckedFor = path;
        // The names left out belonged to the previous file and must not hide accounts of the new
        // one.
        m.leftOut.clear();
    }
    using Sec = CPersistedSecuritySettings;
    CPersistedSecuritySettings sec = Sec::Instance();
    bool windows = Sec::IsAccountTypeEnabled(sec, Sec::GetWindowsAccountType());
    bool builtIn = Sec::IsAccountTypeEnabled(sec, Sec::GetBuiltInAccountType());
    uint32_t now = TickCount();
    bool refresh = windows && (!m.enumerated || static_cast<uint32_t>(now - m.lastEnumeration) >= 10000u || !builtIn);
    std::vector<CPersistedUser> accounts;
    // A failed enumeration merges nothing, so nothing is removed because of it.
    if (refresh && !EnumerateLocalWindowsUsers(accounts)) refresh = false;
    // After a failed enumeration the time is not updated either, so the next call tries again
    // without waiting ten seconds.
    if (!refresh) return;
    for (const auto& w : accounts) {
        auto it = LowerBound(cache, w.Name);
        if (it == cache.end() || !IsNamed(**it, w.Name)) {
            cache.insert(it, std::make_shared<CPersistedUser>(w));
            continue;
        }
        // Callers of FetchAllShared may still hold the cached record, so it is not changed in
        // place. The changes go into a copy, which takes its slot only if something really
        // differs.
        auto merged = std::make_shared<CPersistedUser>(**it);
        if (merged->Description.IsEmpty()) merged->Description = w.Description;
        merged->IsDisabledInWindows = w.IsDisabledInWindows;
        // The stored type is kept and only flagged: if built-in accounts are off and "ann" is
        // stored as built-in but also exists on the machine, her record stays built-in while Fetch
        // shows it as a Windows account.
        if (!Sec::IsAccountTypeEnabled(sec, merged->AccountType) && !IsAnonymousOrAdministrator(*merged))
            merged->TreatAsWindowsAccount = true;
        if (!(*merged == **it)) *it = std::move(merged);
    }
    std::set<TString, plib::TStringLessNoCase> present;
    for (const auto& w : accounts) present.insert(w.Name);
    std::set<TString, plib::TStringLessNoCase> failed;
    // RemoveAclReferences changes the list being walked, so the walk stops after each attempt and
    // starts over. It ends because each attempt either takes the account out of the list or puts
    // it into "failed". With machine accounts a, b and c, of which only b still exists, the first
    // pass removes a, the second c, and the third finds nothing.
    for (bool again = true; again;) {
        again = false;
        for (const Ptr& c : cache) {
            if (!IsWindowsAccount(*c) || failed.count(c->Name) || present.count(c->Name)) continue;
            // A copy, because the removal may destroy the record that owns the name.
            TString gone = c->Name;
            config::Log(config::LOG_LOGIC, TString("Windows user ") + gone +
                                               TString(" got deleted in Windows. Removing Wexa FTP Server's "
                                                       "references as well."));
            if (!RemoveAclReferences(gone)) {
                // Not written: try it again at the next refresh, but leave the account out now.
                failed.insert(gone);
            }
            again = true;
            break;
        }
    }
    m.leftOut = std::move(failed);
    m.enumerated = true;
    m.lastEnumeration = now;
}

void CPersistedUser::FetchAll(std::vector<CPersistedUser>& out) {
    std::vector<Ptr> shared;
    FetchAllShared(shared);
    out.clear();
    out.reserve(shared.size());
    for (const Ptr& c : shared) out.push_back(*c);
}

void CPersistedUser::FetchAllShared(std::vector<Ptr>& out) {
    EnsureMerged();
    CReadLock lock;
    const std::vector<Ptr>& cache = CachedList();
    const MergeState& m = Merge();
    out.clear();
    out.reserve(cache.size());
    for (const Ptr& c : cache) {
        if (!m.leftOut.empty() && m.leftOut.count(c->Name)) continue;
        if (!c->TreatAsWindowsAccount) {
            out.push_back(c);
            continue;
        }
        // The displayed type goes into a separate copy, so the shared record keeps the type it was
        // stored with.
        auto shown = std::make_shared<CPersistedUser>(*c);
        shown->AccountType = CPersistedSecuritySettings::GetWindowsAccountType();
        out.push_back(std::move(shown));
    }
}

bool CPersistedUser::Fetch(const TString& name, CPersistedUser& out) {
    EnsureMerged();
    Ptr found;
    {
        CReadLock lock;
        const std::vector<Ptr>& cache = CachedList();
        auto it = LowerBound(cache, name);
        // The pointer keeps the record alive after the lock is released, so the copy into "out"
        // can be made without holding up writers.
        if (it != cache.end() && IsNamed(**it, name) && !Merge().leftOut.count((*it)->Name)) found = *it;
    }
    if (!found) {
        // On a miss only the name is set; the other fields of "out" keep what the caller had in
        // them.
        out.Name = name;
        return false;
    }
    out = *found;
    if (out.TreatAsWindowsAccount) out.AccountType = CPersistedSecuritySettings::GetWindowsAccountType();
    return true;
}

namespace {

// Returns the first usable value for the key: "UID_MIN 1000" gives 1000, while "#UID_MIN 1000"
// does not match because the first word includes the "#". Negative or non-numeric values are
// passed over, and a file that cannot be opened gives the fallback.
uint32_t LoginDefsValue(const char* key, uint32_t fallback) {
    std::ifstream in("/etc/login.defs");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string k;
        long long v;
        if (fields >> k && k == key && fields >> v && v >= 0) return static_cast<uint32_t>(v);
    }
    return fallback;
}

int PamSilentConversation(int, const struct pam_message**, struct pam_response** resp, void*) {
    *resp = nullptr;
    // Nobody is there to answer, so a PAM module that asks something gets an error and the account
    // counts as not allowed.
    return PAM_CONV_ERR;
}

// The account check of PAM (expiry, access rules); no password involved.
bool PamAccountAllowed(const std::string& user) {
    struct pam_conv conv = {PamSilentConversation, nullptr};
    pam_handle_t* handle = nullptr;
    if (pam_start("wexaftp", user.c_str(), &conv, &handle) != PAM_SUCCESS) return false;
    int rc = pam_acct_mgmt(handle, PAM_SILENT);
    pam_end(handle, rc);
    return rc == PAM_SUCCESS;
}

std::mutex g_passwdMutex;  // the passwd enumeration is one cursor per process

}  // namespace

bool CPersistedUser::EnumerateLocalWindowsUsers(std::vector<CPersistedUser>& out) {
    out.clear();
    const uint32_t uidMin = LoginDefsValue("UID_MIN", 1000);
    const uint32_t uidMax = LoginDefsValue("UID_MAX", 60000);
    struct Entry {
        std::string name, home, gecos;
    };
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> g(g_passwdMutex);
        // Rewinds the cursor; without the mutex, two enumerations would each receive only part of
        // the entries.
        setpwent();
        std::vector<char> buf(16384);
        for (;;) {
            struct passwd pw;
            struct passwd* result = nullptr;
            int rc = getpwent_r(&pw, buf.data(), buf.size(), &result);
            if (rc == ERANGE) {
                // The entry did not fit: double the buffer, from 16384 to 32768 and so on, and ask
                // again.
                buf.resize(buf.size() * 2);
                continue;
            }
            if (rc == ENOENT || (rc == 0 && !result)) break;
            if (rc != 0) {
                endpwent();
                config::Log(config::LOG_ASSERT,
                            TString("CPersistedUser::EnumerateLocalWindowsUsers EnumResult == NERR_Success"));
                return false;
            }
            // Uid 0 is excluded by itself, so root stays out even if UID_MIN is set to 0. With the
            // fallback limits, 999 and 65534 are skipped and 1000 is taken.
            if (pw.pw_uid == 0 || pw.pw_uid < uidMin || pw.pw_uid > uidMax) continue;
            std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
            // The first comma-separated part is the full name: "Build Agent,Room 5" becomes "Build
            // Agent". Without a comma the whole text is kept.
            gecos = gecos.substr(0, gecos.find(','));
            // The strings are copied because the passwd fields point into the buffer, which the
            // next call overwrites.
            entries.push_back({pw.pw_name, pw.pw_dir ? pw.pw_dir : "", gecos});
        }
        endpwent();
    }
    // The PAM checks can be slow, so they run after the cursor is closed and its mutex released.
    for (const auto& e : entries) {
        CPersistedUser u;
        u.Name = TString::FromUtf8(e.name);
        u.HomeDirectory = TString::FromUtf8(e.home);
        u.Description = TString::FromUtf8(e.gecos);
        u.AccountType = CPersistedSecuritySettings::GetWindowsAccountType();
        u.IsDisabledInWindows = !PamAccountAllowed(e.name);
        u.IsEnabled = !u.IsDisabledInWindows;
        if (u.Name.IsEmpty()) continue;
        out.push_back(std::move(u));
    }
    return true;
}

std::vector<CPersistedUser> CPersistedUser::EnumerateLocalWindowsUsers() {
    std::vector<CPersistedUser> out;
    // A failure gives an empty list here; callers that must tell it from a machine without
    // accounts need the other overload.
    EnumerateLocalWindowsUsers(out);
    return out;
}

TString CPersistedUser::GetBaseFolder() {
    return config::CanonicalFolder(CPersistedWexaFtpSettings::GetCurrentShared()->BaseDir);
}

TString CPersistedUser::GetRootFolder(const CPersistedUser& user, const TString& baseFolder) {
    // A user who is not locked gets the base folder as passed in, and the home directory plays no
    // part in the result.
    if (!user.HomeDirectoryLock) return baseFolder;
    return config::CanonicalFolder(baseFolder + user.HomeDirectory);
}

TString CPersistedUser::GetRootFolder(const CPersistedUser& user) { return GetRootFolder(user, GetBaseFolder()); }
