#pragma once
// Process-wide session tables of the policy handler: connected sessions,
// sessions with a transfer in progress, speed limiters, the flood list and
// the failed-logon counters. Keyed by the session's unique id.
#include "platform/core/Sync.h"
#include "platform/core/TString.h"
#include "server/ftp/ServerHandler.h"
#include "server/policy/PolicyHelpers.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct CPersistedAccessPoint;
struct CPersistedUser;
struct CPersistedUserGroup;
struct CPersistedWexaFtpSettings;

namespace ConnectionCounts {

// One shard's sessions.
using SessionTable = std::map<uint64_t, Ftp::CAuthenticationInfo>;

// A session table: every logon and transfer start and end of every session
// passes it. It is split by session id lane into shards with a lock each, so
// that sessions starting and ending in parallel rarely meet and each core's
// sessions mostly stay in a shard of their own; a count over
// all sessions (only where a limit is set) locks every shard. Entries are
// made and freed outside the locks. Not recursive.
class CSessionTable {
    struct alignas(64) Shard {
        plib::CAdaptiveMutex Lock;
        SessionTable Entries;
        // Entries' size, set by the guards before they unlock: an empty
        // shard is passed by without its lock.
        std::atomic<size_t> Size{0};
    };

public:
    static constexpr size_t kShards = Ftp::CAuthenticationInfo::kIdLanes;
    static size_t ShardOf(uint64_t id) { return Ftp::CAuthenticationInfo::LaneOf(id); }

    // Every shard locked, in order: the table as a whole.
    class CGuard {
    public:
        explicit CGuard(CSessionTable& t);
        ~CGuard();
        CGuard(const CGuard&) = delete;
        CGuard& operator=(const CGuard&) = delete;
        size_t size() const;
        size_t count(uint64_t id) const;
        void insert(SessionTable::node_type entry);
        template <class F>
        void ForEach(F&& f) const {
            for (const Shard& s : m_table.m_shards)
                for (const auto& [id, session] : s.Entries) f(id, session);
        }

    private:
        CSessionTable& m_table;
    };

    // The shard of one session locked: what a session's own entry needs.
    class CShardGuard {
    public:
        CShardGuard(CSessionTable& t, uint64_t id) : m_shard(t.m_shards[ShardOf(id)]), m_lock(m_shard.Lock) {}
        ~CShardGuard() { m_shard.Size.store(m_shard.Entries.size(), std::memory_order_release); }
        CShardGuard(const CShardGuard&) = delete;
        CShardGuard& operator=(const CShardGuard&) = delete;
        SessionTable& operator*() const { return m_shard.Entries; }
        SessionTable* operator->() const { return &m_shard.Entries; }

    private:
        Shard& m_shard;
        std::lock_guard<plib::CAdaptiveMutex> m_lock;
    };

    // False when the session's shard holds no entry at all (so none of the
    // session's), answered without the lock.
    bool MayHold(uint64_t id) const { return m_shards[ShardOf(id)].Size.load(std::memory_order_acquire) != 0; }

private:
    Shard m_shards[kShards];
};

CSessionTable& GetConnectionTable();
CSessionTable& GetUploadTable();
CSessionTable& GetDownloadTable();

// The connections of the flood detection's counting window, oldest first,
// with how many of them each address made. An arrival costs the same however
// many connections the window holds: the oldest expire from the front, and
// the address's count is kept, not counted again.
class CFloodWindow {
public:
    // Drops the connections older than windowSeconds at now, then adds one
    // from address, and answers how many the window holds from it, this one
    // included. A window of all bits set counts nothing: 0, and nothing kept.
    uint32_t Arrive(const plib::TString& address, uint32_t now, uint32_t windowSeconds);
    size_t size() const { return m_arrivals.size(); }

private:
    std::deque<CTimedText> m_arrivals;
    std::unordered_map<std::u16string, uint32_t> m_perAddress;
};
plib::CGuardedValue<CFloodWindow>& GetFloodList();

// Records a block of a session's transfer with its speed limiter: false when
// the direction's speed is above its limit now (nothing recorded; wait and
// ask again), true when the block may go or the session has no limiter
// (a session gets one only with a limit in some direction).
bool RecordTransferBlock(uint64_t sessionId, uint64_t bytes, bool upload, uint32_t now);
// The speed limit of the session's limiter in the direction (bytes per
// second); CSpeedLimiter::kUnlimited without one.
uint32_t LimiterSpeedOf(uint64_t sessionId, bool upload);

struct CFailureCounter {
    uint32_t Count = 0;
    int64_t LastFailure = 0;  // seconds since 1970
};
// Keyed without regard to case, as user names compare everywhere: a guesser
// gets no new allowance per letter-case variant.
using FailureTable = std::map<plib::TString, CFailureCounter, plib::TStringLessNoCase>;
plib::CGuardedValue<FailureTable>& GetFailedLogonsByAddress();
plib::CGuardedValue<FailureTable>& GetFailedLogonsByUser();

// Counts over a table (the connection table unless another is given); the
// session with id skip (a logon counting the others) is left out.
size_t Count(const CSessionTable::CGuard& table, const std::function<bool(const Ftp::CAuthenticationInfo&)>& pred,
             uint64_t skip = 0);
size_t CountServer(const CSessionTable::CGuard& table);
size_t CountServerPerAddress(const CSessionTable::CGuard& table, const plib::TString& address);
size_t CountAccessPoint(const CSessionTable::CGuard& table, const plib::TString& name);
size_t CountAccessPointPerAddress(const CSessionTable::CGuard& table, const plib::TString& name, const plib::TString& address);
size_t CountUser(const CSessionTable::CGuard& table, const plib::TString& user, uint64_t skip = 0);
size_t CountUserPerAddress(const CSessionTable::CGuard& table, const plib::TString& user, const plib::TString& address,
                           uint64_t skip = 0);
size_t CountGroup(const CSessionTable::CGuard& table, const plib::TString& group, uint64_t skip = 0);
size_t CountGroupPerAddress(const CSessionTable::CGuard& table, const plib::TString& group, const plib::TString& address,
                            uint64_t skip = 0);

// The effective speed limit of a session in one direction (bytes per second).
uint32_t GetSpeedLimit(const Ftp::CAuthenticationInfo& session, bool upload);
// The same from records read already: the user's groups (when it inherits),
// its access point and, when that inherits, the server settings.
uint32_t SpeedLimitOf(const CPersistedUser& user, const std::vector<CPersistedUserGroup>& groups,
                      const CPersistedAccessPoint& point, const CPersistedWexaFtpSettings* settings, bool upload);

// Puts the session's entry into the table and sets its speed limits.
void RegisterSession(CSessionTable& table, const Ftp::CAuthenticationInfo& session);
// As above, into a table locked already (whole or the session's shard),
// with the limits (GetSpeedLimit's) found already; entry is the session's
// entry made before the lock (MakeEntry).
void RegisterSession(CSessionTable::CGuard& locked, SessionTable::node_type entry, uint32_t down, uint32_t up);
void RegisterSession(CSessionTable::CShardGuard& locked, SessionTable::node_type entry, uint32_t down, uint32_t up);
// A table's entry for the session: what the counts read of it (user,
// address, access point), without its password, folders or closer.
SessionTable::node_type MakeEntry(const Ftp::CAuthenticationInfo& session);

// Removes every entry of the session from all tables.
void RemoveSession(const Ftp::CAuthenticationInfo& session);

}  // namespace ConnectionCounts
