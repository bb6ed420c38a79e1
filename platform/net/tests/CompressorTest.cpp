/*
 * Runs the zlib, raw deflate and bzip2 streams against Python, the bzip2 command and each other,
 * and checks how they report their end, errors and held-back output. Engines() supplies a
 * compressor and decompressor pair per format, and Feed() drives either side through the same
 * cycle: Process a piece, take the output, call Process with no input while output is pending,
 * then Finish until nothing is left. The result of Finish and GetState together tell a complete
 * stream from a truncated or damaged one. Tests that need control over single calls, such as the
 * output limit, go without Feed().
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/net/Compressor.h"
#include "platform/net/tests/NetTestUtil.h"

using namespace plib;
using nettest::Bytes;
using nettest::Shell;
using nettest::TempDir;
using nettest::Text;

namespace {

// The fixed seed gives the same text in every run, as the sequence of mt19937 is laid down by the
// C++ standard. A line has 21 to 23 bytes, so the text has between 420,000 and 460,000 bytes:
// repetitive enough to shrink well, long enough to need many calls.
std::string SampleText()
{
    std::string s;
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(rng() % 1000) + " of the sample\n";
    return s;
}

// Feeds data in pieces, draining the bounded output; returns all output.
std::vector<uint8_t> Feed(ICompressor& c, const std::vector<uint8_t>& data, size_t piece, bool* finishOk = nullptr,
                          size_t* largestChunk = nullptr)
{
    std::vector<uint8_t> all, chunk;
    // chunk is never cleared here, so the collected bytes are right only because TakeOutput
    // replaces its content instead of appending to it.
    auto take = [&] {
        c.TakeOutput(chunk);
        if (largestChunk) *largestChunk = std::max(*largestChunk, chunk.size());
        all.insert(all.end(), chunk.begin(), chunk.end());
    };
    // piece must not be 0, or pos would never advance. With empty data the loop does not run at
    // all and the stream consists of Finish alone.
    for (size_t pos = 0; pos < data.size(); pos += piece) {
        size_t n = std::min(piece, data.size() - pos);
        EXPECT_TRUE(c.Process(data.data() + pos, n));
        take();
        // Output held back by the limit is fetched by calls without input, before the next piece
        // goes in.
        while (c.HasPendingOutput()) {
            EXPECT_TRUE(c.Process(nullptr, 0));
            take();
        }
    }
    bool ok;
    do {
        // Finish may also leave output behind, so it is repeated while it succeeds and more is
        // pending. What a failing Finish hands over is still collected, and the failure goes to
        // finishOk rather than failing the test here, because the truncation test expects it.
        ok = c.Finish(chunk);
        if (largestChunk) *largestChunk = std::max(*largestChunk, chunk.size());
        all.insert(all.end(), chunk.begin(), chunk.end());
    } while (ok && c.HasPendingOutput());
    if (finishOk) *finishOk = ok;
    return all;
}

// One stream format with its two factories and the matching Python expressions. The factories make
// a new object per call, so no stream starts with the state of another.
struct Engine {
    const char* name;
    std::function<std::unique_ptr<ICompressor>()> compressor;
    std::function<std::unique_ptr<ICompressor>()> decompressor;
    // python3 expressions over stdin bytes "d"
    const char* pyDecompress;
    // Evaluated where d is the plain text, whereas pyDecompress sees the packed bytes under the
    // same name.
    const char* pyCompress;
};

// The bool argument selects raw deflate, the counterpart of the negative window size -15 in the
// Python expressions.
std::vector<Engine> Engines()
{
    return {
        {"zlib", [] { return std::make_unique<CZlibCompressor>(false); },
         [] { return std::make_unique<CZlibDecompressor>(false); }, "zlib.decompress(d)", "zlib.compress(d, 6)"},
        {"raw deflate", [] { return std::make_unique<CZlibCompressor>(true); },
         [] { return std::make_unique<CZlibDecompressor>(true); }, "zlib.decompress(d, -15)",
         "(lambda o: o.compress(d) + o.flush())(zlib.compressobj(6, zlib.DEFLATED, -15))"},
        {"bzip2", [] { return std::make_unique<CBzip2Compressor>(); },
         [] { return std::make_unique<CBzip2Decompressor>(); }, "bz2.decompress(d)", "bz2.compress(d, 5)"},
    };
}

}  // namespace

TEST(NetCompressor, InteroperatesWithPythonBothWays)
{
    TempDir dir;
    std::vector<uint8_t> plain = Bytes(SampleText());
    nettest::WriteFile(dir.File("plain"), Text(plain));
    std::vector<Engine> engines = Engines();
    // One python run (its start-up is slow): unpack ours, pack theirs.
    std::string script = "import zlib, bz2\nd = open('" + dir.File("plain") + "', 'rb').read()\n";
    for (size_t i = 0; i < engines.size(); ++i) {
        auto c = engines[i].compressor();
        bool ok = false;
        std::vector<uint8_t> packed = Feed(*c, plain, 7000, &ok);
        ASSERT_TRUE(ok);
        // Guards against output that is valid but merely stored without compression.
        EXPECT_LT(packed.size(), plain.size() / 3);
        std::string base = dir.File(std::to_string(i));
        nettest::WriteFile(base + ".ours", Text(packed));
        script += "p = open('" + base + ".ours', 'rb').read()\n";
        // The lambda's parameter d hides the script's global d, so the expression unpacks p. The
        // line after it uses the global d, the plain text.
        script += "open('" + base + ".back', 'wb').write((lambda d: " + engines[i].pyDecompress + ")(p))\n";
        script += "open('" + base + ".theirs', 'wb').write(" + engines[i].pyCompress + ")\n";
    }
    nettest::WriteFile(dir.File("interop.py"), script);
    // Any Python exception, for instance on a stream it cannot unpack, gives a non-zero status and
    // stops the test with the traceback in the message.
    auto r = Shell("python3 " + dir.File("interop.py"));
    ASSERT_EQ(0, r.status) << r.output;
    for (size_t i = 0; i < engines.size(); ++i) {
        SCOPED_TRACE(engines[i].name);
        std::string base = dir.File(std::to_string(i));
        EXPECT_EQ(Text(plain), nettest::ReadFile(base + ".back"));
        auto d = engines[i].decompressor();
        bool ok = false;
        // The piece size of 1000 differs from the 7000 used for packing, so results must not
        // depend on where the input is cut.
        std::vector<uint8_t> back = Feed(*d, Bytes(nettest::ReadFile(base + ".theirs")), 1000, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(ECompressorState::End, d->GetState());
        EXPECT_EQ(plain, back);
    }
}

// Checks both directions with the command line tool. The way back goes through CAutoDecompressor,
// which has to recognise bzip2 from the data alone.
TEST(NetCompressor, InteroperatesWithBzip2Command)
{
    TempDir dir;
    std::vector<uint8_t> plain = Bytes(SampleText());
    CBzip2Compressor c;
    bool ok = false;
    nettest::WriteFile(dir.File("a.bz2"), Text(Feed(c, plain, 65536, &ok)));
    ASSERT_TRUE(ok);
    auto r = Shell("bzip2 -dc " + dir.File("a.bz2") + " > " + dir.File("a"));
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_EQ(Text(plain), nettest::ReadFile(dir.File("a")));

    nettest::WriteFile(dir.File("b"), Text(plain));
    // Level 9 uses the largest block size, so the decompressor must not count on smaller blocks.
    r = Shell("bzip2 -9 -k " + dir.File("b"));
    ASSERT_EQ(0, r.status) << r.output;
    CAutoDecompressor d;
    EXPECT_EQ(plain, Feed(d, Bytes(nettest::ReadFile(dir.File("b.bz2"))), 4096, &ok));
    EXPECT_TRUE(ok);
}

TEST(NetCompressor, StreamFormats)
{
    std::vector<uint8_t> out;
    CZlibCompressor z(false);
    ASSERT_TRUE(z.Process(Bytes("abc")));
    ASSERT_TRUE(z.Finish(out));
    ASSERT_GE(out.size(), 2u);
    // The two header bytes read as one number must divide by 31: 0x78DA is 30938, which is 31 *
    // 998.
    EXPECT_EQ(0x78, out[0]);
    EXPECT_EQ(0xDA, out[1]);  // level 9

    // Raw deflate: no header, no checksum; python reads it with wbits -15.
    CZlibCompressor raw(true);
    ASSERT_TRUE(raw.Process(Bytes("abc")));
    ASSERT_TRUE(raw.Finish(out));
    EXPECT_NE(0x78, out[0]);
    CZlibDecompressor rawBack(true);
    EXPECT_EQ("abc", Text(Feed(rawBack, out, 100)));

    // Empty input gives a valid empty stream for both libraries.
    for (const Engine& e : Engines()) {
        SCOPED_TRACE(e.name);
        auto c = e.compressor();
        bool ok = false;
        // No data means that Process is never called, so Finish alone must write the whole stream,
        // and that stream is not zero bytes long.
        std::vector<uint8_t> empty = Feed(*c, {}, 1, &ok);
        EXPECT_TRUE(ok);
        EXPECT_FALSE(empty.empty());
        auto d = e.decompressor();
        EXPECT_TRUE(Feed(*d, empty, 1, &ok).empty());
        EXPECT_TRUE(ok);
        EXPECT_EQ(ECompressorState::End, d->GetState());
    }
}

// Covers the three outcomes of detection, input too short to decide, and detection switched off.
TEST(NetCompressor, AutoDecompressorChoosesByFirstBytes)
{
    std::vector<uint8_t> plain = Bytes("hello, hello, hello");
    CZlibCompressor z;
    CBzip2Compressor b;
    std::vector<uint8_t> zs = Feed(z, plain, 100), bs = Feed(b, plain, 100);
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"bzip2", bs, plain},
        {"zlib", zs, plain},
        {"other", Bytes("PK\x03plain bytes"), Bytes("PK\x03plain bytes")},
    };
    // In the third case the bytes match neither format and must come out unchanged. The escape
    // \x03 ends before the p only because p is no hex digit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte, then two: the choice is made on the second call.
        CAutoDecompressor d;
        std::vector<uint8_t> out;
        ASSERT_TRUE(d.Process(c.input.data(), 1));
        d.TakeOutput(out);
        // The first byte is kept inside, not lost: the expected result below contains it although
        // Feed gets only the rest.
        EXPECT_TRUE(out.empty());
        std::vector<uint8_t> rest(c.input.begin() + 1, c.input.end());
        bool ok = false;
        EXPECT_EQ(c.expected, Feed(d, rest, 2, &ok));
        EXPECT_TRUE(ok);
    }

    // Only two bytes in all come back unchanged from Finish.
    CAutoDecompressor two;
    // These are the first two bytes of a bzip2 stream, yet they are not enough to choose that
    // format.
    ASSERT_TRUE(two.Process(Bytes("BZ")));
    std::vector<uint8_t> out;
    EXPECT_TRUE(two.Finish(out));
    EXPECT_EQ("BZ", Text(out));

    // The pass-through flag skips detection.
    CAutoDecompressor pass(true);
    // zs is a valid zlib stream, so getting it back still packed shows that nothing was unpacked.
    EXPECT_EQ(zs, Feed(pass, zs, 3));
}

TEST(NetCompressor, BombComesOutInBoundedChunks)
{
    // 64 MiB of zeros compress to a few kilobytes.
    const size_t total = 64u << 20;
    // One 1 MiB block is compressed 64 times, so the test never holds the whole 64 MiB.
    std::vector<uint8_t> zeros(1 << 20, 0);
    for (const Engine& e : Engines()) {
        SCOPED_TRACE(e.name);
        auto c = e.compressor();
        std::vector<uint8_t> packed, chunk;
        for (size_t i = 0; i < total / zeros.size(); ++i) {
            ASSERT_TRUE(c->Process(zeros));
            c->TakeOutput(chunk);
            packed.insert(packed.end(), chunk.begin(), chunk.end());
        }
        ASSERT_TRUE(c->Finish(chunk));
        packed.insert(packed.end(), chunk.begin(), chunk.end());
        // Below 1 MiB packed means a ratio of more than 64 to 1, which makes the input a real test
        // of the limit.
        ASSERT_LT(packed.size(), 1u << 20);

        auto d = e.decompressor();
        // At 256 KiB a time, 64 MiB takes at least 256 chunks.
        d->SetOutputLimit(256 * 1024);
        // The whole bomb in one Process call yields at most the limit.
        ASSERT_TRUE(d->Process(packed));
        EXPECT_TRUE(d->HasPendingOutput());
        d->TakeOutput(chunk);
        EXPECT_LE(chunk.size(), 256u * 1024);
        size_t produced = chunk.size(), largest = chunk.size();
        while (d->HasPendingOutput()) {
            // ASSERT rather than EXPECT, since a failing call that left output pending would keep
            // this loop running for ever.
            ASSERT_TRUE(d->Process(nullptr, 0));
            d->TakeOutput(chunk);
            largest = std::max(largest, chunk.size());
            produced += chunk.size();
        }
        EXPECT_LE(largest, 256u * 1024);
        // The limit only delays output: the sum of the chunks is still the full size.
        EXPECT_EQ(total, produced);
        EXPECT_EQ(ECompressorState::End, d->GetState());
    }
}

TEST(NetCompressor, TruncatedCorruptAndTrailingDataAreErrors)
{
    std::vector<uint8_t> plain = Bytes(SampleText());
    for (const Engine& e : Engines()) {
        SCOPED_TRACE(e.name);
        auto c = e.compressor();
        std::vector<uint8_t> packed = Feed(*c, plain, 65536);

        // Truncated: every byte decodes, but Finish reports the missing end.
        auto d = e.decompressor();
        std::vector<uint8_t> cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
        bool ok = true;
        std::vector<uint8_t> partial = Feed(*d, cut, 500, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(ECompressorState::Truncated, d->GetState());
        EXPECT_LT(partial.size(), plain.size());

        // Corrupt data.
        auto bad = e.decompressor();
        std::vector<uint8_t> corrupt = packed;
        // XOR with a non-zero value changes each byte it touches. Starting at 10 leaves the two
        // zlib header bytes intact, so there the damage is in the body.
        for (size_t i = 10; i < 60 && i < corrupt.size(); ++i) corrupt[i] ^= 0x5A;
        std::vector<uint8_t> out;
        bool processed = bad->Process(corrupt);
        // Damage may show while decoding or only at the end, so a failure of either call counts.
        bool finished = processed && bad->Finish(out);
        EXPECT_FALSE(processed && finished);
        EXPECT_NE(ECompressorState::End, bad->GetState());

        // Bytes after the end of the stream.
        auto trailing = e.decompressor();
        std::vector<uint8_t> more = packed;
        more.push_back('x');
        // Stream and extra byte arrive in one call, and that call itself must fail without waiting
        // for Finish.
        EXPECT_FALSE(trailing->Process(more));
        EXPECT_EQ(ECompressorState::Error, trailing->GetState());
    }
}

// Ties the mode numbers to formats by the first output byte: 1 gives zlib, 2 gives bzip2, and 0
// copies the data unchanged. CreateDecompressor takes no mode, so it must find the format itself,
// here from input arriving one byte at a time.
TEST(NetCompressor, FactoriesAndPassThrough)
{
    struct Case {
        int mode;
        uint8_t first;
    } cases[] = {{1, 0x78}, {2, 'B'}};
    for (const Case& c : cases) {
        auto comp = CreateCompressor(c.mode);
        std::vector<uint8_t> out;
        ASSERT_TRUE(comp->Process(Bytes("data")));
        ASSERT_TRUE(comp->Finish(out));
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(c.first, out[0]);
        auto dec = CreateDecompressor();
        EXPECT_EQ("data", Text(Feed(*dec, out, 1)));
    }
    auto none = CreateCompressor(0);
    std::vector<uint8_t> out;
    ASSERT_TRUE(none->Process(Bytes("as is")));
    EXPECT_TRUE(none->Finish(out));
    EXPECT_EQ("as is", Text(out));
}
