#pragma once
// Small functions the administrator's pages, dialogs and wizard share.
#include <cstdint>
#include <vector>

#include <boost/format.hpp>

#include "config/PersistedAccessPoint.h"
#include "config/PersistedWexaFtpSettings.h"
#include "config/Restrictions.h"
#include "platform/core/TString.h"

std::vector<plib::TString> GetAccessNames();  // "Full Access" ... "Deny All"
plib::TString AccessToName(int32_t access);
int32_t NameToAccess(const plib::TString& name);
inline plib::TString AccessLevelToName(int32_t access) { return AccessToName(access); }
inline int32_t AccessNameToLevel(const plib::TString& name) { return NameToAccess(name); }

bool IsInheritedIpEntry(const CIpRestrictionEntry& entry);
inline bool IsOwnIpEntry(const CIpRestrictionEntry& entry) { return !IsInheritedIpEntry(entry); }

// A ban entry that lifts a ban: the name, now, duration 0.
CPersistedWexaFtpSettings::CBanEntry MakeUnbanEntry(const plib::TString& name);

// "SSH_", "SSL_" or "NONE" by the file name's prefix.
plib::TString GetCertificateKind(const plib::TString& fileName);

// Names the access point Type ":" Port and stores it under the given name.
bool SaveWizardAccessPoint(CPersistedAccessPoint& accessPoint, const plib::TString& storedName);

// The ids of the local instances ("Instances.xml"); empty without a list.
std::vector<plib::TString> ReadLocalInstanceIds();
// Stop and start the service around changes of the instance list, through
// the service-control interface. Stop returns once the service has ended.
// False with the reason in error.
bool StopServerService(plib::TString& error);
bool StartServerService(plib::TString& error);

bool DeleteFileAt(const plib::TString& path);

namespace plib {
// Renders the format; arguments not fed render as nothing.
TString FormatToTString(boost::wformat format);
}  // namespace plib
