/*
 * Converts text between UTF-8, UTF-16, UTF-32 and numbered code pages, with UTF-32 as the meeting
 * point for the strict Unicode transforms. UTF-8 (65001) is handled by the hand-written loops
 * here. Other numbers are looked up in a table of iconv names and run through a small wrapper that
 * owns one iconv descriptor. Decoding a code page goes through UTF-16LE bytes, while encoding goes
 * from UTF-16 to UTF-32 first, so that one character is one fixed-size unit. Intermediate buffers
 * are overwritten before release on the normal paths, because the text may be secret.
 */
#include "runtime/CodePage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace rtconv {

bool Utf8ToU32(const char* p, size_t n, std::u32string& out) {
    out.clear();
    // A code point takes at least one byte, so n units are enough and push_back never has to move
    // the buffer.
    out.reserve(n);
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        size_t len;
        char32_t v, min;
        // The lead byte sets the length, the first payload bits and the smallest value that length
        // may hold. C0 and C1 could only start overlong forms, F5 and up would exceed 0x10FFFF,
        // and 80 to BF are continuation bytes, so they all end in the else branch.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, v = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, v = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, v = c & 0x07, min = 0x10000;
        } else {
            out.clear();
            return false;
        }
        // Since i < n here, the subtraction cannot wrap. This check keeps the loop below from
        // reading past a sequence cut off at the end.
        if (n - i < len) {
            out.clear();
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            unsigned char t = s[i + k];
            if ((t & 0xC0) != 0x80) {
                out.clear();
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC starts with v = 2, becomes 0x82, then
            // 0x20AC.
            v = (v << 6) | (t & 0x3F);
        }
        // The lead byte alone does not rule out every bad value: E0 80 AF decodes to 0x2F, below
        // the minimum of 0x800, ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives
        // 0x110000.
        if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
            out.clear();
            return false;
        }
        out.push_back(v);
        i += len;
    }
    return true;
}

// Counts by decoding in full, so malformed input is told apart (-1) from empty input (0). The
// decoded copy is overwritten before it is freed.
int64_t Utf8CharCount(const char* p, size_t n) {
    std::u32string tmp;
    if (!Utf8ToU32(p, n, tmp)) return -1;
    int64_t count = static_cast<int64_t>(tmp.size());
    explicit_bzero(tmp.data(), tmp.size() * sizeof(char32_t));
    return count;
}

// Inverse of Utf8ToU32 and equally strict: surrogates and values above 0x10FFFF fail the whole
// call. The shortest form is chosen by range, so 0x20AC becomes E2 82 AC.
bool U32ToUtf8(const char32_t* p, size_t n, std::string& out) {
    out.clear();
    out.reserve(n * 4);
    for (size_t i = 0; i < n; ++i) {
        char32_t u = p[i];
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) {
            out.clear();
            return false;
        }
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else if (u < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (u >> 12)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (u >> 18)));
            out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return true;
}

bool U16ToU32(const char16_t* p, size_t n, std::u32string& out) {
    out.clear();
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char16_t u = p[i];
        // A high surrogate is valid only with a low one right after it; at the end of the input
        // the i + 1 < n test stops the read and the call fails.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
                // Both halves carry ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The extra ++i skips the low half, which would otherwise be rejected as
                // unpaired.
                out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (p[i + 1] - 0xDC00));
                ++i;
                continue;
            }
            out.clear();
            return false;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) {
            out.clear();
            return false;
        }
        out.push_back(u);
    }
    return true;
}

bool U32ToU16(const char32_t* p, size_t n, std::u16string& out) {
    out.clear();
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char32_t u = p[i];
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) {
            out.clear();
            return false;
        }
        if (u >= 0x10000) {
            // Reverses the pairing in U16ToU32: 0x1F600 - 0x10000 = 0xF600, whose upper bits 0x3D
            // give D83D and lower ten bits 0x200 give DE00.
            u -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (u >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (u & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(u));
        }
    }
    return true;
}

namespace {

struct CodePageName {
    uint32_t cp;
    const char* name;
};

// Searched from the top by IconvName. The UTF-16 and UTF-32 names state their byte order, so iconv
// neither expects nor writes a byte order mark for them. Two numbers may share a name, as 20932
// and 51932 do.
const CodePageName kNames[] = {
    {37, "IBM037"},        {437, "CP437"},        {500, "IBM500"},       {737, "CP737"},
    {775, "CP775"},        {850, "CP850"},        {852, "CP852"},        {855, "CP855"},
    {857, "CP857"},        {860, "CP860"},        {861, "CP861"},        {862, "CP862"},
    {863, "CP863"},        {864, "CP864"},        {865, "CP865"},        {866, "CP866"},
    {869, "CP869"},        {874, "CP874"},        {932, "CP932"},        {936, "CP936"},
    {949, "CP949"},        {950, "CP950"},        {1200, "UTF-16LE"},    {1201, "UTF-16BE"},
    {1250, "CP1250"},      {1251, "CP1251"},      {1252, "CP1252"},      {1253, "CP1253"},
    {1254, "CP1254"},      {1255, "CP1255"},      {1256, "CP1256"},      {1257, "CP1257"},
    {1258, "CP1258"},      {1361, "JOHAB"},       {10000, "MACINTOSH"},  {12000, "UTF-32LE"},
    {12001, "UTF-32BE"},   {20127, "ASCII"},      {20866, "KOI8-R"},     {20932, "EUC-JP"},
    {21866, "KOI8-U"},     {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    {51932, "EUC-JP"},     {51936, "EUC-CN"},     {51949, "EUC-KR"},     {54936, "GB18030"},
    {65000, "UTF-7"},      {65001, "UTF-8"},
};

// Lead-byte ranges as the system reports them for the double-byte code pages.
struct LeadRanges {
    uint32_t cp;
    // Up to six inclusive low/high pairs. Bytes not listed are zero, and LeadBytes takes a 0,0
    // pair as the end.
    unsigned char ranges[12];
};

const LeadRanges kLeads[] = {
    {932, {0x81, 0x9F, 0xE0, 0xFC}},
    {936, {0x81, 0xFE}},
    {949, {0x81, 0xFE}},
    {950, {0x81, 0xFE}},
    {1361, {0x84, 0xD3, 0xD8, 0xDE, 0xE0, 0xF9}},
    {20932, {0x8E, 0x8E, 0xA1, 0xFE}},
    {51932, {0x8E, 0x8E, 0xA1, 0xFE}},
    {51936, {0xA1, 0xFE}},
    {51949, {0xA1, 0xFE}},
};

// Owns one conversion descriptor for its lifetime. Check ok() before Run, since opening fails for
// a name the local iconv does not know.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // Whole-input conversion; false on any invalid or unmappable input.
    bool Run(const char* in, size_t n, std::string& out) {
        out.clear();
        // Puts the descriptor back in its initial state. U16ToCodePage calls Run again after a
        // failed run, which may have stopped in the middle of a shift sequence.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char buf[256];
        char* ip = const_cast<char*>(in);
        size_t left = n;
        for (;;) {
            char* op = buf;
            size_t room = sizeof(buf);
            size_t r = left ? iconv(cd_, &ip, &left, &op, &room) : iconv(cd_, nullptr, nullptr, &op, &room);
            // errno is saved before append, which may allocate and change it.
            int err = errno;
            // Bytes produced before an error count too: on E2BIG the buffer is merely full, iconv
            // has already advanced ip and left, and the loop goes on from there. On other errors
            // out keeps the partial result, which the callers wipe.
            out.append(buf, sizeof(buf) - room);
            if (r == static_cast<size_t>(-1)) {
                if (err == E2BIG) continue;
                explicit_bzero(buf, sizeof(buf));
                return false;
            }
            if (left == 0) {
                // Flush the shift state once more, then stop.
                op = buf;
                room = sizeof(buf);
                iconv(cd_, nullptr, nullptr, &op, &room);
                out.append(buf, sizeof(buf) - room);
                explicit_bzero(buf, sizeof(buf));
                return true;
            }
        }
    }

private:
    iconv_t cd_;
};

// clear() only resets the length, so the bytes are overwritten first.
void Wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

}  // namespace

const char* IconvName(uint32_t cp) {
    for (const auto& e : kNames)
        if (e.cp == cp) return e.name;
    return nullptr;
}

// Gives an empty string for pages without an entry in kLeads. Page 932 yields 0x81 to 0x9F and
// 0xE0 to 0xFC, 60 values.
std::string LeadBytes(uint32_t cp) {
    std::string lead;
    for (const auto& e : kLeads) {
        if (e.cp != cp) continue;
        for (int i = 0; i < 12; i += 2) {
            unsigned char lo = e.ranges[i], hi = e.ranges[i + 1];
            if (lo == 0 && hi == 0) break;
            if (lo == 0 || hi == 0 || lo > hi) continue;
            // The counter is wider than a byte, so the loop would also end for a high bound of
            // 0xFF.
            for (unsigned v = lo; v <= hi; ++v) lead.push_back(static_cast<char>(v));
        }
    }
    return lead;
}

bool CodePageToU16(uint32_t cp, const char* p, size_t n, std::u16string& out) {
    out.clear();
    if (cp == 65001) {
        std::u32string u32;
        bool ok = Utf8ToU32(p, n, u32) && U32ToU16(u32.data(), u32.size(), out);
        explicit_bzero(u32.data(), u32.size() * sizeof(char32_t));
        return ok;
    }
    const char* name = IconvName(cp);
    if (!name) return false;
    Iconv cv("UTF-16LE", name);
    if (!cv.ok()) return false;
    std::string bytes;
    if (!cv.Run(p, n, bytes)) {
        Wipe(bytes);
        return false;
    }
    out.resize(bytes.size() / 2);
    // Units are assembled from low and high byte by shifts, so the result does not depend on the
    // host's byte order: AC 20 becomes 0x20AC.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    Wipe(bytes);
    return true;
}

bool U16ToCodePage(uint32_t cp, const char16_t* p, size_t n, std::string& out, const char* defaultChar) {
    out.clear();
    std::u32string u32;
    // An unpaired surrogate fails here; the default character does not stand in for malformed
    // input.
    if (!U16ToU32(p, n, u32)) return false;
    bool ok = false;
    if (cp == 65001) {
        ok = U32ToUtf8(u32.data(), u32.size(), out);
    } else if (const char* name = IconvName(cp)) {
        Iconv cv(name, "UTF-32LE");
        if (cv.ok()) {
            // Written out byte by byte to match the name "UTF-32LE" on any host. With four bytes
            // per code point, the fallback below can address character i at offset 4 * i.
            std::string le(u32.size() * 4, '\0');
            for (size_t i = 0; i < u32.size(); ++i)
                for (int b = 0; b < 4; ++b) le[4 * i + b] = static_cast<char>((u32[i] >> (8 * b)) & 0xFF);
            ok = cv.Run(le.data(), le.size(), out);
            // The whole text is tried first, and only a failure leads to the slower loop. UTF-7 is
            // left out because it can hold every character.
            if (!ok && cp != 65000) {
                // Some character is missing from the code page: one at a time,
                // with the default character in its place.
                char dflt = defaultChar ? *defaultChar : '?';
                std::string one;
                out.clear();
                ok = true;
                for (size_t i = 0; i < u32.size(); ++i) {
                    // Run resets before and flushes after each character, so the pieces can be
                    // joined. A character outside the BMP is one unit here and gets one default
                    // byte, not two.
                    if (cv.Run(le.data() + 4 * i, 4, one))
                        out += one;
                    else
                        out.push_back(dflt);
                }
                Wipe(one);
            }
            Wipe(le);
        }
    }
    explicit_bzero(u32.data(), u32.size() * sizeof(char32_t));
    // Also removes partial output that a failed Run left behind.
    if (!ok) Wipe(out);
    return ok;
}

}  // namespace rtconv
