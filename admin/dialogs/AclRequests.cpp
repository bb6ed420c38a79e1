/*
 * Fetches and stores the whole record lists of a server for the ACL editors. Each request goes
 * through RunRequestOffWindowThread, which moves it to a worker when called on the window thread
 * and returns only when it is finished, so callers see a plain blocking call. Successful stores
 * also raise a counter per server address, under a mutex, from which pages can tell that their
 * list is older.
 */
#include "admin/dialogs/AclRequests.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QCursor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QThread>

#include "admin/connections/HttpResource.h"
#include "admin/dialogs/AclModel.h"
#include "admin/shell/kit/TaskDialog.h"

using plib::TString;

// Off the window thread, or without an application object, the request simply runs in place.
// Otherwise a nested event loop waits; events other than user input are still handled meanwhile,
// so the caller's data can be reached by other code before this returns.
void RunRequestOffWindowThread(const std::function<void()>& request) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        request();
        return;
    }
    // The loop must outlive the worker, which still posts quit to it after setting done; join
    // comes before it goes out of scope. The done flag makes the wait resume if the loop ends for
    // another reason.
    QEventLoop loop;
    std::atomic<bool> done{false};
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    std::thread worker([&] {
        request();
        done = true;
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    while (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    QGuiApplication::restoreOverrideCursor();
}

namespace {

std::mutex g_versionLock;
std::map<plib::CInetAddress, uint64_t, CInetAddressLess>& Versions() {
    static auto* versions = new std::map<plib::CInetAddress, uint64_t, CInetAddressLess>;
    return *versions;
}

template <class T>
bool GetAll(const CRegisteredWexaFtpServer& server, std::vector<T>& list, int* statusOut) {
    CHttpResource<T> resource = GetHttpResource<T>(CRegisteredWexaFtpServer::GetCacheKey(server));
    // The worker fills this local list, and the caller's one is replaced only after it has
    // finished.
    std::vector<T> read;
    int status = 0;
    RunRequestOffWindowThread([&] { status = resource.GetList(TString(), read); });
    if (statusOut) *statusOut = status;
    if (status == 200) {
        list = std::move(read);
        return true;
    }
    list.clear();
    if (status != 0)
        plib::TaskMessageBox(TString(u"Error: Could not retrieve server info.\r\n\r\n") + resource.GetResponseText(),
                             plib::MB_OK | plib::MB_ICONERROR);
    return false;
}

}  // namespace

bool GetServerAcls(const CRegisteredWexaFtpServer& server, std::vector<CPersistedAcl>& list, int* status) {
    const bool ok = GetAll(server, list, status);
    SortAclList(list);
    return ok;
}

bool GetServerUsers(const CRegisteredWexaFtpServer& server, std::vector<CPersistedUser>& list) {
    return GetAll(server, list, nullptr);
}

bool GetServerUserGroups(const CRegisteredWexaFtpServer& server, std::vector<CPersistedUserGroup>& list) {
    return GetAll(server, list, nullptr);
}

// The version count moves only on status 200, so a failed store does not make other pages look
// outdated.
int UpdateAclList(const CRegisteredWexaFtpServer& server, const std::vector<CPersistedAcl>& list, TString& errorText) {
    CHttpResource<CPersistedAcl> resource =
        GetHttpResource<CPersistedAcl>(CRegisteredWexaFtpServer::GetCacheKey(server));
    int status = 0;
    // The worker sends its own copy: the window thread may merge and sort
    // the list (a reload) while the request runs.
    const std::vector<CPersistedAcl> copy = list;
    RunRequestOffWindowThread([&] { status = resource.PutList(copy); });
    errorText = status == 200 ? TString() : resource.GetResponseText();
    if (status == 200) NoteAclListStored(server);
    return status;
}

void NoteAclListStored(const CRegisteredWexaFtpServer& server) {
    std::lock_guard<std::mutex> guard(g_versionLock);
    ++Versions()[CRegisteredWexaFtpServer::GetCacheKey(server)];
}

// A server without a recorded store answers 0, and asking does not create an entry.
uint64_t GetAclListVersion(const CRegisteredWexaFtpServer& server) {
    std::lock_guard<std::mutex> guard(g_versionLock);
    const auto it = Versions().find(CRegisteredWexaFtpServer::GetCacheKey(server));
    return it == Versions().end() ? 0 : it->second;
}
