/*
 * Run is the thread body: it connects, calls OnConnected, drains the queue, then reads until the
 * connection ends, and starts over until the stop event is set. Send looks at m_connected to
 * choose between the socket and the queue. Socket and queue have a lock each, m_sendGate covers
 * the switch from queueing to sending, and the callbacks run on the loop's thread with none of
 * these locks held.
 */
#include "admin/connections/IpClientLoop.h"

#include "platform/core/Logger.h"

namespace plib {

using SocketPtr = std::shared_ptr<CIpSocket>;
using Queue = std::deque<std::vector<uint8_t>>;

CIpClientLoop::CIpClientLoop(const CInetAddress& server)
    : m_socket(std::make_shared<CIpSocket>()), m_server(server) {
    m_connected.SetState(false);
    Log(kLogDebug, TString(u"Starting IpClient loop for ") + server.GetHost() + TString(u":") +
                       TString::FromInt(server.GetPort()));
}

CIpClientLoop::~CIpClientLoop() = default;

bool CIpClientLoop::Send(const void* data, int count) {
    if (!m_connected.IsSet()) {
        m_sendGate.Lock();
        // Asked again under the gate, since Run may have connected meanwhile. A block queued here
        // is in place before Run can drain, so none is left behind in a queue already emptied.
        if (!m_connected.IsSet()) {
            {
                CWriteLocalLock<Queue> queue(m_queue);
                const auto* bytes = static_cast<const uint8_t*>(data);
                // A negative count is taken as zero and queues an empty block.
                queue->emplace_back(bytes, bytes + (count > 0 ? count : 0));
                m_queueEvent.SetState(true);
            }
            m_sendGate.Unlock();
            return true;
        }
        m_sendGate.Unlock();
    }
    CWriteLocalLock<SocketPtr> socket(m_socket);
    return *socket && (*socket)->SendBytes(data, count > 0 ? static_cast<size_t>(count) : 0);
}

int32_t CIpClientLoop::Run() {
    CEvent stop = GetStopEvent();
    std::vector<uint8_t> buffer;
    while (!stop.IsSet()) {
        bool connected;
        {
            CWriteLocalLock<SocketPtr> socket(m_socket);
            connected = *socket && (*socket)->Connect(m_server, CInetAddress());
        }
        if (!connected) {
            // Waiting on the stop event instead of sleeping lets a stop request end the pause at
            // once.
            stop.Wait(3000);
            continue;
        }
        m_connected.SetState(true);
        // Called without the socket lock, so a derived class can take it to replace the socket;
        // the queued blocks go out afterwards, through the new one.
        OnConnected();
        {
            CWriteLocalLock<SocketPtr> socket(m_socket);
            if (*socket) CInetSocket::SetBlocking(**socket);
        }
        m_sendGate.Lock();
        for (;;) {
            std::vector<uint8_t> block;
            {
                CWriteLocalLock<Queue> queue(m_queue);
                if (queue->empty()) break;
                block = std::move(queue->front());
                queue->pop_front();
                if (queue->empty()) m_queueEvent.SetState(false);
            }
            CWriteLocalLock<SocketPtr> socket(m_socket);
            if (*socket) (*socket)->SendVector(block);
        }
        m_sendGate.Unlock();
        while (!stop.IsSet()) {
            bool readable;
            {
                CWriteLocalLock<SocketPtr> socket(m_socket);
                readable = *socket && CInetSocket::WaitReadable(**socket, 1, 500);
            }
            // Nothing arrived in this round: go back and look at the stop event again.
            if (!readable) continue;
            bool received;
            {
                CWriteLocalLock<SocketPtr> socket(m_socket);
                received = *socket && (*socket)->Receive(buffer, 30000);
            }
            if (!received || buffer.empty()) break;
            OnDataFromServer(buffer);
        }
        {
            // The connection is over: the next attempt needs a fresh socket.
            CWriteLocalLock<SocketPtr> socket(m_socket);
            if (*socket) (*socket)->Close();
        }
        m_connected.SetState(false);
        OnDisconnected();
    }
    if (m_connected.IsSet()) {
        m_connected.SetState(false);
        OnDisconnected();
    }
    return 0;
}

}  // namespace plib
