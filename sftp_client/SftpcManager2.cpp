/*
 * Turns SFTP requests into waitable events and settles each event when the reply with its packet
 * id arrives. The Post methods record the request type, register the event in PacketIdMapper under
 * a free id and send the packet; the delivery handlers take the event back by id, check that the
 * reply type fits the request and store a Response, which wakes the waiter. m_Lock covers posting,
 * delivery and closing, so a request is either registered before the close and failed by it, or
 * answered on the spot. A handle that arrives for an abandoned request is closed again on the
 * server.
 */
#include <cryptopp/queue.h>

#include "sftp_client/SftpTables.h"
#include "sftp_client/SftpcManager.h"

namespace SFTP {

// ---- response events ----

struct ResponseEvent::State {
    // Recursive because OnHandle() and AbandonHandleRequest() hold it through Lock() while they
    // call methods that take it again.
    std::recursive_mutex lock;
    plib::CEvent event;
    // Written before the packet is sent; TakeResponseEvent() compares it with the type of the
    // reply.
    uint8_t requestType = 0;
    std::shared_ptr<Response> response;
    // Tells OnHandle() that nobody will use the handle, so it has to be closed on arrival.
    bool aborted = false;
};

// The state sits behind a shared pointer so that the mapper's copy and the caller's object refer
// to the same reply. The caller may destroy its object while the request is still pending.
ResponseEvent::ResponseEvent() : m_state(std::make_shared<State>()) {}
ResponseEvent::~ResponseEvent() = default;

std::recursive_mutex& ResponseEvent::Lock() const { return m_state->lock; }

void ResponseEvent::SetRequestType(uint8_t type) {
    std::lock_guard<std::recursive_mutex> g(m_state->lock);
    m_state->requestType = type;
}

uint8_t ResponseEvent::GetRequestType() const {
    std::lock_guard<std::recursive_mutex> g(m_state->lock);
    return m_state->requestType;
}

// Takes ownership of the pointer. The event is set after the response is stored, so a thread that
// wakes up finds the reply in place.
void ResponseEvent::SetResponse(Response* response) {
    std::lock_guard<std::recursive_mutex> g(m_state->lock);
    m_state->response.reset(response);
    m_state->event.SetState(true);
}

std::shared_ptr<Response> ResponseEvent::GetResponse() const {
    std::lock_guard<std::recursive_mutex> g(m_state->lock);
    return m_state->response;
}

// Marks the request as abandoned and tells who must close a handle. False means a handle reply
// (type 102) is already stored, so the caller has to post the close; true means none has come yet,
// and OnHandle() will see the mark if one does.
bool ResponseEvent::Abort() {
    std::lock_guard<std::recursive_mutex> g(m_state->lock);
    m_state->aborted = true;
    return !(m_state->response && m_state->response->GetType() == 102);
}

bool ResponseEvent::IsAborted() const {
    std::lock_guard<std::recursive_mutex> g(m_state->lock);
    return m_state->aborted;
}

plib::CEvent ResponseEvent::GetEvent() const { return m_state->event; }

bool ResponseEvent::Wait(uint32_t timeoutMs) const { return m_state->event.Wait(timeoutMs); }

// Closes whatever handle the request produced, or leaves the mark for OnHandle() if the reply is
// still due. Exceptions stop here because one that leaves a destructor ends the program.
AutoResponseEvent::~AutoResponseEvent() {
    try {
        if (!Abort()) {
            auto h = std::dynamic_pointer_cast<HandleResponse>(GetResponse());
            // The reply to this close is of no interest; the mapper's copy keeps the state alive
            // after this object is gone.
            ResponseEvent closing;
            if (h) m_manager.PostClose(h->handle, closing);
        }
    } catch (...) {
    }
}

// ---- packet ids ----

PacketIdMapper::~PacketIdMapper() { FailAll(); }

// Hands out the next number that no pending request uses. With m_next at 7 and ids 7 and 8 still
// pending, the result is 9 and m_next becomes 10.
uint32_t PacketIdMapper::GetId(const ResponseEvent& event) {
    std::lock_guard<std::mutex> g(m_lock);
    // Without a free number the search loop below would never end.
    if (m_map.size() >= 0x100000000ull)
        throw Err("PacketIdMapper::GetId() failed: Unable to find unassigned packet ID.");
    uint32_t id = m_next;
    while (m_map.count(id)) ++id;
    if (!m_map.emplace(id, event).second) throw Err("PacketIdMapper::GetId() failed: Unable to insert new packet ID.");
    // Unsigned arithmetic wraps, so 0xFFFFFFFF is followed by 0.
    m_next = id + 1;
    return id;
}

// Looks up and removes in one step, so an id can be answered once; a second reply with the same id
// throws. Post() also uses it to withdraw a request that was not sent.
ResponseEvent PacketIdMapper::GetEvent(uint32_t id) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_map.find(id);
    if (it == m_map.end()) throw Err("PacketIdMapper::GetEvent() failed: Invalid packet ID supplied.");
    ResponseEvent ev = it->second;
    m_map.erase(it);
    return ev;
}

// Leaves the entry registered, unlike GetEvent(). The reference is used after the lock is released
// and is valid only until the entry is erased.
ResponseEvent& PacketIdMapper::operator[](uint32_t id) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_map.find(id);
    if (it == m_map.end()) throw Err("PacketIdMapper::operator[]() failed: Invalid packet ID supplied.");
    return it->second;
}

// Wakes every waiter with a connection-lost status, so that no thread stays blocked on a reply
// that can no longer come. A repeated call finds the map empty and does nothing.
void PacketIdMapper::FailAll() {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& [id, ev] : m_map) ev.SetResponse(new StatusResponse(SSH_FX_CONNECTION_LOST));
    m_map.clear();
}

size_t PacketIdMapper::Pending() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_map.size();
}

// ---- posting ----

SftpcManager2::SftpcManager2(SSH::Manager& manager, uint32_t version) : SftpcManager(manager, version) {}

SftpcManager2::~SftpcManager2() { MarkClosedAndFailAll(); }

// Sets the flag and fails the pending events under one lock. Otherwise a Post() could register an
// event between the two steps, and nothing would settle it.
void SftpcManager2::MarkClosedAndFailAll() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    m_Closed = true;
    m_PacketIdMapper.FailAll();
}

bool SftpcManager2::IsClosed() const {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    return m_Closed;
}

// Common path of all requests. True means the event has been or will be settled; false means the
// encoder refused, the event stays unset and must not be waited on. The encoder runs before Post()
// returns, which is why the callers' lambdas may capture their arguments by reference.
template <class Encode>
bool SftpcManager2::Post(uint8_t type, ResponseEvent& ev, Encode encode) {
    ev.SetRequestType(type);
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    // A closed session still counts as posted: the event already carries its status, so the
    // caller's wait returns at once.
    if (m_Closed) {
        ev.SetResponse(new StatusResponse(SSH_FX_NO_CONNECTION));
        return true;
    }
    // Registered before sending, so that even an immediate reply finds its event.
    const uint32_t id = m_PacketIdMapper.GetId(ev);
    if (!encode(id)) {
        // Nothing was sent, so no reply will ever free this id; take it back here.
        m_PacketIdMapper.GetEvent(id);
        return false;
    }
    return true;
}

bool SftpcManager2::PostOpen(const ucs2string& path, uint32_t pflags, const Attrs& attrs, ResponseEvent& ev) {
    return Post(3, ev, [&](uint32_t id) { return SendOpen(id, EncodeFileNameToString(path), pflags, attrs); });
}
bool SftpcManager2::PostClose(const std::string& handle, ResponseEvent& ev) {
    return Post(4, ev, [&](uint32_t id) { return SendClose(id, handle); });
}
bool SftpcManager2::PostRead(const std::string& handle, uint64_t offset, uint32_t length, ResponseEvent& ev) {
    return Post(5, ev, [&](uint32_t id) { return SendRead(id, handle, offset, length); });
}
bool SftpcManager2::PostWrite(const std::string& handle, uint64_t offset, const std::string& data, ResponseEvent& ev) {
    return Post(6, ev, [&](uint32_t id) { return SendWrite(id, handle, offset, data); });
}
bool SftpcManager2::PostLStat(const ucs2string& path, uint32_t flags, ResponseEvent& ev) {
    return Post(7, ev, [&](uint32_t id) { return SendLStat(id, EncodeFileNameToString(path), flags); });
}
bool SftpcManager2::PostFStat(const std::string& handle, uint32_t flags, ResponseEvent& ev) {
    return Post(8, ev, [&](uint32_t id) { return SendFStat(id, handle, flags); });
}
bool SftpcManager2::PostSetStat(const ucs2string& path, const Attrs& attrs, ResponseEvent& ev) {
    return Post(9, ev, [&](uint32_t id) { return SendSetStat(id, EncodeFileNameToString(path), attrs); });
}
bool SftpcManager2::PostFSetStat(const std::string& handle, const Attrs& attrs, ResponseEvent& ev) {
    return Post(10, ev, [&](uint32_t id) { return SendFSetStat(id, handle, attrs); });
}
bool SftpcManager2::PostOpenDir(const ucs2string& path, ResponseEvent& ev) {
    return Post(11, ev, [&](uint32_t id) { return SendOpenDir(id, EncodeFileNameToString(path)); });
}
bool SftpcManager2::PostReadDir(const std::string& handle, ResponseEvent& ev) {
    return Post(12, ev, [&](uint32_t id) { return SendReadDir(id, handle); });
}
bool SftpcManager2::PostRemove(const ucs2string& path, ResponseEvent& ev) {
    return Post(13, ev, [&](uint32_t id) { return SendRemove(id, EncodeFileNameToString(path)); });
}
bool SftpcManager2::PostMkdir(const ucs2string& path, const Attrs& attrs, ResponseEvent& ev) {
    return Post(14, ev, [&](uint32_t id) { return SendMkdir(id, EncodeFileNameToString(path), attrs); });
}
bool SftpcManager2::PostRmdir(const ucs2string& path, ResponseEvent& ev) {
    return Post(15, ev, [&](uint32_t id) { return SendRmdir(id, EncodeFileNameToString(path)); });
}
bool SftpcManager2::PostRealPath(const ucs2string& path, ResponseEvent& ev) {
    return Post(16, ev, [&](uint32_t id) { return SendRealPath(id, EncodeFileNameToString(path)); });
}
bool SftpcManager2::PostStat(const ucs2string& path, uint32_t flags, ResponseEvent& ev) {
    return Post(17, ev, [&](uint32_t id) { return SendStat(id, EncodeFileNameToString(path), flags); });
}
bool SftpcManager2::PostRename(const ucs2string& oldPath, const ucs2string& newPath, ResponseEvent& ev) {
    return Post(18, ev, [&](uint32_t id) {
        return SendRename(id, EncodeFileNameToString(oldPath), EncodeFileNameToString(newPath));
    });
}
bool SftpcManager2::PostReadLink(const ucs2string& path, ResponseEvent& ev) {
    return Post(19, ev, [&](uint32_t id) { return SendReadLink(id, EncodeFileNameToString(path)); });
}
bool SftpcManager2::PostSymLink(const ucs2string& linkPath, const ucs2string& targetPath, ResponseEvent& ev) {
    return Post(20, ev, [&](uint32_t id) {
        return SendSymLink(id, EncodeFileNameToString(linkPath), EncodeFileNameToString(targetPath));
    });
}
bool SftpcManager2::PostExtended(const std::string& request, const std::string& data, ResponseEvent& ev) {
    // This request may be answered by an extended reply (201) or by a plain status.
    return Post(200, ev, [&](uint32_t id) { return SendExtended(id, request, data); });
}

// ---- delivery ----

void SftpcManager2::OnVersion(uint32_t version, const std::vector<ExtensionPair>& extensions) {
    // VERSION answers INIT once, before anything else.
    if (HasNegotiated()) throw ProtocolError("Unexpected SSH_FXP_VERSION packet.");
    // The server may lower the version but not raise it: with m_Version at 4, an answer of 3 is
    // adopted and 5 is refused.
    if (version > m_Version) throw ProtocolError("Invalid protocol version.");
    {
        std::lock_guard<std::mutex> g(m_StateLock);
        m_Version = version;
        // Default line ending; from version 4 on the server may replace it with a "newline"
        // extension, and the last one listed wins.
        m_Newline = "\r\n";
        if (version >= 4)
            for (const auto& [name, data] : extensions)
                if (name == "newline") m_Newline = data;
        m_Negotiated = true;
    }
    // Called after the block so that m_StateLock, which is not recursive, is free again while the
    // callbacks run.
    OnVersionNegotiated(version);
    OnSessionReady();
}

// Removes the event that belongs to a reply and checks that the reply type is legal for the
// recorded request. The handlers call it with m_Lock held and must then settle the returned event
// themselves, since the mapper no longer knows it.
ResponseEvent SftpcManager2::TakeResponseEvent(uint32_t id, uint8_t replyType) {
    if (!HasNegotiated()) throw ProtocolError("Unexpected packet type.");
    ResponseEvent ev;
    try {
        ev = m_PacketIdMapper.GetEvent(id);
    } catch (const PacketIdMapper::Err&) {
        throw ProtocolError("Invalid packet id.");
    }
    const uint8_t req = ev.GetRequestType();
    bool ok = false;
    switch (replyType) {
    // A status may answer any request; the other reply types are tied to particular ones. Data
    // (103) for a read (5) passes, while data for a directory read (12) ends the session.
    case 101: ok = true; break;
    case 102: ok = req == 3 || req == 11; break;
    case 103: ok = req == 5; break;
    case 104: ok = req == 12 || req == 16 || req == 19; break;
    case 105: ok = req == 7 || req == 8 || req == 17; break;
    case 201: ok = req == 200; break;
    default: break;
    }
    if (!ok) {
        MarkClosedAndFailAll();
        // This event has already left the map, so FailAll() did not reach it and its waiter has to
        // be woken separately.
        ev.SetResponse(new StatusResponse(SSH_FX_CONNECTION_LOST));
        throw ProtocolError("Unexpected packet type.");
    }
    return ev;
}

void SftpcManager2::OnStatus(uint32_t id, uint32_t code, const std::string& message, const std::string& language) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    // Closing has already failed the pending events, so late replies are dropped instead of being
    // treated as unknown ids.
    if (m_Closed) return;
    ResponseEvent ev = TakeResponseEvent(id, 101);
    ev.SetResponse(new StatusResponse(code, DecodeText(message), ascstring(language)));
}

void SftpcManager2::OnHandle(uint32_t id, const std::string& handle) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    if (m_Closed) return;
    ResponseEvent ev = TakeResponseEvent(id, 102);
    {
        // Held across both the check and SetResponse(). An Abort() from another thread therefore
        // comes either before the check, and the close is posted here, or after the handle is
        // stored, and then it returns false and leaves the close to its caller.
        std::lock_guard<std::recursive_mutex> el(ev.Lock());
        if (ev.IsAborted()) {
            try {
                ResponseEvent closing;
                PostClose(handle, closing);
            } catch (...) {
            }
        }
        ev.SetResponse(new HandleResponse(handle));
    }
}

void SftpcManager2::OnData(uint32_t id, std::string& data) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    if (m_Closed) return;
    ResponseEvent ev = TakeResponseEvent(id, 103);
    ev.SetResponse(new DataResponse(std::move(data)));
}

void SftpcManager2::OnName(uint32_t id, const std::vector<WireNameEntry>& entries) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    if (m_Closed) return;
    ResponseEvent ev = TakeResponseEvent(id, 104);
    // An empty list becomes an end-of-file status. Hence a NameResponse has at least one entry,
    // and callers such as RealPath() may take front() without checking.
    if (entries.empty()) {
        ev.SetResponse(new StatusResponse(SSH_FX_EOF, ucs2string(u"rirudez: Empty SSH_FXP_NAME packet received.")));
        return;
    }
    auto* r = new NameResponse;
    for (const WireNameEntry& w : entries) {
        NameEntry e;
        e.fileName = DecodeText(w.fileName);
        // From version 4 on a missing long name is built from the attributes; in older versions it
        // stays empty.
        e.longName = DecodeText(w.longName.empty() && GetVersion() >= 4 ? LongListingLine(w.fileName, w.attrs)
                                                                         : w.longName);
        e.attrs = w.attrs;
        r->entries.push_back(std::move(e));
    }
    // Ownership of the list passes to the event.
    ev.SetResponse(r);
}

void SftpcManager2::OnAttrs(uint32_t id, const Attrs& attrs) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    if (m_Closed) return;
    ResponseEvent ev = TakeResponseEvent(id, 105);
    ev.SetResponse(new AttrsResponse(attrs));
}

void SftpcManager2::OnExtendedReply(uint32_t id, std::string& data) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    if (m_Closed) return;
    ResponseEvent ev = TakeResponseEvent(id, 201);
    ev.SetResponse(new ReplyResponse(std::move(data)));
}

// ---- session end ----

void SftpcManager2::HandleProtocolError(const std::string& text) {
    // Waiters are released first, before the base class handles the error.
    MarkClosedAndFailAll();
    SftpcManager::HandleProtocolError(text);
}

void SftpcManager2::OnDeliveryException(const std::exception* e) {
    MarkClosedAndFailAll();
    SftpcManager::OnDeliveryException(e);
}

void SftpcManager2::OnDetached() { MarkClosedAndFailAll(); }

namespace {
ucs2string Widen(const std::string& ansi) { return ucs2string(dbcsstring(RuntimeAnsiCodePage(), ansi)); }
}  // namespace

// Requests posted before the channel was up are already waiting, so they are failed before the
// message goes out.
void SftpcManager2::OnChannelOpenFailed(const std::string& text) {
    MarkClosedAndFailAll();
    Message(ucs2string(u"Could not open session channel for SFTP: ") + Widen(text), false);
}

void SftpcManager2::OnSubsystemRejected() {
    MarkClosedAndFailAll();
    Message(ucs2string(u"The server has rejected the SFTP request."), false);
}

void SftpcManager2::OnProtocolError(const std::string& text) {
    Message(ucs2string(u"SFTP protocol error: ") + Widen(text), false);
}

void SftpcManager2::OnDataException(const std::exception* e) {
    Message(ucs2string(u"Data exception caught by SFTP: ") + Widen(e ? e->what() : ""), false);
}

// An error is reported even when quiet is set; quiet only drops the closing line.
void SftpcManager2::ReportSessionEnd(bool quiet) {
    const std::string err = GetErrorText();
    if (!err.empty())
        Message(ucs2string(u"SFTP session received the following error: ") + ucs2string(utf8string(err)), false);
    if (!quiet) Message(ucs2string(u"Closing SFTP session"), false);
}

// The language tag appears only along with a message. Message "disk full" and language "en" give
// the status text followed by " Extended information (lang: en): disk full".
ucs2string SftpcManager2::FormatSftpStatus(const SftpStatus& status) {
    ucs2string s = StatusTextW(status.code);
    if (!status.message.empty()) {
        s += u" Extended information";
        if (!status.language.empty()) s += ucs2string(u" (lang: ") + ucs2string(status.language) + u")";
        s += u": ";
        s += status.message;
    }
    return s;
}

}  // namespace SFTP
