// The browser's rules without a window: ordering, history, reload
// intervals, which listed names are shown, URLs, response texts, the
// server list file, and the decisions of a transfer between panes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "admin/dialogs/browser/BrowserLogic.h"
#include "admin/dialogs/browser/ClientServerList.h"
#include "admin/dialogs/browser/TransferLogic.h"
#include "client/CompareFindData.h"
#include "client/LocalFtpClient.h"

using plib::TString;
using namespace browser;
namespace fs = std::filesystem;

namespace {

// Builds a record from zeroes, so the name is terminated and its tail is zero. The copy has no
// bound, so a name must be shorter than the array. The size is split into two 32-bit halves.
WIN32_FIND_DATAW Entry(const char16_t* name, bool folder, uint64_t size = 0) {
    WIN32_FIND_DATAW e{};
    e.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    std::u16string n(name);
    std::copy(n.begin(), n.end(), e.cFileName);
    e.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
    e.nFileSizeLow = static_cast<uint32_t>(size);
    return e;
}

// Sorts as the grid does: the comparison, reversed for a descending sort.
std::vector<std::u16string> Sorted(std::vector<WIN32_FIND_DATAW> list, int key, bool ascending) {
    // A stable sort keeps equal entries in input order, which the key 2 case below relies on. The
    // direction also goes into the comparison: it can then turn its own result round for folders,
    // so that the reversal here still leaves them first.
    std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
        int r = Ftp::CompareFindData(key, a, b, ascending);
        return ascending ? r < 0 : r > 0;
    });
    std::vector<std::u16string> names;
    for (const auto& e : list) names.emplace_back(e.cFileName);
    return names;
}

}  // namespace

TEST(CompareFindData, FoldersFirstInEveryColumnAndDirection) {
    // Mixed case and unsorted sizes are deliberate: by plain character codes "C.txt" would come
    // before "a.txt", and the sizes 5, 9 and 1 give an order that differs from the names.
    const std::vector<WIN32_FIND_DATAW> list = {Entry(u"b.txt", false, 5), Entry(u"Zed", true), Entry(u"a.txt", false, 9),
                                                Entry(u"alpha", true), Entry(u"..", true), Entry(u"C.txt", false, 1)};
    struct Case {
        int key;
        bool ascending;
        std::vector<std::u16string> expected;
    };
    const Case cases[] = {
        {0, true, {u"..", u"alpha", u"Zed", u"a.txt", u"b.txt", u"C.txt"}},
        {0, false, {u"Zed", u"alpha", u"..", u"C.txt", u"b.txt", u"a.txt"}},
        // Folders stay in ascending name order whatever the direction.
        {1, true, {u"..", u"alpha", u"Zed", u"C.txt", u"b.txt", u"a.txt"}},
        {1, false, {u"..", u"alpha", u"Zed", u"a.txt", u"b.txt", u"C.txt"}},
        {2, false, {u"..", u"alpha", u"Zed", u"b.txt", u"a.txt", u"C.txt"}},  // files equal: kept as they came
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sorted(list, c.key, c.ascending), c.expected) << "key " << c.key << " ascending " << c.ascending;
    // 1 << 33 has a low half of 0 and a high half of 2. Comparing low halves alone would find 0
    // below 5 and give the wrong sign.
    EXPECT_EQ(Ftp::CompareFindData(1, Entry(u"x", false, 1ull << 33), Entry(u"y", false, 5), true), 1);
}

TEST(BrowseHistory, BackForwardAndMenus) {
    CBrowseHistory h;
    TString current(u"/");
    // Advance receives the folder being left, before current moves on. After the loop current is
    // "/a/b/c/", which is not in Back itself.
    for (const char16_t* next : {u"/a/", u"/a/b/", u"/a/b/c/"}) {
        h.Advance(current);
        current = TString(next);
    }
    EXPECT_EQ(h.Back, (std::vector<TString>{u"/", u"/a/", u"/a/b/"}));
    auto menu = CBrowseHistory::MenuEntries(h.Back, kBackBase);
    ASSERT_EQ(menu.size(), 3u);
    // The menu shows the newest folder first, but the command number follows the place in Back:
    // index 2 carries 2026, index 1 carries 2025.
    EXPECT_EQ(menu.front(), std::make_pair(2026, TString(u"/a/b/")));

    // The jump works on a copy, so h still holds three back entries for the single steps further
    // down.
    CBrowseHistory jump = h;
    TString target;
    ASSERT_TRUE(jump.Move(2025, current, target));  // "/a/" from the back menu
    EXPECT_EQ(target, TString(u"/a/"));
    EXPECT_EQ(jump.Back, (std::vector<TString>{u"/"}));
    // A jump over several folders stores the one being left first, then the skipped one. The end
    // of Forward is therefore the nearest step, "/a/b/", just as the end of Back is.
    EXPECT_EQ(jump.Forward, (std::vector<TString>{u"/a/b/c/", u"/a/b/"}));

    ASSERT_TRUE(h.Move(kBack, current, target));
    EXPECT_EQ(target, TString(u"/a/b/"));
    EXPECT_EQ(h.Back, (std::vector<TString>{u"/", u"/a/"}));
    EXPECT_EQ(h.Forward, (std::vector<TString>{u"/a/b/c/"}));
    // The same variable serves as the current folder and as the result, so Move must cope with
    // both being one object.
    ASSERT_TRUE(h.Move(kForward, target, target));
    EXPECT_EQ(target, TString(u"/a/b/c/"));
    EXPECT_TRUE(h.Forward.empty());

    // A reload of the same folder adds nothing; a new folder empties forward.
    h.Advance(TString(u"/x/"));
    h.Advance(TString(u"/x/"));
    EXPECT_EQ(std::count(h.Back.begin(), h.Back.end(), TString(u"/x/")), 1);
    CBrowseHistory empty;
    EXPECT_FALSE(empty.Move(kBack, current, target));
    EXPECT_FALSE(empty.Move(kForward, current, target));
    // An empty folder name is shown as a backslash, and the call also rewrites the entry in the
    // list it was given, as the second check proves.
    std::vector<TString> drives{TString()};
    EXPECT_EQ(CBrowseHistory::MenuEntries(drives, kBackBase).front().second, TString(u"\\"));
    EXPECT_EQ(drives.front(), TString(u"\\"));
}

TEST(BrowserPaths, ReloadIntervalsFoldersAndUp) {
    // The commands are consecutive numbers starting at kReloadDisable. Each interval is one below
    // a round value, such as 14999 for 15000. Disabled gives -1, while a number just outside the
    // range gives 0, so callers can tell the two apart.
    const int expected[] = {-1, 14999, 29999, 59999, 119999, 299999, 899999, 1799999};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(GetTicksForReloadCmdId(kReloadDisable + i), expected[i]);
    EXPECT_EQ(GetTicksForReloadCmdId(kReloadLast + 1), 0);
    EXPECT_EQ(GetTicksForReloadCmdId(kReloadDisable - 1), 0);

    // The doubled slash collapses, "a/.." cancels out and a closing slash is added. The root
    // already has its slash and gains no second one.
    EXPECT_EQ(FolderForm(TString(u"/pub//a/../b"), TString(u"/")), TString(u"/pub/b/"));
    EXPECT_EQ(FolderForm(TString(u"/"), TString(u"/")), TString(u"/"));
    // Folder comparison ignores letter case, unlike SameFinalName, which decides collisions in a
    // transfer.
    EXPECT_TRUE(IsSameFolder(TString(u"/Pub/"), TString(u"/pub/")));
    EXPECT_EQ(UpTarget(TString(u"/a/b/")), TString(u"/a/"));
    // The root is its own parent, so going up from it stays there.
    EXPECT_EQ(UpTarget(TString(u"/")), TString(u"/"));
    TString folder, item;
    EXPECT_TRUE(SplitItemPath(TString(u"/pub/readme.txt"), folder, item));
    EXPECT_EQ(folder, TString(u"/pub/"));
    EXPECT_EQ(item, TString(u"readme.txt"));
    // A path that ends in a separator names a folder and leaves no item to split off.
    EXPECT_FALSE(SplitItemPath(TString(u"/pub/"), folder, item));
}

TEST(BrowserListing, UnusableNamesAreDropped) {
    Ftp::FileList list = {Entry(u"good.txt", false), Entry(u"..", true), Entry(u".", true), Entry(u"../evil", false),
                          Entry(u"a/b", false), Entry(u"", false), Entry(u"sub", true)};
    WIN32_FIND_DATAW nul = Entry(u"abc", false);
    // Index 3 is already the terminating zero, so this puts a character behind it. Read as a
    // zero-terminated string the name would look like a harmless "abc"; the check has to look at
    // the rest of the array.
    nul.cFileName[4] = u'x';  // "abc\0x": a NUL inside the name
    list.push_back(nul);
    std::vector<TString> dropped;
    DropUnsafeEntries(list, dropped);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(TString(list[0].cFileName), TString(u"good.txt"));
    EXPECT_EQ(TString(list[1].cFileName), TString(u"sub"));
    // Six of the eight entries go: "..", ".", "../evil", "a/b", the empty name and the one with
    // the inner zero. They are reported in list order, which puts "../evil" at index 2.
    EXPECT_EQ(dropped.size(), 6u);
    EXPECT_EQ(dropped[2], TString(u"../evil"));
}

TEST(BrowserTexts, UrlsCopyTextAndResponses) {
    Ftp::CConnectionInfo c;
    c.Name = TString(u"srv");
    c.Address = TString(u"example.org:21");
    struct Case {
        const char16_t* type;
        const char16_t* url;
    };
    // The type text selects the scheme. An unknown type gives the bare address, with neither
    // scheme nor closing slash.
    for (const Case& t : {Case{u"Plain FTP", u"ftp://example.org:21/"}, Case{u"Explicit FTPS", u"ftpsx://example.org:21/"},
                          Case{u"Implicit FTPS", u"ftpsi://example.org:21/"}, Case{u"Secure FTP", u"sftp://example.org:21/"},
                          Case{u"Other", u"example.org:21"}}) {
        c.Type = TString(t.type);
        EXPECT_EQ(GetConnectionUrl(c), TString(t.url));
    }
    // Type is never set on this connection, and that makes it local: the address it carries does
    // not appear in the URL.
    Ftp::CConnectionInfo local;
    local.Address = c.Address;
    EXPECT_EQ(GetConnectionUrl(local), TString(u"file://"));

    c.Type = TString(u"Plain FTP");
    Ftp::FileList selected = {Entry(u"readme.txt", false), Entry(u"dir", true)};
    // The names in selected are rewritten in place to full paths, and BuildCopyUrlText is given
    // them in that form below, so this call has to come first.
    EXPECT_TRUE(PrefixEntryNames(TString(u"/pub/"), selected));
    // A full path longer than a record holds leaves its entry out; 259 fits.
    Ftp::FileList deep = {Entry(u"a", false), Entry(u"bb", false)};
    // The folder has 1 + 256 + 1 = 258 characters. With "a" the path has 259 and still leaves room
    // for the zero; with "bb" it has 260 and is left out, which turns the result false.
    EXPECT_FALSE(PrefixEntryNames(TString(u"/") + TString(std::u16string(256, u'd')) + TString(u"/"), deep));
    ASSERT_EQ(deep.size(), 1u);
    EXPECT_EQ(TString(deep[0].cFileName).GetLength(), 259);
    // A folder's URL ends in a slash, a file's does not. CR LF stands between the lines but not
    // after the last one.
    EXPECT_EQ(BuildCopyUrlText(c, TString(u"/pub/"), selected),
              TString(u"ftp://example.org:21/pub/readme.txt\r\nftp://example.org:21/pub/dir/"));
    // With nothing selected, the text is the URL of the current folder.
    EXPECT_EQ(BuildCopyUrlText(c, TString(u"/pub/"), {}), TString(u"ftp://example.org:21/pub/"));

    EXPECT_TRUE(IsSingleCommandLine(TString(u"SITE HELP")));
    // A line break would let one input carry a second command to the server, so a bare LF is
    // refused as well as CR LF.
    EXPECT_FALSE(IsSingleCommandLine(TString(u"NOOP\r\nDELE x")));
    EXPECT_FALSE(IsSingleCommandLine(TString(u"NOOP\nDELE x")));
    // Lone CR and lone LF become CR LF, an existing CR LF is not doubled, and the empty line
    // between "d" and "e" disappears.
    EXPECT_EQ(NormalizeLineBreaks(TString(u"a\nb\rc\r\nd\n\ne")), TString(u"a\r\nb\r\nc\r\nd\r\ne"));
}

// The tests share one temporary directory, made once for the suite and removed at its end. Only
// the list file is deleted before each test, so each starts without stored servers.
class ClientServerListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name into this array, so it cannot be a string constant.
        char pattern[] = "/tmp/wexa-browser-XXXXXX";
        s_root = mkdtemp(pattern);
        setenv("WEXAFTP_USER_APPDATA", s_root.c_str(), 1);
    }
    static void TearDownTestSuite() { fs::remove_all(s_root); }
    void SetUp() override { fs::remove(GetClientServersFile().ToNarrow()); }
    // A file that cannot be opened reads as an empty string; a search for something absent then
    // succeeds too, so tests first assert that saving worked.
    static std::string ReadAll() {
        std::ifstream in(GetClientServersFile().ToNarrow());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string s_root;
};
std::string ClientServerListTest::s_root;

TEST_F(ClientServerListTest, RememberedPasswordsOnlyInAPrivateFile) {
    Ftp::CConnectionInfo a;
    a.Name = TString(u"A");
    a.Address = TString(u"host:2121");
    a.UserName = TString(u"bob");
    a.Password = TString(u"secret");
    a.Bookmark.push_back({TString(u"pub"), TString(u"/tmp"), TString(u"/pub/")});
    ASSERT_TRUE(SaveClientServer(a, a.Name, true));
    const std::string path = GetClientServersFile().ToNarrow();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read or write the file, and only the owner may enter its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(fs::path(path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string xml = ReadAll();
    EXPECT_EQ(xml.find("secret"), std::string::npos);
    // The array lists the elements in the order the file must have. "<Name>" occurs for both the
    // server and its bookmark, so the value is part of those searches. "<Description" has no
    // closing bracket, so that a self-closed empty element matches too.
    const size_t order[] = {xml.find("<Servers>"), xml.find("<Item>"), xml.find("<Name>A"), xml.find("<Address>"),
                            xml.find("<Type>"), xml.find("<UserName>"), xml.find("<EncPassword>"),
                            xml.find("<DefaultRemotePath>"), xml.find("<Description"), xml.find("<Timeout>10"),
                            xml.find("<LocalPathToServer"), xml.find("<DataConnectionMode>Auto"), xml.find("<Bookmark>"),
                            xml.find("<Name>pub"), xml.find("<LocalPath>/tmp"), xml.find("<RemotePath>/pub/")};
    // Starting at 1 still covers the first element: npos is the largest size_t, so a missing
    // "<Servers>" fails the first less-than check.
    for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i) {
        EXPECT_NE(order[i], std::string::npos) << i;
        EXPECT_LT(order[i - 1], order[i]) << i;
    }
    Ftp::CConnectionInfo read;
    ASSERT_TRUE(FindClientServer(TString(u"A"), read));
    EXPECT_EQ(read.Password, TString(u"secret"));
    ASSERT_EQ(read.Bookmark.size(), 1u);
    EXPECT_EQ(read.Bookmark[0].RemotePath, TString(u"/pub/"));
    EXPECT_FALSE(FindClientServer(TString(u"a"), read));  // names keep their case

    // Saved again without "remember": the entry keeps no password.
    ASSERT_TRUE(SaveClientServer(a, a.Name, false));
    // "Password" is also part of "EncPassword", so this one search rules out both forms.
    EXPECT_EQ(ReadAll().find("Password"), std::string::npos);
    std::vector<Ftp::CConnectionInfo> list;
    LoadClientServers(list);
    // Saving under a name already present replaced that entry instead of adding a second one.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].Password.IsEmpty());

    // A rename onto an existing name is refused and writes nothing.
    Ftp::CConnectionInfo b = a;
    b.Name = TString(u"B");
    ASSERT_TRUE(SaveClientServer(b, b.Name, false));
    // The whole text is kept, so the comparison after the refused rename would show even a partial
    // or reordered write.
    const std::string before = ReadAll();
    EXPECT_FALSE(SaveClientServer(b, TString(u"A"), false));
    EXPECT_EQ(ReadAll(), before);
}

TEST_F(ClientServerListTest, LenientReading) {
    // The stream is a temporary: it closes at the end of the statement, so the text is on disk
    // before the list is loaded.
    std::ofstream(GetClientServersFile().ToNarrow())
        << "<Servers><Server><Name>X</Name><Password>plain</Password><Timeout></Timeout></Server>"
           "<Item><Name>Y</Name></Item></Servers>";
    std::vector<Ftp::CConnectionInfo> list;
    LoadClientServers(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Password, TString(u"plain"));
    // An empty Timeout element reads as 0, while a missing one leaves the default of 10, as the
    // second server shows.
    EXPECT_EQ(list[0].Timeout, 0);
    EXPECT_EQ(list[1].Timeout, 10);
    EXPECT_EQ(list[1].DataConnectionMode, TString(u"Auto"));
    EXPECT_EQ(list[1].DefaultRemotePath, TString(u"/"));
    // Saving converts what was read leniently: "Server" elements come out under another name and
    // the plain password is stored as "EncPassword".
    ASSERT_TRUE(SaveClientServers(list));
    const std::string xml = ReadAll();
    EXPECT_EQ(xml.find("<Server>"), std::string::npos);
    EXPECT_NE(xml.find("<EncPassword>"), std::string::npos);
    EXPECT_EQ(xml.find("plain"), std::string::npos);
}


namespace {

// Reduces a plan to its item names, so that order and omissions are checked in one comparison.
std::vector<TString> Names(const std::vector<CHandOver>& plan) {
    std::vector<TString> out;
    for (const auto& h : plan) out.push_back(TString(h.Item.cFileName));
    return out;
}

}  // namespace

// One folder level: exact names collide, the answers decide, the order is
// plain items, then resumed or merged ones, then replacements; an answer
// ticked "for all" holds for its kind only.
TEST(TransferPlan, AnswersAndOrderOfOneLevel) {
    const Ftp::FileList items = {Entry(u"/l/new.txt", false, 5),  Entry(u"/l/keep.txt", false, 5),
                                 Entry(u"/l/half.bin", false, 9), Entry(u"/l/dir", true),
                                 Entry(u"/l/swap.txt", false, 3), Entry(u"/l/a.txt", false, 1)};
    // The folders differ from those of the items on purpose: only the part after the last
    // separator may decide a collision. "A.TXT" is there to show that case keeps names apart.
    const Ftp::FileList targets = {Entry(u"/r/keep.txt", false, 2), Entry(u"/r/half.bin", false, 4),
                                   Entry(u"/r/dir", true), Entry(u"/r/swap.txt", false, 8),
                                   Entry(u"/r/A.TXT", false, 1)};
    std::map<std::u16string, int> answers = {{u"/l/keep.txt", kAnswerNo}, {u"/l/half.bin", kAnswerResume},
                                             {u"/l/dir", kAnswerYes}, {u"/l/swap.txt", kAnswerYes}};
    std::vector<std::u16string> asked;
    CStoredAnswers stored;
    const auto plan = PlanFolderLevel(items, targets, stored,
                                      [&](const WIN32_FIND_DATAW& item, const WIN32_FIND_DATAW& target, bool& all) {
                                          asked.push_back(TString(item.cFileName).ToU16());
                                          EXPECT_EQ(BareName(TString(item.cFileName)), BareName(TString(target.cFileName)));
                                          all = false;
                                          // at() throws for a name without a prepared answer, so a
                                          // question about "new.txt" or "a.txt" would fail the
                                          // test.
                                          return answers.at(TString(item.cFileName).ToU16());
                                      });
    EXPECT_EQ(asked.size(), 4u);  // "a.txt" and "A.TXT" are two names
    // "swap.txt" stands before "a.txt" in the input but moves to the end as a replacement.
    // "half.bin" and "dir" share the middle group and keep their input order; "keep.txt" was
    // answered No and is gone.
    EXPECT_EQ(Names(plan), (std::vector<TString>{u"/l/new.txt", u"/l/a.txt", u"/l/half.bin", u"/l/dir", u"/l/swap.txt"}));
    ASSERT_EQ(plan.size(), 5u);
    EXPECT_EQ(plan[0].Mode, EHandOver::New);
    EXPECT_EQ(plan[2].Mode, EHandOver::Resume);
    // 4 is the size of the partial file at the target, not the 9 of the item, which shows that the
    // plan carries the target's own record.
    EXPECT_EQ(Ftp::FindDataSize(plan[2].Target), 4u);
    EXPECT_EQ(plan[3].Mode, EHandOver::Merge);
    EXPECT_EQ(plan[4].Mode, EHandOver::Replace);
    EXPECT_TRUE(SameFinalName(TString(u"/x/A.TXT"), TString(u"/y/A.TXT")));
    EXPECT_FALSE(SameFinalName(TString(u"/x/a.txt"), TString(u"/y/A.TXT")));

    // "No" for all files: later file collisions are skipped unasked, a
    // folder collision is still asked about, and the next level keeps it.
    CStoredAnswers all;
    int questions = 0;
    auto ask = [&](const WIN32_FIND_DATAW& item, const WIN32_FIND_DATAW&, bool& tick) {
        ++questions;
        // Ticks the box for files only, so the folder answer is never stored for later items.
        tick = !(item.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        return kAnswerNo;
    };
    // "keep.txt" is asked about and ticked; "half.bin" and "swap.txt" then take the stored No
    // without a question. Only the two items that collide with nothing remain.
    EXPECT_EQ(Names(PlanFolderLevel(items, targets, all, ask)), (std::vector<TString>{u"/l/new.txt", u"/l/a.txt"}));
    EXPECT_EQ(questions, 2);  // keep.txt (ticked), then dir
    EXPECT_TRUE(all.ApplyToAllFiles);
    EXPECT_FALSE(all.ApplyToAllFolders);
    // The same answers object is passed for a deeper level, so this collision is skipped too and
    // the question count stays at 2.
    EXPECT_TRUE(PlanFolderLevel({Entry(u"/l/sub/keep.txt", false)}, {Entry(u"/r/sub/keep.txt", false)}, all, ask).empty());
    EXPECT_EQ(questions, 2);
}

// A download writes only below its folder: no name that climbs out, no
// folder reached through a link that leaves it, no link at the path.
TEST(TransferTargets, LocalPathsStayInTheChosenFolder) {
    char pattern[] = "/tmp/wexa-targets-XXXXXX";
    const std::string base = mkdtemp(pattern);
    fs::create_directories(base + "/root/sub");
    fs::create_directories(base + "/outside");
    fs::create_directory_symlink(base + "/outside", base + "/root/away");
    // The link's target is never created. The path must be refused for being a link, even though
    // following it would find nothing.
    fs::create_symlink(base + "/outside/x", base + "/root/link.txt");
    // The root is given with a closing slash; resolving it removes the slash before folders are
    // compared with it.
    const TString root = TString::FromUtf8(base + "/root/");
    // The unsafe paths fail at different steps. "/root/sub/.." and "/root/sub/." have no plain
    // final name. "/root/../evil" has one, but its folder resolves to the parent of root, and
    // "/root/away/x" resolves to the outside folder. "/root/missing/x" has no folder to resolve.
    // "/root/sub" passes although it exists, because it is a real directory.
    const struct {
        const char* path;
        bool safe;
    } cases[] = {{"/root/a.txt", true},         {"/root/sub/b.txt", true},  {"/root/sub", true},
                 {"/root/../evil", false},      {"/root/sub/../../evil", false}, {"/root/away/x", false},
                 {"/root/link.txt", false},     {"/root/missing/x", false}, {"/outside/y", false},
                 {"/root/sub/..", false},       {"/root/sub/.", false}};
    for (const auto& c : cases) {
        TString reason;
        EXPECT_EQ(IsSafeLocalTarget(root, TString::FromUtf8(base + c.path), reason), c.safe) << c.path;
    }
    // A link at the path may be replaced by a rename, never entered.
    TString reason;
    EXPECT_TRUE(IsSafeLocalTarget(root, TString::FromUtf8(base + "/root/link.txt"), reason, true));
    EXPECT_FALSE(IsSafeLocalTarget(root, TString::FromUtf8(base + "/root/away/x"), reason, true));
    const TString temp = TemporarySibling(TString::FromUtf8(base + "/root/sub/f.txt"));
    // The prefix check stops before the random part, which cannot be predicted; the next line
    // shows that a second call for the same path gives another name.
    EXPECT_TRUE(temp.StartsWith(TString::FromUtf8(base + "/root/sub/.f.txt.")));
    EXPECT_NE(temp, TemporarySibling(TString::FromUtf8(base + "/root/sub/f.txt")));
    // remove_all deletes the links themselves and does not follow them.
    fs::remove_all(base);
}
