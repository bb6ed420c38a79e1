#pragma once
// Reference-counted object whose work runs once on a thread of its own. The
// thread holds a reference until the work has ended, never lets an exception
// escape, and signals the done event at the end.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "runtime/WinTypes.h"

class ThreadErr : public std::runtime_error {
public:
    explicit ThreadErr(const std::string& message) : std::runtime_error(message) {}
};

class ThreadObject {
public:
    ThreadObject();  // throws ThreadErr when the done event cannot be made
    ThreadObject(const ThreadObject&) = delete;
    ThreadObject& operator=(const ThreadObject&) = delete;
    virtual ~ThreadObject();

    void AddRef();
    void Release();  // the last release deletes the object

    virtual void OnBeforeStart() {}
    virtual void Run() = 0;
    virtual void OnThreadEnd() {}
    virtual void Start() = 0;

    // Manual-reset event, signalled once the work has ended.
    WWLib::HANDLE GetDoneEvent() const { return done_; }
    // Waits for the end of the work; false when the time ran out.
    bool WaitDone(WWLib::DWORD timeoutMs) const;
    bool IsRunning() const { return running_.load(); }

protected:
    void StartThreadImpl(ThreadObject* self);

private:
    static void* ThreadRoutine(void* arg);

    std::atomic<int32_t> refs_{0};
    std::atomic<bool> running_{false};
    WWLib::HANDLE done_ = WWLib::INVALID_HANDLE_VALUE;
};

template <class T>
class ThreadFinal final : public T {
public:
    using T::T;
    void Start() override { this->StartThreadImpl(this); }
};

// A lock the owner keeps as a pointer to a heap-allocated section.
class CriticalSection {
public:
    void Enter() { m_.lock(); }
    void Leave() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};

// Holds the owner's section for the span of a block; leaves it exactly once,
// and only if it was entered.
class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CriticalSection*& section) : section_(section) {
        section_->Enter();
        entered_ = true;
    }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;
    ~CriticalSectionGuard() { LeaveCriticalSectionIfHeld(); }

    void LeaveCriticalSectionIfHeld() {
        if (entered_) {
            entered_ = false;
            section_->Leave();
        }
    }

private:
    CriticalSection*& section_;
    bool entered_ = false;
};
