// Second process for the cross-process lock and event tests.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/core/Sync.h"

// The exit status is the answer: 64 for bad arguments, 2 for a mutex TryLock(0) could not take, 0
// or 1 for how the wait ended.
int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const char* mode = argv[1];
    plib::TString name(argv[2]);
    if (std::strcmp(mode, "hold-mutex") == 0) {
        plib::CMutex mutex(name);
        if (!mutex.TryLock(0)) {
            std::printf("busy\n");
            return 2;
        }
        std::printf("locked\n");
        // Output to a pipe is buffered, so without this the parent would not see the line while
        // pause() holds the process.
        std::fflush(stdout);
        for (;;) ::pause();  // until killed
    }
    if (std::strcmp(mode, "wait-event") == 0 && argc >= 4) {
        plib::CEvent event(name);
        std::printf("ready\n");
        std::fflush(stdout);
        return event.Wait(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10))) ? 0 : 1;
    }
    if (std::strcmp(mode, "set-event") == 0) {
        plib::CEvent(name).SetState(true);
        return 0;
    }
    return 64;
}
