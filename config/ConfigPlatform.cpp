#include "config/ConfigPlatform.h"

#include "platform/core/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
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

namespace {
std::atomic<uint64_t> g_storeGeneration{1};
}

uint64_t GetStoreGeneration() { return g_storeGeneration.load(std::memory_order_acquire); }
void BumpStoreGeneration() { g_storeGeneration.fetch_add(1, std::memory_order_acq_rel); }

void SetDataFolder(const TString& folder) {
    {
        std::lock_guard<std::mutex> g(StateMutex());
        Folder() = folder;
    }
    BumpStoreGeneration();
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

bool WriteBufferToFile(const std::vector<uint8_t>& bytes, const TString& path) {
    std::string target = path.ToNarrow();
    if (target.empty()) return false;
    std::string tmp = target + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(name.data(), target.c_str()) == 0;
    if (!ok) unlink(name.data());
    return ok;
}
