#pragma once
// Texts kept in the program as resources of type "TEXT" (UTF-16LE with a
// byte-order mark, no terminating zero), and the current language name.
#include <cstdint>
#include <vector>

#include "platform/core/TString.h"

// The program's own text resources: each is registered at start-up by the
// unit that embeds it (the Linux form of the program file's resources).
void RegisterTextResource(int id, std::vector<uint8_t> bytes);
// The text after the byte-order mark, up to the end or the first zero
// character; empty for ids of 0 or less and for unknown ids.
plib::TString LoadTextResource(int id);

// One text per process, empty until first assigned.
plib::TString& GetCurrentLanguageName();
