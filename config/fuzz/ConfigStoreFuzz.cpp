// The configuration store's loading of one record file: the first byte picks
// the record type, the rest is the file's content. The data folder switches
// between two private folders, so every input is read afresh.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "config/ConfigPlatform.h"
#include "config/PersistedAccessPoint.h"
#include "config/PersistedAcl.h"
#include "config/PersistedSecuritySettings.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"
#include "config/PersistedVirtualDirectory.h"
#include "config/PersistedWexaFtpSettings.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// Feeds arbitrary bytes to the stores as if they were a record file on disk, then runs lookups on
// whatever came out of it. The entry point prepares one temporary root per process, picks a record
// type and passes the payload to Load, which works through that type's static calls. The order
// inside Load matters: the file has to be complete before the store is pointed at its folder.
template <class T>
void Load(const std::string& folder, const uint8_t* data, size_t size) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement.
    std::ofstream(folder + "/" + T::FileName(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    config::SetDataFolder(plib::TString::FromUtf8(folder));
    std::vector<T> all;
    T::FetchAll(all);
    T one;
    // Looks up a key the file really holds; the fixed key below then reuses the same, possibly
    // filled, record.
    if (!all.empty()) T::Fetch(all.front().Key(), one);
    T::Fetch(u"Fuzz", one);
    T::IsCorrupt();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is no type to pick.
    if (size < 1) return 0;
    static WexaFuzz::TempFolder root;
    // Runs once, on the first usable input, before any store is touched.
    static bool ready = [] {
        setenv("WEXAFTP_COMMON_APPDATA", root.path.c_str(), 1);
        setenv("WEXAFTP_USER_APPDATA", root.path.c_str(), 1);
        setenv("WEXAFTP_RUNTIME_DIR", root.path.c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", root.path.c_str(), 1);
        config::SetLogObserver([](int, const plib::TString&) {});
        std::filesystem::create_directories(root.path + "/a");
        std::filesystem::create_directories(root.path + "/b");
        return true;
    }();
    (void)ready;
    static unsigned turn = 0;
    std::string folder = root.path + (++turn % 2 ? "/a" : "/b");
    const uint8_t* file = data + 1;
    size_t length = size - 1;
    // Remainders 0 to 5 have a case and 6 takes the default: a first byte of 20 gives 6.
    switch (data[0] % 7) {
        case 0: Load<CPersistedAccessPoint>(folder, file, length); break;
        case 1: Load<CPersistedAcl>(folder, file, length); break;
        case 2: Load<CPersistedSecuritySettings>(folder, file, length); break;
        case 3: Load<CPersistedUser>(folder, file, length); break;
        case 4: Load<CPersistedUserGroup>(folder, file, length); break;
        case 5: Load<CPersistedVirtualDirectory>(folder, file, length); break;
        default: Load<CPersistedWexaFtpSettings>(folder, file, length); break;
    }
    return 0;
}
