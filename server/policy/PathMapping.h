#pragma once
// Pure path helpers of the policy handler (POSIX paths, "/" separator).
#include "platform/core/TString.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace WexaPolicy {

// Makes a client path canonical against "/": "." and ".." resolved, ".."
// never climbing above "/", doubled separators merged. A trailing "/" is kept.
// False for a path holding a NUL character.
bool CanonicalClientPath(const plib::TString& clientPath, plib::TString& out);

// A folder path in canonical form: absolute, resolved, ending with one "/".
// An empty text stays empty.
plib::TString NormalizeFolder(const plib::TString& path);

// root (a folder) joined with a canonical client path.
plib::TString JoinUnderRoot(const plib::TString& root, const plib::TString& canonicalClientPath);

// Whether path equals base or lies below it; base is a folder, compared
// case-sensitively at a separator boundary ("/pub" does not cover "/public").
bool IsPathUnder(const plib::TString& path, const plib::TString& base);

// Whether a virtual path covers a rest path by whole segments, ignoring case;
// on success the remainder (empty or starting with "/") is given.
bool MatchVirtualPrefix(const plib::TString& rest, const plib::TString& virtualPath, plib::TString& remainder);

// Virtual paths by their letters (case ignored as MatchVirtualPrefix ignores
// it), for the first of them, in the order added, that covers a rest path:
// one lookup per segment of the path instead of a match per virtual path.
class CVirtualPrefixIndex {
public:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    // The next virtual path in order; one MatchVirtualPrefix never matches
    // is left out.
    void Add(const plib::TString& virtualPath);
    // The order of the first added path that MatchVirtualPrefix matches with
    // rest, with its remainder; kNone when none does.
    size_t FindFirst(const plib::TString& rest, plib::TString& remainder) const;

private:
    // Looked up by views of one lowered text: no text is made per segment.
    struct CViewHash {
        using is_transparent = void;
        size_t operator()(std::u16string_view text) const noexcept { return std::hash<std::u16string_view>()(text); }
    };
    std::unordered_map<std::u16string, size_t, CViewHash, std::equal_to<>> m_first;
    size_t m_added = 0;
    size_t m_longest = 0;
};

// Whether the path, after resolving symbolic links of every existing part,
// stays under the resolved base. A dangling link at the end is refused,
// because creating through it would land wherever it points. With opened,
// a path that holds no link may come with what it names opened for
// reading (by the check's own walk, as the calling thread's identity),
// which the caller then owns; -1 otherwise.
bool StaysUnderPhysically(const plib::TString& path, const plib::TString& base, int* opened = nullptr);
// The same for the path's native form (ToNative).
bool StaysUnderPhysicallyNative(const std::string& nativePath, const plib::TString& base, int* opened = nullptr);

std::string ToNative(const plib::TString& path);

}  // namespace WexaPolicy
