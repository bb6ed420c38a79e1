/*
 * Checks which data folder a program gets from its name, its server id and the two overrides.
 * Where the running executable's own name decides, a test copies the probe program under that
 * name, runs it and compares what it prints; elsewhere GetDataFolder is called in this process.
 * The overrides and the environment are shared by the whole process, so the fixture points both
 * roots into a temporary folder and empties the overrides around each test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/sys/DataFolder.h"
#include "platform/sys/FileUtil.h"
#include "platform/sys/tests/TestDir.h"

using plib::TString;

namespace {

std::string N8(const TString& s) { return s.ToNarrow(); }

class SysDataFolder : public ::testing::Test {
protected:
    systest::TempDir dir;
    std::string common, user;

    void SetUp() override {
        common = dir / "common";
        user = dir / "user";
        setenv("WEXAFTP_COMMON_APPDATA", common.c_str(), 1);
        setenv("WEXAFTP_USER_APPDATA", user.c_str(), 1);
        DataFolderProgramName() = TString();
        DataFolderServerId() = TString();
    }
    void TearDown() override {
        DataFolderProgramName() = TString();
        DataFolderServerId() = TString();
        unsetenv("WEXAFTP_COMMON_APPDATA");
        unsetenv("WEXAFTP_USER_APPDATA");
    }

    // Runs the probe under the given program file name, in the temporary folder.
    std::string RunAs(const std::string& fileName, const std::string& args, const std::string& env = "") {
        std::string probe = systest::BinPath("wexa_sys_probe");
        std::string target = dir / fileName;
        std::filesystem::copy_file(probe, target, std::filesystem::copy_options::overwrite_existing);
        // The cd makes "./" find the copy. env stands before the command, so the shell sets it for
        // that one run, and args stays unquoted, so an empty string passes no argument at all.
        std::string cmd = "cd '" + dir.path + "' && " + env + " ./" + fileName + " " + args;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return "popen failed";
        std::string out;
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

// The server turns ":" in its id into "-", so "7:2" gives the folder 7-2, while "abc" and "0" fall
// back to the folder without an id. The service gets that same folder whatever its argument.
TEST_F(SysDataFolder, ProgramsFindTheirFolders) {
    struct Case {
        const char* file;
        const char* args;
        std::string expected;
    } cases[] = {
        {"WexaFtpServer", "3", common + "/WexaFtp/Server/3/"},
        {"WexaFtpServer", "7:2", common + "/WexaFtp/Server/7-2/"},
        {"WexaFtpServer", "abc", common + "/WexaFtp/Server/"},
        {"WexaFtpServer", "0", common + "/WexaFtp/Server/"},
        {"WexaFtpServer", "", common + "/WexaFtp/Server/"},
        {"WexaFtpService", "5", common + "/WexaFtp/Server/"},
        {"WexaFtpAdmin", "", user + "/WexaFtp/Admin/"},
        {"MyClientTool", "", user + "/WexaFtp/Client/"},
        {"test", "", "./"},
        {"something", "", ""},
    };
    for (const auto& c : cases) {
        std::string out = RunAs(c.file, c.args);
        EXPECT_EQ(out, c.expected) << c.file << " " << c.args;
        // "./" is relative to the child's working folder, not to this process's, and an empty
        // answer names no folder, so neither can be looked up here.
        if (!c.expected.empty() && c.expected != "./") {
            EXPECT_TRUE(std::filesystem::is_directory(c.expected)) << c.expected;  // created by the first call
        }
    }
}

// Both names are asked for in one process: the first folder exists afterwards (1), the second is
// only named (0).
TEST_F(SysDataFolder, OnlyTheFirstCallCreates) {
    std::string out = RunAs("probe", "", "WEXA_PROBE_NAMES='WexaFtpService.exe;client'");
    EXPECT_EQ(out, common + "/WexaFtp/Server/ 1\n" + user + "/WexaFtp/Client/ 0");
}

TEST_F(SysDataFolder, OverridesRedirectTheEmptyName) {
    // The copy is named like the admin program, yet the override wins and its id "4:1" becomes
    // 4-1.
    std::string out = RunAs("WexaFtpAdmin", "", "WEXA_PROBE_OVERRIDE='wexaftpserver;4:1'");
    EXPECT_EQ(out, common + "/WexaFtp/Server/4-1/");

    // In this process: set, then cleared as after a cancelled wizard.
    TString own = WexaFtpMisc::GetDataFolder();
    // The accessors return references, so these assignments take effect at the next call without a
    // name.
    DataFolderProgramName() = WexaFtpMisc::GetServerProgramId();
    DataFolderServerId() = TString("12:3");
    EXPECT_EQ(N8(WexaFtpMisc::GetDataFolder()), common + "/WexaFtp/Server/12-3/");
    DataFolderProgramName() = TString();
    DataFolderServerId() = TString();
    EXPECT_EQ(WexaFtpMisc::GetDataFolder(), own);
}

TEST_F(SysDataFolder, NamesInAnyCase) {
    struct Case {
        const char* name;
        std::string expected;
    } cases[] = {
        {"WEXAFTPSERVICE.EXE", common + "/WexaFtp/Server/"},
        {"wexaftpservice", common + "/WexaFtp/Server/"},
        {"WexaFtpAdmin.exe", user + "/WexaFtp/Admin/"},
        {"Test.exe", "./"},
    };
    for (const auto& c : cases) EXPECT_EQ(N8(WexaFtpMisc::GetDataFolder(TString(c.name))), c.expected) << c.name;
    EXPECT_EQ(N8(WexaFtpMisc::GetDataFolder(TString("WexaFtpServer"), TString("8:8"))),
              common + "/WexaFtp/Server/8-8/");
}

TEST_F(SysDataFolder, UpdaterPrefersExistingFolders) {
    std::string client = user + "/WexaFtp/Client/", admin = user + "/WexaFtp/Admin/";
    // Otherwise the next call could create the client folder, and the admin step below would find
    // both.
    WexaFtpMisc::GetDataFolder(TString("test"));  // uses up the one creating call
    EXPECT_EQ(N8(WexaFtpMisc::GetDataFolder(TString("Novamend"))), client);  // neither exists
    std::filesystem::create_directories(admin);
    EXPECT_EQ(N8(WexaFtpMisc::GetDataFolder(TString("Novamend"))), admin);
    std::filesystem::create_directories(client);
    EXPECT_EQ(N8(WexaFtpMisc::GetDataFolder(TString("Novamend"))), client);
}

// Equal addresses from two threads show one object for the process, not one per thread. The joins
// come first so that both pointers are written before they are compared.
TEST_F(SysDataFolder, OverrideAccessorsShareOneObject) {
    TString* a = nullptr;
    TString* b = nullptr;
    std::thread t1([&] { a = &DataFolderServerId(); });
    std::thread t2([&] { b = &DataFolderServerId(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a->IsEmpty());
}

}  // namespace
