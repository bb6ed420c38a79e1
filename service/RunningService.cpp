/*
 * Keeps one server process running for each valid id of the instance list while this service holds
 * a lock that keeps a second service from doing the same. Run is the thread body: it takes the
 * lock, records the process id, starts the instances, then alternates between WaitForNextCheck and
 * a Check of each instance until the stop event is set. While it runs, only the runner thread
 * touches m_Instances. Other threads ask for work by setting an event and read the copied m_States
 * under m_StateLock, which Publish refreshes. On a stop the instances end first, then the pid file
 * goes, then the lock.
 */
#include "service/RunningService.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/core/Logger.h"
#include "service/ServiceControl.h"
#include "service/ServiceCore.h"

namespace {

using Clock = std::chrono::steady_clock;

plib::TString Num(int64_t v) { return plib::TString::FromInt(v); }

}  // namespace

CRunnerOptions CRunnerOptions::FromEnvironment() {
    CRunnerOptions o;
    if (const char* v = std::getenv("WEXAFTP_INSTANCE_STOP_WAIT_MS")) {
        char* end = nullptr;
        unsigned long ms = std::strtoul(v, &end, 10);
        // Takes the value only if the whole text is a number: "5000" gives 5000, while "", "5s"
        // and 4294967295 leave the default of 100000. A number too large for strtoul comes back as
        // its maximum and fails the same range test. 0 is accepted and makes Stop look at the
        // process once without waiting.
        if (end != v && *end == '\0' && ms <= 0xFFFFFFFEul) o.StopWaitMs = static_cast<uint32_t>(ms);
    }
    return o;
}

// ---- one instance -------------------------------------------------------------

CRunningService::CRunningInstance::CRunningInstance(const plib::TString& serverId, const CRunnerOptions& options)
    : m_ServerId(serverId), m_Options(options) {
    plib::TString program = options.ServerProgram.IsEmpty() ? GetServerProgramCommand() : options.ServerProgram;
    m_Arguments = {program, serverId};
    Start();
}

CRunningService::CRunningInstance::~CRunningInstance() { Stop(); }

void CRunningService::CRunningInstance::Start() {
    // A set event left by an earlier run would end the new process at once.
    OpenInstanceShutdownEvent(m_ServerId).SetState(false);
    auto process = std::make_shared<plib::CProcess>(m_Arguments, plib::TString());
    process->SetOutputLimit(0);  // read and dropped: nobody uses it
    process->SetDestroyWait(0);  // waits happen in Stop
    m_Process = std::move(process);
    m_StartedAt = Clock::now();
    // Each start opens a new run, so Check must judge the end of this one afresh. m_QuickFailures
    // is left alone, since it counts across runs.
    m_EndHandled = false;
    ++m_StartCount;
    if (m_Process->HasProcess()) {
        plib::Log(plib::kLogLogic, plib::TString("Started server instance ") + m_ServerId + plib::TString(", pid ") +
                                       Num(m_Process->GetPid()));
    } else {
        plib::Log(plib::kLogError, plib::TString("Could not start server instance ") + m_ServerId + plib::TString(": ") +
                                       plib::TString(std::strerror(m_Process->GetStartError())));
    }
}

void CRunningService::CRunningInstance::Drain() {
    // The result is ignored on purpose: noticing that the process ended and starting it again is
    // left to Check, so output can be drained at any moment without changing the restart schedule.
    if (m_Process) m_Process->WaitForOutput(0);
}

void CRunningService::CRunningInstance::AddOutputHandles(std::vector<int>& fds) const {
    if (!m_Process) return;
    for (int fd : m_Process->GetOutputHandles()) fds.push_back(fd);
}

void CRunningService::CRunningInstance::Signal(int sig) const {
    // A pid stays reserved until its process is reaped, so testing IsRunning first keeps the
    // signal from reaching an unrelated process that was given the same number.
    if (m_Process && m_Process->IsRunning()) ::kill(m_Process->GetPid(), sig);
}

pid_t CRunningService::CRunningInstance::GetPid() const {
    return m_Process && m_Process->IsRunning() ? m_Process->GetPid() : 0;
}

// Runs once per check interval. The first call that finds the process ended logs the end and sets
// the back-off; later calls for the same end only count the skipped checks down, and the call that
// finds none left starts the next run.
void CRunningService::CRunningInstance::Check() {
    if (m_GivenUp || m_Stopped || !m_Process) return;
    if (!m_Process->WaitForOutput(0)) return;  // still running

    // Without this flag each skipped check would count the same end as another quick failure.
    if (!m_EndHandled) {
        m_EndHandled = true;
        // The run is measured up to the check that notices the end, not to the exit itself, so it
        // can come out longer than the process lived by up to the time between two checks.
        auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_StartedAt).count();
        if (m_Process->HasProcess()) {
            int sig = m_Process->GetTermSignal();
            plib::Log(plib::kLogWarning,
                      plib::TString("Server instance ") + m_ServerId +
                          (sig ? plib::TString(" was ended by signal ") + Num(sig)
                               : plib::TString(" ended with exit code ") + Num(m_Process->GetExitCode())));
        }
        if (ran < static_cast<int64_t>(m_Options.QuickFailureMs)) {
            ++m_QuickFailures;
            if (m_QuickFailures >= m_Options.MaxQuickFailures) {
                m_GivenUp = true;
                // Dropping the process also takes the instance out of the poll set and makes
                // GetPid report 0.
                m_Process.reset();
                plib::Log(plib::kLogError,
                          plib::TString("Server instance ") + m_ServerId + plib::TString(" ended ") + Num(m_QuickFailures) +
                              plib::TString(" times in a row soon after its start; it is not started again until "
                                            "the service restarts"));
                return;
            }
            // Failures 1, 2, 3 and 4 in a row give 0, 1, 3 and 7 checks to skip; with the default
            // limit the fifth gives up above. The shift is capped at 31 and done in 64 bits, so a
            // larger MaxQuickFailures cannot overflow it before MaxBackoffChecks limits the
            // result.
            uint64_t skip = (uint64_t{1} << std::min<uint32_t>(m_QuickFailures - 1, 31)) - 1;
            m_ChecksToSkip = static_cast<uint32_t>(std::min<uint64_t>(skip, m_Options.MaxBackoffChecks));
        } else {
            m_QuickFailures = 0;
            m_ChecksToSkip = 0;
        }
    }
    // The check that noticed the end counts as the first one skipped. With 3 to skip, this check
    // and the next two return here and the one after them starts the process, about 9 seconds
    // later at the default interval.
    if (m_ChecksToSkip > 0) {
        --m_ChecksToSkip;
        return;
    }
    Start();
}

void CRunningService::CRunningInstance::Stop() {
    // The destructor calls Stop again after StopInstances has done so; the flag makes that second
    // call do nothing, and it also keeps Check from starting the instance again.
    if (m_Stopped) return;
    m_Stopped = true;
    plib::CEvent shutdown = OpenInstanceShutdownEvent(m_ServerId);
    // The event asks the process to end by itself. It stays set until the process is gone and is
    // cleared at the end, so that it does not greet the next process with this id.
    shutdown.SetState(true);
    if (m_Process && m_Process->IsRunning()) {
        plib::Log(plib::kLogLogic, plib::TString("Stopping server instance ") + m_ServerId);
        if (!m_Process->WaitForOutput(m_Options.StopWaitMs))
            plib::Log(plib::kLogWarning, plib::TString("Server instance ") + m_ServerId +
                                             plib::TString(" did not end in time; killing it"));
    }
    m_Process.reset();  // kills what is left of its process group and reaps it
    shutdown.SetState(false);
}

// ---- the runner ---------------------------------------------------------------

CRunningService::CRunningService(const CRunnerOptions& options) : m_Options(options) { Start(); }

CRunningService::~CRunningService() {
    // No thread can be forced to end here: wait for the runner, whose own
    // waits are bounded, rather than leave it running on a freed object.
    StopAndWait(plib::kInfinite);
    Stop(60000);
    // The runner has ended by now, so this thread may touch the list. Instances still in it are
    // stopped by their destructors, which read m_Options by reference and so need it alive here.
    m_Instances.clear();
}

bool CRunningService::HoldsServiceLock() const {
    std::lock_guard<std::mutex> g(m_StateLock);
    return m_HoldsLock;
}

std::vector<CRunningService::CInstanceState> CRunningService::GetInstanceStates() const {
    std::lock_guard<std::mutex> g(m_StateLock);
    return m_States;
}

void CRunningService::ReopenInstanceLogs() { m_ReopenLogs.SetState(true); }

void CRunningService::RestartInstances() { m_Restart.SetState(true); }

void CRunningService::SignalInstancesIfAsked() {
    if (!m_ReopenLogs.IsSet()) return;
    // Cleared before the signals go out: a request that arrives during the loop sets the event
    // again and gets a pass of its own.
    m_ReopenLogs.SetState(false);
    for (const auto& i : m_Instances) i->Signal(SIGHUP);
}

void CRunningService::Publish() {
    std::vector<CInstanceState> states;
    // Built without the lock, because only the runner changes m_Instances; m_StateLock is needed
    // just for the swap below, so readers are never held up by the loop.
    for (const auto& i : m_Instances) states.push_back({i->GetServerId(), i->GetPid(), i->GetStartCount(), i->IsGivenUp()});
    std::lock_guard<std::mutex> g(m_StateLock);
    m_States = std::move(states);
}

// Sleeps until the next check, draining every child's output as it comes so
// that none can block on a full pipe.
void CRunningService::WaitForNextCheck(const plib::CEvent& stopEvent) {
    // A fixed deadline, so that a chatty server that keeps waking the poll cannot put off the next
    // check.
    const auto due = Clock::now() + std::chrono::milliseconds(m_Options.CheckIntervalMs);
    for (;;) {
        if (stopEvent.IsSet()) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        if (left <= 0) return;
        std::vector<int> fds;
        for (const auto& i : m_Instances) i->AddOutputHandles(fds);
        std::vector<pollfd> pfds;
        int stopFd = stopEvent.GetHandle();
        if (stopFd >= 0) pfds.push_back({stopFd, POLLIN, 0});
        int reopenFd = m_ReopenLogs.GetHandle();
        if (reopenFd >= 0) pfds.push_back({reopenFd, POLLIN, 0});
        // Returns with the event still set; Run clears it and does the restart.
        if (m_Restart.IsSet()) return;
        int restartFd = m_Restart.GetHandle();
        if (restartFd >= 0) pfds.push_back({restartFd, POLLIN, 0});
        for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
        // With a handle for the stop event the poll may sleep for all the time left, as a stop
        // wakes it. Without one the event can only be looked at between polls, so a step is at
        // most 100 ms: 3000 ms left becomes 100.
        int step = static_cast<int>(stopFd >= 0 ? left : std::min<int64_t>(left, 100));
        ::poll(pfds.data(), pfds.size(), step);
        for (const auto& i : m_Instances) i->Drain();
        SignalInstancesIfAsked();
    }
}

void CRunningService::StopInstances() {
    // The instances are stopped one after another, so their waits add up: three that do not react
    // take up to three times StopWaitMs.
    for (const auto& i : m_Instances) i->Stop();
    m_Instances.clear();
    Publish();
}

void CRunningService::StartListedInstances() {
    plib::TString listPath = m_Options.InstancesFile.IsEmpty() ? GetInstancesFilePath() : m_Options.InstancesFile;
    std::vector<plib::TString> ids;
    // A missing list is only logged. The service keeps running, and a later restart request reads
    // the list again.
    if (!ReadIdListFile(listPath, plib::TString("./*"), ids))
        plib::Log(plib::kLogWarning, plib::TString("No instance list in ") + listPath);

    std::set<plib::TString> seen;
    for (const auto& id : ids) {
        if (!IsValidServerId(id)) {
            plib::Log(plib::kLogError, plib::TString("Refused the server id \"") + plib::LogEscape(id) +
                                           plib::TString("\" of the instance list"));
            continue;
        }
        // A list of a, b, a starts a and b. Two processes with one id would share one shutdown
        // event and one data folder.
        if (!seen.insert(id).second) {
            plib::Log(plib::kLogWarning, plib::TString("Server id ") + id +
                                             plib::TString(" is listed more than once; one instance is started"));
            continue;
        }
        // The instance keeps a reference to the options, so it must be given the member m_Options
        // and not a temporary copy.
        m_Instances.push_back(std::make_shared<CRunningInstance>(id, m_Options));
    }
    Publish();
}

int32_t CRunningService::Run() {
    plib::CEvent stopEvent = GetStopEvent();

    m_ServiceMutex = plib::CMutex(plib::TString(kServiceLockName));
    bool waitLogged = false;
    // Waits in steps of 500 ms so that a stop request is noticed while another service holds the
    // lock. Nothing has been started yet, so returning there needs no cleanup.
    while (!m_ServiceMutex.TryLock(500)) {
        if (stopEvent.IsSet()) return 0;
        if (!waitLogged) {
            waitLogged = true;
            if (plib::GetRuntimeDirectory().empty())
                plib::Log(plib::kLogError, plib::TString("The folder for named objects cannot be used; the lock ") +
                                               plib::TString(kServiceLockName) + plib::TString(" cannot be taken"));
            else
                plib::Log(plib::kLogWarning, plib::TString("Waiting for the lock ") + plib::TString(kServiceLockName) +
                                             plib::TString(", held by another service"));
        }
    }
    {
        std::lock_guard<std::mutex> g(m_StateLock);
        m_HoldsLock = true;
    }
    // Where the service-control interface finds the process to stop.
    if (!servicecontrol::WriteServicePidFile())
        plib::Log(plib::kLogWarning, plib::TString("Could not record the service's process id in ") +
                                         servicecontrol::GetServicePidFilePath());

    StartListedInstances();

    for (;;) {
        WaitForNextCheck(stopEvent);
        // Tested before the restart event, so a stop wins when both are set.
        if (stopEvent.IsSet()) break;
        if (m_Restart.IsSet()) {
            // Cleared before the work, so that a request made during the restart leads to another
            // one with the list as it is then.
            m_Restart.SetState(false);
            plib::Log(plib::kLogLogic, plib::TString("Restarting the server instances"));
            StopInstances();
            StartListedInstances();
            // Tells whoever asked that the instances of the new list run.
            if (!servicecontrol::WriteServicePidFile())
                plib::Log(plib::kLogWarning, plib::TString("Could not record the service's process id in ") +
                                                 servicecontrol::GetServicePidFilePath());
            continue;
        }
        for (const auto& i : m_Instances) i->Check();
        Publish();
    }

    // The lock is held until every instance has ended (or was killed after
    // its stop bound): a service started meanwhile waits for it instead of
    // running a second instance on the same data folder.
    StopInstances();
    // Removed while the lock is still held, because the next service writes its own pid file as
    // soon as it gets the lock.
    servicecontrol::RemoveServicePidFile();
    m_ServiceMutex.Unlock();
    {
        std::lock_guard<std::mutex> g(m_StateLock);
        m_HoldsLock = false;
    }
    return 0;
}
