#include "config/ConfigPlatform.h"

#include "platform/core/Logger.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

using plib::TString;

namespace config {
namespace {

std::mutex& StateMutex() {
    static std::mutex m;
    return m;
}
LogObserver& Observer() {
    static LogObserver o;
    return o;
}
TString& Folder() {
    static TString f;
    return f;
}

}  // namespace

void Log(int level, const TString& text) {
    plib::Log(level, text);
    LogObserver o;
    {
        std::lock_guard<std::mutex> g(StateMutex());
        o = Observer();
    }
    if (o) o(level, text);
}

void SetLogObserver(LogObserver observer) {
    std::lock_guard<std::mutex> g(StateMutex());
    Observer() = std::move(observer);
}

void SetDataFolder(const TString& folder) {
    std::lock_guard<std::mutex> g(StateMutex());
    Folder() = folder;
}

TString GetDataFolder() {
    TString folder;
    {
        std::lock_guard<std::mutex> g(StateMutex());
        folder = Folder();
    }
    if (folder.IsEmpty()) {
        std::vector<char> buf(4096);
        while (!getcwd(buf.data(), buf.size())) {
            if (errno != ERANGE) return TString("./");
            buf.resize(buf.size() * 2);
        }
        folder = TString::FromUtf8(buf.data());
    }
    if (!folder.EndsWith(TString("/"))) folder += TString("/");
    return folder;
}

}  // namespace config
