#pragma once
// Delivers bound calls of a window's own methods to the window thread. The
// receiver is a QObject made on the constructing (window) thread; Invoke
// posts a queued call to it. Destroying the invoker destroys the receiver,
// and Qt drops what was still queued for it, so no call runs on a destroyed
// window. Calls run in the order they were posted.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <memory>

#include "client/Invoker.h"

namespace plib {

template <class T>
class CGuiAsynchronousInvoker : public CBaseAsynchronousInvoker<T> {
public:
    using IInvokable = typename CBaseAsynchronousInvoker<T>::IInvokable;

    CGuiAsynchronousInvoker() : m_receiver(std::make_unique<QObject>()) {}
    CGuiAsynchronousInvoker(const CGuiAsynchronousInvoker&) = delete;
    CGuiAsynchronousInvoker& operator=(const CGuiAsynchronousInvoker&) = delete;
    ~CGuiAsynchronousInvoker() override = default;

    void Invoke(const std::shared_ptr<IInvokable>& call) override {
        QMetaObject::invokeMethod(
            m_receiver.get(),
            [this, call] {
                this->m_busy = true;
                call->Invoke();
                this->m_busy = false;
            },
            Qt::QueuedConnection);
    }

    bool IsOnWindowThread() const { return QThread::currentThread() == m_receiver->thread(); }

    // Posts a bound call of the object's own method with copies of the arguments.
    template <class R, class C, class... Params, class... Args>
    void Post(R (C::*fn)(Params...), Args&&... args) {
        Invoke(MakeInvokable<T>(fn, static_cast<T*>(this), std::forward<Args>(args)...));
    }

private:
    std::unique_ptr<QObject> m_receiver;
};

}  // namespace plib
