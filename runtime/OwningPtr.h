/*
 * Holds a pointer together with two flags, one for ownership and one for array deletion. Copying
 * or assigning hands the ownership flag to the new holder, and Delete() frees the object only
 * where that flag is still set.
 */
#pragma once
// Owning pointer whose ownership moves on copy and assignment; the holder
// that gave it up keeps the pointer for reading.

template <class T>
class OwningPtr {
public:
    OwningPtr() = default;
    explicit OwningPtr(T* p, bool array = false) : p_(p), owns_(true), array_(array) {}
    OwningPtr(const OwningPtr& h) : p_(h.p_), owns_(h.owns_), array_(h.array_) { h.owns_ = false; }
    OwningPtr& operator=(const OwningPtr& h) {
        if (this == &h) return *this;
        T* hp = h.p_;
        bool harray = h.array_;
        // When both holders share one object, deleting here would leave the pointer about to be
        // stored dangling.
        if (hp != p_) Delete();
        p_ = hp;
        array_ = harray;
        owns_ = h.owns_;
        h.owns_ = false;
        return *this;
    }
    ~OwningPtr() { Delete(); }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    bool Owns() const { return owns_; }

    T* Release() {
        owns_ = false;
        return p_;
    }
    void Reset(T* p = nullptr, bool array = false) {
        if (p != p_) Delete();
        p_ = p;
        array_ = array;
        owns_ = true;
    }

private:
    void Delete() {
        if (p_ && owns_) {
            if (array_)
                delete[] p_;
            else
                delete p_;
        }
        p_ = nullptr;
    }

    T* p_ = nullptr;
    // Mutable because copy and assignment take a const source yet must clear its flag.
    mutable bool owns_ = true;
    bool array_ = false;
};
