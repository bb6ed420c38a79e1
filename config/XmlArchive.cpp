/*
 * Moves named values between program fields and XML in three ways: reading a libxml2 tree, adding
 * to such a tree, or appending straight to a string. The Serialize overloads pick the direction,
 * and the typed readers and writers beneath them share a few text routines. Reading keeps a cursor
 * for each name at each depth, so asking again for a name walks on through its siblings, and
 * entering and leaving elements must be paired to keep those levels right. CItemsFileWriter builds
 * records in the string form, indents them and passes them on in blocks, from BeginItem and
 * EndItem to a final Finish.
 */
#include "config/XmlArchive.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "platform/core/Utf8.h"

using plib::TString;

namespace config {

// XML 1.0 cannot carry most control characters, lone surrogates, U+FFFE or U+FFFF, even as
// references, so each becomes U+FFFD. One unit replaces one unit, so the length stays the same.
TString XmlSafeText(const TString& text) {
    const std::u16string& in = text.ToU16();
    std::u16string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char16_t c = in[i];
        // Whole pairs have to be taken out first, because the test below counts any surrogate as
        // bad. A high surrogate at the very end has no partner and is replaced.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            out.push_back(c);
            out.push_back(in[++i]);
            continue;
        }
        bool bad = (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || (c >= 0xD800 && c <= 0xDFFF) ||
                   c == 0xFFFE || c == 0xFFFF;
        out.push_back(bad ? char16_t(0xFFFD) : c);
    }
    return TString(out);
}

}  // namespace config

namespace {

// Integer extraction as a wide input stream does it: leading white space, an
// optional sign, digits up to the first other character.
bool ParseMagnitude(const std::string& s, bool& negative, unsigned __int128& magnitude) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' ||
                            s[i] == '\f'))
        ++i;
    negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    size_t start = i;
    magnitude = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        magnitude = magnitude * 10 + static_cast<unsigned>(s[i] - '0');
        // Tested after each digit, so the 128-bit value cannot overflow. The bound lies above the
        // largest 64-bit number; the exact range is left to the callers.
        if (magnitude > (static_cast<unsigned __int128>(1) << 65)) return false;  // out of every range
        ++i;
    }
    // At least one digit is needed: "12ab" gives 12, while "-" and "ab" fail.
    return i > start;
}

bool ParseSigned(const TString& text, int64_t minV, int64_t maxV, int64_t& out) {
    bool neg;
    unsigned __int128 mag;
    if (!ParseMagnitude(text.ToNarrow(), neg, mag)) return false;
    // Worked out in 128 bits because the magnitude of the smallest int64_t, 9223372036854775808,
    // does not fit that type before it is negated.
    __int128 v = neg ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
    if (v < minV || v > maxV) return false;
    out = static_cast<int64_t>(v);
    return true;
}

// Unsigned extraction: a leading minus negates modulo 2^bits.
bool ParseUnsigned(const TString& text, uint64_t maxV, uint64_t& out) {
    bool neg;
    unsigned __int128 mag;
    if (!ParseMagnitude(text.ToNarrow(), neg, mag)) return false;
    if (mag > maxV) return false;
    uint64_t v = static_cast<uint64_t>(mag);
    // The mask works because maxV has all bits of the target type set. "-1" read for 32 bits gives
    // 4294967295.
    if (neg) v = (~v + 1) & maxV;
    out = v;
    return true;
}

}  // namespace

CXmlArchive::CXmlArchive(const plib::CXmlNode& element, bool storing)
    : m_owner(element), m_current(static_cast<xmlNode*>(element.GetNativeNode())), m_storing(storing) {
    PushLevel();
}

// Takes a bare node with no owner beside it, so the tree has to outlive the archive. Reading only.
CXmlArchive::CXmlArchive(xmlNode* element) : m_current(element), m_storing(false) { PushLevel(); }

// Appends to the caller's string, which has to outlive the archive. There is no tree here and
// m_current is null, so the writing routines test m_text before they touch a node.
CXmlArchive::CXmlArchive(std::string& text)
    : m_current(nullptr), m_storing(true), m_form(std::make_shared<CTextForm>()), m_text(&text) {
    PushLevel();
}

void CXmlArchive::CloseStartTag() {
    // EnterElement leaves the start tag without its ">" until something follows, so that
    // LeaveElement can still turn it into an empty-element tag.
    if (!m_form->StartPending) return;
    m_text->push_back('>');
    m_form->StartPending = false;
}

namespace {

// An element name in UTF-8 (names are ASCII but for rare exceptions).
void AppendName(std::string& out, const TString& name) {
    const std::u16string& n = name.ToU16();
    const size_t at = out.size();
    out.resize(at + n.size());
    char* d = out.data() + at;
    for (char16_t c : n) {
        if (c >= 0x80 || c == 0) {
            // Drops what the fast path has copied so far and converts the whole name instead.
            out.resize(at);
            out += name.ToNarrow();
            return;
        }
        *d++ = static_cast<char>(c);
    }
}

const TString& SelfName() {
    // The name "." stands for the current element's own text rather than a child.
    static const TString name(".");
    return name;
}

}  // namespace

// Text content as the library writes XmlSafeText's form of it unformatted,
// straight from UTF-16: "<", ">", "&" and the carriage return as
// references, everything else as it stands.
void CXmlArchive::AppendEscaped(std::string& out, const TString& text) {
    const std::u16string& in = text.ToU16();
    out.reserve(out.size() + in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // A run of characters that stand as they are, in one step.
        size_t run = i;
        while (run < in.size() && in[run] >= 0x20 && in[run] < 0x80 && in[run] != u'<' && in[run] != u'>' &&
               in[run] != u'&')
            ++run;
        if (run > i) {
            const size_t at = out.size();
            out.resize(at + (run - i));
            for (char* d = out.data() + at; i < run; ++i) *d++ = static_cast<char>(in[i]);
            if (i == in.size()) break;
        }
        const char16_t c = in[i];
        if (c < 0x80) {
            switch (c) {
            case u'<': out += "&lt;"; continue;
            case u'>': out += "&gt;"; continue;
            case u'&': out += "&amp;"; continue;
            // A bare carriage return would come back as a line feed, since XML parsers normalize
            // line ends; a reference survives.
            case u'\r': out += "&#13;"; continue;
            case u'\t':
            case u'\n': break;
            default:
                if (c < 0x20) {
                    plib::AppendUtf8(out, 0xFFFD);
                    continue;
                }
            }
            out.push_back(static_cast<char>(c));
            continue;
        }
        // A pair becomes one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. What
        // cannot be written becomes U+FFFD, the same choice as in XmlSafeText, so both forms of
        // writing agree.
        char32_t cp = c;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF)
            cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (static_cast<char32_t>(in[++i]) - 0xDC00);
        else if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
            cp = 0xFFFD;
        plib::AppendUtf8(out, cp);
    }
}

void CXmlArchive::PushLevel() {
    // Levels left behind by PopLevel are used again; clearing them makes the cursors of a newly
    // entered element start afresh.
    if (m_depth == m_counters.size()) m_counters.emplace_back();
    m_counters[m_depth++].clear();
}

void CXmlArchive::PopLevel() {
    // The lowest level stays, because the cursor lookups index m_depth - 1.
    if (m_depth > 1) --m_depth;
}

CXmlArchive::CCursor& CXmlArchive::CursorOf(const TString& name) {
    // Cursors belong to one level, so a name read inside a child does not disturb the same name in
    // its parent.
    CLevel& level = m_counters[m_depth - 1];
    const std::u16string& wanted = name.ToU16();
    for (auto& c : level)
        if (c.Name.ToU16() == wanted) return c;
    level.push_back(CCursor{name});
    return level.back();
}

namespace {

// An element name against a wanted name, without converting either (names
// are ASCII but for rare exceptions, which take the long way).
bool SameName(const xmlChar* have, const TString& wanted) {
    const std::u16string& w = wanted.ToU16();
    size_t i = 0;
    for (; i < w.size(); ++i) {
        if (w[i] >= 0x80) return std::strcmp(reinterpret_cast<const char*>(have), wanted.ToNarrow().c_str()) == 0;
        if (have[i] != static_cast<xmlChar>(w[i])) return false;
    }
    // The wanted name is used up, so the other must end here too; otherwise "Item" would match
    // "Items".
    return have[i] == 0;
}

}  // namespace

xmlNode* CXmlArchive::FindNextChild(const TString& name) {
    CCursor& cursor = CursorOf(name);
    // The count goes up even when nothing is found, so once the matches have run out further calls
    // keep failing.
    int n = cursor.Count++;
    if (!m_current) return nullptr;
    static const TString kAny("./*");
    const bool any = name == kAny;
    auto matches = [&](xmlNode* child) {
        return child->type == XML_ELEMENT_NODE && (any || SameName(child->name, name));
    };
    // Reading never changes the tree: the search goes on after the last match.
    xmlNode* child = m_current->children;
    int seen = 0;
    // Going on from the last match keeps a long list from being searched from the start for each
    // entry. With the last match at index 1 and n = 2, the search begins at the sibling after it
    // with seen = 2. The parent test makes sure the match belongs to the current element.
    if (cursor.Last && cursor.LastIndex < n && cursor.Last->parent == m_current) {
        child = cursor.Last->next;
        seen = cursor.LastIndex + 1;
    }
    for (; child; child = child->next) {
        if (!matches(child)) continue;
        if (seen == n) {
            cursor.Last = child;
            cursor.LastIndex = n;
            return child;
        }
        ++seen;
    }
    return nullptr;
}

int CXmlArchive::CounterOf(const TString& name) const {
    // Counts the requests made for the name at this level, failed ones included, not the children
    // present.
    for (const auto& c : m_counters[m_depth - 1])
        if (c.Name == name) return c.Count;
    return 0;
}

bool CXmlArchive::EnterElement(const TString& name) {
    if (m_text) {
        CloseStartTag();
        m_text->push_back('<');
        const size_t at = m_text->size();
        AppendName(*m_text, name);
        // Kept as offset and length, since a pointer would dangle once the growing string moves.
        // LeaveElement copies the end tag's name from there.
        m_form->Open.emplace_back(at, m_text->size() - at);
        m_form->StartPending = true;
        return true;
    }
    // No level is pushed here, as cursors serve only reading; LeaveElement likewise pops one only
    // when reading.
    if (m_storing) {
        xmlNode* child = xmlNewChild(m_current, nullptr, BAD_CAST name.ToNarrow().c_str(), nullptr);
        if (!child) return false;
        m_current = child;
        return true;
    }
    xmlNode* node = FindNextChild(name);
    // The current element is unchanged on failure, so LeaveElement must be called only after a
    // true result.
    if (!node) return false;
    m_current = node;
    PushLevel();
    return true;
}

// Reads whatever the archive's direction and always pushes a level on success, so it pairs with
// LeaveLoadedElement, which pops one unconditionally.
bool CXmlArchive::SelectNextChild(const TString& name) {
    xmlNode* node = FindNextChild(name);
    if (!node) return false;
    m_current = node;
    PushLevel();
    return true;
}

void CXmlArchive::LeaveLoadedElement() {
    // The parent of the top element is the document and not an element, so the position stays at
    // the top element.
    if (m_current && m_current->parent && m_current->parent->type == XML_ELEMENT_NODE) m_current = m_current->parent;
    PopLevel();
}

void CXmlArchive::WriteDouble(const TString& name, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", value);
    // Looks for the fewest digits that read back as the same value: 0.1 is written as 0.1 and not
    // as 0.10000000000000001. If none up to 16 will do, the 17 digits above stand, which are
    // enough for any double.
    for (int prec = 1; prec < 17; ++prec) {
        char shorter[64];
        std::snprintf(shorter, sizeof shorter, "%.*g", prec, value);
        if (std::strtod(shorter, nullptr) == value) {
            std::snprintf(buf, sizeof buf, "%s", shorter);
            break;
        }
    }
    WriteText(name, TString(buf));
}

bool CXmlArchive::ReadDouble(const TString& name, double& value) {
    TString t;
    if (!ReadText(name, t)) return false;
    if (t.IsEmpty()) {
        value = 0.0;
        return true;
    }
    std::string s = t.ToNarrow();
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Without a number at the start value keeps what it had, while "1.5x" gives 1.5. The result
    // tells only that the element was there, not that its text was usable; the integer readers
    // follow the same rule.
    if (end != s.c_str()) value = v;
    return true;
}

void CXmlArchive::Serialize(const TString& name, double& value) {
    if (m_storing) WriteDouble(name, value);
    else ReadDouble(name, value);
}

void CXmlArchive::SerializeOptional(const TString& name, double& value) {
    if (m_storing) {
        // A zero is left out and an absent element leaves the field alone on reading, so the field
        // has to be zero beforehand for the value to come back right. The other optional overloads
        // work the same way with 0 or empty text.
        if (value != 0.0) WriteDouble(name, value);
    } else {
        ReadDouble(name, value);
    }
}

void CXmlArchive::LeaveElement() {
    if (m_text) {
        auto& open = m_form->Open;
        // A leave without a matching enter does nothing.
        if (open.empty()) return;
        // Nothing was written since EnterElement, so the start tag itself becomes an empty-element
        // tag.
        if (m_form->StartPending) {
            *m_text += "/>";
            m_form->StartPending = false;
        } else {
            AppendEndTag(open.back().first, open.back().second);
        }
        open.pop_back();
        return;
    }
    if (m_current && m_current->parent && m_current->parent->type == XML_ELEMENT_NODE) m_current = m_current->parent;
    if (!m_storing) PopLevel();
}

// "<name>", content, "</name>" in the text form.
template <class Content>
void CXmlArchive::AppendTextElement(const TString& name, Content content) {
    // The parent's start tag has to be finished before a child begins. Unlike LeaveElement, this
    // writes both tags even for empty content, which AppendFormattedElement then takes as an
    // element holding text.
    CloseStartTag();
    m_text->push_back('<');
    const size_t at = m_text->size();
    AppendName(*m_text, name);
    const size_t length = m_text->size() - at;
    m_text->push_back('>');
    content(*m_text);
    AppendEndTag(at, length);
}

// The end tag of the name the start tag wrote at [at, at + length); room
// first, so the text does not move while it is copied from itself.
void CXmlArchive::AppendEndTag(size_t at, size_t length) {
    m_text->reserve(m_text->size() + length + 3);
    *m_text += "</";
    m_text->append(m_text->data() + at, length);
    m_text->push_back('>');
}

void CXmlArchive::WriteText(const TString& name, const TString& text) {
    if (m_text) {
        if (name == SelfName()) {
            if (text.IsEmpty()) return;  // no text node is added for nothing
            CloseStartTag();
            AppendEscaped(*m_text, text);
            return;
        }
        AppendTextElement(name, [&](std::string& out) { AppendEscaped(out, text); });
        return;
    }
    std::string value = config::XmlSafeText(text).ToNarrow();
    if (name == SelfName()) {
        // Adds to the text already there instead of replacing it.
        xmlNodeAddContent(m_current, BAD_CAST value.c_str());
        return;
    }
    // Takes the text raw and leaves escaping to the output; xmlNewChild would read an "&" in it as
    // the start of a reference.
    xmlNewTextChild(m_current, nullptr, BAD_CAST name.ToNarrow().c_str(), BAD_CAST value.c_str());
}

// Digits need neither the safe form nor escaping.
void CXmlArchive::WriteDigits(const TString& name, const std::string& digits) {
    if (m_text) AppendTextElement(name, [&](std::string& out) { out += digits; });
    else WriteText(name, TString(digits));
}

bool CXmlArchive::ReadText(const TString& name, TString& text) {
    // Reading the element's own text moves no cursor, so it can be repeated; reading a child goes
    // on to the next one of that name.
    xmlNode* node = name == SelfName() ? m_current : FindNextChild(name);
    if (!node) return false;
    // Most elements hold one text node: its text as it stands.
    xmlNode* only = node->children;
    if (node != m_current && only && !only->next && only->type == XML_TEXT_NODE && only->content) {
        text = TString::FromUtf8(reinterpret_cast<const char*>(only->content));
        return true;
    }
    // An element that is present but empty yields empty text and true, unlike an absent one.
    if (node != m_current && !only) {
        text = TString();
        return true;
    }
    // The general way joins the text of all descendants, which also covers CDATA and text split
    // over several nodes. The result is a copy that has to be freed with xmlFree.
    xmlChar* content = xmlNodeGetContent(node);
    text = content ? TString::FromUtf8(reinterpret_cast<const char*>(content)) : TString();
    if (content) xmlFree(content);
    return true;
}

void CXmlArchive::WriteString(const TString& name, const TString& value) { WriteText(name, value); }
bool CXmlArchive::ReadString(const TString& name, TString& value) { return ReadText(name, value); }

void CXmlArchive::WriteInt(const TString& name, int32_t value) { WriteDigits(name, std::to_string(value)); }
bool CXmlArchive::ReadInt(const TString& name, int32_t& value) {
    TString t;
    if (!ReadText(name, t)) return false;
    // Empty text means 0, while text that is no number or out of range, such as 2147483648, leaves
    // the old value in place.
    if (t.IsEmpty()) {
        value = 0;
        return true;
    }
    int64_t v;
    if (ParseSigned(t, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v))
        value = static_cast<int32_t>(v);
    return true;
}

void CXmlArchive::WriteBool(const TString& name, bool value) { WriteDigits(name, value ? "1" : "0"); }
bool CXmlArchive::ReadBool(const TString& name, bool& value) {
    TString t;
    if (!ReadText(name, t)) return false;
    if (t.IsEmpty()) {
        value = false;
        return true;
    }
    int64_t v;
    if (ParseSigned(t, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v)) {
        // Only 0 and 1 change the value; "2" or "true" leave it as it was.
        if (v == 0) value = false;
        if (v == 1) value = true;
    }
    return true;
}

void CXmlArchive::WriteInt64(const TString& name, int64_t value) { WriteDigits(name, std::to_string(value)); }
bool CXmlArchive::ReadInt64(const TString& name, int64_t& value) {
    TString t;
    if (!ReadText(name, t)) return false;
    if (t.IsEmpty()) {
        value = 0;
        return true;
    }
    int64_t v;
    if (ParseSigned(t, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), v)) value = v;
    return true;
}

void CXmlArchive::WriteUInt64(const TString& name, uint64_t value) {
    // Goes out as signed, so the largest value is written as -1. ParseUnsigned negates modulo 2^64
    // and so brings it back.
    WriteDigits(name, std::to_string(static_cast<int64_t>(value)));
}
bool CXmlArchive::ReadUInt64(const TString& name, uint64_t& value) {
    TString t;
    if (!ReadText(name, t)) return false;
    if (t.IsEmpty()) {
        value = 0;
        return true;
    }
    uint64_t v;
    if (ParseUnsigned(t, std::numeric_limits<uint64_t>::max(), v)) value = v;
    return true;
}

void CXmlArchive::WriteUnsigned(const TString& name, uint32_t value) {
    // Widened first, so 4294967295 is written as such and not as -1; reading accepts either form.
    WriteDigits(name, std::to_string(static_cast<int64_t>(value)));
}
bool CXmlArchive::ReadUnsigned(const TString& name, uint32_t& value) {
    TString t;
    if (!ReadText(name, t)) return false;
    if (t.IsEmpty()) {
        value = 0;
        return true;
    }
    uint64_t v;
    if (ParseUnsigned(t, std::numeric_limits<uint32_t>::max(), v)) value = static_cast<uint32_t>(v);
    return true;
}

void CXmlArchive::Serialize(const TString& name, TString& value) {
    if (m_storing) WriteString(name, value);
    else ReadString(name, value);
}
void CXmlArchive::Serialize(const TString& name, int32_t& value) {
    if (m_storing) WriteInt(name, value);
    else ReadInt(name, value);
}
void CXmlArchive::Serialize(const TString& name, bool& value) {
    if (m_storing) WriteBool(name, value);
    else ReadBool(name, value);
}
void CXmlArchive::Serialize(const TString& name, int64_t& value) {
    if (m_storing) WriteInt64(name, value);
    else ReadInt64(name, value);
}
void CXmlArchive::Serialize(const TString& name, uint64_t& value) {
    if (m_storing) WriteUInt64(name, value);
    else ReadUInt64(name, value);
}
void CXmlArchive::Serialize(const TString& name, uint32_t& value) {
    if (m_storing) WriteUnsigned(name, value);
    else ReadUnsigned(name, value);
}
void CXmlArchive::SerializeOptional(const TString& name, int32_t& value) {
    if (m_storing) {
        if (value != 0) WriteInt(name, value);
    } else {
        ReadInt(name, value);
    }
}
void CXmlArchive::SerializeOptional(const TString& name, TString& value) {
    if (m_storing) {
        if (!value.IsEmpty()) WriteString(name, value);
    } else {
        ReadString(name, value);
    }
}

void CXmlArchive::SerializeStringList(const TString& name, std::vector<TString>& list) {
    if (m_storing) {
        for (const auto& s : list) WriteString(name, s);
        return;
    }
    // Reads until the name has no further child. The cursor is then used up, so a second read of
    // the same name at this level finds nothing.
    list.clear();
    TString s;
    while (ReadString(name, s)) list.push_back(s);
}

void CXmlArchive::SerializeStringSet(const TString& name, std::set<TString>& set) {
    if (m_storing) {
        for (const auto& s : set) WriteString(name, s);
        return;
    }
    // Equal entries merge on reading, and writing follows the order of the set, not that of the
    // file read.
    set.clear();
    TString s;
    while (ReadString(name, s)) set.insert(s);
}

namespace config {

namespace {

// A threshold rather than a limit: a block is written once it has reached this size, so it may be
// longer by part of a record.
constexpr size_t kBlockBytes = 1u << 20;
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The library indents two blanks a level, up to thirty levels.
void AppendIndent(std::string& out, int level) { out.append(static_cast<size_t>(std::min(level, 30)) * 2, ' '); }

}  // namespace

// The library writes an element's children one per line, indented, unless
// one of them is text (an empty text counts: "<a></a>"); below such an
// element everything stands as it is. The text form escapes every "<" of a
// text, so each "<" starts a tag.
void AppendFormattedElement(const std::string& text, int level, std::string& out, std::vector<uint8_t>& mixed,
                            std::vector<size_t>& open) {
    // First pass: which elements hold text.
    mixed.clear();
    // mixed gets one entry per element in the order of the start tags, and open holds the indexes
    // of those not yet closed. An Item with a child A holding "x" and an empty child B gives 0, 1,
    // 0: Item is spread over lines, A stays on one line, and B gets its own line.
    open.clear();
    const size_t n = text.size();
    bool justOpened = false;
    for (size_t i = 0; i < n;) {
        if (text[i] != '<') {
            size_t next = text.find('<', i);
            if (next == std::string::npos) next = n;
            if (!open.empty()) mixed[open.back()] = 1;
            justOpened = false;
            i = next;
            continue;
        }
        size_t close = text.find('>', i);
        if (close == std::string::npos) close = n - 1;
        if (text[i + 1] == '/') {
            // An end tag right after its start tag is the written form of an empty text.
            if (justOpened && !open.empty()) mixed[open.back()] = 1;
            if (!open.empty()) open.pop_back();
            justOpened = false;
        } else if (text[close - 1] == '/') {
            mixed.push_back(0);
            justOpened = false;
        } else {
            open.push_back(mixed.size());
            mixed.push_back(0);
            justOpened = true;
        }
        i = close + 1;
    }
    // Second pass: the lines.
    size_t element = 0;
    int raw = 0;  // depth inside an element written as it stands
    for (size_t i = 0; i < n;) {
        if (text[i] != '<') {
            size_t next = text.find('<', i);
            if (next == std::string::npos) next = n;
            out.append(text, i, next - i);
            i = next;
            continue;
        }
        size_t close = text.find('>', i);
        if (close == std::string::npos) close = n - 1;
        const size_t length = close + 1 - i;
        if (text[i + 1] == '/') {
            if (raw > 0) {
                out.append(text, i, length);
                // The end tag of the outermost element kept as it stands has been written, so its
                // line ends here.
                if (--raw == 0) out.push_back('\n');
            } else {
                // Lowered before indenting, so the end tag lines up with its start tag.
                --level;
                AppendIndent(out, level);
                out.append(text, i, length);
                out.push_back('\n');
            }
        } else if (text[close - 1] == '/') {
            if (raw > 0) {
                out.append(text, i, length);
            } else {
                AppendIndent(out, level);
                out.append(text, i, length);
                out.push_back('\n');
            }
            // Counted inside unindented elements as well; otherwise mixed would be read out of
            // step with the first pass.
            ++element;
        } else {
            if (raw > 0) {
                out.append(text, i, length);
                ++raw;
            } else if (mixed[element]) {
                AppendIndent(out, level);
                out.append(text, i, length);
                raw = 1;
            } else {
                AppendIndent(out, level);
                out.append(text, i, length);
                out.push_back('\n');
                ++level;
            }
            ++element;
        }
        i = close + 1;
    }
}

CItemsFileWriter::CItemsFileWriter(const plib::SaveWriter& write) : m_write(write) {
    // A quarter more than the threshold, so that the record that crosses it usually fits without
    // moving the block.
    m_block.reserve(kBlockBytes + (kBlockBytes >> 2));
    m_block += kDeclaration;
}

CItemsFileWriter::CItemsFileWriter(const plib::SaveWriter& write, const plib::SaveCopier& copy)
    : CItemsFileWriter(write) {
    // Only the address is kept, so the copier has to outlive this writer.
    m_copy = &copy;
}

CItemsFileWriter::~CItemsFileWriter() = default;

CXmlArchive& CItemsFileWriter::BeginItem() {
    // The opening tag waits for the first record, which leaves Finish free to write a single empty
    // element when there is none.
    if (m_count++ == 0) m_block += "<Items>\n";
    m_item.clear();
    // The archive writes into m_item, and the reference returned is good only until EndItem
    // destroys it.
    m_archive = std::make_unique<CXmlArchive>(m_item);
    static const TString& item = *new TString("Item");  // kept to the end of the process
    m_archive->EnterElement(item);
    return *m_archive;
}

void CItemsFileWriter::EndItem() {
    m_archive->LeaveElement();
    m_archive.reset();
    // Level 1, as a record stands directly below the Items element.
    AppendFormattedElement(m_item, 1, m_block, m_mixed, m_open);
    if (m_block.size() >= kBlockBytes) Flush();
}

bool CItemsFileWriter::CopyItems(int fd, uint64_t offset, uint64_t length) {
    // A whole run counts as one here; m_count matters only for being zero or not. The bytes are
    // taken as they are, so they must already be complete records in their indented form.
    if (m_count++ == 0) m_block += "<Items>\n";
    if (m_copy) {
        // What waits in the block belongs before the copied bytes, so it has to go out first.
        Flush();
        if (m_failed || !(*m_copy)(fd, offset, length)) return false;
        // These bytes bypass the block, so Flush does not count them.
        m_flushed += length;
        return true;
    }
    while (length > 0) {
        // In blocks: a run of many records never stands in memory at once.
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, kBlockBytes));
        const size_t at = m_block.size();
        m_block.resize(at + chunk);
        size_t done = 0;
        while (done < chunk) {
            // pread may deliver less than asked for, hence the loop, and it leaves the
            // descriptor's own position alone.
            const ssize_t n = ::pread(fd, m_block.data() + at + done, chunk - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ended before the run did. The unfinished chunk is taken back,
            // but earlier ones stay in the output. Finish does not report this, so the caller has
            // to heed the result.
            if (n <= 0) {
                m_block.resize(at);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        offset += chunk;
        length -= chunk;
        if (m_block.size() >= kBlockBytes) Flush();
    }
    return true;
}

void CItemsFileWriter::Flush() {
    // After one failed write nothing more is handed over, which keeps a later block from landing
    // behind a gap.
    if (!m_failed && !m_block.empty() && !m_write(m_block.data(), m_block.size())) m_failed = true;
    // Grows even after a failure, so it gives the length of the output produced, not proof that it
    // was written.
    m_flushed += m_block.size();
    m_block.clear();
}

bool CItemsFileWriter::Finish() {
    // Closes the list and must come last, once. Its result covers the earlier flushes too, whose
    // failures are not reported when they happen.
    m_block += m_count == 0 ? "<Items/>\n" : "</Items>\n";
    Flush();
    return !m_failed;
}

}  // namespace config
