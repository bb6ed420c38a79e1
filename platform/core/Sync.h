#pragma once
// Locks, events, counted private-implementation handles and guarded values.
//
// Linux forms of the kernel objects:
//  - CCriticalSection: a recursive in-process lock.
//  - CMutex: recursive, owned by one thread at a time. With a name it is also a
//    cross-process lock: flock(LOCK_EX) on <runtime dir>/<name>.lock, opened
//    O_CLOEXEC. The kernel drops the lock when the holder dies; such an
//    "abandoned" mutex simply counts as acquired by the next taker.
//  - CEvent: manual reset, created unsignalled. Unnamed, GetHandle() gives an
//    eventfd (made on first request, readable while set), so one poll() covers
//    sockets and events. Named, it works
//    across processes: the event is "set" while <runtime dir>/<name>.event
//    exists. Opening an existing name does not reset it, so whoever creates a
//    named event for a child process first calls SetState(false) to clear
//    stale state left by an earlier run.
// Names are used as file names: '/', '%' and control characters are written
// as %XX.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/TString.h"

#ifndef INFINITE
#define INFINITE 0xFFFFFFFFu
#endif

namespace plib {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class NonCopyable {
protected:
    NonCopyable() = default;
    ~NonCopyable() = default;

public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

// Folder of the named kernel objects: $WEXAFTP_RUNTIME_DIR when set, else
// /run/wexaftp for root, else $XDG_RUNTIME_DIR/wexaftp (or
// /tmp/wexaftp-<uid> without XDG_RUNTIME_DIR). Created (mode 0700) on demand.
// Empty when it cannot be created.
std::string GetRuntimeDirectory();
// The rule itself, without touching the disk (nullptr: variable unset).
std::string ChooseRuntimeDirectory(const char* overrideDir, bool isRoot, const char* xdgRuntimeDir, unsigned uid);
// The file used for a named object: runtime dir + "/" + escaped name + suffix.
std::string GetRuntimeObjectPath(const TString& name, const char* suffix);

// ---------------------------------------------------------------------------
// Counted private-implementation handle.

struct IPrivateImpl {
    virtual ~IPrivateImpl() {}
};

class CPrivateImplHandle {
public:
    CPrivateImplHandle() = default;                  // no count, no implementation
    explicit CPrivateImplHandle(IPrivateImpl* impl);  // takes ownership, count 1
    CPrivateImplHandle(const CPrivateImplHandle& other);
    CPrivateImplHandle& operator=(const CPrivateImplHandle& other);
    ~CPrivateImplHandle();

    IPrivateImpl* Get() const { return m_impl; }
    template <class T>
    T* As() const { return static_cast<T*>(m_impl); }
    bool HasImpl() const { return m_impl != nullptr; }
    int32_t UseCount() const { return m_count ? m_count->load() : 0; }

    // Releases this handle's share (see ReleaseSharedImpl) and leaves it empty.
    void Reset();

private:
    friend void ReleaseSharedImpl(CPrivateImplHandle& handle);
    std::atomic<int32_t>* m_count = nullptr;
    IPrivateImpl* m_impl = nullptr;
};

// Decrements the count; at zero deletes the implementation and the count.
void ReleaseSharedImpl(CPrivateImplHandle& handle);

// Older name used by some callers.
using CPrivateImpl = CPrivateImplHandle;

// ---------------------------------------------------------------------------
// Shared OS handle (a file descriptor here). -1 is the invalid value.

inline constexpr int kInvalidHandle = -1;

struct SharedHandleCell {
    int handle = kInvalidHandle;
    ~SharedHandleCell();
};
using SharedHandle = std::shared_ptr<SharedHandleCell>;

// -1 gives an empty pointer; any other descriptor a cell that closes it when
// the last copy goes.
SharedHandle MakeSharedHandle(int fd);
// Closes the cell's descriptor at once and sets the cell to -1.
void CloseSharedHandle(const SharedHandle& handle);
inline int GetSharedHandle(const SharedHandle& h) { return h ? h->handle : kInvalidHandle; }

// ---------------------------------------------------------------------------
// Lock objects.

// A plain mutex for short sections that every session's thread passes: a
// taker spins briefly before it sleeps, so a holder that is about to let go
// costs no sleep and wake-up on a busy machine. Not recursive; a Lockable
// for std::lock_guard and std::unique_lock.
class CAdaptiveMutex {
public:
    CAdaptiveMutex() = default;
    CAdaptiveMutex(const CAdaptiveMutex&) = delete;
    CAdaptiveMutex& operator=(const CAdaptiveMutex&) = delete;
    ~CAdaptiveMutex() { pthread_mutex_destroy(&m_mutex); }
    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }

private:
    pthread_mutex_t m_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// Which of count per-processor slots the calling thread's processor uses
// (0 when the processor is unknown).
size_t ProcessorSlot(size_t count);

// A reader/writer lock for what nearly every thread takes shared and
// almost nothing takes alone. Each processor's readers share a lock of their
// own, on a cache line of its own, so readers on different cores never write
// the same memory; the one who takes it alone takes all of them. A thread
// that holds it shared may take it shared again (the inner hold is the outer
// one), even after it moved to another processor. Lockable for
// std::unique_lock (alone); shared through CSpreadSharedMutex::CShared.
class CSpreadSharedMutex {
public:
    static constexpr size_t kSlots = 64;
    CSpreadSharedMutex() = default;
    CSpreadSharedMutex(const CSpreadSharedMutex&) = delete;
    CSpreadSharedMutex& operator=(const CSpreadSharedMutex&) = delete;
    void lock();
    void unlock();

    class CShared {
    public:
        explicit CShared(CSpreadSharedMutex& mutex);
        ~CShared();
        CShared(const CShared&) = delete;
        CShared& operator=(const CShared&) = delete;

    private:
        CSpreadSharedMutex* m_mutex;
        pthread_rwlock_t* m_held = nullptr;  // null: an outer hold covers this one
    };

private:
    struct alignas(64) Slot {
        pthread_rwlock_t Lock = PTHREAD_RWLOCK_INITIALIZER;
        ~Slot() { pthread_rwlock_destroy(&Lock); }
    };
    Slot m_slots[kSlots];
};

class CSyncObject {
public:
    virtual bool Lock() = 0;
    virtual void Unlock() = 0;
    virtual ~CSyncObject() {}
};

class CCriticalSection : public CSyncObject {
public:
    CCriticalSection();
    bool Lock() override;  // always true
    void Unlock() override;
    bool TryLock();
    ~CCriticalSection() override;

private:
    CPrivateImplHandle m_impl;
};

class CMutex : public CSyncObject {
public:
    CMutex();                          // unnamed, in-process
    explicit CMutex(const TString& name);  // empty name: unnamed
    bool Lock() override;              // TryLock(INFINITE)
    void Unlock() override;            // only the owning thread releases
    ~CMutex() override;
    // Waits up to timeoutMs; true when the calling thread now owns the mutex
    // (recursively, like a Windows mutex). A mutex whose holder died counts
    // as acquired. False on time-out or when the lock file cannot be opened.
    virtual bool TryLock(uint32_t timeoutMs);

    bool IsNamed() const;

private:
    CPrivateImplHandle m_impl;
};

class CEvent : public CSyncObject {
public:
    CEvent();                              // unnamed, unsignalled
    explicit CEvent(const TString& name);  // named; empty name: unnamed
    CEvent(const CEvent& other) = default;  // shares the same event
    CEvent& operator=(const CEvent& other) = default;
    ~CEvent() override;

    bool Lock() override;  // waits without time-out; true when signalled
    void Unlock() override;  // sets the event
    void SetState(bool signalled);
    // True when the event is signalled within timeoutMs (0: test only).
    bool Wait(uint32_t timeoutMs) const;
    bool IsSet() const { return Wait(0); }
    bool IsNamed() const;
    // The eventfd of an unnamed event (readable while set, made on first call);
    // -1 for a named one.
    int GetHandle() const;
    // True when both objects refer to the same event.
    bool SameAs(const CEvent& other) const;

    // Waits until one of the events is signalled; its index, or -1 on time-out.
    static int WaitForAny(const std::vector<CEvent>& events, uint32_t timeoutMs);

private:
    CPrivateImplHandle m_impl;
};

// ---------------------------------------------------------------------------
// Guarded values. Both guards take the same recursive critical section, so
// readers exclude each other and a thread may nest guards on one value.

class CDualMutex {
public:
    CDualMutex();
    // A copy gets a lock of its own: a copied value is guarded separately.
    CDualMutex(const CDualMutex&);
    CDualMutex& operator=(const CDualMutex&) { return *this; }
    ~CDualMutex();

    void Lock() const;
    void Unlock() const;

private:
    CPrivateImplHandle m_impl;
};

template <class T>
class CReadLocalLock;
template <class T>
class CWriteLocalLock;

template <class T>
class CGuardedValue {
public:
    CGuardedValue() = default;
    explicit CGuardedValue(const T& value) : m_value(value) {}
    explicit CGuardedValue(T&& value) : m_value(std::move(value)) {}
    CGuardedValue(const CGuardedValue& other) : m_value(other.CopyValue()) {}
    CGuardedValue& operator=(const CGuardedValue& other) {
        if (this != &other) {
            T copy = other.CopyValue();
            m_mutex.Lock();
            m_value = std::move(copy);
            m_mutex.Unlock();
        }
        return *this;
    }

    T CopyValue() const {
        m_mutex.Lock();
        T copy = m_value;
        m_mutex.Unlock();
        return copy;
    }
    CDualMutex& GetMutex() const { return m_mutex; }

private:
    friend class CReadLocalLock<T>;
    friend class CWriteLocalLock<T>;
    T m_value{};
    mutable CDualMutex m_mutex;
};

// An object guarded by a lock it holds itself: the guards on it give access
// to the owning object.
template <class Owner>
class CThisVolatileLock {
public:
    CThisVolatileLock() = default;
    CThisVolatileLock(const CThisVolatileLock&) {}
    CThisVolatileLock& operator=(const CThisVolatileLock&) { return *this; }
    CDualMutex& GetThisMutex() const { return m_thisMutex; }

private:
    mutable CDualMutex m_thisMutex;
};

template <class T>
class CReadLocalLock {
public:
    explicit CReadLocalLock(const CGuardedValue<T>& value) : m_mutex(&value.m_mutex), m_value(&value.m_value) {
        m_mutex->Lock();
    }
    explicit CReadLocalLock(const CThisVolatileLock<T>& owner)
        : m_mutex(&owner.GetThisMutex()), m_value(static_cast<const T*>(&owner)) {
        m_mutex->Lock();
    }
    CReadLocalLock(const CDualMutex& mutex, const T& value) : m_mutex(&mutex), m_value(&value) { m_mutex->Lock(); }
    CReadLocalLock(const CReadLocalLock&) = delete;
    CReadLocalLock& operator=(const CReadLocalLock&) = delete;
    virtual ~CReadLocalLock() { m_mutex->Unlock(); }

    const T& Get() const { return *m_value; }
    const T& operator*() const { return *m_value; }
    const T* operator->() const { return m_value; }

private:
    const CDualMutex* m_mutex;
    const T* m_value;
};

template <class T>
class CWriteLocalLock {
public:
    explicit CWriteLocalLock(CGuardedValue<T>& value) : m_mutex(&value.m_mutex), m_value(&value.m_value) {
        m_mutex->Lock();
    }
    explicit CWriteLocalLock(CThisVolatileLock<T>& owner)
        : m_mutex(&owner.GetThisMutex()), m_value(static_cast<T*>(&owner)) {
        m_mutex->Lock();
    }
    CWriteLocalLock(const CDualMutex& mutex, T& value) : m_mutex(&mutex), m_value(&value) { m_mutex->Lock(); }
    CWriteLocalLock(const CWriteLocalLock&) = delete;
    CWriteLocalLock& operator=(const CWriteLocalLock&) = delete;
    virtual ~CWriteLocalLock() { m_mutex->Unlock(); }

    T& Get() const { return *m_value; }
    T& operator*() const { return *m_value; }
    T* operator->() const { return m_value; }

private:
    const CDualMutex* m_mutex;
    T* m_value;
};

// The process-wide critical section for once-only values; never destroyed.
CCriticalSection& GetGlobalCriticalSection();

// Scope guard on any CSyncObject (Lock in the constructor, Unlock after).
class CSyncLock {
public:
    explicit CSyncLock(CSyncObject& obj) : m_obj(obj), m_locked(obj.Lock()) {}
    CSyncLock(const CSyncLock&) = delete;
    CSyncLock& operator=(const CSyncLock&) = delete;
    ~CSyncLock() {
        if (m_locked) m_obj.Unlock();
    }
    bool IsLocked() const { return m_locked; }

private:
    CSyncObject& m_obj;
    bool m_locked;
};

}  // namespace plib
