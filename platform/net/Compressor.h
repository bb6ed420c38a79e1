#pragma once
// Streaming compression adapters over zlib and bzip2 (MODE Z, HTTP deflate).
#include <bzlib.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace plib {

enum class ECompressorState {
    More,       // the stream goes on
    End,        // a decompressor saw the end of its stream
    Error,      // corrupt data, data after the end, or a library error
    Truncated,  // Finish came before the end of the compressed stream
};

class ICompressor {
public:
    // A decompressor stops producing once this much output waits to be
    // taken, so a small bomb cannot exhaust memory.
    static constexpr size_t kDefaultOutputLimit = 1024 * 1024;

    ICompressor() = default;
    ICompressor(const ICompressor&) = delete;
    ICompressor& operator=(const ICompressor&) = delete;
    virtual ~ICompressor() = default;

    // Moves the output produced so far into out (replacing its contents).
    virtual void TakeOutput(std::vector<uint8_t>& out);
    // Feeds input; false on an error only (the end of a decompressed stream
    // is success: GetState() says End). Input that did not fit under the
    // output limit is kept: while HasPendingOutput(), take the output and
    // call Process(nullptr, 0) again.
    virtual bool Process(const void* data, size_t length) = 0;
    bool Process(const std::vector<uint8_t>& data) { return data.empty() ? true : Process(data.data(), data.size()); }
    // Ends the stream and hands out the remaining output (as TakeOutput). A
    // decompressor bounded by its limit may need several calls: repeat while
    // HasPendingOutput(). False on an error or a truncated stream.
    virtual bool Finish(std::vector<uint8_t>& out) = 0;
    virtual bool HasPendingOutput() const { return false; }
    virtual ECompressorState GetState() const { return m_state; }

    void SetOutputLimit(size_t bytes) { m_outputLimit = bytes ? bytes : 1; }
    size_t GetOutputLimit() const { return m_outputLimit; }

protected:
    std::vector<uint8_t> m_output;
    ECompressorState m_state = ECompressorState::More;
    size_t m_outputLimit = kDefaultOutputLimit;
};

class CNoCompressor : public ICompressor {
public:
    using ICompressor::Process;
    bool Process(const void* data, size_t length) override;
    bool Finish(std::vector<uint8_t>& out) override;
};

// Stream is z_stream_s or bz_stream; Compress 1 compresses, 0 decompresses.
template <typename Stream, int Compress>
class CZlibCompatibleCompressor : public ICompressor {
public:
    // zlib only: raw deflate (no header and checksum); ignored for bzip2.
    using ICompressor::Process;
    explicit CZlibCompatibleCompressor(bool raw = false);
    ~CZlibCompatibleCompressor() override;
    bool Process(const void* data, size_t length) override;
    bool Finish(std::vector<uint8_t>& out) override;
    bool HasPendingOutput() const override { return m_pending; }

private:
    int Step(bool finish);
    bool Run(bool finish);

    Stream m_stream{};
    bool m_initialised = false;
    bool m_pending = false;           // stopped at the output limit
    std::vector<uint8_t> m_input;     // input not yet consumed
    size_t m_inputPos = 0;
};

using CZlibCompressor = CZlibCompatibleCompressor<z_stream_s, 1>;
using CZlibDecompressor = CZlibCompatibleCompressor<z_stream_s, 0>;
using CBzip2Compressor = CZlibCompatibleCompressor<bz_stream, 1>;
using CBzip2Decompressor = CZlibCompatibleCompressor<bz_stream, 0>;

// Chooses by the first three bytes: "BZh" bzip2, 0x78 zlib, anything else
// passes through unchanged.
class CAutoDecompressor : public ICompressor {
public:
    using ICompressor::Process;
    explicit CAutoDecompressor(bool passThrough = false);
    void TakeOutput(std::vector<uint8_t>& out) override;
    bool Process(const void* data, size_t length) override;
    bool Finish(std::vector<uint8_t>& out) override;
    bool HasPendingOutput() const override;
    ECompressorState GetState() const override;

private:
    std::unique_ptr<ICompressor> m_inner;
    std::vector<uint8_t> m_detect;
};

// 1 zlib (zlib format, level 9), 2 bzip2 (block size 9), else pass-through.
std::shared_ptr<ICompressor> CreateCompressor(int mode);
// The automatic decompressor (or a plain pass-through).
std::shared_ptr<ICompressor> CreateDecompressor(bool passThrough = false);

}  // namespace plib
