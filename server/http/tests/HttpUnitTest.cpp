/*
 * Checks the HTTP server's parsing, escaping, entry ordering and icon output against fixed
 * expected values. The text helpers are called directly and their results compared, while the
 * delimiter scanner and the message splitter are fed bytes in pieces, because a boundary may fall
 * between two of them. The icon test goes through the file system: it creates a temporary folder,
 * renders icons for real paths and removes the folder at its end. PNG output is decoded through
 * libpng by a local helper, so a damaged image shows up as width 0. Each test builds its own
 * inputs.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "server/http/HttpMessageSplitter.h"
#include "server/http/HttpServer.h"
#include "server/http/HttpText.h"
#include "platform/sys/ShellIcon.h"

using namespace Ftp;
using namespace Ftp::HttpText;
using plib::TString;

// The expected end is exclusive: "bytes=0-99" covers 100 bytes and gives 0 to 100, and the suffix
// form "bytes=-100" of 1000 bytes gives 900 to 1000. A range that covers the entire file is
// expected as Whole, and so is a malformed or reversed one, which counts as no range. Of several
// ranges the first is used.
TEST(ServerHttpText, Ranges) {
    struct Case {
        const char* header;
        uint64_t size;
        CByteRange::Kind kind;
        uint64_t start, end;
    } cases[] = {
        {"", 1000, CByteRange::Whole, 0, 1000},
        {"bytes=0-99", 1000, CByteRange::Partial, 0, 100},
        {"bytes=500-", 1000, CByteRange::Partial, 500, 1000},
        {"bytes=-100", 1000, CByteRange::Partial, 900, 1000},
        {"bytes=-1000", 1000, CByteRange::Whole, 0, 1000},
        {"bytes=-0", 1000, CByteRange::Unsatisfiable, 0, 0},
        {"bytes=0-", 1000, CByteRange::Whole, 0, 1000},
        {"bytes=0-4999", 1000, CByteRange::Whole, 0, 1000},
        {"bytes=10-4999", 1000, CByteRange::Partial, 10, 1000},
        {"bytes=0-99,200-299", 1000, CByteRange::Partial, 0, 100},
        {"bytes= 5 - 9", 1000, CByteRange::Partial, 5, 10},
        {"bytes=1000-", 1000, CByteRange::Unsatisfiable, 0, 0},
        {"bytes=0-0", 0, CByteRange::Unsatisfiable, 0, 0},
        {"bytes=9-5", 1000, CByteRange::Whole, 0, 1000},
        {"bytes=abc", 1000, CByteRange::Whole, 0, 1000},
        {"lines=1-2", 1000, CByteRange::Whole, 0, 1000},
        {"bytes=0-18446744073709551615", 1000, CByteRange::Whole, 0, 1000},
    };
    for (const Case& c : cases) {
        CByteRange r = ParseRange(TString(c.header), c.size);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        // An unsatisfiable range has no meaningful bounds, so the zeros in those rows are fillers
        // and are not compared.
        if (r.kind != CByteRange::Unsatisfiable) {
            EXPECT_EQ(r.start, c.start) << c.header;
            EXPECT_EQ(r.end, c.end) << c.header;
        }
    }
}

// The tag matches quoted, bare, as "*" or as one item of a list. A weak tag (W/ prefix) does not
// match even when its text is equal, and neither does an empty header.
TEST(ServerHttpText, IfMatch) {
    const TString tag(u"1:2:3");
    EXPECT_TRUE(IfMatchSatisfied(u"\"1:2:3\"", tag));
    EXPECT_TRUE(IfMatchSatisfied(u"1:2:3", tag));
    EXPECT_TRUE(IfMatchSatisfied(u"*", tag));
    EXPECT_TRUE(IfMatchSatisfied(u"\"x\", \"1:2:3\"", tag));
    EXPECT_FALSE(IfMatchSatisfied(u"\"1:2:4\"", tag));
    EXPECT_FALSE(IfMatchSatisfied(u"W/\"1:2:3\"", tag));
    EXPECT_FALSE(IfMatchSatisfied(u"", tag));
}

TEST(ServerHttpText, EscapingAndPlaceholders) {
    EXPECT_EQ(HtmlEscape(u"<a href=\"x\">'&'</a>"), TString(u"&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"));
    // The non-ASCII letter is escaped as its UTF-8 bytes: U+00E9 becomes C3 A9. The slashes stay,
    // since they separate the path's parts.
    EXPECT_EQ(PercentEncodePath(u"/a b/c#d?%\u00e9"), TString(u"/a%20b/c%23d%3F%25%C3%A9"));
    // Unlike the full escaping above, this form leaves the space alone and escapes just "#", "?"
    // and "%", which would otherwise change how the link is read.
    EXPECT_EQ(LinkSafePath(u"/a b/c#d?%"), TString(u"/a b/c%23d%3F%25"));
    // Replaced text is not searched again.
    EXPECT_EQ(FillPlaceholders(u"%Name%|%Size%|%Other%|100%", {{u"%Name%", u"%Size%"}, {u"%Size%", u"1 KB"}}),
              TString(u"%Size%|1 KB|%Other%|100%"));
    EXPECT_EQ(FormatHttpDate(784111777), TString(u"Sun, 06 Nov 1994 08:49:37 GMT"));
}

TEST(ServerHttpText, DelimiterAcrossPieces) {
    // The content holds two false starts of the delimiter, "\r\n-" and "\r\n--B", so a scanner
    // that drops or loses bytes after a partial match would fail. What follows the real delimiter
    // must not appear in the output.
    const std::string body = "file content\r\n-\r\n--Bx and more\r\n--BOUNDARY--\r\n";
    const std::string want = "file content\r\n-\r\n--Bx and more";
    const std::string delimiter = "\r\n--BOUNDARY";
    // Every way of cutting the body into two pieces gives the same content.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
        CDelimiterScanner scanner(std::vector<uint8_t>(delimiter.begin(), delimiter.end()));
        std::vector<uint8_t> out;
        // At cut 0 this piece is empty, and at the last cut the second one is, so empty input is
        // covered as well.
        scanner.Feed(std::vector<uint8_t>(body.begin(), body.begin() + static_cast<long>(cut)), out);
        scanner.Feed(std::vector<uint8_t>(body.begin() + static_cast<long>(cut), body.end()), out);
        EXPECT_TRUE(scanner.Found()) << cut;
        EXPECT_EQ(std::string(out.begin(), out.end()), want) << cut;
    }
    CDelimiterScanner scanner(std::vector<uint8_t>(delimiter.begin(), delimiter.end()));
    std::vector<uint8_t> out;
    const std::string open = "no delimiter\r\n--BOUND";
    scanner.Feed(std::vector<uint8_t>(open.begin(), open.end()), out);
    // The delimiter has 12 bytes, so the last 11 could still be the beginning of one. Of the 21
    // bytes fed, 10 are let out, even though the held "er" cannot belong to a delimiter.
    EXPECT_EQ(std::string(out.begin(), out.end()), "no delimit");  // 11 bytes held back
    // With no more input coming, the held bytes are known to be content and must be released, or
    // the end of the data would be lost.
    scanner.Flush(out);
    EXPECT_EQ(std::string(out.begin(), out.end()), open);
}

TEST(ServerHttpSplitter, HeadInPiecesAndFollowingBytes) {
    CHttpMessageSplitter splitter;
    std::vector<uint8_t> head;
    for (const char* piece : {"GET / HTTP/1.1\r", "\nHost: x\r\n\r", "\nBODY"}) {
        // Asked before each piece is added, so it also covers the empty buffer and a head that
        // lacks just its final "\n".
        EXPECT_FALSE(splitter.ExtractMessage(head));
        std::string s(piece);
        ASSERT_TRUE(splitter.AppendData(s.data(), s.size()));
    }
    ASSERT_TRUE(splitter.ExtractMessage(head));
    EXPECT_EQ(std::string(head.begin(), head.end()), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The bytes after the head stay buffered for whoever reads the body; here they are the four of
    // "BODY".
    EXPECT_EQ(splitter.GetBufferedSize(), 4u);
    // One byte above the limit, without a head end in it, must be refused on append.
    std::string big(CHttpMessageSplitter::kMaxHeadBytes + 1, 'a');
    CHttpMessageSplitter capped;
    EXPECT_FALSE(capped.AppendData(big.data(), big.size()));
}

// The expected value is the offset just past the first "\r\n\r\n", or -1 without one: 14 bytes of
// request line, 2 of line end, 7 of header and 4 of terminator make 27. In the rows with a doubled
// "\r", the byte that breaks one match must be tried as the start of the next.
TEST(ServerHttpSplitter, HeadEndInOnePiece) {
    // A received block and the buffer find the same end.
    struct Case { const char* bytes; int64_t end; };
    const Case cases[] = {
        {"", -1},
        {"\r\n\r", -1},
        {"\r\n\r\n", 4},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27},
        {"GET / HTTP/1.1\r\n\r\nBODY\r\n\r\n", 18},  // the first end
        {"a\r\r\n\r\n", 6},
        {"a\n\n\r\n\n\r\n", -1},
        {"a\r\n\r\r\n\r\n", 8},
    };
    for (const auto& c : cases) {
        const std::string bytes(c.bytes);
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        EXPECT_EQ(CHttpMessageSplitter::FindHeadEnd(data, bytes.size()), c.end) << bytes;
        CHttpMessageSplitter splitter;
        EXPECT_EQ(splitter.FindMessageEnd(std::deque<uint8_t>(bytes.begin(), bytes.end())), c.end) << bytes;
    }
}

TEST(ServerHttpHandler, EntryOrderAndTags) {
    auto entry = [](const char16_t* name, bool folder) {
        WIN32_FIND_DATAW e;
        std::u16string n(name);
        std::copy(n.begin(), n.end(), e.cFileName);
        e.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        return e;
    };
    // A negative result puts the first entry ahead. Folders come before files whatever their
    // names, ".." comes before other folders, and names compare without regard to case.
    EXPECT_LT(CHttpClientHandler::CompareEntries(entry(u"zz", true), entry(u"aa", false), true), 0);
    EXPECT_LT(CHttpClientHandler::CompareEntries(entry(u"..", true), entry(u"AA", true), true), 0);
    EXPECT_LT(CHttpClientHandler::CompareEntries(entry(u"abc", true), entry(u"ABD", true), true), 0);
    EXPECT_EQ(CHttpClientHandler::CompareEntries(entry(u"Same", false), entry(u"same", false), true), 0);
    WIN32_FIND_DATAW f = entry(u"f", false);
    f.ftLastWriteTime.dwHighDateTime = 7;
    f.ftLastWriteTime.dwLowDateTime = 8;
    f.nFileSizeHigh = 1;
    f.nFileSizeLow = 2;
    // The tag joins the high and low halves of the write time and the 64-bit size: 1 * 2^32 + 2 =
    // 4294967298.
    EXPECT_EQ(CHttpClientHandler::MakeETag(f), TString(u"7:8:4294967298"));
}

namespace {

// Width of a PNG image, read back through libpng; 0 when it does not decode.
unsigned PngWidth(const PngBytes& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return 0;
    unsigned width = image.width;
    // The format must be set before PNG_IMAGE_SIZE, which computes the buffer size from it.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // Reading the header alone would accept a file with broken pixel data, so the pixels are
    // decoded too. A row stride of 0 lets libpng use the tightly packed one.
    bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
    png_image_free(&image);
    return ok ? width : 0;
}

}  // namespace

TEST(ServerHttpIcon, TypesSizesAndFiles) {
    PngBytes small, large, folder, none;
    MakeShellIconPng(small, u"docs/readme.txt", true);
    MakeShellIconPng(large, u"docs/readme.txt", false);
    MakeShellIconPng(folder, u"/SomeFolder/", false);
    // An empty path has nothing to draw and must leave the output empty.
    RenderShellIconPng(TString(), none, true, false);
    EXPECT_EQ(PngWidth(small), 16u);
    EXPECT_EQ(PngWidth(large), 32u);
    EXPECT_EQ(PngWidth(folder), 32u);
    EXPECT_NE(folder, large);
    EXPECT_TRUE(none.empty());

    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/wexa-icon-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string text = std::string(dir) + "/a.txt", tool = std::string(dir) + "/tool.txt";
    for (const std::string& p : {text, tool}) fclose(fopen(p.c_str(), "w"));
    // The execute bits are the one difference between the two files that should affect the icon;
    // both are empty and end in .txt.
    chmod(tool.c_str(), 0755);
    PngBytes own, exec, sub;
    RenderShellIconPng(TString(text), own, false, false);
    RenderShellIconPng(TString(tool), exec, false, false);
    RenderShellIconPng(TString(dir), sub, false, false);
    EXPECT_EQ(own, large);   // a plain file looks like its type
    EXPECT_NE(exec, large);  // an executable one does not
    EXPECT_EQ(sub, folder);
    // The files go first, since rmdir removes just an empty folder.
    unlink(text.c_str());
    unlink(tool.c_str());
    rmdir(dir);

    EXPECT_EQ(GetShellTypeName(u"x.TXT", false), TString(u"Text Document"));
    // An extension without a known name gives a type name made from the extension in capitals.
    EXPECT_EQ(GetShellTypeName(u"x.abc", false), TString(u"ABC File"));
    EXPECT_EQ(GetShellTypeName(u"x", true), TString(u"File folder"));
}
