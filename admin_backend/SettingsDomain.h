#pragma once
// "/" (the server settings) and "/security/" (the enabled account types).
#include <vector>

#include "admin_backend/BaseXmlResourceDomain.h"
#include "config/PersistedSecuritySettings.h"
#include "config/PersistedWexaFtpSettings.h"
#include "platform/net/InetAddress.h"

// The server settings as the administration interface carries them: the
// stored record plus the addresses of the machine the instance runs on.
class CRuntimeServerSettings : public CPersistedWexaFtpSettings {
public:
    CRuntimeServerSettings() = default;
    explicit CRuntimeServerSettings(const CPersistedWexaFtpSettings& settings) : CPersistedWexaFtpSettings(settings) {}

    std::vector<plib::CInetAddress> LocalAddresses;

    void Serialize(CXmlArchive& ar);
    static void SerializeLocalAddresses(CXmlArchive& ar, const plib::TString& name,
                                        std::vector<plib::CInetAddress>& addresses);
    // A document whose root element holds one "Resource" per record.
    static plib::TString BuildDocument(std::vector<CRuntimeServerSettings>& list, const plib::TString& rootName);
};

// Reads the settings elements of an XML text over a record; false when the
// text is not a well-formed document.
bool ReadSettingsFromXml(const plib::TString& text, CPersistedWexaFtpSettings& settings);

class CServerSettingsResourceDomain : public IResourceDomain {
public:
    plib::TString GetRootName() override { return u"/"; }
    Bytes Get(const plib::TString& name) override;
    void Put(const plib::TString& name, const Bytes& body) override;
    void Delete(const plib::TString& name) override;

    // Tells every domain, in list order, of the settings about to be stored.
    static void NotifyDomains(const CPersistedWexaFtpSettings& settings);
};

class CSecuritySettingsResourceDomain : public CBaseXmlResourceDomain<CPersistedSecuritySettings> {
public:
    CSecuritySettingsResourceDomain() : CBaseXmlResourceDomain(u"/security/") {}

protected:
    // The settings record is never added.
    bool StoreAdd(const CPersistedSecuritySettings&) override { return false; }
};
