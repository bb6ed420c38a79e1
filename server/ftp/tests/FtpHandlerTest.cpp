// The handler contract, the file-system handler and the engine's pure helpers.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/ftp/FileSystemFtpHandler.h"
#include "server/ftp/FtpServer.h"
#include "server/ftp/FtpServerDetail.h"

using Ftp::ErrorCode;
using plib::TString;

namespace {

// Binary mode gives the bytes exactly as stored. A file that cannot be opened reads as an empty
// string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Cuts an existing file to nothing first, in place. The stream closes on return, so the handler
// then sees the whole content.
void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// A folder of its own for each instance, removed with everything in it when the instance goes
// away.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/wexaftp-fs-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

}  // namespace

// GetText(true) gives the message and falls back to the text of the code when there is none;
// GetText(false) gives the text of the code even when a message is there.
TEST(ErrorCodeTest, TrimsMessageAndNamesCodes) {
    ErrorCode e(u"  refused\r\n", ErrorCode::AccessDenied);
    EXPECT_EQ(e.Message, TString(u"refused"));
    EXPECT_EQ(e.GetText(true), TString(u"refused"));
    EXPECT_EQ(e.GetText(false), TString(u"Access denied"));

    // Success is not code 0 alone: 4 (a download has reached its end) and 6 count as well. The
    // values 11 and -2 have no text and are failures.
    struct Row {
        int32_t code;
        const char16_t* text;
        bool success;
    } rows[] = {{-1, u"Error", false},        {0, u"Complete", true},      {1, u"Path not found", false},
                {2, u"File not found", false}, {3, u"Access denied", false}, {4, u"Complete", true},
                {5, u"Cancelled", false},      {6, u"In progress", true},    {7, u"Connection lost", false},
                {8, u"Operation unsupported", false}, {9, u"Invalid file name", false},
                {10, u"Try again later", false},      {11, u"", false},
                {-2, u"", false}};
    for (const Row& r : rows) {
        ErrorCode c(r.code);
        EXPECT_EQ(c.GetText(true), TString(r.text)) << r.code;
        EXPECT_EQ(c.IsSuccess(), r.success) << r.code;
    }
}

// The override replaces the text only, trimmed like any message, and an empty one keeps the
// original text. The code comes from the source in both cases.
TEST(ErrorCodeTest, CopyWithOverride) {
    ErrorCode source(u"original", ErrorCode::FileNotFound);
    ErrorCode plain(source, TString());
    EXPECT_EQ(plain.Code, 2);
    EXPECT_EQ(plain.Message, TString(u"original"));
    ErrorCode overridden(source, u" other text\n");
    EXPECT_EQ(overridden.Code, 2);
    EXPECT_EQ(overridden.Message, TString(u"other text"));
}

TEST(SessionRecordTest, CopiesCarryNoResolvedListAndIdsAreUnique) {
    Ftp::CAuthenticationInfo a;
    a.ClientAddress = plib::CInetAddress(u"127.0.0.1", 21);
    // The source must really hold a resolved list, or the missing list in the copy below would
    // prove nothing.
    ASSERT_TRUE(a.ClientAddress.Resolve());
    a.UserName = u"user";
    Ftp::CAuthenticationInfo copy(a);
    EXPECT_EQ(copy.ClientAddress.GetHost(), TString(u"127.0.0.1"));
    EXPECT_EQ(copy.ClientAddress.GetPort(), 21);
    EXPECT_EQ(copy.ClientAddress.GetAddressList(), nullptr);
    EXPECT_EQ(copy.UserName, TString(u"user"));

    Ftp::CAuthenticationInfo target;
    // Same host as in a but another port, so the assignment changes the very address this list was
    // resolved for.
    target.ClientAddress = plib::CInetAddress(u"127.0.0.1", 990);
    ASSERT_TRUE(target.ClientAddress.Resolve());
    target = a;
    // A list resolved for the old address never stands for the new one.
    EXPECT_EQ(target.ClientAddress.GetAddressList(), nullptr);
    EXPECT_EQ(target.ClientAddress.GetPort(), 21);

    Ftp::CAuthenticationInfo b;
    EXPECT_NE(a.SessionId, b.SessionId);
    // Copying carries the SessionId over; the copy becomes a session of its own only with
    // RenewSessionId.
    uint64_t id = copy.SessionId;
    copy.RenewSessionId();
    EXPECT_NE(copy.SessionId, id);
    EXPECT_FALSE(b.LoggedIn);
}

// Ids taken at once on several processors, some threads moving between
// them: none repeats or is 0, none runs far ahead of how many were taken,
// and a thread that stays on one processor keeps to one lane for a run.
TEST(SessionRecordTest, IdsFromManyProcessorsAreUniqueDenseAndKeepTheirLane) {
    // hardware_concurrency may answer 0 when the count is unknown. At least 1 keeps the modulo in
    // pin defined.
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    constexpr int kThreads = 8;
    constexpr int kEach = 20000;
    std::vector<std::vector<uint64_t>> taken(kThreads);
    std::vector<int> laneChanges(kThreads, 0);
    std::vector<std::thread> threads;
    const auto started = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Of the eight threads, 3 and 7 move between processors; the other six stay where they
            // were pinned.
            const bool moves = t % 4 == 3;
            // Answers false when the system refuses the processor, for example because the process
            // is not allowed to run on it.
            auto pin = [&](unsigned cpu) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu % cpus, &set);
                return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
            };
            const bool pinned = pin(static_cast<unsigned>(t));
            // The constructor takes an id too, and it is not recorded. That leaves one id per
            // thread missing from the count, far less than the slack allowed below.
            Ftp::CAuthenticationInfo record;
            taken[t].reserve(kEach);
            for (int i = 0; i < kEach; ++i) {
                // Twenty moves per thread. With 4 processors, thread 3 at i = 999 goes to
                // processor 1002 % 4 = 2.
                if (moves && i % 1000 == 999) pin(static_cast<unsigned>(t + i));
                record.RenewSessionId();
                if (!taken[t].empty() && Ftp::CAuthenticationInfo::LaneOf(record.SessionId) !=
                                             Ftp::CAuthenticationInfo::LaneOf(taken[t].back()))
                    ++laneChanges[t];
                taken[t].push_back(record.SessionId);
            }
            // -1 takes the thread out of the lane check: one that moves, or could not be pinned,
            // changes lanes for reasons other than a used-up run. Each thread writes its own
            // elements only, so no lock is needed before the joins.
            if (!pinned || moves) laneChanges[t] = -1;
        });
    }
    for (std::thread& t : threads) t.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::vector<uint64_t> all;
    for (const auto& v : taken) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    EXPECT_NE(all.front(), 0u);
    // Sorting has put equal ids side by side, so comparing neighbours finds every repeat.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was handed out twice";
    // Unused ids are at most the unfinished runs (one per processor and
    // thread) and the runs given up for their age (one per processor every
    // 10 ms): a new run for every id would leave 63 of every 64 unused.
    const uint64_t run = Ftp::CAuthenticationInfo::kIdRun;
    // Runs are kept per lane slot, so processors beyond the 16 lanes share slots and leave no
    // further runs unfinished.
    const uint64_t processors = std::min<uint64_t>(cpus, Ftp::CAuthenticationInfo::kIdLanes);
    // With 4 processors and 35 ms this is 64 * (8 + 4) + 64 * 4 * (3 + 1) = 768 + 1024 = 1792 ids,
    // beside the 160000 recorded.
    const uint64_t slack = run * (kThreads + processors) + run * processors * (static_cast<uint64_t>(ms.count()) / 10 + 1);
    EXPECT_LT(all.back() - all.front(), all.size() + slack);
    for (int t = 0; t < kThreads; ++t) {
        if (laneChanges[t] < 0) continue;
        // A lane change at the end of each run (or of a run given up for its
        // age), never on every id.
        EXPECT_LT(laneChanges[t], kEach / 16) << "thread " << t;
    }
}

// The status list shows connections by id: ids taken a while apart keep
// the order they were taken in, on whichever processors they were taken.
TEST(SessionRecordTest, IdsTakenApartKeepTheirOrderAcrossProcessors) {
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    // Coming back to a processor is the hard case. If processor 0 began with id 64 and processor 1
    // then took 128, going on with the old run at step 2 would give 65, below the id before it.
    const unsigned order[] = {0, 1, 0, 2, 1, 3, 0, 0};
    uint64_t last = 0;
    for (unsigned step = 0; step < sizeof(order) / sizeof(order[0]); ++step) {
        uint64_t id = 0;
        // A new thread for each step, joined at once: the steps cannot overlap, and the affinity
        // of the test's own thread stays as it was.
        std::thread([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(order[step] % cpus, &set);
            pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
            Ftp::CAuthenticationInfo record;
            id = record.SessionId;
        }).join();
        EXPECT_GT(id, last) << "step " << step;
        last = id;
        // Longer than the 10 ms after which a run is given up, plus a tick of the coarse clock, so
        // the next step cannot go on with an old run.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

// Each test gets a new handler, a new session record and an empty folder. The record is never
// logged in: these calls hand the handler absolute paths of the file system directly.
class FileSystemHandlerTest : public ::testing::Test {
protected:
    Ftp::CFileSystemFtpHandler fs;
    Ftp::CAuthenticationInfo session;
    // Declared last, so destroyed first: the folder is removed while the handler may still hold a
    // file open, which Linux allows.
    TempDir dir;
    // P("") is the folder itself with a slash at its end.
    TString P(const std::string& rel) { return TString(dir.path + "/" + rel); }
};

// The greeting needs no login. Logging in with the empty user name of a fresh record is refused
// and leaves LoggedIn false, and a SITE command gets the general error -1.
TEST_F(FileSystemHandlerTest, WelcomeAndLogin) {
    EXPECT_EQ(fs.GetWelcomeMessage(session).GetText(true), TString(u"Welcome to the Wexa FTP server"));
    ErrorCode login = fs.Login(session);
    EXPECT_EQ(login.Code, ErrorCode::AccessDenied);
    EXPECT_EQ(login.GetText(true), TString(u"Access denied"));
    EXPECT_FALSE(session.LoggedIn);
    EXPECT_EQ(fs.OnSiteCommand(session, u"/", u"X", [](const TString&) { return true; }).Code, -1);
}

TEST_F(FileSystemHandlerTest, ListingSkipsDotEntries) {
    mkdir((dir.path + "/sub").c_str(), 0755);
    WriteAll(dir.path + "/f.bin", "12345");
    std::vector<WIN32_FIND_DATAW> entries;
    ASSERT_EQ(fs.ListFiles(session, P(""), entries).Code, 0);
    ASSERT_EQ(entries.size(), 2u);
    // A folder's entries come in no fixed order, so each is recognised by its name and not by its
    // place.
    for (const auto& e : entries) {
        TString name(e.cFileName);
        EXPECT_NE(name, TString(u"."));
        EXPECT_NE(name, TString(u".."));
        if (name == TString(u"f.bin")) {
            EXPECT_EQ(Ftp::FindDataSize(e), 5u);
            EXPECT_FALSE(e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        } else {
            EXPECT_EQ(name, TString(u"sub"));
            EXPECT_TRUE(e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        }
    }
    std::vector<WIN32_FIND_DATAW> withParent;
    // The last argument adds one entry to the two real ones, which makes three.
    ASSERT_EQ(fs.ListDirectory(session, P(""), withParent, true).Code, 0);
    EXPECT_EQ(withParent.size(), 3u);

    std::vector<WIN32_FIND_DATAW> none;
    ErrorCode missing = fs.ListFiles(session, P("missing/"), none);
    // A missing folder is reported as a path, not as a file, and adds no entry to the vector.
    EXPECT_EQ(missing.Code, ErrorCode::PathNotFound);
    EXPECT_TRUE(none.empty());

    std::vector<WIN32_FIND_DATAW> drives;
    // The empty path stands above the root: its listing is the single folder "/", the way a list
    // of drives would look.
    ASSERT_EQ(fs.ListFiles(session, TString(), drives).Code, 0);
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(TString(drives[0].cFileName), TString(u"/"));
    EXPECT_EQ(drives[0].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(FileSystemHandlerTest, DownloadChunksAndEnd) {
    WriteAll(dir.path + "/d.bin", "abcdef");
    Ftp::ByteVector buf;
    // A count of 0 opens the file without reading, so it succeeds with an empty buffer.
    EXPECT_EQ(fs.OnDownloadFile(session, P("d.bin"), 0, 0, buf).Code, 0);
    EXPECT_TRUE(buf.empty());
    // Bytes 2, 3 and 4 of "abcdef".
    EXPECT_EQ(fs.OnDownloadFile(session, P("d.bin"), 2, 3, buf).Code, 0);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "cde");
    // Offset 6 is the size of the file, so nothing is left. The buffer still held "cde" and must
    // come back empty, or a caller could send the old block again.
    EXPECT_EQ(fs.OnDownloadFile(session, P("d.bin"), 6, 3, buf).Code, ErrorCode::EndOfFile);
    EXPECT_TRUE(buf.empty());
    // An opening call does not look at the end: an offset far past it still succeeds, and only a
    // call that asks for bytes reports EndOfFile.
    EXPECT_EQ(fs.OnDownloadFile(session, P("d.bin"), 100, 0, buf).Code, 0);
    // The code tells which part is missing: the file in a folder that exists, or the folder
    // itself.
    EXPECT_EQ(fs.OnDownloadFile(session, P("nope.bin"), 0, 10, buf).Code, ErrorCode::FileNotFound);
    EXPECT_EQ(fs.OnDownloadFile(session, P("nodir/nope.bin"), 0, 10, buf).Code, ErrorCode::PathNotFound);
    // Root passes over permission bits, so a file of mode 0 would open and the refusal could not
    // be seen.
    if (geteuid() != 0) {
        WriteAll(dir.path + "/locked.bin", "x");
        chmod((dir.path + "/locked.bin").c_str(), 0);
        EXPECT_EQ(fs.OnDownloadFile(session, P("locked.bin"), 0, 10, buf).Code, ErrorCode::AccessDenied);
    }
}

TEST_F(FileSystemHandlerTest, CallsInTurnReachTheirOwnFiles) {
    // Names alike in length, prefix, case or only past the ASCII range, and
    // a folder: each call in turn answers for the file it names.
    mkdir((dir.path + "/sub").c_str(), 0755);
    struct Case {
        std::string rel;
        std::string data;
    };
    // The two accented names differ only in the last byte of one UTF-8 character (A9 against A8).
    // "sub" is the folder and has no data.
    const std::vector<Case> cases = {
        {"a.bin", "first"},          {"b.bin", "second!"},       {"a.bin2", "third file"},
        {"A.bin", "4"},              {"sub/a.bin", "in a folder"}, {"caf\xC3\xA9.txt", "utf-8 name"},
        {"caf\xC3\xA8.txt", "other"}, {"sub", ""},
    };
    for (const Case& c : cases)
        if (c.rel != "sub") WriteAll(dir.path + "/" + c.rel, c.data);
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < cases.size(); ++i) {
            // The second round runs backwards, so each pair of neighbouring names is asked for in
            // both orders.
            const Case& c = cases[round == 0 ? i : cases.size() - 1 - i];
            const TString path = P(c.rel);
            const bool folder = c.rel == "sub";
            WIN32_FIND_DATAW info;
            ASSERT_EQ(fs.GetFileInfo(session, path, info).Code, ErrorCode::Complete) << c.rel;
            // A folder is named by its path, a file by its last part.
            const std::string name = plib::TString(info.cFileName).ToNarrow();
            // For a name without a slash, rfind gives npos and npos + 1 wraps to 0, which keeps
            // the whole name. "sub/a.bin" is cut after position 3 to "a.bin".
            EXPECT_EQ(name, folder ? dir.path + "/" + c.rel : c.rel.substr(c.rel.rfind('/') + 1)) << c.rel;
            EXPECT_EQ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, folder) << c.rel;
            if (folder) continue;
            EXPECT_EQ(Ftp::FindDataSize(info), c.data.size()) << c.rel;
            Ftp::ByteVector buf;
            ASSERT_EQ(fs.OnDownloadFile(session, path, 0, 0, buf).Code, ErrorCode::Complete) << c.rel;
            // 100 is more than any of these files holds. The short block still answers Complete;
            // the end is not reported together with data.
            ASSERT_EQ(fs.OnDownloadFile(session, path, 0, 100, buf).Code, ErrorCode::Complete) << c.rel;
            EXPECT_EQ(std::string(buf.begin(), buf.end()), c.data) << c.rel;
            // A missing file beside it is missing, whatever came before.
            EXPECT_EQ(fs.GetFileInfo(session, P(c.rel + "x"), info).Code, ErrorCode::FileNotFound) << c.rel;
        }
    }
}

TEST_F(FileSystemHandlerTest, TheOpenFileIsKnownByItsWholePath) {
    // Names that share a prefix, differ in case or length, or only past the
    // ASCII range: only the very file that is open counts as held.
    const std::vector<std::string> names = {"a.bin", "a.bin2", "a.bi", "A.bin", "caf\xC3\xA9.txt", "caf\xC3\xA8.txt",
                                            "baf\xC3\xA9.txt", "caf"};
    for (const std::string& n : names) WriteAll(dir.path + "/" + n, "x");
    Ftp::CAuthenticationInfo other;
    for (const std::string& opened : {std::string("a.bin"), std::string("caf\xC3\xA9.txt")}) {
        Ftp::ByteVector buf;
        // The opening call is enough for the session to hold the file; no block has to be read.
        ASSERT_EQ(fs.OnDownloadFile(session, P(opened), 0, 0, buf).Code, ErrorCode::Complete) << opened;
        // In the second pass a.bin must no longer count as held: opening another file for the
        // session takes the place of the first.
        for (const std::string& n : names)
            EXPECT_EQ(fs.HoldsOpenFile(session, P(n), false), n == opened) << opened << " / " << n;
        // The answer depends on the last argument, on the session and on the path: another session
        // does not hold this one's file, and an empty path matches nothing.
        EXPECT_FALSE(fs.HoldsOpenFile(session, P(opened), true)) << opened;
        EXPECT_FALSE(fs.HoldsOpenFile(other, P(opened), false)) << opened;
        EXPECT_FALSE(fs.HoldsOpenFile(session, TString(), false)) << opened;
    }
}

TEST_F(FileSystemHandlerTest, LentRangesFollowTheFileTheOpeningCallOpened) {
    // The opening call (count 0) opens and measures the file; the first block
    // lends that descriptor, later blocks measure again, so a file that grows
    // while it is sent is sent whole.
    std::string file = dir.path + "/r.bin";
    WriteAll(file, "abcd");
    Ftp::ByteVector none;
    Ftp::CFileRange range;
    ASSERT_EQ(fs.OnDownloadFile(session, P("r.bin"), 0, 0, none).Code, 0);
    // 100 bytes are asked for, but Length is cut to the 4 the file has, so a front end must send
    // Length and not its own count.
    ASSERT_EQ(fs.OnDownloadFileRange(session, P("r.bin"), 0, 100, range).Code, 0);
    EXPECT_EQ(range.Length, 4u);
    {
        std::ofstream grow(file, std::ios::app | std::ios::binary);
        grow << "efg";
    }
    // The file has 7 bytes by now, so 7 - 4 = 3 are left from offset 4.
    ASSERT_EQ(fs.OnDownloadFileRange(session, P("r.bin"), 4, 100, range).Code, 0);
    EXPECT_EQ(range.Offset, 4);
    EXPECT_EQ(range.Length, 3u);
    char tail[3];
    // pread takes its offset as an argument and leaves the position of the lent descriptor alone.
    // The test does not close it, as it stays the handler's.
    ASSERT_EQ(pread(range.Fd, tail, 3, 4), 3);
    EXPECT_EQ(std::string(tail, 3), "efg");
    // Offset 7 is the size after growing; the end is judged by that and not by the 4 bytes first
    // measured.
    EXPECT_EQ(fs.OnDownloadFileRange(session, P("r.bin"), 7, 100, range).Code, ErrorCode::EndOfFile);

    // A new transfer's opening call opens the path anew: a file that took
    // the name since is the one sent, at its own size.
    WriteAll(dir.path + "/r2.bin", "0123456789");
    // rename puts another file under the same name, while a descriptor opened earlier still refers
    // to the old one. A length of 10 below shows that the new file was opened.
    ASSERT_EQ(rename((dir.path + "/r2.bin").c_str(), file.c_str()), 0);
    Ftp::CAuthenticationInfo next = session;
    next.RenewSessionId();
    ASSERT_EQ(fs.OnDownloadFile(next, P("r.bin"), 0, 0, none).Code, 0);
    ASSERT_EQ(fs.OnDownloadFileRange(next, P("r.bin"), 0, 100, range).Code, 0);
    EXPECT_EQ(range.Length, 10u);
    // A block call that comes without an opening call opens the file itself.
    Ftp::CAuthenticationInfo third = session;
    third.RenewSessionId();
    // The file has 10 bytes, so here it is the count that limits Length to 4.
    ASSERT_EQ(fs.OnDownloadFileRange(third, P("r.bin"), 0, 4, range).Code, 0);
    EXPECT_EQ(range.Length, 4u);
    fs.OnClientDisconnected(third);
}

TEST_F(FileSystemHandlerTest, AFirstBlockLendsWhatTheFileHoldsWhenItIsSent) {
    // Between the opening call and the first block (the data connection is
    // made meanwhile) the file may grow: what the open measured then says
    // nothing of the end, so no block ends the download on its strength.
    struct Case {
        const char* name;
        const char* atOpening;
        const char* grown;
        int64_t offset;  // of the first block (a REST)
        const char* lent;
    } cases[] = {
        {"empty when opened", "", "abcdef", 0, "abcdef"},
        {"a restart past the end the open measured", "abcd", "efghij", 6, "ghij"},
        {"a restart at the end the open measured", "abcd", "ef", 4, "ef"},
    };
    std::string file = dir.path + "/g.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also cuts the file back from the size the case before left it at.
        WriteAll(file, c.atOpening);
        // Each case runs as a transfer with an id of its own, so a file opened for one case does
        // not serve the next.
        Ftp::CAuthenticationInfo transfer = session;
        transfer.RenewSessionId();
        Ftp::ByteVector none;
        ASSERT_EQ(fs.OnDownloadFile(transfer, P("g.bin"), 0, 0, none).Code, 0);
        {
            std::ofstream grow(file, std::ios::app | std::ios::binary);
            grow << c.grown;
        }
        Ftp::CFileRange range;
        // In the second case the open saw 4 bytes and the file has 10 when sent. Offset 6 lies
        // past the first size, yet 10 - 6 = 4 bytes are lent: "ghij".
        ASSERT_EQ(fs.OnDownloadFileRange(transfer, P("g.bin"), c.offset, 100, range).Code, 0);
        std::string lent(range.Length, '\0');
        // The buffer has exactly Length bytes, so a range that promised more than the file holds
        // would show as a short read.
        ASSERT_EQ(pread(range.Fd, lent.data(), lent.size(), range.Offset), static_cast<ssize_t>(lent.size()));
        EXPECT_EQ(range.Offset, c.offset);
        EXPECT_EQ(lent, c.lent);
        fs.OnClientDisconnected(transfer);
    }
}

TEST_F(FileSystemHandlerTest, UploadCreationRules) {
    std::string file = dir.path + "/u.bin";
    Ftp::ByteVector none, data{'n', 'e', 'w'};
    // Offset -1 with no data is the opening form: it creates a missing file and writes nothing.
    EXPECT_EQ(fs.OnUploadFile(session, P("u.bin"), -1, none, -1).Code, 0);
    EXPECT_EQ(ReadAll(file), "");
    WriteAll(file, "existing content");
    // The same call on an existing file must leave its content alone, as it comes before any data
    // of the upload has arrived.
    EXPECT_EQ(fs.OnUploadFile(session, P("u.bin"), -1, none, -1).Code, 0);
    EXPECT_EQ(ReadAll(file), "existing content");
    // This first block replaces the old content: the 16 bytes are gone and 3 remain, with no tail
    // of the old text behind them.
    EXPECT_EQ(fs.OnUploadFile(session, P("u.bin"), 0, data, 0).Code, 0);
    EXPECT_EQ(ReadAll(file), "new");
    // Writing past the end keeps what is there and fills the gap with zeros: 3 bytes, 2 zeros and
    // 3 more make 8. The expected string needs its explicit length, as it would otherwise end at
    // the first NUL.
    EXPECT_EQ(fs.OnUploadFile(session, P("u.bin"), 5, data, 0).Code, 0);
    EXPECT_EQ(ReadAll(file), std::string("new\0\0new", 8));
    // An upload creates the file but not the folders on the way to it.
    EXPECT_EQ(fs.OnUploadFile(session, P("nodir/u.bin"), 0, data, 0).Code, ErrorCode::PathNotFound);
}

TEST_F(FileSystemHandlerTest, FileInfo) {
    WriteAll(dir.path + "/i.bin", "1234567");
    WIN32_FIND_DATAW info;
    ASSERT_EQ(fs.GetFileInfo(session, P("i.bin"), info).Code, 0);
    EXPECT_EQ(TString(info.cFileName), TString(u"i.bin"));
    EXPECT_EQ(Ftp::FindDataSize(info), 7u);
    // A FILETIME counts 100 ns steps since 1601, so its high half is above 0 for any present date;
    // 0 would mean the time was not filled in.
    EXPECT_NE(info.ftLastWriteTime.dwHighDateTime, 0u);
    ASSERT_EQ(fs.GetFileInfo(session, P(""), info).Code, 0);
    // A folder carries the path as it was asked for, with the slash at the end, where a file
    // carries its last part only.
    EXPECT_EQ(TString(info.cFileName), P(""));
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(Ftp::FindDataSize(info), 0u);
    // The empty path is described as a folder without a name, which fits its listing of "/" above.
    ASSERT_EQ(fs.GetFileInfo(session, TString(), info).Code, 0);
    EXPECT_EQ(info.cFileName[0], 0);
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(fs.GetFileInfo(session, P("none"), info).Code, ErrorCode::FileNotFound);
}

TEST_F(FileSystemHandlerTest, FolderOperationsAndRenames) {
    EXPECT_EQ(fs.OnCreateDirectory(session, P("new/")).Code, 0);
    ErrorCode again = fs.OnCreateDirectory(session, P("new/"));
    // A folder that exists already gets the general code -1, so the message is what tells the user
    // the reason.
    EXPECT_EQ(again.Code, -1);
    EXPECT_FALSE(again.Message.IsEmpty());
    WriteAll(dir.path + "/a", "A");
    WriteAll(dir.path + "/b", "B");
    // The POSIX rename would replace b without a word. The handler refuses, and both files must
    // keep their content.
    ErrorCode clash = fs.OnRenameFile(session, P("a"), P("b"));
    EXPECT_EQ(clash.Code, -1);
    EXPECT_EQ(ReadAll(dir.path + "/b"), "B");
    EXPECT_EQ(ReadAll(dir.path + "/a"), "A");
    // A rename may also move the file into another folder.
    EXPECT_EQ(fs.OnRenameFile(session, P("a"), P("new/a")).Code, 0);
    EXPECT_EQ(ReadAll(dir.path + "/new/a"), "A");
    EXPECT_NE(fs.OnRemoveDirectory(session, P("new/")).Code, 0);  // not empty
    EXPECT_EQ(fs.OnDeleteFile(session, P("new/a")).Code, 0);
    EXPECT_EQ(fs.OnDeleteFile(session, P("new/a")).Code, ErrorCode::FileNotFound);
    // Deleting as a file does not work on a folder, even an empty one; it is still there for the
    // call that removes it properly.
    EXPECT_EQ(fs.OnDeleteFile(session, P("new")).Code, ErrorCode::AccessDenied);
    EXPECT_EQ(fs.OnRemoveDirectory(session, P("new/")).Code, 0);
}

TEST(FtpPathTest, CanonicalPaths) {
    // Backslashes count as separators, a relative path gets a leading slash, and empty and "."
    // parts drop out. ".." takes back one part but stops at the root, so "/../../x" is "/x". A
    // slash at the end is kept, as in "/a/b/".
    struct Row {
        const char16_t* in;
        const char16_t* out;
    } rows[] = {{u"/", u"/"},           {u"//", u"/"},           {u"/a/b/../c", u"/a/c"},
                {u"/a/./b/", u"/a/b/"}, {u"/../../x", u"/x"},      {u"a\\b\\..\\c", u"/a/c"},
                {u"/a//b", u"/a/b"},    {u"/a/b/..", u"/a"},       {u"/..", u"/"}};
    for (const Row& r : rows)
        EXPECT_EQ(Ftp::CFtpServerLoopClientHandler::CanonicalPath(r.in), TString(r.out)) << TString(r.in);
}

TEST(FtpTextTest, ControlCharactersAndNarrowFormsAroundTheBlockSteps) {
    // One unit at each place of texts around the eight-unit steps: a
    // control character (or DEL) is seen wherever it is, and the narrow form
    // is the UTF-8 one, appended to what was there.
    for (size_t length = 1; length <= 25; ++length) {
        std::u16string base(length, u'x');
        // The values run from 32 to 126. As 7 and 95 share no factor, no character repeats within
        // these lengths.
        for (size_t i = 0; i < length; ++i) base[i] = static_cast<char16_t>(u' ' + (i * 7) % 95);  // printable ASCII
        EXPECT_FALSE(Ftp::detail::NeedsEscape(base)) << length;
        for (size_t at = 0; at < length; ++at) {
            // 1F is the last control character below the space and 7F is DEL, the one above the
            // printable range.
            for (char16_t unit : {u'\0', u'\x01', u'\n', u'\x1f', u'\x7f'}) {
                std::u16string changed = base;
                changed[at] = unit;
                EXPECT_TRUE(Ftp::detail::NeedsEscape(changed)) << length << " " << at << " " << int(unit);
            }
            // The neighbours of those limits and units above 7F must pass. A test by low byte
            // alone would take U+2028 or U+FFE0 wrongly.
            for (char16_t unit : {u' ', u'~', u'\x80', u'\xe9', u'\x2028', u'\xffe0'}) {
                std::u16string changed = base;
                changed[at] = unit;
                EXPECT_FALSE(Ftp::detail::NeedsEscape(changed)) << length << " " << at << " " << int(unit);
                // Starts with text in it, so overwriting instead of appending would be noticed.
                std::string narrow = "226 ";
                Ftp::detail::AppendNarrow(narrow, changed);
                EXPECT_EQ(narrow, "226 " + TString(changed).ToNarrow()) << length << " " << at;
            }
        }
    }
}

TEST(FtpLineEndTest, TranslationCarriesStateAcrossBlocks) {
    using H = Ftp::CFtpServerLoopClientHandler;
    // One state serves all blocks of a call. It remembers whether the last byte was a CR, so an LF
    // at the start of the next block does not get a second one.
    auto down = [](std::vector<std::string> blocks) {
        H::LineEndState st;
        std::string all;
        for (const std::string& b : blocks) {
            std::vector<uint8_t> out;
            H::TranslateToNetwork(reinterpret_cast<const uint8_t*>(b.data()), b.size(), out, st);
            all.append(out.begin(), out.end());
        }
        return all;
    };
    // A CR at the end of a block can be judged only by the byte that follows, so it is held back.
    // The last argument marks the final block, after which nothing can follow and the CR must be
    // put out.
    auto up = [](std::vector<std::string> blocks) {
        H::LineEndState st;
        std::string all;
        for (size_t i = 0; i < blocks.size(); ++i) {
            std::vector<uint8_t> out;
            H::TranslateFromNetwork(reinterpret_cast<const uint8_t*>(blocks[i].data()), blocks[i].size(), out, st,
                                    i + 1 == blocks.size());
            all.append(out.begin(), out.end());
        }
        return all;
    };
    EXPECT_EQ(down({"a\nb\r\nc"}), "a\r\nb\r\nc");
    // A fresh state counts as no CR before, so an LF as the very first byte gets one.
    EXPECT_EQ(down({"\nx"}), "\r\nx");
    EXPECT_EQ(down({"a\r", "\nb"}), "a\r\nb");  // CR LF split across blocks
    EXPECT_EQ(up({"a\r\nb"}), "a\nb");
    EXPECT_EQ(up({"a\r", "\nb"}), "a\nb");
    // The held CR turns out to stand alone and is put out before the b.
    EXPECT_EQ(up({"a\r", "b"}), "a\rb");
    // The last block is empty, yet it has to be translated: it is what releases the held CR.
    EXPECT_EQ(up({"a\r", ""}), "a\r");
    // Only the CR directly before the LF belongs to the line end; the one before it is data and
    // stays.
    EXPECT_EQ(up({"x\r\r\ny"}), "x\r\ny");
}

TEST(FtpServerTest, DataPortRangeIsValidatedAndHandlerStartsEmpty) {
    // Port 0 lets the system pick a free port, so the test cannot clash with a server that is
    // running.
    Ftp::CFtpServer server(plib::CInetAddress(u"127.0.0.1", 0), u"Range test");
    ASSERT_TRUE(server.IsListening());
    EXPECT_NE(server.GetListenPort(), 0);
    EXPECT_EQ(server.GetServerHandler(), nullptr);
    // The end is exclusive: 5000 to 5000 is empty and refused, and 65536 is allowed because the
    // last port is then 65535. A start of 0 and an end of 70000 are out of range.
    struct Row {
        int start, end;
        bool ok;
    } rows[] = {{5000, 5000, false}, {6000, 5000, false}, {0, 10, false},
                {60000, 70000, false}, {40000, 40010, true}, {1, 65536, true},
                {Ftp::CFtpServer::kDefaultDataPortStart, Ftp::CFtpServer::kDefaultDataPortEnd, true}};
    const auto platform = Ftp::CFtpServer::PlatformDataPortRange();
    for (const Row& r : rows) {
        // A new server for each row, so a refused range is compared with the starting values and
        // not with those of the row before.
        Ftp::CFtpServer probe(plib::CInetAddress(u"127.0.0.1", 0), u"probe");
        EXPECT_EQ(probe.SetDataPortRange(r.start, r.end), r.ok) << r.start << "-" << r.end;
        // The default pair is accepted but stands for the platform's range, so it reads back as
        // that and not as the two constants.
        const bool platformOnes = !r.ok || r.start == Ftp::CFtpServer::kDefaultDataPortStart;
        EXPECT_EQ(probe.GetDataPortStart(), platformOnes ? platform.first : r.start);
        EXPECT_EQ(probe.GetDataPortEnd(), platformOnes ? platform.second : r.end);
        // What the administration interface reports for such a range.
        EXPECT_EQ(Ftp::CFtpServer::EffectiveDataPortRange(r.start, r.end),
                  std::make_pair(probe.GetDataPortStart(), probe.GetDataPortEnd()));
    }
}

// Passive ports inside the ephemeral range race outgoing connections for
// the same ports: the unconfigured default keeps out of it.
TEST(FtpServerTest, DefaultDataPortsLieOutsideTheEphemeralRange) {
    int low = 0, high = 0;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        EXPECT_EQ(std::fscanf(f, "%d %d", &low, &high), 2);
        std::fclose(f);
    }
    // The kernel's range has to be known; with both limits still 0 the comparison below would pass
    // for any port.
    ASSERT_GT(low, 0);
    Ftp::CFtpServer server(plib::CInetAddress(u"127.0.0.1", 0), u"Default ports");
    ASSERT_TRUE(server.SetDataPortRange(Ftp::CFtpServer::kDefaultDataPortStart, Ftp::CFtpServer::kDefaultDataPortEnd));
    // The end is exclusive, so the last port in use is one below it.
    for (int port : {server.GetDataPortStart(), server.GetDataPortEnd() - 1})
        EXPECT_TRUE(port < low || port > high) << port << " in " << low << "-" << high;
    EXPECT_EQ(server.GetDataPortEnd() - server.GetDataPortStart(), 2048);

    const std::string file = ::testing::TempDir() + "/port_range";
    // The 2048 ports go just below the range when they fit: 32768 - 2048 = 30720. Below 2000 there
    // is no room, so they follow 40000. With 1024 to 65535 neither side has room and they start at
    // 32768. Unreadable text gives the same result as 32768 to 60999.
    struct Row {
        const char* text;
        int start, end;
    } rows[] = {{"32768\t60999\n", 30720, 32768}, {"2000 40000", 40001, 42049}, {"1024 65535", 32768, 34816},
                {"nonsense", 30720, 32768}};
    for (const Row& r : rows) {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(r.text, f);
        std::fclose(f);
        // The file to read is an argument, so each range can be tried without touching the
        // kernel's setting.
        EXPECT_EQ(Ftp::CFtpServer::PlatformDataPortRange(file.c_str()), std::make_pair(r.start, r.end)) << r.text;
    }
    std::remove(file.c_str());
}
