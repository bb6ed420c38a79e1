#include "admin_backend/ServerInstance.h"

#include <mutex>

#include "admin_backend/AccessPointDomain.h"

namespace ServerInstanceResourceDomain {

plib::CGuardedValue<ServerList>& GetPendingReleaseList() {
    // Never destroyed: a domain that a connection handler still holds at the
    // process's exit drains it during the static destruction.
    static auto* list = new plib::CGuardedValue<ServerList>();
    return *list;
}

void DrainPendingReleaseList() {
    ServerList local;
    {
        plib::CWriteLocalLock<ServerList> lock(GetPendingReleaseList());
        local.swap(*lock);
    }
    local.clear();
}

namespace {
DomainList& DomainStorage() {
    static DomainList domains;
    return domains;
}
// Set once the instance has released its domains: they are not built again
// for a request that comes late.
bool g_released = false;  // under BuildLock()

// Servers started while the list is built may already take connections:
// their handlers wait for the list instead of building a second one.
std::recursive_mutex& BuildLock() {
    static std::recursive_mutex lock;
    return lock;
}
thread_local bool t_building = false;
}  // namespace

DomainList GetResourceDomains() {
    std::lock_guard<std::recursive_mutex> lock(BuildLock());
    DomainList& domains = DomainStorage();
    if (domains.empty() && !t_building && !g_released) {
        t_building = true;
        try {
            domains = CreateResourceDomains();
        } catch (...) {
            t_building = false;
            throw;
        }
        t_building = false;
    }
    return domains;
}

void ReleaseResourceDomains() {
    DomainList local;
    {
        std::lock_guard<std::recursive_mutex> lock(BuildLock());
        g_released = true;
        local.swap(DomainStorage());
    }
    // The servers end here, on the releasing thread: a request of the
    // administration server may still hold the domains, and would otherwise
    // free that server on the server's own thread when it lets them go.
    for (auto& d : local)
        if (auto accessPoints = std::dynamic_pointer_cast<CAccessPointResourceDomain>(d)) accessPoints->ReleaseServers();
    for (auto& d : local) d.reset();
}

}  // namespace ServerInstanceResourceDomain
