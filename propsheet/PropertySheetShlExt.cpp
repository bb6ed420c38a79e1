/*
 * Implements the extension module: exported entry points, a class factory, the extension object
 * and the procedure of its page. A host gets the factory from DllGetClassObject, creates an
 * object, calls Initialize with the selection and then AddPages, which copies the paths into a
 * page description. The page procedure later moves that copy into a CPropertySheetDialog. Objects,
 * pages and server locks share one counter, and DllCanUnloadNow agrees to unloading only when it
 * is zero.
 */
#include "propsheet/PropertySheetShlExt.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <QApplication>
#include <QWidget>

#include "admin/shell/Skins.h"
#include "admin/shell/instances/LoginPrompts.h"
#include "platform/sys/FileUtil.h"
#include "platform/sys/Registry.h"
#include "propsheet/PropSheetCore.h"
#include "propsheet/PropertySheetDialog.h"

using plib::TString;
using namespace wexashell;

namespace propsheet {
// A static inside the function is created on first use, so the counter is ready whichever code
// asks first.
std::atomic<long>& ModuleLockCount() {
    static std::atomic<long> count{0};
    return count;
}
}  // namespace propsheet

namespace {

constexpr int kPageTemplate = 107;
constexpr const char* kPageObjectProperty = "wexashell.pageobject";

// ---- skins --------------------------------------------------------------------

}  // namespace

// Built once, even with several threads calling, and never freed, so the returned reference stays
// valid. The table's entries come first and thus keep their indexes; the two file skins follow
// them.
const std::vector<CExtensionSkin>& GetSkinList() {
    static std::vector<CExtensionSkin>* list = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        list = new std::vector<CExtensionSkin>();
        for (const auto& entry : GetSkinTable()) list->push_back({entry.Name, entry.Install});
        list->push_back({"Aqua", [] { LoadSkinFromFile(TString(u"Aqua.Skin")); }});
        list->push_back({"Black Diamond", [] { LoadSkinFromFile(TString(u"BlackDiamond.Skin")); }});
    });
    return *list;
}

bool LoadSkinFromFile(const TString& fileName) {
    const std::filesystem::path file =
        std::filesystem::path(plib::PathUtils::GetModuleFileName().ToNarrow()).parent_path() / "Skins" / fileName.ToNarrow();
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    // Without a QApplication the text is dropped and the result is still true: it tells that the
    // file was opened.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        app->setStyleSheet(QString::fromUtf8(text.str().c_str()));
    return true;
}

void InitializeUserInterface() {
    for (const auto& skin : GetSkinList())
        if (TString(skin.Name) == TString(u"Office2007 Obsidian")) skin.Install();
}

size_t SelectSkin() {
    const TString name = plib::Registry::ReadString(kAdminSettingsKey, kSelectedSkinValue, "Visual Studio 2005");
    const auto& list = GetSkinList();
    for (size_t i = 0; i < list.size(); ++i) {
        if (name == TString(list[i].Name)) {
            list[i].Install();
            return i;
        }
    }
    // Reached when the stored name matches no entry, for example a look that is no longer in the
    // list.
    list[kDefaultSkin].Install();
    return kDefaultSkin;
}

// ---- the extension object ----------------------------------------------------

CPropertySheetShlExt::CPropertySheetShlExt() { ++propsheet::ModuleLockCount(); }
CPropertySheetShlExt::~CPropertySheetShlExt() { --propsheet::ModuleLockCount(); }

HRESULT CPropertySheetShlExt::QueryInterface(const GUID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // IUnknown is inherited twice, so one base is chosen for it, and the same object always gives
    // the same IUnknown pointer. The casts matter because the caller reads the void pointer as
    // exactly that interface.
    if (iid == IID_IUnknown || iid == IID_IShellExtInit) *object = static_cast<IShellExtInit*>(this);
    else if (iid == IID_IShellPropSheetExt) *object = static_cast<IShellPropSheetExt*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

uint32_t CPropertySheetShlExt::AddRef() { return ++m_references; }

uint32_t CPropertySheetShlExt::Release() {
    // The count is kept in a local because the member is gone after the delete.
    const uint32_t left = --m_references;
    if (left == 0) delete this;
    return left;
}

HRESULT CPropertySheetShlExt::Initialize(const void*, IDataObject* data, void*) {
    InitializeUserInterface();
    // Runs after InitializeUserInterface so that the user's chosen look is installed last.
    SelectSkin();
    std::vector<std::u16string> names;
    // No data or no list gives E_INVALIDARG; a list with nothing but empty names ends in E_FAIL
    // below.
    if (!data || data->GetFileList(names) != S_OK) return E_INVALIDARG;
    // Names are taken whole: a path is never cut to fit.
    for (const auto& name : names)
        if (!name.empty()) m_Paths.emplace_back(name);
    return m_Paths.empty() ? E_FAIL : S_OK;
}

namespace {
// A nonzero lParam means the page still owns its path list. The page procedure sets it to 0 when
// it takes the list, which prevents a second delete here.
uint32_t ReleasePageParameter(uint32_t message, PROPSHEETPAGEW* page) {
    // A page that was never initialised still holds its path list.
    if (message == PSPCB_RELEASE && page && page->lParam) {
        delete reinterpret_cast<std::vector<TString>*>(page->lParam);
        page->lParam = 0;
    }
    return 1;
}
}  // namespace

HRESULT CPropertySheetShlExt::AddPages(LPFNADDPROPSHEETPAGE addPage, intptr_t lParam) {
    PROPSHEETPAGEW description;
    description.dwFlags = PSP_USEICONID | PSP_USETITLE | PSP_USEREFPARENT | PSP_USECALLBACK;
    description.pszTemplate = kPageTemplate;
    description.pszTitle = u"Wexa FTP Server";
    description.pfnDlgProc = &PropertyPageDialogProc;
    // Each page gets its own copy of the paths, so it does not depend on this object's lifetime.
    // Once the page is created, the sheet's copy of the description owns the list, and this local
    // one must not free it.
    description.lParam = reinterpret_cast<intptr_t>(new std::vector<TString>(m_Paths));
    description.pfnCallback = &ReleasePageParameter;
    description.pcRefParent = &propsheet::ModuleLockCount();
    HPROPSHEETPAGE page = CreatePropertySheetPageW(&description);
    if (!page) {
        // No page took the list over, so it is freed by hand.
        ReleasePageParameter(PSPCB_RELEASE, &description);
        return S_OK;
    }
    // If the page is not accepted, destroying it frees the list through the callback and lowers
    // the module count again.
    if (!addPage || !addPage(page, lParam)) DestroyPropertySheetPage(page);
    return S_OK;
}

HRESULT CPropertySheetShlExt::ReplacePage(uint32_t, LPFNADDPROPSHEETPAGE, intptr_t) { return E_NOTIMPL; }

// ---- the page procedure -------------------------------------------------------

intptr_t PropertyPageDialogProc(QWidget* page, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (!page) return 0;
    auto* object = reinterpret_cast<CPropertySheetDialog*>(page->property(kPageObjectProperty).value<qulonglong>());
    // The dialog object is made on the first message, whichever that is. An unset property reads
    // as 0 and so as a null pointer.
    if (!object) {
        object = new CPropertySheetDialog(page);
        page->setProperty(kPageObjectProperty, QVariant::fromValue(reinterpret_cast<qulonglong>(object)));
    }
    if (message == WM_INITDIALOG) {
        auto* description = reinterpret_cast<PROPSHEETPAGEW*>(lParam);
        if (description && description->lParam) {
            auto* list = reinterpret_cast<std::vector<TString>*>(description->lParam);
            object->paths = *list;
            delete list;
            // Clearing this marks the list as taken. It works only if the message carries the
            // sheet's own page description, the one later passed to ReleasePageParameter.
            description->lParam = 0;
        }
        return object->WindowProc(message, wParam, lParam);
    }
    if (message == WM_NOTIFY && lParam) {
        auto* header = reinterpret_cast<NMHDR*>(lParam);
        if (header->code == PSN_APPLY) {
            header->Result = object->OnApply() ? PSNRET_NOERROR : PSNRET_INVALID;
            return 1;
        }
        if (header->code == PSN_SETACTIVE) {
            if (!object->OnSetActive()) {
                // Refused: the sheet stays on the page that was current.
                const intptr_t current = SendToSheet(page, PSM_GETCURRENTPAGEHWND, 0, 0);
                // The sheet is asked in steps: current page window, then its index, then its id,
                // which goes back as the result.
                const intptr_t index = SendToSheet(page, PSM_HWNDTOINDEX, static_cast<uintptr_t>(current), 0);
                header->Result = SendToSheet(page, PSM_INDEXTOID, static_cast<uintptr_t>(index), 0);
                return 1;
            }
            header->Result = 0;
        }
    }
    if (message == WM_DESTROY) {
        // Cleared before the delete, so that no later message finds a pointer to a deleted object.
        page->setProperty(kPageObjectProperty, QVariant());
        delete object;
        return 0;
    }
    return object->WindowProc(message, wParam, lParam);
}

// ---- the module ---------------------------------------------------------------

namespace {

class CClassFactory : public IClassFactory {
public:
    HRESULT QueryInterface(const GUID& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!(iid == IID_IUnknown || iid == IID_IClassFactory)) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return ++m_references; }
    // Cached for the life of the module.
    uint32_t Release() override { return --m_references; }
    HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // No host aggregates this object.
        if (outer) return CLASS_E_NOAGGREGATION;
        // The object starts with one reference. A successful QueryInterface makes it two and
        // Release leaves one for the caller; a failed one leaves one, so Release deletes the
        // object and *object stays null.
        auto* instance = new CPropertySheetShlExt();
        const HRESULT hr = instance->QueryInterface(iid, object);
        instance->Release();
        return hr;
    }
    HRESULT LockServer(bool lock) override {
        if (lock) ++propsheet::ModuleLockCount();
        else --propsheet::ModuleLockCount();
        return S_OK;
    }

private:
    // The first reference belongs to the module, which keeps the factory in g_factory.
    std::atomic<uint32_t> m_references{1};
};

std::mutex g_factoryMutex;
CClassFactory* g_factory = nullptr;

// Looks up the library that contains this very function, so the answer is the extension's folder
// and not that of the running program. Links are resolved; a failed lookup gives an empty string.
std::string ModuleFolder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ModuleFolder), &info) || !info.dli_fname) return std::string();
    std::error_code ec;
    return std::filesystem::weakly_canonical(info.dli_fname, ec).parent_path().string();
}

}  // namespace

// C linkage keeps the plain names, so that a host can look the entry points up by name.
#define WEXA_EXPORT extern "C" __attribute__((visibility("default")))

WEXA_EXPORT HRESULT DllCanUnloadNow() { return propsheet::ModuleLockCount() == 0 ? S_OK : S_FALSE; }

WEXA_EXPORT HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(clsid == CLSID_PropertySheetShlExt)) return CLASS_E_CLASSNOTAVAILABLE;
    // Held while the factory is created, so two threads cannot make two factories or install the
    // prompts twice.
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    if (!g_factory) {
        g_factory = new CClassFactory();
        // The extension asks for logins with the administrator's prompt.
        InstallLoginPrompts();
    }
    return g_factory->QueryInterface(iid, object);
}

// The file-manager entries start the host program beside this library.
WEXA_EXPORT HRESULT DllRegisterServer() {
    std::string error;
    const std::string host = ModuleFolder() + "/WexaFtpPropertySheetHost";
    return propsheet::WriteFileManagerEntries(propsheet::GetXdgDataHome(), host, error) ? S_OK : E_ACCESSDENIED;
}

// The data folder is worked out again from the environment, so it must match the one used when
// registering for the files to be found.
WEXA_EXPORT HRESULT DllUnregisterServer() {
    std::string error;
    return propsheet::RemoveFileManagerEntries(propsheet::GetXdgDataHome(), error) ? S_OK : E_FAIL;
}
