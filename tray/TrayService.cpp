/*
 * Carries out the tray's requests by reading the state, sending the request and reading the state
 * again, so that success means the state that was read and not the answer to the request. Errors
 * travel back as text through the last parameter. Starting the administrator does not involve the
 * service: it launches a detached process.
 */
#include "tray/TrayService.h"

#include <unistd.h>

#include <cerrno>

#include <QProcess>
#include <QString>
#include <QStringList>

#include "platform/core/WinError.h"
#include "service/ServiceControl.h"
#include "service/ServiceCore.h"

namespace tray {

using plib::TString;

namespace {

bool KnownService(const TString& name, TString& error) {
    if (name == TString(kServiceName)) return true;
    error = TString("No service of the name ") + name;
    return false;
}

// The status after a request; a request's own failure explains a wrong state
// better than the query does.
bool StateAfterRequest(bool wantRunning, const TString& requestError, TString& error) {
    bool running = false;
    if (!servicecontrol::QueryServiceRunning(running, error)) return false;
    if (running == wantRunning) {
        error = TString();
        return true;
    }
    // The request's own error comes first: a start that failed with a text gives that text, one
    // without gives "The service does not run".
    error = !requestError.IsEmpty() ? requestError
            : wantRunning           ? TString("The service does not run")
                                    : TString("The service still runs");
    return false;
}

}  // namespace

TString GetServiceName() { return TString(kServiceName); }

bool QueryServiceStatus(const TString& name, bool& running, TString& error) {
    running = false;
    if (!KnownService(name, error)) return false;
    return servicecontrol::QueryServiceRunning(running, error);
}

bool StartServiceAndCheckRunning(const TString& name, TString& error) {
    bool running = false;
    // An unknown name or an unreadable state ends here, before any request is sent.
    if (!QueryServiceStatus(name, running, error)) return false;
    TString requestError;
    servicecontrol::StartService(requestError);
    return StateAfterRequest(true, requestError, error);
}

bool StopServiceAndCheckNotRunning(const TString& name, TString& error) {
    bool running = false;
    if (!QueryServiceStatus(name, running, error)) return false;
    TString requestError;
    servicecontrol::StopService(requestError);
    return StateAfterRequest(false, requestError, error);
}

TString GetAdministratorProgramPath() { return GetProgramFolder() + TString("WexaFtpAdmin"); }

bool StartAdministrator(const TString& program, TString& error) {
    const std::string path = program.ToNarrow();
    // Checked beforehand so that a missing or non-executable program yields the system's error
    // text; errno must be read before another call changes it.
    if (::access(path.c_str(), X_OK) != 0) {
        error = plib::WinErrorMessage(plib::ErrnoToWinError(errno));
        return false;
    }
    QProcess process;
    process.setProgram(QString::fromStdString(path));
    process.setArguments(QStringList());
    if (!process.startDetached()) {
        error = TString::FromUtf8(process.errorString().toStdString());
        return false;
    }
    return true;
}

}  // namespace tray
