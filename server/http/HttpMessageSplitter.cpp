/*
 * Finds where each HTTP head ends in a buffered byte stream, hands over the body bytes that
 * follow, and tells when a connection has waited too long. The buffer is shared: ReadBody takes
 * from it what arrived along with the head, and CheckTimes uses its being empty to tell an idle
 * connection from a half-received head. MarkAnswered restarts both clocks between requests.
 */
#include "server/http/HttpMessageSplitter.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace Ftp {

namespace {

// A steady clock keeps changes to the system time from ending or prolonging a timeout.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t FromEnvironment(const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // The whole text must be a number in range: "5000" is used, while "5s" and "0" give the
    // fallback.
    return (*end == 0 && value > 0 && value <= 0xFFFFFFFFul) ? static_cast<uint32_t>(value) : fallback;
}

}  // namespace

uint32_t CHttpMessageSplitter::HeadTimeoutMs() {
    return FromEnvironment("WEXAFTP_HTTP_HEAD_TIMEOUT_MS", kHeadTimeoutMs);
}

uint32_t CHttpMessageSplitter::IdleTimeoutMs() {
    return FromEnvironment("WEXAFTP_HTTP_IDLE_TIMEOUT_MS", kIdleTimeoutMs);
}

CHttpMessageSplitter::CHttpMessageSplitter()
    : plib::IDataSplitter(kMaxHeadBytes),
      m_headTimeoutMs(HeadTimeoutMs()),
      m_idleTimeoutMs(IdleTimeoutMs()),
      m_idleSinceMs(NowMs()) {}

CHttpMessageSplitter::Expiry CHttpMessageSplitter::CheckTimes() {
    const int64_t now = NowMs();
    if (!m_buffer.empty()) {
        // The head clock starts at the first check that sees bytes, not on their arrival. With a
        // limit of 5000, bytes first seen at 1000 expire at 6000.
        if (m_headStartMs < 0) m_headStartMs = now;
        return now - m_headStartMs >= m_headTimeoutMs ? Expiry::Head : Expiry::None;
    }
    m_headStartMs = -1;
    return now - m_idleSinceMs >= m_idleTimeoutMs ? Expiry::Idle : Expiry::None;
}

void CHttpMessageSplitter::MarkAnswered() {
    m_headStartMs = -1;
    m_idleSinceMs = NowMs();
}

int64_t CHttpMessageSplitter::FindMessageEnd(const std::deque<uint8_t>& buffer) {
    static const uint8_t kEnd[4] = {'\r', '\n', '\r', '\n'};
    // Steps back three bytes because the terminator may be split between reads. If 10 bytes ended
    // in CR LF CR, the search resumes at 7, and a new LF gives 11.
    size_t from = m_searchFrom > 3 ? m_searchFrom - 3 : 0;
    auto it = std::search(buffer.begin() + static_cast<std::ptrdiff_t>(std::min(from, buffer.size())), buffer.end(),
                          kEnd, kEnd + 4);
    if (it == buffer.end()) {
        m_searchFrom = buffer.size();
        return -1;
    }
    return static_cast<int64_t>(it - buffer.begin()) + 4;
}

int64_t CHttpMessageSplitter::FindHeadEnd(const uint8_t* data, size_t size) {
    // By its CRs: a head has a few, and a search for the four bytes costs
    // more to set up than these take.
    for (size_t p = 0; p + 4 <= size;) {
        // The length stops short of the last three bytes, so the reads up to at + 3 stay inside
        // the data. The loop condition keeps the subtraction from wrapping.
        const void* cr = std::memchr(data + p, '\r', size - 3 - p);
        if (!cr) break;
        const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(cr) - data);
        if (data[at + 1] == '\n' && data[at + 2] == '\r' && data[at + 3] == '\n') return static_cast<int64_t>(at + 4);
        p = at + 1;
    }
    return -1;
}

// Receives at most once per call, so the caller repeats it until remaining is 0. On failure, bytes
// and remaining are unchanged.
bool CHttpMessageSplitter::ReadBody(plib::CSocket& socket, uint32_t timeoutMs, std::vector<uint8_t>& bytes,
                                    uint64_t& remaining) {
    if (remaining == 0) return true;
    if (m_buffer.empty()) {
        std::vector<uint8_t> block;
        if (!socket.Receive(block, timeoutMs) || block.empty()) return false;
        m_buffer.insert(m_buffer.end(), block.begin(), block.end());
    }
    // Bytes beyond the body stay buffered: with 10 remaining and 25 held, 15 are left for the next
    // head.
    size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, m_buffer.size()));
    bytes.insert(bytes.end(), m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(n));
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(n));
    // The erase shifted all positions, so the old search offset no longer applies.
    m_searchFrom = 0;
    remaining -= n;
    return true;
}

}  // namespace Ftp
