#include "platform/net/HttpRequest.h"

#include <cstring>
#include <string>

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

bool UnescapeUrl(const std::string& target, TString& url) {
    std::string out;
    out.reserve(target.size());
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
    url = TString(text);
    return true;
}

CHttpRequest CHttpRequest::Parse(const char* begin, const char* end) {
    CHttpRequest r;
    if (!begin || end <= begin) return r;
    std::string head(begin, end);
    // Lines are split on CRLF; the request line stays as bytes so that the
    // target is percent-decoded before it is read as text.
    std::vector<std::string> lines;
    size_t p = 0;
    for (;;) {
        size_t q = head.find("\r\n", p);
        if (q == std::string::npos) break;
        lines.push_back(head.substr(p, q - p));
        p = q + 2;
    }
    if (p < head.size()) lines.push_back(head.substr(p));
    if (lines.empty()) return r;

    const std::string& requestLine = lines[0];
    size_t sp = requestLine.find(' ');
    r.m_method = TString(requestLine.substr(0, sp));
    if (sp != std::string::npos) {
        size_t sp2 = requestLine.find(' ', sp + 1);
        std::string target = requestLine.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
        r.m_urlValid = UnescapeUrl(target, r.m_url);
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        TString line(lines[i]);
        int32_t colon = line.Find(u":", 0);
        TString name = colon < 0 ? line : line.Mid(0, colon);
        TString value = colon < 0 ? TString() : line.Mid(colon + 1, -1);
        name = name.Trim(plib::kWhitespace);
        value = value.Trim(plib::kWhitespace);
        auto it = r.m_headers.find(name);
        if (it != r.m_headers.end() && it->second != value && name.EqualsNoCase(u"Content-Length"))
            r.m_conflictingLengths = true;
        r.m_headers[name] = value;
    }
    return r;
}

const TString& CHttpRequest::GetHeader(const TString& name) const {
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

TString CHttpRequest::GetAuthorization() const {
    std::string value = GetHeader(u"Authorization").ToAnsi();
    if (value.compare(0, 6, "Basic ") != 0) return TString();
    unsigned char buffer[4096];
    memset(buffer, 0, sizeof buffer);
    size_t length = sizeof buffer - 1;
    Base64Decode(value.size() - 6, value.c_str() + 6, buffer, length);
    return TString(reinterpret_cast<const char*>(buffer));
}

TString CHttpRequest::GetUserName() const {
    TString credentials = GetAuthorization();
    int32_t colon = credentials.Find(u":", 0);
    return colon < 0 ? TString() : credentials.Mid(0, colon);
}

bool CHttpRequest::HasMalformedCredentials() const {
    TString credentials = GetAuthorization();
    return !credentials.IsEmpty() && credentials.Find(u":", 0) < 0;
}

TString CHttpRequest::GetPassword() const {
    TString credentials = GetAuthorization();
    int32_t colon = credentials.Find(u":", 0);
    return colon < 0 ? TString() : credentials.Mid(colon + 1, -1);
}
