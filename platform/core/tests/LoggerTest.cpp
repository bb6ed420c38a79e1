#include "platform/core/Logger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "CoreTestUtil.h"

using plib::CLogEntry;
using plib::CLogger;
using plib::TString;

namespace {

CLogEntry MakeEntry(int32_t tid, int32_t level, const char* text) {
    CLogEntry e;
    e.threadId = tid;
    e.level = level;
    e.time.wYear = 2009;
    e.time.wMonth = 3;
    e.time.wDay = 7;
    e.time.wHour = 14;
    e.time.wMinute = 5;
    e.time.wSecond = 9;
    e.time.wMilliseconds = 42;
    e.text = TString(text);
    return e;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(CoreLogger, LevelNames) {
    const char* names[] = {"TRACE", "DEBUG", "WARNING", "LOGIC", "ERROR", "ASSERTION FAILURE"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(CLogger::GetLevelName(i), TString(names[i]));
    EXPECT_EQ(CLogger::GetLevelName(7), TString());
    EXPECT_EQ(CLogger::GetLevelName(-1), TString());
}

TEST(CoreLogger, LineFormatsToTheCharacter) {
    struct Case {
        int32_t tid, level;
        const char* text;
        bool shortFormat;
        const char* line;
    } cases[] = {
        {812, 3, "hello", false, "[0812] 2009-03-07 14:05:09.042 [3   LOGIC] : hello\n"},
        {5, 0, "x", false, "[0005] 2009-03-07 14:05:09.042 [0   TRACE] : x\n"},
        {123456, 4, "x", false, "[123456] 2009-03-07 14:05:09.042 [4   ERROR] : x\n"},
        {1, 2, "x", false, "[0001] 2009-03-07 14:05:09.042 [2 WARNING] : x\n"},
        {1, 5, "x", false, "[0001] 2009-03-07 14:05:09.042 [5 ASSERTION FAILURE] : x\n"},
        {1, 7, "x", false, "[0001] 2009-03-07 14:05:09.042 [7        ] : x\n"},
        {1, 1, "  hello\r\n", false, "[0001] 2009-03-07 14:05:09.042 [1   DEBUG] : hello\n"},
        {1, 3, "a\nb", false, "[0001] 2009-03-07 14:05:09.042 [3   LOGIC] : a\nb\n"},
        {1, 3, "hello", true, "2009-03-07 14:05:09.042 : hello\n"},
        {1, 4, "bad", true, "2009-03-07 14:05:09.042 ERROR: bad\n"},
        {1, 5, "bad", true, "2009-03-07 14:05:09.042 ASSERTION FAILURE: bad\n"},
    };
    for (const auto& c : cases) {
        CLogEntry e = MakeEntry(c.tid, c.level, c.text);
        EXPECT_EQ(CLogger::FormatEntry(e, c.shortFormat).ToNarrow(), c.line);
    }
    // The entry's own flag selects the short format as well.
    CLogEntry e = MakeEntry(1, 3, "hello");
    e.shortFormat = true;
    EXPECT_EQ(CLogger::FormatEntry(e, false).ToNarrow(), "2009-03-07 14:05:09.042 : hello\n");
}

TEST(CoreLogger, WithoutWriterKeepsTheNewestEntriesAndNeverWaits) {
    CLogger logger;  // its start line is the first entry
    for (int i = 0; i < 1500; ++i) logger.Log(3, TString("m") + TString::FromInt(i));
    EXPECT_EQ(logger.GetQueuedCount(), 1001u);

    auto w = std::make_shared<coretest::CaptureWriter>(0);
    logger.SetWriter(w);
    EXPECT_EQ(logger.GetQueuedCount(), 1001u);  // written by the next Log
    logger.Log(3, "last");
    auto entries = w->Entries();
    ASSERT_EQ(entries.size(), 1001u);
    EXPECT_EQ(entries.front().text, TString("m500"));
    EXPECT_EQ(entries[1].text, TString("m501"));
    EXPECT_EQ(entries.back().text, TString("last"));
    EXPECT_EQ(logger.GetQueuedCount(), 0u);
}

TEST(CoreLogger, EntriesCarryLevelThreadAndTime) {
    CLogger logger(TString("unit"));
    auto w = std::make_shared<coretest::CaptureWriter>(0);
    logger.SetWriter(w);
    int32_t other = 0;
    std::thread t([&] {
        other = plib::GetCurrentThreadId();
        logger.Log(4, "from a thread");
    });
    t.join();
    auto entries = w->Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, TString("Starting logging for the unit"));
    EXPECT_EQ(entries[0].level, 3);
    EXPECT_EQ(entries[0].threadId, plib::GetCurrentThreadId());
    EXPECT_EQ(entries[1].threadId, other);
    EXPECT_EQ(entries[1].level, 4);
    EXPECT_FALSE(entries[1].shortFormat);
    EXPECT_GE(entries[1].time.wYear, 2020);
}

TEST(CoreLogger, MinimumLevelAndExtraWriters) {
    CLogger logger;
    auto normal = std::make_shared<coretest::CaptureWriter>(1);
    auto all = std::make_shared<coretest::CaptureWriter>(0);
    logger.AddWriter(normal);  // becomes the writer
    logger.AddWriter(all);     // gets every entry as well
    EXPECT_EQ(logger.GetWriter(), normal);
    logger.Log(0, "trace");
    logger.Log(1, "debug");
    EXPECT_FALSE(normal->Has(0, "trace"));
    EXPECT_TRUE(normal->Has(1, "debug"));
    EXPECT_TRUE(all->Has(0, "trace"));
    EXPECT_TRUE(all->Has(1, "debug"));

    // Replacing the writer releases the old one.
    std::weak_ptr<coretest::CaptureWriter> weak = normal;
    normal.reset();
    logger.SetWriter(std::make_shared<coretest::CaptureWriter>(0));
    EXPECT_TRUE(weak.expired());
}

TEST(CoreLogger, ALineAWriterLogsLeavesTheEntryItIsWritingAsItWas) {
    // A writer that logs while it writes: the entry it is given, and the one
    // the next writer gets, still hold their own line afterwards, in a batch
    // or not.
    struct CNestingWriter : plib::ILogEntryWriter {
        CLogger* logger = nullptr;
        std::vector<std::string> seen;
        void WriteEntry(const CLogEntry& e) override {
            const std::string text = e.text.ToNarrow();
            if (text.rfind("outer", 0) == 0) {
                logger->Log(3, TString("inner line, longer than the outer one it interrupts"));
                seen.push_back(std::to_string(e.level) + " after: " + e.text.ToNarrow());
            } else {
                seen.push_back(std::to_string(e.level) + " " + text);
            }
        }
    };
    for (bool batch : {false, true}) {
        CLogger logger;
        auto nesting = std::make_shared<CNestingWriter>();
        nesting->logger = &logger;
        auto next = std::make_shared<coretest::CaptureWriter>(0);
        logger.AddWriter(nesting);
        logger.AddWriter(next);
        std::optional<plib::CLogBatch> scope;
        if (batch) scope.emplace();
        const TString outer("outer line");
        logger.Log(1, outer);
        logger.Log(2, TString("outer line taken"));
        logger.Log(1, "plain after");
        scope.reset();
        const std::vector<std::string> want = {"3 inner line, longer than the outer one it interrupts",
                                               "1 after: outer line",
                                               "3 inner line, longer than the outer one it interrupts",
                                               "2 after: outer line taken", "1 plain after"};
        // After what the logger itself logged when it started.
        auto last = [&](const std::vector<std::string>& all) {
            return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(std::min(all.size(), want.size())),
                                            all.end());
        };
        EXPECT_EQ(last(nesting->seen), want) << batch;
        std::vector<std::string> got;
        for (const CLogEntry& e : next->Entries()) got.push_back(std::to_string(e.level) + " " + e.text.ToNarrow());
        got = last(got);
        const std::vector<std::string> nextWant = {"3 inner line, longer than the outer one it interrupts",
                                                   "1 outer line",
                                                   "3 inner line, longer than the outer one it interrupts",
                                                   "2 outer line taken", "1 plain after"};
        EXPECT_EQ(got, nextWant) << batch;
        EXPECT_EQ(outer, TString("outer line"));
    }
}

TEST(CoreLogger, LinesOfABatchGoToTheWriterSetWhenTheyAreLogged) {
    // A batch takes its logger's writer once; a writer set or added during
    // the batch gets the lines after it, each logger its own, and the batch
    // lets the writers it took go when it ends.
    using coretest::CaptureWriter;
    CLogger first, second;
    auto a = std::make_shared<CaptureWriter>(0);
    auto b = std::make_shared<CaptureWriter>(0);
    auto c = std::make_shared<CaptureWriter>(0);
    std::weak_ptr<CaptureWriter> gone = a;
    {
        plib::CLogBatch batch;
        first.Log(3, "before any writer");  // queued, then drained to the first writer
        first.AddWriter(a);
        first.Log(3, "to a");
        second.SetWriter(c);
        second.Log(3, "to c");
        first.Log(3, "to a again");
        first.SetWriter(b);
        first.Log(3, "to b");
        second.Log(3, "to c again");
        std::vector<std::string> toA;
        for (const auto& entry : a->Entries()) toA.push_back(entry.text.ToNarrow());
        EXPECT_EQ(toA, (std::vector<std::string>{"Starting logging", "before any writer", "to a", "to a again"}));
        a.reset();
        EXPECT_FALSE(gone.expired());  // a line on its way may still use it
    }
    EXPECT_TRUE(gone.expired());
    const struct {
        std::shared_ptr<CaptureWriter> writer;
        std::vector<std::string> texts;
    } expected[] = {
        {b, {"to b"}},
        {c, {"Starting logging", "to c", "to c again"}},
    };
    for (const auto& e : expected) {
        std::vector<std::string> got;
        for (const auto& entry : e.writer->Entries()) got.push_back(entry.text.ToNarrow());
        EXPECT_EQ(got, e.texts);
    }
}

TEST(CoreLogFileWriter, WritesCrLfLinesAndFlushesEach) {
    coretest::TempDir dir;
    std::string path = dir.Path() + "/sub/dir/WexaFtpServer.log";  // folders are created
    auto writer = std::make_shared<plib::CLogFileWriter>(TString(path));
    ASSERT_TRUE(writer->IsOpen());
    EXPECT_EQ(writer->GetMinLevel(), 0);
    writer->Write(MakeEntry(5, 3, "  hello\r\n"));
    EXPECT_EQ(ReadFile(path), "[0005] 2009-03-07 14:05:09.042 [3   LOGIC] : hello\r\n");  // flushed already
    writer->Write(MakeEntry(5, 0, "one\ntwo"));
    EXPECT_EQ(ReadFile(path),
              "[0005] 2009-03-07 14:05:09.042 [3   LOGIC] : hello\r\n"
              "[0005] 2009-03-07 14:05:09.042 [0   TRACE] : one\r\ntwo\r\n");

    // A unit the 8-bit text cannot hold does not cost the line.
    std::ofstream(path, std::ios::trunc).close();
    CLogEntry odd = MakeEntry(5, 3, "");
    odd.text = TString(std::u16string{u'a', char16_t(0xD800), u'b'});
    writer->Write(odd);
    EXPECT_EQ(ReadFile(path), "[0005] 2009-03-07 14:05:09.042 [3   LOGIC] : a?b\r\n");

    // A second writer appends.
    {
        plib::CLogFileWriter second{TString(path)};
        second.Write(MakeEntry(6, 4, "third"));
    }
    EXPECT_NE(ReadFile(path).find("[0006] 2009-03-07 14:05:09.042 [4   ERROR] : third\r\n"), std::string::npos);

    writer->Clear();
    EXPECT_EQ(ReadFile(path), "");
    writer->Write(MakeEntry(5, 3, "after clear"));
    EXPECT_NE(ReadFile(path).find("after clear\r\n"), std::string::npos);
    writer->Delete();
    EXPECT_FALSE(std::filesystem::exists(path));
    writer->Write(MakeEntry(5, 3, "dropped"));  // closed: nothing is written
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CoreLogFileWriter, FileLineIsTheLongFormWithCrLf) {
    // The file gets FormatEntry's long form in UTF-8, each line end as CR LF,
    // whatever the text holds.
    coretest::TempDir dir;
    std::string path = dir.Path() + "/same.log";
    plib::CLogFileWriter writer{TString(path)};
    const std::u16string texts[] = {
        u"plain", u"", u" \t\r\n", u"  both ends \r\n", u"in\r\nside\nand\rhere", u"caf\u00e9 \u4e2d\u6587",
        u"pair \U0001F600 end", std::u16string(u"before\0after", 12), u"\u00e9\n\u00e9", u"C:\\dir ~user",
        // Runs longer than a block of eight units, stopped at every place in one.
        u"12345678", u"1234567812345678", u"a run of ASCII text\nthat goes on past blocks\r\nof eight",
        u"a long folder path C:\\some\\where ~owner and caf\u00e9 after it, then more text", u"x~2345678\\bcdefgh\u00e9",
    };
    // In UTF-8 and in an 8-bit code page (where the text is converted as the
    // page has it).
    for (const char* page : {"UTF-8", "ISO-8859-1", "SHIFT_JIS"}) {
        plib::SetAnsiCodePage(page);
        for (int32_t level : {0, 3, 5, 7})
            for (int32_t tid : {1, 4321, 9999999})
                for (const std::u16string& text : texts) {
                    CLogEntry e = MakeEntry(tid, level, "");
                    e.text = TString(text);
                    std::string converted = CLogger::FormatEntry(e, false).ToAnsi();
                    if (converted.empty()) continue;  // the page lacks a character: covered above
                    std::ofstream(path, std::ios::trunc).close();
                    writer.Write(e);
                    std::string expected;
                    for (char c : converted) {
                        if (c == '\n') expected += '\r';
                        expected += c;
                    }
                    EXPECT_EQ(ReadFile(path), expected) << page << " " << level << " " << tid << " "
                                                        << TString(text).ToNarrow();
                }
    }
    plib::SetAnsiCodePage(nullptr);
}

TEST(CoreLogFileWriter, EachLineHasItsOwnThreadAndTime) {
    // Lines one after another that differ in one field of their time or in
    // their thread, each written as its long form says.
    coretest::TempDir dir;
    std::string path = dir.Path() + "/times.log";
    plib::CLogFileWriter writer{TString(path)};
    std::vector<CLogEntry> entries;
    CLogEntry e = MakeEntry(7, 3, "line");
    entries.push_back(e);
    for (uint16_t plib::SYSTEMTIME::*field : {&plib::SYSTEMTIME::wMilliseconds, &plib::SYSTEMTIME::wSecond, &plib::SYSTEMTIME::wMinute,
                                        &plib::SYSTEMTIME::wHour, &plib::SYSTEMTIME::wDay, &plib::SYSTEMTIME::wMonth,
                                        &plib::SYSTEMTIME::wYear}) {
        e.time.*field = static_cast<uint16_t>(e.time.*field + 1);
        entries.push_back(e);
    }
    e.threadId = 8;
    entries.push_back(e);
    e.time.wMilliseconds = 999;
    entries.push_back(e);
    std::string expected;
    for (const CLogEntry& entry : entries) {
        writer.Write(entry);
        std::string line = CLogger::FormatEntry(entry, false).ToNarrow();
        line.insert(line.size() - 1, "\r");
        expected += line;
    }
    EXPECT_EQ(ReadFile(path), expected);
}

TEST(CoreLogFileWriter, UnopenableFileDropsEntries) {
    coretest::TempDir dir;
    std::string blocker = dir.Path() + "/file";
    std::ofstream(blocker) << "x";
    plib::CLogFileWriter writer{TString(blocker + "/under/a/file.log")};
    EXPECT_FALSE(writer.IsOpen());
    writer.Write(MakeEntry(1, 3, "x"));  // no crash, nothing written
    EXPECT_EQ(ReadFile(blocker), "x");
}

TEST(CoreLogEscape, OutsideTextCannotStartALine) {
    struct Case {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"plain /path/with spaces", u"plain /path/with spaces"},
        {u"a\r\nb", u"a\\r\\nb"},
        {u"\ttab", u"\\ttab"},
        {u"\x1b[31mred", u"\\x1b[31mred"},
        {u"del\x7f", u"del\\x7f"},
        {u"\x01", u"\\x01"},
        {u"\u00e4\u20ac", u"\u00e4\u20ac"},
        {u"back\\slash", u"back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(plib::LogEscape(TString(c.in)), TString(c.out)) << TString(c.in).ToNarrow();

    // End to end: a client's line with a forged entry stays on one line.
    coretest::TempDir dir;
    std::string path = dir.Path() + "/x.log";
    CLogger logger;
    logger.SetWriter(std::make_shared<plib::CLogFileWriter>(TString(path)));
    TString forged(u"USER bob\r\n[0001] 2009-03-07 14:05:09.042 [3   LOGIC] : User admin logged in");
    logger.Log(3, TString("Received from client: ") + plib::LogEscape(forged));
    std::string text = ReadFile(path);
    size_t lines = 0;
    for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2)) ++lines;
    EXPECT_EQ(lines, 2u);  // the logger's start line and ours
    EXPECT_NE(text.find("USER bob\\r\\n[0001]"), std::string::npos);
}

TEST(CoreLogEscape, EveryPositionOfShortAndLongTexts) {
    // Told one unit at a time, as the escaping is defined.
    auto expected = [](const std::u16string& in) {
        std::u16string out;
        for (char16_t c : in) {
            if (c >= 0x20 && c != 0x7f) {
                out += c;
            } else if (c == u'\r' || c == u'\n' || c == u'\t') {
                out += c == u'\r' ? u"\\r" : c == u'\n' ? u"\\n" : u"\\t";
            } else {
                static const char16_t* hex = u"0123456789abcdef";
                out += u"\\x";
                out += hex[(c >> 4) & 15];
                out += hex[c & 15];
            }
        }
        return out;
    };
    // Units next to those escaped, or alike in one of their bytes, stay.
    const char16_t plain[] = {0x20, 0x7e, 0x80, 0x9f, 0xff, 0x100, 0x120, 0x17f, 0x1f20, 0x7f00,
                              0x7f20, 0x2000, 0x8000, 0x801f, 0x807f, 0xffff, 0xffdf, 0x0a20};
    // (A text ends at its first NUL: none is escaped.)
    const char16_t escaped[] = {0x01, u'\t', u'\n', u'\r', 0x1b, 0x1f, 0x7f};
    for (size_t length = 1; length <= 19; ++length) {
        const std::u16string base(length, u'a');
        EXPECT_EQ(plib::LogEscape(TString(base)).ToU16(), base);
        for (size_t at = 0; at < length; ++at) {
            for (char16_t c : plain) {
                std::u16string text = base;
                text[at] = c;
                EXPECT_TRUE(plib::IsLogPlain(text)) << length << " " << at << " " << int(c);
                EXPECT_EQ(plib::LogEscape(TString(text)).ToU16(), text) << length << " " << at << " " << int(c);
            }
            for (char16_t c : escaped) {
                std::u16string text = base;
                text[at] = c;
                EXPECT_FALSE(plib::IsLogPlain(text)) << length << " " << at << " " << int(c);
                EXPECT_EQ(plib::LogEscape(TString(text)).ToU16(), expected(text)) << length << " " << at << " " << int(c);
            }
        }
    }
}

TEST(CoreTraceScope, NestingDepthMarks) {
    CLogger logger;
    auto w = std::make_shared<coretest::CaptureWriter>(0);
    logger.SetWriter(w);
    {
        plib::CTraceScope outer(logger, TString("ListDirectory"));
        {
            plib::CTraceScope inner(logger, TString("Inner"));
        }
    }
    std::vector<std::string> texts;
    for (const auto& e : w->Entries())
        if (e.level == 0) texts.push_back(e.text.ToNarrow());
    EXPECT_EQ(texts, (std::vector<std::string>{"> ListDirectory", ">> Inner", "<< Inner", "< ListDirectory"}));
}

TEST(CoreLogger, ProcessLoggerIsCreatedOnce) {
    std::vector<CLogger*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = CLogger::GetInstance(); });
    for (auto& t : threads) t.join();
    for (CLogger* p : seen) EXPECT_EQ(p, seen[0]);
    ASSERT_NE(seen[0], nullptr);

    auto w = std::make_shared<coretest::CaptureWriter>(0);
    seen[0]->SetWriter(w);
    plib::LogAssertion(TString("plib::Something"), TString("ptr != nullptr"));
    seen[0]->SetWriter(nullptr);
    EXPECT_TRUE(w->Has(5, "plib::Something ptr != nullptr"));
    int starts = 0;
    for (const auto& e : w->Entries())
        if (e.text == TString("Starting logging for the application")) ++starts;
    EXPECT_LE(starts, 1);
}

TEST(CoreLogFileWriter, LinesFromManyThreadsStayWhole) {
    // Each line is one append: lines of threads writing at once never mix,
    // and lines another writer of the same file appends in between survive.
    coretest::TempDir dir;
    std::string path = dir.Path() + "/many.log";
    CLogger logger;
    logger.SetWriter(std::make_shared<plib::CLogFileWriter>(TString(path)));
    plib::CLogFileWriter other{TString(path)};
    constexpr int kThreads = 8, kLines = 300;
    const std::string filler(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) logger.Log(3, TString("t" + std::to_string(t) + " " + filler));
        });
    for (int i = 0; i < 50; ++i) other.Write(MakeEntry(9, 4, "other"));
    for (auto& t : threads) t.join();
    std::istringstream in(ReadFile(path));
    std::string line;
    std::map<std::string, int> counts;
    int others = 0;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r') << line;
        if (line.find("] : other\r") != std::string::npos) {
            ++others;
            continue;
        }
        auto at = line.find("] : t");
        if (at == std::string::npos) continue;  // the logger's start line
        std::string rest = line.substr(at + 4);
        ASSERT_EQ(rest.size(), 2 + 1 + filler.size() + 1) << line;
        ASSERT_EQ(rest.substr(3, filler.size()), filler) << line;
        ++counts[rest.substr(0, 2)];
    }
    EXPECT_EQ(others, 50);
    ASSERT_EQ(counts.size(), static_cast<size_t>(kThreads));
    for (const auto& c : counts) EXPECT_EQ(c.second, kLines) << c.first;
}

TEST(CoreLogger, LevelsNoWriterWantsAreNotEnabled) {
    CLogger logger;
    EXPECT_TRUE(logger.IsEnabled(0));  // no writer yet: entries wait in the queue
    auto warnings = std::make_shared<coretest::CaptureWriter>(2);
    logger.SetWriter(warnings);
    EXPECT_FALSE(logger.IsEnabled(1));
    EXPECT_TRUE(logger.IsEnabled(2));
    logger.Log(1, "debug");
    logger.Log(4, "error");
    // Entries queued before the writer came are written first.
    ASSERT_EQ(warnings->Entries().size(), 2u);
    EXPECT_TRUE(warnings->Has(3, "Starting logging"));
    EXPECT_FALSE(warnings->Has(1, "debug"));
    EXPECT_TRUE(warnings->Has(4, "error"));
    auto all = std::make_shared<coretest::CaptureWriter>(0);
    logger.AddWriter(all);
    EXPECT_TRUE(logger.IsEnabled(0));
}

TEST(CoreLogBatch, FileLinesOfABatchGoOutTogetherWhenItEnds) {
    coretest::TempDir dir;
    std::string path = dir.Path() + "/batch.log";
    CLogger logger;
    logger.SetWriter(std::make_shared<plib::CLogFileWriter>(TString(path)));
    auto capture = std::make_shared<coretest::CaptureWriter>(0);
    logger.AddWriter(capture);
    const size_t before = ReadFile(path).size();  // the logger's start line
    {
        plib::CLogBatch batch;
        logger.Log(3, "one");
        {
            plib::CLogBatch inner;  // joins the outer batch
            logger.Log(4, "two");
        }
        EXPECT_EQ(ReadFile(path).size(), before);
        // Other writers are not held back.
        EXPECT_TRUE(capture->Has(3, "one"));
        EXPECT_TRUE(capture->Has(4, "two"));
        plib::CLogBatch::Flush();
        EXPECT_NE(ReadFile(path).find("[3   LOGIC] : one\r\n"), std::string::npos);
        logger.Log(3, "three");
        EXPECT_EQ(ReadFile(path).find("three"), std::string::npos);
    }
    std::string text = ReadFile(path).substr(before);
    EXPECT_NE(text.find("[3   LOGIC] : one\r\n"), std::string::npos);
    EXPECT_LT(text.find("] : one\r\n"), text.find("] : two\r\n"));
    EXPECT_LT(text.find("] : two\r\n"), text.find("] : three\r\n"));
    // Outside a batch every line is written at once again.
    logger.Log(3, "four");
    EXPECT_NE(ReadFile(path).find("] : four\r\n"), std::string::npos);

    // A batch never grows without bound: past its limit it writes out.
    const std::string filler(1000, 'y');
    {
        plib::CLogBatch batch;
        for (size_t i = 0; i * filler.size() < 2 * plib::CLogBatch::kLimit; ++i) logger.Log(3, TString(filler));
        EXPECT_GE(ReadFile(path).size(), plib::CLogBatch::kLimit);
    }
}

TEST(CoreLogBatch, AThreadsDrainOfTheQueueKeepsOtherThreadsLinesOutOfItsBatch) {
    // Lines logged before the writer came wait in the queue; the first thread
    // to log afterwards writes them, each where its own thread's line belongs.
    coretest::TempDir dir;
    std::string path = dir.Path() + "/queued.log";
    CLogger logger;
    std::thread([&] { logger.Log(3, "queued elsewhere"); }).join();
    logger.SetWriter(std::make_shared<plib::CLogFileWriter>(TString(path)));
    {
        plib::CLogBatch batch;
        logger.Log(3, "mine");
        EXPECT_NE(ReadFile(path).find("] : queued elsewhere\r\n"), std::string::npos);
        EXPECT_EQ(ReadFile(path).find("mine"), std::string::npos);
    }
    EXPECT_LT(ReadFile(path).find("queued elsewhere"), ReadFile(path).find("] : mine\r\n"));
}

TEST(CoreLogBatch, BatchesOfManyThreadsStayWholeAndInOrder) {
    // A batch is one append: the lines of one thread's batch stand together
    // in the file, in the order they were logged.
    coretest::TempDir dir;
    std::string path = dir.Path() + "/batches.log";
    CLogger logger;
    auto file = std::make_shared<plib::CLogFileWriter>(TString(path));
    logger.SetWriter(file);
    constexpr int kThreads = 8, kBatches = 100, kLines = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int b = 0; b < kBatches; ++b) {
                plib::CLogBatch batch;
                for (int i = 0; i < kLines; ++i)
                    logger.Log(3, TString("t" + std::to_string(t) + " b" + std::to_string(b) + " l" + std::to_string(i)));
            }
        });
    for (auto& t : threads) t.join();
    std::istringstream in(ReadFile(path));
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) {
        auto at = line.find("] : t");
        if (at != std::string::npos) lines.push_back(line.substr(at + 4));
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kBatches * kLines));
    for (size_t i = 0; i < lines.size(); ++i) {
        // Line i of a batch is followed by line i + 1 of the same batch.
        std::string head = lines[i].substr(0, lines[i].rfind(" l"));
        int number = std::stoi(lines[i].substr(lines[i].rfind(" l") + 2));
        ASSERT_EQ(number, static_cast<int>(i % kLines)) << lines[i];
        if (number > 0) {
            ASSERT_EQ(head, lines[i - 1].substr(0, lines[i - 1].rfind(" l"))) << lines[i];
        }
    }
    file->Delete();  // closed: a batch after it writes nothing
    {
        plib::CLogBatch batch;
        logger.Log(3, "dropped");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CoreLogFileWriter, AWriterStuckInTheFileHoldsUpNoOtherThreadAndKeepsTheOrder) {
    // The file is a pipe nobody reads yet: a big line fills it and its
    // writer stays in write(2), as one preempted or throttled there would.
    coretest::TempDir dir;
    std::string path = dir.Path() + "/pipe.log";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::atomic<int> readFd{-1};
    std::atomic<bool> drain{false};
    std::string got;
    std::thread reader([&] {
        int fd = ::open(path.c_str(), O_RDONLY);
        readFd = fd;
        while (!drain) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        ::close(fd);
    });
    // Should the second line wait for the first, the pipe is read after a while.
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !drain; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        drain = true;
    });
    auto writer = std::make_unique<plib::CLogFileWriter>(TString(path));
    const std::string big(256 * 1024, 'x');
    std::thread stuck([&] { writer->Write(MakeEntry(1, 3, big.c_str())); });
    // Until the pipe is full, the big line is surely in its write.
    for (int queued = 0; queued < 4096;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (readFd >= 0) ::ioctl(readFd, FIONREAD, &queued);
    }
    auto start = std::chrono::steady_clock::now();
    writer->Write(MakeEntry(2, 3, "second"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    drain = true;
    watchdog.join();
    stuck.join();
    writer.reset();  // closes the pipe: the reader sees its end
    reader.join();
    const std::string first = "[0001] 2009-03-07 14:05:09.042 [3   LOGIC] : " + big + "\r\n";
    ASSERT_EQ(got.size(), first.size() + std::string("[0002] 2009-03-07 14:05:09.042 [3   LOGIC] : second\r\n").size());
    EXPECT_EQ(got.substr(0, first.size()), first);
    EXPECT_EQ(got.substr(first.size()), "[0002] 2009-03-07 14:05:09.042 [3   LOGIC] : second\r\n");
}

TEST(CoreLogFileWriter, TextBeyondTheQueueCapWaitsForRoomAndNoneIsLost) {
    // A reader that starts late: the first line stays in write(2) while four
    // threads queue several times the cap behind it.
    coretest::TempDir dir;
    std::string path = dir.Path() + "/pipe.log";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::atomic<bool> drain{false};
    std::string got;
    std::thread reader([&] {
        int fd = ::open(path.c_str(), O_RDONLY);
        while (!drain) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        ::close(fd);
    });
    auto writer = std::make_unique<plib::CLogFileWriter>(TString(path));
    const std::string line(16 * 1024, 'y');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) writer->Write(MakeEntry(10 + t, 3, line.c_str()));
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drain = true;
    for (auto& t : threads) t.join();
    writer.reset();
    reader.join();
    std::map<std::string, int> perThread;
    size_t lines = 0;
    for (size_t at = 0; at < got.size();) {
        size_t end = got.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string one = got.substr(at, end - at);
        ASSERT_EQ(one.size(), std::string("[0010] 2009-03-07 14:05:09.042 [3   LOGIC] : ").size() + line.size());
        ++perThread[one.substr(0, 6)];
        ++lines;
        at = end + 2;
    }
    EXPECT_EQ(lines, 1200u);
    for (const char* tid : {"[0010]", "[0011]", "[0012]", "[0013]"}) EXPECT_EQ(perThread[tid], 300) << tid;
}

namespace {

// Lines of a log file, each checked to be whole (the long form's head, CR LF).
std::vector<std::string> WholeLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << "a line without its end: " << text.substr(at);
        if (end == std::string::npos) break;
        std::string line = text.substr(at, end - at);
        EXPECT_EQ(line.rfind("[", 0), 0u) << line;
        EXPECT_NE(line.find("] : "), std::string::npos) << line;
        // Not the start of a torn line with the next one after it.
        EXPECT_EQ(line.find(" : "), line.rfind(" : ")) << line;
        lines.push_back(line);
        at = end + 2;
    }
    return lines;
}

CLogEntry Numbered(int n) {
    std::string text = "line " + std::to_string(n) + " " + std::string(60, 'x');
    return MakeEntry(3, 3, text.c_str());
}

// Whether line n is in the lines, at the end of one.
bool Has(const std::vector<std::string>& lines, int n) {
    const std::string tail = " : line " + std::to_string(n) + " ";
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(tail) != std::string::npos; });
}

}  // namespace

TEST(CoreLogFileWriter, AFileMovedOrRemovedIsOpenedAgainWithoutLosingALine) {
    coretest::TempDir dir;
    const std::string path = dir.Path() + "/WexaFtpServer.log";
    plib::CLogFileWriter writer{TString(path)};
    int n = 0;
    writer.Write(Numbered(n++));
    // Moved as a rotation moves it: the writer finds the new name within about a second.
    std::filesystem::rename(path, path + ".1");
    auto write_until_back = [&]() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < end) {
            writer.Write(Numbered(n++));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::filesystem::exists(path);
    };
    ASSERT_TRUE(write_until_back());
    const int moved = n;
    writer.Write(Numbered(n++));
    // Asked (as SIGHUP asks): the next line is in the new file at once.
    std::filesystem::rename(path, path + ".2");
    writer.Reopen();
    const int asked = n;
    writer.Write(Numbered(n++));
    EXPECT_TRUE(Has(WholeLines(ReadFile(path)), asked));
    // Removed: found as a move is (what went into the removed file is gone with it).
    std::filesystem::remove(path);
    ASSERT_TRUE(write_until_back());
    const int back = n;
    writer.Write(Numbered(n++));
    EXPECT_TRUE(Has(WholeLines(ReadFile(path)), back));

    std::vector<std::string> first = WholeLines(ReadFile(path + ".1")), second = WholeLines(ReadFile(path + ".2"));
    EXPECT_TRUE(Has(first, 0));
    EXPECT_TRUE(Has(second, moved));
    std::vector<std::string> all = first;
    all.insert(all.end(), second.begin(), second.end());
    for (int i = 0; i <= moved; ++i) EXPECT_TRUE(Has(all, i)) << i;
}

namespace {

// A disk that can be filled and freed: a small tmpfs of its own where this
// process may mount one, else the file-size limit (the kernel refuses the
// write past it the same way, taking part of it first).
class CSmallDisk {
public:
    explicit CSmallDisk(const std::string& folder) : m_folder(folder) {
        std::filesystem::create_directories(folder);
        m_mounted = ::mount("wexa-test", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~CSmallDisk() {
        Free();
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return m_mounted; }
    // Leaves no room past a few bytes of the file's last page or size.
    void Fill(const std::string& file) {
        if (m_mounted) {
            int fd = ::open((m_folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            std::string block(4096, 'f');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            while (::write(fd, block.data(), 1) > 0) {
            }
            ::close(fd);
            return;
        }
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit rl = m_old;
        rl.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(file) + 150);
        ::setrlimit(RLIMIT_FSIZE, &rl);
        m_limited = true;
    }
    void Free() {
        if (m_mounted) std::filesystem::remove(m_folder + "/filler");
        if (m_limited) ::setrlimit(RLIMIT_FSIZE, &m_old);
        m_limited = false;
    }

private:
    std::string m_folder;
    bool m_mounted = false;
    bool m_limited = false;
    rlimit m_old{};
};

}  // namespace

TEST(CoreLogFileWriter, AFullDiskCostsWholeLinesThatAreCountedOnceItWritesAgain) {
    coretest::TempDir dir;
    CSmallDisk disk(dir.Path() + "/disk");
    const std::string path = dir.Path() + "/disk/WexaFtpServer.log";
    plib::CLogFileWriter writer{TString(path)};
    writer.Write(MakeEntry(3, 3, "before"));
    disk.Fill(path);
    constexpr int kLines = 200;  // far more than the room left
    for (int i = 0; i < kLines; ++i) writer.Write(Numbered(i));
    disk.Free();
    writer.Write(MakeEntry(3, 3, "after"));
    writer.Write(MakeEntry(3, 3, "and after"));

    std::vector<std::string> lines = WholeLines(ReadFile(path));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[0].find(" : before"), std::string::npos);
    // The lines that went out are the first ones, each whole; then the count
    // of the others, then what came after.
    int written = 0;
    while (written < kLines && Has(lines, written)) ++written;
    EXPECT_LT(written, kLines);
    for (int i = written; i < kLines; ++i) EXPECT_FALSE(Has(lines, i)) << i;
    ASSERT_EQ(lines.size(), static_cast<size_t>(written) + 4);
    const std::string report = lines[lines.size() - 3];
    const std::string reason = disk.Mounted() ? "No space left on device" : "File too large";
    EXPECT_NE(report.find("[4   ERROR] : The log could not be written (" + reason + "): " +
                          std::to_string(kLines - written) + " lines were lost"),
              std::string::npos)
        << report;
    EXPECT_NE(lines[lines.size() - 2].find(" : after"), std::string::npos);
    EXPECT_NE(lines.back().find(" : and after"), std::string::npos);
}
