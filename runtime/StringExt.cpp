/*
 * Converts text between UTF-8, UTF-16, UTF-32, ASCII and code pages, and wipes old contents and
 * most intermediate copies so that text does not linger in freed memory. A typical conversion
 * checks the source, fills a local buffer through rtconv and hands it to Store, which replaces the
 * destination. Longer routes chain two conversions through a middle string. Invalid input
 * generally shows up as an empty destination and not as an error code, so callers compare
 * emptiness with that of the source. The remaining helpers quote arguments, find parent paths and
 * swap bytes.
 */
#include "runtime/StringExt.h"

#include <atomic>

#include "platform/core/TString.h"
#include "runtime/CodePage.h"

namespace {

// Consulted only while the platform's ANSI setting is not UTF-8.
std::atomic<uint32_t> g_acp{CP_UTF8};

template <class S>
void WipeStd(S& s) {
    // explicit_bzero is used because the compiler may not drop it, as it could a plain memset
    // before the buffer is freed. It covers the current length, so it has to run before clear().
    if (!s.empty()) explicit_bzero(s.data(), s.size() * sizeof(typename S::value_type));
    s.clear();
}

// Wipes the destination, then gives it the converted units; the temporary is
// wiped afterwards. Converting into a local first keeps a conversion whose
// source and destination are one object correct.
template <class D, class S>
void Store(D& dst, S& tmp) {
    // Wiping comes before the append, which may move to a larger buffer and free the old one with
    // its contents.
    dst.Wipe();
    dst.clear();
    dst.append(tmp.data(), tmp.size());
    WipeStd(tmp);
}

template <class D>
void Clear(D& dst) {
    dst.Wipe();
    dst.clear();
}

}  // namespace

// The platform's setting decides; a number is kept only for a code page set here.
uint32_t RuntimeAnsiCodePage() { return plib::AnsiIsUtf8() ? CP_UTF8 : g_acp.load(); }

// Returns false and changes nothing for a code page without an iconv name. UTF-8 is passed to the
// platform as null.
bool SetRuntimeAnsiCodePage(uint32_t cp) {
    const char* name = rtconv::IconvName(cp);
    if (!name) return false;
    // The number is stored before the platform switches, because RuntimeAnsiCodePage() starts to
    // use it once the platform stops reporting UTF-8.
    g_acp = cp;
    plib::SetAnsiCodePage(cp == CP_UTF8 ? nullptr : name);
    return true;
}

// ---- ucs4string ----

const char32_t* ucs4string::GetBom() const { return U"\xFEFF"; }

void ucs4string::ToUtf8(const ucs4string& src, utf8string& dst) {
    std::string tmp;
    rtconv::U32ToUtf8(src.data(), src.size(), tmp);
    Store(dst, tmp);
}

void ucs4string::ToUcs2(const ucs4string& src, ucs2string& dst) {
    std::u16string tmp;
    rtconv::U32ToU16(src.data(), src.size(), tmp);
    Store(dst, tmp);
}

// ASCII text is also valid UTF-8, so the UTF-8 routines do the work. Text with a byte above 0x7F
// empties dst.
void ucs4string::FromAscii(const ascstring& src, ucs4string& dst) {
    if (!src.IsValid()) return Clear(dst);
    utf8string mid;
    utf8string::FromAscii(src, mid);
    utf8string::ToUcs4(mid, dst);
    mid.Wipe();
}

// Code page text reaches UTF-32 by way of UTF-16, and the middle copy is wiped once dst is filled.
void ucs4string::FromDbcs(const dbcsstring& src, ucs4string& dst) {
    if (!src.IsValid()) return Clear(dst);
    ucs2string mid;
    dbcsstring::ToUcs2(src, mid);
    ucs2string::ToUcs4(mid, dst);
    mid.Wipe();
}

// ---- utf8string ----

utf8string::utf8string(const char* p, size_t count) {
    if (!p) return;
    if (count == npos)
        assign(p);
    else
        assign(p, count);
}

utf8string::utf8string(const dbcsstring& s) { FromDbcs(s, *this); }

// CharCount reports malformed text as 0, so a count of 0 is acceptable only for an empty string.
bool utf8string::IsValid() const { return empty() || CharCount() != 0; }

// Counts the leading one bits of a first byte, less one for the byte itself: 0xE2 is 11100010,
// three ones, so two bytes follow. ASCII and continuation bytes give 0.
static int Utf8Trail(unsigned char b) {
    if (b < 0xC0) return 0;
    int ones = 0;
    while (ones < 8 && (b & (0x80 >> ones))) ++ones;
    return ones - 1;
}

int utf8string::TrailCount(const_iterator it) const { return Utf8Trail(static_cast<unsigned char>(*it)); }
int utf8string::TrailCount(size_t pos) const { return Utf8Trail(static_cast<unsigned char>(at(pos))); }
bool utf8string::IsTrail(const_iterator it) const { return (static_cast<unsigned char>(*it) & 0xC0) == 0x80; }
bool utf8string::IsTrail(size_t pos) const { return (static_cast<unsigned char>(at(pos)) & 0xC0) == 0x80; }

size_t utf8string::CharCount() const {
    // Strict: overlong forms, surrogates and values past U+10FFFF count as
    // malformed, exactly as the decoder treats them.
    size_t skip = HasBom() ? 3 : 0;
    int64_t n = rtconv::Utf8CharCount(data() + skip, size() - skip);
    if (n < 0) return 0;
    if (skip && rtconv::Utf8CharCount(data(), size()) < 0) return 0;
    return static_cast<size_t>(n);
}

void utf8string::ToUcs4(const utf8string& src, ucs4string& dst) {
    std::u32string tmp;
    if (src.IsValid()) rtconv::Utf8ToU32(src.data(), src.size(), tmp);
    Store(dst, tmp);
}

void utf8string::FromUcs2(const ucs2string& src, utf8string& dst) {
    std::u32string mid;
    std::string tmp;
    // If the UTF-16 input is rejected, tmp stays empty and so does dst.
    if (rtconv::U16ToU32(src.data(), src.size(), mid)) rtconv::U32ToUtf8(mid.data(), mid.size(), tmp);
    WipeStd(mid);
    Store(dst, tmp);
}

// Puts one replacement per character and not per byte: 61 C3 A9 62 becomes "a?b", since only the
// lead byte C3 matches and the continuation byte A9 is skipped. Only the first character of
// replacement is used.
void utf8string::ToAscii(const utf8string& src, ascstring& dst, const char* replacement) {
    std::string tmp;
    if (src.IsValid()) {
        tmp.reserve(src.size());
        for (unsigned char b : src) {
            if (b < 0x80)
                tmp.push_back(static_cast<char>(b));
            else if ((b & 0xC0) == 0xC0)
                tmp.push_back(replacement ? *replacement : '?');
        }
    }
    Store(dst, tmp);
}

void utf8string::FromAscii(const ascstring& src, utf8string& dst) {
    std::string tmp;
    // The source is taken as terminated text, so copying stops at the first zero byte.
    if (src.IsValid()) tmp.assign(src.DataAfterBom());
    Store(dst, tmp);
}

void utf8string::FromDbcs(const dbcsstring& src, utf8string& dst) {
    if (!src.IsValid()) return Clear(dst);
    ucs2string mid;
    dbcsstring::ToUcs2(src, mid);
    FromUcs2(mid, dst);
    mid.Wipe();
}

// ---- ascstring ----

bool ascstring::IsValid() const {
    for (unsigned char b : *this)
        if (b & 0x80) return false;
    return true;
}

void ascstring::FromUcs2(const ucs2string& src, ascstring& dst) {
    utf8string mid;
    utf8string::FromUcs2(src, mid);
    // An empty result from a non-empty source means the first step failed, so dst is emptied too.
    if (mid.empty() && !src.empty()) return Clear(dst);
    utf8string::ToAscii(mid, dst, "?");
    mid.Wipe();
}

void ascstring::FromUcs4(const ucs4string& src, ascstring& dst, const char* replacement) {
    utf8string mid;
    ucs4string::ToUtf8(src, mid);
    if (mid.empty() && !src.empty()) return Clear(dst);
    utf8string::ToAscii(mid, dst, replacement ? replacement : "?");
    mid.Wipe();
}

void ascstring::FromDbcs(const dbcsstring& src, ascstring& dst, const char* replacement) {
    if (!src.IsValid()) return Clear(dst);
    utf8string mid;
    utf8string::FromDbcs(src, mid);
    if (mid.empty() && !src.empty()) return Clear(dst);
    utf8string::ToAscii(mid, dst, replacement);
    mid.Wipe();
}

// ---- dbcsstring ----

dbcsstring::dbcsstring() : cp_(RuntimeAnsiCodePage()) { LoadLeadBytes(); }
dbcsstring::dbcsstring(uint32_t cp) : cp_(cp) { LoadLeadBytes(); }
dbcsstring::dbcsstring(uint32_t cp, const char* p) : cp_(cp) {
    LoadLeadBytes();
    if (p) assign(p);
}
dbcsstring::dbcsstring(uint32_t cp, const std::string& s) : cp_(cp) {
    LoadLeadBytes();
    assign(s);
}
// The code page has to be set before the conversion, which reads it from the destination.
dbcsstring::dbcsstring(uint32_t cp, const utf8string& s) : cp_(cp) {
    LoadLeadBytes();
    FromUtf8(s, *this);
}

// The lead byte table belongs to the current code page, so it must be reloaded whenever cp_
// changes.
void dbcsstring::LoadLeadBytes() { lead_ = rtconv::LeadBytes(cp_); }

// Changes only how the bytes are interpreted; the stored bytes are not converted.
void dbcsstring::SetCodePage(uint32_t cp) {
    cp_ = cp;
    LoadLeadBytes();
}

// Returns 1 if the byte at pos starts a double-byte character. A byte value can serve as either
// half, so the scan has to begin at the start of the string. In code page 932 with bytes 81 81 81
// 41, the first and third 81 are leads and the second is a trail, giving 1, 0, 1.
int dbcsstring::TrailCount(size_t pos) const {
    if (pos >= size()) return 0;
    bool open = false;
    for (size_t i = 0; i < pos; ++i) open = IsLeadByte(static_cast<unsigned char>((*this)[i])) ? !open : false;
    if (open) return 0;
    return IsLeadByte(static_cast<unsigned char>((*this)[pos])) ? 1 : 0;
}

int dbcsstring::TrailCount(const_iterator it) const { return TrailCount(static_cast<size_t>(it - begin())); }

// A byte is a trail exactly when the one before it is a lead. Each call scans from the start, so
// calling this for every position takes quadratic time.
bool dbcsstring::IsTrail(size_t pos) const {
    if (pos == 0) return false;
    return TrailCount(pos - 1) != 0;
}

bool dbcsstring::IsTrail(const_iterator it) const { return IsTrail(static_cast<size_t>(it - begin())); }

size_t dbcsstring::CharCount() const {
    size_t count = 0;
    for (size_t i = 0; i < size(); ++i) {
        if (IsLeadByte(static_cast<unsigned char>((*this)[i]))) {
            // A lead byte with nothing after it makes the whole string invalid, which is reported
            // as 0.
            if (i + 1 == size()) return 0;
            ++i;
        }
        ++count;
    }
    return count;
}

bool dbcsstring::IsValid() const { return empty() || CharCount() != 0; }

void dbcsstring::ToUcs2(const dbcsstring& src, ucs2string& dst) {
    std::u16string tmp;
    rtconv::CodePageToU16(src.cp_, src.data(), src.size(), tmp);
    Store(dst, tmp);
}

// The target code page is the one dst already has, so the caller sets it beforehand. UTF-7 and
// UTF-8 can express every character and get no default character.
void dbcsstring::FromUcs2(const ucs2string& src, dbcsstring& dst, const char* defaultChar) {
    std::string tmp;
    rtconv::U16ToCodePage(dst.cp_, src.data(), src.size(), tmp,
                          (dst.cp_ == CP_UTF7 || dst.cp_ == CP_UTF8) ? nullptr : defaultChar);
    Store(dst, tmp);
}

void dbcsstring::FromUcs4(const ucs4string& src, dbcsstring& dst) {
    ucs2string mid;
    ucs4string::ToUcs2(src, mid);
    if (mid.empty() && !src.empty()) return Clear(dst);
    FromUcs2(mid, dst);
    mid.Wipe();
}

// Translates from the code page of src to that of dst through UTF-16. The local middle string also
// lets both be the same object.
void dbcsstring::FromDbcs(const dbcsstring& src, dbcsstring& dst, const char* defaultChar) {
    if (!src.IsValid()) return Clear(dst);
    ucs2string mid;
    ToUcs2(src, mid);
    if (mid.empty() && !src.empty()) {
        mid.Wipe();
        return Clear(dst);
    }
    FromUcs2(mid, dst, defaultChar);
    mid.Wipe();
}

void dbcsstring::FromAscii(const ascstring& src, dbcsstring& dst) {
    if (!src.IsValid()) return Clear(dst);
    ucs2string mid;
    ucs2string::FromAscii(src, mid);
    FromUcs2(mid, dst);
    mid.Wipe();
}

// Goes through UTF-32 and then, inside FromUcs4, through UTF-16, the form the code page converter
// takes.
void dbcsstring::FromUtf8(const utf8string& src, dbcsstring& dst) {
    if (!src.IsValid()) return Clear(dst);
    ucs4string mid;
    utf8string::ToUcs4(src, mid);
    FromUcs4(mid, dst);
    mid.Wipe();
}

// ---- ucs2string ----

ucs2string::ucs2string(const wchar_t* p) {
    if (p) *this = ucs2string(std::wstring(p));
}

// The cast relies on wchar_t being a 32-bit UTF-32 unit, as it is on Linux. Characters above
// U+FFFF become surrogate pairs.
ucs2string::ucs2string(const std::wstring& s) {
    std::u16string tmp;
    rtconv::U32ToU16(reinterpret_cast<const char32_t*>(s.data()), s.size(), tmp);
    assign(tmp);
    WipeStd(tmp);
}

ucs2string::ucs2string(const NoCrtWString& s) {
    uint32_t n = s.Length();
    resize(n);
    for (uint32_t i = 0; i < n; ++i) (*this)[i] = s[i];
}

ucs2string::ucs2string(const dbcsstring& s) { dbcsstring::ToUcs2(s, *this); }
ucs2string::ucs2string(const ascstring& s) { FromAscii(s, *this); }
ucs2string::ucs2string(const utf8string& s) { FromUtf8(s, *this); }

// Surrogate pairs are merged, so the result may have fewer units than this string. Wiping the
// returned copy is up to the caller.
std::wstring ucs2string::ToStdWString() const {
    std::u32string tmp;
    rtconv::U16ToU32(data(), size(), tmp);
    std::wstring out(tmp.begin(), tmp.end());
    WipeStd(tmp);
    return out;
}

std::string ucs2string::ToUtf8() const {
    utf8string out;
    utf8string::FromUcs2(*this, out);
    return out;
}

void ucs2string::ToUcs4(const ucs2string& src, ucs4string& dst) {
    std::u32string tmp;
    rtconv::U16ToU32(src.data(), src.size(), tmp);
    Store(dst, tmp);
}

void ucs2string::FromUtf8(const utf8string& src, ucs2string& dst) {
    std::u32string mid;
    std::u16string tmp;
    if (src.IsValid() && rtconv::Utf8ToU32(src.data(), src.size(), mid)) rtconv::U32ToU16(mid.data(), mid.size(), tmp);
    WipeStd(mid);
    Store(dst, tmp);
}

void ucs2string::FromAscii(const ascstring& src, ucs2string& dst) {
    std::u16string tmp;
    if (src.IsValid())
        for (const char* p = src.DataAfterBom(); *p; ++p) tmp.push_back(static_cast<unsigned char>(*p));
    Store(dst, tmp);
}

void ucs2string::AssignWiped(ucs2string& dst, const ucs2string& src) {
    // Without this test, self-assignment would wipe the source before it is copied.
    if (&dst == &src) return;
    dst.Wipe();
    dst.resize(src.size());
    for (size_t i = 0; i < src.size(); ++i) dst[i] = src[i];
}

void ucs2string::AssignWipedStd(ucs2string& dst, const ucs2string& src) {
    if (&dst == &src) return;
    dst.Wipe();
    dst = src;
}

// Copies the units from start up to but not including end: 2 and 5 give three units. The caller
// must keep start <= end <= the source length.
void ucs2string::AssignRangeWiped(ucs2string& dst, const ucs2string& src, size_t start, size_t end) {
    ucs2string copy(src);  // src may be dst
    AutoCleanString<ucs2string> guard(&copy);
    dst.Wipe();
    dst.resize(end - start);
    for (size_t i = start; i < end; ++i) dst[i - start] = copy.at(i);
}

void ucs2string::AppendWiped(ucs2string& dst, const ucs2string& text) {
    ucs2string saved;
    AutoCleanString<ucs2string> guardSaved(&saved);
    ucs2string added;
    AutoCleanString<ucs2string> guardAdded(&added);
    // Both inputs are copied before dst is wiped, because text may be dst itself.
    AssignWiped(saved, dst);
    AssignWiped(added, text);
    dst.Wipe();
    // A longer string may move to a new buffer; the old one now holds zeros.
    dst.resize(saved.size() + added.size());
    for (size_t i = 0; i < saved.size(); ++i) dst[i] = saved[i];
    for (size_t i = 0; i < added.size(); ++i) dst[saved.size() + i] = added[i];
}

// Zeroes the characters but keeps the length, so callers that want an empty string have to clear
// it as well.
void WipeWString(std::wstring& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size() * sizeof(wchar_t));
}

// ---- helpers ----

template <class S>
static S QuoteImpl(const S& text, S result) {
    bool quote = false;
    for (auto c : text) {
        if (c == '"') {
            result.push_back('\\');
            quote = true;
        } else if (c == ' ') {
            quote = true;
        }
        result.push_back(c);
    }
    if (quote) {
        result.insert(result.begin(), '"');
        result.push_back('"');
    }
    return result;
}

ucs2string QuoteArgument(const ucs2string& text) { return QuoteImpl(text, ucs2string()); }
dbcsstring QuoteArgument(const dbcsstring& text) { return QuoteImpl(text, dbcsstring(RuntimeAnsiCodePage())); }

template <class S>
static S ParentImpl(const S& path, S result) {
    size_t last = path.rfind('/');
    if (last == S::npos) return result;
    size_t first = path.find('/');
    // When the only slash is also the last one it is kept, so "/a" gives "/" while "/a/b" gives
    // "/a". A path without a slash gives an empty result.
    result.assign(path, 0, last == first ? last + 1 : last);
    return result;
}

ucs2string ParentPath(const ucs2string& path) { return ParentImpl(path, ucs2string()); }
dbcsstring ParentPath(const dbcsstring& path) { return ParentImpl(path, dbcsstring(RuntimeAnsiCodePage())); }

// Picks the string type by code page, since each validates differently: malformed UTF-8, or a byte
// above 0x7F under ASCII, leaves dst empty.
void ConvertFromCodePage(const void* bytes, size_t count, ucs2string& dst, uint32_t cp) {
    const char* p = static_cast<const char*>(bytes);
    if (cp == CP_UTF8) {
        AutoCleanString<utf8string> tmp;
        tmp->assign(p, count);
        ucs2string::FromUtf8(*tmp, dst);
    } else if (cp == CP_ASCII) {
        AutoCleanString<ascstring> tmp;
        tmp->assign(p, count);
        ucs2string::FromAscii(*tmp, dst);
    } else {
        AutoCleanString<dbcsstring> tmp;
        tmp->SetCodePage(cp);
        tmp->assign(p, count);
        dbcsstring::ToUcs2(*tmp, dst);
    }
}

void ConvertFromCodePage(const void* bytes, size_t count, std::wstring& dst, uint32_t cp) {
    ucs2string wide;
    AutoCleanString<ucs2string> guard(&wide);
    ConvertFromCodePage(bytes, count, wide, cp);
    // The old contents are zeroed first because the assignment may free or replace their buffer.
    WipeWString(dst);
    dst = wide.ToStdWString();
}

// The converted bytes of src in code page cp, in a guarded temporary.
template <class F>
static void WithCodePageBytes(const ucs2string& src, uint32_t cp, F&& use) {
    // Each branch calls use exactly once. The bytes live in a local of that branch, so use must
    // copy what it wants to keep.
    if (cp == CP_UTF8) {
        AutoCleanString<utf8string> tmp;
        utf8string::FromUcs2(src, *tmp);
        use(*tmp);
    } else if (cp == CP_ASCII) {
        AutoCleanString<ascstring> tmp;
        ascstring::FromUcs2(src, *tmp);
        use(*tmp);
    } else {
        AutoCleanString<dbcsstring> tmp;
        tmp->SetCodePage(cp);
        dbcsstring::FromUcs2(src, *tmp);
        use(*tmp);
    }
}

void ConvertToCodePage(const ucs2string& src, NoCrtString<char>& dst, uint32_t cp) {
    WithCodePageBytes(src, cp, [&](const std::string& bytes) {
        dst.Assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
    });
}

// Returns the result of the assignment to dst; the conversion itself reports no error of its own.
uint32_t ConvertToCodePage(const ucs2string& src, datavect<unsigned char>& dst, uint32_t cp) {
    uint32_t result = 0;
    WithCodePageBytes(src, cp, [&](const std::string& bytes) {
        result = dst.assign(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    });
    return result;
}

void ConvertToCodePage(const ucs2string& src, std::string& dst, uint32_t cp) {
    WithCodePageBytes(src, cp, [&](const std::string& bytes) {
        // By now the conversion is finished, and wiping here keeps the old bytes from surviving a
        // reallocation in assign.
        WipeStd(dst);
        dst.assign(bytes);
    });
}

void ConvertToCodePage(const std::wstring& src, std::string& dst, uint32_t cp) {
    ucs2string wide(src);
    AutoCleanString<ucs2string> guard(&wide);
    ConvertToCodePage(wide, dst, cp);
}

// Swaps in place up to the terminating zero unit. The cast drops the bits shifted above 16, so
// 0x1234 becomes 0x3412.
void SwapUnitBytes(char16_t* p) {
    if (!p) return;
    for (; *p; ++p) *p = static_cast<char16_t>((*p >> 8) | (*p << 8));
}

// Works by length and not by terminator, so units after an embedded zero are swapped too.
void SwapUnitBytes(std::u16string& s) {
    for (auto& c : s) c = static_cast<char16_t>((c >> 8) | (c << 8));
}
