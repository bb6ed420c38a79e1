#pragma once
// Name lookups on a thread object, so that a caller can wait for them with
// a time-out: run them as ThreadFinal<ResolveHostName> and
// ThreadFinal<ReverseResolveHost>. The results can be read only once the
// thread has ended; while it runs every accessor throws ThreadErr.
#include <array>
#include <string>
#include <vector>

#include "runtime/ThreadObject.h"

namespace SSH {

using Ip4Bytes = std::array<unsigned char, 4>;  // network order

class ResolveHostName : public ThreadObject {
public:
    void SetHost(const std::string& host);
    bool Succeeded() const;
    int GetErrorCode() const;
    std::string GetErrorDesc() const;
    std::vector<Ip4Bytes> GetAddresses() const;

protected:
    void Run() override;

private:
    void CheckIdle(const char* method) const;

    std::string host_;
    bool succeeded_ = false;
    int errorCode_ = 0;
    std::string errorDesc_;
    std::vector<Ip4Bytes> addresses_;
};

class ReverseResolveHost : public ThreadObject {
public:
    void SetAddress(const Ip4Bytes& address);
    bool Succeeded() const;
    int GetErrorCode() const;
    std::string GetErrorDesc() const;
    std::vector<std::string> GetHostNames() const;

protected:
    void Run() override;

private:
    void CheckIdle(const char* method) const;

    Ip4Bytes address_{};
    bool succeeded_ = false;
    int errorCode_ = 0;
    std::string errorDesc_;
    std::vector<std::string> names_;
};

}  // namespace SSH
