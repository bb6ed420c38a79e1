#pragma once
// Lets installers and other programs close or end the administrator: the
// program file's full path + ".close" closes the main window, + ".terminate"
// ends the process at once. Markers found at the first check are stale and
// deleted; later ones are looked for every 5000 ms.
#include <chrono>
#include <functional>

#include "platform/core/Thread.h"
#include "platform/core/TString.h"

namespace WexaFtpMisc {

class CheckCloseByFileSystemTread : public plib::CThread {
public:
    static constexpr uint32_t kCheckIntervalMs = 5000;

    // postClose runs on this thread; it posts the close to the window thread
    // and returns false when there is no main window yet.
    CheckCloseByFileSystemTread(const plib::TString& programPath, std::function<bool()> postClose,
                                std::function<void()> terminate = nullptr);
    ~CheckCloseByFileSystemTread() override;

    int32_t Run() override;
    // One pass of the watcher (the first one deletes the markers).
    void CheckCloseRequests();

    const plib::TString& GetClosePath() const { return m_closePath; }
    const plib::TString& GetTerminatePath() const { return m_terminatePath; }

private:
    plib::TString m_closePath;
    plib::TString m_terminatePath;
    std::function<bool()> m_postClose;
    std::function<void()> m_terminate;
    bool m_firstCheck = true;
    bool m_closePosted = false;
    std::chrono::steady_clock::time_point m_lastCheck;
};

}  // namespace WexaFtpMisc
