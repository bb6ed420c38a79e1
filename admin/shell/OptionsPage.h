#pragma once
// The objects of the administrator's options tree. Every node of the tree (a
// category, a server, a resource page, the status page) is an IOptionsPage;
// the options frame drives it through the virtual operations and hands it
// callbacks with which it can change the tree around it.
//
// Pages are owned through shared references by whoever returns them from
// LoadChildren (or by the category list at the top level); the frame keeps
// weak references only. A page's form is a plain widget that the page makes
// in CreatePageWindow and hands over with SetPageWindow; the page host shows
// it, the page deletes it with itself.
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "platform/core/TString.h"

class IOptionsPage;
using COptionsPagePtr = std::shared_ptr<IOptionsPage>;
using COptionsPageWeak = std::weak_ptr<IOptionsPage>;
using COptionsPageList = std::vector<COptionsPagePtr>;

// One context-menu entry; an empty text or no handler makes a separator.
struct CMenuEntry {
    CMenuEntry() = default;
    CMenuEntry(const plib::TString& text, const plib::TString& hint, std::function<void()> handler)
        : Text(text), Hint(hint), Handler(std::move(handler)) {}

    bool IsSeparator() const { return Text.IsEmpty() || !Handler; }

    plib::TString Text;
    plib::TString Hint;
    std::function<void()> Handler;
};
using CMenuEntryList = std::vector<CMenuEntry>;

class IOptionsPage {
public:
    IOptionsPage() = default;
    IOptionsPage(const IOptionsPage&) = delete;
    IOptionsPage& operator=(const IOptionsPage&) = delete;
    // Deletes the form if it still exists.
    virtual ~IOptionsPage();

    // The text of the page's tree item and its name in the frame's messages.
    virtual plib::TString GetName() = 0;
    // Makes the form (SetPageWindow); called the first time the page is shown.
    virtual void CreatePageWindow() = 0;
    // Reads the page's data again into the form, dropping edits.
    virtual void Reload() = 0;
    // Commits the form's edits; false stops the frame's save-all here.
    virtual bool Save() = 0;
    // Whether the form holds unsaved edits; asked only while the form exists.
    virtual bool IsModified() { return true; }
    // The tree item's image value (see COptionsFrm::SetImageResolver); -1: none.
    virtual int GetImage() { return -1; }
    // Called every time the page host has placed and shown the form.
    virtual void OnShow() {}
    // Asked before the selection moves away while this page is shown.
    virtual bool CanLeave() { return true; }
    virtual COptionsPageList GetChildPages() { return {}; }
    // Fills the children when the tree loads them; false leaves a placeholder.
    virtual bool LoadChildren(COptionsPageList& out) {
        out = GetChildPages();
        return true;
    }
    virtual CMenuEntryList GetContextMenuEntries() { return {}; }
    // True hides Apply and Reset while the page is shown.
    virtual bool HideCommitButtons() { return false; }
    // False: the item gets a placeholder and loads its children when first
    // expanded or shown.
    virtual bool LoadChildrenOnAdd() { return true; }
    // True: the form is a CChildListForm, which the frame fills with the
    // node's children whenever it shows it.
    virtual bool ListsChildren() { return false; }

    // The form, once CreatePageWindow made it (it may go away with the page
    // host at shut-down; then there is none again).
    QWidget* GetPageWindow() const { return m_window.data(); }
    bool HasPageWindow() const { return !m_window.isNull(); }
    // The page takes the form over; a previous form is deleted.
    void SetPageWindow(QWidget* form);
    // The pages that were given a form (on the window thread; their forms
    // may be gone since): the few of a tree of 100,000 that can hold edits.
    static const std::unordered_set<IOptionsPage*>& PagesGivenWindows();

    // Installed by the frame when the page is added; empty before.
    std::function<void()> RemoveFromTree;
    std::function<void(const COptionsPagePtr&)> AddSibling;
    std::function<void(const COptionsPagePtr&)> AddChild;
    std::function<void(const plib::TString&)> SetTreeText;
    std::function<bool()> RefreshChildren;
    // Set by the frame while it has LoadChildren list the children: takes
    // the first of a long list while the rest is still read (LoadChildren
    // then gives the whole list, these first).
    std::function<void(const COptionsPageList&)> AddLoadedChildren;
    std::function<void()> InvalidateAll;
    std::function<void()> CollapseAndReset;
    // Puts the text of the latest action into the frame's status bar.
    std::function<void(const plib::TString&)> ShowStatusText;
    COptionsPageWeak Parent;
    // When set, the page host reloads the page before showing it.
    bool ReloadPending = false;

private:
    QPointer<QWidget> m_window;
    bool m_givenWindow = false;
};

// A ready-made tree node without a form.
class COptionsCategory : public IOptionsPage {
public:
    using ChildrenProviderFunction = std::function<bool(COptionsPageList&)>;

    COptionsCategory(const plib::TString& name, ChildrenProviderFunction childrenProvider, int image = -1,
                     CMenuEntryList menuEntries = {});

    // self must be this category; the page then stands for adding a new item
    // of it and gets the category as its Parent.
    void SetPageForAdding(const COptionsPagePtr& self, const COptionsPagePtr& page);

    plib::TString GetName() override { return Name; }
    void CreatePageWindow() override;
    void Reload() override {}
    bool Save() override { return true; }
    int GetImage() override { return Image; }
    bool ListsChildren() override { return true; }
    bool IsModified() override { return false; }  // its list holds no edits
    bool LoadChildren(COptionsPageList& out) override;
    // Its own entries; with a page for adding, that page's first entry and
    // "Refresh".
    CMenuEntryList GetContextMenuEntries() override;
    bool HideCommitButtons() override { return true; }
    bool LoadChildrenOnAdd() override { return true; }

    plib::TString Name;
    ChildrenProviderFunction ChildrenProvider;
    int Image = -1;
    COptionsPagePtr PageForAdding;
    CMenuEntryList MenuEntries;
    COptionsPageList Children;  // of the last successful load
};

// The top-level categories of the tree, process-wide; the application fills
// it at start-up and empties it at exit.
COptionsPageList& GetCategoryList();
// Adds a page under a parent page of the tree (the main frame's AddChildPage);
// set by the main frame while it exists.
std::function<void(const COptionsPageWeak&, const COptionsPagePtr&)>& GetAddChildPageFunction();

// Conversions between the platform's text and Qt's.
inline QString ToQString(const plib::TString& text) {
    return QString::fromUtf16(text.ToU16().data(), static_cast<qsizetype>(text.ToU16().size()));
}
inline plib::TString FromQString(const QString& text) {
    return plib::TString(std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())));
}
