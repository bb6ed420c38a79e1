#pragma once
// UTF-16 text value used across the whole system.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace plib {

// ANSI code page of the process: UTF-8 (65001) unless set otherwise; other
// 8-bit code pages go through iconv.
void SetAnsiCodePage(const char* iconvName);  // nullptr or "UTF-8" restores UTF-8
bool AnsiIsUtf8();

// Strict UTF conversions shared by the string types.
// Overlong forms, surrogates and over-long sequences make the decode fail.
bool DecodeUtf8(const char* p, size_t n, std::u16string& out);
bool EncodeUtf8(const char16_t* p, size_t n, std::string& out);
bool Utf32ToUtf16(const wchar_t* p, size_t n, std::u16string& out);
bool Utf16ToUtf32(const char16_t* p, size_t n, std::wstring& out);

class TString {
public:
    using unit = char16_t;

    TString() = default;
    TString(const TString&) = default;
    TString(TString&&) noexcept = default;
    TString& operator=(const TString&) = default;
    TString& operator=(TString&&) noexcept = default;

    TString(const char16_t* text);
    TString(const char16_t* text, size_t count);
    TString(const std::u16string& text);
    // Takes the text's buffer (cut at its first zero unit, as the copy is).
    TString(std::u16string&& text);
    TString(std::u16string_view text);
    TString(const wchar_t* text);
    TString(const std::wstring& text);
    TString(const char* ansi);
    TString(const std::string& ansi);
    TString(const std::vector<wchar_t>& buffer);
    TString(const std::vector<char>& buffer);
    // Bytes in a code page: 0 the ANSI code page, 65001 UTF-8, others through
    // iconv ("CP<n>"). Undecodable input gives the empty text.
    TString(const char* bytes, int32_t length, uint32_t codePage);

    TString& operator=(const char16_t* text);
    // Exchanges the buffers: a record filled from another takes its texts.
    void Swap(TString& other) noexcept { m_text.swap(other.m_text); }
    TString& operator=(const wchar_t* text);

    void AssignAnsi(const char* ansi);
    // Bytes below 0x80 (no NUL), as the units they are, into the buffer held.
    void AssignAscii(std::string_view ascii);

    static TString FromInt(int64_t value);
    static TString FromMultiByte(const void* bytes, int32_t count, int32_t* consumed = nullptr);
    static TString FromUtf8(std::string_view utf8);  // strict; empty on failure

    std::string ToNarrow() const;  // UTF-8
    std::string ToAnsi() const;
    std::wstring ToStdWString() const;
    const std::u16string& ToU16() const { return m_text; }

    int32_t ToInt(int32_t def = 0) const;
    int64_t ToInt64(int64_t def = 0) const;
    float ToFloat(float def = 0.0f) const;

    int32_t GetLength() const { return static_cast<int32_t>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    const char16_t* GetBuffer() const { return m_text.c_str(); }
    char16_t& GetAt(int32_t index) { return m_text.data()[static_cast<uint32_t>(index)]; }
    char16_t GetAt(int32_t index) const { return m_text.c_str()[static_cast<uint32_t>(index)]; }
    char16_t operator[](int32_t index) const { return GetAt(index); }

    int32_t Find(const TString& pattern, int32_t start = 0) const;
    int32_t FindNoCase(const TString& pattern) const;
    int32_t ReverseFind(const TString& pattern) const;
    int32_t ReverseFindChar(char16_t ch) const;

    TString Mid(int32_t start, int32_t count = -1) const;
    TString SubstringBetween(int32_t from, int32_t to) const;
    void Erase(int32_t start, int32_t count = -1);
    void Insert(int32_t index, const TString& other);
    TString& operator+=(const TString& other);
    void AppendChar(char16_t ch) { m_text.push_back(ch); }

    TString TrimLeft(const TString& set) const;
    TString TrimRight(const TString& set) const;
    TString Trim(const TString& set) const;
    TString MakeUpper() const;
    TString MakeLower() const;

    // An empty pattern matches nothing (no endless loop).
    bool Replace(const TString& pattern, const TString& replacement);
    int32_t ReplaceFirst(const TString& pattern, const TString& replacement, int32_t start = 0);
    void ReplaceChars(const char16_t* from, const char16_t* to);
    // An empty separator yields the whole text as one field.
    std::vector<TString> Split(const TString& separator) const;

    TString UrlEscape() const;
    TString XmlEscape() const;

    bool EqualsNoCase(const TString& other) const;
    int CompareNoCase(const TString& other) const;
    bool StartsWith(const TString& prefix) const;
    bool EndsWith(const TString& suffix) const;

    static void ClampRange(uint32_t length, uint32_t& start, uint32_t& count);

    // The text up to its first zero unit, found eight units at a time.
    std::u16string_view View() const;

private:
    std::u16string m_text;
};

extern const TString kWhitespace;

// The texts up to their first NUL, when their stored units differ.
bool SameTextUpToNul(const TString& a, const TString& b);
// By bytes, inline: the checks of every request compare texts they found
// equal before, and the same stored units are the same text without a look
// for a NUL.
inline bool operator==(const TString& a, const TString& b) {
    const std::u16string& x = a.ToU16();
    const std::u16string& y = b.ToU16();
    if (x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(char16_t)) == 0) return true;
    return SameTextUpToNul(a, b);
}
bool operator!=(const TString& a, const TString& b);
bool operator<(const TString& a, const TString& b);
bool operator>(const TString& a, const TString& b);
TString operator+(const TString& a, const TString& b);
// A chain of concatenations grows its first temporary instead of copying it
// at every step.
TString operator+(TString&& a, const TString& b);
// The parts one after another, made in one allocation (each part up to its
// first NUL, as a TString holds it): log lines of busy paths.
TString JoinText(std::initializer_list<std::u16string_view> parts);

// The same units, compared as bytes (the traits' compare of char16_t goes
// unit by unit); no NUL ends either.
bool SameUnits(std::u16string_view a, std::u16string_view b);

// The text last made from the same parts (units as they are): a thread's
// lines that repeat (every transfer of a connection) are copied, not made
// again. make() is called when the parts differ from the last ones.
class CRepeatedText {
public:
    template <class Make>
    const TString& Get(std::initializer_list<std::u16string_view> parts, Make&& make) {
        if (!Same(parts)) {
            m_text = make();
            Keep(parts);
        }
        return m_text;
    }

private:
    bool Same(std::initializer_list<std::u16string_view> parts) const;
    void Keep(std::initializer_list<std::u16string_view> parts);

    std::vector<std::u16string> m_parts;
    TString m_text;
    bool m_made = false;
};
std::wostream& operator<<(std::wostream& os, const TString& s);
std::ostream& operator<<(std::ostream& os, const TString& s);  // UTF-8

TString RepeatString(int32_t count, const TString& s);
TString ExtractBetween(const TString& text, const TString& startMarker, const TString& endMarker);

// Case-insensitive (ASCII) ordering for maps keyed by record names.
// Both texts end at their first NUL.
int CompareTextNoCase(const char16_t* a, const char16_t* b);

// Also finds keys by a literal, without making a TString of it.
struct TStringLessNoCase {
    using is_transparent = void;
    bool operator()(const TString& a, const TString& b) const { return a.CompareNoCase(b) < 0; }
    bool operator()(const TString& a, const char16_t* b) const { return CompareTextNoCase(a.GetBuffer(), b) < 0; }
    bool operator()(const char16_t* a, const TString& b) const { return CompareTextNoCase(a, b.GetBuffer()) < 0; }
};

}  // namespace plib

template <>
struct std::hash<plib::TString> {
    size_t operator()(const plib::TString& s) const noexcept { return std::hash<std::u16string>()(s.ToU16()); }
};
