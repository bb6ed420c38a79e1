#include "admin_backend/ServerInstance.h"

namespace ServerInstanceResourceDomain {

plib::CGuardedValue<ServerList>& GetPendingReleaseList() {
    static plib::CGuardedValue<ServerList> list;  // thread-safe static initialisation
    return list;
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
}  // namespace

DomainList& GetResourceDomains() {
    DomainList& domains = DomainStorage();
    if (domains.empty()) domains = CreateResourceDomains();
    return domains;
}

void ReleaseResourceDomains() {
    DomainList local;
    local.swap(DomainStorage());
    for (auto& d : local) d.reset();
}

}  // namespace ServerInstanceResourceDomain
