#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "admin/connections/tests/TestSupport.h"
#include "admin/pages/BrowseForFolder.h"
#include "admin/pages/GeneralServerPropertiesPage.h"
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
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsSelectableFolder(TString(c.path)), c.ok);
    }
    fs::remove_all(root);
}
