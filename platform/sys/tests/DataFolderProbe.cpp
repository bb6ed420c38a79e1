// Prints the data folder as the running program sees it, for the tests.
// WEXA_PROBE_NAMES="a;b" asks for those program names in turn;
// WEXA_PROBE_OVERRIDE="name;id" sets the overrides first.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sys/DataFolder.h"
#include "platform/sys/FileUtil.h"

int main() {
    using plib::TString;
    if (const char* o = std::getenv("WEXA_PROBE_OVERRIDE")) {
        std::string s = o;
        auto semi = s.find(';');
        DataFolderProgramName() = TString(s.substr(0, semi));
        if (semi != std::string::npos) DataFolderServerId() = TString(s.substr(semi + 1));
    }
    const char* names = std::getenv("WEXA_PROBE_NAMES");
    if (!names) {
        std::printf("%s\n", WexaFtpMisc::GetDataFolder().ToNarrow().c_str());
        return 0;
    }
    std::string rest = names;
    for (;;) {
        auto semi = rest.find(';');
        TString folder = WexaFtpMisc::GetDataFolder(TString(rest.substr(0, semi)));
        std::printf("%s %d\n", folder.ToNarrow().c_str(), plib::FileUtil::IsDirectory(folder) ? 1 : 0);
        if (semi == std::string::npos) break;
        rest = rest.substr(semi + 1);
    }
    return 0;
}
