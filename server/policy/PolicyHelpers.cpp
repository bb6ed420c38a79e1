/*
 * Measures and throttles transfer speed, matches text against wildcard patterns, ages recorded
 * texts and hands out event names. Speed and age both rest on one 32-bit millisecond tick. The
 * limiter keeps a single sample list for both directions, and its running sum must equal the bytes
 * of the samples from m_first on. It takes no lock of its own.
 */
#include "server/policy/PolicyHelpers.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace WexaPolicy {

uint32_t TickNow() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t SecondsNow() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace WexaPolicy

void CSpeedLimiter::Prune(uint32_t now) {
    // Two samples stay however old they are. The unsigned subtraction survives a wrap of the tick:
    // a sample from 4294967290 seen at 10 is 16 ms old.
    while (SampleCount() > 2 && static_cast<uint32_t>(now - m_samples[m_first].Tick) > 10000u) {
        m_sum -= m_samples[m_first].Bytes;
        ++m_first;
    }
    // The dropped ones go once they are the larger part.
    if (m_first > 0 && m_first * 2 >= m_samples.size()) {
        // Waiting until half are dropped means an erase never shifts more samples than it removes.
        m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(m_first));
        m_first = 0;
    }
}

uint32_t CSpeedLimiter::GetCurrentSpeed() { return GetCurrentSpeed(WexaPolicy::TickNow()); }

uint32_t CSpeedLimiter::GetCurrentSpeed(uint32_t now) {
    Prune(now);
    if (SampleCount() == 0) return 0;
    uint64_t sum = m_sum;
    uint64_t elapsed = static_cast<uint32_t>(now - m_samples[m_first].Tick);
    if (elapsed <= 1) elapsed = 1;
    // Bytes per second since the oldest kept sample: 65536 bytes over 500 ms give 131072.
    return static_cast<uint32_t>(sum * 1000u / elapsed);
}

bool CSpeedLimiter::TryRecord(uint64_t byteCount, bool upload, uint32_t now) {
    uint32_t limit = upload ? UploadLimit : DownloadLimit;
    // Judged before this block counts, so a first block passes at any size. A 32-bit speed can
    // never exceed kUnlimited.
    if (GetCurrentSpeed(now) > limit) return false;
    m_samples.push_back({now, byteCount});
    m_sum += byteCount;
    Prune(now);
    return true;
}

uint32_t CSpeedLimiter::PieceFor(uint32_t limit) {
    return std::clamp<uint32_t>(limit / 8, 512u, 1u << 20);
}

void CSpeedLimiter::Throttle(uint64_t byteCount, bool upload) {
    // The tick is read anew for each try, because waiting lowers the speed only as time passes.
    while (!TryRecord(byteCount, upload, WexaPolicy::TickNow()))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool MatchWildcard(const plib::TString& pattern, const plib::TString& text) {
    // Iterative glob match with single-star backtracking: linear memory, no
    // regular expression, so no pattern can make it throw.
    const std::u16string& p = pattern.ToU16();
    const std::u16string& t = text.ToU16();
    size_t pi = 0, ti = 0;
    size_t starP = std::u16string::npos, starT = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == u'*') {
            starP = pi++;
            starT = ti;
        } else if (pi < p.size() && (p[pi] == u'?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (starP != std::u16string::npos) {
            // The last star takes one more character and the rest is retried: for "a*bc" on
            // "abbc", c fails at the second b, so the star takes the first b.
            pi = starP + 1;
            ti = ++starT;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*') ++pi;
    return pi == p.size();
}

CTimedText::CTimedText(const plib::TString& text) : Tick(WexaPolicy::TickNow()), Text(text) {}

bool CTimedText::IsOlderThan(uint32_t seconds) const { return IsOlderThan(seconds, WexaPolicy::TickNow()); }

bool CTimedText::IsOlderThan(uint32_t seconds, uint32_t now) const {
    if (seconds == 0xFFFFFFFFu) return true;
    // Strictly older: for 5 seconds, 5000 ms is not enough and 5001 is.
    return static_cast<uint32_t>(seconds * 1000u) < static_cast<uint32_t>(now - Tick);
}

// Made once (and never destroyed): every transfer and disconnect asks.
const plib::TString& GetBrowseDirectoryEventName() {
    static const plib::TString* name = new plib::TString("Browse Directory");
    return *name;
}
const plib::TString& GetDownloadStartEventName() {
    static const plib::TString* name = new plib::TString("Download Start");
    return *name;
}
const plib::TString& GetUploadStartEventName() {
    static const plib::TString* name = new plib::TString("Upload Start");
    return *name;
}
const plib::TString& GetConnectionCloseEventName() {
    static const plib::TString* name = new plib::TString("Connection Close");
    return *name;
}
