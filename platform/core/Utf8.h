#pragma once
// One code point appended to UTF-8 text, for writers that encode as they go.
#include <string>

namespace plib {

void AppendUtf8(std::string& out, char32_t cp);

}  // namespace plib
