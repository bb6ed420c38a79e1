#include "platform/net/ConnectionPool.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/Logger.h"
#include "platform/core/RunGate.h"
#include "platform/net/Socket.h"

namespace plib {

namespace {

enum class State : uint8_t { Free, Parked, Serving, Returned };

// One parked connection. Entries are never freed, only reused under a new
// generation: an event the kernel delivered for an entry since taken back
// still finds a valid lock, and its old generation tells it to do nothing.
// A cache line each: neighbours are served by other lanes' threads.
struct alignas(64) Entry {
    std::mutex lock;
    std::condition_variable back;
    uint32_t generation = 0;
    State state = State::Free;
    // Bytes arrived while a pool thread served it: that thread serves again.
    bool again = false;
    uint64_t served = 0;  // requests answered while parked
    IPooledConnection* connection = nullptr;
    int fd = -1;
    int watch = -1;  // the event queue of its lane
};

constexpr size_t kChunk = 1024;
constexpr size_t kChunks = 1024;  // a million parked connections at most

uint64_t KeyOf(uint32_t index, uint32_t generation) { return (uint64_t{index} << 32) | generation; }

// Watched edge-triggered for as long as it is parked: every arrival wakes
// one pool thread, and a connection being served is not armed anew after
// every request. The entry's state keeps a second thread off it.
constexpr uint32_t kWatched = EPOLLIN | EPOLLRDHUP | EPOLLET;
// A thread serves one connection this many times in a row at most; then it
// is queued behind the others that are ready.
constexpr unsigned kRoundsInARow = 16;
// Ready connections a thread takes per wait: under load one wait then
// serves several, and their log lines go out in one write.
constexpr int kTakenAtOnce = 32;
// Waits in a row that find connections ready and write their log lines in
// one batch.
constexpr unsigned kBatchedRounds = 8;

struct WorkerState {
    bool active = false;  // one of the threads that watch the sockets
    size_t lane = 0;      // whose sockets, while active
    // Ready connections taken by the last wait: [next, end) not begun yet.
    epoll_event taken[kTakenAtOnce];
    int next = 0;
    int end = 0;
};
thread_local WorkerState* t_worker = nullptr;

}  // namespace

// A connection stays in one lane, watched by one thread at a time, so its
// requests are served on the same core one after the other: its socket and
// its state stay in that core's cache, and the lanes share no event queue.
struct CConnectionPool::Impl {
    const size_t target = std::max<size_t>(1, UsableCores());
    std::vector<int> lanes;  // an event queue each
    // Connections parked in each lane. A lane's thread answers all of them
    // in turn, so the lane with the most is the slowest to answer: a
    // connection goes to the one with the fewest (socket numbers, taken
    // modulo the lanes, bunch up).
    std::unique_ptr<std::atomic<size_t>[]> parked;
    // Spare threads kept for hand-overs; more than this end once idle.
    const size_t maxSpare = target * 4;

    // The lane a socket is parked in: the least busy, the socket's own
    // (its number modulo the lanes) among equals.
    size_t LaneFor(int fd) const {
        size_t best = static_cast<size_t>(fd) % lanes.size();
        size_t fewest = parked[best].load(std::memory_order_relaxed);
        for (size_t i = 0; i < lanes.size() && fewest > 0; ++i) {
            const size_t n = parked[i].load(std::memory_order_relaxed);
            if (n < fewest) {
                best = i;
                fewest = n;
            }
        }
        return best;
    }

    std::mutex tableLock;
    std::array<std::atomic<Entry*>, kChunks> chunks{};
    std::vector<std::unique_ptr<Entry[]>> owned;
    std::vector<uint32_t> freeList;
    uint32_t used = 0;  // under tableLock

    std::mutex roleLock;
    std::condition_variable spareWake;
    std::vector<size_t> freeLanes;    // no thread watches them
    std::vector<size_t> handedLanes;  // left to the spares being woken
    size_t spare = 0;
    bool started = false;

    Entry& At(uint32_t index) { return chunks[index / kChunk].load(std::memory_order_acquire)[index % kChunk]; }
    bool Exists(uint32_t index) const {
        return index / kChunk < kChunks && chunks[index / kChunk].load(std::memory_order_acquire) != nullptr;
    }

    bool Allocate(uint32_t& index) {
        std::lock_guard<std::mutex> guard(tableLock);
        if (!freeList.empty()) {
            index = freeList.back();
            freeList.pop_back();
            return true;
        }
        if (used == kChunk * kChunks) return false;
        if (used % kChunk == 0) {
            owned.emplace_back(new Entry[kChunk]);
            chunks[used / kChunk].store(owned.back().get(), std::memory_order_release);
        }
        index = used++;
        return true;
    }

    void Release(uint32_t index) {
        std::lock_guard<std::mutex> guard(tableLock);
        freeList.push_back(index);
    }

    void StartWorkers() {
        std::lock_guard<std::mutex> guard(roleLock);
        if (started) return;
        started = true;
        for (size_t i = 0; i < lanes.size(); ++i) Spawn(i);
    }

    // Under roleLock: a new thread to watch the lane.
    void Spawn(size_t lane) {
        try {
            std::thread([this, lane] { Work(lane); }).detach();
        } catch (const std::system_error&) {
            freeLanes.push_back(lane);  // taken by the next thread to rejoin
            Log(kLogError, "Could not start a connection pool thread");
        }
    }

    // The lane goes to a spare if one sleeps, else to a new thread.
    void LeaveActive(size_t lane) {
        std::lock_guard<std::mutex> guard(roleLock);
        if (spare > handedLanes.size()) {
            handedLanes.push_back(lane);  // so two hand-overs do not wake one spare
            spareWake.notify_one();
        } else {
            Spawn(lane);
        }
    }

    // After a request that handed its lane over: back to watching if a lane
    // has no thread, else a spare for a while, else the thread ends.
    bool Rejoin(size_t& lane) {
        std::unique_lock<std::mutex> guard(roleLock);
        if (!freeLanes.empty()) {
            lane = freeLanes.back();
            freeLanes.pop_back();
            return true;
        }
        if (spare >= maxSpare) return false;
        ++spare;
        const bool woken = spareWake.wait_for(guard, std::chrono::seconds(30), [this] { return !handedLanes.empty(); });
        --spare;
        if (!woken) return false;
        lane = handedLanes.back();
        handedLanes.pop_back();
        return true;
    }

    void Work(size_t lane) {
        WorkerState self;
        self.active = true;
        self.lane = lane;
        t_worker = &self;
        CRunGate::SetThreadWaitHook(&CConnectionPool::OnThreadWillWait);
        CInetSocket::SetThreadSendsWithoutWaiting(true);
        for (;;) {
            if (!self.active) {
                if (!Rejoin(self.lane)) break;
                self.active = true;
            }
            // Under load the next wait finds connections ready at once: their
            // lines join the batch, which is written before the thread sleeps,
            // or after a few rounds (a write of the log file costs several
            // microseconds whatever it holds).
            CLogBatch logBatch;
            for (unsigned round = 0; self.active && round < kBatchedRounds; ++round) {
                const int n = epoll_wait(lanes[self.lane], self.taken, kTakenAtOnce, round == 0 ? -1 : 0);
                if (n <= 0) break;
                self.next = 0;
                self.end = n;
                while (self.next < self.end) {
                    const epoll_event& ev = self.taken[self.next++];
                    Serve(ev.data.u64, (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
                }
            }
        }
        CInetSocket::SetThreadSendsWithoutWaiting(false);
        CRunGate::SetThreadWaitHook(nullptr);
        t_worker = nullptr;
    }

    // A taken event not served: armed again, so the kernel queues the
    // connection anew if it is still readable (an end shows as readable too).
    void HandBack(uint64_t key) {
        const uint32_t index = static_cast<uint32_t>(key >> 32);
        if (!Exists(index)) return;
        Entry& e = At(index);
        std::lock_guard<std::mutex> guard(e.lock);
        if (e.generation != static_cast<uint32_t>(key)) return;
        if (e.state == State::Serving) {
            e.again = true;
            return;
        }
        if (e.state != State::Parked) return;
        epoll_event ev{};
        ev.events = kWatched;
        ev.data.u64 = key;
        if (epoll_ctl(e.watch, EPOLL_CTL_MOD, e.fd, &ev) != 0) {
            // Not watched any more: its own thread answers it after its wait.
            Log(kLogError, "Could not hand a ready connection back to the connection pool");
        }
    }

    // ended: the peer has shut its side (or the socket failed); no later
    // arrival wakes the pool for it, so it is read until its end shows.
    void Serve(uint64_t key, bool ended) {
        const uint32_t index = static_cast<uint32_t>(key >> 32);
        const uint32_t generation = static_cast<uint32_t>(key);
        if (!Exists(index)) return;
        Entry& e = At(index);
        IPooledConnection* connection;
        {
            std::lock_guard<std::mutex> guard(e.lock);
            if (e.generation != generation) return;
            if (e.state == State::Serving) {
                // Its thread is still at it, and looks at this before it
                // lets the connection go.
                e.again = true;
                return;
            }
            if (e.state != State::Parked) return;
            e.state = State::Serving;
            e.again = false;
            connection = e.connection;
        }
        std::unique_lock<std::mutex> guard(e.lock, std::defer_lock);
        for (unsigned round = 1;; ++round) {
            bool drained = true;
            const bool keep = connection->ServeReady(drained);
            if (ended) drained = false;
            guard.lock();
            ++e.served;
            if (!keep || connection->PooledHandle() != e.fd) break;
            if (drained && !e.again) {
                // Nothing unread: the next bytes to arrive wake a thread.
                e.state = State::Parked;
                return;
            }
            if (round < kRoundsInARow) {
                e.again = false;
                guard.unlock();
                continue;
            }
            // Queued behind the others: the kernel looks at the socket
            // again and wakes a thread if it is still readable.
            epoll_event ev{};
            ev.events = kWatched;
            ev.data.u64 = key;
            if (epoll_ctl(e.watch, EPOLL_CTL_MOD, e.fd, &ev) == 0) {
                e.state = State::Parked;
                return;
            }
            break;
        }
        // Only this thread may have closed the socket meanwhile: still open,
        // its number is still this connection's.
        if (connection->PooledHandle() == e.fd) epoll_ctl(e.watch, EPOLL_CTL_DEL, e.fd, nullptr);
        // Nothing of the connection is touched after this.
        e.state = State::Returned;
        e.back.notify_one();
    }
};

CConnectionPool::CConnectionPool() : m_impl(new Impl) {
    for (size_t i = 0; i < m_impl->target; ++i) {
        const int fd = epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0) break;
        m_impl->lanes.push_back(fd);
    }
    m_impl->parked.reset(new std::atomic<size_t>[std::max<size_t>(1, m_impl->lanes.size())]());
    if (m_impl->lanes.empty()) Log(kLogError, "Could not create the connection pool's event queue");
}

CConnectionPool& CConnectionPool::Get() {
    // Never destroyed: its threads may still wait in the kernel at exit.
    static CConnectionPool* pool = new CConnectionPool();
    return *pool;
}

bool CConnectionPool::IsPoolThread() { return t_worker != nullptr; }

void CConnectionPool::OnThreadWillWait() {
    if (!t_worker || !t_worker->active) return;
    t_worker->active = false;
    Impl& impl = *Get().m_impl;
    // The connections it took but has not begun are not held up by the
    // wait, nor the lines of those it served before this one.
    while (t_worker->next < t_worker->end) impl.HandBack(t_worker->taken[--t_worker->end].data.u64);
    CLogBatch::Flush();
    impl.LeaveActive(t_worker->lane);
}

CConnectionPool::Back CConnectionPool::Park(IPooledConnection& connection, uint32_t waitMs) {
    Impl& impl = *m_impl;
    const int fd = connection.PooledHandle();
    if (impl.lanes.empty() || fd < 0) return Back::Failed;
    uint32_t index;
    if (!impl.Allocate(index)) return Back::Failed;
    impl.StartWorkers();
    Entry& e = impl.At(index);
    uint64_t key;
    const size_t lane = impl.LaneFor(fd);
    const int watch = impl.lanes[lane];
    {
        std::lock_guard<std::mutex> guard(e.lock);
        key = KeyOf(index, ++e.generation);
        e.state = State::Parked;
        e.served = 0;
        e.connection = &connection;
        e.fd = fd;
        e.watch = watch;
        e.again = false;
        epoll_event ev{};
        ev.events = kWatched;
        ev.data.u64 = key;
        // A socket handed on by an earlier owner may still be registered
        // here. One left in another lane keeps its old key there, whose
        // generation has passed: that lane's thread does nothing for it.
        if (epoll_ctl(e.watch, EPOLL_CTL_ADD, fd, &ev) != 0 &&
            (errno != EEXIST || epoll_ctl(e.watch, EPOLL_CTL_MOD, fd, &ev) != 0)) {
            e.state = State::Free;
            e.connection = nullptr;
            ++e.generation;
            impl.Release(index);
            return Back::Failed;
        }
    }
    impl.parked[lane].fetch_add(1, std::memory_order_relaxed);
    Back result;
    {
        std::unique_lock<std::mutex> guard(e.lock);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        uint64_t seen = 0;
        for (;;) {
            if (e.state == State::Returned) {
                result = Back::Returned;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                // Taken back only after a whole wait without a request: a
                // busy connection stays (its pool thread runs the poll hook
                // after every request), and the thread of an idle one does
                // its checks, or answers what the pool had no thread for.
                if (e.state == State::Parked && e.served == seen) {
                    result = Back::Idle;
                    break;
                }
                seen = e.served;
                deadline = now + std::chrono::milliseconds(waitMs);
            }
            e.back.wait_until(guard, deadline);
        }
        // An event still queued for this generation finds it taken.
        e.state = State::Free;
        ++e.generation;
        e.connection = nullptr;
    }
    // Taken back while still watched (a returned one the pool let go of).
    if (result == Back::Idle) epoll_ctl(watch, EPOLL_CTL_DEL, fd, nullptr);
    impl.parked[lane].fetch_sub(1, std::memory_order_relaxed);
    impl.Release(index);
    return result;
}

}  // namespace plib
