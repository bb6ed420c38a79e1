#pragma once
// The administrator's own resources: the translation catalogues (text
// resources 119, 168 and 174) and the string table entries the kit uses.
// Registered once, on first use.
void EnsureAdminResources();
