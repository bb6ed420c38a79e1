/*
 * Runs one SFTP client connection on its own thread, from the connect to the final result. Start
 * stores the target and credentials and starts the thread; Run calls RunConnection, which connects
 * and enters the SSH loop. The loop calls back into the authenticator, VerifyHostKey and
 * OnAfterChannelRound, which opens the SFTP channel once the user is authenticated. Channel
 * failures are recorded by OnSessionFailed and thrown in OnAfterChannelRound; Run turns exceptions
 * into a result and then sets the ready and finished events. m_lock guards the channel pointer and
 * the result.
 */
#include "sftp_client/SftpClientLoop.h"

#include <cryptopp/misc.h>

#include <cstring>

#include "platform/core/WinError.h"
#include "sftp_client/HostKeyStore.h"
#include "ssh/SshNames.h"

namespace {

plib::TString Ansi(const std::string& s) { return plib::TString(s.c_str(), int32_t(s.size()), 0); }
// For text that comes from the server or the user: it is escaped before it joins a log line.
plib::TString Outside(const std::string& s) { return plib::LogEscape(Ansi(s)); }

void WriteLog(const std::shared_ptr<plib::CLogger>& logger, int32_t level, const plib::TString& text) {
    if (logger)
        logger->Log(level, text);
    else
        plib::Log(level, text);
}

// Safe forms first, where the transport has them, then the classic lists.
std::string SafeFirst(const char* candidates, const char* supported, const std::string& classic) {
    // With candidates "rsa-sha2-512,rsa-sha2-256" the first name ends at 12, the second runs from
    // 13 to the end at 25, and b = 26 ends the loop. Names the transport lacks, or that are
    // already listed, are dropped.
    std::string list;
    std::string all = candidates;
    size_t b = 0;
    while (b < all.size()) {
        size_t e = all.find(',', b);
        if (e == std::string::npos) e = all.size();
        std::string name = all.substr(b, e - b);
        if (SSH::NameListContains(supported, name) && !SSH::NameListContains(list, name)) {
            if (!list.empty()) list += ',';
            list += name;
        }
        b = e + 1;
    }
    SSH::AppendMissingNames(list, classic);
    return list;
}

}  // namespace

// ---- authenticator ----

CSftpClienClientAuthenticator::CSftpClienClientAuthenticator(std::shared_ptr<plib::CLogger> logger)
    : m_logger(std::move(logger)) {}

CSftpClienClientAuthenticator::~CSftpClienClientAuthenticator() = default;

void CSftpClienClientAuthenticator::SetCredentials(const std::string& user, const std::string& password) {
    m_user = user;
    m_password.Assign(reinterpret_cast<const uint8_t*>(password.data()), password.size());
}

void CSftpClienClientAuthenticator::Log(const plib::TString& text) const {
    WriteLog(m_logger, plib::kLogLogic, text);
}

void CSftpClienClientAuthenticator::Start() {
    Log(u"Authenticating using 'password' method");
    SendPasswordRequest(m_user, m_password);
}

void CSftpClienClientAuthenticator::HandleUserAuthFailure(const std::string& methods, bool) {
    Log(plib::TString(u"Authentication failed, methods remaining: ") + Outside(methods));
    // There is one fallback: a refused password leads to keyboard-interactive if the server lists
    // it, as in "publickey,keyboard-interactive". A second refusal finds m_kbdiTried set and ends
    // the connection, so the two methods cannot alternate forever.
    if (m_kbdiTried || !SSH::NameListContains(methods, "keyboard-interactive"))
        throw SSH::CauseToDisconnect(SSH::SSH_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE, "Authentication failed", "en");
    m_kbdiTried = true;
    Log(u"Authenticating using 'keyboard-interactive' method");
    SendKbdiRequest(m_user, "");
}

void CSftpClienClientAuthenticator::HandleUserAuth_Kbdi_InfoRequest(const std::string&, const std::string& instruction,
                                                                      const std::vector<Prompt>& prompts) {
    plib::TString line = u"keyboard-interactive server prompts: ";
    bool first = true;
    if (!instruction.empty()) {
        line += plib::TString(u"instruction '") + Outside(instruction) + u"'";
        first = false;
    }
    for (const Prompt& p : prompts) {
        if (!first) line += u", ";
        line += plib::TString(u"'") + Outside(p.text) + u"'";
        first = false;
    }
    // The password answers one hidden prompt only; it never goes to a prompt
    // that echoes or to one of several questions.
    if (prompts.size() == 1 && !prompts[0].echo) {
        Log(line + u", sending user's password");
        std::vector<CryptoPP::SecByteBlock> answers{m_password};
        SendUserAuth_Kbdi_InfoResponse(answers);
        return;
    }
    // A request without prompts still needs a response, or the server would go on waiting for one.
    if (prompts.empty()) {
        Log(line + u", sending no answer");
        SendUserAuth_Kbdi_InfoResponse({});
        return;
    }
    Log(line + u", not answered with the user's password");
    throw SSH::CauseToDisconnect(SSH::SSH_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE, "Authentication failed", "en");
}

// ---- SFTP channel ----

CSftpClientManager::CSftpClientManager(CSftpClientLoop& loop, plib::CEvent readyEvent,
                                       std::shared_ptr<plib::CLogger> logger)
    : SftpcManager3(loop, 4), m_ReadyEvent(readyEvent), m_ClientLoop(&loop), m_Logger(std::move(logger)) {
    // CSftpClientLoop holds the channel in a shared_ptr and hands out copies, so a delete by the
    // manager would free it a second time.
    deleteWithManager = false;
}

CSftpClientManager::~CSftpClientManager() { m_ClientLoop = nullptr; }

void CSftpClientManager::Message(const ucs2string& text, bool) {
    WriteLog(m_Logger, plib::kLogLogic, plib::TString(u"SSH client: ") + plib::LogEscape(plib::TString(text)));
}

void CSftpClientManager::OnSessionReady() {
    // Ready only once the server's VERSION fixes how requests are coded.
    if (m_Armed) m_ReadyEvent.SetState(true);
}

void CSftpClientManager::OnChannelOpenFailed(const std::string& text) {
    SftpcManager3::OnChannelOpenFailed(text);
    // The failure is recorded, not thrown, so this callback can return normally;
    // OnAfterChannelRound then ends the connection with this text.
    if (m_ClientLoop) m_ClientLoop->OnSessionFailed("Could not open session channel for SFTP: " + text);
}

void CSftpClientManager::OnSubsystemRejected() {
    SftpcManager3::OnSubsystemRejected();
    if (m_ClientLoop) m_ClientLoop->OnSessionFailed("The server has rejected the SFTP request.");
}

void CSftpClientManager::OnProtocolError(const std::string& text) {
    SftpcManager3::OnProtocolError(text);
    // Once the version is negotiated, a protocol error is left to the base class and does not end
    // the connection from here.
    if (m_ClientLoop && !HasNegotiated()) m_ClientLoop->OnSessionFailed("SFTP protocol error: " + text);
}

// ---- client loop ----

CSftpClientLoop::CSftpClientLoop(std::shared_ptr<CryptoPP::AutoSeededRandomPool> rng,
                                 std::shared_ptr<SSH::TransportState> ts,
                                 std::shared_ptr<CSftpClienClientAuthenticator> auth,
                                 std::shared_ptr<plib::CLogger> logger)
    : SSH::ManagerWithLoop(*auth, ts), m_kex(*this, 2048, 2048, 8192), m_rng(std::move(rng)), m_ts(std::move(ts)),
      m_auth(std::move(auth)), m_logger(std::move(logger)) {
    m_ts->AddKexHandler(&m_kex);
    m_ts->SetHostKeyAlgorithms(SafeFirst("rsa-sha2-512,rsa-sha2-256", "rsa-sha2-512,rsa-sha2-256", "ssh-rsa,ssh-dss"));
    m_ts->SetEncryptionAlgorithms(
        SafeFirst("aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr",
                  SSH::kSupportedCiphers, "aes256-cbc,twofish256-cbc,twofish-cbc,aes128-cbc,twofish128-cbc"));
    // SHA-256 first: where the processor hashes it in hardware it is about
    // three times as fast as SHA-512, and the MAC is most of a download's work.
    m_ts->SetMacAlgorithms(SafeFirst("hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512",
                                     SSH::kSupportedMacs, "hmac-sha1,hmac-sha1-96"));
    m_auth->SetLogger(m_logger);
}

CSftpClientLoop::~CSftpClientLoop() {
    // The thread has to stop first, because it uses the channel too. The channel is then taken out
    // of the loop and closed, since a caller may still hold a pointer from GetClientManager that
    // outlives this object.
    Stop(60000);
    std::lock_guard<std::mutex> g(m_lock);
    if (m_channel) {
        ForgetChannel(m_channel.get());
        m_channel->MarkClosedAndFailAll();
    }
}

void CSftpClientLoop::Log(int32_t level, const plib::TString& text) const { WriteLog(m_logger, level, text); }

void CSftpClientLoop::Start(const std::string& host, uint16_t port, const std::string& user,
                            const std::string& password) {
    // All of this is set before the thread starts, since the thread reads it without a lock. A
    // host key path chosen earlier is kept.
    SetTarget(host, port);
    m_auth->SetCredentials(user, password);
    if (m_hostKeyFile.empty()) m_hostKeyFile = SFTP::HostKeyStore::DefaultPath();
    plib::CThread::Start();
}

void CSftpClientLoop::SetTarget(const std::string& host, uint16_t port) {
    m_host = host;
    m_target = SFTP::NetAddress::FromHost(host, port);
}

std::shared_ptr<CSftpClientManager> CSftpClientLoop::GetClientManager() const {
    // Null until the user is authenticated. The copy keeps the channel alive for the caller after
    // the lock is released, but does not mean the session is ready.
    std::lock_guard<std::mutex> g(m_lock);
    return m_channel;
}

Ftp::ErrorCode CSftpClientLoop::GetResult() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_result;
}

void CSftpClientLoop::SetResult(int32_t code, const std::string& text) {
    std::lock_guard<std::mutex> g(m_lock);
    m_result = Ftp::ErrorCode(Ansi(text), code);
}

void CSftpClientLoop::OnSessionFailed(const std::string& text) {
    // The first cause wins; a later error may be just its consequence and would hide it.
    if (m_sessionFailure.empty()) m_sessionFailure = text;
}

int64_t CSftpClientLoop::GetLoopWaitTime() {
    if (IsStopRequested()) throw SSH::CauseToDisconnect(SSH::SSH_DISCONNECT_BY_APPLICATION, "", "en");
    return 1000;
}

void CSftpClientLoop::OnAfterChannelRound() {
    // A recorded failure is thrown before anything else, so no channel is opened after it and its
    // text reaches the result.
    if (!m_sessionFailure.empty())
        throw SSH::CauseToDisconnect(SSH::SSH_DISCONNECT_BY_APPLICATION, m_sessionFailure, "en");
    std::shared_ptr<CSftpClientManager> channel = GetClientManager();
    if (!channel && Transport().OutState() >= SSH::OUT_SERVICE && GetAuthenticator().authenticated) {
        channel = std::make_shared<CSftpClientManager>(*this, m_ready, m_logger);
        {
            // The lock covers just the publication of the pointer. Other threads can see the
            // channel from here on, before it is open; m_ready is what tells them that it can be
            // used.
            std::lock_guard<std::mutex> g(m_lock);
            m_channel = channel;
        }
        AddChannel(channel.get());
        // The qualified call picks the Open of SSH::Channel itself, whatever a class in between
        // declares under that name.
        channel->SSH::Channel::Open();
        channel->Arm();
    } else if (channel && channel->IsClosed() && !FindChannel(channel->localNumber)) {
        // The server ended the SFTP session: the connection has no more use.
        throw SSH::RemoteDisconnect();
    }
    // Leaves through UserExit, which Run lets pass without setting an error.
    if (IsStopRequested()) throw SSH::UserExit();
}

bool CSftpClientLoop::VerifyHostKey(const std::string& keyBlob, const std::string& algorithm, bool) {
    const uint16_t port = m_target.port;
    const std::string fingerprint = SFTP::HostKeyStore::Fingerprint(keyBlob);
    std::string known;
    SFTP::HostKeyStore store(m_hostKeyFile);
    // A matching key and a newly recorded one are accepted; a refused or changed one, or an
    // outcome this switch does not know, is not. The caller gets just the bool, so the reason
    // shows in the log alone.
    switch (store.Check(m_host, port, algorithm, keyBlob, known)) {
    case SFTP::HostKeyStore::ACCEPTED_KNOWN:
        Log(plib::kLogLogic, plib::TString(u"SSH client: Host key of ") + Outside(m_host) + u":" +
                                 plib::TString::FromInt(port) + u" matches the recorded key " + Ansi(fingerprint));
        return true;
    case SFTP::HostKeyStore::ACCEPTED_NEW:
        Log(plib::kLogLogic, plib::TString(u"SSH client: Recorded new host key of ") + Outside(m_host) + u":" +
                                 plib::TString::FromInt(port) + u" (" + Ansi(algorithm) + u") " + Ansi(fingerprint));
        return true;
    case SFTP::HostKeyStore::REFUSED_NEW:
        Log(plib::kLogError, plib::TString(u"SSH client: Host key ") + Ansi(fingerprint) + u" of " + Outside(m_host) +
                                 u" was not accepted");
        return false;
    case SFTP::HostKeyStore::CHANGED:
    default:
        Log(plib::kLogError, plib::TString(u"SSH client: Host key of ") + Outside(m_host) + u":" +
                                 plib::TString::FromInt(port) + u" has changed: recorded " + Ansi(known) +
                                 u", presented " + Ansi(fingerprint));
        return false;
    }
}

void CSftpClientLoop::RunConnection() {
    // A socket that already has a descriptor skips the connect and goes straight to DoLoop.
    if (m_socket.GetSocket() < 0) {
        m_socket.SetTarget(m_target);
        bool done = m_socket.StartConnect();
        while (!done) {
            // The connect is waited for in slices of 100, so that a stop request is noticed
            // between them.
            if (IsStopRequested()) throw SSH::UserExit();
            m_socket.Wait(100);
            done = m_socket.Process();
        }
        if (m_socket.IsFailed()) {
            const uint32_t code = m_socket.GetErrorCode();
            // Codes 11001 and 10061 give SSH_DISCONNECT_BY_APPLICATION, which Run reports as Error
            // with the system's text for the code. Any other code gives 10, which Run reports as
            // ConnectionLost.
            const uint32_t reason = (code == 11001 || code == 10061) ? uint32_t(SSH::SSH_DISCONNECT_BY_APPLICATION) : 10u;
            // The attempt's own message says what a proxy answered or that a
            // phase timed out, where the code is no system error.
            const std::string text = reason == 10u && !m_socket.GetErrorMessage().empty()
                                         ? m_socket.GetErrorMessage()
                                         : plib::GetSystemErrorText(code).ToNarrow();
            throw SSH::CauseToDisconnect(reason, text, "en");
        }
    }
    DoLoop(m_socket.GetSocket(), BuildIdentification("WexaSftpClient", false));
}

int32_t CSftpClientLoop::Run() {
    // Starts from code 0, which is what remains after UserExit, since that handler sets nothing.
    SetResult(0, "");
    m_stopFd = GetStopEvent().GetHandle();
    try {
        RunConnection();
    } catch (const SSH::UserExit&) {
    } catch (const SSH::CauseToDisconnect& e) {
        const uint32_t r = e.GetReasonCode();
        // A session failure thrown by OnAfterChannelRound carries SSH_DISCONNECT_BY_APPLICATION,
        // so it ends as Error with its recorded text.
        SetResult(r == 15 ? Ftp::ErrorCode::AccessDenied : r == 10 ? Ftp::ErrorCode::ConnectionLost : Ftp::ErrorCode::Error,
                  e.GetDescription());
    } catch (const SSH::RemoteDisconnect&) {
        SetResult(Ftp::ErrorCode::ConnectionLost, "Connection closed by remote host.");
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // The wording decides here: a message containing "aborted" is reported as Cancelled, so
        // rewording an exception text can change the result code.
        SetResult(text.find("aborted") != std::string::npos ? Ftp::ErrorCode::Cancelled : Ftp::ErrorCode::Error,
                  text);
    } catch (...) {
        SetResult(Ftp::ErrorCode::Error, "");
    }
    // A stop before the session was ready is no success and no failure of
    // the server's.
    if (IsStopRequested() && !m_ready.IsSet()) SetResult(Ftp::ErrorCode::Cancelled, "Cancelled");
    // The result is final and the channel closed before the events are set, so a thread they wake
    // does not find a half-ended session.
    if (auto channel = GetClientManager()) {
        channel->MarkClosedAndFailAll();
        channel->ReportSessionEnd(true);
    }
    // Set on failure as well, to release a thread waiting for the session, which must then read
    // GetResult to tell the cases apart. This has to stay after the IsSet test above, or a stop
    // before readiness would not be reported as Cancelled.
    m_ready.SetState(true);
    m_finished.SetState(true);
    return 0;
}
