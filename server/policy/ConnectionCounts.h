#pragma once
// Process-wide session tables of the policy handler: connected sessions,
// sessions with a transfer in progress, speed limiters, the flood list and
// the failed-logon counters. Keyed by the session's unique id.
#include "platform/core/Sync.h"
#include "platform/core/TString.h"
#include "server/ftp/ServerHandler.h"
#include "server/policy/PolicyHelpers.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

struct CPersistedAccessPoint;
struct CPersistedUser;
struct CPersistedUserGroup;
struct CPersistedWexaFtpSettings;

namespace ConnectionCounts {

using SessionTable = std::map<uint64_t, Ftp::CAuthenticationInfo>;

// A session table: every logon and transfer start and end of every session
// passes its lock, so what is done under it is kept short (entries are
// made and freed outside it). Not recursive.
class CSessionTable {
public:
    class CGuard {
    public:
        explicit CGuard(CSessionTable& t) : m_lock(t.m_lock), m_table(t.m_table) {}
        SessionTable& operator*() const { return m_table; }
        SessionTable* operator->() const { return &m_table; }

    private:
        std::lock_guard<plib::CAdaptiveMutex> m_lock;
        SessionTable& m_table;
    };

private:
    plib::CAdaptiveMutex m_lock;
    SessionTable m_table;
};

CSessionTable& GetConnectionTable();
CSessionTable& GetUploadTable();
CSessionTable& GetDownloadTable();
plib::CGuardedValue<std::deque<CTimedText>>& GetFloodList();

// Records a block of a session's transfer with its speed limiter: false when
// the direction's speed is above its limit now (nothing recorded; wait and
// ask again), true when the block may go or the session has no limiter.
bool RecordTransferBlock(uint64_t sessionId, uint64_t bytes, bool upload, uint32_t now);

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
size_t Count(const SessionTable& table, const std::function<bool(const Ftp::CAuthenticationInfo&)>& pred,
             uint64_t skip = 0);
size_t CountServer(const SessionTable& table);
size_t CountServerPerAddress(const SessionTable& table, const plib::TString& address);
size_t CountAccessPoint(const SessionTable& table, const plib::TString& name);
size_t CountAccessPointPerAddress(const SessionTable& table, const plib::TString& name, const plib::TString& address);
size_t CountUser(const SessionTable& table, const plib::TString& user, uint64_t skip = 0);
size_t CountUserPerAddress(const SessionTable& table, const plib::TString& user, const plib::TString& address,
                           uint64_t skip = 0);
size_t CountGroup(const SessionTable& table, const plib::TString& group, uint64_t skip = 0);
size_t CountGroupPerAddress(const SessionTable& table, const plib::TString& group, const plib::TString& address,
                            uint64_t skip = 0);

// The effective speed limit of a session in one direction (bytes per second).
uint32_t GetSpeedLimit(const Ftp::CAuthenticationInfo& session, bool upload);
// The same from records read already: the user's groups (when it inherits),
// its access point and, when that inherits, the server settings.
uint32_t SpeedLimitOf(const CPersistedUser& user, const std::vector<CPersistedUserGroup>& groups,
                      const CPersistedAccessPoint& point, const CPersistedWexaFtpSettings* settings, bool upload);

// Puts a copy of the session into the table and sets its speed limits.
void RegisterSession(CSessionTable& table, const Ftp::CAuthenticationInfo& session);
// As above, into a table locked already, with the limits (GetSpeedLimit's)
// found already; entry is the session's entry made before the lock (MakeEntry).
void RegisterSession(SessionTable& locked, SessionTable::node_type entry, uint32_t down, uint32_t up);
SessionTable::node_type MakeEntry(const Ftp::CAuthenticationInfo& session);

// Removes every entry of the session from all tables.
void RemoveSession(const Ftp::CAuthenticationInfo& session);

}  // namespace ConnectionCounts
