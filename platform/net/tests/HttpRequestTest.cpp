/*
 * Parses request heads from literal bytes and checks what CHttpRequest reports: method, decoded
 * URL, header fields, content length and Basic credentials. Most tests are tables of cases run
 * through ParseText(), and Basic() encodes credentials that hold NUL or non-ASCII bytes. Values
 * and their validity are separate answers, so many cases check both a getter and its flag. The
 * later tests turn to object state: references that outlive other look-ups, copies that outlive
 * their source, and requests parsed into a second time.
 */
#include "platform/net/HttpRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {
// The range comes from data() and size(), so NUL bytes inside the head reach the parser. The
// string is often a temporary that is gone once the call's statement ends, so the returned request
// must not point into it.
CHttpRequest ParseText(const std::string& head) { return CHttpRequest::Parse(head.data(), head.data() + head.size()); }
}  // namespace

TEST(HttpRequest, RequestLineAndHeaders) {
    auto r = ParseText("GET /users/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(r.GetMethod(), plib::TString(u"GET"));
    EXPECT_EQ(r.GetUrl(), plib::TString(u"/users/"));
    EXPECT_EQ(r.GetHeader(u"Host"), plib::TString(u"localhost"));
    // The line that ends the head is stored as a field with an empty name.
    EXPECT_EQ(r.GetHeaders().size(), 2u);  // Host and the empty line
    // A head that stops after the method still gives the method, and the URL is just empty.
    EXPECT_EQ(ParseText("DELETE").GetMethod(), plib::TString(u"DELETE"));
    EXPECT_TRUE(ParseText("DELETE").GetUrl().IsEmpty());
    // A line without a colon becomes a field name as a whole, with its trailing blanks removed.
    auto bare = ParseText("GET / HTTP/1.1\r\nNoColonHere  \r\n\r\n");
    EXPECT_TRUE(bare.HasHeader(u"NoColonHere"));
}

TEST(HttpRequest, UrlDecodedOnce) {
    // Only %20 turns into a space. The plus sign stays, as this is a path and not form data.
    EXPECT_EQ(ParseText("GET /a%20b+c HTTP/1.1\r\n\r\n").GetUrl(), plib::TString(u"/a b+c"));
    // "%2541" is "%41" after one decoding, and must stay so.
    EXPECT_EQ(ParseText("GET /x%2541 HTTP/1.1\r\n\r\n").GetUrl(), plib::TString(u"/x%41"));
    // The escapes are decoded to bytes first and then read as UTF-8: C3 A4 gives the one character
    // U+00E4.
    EXPECT_EQ(ParseText("GET /%C3%A4 HTTP/1.1\r\n\r\n").GetUrl(), plib::TString(u"/\u00e4"));
    // An escape without two hex digits is copied as it stands and does not make the URL invalid.
    EXPECT_EQ(ParseText("GET /bad%zz% HTTP/1.1\r\n\r\n").GetUrl(), plib::TString(u"/bad%zz%"));
}

// Validity is judged on the decoded bytes, as the targets themselves are plain ASCII. ED A0 80
// would be U+D800, half of a surrogate pair.
TEST(HttpRequest, UrlMustBeUtf8WithoutNul) {
    struct Case { const char* target; bool valid; };
    const Case cases[] = {
        {"/%C3%A4", true}, {"/plain", true}, {"/%FF", false}, {"/%C0%AF", false},  // overlong "/"
        {"/%00", false},   {"/a%00../b", false}, {"/%ED%A0%80", false},            // surrogate
    };
    for (const auto& c : cases) {
        auto r = ParseText(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(r.IsUrlValid(), c.valid) << c.target;
        if (!c.valid) {
            // A refused URL reads as empty, so a caller that forgets IsUrlValid does not get a
            // partly decoded path.
            EXPECT_TRUE(r.GetUrl().IsEmpty()) << c.target;
        }
    }
}

// The length is filled in even when it is invalid: "12ab" reads as 12 and "-5" as -5. Callers
// therefore have to ask IsContentLengthValid before using the number. A missing field counts as a
// valid length of 0.
TEST(HttpRequest, ContentLength) {
    struct Case { const char* header; int64_t length; bool valid; };
    const Case cases[] = {
        {"", 0, true},
        {"Content-Length: 12\r\n", 12, true},
        {"content-length: 12\r\n", 12, true},  // field names are case-insensitive
        {"Content-Length: abc\r\n", 0, false},
        {"Content-Length: 12ab\r\n", 12, false},
        {"Content-Length: -5\r\n", -5, false},
        {"Content-Length: 12\r\nContent-Length: 12\r\n", 12, true},
        {"Content-Length: 12\r\ncontent-length: 900\r\n", 900, false},  // two lengths: smuggling shape
    };
    for (const auto& c : cases) {
        auto r = ParseText(std::string("PUT /users/ HTTP/1.1\r\n") + c.header + "\r\n");
        // With two differing fields the last one supplies the number, here 900, while the flag
        // reports the conflict.
        EXPECT_EQ(r.GetContentLength(), c.length) << c.header;
        EXPECT_EQ(r.IsContentLengthValid(), c.valid) << c.header;
    }
}

// The decoded text is split at its first colon, so a password may contain colons but a user name
// may not. The scheme name is matched with its exact letter case.
TEST(HttpRequest, BasicCredentials) {
    struct Case { const char* value; const char16_t* user; const char16_t* password; };
    const Case cases[] = {
        {"Basic YWRtaW46c2VjcmV0", u"admin", u"secret"},         // admin:secret
        {"basic YWRtaW46c2VjcmV0", u"", u""},                    // scheme spelled otherwise
        {"Basic YWRtaW4=", u"", u""},                            // no colon: never a name
        {"Basic YTpiOmM=", u"a", u"b:c"},                        // a:b:c
        {"Bearer xyz", u"", u""},
    };
    for (const auto& c : cases) {
        auto r = ParseText(std::string("GET / HTTP/1.1\r\nAuthorization: ") + c.value + "\r\n\r\n");
        EXPECT_EQ(r.GetUserName(), plib::TString(c.user)) << c.value;
        EXPECT_EQ(r.GetPassword(), plib::TString(c.password)) << c.value;
    }
}

TEST(HttpRequest, Base64DecodeCapacity) {
    unsigned char out[8];
    // len is the capacity on entry and the decoded length on return. Eight characters with one
    // padding sign give 6 - 1 = 5 bytes.
    size_t len = sizeof out;
    EXPECT_TRUE(Base64Decode(8, "aGVsbG8=", out, len));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "hello");
    // Five bytes do not fit into two, so the call fails and sets len to 0 instead of reporting a
    // partial result.
    len = 2;
    EXPECT_FALSE(Base64Decode(8, "aGVsbG8=", out, len));
    EXPECT_EQ(len, 0u);
}

TEST(HttpRequest, FieldLinesReadAsText) {
    // Plain ASCII fields and those with other bytes read alike: split at the
    // first colon, blanks trimmed; a line that is no UTF-8 reads as empty.
    using namespace std::string_literals;
    // The s suffix makes a std::string of the full literal. As a plain char pointer it would end
    // at the NUL in X-Nul.
    auto r = ParseText("GET / HTTP/1.1\r\n"
                       " X-Plain :  a: b \t\r\n"
                       "X-Text: caf\xC3\xA9  \r\n"
                       "X-Nul: a\0b\r\n"
                       "X-Bad: \xFF\r\n"
                       "x-plain: last\r\n"
                       "Authorization:Basic YTpiOmM=\r\n"
                       "Tail-Without-End: t"s);
    // Names are trimmed and compared without regard to case, so " X-Plain " and "x-plain" are one
    // field and the later value replaces the earlier one.
    EXPECT_EQ(r.GetHeader(u"X-Plain"), plib::TString(u"last"));
    EXPECT_EQ(r.GetHeaders().count(plib::TString(u"X-Plain")), 1u);
    // The empty name sorts first among the fields.
    EXPECT_EQ(r.GetHeaders().begin()->first, plib::TString());  // the line that is no UTF-8
    EXPECT_EQ(r.GetHeader(u"X-Text"), plib::TString(u"caf\u00e9"));
    // A value is read up to its first NUL.
    EXPECT_EQ(r.GetHeader(u"X-Nul"), plib::TString(u"a"));
    EXPECT_FALSE(r.HasHeader(u"X-Bad"));
    // The last line counts even without a line end.
    EXPECT_EQ(r.GetHeader(u"Tail-Without-End"), plib::TString(u"t"));
    // The blank after the field's colon is optional.
    EXPECT_EQ(r.GetUserName(), plib::TString(u"a"));
    EXPECT_EQ(r.GetPassword(), plib::TString(u"b:c"));
    EXPECT_FALSE(r.HasMalformedCredentials());
    // The value decodes to a name without a colon, which is reported as malformed, unlike a
    // missing or unreadable value.
    EXPECT_TRUE(ParseText("GET / HTTP/1.1\r\nAuthorization: Basic YWRtaW4=\r\n\r\n").HasMalformedCredentials());
}

namespace {
// Builds an Authorization value by Base64-encoding bytes in groups of three. "a:b" is 0x613A62,
// which splits into 24, 19, 41 and 34 and gives "YTpi".
std::string Basic(const std::string& credentials) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "Basic ";
    for (size_t i = 0; i < credentials.size(); i += 3) {
        uint32_t word = 0;
        size_t n = std::min<size_t>(3, credentials.size() - i);
        for (size_t k = 0; k < 3; ++k)
            word = word << 8 | (k < n ? static_cast<unsigned char>(credentials[i + k]) : 0u);
        // n bytes fill n + 1 digits and the rest is padding: one left-over byte gives two digits
        // and "==", two give three digits and "=".
        for (size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(word >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}
}  // namespace

TEST(HttpRequest, CredentialTexts) {
    using namespace std::string_literals;
    // malformed is true only for readable text without a colon. Bytes that are not valid UTF-8 and
    // an empty or missing value leave both texts empty and the flag false.
    struct Case { std::string value; const char16_t* user; const char16_t* password; bool malformed; };
    const Case cases[] = {
        {Basic("a:b\0c"s), u"a", u"b", false},                        // read up to the first NUL
        {Basic("a:\0\xFF"s), u"a", u"", false},
        {Basic("ab\0:c"s), u"", u"", true},
        {Basic(":pw"), u"", u"pw", false},
        {Basic("user:"), u"user", u"", false},
        {Basic("us\xC3\xA9r:p\xC3\xA4ss"), u"us\u00e9r", u"p\u00e4ss", false},
        {Basic("\xFF:pw"), u"", u"", false},                          // no UTF-8: no credentials at all
        {Basic("user:\xFF"), u"", u"", false},
        {Basic("\xC3:\xA9"), u"", u"", false},                        // a character cut by the ':'
        {Basic("\xFF"), u"", u"", false},
        {Basic("\xC3\xA9"), u"", u"", true},
        {"Basic YWRt aW46\tc2Vj*cmV0", u"admin", u"secret", false},  // other bytes are skipped
        {"Basic ", u"", u"", false},
        {"Basic", u"", u"", false},
    };
    // The cut at the NUL comes before the other checks. In "ab\0:c" the colon lies behind it, so
    // the text is malformed, and in "a:\0\xFF" the bad byte behind it does no harm.
    for (const auto& c : cases) {
        auto r = ParseText("GET / HTTP/1.1\r\nAuthorization: " + c.value + "\r\n\r\n");
        EXPECT_EQ(r.GetUserName(), plib::TString(c.user)) << c.value;
        EXPECT_EQ(r.GetPassword(), plib::TString(c.password)) << c.value;
        EXPECT_EQ(r.HasMalformedCredentials(), c.malformed) << c.value;
    }
    // The last Authorization counts, as for any field.
    auto r = ParseText("GET / HTTP/1.1\r\nAuthorization: " + Basic("first:1") + "\r\nauthorization: " +
                       Basic("second:2") + "\r\n\r\n");
    EXPECT_EQ(r.GetUserName(), plib::TString(u"second"));
}

TEST(HttpRequest, TextsInAnotherAnsiCodePage) {
    // Bytes above ASCII read in the ANSI code page, in credentials and field
    // lines alike.
    plib::SetAnsiCodePage("ISO-8859-1");
    // In ISO-8859-1 the single bytes C9 and E9 are complete characters, while in UTF-8 they would
    // only begin a longer sequence.
    auto r = ParseText("G\xC9T / HTTP/1.1\r\nAuthorization: " + Basic("caf\xE9:pw") + "\r\nX-Name: caf\xE9\r\n\r\n");
    // The code page is shared by the whole process, so it is put back before anything is checked
    // and later tests read UTF-8 again. The texts of r must still come out right although they are
    // asked for after the change.
    plib::SetAnsiCodePage(nullptr);
    EXPECT_EQ(r.GetMethod(), plib::TString(u"G\u00c9T"));
    EXPECT_EQ(r.GetUserName(), plib::TString(u"caf\u00e9"));
    EXPECT_EQ(r.GetPassword(), plib::TString(u"pw"));
    EXPECT_EQ(r.GetHeader(u"X-Name"), plib::TString(u"caf\u00e9"));
    // The same credentials under the restored default are not valid UTF-8 and give no user name.
    auto utf8 = ParseText("GET / HTTP/1.1\r\nAuthorization: " + Basic("caf\xE9:pw") + "\r\n\r\n");
    EXPECT_TRUE(utf8.GetUserName().IsEmpty());
}

TEST(HttpRequest, FieldNames) {
    auto r = ParseText("GET / HTTP/1.1\r\n"
                       "Content-Lengthy: 5\r\n"
                       "Conten: 6\r\n"
                       "X-\xC3\xA9: accented\r\n"
                       "Range: bytes=0-1\r\n"
                       "\r\n");
    struct Case { const char16_t* name; bool present; const char16_t* value; };
    const Case cases[] = {
        {u"Content-Length", false, u""},  // neither a longer nor a shorter name
        {u"content-lengthy", true, u"5"},
        {u"CONTEN", true, u"6"},
        {u"x-\u00e9", true, u"accented"},  // letter case of ASCII only
        {u"X-\u00c9", false, u""},
        {u"range", true, u"bytes=0-1"},
        {u"Rang", false, u""},
        {u"", true, u""},  // the empty line
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.HasHeader(c.name), c.present) << plib::TString(c.name);
        // The look-up by literal and the one by TString must agree for every name.
        EXPECT_EQ(r.HasHeader(plib::TString(c.name)), c.present) << plib::TString(c.name);
        // An absent field reads as empty text, the same as a present field without a value, so
        // only HasHeader tells them apart.
        EXPECT_EQ(r.GetHeader(c.name), plib::TString(c.value)) << plib::TString(c.name);
    }
    // The near-miss names "Content-Lengthy" and "Conten" must not supply a length either.
    EXPECT_EQ(r.GetContentLength(), 0);
    EXPECT_TRUE(r.IsContentLengthValid());
}

// Repeated fields are valid only if all of them agree after trimming and are numbers. In 12, 900,
// 12 the last equals the first, so comparing just those two would miss the conflict.
TEST(HttpRequest, RepeatedContentLengths) {
    struct Case { const char* fields; bool valid; };
    const Case cases[] = {
        {"Content-Length: 12\r\nContent-Length:  12 \r\n", true},  // the same once trimmed
        {"Content-Length: 12\r\nX: y\r\ncontent-length: 12\r\n", true},
        {"Content-Length: 12\r\nContent-Length: 900\r\nContent-Length: 12\r\n", false},
        {"Content-Length: 12\r\nContent-Length: 21\r\n", false},
        {"Content-Length: 12\r\nContent-Length: 12\xC3\xA9\r\nContent-Length: 12\r\n", false},
        {"Content-Length: 1\xC3\xA9\r\nContent-Length: 1\xC3\xA9\r\n", false},  // the same, but no digits
    };
    for (const auto& c : cases) {
        auto r = ParseText(std::string("PUT / HTTP/1.1\r\n") + c.fields + "\r\n");
        EXPECT_EQ(r.IsContentLengthValid(), c.valid) << c.fields;
    }
}

TEST(HttpRequest, ContentLengthOfCopiesMovesAndReusedObjects) {
    // The field that counts is found while the head is read: copies, moves
    // and an object parsed into again each tell their own.
    struct Case { const char* fields; int64_t length; bool valid; };
    const Case cases[] = {
        {"Content-Length: 12\r\n", 12, true},
        {"X: y\r\n", 0, true},
        {"Content-Length: 7\r\nX-\xC3\xA9: y\r\ncontent-LENGTH: 7\r\n", 7, true},
        {"content-length: 3\r\nContent-Length: 4\r\n", 4, false},
        {"Content-Length : 9\r\nContent-Lengths: 5\r\n", 9, true},
        {"X-\xC3\xA9: y\r\nContent-Length: 1\xC3\xA9\r\n", 1, false},
        {"Content-Lengt: 5\r\n", 0, true},
    };
    // Lives across all cases, so each assignment overwrites the result of the case before,
    // including valid over invalid and no length field over one that had it.
    CHttpRequest reused;
    for (const auto& c : cases) {
        const CHttpRequest parsed = ParseText(std::string("PUT / HTTP/1.1\r\n") + c.fields + "\r\n");
        CHttpRequest copy(parsed);
        CHttpRequest moved{CHttpRequest(parsed)};
        reused = parsed;
        const CHttpRequest* all[] = {&parsed, &copy, &moved, &reused};
        for (const CHttpRequest* r : all) {
            // In the case "Content-Length : 9" the blank before the colon is trimmed from the
            // name, so the field counts, and the similar name after it does not replace its value.
            EXPECT_EQ(r->GetContentLength(), c.length) << c.fields;
            EXPECT_EQ(r->IsContentLengthValid(), c.valid) << c.fields;
        }
    }
}

// GetHeader returns a reference, and it has to stay good while other fields are looked up. With
// 200 fields, storage that moved its texts as it grew would be noticed.
TEST(HttpRequest, HeaderTextsOutliveLaterLookUps) {
    // Callers keep a field's text while they ask for others.
    std::string head = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 200; ++i) head += "X-" + std::to_string(i) + ": value number " + std::to_string(i) + "\r\n";
    auto r = ParseText(head + "\r\n");
    std::vector<const plib::TString*> kept;
    // The TString used as the name is gone after this statement, so the kept address must belong
    // to the request itself.
    for (int i = 0; i < 200; ++i) kept.push_back(&r.GetHeader(plib::TString("X-" + std::to_string(i))));
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(*kept[static_cast<size_t>(i)], plib::TString("value number " + std::to_string(i)));
    // Another spelling of the name leads to the same stored text, not to a second copy.
    EXPECT_EQ(&r.GetHeader(u"x-7"), kept[7]);
}

TEST(HttpRequest, CopiesKeepTheirOwnTexts) {
    std::unique_ptr<CHttpRequest> original(new CHttpRequest(ParseText(
        "GET / HTTP/1.1\r\nHost: example.com:8080\r\nX-Text: caf\xC3\xA9 au lait\r\nX-Other: other value\r\n\r\n")));
    original->GetHeader(u"Host");  // asked before the copy, and after it
    CHttpRequest copy(*original);
    CHttpRequest assigned;
    assigned = *original;
    // The source is destroyed before anything is read, so a copy that still pointed into its
    // buffers would read freed memory.
    original.reset();
    for (const CHttpRequest* r : {&copy, &assigned}) {
        EXPECT_EQ(r->GetHeader(u"Host"), plib::TString(u"example.com:8080"));
        EXPECT_EQ(r->GetHeader(u"X-Text"), plib::TString(u"caf\u00e9 au lait"));
        EXPECT_EQ(r->GetHeader(u"X-Other"), plib::TString(u"other value"));
        // Host, X-Text, X-Other and the empty line.
        EXPECT_EQ(r->GetHeaders().size(), 4u);
    }
}

TEST(HttpRequest, AHeadReadIntoAnUsedRequestReadsAsParsed) {
    // Every member of the head read before must be gone: each pair of these,
    // in both orders, into one object.
    const std::string heads[] = {
        "POST /up%20load HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 6\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"
        "X-\xC3\xA9: v\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n",
        "DELETE",
        "GET /%FF HTTP/1.1\r\nAuthorization: Basic bm9jb2xvbg==\r\n\r\n",
        "GET /a HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n",
        "",
        "G\xC3\xA9T /b HTTP/1.1\r\nX: y\r\n\r\n",
    };
    // Equals the Authorization value of the first and the fifth head and differs from that of the
    // fourth, so both a match and a mismatch with the known bytes occur.
    const std::string known = "Basic dXNlcjpwYXNz";
    // Compares with a freshly parsed request instead of fixed values, so any difference comes from
    // what the object held before. Host and the accented name occur in one head each, which
    // exposes fields left over from it.
    auto expectSame = [](const CHttpRequest& got, const CHttpRequest& want, const std::string& what) {
        EXPECT_EQ(got.GetMethod(), want.GetMethod()) << what;
        EXPECT_EQ(got.GetUrl(), want.GetUrl()) << what;
        EXPECT_EQ(got.IsUrlValid(), want.IsUrlValid()) << what;
        EXPECT_EQ(got.GetContentLength(), want.GetContentLength()) << what;
        EXPECT_EQ(got.IsContentLengthValid(), want.IsContentLengthValid()) << what;
        EXPECT_EQ(got.GetUserName(), want.GetUserName()) << what;
        EXPECT_EQ(got.GetPassword(), want.GetPassword()) << what;
        EXPECT_EQ(got.HasMalformedCredentials(), want.HasMalformedCredentials()) << what;
        EXPECT_EQ(got.CredentialsKnown(), want.CredentialsKnown()) << what;
        EXPECT_EQ(got.GetHeaders(), want.GetHeaders()) << what;
        EXPECT_EQ(got.GetHeader(u"Host"), want.GetHeader(u"Host")) << what;
        EXPECT_EQ(got.HasHeader(u"X-\u00e9"), want.HasHeader(u"X-\u00e9")) << what;
    };
    // Seven heads give 49 ordered pairs, including each head after itself, and with and without
    // the known bytes that makes 98 rounds.
    for (const std::string& first : heads) {
        for (const std::string& second : heads) {
            for (const std::string* knownBytes : {static_cast<const std::string*>(nullptr), &known}) {
                CHttpRequest r;
                r.Reparse(first.data(), first.data() + first.size(), knownBytes);
                // Reading the fields here makes sure that any texts built on demand exist, so the
                // second Reparse has old ones to discard.
                r.GetHeaders();  // texts made for the first head
                r.Reparse(second.data(), second.data() + second.size(), knownBytes);
                const CHttpRequest want =
                    CHttpRequest::Parse(second.data(), second.data() + second.size(), knownBytes);
                expectSame(r, want, first + " | " + second + (knownBytes ? " (known)" : ""));
            }
        }
    }
}
