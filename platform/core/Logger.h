#pragma once
// The process logger: a bounded queue of entries and one replaceable writer.
//
// With a writer set, each Log() call writes its entry on the calling thread
// before it returns (entries queued earlier go first); entries below every
// writer's level are dropped before anything is made of them. With no writer,
// more than 1000 queued entries make the caller discard the oldest first:
// no caller ever waits.
//
// Levels: 0 TRACE, 1 DEBUG, 2 WARNING, 3 LOGIC, 4 ERROR, 5 ASSERTION FAILURE.
//
// Outside text (a client's command line, path or user name) must go through
// LogEscape() before it becomes part of a message, e.g.
//     Log(3, "Received from client: " + LogEscape(line));
// LogEscape writes CR, LF, TAB as \r \n \t and every other C0 control and DEL
// as \xHH, so a client cannot end a log line and forge the next one. Line
// breaks that the program itself puts into a message stay line breaks.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/core/Sync.h"
#include "platform/core/TString.h"
#include "platform/core/Thread.h"
#include "platform/core/WinError.h"

namespace plib {

enum LogLevel : int32_t {
    kLogTrace = 0,
    kLogDebug = 1,
    kLogWarning = 2,
    kLogLogic = 3,
    kLogError = 4,
    kLogAssertion = 5,
};

struct CLogEntry {
    int32_t threadId = 0;
    int32_t level = 0;
    SYSTEMTIME time;  // local time
    TString text;
    bool shortFormat = false;
};

class ILogEntryWriter {
public:
    ILogEntryWriter() = default;
    virtual void WriteEntry(const CLogEntry& entry) = 0;
    virtual ~ILogEntryWriter() {}

    int32_t GetMinLevel() const { return m_minLevel; }
    void SetMinLevel(int32_t level) { m_minLevel = level; }

protected:
    int32_t m_minLevel = 1;
};

class CLogger : public CThread {
public:
    explicit CLogger(const TString& name = TString());
    ~CLogger() override;

    // The process-wide logger "application", created once (in-process once).
    static CLogger* GetInstance();

    void Log(int32_t level, const TString& text);
    // The same, the entry taking the text instead of a copy.
    void Log(int32_t level, TString&& text);
    // Whether an entry of this level would be written (or queued, with no
    // writer): callers skip building costly texts otherwise.
    bool IsEnabled(int32_t level) const;

    // Replaces the writer; the previous one is released (by a thread's
    // CLogBatch under way, when it ends).
    void SetWriter(std::shared_ptr<ILogEntryWriter> writer);
    std::shared_ptr<ILogEntryWriter> GetWriter() const;
    // Adds a writer: the first becomes the writer, later ones get every entry
    // as well.
    void AddWriter(std::shared_ptr<ILogEntryWriter> writer);

    static TString FormatEntry(const CLogEntry& entry, bool shortFormat);
    static TString GetLevelName(int32_t level);

    // The drain: writes queued entries while a writer is set.
    int32_t Run() override;

    size_t GetQueuedCount() const;

private:
    struct CEntryQueue {
        CEvent event;  // signalled while entries are queued
        CGuardedValue<std::deque<CLogEntry>> entries;
    };
    template <class Text>
    void LogText(int32_t level, Text&& text);
    bool TakeOldest(CLogEntry& out);
    void DrainOnce();
    // The writer for a line: in held, or, inside the thread's CLogBatch,
    // the one the batch keeps.
    ILogEntryWriter* CurrentWriter(std::shared_ptr<ILogEntryWriter>& held) const;

    bool m_asyncMode = false;
    CGuardedValue<std::shared_ptr<ILogEntryWriter>> m_writer;
    CGuardedValue<std::vector<std::shared_ptr<ILogEntryWriter>>> m_extraWriters;
    // Changed with the writer, under its guard, to a value no logger had.
    std::atomic<uint64_t> m_writerVersion;
    // Set once the first extra writer is added (they are never taken away):
    // nearly always there is none, and every line would copy the list.
    std::atomic<bool> m_hasExtraWriters{false};
    CEntryQueue m_queue;
    std::atomic<size_t> m_queuedCount{0};
};

// Appends every entry (full format, CR LF line ends, one write per line) to a
// file; minimum level 0. Inside a CLogBatch of the writing thread the lines
// that thread logged wait in the batch and go out together.
// A line is whole in the file or not there: where the file takes only part
// of a text (a full disk), the part of a line is taken back off it, and the
// lines lost are counted and reported in one line at level 4 before the next
// text the file takes. The file is opened again by Reopen (SIGHUP, after a
// rotation) and by the writer itself when, looking at most once a second
// before a write, it finds the name leading to another file or none.
class CLogFileWriter : public ILogEntryWriter {
public:
    explicit CLogFileWriter(const TString& path);
    ~CLogFileWriter() override;
    void WriteEntry(const CLogEntry& entry) override { Write(entry); }
    virtual void Write(const CLogEntry& entry);
    void Clear();   // empties the file
    void Delete();  // closes and removes the file
    // Opens the file's name again (a new file where it was moved away); the
    // old descriptor stays when that fails.
    void Reopen();
    bool IsOpen() const;

private:
    CPrivateImplHandle m_impl;
};

// Gathers the file lines its thread logs while it lives and appends them in
// one write when it ends (nested batches join the outermost), so what one
// command logs costs one system call instead of one per line. Only the file
// lines wait: every writer still gets each entry as it is logged (status
// events are not held back), and each line keeps the time it was logged at.
// A batch that grows past kLimit bytes writes what it holds at once.
class CLogBatch : public NonCopyable {
public:
    static constexpr size_t kLimit = 65536;
    CLogBatch();
    ~CLogBatch();
    // Writes what this thread's batch holds so far, e.g. before a wait that
    // may be long; the batch goes on.
    static void Flush();
    // For a fatal-signal handler: writes the lines this thread's batch holds
    // with write(2) alone (no lock, no allocation).
    static void WriteOnFatalSignal();
};

// Logs ">"xdepth + " " + name at level 0 on entry and "<"xdepth + " " + name on exit.
class CTraceScope : public NonCopyable {
public:
    CTraceScope(CLogger& logger, const TString& name);
    CTraceScope(CLogger* logger, const TString& name);  // null: process logger
    ~CTraceScope();

private:
    CLogger* m_logger;
    TString m_name;
};

// Escapes outside text for a log message (see the top of this file).
TString LogEscape(const TString& outside);
// True when LogEscape leaves text as it is (no C0 control, no DEL).
bool IsLogPlain(std::u16string_view text);

// Shorthand for CLogger::GetInstance()->Log(level, text).
void Log(int32_t level, const TString& text);
void Log(int32_t level, TString&& text);
// Shorthand for CLogger::GetInstance()->IsEnabled(level).
bool LogEnabled(int32_t level);

// A failed platform check: logs function + " " + condition at level 5.
void LogAssertion(const TString& function, const TString& condition);

}  // namespace plib
