#pragma once
// Helpers shared by the sources of this folder only.
#include <cstdint>
#include <string>

#include "platform/core/TString.h"

namespace plib::sysdetail {

// Process logger, level 0..5.
void Log(int level, const TString& text);
// Thread's last Windows error.
void SetLastWinError(uint32_t code);
// errno to the Windows error number the rest of the system tests.
uint32_t WinErrorFromErrno(int err);
// Sets the last error from errno and returns false, for one-line failure paths.
bool FailErrno(int err);

// UTF-8 path of a TString path.
inline std::string NativePath(const TString& path) { return path.ToNarrow(); }

}  // namespace plib::sysdetail
