// Line-ending detection and conversion, resume texts and time conversions
// of the SFTP client's transfers.
#include <gtest/gtest.h>

#include <string>

#include "sftp_client/SftpTransfer.h"

namespace {

using namespace SFTP;

std::string Detect(const std::string& s)
{
    return DetectNewline(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(SftpTransferText, DetectNewline)
{
    struct {
        std::string sample, expected;
    } cases[] = {
        {"", ""},
        {"no line ending", ""},
        {"a\r\nb\r\nc\r\n", "\r\n"},
        {"a\nb\nc\n", "\n"},
        {"a\n\rb\n\r", "\n\r"},
        {"a\rb\rc\r", "\r"},
        {"a\r\nb\nc\r\nd\n", ""},                    // no clear winner
        {"a\r\nb\r\nc\r\nd\r\ne\n", "\r\n"},         // 4 / 2 >= 1
        {std::string("bin\0ary\n", 8), ""},          // a control byte: not text
        {"tab\tbell\aesc\x1b\n", "\n"},              // allowed controls
        {"x\x7f\n", ""},                             // DEL is not text
        {"caf\xc3\xa9\n\xc3\xa9\xc3\xa9\n", "\n"},   // valid UTF-8, many high bytes
        {"\xa9\xc3\xa9\xc3\xa9\n\xc3\xa9\xc3", "\n"},  // cut at both ends
        {"\xff\xfe\xfd\xfc\n\n", ""},                // not UTF-8
        {"trailing cr\r", "\r"},
    };
    for (const auto& c : cases) EXPECT_EQ(Detect(c.sample), c.expected) << c.sample;
}

TEST(SftpTransferText, ConvertNewlinesAcrossBlocks)
{
    struct {
        std::vector<std::string> blocks;
        std::string from, to, expected;
    } cases[] = {
        {{"a\r\nb\r\n"}, "\r\n", "\n", "a\nb\n"},
        // A CR LF pair split between two blocks is converted once.
        {{"a\r", "\nb"}, "\r\n", "\n", "a\nb"},
        {{"a\r", "\r\nb"}, "\r\n", "\n", "a\r\nb"},
        {{"a\n", "b\n"}, "\n", "\r\n", "a\r\nb\r\n"},
        // A lone CR at the end of the file stays as it is.
        {{"x\r"}, "\r\n", "\n", "x\r"},
        {{"\r\r\n\r"}, "\r\n", "\n", "\r\n\r"},
    };
    for (const auto& c : cases) {
        std::string held, out;
        int64_t change = 0;
        size_t in = 0;
        for (std::string b : c.blocks) {
            in += b.size();
            change += ConvertNewlines(held, b, c.from, c.to);
            out += b;
        }
        out += held;  // the end of the file writes the held bytes
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(static_cast<int64_t>(in) + change, static_cast<int64_t>(out.size()));
    }
}

TEST(SftpTransferText, ResumeTextsAndTimes)
{
    EXPECT_EQ(ResumeResultText(0), ucs2string(u"Resume is available."));
    EXPECT_EQ(ResumeResultText(257), ucs2string(u"Files opened in text mode cannot be resumed."));
    EXPECT_EQ(ResumeResultText(258), ucs2string(u"Target file is already larger than source file."));
    EXPECT_EQ(ResumeResultText(259), ucs2string(u"Text files for which conversion is required cannot be resumed."));
    EXPECT_EQ(ResumeResultText(260), ucs2string(u"Target and source files differ."));
    EXPECT_EQ(ResumeResultText(7), ucs2string(u"Resume is unavailable."));

    WWLib::FILETIME ft;
    ASSERT_TRUE(SftpTimeToFileTime(1500000000, 123456789, ft));
    int64_t s = 0;
    uint32_t ns = 0;
    ASSERT_TRUE(FileTimeToSftpTime(ft, s, ns));
    EXPECT_EQ(s, 1500000000);
    EXPECT_EQ(ns, 123000000u);  // milliseconds carry over
    EXPECT_FALSE(SftpTimeToFileTime(-20000000000LL, 0, ft));
}

TEST(SftpTransferText, PlainEntryNames)
{
    for (const char16_t* bad : {u"", u".", u"..", u"../evil", u"a/b", u"/abs"}) EXPECT_FALSE(IsPlainEntryName(bad));
    EXPECT_FALSE(IsPlainEntryName(ucs2string(u"nul\0x", 5)));
    for (const char16_t* good : {u"a", u"...", u"a.b", u".hidden", u"a b"}) EXPECT_TRUE(IsPlainEntryName(good));
}

}  // namespace
