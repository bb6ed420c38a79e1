/*
 * Keeps elements in one malloc block with a size, a capacity and a failure value. Growth goes
 * through reserve, which sets af_ when it gets no memory and leaves the old block in place. Most
 * access then asserts that af_ is zero, so callers must check the returned value after growing;
 * resize(0) or an assignment clears it.
 */
#pragma once
// Growable array of plain elements: an allocation failure is kept as a value
// in af_ instead of being thrown, and a wipe callback sees every block of
// memory before it is freed or falls out of use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "runtime/NoCrtAssert.h"

using WipeCallback = void (*)(unsigned char* p, size_t bytes);

// Allocation-failure value shared by classes that carry one.
struct NoCrtAllocFail {
    uint32_t af_ = 0;
};

template <class T>
class datavect {
    // Elements are moved with memcpy and memmove and freed without destructors, which is valid
    // only for such types.
    static_assert(std::is_trivially_copyable_v<T>, "datavect holds plain elements");

public:
    using value_type = T;
    using size_type = uint32_t;
    static constexpr uint32_t npos = 0xFFFFFFFFu;

    // Zero while all is well, otherwise the number of bytes that could not be allocated.
    uint32_t af_ = 0;

    datavect() = default;
    explicit datavect(uint32_t n) { resize(n); }
    datavect(const datavect& o) : wipe_(o.wipe_) { CopyFrom(o); }
    datavect& operator=(const datavect& o) {
        if (this != &o) {
            wipe_ = o.wipe_;
            CopyFrom(o);
        }
        return *this;
    }
    ~datavect() { destroy(); }

    void set_wipe(WipeCallback cb) { wipe_ = cb; }
    WipeCallback wipe() const { return wipe_; }

    uint32_t reserve(uint32_t n) {
        NOCRT_ASSERT(!af_, "datavect", "!af_");
        // Capacity never shrinks here. Past this line n is at least 1, so the byte count stored on
        // failure cannot be 0 and be taken for success.
        if (n <= c_) return 0;
        uint64_t bytes = static_cast<uint64_t>(n) * sizeof(T);
        // Sizes beyond 32 bits are refused without calling malloc, since af_ could not hold them:
        // 0x40000000 elements of 4 bytes need 0x100000000 bytes, and af_ becomes 0xFFFFFFFF.
        T* np = (bytes > 0xFFFFFFFFull) ? nullptr : static_cast<T*>(std::malloc(static_cast<size_t>(bytes)));
        if (!np) {
            af_ = bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
            return af_;
        }
        if (s_) std::memcpy(np, p_, static_cast<size_t>(s_) * sizeof(T));
        // Wipes the old block over its full capacity, not just the used part, and only after its
        // elements have been copied.
        Release(p_, c_);
        p_ = np;
        c_ = n;
        return 0;
    }

    uint32_t resize(uint32_t n) {
        // Handled before the assertion so that it also works after a failed allocation. The block
        // is wiped but kept for reuse.
        if (n == 0) {
            af_ = 0;
            if (p_ && c_) Wipe(p_, c_);
            s_ = 0;
            return 0;
        }
        NOCRT_ASSERT(!af_, "datavect", "!af_");
        if (n > c_) {
            if (reserve(n)) return af_;
        }
        if (n > s_) {
            std::memset(static_cast<void*>(p_ + s_), 0, static_cast<size_t>(n - s_) * sizeof(T));
        } else if (n < s_) {
            // Covers the spare capacity as well: with capacity 16, shrinking from 10 to 4 wipes 12
            // elements.
            Wipe(p_ + n, c_ - n);
        }
        s_ = n;
        return 0;
    }

    uint32_t append(const T* src, uint32_t k) {
        NOCRT_ASSERT(!af_, "datavect", "!af_");
        if (k == 0) return 0;
        if (static_cast<uint64_t>(s_) + k > c_) {
            // Leaves room for later appends: capacity 8, size 6 and k 4 ask for (8 + 4) * 2 = 24.
            // resize, by contrast, reserves exactly what it is given.
            uint64_t want = (static_cast<uint64_t>(c_) + k) * 2;
            if (want > 0xFFFFFFFFull) want = static_cast<uint64_t>(s_) + k;
            if (reserve(static_cast<uint32_t>(want))) return af_;
        }
        std::memmove(static_cast<void*>(p_ + s_), src, static_cast<size_t>(k) * sizeof(T));
        s_ += k;
        return 0;
    }
    uint32_t append(const T* first, const T* last) { return append(first, static_cast<uint32_t>(last - first)); }

    uint32_t assign(const T* src, uint32_t k) {
        NOCRT_ASSERT(!af_, "datavect", "!af_");
        // Emptied first, so that reserve has no old elements to carry over.
        s_ = 0;
        if (k > c_) {
            uint64_t want = static_cast<uint64_t>(k) * 2;
            if (want > 0xFFFFFFFFull) want = k;
            if (reserve(static_cast<uint32_t>(want))) return af_;
        }
        if (k) std::memmove(static_cast<void*>(p_), src, static_cast<size_t>(k) * sizeof(T));
        s_ = k;
        return 0;
    }

    T* erase(T* p1, T* p2) {
        NOCRT_ASSERT(!af_, "datavect", "!af_");
        NOCRT_ASSERT((p1 >= p_) && (p1 <= p_ + s_), "datavect", "(p1 >= p_) && (p1 <= p_ + s_)");
        NOCRT_ASSERT((p2 >= p1) && (p2 <= p_ + s_), "datavect", "(p2 >= p1) && (p2 <= p_ + s_)");
        uint32_t removed = static_cast<uint32_t>(p2 - p1);
        if (removed == 0) return p1;
        // Closes the gap in place. Erasing 2 to 5 of 10 moves five elements down to index 2,
        // leaves size 7 and wipes the last three. The returned p1 then points at the element that
        // followed the erased ones.
        std::memmove(static_cast<void*>(p1), p2, static_cast<size_t>((p_ + s_) - p2) * sizeof(T));
        s_ -= removed;
        Wipe(p_ + s_, removed);
        return p1;
    }

    void erase(uint32_t pos, uint32_t count) {
        NOCRT_ASSERT(pos <= s_, "datavect", "pos <= s_");
        if (count == npos) count = s_ - pos;
        NOCRT_ASSERT(static_cast<uint64_t>(pos) + count <= s_, "datavect", "pos + count <= s_");
        erase(p_ + pos, p_ + pos + count);
    }

    // The block may move, so the caller must go on with the returned pointer instead of where;
    // null means the allocation failed.
    T* insert(T* where, const T* first, const T* last) {
        NOCRT_ASSERT(!af_, "datavect", "!af_");
        NOCRT_ASSERT((where >= p_) && (where <= p_ + s_), "datavect", "(where >= p_) && (where <= p_ + s_)");
        NOCRT_ASSERT(last - first >= 0, "datavect", "count >= 0");
        uint32_t count = static_cast<uint32_t>(last - first);
        return InsertGap(where, count, first, nullptr);
    }

    T* insert(T* where, uint32_t count, const T& value) {
        NOCRT_ASSERT(!af_, "datavect", "!af_");
        NOCRT_ASSERT((where >= p_) && (where <= p_ + s_), "datavect", "(where >= p_) && (where <= p_ + s_)");
        return InsertGap(where, count, nullptr, &value);
    }

    T* data() {
        NOCRT_ASSERT(!af_, "datavect", "!af_");
        return p_;
    }
    const T* data() const {
        NOCRT_ASSERT(!af_, "datavect", "!af_");
        return p_;
    }
    T* begin() { return data(); }
    const T* begin() const { return data(); }
    T* end() { return data() + s_; }
    const T* end() const { return data() + s_; }
    uint32_t size() const {
        NOCRT_ASSERT(!af_, "datavect", "!af_");
        return s_;
    }
    uint32_t capacity() const {
        NOCRT_ASSERT(!af_, "datavect", "!af_");
        return c_;
    }
    bool empty() const {
        NOCRT_ASSERT(!af_, "datavect", "!af_");
        return s_ == 0;
    }
    T& operator[](uint32_t i) {
        NOCRT_ASSERT(!af_ && i < s_, "datavect", "!af_ && i<s_");
        return p_[i];
    }
    const T& operator[](uint32_t i) const {
        NOCRT_ASSERT(!af_ && i < s_, "datavect", "!af_ && i<s_");
        return p_[i];
    }
    T& back() {
        NOCRT_ASSERT(!af_ && s_ > 0, "datavect", "!af_ && i<s_");
        return p_[s_ - 1];
    }

    // Wipes the whole buffer and frees it.
    void destroy() {
        Release(p_, c_);
        p_ = nullptr;
        s_ = c_ = 0;
    }

protected:
    // Raw access for derived strings that keep their own invariants.
    T* raw() const { return p_; }
    uint32_t raw_size() const { return s_; }
    uint32_t raw_capacity() const { return c_; }
    void set_raw_size(uint32_t n) { s_ = n; }

private:
    void Wipe(T* p, uint32_t count) {
        if (wipe_ && p && count) wipe_(reinterpret_cast<unsigned char*>(p), static_cast<size_t>(count) * sizeof(T));
    }
    void Release(T* p, uint32_t cap) {
        if (!p) return;
        Wipe(p, cap);
        std::free(p);
    }
    // A failure in the source is copied too, leaving this vector empty with the same af_. The old
    // af_ is cleared first because reserve asserts on it.
    void CopyFrom(const datavect& o) {
        s_ = 0;
        af_ = 0;
        if (o.af_) {
            af_ = o.af_;
            return;
        }
        if (o.s_ > c_ && reserve(o.s_)) return;
        if (o.s_) std::memcpy(static_cast<void*>(p_), o.p_, static_cast<size_t>(o.s_) * sizeof(T));
        s_ = o.s_;
    }
    T* InsertGap(T* where, uint32_t count, const T* src, const T* value) {
        if (count == 0) return where;
        // Kept as an index because resize may replace the block that where points into.
        uint32_t at = static_cast<uint32_t>(where - p_);
        uint32_t oldSize = s_;
        if (resize(s_ + count)) return nullptr;
        // Moves the tail before filling: size 5, at 2 and count 3 shift elements 2 to 4 up to 5 to
        // 7, and the new ones take 2 to 4.
        std::memmove(static_cast<void*>(p_ + at + count), p_ + at, static_cast<size_t>(oldSize - at) * sizeof(T));
        for (uint32_t i = 0; i < count; ++i) p_[at + i] = src ? src[i] : *value;
        return p_ + at;
    }

    T* p_ = nullptr;
    uint32_t s_ = 0;
    uint32_t c_ = 0;
    WipeCallback wipe_ = nullptr;
};
