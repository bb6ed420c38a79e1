#pragma once
// The remote servers the user registered, with the credentials to use for
// them ("RegisteredWexaFtpServers.xml" in the administrator's data folder),
// the login cache, and the credentials lookup of the administration requests.
#include <functional>
#include <map>
#include <vector>

#include "admin/connections/HttpClient.h"
#include "config/PersistedObject.h"
#include "platform/core/TString.h"
#include "platform/net/InetAddress.h"
#include "platform/sys/Xml.h"

struct CRegisteredWexaFtpServer : public CBasePersistedObject<CRegisteredWexaFtpServer> {
    plib::TString Name;
    plib::TString UserName;
    plib::TString Password;  // clear text in memory only
    plib::CInetAddress Address;
    plib::TString ServerId;

    static const char* TypeName() { return "CRegisteredWexaFtpServer"; }
    static const char* FileName() { return "RegisteredWexaFtpServers.xml"; }
    static const char* ItemWord() { return "registered server"; }
    const plib::TString& Key() const { return Name; }
    void SetKey(const plib::TString& key) { Name = key; }

    // "Name", "UserName", then the password: written only as "EncPassword";
    // read from "Password", and from "EncPassword" when that gave nothing.
    void Serialize(CXmlArchive& ar);

    using CLoginCache = std::map<plib::CInetAddress, CRegisteredWexaFtpServer, CInetAddressLess>;
    // The process-wide login cache, guarded by its own lock.
    static plib::CGuardedValue<CLoginCache>& GetLoginCache();
    // The connection address: Address, or the host and port of Name when
    // Address has port 0; a host "0.0.0.0" or "::0" becomes "localhost".
    static plib::CInetAddress GetCacheKey(const CRegisteredWexaFtpServer& server);
    static bool IsLocal(const CRegisteredWexaFtpServer& server) { return !server.ServerId.IsEmpty(); }

    // The file holds remembered passwords: it is written mode 0600 in a
    // folder of mode 0700.
    static bool WriteShared(std::vector<Ptr> list);
};

// The password and user name of a connection's login-cache entry; an entry
// is made, empty, when there is none.
plib::TString GetCachedPassword(const CRegisteredWexaFtpServer& server);
plib::TString GetCachedUserName(const CRegisteredWexaFtpServer& server);

// Renames a saved record, replacing any record of the new name; false when
// no record has the old name.
bool RenameRegisteredServer(const plib::TString& oldName, const plib::TString& newName);

// Writes or reads a list of records, one child element of the name each.
void SerializeRegisteredServers(CXmlArchive& ar, const plib::TString& elementName,
                                std::vector<CRegisteredWexaFtpServer>& list);
// Creates the root in the empty document and writes the list under it.
void WriteRegisteredServers(plib::CXmlDocument& doc, std::vector<CRegisteredWexaFtpServer>& list,
                            const plib::TString& rootName, const plib::TString& elementName);
// False, with the list untouched, when the file has no root element.
bool ReadRegisteredServers(const plib::TString& path, const plib::TString& elementName,
                           std::vector<CRegisteredWexaFtpServer>& list);

// The message the next credentials prompt shows; emptied once shown.
plib::TString& GetSharedLoginText();

// Asks the user for the credentials of a server (the authentication dialog
// of the window program). The record comes filled with what is known; the
// prompt edits it and sets rememberPassword. False means cancelled.
using CredentialsPrompt =
    std::function<bool(CRegisteredWexaFtpServer& record, const plib::TString& message, bool& rememberPassword)>;
void SetCredentialsPrompt(CredentialsPrompt prompt);

// The record whose user name and password serve an administration address:
// the login cache first, else the stored record of that name and the
// prompt. Cancelled: a record with an empty user name.
CRegisteredWexaFtpServer GetServerCredentials(const plib::CInetAddress& address);
inline CRegisteredWexaFtpServer GetServerLogin(const plib::CInetAddress& address) {
    return GetServerCredentials(address);
}

// The data folder of the configuration records: the administrator's own, or,
// while a new local instance is being set up, that instance's folder.
void UseAdministratorDataFolder();
void UseNewInstanceDataFolder(const plib::TString& serverId);
