/*
 * Creates, opens, sets, resets, pulses, queries and waits for events, one wrapper class per
 * operation. Each constructor calls a detail function and hands a failure to Record with the name
 * of the matching Windows call. Create and open own the handle they obtain; set, reset, pulse and
 * get borrow a raw handle or share a holder's. Waits hold no handle, so the caller keeps the
 * handles open meanwhile. Results come back through reference arguments, which stay untouched on
 * failure, so in form 0 test the outcome before reading them.
 */
#pragma once
// Event wrappers. An event is an eventfd (readable while signalled), so a
// wait may mix events with sockets: a socket counts as signalled while it is
// readable. Named events live in this process.
#include <vector>

#include "runtime/WWLibBase.h"

namespace WWLib {

namespace detail {
// A null or empty name makes an unnamed event. For a name already in use, the existing event is
// returned and both flags are ignored.
HANDLE EventCreate(const char16_t* name, bool initialState, bool manualReset, DWORD& error);
HANDLE EventOpen(const char16_t* name, DWORD& error);
bool EventSet(HANDLE h, DWORD& error);
bool EventReset(HANDLE h, DWORD& error);
bool EventPulse(HANDLE h, DWORD& error);
// WAIT_OBJECT_0 + index, WAIT_TIMEOUT or WAIT_FAILED (error set).
DWORD WaitMultiple(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs, DWORD& error);
}  // namespace detail

template <int N>
class CEventCreate : public CHandle<N> {
public:
    // Without arguments this makes an unnamed, unsignalled, manual-reset event, which stays
    // signalled after a set until someone resets it.
    explicit CEventCreate(bool initialState = false, bool manualReset = true,
                          const SECURITY_ATTRIBUTES* security = nullptr) {
        Create(nullptr, initialState, manualReset);
    }
    CEventCreate(const ucs2string& name, bool initialState, bool manualReset,
                 const SECURITY_ATTRIBUTES* security = nullptr) {
        Create(name.c_str(), initialState, manualReset);
    }
    // Copies refer to the same event, and its descriptor is closed when the last of them goes.
    CEventCreate(const CEventCreate&) = default;
    CEventCreate& operator=(const CEventCreate&) = default;
    ~CEventCreate() override = default;

private:
    void Create(const char16_t* name, bool initialState, bool manualReset) {
        DWORD error = 0;
        HANDLE h = detail::EventCreate(name, initialState, manualReset, error);
        this->SetHandle(h);
        // The handle decides about failure; the error code just explains it.
        if (h == INVALID_HANDLE_VALUE) this->template Record<EventException>(u"CreateEventW", error);
    }
};

// Finds events that CEventCreate named earlier in this process. The handle is a new descriptor for
// the same event, so closing it leaves other holders' handles usable.
template <int N>
class CEventOpen : public CHandle<N> {
public:
    CEventOpen(const ucs2string& name, DWORD desiredAccess = 0, bool inheritHandle = false) {
        DWORD error = 0;
        HANDLE h = detail::EventOpen(name.c_str(), error);
        this->SetHandle(h);
        if (h == INVALID_HANDLE_VALUE) this->template Record<EventException>(u"OpenEventW", error);
    }
    ~CEventOpen() override = default;
};

template <int N>
class CEventSet : public CHandle<N> {
public:
    // Borrows the handle, which stays open when this wrapper ends.
    CEventSet(HANDLE h, bool state = true) : CHandle<N>(h) { Run(state); }
    // Sharing the holder's count keeps an owned handle open while this wrapper lives. If Run
    // throws, the finished CHandle base is still destroyed and gives its share back.
    CEventSet(const CHandle<N>& holder, bool state = true) : CHandle<N>(holder) { Run(state); }
    ~CEventSet() override = default;

private:
    void Run(bool state) {
        DWORD error = 0;
        // One class serves both directions, and the reported name follows the state: a failure
        // with state false reads "ResetEvent() failed: ...".
        if (state ? !detail::EventSet(this->GetHandle(), error) : !detail::EventReset(this->GetHandle(), error))
            this->template Record<EventException>(state ? u"SetEvent()" : u"ResetEvent()", error);
    }
};

template <int N>
class CEventReset : public CHandle<N> {
public:
    explicit CEventReset(HANDLE h) : CHandle<N>(h) { Run(); }
    explicit CEventReset(const CHandle<N>& holder) : CHandle<N>(holder) { Run(); }
    ~CEventReset() override = default;

private:
    // Succeeds on an event that is already unsignalled.
    void Run() {
        DWORD error = 0;
        if (!detail::EventReset(this->GetHandle(), error)) this->template Record<EventException>(u"ResetEvent()", error);
    }
};

// Releases the threads waiting at this moment (best effort: the event is set
// and reset again) and leaves the event unsignalled.
template <int N>
class CEventPulse : public CHandle<N> {
public:
    explicit CEventPulse(HANDLE h) : CHandle<N>(h) { Run(); }
    explicit CEventPulse(const CHandle<N>& holder) : CHandle<N>(holder) { Run(); }
    ~CEventPulse() override = default;

private:
    void Run() {
        DWORD error = 0;
        // Reported as PulseEvent() whichever half failed, the set or the reset.
        if (!detail::EventPulse(this->GetHandle(), error)) this->template Record<EventException>(u"PulseEvent()", error);
    }
};

// Whether the event is signalled, without waiting (an auto-reset event's
// signal is consumed, as by any successful wait).
template <int N>
class CEventGet : public CHandle<N> {
public:
    CEventGet(HANDLE h, bool& signalled) : CHandle<N>(h) { Run(signalled); }
    CEventGet(const CHandle<N>& holder, bool& signalled) : CHandle<N>(holder) { Run(signalled); }
    ~CEventGet() override = default;

private:
    void Run(bool& signalled) {
        DWORD error = 0;
        HANDLE h = this->GetHandle();
        // A timeout of 0 makes this a single check. WaitMultiple also accepts a socket, for which
        // the answer is whether it is readable.
        DWORD r = detail::WaitMultiple(1, &h, false, 0, error);
        if (r == WAIT_FAILED) {
            this->template Record<EventException>(u"WaitForSingleObject()", error);
            return;
        }
        signalled = r != WAIT_TIMEOUT;
    }
};

// A timeout is a normal result, not a failure: Succeeded() stays true and form 1 does not throw.
// Look at timedOut or index to tell it from a signal.
template <int N>
class CEventWait : public CWinApiBase<N> {
public:
    explicit CEventWait(HANDLE h) {
        DWORD ignored = 0;
        // An infinite wait cannot time out, so the flag has no use here.
        Single(h, INFINITE, ignored);
    }
    CEventWait(HANDLE h, DWORD timeoutMs, DWORD& timedOut) { Single(h, timeoutMs, timedOut); }
    CEventWait(HANDLE h1, HANDLE h2, bool waitAll, DWORD& index) {
        HANDLE hs[2] = {h1, h2};
        Multiple(2, hs, INFINITE, waitAll, index);
    }
    // This overload and the one for three handles without a timeout differ only in the type of the
    // third argument, DWORD or HANDLE. Pass the timeout as a DWORD so that the intended one is
    // chosen.
    CEventWait(HANDLE h1, HANDLE h2, DWORD timeoutMs, bool waitAll, DWORD& index) {
        HANDLE hs[2] = {h1, h2};
        Multiple(2, hs, timeoutMs, waitAll, index);
    }
    CEventWait(HANDLE h1, HANDLE h2, HANDLE h3, bool waitAll, DWORD& index) {
        HANDLE hs[3] = {h1, h2, h3};
        Multiple(3, hs, INFINITE, waitAll, index);
    }
    CEventWait(HANDLE h1, HANDLE h2, HANDLE h3, DWORD timeoutMs, bool waitAll, DWORD& index) {
        HANDLE hs[3] = {h1, h2, h3};
        Multiple(3, hs, timeoutMs, waitAll, index);
    }
    // An empty vector or one with more than 64 handles fails with ERROR_INVALID_PARAMETER.
    CEventWait(const std::vector<HANDLE>& handles, bool waitAll, DWORD& index) {
        Multiple(static_cast<DWORD>(handles.size()), handles.data(), INFINITE, waitAll, index);
    }
    CEventWait(const std::vector<HANDLE>& handles, DWORD timeoutMs, bool waitAll, DWORD& index) {
        Multiple(static_cast<DWORD>(handles.size()), handles.data(), timeoutMs, waitAll, index);
    }
    // Here the pointer comes before the count. The array is read during the call and not kept.
    CEventWait(const HANDLE* handles, DWORD count, bool waitAll, DWORD& index) {
        Multiple(count, handles, INFINITE, waitAll, index);
    }
    ~CEventWait() override = default;

private:
    void Single(HANDLE h, DWORD timeoutMs, DWORD& timedOut) {
        DWORD error = 0;
        DWORD r = detail::WaitMultiple(1, &h, false, timeoutMs, error);
        if (r == WAIT_FAILED) {
            this->template Record<EventException>(u"WaitForSingleObject()", error);
            return;
        }
        timedOut = r == WAIT_TIMEOUT ? 1 : 0;
    }
    void Multiple(DWORD count, const HANDLE* hs, DWORD timeoutMs, bool waitAll, DWORD& index) {
        DWORD error = 0;
        DWORD r = detail::WaitMultiple(count, hs, waitAll, timeoutMs, error);
        if (r == WAIT_FAILED) {
            this->template Record<EventException>(u"WaitForMultipleObject()", error);
            return;
        }
        // count is one past the last valid index, so it can stand for a timeout: with three
        // handles, 1 means the second was signalled and 3 that time ran out. A successful wait for
        // all gives 0.
        index = r == WAIT_TIMEOUT ? count : r;
    }
};

}  // namespace WWLib
