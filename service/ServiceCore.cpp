/*
 * Supplies the paths, names, lists and file texts that the service program works with. Instance
 * ids go straight between XML files and vectors, while the updater list is held in one
 * process-wide cache. Its public calls lock that cache, load it if needed, and put a changed list
 * in place after the file has been saved, so a failed save leaves the cache as it was. The systemd
 * and logrotate builders just return text, with an empty string for a refused path; main.cpp
 * writes the result to disk.
 */
#include "service/ServiceCore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/core/Logger.h"
#include "platform/core/WinError.h"
#include "platform/sys/Xml.h"
#include "service/ServicePaths.h"

// Instances watch this lock too: one that manages to take it concludes that the service is gone
// and ends. The name must therefore be the same in both programs.
const char* const kServiceLockName = "WexaFtpService";
// Also names the unit file and the logrotate rule, so after a change an uninstall would no longer
// find files installed under the old name.
const char* const kServiceName = "WexaFtpService";
const char* const kServiceDisplayName = "Wexa FTP Service";
const char* const kServiceDescription = "Runs an FTP server";

namespace {

// Includes line breaks, so that the indentation around an id in a formatted XML file does not
// become part of the id.
const plib::TString kBlanks(" \t\n\r");

std::string Narrow(const plib::TString& t) { return t.ToNarrow(); }

}  // namespace

// ---- instance list ------------------------------------------------------------

plib::TString GetInstancesFilePath() { return servicepaths::ServerDataFolder() + plib::TString("Instances.xml"); }

bool ReadIdListFile(const plib::TString& path, const plib::TString& itemXPath, std::vector<plib::TString>& ids) {
    plib::CXmlDocument doc;
    doc.LoadFile(path);
    plib::CXmlNode root = doc.GetRoot();
    if (!root.IsValid()) return false;
    ids.clear();
    for (const auto& item : root.SelectNodes(itemXPath)) {
        plib::CXmlNode id = item.GetChildByName(plib::TString("ID"));
        plib::TString text = id.IsValid() ? id.GetText() : item.GetText();
        // Nothing is filtered here: empty and repeated ids stay in the list, in document order. A
        // caller that needs a usable id has to check it with IsValidServerId.
        ids.push_back(text.Trim(kBlanks));
    }
    return true;
}

bool WriteIdListFile(const plib::TString& path, const std::vector<plib::TString>& ids) {
    plib::CXmlDocument doc;
    plib::CXmlNode root = doc.AddChild(plib::TString("Root"));
    if (!root.IsValid()) return false;
    for (const auto& id : ids) root.AddChild(plib::TString("Item")).AddChild(plib::TString("ID"), id);
    return doc.Save(path);
}

bool IsValidServerId(const plib::TString& id) {
    const auto& u = id.ToU16();
    // It must read as a non-zero number at its start, as the server program
    // and its data folder take it.
    if (u.empty() || u.size() > 64 || u[0] < u'1' || u[0] > u'9') return false;
    // The character set below admits single dots and already keeps out "/", so this covers the
    // rest: "1.2" passes, "1..2" does not.
    if (u.find(u"..") != std::u16string::npos) return false;
    return std::all_of(u.begin(), u.end(), [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
               c == u'.' || c == u':' || c == u'-';
    });
}

// ---- program and events ---------------------------------------------------------

plib::TString GetProgramPath() {
    std::error_code ec;
    // The kernel's link gives the full path whatever the working directory or argv[0]. A failed
    // read yields an empty path, which BuildSystemdUnit refuses.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? plib::TString() : plib::TString::FromUtf8(p.string());
}

plib::TString GetProgramFolder() {
    std::string p = Narrow(GetProgramPath());
    auto slash = p.rfind('/');
    // The slash is kept because callers append a file name directly: "/opt/wexa/WexaFtpService"
    // gives "/opt/wexa/". An empty program path has no slash and falls back to "./".
    return plib::TString::FromUtf8(slash == std::string::npos ? std::string("./") : p.substr(0, slash + 1));
}

plib::TString GetServerProgramCommand() { return GetProgramFolder() + plib::TString("WexaFtpServer"); }

std::vector<plib::TString> GetServerProgramArguments(const plib::TString& serverId) {
    // The program comes first because it becomes argv[0]; the server reads its id from argv[1].
    return {GetServerProgramCommand(), serverId};
}

plib::CEvent OpenInstanceShutdownEvent(const plib::TString& serverId) {
    // The instance opens an event by this same name and ends when it is set. With a different
    // prefix on either side, a stop request would go unheard.
    return plib::CEvent(plib::TString("WexaFtpInstanceShutdown-") + serverId);
}

bool IsLocalServerPresent() {
    bool serviceRuns = false;
    {
        plib::CMutex service{plib::TString(kServiceLockName)};
        // A wait of 0 makes this a mere probe. Success means that no service holds the lock, and
        // it is given back at once so that a starting service does not find it taken.
        if (service.TryLock(0)) {
            service.Unlock();
        } else {
            serviceRuns = true;
        }
    }
    std::error_code ec;
    return std::filesystem::exists(GetServerProgramCommand().ToNarrow(), ec) || serviceRuns;
}

// ---- updater list -----------------------------------------------------------------

plib::TString GetUpdaterConfigPath() {
    return servicepaths::CommonAppDataFolder() + plib::TString("/WexaUpdater/Config.xml");
}

namespace {

// The mutex guards the other members. The entries belong to the file at path and are kept sorted
// by AppName, one per name.
struct UpdaterCache {
    std::mutex lock;
    bool loaded = false;
    plib::TString path;
    std::vector<CNovamendConfigEntry> entries;
};

UpdaterCache& Cache() {
    // A function static is set up once even when threads race here. As the object is never
    // destroyed, calls made during exit still find a valid mutex.
    static UpdaterCache* cache = new UpdaterCache;  // lives to the end of the process
    return *cache;
}

// Has to ignore case just as EqualsNoCase does, or equal names would not end up side by side for
// Normalise.
bool KeyLess(const CNovamendConfigEntry& a, const CNovamendConfigEntry& b) {
    return a.AppName.CompareNoCase(b.AppName) < 0;
}

void Normalise(std::vector<CNovamendConfigEntry>& entries) {
    // std::unique drops neighbours only, so sorting must come first. The stable sort lets the
    // earliest of equal names win: Beta, alpha, ALPHA becomes alpha, Beta.
    std::stable_sort(entries.begin(), entries.end(), KeyLess);
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const auto& a, const auto& b) { return a.AppName.EqualsNoCase(b.AppName); }),
                  entries.end());
}

// The caller must hold c.lock.
void LoadLocked(UpdaterCache& c) {
    plib::TString path = GetUpdaterConfigPath();
    // The path is worked out anew on each call, so a changed data folder leads to a fresh read.
    if (c.loaded && c.path == path) return;
    std::string native = Narrow(path);
    std::error_code ec;
    if (!std::filesystem::exists(native, ec)) {
        std::filesystem::create_directories(std::filesystem::path(native).parent_path(), ec);
        std::ofstream(native, std::ios::binary | std::ios::trunc);
    }
    c.entries.clear();
    // On failure file_size returns the largest value, not 0, so ec is tested too, after the call
    // that sets it. A newly created file is empty and skips the parser.
    if (std::filesystem::file_size(native, ec) != 0 && !ec) {
        plib::CXmlDocument doc;
        doc.LoadFile(path);
        plib::CXmlNode root = doc.GetRoot();
        if (root.IsValid()) {
            for (const auto& item : root.SelectNodes(plib::TString("./*"))) {
                CNovamendConfigEntry e;
                e.AppName = item.GetChildByName(plib::TString("AppName")).GetText();
                e.ExeName = item.GetChildByName(plib::TString("ExeName")).GetText();
                e.RSSUrl = item.GetChildByName(plib::TString("RSSUrl")).GetText();
                c.entries.push_back(std::move(e));
            }
        }
        Normalise(c.entries);
    }
    c.path = path;
    // Set even when nothing was parsed, so an unreadable file counts as an empty list and is not
    // tried again for this path.
    c.loaded = true;
}

// Needs c.lock held and LoadLocked run before, since that sets c.path.
bool WriteLocked(UpdaterCache& c, const std::vector<CNovamendConfigEntry>& entries) {
    plib::CXmlDocument doc;
    plib::CXmlNode root = doc.AddChild(plib::TString("Items"));
    if (!root.IsValid()) return false;
    for (const auto& e : entries) {
        plib::CXmlNode item = root.AddChild(plib::TString("Item"));
        item.AddChild(plib::TString("AppName"), e.AppName);
        item.AddChild(plib::TString("ExeName"), e.ExeName);
        item.AddChild(plib::TString("RSSUrl"), e.RSSUrl);
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(Narrow(c.path)).parent_path(), ec);
    return doc.Save(c.path);
}

}  // namespace

std::vector<CNovamendConfigEntry> CNovamendConfigEntry::LoadAll() {
    auto& c = Cache();
    std::lock_guard<std::mutex> guard(c.lock);
    LoadLocked(c);
    // The copy is made before the guard lets go, so callers may use it without locking.
    return c.entries;
}

bool CNovamendConfigEntry::Save(const CNovamendConfigEntry& entry, const plib::TString& oldName) {
    auto& c = Cache();
    std::lock_guard<std::mutex> guard(c.lock);
    LoadLocked(c);
    // Both the old and the new name are dropped below. With Alpha and Beta listed, renaming Alpha
    // to Beta leaves a single Beta, the one passed in.
    const plib::TString& key = oldName.IsEmpty() ? entry.AppName : oldName;
    std::vector<CNovamendConfigEntry> next;
    for (const auto& e : c.entries)
        if (!e.AppName.EqualsNoCase(key) && !e.AppName.EqualsNoCase(entry.AppName)) next.push_back(e);
    next.push_back(entry);
    Normalise(next);
    if (!WriteLocked(c, next)) return false;
    c.entries = std::move(next);
    plib::Log(plib::kLogLogic, plib::TString("Saved updater entry ") + entry.AppName);
    return true;
}

bool CNovamendConfigEntry::Remove(const plib::TString& name) {
    auto& c = Cache();
    std::lock_guard<std::mutex> guard(c.lock);
    LoadLocked(c);
    std::vector<CNovamendConfigEntry> next;
    for (const auto& e : c.entries)
        if (!e.AppName.EqualsNoCase(name)) next.push_back(e);
    if (next.size() == c.entries.size()) return false;
    // A failed write gives false as well, the same answer as for an unknown name.
    if (!WriteLocked(c, next)) return false;
    c.entries = std::move(next);
    plib::Log(plib::kLogLogic, plib::TString("Removed updater entry ") + name);
    return true;
}

bool CNovamendConfigEntry::SaveAll(const std::vector<CNovamendConfigEntry>& entries) {
    auto& c = Cache();
    std::lock_guard<std::mutex> guard(c.lock);
    // Needed although the loaded entries are replaced: it sets the path that WriteLocked saves to.
    LoadLocked(c);
    std::vector<CNovamendConfigEntry> next = entries;
    Normalise(next);
    if (!WriteLocked(c, next)) return false;
    c.entries = std::move(next);
    return true;
}

bool RegisterWithUpdater(const plib::TString& appName, const plib::TString& feedBase,
                         const std::vector<plib::TString>& arguments) {
    auto has = [&](const char* s) {
        return std::find(arguments.begin(), arguments.end(), plib::TString(s)) != arguments.end();
    };
    // Tested first, so "/install" wins if both switches are given. True means that a switch was
    // found; the results of Save and Remove are not passed on.
    if (has("/install")) {
        CNovamendConfigEntry e;
        e.AppName = appName;
        e.ExeName = GetProgramPath();
        e.RSSUrl = feedBase + plib::TString(".rss");
        CNovamendConfigEntry::Save(e);
        return true;
    }
    if (has("/uninstall")) {
        CNovamendConfigEntry::Remove(appName);
        return true;
    }
    return false;
}

// ---- systemd unit -------------------------------------------------------------------

plib::TString GetSystemdUnitFolder() {
    const char* dir = std::getenv("WEXAFTP_SYSTEMD_DIR");
    if (dir && *dir) return plib::TString::FromUtf8(dir);
    return plib::TString("/etc/systemd/system");
}

bool IsSystemdUnitFolderOverridden() {
    const char* dir = std::getenv("WEXAFTP_SYSTEMD_DIR");
    // Must match the test in GetSystemdUnitFolder, where an empty variable counts as unset. When
    // this is true, main.cpp does not call systemctl.
    return dir && *dir;
}

plib::TString GetSystemdUnitPath() {
    return GetSystemdUnitFolder() + plib::TString("/") + plib::TString(kServiceName) + plib::TString(".service");
}

bool IsSystemdRunning() {
    struct stat st;
    // This directory exists when systemd is the running init system, which an installed systemctl
    // alone would not prove.
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string BuildSystemdUnit(const plib::TString& programPath) {
    std::string path = Narrow(programPath);
    // A line break would end ExecStart and turn the rest of the path into a line of its own.
    if (path.empty() || path[0] != '/' || path.find_first_of("\r\n") != std::string::npos) return std::string();
    // Quoted for systemd: '%' starts a specifier, '\' and '"' an escape.
    std::string quoted = "\"";
    // The quotes keep a path with spaces in one piece: /opt/my 50%/x becomes "/opt/my 50%%/x".
    for (char c : path) {
        if (c == '%') quoted += "%%";
        else if (c == '\\' || c == '"') quoted += std::string("\\") + c;
        else if (c == '$') quoted += "$$";
        else quoted += c;
    }
    quoted += "\"";
    std::string unit;
    unit += "# " + std::string(kServiceDescription) + "\n";
    unit += "[Unit]\n";
    unit += "Description=" + std::string(kServiceDisplayName) + "\n";
    unit += "After=network-online.target\n";
    unit += "Wants=network-online.target\n\n";
    unit += "[Service]\n";
    // Fits because RunService stays in the foreground, so the process systemd starts is the
    // service itself.
    unit += "Type=simple\n";
    unit += "ExecStart=" + quoted + "\n";
    // The service stops its instances itself, one after the other.
    unit += "KillMode=mixed\n";
    // Every connection costs a descriptor or more: systemd's default of
    // 1024 would end every protocol at about a thousand idle sessions.
    unit += "LimitNOFILE=65536\n";
    // Leaves time for the instances to stop in turn; after that systemd kills what is left.
    unit += "TimeoutStopSec=300\n";
    // RunService returns 0 after a stop signal, so a requested stop is not followed by a restart,
    // while a crash is.
    unit += "Restart=on-failure\n\n";
    unit += "[Install]\n";
    unit += "WantedBy=multi-user.target\n";
    return unit;
}

// ---- logrotate rule -------------------------------------------------------------

plib::TString GetLogrotateFolder() {
    const char* dir = std::getenv("WEXAFTP_LOGROTATE_DIR");
    if (dir && *dir) return plib::TString::FromUtf8(dir);
    return plib::TString("/etc/logrotate.d");
}

plib::TString GetLogrotateRulePath() { return GetLogrotateFolder() + plib::TString("/") + plib::TString(kServiceName); }

std::string BuildLogrotateRule(const plib::TString& serverDataFolder, const plib::TString& pidFile) {
    std::string folder = Narrow(serverDataFolder), pid = Narrow(pidFile);
    // Both go between double quotes, for logrotate and for the shell.
    for (const std::string* path : {&folder, &pid})
        if (path->empty() || (*path)[0] != '/' || path->find_first_of("\"\\$`\r\n") != std::string::npos)
            return std::string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string rule;
    rule += "# The logs of the " + std::string(kServiceDisplayName) + "'s server instances\n";
    rule += "\"" + folder + "/*/WexaFtpServer.log\" {\n";
    rule += "    daily\n";
    rule += "    maxsize 1G\n";
    rule += "    rotate 14\n";
    rule += "    missingok\n";
    rule += "    notifempty\n";
    rule += "    compress\n";
    // An instance may still write to the renamed file until it reopens its log, so compression
    // waits for the next rotation.
    rule += "    delaycompress\n";
    // One signal to the service reaches all instances, so the script runs once and not for each
    // log.
    rule += "    sharedscripts\n";
    // The -s test skips the signal when the pid file is missing or empty, and "|| true" keeps a
    // failed kill from counting as a script error.
    rule += "    postrotate\n";
    // The service passes SIGHUP on to its instances, which open their logs
    // again (they also do by themselves within a second of the next line).
    rule += "        [ -s \"" + pid + "\" ] && kill -HUP \"$(cat \"" + pid + "\")\" 2>/dev/null || true\n";
    rule += "    endscript\n";
    rule += "}\n";
    return rule;
}
