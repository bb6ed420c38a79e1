#pragma once
// Process-wide lists of a server instance: the resource domains, and the
// servers waiting to be released on the main thread.
#include <memory>
#include <vector>

#include "admin_backend/ResourceDomain.h"
#include "platform/core/Sync.h"
#include "server/ftp/IServer.h"

namespace ServerInstanceResourceDomain {

using ServerList = std::vector<std::shared_ptr<Ftp::IServer>>;
using DomainList = std::vector<std::shared_ptr<IResourceDomain>>;

// Servers stopped or removed on a connection thread are parked here, so that
// none is destroyed on one of its own threads.
plib::CGuardedValue<ServerList>& GetPendingReleaseList();
// Main loop: takes the parked servers out under the lock, drops them after.
void DrainPendingReleaseList();

// A copy of the list, built on first use (which starts every configured
// server); empty once released.
DomainList GetResourceDomains();
// At the instance's end: stops the servers and drops the domains for good.
void ReleaseResourceDomains();

// Builds the domains in their fixed order; defined with the domains.
DomainList CreateResourceDomains();

}  // namespace ServerInstanceResourceDomain
