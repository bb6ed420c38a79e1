// The administrator program.
#include "admin/shell/Application.h"
#include "admin/shell/instances/LocalInstancesCategory.h"
#include "admin/shell/instances/LoginPrompts.h"

int main(int argc, char** argv) {
    CStartupHooks hooks;
    hooks.BuildServerCategoryList = [] { return BuildRegisteredServerPages(); };
    hooks.CreateLocalInstancesCategory = []() -> COptionsPagePtr { return std::make_shared<CLocalInstancesCategry>(); };
    hooks.GetAddServerMenuEntries = [] { return GetAddServerMenuEntries(); };
    InstallLoginPrompts();
    CApplication application(argc, argv, hooks);
    return application.Run();
}
