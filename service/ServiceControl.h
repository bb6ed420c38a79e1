#pragma once
// Starting, stopping and querying the service that runs the server instances.
// The service counts as running while its "WexaFtpService" lock is held. Start
// and stop go through systemctl where systemd runs the installed unit, and
// otherwise start the service program detached and stop it by SIGTERM to the
// pid it records beside its lock. Every call says why it failed.
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "platform/core/TString.h"

namespace servicecontrol {

enum class Backend { Automatic, Systemd, Direct };

// Automatic: systemd when it runs this machine and the unit is installed in
// the system's own unit folder, else direct.
void SetBackend(Backend backend);
Backend GetEffectiveBackend();

// The systemctl program (default "systemctl", found on PATH).
void SetSystemctlCommand(const plib::TString& program);
// The service program the direct back end starts (default: WexaFtpService
// beside the running program).
void SetServiceProgram(const plib::TString& path);
plib::TString GetServiceProgram();
// How long start waits for the lock and stop for the service to end.
void SetTimeouts(uint32_t startMs, uint32_t stopMs);

// The file beside the lock in which the service records its pid.
plib::TString GetServicePidFilePath();
// Written by the service once it holds its lock; removed when it lets go.
bool WriteServicePidFile();
void RemoveServicePidFile();

// True while some process holds the service lock.
bool IsServiceRunning();
// The state as a status query gives it: false, with the reason, when the
// service is not installed here (no unit for systemd to run, no service
// program for the direct back end) or its lock cannot be examined.
bool QueryServiceRunning(bool& running, plib::TString& error);

// Starts the service and waits until it holds its lock. A running service
// counts as started. False with the reason in error.
bool StartService(plib::TString& error);
// Stops the service and waits until its process has ended (so its instances
// are down). A service that does not run counts as stopped.
bool StopService(plib::TString& error);

// True when a changed instance list is taken up by RestartInPlace: the
// direct back end with the service running (detached, or from a terminal).
bool CanRestartInPlace();
// Asks the running service to stop its instances and start those of its
// list again, in its own process, and waits until it has. False with the
// reason in error.
bool RestartInPlace(plib::TString& error);

}  // namespace servicecontrol
