#pragma once
// Folders the service routines build their paths from.
#include "platform/core/TString.h"

namespace servicepaths {

// The common application-data folder, without a trailing "/".
plib::TString CommonAppDataFolder();
// The server data folder, ending in "/".
plib::TString ServerDataFolder();

}  // namespace servicepaths
