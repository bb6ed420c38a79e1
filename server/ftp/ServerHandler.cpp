#include "server/ftp/ServerHandler.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/core/Logger.h"
#include "platform/core/Sync.h"

namespace Ftp {

namespace {
uint32_t MillisecondsOf(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}
}  // namespace

uint32_t GetTickCount() { return MillisecondsOf(CLOCK_MONOTONIC); }

bool HoldsLineBreakOrNul(std::u16string_view name) {
    // Nearly every name holds no control character at all.
    if (plib::IsLogPlain(name)) return false;
    return name.find_first_of(std::u16string_view(u"\r\n\0", 3)) != std::u16string_view::npos;
}

bool HoldsLineBreak(const char* name) { return std::strpbrk(name, "\r\n") != nullptr; }

ErrorCode InvalidNameError() {
    return ErrorCode(u"File names cannot hold line breaks or NUL characters", ErrorCode::InvalidName);
}

namespace {
// Every transfer of every thread takes an id. Each processor takes them
// from a run of kRun consecutive ids of its own (one lane: the run's number
// modulo the lanes), so ids stay unique and dense and grow as fast as they
// are taken. A run is given up once it is older than kRunMs: ids taken
// more than that and a clock tick apart are in the order they were taken,
// as the status list shows them, however seldom a processor takes one.
constexpr uint64_t kRun = CAuthenticationInfo::kIdRun;
constexpr uint32_t kRunMs = 10;
// A processor's state: run * kState + ids of it taken (kRun: used up).
constexpr uint64_t kState = 2 * kRun;

struct alignas(64) CRuns {
    std::atomic<uint64_t> next{1};  // run 0 would start with id 0
};
CRuns g_runs;
struct alignas(64) CProcessorIds {
    std::atomic<uint64_t> state{0};  // 0: no run yet
    std::atomic<uint32_t> since{0};  // when the run was taken
};
CProcessorIds g_processorIds[CAuthenticationInfo::kIdLanes];

uint64_t TakeSessionId() {
    CProcessorIds& mine = g_processorIds[plib::ProcessorSlot(CAuthenticationInfo::kIdLanes)];
    // The coarse clock: read on every id, and a tick is precise enough here.
    const uint32_t now = MillisecondsOf(CLOCK_MONOTONIC_COARSE);
    uint64_t s = mine.state.load(std::memory_order_relaxed);
    for (;;) {
        if (s != 0 && s % kState < kRun && now - mine.since.load(std::memory_order_relaxed) < kRunMs) {
            if (mine.state.compare_exchange_weak(s, s + 1, std::memory_order_relaxed)) return s / kState * kRun + s % kState;
            continue;
        }
        const uint64_t run = g_runs.next.fetch_add(1, std::memory_order_relaxed);
        // Lost to another thread of this processor, the run's other ids stay
        // unused: ids are still unique.
        if (mine.state.compare_exchange_strong(s, run * kState + 1, std::memory_order_relaxed))
            mine.since.store(now, std::memory_order_relaxed);
        return run * kRun;
    }
}
}  // namespace

CAuthenticationInfo::CAuthenticationInfo()
    : StartTick(GetTickCount()), ClientAddress(plib::TString(), 0), SessionId(TakeSessionId()) {}

void CAuthenticationInfo::RenewSessionId() { SessionId = TakeSessionId(); }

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
