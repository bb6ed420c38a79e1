/*
 * Resolves a host name to IPv4 addresses and an IPv4 address back to a name, in the Run methods of
 * two thread objects. The caller sets the input, lets the thread run and reads the outcome after
 * it has ended. Run writes the result members without a lock; the CheckIdle call at the head of
 * the setters and getters is what keeps other threads away from them meanwhile. A failure is not
 * thrown to the caller but stored as a code and a description, with Succeeded left false.
 */
#include "ssh/HostResolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "runtime/Exceptions.h"
#include "runtime/WinErrorMap.h"
#include "runtime/WinTypes.h"

namespace SSH {

namespace {

std::string Desc(const char* function, uint32_t code) { return SystemError(function, code).what(); }

// Keeps exceptions from leaving the thread's Run, where no caller could catch them, and turns them
// into a stored failure. The second catch covers thrown objects that do not derive from
// std::exception.
template <class F>
void Guarded(bool& succeeded, int& code, std::string& desc, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        succeeded = false;
        code = static_cast<int>(WWLib::E_FAIL);
        desc = std::string("Terminated by std::exception: ") + e.what();
    } catch (...) {
        succeeded = false;
        code = static_cast<int>(WWLib::E_FAIL);
        desc = "Terminated by unrecognized exception";
    }
}

}  // namespace

void ResolveHostName::CheckIdle(const char* method) const {
    if (IsRunning()) throw ThreadErr(std::string("ResolveHostName::") + method + "()" + ": thread is running");
}

void ResolveHostName::SetHost(const std::string& host) {
    CheckIdle("SetHost");
    host_ = host;
}
bool ResolveHostName::Succeeded() const {
    CheckIdle("Succeeded");
    return succeeded_;
}
int ResolveHostName::GetErrorCode() const {
    CheckIdle("GetErrorCode");
    return errorCode_;
}
std::string ResolveHostName::GetErrorDesc() const {
    CheckIdle("GetErrorDesc");
    return errorDesc_;
}
std::vector<Ip4Bytes> ResolveHostName::GetAddresses() const {
    CheckIdle("GetAddresses");
    return addresses_;
}

// Clears the earlier outcome first, so an object that is run again shows nothing from its last
// lookup. succeeded_ turns true as the last step, after at least one address has been stored.
void ResolveHostName::Run() {
    succeeded_ = false;
    errorCode_ = 0;
    errorDesc_.clear();
    addresses_.clear();
    Guarded(succeeded_, errorCode_, errorDesc_, [&] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        // Without a socket type getaddrinfo may list the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(host_.c_str(), nullptr, &hints, &res);
        if (rc != 0) {
            // errno goes along because getaddrinfo reports a system failure as EAI_SYSTEM and
            // leaves the actual reason there.
            uint32_t code = rterr::FromGai(rc, errno);
            errorCode_ = static_cast<int>(code);
            errorDesc_ = Desc("getaddrinfo()", code);
            return;
        }
        for (addrinfo* p = res; p; p = p->ai_next) {
            // Guards the cast below: the entry must be IPv4 and long enough for a sockaddr_in.
            if (p->ai_family != AF_INET || p->ai_addrlen < sizeof(sockaddr_in)) continue;
            Ip4Bytes a;
            memcpy(a.data(), &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
            // Skips repeated addresses while keeping the resolver's order; the linear search suits
            // short lists.
            bool seen = false;
            for (const auto& b : addresses_) seen = seen || b == a;
            if (!seen) addresses_.push_back(a);
        }
        freeaddrinfo(res);
        // Reached when the lookup worked but no entry passed the test above.
        if (addresses_.empty()) {
            errorCode_ = static_cast<int>(WWLib::E_FAIL);
            errorDesc_ = "getaddrinfo() returned invalid address length";
            return;
        }
        succeeded_ = true;
    });
}

void ReverseResolveHost::CheckIdle(const char* method) const {
    if (IsRunning()) throw ThreadErr(std::string("ReverseResolveHost::") + method + "()" + ": thread is running");
}

void ReverseResolveHost::SetAddress(const Ip4Bytes& address) {
    CheckIdle("SetAddress");
    address_ = address;
}
bool ReverseResolveHost::Succeeded() const {
    CheckIdle("Succeeded");
    return succeeded_;
}
int ReverseResolveHost::GetErrorCode() const {
    CheckIdle("GetErrorCode");
    return errorCode_;
}
std::string ReverseResolveHost::GetErrorDesc() const {
    CheckIdle("GetErrorDesc");
    return errorDesc_;
}
std::vector<std::string> ReverseResolveHost::GetHostNames() const {
    CheckIdle("GetHostNames");
    return names_;
}

// Same pattern as the forward lookup; on success names_ holds exactly one name.
void ReverseResolveHost::Run() {
    succeeded_ = false;
    errorCode_ = 0;
    errorDesc_.clear();
    names_.clear();
    Guarded(succeeded_, errorCode_, errorDesc_, [&] {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        memcpy(&sa.sin_addr, address_.data(), 4);
        char host[NI_MAXHOST];
        // NI_NAMEREQD makes an address without a name fail; otherwise getnameinfo would return the
        // address as digits and it would pass for a host name.
        int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof(sa), host, sizeof(host), nullptr, 0, NI_NAMEREQD);
        if (rc != 0) {
            uint32_t code = rterr::FromGai(rc, errno);
            errorCode_ = static_cast<int>(code);
            errorDesc_ = Desc("getnameinfo()", code);
            return;
        }
        names_.push_back(host);
        succeeded_ = true;
    });
}

}  // namespace SSH
