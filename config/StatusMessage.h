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

    // Same String and PercentDone within 1.0: not worth telling again.
    bool IsUnchangedFrom(const CStatusMessage& other) const;

    plib::TString ToXml() const;
    // Any root element; missing children keep their defaults. False when the
    // text is no XML document.
    static bool FromXml(const plib::TString& text, CStatusMessage& out);

    static plib::TString GetBrowseDirectoryType() { return u"Browse Directory"; }
    static plib::TString GetDownloadStartType() { return u"Download Start"; }
    static plib::TString GetUploadStartType() { return u"Upload Start"; }
    static plib::TString GetConnectionCloseType() { return u"Connection Close"; }
    static plib::TString GetLogEntryType() { return u"Log Entry"; }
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
