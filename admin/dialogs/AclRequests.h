#pragma once
// The record-list requests of the ACL editors: all ACLs, users or groups of
// a server (failures shown in the error box), and the whole-list update.
#include <functional>
#include <memory>
#include <vector>

#include "admin/connections/RegisteredServer.h"
#include "config/PersistedAcl.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"

using CServerRecordPtr = std::shared_ptr<CRegisteredWexaFtpServer>;

// Each answers whether the status was 200. A status other than 200 and 0
// (0: the login prompt was cancelled, nothing was sent) shows "Error: Could
// not retrieve server info." with the server's text; the list then stays
// empty. ACLs come sorted as the chain walk needs them.
bool GetServerAcls(const CRegisteredWexaFtpServer& server, std::vector<CPersistedAcl>& list, int* status = nullptr);
bool GetServerUsers(const CRegisteredWexaFtpServer& server, std::vector<CPersistedUser>& list);
bool GetServerUserGroups(const CRegisteredWexaFtpServer& server, std::vector<CPersistedUserGroup>& list);

// Runs a request; on the window thread it runs on a worker while the
// window keeps painting (user input waits, the cursor shows it).
void RunRequestOffWindowThread(const std::function<void()>& request);

// Sends the whole list with one PUT of "/security/acl/" (root "Root");
// returns the HTTP status and, unless 200, the error text.
int UpdateAclList(const CRegisteredWexaFtpServer& server, const std::vector<CPersistedAcl>& list,
                  plib::TString& errorText);

// Counts the ACL lists this program stored on a server (by its address): a
// page that read the list at another count shows an older list.
uint64_t GetAclListVersion(const CRegisteredWexaFtpServer& server);
// Moves that count: every store that changed the server's ACLs, also as a
// side effect (a user's home access, a removed user).
void NoteAclListStored(const CRegisteredWexaFtpServer& server);
