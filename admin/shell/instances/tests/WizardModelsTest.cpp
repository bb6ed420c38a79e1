// The wizard's pages without windows: what they load from a new instance,
// how they check it and which records Finish writes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "admin/connections/RegisteredServer.h"
#include "admin/connections/tests/TestSupport.h"
#include "admin/shell/instances/WizardModels.h"
#include "config/PersistedAcl.h"
#include "config/PersistedSecuritySettings.h"
#include "config/PersistedUserGroup.h"

using plib::TString;
using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Gives each test its own root with a new instance's folder in it. The environment variables lead
// the configuration code there, so the models load and write real files, which the tests then read
// back as text or through the persisted types.
class WizardModels : public ::testing::Test {
protected:
    std::string root = MakeTempDir("wexa-wizard-");
    std::string folder;

    void SetUp() override {
        // The last argument lets each test replace the values left by the one before, whose root
        // has been removed.
        setenv("WEXAFTP_USER_APPDATA", (root + "/user").c_str(), 1);
        setenv("WEXAFTP_COMMON_APPDATA", (root + "/common").c_str(), 1);
        setenv("WEXAFTP_RUNTIME_DIR", (root + "/run").c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", (root + "/config").c_str(), 1);
        folder = root + "/common/WexaFtp/Server/1700000000/";
        fs::create_directories(folder);
        // The id matches the folder created above, so Read finds what the models write.
        UseNewInstanceDataFolder(TString(u"1700000000"));
    }
    void TearDown() override {
        // Leaves the instance folder before it is deleted, so that the store does not stay pointed
        // at it for the next test.
        UseAdministratorDataFolder();
        fs::remove_all(root);
    }
    std::string Read(const char* file) { return ReadFile(folder + file); }
};

}  // namespace

TEST_F(WizardModels, AdministrationProposesAFreePortAndStoresOnlyTheVerifier) {
    // Hold 10101 when nobody else does, so the search must move on.
    int held = -1;
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(10101);
        // If bind fails, something else already has the port, which serves the test equally well.
        // held then stays -1, and nothing is closed later.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0) held = fd;
        else close(fd);
    }
    CWizardAdministrationModel page;
    page.Load();
    EXPECT_EQ(page.AccessPoint.Type, TString(u"Administrative"));
    EXPECT_EQ(page.AccessPoint.IpAddress, TString(u"0.0.0.0"));
    // The proposal must lie in 10102 to 10199, since 10101 is occupied.
    EXPECT_GT(page.AccessPoint.Port, 10101);
    EXPECT_LT(page.AccessPoint.Port, 10200);
    EXPECT_EQ(page.User.Name, TString(u"Administrator"));
    // Empty means that no stored account was found: "Administrator" above is only a proposal.
    EXPECT_TRUE(page.LoadedUserName.IsEmpty());
    if (held >= 0) close(held);

    struct Case {
        int port;
        bool remote;
        const char16_t *user, *password;
        int control;
        const char* message;
    } cases[] = {
        {0, false, u"a", u"p", 1015, "Please enter a number between 1 and 65535"},
        {70000, false, u"a", u"p", 1015, "Please enter a number between 1 and 65535"},
        {page.AccessPoint.Port, true, u"a", u"p", 1117, "Please select a security certificate to use for remote administration"},
        {page.AccessPoint.Port, false, u"", u"p", 1110, "Please enter administrator's user name"},
        {page.AccessPoint.Port, false, u"a", u"", 1111, "Please enter administrator's password"},
    };
    // Each case copies the loaded page and spoils one value, so the reported control and message
    // belong to that value alone. Ports 0 and 70000 lie on either side of the valid range.
    for (const auto& c : cases) {
        CWizardAdministrationModel edited = page;
        edited.AccessPoint.Port = c.port;
        edited.RemoteAllowed = c.remote;
        edited.User.Name = c.user;
        edited.Password = c.password;
        CWizardCheck check = edited.Validate();
        EXPECT_FALSE(check.Ok) << c.message;
        EXPECT_EQ(check.ControlId, c.control) << c.message;
        EXPECT_EQ(check.Message.ToNarrow(), c.message);
    }
    // A port another program holds.
    int taken = 0;
    // ListenOn puts its port into taken. The socket stays open until the check has run, since a
    // closed one would leave the port free.
    int fd = ListenOn("0.0.0.0", taken);
    CWizardAdministrationModel busy = page;
    busy.AccessPoint.Port = taken;
    busy.Password = u"pw";
    CWizardCheck check = busy.Validate();
    EXPECT_EQ(check.ControlId, 1015);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(check.Message.ToNarrow().rfind("Could not bind to this port:\r\n", 0), 0u) << check.Message.ToNarrow();
    // The prefix with its line break is 30 characters long, so a length above 32 shows that a
    // reason follows it.
    EXPECT_GT(check.Message.GetLength(), 32);
    close(fd);

    page.Password = u"Secret-Word-1";
    // The password was the one value still lacking from the loaded page.
    ASSERT_TRUE(page.Validate().Ok);
    TString error;
    ASSERT_TRUE(page.OnFinish(error)) << error.ToNarrow();
    const std::string points = Read("AccessPoints.xml");
    EXPECT_NE(points.find("<Name>Administrative:" + std::to_string(page.AccessPoint.Port) + "</Name>"), std::string::npos);
    EXPECT_NE(points.find("<Address>*</Address>"), std::string::npos) << points;
    // Without remote administration it listens on the loopback address only.
    EXPECT_NE(points.find("<IpAddress>127.0.0.1</IpAddress>"), std::string::npos) << points;
    // Searches the whole file, so that no record keeps the any-address that the page loaded with.
    EXPECT_EQ(points.find("0.0.0.0"), std::string::npos) << points;
    const std::string users = Read("Users.xml");
    // The typed password must not appear anywhere in the file. The non-empty stored field below
    // shows that something was saved in its place.
    EXPECT_EQ(users.find("Secret-Word-1"), std::string::npos);
    CPersistedUser stored;
    ASSERT_TRUE(CPersistedUser::Fetch(TString(u"Administrator"), stored));
    EXPECT_FALSE(stored.Password.IsEmpty());
    // Finish also has to enter the account in the group, not just create it.
    EXPECT_TRUE(IsWizardGroupMember(TString(u"Administrator"), TString(u"Administrators")));
    EXPECT_EQ(page.GetSummary().ToNarrow(), "Administrator user name: Administrator\r\nRemote Administration allowed: No");

    // A second run finds the stored records and renames, never duplicates.
    CWizardAdministrationModel again;
    again.Load();
    EXPECT_EQ(again.LoadedUserName, TString(u"Administrator"));
    // The name the record was stored under is kept apart from the edited one. The name contains
    // the port, so after the change below only the old name still finds the record.
    EXPECT_EQ(again.LoadedAccessPointName, page.AccessPoint.Name);
    again.AccessPoint.Port += 1;
    again.Password = u"x";
    ASSERT_TRUE(again.OnFinish(error)) << error.ToNarrow();
    std::vector<CPersistedAccessPoint> all;
    CPersistedAccessPoint::GetAllAccessPoints(all);
    // A record saved under its new name without replacing the old one would make this two.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Port, page.AccessPoint.Port + 1);
    EXPECT_EQ(all[0].IpAddress, TString(u"127.0.0.1"));
    // Allowing remote administration opens it to every address; an address
    // the administrator chose stays as it is either way.
    CWizardAdministrationModel remote;
    remote.Load();
    remote.RemoteAllowed = true;
    remote.AccessPoint.CertificateFileName = u"SSL_x";
    remote.Password = u"x";
    ASSERT_TRUE(remote.OnFinish(error)) << error.ToNarrow();
    CPersistedAccessPoint::GetAllAccessPoints(all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].IpAddress, TString(u"0.0.0.0"));
    CWizardAdministrationModel chosen;
    chosen.Load();
    chosen.AccessPoint.IpAddress = u"127.0.0.2";
    chosen.Password = u"x";
    ASSERT_TRUE(chosen.OnFinish(error)) << error.ToNarrow();
    CPersistedAccessPoint::GetAllAccessPoints(all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].IpAddress, TString(u"127.0.0.2"));
}

TEST_F(WizardModels, ContentNormalisesTheBaseFolderAndSetsEveryonesAccess) {
    CWizardContentModel page;
    page.Load();
    EXPECT_EQ(page.Settings.BaseDir, TString(u"/srv/ftp"));
    // Without stored access for the folder nothing is preselected, and Validate insists on a
    // choice.
    EXPECT_FALSE(page.AccessChosen);
    const std::string base = root + "/files";
    page.Settings.BaseDir = TString(base + "/missing");
    // Access counts as chosen here, so the missing folder is the only fault. Below it is the other
    // way round.
    page.AccessChosen = true;
    EXPECT_EQ(page.Validate().ControlId, 1104);
    EXPECT_EQ(page.Validate().Message.ToNarrow(), "Directory does not exist.");
    fs::create_directories(base);
    // Validate is const and accepts the doubled slash; OnFinish is what reduces it to one.
    page.Settings.BaseDir = TString(base + "//");
    page.AccessChosen = false;
    EXPECT_EQ(page.Validate().ControlId, 1108);

    // An ACL whose Everyone entry is spelt in capitals keeps it.
    CPersistedAcl acl;
    // Stored under the normalised folder name, with one slash. Finish can meet this entry only if
    // it normalises the folder before it looks for the ACL.
    acl.Name = TString(base + "/");
    // Starts at level 1, so the -3 found later must have been written by Finish.
    acl.GroupEntries.push_back({TString(u"EVERYONE"), 1});
    ASSERT_TRUE(CPersistedAcl::Save(acl, TString()));
    page.DefaultAccess = CWizardContentModel::ChoiceToAccess(TString(u"None"));
    EXPECT_EQ(page.DefaultAccess, -3);
    page.AccessChosen = true;
    ASSERT_TRUE(page.Validate().Ok);
    TString error;
    ASSERT_TRUE(page.OnFinish(error)) << error.ToNarrow();
    EXPECT_EQ(page.Settings.BaseDir.ToNarrow(), base + "/");
    ASSERT_TRUE(CPersistedAcl::Fetch(TString(base + "/"), acl));
    // The group name is matched without regard to case. An exact comparison would add a second
    // entry, "Everyone", beside this one.
    ASSERT_EQ(acl.GroupEntries.size(), 1u);
    EXPECT_EQ(acl.GroupEntries[0].Name, TString(u"EVERYONE"));
    EXPECT_EQ(acl.GroupEntries[0].Access, -3);
    EXPECT_NE(Read("WexaFtpSettings.xml").find("<BaseDir>" + base + "/</BaseDir>"), std::string::npos);

    CWizardContentModel reloaded;
    reloaded.Load();
    // The level makes the round trip: "None" is stored as -3, loaded as -3 and shown as "None"
    // again.
    EXPECT_EQ(reloaded.DefaultAccess, -3);
    EXPECT_EQ(CWizardContentModel::AccessToChoice(reloaded.DefaultAccess), TString(u"None"));
    EXPECT_EQ(CWizardContentModel::ChoiceToAccess(TString(u"Full Access")), 3);
}

TEST_F(WizardModels, AuthenticationWritesTheKindsAndANamedAnonymousAccount) {
    struct Case {
        bool builtIn, windows;
        const char* summary;
        size_t types;
    } cases[] = {{true, true, "Authentication to use: Built-in, System accounts\r\nAnonymous login: Enabled\r\n", 2},
                 {false, true, "Authentication to use: System accounts\r\nAnonymous login: Enabled\r\n", 1}};
    // Both cases run against the same folder, so the second page finds the account and the kinds
    // that the first one stored.
    for (const auto& c : cases) {
        CWizardAuthenticationModel page;
        page.Load();
        page.BuiltIn = c.builtIn;
        page.Windows = c.windows;
        page.AnonymousEnabled = true;
        EXPECT_EQ(page.GetSummary().ToNarrow(), c.summary);
        TString error;
        ASSERT_TRUE(page.OnFinish(error)) << error.ToNarrow();
        CPersistedSecuritySettings security(true);
        // The count falls from 2 to 1 in the second case, so Finish must replace the stored kinds
        // and not add to them.
        EXPECT_EQ(security.AccountTypes.size(), c.types);
        // The summary says "System accounts", but the stored key is "Windows".
        EXPECT_EQ(security.AccountTypes.count(TString(u"Windows")), 1u);
    }
    plib::CXmlDocument users(TString(folder + "Users.xml"));
    auto anonymous = users.SelectNodes(u"/Items/Item[Name='anonymous']");
    // Finish ran twice with anonymous login enabled and must still leave a single account.
    ASSERT_EQ(anonymous.size(), 1u);
    // Catches an account saved without a Name element or with an empty one.
    EXPECT_EQ(users.SelectNodes(u"/Items/Item[not(Name) or Name='']").size(), 0u);
    CWizardAuthenticationModel reloaded;
    reloaded.Load();
    EXPECT_TRUE(reloaded.AnonymousEnabled);
}

TEST_F(WizardModels, ProtocolsRenameRemoveAndShareTheSslCertificate) {
    int ftp = FreePort(), moved = FreePort();
    // Only a plain FTP record is stored, so the other two protocols must load as off, which is
    // port -1.
    WriteFile(folder + "AccessPoints.xml",
              "<Items><Item><Name>Plain FTP:" + std::to_string(ftp) + "</Name><Type>Plain FTP</Type><IpAddress>127.0.0.1"
              "</IpAddress><Port>" + std::to_string(ftp) + "</Port><TcpSendBufferSize>1234</TcpSendBufferSize></Item></Items>");
    CWizardProtocolsModel page;
    page.Load();
    EXPECT_EQ(page.Ftp.Port, ftp);
    EXPECT_EQ(page.Implicit.Port, -1);
    EXPECT_EQ(page.Sftp.Port, -1);
    // Control 1111 is the implicit FTPS port edit and 1113 the SFTP port edit.
    EXPECT_EQ(CWizardProtocolsModel::GetDefaultText(1111), TString(u"990"));
    EXPECT_EQ(CWizardProtocolsModel::GetDefaultText(1113), TString(u"22"));

    // Explicit FTPS, or implicit FTPS with FTP off, wants the SSL certificate.
    page.ExplicitFtps = true;
    // Turning on explicit FTPS makes plain FTP need a certificate, and the loaded record has none.
    EXPECT_EQ(page.Validate().ControlId, 1117);
    page.ExplicitFtps = false;
    // Now FTP is off and only implicit FTPS asks for the certificate, which must lead to the same
    // control.
    page.Ftp.Port = -1;
    page.Implicit.Port = FreePort();
    CWizardCheck check = page.Validate();
    EXPECT_EQ(check.ControlId, 1117);
    EXPECT_EQ(check.Message.ToNarrow(), "Please select a certificate to use");
    // Set on the FTP access point although that protocol is off: the page keeps its one SSL choice
    // there for both.
    page.Ftp.CertificateFileName = u"SSL_a.pem";
    page.Sftp.Port = FreePort();
    // The SSL side is satisfied, so the check moves on to SFTP, which lacks a key file.
    EXPECT_EQ(page.Validate().ControlId, 1036);
    page.Sftp.Port = 70000;
    // The key file is still missing, yet the port is reported: a protocol's port is checked before
    // its certificate.
    EXPECT_EQ(page.Validate().ControlId, 1113);
    // A protocol that is off needs neither a port nor a key file, so the page is valid again.
    page.Sftp.Port = -1;
    ASSERT_TRUE(page.Validate().Ok);
    // The test never set this field. It was filled from the FTP access point while the page was
    // checked.
    EXPECT_EQ(page.Implicit.CertificateFileName, TString(u"SSL_a.pem"));

    TString error;
    ASSERT_TRUE(page.OnFinish(error)) << error.ToNarrow();
    std::vector<CPersistedAccessPoint> all;
    CPersistedAccessPoint::GetAllAccessPoints(all);
    ASSERT_EQ(all.size(), 1u);  // FTP unchecked: removed
    EXPECT_EQ(all[0].Type, TString(u"Implicit FTPS"));
    EXPECT_EQ(all[0].IpAddress, TString(u"0.0.0.0"));

    // A changed port renames the stored record and keeps its other fields.
    CPersistedAccessPoint plain;
    plain.Name = TString("Plain FTP:" + std::to_string(ftp));
    plain.Type = u"Plain FTP";
    plain.IpAddress = u"127.0.0.1";
    plain.Port = ftp;
    plain.TcpSendBufferSize = 1234;
    // Replaces the whole list, so the implicit FTPS record from above is gone and one record is
    // left to rename.
    ASSERT_TRUE(CPersistedAccessPoint::SaveAll({plain}));
    CWizardProtocolsModel second;
    second.Load();
    second.Ftp.Port = moved;
    ASSERT_TRUE(second.OnFinish(error)) << error.ToNarrow();
    CPersistedAccessPoint::GetAllAccessPoints(all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Name.ToNarrow(), "Plain FTP:" + std::to_string(moved));
    // The page has no control for this value. It survives only if Finish edits the loaded record
    // instead of building a new one.
    EXPECT_EQ(all[0].TcpSendBufferSize, 1234);
    // Protocols that are off get no line in the summary.
    EXPECT_EQ(second.GetSummary().ToNarrow(), "Plain FTP on port " + std::to_string(moved) + "\r\n");
}

TEST_F(WizardModels, CertificateFilesKeepPlainNamesAndCompareExactly) {
    const std::string source = root + "/key.pem";
    WriteFile(source, "PEM");
    TString error;
    // The prefix of the name decides which of the two lists below shows the file.
    ASSERT_TRUE(AddWizardCertificate(TString(source), TString(u"SSL_ab"), error)) << error.ToNarrow();
    ASSERT_TRUE(AddWizardCertificate(TString(source), TString(u"SSH_key"), error)) << error.ToNarrow();
    EXPECT_FALSE(AddWizardCertificate(TString(source), TString(u"SSL_ab"), error));
    // The second line is the system's own text for the failure. A certificate that exists is never
    // overwritten.
    EXPECT_EQ(error.ToNarrow(), "Could not create the certificate file.\r\nFile exists");
    // A climbing path, a subfolder, the parent folder itself and an empty name: adding and
    // deleting must both refuse each of them.
    for (const char16_t* bad : {u"../SSL_x", u"SSL_a/b", u"..", u""}) {
        EXPECT_FALSE(AddWizardCertificate(TString(source), TString(bad), error)) << TString(bad).ToNarrow();
        EXPECT_FALSE(DeleteWizardCertificate(TString(bad), error));
    }
    EXPECT_FALSE(fs::exists(folder + "SSL_x"));
    EXPECT_EQ(ListWizardCertificates(TString(u"SSL_")), (std::vector<TString>{u"SSL_ab"}));
    EXPECT_EQ(ListWizardCertificates(TString(u"SSH_")), (std::vector<TString>{u"SSH_key"}));
    // The longer name stands first on purpose: a search by prefix for "SSL_ab" would stop at index
    // 0 instead of 1.
    std::vector<TString> entries{u"SSL_abc", u"SSL_ab"};
    EXPECT_EQ(FindCertificateEntry(entries, TString(u"SSL_ab")), 1);
    EXPECT_EQ(FindCertificateEntry(entries, TString(u"SSL_a")), -1);
    // Case counts as well, so a lower-case spelling finds nothing.
    EXPECT_EQ(FindCertificateEntry(entries, TString(u"ssl_ab")), -1);
    ASSERT_TRUE(DeleteWizardCertificate(TString(u"SSL_ab"), error)) << error.ToNarrow();
    // The file is already gone, so a second deletion fails and reports the system's reason.
    EXPECT_FALSE(DeleteWizardCertificate(TString(u"SSL_ab"), error));
    EXPECT_EQ(error.ToNarrow(), "Could not delete the certificate file.\r\nNo such file or directory");
}

// Names and folders are values, never formats: a "%s" or "%d" in them stays
// as typed and takes no other value's place.
TEST_F(WizardModels, SummariesKeepPlaceholdersInOutsideTextAsTyped) {
    // Neither page is loaded, because the summaries are built from the fields alone.
    CWizardAdministrationModel admin;
    CWizardContentModel content;
    const struct {
        const char* name;
        std::string summary;
    } cases[] = {
        {"a%sb", "Administrator user name: a%sb\r\nRemote Administration allowed: No"},
        {"%s%d%", "Administrator user name: %s%d%\r\nRemote Administration allowed: No"},
    };
    // If the name went through a second round of formatting, its "%s" would swallow the next
    // value, here the "No" of the last line. The second name also ends in a lone percent sign.
    for (const auto& c : cases) {
        admin.User.Name = TString(c.name);
        admin.RemoteAllowed = false;
        EXPECT_EQ(admin.GetSummary().ToNarrow(), c.summary);
        content.Settings.BaseDir = TString(std::string("/srv/") + c.name);
        // Level 3 is shown as "Full Access".
        content.DefaultAccess = 3;
        EXPECT_EQ(content.GetSummary().ToNarrow(),
                  std::string("Server base directory: /srv/") + c.name + "\r\nAccess to base directory: Full Access\r\n");
    }
}

// Before Finish the summary says which ports another program holds.
TEST_F(WizardModels, ProtocolsSummarySaysWhichPortsAreInUse) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the system picks a free one at bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof address;
    // Asks which port was assigned, since address still holds the 0 passed to bind.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int held = ntohs(address.sin_port);
    CWizardProtocolsModel page;
    page.Load();
    page.Ftp.Port = held;
    const int free = FreePort();
    page.Sftp.Port = free;
    const std::string summary = page.GetSummary().ToNarrow();
    // The reason stands directly below the line of its own protocol, indented by four spaces.
    const std::string heldLine = "Plain FTP on port " + std::to_string(held) + "\r\n    Could not bind to this port:";
    EXPECT_NE(summary.find(heldLine), std::string::npos) << summary;
    EXPECT_NE(summary.find("Secure FTP on port " + std::to_string(free) + "\r\n"), std::string::npos) << summary;
    // Searches only from the SFTP line onwards, because the FTP line before it rightly contains
    // the same words.
    EXPECT_EQ(summary.find("Could not bind", summary.find("Secure FTP")), std::string::npos) << summary;
    // Held until the summary is built, because GetSummary tests the ports when it is called.
    close(fd);
}
