#include <gtest/gtest.h>

#include "admin/pages/RestrictionsBinding.h"

using plib::TString;

TEST(RestrictionsBinding, LimitsShowAndReadBackWithinBounds) {
    struct Case {
        uint32_t stored;
        bool speed;
        bool ticked;
        const char16_t* typed;  // nullptr: as shown
        bool ok;
        uint32_t saved;
    } cases[] = {
        {32768, true, true, nullptr, true, 32768},          // shown as 32, saved as it was
        {33000, true, true, nullptr, true, 33000},          // shown truncated, kept exact
        {33000, true, true, u"33", true, 33792},            // a changed speed is whole KB/s
        {0xFFFFFFFFu, true, true, u"32", true, 32768},      // newly ticked
        {0xFFFFFFFFu, true, true, u"4194303", true, 4294966272u},
        {0xFFFFFFFFu, true, true, u"4194304", false, 0},    // would wrap when shifted back
        {0xFFFFFFFFu, true, true, u"99999999999999999999", false, 0},
        {5, false, true, u"", true, 0},                     // an empty edit reads as 0
        {5, false, true, u"4294967294", true, 4294967294u},
        {5, false, true, u"4294967295", false, 0},          // would read as no limit
        {5, false, true, u"12a", false, 0},
        {5, false, false, u"7", true, 0xFFFFFFFFu},         // unticked: no limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored << " " << (c.typed ? TString(c.typed).ToNarrow() : "-"));
        CLimitView view = LimitToView(c.stored, c.speed);
        if (c.typed) view.Text = TString(c.typed);
        view.Ticked = c.ticked;
        uint32_t value = 1;
        TString error;
        EXPECT_EQ(ViewToLimit(view, c.speed, c.stored, value, error), c.ok);
        if (c.ok) EXPECT_EQ(value, c.saved);
        else EXPECT_EQ(error.ToNarrow(), c.speed ? "Please enter a number between 0 and 4194303"
                                                 : "Please enter a number between 0 and 4294967294");
    }
    CLimitView shown = LimitToView(32768, true);
    EXPECT_TRUE(shown.Ticked);
    EXPECT_EQ(shown.Text, TString(u"32"));
    EXPECT_FALSE(LimitToView(0xFFFFFFFFu, true).Ticked);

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
