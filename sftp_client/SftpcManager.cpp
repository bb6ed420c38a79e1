/*
 * Frames SFTP requests for an SSH channel and turns the bytes that come back into On... callbacks.
 * Once the channel is open it asks for the "sftp" subsystem, and only a success reply queues INIT.
 * The Send... methods build packet bodies, partly by GetVersion(), and QueuePacket puts them
 * length-prefixed into m_SendQueue under m_SendLock; PullOutput drains that queue in chunks that
 * ignore packet borders. Receive appends to m_RecvQueue and ParseInput takes out whole packets, so
 * a partial one waits for more data. A malformed packet sets m_Stopped, after which further input
 * is dropped.
 */
#include "sftp_client/SftpcManager.h"

#include <cryptopp/filters.h>

#include "platform/core/Logger.h"
#include "ssh/SshErrors.h"
#include "ssh/SshWire.h"

namespace SFTP {

using SSH::GetByte;
using SSH::GetString;
using SSH::GetUInt32;
using SSH::PutByte;
using SSH::PutString;
using SSH::PutUInt32;
using SSH::PutUInt64;

namespace {

// The encoded attributes are appended raw: on the wire they carry no length prefix, so PutString
// would be wrong here.
void PutAttrs(CryptoPP::ByteQueue& q, const Attrs& a, uint32_t version) {
    std::string bytes;
    EncodeAttrs(a, version, bytes);
    q.Put(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

// ---- channel ----

SftpcManager::SftpcManager(SSH::Manager& manager, uint32_t version)
    : SSH::Channel(manager, "session"), m_Version(version) {
    // Starts signalled, so the first wait on its handle returns even with nothing queued;
    // OnWaitReturned then clears it.
    m_SendEvent.SetState(true);
    const SSH::TransportState& ts = manager.Transport();
    // Takes the identification line of the end that acts as server: our own when the side is 2,
    // otherwise the peer's. The search below decides the path order in SendSymLink.
    m_ServerIdentification = ts.GetProtocolSide() == 2 ? ts.ownVersion.line : ts.peerVersion.line;
    m_ServerIsOpenSsh = m_ServerIdentification.find("OpenSSH") != std::string::npos;
}

SftpcManager::~SftpcManager() = default;

// Names are UTF-8 from version 4 on and code page bytes below it. The version is looked up at each
// call, so bytes encoded under one version must not be reused under another.
void SftpcManager::EncodeFileName(const ucs2string& path, std::string& out) const {
    if (GetVersion() >= 4) {
        utf8string u;
        utf8string::FromUcs2(path, u);
        out.assign(u.data(), u.size());
    } else {
        dbcsstring d;
        dbcsstring::FromUcs2(path, d);
        out.assign(d.data(), d.size());
    }
}

// Has to mirror the version split in EncodeFileName, or a name taken from a listing could not be
// sent back to the server.
void SftpcManager::DecodeFileName(const std::string& bytes, ucs2string& out) const {
    if (GetVersion() >= 4)
        out = ucs2string(utf8string(bytes));
    else
        out = ucs2string(dbcsstring(RuntimeAnsiCodePage(), bytes));
}

std::string SftpcManager::EncodeFileNameToString(const ucs2string& path) const {
    std::string s;
    EncodeFileName(path, s);
    return s;
}

ucs2string SftpcManager::DecodeText(const std::string& bytes) const {
    ucs2string s;
    DecodeFileName(bytes, s);
    return s;
}

std::string SftpcManager::GetNewline() const {
    std::lock_guard<std::mutex> g(m_StateLock);
    return m_Newline;
}

std::string SftpcManager::GetErrorText() const {
    std::lock_guard<std::mutex> g(m_StateLock);
    return m_ErrorText;
}

// The flag goes up before Close(), so a later PullOutput removes queued packets without writing
// them.
void SftpcManager::CloseChannel() {
    m_discarding = true;
    Close();
}

void SftpcManager::HandleProtocolError(const std::string& text) {
    CloseChannel();
    OnProtocolError(text);
}

// The request data is itself an SSH string: 00 00 00 04 followed by "sftp". Passing true asks for
// a reply, and OnRequestReply sends INIT only when that reply is a success.
void SftpcManager::OnOpenConfirmed(SSH::Manager&, SSH::BT&) {
    CryptoPP::ByteQueue q;
    PutString(q, "sftp");
    SendRequest("subsystem", true, SSH::QueueToString(q));
    OnSubsystemRequested();
}

void SftpcManager::OnOpenFailed(SSH::Manager&, uint32_t, const std::string& description, const std::string&) {
    OnChannelOpenFailed(description);
}

void SftpcManager::OnRequestReply(bool success, SSH::BT&) {
    if (success) {
        SendInit(m_Version);
        OnInitSent();
        return;
    }
    CloseChannel();
    OnSubsystemRejected();
}

void SftpcManager::Receive(const uint8_t* data, size_t n, bool extended, uint32_t) {
    if (extended) {
        // With 65530 bytes stored and 100 arriving, 6 are kept; from 65536 on nothing is added.
        // The lock is needed because GetErrorText may run on another thread.
        std::lock_guard<std::mutex> g(m_StateLock);
        // The server's standard error is for the log; a flood of it is cut.
        if (m_ErrorText.size() < 65536) m_ErrorText.append(reinterpret_cast<const char*>(data), std::min<size_t>(n, 65536 - m_ErrorText.size()));
        return;
    }
    // ParseInput has emptied the queue by then and the packet borders are lost, so later bytes
    // could not be interpreted.
    if (m_Stopped) return;
    m_RecvQueue.Put(data, n);
    OnDataReceived();
    ParseInput();
}

void SftpcManager::OnDeliveryException(const std::exception* e) {
    CloseChannel();
    OnDataException(e);
}

// The prefix is big-endian and counts the body without itself. A CLOSE with a 4-byte handle has a
// body of 1 + 4 + 4 + 4 = 13 bytes, so 17 bytes are queued, starting 00 00 00 0D. Framing happens
// before the lock is taken, and the whole frame goes in at once, so packets from different threads
// cannot interleave.
void SftpcManager::QueuePacket(const CryptoPP::ByteQueue& body) {
    std::string bytes = SSH::QueueToString(body);
    std::string framed;
    framed.reserve(bytes.size() + 4);
    const uint32_t n = uint32_t(bytes.size());
    for (int s = 24; s >= 0; s -= 8) framed.push_back(char((n >> s) & 0xFF));
    framed += bytes;
    std::lock_guard<std::mutex> g(m_SendLock);
    m_SendQueue.Put(reinterpret_cast<const uint8_t*>(framed.data()), framed.size());
    m_SendEvent.SetState(true);
}

size_t SftpcManager::QueuedBytes() const {
    std::lock_guard<std::mutex> g(m_SendLock);
    return size_t(m_SendQueue.MaxRetrievable());
}

// Empties the queue but leaves m_SendEvent as it is; PullOutput copes with that by returning when
// nothing is queued.
std::string SftpcManager::TakeQueued() {
    std::lock_guard<std::mutex> g(m_SendLock);
    std::string s = SSH::QueueToString(m_SendQueue);
    m_SendQueue.Clear();
    return s;
}

// Takes at most maxBytes, even from the middle of a packet: with 17 bytes queued and a limit of
// 10, 10 go now and the event is set again for the other 7. The write happens after m_SendLock is
// released, so threads posting requests do not wait for it.
void SftpcManager::PullOutput(size_t maxBytes) {
    std::string chunk;
    {
        std::lock_guard<std::mutex> g(m_SendLock);
        size_t n = std::min<size_t>(maxBytes, size_t(m_SendQueue.MaxRetrievable()));
        if (!n) return;
        chunk.resize(n);
        m_SendQueue.Get(reinterpret_cast<uint8_t*>(chunk.data()), n);
        if (m_SendQueue.AnyRetrievable()) m_SendEvent.SetState(true);
    }
    if (m_discarding) return;
    Write(chunk);
}

void SftpcManager::GetWaitHandles(std::vector<int>& fds, bool outputBlocked) {
    fds.push_back(m_CloseEvent.GetHandle());
    // The send event stays set while data is queued, so waiting on it with output blocked would
    // return at once again and again. The close event is watched either way.
    if (!outputBlocked) fds.push_back(m_SendEvent.GetHandle());
}

void SftpcManager::OnWaitReturned() {
    // Clear first, then look at the queue. A packet queued before the clear is found by the check,
    // and one queued after it sets the event itself; the opposite order could lose a wake-up.
    m_SendEvent.SetState(false);
    {
        std::lock_guard<std::mutex> g(m_SendLock);
        if (m_SendQueue.AnyRetrievable()) m_SendEvent.SetState(true);
    }
    // RequestClose only sets the event; the close itself is done here, on the thread that waits.
    // Resetting the event keeps the next wait from closing again.
    if (m_CloseEvent.IsSet()) {
        CloseChannel();
        m_CloseEvent.SetState(false);
    }
}

// ---- request encoders ----

bool SftpcManager::SendInit(uint32_t version) {
    // INIT has no request id; its version stands where other requests have one.
    CryptoPP::ByteQueue q;
    PutByte(q, 1);
    PutUInt32(q, version);
    QueuePacket(q);
    return true;
}

bool SftpcManager::SendOpen(uint32_t id, const std::string& path, uint32_t pflags, const Attrs& attrs) {
    // Read once, so the flags and the attributes follow the same version.
    const uint32_t v = GetVersion();
    CryptoPP::ByteQueue q;
    PutByte(q, 3);
    PutUInt32(q, id);
    PutString(q, path);
    // The text-mode bit 0x40 exists from version 4 on; below that 0x41 is sent as 0x01.
    PutUInt32(q, v < 4 ? (pflags & ~0x40u) : pflags);
    PutAttrs(q, attrs, v);
    QueuePacket(q);
    return true;
}

namespace {
// Writes type, id and then each string, length-prefixed, in argument order. Numbers and attributes
// that follow the strings are appended by the caller.
template <class... S>
CryptoPP::ByteQueue Simple(uint8_t type, uint32_t id, const S&... strings) {
    CryptoPP::ByteQueue q;
    PutByte(q, type);
    PutUInt32(q, id);
    (PutString(q, strings), ...);
    return q;
}
}  // namespace

bool SftpcManager::SendClose(uint32_t id, const std::string& handle) {
    QueuePacket(Simple(4, id, handle));
    return true;
}

bool SftpcManager::SendRead(uint32_t id, const std::string& handle, uint64_t offset, uint32_t length) {
    CryptoPP::ByteQueue q = Simple(5, id, handle);
    PutUInt64(q, offset);
    PutUInt32(q, length);
    QueuePacket(q);
    return true;
}

bool SftpcManager::SendWrite(uint32_t id, const std::string& handle, uint64_t offset, const std::string& data) {
    CryptoPP::ByteQueue q = Simple(6, id, handle);
    PutUInt64(q, offset);
    PutString(q, data);
    QueuePacket(q);
    return true;
}

bool SftpcManager::SendRemove(uint32_t id, const std::string& path) {
    QueuePacket(Simple(13, id, path));
    return true;
}

bool SftpcManager::SendRename(uint32_t id, const std::string& oldPath, const std::string& newPath) {
    // Rename needs version 2. On false nothing was queued, so no reply will arrive for this id;
    // the same holds for the version 3 checks further down.
    if (GetVersion() < 2) return false;
    QueuePacket(Simple(18, id, oldPath, newPath));
    return true;
}

bool SftpcManager::SendMkdir(uint32_t id, const std::string& path, const Attrs& attrs) {
    CryptoPP::ByteQueue q = Simple(14, id, path);
    PutAttrs(q, attrs, GetVersion());
    QueuePacket(q);
    return true;
}

bool SftpcManager::SendRmdir(uint32_t id, const std::string& path) {
    QueuePacket(Simple(15, id, path));
    return true;
}

bool SftpcManager::SendOpenDir(uint32_t id, const std::string& path) {
    QueuePacket(Simple(11, id, path));
    return true;
}

bool SftpcManager::SendReadDir(uint32_t id, const std::string& handle) {
    QueuePacket(Simple(12, id, handle));
    return true;
}

bool SftpcManager::SendStat(uint32_t id, const std::string& path, uint32_t flags) {
    CryptoPP::ByteQueue q = Simple(17, id, path);
    // The flags field exists from version 4 on, where owner and group moved from bit 0x02 to 0x80:
    // 0x0F becomes 0x8D.
    if (GetVersion() >= 4) PutUInt32(q, (flags & 0x02) ? ((flags & ~0x02u) | 0x80u) : flags);
    QueuePacket(q);
    return true;
}

bool SftpcManager::SendLStat(uint32_t id, const std::string& path, uint32_t flags) {
    CryptoPP::ByteQueue q = Simple(7, id, path);
    // Unlike SendStat this drops bit 0x02 without setting 0x80 (0x0F becomes 0x0D), so a caller
    // that wants owner and group passes 0x80 itself. SendFStat does the same.
    if (GetVersion() >= 4) PutUInt32(q, flags & ~0x02u);
    QueuePacket(q);
    return true;
}

bool SftpcManager::SendFStat(uint32_t id, const std::string& handle, uint32_t flags) {
    CryptoPP::ByteQueue q = Simple(8, id, handle);
    if (GetVersion() >= 4) PutUInt32(q, flags & ~0x02u);
    QueuePacket(q);
    return true;
}

bool SftpcManager::SendSetStat(uint32_t id, const std::string& path, const Attrs& attrs) {
    CryptoPP::ByteQueue q = Simple(9, id, path);
    PutAttrs(q, attrs, GetVersion());
    QueuePacket(q);
    return true;
}

bool SftpcManager::SendFSetStat(uint32_t id, const std::string& handle, const Attrs& attrs) {
    CryptoPP::ByteQueue q = Simple(10, id, handle);
    PutAttrs(q, attrs, GetVersion());
    QueuePacket(q);
    return true;
}

bool SftpcManager::SendReadLink(uint32_t id, const std::string& path) {
    if (GetVersion() < 3) return false;
    QueuePacket(Simple(19, id, path));
    return true;
}

bool SftpcManager::SendSymLink(uint32_t id, const std::string& linkPath, const std::string& targetPath) {
    if (GetVersion() < 3) return false;
    // OpenSSH's server takes the two paths the other way round.
    QueuePacket(m_ServerIsOpenSsh ? Simple(20, id, targetPath, linkPath) : Simple(20, id, linkPath, targetPath));
    return true;
}

bool SftpcManager::SendRealPath(uint32_t id, const std::string& path) {
    QueuePacket(Simple(16, id, path));
    return true;
}

bool SftpcManager::SendExtended(uint32_t id, const std::string& request, const std::string& data) {
    if (GetVersion() < 3) return false;
    CryptoPP::ByteQueue q = Simple(200, id, request);
    // Appended without a length, since the layout depends on the request; the caller encodes the
    // fields beforehand.
    q.Put(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    QueuePacket(q);
    return true;
}

// ---- packet parser ----

namespace {

// Reads the first character of an "ls -l" style line: "drwxr-xr-x ..." gives a directory. An empty
// line or another letter gives the unknown type.
uint8_t TypeFromLongName(const std::string& longName) {
    switch (longName.empty() ? '\0' : longName[0]) {
    case '-': return SSH_FILEXFER_TYPE_REGULAR;
    case 'd': return SSH_FILEXFER_TYPE_DIRECTORY;
    case 'l': return SSH_FILEXFER_TYPE_SYMLINK;
    case 'b':
    case 'c':
    case 'p':
    case 's': return SSH_FILEXFER_TYPE_SPECIAL;
    default: return SSH_FILEXFER_TYPE_UNKNOWN;
    }
}

// Reads attributes from the queue through the shared decoder.
Attrs ReadAttrs(CryptoPP::ByteQueue& q, size_t end, uint32_t version) {
    // `end` is the number of bytes at the tail that do not belong to the attributes.
    const size_t avail = size_t(q.MaxRetrievable()) - end;
    std::string bytes(avail, '\0');
    // The size of the attributes is known only after decoding, so the bytes are peeked and just
    // the `pos` bytes used are skipped; the next name entry starts there.
    q.Peek(reinterpret_cast<uint8_t*>(bytes.data()), avail);
    size_t pos = 0;
    Attrs a(SSH_FILEXFER_TYPE_UNKNOWN);
    if (!DecodeAttrs(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), pos, version, a))
        throw SftpcManager::ProtocolError("Unexpected end of packet.");
    q.Skip(pos);
    // Below version 4 the type travels only in the permission bits: without
    // it a folder would be a file, and a recursive listing would not descend.
    if (version < 4) a.type = a.EffectiveType();
    return a;
}

}  // namespace

// Returns true when more bytes are needed and false once parsing has stopped. An incomplete packet
// is only peeked at, so the next call starts again at its length field.
bool SftpcManager::ParseInput() {
    while (!m_Stopped) {
        if (m_RecvQueue.MaxRetrievable() < 4) return true;
        uint8_t lb[4];
        m_RecvQueue.Peek(lb, 4);
        const uint32_t L = (uint32_t(lb[0]) << 24) | (uint32_t(lb[1]) << 16) | (uint32_t(lb[2]) << 8) | lb[3];
        try {
            // Checked before waiting for the body, so an oversized claim fails at once and is not
            // buffered. Exactly 262144 is still accepted.
            if (L > kMaxPacketLength) throw ProtocolError("Packet too long.");
            if (L == 0) throw ProtocolError("Unexpected end of packet.");
            if (m_RecvQueue.MaxRetrievable() < uint64_t(L) + 4) return true;
            // A well-formed DATA reply goes from the queue straight into its
            // string; anything else takes the checked path below.
            uint8_t head[13];
            // The 13 bytes are length, type, id and data length (4 + 1 + 4 + 4). L >= 9 makes sure
            // they all belong to this packet.
            if (L >= 9 && m_RecvQueue.Peek(head, sizeof head) == sizeof head && head[4] == 103) {
                auto be32 = [](const uint8_t* b) {
                    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
                };
                const uint32_t id = be32(head + 5);
                const uint32_t n = be32(head + 9);
                // Type, id and data length take 9 bytes, so 32768 data bytes need L = 32777. On a
                // mismatch nothing has been removed yet, and the path below reads the same packet
                // and rejects it.
                if (n == L - 9) {
                    m_RecvQueue.Skip(sizeof head);
                    std::string data(n, '\0');
                    if (n) m_RecvQueue.Get(reinterpret_cast<uint8_t*>(data.data()), n);
                    static_cast<SftpcResponseInterface*>(this)->OnData(id, data);
                    // The buffer is wiped after the callback, so a handler must take over or copy
                    // the data before it returns.
                    std::fill(data.begin(), data.end(), '\0');
                    continue;
                }
            }
            m_RecvQueue.Skip(4);
            CryptoPP::ByteQueue pkt;
            // The packet gets its own queue, so a field with a false length cannot read into the
            // next packet.
            m_RecvQueue.TransferTo(pkt, L);
            const size_t R = 0;
            auto left = [&]() { return size_t(pkt.MaxRetrievable()); };
            // Counts may not claim more entries than the bytes left could hold.
            auto checkCount = [&](uint32_t count, size_t minBytes) {
                if (uint64_t(count) * minBytes > left()) throw ProtocolError("Unexpected end of packet.");
            };
            const uint8_t type = GetByte(pkt);
            // Fixed for the whole packet: a version change made in OnVersion counts from the next
            // packet on.
            const uint32_t version = GetVersion();
            // Called before the callback, so a packet with surplus bytes is rejected before its
            // handler sees it.
            auto finish = [&]() {
                const size_t l = left();
                if (l > 0) throw ProtocolError("Unexpected packet data.");
            };
            try {
                switch (type) {
                case 2: {
                    uint32_t v = GetUInt32(pkt);
                    std::vector<ExtensionPair> ext;
                    while (left() > 0) {
                        // Read in its own statement because the order in which function arguments
                        // are evaluated is not fixed; name and value could otherwise swap.
                        std::string name = GetString(pkt);
                        ext.emplace_back(name, GetString(pkt));
                    }
                    finish();
                    OnVersion(v, ext);
                    break;
                }
                case 101: {
                    uint32_t id = GetUInt32(pkt);
                    uint32_t code = GetUInt32(pkt);
                    std::string message, language;
                    // Below version 3 the packet ends after the code. From 3 on the texts may be
                    // missing together, but a message without a language is an error.
                    if (version >= 3 && left() > 0) {
                        message = GetString(pkt);
                        language = GetString(pkt);
                    }
                    finish();
                    OnStatus(id, code, message, language);
                    break;
                }
                case 102: {
                    uint32_t id = GetUInt32(pkt);
                    std::string handle = GetString(pkt);
                    finish();
                    OnHandle(id, handle);
                    break;
                }
                case 103: {
                    uint32_t id = GetUInt32(pkt);
                    std::string data = GetString(pkt);
                    finish();
                    static_cast<SftpcResponseInterface*>(this)->OnData(id, data);
                    std::fill(data.begin(), data.end(), '\0');
                    break;
                }
                case 104: {
                    uint32_t id = GetUInt32(pkt);
                    uint32_t count = GetUInt32(pkt);
                    // The smallest entry is 9 bytes from version 4 on (name length, flags, type)
                    // and 12 below (two string lengths, flags). A count of 1000 at version 3 needs
                    // 12000 bytes left, which keeps a false count from driving the reserve below.
                    checkCount(count, version >= 4 ? 9 : 12);
                    std::vector<WireNameEntry> entries;
                    entries.reserve(count);
                    for (uint32_t i = 0; i < count; ++i) {
                        WireNameEntry e;
                        e.fileName = GetString(pkt);
                        if (version < 4) e.longName = GetString(pkt);
                        e.attrs = ReadAttrs(pkt, R, version);
                        // Used when the server sent no permission bits to derive the type from.
                        if (version <= 3 && e.attrs.type == SSH_FILEXFER_TYPE_UNKNOWN)
                            e.attrs.type = TypeFromLongName(e.longName);
                        entries.push_back(std::move(e));
                    }
                    finish();
                    OnName(id, entries);
                    break;
                }
                case 105: {
                    uint32_t id = GetUInt32(pkt);
                    Attrs a = ReadAttrs(pkt, R, version);
                    finish();
                    OnAttrs(id, a);
                    break;
                }
                case 201: {
                    uint32_t id = GetUInt32(pkt);
                    // Everything after the id is handed over undecoded, so nothing can be left for
                    // finish() to check.
                    std::string data(left(), '\0');
                    if (!data.empty()) pkt.Get(reinterpret_cast<uint8_t*>(data.data()), data.size());
                    OnExtendedReply(id, data);
                    break;
                }
                default: throw ProtocolError("Invalid packet type.");
                }
            } catch (const SSH::CauseToDisconnect&) {
                // Turned into a ProtocolError so that it ends in the handler below and does not
                // leave ParseInput.
                throw ProtocolError("Unexpected end of packet.");
            }
        } catch (const ProtocolError& e) {
            // Set before the handler runs, so input delivered during the callbacks is already
            // ignored.
            m_Stopped = true;
            m_RecvQueue.Clear();
            HandleProtocolError(e.what());
            return false;
        }
    }
    // Reached when m_Stopped was set before the call or by a callback during the loop.
    return false;
}

}  // namespace SFTP
