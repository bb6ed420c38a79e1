#include <gtest/gtest.h>

#include "admin/pages/RestrictionsBinding.h"

using plib::TString;

TEST(RestrictionsBinding, LimitTextsWithinTheSignedRecordFields) {
    struct Case {
        const char16_t* text;
        bool speed;
        bool ok;
    } cases[] = {
        {u"", false, true},  // an empty edit stores 0
        {u"0", false, true},
        {u"2147483647", false, true},
        {u"2147483648", false, false},  // would read as a negative count
        {u"99999999999999999999", false, false},
        {u"12a", false, false},
        {u"-1", false, false},
        {u" 5", false, false},
        {u"2097151", true, true},
        {u"2097152", true, false},  // no longer fits once shifted to bytes
        {u"32", true, true},
        {u"1.5", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(TString(c.text).ToNarrow());
        TString error;
        EXPECT_EQ(CheckLimitText(TString(c.text), c.speed, error), c.ok);
        if (!c.ok) {
            EXPECT_EQ(error.ToNarrow(), c.speed ? "Please enter a number between 0 and 2097151"
                                                : "Please enter a number between 0 and 2147483647");
        }
    }
    // KB/s is a shift by 10 bits; -1 (off) stays off both ways.
    EXPECT_EQ(SpeedToKilobytes(32768), 32);
    EXPECT_EQ(SpeedToKilobytes(1500), 1);  // rounded down
    EXPECT_EQ(SpeedToKilobytes(-1), -1);
    EXPECT_EQ(KilobytesToSpeed(32), 32768);
    EXPECT_EQ(KilobytesToSpeed(2097151), 2147482624);
    EXPECT_EQ(KilobytesToSpeed(-1), -1);

    // The six pairs, in exchange order, with the defaults a tick fills in.
    const auto& bindings = GetLimitBindings();
    ASSERT_EQ(bindings.size(), 6u);
    EXPECT_EQ(bindings[4].CheckId, 1137);
    EXPECT_EQ(bindings[4].EditId, 1138);
    EXPECT_EQ(bindings[4].Field, &CRestrictions::MaxUploadSpeed);
    EXPECT_EQ(TString(bindings[5].DefaultText), TString(u"32"));
    EXPECT_EQ(TString(bindings[0].DefaultText), TString(u"1"));
}

TEST(RestrictionsBinding, OwnRowsReplaceOwnEntriesAndInheritedOnesStay) {
    CIpRestrictionSet set;
    auto add = [&](const char16_t* address, bool allow, const char16_t* from) {
        CIpRestrictionEntry e{TString(address)};
        e.Allow = allow;
        e.InheritedFrom = TString(from);
        set.insert(e);
    };
    add(u"10.0.0.*", true, u"");
    add(u"1.2.3.4", false, u"Group A");
    add(u"5.6.7.8", true, u"Group A");
    add(u"9.9.9.9", true, u"User b");
    auto rows = BuildIpRows(set, TString(u"Inherited from %s"));
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].Address, TString(u"10.0.0.*"));
    EXPECT_FALSE(rows[0].ReadOnly);
    EXPECT_TRUE(rows[1].Header);
    EXPECT_EQ(rows[1].Address, TString(u"Inherited from Group A"));
    EXPECT_TRUE(rows[2].ReadOnly);
    EXPECT_TRUE(rows[4].Header);
    EXPECT_EQ(rows[4].Address, TString(u"Inherited from User b"));

    // The user edits: drops one own row, adds two that differ in case only.
    rows.erase(rows.begin());
    rows.push_back({TString(u"host.example"), false, false, false});
    rows.push_back({TString(u"HOST.example"), true, false, false});
    CIpRestrictionSet saved = set;
    ApplyIpRows(rows, saved);
    ASSERT_EQ(saved.size(), 4u);
    std::vector<CIpRestrictionEntry> list(saved.begin(), saved.end());
    EXPECT_EQ(list[0].Address, TString(u"host.example"));  // the upper row
    EXPECT_FALSE(list[0].Allow);
    EXPECT_TRUE(list[0].InheritedFrom.IsEmpty());
    // The inherited entries come back exactly as they were.
    EXPECT_EQ(list[1], *std::next(set.begin(), 1));
    EXPECT_EQ(list[2], *std::next(set.begin(), 2));
    EXPECT_EQ(list[3], *std::next(set.begin(), 3));
}

TEST(RestrictionsBinding, SiteCommandRowsShowOwnThenInheritedAndSaveOwnOnly) {
    CSiteCommandSet set;
    auto add = [&](const char16_t* name, bool enabled, const char16_t* from) {
        CPersistedSiteCommand c(TString(name), TString(u"echo ") + TString(name));
        c.Enabled = enabled;
        c.InheritedFrom = TString(from);
        set.insert(c);
    };
    add(u"ZIP", true, u"");
    add(u"copy", true, u"");
    add(u"DATE", false, u"Everyone");
    add(u"FIND", true, u"Staff");

    struct Case {
        bool showInherited;
        std::vector<std::string> names;  // "#" marks a header row
    } cases[] = {
        {false, {"copy", "ZIP"}},
        {true, {"copy", "ZIP", "#Inherited from Everyone", "DATE", "#Inherited from Staff", "FIND"}},
    };
    for (const auto& c : cases) {
        bool allEnabled = true;
        auto rows = BuildSiteCommandRows(set, c.showInherited, TString(u"Inherited from %s"), allEnabled);
        // A disabled command unticks the box even when it is not shown.
        EXPECT_FALSE(allEnabled);
        std::vector<std::string> names;
        for (const auto& row : rows) {
            names.push_back((row.Header ? "#" : "") + row.Name.ToNarrow());
            EXPECT_EQ(row.ReadOnly, row.Header || row.Name == TString(u"DATE") || row.Name == TString(u"FIND"));
        }
        EXPECT_EQ(names, c.names);
    }
    bool allEnabled = false;
    BuildSiteCommandRows(CSiteCommandSet{*set.begin()}, true, TString(u"%s"), allEnabled);
    EXPECT_TRUE(allEnabled);

    // Saving: the own rows replace the own commands, all with the box's
    // state; names equal without regard to case keep the upper row.
    bool unused = false;
    auto rows = BuildSiteCommandRows(set, true, TString(u"Inherited from %s"), unused);
    rows.erase(rows.begin());  // "copy" removed
    rows.insert(rows.begin(), {TString(u"ls"), TString(u"ls -l %1"), false, false});
    rows.insert(rows.begin() + 1, {TString(u"LS"), TString(u"other"), false, false});
    CSiteCommandSet saved = set;
    ApplySiteCommandRows(rows, false, saved);
    std::vector<CPersistedSiteCommand> list(saved.begin(), saved.end());
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].Name, TString(u"ls"));
    EXPECT_EQ(list[0].Script, TString(u"ls -l %1"));
    EXPECT_FALSE(list[0].Enabled);
    EXPECT_EQ(list[1].Name, TString(u"ZIP"));
    EXPECT_FALSE(list[1].Enabled);
    EXPECT_EQ(list[2], *std::next(set.begin(), 2));  // inherited ones as they came
    EXPECT_EQ(list[3], *std::next(set.begin(), 3));
}

// Only addresses the server can use are stored: the way it reads them, a
// text with a letter is resolved as a host name, any other text is matched
// as an address or mask.
TEST(RestrictionsBinding, IpRestrictionAddressesAreCheckedAsTheServerReadsThem) {
    const struct {
        const char16_t* address;
        bool usable;
    } cases[] = {
        {u"127.0.0.1", true},      {u"192.168.0.*", true},    {u"192.168.0.1??", true}, {u"*", true},
        {u"10.*", true},           {u"::1", true},            {u"fe80::1", true},       {u"::*", true},
        {u"localhost", true},      {u"ftp.example.com", true}, {u"my-host.", true},
        {u"999.1.1.1", false},     {u"1.2.3", false},         {u"1.2.3.4.5", false},    {u"", false},
        {u"256.0.0.*", false},     {u"1..2.3", false},        {u"1.2.3.-1", false},     {u"a b", false},
        {u"*.example.com", false}, {u"-host", false},         {u"fe80::zz", false},     {u"::ffff:10.*", false},     {u"1.2.3.4 ", false},
        {u"Please enter IP or hostname", false},
    };
    for (const auto& c : cases) {
        TString error;
        EXPECT_EQ(CheckIpRestrictionAddress(TString(c.address), error), c.usable) << TString(c.address).ToNarrow();
        EXPECT_EQ(error.IsEmpty(), c.usable) << TString(c.address).ToNarrow();
    }
}
