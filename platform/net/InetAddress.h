#pragma once
// Host, port and the resolved socket addresses of one place to listen at or
// connect to.
#include <cstdint>
#include <vector>

#include "platform/core/TString.h"

struct addrinfo;
struct sockaddr;

namespace plib {

class CInetAddress {
public:
    CInetAddress();
    CInetAddress(const TString& host, int port);
    // Copies host and port only: every use resolves again.
    CInetAddress(const CInetAddress& other);
    CInetAddress& operator=(const CInetAddress& other);
    ~CInetAddress();

    const TString& GetHost() const { return m_host; }
    int GetPort() const { return m_port; }
    void SetHost(const TString& host) { m_host = host; }
    void SetPort(int port) { m_port = port; }

    // Resolves host and port (stream sockets). An empty host is the passive
    // wildcard; its first entry is the IPv6 wildcard where the system offers
    // one (listened on dual-stack), else the IPv4 wildcard. On failure the
    // thread's last error holds the mapped resolver error (11001 ...).
    bool Resolve(const addrinfo** first = nullptr);
    // The resolved list (nullptr until a successful Resolve).
    const addrinfo* GetAddressList() const { return m_list; }

    // host ":" port; an IPv6 host is written in brackets so that the text
    // parses back.
    TString ToString() const;

    // "[v6]:port", "[v6]", "host:port", "host"; a port is taken only after "]"
    // or where the text has exactly one colon, so "::1" stays one address.
    // An empty or unreadable port gives the default.
    static CInetAddress FromString(const TString& text, int defaultPort = 0);
    // An IPv4 or IPv6 socket address; IPv4-mapped IPv6 addresses come back
    // as the plain IPv4 text. Anything else gives the empty address.
    static CInetAddress FromSockAddr(const sockaddr* address, size_t length);
    // Numeric text of the host: texts without letters pass unchanged, names
    // are resolved (the name itself when that fails).
    static TString GetNumericHost(const CInetAddress& address);
    // A listening address a local client can connect to ("0.0.0.0" and "::0"
    // become "localhost").
    CInetAddress GetConnectableAddress() const;
    static std::vector<CInetAddress> GetLocalHostAddresses();

    // Same host text (exact) and port.
    bool operator==(const CInetAddress& other) const { return m_port == other.m_port && m_host == other.m_host; }
    bool operator!=(const CInetAddress& other) const { return !(*this == other); }

private:
    void FreeList();

    TString m_host;
    int m_port = 0;
    addrinfo* m_list = nullptr;
};

// Helpers under the names the servers and the administrator use.
inline CInetAddress SplitHostAndPort(const TString& text, int defaultPort = 0)
{
    return CInetAddress::FromString(text, defaultPort);
}
inline TString ResolveToNumericAddress(const TString& host)
{
    return CInetAddress::GetNumericHost(CInetAddress(host, 0));
}
inline std::vector<CInetAddress> GetLocalAddresses() { return CInetAddress::GetLocalHostAddresses(); }

}  // namespace plib
