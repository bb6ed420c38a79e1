#pragma once
// "/StatusMonitoring/": takes an administration connection over and streams
// status events to it, beginning with the open connections and the latest
// log entries. Administrators may send "Connection Close" events back.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "admin_backend/ResourceDomain.h"
#include "admin_backend/StatusEvents.h"
#include "platform/core/Logger.h"
#include "platform/core/Sync.h"
#include "platform/core/Thread.h"
#include "server/ftp/ServerHandler.h"

class CStatusMonitoringResourceDomain;

// What the status sink and the log proxy call; emptied when the domain goes,
// so a late event never reaches a destroyed domain.
struct CStatusTarget {
    // Shared by the delivering threads (every log line of every session
    // delivers); taken alone to empty Domain, and by the domain as its gate
    // while a new monitor is replayed what is kept.
    plib::CSpreadSharedMutex Lock;
    CStatusMonitoringResourceDomain* Domain = nullptr;
    void Deliver(const CStatusMessage& message);
    void Deliver(CStatusMessage&& message);
    // The same; the store may take the message's texts, and a closing event
    // hands the record it ends to spare (see OnStatusMessage). close tells
    // whether message is the closing event, as its sender found.
    void Deliver(CStatusMessage& message, bool close, CStatusMessage* spare);
    void DeliverLogEntry(const plib::CLogEntry& entry);
};

// Stands in front of the logger's writer: passes every entry on and makes
// entries of level 2 or higher "Log Entry" events.
class CLogProxy : public plib::ILogEntryWriter {
public:
    CLogProxy(std::shared_ptr<plib::ILogEntryWriter> inner, std::shared_ptr<CStatusTarget> target);
    void WriteEntry(const plib::CLogEntry& entry) override;
    std::shared_ptr<plib::ILogEntryWriter> GetInner() const { return m_inner; }

private:
    std::shared_ptr<plib::ILogEntryWriter> m_inner;
    std::shared_ptr<CStatusTarget> m_target;
};

class CStatusMonitoringResourceDomain : public IResourceDomain {
public:
    static constexpr size_t kMaxHistory = 100;
    // Monitoring connections at once; a further GET is refused.
    static constexpr size_t kMaxConnections = 16;
    // Unsent bytes one monitor may have queued before it is dropped.
    static constexpr size_t kMaxBacklogBytes = 4 * 1024 * 1024;
    // Bytes a monitor may send without ending a message.
    static constexpr size_t kMaxInputBytes = 64 * 1024;
    // Idle wait of a monitor's sender; input and new events wake it at once.
    static constexpr uint32_t kIdlePollMs = 10000;

    // One monitoring connection with its own sender thread, so a monitor that
    // does not read holds up nobody but itself.
    class CMonitoringConnection : public plib::CThread {
    public:
        CMonitoringConnection(CStatusMonitoringResourceDomain* owner, std::shared_ptr<plib::CIpSocket> socket);
        ~CMonitoringConnection() override;
        int32_t Run() override;

        // Queues one event's bytes; false when the backlog would pass the cap
        // or the connection is closed.
        bool Enqueue(std::vector<uint8_t> bytes);
        // Ends the connection from any thread.
        void Drop();
        bool IsClosed() const { return m_closed.load(); }

    private:
        bool SendPending();
        // False when the connection must end.
        bool ReadInput();

        CStatusMonitoringResourceDomain* m_owner;
        std::shared_ptr<plib::CIpSocket> m_socket;
        std::mutex m_queueLock;
        std::deque<std::vector<uint8_t>> m_queue;
        size_t m_queuedBytes = 0;
        plib::CEvent m_notEmpty;
        plib::CBytesDataSplitter m_splitter;
        std::atomic<bool> m_closed{false};
    };

    using ConnectionNode = std::map<uint64_t, CStatusMessage>::node_type;

    CStatusMonitoringResourceDomain();
    ~CStatusMonitoringResourceDomain() override;

    plib::TString GetRootName() override { return u"/StatusMonitoring/"; }
    Bytes GetForConnection(std::shared_ptr<plib::CIpSocket>& connection, const plib::TString& name) override;

    void OnStatusMessage(const CStatusMessage& message);
    // The same, keeping the message itself instead of a copy.
    void OnStatusMessage(CStatusMessage&& message);
    // The same, and a closing event leaves the record it ends in spare
    // (without its callback), so that its buffers carry a later event.
    void OnStatusMessage(CStatusMessage& message, CStatusMessage* spare);
    void OnMessageReceived(const CStatusMessage& message);
    // A log line of warning level or higher, as a "Log Entry" event.
    void OnLogEntry(const plib::CLogEntry& entry);

    // For tests: what a new monitor would be replayed.
    size_t GetOpenConnectionCount();
    std::vector<CStatusMessage> GetLogHistory();
    size_t GetMonitorCount();

private:
    friend struct CStatusTarget;
    // OnStatusMessage and OnLogEntry with the gate (the target's lock) held
    // shared already, as the target delivers.
    void Told(const CStatusMessage& message);
    void Told(CStatusMessage&& message);
    void Told(CStatusMessage& message, CStatusMessage* spare);
    void Told(CStatusMessage& message, bool close, CStatusMessage* spare);
    void ToldLogEntry(const plib::CLogEntry& entry);

    // Every session's events pass here: the latest state of each connection
    // is kept in shards, the log history on its own lock, and nothing is
    // encoded or queued while no monitor listens. A new monitor's replay
    // takes the gate (the target's lock, which every delivery holds shared)
    // alone, so each event reaches it once: replayed or live.
    // By the session id's lane: each core's sessions mostly keep to one
    // shard, a line of its own.
    static constexpr size_t kShards = Ftp::CAuthenticationInfo::kIdLanes;
    struct alignas(64) CShard {
        plib::CAdaptiveMutex Lock;
        std::map<uint64_t, CStatusMessage> Messages;
    };
    CShard& ShardOf(uint64_t connectionId) { return m_shards[Ftp::CAuthenticationInfo::LaneOf(connectionId)]; }
    // Queues the event on every monitor (the caller holds the lock of what
    // the event changed, so monitors see each store's events in its order).
    void Broadcast(const CStatusMessage& message, std::vector<std::shared_ptr<CMonitoringConnection>>& released);
    // Keeps what the event changes and tells the monitors: told is the event,
    // keep the record to store (told itself or its copy, moved from), null
    // for a closing event.
    // spare, if given, receives the record a closing event ends.
    void Store(const CStatusMessage& told, CStatusMessage* keep, CStatusMessage* spare = nullptr);
    // The same under the locks; what the event drops or ends is handed out,
    // to be freed (or kept) after them.
    void StoreLocked(const CStatusMessage& told, CStatusMessage* keep, std::optional<CStatusMessage>& dropped,
                     ConnectionNode& ended, std::vector<std::shared_ptr<CMonitoringConnection>>& released);

    std::array<CShard, kShards> m_shards;
    // The latest log entries. Every log line of every session lands here,
    // and nearly always nobody reads it: a line takes the next place in a
    // ring and locks only its slot, which keeps the entry; its event is made
    // when a monitor asks (the slot's text buffer is reused by later lines).
    // While monitors listen, lines take their places and are told to them in
    // one order, under m_historyLock.
    static constexpr uint64_t kNoPlace = UINT64_MAX;
    struct alignas(64) CHistorySlot {
        plib::CAdaptiveMutex Lock;
        uint64_t Place = kNoPlace;
        CStatusMessage Message{CStatusMessage::GetLogEntryType()};
        plib::CLogEntry Entry;
        bool Pending = false;
    };
    // A ring of slots per processor: the lines of the threads running on
    // one processor fill its ring, so a slot's memory stays with the core
    // that writes it instead of going from core to core with every line.
    // Each ring keeps its last kMaxHistory lines, so together they hold the
    // last kMaxHistory lines of all; the place orders them.
    struct CHistoryRing {
        std::array<CHistorySlot, kMaxHistory> Slots;
        alignas(64) std::atomic<uint64_t> Next{0};
    };
    static constexpr size_t kMaxRings = 64;
    CHistoryRing& RingOfThisProcessor();
    // The next place's slot, locked by guard; null when a line a whole ring
    // later has taken it meanwhile.
    CHistorySlot* ClaimHistorySlot(std::unique_lock<plib::CAdaptiveMutex>& guard);
    // Each kept line's event, oldest first.
    template <class Visit>
    void ForEachHistoryLine(Visit visit);
    static const CStatusMessage& Materialize(CHistorySlot& slot);
    plib::CAdaptiveMutex m_historyLock;
    std::array<std::atomic<CHistoryRing*>, kMaxRings> m_rings{};
    // Taken by every log line: on a line of its own.
    alignas(64) std::atomic<uint64_t> m_historyNext{0};
    alignas(64) plib::CAdaptiveMutex m_connectionsLock;
    std::vector<std::shared_ptr<CMonitoringConnection>> m_connections;
    std::atomic<size_t> m_connectionCount{0};  // entries of m_connections
    std::shared_ptr<CStatusTarget> m_target;
    std::shared_ptr<CLogProxy> m_proxy;
};
