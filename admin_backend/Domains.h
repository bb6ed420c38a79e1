#pragma once
// The record domains of the instance.
#include "admin_backend/CertificateDomain.h"
#include "admin_backend/SettingsDomain.h"
#include "admin_backend/UserDomain.h"
