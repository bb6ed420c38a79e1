/*
 * Converts between host texts, ports and the socket addresses the system calls use. Resolve fills
 * m_list through getaddrinfo, and the object owns that list: FreeList releases it before each new
 * resolve, on assignment from another object and on destruction. A pointer got from Resolve is
 * therefore borrowed and ends with any of these. FromString and ToString handle the written form,
 * FromSockAddr the binary one; GetNumericHost runs a name through Resolve and then back through
 * FromSockAddr.
 */
#include "platform/net/InetAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/core/WinError.h"

namespace plib {

CInetAddress::CInetAddress() = default;

CInetAddress::CInetAddress(const TString& host, int port) : m_host(host), m_port(port) {}

// m_list stays null here; sharing the pointer would make both destructors free the same list.
CInetAddress::CInetAddress(const CInetAddress& other) : m_host(other.m_host), m_port(other.m_port) {}

CInetAddress& CInetAddress::operator=(const CInetAddress& other)
{
    if (this != &other) {
        // A list resolved for the old host must not stand for the new one.
        FreeList();
        m_host = other.m_host;
        m_port = other.m_port;
    }
    return *this;
}

CInetAddress::~CInetAddress() { FreeList(); }

void CInetAddress::FreeList()
{
    if (m_list) {
        freeaddrinfo(m_list);
        m_list = nullptr;
    }
}

bool CInetAddress::Resolve(const addrinfo** first)
{
    FreeList();
    std::string host = m_host.ToAnsi();
    std::string port = std::to_string(m_port);
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (host.empty()) hints.ai_flags = AI_PASSIVE;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &m_list);
    // Taken at once, before another call can change errno; getaddrinfo puts the real cause there
    // when it returns EAI_SYSTEM.
    int saved = errno;
    if (rc != 0) {
        // After a failure the output pointer has no dependable value, and FreeList would pass it
        // to freeaddrinfo.
        m_list = nullptr;
        SetLastError(GaiErrorToWsaError(rc, saved));
        return false;
    }
    SetLastError(0);
    if (!m_list) {
        SetLastError(winerr::kWsaHostNotFound);
        return false;
    }
    if (host.empty()) {
        // Every address: the IPv6 wildcard first, listened on dual-stack.
        addrinfo* prev = nullptr;
        for (addrinfo* ai = m_list; ai; prev = ai, ai = ai->ai_next) {
            if (ai->ai_family == AF_INET6) {
                // With no predecessor the IPv6 entry already leads. Otherwise it is unlinked and
                // put in front: v4 -> v6 -> x becomes v6 -> v4 -> x. m_list must follow the new
                // head, or FreeList would miss the entry moved there.
                if (prev) {
                    prev->ai_next = ai->ai_next;
                    ai->ai_next = m_list;
                    m_list = ai;
                }
                break;
            }
        }
    }
    if (first) *first = m_list;
    return true;
}

TString CInetAddress::ToString() const
{
    TString port = TString::FromInt(m_port);
    if (m_host.Find(TString(":")) >= 0) return TString("[") + m_host + TString("]:") + port;
    return m_host + TString(":") + port;
}

CInetAddress CInetAddress::FromString(const TString& text, int defaultPort)
{
    const char16_t colon = u':';
    if (text.GetLength() > 0 && text[0] == u'[') {
        int32_t close = text.Find(TString("]"));
        // Without a closing bracket all the rest is the host: "[::1" gives "::1" and the default
        // port.
        if (close < 0) return CInetAddress(text.Mid(1), defaultPort);
        // For "[::1]:80" close is 4, so the host is the 3 characters from index 1 and rest is
        // ":80".
        TString host = text.Mid(1, close - 1);
        TString rest = text.Mid(close + 1);
        int port = defaultPort;
        if (rest.GetLength() > 0 && rest[0] == colon) port = rest.Mid(1).ToInt(defaultPort);
        return CInetAddress(host, port);
    }
    int32_t colons = 0;
    int32_t last = -1;
    for (int32_t i = 0; i < text.GetLength(); ++i) {
        if (text[i] == colon) {
            ++colons;
            last = i;
        }
    }
    if (colons != 1) {
        // No port, or a bare IPv6 address: all of it is the host.
        TString host = text;
        host.Replace(TString("["), TString());
        host.Replace(TString("]"), TString());
        return CInetAddress(host, defaultPort);
    }
    // "host:8080" splits at index 4. ":80" leaves an empty host, which Resolve treats as the
    // wildcard.
    return CInetAddress(text.Mid(0, last), text.Mid(last + 1).ToInt(defaultPort));
}

CInetAddress CInetAddress::FromSockAddr(const sockaddr* address, size_t length)
{
    if (!address) return CInetAddress();
    char buf[INET6_ADDRSTRLEN + 64];
    // The length is checked before the cast, so a truncated structure is not read past its end and
    // falls through to the empty address.
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf))) return CInetAddress();
        return CInetAddress(TString(buf), ntohs(in->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        int port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d.
            if (!inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof(buf))) return CInetAddress();
            return CInetAddress(TString(buf), port);
        }
        // Unlike inet_ntop, getnameinfo also writes the scope of a link-local address, as in
        // "fe80::1%eth0"; buf has extra room for it. NI_NUMERICHOST keeps it from looking up a
        // name.
        if (getnameinfo(address, static_cast<socklen_t>(sizeof(sockaddr_in6)), buf, sizeof(buf), nullptr, 0,
                        NI_NUMERICHOST) != 0)
            return CInetAddress();
        return CInetAddress(TString(buf), port);
    }
    return CInetAddress();
}

TString CInetAddress::GetNumericHost(const CInetAddress& address)
{
    const TString& host = address.m_host;
    bool letters = false;
    for (int32_t i = 0; i < host.GetLength(); ++i) {
        char16_t c = host[i];
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
            letters = true;
            break;
        }
    }
    if (!letters) return host;
    CInetAddress copy(host, address.m_port);
    const addrinfo* first = nullptr;
    if (!copy.Resolve(&first) || !first) return host;
    TString numeric = CInetAddress::FromSockAddr(first->ai_addr, first->ai_addrlen).m_host;
    return numeric.IsEmpty() ? host : numeric;
}

CInetAddress CInetAddress::GetConnectableAddress() const
{
    if (m_host == TString("0.0.0.0") || m_host == TString("::0")) return CInetAddress(TString("localhost"), m_port);
    return CInetAddress(m_host, m_port);
}

std::vector<CInetAddress> CInetAddress::GetLocalHostAddresses()
{
    std::vector<CInetAddress> result;
    char name[128];
    if (gethostname(name, sizeof(name)) != 0) return result;
    // gethostname may leave a truncated name without a terminator.
    name[sizeof(name) - 1] = 0;
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    // Without a socket type getaddrinfo would return each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0) return result;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        CInetAddress a = FromSockAddr(ai->ai_addr, ai->ai_addrlen);
        if (a.m_host.IsEmpty()) continue;
        a.m_port = 0;
        bool seen = false;
        // Compared as text, so an IPv4-mapped entry and its plain IPv4 form count as one; the
        // resolver's order is kept.
        for (const auto& r : result) seen = seen || r.m_host == a.m_host;
        if (!seen) result.push_back(a);
    }
    freeaddrinfo(list);
    return result;
}

}  // namespace plib
