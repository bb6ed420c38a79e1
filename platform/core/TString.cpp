/*
 * Stores text as UTF-16 units in m_text and converts it to and from UTF-8, UTF-32 and one
 * configurable process-wide narrow encoding. Byte input in other encodings is first turned into
 * UTF-8 by iconv and then decoded, and output to the narrow encoding takes the reverse route
 * through UTF-8. Searches, comparisons and conversions work on a view that stops at the first NUL,
 * even when m_text holds units beyond it. Failed conversions end as empty text instead of an
 * error. SetAnsiCodePage changes shared state, so it affects later narrow conversions of existing
 * objects too.
 */
#include "platform/core/TString.h"
#include "platform/core/Utf8.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <ostream>

#include <emmintrin.h>

namespace plib {

namespace {

// Length up to the first NUL (a text ends there, as in its C form), eight
// units at a time: every comparison, search and conversion starts here.
size_t TextLength(const char16_t* p, size_t n) {
    // Whole blocks of eight are loaded only while they fit inside n, so nothing past the range is
    // read; the scalar loop handles the last zero to seven units.
    size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(v, zero));
        // The mask has two bits per 16-bit unit, hence the halving: a NUL in unit 3 sets bits 6
        // and 7, the lowest set bit is 6, and 6 / 2 gives 3. The lowest bit is the earliest NUL in
        // the block.
        if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
    }
    for (; i < n; ++i)
        if (p[i] == u'\0') return i;
    return n;
}

}  // namespace

const TString kWhitespace(u" \t\n\r");

namespace {

// Guards g_cpName. The atomic flag beside it lets conversions test for the UTF-8 case without
// taking this lock.
std::mutex g_cpMutex;
std::string g_cpName;            // empty: UTF-8
std::atomic<bool> g_cpUtf8{true};

// Returns a copy made under the lock, so the caller can keep using its characters after another
// thread has replaced the name.
std::string AnsiCodePageName() {
    std::lock_guard<std::mutex> lock(g_cpMutex);
    return g_cpName;
}

// Converts through iconv; false on any invalid or unconvertible input.
bool IconvConvert(const char* from, const char* to, const char* in, size_t inLen, std::string& out) {
    // iconv_open takes the target encoding first and the source second, the reverse of this
    // function's parameter order. An unknown encoding name fails here, before out is touched.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    // Sized so that one pass normally suffices, for example 56 bytes for 10 input bytes.
    // Correctness doesn't depend on it, because the loop drains the buffer and reuses it.
    std::string buf(inLen * 4 + 16, '\0');
    char* inPtr = const_cast<char*>(in);
    size_t inLeft = inLen;
    bool ok = true;
    while (inLeft > 0) {
        char* outPtr = buf.data();
        size_t outLeft = buf.size();
        size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        // Appended before the result is checked: a call that stops with E2BIG has still produced
        // output and advanced inPtr and inLeft, and the next round continues from there.
        out.append(buf.data(), buf.size() - outLeft);
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // Both an invalid sequence and a character cut off at the end of the input land here.
            // What was converted so far stays in out, so callers must go by the return value.
            ok = false;
            break;
        }
    }
    // Reached after success and failure alike, so the descriptor is released on both paths.
    iconv_close(cd);
    return ok;
}

bool IsAsciiUpper(char16_t c) { return c >= u'A' && c <= u'Z'; }
// Folds A to Z only; accented and non-Latin letters pass through unchanged, which makes the
// case-insensitive operations independent of locale.
char16_t AsciiLower(char16_t c) { return IsAsciiUpper(c) ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

// Null, empty and either spelling of UTF-8 select the built-in decoder; other names are stored
// unchecked and are first tried when a conversion opens them. Name and flag change under one lock,
// so two concurrent setters can't leave a mixed pair.
void SetAnsiCodePage(const char* iconvName) {
    std::lock_guard<std::mutex> lock(g_cpMutex);
    if (!iconvName || !*iconvName || strcasecmp(iconvName, "UTF-8") == 0 || strcasecmp(iconvName, "UTF8") == 0) {
        g_cpName.clear();
        g_cpUtf8 = true;
    } else {
        g_cpName = iconvName;
        g_cpUtf8 = false;
    }
}

bool AnsiIsUtf8() { return g_cpUtf8; }

// Strict decoder: a malformed sequence anywhere makes it return false, with the part decoded so
// far left in out, which is why callers clear their text on failure. NUL bytes inside n are
// decoded like other ASCII.
bool DecodeUtf8(const char* p, size_t n, std::u16string& out) {
    out.clear();
    // UTF-8 never yields more UTF-16 units than it has bytes (four bytes become two units at
    // most), so n is enough capacity.
    out.reserve(n);
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            // Runs of ASCII, the most of any record text, in one step.
            size_t end = i + 1;
            while (end < n && s[end] < 0x80) ++end;
            // Widened in place: append from a byte range would build a
            // temporary string first.
            const size_t at = out.size();
            out.resize(at + (end - i));
            for (size_t k = i; k < end; ++k) out[at + (k - i)] = static_cast<char16_t>(s[k]);
            i = end;
            continue;
        }
        int len;
        char32_t cp;
        // Smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to
        // 0, which is below 0x80.
        char32_t min;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
        else return false;
        // A sequence cut off by the end of the input fails before its continuation bytes are read.
        if (i + len > n) return false;
        for (int k = 1; k < len; ++k) {
            unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and then
            // 0x20AC, the euro sign.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Encoded surrogates are refused as well, so decoded text holds surrogates only as the
        // pairs built below.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            // Splits the 20 bits left after subtracting 0x10000 into two halves: U+1F600 leaves
            // 0xF600, whose upper part 0x3D gives D83D and lower part 0x200 gives DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return true;
}

namespace {
// Reads one code point from UTF-16; false on a lone surrogate.
bool NextCodePoint(const char16_t* p, size_t n, size_t& i, char32_t& cp) {
    char16_t c = p[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
        if (i + 1 >= n) return false;
        char16_t d = p[i + 1];
        if (d < 0xDC00 || d > 0xDFFF) return false;
        // Reverses the surrogate split: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (d - 0xDC00);
        i += 2;
        return true;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    cp = c;
    ++i;
    return true;
}
}  // namespace

namespace {
// Narrows the ASCII units at the start of p, eight at a time, into out
// (sized for them by the caller); answers how many there were. Paths and
// names are ASCII nearly always, and each is converted on every request.
size_t NarrowAsciiPrefix(const char16_t* p, size_t n, char* out) {
    size_t i = 0;
    // A unit is ASCII exactly when the bits covered by this mask are all clear, that is, when it
    // is below 0x80.
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // All sixteen mask bits must be set for the block to be pure ASCII. Otherwise the scalar
        // loop below takes the units before the first non-ASCII one.
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), zero)) != 0xFFFF) break;
        // Packing squeezes eight units into eight bytes without saturating, as each is below 0x80,
        // and only those eight low bytes are stored.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(v, v));
    }
    for (; i < n && p[i] < 0x80; ++i) out[i] = static_cast<char>(p[i]);
    return i;
}
}  // namespace

// Replaces out with the UTF-8 form of n units; a lone surrogate makes it return false with partial
// output left behind. Pure ASCII finishes after the prefix step, without entering the general
// loop.
bool EncodeUtf8(const char16_t* p, size_t n, std::string& out) {
    out.resize(n);
    size_t i = NarrowAsciiPrefix(p, n, out.data());
    if (i == n) return true;
    // Drops the unused tail of the n bytes reserved for the prefix, so that the loop appends right
    // after the converted part.
    out.resize(i);
    while (i < n) {
        if (p[i] < 0x80) {
            // Runs of ASCII, most of any text, copied in one step.
            size_t end = i + 1;
            while (end < n && p[end] < 0x80) ++end;
            const size_t at = out.size();
            out.resize(at + (end - i));
            for (size_t k = i; k < end; ++k) out[at + (k - i)] = static_cast<char>(p[k]);
            i = end;
            continue;
        }
        char32_t cp;
        if (!NextCodePoint(p, n, i, cp)) return false;
        AppendUtf8(out, cp);
    }
    return true;
}

// Picks one to four bytes by the size of cp and does no validation, so surrogates and values above
// 0x10FFFF must be ruled out by the caller, as NextCodePoint does for EncodeUtf8.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Treats each wchar_t as a whole code point. Surrogate values and anything above 0x10FFFF,
// including negative wchar_t values after the cast, make it fail.
bool Utf32ToUtf16(const wchar_t* p, size_t n, std::u16string& out) {
    out.clear();
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        auto cp = static_cast<char32_t>(p[i]);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return true;
}

bool Utf16ToUtf32(const char16_t* p, size_t n, std::wstring& out) {
    out.clear();
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        char32_t cp;
        if (!NextCodePoint(p, n, i, cp)) return false;
        out.push_back(static_cast<wchar_t>(cp));
    }
    return true;
}

// ---- construction ---------------------------------------------------------

TString::TString(const char16_t* text) {
    if (text) m_text.assign(text);
}

// Takes exactly count units without looking for a NUL, so the pointer must cover that many. Units
// after an embedded NUL stay stored but are hidden by View.
TString::TString(const char16_t* text, size_t count) {
    if (text) m_text.assign(text, count);
}

TString::TString(const std::u16string& text) : m_text(text.data(), TextLength(text.data(), text.size())) {}

// Takes over the caller's buffer and shortens it in place at the first NUL, so no characters are
// copied to another buffer.
TString::TString(std::u16string&& text) : m_text(std::move(text)) {
    m_text.resize(TextLength(m_text.data(), m_text.size()));
}

TString::TString(std::u16string_view text) : m_text(text.data(), TextLength(text.data(), text.size())) {}

TString::TString(const wchar_t* text) {
    if (!text) return;
    if (!Utf32ToUtf16(text, wcslen(text), m_text)) m_text.clear();
}

TString::TString(const std::wstring& text) : TString(text.c_str()) {}

TString::TString(const char* ansi) { AssignAnsi(ansi); }

// Going through c_str cuts the input at its first NUL, as for a plain C string.
TString::TString(const std::string& ansi) { AssignAnsi(ansi.c_str()); }

TString::TString(const std::vector<wchar_t>& buffer) {
    // The buffer need not be terminated: a NUL is added to a private copy, and an earlier NUL in
    // the buffer still ends the text.
    std::vector<wchar_t> copy(buffer);
    copy.push_back(L'\0');
    *this = TString(copy.data());
}

TString::TString(const std::vector<char>& buffer) {
    std::vector<char> copy(buffer);
    copy.push_back('\0');
    AssignAnsi(copy.data());
}

// Page 0 means the process-wide encoding, 65001 means UTF-8, and other numbers become an iconv
// name such as CP1252 for 1252. A negative length means NUL-terminated input, and a null pointer
// or zero length leaves the text empty. With an explicit length, bytes are decoded past an
// embedded NUL.
TString::TString(const char* bytes, int32_t length, uint32_t codePage) {
    if (!bytes || length == 0) return;
    size_t n = length < 0 ? strlen(bytes) : static_cast<size_t>(length);
    if (codePage == 0) {
        if (AnsiIsUtf8()) {
            if (!DecodeUtf8(bytes, n, m_text)) m_text.clear();
            return;
        }
        std::string utf8;
        if (!IconvConvert(AnsiCodePageName().c_str(), "UTF-8", bytes, n, utf8) ||
            !DecodeUtf8(utf8.data(), utf8.size(), m_text))
            m_text.clear();
        return;
    }
    if (codePage == 65001) {
        if (!DecodeUtf8(bytes, n, m_text)) m_text.clear();
        return;
    }
    std::string utf8;
    std::string from = "CP" + std::to_string(codePage);
    if (!IconvConvert(from.c_str(), "UTF-8", bytes, n, utf8) || !DecodeUtf8(utf8.data(), utf8.size(), m_text))
        m_text.clear();
}

TString& TString::operator=(const char16_t* text) {
    // The new string is built completely before the old one is replaced, so text may point into
    // this object's own buffer.
    m_text = text ? std::u16string(text) : std::u16string();
    return *this;
}

TString& TString::operator=(const wchar_t* text) {
    *this = TString(text);
    return *this;
}

// Replaces the text with a NUL-terminated string in the process-wide encoding. Null, empty or
// undecodable input leaves it empty, never partly filled.
void TString::AssignAnsi(const char* ansi) {
    m_text.clear();
    if (!ansi || !*ansi) return;
    size_t n = strlen(ansi);
    if (AnsiIsUtf8()) {
        if (!DecodeUtf8(ansi, n, m_text)) m_text.clear();
        return;
    }
    std::string utf8;
    if (!IconvConvert(AnsiCodePageName().c_str(), "UTF-8", ansi, n, utf8) ||
        !DecodeUtf8(utf8.data(), utf8.size(), m_text))
        m_text.clear();
}

// Widens byte by byte with no decoding, so the input must really be ASCII; a byte of 0x80 or more
// would become the unit with the same number. The inner cast to unsigned char prevents sign
// extension.
void TString::AssignAscii(std::string_view ascii) {
    m_text.resize(ascii.size());
    for (size_t i = 0; i < ascii.size(); ++i) m_text[i] = static_cast<char16_t>(static_cast<unsigned char>(ascii[i]));
}

TString TString::FromInt(int64_t value) { return TString(std::to_string(value)); }

// Decodes UTF-8 up to the first NUL or the end of count bytes. Null or empty input reports 1 in
// consumed; otherwise the figure is the number of bytes before the NUL, so "ab" followed by a NUL
// reports 2.
TString TString::FromMultiByte(const void* bytes, int32_t count, int32_t* consumed) {
    const auto* p = static_cast<const char*>(bytes);
    if (count == 0 || !p || p[0] == '\0') {
        if (consumed) *consumed = 1;
        return TString();
    }
    // A negative count means zero-terminated text.
    size_t n = count < 0 ? strlen(p) : static_cast<size_t>(count);
    const void* z = memchr(p, 0, n);
    size_t len = z ? static_cast<size_t>(static_cast<const char*>(z) - p) : n;
    TString r;
    // On malformed input consumed is left unwritten, so a caller that needs it must set it
    // beforehand.
    if (!DecodeUtf8(p, len, r.m_text)) return TString();
    if (consumed) *consumed = static_cast<int32_t>(len);
    return r;
}

TString TString::FromUtf8(std::string_view utf8) {
    TString r;
    auto z = utf8.find('\0');
    if (z != std::string_view::npos) utf8 = utf8.substr(0, z);
    if (!DecodeUtf8(utf8.data(), utf8.size(), r.m_text)) r.m_text.clear();
    return r;
}

// Yields UTF-8 whatever the process-wide encoding is. Text with a lone surrogate gives an empty
// string, which looks the same as empty text to the caller.
std::string TString::ToNarrow() const {
    auto v = View();
    std::string out;
    if (v.empty() || !EncodeUtf8(v.data(), v.size(), out)) return std::string();
    return out;
}

std::string TString::ToAnsi() const {
    if (AnsiIsUtf8()) return ToNarrow();
    std::string utf8 = ToNarrow();
    std::string out;
    if (utf8.empty()) return out;
    // The suffix asks iconv to approximate characters the target encoding lacks; if it still can't
    // convert one, the whole result is empty.
    std::string to = AnsiCodePageName() + "//TRANSLIT";
    if (!IconvConvert("UTF-8", to.c_str(), utf8.data(), utf8.size(), out)) return std::string();
    return out;
}

std::wstring TString::ToStdWString() const {
    auto v = View();
    std::wstring out;
    if (!Utf16ToUtf32(v.data(), v.size(), out)) return std::wstring();
    return out;
}

// Parses a leading decimal number, skipping white space before it and ignoring what follows it:
// "12ab" gives 12. def is returned only when no digits are found, while out-of-range values are
// clamped, so "3000000000" gives 2147483647.
int32_t TString::ToInt(int32_t def) const {
    std::string s = ToNarrow();
    if (s.empty()) return def;
    const char* p = s.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (end == p) return def;
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Parses like ToInt, but out-of-range numbers stop at the 64-bit limits because strtoll itself
// saturates there.
int64_t TString::ToInt64(int64_t def) const {
    std::string s = ToNarrow();
    if (s.empty()) return def;
    const char* p = s.c_str();
    char* end = nullptr;
    long long v = strtoll(p, &end, 10);
    if (end == p) return def;
    return v;
}

// strtof also accepts exponents, and its decimal separator follows the C locale in force.
float TString::ToFloat(float def) const {
    std::string s = ToNarrow();
    if (s.empty()) return def;
    const char* p = s.c_str();
    char* end = nullptr;
    float v = strtof(p, &end);
    if (end == p) return def;
    return v;
}

std::u16string_view TString::View() const { return std::u16string_view(m_text.data(), TextLength(m_text.data(), m_text.size())); }

// ---- search -----------------------------------------------------------------

int32_t TString::Find(const TString& pattern, int32_t start) const {
    auto v = View();
    // A negative start turns into a huge unsigned value and is clamped to the length, so it
    // searches from the end rather than from the beginning.
    auto s = std::min<uint32_t>(static_cast<uint32_t>(start), static_cast<uint32_t>(v.size()));
    auto pos = v.find(pattern.View(), s);
    return pos == std::u16string_view::npos ? -1 : static_cast<int32_t>(pos);
}

// Tries each position in turn, folding ASCII letters only. Empty text gives -1 even for an empty
// pattern, while an empty pattern in non-empty text matches at 0.
int32_t TString::FindNoCase(const TString& pattern) const {
    auto v = View();
    auto p = pattern.View();
    if (v.empty()) return -1;
    // Settles the longer pattern before the loop, so each index i + k below stays within the text.
    if (p.size() > v.size()) return -1;
    for (size_t i = 0; i + p.size() <= v.size(); ++i) {
        size_t k = 0;
        while (k < p.size() && AsciiLower(v[i + k]) == AsciiLower(p[k])) ++k;
        if (k == p.size()) return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t TString::ReverseFind(const TString& pattern) const {
    auto pos = View().rfind(pattern.View());
    return pos == std::u16string_view::npos ? -1 : static_cast<int32_t>(pos);
}

int32_t TString::ReverseFindChar(char16_t ch) const {
    auto pos = View().rfind(ch);
    return pos == std::u16string_view::npos ? -1 : static_cast<int32_t>(pos);
}

// ---- editing ------------------------------------------------------------------

void TString::ClampRange(uint32_t length, uint32_t& start, uint32_t& count) {
    if (start > length) start = length;
    // Compares with length - start instead of adding start and count, which could wrap. With
    // length 10, start 7 and count -1 (4294967295 unsigned), count becomes 3, which is how -1
    // comes to mean "to the end".
    if (count > length - start) count = length - start;
}

TString TString::Mid(int32_t start, int32_t count) const {
    auto s = static_cast<uint32_t>(start);
    auto c = static_cast<uint32_t>(count);
    ClampRange(static_cast<uint32_t>(m_text.size()), s, c);
    return TString(std::u16string_view(m_text).substr(s, c));
}

// The range includes from and excludes to; an empty or reversed one gives empty text. A to of -1
// becomes the largest unsigned value, so the result runs to the end of the text.
TString TString::SubstringBetween(int32_t from, int32_t to) const {
    auto f = static_cast<uint32_t>(from);
    auto t = static_cast<uint32_t>(to);
    if (f < t) return Mid(from, static_cast<int32_t>(t - f));
    return TString();
}

void TString::Erase(int32_t start, int32_t count) {
    auto s = static_cast<uint32_t>(start);
    auto c = static_cast<uint32_t>(count);
    ClampRange(static_cast<uint32_t>(m_text.size()), s, c);
    m_text.erase(s, c);
}

void TString::Insert(int32_t index, const TString& other) {
    // An index beyond the end, or a negative one after the cast, appends.
    auto i = std::min<uint32_t>(static_cast<uint32_t>(index), static_cast<uint32_t>(m_text.size()));
    m_text.insert(i, other.View());
}

TString& TString::operator+=(const TString& other) {
    m_text.append(other.View());
    return *this;
}

TString TString::TrimLeft(const TString& set) const {
    auto v = View();
    auto chars = set.View();
    size_t i = 0;
    while (i < v.size() && chars.find(v[i]) != std::u16string_view::npos) ++i;
    return TString(v.substr(i));
}

TString TString::TrimRight(const TString& set) const {
    auto v = View();
    auto chars = set.View();
    size_t n = v.size();
    while (n > 0 && chars.find(v[n - 1]) != std::u16string_view::npos) --n;
    return TString(v.substr(0, n));
}

// The second loop stops at i, so text made up wholly of set characters gives length 0 instead of
// an underflow. For " a " the bounds end at 1 and 2, leaving "a".
TString TString::Trim(const TString& set) const {
    // Both ends in one pass and one copy: replies and error texts pass here.
    auto v = View();
    auto chars = set.View();
    size_t i = 0, n = v.size();
    while (i < n && chars.find(v[i]) != std::u16string_view::npos) ++i;
    while (n > i && chars.find(v[n - 1]) != std::u16string_view::npos) --n;
    return TString(v.substr(i, n - i));
}

TString TString::MakeUpper() const {
    TString r(View());
    for (auto& c : r.m_text)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return r;
}

TString TString::MakeLower() const {
    TString r(View());
    for (auto& c : r.m_text) c = AsciiLower(c);
    return r;
}

// Scans the original text and builds the result separately, so replaced text isn't searched again:
// "a" to "aa" turns "aba" into "aabaa". Because m_text changes only in the final swap, pattern and
// replacement may be this same object. Returns whether anything matched; without a match the text
// is unchanged.
bool TString::Replace(const TString& pattern, const TString& replacement) {
    auto p = pattern.View();
    // An empty pattern matches everywhere without advancing pos, so the loop below would never
    // end.
    if (p.empty()) return false;
    auto v = View();
    std::u16string out;
    size_t pos = 0;
    bool found = false;
    for (;;) {
        size_t q = v.find(p, pos);
        if (q == std::u16string_view::npos) break;
        found = true;
        out.append(v.substr(pos, q - pos));
        out.append(replacement.View());
        pos = q + p.size();
    }
    if (!found) return false;
    out.append(v.substr(pos));
    m_text.swap(out);
    return true;
}

// Returns the index just after the inserted replacement, or -1 without a match, so the result can
// serve as the next start. In "a-b-c", replacing "-" with "--" from 0 gives "a--b-c" and returns
// 3, past the new dashes.
int32_t TString::ReplaceFirst(const TString& pattern, const TString& replacement, int32_t start) {
    if (pattern.IsEmpty()) return -1;
    int32_t q = Find(pattern, start);
    if (q < 0) return -1;
    Erase(q, pattern.GetLength());
    Insert(q, replacement);
    return q + replacement.GetLength();
}

// Pairs the two strings by position and stops at the end of the shorter one, so surplus characters
// in the longer have no effect.
void TString::ReplaceChars(const char16_t* from, const char16_t* to) {
    if (!from || !to) return;
    for (auto& c : m_text) {
        for (size_t k = 0; from[k] != 0 && to[k] != 0; ++k)
            if (c == from[k]) c = to[k];
    }
}

// Empty pieces between separators are kept, but one after a final separator is dropped: "a,,b,"
// gives "a", "" and "b". Empty text gives no pieces, and an empty separator gives the whole text
// as one.
std::vector<TString> TString::Split(const TString& separator) const {
    std::vector<TString> out;
    auto v = View();
    auto sep = separator.View();
    if (v.empty()) return out;
    if (sep.empty()) {
        out.emplace_back(v);
        return out;
    }
    size_t p = 0;
    for (;;) {
        size_t q = v.find(sep, p);
        if (q == std::u16string_view::npos) break;
        out.emplace_back(v.substr(p, q - p));
        p = q + sep.size();
    }
    if (p < v.size()) out.emplace_back(v.substr(p));
    return out;
}

TString TString::UrlEscape() const {
    // One path segment: everything but unreserved characters and a few
    // sub-delimiters is percent-encoded as UTF-8.
    static const char* kHex = "0123456789ABCDEF";
    std::string utf8 = ToNarrow();
    std::u16string out;
    for (unsigned char c : utf8) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    strchr("-._~!$&'()*+,;=:@", c) != nullptr;
        // strchr also matches the terminator of its list, so a zero byte would otherwise count as
        // a character to keep.
        if (c == 0) keep = false;
        if (keep) {
            out.push_back(c);
        } else {
            // Two hex digits per UTF-8 byte: é is C3 A9 and comes out as %C3%A9.
            out.push_back(u'%');
            out.push_back(static_cast<char16_t>(kHex[c >> 4]));
            out.push_back(static_cast<char16_t>(kHex[c & 15]));
        }
    }
    return TString(out);
}

TString TString::XmlEscape() const {
    TString r(View());
    // The ampersand must go first; later it would also hit the entities added here and turn "&lt;"
    // into "&amp;lt;".
    r.Replace(u"&", u"&amp;");
    r.Replace(u">", u"&gt;");
    r.Replace(u"<", u"&lt;");
    r.Replace(u"'", u"&apos;");
    r.Replace(u"\"", u"&quot;");
    return r;
}

int TString::CompareNoCase(const TString& other) const {
    // Both texts end at their first NUL (c_str ends every one with one), so
    // the walk needs no length of either: header and name lookups pass here.
    return CompareTextNoCase(m_text.c_str(), other.m_text.c_str());
}

TString JoinText(std::initializer_list<std::u16string_view> parts) {
    size_t total = 0;
    for (std::u16string_view part : parts) total += part.size();
    std::u16string out;
    // The total counts whole parts, including anything after a NUL that is dropped below, so it is
    // an upper bound and the appends don't reallocate.
    out.reserve(total);
    for (std::u16string_view part : parts) out.append(part.data(), TextLength(part.data(), part.size()));
    return TString(std::move(out));
}

// Both pointers must be non-null and NUL-terminated. The order is that of the lowered unit values,
// and a text that is a prefix of the other sorts first: "ab" against "ABC" compares 0 with 'c' and
// gives -1.
int CompareTextNoCase(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        char16_t x = AsciiLower(*a);
        char16_t y = AsciiLower(*b);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

bool TString::EqualsNoCase(const TString& other) const { return CompareNoCase(other) == 0; }

bool TString::StartsWith(const TString& prefix) const {
    auto v = View();
    auto s = prefix.View();
    // The length test must come first, since memcmp would otherwise read past the shorter text. An
    // empty prefix matches.
    return v.size() >= s.size() && std::memcmp(v.data(), s.data(), s.size() * sizeof(char16_t)) == 0;
}

bool TString::EndsWith(const TString& suffix) const {
    auto v = View();
    auto s = suffix.View();
    return v.size() >= s.size() &&
           std::memcmp(v.data() + (v.size() - s.size()), s.data(), s.size() * sizeof(char16_t)) == 0;
}

// ---- free functions -------------------------------------------------------------

namespace {
std::u16string_view TextOf(const TString& t) {
    const std::u16string& all = t.ToU16();
    return std::u16string_view(all.data(), TextLength(all.data(), all.size()));
}
}  // namespace

bool SameTextUpToNul(const TString& a, const TString& b) {
    // By bytes: the traits' compare of char16_t goes unit by unit.
    return SameUnits(TextOf(a), TextOf(b));
}

// Compares the full views, including units after a NUL; SameTextUpToNul cuts both sides before
// calling it.
bool SameUnits(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

// True only when Keep has run and the same parts come in the same order. Boundaries count, so
// "ab", "c" differs from "a", "bc". The size test also keeps the index within m_parts.
bool CRepeatedText::Same(std::initializer_list<std::u16string_view> parts) const {
    if (!m_made || parts.size() != m_parts.size()) return false;
    size_t i = 0;
    for (std::u16string_view part : parts)
        if (!SameUnits(m_parts[i++], part)) return false;
    return true;
}

void CRepeatedText::Keep(std::initializer_list<std::u16string_view> parts) {
    m_parts.resize(parts.size());
    size_t i = 0;
    for (std::u16string_view part : parts) m_parts[i++].assign(part);  // keeps each part's memory
    m_made = true;
}
bool operator!=(const TString& a, const TString& b) { return !(a == b); }
// Orders by raw UTF-16 unit and is case-sensitive, so "B" comes before "a". This differs from the
// order CompareNoCase gives, so the two must not be mixed in one sorted container or search.
bool operator<(const TString& a, const TString& b) { return TextOf(a) < TextOf(b); }
bool operator>(const TString& a, const TString& b) { return b < a; }

TString operator+(const TString& a, const TString& b) {
    TString r(a);
    r += b;
    return r;
}

// Appends into the temporary's own buffer and moves it out, so a chain of + doesn't copy the
// growing text at each step.
TString operator+(TString&& a, const TString& b) {
    a += b;
    return std::move(a);
}

std::wostream& operator<<(std::wostream& os, const TString& s) { return os << s.ToStdWString(); }
std::ostream& operator<<(std::ostream& os, const TString& s) { return os << s.ToNarrow(); }

// A zero or negative count gives empty text.
TString RepeatString(int32_t count, const TString& s) {
    TString r;
    for (int32_t i = 0; i < count; ++i) r += s;
    return r;
}

// The end marker is searched for only after the start marker: "k[xy]z" with "[" and "]" finds 1,
// starts at 2, ends at 4 and returns "xy". A missing start marker gives empty text, but a missing
// or empty end marker gives the whole remainder.
TString ExtractBetween(const TString& text, const TString& startMarker, const TString& endMarker) {
    int32_t p = text.Find(startMarker, 0);
    if (p < 0) return TString();
    int32_t s = p + startMarker.GetLength();
    if (!endMarker.IsEmpty()) {
        int32_t e = text.Find(endMarker, s);
        if (e >= 0) return text.Mid(s, e - s);
    }
    return text.Mid(s, -1);
}

}  // namespace plib
