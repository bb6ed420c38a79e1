#pragma once
// Version information, string and text resources, and system queries.
//
// Our programs carry their file version as a marker that the build writes
// into every program linked with this library (the project version);
// CVersionInfo::Load reads it back from any file. The system queries describe
// Linux: the kernel version, no service pack, no Internet Explorer.
#include <cstdint>
#include <vector>

#include "platform/core/TString.h"

namespace plib {

class CVersionInfo {
public:
    uint32_t Major = 0;
    uint32_t Minor = 0;
    uint32_t Build = 0;
    uint32_t Revision = 0;

    CVersionInfo() = default;
    CVersionInfo(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision)
        : Major(major), Minor(minor), Build(build), Revision(revision) {}

    static CVersionInfo Load(const TString& path);
    static CVersionInfo FromString(const TString& text);
    // The version of this build.
    static CVersionInfo GetBuildVersion();

    TString ToString() const;  // "1.2.3.4"
    bool operator==(const CVersionInfo& o) const {
        return Major == o.Major && Minor == o.Minor && Build == o.Build && Revision == o.Revision;
    }
};

// String and text resources. Programs register their resources at start-up
// (there are no resource sections here); Load follows the old rules: an
// empty type is a string table entry, other types are raw data read as
// UTF-16 after FF FE, else as ANSI text.
void RegisterResource(uint32_t id, const TString& type, const std::vector<uint8_t>& data);
void RegisterStringResource(uint32_t id, const TString& text);
TString LoadResourceString(uint32_t id, const TString& type = TString());

class WindowsVersionInfo {
public:
    struct Triple {
        uint32_t Major = 0, Minor = 0, Build = 0;
        Triple() = default;
        Triple(uint32_t major, uint32_t minor, uint32_t build = 0) : Major(major), Minor(minor), Build(build) {}
        bool operator==(const Triple& o) const { return Major == o.Major && Minor == o.Minor && Build == o.Build; }
        bool operator<(const Triple& o) const;
        bool operator>(const Triple& o) const { return o < *this; }
        bool operator<=(const Triple& o) const { return !(o < *this); }
        bool operator>=(const Triple& o) const { return !(*this < o); }
        bool operator!=(const Triple& o) const { return !(*this == o); }
    };

    // Platform id 2 (the NT family); major and minor of the running kernel.
    static void GetOsVersion(uint32_t& platformId, uint32_t& major, uint32_t& minor);
    static Triple GetOsVersion();
    static uint16_t GetProductSuite();   // 0
    static uint8_t GetProductType();     // 1 (workstation)
    static int32_t GetServicePackMajor();  // -1: not reported
    static Triple GetInternetExplorerVersion();  // zeros: none
    static Triple GetShellLibraryVersion(const TString& libraryName);  // zeros: none
    // The NT family from version 5 on; Linux has everything that test guards.
    static bool IsNt5OrLater();
};

}  // namespace plib
