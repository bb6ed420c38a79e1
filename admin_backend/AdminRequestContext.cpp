/*
 * Keeps the administrator's name per thread; each scope saves the name it replaces and its
 * destructor restores it, so scopes may nest.
 */
#include "admin_backend/AdminRequestContext.h"

namespace AdminRequestContext {

namespace {
thread_local plib::TString t_administrator;
}

CAdministratorScope::CAdministratorScope(const plib::TString& userName) : m_previous(t_administrator) {
    t_administrator = userName;
}

CAdministratorScope::~CAdministratorScope() { t_administrator = m_previous; }

plib::TString GetAdministratorName() { return t_administrator; }

}  // namespace AdminRequestContext
