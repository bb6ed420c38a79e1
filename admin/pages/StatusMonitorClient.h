#pragma once
// The administrator's end of a server's status stream: one connection to the
// administration address (TLS with the chain and host name verified, or a
// pinned fingerprint, unless the peer is this machine's loopback), the
// request "GET /StatusMonitoring/" with the login, and the stream of status
// messages cut at their UTF-16 NUL and parsed on the loop thread into a
// pending queue that the window thread drains.
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "admin/connections/IpClientLoop.h"
#include "config/StatusMessage.h"
#include "platform/core/TString.h"

class CStatusMonitorClient : public plib::CIpClientLoop {
public:
    // Bytes held without a message end before the connection is dropped.
    static constexpr size_t kMaxReceiveBuffer = 1024 * 1024;
    // Log lines waiting for the window: the log view keeps no more, so older
    // ones go first when a flood outruns the timer.
    static constexpr size_t kMaxQueuedLogLines = 1300;

    // address: where to connect and what the login cache and the accepted
    // certificates are keyed by.
    explicit CStatusMonitorClient(const plib::CInetAddress& address);
    ~CStatusMonitorClient() override;  // stops the loop first

    // The exact request: the line, the authorization line and a blank line.
    static std::string BuildRequest(const plib::TString& userName, const plib::TString& password);

    // Asks the server to close the connection of the message; false (and a
    // log entry) while the stream is down.
    bool SendCloseConnection(CStatusMessage message);

    // The queued messages in arrival order; the queue is left empty.
    std::vector<CStatusMessage> TakePending();

    // Sets what is called on the loop thread when a connection ended (the
    // receive buffer is already empty then); any thread may set or clear it
    // while the loop runs.
    void SetDisconnected(std::function<void()> handler);

protected:
    void OnConnected() override;
    void OnDataFromServer(std::vector<uint8_t>& data) override;
    void OnDisconnected() override;

    // Splits and parses what arrived (loop thread); public for the tests
    // through a subclass.
    void Receive(const std::vector<uint8_t>& data);

private:
    void DropConnection();

    plib::CInetAddress m_address;
    plib::CBytesDataSplitter m_splitter{kMaxReceiveBuffer};  // loop thread only
    std::mutex m_queueLock;
    std::mutex m_handlerLock;
    std::function<void()> m_disconnected;  // under m_handlerLock
    std::deque<CStatusMessage> m_pending;
    size_t m_pendingLogLines = 0;
};
