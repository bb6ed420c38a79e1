// Field lists of every record type: defaults, element forms, round trips.
#include <gtest/gtest.h>

#include "config/PathForms.h"
#include "config/PersistedAccessPoint.h"
#include "config/PersistedAcl.h"
#include "config/PersistedSecuritySettings.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"
#include "config/PersistedVirtualDirectory.h"
#include "config/PersistedWexaFtpSettings.h"
#include "config/tests/ConfigTestSupport.h"

using cfgtest::FromXml;
using cfgtest::Item;
using cfgtest::RoundTrip;
using cfgtest::ToXml;
using plib::TString;

namespace {

// This is a plain substring search over the whole text, so a bare name also matches a closing tag
// or a longer element name that contains it. Callers that mean one exact element pass its angle
// brackets, as in "<Name>".
bool Has(const std::string& xml, const std::string& part) { return xml.find(part) != std::string::npos; }

// Order in which element names first appear in a text.
std::vector<size_t> Positions(const std::string& xml, const std::vector<std::string>& names) {
    // The result has one position per name, in the order of the names given, so a sorted result
    // means the elements stand in that order.
    std::vector<size_t> pos;
    // The search text has an opening bracket but no closing one. "<Restriction" therefore skips
    // InheritRestrictions, while "<HomeDirectory" also fits HomeDirectoryLock and yields whichever
    // comes first. An absent name yields npos, which is larger than any real position.
    for (const auto& n : names) pos.push_back(xml.find("<" + n));
    return pos;
}

TEST(ConfigPathForms, CanonicalPathsWithAndWithoutTheirTrailingSlash) {
    // Each row gives one input with its two results. "//a//b//" collapses to "/a/b/" with the
    // trailing slash kept and to "/a/b" without it. A final "." or ".." counts as a folder, so
    // "/a/b/.." keeps a slash as "/a/". Going above the root stays at the root, and names such as
    // ".b" or "..." are ordinary names.
    struct Case {
        const char16_t* in;
        const char* kept;     // keepTrailing
        const char* dropped;  // without
    } cases[] = {
        {u"/", "/", "/"},
        {u"", "/", "/"},
        {u"/a/b", "/a/b", "/a/b"},
        {u"/a/b/", "/a/b/", "/a/b"},
        {u"a/b", "/a/b", "/a/b"},
        {u"//a//b//", "/a/b/", "/a/b"},
        {u"/a/./b", "/a/b", "/a/b"},
        {u"/a/b/.", "/a/b/", "/a/b"},
        {u"/a/b/..", "/a/", "/a"},
        {u"/../a", "/a", "/a"},
        {u"/a/.b/..c/...", "/a/.b/..c/...", "/a/.b/..c/..."},
        {u"/.", "/", "/"},
        {u"/a/b/../../c", "/c", "/c"},
        {u"/ab/c/..", "/ab/", "/ab"},
        {u"/a/b/../", "/a/", "/a"},
        {u"a/../..", "/", "/"},
    };
    for (const auto& c : cases) {
        // The failure messages below show just the result and the expected text, so the trace adds
        // the input that led to them.
        SCOPED_TRACE(TString(c.in).ToNarrow());
        EXPECT_EQ(config::CanonicalPath(TString(c.in), true).ToNarrow(), c.kept);
        EXPECT_EQ(config::CanonicalPath(TString(c.in), false).ToNarrow(), c.dropped);
    }
}

TEST(ConfigRestrictions, DefaultBlockAndEntryOrder) {
    CRestrictions r;
    std::string xml = ToXml(r);
    // An empty address set leaves no element behind, unlike the numeric limits, which are written
    // even at their defaults.
    EXPECT_FALSE(Has(xml, "IpRestriction"));
    // 4294967295 is the largest unsigned 32-bit number and the written form of kUnlimited. The
    // brackets around it make sure that the whole element text is compared, not a part of a longer
    // number.
    for (const char* n : {"MaxConnectionCount", "MaxConnectionCountPerIp", "MaxUploadCount", "MaxDownloadCount",
                          "MaxUploadSpeed", "MaxDownloadSpeed"})
        EXPECT_TRUE(Has(xml, std::string("<") + n + ">4294967295<")) << n;
    auto pos = Positions(xml, {"MaxUploadSpeed", "MaxDownloadSpeed"});
    EXPECT_LT(pos[0], pos[1]);

    CIpRestrictionSet set;
    set.insert(CIpRestrictionEntry(TString("10.0.0.1")));
    set.insert(CIpRestrictionEntry(TString("10.0.0.1")));
    set.insert(CIpRestrictionEntry(TString("fileserver")));
    set.insert(CIpRestrictionEntry(TString("FILESERVER")));
    CIpRestrictionEntry inherited(TString("10.0.0.1"));
    inherited.InheritedFrom = TString("group");
    set.insert(inherited);
    EXPECT_EQ(set.size(), 3u);
}

TEST(ConfigRestrictions, EntryAddressForms) {
    // ResolvedAddress drops the port and the brackets of an IPv6 address, while Address keeps the
    // text as given. The brackets are what tell the port's colon from the colons inside ::1.
    EXPECT_EQ(CIpRestrictionEntry(TString("[::1]:21")).ResolvedAddress, TString("::1"));
    EXPECT_EQ(CIpRestrictionEntry(TString("[::1]:21")).Address, TString("[::1]:21"));
    EXPECT_EQ(CIpRestrictionEntry(TString("*")).ResolvedAddress, TString("*"));
    EXPECT_EQ(CIpRestrictionEntry(TString("10.1.2.3:2121")).ResolvedAddress, TString("10.1.2.3"));
    EXPECT_TRUE(CIpRestrictionEntry(TString()).ResolvedAddress.IsEmpty());
    EXPECT_FALSE(CPersistedSiteCommand(TString("DATETIME"), TString("date")).Enabled);
}

TEST(ConfigRestrictions, EntryWithoutInheritedFromIsWrittenWithoutIt) {
    // Limits accept -1 as a second spelling of unlimited, so a file with either form loads to the
    // same value. The entry has no InheritedFrom element, which must read as empty and stay out of
    // the file when written again.
    CRestrictions r = FromXml<CRestrictions>(Item("<IpRestriction><Address>1.2.3.4</Address><Allow>0</Allow></IpRestriction>"
                                                  "<MaxConnectionCount>-1</MaxConnectionCount><MaxUploadCount>3</MaxUploadCount>"));
    ASSERT_EQ(r.IpRestriction.size(), 1u);
    EXPECT_FALSE(r.IpRestriction.begin()->Allow);
    EXPECT_TRUE(r.IpRestriction.begin()->InheritedFrom.IsEmpty());
    EXPECT_EQ(r.MaxConnectionCount, CRestrictions::kUnlimited);
    EXPECT_EQ(r.MaxUploadCount, 3u);
    EXPECT_FALSE(Has(ToXml(r), "InheritedFrom"));
}

TEST(ConfigRestrictions, ServerProcessIsToldByProgramName) {
    // With the override at -1 the answer comes from the program's own name, which is what the next
    // line relies on.
    SetServerProcessOverride(-1);
    EXPECT_FALSE(IsServerProcess());  // the test program's name holds no "server"
    EXPECT_TRUE(IsServerProgramName(TString("/opt/bin/WexaFtpServer")));
    // Just the last part of the path is looked at, so a folder called "server" does not turn the
    // admin program into a server process.
    EXPECT_FALSE(IsServerProgramName(TString("/opt/server/WexaFtpAdmin")));
}

TEST(ConfigUserRecord, DefaultsAndTheirXml) {
    CPersistedUser u;
    EXPECT_EQ(u.AccountType, TString("Built-in"));
    EXPECT_TRUE(u.IsEnabled);
    EXPECT_EQ(u.ExpirationDate, -1);
    EXPECT_EQ(u.MaxDiskUsage, UINT64_MAX);
    std::string xml = ToXml(u);
    // The two Windows flags depend on the account type, which is "Built-in" here.
    // HomeDirectoryAccess is left out while it has its default; the round trip test below sets it
    // to 7 and gets it back.
    for (const char* absent : {"HomeDirectoryAccess", "EnableImpersonation", "IsDisabledInWindows", "EncPassword"})
        EXPECT_FALSE(Has(xml, absent)) << absent;
    EXPECT_TRUE(Has(xml, "<HomeDirectory>/</HomeDirectory>"));
    // The two kinds of unlimited have different texts. The 64-bit quota is written as -1, while
    // the 32-bit connection limit is written as its full unsigned value.
    EXPECT_TRUE(Has(xml, "<MaxDiskUsage>-1</MaxDiskUsage>"));
    EXPECT_TRUE(Has(xml, "<ExpirationDate>-1</ExpirationDate>"));
    EXPECT_TRUE(Has(xml, "<AccountType>Built-in</AccountType>"));
    EXPECT_TRUE(Has(xml, "<MaxConnectionCount>4294967295</MaxConnectionCount>"));
    // The order of the elements is part of the file format, so a field that is added or moved in
    // the record's serialization has to keep this sequence.
    auto pos = Positions(xml, {"Name", "Password", "Description", "HomeDirectory", "HomeDirectoryLock", "AccountType",
                               "IsEnabled", "CurrentDiskUsage", "MaxDiskUsage", "InheritRestrictions", "Restriction",
                               "InheritSiteCommands", "ExpirationDate"});
    EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end())) << xml;
}

TEST(ConfigUserRecord, RoundTripKeepsEveryStoredField) {
    CPersistedUser u;
    u.Name = TString("alice");
    u.Password = TString("pbkdf2-sha512$1$AAAA$BBBB");
    // These characters are reserved in XML, so the value survives only if writing escapes them and
    // reading turns them back.
    u.Description = TString("x & <y>");
    u.HomeDirectory = TString("/pub//x");
    u.HomeDirectoryLock = false;
    u.HomeDirectoryAccess = 7;
    u.IsEnabled = false;
    u.CurrentDiskUsage = 1234567890123;
    u.ExpirationDate = 2000000000;
    u.MaxDiskUsage = 1u << 20;
    u.InheritRestrictions = false;
    u.Restriction.MaxDownloadSpeed = 10;
    u.Restriction.IpRestriction.insert(CIpRestrictionEntry(TString("10.0.0.0")));
    u.InheritSiteCommands = false;
    CPersistedSiteCommand c(TString("backup"), TString("tar cf - \"%1\""));
    c.Enabled = true;
    u.SiteCommand.insert(c);
    u.TreatAsWindowsAccount = true;
    // Two fields do not come back as they were set, so the original is brought to the stored form
    // below before the records are compared. A new field that is normalised or not stored needs
    // the same step here.
    CPersistedUser back = RoundTrip(u);
    u.HomeDirectory = TString("/pub/x/");  // written with its separator
    u.TreatAsWindowsAccount = false;       // never stored
    EXPECT_EQ(back, u);
}

TEST(ConfigUserRecord, WindowsOnlyFlagsFollowTheExactAccountType) {
    CPersistedUser w;
    // The path already ends in its separator, so the round trip changes nothing and the records
    // can be compared directly.
    w.HomeDirectory = TString("/home/w/");
    w.AccountType = TString("Windows");
    w.EnableImpersonation = false;
    w.IsDisabledInWindows = true;
    std::string xml = ToXml(w);
    EXPECT_TRUE(Has(xml, "EnableImpersonation"));
    EXPECT_EQ(RoundTrip(w), w);

    CPersistedUser other = w;
    // Only the exact spelling "Windows" brings the two flags into the file. A lower-case "windows"
    // is kept as the account type but is treated like any other type here.
    other.AccountType = TString("windows");
    EXPECT_FALSE(Has(ToXml(other), "EnableImpersonation"));
    // The rule holds for reading too: the 0 in the text is skipped because the type is spelled
    // "windows", so the flag keeps its default of true.
    CPersistedUser read = FromXml<CPersistedUser>(Item(
        "<Name>x</Name><AccountType>windows</AccountType><EnableImpersonation>0</EnableImpersonation>"));
    EXPECT_TRUE(read.EnableImpersonation);
}

TEST(ConfigUserRecord, QuotaAndLimitTextsForUnlimited) {
    // Files may hold the unlimited quota as a signed -1 or as the unsigned 2^64-1, and both must
    // give the same value. The loop below checks the same pair for a 32-bit limit.
    for (const char* q : {"-1", "18446744073709551615"}) {
        auto u = FromXml<CPersistedUser>(Item(std::string("<MaxDiskUsage>") + q + "</MaxDiskUsage>"));
        EXPECT_EQ(u.MaxDiskUsage, UINT64_MAX) << q;
    }
    for (const char* l : {"-1", "4294967295"}) {
        auto u = FromXml<CPersistedUser>(
            Item(std::string("<Restriction><MaxConnectionCount>") + l + "</MaxConnectionCount></Restriction>"));
        EXPECT_EQ(u.Restriction.MaxConnectionCount, CRestrictions::kUnlimited) << l;
    }
}

TEST(ConfigUserRecord, SiteCommandsDifferingOnlyInCaseReadAsTheFirst) {
    // Commands are compared by name without regard to case. The second insert finds "Zip" already
    // there and is dropped, so the earlier script wins rather than the later one.
    auto u = FromXml<CPersistedUser>(Item("<SiteCommand><Name>Zip</Name><Script>one</Script></SiteCommand>"
                                          "<SiteCommand><Name>ZIP</Name><Script>two</Script></SiteCommand>"));
    ASSERT_EQ(u.SiteCommand.size(), 1u);
    EXPECT_EQ(u.SiteCommand.begin()->Script, TString("one"));
}

TEST(ConfigUserRecord, StoredPasswordTexts) {
    TString digest = CPersistedUser::ComputePasswordHash(TString("secret"));
    // The digest must come back exactly. Hashing it a second time would give a text that no longer
    // fits the user's password.
    auto kept = FromXml<CPersistedUser>(Item("<Name>a</Name><Password>" + digest.ToNarrow() + "</Password>"));
    EXPECT_EQ(kept.Password, digest) << "a stored text is not hashed again";

    // The reversible form is accepted as input when Password is empty. Reading turns it into a
    // verifier, so the checks below work on the hash and are sensitive to letter case.
    auto enc = FromXml<CPersistedUser>(Item("<Name>a</Name><Password></Password><EncPassword>" +
                                            WexaFtpMisc::EncryptPassword(TString("secret")).ToNarrow() +
                                            "</EncPassword>"));
    EXPECT_TRUE(WexaFtpMisc::IsPasswordVerifier(enc.Password));
    EXPECT_EQ(CPersistedUser::CheckPassword(enc, TString("secret")), WexaFtpMisc::PasswordCheck::Match);
    EXPECT_EQ(CPersistedUser::CheckPassword(enc, TString("Secret")), WexaFtpMisc::PasswordCheck::Mismatch);
    std::string rewritten = ToXml(enc);
    // Saving the record completes the change of form: neither the encrypted element nor the clear
    // text goes back into the file.
    EXPECT_FALSE(Has(rewritten, "EncPassword"));
    EXPECT_FALSE(Has(rewritten, "secret"));

    // An empty Password element followed by a filled one must not hide the filled one, and a clear
    // text found in the file must still match at logon.
    auto clear = FromXml<CPersistedUser>(Item("<Password/><Password>secret</Password>"));
    EXPECT_EQ(CPersistedUser::CheckPassword(clear, TString("secret")), WexaFtpMisc::PasswordCheck::Match);

    // A text that cannot be decrypted leaves the password empty instead of storing a hash of
    // something wrong.
    auto none = FromXml<CPersistedUser>(Item("<Name>a</Name><EncPassword>!!!</EncPassword>"));
    EXPECT_TRUE(none.Password.IsEmpty());
}

TEST(ConfigGroupRecord, DefaultsEveryoneEntryAndLists) {
    CPersistedUserGroup g;
    std::string xml = ToXml(g);
    EXPECT_TRUE(Has(xml, "<MaxGroupDiskUsage>-1<"));
    EXPECT_TRUE(Has(xml, "<MaxPerUserDiskUsage>-1<"));
    EXPECT_TRUE(Has(xml, "<CurrentDiskUsage>0<"));
    EXPECT_TRUE(Has(xml, "<MaxUploadCount>4294967295<"));

    // A group read with exactly this name and no address entries is given one entry that allows
    // "*". The lower-case "everyone" gets none, and an entry already in the file, as in the
    // restricted case, stops the default from being added.
    auto everyone = FromXml<CPersistedUserGroup>(Item("<Name>Everyone</Name>"));
    ASSERT_EQ(everyone.Restriction.IpRestriction.size(), 1u);
    EXPECT_EQ(everyone.Restriction.IpRestriction.begin()->Address, TString("*"));
    EXPECT_TRUE(everyone.Restriction.IpRestriction.begin()->Allow);
    EXPECT_TRUE(FromXml<CPersistedUserGroup>(Item("<Name>everyone</Name>")).Restriction.IpRestriction.empty());
    auto restricted = FromXml<CPersistedUserGroup>(Item(
        "<Name>Everyone</Name><Restriction><IpRestriction><Address>10.0.0.1</Address><Allow>0</Allow>"
        "</IpRestriction></Restriction>"));
    ASSERT_EQ(restricted.Restriction.IpRestriction.size(), 1u);
    EXPECT_EQ(restricted.Restriction.IpRestriction.begin()->Address, TString("10.0.0.1"));

    // Member names are a plain list: order and repeats are kept as they stand in the file.
    auto members = FromXml<CPersistedUserGroup>(Item("<UserNames>b</UserNames><UserNames>a</UserNames><UserNames>b</UserNames>"));
    EXPECT_EQ(members.UserNames, (std::vector<TString>{TString("b"), TString("a"), TString("b")}));

    CPersistedUserGroup full;
    full.Name = TString("staff");
    full.UserNames = {TString("x"), TString("y")};
    // The usage counter is signed, so a negative value must survive the trip instead of turning
    // into a huge one.
    full.CurrentDiskUsage = -5;
    full.MaxGroupDiskUsage = 77;
    full.SiteCommand.insert(CPersistedSiteCommand(TString("a"), TString("b")));
    EXPECT_EQ(RoundTrip(full), full);
}

TEST(ConfigGroupRecord, NameListDifferences) {
    std::vector<TString> added, removed;
    DiffNameLists({TString("alice"), TString("bob")}, {TString("bob"), TString("carol")}, added, removed);
    EXPECT_EQ(added, std::vector<TString>{TString("carol")});
    EXPECT_EQ(removed, std::vector<TString>{TString("alice")});
    // The vectors still hold the names from the first call, so the empty results also show that
    // the function clears its outputs before it fills them.
    DiffNameLists({TString("Bob")}, {TString("bob")}, added, removed);
    EXPECT_TRUE(added.empty() && removed.empty()) << "user names compare without regard to case";
}

TEST(ConfigSecurityRecord, AccountTypesAreACaseSensitiveSet) {
    // The Name in the text is ignored, because this store holds a single record whose key is fixed
    // as "settings". The repeated account type collapses in the set.
    auto s = FromXml<CPersistedSecuritySettings>(
        Item("<Name>other</Name><AccountTypes>Windows</AccountTypes><AccountTypes>Built-in</AccountTypes>"
             "<AccountTypes>Windows</AccountTypes>"));
    EXPECT_EQ(s.Name, TString("settings"));
    EXPECT_EQ(s.AccountTypes, (std::set<TString>{TString("Built-in"), TString("Windows")}));
    auto lower = FromXml<CPersistedSecuritySettings>(Item("<AccountTypes>built-in</AccountTypes>"));
    EXPECT_EQ(lower.AccountTypes.count(TString("Built-in")), 0u);
    // An item without account types reads as an empty set. The built-in type is not filled in at
    // this level.
    EXPECT_TRUE(FromXml<CPersistedSecuritySettings>(Item("")).AccountTypes.empty());
    EXPECT_FALSE(Has(ToXml(s), "<Name>"));
}

TEST(ConfigServerSettingsRecord, DefaultsOrderAndForms) {
    CPersistedWexaFtpSettings s;
    std::string xml = ToXml(s);
    auto pos = Positions(xml, {"Description", "BaseDir", "Restrictions", "AttackProtection", "Messages",
                               "EnableCrashReporting"});
    EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end())) << xml;
    // The name is fixed and so is not written, and the ban lists leave no element while they are
    // empty.
    for (const char* absent : {"UserBans", "UserUnbans", "IpBans", "IpUnbans", "<Name>"}) EXPECT_FALSE(Has(xml, absent));
    EXPECT_TRUE(Has(xml, "<EnableCrashReporting>1<"));
    EXPECT_TRUE(Has(xml, "<BaseDir>/</BaseDir>"));
    EXPECT_TRUE(Has(xml, "<Welcome>Welcome to the Wexa FTP Server</Welcome>"));
    EXPECT_TRUE(Has(xml, "<Address>*</Address>"));

    // The base directory is held in canonical form with its trailing slash: "/srv//ftp/./root"
    // becomes "/srv/ftp/root/", and an empty text becomes "/".
    const std::pair<const char*, const char*> baseDirs[] = {{"/srv//ftp/./root", "/srv/ftp/root/"}, {"/srv/ftp/", "/srv/ftp/"}, {"", "/"}};
    for (const auto& [given, held] : baseDirs) {
        CPersistedWexaFtpSettings b;
        b.BaseDir = TString(given);
        EXPECT_EQ(RoundTrip(b).BaseDir, TString(held)) << given;
    }

    // A file without an AttackProtection element must behave like a fresh record, not like one
    // with all values at zero.
    auto noAttack = FromXml<CPersistedWexaFtpSettings>(Item("<Name>x</Name>"));
    EXPECT_EQ(noAttack.Name, TString("settings"));
    EXPECT_EQ(noAttack.AttackProtection, CAttackProtection());
}

TEST(ConfigServerSettingsRecord, BansAndUnbans) {
    CPersistedWexaFtpSettings s;
    s.BaseDir = TString("/srv/");
    s.UserBans.insert(CPersistedWexaFtpSettings::CBanEntry(TString("bob"), -1));
    // The constructor's number is multiplied by 60, so 10 is written as 600, while -1 is left
    // alone and written as its unsigned 32-bit value. Reading applies no factor: the text 1 in the
    // last case reads as 1.
    s.IpBans.insert(CPersistedWexaFtpSettings::CBanEntry(TString("10.0.0.9"), 10));
    s.UserUnbans = {TString("a"), TString("b")};
    std::string xml = ToXml(s);
    EXPECT_TRUE(Has(xml, "<Duration>4294967295</Duration>"));
    EXPECT_TRUE(Has(xml, "<Duration>600</Duration>"));
    auto pos = Positions(xml, {"UserBans", "UserUnbans", "IpBans"});
    EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end())) << xml;
    auto back = RoundTrip(s);
    EXPECT_EQ(back, s);
    EXPECT_EQ(back.UserBans.begin()->Duration, -1);

    // Ban names are compared without regard to case and the first one read stays, so a later
    // duplicate cannot change the duration.
    auto dup = FromXml<CPersistedWexaFtpSettings>(Item(
        "<UserBans><Name>Bob</Name><Duration>1</Duration></UserBans><UserBans><Name>bob</Name><Duration>2</Duration></UserBans>"));
    ASSERT_EQ(dup.UserBans.size(), 1u);
    EXPECT_EQ(dup.UserBans.begin()->Duration, 1);
}

// One expected row per type: whether the certificate, the data port range and the HTTP settings
// appear in the XML.
struct ApCase {
    const char* type;
    bool cert, ports, http;
};

TEST(ConfigAccessPointRecord, ElementsFollowTheType) {
    // The last row shows that type names are compared with case. "plain ftp" is not taken for
    // Plain FTP, so it loses the data ports and gets the certificate element like a type without
    // special treatment.
    const ApCase cases[] = {
        {"Plain FTP", false, true, false}, {"Explicit FTPS", true, true, false}, {"Implicit FTPS", true, true, false},
        {"Secure FTP", true, false, false}, {"HTTP", false, false, true},       {"HTTPS", true, false, true},
        {"Administrative", true, false, false}, {"plain ftp", true, false, false},
    };
    for (const auto& c : cases) {
        CPersistedAccessPoint ap;
        ap.Type = TString(c.type);
        ap.Port = 21;
        std::string xml = ToXml(ap);
        EXPECT_EQ(Has(xml, "CertificateFileName"), c.cert) << c.type;
        EXPECT_EQ(Has(xml, "<DataPortStart>32768<"), c.ports) << c.type;
        EXPECT_EQ(Has(xml, "<HttpSettings>"), c.http) << c.type;
        EXPECT_EQ(RoundTrip(ap), ap) << c.type;
    }
    CPersistedAccessPoint http;
    http.Type = TString("HTTP");
    EXPECT_TRUE(Has(ToXml(http), "<AllowDirectoryListing>1</AllowDirectoryListing><Icons>3</Icons><AllowFileUploads>1"
                                 "</AllowFileUploads><AllowCompression>1</AllowCompression>"));
    // An element that does not belong to the type is skipped on reading, so the port keeps its
    // default of 32768 instead of taking the 1.
    auto ignored = FromXml<CPersistedAccessPoint>(Item("<Type>HTTP</Type><DataPortStart>1</DataPortStart>"));
    EXPECT_EQ(ignored.DataPortStart, 32768);
    EXPECT_EQ(CPersistedAccessPoint::GetCertificateKind(TString("Secure FTP")), TString("SSH_"));
    EXPECT_EQ(CPersistedAccessPoint::GetCertificateKind(TString("HTTP")), TString("NONE"));

    CRunningAccessPoint running(http);
    running.Status = CRunningAccessPoint::GetRunningStatus();
    std::string rx = ToXml(running);
    // Searching for the status together with the closing tag proves that it is the last element,
    // after everything the base record writes.
    EXPECT_TRUE(rx.rfind("<Status>Running</Status></Item>") != std::string::npos) << rx;
}

TEST(ConfigVirtualDirectoryRecord, HeldForms) {
    // Virtual paths get a leading slash, lose the trailing one, have their dot parts resolved and
    // take backslashes as separators, so "\files\sub" is held as "/files/sub".
    const std::pair<const char*, const char*> virtuals[] = {
        {"files", "/files"}, {"\\files\\sub", "/files/sub"}, {"/a/../b", "/b"}, {"//x", "/x"}, {"", "/"}, {"/x/", "/x"},
        {"/../..", "/"},
    };
    for (const auto& [given, held] : virtuals) {
        CPersistedVirtualDirectory v;
        v.VirtualPath = TString(given);
        EXPECT_EQ(RoundTrip(v).VirtualPath, TString(held)) << given;
    }
    // Real paths follow the same rules except for the backslash, which is a legal character in a
    // Linux file name and must be kept.
    const std::pair<const char*, const char*> reals[] = {
        {"/data//x", "/data/x"}, {"data", "/data"}, {"", "/"}, {"/srv/a\\b", "/srv/a\\b"}, {"/srv/x/./y/..", "/srv/x"},
    };
    for (const auto& [given, held] : reals) {
        CPersistedVirtualDirectory v;
        v.RealPath = TString(given);
        EXPECT_EQ(RoundTrip(v).RealPath, TString(held)) << given;
    }
}

TEST(ConfigAclRecord, ElementFormsAndEntryOrder) {
    CPersistedAcl def;
    std::string xml = ToXml(def);
    // Both spellings are the same empty element in XML, so the test does not depend on which one
    // the writer picks.
    EXPECT_TRUE(Has(xml, "<Name></Name>") || Has(xml, "<Name/>"));
    EXPECT_TRUE(Has(xml, "<InheritParent>1</InheritParent>"));
    for (const char* absent : {"Owner", "Entries", "GroupEntries"}) EXPECT_FALSE(Has(xml, absent));

    CPersistedAcl groupOwner;
    // A group flag alone is enough to make the owner count as set, even though its name is still
    // empty.
    groupOwner.Owner.IsGroup = true;
    EXPECT_TRUE(Has(ToXml(groupOwner), "<IsGroup>1</IsGroup>"));

    // Entries are put in order by name and then by access, so the two for bob come back as 2
    // before 5. Neither is dropped as a duplicate, and the group entry without an Access element
    // reads as 0.
    auto read = FromXml<CPersistedAcl>(Item(
        "<Name>/pub/</Name><Entries><Name>bob</Name><Access>5</Access></Entries><Entries><Name>Alice</Name><Access>1</Access>"
        "</Entries><Entries><Name>bob</Name><Access>2</Access></Entries><GroupEntries><Name>g</Name></GroupEntries>"));
    ASSERT_EQ(read.Entries.size(), 3u);
    EXPECT_EQ(read.Entries[0].Name, TString("Alice"));
    EXPECT_EQ(read.Entries[1].Access, 2);
    EXPECT_EQ(read.Entries[2].Access, 5);
    EXPECT_EQ(read.GroupEntries[0].Access, 0);
    EXPECT_EQ(RoundTrip(read), read);

    // The trailing slash is part of an ACL name and is kept when given: "/pub//a/" becomes
    // "/pub/a/", but "/pub/./b" gets none.
    const std::pair<const char*, const char*> names[] = {{"/pub//a/", "/pub/a/"}, {"/pub/./b", "/pub/b"}, {"/x/y/..", "/x/"}};
    for (const auto& [given, held] : names) {
        CPersistedAcl a;
        a.Name = TString(given);
        EXPECT_EQ(RoundTrip(a).Name, TString(held)) << given;
    }
}

}  // namespace
