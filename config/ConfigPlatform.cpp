/*
 * Supplies the configuration store with logging, a data folder, whole-file writes and a reentrant
 * reader/writer lock. The observer and the folder sit behind one mutex, while the counters are
 * atomics that can be read without it. SetDataFolder changes the folder first and moves the store
 * generation afterwards, which tells holders of derived data to drop it. StoreMutex tracks its
 * writer by thread id and its readers by a depth kept in each thread, and its calls must nest.
 */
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

// Function-local statics are built at first use, so static initialisers of other files may already
// log or set the folder.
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
    // The observer is copied under the mutex but called outside it: it may then log or replace
    // itself without locking the same mutex twice.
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
// Starts at 1, so a cache whose own generation starts at 0 counts as stale.
std::atomic<uint64_t> g_storeGeneration{1};
// Moves on with every SetDataFolder; 0 while no folder is set and the
// working folder (which may change) is the data folder.
std::atomic<uint64_t> g_setFolderVersion{0};
// Keeps counting while the version is 0, so no version comes back: setting A, then empty, then B
// gives versions 1, 0 and 3.
std::atomic<uint64_t> g_setFolderCount{0};
}

uint64_t SetDataFolderVersion() { return g_setFolderVersion.load(std::memory_order_acquire); }

uint64_t GetStoreGeneration() { return g_storeGeneration.load(std::memory_order_acquire); }
void BumpStoreGeneration() { g_storeGeneration.fetch_add(1, std::memory_order_acq_rel); }

void SetDataFolder(const TString& folder) {
    {
        std::lock_guard<std::mutex> g(StateMutex());
        Folder() = folder;
        const uint64_t count = g_setFolderCount.fetch_add(1, std::memory_order_relaxed) + 1;
        g_setFolderVersion.store(folder.IsEmpty() ? 0 : count, std::memory_order_release);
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
        // ERANGE means the path did not fit, so the buffer doubles from 4096 to 8192 and so on;
        // other failures fall back to "./".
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
    // mkstemp writes the chosen name over the X's, so it needs a writable, terminated copy.
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    // write may take only part of the bytes, so done moves by what was taken; an interrupted call
    // is repeated from the same place.
    while (ok && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // mkstemp creates the file for its owner alone, hence the mode change. The sync comes before
    // the rename, so the target name is not given to data still unwritten.
    ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released after a failure too.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(name.data(), target.c_str()) == 0;
    if (!ok) unlink(name.data());
    return ok;
}

namespace config {

// A thread holds few store locks at once: its shares in a short list.
int& StoreMutex::SharedDepth() {
    struct CShare {
        const StoreMutex* Mutex;
        int Depth;
    };
    thread_local std::vector<CShare> shares;
    for (auto& s : shares)
        if (s.Mutex == this) return s.Depth;
    // An entry at depth 0 is reused for another mutex, so the list grows only with locks held at
    // once. The returned reference lasts until the next call that may add or reuse an entry.
    for (auto& s : shares)
        if (s.Depth == 0) {
            s.Mutex = this;
            return s.Depth;
        }
    shares.push_back(CShare{this, 0});
    return shares.back().Depth;
}

void StoreMutex::Lock() {
    const std::thread::id me = std::this_thread::get_id();
    // Relaxed order is enough: only this thread ever stores its own id, so a match cannot be
    // stale.
    if (m_owner.load(std::memory_order_relaxed) == me) {
        ++m_depth;
        return;
    }
    // std::shared_mutex cannot upgrade a share, and waiting for exclusive access while holding one
    // would block on itself. With two nested shares, given is 2, one unlock_shared is made, and
    // Unlock later restores the depth to 2.
    int& shared = SharedDepth();
    const int given = shared;
    if (given > 0) {
        shared = 0;
        m_mutex.unlock_shared();
    }
    m_mutex.lock();
    m_owner.store(me, std::memory_order_relaxed);
    m_depth = 1;
    m_sharesToTake = given;
}

void StoreMutex::Unlock() {
    if (--m_depth > 0) return;
    const int retake = m_sharesToTake;
    m_sharesToTake = 0;
    // The owner is cleared before the mutex is released; afterwards it could wipe out the id of
    // the next writer.
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
    // Another writer may get in before the share is retaken. The depth is looked up anew, as its
    // entry may have been reused meanwhile.
    if (retake > 0) {
        m_mutex.lock_shared();
        SharedDepth() = retake;
    }
}

void StoreMutex::LockShared() {
    if (m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        ++m_depth;  // the writer reads under its own lock
        return;
    }
    int& shared = SharedDepth();
    // A second share of the same thread never waits: a writer queued in
    // between would wait for the first one for ever.
    if (shared++ == 0) m_mutex.lock_shared();
}

void StoreMutex::UnlockShared() {
    // A share taken under the writer's own lock was counted in m_depth, so it is given back there.
    if (m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        Unlock();
        return;
    }
    int& shared = SharedDepth();
    if (--shared == 0) m_mutex.unlock_shared();
}

}  // namespace config
