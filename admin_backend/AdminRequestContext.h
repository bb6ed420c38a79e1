#pragma once
// The administrator whose request the calling thread is serving, for domains
// that act in that administrator's name after the request.
#include "platform/core/TString.h"

namespace AdminRequestContext {

class CAdministratorScope {
public:
    explicit CAdministratorScope(const plib::TString& userName);
    ~CAdministratorScope();
    CAdministratorScope(const CAdministratorScope&) = delete;
    CAdministratorScope& operator=(const CAdministratorScope&) = delete;

private:
    plib::TString m_previous;
};

// Empty outside an authenticated administration request.
plib::TString GetAdministratorName();

}  // namespace AdminRequestContext
