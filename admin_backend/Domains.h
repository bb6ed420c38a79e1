#pragma once
// The record domains served through the resource-domain template.
#include "admin_backend/BaseXmlResourceDomain.h"
#include "config/PersistedAcl.h"
#include "config/PersistedSecuritySettings.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"

class CAclResourceDomain : public CBaseXmlResourceDomain<CPersistedAcl> {
public:
    CAclResourceDomain() : CBaseXmlResourceDomain(u"/security/acl/") {}
};

class CSecuritySettingsResourceDomain : public CBaseXmlResourceDomain<CPersistedSecuritySettings> {
public:
    CSecuritySettingsResourceDomain() : CBaseXmlResourceDomain(u"/security/") {}

protected:
    // The settings record is never added.
    bool StoreAdd(const CPersistedSecuritySettings&) override { return false; }
};

class CUserGroupResourceDomain : public CBaseXmlResourceDomain<CPersistedUserGroup> {
public:
    CUserGroupResourceDomain() : CBaseXmlResourceDomain(u"/usergroups/") {}
};

// "/": the server settings; DELETE is refused.
class CServerSettingsResourceDomain : public IResourceDomain {
public:
    plib::TString GetRootName() override { return u"/"; }
    void Delete(const plib::TString&) override {
        throw CProcessingException(2, u"Deleting is not supported for this resource");
    }
};
