#pragma once
// The per-program data folder.
//
//   server program  $WEXAFTP_COMMON_APPDATA (else /var/lib) /WexaFtp/Server/<server id>/
//   service         .../WexaFtp/Server/
//   client, updater $WEXAFTP_USER_APPDATA (else $XDG_DATA_HOME, ~/.local/share) /WexaFtp/Client/
//   administrator   .../WexaFtp/Admin/
//   "test"          ./
// The server id has every ":" turned into "-".
#include "platform/core/TString.h"

namespace WexaFtpMisc {

// Program ids searched for in the lower-cased program name, in this order.
plib::TString GetServerProgramId();   // "wexaftpserver"
plib::TString GetServiceProgramId();  // "wexaftpservice"
plib::TString GetClientProgramId();   // "client"
plib::TString GetAdminProgramId();    // "admin"
plib::TString GetUpdaterProgramId();  // "novamend"

// Process-wide overrides (empty: none). Created once under the global
// critical section; reading and assigning them takes no lock.
plib::TString& DataFolderProgramName();
plib::TString& DataFolderServerId();

// The data folder of a program (empty name: the running program), ending in
// one "/". The first call in the process creates its folder with all missing
// parents. A name that matches no program gives the empty text (paths built
// on it stay relative to the current folder).
plib::TString GetDataFolder(const plib::TString& programName = plib::TString());
// With an explicit server id for the server program (empty: as above).
plib::TString GetDataFolder(const plib::TString& programName, const plib::TString& serverId);

// The server data folder, with "/" at the end; and the folder of one instance.
plib::TString GetServerDataFolder();
plib::TString GetInstanceFolderName(const plib::TString& serverId);  // ":" -> "-"

}  // namespace WexaFtpMisc

using WexaFtpMisc::DataFolderProgramName;
using WexaFtpMisc::DataFolderServerId;
