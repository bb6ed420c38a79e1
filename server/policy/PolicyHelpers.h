#pragma once
// Small self-contained pieces of the policy handler: speed limiter, address
// pattern matching, ban expiry, timed records and the status event names.
#include "platform/core/TString.h"

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <type_traits>
#include <vector>

namespace WexaPolicy {

// Millisecond tick of a monotonic clock, wrapping at 32 bits like the tick
// count the tables were designed around.
uint32_t TickNow();
int64_t SecondsNow();

}  // namespace WexaPolicy

// Per-session transfer speed measurement and throttling.
class CSpeedLimiter {
public:
    static constexpr uint32_t kUnlimited = 0xFFFFFFFFu;

    uint32_t DownloadLimit = kUnlimited;
    uint32_t UploadLimit = kUnlimited;

    // Waits (50 ms steps) until the speed of the direction is at or below its
    // limit, then records the block. Must not be called under a shared lock.
    void Throttle(uint64_t byteCount, bool upload);

    // One non-sleeping step of Throttle: records the block and answers true
    // when the speed allows it now, otherwise answers false and records nothing.
    bool TryRecord(uint64_t byteCount, bool upload, uint32_t now);

    uint32_t GetCurrentSpeed();
    uint32_t GetCurrentSpeed(uint32_t now);

    size_t SampleCount() const { return m_samples.size() - m_first; }

    // The most bytes one block of a transfer under the limit should carry:
    // an eighth of a second's worth (at least 512 bytes, at most 1 MiB), so
    // that the waits between blocks keep the stream steady within a second.
    static uint32_t PieceFor(uint32_t limit);

private:
    struct Sample {
        uint32_t Tick;
        uint64_t Bytes;
    };
    void Prune(uint32_t now);
    // Oldest first from m_first on; the ones before it are dropped. A
    // vector, so that a limiter made for every transfer start allocates
    // nothing until its first block.
    std::vector<Sample> m_samples;
    size_t m_first = 0;
    // The bytes of m_samples: a fast transfer holds thousands of samples,
    // which each of its blocks would add up again.
    uint64_t m_sum = 0;
};

// True when the whole text matches the pattern, where "*" stands for any run
// of characters and "?" for any one character; every other character stands
// for itself (case-sensitive). Never throws.
bool MatchWildcard(const plib::TString& pattern, const plib::TString& text);

// A text with the tick at which it was recorded (flood detection).
class CTimedText {
public:
    explicit CTimedText(const plib::TString& text);
    CTimedText(const plib::TString& text, uint32_t tick) : Tick(tick), Text(text) {}
    bool IsOlderThan(uint32_t seconds) const;
    bool IsOlderThan(uint32_t seconds, uint32_t now) const;

    uint32_t Tick;
    plib::TString Text;
};

// The entry of a name in a set of ban entries (the settings' CBanSet),
// ordered by name with case ignored as names compare here, or its end: one
// lookup, however many bans an attack has left.
template <class BanSet>
auto FindBan(const plib::TString& name, BanSet& bans) {
    typename std::remove_const_t<BanSet>::value_type probe{};
    probe.Name = name;
    return bans.find(probe);
}

// Whether a name is banned in such a set at now; an expired entry is removed.
template <class BanSet>
bool IsBanned(const plib::TString& name, BanSet& bans, int64_t now) {
    const auto it = FindBan(name, bans);
    if (it == bans.end()) return false;
    if (it->InForceAt(now)) return true;
    bans.erase(it);
    return false;
}

template <class BanSet>
bool IsBanned(const plib::TString& name, BanSet& bans) {
    return IsBanned(name, bans, WexaPolicy::SecondsNow());
}

// Names of the status events the handler posts.
const plib::TString& GetBrowseDirectoryEventName();
const plib::TString& GetDownloadStartEventName();
const plib::TString& GetUploadStartEventName();
const plib::TString& GetConnectionCloseEventName();
