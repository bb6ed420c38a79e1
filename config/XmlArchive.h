#pragma once
// Field-list context: one routine per record both writes and reads its XML.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/TString.h"

#include "platform/sys/Xml.h"

typedef struct _xmlNode xmlNode;

namespace config {

// Text as it may stand in an XML 1.0 document: code units that XML cannot
// hold (most control characters, unpaired surrogates, U+FFFE/U+FFFF) become U+FFFD.
plib::TString XmlSafeText(const plib::TString& text);

}  // namespace config

class CXmlArchive;

namespace config {

// A store's file written from its records one at a time, in blocks, with
// the bytes the library gives for the document of them all (formatted, two
// blanks a level): no tree of the records is ever built.
class CItemsFileWriter {
public:
    explicit CItemsFileWriter(const plib::SaveWriter& write);
    // Items copied from an earlier file go through copy, without a pass
    // through the writer's blocks.
    CItemsFileWriter(const plib::SaveWriter& write, const plib::SaveCopier& copy);
    ~CItemsFileWriter();
    CItemsFileWriter(const CItemsFileWriter&) = delete;
    CItemsFileWriter& operator=(const CItemsFileWriter&) = delete;

    // The archive the next record writes its fields into (inside its "Item").
    CXmlArchive& BeginItem();
    void EndItem();
    // Items as an earlier file of the same writer holds them, read from there
    // (fd at offset); false when they could not be read whole.
    bool CopyItems(int fd, uint64_t offset, uint64_t length);
    // Where the next item starts in the file.
    uint64_t NextItemOffset() const { return m_flushed + m_block.size() + (m_count == 0 ? 8 : 0); }  // "<Items>\n"
    uint64_t Offset() const { return m_flushed + m_block.size(); }
    // The end of the file; false when a write failed.
    bool Finish();
    // Whether a write failed: what follows is not written.
    bool Failed() const { return m_failed; }

private:
    void Flush();
    uint64_t m_flushed = 0;
    const plib::SaveWriter& m_write;
    const plib::SaveCopier* m_copy = nullptr;
    std::string m_block;
    std::string m_item;
    std::unique_ptr<CXmlArchive> m_archive;
    std::vector<uint8_t> m_mixed;
    std::vector<size_t> m_open;
    size_t m_count = 0;
    bool m_failed = false;
};

// A record's text form (unformatted, as CXmlArchive(std::string&) writes it)
// as the formatted document shows it at the given depth, with its line end.
void AppendFormattedElement(const std::string& text, int level, std::string& out, std::vector<uint8_t>& mixed,
                            std::vector<size_t>& open);

}  // namespace config

class CXmlArchive {
public:
    // On an element of a document; the archive keeps the document alive.
    CXmlArchive(const plib::CXmlNode& element, bool storing);
    // Reading an element whose document the caller keeps alive.
    explicit CXmlArchive(xmlNode* element);
    // Storing straight into UTF-8 text: the bytes a storing archive's
    // document gives for the element when dumped unformatted, without the
    // document. The caller enters and leaves the outermost element.
    explicit CXmlArchive(std::string& text);
    CXmlArchive(const CXmlArchive&) = default;
    CXmlArchive& operator=(const CXmlArchive&) = default;

    bool IsStoring() const { return m_storing; }
    xmlNode* Current() const { return m_current; }

    bool EnterElement(const plib::TString& name);
    void LeaveElement();
    // The reading halves of the two above.
    bool SelectNextChild(const plib::TString& name);
    void LeaveLoadedElement();

    void WriteString(const plib::TString& name, const plib::TString& value);
    bool ReadString(const plib::TString& name, plib::TString& value);
    void WriteInt(const plib::TString& name, int32_t value);
    bool ReadInt(const plib::TString& name, int32_t& value);
    void WriteBool(const plib::TString& name, bool value);
    bool ReadBool(const plib::TString& name, bool& value);
    void WriteInt64(const plib::TString& name, int64_t value);
    bool ReadInt64(const plib::TString& name, int64_t& value);
    // Unsigned 64-bit values are written as the signed decimal of the same bits ("-1").
    void WriteUInt64(const plib::TString& name, uint64_t value);
    bool ReadUInt64(const plib::TString& name, uint64_t& value);
    // Unsigned 32-bit values are written unsigned ("4294967295"); "-1" reads as all bits set.
    void WriteUnsigned(const plib::TString& name, uint32_t value);
    bool ReadUnsigned(const plib::TString& name, uint32_t& value);

    // Doubles in the shortest text that reads back to the same value.
    void WriteDouble(const plib::TString& name, double value);
    bool ReadDouble(const plib::TString& name, double& value);

    // One direction-neutral step per kind.
    void Serialize(const plib::TString& name, plib::TString& value);
    void Serialize(const plib::TString& name, int32_t& value);
    void Serialize(const plib::TString& name, bool& value);
    void Serialize(const plib::TString& name, int64_t& value);
    void Serialize(const plib::TString& name, uint64_t& value);
    void Serialize(const plib::TString& name, uint32_t& value);
    void Serialize(const plib::TString& name, double& value);
    void SerializeOptional(const plib::TString& name, double& value);         // written only when not 0.0
    void SerializeOptional(const plib::TString& name, int32_t& value);        // written only when not 0
    void SerializeOptional(const plib::TString& name, plib::TString& value);  // written only when not empty

    void SerializeStringList(const plib::TString& name, std::vector<plib::TString>& list);
    void SerializeStringSet(const plib::TString& name, std::set<plib::TString>& set);

    // List step: each element of the list inside one element of the name.
    template <class T>
    void SerializeAll(const plib::TString& name, std::vector<T>& list) {
        if (m_storing) {
            for (auto& item : list) {
                EnterElement(name);
                item.Serialize(*this);
                LeaveElement();
            }
            return;
        }
        list.clear();
        while (EnterElement(name)) {
            T item;
            item.Serialize(*this);
            LeaveElement();
            list.push_back(std::move(item));
        }
    }

    // Set step: reading inserts into a fresh element set (the first of equal members stays).
    template <class T, class Less>
    void SerializeSet(const plib::TString& name, std::set<T, Less>& set, T (*makeFresh)()) {
        if (m_storing) {
            for (const auto& member : set) {
                T copy = member;
                EnterElement(name);
                copy.Serialize(*this);
                LeaveElement();
            }
            return;
        }
        set.clear();
        while (EnterElement(name)) {
            T item = makeFresh();
            item.Serialize(*this);
            LeaveElement();
            set.insert(std::move(item));
        }
    }

    // Counter of a name at the current level (reading); for tests of the counting rule.
    int CounterOf(const plib::TString& name) const;

private:
    xmlNode* FindNextChild(const plib::TString& name);
    void WriteText(const plib::TString& name, const plib::TString& text);
    void WriteDigits(const plib::TString& name, const std::string& digits);
    template <class Content>
    void AppendTextElement(const plib::TString& name, Content content);
    void AppendEndTag(size_t at, size_t length);
    bool ReadText(const plib::TString& name, plib::TString& text);

    plib::CXmlNode m_owner;
    xmlNode* m_current;
    // Per level and name: how many were asked for, and the last one found, so
    // that reading a list of n elements takes n steps, not n squared. A
    // record has a few dozen names per level: a short list searched in order.
    struct CCursor {
        plib::TString Name;
        int Count = 0;
        xmlNode* Last = nullptr;
        int LastIndex = -1;
    };
    using CLevel = std::vector<CCursor>;
    CCursor& CursorOf(const plib::TString& name);
    void PushLevel();
    void PopLevel();
    // Levels in use; the ones above keep their storage for the next element.
    std::vector<CLevel> m_counters;
    size_t m_depth = 0;
    bool m_storing;
    // The text form: where it goes, the open elements, and whether the last
    // start tag still waits for its ">" (an element left empty closes as
    // "<x/>"). Copies of the archive share it, as they share a document.
    struct CTextForm {
        std::vector<std::pair<size_t, size_t>> Open;  // where each open element's name stands in the text
        bool StartPending = false;
    };
    std::shared_ptr<CTextForm> m_form;
    std::string* m_text = nullptr;
    void CloseStartTag();
    static void AppendEscaped(std::string& out, const plib::TString& text);
};
