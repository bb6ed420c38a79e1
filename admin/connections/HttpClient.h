#pragma once
// The administrator's client for one server's administration interface:
// HTTP/1.1 requests over libcurl, plain to the local machine and TLS (chain
// and host name verified) to every other host.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Sync.h"
#include "platform/core/TString.h"
#include "platform/core/Thread.h"
#include "platform/net/InetAddress.h"

namespace plib {

// A thread that runs one bound call and keeps its int result.
template <class R>
class CFunctionThread : public CThread {
public:
    explicit CFunctionThread(std::function<R()> function) : m_function(std::move(function)) { Start(); }
    ~CFunctionThread() override { Stop(60000); }
    int32_t Run() override {
        m_result = m_function ? m_function() : R();
        return 0;
    }
    R GetResult() const { return m_result; }

private:
    R m_result{};
    std::function<R()> m_function;
};

using FunctionThreadPtr = std::shared_ptr<CFunctionThread<int>>;

// Starts the call on a new thread, keeps the thread in the process-wide list
// until it is found finished, and drops the finished ones.
FunctionThreadPtr StartFunctionThread(std::function<int()> function);
// Threads still held by the list (for tests).
size_t GetFunctionThreadCount();
// 0 when the thread ended first, 1 when the event was set first, -1 when
// the wait failed.
int WaitForAny(CThread& thread, const CEvent& event);

}  // namespace plib

// True for the host "localhost" and for hosts whose numeric form is
// "127.0.0.1" or "::1" (exact comparisons).
bool IsLocalAddress(const plib::CInetAddress& address);

// Hosts and ports ordered by host text (exact, case-sensitive), then port.
struct CInetAddressLess {
    bool operator()(const plib::CInetAddress& a, const plib::CInetAddress& b) const {
        if (a.GetHost() != b.GetHost()) return a.GetHost() < b.GetHost();
        return a.GetPort() < b.GetPort();
    }
};

// One certificate problem the user accepted for a server: the certificate's
// SHA-256 fingerprint ("AB:CD:...") and the WinINet error (12045, 12038, 12037).
using CAcceptedCertificateProblem = std::pair<std::string, uint32_t>;
using CAcceptedCertificateMap =
    std::map<plib::CInetAddress, std::set<CAcceptedCertificateProblem>, CInetAddressLess>;
// The process-wide map, guarded by its own lock.
plib::CGuardedValue<CAcceptedCertificateMap>& AcceptedCertificateErrors();

// The certificate a server showed, with every problem found in it.
struct CServerCertificate {
    std::string sha256Fingerprint;   // "AB:CD:..."
    std::string der;                 // the server's own certificate
    std::vector<uint32_t> problems;  // WinINet errors (12045, 12038, 12037) in the order met
};

// Asked once per server and certificate in a run, with all its problems
// together; true accepts them. Requests that meet the same certificate while
// the question is open wait for its answer instead of asking again. Without
// a prompt every certificate problem is refused.
using CertificatePrompt = std::function<bool(const plib::CInetAddress& server, const CServerCertificate& certificate)>;
void SetCertificatePrompt(CertificatePrompt prompt);
// Requests waiting for the answer to an open question (for tests).
size_t CertificateQuestionWaiters();

// The largest reply body taken from a server (default 2 GiB, ten times the
// user list of a million users); a longer one fails with error 8 and is
// not kept. Settable for tests.
void SetHttpReplyLimit(size_t bytes);

// How a thread that must not block (the window thread) waits for a request:
// the exchange then runs on a request thread, and the waiter answers true
// once that thread has ended, false when the user gave up (the request fails
// as cancelled). It serves requests made on the thread that installed it
// without an abort event of their own; an empty waiter removes it.
using CRequestWaiter = std::function<bool(plib::CThread& requestThread)>;
void SetRequestWaiter(CRequestWaiter waiter);
// Runs work on a thread of its own and waits for it as for a request: the
// window thread through its waiter, any other thread in place. False when
// the user gave up (the work then ends on its thread and must own its data).
bool RunWaited(std::function<void()> work);

class CHttpClientImpl : public plib::IPrivateImpl {
public:
    CHttpClientImpl();
    ~CHttpClientImpl() override;

    // 200, 401 ... when an answer came; -1 without an answer (the calling
    // thread's last error then tells why); 0 when the client has no user
    // name and nothing was sent. With an abort event the exchange runs on a
    // request thread and setting the event ends the wait with -1.
    static int SendRequest(plib::CPrivateImplHandle client, const plib::TString& verb,
                           const plib::TString& objectPath, const std::vector<unsigned char>& body,
                           std::vector<unsigned char>& response, const plib::CEvent* abortEvent = nullptr);
    // One exchange on the client's current request (run by SendRequest).
    static int Send(plib::CPrivateImplHandle client, std::vector<unsigned char> body);

    struct State;
    bool m_session = false;                 // the "internet handle": opened by CreateHttpClient
    void* m_connection = nullptr;           // CURL easy handle, kept across requests
    plib::CInetAddress m_address;           // host text and port, never resolved here
    plib::TString m_userName;
    plib::TString m_password;
    std::unique_ptr<State> m_state;         // the request in flight
};

using CHttpClient = plib::CPrivateImplHandle;

CHttpClient CreateHttpClient(const plib::TString& host, int port);
void SetHttpClientCredentials(const plib::TString& userName, CHttpClient& client, const plib::TString& password);
inline void SetCredentials(CHttpClient& client, const plib::TString& userName, const plib::TString& password) {
    SetHttpClientCredentials(userName, client, password);
}

// "/accesspoints/" followed by the name escaped as one path segment.
plib::TString GetAccessPointResourceUrl(const plib::TString& name);
// The name escaped as one URL path segment ("%" and blanks included).
plib::TString EscapeUrlSegment(const plib::TString& name);
// "Authorization: Basic " + Base64 of the ANSI bytes of user ":" password.
plib::TString EncodeHttpBasicAuthInfo(const plib::TString& userName, const plib::TString& password);
