/*
 * Checks the data the service reads and writes without running the service itself: the list of
 * instance ids, the updater's configuration, the systemd unit and the logrotate rule. Tests that
 * touch files create a Sandbox first, and the paths the service code then reports lie under its
 * root. The unit and rule builders work on their arguments alone here and answer with an empty
 * string when a path cannot be written into the text.
 */
#include <gtest/gtest.h>

#include "platform/sys/Xml.h"
#include "service/ServiceCore.h"
#include "service/tests/TestEnv.h"

using plib::TString;
using namespace servicetest;

namespace {

std::vector<TString> T(std::initializer_list<const char*> list) {
    std::vector<TString> out;
    for (const char* s : list) out.emplace_back(s);
    return out;
}

// Creates the parent folders first, since a stream does not, and replaces earlier content byte for
// byte.
void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

TEST(InstanceList, WrittenListReadsBack) {
    Sandbox box;
    TString path = GetInstancesFilePath();
    EXPECT_EQ(path.ToNarrow(), box.root + "/common/WexaFtp/Server/Instances.xml");
    fs::create_directories(box.root + "/common/WexaFtp/Server");
    auto ids = T({"1", "2", "1702000000"});
    ASSERT_TRUE(WriteIdListFile(path, ids));
    std::vector<TString> read;
    ASSERT_TRUE(ReadIdListFile(path, TString("./*"), read));
    EXPECT_EQ(read, ids);
    // The documented form: root "Root", one "Item" per id.
    plib::CXmlDocument doc;
    doc.LoadFile(path);
    EXPECT_EQ(doc.GetRoot().GetName(), TString("Root"));
    EXPECT_EQ(doc.SelectNodes(TString("/Root/Item")).size(), 3u);
}

TEST(InstanceList, ReaderAcceptsEitherItemFormAndAnyElementName) {
    Sandbox box;
    struct Case {
        const char* xml;
        std::vector<TString> ids;
    };
    const Case cases[] = {
        {"<Root><Item><ID>100</ID></Item><Other><ID>200</ID></Other></Root>", T({"100", "200"})},
        {"<Root><Item>100</Item><Item>\n  300\n</Item></Root>", T({"100", "300"})},
        {"<Root><Item><Name>x</Name></Item></Root>", T({"x"})},
        {"<Root><Item/></Root>", T({""})},
        {"<Root/>", {}},
    };
    std::string path = box.root + "/list.xml";
    for (const auto& c : cases) {
        WriteText(path, c.xml);
        // The old entry shows that a successful read replaces the list instead of adding to it;
        // for a root without items it must end up empty.
        std::vector<TString> read = T({"stale"});
        EXPECT_TRUE(ReadIdListFile(TString(path), TString("./*"), read)) << c.xml;
        EXPECT_EQ(read, c.ids) << c.xml;
    }
}

TEST(InstanceList, MissingOrBrokenFileLeavesTheListAlone) {
    Sandbox box;
    std::vector<TString> read = T({"keep"});
    EXPECT_FALSE(ReadIdListFile(TString(box.root + "/none.xml"), TString("./*"), read));
    WriteText(box.root + "/bad.xml", "<Root><Item>");
    EXPECT_FALSE(ReadIdListFile(TString(box.root + "/bad.xml"), TString("./*"), read));
    EXPECT_EQ(read, T({"keep"}));
}

TEST(InstanceList, ServerIdForm) {
    // An id begins with a digit other than zero; letters, dots, colons, dashes and underscores may
    // follow.
    for (const char* good : {"1", "1702000000", "12:34", "9a.b-c_d"})
        EXPECT_TRUE(IsValidServerId(TString(good))) << good;
    // Among these are ids that would act as an option ("-x"), leave a folder ("../x") or mean
    // something to a shell ("1;b"). A single dot inside an id is accepted, as in "9a.b-c_d", but
    // two in a row are not.
    for (const char* bad : {"", "0", "01", "demo", "-x", "--help", ".", "1..2", "../x", "1/b", "1 b", "1\nb", "1;b",
                            "$(id)",
                            "0123456789012345678901234567890123456789012345678901234567890123456789"})
        EXPECT_FALSE(IsValidServerId(TString(bad))) << bad;
}

TEST(ServerProgram, IsBesideTheRunningProgramWithTheIdAlone) {
    // The id contains a space and what looks like an option, yet has to stay one argument;
    // splitting it would hand the server a switch.
    auto args = GetServerProgramArguments(TString("42 --x"));
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0].ToNarrow(), fs::read_symlink("/proc/self/exe").parent_path().string() + "/WexaFtpServer");
    EXPECT_EQ(args[1], TString("42 --x"));
}

class UpdaterList : public ::testing::Test {
protected:
    Sandbox box;
    std::string Path() const { return box.root + "/common/WexaUpdater/Config.xml"; }
    // The feed address is derived from the program path, so a check can tell which save an entry
    // came from: "/newer" gives "/newer.rss".
    CNovamendConfigEntry Entry(const char* app, const char* exe) {
        CNovamendConfigEntry e;
        e.AppName = TString(app);
        e.ExeName = TString(exe);
        e.RSSUrl = TString(std::string(exe) + ".rss");
        return e;
    }
};

TEST_F(UpdaterList, SaveReplacesByCaseInsensitiveKeyAndKeepsOrder) {
    EXPECT_EQ(GetUpdaterConfigPath().ToNarrow(), Path());
    // The list is irregular on purpose: one element is not called Item, the names are out of
    // order, and two differ only in case.
    WriteText(Path(),
              "<Items><Entry><AppName>zeta</AppName><ExeName>/z</ExeName></Entry>"
              "<Item><AppName>wexaftp server</AppName><ExeName>/old</ExeName><RSSUrl>u</RSSUrl></Item>"
              "<Item><AppName>Alpha</AppName></Item><Item><AppName>ALPHA</AppName></Item></Items>");
    auto loaded = CNovamendConfigEntry::LoadAll();
    ASSERT_EQ(loaded.size(), 3u);  // the two Alpha entries became one
    EXPECT_TRUE(loaded[0].AppName.EqualsNoCase(TString("alpha")));
    // zeta stands first in the file but comes last here, after alpha: loading orders the entries
    // by name.
    EXPECT_EQ(loaded[2].AppName, TString("zeta"));

    // The stored name differs in case from the saved one. Both saves must still replace that
    // entry, or the count below would exceed three.
    ASSERT_TRUE(CNovamendConfigEntry::Save(Entry("WexaFTP Server", "/new")));
    ASSERT_TRUE(CNovamendConfigEntry::Save(Entry("WexaFTP Server", "/newer")));
    plib::CXmlDocument doc;
    doc.LoadFile(TString(Path()));
    // The path matches only Item elements, so finding three shows that zeta, read from an Entry
    // element, was written back as an Item.
    auto items = doc.SelectNodes(TString("/Items/Item"));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].GetChildByName(TString("AppName")).GetText(), TString("WexaFTP Server"));
    EXPECT_EQ(items[1].GetChildByName(TString("ExeName")).GetText(), TString("/newer"));
    EXPECT_EQ(items[1].GetChildByName(TString("RSSUrl")).GetText(), TString("/newer.rss"));
    EXPECT_EQ(items[2].GetChildByName(TString("AppName")).GetText(), TString("zeta"));

    EXPECT_TRUE(CNovamendConfigEntry::Remove(TString("wexaftp SERVER")));
    EXPECT_EQ(CNovamendConfigEntry::LoadAll().size(), 2u);
}

TEST_F(UpdaterList, RemoveWithoutEntryWritesNothing) {
    // No list yet: the folder and an empty file appear, nothing else.
    EXPECT_FALSE(CNovamendConfigEntry::Remove(TString("WexaFTP Server")));
    ASSERT_TRUE(fs::exists(Path()));
    EXPECT_EQ(fs::file_size(Path()), 0u);

    ASSERT_TRUE(CNovamendConfigEntry::Save(Entry("Other", "/o")));
    std::string before = ReadFile(Path());
    // The list now exists but lacks this name. The result is false again, and the content must
    // stay identical to the copy taken before.
    EXPECT_FALSE(CNovamendConfigEntry::Remove(TString("WexaFTP Server")));
    EXPECT_EQ(ReadFile(Path()), before);
}

TEST_F(UpdaterList, RegisterFollowsTheSwitches) {
    // Switches are compared exactly, so neither a capital letter nor a dash in place of the slash
    // counts.
    EXPECT_FALSE(RegisterWithUpdater(TString("App"), TString("https://feed"), T({"/Install", "-install"})));
    EXPECT_FALSE(fs::exists(Path()));  // not even read
    // The switch is found at any position, here after an unrelated argument.
    EXPECT_TRUE(RegisterWithUpdater(TString("App"), TString("https://feed"), T({"x", "/install"})));
    auto list = CNovamendConfigEntry::LoadAll();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ExeName, GetProgramPath());
    EXPECT_EQ(list[0].RSSUrl, TString("https://feed.rss"));
    EXPECT_TRUE(RegisterWithUpdater(TString("App"), TString("https://feed"), T({"/uninstall"})));
    EXPECT_TRUE(CNovamendConfigEntry::LoadAll().empty());
}

TEST(SystemdUnit, QuotesThePathAndRefusesWhatCannotBeWritten) {
    // In ExecStart systemd expands % and $, so both are doubled, and the quote gets a backslash.
    // The space needs no escape because the whole path is put in quotes.
    std::string unit = BuildSystemdUnit(TString("/opt/wexa 100%/Wexa\"Ftp$Service"));
    EXPECT_NE(unit.find("ExecStart=\"/opt/wexa 100%%/Wexa\\\"Ftp$$Service\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Description=Wexa FTP Service\n"), std::string::npos);
    EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
    EXPECT_TRUE(BuildSystemdUnit(TString("relative/WexaFtpService")).empty());
    // A line break would end the ExecStart line and turn the rest of the path into a directive of
    // its own.
    EXPECT_TRUE(BuildSystemdUnit(TString("/a\nExecStartPre=/bin/evil")).empty());
}

TEST(LogrotateRule, NamesEveryInstanceLogAndRefusesWhatCannotBeQuoted) {
    std::string rule = BuildLogrotateRule(TString("/var/lib/WexaFtp/Server/"), TString("/run/wexaftp/WexaFtpService.pid"));
    // Equal positions mean that the first quote in the rule opens the log pattern. The star stands
    // for the folder of each instance.
    EXPECT_EQ(rule.find("\"/var/lib/WexaFtp/Server/*/WexaFtpServer.log\" {\n"), rule.find('"')) << rule;
    EXPECT_NE(rule.find("kill -HUP \"$(cat \"/run/wexaftp/WexaFtpService.pid\")\""), std::string::npos) << rule;
    EXPECT_NE(rule.find("    endscript\n}\n"), std::string::npos) << rule;
    // The pid path ends up inside double quotes in a shell command, where $, backquote, backslash
    // and quote keep their meaning. Each bad path is tried in both places beside a good one, so
    // the empty result can only come from the bad one.
    for (const char* bad : {"relative/Server", "/a\"b", "/a$(reboot)", "/a`x`", "/a\\b", "/a\nb"}) {
        EXPECT_TRUE(BuildLogrotateRule(TString(bad), TString("/run/x.pid")).empty()) << bad;
        EXPECT_TRUE(BuildLogrotateRule(TString("/var/lib"), TString(bad)).empty()) << bad;
    }
}

TEST(SystemdUnit, RaisesTheDescriptorLimit) {
    // The line breaks on both sides make this match a complete line, not part of another setting.
    EXPECT_NE(BuildSystemdUnit(TString("/usr/bin/WexaFtpService")).find("\nLimitNOFILE=65536\n"), std::string::npos);
}
