/*
 * Exercises the runtime's support classes one by one: growable buffers, error collection,
 * exceptions, encrypted blocks, threads, owning pointers, addresses, paths and SFTP records. Much
 * of it drives failure states, often by setting af_ directly, and then checks that the object
 * reports the failure and becomes usable again after a clear. Some state outlives a single test:
 * the list of recorded wipes, the runtime ANSI code page and the random source. A test that
 * changes one of these therefore resets it first or puts it back, and the random source test
 * relies on the encryption fixture having released it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <cryptopp/hex.h>

#include "platform/core/Logger.h"
#include "runtime/CryptBlock.h"
#include "runtime/DataVectSink.h"
#include "runtime/Exceptions.h"
#include "runtime/HostAddress.h"
#include "runtime/NoCrtOpCx.h"
#include "runtime/NoCrtVector.h"
#include "runtime/OwningPtr.h"
#include "runtime/PathPieces.h"
#include "runtime/SftpRecords.h"
#include "runtime/StructuredException.h"
#include "runtime/ThreadObject.h"
#include "runtime/datavect.h"

namespace {

// Records which byte ranges a vector hands to its wipe callback.
std::vector<size_t> g_wiped;
// The callback has no context argument, so the lengths go to a global list; tests clear that list
// just before the step they measure.
void RecordWipe(unsigned char*, size_t n) { g_wiped.push_back(n); }

TEST(RuntimeDataVect, GrowthWipesAndFailures) {
    g_wiped.clear();
    datavect<unsigned char> v;
    v.set_wipe(RecordWipe);
    v.resize(16);
    v.resize(10);
    g_wiped.clear();
    // The wipe runs to the end of the capacity, not to the old size: 16 - 4 = 12 bytes, where
    // stopping at the old size of 10 would give 6. Bytes left behind by the earlier size of 16 are
    // covered as well.
    v.resize(4);  // wipes elements 4..15 of the capacity
    ASSERT_EQ(g_wiped.size(), 1u);
    EXPECT_EQ(g_wiped[0], 12u);

    datavect<unsigned char> full;
    full.reserve(8);
    full.resize(8);
    unsigned char one = 1;
    // One element beyond a full capacity of 8 needs 9 but yields 18, so growth leaves spare room
    // for later appends.
    full.append(&one, 1);
    EXPECT_EQ(full.capacity(), 18u);

    g_wiped.clear();
    // An empty range moves nothing, so the wipe callback must not run, not even with a length of
    // 0.
    v.erase(v.begin() + 1, v.begin() + 1);
    EXPECT_TRUE(g_wiped.empty());

    // Sets the failure mark by hand; resizing to 0 is a way out of the failed state and resets
    // af_.
    v.af_ = 100;
    EXPECT_EQ(v.resize(0), 0u);
    EXPECT_EQ(v.af_, 0u);
}

TEST(RuntimeDataVect, CryptoSinkAppends) {
    datavect<unsigned char> out;
    // The leading "<" shows that the sink adds to what the vector holds: 1 byte plus the 3 decoded
    // from "414243" makes 4.
    out.append(reinterpret_cast<const unsigned char*>("<"), 1);
    // The argument true pumps the whole input inside the constructor, so out is complete on the
    // next line. The source owns the decoder and the decoder owns the sink, hence the plain new
    // without a delete.
    CryptoPP::StringSource src(std::string("414243"), true, new CryptoPP::HexDecoder(new DataVectSink(out)));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), "<ABC");
}

// Shows each logged entry on stderr as "level N: text".
class StderrWriter : public plib::ILogEntryWriter {
public:
    void WriteEntry(const plib::CLogEntry& e) override {
        // Goes to stderr because that is the stream a death test matches its pattern against.
        fprintf(stderr, "level %d: %s\n", e.level, e.text.ToNarrow().c_str());
    }
};

TEST(RuntimeDataVectDeath, UseAfterFailedAllocationEndsProcess) {
    // The block runs in a child process, so neither the replaced log writer nor the forced failure
    // reaches the tests that follow. With af_ nonzero even a harmless call such as size() must end
    // the process, after logging at level 5.
    EXPECT_DEATH(
        {
            plib::CLogger::GetInstance()->SetWriter(std::make_shared<StderrWriter>());
            datavect<unsigned char> v;
            v.af_ = 8;
            v.size();
        },
        "level 5: Assertion failed in module .*source file 'datavect'.*!af_");
}

// A push that fails still takes up a slot, so the size counts it while the element pointer is
// null. Code that walks such a list has to test at_ptr() before using an element.
TEST(RuntimeNoCrtVectorTest, FailedInsertionLeavesNullSlot) {
    NoCrtVector<NoCrtString<char>> list;
    EXPECT_EQ(list.push_back(NoCrtString<char>("a")), 0u);
    NoCrtString<char> failed;
    // Marks the source string as failed; storing it makes push_back return a nonzero code and sets
    // the failure on the list.
    failed.af_ = 32;
    EXPECT_NE(list.push_back(failed), 0u);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.at_ptr(1), nullptr);
    // Clearing drops the null slot and the failure mark together, after which pushing works
    // normally.
    list.clear();
    EXPECT_EQ(list.af_, 0u);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.push_back(NoCrtString<char>("b")), 0u);
    EXPECT_STREQ(list[0].CStr(), "b");

    NoCrtOpCx cx;
    // The collector takes over the failure code of the text it was given, 32, and returns the same
    // code for later additions. Its report is then empty, so an empty report alone does not prove
    // that nothing went wrong.
    EXPECT_EQ(cx.AddError(failed), 32u);
    EXPECT_EQ(cx.AddError("later"), 32u);  // dropped once recording failed
    EXPECT_TRUE(cx.Report("").Empty());
}

// Errors come before warnings, and the separator stands only between entries of the same kind.
// With "|" two errors and a warning give "[Error] e1|[Error] e2[Warning] w1", with nothing between
// the last error and the first warning.
TEST(RuntimeOpCx, ReportLayout) {
    NoCrtOpCx cx;
    EXPECT_TRUE(cx.Report("\n").Empty());
    cx.AddError("e1");
    cx.AddWarning("w1");
    EXPECT_TRUE(cx.HasFailed());
    EXPECT_STREQ(cx.Report("\n").CStr(), "[Error] e1[Warning] w1");
    cx.AddError("e2");
    EXPECT_STREQ(cx.Report("|").CStr(), "[Error] e1|[Error] e2[Warning] w1");
    NoCrtValue<int> slot;
    // Reading a value that was never set ends the process; the pattern looks for the name of the
    // failed condition.
    EXPECT_DEATH(slot.Get(), "good_");
}

TEST(RuntimeErrors, TextsAndNumbers) {
    EXPECT_STREQ(SystemError("CreateEventW", 5).what(), "CreateEventW failed: Windows error 5: Permission denied.");
    EXPECT_EQ(std::string(WinErrorMessage::FullTextA(99999)).rfind("Windows error 99999", 0), 0u);
    // Numbers switch from decimal to eight hex digits between 99999 and 100000; 100000 is 0x186a0,
    // padded to 0x000186a0.
    EXPECT_EQ(std::string(WinErrorMessage::FullTextA(100000)).rfind("Windows error 0x000186a0", 0), 0u);
    EXPECT_EQ(std::string(WinErrorMessage::FullTextA(123456789)),
              "Windows error 0x075bcd15: Error errorCode 123456789 received.");
    EXPECT_EQ(std::string(WinErrorMessage::SystemTextA(10024)), "Too many open files.");
    NoCrtOpCx cx;
    WinErrorMessage::Record(cx, "CreateFileW()", 2);
    EXPECT_STREQ(cx.Report("").CStr(),
                 "[Error] The system function CreateFileW() failed: Windows error 2: No such file or directory.");
    // 4294967295 is the largest value 32 bits can hold; one more has to throw instead of wrapping
    // to 0.
    EXPECT_EQ(NarrowInt(uint64_t(4294967295u)), 4294967295u);
    EXPECT_THROW(NarrowInt(uint64_t(4294967296ull)), AException);
    // what() gives narrow text in the runtime ANSI code page, which is UTF-8 at this point, so
    // U+00E9 becomes the two bytes C3 A9.
    TException wide(ucs2string(u"caf\u00E9"));
    EXPECT_STREQ(wide.what(), "caf\xC3\xA9");
    // Compares the two pointers, not the characters: a second call must return the same buffer.
    EXPECT_EQ(wide.what(), wide.what());  // converted once

    // Needs a new exception object below, because the first one keeps the text it has already
    // converted. Under 1252 the same letter is the single byte E9.
    ASSERT_TRUE(SetRuntimeAnsiCodePage(1252));
    TException latin(ucs2string(u"caf\u00E9"));
    EXPECT_STREQ(latin.what(), "caf\xE9");
    EXPECT_EQ(dbcsstring().GetCodePage(), 1252u);
    // Puts UTF-8 back, since the setting is shared by whatever runs later in this process. The
    // refused page 4242 comes last.
    ASSERT_TRUE(SetRuntimeAnsiCodePage(65001));
    EXPECT_FALSE(SetRuntimeAnsiCodePage(4242));
}

TEST(RuntimeStructuredExceptions, NamesByCode) {
    EXPECT_STREQ(SE_IntDivideByZero().what(), "EXCEPTION_INT_DIVIDE_BY_ZERO");
    SE_AccessViolation av;
    SE_AccessViolation copy(av);
    EXPECT_EQ(copy.GetCode(), 0xC0000005u);
    EXPECT_STREQ(StructuredException(0xC00000FDu).what(), "unrecognized structured exception");
    // The translator picks the exception class from the code, so a handler can catch divide by
    // zero by type. A code it has no name for still gets a general text, as 0xC00000FD shows
    // above.
    EXPECT_THROW(SeTranslator(0xC0000094u, nullptr), SE_IntDivideByZero);
}

// Starts the random source before generating keys and releases it after each test; a missing
// release would break the test that expects it to be uninitialised.
class RuntimeProtectedBlock : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(NoCrtRandom::Init(cx_));
        ASSERT_TRUE(block_.GenerateKeys(cx_));
    }
    void TearDown() override { NoCrtRandom::Release(); }
    // Encrypts the secret and then clears the plain text, so anything a test later finds in
    // Plain() came from decryption. The resize to 0 is needed because append would otherwise
    // extend the text of a previous round. A failed ASSERT here leaves only this helper, not the
    // calling test.
    void Protect(const std::string& secret) {
        block_.Plain().resize(0);
        block_.Plain().append(reinterpret_cast<const unsigned char*>(secret.data()),
                              static_cast<uint32_t>(secret.size()));
        ASSERT_TRUE(block_.SetCryptFromPlain(cx_));
        block_.ClearPlain();
    }
    NoCrtOpCx cx_;
    RandomCryptBlock block_;
};

TEST_F(RuntimeProtectedBlock, LengthsAndRoundTrip) {
    // The sizes fit a fixed 28 bytes plus the text padded to a multiple of 8 with at least one
    // byte of padding: lengths 0 and 7 both pad to 8 and give 36, while length 8 pads to 16 and
    // gives 44.
    for (auto [len, expected] : std::vector<std::pair<size_t, uint32_t>>{{0, 36}, {7, 36}, {8, 44}}) {
        Protect(std::string(len, 's'));
        EXPECT_EQ(block_.Crypt().size(), expected);
        ASSERT_TRUE(block_.SetPlainFromCrypt(cx_));
        EXPECT_EQ(block_.Plain().size(), len);
    }
    Protect("password");
    bool equal = false;
    ASSERT_TRUE(block_.Compare(8, cx_, "password", equal));
    EXPECT_TRUE(equal);
    // Comparing must not leave the decrypted secret behind in the block.
    EXPECT_EQ(block_.Plain().size(), 0u);
    ASSERT_TRUE(block_.Compare(8, cx_, "passwore", equal));
    EXPECT_FALSE(equal);
    ASSERT_TRUE(block_.Compare(0, cx_, "", equal));
    EXPECT_FALSE(equal);
}

TEST_F(RuntimeProtectedBlock, TamperedBlockFailsCheck) {
    Protect("secret");
    // Flips one bit in each byte in turn, so the check has to cover the entire block and not just
    // the text part. A new cx per round keeps each report down to a single message.
    for (uint32_t i = 0; i < block_.Crypt().size(); ++i) {
        block_.Crypt()[i] ^= 0x01;
        NoCrtOpCx cx;
        EXPECT_FALSE(block_.SetPlainFromCrypt(cx)) << "byte " << i;
        EXPECT_STREQ(cx.Report("").CStr(), "[Error] CryptBlock::SetPlainFromCrypt(): Integrity check failed");
        EXPECT_FALSE(block_.Verify());
        // The second XOR undoes the first; without it the damage would pile up and the final
        // Verify() would fail.
        block_.Crypt()[i] ^= 0x01;
    }
    EXPECT_TRUE(block_.Verify());

    // These sizes are refused with their own messages before the integrity check is reached: 35 is
    // one below the smallest block of 36, and 40 leaves 12 bytes after the fixed 28, which is not
    // a multiple of 8.
    struct Case {
        uint32_t size;
        const char* error;
    } cases[] = {{35, "Encrypted data too short"}, {40, "Ciphertext not a multiple of block size"}};
    for (const auto& c : cases) {
        block_.Crypt().resize(c.size);
        NoCrtOpCx cx;
        EXPECT_FALSE(block_.SetPlainFromCrypt(cx));
        EXPECT_EQ(std::string(cx.Report("").CStr()), std::string("[Error] CryptBlock::SetPlainFromCrypt(): ") + c.error);
    }
}

TEST_F(RuntimeProtectedBlock, KeysOnceAndCopies) {
    Protect("k");
    NoCrtOpCx cx;
    // Returns false but records just a warning, so a caller sees the refusal in the return value
    // and not through HasFailed(). The existing keys stay in use.
    EXPECT_FALSE(block_.GenerateKeys(cx));
    EXPECT_FALSE(cx.HasFailed());
    EXPECT_STREQ(cx.Report("").CStr(), "[Warning] Keys already generated");
    RandomCryptBlock other;
    // The check passes on the target, so assignment carries over what the check needs along with
    // the encrypted bytes.
    other = block_;
    EXPECT_TRUE(other.Verify());
    EXPECT_EQ(other.Plain().size(), 0u);
}

TEST(RuntimeRandom, NeedsInitialisation) {
    ASSERT_FALSE(NoCrtRandom::IsInitialized());
    NoCrtOpCx cx;
    unsigned char buf[4] = {1, 2, 3, 4};
    EXPECT_FALSE(NoCrtRandom::GenRandom(4, cx, buf));
    EXPECT_STREQ(cx.Report("").CStr(), "[Error] NoCrtRandom::GenRandom() - not initialized");
    // Without a random source the wipe still has to destroy the content, and it leaves zeros. The
    // OR of the four bytes is 0 only if each of them is 0.
    RandomWipe(buf, 4);
    EXPECT_EQ(buf[0] | buf[1] | buf[2] | buf[3], 0);
    {
        // Holding an instance keeps the random source initialised; leaving the scope releases it
        // again.
        NoCrtRandom user;
        NoCrtOpCx cx2;
        EXPECT_TRUE(NoCrtRandom::GenRandom(4, cx2, buf));
    }
    EXPECT_FALSE(NoCrtRandom::IsInitialized());
}

// Adds 1 when it runs and 100 when it is destroyed, so 101 means one run followed by one deletion.
// Both pointers refer to locals of the test, which therefore has to wait for the deletion before
// it returns.
class Job : public ThreadObject {
public:
    Job(std::atomic<int>* marker, bool fail, std::atomic<bool>* gate = nullptr) : marker_(marker), fail_(fail), gate_(gate) {}
    ~Job() override { *marker_ += 100; }
    void Run() override {
        while (gate_ && !gate_->load()) std::this_thread::yield();
        *marker_ += 1;
        if (fail_) throw std::runtime_error("boom");
    }

private:
    std::atomic<int>* marker_;
    bool fail_;
    std::atomic<bool>* gate_;
};

// The thread drops its reference just after it signals the end.
bool Eventually(const std::atomic<int>& v, int want) {
    // The bound turns a missing update into a test failure instead of a hang.
    for (int i = 0; i < 1000000 && v.load() != want; ++i) std::this_thread::yield();
    return v.load() == want;
}

TEST(RuntimeThreads, ObjectOutlivesCreatorAndSwallowsErrors) {
    std::atomic<int> marker{0};
    auto* job = new ThreadFinal<Job>(&marker, true);
    // Taken before the start, because the thread may finish and drop its own reference at once;
    // without this one the calls below could reach a deleted object.
    job->AddRef();
    job->Start();
    EXPECT_TRUE(job->WaitDone(10000));
    EXPECT_FALSE(job->IsRunning());
    // The run is counted although it threw, and the object is still alive because the test holds a
    // reference.
    EXPECT_EQ(marker, 1);
    job->Release();
    EXPECT_TRUE(Eventually(marker, 101));

    std::atomic<int> marker2{0};
    // Keeps the job inside Run() so that the second Start() surely meets a running thread. It must
    // be opened before WaitDone(), or the wait would time out.
    std::atomic<bool> gate{false};
    auto* once = new ThreadFinal<Job>(&marker2, false, &gate);
    once->AddRef();
    once->Start();
    try {
        once->Start();
        ADD_FAILURE() << "started twice";
    } catch (const ThreadErr& e) {
        EXPECT_STREQ(e.what(), "StartThreadImpl(): the thread is already running");
    }
    gate = true;
    EXPECT_TRUE(once->WaitDone(10000));
    once->Release();
    // Exactly 101 also shows that the refused second start caused no extra run.
    EXPECT_TRUE(Eventually(marker2, 101));
}

struct Counted {
    static int deleted;
    virtual ~Counted() { ++deleted; }
};
int Counted::deleted = 0;

TEST(RuntimeOwning, OwnershipMovesOnCopy) {
    Counted::deleted = 0;
    auto* obj = new Counted;
    {
        OwningPtr<Counted> b;
        {
            OwningPtr<Counted> a(obj);
            // Assignment hands ownership to b while a keeps a plain pointer. When a goes out of
            // scope nothing is deleted; the object dies with b.
            b = a;
            EXPECT_EQ(a.Get(), obj);
        }
        EXPECT_EQ(Counted::deleted, 0);
    }
    EXPECT_EQ(Counted::deleted, 1);
    {
        // The flag selects array deletion, which destroys all three elements: 1 + 3 = 4.
        OwningPtr<Counted> arr(new Counted[3], true);
    }
    EXPECT_EQ(Counted::deleted, 4);
    OwningPtr<Counted> r(new Counted);
    // Gives up ownership but keeps the pointer, so Get() still returns it and the caller has to
    // delete it or hand it back.
    Counted* raw = r.Release();
    EXPECT_EQ(r.Get(), raw);
    r.Reset(raw);  // same pointer: owner again, nothing deleted
    EXPECT_EQ(Counted::deleted, 4);
}

TEST(RuntimeAddresses, Texts) {
    HostAddress a(std::string("10.0.0.1"), 22);
    EXPECT_EQ(a.GetKind(), HostAddress::kIp4);
    EXPECT_EQ(a.EndpointText(), "10.0.0.1:22");
    // This one dotted address is treated as a name, unlike other numeric text such as 10.0.0.1.
    HostAddress bcast(std::string("255.255.255.255"), 1);
    EXPECT_EQ(bcast.GetKind(), HostAddress::kDnsName);
    HostAddress name(std::string("example"), 80);
    EXPECT_EQ(name.Ip4Text(), "(not an IP4 address)");
    EXPECT_EQ(name.EndpointText(), "example:80");
    // Clearing resets the port along with the address, hence ":0" and not ":22".
    a.Clear();
    EXPECT_EQ(a.EndpointText(), "(no address):0");
    // The number is read from its highest byte down: 7F is 127, so 0x7F000001 is 127.0.0.1.
    EXPECT_EQ(HostAddress(0x7F000001u, 5).Ip4Text(), "127.0.0.1");
}

// A trailing separator is ignored before splitting, so "a/b/" gives "a" and "b". A path without a
// separator comes back whole as the directory with an empty last part, which callers must not
// mistake for a file name.
TEST(RuntimePathPiecesTest, SplitAndJoin) {
    struct Case {
        const char* path;
        const char* dir;
        const char* last;
    } cases[] = {{"a/b/c", "a/b", "c"}, {"a/b/", "a", "b"}, {"/a", "", "a"}, {"abc", "abc", ""}, {"/", "", ""}};
    for (const auto& c : cases) {
        auto s = SplitPath(utf8string(c.path), '/');
        EXPECT_EQ(std::string(s.directory), c.dir) << c.path;
        EXPECT_EQ(std::string(s.last), c.last) << c.path;
    }
    EXPECT_EQ(std::string(JoinPath(utf8string("a/"), utf8string("/b"), '/')), "a/b");
    EXPECT_EQ(std::string(JoinPath(utf8string("a"), utf8string("b"), '/')), "a/b");
    EXPECT_EQ(std::string(JoinPath(utf8string("a/"), utf8string("b"), '/')), "a/b");
    EXPECT_EQ(std::string(JoinPath(utf8string(""), utf8string("b"), '/')), "b");
    // A leading or doubled separator produces an empty element, a trailing one does not: "", "a",
    // "", "b". Joining therefore returns the path without its final slash.
    auto els = SplitElements(ucs2string(u"/a//b/"), u'/');
    ASSERT_EQ(els.size(), 4u);
    EXPECT_EQ(els[1], ucs2string(u"a"));
    EXPECT_TRUE(els[2].empty());
    EXPECT_EQ(JoinElements(els, u'/'), ucs2string(u"/a//b"));
    // A '/'-valued trail byte of a double-byte character is no separator.
    dbcsstring sjis(932, std::string("x/\x81/", 4));
    // 0x81 is a lead byte in page 932, so the slash after it belongs to that character and the
    // split falls at index 1. A plain byte search would have returned "x/\x81".
    EXPECT_EQ(std::string(SplitPath(sjis, '/').directory), "x");
    EXPECT_STREQ(ToUpperAscii(NoCrtString<char>("ab\xC3\xA9")).CStr(), "AB\xC3\xA9");
}

TEST(RuntimeSftpRecordsTest, AttrsOnTheWire) {
    SFTP::Attrs dir(2);
    std::string v3, v4;
    SFTP::EncodeAttrs(dir, 3, v3);
    SFTP::EncodeAttrs(dir, 4, v4);
    // Version 3 carries no type, so only four zero flag bytes appear; version 4 adds the type
    // byte, here 2.
    EXPECT_EQ(v3, std::string(4, '\0'));
    EXPECT_EQ(v4, std::string("\0\0\0\0\x02", 5));

    SFTP::Attrs half;
    // Version 3 has one flag for both times, so an access time without a modify time is left out
    // entirely.
    half.hasAccessTime = true;
    half.accessTime = 5;
    std::string w;
    SFTP::EncodeAttrs(half, 3, w);
    EXPECT_EQ(w, std::string(4, '\0'));

    SFTP::Attrs times;
    times.hasAccessTime = times.hasModifyTime = true;
    // Version 3 times are unsigned 32-bit values: -1 is raised to 0, and 0xFFFFFFFF is the largest
    // that still fits.
    times.accessTime = -1;
    times.modifyTime = 0xFFFFFFFFll;
    w.clear();
    SFTP::EncodeAttrs(times, 3, w);
    size_t pos = 0;
    SFTP::Attrs back;
    ASSERT_TRUE(SFTP::DecodeAttrs(reinterpret_cast<const unsigned char*>(w.data()), w.size(), pos, 3, back));
    EXPECT_EQ(back.accessTime, 0);
    EXPECT_EQ(back.modifyTime, 4294967295ll);
    EXPECT_EQ(pos, w.size());
    pos = 0;
    // One byte short of a full record must be reported as a failure rather than read past the end.
    EXPECT_FALSE(SFTP::DecodeAttrs(reinterpret_cast<const unsigned char*>(w.data()), w.size() - 1, pos, 3, back));

    SFTP::Attrs unknown;
    unknown.hasPermissions = true;
    // With no explicit type, the top bits of the permissions decide: 0x4000 marks a directory (2)
    // and 0x8000 a regular file (1). Without permissions the answer is 5, unknown.
    unknown.permissions = 0x41ED;
    EXPECT_EQ(unknown.EffectiveType(), 2);
    unknown.permissions = 0x81A4;
    EXPECT_EQ(unknown.EffectiveType(), 1);
    unknown.hasPermissions = false;
    EXPECT_EQ(unknown.EffectiveType(), 5);
}

TEST(RuntimeSftpRecordsTest, BlockSizesAndConnectionFailures) {
    SFTP::BlockSizing p;
    EXPECT_EQ(SFTP::NextBlockSize(1000, 999, p, 8000), 2500u);
    EXPECT_EQ(SFTP::NextBlockSize(32768, 2999, p, 32768), 19114u);
    EXPECT_EQ(SFTP::NextBlockSize(1000, 1999, p, 1000), 1000u);
    // A second argument of 0 must not cause a division by zero, and the result stays at 32768 even
    // though the last argument would allow far more.
    EXPECT_EQ(SFTP::NextBlockSize(1000, 0, p, 1000000), 32768u);
    // Codes 6 and 7 are the SFTP codes for no connection and connection lost, while 4 is a general
    // failure. The first field must be true too, as the last case shows.
    EXPECT_TRUE(SFTP::IsConnectionFailure({true, 7}));
    EXPECT_FALSE(SFTP::IsConnectionFailure({true, 4}));
    EXPECT_FALSE(SFTP::IsConnectionFailure({false, 6}));
}

}  // namespace
