#include "ssh/SftpSession.h"

#include <cryptopp/filters.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "platform/core/Logger.h"
#include "runtime/Exceptions.h"
#include "runtime/SftpRecords.h"
#include "ssh/PathUtils.h"
#include "ssh/SshWire.h"

namespace SftpServerImplementation {

using namespace SSH;

namespace {
// Thrown once a failure reply has been sent.
class CRequestError : public std::runtime_error {
public:
    CRequestError() : std::runtime_error("") {}
};

std::string Str(const CryptoPP::ByteQueue& q) { return QueueToString(q); }

std::string Utf8(const plib::TString& t) { return t.ToNarrow(); }
}  // namespace

// ---- authentication ----

CSftpServerAuthenticator::CSftpServerAuthenticator(std::shared_ptr<Ftp::IServerHandler> handler)
    : m_handler(std::move(handler)) {
    session.StartTick = Ftp::GetTickCount();
    // Failures name only what can succeed here.
    enabledMethods = SSH::AUTH_PASSWORD;
}

void CSftpServerAuthenticator::ReportGone() {
    if (!m_checked || m_goneReported) return;
    m_goneReported = true;
    try {
        m_handler->OnClientDisconnected(session);
    } catch (...) {
    }
}

void CSftpServerAuthenticator::Start() {
    m_checked = true;
    Ftp::ErrorCode result = m_handler->GetWelcomeMessage(session);
    if (!result.IsSuccess()) {
        ReportGone();
        throw CauseToDisconnect(SSH_DISCONNECT_HOST_NOT_ALLOWED_TO_CONNECT, result.GetText(true).ToAnsi(), "en");
    }
    SendUserAuthBanner(Utf8(result.GetText(true)) + "\n", "en");
}

void CSftpServerAuthenticator::HandleUserAuth_Password(const CryptoPP::SecByteBlock& password) {
    plib::TString pass = plib::TString::FromMultiByte(password.data(), int32_t(password.size()));
    session.UserName = plib::TString::FromMultiByte(UserName().data(), int32_t(UserName().size()));
    session.Password = pass;
    Ftp::ErrorCode result = m_handler->Login(session);
    if (result.Code == Ftp::ErrorCode::TryLater)
        throw CauseToDisconnect(SSH_DISCONNECT_TOO_MANY_CONNECTIONS, result.GetText(true).ToAnsi(), "en");
    if (result.Code == Ftp::ErrorCode::Complete)
        SendUserAuthSuccess();
    else
        SendUserAuthFailure();
}

// ---- session manager ----

CSftpSessionManager::CSftpSessionManager(std::shared_ptr<TransportState> transport,
                                         CSftpServerAuthenticator& authenticator,
                                         std::shared_ptr<Ftp::IServerHandler> handler)
    : ManagerWithLoop(authenticator, std::move(transport)), m_handler(std::move(handler)),
      m_authenticator(authenticator) {}

CSftpSessionManager::~CSftpSessionManager() = default;

Channel* CSftpSessionManager::NewResponderChannel(const std::string& type, BT&) {
    if (type != "session") {
        plib::Log(5, u"SftpServerImplementation::CSftpSessionManager::NewResponderChannel type == "
                     u"SSH::SshChannels::Session()");
        return nullptr;
    }
    if (!m_authenticator.session.LoggedIn) return nullptr;
    return new CSftpChannel(m_handler, *this, m_authenticator.session, m_openHandles);
}

// ---- SFTP channel ----

CSftpChannel::CSftpChannel(std::shared_ptr<Ftp::IServerHandler> handler, Manager& manager,
                           const Ftp::CAuthenticationInfo& session, std::shared_ptr<size_t> sessionHandles)
    : Channel(manager, "session"), m_session(session), m_handler(std::move(handler)),
      m_sessionHandles(sessionHandles ? std::move(sessionHandles) : std::make_shared<size_t>(0)) {
    m_session.ServerType = u"Secure FTP";
}

// The connection's end is reported by its session, once, not per channel.
// Data received but not yet written still reaches the file.
CSftpChannel::~CSftpChannel() {
    try {
        FlushWrites();
    } catch (...) {
    }
    std::fill(m_receive.begin(), m_receive.end(), '\0');
    *m_sessionHandles -= m_files.size() + m_dirs.size();
}

bool CSftpChannel::HandleChannelRequest(Manager&, const std::string& type, bool, BT& data, std::string&) {
    if (type != "subsystem") return false;
    if (GetString(data) != "sftp") return false;
    m_subsystem = true;
    return true;
}

// Clients such as scp take the channel's exit status as the result of the
// whole copy (RFC 4254 6.10).
void CSftpChannel::EndSubsystem() {
    if (m_subsystem && !Closing() && state == OPEN) {
        m_subsystem = false;
        SendWithBudget(sendWindow);
        SendRequest("exit-status", false, std::string(4, '\0'));
    }
    Close();
}

void CSftpChannel::Receive(const uint8_t* data, size_t n, bool extended, uint32_t) {
    if (extended || m_tooLong) return;
    m_receive.append(reinterpret_cast<const char*>(data), n);
    ProcessInput();
}

void CSftpChannel::OnInputIdle() {
    try {
        FlushWrites();
    } catch (...) {
        Close();
    }
}

void CSftpChannel::ReceiveEnd() {
    m_inputEnded = true;
    ProcessInput();
}

void CSftpChannel::ProcessInput() {
    size_t pos = m_receiveAt;
    bool waiting = false;
    try {
        while (!m_tooLong && m_receive.size() - pos >= 4) {
            if (QueuedOutput() > kMaxQueuedOutput) {
                waiting = true;
                break;
            }
            uint32_t length = CryptoPP::GetWord<uint32_t>(false, CryptoPP::BIG_ENDIAN_ORDER,
                                                          reinterpret_cast<const uint8_t*>(m_receive.data()) + pos);
            if (length > kMaxPacket) {
                // Nothing more is delivered; the channel stays open until closed.
                m_tooLong = true;
                std::fill(m_receive.begin(), m_receive.end(), '\0');
                m_receive.clear();
                pos = 0;
                break;
            }
            if (m_receive.size() - pos - 4 < length) break;
            ProcessPacket(reinterpret_cast<const uint8_t*>(m_receive.data()) + pos + 4, length);
            pos += 4 + length;
        }
    } catch (...) {
        m_tooLong = true;
        m_receive.clear();
        m_receiveAt = 0;
        Close();
        return;
    }
    // What is left (mostly part of a packet) moves to the front only now and
    // then, not after every piece of channel data.
    if (pos == m_receive.size()) {
        m_receive.clear();
        pos = 0;
    } else if (pos >= kReceiveCompactAt) {
        m_receive.erase(0, pos);
        pos = 0;
    }
    m_receiveAt = pos;
    m_holding = waiting;
    if (m_inputEnded) {
        try {
            FlushWrites();
        } catch (...) {
            Close();
            return;
        }
    }
    // The peer's end closes the channel once what it sent before is answered.
    if (m_inputEnded && !waiting) EndSubsystem();
}

void CSftpChannel::SendReply(const std::string& payload) {
    uint8_t length[4];
    CryptoPP::PutWord(false, CryptoPP::BIG_ENDIAN_ORDER, length, NarrowInt(uint64_t(payload.size())));
    Write(length, 4);
    Write(payload);
}

void CSftpChannel::SendStatus(uint32_t id, uint32_t code, const plib::TString& message) {
    CryptoPP::ByteQueue q;
    PutByte(q, 101);
    PutUInt32(q, id);
    PutUInt32(q, code);
    if (m_version > 2) {
        PutString(q, message.ToAnsi());
        PutString(q, "en");
    }
    SendReply(Str(q));
}

void CSftpChannel::SendHandle(const std::string& handle, uint32_t id) {
    CryptoPP::ByteQueue q;
    PutByte(q, 102);
    PutUInt32(q, id);
    PutString(q, handle);
    SendReply(Str(q));
}

void CSftpChannel::SendData(const Ftp::ByteVector& data, uint32_t id) {
    SendData(data.data(), data.size(), id);
}

void CSftpChannel::SendData(const uint8_t* data, size_t n, uint32_t id) {
    // Written in place: the data is copied once, into the channel.
    uint8_t head[13];
    CryptoPP::PutWord(false, CryptoPP::BIG_ENDIAN_ORDER, head, NarrowInt(uint64_t(n) + 9));
    head[4] = 103;
    CryptoPP::PutWord(false, CryptoPP::BIG_ENDIAN_ORDER, head + 5, id);
    CryptoPP::PutWord(false, CryptoPP::BIG_ENDIAN_ORDER, head + 9, uint32_t(n));
    Write(head, sizeof(head));
    Write(data, n);
}

size_t CSftpChannel::SendName(uint32_t id, const std::vector<WIN32_FIND_DATAW>& entries, size_t first) {
    std::string body;
    size_t count = 0;
    for (size_t i = first; i < entries.size() && count < kMaxNameEntries; ++i) {
        const auto& fd = entries[i];
        CryptoPP::ByteQueue q;
        PutString(q, Utf8(plib::TString(fd.cFileName)));
        if (m_version <= 3) PutString(q, Utf8(LongName(fd)));
        std::string entry = Str(q) + MakeAttrs(fd);
        if (count && body.size() + entry.size() > kMaxNameBytes) break;
        body += entry;
        ++count;
    }
    CryptoPP::ByteQueue q;
    PutByte(q, 104);
    PutUInt32(q, id);
    PutUInt32(q, NarrowInt(uint64_t(count)));
    SendReply(Str(q) + body);
    return count;
}

std::string CSftpChannel::NewHandle(uint32_t id) {
    if (OpenHandles() >= kMaxHandles) {
        SendStatus(id, SFTP::SSH_FX_FAILURE,
                   plib::TString("Too many open handles (" + std::to_string(kMaxHandles) + ")"));
        throw CRequestError();
    }
    return std::to_string(++m_handleCounter);
}

void CSftpChannel::RefuseHandle(uint32_t id) {
    // Below version 4 there is no status of its own for it.
    SendStatus(id, m_version >= 4 ? SFTP::SSH_FX_INVALID_HANDLE : SFTP::SSH_FX_FAILURE, plib::TString("Invalid handle"));
    throw CRequestError();
}

CSftpChannel::FileEntry& CSftpChannel::FindFile(uint32_t id, const std::string& handle) {
    auto it = m_files.find(handle);
    if (it == m_files.end()) RefuseHandle(id);
    return it->second;
}

// Status 10 exists from version 4 on; older clients know a missing path as 2.
uint32_t CSftpChannel::StatusOf(const Ftp::ErrorCode& r) const {
    switch (r.Code) {
    case Ftp::ErrorCode::PathNotFound: return m_version >= 4 ? SFTP::SSH_FX_NO_SUCH_PATH : SFTP::SSH_FX_NO_SUCH_FILE;
    case Ftp::ErrorCode::FileNotFound: return SFTP::SSH_FX_NO_SUCH_FILE;
    case Ftp::ErrorCode::AccessDenied: return SFTP::SSH_FX_PERMISSION_DENIED;
    case Ftp::ErrorCode::EndOfFile: return SFTP::SSH_FX_EOF;
    case Ftp::ErrorCode::Unsupported: return SFTP::SSH_FX_OP_UNSUPPORTED;
    // A name not allowed (InvalidName) as well: the versions served have no
    // status of their own for it.
    default: return SFTP::SSH_FX_FAILURE;
    }
}

void CSftpChannel::RequireSuccess(uint32_t id, const Ftp::ErrorCode& r) {
    if (r.Code == Ftp::ErrorCode::Complete) return;
    SendStatus(id, StatusOf(r), r.GetText(true));
    throw CRequestError();
}

std::string CSftpChannel::MakeAttrs(const WIN32_FIND_DATAW& fd) const {
    SFTP::Attrs a((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? SFTP::SSH_FILEXFER_TYPE_DIRECTORY
                                                                  : SFTP::SSH_FILEXFER_TYPE_REGULAR);
    a.hasSize = true;
    a.size = Ftp::FindDataSize(fd);
    a.hasPermissions = true;
    a.permissions = ModeOf(fd);
    auto isSet = [](const FILETIME& t) { return t.dwLowDateTime != 0 || t.dwHighDateTime != 0; };
    if (isSet(fd.ftLastAccessTime)) {
        a.hasAccessTime = true;
        a.accessTime = int64_t(Ftp::FileTimeToUnix(fd.ftLastAccessTime));
    }
    if (isSet(fd.ftCreationTime)) {
        a.hasCreateTime = true;
        a.createTime = int64_t(Ftp::FileTimeToUnix(fd.ftCreationTime));
    }
    if (isSet(fd.ftLastWriteTime)) {
        a.hasModifyTime = true;
        a.modifyTime = int64_t(Ftp::FileTimeToUnix(fd.ftLastWriteTime));
    }
    // Version 3 carries access and modify time only as a pair.
    if (m_version < 4 && (a.hasAccessTime || a.hasModifyTime)) {
        a.hasAccessTime = a.hasModifyTime = true;
    }
    std::string out;
    SFTP::EncodeAttrs(a, m_version < 1 ? 3 : m_version, out);
    return out;
}

uint32_t CSftpChannel::ModeOf(const WIN32_FIND_DATAW& fd) {
    // With the file-type bits: clients of version 3 have no type field, and
    // the ones that copy modes (scp -p, get -p) make what they are given, so
    // a folder has to be one its owner can enter and no file world-writable.
    const bool folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool readOnly = (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (folder) return 0040000u | (readOnly ? 0555u : 0755u);
    return 0100000u | (readOnly ? 0444u : 0644u);
}

plib::TString CSftpChannel::LongName(const WIN32_FIND_DATAW& fd) {
    char date[64] = "Jan 01 12:00";
    bool haveTime = fd.ftLastWriteTime.dwLowDateTime != 0 || fd.ftLastWriteTime.dwHighDateTime != 0;
    if (haveTime) {
        time_t t = Ftp::FileTimeToUnix(fd.ftLastWriteTime);
        struct tm tmv;
        if (!localtime_r(&t, &tmv) || !strftime(date, sizeof(date), "%b %d %H:%M", &tmv))
            snprintf(date, sizeof(date), "Jan 01 12:00");
    }
    std::string size = std::to_string(Ftp::FindDataSize(fd));
    std::string name = plib::TString(fd.cFileName).ToNarrow();
    // The same mode as the attributes, as ls shows it.
    const uint32_t mode = ModeOf(fd);
    char rights[10];
    for (int i = 0; i < 9; ++i) rights[i] = (mode & (0400u >> i)) ? "rwx"[i % 3] : '-';
    rights[9] = '\0';
    char line[1284 * 4];
    snprintf(line, sizeof(line), "%c%s  1 owner    group               %9s %s %s",
             (mode & 0040000u) ? 'd' : '-', rights, size.c_str(), date, name.c_str());
    plib::TString text = plib::TString::FromUtf8(line);
    if (text.GetLength() > 1283) text = plib::TString(text.ToU16().substr(0, 1283));
    return text;
}

plib::TString CSftpChannel::CanonicalizePath(const plib::TString& path) {
    ucs2string out;
    if (!SSH::NormaliseDir(ucs2string(u"/"), ucs2string(path.ToU16()), out))
        throw std::runtime_error("invalid path");
    return plib::TString(std::u16string(out));
}

plib::TString CSftpChannel::ReadPath(BT& in) {
    std::string s = GetString(in);
    // Text conversion stops at a NUL: "a<NUL>../x" would reach the handler as "a".
    if (s.find('\0') != std::string::npos) throw std::runtime_error("invalid path");
    plib::TString t = plib::TString::FromUtf8(s);
    if (!s.empty() && t.IsEmpty()) t = plib::TString::FromMultiByte(s.data(), int32_t(s.size()));
    if (t.GetLength() > 0 && t[0] == 0xFEFF) t = plib::TString(t.ToU16().substr(1));
    return t;
}

namespace {
plib::TString Trimmed(plib::TString p) {
    std::u16string s = p.ToU16();
    while (!s.empty() && s.back() == u'/') s.pop_back();
    return plib::TString(s);
}
}  // namespace

SFTP::Attrs CSftpChannel::ReadAttrs(BT& in) {
    std::string rest;
    CryptoPP::StringSink sink(rest);
    in.CopyTo(sink);
    SFTP::Attrs a;
    size_t pos = 0;
    if (!SFTP::DecodeAttrs(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), pos,
                           m_version < 1 ? 3 : m_version, a))
        ThrowProtocolError("unexpected end of packet");
    in.Skip(pos);
    return a;
}

void CSftpChannel::SkipAttrs(BT& in) { ReadAttrs(in); }

void CSftpChannel::ProcessPacket(const uint8_t* data, size_t n) {
    // Writes waiting to be merged are done before anything else is looked at.
    if (n == 0 || data[0] != 6) FlushWrites();
    CryptoPP::StringStore in(data, n);
    uint32_t id = 0;
    try {
        uint8_t type = GetByte(in);
        if (type == 1) {
            HandleInit(in);
            return;
        }
        id = GetUInt32(in);
        switch (type) {
        case 3: HandleOpen(id, in); break;
        case 4: HandleClose(id, in); break;
        case 5: HandleRead(id, in); break;
        case 6: HandleWrite(id, in, data + n); break;
        case 7:
        case 17: HandleStat(id, in); break;
        case 8: HandleFStat(id, in); break;
        case 9: HandleSetStat(id, in, false); break;
        case 10: HandleSetStat(id, in, true); break;
        case 11: HandleOpenDir(id, in); break;
        case 12: HandleReadDir(id, in); break;
        case 13: HandleRemove(id, in); break;
        case 14: HandleMkdir(id, in); break;
        case 15: HandleRmdir(id, in); break;
        case 16: HandleRealPath(id, in); break;
        case 18: HandleRename(id, in); break;
        default: throw std::runtime_error("Unimplemented");
        }
    } catch (const CRequestError&) {
    } catch (const Ftp::ErrorCode& e) {
        try {
            RequireSuccess(id, e);
        } catch (const CRequestError&) {
        }
    } catch (const std::exception& e) {
        SendStatus(id, SFTP::SSH_FX_FAILURE, plib::TString(e.what()));
    } catch (...) {
        SendStatus(id, SFTP::SSH_FX_FAILURE, plib::TString());
    }
}

void CSftpChannel::HandleInit(BT& in) {
    m_initSeen = true;
    uint32_t v = GetUInt32(in);
    m_version = v == 0 ? 1 : (v >= 4 ? 4 : v);
    CryptoPP::ByteQueue q;
    PutByte(q, 2);
    PutUInt32(q, m_version);
    SendReply(Str(q));
}

void CSftpChannel::HandleOpen(uint32_t id, BT& in) {
    constexpr uint32_t kRead = 0x01, kWrite = 0x02, kCreate = 0x08, kTruncate = 0x10, kExclusive = 0x20;
    DropReadAhead();
    plib::TString path = Trimmed(ReadPath(in));
    uint32_t flags = GetUInt32(in);
    SkipAttrs(in);
    if (OpenHandles() >= kMaxHandles) NewHandle(id);  // refuses before any file is touched
    if ((flags & kCreate) && (flags & kExclusive)) {
        WIN32_FIND_DATAW info{};
        if (m_handler->GetFileInfo(m_session, path, info).Code == Ftp::ErrorCode::Complete) {
            SendStatus(id, m_version >= 4 ? SFTP::SSH_FX_FILE_ALREADY_EXISTS : SFTP::SSH_FX_FAILURE,
                       plib::TString("File already exists"));
            throw CRequestError();
        }
    }
    // Without CREAT the file must exist before the write check, which
    // creates what it opens.
    if ((flags & (kRead | kWrite | kTruncate)) && !(flags & kCreate)) {
        WIN32_FIND_DATAW info{};
        RequireSuccess(id, m_handler->GetFileInfo(m_session, path, info));
    }
    if (flags & kRead) {
        Ftp::ByteVector none;
        RequireSuccess(id, m_handler->OnDownloadFile(m_session, path, 0, 0, none));
    }
    if (flags & kWrite) RequireSuccess(id, m_handler->OnUploadFile(m_session, path, -1, Ftp::ByteVector(), -1));
    // Empties the file (an upload of nothing then replaces what was there).
    if ((flags & kWrite) && (flags & kTruncate))
        RequireSuccess(id, m_handler->OnUploadFile(m_session, path, 0, Ftp::ByteVector(), 0));
    std::string handle = NewHandle(id);
    m_files[handle] = FileEntry{path, -1};
    ++*m_sessionHandles;
    SendHandle(handle, id);
}

void CSftpChannel::HandleClose(uint32_t id, BT& in) {
    std::string handle = GetString(in);
    DropReadAhead(handle);
    if (m_files.erase(handle) == 0 && m_dirs.erase(handle) == 0) RefuseHandle(id);
    // An idle session holds no write buffer: it serves the writes of one open file.
    if (m_files.empty()) Ftp::ByteVector().swap(m_writeSpare);
    --*m_sessionHandles;
    SendStatus(id, SFTP::SSH_FX_OK, plib::TString());
}

void CSftpChannel::DropReadAhead(const std::string& handle) {
    for (auto it = m_readAhead.begin(); it != m_readAhead.end();) {
        if (handle.empty() || it->handle == handle) {
            if (it->data.capacity() > m_spareBuffer.capacity()) m_spareBuffer = std::move(it->data);
            it = m_readAhead.erase(it);
        } else {
            ++it;
        }
    }
}

void CSftpChannel::HandleRead(uint32_t id, BT& in) {
    std::string handle = GetString(in);
    uint64_t offset = GetUInt64(in);
    // A client may ask for up to 4 GiB at once; handlers allocate what is
    // asked, so one reply carries at most kMaxReadLength (fewer bytes than
    // asked is a normal READ answer).
    uint32_t length = std::min(GetUInt32(in), kMaxReadLength);
    const uint32_t now = Ftp::GetTickCount();
    for (auto it = m_readAhead.begin(); it != m_readAhead.end(); ++it) {
        if (it->handle != handle || now - it->tick > kReadAheadMs || offset < it->offset ||
            offset - it->offset >= it->data.size())
            continue;
        size_t at = size_t(offset - it->offset);
        size_t n = std::min<size_t>(length, it->data.size() - at);
        if (n < length && !it->atEnd) break;  // the rest is not read yet
        SendData(it->data.data() + at, n, id);
        return;
    }
    FileEntry& entry = FindFile(id, handle);
    DropReadAhead(handle);
    ReadAhead ahead;
    ahead.handle = handle;
    ahead.offset = offset;
    ahead.data = std::move(m_spareBuffer);
    m_spareBuffer = Ftp::ByteVector();
    uint32_t asked = length == 0 ? 0 : std::max(length, kReadAhead);
    // Under a speed limit a READ gets a small piece, each let through by the
    // limit in its turn (clients ask again for the rest), not a burst of the
    // read-ahead.
    if (const uint32_t limitedPiece = m_handler->GetLimitedPiece(m_session, false)) asked = std::min(length, limitedPiece);
    Ftp::ErrorCode r = m_handler->OnDownloadFile(m_session, entry.path, int64_t(offset), asked, ahead.data);
    if (r.Code == Ftp::ErrorCode::Complete) {
        SendData(ahead.data.data(), std::min<size_t>(length, ahead.data.size()), id);
        if (ahead.data.size() > length) {
            ahead.atEnd = ahead.data.size() < asked;
            ahead.tick = now;
            if (m_readAhead.size() >= kReadAheadFiles) DropReadAhead(m_readAhead.front().handle);
            m_readAhead.push_back(std::move(ahead));
        } else {
            m_spareBuffer = std::move(ahead.data);
        }
    } else if (r.Code == Ftp::ErrorCode::EndOfFile) {
        SendStatus(id, SFTP::SSH_FX_EOF, plib::TString());
    } else {
        RequireSuccess(id, r);
    }
}

void CSftpChannel::FlushWrites() {
    if (m_write.ids.empty()) return;
    PendingWrite w = std::move(m_write);
    m_write = PendingWrite();
    DropReadAhead();
    auto found = m_files.find(w.handle);
    if (found == m_files.end()) return;  // checked when the writes came
    FileEntry& entry = found->second;
    // The merged buffer is kept for the next writes: a fresh one would grow
    // by copies and fault in its pages again.
    struct GiveBack {
        Ftp::ByteVector& from;
        Ftp::ByteVector& to;
        ~GiveBack() {
            from.clear();
            if (to.capacity() < from.capacity()) to = std::move(from);
        }
    } giveBack{w.data, m_writeSpare};
    Ftp::ErrorCode r(Ftp::ErrorCode::Error);
    try {
        // Under a speed limit the writes go in small pieces, each let
        // through by the limit in its turn, so the file grows steadily.
        const size_t limitedPiece = m_handler->GetLimitedPiece(m_session, true);
        if (limitedPiece && w.data.size() > limitedPiece) {
            Ftp::ByteVector piece;
            r = Ftp::ErrorCode(Ftp::ErrorCode::Complete);
            for (size_t at = 0; at < w.data.size() && r.Code == Ftp::ErrorCode::Complete; at += limitedPiece) {
                piece.assign(w.data.begin() + std::ptrdiff_t(at),
                             w.data.begin() + std::ptrdiff_t(std::min(w.data.size(), at + limitedPiece)));
                r = m_handler->OnUploadFile(m_session, entry.path, int64_t(w.offset + at), piece, entry.expectedSize);
            }
        } else {
            r = m_handler->OnUploadFile(m_session, entry.path, int64_t(w.offset), w.data, entry.expectedSize);
        }
    } catch (const Ftp::ErrorCode& e) {
        r = e;
    } catch (const std::exception& e) {
        r = Ftp::ErrorCode(plib::TString(std::string(e.what())), Ftp::ErrorCode::Error);
    }
    if (Closing()) return;  // nobody to answer
    for (uint32_t id : w.ids) {
        if (r.Code == Ftp::ErrorCode::Complete)
            SendStatus(id, SFTP::SSH_FX_OK, plib::TString());
        else
            SendStatus(id, StatusOf(r), r.GetText(true));
    }
}

void CSftpChannel::HandleWrite(uint32_t id, BT& in, const uint8_t* end) {
    std::string handle = GetString(in);
    uint64_t offset = GetUInt64(in);
    uint32_t length = GetUInt32(in);
    if (in.MaxRetrievable() < length) ThrowProtocolError("unexpected end of packet");
    FindFile(id, handle);
    if (length == 0) {
        FlushWrites();
        FindFile(id, handle).expectedSize = int64_t(offset);
        SendStatus(id, SFTP::SSH_FX_OK, plib::TString());
        return;
    }
    if (!m_write.ids.empty() && (m_write.handle != handle || m_write.offset + m_write.data.size() != offset ||
                                 m_write.data.size() + length > kMaxMergedWrite))
        FlushWrites();
    if (m_write.ids.empty()) {
        m_write.handle = handle;
        m_write.offset = offset;
        if (m_write.data.capacity() < m_writeSpare.capacity()) std::swap(m_write.data, m_writeSpare);
    }
    // Copied once, from where it lies in the packet.
    const uint8_t* bytes = end - in.MaxRetrievable();
    in.Skip(length);
    m_write.data.insert(m_write.data.end(), bytes, bytes + length);
    m_write.ids.push_back(id);
    if (m_write.data.size() >= kMaxMergedWrite) FlushWrites();
}

void CSftpChannel::HandleStat(uint32_t id, BT& in) {
    plib::TString path = ReadPath(in);
    WIN32_FIND_DATAW info{};
    RequireSuccess(id, m_handler->GetFileInfo(m_session, path, info));
    CryptoPP::ByteQueue q;
    PutByte(q, 105);
    PutUInt32(q, id);
    std::string attrs = MakeAttrs(info);
    q.Put(reinterpret_cast<const uint8_t*>(attrs.data()), attrs.size());
    SendReply(Str(q));
}

void CSftpChannel::HandleFStat(uint32_t id, BT& in) {
    std::string handle = GetString(in);
    plib::TString path = FindFile(id, handle).path;
    WIN32_FIND_DATAW info{};
    RequireSuccess(id, m_handler->GetFileInfo(m_session, path, info));
    CryptoPP::ByteQueue q;
    PutByte(q, 105);
    PutUInt32(q, id);
    std::string attrs = MakeAttrs(info);
    q.Put(reinterpret_cast<const uint8_t*>(attrs.data()), attrs.size());
    SendReply(Str(q));
}

// The size goes through the handler's upload checks (write right, quota),
// the modification time through its write right; what the handler has no
// notion of (permissions, owners, ACLs) is answered "unsupported" once the
// rest is applied.
void CSftpChannel::HandleSetStat(uint32_t id, BT& in, bool byHandle) {
    DropReadAhead();
    plib::TString path = byHandle ? FindFile(id, GetString(in)).path : Trimmed(ReadPath(in));
    SFTP::Attrs a = ReadAttrs(in);
    if (a.hasSize) RequireSuccess(id, m_handler->OnSetFileSize(m_session, path, int64_t(a.size)));
    if (a.hasModifyTime) RequireSuccess(id, m_handler->OnSetFileTime(m_session, path, a.modifyTime));
    // Version 3 sends the access time only with the modification time.
    const bool accessAlone = a.hasAccessTime && !a.hasModifyTime;
    if (a.hasUidGid || a.hasOwnerGroup || a.hasPermissions || a.hasAcl || a.hasCreateTime || accessAlone ||
        a.hasExtensions) {
        SendStatus(id, SFTP::SSH_FX_OP_UNSUPPORTED, plib::TString("Operation unsupported"));
        return;
    }
    SendStatus(id, SFTP::SSH_FX_OK, plib::TString());
}

// A folder's listing is read a batch at a time, as READDIR asks for it.
void CSftpChannel::HandleOpenDir(uint32_t id, BT& in) {
    plib::TString path = CanonicalizePath(ReadPath(in));
    if (OpenHandles() >= kMaxHandles) NewHandle(id);
    DirEntry dir;
    dir.path = path;
    // One entry proves the folder can be listed; the rest waits for READDIR.
    RequireSuccess(id, m_handler->ListFilesBatch(m_session, path, dir.position, 1, dir.batch));
    dir.done = dir.batch.empty();
    std::string handle = NewHandle(id);
    m_dirs[handle] = std::move(dir);
    ++*m_sessionHandles;
    SendHandle(handle, id);
}

// A listing goes out in NAME replies of bounded size, then EOF: clients
// refuse packets past their own limit (256 KiB for OpenSSH).
void CSftpChannel::HandleReadDir(uint32_t id, BT& in) {
    auto it = m_dirs.find(GetString(in));
    if (it == m_dirs.end()) RefuseHandle(id);
    DirEntry& dir = it->second;
    if (dir.batch.size() - dir.next < kMaxNameEntries && !dir.done) {
        // Topped up to a full reply.
        dir.batch.erase(dir.batch.begin(), dir.batch.begin() + std::ptrdiff_t(dir.next));
        dir.next = 0;
        size_t had = dir.batch.size();
        RequireSuccess(id, m_handler->ListFilesBatch(m_session, dir.path, dir.position, kMaxNameEntries - had,
                                                     dir.batch));
        dir.done = dir.batch.size() == had;
    }
    if (dir.next >= dir.batch.size()) {
        SendStatus(id, SFTP::SSH_FX_EOF, plib::TString());
        return;
    }
    dir.next += SendName(id, dir.batch, dir.next);
    if (dir.next >= dir.batch.size()) {
        std::vector<WIN32_FIND_DATAW>().swap(dir.batch);
        dir.next = 0;
    } else {
        // What did not fit waits in a vector of its own size.
        std::vector<WIN32_FIND_DATAW>(dir.batch.begin() + std::ptrdiff_t(dir.next), dir.batch.end()).swap(dir.batch);
        dir.next = 0;
    }
}

void CSftpChannel::HandleRemove(uint32_t id, BT& in) {
    DropReadAhead();
    RequireSuccess(id, m_handler->OnDeleteFile(m_session, Trimmed(ReadPath(in))));
    SendStatus(id, SFTP::SSH_FX_OK, plib::TString());
}

void CSftpChannel::HandleMkdir(uint32_t id, BT& in) {
    RequireSuccess(id, m_handler->OnCreateDirectory(m_session, ReadPath(in)));
    SendStatus(id, SFTP::SSH_FX_OK, plib::TString());
}

void CSftpChannel::HandleRmdir(uint32_t id, BT& in) {
    RequireSuccess(id, m_handler->OnRemoveDirectory(m_session, ReadPath(in)));
    SendStatus(id, SFTP::SSH_FX_OK, plib::TString());
}

// The canonical name carries no "/" at its end (but "/" itself), as clients
// join names to it and compare it with what they asked for; a name that
// does not exist yet is answered all the same, with no attributes.
void CSftpChannel::HandleRealPath(uint32_t id, BT& in) {
    // Written directly: a find-data record would cut names at 259 units.
    plib::TString path = Trimmed(CanonicalizePath(ReadPath(in)));
    if (path.IsEmpty()) path = plib::TString("/");
    WIN32_FIND_DATAW fd{};
    fd.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    bool found = path == plib::TString("/");
    if (!found) {
        WIN32_FIND_DATAW info{};
        try {
            if (m_handler->GetFileInfo(m_session, path, info).Code == Ftp::ErrorCode::Complete) {
                found = true;
                fd = info;
            }
        } catch (...) {
        }
    }
    fd.cFileName[0] = 0;
    CryptoPP::ByteQueue q;
    PutByte(q, 104);
    PutUInt32(q, id);
    PutUInt32(q, 1);
    PutString(q, Utf8(path));
    if (m_version <= 3) PutString(q, Utf8(LongName(fd)) + Utf8(path));
    std::string attrs;
    if (found) {
        attrs = MakeAttrs(fd);
    } else {
        SFTP::EncodeAttrs(SFTP::Attrs(), m_version < 1 ? 3 : m_version, attrs);
    }
    q.Put(reinterpret_cast<const uint8_t*>(attrs.data()), attrs.size());
    SendReply(Str(q));
}

void CSftpChannel::HandleRename(uint32_t id, BT& in) {
    DropReadAhead();
    plib::TString from = Trimmed(ReadPath(in));
    plib::TString to = Trimmed(ReadPath(in));
    RequireSuccess(id, m_handler->OnRenameFile(m_session, from, to));
    SendStatus(id, SFTP::SSH_FX_OK, plib::TString());
}

}  // namespace SftpServerImplementation
