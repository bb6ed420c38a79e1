/*
 * Forwards the folder's logging and last-error helpers to the core library, so that the other
 * sources need only this one small interface.
 */
#include "platform/sys/SysInternal.h"

#include "platform/core/Logger.h"
#include "platform/core/WinError.h"

namespace plib::sysdetail {

void Log(int level, const TString& text) { plib::Log(level, text); }

void SetLastWinError(uint32_t code) { plib::SetLastError(code); }

uint32_t WinErrorFromErrno(int err) { return plib::ErrnoToWinError(err); }

bool FailErrno(int err) {
    plib::SetLastError(plib::ErrnoToWinError(err));
    return false;
}

}  // namespace plib::sysdetail
