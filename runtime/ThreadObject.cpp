/*
 * Runs an object's work on a detached thread and keeps the object alive meanwhile. StartThreadImpl
 * takes a reference and launches ThreadRoutine, which calls Run and OnThreadEnd, signals the done
 * event and gives the reference back.
 */
#include "runtime/ThreadObject.h"

#include <pthread.h>

#include <cstring>

#include "runtime/Exceptions.h"
#include "runtime/WWLibEvent.h"

ThreadObject::ThreadObject() {
    WWLib::DWORD error = 0;
    done_ = WWLib::detail::EventCreate(nullptr, false, true, error);
    if (done_ == WWLib::INVALID_HANDLE_VALUE) {
        SystemError e(error);
        throw ThreadErr(std::string("ThreadObject: CreateEvent() failed - ") + e.what());
    }
}

ThreadObject::~ThreadObject() {
    if (done_ != WWLib::INVALID_HANDLE_VALUE) WWLib::CloseHandle(done_);
}

void ThreadObject::AddRef() { refs_.fetch_add(1); }

void ThreadObject::Release() {
    // fetch_sub returns the count before the subtraction, so 1 marks the last reference. The count
    // starts at 0, so an owner calls AddRef first.
    if (refs_.fetch_sub(1) == 1) delete this;
}

bool ThreadObject::WaitDone(WWLib::DWORD timeoutMs) const {
    WWLib::DWORD timedOut = 1;
    WWLib::CEventWait<0> wait(done_, timeoutMs, timedOut);
    // A failed wait also gives false, not only a timeout.
    return wait.Succeeded() && timedOut == 0;
}

void ThreadObject::StartThreadImpl(ThreadObject* self) {
    if (running_.load()) throw ThreadErr("StartThreadImpl(): the thread is already running");
    OnBeforeStart();
    // Taken before the launch, because the new thread may finish and release before pthread_create
    // returns.
    AddRef();
    running_ = true;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &ThreadRoutine, self);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        running_ = false;
        // May delete this object, so nothing afterwards touches a member.
        Release();
        throw ThreadErr("StartThreadImpl: _beginthreadex() failed with error code " + std::to_string(rc));
    }
}

void* ThreadObject::ThreadRoutine(void* arg) {
    auto* self = static_cast<ThreadObject*>(arg);
    // Hardware faults are not translated here: they end the process, and the
    // crash handler reports them.
    try {
        self->Run();
    } catch (...) {
    }
    // A separate try, so OnThreadEnd runs even when Run has thrown.
    try {
        self->OnThreadEnd();
    } catch (...) {
    }
    // Cleared before the signal, so a waiter that wakes sees IsRunning() as false.
    self->running_ = false;
    WWLib::DWORD error = 0;
    WWLib::detail::EventSet(self->done_, error);
    try {
        // Comes last because the destructor closes the event signalled above.
        self->Release();
    } catch (...) {
    }
    return nullptr;
}
