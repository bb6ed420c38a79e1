/*
 * Checks the decisions behind the server pages without building a page or dialog: which base
 * directories and folders are accepted, when a directory is created, and how virtual directory
 * paths are checked and normalised. Most tests walk a table of inputs and expected answers through
 * one function. Those that need real folders make a temporary directory first and remove it at
 * their end, so no test depends on what another left behind.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "admin/connections/tests/TestSupport.h"
#include "admin/pages/BrowseForFolder.h"
#include "admin/pages/GeneralServerPropertiesPage.h"
#include "admin/pages/VirtualDirectoriesDialog.h"
#include "platform/sys/FileUtil.h"

using plib::TString;
namespace fs = std::filesystem;

TEST(ServerPagesLogic, BaseDirectoryMustBeGivenAndAbsolute) {
    struct Case {
        const char16_t* path;
        EBaseDirCheck expected;
    } cases[] = {
        {u"", EBaseDirCheck::Empty},
        {u"/srv/ftp", EBaseDirCheck::Ok},
        {u"/", EBaseDirCheck::Ok},
        {u"srv/ftp", EBaseDirCheck::NotAbsolute},
        {u"./ftp", EBaseDirCheck::NotAbsolute},
        {u"C:/ftp", EBaseDirCheck::NotAbsolute},  // no drives here
        {u"\\\\host\\share", EBaseDirCheck::NotAbsolute},
        {u" /srv", EBaseDirCheck::NotAbsolute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(TString(c.path).ToNarrow());
        EXPECT_EQ(CheckBaseDirectory(TString(c.path)), c.expected);
    }
}

TEST(ServerPagesLogic, MissingBaseDirectoryIsMadeOneLevelOnlyOrReported) {
    const std::string root = testsupport::MakeTempDir("wexa-basedir-");
    TString error;
    // The parent exists here, so one new level is enough. The two refusals below differ in cause:
    // a parent that does not exist, and a plain file already holding the name. The expected texts
    // are the system's own messages for those two errors.
    EXPECT_TRUE(CreateBaseDirectory(TString(root + "/new"), error));
    EXPECT_TRUE(fs::is_directory(root + "/new"));
    // A missing parent is not made; the reason comes back.
    EXPECT_FALSE(CreateBaseDirectory(TString(root + "/a/b"), error));
    EXPECT_FALSE(fs::exists(root + "/a"));
    EXPECT_EQ(error.ToNarrow(), "No such file or directory");
    testsupport::WriteFile(root + "/file", "x");
    EXPECT_FALSE(CreateBaseDirectory(TString(root + "/file"), error));
    EXPECT_EQ(error.ToNarrow(), "File exists");
    fs::remove_all(root);
}

TEST(ServerPagesLogic, OnlyExistingAbsoluteFoldersCanBePicked) {
    const std::string root = testsupport::MakeTempDir("wexa-pick-");
    testsupport::WriteFile(root + "/file", "x");
    fs::create_directories(root + "/dir");
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {"", false}, {root + "/dir", true}, {root + "/dir/", true}, {root + "/file", false},
        {root + "/missing", false}, {"dir", false}, {"/", true},
    };
    for (const auto& c : cases) {
        // The trace names the path in a failure message, since the loop would otherwise report the
        // same source line for each case.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsSelectableFolder(TString(c.path)), c.ok);
    }
    fs::remove_all(root);
}

TEST(ServerPagesLogic, VirtualDirectoryPathsAndTargets) {
    const std::string root = testsupport::MakeTempDir("wexa-vdir-logic-");
    struct Case {
        std::string target;
        bool local;
        ETargetCheck expected;
    } cases[] = {
        {root, true, ETargetCheck::Ok},
        {root + "/missing", true, ETargetCheck::Missing},
        {root + "/missing", false, ETargetCheck::Ok},  // a remote server's folders are not this machine's
        {"srv/data", false, ETargetCheck::NotAbsolute},
        {"C:/Data", false, ETargetCheck::NotAbsolute},  // no drives here
        {"\\\\host\\share", false, ETargetCheck::NotAbsolute},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckTargetPath(TString(c.target), c.local), c.expected) << c.target << " " << c.local;
    fs::remove_all(root);

    // The editor's normalisation: names begin with "/", both paths canonical with "/".
    const std::pair<const char*, const char*> names[] = {
        {"SomeDir", "/SomeDir"}, {"\\SomeDir", "/SomeDir"}, {"/SomeDir/../SomeDir", "/SomeDir"}, {"//a/b/", "/a/b"}};
    // Each typed name is normalised together with the same real path, in which the doubled slash,
    // the "." part and the trailing slash must all go: "/srv//data/./sub/" becomes
    // "/srv/data/sub". A backslash counts as a separator in the name, so "\SomeDir" ends as
    // "/SomeDir".
    for (const auto& [typed, stored] : names) {
        CPersistedVirtualDirectory record;
        record.VirtualPath = TString(typed);
        record.RealPath = TString("/srv//data/./sub/");
        CPersistedVirtualDirectory::Normalize(record);
        EXPECT_EQ(record.VirtualPath.ToNarrow(), stored) << typed;
        EXPECT_EQ(record.RealPath.ToNarrow(), "/srv/data/sub");
    }
}
