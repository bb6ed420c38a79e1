#pragma once
// The file browser's servers with their settings and bookmarks, kept in
// "WexaFtpClientServers.xml" in the program's data folder. Every call loads
// or writes the file afresh; names compare exactly.
//
// A password is written (enciphered) only for an entry whose password the
// user asked to remember; the file is mode 0600 in a folder of mode 0700.
#include <vector>

#include "client/ClientEx.h"

namespace browser {

plib::TString GetClientServersFile();

void LoadClientServers(std::vector<Ftp::CConnectionInfo>& list);
// Writes the whole list; entries with an empty password carry none.
bool SaveClientServers(const std::vector<Ftp::CConnectionInfo>& list);
// The record gets the name and, when listed, the whole entry.
bool FindClientServer(const plib::TString& name, Ftp::CConnectionInfo& record);
// Adds or replaces the entry named oldName; false on a name clash or a
// failed write. Without rememberPassword the entry keeps no password.
bool SaveClientServer(const Ftp::CConnectionInfo& record, const plib::TString& oldName, bool rememberPassword);

}  // namespace browser
