#pragma once
// Status events: what administrators watching an instance are told, the XML
// text each event travels as on a monitoring connection, and its framing.
// Both the server's monitoring side and the administrator use this record.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/core/TString.h"
#include "platform/net/DataSplitter.h"

struct CStatusMessage {
    plib::TString Type;
    // The policy handler's session ids are 64-bit; kept whole so that two
    // sessions never share an entry.
    uint64_t ConnectionId = 0;
    plib::TString UserName;
    plib::TString ServerType;
    plib::TString ClientAddr;
    uint32_t TimestampLow = 0;
    uint32_t TimestampHigh = 0;
    double PercentDone = 0.0;
    plib::TString String;
    // Ends the bookkeeping of the connection the event is about.
    std::function<void()> CloseCallback;

    // Stamped with the current time (100 ns units since 1601-01-01 UTC).
    CStatusMessage();
    explicit CStatusMessage(const plib::TString& type);
    // Sets the timestamp to now.
    void Stamp();

    // Same String and PercentDone within 1.0: not worth telling again.
    bool IsUnchangedFrom(const CStatusMessage& other) const;

    plib::TString ToXml() const;
    // Any root element; missing children keep their defaults. False when the
    // text is no XML document.
    static bool FromXml(const plib::TString& text, CStatusMessage& out);

    // Made once (and never destroyed, for late events at exit): every log
    // line of every session asks for one of these.
    static const plib::TString& GetBrowseDirectoryType() {
        static const plib::TString* text = new plib::TString(u"Browse Directory");
        return *text;
    }
    static const plib::TString& GetDownloadStartType() {
        static const plib::TString* text = new plib::TString(u"Download Start");
        return *text;
    }
    static const plib::TString& GetUploadStartType() {
        static const plib::TString* text = new plib::TString(u"Upload Start");
        return *text;
    }
    static const plib::TString& GetConnectionCloseType() {
        static const plib::TString* text = new plib::TString(u"Connection Close");
        return *text;
    }
    static const plib::TString& GetLogEntryType() {
        static const plib::TString* text = new plib::TString(u"Log Entry");
        return *text;
    }
};

// One event on the wire: UTF-16LE code units and a UTF-16 NUL.
std::vector<uint8_t> EncodeStatusText(const plib::TString& text);
// The text of one framed message (its NUL dropped).
plib::TString DecodeStatusText(const std::vector<uint8_t>& message);

namespace plib {

// Messages end with a UTF-16 NUL: two zero bytes at an even offset.
class CBytesDataSplitter : public IDataSplitter {
public:
    explicit CBytesDataSplitter(size_t maxBuffered = kDefaultMaxBuffered) : IDataSplitter(maxBuffered) {}
    int64_t FindMessageEnd(const std::deque<uint8_t>& buffer) override;
};

}  // namespace plib
