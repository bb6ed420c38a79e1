// Parts of the client library that need no server: the reply rule, the
// listing parser, the shared helpers, the invoker, callback forwarding and
// the local-disk client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <zlib.h>

#include "client/ClientEx.h"
#include "client/SftpClient.h"
#include "client/FtpClient.h"
#include "client/FtpsClient.h"
#include "client/LocalFtpClient.h"

#include <boost/make_shared.hpp>
#include <set>

using Ftp::ErrorCode;
using plib::TString;

namespace {

std::string Name(const WIN32_FIND_DATAW& r) { return TString(r.cFileName).ToNarrow(); }

// A scratch folder that lives as long as the object and is removed with all its contents. mkdtemp
// writes the generated name into its argument, which is why the template is a local array and not
// a pointer to a literal.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/client-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    // The temporary stream is closed at the end of its statement, so the file is complete on disk
    // before the path is returned. A name such as "sub/f.txt" needs the folder to exist already.
    std::string Write(const std::string& name, const std::string& body) const
    {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << body;
        return p;
    }
};

}  // namespace

TEST(ReplyRule, TurnsReplyLinesIntoResults)
{
    // The message is what the server said; the text is what GetText(true) shows, which falls back
    // to the standard wording of the code when the message is empty. So "200" has no message but
    // reads "Complete". Code 0 is success, -1 a general error and 7 a lost connection.
    struct Case {
        const char16_t* line;
        int32_t code;
        const char* message;
        const char* text;
    } cases[] = {
        {u"331 Password required\r\n", 0, "Password required", "Password required"},
        {u"230-Welcome in\r\n", 0, "Welcome in", "Welcome in"},
        {u"550 No such file - really\r\n", -1, "No such file - really", "No such file - really"},
        {u"200\r\n", 0, "", "Complete"},
        {u"426 Transfer aborted\r\n", 7, "Transfer aborted", "Transfer aborted"},
        {u"", 7, "", "Connection lost"},
        {u"\r\n", 7, "", "Connection lost"},
        {u"150 Opening data connection\r\n", -1, "Opening data connection", "Opening data connection"},
        {u"  250 ok", -1, "250 ok", "250 ok"},  // the first character decides
    };
    for (const auto& c : cases) {
        // The rows fix the rule by first digit: 2 and 3 succeed, 4 counts as a lost connection,
        // and 1 and 5 are errors. A line with no content also counts as a lost connection.
        ErrorCode r = Ftp::CFtpClient::ReplyToErrorCode(c.line);
        EXPECT_EQ(r.Code, c.code) << TString(c.line).ToNarrow();
        EXPECT_EQ(r.Message.ToNarrow(), c.message) << TString(c.line).ToNarrow();
        EXPECT_EQ(r.GetText(true).ToNarrow(), c.text);
    }
}

TEST(ListingParser, ReadsDosAndUnixLines)
{
    // Each row is parsed alone. DOS dates are month-day-year with two-digit years counted from
    // 2000, and PM adds 12 hours, so "01-05-09 03:07PM" is 15:07 on 5 January 2009. Attribute 0x10
    // marks a folder and 0x80 an ordinary file; a Unix link is listed as a file and keeps its " ->
    // target" in the name.
    struct Case {
        const char16_t* line;
        bool record;
        const char* name;
        uint32_t attributes;
        uint64_t size;
        int year, month, day, hour, minute;  // year 0: no valid time
    } cases[] = {
        {u"01-05-09  03:07PM       <DIR>          Projects\r\n", true, "Projects", 0x10, 0, 2009, 1, 5, 15, 7},
        {u"12-31-99 11:59AM 1024 a b.txt", true, "a b.txt", 0x80, 1024, 2099, 12, 31, 11, 59},
        {u"03-04-2010 12:30PM 5 late.txt", true, "late.txt", 0x80, 5, 0, 0, 0, 0, 0},  // hour 24
        {u"03-04-2010 12:30AM 5 early.txt", true, "early.txt", 0x80, 5, 2010, 3, 4, 12, 30},
        {u"01-05-09  03:07 <DIR> NoMark", false, "", 0, 0, 0, 0, 0, 0, 0},
        {u"drwxr-xr-x 2 user group 4096 Jan 12  2021 docs\r\n", true, "docs", 0x10, 4096, 2021, 1, 12, 0, 0},
        {u"-rw-r--r--   1 alice    staff      123456 Mar 03  2019 report final.pdf", true, "report final.pdf", 0x80,
         123456, 2019, 3, 3, 0, 0},
        {u"lrwxrwxrwx 1 u g 7 Feb 01  2020 link -> target", true, "link -> target", 0x80, 7, 2020, 2, 1, 0, 0},
        {u"total 12", false, "", 0, 0, 0, 0, 0, 0, 0},
        {u"drwxr-xr-x 2 u g 4096 Jan 12  2021 .", false, "", 0, 0, 0, 0, 0, 0, 0},
        {u"drwxr-xr-x 2 u g 4096 Jan 12  2021 ..", false, "", 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Ftp::FileList records = Ftp::CFtpClient::ParseListing({TString(c.line)});
        // This has to be an ASSERT: with an empty list the access to records[0] below would be out
        // of range.
        ASSERT_EQ(records.size(), c.record ? 1u : 0u) << TString(c.line).ToNarrow();
        if (!c.record) continue;
        const auto& r = records[0];
        EXPECT_EQ(Name(r), c.name);
        EXPECT_EQ(r.dwFileAttributes, c.attributes) << c.name;
        EXPECT_EQ(Ftp::FindDataSize(r), c.size) << c.name;
        plib::SYSTEMTIME st;
        // A line whose time is not valid still gives a record, but with a zero write time.
        if (c.year == 0) {
            EXPECT_EQ(plib::FileTimeToUInt64(r.ftLastWriteTime), 0u) << c.name;
        } else {
            ASSERT_TRUE(plib::FileTimeToSystemTime(r.ftLastWriteTime, st)) << c.name;
            EXPECT_EQ(st.wYear, c.year) << c.name;
            EXPECT_EQ(st.wMonth, c.month) << c.name;
            EXPECT_EQ(st.wDay, c.day) << c.name;
            EXPECT_EQ(st.wHour, c.hour) << c.name;
            EXPECT_EQ(st.wMinute, c.minute) << c.name;
        }
    }
}

TEST(ListingParser, UnixTimeWithoutYearAndLongNames)
{
    Ftp::FileList r = Ftp::CFtpClient::ParseListing({u"-rw-r--r-- 1 u g 10 Jan 12 10:30 now.txt"});
    ASSERT_EQ(r.size(), 1u);
    plib::SYSTEMTIME st;
    ASSERT_TRUE(plib::FileTimeToSystemTime(r[0].ftLastWriteTime, st));
    // Only hour and minute are compared, because the line has no year and the date assigned to it
    // is not fixed by the input.
    EXPECT_EQ(st.wHour, 10);
    EXPECT_EQ(st.wMinute, 30);

    std::u16string longName(300, u'x');
    r = Ftp::CFtpClient::ParseListing({TString(u"-rw-r--r-- 1 u g 10 Jan 12  2020 ") + TString(longName)});
    ASSERT_EQ(r.size(), 1u);
    // The name of 300 characters is cut to the 259 that fit the record with its closing zero.
    EXPECT_EQ(TString(r[0].cFileName).GetLength(), 259);

    // Fields far longer than any real listing has fit the parser's buffers
    // (the sanitizer build shows a write past one).
    const TString wide(std::u16string(5000, u'w'));
    r = Ftp::CFtpClient::ParseListing({TString(u"-rw-r--r-- 1 ") + wide + u" " + wide + u" 10 " + wide + u" 12  2020 f",
                                       wide + u"-01-02 03:04PM 5 g", TString(u"01-02-03 03:04") + wide + u" 5 h"});
    ASSERT_EQ(r.size(), 1u);
    // Three lines go in and only the last gives a record, so a line that is rejected does not end
    // the parsing of those after it.
    EXPECT_EQ(Name(r[0]), "h");
}

TEST(SharedHelpers, Crc32OfFilePrefix)
{
    TempDir dir;
    std::string body = "The quick brown fox jumps over the lazy dog";
    std::string path = dir.Write("f.txt", body);
    // Computes the expected value with zlib over the same bytes in memory, independently of how
    // the helper reads the file.
    auto crcOf = [](const std::string& s) {
        return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
    };
    // A prefix of zero bytes gives 0, and so does a missing file below, so 0 alone does not show
    // that a file was read. Asking for 1000 bytes of this 43-byte file gives the checksum of the
    // whole file.
    EXPECT_EQ(Ftp::ComputeFileCrc32(TString(path), 0), 0u);
    EXPECT_EQ(Ftp::ComputeFileCrc32(TString(path), 9), crcOf(body.substr(0, 9)));
    EXPECT_EQ(Ftp::ComputeFileCrc32(TString(path), 1000), crcOf(body));
    EXPECT_EQ(Ftp::ComputeFileCrc32(TString(dir.path + "/missing"), 10), 0u);
}

TEST(SharedHelpers, ReadAnsiTextStopsAtZeroAndEnd)
{
    std::vector<uint8_t> buffer = {'a', 'b', 0, 'c'};
    size_t pos = 0;
    TString out;
    ReadAnsiText(buffer, pos, out);
    EXPECT_EQ(out.ToNarrow(), "ab");
    // The position moves past the zero, from 0 to 3 after "ab", so the next call starts on "c".
    // Text that runs to the end of the buffer leaves the position at 4, and a further call there
    // returns empty text without moving.
    EXPECT_EQ(pos, 3u);
    ReadAnsiText(buffer, pos, out);
    EXPECT_EQ(out.ToNarrow(), "c");
    EXPECT_EQ(pos, 4u);
    ReadAnsiText(buffer, pos, out);
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_EQ(pos, 4u);
}

namespace {

// A client over an in-memory tree, for the shared algorithms of the interface.
class CFakeClient : public Ftp::IClient {
public:
    // Paths are stored without a trailing separator, the root excepted; ListFiles and
    // CreateDirectory strip it before they use the set.
    std::set<std::string> folders{"/", "/a", "/pub"};
    // Upper case on purpose, so that a lookup of "a.txt" shows whether names are matched without
    // regard to case.
    std::set<std::string> files{"/pub/A.TXT"};
    // The arguments of CreateDirectory exactly as passed, trailing separator included.
    std::vector<std::string> made;
    std::vector<std::string> order;
    // The number of DeleteFile calls in progress; more than one at a time means that posted calls
    // overlap.
    std::atomic<int> running{0};

    // A queued call may still use the members and overrides below, so the worker is stopped before
    // they are destroyed.
    ~CFakeClient() override { Stop(60000); }
    ErrorCode Connect(const plib::CInetAddress&, const TString&, const TString&) override { return ErrorCode(0); }
    ErrorCode ListFiles(const TString& folder, Ftp::FileList& records) override
    {
        records.clear();
        std::string f = folder.ToNarrow();
        if (f.size() > 1 && f.back() == '/') f.pop_back();
        if (!folders.count(f)) return ErrorCode(ErrorCode::PathNotFound);
        // The root already ends in a separator; adding another would give "//", which no stored
        // path starts with.
        std::string prefix = f == "/" ? "/" : f + "/";
        // Adds only direct children. For "/pub/" the prefix leaves "A.TXT" of "/pub/A.TXT" and it
        // is listed; for "/" the rest is "pub/A.TXT", whose separator shows that it lies deeper.
        // The length test keeps the folder itself out.
        auto add = [&](const std::string& p, uint32_t attr) {
            if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) return;
            std::string rest = p.substr(prefix.size());
            if (rest.find('/') != std::string::npos) return;
            WIN32_FIND_DATAW r;
            r.dwFileAttributes = attr;
            TString n(rest);
            for (int32_t i = 0; i < n.GetLength(); ++i) r.cFileName[i] = n[i];
            records.push_back(r);
        };
        for (const auto& d : folders) add(d, 0x10);
        for (const auto& x : files) add(x, 0x80);
        return ErrorCode(0);
    }
    ErrorCode UploadFile(const TString&, const TString&, uint64_t) override { return ErrorCode(-1); }
    ErrorCode DownloadFile(const TString&, const TString&) override { return ErrorCode(-1); }
    ErrorCode CreateDirectory(const TString& folder) override
    {
        std::string f = folder.ToNarrow();
        // Noted before the trimming, so the test can see the form in which MakeDirectories passes
        // each level.
        made.push_back(f);
        if (f.size() > 1 && f.back() == '/') f.pop_back();
        folders.insert(f);
        return ErrorCode(0);
    }
    ErrorCode RemoveDirectory(const TString&) override { return ErrorCode(-1); }
    ErrorCode DeleteFile(const TString& f) override
    {
        // Records order and overlap of posted calls.
        int now = ++running;
        // A call that starts while another is running sees a count of 2 and marks its entry, so a
        // single comparison of this list checks both order and overlap.
        order.push_back(f.ToNarrow() + (now == 1 ? "" : "!overlap"));
        // Holds the call open long enough for a wrongly parallel one to be noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --running;
        return ErrorCode(0);
    }
    ErrorCode RenameFile(const TString&, const TString&) override { return ErrorCode(-1); }
    ErrorCode SetTranslationMode(ETranslationMode) override { return ErrorCode(0); }
};

}  // namespace

TEST(ClientInterface, GetFileInfoListsTheParentFolder)
{
    CFakeClient client;
    WIN32_FIND_DATAW record;
    Ftp::FileList scratch;
    // The answer comes from listing the parent, with the case of the name ignored: "a.txt" finds
    // "A.TXT". A trailing separator is dropped, so "/pub/" is looked up as "pub" in the root. A
    // missing name in an existing parent is FileNotFound, while a missing parent is PathNotFound.
    EXPECT_EQ(client.GetFileInfo(u"/pub/a.txt", record, scratch).Code, 0);
    EXPECT_EQ(Name(record), "A.TXT");
    EXPECT_EQ(client.GetFileInfo(u"/pub/", record, scratch).Code, 0);
    EXPECT_EQ(Name(record), "pub");
    EXPECT_EQ(client.GetFileInfo(u"/pub/none", record, scratch).Code, ErrorCode::FileNotFound);
    EXPECT_EQ(client.GetFileInfo(u"/missing/x", record, scratch).Code, ErrorCode::PathNotFound);
}

TEST(ClientInterface, MakeDirectoriesCreatesOnlyWhatIsMissing)
{
    CFakeClient client;
    EXPECT_EQ(client.MakeDirectories(u"/a/b/c").Code, 0);
    // "/a" exists and is not made again. The level in between is passed with its trailing
    // separator, the last one as the caller wrote it.
    EXPECT_EQ(client.made, (std::vector<std::string>{"/a/b/", "/a/b/c"}));
    client.made.clear();
    // The fake now holds both new folders, so the second run succeeds without a single
    // CreateDirectory.
    EXPECT_EQ(client.MakeDirectories(u"/a/b/c").Code, 0);
    EXPECT_TRUE(client.made.empty());
}

TEST(ClientInterface, PostedCallsRunInOrderAndInlineAfterStop)
{
    CFakeClient client;
    for (const char* name : {"1", "2", "3"})
        client.Invoke(plib::MakeInvokable<Ftp::IClient>(&Ftp::IClient::DeleteFile, &client, TString(name)));
    // Stopping runs what is queued first.
    EXPECT_TRUE(client.StopAndWait(30000));
    // Reading the list without a lock is fine here because the worker has ended. An entry with
    // "!overlap" would make the comparison fail.
    EXPECT_EQ(client.order, (std::vector<std::string>{"1", "2", "3"}));
    client.Invoke(plib::MakeInvokable<Ftp::IClient>(&Ftp::IClient::DeleteFile, &client, TString("4")));
    EXPECT_EQ(client.order.size(), 4u);  // ran on this thread, before Invoke returned
}

TEST(ClientInterface, BaseAnswersOfOptionalOperations)
{
    // The fake overrides neither operation, so these are the defaults that IClient gives to
    // clients without them: a custom command is refused, while the current directory is reported
    // as the root and replaces the value passed in.
    CFakeClient client;
    EXPECT_EQ(client.SendCustomCommand(u"NOOP").GetText(true).ToNarrow(), "Not implemented");
    TString folder(u"x");
    EXPECT_EQ(client.GetCurrentDirectory(folder).Code, 0);
    EXPECT_EQ(folder.ToNarrow(), "/");
}

namespace {

// Keeps the result codes of two callbacks in order of arrival; the other callbacks fall back to
// the base class.
struct RecordingHandler : Ftp::IClientHandler {
    std::vector<int32_t> listCodes;
    std::vector<int32_t> connectCodes;
    void OnListFiles(ErrorCode r, const TString&, const Ftp::FileList&) override { listCodes.push_back(r.Code); }
    void OnConnected(ErrorCode r, const plib::CInetAddress&, const TString&, const TString&) override
    {
        connectCodes.push_back(r.Code);
    }
};

}  // namespace

TEST(CallbackForwarding, HoldsBackConnectionLostWhileAttemptsRemain)
{
    auto target = boost::make_shared<RecordingHandler>();
    int32_t attemptsLeft = 4;
    // The forwarder gets a pointer to the counter, not its value, so setting it to 0 further down
    // takes effect on the same object.
    Ftp::CClientExHandler forwarder(target, &attemptsLeft);
    Ftp::FileList none;
    forwarder.OnListFiles(ErrorCode(ErrorCode::ConnectionLost), u"/", none);   // retried: held back
    forwarder.OnConnected(ErrorCode(ErrorCode::Complete), plib::CInetAddress(), u"", u"");  // reconnect ok
    forwarder.OnConnected(ErrorCode(ErrorCode::ConnectionLost), plib::CInetAddress(), u"", u"");
    attemptsLeft = 0;
    forwarder.OnListFiles(ErrorCode(ErrorCode::ConnectionLost), u"/", none);   // last attempt: forwarded
    forwarder.OnListFiles(ErrorCode(ErrorCode::Error), u"/", none);
    // Of the three list results the first is missing, as four attempts were left; 7 is the loss
    // passed on at zero attempts and -1 the ordinary error. Of the two connects only the success
    // arrives.
    EXPECT_EQ(target->listCodes, (std::vector<int32_t>{7, -1}));
    EXPECT_EQ(target->connectCodes, (std::vector<int32_t>{0}));
    target.reset();  // a handler that is gone is simply not called
    forwarder.OnListFiles(ErrorCode(ErrorCode::Error), u"/", none);
}

TEST(CallbackForwarding, AborterThrowsFromProgressOnly)
{
    Ftp::CAborter aborter;
    Ftp::FileList none;
    // Code 6 is InProgress. Listing and transfer progress are the points where an operation can be
    // interrupted, and the exception is how the aborter does it; a result that is already final,
    // like the folder below, passes without a throw.
    EXPECT_THROW(aborter.OnListFiles(ErrorCode(6), u"/", none), Ftp::CAborted);
    EXPECT_THROW(aborter.OnTransferProgress(ErrorCode(6), true, u"a", u"b", 0, 1), Ftp::CAborted);
    EXPECT_NO_THROW(aborter.OnCreateDirectory(ErrorCode(0), u"/x"));
}

TEST(ProtocolChoice, RecordPicksTheInnerClient)
{
    // An empty name selects the local disk whatever the type. Type and mode are matched with exact
    // case: "secure ftp" falls back to plain FTP and "passive" to Auto. The digit after "ftps" is
    // the TLS mode, 0 for explicit and 1 for implicit.
    struct Case {
        const char16_t* name;
        const char16_t* type;
        const char16_t* mode;
        const char* kind;
        // Compared only when the inner client is an FTP one; the 0 in the local and SFTP rows is
        // not checked.
        int32_t dataMode;
    } cases[] = {
        {u"", u"Plain FTP", u"Auto", "local", 0},
        {u"", u"Secure FTP", u"Auto", "local", 0},
        {u"s", u"Plain FTP", u"Active", "ftp", Ftp::CFtpClient::Active},
        {u"s", u"plain ftp", u"Passive", "ftp", Ftp::CFtpClient::Passive},
        {u"s", u"secure ftp", u"passive", "ftp", Ftp::CFtpClient::Auto},
        {u"s", u"Explicit FTPS", u"Auto", "ftps0", Ftp::CFtpClient::Auto},
        {u"s", u"Implicit FTPS", u"Auto", "ftps1", Ftp::CFtpClient::Auto},
        {u"s", u"Secure FTP", u"Auto", "sftp", 0},
    };
    for (const auto& c : cases) {
        Ftp::CConnectionInfo info;
        info.Name = c.name;
        info.Type = c.type;
        info.DataConnectionMode = c.mode;
        info.Timeout = 7;
        auto client = Ftp::CClientEx::CreateClient(info);
        auto inner = client->GetInnerClient();
        // The record gives the timeout in seconds and the client keeps milliseconds, so 7 becomes
        // 7000.
        EXPECT_EQ(inner->GetTimeout(), 7000u);
        std::string kind = "none";
        if (client->IsLocal()) kind = "local";
        // FTPS is tried before FTP so that a client which passes both casts is counted as FTPS.
        if (auto ftps = std::dynamic_pointer_cast<Ftp::CFtpsClient>(inner))
            kind = "ftps" + std::to_string(ftps->GetTlsMode());
        else if (std::dynamic_pointer_cast<Ftp::CFtpClient>(inner))
            kind = "ftp";
        else if (std::dynamic_pointer_cast<Ftp::CSftpClient>(inner))
            kind = "sftp";
        EXPECT_EQ(kind, c.kind) << TString(c.type).ToNarrow();
        if (auto ftp = std::dynamic_pointer_cast<Ftp::CFtpClient>(inner)) {
            EXPECT_EQ(ftp->GetDataConnectionMode(), c.dataMode);
        }
        if (kind == "none") {
            ErrorCode r = client->Connect(plib::CInetAddress(u"127.0.0.1", 22), u"u", u"p");
            EXPECT_EQ(r.Code, ErrorCode::Error);  // not retried, not "Connection lost"
            EXPECT_NE(r.Message.ToNarrow().find("not available"), std::string::npos);
            EXPECT_EQ(client->SetCompressionMode(Ftp::CFtpClient::ModeZZlib).Code, 0);
        }
        // Holds for every row, although the SFTP and local clients refuse Ascii themselves; the
        // success is therefore the wrapper's own answer.
        EXPECT_EQ(client->SetTranslationMode(Ftp::IClient::Ascii).Code, 0);
    }
    EXPECT_EQ(Ftp::CClientEx::GetDefaultPort(u"Implicit FTPS"), 990);
    EXPECT_EQ(Ftp::CClientEx::GetDefaultPort(u"Secure FTP"), 22);
    EXPECT_EQ(Ftp::CClientEx::GetDefaultPort(u"Explicit FTPS"), 21);
}

TEST(ProtocolChoice, StoppedWrapperCancelsPostedCalls)
{
    Ftp::CConnectionInfo info;  // local disk
    auto client = Ftp::CClientEx::CreateClient(info);
    client->StopAndWait(0);
    Ftp::FileList records;
    // The wrapper refuses calls once it is stopped, unlike the plain client above, which then runs
    // them on the calling thread.
    EXPECT_EQ(client->ListFiles(u"/", records).Code, ErrorCode::Cancelled);
    EXPECT_TRUE(records.empty());
}

// ---------------------------------------------------------------------------
// Local disk

TEST(LocalDisk, ListsFoldersFilesMasksAndRoot)
{
    // The folder holds two files and a subfolder, enough to tell a full listing from a mask and
    // from a single named file.
    TempDir dir;
    dir.Write("one.txt", "1");
    dir.Write("two.log", "22");
    mkdir((dir.path + "/sub").c_str(), 0755);
    Ftp::CLocalFtpClient client;
    // The test keeps its own reference to the handler so that it stays alive and its codes can be
    // read after the listings.
    auto handler = boost::make_shared<RecordingHandler>();
    client.SetHandler(handler);
    Ftp::FileList records;

    // The result depends on the folder, not on the number of matches: "nothing.txt" in an existing
    // folder is a success with no entries, while a name in a missing folder gives 1, path not
    // found.
    struct Case {
        std::string path;
        int32_t code;
        std::set<std::string> names;
    } cases[] = {
        {dir.path, 0, {"one.txt", "two.log", "sub"}},
        {dir.path + "/", 0, {"one.txt", "two.log", "sub"}},
        {dir.path + "/*.log", 0, {"two.log"}},
        {dir.path + "/one.txt", 0, {dir.path + "/one.txt"}},  // one file: its whole path
        {dir.path + "/nothing.txt", 0, {}},
        {dir.path + "/no-folder/x", 1, {}},
        {"", 0, {"/"}},  // the list of drives
    };
    for (const auto& c : cases) {
        ErrorCode r = client.ListFiles(TString(c.path), records);
        EXPECT_EQ(r.Code, c.code) << c.path;
        std::set<std::string> names;
        for (const auto& e : records) names.insert(Name(e));
        // Names are compared as sets because a directory is read in no particular order.
        EXPECT_EQ(names, c.names) << c.path;
    }
    // Every listing reports "In progress" first, then the result.
    ASSERT_EQ(handler->listCodes.size(), 2 * std::size(cases));
    EXPECT_EQ(handler->listCodes[0], 6);

    // The one drive "/" opens as the root folder, whatever the number of separators.
    for (const char* root : {"/", "//"}) {
        ASSERT_EQ(client.ListFiles(TString(root), records).Code, 0) << root;
        // The presence of "tmp" and "etc" shows that the contents of the root were listed; an
        // entry named "/" would mean that the list of drives came back instead.
        std::set<std::string> names;
        for (const auto& e : records) names.insert(Name(e));
        EXPECT_TRUE(names.count("tmp") && names.count("etc")) << root;
        EXPECT_FALSE(names.count("/")) << root;
    }
}

TEST(LocalDisk, FolderOperationsAndUnsupportedOnes)
{
    TempDir dir;
    Ftp::CLocalFtpClient client;
    TString sub(dir.path + "/sub");
    EXPECT_EQ(client.CreateDirectory(sub).Code, 0);
    // Creating an existing folder fails. Local folder and file changes report AccessDenied for any
    // cause, so the same code appears below for a folder with contents and for a file already
    // deleted.
    EXPECT_EQ(client.CreateDirectory(sub).Code, ErrorCode::AccessDenied);
    std::string file = dir.Write("sub/f.txt", "x");
    EXPECT_EQ(client.RemoveDirectory(sub).Code, ErrorCode::AccessDenied);  // not empty
    dir.Write("g.txt", "y");
    // The target was written just before, so this shows that a rename does not replace an existing
    // file. The source has to survive the refusal, as the next rename uses it.
    EXPECT_EQ(client.RenameFile(TString(file), TString(dir.path + "/g.txt")).Code, ErrorCode::AccessDenied);
    EXPECT_EQ(client.RenameFile(TString(file), TString(dir.path + "/h.txt")).Code, 0);
    EXPECT_EQ(client.DeleteFile(TString(dir.path + "/h.txt")).Code, 0);
    EXPECT_EQ(client.DeleteFile(TString(dir.path + "/h.txt")).Code, ErrorCode::AccessDenied);
    // Succeeds now because the rename has moved the only file out of the folder.
    EXPECT_EQ(client.RemoveDirectory(sub).Code, 0);
    EXPECT_EQ(client.UploadFile(TString(dir.path + "/g.txt"), u"/x", 0).Code, ErrorCode::Error);
    EXPECT_EQ(client.DownloadFile(TString(dir.path + "/new.txt"), u"/x").Code, ErrorCode::Error);
    // A refused download must not leave an empty local file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/new.txt"));
    TString folder(u"kept");
    EXPECT_EQ(client.GetCurrentDirectory(folder).Code, ErrorCode::Error);
    // On failure the output argument keeps the caller's value.
    EXPECT_EQ(folder.ToNarrow(), "kept");
    EXPECT_EQ(client.SetTranslationMode(Ftp::IClient::Ascii).Code, ErrorCode::Error);
    EXPECT_EQ(client.Connect(plib::CInetAddress(), u"", u"").Code, 0);
}
