/*
 * Looks for the updater at fixed paths and launches it as a detached process that outlives the
 * caller.
 */
#include "admin/shell/Updater.h"

#include <unistd.h>

#include <QProcess>
#include <QStringList>

#include "admin/shell/OptionsPage.h"
#include "platform/core/Logger.h"

std::vector<plib::TString> GetUpdaterProgramCandidates() {
    return {plib::TString("/usr/lib/WexaUpdater/Novamend"), plib::TString("/usr/local/lib/WexaUpdater/Novamend")};
}

plib::TString FindUpdaterProgram() {
    for (const plib::TString& path : GetUpdaterProgramCandidates()) {
        // X_OK tests the right to execute, so a file without it is passed over for the next
        // candidate.
        if (access(path.ToNarrow().c_str(), X_OK) == 0) return path;
    }
    return plib::TString();
}

bool StartUpdater(bool silent) {
    const plib::TString program = FindUpdaterProgram();
    if (program.IsEmpty()) {
        plib::Log(plib::kLogDebug, plib::TString("The updater is not installed; no check for updates"));
        return false;
    }
    QStringList arguments;
    if (silent) arguments << QStringLiteral("/silent");
    // True means only that the process was launched; how it ends is not seen here.
    if (!QProcess::startDetached(ToQString(program), arguments)) {
        plib::Log(plib::kLogError, plib::TString("Could not start the updater ") + program);
        return false;
    }
    return true;
}
