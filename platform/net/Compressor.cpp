/*
 * Puts zlib, bzip2 and plain copying behind one streaming interface. Process appends input to a
 * buffer, Run pushes that through the library step by step, and TakeOutput or Finish hands out
 * what was produced. The Lib specialisations reduce the libraries' result codes to three cases, so
 * one template serves both libraries in both directions. A decompressor pauses at the output limit
 * and keeps its unread input until it is called again. The automatic decompressor holds data back
 * until it has three bytes, then picks an inner object and forwards to it.
 */
#include "platform/net/Compressor.h"

#include <algorithm>
#include <cstring>

namespace plib {

void ICompressor::TakeOutput(std::vector<uint8_t>& out)
{
    // Clearing first means the swap leaves m_output empty, and the caller's old buffer is reused
    // without a copy.
    out.clear();
    out.swap(m_output);
}

// ---------------------------------------------------------------------------

bool CNoCompressor::Process(const void* data, size_t length)
{
    // Once Finish has set End, any further call is an error, even one without data.
    if (m_state != ECompressorState::More) {
        m_state = ECompressorState::Error;
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    if (length) m_output.insert(m_output.end(), p, p + length);
    return true;
}

bool CNoCompressor::Finish(std::vector<uint8_t>& out)
{
    // A second Finish finds End already set and succeeds with empty output.
    if (m_state == ECompressorState::More) m_state = ECompressorState::End;
    TakeOutput(out);
    return m_state == ECompressorState::End;
}

// ---------------------------------------------------------------------------
// Library traits: one Step per call of the library, with its result folded
// into "progress", "end" or "error".

namespace {

enum class EStep { Progress, End, Error };

// Left undefined on purpose of the type system: a combination without a specialisation does not
// compile.
template <typename Stream, int Compress>
struct Lib;

template <>
struct Lib<z_stream_s, 1> {
    static bool Init(z_stream_s& s, bool raw)
    {
        // Negative window bits make zlib write raw deflate without header and checksum; 15 is the
        // largest window either way.
        return deflateInit2(&s, 9, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    static void End(z_stream_s& s) { deflateEnd(&s); }
    static EStep Step(z_stream_s& s, bool finish)
    {
        int rc = deflate(&s, finish ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_END) return EStep::End;
        // Z_BUF_ERROR only means that this call could not move on for lack of input or room. It is
        // not fatal, and Run decides whether to go on.
        if (rc == Z_OK || rc == Z_BUF_ERROR) return EStep::Progress;
        return EStep::Error;
    }
};

template <>
struct Lib<z_stream_s, 0> {
    static bool Init(z_stream_s& s, bool raw) { return inflateInit2(&s, raw ? -15 : 15) == Z_OK; }
    static void End(z_stream_s& s) { inflateEnd(&s); }
    // The finish flag is ignored: a decompressor learns of the end from the data itself.
    static EStep Step(z_stream_s& s, bool)
    {
        int rc = inflate(&s, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) return EStep::End;
        if (rc == Z_OK || rc == Z_BUF_ERROR) return EStep::Progress;
        return EStep::Error;
    }
};

template <>
struct Lib<bz_stream, 1> {
    static bool Init(bz_stream& s, bool) { return BZ2_bzCompressInit(&s, 9, 0, 0) == BZ_OK; }
    static void End(bz_stream& s) { BZ2_bzCompressEnd(&s); }
    static EStep Step(bz_stream& s, bool finish)
    {
        int rc = BZ2_bzCompress(&s, finish ? BZ_FINISH : BZ_RUN);
        if (rc == BZ_STREAM_END) return EStep::End;
        // bzip2 reports success with several non-negative codes, from BZ_OK up to BZ_FINISH_OK;
        // its errors are negative.
        if (rc >= BZ_OK && rc <= BZ_FINISH_OK) return EStep::Progress;
        return EStep::Error;
    }
};

template <>
struct Lib<bz_stream, 0> {
    static bool Init(bz_stream& s, bool) { return BZ2_bzDecompressInit(&s, 0, 0) == BZ_OK; }
    static void End(bz_stream& s) { BZ2_bzDecompressEnd(&s); }
    static EStep Step(bz_stream& s, bool)
    {
        int rc = BZ2_bzDecompress(&s);
        if (rc == BZ_STREAM_END) return EStep::End;
        if (rc == BZ_OK) return EStep::Progress;
        return EStep::Error;
    }
};

inline void SetIn(z_stream_s& s, uint8_t* p, size_t n)
{
    s.next_in = p;
    s.avail_in = static_cast<uInt>(n);
}
inline void SetOut(z_stream_s& s, uint8_t* p, size_t n)
{
    s.next_out = p;
    s.avail_out = static_cast<uInt>(n);
}
inline void SetIn(bz_stream& s, uint8_t* p, size_t n)
{
    s.next_in = reinterpret_cast<char*>(p);
    s.avail_in = static_cast<unsigned>(n);
}
inline void SetOut(bz_stream& s, uint8_t* p, size_t n)
{
    s.next_out = reinterpret_cast<char*>(p);
    s.avail_out = static_cast<unsigned>(n);
}

// Keeps every single library call within 32-bit counts.
constexpr size_t kMaxStep = 64u * 1024 * 1024;

}  // namespace

template <typename Stream, int Compress>
CZlibCompatibleCompressor<Stream, Compress>::CZlibCompatibleCompressor(bool raw)
{
    // Null allocator fields tell both libraries to use their default memory functions, so they
    // must be zero before Init.
    std::memset(&m_stream, 0, sizeof(m_stream));
    m_initialised = Lib<Stream, Compress>::Init(m_stream, raw);
    // With the state at Error, Process refuses data and Finish skips Run, so a stream that was
    // never set up does not reach the library.
    if (!m_initialised) m_state = ECompressorState::Error;
}

template <typename Stream, int Compress>
CZlibCompatibleCompressor<Stream, Compress>::~CZlibCompatibleCompressor()
{
    if (m_initialised) Lib<Stream, Compress>::End(m_stream);
}

template <typename Stream, int Compress>
bool CZlibCompatibleCompressor<Stream, Compress>::Run(bool finish)
{
    // Cleared on each run and set again only if this run stops at the limit too.
    m_pending = false;
    bool libMore = true;  // the library may hold output without new input
    while (m_state == ECompressorState::More) {
        size_t avail = std::min(m_input.size() - m_inputPos, kMaxStep);
        if (!finish && avail == 0 && !libMore) break;

        size_t room;
        if (Compress) {
            // A guess at the worst case: 10000 bytes of input get 10100 + 1024 = 11124 bytes of
            // room. If that is too little, libMore brings another round.
            room = static_cast<size_t>(static_cast<double>(avail) * 1.01) + (finish ? 4096 : 1024);
        } else {
            // Checked before the subtraction below, which would wrap around if the waiting output
            // exceeded the limit. The state stays More, so the stream can resume.
            if (m_output.size() >= m_outputLimit) {
                m_pending = true;
                break;
            }
            // With 1000 bytes of input the room is 16384, but if only 8000 bytes are left under
            // the limit it is 8000.
            room = std::min(m_outputLimit - m_output.size(), std::max<size_t>(avail * 4, 16384));
        }
        room = std::min(room, kMaxStep);
        size_t old = m_output.size();
        // Resizing may move the buffer, so the output pointer is set only afterwards.
        m_output.resize(old + room);
        SetIn(m_stream, m_input.data() + m_inputPos, avail);
        SetOut(m_stream, m_output.data() + old, room);

        EStep step = Lib<Stream, Compress>::Step(m_stream, finish);

        // The library counts avail_in down: 1000 bytes offered and 200 left over advance the
        // position by 800.
        m_inputPos += avail - m_stream.avail_in;
        size_t produced = room - m_stream.avail_out;
        m_output.resize(old + produced);
        // A completely filled buffer suggests that the library holds more, so another round runs
        // even without input.
        libMore = m_stream.avail_out == 0;

        if (step == EStep::Error) {
            m_state = ECompressorState::Error;
            break;
        }
        if (step == EStep::End) {
            // Compressors end only on finish; a decompressed stream must not
            // be followed by more bytes.
            m_state = (m_inputPos < m_input.size()) ? ECompressorState::Error : ECompressorState::End;
            break;
        }
        if (!finish && produced == 0 && avail == m_stream.avail_in && m_stream.avail_out != 0) break;  // no progress possible
        // Without this a stream cut short would loop for ever, as the library keeps reporting
        // progress while it waits for bytes that do not come.
        if (finish && !Compress && produced == 0 && m_inputPos >= m_input.size()) break;  // decompressor wants more
    }
    // Used input is dropped in bulk, since erasing from the front moves the rest. At position
    // 70000 of 100000 the last 30000 bytes move down; at 70000 of 200000 nothing is moved yet.
    if (m_inputPos >= m_input.size()) {
        m_input.clear();
        m_inputPos = 0;
    } else if (m_inputPos > 65536 && m_inputPos * 2 > m_input.size()) {
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(m_inputPos));
        m_inputPos = 0;
    }
    return m_state != ECompressorState::Error;
}

template <typename Stream, int Compress>
bool CZlibCompatibleCompressor<Stream, Compress>::Process(const void* data, size_t length)
{
    if (m_state != ECompressorState::More) {
        // Nothing may follow the end of a stream (or a finished compressor).
        if (length || m_state == ECompressorState::Error) {
            m_state = ECompressorState::Error;
            return false;
        }
        return true;
    }
    if (length) {
        const auto* p = static_cast<const uint8_t*>(data);
        m_input.insert(m_input.end(), p, p + length);
    }
    return Run(false);
}

template <typename Stream, int Compress>
bool CZlibCompatibleCompressor<Stream, Compress>::Finish(std::vector<uint8_t>& out)
{
    if (m_state == ECompressorState::More) {
        Run(true);
        // All input is used and the limit was not the reason to stop, so the end of the compressed
        // data is missing.
        if (!Compress && m_state == ECompressorState::More && !m_pending) m_state = ECompressorState::Truncated;
    }
    TakeOutput(out);
    // Stopping at the limit is no failure: the output just taken made room, and the next Finish
    // carries on.
    if (m_pending) return true;
    return m_state == ECompressorState::End;
}

// The member functions are defined here and not in the header, so other sources can link only the
// combinations instantiated here.
template class CZlibCompatibleCompressor<z_stream_s, 1>;
template class CZlibCompatibleCompressor<z_stream_s, 0>;
template class CZlibCompatibleCompressor<bz_stream, 1>;
template class CZlibCompatibleCompressor<bz_stream, 0>;

// ---------------------------------------------------------------------------

CAutoDecompressor::CAutoDecompressor(bool passThrough)
{
    // Choosing the inner object at once skips the detection, so even data that looks compressed
    // stays as it is.
    if (passThrough) m_inner = std::make_unique<CNoCompressor>();
}

void CAutoDecompressor::TakeOutput(std::vector<uint8_t>& out)
{
    if (m_inner)
        m_inner->TakeOutput(out);
    else
        out.clear();
}

bool CAutoDecompressor::Process(const void* data, size_t length)
{
    if (m_inner) return m_inner->Process(data, length);
    const auto* p = static_cast<const uint8_t*>(data);
    if (length) m_detect.insert(m_detect.end(), p, p + length);
    // The three bytes may arrive in separate calls, such as "B" and then "Zh"; until then success
    // is reported without output.
    if (m_detect.size() < 3) return true;
    if (m_detect[0] == 'B' && m_detect[1] == 'Z' && m_detect[2] == 'h')
        m_inner = std::make_unique<CBzip2Decompressor>();
    else if (m_detect[0] == 0x78)
        m_inner = std::make_unique<CZlibDecompressor>();
    else
        m_inner = std::make_unique<CNoCompressor>();
    // A limit set before the choice was made has to be passed on to the object that will enforce
    // it.
    m_inner->SetOutputLimit(m_outputLimit);
    std::vector<uint8_t> buffered;
    buffered.swap(m_detect);
    // The inner object gets the held bytes too, as they belong to the compressed stream's header
    // or to the plain data.
    return m_inner->Process(buffered.data(), buffered.size());
}

bool CAutoDecompressor::Finish(std::vector<uint8_t>& out)
{
    if (m_inner) return m_inner->Finish(out);
    // Fewer than three bytes came in all, so they are handed out unchanged. The clear then drops
    // the caller's old contents, which the swap moved into m_detect.
    out.swap(m_detect);
    m_detect.clear();
    m_state = ECompressorState::End;
    return true;
}

bool CAutoDecompressor::HasPendingOutput() const { return m_inner && m_inner->HasPendingOutput(); }

// Once an inner object exists its state counts, as m_state here is no longer updated.
ECompressorState CAutoDecompressor::GetState() const { return m_inner ? m_inner->GetState() : m_state; }

std::shared_ptr<ICompressor> CreateCompressor(int mode)
{
    switch (mode) {
    case 1:
        return std::make_shared<CZlibCompressor>(false);
    case 2:
        return std::make_shared<CBzip2Compressor>();
    default:
        return std::make_shared<CNoCompressor>();
    }
}

std::shared_ptr<ICompressor> CreateDecompressor(bool passThrough)
{
    return std::make_shared<CAutoDecompressor>(passThrough);
}

}  // namespace plib
