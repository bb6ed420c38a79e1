/*
 * Builds what hangs below a server in the options tree: its child pages, its categories and its
 * context menu. LoadChildren runs BuildChildren, which fetches the settings and fills m_ChildPages
 * and m_MenuEntries; the Users, User Groups and Access Points categories call back into
 * ListRecords when their own children are wanted. ListRecords reads the records over HTTP, asks
 * for a new login after a failure, and can hand pages to the tree before the whole list has
 * arrived. OnDisconnect drops the cached login and cuts the menu down to the server-list entries.
 */
#include "admin/pages/ServerPropertiesPage.h"

#include <mutex>
#include <utility>

#include <QTimer>

#include "admin/dialogs/browser/AclEditorOptionPage.h"
#include "admin/pages/AccessPointPage.h"
#include "admin/pages/AttackProtectionPage.h"
#include "admin/pages/GeneralServerPropertiesPage.h"
#include "admin/pages/SecuritySettingsPage.h"
#include "admin/pages/ServerStatusPage.h"
#include "admin/pages/SiteCommandsPage.h"
#include "admin/pages/TabbedUserPages.h"
#include "admin/pages/VirtualDirectoriesDialog.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/core/WinError.h"

using plib::TString;

namespace {
TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
// Fewer records are made into pages in place.
constexpr size_t kPagesMadeAside = 2000;
// How often the window thread takes the pages of a long list read so far.
constexpr int kEarlyPagesPollMs = 10;
}  // namespace

// The function object is created on first use and is not deleted, so it does not depend on the
// order in which static objects are built or destroyed. It returns a reference that the shell
// assigns to; until then it is empty, and AppendServerListEntries tests for that.
CTabbedServerPropertiesPage::CServerListEntriesBuilder& CTabbedServerPropertiesPage::ServerListEntries() {
    static CServerListEntriesBuilder* builder = new CServerListEntriesBuilder();
    return *builder;
}

std::function<CMenuEntryList()>& CTabbedServerPropertiesPage::AddServerEntries() {
    static auto* builder = new std::function<CMenuEntryList()>();
    return *builder;
}

// The restrictions page is held in m_Restrictions as well as added as a sub page, since
// GetRestrictionsPage dereferences that member without a test. The sub pages are added in the
// order general, restrictions, attack protection.
CTabbedServerPropertiesPage::CTabbedServerPropertiesPage(CServerEntry server, bool isLocalInstance)
    : CTabbedResourcePage<CRuntimeServerSettings>(server, CRuntimeServerSettings()), m_IsLocalInstance(isLocalInstance) {
    m_Restrictions = std::make_shared<CIpRestrictionsPage<CRuntimeServerSettings>>(
        server, CRuntimeServerSettings(), Localization::TranslateText(TString(
                    u"Note: When a user connects, his IP is validated against this IP restriction list if the access "
                    u"point he is connecting through is set to inherit restrictions.")));
    AddSubPage(std::make_shared<CGeneralServerPropertiesPage>(server));
    AddSubPage(m_Restrictions);
    AddSubPage(std::make_shared<CAttackProtectionPage>(server));
}

TString CTabbedServerPropertiesPage::GetName() { return m_Server ? m_Server->Name : TString(); }

// The builder gets a weak pointer to this node, so menu entries that keep it do not keep the node
// alive. The entries are appended, which is why callers decide themselves whether to clear
// m_MenuEntries first.
void CTabbedServerPropertiesPage::AppendServerListEntries() {
    if (!ServerListEntries()) return;
    const COptionsPageWeak self = weak_from_this();
    const CMenuEntryList entries = ServerListEntries()(m_Server, m_IsLocalInstance, self);
    m_MenuEntries.insert(m_MenuEntries.end(), entries.begin(), entries.end());
}

// Starts from empty lists on each call, so a second load does not double the children. An
// exception from BuildChildren is logged and then treated like a failed fetch: whatever was built
// up to that point is dropped, out stays as the caller passed it, and the menu keeps the
// server-list entries alone.
bool CTabbedServerPropertiesPage::LoadChildren(COptionsPageList& out) {
    m_MenuEntries.clear();
    m_ChildPages.clear();
    bool built = false;
    try {
        built = BuildChildren();
    } catch (const std::exception& e) {
        plib::Log(plib::kLogError, TString(u"Could not list the pages of a server: ") + TString(e.what()));
    }
    if (!built) {
        // An unreachable server can still be dropped from the tree.
        m_MenuEntries.clear();
        m_ChildPages.clear();
        AppendServerListEntries();
        return false;
    }
    out.insert(out.end(), m_ChildPages.begin(), m_ChildPages.end());
    return true;
}

// Refresh comes first because nothing below makes sense without a reachable server, and
// m_Resource.LocalAddresses is used further down for the access points. The order of the push_back
// calls is the order of the children in the tree, and the same goes for the menu entries.
bool CTabbedServerPropertiesPage::BuildChildren() {
    if (!Refresh()) return false;
    m_MenuEntries.emplace_back(Tr(u"Refresh"), Tr(u"Reload the server info"), [this] {
        if (RefreshChildren) RefreshChildren();
    });

    auto status = std::make_shared<CServerStatusPage>(m_Server);
    m_ChildPages.push_back(status);
    m_ChildPages.push_back(std::make_shared<CSecuritySettingsDialog>(m_Server));

    using CListing = std::function<bool(COptionsPageList&, const CEarlyPages&)>;
    // Makes one category whose children are listed on demand. The provider captures a raw pointer
    // to the category: the category owns the provider, so a shared pointer in it would form a
    // cycle and neither would be freed. AddLoadedChildren is read when the listing runs, not here,
    // so a taker set later is still found. The first entry of the category's own menu is repeated
    // in the server's menu.
    auto addCategory = [this](const char16_t* name, int image, CListing list, const COptionsPagePtr& pageForAdding) {
        auto category = std::make_shared<COptionsCategory>(Tr(name), nullptr, image);
        // The frame's taker of early children is the category's own.
        COptionsCategory* self = category.get();
        category->ChildrenProvider = [self, list = std::move(list)](COptionsPageList& out) {
            return list(out, self->AddLoadedChildren);
        };
        category->SetPageForAdding(category, pageForAdding);
        m_ChildPages.push_back(category);
        const CMenuEntryList entries = category->GetContextMenuEntries();
        if (!entries.empty()) m_MenuEntries.push_back(entries.front());
    };
    m_ChildPages.push_back(std::make_shared<CAclEditorOptionPage>(m_Server));
    addCategory(u"Users", 147, [this](COptionsPageList& list, const CEarlyPages& early) { return ListUsers(list, early); },
                std::make_shared<CTabbedUserPropertiesPage>(m_Server, CPersistedUser()));
    // back() is the Users category at this point, so this line has to stay directly behind the
    // call that adds it.
    status->Parent = m_ChildPages.back();
    addCategory(u"User Groups", 164,
                [this](COptionsPageList& list, const CEarlyPages& early) { return ListUserGroups(list, early); },
                std::make_shared<CTabbedUserGroupPropertiesPage>(m_Server, CPersistedUserGroup()));
    // The early taker is ignored here, so access points reach the tree in one go at the end of the
    // listing.
    addCategory(u"Access Points", 146, [this](COptionsPageList& list, const CEarlyPages&) { return ListAccessPoints(list); },
                std::make_shared<CTabbedAccessPointPropertiesPage>(m_Server, CRunningAccessPoint(),
                                                                   m_Resource.LocalAddresses));

    // The SITE commands of the group every user belongs to.
    CPersistedUserGroup everyone;
    everyone.Name = TString(u"Everyone");
    m_ChildPages.push_back(std::make_shared<CSiteCommandsPage<CPersistedUserGroup>>(m_Server, everyone));
    m_ChildPages.push_back(std::make_shared<CVirtualDirectoriesDialog>(m_Server));

    m_MenuEntries.emplace_back();  // separator
    // An empty std::function throws when called, hence the test before the double call: the first
    // pair of brackets fetches the function, the second runs it.
    if (AddServerEntries()) {
        const CMenuEntryList entries = AddServerEntries()();
        m_MenuEntries.insert(m_MenuEntries.end(), entries.begin(), entries.end());
    }
    AppendServerListEntries();
    m_MenuEntries.emplace_back(Tr(u"Disconnect"), Tr(u"Disconnect from this server"), [this] { OnDisconnect(); });
    return true;
}

// Reads the records of one kind and appends a page for each to out. Each pass of the loop is one
// attempt: status 200 fills out and returns true, status 0 returns false, and any other status
// shows the error, forgets the login and tries again. Pages of types with a CListedRecord
// constructor are made from moved records, possibly on another thread; other types go through
// makePage or a plain constructor on the calling thread.
template <class TRecord, class TPage>
bool CTabbedServerPropertiesPage::ListRecords(COptionsPageList& out,
                                              std::function<COptionsPagePtr(const TRecord&)> makePage,
                                              const CEarlyPages& early) {
    for (;;) {
        CHttpResource<TRecord> resource = GetHttpResource<TRecord>(GetServerAddress(m_Server));
        std::vector<TRecord> records;
        int status;
        // The pages of a long list's first pieces, made on its reading
        // threads and taken to the tree by the window thread while the rest
        // is read; the list then begins with them.
        COptionsPageList handed;
        size_t handedRecords = 0;
        {
            // The braces bound the busy state, so it has ended before an error box can appear
            // further down.
            resourcepage::CBusy busy;
            typename CHttpResource<TRecord>::CHandOver handOver;
            struct CReady {
                std::mutex Lock;
                COptionsPageList Pages;
            };
            // The reading threads add to this while the window thread empties it, so both sides go
            // through its lock. The closures share ownership of it, which keeps it alive for as
            // long as a copy of handOver exists.
            const auto ready = std::make_shared<CReady>();
            const auto take = [ready] {
                std::lock_guard<std::mutex> lock(ready->Lock);
                return std::exchange(ready->Pages, {});
            };
            QTimer poll;
            // Decided at compile time: page types without this constructor leave handOver empty
            // and the timer unstarted, even when a taker was given.
            if constexpr (std::is_constructible_v<TPage, CServerEntry, TRecord&&, CListedRecord>) {
                if (early) {
                    // The pages are made before the lock is taken, so the window thread waits for
                    // no more than the append. The server is captured by value, which spares the
                    // reading threads from touching this node.
                    handOver = [ready, server = m_Server](std::vector<TRecord>&& part) {
                        COptionsPageList pages;
                        pages.reserve(part.size());
                        for (TRecord& record : part)
                            pages.push_back(std::make_shared<TPage>(server, std::move(record), CListedRecord()));
                        std::lock_guard<std::mutex> lock(ready->Lock);
                        ready->Pages.insert(ready->Pages.end(), pages.begin(), pages.end());
                    };
                    poll.setInterval(kEarlyPagesPollMs);
                    // The taker runs on the window thread, from the timer. Capturing by reference
                    // works because the timer is declared in this same block and is gone before
                    // handed and early are.
                    QObject::connect(&poll, &QTimer::timeout, [&] {
                        const COptionsPageList pages = take();
                        if (pages.empty()) return;
                        handed.insert(handed.end(), pages.begin(), pages.end());
                        early(pages);
                    });
                    poll.start();
                }
            }
            status = resource.GetList(TString(), records, nullptr, handOver, &handedRecords);
            poll.stop();
            // Pages that came in after the last tick are collected here. They are not passed to
            // early; they reach the tree through out.
            const COptionsPageList rest = take();
            handed.insert(handed.end(), rest.begin(), rest.end());
        }
        // A list read again as a whole comes with pages of its own.
        if (handedRecords == 0) handed.clear();
        const uint32_t lastError = plib::GetLastError();
        if (status == 200) {
            {
                // After a successful login the cache holds the user name that was used, and it is
                // copied to the server entry. The inner block gives the read lock back before the
                // pages are made.
                plib::CReadLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(
                    CRegisteredWexaFtpServer::GetLoginCache());
                auto it = cache->find(GetServerAddress(m_Server));
                if (it != cache->end() && m_Server) m_Server->UserName = it->second.UserName;
            }
            if constexpr (std::is_constructible_v<TPage, CServerEntry, TRecord&&, CListedRecord>) {
                // 100,000 users: their pages are made off the window thread,
                // which meanwhile goes on painting.
                auto job = std::make_shared<std::pair<std::vector<TRecord>, COptionsPageList>>();
                // The records are moved, not copied, into a pair that the job shares with this
                // method: the job empties the first half and fills the second.
                job->first = std::move(records);
                const CServerEntry server = m_Server;
                const auto makePages = [job, server] {
                    job->second.reserve(job->first.size());
                    for (TRecord& record : job->first)
                        job->second.push_back(std::make_shared<TPage>(server, std::move(record), CListedRecord()));
                    job->first = {};
                };
                // With 1,999 records the pages are made right here, with 2,000 they go through
                // RunWaited. If that returns false the listing fails and out has received nothing.
                if (job->first.size() < kPagesMadeAside) makePages();
                else if (!RunWaited(makePages)) return false;
                // The pages handed over early go first, followed by the pages of the records
                // GetList left in the vector, so the order of reading is kept.
                out.insert(out.end(), handed.begin(), handed.end());
                out.insert(out.end(), job->second.begin(), job->second.end());
            } else {
                // A page type that cannot be built from server and record alone needs makePage,
                // which is then called without a test.
                for (const TRecord& record : records) {
                    if constexpr (std::is_constructible_v<TPage, CServerEntry, const TRecord&>)
                        out.push_back(makePage ? makePage(record) : std::make_shared<TPage>(m_Server, record));
                    else
                        out.push_back(makePage(record));
                }
            }
            return true;
        }
        // Cancelling the login prompt ends the listing.
        if (status == 0) return false;
        // The server's own words are preferred; the system's message for the last error stands in
        // when the response has no text.
        TString reason = resource.GetResponseText();
        if (reason.IsEmpty()) reason = plib::WinErrorMessage(lastError);
        plib::TaskMessageBox(Tr(u"Error connecting to server:") + TString(u"\r\n") + reason,
                             plib::MB_OK | plib::MB_ICONERROR);
        // Without this the next pass would try the same login again. The loop then starts over
        // with a new resource.
        resourcepage::ForgetLogin(m_Server, TString());
    }
}

bool CTabbedServerPropertiesPage::ListUsers(COptionsPageList& out, const CEarlyPages& early) {
    return ListRecords<CPersistedUser, CTabbedUserPropertiesPage>(out, nullptr, early);
}

bool CTabbedServerPropertiesPage::ListUserGroups(COptionsPageList& out, const CEarlyPages& early) {
    return ListRecords<CPersistedUserGroup, CTabbedUserGroupPropertiesPage>(out, nullptr, early);
}

// An access point page also needs the server's local addresses, which ListRecords knows nothing
// about, so the pages are made by this function.
bool CTabbedServerPropertiesPage::ListAccessPoints(COptionsPageList& out) {
    return ListRecords<CRunningAccessPoint, CTabbedAccessPointPropertiesPage>(out, [this](const CRunningAccessPoint& ap) {
        return std::make_shared<CTabbedAccessPointPropertiesPage>(m_Server, ap, m_Resource.LocalAddresses);
    });
}

// The login is erased under a write lock that ends with the inner block, before the hooks run and
// could reach for the cache themselves. The two hooks are optional and are tested first.
void CTabbedServerPropertiesPage::OnDisconnect() {
    {
        plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        cache->erase(GetServerAddress(m_Server));
    }
    // Until the next expansion logs on again, the node offers only what
    // needs no connection: a "Refresh" of a collapsed node would do nothing.
    m_MenuEntries.clear();
    AppendServerListEntries();
    if (CollapseAndReset) CollapseAndReset();
    if (ShowStatusText) ShowStatusText(TranslateFormat(TString(u"Disconnected from %s"), GetName()));
}
