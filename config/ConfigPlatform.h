#pragma once
// What the configuration store takes from the platform: log lines, the
// folder its record files live in, and the store lock.
#include <cstdint>
#include <functional>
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

// Counts changes of the record stores (a save, a reload, a new data folder),
// so callers may keep what they derived from them until it moves.
uint64_t GetStoreGeneration();
void BumpStoreGeneration();

}  // namespace config

// Writes the bytes as the whole file, replacing it atomically (a temporary
// file in the same folder, synced, then renamed over it).
bool WriteBufferToFile(const std::vector<uint8_t>& bytes, const plib::TString& path);

namespace config {

// Store lock: may be taken again by the thread that holds it.
using StoreMutex = plib::CDualMutex;

}  // namespace config
