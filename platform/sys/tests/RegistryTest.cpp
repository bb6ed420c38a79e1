/*
 * Checks the registry kept in XML files, where a root key such as HKCU maps to one file in a
 * configuration folder. The fixture points WEXAFTP_CONFIG_DIR at a temporary folder before a test
 * body runs, so CurrentUser.xml is created, read and damaged there. The tests cover path
 * splitting, typed values, key deletion and the handling of an unreadable file.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/sys/Registry.h"
#include "platform/sys/Xml.h"
#include "platform/sys/tests/TestDir.h"

using namespace plib;
namespace R = plib::Registry;

namespace {

class SysRegistry : public ::testing::Test {
protected:
    // Built before SetUp and destroyed after TearDown, so the variable never names a folder that
    // is already removed.
    systest::TempDir dir;
    void SetUp() override { setenv("WEXAFTP_CONFIG_DIR", dir.path.c_str(), 1); }
    void TearDown() override { unsetenv("WEXAFTP_CONFIG_DIR"); }
};

TEST_F(SysRegistry, RootNames) {
    struct Case {
        const char* path;
        R::RootKey root;
        const char* sub;
    } cases[] = {
        {"HKCU\\Software\\Test", R::kCurrentUser, "Software\\Test"},
        {"HKEY_CURRENT_USER\\Software\\Test", R::kCurrentUser, "Software\\Test"},
        {"HKLM\\A", R::kLocalMachine, "A"},
        {"HKEY_CLASSES_ROOT\\x", R::kClassesRoot, "x"},
        {"hkcu\\Software\\Test", R::kNoRootKey, "Software\\Test"},
        {"HKEY_USERS\\x", R::kNoRootKey, "x"},
        {"HKCU", R::kCurrentUser, "HKCU"},
    };
    // Root names match in exact case, yet the subkey is cut after the first backslash even when
    // the root is unknown. Without a backslash the whole path comes back, as "HKCU" shows.
    for (const auto& c : cases) {
        EXPECT_EQ(R::GetRootKey(TString(c.path)), c.root) << c.path;
        EXPECT_EQ(R::GetSubKeyPath(TString(c.path)), TString(c.sub)) << c.path;
    }
    EXPECT_EQ(R::GetRootFile(R::kCurrentUser), TString(dir / "CurrentUser.xml"));
}

TEST_F(SysRegistry, StringsAndNumbers) {
    const TString key("HKCU\\Software\\WexaFtp\\Deep\\Er");
    EXPECT_EQ(R::ReadString(key, TString("SelectedSkin"), "Default"), TString("Default"));
    ASSERT_TRUE(R::WriteString(key, TString("SelectedSkin"), TString(u"Bl\u00e4u")));
    EXPECT_TRUE(R::KeyExists(TString("HKCU\\Software\\WexaFtp")));
    EXPECT_TRUE(R::KeyExists(TString("HKEY_CURRENT_USER\\software\\wexaftp\\deep")));  // names ignore case
    EXPECT_FALSE(R::KeyExists(TString("hkcu\\Software\\WexaFtp")));
    EXPECT_EQ(R::ReadString(key, TString("selectedskin"), "Default"), TString(u"Bl\u00e4u"));
    EXPECT_EQ(R::ReadString(key, TString("Missing"), "Default"), TString("Default"));

    // A stored empty string is a value of its own and must not fall back to the default.
    ASSERT_TRUE(R::WriteString(key, TString("Empty"), TString()));
    EXPECT_EQ(R::ReadString(key, TString("Empty"), "Default"), TString());

    // ReadString does not convert: a number under the name counts as no string, so the default is
    // returned.
    ASSERT_TRUE(R::WriteDword(key, TString("Count"), 0xDEADBEEF));
    EXPECT_EQ(R::ReadString(key, TString("Count"), "Default"), TString("Default"));
    uint32_t type = 0, value = 0, size = sizeof value;
    ASSERT_TRUE(R::ReadValue(key, TString("Count"), &type, &value, &size));
    EXPECT_EQ(type, R::REG_DWORD);
    EXPECT_EQ(value, 0xDEADBEEFu);

    const uint8_t blob[] = {0, 1, 2, 0xFF};
    ASSERT_TRUE(R::WriteValue(key, TString(), R::REG_BINARY, blob, 4));
    uint8_t small[2];
    // The size goes in as capacity and comes out as the size needed: 2 fails and becomes 4, which
    // the second read then passes in.
    size = 2;
    EXPECT_FALSE(R::ReadValue(key, TString(), &type, small, &size));
    EXPECT_EQ(size, 4u);
    uint8_t back[4] = {};
    ASSERT_TRUE(R::ReadValue(key, TString(), &type, back, &size));
    EXPECT_EQ(std::memcmp(back, blob, 4), 0);

    EXPECT_FALSE(R::WriteString(TString("HKEY_USERS\\x"), TString("v"), TString("t")));
    EXPECT_EQ(R::ReadString(TString("HKEY_USERS\\x"), TString("v"), "d"), TString("d"));
    // The slash operator binds tighter than plus, so the file path is joined first and then quoted
    // for the shell.
    EXPECT_EQ(std::system(("xmllint --noout '" + dir / "CurrentUser.xml" + "'").c_str()), 0);
}

TEST_F(SysRegistry, DeletingKeys) {
    ASSERT_TRUE(R::WriteString(TString("HKCU\\T\\A\\B\\C"), TString("v"), TString("1")));
    ASSERT_TRUE(R::WriteString(TString("HKCU\\T\\A\\B2"), TString("v"), TString("2")));
    EXPECT_FALSE(R::DeleteKey(TString("HKCU\\T\\A")));  // has subkeys
    EXPECT_TRUE(R::KeyExists(TString("HKCU\\T\\A\\B\\C")));
    EXPECT_TRUE(R::DeleteKey(TString("HKCU\\T\\A\\B2")));
    EXPECT_FALSE(R::DeleteKey(TString("HKCU\\T\\A\\B2")));  // gone

    EXPECT_TRUE(R::DeleteKeyRecursively(TString("HKCU\\T")));
    EXPECT_FALSE(R::KeyExists(TString("HKCU\\T")));
    EXPECT_TRUE(R::DeleteKeyRecursively(TString("HKCU\\T")));  // missing counts as deleted

    // The capture is shared by the whole process, so earlier lines must go before counting.
    systest::LogCapture::Get().Clear();
    EXPECT_FALSE(R::DeleteKeyRecursively(TString("HKCU\\")));
    EXPECT_EQ(systest::LogCapture::Get().Count(5, "plib::Registry::DeleteKeyRecursively _tcslen(Key) != 0"), 1u);
    EXPECT_FALSE(R::DeleteKeyRecursively(TString("hkcu\\T")));
}

TEST_F(SysRegistry, CorruptFileIsKept) {
    // A file cut off inside a tag reads as having no values, and writing is refused so that its
    // bytes stay for recovery.
    systest::WriteBytes(dir / "CurrentUser.xml", "<Registry><Key");
    EXPECT_EQ(R::ReadString(TString("HKCU\\Software"), TString("v"), "d"), TString("d"));
    EXPECT_FALSE(R::WriteString(TString("HKCU\\Software"), TString("v"), TString("x")));
    EXPECT_EQ(systest::ReadBytes(dir / "CurrentUser.xml"), "<Registry><Key");
}

}  // namespace
