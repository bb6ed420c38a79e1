#include "platform/net/HttpRequest.h"

#include <gtest/gtest.h>

#include <string>

namespace {
CHttpRequest ParseText(const std::string& head) { return CHttpRequest::Parse(head.data(), head.data() + head.size()); }
}  // namespace

TEST(HttpRequest, RequestLineAndHeaders) {
    auto r = ParseText("GET /users/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(r.GetMethod(), plib::TString(u"GET"));
    EXPECT_EQ(r.GetUrl(), plib::TString(u"/users/"));
    EXPECT_EQ(r.GetHeader(u"Host"), plib::TString(u"localhost"));
    EXPECT_EQ(r.GetHeaders().size(), 2u);  // Host and the empty line
    EXPECT_EQ(ParseText("DELETE").GetMethod(), plib::TString(u"DELETE"));
    EXPECT_TRUE(ParseText("DELETE").GetUrl().IsEmpty());
    auto bare = ParseText("GET / HTTP/1.1\r\nNoColonHere  \r\n\r\n");
    EXPECT_TRUE(bare.HasHeader(u"NoColonHere"));
}

TEST(HttpRequest, UrlDecodedOnce) {
    EXPECT_EQ(ParseText("GET /a%20b+c HTTP/1.1\r\n\r\n").GetUrl(), plib::TString(u"/a b+c"));
    // "%2541" is "%41" after one decoding, and must stay so.
    EXPECT_EQ(ParseText("GET /x%2541 HTTP/1.1\r\n\r\n").GetUrl(), plib::TString(u"/x%41"));
    EXPECT_EQ(ParseText("GET /%C3%A4 HTTP/1.1\r\n\r\n").GetUrl(), plib::TString(u"/\u00e4"));
    EXPECT_EQ(ParseText("GET /bad%zz% HTTP/1.1\r\n\r\n").GetUrl(), plib::TString(u"/bad%zz%"));
}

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
            EXPECT_TRUE(r.GetUrl().IsEmpty()) << c.target;
        }
    }
}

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
        EXPECT_EQ(r.GetContentLength(), c.length) << c.header;
        EXPECT_EQ(r.IsContentLengthValid(), c.valid) << c.header;
    }
}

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
    size_t len = sizeof out;
    EXPECT_TRUE(Base64Decode(8, "aGVsbG8=", out, len));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "hello");
    len = 2;
    EXPECT_FALSE(Base64Decode(8, "aGVsbG8=", out, len));
    EXPECT_EQ(len, 0u);
}

TEST(HttpRequest, FieldLinesReadAsText) {
    // Plain ASCII fields and those with other bytes read alike: split at the
    // first colon, blanks trimmed; a line that is no UTF-8 reads as empty.
    using namespace std::string_literals;
    auto r = ParseText("GET / HTTP/1.1\r\n"
                       " X-Plain :  a: b \t\r\n"
                       "X-Text: caf\xC3\xA9  \r\n"
                       "X-Nul: a\0b\r\n"
                       "X-Bad: \xFF\r\n"
                       "x-plain: last\r\n"
                       "Authorization:Basic YTpiOmM=\r\n"
                       "Tail-Without-End: t"s);
    EXPECT_EQ(r.GetHeader(u"X-Plain"), plib::TString(u"last"));
    EXPECT_EQ(r.GetHeaders().count(plib::TString(u"X-Plain")), 1u);
    EXPECT_EQ(r.GetHeaders().begin()->first, plib::TString());  // the line that is no UTF-8
    EXPECT_EQ(r.GetHeader(u"X-Text"), plib::TString(u"caf\u00e9"));
    EXPECT_EQ(r.GetHeader(u"X-Nul"), plib::TString(u"a"));
    EXPECT_FALSE(r.HasHeader(u"X-Bad"));
    EXPECT_EQ(r.GetHeader(u"Tail-Without-End"), plib::TString(u"t"));
    EXPECT_EQ(r.GetUserName(), plib::TString(u"a"));
    EXPECT_EQ(r.GetPassword(), plib::TString(u"b:c"));
    EXPECT_FALSE(r.HasMalformedCredentials());
    EXPECT_TRUE(ParseText("GET / HTTP/1.1\r\nAuthorization: Basic YWRtaW4=\r\n\r\n").HasMalformedCredentials());
}
