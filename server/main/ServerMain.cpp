#include "server/main/ServerMain.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "admin_backend/ServerInstance.h"
#include "config/ConfigPlatform.h"
#include "config/PersistedAcl.h"
#include "config/PersistedUser.h"
#include "config/PersistedWexaFtpSettings.h"
#include "platform/core/Heap.h"
#include "platform/core/Logger.h"
#include "platform/core/Sync.h"
#include "platform/sys/DataFolder.h"
#include "platform/sys/Xml.h"
#include "platform/proc/CrashReporter.h"

using plib::TString;

namespace WexaServer {

namespace {

const char kUsage[] = "usage:\n\t%s <Server ID>\n";

bool MakeFolders(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each connection costs a descriptor or more: the soft limit (1024 where a
// unit sets none) goes up to the hard one.
void RaiseDescriptorLimit() {
    rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        plib::Log(plib::kLogWarning, TString(u"Could not raise the descriptor limit: ") + TString(strerror(errno)));
}

TString ShutdownEventName(const TString& id) { return TString(u"WexaFtpInstanceShutdown-") + id; }

// SIGINT and SIGTERM set the shutdown event, SIGHUP (as logrotate sends it)
// opens the log file again; from a thread of their own (a signal handler may
// not touch the event's file).
void StartSignalThread(const TString& eventName, const sigset_t& set, std::shared_ptr<plib::CLogFileWriter> log) {
    std::thread([eventName, set, log]() {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (sig == SIGHUP) {
                log->Reopen();
                plib::Log(plib::kLogLogic, u"The log file was opened again (SIGHUP)");
                continue;
            }
            plib::CEvent event(eventName);
            event.SetState(true);
        }
    }).detach();
}

}  // namespace

bool IsValidServerId(const char* id) {
    if (!id || !*id) return false;
    if (id[0] < '1' || id[0] > '9') return false;
    if (strchr(id, '/') || strstr(id, "..")) return false;
    for (const char* p = id; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
    return strlen(id) < 200;
}

int ServerMain(int argc, char** argv) {
    plib::BoundHeapArenas();
    const char* program = argc > 0 ? argv[0] : "WexaFtpServer";
    const char* base = strrchr(program, '/');
    base = base ? base + 1 : program;
    const char* id = argc >= 2 ? argv[1] : nullptr;
    bool valid = IsValidServerId(id);

    TString serverId = valid ? TString(id) : TString();
    std::string instanceFolder;
    if (valid) {
        instanceFolder = (WexaFtpMisc::GetServerDataFolder() + WexaFtpMisc::GetInstanceFolderName(serverId) + u"/")
                             .ToNarrow();
    }
    std::string logPath = instanceFolder + "WexaFtpServer.log";
    plib::Log(plib::kLogLogic, TString(u"WexaFtpServer is starting, server id ") + plib::LogEscape(TString(id ? id : "")));

    if (!valid) {
        printf(kUsage, base);
        fflush(stdout);
        return 1;
    }

    // SIGINT/SIGTERM/SIGHUP are taken by one thread; block them before any
    // other thread starts (until then a SIGHUP waits, it does not end us).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();

    // Without its runtime folder the instance could neither see its shutdown
    // event nor the service's lock, and would run unstoppably.
    if (plib::GetRuntimeDirectory().empty()) {
        fprintf(stderr,
                "WexaFtpServer: the runtime folder for named locks and events is unusable "
                "(WEXAFTP_RUNTIME_DIR must be a folder of this user with mode 0700)\n");
        return 2;
    }
    if (!MakeFolders(instanceFolder.substr(0, instanceFolder.size() - 1)) || chdir(instanceFolder.c_str()) != 0) {
        fprintf(stderr, "WexaFtpServer: cannot create or enter the instance folder %s: %s\n", instanceFolder.c_str(),
                strerror(errno));
        return 2;
    }
    config::SetDataFolder(TString(instanceFolder));
    // Saves a kill interrupted left their temporary files; before any store
    // reads or saves a file (the lines wait for the log file).
    for (const std::string& name : plib::RemoveStaleSaveFiles(TString(instanceFolder)))
        plib::Log(plib::kLogWarning, TString(u"Removed the temporary file ") + plib::LogEscape(TString::FromUtf8(name)) +
                                         u" of an interrupted save");

    bool crashReporting = CPersistedWexaFtpSettings::GetCurrent().EnableCrashReporting;
    WexaCrash::Install(instanceFolder, logPath, crashReporting ? 3 : 2);

    const TString eventName = ShutdownEventName(serverId);
    plib::CEvent shutdown(eventName);

    auto writer = std::make_shared<plib::CLogFileWriter>(TString(logPath));
    plib::CLogger::GetInstance()->AddWriter(writer);
    StartSignalThread(eventName, set, writer);
    plib::Log(plib::kLogLogic, TString(u"WexaFtpServer instance ") + plib::LogEscape(serverId) + u" started in " +
                                   TString(instanceFolder));

    ServerInstanceResourceDomain::GetResourceDomains();

    plib::CMutex service(u"WexaFtpService");
    while (!shutdown.IsSet()) {
        ServerInstanceResourceDomain::DrainPendingReleaseList();
        plib::TrimHeapWhenDue();
        if (service.TryLock(1000)) {
            // No service holds its lock: no service is running.
            plib::Log(plib::kLogLogic, u"No service is running, the instance ends");
            shutdown.SetState(true);
            service.Unlock();
        }
    }
    plib::Log(plib::kLogLogic, u"WexaFtpServer is shutting down");
    ServerInstanceResourceDomain::ReleaseResourceDomains();
    ServerInstanceResourceDomain::DrainPendingReleaseList();
    // Changes the sessions left to the stores' writer threads reach the files.
    CPersistedUser::FlushLater();
    CPersistedAcl::FlushLater();
    CPersistedWexaFtpSettings::FlushLater();  // bans
    // The event has done its work; the next start of this instance begins clear.
    shutdown.SetState(false);
    if (size_t left = plib::GetThreadsLeftRunning()) {
        // What their threads use would be destroyed under them by the static
        // destructors: everything is saved, so the process ends here.
        plib::Log(plib::kLogError, TString(u"WexaFtpServer stopped; ") + TString::FromInt(static_cast<int64_t>(left)) +
                                       u" threads that did not end in time end with the process");
        fflush(stdout);
        _exit(0);
    }
    plib::Log(plib::kLogLogic, u"WexaFtpServer stopped");
    return 0;
}

}  // namespace WexaServer
