#pragma once
// "/users/", "/usergroups/" and "/security/acl/": accounts, groups and the
// access-control lists, which a change of a user touches together.
#include <vector>

#include "admin_backend/BaseXmlResourceDomain.h"
#include "config/PersistedAcl.h"
#include "config/PersistedSecuritySettings.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"

class CUserResourceDomain : public CBaseXmlResourceDomain<CPersistedUser> {
public:
    CUserResourceDomain() : CBaseXmlResourceDomain(u"/users/") {}

    Bytes Get(const plib::TString& name) override;
    void Put(const plib::TString& name, const Bytes& body) override;
    void Delete(const plib::TString& name) override;
    void OnServerSettingsChanging(const CPersistedWexaFtpSettings& settings) override;

    // Strips "/recalcall" (else "/recalc") from name and recalculates the
    // disk usage of the principal the rest names (everyone when empty).
    static void RunRecalculationRequest(plib::TString& name, bool isGroup);
    static bool IsHiddenUser(const CPersistedUser& user);
    static bool IsHiddenIn(const CPersistedSecuritySettings& settings, const CPersistedUser& user);
    // The groups of a user in store order, "Everyone" included.
    static std::vector<CPersistedUserGroup> GetUserGroups(const plib::TString& userName);
    static void NotifyUserChanged(const CPersistedUser& user);

protected:
    void GetAllResources(std::vector<CPersistedUser>& out) override;
    plib::TString WriteResource(CPersistedUser user) override;
    void AppendResource(CPersistedUser& user, std::string& out) override;

private:
    // What a reply shows of a user: no verifier, the groups' IP entries and
    // SITE commands marked as inherited, the access to its home folder.
    void PrepareForReply(CPersistedUser& user);
};

class CUserGroupResourceDomain : public CBaseXmlResourceDomain<CPersistedUserGroup> {
public:
    CUserGroupResourceDomain() : CBaseXmlResourceDomain(u"/usergroups/") {}
    Bytes Get(const plib::TString& name) override;

protected:
    void ApplyResource(const plib::TString& name, CPersistedUserGroup& record) override;
    void ValidateList(const std::vector<CPersistedUserGroup>& list) override;
    void OnListReplacing(const std::vector<CPersistedUserGroup>* list) override;
    // Removing a group removes its ACL entries and ownerships with it;
    // renaming it renames them.
    bool StoreRemove(const plib::TString& name) override;
    bool StoreSave(const CPersistedUserGroup& record, const plib::TString& oldName) override;

private:
    std::vector<CPersistedUserGroup> m_replacing;
    bool m_isReplacing = false;
};

class CAclResourceDomain : public CBaseXmlResourceDomain<CPersistedAcl> {
public:
    CAclResourceDomain() : CBaseXmlResourceDomain(u"/security/acl/") {}
};
