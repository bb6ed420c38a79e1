#pragma once
// The extension object the host creates for a selection: it keeps the full
// paths of the selected items and adds the "Wexa FTP Server" page, whose
// page procedure drives a CPropertySheetDialog.
#include <atomic>
#include <functional>
#include <vector>

#include "platform/core/TString.h"
#include "propsheet/ShellExtAbi.h"

namespace propsheet {
// The module lock count: living objects, server locks and pages.
std::atomic<long>& ModuleLockCount();
}  // namespace propsheet

class CPropertySheetShlExt : public wexashell::IShellExtInit, public wexashell::IShellPropSheetExt {
public:
    CPropertySheetShlExt();
    virtual ~CPropertySheetShlExt();

    wexashell::HRESULT QueryInterface(const wexashell::GUID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    wexashell::HRESULT Initialize(const void* folder, wexashell::IDataObject* data, void* progIdKey) override;
    wexashell::HRESULT AddPages(wexashell::LPFNADDPROPSHEETPAGE addPage, intptr_t lParam) override;
    wexashell::HRESULT ReplacePage(uint32_t, wexashell::LPFNADDPROPSHEETPAGE, intptr_t) override;

    std::vector<plib::TString> m_Paths;

private:
    std::atomic<uint32_t> m_references{1};
};

intptr_t PropertyPageDialogProc(QWidget* page, uint32_t message, uintptr_t wParam, intptr_t lParam);

struct CExtensionSkin {
    const char* Name;
    std::function<void()> Install;
};
// The administrator's nine looks, then two read from skin files.
const std::vector<CExtensionSkin>& GetSkinList();
void InitializeUserInterface();
// Installs the look "SelectedSkin" names (default "Visual Studio 2005");
// returns its index in the list.
size_t SelectSkin();
// A skin file in "Skins" beside the host program, as a style sheet; false
// (and the look stays) when it cannot be read.
bool LoadSkinFromFile(const plib::TString& fileName);
