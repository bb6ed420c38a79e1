// The users reply of the administration interface, byte for byte, on a
// small fixture: markup and control characters, non-ASCII names, inherited
// IP entries and SITE commands, hidden account types, home-folder access.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "admin_backend/UserDomain.h"
#include "config/ResolvedUser.h"
#include "config/tests/ConfigTestSupport.h"

using plib::TString;

namespace {

// Fills a small configuration store with settings, groups, access rules and users, asks
// CUserResourceDomain for replies and compares them with stored files. SetUp clears the state
// shared between tests before it writes the store, so that each reply is built from these records
// alone. The expected texts come from the source tree through Golden, and the comparison is on
// whole strings, so a change in order, spacing or escaping fails too.
class UserDomainReply : public cfgtest::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Called on the class and not on an object: what was merged for an earlier test outlives
        // that test and would otherwise mix with the records below.
        CPersistedUser::ResetMergeState();
        CResolvedUser::Forget();
        Put("Security.xml", cfgtest::Item("<AccountTypes>Built-in</AccountTypes>"));
        Put("WexaFtpSettings.xml", cfgtest::Item("<Name>settings</Name><BaseDir>/srv/ftp</BaseDir>"));
        // The group names its member ALICE in capitals while the user record says alice, so
        // membership depends on how the names are compared.
        Put("UserGroups.xml",
            "<Items>"
            "<Item><Name>Everyone</Name><Restriction><IpRestriction><Address>10.*</Address><Allow>0</Allow>"
            "</IpRestriction></Restriction><SiteCommand><Name>DATETIME</Name><Script>date</Script>"
            "<Enabled>1</Enabled></SiteCommand></Item>"
            "<Item><Name>Administrators</Name><UserNames>dave</UserNames></Item>"
            "<Item><Name>g1</Name><UserNames>ALICE</UserNames><UserNames>bob</UserNames>"
            "<Restriction><IpRestriction><Address>192.0.2.*</Address><Allow>1</Allow></IpRestriction>"
            "</Restriction><SiteCommand><Name>HELLO</Name><Script>echo &quot;a &amp; b&quot; &lt;x&gt;</Script>"
            "<Enabled>1</Enabled></SiteCommand></Item>"
            "</Items>");
        // Access is given by user entry and by group entry, with inheritance on for two folders
        // and off for dave's, to vary what the home folders allow.
        Put("Acls.xml",
            "<Items>"
            "<Item><Name>/srv/ftp/</Name><InheritParent>1</InheritParent><Entries><Name>bob</Name><Access>1</Access>"
            "</Entries><GroupEntries><Name>g1</Name><Access>1</Access></GroupEntries></Item>"
            "<Item><Name>/srv/ftp/home/alice/</Name><InheritParent>1</InheritParent><Entries><Name>alice</Name>"
            "<Access>3</Access></Entries></Item>"
            "<Item><Name>/srv/ftp/dave/</Name><InheritParent>0</InheritParent></Item>"
            "</Items>");
        // The carriage return is written as a character reference, because an XML parser turns a
        // raw one into a line feed. The last record leaves out most fields, so the reply must fill
        // in defaults.
        Put("Users.xml",
            "<Items>"
            "<Item><Name>alice</Name><Password>pbkdf2-sha512$secret</Password>"
            "<Description>&lt;b&gt; &amp; \"q\" 'a'&#13;\nline\tZo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac "
            "\xf0\x9f\x98\x80</Description><HomeDirectory>/home/alice</HomeDirectory>"
            "<HomeDirectoryLock>1</HomeDirectoryLock><AccountType>Built-in</AccountType><IsEnabled>1</IsEnabled>"
            "<CurrentDiskUsage>12345</CurrentDiskUsage><MaxDiskUsage>1048576</MaxDiskUsage>"
            "<InheritRestrictions>1</InheritRestrictions><Restriction><MaxConnectionCount>4</MaxConnectionCount>"
            "<IpRestriction><Address>127.0.0.1</Address><Allow>1</Allow></IpRestriction></Restriction>"
            "<InheritSiteCommands>1</InheritSiteCommands><SiteCommand><Name>OWN</Name><Script>ls</Script>"
            "<Enabled>0</Enabled></SiteCommand><ExpirationDate>1900000000</ExpirationDate></Item>"
            "<Item><Name>bob</Name><Password>x</Password><Description></Description><HomeDirectory>/b</HomeDirectory>"
            "<HomeDirectoryLock>0</HomeDirectoryLock><AccountType>Built-in</AccountType><IsEnabled>0</IsEnabled>"
            "<InheritSiteCommands>0</InheritSiteCommands></Item>"
            "<Item><Name>carol</Name><AccountType>Windows</AccountType><HomeDirectory>/c</HomeDirectory></Item>"
            "<Item><Name>dave</Name><AccountType>Windows</AccountType><HomeDirectory>/dave</HomeDirectory>"
            "<EnableImpersonation>0</EnableImpersonation></Item>"
            "<Item><Name>\xc3\xa9mile</Name><HomeDirectory>/</HomeDirectory></Item>"
            "</Items>");
    }

    // Without the variable the path starts at the working directory, so the test must then be run
    // from the top of the source tree.
    static std::string Golden(const std::string& name) {
        const char* source = std::getenv("WEXA_SOURCE_DIR");
        return cfgtest::ReadFile(std::string(source ? source : ".") + "/admin_backend/tests/data/" + name);
    }
};

TEST_F(UserDomainReply, RepliesAreTheBytesOfBefore) {
    // An empty name asks for all users. The name in capitals asks for a record stored in small
    // letters.
    const struct {
        const char16_t* name;
        const char* golden;
    } cases[] = {{u"", "users-all.xml"}, {u"ALICE", "users-alice.xml"}, {u"dave", "users-dave.xml"}};
    CUserResourceDomain domain;
    for (const auto& c : cases) {
        // Puts the file's name into the failure message, since the compared texts alone do not say
        // which case failed.
        SCOPED_TRACE(c.golden);
        IResourceDomain::Bytes reply = domain.Get(c.name);
        const std::string text(reply.begin(), reply.end());
        // Saves the actual reply under /tmp, to be copied into the data folder by hand. The
        // comparison below still runs, so a run that writes a changed reply fails as well.
        if (std::getenv("WEXA_WRITE_GOLDEN")) cfgtest::WriteFile(std::string("/tmp/") + c.golden, text);
        EXPECT_EQ(text, Golden(c.golden));
    }
    // A second reply reads the same records again.
    IResourceDomain::Bytes again = domain.Get(u"");
    EXPECT_EQ(std::string(again.begin(), again.end()), Golden("users-all.xml"));
}

}  // namespace
