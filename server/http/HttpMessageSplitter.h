#pragma once
// Frames HTTP request heads; bodies are read separately by Content-Length.
#include <cstdint>
#include <vector>

#include "platform/net/DataSplitter.h"
#include "platform/net/Socket.h"

namespace Ftp {

class CHttpMessageSplitter : public plib::IDataSplitter {
public:
    // A head larger than this is refused (431) rather than buffered forever.
    static constexpr size_t kMaxHeadBytes = 64 * 1024;

    // A head must be complete this long after its first byte (slow heads
    // would hold a thread each for ever), and a connection that waits for
    // its next request is closed after the idle time. Environment overrides
    // (WEXAFTP_HTTP_HEAD_TIMEOUT_MS, WEXAFTP_HTTP_IDLE_TIMEOUT_MS) serve tests.
    static constexpr uint32_t kHeadTimeoutMs = 20000;
    static constexpr uint32_t kIdleTimeoutMs = 60000;
    static uint32_t HeadTimeoutMs();
    static uint32_t IdleTimeoutMs();

    enum class Expiry { None, Head, Idle };

    CHttpMessageSplitter();

    // Called at least every poll: whether the head in the buffer took too
    // long, or the connection has been idle too long.
    Expiry CheckTimes();
    // A request was answered: the idle time starts again, and a head begun
    // in the buffer is timed from now.
    void MarkAnswered();

    // Length of the head up to and including the empty line, or -1.
    int64_t FindMessageEnd(const std::deque<uint8_t>& buffer) override;
    // The same for bytes in one piece (a received block).
    static int64_t FindHeadEnd(const uint8_t* data, size_t size);

    // Moves up to `remaining` body bytes to `bytes`: from the buffer, or
    // after one receive of at most timeoutMs. False when nothing came.
    bool ReadBody(plib::CSocket& socket, uint32_t timeoutMs, std::vector<uint8_t>& bytes, uint64_t& remaining);

private:
    uint32_t m_headTimeoutMs;
    uint32_t m_idleTimeoutMs;
    int64_t m_headStartMs = -1;  // when bytes of an unfinished head were first seen
    int64_t m_idleSinceMs;
};

}  // namespace Ftp
