/*
 * Hands the tunnel through the proxy to a ProxyNegotiator and copies its outcome back into the
 * ConnectingSocket. The negotiator is created on the first call and kept, so later calls from
 * Process resume where the last one stopped.
 */
#include <arpa/inet.h>

#include <cstring>

#include "sftp_client/ConnectingSocket.h"
#include "sftp_client/ProxyNegotiator.h"

namespace SFTP {

// State 6: the tunnel through the proxy, negotiated by a ProxyNegotiator on
// the connected socket. The phases are timed here, not by the negotiator.
void ConnectingSocket::ProcessProxy() {
    if (!m_negotiator) {
        HostAddress target;
        if (m_targetNumeric) {
            uint32_t a;
            std::memcpy(&a, m_targetAddr, 4);
            target = HostAddress(ntohl(a), m_target.port);
        } else {
            target = HostAddress(m_target.bytes, m_target.port);
        }
        ProxyNegotiator::Decipher password;
        if (m_proxyPassword) {
            // The lambda holds copies, so the caller's password string is not needed after this
            // call.
            std::string stored = *m_proxyPassword;
            PasswordDecipher decipher = m_decipher;
            password = [stored, decipher](std::string& plain, std::string& error) {
                if (!decipher) {
                    error = "no decipher routine";
                    return false;
                }
                return decipher(stored, plain, error);
            };
        }
        m_negotiator = std::make_shared<ProxyNegotiator>(static_cast<uint32_t>(m_proxyType), target, m_proxyUser,
                                                         password);
        // With 0, RemainingMs returns -1 and the negotiator does not time out by itself.
        m_negotiator->SetTimeLimit(0);
        m_negotiator->Start();
    }
    ProxyNegotiator::Result r = m_negotiator->Process(m_socket);
    // Wait reads this phase to choose between polling for output and for input.
    m_proxyPhase = static_cast<int>(m_negotiator->GetPhase());
    m_socks5Step = static_cast<int>(m_negotiator->GetSocks5Step());
    if (r == ProxyNegotiator::kConnected) {
        m_httpLines = m_negotiator->GetHttpLines();
        const ProxyNegotiator::Bound& b = m_negotiator->GetBoundAddress();
        // The kind is copied as a number, so both enums have to number their address types alike.
        m_bound.type = b.kind;
        m_bound.bytes.assign(b.bytes.begin(), b.bytes.end());
        m_bound.port = b.port;
        m_state = CONNECTED;
    } else if (r == ProxyNegotiator::kFailed) {
        SetError(m_negotiator->GetErrorContext(), m_negotiator->GetErrorCode(), m_negotiator->GetErrorMessage());
    }
}

}  // namespace SFTP
