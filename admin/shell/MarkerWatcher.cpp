/*
 * Polls for two marker files next to the program path and turns them into a close or a
 * termination. Run wakes about once a second, while CheckCloseRequests holds itself to
 * kCheckIntervalMs.
 */
#include "admin/shell/MarkerWatcher.h"

#include <unistd.h>

#include <filesystem>

namespace WexaFtpMisc {

namespace {

// The error code overload does not throw for a file system error; such a path counts as missing.
bool Exists(const plib::TString& path) {
    std::error_code ec;
    return std::filesystem::exists(path.ToNarrow(), ec);
}

void Remove(const plib::TString& path) {
    std::error_code ec;
    std::filesystem::remove(path.ToNarrow(), ec);
}

}  // namespace

CheckCloseByFileSystemTread::CheckCloseByFileSystemTread(const plib::TString& programPath, std::function<bool()> postClose,
                                                         std::function<void()> terminate)
    : m_closePath(programPath + plib::TString(".close")),
      m_terminatePath(programPath + plib::TString(".terminate")),
      m_postClose(std::move(postClose)),
      m_terminate(terminate ? std::move(terminate) : [] { _exit(0); }) {}

CheckCloseByFileSystemTread::~CheckCloseByFileSystemTread() {
    // Stopped here, while the members that Run uses still exist.
    Stop(60000);
}

int32_t CheckCloseByFileSystemTread::Run() {
    const plib::CEvent stop = GetStopEvent();
    while (!IsStopRequested()) {
        CheckCloseRequests();
        // Waiting on the stop event instead of sleeping lets a stop end the loop early.
        if (stop.Wait(1000)) break;
    }
    return 0;
}

void CheckCloseByFileSystemTread::CheckCloseRequests() {
    const auto now = std::chrono::steady_clock::now();
    if (m_firstCheck) {
        // Left by an earlier run: they must not act on this one.
        Remove(m_closePath);
        Remove(m_terminatePath);
    } else if (now - m_lastCheck < std::chrono::milliseconds(kCheckIntervalMs)) {
        return;
    }
    m_firstCheck = false;
    m_lastCheck = now;

    if (Exists(m_closePath)) {
        // A false from postClose leaves the marker for the next check. If the deletion fails,
        // m_closePosted prevents a second close until the file is gone.
        if (!m_closePosted && m_postClose && m_postClose()) {
            Remove(m_closePath);
            m_closePosted = true;
        }
    } else {
        m_closePosted = false;
    }
    // Ends at once; the file is left for the next start to delete.
    if (Exists(m_terminatePath)) m_terminate();
}

}  // namespace WexaFtpMisc
