#pragma once
// The server instances of this machine: the instance list "Instances.xml",
// each instance's folder and administration address, the records the tree
// shows for them, and creating and deleting an instance around the service.
#include <functional>
#include <vector>

#include "admin/connections/RegisteredServer.h"
#include "config/PersistedAccessPoint.h"
#include "platform/core/TString.h"
#include "platform/net/InetAddress.h"

plib::TString GetInstancesXmlPath();
// The folder of "Instances.xml" + the id's folder name, ending in "/".
plib::TString GetInstanceFolder(const plib::TString& serverId);

// The n-th (from 0) access point of type "Administrative" (exact case) in
// the instance's "AccessPoints.xml"; an empty host and port 0 when none.
plib::CInetAddress GetLocalInstanceAdminAddress(const plib::TString& serverId, int n = 0);
// An access point's address, "0.0.0.0" and "::0" read as "localhost".
plib::CInetAddress GetAccessPointConnectAddress(const CPersistedAccessPoint& accessPoint);

// The ids of the list in file order; ids that could lead out of the server
// data folder (IsValidServerId) are logged and left out.
std::vector<plib::TString> ReadLocalInstanceList();
bool WriteLocalInstanceList(const std::vector<plib::TString>& ids);

// "localhost" for the first instance, "localhost#" + position for the others.
plib::TString GetLocalServerName(size_t position);
// One record per listed instance, named by position, with its
// administration address and id.
std::vector<CRegisteredWexaFtpServer> GetLocalServerRecords();

// A new id: the seconds since 1970, raised past every id in use (listed or
// with a folder).
plib::TString AllocateServerId(const std::vector<plib::TString>& listed);

// Waits until every access point of a started instance accepts connections
// or the instance logged why it did not start, at most timeoutMs; the lines
// "<name>: <reason>" of those that did not start, empty when all did.
plib::TString CheckStartedAccessPoints(const plib::TString& serverId, uint32_t timeoutMs);
// How long CreateLocalServer waits for the new access points (15000 ms).
uint32_t& AccessPointStartWait();

struct CInstanceChangeResult {
    bool Done = false;       // the instance was created or deleted
    bool Cancelled = false;  // the wizard was cancelled
    plib::TString ServerId;
    plib::TString Error;     // what failed, for the message to the user
};

// Creates a local server: a new id and folder, the wizard (run while the
// configuration store points at the new folder; true means finished), then
// stop the service, add the id to the list, start the service. On cancel the
// folder is removed when the wizard's run made it. A failure to stop or to
// write the list leaves the id out.
using CWizardRunner = std::function<bool(const plib::TString& serverId)>;
CInstanceChangeResult CreateLocalServer(const CWizardRunner& runWizard);

// Stops the service, takes the id out of the list, removes the instance's
// folder (links are removed, never followed) and starts the service again.
CInstanceChangeResult DeleteLocalServer(const plib::TString& serverId);
