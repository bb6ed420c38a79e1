#pragma once
// The service's worker: holds the service lock, starts one server process per
// listed id, restarts those that end and stops them all on request.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/Sync.h"
#include "platform/core/Thread.h"
#include "platform/core/TString.h"
#include "platform/proc/Process.h"

struct CRunnerOptions {
    uint32_t CheckIntervalMs = 3000;
    // How long each instance may take to end after its shutdown event.
    uint32_t StopWaitMs = 100000;
    // A run shorter than this counts as a quick failure; each one in a row
    // doubles the checks skipped before the next start.
    uint32_t QuickFailureMs = 10000;
    // Quick failures in a row after which an instance is not started again.
    uint32_t MaxQuickFailures = 5;
    uint32_t MaxBackoffChecks = 16;
    // Empty: the server program beside the service, and the server data
    // folder's instance list.
    plib::TString ServerProgram;
    plib::TString InstancesFile;

    // Defaults, with StopWaitMs from $WEXAFTP_INSTANCE_STOP_WAIT_MS when set.
    static CRunnerOptions FromEnvironment();
};

class CRunningService : public plib::CThread {
public:
    class CRunningInstance {
    public:
        CRunningInstance(const plib::TString& serverId, const CRunnerOptions& options);
        CRunningInstance(const CRunningInstance&) = delete;
        CRunningInstance& operator=(const CRunningInstance&) = delete;
        // Signals the instance's shutdown event and waits for the process.
        ~CRunningInstance();

        void Start();
        // Drains the process's output without waiting.
        void Drain();
        // Drains; when the process ended, starts it again (with back-off).
        void Check();
        void Stop();
        void AddOutputHandles(std::vector<int>& fds) const;

        const plib::TString& GetServerId() const { return m_ServerId; }
        pid_t GetPid() const;
        // Sends the signal to the process while it runs (not yet reaped).
        void Signal(int sig) const;
        bool IsGivenUp() const { return m_GivenUp; }
        uint32_t GetStartCount() const { return m_StartCount; }

    private:
        plib::TString m_ServerId;
        std::vector<plib::TString> m_Arguments;
        std::shared_ptr<plib::CProcess> m_Process;
        const CRunnerOptions& m_Options;
        std::chrono::steady_clock::time_point m_StartedAt;
        uint32_t m_QuickFailures = 0;
        uint32_t m_ChecksToSkip = 0;
        uint32_t m_StartCount = 0;
        bool m_EndHandled = false;
        bool m_GivenUp = false;
        bool m_Stopped = false;
    };

    // Starts the runner thread and returns once it runs.
    explicit CRunningService(const CRunnerOptions& options = CRunnerOptions::FromEnvironment());
    ~CRunningService() override;

    int32_t Run() override;

    // Snapshot for status and tests: server id and current pid (0 when none).
    struct CInstanceState {
        plib::TString ServerId;
        pid_t Pid = 0;
        uint32_t StartCount = 0;
        bool GivenUp = false;
    };
    std::vector<CInstanceState> GetInstanceStates() const;
    // True while the runner holds the service lock.
    bool HoldsServiceLock() const;
    // Passes SIGHUP on to every running instance (they open their logs
    // again), from the runner thread, which alone reaps them.
    void ReopenInstanceLogs();
    // Stops every instance, reads the instance list again and starts what it
    // lists, in this process (a service run from a terminal stays there);
    // the pid file is written anew once they run.
    void RestartInstances();

private:
    void WaitForNextCheck(const plib::CEvent& stopEvent);
    void SignalInstancesIfAsked();
    void StartListedInstances();
    void StopInstances();
    void Publish();

    CRunnerOptions m_Options;
    plib::CMutex m_ServiceMutex;
    std::vector<std::shared_ptr<CRunningInstance>> m_Instances;
    mutable std::mutex m_StateLock;
    std::vector<CInstanceState> m_States;
    bool m_HoldsLock = false;
    // Set by ReopenInstanceLogs; wakes the runner's wait.
    plib::CEvent m_ReopenLogs;
    // Set by RestartInstances; wakes the runner's wait.
    plib::CEvent m_Restart;
};
