/*
 * Pins down how CXmlArchive turns values into XML and back, and that its output forms agree byte
 * for byte. The reading tests parse a short literal through Reader and pull values out by element
 * name. The comparison tests send the same calls to an archive backed by a document and to one
 * that writes text or a stream, then compare the results. The document's output is the reference
 * there, so a change in its escaping, indentation or empty-element form has to be matched by the
 * other writers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "config/PersistedAccessPoint.h"
#include "config/PersistedAcl.h"
#include "config/PersistedVirtualDirectory.h"
#include "config/PersistedWexaFtpSettings.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"
#include "config/XmlArchive.h"
#include "platform/sys/Xml.h"
#include "config/tests/ConfigTestSupport.h"

using plib::TString;

namespace {

// The caller owns the document and keeps it in scope while it reads from the returned archive. The
// false selects reading; writing archives are built with true.
CXmlArchive Reader(plib::CXmlDocument& doc, const std::string& xml) {
    doc.LoadXml(TString::FromUtf8(xml));
    return CXmlArchive(doc.GetRoot(), false);
}

// One element text with the value expected in a variable that held 99 before the read, so an
// expected 99 means the read left it alone.
struct IntCase {
    const char* text;
    int32_t expected;
};

TEST(ConfigXmlArchive, IntegerTextsReadLikeAStreamExtraction) {
    // Leading space and a plus sign are accepted and reading stops at the first non-digit, so
    // 12abc gives 12. Text without digits, or 2147483648, which is one past INT32_MAX, keeps the
    // 99, whereas an empty element sets 0.
    const IntCase cases[] = {
        {"12abc", 12}, {" 7", 7}, {"abc", 99}, {"2147483648", 99}, {"", 0}, {"-2147483648", INT32_MIN}, {"+5", 5},
    };
    for (const auto& c : cases) {
        plib::CXmlDocument doc;
        auto ar = Reader(doc, std::string("<r><v>") + c.text + "</v></r>");
        int32_t v = 99;
        // Finding the element is what makes the result true; abc and the overflowing number also
        // return true though they store nothing.
        EXPECT_TRUE(ar.ReadInt(TString("v"), v));
        EXPECT_EQ(v, c.expected) << "text '" << c.text << "'";
    }
}

TEST(ConfigXmlArchive, FlagTextsOtherThanZeroAndOneLeaveTheValue) {
    // Here -1 marks a text that must leave the flag as it was. Empty text counts as 0.
    const std::pair<const char*, int> cases[] = {{"1", 1}, {"0", 0}, {"", 0}, {"true", -1}, {"2", -1}, {"-1", -1}};
    for (const auto& [text, expected] : cases) {
        // Both starting values are needed: with false alone, a 2 read as false could not be told
        // from a 2 that was ignored.
        for (bool start : {false, true}) {
            plib::CXmlDocument doc;
            auto ar = Reader(doc, std::string("<r><f>") + text + "</f></r>");
            bool v = start;
            ar.ReadBool(TString("f"), v);
            EXPECT_EQ(v, expected == -1 ? start : expected == 1) << "text '" << text << "'";
        }
    }
}

TEST(ConfigXmlArchive, UnsignedAndSixtyFourBitForms) {
    plib::CXmlDocument doc;
    // Elements of the same name are consumed in turn, so the three u reads below see -1,
    // 4294967295 and 4294967296 in that order.
    auto ar = Reader(doc, "<r><u>-1</u><u>4294967295</u><u>4294967296</u><q>-1</q><q>18446744073709551615</q>"
                          "<s>-9223372036854775808</s></r>");
    uint32_t u = 5;
    ar.ReadUnsigned(TString("u"), u);
    // A minus sign wraps modulo 2^32, so -1 becomes 4294967295.
    EXPECT_EQ(u, 0xFFFFFFFFu);
    u = 5;
    ar.ReadUnsigned(TString("u"), u);
    EXPECT_EQ(u, 0xFFFFFFFFu);
    u = 5;
    ar.ReadUnsigned(TString("u"), u);
    EXPECT_EQ(u, 5u) << "out of range keeps the value";
    uint64_t q = 0;
    ar.ReadUInt64(TString("q"), q);
    EXPECT_EQ(q, UINT64_MAX);
    q = 0;
    ar.ReadUInt64(TString("q"), q);
    EXPECT_EQ(q, UINT64_MAX);
    int64_t s = 0;
    ar.ReadInt64(TString("s"), s);
    EXPECT_EQ(s, INT64_MIN);

    plib::CXmlDocument out;
    CXmlArchive w(out.AddChild(TString("r")), true);
    w.WriteUInt64(TString("q"), UINT64_MAX);
    w.WriteUnsigned(TString("u"), 0xFFFFFFFFu);
    // The 64-bit unsigned maximum is written in signed form as -1, while the 32-bit one keeps its
    // unsigned digits. ReadUInt64 takes either form, as the two q reads above show.
    EXPECT_NE(out.GetXml().ToNarrow().find("<q>-1</q>"), std::string::npos);
    EXPECT_NE(out.GetXml().ToNarrow().find("<u>4294967295</u>"), std::string::npos);
}

TEST(ConfigXmlArchive, DoublesRoundTripAndOptionalFormsLeaveOutZero) {
    plib::CXmlDocument doc;
    CXmlArchive w(doc.AddChild(TString("r")), true);
    double values[] = {0.1, -2.5, 1e300, 3.0};
    for (double& v : values) w.Serialize(TString("d"), v);
    double zero = 0.0;
    int32_t izero = 0;
    TString empty;
    w.SerializeOptional(TString("z"), zero);
    w.SerializeOptional(TString("z"), izero);
    w.SerializeOptional(TString("z"), empty);
    std::string xml = doc.GetXml().ToNarrow();
    EXPECT_EQ(xml.find("<z"), std::string::npos);
    EXPECT_NE(xml.find("<d>0.1</d>"), std::string::npos);
    plib::CXmlDocument back;
    auto ar = Reader(back, xml);
    for (double v : values) {
        double r = 0;
        ASSERT_TRUE(ar.ReadDouble(TString("d"), r));
        // Exact equality, not nearness, is required: the written digits must be enough to restore
        // the same double.
        EXPECT_EQ(r, v);
    }
}

TEST(ConfigXmlArchive, RepeatedNamesAreReadInDocumentOrderPerLevel) {
    plib::CXmlDocument doc;
    auto ar = Reader(doc, "<r><Entries>a</Entries><x>1</x><Entries>b</Entries></r>");
    TString first, second, third;
    EXPECT_TRUE(ar.ReadString(TString("Entries"), first));
    int32_t x = 0;
    // Reading x between the two Entries must not disturb the position reached for Entries. Once
    // both are used up, a further read returns false.
    EXPECT_TRUE(ar.ReadInt(TString("x"), x));
    EXPECT_TRUE(ar.ReadString(TString("Entries"), second));
    EXPECT_FALSE(ar.ReadString(TString("Entries"), third));
    EXPECT_EQ(first, TString("a"));
    EXPECT_EQ(second, TString("b"));
    EXPECT_EQ(x, 1);
}

struct Leaf {
    TString Name;
    void Serialize(CXmlArchive& ar) { ar.Serialize(TString("Name"), Name); }
};

TEST(ConfigXmlArchive, ListStepOnMissingNameGivesEmptyListAndCountsOnce) {
    plib::CXmlDocument doc;
    auto ar = Reader(doc, "<r><Other/></r>");
    // The list starts with two elements so that the test shows them being dropped, not merely an
    // empty list staying empty.
    std::vector<Leaf> list(2);
    ar.SerializeAll(TString("Leaf"), list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(ar.CounterOf(TString("Leaf")), 1);
}

TEST(ConfigXmlArchive, ListElementsReadIntoFreshDefaults) {
    plib::CXmlDocument doc;
    auto ar = Reader(doc, "<r><L><Name>a</Name></L><L/></r>");
    std::vector<Leaf> list;
    ar.SerializeAll(TString("L"), list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Name, TString("a"));
    // The second element has no Name; a record reused from the first would still hold a here.
    EXPECT_TRUE(list[1].Name.IsEmpty());
}

TEST(ConfigXmlArchive, TextsThatXmlCannotHoldStillGiveAWellFormedDocument) {
    // The literal is split after each hex escape because the letter that follows, b or c, is
    // itself a hex digit and would be taken into the escape. The control character and the lone
    // surrogate each come back as U+FFFD, while markup characters, the CR LF and the trailing
    // space survive unchanged.
    std::u16string raw = u"a\x01" u"b\xD800" u"c <&> \r\n end ";
    plib::CXmlDocument doc;
    CXmlArchive w(doc.AddChild(TString("r")), true);
    w.WriteString(TString("t"), TString(raw));
    plib::CXmlDocument back;
    auto ar = Reader(back, doc.GetXml().ToNarrow());
    TString t;
    ASSERT_TRUE(ar.ReadString(TString("t"), t));
    EXPECT_EQ(t, TString(u"a\xFFFD" u"b\xFFFD" u"c <&> \r\n end "));
}

// The text form of a storing archive against the document it stands in for.
template <class T>
void ExpectTextFormMatchesDocument(T record) {
    // Serialize is not const and may alter the record, so each archive gets its own copy of the
    // same starting state.
    T copy = record;
    plib::CXmlDocument doc;
    CXmlArchive dom(doc.AddChild(TString("Resource")), true);
    record.Serialize(dom);
    std::string text;
    {
        CXmlArchive ar(text);
        // The document archive already stands on its Resource node, but the text archive begins
        // with nothing and has to open that element itself.
        ar.EnterElement(TString("Resource"));
        copy.Serialize(ar);
        ar.LeaveElement();
    }
    EXPECT_EQ(text, doc.GetXml().Trim(plib::kWhitespace).ToNarrow());
}

TEST(ConfigXmlArchive, TextFormGivesTheBytesOfTheDocument) {
    const std::vector<std::u16string> texts = {
        u"", u"plain", u"a<b>&c\"d'e", u"line\r\nnext\ttab", u"\x01\x1F ctl", u"caf\u00E9 \u65E5\u672C",
        u"\xD83D\xDE00 pair, lone \xD800 end", u"]]> and &amp; as text", u"\xFFFE\xFFFF"};
    // The same text is put into plain fields, set members and nested records, so its escaping is
    // compared wherever these records write it.
    for (const auto& t : texts) {
        SCOPED_TRACE(TString(t).ToNarrow());
        CPersistedUser user;
        user.Name = TString(t);
        user.Description = TString(t);
        user.HomeDirectory = TString(u"/home/") + TString(t);
        user.Restriction.IpRestriction.insert(CIpRestrictionEntry(TString(t)));
        CPersistedSiteCommand command(TString(u"CMD") + TString(t), TString(t));
        command.InheritedFrom = TString(t);
        user.SiteCommand.insert(command);
        ExpectTextFormMatchesDocument(user);
        user.AccountType = TString("Windows");  // the fields only machine accounts write
        user.HomeDirectoryAccess = 3;
        ExpectTextFormMatchesDocument(user);

        CPersistedUserGroup group;
        group.Name = TString(t);
        group.UserNames = {TString(t), TString(u"x")};
        ExpectTextFormMatchesDocument(group);

        CPersistedAcl acl;
        acl.Name = TString(u"/") + TString(t);
        acl.Owner.Name = TString(t);
        acl.Entries.push_back(CAclEntry());
        acl.Entries.back().Name = TString(t);
        ExpectTextFormMatchesDocument(acl);
    }
    // Empty elements, text beside elements, and text added to nothing.
    plib::CXmlDocument doc;
    CXmlArchive dom(doc.AddChild(TString("r")), true);
    std::string text;
    CXmlArchive ar(text);
    ar.EnterElement(TString("r"));
    for (CXmlArchive* a : {&dom, &ar}) {
        a->EnterElement(TString("empty"));
        a->LeaveElement();
        a->EnterElement(TString("mixed"));
        a->WriteString(TString("."), TString("x&<"));
        a->WriteString(TString("."), TString());
        a->WriteInt(TString("n"), -5);
        a->WriteString(TString("."), TString("y"));
        a->LeaveElement();
        a->EnterElement(TString("nothing"));
        a->WriteString(TString("."), TString());
        a->LeaveElement();
        a->EnterElement(TString("byCopy"));
        {
            // What the copy writes has to land inside byCopy in the original's output, so a copied
            // text archive must go on writing to the same string.
            CXmlArchive copy = *a;  // as a field routine taking the archive by value writes
            copy.WriteString(TString("c"), TString("copied"));
        }
        a->LeaveElement();
    }
    ar.LeaveElement();
    // The text archive is still alive here, so its string has to be complete as soon as the
    // outermost element is left.
    EXPECT_EQ(text, doc.GetXml().Trim(plib::kWhitespace).ToNarrow());
}

// A store's file written both ways: the document of every record saved by
// the library, and the stream written record by record. The bytes are the same.
class ConfigItemsFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wexaitemsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    using Each = std::function<void(CXmlArchive&, size_t)>;
    // Calls the callback twice for each index, once per writer, so it must produce the same
    // content both times. A failed ASSERT in here ends only this helper, and the calling test goes
    // on to its next comparison.
    void ExpectSameBytes(size_t count, const Each& each) {
        plib::CXmlDocument doc;
        plib::CXmlNode root = doc.AddChild(TString("Items"));
        {
            CXmlArchive ar(root, true);
            for (size_t i = 0; i < count; ++i) {
                ar.EnterElement(TString("Item"));
                each(ar, i);
                ar.LeaveElement();
            }
        }
        const std::string old = dir_ + "/document.xml", streamed = dir_ + "/stream.xml";
        ASSERT_TRUE(doc.Save(TString::FromUtf8(old), plib::CXmlDocument::SaveCheck::None));
        // Small blocks are asked for, so that a record standing across two is written as one.
        ASSERT_TRUE(plib::SaveFileAtomically(TString::FromUtf8(streamed), [&](const plib::SaveWriter& write) {
            // Each record is bracketed by BeginItem, which hands out the archive to write to, and
            // EndItem. Finish comes last, and its result is returned to the save routine as the
            // outcome of the writing.
            config::CItemsFileWriter out(write);
            for (size_t i = 0; i < count; ++i) {
                each(out.BeginItem(), i);
                out.EndItem();
            }
            return out.Finish();
        }));
        const std::string expected = cfgtest::ReadFile(old);
        // ReadFile gives an empty string for a file it cannot open, so without this check two
        // unreadable files would count as equal.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(cfgtest::ReadFile(streamed), expected);
    }

    template <class T>
    void ExpectSameBytes(std::vector<T> records) {
        ExpectSameBytes(records.size(), [&](CXmlArchive& ar, size_t i) {
            T copy = records[i];
            copy.Serialize(ar);
        });
    }

    std::string dir_;
};

TEST_F(ConfigItemsFile, StreamedFileHasTheBytesOfTheSavedDocument) {
    const std::vector<std::u16string> texts = {
        u"", u"plain", u"a<b>&c\"d'e", u"line\r\nnext\ttab", u"\x01\x1F ctl", u"caf\u00E9 \u65E5\u672C",
        u"\xD83D\xDE00 pair, lone \xD800 end", u"]]> and &amp; as text", u"\xFFFE\xFFFF", u"  spaced  "};
    std::vector<CPersistedUser> users;
    std::vector<CPersistedUserGroup> groups;
    std::vector<CPersistedAcl> acls;
    std::vector<CPersistedVirtualDirectory> vdirs;
    std::vector<CPersistedAccessPoint> points;
    // Each text yields two users, an ordinary one and a Windows one made by changing the same
    // object after it was copied into the list. Ten texts therefore give twenty users.
    for (const auto& t : texts) {
        CPersistedUser user;
        user.Name = TString(u"u") + TString(t);
        user.Description = TString(t);
        user.HomeDirectory = TString(u"/home/") + TString(t);
        user.Restriction.IpRestriction.insert(CIpRestrictionEntry(TString(t)));
        CPersistedSiteCommand command(TString(u"CMD") + TString(t), TString(t));
        command.InheritedFrom = TString(t);
        user.SiteCommand.insert(command);
        users.push_back(user);
        user.AccountType = TString("Windows");
        user.HomeDirectoryAccess = 3;
        user.MaxDiskUsage = 12345;
        users.push_back(user);

        CPersistedUserGroup group;
        group.Name = TString(u"g") + TString(t);
        group.UserNames = {TString(t), TString(u"x")};
        groups.push_back(group);

        CPersistedAcl acl;
        acl.Name = TString(u"/") + TString(t);
        acl.Owner.Name = TString(t);
        acl.Entries.push_back(CAclEntry{TString(t), 3});
        acl.GroupEntries.push_back(CAclEntry{TString(u"Everyone"), 1});
        acls.push_back(acl);

        CPersistedVirtualDirectory vdir;
        vdir.VirtualPath = TString(u"/v/") + TString(t);
        vdir.RealPath = TString(u"/real/") + TString(t);
        vdirs.push_back(vdir);

        CPersistedAccessPoint point;
        point.Name = TString(t);
        points.push_back(point);
    }
    ExpectSameBytes(users);
    ExpectSameBytes(groups);
    ExpectSameBytes(acls);
    ExpectSameBytes(vdirs);
    ExpectSameBytes(points);
    CPersistedWexaFtpSettings settings;
    settings.IpBans.insert(CPersistedWexaFtpSettings::CBanEntry(TString("10.0.0.1"), 5));
    settings.UserBans.insert(CPersistedWexaFtpSettings::CBanEntry(TString("bob"), -1));
    settings.IpUnbans = {TString("10.0.0.2")};
    ExpectSameBytes(std::vector<CPersistedWexaFtpSettings>{settings, CPersistedWexaFtpSettings()});
    ExpectSameBytes(std::vector<CPersistedUser>{});
    // Many records: the stream is written in several blocks.
    ExpectSameBytes(std::vector<CPersistedUser>(5000, users[3]));
}

TEST_F(ConfigItemsFile, TextBesideElementsEmptyElementsAndDeepNesting) {
    ExpectSameBytes(4, [](CXmlArchive& a, size_t i) {
        a.EnterElement(TString("empty"));
        a.LeaveElement();
        a.EnterElement(TString("mixed"));
        a.WriteString(TString("."), TString("x&<"));
        a.WriteInt(TString("n"), -5);
        // This element stands beside text, where added line breaks or indentation would become
        // part of that text, so the layout of mixed content is compared here.
        a.EnterElement(TString("inner"));
        a.WriteInt(TString("m"), 1);
        a.LeaveElement();
        a.WriteString(TString("."), TString("y"));
        a.LeaveElement();
        a.EnterElement(TString("nothing"));
        a.WriteString(TString("."), TString());
        a.LeaveElement();
        a.WriteString(TString("emptyText"), TString());
        a.EnterElement(TString("textOnly"));
        a.WriteString(TString("."), TString("t"));
        a.LeaveElement();
        // Deeper than the library indents.
        const int depth = 10 + static_cast<int>(i) * 12;
        // The depth is 10, 22, 34 and 46 for the four records, counted below the element of the
        // item itself.
        for (int d = 0; d < depth; ++d) a.EnterElement(TString("d"));
        a.WriteInt(TString("leaf"), depth);
        for (int d = 0; d < depth; ++d) a.LeaveElement();
    });
}

}  // namespace
