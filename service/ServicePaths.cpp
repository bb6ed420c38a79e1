#include "service/ServicePaths.h"

#include <cstdlib>
#include <string>

namespace servicepaths {

plib::TString CommonAppDataFolder() {
    const char* dir = std::getenv("WEXAFTP_COMMON_APPDATA");
    std::string d = dir && *dir ? dir : "/var/lib";
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return plib::TString::FromUtf8(d);
}

plib::TString ServerDataFolder() { return CommonAppDataFolder() + plib::TString("/WexaFtp/Server/"); }

}  // namespace servicepaths
