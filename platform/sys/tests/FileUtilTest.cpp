/*
 * Checks the path, wildcard, command line and size text functions, then the operations that touch
 * the disk. The text tests run tables of input and expected output. The file tests share a fixture
 * with a temporary folder, and mostly prepare and inspect files through the systest helpers, so
 * that a mistake in FileUtil cannot hide itself by being made both ways.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/WinError.h"
#include "platform/sys/FileUtil.h"
#include "platform/sys/tests/TestDir.h"

using namespace plib;

namespace {

std::string N8(const TString& s) { return s.ToNarrow(); }

// A path ending in a separator has no file name, and its directory is the parent: "C:\Data\" gives
// "C:\". A dot in a folder name starts no extension, nor does one followed by a blank, as in "one.
// two". HasDrive is true here only for paths that begin with "/", not for "C:".
TEST(SysPathText, FileNameDirectoryExtensionDrive) {
    struct Case {
        const char* path;
        const char* name;
        const char* dir;
        const char* ext;
        bool absolute;
    } cases[] = {
        {"C:\\Data\\", "", "C:\\", "", false},
        {"name", "name", "", "", false},
        {"C:name.txt", "name.txt", "", "txt", false},
        {"C:/Data/a.txt", "a.txt", "C:/Data/", "txt", false},
        {"/srv/ftp/a.tar.gz", "a.tar.gz", "/srv/ftp/", "gz", true},
        {"/srv/a.b/c", "c", "/srv/a.b/", "", true},
        {"/x/one. two", "one. two", "/x/", "", true},
        {"/", "", "", "", true},
        {"", "", "", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(N8(PathUtils::GetFileName(TString(c.path))), c.name) << c.path;
        EXPECT_EQ(N8(PathUtils::GetDirectory(TString(c.path))), c.dir) << c.path;
        EXPECT_EQ(N8(PathUtils::GetExtension(TString(c.path))), c.ext) << c.path;
        EXPECT_EQ(PathUtils::HasDrive(TString(c.path)), c.absolute) << c.path;
    }
}

// An empty separator keeps the kind the path already uses. ".." cannot climb above the root, so
// "/../../a" is "/a", but a relative path keeps a leading one: in "../a/b/../.." the last two
// remove b and a, which leaves "..". The leading double separator survives for "\" and is
// collapsed for "/".
TEST(SysPathText, NormalizeAndCombine) {
    struct Case {
        const char* path;
        const char* sep;
        const char* out;
    } cases[] = {
        {"/a/./b/../c", "/", "/a/c"},
        {"a\\b/..\\c", "", "a\\c"},
        {"a/b/../c", "", "a/c"},
        {"\\\\srv\\share\\..\\x", "\\", "\\\\srv\\x"},
        {"//srv/x", "/", "/srv/x"},
        {"/../../a", "/", "/a"},
        {"../a/b/../..", "/", ".."},
        {"/a/b/", "/", "/a/b/"},
        {"/a//b\\\\c", "/", "/a/b/c"},
        {"/a/..", "/", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(N8(PathUtils::Normalize(TString(c.path), TString(c.sep))), c.out) << c.path;

    std::string longPath;
    // Gives 10 * 9 + 90 * 10 + 300 * 11 = 4290 characters, more than Linux's PATH_MAX of 4096, so
    // a fixed buffer of that size would show up as a cut result.
    for (int i = 0; i < 400; ++i) longPath += "/segment" + std::to_string(i);
    EXPECT_EQ(N8(PathUtils::Normalize(TString(longPath + "/x/.."), TString("/"))), longPath);  // never cut

    // Combine normalizes only what it really joins. With an empty base or an absolute second part
    // it returns that part untouched, so "rel/../r" and "/abs/./p" keep their dots.
    EXPECT_EQ(N8(PathUtils::Combine(TString("/base/"), TString("x/../y"), TString("/"))), "/base/y");
    EXPECT_EQ(N8(PathUtils::Combine(TString(""), TString("rel/../r"), TString("/"))), "rel/../r");
    EXPECT_EQ(N8(PathUtils::Combine(TString("/base"), TString("/abs/./p"), TString("/"))), "/abs/./p");
    EXPECT_EQ(N8(PathUtils::JoinPath(TString("/base//"), TString("/"), TString("f"))), "/base/f");
}

// WildcardMatch is case-sensitive, and "*.*" also accepts a name without a dot. "ab" fails "*b*b"
// because one b cannot serve both places. MatchesPattern ignores case.
TEST(SysPathText, Wildcards) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"a.txt", "*.txt", true}, {"a.TXT", "*.txt", false}, {"noext", "*.*", true},  {"abc", "a?c", true},
        {"ac", "a?c", false},     {"a.b.c", "*.c", true},    {"x", "*", true},        {"ab", "*b*b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(WildcardMatch(TString(c.name), TString(c.pattern)), c.match) << c.name;
    EXPECT_TRUE(PathUtils::MatchesPattern(TString("/d/Report.TXT"), TString("*.txt")));
}

// The first word is the program and is dropped. Two backslashes before a quote give one backslash
// and the quote still opens a quoted part, so a\\"b c" is the single argument a\b c; one backslash
// makes the quote literal, and a backslash elsewhere stays as it is. A quoted empty argument is
// kept.
TEST(SysCommandLine, SplitAndSwitches) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"prog a b", {"a", "b"}},
        {"\"C:\\Program Files\\x.exe\" /install", {"/install"}},
        {"p \"a b\" c", {"a b", "c"}},
        {"p a\\\\\"b c\"", {"a\\b c"}},
        {"p a\\\"b", {"a\"b"}},
        {"p a\\b", {"a\\b"}},
        {"p \"\"", {""}},
        {"p", {}},
    };
    for (const auto& c : cases) {
        std::vector<TString> out;
        GetCommandLineArguments(TString(c.line), out, false);
        std::vector<std::string> got;
        for (auto& a : out) got.push_back(N8(a));
        EXPECT_EQ(got, c.args) << c.line;
    }
    // With the last parameter true, a line without arguments yields one empty entry, where the
    // table's last row, read with false, yields none.
    std::vector<TString> pad;
    GetCommandLineArguments(TString("p"), pad, true);
    ASSERT_EQ(pad.size(), 1u);
    EXPECT_TRUE(pad[0].IsEmpty());

    // Names are asked for without the slash and in exact case. A value follows "=" or is the next
    // argument, with its quotes taken off; a switch that comes last has an empty value.
    std::vector<TString> args = {TString("/silent"), TString("/lang=de"), TString("/server"), TString("\"host\"")};
    EXPECT_TRUE(HasCommandLineSwitch(TString("silent"), args));
    EXPECT_FALSE(HasCommandLineSwitch(TString("Silent"), args));
    EXPECT_EQ(N8(GetCommandLineValue(TString("lang"), args)), "de");
    EXPECT_EQ(N8(GetCommandLineValue(TString("server"), args)), "host");
    EXPECT_TRUE(GetCommandLineValue(TString("silent"), {TString("/silent")}).IsEmpty());
}

// Values from 1 KB up show three digits and are cut, not rounded: 1340 / 1024 = 1.308 gives 1.30,
// 2400016 bytes are 2.288 MB and give 2.28, and 123456789 bytes are 117.7 MB and give 117.
TEST(SysFormat, ByteSize) {
    struct Case {
        uint64_t n;
        const char* text;
    } cases[] = {{0, "0 bytes"},         {1023, "1023 bytes"},     {1024, "1.00 KB"},
                 {1536, "1.50 KB"},      {1340, "1.30 KB"},        {2400016, "2.28 MB"},
                 {123456789, "117 MB"},  {1ull << 40, "1.00 TB"}};
    for (const auto& c : cases) EXPECT_EQ(N8(FormatByteSize(c.n)), c.text) << c.n;
}

class SysFiles : public ::testing::Test {
protected:
    systest::TempDir dir;
    TString P(const std::string& name) const { return TString(dir / name); }
};

// A folder that already exists counts as success, and so does an empty path, which leaves nothing
// to create. A regular file in the middle of the path makes the call fail.
TEST_F(SysFiles, CreateDirectories) {
    EXPECT_TRUE(FileUtil::CreateDirectories(TString(dir.path)));
    EXPECT_TRUE(FileUtil::CreateDirectories(P("a/b/c/")));
    EXPECT_TRUE(FileUtil::IsDirectory(P("a/b/c")));
    systest::WriteBytes(dir / "file", "x");
    EXPECT_FALSE(FileUtil::CreateDirectories(P("file/sub/deeper")));
    EXPECT_TRUE(FileUtil::CreateDirectories(TString()));
}

TEST_F(SysFiles, ReadWriteText) {
    TString text(u"Gr\u00fc\u00dfe \U0001F600 line\r\n");
    ASSERT_TRUE(FileUtil::WriteUnicodeFile(P("u.txt"), text));
    // FF FE is the UTF-16 little-endian byte order mark, followed by "G" as two bytes. The length
    // 4 is given because the literal holds a zero byte that would otherwise end it early.
    EXPECT_EQ(systest::ReadBytes(dir / "u.txt").substr(0, 4), std::string("\xFF\xFEG\0", 4));
    EXPECT_EQ(FileUtil::ReadTextFile(P("u.txt")), text);

    // Without a byte order mark the text is read as UTF-8 and ends at the first zero byte, so only
    // the first 5 of these 10 bytes count.
    systest::WriteBytes(dir / "a.txt", std::string("caf\xC3\xA9\0tail", 10));
    EXPECT_EQ(FileUtil::ReadTextFile(P("a.txt")), TString(u"caf\u00e9"));
    EXPECT_TRUE(FileUtil::ReadTextFile(P("missing")).IsEmpty());

    const char bytes[] = {1, 0, 2};
    ASSERT_TRUE(FileUtil::WriteFile(P("b.bin"), 3, bytes));
    EXPECT_EQ(FileUtil::ReadFile(P("b.bin")), (FileUtil::Bytes{1, 0, 2}));
    EXPECT_EQ(FileUtil::GetFileSize(P("b.bin")), 3u);
    EXPECT_EQ(FileUtil::GetFileSize(P("missing")), 0u);
    // Writing no bytes empties the existing file. Its size is then 0, the same answer as for a
    // missing file, so GetFileSize cannot tell the two apart.
    ASSERT_TRUE(FileUtil::WriteFile(P("b.bin"), 0, nullptr));
    EXPECT_EQ(FileUtil::GetFileSize(P("b.bin")), 0u);
    EXPECT_FALSE(FileUtil::WriteFile(P("nodir/x"), 1, bytes));
}

TEST_F(SysFiles, MoveNeverReplaces) {
    systest::WriteBytes(dir / "from", "new");
    systest::WriteBytes(dir / "to", "old");
    EXPECT_FALSE(FileUtil::MoveFile(P("from"), P("to")));
    // Read directly after the failed move, before another call can replace the error.
    EXPECT_EQ(GetLastError(), winerr::kAlreadyExists);
    EXPECT_EQ(systest::ReadBytes(dir / "to"), "old");
    EXPECT_EQ(systest::ReadBytes(dir / "from"), "new");
    EXPECT_TRUE(FileUtil::MoveFile(P("from"), P("moved")));
    EXPECT_EQ(systest::ReadBytes(dir / "moved"), "new");
    EXPECT_FALSE(FileUtil::FileExists(P("from")));
}

TEST_F(SysFiles, WalkAndList) {
    FileUtil::CreateDirectories(P("sub"));
    systest::WriteBytes(dir / "b.txt", "1");
    systest::WriteBytes(dir / "A.TXT", "22");
    systest::WriteBytes(dir / "c.log", "");
    systest::WriteBytes(dir / "sub/d.txt", "");

    std::vector<std::string> seen;
    bool all = FileUtil::WalkDirectory(
        TString(dir.path), TString("*.txt"),
        [&](const TString& folder, const WIN32_FIND_DATAW& d) {
            // The folder arrives with its closing separator, so the name can be appended directly;
            // the + 1 cuts the separator after the root and leaves "sub/d.txt".
            seen.push_back(N8(folder + TString(d.cFileName)).substr(dir.path.size() + 1));
            return true;
        },
        true, true);
    EXPECT_TRUE(all);
    // The comparison relies on the walk's order as well as its content: names sorted, the
    // subfolder's file last. "*.txt" takes A.TXT too.
    EXPECT_EQ(seen, (std::vector<std::string>{"A.TXT", "b.txt", "sub/d.txt"}));

    int calls = 0;
    // The comma expression counts the call and then returns false, which ends the walk at the
    // first entry and becomes the walk's own result.
    EXPECT_FALSE(FileUtil::WalkDirectory(
        TString(dir.path), TString("*.*"), [&](const TString&, const WIN32_FIND_DATAW&) { return ++calls, false; },
        false, false));
    EXPECT_EQ(calls, 1);

    auto paths = FileUtil::ListDirectoryPaths(P("sub/"), TString("*.*"), false);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(N8(paths[0]), dir / "sub/d.txt");
    auto files = FileUtil::FindFiles(TString(dir.path), TString("*"));
    EXPECT_EQ(files.size(), 3u);  // not the folder, not recursive
    EXPECT_TRUE(FileUtil::ListDirectoryPaths(P("nothere"), TString("*"), true).empty());

    WIN32_FIND_DATAW fd;
    ASSERT_TRUE(FileUtil::GetFindData(P("A.TXT"), fd));
    EXPECT_EQ(FileUtil::GetFindDataSize(fd), 2u);
    EXPECT_EQ(TString(fd.cFileName), TString("A.TXT"));
    ASSERT_TRUE(FileUtil::GetFindData(P("sub"), fd));
    EXPECT_TRUE(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(FileUtil::GetFindData(P("none"), fd));
}

TEST_F(SysFiles, TempFiles) {
    // The file is created along with its name, which reserves it: the second call below must come
    // up with another one.
    TString name = FileUtil::CreateTempFileName(TString(dir.path));
    ASSERT_FALSE(name.IsEmpty());
    EXPECT_TRUE(PathUtils::GetFileName(name).StartsWith(TString("~")));
    EXPECT_TRUE(FileUtil::FileExists(name));
    EXPECT_NE(FileUtil::CreateTempFileName(TString(dir.path)), name);

    TString kept;
    {
        // Copies share one file, which goes when the last of them does. The path is kept outside
        // the block so that the removal can be checked after outer is gone.
        FileUtil::CTempFile outer;
        kept = outer.GetPath();
        ASSERT_TRUE(FileUtil::FileExists(kept));
        {
            FileUtil::CTempFile copy = outer;
            EXPECT_EQ(copy.GetPath(), kept);
        }
        EXPECT_TRUE(FileUtil::FileExists(kept));  // a copy went, the file stays
    }
    EXPECT_FALSE(FileUtil::FileExists(kept));

    // Neither null nor -1 cast to a pointer, the form of an invalid Windows handle, is an open
    // stream, so both must give an empty result.
    EXPECT_FALSE(FileUtil::MakeSharedFile(nullptr));
    EXPECT_FALSE(FileUtil::MakeSharedFile(reinterpret_cast<FILE*>(-1)));
    EXPECT_TRUE(FileUtil::MakeSharedFile(std::fopen(name.ToNarrow().c_str(), "r")));
}

// An executable gets its parameters as an argument array, never through a shell.
TEST_F(SysFiles, ShellOpenStartsProgramsWithArgumentArrays) {
    std::string script = dir / "tool.sh";
    // Each argument is printed with "|" after it, which makes the boundaries visible. The output
    // is renamed into place, so the wait below cannot find a half-written file.
    systest::WriteBytes(script, "#!/bin/sh\nprintf '%s|' \"$@\" > out.tmp && mv out.tmp out\n");
    chmod(script.c_str(), 0755);
    ASSERT_TRUE(ShellOpen(nullptr, TString("open"), TString(script), TString("\"a b\" ;touch pwned"),
                          TString(dir.path), 1));
    // ShellOpen may return before the script has finished, so this looks every 10 ms, up to 1000
    // times, about 10 seconds in all.
    for (int i = 0; i < 1000 && !FileUtil::FileExists(P("out")); ++i) usleep(10000);
    // The blank inside quotes stays within one argument, and ";" is ordinary text; a shell would
    // have run touch and left a file named pwned in this folder.
    EXPECT_EQ(systest::ReadBytes(dir / "out"), "a b|;touch|pwned|");
    EXPECT_FALSE(FileUtil::FileExists(P("pwned")));
}

TEST_F(SysFiles, SpecialFoldersFollowOverrides) {
    // One root is set with a trailing slash and one without; both must come back without it.
    setenv("WEXAFTP_COMMON_APPDATA", (dir.path + "/common/").c_str(), 1);
    setenv("WEXAFTP_USER_APPDATA", (dir.path + "/user").c_str(), 1);
    EXPECT_EQ(N8(PathUtils::GetSpecialFolder(CSIDL_COMMON_APPDATA)), dir / "common");
    EXPECT_EQ(N8(PathUtils::GetSpecialFolder(CSIDL_APPDATA)), dir / "user");
    // With the variable gone the common root is the system's /var/lib. Both variables are removed
    // before the test ends, as they would otherwise stay set for later tests in this process.
    unsetenv("WEXAFTP_COMMON_APPDATA");
    EXPECT_EQ(N8(PathUtils::GetSpecialFolder(CSIDL_COMMON_APPDATA)), "/var/lib");
    unsetenv("WEXAFTP_USER_APPDATA");
    EXPECT_TRUE(PathUtils::GetModuleFileName().EndsWith(TString("platform_sys_tests")));
    // Needs the probe to be built into the same folder as the test program. A name that is not
    // found there gets a path under share/wexaftp, even though no such file exists.
    EXPECT_EQ(PathUtils::FindProgramFile(TString("wexa_sys_probe")),
              PathUtils::GetDirectory(PathUtils::GetModuleFileName()) + TString("wexa_sys_probe"));
    EXPECT_TRUE(PathUtils::FindProgramFile(TString("no-such.html")).EndsWith(TString("/share/wexaftp/no-such.html")));
    EXPECT_EQ(FileUtil::GetLogicalDrives(), std::vector<TString>{TString("/")});
}

}  // namespace
