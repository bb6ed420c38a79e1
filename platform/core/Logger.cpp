#include "platform/core/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <emmintrin.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/core/ThreadKept.h"

namespace plib {

namespace {

const TString& Blanks() {
    static const TString* s = new TString(u" \t\n\r");
    return *s;
}

constexpr size_t kQueueLimit = 1000;
// Longest text whose buffer a thread's log entry keeps for its next line.
constexpr size_t kKeptEntryUnits = 4096;

// Apart from the batch and of a type without destructor: a line logged while
// the thread's other objects are destroyed at its end still finds it.
thread_local int t_logBatchDepth = 0;

// The writer a thread's batch took, for the batch's lines: taken again once
// the logger's writer changes, and let go when the batch ends (a writer left
// during the batch too, as a line on its way may still be using it).
struct CBatchWriter {
    uint64_t version = 0;
    std::shared_ptr<ILogEntryWriter> writer;
    std::vector<std::shared_ptr<ILogEntryWriter>> left;
    void Release() {
        version = 0;
        writer.reset();
        left.clear();
    }
};
thread_local CBatchWriter t_batchWriter;

// The entry a thread's lines are written from, filled again for each: its
// text goes into the buffer the last line left. A rare long line's buffer
// is not kept.
struct CThreadEntry {
    static void Release(CLogEntry& entry) {
        if (entry.text.ToU16().capacity() > kKeptEntryUnits) entry.text = TString();
    }
};

// Versions of every logger's writer, never repeated: a version names one
// writer of one logger (a logger made where a destroyed one was included).
std::atomic<uint64_t> g_writerVersions{0};
uint64_t NewWriterVersion() { return g_writerVersions.fetch_add(1, std::memory_order_relaxed) + 1; }

// 8-bit form of a line; a unit the conversion cannot take (a lone surrogate)
// becomes '?' instead of losing the whole line.
std::string ToFileText(const TString& line) {
    std::string out = line.ToAnsi();
    if (!out.empty() || line.IsEmpty()) return out;
    std::u16string fixed = line.ToU16();
    for (size_t i = 0; i < fixed.size(); ++i) {
        char16_t c = fixed[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < fixed.size() && fixed[i + 1] >= 0xDC00 && fixed[i + 1] <= 0xDFFF) {
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            fixed[i] = u'?';
        } else if (c == 0) {
            fixed[i] = u' ';
        }
    }
    return TString(fixed).ToAnsi();
}

}  // namespace

// ---------------------------------------------------------------------------
// Logger

CLogger::CLogger(const TString& name) : m_writerVersion(NewWriterVersion()) {
    TString text("Starting logging");
    if (!name.IsEmpty()) text += TString(" for the ") + name;
    Log(kLogLogic, text);
}

CLogger::~CLogger() { Stop(60000); }

CLogger* CLogger::GetInstance() {
    static std::once_flag once;
    static CLogger* instance = nullptr;
    std::call_once(once, [] { instance = new CLogger(TString("application")); });
    return instance;
}

size_t CLogger::GetQueuedCount() const {
    CReadLocalLock<std::deque<CLogEntry>> lock(m_queue.entries);
    return lock->size();
}

bool CLogger::TakeOldest(CLogEntry& out) {
    CWriteLocalLock<std::deque<CLogEntry>> lock(m_queue.entries);
    if (lock->empty()) {
        m_queue.event.SetState(false);
        return false;
    }
    out = std::move(lock->front());
    lock->pop_front();
    m_queuedCount.store(lock->size(), std::memory_order_release);
    if (lock->empty()) m_queue.event.SetState(false);
    return true;
}

bool CLogger::IsEnabled(int32_t level) const {
    std::shared_ptr<ILogEntryWriter> writer = m_writer.CopyValue();
    if (!writer) return true;  // queued until a writer comes
    if (level >= writer->GetMinLevel()) return true;
    for (const auto& extra : m_extraWriters.CopyValue())
        if (extra && level >= extra->GetMinLevel()) return true;
    return false;
}

void CLogger::Log(int32_t level, const TString& text) { LogText(level, text); }

void CLogger::Log(int32_t level, TString&& text) { LogText(level, std::move(text)); }

template <class Text>
void CLogger::LogText(int32_t level, Text&& text) {
    // The queue keeps only the newest entries (this one counted); nobody waits.
    const bool queued = m_queuedCount.load(std::memory_order_acquire) != 0;
    while (queued && GetQueuedCount() > kQueueLimit) {
        CLogEntry dropped;
        if (!TakeOldest(dropped)) break;
    }
    std::shared_ptr<ILogEntryWriter> held;
    ILogEntryWriter* writer = m_asyncMode ? nullptr : CurrentWriter(held);
    if (writer) {
        // Entries queued before the writer came go first. This thread's own
        // entry never passes the queue: were it queued, another thread's
        // drain could write it, outside this thread's batch or inside that
        // thread's.
        if (queued) DrainOnce();
        const std::vector<std::shared_ptr<ILogEntryWriter>> extras =
            m_hasExtraWriters.load(std::memory_order_acquire) ? m_extraWriters.CopyValue()
                                                              : std::vector<std::shared_ptr<ILogEntryWriter>>();
        bool wanted = level >= writer->GetMinLevel();
        for (const auto& extra : extras) wanted = wanted || (extra && level >= extra->GetMinLevel());
        if (!wanted) return;  // below every writer's level: not even the entry is made
        // A writer that logs while it writes gets an entry of its own.
        CThreadKept<CLogEntry, CThreadEntry> kept;
        CLogEntry& entry = kept.Get();
        entry.level = level;
        entry.threadId = GetCurrentThreadId();
        entry.time = GetLocalSystemTime();
        entry.text = static_cast<const TString&>(text);
        entry.shortFormat = false;
        if (level >= writer->GetMinLevel()) writer->WriteEntry(entry);
        for (const auto& extra : extras)
            if (extra && level >= extra->GetMinLevel()) extra->WriteEntry(entry);
        return;
    }

    CLogEntry entry;
    entry.level = level;
    entry.threadId = GetCurrentThreadId();
    entry.time = GetLocalSystemTime();
    entry.text = std::forward<Text>(text);
    entry.shortFormat = false;
    {
        CWriteLocalLock<std::deque<CLogEntry>> lock(m_queue.entries);
        lock->push_back(std::move(entry));
        m_queuedCount.store(lock->size(), std::memory_order_release);
        m_queue.event.SetState(true);
    }

    // A writer set meanwhile finds the entry queued: it goes out now.
    if (!m_asyncMode && m_writer.CopyValue()) DrainOnce();
}

ILogEntryWriter* CLogger::CurrentWriter(std::shared_ptr<ILogEntryWriter>& held) const {
    if (t_logBatchDepth <= 0) {
        held = m_writer.CopyValue();
        return held.get();
    }
    // Every line of a busy server comes here inside a batch: its writer is
    // taken once per batch, not locked and counted for each line.
    CBatchWriter& b = t_batchWriter;
    const uint64_t version = m_writerVersion.load(std::memory_order_acquire);
    if (b.version != version) {
        if (b.writer) b.left.push_back(std::move(b.writer));
        b.writer = m_writer.CopyValue();
        b.version = version;
    }
    return b.writer.get();
}

void CLogger::DrainOnce() {
    const std::vector<std::shared_ptr<ILogEntryWriter>> extras = m_extraWriters.CopyValue();
    for (;;) {
        std::shared_ptr<ILogEntryWriter> writer = m_writer.CopyValue();
        if (!writer) return;  // entries stay queued
        CLogEntry entry;
        if (!TakeOldest(entry)) return;
        if (entry.level >= writer->GetMinLevel()) writer->WriteEntry(entry);
        for (const auto& extra : extras)
            if (extra && entry.level >= extra->GetMinLevel()) extra->WriteEntry(entry);
    }
}

int32_t CLogger::Run() {
    if (!m_asyncMode) {
        DrainOnce();
        return 0;
    }
    CEvent stop = GetStopEvent();
    for (;;) {
        DrainOnce();
        if (stop.IsSet() && (GetQueuedCount() == 0 || !m_writer.CopyValue())) break;
        stop.Wait(1000);
    }
    return 0;
}

void CLogger::SetWriter(std::shared_ptr<ILogEntryWriter> writer) {
    std::shared_ptr<ILogEntryWriter> old;
    {
        CWriteLocalLock<std::shared_ptr<ILogEntryWriter>> lock(m_writer);
        old = std::move(*lock);
        *lock = std::move(writer);
        m_writerVersion.store(NewWriterVersion(), std::memory_order_release);
    }
    // The previous writer is released outside the guard.
}

std::shared_ptr<ILogEntryWriter> CLogger::GetWriter() const { return m_writer.CopyValue(); }

void CLogger::AddWriter(std::shared_ptr<ILogEntryWriter> writer) {
    if (!writer) return;
    {
        CWriteLocalLock<std::shared_ptr<ILogEntryWriter>> lock(m_writer);
        if (!*lock) {
            *lock = std::move(writer);
            m_writerVersion.store(NewWriterVersion(), std::memory_order_release);
            return;
        }
    }
    CWriteLocalLock<std::vector<std::shared_ptr<ILogEntryWriter>>> lock(m_extraWriters);
    lock->push_back(std::move(writer));
    m_hasExtraWriters.store(true, std::memory_order_release);
}

TString CLogger::GetLevelName(int32_t level) {
    switch (level) {
        case 0: return TString("TRACE");
        case 1: return TString("DEBUG");
        case 2: return TString("WARNING");
        case 3: return TString("LOGIC");
        case 4: return TString("ERROR");
        case 5: return TString("ASSERTION FAILURE");
        default: return TString();
    }
}

namespace {

// A number in decimal, zero-padded to width, into a string of either width
// of character: log lines are built without a format parser.
template <class S>
void AppendDecimal(S& out, uint32_t value, size_t width) {
    typename S::value_type digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<typename S::value_type>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = n; i < width; ++i) out += '0';
    while (n > 0) out += digits[--n];
}

// The same into a buffer with room for it (at most 10 digits or width).
char* PutDecimal(char* p, uint32_t value, int width) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) *p++ = '0';
    while (n > 0) *p++ = digits[--n];
    return p;
}

// A field of the time below 100 (as every one but the year and the
// milliseconds is), in two digits.
char* PutTwoDigits(char* p, uint32_t value) {
    if (value >= 100) return PutDecimal(p, value, 2);
    p[0] = static_cast<char>('0' + value / 10);
    p[1] = static_cast<char>('0' + value % 10);
    return p + 2;
}

// "YYYY-MM-DD hh:mm:ss.mmm", as every form of a log line starts its time.
template <class S>
void AppendTimestamp(S& out, const SYSTEMTIME& t) {
    AppendDecimal(out, t.wYear, 2);
    out += '-';
    AppendDecimal(out, t.wMonth, 2);
    out += '-';
    AppendDecimal(out, t.wDay, 2);
    out += ' ';
    AppendDecimal(out, t.wHour, 2);
    out += ':';
    AppendDecimal(out, t.wMinute, 2);
    out += ':';
    AppendDecimal(out, t.wSecond, 2);
    out += '.';
    AppendDecimal(out, t.wMilliseconds, 3);
}

}  // namespace

TString CLogger::FormatEntry(const CLogEntry& entry, bool shortFormat) {
    const SYSTEMTIME& t = entry.time;
    if (shortFormat || entry.shortFormat) {
        // Every warning and above becomes a status event in this form, so
        // it is built without a format parser or intermediate strings.
        std::u16string_view text = entry.text.View();  // up to the first zero unit, as Trim
        auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
        size_t first = 0, last = text.size();
        while (first < last && blank(text[first])) ++first;
        while (last > first && blank(text[last - 1])) --last;
        std::u16string out;
        out.reserve(48 + (last - first));
        AppendTimestamp(out, t);
        out += u' ';
        if (entry.level == 4 || entry.level == 5) out += GetLevelName(entry.level).ToU16();
        out += u": ";
        out.append(text.substr(first, last - first));
        out += u'\n';
        return TString(std::move(out));
    }
    std::string name = GetLevelName(entry.level).ToNarrow();
    char prefix[160];
    {
        std::snprintf(prefix, sizeof prefix, "[%04d] %02d-%02d-%02d %02d:%02d:%02d.%03d [%d %7s] : ", entry.threadId,
                      t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, entry.level,
                      name.c_str());
    }
    return TString(prefix) + entry.text.Trim(Blanks()) + TString("\n");
}

// ---------------------------------------------------------------------------
// Log file writer

namespace {

void CreateParentDirs(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return;
    std::string dir = path.substr(0, slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return;
    CreateParentDirs(dir);
    ::mkdir(dir.c_str(), 0755);
}

}  // namespace

// The line that tells how many lines a full disk (or another write error)
// cost, in the file's form; defined with the file lines below.
std::string LostLinesReport(uint64_t lines, int err);

// The file is a descriptor opened with O_APPEND, and one thread at a time
// writes to it: many threads writing one file queue in the kernel on its
// position lock, and a writer preempted there holds up every other thread of
// the server for a whole scheduling round. A thread that finds another one
// writing leaves its text in the sink's queue and goes on; the writing thread
// writes that queue too before it stops, so text leaves in the order it came
// and no text waits for a later line. The sink's lock keeps the descriptor
// alive while it is used; Clear and Delete take it exclusively. A batch holds
// the sink it gathers for, so its lines never reach a reopened descriptor of
// another writer.
struct CLogSink {
    // Text queued beyond this makes further writers wait for room.
    static constexpr size_t kQueueBytes = 4u << 20;
    // Text that waits while another thread writes: a stack the writer takes
    // whole and writes oldest first. A thread that queues never waits on a
    // lock, so a writer preempted while it writes holds up no other thread.
    struct CQueued {
        CQueued* next;
        std::string text;
    };
    std::shared_mutex lock;
    int fd = -1;
    // The file's name: the descriptor is opened again when the file there is
    // another one or none (a rotation moved it). Empty once deleted.
    std::string path;  // under lock
    // When the writer next looks whether the file was moved (coarse ms).
    uint64_t nextCheckMs = 0;  // the writing thread's
    // Lines that could not be written (a full disk), reported in the file
    // once a write succeeds again.
    uint64_t lostLines = 0;  // the writing thread's
    int lostErrno = 0;
    std::atomic<CQueued*> queued{nullptr};
    std::atomic<size_t> queuedBytes{0};
    std::atomic<bool> writing{false};
    // Only for a thread that waits for room.
    std::mutex roomLock;
    std::condition_variable room;
    std::atomic<int> waiting{0};
    ~CLogSink() {
        if (fd >= 0) ::close(fd);
        for (CQueued* q = queued.exchange(nullptr); q;) {
            CQueued* next = q->next;
            delete q;
            q = next;
        }
    }
    void Append(const char* p, size_t n) {
        if (n == 0) return;
        int savedErrno = errno;
        if (!writing.exchange(true, std::memory_order_acquire)) {
            WriteAll(p, n);
            Drain();
            errno = savedErrno;
            return;
        }
        if (queuedBytes.load(std::memory_order_relaxed) + n > kQueueBytes) WaitForRoom(n);
        queuedBytes.fetch_add(n, std::memory_order_relaxed);
        auto* q = new CQueued{nullptr, std::string(p, n)};
        q->next = queued.load(std::memory_order_relaxed);
        while (!queued.compare_exchange_weak(q->next, q, std::memory_order_release, std::memory_order_relaxed)) {
        }
        // The writer may have stopped before it saw this text: then this
        // thread writes it.
        if (!writing.exchange(true, std::memory_order_acquire)) Drain();
        errno = savedErrno;
    }
    // Writes what is queued until nothing is, then stops being the writer.
    void Drain() {
        std::string batch;
        for (;;) {
            CQueued* taken = queued.exchange(nullptr, std::memory_order_acquire);
            if (taken) {
                CQueued* oldestFirst = nullptr;
                while (taken) {
                    CQueued* next = taken->next;
                    taken->next = oldestFirst;
                    oldestFirst = taken;
                    taken = next;
                }
                size_t bytes = 0;
                for (CQueued* q = oldestFirst; q;) {
                    batch += q->text;
                    bytes += q->text.size();
                    CQueued* next = q->next;
                    delete q;
                    q = next;
                }
                WriteAll(batch.data(), batch.size());
                batch.clear();
                // Both in one order with a waiter's count and look (seq_cst):
                // the one waiting for room is never missed.
                queuedBytes.fetch_sub(bytes);
                if (waiting.load() > 0) {
                    std::lock_guard<std::mutex> guard(roomLock);
                    room.notify_all();
                }
                continue;
            }
            writing.store(false);
            // Text queued after the last look and before the stop finds no
            // writer: taken over here unless another thread has.
            if (queued.load(std::memory_order_acquire) == nullptr ||
                writing.exchange(true, std::memory_order_acquire))
                break;
        }
        if (waiting.load() > 0) {
            std::lock_guard<std::mutex> guard(roomLock);
            room.notify_all();
        }
    }
    void WaitForRoom(size_t n) {
        std::unique_lock<std::mutex> guard(roomLock);
        ++waiting;
        room.wait(guard, [&] {
            return !writing.load() || queuedBytes.load() == 0 || queuedBytes.load() + n <= kQueueBytes;
        });
        --waiting;
    }
    // Writes whole lines: text that holds only part of a line when the
    // file refuses more is taken back off it, and the lines that did not go
    // out are counted, to be reported before the next text that does.
    void WriteAll(const char* p, size_t n) {
        CheckMoved();
        std::shared_lock<std::shared_mutex> guard(lock);
        if (fd < 0) return;
        int err = 0;
        if (lostLines > 0) {
            const std::string report = LostLinesReport(lostLines, lostErrno);
            if (WriteWhole(report.data(), report.size(), err) != 0) {
                lostLines += CountLines(p, n);
                lostErrno = err;
                return;
            }
            lostLines = 0;
        }
        if (const uint64_t lost = WriteWhole(p, n, err)) {
            lostLines += lost;
            lostErrno = err;
        }
    }
    // Lines of the text that the file did not take (0: all went out).
    uint64_t WriteWhole(const char* p, size_t n, int& err) {
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(fd, p + done, n - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            err = w < 0 ? errno : EIO;
            // Back to the last whole line this text brought (appending: the
            // file ends with what this thread wrote).
            size_t whole = done;
            while (whole > 0 && p[whole - 1] != '\n') --whole;
            struct stat st {};
            if (done > whole && ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(done - whole))
                (void)::ftruncate(fd, st.st_size - static_cast<off_t>(done - whole));
            return CountLines(p + whole, n - whole);
        }
        return 0;
    }
    // Each line ends with a line feed; a last one without counts too.
    static uint64_t CountLines(const char* p, size_t n) {
        uint64_t lines = 0;
        for (size_t i = 0; i < n; ++i) lines += p[i] == '\n';
        return n > 0 && p[n - 1] != '\n' ? lines + 1 : lines;
    }
    // Opens the file's name again; the old descriptor stays when that fails.
    void Reopen() {
        std::unique_lock<std::shared_mutex> guard(lock);
        if (path.empty()) return;
        int fresh = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fresh < 0) return;
        if (fd >= 0) ::close(fd);
        fd = fresh;
    }
    // At most once a second: whether the name still leads to the open file.
    void CheckMoved() {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec / 1000000);
        if (ms < nextCheckMs) return;
        nextCheckMs = ms + kMovedCheckMs;
        bool moved = false;
        {
            std::shared_lock<std::shared_mutex> guard(lock);
            if (path.empty()) return;
            struct stat open {}, named {};
            if (fd < 0 || ::fstat(fd, &open) != 0) {
                moved = true;
            } else if (::stat(path.c_str(), &named) != 0) {
                moved = errno == ENOENT;
            } else {
                moved = open.st_ino != named.st_ino || open.st_dev != named.st_dev;
            }
        }
        if (moved) Reopen();
    }
    static constexpr uint64_t kMovedCheckMs = 1000;
};

struct CFileWriterImpl : IPrivateImpl {
    TString path;
    std::shared_ptr<CLogSink> sink = std::make_shared<CLogSink>();
};

namespace {

struct CThreadLogBatch {
    std::shared_ptr<CLogSink> sink;
    std::string pending;
    void Flush() {
        if (!pending.empty() && sink) sink->Append(pending.data(), pending.size());
        pending.clear();
        if (pending.capacity() > 2 * CLogBatch::kLimit) std::string().swap(pending);
    }
};

thread_local CThreadLogBatch t_logBatch;

}  // namespace

CLogBatch::CLogBatch() { ++t_logBatchDepth; }

CLogBatch::~CLogBatch() {
    if (--t_logBatchDepth > 0) return;
    t_logBatch.Flush();
    t_logBatch.sink.reset();
    t_batchWriter.Release();
}

void CLogBatch::Flush() {
    if (t_logBatchDepth > 0) t_logBatch.Flush();
}

void CLogBatch::WriteOnFatalSignal() {
    if (t_logBatchDepth <= 0) return;
    CThreadLogBatch& b = t_logBatch;
    if (b.pending.empty() || !b.sink) return;
    int fd = b.sink->fd;
    const char* p = b.pending.data();
    size_t left = b.pending.size();
    while (fd >= 0 && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    b.pending.clear();
}

namespace {
int OpenLogFile(const std::string& path, bool truncate) {
    if (path.empty()) return -1;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd >= 0 && truncate) {
        // Reopened for appending, so later lines still go to the end.
        ::close(fd);
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    return fd;
}
}  // namespace

CLogFileWriter::CLogFileWriter(const TString& path) : m_impl(new CFileWriterImpl) {
    auto* impl = m_impl.As<CFileWriterImpl>();
    impl->path = path;
    std::string p = path.ToNarrow();
    CreateParentDirs(p);
    impl->sink->fd = OpenLogFile(p, false);
    impl->sink->path = p;
    m_minLevel = 0;
}

void CLogFileWriter::Reopen() { m_impl.As<CFileWriterImpl>()->sink->Reopen(); }

CLogFileWriter::~CLogFileWriter() = default;

bool CLogFileWriter::IsOpen() const {
    auto* impl = m_impl.As<CFileWriterImpl>();
    std::shared_lock<std::shared_mutex> guard(impl->sink->lock);
    return impl->sink->fd >= 0;
}

namespace {

// The file line of an entry (FormatEntry's long form, in the file's 8-bit
// text, each line end as CR LF) built in one buffer: every line of a busy
// server passes here. False where only the general path gives the same bytes
// (in a code page other than UTF-8, text beyond the ASCII that every such
// page shares, where some put a yen sign or an overline for the backslash
// and the tilde; a lone surrogate).
// The line is appended to out; on false out is as it was.
// Copies the ASCII run of text from i on (up to last, a line end and,
// where strict, a backslash or a tilde) to out, eight units at a time;
// answers where it stopped.
size_t CopyAsciiRun(const char16_t* text, size_t i, size_t last, bool strict, std::string& out) {
    const size_t at = out.size();
    out.resize(at + (last - i));
    char* dst = out.data() + at;
    size_t k = i;
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xff80));
    const __m128i zero = _mm_setzero_si128();
    const __m128i lineEnd = _mm_set1_epi16(u'\n');
    const __m128i backslash = _mm_set1_epi16(u'\\');
    const __m128i tilde = _mm_set1_epi16(u'~');
    // Units that stop the run compare equal to one of these.
    auto stops = [&](__m128i v) {
        __m128i stop = _mm_or_si128(_mm_cmpeq_epi16(v, lineEnd),
                                    _mm_xor_si128(_mm_cmpeq_epi16(_mm_and_si128(v, high), zero),
                                                  _mm_set1_epi16(-1)));
        if (strict) stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi16(v, backslash), _mm_cmpeq_epi16(v, tilde)));
        return stop;
    };
    // Sixteen at a time while the run goes on, then eight.
    while (k + 16 <= last) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + k + 8));
        if (_mm_movemask_epi8(_mm_or_si128(stops(a), stops(b))) != 0) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (k - i)), _mm_packus_epi16(a, b));
        k += 16;
    }
    while (k + 8 <= last) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + k));
        if (_mm_movemask_epi8(stops(v)) != 0) break;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (k - i)), _mm_packus_epi16(v, v));
        k += 8;
    }
    for (; k < last; ++k) {
        const char16_t c = text[k];
        if (c >= 0x80 || c == u'\n' || (strict && (c == u'\\' || c == u'~'))) break;
        dst[k - i] = static_cast<char>(c);
    }
    out.resize(at + (k - i));
    return k;
}

bool AppendFileLine(const CLogEntry& entry, std::string& out) {
    if (entry.threadId < 0 || entry.level < 0 || entry.level > 9) return false;
    const size_t start = out.size();
    const SYSTEMTIME& t = entry.time;
    std::u16string_view text = entry.text.View();  // up to the first zero unit, as every conversion
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
    size_t first = 0, last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    out.reserve(start + 48 + (last - first) + (last - first) / 8);
    // The head of the line in a buffer of its own, without a length check
    // per character.
    // Up to the milliseconds it stays the same for a thread's lines of one
    // second: kept per thread.
    struct CLineStart {
        int32_t threadId = -1;
        SYSTEMTIME time{};
        char text[64];
        size_t length = 0;
    };
    thread_local CLineStart cached;
    const SYSTEMTIME& c0 = cached.time;
    if (cached.threadId != entry.threadId || c0.wSecond != t.wSecond || c0.wMinute != t.wMinute ||
        c0.wHour != t.wHour || c0.wDay != t.wDay || c0.wMonth != t.wMonth || c0.wYear != t.wYear) {
        char* c = cached.text;
        *c++ = '[';
        c = PutDecimal(c, static_cast<uint32_t>(entry.threadId), 4);
        *c++ = ']';
        *c++ = ' ';
        c = PutDecimal(c, t.wYear, 2);
        *c++ = '-';
        c = PutTwoDigits(c, t.wMonth);
        *c++ = '-';
        c = PutTwoDigits(c, t.wDay);
        *c++ = ' ';
        c = PutTwoDigits(c, t.wHour);
        *c++ = ':';
        c = PutTwoDigits(c, t.wMinute);
        *c++ = ':';
        c = PutTwoDigits(c, t.wSecond);
        *c++ = '.';
        cached.length = static_cast<size_t>(c - cached.text);
        cached.threadId = entry.threadId;
        cached.time = t;
    }
    char head[96];
    std::memcpy(head, cached.text, cached.length);
    char* h = head + cached.length;
    if (t.wMilliseconds < 1000) {
        h[0] = static_cast<char>('0' + t.wMilliseconds / 100);
        h[1] = static_cast<char>('0' + t.wMilliseconds / 10 % 10);
        h[2] = static_cast<char>('0' + t.wMilliseconds % 10);
        h += 3;
    } else {
        h = PutDecimal(h, t.wMilliseconds, 3);
    }
    *h++ = ' ';
    *h++ = '[';
    *h++ = static_cast<char>('0' + entry.level);
    *h++ = ' ';
    // GetLevelName's texts, without making one per line.
    static const char* const kNames[] = {"TRACE", "DEBUG", "WARNING", "LOGIC", "ERROR", "ASSERTION FAILURE",
                                         "", "", "", ""};
    std::string_view name(kNames[entry.level]);
    for (size_t i = name.size(); i < 7; ++i) *h++ = ' ';
    out.append(head, static_cast<size_t>(h - head));
    out += name;
    out += "] : ";
    const bool utf8 = AnsiIsUtf8();
    for (size_t i = first; i < last;) {
        char16_t c = text[i];
        if (!utf8 && (c >= 0x80 || c == u'\\' || c == u'~')) {
            out.resize(start);
            return false;
        }
        if (c < 0x80) {
            if (c == u'\n') out += '\r';
            out += static_cast<char>(c);
            i = CopyAsciiRun(text.data(), i + 1, last, !utf8, out);
            continue;
        }
        size_t end = i + 1;
        while (end < last && text[end] >= 0x80) ++end;
        std::string piece;
        if (!EncodeUtf8(text.data() + i, end - i, piece)) {
            out.resize(start);
            return false;
        }
        out += piece;
        i = end;
    }
    out += "\r\n";
    return true;
}

}  // namespace

std::string LostLinesReport(uint64_t lines, int err) {
    CLogEntry entry;
    entry.threadId = GetCurrentThreadId();
    entry.level = kLogError;
    entry.time = GetLocalSystemTime();
    const char* reason = err ? ::strerrordesc_np(err) : nullptr;
    entry.text = TString(std::string("The log could not be written (") + (reason ? reason : "unknown error") +
                         "): " + std::to_string(lines) + (lines == 1 ? " line was lost" : " lines were lost"));
    std::string out;
    if (!AppendFileLine(entry, out)) out = "The log could not be written: " + std::to_string(lines) + " lines were lost\r\n";
    return out;
}

void CLogFileWriter::Write(const CLogEntry& entry) {
    auto* impl = m_impl.As<CFileWriterImpl>();
    // Formatted before any lock is taken.
    auto format = [&entry](std::string& out) {
        if (AppendFileLine(entry, out)) return;
        std::string line = ToFileText(CLogger::FormatEntry(entry, false));
        out.reserve(out.size() + line.size() + 8);
        for (char c : line) {
            if (c == '\n') out += '\r';
            out += c;
        }
    };
    // Only this thread's own entries join its batch (formatted straight into
    // it): one that its drain of the queue writes for another thread goes
    // out at once.
    if (t_logBatchDepth > 0 && entry.threadId == GetCurrentThreadId()) {
        CThreadLogBatch& batch = t_logBatch;
        if (batch.sink != impl->sink) {
            batch.Flush();
            batch.sink = impl->sink;
        }
        format(batch.pending);
        if (batch.pending.size() >= CLogBatch::kLimit) batch.Flush();
        return;
    }
    std::string out;
    format(out);
    impl->sink->Append(out.data(), out.size());
}

void CLogFileWriter::Clear() {
    auto* impl = m_impl.As<CFileWriterImpl>();
    CLogSink& sink = *impl->sink;
    std::unique_lock<std::shared_mutex> guard(sink.lock);
    if (sink.fd >= 0) ::close(sink.fd);
    sink.fd = OpenLogFile(impl->path.ToNarrow(), true);
}

void CLogFileWriter::Delete() {
    auto* impl = m_impl.As<CFileWriterImpl>();
    CLogSink& sink = *impl->sink;
    std::unique_lock<std::shared_mutex> guard(sink.lock);
    if (sink.fd >= 0) ::close(sink.fd);
    sink.fd = -1;
    sink.path.clear();  // not opened again
    std::string p = impl->path.ToNarrow();
    if (!p.empty()) ::unlink(p.c_str());
}

// ---------------------------------------------------------------------------
// Trace scope

namespace {
CGuardedValue<std::map<int32_t, int32_t>>& TraceDepths() {
    static auto* depths = new CGuardedValue<std::map<int32_t, int32_t>>;
    return *depths;
}
}  // namespace

CTraceScope::CTraceScope(CLogger& logger, const TString& name) : m_logger(&logger), m_name(name) {
    int32_t depth;
    {
        CWriteLocalLock<std::map<int32_t, int32_t>> lock(TraceDepths());
        depth = ++(*lock)[GetCurrentThreadId()];
    }
    m_logger->Log(kLogTrace, RepeatString(depth, TString(">")) + TString(" ") + m_name);
}

CTraceScope::CTraceScope(CLogger* logger, const TString& name)
    : CTraceScope(logger ? *logger : *CLogger::GetInstance(), name) {}

CTraceScope::~CTraceScope() {
    int32_t depth;
    {
        CWriteLocalLock<std::map<int32_t, int32_t>> lock(TraceDepths());
        auto it = lock->find(GetCurrentThreadId());
        depth = it == lock->end() ? 0 : it->second;
        if (it != lock->end() && --it->second <= 0) lock->erase(it);
    }
    m_logger->Log(kLogTrace, RepeatString(depth, TString("<")) + TString(" ") + m_name);
}

// ---------------------------------------------------------------------------

bool IsLogPlain(std::u16string_view text) {
    const char16_t* p = text.data();
    size_t i = 0;
    // Eight units at a time: a unit below 0x20 is 0 once 0x1f is taken from
    // it (saturating, unsigned), a DEL equals 0x7f.
    const __m128i low = _mm_set1_epi16(0x1f), del = _mm_set1_epi16(0x7f), zero = _mm_setzero_si128();
    for (; i + 8 <= text.size(); i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi16(_mm_subs_epu16(v, low), zero), _mm_cmpeq_epi16(v, del));
        if (_mm_movemask_epi8(hit) != 0) return false;
    }
    for (; i < text.size(); ++i)
        if (p[i] < 0x20 || p[i] == 0x7f) return false;
    return true;
}

TString LogEscape(const TString& outside) {
    static const char16_t* hex = u"0123456789abcdef";
    const char16_t* p = outside.GetBuffer();
    // Nearly every name and path has nothing to escape.
    if (IsLogPlain(outside.ToU16())) return outside;
    TString out;
    for (int32_t i = 0; i < outside.GetLength(); ++i) {
        char16_t c = p[i];
        if (c >= 0x20 && c != 0x7f) {
            out.AppendChar(c);
            continue;
        }
        out.AppendChar(u'\\');
        switch (c) {
            case u'\r': out.AppendChar(u'r'); break;
            case u'\n': out.AppendChar(u'n'); break;
            case u'\t': out.AppendChar(u't'); break;
            default:
                out.AppendChar(u'x');
                out.AppendChar(hex[(c >> 4) & 15]);
                out.AppendChar(hex[c & 15]);
        }
    }
    return out;
}

void Log(int32_t level, const TString& text) { CLogger::GetInstance()->Log(level, text); }

void Log(int32_t level, TString&& text) { CLogger::GetInstance()->Log(level, std::move(text)); }

bool LogEnabled(int32_t level) { return CLogger::GetInstance()->IsEnabled(level); }

void LogAssertion(const TString& function, const TString& condition) {
    Log(kLogAssertion, function + TString(" ") + condition);
}

}  // namespace plib
