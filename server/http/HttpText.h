#pragma once
// Text helpers of the HTTP file-access server: escaping for pages and links,
// HTTP dates, byte ranges, entity-tag conditions and the multipart delimiter.
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/TString.h"

namespace Ftp {
namespace HttpText {

// &, <, >, " and ' as character references, so text cannot become markup.
plib::TString HtmlEscape(const plib::TString& text);
// Every byte of the UTF-8 form except unreserved characters and "/" as %XX.
plib::TString PercentEncodePath(const plib::TString& path);
// Only "%", "#", "?" and control characters as %XX: a path that still reads
// as itself but cannot end early in a URL.
plib::TString LinkSafePath(const plib::TString& path);

// "Sun, 06 Nov 1994 08:49:37 GMT".
plib::TString FormatHttpDate(time_t t);
// The same as bytes; valid until the thread's next call.
const std::string& FormatHttpDateText(time_t t);

// Replaces every "%Key%" of the map in one pass, so replaced text is never
// searched again.
plib::TString FillPlaceholders(const plib::TString& text, const std::map<plib::TString, plib::TString>& values);

struct CByteRange {
    enum Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Whole;
    uint64_t start = 0;
    uint64_t end = 0;  // exclusive
};
// The first range of a "Range" header ("bytes=a-b", "bytes=a-", "bytes=-n")
// against a file of the size. A range that starts at or past the end is
// unsatisfiable; a header that does not parse counts as absent.
CByteRange ParseRange(const plib::TString& rangeHeader, uint64_t size);

// If-Match against the entity tag (without quotes): "*" or any listed tag.
bool IfMatchSatisfied(const plib::TString& ifMatch, const plib::TString& etag);

// Cuts body pieces before a delimiter that may span pieces; bytes that could
// start the delimiter are held back until the next piece shows them.
class CDelimiterScanner {
public:
    explicit CDelimiterScanner(std::vector<uint8_t> delimiter) : m_delimiter(std::move(delimiter)) {}
    // Appends to out what is certainly content; true once the delimiter is seen.
    bool Feed(const std::vector<uint8_t>& piece, std::vector<uint8_t>& out);
    // The bytes still held back (the body ended without a delimiter).
    void Flush(std::vector<uint8_t>& out);
    bool Found() const { return m_found; }

private:
    std::vector<uint8_t> m_delimiter;
    std::vector<uint8_t> m_pending;
    bool m_found = false;
};

}  // namespace HttpText
}  // namespace Ftp
