#pragma once
// Plain FTP server of one access point and its control-connection handler:
// the command engine (FtpServer.cpp), data connections and transfers
// (FtpTransfers.cpp).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <random>
#include <sys/socket.h>
#include <utility>
#include <vector>

#include "platform/core/TString.h"
#include "platform/net/Compressor.h"
#include "platform/net/DataSplitter.h"
#include "platform/net/InetAddress.h"
#include "platform/net/ServerLoop.h"
#include "platform/net/Socket.h"
#include "server/ftp/IServer.h"
#include "server/ftp/ServerHandler.h"

namespace Ftp {

class CFtpServerLoopClientHandler;

class CFtpServer : public IServer, public plib::CIpServerLoop {
public:
    // The range an access point has when none is configured. It lies inside
    // the kernel's ephemeral ports, where outgoing connections take theirs,
    // so it stands for the platform's own default (PlatformDataPortRange).
    static constexpr int kDefaultDataPortStart = 32768;
    static constexpr int kDefaultDataPortEnd = 34816;
    // 2048 ports just below the ephemeral range that rangeFile (the kernel's
    // "low high" line) gives, else just above it; end exclusive.
    static std::pair<int, int> PlatformDataPortRange(
        const char* rangeFile = "/proc/sys/net/ipv4/ip_local_port_range");
    // The range a new server given start..end draws its passive ports from
    // (what SetDataPortRange makes of it; a refused range leaves the
    // platform's), for whoever reports it.
    static std::pair<int, int> EffectiveDataPortRange(int start, int end);

    CFtpServer(const plib::CInetAddress& address, const plib::TString& serverName);
    ~CFtpServer() override;

    int32_t Run() override { return plib::CIpServerLoop::Run(); }
    bool SetAcceptPaused(bool paused) override { return paused ? PauseAccepting() : ResumeAccepting(); }

    // Passive data ports, end exclusive; the unconfigured default gives the
    // platform's range. A range that is empty or outside 1..65535 is refused
    // (logged) and the range stays as it was.
    bool SetDataPortRange(int start, int end);
    int GetDataPortStart() const { return m_DataPortStart; }
    int GetDataPortEnd() const { return m_DataPortEnd; }
    int GetListenPort() const { return m_ListenAddress.GetPort(); }

protected:
    struct NoStartLine {};
    CFtpServer(const plib::CInetAddress& address, const plib::TString& serverName, NoStartLine);
    // What the accept loop's factory makes for each connection.
    std::function<plib::CIpServerLoop::IClientHandler*()> m_MakeHandler;

private:
    plib::CInetAddress m_ListenAddress;
    int m_DataPortStart = PlatformDataPortRange().first;
    int m_DataPortEnd = PlatformDataPortRange().second;
};

// One transfer as a session of its own: a copy of the connection's record
// with the transfer's start tick, ended with OnClientDisconnected. The
// handler is the connection's, which outlives its transfers: it is not
// counted again for each (every HTTP request is a transfer).
class CFtpTransferSession {
public:
    CFtpTransferSession(const std::shared_ptr<IServerHandler>& handler, const CAuthenticationInfo& session);
    // The same, with the copy made in storage: assigned over the last one,
    // a connection's transfers reuse the memory of its texts.
    CFtpTransferSession(const std::shared_ptr<IServerHandler>& handler, const CAuthenticationInfo& session,
                        std::optional<CAuthenticationInfo>& storage);
    ~CFtpTransferSession();
    CFtpTransferSession(const CFtpTransferSession&) = delete;
    CFtpTransferSession& operator=(const CFtpTransferSession&) = delete;
    CAuthenticationInfo& Session() { return *m_Record; }

private:
    IServerHandler* m_Handler;
    std::optional<CAuthenticationInfo> m_Own;
    CAuthenticationInfo* m_Record = nullptr;
};

class CFtpServerLoopClientHandler : public plib::CIpServerLoop::IClientHandler {
public:
    // A command line (without its LF) may not be longer than this.
    static constexpr size_t kMaxCommandLine = 8192;
    static constexpr uint32_t kDataConnectTimeoutMs = 10000;
    static constexpr uint32_t kDataAcceptTimeoutMs = 20000;
    // Bytes read from the server handler per download call.
    static constexpr uint32_t kDownloadBlock = 262144;
    // Most bytes taken from an upload's data connection per receive.
    static constexpr uint32_t kUploadBlock = 262144;
    static constexpr uint32_t kCrcBlock = 4096;
    // Bytes lent by the server handler per sendfile download call.
    static constexpr uint32_t kSendfileBlock = 4u << 20;
    // Downloads whose first lent range is no longer are corked.
    static constexpr uint32_t kCorkedDownloadMax = 65536;
    // Binary upload data gathered before one server-handler write: few
    // enough calls, and small enough to be still in the cache when written
    // (4 MiB batches were a fifth slower on loopback).
    static constexpr size_t kUploadBatch = 1u << 20;
    // Bytes that wake the wait for plain binary upload data (SO_RCVLOWAT),
    // and how often fewer waiting bytes are looked for.
    static constexpr int kUploadLowWater = 1 << 19;
    static constexpr uint32_t kLowWaterLookMs = 250;
    // Most bytes an ABOR takes from an upload's data connection to store.
    static constexpr size_t kAbortDrainMax = 4u << 20;
    // Bytes handed to one TLS write of a data connection.
    static constexpr size_t kTlsSendPiece = 262144;
    // A connection not logged on this long after its greeting is closed:
    // idle connections would otherwise hold descriptors without end.
    static constexpr uint32_t kLogonTimeoutMs = 60000;

    explicit CFtpServerLoopClientHandler(CFtpServer& server);
    ~CFtpServerLoopClientHandler() override;

    void OnConnected() override;
    void OnDisconnected() override;
    void OnDataFromClient(const std::vector<uint8_t>& data) override;
    void OnPoll() override;
    uint32_t IdleWaitMs() const override;

    bool SendReply(const plib::TString& text, int code);
    plib::TString ResolvePath(const plib::TString& path) const;

    // Line-end translation of ASCII type with the state carried between
    // blocks: toNetwork turns LF into CR LF, otherwise CR LF becomes LF.
    struct LineEndState {
        bool lastWasCr = false;
    };
    static void TranslateToNetwork(const uint8_t* data, size_t length, std::vector<uint8_t>& out, LineEndState& state);
    static void TranslateFromNetwork(const uint8_t* data, size_t length, std::vector<uint8_t>& out,
                                     LineEndState& state, bool final);
    // Canonical client path: "/" and "\" unified, "." and ".." resolved (never
    // above "/"), doubled separators merged, a trailing separator kept.
    static plib::TString CanonicalPath(const plib::TString& path);

protected:
    using Routine = std::function<bool(const plib::TString&)>;
    void AddVerb(const plib::TString& verb, Routine routine);

    // Called on a new data connection before any byte moves (FTPS protects it).
    virtual bool SecureDataConnection(std::shared_ptr<plib::CIpSocket>& socket) { return true; }
    // The next data connection goes through TLS (whose handshake wants it blocking).
    virtual bool ProtectsDataConnections() const { return false; }
    // The rest of the received bytes must not be run (after a TLS switch).
    void DiscardPendingInput() { m_DiscardPending = true; }
    bool SendRaw(const std::string& bytes);
    // SendReply's two halves: the logged line (written out to the file with
    // what the command logged before it, unless writeOut is false) and the
    // bytes on the wire.
    void LogReply(const plib::TString& text, int code, bool writeOut = true);
    static void AppendReplyBytes(std::string& out, const plib::TString& text, int code);
    bool SendWireReply(const plib::TString& text, int code);
    // Logs a reply now and keeps its bytes until the next send on the
    // control connection or ReleaseHeldReply, whichever comes first.
    void HoldReply(const plib::TString& text, int code);
    // Sends a held reply; before any wait for the client and before data
    // moves, so the client is never left waiting for it.
    bool ReleaseHeldReply();
    void HandleLine(const std::vector<uint8_t>& bytes);

    CAuthenticationInfo m_Session;
    std::shared_ptr<IServerHandler> m_Handler;

private:
    // Verbs.
    bool OnUser(const plib::TString& arg);
    bool OnPass(const plib::TString& arg);
    bool OnCwd(const plib::TString& arg);
    bool OnPwd(const plib::TString& arg);
    bool OnType(const plib::TString& arg);
    bool OnQuit(const plib::TString& arg);
    bool OnHelp(const plib::TString& arg);
    bool OnFeat(const plib::TString& arg);
    bool OnSite(const plib::TString& arg);
    bool OnStat(const plib::TString& arg);
    bool OnDele(const plib::TString& arg);
    bool OnMkd(const plib::TString& arg);
    bool OnRmd(const plib::TString& arg);
    bool OnRnfr(const plib::TString& arg);
    bool OnRnto(const plib::TString& arg);
    bool OnSize(const plib::TString& arg);
    bool OnMdtm(const plib::TString& arg);
    bool OnUploadSize(const plib::TString& arg);
    bool OnPort(const plib::TString& arg);
    bool OnPasv(const plib::TString& arg);
    bool OnEpsv(const plib::TString& arg);
    bool OnRest(const plib::TString& arg);
    bool OnMode(const plib::TString& arg);
    bool OnOpts(const plib::TString& arg);
    bool OnStou(const plib::TString& arg);

    // Transfers.
    bool SendListing(const plib::TString& arg, bool overControl);
    bool SendFile(const plib::TString& arg);
    bool ReceiveFile(const plib::TString& arg, bool append);
    bool ComputeCrc(const plib::TString& arg);
    // nonBlocking: the plain connection is left non-blocking (accepted or
    // connected so), for a transfer that wants it so.
    bool OpenDataConnection(std::shared_ptr<plib::CIpSocket>& out, bool nonBlocking = false);
    // A passive data connection that is already waiting, accepted without
    // waiting for one; -1 when none is.
    int TakeWaitingPassive(bool nonBlocking);
    // Waits for the passive data connection; waiting (if not -1) is one
    // accepted before, looked at first.
    bool AcceptPassive(std::shared_ptr<plib::CIpSocket>& out, int waiting, bool nonBlocking);
    // The host text of a data connection's peer address (empty when it has none).
    const plib::TString& DataPeerHost(const sockaddr_storage& peer, socklen_t length);
    bool ConnectActive(std::shared_ptr<plib::CIpSocket>& out, bool nonBlocking);
    bool CheckForAbort();
    bool ListenPassive(int& port);
    std::shared_ptr<plib::ICompressor> CreateCompressor(int mode);
    // Data-connection I/O that keeps an eye on the control connection, so
    // ABOR is seen also while the peer does not read or send.
    enum class Io { Ok, Closed, TimedOut, Failed, Aborted };
    Io SendData(plib::CIpSocket& socket, const uint8_t* data, size_t length);
    // Sends a lent file range with sendfile on a non-blocking plain socket.
    // keepHeld: a held reply stays held unless the send has to wait.
    Io SendFileRange(plib::CIpSocket& socket, const CFileRange& range, int64_t& sent, bool keepHeld = false);
    Io ReceiveData(plib::CIpSocket& socket, std::vector<uint8_t>& out, uint32_t timeoutMs);
    // As ReceiveData, into capacity bytes at buffer; got is how many came.
    Io ReceiveInto(plib::CIpSocket& socket, uint8_t* buffer, size_t capacity, size_t& got, uint32_t timeoutMs);
    // As ReceiveInto on a non-blocking plain socket, but the bytes are spliced
    // into the pipe's write end. Ok with got 0: the pipe, which holds some
    // bytes (held), takes no more now.
    Io ReceiveIntoPipe(plib::CIpSocket& socket, int pipeIn, size_t capacity, bool held, size_t& got,
                       uint32_t timeoutMs);
    // 1 the data socket is ready, 2 the control connection has input, 0 time-out.
    int WaitDataOrControl(plib::CIpSocket& socket, short events, uint32_t timeoutMs);

    int m_TransferType = 1;  // 1 binary, 0 ASCII
    int m_TransferMode = 0;  // 0 stream, 1 zlib, 2 bzip2
    int m_DataReceiveTimeout = 10000;
    plib::TString m_CurrentFolder;
    bool m_PassiveMode = false;
    std::shared_ptr<plib::CIpSocket> m_DataSocket;
    int m_DataPort = 0;
    // The control connection's own address, where passive listeners go
    // (taken at the first PASV or EPSV).
    plib::TString m_LocalHost;
    plib::TString m_PassiveHost;  // m_LocalHost as PASV replies give it
    // m_LocalHost as passive listeners bind to it (port 0), when known.
    sockaddr_storage m_LocalBind{};
    socklen_t m_LocalBindLength = 0;
    bool m_PassiveNonBlocking = false;  // the passive listener's accept never waits
    // The peer of the last passive data connection accepted.
    sockaddr_storage m_AcceptedPeer{};
    socklen_t m_AcceptedPeerLength = 0;
    plib::CByteDataSplitter m_Splitter;
    std::vector<uint8_t> m_Line;
    std::map<plib::TString, Routine, plib::TStringLessNoCase> m_Verbs;
    std::unordered_map<std::u16string, std::map<plib::TString, Routine, plib::TStringLessNoCase>::iterator> m_VerbIndex;
    int64_t m_RestartOffset = 0;
    int m_TcpSendBufferSize = 0;
    int m_DataPortStart = CFtpServer::kDefaultDataPortStart;
    int m_DataPortEnd = CFtpServer::kDefaultDataPortEnd;
    plib::TString m_RenameSource;
    bool m_RenameReady = false;  // the previous command was a successful RNFR
    int64_t m_UploadSize = 0;
    bool m_DiscardPending = false;
    uint64_t m_ConnectedAtMs = 0;  // monotonic
    std::string m_HeldReply;
    // Where downloads keep their transfer's copy of m_Session.
    std::optional<CAuthenticationInfo> m_TransferRecord;
    std::string m_ReplyBytes;
    static constexpr size_t kKeptReplyBuffer = 16384;
    // Run by CheckForAbort before it answers an ABOR (an upload stores what
    // it gathered).
    std::function<void()> m_BeforeAbortReply;
    std::mt19937 m_Random;
    // The last data connection peer's address and its text.
    bool m_DataPeerKnown = false;
    sockaddr_storage m_DataPeer{};
    socklen_t m_DataPeerLength = 0;
    plib::TString m_DataPeerHost;
};

}  // namespace Ftp
