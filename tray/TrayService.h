#pragma once
// The tray program's requests to the service, through the service-control
// interface. Each says why it failed.
#include "platform/core/TString.h"

namespace tray {

// The one service the tray program knows.
plib::TString GetServiceName();  // "WexaFtpService"

// True when the state could be read; running then tells it.
bool QueryServiceStatus(const plib::TString& name, bool& running, plib::TString& error);
// Asks for the start; true when the service reads as running afterwards.
bool StartServiceAndCheckRunning(const plib::TString& name, plib::TString& error);
// Asks for the stop; true when the service reads as anything but running.
bool StopServiceAndCheckNotRunning(const plib::TString& name, plib::TString& error);

// The administrator beside the running program.
plib::TString GetAdministratorProgramPath();
// Starts it detached with no arguments; false with the system's text.
bool StartAdministrator(const plib::TString& program, plib::TString& error);

}  // namespace tray
