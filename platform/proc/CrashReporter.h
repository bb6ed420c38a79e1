#pragma once
// Fatal-signal reporter: writes a short report (signal, backtrace) into a
// folder and lets the process end. Memory faults are never turned into
// exceptions.
#include <string>

namespace WexaCrash {

// mode 3: report with backtrace; mode 2: the signal line only.
void Install(const std::string& reportFolder, const std::string& logFilePath, int mode);
// The same for another program: its name heads the report and names the file.
void Install(const std::string& reportFolder, const std::string& logFilePath, int mode, const std::string& programName);

}  // namespace WexaCrash
