#pragma once
// The one held form of the paths the records keep (POSIX, "/" separated).
#include "platform/core/TString.h"

namespace config {

// Resolves "." and "..", never climbing above "/", collapses repeated "/",
// and makes the path absolute. A trailing "/" (a folder and all below it)
// is kept when keepTrailing is set and the text ends with "/", "/." or "/..".
plib::TString CanonicalPath(const plib::TString& path, bool keepTrailing);

// A folder path with exactly one trailing "/": "" and "/" give "/".
plib::TString CanonicalFolder(const plib::TString& path);

// Whether prefix (a canonical folder with its trailing "/") is an ancestor
// folder of path or path itself; matches only at a separator boundary.
bool IsUnderFolder(const plib::TString& path, const plib::TString& folder);

}  // namespace config
