/*
 * Wraps getrandom behind a process-wide user count. Init and Release change the count under
 * g_lock, and the atomic marker lets GenRandom and IsInitialized check the state without that
 * lock. Each successful Init needs one Release; a NoCrtRandom object pairs the two through its
 * constructor and destructor. The wipe functions fall back to zeros when no random bytes can be
 * had.
 */
#include "runtime/NoCrtRandom.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

constexpr uint32_t kMarker = 0x471BC622u;

// Both are constant-initialised, so even the first Init cannot race.
std::atomic<uint32_t> g_marker{0};
std::mutex g_lock;
uint32_t g_users = 0;

bool FillRandom(unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t r = getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // getrandom may deliver fewer bytes than asked, so the rest is requested again.
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

bool NoCrtRandom::Init(NoCrtOpCx& cx) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_marker.load() == kMarker) {
        ++g_users;
        return true;
    }
    // Reading one byte shows that the source works before the first user is counted.
    unsigned char probe;
    if (!FillRandom(&probe, 1)) {
        cx.AddError("NoCrtRandom::Init() - getrandom() failed");
        return false;
    }
    g_users = 1;
    g_marker.store(kMarker);
    return true;
}

void NoCrtRandom::Release() {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_marker.load() != kMarker || g_users == 0) return;
    // After two Init calls the first Release leaves one user and the marker set; the second clears
    // it.
    if (--g_users == 0) g_marker.store(0);
}

bool NoCrtRandom::IsInitialized() { return g_marker.load() == kMarker; }

bool NoCrtRandom::GenRandom(uint32_t count, NoCrtOpCx& cx, void* buffer) {
    if (g_marker.load() != kMarker) {
        cx.AddError("NoCrtRandom::GenRandom() - not initialized");
        return false;
    }
    if (count == 0) return true;
    if (!FillRandom(static_cast<unsigned char*>(buffer), count)) {
        cx.AddError("NoCrtRandom::GenRandom() - getrandom() failed");
        return false;
    }
    return true;
}

NoCrtRandom::NoCrtRandom() {
    NoCrtOpCx cx;
    if (!Init(cx) || cx.HasFailed()) {
        NoCrtString<char> msg("NoCrtRandom::Init() failed with the following error info:\n");
        msg.Append(cx.Report("\n"));
        // The destructor does not run after this throw, which fits because the failed Init counted
        // no user.
        throw NoCrtRandomException(msg);
    }
}

NoCrtRandom::~NoCrtRandom() { Release(); }

void RandomWipe(unsigned char* p, size_t bytes) {
    if (!p || !bytes) return;
    NoCrtOpCx cx;
    bool ok = bytes <= 0xFFFFFFFFu && NoCrtRandom::GenRandom(static_cast<uint32_t>(bytes), cx, p);
    if (!ok) explicit_bzero(p, bytes);
}

uint32_t RandomClear(datavect<unsigned char>& v, NoCrtOpCx& cx) {
    if (!v.af_ && v.capacity()) {
        unsigned char* p = v.data();
        uint32_t cap = v.capacity();
        // The bytes past the length belong to the buffer too.
        v.resize(cap);
        // After the zero fallback cx still holds the GenRandom error.
        if (!NoCrtRandom::GenRandom(cap, cx, p)) explicit_bzero(p, cap);
    }
    return v.resize(0);
}
