// The ACL editors' rules without windows: ACL names of paths, comparisons,
// the edits of a working list, entry blocks and candidate names.
#include <gtest/gtest.h>

#include "admin/dialogs/AclModel.h"
#include "platform/sys/Xml.h"

using plib::TString;

namespace {

CAclEntry E(const char* name, int32_t access) { return CAclEntry{TString(name), access}; }

CPersistedAcl Acl(const char* name, std::vector<CAclEntry> entries = {}, std::vector<CAclEntry> groups = {},
                  bool inherit = true, CFileOwner owner = {}) {
    CPersistedAcl a;
    a.Name = TString(name);
    a.Entries = std::move(entries);
    a.GroupEntries = std::move(groups);
    a.InheritParent = inherit;
    a.Owner = owner;
    return a;
}

std::vector<std::string> Names(const std::vector<CPersistedAcl>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.Name.ToNarrow());
    return out;
}

TEST(AclModel, PathsBecomeCanonicalAclNames) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/dir/sub", "/dir/sub"},   {"dir//sub/", "/dir/sub/"}, {"/dir/../sub", "/sub"},
        {"/dir/./x/..", "/dir/"},   {"", "/"},                  {"/Dir/Sub", "/Dir/Sub"},
    };
    for (const auto& c : cases) EXPECT_EQ(MakeAclName(TString(c.path)).ToNarrow(), c.name) << c.path;
    EXPECT_EQ(MakeAclNames({TString("/a"), TString("b/")}), (std::vector<TString>{TString("/a"), TString("/b/")}));
}

TEST(AclModel, ComparisonsOfAclsAndLists) {
    // Entry names compare without case, in order; paths with case.
    EXPECT_TRUE(IsSameEntryList({E("alice", 1)}, {E("ALICE", 1)}));
    EXPECT_FALSE(IsSameEntryList({E("a", 1), E("b", 2)}, {E("b", 2), E("a", 1)}));
    EXPECT_FALSE(IsSameEntryList({E("a", 1)}, {E("a", 1), E("a", -2)}));
    EXPECT_TRUE(IsSameAcl(Acl("/x/", {E("a", 1)}, {}, true), Acl("/y/", {E("a", 1)}, {}, false)));
    EXPECT_FALSE(IsSameAcl(Acl("/x/", {}, {}, true, {false, TString("bob")}), Acl("/x/", {}, {}, true, {true, TString("bob")})));
    EXPECT_FALSE(IsSameAcl(Acl("/x/", {}, {}, true, {false, TString("bob")}), Acl("/x/", {}, {}, true, {false, TString("Bob")})));

    const std::vector<CPersistedAcl> a{Acl("/x/", {E("u", 3)}, {}, true, {false, TString("o")})};
    EXPECT_TRUE(IsSameAclListByName(a, {Acl("/x/", {E("U", 3)}, {}, false)})) << "owner and inherit do not count";
    EXPECT_FALSE(IsSameAclListByName(a, {Acl("/X/", {E("u", 3)})})) << "paths keep their case";
    EXPECT_FALSE(IsSameAclListByName(a, {Acl("/x/", {}, {E("u", 3)})})) << "user and group entries differ";
    EXPECT_FALSE(IsSameAclListByName(a, {}));
    EXPECT_TRUE(IsSameAclList(a, {Acl("/other/", {E("u", 3)}, {}, false, {false, TString("o")})}));
}

TEST(AclModel, WorkingListEdits) {
    std::vector<CPersistedAcl> list{Acl("/b/", {E("u", 1)}), Acl("/a/", {E("u", 2)}), Acl("/B/", {E("u", 3)})};
    SortAclList(list);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"/B/", "/a/", "/b/"}));

    // Edited records replace their name's record field by field or are added.
    MergeEditedAcls({Acl("/b/", {E("v", -2)}, {}, false), Acl("/c", {E("w", 1)})}, list);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"/B/", "/a/", "/b/", "/c"}));
    EXPECT_EQ(list[2].Entries, (std::vector<CAclEntry>{E("v", -2)}));
    EXPECT_FALSE(list[2].InheritParent);
    EXPECT_EQ(list[0].Entries, (std::vector<CAclEntry>{E("u", 3)})) << "another case is another path";

    // Records that say nothing go before a save; one with a 0 entry and an
    // owner, or one that stops inheritance, stays.
    list.push_back(Acl("/d/", {E("x", 0)}, {E("g", 0)}));
    list.push_back(Acl("/e/", {E("x", 0)}, {}, true, {false, TString("bob")}));
    list.push_back(Acl("/f/", {}, {}, false));
    SortAclList(list);
    DropDefaultAcls(list);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"/B/", "/a/", "/b/", "/c", "/e/", "/f/"}));

    // Overriding children drops the records below the folder, not the
    // folder's own, nor neighbours that only share the prefix text.
    std::vector<CPersistedAcl> tree{Acl("/p/"), Acl("/p"), Acl("/p/q/"), Acl("/p/q/f.txt"), Acl("/pq/"), Acl("/P/x/")};
    SortAclList(tree);
    RemoveChildAcls(TString("/p/"), tree);
    EXPECT_EQ(Names(tree), (std::vector<std::string>{"/P/x/", "/p", "/p/", "/pq/"}));
}

TEST(AclModel, SelectionChainsOfSeveralPaths) {
    std::vector<CPersistedAcl> list{Acl("/data/", {E("u", 3)}), Acl("/data/a/", {E("u", 1)}, {}, false),
                                    Acl("/data/b/", {E("u", 1)}, {}, true), Acl("/data/c/", {E("u", 1)}, {}, false)};
    SortAclList(list);
    struct {
        std::vector<const char*> paths;
        bool different, mixed;
    } cases[] = {
        {{"/data/x/"}, false, false},
        {{"/data/x/", "/data/y/"}, false, false},               // both inherit /data/ only
        {{"/data/a/", "/data/c/"}, false, false},               // same own entries, both stop inheriting
        {{"/data/a/", "/data/b/"}, true, true},                 // b inherits /data/ too
        {{"/data/a/", "/data/a/"}, false, false},               // the first path again is skipped
        {{"/data/x/", "/data/a/", "/data/y/"}, true, true},
    };
    for (const auto& c : cases) {
        std::vector<TString> paths;
        for (const char* p : c.paths) paths.emplace_back(p);
        CSelectionState s = CompareSelectionChains(paths, list);
        EXPECT_EQ(s.Different, c.different) << c.paths.size() << " " << c.paths.back();
        EXPECT_EQ(s.MixedInherit, c.mixed) << c.paths.size() << " " << c.paths.back();
    }
}

TEST(AclModel, EntryBlocksAndTheirBoxes) {
    // An allowing and a denying entry of one name fill one block.
    CAccessBoxes boxes;
    ApplyAccessToBoxes(1, boxes);
    ApplyAccessToBoxes(-2, boxes);
    EXPECT_TRUE(boxes.AllowRead);
    EXPECT_FALSE(boxes.AllowWrite);
    EXPECT_FALSE(boxes.DenyRead);
    EXPECT_TRUE(boxes.DenyWrite);
    EXPECT_EQ(BoxesToEntries(TString("bob"), boxes), (std::vector<CAclEntry>{E("bob", 1), E("bob", -2)}));

    const struct {
        CAccessBoxes boxes;
        std::vector<CAclEntry> entries;
    } cases[] = {
        {{false, false, false, false}, {}},
        {{true, true, false, false}, {E("n", 3)}},
        {{false, false, true, true}, {E("n", -3)}},
        {{false, true, true, false}, {E("n", 2), E("n", -1)}},
    };
    for (const auto& c : cases) EXPECT_EQ(BoxesToEntries(TString("n"), c.boxes), c.entries);
    // Every value of the access table comes back as itself.
    for (int32_t access : {3, 2, 1, -1, -2, -3}) {
        CAccessBoxes b;
        ApplyAccessToBoxes(access, b);
        auto entries = BoxesToEntries(TString("n"), b);
        ASSERT_EQ(entries.size(), 1u) << access;
        EXPECT_EQ(entries[0].Access, access);
    }
}

TEST(AclModel, CandidateNamesLeaveOutPresentOnesExactly) {
    const std::vector<TString> all{TString("bob"), TString("Alice"), TString("carol")};
    EXPECT_EQ(GetCandidateNames(all, {TString("alice"), TString("carol")}),
              (std::vector<TString>{TString("bob"), TString("Alice")}));
    EXPECT_TRUE(GetCandidateNames(all, all).empty());
    EXPECT_EQ(GetCandidateNames(all, {}), all);
}

TEST(AclModel, PlainRowsRebuildTheList) {
    std::vector<CPersistedAcl> loaded{
        Acl("/a/", {E("u", 0), E("u", 1)}, {E("g", 3)}), Acl("/A/", {E("u", 2)}),
        Acl("/kept/", {}, {}, false), Acl("/owned/", {}, {}, true, {false, TString("o")}),
        Acl("/gone/", {E("x", 1)}, {}, false, {false, TString("o")})};
    SortAclList(loaded);
    std::vector<CAclCellData> rows = MakePlainAclRows(loaded);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].Path.ToNarrow(), "/A/");
    EXPECT_TRUE(rows[1].IsGroup);  // a record's group entries come first
    EXPECT_EQ(rows[1].Name.ToNarrow(), "g");

    // Unchanged rows give the same list back; records without entries stay
    // when they say something; one that says nothing goes.
    std::vector<CPersistedAcl> list = loaded;
    bool changed = true;
    ASSERT_TRUE(BuildAclsFromRows(rows, list, changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(list, loaded);
    list.push_back(Acl("/quiet/"));
    ASSERT_TRUE(BuildAclsFromRows(rows, list, changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"/A/", "/a/", "/gone/", "/kept/", "/owned/"}));

    // "/a/" and "/A/" are two folders; removing every row of "/gone/" drops
    // it with its owner; two entries of one name stay two; a changed access
    // is stored as shown.
    std::erase_if(rows, [](const CAclCellData& r) { return r.Path == TString("/gone/"); });
    rows[2].Access = -3;  // u 0 on /a/
    list = loaded;
    ASSERT_TRUE(BuildAclsFromRows(rows, list, changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"/A/", "/a/", "/kept/", "/owned/"}));
    EXPECT_EQ(list[1].Entries, (std::vector<CAclEntry>{E("u", -3), E("u", 1)}));
    EXPECT_EQ(list[0].Entries, (std::vector<CAclEntry>{E("u", 2)}));
    EXPECT_FALSE(list[2].InheritParent);

    // A row of a record the list lacks: refused, the list as it was.
    list = loaded;
    rows.push_back(CAclCellData{TString("/nowhere/"), TString("u"), 1, false});
    EXPECT_FALSE(BuildAclsFromRows(rows, list, changed));
    EXPECT_EQ(list, loaded);
}

TEST(AclModel, WholeListBodyHoldsEveryRecordUnderRoot) {
    const std::string body =
        BuildAclListBody({Acl("/a/", {E("u", 3)}, {E("g", -2)}, false, {true, TString("staff")}), Acl("/b")});
    plib::CXmlDocument doc;
    ASSERT_TRUE(doc.LoadXml(TString(body)));
    EXPECT_EQ(doc.GetRoot().GetName().ToNarrow(), "Root");
    auto resources = doc.SelectNodes(TString(u"/Root/Resource"));
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(doc.SelectNodes(TString(u"/Root/Resource[Name='/a/']/GroupEntries[Name='g']/Access"))[0].GetText().ToNarrow(), "-2");
    EXPECT_EQ(doc.SelectNodes(TString(u"/Root/Resource[Name='/a/']/Owner/Name"))[0].GetText().ToNarrow(), "staff");
    EXPECT_TRUE(doc.SelectNodes(TString(u"/Root/Resource[Name='/b']/Owner")).empty());
    plib::CXmlDocument empty;
    ASSERT_TRUE(empty.LoadXml(TString(BuildAclListBody({}))));
    EXPECT_EQ(empty.GetRoot().GetName().ToNarrow(), "Root");
}

}  // namespace
