/*
 * Translates errno and resolver results through the platform tables, adding a check of the parent
 * folder where a path is known.
 */
#include "runtime/WinErrorMap.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/core/WinError.h"

namespace rterr {

uint32_t FromErrno(int e) { return plib::ErrnoToWinError(e); }

uint32_t FromErrnoForPath(int e, const char* path) {
    if (e == ENOENT && path) {
        std::string p(path);
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        size_t slash = p.rfind('/');
        // The parent comes from the text: "/a/b/" gives "/a", "/b" gives "/", and plain "b" gives
        // ".".
        std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
        struct stat st;
        if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 3;
        return 2;
    }
    return FromErrno(e);
}

uint32_t FromGai(int rc, int savedErrno) { return plib::GaiErrorToWsaError(rc, savedErrno); }

uint32_t FromSocketErrno(int e) { return plib::ErrnoToWsaError(e); }

}  // namespace rterr
