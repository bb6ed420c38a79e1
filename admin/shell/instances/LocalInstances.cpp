/*
 * Keeps the list of local server instances and their folders in step with the running service.
 * Reading goes from the id list to each instance's access points and ends in the records of
 * GetLocalServerRecords. CreateLocalServer and DeleteLocalServer change the list file and then
 * make the service take it up, either by an in-place restart or by a stop before the write and a
 * start after it. While the wizard runs or access points are loaded, the configuration store is
 * switched to the instance's folder, so each switch must be followed by
 * UseAdministratorDataFolder.
 */
#include "admin/shell/instances/LocalInstances.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "admin/connections/AdminUtilities.h"
#include "admin/connections/RegisteredServer.h"
#include "config/PersistedAccessPoint.h"
#include "platform/net/Socket.h"
#include "config/XmlArchive.h"
#include "platform/core/Logger.h"
#include "platform/core/WinError.h"
#include "platform/sys/DataFolder.h"
#include "platform/sys/Xml.h"
#include "service/ServiceControl.h"
#include "service/ServiceCore.h"

using plib::TString;
namespace fs = std::filesystem;

namespace {

const TString kLocalhost(u"localhost");

bool IsAnyHost(const TString& host) { return host == TString(u"0.0.0.0") || host == TString(u"::0"); }

// Returns the ids unchecked. Code that rewrites the list starts from this, so entries that
// ReadLocalInstanceList leaves out are not dropped from the file.
std::vector<TString> ReadRawList() {
    std::vector<TString> ids;
    ReadIdListFile(GetInstancesXmlPath(), TString(u"./*"), ids);
    return ids;
}

bool MakeInstanceFolder(const TString& serverId, bool& made) {
    const std::string folder = GetInstanceFolder(serverId).ToNarrow();
    std::error_code ec;
    // The folder ends in "/", so the first parent_path only strips the slash and the second gives
    // the directory of the list.
    fs::create_directories(fs::path(folder).parent_path().parent_path(), ec);
    // mkdir creates the folder or fails in a single step, so made is true only for the caller that
    // created it. An existing folder returns true with made false, which tells CreateLocalServer
    // to try another id.
    made = ::mkdir(folder.c_str(), 0700) == 0;
    return made || errno == EEXIST;
}

// The folder itself when it is a link; never what a link points to.
bool RemoveInstanceFolder(const TString& serverId, TString& error) {
    // With a trailing "/" the path would name the target of a link instead of the link.
    std::string folder = GetInstanceFolder(serverId).ToNarrow();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ec) return true;
    error = TString("The folder ") + TString::FromUtf8(folder) + TString(" could not be removed: ") +
            TString::FromUtf8(ec.message());
    return false;
}

}  // namespace

TString GetInstancesXmlPath() { return GetInstancesFilePath(); }

TString GetInstanceFolder(const TString& serverId) {
    std::string list = GetInstancesXmlPath().ToNarrow();
    // "/a/Instances.xml" gives "/a/". Without a slash, npos + 1 wraps to 0 and the folder is
    // relative.
    std::string folder = list.substr(0, list.rfind('/') + 1);
    return TString::FromUtf8(folder) + WexaFtpMisc::GetInstanceFolderName(serverId) + TString(u"/");
}

plib::CInetAddress GetLocalInstanceAdminAddress(const TString& serverId, int n) {
    plib::CXmlDocument doc;
    doc.LoadFile(GetInstanceFolder(serverId) + TString(u"AccessPoints.xml"));
    plib::CXmlNode root = doc.GetRoot();
    if (!root.IsValid()) return plib::CInetAddress(TString(), 0);
    std::vector<CPersistedAccessPoint> points;
    {
        CXmlArchive ar(root, false);
        ar.SerializeAll(TString(u"./*"), points);
    }
    for (const auto& point : points) {
        if (point.Type != CPersistedAccessPoint::GetAdministrativeType()) continue;
        // n counts down over administrative points only: with n = 1 the first match lowers it to 0
        // and the second is returned.
        if (n-- == 0) return GetAccessPointConnectAddress(point);
    }
    return plib::CInetAddress(TString(), 0);
}

plib::CInetAddress GetAccessPointConnectAddress(const CPersistedAccessPoint& accessPoint) {
    return plib::CInetAddress(IsAnyHost(accessPoint.IpAddress) ? kLocalhost : accessPoint.IpAddress, accessPoint.Port);
}

std::vector<TString> ReadLocalInstanceList() {
    std::vector<TString> ids;
    for (const auto& id : ReadRawList()) {
        if (IsValidServerId(id)) {
            ids.push_back(id);
            continue;
        }
        plib::Log(plib::kLogError, TString("Skipped the server id \"") + plib::LogEscape(id) +
                                       TString("\" of the instance list: not a valid id"));
    }
    return ids;
}

bool WriteLocalInstanceList(const std::vector<TString>& ids) {
    std::error_code ec;
    fs::create_directories(fs::path(GetInstancesXmlPath().ToNarrow()).parent_path(), ec);
    return WriteIdListFile(GetInstancesXmlPath(), ids);
}

TString GetLocalServerName(size_t position) {
    if (position <= 1) return kLocalhost;
    return kLocalhost + TString(u"#") + TString::FromInt(static_cast<int64_t>(position));
}

std::vector<CRegisteredWexaFtpServer> GetLocalServerRecords() {
    std::vector<CRegisteredWexaFtpServer> records;
    for (const auto& id : ReadLocalInstanceList()) {
        CRegisteredWexaFtpServer record;
        // Positions count only the valid ids, and they are not stored: after the first of three
        // instances is deleted, "localhost#2" becomes "localhost". The ServerId is what identifies
        // an instance.
        record.Name = GetLocalServerName(records.size() + 1);
        record.Address = GetLocalInstanceAdminAddress(id, 0);
        record.ServerId = id;
        records.push_back(record);
    }
    return records;
}

TString AllocateServerId(const std::vector<TString>& listed) {
    std::set<TString> taken(listed.begin(), listed.end());
    int64_t id = static_cast<int64_t>(std::time(nullptr));
    for (;; ++id) {
        TString text = TString::FromInt(id);
        std::string folder = GetInstanceFolder(text).ToNarrow();
        folder.pop_back();  // with the "/" a link would be followed
        std::error_code ec;
        // symlink_status looks at the link itself, so even a link with no target counts as taken.
        // If 1700000000 is listed and 1700000001 has a folder, the result is 1700000002.
        if (taken.count(text) || fs::symlink_status(folder, ec).type() != fs::file_type::not_found)
            continue;
        return text;
    }
}

namespace {

bool Accepts(const plib::CInetAddress& point) {
    // A wildcard or empty host is an address to listen on, not one to connect to, so the probe
    // goes to the loopback address.
    const TString host = point.GetHost().IsEmpty() || IsAnyHost(point.GetHost()) ? TString(u"127.0.0.1") : point.GetHost();
    plib::CIpSocket probe;
    return probe.Connect(plib::CInetAddress(host, point.GetPort()));
}

// The reason the instance logged for an access point that did not start.
TString LoggedStartFailure(const std::string& log, const TString& name) {
    const std::string marker = "The access point " + name.ToNarrow() + " could not start: ";
    // The search runs from the end, so the latest of several failures for this name is used.
    const size_t at = log.rfind(marker);
    if (at == std::string::npos) return TString();
    const size_t end = log.find('\n', at);
    // With the marker at 100, 40 characters long, and the line end at 160, the reason is the 20
    // characters from 140. A last line without a line end is taken up to the end of the log.
    return TString::FromUtf8(log.substr(at + marker.size(), end == std::string::npos ? end : end - at - marker.size()))
        .Trim(TString(u"\r\n "));
}

}  // namespace

TString CheckStartedAccessPoints(const TString& serverId, uint32_t timeoutMs) {
    // The switch lasts only while the access points are loaded; the polling below works on the
    // copies in points.
    UseNewInstanceDataFolder(serverId);
    std::vector<CPersistedAccessPoint> points;
    CPersistedAccessPoint::GetAllAccessPoints(points);
    UseAdministratorDataFolder();
    const std::string logPath = GetInstanceFolder(serverId).ToNarrow() + "WexaFtpServer.log";
    std::map<TString, TString> failed;  // by name: the reason, empty while none is known
    std::set<TString> started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The log is read anew in each round, because the instance may write its reason while this
        // loop waits.
        std::string log;
        if (FILE* f = std::fopen(logPath.c_str(), "rb")) {
            char buffer[4096];
            while (size_t n = std::fread(buffer, 1, sizeof buffer, f)) log.append(buffer, n);
            std::fclose(f);
        }
        bool pending = false;
        for (const auto& point : points) {
            if (started.count(point.Name) || failed.count(point.Name)) continue;
            // The connection is tried before the log is searched, so a point that accepts now
            // counts as started even if the log holds a failure for it.
            if (Accepts(point.GetAddress())) {
                started.insert(point.Name);
                continue;
            }
            const TString reason = LoggedStartFailure(log, point.Name);
            if (!reason.IsEmpty()) {
                failed[point.Name] = reason;
                continue;
            }
            pending = true;
        }
        // The deadline is tested after a full round, so the points are probed at least once even
        // with a timeout of 0.
        if (!pending || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    TString text;
    for (const auto& point : points) {
        if (started.count(point.Name)) continue;
        auto it = failed.find(point.Name);
        // A point still pending at the deadline has no logged reason and is reported by its port.
        const TString reason = it != failed.end() ? it->second
                                                   : TString(u"nothing accepts connections on port ") +
                                                         TString::FromInt(point.Port);
        text += point.Name + TString(u": ") + reason + TString(u"\n");
    }
    return text;
}

uint32_t& AccessPointStartWait() {
    static uint32_t ms = 15000;
    return ms;
}

CInstanceChangeResult CreateLocalServer(const CWizardRunner& runWizard) {
    CInstanceChangeResult result;
    bool made = false;
    // Another process may take the id between AllocateServerId and mkdir. That leaves made false
    // and the loop picks a new id; any other failure ends it.
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
        result.ServerId = AllocateServerId(ReadRawList());
        if (!MakeInstanceFolder(result.ServerId, made)) break;
    }
    if (!made) {
        result.Error = TString("The folder of the new server could not be created: ") + TString(std::strerror(errno));
        return result;
    }

    UseNewInstanceDataFolder(result.ServerId);
    // An empty runWizard counts as a cancelled wizard.
    const bool finished = runWizard && runWizard(result.ServerId);
    UseAdministratorDataFolder();

    TString error;
    if (!finished) {
        result.Cancelled = true;
        RemoveInstanceFolder(result.ServerId, error);
        result.Error = error;
        return result;
    }
    // A service running on its own (from a terminal, say) restarts its
    // instances in its own process; otherwise it is stopped and started,
    // through its unit where systemd runs it.
    const bool inPlace = servicecontrol::CanRestartInPlace();
    if (!inPlace && !StopServerService(error)) {
        result.Error = TString("The service could not be stopped, so the new server was not added: ") + error;
        // error is reused as the output of the removal, so the message above has to be built
        // first.
        RemoveInstanceFolder(result.ServerId, error);
        return result;
    }
    // The list is read only now, after the wizard, so ids added to it while the wizard was open
    // are kept.
    const std::vector<TString> before = ReadRawList();
    std::vector<TString> ids = before;
    ids.push_back(result.ServerId);
    if (!WriteLocalInstanceList(ids)) {
        result.Error = TString("The instance list could not be written, so the new server was not added: ") +
                       plib::WinErrorMessage(-1);
        RemoveInstanceFolder(result.ServerId, error);
        StartServerService(error);
        return result;
    }
    if (inPlace) {
        if (!servicecontrol::RestartInPlace(error)) {
            TString ignored;
            // The old list must be back in the file before the second restart below, which reads
            // it.
            WriteLocalInstanceList(before);
            RemoveInstanceFolder(result.ServerId, ignored);
            result.Error = TString("The service could not be stopped, so the new server was not added: ") + error;
            // Whatever it did meanwhile, it takes up the old list again.
            servicecontrol::RestartInPlace(ignored);
            return result;
        }
        result.Done = true;
    } else {
        // The id is in the list from here on, so the server counts as added even when the service
        // does not start.
        result.Done = true;
        if (!StartServerService(error)) {
            result.Error = TString("The server was added, but the service could not be started: ") + error;
            return result;
        }
    }
    // What the wizard checked may still fail once the server runs (a port
    // taken meanwhile, a port below 1024 for a server without the right).
    const TString failures = CheckStartedAccessPoints(result.ServerId, AccessPointStartWait());
    if (!failures.IsEmpty())
        result.Error = TString("The server was added, but these access points could not start:\n") + failures;
    return result;
}

CInstanceChangeResult DeleteLocalServer(const TString& serverId) {
    CInstanceChangeResult result;
    result.ServerId = serverId;
    // The id becomes part of a path that is removed with all its contents, so it is checked before
    // anything is touched.
    if (!IsValidServerId(serverId)) {
        result.Error = TString("Not a valid server id: ") + serverId;
        return result;
    }
    TString error;
    const bool inPlace = servicecontrol::CanRestartInPlace();
    if (!inPlace && !StopServerService(error)) {
        result.Error = TString("The service could not be stopped, so the server was not deleted: ") + error;
        return result;
    }
    const std::vector<TString> before = ReadRawList();
    std::vector<TString> ids = before;
    // Removes each occurrence of the id. An id that is not listed leaves the list as it was, and
    // the folder is still removed.
    ids.erase(std::remove(ids.begin(), ids.end(), serverId), ids.end());
    if (!WriteLocalInstanceList(ids)) {
        result.Error = TString("The instance list could not be written, so the server was not deleted: ") +
                       plib::WinErrorMessage(-1);
        if (!inPlace) StartServerService(error);
        return result;
    }
    if (inPlace) {
        // The folder goes only once its instance has ended.
        if (!servicecontrol::RestartInPlace(error)) {
            TString ignored;
            WriteLocalInstanceList(before);
            result.Error = TString("The service could not be stopped, so the server was not deleted: ") + error;
            servicecontrol::RestartInPlace(ignored);
            return result;
        }
        result.Done = true;
        // The instance is already out of the list, so a folder that cannot be removed is reported
        // while Done stays true.
        if (!RemoveInstanceFolder(serverId, error)) result.Error = error;
        return result;
    }
    result.Done = true;
    // The folder is removed while the service is stopped. A failure here does not keep the service
    // from being started again, and both messages can end up in Error.
    if (!RemoveInstanceFolder(serverId, error)) result.Error = error;
    if (!StartServerService(error))
        result.Error += (result.Error.IsEmpty() ? TString() : TString(u"\n")) +
                        TString("The service could not be started: ") + error;
    return result;
}
