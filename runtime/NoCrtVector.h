/*
 * Stores each element as its own heap object and keeps only the pointers in the underlying
 * datavect, so growing the vector moves pointers and not elements. push_back adds the slot first,
 * then copies the element into it. Errors come back as codes, and the first one stays in af_ until
 * clear() or destroy() resets it.
 */
#pragma once
// Vector of heap-allocated elements on datavect; never throws.
#include <new>

#include "runtime/datavect.h"

template <class T>
class NoCrtVector {
public:
    // Zero while every insertion has succeeded. Otherwise it holds the failure code, and the
    // assertions in push_back and operator[] expect zero.
    uint32_t af_ = 0;

    NoCrtVector() = default;
    NoCrtVector(const NoCrtVector&) = delete;
    NoCrtVector& operator=(const NoCrtVector&) = delete;
    ~NoCrtVector() { destroy(); }

    uint32_t push_back(const T& x) {
        NOCRT_ASSERT(!af_, "NoCrtVector", "!af_");
        uint32_t n = ptrs_.size();
        if (n >= (1u << 30)) {
            af_ = static_cast<uint32_t>(sizeof(T));
            return af_;
        }
        if (uint32_t f = ptrs_.resize(n + 1)) {
            af_ = f;
            return af_;
        }
        T* e = new (std::nothrow) T(x);
        if (!e || ElementFailed(*e)) {
            delete e;
            af_ = static_cast<uint32_t>(sizeof(T));
            return af_;
        }
        ptrs_[n] = e;
        return 0;
    }

    T& operator[](uint32_t i) {
        NOCRT_ASSERT(!af_, "NoCrtVector", "!af_");
        return *ptrs_[i];
    }
    const T& operator[](uint32_t i) const {
        NOCRT_ASSERT(!af_, "NoCrtVector", "!af_");
        return *ptrs_[i];
    }
    // Null for the slot of a failed insertion.
    const T* at_ptr(uint32_t i) const { return ptrs_[i]; }

    uint32_t size() const { return ptrs_.af_ ? 0 : ptrs_.size(); }

    void clear() {
        af_ = 0;
        if (ptrs_.af_) {
            ptrs_.resize(0);
            return;
        }
        for (uint32_t i = ptrs_.size(); i-- > 0;) {
            delete ptrs_[i];  // the element's own destructor wipes its buffer
            ptrs_[i] = nullptr;
        }
        ptrs_.resize(0);
    }

    void destroy() {
        clear();
        ptrs_.destroy();
    }

private:
    // The literal 0 prefers the int overload, which exists only for elements with an af_ member;
    // other elements reach the long overload and count as good.
    template <class U>
    static auto FailedOf(const U& u, int) -> decltype(u.af_, bool()) { return u.af_ != 0; }
    template <class U>
    static bool FailedOf(const U&, long) { return false; }
    static bool ElementFailed(const T& e) { return FailedOf(e, 0); }

    datavect<T*> ptrs_;
};
