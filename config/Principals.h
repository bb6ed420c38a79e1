#pragma once
// Names of principals that every record type knows: the pseudo-group that
// holds every user.
#include "platform/core/TString.h"

namespace config {

// Asked for each group entry of each ACL a logon or a transfer looks at: made once.
inline const plib::TString& EveryoneName() {
    static const plib::TString& name = *new plib::TString("Everyone");  // kept to the end of the process
    return name;
}
inline bool IsEveryoneName(const plib::TString& groupName) { return groupName.EqualsNoCase(EveryoneName()); }

}  // namespace config
