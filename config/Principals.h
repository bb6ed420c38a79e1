#pragma once
// Names of principals that every record type knows: the pseudo-group that
// holds every user.
#include "platform/core/TString.h"

namespace config {

inline plib::TString EveryoneName() { return plib::TString("Everyone"); }
inline bool IsEveryoneName(const plib::TString& groupName) { return groupName.EqualsNoCase(EveryoneName()); }

}  // namespace config
