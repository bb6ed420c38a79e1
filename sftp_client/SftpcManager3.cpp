/*
 * Wraps the Post methods in calls that block the caller and return an SftpStatus, and adds two
 * recursive routines that create missing folders. Operations that return a value go through
 * Await(), whose type check makes the casts after it valid; those with nothing but a status go
 * through StatusOnly(). A caller may give up early, since the mapper's copy of the event keeps the
 * shared state alive for a late reply. Folder creation has no time-out; it is ended by the abort
 * event and reports trouble by throwing Abort or a FailureInfo.
 */
#include "sftp_client/SftpcManager3.h"

#include <sys/stat.h>

#include <cerrno>

#include "runtime/WinErrorMap.h"

namespace SFTP {

// Throwing Abort does not withdraw the request: its id stays pending until the reply or the end of
// the session. A caller waiting for a handle must therefore have arranged for its closing
// beforehand.
void SftpcManager3::WaitForResponse(ResponseEvent& ev, const AbortParam& abort) {
    // The position in this list is the result of WaitForAny(): 0 is the abort, 1 the reply.
    std::vector<plib::CEvent> events{abort.abortEvent, ev.GetEvent()};
    for (;;) {
        if (abort.abortEvent.IsSet()) throw Abort();
        int i = plib::CEvent::WaitForAny(events, 0xFFFFFFFFu);
        if (i == 0) throw Abort();
        if (i == 1) {
            // The abort may have been set together with the reply or just after it, so it is
            // tested again before the reply is accepted.
            if (abort.abortEvent.IsSet()) throw Abort();
            return;
        }
    }
}

void SftpcManager3::ThrowIfAborted(const AbortParam& abort) {
    if (abort.abortEvent.IsSet()) throw Abort();
}

// Returns true only if the reply has the expected type, so callers may cast it without another
// test. In every other case status says why and the caller's output stays untouched.
bool SftpcManager3::Await(bool posted, ResponseEvent& ev, uint32_t timeoutMs, SftpStatus& status,
                          uint8_t expectedType, std::shared_ptr<Response>& reply) {
    // Without a posted request the event would never be set, so waiting would only use up the
    // time-out.
    if (!posted) {
        status = SftpStatus(SSH_FX_OP_UNSUPPORTED);
        return false;
    }
    if (!ev.Wait(timeoutMs)) {
        status = SftpStatus(SSH_FX_TIMEOUT);
        return false;
    }
    reply = ev.GetResponse();
    // A status in place of the expected reply carries the server's own code and text, which are
    // passed on unchanged.
    if (auto* s = dynamic_cast<StatusResponse*>(reply.get())) {
        status = *static_cast<SftpStatus*>(s);
        return false;
    }
    if (!reply || reply->GetType() != expectedType) {
        status = SftpStatus(SSH_FX_BAD_MESSAGE);
        return false;
    }
    status = SftpStatus(SSH_FX_OK);
    return true;
}

// The handle may arrive between the time-out and this call. If it did, Abort() returns false and
// the close is posted here; if it comes later, OnHandle() finds the mark and closes it. Holding
// the event's lock keeps OnHandle() from storing the handle between the two steps.
void SftpcManager3::AbandonHandleRequest(ResponseEvent& ev) {
    std::lock_guard<std::recursive_mutex> g(ev.Lock());
    if (!ev.Abort()) {
        auto h = std::dynamic_pointer_cast<HandleResponse>(ev.GetResponse());
        ResponseEvent closing;
        if (h) PostClose(h->handle, closing);
    }
}

namespace {
// The operations whose success is a STATUS reply.
template <class PostF>
SftpStatus StatusOnly(PostF post, uint32_t timeoutMs) {
    ResponseEvent ev;
    bool posted = post(ev);
    if (!posted) return SftpStatus(SSH_FX_OP_UNSUPPORTED);
    if (!ev.Wait(timeoutMs)) return SftpStatus(SSH_FX_TIMEOUT);
    auto r = ev.GetResponse();
    if (auto* s = dynamic_cast<StatusResponse*>(r.get())) return *static_cast<SftpStatus*>(s);
    return SftpStatus(SSH_FX_BAD_MESSAGE);
}
}  // namespace

// Does not use Await(), because both a status and an extended reply are valid answers. The data of
// an extended reply is discarded and only success is reported.
SftpStatus SftpcManager3::Extended(const std::string& request, const std::string& data, uint32_t timeoutMs) {
    ResponseEvent ev;
    if (!PostExtended(request, data, ev)) return SftpStatus(SSH_FX_OP_UNSUPPORTED);
    if (!ev.Wait(timeoutMs)) return SftpStatus(SSH_FX_TIMEOUT);
    auto r = ev.GetResponse();
    if (auto* s = dynamic_cast<StatusResponse*>(r.get())) return *static_cast<SftpStatus*>(s);
    return SftpStatus(SSH_FX_OK);  // an EXTENDED_REPLY
}

// Fills out only on success. Taking the first entry is valid because OnName() turns an empty list
// into an end-of-file status.
SftpStatus SftpcManager3::RealPath(const ucs2string& path, NameEntry& out, uint32_t timeoutMs) {
    ResponseEvent ev;
    SftpStatus st;
    std::shared_ptr<Response> r;
    if (Await(PostRealPath(path, ev), ev, timeoutMs, st, 104, r))
        out = static_cast<NameResponse&>(*r).entries.front();
    return st;
}

SftpStatus SftpcManager3::SymLink(const ucs2string& linkPath, const ucs2string& targetPath, uint32_t timeoutMs) {
    return StatusOnly([&](ResponseEvent& ev) { return PostSymLink(linkPath, targetPath, ev); }, timeoutMs);
}

SftpStatus SftpcManager3::ReadLink(const ucs2string& path, NameEntry& out, uint32_t timeoutMs) {
    ResponseEvent ev;
    SftpStatus st;
    std::shared_ptr<Response> r;
    if (Await(PostReadLink(path, ev), ev, timeoutMs, st, 104, r))
        out = static_cast<NameResponse&>(*r).entries.front();
    return st;
}

SftpStatus SftpcManager3::FStat(const std::string& handle, Attrs& out, uint32_t timeoutMs) {
    ResponseEvent ev;
    SftpStatus st;
    std::shared_ptr<Response> r;
    if (Await(PostFStat(handle, 0, ev), ev, timeoutMs, st, 105, r)) out = static_cast<AttrsResponse&>(*r).attrs;
    return st;
}

SftpStatus SftpcManager3::LStat(const ucs2string& path, uint32_t flags, Attrs& out, uint32_t timeoutMs) {
    ResponseEvent ev;
    SftpStatus st;
    std::shared_ptr<Response> r;
    if (Await(PostLStat(path, flags, ev), ev, timeoutMs, st, 105, r)) out = static_cast<AttrsResponse&>(*r).attrs;
    return st;
}

SftpStatus SftpcManager3::Stat(const ucs2string& path, uint32_t flags, Attrs& out, uint32_t timeoutMs) {
    ResponseEvent ev;
    SftpStatus st;
    std::shared_ptr<Response> r;
    if (Await(PostStat(path, flags, ev), ev, timeoutMs, st, 105, r)) out = static_cast<AttrsResponse&>(*r).attrs;
    return st;
}

// Appends to out, so a caller can repeat the call with one vector until the status is SSH_FX_EOF.
// An empty list from the server ends such a loop too.
SftpStatus SftpcManager3::ReadDir(const std::string& handle, std::vector<NameEntry>& out, uint32_t timeoutMs) {
    ResponseEvent ev;
    SftpStatus st;
    std::shared_ptr<Response> r;
    if (Await(PostReadDir(handle, ev), ev, timeoutMs, st, 104, r)) {
        const auto& entries = static_cast<NameResponse&>(*r).entries;
        out.insert(out.end(), entries.begin(), entries.end());
    }
    return st;
}

SftpStatus SftpcManager3::OpenDir(const ucs2string& path, std::string& handle, uint32_t timeoutMs) {
    ResponseEvent ev;
    SftpStatus st;
    std::shared_ptr<Response> r;
    // Kept in a variable because it is needed again after Await(): only a request that was really
    // posted can still produce a handle.
    const bool posted = PostOpenDir(path, ev);
    if (Await(posted, ev, timeoutMs, st, 102, r))
        handle = static_cast<HandleResponse&>(*r).handle;
    else if (posted && st.code == SSH_FX_TIMEOUT)
        AbandonHandleRequest(ev);
    return st;
}

SftpStatus SftpcManager3::Rmdir(const ucs2string& path, uint32_t timeoutMs) {
    return StatusOnly([&](ResponseEvent& ev) { return PostRmdir(path, ev); }, timeoutMs);
}

SftpStatus SftpcManager3::Rename(const ucs2string& oldPath, const ucs2string& newPath, uint32_t timeoutMs) {
    return StatusOnly([&](ResponseEvent& ev) { return PostRename(oldPath, newPath, ev); }, timeoutMs);
}

SftpStatus SftpcManager3::Remove(const ucs2string& path, uint32_t timeoutMs) {
    return StatusOnly([&](ResponseEvent& ev) { return PostRemove(path, ev); }, timeoutMs);
}

SftpStatus SftpcManager3::Write(const std::string& handle, uint64_t offset, const std::string& data,
                                uint32_t timeoutMs) {
    return StatusOnly([&](ResponseEvent& ev) { return PostWrite(handle, offset, data, ev); }, timeoutMs);
}

// Replaces data with what the server sent. SFTP allows fewer bytes than requested, so the next
// offset must advance by data.size(), not by length. The end of the file arrives as a status, with
// data left unchanged.
SftpStatus SftpcManager3::Read(const std::string& handle, uint64_t offset, uint32_t length, std::string& data,
                               uint32_t timeoutMs) {
    ResponseEvent ev;
    SftpStatus st;
    std::shared_ptr<Response> r;
    if (Await(PostRead(handle, offset, length, ev), ev, timeoutMs, st, 103, r))
        data = static_cast<DataResponse&>(*r).data;
    return st;
}

SftpStatus SftpcManager3::Close(const std::string& handle, uint32_t timeoutMs) {
    return StatusOnly([&](ResponseEvent& ev) { return PostClose(handle, ev); }, timeoutMs);
}

SftpStatus SftpcManager3::FSetStat(const std::string& handle, const Attrs& attrs, uint32_t timeoutMs) {
    return StatusOnly([&](ResponseEvent& ev) { return PostFSetStat(handle, attrs, ev); }, timeoutMs);
}

SftpStatus SftpcManager3::SetStat(const ucs2string& path, const Attrs& attrs, uint32_t timeoutMs) {
    return StatusOnly([&](ResponseEvent& ev) { return PostSetStat(path, attrs, ev); }, timeoutMs);
}

SftpStatus SftpcManager3::Mkdir(const ucs2string& path, const Attrs& attrs, uint32_t timeoutMs) {
    return StatusOnly([&](ResponseEvent& ev) { return PostMkdir(path, attrs, ev); }, timeoutMs);
}

SftpStatus SftpcManager3::Open(const ucs2string& path, const Attrs& attrs, std::string& handle, uint32_t timeoutMs,
                               uint32_t pflags) {
    ResponseEvent ev;
    SftpStatus st;
    std::shared_ptr<Response> r;
    // As in OpenDir(), a time-out leaves a handle that may still arrive, so the request is
    // abandoned explicitly.
    const bool posted = PostOpen(path, pflags, attrs, ev);
    if (Await(posted, ev, timeoutMs, st, 102, r))
        handle = static_cast<HandleResponse&>(*r).handle;
    else if (posted && st.code == SSH_FX_TIMEOUT)
        AbandonHandleRequest(ev);
    return st;
}

// ---- folder creation ----

void SftpcManager3::MakeRemoteDirectories(const ucs2string& path, const AbortParam& abort, TransferInterface& ti,
                                          const TransferInterface::BasicInfo& info) {
    // These names need no creation and end the recursion; the empty one is the parent of "a" as
    // well as of "/a".
    if (path.empty() || path == u"." || path == u".." || path == u"/") return;
    {
        // OPENDIR only tests for the folder: the mark closes a handle at once.
        ResponseEvent probe;
        // Must precede the post, since a quick reply could otherwise deliver the handle before the
        // mark is set.
        probe.Abort();
        PostOpenDir(path, probe);
        WaitForResponse(probe, abort);
        auto r = probe.GetResponse();
        auto* s = dynamic_cast<StatusResponse*>(r.get());
        // Any reply other than a status is a handle, so the folder exists.
        if (!s) return;
        // Only the two not-found codes lead to creation. With another status, such as a refused
        // access, the folder is not known to be missing and nothing is created.
        if (s->code != SSH_FX_NO_SUCH_FILE && s->code != SSH_FX_NO_SUCH_PATH) return;
    }
    // Parents come first. If only "/a" exists, "/a/b/c" calls itself with "/a/b" and that with
    // "/a", which returns; then "/a/b" and "/a/b/c" are created in this order. A failure throws,
    // so no deeper folder is tried.
    const size_t slash = path.rfind(u'/');
    MakeRemoteDirectories(slash == ucs2string::npos ? ucs2string() : ucs2string(path.substr(0, slash)), abort, ti,
                          info);
    Attrs dir(SSH_FILEXFER_TYPE_DIRECTORY);
    ResponseEvent ev;
    PostMkdir(path, dir, ev);
    WaitForResponse(ev, abort);
    auto r = ev.GetResponse();
    auto* s = dynamic_cast<StatusResponse*>(r.get());
    if (!s || s->code != SSH_FX_OK)
        throw TransferInterface::FailureInfo::FromStatus(info, 310, s ? SftpStatus(*s) : SftpStatus(SSH_FX_BAD_MESSAGE));
    // The interface is told of each new folder and can stop the operation by returning false.
    if (!ti.OnDestinationCreated(TransferInterface::DestinationInfo(info, path, false))) throw Abort();
}

void SftpcManager3::MakeLocalDirectories(const ucs2string& path, const AbortParam& abort, TransferInterface& ti,
                                         const TransferInterface::BasicInfo& info) {
    if (path.empty() || path == u"." || path == u"..") return;
    utf8string local;
    utf8string::FromUcs2(path, local);
    struct stat st;
    if (::stat(local.c_str(), &st) == 0) return;
    // Read errno right after stat(), before another call can change it. It is mapped to a Windows
    // error number, where 2 and 3 mean file or path not found; other errors end the routine
    // without creating anything.
    const uint32_t err = rterr::FromErrnoForPath(errno, local.c_str());
    if (err != 2 && err != 3) return;
    // A missing drive such as "C:" cannot be made with mkdir(), so "C:/new" fails here when the
    // recursion reaches its parent.
    if (path.size() == 2 && path[1] == u':') throw TransferInterface::FailureInfo::FromNumber(info, 110, 15);
    const size_t sep = path.rfind(u'/');
    // A separator at position 0 means the parent is the root, which is passed as an empty path and
    // needs no creation.
    MakeLocalDirectories(sep == ucs2string::npos || sep == 0 ? ucs2string() : ucs2string(path.substr(0, sep)), abort,
                         ti, info);
    // Nothing here waits on the abort event, so it is polled before each folder is created.
    ThrowIfAborted(abort);
    // EEXIST counts as success, because another thread or program may have created the folder
    // since the stat() above.
    if (::mkdir(local.c_str(), 0777) != 0 && errno != EEXIST)
        throw TransferInterface::FailureInfo::FromNumber(info, 110, rterr::FromErrnoForPath(errno, local.c_str()));
    if (!ti.OnDestinationCreated(TransferInterface::DestinationInfo(info, path, false))) throw Abort();
}

}  // namespace SFTP
