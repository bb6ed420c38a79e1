/*
 * Runs the servers behind the stored access points: the constructor starts one for each stored
 * record, and later requests start, stop, pause, restart, replace or report them. Two maps keyed
 * by name, m_Servers and m_RunningAccessPoints, hold the server objects and the records with their
 * status, and m_lock guards both. OnResourceReplacing decides whether an old server is kept or
 * dropped, and StartServerLocked then takes over the kept one or builds a new one. An
 * administrative server may be serving the very request that drops it, so it is parked on a list
 * for later release. Refusals are thrown with a code and a text.
 */
#include "admin_backend/AccessPointDomain.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <tuple>

#include "admin_backend/AdminIpcServer.h"
#include "admin_backend/ServerInstance.h"
#include "config/ConfigPlatform.h"
#include "config/PersistedWexaFtpSettings.h"
#include "platform/core/Logger.h"
#include "platform/core/WinError.h"
#include "platform/net/SslSocket.h"
#include "platform/sys/FileUtil.h"
#include "server/ftp/FtpServer.h"
#include "server/policy/WexaFtpEvents.h"
#if __has_include("server/ftp/FtpsServer.h")
#include "server/ftp/FtpsServer.h"
// Set only when the header exists, so the program also builds without this server.
// StartServerLocked then refuses such access points with code 4. The two macros below work the
// same way.
#define WEXA_HAVE_FTPS 1
#endif
#if __has_include("ssh/SftpServer.h")
#include "ssh/SftpServer.h"
#define WEXA_HAVE_SFTP 1
#endif
#if __has_include("server/http/HttpServer.h")
#include "server/http/HttpServer.h"
#define WEXA_HAVE_HTTP 1
#endif

using plib::TString;
using Exception = IResourceDomain::CProcessingException;

namespace {

std::mutex g_handlerLock;
std::shared_ptr<Ftp::IServerHandler> g_handler;

TString LastErrorText() { return plib::WinErrorMessage(plib::GetLastError()); }

// The type counts as part of the endpoint because it decides the server class. Name, certificate
// and tuning values are left out: they can change while the same server keeps its socket.
bool SameEndpoint(const CPersistedAccessPoint& a, const CPersistedAccessPoint& b) {
    return a.IpAddress == b.IpAddress && a.Port == b.Port && a.Type == b.Type;
}

// Opens a listening socket on the endpoint and closes it again, throwing code 3 if that fails. It
// gives the administrator a clear message early, but reserves nothing: the port can still be taken
// before the real server binds it.
void ListenTest(const CPersistedAccessPoint& record) {
    plib::CIpSocket probe;
    bool ok = probe.Listen(record.GetAddress(), 0);
    // Read before Close, which may overwrite the last error.
    TString error = ok ? TString() : LastErrorText();
    probe.Close();
    if (!ok)
        throw Exception(3, TString(u"Could not listen on port ") + TString::FromInt(record.Port) + u".\r\n" + error);
}

}  // namespace

std::shared_ptr<Ftp::IServerHandler> GetSharedServerHandler() {
    std::lock_guard<std::mutex> lock(g_handlerLock);
    // The one policy handler of the process, also reached as CWexaFtpEvents::GetInstance.
    if (!g_handler) g_handler = CWexaFtpEvents::GetInstance();
    return g_handler;
}

// The handler reaches a server in StartServerLocked, so servers already running keep the one they
// were given. To serve the first servers too, it must be set before the domain is constructed.
void SetSharedServerHandler(std::shared_ptr<Ftp::IServerHandler> handler) {
    std::lock_guard<std::mutex> lock(g_handlerLock);
    g_handler = std::move(handler);
}

TString CAccessPointResourceDomain::GetCertificateFolder() { return config::GetDataFolder() + u"Certificates/"; }

// An access point without a certificate gives an empty path. For "site.pem" the result is
// "Temp/site.pem.privkey.tmp" below the certificate folder. The suffixes here and in
// GetTempCertificateFile must match those RemoveTemporaryKeyFiles looks for, or key files would
// stay on disk.
TString CAccessPointResourceDomain::GetTempKeyFile(const TString& name) {
    return name.IsEmpty() ? TString() : GetCertificateFolder() + u"Temp/" + name + u".privkey.tmp";
}

TString CAccessPointResourceDomain::GetTempCertificateFile(const TString& name) {
    return name.IsEmpty() ? TString() : GetCertificateFolder() + u"Temp/" + name + u".cert.tmp";
}

CAccessPointResourceDomain::CAccessPointResourceDomain() : CBaseXmlResourceDomain(u"/accesspoints/") {
    plib::Log(plib::kLogLogic, u"ServerInstanceResourceDomain is starting up, creating all the servers");
    std::vector<CPersistedAccessPoint> stored;
    CPersistedAccessPoint::FetchAll(stored);
    for (const auto& ap : stored) {
        CRunningAccessPoint record(ap);
        // Each failure is caught on its own, so one bad access point does not keep the rest from
        // starting. It is recorded with the error status and has no entry in m_Servers, so a later
        // "start" tries it afresh.
        try {
            StartServer(record);
        } catch (const std::exception& e) {
            // The administrator tells why an access point is not running.
            const auto* refused = dynamic_cast<const Exception*>(&e);
            // The domain's own exception carries its text in GetMessage; other exceptions have
            // just what().
            TString reason = refused ? refused->GetMessage() : TString(e.what());
            // Messages such as the one from ListenTest contain a line break, which would split the
            // log entry.
            reason.Replace(TString(u"\r\n"), TString(u" "));
            plib::Log(plib::kLogError, TString(u"The access point ") + plib::LogEscape(record.Name) +
                                           TString(u" could not start: ") + plib::LogEscape(reason));
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            record.Status = CRunningAccessPoint::GetErrorStatus();
            m_RunningAccessPoints[record.Name] = record;
        }
    }
}

CAccessPointResourceDomain::~CAccessPointResourceDomain() {
    // The servers go first because they may still read the temporary key files that the next call
    // deletes.
    ReleaseServers();
    RemoveTemporaryKeyFiles();
}

void CAccessPointResourceDomain::ReleaseServers() {
    std::map<TString, std::shared_ptr<Ftp::IServer>> servers;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // The map is emptied under the lock, but the servers are destroyed after it is released. A
        // server thread that needs m_lock while it shuts down is then not held up by this one.
        servers.swap(m_Servers);
    }
    servers.clear();
    // Parked servers still read the key files; they go once the list is empty.
    ServerInstanceResourceDomain::DrainPendingReleaseList();
}

void CAccessPointResourceDomain::RemoveTemporaryKeyFiles() {
    std::string folder = (GetCertificateFolder() + u"Temp/").ToNarrow();
    DIR* dir = opendir(folder.c_str());
    // No folder means no files were ever split, so there is nothing to remove.
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        auto endsWith = [&](const char* suffix) {
            size_t n = strlen(suffix);
            // The length test comes first, as the subtraction would wrap round for a name shorter
            // than the suffix. A name that is nothing but the suffix is not matched.
            return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
        };
        if (endsWith(".privkey.tmp") || endsWith(".cert.tmp")) unlink((folder + name).c_str());
    }
    closedir(dir);
}

void CAccessPointResourceDomain::StartServer(const CRunningAccessPoint& record) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    StartServerLocked(record, true);
}

// The caller must hold m_lock. The maps are written at the very end, so an exception on the way
// leaves their entries as they were. listenTest is false when a parked server is known to hold the
// port still, since the probe would then fail for certain.
void CAccessPointResourceDomain::StartServerLocked(const CRunningAccessPoint& record, bool listenTest) {
    TString folder = GetCertificateFolder();
    // Readable by the owner alone, because private keys are written below it. The result is
    // ignored, as the folder usually exists already.
    mkdir(folder.ToNarrow().c_str(), 0700);
    mkdir((folder + u"Temp/").ToNarrow().c_str(), 0700);
    plib::Log(plib::kLogLogic, TString(u"ServerInstanceResourceDomain is starting a ") + record.Type +
                                   u" server on port " + TString::FromInt(record.Port));
    plib::CInetAddress address = record.GetAddress();
    TString keyFile = GetTempKeyFile(record.CertificateFileName);
    TString certificateFile = GetTempCertificateFile(record.CertificateFileName);
    // Splits the combined file into the two temporary files before a server gets their paths.
    // Other certificate kinds, and records without a certificate, skip this.
    if (CPersistedAccessPoint::GetCertificateKind(record.Type) == CPersistedAccessPoint::GetSslCertificateKind() &&
        !record.CertificateFileName.IsEmpty()) {
        if (!plib::SplitCertificateAndKey(folder + record.CertificateFileName, certificateFile, keyFile))
            throw Exception(4, TString(u"Could not load certificate file\r\n") + LastErrorText());
    }

    std::shared_ptr<Ftp::IServer> server;
    auto kept = m_Servers.find(record.Name);
    auto running = m_RunningAccessPoints.find(record.Name);
    bool keptPaused = false;
    // A server is kept if it exists under this name and its address, port and type are unchanged.
    // With a new send buffer size, say, the same object stays and gets the new value below. A move
    // from port 21 to 2121 builds a new server instead.
    if (kept != m_Servers.end() && kept->second && running != m_RunningAccessPoints.end() &&
        SameEndpoint(running->second, record)) {
        server = kept->second;
        // Must be read now, since the record holding the old status is overwritten at the end.
        keptPaused = running->second.Status == CRunningAccessPoint::GetPausedStatus();
    } else {
        // Only a new server is probed for. A kept one holds the port itself, so the probe would
        // fail against it.
        if (listenTest) ListenTest(record);
        const TString& type = record.Type;
        if (type == CPersistedAccessPoint::GetPlainFtpType()) {
            server = std::make_shared<Ftp::CFtpServer>(address, record.Name);
        } else if (type == CPersistedAccessPoint::GetSecureFtpType()) {
#ifdef WEXA_HAVE_SFTP
            // The host key is the certificate folder's file of that name.
            auto sftp = std::make_shared<Ftp::CSftpServer>(address, record.Name, folder + record.CertificateFileName);
            // A server without its host key or its socket would look running while nothing listens.
            if (!sftp->GetStartError().IsEmpty())
                throw Exception(4, TString(u"Could not start the SFTP server\r\n") + sftp->GetStartError());
            server = sftp;
#else
            throw Exception(4, u"SFTP access points are not available in this build");
#endif
        } else if (type == CPersistedAccessPoint::GetImplicitFtpsType() ||
                   type == CPersistedAccessPoint::GetExplicitFtpsType()) {
#ifdef WEXA_HAVE_FTPS
            auto mode = type == CPersistedAccessPoint::GetImplicitFtpsType() ? Ftp::CFtpsServer::Implicit : Ftp::CFtpsServer::Explicit;
            server = std::make_shared<Ftp::CFtpsServer>(address, record.Name, mode, keyFile, certificateFile);
#else
            throw Exception(4, u"FTPS access points are not available in this build");
#endif
        } else if (type == CPersistedAccessPoint::GetAdministrativeType()) {
            server = std::make_shared<CAdminIpcServer>(record.Name, address, keyFile, certificateFile);
        } else if (type == CPersistedAccessPoint::GetHttpType() || type == CPersistedAccessPoint::GetHttpsType()) {
#ifdef WEXA_HAVE_HTTP
            bool tls = type == CPersistedAccessPoint::GetHttpsType();
            // Plain HTTP is given empty paths even when the record names a certificate.
            server = std::make_shared<Ftp::CHttpServer>(address, record.Name, record.HttpSettings,
                                                        tls ? keyFile : TString(), tls ? certificateFile : TString());
#else
            throw Exception(4, u"HTTP access points are not available in this build");
#endif
        } else {
            throw Exception(2, TString(u"Unknown server type ") + type);
        }
    }

    // From here on the steps apply to kept and new servers alike; this is how changed settings
    // reach a server that is already running.
    server->TcpSendBufferSize = record.TcpSendBufferSize;
    // The cast yields null for servers not derived from CFtpServer, which have no data port range.
    if (auto* ftp = dynamic_cast<Ftp::CFtpServer*>(server.get())) ftp->SetDataPortRange(record.DataPortStart, record.DataPortEnd);
    if (auto* admin = dynamic_cast<CAdminIpcServer*>(server.get())) {
        admin->SetKeyFile(keyFile);
        admin->SetCertificateFile(certificateFile);
    }
    server->SetHandler(GetSharedServerHandler());
    // Also called on a kept server that is already running, so Start has to report success in that
    // case too.
    if (!server->Start()) throw Exception(4, u"The server thread could not be started");
    // A kept server that was paused listens again, as its status will say.
    if (keptPaused && !server->SetAcceptPaused(false))
        throw Exception(3, TString(u"Could not listen on port ") + TString::FromInt(record.Port) + TString(u".\r\n"));

    // The status is set on a copy, so the caller's record stays unchanged.
    CRunningAccessPoint runningRecord(record);
    runningRecord.Status = CRunningAccessPoint::GetRunningStatus();
    m_RunningAccessPoints[record.Name] = runningRecord;
    // Stored last, once the server has started. An earlier server under this name with another
    // endpoint loses the map's reference here.
    m_Servers[record.Name] = server;
}

// Leaves the caller's pointer null in every case and accepts one that is null already. Without
// parking, the server is destroyed here if this was the last reference.
void CAccessPointResourceDomain::ParkOrRelease(std::shared_ptr<Ftp::IServer>& server, bool administrative) {
    if (!server) return;
    if (administrative) {
        // The request may be served by this very server: the main loop drops it.
        plib::CWriteLocalLock<ServerInstanceResourceDomain::ServerList> pending(
            ServerInstanceResourceDomain::GetPendingReleaseList());
        pending->push_back(server);
    }
    server.reset();
}

IResourceDomain::Bytes CAccessPointResourceDomain::Get(const TString& name) {
    auto parts = name.Split(u"/");
    // A path such as "ftp1/logfile" returns the log from the working directory, whatever the first
    // part says. If the file cannot be opened the result is empty and no error is raised.
    if (parts.size() == 2 && parts[1] == TString(u"logfile")) {
        std::ifstream in("logfile.log", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return CBaseXmlResourceDomain::Get(name);
}

// An empty name applies the action to every stored access point, and an unknown name is refused
// with code 1. The targets come from the store, so a start or restart uses the saved settings.
// With several targets an exception ends the loop, and those already handled stay changed: pausing
// three of which the second is stopped pauses the first and then throws.
void CAccessPointResourceDomain::Post(const TString& name, Parameters parameters) {
    std::vector<CRunningAccessPoint> targets;
    if (name.IsEmpty()) {
        StoreGetAll(targets);
    } else {
        CRunningAccessPoint one;
        if (!StoreFetch(name, one)) throw Exception(1, NotFoundText(name));
        targets.push_back(one);
    }
    const TString action = parameters[u"action"];
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (const auto& target : targets) {
        const TString& key = target.Name;
        bool administrative = target.Type == CPersistedAccessPoint::GetAdministrativeType();
        if (action == TString(u"stop")) {
            auto it = m_Servers.find(key);
            if (it != m_Servers.end()) {
                // This copy keeps the server alive while its map entry is erased, so ParkOrRelease
                // can decide how it ends.
                std::shared_ptr<Ftp::IServer> server = it->second;
                m_Servers.erase(it);
                ParkOrRelease(server, administrative);
            }
            // The lookup creates an empty record if there was none; the empty name gives that
            // away, and the record is then filled from the target.
            CRunningAccessPoint& r = m_RunningAccessPoints[key];
            if (r.Name.IsEmpty()) r = target;
            r.Status = CRunningAccessPoint::GetStoppedStatus();
        } else if (action == TString(u"start")) {
            auto it = m_Servers.find(key);
            // True after a stop or a failed start, when no server object is left and a full start
            // is needed. A paused server still has its object and goes the other way.
            if (it == m_Servers.end() || !it->second) {
                StartServerLocked(target, true);
            } else {
                it->second->Start();
                // A paused server listens again on its port; one taken in
                // the meantime leaves it paused, and the administrator hears so.
                if (!it->second->SetAcceptPaused(false))
                    throw Exception(3, TString(u"Could not listen on port ") + TString::FromInt(target.Port) +
                                           TString(u".\r\n"));
                m_RunningAccessPoints[key].Status = CRunningAccessPoint::GetRunningStatus();
            }
        } else if (action == TString(u"pause")) {
            auto it = m_Servers.find(key);
            if (it == m_Servers.end() || !it->second) throw Exception(2, u"The access point is not running");
            // Pausing keeps the server object in m_Servers, so a later "start" can resume it
            // without building a new one.
            it->second->SetAcceptPaused(true);
            m_RunningAccessPoints[key].Status = CRunningAccessPoint::GetPausedStatus();
        } else if (action == TString(u"restart")) {
            // Having no server is no error here: restarting a stopped access point simply starts
            // it. Erasing the entry first matters, since StartServerLocked would otherwise find
            // the old server and keep it.
            auto it = m_Servers.find(key);
            if (it != m_Servers.end()) {
                std::shared_ptr<Ftp::IServer> server = it->second;
                m_Servers.erase(it);
                ParkOrRelease(server, administrative);
            }
            // A parked administration server still holds its port for up to a
            // second; the new one's accept thread retries the bind meanwhile.
            StartServerLocked(target, !administrative);
        } else {
            throw Exception(2, u"Action is not supported");
        }
    }
}

// Checks a whole list and throws at the first record that cannot be used. It changes neither map,
// so a refused list leaves the running servers as they are.
void CAccessPointResourceDomain::ValidateList(const std::vector<CRunningAccessPoint>& list) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const TString folder = GetCertificateFolder();
    bool administrative = false;
    for (const auto& record : list) {
        // Compared without regard to case, so a different spelling cannot get round the
        // reservation.
        if (record.Name.EqualsNoCase(WexaPolicy::GetAdminTunnelServerName()))
            throw Exception(2, TString(u"The name ") + WexaPolicy::GetAdminTunnelServerName() + u" is reserved");
        const TString& type = record.Type;
        if (type != CPersistedAccessPoint::GetPlainFtpType() && type != CPersistedAccessPoint::GetSecureFtpType() &&
            type != CPersistedAccessPoint::GetImplicitFtpsType() && type != CPersistedAccessPoint::GetExplicitFtpsType() &&
            type != CPersistedAccessPoint::GetAdministrativeType() && type != CPersistedAccessPoint::GetHttpType() &&
            type != CPersistedAccessPoint::GetHttpsType())
            throw Exception(2, TString(u"Unknown server type ") + type);
        if (type == CPersistedAccessPoint::GetAdministrativeType()) administrative = true;
        // Catches a missing file before the list is accepted. The text is the one
        // StartServerLocked uses when a file cannot be split.
        if (!record.CertificateFileName.IsEmpty() &&
            CPersistedAccessPoint::GetCertificateKind(type) == CPersistedAccessPoint::GetSslCertificateKind() &&
            !plib::FileUtil::FileExists(folder + record.CertificateFileName))
            throw Exception(4, TString(u"Could not load certificate file\r\n") +
                                   plib::WinErrorMessage(plib::winerr::kFileNotFound));
        // A port one of our own servers holds is handed over by the replacement.
        bool ours = false;
        // Unlike SameEndpoint this ignores the type: turning an FTP access point into an HTTP one
        // on the same port is fine, although a probe would find the port busy.
        for (const auto& [runningName, running] : m_RunningAccessPoints)
            if (running.Port == record.Port && running.IpAddress == record.IpAddress) ours = true;
        if (!ours) ListenTest(record);
    }
    // Refuses a list that would drop the last administrative access point. If none is recorded at
    // present, a list without one is accepted.
    if (!administrative)
        for (const auto& [runningName, running] : m_RunningAccessPoints)
            if (running.Type == CPersistedAccessPoint::GetAdministrativeType())
                throw Exception(2, u"Can't remove the last administrative access point");
}

// Just the pointer is stored. The caller must keep the list alive until it calls again with null,
// because FindReplacement reads it in between.
void CAccessPointResourceDomain::OnListReplacing(const std::vector<CRunningAccessPoint>* list) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_replacement = list;
}

// Takes no lock itself, so the caller must hold m_lock. The result points into the caller's list.
// With "ftp1" running on port 21, a list entry "ftp1" with the same address, port and type is
// returned, while one moved to port 2121 gives null.
const CRunningAccessPoint* CAccessPointResourceDomain::FindReplacement(const TString& name) const {
    if (!m_replacement) return nullptr;
    auto running = m_RunningAccessPoints.find(name);
    if (running == m_RunningAccessPoints.end()) return nullptr;
    for (const auto& record : *m_replacement)
        if (record.Name.EqualsNoCase(name) && SameEndpoint(running->second, record)) return &record;
    return nullptr;
}

void CAccessPointResourceDomain::ApplyResource(const TString& name, CRunningAccessPoint& record) {
    // Both names are checked, so the reserved name can be neither edited nor taken by renaming
    // another access point.
    if (name.EqualsNoCase(WexaPolicy::GetAdminTunnelServerName()) ||
        record.Name.EqualsNoCase(WexaPolicy::GetAdminTunnelServerName()))
        throw Exception(2, TString(u"The name ") + WexaPolicy::GetAdminTunnelServerName() + u" is reserved");
    // The server-wide entries a GET adds come back with the record; kept,
    // they would outlive their removal from the settings.
    CIpRestrictionSet& entries = record.Restrictions.IpRestriction;
    // Removes the entries whose InheritedFrom is filled, which is how WriteResource marks the
    // server-wide ones; the access point's own entries have it empty. erase returns the next
    // element, so the loop stays valid.
    for (auto it = entries.begin(); it != entries.end();) it = it->InheritedFrom.IsEmpty() ? std::next(it) : entries.erase(it);
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    StartServerLocked(record, true);
}

// Decides the fate of the running server when its record is replaced (exists is true) or removed
// (false). An early return leaves both map entries in place, and StartServerLocked can take the
// server over. Otherwise both are erased and the server is parked or released. The exceptions come
// before the maps are touched, so a refused change leaves the server running.
void CAccessPointResourceDomain::OnResourceReplacing(const TString& name, bool exists, const CRunningAccessPoint& record) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::shared_ptr<Ftp::IServer> server;
    auto sit = m_Servers.find(name);
    if (sit != m_Servers.end()) server = sit->second;
    auto rit = m_RunningAccessPoints.find(name);
    bool administrative = rit != m_RunningAccessPoints.end() &&
                          rit->second.Type == CPersistedAccessPoint::GetAdministrativeType();
    if (exists && administrative) {
        // An administrative server stays when its endpoint does, so the connection making the
        // change survives. If the endpoint moves, the new one is tested first; a busy port is then
        // reported while the old server still listens.
        if (server && SameEndpoint(rit->second, record)) return;
        ListenTest(record);
    }
    // A whole list that keeps this access point at its endpoint keeps its
    // server running: the new record takes it over.
    if (!exists && server && FindReplacement(name)) return;
    // Guards a single removal; for a whole list ValidateList has this rule.
    if (server && administrative && !exists && !m_replacement) {
        bool another = false;
        for (const auto& [otherName, other] : m_RunningAccessPoints) {
            if (otherName == name || other.Type != CPersistedAccessPoint::GetAdministrativeType()) continue;
            // A record alone is not enough to count as another way in. There must be a server
            // object, and a false result from Wait(1) is taken to mean that its thread is still
            // running.
            auto os = m_Servers.find(otherName);
            if (os != m_Servers.end() && os->second && !os->second->Wait(1)) another = true;
        }
        if (!another) throw Exception(2, u"Can't remove the last administrative access point");
    }
    // Both entries go together. A record left without its server would be reported as an error,
    // and a server left behind would be kept by the next start.
    m_Servers.erase(name);
    m_RunningAccessPoints.erase(name);
    ParkOrRelease(server, administrative);
}

// Takes the record by value, so the corrections below go to the reply and not into the maps. The
// running record is preferred because it carries the status; the one passed in serves when there
// is none.
TString CAccessPointResourceDomain::WriteResource(CRunningAccessPoint record) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        auto rit = m_RunningAccessPoints.find(record.Name);
        if (rit != m_RunningAccessPoints.end()) record = rit->second;
        // The recorded status is checked against the server itself. If it says running or paused
        // but the server is gone or has finished, the reply says error.
        if (record.Status == CRunningAccessPoint::GetRunningStatus() ||
            record.Status == CRunningAccessPoint::GetPausedStatus()) {
            auto sit = m_Servers.find(record.Name);
            if (sit == m_Servers.end() || !sit->second || sit->second->IsFinished())
                record.Status = CRunningAccessPoint::GetErrorStatus();
        }
        // The passive range the server draws from, not the stored form of
        // it (whose defaults stand for the platform's range).
        auto sit = m_Servers.find(record.Name);
        auto* ftp = sit == m_Servers.end() ? nullptr : dynamic_cast<Ftp::CFtpServer*>(sit->second.get());
        if (ftp) {
            record.DataPortStart = ftp->GetDataPortStart();
            record.DataPortEnd = ftp->GetDataPortEnd();
        } else {
            // With no FTP server to ask, the range is worked out from the record's own values, so
            // the reply holds the effective ports in either case.
            std::tie(record.DataPortStart, record.DataPortEnd) =
                Ftp::CFtpServer::EffectiveDataPortRange(record.DataPortStart, record.DataPortEnd);
        }
    }
    CPersistedWexaFtpSettings settings = CPersistedWexaFtpSettings::GetCurrent();
    // Each entry is copied so that it can be marked as inherited before it joins the record.
    // ApplyResource relies on this mark to take the entries out again when a client sends the
    // record back.
    for (auto entry : settings.Restrictions.IpRestriction) {
        entry.InheritedFrom = u"Global server settings";
        record.Restrictions.IpRestriction.insert(entry);
    }
    return CBaseXmlResourceDomain::WriteResource(record);
}

// Returns a shared pointer, so the server stays alive for the caller even if it is stopped right
// after the lock is released. An unknown name gives null.
std::shared_ptr<Ftp::IServer> CAccessPointResourceDomain::GetServer(const TString& name) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = m_Servers.find(name);
    return it == m_Servers.end() ? nullptr : it->second;
}

// Gives the last recorded status without checking that the server still runs, as WriteResource
// does. An unknown name gives an empty text.
TString CAccessPointResourceDomain::GetStatus(const TString& name) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = m_RunningAccessPoints.find(name);
    return it == m_RunningAccessPoints.end() ? TString() : it->second.Status;
}

// ---- store: access points are stored without their status ------------------------

bool CResourceStore<CRunningAccessPoint>::Fetch(const TString& name, CRunningAccessPoint& out) {
    CPersistedAccessPoint stored;
    // If the name is not stored, out is left untouched.
    if (!CPersistedAccessPoint::Fetch(name, stored)) return false;
    out = CRunningAccessPoint(stored);
    return true;
}

void CResourceStore<CRunningAccessPoint>::GetAll(std::vector<CRunningAccessPoint>& out) {
    std::vector<CPersistedAccessPoint> stored;
    CPersistedAccessPoint::FetchAll(stored);
    // Earlier contents of the list are dropped, so the caller gets exactly what is stored.
    out.clear();
    for (const auto& s : stored) out.emplace_back(s);
}

bool CResourceStore<CRunningAccessPoint>::Add(const CRunningAccessPoint& record) {
    return CPersistedAccessPoint::Add(static_cast<const CPersistedAccessPoint&>(record));
}

bool CResourceStore<CRunningAccessPoint>::Save(const CRunningAccessPoint& record, const TString& oldName) {
    CPersistedAccessPoint stored(record);
    return stored.SaveWithDerivedName(oldName);
}

bool CResourceStore<CRunningAccessPoint>::Remove(const TString& name) { return CPersistedAccessPoint::Remove(name); }

bool CResourceStore<CRunningAccessPoint>::SaveAll(const std::vector<CRunningAccessPoint>& list) {
    // The range constructor cuts every element down to its persisted base class and keeps the
    // order of the list.
    std::vector<CPersistedAccessPoint> stored(list.begin(), list.end());
    return CPersistedAccessPoint::SaveAll(stored);
}
