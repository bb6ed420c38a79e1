#pragma once
// What the FTP server needs of the platform, in one place: logging and the
// Windows error numbers and texts that replies and log lines show.
#include <cstdint>

#include "platform/core/Logger.h"
#include "platform/core/TString.h"

namespace Ftp {

enum LogLevel { LOG_TRACE = 0, LOG_DEBUG = 1, LOG_WARNING = 2, LOG_LOGIC = 3, LOG_ERROR = 4, LOG_ASSERT = 5 };

using plib::Log;

// Windows error number for an errno value (0 stays 0).
int32_t WinErrorFromErrno(int err);
// The system's text of a Windows error number, trimmed.
plib::TString ErrorText(int32_t winError);

}  // namespace Ftp
