#pragma once
// One thread that keeps one outgoing TCP connection open: connects, retries
// every 3000 ms, reconnects at once after a loss, queues what is sent while
// no connection is up, and reports connect, data and disconnect.
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/core/Sync.h"
#include "platform/core/Thread.h"
#include "platform/net/InetAddress.h"
#include "platform/net/Socket.h"

namespace plib {

class CIpClientLoop : public CThread {
public:
    explicit CIpClientLoop(const CInetAddress& server);
    ~CIpClientLoop() override;  // the owner stops the thread first

    int32_t Run() override;

    // Sent at once while connected, else queued for the next connection.
    bool Send(const void* data, int count);
    bool IsConnected() const { return m_connected.IsSet(); }

protected:
    virtual void OnConnected() = 0;
    virtual void OnDataFromServer(std::vector<uint8_t>& data) = 0;
    virtual void OnDisconnected() = 0;

    const CInetAddress& GetServerAddress() const { return m_server; }
    // The socket; a derived class may replace it (a TLS socket over the
    // connected one) under this lock.
    CGuardedValue<std::shared_ptr<CIpSocket>> m_socket;

private:
    CInetAddress m_server;
    CGuardedValue<std::deque<std::vector<uint8_t>>> m_queue;
    CEvent m_queueEvent;
    CDualMutex m_sendGate;
    CEvent m_connected;
};

}  // namespace plib
