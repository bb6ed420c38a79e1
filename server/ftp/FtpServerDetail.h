#pragma once
// Small helpers the FTP command engine and its transfer code share.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/core/Logger.h"
#include "platform/core/TString.h"
#include "server/ftp/ErrorCode.h"
#include "server/ftp/FtpPlatform.h"

namespace Ftp::detail {

using plib::TString;

inline const TString kWs(u" \t\n\r");

inline TString Num(int64_t v) { return TString::FromInt(v); }

// The text of a result for a reply: its message when it has one.
inline TString ResultText(const ErrorCode& e) { return e.GetText(true); }

inline bool IsAllDigits(const TString& s) {
    if (s.IsEmpty()) return false;
    for (int32_t i = 0; i < s.GetLength(); ++i)
        if (s[i] < u'0' || s[i] > u'9') return false;
    return true;
}

inline TString FormatLocalTime(const FILETIME& ft, const char* format) {
    time_t t = FileTimeToUnix(ft);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    size_t n = strftime(buf, sizeof(buf), format, &tmv);
    return TString(std::string(buf, n));
}

// Pieces of text for replies and log lines, cut and joined in place: every
// command builds a few.
inline bool IsWs(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// What Trim(kWs) and TrimRight(kWs) keep of a piece of text.
inline std::u16string_view TrimWs(std::u16string_view v) {
    size_t b = 0, e = v.size();
    while (b < e && IsWs(v[b])) ++b;
    while (e > b && IsWs(v[e - 1])) --e;
    return v.substr(b, e - b);
}

inline std::u16string_view TrimRightWs(std::u16string_view v) {
    size_t e = v.size();
    while (e > 0 && IsWs(v[e - 1])) --e;
    return v.substr(0, e);
}

// The text of a string as its own operations see it: up to a first zero unit.
inline std::u16string_view TextOf(const TString& s) { return s.View(); }

// A control character (below 0x20, or 0x7F) somewhere in v.
inline bool NeedsEscape(std::u16string_view v) { return !plib::IsLogPlain(v); }

template <class Text>
void AppendDecimal(Text& out, int value) {
    if (value < 0) out.push_back('-');
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (n > 0) out.push_back(static_cast<typename Text::value_type>(digits[--n]));
}

// Appends the UTF-8 form of v, as ToNarrow gives it (nothing when it cannot
// be encoded).
inline void AppendNarrow(std::string& out, std::u16string_view v) {
    // Through a buffer the thread keeps, as every reply passes here; a rare
    // long line's buffer is not kept.
    thread_local std::string encoded;
    if (plib::EncodeUtf8(v.data(), v.size(), encoded)) out += encoded;
    if (encoded.capacity() > 4096) std::string().swap(encoded);
}

// Appends v as AppendNarrow does, with a CR or NUL in it written as the log
// writes them (\r, \x00): a line of a reply ends only where the reply
// ends it, whatever text a client's command or a name brings into it.
inline void AppendReplyText(std::string& out, std::u16string_view v) {
    if (plib::IsLogPlain(v) || v.find_first_of(std::u16string_view(u"\r\0", 2)) == std::u16string_view::npos) {
        AppendNarrow(out, v);
        return;
    }
    std::u16string safe;
    safe.reserve(v.size() + 8);
    for (char16_t c : v) {
        if (c == u'\r')
            safe += u"\\r";
        else if (c == 0)
            safe += u"\\x00";
        else
            safe.push_back(c);
    }
    AppendNarrow(out, safe);
}

// A whole line of text as AppendReplyText writes it, LFs included.
inline std::string ReplyLineText(const TString& text) {
    std::string out;
    const std::u16string& all = text.ToU16();
    size_t from = 0;
    for (size_t lf = all.find(u'\n'); lf != std::u16string::npos; lf = all.find(u'\n', from)) {
        AppendReplyText(out, std::u16string_view(all).substr(from, lf - from));
        out += "\\n";
        from = lf + 1;
    }
    AppendReplyText(out, std::u16string_view(all).substr(from));
    return out;
}

inline uint32_t ElapsedSince(uint32_t start) { return GetTickCount() - start; }

// The largest send buffer the kernel's TCP autotuning gives a socket.
inline int AutotunedSendBufferMax() {
    static const int value = [] {
        int low = 0, def = 0, high = 4 * 1024 * 1024;
        if (FILE* f = fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
            if (fscanf(f, "%d %d %d", &low, &def, &high) != 3) high = 4 * 1024 * 1024;
            fclose(f);
        }
        return high;
    }();
    return value;
}

}  // namespace Ftp::detail
