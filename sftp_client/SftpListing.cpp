// Recursive listing and the pre-transfer check of the SFTP client.
#include <unistd.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>

#include "sftp_client/SftpTransfer.h"

namespace SFTP {

using namespace WWLib;

namespace {

// A null text gives an empty string, so the result of what() can be passed in unchecked.
ucs2string Widen(const char* text) { return ucs2string(plib::TString(std::string(text ? text : "")).ToU16()); }

// Joins with "/" only where neither side has one; an empty side adds nothing.
ucs2string JoinPath(const ucs2string& a, const ucs2string& b)
{
    // An empty first side must not gain a slash: "" and "sub" give "sub", which stays relative,
    // while "/sub" would start at the root.
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (a.back() == u'/' || b.front() == u'/') return a + b;
    return a + u"/" + b;
}

}  // namespace

// True only for a name that stays one step below its folder. "." and ".." lead to the folder
// itself and to its parent, a slash would add path levels, and a zero character would cut the name
// short in C string calls.
bool IsPlainEntryName(const ucs2string& name)
{
    if (name.empty() || name == u"." || name == u"..") return false;
    for (char16_t c : name)
        if (c == u'/' || c == 0) return false;
    return true;
}

// ---------------------------------------------------------------------------

void SftpcManager3::List(const ListParam& param, ListInterface& li)
{
    // Walks the folders breadth first: each pass opens one folder, reads it to EOF, closes it and
    // takes the next path from the queue. A FailureInfo ends just the current folder if OnFailure
    // agrees to go on, while Abort and other exceptions end the walk. OnFinished is called in each
    // of these cases.
    ListParam p = param;
    ListInterface::BasicInfo info(p, *this);
    info.displayPath = p.folderPath;
    info.folderPath = p.folderPath;
    // Holds paths relative to p.folderPath, so one string serves as info.relativePath and as the
    // base for deeper names: with the root "/data", entry "x" of "sub" is queued as "sub/x" and
    // listed as "/data/sub/x".
    std::deque<ucs2string> queue;
    std::unique_ptr<ResponseEvent> dir;
    std::deque<ResponseEvent> reads;
    std::vector<NameEntry> batch;

    // Runs after each folder and once more on the way out, where a dir that is already reset
    // leaves nothing to close.
    auto closeFolder = [&] {
        reads.clear();
        if (!dir) return;
        // The event stays locked across Abort and GetResponse, so both see the same state. If
        // Abort returns false, a handle that has arrived is closed on the server, and the reply to
        // that CLOSE is not waited for.
        std::lock_guard<std::recursive_mutex> g(dir->Lock());
        if (!dir->Abort()) {
            if (auto h = std::dynamic_pointer_cast<HandleResponse>(dir->GetResponse())) {
                ResponseEvent closing;
                PostClose(h->handle, closing);
            }
        }
        dir.reset();
    };

    try {
        if (!li.OnStart(info)) throw Abort();
        bool more = true;
        while (more) {
            try {
                ThrowIfAborted(p);
                dir = std::make_unique<ResponseEvent>();
                PostOpenDir(info.folderPath, *dir);
                WaitForResponse(*dir, p);
                auto opened = dir->GetResponse();
                if (auto* s = dynamic_cast<StatusResponse*>(opened.get()))
                    throw ListInterface::FailureInfo::FromStatus(info, *s);
                auto* h = dynamic_cast<HandleResponse*>(opened.get());
                if (!h) throw ListInterface::FailureInfo::FromStatus(info, SftpStatus(SSH_FX_BAD_MESSAGE));
                const std::string handle = h->handle;
                size_t entries = 0;
                for (;;) {
                    ThrowIfAborted(p);
                    // Keeps pipelineDepth + 1 READDIR requests queued, so a depth of 2 gives
                    // three. They are awaited from the front, in the order they were posted.
                    while (reads.size() <= p.pipelineDepth) {
                        ResponseEvent ev;
                        PostReadDir(handle, ev);
                        reads.push_back(ev);
                    }
                    WaitForResponse(reads.front(), p);
                    auto r = reads.front().GetResponse();
                    if (auto* s = dynamic_cast<StatusResponse*>(r.get())) {
                        // Leaves only the reading loop; the requests still queued behind the EOF
                        // reply are dropped by reads.clear() below.
                        if (s->code == SSH_FX_EOF) break;
                        throw ListInterface::FailureInfo::FromStatusCode(info, s->code);
                    }
                    auto* names = dynamic_cast<NameResponse*>(r.get());
                    if (!names) throw ListInterface::FailureInfo::FromStatusCode(info, SSH_FX_BAD_MESSAGE);
                    // Counts entries as received, over all replies for this folder and before
                    // names are skipped, so unusable names use up the limit too.
                    entries += names->entries.size();
                    // A server that never says EOF, or one that nests
                    // folders without end, ends the listing.
                    if (entries > kMaxFolderEntries)
                        throw std::length_error("The folder holds more than " + std::to_string(kMaxFolderEntries) +
                                                " entries.");
                    batch.clear();
                    for (const NameEntry& e : names->entries) {
                        // Names come from the server: one that is not a plain
                        // name would lead a caller outside the folder.
                        if (!IsPlainEntryName(e.fileName)) {
                            // "." and ".." are normal in a server's listing and are dropped
                            // without a message.
                            if (e.fileName != u"." && e.fileName != u"..")
                                Message(u"Skipped a listing entry whose name is not a plain name in " + info.folderPath,
                                        false);
                            continue;
                        }
                        const bool folder = e.attrs.type == SSH_FILEXFER_TYPE_DIRECTORY;
                        if (folder && p.recursive) {
                            // Limits the folders waiting at one time, not the total listed. The
                            // length_error is no FailureInfo, so it passes the inner catch and
                            // ends the whole listing instead of this folder alone.
                            if (queue.size() >= kMaxQueuedFolders)
                                throw std::length_error("More than " + std::to_string(kMaxQueuedFolders) +
                                                        " folders wait to be listed.");
                            queue.push_back(JoinPath(info.relativePath, e.fileName));
                        }
                        // Stands after the queueing, so a folder left out of the batches is still
                        // entered when the listing is recursive.
                        if (folder && p.leaveFoldersOut) continue;
                        batch.push_back(e);
                    }
                    if (!batch.empty()) {
                        // info points to the local batch only during the call; the reset keeps
                        // later callbacks, which get the same info, from seeing old entries.
                        info.batch = &batch;
                        bool goOn = li.OnEntries(info);
                        info.batch = nullptr;
                        if (!goOn) throw Abort();
                    }
                    reads.pop_front();
                }
                reads.clear();
            } catch (const ListInterface::FailureInfo& f) {
                // Starts as false, so an OnFailure that throws counts as a refusal and the listing
                // ends as aborted.
                bool goOn = false;
                try {
                    goOn = li.OnFailure(f);
                } catch (...) {
                }
                if (!goOn) throw Abort();
                // With the connection gone the queued folders cannot be listed either, so the walk
                // ends here even though OnFailure agreed to go on. This does not set info.aborted.
                if (f.hasSftpStatus && IsConnectionFailure(f)) break;
            }
            closeFolder();
            if (queue.empty()) {
                more = false;
            } else {
                // Both paths are set before OnEnterFolder, so the callback sees the folder that is
                // about to be opened. A refusal there aborts the whole listing, not just that
                // folder.
                info.relativePath = queue.front();
                info.folderPath = JoinPath(p.folderPath, info.relativePath);
                if (!li.OnEnterFolder(info)) throw Abort();
                queue.pop_front();
            }
        }
    } catch (const Abort&) {
        info.aborted = true;
    } catch (const std::exception& e) {
        // The walk is over at this point, so the answer of OnFailure only decides whether the end
        // is reported as aborted.
        try {
            if (!li.OnFailure(ListInterface::FailureInfo::FromText(info, Widen(e.what())))) info.aborted = true;
        } catch (...) {
        }
    } catch (...) {
        try {
            if (!li.OnFailure(ListInterface::FailureInfo::FromText(info, ucs2string()))) info.aborted = true;
        } catch (...) {
        }
    }
    // Needed for the ways out by exception, where the folder's handle may still be open and reads
    // may still be queued.
    closeFolder();
    try {
        li.OnFinished(info);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------

void SftpcManager3::PreTransferCheck(const PreTransferParam& param, PreTransferInterface& pi)
{
    using Failure = PreTransferInterface::FailureInfo;
    // Looks at the local path, then at the remote path, then decides on resuming, with a callback
    // after each step that aborts by returning false. Both files are opened for reading only, and
    // only if bytes must be compared.
    PreTransferParam p = param;
    PreTransferInterface::BasicInfo basic(p, *this);
    PreTransferLocalInfo localInfo(basic);
    PreTransferRemoteInfo remoteInfo(basic);
    bool aborted = false;
    ReadCache cache(*this);
    std::unique_ptr<AutoResponseEvent> remoteEvent;
    HANDLE file = INVALID_HANDLE_VALUE;
    try {
        if (!pi.OnStart(basic)) throw Abort();
        ThrowIfAborted(p);
        std::string native;
        // The resume decision needs the sizes of both sides, so decideResume forces both looks
        // even when neither was asked for.
        if (p.examineLocal || p.decideResume) {
            DWORD error = 0;
            if (!detail::NativePath(p.localPath, native, error)) throw Failure::FromNumber(basic, 130, error);
            localInfo.exists = detail::StatPath(native, localInfo.data, error);
            // A missing file or folder is a normal result, passed on with exists = false; other
            // errors are failures.
            if (!localInfo.exists && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
                throw Failure::FromNumber(basic, 130, error);
            if (!pi.OnLocalInfo(localInfo)) throw Abort();
        }
        if (p.examineRemote || p.decideResume) {
            ResponseEvent ev;
            PostStat(p.remotePath, 0x39, ev);
            WaitForResponse(ev, p);
            auto r = ev.GetResponse();
            if (auto* s = dynamic_cast<StatusResponse*>(r.get())) {
                if (s->code != SSH_FX_NO_SUCH_FILE && s->code != SSH_FX_NO_SUCH_PATH)
                    throw Failure::FromStatus(basic, 330, *s);
                remoteInfo.exists = false;
                remoteInfo.attrs = Attrs(SSH_FILEXFER_TYPE_UNKNOWN);
            } else if (auto* a = dynamic_cast<AttrsResponse*>(r.get())) {
                // The size decides below whether there is anything to resume, so an answer without
                // one is a failure.
                if (!a->attrs.hasSize) throw Failure::FromText(basic, 320, ucs2string());
                remoteInfo.exists = true;
                remoteInfo.attrs = a->attrs;
            } else {
                throw Failure::FromStatus(basic, 330, SftpStatus(SSH_FX_BAD_MESSAGE));
            }
            if (!pi.OnRemoteInfo(remoteInfo)) throw Abort();
        }
        if (p.decideResume) {
            const bool upload = p.direction == kTransferUpload;
            // Only the source has to exist: the remote file for a download, the local one for an
            // upload. A missing target is covered by "nothing" below.
            if (!upload && !remoteInfo.exists) throw Failure::FromNumber(basic, 300, SSH_FX_NO_SUCH_FILE);
            if (upload && !localInfo.exists) throw Failure::FromNumber(basic, 100, ERROR_FILE_NOT_FOUND);
            if (remoteInfo.exists && remoteInfo.attrs.type == SSH_FILEXFER_TYPE_DIRECTORY)
                throw Failure::FromText(basic, 300, u"Invalid path type.");
            if (localInfo.exists && (localInfo.data.attributes & WWLib::FILE_ATTRIBUTE_DIRECTORY))
                throw Failure::FromText(basic, 100, u"Invalid path type.");
            PreTransferResumeInfo resumeInfo(basic);
            // True when the target is absent or empty. Such a transfer can go on from offset 0, so
            // no file is opened and no bytes are compared.
            const bool nothing = upload ? (!remoteInfo.exists || remoteInfo.attrs.size == 0)
                                        : (!localInfo.exists || localInfo.data.size == 0);
            if (nothing) {
                resumeInfo.result = kResumeAvailable;
            } else {
                DWORD error = 0;
                file = detail::FileOpen(native, GENERIC_READ, OPEN_EXISTING, WWLib::FILE_ATTRIBUTE_NORMAL, error);
                if (file == INVALID_HANDLE_VALUE) throw Failure::FromNumber(basic, 100, error);
                ThrowIfAborted(p);
                LocalSide local;
                local.handle = file;
                local.size = localInfo.data.size;
                RemoteSide remote;
                remote.size = remoteInfo.attrs.size;
                if (upload && p.transferMode != 0 && p.transferMode != kTransferModeFolder) {
                    if (p.transferMode == 4) {
                        local.newline = "\n";
                    } else {
                        // Samples at most the first 1000 bytes; a file of 300 bytes gives a sample
                        // of 300.
                        std::string sample(static_cast<size_t>(std::min<uint64_t>(local.size, 1000)), '\0');
                        DWORD done = 0;
                        detail::FileRead(file, &sample[0], static_cast<DWORD>(sample.size()), done, error);
                        sample.resize(done);
                        detail::FileSeek(file, 0, FILE_BEGIN, nullptr, error);
                        std::string found =
                            DetectNewline(reinterpret_cast<const unsigned char*>(sample.data()), sample.size());
                        local.newline = found == "\n" ? found : "";
                    }
                }
                uint32_t pflags = SSH_FXF_READ;
                if (p.transferMode == 4 || (upload && p.transferMode == 2 && !local.newline.empty()))
                    pflags |= SSH_FXF_TEXT;
                // The TEXT flag counts only with version 4. CheckResume then refuses the file,
                // because its target is known to hold bytes here.
                remote.textOpen = (pflags & SSH_FXF_TEXT) && HasVersion4();
                remoteEvent = std::make_unique<AutoResponseEvent>(*this);
                PostOpen(p.remotePath, pflags, Attrs(SSH_FILEXFER_TYPE_REGULAR), *remoteEvent);
                WaitForResponse(*remoteEvent, p);
                auto r = remoteEvent->GetResponse();
                if (auto* s = dynamic_cast<StatusResponse*>(r.get())) throw Failure::FromStatus(basic, 300, *s);
                auto* h = dynamic_cast<HandleResponse*>(r.get());
                if (!h) throw Failure::FromStatus(basic, 300, SftpStatus(SSH_FX_BAD_MESSAGE));
                remote.handle = h->handle;
                cache.SetHandle(remote.handle);
                // Line endings as the transfer would choose them.
                const uint32_t mode = p.transferMode;
                if (upload) {
                    if (!local.newline.empty())
                        remote.newline = mode == 1 ? std::string("\n") : (mode == 2 || mode == 4) ? GetNewline() : "";
                } else if (mode == 4) {
                    remote.newline = GetNewline();
                } else if (mode != 0 && mode != kTransferModeFolder) {
                    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(remote.size, 1000));
                    // Goes through the cache so that CheckResume can reuse the reply. With 5000
                    // remote and 2000 local bytes, both this sample and the first compared region
                    // are (0, 1000).
                    ResponseEvent ev = cache.RequestRead(0, n);
                    WaitForResponse(ev, p);
                    auto d = std::dynamic_pointer_cast<DataResponse>(ev.GetResponse());
                    if (d && d->data.size() <= n)
                        remote.newline =
                            DetectNewline(reinterpret_cast<const unsigned char*>(d->data.data()), d->data.size());
                }
                // A download writes "\n" once a remote line ending is known, so a remote "\r\n"
                // differs from it and the resume check can answer kResumeNeedsConversion.
                if (!upload) local.newline = !remote.newline.empty() ? "\n" : "";
                try {
                    resumeInfo.result = CheckResume(cache, *this, p, upload, local, remote, false);
                } catch (const LocalReadError& e) {
                    throw Failure::FromNumber(basic, 101, e.error);
                } catch (const SftpStatus& s) {
                    throw Failure::FromStatus(basic, 301, s);
                }
            }
            if (!pi.OnResumeResult(resumeInfo)) throw Abort();
        }
    } catch (const Abort&) {
        aborted = true;
    } catch (const Failure& f) {
        try {
            if (!pi.OnFailure(f)) aborted = true;
        } catch (...) {
        }
    } catch (const std::exception& e) {
        try {
            if (!pi.OnFailure(Failure::FromText(basic, 0, Widen(e.what())))) aborted = true;
        } catch (...) {
        }
    } catch (...) {
        try {
            if (!pi.OnFailure(Failure::FromText(basic, 0, ucs2string()))) aborted = true;
        } catch (...) {
        }
    }
    // The catch blocks above let no exception through, so this cleanup runs on each way out and is
    // done before OnFinished is told.
    cache.Clear();
    remoteEvent.reset();
    if (file != INVALID_HANDLE_VALUE) ::close(file);
    basic.aborted = aborted;
    try {
        pi.OnFinished(basic);
    } catch (...) {
    }
}

}  // namespace SFTP
