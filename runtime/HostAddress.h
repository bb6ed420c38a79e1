#pragma once
// A socket endpoint as the SSH library passes it around: an IPv4 address,
// a host name still to be resolved, or nothing, with a port.
#include <netinet/in.h>

#include <string>

#include "runtime/datavect.h"

class HostAddress {
public:
    enum Kind : uint32_t { kNone = 0, kIp4 = 1, kIp6 = 2, kDnsName = 3 };

    HostAddress() = default;
    HostAddress(const HostAddress& o) = default;
    HostAddress& operator=(const HostAddress& o) = default;
    // An IPv4 value in host order.
    HostAddress(uint32_t ip4HostOrder, uint32_t port);
    explicit HostAddress(const sockaddr_in& sa);
    // A dotted IPv4 text that inet_addr accepts, else a host name.
    HostAddress(const std::string& text, uint32_t port);

    void Clear();
    void SetIp4(uint32_t ip4HostOrder, uint32_t port);
    void SetFromSockaddr(const sockaddr_in& sa);

    uint32_t GetKind() const { return kind_; }
    uint32_t GetPort() const { return port_; }
    const datavect<unsigned char>& GetData() const { return data_; }
    // For kind IPv4 with four bytes: the sockaddr_in for bind or connect.
    bool ToSockaddr(sockaddr_in& out) const;

    std::string HostNameText() const;
    std::string Ip4Text() const;
    std::string AddressText() const;
    std::string EndpointText() const;  // address text ":" port

private:
    uint32_t kind_ = kNone;
    datavect<unsigned char> data_;
    uint32_t port_ = 0;
};
