#include "admin_backend/StatusMonitoring.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "platform/core/WinError.h"
#include "server/policy/WexaFtpEvents.h"

using plib::TString;

// ---- sink target and log proxy ------------------------------------------------

void CStatusTarget::Deliver(const CStatusMessage& message) {
    plib::CSpreadSharedMutex::CShared guard(Lock);
    if (Domain) Domain->Told(message);
}

void CStatusTarget::Deliver(CStatusMessage&& message) {
    plib::CSpreadSharedMutex::CShared guard(Lock);
    if (Domain) Domain->Told(std::move(message));
}

void CStatusTarget::Deliver(CStatusMessage& message, bool close, CStatusMessage* spare) {
    plib::CSpreadSharedMutex::CShared guard(Lock);
    if (Domain) Domain->Told(message, close, spare);
}

void CStatusTarget::DeliverLogEntry(const plib::CLogEntry& entry) {
    plib::CSpreadSharedMutex::CShared guard(Lock);
    if (Domain) Domain->ToldLogEntry(entry);
}

CLogProxy::CLogProxy(std::shared_ptr<plib::ILogEntryWriter> inner, std::shared_ptr<CStatusTarget> target)
    : m_inner(std::move(inner)), m_target(std::move(target)) {
    // The logger filters by the front writer's level: it must see what the
    // inner writer wants and every warning and above.
    int32_t level = m_inner ? m_inner->GetMinLevel() : plib::kLogWarning;
    SetMinLevel(level < plib::kLogWarning ? level : plib::kLogWarning);
}

void CLogProxy::WriteEntry(const plib::CLogEntry& entry) {
    if (m_inner && entry.level >= m_inner->GetMinLevel()) m_inner->WriteEntry(entry);
    if (entry.level < plib::kLogWarning) return;
    // Logging must never change the error a caller is about to report.
    uint32_t lastError = plib::GetLastError();
    int savedErrno = errno;
    m_target->DeliverLogEntry(entry);
    errno = savedErrno;
    plib::SetLastError(lastError);
}

// ---- one monitoring connection ---------------------------------------------------

CStatusMonitoringResourceDomain::CMonitoringConnection::CMonitoringConnection(
    CStatusMonitoringResourceDomain* owner, std::shared_ptr<plib::CIpSocket> socket)
    : m_owner(owner), m_socket(std::move(socket)), m_splitter(kMaxInputBytes) {}

CStatusMonitoringResourceDomain::CMonitoringConnection::~CMonitoringConnection() {
    Drop();
    Stop(60000);
}

bool CStatusMonitoringResourceDomain::CMonitoringConnection::Enqueue(std::vector<uint8_t> bytes) {
    if (m_closed.load()) return false;
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_queuedBytes + bytes.size() > kMaxBacklogBytes) return false;
    m_queuedBytes += bytes.size();
    m_queue.push_back(std::move(bytes));
    m_notEmpty.SetState(true);
    return true;
}

void CStatusMonitoringResourceDomain::CMonitoringConnection::Drop() {
    m_closed.store(true);
    // Wakes a sender blocked on this peer; the sender closes the socket.
    if (m_socket) m_socket->Interrupt();
    m_notEmpty.SetState(true);
}

bool CStatusMonitoringResourceDomain::CMonitoringConnection::SendPending() {
    for (;;) {
        std::vector<uint8_t> bytes;
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            if (m_queue.empty()) {
                m_notEmpty.SetState(false);
                return true;
            }
            bytes = std::move(m_queue.front());
            m_queue.pop_front();
            m_queuedBytes -= bytes.size();
        }
        if (m_closed.load() || !m_socket->SendBytes(bytes.data(), bytes.size())) return false;
    }
}

bool CStatusMonitoringResourceDomain::CMonitoringConnection::ReadInput() {
    std::vector<uint8_t> data;
    if (!m_socket->Receive(data, 1000) || data.empty()) return false;  // the peer closed
    if (!m_splitter.AppendData(data)) return false;
    std::vector<uint8_t> message;
    while (m_splitter.ExtractMessage(message)) {
        CStatusMessage event;
        if (!CStatusMessage::FromXml(DecodeStatusText(message), event)) continue;
        if (event.Type == CStatusMessage::GetConnectionCloseType()) m_owner->OnMessageReceived(event);
    }
    return !m_splitter.IsOverflowed();
}

int32_t CStatusMonitoringResourceDomain::CMonitoringConnection::Run() {
    plib::CEvent stop = GetStopEvent();
    while (!stop.IsSet() && !m_closed.load()) {
        if (!SendPending()) break;
        bool readable = m_socket->PendingBytes() > 0;
        if (!readable) {
            pollfd fds[3] = {};
            fds[0].fd = m_socket->GetHandle();
            fds[0].events = POLLIN;
            fds[1].fd = m_notEmpty.GetHandle();
            fds[1].events = POLLIN;
            fds[2].fd = stop.GetHandle();
            fds[2].events = POLLIN;
            int rc = ::poll(fds, 3, static_cast<int>(kIdlePollMs));
            if (rc < 0 && errno != EINTR) break;
            readable = rc > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
        if (readable && !ReadInput()) break;
    }
    m_closed.store(true);
    m_socket->Close();
    return 0;
}

// ---- the domain -------------------------------------------------------------------

namespace {
// The node of the connection record a closing event of this thread ended,
// for the next new connection's record.
thread_local CStatusMonitoringResourceDomain::ConnectionNode t_spareNode;
}  // namespace

CStatusMonitoringResourceDomain::CStatusMonitoringResourceDomain() : m_target(std::make_shared<CStatusTarget>()) {
    m_target->Domain = this;
    std::shared_ptr<CStatusTarget> target = m_target;
    WexaPolicy::SetStatusEventSink([target](WexaPolicy::CStatusEvent&& event) {
        // Every session's events pass here, and every HTTP request is a
        // session: the thread's records are filled again instead of made.
        // A new connection's record goes into the store; the closing event
        // that ends it brings its buffers back.
        thread_local CStatusMessage opening;
        thread_local CStatusMessage closing;
        thread_local bool busy = false;
        if (busy) {
            target->Deliver(StatusMessageFromPolicyEvent(std::move(event)));
            return;
        }
        struct CBusy {
            CBusy() { busy = true; }
            ~CBusy() { busy = false; }
        } scope;
        const bool close = event.Closing;
        // A new connection's record is filled in the node the last closing
        // event left: it goes into the store as it is, and the closing event
        // leaves the node it ends there, neither moved in nor out.
        CStatusMessage* inSpare = close || t_spareNode.empty() ? nullptr : &t_spareNode.mapped();
        CStatusMessage& m = close ? closing : inSpare ? *inSpare : opening;
        FillStatusMessage(event, m);
        target->Deliver(m, close, close && !t_spareNode.empty() ? &opening : nullptr);
        // Unless the store took it: then it is the stored record.
        if (!inSpare || !t_spareNode.empty()) m.CloseCallback = nullptr;
    });
    plib::CLogger* logger = plib::CLogger::GetInstance();
    m_proxy = std::make_shared<CLogProxy>(logger->GetWriter(), m_target);
    logger->SetWriter(m_proxy);
}

CStatusMonitoringResourceDomain::~CStatusMonitoringResourceDomain() {
    {
        std::unique_lock<plib::CSpreadSharedMutex> guard(m_target->Lock);
        m_target->Domain = nullptr;
    }
    plib::CLogger* logger = plib::CLogger::GetInstance();
    if (logger->GetWriter() == m_proxy) {
        logger->SetWriter(m_proxy->GetInner());
    } else {
        plib::Log(plib::kLogAssertion, u"CStatusMonitoringResourceDomain::~CStatusMonitoringResourceDomain Proxy");
    }
    std::vector<std::shared_ptr<CMonitoringConnection>> connections;
    {
        std::lock_guard<plib::CAdaptiveMutex> guard(m_connectionsLock);
        connections.swap(m_connections);
        m_connectionCount.store(0);
    }
    for (auto& c : connections) c->Drop();
    connections.clear();  // each waits for its thread
    for (std::atomic<CHistoryRing*>& cell : m_rings) delete cell.exchange(nullptr);
}

IResourceDomain::Bytes CStatusMonitoringResourceDomain::GetForConnection(std::shared_ptr<plib::CIpSocket>& connection,
                                                                         const TString&) {
    if (!connection) throw CProcessingException(4, u"No connection");
    std::vector<std::shared_ptr<CMonitoringConnection>> finished;
    std::shared_ptr<CMonitoringConnection> monitor;
    bool full = false;
    {
        // No event is on its way while the gate is held alone.
        std::unique_lock<plib::CSpreadSharedMutex> gate(m_target->Lock);
        std::lock_guard<plib::CAdaptiveMutex> guard(m_connectionsLock);
        size_t open = 0;
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->IsClosed() && (*it)->IsFinished()) {
                finished.push_back(*it);
                it = m_connections.erase(it);
            } else {
                if (!(*it)->IsClosed()) ++open;
                ++it;
            }
        }
        m_connectionCount.store(m_connections.size());
        // Refused after the locks: a log line on the way delivers here too.
        full = open >= kMaxConnections;
        if (!full) {
            monitor = std::make_shared<CMonitoringConnection>(this, connection);
            // The open connections in ConnectionId order, then the log history.
            std::vector<std::pair<uint64_t, std::vector<uint8_t>>> replay;
            for (CShard& shard : m_shards) {
                std::lock_guard<plib::CAdaptiveMutex> shardGuard(shard.Lock);
                for (const auto& entry : shard.Messages)
                    replay.emplace_back(entry.first, EncodeStatusText(entry.second.ToXml()));
            }
            std::sort(replay.begin(), replay.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto& entry : replay) monitor->Enqueue(std::move(entry.second));
            {
                // No line is on its way: the gate is held alone.
                ForEachHistoryLine([&](const CStatusMessage& line) { monitor->Enqueue(EncodeStatusText(line.ToXml())); });
            }
            m_connections.push_back(monitor);
            m_connectionCount.store(m_connections.size());
            connection.reset();
        }
    }
    if (full) throw CProcessingException(3, u"Too many status monitoring connections");
    monitor->Start();
    return Bytes();
}

void CStatusMonitoringResourceDomain::Broadcast(const CStatusMessage& message,
                                                std::vector<std::shared_ptr<CMonitoringConnection>>& released) {
    if (m_connectionCount.load() == 0) return;
    // The event's text is made only when a monitor is there to read it.
    std::vector<uint8_t> bytes;
    bool encoded = false;
    std::lock_guard<plib::CAdaptiveMutex> guard(m_connectionsLock);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        auto& c = *it;
        if (c->IsClosed()) {
            if (c->IsFinished()) {
                released.push_back(c);
                it = m_connections.erase(it);
                continue;
            }
        } else {
            if (!encoded) bytes = EncodeStatusText(message.ToXml());
            encoded = true;
            if (!c->Enqueue(bytes)) {
                // Too far behind: dropped rather than holding anything up.
                c->Drop();
            }
        }
        ++it;
    }
    m_connectionCount.store(m_connections.size());
}

void CStatusMonitoringResourceDomain::OnStatusMessage(const CStatusMessage& message) {
    plib::CSpreadSharedMutex::CShared gate(m_target->Lock);
    Told(message);
}

void CStatusMonitoringResourceDomain::OnStatusMessage(CStatusMessage&& message) {
    plib::CSpreadSharedMutex::CShared gate(m_target->Lock);
    Told(std::move(message));
}

void CStatusMonitoringResourceDomain::OnStatusMessage(CStatusMessage& message, CStatusMessage* spare) {
    plib::CSpreadSharedMutex::CShared gate(m_target->Lock);
    Told(message, spare);
}

void CStatusMonitoringResourceDomain::OnLogEntry(const plib::CLogEntry& entry) {
    plib::CSpreadSharedMutex::CShared gate(m_target->Lock);
    ToldLogEntry(entry);
}

void CStatusMonitoringResourceDomain::Told(const CStatusMessage& message) {
    // The copy is made outside the locks every session's events and log
    // lines pass; a closing event is not kept, so it needs none.
    if (message.Type == CStatusMessage::GetConnectionCloseType()) {
        Store(message, nullptr);
        return;
    }
    CStatusMessage copy(message);
    Store(copy, &copy);
}

void CStatusMonitoringResourceDomain::Told(CStatusMessage&& message) {
    const bool close = message.Type == CStatusMessage::GetConnectionCloseType();
    Store(message, close ? nullptr : &message);
}

void CStatusMonitoringResourceDomain::Told(CStatusMessage& message, CStatusMessage* spare) {
    Told(message, message.Type == CStatusMessage::GetConnectionCloseType(), spare);
}

void CStatusMonitoringResourceDomain::Told(CStatusMessage& message, bool close, CStatusMessage* spare) {
    Store(message, close ? nullptr : &message, close ? spare : nullptr);
}

void CStatusMonitoringResourceDomain::Store(const CStatusMessage& told, CStatusMessage* keep, CStatusMessage* spare) {
    // Released after every lock: a connection's destructor joins its thread.
    std::vector<std::shared_ptr<CMonitoringConnection>> released;
    // What the kept record replaces is freed outside the locks (a replaced
    // connection state goes back to the caller's record, freed by it).
    std::optional<CStatusMessage> dropped;
    ConnectionNode ended;
    StoreLocked(told, keep, dropped, ended, released);
    if (ended.empty()) return;
    if (spare) {
        // told may be spare itself: nothing reads it any more.
        *spare = std::move(ended.mapped());
        spare->CloseCallback = nullptr;
    }
    if (t_spareNode.empty()) {
        ended.mapped().CloseCallback = nullptr;
        t_spareNode = std::move(ended);
    }
}

void CStatusMonitoringResourceDomain::StoreLocked(const CStatusMessage& told, CStatusMessage* keep,
                                                  std::optional<CStatusMessage>& dropped, ConnectionNode& ended,
                                                  std::vector<std::shared_ptr<CMonitoringConnection>>& released) {
    // What monitors are told: the caller's record, or the stored one once
    // the caller's has moved into the store (it stays valid under the lock).
    const CStatusMessage* message = &told;
    const bool close = keep == nullptr;
    const bool logEntry = !close && told.Type == CStatusMessage::GetLogEntryType();
    const uint64_t connectionId = told.ConnectionId;
    if (logEntry) {
        std::lock_guard<plib::CAdaptiveMutex> ordered(m_historyLock);
        std::unique_lock<plib::CAdaptiveMutex> slotGuard;
        CHistorySlot* slot = ClaimHistorySlot(slotGuard);
        if (slot) {
            dropped = std::move(slot->Message);
            slot->Message = std::move(*keep);
            slot->Pending = false;
            if (message == keep) message = &slot->Message;
        }
        Broadcast(*message, released);
        return;
    }
    CShard& shard = ShardOf(connectionId);
    std::lock_guard<plib::CAdaptiveMutex> guard(shard.Lock);
    auto it = shard.Messages.find(connectionId);
    if (close) {
        if (it != shard.Messages.end()) ended = shard.Messages.extract(it);
    } else if (it != shard.Messages.end()) {
        if (message->IsUnchangedFrom(it->second)) return;
        std::swap(it->second, *keep);
        if (message == keep) message = &it->second;
    } else if (!t_spareNode.empty()) {
        // The node a closing event of this thread took out, filled again.
        t_spareNode.key() = connectionId;
        if (keep != &t_spareNode.mapped()) t_spareNode.mapped() = std::move(*keep);
        auto placed = shard.Messages.insert(std::move(t_spareNode)).position;
        if (message == keep) message = &placed->second;
    } else {
        auto placed = shard.Messages.emplace(connectionId, std::move(*keep)).first;
        if (message == keep) message = &placed->second;
    }
    Broadcast(*message, released);
}

CStatusMonitoringResourceDomain::CHistoryRing& CStatusMonitoringResourceDomain::RingOfThisProcessor() {
    std::atomic<CHistoryRing*>& cell = m_rings[plib::ProcessorSlot(kMaxRings)];
    CHistoryRing* ring = cell.load(std::memory_order_acquire);
    if (ring) return *ring;
    auto made = std::make_unique<CHistoryRing>();
    if (cell.compare_exchange_strong(ring, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *ring;  // another thread made it first
}

CStatusMonitoringResourceDomain::CHistorySlot* CStatusMonitoringResourceDomain::ClaimHistorySlot(
    std::unique_lock<plib::CAdaptiveMutex>& guard) {
    const uint64_t place = m_historyNext.fetch_add(1);
    CHistoryRing& ring = RingOfThisProcessor();
    CHistorySlot& slot = ring.Slots[ring.Next.fetch_add(1, std::memory_order_relaxed) % kMaxHistory];
    guard = std::unique_lock<plib::CAdaptiveMutex>(slot.Lock);
    if (slot.Place != kNoPlace && slot.Place > place) {
        guard.unlock();
        return nullptr;
    }
    slot.Place = place;
    return &slot;
}

template <class Visit>
void CStatusMonitoringResourceDomain::ForEachHistoryLine(Visit visit) {
    const uint64_t next = m_historyNext.load();
    const uint64_t first = next > kMaxHistory ? next - kMaxHistory : 0;
    std::vector<std::pair<uint64_t, CHistorySlot*>> kept;
    for (std::atomic<CHistoryRing*>& cell : m_rings) {
        CHistoryRing* ring = cell.load(std::memory_order_acquire);
        if (!ring) continue;
        for (CHistorySlot& slot : ring->Slots) {
            std::lock_guard<plib::CAdaptiveMutex> guard(slot.Lock);
            if (slot.Place != kNoPlace && slot.Place >= first && slot.Place < next) kept.emplace_back(slot.Place, &slot);
        }
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [place, slot] : kept) {
        std::lock_guard<plib::CAdaptiveMutex> guard(slot->Lock);
        if (slot->Place == place) visit(Materialize(*slot));  // not taken by a later line meanwhile
    }
}

const CStatusMessage& CStatusMonitoringResourceDomain::Materialize(CHistorySlot& slot) {
    if (slot.Pending) {
        slot.Message.String = plib::CLogger::FormatEntry(slot.Entry, true);
        slot.Pending = false;
    }
    return slot.Message;
}

void CStatusMonitoringResourceDomain::ToldLogEntry(const plib::CLogEntry& entry) {
    std::vector<std::shared_ptr<CMonitoringConnection>> released;
    // A monitor added meanwhile waits for the gate, so the count cannot
    // change from none while this line is on its way.
    std::unique_lock<plib::CAdaptiveMutex> ordered;
    if (m_connectionCount.load() != 0) ordered = std::unique_lock<plib::CAdaptiveMutex>(m_historyLock);
    std::unique_lock<plib::CAdaptiveMutex> slotGuard;
    CHistorySlot* claimed = ClaimHistorySlot(slotGuard);
    if (!claimed) return;
    CHistorySlot& slot = *claimed;
    slot.Message.Type = CStatusMessage::GetLogEntryType();
    slot.Message.ConnectionId = 0;
    for (plib::TString* text : {&slot.Message.UserName, &slot.Message.ServerType, &slot.Message.ClientAddr})
        if (!text->IsEmpty()) *text = plib::TString();
    slot.Message.PercentDone = 0.0;
    slot.Message.CloseCallback = nullptr;
    slot.Message.Stamp();  // the event's time is the line's, not its reader's
    slot.Entry.threadId = entry.threadId;
    slot.Entry.level = entry.level;
    slot.Entry.time = entry.time;
    slot.Entry.text = entry.text;
    slot.Entry.shortFormat = entry.shortFormat;
    slot.Pending = true;
    if (!ordered.owns_lock()) return;
    Broadcast(Materialize(slot), released);
}

void CStatusMonitoringResourceDomain::OnMessageReceived(const CStatusMessage& message) {
    bool found = false;
    CStatusMessage stored;
    {
        CShard& shard = ShardOf(message.ConnectionId);
        std::lock_guard<plib::CAdaptiveMutex> guard(shard.Lock);
        auto it = shard.Messages.find(message.ConnectionId);
        if (it != shard.Messages.end()) {
            found = true;
            stored = it->second;
        }
    }
    if (!found) {
        plib::Log(plib::kLogAssertion, u"CStatusMonitoringResourceDomain::OnMessageReceived it != m_ValidMessages.end()");
        return;
    }
    // Called without the domain's locks: the callback takes the server
    // handler's locks, whose holders call into this domain.
    if (stored.CloseCallback) stored.CloseCallback();
}

size_t CStatusMonitoringResourceDomain::GetOpenConnectionCount() {
    size_t n = 0;
    for (CShard& shard : m_shards) {
        std::lock_guard<plib::CAdaptiveMutex> guard(shard.Lock);
        n += shard.Messages.size();
    }
    return n;
}

std::vector<CStatusMessage> CStatusMonitoringResourceDomain::GetLogHistory() {
    std::vector<CStatusMessage> history;
    ForEachHistoryLine([&](const CStatusMessage& line) { history.push_back(line); });
    return history;
}

size_t CStatusMonitoringResourceDomain::GetMonitorCount() {
    std::lock_guard<plib::CAdaptiveMutex> guard(m_connectionsLock);
    size_t n = 0;
    for (const auto& c : m_connections)
        if (!c->IsClosed()) ++n;
    return n;
}
