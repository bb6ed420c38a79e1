#include "server/ftp/ServerHandler.h"

#include <time.h>

#include <algorithm>
#include <atomic>

#include "platform/core/Sync.h"

namespace Ftp {

uint32_t GetTickCount() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

namespace {
// Every transfer of every thread takes an id. Ids are handed to each
// processor in runs of kRun, all in one lane: block k holds the ids
// (k / lanes) * lanes * kRun + k % lanes + lanes * j for j below kRun. The
// blocks of one round fill its lanes * kRun ids exactly, so ids stay
// unique and dense and grow as fast as they are taken; cores that take
// blocks one after the other get different lanes.
constexpr uint64_t kLanes = CAuthenticationInfo::kIdLanes;
constexpr uint64_t kRun = 64;
// A processor's state: block * kState + ids of it taken (kRun: used up).
constexpr uint64_t kState = 128;
static_assert(kRun < kState);

struct alignas(64) CIdBlocks {
    std::atomic<uint64_t> next{1};  // block 0 would start with id 0
};
CIdBlocks g_blocks;
struct alignas(64) CProcessorIds {
    std::atomic<uint64_t> state{0};  // 0: no block yet
};
CProcessorIds g_processorIds[kLanes];

uint64_t IdOf(uint64_t block, uint64_t taken) {
    return block / kLanes * kLanes * kRun + block % kLanes + kLanes * taken;
}

uint64_t TakeSessionId() {
    std::atomic<uint64_t>& state = g_processorIds[plib::ProcessorSlot(kLanes)].state;
    uint64_t s = state.load(std::memory_order_relaxed);
    for (;;) {
        if (s != 0 && s % kState < kRun) {
            if (state.compare_exchange_weak(s, s + 1, std::memory_order_relaxed)) return IdOf(s / kState, s % kState);
            continue;
        }
        const uint64_t block = g_blocks.next.fetch_add(1, std::memory_order_relaxed);
        // Lost to another thread of this processor, the block's other ids
        // stay unused: ids are still unique.
        state.compare_exchange_strong(s, block * kState + 1, std::memory_order_relaxed);
        return IdOf(block, 0);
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
