/*
 * Keeps each page's form and its place in a process-wide set of pages that were ever given one,
 * and builds the categories that group pages. A category gets its children from a provider
 * callback, and its menu from its own entries plus one borrowed from the page used for adding. The
 * set has no lock, so pages with forms must be created and destroyed on one thread.
 */
#include "admin/shell/OptionsPage.h"

#include <mutex>

#include "admin/shell/ChildListForm.h"
#include "admin/shell/ShellText.h"
#include "platform/core/Logger.h"

namespace {
std::unordered_set<IOptionsPage*>& GivenWindows() {
    // Never deleted, so a page destroyed during static destruction can still erase itself.
    static auto* pages = new std::unordered_set<IOptionsPage*>();
    return *pages;
}
}  // namespace

IOptionsPage::~IOptionsPage() {
    delete m_window.data();
    // A page never shown may end on another thread: it is not in the set.
    if (m_givenWindow) GivenWindows().erase(this);
}

void IOptionsPage::SetPageWindow(QWidget* form) {
    // Without this return, passing the current form again would delete it and then store the
    // dangling pointer.
    if (m_window.data() == form) return;
    delete m_window.data();
    m_window = form;
    // A null form drops the window but leaves the page in the set until its destructor.
    if (form && !m_givenWindow) {
        m_givenWindow = true;
        GivenWindows().insert(this);
    }
}

const std::unordered_set<IOptionsPage*>& IOptionsPage::PagesGivenWindows() { return GivenWindows(); }

COptionsCategory::COptionsCategory(const plib::TString& name, ChildrenProviderFunction childrenProvider, int image,
                                   CMenuEntryList menuEntries)
    : Name(name), ChildrenProvider(std::move(childrenProvider)), Image(image), MenuEntries(std::move(menuEntries)) {}

void COptionsCategory::SetPageForAdding(const COptionsPagePtr& self, const COptionsPagePtr& page) {
    // The new page's Parent is taken from self, so self must point to this very category;
    // otherwise nothing changes.
    if (self.get() != static_cast<IOptionsPage*>(this)) {
        plib::CLogger::GetInstance()->Log(plib::kLogAssertion, "COptionsCategory::SetPageForAdding This.get() == this");
        return;
    }
    PageForAdding = page;
    if (page) page->Parent = self;
}

void COptionsCategory::CreatePageWindow() { SetPageWindow(new CChildListForm()); }

bool COptionsCategory::LoadChildren(COptionsPageList& out) {
    // On failure Children keeps its former list, though out may already be partly filled.
    if (!ChildrenProvider || !ChildrenProvider(out)) return false;
    Children = out;
    return true;
}

CMenuEntryList COptionsCategory::GetContextMenuEntries() {
    CMenuEntryList entries = MenuEntries;
    if (PageForAdding) {
        const CMenuEntryList adding = PageForAdding->GetContextMenuEntries();
        // Only the first entry is borrowed. With 2 own entries it lands at index 2 and Refresh at
        // 3, giving command ids 102 and 103.
        if (!adding.empty()) entries.push_back(adding.front());
        // Without RefreshChildren the entry still appears, with an empty handler.
        entries.emplace_back(FromQString(shelltext::Translate("Refresh")),
                             FromQString(shelltext::Translate("Refresh this resource category")),
                             RefreshChildren ? std::function<void()>(RefreshChildren) : std::function<void()>());
    }
    return entries;
}

std::function<void(const COptionsPageWeak&, const COptionsPagePtr&)>& GetAddChildPageFunction() {
    // Starts empty; calling it before a function is assigned throws std::bad_function_call.
    static std::function<void(const COptionsPageWeak&, const COptionsPagePtr&)> function;
    return function;
}

COptionsPageList& GetCategoryList() {
    static COptionsPageList* list = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { list = new COptionsPageList(); });
    return *list;
}
