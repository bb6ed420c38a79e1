/*
 * Holds one endpoint and converts it between text, sockaddr_in and printable form. The kind
 * decides how the byte vector is read: an IPv4 address is four bytes in network order, a DNS name
 * is its characters without a closing zero. The port is kept in host order and swapped only at the
 * sockaddr_in boundary.
 */
#include "runtime/HostAddress.h"

#include <arpa/inet.h>

#include <cstring>

HostAddress::HostAddress(uint32_t ip4HostOrder, uint32_t port) { SetIp4(ip4HostOrder, port); }

HostAddress::HostAddress(const sockaddr_in& sa) { SetFromSockaddr(sa); }

HostAddress::HostAddress(const std::string& text, uint32_t port) {
    in_addr_t a = inet_addr(text.c_str());
    if (a != INADDR_NONE) {
        SetIp4(ntohl(a), port);
        return;
    }
    kind_ = kDnsName;
    port_ = port;
    data_.resize(static_cast<uint32_t>(text.size()));
    if (!text.empty()) memcpy(data_.data(), text.data(), text.size());
}

void HostAddress::Clear() {
    kind_ = kNone;
    data_.resize(0);
    port_ = 0;
}

void HostAddress::SetIp4(uint32_t ip4HostOrder, uint32_t port) {
    kind_ = kIp4;
    port_ = port;
    data_.resize(4);
    uint32_t n = htonl(ip4HostOrder);
    memcpy(data_.data(), &n, 4);
}

void HostAddress::SetFromSockaddr(const sockaddr_in& sa) {
    kind_ = kIp4;
    port_ = ntohs(sa.sin_port);
    data_.resize(4);
    memcpy(data_.data(), &sa.sin_addr, 4);
}

bool HostAddress::ToSockaddr(sockaddr_in& out) const {
    // On false, out has not been written.
    if (kind_ != kIp4 || data_.size() != 4) return false;
    memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port_));
    memcpy(&out.sin_addr, data_.data(), 4);
    return true;
}

std::string HostAddress::HostNameText() const {
    if (kind_ != kDnsName) return "(not a DNS name)";
    return std::string(reinterpret_cast<const char*>(data_.data()), data_.size());
}

std::string HostAddress::Ip4Text() const {
    if (kind_ != kIp4) return "(not an IP4 address)";
    if (data_.size() != 4) return "(invalid IP4 data size " + std::to_string(data_.size()) + ")";
    char buf[INET_ADDRSTRLEN];
    in_addr a;
    memcpy(&a, data_.data(), 4);
    return inet_ntop(AF_INET, &a, buf, sizeof(buf)) ? buf : "";
}

std::string HostAddress::AddressText() const {
    switch (kind_) {
        case kNone: return "(no address)";
        case kIp4: return Ip4Text();
        case kIp6: return "(IP6 address)";
        case kDnsName: return HostNameText();
        default: return "(unrecognized address type)";
    }
}

// Placeholders get a port as well: a cleared address prints as "(no address):0".
std::string HostAddress::EndpointText() const { return AddressText() + ":" + std::to_string(port_); }
