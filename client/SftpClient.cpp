/*
 * Carries out the client interface over an SFTP session that runs in a separate client loop.
 * Connect builds and starts a fresh loop and waits until its channel is ready or a stop arrives;
 * later operations fetch that loop's manager, issue a blocking request and map the SFTP status to
 * an ErrorCode. Without a loop or manager they answer ConnectionLost. Transfers report through a
 * notification object that calls the handler and keeps the final result. The loop pointer, guarded
 * by a mutex, and the abort event are what a stopping thread shares with the worker.
 */
#include "client/SftpClient.h"

#include <sys/socket.h>

#include <cstring>

#include "platform/core/WinError.h"
#include "sftp_client/SftpClientLoop.h"
#include "sftp_client/SftpTransfer.h"

namespace Ftp {

namespace {

ucs2string Wide(const plib::TString& s) { return ucs2string(s.ToU16()); }
plib::TString Text(const ucs2string& s) { return plib::TString(s.c_str(), s.size()); }

// explicit_bzero is used because a plain memset on a buffer about to be released may be optimised
// away. The bytes must be overwritten before clear, which only resets the length.
void Wipe(std::string& s)
{
    if (!s.empty()) explicit_bzero(&s[0], s.size());
    s.clear();
}

}  // namespace

// ---------------------------------------------------------------------------
// Transfer notifications

CSFTPClientTransferInterface::CSFTPClientTransferInterface(std::shared_ptr<plib::CLogger> logger,
                                                           std::function<boost::weak_ptr<IClientHandler>()> handler)
    : m_Logger(std::move(logger)), m_Result(ErrorCode::Complete), m_Handler(std::move(handler))
{
}

void CSFTPClientTransferInterface::Log(int32_t level, const plib::TString& text)
{
    if (m_Logger)
        m_Logger->Log(level, text);
    else
        plib::CLogger::GetInstance()->Log(level, text);
}

// Stores the code before looking for a handler, so the result is right even when no handler is
// set. The cast relies on the transfer having been started with a SFTP::TransferParam, as
// CSftpClient::Transfer does.
bool CSFTPClientTransferInterface::Notify(const BasicInfo& info, const ErrorCode& code, uint64_t done, uint64_t total)
{
    const auto& p = static_cast<const SFTP::TransferParam&>(info.param);
    m_Result = code;
    if (boost::shared_ptr<IClientHandler> handler = m_Handler().lock()) {
        try {
            handler->OnTransferProgress(code, p.direction == SFTP::kTransferUpload, Text(p.localPath),
                                        Text(p.remotePath), done, total);
        } catch (...) {
            // The handler stops the transfer: let it end cleanly first.
            m_HandlerException = std::current_exception();
            // The exception must not unwind through the transfer engine, so it is parked and false
            // asks the engine to stop; CSftpClient::Transfer throws it again later.
            return false;
        }
    }
    return true;
}

bool CSFTPClientTransferInterface::OnProgress(const ProgressInfo& info)
{
    return Notify(info, ErrorCode(ErrorCode::InProgress), info.position, kUnknownSize);
}

// Derives the final result from the last code reported. After normal progress that is InProgress
// and becomes Complete; a transfer with no progress call still holds the initial Complete. An
// abort turns either into Cancelled, while an error stored earlier is kept in both cases.
bool CSFTPClientTransferInterface::OnFinished(const FinishInfo& info)
{
    const auto& p = static_cast<const SFTP::TransferParam&>(info.param);
    Log(plib::kLogLogic, plib::TString(u"Finished transferring ") + Text(p.localPath));
    ErrorCode result = m_Result;
    if (info.aborted && (result.Code == ErrorCode::InProgress || result.Code == ErrorCode::Complete)) {
        // An aborted transfer is not a complete one.
        result = ErrorCode(plib::TString(u"Operation aborted"), ErrorCode::Cancelled);
    } else if (result.Code == ErrorCode::InProgress) {
        result = ErrorCode(ErrorCode::Complete);
    }
    // A handler that has thrown is not called again; only the result is brought up to date.
    if (m_HandlerException) {
        m_Result = result;
        return true;
    }
    Notify(info, result, kUnknownSize, kUnknownSize);
    return true;
}

bool CSFTPClientTransferInterface::OnFailure(const FailureInfo& info)
{
    // Non-fatal failures leave the result alone and let the engine carry on.
    if (!info.fatal) return true;
    const auto& p = static_cast<const SFTP::TransferParam&>(info.param);
    // Only the numeric code is taken from the SFTP status. A failure without such a status, for
    // instance a local one, becomes a general Error.
    ErrorCode code(info.hasSftpStatus ? SFTP::StatusToErrorCode(info.sftpStatusCode).Code : ErrorCode::Error);
    plib::TString message = Text(info.text);
    // The message text is what separates a cancelled transfer from a failed one: in "Transfer
    // aborted" the word is found at index 9, so the code becomes Cancelled and no error is logged.
    // Changing the engine's wording would change this result.
    if (message.Find(u"aborted") >= 0) {
        code = ErrorCode(message, ErrorCode::Cancelled);
    } else {
        Log(plib::kLogError, plib::TString(u"Transfer failed for ") + Text(p.localPath) + u" -- " +
                                 plib::TString(std::to_string(info.number)) + u":" + message);
    }
    if (m_HandlerException) {
        m_Result = code;
        return true;
    }
    Notify(info, code, kUnknownSize, kUnknownSize);
    return true;
}

// ---------------------------------------------------------------------------
// The client

CSftpClient::CSftpClient() = default;

// The worker is stopped first, since a running operation may still use the loop. The pointer is
// then moved out under the lock and released outside it, so the loop's destruction cannot hold up
// a thread that wants the lock.
CSftpClient::~CSftpClient()
{
    Stop(60000);
    std::shared_ptr<CSftpClientLoop> loop;
    {
        std::lock_guard<std::mutex> lock(m_LoopLock);
        loop.swap(m_ClientLoop);
    }
    loop.reset();
}

// Returns a shared reference, so the loop stays alive for the caller even if Connect replaces it
// meanwhile.
std::shared_ptr<CSftpClientLoop> CSftpClient::GetClientLoop()
{
    std::lock_guard<std::mutex> lock(m_LoopLock);
    return m_ClientLoop;
}

bool CSftpClient::StopAndWait(uint32_t timeoutMs)
{
    // The order matters: the event wakes a waiting Connect and is watched by transfers, and
    // stopping the loop ends what the worker may be blocked on. Only then can waiting for the
    // worker succeed. Both waits are given the full timeout, and the return value speaks for the
    // worker alone.
    m_Abort.SetState(true);
    if (std::shared_ptr<CSftpClientLoop> loop = GetClientLoop()) loop->StopAndWait(timeoutMs);
    return plib::CThread::StopAndWait(timeoutMs);
}

// The proxy fields have no lock and Connect reads them on its own thread, so they have to be set
// before Connect runs.
void CSftpClient::SetProxy(ProxyType type, const plib::TString& host, int port, const plib::TString& user,
                           const plib::TString& password)
{
    m_HasProxy = true;
    m_ProxyType = type;
    m_ProxyHost = host;
    m_ProxyPort = port;
    m_ProxyUser = user.ToNarrow();
    // An empty password leaves the stored one unset, which makes Connect hand the loop a null
    // pointer instead of an enciphered empty text.
    if (password.IsEmpty()) {
        m_ProxyPassword.Clear();
    } else {
        std::string plain = password.ToNarrow();
        m_ProxyPassword.Set(plain);
        Wipe(plain);
    }
}

void CSftpClient::ClearProxy()
{
    // The host, port and user stay behind, but Connect does not read them while this flag is
    // false.
    m_HasProxy = false;
    m_ProxyPassword.Clear();
}

ErrorCode CSftpClient::Connect(const plib::CInetAddress& address, const plib::TString& user,
                               const plib::TString& password)
{
    std::shared_ptr<plib::CLogger> logger = GetLogger();
    logger->Log(plib::kLogLogic, plib::TString(u"Connecting to ") + address.GetHost() + u":" +
                                     plib::TString(std::to_string(address.GetPort())) + u" using username " + user);
    if (auto h = LockHandler()) h->OnConnected(ErrorCode(ErrorCode::InProgress), address, user, password);

    // From here on a stop belongs to this attempt: it is never cleared again
    // before the attempt ends, whichever loop it finds.
    {
        std::lock_guard<std::mutex> lock(m_LoopLock);
        m_Abort.SetState(false);
    }
    auto rng = std::make_shared<CryptoPP::AutoSeededRandomPool>();
    // The transport state is built on a reference to the generator, so the loop receives shared
    // ownership of both.
    auto ts = std::make_shared<SSH::TransportState>(*rng);
    auto auth = std::make_shared<CSftpClienClientAuthenticator>();
    auto fresh = std::make_shared<CSftpClientLoop>(rng, ts, auth, logger);
    std::shared_ptr<CSftpClientLoop> previous;
    {
        std::lock_guard<std::mutex> lock(m_LoopLock);
        // Between this swap and the assignment below there is no current loop. A stop arriving in
        // that gap finds nothing to stop but leaves m_Abort set, which the check before Start
        // picks up.
        previous.swap(m_ClientLoop);
    }
    previous.reset();  // ends the old connection before the new one opens
    {
        std::lock_guard<std::mutex> lock(m_LoopLock);
        m_ClientLoop = fresh;
    }
    // Host key file and proxy have to reach the loop before Start opens the connection.
    if (!m_HostKeyFile.IsEmpty()) fresh->SetHostKeyFile(m_HostKeyFile.ToNarrow());
    if (m_HasProxy) {
        fresh->SetProxy(m_ProxyType,
                        SFTP::NetAddress::FromHost(m_ProxyHost.ToNarrow(), static_cast<uint16_t>(m_ProxyPort)),
                        m_ProxyUser, m_ProxyPassword.IsSet() ? &m_ProxyPassword.Stored() : nullptr,
                        &SFTP::StoredProxyPassword::Decipher);
    }
    ErrorCode result;
    if (!m_Abort.IsSet()) {
        std::string plain = password.ToNarrow();
        fresh->Start(address.GetHost().ToNarrow(), static_cast<uint16_t>(address.GetPort()), user.ToNarrow(), plain);
        Wipe(plain);
        // This wait has no time limit, so the loop has to signal its event for a failed connection
        // as well as for a ready channel. GetResult then tells the two apart.
        plib::CEvent::WaitForAny({fresh->GetChannelReadyEvent(), m_Abort}, plib::kInfinite);
        result = fresh->GetResult();
    }
    if (m_Abort.IsSet()) {
        // A stop ends the attempt whatever the loop got to: no half session
        // stays behind and none is reported as connected.
        fresh->StopAndWait(m_Timeout);
        {
            std::lock_guard<std::mutex> lock(m_LoopLock);
            // Clears the pointer only if it still refers to this attempt's loop.
            if (m_ClientLoop == fresh) m_ClientLoop.reset();
        }
        result = ErrorCode(u"Cancelled", ErrorCode::Cancelled);
    }
    if (result.IsSuccess()) {
        // Raise the send buffer to the client's size; never throttle it below
        // what the system gives a socket.
        int fd = fresh->GetSocket();
        // If getsockopt fails this stays 0 and the wanted size is applied. With 65536 wanted and
        // 87040 already in place, the socket is left as it is.
        int current = 0;
        socklen_t len = sizeof(current);
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &len);
        int wanted = static_cast<int>(m_BufferSize);
        // A refused buffer size is only logged; the connection remains usable and the result stays
        // a success.
        if (wanted > current && setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof(wanted)) != 0)
            logger->Log(plib::kLogError, plib::TString(u"Could not set send buffer size: ") + plib::WinErrorMessage());
    }
    auto handler = LockHandler();
    LogResult(result);
    if (handler) handler->OnConnected(result, address, user, password);
    return result;
}

// Common course of the single-request operations: log, fetch the manager, run op on it, translate
// the status. The local shared pointers keep loop and manager alive during the request. Reporting
// to the handler is left to the callers, because each has its own callback.
template <class Op>
ErrorCode CSftpClient::FileOperation(const plib::TString& startLine, Op op)
{
    GetLogger()->Log(plib::kLogLogic, startLine);
    ErrorCode result(ErrorCode::ConnectionLost);
    std::shared_ptr<CSftpClientLoop> loop = GetClientLoop();
    std::shared_ptr<CSftpClientManager> manager = loop ? loop->GetClientManager() : nullptr;
    if (manager) result = SFTP::StatusToErrorCode(op(*manager).code);
    LogResult(result);
    return result;
}

ErrorCode CSftpClient::CreateDirectory(const plib::TString& folder)
{
    ErrorCode r = FileOperation(plib::TString(u"Creating directory ") + folder, [&](CSftpClientManager& m) {
        return m.Mkdir(Wide(folder), SFTP::Attrs(SFTP::SSH_FILEXFER_TYPE_DIRECTORY), m_Timeout);
    });
    if (auto h = LockHandler()) h->OnCreateDirectory(r, folder);
    return r;
}

ErrorCode CSftpClient::RemoveDirectory(const plib::TString& folder)
{
    ErrorCode r = FileOperation(plib::TString(u"Deleting directory ") + folder,
                                [&](CSftpClientManager& m) { return m.Rmdir(Wide(folder), m_Timeout); });
    if (auto h = LockHandler()) h->OnRemoveDirectory(r, folder);
    return r;
}

ErrorCode CSftpClient::DeleteFile(const plib::TString& file)
{
    ErrorCode r = FileOperation(plib::TString(u"Deleting file ") + file,
                                [&](CSftpClientManager& m) { return m.Remove(Wide(file), m_Timeout); });
    if (auto h = LockHandler()) h->OnDeleteFile(r, file);
    return r;
}

ErrorCode CSftpClient::RenameFile(const plib::TString& oldPath, const plib::TString& newPath)
{
    ErrorCode r = FileOperation(plib::TString(u"Renaming file ") + oldPath + u" into " + newPath,
                                [&](CSftpClientManager& m) { return m.Rename(Wide(oldPath), Wide(newPath), m_Timeout); });
    if (auto h = LockHandler()) h->OnRenameFile(r, oldPath, newPath);
    return r;
}

// Nothing is sent to the server: SFTP moves bytes unchanged, so Binary is already in force.
ErrorCode CSftpClient::SetTranslationMode(ETranslationMode mode)
{
    if (mode == Binary) return ErrorCode(ErrorCode::Complete);
    return ErrorCode(plib::TString(u"ASCII mode is not supported for SFTP"), ErrorCode::Error);
}

// Opens the folder, reads it batch by batch until EOF and closes it. The handler first sees an
// empty list, then the growing one, then the final result. A read error keeps the entries gathered
// so far, whereas an oversized listing returns none.
ErrorCode CSftpClient::ListFiles(const plib::TString& folder, FileList& records)
{
    std::shared_ptr<plib::CLogger> logger = GetLogger();
    logger->Log(plib::kLogLogic, plib::TString(u"Listing files in ") + folder);
    records.clear();
    if (auto h = LockHandler()) h->OnListFiles(ErrorCode(ErrorCode::InProgress), folder, records);

    ErrorCode result(ErrorCode::ConnectionLost);
    std::shared_ptr<CSftpClientLoop> loop = GetClientLoop();
    std::shared_ptr<CSftpClientManager> manager = loop ? loop->GetClientManager() : nullptr;
    if (manager) {
        std::string handle;
        SFTP::SftpStatus opened = manager->OpenDir(Wide(folder), handle, m_Timeout);
        if (opened.code != SFTP::SSH_FX_OK) {
            result = SFTP::StatusToErrorCode(opened.code);
        } else {
            // The handle is closed however the loop ends, a handler's throw
            // included.
            struct Closer {
                CSftpClientManager& m;
                const std::string& h;
                uint32_t t;
                // Runs at the end of the enclosing block, before the final report to the handler,
                // and ignores the status of the close. The references stay valid because manager
                // and handle are declared further out.
                ~Closer() { m.Close(h, t); }
            } closer{*manager, handle, m_Timeout};
            size_t skipped = 0;
            for (;;) {
                std::vector<SFTP::NameEntry> batch;
                SFTP::SftpStatus read = manager->ReadDir(handle, batch, m_Timeout);
                // EOF is let through here so that the code below can finish the listing as
                // Complete.
                if (read.code != SFTP::SSH_FX_OK && read.code != SFTP::SSH_FX_EOF) {
                    result = SFTP::StatusToErrorCode(read.code);
                    break;
                }
                if (records.size() + batch.size() > kMaxListingEntries + skipped) {
                    // A server that never says EOF: no folder is this long.
                    FileList().swap(records);
                    result = ErrorCode(plib::TString(u"The listing of ") + folder + u" holds more than " +
                                           plib::TString(std::to_string(kMaxListingEntries)) + u" entries",
                                       ErrorCode::Error);
                    logger->Log(plib::kLogError, result.Message);
                    break;
                }
                for (const SFTP::NameEntry& entry : batch) {
                    // A name that is no plain name (or does not fit the
                    // record) would lead a caller's path outside the folder.
                    if (!SFTP::IsPlainEntryName(entry.fileName) || entry.fileName.size() > 259) {
                        // The two dot entries are normal in a listing and are dropped without
                        // being counted. A batch of ".", "..", "a.txt" and a name of 300
                        // characters adds one record and raises skipped by one.
                        if (entry.fileName != u"." && entry.fileName != u"..") ++skipped;
                        continue;
                    }
                    records.push_back(SFTP::NameEntryToFindData(entry));
                }
                // Each progress report carries all records so far, not just the new batch. While
                // there are none it is left out, as the empty list was already reported.
                if (!records.empty())
                    if (auto h = LockHandler()) h->OnListFiles(ErrorCode(ErrorCode::InProgress), folder, records);
                if (read.code == SFTP::SSH_FX_EOF) {
                    result = ErrorCode(ErrorCode::Complete);
                    break;
                }
            }
            // Runs after a failed read too, so names refused before the error are still reported.
            ReportSkippedNames(skipped, folder, records);
            if (result.Code == ErrorCode::Complete)
                logger->Log(plib::kLogDebug, plib::TString(u"Enumerated ") +
                                                 plib::TString(std::to_string(records.size())) + u" in " + folder);
        }
    }
    auto handler = LockHandler();
    LogResult(result);
    if (handler) handler->OnListFiles(result, folder, records);
    return result;
}

ErrorCode CSftpClient::UploadFile(const plib::TString& localPath, const plib::TString& remotePath, uint64_t startOffset)
{
    return Transfer(true, localPath, remotePath, startOffset);
}

ErrorCode CSftpClient::DownloadFile(const plib::TString& localPath, const plib::TString& remotePath)
{
    return Transfer(false, localPath, remotePath, 0);
}

ErrorCode CSftpClient::Transfer(bool upload, const plib::TString& localPath, const plib::TString& remotePath,
                                uint64_t startOffset)
{
    std::shared_ptr<plib::CLogger> logger = GetLogger();
    logger->Log(plib::kLogLogic, upload ? plib::TString(u"Uploading file ") + localPath + u" into " + remotePath
                                        : plib::TString(u"Downloading file ") + remotePath + u" into " + localPath);
    std::shared_ptr<CSftpClientLoop> loop = GetClientLoop();
    std::shared_ptr<CSftpClientManager> manager = loop ? loop->GetClientManager() : nullptr;
    if (!manager) {
        ErrorCode result(ErrorCode::ConnectionLost);
        auto handler = LockHandler();
        LogResult(result);
        if (handler)
            handler->OnTransferProgress(result, upload, localPath, remotePath, upload ? startOffset : 0, kUnknownSize);
        return result;
    }
    // The handler is looked up anew at each notification, so one that is replaced or released
    // during the transfer is respected.
    CSFTPClientTransferInterface notifications(logger, [this] { return GetHandler(); });
    SFTP::TransferParam param(upload ? SFTP::kTransferUpload : SFTP::kTransferDownload, Wide(localPath),
                              Wide(remotePath));
    // Ties the transfer to the event that StopAndWait sets.
    param.abortEvent = m_Abort;
    // The outcome is not taken from this call but from what the notification object has stored by
    // the time it returns.
    manager->Transfer(param, notifications);
    // Thrown only now, when the engine has returned and no longer refers to param or
    // notifications.
    if (std::exception_ptr thrown = notifications.TakeHandlerException()) std::rethrow_exception(thrown);
    return notifications.GetResult();
}

}  // namespace Ftp
