/*
 * Builds the list of resource domains that GetResourceDomains stores and hands out. It runs under
 * that function's build lock, and the list order is also the order in which domains hear of
 * changed settings. The entries are shared pointers, so a copied list refers to the same objects
 * and keeps them alive.
 */
#include "admin_backend/Domains.h"

#include "admin_backend/AccessPointDomain.h"
#include "admin_backend/SftpTunnelDomain.h"
#include "admin_backend/StatusMonitoring.h"
#include "admin_backend/VirtualDirectoryDomain.h"
#include "admin_backend/ServerInstance.h"

namespace ServerInstanceResourceDomain {

DomainList CreateResourceDomains() {
    // Filled locally: if a constructor throws, the stored list stays empty and a later request
    // builds it again.
    DomainList domains;
    domains.push_back(std::make_shared<CUserResourceDomain>());
    domains.push_back(std::make_shared<CAccessPointResourceDomain>());
    domains.push_back(std::make_shared<CSecurityCertificateResourceDomain>());
    domains.push_back(std::make_shared<CVirtualDirectoryResourceDomain>());
    domains.push_back(std::make_shared<CSecuritySettingsResourceDomain>());
    domains.push_back(std::make_shared<CSftpResourceDomain>());
    domains.push_back(std::make_shared<CAclResourceDomain>());
    domains.push_back(std::make_shared<CServerSettingsResourceDomain>());
    domains.push_back(std::make_shared<CUserGroupResourceDomain>());
    domains.push_back(std::make_shared<CStatusMonitoringResourceDomain>());
    return domains;
}

}  // namespace ServerInstanceResourceDomain
