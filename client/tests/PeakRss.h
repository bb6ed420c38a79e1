#pragma once
// Memory growth of the test process while an operation runs: reset the peak
// before it, read the peak after it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace clienttest {

// A line of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline size_t ProcStatusKiB(const char* key)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    size_t value = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, std::strlen(key)) == 0) value = std::strtoull(line + std::strlen(key), nullptr, 10);
    std::fclose(f);
    return value;
}

// Resets the peak RSS to the current RSS and returns that in KiB.
inline size_t ResetPeakRss()
{
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    return ProcStatusKiB("VmRSS:");
}

// KiB the peak RSS grew since the reset that returned before.
inline size_t PeakGrowthKiB(size_t before)
{
    size_t peak = ProcStatusKiB("VmHWM:");
    return peak > before ? peak - before : 0;
}

}  // namespace clienttest
