/*
 * Embeds the build's version as a marker string in each program linked with this code and reads
 * such markers back out of files on disk. It also keeps the process-wide table of registered
 * strings and raw resources, and answers Windows-style version queries with the kernel's release
 * or fixed values. Load maps a file, searches for the marker prefix and lets ParseMarkerVersion
 * judge each hit. Resources must be registered before LoadResourceString can find them; one mutex
 * guards both maps.
 */
#include "platform/sys/Version.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/core/Logger.h"

#ifndef WEXA_VERSION_MAJOR
// Each number falls back to 0 on its own when the build does not define it; with none defined the
// marker reads 0.0.0.0.
#define WEXA_VERSION_MAJOR 0
#endif
#ifndef WEXA_VERSION_MINOR
#define WEXA_VERSION_MINOR 0
#endif
#ifndef WEXA_VERSION_PATCH
#define WEXA_VERSION_PATCH 0
#endif
#ifndef WEXA_VERSION_TWEAK
#define WEXA_VERSION_TWEAK 0
#endif
// Two steps are needed: WEXA_STR expands its argument before WEXA_STR2 turns it into text. With #
// applied directly, the marker would hold the macro's name instead of its number.
#define WEXA_STR2(x) #x
#define WEXA_STR(x) WEXA_STR2(x)

// Every program linked with this library carries this marker (the link
// options of platform_sys keep it); CVersionInfo::Load finds it in a file.
extern "C" __attribute__((used, visibility("default"))) const char wexa_file_version_marker[] =
    "\x01WexaFtpFileVersion=" WEXA_STR(WEXA_VERSION_MAJOR) "." WEXA_STR(WEXA_VERSION_MINOR) "." WEXA_STR(
        WEXA_VERSION_PATCH) "." WEXA_STR(WEXA_VERSION_TWEAK) "\x01";

namespace plib {

namespace {

// A program holding this constant can contain the prefix with no digits after it, which is why
// Load goes on searching after a hit that does not parse.
constexpr char kMarkerPrefix[] = "\x01WexaFtpFileVersion=";

// "a.b.c.d" followed by \x01 at p; false otherwise.
bool ParseMarkerVersion(const char* p, const char* end, CVersionInfo& v) {
    // The parts are gathered here and v is assigned only at the end, so a failed parse leaves v
    // unchanged.
    uint32_t parts[4] = {};
    for (int i = 0; i < 4; ++i) {
        if (p >= end || *p < '0' || *p > '9') return false;
        uint64_t n = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            n = n * 10 + static_cast<uint64_t>(*p - '0');
            // Checked after each digit, so n stays far below the 64-bit limit and a part above
            // 4294967295 is refused rather than wrapped.
            if (n > 0xFFFFFFFFu) return false;
            ++p;
        }
        parts[i] = static_cast<uint32_t>(n);
        // The first three numbers must end in a dot and the fourth in \x01, so "1.2.3" followed by
        // \x01 fails at the third.
        char want = i < 3 ? '.' : '\x01';
        if (p >= end || *p != want) return false;
        ++p;
    }
    v = CVersionInfo(parts[0], parts[1], parts[2], parts[3]);
    return true;
}

// The data map is keyed by id and type together, so one id can hold a resource of each type. Both
// maps are touched only with lock held.
struct Resources {
    std::mutex lock;
    std::map<std::pair<uint32_t, std::u16string>, std::vector<uint8_t>> data;
    std::map<uint32_t, TString> strings;
};
// Built on first use and not deleted, so it can be used from static initialisers and during
// process exit, whatever the order of those.
Resources& GetResources() {
    static Resources* r = new Resources();
    return *r;
}

}  // namespace

CVersionInfo CVersionInfo::GetBuildVersion() {
    return CVersionInfo(WEXA_VERSION_MAJOR, WEXA_VERSION_MINOR, WEXA_VERSION_PATCH, WEXA_VERSION_TWEAK);
}

CVersionInfo CVersionInfo::Load(const TString& path) {
    std::string native = path.ToNarrow();
    struct stat st {};
    if (native.empty() || ::stat(native.c_str(), &st) != 0) return CVersionInfo();
    CVersionInfo found;
    bool ok = false;
    int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    // mmap refuses a length of zero, and only a regular file has a size worth trusting here.
    if (fd >= 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        size_t size = static_cast<size_t>(st.st_size);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            const char* begin = static_cast<const char*>(map);
            const char* end = begin + size;
            // sizeof counts the terminating zero, which does not follow the prefix in a real
            // marker.
            const size_t plen = sizeof kMarkerPrefix - 1;
            const char* p = begin;
            while (!ok && p < end) {
                const void* hit = memmem(p, static_cast<size_t>(end - p), kMarkerPrefix, plen);
                if (!hit) break;
                const char* h = static_cast<const char*>(hit);
                ok = ParseMarkerVersion(h + plen, end, found);
                // The search resumes one byte after the start of the hit, so no later marker can
                // be skipped.
                p = h + 1;
            }
            ::munmap(map, size);
        }
    }
    if (fd >= 0) ::close(fd);
    if (!ok) {
        LogAssertion(TString("plib::CVersionInfo::Load"), TString("size != 0"));
        return CVersionInfo();
    }
    return found;
}

CVersionInfo CVersionInfo::FromString(const TString& text) {
    std::vector<TString> parsed = text.Split(TString("."));
    if (parsed.size() < 4) {
        LogAssertion(TString("plib::CVersionInfo::FromString"),
                     TString("Parsed.size() >=4&& \"Version string should have at least 4 parts\""));
        return CVersionInfo();
    }
    auto num = [](const TString& s) { return static_cast<uint32_t>(s.ToInt(0)); };
    return CVersionInfo(num(parsed[0]), num(parsed[1]), num(parsed[2]), num(parsed[3]));
}

TString CVersionInfo::ToString() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", Major, Minor, Build, Revision);
    return TString(buf);
}

// Registering the same id and type again replaces the earlier data.
void RegisterResource(uint32_t id, const TString& type, const std::vector<uint8_t>& data) {
    Resources& r = GetResources();
    std::lock_guard<std::mutex> g(r.lock);
    r.data[{id, type.ToU16()}] = data;
}

void RegisterStringResource(uint32_t id, const TString& text) {
    Resources& r = GetResources();
    std::lock_guard<std::mutex> g(r.lock);
    r.strings[id] = text;
}

TString LoadResourceString(uint32_t id, const TString& type) {
    Resources& r = GetResources();
    std::unique_lock<std::mutex> g(r.lock);
    if (type.IsEmpty()) {
        auto it = r.strings.find(id);
        if (it == r.strings.end()) {
            // The lock is released first so that the logger does not run with the resource table
            // locked.
            g.unlock();
            LogAssertion(TString("plib::TString::Load"),
                         TString("::LoadString(GetResourceHandle(), ResourceId, &StringBuffer[0], (int)StringBuffer.size())"));
            return TString();
        }
        return it->second;
    }
    auto it = r.data.find({id, type.ToU16()});
    if (it == r.data.end() || it->second.empty()) return TString();
    const std::vector<uint8_t>& d = it->second;
    if (d.size() >= 2 && d[0] == 0xFF && d[1] == 0xFE) {
        std::u16string u;
        // Little-endian pairs after the two mark bytes: 48 00 gives "H". The condition i + 1 <
        // size drops an odd last byte, and a zero unit ends the text.
        for (size_t i = 2; i + 1 < d.size(); i += 2) {
            char16_t c = static_cast<char16_t>(d[i] | (d[i + 1] << 8));
            if (c == 0) break;
            u.push_back(c);
        }
        return TString(u);
    }
    std::string bytes(d.begin(), d.end());
    auto z = bytes.find('\0');
    if (z != std::string::npos) bytes.resize(z);
    return TString(bytes);
}

// Compares numerically, major number first: 5.4.0 is below 5.15.0.
bool WindowsVersionInfo::Triple::operator<(const Triple& o) const {
    if (Major != o.Major) return Major < o.Major;
    if (Minor != o.Minor) return Minor < o.Minor;
    return Build < o.Build;
}

WindowsVersionInfo::Triple WindowsVersionInfo::GetOsVersion() {
    static const Triple cached = [] {
        struct utsname u {};
        Triple t;
        if (uname(&u) == 0) {
            unsigned a = 0, b = 0, c = 0;
            // Two numbers are enough: "6.1" gives 6.1.0, and "6.1.0-13-amd64" also gives 6.1.0
            // because scanning stops at the dash. Otherwise the result stays all zeros.
            if (std::sscanf(u.release, "%u.%u.%u", &a, &b, &c) >= 2) t = Triple(a, b, c);
        }
        return t;
    }();
    return cached;
}

void WindowsVersionInfo::GetOsVersion(uint32_t& platformId, uint32_t& major, uint32_t& minor) {
    Triple t = GetOsVersion();
    platformId = 2;
    major = t.Major;
    minor = t.Minor;
}

uint16_t WindowsVersionInfo::GetProductSuite() { return 0; }
uint8_t WindowsVersionInfo::GetProductType() { return 1; }
int32_t WindowsVersionInfo::GetServicePackMajor() { return -1; }
WindowsVersionInfo::Triple WindowsVersionInfo::GetInternetExplorerVersion() { return Triple(); }
WindowsVersionInfo::Triple WindowsVersionInfo::GetShellLibraryVersion(const TString&) { return Triple(); }
bool WindowsVersionInfo::IsNt5OrLater() { return true; }

}  // namespace plib
