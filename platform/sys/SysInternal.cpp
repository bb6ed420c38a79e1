#include "platform/sys/SysInternal.h"

#include <cerrno>
#include <cstdio>

namespace plib::sysdetail {

namespace {
thread_local uint32_t t_lastError = 0;
}

void Log(int level, const TString& text) {
    std::fprintf(stderr, "[%d] %s\n", level, text.ToNarrow().c_str());
}

void SetLastWinError(uint32_t code) { t_lastError = code; }

uint32_t WinErrorFromErrno(int err) {
    switch (err) {
        case 0: return 0;
        case ENOENT: return 2;
        case ENOTDIR: return 3;
        case EACCES:
        case EPERM:
        case EROFS: return 5;
        case EBUSY:
        case ETXTBSY: return 32;
        case EEXIST: return 183;
        case ENOSPC: return 112;
        case ENAMETOOLONG: return 206;
        case ENOTEMPTY: return 145;
        case EINVAL: return 87;
        case ENOMEM: return 8;
        default: return 31;
    }
}

bool FailErrno(int err) {
    SetLastWinError(WinErrorFromErrno(err));
    return false;
}

}  // namespace plib::sysdetail
