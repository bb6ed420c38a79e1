/*
 * Checks wrappers that offer Windows file, folder and event calls on a POSIX system. Each wrapper
 * does its work in the constructor and returns results through reference arguments, which is why
 * many tests create a temporary and drop it at once. The template argument selects the error
 * style: with 0 the object records the function name and Windows error number for later queries,
 * with 1 it throws an exception holding the same data. File tests work in a temporary folder of
 * their own, and several event tests share a handle between wrappers or threads.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "runtime/WWLibDir.h"
#include "runtime/WWLibEvent.h"
#include "runtime/WWLibFile.h"
#include "runtime/WWLibPath.h"

using namespace WWLib;

namespace {

class RuntimeTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be a writable array, as mkdtemp puts the final name in place of the X characters.
        char tmpl[] = "/tmp/wwlibXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    ucs2string W(const std::string& rel) const { return ucs2string(utf8string(dir_ + "/" + rel)); }
    void Write(const std::string& rel, const std::string& text) const {
        // The stream is a temporary, closed at the end of the statement, so the content is in the
        // file before the next call looks at it.
        std::ofstream(dir_ + "/" + rel, std::ios::binary) << text;
    }
    std::string dir_;
};

// Recorded Windows error numbers of the recording forms.
TEST_F(RuntimeTempDir, RecordedErrorNumbers) {
    Write("exists.txt", "x");
    mkdir((dir_ + "/sub").c_str(), 0755);

    struct Case {
        const char* what;
        DWORD code;
        const char16_t* function;
        // Builds the wrapper only when the loop calls it, so a failure falls under the right trace
        // text. The common base class lets one table hold wrappers of different types.
        std::function<std::unique_ptr<CWinApiBase<0>>()> run;
    };
    // An arbitrary start value that failing calls must leave alone.
    DWORD attrs = 77;
    // Pairs of similar failures must stay distinct: a missing last name is 2, a missing folder on
    // the way is 3. An existing target gives 80 when opening or copying a file, but 183 when
    // creating a folder or moving. The name recorded for OpenEventW has no parentheses, unlike the
    // others.
    std::vector<Case> cases = {
        {"open missing file", 2, u"CreateFileW()",
         [&] { return std::make_unique<CFileOpen<0>>(W("none.txt"), GENERIC_READ, OPEN_EXISTING, 0, 0); }},
        {"open in missing folder", 3, u"CreateFileW()",
         [&] { return std::make_unique<CFileOpen<0>>(W("nodir/a.txt"), GENERIC_READ, OPEN_EXISTING, 0, 0); }},
        {"ansi name, missing file", 2, u"CreateFileW()",
         [&] {
             return std::make_unique<CFileOpen<0>>(dbcsstring(65001, dir_ + "/none.txt"), GENERIC_READ,
                                                   OPEN_EXISTING, 0, 0);
         }},
        {"create new over existing", 80, u"CreateFileW()",
         [&] { return std::make_unique<CFileOpen<0>>(W("exists.txt"), GENERIC_WRITE, CREATE_NEW, 0, 0); }},
        {"copy onto existing", 80, u"CopyFileW()",
         [&] { return std::make_unique<CFileCopy<0>>(W("exists.txt"), W("exists.txt"), true); }},
        {"delete missing", 2, u"DeleteFileW()", [&] { return std::make_unique<CFileRemove<0>>(W("none.txt")); }},
        {"create existing folder", 183, u"CreateDirectoryW()",
         [&] { return std::make_unique<CDirCreate<0>>(W("sub")); }},
        {"attributes of missing", 2, u"GetFileAttributesW()",
         [&] { return std::make_unique<CPathGetAttrs<0>>(W("none"), attrs); }},
        {"attributes in missing folder", 3, u"GetFileAttributesW()",
         [&] { return std::make_unique<CPathGetAttrs<0>>(W("nodir/x"), attrs); }},
        {"move onto existing", 183, u"MoveFileW()",
         [&] { return std::make_unique<CPathMove<0>>(W("sub"), W("exists.txt")); }},
        {"list no match", 2, u"FindFirstFileW()",
         [&] {
             std::vector<ucs2string> names;
             return std::make_unique<CDirList<0>>(W("sub/*.zzz"), names);
         }},
        {"list missing folder", 3, u"FindFirstFileW()",
         [&] {
             std::vector<ucs2string> names;
             return std::make_unique<CDirList<0>>(W("nodir/*"), names);
         }},
        {"open event nobody made", 2, u"OpenEventW",
         [&] { return std::make_unique<CEventOpen<0>>(ucs2string(u"no-such-event")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = c.run();
        EXPECT_FALSE(w->Succeeded());
        EXPECT_EQ(w->GetErrorCode(), c.code);
        EXPECT_EQ(w->GetFunctionName(), ucs2string(c.function));
    }
    EXPECT_EQ(attrs, 77u);  // outputs untouched on failure
}

TEST_F(RuntimeTempDir, FailureAndSuccessTexts) {
    CFileOpen<0> f(W("none.txt"), GENERIC_READ, OPEN_EXISTING, 0, 0);
    EXPECT_EQ(f.GetStatusText(),
              ucs2string(u"CreateFileW() failed: Windows error: 2: No such file or directory."));
    CDirCreate<0> ok(W("fresh"));
    EXPECT_TRUE(ok.Succeeded());
    // Success records no function name, which is why the status text below begins with a space.
    EXPECT_TRUE(ok.GetFunctionName().empty());
    EXPECT_EQ(ok.GetStatusText(), ucs2string(u" succeeded."));

    try {
        // Throws from the constructor, so the object never comes to exist and the details have to
        // be read from the exception.
        CFileOpen<1> thrown(W("none.txt"), GENERIC_READ, OPEN_EXISTING, 0, 0);
        FAIL() << "no exception";
    } catch (const FileException& e) {
        EXPECT_EQ(e.GetErrorCode(), 2u);
        EXPECT_EQ(e.GetFunctionName(), ucs2string(u"CreateFileW()"));
        EXPECT_EQ(e.GetErrorText(), ucs2string(u"No such file or directory."));
        // what() is the UTF-8 form of the very text the recording wrapper gives for the same
        // failure.
        EXPECT_STREQ(e.what(), f.GetStatusText().ToUtf8().c_str());
    }
}

// A wrapper class whose error source and error text are empty.
class NoSource : public CWinApiBase<0> {
public:
    // The number lies above 2147483647, so printing it as a signed value would show a negative
    // number.
    NoSource() { this->template Record<EventException>(u"Thing()", 4000000000u); }
    ucs2string GetErrorSource() const override { return ucs2string(); }
    ucs2string GetErrorText() const override { return ucs2string(); }
};

TEST(RuntimeWrapperBase, TextWithoutSourceAndLargeCode) {
    // An empty source turns "Windows error" into "error code", and an empty error text leaves out
    // the second colon and what would follow it.
    EXPECT_EQ(NoSource().GetFailureText(), ucs2string(u"Thing() failed: error code: 4000000000."));
}

// POSIX rename() silently replaces an existing file, whereas MoveFileW refuses. The test reads the
// target afterwards, because the right error number alone would not prove that its content
// survived.
TEST_F(RuntimeTempDir, MoveNeverReplacesTarget) {
    Write("a.txt", "AAA");
    Write("b.txt", "BBB");
    try {
        CPathMove<1> move(W("a.txt"), W("b.txt"));
        FAIL() << "the move replaced the target";
    } catch (const PathException& e) {
        EXPECT_EQ(e.GetErrorCode(), 183u);
        EXPECT_EQ(e.GetFunctionName(), ucs2string(u"MoveFileW()"));
    }
    std::ifstream in(dir_ + "/b.txt");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "BBB");
    CPathMove<0> fresh(W("a.txt"), W("c.txt"));
    EXPECT_TRUE(fresh.Succeeded());
    // A move to a free name must also remove the old one; access() returns -1 once it is gone.
    EXPECT_EQ(access((dir_ + "/a.txt").c_str(), F_OK), -1);
}

TEST_F(RuntimeTempDir, ReadWriteAndPointer) {
    std::string forty(40, 'x');
    Write("f.bin", forty);
    CFileOpen<0> f(W("f.bin"), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0, 0);
    ASSERT_TRUE(f.Succeeded());
    char buf[100];
    // Serves both ways: the room in the buffer going in, 100, and the bytes actually read coming
    // out, 40.
    DWORD count = sizeof(buf);
    CFileRead<0> r(f, buf, count, 0, FILE_BEGIN, false);
    EXPECT_TRUE(r.Succeeded());
    EXPECT_EQ(count, 40u);
    uint64_t pos = 99;
    CFileGetPtr<0>(f.GetHandle(), pos);
    EXPECT_EQ(pos, 0u);  // advance false: back where it began

    // The size of the vector is the most that may be read; afterwards it is cut to the 40 bytes
    // received.
    datavect<unsigned char> v(1000);
    CFileRead<1>(f.GetHandle(), v, 0, FILE_BEGIN, true);
    EXPECT_EQ(v.size(), 40u);
    CFileGetPtr<0>(f.GetHandle(), pos);
    EXPECT_EQ(pos, 40u);
    datavect<unsigned char> atEnd(10);
    // The pointer stands at 40, the end of the file, after the advancing read above. Reading there
    // is no error; it just yields an empty vector.
    CFileRead<0>(f.GetHandle(), atEnd);
    EXPECT_EQ(atEnd.size(), 0u);

    const char more[] = "tail";
    // Written at the current pointer, so the file grows from 40 to 44. The count of 4 leaves out
    // the terminating zero.
    CFileWrite<1>(f.GetHandle(), more, 4);
    uint64_t size = 0;
    CFileGetSize<0>(W("f.bin"), size);
    EXPECT_EQ(size, 44u);
    // The end of file is set wherever the pointer stands, so this move decides the new length of
    // 10.
    CFileSetPtr<0>(f.GetHandle(), 10);
    CFileSetEof<0>(f.GetHandle());
    CFileGetSize<0>(f, size);
    EXPECT_EQ(size, 10u);
}

TEST_F(RuntimeTempDir, TimesStayUtcFiletimes) {
    Write("t.txt", "t");
    SYSTEMTIME noon{};
    noon.wYear = 2020, noon.wMonth = 6, noon.wDay = 1, noon.wHour = 12;
    SYSTEMTIME bad = noon;
    bad.wMonth = 13;
    // Month 13 cannot be converted, so the recorded function is the time conversion and not a file
    // call.
    CFileSetTime<0> invalid(W("t.txt"), bad, bad, bad);
    EXPECT_EQ(invalid.GetFunctionName(), ucs2string(u"SystemTimeToFileTime()"));
    CFileSetTime<0> set(W("t.txt"), noon, noon, noon);
    ASSERT_TRUE(set.Succeeded());
    FILETIME c, a, w;
    CPathGetTime<0> get(W("t.txt"), c, a, w);
    ASSERT_TRUE(get.Succeeded());
    SYSTEMTIME back;
    ASSERT_TRUE(WWLib::FileTimeToSystemTime(w, back));
    // The hour comes back as 12 whatever the local time zone, so no shift was applied in either
    // direction.
    EXPECT_EQ(back.wHour, 12);
    EXPECT_EQ(back.wDay, 1);
}

TEST_F(RuntimeTempDir, HolderSharesHandle) {
    Write("h.txt", "h");
    HANDLE h;
    {
        // Begins without a file and receives one by assignment; it lives in the outer scope so
        // that it outlasts the original.
        CFileOpen<0> copy(INVALID_HANDLE_VALUE);
        {
            CFileOpen<0> opened(W("h.txt"), GENERIC_READ, OPEN_EXISTING, 0, 0);
            h = opened.GetHandle();
            copy = opened;
        }
        // A handle here is a file descriptor, and fcntl() returns -1 for one that is closed.
        EXPECT_NE(fcntl(h, F_GETFD), -1);  // the copy keeps it open
    }
    // Has to follow the scope directly: another open() could reuse the number and make it look
    // open still.
    EXPECT_EQ(fcntl(h, F_GETFD), -1);
}

TEST_F(RuntimeTempDir, ListingHasDotEntriesAndAttributes) {
    Write("one.txt", "1");
    mkdir((dir_ + "/d").c_str(), 0755);
    std::vector<DirEntry<ucs2string>> entries;
    CDirList<1> list(W("*"), entries);
    // The flags start as false, so an entry missing from the listing fails the test just as one
    // with wrong data does.
    bool dot = false, file = false, folder = false;
    for (const auto& e : entries) {
        // The pattern "*" must also return ".", as Windows does, although shell patterns skip
        // names with a leading dot.
        if (e.name == ucs2string(u".")) dot = (e.data.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (e.name == ucs2string(u"one.txt")) file = e.data.size == 1;
        if (e.name == ucs2string(u"d")) folder = (e.data.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    EXPECT_TRUE(dot);
    EXPECT_TRUE(file);
    EXPECT_TRUE(folder);
    std::vector<dbcsstring> names;
    CDirList<0> ansi(dbcsstring(65001, dir_ + "/*.txt"), names);
    ASSERT_EQ(names.size(), 1u);
    // The names found carry the runtime ANSI page and do not take over the page of the pattern
    // passed in.
    EXPECT_EQ(names[0].GetCodePage(), RuntimeAnsiCodePage());
}

TEST(RuntimeEvents, QuerySetReset) {
    // Without arguments the event starts unsignalled and keeps its signal until it is reset.
    CEventCreate<1> ev;
    bool signalled = true;
    CEventGet<1>(ev, signalled);
    EXPECT_FALSE(signalled);
    CEventSet<1>(ev, true);
    CEventGet<1>(ev, signalled);
    EXPECT_TRUE(signalled);
    CEventGet<1>(ev, signalled);
    EXPECT_TRUE(signalled);  // manual reset keeps the signal
    CEventReset<1>{ev.GetHandle()};
    CEventGet<1>(ev, signalled);
    EXPECT_FALSE(signalled);

    DWORD timedOut = 0;
    // A timeout of 0 only tests the state. Running out of time is not a failure: the call succeeds
    // and reports it through timedOut.
    CEventWait<0> wait(ev.GetHandle(), 0, timedOut);
    EXPECT_TRUE(wait.Succeeded());
    EXPECT_EQ(timedOut, 1u);
}

TEST(RuntimeEvents, TwoHandleWaitGivesSignalledIndex) {
    CEventCreate<1> first, second;
    DWORD index = 99;
    CEventWait<1>(first.GetHandle(), second.GetHandle(), DWORD(0), false, index);
    EXPECT_EQ(index, 2u);  // timed out: one past the last
    // The capture is a copy that shares the handle, so the thread does not depend on the lifetime
    // of second.
    std::thread setter([h = CEventCreate<1>(second)] { CEventSet<1>(h, true); });
    // This form has no time limit and returns only because the thread sets the second event, index
    // 1. The first is never signalled.
    CEventWait<1>(first.GetHandle(), second.GetHandle(), false, index);
    setter.join();
    EXPECT_EQ(index, 1u);
}

TEST(RuntimeEvents, WaitsTogetherWithSocket) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    CEventCreate<1> ev;
    // A socket can stand beside events in one wait; it counts as signalled once there is data to
    // read. The position in this list is the index returned.
    std::vector<HANDLE> hs = {ev.GetHandle(), ToHandle(sv[0])};
    DWORD index = 99;
    CEventWait<1>(hs, DWORD(0), false, index);
    // With nothing signalled the index equals the number of handles.
    EXPECT_EQ(index, 2u);
    // Writing to one end makes the other end, which is in the list, readable.
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    CEventWait<1>(hs, DWORD(1000), false, index);
    EXPECT_EQ(index, 1u);
    close(sv[0]);
    close(sv[1]);
}

TEST(RuntimeEvents, AutoResetConsumesAndBadHandles) {
    // Created signalled and with automatic reset. Even a query uses up the signal, so the first
    // one sees true and the second false.
    CEventCreate<1> autoEv(true, false);
    bool signalled = false;
    CEventGet<1>(autoEv, signalled);
    EXPECT_TRUE(signalled);
    CEventGet<1>(autoEv, signalled);
    EXPECT_FALSE(signalled);

    // Assumes that the test process has no descriptor 1000 open; the error is then 6, invalid
    // handle. The flag decides which function name gets recorded, SetEvent() for true and
    // ResetEvent() for false.
    CEventSet<0> bad(ToHandle(1000), true);
    EXPECT_EQ(bad.GetErrorCode(), 6u);
    EXPECT_EQ(bad.GetFunctionName(), ucs2string(u"SetEvent()"));
    CEventSet<0> badReset(ToHandle(1000), false);
    EXPECT_EQ(badReset.GetFunctionName(), ucs2string(u"ResetEvent()"));
    DWORD timedOut = 7;
    CEventWait<0> closed(ToHandle(1000), 10, timedOut);
    EXPECT_TRUE(closed.Failed());
    // A failed wait leaves the output at its old value, so timedOut means something only after
    // success.
    EXPECT_EQ(timedOut, 7u);

    CEventCreate<1> named(ucs2string(u"wexa-test-event"), false, true);
    // Finds the event by name while the wrapper above keeps it alive. Both refer to the same
    // event, so a signal set through one is visible through the other.
    CEventOpen<1> opened(ucs2string(u"wexa-test-event"));
    CEventSet<1>(opened, true);
    CEventGet<1>(named, signalled);
    EXPECT_TRUE(signalled);
}

}  // namespace
