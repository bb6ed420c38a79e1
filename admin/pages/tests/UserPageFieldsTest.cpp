/*
 * Checks the rules behind the user, group and quota pages as plain functions, with no window and
 * no server. Most cases walk a table of inputs and expected results, and SCOPED_TRACE names the
 * row that failed. The cases share no state, so they can run in any order. The password box is the
 * one object with memory: Load() gives the text to show, Typed records that the user typed, and
 * Store() turns the box's text into what is sent. The other helpers get everything they need as
 * arguments.
 */
#include <gtest/gtest.h>

#include "admin/pages/UserPageFields.h"
#include "config/PathForms.h"
#include "config/PersistedUser.h"

using plib::TString;
using namespace userfields;

TEST(UserPageFields, PasswordBoxSendsOnlyTheDigestOfWhatWasTyped) {
    const TString placeholder = PasswordPlaceholder();
    // An assertion that ends the case, since the rows below take their expected results from this
    // text.
    ASSERT_EQ(placeholder.GetLength(), 10);
    const TString digest = CPersistedUser::ComputePasswordHash(TString(u"s3cret"));

    struct Case {
        const char* what;
        bool isNew, anonymous, typed;
        const char16_t* box;  // the box's text when stored
        TString expected;
    } cases[] = {
        {"untouched existing user keeps the password", false, false, false, placeholder.ToU16().c_str(), TString()},
        {"typed password goes as its digest", false, false, true, u"s3cret", digest},
        {"typing the placeholder's own text is a password too", false, false, true, placeholder.ToU16().c_str(),
         CPersistedUser::ComputePasswordHash(placeholder)},
        {"a typed then emptied box keeps the password", false, false, true, u"", TString()},
        {"anonymous never sends one", false, true, true, u"s3cret", TString()},
        {"new user with a typed password", true, false, true, u"s3cret", digest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CPasswordBox box;
        // The first argument is a password digest waiting in the record. It is empty here, so a
        // new user gets an empty box and an existing one the placeholder.
        const TString shown = box.Load(TString(), c.isNew, c.anonymous);
        EXPECT_EQ(shown, c.isNew ? TString() : placeholder);
        // Stands in for the keystrokes. The flag and not the text decides: the placeholder's text
        // is sent as nothing when it was not typed, and as its digest when it was.
        box.Typed = c.typed;
        // An empty result means that no password is sent, so the stored one stays. An emptied box
        // and the anonymous user both end that way, even with Typed set.
        const TString sent = box.Store(TString(c.box), c.anonymous);
        EXPECT_EQ(sent, c.expected);
        if (c.typed && !c.anonymous && c.box[0]) {
            EXPECT_NE(sent, TString(c.box));  // never the clear text
        }
    }
}

TEST(UserPageFields, PasswordBoxFocusAndReloadKeepAnUnsavedPassword) {
    CPasswordBox box;
    box.Load(TString(), false, false);
    // The argument says whether the user is anonymous. An ordinary box drops the placeholder so
    // that typing starts from nothing.
    EXPECT_TRUE(box.EmptiesOnFocus(false));
    EXPECT_FALSE(box.EmptiesOnFocus(true));
    // Leaving the box empty puts the placeholder back; nothing counts as typed.
    box.Typed = true;
    EXPECT_EQ(box.OnFocusOut(TString(), false), PasswordPlaceholder());
    EXPECT_FALSE(box.Typed);
    EXPECT_EQ(box.Store(PasswordPlaceholder(), false), TString());
    // A typed password kept in the working copy survives the page being shown again.
    const TString digest = CPersistedUser::ComputePasswordHash(TString(u"pw2"));
    // With a digest in the record, Load() remembers it and Store() returns it while nothing is
    // typed. Without this the unsaved password would be lost on the second showing.
    EXPECT_EQ(box.Load(digest, false, false), PasswordPlaceholder());
    EXPECT_EQ(box.Store(PasswordPlaceholder(), false), digest);
    EXPECT_EQ(box.Load(digest, true, false), PasswordPlaceholder());  // also on a new record
    EXPECT_EQ(box.Store(PasswordPlaceholder(), false), digest);
    // The anonymous box keeps its text.
    EXPECT_EQ(box.OnFocusOut(TString(), true), TString());
    // This name compares with case, unlike the user and group names in the cases below.
    EXPECT_TRUE(IsAnonymousName(TString(u"anonymous")));
    EXPECT_FALSE(IsAnonymousName(TString(u"Anonymous")));
}

TEST(UserPageFields, AccessLevelKeepsWhatWasNotPicked) {
    const TString none(u"None"), ro(u"Read Only"), full(u"Full Access"), empty;
    struct Case {
        TString box, loaded;
        // The levels used here are 0 "None", 1 "Read Only", 2 "Allow Write" and 3 "Full Access"; a
        // negative level denies.
        int32_t loadedLevel, expected;
    } cases[] = {
        {empty, empty, 2, 2},      // "Allow Write" is not offered: kept
        {empty, empty, -1, -1},    // "Deny Read" too
        {none, none, 0, 0},        // shown "None", untouched: stays 0
        {ro, ro, 1, 1},
        {full, empty, 2, 3},       // another level picked
        {ro, full, 3, 1},
        {none, full, 3, -3},       // picking "None" denies
        {none, empty, 2, -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box.ToNarrow() + "/" + c.loaded.ToNarrow() + "/" + std::to_string(c.loadedLevel));
        // The box's text is compared with the text it was loaded with, and equal texts return the
        // loaded level. So "None" over "None" stays 0, but "None" over "Full Access" becomes -3.
        EXPECT_EQ(StoreAccessLevel(c.box, c.loaded, c.loadedLevel, ro, full), c.expected);
    }
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(OfferedAccessLevels(), (std::vector<int32_t>{0, 1, 3}));
}

TEST(UserPageFields, ChosenFolderLosesTheBaseOnlyAsALeadingFolder) {
    struct Case {
        const char* base;
        const char* chosen;
        const char* home;
    } cases[] = {
        {"/srv/ftp", "/srv/ftp/users/bob", "/users/bob/"},
        {"/srv/ftp/", "/srv/ftp/users/bob/", "/users/bob/"},
        {"/srv/ftp", "/srv/ftp", "/"},
        {"/srv/ftp", "/srv/ftpx/a", "/srv/ftpx/a/"},         // not at a "/" boundary
        {"/srv/ftp", "/data/srv/ftp/a", "/data/srv/ftp/a/"},  // the base inside, not in front
        {"/srv/ftp", "/SRV/ftp/a", "/SRV/ftp/a/"},            // paths compare with case
        {"", "/home/bob", "/home/bob/"},
        {"/", "/home/bob", "/home/bob/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " " + c.chosen);
        // The base goes only when the match ends at a folder boundary: "/srv/ftp" is cut from
        // "/srv/ftp/users/bob", but "/srv/ftpx/a" stays whole. Each result ends in a slash,
        // whether or not the chosen path did.
        EXPECT_EQ(HomeFromChosenFolder(TString(c.base), TString(c.chosen)).ToNarrow(), std::string(c.home));
    }
    // The way back: base and home are joined with a single slash between them, and an empty home
    // gives the base itself.
    EXPECT_EQ(InitialBrowseFolder(TString("/srv/ftp"), TString("/users/bob")).ToNarrow(), "/srv/ftp/users/bob/");
    EXPECT_EQ(InitialBrowseFolder(TString("/srv/ftp/"), TString("")).ToNarrow(), "/srv/ftp/");
}

TEST(UserPageFields, LimitsTravelInBytesAndShowInWholeMegabytes) {
    EXPECT_EQ(LimitToMegabytes(1572864), 1);  // 1.5 MB shows as 1
    EXPECT_EQ(LimitToMegabytes(0), 0);
    EXPECT_EQ(LimitToMegabytes(kNoLimit), -1);
    // The largest count whose bytes fit a signed 64-bit number: 8796093022207 MB is 2^63 - 1048576
    // bytes, and one more megabyte would reach 2^63.
    const int64_t maxMb = INT64_MAX / 1048576;
    struct Case {
        int64_t megabytes;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {1, true, 1048576},
        {0, true, 0},
        {-1, true, kNoLimit},
        {maxMb, true, static_cast<uint64_t>(maxMb) * 1048576},
        {maxMb + 1, false, 0},  // past the signed 64-bit byte count
        {-2, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.megabytes);
        uint64_t bytes = 0;
        EXPECT_EQ(MegabytesToLimit(c.megabytes, bytes), c.ok);
        // The output is compared only on success; what it holds after a refusal is not fixed here.
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
    // Starts at a value no check expects, so the 0 below must have been written by the call for
    // the empty text.
    int64_t mb = -5;
    EXPECT_TRUE(ParseMegabytes(TString(), mb));
    EXPECT_EQ(mb, 0);
    // Parsing takes the full signed 64-bit range; whether the bytes fit is for MegabytesToLimit()
    // to decide.
    EXPECT_TRUE(ParseMegabytes(TString("9223372036854775807"), mb));
    EXPECT_FALSE(ParseMegabytes(TString("9223372036854775808"), mb));
    EXPECT_FALSE(ParseMegabytes(TString("12a"), mb));
    // A typed "-1" is refused although MegabytesToLimit() takes -1 as no limit, so that value
    // can't come from the text.
    EXPECT_FALSE(ParseMegabytes(TString("-1"), mb));

    // Any negative usage tried here gives the fallback text, while 0 is a real amount.
    EXPECT_EQ(UsageText(-1, TString("Unknown")), TString("Unknown"));
    EXPECT_EQ(UsageText(-42, TString("Unknown")), TString("Unknown"));
    EXPECT_EQ(UsageText(0, TString("Unknown")), TString("0 bytes"));
    EXPECT_EQ(UsageText(3 * 1048576, TString("Unknown")), TString("3.00 MB"));
}

TEST(UserPageFields, OwnedPathsOfUsersAndGroups) {
    auto acl = [](const char* path, bool group, const char* owner) {
        CPersistedAcl a;
        a.Name = TString(path);
        a.Owner = CAclPrincipal(group, TString(owner));
        return a;
    };
    // The owners mix a user and a group of the same name, a capital letter, the group Everyone and
    // an entry without an owner.
    const std::vector<CPersistedAcl> acls = {acl("/a/", false, "bob"),  acl("/b/", true, "staff"),
                                             acl("/c/", false, "Carol"), acl("/d/", true, "Everyone"),
                                             acl("/e/", false, ""),      acl("/f/", true, "bob")};
    // Joins the paths in the order found, so "/b//c/" below reads as "/b/" followed by "/c/".
    auto paths = [&](bool group, const char* name, std::vector<TString> members) {
        std::string out;
        for (const auto& p : OwnedPaths(acls, CAclPrincipal(group, TString(name)), members)) out += p.ToNarrow();
        return out;
    };
    EXPECT_EQ(paths(false, "bob", {}), "/a/");  // not the group named bob
    EXPECT_EQ(paths(true, "staff", {TString("carol")}), "/b//c/");  // members compare without case
    EXPECT_EQ(paths(true, "staff", {}), "/b/");
    // The member list is empty, yet the folders of bob and Carol count, along with the group's
    // own. "/b/" and "/f/" belong to other groups and "/e/" to nobody, so they stay out.
    EXPECT_EQ(paths(true, "Everyone", {}), "/a//c//d/");  // every user is a member
}

TEST(UserPageFields, SelfRemovalFromAdministratorsIgnoresCase) {
    struct Case {
        const char* member;
        const char* login;
        const char* group;
        bool refused;
    } cases[] = {
        {"admin", "admin", "Administrators", true},
        {"Admin", "admin", "Administrators", true},
        {"admin", "ADMIN", "administrators", true},
        {"admin", "admin", "Staff", false},
        {"bob", "admin", "Administrators", false},
        {"admin", "", "Administrators", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.login + " " + c.group);
        // Refused only when the member is the login and the group is Administrators, both compared
        // without case. An empty login matches no member.
        EXPECT_EQ(IsSelfRemovalFromAdministrators(TString(c.member), TString(c.login), TString(c.group)), c.refused);
    }
}

// The page stores no user whose root the server would refuse at the logon
// ("No home directory is configured"): the root the server makes from the
// base folder and the home folder is never the whole file system.
TEST(UserPageFields, RootTheServerRefusesIsTheWholeFileSystem) {
    const struct {
        const char16_t* base;
        const char16_t* home;
        bool locked, usable;
    } cases[] = {
        {u"/srv/ftp", u"", true, true},        {u"/srv/ftp/", u"/bob", true, true},
        {u"/srv/ftp", u"", false, true},       {u"/", u"", true, false},
        {u"/", u"", false, false},             {u"", u"", true, false},
        {u"/", u"/home/bob", true, true},      {u"/", u"/home/bob", false, false},
        {u"/srv/ftp", u"/../..", true, false}, {u"/srv/ftp", u"/../..", false, true},
    };
    for (const auto& c : cases) {
        CPersistedUser user;
        user.HomeDirectory = TString(c.home);
        user.HomeDirectoryLock = c.locked;
        // The lock decides whether the home is part of the root. Base "/" with "/home/bob" gives a
        // usable root only when locked, while "/../.." below "/srv/ftp" climbs to "/" only when
        // locked.
        const TString root = CPersistedUser::GetRootFolder(user, config::CanonicalFolder(TString(c.base)));
        EXPECT_EQ(IsRootUsable(root), c.usable) << TString(c.base).ToNarrow() << " + " << TString(c.home).ToNarrow();
    }
}
