/*
 * Checks the small parts that the server's policy rests on: speed limiting, wildcard matching,
 * flood counting, bans, command line splitting, path mapping and the file-system identity of a
 * thread. Time is passed in as plain numbers where a part needs it, so expiry and tick wrap are
 * tested without sleeping. The string tests walk tables of inputs and expected answers. The tests
 * on links and identity build a scratch tree under /tmp and remove it at their end, and the
 * identity test is skipped unless it runs as root.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>
#include <atomic>
#include <thread>
#include <fcntl.h>

#include "config/PersistedWexaFtpSettings.h"
#include "server/policy/UnixAccounts.h"

#include "server/policy/PathMapping.h"
#include "server/policy/ConnectionCounts.h"
#include "server/policy/PolicyHelpers.h"
#include "server/policy/SiteCommandLine.h"

using plib::TString;
namespace fs = std::filesystem;

// TryRecord takes bytes, direction and the tick in milliseconds. The speed is bytes times 1000
// over the elapsed time, with zero counted as 1 ms: 1000 bytes give 1000000 B/s at 0 and at 1 ms,
// and 500000 at 2 ms. Without that minimum the first query would divide by zero.
TEST(PolicySpeedLimiter, UnlimitedNeverWaitsAndMeasuresOneMillisecondMinimum) {
    CSpeedLimiter l;
    EXPECT_TRUE(l.TryRecord(1000, false, 5000));
    EXPECT_EQ(l.GetCurrentSpeed(5000), 1000000u);
    EXPECT_EQ(l.GetCurrentSpeed(5001), 1000000u);
    EXPECT_EQ(l.GetCurrentSpeed(5002), 500000u);
    // These blocks add up to about 107 thousand million bytes in a single tick, far past what 32
    // bits hold, and still none is held back while no limit is set.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(l.TryRecord(1u << 30, false, 5000));
}

TEST(PolicySpeedLimiter, LimitHoldsBackUntilEnoughTimePassed) {
    CSpeedLimiter l;
    l.DownloadLimit = 500000;
    // An empty limiter has no speed to measure yet, so the first block passes whatever the limit
    // is.
    ASSERT_TRUE(l.TryRecord(1000, false, 100));
    EXPECT_FALSE(l.TryRecord(1000, false, 101));  // 1000000 B/s > limit
    // The refused block must not be recorded. If it were, tick 102 would see 2000 bytes in 2 ms,
    // again 1000000 B/s, and a caller that keeps retrying would slow itself down.
    EXPECT_EQ(l.SampleCount(), 1u);
    EXPECT_TRUE(l.TryRecord(1000, false, 102));  // 500000 B/s: not above
    // Uploads use their own limit.
    EXPECT_TRUE(l.TryRecord(1000, true, 102));
}

TEST(PolicySpeedLimiter, OldSamplesDroppedOnlyWhileMoreThanTwoRemain) {
    CSpeedLimiter l;
    l.TryRecord(10, false, 0);
    l.TryRecord(10, false, 1);
    // 20 bytes over 50000 ms are 0.4 B/s, which integer division makes 0. Asking for the speed
    // does not drop samples, however old they are.
    EXPECT_EQ(l.GetCurrentSpeed(50000), 0u);
    EXPECT_EQ(l.SampleCount(), 2u);
    // The new sample makes three, so the one from tick 0 goes. The one from tick 1 is just as
    // outdated but stays, as dropping stops at two. It leaves with the record at 50001, and at
    // 50002 the three samples left are recent.
    l.TryRecord(10, false, 50000);
    EXPECT_EQ(l.SampleCount(), 2u);
    l.TryRecord(10, false, 50001);
    l.TryRecord(10, false, 50002);
    EXPECT_EQ(l.SampleCount(), 3u);
}

TEST(PolicySpeedLimiter, SpeedCountsOnlyTheSamplesKept) {
    CSpeedLimiter l;
    // This large sample would hide the current speed if its bytes stayed in the sum: 1002000 bytes
    // over 20002 ms are only 50094 B/s, well below the limit set further down.
    l.TryRecord(1000000, false, 0);
    l.TryRecord(1000, false, 20000);
    l.TryRecord(1000, false, 20001);  // the first sample is dropped now
    EXPECT_EQ(l.SampleCount(), 2u);
    EXPECT_EQ(l.GetCurrentSpeed(20002), 1000000u);  // 2000 bytes in 2 ms
    l.DownloadLimit = 999999;
    EXPECT_FALSE(l.TryRecord(1000, false, 20002));
    // 2000 bytes in 3 ms are 666666 B/s, under the limit of 999999. One tick earlier the same
    // bytes gave 1000000 B/s and the block was refused.
    EXPECT_TRUE(l.TryRecord(1000, false, 20003));  // 2000 bytes in 3 ms
}

// Only "*" (a run of any length, also none) and "?" (exactly one character) are special, the
// pattern must cover the whole text, and case counts. The other characters stand for themselves,
// so a dot does not match the letters in "127a0b0c1", and "[", "(a|b)", "a+" and "\d" are no
// expressions.
TEST(PolicyMatchWildcard, Patterns) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"192.168.1.*", "192.168.1.20", true},  {"192.168.1.*", "192.168.10.2", false},
        {"192.168.1.*", "192.168.1", false},    {"10.0.0.?", "10.0.0.7", true},
        {"10.0.0.?", "10.0.0.17", false},       {"*", "", true},
        {"*", "anything", true},                {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},     {"127.0.0.1", "127a0b0c1", false},
        {"Host", "host", false},                {"::1", "::1", true},
        {"[", "[", true},                       {"(a|b)", "a", false},
        {"a+", "aa", false},                    {"a+", "a+", true},
        {"\\d", "1", false},                    {"*.*.*.*", "1.2.3.4", true},
        {"1*4", "1234", true},                  {"1*4", "12345", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchWildcard(TString(c.pattern), TString(c.text)), c.match) << c.pattern << " / " << c.text;
}

TEST(PolicyTimedText, OlderThan) {
    CTimedText t(TString("a"), 1000);
    // A span of all bits set counts as passed even at age zero, where a plain comparison would say
    // no.
    EXPECT_TRUE(t.IsOlderThan(0xFFFFFFFFu, 1000));
    // The span is in seconds and the ticks in milliseconds. An age of exactly 5000 ms is not yet
    // older than 5 s; 5001 ms is.
    EXPECT_FALSE(t.IsOlderThan(5, 6000));
    EXPECT_TRUE(t.IsOlderThan(5, 6001));
    // The age is the unsigned difference of the ticks, so 0x10 minus 0xFFFFFF00 gives 272 ms and
    // stays below one second. A signed or widened difference would go wrong at the wrap.
    CTimedText wrapped(TString("b"), 0xFFFFFF00u);
    EXPECT_FALSE(wrapped.IsOlderThan(1, 0x10u));  // 0x110 ms across the wrap
}

// Each arrival answers how many connections its address made within the
// window, this one included, whatever else the window holds.
TEST(PolicyFloodWindow, CountsEachAddressWithinTheWindow) {
    // The window is 5 s and an age of exactly 5000 ms still counts: at 6000 the "a" from 1000 is
    // included, giving 3. At 6101 the entries from 1000 and 1100 are 5101 and 5001 ms old and go,
    // which leaves 2000, 6000 and the new one.
    ConnectionCounts::CFloodWindow w;
    struct Step {
        const char* address;
        uint32_t now;
        uint32_t count;
        size_t kept;
    } steps[] = {
        {"a", 1000, 1, 1}, {"b", 1100, 1, 2}, {"a", 2000, 2, 3}, {"a", 6000, 3, 4},
        {"b", 6101, 1, 3},   // the first "a" and "b" are older than 5 s now
        {"a", 7001, 2, 3},   // so is the second "a"; the one at 6000 still counts
        {"c", 0xFFFFFF00u, 1, 1},  // the tick wrapped: everything before is old
        {"c", 0x100u, 2, 2},       // 512 ms later, across the wrap
    };
    for (const Step& s : steps) {
        EXPECT_EQ(w.Arrive(TString(s.address), s.now, 5), s.count) << s.address << " at " << s.now;
        // The size is read after Arrive because the arrival itself drops what is too old; there is
        // no separate cleanup step.
        EXPECT_EQ(w.size(), s.kept) << s.address << " at " << s.now;
    }
    // A window of all bits set counts nothing and keeps nothing.
    ConnectionCounts::CFloodWindow off;
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(off.Arrive(TString("a"), 1000 + i, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(off.size(), 0u);
}

// Many addresses in one window: each keeps its own count, and all of them
// leave together once the window has passed.
TEST(PolicyFloodWindow, ManyAddressesKeepTheirOwnCounts) {
    ConnectionCounts::CFloodWindow w;
    // The round serves as the tick, so the arrivals lie within 3 ms, none expires, and the count
    // of an address equals the round.
    for (uint32_t round = 1; round <= 3; ++round)
        for (int i = 0; i < 5000; ++i)
            ASSERT_EQ(w.Arrive(TString("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)), round, 5),
                      round);
    EXPECT_EQ(w.size(), 15000u);
    // The older entries are at least 9997 ms old by now. One arrival from a single address clears
    // those of the other 4999 as well.
    EXPECT_EQ(w.Arrive(TString("10.0.0.0"), 10000, 5), 1u);
    EXPECT_EQ(w.size(), 1u);
}

TEST(PolicyIsBanned, ExpiryAndCase) {
    auto ban = [](const char* name, int64_t start, int32_t duration) {
        CPersistedWexaFtpSettings::CBanEntry entry;
        entry.Name = TString(name);
        entry.StartTime = start;
        entry.Duration = duration;
        return entry;
    };
    // A duration of -1 has no end. The other ban starts at 1000 and lasts 60 s, so it holds up to
    // and including 1060. Names are found without regard to case.
    CPersistedWexaFtpSettings::CBanSet bans{ban("forever", 0, -1), ban("Bob", 1000, 60)};
    EXPECT_TRUE(IsBanned(TString("FOREVER"), bans, 1LL << 40));
    EXPECT_FALSE(IsBanned(TString("alice"), bans, 1000));
    EXPECT_TRUE(IsBanned(TString("bob"), bans, 1060));  // end second still holds
    EXPECT_EQ(bans.size(), 2u);
    // The lookup removes the entry it finds expired, so the set passed in shrinks from two to one.
    // A caller must therefore not hand in a set that others are reading.
    EXPECT_FALSE(IsBanned(TString("bob"), bans, 1061));
    EXPECT_EQ(bans.size(), 1u);
}

TEST(PolicySiteCommandLine, SplitsLikeAWindowsCommandLine) {
    // A backslash escapes only before a quote: `a\"b` yields a quote, `"a\\" b` yields one
    // backslash and then closes the quotes, and `x\y` stays as it is. A doubled quote inside
    // quotes is one literal quote. Shell characters such as ";" are ordinary text.
    struct Case {
        const char* text;
        std::vector<const char*> args;
    } cases[] = {
        {"", {}},
        {"  a  b ", {"a", "b"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\\\"b", {"a\"b"}},
        {"\"a\\\\\" b", {"a\\", "b"}},
        {"x\\y", {"x\\y"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"; touch /tmp/x", {";", "touch", "/tmp/x"}},
    };
    for (const Case& c : cases) {
        auto got = WexaPolicy::SplitCommandLineArguments(TString(c.text));
        // The loop below indexes the expected list by the size of the result, so a different count
        // has to end the test here.
        ASSERT_EQ(got.size(), c.args.size()) << c.text;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], TString(c.args[i])) << c.text;
    }
}

TEST(PolicySiteCommandLine, PlaceholdersBecomeQuotedParameters) {
    // Quotes already around %1 are not doubled and a bare %1 gets them. The match is purely
    // textual: "%10" is taken as "%1" followed by a zero.
    TString script("zip \"%1\" %2 %10");
    EXPECT_TRUE(WexaPolicy::ReplacePlaceholder(script, TString("%1"), WexaPolicy::ParamRef(1)));
    EXPECT_EQ(script, TString("zip \"${1}\" %2 \"${1}\"0"));
    EXPECT_FALSE(WexaPolicy::ReplacePlaceholder(script, TString("%3"), WexaPolicy::ParamRef(3)));
    // The pipe is caught with the flag off and a double quote with it on. `$(id); x` passes, since
    // arguments reach the script as parameters and are not read as script text.
    EXPECT_TRUE(WexaPolicy::HasCommandSeparators(TString("a|b"), false));
    EXPECT_TRUE(WexaPolicy::HasCommandSeparators(TString("a\"b"), true));
    EXPECT_FALSE(WexaPolicy::HasCommandSeparators(TString("$(id); x"), true));
}

// The result starts with a slash, empty and "." parts vanish, and a trailing slash is kept. A ".."
// at the top stays there: in "/a/b/../../../c" two of them undo a and b, the third has nothing
// left to undo, and "/c" remains. A backslash is part of a name.
TEST(PolicyPathMapping, CanonicalClientPaths) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "/"},           {"/", "/"},          {"/a/./b/", "/a/b/"},     {"/../..", "/"},
        {"/../../etc", "/etc"}, {"a//b", "/a/b"}, {"/a/b/../../../c", "/c"}, {"/a\\..\\b", "/a\\..\\b"},
    };
    for (const Case& c : cases) {
        TString out;
        ASSERT_TRUE(WexaPolicy::CanonicalClientPath(TString(c.in), out)) << c.in;
        EXPECT_EQ(out, TString(c.out)) << c.in;
    }
}

TEST(PolicyPathMapping, PrefixesMatchWholeSegments) {
    // The base counts as under itself even without its trailing slash. Real paths are compared
    // with case, and "/srv/ftpx" only shares letters with the base.
    EXPECT_TRUE(WexaPolicy::IsPathUnder(TString("/srv/ftp/a"), TString("/srv/ftp/")));
    EXPECT_TRUE(WexaPolicy::IsPathUnder(TString("/srv/ftp"), TString("/srv/ftp/")));
    EXPECT_FALSE(WexaPolicy::IsPathUnder(TString("/srv/ftpx"), TString("/srv/ftp/")));
    EXPECT_FALSE(WexaPolicy::IsPathUnder(TString("/srv/FTP/a"), TString("/srv/ftp/")));
    TString rest;
    // Virtual paths ignore case, unlike real ones. The remainder keeps its leading slash, or is
    // empty when the path is the virtual folder itself, so it can be appended to a real folder
    // that has no trailing slash.
    EXPECT_TRUE(WexaPolicy::MatchVirtualPrefix(TString("/PUB/a.txt"), TString("/pub"), rest));
    EXPECT_EQ(rest, TString("/a.txt"));
    EXPECT_TRUE(WexaPolicy::MatchVirtualPrefix(TString("/pub"), TString("/pub/"), rest));
    EXPECT_EQ(rest, TString(""));
    EXPECT_FALSE(WexaPolicy::MatchVirtualPrefix(TString("/public/x"), TString("/pub"), rest));
}

// The index answers what a match against each virtual path in turn answers:
// the first that covers the path, in the order given, with its remainder.
TEST(PolicyPathMapping, VirtualPrefixIndexFindsWhatAScanFinds) {
    // The order matters because the first match wins, not the longest: "/Q/r/s" belongs to "/q" at
    // place 0 although "/q/r" fits more of it. "/pub/inner" is not under "/pub/in", so it falls to
    // "/PUB" with "/inner" left over.
    const std::vector<TString> virtuals = {TString("/q"), TString("/pub/in"), TString("/PUB"), TString("/pub"),
                                           TString("/a/b/"), TString("/"), TString(""), TString("/a"),
                                           TString("/x.y"), TString("/Ab/c"), TString("/ab"), TString("/q/r")};
    WexaPolicy::CVirtualPrefixIndex index;
    for (const TString& v : virtuals) index.Add(v);
    const char* rests[] = {"/", "/pub", "/pub/", "/Pub/in/x", "/pub/inner", "/public", "/a", "/a/", "/a/b",
                           "/A/B/c/d", "/a/bc", "/x.y/z", "/x.yz", "/ab/c/d", "/AB", "/abc", "/pub//x", "/zzz", "/Q/r/s", "/q/rs"};
    for (const char* text : rests) {
        const TString rest(text);
        size_t expected = WexaPolicy::CVirtualPrefixIndex::kNone;
        TString expectedRemainder;
        // The plain scan is the reference. It stops at the first match, which also leaves the
        // remainder of that match in expectedRemainder.
        for (size_t i = 0; i < virtuals.size(); ++i) {
            if (WexaPolicy::MatchVirtualPrefix(rest, virtuals[i], expectedRemainder)) {
                expected = i;
                break;
            }
        }
        TString remainder;
        EXPECT_EQ(index.FindFirst(rest, remainder), expected) << text;
        if (expected != WexaPolicy::CVirtualPrefixIndex::kNone) {
            EXPECT_EQ(remainder, expectedRemainder) << text;
        }
    }
}

TEST(PolicyPathMapping, SymbolicLinksMustStayUnderTheBase) {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/policy-links-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path top(tmpl);
    fs::create_directories(top / "root" / "sub");
    fs::create_directories(top / "outside");
    fs::create_symlink(top / "outside", top / "root" / "escape");
    fs::create_symlink(top / "root" / "sub", top / "root" / "inner");
    // The target does not exist, but creating a file through this link would place it outside. It
    // must be refused, unlike "not/yet/there", whose missing parts would be made under the root.
    fs::create_symlink(top / "outside" / "missing", top / "root" / "dangling");
    TString base(top.string() + "/root/");
    auto under = [&](const std::string& rel) {
        return WexaPolicy::StaysUnderPhysically(TString(top.string() + "/root/" + rel), base);
    };
    EXPECT_TRUE(under("sub/new.txt"));
    EXPECT_TRUE(under("inner/x"));
    EXPECT_TRUE(under("not/yet/there"));
    EXPECT_FALSE(under("escape"));
    EXPECT_FALSE(under("escape/new.txt"));
    EXPECT_FALSE(under("dangling"));
    // The root itself swapped for a link to elsewhere right after a check:
    // nothing below it passes, even while the root's resolution is reused.
    fs::rename(top / "root", top / "root.old");
    fs::create_symlink(top / "outside", top / "root");
    EXPECT_FALSE(under("new.txt"));
    EXPECT_FALSE(under("escape"));
    fs::remove_all(top);
}

// The check that opens what it checked: the same answers as without, and a
// descriptor only for a path that holds no link, of the very file named.
TEST(PolicyPathMapping, TheCheckOpensOnlyWhatItProvedToStayUnder) {
    char tmpl[] = "/tmp/policy-opened-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path top(tmpl);
    fs::create_directories(top / "root" / "sub");
    fs::create_directories(top / "outside");
    std::ofstream(top / "root" / "sub" / "f.txt") << "inside";
    // Names that merely begin or end with dots are names like any other.
    for (const char* name : {"..x", ".x", "x..", "..."}) std::ofstream(top / "root" / "sub" / name) << "in";
    std::ofstream(top / "outside" / "secret.txt") << "secret";
    fs::create_symlink(top / "outside" / "secret.txt", top / "root" / "escape");
    fs::create_symlink(top / "root" / "sub" / "f.txt", top / "root" / "inner");
    fs::create_symlink(top / "outside" / "missing", top / "root" / "dangling");
    // Opening a FIFO for reading normally waits for a writer. There is none here, so a check that
    // opened it in the blocking way would hang the test.
    ASSERT_EQ(::mkfifo((top / "root" / "pipe").c_str(), 0600), 0);
    TString base(top.string() + "/root/");
    struct {
        const char* rel;
        // "under" is the answer expected with and without a descriptor asked for; "opened" tells
        // whether one comes back. They differ for "inner", which stays under the root but goes
        // through a link, and for "not/yet/there", where there is nothing to open.
        bool under;
        bool opened;
    } cases[] = {
        {"sub/f.txt", true, true},  {"sub/f.txt/", true, true}, {"sub", true, true},
        {"pipe", true, true},       {"inner", true, false},     {"not/yet/there", true, false},
        {"escape", false, false},   {"dangling", false, false}, {"sub/../../outside/secret.txt", false, false},
        // Only a path of plain parts (no empty, "." or ".." one) is opened;
        // a ".." anywhere is resolved where it leads.
        {"sub/..x", true, true},    {"sub/.x", true, true},     {"sub/x..", true, true},
        {"sub/...", true, true},    {"sub/./f.txt", true, false}, {"./sub/f.txt", true, false},
        {"sub//f.txt", true, false}, {"sub/../sub/f.txt", true, false}, {"sub/../../root/sub/f.txt", true, false},
        {"sub/f.txt/..", true, false}, {"../outside/secret.txt", false, false}, {"sub/../..", false, false},
    };
    // The listing holds a descriptor of its own, but it does so in both counts and cancels out.
    // Equal counts show that refused paths leave none open either.
    const auto descriptors = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), {}); };
    const auto before = descriptors();
    for (const auto& c : cases) {
        const TString path(top.string() + "/root/" + c.rel);
        EXPECT_EQ(WexaPolicy::StaysUnderPhysically(path, base), c.under) << c.rel;
        // It starts negative, so a call that leaves it untouched reads as having opened nothing.
        int fd = -2;
        EXPECT_EQ(WexaPolicy::StaysUnderPhysically(path, base, &fd), c.under) << c.rel;
        EXPECT_EQ(fd >= 0, c.opened) << c.rel;
        if (fd < 0) continue;
        struct stat byFd, byName;
        ASSERT_EQ(::fstat(fd, &byFd), 0);
        // With a trailing slash lstat would fail on a regular file, so the slashes are cut before
        // the name is looked up.
        std::string name = path.ToNarrow();
        while (name.back() == '/') name.pop_back();
        // lstat looks at the name itself. Had the check followed a final link, the two inode
        // numbers would differ.
        ASSERT_EQ(::lstat(name.c_str(), &byName), 0) << c.rel;
        EXPECT_EQ(byFd.st_ino, byName.st_ino) << c.rel;
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY) << c.rel;
        ::close(fd);
    }
    EXPECT_EQ(descriptors(), before);
    fs::remove_all(top);
}

TEST(PolicyFsIdentity, GuardChangesOnlyTheCallingThreadAndRestores) {
    // Taking on another user's identity needs root; the expectations at the end also assume uid 0
    // as the starting point.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    WexaPolicy::CUnixIdentity nobody;
    nobody.Name = "nobody";
    nobody.Uid = 65534;
    nobody.Gid = 65534;
    nobody.Groups = {65534};
    char tmpl[] = "/tmp/policy-guard-XXXXXX";
    // mkdtemp makes the folder for its owner only. The mode is opened up so that the unprivileged
    // identity can create a file in it.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ::chmod(tmpl, 0777);
    std::string file = std::string(tmpl) + "/made";
    // A thread that already runs (as the server's connection threads do)
    // keeps its own identity while another one holds a guard.
    std::atomic<int> step{0};
    uid_t seenElsewhere = 1;
    // The two step values form a handshake: the thread reads its identity after the guard is set
    // and before it ends. Without them it might look too early or too late and prove nothing.
    std::thread other([&] {
        while (step.load() != 1) std::this_thread::yield();
        seenElsewhere = WexaPolicy::CurrentFsUid();
        step = 2;
    });
    {
        WexaPolicy::CFsIdentityGuard guard(&nobody);
        EXPECT_TRUE(guard.Ok());
        EXPECT_EQ(WexaPolicy::CurrentFsUid(), 65534u);
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        {
            // A guard for no identity changes nothing, and its end must not bring root back
            // either: the file made afterwards still belongs to 65534.
            WexaPolicy::CFsIdentityGuard none(nullptr);
            EXPECT_EQ(WexaPolicy::CurrentFsUid(), 65534u);
        }
        std::ofstream(file) << "x";
        // Root's file-system privileges are gone while the guard holds.
        int fd = ::open("/etc/shadow", O_RDONLY);
        EXPECT_LT(fd, 0);
        if (fd >= 0) ::close(fd);
    }
    other.join();
    EXPECT_EQ(seenElsewhere, 0u);
    EXPECT_EQ(WexaPolicy::CurrentFsUid(), 0u);
    EXPECT_EQ(WexaPolicy::CurrentFsGid(), 0u);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The owner of the file shows that the file system really used the guarded identity, not
    // merely that the getter reported it.
    EXPECT_EQ(st.st_uid, 65534u);
    fs::remove_all(tmpl);
}
