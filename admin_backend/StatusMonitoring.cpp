#include "admin_backend/StatusMonitoring.h"

#include <poll.h>

#include <cerrno>
#include <optional>

#include "platform/core/WinError.h"
#include "server/policy/WexaFtpEvents.h"

using plib::TString;

// ---- sink target and log proxy ------------------------------------------------

void CStatusTarget::Deliver(const CStatusMessage& message) {
    std::shared_lock<std::shared_mutex> guard(Lock);
    if (Domain) Domain->OnStatusMessage(message);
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
    CStatusMessage message(CStatusMessage::GetLogEntryType());
    message.String = plib::CLogger::FormatEntry(entry, true);
    m_target->Deliver(message);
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

CStatusMonitoringResourceDomain::CStatusMonitoringResourceDomain() : m_target(std::make_shared<CStatusTarget>()) {
    m_target->Domain = this;
    std::shared_ptr<CStatusTarget> target = m_target;
    WexaPolicy::SetStatusEventSink([target](const WexaPolicy::CStatusEvent& event) {
        target->Deliver(StatusMessageFromPolicyEvent(event));
    });
    plib::CLogger* logger = plib::CLogger::GetInstance();
    m_proxy = std::make_shared<CLogProxy>(logger->GetWriter(), m_target);
    logger->SetWriter(m_proxy);
}

CStatusMonitoringResourceDomain::~CStatusMonitoringResourceDomain() {
    {
        std::unique_lock<std::shared_mutex> guard(m_target->Lock);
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
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        connections.swap(m_connections);
    }
    for (auto& c : connections) c->Drop();
    connections.clear();  // each waits for its thread
}

IResourceDomain::Bytes CStatusMonitoringResourceDomain::GetForConnection(std::shared_ptr<plib::CIpSocket>& connection,
                                                                         const TString&) {
    if (!connection) throw CProcessingException(4, u"No connection");
    std::vector<std::shared_ptr<CMonitoringConnection>> finished;
    std::shared_ptr<CMonitoringConnection> monitor;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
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
        if (open >= kMaxConnections) throw CProcessingException(3, u"Too many status monitoring connections");
        monitor = std::make_shared<CMonitoringConnection>(this, connection);
        for (const auto& entry : m_validMessages) monitor->Enqueue(EncodeStatusText(entry.second.ToXml()));
        for (const auto& entry : m_logHistory) monitor->Enqueue(EncodeStatusText(entry.ToXml()));
        m_connections.push_back(monitor);
        connection.reset();
        monitor->Start();
    }
    return Bytes();
}

void CStatusMonitoringResourceDomain::OnStatusMessage(const CStatusMessage& message) {
    // The event's text is made only when a monitor is there to read it.
    std::vector<uint8_t> bytes;
    bool encoded = false;
    auto encodedBytes = [&]() -> const std::vector<uint8_t>& {
        if (!encoded) bytes = EncodeStatusText(message.ToXml());
        encoded = true;
        return bytes;
    };
    std::vector<std::shared_ptr<CMonitoringConnection>> released;
    // A log entry's copy is made, and the one it pushes out freed, outside
    // the lock every session's log lines pass.
    const bool logEntry = message.Type == CStatusMessage::GetLogEntryType();
    std::optional<CStatusMessage> kept, dropped;
    if (logEntry) kept = message;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (message.Type == CStatusMessage::GetConnectionCloseType()) {
            m_validMessages.erase(message.ConnectionId);
        } else if (logEntry) {
            m_logHistory.push_back(std::move(*kept));
            while (m_logHistory.size() > kMaxHistory) {
                dropped = std::move(m_logHistory.front());
                m_logHistory.pop_front();
            }
        } else {
            auto it = m_validMessages.find(message.ConnectionId);
            if (it != m_validMessages.end() && message.IsUnchangedFrom(it->second)) return;
            m_validMessages[message.ConnectionId] = message;
        }
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            auto& c = *it;
            if (c->IsClosed()) {
                if (c->IsFinished()) {
                    released.push_back(c);
                    it = m_connections.erase(it);
                    continue;
                }
            } else if (!c->Enqueue(encodedBytes())) {
                // Too far behind: dropped rather than holding anything up.
                c->Drop();
            }
            ++it;
        }
    }
    // Released outside the lock: a connection's destructor joins its thread.
}

void CStatusMonitoringResourceDomain::OnMessageReceived(const CStatusMessage& message) {
    bool found = false;
    CStatusMessage stored;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        auto it = m_validMessages.find(message.ConnectionId);
        if (it != m_validMessages.end()) {
            found = true;
            stored = it->second;
        }
    }
    if (!found) {
        plib::Log(plib::kLogAssertion, u"CStatusMonitoringResourceDomain::OnMessageReceived it != m_ValidMessages.end()");
        return;
    }
    // Called without the domain lock: the callback takes the server
    // handler's locks, whose holders call into this domain.
    if (stored.CloseCallback) stored.CloseCallback();
}

size_t CStatusMonitoringResourceDomain::GetOpenConnectionCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_validMessages.size();
}

std::vector<CStatusMessage> CStatusMonitoringResourceDomain::GetLogHistory() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return std::vector<CStatusMessage>(m_logHistory.begin(), m_logHistory.end());
}

size_t CStatusMonitoringResourceDomain::GetMonitorCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    size_t n = 0;
    for (const auto& c : m_connections)
        if (!c->IsClosed()) ++n;
    return n;
}
