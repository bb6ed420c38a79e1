// The bytes of a dragged or copied selection, their readers against
// malformed input, the drop effect and the drop rules, and the plain local
// copy that a drop of local files onto the local pane makes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "admin/dialogs/browser/TransferBlock.h"

using plib::TString;
using namespace browser;
namespace fs = std::filesystem;

namespace {

// Builds blocks, lists and queries in memory or in a temporary folder and compares the results
// with values written out by hand. The small helpers encode UTF-16 and 32-bit numbers on their
// own, so the expected bytes do not come from the writer under test. Most block tests run a round
// trip: WriteDragInfo makes the block, MakeTransferGlobal wraps it for a format,
// ReadTransferGlobal finds the data again and GetFilesFromClipboard turns it into records. URI
// lists end in the same last call, but there the records come from looking up files on disk. Tests
// share no state, and those that touch the disk remove their own folder at the end.
WIN32_FIND_DATAW Entry(const std::u16string& name, uint32_t attributes) {
    WIN32_FIND_DATAW e{};
    e.dwFileAttributes = attributes;
    // The structure was zeroed above, so whatever follows the copied name is already its
    // terminator. The name has to stay shorter than the array for that to hold.
    std::copy(name.begin(), name.end(), e.cFileName);
    return e;
}

// The count is in UTF-16 units, and units past the end of the text are written as zero. One call
// therefore serves both shapes: "-7" with 3 units gives 2D 00 37 00 00 00, a terminated string,
// while 260 units give a whole padded name field.
void Utf16(Bytes& out, const std::u16string& text, size_t units) {
    for (size_t i = 0; i < units; ++i) {
        const char16_t c = i < text.size() ? text[i] : 0;
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
}

// Shifting instead of copying memory keeps the order fixed on any host: 0x11223344 becomes 44 33
// 22 11.
void Le32(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 24));
}

Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// mkdtemp replaces the six X in place, so it needs a writable string and not a literal. The folder
// is new for each call, which keeps parallel runs apart.
std::string MakeTemp() {
    std::string pattern = (fs::temp_directory_path() / "wexa-transfer-XXXXXX").string();
    return mkdtemp(pattern.data());
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// can be read at once. An existing file is truncated.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a failed
// comparison with the expected content.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Every field at its offset, little-endian, the id "-7" in UTF-16LE with its
// zero first; the clipboard block puts the byte count in front of it.
TEST(TransferBlock, LayoutIsExactByteForByte) {
    // Apart from the attributes, the field values count up byte by byte from 0x01 to 0x28. Two
    // swapped fields or a wrong byte order therefore change the result, which equal or zero values
    // would hide.
    WIN32_FIND_DATAW e = Entry(u"a.txt", 0x11223344);
    e.ftCreationTime = {0x01020304, 0x05060708};
    e.ftLastAccessTime = {0x090A0B0C, 0x0D0E0F10};
    e.ftLastWriteTime = {0x11121314, 0x15161718};
    e.nFileSizeHigh = 0x191A1B1C;
    e.nFileSizeLow = 0x1D1E1F20;
    e.dwReserved0 = 0x21222324;
    e.dwReserved1 = 0x25262728;
    const std::u16string alt = u"A~1.TXT";
    std::copy(alt.begin(), alt.end(), e.cAlternateFileName);
    Bytes block;
    ASSERT_TRUE(WriteDragInfo(-7, TString(u"/pub/"), {e}, block));

    Bytes expected = {0x2D, 0x00, 0x37, 0x00, 0x00, 0x00};
    // Eleven 32-bit fields take 44 bytes, so the name starts at offset 44 of the record. With 260
    // units (520 bytes) for the name and 14 units (28 bytes) for the short name, a record is 592
    // bytes.
    for (uint32_t v : {0x11223344u, 0x01020304u, 0x05060708u, 0x090A0B0Cu, 0x0D0E0F10u, 0x11121314u, 0x15161718u,
                       0x191A1B1Cu, 0x1D1E1F20u, 0x21222324u, 0x25262728u})
        Le32(expected, v);
    // The record holds the folder joined with the name, not the bare name. The padding is compared
    // too, so nothing but zeros may follow the text in the field.
    Utf16(expected, u"/pub/a.txt", 260);
    Utf16(expected, alt, 14);
    ASSERT_EQ(expected.size(), 6u + 592u);
    EXPECT_EQ(block, expected);

    // The count covers the data without its own four bytes: 598 is 0x0256, stored as 56 02 00 00.
    const Bytes global = MakeTransferGlobal(CDropFormat::UploadInfo, block.data(), block.size());
    ASSERT_EQ(global.size(), 4 + block.size());
    EXPECT_EQ(Bytes(global.begin(), global.begin() + 4), (Bytes{0x56, 0x02, 0x00, 0x00}));  // 598
    EXPECT_EQ(Bytes(global.begin() + 4, global.end()), block);

    const Bytes abc = Of("abc");
    // Only the upload format gets a count in front. Text and URI lists are passed on byte for
    // byte, and an unknown format yields an empty block.
    EXPECT_EQ(MakeTransferGlobal(CDropFormat::UploadInfo, abc.data(), 3), (Bytes{3, 0, 0, 0, 0x61, 0x62, 0x63}));
    EXPECT_EQ(MakeTransferGlobal(CDropFormat::Text, abc.data(), 3), abc);
    EXPECT_EQ(MakeTransferGlobal(CDropFormat::UriList, abc.data(), 3), abc);
    EXPECT_TRUE(MakeTransferGlobal(CDropFormat::Unknown, abc.data(), 3).empty());
    EXPECT_STREQ(kUploadInfoFormatName, "WexaFtpUploadInfo");
    EXPECT_STREQ(kUploadInfoMimeType, "application/x-WexaFtpUploadInfo");
    EXPECT_EQ(FormatFromMimeType("text/uri-list"), CDropFormat::UriList);
    EXPECT_EQ(FormatFromMimeType("application/x-WexaFtpUploadInfo"), CDropFormat::UploadInfo);
    EXPECT_EQ(FormatFromMimeType("application/octet-stream"), CDropFormat::Unknown);
}

// Two remote files: the id text, its zero and 1184 bytes of records; read
// back through the clipboard block, the same records and id, whatever
// shorter remainder follows the last record.
TEST(TransferBlock, ReadsBackWhatItWroteAndIgnoresARemainder) {
    WIN32_FIND_DATAW a = Entry(u"one.bin", FILE_ATTRIBUTE_ARCHIVE), b = Entry(u"sub", FILE_ATTRIBUTE_DIRECTORY);
    a.nFileSizeLow = 12345;
    a.ftLastWriteTime = {7, 8};
    // The lowest 32-bit number is written as a subtraction because 2147483648 alone does not fit
    // an int. Its negation would have a wider type, and the braced list would no longer have one
    // element type.
    for (int32_t id : {1, 42, -2147483647 - 1, 2147483647}) {
        Bytes block;
        ASSERT_TRUE(WriteDragInfo(id, TString(u"/data/"), {a, b}, block));
        // The id is text, so its length moves the start of the records: "42" takes 6 bytes with
        // its zero, "-2147483648" takes 24.
        const size_t idBytes = 2 * (TString::FromInt(id).GetLength() + 1);
        EXPECT_EQ(block.size(), idBytes + 1184);
        // 591 is the longest remainder that is still no record, one byte short of 592. The filler
        // is not zero, so taking it for data would show.
        for (size_t remainder : {0, 1, 591}) {
            Bytes padded = block;
            padded.resize(block.size() + remainder, 0xAB);
            const Bytes global = MakeTransferGlobal(CDropFormat::UploadInfo, padded.data(), padded.size());
            // A global block may be larger than its count says.
            Bytes larger = global;
            larger.resize(global.size() + 4096, 0);
            const uint8_t* data = nullptr;
            size_t size = 0;
            ASSERT_TRUE(ReadTransferGlobal(CDropFormat::UploadInfo, larger.data(), larger.size(), data, size));
            // The size has to come from the count in front and not from the block, which is 4096
            // bytes longer here. Otherwise the zeros behind the data would be read as further
            // records.
            ASSERT_EQ(size, padded.size());
            Ftp::FileList items;
            int32_t read = 0;
            ASSERT_TRUE(GetFilesFromClipboard(CDropFormat::UploadInfo, data, size, items, read)) << remainder;
            EXPECT_EQ(read, id);
            ASSERT_EQ(items.size(), 2u);
            EXPECT_EQ(TString(items[0].cFileName), TString(u"/data/one.bin"));
            EXPECT_EQ(TString(items[1].cFileName), TString(u"/data/sub"));
            EXPECT_EQ(items[0].nFileSizeLow, 12345u);
            EXPECT_EQ(items[0].ftLastWriteTime.dwHighDateTime, 8u);
            EXPECT_EQ(items[1].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
        }
    }
    // A folder with a backslash keeps its own separator.
    EXPECT_EQ(ItemFullPath(TString(u"C:\\x\\"), TString(u"f")), TString(u"C:\\x\\f"));
    // A folder without a separator at its end gets a "/", and one that already ends in either kind
    // gets none added.
    EXPECT_EQ(ItemFullPath(TString(u"/x"), TString(u"f")), TString(u"/x/f"));
}

// Malformed data from outside is refused, never read past its end.
TEST(TransferBlock, RefusesMalformedBlocks) {
    // One unit more than the text makes Utf16 write the closing zero; without it the id runs
    // straight to the end of the data.
    auto id = [](const std::u16string& text, bool terminate) {
        Bytes b;
        Utf16(b, text, text.size() + (terminate ? 1 : 0));
        return b;
    };
    Bytes goodRecord;
    WriteFindData(Entry(u"/x", FILE_ATTRIBUTE_ARCHIVE), goodRecord);
    Bytes unterminated = goodRecord;
    // The name field covers bytes 44 to 563. Setting the low byte of each of its 260 units leaves
    // no zero unit, so a reader that looks for the end of the string would run on into the short
    // name and beyond. The loop below does the same to the 14 units from 564 to 591.
    for (size_t i = 44; i < 44 + 520; i += 2) unterminated[i] = 'x';
    Bytes badAlternate = goodRecord;
    for (size_t i = 564; i < 592; i += 2) badAlternate[i] = 'x';
    auto with = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The id must be plain decimal text within 32 bits. The twelve digits of "000000000001" are
    // refused although their value is 1, since the longest number in range, "-2147483648", has
    // eleven characters. An id with no record behind it is a valid, empty selection.
    const struct {
        const char* what;
        Bytes data;
        bool ok;
    } cases[] = {
        {"empty", {}, false},
        {"one byte", {0x31}, false},
        {"no zero after the id", id(u"12", false), false},
        {"empty id", id(u"", true), false},
        {"letters", id(u"12a", true), false},
        {"a plus sign", id(u"+5", true), false},
        {"above 32 bits", id(u"2147483648", true), false},
        {"below 32 bits", id(u"-2147483649", true), false},
        {"long digits", id(u"000000000001", true), false},
        {"lowest", id(u"-2147483648", true), true},
        {"id only", id(u"3", true), true},
        {"record without a zero in its name", with(id(u"3", true), unterminated), false},
        {"record without a zero in its short name", with(id(u"3", true), badAlternate), false},
        {"record", with(id(u"3", true), goodRecord), true},
    };
    for (const auto& c : cases) {
        Ftp::FileList items;
        int32_t source = 99;
        EXPECT_EQ(ReadDragInfo(c.data.data(), c.data.size(), items, source), c.ok) << c.what;
        if (!c.ok) {
            // In the two bad record cases the id is well formed and the failure comes later. Even
            // then the caller must not be left with part of a list.
            EXPECT_TRUE(items.empty()) << c.what;
        }
    }
    // The count of a clipboard block that claims more than follows.
    const Bytes truncated = {10, 0, 0, 0, 1, 2, 3};
    const uint8_t* data = nullptr;
    size_t size = 0;
    // The count says 10 but three bytes follow. The next call passes only three bytes in all, too
    // few to hold the count itself.
    EXPECT_FALSE(ReadTransferGlobal(CDropFormat::UploadInfo, truncated.data(), truncated.size(), data, size));
    EXPECT_FALSE(ReadTransferGlobal(CDropFormat::UploadInfo, truncated.data(), 3, data, size));
    EXPECT_FALSE(ReadTransferGlobal(CDropFormat::Unknown, truncated.data(), truncated.size(), data, size));
    const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 1};
    // In 32-bit arithmetic 0xFFFFFFFF + 4 wraps to 3, which would seem to fit in these 5 bytes.
    // The count has to be compared in a way that cannot wrap.
    EXPECT_FALSE(ReadTransferGlobal(CDropFormat::UploadInfo, huge.data(), huge.size(), data, size));
    // As text the same seven bytes carry no count, so all of them are data.
    ASSERT_TRUE(ReadTransferGlobal(CDropFormat::Text, truncated.data(), truncated.size(), data, size));
    EXPECT_EQ(size, truncated.size());
    Ftp::FileList items;
    int32_t source = 0;
    EXPECT_FALSE(GetFilesFromClipboard(CDropFormat::Text, truncated.data(), truncated.size(), items, source));
}

// A path that does not fit a record fails the block; it is never cut.
TEST(TransferBlock, LongPathsAreRefusedNeverCut) {
    const std::u16string name = u"n";
    for (size_t length : {259u, 260u, 400u}) {
        // Two slashes and the one-letter name make up the 3 that is subtracted. A path of 259
        // units plus its zero just fills the 260 of the field; at 260 there is no room left for
        // the zero.
        const std::u16string folder = u"/" + std::u16string(length - 3, u'd') + u"/";
        ASSERT_EQ(folder.size() + name.size(), length);
        // WriteDragInfo appends, so the block starts with a marker byte. On failure the marker
        // must be all that is there, and on success the reader starts one byte after it.
        Bytes block = {0xEE};
        const bool ok = WriteDragInfo(5, TString(folder), {Entry(name, FILE_ATTRIBUTE_ARCHIVE)}, block);
        EXPECT_EQ(ok, length < 260) << length;
        if (!ok) {
            EXPECT_EQ(block, Bytes{0xEE}) << "nothing appended";
            continue;
        }
        Ftp::FileList items;
        int32_t id = 0;
        ASSERT_TRUE(ReadDragInfo(block.data() + 1, block.size() - 1, items, id));
        EXPECT_EQ(TString(items[0].cFileName).GetLength(), 259);
    }
    // A desktop file whose path is too long fails the drop.
    const std::string root = MakeTemp();
    // Each step adds 41 characters until the path has at least 300. The single folder names stay
    // short enough for the file system, so the file really exists and only the limit of the record
    // can make the drop fail.
    std::string deep = root;
    while (deep.size() < 300) deep += "/" + std::string(40, 'd');
    fs::create_directories(deep);
    Write(deep + "/f.txt", "x");
    const Bytes list = MakeUriList({TString::FromUtf8(deep + "/f.txt")});
    Ftp::FileList items;
    int32_t id = 7;
    EXPECT_FALSE(GetFilesFromClipboard(CDropFormat::UriList, list.data(), list.size(), items, id));
    EXPECT_TRUE(items.empty());
    fs::remove_all(root);
}

TEST(TransferBlock, UriListsCarryLocalFilesOnly) {
    // The separators stay as they are while the space, "%", "#", "?" and the two UTF-8 bytes of
    // the umlaut are escaped. Without the escapes "#" and "?" would end the path of the URI.
    const Bytes list = MakeUriList({TString::FromUtf8("/tmp/a b%.txt"), TString::FromUtf8("/tmp/\xC3\xBC/#?")});
    EXPECT_EQ(Text(list), "file:///tmp/a%20b%25.txt\r\nfile:///tmp/%C3%BC/%23%3F\r\n");
    std::vector<TString> paths;
    ASSERT_TRUE(ReadUriList(list.data(), list.size(), paths));
    EXPECT_EQ(paths, (std::vector<TString>{TString::FromUtf8("/tmp/a b%.txt"), TString::FromUtf8("/tmp/\xC3\xBC/#?")}));

    const struct {
        const char* text;
        std::vector<const char*> paths;  // empty with ok false: refused
        bool ok;
    } cases[] = {
        {"# a comment\r\nfile://localhost/srv/x\n\nFILE:///y\r\n", {"/srv/x", "/y"}, true},
        {"http://host/x\r\n", {}, false},
        {"file://otherhost/x\r\n", {}, false},
        {"file:relative\r\n", {}, false},
        {"file:///bad%zz\r\n", {}, false},
        {"file:///cut%4\r\n", {}, false},
        {"file:///nul%00\r\n", {}, false},
        {"file:///q?x=1\r\n", {}, false},
        {"file:///ok\r\nhttp://x/\r\n", {}, false},
        {"file:///%C3\r\n", {}, false},  // not UTF-8
    };
    for (const auto& c : cases) {
        const std::string_view text(c.text);
        std::vector<TString> got;
        EXPECT_EQ(ReadUriList(reinterpret_cast<const uint8_t*>(text.data()), text.size(), got), c.ok) << c.text;
        std::vector<TString> want;
        for (const char* p : c.paths) want.push_back(TString::FromUtf8(p));
        EXPECT_EQ(got, want) << c.text;
    }
    // Some senders end the list with a zero.
    const Bytes zero = {'f', 'i', 'l', 'e', ':', '/', '/', '/', 'z', 0};
    ASSERT_TRUE(ReadUriList(zero.data(), zero.size(), paths));
    EXPECT_EQ(paths, std::vector<TString>{TString(u"/z")});
}

// Files from the desktop become records with their full paths; a missing
// one fails the whole drop; a link is the link itself.
TEST(TransferBlock, DesktopFilesAreLookedUp) {
    const std::string root = MakeTemp();
    fs::create_directories(root + "/folder");
    Write(root + "/file.txt", "12345");
    fs::create_directory_symlink(root + "/folder", root + "/link");
    Ftp::FileList items;
    int32_t id = 9;
    Bytes list = MakeUriList({TString::FromUtf8(root + "/file.txt"), TString::FromUtf8(root + "/folder/"),
                              TString::FromUtf8(root + "/link")});
    // The id changes from 9 to 0, since desktop files have no source connection. The slash after
    // the folder is gone from its record, and the link is marked as a reparse point without the
    // directory flag, so a later copy does not walk into it.
    ASSERT_TRUE(GetFilesFromClipboard(CDropFormat::UriList, list.data(), list.size(), items, id));
    EXPECT_EQ(id, 0);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(TString(items[0].cFileName), TString::FromUtf8(root + "/file.txt"));
    EXPECT_EQ(items[0].nFileSizeLow, 5u);
    EXPECT_FALSE(items[0].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(TString(items[1].cFileName), TString::FromUtf8(root + "/folder"));
    EXPECT_TRUE(items[1].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(items[2].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(items[2].dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);

    list = MakeUriList({TString::FromUtf8(root + "/file.txt"), TString::FromUtf8(root + "/gone.txt")});
    EXPECT_FALSE(GetFilesFromClipboard(CDropFormat::UriList, list.data(), list.size(), items, id));
    // The list still held three records from the call before. A failed lookup has to clear them,
    // even though the first file of this list exists.
    EXPECT_TRUE(items.empty());
    list.clear();
    EXPECT_TRUE(GetFilesFromClipboard(CDropFormat::UriList, list.data(), list.size(), items, id));
    EXPECT_TRUE(items.empty());
    fs::remove_all(root);
}

TEST(TransferBlock, DropEffectFromKeys) {
    constexpr uint32_t C = kDropEffectCopy, M = kDropEffectMove, L = kDropEffectLink, N = kDropEffectNone;
    // With no key a move is preferred, then a copy; a link is never chosen. Control allows only a
    // copy and Shift only a move, with no fallback, and both together give nothing.
    const struct {
        bool accepted, control, shift;
        uint32_t allowed, effect;
    } cases[] = {
        {true, false, false, C | M | L, M}, {true, false, false, C | L, C}, {true, false, false, L, N},
        {true, true, false, C | M | L, C},  {true, true, false, M, N},      {true, false, true, C | M | L, M},
        {true, false, true, C, N},          {true, true, true, C | M | L, N}, {false, false, false, C | M | L, N},
        {false, true, false, C, N},
    };
    for (const auto& c : cases) {
        // The argument works both ways: it brings in the set of allowed effects and takes back the
        // chosen one. The return value tells whether any was chosen.
        uint32_t effect = c.allowed;
        EXPECT_EQ(ChooseDropEffect(c.accepted, c.control, c.shift, effect), c.effect != N)
            << c.accepted << c.control << c.shift << " " << c.allowed;
        EXPECT_EQ(effect, c.effect) << c.accepted << c.control << c.shift << " " << c.allowed;
    }
}

TEST(TransferBlock, DropRules) {
    auto own = [](bool thisRemote, bool sourceRemote, bool sourceIsThis) {
        CDropQuery q;
        q.ownFormat = true;
        q.thisRemote = thisRemote;
        q.sourceRemote = sourceRemote;
        q.sourceIsThis = sourceIsThis;
        return q;
    };
    auto onCell = [](CDropQuery q, bool item, bool folder, bool selected = false, bool testOnly = false) {
        q.hasCell = true;
        q.cellHasItem = item;
        q.cellIsFolder = folder;
        q.rowSelected = selected;
        q.testOnly = testOnly;
        return q;
    };
    CDropQuery desktop;
    CDropQuery unknownSource = own(false, true, false);
    // The same query with its source present is accepted as "remote onto local space", so the
    // missing source alone accounts for the refusal.
    unknownSource.sourceFound = false;
    using H = CDropHighlight;
    // Only a folder that is not selected gets the focus, and a file clears it. Space, an empty
    // row, a selected row and a mere question leave it alone. A mere question is also accepted
    // where the real drop is refused: own selection onto own file shows both answers.
    const struct {
        const char* what;
        CDropQuery query;
        bool accept;
        H highlight;
    } cases[] = {
        {"remote onto remote", onCell(own(true, true, false), true, true), false, H::Leave},
        {"remote onto itself", own(true, true, true), false, H::Leave},
        {"source gone", onCell(unknownSource, true, true), false, H::Leave},
        {"remote onto local space", own(false, true, false), true, H::Leave},
        {"own selection onto own space", own(false, false, true), false, H::Leave},
        {"own selection onto an empty row", onCell(own(false, false, true), false, false), true, H::Leave},
        {"own selection onto own file", onCell(own(false, false, true), true, false), false, H::ClearFocus},
        {"own selection onto own folder", onCell(own(false, false, true), true, true), true, H::FocusRow},
        {"onto a selected folder", onCell(own(false, true, false), true, true, true), true, H::Leave},
        {"only asked", onCell(own(false, false, true), true, false, false, true), true, H::Leave},
        {"local onto a remote file", onCell(own(true, false, false), true, false), true, H::ClearFocus},
        {"desktop onto a remote file", onCell(desktop, true, false), true, H::ClearFocus},
        {"desktop onto space", desktop, true, H::Leave},
    };
    for (const auto& c : cases) {
        const CDropAnswer a = DecideDrop(c.query);
        EXPECT_EQ(a.accept, c.accept) << c.what;
        EXPECT_EQ(a.highlight, c.highlight) << c.what;
    }
    // With no first argument the target is the current folder, plus the folder under the cursor if
    // there is one. A first argument wins over both and is normalised: "/a//b/../c" loses the
    // double slash and "b/..", and gains a slash at its end.
    EXPECT_EQ(DropTargetFolder(TString(), TString(u"/pub/"), TString()), TString(u"/pub/"));
    EXPECT_EQ(DropTargetFolder(TString(), TString(u"/pub/"), TString(u"Sub")), TString(u"/pub/Sub/"));
    EXPECT_EQ(DropTargetFolder(TString(u"/a//b/../c"), TString(u"/pub/"), TString()), TString(u"/a/c/"));
}

// Local files onto the local pane: folders recursively, links as links,
// content and times kept; an existing file is never overwritten; a folder
// never goes into itself.
TEST(TransferBlock, LocalCopyNeverOverwritesNorFollowsLinks) {
    const std::string root = MakeTemp();
    fs::create_directories(root + "/src/tree/deep");
    fs::create_directories(root + "/outside");
    fs::create_directories(root + "/target");
    Write(root + "/src/one.txt", "one");
    // A copy that stopped after a first chunk of 64 KiB would lose most of these 200000 bytes.
    Write(root + "/src/tree/deep/two.bin", std::string(200000, 'z'));
    Write(root + "/outside/secret.txt", "s");
    // The link leads out of the copied tree. Following it would put a real folder with the outside
    // file into the target.
    fs::create_directory_symlink(root + "/outside", root + "/src/tree/out");
    // Two days back, the time cannot be mistaken for the moment of the copy.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(root + "/src/one.txt", when);
    const TString target = TString::FromUtf8(root + "/target/");
    TString error;
    ASSERT_TRUE(ShellCopyFiles({TString::FromUtf8(root + "/src/one.txt"), TString::FromUtf8(root + "/src/tree")},
                               target, error))
        << error.ToNarrow();
    EXPECT_EQ(Read(root + "/target/one.txt"), "one");
    EXPECT_EQ(Read(root + "/target/tree/deep/two.bin"), std::string(200000, 'z'));
    EXPECT_TRUE(fs::is_symlink(root + "/target/tree/out"));
    EXPECT_EQ(fs::read_symlink(root + "/target/tree/out"), fs::path(root + "/outside"));
    EXPECT_EQ(fs::last_write_time(root + "/target/one.txt"), when);

    // The new content has the same length as the old, so only comparing the bytes shows that the
    // target was left alone.
    Write(root + "/src/one.txt", "new");
    EXPECT_FALSE(ShellCopyFiles({TString::FromUtf8(root + "/src/one.txt")}, target, error));
    EXPECT_NE(error.ToNarrow().find("one.txt"), std::string::npos) << error.ToNarrow();
    EXPECT_EQ(Read(root + "/target/one.txt"), "one");

    // Copying a folder into its own subfolder would keep finding the copy it is making. The
    // refusal has to come before anything is created, as the next check shows.
    EXPECT_FALSE(ShellCopyFiles({TString::FromUtf8(root + "/src/tree")}, TString::FromUtf8(root + "/src/tree/deep/"),
                                error));
    EXPECT_FALSE(fs::exists(root + "/src/tree/deep/tree"));
    EXPECT_FALSE(ShellCopyFiles({TString::FromUtf8(root + "/src/one.txt")}, TString::FromUtf8(root + "/missing/"),
                                error));
    fs::remove_all(root);
}
