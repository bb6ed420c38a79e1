#pragma once
// The updater program and the administrator's entry in its list.
#include <vector>

#include "platform/core/TString.h"

inline constexpr const char* kUpdaterAppName = "WexaFTP Admin";
// The update feed without ".rss".
inline constexpr const char* kUpdateFeedBase = "https://updates.wexaftp.invalid/updates/external/WexaFTPAdmin";

// Where the updater may be installed, in the order they are tried.
std::vector<plib::TString> GetUpdaterProgramCandidates();
// The first candidate that exists; empty when the updater is not installed.
plib::TString FindUpdaterProgram();

// Starts the updater ("/silent" when silent) without waiting for it. False
// when it is not installed or could not be started; a silent start then
// only logs.
bool StartUpdater(bool silent);
