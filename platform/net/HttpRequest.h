#pragma once
// Parsed head of one HTTP request, shared by the administration server and
// the HTTP file-access server.
#include <cstdint>
#include <map>
#include <string_view>

#include "platform/core/TString.h"

class CHttpRequest {
public:
    // Header names compare without regard to case (HTTP field names are
    // case-insensitive).
    using HeaderMap = std::map<plib::TString, plib::TString, plib::TStringLessNoCase>;

    static CHttpRequest Parse(const char* begin, const char* end);

    const plib::TString& GetMethod() const { return m_method; }
    const plib::TString& GetUrl() const { return m_url; }
    const HeaderMap& GetHeaders() const { return m_headers; }
    const plib::TString& GetHeader(const plib::TString& name) const;
    bool HasHeader(const plib::TString& name) const { return m_headers.count(name) != 0; }
    // The same by a literal name, as every request asks for a few.
    const plib::TString& GetHeader(const char16_t* name) const;
    bool HasHeader(const char16_t* name) const { return m_headers.find(name) != m_headers.end(); }

    // Value of Content-Length; 0 when missing or not a number.
    int64_t GetContentLength() const;
    // True when Content-Length is absent, or is only digits (with optional
    // surrounding blanks); a negative or garbled value is not valid, and
    // neither are two Content-Length fields that differ (the peers of a
    // proxy could each read another body length).
    bool IsContentLengthValid() const;
    // False when the decoded target is not strict UTF-8 or holds a NUL.
    bool IsUrlValid() const { return m_urlValid; }

    // Both empty for a Basic credential without ":": its text may well be a
    // password typed into the wrong place, so it is never taken as a name.
    const plib::TString& GetUserName() const { return m_user; }
    const plib::TString& GetPassword() const { return m_password; }
    // A Basic credential was sent but holds no ":".
    bool HasMalformedCredentials() const { return m_malformedCredentials; }

private:
    void AddHeaderLine(std::string_view bytes);
    // Basic credentials, decoded once when the head is read.
    void DecodeCredentials();

    plib::TString m_method;
    plib::TString m_url;
    bool m_urlValid = true;
    bool m_conflictingLengths = false;
    HeaderMap m_headers;
    plib::TString m_user;
    plib::TString m_password;
    bool m_malformedCredentials = false;
};

bool Base64Decode(size_t inputLength, const char* input, unsigned char* output, size_t& outputLength);

// Percent-decodes the target once; escaped bytes are taken as UTF-8 text.
plib::TString UnescapeUrl(const std::string& target);
// The same; false when the decoded bytes are not strict UTF-8 or hold a NUL.
bool UnescapeUrl(const std::string& target, plib::TString& url);
