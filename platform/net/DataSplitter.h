#pragma once
// Frames a received byte stream into messages.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace plib {

class IDataSplitter {
public:
    // What may be buffered while no message is complete.
    static constexpr size_t kDefaultMaxBuffered = 1024 * 1024;

    explicit IDataSplitter(size_t maxBuffered = kDefaultMaxBuffered) : m_maxBuffered(maxBuffered) {}
    virtual ~IDataSplitter() = default;

    // Length of the first complete message in buffer, or -1 while more bytes
    // are needed.
    virtual int64_t FindMessageEnd(const std::deque<uint8_t>& buffer) = 0;

    // Appends the bytes. False once more than the cap is buffered without a
    // complete message: the peer should get an error and be closed.
    bool AppendData(const std::vector<uint8_t>& data);
    bool AppendData(const void* data, size_t length);
    // Moves the first complete message into out; false (nothing changed)
    // while there is none.
    bool ExtractMessage(std::vector<uint8_t>& out);
    // True while the cap is passed and no message is complete.
    bool IsOverflowed();

    void SetMaxBuffered(size_t bytes) { m_maxBuffered = bytes; }
    size_t GetMaxBuffered() const { return m_maxBuffered; }
    size_t GetBufferedSize() const { return m_buffer.size(); }
    const std::deque<uint8_t>& GetBuffer() const { return m_buffer; }
    void Clear();

protected:
    // Where a splitter's search of the own buffer may resume (bytes before it
    // were searched already); reset whenever bytes are taken out.
    size_t m_searchFrom = 0;
    std::deque<uint8_t> m_buffer;

private:
    size_t m_maxBuffered;
};

// Cuts after a terminator byte (10 for FTP lines); the message includes it.
class CByteDataSplitter : public IDataSplitter {
public:
    explicit CByteDataSplitter(uint8_t terminator = '\n', size_t maxBuffered = kDefaultMaxBuffered)
        : IDataSplitter(maxBuffered), m_terminator(terminator)
    {
    }
    int64_t FindMessageEnd(const std::deque<uint8_t>& buffer) override;
    uint8_t GetTerminator() const { return m_terminator; }

private:
    uint8_t m_terminator;
};

}  // namespace plib
