#include "server/ftp/ServerHandler.h"

#include <time.h>

#include <atomic>

namespace Ftp {

uint32_t GetTickCount() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

namespace {
std::atomic<uint64_t> g_nextSessionId{1};
}

CAuthenticationInfo::CAuthenticationInfo()
    : StartTick(GetTickCount()), ClientAddress(plib::TString(), 0), SessionId(g_nextSessionId.fetch_add(1)) {}

void CAuthenticationInfo::RenewSessionId() { SessionId = g_nextSessionId.fetch_add(1); }

void CConnectionCloser::Attach(std::function<void()> close) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Close = std::move(close);
}

void CConnectionCloser::Detach() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Close = nullptr;
}

bool CConnectionCloser::Close() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_Close) return false;
    m_Close();
    return true;
}

IServerHandler::~IServerHandler() = default;

plib::TString IServerHandler::GetLocalPath(CAuthenticationInfo&, const plib::TString& path) { return path; }

ErrorCode IServerHandler::OnDownloadFileRange(CAuthenticationInfo&, const plib::TString&, int64_t, uint32_t,
                                              CFileRange& range) {
    range = CFileRange{};
    return ErrorCode(ErrorCode::Error);
}

}  // namespace Ftp
