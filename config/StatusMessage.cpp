/*
 * Converts status events to XML text and back, and frames that text as UTF-16LE closed by a zero
 * unit. An event goes out through ToXml and EncodeStatusText; on the way in FindMessageEnd marks
 * where a message stops, DecodeStatusText restores the text and FromXml the fields. Writing leaves
 * out empty and zero fields, so reading relies on the defaults of a new message for what is
 * absent.
 */
#include "config/StatusMessage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/sys/Xml.h"

using plib::TString;

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDifference = 116444736000000000ull;

uint64_t FileTimeNow() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds divided by 100 give the 100 ns units, then the epoch is moved. One second after
    // the start of 1970 is 10000000 + 116444736000000000 = 116444736010000000.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) +
           kEpochDifference;
}

TString Unsigned(uint64_t value) { return TString(std::to_string(value)); }

uint64_t ReadUnsigned(const TString& text) {
    std::string s = text.Trim(plib::kWhitespace).ToNarrow();
    // std::stoull would accept "-1" and wrap it to a huge number, so the first character has to be
    // a digit. "12ab" gives 12; a number too large throws and gives 0.
    if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
    try {
        return std::stoull(s);
    } catch (...) {
        return 0;
    }
}

void AddText(const plib::CXmlNode& root, const char16_t* name, const TString& value) {
    if (!value.IsEmpty()) root.AddChild(name, value);
}

}  // namespace

CStatusMessage::CStatusMessage() { Stamp(); }

void CStatusMessage::Stamp() {
    uint64_t now = FileTimeNow();
    // The two halves join again as (TimestampHigh << 32) | TimestampLow.
    TimestampLow = static_cast<uint32_t>(now & 0xFFFFFFFFu);
    TimestampHigh = static_cast<uint32_t>(now >> 32);
}

CStatusMessage::CStatusMessage(const TString& type) : CStatusMessage() { Type = type; }

bool CStatusMessage::IsUnchangedFrom(const CStatusMessage& other) const {
    // From 10.0 to 10.9 counts as unchanged, to 11.0 as changed. ConnectionId is not compared, so
    // the caller has to pair messages of the same session.
    return String == other.String && std::fabs(PercentDone - other.PercentDone) < 1.0;
}

TString CStatusMessage::ToXml() const {
    plib::CXmlDocument document;
    plib::CXmlNode root = document.AddChild(u"Root");
    root.AddChild(u"Type", Type);
    if (ConnectionId != 0) root.AddChild(u"ConnectionId", Unsigned(ConnectionId));
    AddText(root, u"UserName", UserName);
    AddText(root, u"ServerType", ServerType);
    AddText(root, u"String", String);
    if (TimestampLow != 0) root.AddChild(u"TimestampLow", Unsigned(TimestampLow));
    if (TimestampHigh != 0) root.AddChild(u"TimestampHigh", Unsigned(TimestampHigh));
    if (PercentDone != 0.0) {
        char buffer[64];
        std::snprintf(buffer, sizeof(buffer), "%f", PercentDone);
        root.AddChild(u"PercentDone", TString(buffer));
    }
    AddText(root, u"ClientAddr", ClientAddr);
    return document.GetXml();
}

bool CStatusMessage::FromXml(const TString& text, CStatusMessage& out) {
    plib::CXmlDocument document;
    // Text without any "<" is turned away before the parser is started.
    if (text.Find(u"<") < 0 || !document.LoadXml(text)) return false;
    plib::CXmlNode root = document.GetRoot();
    if (!root.IsValid()) return false;
    CStatusMessage m;  // an element it does not carry keeps the parse time
    // Leaves value untouched when the child is absent, which is what lets the defaults of m stand.
    auto child = [&root](const char16_t* name, TString& value) {
        plib::CXmlNode node = root.GetChildByName(name);
        if (node.IsValid()) value = node.GetText();
    };
    TString id, low, high, percent;
    child(u"Type", m.Type);
    child(u"ConnectionId", id);
    child(u"UserName", m.UserName);
    child(u"ServerType", m.ServerType);
    child(u"String", m.String);
    child(u"TimestampLow", low);
    child(u"TimestampHigh", high);
    child(u"PercentDone", percent);
    child(u"ClientAddr", m.ClientAddr);
    m.ConnectionId = ReadUnsigned(id);
    if (!low.IsEmpty()) m.TimestampLow = static_cast<uint32_t>(ReadUnsigned(low));
    if (!high.IsEmpty()) m.TimestampHigh = static_cast<uint32_t>(ReadUnsigned(high));
    if (!percent.IsEmpty()) {
        try {
            m.PercentDone = std::stod(percent.ToNarrow());
        } catch (...) {
            m.PercentDone = 0.0;
        }
    }
    // Assigned only at the end, so a failed parse leaves out as it was. The copy also replaces
    // CloseCallback with an empty one.
    out = m;
    return true;
}

std::vector<uint8_t> EncodeStatusText(const TString& text) {
    const std::u16string& units = text.ToU16();
    std::vector<uint8_t> out;
    out.reserve(units.size() * 2 + 2);
    for (char16_t c : units) {
        // Low byte first whatever the machine's own order: "A" becomes 41 00, and the closing unit
        // adds 00 00.
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

TString DecodeStatusText(const std::vector<uint8_t>& message) {
    std::u16string units;
    // Stops at the first zero unit or at the end, whichever comes first; a single byte left over
    // is ignored.
    for (size_t i = 0; i + 1 < message.size(); i += 2) {
        char16_t c = static_cast<char16_t>(message[i] | (message[i + 1] << 8));
        if (c == 0) break;
        units.push_back(c);
    }
    return TString(units);
}

namespace plib {

int64_t CBytesDataSplitter::FindMessageEnd(const std::deque<uint8_t>& buffer) {
    bool own = &buffer == &m_buffer;
    // Only the splitter's own buffer resumes where the last search ended; another buffer is
    // searched from its start. The position is kept even because zeros that straddle two units are
    // no terminator: in 41 00 00 41 the middle pair does not count.
    size_t from = own ? (std::min(m_searchFrom, buffer.size()) & ~static_cast<size_t>(1)) : 0;
    for (size_t i = from; i + 1 < buffer.size(); i += 2)
        if (buffer[i] == 0 && buffer[i + 1] == 0) return static_cast<int64_t>(i + 2);
    // Rounded down to a whole unit: with 5 bytes searched it keeps 4, so the half unit at offset 4
    // is looked at again once its second byte has arrived.
    if (own) m_searchFrom = buffer.size() & ~static_cast<size_t>(1);
    return -1;
}

}  // namespace plib
