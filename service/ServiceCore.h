#pragma once
// Routines shared by the service program and the administrator: the instance
// list, the server program, the updater's registration list and the systemd
// unit of the service.
#include <cstdint>
#include <vector>

#include "platform/core/Sync.h"
#include "platform/core/TString.h"

// ---- instance list ("Instances.xml") -----------------------------------------

// The server data folder's "Instances.xml".
plib::TString GetInstancesFilePath();

// Loads the list file and reads one id per node the XPath selects under the
// root ("./*": every child element): the text of its "ID" child, or, without
// one, the element's own text, trimmed of blanks. False, with the list left as
// it was, when the document has no root element (missing or unreadable file).
bool ReadIdListFile(const plib::TString& path, const plib::TString& itemXPath, std::vector<plib::TString>& ids);
// Writes root "Root" with one "Item" per id, each holding an "ID" element.
bool WriteIdListFile(const plib::TString& path, const std::vector<plib::TString>& ids);

// A server id of the accepted form: 1 to 64 of the characters A-Z a-z 0-9
// '_' '.' ':' '-', starting with a digit 1-9, without "..". Anything else
// the server program refuses, or could lead out of the server data folder.
bool IsValidServerId(const plib::TString& id);

// ---- server program and instance events ---------------------------------------

// The folder of the running program's file, ending in "/".
plib::TString GetProgramFolder();
// The full path of the running program's file.
plib::TString GetProgramPath();
// The server program beside the running program ("WexaFtpServer").
plib::TString GetServerProgramCommand();
// Argument array of an instance: the server program and the id alone.
std::vector<plib::TString> GetServerProgramArguments(const plib::TString& serverId);

// "WexaFtpInstanceShutdown-" + id, manual reset; opened when it exists.
plib::CEvent OpenInstanceShutdownEvent(const plib::TString& serverId);
extern const char* const kServiceLockName;  // "WexaFtpService"
// The server program beside the running program, or a running service.
bool IsLocalServerPresent();

// ---- updater registration list -------------------------------------------------

// The updater's list: the common application-data folder + "/WexaUpdater/Config.xml".
plib::TString GetUpdaterConfigPath();

struct CNovamendConfigEntry {
    plib::TString AppName;  // the key, compared without regard to case
    plib::TString ExeName;
    plib::TString RSSUrl;

    virtual ~CNovamendConfigEntry() = default;
    bool operator==(const CNovamendConfigEntry&) const = default;

    // The list, read at most once per path in a process. A missing file is
    // created empty (with its folders); an unreadable one gives no entries.
    static std::vector<CNovamendConfigEntry> LoadAll();
    // Adds the entry or replaces the one with an equal key (oldName empty:
    // the entry's own AppName), then rewrites the file.
    static bool Save(const CNovamendConfigEntry& entry, const plib::TString& oldName = plib::TString());
    // Removes the entry of that key and rewrites the file; false, and nothing
    // written, when there is none.
    static bool Remove(const plib::TString& name);
    // Writes the list and makes it the cache once the file is written.
    static bool SaveAll(const std::vector<CNovamendConfigEntry>& entries);
};

// Adds or updates (an argument "/install") or removes (an argument
// "/uninstall") the running program's entry; true when it did either. The
// entry's RSSUrl is feedBase + ".rss".
bool RegisterWithUpdater(const plib::TString& appName, const plib::TString& feedBase,
                         const std::vector<plib::TString>& arguments);

// ---- systemd unit ----------------------------------------------------------

extern const char* const kServiceName;         // "WexaFtpService"
extern const char* const kServiceDisplayName;  // "Wexa FTP Service"
extern const char* const kServiceDescription;  // "Runs an FTP server"

// $WEXAFTP_SYSTEMD_DIR, else /etc/systemd/system.
plib::TString GetSystemdUnitFolder();
bool IsSystemdUnitFolderOverridden();
plib::TString GetSystemdUnitPath();  // folder + "/WexaFtpService.service"
// Whether systemd runs this machine (/run/systemd/system exists).
bool IsSystemdRunning();
// The unit text for a program path; empty when the path cannot be written
// into a unit (not absolute, or a line break in it).
std::string BuildSystemdUnit(const plib::TString& programPath);

// ---- logrotate rule ----------------------------------------------------------

// $WEXAFTP_LOGROTATE_DIR, else /etc/logrotate.d.
plib::TString GetLogrotateFolder();
plib::TString GetLogrotateRulePath();  // folder + "/WexaFtpService"
// The rule that rotates every instance's WexaFtpServer.log under the server
// data folder and then sends SIGHUP to the service (its process id in
// pidFile), which passes it on to its instances; empty when a path cannot be
// written into the rule (not absolute, or a quote, backslash, dollar,
// backquote or line break in it).
std::string BuildLogrotateRule(const plib::TString& serverDataFolder, const plib::TString& pidFile);
