#include "platform/net/HttpRequest.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

using plib::TString;

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool Base64Decode(size_t inputLength, const char* input, unsigned char* output, size_t& outputLength) {
    size_t capacity = outputLength;
    size_t written = 0;
    size_t i = 0;
    for (;;) {
        if (i < inputLength && input[i] == '\0') break;
        uint32_t word = 0;
        int count = 0;
        while (count < 4 && i < inputLength && input[i] != '\0') {
            int v = Base64Value(static_cast<unsigned char>(input[i++]));
            if (v < 0) continue;
            word = (word << 6) | static_cast<uint32_t>(v);
            ++count;
        }
        if (count == 0) break;
        int bytes = count - 1;  // 4 -> 3, 3 -> 2, 2 -> 1, 1 -> 0
        word <<= 6 * (4 - count);
        if (written + static_cast<size_t>(bytes) > capacity) {
            outputLength = written;
            return false;
        }
        for (int k = 0; k < bytes; ++k) output[written++] = static_cast<unsigned char>((word >> (16 - 8 * k)) & 0xFF);
        if (count < 4) break;
    }
    outputLength = written;
    return true;
}

TString UnescapeUrl(const std::string& target) {
    TString url;
    UnescapeUrl(target, url);
    return url;
}

namespace {

bool UnescapeTarget(std::string_view target, TString& url) {
    // Decoded in place of a buffer kept by the thread: every request's
    // target passes here.
    thread_local std::string out;
    out.clear();
    for (size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%' && i + 2 < target.size()) {
            int h = HexValue(target[i + 1]);
            int l = HexValue(target[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(target[i]);
    }
    std::u16string text;
    if (out.find('\0') != std::string::npos || !plib::DecodeUtf8(out.data(), out.size(), text)) {
        url = TString();
        return false;
    }
    url = TString(std::move(text));
    return true;
}

}  // namespace

bool UnescapeUrl(const std::string& target, TString& url) { return UnescapeTarget(target, url); }

namespace {

bool IsAsciiText(std::string_view bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return false;
    return true;
}

std::string_view TrimBytes(std::string_view v) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v;
}

TString AsciiText(std::string_view ascii) {
    return TString(std::u16string(ascii.begin(), ascii.end()));
}

}  // namespace

void CHttpRequest::AddHeaderLine(std::string_view bytes) {
    TString name;
    TString value;
    if (IsAsciiText(bytes)) {
        // Plain ASCII, as nearly every field is: split and trimmed as bytes,
        // which reads the same as splitting the decoded text.
        size_t colon = bytes.find(':');
        name = AsciiText(TrimBytes(colon == std::string_view::npos ? bytes : bytes.substr(0, colon)));
        if (colon != std::string_view::npos) value = AsciiText(TrimBytes(bytes.substr(colon + 1)));
    } else {
        TString line{std::string(bytes)};
        int32_t colon = line.Find(u":", 0);
        name = colon < 0 ? line : line.Mid(0, colon);
        value = colon < 0 ? TString() : line.Mid(colon + 1, -1);
        name = name.Trim(plib::kWhitespace);
        value = value.Trim(plib::kWhitespace);
    }
    // One search finds the field or where it goes.
    auto it = m_headers.lower_bound(name);
    if (it != m_headers.end() && !m_headers.key_comp()(name, it->first)) {
        if (it->second != value && name.EqualsNoCase(u"Content-Length")) m_conflictingLengths = true;
        it->second = std::move(value);
    } else {
        m_headers.emplace_hint(it, std::move(name), std::move(value));
    }
}

CHttpRequest CHttpRequest::Parse(const char* begin, const char* end) {
    CHttpRequest r;
    if (!begin || end <= begin) return r;
    const std::string_view head(begin, static_cast<size_t>(end - begin));
    // Lines are split on CRLF; the request line stays as bytes so that the
    // target is percent-decoded before it is read as text.
    size_t p = 0;
    bool first = true;
    while (p < head.size() || first) {
        size_t q = head.find("\r\n", p);
        if (q == std::string_view::npos) {
            if (p >= head.size()) break;
            q = head.size();
        }
        const std::string_view line = head.substr(p, q - p);
        p = q == head.size() ? q : q + 2;
        if (!first) {
            r.AddHeaderLine(line);
            continue;
        }
        first = false;
        size_t sp = line.find(' ');
        r.m_method = TString(std::string(line.substr(0, sp)));
        if (sp != std::string_view::npos) {
            size_t sp2 = line.find(' ', sp + 1);
            r.m_urlValid =
                UnescapeTarget(line.substr(sp + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp - 1),
                               r.m_url);
        }
    }
    r.DecodeCredentials();
    return r;
}

const TString& CHttpRequest::GetHeader(const TString& name) const {
    static const TString kEmpty;
    auto it = m_headers.find(name);
    return it == m_headers.end() ? kEmpty : it->second;
}

const TString& CHttpRequest::GetHeader(const char16_t* name) const {
    static const TString kEmpty;
    auto it = m_headers.find(name);
    return it == m_headers.end() ? kEmpty : it->second;
}

int64_t CHttpRequest::GetContentLength() const { return GetHeader(u"Content-Length").ToInt64(0); }

bool CHttpRequest::IsContentLengthValid() const {
    if (m_conflictingLengths) return false;
    if (!HasHeader(u"Content-Length")) return true;
    const TString& v = GetHeader(u"Content-Length");
    if (v.IsEmpty() || v.GetLength() > 18) return false;
    for (int32_t i = 0; i < v.GetLength(); ++i)
        if (v[i] < u'0' || v[i] > u'9') return false;
    return true;
}

void CHttpRequest::DecodeCredentials() {
    const TString& header = GetHeader(u"Authorization");
    const std::u16string& all = header.ToU16();
    const std::u16string_view text(all.data(), std::min(all.size(), all.find(u'\0')));
    // ASCII reads as the same bytes in UTF-8, the ANSI code page then.
    bool ascii = plib::AnsiIsUtf8();
    for (size_t i = 0; ascii && i < text.size(); ++i) ascii = text[i] < 0x80;
    std::string value = ascii ? std::string(text.begin(), text.end()) : header.ToAnsi();
    if (value.compare(0, 6, "Basic ") != 0) return;
    unsigned char buffer[4096];
    size_t length = sizeof buffer - 1;
    Base64Decode(value.size() - 6, value.c_str() + 6, buffer, length);
    // Read as the C text it was: up to its first NUL.
    buffer[length] = 0;
    const TString credentials(reinterpret_cast<const char*>(buffer));
    int32_t colon = credentials.Find(u":", 0);
    if (colon >= 0) {
        m_user = credentials.Mid(0, colon);
        m_password = credentials.Mid(colon + 1, -1);
    }
    m_malformedCredentials = !credentials.IsEmpty() && colon < 0;
}

