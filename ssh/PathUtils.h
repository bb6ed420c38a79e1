#pragma once
// Remote paths in the '/'-separated form of SFTP: a path that may be
// relative and may hold empty, "." and ".." elements becomes a clean
// absolute path. ".." never climbs above "/".
#include <string>

#include "runtime/StringExt.h"

namespace SSH {

// false, with `out` untouched, for a malformed input: a NUL unit, or a
// relative path against a base that is not absolute. Trailing separators
// are accepted. An empty path yields the base.
bool Normalise(const ucs2string& base, const ucs2string& path, ucs2string& out);
bool Normalise(const utf8string& base, const utf8string& path, utf8string& out);
// The same, and the result ends with '/'.
bool NormaliseDir(const ucs2string& base, const ucs2string& path, ucs2string& out);
bool NormaliseDir(const utf8string& base, const utf8string& path, utf8string& out);

// "[Error] ", "[Warning] " or "[Info] " before the text, while the error
// state passed in is clear; the text alone once it is set.
std::string report_error(const std::string& text, bool errorState);
std::string report_warning(const std::string& text, bool errorState);
std::string report_info(const std::string& text, bool errorState);

}  // namespace SSH
