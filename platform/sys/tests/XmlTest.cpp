/*
 * Exercises the XML layer from path translation and node editing to loading, bounded parsing,
 * transforms and crash-proof saving. Documents are built in memory or read from text or files, and
 * the load result tells a missing file from a corrupt one, which a later save must not overwrite.
 * Paths given to the node methods count from zero and are translated to XPath, which counts from
 * one. The last tests check the save itself, by killing a process in the middle of saving and by
 * copying byte ranges from other files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/sys/Xml.h"
#include "platform/sys/tests/TestDir.h"

using plib::CXmlDocument;
using plib::CXmlNode;
using plib::TString;

namespace {

std::string N8(const TString& s) { return s.ToNarrow(); }

// Only a predicate that is a plain number is raised by one, also when nested: "a[b[0]]" becomes
// "a[b[1]]". Brackets inside quotes and comparisons such as position()=1 stay as they are.
TEST(SysXmlPath, NumericPredicatesCountFromZero) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Item[0]", "Item[1]"},
        {"./*[2]", "./*[3]"},
        {"Items/Item[ 9 ]/Name", "Items/Item[10]/Name"},
        {"Item[Name='a[0]']", "Item[Name='a[0]']"},
        {"Item[@id=\"[3]\"][1]", "Item[@id=\"[3]\"][2]"},
        {"Item[position()=1]", "Item[position()=1]"},
        {"a[b[0]]", "a[b[1]]"},
        {"/*", "/*"},
    };
    for (const auto& c : cases) EXPECT_EQ(plib::XmlPathToXPath(c.in), c.out) << c.in;
}

class SysXml : public ::testing::Test {
protected:
    systest::TempDir dir;

    // Builds a root with three Item elements, numbered 0 to 2, followed by one Other. The counts
    // of 4 children and 3 items in the round trip rest on this shape.
    static CXmlDocument Sample() {
        CXmlDocument doc;
        CXmlNode root = doc.AddChild(u"Items");
        for (int i = 0; i < 3; ++i) {
            CXmlNode item = root.AddChild(u"Item");
            item.AddChild(u"Name", TString("name") + TString::FromInt(i));
            // A leading @ makes AddChild create an attribute instead of an element.
            item.AddChild(u"@id", TString::FromInt(i));
        }
        root.AddChild(u"Other", u"x");
        return doc;
    }
};

TEST_F(SysXml, RoundTripThroughFileKeepsZeroBasedPaths) {
    CXmlDocument doc = Sample();
    std::string path = dir / "Items.xml";
    ASSERT_TRUE(doc.Save(TString(path)));

    CXmlDocument back{TString(path)};
    EXPECT_EQ(back.GetLoadResult(), plib::XmlLoadResult::Parsed);
    CXmlNode root = back.GetRoot();
    ASSERT_TRUE(root.IsValid());
    EXPECT_EQ(N8(root.GetName()), "Items");
    EXPECT_EQ(N8(root.SelectSingleNode(u"Item[0]/Name").GetText()), "name0");
    EXPECT_EQ(N8(root.SelectSingleNode(u"Item[2]/@id").GetText()), "2");
    // An index past the end gives an invalid handle, not an exception.
    EXPECT_FALSE(root.SelectSingleNode(u"Item[3]").IsValid());
    // The star counts elements of any name, so index 3 is the fourth child, Other.
    EXPECT_EQ(N8(root.SelectSingleNode(u"./*[3]").GetName()), "Other");
    EXPECT_EQ(N8(root.GetChildByName(u"Item", 1).SelectSingleNode(u"Name").GetText()), "name1");
    EXPECT_FALSE(root.GetChildByName(u"item", 0).IsValid());  // exact case
    // Relative paths on the document start at the root element, so "Item" finds its children
    // without naming Items.
    EXPECT_EQ(back.SelectNodes(u"./*").size(), 4u);
    EXPECT_EQ(back.SelectNodes(u"Item").size(), 3u);
    EXPECT_EQ(root.GetChildren().size(), 4u);  // the saved indentation is not read as text
    EXPECT_EQ(back.GetXml(), doc.GetXml());
}

TEST_F(SysXml, AddChildPathForms) {
    CXmlDocument doc;
    CXmlNode root = doc.AddChild(u"R");
    CXmlNode a = root.AddChild(u"A");
    CXmlNode b = a.AddChild(u"B");
    // Leading steps are walked before the child is made: from B up to A, then up to R, so C
    // becomes a sibling of A.
    CXmlNode c = b.AddChild(u"../../C", u"up");
    EXPECT_EQ(c.GetParent(), root);
    CXmlNode attr = b.AddChild(u"@kind", u"k");
    EXPECT_EQ(N8(attr.GetName()), "kind");
    EXPECT_EQ(N8(a.SelectSingleNode(u"B/@kind").GetText()), "k");
    // A dot names the node itself: its text is set and the same node is returned. The second call
    // replaces the text and leaves the kind attribute alone.
    CXmlNode self = b.AddChild(u".", u"own");
    EXPECT_EQ(self, b);
    b.AddChild(u".", u"replaced");
    EXPECT_EQ(N8(b.GetText()), "replaced");
    EXPECT_EQ(N8(root.GetXml()), "<R><A><B kind=\"k\">replaced</B></A><C>up</C></R>");
    EXPECT_EQ(N8(a.GetNextSibling().GetName()), "C");
    EXPECT_EQ(c.GetPreviousSibling(), a);
    // An invalid handle passes through unchanged.
    CXmlNode none;
    EXPECT_FALSE(none.AddChild(u"X", u"y").IsValid());
    EXPECT_FALSE(none.SelectSingleNode(u"X").IsValid());
    EXPECT_TRUE(none.GetText().IsEmpty());
}

TEST_F(SysXml, SourcesEmptyTextAndMissingFile) {
    CXmlDocument empty{TString()};
    EXPECT_FALSE(empty.GetRoot().IsValid());

    // The same constructor takes XML text or a file path. A file that does not exist is Missing,
    // which is not the same as corrupt.
    CXmlDocument missing{TString(dir / "nope.xml")};
    EXPECT_FALSE(missing.GetRoot().IsValid());
    EXPECT_TRUE(missing.GetXml().IsEmpty());
    EXPECT_EQ(missing.GetLoadResult(), plib::XmlLoadResult::Missing);
    EXPECT_FALSE(missing.IsCorrupt());

    // A file of zero bytes has no root, but it does not count as corrupt either.
    systest::WriteBytes(dir / "zero.xml", "");
    CXmlDocument zero{TString(dir / "zero.xml")};
    EXPECT_FALSE(zero.GetRoot().IsValid());
    EXPECT_FALSE(zero.IsCorrupt());

    // XML 1.0 does not allow U+0003. It is turned into a space, so the rest of the text still
    // loads.
    std::u16string text = u"<a>x\u0003y</a>";
    CXmlDocument ctl{TString(text)};
    EXPECT_EQ(N8(ctl.GetRoot().GetText()), "x y");

    // Text is always read as the UTF-16 it is, whatever its declaration says.
    CXmlDocument declared{TString(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\u00e9</a>")};
    EXPECT_EQ(declared.GetRoot().GetText(), TString(u"\u00e9"));

    CXmlDocument bad{TString(u"<a><b></a>")};
    EXPECT_FALSE(bad.GetRoot().IsValid());
    EXPECT_EQ(bad.GetLoadResult(), plib::XmlLoadResult::BadText);
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(N8(bad.GetParseErrorText()).rfind("ErrNo(", 0), 0u);
}

TEST_F(SysXml, CorruptFileIsReportedAndSurvivesSave) {
    std::string path = dir / "Users.xml";
    const std::string corrupt = "<Items><Item><Name>a</Name></Item>";  // cut short
    systest::WriteBytes(path, corrupt);

    systest::LogCapture::Get().Clear();
    CXmlDocument doc{TString(path)};
    EXPECT_TRUE(doc.IsCorrupt());
    // The log line must contain the path, so that the damaged file can be found.
    EXPECT_EQ(systest::LogCapture::Get().Count(4, path), 1u);
    EXPECT_FALSE(doc.GetRoot().IsValid());
    EXPECT_FALSE(doc.GetParseErrorText().IsEmpty());

    // Neither the document read from it nor a fresh one may replace it.
    doc.AddChild(u"Items");
    EXPECT_FALSE(doc.Save(TString(path)));
    EXPECT_FALSE(Sample().Save(TString(path)));
    EXPECT_EQ(systest::ReadBytes(path), corrupt);
    // Two saves were refused above, one per document, and each must log its own line.
    EXPECT_EQ(systest::LogCapture::Get().Count(4, "Refusing to replace"), 2u);
    EXPECT_TRUE(plib::IsCorruptXmlFile(TString(path)));
}

TEST_F(SysXml, DoctypeIsRefusedInTextAndFiles) {
    std::string secret = dir / "secret.txt";
    systest::WriteBytes(secret, "TOPSECRET");
    // Builds eight entities, a to h, each made of ten references to the one before. With 10
    // letters in a, b would expand to 100 and h to 100,000,000, so expanding them would exhaust
    // time or memory.
    std::string laughs = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
    for (int i = 1; i < 8; ++i)
        laughs += "<!ENTITY " + std::string(1, char('a' + i)) + " \"" + std::string(10, '&') + "\">";
    // Each round fills the first run of ten ampersands still left. A filled entity reads "&a;&a;"
    // and has no such run, so the search moves on to the next one.
    for (int i = 1; i < 8; ++i) {
        std::string ref = "&" + std::string(1, char('a' + i - 1)) + ";";
        std::string body;
        for (int k = 0; k < 10; ++k) body += ref;
        size_t at = laughs.find(std::string(10, '&'));
        laughs.replace(at, 10, body);
    }
    laughs += "]><r><Description>&h;</Description><x v=\"&h;\"/></r>";
    // The four forms are entities declared inside and outside the document, an external DTD after
    // an XML declaration, a bare DOCTYPE, and the nested entities.
    const std::string texts[] = {
        "<!DOCTYPE r [<!ENTITY in \"inner\"><!ENTITY ext SYSTEM \"file://" + secret + "\">]><r><a>&in;</a><b>&ext;</b></r>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"file://" + secret + "\"><r/>",
        "<!DOCTYPE r><r/>",
        laughs,
    };
    for (const std::string& xml : texts) {
        CXmlDocument doc{TString(xml)};
        EXPECT_FALSE(doc.GetRoot().IsValid()) << xml;
        EXPECT_EQ(doc.GetLoadResult(), plib::XmlLoadResult::BadText) << xml;
        EXPECT_NE(N8(doc.GetParseErrorText()).find("DOCTYPE"), std::string::npos) << N8(doc.GetParseErrorText());

        // A file read whole or element by element: corrupt, logged, kept.
        std::string path = dir / "Users.xml";
        // The file is written anew for each text, since the save below must leave it in place.
        systest::WriteBytes(path, xml);
        systest::LogCapture::Get().Clear();
        CXmlDocument file{TString(path)};
        EXPECT_TRUE(file.IsCorrupt()) << xml;
        EXPECT_EQ(systest::LogCapture::Get().Count(4, "DOCTYPE"), 1u) << xml;
        EXPECT_FALSE(Sample().Save(TString(path)));
        EXPECT_EQ(systest::ReadBytes(path), xml);
        // The callback must not run even once: the refusal comes before any child element is
        // handed out.
        size_t seen = 0;
        EXPECT_EQ(plib::ReadChildElements(TString(path), [&](void*) { ++seen; }), plib::XmlLoadResult::Corrupt) << xml;
        EXPECT_EQ(seen, 0u) << xml;
    }

    // In UTF-16 the parser itself stops at the DOCTYPE.
    std::string wide = "\xFF\xFE";
    // Each ASCII character followed by a zero byte is its little-endian UTF-16 form, matching the
    // mark at the start.
    for (char c : std::string("<!DOCTYPE r [<!ENTITY in \"inner\">]><r>&in;</r>")) wide += std::string{c, '\0'};
    std::string path = dir / "Wide.xml";
    systest::WriteBytes(path, wide);
    EXPECT_TRUE(CXmlDocument{TString(path)}.IsCorrupt());
    EXPECT_EQ(plib::ReadChildElements(TString(path), [](void*) {}), plib::XmlLoadResult::Corrupt);

    // The word in a comment, a section or a value is only text.
    CXmlDocument quoted{TString(u"<r a=\"!DOCTYPE\"><!-- <!DOCTYPE x> --><![CDATA[<!DOCTYPE y>]]></r>")};
    EXPECT_TRUE(quoted.GetRoot().IsValid()) << N8(quoted.GetParseErrorText());
}

TEST(SysXmlShape, CountsElementsAttributesAndDepth) {
    // The limits are this small so that short texts can reach and cross them.
    plib::XmlBounds small;
    small.MaxElements = 3;
    small.MaxAttributes = 3;
    small.MaxAttributesPerElement = 2;
    small.MaxDepth = 2;
    // Limits are inclusive: three elements pass and a fourth is refused. The total of attributes
    // is kept apart from the count per element, so 1 + 2 + 1 = 4 fails although no element has
    // more than 2. A self-closed element at the third level passes where an opened one fails. Two
    // root elements also pass, because this check looks at shape and not at whether the text is
    // well formed.
    struct Case {
        std::string text;
        const char* refusal;  // a piece of the reason; null: within the bounds
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a><b x=\"1\" y='2'/><c/></a>", nullptr},
        {"<a><b/><c/><d/></a>", "more than 3 elements"},
        {"<a><b x=\"1\" y=\"2\" z=\"3\"/></a>", "more than 2 attributes"},
        {"<a p=\"1\"><b x=\"1\" y=\"2\"/><c z=\"1\"/></a>", "more than 3 attributes"},
        {"<a><b><c/></b></a>", nullptr},
        {"<a><b><c></c></b></a>", "deeper than 2"},
        {"<a><b></b></a><c/>", nullptr},
        // Markup in values, comments, sections and instructions is not counted.
        {"<a x=\"<b><c><d>=\" y='>='><!-- <b><c><d> = --><![CDATA[<b><c><d>=]]><?pi <b c=d?></a>", nullptr},
        {"<a><!-- - -- ---><b><c/></b></a>", nullptr},
        {"<a><!DOCTYPE a></a>", "DOCTYPE"},
    };
    for (const Case& c : cases) {
        std::string whole = plib::CheckXmlShape(c.text.data(), c.text.size(), small);
        if (c.refusal)
            EXPECT_NE(whole.find(c.refusal), std::string::npos) << c.text << ": " << whole;
        else
            EXPECT_EQ(whole, "") << c.text;
        // Fed one byte at a time: the same verdict.
        plib::CXmlShapeCheck pieces(small);
        bool ok = true;
        // Feed stands before ok so that it still runs after a refusal. Later bytes must not change
        // the reason already found.
        for (char ch : c.text) ok = pieces.Feed(&ch, 1) && ok;
        EXPECT_EQ(pieces.GetReason(), whole) << c.text;
        EXPECT_EQ(ok, whole.empty()) << c.text;
    }
}

TEST(SysXmlShape, DocumentsKeepToTheReadBounds) {
    // The attribute names differ, a0, a1 and so on, so a refusal cannot come from a duplicate
    // name.
    auto element = [](size_t attributes) {
        std::string text = "<User";
        for (size_t i = 0; i < attributes; ++i) text += " a" + std::to_string(i) + "=\"\"";
        return text + "/>";
    };
    // Exactly the limit is still accepted; the loop below starts one above it.
    EXPECT_TRUE(CXmlDocument{TString(element(plib::kXmlMaxAttributesPerElement))}.GetRoot().IsValid());
    // 200,000 attributes: libxml2 alone would compare every pair of names.
    for (size_t n : {plib::kXmlMaxAttributesPerElement + 1, size_t(200000)}) {
        CXmlDocument doc{TString(element(n))};
        EXPECT_EQ(doc.GetLoadResult(), plib::XmlLoadResult::BadText);
        EXPECT_NE(N8(doc.GetParseErrorText()).find("attributes"), std::string::npos) << N8(doc.GetParseErrorText());
    }
    std::string deep;
    // The loop includes the limit itself, so the nesting is one level deeper than allowed.
    for (size_t i = 0; i <= plib::kXmlMaxDepth; ++i) deep += "<a>";
    for (size_t i = 0; i <= plib::kXmlMaxDepth; ++i) deep += "</a>";
    EXPECT_FALSE(CXmlDocument{TString(deep)}.GetRoot().IsValid());
}

TEST_F(SysXml, SavedFilesPassXmllint) {
    CXmlDocument doc = Sample();
    CXmlNode root = doc.GetRoot();
    // Mixes markup characters, two control characters, a character outside the basic plane and
    // half of a surrogate pair.
    std::u16string odd = u"a<b>&\"'\u0001\u0007 \U0001F600 \xD800 end";
    root.AddChild(u"Odd", TString(odd));
    root.AddChild(u"@quote", u"\"<&>");
    std::string path = dir / "lint.xml";
    ASSERT_TRUE(doc.Save(TString(path)));
    std::string cmd = "xmllint --noout '" + path + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    CXmlDocument back{TString(path)};
    // Markup comes back unchanged. The two control characters become spaces, which with the real
    // one makes three, and the lone surrogate becomes U+FFFD.
    EXPECT_EQ(back.SelectSingleNode(u"/Items/Odd").GetText(), TString(u"a<b>&\"'   \U0001F600 \uFFFD end"));
    EXPECT_EQ(N8(back.GetRoot().SelectSingleNode(u"@quote").GetText()), "\"<&>");
}

TEST_F(SysXml, InvalidNamesAreRefused) {
    CXmlDocument doc;
    CXmlNode root = doc.AddChild(u"R");
    // A name with a space, an empty name and a name starting with a digit are refused with an
    // exception. So is a second root element, since a document can have only one.
    EXPECT_THROW(root.AddChild(u"a b"), plib::CXmlException);
    EXPECT_THROW(root.AddChild(u""), plib::CXmlException);
    EXPECT_THROW(root.SetAttribute(u"1x", u"v"), plib::CXmlException);
    EXPECT_THROW(doc.AddChild(u"Second"), plib::CXmlException);
}

TEST_F(SysXml, TextAndReplaceAndAppend) {
    CXmlDocument doc{TString(u"<r><a>1</a><b><c>2</c>3</b></r>")};
    CXmlNode root = doc.GetRoot();
    // The text of a node joins the text of its descendants in document order: 1, 2, then 3.
    EXPECT_EQ(N8(root.GetText()), "123");
    CXmlNode b = root.SelectSingleNode(u"b");
    CXmlNode c = b.SelectSingleNode(u"c");
    b.SetText(u"new");
    EXPECT_EQ(N8(b.GetXml()), "<b>new</b>");
    EXPECT_EQ(N8(c.GetText()), "2");  // old handle stays usable

    std::string part = dir / "part.xml";
    systest::WriteBytes(part, "<x><y>9</y></x>");
    CXmlNode a = root.SelectSingleNode(u"a");
    // The root element of the file takes the place of the node. When the file is missing the call
    // reports false.
    EXPECT_TRUE(a.ReplaceWithFile(TString(part)));
    EXPECT_EQ(N8(root.GetXml()), "<r><x><y>9</y></x><b>new</b></r>");
    EXPECT_FALSE(root.SelectSingleNode(u"b").ReplaceWithFile(TString(dir / "missing.xml")));

    CXmlDocument other{TString(u"<z>q</z>")};
    // The node comes from another document; the returned handle is its place in this one, third
    // after x and b.
    CXmlNode appended = root.AppendChild(other.GetRoot());
    EXPECT_EQ(N8(appended.GetName()), "z");
    EXPECT_EQ(N8(root.SelectSingleNode(u"*[2]").GetName()), "z");
}

TEST_F(SysXml, Transform) {
    CXmlDocument doc{TString(u"<list><i>a</i><i>b</i></list>")};
    CXmlDocument xsl{TString(
        u"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        u"<xsl:output method=\"xml\" omit-xml-declaration=\"yes\"/>"
        u"<xsl:template match=\"/list\"><out><xsl:for-each select=\"i\"><v><xsl:value-of select=\".\"/></v>"
        u"</xsl:for-each></out></xsl:template></xsl:stylesheet>")};
    ASSERT_TRUE(xsl.GetRoot().IsValid());
    // The line break at the end is part of the serialized output.
    EXPECT_EQ(N8(doc.Transform(xsl.GetRoot())), "<out><v>a</v><v>b</v></out>\n");
    CXmlDocument result = doc.TransformToDocument(xsl.GetRoot());
    // Absolute paths count from zero as well, so v[1] is the second v.
    EXPECT_EQ(N8(result.SelectSingleNode(u"/out/v[1]").GetText()), "b");
    // XML that is not a stylesheet gives an empty result instead of an exception.
    CXmlDocument notXsl{TString(u"<nothing/>")};
    EXPECT_TRUE(doc.Transform(notXsl.GetRoot()).IsEmpty());
}

// A save killed at any moment leaves the old or the new file, never a mix.
TEST_F(SysXml, SaveKilledMidwayLeavesWholeFile) {
    std::string path = dir / "Big.xml";
    // The version is stored in the root attribute and in each of the 3000 items, so a file put
    // together from two saves would contradict itself.
    auto build = [](int version) {
        CXmlDocument doc;
        CXmlNode root = doc.AddChild(u"Items");
        root.AddChild(u"@version", TString::FromInt(version));
        for (int i = 0; i < 3000; ++i)
            root.AddChild(u"Item", TString("value-") + TString::FromInt(version) + TString("-") + TString::FromInt(i));
        return doc;
    };
    // Version 0 is on disk before the child starts, so finding it later would mean that no save
    // had taken effect.
    ASSERT_TRUE(build(0).Save(TString(path)));

    for (int round = 0; round < 3; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child saves versions 1 and 2 by turns without end and sends one byte after each
        // save. It must never return into the test framework.
        if (pid == 0) {
            close(fds[0]);
            CXmlDocument a = build(1), b = build(2);
            for (int n = 0;; ++n) {
                (n % 2 ? b : a).Save(TString(path));
                char c = 'x';
                // _exit skips destructors, so the child cannot remove the temporary folder the
                // parent still uses.
                if (write(fds[1], &c, 1) != 1) _exit(0);
            }
        }
        // With the parent's write end closed, a child that dies early makes the read return 0
        // instead of blocking forever.
        close(fds[1]);
        char c;
        // Waits for 2, 5 and then 8 finished saves, so the kill falls at a different point of the
        // loop in each round.
        for (int i = 0; i < 2 + round * 3; ++i) ASSERT_EQ(read(fds[0], &c, 1), 1);
        kill(pid, SIGKILL);
        int status = 0;
        // The child must be gone before the file is read, or it could still be replacing it.
        waitpid(pid, &status, 0);
        close(fds[0]);

        CXmlDocument doc{TString(path)};
        ASSERT_EQ(doc.GetLoadResult(), plib::XmlLoadResult::Parsed) << N8(doc.GetParseErrorText());
        int version = doc.GetRoot().SelectSingleNode(u"@version").GetText().ToInt();
        // At least two saves had finished before the kill, so the version can no longer be 0.
        EXPECT_TRUE(version == 1 || version == 2);
        auto items = doc.SelectNodes(u"Item");
        ASSERT_EQ(items.size(), 3000u);
        EXPECT_EQ(items.back().GetText(), TString("value-") + TString::FromInt(version) + TString("-2999"));
    }
}

// Ranges of other files copied into a saved file: the kernel's copy where
// the two files allow it, reading and writing where they do not (a memory
// file lives on a file system of its own: the kernel refuses that pair).
TEST_F(SysXml, CopiedRangesGiveTheSourceBytesInTheKernelAndByReading) {
    std::string bytes;
    // Neighbouring bytes always differ and the pattern shifts every 13 bytes, so a range copied
    // from one byte too early or too late does not match.
    for (int i = 0; i < 300000; ++i) bytes += static_cast<char>('a' + (i * 7 + i / 13) % 26);
    const std::string onDisk = dir / "source.bin";
    systest::WriteBytes(onDisk, bytes);
    const int fileSource = ::open(onDisk.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fileSource, 0);
    const int memorySource = memfd_create("source", MFD_CLOEXEC);
    ASSERT_GE(memorySource, 0);
    // This leaves the file position at the end, so later copies succeed only if they use the
    // offset given to them.
    ASSERT_EQ(::write(memorySource, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Truncates on opening, so each case starts with an empty file.
    auto openOut = [&](const std::string& path) {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    };
    {
        // The pair the reading road is for: the kernel refuses it.
        const int probe = openOut(dir / "probe.bin");
        ASSERT_GE(probe, 0);
        loff_t in = 0;
        errno = 0;
        const ssize_t n = copy_file_range(memorySource, &in, probe, nullptr, 10, 0);
        // Saved at once, because close may change errno.
        const int refused = errno;
        ::close(probe);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(refused, EXDEV);
    }
    // The flag permits the kernel's copy but does not demand it: the memory file is passed with
    // true and must still arrive whole by reading and writing.
    struct CCase {
        const char* what;
        int source;
        bool inKernel;
    } cases[] = {
        {"a file beside it, in the kernel", fileSource, true},
        {"a file beside it, read and written", fileSource, false},
        {"a file of another file system", memorySource, true},
    };
    for (const CCase& c : cases) {
        const std::string direct = dir / "direct.bin";
        const int out = openOut(direct);
        ASSERT_GE(out, 0);
        // Single bytes before and between the ranges show that a copy starts at the output's
        // current position and leaves it at the end of what was written. The second range begins
        // at 3 + 150000 = 150003, where the first one stopped.
        ASSERT_EQ(::write(out, "x", 1), 1);
        EXPECT_TRUE(plib::AppendFileRange(c.source, 3, 150000, out, c.inKernel)) << c.what;
        ASSERT_EQ(::write(out, "y", 1), 1);
        EXPECT_TRUE(plib::AppendFileRange(c.source, 150003, bytes.size() - 150003, out, c.inKernel)) << c.what;
        ::close(out);
        EXPECT_EQ(systest::ReadBytes(direct), "x" + bytes.substr(3, 150000) + "y" + bytes.substr(150003)) << c.what;
    }
    // A save that writes and copies by turns, as a save of records does.
    const std::string target = dir / "Saved.xml";
    for (int source : {fileSource, memorySource}) {
        ASSERT_TRUE(plib::SaveFileAtomicallyWithCopies(TString(target), [&](const plib::SaveWriter& write,
                                                                            const plib::SaveCopier& copy) {
            // The chain stops at the first step that fails, and its result decides whether the
            // save takes effect. The last range runs from 250000 for 50000 bytes, exactly to the
            // end of the source.
            return write("<head>", 6) && copy(source, 17, 200000) && write("<mid>", 5) &&
                   copy(source, 250000, 50000);
        }));
        EXPECT_EQ(systest::ReadBytes(target), "<head>" + bytes.substr(17, 200000) + "<mid>" + bytes.substr(250000));
    }
    // A source that ends before the range does: no save, the old file stays.
    const std::string before = systest::ReadBytes(target);
    for (int source : {fileSource, memorySource}) {
        EXPECT_FALSE(plib::SaveFileAtomicallyWithCopies(TString(target), [&](const plib::SaveWriter& write,
                                                                             const plib::SaveCopier& copy) {
            // Asks for 11 bytes where only 10 are left. The head is already written by then, so
            // this shows that a partly written save does not reach the target.
            return write("<head>", 6) && copy(source, bytes.size() - 10, 11);
        }));
        EXPECT_EQ(systest::ReadBytes(target), before);
        const int out = openOut(dir / "short.bin");
        ASSERT_GE(out, 0);
        for (bool inKernel : {true, false}) {
            // Set to a false error beforehand, so the check for 0 shows that the function clears
            // errno itself. A caller can then tell a source that ended from a failed read or
            // write.
            errno = EIO;
            EXPECT_FALSE(plib::AppendFileRange(source, bytes.size() - 10, 11, out, inKernel));
            EXPECT_EQ(errno, 0) << "the source ended: no error of a read or a write";
        }
        ::close(out);
    }
    // The temporary file must be gone after finished and abandoned saves alike.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        EXPECT_NE(entry.path().extension(), ".tmp") << "a save left " << entry.path();
    ::close(fileSource);
    ::close(memorySource);
}

}  // namespace
