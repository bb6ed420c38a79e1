/*
 * Turns errno values into Windows error numbers and those numbers into message texts, using plib's
 * error functions.
 */
#include "server/ftp/FtpPlatform.h"

#include "platform/core/Logger.h"
#include "platform/core/WinError.h"

namespace Ftp {

int32_t WinErrorFromErrno(int err) { return err == 0 ? 0 : static_cast<int32_t>(plib::ErrnoToWinError(err)); }

plib::TString ErrorText(int32_t winError) { return plib::WinErrorMessage(static_cast<uint32_t>(winError)); }

}  // namespace Ftp
