/*
 * Forwards both folder lookups to the platform helpers, which spares ServiceCore.cpp from
 * including their headers.
 */
#include "service/ServicePaths.h"

#include "platform/sys/DataFolder.h"
#include "platform/sys/FileUtil.h"

namespace servicepaths {

plib::TString CommonAppDataFolder() { return plib::PathUtils::GetSpecialFolder(plib::CSIDL_COMMON_APPDATA); }

plib::TString ServerDataFolder() { return WexaFtpMisc::GetServerDataFolder(); }

}  // namespace servicepaths
