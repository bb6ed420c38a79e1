#pragma once
// A value a thread keeps from one use to the next, so that the buffers it
// holds serve again instead of being allocated anew: for places every
// request passes. A use that comes back into the same place while the kept
// value is still in use further up the thread gets a value of its own, and
// so does one after the kept value was destroyed at the thread's end (a
// line logged from another object's destructor).
#include <optional>

namespace plib {

// Tag names the place (one kept value per tag and thread). A Tag with a
// static Release(T&) has it called on the kept value as each use ends.
template <class T, class Tag>
class CThreadKept {
public:
    CThreadKept() {
        T* kept = Busy() ? nullptr : Kept();
        if (!kept) {
            m_value = &m_own.emplace();
            return;
        }
        Busy() = true;
        m_value = kept;
        m_kept = true;
    }
    ~CThreadKept() {
        if (!m_kept) return;
        if constexpr (requires(T& value) { Tag::Release(value); }) Tag::Release(*m_value);
        Busy() = false;
    }
    CThreadKept(const CThreadKept&) = delete;
    CThreadKept& operator=(const CThreadKept&) = delete;

    T& Get() { return *m_value; }

private:
    struct CHolder {
        T value;
        ~CHolder() { Gone() = true; }
    };
    // Null once the thread's holder is destroyed.
    static T* Kept() {
        if (Gone()) return nullptr;
        thread_local CHolder holder;
        return &holder.value;
    }
    // Flags without destructors: they outlive every object of the thread.
    static bool& Busy() {
        thread_local bool busy = false;
        return busy;
    }
    static bool& Gone() {
        thread_local bool gone = false;
        return gone;
    }

    std::optional<T> m_own;
    T* m_value = nullptr;
    bool m_kept = false;
};

}  // namespace plib
