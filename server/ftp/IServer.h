#pragma once
// Base of every running protocol server: its name and its server handler.
#include <memory>
#include <mutex>

#include "platform/core/TString.h"
#include "platform/core/Thread.h"
#include "server/ftp/ServerHandler.h"

namespace Ftp {

class IServer : public virtual plib::CThread {
public:
    explicit IServer(const plib::TString& serverName) : m_ServerName(serverName) {}
    ~IServer() override = default;

    // Connection handlers take one copy at construction and keep it.
    std::shared_ptr<IServerHandler> GetServerHandler() const {
        std::lock_guard<std::recursive_mutex> lock(m_HandlerLock);
        return m_Handler;
    }
    void SetHandler(std::shared_ptr<IServerHandler> handler) {
        std::lock_guard<std::recursive_mutex> lock(m_HandlerLock);
        m_Handler = std::move(handler);
    }
    const plib::TString& GetServerName() const { return m_ServerName; }

    // Paused, the server accepts no new connection (its listening socket is
    // closed, so a client is refused at once); its sessions go on. Returns
    // once that holds: false when it could not listen again or has ended.
    virtual bool SetAcceptPaused(bool paused) = 0;

    int TcpSendBufferSize = 0;

protected:
    plib::TString m_ServerName;

private:
    mutable std::recursive_mutex m_HandlerLock;
    std::shared_ptr<IServerHandler> m_Handler;
};

}  // namespace Ftp
