/*
 * Runs file operations as lambdas through Execute, which counts attempts, reconnects from the
 * stored connection record and repeats the operation while its result is ConnectionLost. Reports
 * travel from the inner client through a CClientExHandler, which reads the same attempt counter to
 * decide whether the caller's handler hears of a lost connection. When the last shared pointer to
 * a wrapper goes, Release signals the stop, installs a handler that throws CAborted and queues the
 * object. The clean-up thread then deletes it, so waiting for a slow operation falls to that
 * thread.
 */
#include "client/ClientEx.h"

#include <cstdlib>

#include "client/FtpsClient.h"
#include "client/LocalFtpClient.h"
#include "client/SftpClient.h"

namespace Ftp {


CClientSettings& CClientSettings::Instance()
{
    // Created under the global lock and not deleted, so it stays usable by code that runs during
    // process exit.
    static CClientSettings* settings = nullptr;
    plib::CSyncLock lock(plib::GetGlobalCriticalSection());
    if (!settings) settings = new CClientSettings();
    return *settings;
}

// ---------------------------------------------------------------------------
// Callback forwarding

boost::shared_ptr<IClientHandler> CClientExHandler::Target(const ErrorCode& r) const
{
    // An empty pointer drops the report. With 5 attempts the counter reads 4, 3, 2 and 1 during
    // the tries that can be repeated, so their losses stay hidden; in the fifth it reads 0 and the
    // loss reaches the caller's handler.
    if (r.Code == ErrorCode::ConnectionLost && m_AttemptsLeft && *m_AttemptsLeft != 0) return {};
    return m_Target.lock();
}

void CClientExHandler::OnConnected(ErrorCode r, const plib::CInetAddress& a, const plib::TString& u,
                                   const plib::TString& p)
{
    if (auto t = Target(r)) t->OnConnected(r, a, u, p);
}
void CClientExHandler::OnListFiles(ErrorCode r, const plib::TString& folder, const FileList& records)
{
    if (auto t = Target(r)) t->OnListFiles(r, folder, records);
}
void CClientExHandler::OnTransferProgress(ErrorCode r, bool upload, const plib::TString& local,
                                          const plib::TString& remote, uint64_t done, uint64_t total)
{
    if (auto t = Target(r)) t->OnTransferProgress(r, upload, local, remote, done, total);
}
void CClientExHandler::OnCreateDirectory(ErrorCode r, const plib::TString& folder)
{
    if (auto t = Target(r)) t->OnCreateDirectory(r, folder);
}
void CClientExHandler::OnRemoveDirectory(ErrorCode r, const plib::TString& folder)
{
    if (auto t = Target(r)) t->OnRemoveDirectory(r, folder);
}
void CClientExHandler::OnDeleteFile(ErrorCode r, const plib::TString& file)
{
    if (auto t = Target(r)) t->OnDeleteFile(r, file);
}
void CClientExHandler::OnRenameFile(ErrorCode r, const plib::TString& oldPath, const plib::TString& newPath)
{
    if (auto t = Target(r)) t->OnRenameFile(r, oldPath, newPath);
}
void CClientExHandler::OnCustomCommand(ErrorCode r, const plib::TString& text)
{
    if (auto t = Target(r)) t->OnCustomCommand(r, text);
}

// ---------------------------------------------------------------------------
// The wrapper

int32_t CClientEx::GetDefaultPort(const plib::TString& type)
{
    if (type == kImplicitFtps) return 990;
    if (type == kSecureFtp) return 22;
    // Explicit FTPS begins as a plain FTP session and then switches to TLS, so it shares port 21.
    return 21;
}

std::shared_ptr<IClient> CClientEx::CreateInner(const CConnectionInfo& info)
{
    CFtpClient::EDataConnectionMode mode = CFtpClient::Auto;
    if (info.DataConnectionMode == kActive)
        mode = CFtpClient::Active;
    else if (info.DataConnectionMode == kPassive)
        mode = CFtpClient::Passive;

    std::shared_ptr<IClient> inner;
    // An empty name selects the local client whatever Type says.
    if (info.Name.IsEmpty()) {
        inner = std::make_shared<CLocalFtpClient>();
    } else if (info.Type == kExplicitFtps || info.Type == kImplicitFtps) {
        auto ftps = std::make_shared<CFtpsClient>();
        ftps->SetTlsMode(info.Type == kImplicitFtps ? CFtpsClient::Implicit : CFtpsClient::Explicit);
        inner = ftps;
    } else if (info.Type == kSecureFtp) {
        inner = std::make_shared<CSftpClient>();
    } else {
        // A Type text that matches none of the known ones also ends up here.
        inner = std::make_shared<CFtpClient>();
    }
    if (auto ftp = std::dynamic_pointer_cast<CFtpClient>(inner)) ftp->SetDataConnectionMode(mode);
    // The record counts in seconds and the client in milliseconds: 10 becomes 10000.
    inner->SetTimeout(static_cast<uint32_t>(info.Timeout) * 1000u);
    return inner;
}

CClientEx::CClientEx(std::shared_ptr<IClient> inner, CConnectionInfo info)
    : m_Inner(std::move(inner)), m_Connection(std::move(info))
{
}

std::shared_ptr<CClientEx> CClientEx::Wrap(std::shared_ptr<IClient> inner, const CConnectionInfo& info)
{
    // The constructor is private, so make_shared cannot be used. Release as the deleter means that
    // dropping the last pointer queues the object instead of running its destructor on the spot.
    std::shared_ptr<CClientEx> client(new CClientEx(std::move(inner), info), &CClientEx::Release);
    client->m_Attempts = CClientSettings::Instance().Attempts;
    return client;
}

std::shared_ptr<CClientEx> CClientEx::CreateClient(CConnectionInfo info)
{
    std::shared_ptr<IClient> inner = CreateInner(info);
    return Wrap(std::move(inner), info);
}

std::shared_ptr<CClientEx> CClientEx::CreateForClient(std::shared_ptr<IClient> inner, CConnectionInfo info)
{
    if (!inner) return nullptr;
    return Wrap(std::move(inner), info);
}

// The thread has to stop here, while m_Inner and the other members still exist; the stop in the
// base destructor comes after they are destroyed.
CClientEx::~CClientEx() { Stop(60000); }

void CClientEx::Release(CClientEx* client)
{
    // Never blocks: the work is cut short and the object destroyed elsewhere.
    client->StopAndWait(0);
    client->m_Inner->StopAndWait(0);
    CClientsCleanupThread& cleanup = CClientsCleanupThread::Instance();
    // The handler is swapped before Add, because once queued the client may be deleted at any
    // moment. The next listing or progress report of a running operation then throws CAborted and
    // unwinds it.
    client->SetHandler(cleanup.GetAborter());
    cleanup.Add(client);
}

bool CClientEx::StopAndWait(uint32_t timeoutMs)
{
    // Signals the wrapper first, so that Execute does not start another attempt after the inner
    // client gives up. Each of the two gets the full timeout, and the result is that of the inner
    // client.
    plib::CThread::StopAndWait(timeoutMs);
    return m_Inner->StopAndWait(timeoutMs);
}

plib::CInetAddress CClientEx::RecordAddress() const
{
    // A record without a port reconnects to its protocol's default port.
    return plib::SplitHostAndPort(m_Connection.Address, GetDefaultPort(m_Connection.Type));
}

// Makes the connection that Duplicate put off. It runs at the start of the next operation, or at
// once for the second client. letAbortPass leaves an abort to Execute, which has its own catch;
// without it the abort becomes a stop here.
void CClientEx::EnsureConnected(bool letAbortPass)
{
    if (!m_ReconnectPending) return;
    try {
        // Cleared before connecting, so this is tried once; if it fails, the retry loop in Execute
        // takes over.
        m_ReconnectPending = false;
        boost::shared_ptr<CClientExHandler> saved = m_ExHandler.CopyValue();
        // An empty target silences the late connect, which the caller did not ask for. saved keeps
        // the forwarder alive meanwhile, because SetHandler replaces the one in m_ExHandler.
        SetHandler(boost::weak_ptr<IClientHandler>());
        m_Inner->Connect(RecordAddress(), m_Connection.UserName, m_Connection.Password);
        SetHandler(saved);
    } catch (const CAborted&) {
        if (letAbortPass) throw;
        StopAndWait(0);
    }
}

// Repeats the operation only for ConnectionLost; any other result ends the loop at once. With
// m_Attempts at 5 the operation runs at most five times, with a reconnect between tries. With 0 it
// does not run and the result is ConnectionLost.
ErrorCode CClientEx::Execute(const std::function<ErrorCode()>& operation)
{
    ErrorCode result(ErrorCode::ConnectionLost);
    try {
        EnsureConnected(true);
        m_AttemptsLeft = m_Attempts;
        while (m_AttemptsLeft >= 1 && result.Code == ErrorCode::ConnectionLost && !GetStopEvent().IsSet()) {
            // Counted down before the call, so that during the last try the forwarder reads 0 and
            // lets the loss through.
            --m_AttemptsLeft;
            result = operation();
            if (result.Code == ErrorCode::ConnectionLost && m_AttemptsLeft >= 1) {
                ErrorCode reconnect = m_Inner->Connect(RecordAddress(), m_Connection.UserName, m_Connection.Password);
                if (!reconnect.IsSuccess()) {
                    // Waiting on the stop event: a stop cuts the pause short.
                    if (!GetStopEvent().IsSet()) GetStopEvent().Wait(5000);
                    // The reconnect's own error decides what follows: ConnectionLost goes round
                    // again, while another error, such as a refused login, ends the loop and is
                    // returned.
                    result = reconnect;
                }
            }
        }
    } catch (const CAborted&) {
        // Turns the abort into a stop, which the check below reports as Cancelled.
        StopAndWait(0);
    }
    // A stop overrides whatever the operation returned, even a completed one.
    if (GetStopEvent().IsSet()) result = ErrorCode(ErrorCode::Cancelled);
    return result;
}

ErrorCode CClientEx::Connect(const plib::CInetAddress& address, const plib::TString& user,
                             const plib::TString& password)
{
    m_Inner->m_BufferSize = m_BufferSize;
    // Reconnects between tries use the connection record, not these arguments, so both should name
    // the same server and user.
    return Execute([&] { return m_Inner->Connect(address, user, password); });
}

ErrorCode CClientEx::ListFiles(const plib::TString& folder, FileList& records)
{
    return Execute([&] { return m_Inner->ListFiles(folder, records); });
}

ErrorCode CClientEx::UploadFile(const plib::TString& localPath, const plib::TString& remotePath, uint64_t offset)
{
    // Each try passes the same offset; kUnknownSize lets the inner client find the resume point
    // afresh.
    return Execute([&] { return m_Inner->UploadFile(localPath, remotePath, offset); });
}

ErrorCode CClientEx::DownloadFile(const plib::TString& localPath, const plib::TString& remotePath)
{
    return Execute([&] { return m_Inner->DownloadFile(localPath, remotePath); });
}

ErrorCode CClientEx::CreateDirectory(const plib::TString& folder)
{
    return Execute([&] { return m_Inner->CreateDirectory(folder); });
}

ErrorCode CClientEx::RemoveDirectory(const plib::TString& folder)
{
    return Execute([&] { return m_Inner->RemoveDirectory(folder); });
}

ErrorCode CClientEx::DeleteFile(const plib::TString& file)
{
    return Execute([&] { return m_Inner->DeleteFile(file); });
}

ErrorCode CClientEx::RenameFile(const plib::TString& oldPath, const plib::TString& newPath)
{
    return Execute([&] { return m_Inner->RenameFile(oldPath, newPath); });
}

ErrorCode CClientEx::SetTranslationMode(ETranslationMode) { return ErrorCode(ErrorCode::Complete); }

ErrorCode CClientEx::SendCustomCommand(const plib::TString& command)
{
    return Execute([&] { return m_Inner->SendCustomCommand(command); });
}

ErrorCode CClientEx::GetCurrentDirectory(plib::TString& folder) { return m_Inner->GetCurrentDirectory(folder); }

// Returns the forwarder, not the handler the caller set. Duplicate relies on this to move it from
// one wrapper to another.
boost::weak_ptr<IClientHandler> CClientEx::GetHandler() { return m_Inner->GetHandler(); }

void CClientEx::SetHandler(const boost::weak_ptr<IClientHandler>& handler)
{
    boost::shared_ptr<CClientExHandler> stored;
    {
        plib::CWriteLocalLock<boost::shared_ptr<CClientExHandler>> lock(m_ExHandler);
        boost::shared_ptr<IClientHandler> given = handler.lock();
        // A handler that is already a forwarder is taken as it is. Wrapping it again would put a
        // second attempt check in the path of every report.
        boost::shared_ptr<CClientExHandler> ex = boost::dynamic_pointer_cast<CClientExHandler>(given);
        *lock = ex ? ex : boost::shared_ptr<CClientExHandler>(new CClientExHandler(handler, &m_AttemptsLeft));
        stored = *lock;
    }
    // The inner client gets only a weak pointer; m_ExHandler is what keeps the forwarder alive.
    // The call is made after the lock on m_ExHandler is released.
    m_Inner->SetHandler(boost::weak_ptr<IClientHandler>(stored));
}

std::shared_ptr<plib::CLogger> CClientEx::GetLogger() { return m_Inner->GetLogger(); }

ErrorCode CClientEx::SetCompressionMode(CFtpClient::ECompressionMode mode)
{
    auto ftp = std::dynamic_pointer_cast<CFtpClient>(m_Inner);
    // Clients that are not FTP have no such mode, and the request counts as done.
    if (!ftp) return ErrorCode(ErrorCode::Complete);
    return Execute([&] { return ftp->SetCompressionMode(mode); });
}

bool CClientEx::IsLocal() const { return std::dynamic_pointer_cast<CLocalFtpClient>(m_Inner) != nullptr; }

// Splits off a second client that takes over the present inner client with its connection, while
// this one gets a fresh inner client that connects at its next operation.
std::shared_ptr<CClientEx> CClientEx::Duplicate()
{
    std::shared_ptr<CClientEx> second = Wrap(m_Inner, m_Connection);
    m_Inner = CreateInner(m_Connection);
    // second now holds the old inner client, so this fetches the old forwarder, whose counter
    // pointer already refers to this object. It must come before the next line, which replaces
    // that handler.
    SetHandler(second->GetHandler());
    second->SetHandler(boost::weak_ptr<IClientHandler>());
    // The flag goes with the inner client it describes: if the old one had not connected yet,
    // second connects it below.
    second->m_ReconnectPending = m_ReconnectPending;
    m_ReconnectPending = true;
    second->EnsureConnected(false);
    return second;
}

// ---------------------------------------------------------------------------
// Clean-up thread

namespace {
CClientsCleanupThread* g_CleanupThread = nullptr;
}

CClientsCleanupThread& CClientsCleanupThread::Instance()
{
    plib::CSyncLock lock(plib::GetGlobalCriticalSection());
    if (!g_CleanupThread) {
        g_CleanupThread = new CClientsCleanupThread();
        // At exit the released clients are destroyed first, so that no
        // destruction still runs while the process tears itself down.
        std::atexit([] { g_CleanupThread->Stop(60000); });
    }
    return *g_CleanupThread;
}

CClientsCleanupThread::CClientsCleanupThread() : m_Aborter(new CAborter()) { Start(); }

CClientsCleanupThread::~CClientsCleanupThread()
{
    Stop(60000);
    // Picks up clients that were added after Run had left its loop.
    CClientEx* client = nullptr;
    while (Take(client)) delete client;
}

void CClientsCleanupThread::Add(CClientEx* client)
{
    m_QueueLock.Lock();
    m_Queue.push_back(client);
    // Set under the same lock as the push, so that the flag and the queue always agree.
    m_Pending.SetState(true);
    m_QueueLock.Unlock();
}

bool CClientsCleanupThread::Take(CClientEx*& client)
{
    m_QueueLock.Lock();
    bool any = !m_Queue.empty();
    if (any) {
        client = m_Queue.front();
        m_Queue.pop_front();
        if (m_Queue.empty()) m_Pending.SetState(false);
    }
    m_QueueLock.Unlock();
    return any;
}

int32_t CClientsCleanupThread::Run()
{
    // A stop alone does not end the loop: while clients are pending it goes round again, and the
    // wait returns at once because the stop event is set.
    while (!GetStopEvent().IsSet() || m_Pending.IsSet()) {
        GetStopEvent().Wait(1000);
        // Take releases the queue lock before the delete, so a client that is slow to stop does
        // not hold up threads calling Add.
        CClientEx* client = nullptr;
        while (Take(client)) delete client;
    }
    return 0;
}

}  // namespace Ftp
