#include "platform/net/DataSplitter.h"

#include <algorithm>

namespace plib {

bool IDataSplitter::AppendData(const std::vector<uint8_t>& data) { return AppendData(data.data(), data.size()); }

bool IDataSplitter::AppendData(const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    if (length) m_buffer.insert(m_buffer.end(), p, p + length);
    return !IsOverflowed();
}

bool IDataSplitter::IsOverflowed()
{
    return m_buffer.size() > m_maxBuffered && FindMessageEnd(m_buffer) < 1;
}

bool IDataSplitter::ExtractMessage(std::vector<uint8_t>& out)
{
    int64_t n = FindMessageEnd(m_buffer);
    if (n < 1 || static_cast<uint64_t>(n) > m_buffer.size()) return false;
    auto end = m_buffer.begin() + static_cast<std::ptrdiff_t>(n);
    out.assign(m_buffer.begin(), end);
    m_buffer.erase(m_buffer.begin(), end);
    m_searchFrom = 0;
    return true;
}

void IDataSplitter::Clear()
{
    m_buffer.clear();
    m_searchFrom = 0;
}

int64_t CByteDataSplitter::FindMessageEnd(const std::deque<uint8_t>& buffer)
{
    // Resume where the last search of the own buffer stopped, so a long line
    // arriving in small pieces is not searched again from the start each time.
    size_t from = (&buffer == &m_buffer) ? std::min(m_searchFrom, buffer.size()) : 0;
    auto it = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(from), buffer.end(), m_terminator);
    if (it == buffer.end()) {
        if (&buffer == &m_buffer) m_searchFrom = buffer.size();
        return -1;
    }
    return static_cast<int64_t>(it - buffer.begin()) + 1;
}

}  // namespace plib
