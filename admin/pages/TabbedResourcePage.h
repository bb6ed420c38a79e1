#pragma once
// A resource page shown on tabs: every tab is a complete resource page of
// the same record type editing its own part of the record. The tabbed page
// alone talks to the server (one GET per refresh, one PUT per save) and
// fans every other operation out to its tabs in tab order.
#include <functional>
#include <memory>
#include <vector>

#include <QPointer>
#include <QTabWidget>
#include <QVBoxLayout>

#include "admin/pages/ResourcePage.h"
#include "admin/shell/kit/ProfUISDlg.h"

// The tab strip: reports every change of the selection with the old and the
// new index; a change is always allowed.
class CExtTabWnd2 : public QTabWidget {
public:
    explicit CExtTabWnd2(QWidget* parent = nullptr) : QTabWidget(parent) {
        QObject::connect(this, &QTabWidget::currentChanged, this, [this](int index) {
            const int old = m_current;
            m_current = index;
            if (OnSelectionChange) OnSelectionChange(old, index);
        });
    }
    ~CExtTabWnd2() override { OnSelectionChange = nullptr; }

    std::function<void(int oldIndex, int newIndex)> OnSelectionChange;

private:
    int m_current = -1;
};

// The tab last selected on any tabbed page of the record type.
template <class T>
int& LastSelectedTab() {
    static int* index = [] {
        plib::CSyncLock lock(plib::GetGlobalCriticalSection());
        return new int(0);
    }();
    return *index;
}

template <class T>
class CTabbedResourcePage : public CWexaFtpAdminResourcePage<T> {
public:
    using CBase = CWexaFtpAdminResourcePage<T>;
    using CSubPagePtr = std::shared_ptr<CBase>;
    enum { kDialogId = 167, kTabWnd = 1072 };

    CTabbedResourcePage(CServerEntry server, const T& record) : CBase(std::move(server), record) {}
    CTabbedResourcePage(CServerEntry server, T&& record, CListedRecord listed)
        : CBase(std::move(server), std::move(record), listed) {}

    ~CTabbedResourcePage() override {
        // The strip must not report the tabs that go with the sub-pages.
        if (m_TabWnd) m_TabWnd->OnSelectionChange = nullptr;
        m_SubPages.clear();
    }

    void AddSubPage(const CSubPagePtr& page) {
        if (!page) return;
        EnsureSubPages();
        m_SubPages.push_back(page);
        if (this->HasPageWindow()) AddPageToGui(page);
    }

    void CreatePageWindow() override {
        EnsureSubPages();
        auto* form = new ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(kDialogId, nullptr);
        auto* layout = new QVBoxLayout(form);
        auto* tabs = new CExtTabWnd2(form);
        plib::SetControlId(tabs, kTabWnd);
        layout->addWidget(tabs);
        m_TabWnd = tabs;
        this->SetPageWindow(form);
        // A record fetched before the window existed (the server node's
        // expansion) is shown without asking again.
        if (!this->m_HasInitialData && this->m_HasServerRecord && !this->WorkingCopy().Name.IsEmpty())
            this->m_HasInitialData = true;
        for (const auto& page : m_SubPages) AddPageToGui(page);
        m_TabWnd->OnSelectionChange = [this](int oldIndex, int newIndex) { OnTabChange(oldIndex, newIndex); };
    }

    void AddPageToGui(const CSubPagePtr& page) {
        if (!this->HasPageWindow() || !m_TabWnd) {
            resourcepage::LogAssertion(TabbedName(u"AddPageToGui"), "IsWindow(*this)");
            return;
        }
        // The sub-page acts on this page's tree node.
        page->AddSibling = this->AddSibling;
        page->AddChild = this->AddChild;
        page->SetTreeText = this->SetTreeText;
        page->RefreshChildren = this->RefreshChildren;
        page->InvalidateAll = this->InvalidateAll;
        page->RemoveFromTree = this->RemoveFromTree;
        page->Parent = this->Parent;
        page->CreatePageWindow();
        QWidget* window = page->GetPageWindow();
        if (!window) return;
        m_TabWnd->addTab(window, resourcepage::TabIcon(page->GetImage()), ToQString(page->GetName()));
    }

    void OnTabChange(int OldIndex, int NewIndex) {
        if (static_cast<unsigned>(NewIndex) >= m_SubPages.size()) {
            resourcepage::LogAssertion(TabbedName(u"OnTabChange"), "(unsigned)NewIndex < m_SubPages.size()");
            return;
        }
        if (static_cast<unsigned>(OldIndex) < m_SubPages.size()) {
            if (QWidget* old = m_SubPages[static_cast<size_t>(OldIndex)]->GetPageWindow()) old->hide();
        }
        CBase& page = *m_SubPages[static_cast<size_t>(NewIndex)];
        if (page.ReloadPending && page.Refresh()) page.ReloadPending = false;
        LastSelectedTab<T>() = NewIndex;
        if (QWidget* shown = page.GetPageWindow()) shown->show();
    }

    bool Refresh() override {
        EnsureSubPages();
        if (!CBase::Refresh()) return false;
        HandRecordToSubPages();
        return true;
    }

    bool Save() override {
        EnsureSubPages();
        if (!CBase::Save()) return false;
        HandRecordToSubPages();
        return true;
    }

    void OnShow() override {
        EnsureSubPages();
        const int last = LastSelectedTab<T>();
        if (m_TabWnd && last >= 0 && last < m_TabWnd->count()) m_TabWnd->setCurrentIndex(last);
        for (const auto& page : m_SubPages) {
            page->m_IsNew = this->m_IsNew;
            page->OnShow();
        }
    }

    bool CanLeave() override {
        // A record that was never saved is asked about once, and saved as a
        // whole; asking tab by tab would store it once per tab.
        if (this->m_IsNew && !CBase::CanLeave()) return false;
        EnsureSubPages();
        for (const auto& page : m_SubPages) {
            page->m_IsNew = this->m_IsNew;
            if (!page->CanLeave()) return false;
        }
        return true;
    }

    void DoExchange(T& rec) override {
        const bool own = &rec == &this->m_Resource;
        EnsureSubPages();
        for (const auto& page : m_SubPages) {
            if (!page->HasPageWindow()) break;
            if (own) {
                page->m_Resource = rec;
                page->WorkingCopy() = rec;
            }
            page->m_ExchangeToResource = this->m_ExchangeToResource;
            page->m_InExchange = this->m_InExchange;
            page->m_HasInitialData = this->m_HasInitialData;
            page->m_IsNew = this->m_IsNew;
            page->DoExchange(own ? page->m_Resource : rec);
            page->m_InExchange = false;
            if (own) rec = page->m_Resource;
        }
    }

    bool Validate(T& rec) override {
        EnsureSubPages();
        for (size_t i = 0; i < m_SubPages.size(); ++i) {
            if (m_SubPages[i]->Validate(rec)) continue;
            if (m_TabWnd) {
                m_TabWnd->setCurrentIndex(static_cast<int>(i));
                m_TabWnd->repaint();
            }
            return false;
        }
        return true;
    }

    // "CTabbedResourcePage<struct T>::operation".
    static plib::TString TabbedName(const char16_t* operation) {
        return plib::TString(u"CTabbedResourcePage<struct ") + plib::TString(CResourceTraits<T>::GetTypeName()) +
               plib::TString(u">::") + plib::TString(operation);
    }

    const std::vector<CSubPagePtr>& GetSubPages() {
        EnsureSubPages();
        return m_SubPages;
    }
    QTabWidget* GetTabWidget() const { return m_TabWnd; }

    QPointer<CExtTabWnd2> m_TabWnd;
    std::vector<CSubPagePtr> m_SubPages;

protected:
    // The tabs of a page that makes them when first needed, from m_Resource:
    // a user of a listing of 100,000 costs no more than its record until
    // it is shown.
    virtual void MakeSubPages() {}
    void EnsureSubPages() {
        if (m_SubPagesMade) return;
        m_SubPagesMade = true;
        MakeSubPages();
    }

private:
    bool m_SubPagesMade = false;

    void HandRecordToSubPages() {
        for (const auto& page : m_SubPages) {
            page->m_Resource = this->m_Resource;
            page->WorkingCopy() = this->m_Resource;
            // A tab titled with the record's name (an access point's) follows
            // a save that named or renamed it.
            if (m_TabWnd && page->HasPageWindow()) {
                const int tab = m_TabWnd->indexOf(page->GetPageWindow());
                if (tab >= 0) m_TabWnd->setTabText(tab, ToQString(page->GetName()));
            }
        }
    }
};
