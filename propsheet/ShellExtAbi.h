#pragma once
// What the permissions extension and its host program share: the four
// exported entry points, the object interfaces they hand out (with the
// reference counting of the extension's object model), and the property
// sheet's page description and messages. Both sides are built from this
// header by the same compiler.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class QWidget;

namespace wexashell {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);

struct GUID {
    uint32_t Data1;
    uint16_t Data2, Data3;
    uint8_t Data4[8];
    bool operator==(const GUID& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

inline constexpr GUID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IShellExtInit{0x000214E8, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IShellPropSheetExt{0x000214E9, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// {CAEEDF69-AC6F-45d1-9719-632951FC0C9B}
inline constexpr GUID CLSID_PropertySheetShlExt{0xCAEEDF69, 0xAC6F, 0x45d1,
                                                {0x97, 0x19, 0x63, 0x29, 0x51, 0xFC, 0x0C, 0x9B}};
inline constexpr const char* kClsidText = "{CAEEDF69-AC6F-45d1-9719-632951FC0C9B}";

class IUnknown {
public:
    virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** object) = 0;
    virtual HRESULT LockServer(bool lock) = 0;

protected:
    ~IClassFactory() = default;
};

// The selection: the dropped-file list of the file manager.
class IDataObject : public IUnknown {
public:
    virtual ~IDataObject() = default;
    // S_OK with the names in selection order; a failure when there is no list.
    virtual HRESULT GetFileList(std::vector<std::u16string>& names) = 0;

};

class IShellExtInit : public IUnknown {
public:
    virtual HRESULT Initialize(const void* folder, IDataObject* data, void* progIdKey) = 0;

protected:
    ~IShellExtInit() = default;
};

struct PROPSHEETPAGEW;
using HPROPSHEETPAGE = PROPSHEETPAGEW*;
using LPFNADDPROPSHEETPAGE = int (*)(HPROPSHEETPAGE page, intptr_t lParam);

class IShellPropSheetExt : public IUnknown {
public:
    virtual HRESULT AddPages(LPFNADDPROPSHEETPAGE addPage, intptr_t lParam) = 0;
    virtual HRESULT ReplacePage(uint32_t pageId, LPFNADDPROPSHEETPAGE replaceWith, intptr_t lParam) = 0;

protected:
    ~IShellPropSheetExt() = default;
};

// ---- property sheet pages -----------------------------------------------------

// The page procedure: the page's window, a message and its two arguments.
using DLGPROC = intptr_t (*)(QWidget* page, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Called with PSPCB_RELEASE when the sheet drops the page.
using LPFNPSPCALLBACK = uint32_t (*)(uint32_t message, PROPSHEETPAGEW* page);

inline constexpr uint32_t PSP_USEICONID = 0x4, PSP_USETITLE = 0x8, PSP_USEREFPARENT = 0x40, PSP_USECALLBACK = 0x80;
inline constexpr uint32_t PSPCB_RELEASE = 1;

struct PROPSHEETPAGEW {
    uint32_t dwSize = sizeof(PROPSHEETPAGEW);
    uint32_t dwFlags = 0;
    int pszTemplate = 0;           // the page's dialog id
    const char* pszIcon = nullptr; // the tab's icon (a Qt resource path)
    const char16_t* pszTitle = nullptr;
    DLGPROC pfnDlgProc = nullptr;
    intptr_t lParam = 0;
    LPFNPSPCALLBACK pfnCallback = nullptr;
    std::atomic<long>* pcRefParent = nullptr;  // counted while the page exists
};

// The sheet's copy of a page description; the reference count goes up.
inline HPROPSHEETPAGE CreatePropertySheetPageW(const PROPSHEETPAGEW* description) {
    if (!description || !description->pfnDlgProc) return nullptr;
    auto* page = new PROPSHEETPAGEW(*description);
    if ((page->dwFlags & PSP_USEREFPARENT) && page->pcRefParent) ++*page->pcRefParent;
    return page;
}
inline bool DestroyPropertySheetPage(HPROPSHEETPAGE page) {
    if (!page) return false;
    if ((page->dwFlags & PSP_USECALLBACK) && page->pfnCallback) page->pfnCallback(PSPCB_RELEASE, page);
    if ((page->dwFlags & PSP_USEREFPARENT) && page->pcRefParent) --*page->pcRefParent;
    delete page;
    return true;
}

// Messages to a page.
inline constexpr uint32_t WM_DESTROY = 0x0002, WM_NOTIFY = 0x004E, WM_INITDIALOG = 0x0110;
// Messages from a page to its sheet.
inline constexpr uint32_t PSM_CHANGED = 0x468, PSM_GETCURRENTPAGEHWND = 0x476, PSM_HWNDTOINDEX = 0x481,
                          PSM_INDEXTOID = 0x486;
inline constexpr int PSN_SETACTIVE = -200, PSN_APPLY = -202;
inline constexpr intptr_t PSNRET_NOERROR = 0, PSNRET_INVALID = 1;

// WM_NOTIFY's lParam; the page answers in Result (the dialog's message result).
struct NMHDR {
    QWidget* hwndFrom = nullptr;
    uintptr_t idFrom = 0;
    int code = 0;
    intptr_t Result = 0;
};

// A sheet window procedure, kept by the sheet's widget in this property, so
// that a page reaches its sheet as a message target.
inline constexpr const char* kSheetProcProperty = "wexashell.sheetproc";
using SHEETPROC = intptr_t (*)(QWidget* sheet, uint32_t message, uintptr_t wParam, intptr_t lParam);

// ---- exports ------------------------------------------------------------------

using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllGetClassObject = HRESULT (*)(const GUID& clsid, const GUID& iid, void** object);
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();

}  // namespace wexashell
