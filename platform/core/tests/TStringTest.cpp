/*
 * Pins down how TString stores, searches, edits and converts text. It holds UTF-16 units and ends
 * at the first NUL, whatever length it was built from. Positions and lengths count units, so a
 * character outside the basic plane counts as two. Conversions are strict: malformed input gives
 * an empty text instead of a partial one. Scans and conversions are run at lengths around
 * multiples of eight, where a block step hands over to the rest.
 */
#include "platform/core/TString.h"

#include <gtest/gtest.h>

#include <map>

using plib::TString;

TEST(CoreTString, EmptyAndBuffer) {
    TString s;
    EXPECT_EQ(s.GetLength(), 0);
    // Even an empty text has a buffer to read, holding just the terminator.
    EXPECT_EQ(s.GetBuffer()[0], u'\0');
    EXPECT_EQ(s, TString(L""));
}

TEST(CoreTString, SearchEdges) {
    EXPECT_EQ(TString(u"abc").Find(u"x", 100), -1);
    // A start past the end is moved back to the end, where an empty text is found: position 3. A
    // non-empty one finds nothing there.
    EXPECT_EQ(TString(u"abc").Find(u"", 100), 3);
    EXPECT_EQ(TString(u"sftp").FindNoCase(u"FTP"), 1);
    // Case is ignored for ASCII letters only, so these two letters stay different.
    EXPECT_EQ(TString(u"\u00e4").FindNoCase(u"\u00c4"), -1);
    EXPECT_EQ(TString(u"a/b/c").ReverseFindChar(u'/'), 3);
    EXPECT_EQ(TString(u"abab").ReverseFind(u"ab"), 2);
}

TEST(CoreTString, MidEraseTrim) {
    // A count of -1 means up to the end, and a start past the end gives an empty text instead of
    // failing.
    EXPECT_EQ(TString(u"abcdef").Mid(2, -1), TString(u"cdef"));
    EXPECT_EQ(TString(u"abcdef").Mid(10, 2), TString());
    TString e(u"abc");
    // The count is cut to what is left, here two units.
    e.Erase(1, 100);
    EXPECT_EQ(e, TString(u"a"));
    EXPECT_EQ(TString(u"  \r\n").Trim(plib::kWhitespace), TString());
    EXPECT_EQ(TString(u"\tPASS x \r\n").Trim(plib::kWhitespace), TString(u"PASS x"));
}

TEST(CoreTString, Split) {
    // Leading and doubled separators give empty fields, but a trailing one does not add a field,
    // and an empty text has none at all.
    struct Case { const char16_t* text; std::vector<std::u16string> fields; };
    const Case cases[] = {
        {u"", {}}, {u"a", {u"a"}}, {u"a,,b", {u"a", u"", u"b"}}, {u"a,b,", {u"a", u"b"}}, {u",a", {u"", u"a"}},
    };
    for (const auto& c : cases) {
        auto parts = TString(c.text).Split(u",");
        ASSERT_EQ(parts.size(), c.fields.size()) << TString(c.text);
        for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].ToU16(), c.fields[i]);
    }
    // An empty separator must not loop forever.
    EXPECT_EQ(TString(u"abc").Split(u"").size(), 1u);
}

TEST(CoreTString, Replace) {
    TString s(u"aba");
    // Inserted text is not searched again; otherwise replacing a with aa would never finish.
    EXPECT_TRUE(s.Replace(u"a", u"aa"));
    EXPECT_EQ(s, TString(u"aabaa"));
    EXPECT_FALSE(s.Replace(u"z", u"y"));
    EXPECT_EQ(s, TString(u"aabaa"));
    EXPECT_FALSE(s.Replace(u"", u"y"));
    TString c(u"a");
    // The pairs work one after another on the whole text: a becomes b by the first pair, and that
    // b becomes c by the second.
    c.ReplaceChars(u"ab", u"bc");
    EXPECT_EQ(c, TString(u"c"));
    TString f(u"xaxa");
    // The search starts at 2 and finds the a at 3. The result is the place just after the inserted
    // text, 3 + 2 = 5, from which a caller can go on.
    EXPECT_EQ(f.ReplaceFirst(u"a", u"bb", 2), 5);
    EXPECT_EQ(f, TString(u"xaxbb"));
}

TEST(CoreTString, Numbers) {
    // The argument is the fallback when no number can be read at the start. Leading blanks are
    // skipped and reading stops at the first other character, so trailing letters do no harm.
    EXPECT_EQ(TString().ToInt(7), 7);
    EXPECT_EQ(TString(u"  -42x").ToInt(7), -42);
    EXPECT_EQ(TString(u"x1").ToInt(7), 7);
    EXPECT_EQ(TString(u"12abc").ToInt(7), 12);
    // A real zero has to be told apart from the fallback of 5.
    EXPECT_EQ(TString(u"0").ToInt64(5), 0);
    EXPECT_EQ(TString(u"abc").ToInt64(5), 5);
    // Too large for 32 bits, so this fails if the value passes through an int on the way.
    EXPECT_EQ(TString(u"-9000000000").ToInt64(5), -9000000000LL);
    EXPECT_EQ(TString::FromInt(-120), TString(u"-120"));
    EXPECT_FLOAT_EQ(TString(u"1.5").ToFloat(0), 1.5f);
}

TEST(CoreTString, OrderingAndCase) {
    // Order goes by unit value and not by alphabet: Z is 0x5A and a is 0x61.
    EXPECT_LT(TString(u"Z"), TString(u"a"));
    EXPECT_LT(TString(u"ab"), TString(u"abc"));
    EXPECT_EQ(TString(u"a\u00e4z").MakeUpper(), TString(u"A\u00e4Z"));
    EXPECT_TRUE(TString(u"Bob").EqualsNoCase(u"bOB"));
}

TEST(CoreTString, ExtractAndEscape) {
    EXPECT_EQ(plib::ExtractBetween(u"key=[v]", u"[", u"]"), TString(u"v"));
    EXPECT_EQ(plib::ExtractBetween(u"key=v", u"[", u"]"), TString());
    // A missing end mark takes the rest of the text, while a missing start mark gives an empty
    // one.
    EXPECT_EQ(plib::ExtractBetween(u"key=[v", u"[", u"]"), TString(u"v"));
    EXPECT_EQ(TString(u"<&'\"").XmlEscape(), TString(u"&lt;&amp;&apos;&quot;"));
    EXPECT_EQ(TString(u"a b/c?#%").UrlEscape(), TString(u"a%20b%2Fc%3F%23%25"));
    // Escaping works on the UTF-8 bytes, so one letter outside ASCII gives two escapes.
    EXPECT_EQ(TString(u"\u00e4").UrlEscape(), TString(u"%C3%A4"));
}

// UTF-8 / UTF-16 / UTF-32 round trips, and strict rejection of malformed input.
TEST(CoreTString, Conversions) {
    struct Case { std::string utf8; bool valid; std::u16string utf16; };
    const Case cases[] = {
        {"abc", true, u"abc"},
        {"\xC3\xA4", true, u"\u00e4"},
        {"\xE2\x82\xAC", true, u"\u20ac"},
        {"\xF0\x9F\x98\x80", true, u"\U0001F600"},   // surrogate pair
        {"\xC0\xAF", false, u""},                     // overlong '/'
        {"\xE0\x80\xAF", false, u""},                 // overlong
        {"\xED\xA0\x80", false, u""},                 // encoded surrogate
        {"\xF8\x88\x80\x80\x80", false, u""},         // five-byte form
        {"\xC3", false, u""},                         // truncated
        {"\xF4\x90\x80\x80", false, u""},             // above U+10FFFF
    };
    for (const auto& c : cases) {
        TString s(c.utf8);
        EXPECT_EQ(s.ToU16(), c.utf16) << c.utf8;
        if (c.valid) {
            EXPECT_EQ(s.ToNarrow(), c.utf8);
            // A wchar_t holds a whole character on Linux, so the surrogate pair has to be joined
            // on the way out and split again on the way back.
            EXPECT_EQ(TString(s.ToStdWString()), s);
        }
    }
    EXPECT_EQ(TString(L"\U0001F600").GetLength(), 2);
    // Half a surrogate pair has no UTF-8 form, so the whole result is empty.
    std::u16string lone(1, char16_t(0xD800));
    EXPECT_EQ(TString(lone).ToNarrow(), "");
    int32_t used = 0;
    EXPECT_EQ(TString::FromMultiByte("ab\0cd", 5, &used), TString(u"ab"));
    // Reading stops at the NUL, which is not counted, although five bytes were offered.
    EXPECT_EQ(used, 2);
    EXPECT_EQ(TString::FromMultiByte("", 0, &used), TString());
    EXPECT_EQ(used, 1);
}

TEST(CoreTString, VectorConstructors) {
    std::vector<char> bytes{'h', 'i', '\0', 'x'};
    EXPECT_EQ(TString(bytes), TString(u"hi"));
    // There is no terminator in this vector, so its size has to bound the read; the one above ends
    // early at its NUL.
    std::vector<wchar_t> wide{L'o', L'k'};
    EXPECT_EQ(TString(wide), TString(u"ok"));
}

TEST(CoreTString, OtherAnsiCodePage) {
    plib::SetAnsiCodePage("ISO-8859-1");
    EXPECT_EQ(TString("\xE4").ToU16(), u"\u00e4");
    EXPECT_EQ(TString(u"\u00e4").ToAnsi(), "\xE4");
    // The code page is shared by the whole process, so it has to be put back or later conversions
    // would use the wrong one.
    plib::SetAnsiCodePage(nullptr);
    EXPECT_EQ(TString(u"\u00e4").ToAnsi(), "\xC3\xA4");
}

TEST(CoreTString, BytesInACodePage) {
    struct Case { const char* bytes; int32_t len; uint32_t cp; std::u16string text; };
    const Case cases[] = {
        {"\xC3\xA4x", 3, 0, u"\u00e4x"},      // ANSI is UTF-8 here
        {"\xC3\xA4x", 2, 65001, u"\u00e4"},   // length counts
        {"\xE4", 1, 1252, u"\u00e4"},
        {"\x80", 1, 1252, u"\u20ac"},
        {"\xC3", 1, 65001, u""},              // invalid
        {"", 0, 0, u""},
        {"zero", -1, 65001, u"zero"},         // -1: zero-terminated
    };
    for (const auto& c : cases) EXPECT_EQ(TString(c.bytes, c.len, c.cp).ToU16(), c.text) << c.bytes;
    int32_t used = 0;
    EXPECT_EQ(TString::FromMultiByte("abc", -1, &used), TString(u"abc"));
    EXPECT_EQ(used, 3);
}

TEST(CoreTString, TextEndsAtFirstNulAtAnyPosition) {
    // Lengths around the eight-unit steps of the scan, with the NUL at each
    // place, and long ASCII runs between other characters when converted.
    for (size_t length = 0; length <= 33; ++length) {
        // When nul equals length no NUL is written, which covers the full text as well.
        for (size_t nul = 0; nul <= length; ++nul) {
            std::u16string text(length, u'a');
            for (size_t i = 0; i < length; ++i) text[i] = static_cast<char16_t>(u'a' + i % 26);
            if (nul < length) text[nul] = u'\0';
            const TString s(text);
            const std::u16string expected = text.substr(0, nul);
            EXPECT_EQ(s, TString(expected)) << length << " " << nul;
            EXPECT_EQ(s.ToNarrow(), std::string(expected.begin(), expected.end())) << length << " " << nul;
            // One unit more must order after the shorter text and not equal it, so a comparison
            // may not stop at the shared part.
            std::u16string longer = expected + u"b";
            EXPECT_TRUE(s < TString(longer));
            EXPECT_FALSE(TString(longer) == s);
        }
    }
    // ASCII runs broken by a two-byte character and a surrogate pair, so the conversion has to get
    // back in step after each.
    const std::u16string mixed = u"0123456789abcdef\u00e4ghijklmnopqrstuvw\U0001F600xyz0123456789";
    EXPECT_EQ(TString(mixed).ToNarrow(),
              "0123456789abcdef\xC3\xA4ghijklmnopqrstuvw\xF0\x9F\x98\x80xyz0123456789");
    std::u16string broken = u"0123456789abcdefgh";
    // A low surrogate with no high one before it, placed past the first eight units: the part
    // already converted must be dropped too.
    broken[12] = char16_t(0xDC00);
    EXPECT_EQ(TString(broken).ToNarrow(), "");
}

TEST(CoreTString, JoinedPartsEndAtTheirFirstNulAndNamesCompareWithoutCase) {
    // The second part has four units, but only the two before its NUL are used. The parts after it
    // still follow.
    EXPECT_EQ(plib::JoinText({u"User ", std::u16string_view(u"bo\0b", 4), u"", u" has left"}),
              TString(u"User bo has left"));
    EXPECT_TRUE(plib::JoinText({}).IsEmpty());
    // Keys found by a literal name as by a TString of it.
    std::map<TString, int, plib::TStringLessNoCase> headers{{u"Content-Length", 1}, {u"Host", 2}};
    EXPECT_EQ(headers.find(u"content-length")->second, 1);
    EXPECT_EQ(headers.find(u"HOST")->second, 2);
    // Names one letter shorter or longer than the key must not match it.
    EXPECT_EQ(headers.find(u"Content-Lengt"), headers.end());
    EXPECT_EQ(headers.find(u"Content-Lengths"), headers.end());
}

TEST(CoreTString, ComparesAndConvertsEveryUnitAroundTheBlockSteps) {
    // One unit changed at each place of texts around the eight-unit steps:
    // comparisons must see it, and the conversion must leave the fast ASCII
    // part at it.
    struct Case { char16_t unit; std::string utf8; };
    // B stays one byte, so only the comparisons notice it. U+0080 is the first character that
    // needs two bytes, and the last two need three.
    const Case cases[] = {{u'B', "B"}, {u'\u0080', "\xC2\x80"}, {u'\u00e4', "\xC3\xA4"}, {u'\u20ac', "\xE2\x82\xAC"},
                          {u'\uff80', "\xEF\xBE\x80"}};
    for (size_t length = 1; length <= 33; ++length) {
        std::u16string base(length, u'a');
        std::string narrow(length, 'a');
        for (size_t i = 0; i < length; ++i) {
            base[i] = static_cast<char16_t>(u'a' + i % 26);
            narrow[i] = static_cast<char>('a' + i % 26);
        }
        const TString plain(base);
        EXPECT_EQ(plain.ToNarrow(), narrow) << length;
        for (size_t at = 0; at < length; ++at) {
            for (const Case& c : cases) {
                std::u16string changed = base;
                changed[at] = c.unit;
                const TString other(changed);
                EXPECT_FALSE(plain == other) << length << " " << at;
                EXPECT_TRUE(plain != other) << length << " " << at;
                EXPECT_EQ(plain.StartsWith(other), false) << length << " " << at;
                EXPECT_EQ(plain.EndsWith(other), false) << length << " " << at;
                // This prefix ends with the changed unit and the suffix below starts with it, so
                // the difference sits at the very edge of what is compared.
                EXPECT_EQ(other.StartsWith(TString(changed.substr(0, at + 1))), true) << length << " " << at;
                EXPECT_EQ(other.EndsWith(TString(changed.substr(at))), true) << length << " " << at;
                EXPECT_EQ(plain.StartsWith(TString(changed.substr(0, at + 1))), false) << length << " " << at;
                EXPECT_EQ(plain.EndsWith(TString(changed.substr(at))), false) << length << " " << at;
                // For length 3, place 1 and U+00E4 this is a, the bytes C3 A4, then c.
                const std::string expected = narrow.substr(0, at) + c.utf8 + narrow.substr(at + 1);
                EXPECT_EQ(other.ToNarrow(), expected) << length << " " << at;
            }
        }
    }
    // Equal texts of different stored lengths (each ends at its first NUL).
    EXPECT_EQ(TString(std::u16string(u"0123456789\0xyz", 14)), TString(std::u16string(u"0123456789\0", 11)));
    // The end is measured from the first NUL; from the stored length it would be the x.
    EXPECT_TRUE(TString(std::u16string(u"ab\0x", 4)).EndsWith(TString(u"ab")));
    EXPECT_FALSE(TString(u"ab").StartsWith(TString(u"abc")));
}
