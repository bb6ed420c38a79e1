/*
 * Reports a failed assertion to stderr and then to the logger, and aborts the whole process.
 */
#include "runtime/NoCrtAssert.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/core/Logger.h"

void NoCrtAssertFailed(const char* sourceFile, unsigned line, const char* condition) {
    char module[4096] = {0};
    // readlink adds no terminator; the zeroed buffer and the size minus one provide it.
    ssize_t n = readlink("/proc/self/exe", module, sizeof(module) - 1);
    if (n < 0) module[0] = 0;
    char text[8192];
    snprintf(text, sizeof(text),
             "Assertion failed in module '%s', PID %u, source file '%s', line %u:\n%s\nThe process will be ended.",
             module, static_cast<unsigned>(getpid()), sourceFile ? sourceFile : "", line, condition ? condition : "");
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
    // The logger writes on the calling thread, so the line is out before the end.
    try {
        // An exception from the logger must not skip the abort.
        plib::Log(plib::kLogAssertion, plib::TString(text));
    } catch (...) {
    }
    abort();
}
