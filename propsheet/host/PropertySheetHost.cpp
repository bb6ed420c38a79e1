/*
 * Loads a shell extension library with dlopen, gives it a list of paths through COM-style
 * interfaces and shows the pages it offers as tabs of a Qt dialog. Load has to succeed before
 * Open, which initialises the extension object with the selection and then collects its pages
 * through the AddPage callback. After that, tab changes and Apply travel to a page's dialog
 * procedure as WM_NOTIFY messages, while messages in the other direction enter through SheetProc.
 * m_pages pairs each page description with its window until ReleaseExtension tears both down.
 */
#include "propsheet/host/PropertySheetHost.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "platform/sys/FileUtil.h"

using namespace wexashell;

namespace {

// PageId answers this for a tab without an entry in m_pages, so a page that refuses activation
// with 1 sends the user back to the first tab.
constexpr int kGeneralPageId = 1;

// The selection as the extension reads it.
class CFileListDataObject : public IDataObject {
public:
    explicit CFileListDataObject(std::vector<std::u16string> names) : m_names(std::move(names)) {}
    HRESULT QueryInterface(const GUID& iid, void** object) override {
        if (!object) return E_POINTER;
        if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
        *object = this;
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return ++m_references; }
    uint32_t Release() override {
        // The new count is kept in a local because m_references is gone once the object has
        // deleted itself.
        const uint32_t left = --m_references;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetFileList(std::vector<std::u16string>& names) override {
        names = m_names;
        return S_OK;
    }

private:
    std::vector<std::u16string> m_names;
    // The creator holds the first reference. Open gives it back after Initialize, so the object
    // outlives that call only if the extension has added a reference of its own.
    std::atomic<uint32_t> m_references{1};
};

}  // namespace

CPropertySheetHost::CPropertySheetHost(QWidget* parent) : QDialog(parent) {
    // Stores the address of SheetProc as a number on the dialog, so code that holds only the
    // widget can find the procedure without linking to this class.
    setProperty(kSheetProcProperty, QVariant::fromValue(reinterpret_cast<qulonglong>(&CPropertySheetHost::SheetProc)));
    auto* layout = new QVBoxLayout(this);
    m_tabs = new QTabWidget(this);
    layout->addWidget(m_tabs, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
    m_apply = buttons->button(QDialogButtonBox::Apply);
    m_apply->setEnabled(false);
    layout->addWidget(buttons);
    connect(buttons->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, [this] {
        if (Apply()) accept();
    });
    connect(buttons->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, &QDialog::reject);
    connect(m_apply, &QPushButton::clicked, this, [this] { Apply(); });
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) { OnTabChanged(index); });
    resize(520, 600);
}

// The library stays loaded: Qt keeps records (types, styles) that point
// into it for the life of the process.
CPropertySheetHost::~CPropertySheetHost() { ReleaseExtension(); }

std::string CPropertySheetHost::DefaultLibraryPath() {
    return std::filesystem::path(plib::PathUtils::GetModuleFileName().ToNarrow()).parent_path().string() +
           "/libWexaFtpPropertySheet.so";
}

bool CPropertySheetHost::Load(const std::string& libraryPath, std::string& error) {
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_NODELETE
    // keeps the code mapped even after a dlclose.
    m_library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!m_library) {
        // dlerror clears its message when read, so the pointer is fetched once and then tested.
        const char* text = dlerror();
        error = text ? text : ("Could not load " + libraryPath);
        return false;
    }
    m_canUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(m_library, "DllCanUnloadNow"));
    m_getClassObject = reinterpret_cast<PFN_DllGetClassObject>(dlsym(m_library, "DllGetClassObject"));
    m_register = reinterpret_cast<PFN_DllRegisterServer>(dlsym(m_library, "DllRegisterServer"));
    m_unregister = reinterpret_cast<PFN_DllUnregisterServer>(dlsym(m_library, "DllUnregisterServer"));
    if (!m_canUnloadNow || !m_getClassObject || !m_register || !m_unregister) {
        error = libraryPath + " is not the permissions extension";
        return false;
    }
    return true;
}

HRESULT CPropertySheetHost::Register() { return m_register ? m_register() : E_FAIL; }
HRESULT CPropertySheetHost::Unregister() { return m_unregister ? m_unregister() : E_FAIL; }
// With no library loaded nothing needs to stay in memory, hence S_OK here where the two
// registration calls report E_FAIL.
HRESULT CPropertySheetHost::CanUnloadNow() { return m_canUnloadNow ? m_canUnloadNow() : S_OK; }

// Call it once per dialog, after Load: it adds a General tab and stores a new m_extension each
// time. The General tab goes in before the extension is asked for anything, so it is tab 0 and is
// there even when a later step fails.
bool CPropertySheetHost::Open(const std::vector<std::string>& files, std::string& error) {
    if (!m_getClassObject) {
        error = "The extension is not loaded";
        return false;
    }
    // The sheet's own first page, as a file manager's Properties have one.
    auto* general = new QWidget(m_tabs);
    auto* form = new QFormLayout(general);
    auto* list = new QPlainTextEdit(general);
    list->setReadOnly(true);
    std::vector<std::u16string> names;
    for (const auto& f : files) {
        list->appendPlainText(QString::fromStdString(f));
        names.push_back(QString::fromStdString(f).toStdU16String());
    }
    form->addRow(tr("Selected items:"), new QLabel(QString::number(files.size()), general));
    form->addRow(list);
    m_tabs->addTab(general, tr("General"));
    setWindowTitle(files.empty() ? tr("Properties")
                                 : tr("%1 Properties").arg(QFileInfo(QString::fromStdString(files.front())).fileName()));

    IClassFactory* factory = nullptr;
    if (m_getClassObject(CLSID_PropertySheetShlExt, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK ||
        !factory) {
        error = "The extension has no object to create";
        return false;
    }
    const HRESULT created = factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&m_extension));
    // Released before the result is checked, so success and failure both give the factory back
    // exactly once.
    factory->Release();
    if (created != S_OK || !m_extension) {
        error = "The extension object could not be created";
        return false;
    }
    auto* data = new CFileListDataObject(std::move(names));
    const HRESULT initialised = m_extension->Initialize(nullptr, data, nullptr);
    data->Release();
    if (initialised != S_OK) {
        error = "The extension refused the selection";
        return false;
    }
    IShellPropSheetExt* pages = nullptr;
    if (m_extension->QueryInterface(IID_IShellPropSheetExt, reinterpret_cast<void**>(&pages)) != S_OK || !pages) {
        error = "The extension adds no pages";
        return false;
    }
    // AddPage runs inside this call and finds the dialog again through the last argument. The test
    // of m_pages below relies on that.
    pages->AddPages(&CPropertySheetHost::AddPage, reinterpret_cast<intptr_t>(this));
    pages->Release();
    if (m_pages.empty()) {
        error = "The extension added no page";
        return false;
    }
    return true;
}

int CPropertySheetHost::AddPage(HPROPSHEETPAGE page, intptr_t lParam) {
    auto* self = reinterpret_cast<CPropertySheetHost*>(lParam);
    if (!self || !page) return 0;
    auto* window = new QWidget(self->m_tabs);
    // Recorded before WM_INITDIALOG is sent, so PageId already knows the page if its
    // initialisation calls back into SheetProc.
    self->m_pages.push_back({page, window});
    const QString title = (page->dwFlags & PSP_USETITLE) && page->pszTitle
                              ? QString::fromStdU16String(std::u16string(page->pszTitle))
                              : QString();
    // A currentChanged raised by addTab must not reach the page as PSN_SETACTIVE before
    // WM_INITDIALOG.
    self->m_switching = true;
    self->m_tabs->addTab(window, title);
    self->m_switching = false;
    page->pfnDlgProc(window, WM_INITDIALOG, 0, reinterpret_cast<intptr_t>(page));
    return 1;
}

const CPropertySheetHost::CPage* CPropertySheetHost::FindPage(const QWidget* window) const {
    for (const auto& p : m_pages)
        if (p.Window == window) return &p;
    return nullptr;
}

std::vector<QWidget*> CPropertySheetHost::GetPages() const {
    std::vector<QWidget*> out;
    for (const auto& p : m_pages) out.push_back(p.Window);
    return out;
}

// An index out of range gives a null widget, which matches no page and therefore also yields
// kGeneralPageId.
int CPropertySheetHost::PageId(int index) const {
    const CPage* page = FindPage(m_tabs->widget(index));
    return page ? page->Description->pszTemplate : kGeneralPageId;
}

void CPropertySheetHost::OnTabChanged(int index) {
    if (m_switching || index < 0) return;
    const CPage* page = FindPage(m_tabs->widget(index));
    if (page) {
        NMHDR header;
        header.hwndFrom = this;
        header.code = PSN_SETACTIVE;
        page->Description->pfnDlgProc(page->Window, WM_NOTIFY, 0, reinterpret_cast<intptr_t>(&header));
        if (header.Result != 0) {
            // Refused: back to the page the answer names.
            for (int i = 0; i < m_tabs->count(); ++i) {
                if (PageId(i) != header.Result) continue;
                // Example: a page answers 1, tab 0 has that id, and the sheet returns to General.
                // The flag stops this switch from sending a second PSN_SETACTIVE.
                m_switching = true;
                m_tabs->setCurrentIndex(i);
                m_switching = false;
                break;
            }
            return;
        }
    }
    // Moves only after the page has accepted. During the notification, and after a refusal,
    // m_current still names the tab that was left.
    m_current = index;
}

// Pages are asked in the order they were added and the first refusal ends the loop. Pages before
// it have already handled PSN_APPLY by then, and the Apply button keeps its state.
bool CPropertySheetHost::Apply() {
    for (const auto& page : m_pages) {
        NMHDR header;
        header.hwndFrom = this;
        header.code = PSN_APPLY;
        page.Description->pfnDlgProc(page.Window, WM_NOTIFY, 0, reinterpret_cast<intptr_t>(&header));
        if (header.Result == PSNRET_INVALID) return false;
    }
    m_apply->setEnabled(false);
    return true;
}

intptr_t CPropertySheetHost::SheetProc(QWidget* sheet, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    auto* self = qobject_cast<CPropertySheetHost*>(sheet);
    if (!self) return 0;
    switch (message) {
    case PSM_CHANGED: self->m_apply->setEnabled(true); return 1;
    // The three queries chain: current window to index, index to id. With General current they
    // give tab 0 and id 1, a value a page can return to refuse activation. m_current is used
    // because the tab widget has already moved to the new page.
    case PSM_GETCURRENTPAGEHWND: return reinterpret_cast<intptr_t>(self->m_tabs->widget(self->m_current));
    case PSM_HWNDTOINDEX: return self->m_tabs->indexOf(reinterpret_cast<QWidget*>(wParam));
    case PSM_INDEXTOID: return self->PageId(static_cast<int>(wParam));
    default: return 0;
    }
}

void CPropertySheetHost::ReleaseExtension() {
    for (auto& page : m_pages) {
        // The page hears WM_DESTROY while its window and description still exist; the description
        // goes last because the procedure is called through it. Clearing m_pages and m_extension
        // makes a second call, such as the destructor's, do nothing.
        page.Description->pfnDlgProc(page.Window, WM_DESTROY, 0, 0);
        delete page.Window;
        DestroyPropertySheetPage(page.Description);
    }
    m_pages.clear();
    if (m_extension) m_extension->Release();
    m_extension = nullptr;
}
