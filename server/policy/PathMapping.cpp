#include "server/policy/PathMapping.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace WexaPolicy {

namespace {

// "/" and the path's segments, each after a slash, with "." and empty ones
// dropped and ".." taking the one before away (never above "/"). Built in
// place: every request's path passes here.
std::u16string JoinedSegments(const std::u16string& p) {
    std::u16string out;
    out.reserve(p.size() + 1);
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find(u'/', i);
        if (j == std::u16string::npos) j = p.size();
        size_t n = j - i;
        if (n == 0 || (n == 1 && p[i] == u'.')) {
        } else if (n == 2 && p[i] == u'.' && p[i + 1] == u'.') {
            if (!out.empty()) out.resize(out.rfind(u'/'));
        } else {
            out += u'/';
            out.append(p, i, n);
        }
        i = j + 1;
    }
    if (out.empty()) out = u"/";
    return out;
}

bool RealPathOf(const std::string& p, std::string& out) {
    // The kernel walks the path once and names what it reached; realpath(3)
    // walks it again for every part (a readlink each), on every request.
    int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    char link[PATH_MAX + 1];
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(self.c_str(), link, PATH_MAX);
    ::close(fd);
    if (n > 0 && link[0] == '/') {
        out.assign(link, static_cast<size_t>(n));
        return true;
    }
    // Without /proc the library walks it.
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return false;
    out = r;
    ::free(r);
    return true;
}

// Whether the path names itself: absolute, with no empty, "." or ".."
// part, so that a walk through no symbolic link ends at the same text.
bool IsPlainAbsolute(const std::string& p) {
    if (p.empty() || p[0] != '/') return false;
    // From each slash to the next, as the search finds it, rather than
    // byte by byte: every request's path passes here.
    for (size_t i = 0; i != std::string::npos;) {
        const size_t j = p.find('/', i + 1);
        const size_t len = (j == std::string::npos ? p.size() : j) - i - 1;
        if (len == 0 && i + 1 < p.size()) return false;
        if ((len == 1 && p[i + 1] == '.') || (len == 2 && p[i + 1] == '.' && p[i + 2] == '.')) return false;
        i = j;
    }
    return true;
}

// 1: the kernel walked the whole path without meeting a symbolic link, so
// the path is its own physical path; 0: it met one, or cannot tell (the
// caller resolves it); -1: a part is missing (errno says which). With
// readable, the walk opens what it reaches for reading (without waiting on
// a pipe or device) and hands it over on 1; what that open alone refuses
// (a file without the read right, a socket) is walked as without it.
std::atomic<bool> g_noOpenat2{false};
int WalksWithoutLinks(const std::string& p, int* readable) {
    if (g_noOpenat2.load(std::memory_order_relaxed) || !IsPlainAbsolute(p)) return 0;
    struct open_how how {};
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = -1;
    if (readable) {
        how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        fd = ::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);
        if (fd >= 0) {
            *readable = static_cast<int>(fd);
            return 1;
        }
    }
    if (!readable || (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != ENOSYS)) {
        how.flags = O_PATH | O_CLOEXEC;
        fd = ::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            return 1;
        }
    }
    if (errno == ENOSYS) g_noOpenat2.store(true, std::memory_order_relaxed);
    return errno == ENOENT || errno == ENOTDIR ? -1 : 0;
}

bool NativeUnder(const std::string& path, const std::string& base) {
    if (base == "/") return true;
    if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
    return path.size() == base.size() || path[base.size()] == '/';
}

}  // namespace

std::string ToNative(const plib::TString& path) { return path.ToNarrow(); }

bool CanonicalClientPath(const plib::TString& clientPath, plib::TString& out) {
    const std::u16string& p = clientPath.ToU16();
    if (p.find(u'\0') != std::u16string::npos) return false;
    std::u16string r = JoinedSegments(p);
    if (r.size() > 1 && !p.empty() && p.back() == u'/') r += u'/';
    out = plib::TString(std::move(r));
    return true;
}

plib::TString NormalizeFolder(const plib::TString& path) {
    if (path.IsEmpty()) return path;
    std::u16string r = JoinedSegments(path.ToU16());
    if (r.back() != u'/') r += u'/';
    return plib::TString(r);
}

plib::TString JoinUnderRoot(const plib::TString& root, const plib::TString& canonicalClientPath) {
    std::u16string r = root.ToU16();
    while (!r.empty() && r.back() == u'/') r.pop_back();
    const std::u16string& c = canonicalClientPath.ToU16();
    if (c.empty() || c[0] != u'/') r += u'/';
    r += c;
    if (r.empty()) r = u"/";
    return plib::TString(r);
}

bool IsPathUnder(const plib::TString& path, const plib::TString& base) {
    std::u16string b = base.ToU16();
    while (b.size() > 1 && b.back() == u'/') b.pop_back();
    const std::u16string& p = path.ToU16();
    if (b.empty()) return false;
    if (b == u"/") return !p.empty() && p[0] == u'/';
    if (p.size() < b.size() || p.compare(0, b.size(), b) != 0) return false;
    return p.size() == b.size() || p[b.size()] == u'/';
}

bool MatchVirtualPrefix(const plib::TString& rest, const plib::TString& virtualPath, plib::TString& remainder) {
    plib::TString v = virtualPath;
    while (v.GetLength() > 1 && v.EndsWith(u"/")) v = v.Mid(0, v.GetLength() - 1);
    if (v.IsEmpty() || v == plib::TString(u"/")) return false;
    if (rest.GetLength() < v.GetLength()) return false;
    if (!rest.Mid(0, v.GetLength()).EqualsNoCase(v)) return false;
    if (rest.GetLength() > v.GetLength() && rest[v.GetLength()] != u'/') return false;
    remainder = rest.Mid(v.GetLength());
    return true;
}

void CVirtualPrefixIndex::Add(const plib::TString& virtualPath) {
    const size_t order = m_added++;
    const std::u16string& v = virtualPath.ToU16();
    size_t length = v.size();
    while (length > 1 && v[length - 1] == u'/') --length;
    if (length == 0 || (length == 1 && v[0] == u'/')) return;
    // Lowered as a comparison without case lowers; an earlier path with the
    // same letters stays.
    m_first.emplace(plib::TString(std::u16string_view(v).substr(0, length)).MakeLower().ToU16(), order);
    m_longest = std::max(m_longest, length);
}

size_t CVirtualPrefixIndex::FindFirst(const plib::TString& rest, plib::TString& remainder) const {
    if (m_first.empty()) return kNone;
    const std::u16string& r = rest.ToU16();
    const plib::TString lowered = rest.MakeLower();
    const std::u16string_view text(lowered.ToU16());
    size_t best = kNone, bestLength = 0;
    // A virtual path covers rest by whole segments: it is as long as rest, or
    // rest goes on with a "/" after it.
    for (size_t length = 1; length <= std::min(r.size(), m_longest); ++length) {
        if (length < r.size() && r[length] != u'/') continue;
        auto it = m_first.find(text.substr(0, length));
        if (it != m_first.end() && it->second < best) {
            best = it->second;
            bestLength = length;
        }
    }
    if (best != kNone) remainder = plib::TString(r.substr(bestLength));
    return best;
}

namespace {
// The resolved base of the thread's last check, for a second: every request
// of a connection checks against the same root. A root moved meanwhile can
// only refuse what it no longer holds, or grant, for that second, what the
// old root held.
struct CResolvedBase {
    plib::TString base;
    std::string real;
    std::chrono::steady_clock::time_point at;
};
thread_local CResolvedBase t_base;

// The resolved base, kept by the thread (valid until the next call).
const std::string* RealBaseOf(const plib::TString& base) {
    const auto now = std::chrono::steady_clock::now();
    if (!t_base.base.IsEmpty() && t_base.base == base && now - t_base.at < std::chrono::seconds(1)) return &t_base.real;
    std::string real;
    if (!RealPathOf(ToNative(base), real)) return nullptr;
    t_base.base = base;
    t_base.real = std::move(real);
    t_base.at = now;
    return &t_base.real;
}
}  // namespace

bool StaysUnderPhysically(const plib::TString& path, const plib::TString& base, int* opened) {
    return StaysUnderPhysicallyNative(ToNative(path), base, opened);
}

bool StaysUnderPhysicallyNative(const std::string& nativePath, const plib::TString& base, int* opened) {
    if (opened) *opened = -1;
    const std::string* resolvedBase = RealBaseOf(base);
    if (!resolvedBase) return false;
    const std::string& realBase = *resolvedBase;
    // The path itself while it needs no change (nearly always: no trailing
    // slash, and the whole of it walks), a copy otherwise.
    std::string trimmed;
    const std::string* current = &nativePath;
    if (nativePath.size() > 1 && nativePath.back() == '/') {
        trimmed = nativePath;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        current = &trimmed;
    }
    for (bool whole = true;; whole = false) {
        const std::string& p = *current;
        // Most paths hold no link: one walk proves where they lead, without
        // asking the kernel to name the result.
        int fd = -1;
        const int plain = WalksWithoutLinks(p, opened && whole ? &fd : nullptr);
        if (plain == 1) {
            const bool under = NativeUnder(p, realBase);
            if (fd >= 0 && under) *opened = fd;
            else if (fd >= 0) ::close(fd);
            return under;
        }
        std::string resolved;
        if (plain == 0 && RealPathOf(p, resolved)) return NativeUnder(resolved, realBase);
        if (plain == 0 && errno != ENOENT && errno != ENOTDIR) return false;
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0) return false;  // exists, but a link leads nowhere
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) return false;
        trimmed = slash == 0 ? std::string("/") : p.substr(0, slash);
        current = &trimmed;
    }
}

}  // namespace WexaPolicy
