// Users, groups and the access evaluation on paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>
#include <filesystem>
#include <thread>

#include "config/PersistedAcl.h"
#include "config/PersistedSecuritySettings.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"
#include "config/PrincipalReferences.h"
#include "config/ResolvedUser.h"
#include "config/tests/ConfigTestSupport.h"

using cfgtest::ReadFile;
using plib::TString;
namespace fs = std::filesystem;

namespace {

// Checks users, groups and ACL records through their stores: which rights a user gets on a path,
// what a rename or removal does to other records, and what ends up in the XML files. Rights are
// bits, and a negative entry denies the bits of its absolute value. The fixture's Acl and E only
// build values, so a test has to save them, while Group and User save at once. Later tests cover
// password upgrades, delayed writes, shared user snapshots and parallel use, and a derived fixture
// repeats the user merge with a real system account.
class ConfigAccess : public cfgtest::StoreTest {
protected:
    static CPersistedAcl Acl(const char* name, std::vector<CAclEntry> entries = {}, std::vector<CAclEntry> groups = {},
                             bool inherit = true) {
        CPersistedAcl a;
        a.Name = TString(name);
        a.Entries = std::move(entries);
        a.GroupEntries = std::move(groups);
        a.InheritParent = inherit;
        return a;
    }
    static CAclEntry E(const char* name, int32_t access) { return CAclEntry{TString(name), access}; }
    static void Group(const char* name, std::vector<TString> members) {
        CPersistedUserGroup g;
        g.Name = TString(name);
        g.UserNames = std::move(members);
        // The second argument is the name the record had before; empty means no rename. A failed
        // ASSERT leaves just this helper, so the calling test goes on.
        ASSERT_TRUE(CPersistedUserGroup::Save(g, TString()));
    }
    static void User(const char* name, int64_t usage = 0, const char* type = "Built-in") {
        CPersistedUser u;
        u.Name = TString(name);
        u.CurrentDiskUsage = usage;
        u.AccountType = TString(type);
        ASSERT_TRUE(CPersistedUser::Save(u, TString()));
    }
    static bool Allowed(const char* user, const char* path, int32_t rights) {
        // HasAccess also reports an owner, which these checks drop.
        CAclPrincipal owner;
        return CPersistedAcl::HasAccess(TString(user), TString(path), rights, owner);
    }
};

// What the chain of one path should contain: folderRecord stands for "/data/", exactRecord for
// "/data".
struct CoverCase {
    const char* path;
    bool folderRecord, exactRecord;
};

// The trailing slash decides what a record covers. "/data/" covers the folder and what lies below
// it, "/data" covers that one path. "/database" merely shares the letters, "/Data/a" differs in
// case, which counts in paths, and "/data/../data/x" is matched as "/data/x".
TEST_F(ConfigAccess, RecordsCoverAtSegmentBoundaries) {
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/data/", {E("u", 1)}), TString()));
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/data", {E("u", 2)}), TString()));
    const CoverCase cases[] = {
        {"/data/", true, false}, {"/data/a/b.txt", true, false}, {"/data", false, true},
        {"/database", false, false}, {"/Data/a", false, false}, {"/data/../data/x", true, false},
    };
    for (const auto& c : cases) {
        auto chain = CPersistedAcl::GetAclChain(TString(c.path));
        bool folder = false, exact = false;
        for (const auto& a : chain) {
            folder = folder || a.Name == TString("/data/");
            exact = exact || a.Name == TString("/data");
        }
        EXPECT_EQ(folder, c.folderRecord) << c.path;
        EXPECT_EQ(exact, c.exactRecord) << c.path;
    }
}

TEST_F(ConfigAccess, ChainWalksEveryAncestorNearestFirstAndStopsAtANonInheritingRecord) {
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/", {E("u", 1)}), TString()));
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/a/", {E("u", 2)}), TString()));
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/a/b/c/", {E("u", 4)}), TString()));
    // Begins with the same letters as "/a/b" but is no ancestor of the path asked for, so it must
    // stay out of the chain.
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/a/bc/", {E("u", 8)}), TString()));
    auto chain = CPersistedAcl::GetAclChain(TString("/a/b/c/d.txt"));
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].Name, TString("/a/b/c/"));
    EXPECT_EQ(chain[1].Name, TString("/a/"));
    EXPECT_EQ(chain[2].Name, TString("/"));

    // A record without entries still takes its place in the chain. The walk now gives "/a/b/c/"
    // and "/a/b/" and ends there, so "/a/" and "/" no longer count.
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/a/b/", {}, {}, false), TString()));
    chain = CPersistedAcl::GetAclChain(TString("/a/b/c/d.txt"));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].Name, TString("/a/b/"));
}

TEST_F(ConfigAccess, DenyingEntriesWinAndUnlistedRightsAreRefused) {
    Group("staff", {TString("Bob")});
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/data/", {}, {E("Everyone", 3), E("staff", -2)}), TString()));
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/data/sub/", {E("bob", 4)}), TString()));
    // Has no entries and does not inherit, so the rights Everyone has on "/data/" end here.
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/data/closed/", {}, {}, false), TString()));
    // Everyone's 3 gives alice bits 1 and 2 on "/data/x"; Bob loses bit 2 through staff's -2.
    // Below "/data/sub/" bob adds his own 4 to the inherited 1, so 4 | 1 passes, while the
    // inherited denial of 2 still holds. No record covers "/elsewhere", so right 1 is refused
    // there, but asking for no rights at all succeeds.
    struct Case {
        const char* user;
        const char* path;
        int32_t rights;
        bool allowed;
    } cases[] = {
        {"alice", "/data/x", 1, true},       {"alice", "/data/x", 2, true},      {"BOB", "/data/x", 2, false},
        {"bob", "/data/sub/f", 4 | 1, true}, {"bob", "/data/sub/f", 2, false},  {"alice", "/data/sub/f", 4, false},
        {"alice", "/data/closed/f", 1, false}, {"alice", "/elsewhere", 1, false}, {"alice", "/elsewhere", 0, true},
    };
    for (const auto& c : cases) EXPECT_EQ(Allowed(c.user, c.path, c.rights), c.allowed) << c.user << " " << c.path;

    // The exemption is set by a static call and not stored in a record, so the empty name below is
    // needed to end it.
    CPersistedAcl::SetUnrestrictedAccount(TString("root"));
    EXPECT_TRUE(Allowed("root", "/elsewhere", 1));
    CPersistedAcl::SetUnrestrictedAccount(TString());
    EXPECT_FALSE(Allowed("root", "/elsewhere", 1)) << "no account is unrestricted by default";

    // Compares the whole set of rights: alice has 3, so 1 is not a match although she holds that
    // bit.
    EXPECT_TRUE(CPersistedAcl::IsAccessExactly(TString("/data/x"), TString("alice"), 3));
    EXPECT_FALSE(CPersistedAcl::IsAccessExactly(TString("/data/x"), TString("alice"), 1));
}

// A record with many user entries is looked up by name: it answers what a
// record with few answers, case ignored, repeated names and all, and follows
// a change of the record.
TEST_F(ConfigAccess, ManyEntriesAnswerAsFewDo) {
    // With 3 the record has just the three entries below; with 200 it gains user3 to user199. Both
    // rounds save the same path, so the second also replaces a small record with a large one.
    for (int count : {3, 200}) {
        std::vector<CAclEntry> entries{E("Bob", 1), E("alice", 3), E("bob", -2)};
        for (int i = 3; i < count; ++i) entries.push_back(E(("user" + std::to_string(i)).c_str(), 1));
        ASSERT_TRUE(CPersistedAcl::Save(Acl("/many/", entries), TString()));
        auto access = [](const char* user) {
            CAclPrincipal owner;
            return CPersistedAcl::GetUserAccess(TString("/many/f"), TString(user), owner);
        };
        // Both spellings of the name contribute, and the denial comes first in the answer although
        // it is stored after Bob's 1.
        EXPECT_EQ(access("BOB"), (std::vector<int32_t>{-2, 1})) << count;
        EXPECT_EQ(access("Alice"), (std::vector<int32_t>{3})) << count;
        EXPECT_EQ(access("carol"), (std::vector<int32_t>{})) << count;
        // Changes an access value but no name, so an index that still held the old values would
        // answer 1 instead of 4.
        entries[0].Access = 4;
        ASSERT_TRUE(CPersistedAcl::Save(Acl("/many/", entries), TString()));
        EXPECT_EQ(access("bob"), (std::vector<int32_t>{-2, 4})) << count;
    }
}

TEST_F(ConfigAccess, OwnershipOfNewFoldersAndRemovalOfTrees) {
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/data/"), TString()));
    CPersistedAcl top = Acl("/data/");
    // The record exists already; saving it again under the same name replaces it, now with an
    // owner.
    top.Owner = CAclPrincipal(false, TString("alice"));
    ASSERT_TRUE(CPersistedAcl::Save(top, TString()));
    CAclPrincipal owner;
    // An empty user name is enough here, as the call is made for the owner. "/data/new/" has no
    // record yet, so alice comes from "/data/".
    CPersistedAcl::GetUserAccess(TString("/data/new/"), TString(), owner);
    EXPECT_EQ(owner.Name, TString("alice"));
    // She owns the folder already by inheritance, and case does not matter, so there is nothing to
    // set. Naming bob does change the owner and creates the folder's own record.
    EXPECT_FALSE(CPersistedAcl::SetOwner(TString("/data/new/"), TString("ALICE"), owner));
    EXPECT_TRUE(CPersistedAcl::SetOwner(TString("/data/new/"), TString("bob"), owner));
    CPersistedAcl made;
    ASSERT_TRUE(CPersistedAcl::Fetch(TString("/data/new/"), made));
    EXPECT_EQ(made.Owner, CAclPrincipal(false, TString("bob")));

    for (const char* n : {"/data/sub", "/data/sub/", "/data/sub/x/", "/data/subway/"})
        ASSERT_TRUE(CPersistedAcl::Save(Acl(n, {E("u", 1)}), TString()));
    // Given without a slash, the name takes the exact record, the folder record and everything
    // below it. "/data/subway/" stays, because the match ends at a segment boundary.
    ASSERT_TRUE(CPersistedAcl::RemoveAclsOfFolder(TString("/data/sub")));
    std::vector<CPersistedAcl> all;
    CPersistedAcl::FetchAll(all);
    std::vector<std::string> names;
    for (const auto& a : all) names.push_back(a.Name.ToNarrow());
    EXPECT_EQ(names, (std::vector<std::string>{"/data/", "/data/new/", "/data/subway/"}));
}

TEST_F(ConfigAccess, MembershipIgnoresCaseOfUserAndGroupNames) {
    Group("Staff", {TString("bob")});
    EXPECT_TRUE(CPersistedUserGroup::IsMember(TString("staff"), TString("BOB")));
    EXPECT_FALSE(CPersistedUserGroup::IsMember(TString("staff"), TString("carol")));
    EXPECT_FALSE(CPersistedUserGroup::IsMember(TString("nosuch"), TString("bob")));
    // No user called anyone is stored: membership in Everyone does not depend on a user record.
    EXPECT_TRUE(CPersistedUserGroup::IsMember(TString("Everyone"), TString("anyone")));
    // The group was saved under its own name only, yet Everyone is part of the answer for every
    // lookup made here.
    auto groups = CPersistedUserGroup::GetGroupsOfUser(TString("Bob"));
    std::vector<std::string> names;
    for (const auto& g : groups) names.push_back(g.Name.ToNarrow());
    EXPECT_EQ(names, (std::vector<std::string>{"Everyone", "Staff"}));
}

TEST_F(ConfigAccess, RemovingBobRemovesEveryReferenceSpelledInAnyCase) {
    User("Bob");
    User("carol");
    Group("staff", {TString("bob"), TString("carol")});
    // A group with no other member, to show that groups survive being emptied while ACL records do
    // not.
    Group("solo", {TString("BOB")});
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/only-bob/", {E("bob", 1)}), TString()));
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/shared/", {E("BOB", 1), E("carol", 1)}), TString()));
    // Loses its one entry but keeps an owner, which is reason enough for the record to stay.
    CPersistedAcl owned = Acl("/owned/", {E("bob", 1)});
    owned.Owner = CAclPrincipal(false, TString("carol"));
    ASSERT_TRUE(CPersistedAcl::Save(owned, TString()));
    CPersistedAcl file = Acl("/shared/upload.bin");  // a file bob uploaded: only its owner
    file.Owner = CAclPrincipal(false, TString("BOB"));
    ASSERT_TRUE(CPersistedAcl::Save(file, TString()));

    ASSERT_TRUE(CPersistedUser::RemoveAclReferences(TString("Bob")));
    EXPECT_TRUE(Logged(3, "Removing ACL references to user Bob"));
    std::vector<CPersistedAcl> acls;
    CPersistedAcl::FetchAll(acls);
    // Four records were saved. "/only-bob/" has no entry left and the uploaded file no owner, so
    // both are dropped; "/shared/" keeps carol's entry and "/owned/" keeps carol as owner.
    ASSERT_EQ(acls.size(), 2u);
    for (const auto& a : acls)
        for (const auto& e : a.Entries) EXPECT_FALSE(e.Name.EqualsNoCase(TString("bob"))) << a.Name;
    CPersistedUserGroup staff, solo;
    ASSERT_TRUE(CPersistedUserGroup::Fetch(TString("staff"), staff));
    EXPECT_EQ(staff.UserNames, std::vector<TString>{TString("carol")});
    ASSERT_TRUE(CPersistedUserGroup::Fetch(TString("solo"), solo)) << "an emptied group stays";
    EXPECT_TRUE(solo.UserNames.empty());

    // A later "bob" does not inherit anything.
    User("bob");
    EXPECT_FALSE(Allowed("bob", "/only-bob/f", 1));
    EXPECT_FALSE(CPersistedUserGroup::IsMember(TString("staff"), TString("bob")));
    CAclPrincipal owner;
    // The file's record is gone and "/shared/" names no owner, so the walk upwards finds none.
    CPersistedAcl::GetUserAccess(TString("/shared/upload.bin"), TString(), owner);
    EXPECT_TRUE(owner.Name.IsEmpty()) << "owns nothing";

    // A name without references must return false and leave the file alone; the unchanged time
    // stamp shows that it was not rewritten.
    auto before = fs::last_write_time(Path("Acls.xml"));
    EXPECT_FALSE(CPersistedUser::RemoveAclReferences(TString("ghost")));
    EXPECT_EQ(fs::last_write_time(Path("Acls.xml")), before);
}

TEST_F(ConfigAccess, RemovingAGroupRemovesItsEntriesAndOwnerships) {
    // The name is stored, referenced and removed in different spellings on purpose; the log line
    // uses the stored one.
    Group("Staff", {TString("bob")});
    Group("other", {TString("bob")});
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/team/", {}, {E("staff", 3), E("other", 1)}), TString()));
    CPersistedAcl owned = Acl("/team/report.txt");
    owned.Owner = CAclPrincipal(true, TString("STAFF"));
    ASSERT_TRUE(CPersistedAcl::Save(owned, TString()));

    ASSERT_TRUE(config::RemoveGroupWithReferences(TString("staff")));
    EXPECT_TRUE(Logged(3, "Removing ACL references to group Staff"));
    EXPECT_FALSE(CPersistedUserGroup::Exists(TString("staff")));
    std::vector<CPersistedAcl> acls;
    CPersistedAcl::FetchAll(acls);
    // The report's record held nothing but the group as its owner, so it goes with the group.
    ASSERT_EQ(acls.size(), 1u) << "the file's record said nothing more";
    EXPECT_EQ(acls[0].GroupEntries, (std::vector<CAclEntry>{E("other", 1)}));
    std::string text = ReadFile(Path("Acls.xml"));
    // Searching without the first letter finds both "staff" and "Staff". The owner spelled "STAFF"
    // is covered by the record count above.
    EXPECT_EQ(text.find("taff"), std::string::npos);

    // A later group of the name starts with nothing.
    Group("staff", {TString("bob")});
    // Right 2 came from the old group's 3 and must not return with the name. Right 1 still reaches
    // bob through the group other.
    EXPECT_FALSE(Allowed("bob", "/team/x", 2));
    EXPECT_TRUE(Allowed("bob", "/team/x", 1));
    EXPECT_FALSE(config::RemoveGroupWithReferences(TString("ghost")));
}

TEST_F(ConfigAccess, AGroupRenameThatCannotWriteTheAclsChangesNothing) {
    Group("staff", {TString("bob")});
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/team/", {}, {E("staff", 3)}), TString()));
    // A folder in the file's place: the ACL rewrite cannot be moved over it.
    fs::remove(Path("Acls.xml"));
    // The inner folder keeps the path from being empty, so deleting it as if it were a file fails
    // too.
    fs::create_directories(Path("Acls.xml") + "/keep");
    CPersistedUserGroup crew;
    crew.Name = TString("crew");
    crew.UserNames = {TString("bob")};
    // A rename touches both files. As the ACLs cannot be written, the group file and the groups in
    // memory have to keep the old name.
    EXPECT_FALSE(config::SaveGroupWithReferences(crew, TString("staff")));
    EXPECT_TRUE(CPersistedUserGroup::Exists(TString("staff")));
    EXPECT_FALSE(CPersistedUserGroup::Exists(TString("crew")));
    EXPECT_NE(ReadFile(Path("UserGroups.xml")).find("<Name>staff</Name>"), std::string::npos);
    // Right 2 is part of staff's 3. The answer cannot come from Acls.xml, which is a folder by
    // now, so the loaded records must be unchanged as well.
    EXPECT_TRUE(Allowed("bob", "/team/x", 2));
    fs::remove_all(Path("Acls.xml"));
    checkXml_ = false;
}

TEST_F(ConfigAccess, MembershipIndexFollowsEveryChangeOfTheGroups) {
    Group("a", {TString("bob")});
    Group("b", {TString("carol")});
    // Goes through the index from user to groups, so each call below shows whether the index
    // followed the last change.
    auto names = [](const char* user) {
        std::vector<std::string> out;
        for (const auto& g : CPersistedUserGroup::GetGroupsOfUser(TString(user))) {
            out.push_back(g.Name.ToNarrow());
            EXPECT_TRUE(g.UserNames.empty()) << "copies leave the member lists out";
        }
        return out;
    };
    // The order ignores case: by plain character codes "Everyone" would come before "a".
    EXPECT_EQ(names("BOB"), (std::vector<std::string>{"a", "Everyone"}));
    CPersistedUserGroup b;
    // Fetch is needed to get the member list, which the copies from GetGroupsOfUser lack; saving
    // one of those would lose the members.
    ASSERT_TRUE(CPersistedUserGroup::Fetch(TString("b"), b));
    b.UserNames.push_back(TString("Bob"));
    b.Name = TString("renamed");
    // One save both renames the group and adds a member, so the index has to drop the old name and
    // pick up Bob together.
    ASSERT_TRUE(CPersistedUserGroup::Save(b, TString("b")));
    EXPECT_EQ(names("bob"), (std::vector<std::string>{"a", "Everyone", "renamed"}));
    EXPECT_TRUE(CPersistedUserGroup::IsMember(TString("RENAMED"), TString("bob")));
    EXPECT_FALSE(CPersistedUserGroup::IsMember(TString("b"), TString("carol")));
    ASSERT_TRUE(CPersistedUserGroup::Remove(TString("a")));
    EXPECT_EQ(names("bob"), (std::vector<std::string>{"Everyone", "renamed"}));
    EXPECT_FALSE(CPersistedUserGroup::IsMember(TString("a"), TString("bob")));
}

TEST_F(ConfigAccess, GroupSaveKeepsStoredUsageAdjustedForMembers) {
    User("heavy", 100);
    Group("g", {});
    CPersistedUserGroup g;
    g.Name = TString("g");
    // A caller's figure does not count: the save puts the stored usage, here 0, back into g.
    g.CurrentDiskUsage = 999;
    ASSERT_TRUE(CPersistedUserGroup::SaveWithUsage(g, TString()));
    EXPECT_EQ(g.CurrentDiskUsage, 0);
    // The new member heavy brings 100. The name ghost has no user record and adds nothing.
    g.UserNames = {TString("heavy"), TString("ghost")};
    ASSERT_TRUE(CPersistedUserGroup::SaveWithUsage(g, TString()));
    EXPECT_EQ(g.CurrentDiskUsage, 100);
    g.Name = TString("renamed");
    // The stored usage is found under the old name, so the rename keeps 100 instead of starting
    // again at 0.
    ASSERT_TRUE(CPersistedUserGroup::SaveWithUsage(g, TString("g")));
    EXPECT_EQ(g.CurrentDiskUsage, 100);
    // Taking heavy out subtracts the 100 again, and the stored record is back at 0.
    g.UserNames.clear();
    ASSERT_TRUE(CPersistedUserGroup::SaveWithUsage(g, TString()));
    CPersistedUserGroup stored;
    ASSERT_TRUE(CPersistedUserGroup::Fetch(TString("renamed"), stored));
    EXPECT_EQ(stored.CurrentDiskUsage, 0);
}

TEST_F(ConfigAccess, EveryoneListsAllUsersWithoutWritingTheFile) {
    User("zed");
    std::vector<CPersistedUserGroup> groups;
    CPersistedUserGroup::FetchAll(groups);  // creates the default groups
    auto before = ReadFile(Path("UserGroups.xml"));
    // With the flag set, Everyone comes back with its members filled in, including anonymous,
    // which this test did not save. That list is made for the caller, so the file has to stay byte
    // for byte the same.
    CPersistedUserGroup::FetchAll(groups, true);
    auto it = std::find_if(groups.begin(), groups.end(), [](const auto& g) { return g.Name == TString("Everyone"); });
    ASSERT_NE(it, groups.end());
    EXPECT_EQ(it->UserNames, (std::vector<TString>{TString("anonymous"), TString("zed")}));
    EXPECT_EQ(ReadFile(Path("UserGroups.xml")), before);
}

TEST_F(ConfigAccess, MergedListAddsAnonymousOnceWithoutWriting) {
    std::vector<CPersistedUser> users;
    CPersistedUser::FetchAll(users);
    // No user was saved: the one record is added to the result while the list is merged.
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].Name, TString("anonymous"));
    EXPECT_FALSE(users[0].IsEnabled);
    EXPECT_EQ(users[0].HomeDirectory, TString("/"));
    EXPECT_EQ(users[0].Description, TString("Account used for anonymous server access"));
    EXPECT_EQ(ReadFile(Path("Users.xml")).find("anonymous"), std::string::npos);  // nothing written
    CPersistedUser out;
    // A single lookup finds the added account too, in any case.
    EXPECT_TRUE(CPersistedUser::Fetch(TString("ANONYMOUS"), out));
    EXPECT_FALSE(CPersistedUser::Fetch(TString("nobody-here"), out));
    // A failed Fetch still puts the requested name into the record, so callers must go by the
    // return value and not by the name.
    EXPECT_EQ(out.Name, TString("nobody-here"));
}

TEST_F(ConfigAccess, StoredAnonymousInOtherCaseIsKept) {
    // The merge ignores case when it looks for anonymous, so this record takes the place of the
    // added one and the list stays at one user.
    Put("Users.xml", cfgtest::Item("<Name>ANONYMOUS</Name>"));
    std::vector<CPersistedUser> users;
    CPersistedUser::FetchAll(users);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].Name, TString("ANONYMOUS"));
    // This helper does not count the spelling as the built-in account, unlike the merge above.
    EXPECT_FALSE(CPersistedUser::IsAnonymousOrAdministrator(users[0]));
}

TEST_F(ConfigAccess, OlderStoredFormsAreAcceptedAndUpgraded) {
    const TString digest = CPersistedUser::ComputePasswordHash(TString("pa55"));
    // Two older forms of one password: the digest alone, and a PBKDF2 verifier made from that
    // digest.
    const TString forms[] = {digest, WexaFtpMisc::MakePbkdf2Verifier(digest, 2000)};
    Put("Users.xml", "<Items><Item><Name>old0</Name><Password>" + forms[0].ToNarrow() +
                         "</Password></Item><Item><Name>old1</Name><Password>" + forms[1].ToNarrow() +
                         "</Password></Item></Items>");
    for (int i = 0; i < 2; ++i) {
        const TString& old = forms[i];
        const TString name = TString("old" + std::to_string(i));
        SCOPED_TRACE(old.ToNarrow());
        CPersistedUser u;
        ASSERT_TRUE(CPersistedUser::Fetch(name, u));
        EXPECT_EQ(CPersistedUser::CheckPassword(u, TString("wrong")), WexaFtpMisc::PasswordCheck::Mismatch);
        // The password is right but the stored form is old. Callers have to treat this result as a
        // success that also asks for an upgrade.
        EXPECT_EQ(CPersistedUser::CheckPassword(u, TString("pa55")), WexaFtpMisc::PasswordCheck::MatchNeedsUpgrade);
        // Only the text that was verified is replaced.
        EXPECT_FALSE(CPersistedUser::UpgradePassword(name, TString("other"), TString("pa55")));
        // The old text acts as a condition: had the password been changed since it was checked,
        // the texts would differ and the newer one would stay.
        ASSERT_TRUE(CPersistedUser::UpgradePassword(name, old, TString("pa55")));
        // The file is written outside the store's lock, after the record changed.
        CPersistedUser cached;
        ASSERT_TRUE(CPersistedUser::Fetch(name, cached));
        EXPECT_EQ(CPersistedUser::CheckPassword(cached, TString("pa55")), WexaFtpMisc::PasswordCheck::Match);
        EXPECT_EQ(CPersistedUser::CheckPassword(cached, TString("wrong")), WexaFtpMisc::PasswordCheck::Mismatch);
        // The upgrade has changed just the record in memory so far; without the flush the file
        // could still hold the old form.
        ASSERT_TRUE(CPersistedUser::FlushLater());
        std::string text = ReadFile(Path("Users.xml"));
        EXPECT_EQ(text.find(old.ToNarrow()), std::string::npos);
        EXPECT_NE(text.find("<Password>$y$"), std::string::npos) << text;
        ASSERT_TRUE(CPersistedUser::Fetch(name, u));
        EXPECT_EQ(CPersistedUser::CheckPassword(u, TString("pa55")), WexaFtpMisc::PasswordCheck::Match);
        // The text does match this time, but it has the current form already, so the call returns
        // false.
        EXPECT_FALSE(CPersistedUser::UpgradePassword(name, u.Password, TString("pa55")))
            << "nothing left to upgrade";
    }
}

// A flush that finds the writer thread already writing waits for that write:
// whoever flushes after a change (a logon's verifier upgrade, the server's
// end) finds the change in the file.
TEST_F(ConfigAccess, AFlushWaitsForTheWriteAnotherThreadClaimed) {
    // Written as a file rather than saved one by one; the size is there to make the later write
    // slow enough to be caught in progress.
    std::string items = "<Items>";
    for (int i = 0; i < 30000; ++i) items += "<Item><Name>u" + std::to_string(i) + "</Name></Item>";
    Put("Users.xml", items + "</Items>");
    CPersistedUser u;
    // Loads all the records now, so that the time for this does not fall into the wait below.
    ASSERT_TRUE(CPersistedUser::Fetch(TString("u7"), u));
    u.Description = TString("changed later");
    ASSERT_TRUE(CPersistedUser::SaveLater(u));
    // The writer thread claims the change 50 ms after it is woken and then
    // needs a while for 30,000 records.
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
    // After 70 ms the change has been claimed, so the flush may find nothing pending. Returning at
    // that point would let the read below see the old file.
    ASSERT_TRUE(CPersistedUser::FlushLater());
    EXPECT_NE(ReadFile(Path("Users.xml")).find("changed later"), std::string::npos);
}

TEST_F(ConfigAccess, BuiltInUsersStayStoredWhileTheTypeIsOff) {
    User("alice");
    CPersistedSecuritySettings s;
    s.AccountTypes = {TString("Windows")};
    ASSERT_TRUE(CPersistedSecuritySettings::Save(s, TString()));
    CPersistedUser w;
    w.Name = TString("winonly");
    w.AccountType = TString("Windows");
    // Saves a whole list in which alice is missing. Her type is switched off, so her absence must
    // not be taken as a removal.
    ASSERT_TRUE(CPersistedUser::SaveAllUsers({w}));
    std::string text = ReadFile(Path("Users.xml"));
    EXPECT_NE(text.find("<Name>alice</Name>"), std::string::npos);
    EXPECT_NE(text.find("<Name>winonly</Name>"), std::string::npos);
}

TEST_F(ConfigAccess, ResolvedUserIsSharedUntilItsRecordsChange) {
    CPersistedUser u;
    u.Name = TString("carol");
    // The user and the group define the same command in different case, which makes them rivals
    // for one place in the merged set.
    u.SiteCommand.insert(CPersistedSiteCommand(TString("SAME"), TString("own")));
    ASSERT_TRUE(CPersistedUser::Save(u, TString()));
    CPersistedUserGroup staff;
    staff.Name = TString("Staff");
    staff.UserNames = {TString("CAROL")};
    staff.SiteCommand.insert(CPersistedSiteCommand(TString("same"), TString("group's")));
    staff.SiteCommand.insert(CPersistedSiteCommand(TString("EXTRA"), TString("group's")));
    ASSERT_TRUE(CPersistedUserGroup::Save(staff, TString()));

    // Resolving collects the user, the groups and the merged commands into one object that callers
    // share.
    auto first = CResolvedUser::Resolve(TString("Carol"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->User.Name, TString("carol"));
    std::vector<std::string> groups;
    for (const auto& g : first->Groups) groups.push_back(g.Name.ToNarrow());
    EXPECT_EQ(groups, (std::vector<std::string>{"Everyone", "Staff"}));
    // The key carries an empty script, since commands are found by name alone and without regard
    // to case; "-" stands for no such command.
    auto script = [](const CResolvedUser& r, const char* name) {
        auto it = r.SiteCommands.find(CPersistedSiteCommand(TString(name), TString()));
        return it == r.SiteCommands.end() ? std::string("-") : it->Script.ToNarrow();
    };
    EXPECT_EQ(script(*first, "same"), "own") << "the user's own command comes before its group's";
    EXPECT_EQ(script(*first, "extra"), "group's");
    // Compares the pointers, not the contents, so an equal but newly built object would fail here.
    EXPECT_EQ(CResolvedUser::Resolve(TString("carol")), first) << "nothing changed: the same snapshot";

    // A change of a group, then of the user: each gives a new snapshot,
    // while the one handed out before stays as it was.
    staff.SiteCommand.clear();
    ASSERT_TRUE(CPersistedUserGroup::Save(staff, TString()));
    auto second = CResolvedUser::Resolve(TString("carol"));
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(script(*second, "extra"), "-");
    // The old snapshot has its own copy of the commands, so a session that holds it is not
    // affected by the save.
    EXPECT_EQ(script(*first, "extra"), "group's");
    // Both steps are needed for an empty result: one cuts off the groups' commands, the other
    // removes the user's own.
    u.InheritSiteCommands = false;
    u.SiteCommand.clear();
    ASSERT_TRUE(CPersistedUser::Save(u, TString()));
    auto third = CResolvedUser::Resolve(TString("carol"));
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->SiteCommands.empty()) << "no inherited commands, not even Everyone's";
    EXPECT_FALSE(CResolvedUser::Resolve(TString("nobody")));
}

TEST_F(ConfigAccess, WindowsAccountsStayWhileTheTypeIsOff) {
    // No system account stands behind this record. With the Windows type on, such a user is
    // dropped from the list and the file; this test leaves the settings at their defaults, and the
    // record stays.
    User("gonewin", 0, "Windows");
    std::vector<CPersistedUser> users;
    CPersistedUser::FetchAll(users);
    EXPECT_TRUE(std::any_of(users.begin(), users.end(), [](const auto& u) { return u.Name == TString("gonewin"); }));
    EXPECT_NE(ReadFile(Path("Users.xml")).find("gonewin"), std::string::npos);
}

TEST_F(ConfigAccess, StoresUsedFromSeveralThreadsKeepTheirLockOrder) {
    Group("staff", {});
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/pub/", {}, {E("staff", 1)}), TString()));
    // Set in one thread and read after the joins; the check is made in the main thread.
    std::atomic<bool> failed{false};
    // Each round saves a user and an ACL entry for it, then removes both, which leads through the
    // user, ACL and group stores in one call.
    std::thread remover([&] {
        for (int i = 0; i < 20; ++i) {
            std::string n = "u" + std::to_string(i);
            CPersistedUser u;
            u.Name = TString::FromUtf8(n);
            CPersistedUser::Save(u, TString());
            CPersistedAcl::Save(Acl("/pub/", {E(n.c_str(), 1)}, {E("staff", 1)}), TString());
            if (!CPersistedUser::RemoveAclReferences(u.Name)) failed = true;
        }
    });
    std::thread checker([&] {
        for (int i = 0; i < 200; ++i) {
            CAclPrincipal owner;
            // The answer depends on timing and is ignored; what matters is that the lookup runs
            // while the other threads change the stores.
            CPersistedAcl::HasAccess(TString("u1"), TString("/pub/x"), 1, owner);
        }
    });
    std::thread grouper([&] {
        for (int i = 0; i < 20; ++i) {
            CPersistedUserGroup g;
            g.Name = TString("staff");
            // The member goes round u0, u1 and u2, so the group often names a user that the
            // remover is adding or taking away.
            g.UserNames = {TString("u") + TString::FromInt(i % 3)};
            CPersistedUserGroup::SaveWithUsage(g, TString());
            std::vector<CPersistedUserGroup> all;
            CPersistedUserGroup::FetchAll(all, true);
        }
    });
    // Threads that take the locks in opposite orders would block each other, which shows as a join
    // that does not return rather than as a failed check.
    remover.join();
    checker.join();
    grouper.join();
    EXPECT_FALSE(failed);
    std::vector<CPersistedUser> users;
    CPersistedUser::FetchAll(users);
    // No round removes its user separately: RemoveAclReferences takes the user record away as
    // well.
    EXPECT_EQ(users.size(), 1u) << "only anonymous is left";
}

// Runs the tests against a real system account, created before and deleted after each one. It
// changes the machine's user database, so it needs root and useradd and skips otherwise.
class ConfigMachineAccount : public ConfigAccess {
protected:
    void SetUp() override {
        ConfigAccess::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "creating a system account needs root";
        if (std::system("command -v useradd >/dev/null 2>&1") != 0) GTEST_SKIP() << "no useradd";
        // Taking the name from the process id keeps parallel runs apart: process 1234567 uses
        // wexacfg34567.
        name_ = "wexacfg" + std::to_string(getpid() % 100000);
        // Clears an account that a broken-off run may have left under this name; usually there is
        // none, so the result is ignored.
        std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
        // The -M option makes no home folder. The path and the comment are what the merged record
        // should show as HomeDirectory and Description.
        ASSERT_EQ(std::system(("useradd -M -d /home/" + name_ + " -c 'Test Account' " + name_).c_str()), 0);
        // Reached only once the account exists. TearDown also runs after a skip or a failed setup
        // and relies on this flag.
        created_ = true;
        CPersistedSecuritySettings s;
        s.AccountTypes = {TString("Windows"), TString("Built-in")};
        ASSERT_TRUE(CPersistedSecuritySettings::Save(s, TString()));
    }
    void TearDown() override {
        if (created_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
        ConfigAccess::TearDown();
    }
    // Stops at the first match, so the check against root covers the users listed before it, or
    // all of them when the account is missing.
    bool Listed(CPersistedUser* found = nullptr) {
        std::vector<CPersistedUser> users;
        CPersistedUser::FetchAll(users);
        for (const auto& u : users) {
            if (u.Name == TString::FromUtf8(name_)) {
                if (found) *found = u;
                return true;
            }
            EXPECT_NE(u.Name, TString("root"));
        }
        return false;
    }
    std::string name_;
    bool created_ = false;
};

TEST_F(ConfigMachineAccount, AppearsInAndLeavesTheMergedList) {
    CPersistedUser u;
    ASSERT_TRUE(Listed(&u));
    EXPECT_EQ(u.AccountType, TString("Windows"));
    EXPECT_EQ(u.HomeDirectory, TString::FromUtf8("/home/" + name_));
    EXPECT_EQ(u.Description, TString("Test Account"));
    // Stored with an ACL entry and a membership, as the administration would.
    ASSERT_TRUE(CPersistedUser::Save(u, TString()));
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/pub/", {E(name_.c_str(), 1)}, {}, false), TString()));
    Group("staff", {TString::FromUtf8(name_)});

    ASSERT_EQ(std::system(("userdel " + name_).c_str()), 0);
    // The account is gone already, so TearDown has nothing to delete.
    created_ = false;
    CPersistedUser::ResetMergeState();  // the next call enumerates again
    // Listing the users does the cleanup as well: the calls below find the stored user, its
    // membership and its ACL entry gone.
    EXPECT_FALSE(Listed());
    EXPECT_TRUE(LoggedContaining(3, "Windows user " + name_ + " got deleted in Windows."));
    EXPECT_EQ(ReadFile(Path("Users.xml")).find(name_), std::string::npos);
    CPersistedUserGroup staff;
    ASSERT_TRUE(CPersistedUserGroup::Fetch(TString("staff"), staff));
    EXPECT_TRUE(staff.UserNames.empty());
    CPersistedAcl acl;
    // Accepts both outcomes: the record was dropped, or it stayed without entries.
    EXPECT_FALSE(CPersistedAcl::Fetch(TString("/pub/"), acl) && !acl.Entries.empty());
}

TEST_F(ConfigMachineAccount, StoredAccountOfASwitchedOffTypeCountsAsMachineAccount) {
    CPersistedUser stored;
    // Sets no account type, so the record is stored as "Built-in", the type that the settings
    // below switch off.
    stored.Name = TString::FromUtf8(name_);
    stored.Description = TString("kept");
    ASSERT_TRUE(CPersistedUser::Save(stored, TString()));
    CPersistedSecuritySettings s;
    s.AccountTypes = {TString("Windows")};
    ASSERT_TRUE(CPersistedSecuritySettings::Save(s, TString()));
    CPersistedUser u;
    ASSERT_TRUE(Listed(&u));
    // The result joins both sources: the type comes from the machine account, the description from
    // the stored record.
    EXPECT_EQ(u.AccountType, TString("Windows"));
    EXPECT_EQ(u.Description, TString("kept"));
    // CacheEntry gives a pointer into the store's own records, so the lock has to be held for as
    // long as the pointer is used.
    CPersistedUser::CLock lock;
    CPersistedUser* cached = CPersistedUser::CacheEntry(stored.Name);
    ASSERT_NE(cached, nullptr);
    // The type was changed in the listed copy alone. If the stored record took it over, the user
    // would stay a Windows account after its own type is switched on again.
    EXPECT_EQ(cached->AccountType, TString("Built-in"));
}

TEST_F(ConfigMachineAccount, MachineAccountsAreOnlyThoseAboveUidMin) {
    std::vector<CPersistedUser> accounts;
    ASSERT_TRUE(CPersistedUser::EnumerateLocalWindowsUsers(accounts));
    bool mine = false;
    for (const auto& a : accounts) {
        EXPECT_NE(a.Name, TString("root"));
        // On many systems nobody has a very high id, so a lower bound alone would not keep it out.
        EXPECT_NE(a.Name, TString("nobody"));
        EXPECT_NE(a.Name, TString("daemon"));
        // The account made in SetUp is an ordinary one and must be found, which also rules out an
        // empty list passing the checks above.
        mine = mine || a.Name == TString::FromUtf8(name_);
    }
    EXPECT_TRUE(mine);
}

}  // namespace
