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

    CHttpMessageSplitter() : plib::IDataSplitter(kMaxHeadBytes) {}

    // Length of the head up to and including the empty line, or -1.
    int64_t FindMessageEnd(const std::deque<uint8_t>& buffer) override;

    // Moves up to `remaining` body bytes to `bytes`: from the buffer, or
    // after one receive of at most timeoutMs. False when nothing came.
    bool ReadBody(plib::CSocket& socket, uint32_t timeoutMs, std::vector<uint8_t>& bytes, uint64_t& remaining);
};

}  // namespace Ftp
