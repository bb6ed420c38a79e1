#pragma once
// Handler for broken preconditions of the exception-free layer.
#include <cstdint>

// Logs the failed condition at level 5 and ends the process. A message box
// would hang a headless server, and ending only the asserting thread would
// leave the locks it holds taken forever.
[[noreturn]] void NoCrtAssertFailed(const char* sourceFile, unsigned line, const char* condition);

#define NOCRT_ASSERT(cond, source, text) \
    do {                                 \
        if (!(cond)) NoCrtAssertFailed(source, __LINE__, text); \
    } while (0)
