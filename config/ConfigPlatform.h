#pragma once
// What the configuration store takes from the platform: log lines, the
// folder its record files live in, and the store lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/core/Sync.h"
#include "platform/core/TString.h"

namespace config {

enum LogLevel { LOG_TRACE = 0, LOG_DEBUG = 1, LOG_WARNING = 2, LOG_LOGIC = 3, LOG_ERROR = 4, LOG_ASSERT = 5 };

void Log(int level, const plib::TString& text);

// Sees every line the store logs (besides the process logger); tests use it.
using LogObserver = std::function<void(int level, const plib::TString& text)>;
void SetLogObserver(LogObserver observer);

// Folder of the record files. Empty (the default) means the current folder of
// the process, read anew at every call, as the server instance runs in its
// instance folder.
void SetDataFolder(const plib::TString& folder);
plib::TString GetDataFolder();  // with a trailing "/"
// Moves on with every SetDataFolder; 0 while none is set (the working folder
// is the data folder then, and may change under a caller).
uint64_t SetDataFolderVersion();

// Counts changes of the record stores (a save, a reload, a new data folder),
// so callers may keep what they derived from them until it moves.
uint64_t GetStoreGeneration();
void BumpStoreGeneration();

}  // namespace config

// Writes the bytes as the whole file, replacing it atomically (a temporary
// file in the same folder, synced, then renamed over it).
bool WriteBufferToFile(const std::vector<uint8_t>& bytes, const plib::TString& path);

namespace config {

// Store lock: readers share it, a writer holds it alone. The thread that
// holds it either way may take it again either way; a reader that goes on
// to write gives up its share, waits for the others to leave, and reads
// again afterwards (what it read before may have changed meanwhile).
class StoreMutex {
public:
    StoreMutex() = default;
    StoreMutex(const StoreMutex&) = delete;
    StoreMutex& operator=(const StoreMutex&) = delete;

    void Lock();
    void Unlock();
    void LockShared();
    void UnlockShared();

private:
    int& SharedDepth();
    std::shared_mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    int m_depth = 0;        // the writer's nesting, under m_mutex
    int m_sharesToTake = 0;  // the writer's own reading shares given up for it
};

}  // namespace config
