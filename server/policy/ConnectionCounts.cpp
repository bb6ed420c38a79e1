/*
 * Keeps the process-wide tables behind connection limits, speed limits, flood detection and failed
 * logons. Registering a session works out its speed limits and builds its table entry before
 * locking, then inserts the entry and stores a limiter if some direction is limited. Transfers
 * then look up that limiter for each block, and removal takes the session out of the three session
 * tables and the limiter table. Counts run over a table whose shards are all locked by the
 * caller's guard. Where both are held, a session table's lock is taken before a speed shard's, and
 * new code must keep that order.
 */
#include "server/policy/ConnectionCounts.h"

#include "config/PersistedAccessPoint.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"
#include "config/PersistedWexaFtpSettings.h"
#include "platform/core/Logger.h"

#include <algorithm>
#include <optional>

namespace ConnectionCounts {

namespace {
// Kept to the end of the process: connection threads may still use them
// while static destructors run.
template <class T>
plib::CGuardedValue<T>& Table() {
    static auto* table = new plib::CGuardedValue<T>();
    return *table;
}
// These empty types just select a template instantiation. Each instantiation has its own static
// pointer, so the three session tables are separate objects although their type is the same.
struct ConnTag {};
struct UpTag {};
struct DownTag {};
template <class Tag>
CSessionTable& TaggedTable() {
    static auto* table = new CSessionTable();
    return *table;
}

// The speed limiters, one per session with a transfer, asked by every
// block; split by session id as the session tables are.
struct CSpeedTable {
    // The alignment keeps neighbouring shards on different 64-byte cache lines, so that locking
    // one does not slow threads working on another.
    struct alignas(64) Shard {
        plib::CAdaptiveMutex Lock;
        std::map<uint64_t, CSpeedLimiter> Entries;
        // Entries' size, set under the lock: most sessions have no limit,
        // and an empty shard is not locked.
        std::atomic<size_t> Size{0};
    };
    Shard Shards[CSessionTable::kShards];
    Shard& Of(uint64_t id) { return Shards[CSessionTable::ShardOf(id)]; }
};
CSpeedTable& Speeds() {
    static auto* table = new CSpeedTable();
    return *table;
}
struct AddrTag {};
struct UserTag {};
template <class Tag>
plib::CGuardedValue<FailureTable>& TaggedFailures() {
    static auto* table = new plib::CGuardedValue<FailureTable>();
    return *table;
}

const plib::TString& Host(const Ftp::CAuthenticationInfo& s) { return s.ClientAddress.GetHost(); }
}  // namespace

CSessionTable& GetConnectionTable() { return TaggedTable<ConnTag>(); }
CSessionTable& GetUploadTable() { return TaggedTable<UpTag>(); }
CSessionTable& GetDownloadTable() { return TaggedTable<DownTag>(); }

// Locks are taken in index order, so two guards on the same table cannot deadlock each other. A
// thread that already holds a guard on this table, whole or for one shard, must not create
// another.
CSessionTable::CGuard::CGuard(CSessionTable& t) : m_table(t) {
    for (Shard& s : m_table.m_shards) s.Lock.lock();
}

CSessionTable::CGuard::~CGuard() {
    for (size_t i = kShards; i-- > 0;) {
        Shard& s = m_table.m_shards[i];
        // The size must be published before the unlock. Otherwise another thread could see 0 for a
        // shard that has just received an entry and pass it by.
        s.Size.store(s.Entries.size(), std::memory_order_release);
        s.Lock.unlock();
    }
}

size_t CSessionTable::CGuard::size() const {
    size_t n = 0;
    for (const Shard& s : m_table.m_shards) n += s.Entries.size();
    return n;
}

size_t CSessionTable::CGuard::count(uint64_t id) const { return m_table.m_shards[ShardOf(id)].Entries.count(id); }

// The node is linked into the shard's map as it is, so no entry is allocated under the locks. The
// shard is chosen from the key before the node is moved, because a moved node has no key.
void CSessionTable::CGuard::insert(SessionTable::node_type entry) {
    SessionTable& shard = m_table.m_shards[ShardOf(entry.key())].Entries;
    // When the id is taken, insert hands the node back in placed.node. The swap puts the new
    // session into the table and leaves the old one in that node, which is freed on return.
    auto placed = shard.insert(std::move(entry));
    // An entry already there (rare) is replaced.
    if (!placed.inserted) std::swap(placed.position->second, placed.node.mapped());
}

bool RecordTransferBlock(uint64_t sessionId, uint64_t bytes, bool upload, uint32_t now) {
    CSpeedTable::Shard& speeds = Speeds().Of(sessionId);
    // An empty shard means that this session has no limiter, so the block may go without a lock.
    // The acquire load pairs with the release stores made when limiters are added or removed.
    if (speeds.Size.load(std::memory_order_acquire) == 0) return true;
    std::lock_guard<plib::CAdaptiveMutex> lock(speeds.Lock);
    auto it = speeds.Entries.find(sessionId);
    // The lock is held through TryRecord, so checking the speed and recording the block are one
    // step for threads sharing the session.
    return it == speeds.Entries.end() || it->second.TryRecord(bytes, upload, now);
}

uint32_t LimiterSpeedOf(uint64_t sessionId, bool upload) {
    CSpeedTable::Shard& speeds = Speeds().Of(sessionId);
    if (speeds.Size.load(std::memory_order_acquire) == 0) return CSpeedLimiter::kUnlimited;
    std::lock_guard<plib::CAdaptiveMutex> lock(speeds.Lock);
    auto it = speeds.Entries.find(sessionId);
    if (it == speeds.Entries.end()) return CSpeedLimiter::kUnlimited;
    return upload ? it->second.UploadLimit : it->second.DownloadLimit;
}

plib::CGuardedValue<CFloodWindow>& GetFloodList() { return Table<CFloodWindow>(); }

// The per-address counts always match the queue: each arrival adds one and each expiry takes one
// off. If an address has 3 arrivals and the oldest has expired, its count drops to 2 and the new
// arrival makes it 3, which is returned.
uint32_t CFloodWindow::Arrive(const plib::TString& address, uint32_t now, uint32_t windowSeconds) {
    // Arrivals are kept in the order of their ticks, so the expired ones are
    // always the oldest.
    while (!m_arrivals.empty() && m_arrivals.front().IsOlderThan(windowSeconds, now)) {
        auto it = m_perAddress.find(m_arrivals.front().Text.ToU16());
        // The count is lowered inside the condition. Addresses that reach 0 are erased, or the map
        // would keep growing with each new address.
        if (it != m_perAddress.end() && --it->second == 0) m_perAddress.erase(it);
        m_arrivals.pop_front();
    }
    CTimedText arrival(address, now);
    if (arrival.IsOlderThan(windowSeconds, now)) return 0;  // expired at once: nothing is counted
    m_arrivals.push_back(std::move(arrival));
    // The map creates a missing count as 0, so the first arrival of an address returns 1.
    return ++m_perAddress[address.ToU16()];
}
plib::CGuardedValue<FailureTable>& GetFailedLogonsByAddress() { return TaggedFailures<AddrTag>(); }
plib::CGuardedValue<FailureTable>& GetFailedLogonsByUser() { return TaggedFailures<UserTag>(); }

// The predicate runs with all shards of the table locked, so it must not lock that table itself.
// Its cost grows with the number of sessions.
size_t Count(const CSessionTable::CGuard& table, const std::function<bool(const Ftp::CAuthenticationInfo&)>& pred,
             uint64_t skip) {
    size_t n = 0;
    table.ForEach([&](uint64_t id, const Ftp::CAuthenticationInfo& s) {
        // A skip of 0 leaves nobody out, not even an entry whose id is 0.
        if ((skip == 0 || id != skip) && pred(s)) ++n;
    });
    return n;
}

size_t CountServer(const CSessionTable::CGuard& table) { return table.size(); }

size_t CountServerPerAddress(const CSessionTable::CGuard& table, const plib::TString& address) {
    return Count(table, [&](const Ftp::CAuthenticationInfo& s) { return Host(s) == address; });
}

size_t CountAccessPoint(const CSessionTable::CGuard& table, const plib::TString& name) {
    return Count(table, [&](const Ftp::CAuthenticationInfo& s) { return s.ServerName == name; });
}

size_t CountAccessPointPerAddress(const CSessionTable::CGuard& table, const plib::TString& name, const plib::TString& address) {
    return Count(table, [&](const Ftp::CAuthenticationInfo& s) { return s.ServerName == name && Host(s) == address; });
}

// User names are compared without regard to case, so sessions logged on as "Bob" and "bob" share
// one limit.
size_t CountUser(const CSessionTable::CGuard& table, const plib::TString& user, uint64_t skip) {
    return Count(table, [&](const Ftp::CAuthenticationInfo& s) { return s.UserName.EqualsNoCase(user); }, skip);
}

size_t CountUserPerAddress(const CSessionTable::CGuard& table, const plib::TString& user, const plib::TString& address,
                           uint64_t skip) {
    return Count(
        table, [&](const Ftp::CAuthenticationInfo& s) { return s.UserName.EqualsNoCase(user) && Host(s) == address; },
        skip);
}

namespace {
// Looks the group up once and returns a test to run on each session, so the stored group is not
// read again per entry. The group of everyone accepts all sessions, even those without a user
// name; a group that cannot be fetched accepts none, which makes its count 0.
std::function<bool(const Ftp::CAuthenticationInfo&)> MemberOf(const plib::TString& group) {
    if (CPersistedUserGroup::IsEveryone(group)) return [](const Ftp::CAuthenticationInfo&) { return true; };
    CPersistedUserGroup g;
    if (!CPersistedUserGroup::Fetch(group, g)) return [](const Ftp::CAuthenticationInfo&) { return false; };
    std::vector<plib::TString> names = g.UserNames;
    // The names are captured by value because the test outlives the group record read here.
    return [names](const Ftp::CAuthenticationInfo& s) {
        return std::any_of(names.begin(), names.end(), [&](const plib::TString& n) { return n.EqualsNoCase(s.UserName); });
    };
}
}  // namespace

size_t CountGroup(const CSessionTable::CGuard& table, const plib::TString& group, uint64_t skip) {
    return Count(table, MemberOf(group), skip);
}

size_t CountGroupPerAddress(const CSessionTable::CGuard& table, const plib::TString& group, const plib::TString& address,
                            uint64_t skip) {
    // Built once outside the lambda; calling MemberOf inside it would fetch the group for each
    // session.
    auto member = MemberOf(group);
    return Count(table, [&](const Ftp::CAuthenticationInfo& s) { return member(s) && Host(s) == address; }, skip);
}

uint32_t GetSpeedLimit(const Ftp::CAuthenticationInfo& session, bool upload) {
    // The largest 32-bit value stands for no limit, so taking a minimum with it changes nothing.
    // It is also the answer before logon, while the user name is empty, and when the user or
    // access point cannot be fetched.
    constexpr uint32_t kAll = 0xFFFFFFFFu;
    if (session.UserName.IsEmpty()) return kAll;
    CPersistedUser user;
    if (!CPersistedUser::Fetch(session.UserName, user)) {
        plib::Log(plib::kLogAssertion,
                  plib::TString("ConnectionCounts::GetSpeedLimit CPersistedUser::Fetch( Info.UserName, User )"));
        return kAll;
    }
    std::vector<CPersistedUserGroup> groups;
    // The list stays empty for a user who does not inherit, so the group lookup is saved.
    if (user.InheritRestrictions) groups = CPersistedUserGroup::GetGroupsOfUser(user.Name);
    CPersistedAccessPoint point;
    if (!CPersistedAccessPoint::Fetch(session.ServerName, point)) {
        plib::Log(plib::kLogAssertion,
                  plib::TString("ConnectionCounts::GetSpeedLimit CPersistedAccessPoint::Fetch( Info.ServerName, Point )"));
        return kAll;
    }
    // Shared, not copied: the record holds every ban.
    CPersistedWexaFtpSettings::Ptr settings;
    // The pointer stays null when the access point does not inherit, and SpeedLimitOf then leaves
    // the server settings out.
    if (point.InheritRestrictions) settings = CPersistedWexaFtpSettings::GetCurrentShared();
    return SpeedLimitOf(user, groups, point, settings.get(), upload);
}

// The lowest applicable limit wins. With user 500, group 300, access point 400 and server 200 the
// result is 200; if the access point does not inherit it is 300, and if the user does not inherit
// either it is 400.
uint32_t SpeedLimitOf(const CPersistedUser& user, const std::vector<CPersistedUserGroup>& groups,
                      const CPersistedAccessPoint& point, const CPersistedWexaFtpSettings* settings, bool upload) {
    auto pick = [upload](const CRestrictions& r) { return upload ? r.MaxUploadSpeed : r.MaxDownloadSpeed; };
    uint32_t limit = pick(user.Restriction);
    if (user.InheritRestrictions)
        for (const CPersistedUserGroup& g : groups) limit = std::min(limit, pick(g.Restriction));
    limit = std::min(limit, pick(point.Restrictions));
    if (point.InheritRestrictions && settings) limit = std::min(limit, pick(settings->Restrictions));
    return limit;
}

namespace {
// The entry the thread's last session end took out of a table: the next
// transfer start fills it again (its node and its texts' buffers) instead of
// making one; each HTTP request is a transfer session of its own.
thread_local SessionTable::node_type t_spareEntry;

void KeepSpareEntry(SessionTable::node_type& entry) {
    // One spare per thread is enough. An entry that is not taken stays with the caller, which
    // frees it.
    if (entry.empty() || !t_spareEntry.empty()) return;
    // No password waits in a spare entry.
    plib::TString& password = entry.mapped().Password;
    for (int32_t i = 0; i < password.GetLength(); ++i) password.GetAt(i) = u'\0';
    // Released now, since the spare may wait for the rest of the thread's life and would hold on
    // to the closer until then.
    entry.mapped().Closer.reset();
    t_spareEntry = std::move(entry);
}
}  // namespace

// What the counts read of a session (its user, address and access point):
// neither its password nor its folders go into a table.
SessionTable::node_type MakeEntry(const Ftp::CAuthenticationInfo& session) {
    if (!t_spareEntry.empty()) {
        // Moving the node out empties the thread's spare, so the same node cannot be handed out
        // twice.
        SessionTable::node_type entry = std::move(t_spareEntry);
        // A key may be changed here because the node belongs to no map. It still carries the
        // previous session's id and identity, so both must be replaced before it is inserted.
        entry.key() = session.SessionId;
        entry.mapped().CopyIdentity(session);
        return entry;
    }
    // A map node can be obtained only by extracting it from a map, so a temporary one is filled
    // and emptied again.
    SessionTable one;
    one[session.SessionId].CopyIdentity(session);
    return one.extract(one.begin());
}

namespace {
// Note the order of the limits: down comes before up, here and in the RegisterSession overloads. A
// limit in one direction is enough to keep a limiter for both.
void SetLimiter(uint64_t id, uint32_t down, uint32_t up) {
    CSpeedTable::Shard& speeds = Speeds().Of(id);
    // Without a limit a limiter lets every block go: none is kept, and one
    // the session had before goes.
    const bool unlimited = down == CSpeedLimiter::kUnlimited && up == CSpeedLimiter::kUnlimited;
    if (unlimited && speeds.Size.load(std::memory_order_acquire) == 0) return;
    // Declared before the lock, so it is destroyed after it and the removed limiter is freed with
    // the shard unlocked.
    std::map<uint64_t, CSpeedLimiter>::node_type gone;
    std::lock_guard<plib::CAdaptiveMutex> lock(speeds.Lock);
    if (unlimited) {
        gone = speeds.Entries.extract(id);
    } else {
        // An existing limiter is reused and just its limits change, so registering a session
        // again, as for a transfer after its logon, does not replace the limiter's other state.
        CSpeedLimiter& limiter = speeds.Entries[id];
        limiter.DownloadLimit = down;
        limiter.UploadLimit = up;
    }
    speeds.Size.store(speeds.Entries.size(), std::memory_order_release);
}
}  // namespace

void RegisterSession(CSessionTable& table, const Ftp::CAuthenticationInfo& session) {
    // The limits come from stored records and the entry may need an allocation, so both are made
    // ready before the shard is locked and other sessions do not wait for them.
    const uint32_t down = GetSpeedLimit(session, false), up = GetSpeedLimit(session, true);
    SessionTable::node_type entry = MakeEntry(session);
    CSessionTable::CShardGuard lock(table, session.SessionId);
    RegisterSession(lock, std::move(entry), down, up);
}

void RegisterSession(CSessionTable::CGuard& locked, SessionTable::node_type entry, uint32_t down, uint32_t up) {
    // The id is read first because the move below leaves the entry without a key.
    const uint64_t id = entry.key();
    locked.insert(std::move(entry));
    SetLimiter(id, down, up);
}

void RegisterSession(CSessionTable::CShardGuard& locked, SessionTable::node_type entry, uint32_t down, uint32_t up) {
    const uint64_t id = entry.key();
    auto placed = locked->insert(std::move(entry));
    // As in the whole-table insert, an entry already present under this id gives way to the new
    // one.
    if (!placed.inserted) std::swap(placed.position->second, placed.node.mapped());
    SetLimiter(id, down, up);
}

void RemoveSession(const Ftp::CAuthenticationInfo& session) {
    // Entries are taken out under the locks and freed after them.
    const uint64_t id = session.SessionId;
    // One place per session table, filled by at most one extract each. Being declared outside the
    // loop, the nodes outlive the shard locks.
    SessionTable::node_type gone[3];
    size_t n = 0;
    for (CSessionTable* t : {&GetConnectionTable(), &GetUploadTable(), &GetDownloadTable()}) {
        // Most sessions are not in all three tables, and an empty shard is ruled out here without
        // touching its lock.
        if (!t->MayHold(id)) continue;
        CSessionTable::CShardGuard lock(*t, id);
        // Extracting an id that is not there gives an empty node, which is harmless:
        // KeepSpareEntry returns on it at once.
        gone[n++] = lock->extract(id);
    }
    CSpeedTable::Shard& speeds = Speeds().Of(id);
    std::map<uint64_t, CSpeedLimiter>::node_type limiter;
    if (speeds.Size.load(std::memory_order_acquire) != 0) {
        std::lock_guard<plib::CAdaptiveMutex> lock(speeds.Lock);
        limiter = speeds.Entries.extract(id);
        // The size is stored while the lock is still held, so it cannot overwrite a newer size set
        // by another thread.
        speeds.Size.store(speeds.Entries.size(), std::memory_order_release);
    }
    // If the thread has no spare yet, the first non-empty node becomes it. For a session found in
    // both the connection and upload tables, the connection entry is kept and the upload entry is
    // freed on return.
    for (SessionTable::node_type& entry : gone) KeepSpareEntry(entry);
}

}  // namespace ConnectionCounts
