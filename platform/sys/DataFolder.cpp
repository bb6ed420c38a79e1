/*
 * Works out which data folder belongs to a program by looking for known ids in its lower-cased
 * name. GetDataFolder takes the name from its argument, then from the process-wide override, then
 * from the executable, and for the server adds an instance id. The overrides are created on first
 * use and handed out by reference, so a program should set them before the first folder lookup
 * that depends on them.
 */
#include "platform/sys/DataFolder.h"

#include <atomic>

#include "platform/core/Sync.h"
#include "platform/sys/FileUtil.h"

using plib::TString;

namespace WexaFtpMisc {

namespace {

std::atomic<bool> g_folderCreated{false};

TString& Override(TString*& slot) {
    plib::CCriticalSection& cs = plib::GetGlobalCriticalSection();
    cs.Lock();
    try {
        // Creation may throw, so the lock is released by hand on that path too. The object is
        // never deleted, which keeps references valid while static objects are being destroyed.
        if (!slot) slot = new TString();  // lives until the process ends
    } catch (...) {
        cs.Unlock();
        throw;
    }
    TString& r = *slot;
    cs.Unlock();
    return r;
}

TString WithOneSlash(const TString& folder) { return folder.TrimRight(TString(u"\\/")) + TString(u"/"); }

bool IsDir(const TString& p) { return plib::FileUtil::IsDirectory(p); }

}  // namespace

TString GetServerProgramId() { return TString(u"wexaftpserver"); }
TString GetServiceProgramId() { return TString(u"wexaftpservice"); }
TString GetClientProgramId() { return TString(u"client"); }
TString GetAdminProgramId() { return TString(u"admin"); }
TString GetUpdaterProgramId() { return TString(u"novamend"); }

TString& DataFolderProgramName() {
    static TString* value = nullptr;
    return Override(value);
}

TString& DataFolderServerId() {
    static TString* value = nullptr;
    return Override(value);
}

TString GetInstanceFolderName(const TString& serverId) {
    TString id = serverId;
    id.Replace(TString(u":"), TString(u"-"));
    return id;
}

// Only builds the text; unlike GetDataFolder it creates nothing.
TString GetServerDataFolder() {
    return WithOneSlash(plib::PathUtils::GetSpecialFolder(plib::CSIDL_COMMON_APPDATA) + TString(u"/WexaFtp/Server"));
}

TString GetDataFolder(const TString& programName, const TString& serverIdIn) {
    TString name = programName;
    if (name.IsEmpty()) name = DataFolderProgramName();
    if (name.IsEmpty()) name = plib::PathUtils::GetFileName(plib::PathUtils::GetModuleFileName());

    TString common = plib::PathUtils::GetSpecialFolder(plib::CSIDL_COMMON_APPDATA);
    TString user = plib::PathUtils::GetSpecialFolder(plib::CSIDL_APPDATA);
    TString serverRoot = common + TString(u"/WexaFtp/Server");
    TString clientRoot = user + TString(u"/WexaFtp/Client");
    TString adminRoot = user + TString(u"/WexaFtp/Admin");

    TString lower = name.MakeLower();
    TString folder;
    bool matched = true;
    // The tests are substring searches and the first hit wins, so a name holding both "client" and
    // "admin" gets the client folder.
    if (lower.Find(GetServerProgramId()) >= 0) {
        TString id = serverIdIn;
        if (id.IsEmpty()) {
            std::vector<TString> args = plib::GetProgramArguments();
            id = args.empty() ? TString() : args[0];
            TString over = DataFolderServerId();
            // A set override beats the first program argument. An argument for which ToInt(0)
            // gives 0 is dropped even when the override is empty, and the folder is then the
            // server root itself.
            if (!over.IsEmpty() || id.ToInt(0) == 0) id = over;
        }
        folder = serverRoot + TString(u"/") + GetInstanceFolderName(id);
    } else if (lower.Find(GetServiceProgramId()) >= 0) {
        folder = serverRoot;
    } else if (lower.Find(GetClientProgramId()) >= 0) {
        folder = clientRoot;
    } else if (lower.Find(GetAdminProgramId()) >= 0) {
        folder = adminRoot;
    } else if (lower.Find(GetUpdaterProgramId()) >= 0) {
        // The updater shares the administrator's folder only when that exists and the client's
        // does not.
        folder = IsDir(clientRoot) ? clientRoot : (IsDir(adminRoot) ? adminRoot : clientRoot);
    } else if (lower.Find(TString(u"test.exe")) >= 0 || lower == TString(u"test")) {
        folder = TString(u".");
    } else {
        matched = false;
    }
    // The exchange is atomic, so just one caller sees false even when threads race here.
    bool first = !g_folderCreated.exchange(true);
    if (!matched) return TString();
    folder = WithOneSlash(folder);
    if (first) plib::FileUtil::CreateDirectories(folder);
    return folder;
}

TString GetDataFolder(const TString& programName) { return GetDataFolder(programName, TString()); }

}  // namespace WexaFtpMisc
