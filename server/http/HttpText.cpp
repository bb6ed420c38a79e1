/*
 * Turns names, times and header values into the text and numbers an HTTP reply needs, and finds
 * the end of a multipart body. Except for the date cache and the scanner, the functions keep no
 * state between calls. Escaping walks UTF-16 units for HTML but UTF-8 bytes for URLs, since %XX
 * stands for one byte. Range parsing yields half-open offsets, so end minus start is the length to
 * send. The scanner is fed piece by piece and flushed when the body ends without its delimiter.
 */
#include "server/http/HttpText.h"

#include <algorithm>
#include <string>

using plib::TString;

namespace Ftp {
namespace HttpText {

// Works in one pass over the input, so the "&" of an inserted reference is not escaped again.
// Surrogate halves match no case and are copied unchanged.
TString HtmlEscape(const TString& text) {
    std::u16string out;
    const std::u16string& in = text.ToU16();
    out.reserve(in.size());
    for (char16_t c : in) {
        switch (c) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'"': out += u"&quot;"; break;
        case u'\'': out += u"&#39;"; break;
        default: out.push_back(c);
        }
    }
    return TString(out);
}

namespace {

const char kHex[] = "0123456789ABCDEF";

// Takes an unsigned char so that bytes from 0x80 up give table indexes of 0 to 15: 0xC3 becomes
// "%C3".
void AppendEscaped(std::string& out, unsigned char c) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
}

// Reads leading blanks and digits; false when no digit comes first.
bool ReadNumber(const std::u16string& text, size_t& pos, uint64_t& value) {
    while (pos < text.size() && (text[pos] == u' ' || text[pos] == u'\t')) ++pos;
    if (pos >= text.size() || text[pos] < u'0' || text[pos] > u'9') return false;
    value = 0;
    while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
        uint64_t digit = static_cast<uint64_t>(text[pos] - u'0');
        // Sticks at UINT64_MAX instead of wrapping, so an overlong number still compares as huge
        // and not as some small offset.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
        ++pos;
    }
    return true;
}

std::u16string Trimmed(const std::u16string& s) {
    size_t b = s.find_first_not_of(u" \t");
    // Blank text has no first character to cut from; substr with npos would throw.
    if (b == std::u16string::npos) return std::u16string();
    size_t e = s.find_last_not_of(u" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

TString PercentEncodePath(const TString& path) {
    std::string utf8 = path.ToNarrow();
    std::string out;
    // Worst case: each byte grows to three characters.
    out.reserve(utf8.size() * 3);
    for (unsigned char c : utf8) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain)
            out.push_back(static_cast<char>(c));
        else
            AppendEscaped(out, c);
    }
    return TString::FromUtf8(out);
}

TString LinkSafePath(const TString& path) {
    std::string utf8 = path.ToNarrow();
    std::string out;
    out.reserve(utf8.size());
    for (unsigned char c : utf8) {
        // "%" must be escaped too, or a name holding "%20" would decode to a blank; it becomes
        // "%2520". Bytes from 0x80 up pass unchanged, which keeps multibyte characters whole for
        // FromUtf8.
        if (c == '%' || c == '#' || c == '?' || c < 0x20 || c == 0x7F)
            AppendEscaped(out, c);
        else
            out.push_back(static_cast<char>(c));
    }
    return TString::FromUtf8(out);
}

TString FormatHttpDate(time_t t) { return TString(FormatHttpDateText(t).c_str()); }

const std::string& FormatHttpDateText(time_t t) {
    // Replies name the same few times again and again.
    struct CLast {
        time_t t = 0;
        bool set = false;
        std::string text;
    };
    // One entry per thread, so no lock is needed; a call with another time overwrites the text
    // behind the returned reference.
    thread_local CLast last;
    // The flag is needed because 0 is itself a valid time and cannot mark an empty cache.
    if (last.set && last.t == t) return last.text;
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm g {};
    gmtime_r(&t, &g);
    char buf[64];
    snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7], g.tm_mday,
             kMonths[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    last.text = buf;
    last.t = t;
    last.set = true;
    return last.text;
}

TString FillPlaceholders(const TString& text, const std::map<TString, TString>& values) {
    const std::u16string& in = text.ToU16();
    std::u16string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] == u'%') {
            size_t close = in.find(u'%', i + 1);
            if (close != std::u16string::npos) {
                // The map's keys include both percent signs.
                auto it = values.find(TString(in.substr(i, close - i + 1)));
                if (it != values.end()) {
                    out += it->second.ToU16();
                    i = close + 1;
                    continue;
                }
            }
        }
        // Without a match only this one character is copied, so a closing "%" can still open the
        // next placeholder: in "50% of %Name%", "% of %" fails and "%Name%" is then found.
        out.push_back(in[i++]);
    }
    return TString(out);
}

CByteRange ParseRange(const TString& rangeHeader, uint64_t size) {
    CByteRange whole;
    whole.end = size;
    int32_t at = rangeHeader.Find(u"bytes=");
    if (at < 0) return whole;
    std::u16string spec = rangeHeader.Mid(at + 6).ToU16();
    // With no comma, find gives npos and substr takes the whole text.
    spec = Trimmed(spec.substr(0, spec.find(u',')));
    size_t dash = spec.find(u'-');
    CByteRange r;
    r.kind = CByteRange::Partial;
    if (dash != std::u16string::npos && Trimmed(spec.substr(0, dash)).empty()) {
        // A suffix range: the last n bytes.
        size_t pos = dash + 1;
        uint64_t n = 0;
        if (!ReadNumber(spec, pos, n)) return whole;
        if (n == 0 || size == 0) {
            r.kind = CByteRange::Unsatisfiable;
            return r;
        }
        // The test keeps the unsigned subtraction from wrapping. For 100 bytes, "-30" gives 70 to
        // 100, and "-500" gives 0 to 100.
        r.start = size > n ? size - n : 0;
        r.end = size;
    } else {
        size_t pos = 0;
        uint64_t first = 0;
        if (!ReadNumber(spec, pos, first)) first = 0;
        uint64_t last = 0;
        bool haveLast = false;
        if (dash != std::u16string::npos) {
            size_t lp = dash + 1;
            haveLast = ReadNumber(spec, lp, last);
        }
        if (haveLast && last < first) return whole;  // not a valid range: ignored
        if (first >= size) {
            r.kind = CByteRange::Unsatisfiable;
            return r;
        }
        r.start = first;
        // The header's last byte is inclusive, hence the plus one, skipped at UINT64_MAX where it
        // would wrap to 0. For 100 bytes, "10-19" gives 10 to 20 and "90-500" gives 90 to 100.
        r.end = haveLast ? std::min<uint64_t>(last == UINT64_MAX ? last : last + 1, size) : size;
    }
    // A range covering the full file is reported as Whole, not Partial.
    if (r.start == 0 && r.end == size) return whole;
    return r;
}

bool IfMatchSatisfied(const TString& ifMatch, const TString& etag) {
    for (const TString& piece : ifMatch.Split(u",")) {
        TString tag = piece.Trim(u" \t");
        // Tested before the quotes come off, so a quoted "*" counts as an ordinary tag.
        if (tag == TString(u"*")) return true;
        if (tag.StartsWith(u"W/")) continue;  // weak tags never match strongly
        tag = tag.Trim(u"\"");
        if (tag == etag) return true;
    }
    return false;
}

// Searches the held-back bytes joined with the new piece, so a delimiter split between pieces is
// found. Once it is seen, the bytes after it and all later pieces are dropped.
bool CDelimiterScanner::Feed(const std::vector<uint8_t>& piece, std::vector<uint8_t>& out) {
    if (m_found) return true;
    m_pending.insert(m_pending.end(), piece.begin(), piece.end());
    auto it = std::search(m_pending.begin(), m_pending.end(), m_delimiter.begin(), m_delimiter.end());
    if (it != m_pending.end()) {
        out.insert(out.end(), m_pending.begin(), it);
        m_pending.clear();
        m_found = true;
        return true;
    }
    // A delimiter not yet found can have at most its length minus one bytes here. With a 4-byte
    // delimiter and 10 bytes pending, 7 are given out and 3 kept.
    size_t keep = std::min(m_pending.size(), m_delimiter.empty() ? size_t(0) : m_delimiter.size() - 1);
    size_t give = m_pending.size() - keep;
    out.insert(out.end(), m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(give));
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(give));
    return false;
}

// Adds nothing once the delimiter was found, as Feed has emptied the pending bytes by then.
void CDelimiterScanner::Flush(std::vector<uint8_t>& out) {
    out.insert(out.end(), m_pending.begin(), m_pending.end());
    m_pending.clear();
}

}  // namespace HttpText
}  // namespace Ftp
