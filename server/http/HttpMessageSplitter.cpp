#include "server/http/HttpMessageSplitter.h"

#include <algorithm>

namespace Ftp {

int64_t CHttpMessageSplitter::FindMessageEnd(const std::deque<uint8_t>& buffer) {
    static const uint8_t kEnd[4] = {'\r', '\n', '\r', '\n'};
    size_t from = m_searchFrom > 3 ? m_searchFrom - 3 : 0;
    auto it = std::search(buffer.begin() + static_cast<std::ptrdiff_t>(std::min(from, buffer.size())), buffer.end(),
                          kEnd, kEnd + 4);
    if (it == buffer.end()) {
        m_searchFrom = buffer.size();
        return -1;
    }
    return static_cast<int64_t>(it - buffer.begin()) + 4;
}

bool CHttpMessageSplitter::ReadBody(plib::CSocket& socket, uint32_t timeoutMs, std::vector<uint8_t>& bytes,
                                    uint64_t& remaining) {
    if (remaining == 0) return true;
    if (m_buffer.empty()) {
        std::vector<uint8_t> block;
        if (!socket.Receive(block, timeoutMs) || block.empty()) return false;
        m_buffer.insert(m_buffer.end(), block.begin(), block.end());
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, m_buffer.size()));
    bytes.insert(bytes.end(), m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(n));
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(n));
    m_searchFrom = 0;
    remaining -= n;
    return true;
}

}  // namespace Ftp
