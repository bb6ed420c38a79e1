#pragma once
// Parsed head of one HTTP request, shared by the administration server and
// the HTTP file-access server. Field texts are made when first asked, so
// one request is read by one thread at a time.
#include <cstdint>
#include <forward_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/TString.h"

class CHttpRequest {
public:
    // Header names compare without regard to case (HTTP field names are
    // case-insensitive).
    using HeaderMap = std::map<plib::TString, plib::TString, plib::TStringLessNoCase>;

    static CHttpRequest Parse(const char* begin, const char* end);
    // The same; when the Authorization value's bytes are knownCredentials
    // (see GetCredentialBytes) they are not decoded again: the credentials
    // below stay empty and CredentialsKnown() tells so.
    static CHttpRequest Parse(const char* begin, const char* end, const std::string* knownCredentials);
    // The same into this request, which ends up as Parse's, in the buffers
    // of the head it held before: every request of a keep-alive connection
    // is read here.
    void Reparse(const char* begin, const char* end, const std::string* knownCredentials);

    CHttpRequest() = default;
    CHttpRequest(const CHttpRequest& other);
    CHttpRequest& operator=(const CHttpRequest& other);
    CHttpRequest(CHttpRequest&&) noexcept = default;
    CHttpRequest& operator=(CHttpRequest&&) noexcept = default;

    const plib::TString& GetMethod() const { return m_method; }
    const plib::TString& GetUrl() const { return m_url; }
    // Made when first asked: a request is answered from a few fields.
    const HeaderMap& GetHeaders() const;
    // The texts returned stay valid as long as the request.
    const plib::TString& GetHeader(const plib::TString& name) const;
    bool HasHeader(const plib::TString& name) const { return FindField(name.GetBuffer()) != nullptr; }
    // The same by a literal name, as every request asks for a few.
    const plib::TString& GetHeader(const char16_t* name) const;
    bool HasHeader(const char16_t* name) const { return FindField(name) != nullptr; }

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
    // The Authorization value's bytes, when the credentials above are decoded
    // from those bytes alone (an ASCII field in a UTF-8 code page): equal
    // bytes then decode to equal credentials. False otherwise.
    bool GetCredentialBytes(std::string_view& bytes) const;
    // Parsed with knownCredentials that matched: nothing was decoded.
    bool CredentialsKnown() const { return m_credentialsKnown; }

private:
    // One field line. A plain ASCII line is kept as its bytes in m_head and
    // its value made text only when asked; a line with other bytes is read
    // as text at once, as the whole line decodes (or not) together.
    struct CField {
        uint32_t name = 0, nameLength = 0;
        uint32_t value = 0, valueLength = 0;
        const plib::TString* wideName = nullptr;    // set for a line read as text
        mutable const plib::TString* text = nullptr;  // the value, once asked
    };

    // ascii: the line is known to be plain ASCII.
    void AddHeaderLine(std::string_view bytes, bool ascii);
    // The last field of that name (the one that counts), or null.
    const CField* FindField(const char16_t* name) const;
    // The name up to its first NUL, which a literal's view ends at.
    bool NameIs(const CField& field, std::u16string_view name) const;
    const plib::TString& ValueText(const CField& field) const;
    std::string_view ValueBytes(const CField& field) const { return {m_head.data() + field.value, field.valueLength}; }
    const plib::TString& Keep(plib::TString text) const;
    // Basic credentials, decoded once when the head is read.
    void DecodeCredentials();
    void DecodeCredentialText(std::string_view value);
    // Parse's work, on a request as a new one is but for its buffers.
    void Read(const char* begin, const char* end, const std::string* knownCredentials);

    // Reparse sets each member back as the constructor leaves it: a member
    // added here goes there too.
    std::string m_head;
    std::vector<CField> m_fields;
    // Texts the fields point to; list nodes stay where they are.
    mutable std::forward_list<plib::TString> m_texts;
    mutable HeaderMap m_headers;
    mutable bool m_headersMade = false;
    plib::TString m_method;
    plib::TString m_url;
    bool m_urlValid = true;
    bool m_conflictingLengths = false;
    // The last Content-Length field (the one that counts), found while the
    // head is read; -1 when there is none.
    int32_t m_lengthField = -1;
    plib::TString m_user;
    plib::TString m_password;
    bool m_malformedCredentials = false;
    bool m_credentialsKnown = false;
};

bool Base64Decode(size_t inputLength, const char* input, unsigned char* output, size_t& outputLength);

// Percent-decodes the target once; escaped bytes are taken as UTF-8 text.
plib::TString UnescapeUrl(const std::string& target);
// The same; false when the decoded bytes are not strict UTF-8 or hold a NUL.
bool UnescapeUrl(const std::string& target, plib::TString& url);
