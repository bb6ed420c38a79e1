#pragma once
// errno and resolver results as the Windows error numbers the wrappers record.
#include <cstdint>

namespace rterr {

uint32_t FromErrno(int e);
// As FromErrno, but a missing entry (ENOENT) whose parent folder is missing
// too is "path not found" (3) instead of "file not found" (2).
uint32_t FromErrnoForPath(int e, const char* path);
// getaddrinfo result (EAI_*) as a Winsock error number.
uint32_t FromGai(int rc, int savedErrno);
// Socket errno as a Winsock error number (10035, 10048, 10061 ...).
uint32_t FromSocketErrno(int e);

}  // namespace rterr
