#pragma once
// XML documents over libxml2 (and libxslt for transforms).
//
// Node paths keep the system's own convention: a numeric predicate counts
// from 0, so "Item[0]" is the first Item child and "./*[2]" the third child
// element. Documents never load DTDs, expand entities or touch the network.
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/core/TString.h"

namespace plib {

namespace xmldetail {
struct Dom;
}

// Raised where the DOM refuses an operation (an invalid element or attribute
// name, an operation on a document that has no DOM).
class CXmlException : public std::runtime_error {
public:
    CXmlException(uint32_t code, const std::string& what) : std::runtime_error(what), m_code(code) {}
    uint32_t GetCode() const { return m_code; }

private:
    uint32_t m_code;
};

// How the last load of a document ended.
enum class XmlLoadResult {
    None,     // nothing loaded (empty source, or built in memory)
    Parsed,   // loaded without error
    Missing,  // the file does not exist: an empty document
    Empty,    // the file holds no bytes (or only blanks): an empty document
    Corrupt,  // the file exists but cannot be read or parsed; logged, and no save replaces it
    BadText,  // XML text that does not parse
};

class CXmlDocument;

class CXmlNode {
public:
    CXmlNode() = default;
    CXmlNode(const CXmlNode&) = default;
    CXmlNode& operator=(const CXmlNode&) = default;
    ~CXmlNode() = default;

    bool IsValid() const { return m_dom && m_node; }

    CXmlNode GetParent() const;
    CXmlNode GetPreviousSibling() const;
    CXmlNode GetNextSibling() const;

    CXmlNode SelectSingleNode(const TString& xpath) const;
    std::vector<CXmlNode> SelectNodes(const TString& xpath) const;
    std::vector<CXmlNode> GetChildren() const;
    CXmlNode GetChildByName(const TString& name, int32_t index = 0) const;

    TString GetName() const;
    TString GetText() const;
    TString GetXml() const;
    void SetText(const TString& text);

    // path: a name, "." (this node), "../" prefixes (climb to the parent),
    // or "@name" (an attribute, when a text is given).
    CXmlNode AddChild(const TString& path) const;
    CXmlNode AddChild(const TString& path, const TString& text) const;
    CXmlNode AppendChild(const CXmlNode& node) const;
    CXmlNode SetAttribute(const TString& name, const TString& value) const;
    bool ReplaceWithFile(const TString& path);
    // Takes the node out of its parent; the handle stays usable.
    bool RemoveFromParent();

    // The document this node belongs to (shares the DOM).
    CXmlDocument GetDocument() const;

    bool operator==(const CXmlNode& other) const { return m_node == other.m_node; }
    bool operator!=(const CXmlNode& other) const { return m_node != other.m_node; }

    // libxml2 node; for the few callers that need the library directly.
    void* GetNativeNode() const { return m_node; }

private:
    friend class CXmlDocument;
    friend struct xmldetail::Dom;
    CXmlNode(std::shared_ptr<xmldetail::Dom> dom, void* node) : m_dom(std::move(dom)), m_node(node) {}
    CXmlNode AddChildImpl(const TString& path, const TString* text) const;
    CXmlNode SetAttributeNode(const TString& name, const TString& value) const;

    std::shared_ptr<xmldetail::Dom> m_dom;
    void* m_node = nullptr;
};

using CXmlNodeList = std::vector<CXmlNode>;

class CXmlDocument {
public:
    // Empty document.
    CXmlDocument();
    // source: empty (empty document), a file path (a text without '<'), or XML text.
    explicit CXmlDocument(const TString& source);
    // A second wrapper of the same DOM.
    CXmlDocument(const CXmlDocument& other);
    CXmlDocument& operator=(const CXmlDocument& other);
    virtual ~CXmlDocument();

    bool LoadFile(const TString& path);
    bool LoadXml(const TString& text);
    TString GetParseErrorText() const;
    XmlLoadResult GetLoadResult() const;
    // The file existed but could not be parsed (see XmlLoadResult::Corrupt).
    bool IsCorrupt() const { return GetLoadResult() == XmlLoadResult::Corrupt; }

    CXmlNode GetRoot() const;
    CXmlNode GetDocumentNode() const;
    CXmlNode SelectSingleNode(const TString& xpath) const;
    std::vector<CXmlNode> SelectNodes(const TString& xpath) const;
    CXmlNode AddChild(const TString& name) const;
    CXmlNode AddChild(const TString& name, const TString& text) const;
    TString GetXml() const;

    // Whether Save reads the file it replaces first.
    enum class SaveCheck {
        RefuseCorrupt,  // a file that exists but does not parse is kept
        None,           // for callers that know the file from their own reading
    };
    // Atomic: a temporary file in the same folder is written, synced and
    // renamed over the target. Refuses to replace a file that exists but does
    // not parse, unless told not to look. Sets the thread's last error on failure.
    bool Save(const TString& path, SaveCheck check = SaveCheck::RefuseCorrupt) const;

    TString Transform(const CXmlNode& styleSheet) const;
    CXmlDocument TransformToDocument(const CXmlNode& styleSheet) const;

    // libxml2 document (xmlDocPtr); null for an empty document.
    void* GetNativeDocument() const;

private:
    friend class CXmlNode;
    explicit CXmlDocument(std::shared_ptr<xmldetail::Dom> dom) : m_dom(std::move(dom)) {}
    std::shared_ptr<xmldetail::Dom> m_dom;
};

// A file replaced as CXmlDocument::Save replaces it (a temporary file beside
// it, synced and renamed over it), its bytes handed by produce to the writer
// in blocks; the writer gives false once a write failed, and produce gives
// false to give up (the old file stays). produce runs again when the target
// was busy. Sets the thread's last error on failure.
using SaveWriter = std::function<bool(const char* data, size_t size)>;
using SaveProducer = std::function<bool(const SaveWriter& write)>;
bool SaveFileAtomically(const TString& path, const SaveProducer& produce);
// The same, where produce may also copy a range of another open file into
// the new one, after what it wrote: false when those bytes could not be
// read whole (the file ended early) or written.
using SaveCopier = std::function<bool(int fd, uint64_t offset, uint64_t length)>;
using SaveCopyingProducer = std::function<bool(const SaveWriter& write, const SaveCopier& copy)>;
bool SaveFileAtomicallyWithCopies(const TString& path, const SaveCopyingProducer& produce);

// Appends length bytes of from, read at offset, to `to` at its file
// position: in the kernel (copy_file_range) where the two files allow it,
// else read and written through a buffer. False when from ended before
// them (errno 0) or a read or write failed (errno set).
bool AppendFileRange(int from, uint64_t offset, uint64_t length, int to, bool inKernel = true);

// Bounds of a document's shape, checked on its bytes before libxml2 builds
// anything: libxml2's duplicate-attribute check takes time quadratic in an
// element's attributes, and a tree costs far more memory than its text.
struct XmlBounds {
    size_t MaxElements = SIZE_MAX;
    size_t MaxAttributes = SIZE_MAX;  // in the whole document
    size_t MaxAttributesPerElement = SIZE_MAX;
    size_t MaxDepth = SIZE_MAX;
};
// What every document read here keeps to: no element has more attributes
// than this, and none is nested deeper than libxml2's own limit.
inline constexpr size_t kXmlMaxAttributesPerElement = 1000;
inline constexpr size_t kXmlMaxDepth = 256;

// Follows a document's bytes (UTF-8 or another ASCII-compatible encoding) in
// pieces, counting elements, attributes and nesting on the way. A DOCTYPE is
// refused: none of the system's documents has one, and its entities are what
// grow a small text into a huge one. Text in UTF-16 or UTF-32 is not followed
// here (the parser refuses its DOCTYPE itself).
class CXmlShapeCheck {
public:
    explicit CXmlShapeCheck(const XmlBounds& bounds) : m_bounds(bounds) {}
    // False once the bytes so far break a bound or hold a DOCTYPE.
    bool Feed(const char* data, size_t size);
    // Why Feed returned false; empty while it has not.
    const std::string& GetReason() const { return m_reason; }

private:
    enum class State { Start, Text, Open, Bang, Comment, CData, Declaration, Instruction, EndTag, Tag, Quoted };
    bool Refuse(std::string reason);
    bool OpenElement();

    XmlBounds m_bounds;
    State m_state = State::Start;
    std::string m_bang;       // the characters after "<!", until they tell what follows
    char m_quote = 0;         // the quote of the attribute value being read
    char m_last[2] = {0, 0};  // the two characters before, for the ends of comments and sections
    bool m_slash = false;     // the start tag's last character was "/"
    bool m_off = false;       // a text this check does not follow
    size_t m_elements = 0;
    size_t m_attributes = 0;
    size_t m_elementAttributes = 0;
    size_t m_depth = 0;
    std::string m_reason;
};

// Empty when the whole text keeps to the bounds; else why not.
std::string CheckXmlShape(const char* data, size_t size, const XmlBounds& bounds);

// Translates a node path with 0-based numeric predicates into XPath 1.0
// (exposed for tests).
std::string XmlPathToXPath(const std::string& path);

// Removes from folder (not below it) the temporary files that a save ended
// by a crash left: regular files named "." + name + "." + 12 lower-case hex
// digits + ".tmp", as Save makes them beside the file it replaces. Only for
// a folder whose saves have not started yet. Answers the names removed.
std::vector<std::string> RemoveStaleSaveFiles(const TString& folder);

// Whether a file exists and holds something that does not parse as XML
// (what Save refuses to replace).
bool IsCorruptXmlFile(const TString& path);

// Reads a file one child element of its root at a time, each built on its
// own and handed to each (a libxml2 node, valid during the call), so that a
// large file never stands in memory as a whole tree. The result is the one
// LoadFile would give; after Corrupt the elements handed over are to be dropped.
XmlLoadResult ReadChildElements(const TString& path, const std::function<void(void* node)>& each);

}  // namespace plib
