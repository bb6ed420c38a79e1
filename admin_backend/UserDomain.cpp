#include "admin_backend/UserDomain.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "admin_backend/ServerInstance.h"
#include "config/PathForms.h"
#include "config/PrincipalReferences.h"
#include "config/PersistedSecuritySettings.h"
#include "config/PersistedWexaFtpSettings.h"
#include "platform/core/Logger.h"
#include "platform/core/Sync.h"
#include "platform/proc/Password.h"
#include "admin_backend/AccessPointDomain.h"
#include "server/policy/WexaFtpEvents.h"

using plib::TString;
using Exception = IResourceDomain::CProcessingException;

namespace {

const TString kUsersRoot = u"/users/";
const TString kWindows = u"Windows";
const TString kBuiltIn = u"Built-in";

bool IsAnonymousName(const TString& name) { return name.EqualsNoCase(CPersistedUser::GetAnonymousName()); }

Exception AnonymousRefusal() {
    return Exception(2, u"Anonymous account can't be removed nor renamed, you can disable it instead.");
}

Exception UpdateRefusal(const TString& urlName) {
    return Exception(3, TString(u"Could not update resource ") + kUsersRoot + urlName + u".\nSuch resource already exists.");
}

// The folder a user's "/" maps to, from a base folder read beforehand (the
// settings lock is never taken inside the user store's lock).
TString RootFolder(const TString& base, const CPersistedUser& user) {
    if (!user.HomeDirectoryLock) return base;
    return config::CanonicalFolder(base + user.HomeDirectory);
}

template <class Set>
void DropInherited(Set& set) {
    for (auto it = set.begin(); it != set.end();) it = it->InheritedFrom.IsEmpty() ? std::next(it) : set.erase(it);
}

// The users, ACLs and groups a change touches, held under their store locks
// (users, then ACLs, then groups) and changed in memory; Commit puts them
// into the caches together and writes the files after letting the locks go,
// so that logons never wait for the disk. Nothing is written before every
// record has passed its checks. The lists hold the stores' shared records: a
// record the change touches is copied and replaced, the others are never
// copied.
class CUserTransaction {
public:
    using UserPtr = CPersistedUser::Ptr;
    using AclPtr = CPersistedAcl::Ptr;
    using GroupPtr = CPersistedUserGroup::Ptr;

    CUserTransaction()
        : m_base(config::CanonicalFolder(CPersistedWexaFtpSettings::GetCurrentShared()->BaseDir)),
          m_merged(MergeUsers()),
          m_userLock(std::make_unique<CPersistedUser::CLock>()),
          m_aclLock(std::make_unique<CPersistedAcl::CLock>()),
          m_groupLock(std::make_unique<CPersistedUserGroup::CLock>()) {
        m_users = CPersistedUser::LoadAll().Pointers();
        m_acls = CPersistedAcl::LoadAll().Pointers();
        m_groups = CPersistedUserGroup::LoadAll().Pointers();
    }

    // Checks and applies one incoming record stored under urlName.
    void StoreUser(const TString& urlName, CPersistedUser record) {
        const size_t existing = FindUser(urlName);
        const bool exists = existing != kNone;
        if (IsAnonymousName(urlName) && !IsAnonymousName(record.Name)) throw AnonymousRefusal();
        if (record.Name.IsEmpty() || !exists) record.Name = urlName;
        if ((!exists || record.Name != m_users[existing]->Name) && !IsValidPrincipalName(record.Name))
            throw Exception(2, u"Invalid user name");

        if (record.AccountType == kWindows) {
            if (record.Name != urlName) throw Exception(2, u"Windows users cannot be renamed");
            if (!record.Password.IsEmpty()) throw Exception(2, u"Passwords for windows users cannot be changed");
            if (!exists) throw Exception(2, TString(u"The user ") + urlName + u" has been removed");
        }
        if (record.Password.IsEmpty()) {
            if (!exists) throw Exception(2, u"Please specify user password");
            record.Password = m_users[existing]->Password;
        } else if (!WexaFtpMisc::IsPasswordVerifier(record.Password)) {
            // The administration interface carries the digest; the store keeps its verifier.
            record.SetPasswordDigest(record.Password);
        }

        UserPtr old = exists ? m_users[existing] : nullptr;
        if (exists) {
            record.CurrentDiskUsage = old->CurrentDiskUsage;
            if (old->AccountType != kWindows) record.AccountType = old->AccountType;
            if (record.Name != old->Name) {
                if (record.AccountType != kBuiltIn) throw UpdateRefusal(urlName);
                const size_t clash = FindUser(record.Name);
                if (clash != kNone && clash != existing) throw UpdateRefusal(urlName);
            }
        }
        DropInherited(record.SiteCommand);
        DropInherited(record.Restriction.IpRestriction);

        // Compared as folders: "/a/b" and "/a/b/" are the same home.
        TString oldRoot = exists ? CPersistedAcl::CanonicalName(RootFolder(m_base, *old)) : TString();
        if (exists && oldRoot != CPersistedAcl::CanonicalName(RootFolder(m_base, record))) {
            const size_t acl = FindAcl(oldRoot);
            if (acl != kNone) {
                auto changed = std::make_shared<CPersistedAcl>(*m_acls[acl]);
                RemoveEntries(changed->Entries, old->Name);
                if (CPersistedAcl::IsDefault(*changed)) m_acls.erase(m_acls.begin() + static_cast<std::ptrdiff_t>(acl));
                else m_acls[acl] = std::move(changed);
                m_aclsChanged = true;
            }
        }
        if (exists && record.Name != old->Name) RenameReferences(old->Name, record.Name);

        if (record.HomeDirectoryAccess != 0) {
            TString root = CPersistedAcl::CanonicalName(RootFolder(m_base, record));
            if (!CPersistedAcl::IsAccessExactly(root, record.Name, record.HomeDirectoryAccess)) {
                size_t acl = FindAcl(root);
                std::shared_ptr<CPersistedAcl> changed;
                if (acl == kNone) {
                    changed = std::make_shared<CPersistedAcl>();
                    changed->Name = root;
                    auto at = std::lower_bound(m_acls.begin(), m_acls.end(), root, AclBefore);
                    acl = static_cast<size_t>(at - m_acls.begin());
                    m_acls.insert(at, nullptr);
                } else {
                    changed = std::make_shared<CPersistedAcl>(*m_acls[acl]);
                }
                RemoveEntries(changed->Entries, record.Name);
                CAclEntry entry;
                entry.Name = record.Name;
                entry.Access = record.HomeDirectoryAccess;
                changed->Entries.push_back(entry);
                changed->InheritParent = false;
                changed->SortEntries();
                m_acls[acl] = std::move(changed);
                record.HomeDirectoryAccess = 0;
                m_aclsChanged = true;
            }
        }

        m_changed.push_back(record);
        auto stored = std::make_shared<CPersistedUser>(std::move(record));
        if (exists && CPersistedUser::CompareKeys(stored->Name, old->Name) == 0) {
            m_users[existing] = std::move(stored);
            return;
        }
        if (exists) m_users.erase(m_users.begin() + static_cast<std::ptrdiff_t>(existing));
        auto at = std::lower_bound(m_users.begin(), m_users.end(), stored->Name, UserBefore);
        m_users.insert(at, std::move(stored));
    }

    // Removes a stored user with its ACL entries and group memberships.
    void RemoveUser(const TString& name) {
        if (IsAnonymousName(name)) throw AnonymousRefusal();
        const size_t at = FindUser(name);
        if (at == kNone) return;
        TString stored = m_users[at]->Name;
        m_users.erase(m_users.begin() + static_cast<std::ptrdiff_t>(at));
        config::DropUserReferences(stored, m_acls, m_groups, m_aclsChanged, m_groupsChanged);
        plib::Log(plib::kLogLogic, TString(u"Removing ACL references to user ") + stored);
    }

    // Writes ACLs, groups and users; a failed write puts back what was
    // written before it. The locks are let go once the caches hold the change.
    bool Commit() {
        CPersistedAcl::CClaim acls;
        CPersistedUserGroup::CClaim groups;
        CPersistedUser::CClaim users;
        CPersistedUser::KeepHiddenBuiltIn(m_users);
        const bool claimed = (!m_aclsChanged || CPersistedAcl::ClaimShared(std::move(m_acls), acls)) &&
                             (!m_groupsChanged || CPersistedUserGroup::ClaimShared(std::move(m_groups), groups)) &&
                             CPersistedUser::ClaimShared(std::move(m_users), users);
        m_groupLock.reset();
        m_aclLock.reset();
        m_userLock.reset();
        if (!claimed) {
            CPersistedAcl::DropClaim(acls);
            CPersistedUserGroup::DropClaim(groups);
            return false;
        }
        if (acls.IsClaimed() && !CPersistedAcl::WriteClaim(acls, true)) {
            CPersistedUserGroup::DropClaim(groups);
            CPersistedUser::DropClaim(users);
            return false;
        }
        if (groups.IsClaimed() && !CPersistedUserGroup::WriteClaim(groups, true)) {
            if (m_aclsChanged) CPersistedAcl::UndoClaim(acls);
            CPersistedUser::DropClaim(users);
            return false;
        }
        if (!CPersistedUser::WriteClaim(users)) {
            if (m_aclsChanged) CPersistedAcl::UndoClaim(acls);
            if (m_groupsChanged) CPersistedUserGroup::UndoClaim(groups);
            return false;
        }
        for (const auto& line : m_logLines) plib::Log(plib::kLogLogic, line);
        return true;
    }

    const std::vector<CPersistedUser>& Changed() const { return m_changed; }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // Merges the machine's accounts into the cache, before any lock is taken.
    static bool MergeUsers() {
        CPersistedUser::EnsureMerged();
        return true;
    }

    static bool UserBefore(const UserPtr& u, const TString& name) {
        return CPersistedUser::CompareKeys(u->Name, name) < 0;
    }
    static bool AclBefore(const AclPtr& a, const TString& name) { return CPersistedAcl::CompareKeys(a->Name, name) < 0; }

    // The lists are in the stores' key order.
    size_t FindUser(const TString& name) const {
        auto it = std::lower_bound(m_users.begin(), m_users.end(), name, UserBefore);
        if (it != m_users.end() && (*it)->Name.EqualsNoCase(name)) return static_cast<size_t>(it - m_users.begin());
        return kNone;
    }
    size_t FindAcl(const TString& name) const {
        auto it = std::lower_bound(m_acls.begin(), m_acls.end(), name, AclBefore);
        if (it != m_acls.end() && (*it)->Name == name) return static_cast<size_t>(it - m_acls.begin());
        return kNone;
    }
    static bool RemoveEntries(std::vector<CAclEntry>& entries, const TString& name) {
        auto before = entries.size();
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const CAclEntry& e) { return e.Name.EqualsNoCase(name); }),
                      entries.end());
        return entries.size() != before;
    }

    // Names compare without regard to case, as the removal does: an entry
    // left in another case would grant its rights to the next such account.
    void RenameReferences(const TString& oldName, const TString& newName) {
        auto names = [&](const TString& n) { return n.EqualsNoCase(oldName); };
        m_logLines.push_back(TString(u"User ") + oldName + u" was renamed to " + newName +
                             u", updating ACL references");
        for (auto& acl : m_acls) {
            const bool owner = !acl->Owner.IsGroup && names(acl->Owner.Name);
            if (!owner && std::none_of(acl->Entries.begin(), acl->Entries.end(),
                                       [&](const CAclEntry& e) { return names(e.Name); }))
                continue;
            auto changed = std::make_shared<CPersistedAcl>(*acl);
            for (auto& e : changed->Entries)
                if (names(e.Name)) e.Name = newName;
            if (owner) changed->Owner.Name = newName;
            changed->SortEntries();
            acl = std::move(changed);
        }
        m_aclsChanged = true;
        m_logLines.push_back(TString(u"User ") + oldName + u" was renamed to " + newName +
                             u", updating group memberships");
        for (auto& g : m_groups) {
            if (std::none_of(g->UserNames.begin(), g->UserNames.end(), names)) continue;
            auto changed = std::make_shared<CPersistedUserGroup>(*g);
            for (auto& n : changed->UserNames)
                if (names(n)) n = newName;
            g = std::move(changed);
        }
        m_groupsChanged = true;
    }

    TString m_base;
    bool m_merged;
    std::unique_ptr<CPersistedUser::CLock> m_userLock;
    std::unique_ptr<CPersistedAcl::CLock> m_aclLock;
    std::unique_ptr<CPersistedUserGroup::CLock> m_groupLock;
    std::vector<UserPtr> m_users;
    std::vector<AclPtr> m_acls;
    std::vector<GroupPtr> m_groups;
    bool m_aclsChanged = false;
    bool m_groupsChanged = false;
    std::vector<CPersistedUser> m_changed;
    std::vector<TString> m_logLines;
};

// What a reply of users works out once, not per user: the server's base
// folder (one read of the settings) and each group's entries as its members
// show them inherited. Per thread: the domain object serves every
// administration connection at once.
struct CInherited {
    CPersistedUserGroup::Ptr Group;  // keeps the record, and so its address, while the reply runs
    CIpRestrictionSet IpRestriction;
    CSiteCommandSet SiteCommand;
};
struct CReplyState {
    bool Active = false;
    TString Base;
    TString Unrestricted;
    std::map<const CPersistedUserGroup*, CInherited> Groups;
    std::map<TString, std::vector<CPersistedAcl::Ptr>> Chains;  // the ACL records of each root folder
    // For a list of every user: each name a group other than "Everyone"
    // lists; the others, most users of a large installation, share one list
    // of groups.
    bool ListedKnown = false;
    std::set<TString, plib::TStringLessNoCase> Listed;
    std::vector<CPersistedUserGroup::Ptr> OfUnlisted;
    bool HaveOfUnlisted = false;
};
thread_local CReplyState t_reply;

struct CReplyScope {
    CReplyScope() {
        t_reply.Base = CPersistedUser::GetBaseFolder();
        t_reply.Unrestricted = CPersistedAcl::GetUnrestrictedAccount();
        t_reply.Active = true;
    }
    ~CReplyScope() { t_reply = CReplyState(); }
    CReplyScope(const CReplyScope&) = delete;
    CReplyScope& operator=(const CReplyScope&) = delete;
};

const CInherited& InheritedOf(const CPersistedUserGroup::Ptr& group) {
    auto [it, fresh] = t_reply.Groups.try_emplace(group.get());
    CInherited& inherited = it->second;
    if (!fresh) return inherited;
    inherited.Group = group;
    const TString from = TString(u"Group: ") + group->Name;
    for (auto entry : group->Restriction.IpRestriction) {
        entry.InheritedFrom = from;
        inherited.IpRestriction.insert(entry);
    }
    for (auto command : group->SiteCommand) {
        command.InheritedFrom = from;
        inherited.SiteCommand.insert(command);
    }
    return inherited;
}

void KnowListedUsers() {
    std::vector<CPersistedUserGroup::Ptr> groups;
    CPersistedUserGroup::FetchShared(groups);
    for (const auto& group : groups)
        if (!CPersistedUserGroup::IsEveryone(group->Name))
            t_reply.Listed.insert(group->UserNames.begin(), group->UserNames.end());
    t_reply.ListedKnown = true;
}

// The groups of a user as GetSharedGroupsOfUser gives them; own holds them
// when they are the user's own.
const std::vector<CPersistedUserGroup::Ptr>& SharedGroupsOf(const TString& userName,
                                                            std::vector<CPersistedUserGroup::Ptr>& own) {
    if (!t_reply.ListedKnown || t_reply.Listed.count(userName) != 0) {
        own = CPersistedUserGroup::GetSharedGroupsOfUser(userName);
        return own;
    }
    if (!t_reply.HaveOfUnlisted) {
        t_reply.OfUnlisted = CPersistedUserGroup::GetSharedGroupsOfUser(userName);
        t_reply.HaveOfUnlisted = true;
    }
    return t_reply.OfUnlisted;
}

}  // namespace

// ---- users ------------------------------------------------------------------

IResourceDomain::Bytes CUserResourceDomain::Get(const TString& name) {
    TString rest = name;
    RunRecalculationRequest(rest, false);
    CReplyScope scope;
    if (!rest.IsEmpty()) return CBaseXmlResourceDomain::Get(rest);
    // Every user: the records shared, each copied once into one reused record.
    std::vector<CPersistedUser::Ptr> users;
    CPersistedUser::FetchAllShared(users);
    KnowListedUsers();
    const CPersistedSecuritySettings settings = CPersistedSecuritySettings::Instance();
    // Users share a few account types: each run of one type asks the settings
    // once. Hidden users are passed over as the list is written: one pass
    // over the records, not two.
    TString lastType;
    bool haveLast = false;
    bool lastEnabled = false;
    auto hidden = [&](const CPersistedUser& u) {
        if (!haveLast || lastType != u.AccountType) {
            lastType = u.AccountType;
            haveLast = true;
            lastEnabled = CPersistedSecuritySettings::IsAccountTypeEnabled(settings, lastType);
        }
        return !lastEnabled && !CPersistedUser::IsAnonymousOrAdministrator(u);
    };
    CPersistedUser record;
    return BuildResponse(users.size(), [&](size_t i, std::string& out) {
        if (hidden(*users[i])) return;
        record = *users[i];
        AppendResource(record, out);
    });
}

void CUserResourceDomain::Put(const TString& name, const Bytes& body) {
    TString text;
    plib::CXmlDocument document = ParseBody(body, text);
    std::vector<CPersistedUser> changed;
    if (!name.IsEmpty()) {
        CPersistedUser record;
        CXmlArchive archive(document.GetRoot(), false);
        record.Serialize(archive);
        bool exists = CPersistedUser::Exists(name);
        CUserTransaction tx;
        tx.StoreUser(name, record);
        if (!tx.Commit()) {
            if (exists) throw UpdateRefusal(name);
            throw Exception(2, u"Wrong values specified in request");
        }
        changed = tx.Changed();
    } else {
        std::vector<CPersistedUser> list;
        for (const auto& node : document.GetRoot().GetChildren()) {
            if (node.GetName() != TString(u"Resource")) continue;
            CPersistedUser record;
            CXmlArchive archive(node, false);
            record.Serialize(archive);
            list.push_back(record);
        }
        if (list.empty() && !IsEmptyRootDocument(text)) throw Exception(2, u"Invalid request with empty name");
        for (const auto& r : list)
            if (r.Name.IsEmpty()) throw Exception(2, u"Invalid request with empty name");
        CheckDuplicates(list);
        std::vector<CPersistedUser> current;
        GetAllResources(current);
        CUserTransaction tx;
        for (const auto& c : current) {
            bool kept = std::any_of(list.begin(), list.end(),
                                    [&](const CPersistedUser& u) { return u.Name.EqualsNoCase(c.Name); });
            if (!kept) tx.RemoveUser(c.Name);
        }
        for (const auto& r : list) tx.StoreUser(r.Name, r);
        if (!tx.Commit()) throw Exception(2, u"Wrong values specified in request");
        changed = tx.Changed();
    }
    for (const auto& u : changed) NotifyUserChanged(u);
}

void CUserResourceDomain::Delete(const TString& name) {
    if (IsAnonymousName(name)) throw AnonymousRefusal();
    CPersistedUser existing;
    if (name.IsEmpty() || !CPersistedUser::Fetch(name, existing)) throw Exception(1, NotFoundText(name));
    CUserTransaction tx;
    tx.RemoveUser(existing.Name);
    if (!tx.Commit()) throw Exception(2, TString(u"Resource '") + kUsersRoot + name + u"' could not be deleted");
}

void CUserResourceDomain::OnServerSettingsChanging(const CPersistedWexaFtpSettings& settings) {
    std::vector<CPersistedUser> users;
    {
        CBasePersistedObject<CPersistedWexaFtpSettings>::LoadAll();
        CBasePersistedObject<CPersistedWexaFtpSettings>::CLock lock;
        if (CPersistedWexaFtpSettings::GetCurrent().BaseDir == settings.BaseDir) return;
        CBasePersistedObject<CPersistedWexaFtpSettings>::Save(settings, TString());
    }
    CPersistedUser::FetchAll(users);
    for (const auto& u : users) NotifyUserChanged(u);
}

void CUserResourceDomain::RunRecalculationRequest(TString& name, bool isGroup) {
    if (!name.Replace(u"/recalcall", u"") && !name.Replace(u"/recalc", u"")) return;
    CAclPrincipal principal(isGroup, name);
    plib::CEvent stop;  // never set: the results are always written back
    auto events = std::dynamic_pointer_cast<CWexaFtpEvents>(GetSharedServerHandler());
    if (!events) events = CWexaFtpEvents::GetInstance();
    events->RecalculateDiskUsage(principal, stop);
}

bool CUserResourceDomain::IsHiddenUser(const CPersistedUser& user) {
    if (CPersistedUser::IsAnonymousOrAdministrator(user)) return false;
    return !CPersistedSecuritySettings::IsAccountTypeEnabled(user.AccountType);
}

std::vector<CPersistedUserGroup> CUserResourceDomain::GetUserGroups(const TString& userName) {
    return CPersistedUserGroup::GetGroupsOfUser(userName);
}

void CUserResourceDomain::NotifyUserChanged(const CPersistedUser& user) {
    ServerInstanceResourceDomain::DomainList domains = ServerInstanceResourceDomain::GetResourceDomains();
    for (const auto& d : domains)
        if (d) d->OnUserChanged(user);
}

bool CUserResourceDomain::IsHiddenIn(const CPersistedSecuritySettings& settings, const CPersistedUser& user) {
    return !CPersistedSecuritySettings::IsAccountTypeEnabled(settings, user.AccountType) &&
           !CPersistedUser::IsAnonymousOrAdministrator(user);
}

void CUserResourceDomain::GetAllResources(std::vector<CPersistedUser>& out) {
    CPersistedUser::FetchAll(out);
    // The settings once for the whole list, not once per user.
    const CPersistedSecuritySettings settings = CPersistedSecuritySettings::Instance();
    out.erase(std::remove_if(out.begin(), out.end(), [&](const CPersistedUser& u) { return IsHiddenIn(settings, u); }),
              out.end());
}

void CUserResourceDomain::PrepareForReply(CPersistedUser& user) {
    user.Password = TString();  // no verifier or digest ever leaves the server
    if (t_reply.Active) {
        std::vector<CPersistedUserGroup::Ptr> own;
        for (const auto& group : SharedGroupsOf(user.Name, own)) {
            const CInherited& inherited = InheritedOf(group);
            user.Restriction.IpRestriction.insert(inherited.IpRestriction.begin(), inherited.IpRestriction.end());
            user.SiteCommand.insert(inherited.SiteCommand.begin(), inherited.SiteCommand.end());
        }
    } else {
        for (const auto& group : GetUserGroups(user.Name)) {
            const TString from = TString(u"Group: ") + group.Name;
            for (auto entry : group.Restriction.IpRestriction) {
                entry.InheritedFrom = from;
                user.Restriction.IpRestriction.insert(entry);
            }
            for (auto command : group.SiteCommand) {
                command.InheritedFrom = from;
                user.SiteCommand.insert(command);
            }
        }
    }
    TString root = t_reply.Active ? CPersistedUser::GetRootFolder(user, t_reply.Base)
                                  : CPersistedUser::GetRootFolder(user);
    // One look at the rights: full access, else read access, else none.
    const TString unrestricted = t_reply.Active ? t_reply.Unrestricted : CPersistedAcl::GetUnrestrictedAccount();
    if (!unrestricted.IsEmpty() && unrestricted.EqualsNoCase(user.Name)) {
        user.HomeDirectoryAccess = 3;
        return;
    }
    CAclPrincipal owner;
    std::vector<int32_t> access;
    if (t_reply.Active) {
        auto [chain, fresh] = t_reply.Chains.try_emplace(root);
        if (fresh) chain->second = CPersistedAcl::GetSharedChain(root);
        access = CPersistedAcl::GetUserAccess(chain->second, user.Name, owner);
    } else {
        access = CPersistedAcl::GetUserAccess(root, user.Name, owner);
    }
    user.HomeDirectoryAccess = CPersistedAcl::Grants(access, 3) ? 3 : (CPersistedAcl::Grants(access, 1) ? 1 : 0);
}

TString CUserResourceDomain::WriteResource(CPersistedUser user) {
    PrepareForReply(user);
    TString text = CBaseXmlResourceDomain::WriteResource(user);
    text.Replace(u"<Password></Password>", u"");
    text.Replace(u"<Password/>", u"");
    return text;
}

namespace {
// The text form writes the emptied verifier as "<Password></Password>", once,
// right after the name: every text it writes has "<" escaped, and no element
// within a user has that name. The first match is the only one.
void ErasePassword(std::string& text, size_t from) {
    static constexpr std::string_view kEmpty = "<Password></Password>";
    const size_t at = text.find(kEmpty, from);
    if (at != std::string::npos) text.erase(at, kEmpty.size());
}
}  // namespace

// The same text as WriteResource, written without a document: a list of
// every user of a large installation is answered in a fraction of the time.
void CUserResourceDomain::AppendResource(CPersistedUser& user, std::string& out) {
    PrepareForReply(user);
    // Written in place when the ANSI form is UTF-8 (the text form's own).
    const bool inPlace = plib::AnsiIsUtf8();
    std::string own;
    std::string& text = inPlace ? out : own;
    const size_t start = text.size();
    {
        CXmlArchive archive(text);
        archive.EnterElement(u"Resource");
        user.Serialize(archive);
        archive.LeaveElement();
    }
    ErasePassword(text, start);
    if (!inPlace) AppendAnsi(text, out);
}

// ---- groups -----------------------------------------------------------------

IResourceDomain::Bytes CUserGroupResourceDomain::Get(const TString& name) {
    TString rest = name;
    CUserResourceDomain::RunRecalculationRequest(rest, true);
    if (rest.IsEmpty() || rest == TString(u"Everyone")) {
        std::vector<CPersistedUserGroup> groups;
        CPersistedUserGroup::FetchAll(groups, true);
    }
    return CBaseXmlResourceDomain::Get(rest);
}

void CUserGroupResourceDomain::ApplyResource(const TString& name, CPersistedUserGroup& record) {
    if (!IsValidPrincipalName(record.Name)) throw Exception(2, u"Invalid group name");
}

void CUserGroupResourceDomain::ValidateList(const std::vector<CPersistedUserGroup>& list) {
    for (const auto& group : list)
        if (!IsValidPrincipalName(group.Name)) throw Exception(2, u"Invalid group name");
}

void CUserGroupResourceDomain::OnListReplacing(const std::vector<CPersistedUserGroup>* list) {
    m_replacing = list ? *list : std::vector<CPersistedUserGroup>();
    m_isReplacing = list != nullptr;
}

bool CUserGroupResourceDomain::StoreRemove(const TString& name) {
    // A list that replaces the stored one removes every group and stores the
    // list again: a group it keeps keeps its ACL entries.
    if (m_isReplacing && std::any_of(m_replacing.begin(), m_replacing.end(), [&](const CPersistedUserGroup& g) {
            return g.Name.EqualsNoCase(name);
        }))
        return CPersistedUserGroup::Remove(name);
    return config::RemoveGroupWithReferences(name);
}

bool CUserGroupResourceDomain::StoreSave(const CPersistedUserGroup& record, const TString& oldName) {
    return config::SaveGroupWithReferences(record, oldName);
}
