/*
 * Listens for SFTP clients and gives those it takes a thread each. The constructor loads or
 * creates the host key and may open the listener; Run then waits on the stop event, the pause
 * event and the listener, and passes accepted sockets to AcceptClient. Sessions stay in a list
 * until a sweep finds their threads ended. Pausing closes the listener and remembers its port,
 * while running sessions carry on. Listener changes asked for by other threads go through the
 * pause object, so that Run's thread carries them out between two waits.
 */
#include "ssh/SftpServer.h"

#include <arpa/inet.h>
#include <cryptopp/osrng.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "platform/core/Logger.h"
#include "platform/core/WinError.h"
#include "platform/net/AcceptPause.h"
#include "platform/net/ServerLoop.h"
#include "runtime/HostAddress.h"
#include "ssh/KeyExchange.h"
#include "ssh/ListeningSocket.h"
#include "ssh/SftpSession.h"

namespace SftpServerImplementation {

// What a session's thread uses: it stays alive as long as the thread holds
// it, even when the thread outlives its object's stop deadline.
struct CSessionShared {
    // Guards socket between the owner's Shutdown and the thread's Close. Without it a shutdown
    // could hit a descriptor number that was closed and given to another connection in between.
    std::mutex lock;
    int socket = -1;
    HostAddress client;
    std::shared_ptr<SSH::Signer> signer;
    std::shared_ptr<Ftp::IServerHandler> handler;
    plib::TString serverName;

    // Ends the connection loop's wait.
    void Shutdown() {
        std::lock_guard<std::mutex> guard(lock);
        // The descriptor stays open here because the session thread may still be polling it;
        // closing is left to Close.
        if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
    }
    void Close() {
        std::lock_guard<std::mutex> guard(lock);
        if (socket >= 0) ::close(socket);
        // Makes a repeated Close harmless: the destructor calls it again after Run has done so.
        socket = -1;
    }
    ~CSessionShared() { Close(); }
};

// One client connection, owned for its whole life by its own thread.
class CClientSessionThread : public plib::CThread {
public:
    CClientSessionThread(int socket, const HostAddress& client, std::shared_ptr<SSH::Signer> signer,
                         std::shared_ptr<Ftp::IServerHandler> handler, const plib::TString& serverName)
        : m_shared(std::make_shared<CSessionShared>()) {
        // From here on the shared block owns the descriptor and closes it even if the thread is
        // never started.
        m_shared->socket = socket;
        m_shared->client = client;
        m_shared->signer = std::move(signer);
        m_shared->handler = std::move(handler);
        m_shared->serverName = serverName;
    }

    ~CClientSessionThread() override {
        // Must come before Stop: it wakes a connection loop that is blocked on the socket, so the
        // thread can end within the time allowed.
        m_shared->Shutdown();
        Stop(60000);
    }

    int32_t Run() override {
        // This copy keeps the block alive if the object is destroyed while the thread is still
        // running; after this line Run no longer touches the object.
        std::shared_ptr<CSessionShared> shared = m_shared;
        Serve(*shared);
        // The socket closes as the session ends, not when the object goes.
        shared->Close();
        return 0;
    }

private:
    // Static, so it cannot reach members of an object that may be gone. The transport gets bare
    // pointers to the signer and the key exchange handler; the shared block and this stack frame
    // keep those alive until the loop is over.
    static void Serve(CSessionShared& shared) {
        CryptoPP::AutoSeededRandomPool rng;
        auto transport = std::make_shared<SSH::TransportState>(rng);
        transport->AddSigner(shared.signer.get());
        SSH::ServerDhKexHandler kex;
        transport->AddKexHandler(&kex);
        CSftpServerAuthenticator authenticator(shared.handler);
        authenticator.session.ServerType = u"Secure FTP";
        authenticator.session.ServerName = shared.serverName;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(shared.client.GetPort()));
        // The four address bytes are taken over as they lie, since s_addr is in network order. A
        // client that is not IPv4 is shown as 255.255.255.255.
        sa.sin_addr.s_addr = shared.client.GetKind() == HostAddress::kIp4 && shared.client.GetData().size() == 4
                                 ? *reinterpret_cast<const uint32_t*>(&shared.client.GetData()[0])
                                 : 0xFFFFFFFFu;
        authenticator.session.ClientAddress =
            plib::CInetAddress::FromSockAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
        try {
            CSftpSessionManager manager(transport, authenticator, shared.handler);
            SSH::VersionInfo id = SSH::Manager::BuildIdentification("WexaShare SFTP Server", false);
            // DoLoop never returns normally, so an ordinary disconnect also arrives in the
            // handlers below and is logged there.
            manager.DoLoop(shared.socket, id);
        } catch (const std::exception& e) {
            int status = 0;
            // The demangled name is allocated with malloc and may be null, hence the fallback to
            // the raw name and the free, which accepts null.
            char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
            plib::Log(3, plib::TString(std::string("Exception: ") + (name ? name : typeid(e).name()) + ", " +
                                       e.what()));
            std::free(name);
        } catch (...) {
        }
        // Once per connection, whatever happened on it.
        authenticator.ReportGone();
    }

    std::shared_ptr<CSessionShared> m_shared;
};

}  // namespace SftpServerImplementation

namespace Ftp {

class CSftpServerImpl {
public:
    SSH::ListeningSocket listener;
    plib::CAcceptPause pause;
    // The port listened on before a pause (the address may ask for any).
    uint16_t pausedPort = 0;
    std::shared_ptr<SSH::Signer> signer;
    // Used on the server's own thread while it runs, and by the destructor once that thread has
    // been told to stop.
    std::vector<std::shared_ptr<SftpServerImplementation::CClientSessionThread>> sessions;
};

namespace {
// Linux tunes send buffers itself up to the tcp_wmem maximum, and a set
// SO_SNDBUF turns that off; so only a larger size is set.
int AutotunedSendBufferMax() {
    // Read once, at the first call, and kept for the life of the process. Only the third number
    // counts: "4096 16384 4194304" gives 4194304. A missing or malformed file gives 4 MB.
    static const int value = [] {
        int low = 0, def = 0, high = 4 * 1024 * 1024;
        if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
            if (std::fscanf(f, "%d %d %d", &low, &def, &high) != 3) high = 4 * 1024 * 1024;
            std::fclose(f);
        }
        return high;
    }();
    return value;
}

std::string ReadWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::string data;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) data.append(buf, size_t(n));
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (n < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(err));
    return data;
}

// A new key file is private to its owner.
void WriteNewFile(const std::string& path, const std::string& data) {
    // O_EXCL makes this fail if the file has appeared since the caller's check, so an existing key
    // is never overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // An interrupted write stored nothing and is repeated; a short write just advances done,
        // and the loop sends the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The partial file is removed as well, or the next start would find it and try to load
            // a broken key.
            int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
        }
        done += size_t(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}
}  // namespace

CSftpServer::CSftpServer(const plib::CInetAddress& address, const plib::TString& name,
                         const plib::TString& hostKeyFile, bool anyFreePort)
    : IServer(name), m_HostKeyFile(hostKeyFile), m_Address(address), m_Impl(std::make_unique<CSftpServerImpl>()) {
    plib::Log(3, u"Starting SftpServer on port " + plib::TString::FromInt(address.GetPort()));
    // No std::exception leaves the constructor: the text goes to m_StartError and the listener is
    // reset, so the caller has to look there to learn that the start failed.
    try {
        CryptoPP::AutoSeededRandomPool rng;
        std::string path = hostKeyFile.ToNarrow();
        struct stat st;
        if (path.empty() || path.back() == '/' || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            throw std::runtime_error("no host key file is named");
        if (::stat(path.c_str(), &st) == 0) {
            auto signer = std::make_shared<SSH::Signer>();
            signer->Load(ReadWholeFile(path), rng);
            m_Impl->signer = signer;
        } else {
            m_Impl->signer = SSH::Signer::Generate("ssh-rsa", rng);
            WriteNewFile(path, m_Impl->signer->SavePem());
        }
        // Port 0 alone means do not listen; with anyFreePort it lets the system pick a port, which
        // GetListeningPort then reports.
        if (address.GetPort() != 0 || anyFreePort) StartListening(uint16_t(address.GetPort()));
    } catch (const std::exception& e) {
        plib::Log(4, plib::TString(std::string("Failed to listen in an SFTP Server: ") + e.what()));
        m_StartError = plib::TString(std::string(e.what()));
        m_Impl->listener.Reset();
        StopAndWait(0);
    }
}

CSftpServer::~CSftpServer() {
    // The accept thread is stopped first so that it adds no more sessions. Clearing the list then
    // runs the session destructors one after another, and each may wait for its thread.
    Stop(60000);
    m_Impl->sessions.clear();
    m_Impl->signer.reset();
    m_Impl->listener.Reset();
}

bool CSftpServer::IsListening() const { return m_Impl->listener.IsListening(); }

int CSftpServer::GetListeningPort() const {
    return IsListening() ? int(m_Impl->listener.GetLocalAddress().GetPort()) : 0;
}

void CSftpServer::StartListening(uint16_t port) {
    std::string host = m_Address.GetHost().ToNarrow();
    if (host.empty())
        m_Impl->listener.SetPort(port);
    else
        m_Impl->listener.SetBindAddress(HostAddress(host, port));
    m_Impl->listener.StartListening();
}

// Does not touch the listener itself; ServePauseRequest picks the request up on Run's thread and
// answers it with Done.
bool CSftpServer::SetAcceptPaused(bool paused) { return m_Impl->pause.Ask(paused, *this); }

void CSftpServer::ServePauseRequest() {
    bool paused = false;
    uint64_t serial = 0;
    if (!m_Impl->pause.Pending(paused, serial)) return;
    SSH::ListeningSocket& listener = m_Impl->listener;
    if (paused) {
        if (listener.IsListening()) {
            // Read before Reset, after which the socket can no longer tell its port. A second
            // pause finds no listener and leaves the remembered port alone.
            m_Impl->pausedPort = uint16_t(listener.GetLocalAddress().GetPort());
            listener.Reset();
            plib::Log(plib::kLogDebug, u"Paused accepting on port " + plib::TString::FromInt(m_Impl->pausedPort));
        }
        m_Impl->pause.Done(serial, true);
        return;
    }
    // A remembered port of 0 means the server was not listening when paused, so resuming does not
    // open a listener it never had.
    if (!listener.IsListening() && m_Impl->pausedPort != 0) {
        try {
            // If the address asked for any port, the earlier one is used again: a system-chosen
            // 40222 comes back as 40222, and clients find the server where it was.
            StartListening(m_Address.GetPort() != 0 ? uint16_t(m_Address.GetPort()) : m_Impl->pausedPort);
        } catch (const std::exception& e) {
            plib::Log(plib::kLogError, plib::TString(std::string("Could not listen again; the access point stays paused: ") +
                                                     e.what()));
        }
    }
    // The second argument is the state reached, not the one asked for: it is true when listening
    // again has failed.
    m_Impl->pause.Done(serial, m_Impl->pausedPort != 0 && !listener.IsListening());
}

int32_t CSftpServer::Run() {
    const plib::CEvent stop = GetStopEvent();
    // Kept for the moment descriptors run out (see the accept below).
    int spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    uint64_t lastRefusalLog = 0;
    // Logs at most one line in ten seconds: after a line at 5000 ms, a refusal at 12000 is silent
    // and one at 15000 is logged. The added 1 keeps the time apart from 0, which means nothing
    // logged yet.
    auto logRefusal = [&](const char* why) {
        const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now().time_since_epoch())
                                                       .count()) +
                             1;
        if (lastRefusalLog != 0 && now - lastRefusalLog < 10000) return;
        lastRefusalLog = now;
        plib::Log(4, plib::TString("New connections on port ") + plib::TString::FromInt(GetListeningPort()) +
                         plib::TString(" are refused: ") + plib::TString(why));
    };
    while (!IsStopRequested()) {
        // The waits below last at most a second, so ended sessions are released even when no new
        // client arrives.
        SweepEndedSessions();
        ServePauseRequest();
        SSH::WaitObjectContainer container;
        container.AddReadFd(stop.GetHandle(), "stop");
        container.AddReadFd(m_Impl->pause.WakeHandle(), "pause");
        if (!m_Impl->listener.IsListening()) {
            container.Wait(1000);
            continue;
        }
        m_Impl->listener.GetWaitObjects(container, "ListeningSocket::GetWaitObjects()");
        // A pending pause request goes back to the top before anything is accepted, so the
        // listener is closed first.
        if (!container.Wait(1000) || IsStopRequested() || m_Impl->pause.WakeEvent().IsSet()) continue;
        int socket = -1;
        HostAddress peer;
        try {
            m_Impl->listener.Accept(socket, peer);
        } catch (const std::exception&) {
            // Out of descriptors the connection stays queued and the wait
            // ends at once again: it is taken with the spare one and closed.
            if (plib::CIpServerLoop::RefuseWithSpare(m_Impl->listener.GetSocket(), spareFd))
                logRefusal("the process has no descriptor left");
            else
                GetStopEvent().Wait(100);  // do not spin
            continue;
        }
        // Here the connection already has its own descriptor, so it can be closed directly, before
        // a session thread is made for it.
        if (plib::CIpServerLoop::RefusesForDescriptors(socket, m_Impl->sessions.size())) {
            ::close(socket);
            logRefusal("descriptors run short");
            continue;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(peer.GetPort()));
        sa.sin_addr.s_addr = peer.GetKind() == HostAddress::kIp4 && peer.GetData().size() == 4
                                 ? *reinterpret_cast<const uint32_t*>(&peer.GetData()[0])
                                 : 0xFFFFFFFFu;
        AcceptClient(socket, sa);
    }
    if (spareFd >= 0) ::close(spareFd);
    return 0;
}

void CSftpServer::AcceptClient(int socket, const sockaddr_in& address) {
    int size = TcpSendBufferSize;
    // A size up to the automatic maximum is skipped, because setting it would only switch the
    // tuning off. Failure is logged and the connection is served anyway.
    if (size > AutotunedSendBufferMax() && ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
        plib::Log(4, u"Could not set send buffer size: " + plib::WinErrorMessage(-1));
    HostAddress client(address);
    auto session = std::make_shared<SftpServerImplementation::CClientSessionThread>(
        socket, client, m_Impl->signer, GetServerHandler(), m_ServerName);
    // Listed before it starts, so no running session is missing from the list.
    m_Impl->sessions.push_back(session);
    session->Start();
    SweepEndedSessions();
}

void CSftpServer::SweepEndedSessions() {
    auto& list = m_Impl->sessions;
    for (auto it = list.begin(); it != list.end();) {
        // Wait(0) only asks whether the thread has ended. Erasing just those sessions keeps the
        // accept loop from blocking in a destructor that waits for a live one.
        if ((*it)->Wait(0))
            it = list.erase(it);
        else
            ++it;
    }
}

}  // namespace Ftp
