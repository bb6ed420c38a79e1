/*
 * Implements a string whose stored size counts the closing zero: "abc" has raw size 4 and length
 * 3, and an empty string may have raw size 0. Text enters through InsertUnits or AppendChars,
 * which grow the vector and write the zero again; assignment is a reset to size 0 followed by an
 * insert. Searches and comparisons read through CStr. An allocation failure sticks in af_, and a
 * later Insert, Append, Erase or Find on the failed string ends the process by assertion, so
 * callers must test it after changes that can allocate.
 */
#pragma once
// Zero-terminated string on datavect: checks its arguments, keeps allocation
// failures in af_ and never throws.
#include <cstring>
#include <string.h>

#include "runtime/datavect.h"

// Zeroes memory in a way the compiler may not drop.
inline void SecureZeroWipe(unsigned char* p, size_t n) { explicit_bzero(p, n); }

template <class T>
class NoCrtString : public datavect<T> {
    using V = datavect<T>;

public:
    static constexpr uint32_t npos = 0xFFFFFFFFu;

    // The other constructors delegate here, so the wipe function is registered before any
    // character is stored.
    NoCrtString() { V::set_wipe(SecureZeroWipe); }
    // A copy of a failed string carries its failure instead of asserting.
    NoCrtString(const NoCrtString& str) : NoCrtString() {
        if (str.af_)
            this->af_ = str.af_;
        else
            Assign(str);
    }
    NoCrtString(const NoCrtString& str, uint32_t off, uint32_t count) : NoCrtString() {
        if (str.af_) {
            this->af_ = str.af_;
            return;
        }
        Insert(npos, str, off, count);
    }
    NoCrtString(const T* s, uint32_t count) : NoCrtString() { Insert(npos, s, count); }
    NoCrtString(const T* s) : NoCrtString() { Insert(npos, s, npos); }
    NoCrtString(uint32_t count, T ch) : NoCrtString() { AppendChars(count, ch); }

    NoCrtString& operator=(const NoCrtString& str) {
        // A target that already failed keeps its state and ignores the assignment; assigning a
        // plain pointer to it asserts instead.
        if (this == &str || this->af_) return *this;
        if (str.af_) {
            this->af_ = str.af_;
            return *this;
        }
        Assign(str);
        return *this;
    }
    NoCrtString& operator=(const T* s) {
        Assign(s);
        return *this;
    }

    static uint32_t Len(const T* s) {
        // Null counts as an empty text, which lets the pointer overloads that measure their
        // argument accept it.
        if (!s) return 0;
        uint32_t n = 0;
        while (s[n]) ++n;
        return n;
    }

    uint32_t Length() const { return V::raw_size() ? V::raw_size() - 1 : 0; }
    uint32_t Size() const { return Length(); }
    bool Empty() const { return Length() == 0; }
    uint32_t Capacity() const { return V::raw_capacity() ? V::raw_capacity() - 1 : 0; }
    uint32_t Failed() const { return this->af_; }
    // Drops the failure flag alone; Clear also sets the length to 0.
    void ResetFailure() { this->af_ = 0; }
    void Clear() {
        this->af_ = 0;
        V::set_raw_size(0);
    }
    const T* CStr() const {
        // Stands in when the raw size is 0, so an empty string still yields a terminated text.
        // Data and Begin have no such substitute.
        static const T empty[1] = {0};
        return V::raw_size() ? V::raw() : empty;
    }
    T* Data() { return V::raw(); }
    const T* Data() const { return V::raw(); }
    T* Begin() { return V::raw(); }
    T* End() { return V::raw() + Length(); }

    uint32_t Reserve(uint32_t n) { return V::reserve(n + 1); }
    uint32_t Resize(uint32_t n) {
        // The extra unit is for the closing zero, the one character written here; those gained by
        // growing are left to the caller.
        if (V::resize(n + 1)) return this->af_;
        V::raw()[n] = 0;
        return 0;
    }

    T& operator[](uint32_t i) {
        NOCRT_ASSERT(!this->af_ && i < Length(), "NoCrtString", "!af_ && i<length()");
        return V::raw()[i];
    }
    const T& operator[](uint32_t i) const {
        NOCRT_ASSERT(!this->af_ && i < Length(), "NoCrtString", "!af_ && i<length()");
        return V::raw()[i];
    }

    NoCrtString& Insert(uint32_t pos, const T* s, uint32_t count) {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        // npos means up to the closing zero of s. A zero count returns before InsertUnits, so a
        // null s is accepted then.
        if (count == npos) count = Len(s);
        if (count == 0) return *this;
        InsertUnits(pos, s, count);
        return *this;
    }
    NoCrtString& Insert(uint32_t pos, const NoCrtString& str, uint32_t off, uint32_t count) {
        NOCRT_ASSERT(!this->af_ && !str.af_, "NoCrtString", "!af_ && !str.af_");
        NOCRT_ASSERT(off <= str.Size(), "NoCrtString", "off <= str.size()");
        uint32_t extend = count == npos ? str.Size() - off : count;
        // The sum may reach one past the length, as though the closing zero were included, and the
        // next step cuts it back. For "abc" and off 1, a count of 3 passes and copies "bc", while
        // 4 asserts. The 64-bit sum cannot wrap.
        NOCRT_ASSERT(static_cast<uint64_t>(off) + extend <= static_cast<uint64_t>(str.Size()) + 1, "NoCrtString",
                     "off + extend <= str.size() + 1");
        if (extend > str.Size() - off) extend = str.Size() - off;
        if (extend == 0) return *this;
        if (&str == this) {
            NoCrtString copy(str);
            if (copy.af_) {
                this->af_ = copy.af_;
                return *this;
            }
            InsertUnits(pos, copy.Data() + off, extend);
        } else {
            InsertUnits(pos, str.Data() + off, extend);
        }
        return *this;
    }
    NoCrtString& AppendChars(uint32_t count, T ch) {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        if (count == 0) return *this;
        uint32_t len = Length();
        if (V::resize(len + count + 1)) return *this;
        // Starts at len, overwriting the old closing zero.
        for (uint32_t i = 0; i < count; ++i) V::raw()[len + i] = ch;
        V::raw()[len + count] = 0;
        return *this;
    }

    NoCrtString& Erase(T* p1, T* p2) {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        T* p = V::raw();
        uint32_t len = Length();
        NOCRT_ASSERT((p1 >= p) && (p1 <= p + len), "NoCrtString", "(p1 >= p_) && (p1 <= p_ + len)");
        NOCRT_ASSERT((p2 >= p) && (p2 <= p + len) && (p2 >= p1), "NoCrtString",
                     "(p2 >= p_) && (p2 <= p_ + len) && (p2 >= p1)");
        // The closing zero lies behind the range and moves down with the tail: erasing from 1 up
        // to 4 in "hello" leaves "ho".
        if (p1 != p2) V::erase(p1, p2);
        return *this;
    }
    // Asserts for the end position, as p + 1 then lies past it.
    NoCrtString& Erase(T* p) { return Erase(p, p + 1); }
    NoCrtString& Erase(uint32_t pos, uint32_t count) {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        uint32_t len = Length();
        NOCRT_ASSERT(!this->af_ && (pos <= len), "NoCrtString", "!af_ && (pos <= len)");
        if (count == npos) count = len - pos;
        NOCRT_ASSERT(static_cast<uint64_t>(pos) + count <= len, "NoCrtString", "pos + count <= len");
        if (count) V::erase(pos, count);
        return *this;
    }
    void PopBack() {
        NOCRT_ASSERT(!this->af_ && V::raw_size() > 1, "NoCrtString", "!af_ && s_>1");
        // Raw size minus 2 is the index of the last character: 2 for "abc" with raw size 4.
        V::erase(V::raw_size() - 2, 1);
    }

    int Compare(uint32_t pos1, uint32_t num1, const NoCrtString& str, uint32_t off, uint32_t count) const {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        uint32_t len1 = Length(), len2 = str.Length();
        // num1 must be an exact count within the string; npos is not accepted for it, unlike for
        // count.
        NOCRT_ASSERT((pos1 <= len1) && (static_cast<uint64_t>(pos1) + num1 <= len1), "NoCrtString",
                     "(pos1 <= len1) && (pos1 + num1 <= len1)");
        NOCRT_ASSERT(off <= len2, "NoCrtString", "off <= len2");
        if (count == npos) count = len2 - off;
        NOCRT_ASSERT(static_cast<uint64_t>(off) + count <= len2, "NoCrtString", "off + count <= len2");
        return CompareRange(CStr() + pos1, num1, str.CStr() + off, count);
    }
    int Compare(uint32_t pos1, uint32_t num1, const T* s, uint32_t count) const {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        uint32_t len1 = Length();
        NOCRT_ASSERT((pos1 <= len1) && (static_cast<uint64_t>(pos1) + num1 <= len1), "NoCrtString",
                     "(pos1 <= len1) && (pos1 + num1 <= len1)");
        if (count == npos) count = Len(s);
        return CompareRange(CStr() + pos1, num1, s, count);
    }
    int Compare(const NoCrtString& str) const { return CompareRange(CStr(), Length(), str.CStr(), str.Length()); }
    int Compare(const T* s) const { return CompareRange(CStr(), Length(), s, Len(s)); }

    uint32_t Find(T ch, uint32_t off = 0) const {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        uint32_t len = Length();
        NOCRT_ASSERT(off <= len, "NoCrtString", "off <= len");
        for (uint32_t i = off; i < len; ++i)
            if (CStr()[i] == ch) return i;
        return npos;
    }
    uint32_t Find(const T* s, uint32_t off, uint32_t count) const {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        uint32_t len = Length();
        NOCRT_ASSERT(off <= len, "NoCrtString", "off <= len");
        if (count == npos) count = Len(s);
        // The 64-bit sum cannot wrap. This check comes before the empty-pattern case, whose answer
        // is off itself.
        if (static_cast<uint64_t>(off) + count > len) return npos;
        if (count == 0) return off;
        // In "abcabc" with pattern "bc" and off 2, positions 2 and 3 fail and 4 matches.
        for (uint32_t p = off; p + count <= len; ++p)
            if (std::memcmp(CStr() + p, s, count * sizeof(T)) == 0) return p;
        return npos;
    }
    uint32_t Find(const T* s, uint32_t off = 0) const { return Find(s, off, npos); }
    uint32_t Find(const NoCrtString& str, uint32_t off = 0) const { return Find(str.CStr(), off, str.Length()); }

    uint32_t FindFirstNotOf(T ch, uint32_t off = 0) const {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        uint32_t len = Length();
        NOCRT_ASSERT(off <= len, "NoCrtString", "off <= len");
        for (uint32_t i = off; i < len; ++i)
            if (CStr()[i] != ch) return i;
        return npos;
    }
    uint32_t FindFirstNotOf(const T* s, uint32_t off = 0) const { return FirstOf(s, Len(s), off, false); }
    uint32_t FindFirstOf(const T* s, uint32_t off = 0) const { return FirstOf(s, Len(s), off, true); }
    uint32_t FindFirstNotOf(const NoCrtString& str, uint32_t off = 0) const { return FindFirstNotOf(str.CStr(), off); }
    uint32_t FindFirstOf(const NoCrtString& str, uint32_t off = 0) const { return FindFirstOf(str.CStr(), off); }

    uint32_t RFind(T ch, uint32_t off = npos) const {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        uint32_t end = EndOf(off);
        // The test runs before the decrement, so the first character looked at is end - 1 and the
        // unsigned index never wraps inside the body.
        for (uint32_t i = end; i-- > 0;)
            if (CStr()[i] == ch) return i;
        return npos;
    }
    uint32_t RFind(const T* s, uint32_t off, uint32_t count) const {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        uint32_t end = EndOf(off);
        if (count == npos) count = Len(s);
        if (count > end) return npos;
        // off limits where a match may end, not where it starts. In "abcabc" with "bc" and off 5
        // the search tries 3, 2 and then 1, which matches; the match at 4 would end at 6. An empty
        // pattern returns end.
        for (uint32_t p = end - count + 1; p-- > 0;)
            if (std::memcmp(CStr() + p, s, count * sizeof(T)) == 0) return p;
        return npos;
    }
    uint32_t RFind(const T* s, uint32_t off = npos) const { return RFind(s, off, npos); }
    uint32_t RFind(const NoCrtString& str, uint32_t off = npos) const { return RFind(str.CStr(), off, str.Length()); }

    uint32_t FindLastNotOf(T ch, uint32_t off = npos) const {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        for (uint32_t i = EndOf(off); i-- > 0;)
            if (CStr()[i] != ch) return i;
        return npos;
    }
    uint32_t FindLastNotOf(const T* s, uint32_t off = npos, uint32_t count = npos) const {
        return LastOf(s, count, off, false);
    }
    uint32_t FindLastOf(const T* s, uint32_t off = npos, uint32_t count = npos) const {
        return LastOf(s, count, off, true);
    }
    uint32_t FindLastNotOf(const NoCrtString& str, uint32_t off = npos) const {
        // The stored length is passed on, so a zero character inside str counts as a member of the
        // set.
        return FindLastNotOf(str.CStr(), off, str.Length());
    }
    uint32_t FindLastOf(const NoCrtString& str, uint32_t off = npos) const {
        return FindLastOf(str.CStr(), off, str.Length());
    }

    NoCrtString& Assign(const T* s, uint32_t count) {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        // Size 0 makes the insert start from an empty string. A source inside this buffer is still
        // recognised by InsertUnits, which checks against capacity rather than size.
        V::set_raw_size(0);
        return Insert(npos, s, count);
    }
    NoCrtString& Assign(const T* s) { return Assign(s, npos); }
    NoCrtString& Assign(const NoCrtString& str) {
        if (&str == this) return *this;
        NOCRT_ASSERT(!this->af_ && !str.af_, "NoCrtString", "!af_ && !str.af_");
        V::set_raw_size(0);
        return Insert(npos, str, 0, npos);
    }
    NoCrtString& Assign(uint32_t count, T ch) {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        V::set_raw_size(0);
        return AppendChars(count, ch);
    }

    NoCrtString& operator+=(T ch) { return AppendChars(1, ch); }
    NoCrtString& operator+=(const T* s) { return Append(s); }
    NoCrtString& operator+=(const NoCrtString& str) { return Append(str); }
    uint32_t PushBack(T ch) {
        AppendChars(1, ch);
        return this->af_;
    }
    NoCrtString& Append(const T* s, uint32_t count) { return Insert(npos, s, count); }
    NoCrtString& Append(const T* s) { return Insert(npos, s, npos); }
    NoCrtString& Append(const NoCrtString& str) { return Insert(npos, str, 0, npos); }

    // A count that runs more than one past the end asserts instead of being cut: Substr(1, 5) of
    // "abc" ends the process. Pass npos for the rest of the string.
    NoCrtString Substr(uint32_t off = 0, uint32_t count = npos) const { return NoCrtString(*this, off, count); }

private:
    // Memory-order comparison of the common prefix, then the lengths.
    static int CompareRange(const T* a, uint32_t na, const T* b, uint32_t nb) {
        uint32_t n = na < nb ? na : nb;
        // memcmp compares bytes, so for 16-bit characters on a little-endian machine 0x0100 sorts
        // before 0x0002. Empty ranges skip the call.
        int c = n ? std::memcmp(a, b, static_cast<size_t>(n) * sizeof(T)) : 0;
        if (c) return c < 0 ? -1 : 1;
        // Equal prefixes fall back to the length difference, computed in 64 bits and clamped to
        // fit an int: "ab" against "abcd" gives -2.
        int64_t d = static_cast<int64_t>(na) - static_cast<int64_t>(nb);
        return d < 0 ? static_cast<int>(d < -0x7FFFFFFF ? -0x7FFFFFFF : d)
                     : static_cast<int>(d > 0x7FFFFFFF ? 0x7FFFFFFF : d);
    }
    // Turns the off of a backward search into an exclusive upper bound; npos and values past the
    // end mean the whole string.
    uint32_t EndOf(uint32_t off) const {
        uint32_t len = Length();
        return (off == npos || off > len) ? len : off;
    }
    static bool InSet(T c, const T* s, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            if (s[i] == c) return true;
        return false;
    }
    // Shared by the forward set searches: want true looks for a member of the set, false for a
    // character outside it. An empty set with want false matches at off, if off is below the
    // length.
    uint32_t FirstOf(const T* s, uint32_t n, uint32_t off, bool want) const {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        uint32_t len = Length();
        NOCRT_ASSERT(off <= len, "NoCrtString", "off <= len");
        for (uint32_t i = off; i < len; ++i)
            if (InSet(CStr()[i], s, n) == want) return i;
        return npos;
    }
    // Backward counterpart of FirstOf; the character at off itself is not examined.
    uint32_t LastOf(const T* s, uint32_t count, uint32_t off, bool want) const {
        NOCRT_ASSERT(!this->af_, "NoCrtString", "!af_");
        if (count == npos) count = Len(s);
        for (uint32_t i = EndOf(off); i-- > 0;)
            if (InSet(CStr()[i], s, count) == want) return i;
        return npos;
    }
    void InsertUnits(uint32_t pos, const T* s, uint32_t count) {
        uint32_t len = Length();
        // A position past the end means append, npos included.
        if (pos == npos || pos > len) pos = len;
        // s may point into this string's buffer, which the resize can move.
        datavect<T> tmp;
        tmp.set_wipe(SecureZeroWipe);
        const T* src = s;
        if (V::raw() && s >= V::raw() && s < V::raw() + V::raw_capacity()) {
            // The copy is taken while s is still valid, and its failure is passed on to this
            // string.
            if (tmp.assign(s, count)) {
                this->af_ = tmp.af_;
                return;
            }
            src = tmp.data();
        }
        if (V::resize(len + count + 1)) return;
        T* p = V::raw();
        // Opens a gap, then fills it: inserting "cd" at 2 into "abef" moves "ef" from 2 to 4, and
        // the zero goes to index 6. memmove is needed because the two ranges can overlap.
        std::memmove(p + pos + count, p + pos, static_cast<size_t>(len - pos) * sizeof(T));
        std::memcpy(p + pos, src, static_cast<size_t>(count) * sizeof(T));
        p[len + count] = 0;
    }
};
