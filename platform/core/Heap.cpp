/*
 * Caps glibc's malloc arenas, then decides on each periodic call whether to trim, by comparing
 * resident size with a low mark and the time kept from earlier calls.
 */
#include "platform/core/Heap.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/core/RunGate.h"

namespace plib {

namespace {

// Resident bytes, from the kernel's page counts.
long ResidentBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long size = 0, resident = 0;
    const bool ok = std::fscanf(f, "%ld %ld", &size, &resident) == 2;
    std::fclose(f);
    return ok ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

constexpr long kGrowthToTrim = 16L << 20;
constexpr auto kTrimAtLeastEvery = std::chrono::seconds(30);

// Neither this nor g_lastTrim is locked, so trims must come from one thread at a time.
long g_trimmedAt = 0;  // resident bytes after the last trim
std::chrono::steady_clock::time_point g_lastTrim;

}  // namespace

void BoundHeapArenas() {
    // One core still gives 2 arenas; 32 cores give 8.
    const int arenas = static_cast<int>(std::clamp<size_t>(UsableCores(), 2, 8));
    ::mallopt(M_ARENA_MAX, arenas);
}

void TrimHeapWhenDue() {
    const auto now = std::chrono::steady_clock::now();
    const long resident = ResidentBytes();
    if (resident < 0) return;
    if (resident < g_trimmedAt + kGrowthToTrim && now - g_lastTrim < kTrimAtLeastEvery) {
        // Growth counts from the lowest size seen since the trim: after a fall from 100 MiB to 60,
        // reaching 76 trims.
        g_trimmedAt = std::min(g_trimmedAt, resident);
        return;
    }
    ::malloc_trim(0);
    g_lastTrim = now;
    g_trimmedAt = ResidentBytes();
}

}  // namespace plib
