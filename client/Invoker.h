#pragma once
// Runs bound member calls of an object one at a time on the object's own
// worker thread. The worker starts on demand and ends after 10000 ms without
// calls; a call posted while the object is stopping runs on the poster.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/core/Sync.h"
#include "platform/core/Thread.h"

namespace plib {

template <class T>
class CBaseAsynchronousInvoker {
public:
    class IInvokable {
    public:
        virtual void Invoke() = 0;
        virtual ~IInvokable() {}
    };

    CBaseAsynchronousInvoker() : m_ownerThreadId(GetCurrentThreadId()) {}
    virtual ~CBaseAsynchronousInvoker() {}

    virtual void Invoke(const std::shared_ptr<IInvokable>& call) = 0;

    bool IsBusy() const { return m_busy.load(); }
    int32_t GetOwnerThreadId() const { return m_ownerThreadId; }

protected:
    std::atomic<bool> m_busy{false};
    int32_t m_ownerThreadId;
};

// One bound call: the member function, the object and copies of the
// arguments (a list the call fills is the call's own copy).
template <class T, class Fn, class... Args>
class CInvokable : public CBaseAsynchronousInvoker<T>::IInvokable {
public:
    CInvokable(Fn fn, T* object, Args... args) : m_fn(fn), m_object(object), m_args(std::move(args)...) {}
    void Invoke() override {
        std::apply([this](auto&... a) { (void)(m_object->*m_fn)(a...); }, m_args);
    }

private:
    Fn m_fn;
    T* m_object;
    std::tuple<Args...> m_args;
};

// MakeInvokable<T>(&T::ListFiles, client, folder, std::vector<...>())
template <class T, class R, class C, class... Params, class... Args>
std::shared_ptr<typename CBaseAsynchronousInvoker<T>::IInvokable> MakeInvokable(R (C::*fn)(Params...), T* object,
                                                                                 Args&&... args)
{
    using Call = CInvokable<T, R (C::*)(Params...), std::decay_t<Params>...>;
    return std::make_shared<Call>(fn, object, std::decay_t<Params>(std::forward<Args>(args))...);
}

template <class T>
class CThreadedAsynchronousInvoker : public CBaseAsynchronousInvoker<T>, public virtual CThread {
public:
    using IInvokable = typename CBaseAsynchronousInvoker<T>::IInvokable;
    static constexpr uint32_t kIdleEndMs = 10000;

    ~CThreadedAsynchronousInvoker() override { Stop(60000); }

    void Invoke(const std::shared_ptr<IInvokable>& call) override
    {
        if (GetStopEvent().IsSet()) {
            call->Invoke();
            return;
        }
        bool start = false;
        {
            std::lock_guard<std::recursive_mutex> lock(m_queue.lock);
            m_queue.calls.push_back(call);
            m_queue.event.SetState(true);
            if (!m_workerRunning) {
                m_workerRunning = true;
                start = true;
            }
        }
        if (start) {
            // A worker that decided to end is on its way out; let it go first.
            Wait(kInfinite);
            if (!Start()) {
                std::lock_guard<std::recursive_mutex> lock(m_queue.lock);
                m_workerRunning = false;
            }
        }
    }

    // Waits up to 100 ms for a queued call; true keeps the worker alive.
    virtual bool Idle()
    {
        m_queue.event.Wait(100);
        return false;
    }

    int32_t Run() override
    {
        auto last = std::chrono::steady_clock::now();
        bool keep = Idle();
        for (;;) {
            std::shared_ptr<IInvokable> call;
            {
                std::lock_guard<std::recursive_mutex> lock(m_queue.lock);
                bool queued = !m_queue.calls.empty();
                bool fresh = keep || std::chrono::steady_clock::now() - last < std::chrono::milliseconds(kIdleEndMs);
                bool goOn = fresh ? (!GetStopEvent().IsSet() || queued) : queued;
                if (!goOn) {
                    m_workerRunning = false;
                    return 0;
                }
                if (queued) {
                    call = m_queue.calls.front();
                    m_queue.calls.pop_front();
                    if (m_queue.calls.empty()) m_queue.event.SetState(false);
                }
            }
            if (call) {
                this->m_busy = true;
                call->Invoke();
                last = std::chrono::steady_clock::now();
                this->m_busy = false;
            } else {
                keep = Idle();
            }
        }
    }

protected:
    struct CInvokableQueue {
        CEvent event;
        std::deque<std::shared_ptr<IInvokable>> calls;
        std::recursive_mutex lock;
    };
    CInvokableQueue m_queue;
    bool m_workerRunning = false;  // under m_queue.lock
};

}  // namespace plib
