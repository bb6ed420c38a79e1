/*
 * Helpers behind the typed resource template: they turn response bytes into text, give an
 * unanswered request a readable body, cut a long listing for parallel parsing and keep the
 * access-point working copies. CutListBody only finds cut positions and copies text; its callers
 * parse the pieces and compare the counts with Records, reading the whole body again on a
 * mismatch.
 */
#include "admin/connections/HttpResource.h"

#include <string_view>

using plib::TString;

TString ResponseBytesToText(const std::vector<unsigned char>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    return TString(text).Trim(TString(u" \t\n\r"));
}

std::vector<unsigned char> NoAnswerText() {
    // Saved first and put back at the end, so the calls in between cannot change the error the
    // caller sees.
    const uint32_t error = plib::GetLastError();
    TString text = plib::WinErrorMessage(-1);
    if (error == plib::winerr::kInternetConnectionReset)
        text += TString(u"\r\nThis can be caused by remote administration disabled on this server.");
    const std::string ansi = text.ToAnsi();
    plib::SetLastError(error);
    return std::vector<unsigned char>(ansi.begin(), ansi.end());
}

CRunningAccessPointCache& GetRunningAccessPointCache() {
    static CRunningAccessPointCache* cache = [] {
        plib::CSyncLock lock(plib::GetGlobalCriticalSection());
        return new CRunningAccessPointCache();
    }();
    return *cache;
}

CRunningAccessPoint& GetCachedRunningAccessPoint(const std::shared_ptr<void>& server, const void* page,
                                                 const CRunningAccessPoint& current) {
    auto& pages = GetRunningAccessPointCache()[server];
    auto it = pages.find(page);
    // An existing entry wins: current is ignored then, so a page's earlier edits survive.
    if (it == pages.end()) it = pages.emplace(page, current).first;
    return it->second;
}

std::vector<CListPiece> CutListBody(const std::vector<unsigned char>& body, unsigned piecesPerCore) {
    constexpr size_t kMinPieceBytes = 512 * 1024;
    const unsigned kMaxPieces = 8 * std::max(1u, piecesPerCore);
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const std::string_view tag("<Resource");
    std::vector<size_t> starts;
    for (size_t at = text.find(tag); at != std::string_view::npos; at = text.find(tag, at + tag.size())) {
        const size_t next = at + tag.size();
        // The next character must end the tag name, or "<Resources" would count as a record.
        if (next < text.size() && std::string_view(">/ \t\r\n").find(text[next]) != std::string_view::npos)
            starts.push_back(at);
    }
    const size_t pieces = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()) * std::max(1u, piecesPerCore), kMaxPieces,
                                            body.size() / kMinPieceBytes, starts.size()});
    // The root's end tag follows the last record.
    const size_t close = text.rfind("</");
    // With no record found pieces is 0, and this test must come before starts.back().
    if (pieces < 2 || close == std::string_view::npos || close < starts.back()) return {};
    // The blanks a whole read trims would put a declaration out of place.
    const size_t begin = std::min(text.find_first_not_of(" \t\n\r"), starts.front());
    const std::string_view head = text.substr(begin, starts.front() - begin);
    const std::string_view tail = text.substr(close);
    std::vector<CListPiece> out(pieces);
    for (size_t k = 0; k < pieces; ++k) {
        // Ten records in four pieces start at 0, 2, 5 and 7. No piece is empty, as pieces never
        // exceeds the record count.
        const size_t first = k * starts.size() / pieces;
        const size_t last = (k + 1) * starts.size() / pieces;
        const size_t from = starts[first];
        const size_t to = last < starts.size() ? starts[last] : close;
        CListPiece& piece = out[k];
        piece.Text.reserve(head.size() + (to - from) + tail.size());
        piece.Text.append(head).append(text.substr(from, to - from)).append(tail);
        piece.Records = last - first;
    }
    return out;
}
