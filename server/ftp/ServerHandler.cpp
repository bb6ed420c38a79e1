#include "server/ftp/ServerHandler.h"

#include <time.h>

#include <algorithm>
#include <atomic>

namespace Ftp {

uint32_t GetTickCount() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

namespace {
// Taken by every transfer of every thread: on a cache line of its own, so
// that the flags and generations every request reads beside it do not
// move between the cores with it.
struct alignas(64) CSessionIds {
    std::atomic<uint64_t> next{1};
};
CSessionIds g_sessionIds;
}

CAuthenticationInfo::CAuthenticationInfo()
    : StartTick(GetTickCount()), ClientAddress(plib::TString(), 0), SessionId(g_sessionIds.next.fetch_add(1)) {}

void CAuthenticationInfo::RenewSessionId() { SessionId = g_sessionIds.next.fetch_add(1); }

void CAuthenticationInfo::CopyIdentity(const CAuthenticationInfo& from) {
    LoggedIn = from.LoggedIn;
    StartTick = from.StartTick;
    UserName = from.UserName;
    ServerType = from.ServerType;
    ServerName = from.ServerName;
    ClientAddress = from.ClientAddress;
    SessionId = from.SessionId;
}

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

ErrorCode IServerHandler::ListFilesBatch(CAuthenticationInfo& session, const plib::TString& path, uint64_t& position,
                                         size_t max, std::vector<WIN32_FIND_DATAW>& entries) {
    std::vector<WIN32_FIND_DATAW> all;
    ErrorCode r = ListFiles(session, path, all);
    if (!r.IsSuccess()) return r;
    if (position >= all.size()) return r;
    size_t first = static_cast<size_t>(position);
    size_t n = std::min(max, all.size() - first);
    entries.insert(entries.end(), all.begin() + static_cast<std::ptrdiff_t>(first),
                   all.begin() + static_cast<std::ptrdiff_t>(first + n));
    position += n;
    return r;
}

ErrorCode IServerHandler::OnSetFileSize(CAuthenticationInfo&, const plib::TString&, int64_t) {
    return ErrorCode(ErrorCode::Unsupported);
}

ErrorCode IServerHandler::OnSetFileTime(CAuthenticationInfo&, const plib::TString&, int64_t) {
    return ErrorCode(ErrorCode::Unsupported);
}

ErrorCode IServerHandler::OnUploadFileRange(CAuthenticationInfo&, const plib::TString&, int64_t, size_t,
                                            const FileRangeWriter&, int64_t) {
    return ErrorCode(ErrorCode::Unsupported);
}

}  // namespace Ftp
