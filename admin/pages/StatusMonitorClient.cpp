/*
 * Keeps a server's status stream open and turns its bytes into messages for the window thread.
 * After connecting, the client secures the socket unless the peer is the local host, then sends
 * one request carrying the cached login. Receive cuts the incoming data into messages and queues
 * them, and TakePending hands the whole queue over. The queue and the disconnect handler have a
 * mutex each, as they are shared between threads; the splitter has none and belongs to the loop
 * thread.
 */
#include "admin/pages/StatusMonitorClient.h"

#include <algorithm>

#include "admin/connections/HttpClient.h"
#include "admin/connections/RegisteredServer.h"
#include "platform/core/Logger.h"
#include "platform/net/SslSocket.h"

using plib::TString;

namespace {

bool IsLocalHostText(const TString& host) {
    return host == TString(u"localhost") || host == TString(u"127.0.0.1") || host == TString(u"::1");
}

void LogAssertion(const char* where, const TString& condition) {
    plib::Log(plib::kLogAssertion, TString(where) + TString(u" ") + condition);
}

}  // namespace

// The address is kept here as well because it is the key for both the accepted certificates and
// the cached login.
CStatusMonitorClient::CStatusMonitorClient(const plib::CInetAddress& address)
    : plib::CIpClientLoop(address), m_address(address) {}

// The handler goes first, so that a disconnect during the stop can't call into an owner that is
// being destroyed. Stopping here, not in the base class, ends the loop while this class's members
// still exist.
CStatusMonitorClient::~CStatusMonitorClient() {
    SetDisconnected(nullptr);
    Stop(60000);
}

// Shares its lock with OnDisconnected, which holds it during the call. A handler must therefore
// not call SetDisconnected itself, as std::mutex is not recursive and would deadlock.
void CStatusMonitorClient::SetDisconnected(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(m_handlerLock);
    m_disconnected = std::move(handler);
}

// The request line carries no HTTP version; the blank line after the login information ends the
// request.
std::string CStatusMonitorClient::BuildRequest(const TString& userName, const TString& password) {
    const TString request = TString(u"GET /StatusMonitoring/\r\n") + EncodeHttpBasicAuthInfo(userName, password) +
                            TString(u"\r\n\r\n");
    return request.ToAnsi();
}

void CStatusMonitorClient::OnConnected() {
    m_splitter.Clear();
    bool failed = false;
    {
        plib::CWriteLocalLock<std::shared_ptr<plib::CIpSocket>> socket(m_socket);
        if (!*socket) return;
        // The choice rests on the address actually reached, not on the configured name.
        const TString peer = (*socket)->GetPeerAddress().GetHost();
        if (!IsLocalHostText(peer)) {
            // Credentials go out only over a verified handshake.
            auto tls = std::make_shared<plib::CSslSocket>();
            // The certificate is checked against the configured host, not the peer's numeric
            // address taken above.
            tls->SetExpectedHost(m_address.GetHost());
            std::vector<std::string> pinned;
            {
                plib::CReadLocalLock<CAcceptedCertificateMap> map(AcceptedCertificateErrors());
                auto it = map->find(m_address);
                if (it != map->end())
                    for (const auto& problem : it->second) pinned.push_back(problem.first);
            }
            tls->SetPinnedFingerprints(pinned);
            if (!tls->ClientHandshake(**socket)) {
                plib::Log(plib::kLogError, TString(u"The status stream of ") + m_address.GetHost() +
                                               TString(u" was not opened: the TLS handshake failed (") +
                                               TString::FromUtf8(tls->GetPeerInfo().verifyError) + TString(u")"));
                (*socket)->Close();
                failed = true;
            } else {
                *socket = tls;
            }
        }
    }
    // Handled outside the block so that the write lock on m_socket is released before the wait;
    // DropConnection would otherwise be held up for its whole length.
    if (failed) {
        // The loop's usual wait before the next attempt.
        GetStopEvent().Wait(3000);
        return;
    }
    // Copied out so that the cache lock is not held while sending. Without a cached login both
    // stay empty and the request is still sent.
    TString user, password;
    {
        plib::CReadLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        auto it = cache->find(m_address);
        if (it != cache->end()) {
            user = it->second.UserName;
            password = it->second.Password;
        }
    }
    const std::string request = BuildRequest(user, password);
    Send(request.data(), static_cast<int>(request.size()));
}

void CStatusMonitorClient::OnDataFromServer(std::vector<uint8_t>& data) { Receive(data); }

// A delivery may hold several messages or just part of one; the splitter keeps an unfinished rest
// until more data arrives.
void CStatusMonitorClient::Receive(const std::vector<uint8_t>& data) {
    m_splitter.AppendData(data);
    std::vector<uint8_t> message;
    while (m_splitter.ExtractMessage(message)) {
        CStatusMessage parsed;
        CStatusMessage::FromXml(DecodeStatusText(message), parsed);
        if (parsed.Type.IsEmpty()) {
            LogAssertion("CServerStatusPage::OnDataFromServer", TString(u"Message.Type != \"\""));
            break;  // the rest waits for the next delivery
        }
        std::lock_guard<std::mutex> lock(m_queueLock);
        // Earlier messages of a closing connection are dropped from the queue. With two progress
        // messages of connection 7 waiting, its close removes both and is then queued itself.
        if (parsed.Type == CStatusMessage::GetConnectionCloseType()) {
            const uint64_t id = parsed.ConnectionId;
            m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                           [id](const CStatusMessage& m) { return m.ConnectionId == id; }),
                            m_pending.end());
        }
        // Read before the move below, which leaves parsed.Type unspecified.
        const bool isLog = parsed.Type == CStatusMessage::GetLogEntryType();
        m_pending.push_back(std::move(parsed));
        if (isLog && ++m_pendingLogLines > kMaxQueuedLogLines) {
            auto oldest = std::find_if(m_pending.begin(), m_pending.end(), [](const CStatusMessage& m) {
                return m.Type == CStatusMessage::GetLogEntryType();
            });
            m_pending.erase(oldest);
            --m_pendingLogLines;
        }
    }
    if (m_splitter.IsOverflowed()) {
        plib::Log(plib::kLogError, TString(u"The status stream of ") + m_address.GetHost() +
                                       TString(u" sent 1 MiB without a message end; closing it"));
        m_splitter.Clear();
        DropConnection();
    }
}

// Closes the socket but leaves the pointer in place. Receive calls this with the queue lock
// already released, so the two locks are not nested.
void CStatusMonitorClient::DropConnection() {
    plib::CWriteLocalLock<std::shared_ptr<plib::CIpSocket>> socket(m_socket);
    if (*socket) (*socket)->Close();
}

void CStatusMonitorClient::OnDisconnected() {
    // The buffer belongs to the loop thread: emptied here, before the next
    // connection's first delivery.
    m_splitter.Clear();
    // Called under the lock: once a clear returns, the handler no longer runs.
    std::lock_guard<std::mutex> lock(m_handlerLock);
    if (m_disconnected) m_disconnected();
}

// Taken by value because the type is overwritten; the other fields go back as they came, so the
// connection id still names the connection to close.
bool CStatusMonitorClient::SendCloseConnection(CStatusMessage message) {
    if (!IsConnected()) {
        LogAssertion("CServerStatusPage::SendCloseConnection", TString(u"CIpClientLoop::IsConnected()"));
        return false;
    }
    message.Type = CStatusMessage::GetConnectionCloseType();
    const std::vector<uint8_t> bytes = EncodeStatusText(message.ToXml());
    return Send(bytes.data(), static_cast<int>(bytes.size()));
}

// Moves the queue out and resets the log count under the same lock, so that a message arriving
// meanwhile lands in the next batch. An empty queue gives an empty vector.
std::vector<CStatusMessage> CStatusMonitorClient::TakePending() {
    std::lock_guard<std::mutex> lock(m_queueLock);
    std::vector<CStatusMessage> out(std::make_move_iterator(m_pending.begin()), std::make_move_iterator(m_pending.end()));
    m_pending.clear();
    m_pendingLogLines = 0;
    return out;
}
