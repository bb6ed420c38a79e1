#pragma once
// Helpers shared by the socket sources (not part of the public interface).
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/core/Sync.h"
#include "platform/core/TString.h"

namespace plib {

struct CInetSocketImpl : IPrivateImpl {
    explicit CInetSocketImpl(int h) : handle(h) {}
    ~CInetSocketImpl() override;

    int handle;
    // Taken around close and shutdown only, so that another thread's
    // Interrupt never hits a descriptor number that was reused.
    std::mutex lifeLock;
    TString connectedHost;
};

namespace net {

inline uint64_t TickMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Moves a new descriptor above 0..2, so no socket is ever 0 (the value older
// callers test for "no socket") and stray writes to stdout never reach a peer.
int LiftDescriptor(int fd);
// Closes the impl's handle (keeping the thread's last error).
void CloseImpl(CInetSocketImpl& impl);
// Lets a blocking send give up after a second without progress, so that the
// stall time-out of SendBytes works on blocking sockets too.
void SetSendTimeout(int fd, uint32_t ms);

}  // namespace net
}  // namespace plib
