/*
 * Checks the string classes and their conversions between UTF-8, UTF-16, UCS-4, ASCII and Windows
 * code pages. Three tables feed parameterised tests in which an empty expected text stands for
 * input that cannot be converted. Single tests then cover replacement characters, lead and trail
 * bytes, byte order marks, wiping and small helpers. The last ones deal with NoCrtString, whose
 * searches differ from std::string in places and which keeps a failure mark in af_.
 */
#include <gtest/gtest.h>

#include "runtime/NoCrtString.h"
#include "runtime/StringExt.h"

namespace {

// Takes int because a braced list of char would reject values such as 0xC3 where char is signed.
// The length comes from the count, so zero bytes are kept.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// UTF-8 -> UTF-16 and UCS-4, strictly: anything malformed gives empty text.
struct Utf8Case {
    // Becomes part of the generated test name, so it has to be unique in its table and made of
    // letters, digits and underscores.
    const char* name;
    std::string utf8;
    std::u16string utf16;
    std::u32string ucs4;
};

class RuntimeUtf8Decode : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(RuntimeUtf8Decode, ToUtf16AndUcs4) {
    const Utf8Case& c = GetParam();
    utf8string src(c.utf8);
    // Starts with old text so that a failed conversion which leaves its output alone is noticed.
    ucs2string wide(u"stale");
    ucs2string::FromUtf8(src, wide);
    EXPECT_EQ(std::u16string(wide), c.utf16);
    ucs4string u4(U"stale");
    utf8string::ToUcs4(src, u4);
    EXPECT_EQ(std::u32string(u4), c.ucs4);
    // Only empty input may be valid and still give empty text; otherwise an empty expectation
    // marks malformed bytes.
    EXPECT_EQ(src.IsValid(), c.utf8.empty() || !c.ucs4.empty());
}

// One bad sequence rejects the whole input, so "pending_at_end" loses its good "A" too. ED A0 BD
// would decode to the surrogate U+D83D, F4 90 80 80 to U+110000, just past the last code point,
// and E0 80 AF is an overlong form of "/". A leading byte order mark is kept as a character.
INSTANTIATE_TEST_SUITE_P(
    Table, RuntimeUtf8Decode,
    ::testing::Values(Utf8Case{"ascii", "Az", u"Az", U"Az"},
                      Utf8Case{"latin", Bytes({0xC3, 0xA9}), u"\u00E9", U"\u00E9"},
                      Utf8Case{"astral", Bytes({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600", U"\U0001F600"},
                      Utf8Case{"bom_kept", Bytes({0xEF, 0xBB, 0xBF, 0x41}), u"\uFEFFA", U"\uFEFFA"},
                      Utf8Case{"truncated", Bytes({0xC3}), u"", U""},
                      Utf8Case{"pending_at_end", Bytes({0x41, 0xC3}), u"", U""},
                      Utf8Case{"lone_continuation", Bytes({0x80}), u"", U""},
                      Utf8Case{"overlong_nul", Bytes({0xC0, 0x80}), u"", U""},
                      Utf8Case{"overlong_slash", Bytes({0xE0, 0x80, 0xAF}), u"", U""},
                      Utf8Case{"surrogate", Bytes({0xED, 0xA0, 0xBD}), u"", U""},
                      Utf8Case{"beyond_10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), u"", U""},
                      Utf8Case{"five_bytes", Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), u"", U""},
                      Utf8Case{"fe_ff", Bytes({0xFE, 0xFF}), u"", U""}),
    [](const auto& info) { return info.param.name; });

struct Utf16Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;  // empty: not convertible
};

class RuntimeUtf16Encode : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(RuntimeUtf16Encode, ToUtf8) {
    const Utf16Case& c = GetParam();
    utf8string out("stale");
    utf8string::FromUcs2(ucs2string(c.utf16), out);
    EXPECT_EQ(std::string(out), c.utf8);
}

// The pair D83D DE00 has to be joined before encoding: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
// four bytes in UTF-8. A lone half empties the whole result, including the valid letter beside it.
INSTANTIATE_TEST_SUITE_P(Table, RuntimeUtf16Encode,
                         ::testing::Values(Utf16Case{"latin", u"\u00E9", Bytes({0xC3, 0xA9})},
                                           Utf16Case{"pair_combined", u"\xD83D\xDE00",
                                                     Bytes({0xF0, 0x9F, 0x98, 0x80})},
                                           Utf16Case{"lone_high", u"a\xD83D", ""},
                                           Utf16Case{"lone_low", u"\xDE00z", ""},
                                           Utf16Case{"empty", u"", ""}),
                         [](const auto& info) { return info.param.name; });

TEST(RuntimeUcs4, EncodingLimitsAndNarrowing) {
    utf8string out;
    ucs4string::ToUtf8(ucs4string(U"\U0010FFFF"), out);
    EXPECT_EQ(std::string(out), Bytes({0xF4, 0x8F, 0xBF, 0xBF}));
    ucs4string big;
    // Pushed as a number because a string literal cannot hold a value beyond U+10FFFF.
    big.push_back(0x7FFFFFFF);
    out = "stale";
    ucs4string::ToUtf8(big, out);
    EXPECT_TRUE(out.empty());

    ucs2string w;
    ucs4string::ToUcs2(ucs4string(U"x\U0001F600"), w);
    EXPECT_EQ(std::u16string(w), u"x\xD83D\xDE00");
    ucs4string back;
    ucs2string::ToUcs4(w, back);
    EXPECT_EQ(std::u32string(back), U"x\U0001F600");
}

TEST(RuntimeAscii, ReplacementAndValidity) {
    ascstring a;
    // Replacement works per character, not per byte: C3 A9 turns into one "?", so four bytes give
    // three.
    utf8string::ToAscii(utf8string(Bytes({0x41, 0xC3, 0xA9, 0x42})), a);
    EXPECT_EQ(std::string(a), "A?B");
    // The byte order mark is not skipped but replaced like any other character outside ASCII.
    utf8string::ToAscii(utf8string(Bytes({0xEF, 0xBB, 0xBF, 0x41})), a, "#");
    EXPECT_EQ(std::string(a), "#A");
    ascstring::FromUcs2(ucs2string(u"h\u00E9"), a);
    EXPECT_EQ(std::string(a), "h?");
    EXPECT_FALSE(ascstring(Bytes({0x41, 0x80})).IsValid());
    ucs2string w(u"stale");
    // In this direction nothing is replaced; one byte above 0x7F empties the result.
    ucs2string::FromAscii(ascstring(Bytes({0x41, 0x80})), w);
    EXPECT_TRUE(w.empty());
}

// Code pages through iconv; unconvertible input gives an empty result.
struct CodePageCase {
    const char* name;
    uint32_t cp;
    std::string bytes;
    std::u16string text;
};

class RuntimeCodePages : public ::testing::TestWithParam<CodePageCase> {};

TEST_P(RuntimeCodePages, RoundTrip) {
    const CodePageCase& c = GetParam();
    ucs2string w(u"stale");
    ConvertFromCodePage(c.bytes.data(), c.bytes.size(), w, c.cp);
    EXPECT_EQ(std::u16string(w), c.text);
    // An empty text marks bytes that have no counterpart, so there is nothing to convert back.
    if (!c.text.empty()) {
        std::string back;
        ConvertToCodePage(w, back, c.cp);
        EXPECT_EQ(back, c.bytes);
    }
}

// Covers a byte the page leaves undefined (0x81 in 1252) and a double-byte character cut after its
// lead byte (0x82 in 932). A page number nobody knows gives empty text just like bad input, so the
// result alone does not tell the two apart.
INSTANTIATE_TEST_SUITE_P(
    Table, RuntimeCodePages,
    ::testing::Values(CodePageCase{"cp1252_euro", 1252, Bytes({0x41, 0x80}), u"A\u20AC"},
                      CodePageCase{"cp1252_undefined", 1252, Bytes({0x81}), u""},
                      CodePageCase{"ascii_high_bit", 65502, Bytes({0x41, 0x80}), u""},
                      CodePageCase{"utf8", 65001, Bytes({0xC3, 0xA9}), u"\u00E9"},
                      CodePageCase{"utf8_invalid", 65001, Bytes({0xC3}), u""},
                      CodePageCase{"cp932_hiragana", 932, Bytes({0x82, 0xA0, 0x41}), u"\u3042A"},
                      CodePageCase{"cp932_cut_pair", 932, Bytes({0x82}), u""},
                      CodePageCase{"cp936", 936, Bytes({0xC4, 0xE3}), u"\u4F60"},
                      CodePageCase{"cp949", 949, Bytes({0xB0, 0xA1}), u"\uAC00"},
                      CodePageCase{"cp950", 950, Bytes({0xA4, 0x40}), u"\u4E00"},
                      CodePageCase{"unknown_cp", 4242, Bytes({0x41}), u""}),
    [](const auto& info) { return info.param.name; });

TEST(RuntimeCodePages, MissingCharacterBecomesDefault) {
    dbcsstring d(1252);
    // The character does not exist in page 1252; going to a code page this is replaced, by "?"
    // unless the caller names another text, and does not empty the result.
    dbcsstring::FromUcs2(ucs2string(u"a\u4F60b"), d);
    EXPECT_EQ(std::string(d), "a?b");
    dbcsstring::FromUcs2(ucs2string(u"a\u4F60b"), d, "_");
    EXPECT_EQ(std::string(d), "a_b");
    // UTF-8 holds every character: no default character is used.
    std::string u;
    ConvertToCodePage(ucs2string(u"\u4F60"), u, 65001);
    EXPECT_EQ(u, Bytes({0xE4, 0xBD, 0xA0}));
    datavect<unsigned char> v;
    // This form returns an error number, 0 for success, and stores no terminator: "hi" takes
    // exactly two bytes.
    EXPECT_EQ(ConvertToCodePage(ucs2string(u"hi"), v, 1252), 0u);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], 'h');
}

// 82 A0 is one character in page 932, so the three bytes count as two characters. Trail queries
// depend on the position: index 0 announces one trail byte, index 1 is that byte, index 2 is a
// plain letter.
TEST(RuntimeDbcs, LeadBytesAndScanning) {
    dbcsstring d(932, Bytes({0x82, 0xA0, 0x41}));
    EXPECT_EQ(d.CharCount(), 2u);
    EXPECT_TRUE(d.IsTrail(size_t(1)));
    EXPECT_EQ(d.TrailCount(size_t(0)), 1);
    EXPECT_EQ(d.TrailCount(size_t(1)), 0);
    EXPECT_FALSE(d.IsTrail(size_t(2)));
    // A lead byte at the end with no partner makes the whole text invalid, and the count is 0
    // rather than the one character before it.
    dbcsstring cut(932, Bytes({0x82, 0xA0, 0x82}));
    EXPECT_EQ(cut.CharCount(), 0u);
    EXPECT_FALSE(cut.IsValid());
    // The copy must take the code page along, since the lead byte set depends on it: 0x82 starts a
    // pair in 932 but not in 1252.
    dbcsstring copy(d);
    EXPECT_EQ(copy.GetCodePage(), 932u);
    EXPECT_TRUE(copy.IsLeadByte(0x82));
    EXPECT_FALSE(dbcsstring(1252).IsLeadByte(0x82));
    EXPECT_TRUE(dbcsstring(4242).LeadBytes().empty());
}

TEST(RuntimeStringClasses, ByteOrderMarksAndCounts) {
    EXPECT_TRUE(ucs2string(u"\uFEFFab").HasBom());
    // The mark is not counted, so three units give two characters.
    EXPECT_EQ(ucs2string(u"\uFEFFab").CharCount(), 2u);
    EXPECT_FALSE(ucs2string(u"\u00FFab").HasBom());
    EXPECT_TRUE(utf8string().IsValid());
    // Text made of nothing but a byte order mark counts as invalid, whereas empty text is valid.
    EXPECT_FALSE(utf8string(Bytes({0xEF, 0xBB, 0xBF})).IsValid());
    EXPECT_EQ(utf8string(Bytes({0xEF, 0xBB, 0xBF, 0xC3, 0xA9, 0x41})).CharCount(), 2u);
    // The answer comes from the lead byte alone: E2 announces two trail bytes even though none
    // follow, so callers have to compare it with the length themselves.
    EXPECT_EQ(utf8string(Bytes({0xE2})).TrailCount(size_t(0)), 2);
    EXPECT_TRUE(utf8string(Bytes({0x80})).IsTrail(size_t(0)));
    // Goes through a base reference to show that the derived class still supplies the page number.
    const basic_string_ext<char>& base = utf8string("x");
    EXPECT_EQ(base.GetCodePage(), 65001u);
    EXPECT_EQ(ascstring("x").GetCodePage(), 65502u);
    EXPECT_EQ(ucs4string().GetCodePage(), 65501u);
}

TEST(RuntimeStringClasses, WideTextFromUtf32) {
    // Where wchar_t has 32 bits the character is one unit, which has to become a surrogate pair in
    // UTF-16 and be joined again on the way back.
    EXPECT_EQ(std::u16string(ucs2string(L"a\U0001F600")), u"a\xD83D\xDE00");
    EXPECT_EQ(ucs2string(u"a\xD83D\xDE00").ToStdWString(), L"a\U0001F600");
}

TEST(RuntimeWiping, WipeGuardAndWipedAppend) {
    ucs2string s(u"hello");
    // Overwrites the characters with zeros in place and keeps the length, so a wiped string is not
    // an empty one.
    s.Wipe();
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(s, ucs2string(std::u16string(5, u'\0')));
    ucs2string local(u"secret");
    {
        // Wipes when it goes out of scope. It holds a pointer, so the string must be declared
        // outside and outlive it.
        AutoCleanString<ucs2string> guard(&local);
    }
    EXPECT_EQ(local.size(), 6u);
    EXPECT_EQ(local.find_first_not_of(u'\0'), ucs2string::npos);

    ucs2string dst(u"abc");
    ucs2string::AppendWiped(dst, ucs2string(u"def"));
    EXPECT_EQ(dst, ucs2string(u"abcdef"));
    // Source and target are the same object here, so the range has to be copied out before the old
    // text is wiped. The numbers are begin and end, not begin and count: 1 to 4 of "abcdef" is
    // "bcd".
    ucs2string::AssignRangeWiped(dst, dst, 1, 4);
    EXPECT_EQ(dst, ucs2string(u"bcd"));
}

// Quotes are added only when needed, here for a space or an inner quote, which also gets a
// backslash. An empty argument stays empty instead of becoming a pair of quotes.
TEST(RuntimeHelpers, QuoteAndParentPath) {
    EXPECT_EQ(QuoteArgument(ucs2string(u"a b")), ucs2string(u"\"a b\""));
    EXPECT_EQ(QuoteArgument(ucs2string(u"a\"b")), ucs2string(u"\"a\\\"b\""));
    EXPECT_EQ(QuoteArgument(ucs2string(u"ab")), ucs2string(u"ab"));
    EXPECT_TRUE(QuoteArgument(ucs2string()).empty());
    EXPECT_EQ(ParentPath(ucs2string(u"/a/b")), ucs2string(u"/a"));
    // The parent of a top-level entry is the root itself, not empty text; empty is kept for names
    // without a separator.
    EXPECT_EQ(ParentPath(ucs2string(u"/a")), ucs2string(u"/"));
    EXPECT_TRUE(ParentPath(ucs2string(u"name")).empty());
}

TEST(RuntimeHelpers, SwapUnitBytes) {
    // 0x4100 is "A" with its bytes exchanged. Swapping works in place, so two swaps restore the
    // text.
    std::u16string be = {0x4100, 0x4200};
    SwapUnitBytes(be);
    EXPECT_EQ(be, u"AB");
    SwapUnitBytes(be);
    SwapUnitBytes(be);
    EXPECT_EQ(be, u"AB");
}

TEST(RuntimeNoCrtStringOps, SearchesAndCompare) {
    NoCrtString<char> abc("abc");
    EXPECT_EQ(abc.RFind("a"), 0u);
    // The position is an exclusive end for the match: "c" at index 2 is not found with 2, where
    // std::string::rfind would return 2.
    EXPECT_EQ(abc.RFind("c", 2), NoCrtString<char>::npos);
    EXPECT_EQ(abc.Find('c', 3), NoCrtString<char>::npos);
    // An empty search text is found at the start position itself.
    EXPECT_EQ(abc.Find("", 1), 1u);
    EXPECT_EQ(abc.Compare("abd"), -1);
    // When one text is the beginning of the other, the longer one is greater.
    EXPECT_EQ(abc.Compare("ab"), 1);
    EXPECT_EQ(abc.FindFirstNotOf("ab"), 2u);
    EXPECT_EQ(abc.FindLastOf("ab"), 1u);
    // Memory order: U+0100 (00 01) is below U+00FF (FF 00).
    EXPECT_LT(NoCrtString<char16_t>(u"\u0100").Compare(u"\u00FF"), 0);
}

TEST(RuntimeNoCrtStringOps, InsertEraseAndFailure) {
    NoCrtString<char> s("ab");
    NoCrtString<char> xyz("xyz");
    // Inserts "xyz" from index 1 to its end, that is "yz", in front of "ab".
    s.Insert(0, xyz, 1, NoCrtString<char>::npos);
    EXPECT_STREQ(s.CStr(), "yzab");
    // The second number is a count: two characters from index 1 leave "yb", while an end of 2
    // would leave "yab".
    s.Erase(1u, 2u);
    EXPECT_STREQ(s.CStr(), "yb");
    s.PopBack();
    EXPECT_STREQ(s.CStr(), "y");
    // Appending a string to itself must survive a growth that replaces the buffer being read.
    s.Append(s);
    EXPECT_STREQ(s.CStr(), "yy");
    s.af_ = 64;  // as after a failed allocation
    // A copy of a failed string is failed as well, with the same code, so an error cannot vanish
    // along the way.
    NoCrtString<char> copy(s, 0, NoCrtString<char>::npos);
    EXPECT_EQ(copy.Failed(), 64u);
    // Clearing resets the failure, and the string accepts text again.
    s.Clear();
    s.Append("ok");
    EXPECT_STREQ(s.CStr(), "ok");
}

}  // namespace
