#include "sftp_client/ConnectingSocket.h"

namespace SFTP {

// Tunnels through SOCKS4/4a, SOCKS5 and HTTP CONNECT proxies are not built
// yet: an attempt that needs one fails instead of connecting directly.
void ConnectingSocket::ProcessProxy() {
    SetError("Checking proxy type at PS_ACTOUTPUT", E_NOTIMPL_CODE, "Proxy negotiation is not available");
}

}  // namespace SFTP
