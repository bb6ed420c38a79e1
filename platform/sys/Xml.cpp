/*
 * Wraps libxml2 and libxslt behind document and node handles, and saves files by writing a
 * temporary one and renaming it over the target. Each handle shares ownership of a Dom, which
 * keeps replaced documents and removed nodes until the last handle goes. In-memory parsing goes
 * through ParseMemory, which checks the text's shape before libxml2 builds a tree;
 * ReadChildElements streams a file instead and applies the same check block by block. Text crosses
 * the border as UTF-16 outside and UTF-8 inside, through ToXmlUtf8 and the FromUtf8 conversions.
 * Both libraries need PrepareThread to have run on the calling thread first.
 */
#include "platform/sys/Xml.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/documents.h>
#include <libxslt/xsltutils.h>
#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/Utf8.h"
#include "platform/sys/SysInternal.h"

namespace plib {

namespace {

// No DTD loading, no entity substitution, no network; blank-only text
// between elements is dropped, as the system's files were always read.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;

// The first two are HRESULT values carried by CXmlException; Save reports the low 16 bits of
// kEPointer, 0x4003, as the last error. The third is the Windows error number for a file in use.
constexpr uint32_t kEFail = 0x80004005u;
constexpr uint32_t kEPointer = 0x80004003u;
constexpr uint32_t kSharingViolation = 32;

// Without handlers of their own, the libraries print their messages to stderr.
void SilentError(void*, const char*, ...) {}
void SilentStructuredError(void*, xmlErrorPtr) {}

// libxml2 keeps its error handlers per thread.
void PrepareThread() {
    // The parser library is initialised once per process, while the handlers are set again on each
    // thread that comes through here. The thread_local flag makes repeated calls cheap.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    thread_local bool done = false;
    if (!done) {
        xmlSetGenericErrorFunc(nullptr, SilentError);
        xmlSetStructuredErrorFunc(nullptr, SilentStructuredError);
        xsltSetGenericErrorFunc(nullptr, SilentError);
        done = true;
    }
}

// The character ranges that XML 1.0 allows; surrogates, 0xFFFE, 0xFFFF and most control characters
// fall outside.
bool IsXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// UTF-16 to UTF-8 for the DOM. Characters XML 1.0 cannot carry become a blank
// (a saved file must always load again); broken surrogates become U+FFFD.
std::string ToXmlUtf8(const TString& text) {
    const std::u16string& s = text.ToU16();
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // A zero character ends the text, since libxml2 strings are zero-terminated.
        if (c == 0) break;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The index then steps over the second half.
                c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
                ++i;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (!IsXmlChar(c)) c = ' ';
        plib::AppendUtf8(out, c);
    }
    return out;
}

TString FromXml(const xmlChar* s, size_t len) {
    if (!s) return TString();
    return TString::FromUtf8(std::string_view(reinterpret_cast<const char*>(s), len));
}
TString FromXml(const xmlChar* s) { return s ? FromXml(s, strlen(reinterpret_cast<const char*>(s))) : TString(); }

// Borrows the buffer of s, so the pointer is good only while s lives unchanged. A temporary
// argument lasts until the end of the full expression, which is enough for a call such as
// xmlSetProp.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

struct XmlCharFree {
    void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlString = std::unique_ptr<xmlChar, XmlCharFree>;

// Success is a non-null doc, which the caller then owns and must free or hand to a Dom. Otherwise
// errorCode and reason say what went wrong.
struct ParsedDoc {
    xmlDocPtr doc = nullptr;
    int errorCode = 0;
    std::string reason;
};

// What every document read here keeps to (see XmlBounds).
XmlBounds ReadBounds() {
    XmlBounds bounds;
    bounds.MaxAttributesPerElement = kXmlMaxAttributesPerElement;
    bounds.MaxDepth = kXmlMaxDepth;
    return bounds;
}

constexpr const char* kDoctypeRefused = "the document holds a DOCTYPE, which is not accepted";

// The parser stops at a DOCTYPE, whatever the text's encoding, before it
// reads a declaration of the internal subset.
void RefuseInternalSubset(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    // ParseMemory puts the address of a local flag in _private. The flag is needed because
    // stopping the parser does not by itself tell the caller that a DOCTYPE was the cause.
    auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
    *static_cast<bool*>(ctxt->_private) = true;
    xmlStopParser(ctxt);
}

// Accepts a text only when the shape check, the parser and the DOCTYPE hook all have nothing to
// object to. The url serves as the document's name; a null encoding leaves the detection to
// libxml2.
ParsedDoc ParseMemory(const char* data, size_t size, const char* url, const char* encoding) {
    PrepareThread();
    ParsedDoc r;
    // Checked before libxml2 sees the text, so the limits on depth and attributes apply before a
    // tree is built.
    std::string shape = CheckXmlShape(data, size, ReadBounds());
    if (!shape.empty()) {
        r.errorCode = XML_ERR_INTERNAL_ERROR;
        r.reason = shape;
        return r;
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
        r.errorCode = XML_ERR_NO_MEMORY;
        r.reason = "out of memory";
        return r;
    }
    bool doctype = false;
    ctxt->_private = &doctype;
    // Replaces the handler on this one context, so other users of libxml2 in the process are not
    // affected.
    ctxt->sax->internalSubset = RefuseInternalSubset;
    r.doc = xmlCtxtReadMemory(ctxt, data, static_cast<int>(size), url, encoding, kParseOptions);
    const xmlError& e = ctxt->lastError;
    // A tree alone is not enough: libxml2 can return one and still have recorded an error, and
    // such a document is refused.
    if (!r.doc || !ctxt->wellFormed || e.code != 0 || doctype) {
        r.errorCode = doctype ? XML_ERR_INTERNAL_ERROR : e.code != 0 ? e.code : XML_ERR_DOCUMENT_EMPTY;
        // e points into the context, so the message is copied before xmlFreeParserCtxt below. The
        // DOCTYPE reason comes first because it says more than the parser's own message about
        // having been stopped.
        r.reason = doctype ? kDoctypeRefused : e.message ? e.message : "the document is not well-formed";
        while (!r.reason.empty() && (r.reason.back() == '\n' || r.reason.back() == '\r')) r.reason.pop_back();
        // Freeing the context does not free the tree it produced.
        if (r.doc) xmlFreeDoc(r.doc);
        r.doc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    return r;
}

enum class FileRead { Ok, Missing, Failed };

// err is set whenever the result is not Ok. A missing file and a missing folder on the way to it
// both count as Missing, other failures to open as Failed.
FileRead ReadWholeFile(const std::string& path, std::string& out, int& err) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return (err == ENOENT || err == ENOTDIR) ? FileRead::Missing : FileRead::Failed;
    }
    struct stat st {};
    // Opening a directory read-only succeeds on Linux, so it is caught here instead of at the
    // first read.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        err = EISDIR;
        return FileRead::Failed;
    }
    // The size only serves to reserve space; the loop reads up to end of file, so a file that
    // grows meanwhile is still read to its end.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            return FileRead::Failed;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return FileRead::Ok;
}

bool OnlyBlanks(const std::string& s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

// xmlValidateName returns 0 for a valid name; its second argument 0 forbids blanks around the
// name.
bool IsValidName(const std::string& name) { return !name.empty() && xmlValidateName(X(name), 0) == 0; }

void ThrowIfBadName(const std::string& name) {
    if (!IsValidName(name)) throw CXmlException(kEFail, "invalid XML name '" + name + "'");
}

}  // namespace

namespace xmldetail {

// One DOM shared by every document wrapper and node handle made from it.
// Nodes taken out of the tree and documents replaced by a load are kept until
// the DOM goes, so no handle ever points at freed memory.
struct Dom {
    xmlDocPtr doc = nullptr;
    // Documents replaced by a later load. Handles made before the load still point into them.
    std::vector<xmlDocPtr> retiredDocs;
    // Nodes cut out of their tree, owned by this list. A node put back into a tree must leave the
    // list, as AppendChild sees to, or it would be freed twice.
    std::vector<xmlNodePtr> detached;
    XmlLoadResult loadResult = XmlLoadResult::None;
    int errorCode = 0;
    std::string errorReason;

    Dom() { PrepareThread(); }
    ~Dom() {
        // Detached nodes go first: xmlFreeNode looks into the node's document for its string
        // dictionary, so the documents must still exist.
        for (xmlNodePtr n : detached) xmlFreeNode(n);
        if (doc) xmlFreeDoc(doc);
        for (xmlDocPtr d : retiredDocs) xmlFreeDoc(d);
    }
    Dom(const Dom&) = delete;
    Dom& operator=(const Dom&) = delete;

    // Takes ownership of d. A null d leaves the Dom without a document, which is how a load
    // begins.
    void Replace(xmlDocPtr d) {
        if (doc) retiredDocs.push_back(doc);
        doc = d;
    }
    // An empty Dom gets its document on the first AddChild; until then GetXml is empty and the
    // selections find nothing.
    xmlDocPtr Ensure() {
        if (!doc) {
            doc = xmlNewDoc(BAD_CAST "1.0");
            if (!doc) throw CXmlException(kEPointer, "cannot create an XML document");
        }
        return doc;
    }
    void Detach(xmlNodePtr n) {
        xmlUnlinkNode(n);
        detached.push_back(n);
    }
    void SetParseError(int code, std::string reason) {
        errorCode = code;
        errorReason = std::move(reason);
    }
};

}  // namespace xmldetail

using xmldetail::Dom;

namespace {

// A document pointer may pass through here as well, since libxml2 documents and nodes begin with
// the same fields. Check type before using fields that elements alone have.
xmlNodePtr N(void* p) { return static_cast<xmlNodePtr>(p); }

// Text of a node: the concatenated text and CDATA of its descendants.
// Entity references are not expanded.
void CollectText(xmlNodePtr n, std::string& out) {
    // Goes depth first, so <a>x<b>y</b>z</a> gives "xyz". Comments and processing instructions add
    // nothing.
    for (xmlNodePtr c = n->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            if (c->content) out += reinterpret_cast<const char*>(c->content);
        } else if (c->type == XML_ELEMENT_NODE) {
            CollectText(c, out);
        }
    }
}

std::string DumpNode(xmlDocPtr doc, xmlNodePtr n) {
    xmlBufferPtr buf = xmlBufferCreate();
    if (!buf) return std::string();
    // Level 0 and format 0 give the markup without added indentation.
    xmlNodeDump(buf, doc, n, 0, 0);
    std::string out(reinterpret_cast<const char*>(xmlBufferContent(buf)), static_cast<size_t>(xmlBufferLength(buf)));
    xmlBufferFree(buf);
    return out;
}

std::string DumpDocument(xmlDocPtr doc) {
    std::string out;
    if (!doc) return out;
    // Writes the top-level nodes one after another, each followed by CR LF. The XML declaration is
    // not a node and so does not appear.
    for (xmlNodePtr c = doc->children; c; c = c->next) {
        if (c->type == XML_DTD_NODE) continue;
        out += DumpNode(doc, c);
        out += "\r\n";
    }
    return out;
}

// Returns pointers borrowed from the document. An expression that fails to compile, or yields a
// number or string such as count(*), gives an empty list.
std::vector<xmlNodePtr> EvalXPath(xmlDocPtr doc, xmlNodePtr context, const TString& path) {
    std::vector<xmlNodePtr> result;
    if (!doc || !context) return result;
    PrepareThread();
    // Callers write positions counted from zero; the translation to XPath's counting from one
    // happens here, for documents and nodes alike.
    std::string expr = XmlPathToXPath(ToXmlUtf8(path));
    if (expr.empty()) return result;
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    if (!ctx) return result;
    ctx->node = context;
    xmlXPathObjectPtr obj = xmlXPathEvalExpression(X(expr), ctx);
    if (obj && obj->type == XPATH_NODESET && obj->nodesetval) {
        for (int i = 0; i < obj->nodesetval->nodeNr; ++i) {
            xmlNodePtr n = obj->nodesetval->nodeTab[i];
            // XPath results hold copies of namespace nodes that are freed with the result object,
            // so a handle to one would dangle.
            if (n && n->type != XML_NAMESPACE_DECL) result.push_back(n);
        }
    }
    if (obj) xmlXPathFreeObject(obj);
    xmlXPathFreeContext(ctx);
    return result;
}

xmlNodePtr RootOf(xmlDocPtr doc) { return doc ? xmlDocGetRootElement(doc) : nullptr; }

// Removes the children of a node; they stay alive for handles that still see them.
void ClearChildren(Dom& dom, xmlNodePtr n) {
    while (n->children) dom.Detach(n->children);
}

void SetNodeText(Dom& dom, xmlNodePtr n, const std::string& text) {
    switch (n->type) {
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE: {
            ClearChildren(dom, n);
            // An element with empty text is left without children, while an attribute still gets
            // an empty text node.
            if (!text.empty() || n->type == XML_ATTRIBUTE_NODE) {
                // xmlNewDocText takes the text literally, so "a & b" is stored as it stands and
                // escaped when written out, with no entity parsing.
                xmlNodePtr t = xmlNewDocText(n->doc, X(text));
                if (t) xmlAddChild(n, t);
            }
            break;
        }
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            // These nodes hold their text directly and have no children to replace.
            xmlNodeSetContentLen(n, X(text), static_cast<int>(text.size()));
            break;
        default:
            break;
    }
}


// The library's own loader for style-sheet includes and document(): same
// safe options as every other parse.
xmlDocPtr SafeLoader(const xmlChar* uri, xmlDictPtr, int, void*, xsltLoadType) {
    if (!uri) return nullptr;
    std::string path = reinterpret_cast<const char*>(uri);
    if (path.rfind("file://", 0) == 0) path = path.substr(7);
    if (path.find("://") != std::string::npos) return nullptr;
    std::string bytes;
    int err = 0;
    if (ReadWholeFile(path, bytes, err) != FileRead::Ok) return nullptr;
    return ParseMemory(bytes.data(), bytes.size(), path.c_str(), nullptr).doc;
}

xsltSecurityPrefsPtr SecurityPrefs() {
    // Runs once per process, and also registers SafeLoader for all of libxslt. Reading files is
    // not forbidden, because includes and document() need it. The result is null when memory runs
    // out, which RunTransform allows for.
    static xsltSecurityPrefsPtr prefs = [] {
        xsltSetLoaderFunc(SafeLoader);
        xsltSecurityPrefsPtr p = xsltNewSecurityPrefs();
        if (p) {
            xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
            xsltSetSecurityPrefs(p, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
            xsltSetSecurityPrefs(p, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
            xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
        }
        return p;
    }();
    return prefs;
}

// Owns both pointers and frees them on every way out. Whoever takes one over must null the field,
// as TransformToDocument does with result. The style is kept with the result because saving the
// result reads the sheet's output settings.
struct TransformOutput {
    xmlDocPtr result = nullptr;
    xsltStylesheetPtr style = nullptr;
    ~TransformOutput() {
        if (result) xmlFreeDoc(result);
        if (style) xsltFreeStylesheet(style);
    }
};

bool RunTransform(xmlDocPtr source, xmlNodePtr sheetNode, TransformOutput& out) {
    if (!source || !sheetNode) return false;
    PrepareThread();
    static std::mutex initLock;
    xsltSecurityPrefsPtr prefs;
    {
        std::lock_guard<std::mutex> g(initLock);
        prefs = SecurityPrefs();
    }
    // The sheet may be given as a document handle or as an element inside some larger document.
    xmlNodePtr top = sheetNode->type == XML_DOCUMENT_NODE ? xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(sheetNode))
                                                          : sheetNode;
    if (!top || top->type != XML_ELEMENT_NODE) return false;
    xmlDocPtr sheetDoc = xmlNewDoc(BAD_CAST "1.0");
    if (!sheetDoc) return false;
    // libxslt takes over the sheet's document and alters it while compiling, so it gets a copy and
    // the caller's tree stays as it was.
    xmlNodePtr copy = xmlDocCopyNode(top, sheetDoc, 1);
    if (!copy) {
        xmlFreeDoc(sheetDoc);
        return false;
    }
    xmlDocSetRootElement(sheetDoc, copy);
    out.style = xsltParseStylesheetDoc(sheetDoc);  // takes the document
    if (!out.style) {
        // On failure libxslt leaves the document with the caller, hence the free here; on success
        // it belongs to out.style.
        xmlFreeDoc(sheetDoc);
        return false;
    }
    xsltTransformContextPtr ctxt = xsltNewTransformContext(out.style, source);
    if (!ctxt) return false;
    if (prefs) xsltSetCtxtSecurityPrefs(prefs, ctxt);
    out.result = xsltApplyStylesheetUser(out.style, source, nullptr, nullptr, nullptr, ctxt);
    // A result can exist although the sheet ended in an error or stopped itself, so the state is
    // tested too. The context must still be alive for that.
    bool ok = out.result && ctxt->state == XSLT_STATE_OK;
    xsltFreeTransformContext(ctxt);
    return ok;
}

// "a.xml" gives ".", "/a.xml" gives "/" and "/etc/a.xml" gives "/etc".
std::string DirectoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// write may take fewer bytes than offered, so the loop goes on with the rest. On failure errno
// still holds the cause for the caller.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The temporary name of a save: "." + base name + ".%012llx.tmp".
constexpr size_t kSaveSuffixDigits = 12;
bool IsSaveTemporaryName(const std::string& name) {
    // 1 + 12 + 4 = 17 characters, so the shortest name accepted has 19: a dot, one character of
    // base name and the tail. ".a.xml.0123456789ab.tmp" matches; upper-case digits do not, because
    // the save writes lower-case ones.
    const size_t tail = 1 + kSaveSuffixDigits + 4;  // ".<hex>.tmp"
    if (name.size() < 2 + tail || name[0] != '.') return false;
    const size_t at = name.size() - tail;
    if (name[at] != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
    for (size_t i = at + 1; i < at + 1 + kSaveSuffixDigits; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
}

// One attempt: returns 0 or an errno value. The bytes come from produce,
// in blocks handed to its writer or ranges of other files handed to its
// copier, so that no whole copy of them need stand in memory.
int AtomicWrite(const std::string& target, const SaveCopyingProducer& produce) {
    std::string dir = DirectoryOf(target);
    struct stat old {};
    bool hadOld = ::stat(target.c_str(), &old) == 0;
    if (hadOld && S_ISDIR(old.st_mode)) return EISDIR;

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        uint64_t r = 0;
        // When getrandom fails, the attempt number and the process id vary the name instead.
        if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r ^= static_cast<uint64_t>(attempt) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(getpid());
        char suffix[32];
        snprintf(suffix, sizeof suffix, ".%012llx.tmp", static_cast<unsigned long long>(r & 0xFFFFFFFFFFFFull));
        // The temporary file stands in the target's own folder, because rename is atomic only
        // within one file system.
        tmp = dir + "/." + BaseNameOf(target) + suffix;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // O_EXCL makes an existing name fail with EEXIST, which is the one error worth another
        // name; after 100 such tries the save gives up.
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    int err = 0;
    // The new file takes over the old one's permission bits. Without an old file it keeps 0666
    // less the process's umask.
    if (hadOld) (void)fchmod(fd, old.st_mode & 07777);
    const SaveWriter write = [&](const char* data, size_t size) {
        // The first error sticks: later blocks are refused, and the cause reported is the original
        // one.
        if (err) return false;
        if (!WriteAll(fd, data, size)) err = errno ? errno : EIO;
        return err == 0;
    };
    const SaveCopier copy = [&](int from, uint64_t offset, uint64_t length) {
        if (err) return false;
        // Cleared first, because AppendFileRange tells a source that ended early from a real
        // failure by leaving errno at 0.
        errno = 0;
        if (AppendFileRange(from, offset, length, fd)) return true;
        // A source that ended early is the producer's to handle; a failed
        // write ends the attempt.
        if (errno != 0) err = errno;
        return false;
    };
    const bool produced = produce(write, copy);
    // A producer that gives up of its own accord ends as ECANCELED, and the target is left as it
    // was.
    if (!produced && !err) err = ECANCELED;
    // The data must reach the disk before the rename does; otherwise a crash could leave the
    // target's name on an incomplete file.
    if (!err && fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return err;
    }
    // Syncing the folder makes the rename itself durable. This is best effort: the new file is
    // already in place, so a failure here does not fail the save.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

}  // namespace

// ---- path translation ------------------------------------------------------

// ---- shape -------------------------------------------------------------------

bool CXmlShapeCheck::Refuse(std::string reason) {
    // Keeps the first reason and returns false, so that a caller can refuse and return in one
    // statement.
    if (m_reason.empty()) m_reason = std::move(reason);
    return false;
}

bool CXmlShapeCheck::OpenElement() {
    // Counted before the test, so exactly MaxElements elements pass and the next one is refused.
    if (++m_elements > m_bounds.MaxElements)
        return Refuse("the document has more than " + std::to_string(m_bounds.MaxElements) + " elements");
    m_elementAttributes = 0;
    m_slash = false;
    return true;
}

// A byte-driven state machine that keeps its state in members, so a tag, quote or comment may be
// split between two calls. It returns false once a limit is passed, and for each later call as
// well. It judges shape alone; whether the tags match is left to the parser.
bool CXmlShapeCheck::Feed(const char* data, size_t size) {
    if (!m_reason.empty()) return false;
    if (size == 0) return true;
    const char* p = data;
    const char* end = data + size;
    if (m_state == State::Start) {
        // UTF-16 and UTF-32 texts begin with a zero byte or a byte-order mark,
        // or have one as their second byte: their bytes are not followed.
        auto first = static_cast<unsigned char>(p[0]);
        m_off = first == 0 || first == 0xFE || first == 0xFF || (size > 1 && p[1] == 0);
        m_state = State::Text;
    }
    if (m_off) return true;
    while (p < end) {
        char c = *p;
        switch (m_state) {
        case State::Start:
        case State::Text: {
            // Only "<" matters in text, so the scan jumps straight to it.
            const void* lt = memchr(p, '<', static_cast<size_t>(end - p));
            if (!lt) return true;
            p = static_cast<const char*>(lt);
            m_state = State::Open;
            break;
        }
        case State::Open:
            if (c == '!') {
                m_bang.clear();
                m_state = State::Bang;
            } else if (c == '?') {
                // Forgets the bytes before it, so the "?" that opens an instruction cannot also
                // close it: "<?>" stays open.
                m_last[1] = 0;
                m_state = State::Instruction;
            } else if (c == '/') {
                m_state = State::EndTag;
            } else {
                if (!OpenElement()) return false;
                m_state = State::Tag;
                continue;  // the name's first character is the tag's
            }
            break;
        case State::Bang: {
            // Collects the characters after "<!" until they spell one of the three openings or can
            // no longer become one. "<!-" waits for more, while "<!E" drops to Declaration.
            m_bang.push_back(c);
            static const std::string kComment = "--", kCData = "[CDATA[", kDoctype = "DOCTYPE";
            if (m_bang == kComment) {
                // Cleared so that the opening's own dashes do not count towards the end: "<!-->"
                // is still an open comment.
                m_last[0] = m_last[1] = 0;
                m_state = State::Comment;
            } else if (m_bang == kCData) {
                m_last[0] = m_last[1] = 0;
                m_state = State::CData;
            } else if (m_bang == kDoctype) {
                return Refuse("the document holds a DOCTYPE, which is not accepted");
            } else if (kComment.compare(0, m_bang.size(), m_bang) != 0 && kCData.compare(0, m_bang.size(), m_bang) != 0 &&
                       kDoctype.compare(0, m_bang.size(), m_bang) != 0) {
                m_state = c == '>' ? State::Text : State::Declaration;
            }
            break;
        }
        case State::Comment:
        case State::CData: {
            char mark = m_state == State::Comment ? '-' : ']';
            // The two previous characters are remembered across calls, so "-->" or "]]>" is
            // recognised even when a block ends inside it.
            if (c == '>' && m_last[0] == mark && m_last[1] == mark) m_state = State::Text;
            m_last[0] = m_last[1];
            m_last[1] = c;
            break;
        }
        case State::Declaration:
            if (c == '>') m_state = State::Text;
            break;
        case State::Instruction:
            if (c == '>' && m_last[1] == '?') m_state = State::Text;
            m_last[1] = c;
            break;
        case State::EndTag:
            if (c == '>') {
                // A stray end tag must not take the depth below zero.
                if (m_depth > 0) --m_depth;
                m_state = State::Text;
            }
            break;
        case State::Tag:
            if (c == '"' || c == '\'') {
                // Inside quotes ">", "=" and "/" are plain text, so they are skipped until the
                // same quote character returns.
                m_quote = c;
                m_state = State::Quoted;
            } else if (c == '=') {
                // An "=" outside quotes stands for one attribute: <a b="1" c="2"> counts two.
                if (++m_elementAttributes > m_bounds.MaxAttributesPerElement)
                    return Refuse("an element has more than " + std::to_string(m_bounds.MaxAttributesPerElement) +
                                  " attributes");
                if (++m_attributes > m_bounds.MaxAttributes)
                    return Refuse("the document has more than " + std::to_string(m_bounds.MaxAttributes) + " attributes");
            } else if (c == '>') {
                // m_slash tells whether the character before ">" was "/": <a/> closes itself and
                // adds no depth, <a> adds one.
                if (!m_slash && ++m_depth > m_bounds.MaxDepth)
                    return Refuse("the document's elements are nested deeper than " + std::to_string(m_bounds.MaxDepth));
                m_state = State::Text;
            }
            m_slash = c == '/';
            break;
        case State::Quoted: {
            const void* q = memchr(p, m_quote, static_cast<size_t>(end - p));
            // The quote is not closed in this block; the state stays Quoted and the next call goes
            // on looking.
            if (!q) return true;
            p = static_cast<const char*>(q);
            m_slash = false;
            m_state = State::Tag;
            break;
        }
        }
        ++p;
    }
    return true;
}

// An empty result means that no limit was passed, not that the text is well-formed.
std::string CheckXmlShape(const char* data, size_t size, const XmlBounds& bounds) {
    CXmlShapeCheck check(bounds);
    check.Feed(data, size);
    return check.GetReason();
}

// Turns positions counted from zero into XPath's, counted from one: "item[0]/name" becomes
// "item[1]/name" and "[ 2 ]" becomes "[3]". Quoted text and other predicates, such as [@id='3'],
// are copied unchanged.
std::string XmlPathToXPath(const std::string& path) {
    std::string out;
    out.reserve(path.size() + 4);
    char quote = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (quote) {
            out.push_back(c);
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            out.push_back(c);
            continue;
        }
        if (c == '[') {
            size_t j = i + 1;
            while (j < path.size() && (path[j] == ' ' || path[j] == '\t')) ++j;
            size_t digitsStart = j;
            while (j < path.size() && path[j] >= '0' && path[j] <= '9') ++j;
            size_t digitsEnd = j;
            while (j < path.size() && (path[j] == ' ' || path[j] == '\t')) ++j;
            // At most nine digits are converted, which keeps the number within range; a longer one
            // is copied as it stands.
            if (digitsEnd > digitsStart && j < path.size() && path[j] == ']' && digitsEnd - digitsStart < 10) {
                unsigned long long n = std::stoull(path.substr(digitsStart, digitsEnd - digitsStart));
                out += "[" + std::to_string(n + 1) + "]";
                i = j;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

// Deletes regular files whose names fit the pattern of AtomicWrite's temporary files and returns
// the names deleted. There is no test of age, so it should run when no save into the folder is
// under way.
std::vector<std::string> RemoveStaleSaveFiles(const TString& folder) {
    std::vector<std::string> removed;
    std::string dir = folder.ToNarrow();
    if (dir.empty()) return removed;
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return removed;
    // From here on the stream owns dfd, which still serves for fstatat and unlinkat until closedir
    // closes it.
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return removed;
    }
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!IsSaveTemporaryName(name)) continue;
        struct stat st {};
        // Relative to the folder opened, never through a link.
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dfd, name.c_str(), 0) == 0) removed.push_back(name);
    }
    ::closedir(d);
    return removed;
}

// Tells whether something is there that a save would destroy without it having been understood. A
// missing or blank file is not corrupt, an unreadable one counts as corrupt, and a directory is
// left for the save itself to refuse.
bool IsCorruptXmlFile(const TString& path) {
    std::string bytes;
    int err = 0;
    FileRead r = ReadWholeFile(sysdetail::NativePath(path), bytes, err);
    if (r == FileRead::Missing) return false;
    if (r == FileRead::Failed) return err != EISDIR;
    if (OnlyBlanks(bytes)) return false;
    ParsedDoc p = ParseMemory(bytes.data(), bytes.size(), nullptr, nullptr);
    if (!p.doc) return true;
    xmlFreeDoc(p.doc);
    return false;
}

namespace {

void NoteReaderError(void* arg, xmlErrorPtr e) {
    auto* first = static_cast<std::string*>(arg);
    // Warnings are passed over and only the first error is kept, since later ones are often its
    // consequences.
    if (!e || e->level < XML_ERR_ERROR || !first->empty()) return;
    std::string message = e->message ? e->message : "the document is not well-formed";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    *first = "ErrNo(" + std::to_string(e->code) + "): " + message;
}

// The file fed to the reader in blocks, so that no copy of it stands in
// memory; notes whether it held nothing but blanks.
struct StreamSource {
    // Opened and closed by ReadChildElements; the reader only borrows it.
    int fd = -1;
    // The errno of a failed read. A refusal by shape leaves it at 0, which lets StreamChildren
    // tell the two apart.
    int err = 0;
    bool onlyBlanks = true;
    CXmlShapeCheck shape{ReadBounds()};
};

// Returns the number of bytes, 0 at the end of the file and -1 to make the reader stop. Each block
// passes the shape check before libxml2 gets it.
int ReadBlock(void* context, char* buffer, int len) {
    auto* source = static_cast<StreamSource*>(context);
    for (;;) {
        ssize_t n = ::read(source->fd, buffer, static_cast<size_t>(len));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            source->err = errno;
            return -1;
        }
        if (source->onlyBlanks && !OnlyBlanks(std::string(buffer, static_cast<size_t>(n)))) source->onlyBlanks = false;
        if (!source->shape.Feed(buffer, static_cast<size_t>(n))) return -1;
        return static_cast<int>(n);
    }
}

// Nothing to close here, because the descriptor belongs to ReadChildElements.
int KeepOpen(void*) { return 0; }

// Empty when the whole text parsed; else why not.
std::string StreamChildren(StreamSource& source, const std::string& url, const std::function<void(void*)>& each) {
    // Walks the document and calls each for every child element of the root. The node handed over
    // is valid only during the call.
    xmlTextReaderPtr reader = xmlReaderForIO(ReadBlock, KeepOpen, &source, url.c_str(), nullptr, kParseOptions);
    if (!reader) return "out of memory";
    std::string error;
    xmlTextReaderSetStructuredErrorHandler(reader, NoteReaderError, &error);
    int rc = xmlTextReaderRead(reader);
    while (rc == 1 && error.empty()) {
        if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_DOCUMENT_TYPE) {
            error = std::string("ErrNo(") + std::to_string(XML_ERR_INTERNAL_ERROR) + "): " + kDoctypeRefused;
            break;
        }
        // The root has depth 0, so depth 1 means its direct children; text and comments at that
        // level are passed over.
        if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT && xmlTextReaderDepth(reader) == 1) {
            // Only this element's subtree is built; the reader frees it when it moves on.
            xmlNodePtr node = xmlTextReaderExpand(reader);
            if (!node) {
                rc = -1;
                break;
            }
            each(node);
            // Next skips the subtree just handled, where Read would descend into it.
            rc = xmlTextReaderNext(reader);
        } else {
            rc = xmlTextReaderRead(reader);
        }
    }
    xmlFreeTextReader(reader);
    // A failed read and a refused shape also reach the parser, as an input error, so the more
    // exact causes are reported ahead of its message.
    if (source.err != 0) return std::string("the file cannot be read: ") + strerror(source.err);
    if (!source.shape.GetReason().empty())
        return std::string("ErrNo(") + std::to_string(XML_ERR_INTERNAL_ERROR) + "): " + source.shape.GetReason();
    if (error.empty() && rc < 0) error = "the document is not well-formed";
    return error;
}

}  // namespace

// Elements are delivered while the file is still being read, so each may already have run for
// earlier children when the result turns out to be Corrupt. The caller must be ready to drop what
// it gathered.
XmlLoadResult ReadChildElements(const TString& path, const std::function<void(void* node)>& each) {
    std::string native = sysdetail::NativePath(path);
    if (native.empty()) return XmlLoadResult::Missing;
    std::string reason;
    StreamSource source;
    source.fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (source.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return XmlLoadResult::Missing;
        reason = std::string("the file cannot be read: ") + strerror(errno);
    } else if (fstat(source.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        reason = std::string("the file cannot be read: ") + strerror(EISDIR);
    } else {
        PrepareThread();
        reason = StreamChildren(source, native, each);
        if (source.err == 0 && source.onlyBlanks) reason.clear();  // an empty document, as LoadFile sees it
    }
    if (source.fd >= 0) ::close(source.fd);
    if (reason.empty()) return source.onlyBlanks ? XmlLoadResult::Empty : XmlLoadResult::Parsed;
    sysdetail::Log(4, TString("Could not load XML file ") + path + TString(", it is kept unchanged: ") +
                          TString::FromUtf8(reason));
    return XmlLoadResult::Corrupt;
}

// ---- document --------------------------------------------------------------

CXmlDocument::CXmlDocument() : m_dom(std::make_shared<Dom>()) {}

CXmlDocument::CXmlDocument(const TString& source) : m_dom(std::make_shared<Dom>()) {
    if (source.IsEmpty()) return;
    // A text without "<" cannot be XML, so it is taken as a file path.
    if (source.Find(u"<") < 0)
        LoadFile(source);
    else
        LoadXml(source);
}

// Copies share one Dom: a change or a load through one is seen through the other.
CXmlDocument::CXmlDocument(const CXmlDocument& other) = default;
CXmlDocument& CXmlDocument::operator=(const CXmlDocument& other) = default;
CXmlDocument::~CXmlDocument() = default;

void* CXmlDocument::GetNativeDocument() const { return m_dom ? m_dom->doc : nullptr; }

XmlLoadResult CXmlDocument::GetLoadResult() const { return m_dom ? m_dom->loadResult : XmlLoadResult::None; }

bool CXmlDocument::LoadFile(const TString& path) {
    if (!m_dom) return false;
    Dom& dom = *m_dom;
    std::string native = sysdetail::NativePath(path);
    std::string bytes;
    int err = 0;
    // The old document is set aside before reading, so a failed load leaves this one empty, while
    // handles into the old one stay valid.
    dom.Replace(nullptr);
    FileRead r = native.empty() ? FileRead::Missing : ReadWholeFile(native, bytes, err);
    if (r == FileRead::Missing) {
        dom.loadResult = XmlLoadResult::Missing;
        dom.SetParseError(XML_IO_ENOENT, "the file does not exist");
        return false;
    }
    if (r == FileRead::Failed) {
        // Unreadable and unparsable files go on to the log line at the end; missing and blank ones
        // return quietly, as ordinary cases.
        dom.loadResult = XmlLoadResult::Corrupt;
        dom.SetParseError(XML_IO_EACCES, std::string("the file cannot be read: ") + strerror(err));
    } else if (OnlyBlanks(bytes)) {
        dom.loadResult = XmlLoadResult::Empty;
        dom.SetParseError(XML_ERR_DOCUMENT_EMPTY, "the file is empty");
        return false;
    } else {
        ParsedDoc p = ParseMemory(bytes.data(), bytes.size(), native.c_str(), nullptr);
        if (p.doc) {
            dom.Replace(p.doc);
            dom.loadResult = XmlLoadResult::Parsed;
            dom.SetParseError(0, std::string());
            return true;
        }
        dom.loadResult = XmlLoadResult::Corrupt;
        dom.SetParseError(p.errorCode, p.reason);
    }
    sysdetail::Log(4, TString("Could not load XML file ") + path + TString(", it is kept unchanged: ") +
                          GetParseErrorText());
    return false;
}

bool CXmlDocument::LoadXml(const TString& text) {
    if (!m_dom) return false;
    Dom& dom = *m_dom;
    // Control characters 1..4 are read as blanks.
    std::u16string copy = text.ToU16();
    for (auto& c : copy)
        if (c >= 1 && c <= 4) c = u' ';
    std::string utf8 = ToXmlUtf8(TString(copy));
    dom.Replace(nullptr);
    // The encoding is given explicitly because the text has just been converted: a declaration
    // that says encoding="utf-16" would otherwise mislead the parser.
    ParsedDoc p = ParseMemory(utf8.data(), utf8.size(), nullptr, "UTF-8");
    if (!p.doc) {
        dom.loadResult = XmlLoadResult::BadText;
        dom.SetParseError(p.errorCode, p.reason);
        return false;
    }
    dom.Replace(p.doc);
    dom.loadResult = XmlLoadResult::Parsed;
    dom.SetParseError(0, std::string());
    return true;
}

TString CXmlDocument::GetParseErrorText() const {
    if (!m_dom || m_dom->errorCode == 0) return TString();
    return TString("ErrNo(") + TString::FromInt(m_dom->errorCode) + TString("): ") +
           TString::FromUtf8(m_dom->errorReason);
}

CXmlNode CXmlDocument::GetRoot() const { return SelectSingleNode(u"/*"); }

CXmlNode CXmlDocument::GetDocumentNode() const {
    if (!m_dom || !m_dom->doc) return CXmlNode();
    // The document itself is wrapped as a node, which lets AddChild use the node code for the top
    // level.
    return CXmlNode(m_dom, m_dom->doc);
}

CXmlNode CXmlDocument::SelectSingleNode(const TString& xpath) const {
    if (!m_dom || !m_dom->doc) return CXmlNode();
    // Evaluated from the document node, so a relative path begins at the top level: "a" matches a
    // root element named a.
    auto nodes = EvalXPath(m_dom->doc, reinterpret_cast<xmlNodePtr>(m_dom->doc), xpath);
    return nodes.empty() ? CXmlNode() : CXmlNode(m_dom, nodes.front());
}

std::vector<CXmlNode> CXmlDocument::SelectNodes(const TString& xpath) const {
    std::vector<CXmlNode> out;
    if (!m_dom || !m_dom->doc) return out;
    // Unlike SelectSingleNode, relative paths start at the root element here: "item" finds the
    // root's children named item.
    xmlNodePtr root = RootOf(m_dom->doc);
    if (!root) return out;
    for (xmlNodePtr n : EvalXPath(m_dom->doc, root, xpath)) out.push_back(CXmlNode(m_dom, n));
    return out;
}

// Const concerns the handle alone: the shared Dom does change, and gets a document if it has none.
// A second top-level element makes AddChildImpl throw.
CXmlNode CXmlDocument::AddChild(const TString& name) const {
    if (!m_dom) throw CXmlException(kEPointer, "no XML document");
    m_dom->Ensure();
    return CXmlNode(m_dom, m_dom->doc).AddChildImpl(name, nullptr);
}

CXmlNode CXmlDocument::AddChild(const TString& name, const TString& text) const {
    if (!m_dom) throw CXmlException(kEPointer, "no XML document");
    m_dom->Ensure();
    return CXmlNode(m_dom, m_dom->doc).AddChildImpl(name, &text);
}

TString CXmlDocument::GetXml() const {
    if (!m_dom || !m_dom->doc) return TString();
    return TString::FromUtf8(DumpDocument(m_dom->doc));
}

bool CXmlDocument::Save(const TString& path, SaveCheck check) const {
    if (!m_dom) {
        sysdetail::SetLastWinError(kEPointer & 0xFFFF);
        return false;
    }
    std::string native = sysdetail::NativePath(path);
    if (native.empty()) return sysdetail::FailErrno(ENOENT);
    // Parses the existing file again right before replacing it, so content that could not be read
    // is not lost.
    if (check == SaveCheck::RefuseCorrupt && IsCorruptXmlFile(path)) {
        sysdetail::Log(4, TString("Refusing to replace the XML file ") + path +
                              TString(", which exists but cannot be parsed"));
        sysdetail::SetLastWinError(13);  // ERROR_INVALID_DATA
        return false;
    }
    std::string bytes;
    // Without a root element nothing is serialised and the file is written empty; LoadFile then
    // reports it as Empty.
    if (m_dom->doc && RootOf(m_dom->doc)) {
        xmlChar* mem = nullptr;
        int size = 0;
        xmlDocDumpFormatMemoryEnc(m_dom->doc, &mem, &size, "UTF-8", 1);
        if (!mem) return sysdetail::FailErrno(ENOMEM);
        bytes.assign(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
        xmlFree(mem);
    }
    // The producer may run once per attempt; bytes stays unchanged, so each run writes the full
    // content.
    return SaveFileAtomically(path, [&](const SaveWriter& write) { return write(bytes.data(), bytes.size()); });
}

// Copies length bytes from the given offset to the current end position of to. On false, errno 0
// means that the source ended early, while another value is a real error; AtomicWrite depends on
// this difference.
bool AppendFileRange(int from, uint64_t offset, uint64_t length, int to, bool inKernel) {
    // In the kernel first: no pass through a buffer of ours. Files it cannot
    // copy between (other file systems, kinds it does not know) are read
    // and written instead, from where it stopped.
    while (inKernel && length > 0) {
        // The kernel advances this local copy, so the file position of from does not move. The
        // null target offset makes writing go on at to's own position.
        loff_t in = static_cast<loff_t>(offset);
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, 1u << 30));
        const ssize_t n = ::copy_file_range(from, &in, to, nullptr, chunk, 0);
        if (n > 0) {
            offset += static_cast<uint64_t>(n);
            length -= static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) {
            errno = 0;
            return false;
        }
        if (errno == EINTR) continue;
        // These errors mean that the kernel cannot copy between the two files, so the loop below
        // takes over with the offset and length still left.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF &&
            errno != EPERM && errno != ETXTBSY)
            return false;
        break;
    }
    // Up to 1 MiB, or just the remaining length if that is smaller. After a complete kernel copy
    // it is empty and the loop does not run.
    std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(length, 1u << 20)));
    while (length > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
        const ssize_t n = ::pread(from, buffer.data(), chunk, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = 0;
            return false;
        }
        if (!WriteAll(to, buffer.data(), static_cast<size_t>(n))) {
            // Keeps a failed write from looking like a source that ended early.
            if (errno == 0) errno = EIO;
            return false;
        }
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

bool SaveFileAtomically(const TString& path, const SaveProducer& produce) {
    // Adapts a producer that needs no copier to the common path.
    return SaveFileAtomicallyWithCopies(path, [&](const SaveWriter& write, const SaveCopier&) { return produce(write); });
}

bool SaveFileAtomicallyWithCopies(const TString& path, const SaveCopyingProducer& produce) {
    std::string native = sysdetail::NativePath(path);
    if (native.empty()) return sysdetail::FailErrno(ENOENT);
    // A busy target is tried five times, half a second apart, so the wait is at most about two
    // seconds. produce is called anew for each attempt and must deliver the whole content again;
    // other errors end the loop at once.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        int err = AtomicWrite(native, produce);
        if (err == 0) return true;
        uint32_t code = sysdetail::WinErrorFromErrno(err);
        bool busy = err == EBUSY || err == ETXTBSY || code == kSharingViolation;
        if (!busy || attempt == 5) {
            // All forms of busy are reported as the one sharing error.
            sysdetail::SetLastWinError(busy ? kSharingViolation : code);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

TString CXmlDocument::Transform(const CXmlNode& styleSheet) const {
    if (!m_dom || !m_dom->doc || !styleSheet.IsValid()) return TString();
    TransformOutput out;
    if (!RunTransform(m_dom->doc, N(styleSheet.m_node), out)) return TString();
    xmlChar* mem = nullptr;
    int size = 0;
    // Serialises as the sheet's own output settings ask, for example as text or HTML.
    if (xsltSaveResultToString(&mem, &size, out.result, out.style) != 0 || !mem) return TString();
    std::string bytes(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
    xmlFree(mem);
    return TString::FromUtf8(bytes);
}

CXmlDocument CXmlDocument::TransformToDocument(const CXmlNode& styleSheet) const {
    CXmlDocument result;
    if (!m_dom || !m_dom->doc || !styleSheet.IsValid()) return result;
    TransformOutput out;
    if (!RunTransform(m_dom->doc, N(styleSheet.m_node), out)) return result;
    result.m_dom->Replace(out.result);
    result.m_dom->loadResult = XmlLoadResult::Parsed;
    // The result now belongs to the new document's Dom; without this line the destructor of out
    // would free it as well.
    out.result = nullptr;
    return result;
}

// ---- node ------------------------------------------------------------------

CXmlDocument CXmlNode::GetDocument() const { return m_dom ? CXmlDocument(m_dom) : CXmlDocument(); }

// The parent of the root element is the document node, so the result there is a valid handle named
// "#document".
CXmlNode CXmlNode::GetParent() const {
    if (!IsValid() || !N(m_node)->parent) return CXmlNode();
    return CXmlNode(m_dom, N(m_node)->parent);
}

CXmlNode CXmlNode::GetPreviousSibling() const {
    if (!IsValid() || !N(m_node)->prev) return CXmlNode();
    return CXmlNode(m_dom, N(m_node)->prev);
}

// Steps through the raw list, so blank-free text, comments and the like count as siblings too.
CXmlNode CXmlNode::GetNextSibling() const {
    if (!IsValid() || !N(m_node)->next) return CXmlNode();
    return CXmlNode(m_dom, N(m_node)->next);
}

CXmlNode CXmlNode::SelectSingleNode(const TString& xpath) const {
    if (!IsValid()) return *this;
    auto nodes = EvalXPath(N(m_node)->doc, N(m_node), xpath);
    return nodes.empty() ? CXmlNode() : CXmlNode(m_dom, nodes.front());
}

std::vector<CXmlNode> CXmlNode::SelectNodes(const TString& xpath) const {
    std::vector<CXmlNode> out;
    if (!IsValid()) return out;
    // Relative paths start at this node, while a path beginning with "/" still searches its whole
    // document.
    for (xmlNodePtr n : EvalXPath(N(m_node)->doc, N(m_node), xpath)) out.push_back(CXmlNode(m_dom, n));
    return out;
}

std::vector<CXmlNode> CXmlNode::GetChildren() const {
    std::vector<CXmlNode> out;
    if (!IsValid()) return out;
    for (xmlNodePtr c = N(m_node)->children; c; c = c->next) {
        if (c->type == XML_DTD_NODE) continue;
        out.push_back(CXmlNode(m_dom, c));
    }
    return out;
}

// The index counts from zero among the children of that name alone: for children a, b, a, the call
// with "a" and 1 gives the third child. Names include the prefix, and "#text" works too.
CXmlNode CXmlNode::GetChildByName(const TString& name, int32_t index) const {
    if (!IsValid() || index < 0) return CXmlNode();
    int32_t seen = 0;
    for (xmlNodePtr c = N(m_node)->children; c; c = c->next) {
        CXmlNode child(m_dom, c);
        if (child.GetName() == name) {
            if (seen == index) return child;
            ++seen;
        }
    }
    return CXmlNode();
}

TString CXmlNode::GetName() const {
    if (!IsValid()) return TString();
    xmlNodePtr n = N(m_node);
    switch (n->type) {
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE: {
            std::string name = reinterpret_cast<const char*>(n->name);
            // A namespace prefix is put back in front, so the name reads as in the markup, such as
            // "x:item".
            if (n->ns && n->ns->prefix) name = std::string(reinterpret_cast<const char*>(n->ns->prefix)) + ":" + name;
            return TString::FromUtf8(name);
        }
        case XML_TEXT_NODE: return TString(u"#text");
        case XML_CDATA_SECTION_NODE: return TString(u"#cdata-section");
        case XML_COMMENT_NODE: return TString(u"#comment");
        case XML_DOCUMENT_NODE: return TString(u"#document");
        case XML_PI_NODE: return FromXml(n->name);
        default: return FromXml(n->name);
    }
}

TString CXmlNode::GetText() const {
    if (!IsValid()) return TString();
    xmlNodePtr n = N(m_node);
    std::string out;
    switch (n->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            if (n->content) out = reinterpret_cast<const char*>(n->content);
            break;
        case XML_ATTRIBUTE_NODE:
            for (xmlNodePtr c = n->children; c; c = c->next)
                if (c->type == XML_TEXT_NODE && c->content) out += reinterpret_cast<const char*>(c->content);
            break;
        default: CollectText(n, out); break;
    }
    return TString::FromUtf8(out);
}

TString CXmlNode::GetXml() const {
    if (!IsValid()) return TString();
    xmlNodePtr n = N(m_node);
    if (n->type == XML_DOCUMENT_NODE) return TString::FromUtf8(DumpDocument(reinterpret_cast<xmlDocPtr>(n)));
    std::string s = DumpNode(n->doc, n);
    // libxml2 writes an attribute with a leading blank, which belongs to the tag and not to the
    // attribute.
    if (n->type == XML_ATTRIBUTE_NODE && !s.empty() && s.front() == ' ') s.erase(0, 1);
    return TString::FromUtf8(s);
}

void CXmlNode::SetText(const TString& text) {
    if (!IsValid()) return;
    // For an element this replaces all its children, nested elements included; they move to the
    // Dom's detached list.
    SetNodeText(*m_dom, N(m_node), ToXmlUtf8(text));
}

CXmlNode CXmlNode::AddChild(const TString& path) const { return AddChildImpl(path, nullptr); }
CXmlNode CXmlNode::AddChild(const TString& path, const TString& text) const { return AddChildImpl(path, &text); }

// Understands a small path form: "." is this node, leading "../" steps climb, "@name" sets an
// attribute, and the rest must be one element name. With a text, "../@id" sets id on the parent
// and returns the attribute's handle.
CXmlNode CXmlNode::AddChildImpl(const TString& pathIn, const TString* text) const {
    if (!IsValid()) return *this;
    if (pathIn == TString(u".")) {
        CXmlNode self = *this;
        if (text) self.SetText(*text);
        return self;
    }
    TString path = pathIn;
    xmlNodePtr cur = N(m_node);
    while (path.StartsWith(u"../")) {
        if (!cur->parent) throw CXmlException(kEFail, "path climbs above the document");
        cur = cur->parent;
        path = path.Mid(3);
    }
    // Without a text, "@name" is not an attribute request and fails the name check below, since
    // "@" cannot begin a name.
    if (path.StartsWith(u"@") && text) {
        return CXmlNode(m_dom, cur).SetAttributeNode(path.Mid(1), *text);
    }
    std::string name = ToXmlUtf8(path);
    ThrowIfBadName(name);
    if (cur->type == XML_DOCUMENT_NODE && xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(cur)))
        throw CXmlException(kEFail, "only one top level element is allowed in an XML document");
    if (cur->type != XML_ELEMENT_NODE && cur->type != XML_DOCUMENT_NODE)
        throw CXmlException(kEFail, "this node cannot have children");
    xmlDocPtr doc = cur->type == XML_DOCUMENT_NODE ? reinterpret_cast<xmlDocPtr>(cur) : cur->doc;
    // Made without content, so that the text goes through SetNodeText and is taken literally.
    xmlNodePtr el = xmlNewDocNode(doc, nullptr, X(name), nullptr);
    if (!el) throw CXmlException(kEFail, "cannot create element");
    if (cur->type == XML_DOCUMENT_NODE)
        xmlDocSetRootElement(doc, el);
    else
        xmlAddChild(cur, el);
    if (text && !text->IsEmpty()) SetNodeText(*m_dom, el, ToXmlUtf8(*text));
    return CXmlNode(m_dom, el);
}

// Moves a node within one document but copies one that comes from another, so the returned handle,
// not the argument, is the one to go on with.
CXmlNode CXmlNode::AppendChild(const CXmlNode& node) const {
    if (!IsValid() || !node.IsValid()) return CXmlNode();
    xmlNodePtr parent = N(m_node);
    xmlNodePtr child = N(node.m_node);
    if (parent->type != XML_ELEMENT_NODE && parent->type != XML_DOCUMENT_NODE)
        throw CXmlException(kEFail, "this node cannot have children");
    xmlDocPtr doc = parent->type == XML_DOCUMENT_NODE ? reinterpret_cast<xmlDocPtr>(parent) : parent->doc;
    if (child->type == XML_DOCUMENT_NODE) {
        // A whole document given as the child stands for its root element.
        child = xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(child));
        if (!child) return CXmlNode();
    }
    if (child->type == XML_ATTRIBUTE_NODE) throw CXmlException(kEFail, "an attribute cannot be appended as a child");
    // Walks up from the new parent; without this a node could become its own ancestor and tree
    // walks would not end.
    for (xmlNodePtr p = parent; p; p = p->parent)
        if (p == child) throw CXmlException(kEFail, "a node cannot be appended below itself");
    if (child->doc != doc || node.m_dom != m_dom) {
        // A node belongs to the document it was made for, so a foreign one is deep-copied and the
        // original stays where it is.
        child = xmlDocCopyNode(child, doc, 1);
        if (!child) throw CXmlException(kEFail, "cannot copy node");
    } else {
        xmlUnlinkNode(child);
        auto& d = m_dom->detached;
        for (size_t i = 0; i < d.size(); ++i)
            if (d[i] == child) {
                // The node is owned by the tree again; left in the list, it would be freed twice
                // when the Dom goes.
                d.erase(d.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    }
    if (parent->type == XML_DOCUMENT_NODE) {
        if (xmlDocGetRootElement(doc)) throw CXmlException(kEFail, "only one top level element is allowed");
        xmlDocSetRootElement(doc, child);
    } else {
        xmlNodePtr added = xmlAddChild(parent, child);
        if (added) child = added;  // adjacent text nodes merge
    }
    return CXmlNode(m_dom, child);
}

CXmlNode CXmlNode::SetAttribute(const TString& name, const TString& value) const {
    if (!IsValid()) return *this;
    SetAttributeNode(name, value);
    return *this;
}

// Sets the attribute, or changes the one already there. There is no test of the handle here, so
// callers must have checked that it is valid.
CXmlNode CXmlNode::SetAttributeNode(const TString& name, const TString& value) const {
    xmlNodePtr n = N(m_node);
    if (n->type != XML_ELEMENT_NODE) throw CXmlException(kEFail, "attributes belong to elements only");
    std::string an = ToXmlUtf8(name);
    ThrowIfBadName(an);
    xmlAttrPtr a = xmlSetProp(n, X(an), X(ToXmlUtf8(value)));
    if (!a) throw CXmlException(kEFail, "cannot set attribute");
    return CXmlNode(m_dom, a);
}

// The handle stays usable afterwards, because the Dom keeps the node; AppendChild can put it back.
// A node without a parent and the document itself give false.
bool CXmlNode::RemoveFromParent() {
    if (!IsValid()) return false;
    xmlNodePtr self = N(m_node);
    if (!self->parent || self->type == XML_DOCUMENT_NODE) return false;
    if (self->type == XML_ATTRIBUTE_NODE) {
        xmlAttrPtr a = reinterpret_cast<xmlAttrPtr>(self);
        xmlUnlinkNode(self);
        m_dom->detached.push_back(reinterpret_cast<xmlNodePtr>(a));
        return true;
    }
    m_dom->Detach(self);
    return true;
}

bool CXmlNode::ReplaceWithFile(const TString& path) {
    if (!IsValid()) return false;
    xmlNodePtr self = N(m_node);
    if (!self->parent || self->type == XML_DOCUMENT_NODE || self->type == XML_ATTRIBUTE_NODE) return false;
    CXmlDocument other;
    // The file is loaded into a document of its own, so a file that is missing or cannot be parsed
    // leaves this tree untouched.
    if (!other.LoadFile(path)) return false;
    xmlNodePtr root = RootOf(other.m_dom->doc);
    if (!root) return false;
    // Copied because the other document is freed when this method returns.
    xmlNodePtr copy = xmlDocCopyNode(root, self->doc, 1);
    if (!copy) return false;
    if (!xmlReplaceNode(self, copy) && copy->parent == nullptr) {
        xmlFreeNode(copy);
        return false;
    }
    // This handle still points at the replaced node, not at the new one, so the old node must stay
    // alive.
    m_dom->detached.push_back(self);
    return true;
}

}  // namespace plib
