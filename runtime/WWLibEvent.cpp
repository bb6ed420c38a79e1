/*
 * Builds Windows-style events on eventfd descriptors and waits on them with poll. A process-wide
 * registry, guarded by one mutex, remembers the reset mode of each event descriptor and a
 * descriptor for each name. Creating, opening and closing update it; setting, resetting and
 * waiting look descriptors up in it. Any descriptor that poll accepts can be waited on, but only
 * registered events are drained or written.
 */
#include "runtime/WWLibEvent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "runtime/WinErrorMap.h"

namespace WWLib {

namespace {

// Reset mode of every event this process made, by descriptor, and the
// process-local names. An entry dies with its descriptor (CloseHandle).
struct Registry {
    std::mutex lock;
    std::map<int, bool> manual;
    std::map<std::u16string, int> named;  // the registry's own descriptor
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
Registry& Reg() {
    static Registry r;
    return r;
}

// An eventfd has no file type; a descriptor that took over the number of an
// event closed behind our back (a socket, a file) is never drained or written.
bool IsEventFd(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == 0;
}

// False for sockets and unknown descriptors as well, so a wait leaves their data unread.
bool IsAutoReset(int fd) {
    if (!IsEventFd(fd)) return false;
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.manual.find(fd);
    return it != r.manual.end() && !it->second;
}

// Needs both tests: the registry entry shows that the number was given to an event, and the file
// type shows that no socket or file has taken it over since.
bool IsEvent(int fd) {
    if (!IsEventFd(fd)) return false;
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    return r.manual.count(fd) != 0;
}

// The caller holds the registry lock.
int NewEventLocked(bool initialState, bool manualReset, DWORD& error) {
    // Non-blocking, because Drain may meet an unsignalled event and must return at once.
    // Close-on-exec keeps the descriptor out of programs started later.
    int fd = eventfd(initialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        error = rterr::FromErrno(errno);
        return -1;
    }
    // Uses the registry without locking: the mutex is not recursive, so taking it again here would
    // be undefined.
    Reg().manual[fd] = manualReset;
    return fd;
}

// The caller holds the registry lock.
int DupEvent(int fd, bool manualReset, DWORD& error) {
    // The duplicate shares the kernel counter, so a signal set through one descriptor shows on
    // both. Modes are looked up by number, so the new number needs an entry of its own.
    int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) {
        error = rterr::FromErrno(errno);
        return -1;
    }
    Reg().manual[d] = manualReset;
    return d;
}

// One read takes the whole counter: after three sets it returns 3 and leaves 0, so repeated sets
// merge into one signal. False means there was nothing to take, for instance because another
// waiter was faster.
bool Drain(int fd) {
    uint64_t v;
    return read(fd, &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v));
}

bool Valid(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

}  // namespace

bool CloseHandle(HANDLE h) {
    if (h < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.lock);
        // Must come before close: once the number is free, another thread may get it for a new
        // event, and a later erase would remove that event's entry.
        r.manual.erase(h);
    }
    if (close(h) != 0) {
        SetLastError(errno == EBADF ? ERROR_INVALID_HANDLE : rterr::FromErrno(errno));
        return false;
    }
    return true;
}

namespace detail {

HANDLE EventCreate(const char16_t* name, bool initialState, bool manualReset, DWORD& error) {
    Registry& r = Reg();
    // Held from lookup to insertion, so two threads creating the same name end up with one event.
    std::lock_guard<std::mutex> g(r.lock);
    if (!name || !*name) return ToHandle(NewEventLocked(initialState, manualReset, error));
    auto it = r.named.find(name);
    if (it != r.named.end()) {
        // The existing event keeps its own mode and state.
        bool manual = r.manual[it->second];
        return ToHandle(DupEvent(it->second, manual, error));
    }
    int fd = NewEventLocked(initialState, manualReset, error);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    // The registry keeps a descriptor of its own, so the name still leads to the event after the
    // creator closes its handle.
    int keep = DupEvent(fd, manualReset, error);
    if (keep >= 0) r.named[name] = keep;
    return ToHandle(fd);
}

HANDLE EventOpen(const char16_t* name, DWORD& error) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    // A null name is treated as not found, without a lookup.
    auto it = name ? r.named.find(name) : r.named.end();
    if (it == r.named.end()) {
        error = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    bool manual = r.manual[it->second];
    return ToHandle(DupEvent(it->second, manual, error));
}

bool EventSet(HANDLE h, DWORD& error) {
    if (!Valid(h) || !IsEvent(h)) {
        error = ERROR_INVALID_HANDLE;
        return false;
    }
    uint64_t one = 1;
    // EAGAIN means the counter is at its maximum. The event is then signalled already, so this
    // counts as success.
    if (write(h, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)) && errno != EAGAIN) {
        error = rterr::FromErrno(errno);
        return false;
    }
    return true;
}

bool EventReset(HANDLE h, DWORD& error) {
    if (!Valid(h) || !IsEvent(h)) {
        error = ERROR_INVALID_HANDLE;
        return false;
    }
    // The result is ignored because resetting an unsignalled event is a success too.
    Drain(h);
    return true;
}

// If setting fails, the reset is skipped and the error from setting stays in place.
bool EventPulse(HANDLE h, DWORD& error) { return EventSet(h, error) && EventReset(h, error); }

DWORD WaitMultiple(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs, DWORD& error) {
    if (count == 0 || count > 64 || !handles) {
        error = ERROR_INVALID_PARAMETER;
        return WAIT_FAILED;
    }
    for (DWORD i = 0; i < count; ++i) {
        if (!Valid(handles[i])) {
            error = ERROR_INVALID_HANDLE;
            return WAIT_FAILED;
        }
    }
    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs == INFINITE;
    // A fixed deadline on the steady clock lets the loop restart after interruptions or lost
    // signals without lengthening the timeout or following changes of the wall clock.
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    std::vector<pollfd> fds(count);
    for (;;) {
        for (DWORD i = 0; i < count; ++i) fds[i] = pollfd{handles[i], POLLIN, 0};
        int wait = -1;
        if (!forever) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // poll takes an int. A timeout of 3000000000 ms is first cut to 2147483647, and the
            // loop waits the remaining 852516353 in a later round.
            wait = left > 0 ? static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left) : 0;
        }
        // Waiting for all takes just a snapshot here, since poll returns as soon as one descriptor
        // is ready; the sleep follows further down.
        int rc = poll(fds.data(), count, waitAll ? 0 : wait);
        if (rc < 0 && errno != EINTR) {
            error = rterr::FromErrno(errno);
            return WAIT_FAILED;
        }
        if (rc > 0) {
            for (DWORD i = 0; i < count; ++i)
                if (fds[i].revents & POLLNVAL) {
                    // The handle was closed after the check at the top.
                    error = ERROR_INVALID_HANDLE;
                    return WAIT_FAILED;
                }
            if (!waitAll) {
                // Scans upwards, so the lowest signalled index wins when several are ready.
                for (DWORD i = 0; i < count; ++i) {
                    if (!fds[i].revents) continue;
                    // Another waiter may have taken an auto-reset signal first.
                    if (IsAutoReset(handles[i]) && !Drain(handles[i])) continue;
                    return WAIT_OBJECT_0 + i;
                }
            } else if (rc == static_cast<int>(count)) {
                // Signals are taken only once all handles are ready; until then a waiting thread
                // consumes none of them.
                for (DWORD i = 0; i < count; ++i)
                    if (IsAutoReset(handles[i])) Drain(handles[i]);
                return WAIT_OBJECT_0;
            }
        }
        // Tested after the poll, so a timeout of 0 still checks the handles once.
        if (!forever && Clock::now() >= deadline) return WAIT_TIMEOUT;
        if (waitAll) {
            // Sleep until one of those not yet signalled changes.
            std::vector<pollfd> rest;
            // Leaves out the handles that are ready; with them in the set, poll would return at
            // once and the loop would spin.
            for (DWORD i = 0; i < count; ++i)
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) rest.push_back(pollfd{handles[i], POLLIN, 0});
            int left = -1;
            if (!forever) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                left = ms > 0 ? static_cast<int>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms) : 0;
            }
            if (!rest.empty() && poll(rest.data(), rest.size(), left) < 0 && errno != EINTR) {
                error = rterr::FromErrno(errno);
                return WAIT_FAILED;
            }
        }
    }
}

}  // namespace detail

}  // namespace WWLib
