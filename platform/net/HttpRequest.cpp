#include "platform/net/HttpRequest.h"

#include <algorithm>
#include <cstdint>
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

// No NUL and nothing above 0x7F: such bytes read as the same text in any
// ANSI code page handled without iconv.
bool IsAsciiText(std::string_view bytes) {
    const char* p = bytes.data();
    size_t i = 0;
    // Eight at a time: a byte that is 0 borrows into its top bit.
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (((w - 0x0101010101010101ull) | w) & 0x8080808080808080ull) return false;
    }
    for (; i < bytes.size(); ++i)
        if (static_cast<unsigned char>(p[i]) - 1u >= 0x7Fu) return false;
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

// Bytes as the ANSI text they are, as TString(std::string) reads them.
TString AnsiText(std::string_view bytes) {
    if (plib::AnsiIsUtf8() && IsAsciiText(bytes)) return AsciiText(bytes);
    return TString(std::string(bytes));
}

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Where the next CRLF starts, from p on; npos when there is none.
size_t FindLineEnd(std::string_view head, size_t p) {
    while (p < head.size()) {
        const void* cr = std::memchr(head.data() + p, '\r', head.size() - p);
        if (!cr) return std::string_view::npos;
        size_t at = static_cast<size_t>(static_cast<const char*>(cr) - head.data());
        if (at + 1 < head.size() && head[at + 1] == '\n') return at;
        p = at + 1;
    }
    return std::string_view::npos;
}

const TString& EmptyText() {
    static const TString empty;
    return empty;
}

// Strict UTF-8 as text; false when it is none.
bool Utf8Text(std::string_view bytes, TString& text) {
    if (IsAsciiText(bytes)) {
        text = AsciiText(bytes);
        return true;
    }
    text = TString::FromUtf8(bytes);
    return !text.IsEmpty() || bytes.empty();
}

constexpr std::u16string_view kContentLength = u"Content-Length";

// Value of each byte as a Base64 digit; -1 for the others, which are skipped.
constexpr struct CBase64Values {
    int8_t value[256];
    constexpr CBase64Values() : value() {
        for (int c = 0; c < 256; ++c) {
            value[c] = c >= 'A' && c <= 'Z'   ? static_cast<int8_t>(c - 'A')
                       : c >= 'a' && c <= 'z' ? static_cast<int8_t>(c - 'a' + 26)
                       : c >= '0' && c <= '9' ? static_cast<int8_t>(c - '0' + 52)
                       : c == '+'             ? int8_t{62}
                       : c == '/'             ? int8_t{63}
                                              : int8_t{-1};
        }
    }
} kBase64;

int Base64Value(unsigned char c) { return kBase64.value[c]; }

}  // namespace

bool Base64Decode(size_t inputLength, const char* input, unsigned char* output, size_t& outputLength) {
    size_t capacity = outputLength;
    size_t written = 0;
    size_t i = 0;
    // Whole groups of four digits, as a credential is, go in one step; the
    // loop below takes anything else the same way, one digit at a time.
    while (i + 4 <= inputLength && written + 3 <= capacity) {
        const auto* q = reinterpret_cast<const unsigned char*>(input + i);
        const int a = Base64Value(q[0]), b = Base64Value(q[1]), c = Base64Value(q[2]), d = Base64Value(q[3]);
        if ((a | b | c | d) < 0) break;
        const uint32_t word = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
        output[written++] = static_cast<unsigned char>(word >> 16);
        output[written++] = static_cast<unsigned char>(word >> 8);
        output[written++] = static_cast<unsigned char>(word);
        i += 4;
    }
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
    if (!std::memchr(target.data(), '%', target.size()) && IsAsciiText(target)) {
        // Nothing escaped and plain ASCII, as most targets: into the
        // buffer url holds.
        url.AssignAscii(target);
        return true;
    }
    std::u16string text;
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
    if (out.find('\0') != std::string::npos || !plib::DecodeUtf8(out.data(), out.size(), text)) {
        url = TString();
        return false;
    }
    url = TString(std::move(text));
    return true;
}

}  // namespace

bool UnescapeUrl(const std::string& target, TString& url) { return UnescapeTarget(target, url); }


CHttpRequest::CHttpRequest(const CHttpRequest& other)
    : m_head(other.m_head),
      m_fields(other.m_fields),
      m_headers(other.m_headers),
      m_headersMade(other.m_headersMade),
      m_method(other.m_method),
      m_url(other.m_url),
      m_urlValid(other.m_urlValid),
      m_conflictingLengths(other.m_conflictingLengths),
      m_lengthField(other.m_lengthField),
      m_user(other.m_user),
      m_password(other.m_password),
      m_malformedCredentials(other.m_malformedCredentials),
      m_credentialsKnown(other.m_credentialsKnown) {
    // The copied fields still point at the other's texts.
    for (CField& field : m_fields) {
        if (field.wideName) field.wideName = &Keep(*field.wideName);
        if (field.text) field.text = &Keep(*field.text);
    }
}

CHttpRequest& CHttpRequest::operator=(const CHttpRequest& other) {
    if (this != &other) *this = CHttpRequest(other);
    return *this;
}

const TString& CHttpRequest::Keep(TString text) const {
    m_texts.push_front(std::move(text));
    return m_texts.front();
}

void CHttpRequest::AddHeaderLine(std::string_view bytes, bool ascii) {
    CField field;
    if (ascii || IsAsciiText(bytes)) {
        // Plain ASCII, as nearly every field is: split and trimmed as bytes,
        // which reads the same as splitting the decoded text.
        size_t colon = bytes.find(':');
        std::string_view name = TrimBytes(colon == std::string_view::npos ? bytes : bytes.substr(0, colon));
        field.name = static_cast<uint32_t>(name.data() - m_head.data());
        field.nameLength = static_cast<uint32_t>(name.size());
        if (colon != std::string_view::npos) {
            std::string_view value = TrimBytes(bytes.substr(colon + 1));
            field.value = static_cast<uint32_t>(value.data() - m_head.data());
            field.valueLength = static_cast<uint32_t>(value.size());
        }
    } else {
        TString line{std::string(bytes)};
        int32_t colon = line.Find(u":", 0);
        TString name = colon < 0 ? line : line.Mid(0, colon);
        TString value = colon < 0 ? TString() : line.Mid(colon + 1, -1);
        field.wideName = &Keep(name.Trim(plib::kWhitespace));
        field.text = &Keep(value.Trim(plib::kWhitespace));
    }
    m_fields.push_back(field);
}

bool CHttpRequest::NameIs(const CField& field, std::u16string_view name) const {
    if (field.wideName) return plib::CompareTextNoCase(field.wideName->GetBuffer(), name.data()) == 0;
    if (field.nameLength != name.size()) return false;
    const char* p = m_head.data() + field.name;
    // Most names come spelled as asked: letter case is looked at only
    // where a unit differs.
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t c = static_cast<unsigned char>(p[i]);
        if (c != name[i] && AsciiLower(name[i]) != AsciiLower(c)) return false;
    }
    return true;
}

const CHttpRequest::CField* CHttpRequest::FindField(const char16_t* name) const {
    const char16_t first = AsciiLower(name[0]);
    size_t length = SIZE_MAX;  // counted when a first letter matches
    // From the end: of repeated fields the last one counts.
    for (size_t i = m_fields.size(); i-- > 0;) {
        const CField& field = m_fields[i];
        if (field.wideName) {
            if (plib::CompareTextNoCase(field.wideName->GetBuffer(), name) == 0) return &field;
            continue;
        }
        if (field.nameLength == 0) {
            if (first == u'\0') return &field;
            continue;
        }
        if (AsciiLower(static_cast<unsigned char>(m_head[field.name])) != first) continue;
        if (length == SIZE_MAX) length = std::char_traits<char16_t>::length(name);
        if (NameIs(field, std::u16string_view(name, length))) return &field;
    }
    return nullptr;
}

const TString& CHttpRequest::ValueText(const CField& field) const {
    if (!field.text) field.text = &Keep(AsciiText(ValueBytes(field)));
    return *field.text;
}

CHttpRequest CHttpRequest::Parse(const char* begin, const char* end) { return Parse(begin, end, nullptr); }

CHttpRequest CHttpRequest::Parse(const char* begin, const char* end, const std::string* knownCredentials) {
    CHttpRequest r;
    r.Read(begin, end, knownCredentials);
    return r;
}

void CHttpRequest::Reparse(const char* begin, const char* end, const std::string* knownCredentials) {
    // Every member as a new request has it (each one, as the constructor
    // leaves it), the buffers of head, fields and target kept.
    m_head.clear();
    m_fields.clear();
    if (!m_texts.empty()) m_texts.clear();
    if (!m_headers.empty()) m_headers.clear();
    m_headersMade = false;
    m_method.Erase(0);
    m_url.Erase(0);
    m_urlValid = true;
    m_conflictingLengths = false;
    m_lengthField = -1;
    if (!m_user.IsEmpty()) m_user = TString();
    if (!m_password.IsEmpty()) m_password = TString();
    m_malformedCredentials = false;
    m_credentialsKnown = false;
    Read(begin, end, knownCredentials);
}

void CHttpRequest::Read(const char* begin, const char* end, const std::string* knownCredentials) {
    CHttpRequest& r = *this;
    if (!begin || end <= begin) return;
    r.m_head.assign(begin, end);
    r.m_fields.reserve(8);
    const std::string_view head(r.m_head);
    // Most heads are ASCII throughout: their lines need no look each.
    const bool ascii = IsAsciiText(head);
    // Lines are split on CRLF; the request line stays as bytes so that the
    // target is percent-decoded before it is read as text.
    size_t p = 0;
    bool first = true;
    size_t length = SIZE_MAX;  // the last Content-Length field
    while (p < head.size() || first) {
        size_t q = FindLineEnd(head, p);
        if (q == std::string_view::npos) {
            if (p >= head.size()) break;
            q = head.size();
        }
        const std::string_view line = head.substr(p, q - p);
        p = q == head.size() ? q : q + 2;
        if (!first) {
            r.AddHeaderLine(line, ascii);
            // A Content-Length that differs from the one before it.
            const CField& field = r.m_fields.back();
            if (r.NameIs(field, kContentLength)) {
                if (length != SIZE_MAX) {
                    const CField& before = r.m_fields[length];
                    const bool same = !before.wideName && !field.wideName
                                          ? r.ValueBytes(before) == r.ValueBytes(field)
                                          : r.ValueText(before) == r.ValueText(field);
                    if (!same) r.m_conflictingLengths = true;
                }
                length = r.m_fields.size() - 1;
            }
            continue;
        }
        first = false;
        size_t sp = line.find(' ');
        const std::string_view method = line.substr(0, sp);
        if (ascii && plib::AnsiIsUtf8())
            r.m_method.AssignAscii(method);
        else
            r.m_method = AnsiText(method);
        if (sp != std::string_view::npos) {
            size_t sp2 = line.find(' ', sp + 1);
            r.m_urlValid =
                UnescapeTarget(line.substr(sp + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp - 1),
                               r.m_url);
        }
    }
    if (length != SIZE_MAX) r.m_lengthField = static_cast<int32_t>(length);
    std::string_view credentialBytes;
    if (knownCredentials && r.GetCredentialBytes(credentialBytes) && credentialBytes == *knownCredentials)
        r.m_credentialsKnown = true;
    else
        r.DecodeCredentials();
}

const CHttpRequest::HeaderMap& CHttpRequest::GetHeaders() const {
    if (!m_headersMade) {
        m_headersMade = true;
        for (const CField& field : m_fields) {
            TString name = field.wideName ? *field.wideName
                                          : AsciiText(std::string_view(m_head.data() + field.name, field.nameLength));
            // The first spelling of a name stays, with the last value.
            auto it = m_headers.lower_bound(name);
            if (it != m_headers.end() && !m_headers.key_comp()(name, it->first))
                it->second = ValueText(field);
            else
                m_headers.emplace_hint(it, std::move(name), ValueText(field));
        }
    }
    return m_headers;
}

const TString& CHttpRequest::GetHeader(const TString& name) const { return GetHeader(name.GetBuffer()); }

const TString& CHttpRequest::GetHeader(const char16_t* name) const {
    const CField* field = FindField(name);
    return field ? ValueText(*field) : EmptyText();
}

int64_t CHttpRequest::GetContentLength() const {
    return m_lengthField >= 0 ? ValueText(m_fields[static_cast<size_t>(m_lengthField)]).ToInt64(0) : 0;
}

bool CHttpRequest::IsContentLengthValid() const {
    if (m_conflictingLengths) return false;
    if (m_lengthField < 0) return true;
    const CField* field = &m_fields[static_cast<size_t>(m_lengthField)];
    const TString& v = ValueText(*field);
    if (v.IsEmpty() || v.GetLength() > 18) return false;
    for (int32_t i = 0; i < v.GetLength(); ++i)
        if (v[i] < u'0' || v[i] > u'9') return false;
    return true;
}

bool CHttpRequest::GetCredentialBytes(std::string_view& bytes) const {
    const CField* field = FindField(u"Authorization");
    if (!field || field->wideName || !plib::AnsiIsUtf8()) return false;
    bytes = ValueBytes(*field);
    return true;
}

void CHttpRequest::DecodeCredentials() {
    const CField* field = FindField(u"Authorization");
    if (!field) return;
    if (!field->wideName && plib::AnsiIsUtf8()) {
        // ASCII bytes are their own UTF-8 form.
        DecodeCredentialText(ValueBytes(*field));
        return;
    }
    const TString& header = ValueText(*field);
    const std::u16string& all = header.ToU16();
    const std::u16string_view text(all.data(), std::min(all.size(), all.find(u'\0')));
    // ASCII reads as the same bytes in UTF-8, the ANSI code page then.
    bool ascii = plib::AnsiIsUtf8();
    for (size_t i = 0; ascii && i < text.size(); ++i) ascii = text[i] < 0x80;
    DecodeCredentialText(ascii ? std::string(text.begin(), text.end()) : header.ToAnsi());
}

void CHttpRequest::DecodeCredentialText(std::string_view value) {
    if (value.substr(0, 6) != "Basic ") return;
    unsigned char buffer[4096];
    size_t length = sizeof buffer - 1;
    Base64Decode(value.size() - 6, value.data() + 6, buffer, length);
    // Read as the C text it was: up to its first NUL.
    const char* bytes = reinterpret_cast<const char*>(buffer);
    const std::string_view decoded(bytes, strnlen(bytes, length));
    if (!plib::AnsiIsUtf8()) {
        buffer[length] = 0;
        const TString credentials(bytes);
        int32_t colon = credentials.Find(u":", 0);
        if (colon >= 0) {
            m_user = credentials.Mid(0, colon);
            m_password = credentials.Mid(colon + 1, -1);
        }
        m_malformedCredentials = !credentials.IsEmpty() && colon < 0;
        return;
    }
    // In UTF-8 a ':' byte is always the character, and the text decodes
    // when both sides of it do.
    const size_t colon = decoded.find(':');
    if (colon == std::string_view::npos) {
        m_malformedCredentials = !TString::FromUtf8(decoded).IsEmpty();
        return;
    }
    TString user, password;
    // Text that is no UTF-8 reads as no credentials at all.
    if (!Utf8Text(decoded.substr(0, colon), user) || !Utf8Text(decoded.substr(colon + 1), password)) return;
    m_user = std::move(user);
    m_password = std::move(password);
}
