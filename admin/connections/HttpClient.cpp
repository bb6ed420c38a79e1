/*
 * Sends HTTP requests through libcurl and settles certificate questions on the way. SendRequest
 * sets up the easy handle and then loops: Send performs one exchange, in place or on a request
 * thread, and an unaccepted certificate goes to AskAboutCertificate, whose consent leads to
 * another round. The client's State carries the reply, the error and the problems met, and its
 * inFlight flag keeps a new request off a handle that an abandoned exchange still uses. Accepted
 * problems, the prompt, the open questions and the waiter are process-wide, each with its own
 * lock.
 */
#include "admin/connections/HttpClient.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/core/Logger.h"
#include "platform/core/WinError.h"

using plib::TString;

namespace plib {

namespace {
CGuardedValue<std::list<FunctionThreadPtr>>& FunctionThreads() {
    // Never freed: an abandoned request may still run at process end.
    static auto* threads = new CGuardedValue<std::list<FunctionThreadPtr>>();
    return *threads;
}
}  // namespace

// The list's reference keeps the thread object alive after a caller gives up on it; otherwise
// dropping the last reference would run the destructor and wait for the thread. Finished entries
// are swept only here, so the latest ones stay until the next start.
FunctionThreadPtr StartFunctionThread(std::function<int()> function) {
    FunctionThreadPtr thread = std::make_shared<CFunctionThread<int>>(std::move(function));
    {
        CWriteLocalLock<std::list<FunctionThreadPtr>> list(FunctionThreads());
        list->push_back(thread);
    }
    // Destroying a thread object calls Stop(60000), which under the lock could block other starts.
    std::list<FunctionThreadPtr> finished;  // released outside the lock
    {
        CWriteLocalLock<std::list<FunctionThreadPtr>> list(FunctionThreads());
        for (auto it = list->begin(); it != list->end();) {
            if ((*it)->IsFinished()) {
                finished.push_back(*it);
                it = list->erase(it);
            } else {
                ++it;
            }
        }
    }
    return thread;
}

size_t GetFunctionThreadCount() {
    CReadLocalLock<std::list<FunctionThreadPtr>> list(FunctionThreads());
    return list->size();
}

int WaitForAny(CThread& thread, const CEvent& event) {
    return CEvent::WaitForAny({thread.GetEndEvent(), event}, kInfinite);
}

}  // namespace plib

bool IsLocalAddress(const plib::CInetAddress& address) {
    if (address.GetHost() == TString(u"localhost")) return true;
    TString numeric = plib::CInetAddress::GetNumericHost(address);
    return numeric == TString(u"127.0.0.1") || numeric == TString(u"::1");
}

plib::CGuardedValue<CAcceptedCertificateMap>& AcceptedCertificateErrors() {
    static auto* map = new plib::CGuardedValue<CAcceptedCertificateMap>();
    return *map;
}

namespace {

std::mutex g_promptLock;
CertificatePrompt& Prompt() {
    static auto* prompt = new CertificatePrompt();
    return *prompt;
}

// The servers whose certificate question is open, and the signal that one
// was answered.
std::mutex g_askLock;
std::condition_variable g_askAnswered;
// Changed under g_askLock; it only reports and does not steer the questions.
size_t g_askWaiters = 0;
std::set<plib::CInetAddress, CInetAddressLess>& ServersBeingAsked() {
    static auto* servers = new std::set<plib::CInetAddress, CInetAddressLess>();
    return *servers;
}

// Global initialisation must happen once and before other curl calls; threads that create their
// first clients together wait here for it.
void InitCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One slot reserved for the whole process. OpenSSL's verify callback has no user argument, so
// OnSslContext stores the State in this slot and OnVerify fetches it from there.
int StateIndex() {
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

constexpr uint32_t kIncorrectHandleState = 12019;  // ERROR_INTERNET_INCORRECT_HANDLE_STATE

// Only these problems may be put to the user; OnVerify ends the handshake at once for others.
bool IsCertificateProblem(uint32_t error) {
    return error == plib::winerr::kInternetInvalidCa || error == plib::winerr::kInternetSecCertCnInvalid ||
           error == plib::winerr::kInternetSecCertDateInvalid;
}

// Renders the SHA-256 digest as 32 hex pairs joined by colons, 95 characters. An empty result
// means no certificate or a failed digest, and OnVerify treats it as a refusal.
std::string Fingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!cert || !X509_digest(cert, EVP_sha256(), md, &length)) return std::string();
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        if (i) out.push_back(':');
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 15]);
    }
    return out;
}

// Atomic because OnData reads it on request threads while another thread may set it.
std::atomic<size_t> g_replyLimit{size_t(2) << 30};

}  // namespace

// While a request thread runs, these fields belong to it, apart from the atomic flag; SendRequest
// reads the results only after that thread has ended.
struct CHttpClientImpl::State {
    std::atomic<bool> inFlight{false};
    curl_slist* headers = nullptr;
    bool withBody = false;
    // Filled by one exchange.
    std::vector<unsigned char> received;
    bool tooLong = false;
    long status = -1;
    uint32_t error = 0;
    // TLS: what this attempt accepts, and the first problem it met.
    std::string host;
    std::set<CAcceptedCertificateProblem> accepted;
    // The problems not accepted yet, all of them: verification goes on past
    // each so that the user is asked about them together.
    CServerCertificate problem;
    int problemCode = X509_V_OK;  // OpenSSL's code of the first one

    ~State() {
        if (headers) curl_slist_free_all(headers);
    }

    // Returning less than n makes curl abort the transfer. With a limit of 100 and 90 bytes held,
    // a chunk of 10 is kept and a chunk of 20 ends the exchange.
    static size_t OnData(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<State*>(user);
        const size_t n = size * count;
        if (self->received.size() + n > g_replyLimit.load()) {
            // Nothing is kept of a reply past the bound: the exchange ends.
            self->tooLong = true;
            // A plain clear would keep the memory allocated; the swap releases it.
            std::vector<unsigned char>().swap(self->received);
            return 0;
        }
        self->received.insert(self->received.end(), data, data + n);
        return n;
    }

    // Returning 1 lets OpenSSL continue past a problem so that later ones are collected too. It
    // does not accept the certificate: whatever is missing from accepted is recorded, and
    // OnVerifyChain refuses on that record.
    static int OnVerify(int ok, X509_STORE_CTX* store) {
        SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        State* self = ssl ? static_cast<State*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), StateIndex())) : nullptr;
        if (ok || !self) return ok;
        const int code = X509_STORE_CTX_get_error(store);
        const uint32_t error = plib::CurlErrorToWinInetError(CURLE_PEER_FAILED_VERIFICATION, code);
        X509* cert = X509_STORE_CTX_get0_cert(store);
        const std::string fingerprint = Fingerprint(cert);
        if (!IsCertificateProblem(error) || fingerprint.empty()) return 0;
        if (!self->accepted.count({fingerprint, error})) {
            CServerCertificate& problem = self->problem;
            // The first unaccepted problem fixes the certificate and the code that are reported;
            // later ones add their error, each value once.
            if (problem.sha256Fingerprint.empty()) {
                problem.sha256Fingerprint = fingerprint;
                // Given a null pointer, i2d_X509 allocates the buffer itself, so it must go back
                // through OPENSSL_free.
                unsigned char* der = nullptr;
                const int length = i2d_X509(cert, &der);
                if (length > 0) problem.der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
                OPENSSL_free(der);
                self->problemCode = code;
            }
            if (std::find(problem.problems.begin(), problem.problems.end(), error) == problem.problems.end())
                problem.problems.push_back(error);
        }
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }

    // The whole chain check: the handshake goes on only when every problem
    // met was accepted before.
    static int OnVerifyChain(X509_STORE_CTX* store, void* user) {
        auto* self = static_cast<State*>(user);
        self->problem = CServerCertificate();
        self->problemCode = X509_V_OK;
        const int ok = X509_verify_cert(store);
        // Problems that OnVerify would not pass, and internal failures, end here with OpenSSL's
        // own result.
        if (ok <= 0) return ok;
        if (self->problem.problems.empty()) return 1;
        // OnVerify reset the error to OK to keep going. Without the original code put back, curl
        // would report a successful verification for a refused handshake.
        X509_STORE_CTX_set_error(store, self->problemCode);
        return 0;
    }

    static CURLcode OnSslContext(CURL*, void* sslCtx, void* user) {
        auto* ctx = static_cast<SSL_CTX*>(sslCtx);
        auto* self = static_cast<State*>(user);
        SSL_CTX_set_ex_data(ctx, StateIndex(), self);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &State::OnVerify);
        SSL_CTX_set_cert_verify_callback(ctx, &State::OnVerifyChain, self);
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // The host name is checked inside the chain check, so that a
        // mismatch reaches OnVerify with the certificate it concerns.
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
        // The first call fails for text that is not an IP address, and the host is then matched as
        // a DNS name. Length 0 makes OpenSSL measure the string itself.
        if (!X509_VERIFY_PARAM_set1_ip_asc(param, self->host.c_str()))
            X509_VERIFY_PARAM_set1_host(param, self->host.c_str(), 0);
        return CURLE_OK;
    }
};

CHttpClientImpl::CHttpClientImpl() : m_state(new State()) {}

// This body runs before the members are destroyed, so the easy handle goes before the State whose
// header list and buffers it points to.
CHttpClientImpl::~CHttpClientImpl() {
    if (m_connection) curl_easy_cleanup(static_cast<CURL*>(m_connection));
    m_connection = nullptr;
    m_session = false;
}

namespace {
std::mutex g_waiterLock;
CRequestWaiter g_waiter;
std::thread::id g_waiterThread;

// The waiter for a request made on this thread, if any.
CRequestWaiter CurrentWaiter() {
    // Returns a copy, so the waiter is called without g_waiterLock; it may block for as long as
    // the request runs.
    std::lock_guard<std::mutex> lock(g_waiterLock);
    return g_waiterThread == std::this_thread::get_id() ? g_waiter : CRequestWaiter();
}
}  // namespace

void SetRequestWaiter(CRequestWaiter waiter) {
    std::lock_guard<std::mutex> lock(g_waiterLock);
    g_waiter = std::move(waiter);
    // Tests g_waiter because the parameter has been moved from. A default id matches no running
    // thread, so an empty waiter switches the mechanism off.
    g_waiterThread = g_waiter ? std::this_thread::get_id() : std::thread::id();
}

bool RunWaited(std::function<void()> work) {
    CRequestWaiter waiter = CurrentWaiter();
    if (!waiter) {
        work();
        return true;
    }
    plib::FunctionThreadPtr thread = plib::StartFunctionThread([work = std::move(work)] {
        work();
        return 0;
    });
    // On false the work keeps running, held by the list in StartFunctionThread.
    if (!waiter(*thread)) return false;
    thread->Wait(plib::kInfinite);
    return true;
}

void SetHttpReplyLimit(size_t bytes) { g_replyLimit = bytes; }

size_t CertificateQuestionWaiters() {
    std::lock_guard<std::mutex> lock(g_askLock);
    return g_askWaiters;
}

void SetCertificatePrompt(CertificatePrompt prompt) {
    std::lock_guard<std::mutex> lock(g_promptLock);
    Prompt() = std::move(prompt);
}

CHttpClient CreateHttpClient(const TString& host, int port) {
    InitCurl();
    auto* impl = new CHttpClientImpl();
    CHttpClient client(impl);
    // Nothing is connected yet; the flag only marks the client as usable, and the first
    // SendRequest creates the easy handle.
    impl->m_session = true;
    impl->m_address = plib::CInetAddress(host, port);
    return client;
}

void SetHttpClientCredentials(const TString& userName, CHttpClient& client, const TString& password) {
    auto* impl = client.As<CHttpClientImpl>();
    if (!impl) return;
    impl->m_userName = userName;
    impl->m_password = password;
}

// Returns 1 for an HTTP answer of whatever status, 401 and 500 included, and 0 when the exchange
// failed, with the reason in State. The handle comes by value so that an abandoned exchange still
// has its client.
int CHttpClientImpl::Send(plib::CPrivateImplHandle client, std::vector<unsigned char> body) {
    auto* impl = client.As<CHttpClientImpl>();
    CURL* curl = impl ? static_cast<CURL*>(impl->m_connection) : nullptr;
    if (!curl) {
        plib::SetLastError(plib::winerr::kInvalidHandle);
        return 0;
    }
    State& st = *impl->m_state;
    st.received.clear();
    st.tooLong = false;
    st.status = -1;
    st.error = 0;
    st.problem = CServerCertificate();
    st.problemCode = X509_V_OK;
    if (st.withBody) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // Curl keeps the pointer without copying, so body must outlive the perform call. An empty
        // body passes "" because a null pointer would make curl ask a read callback for the data.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    }
    CURLcode rc = curl_easy_perform(curl);
    // The bytes die with this call, so the reused handle must not keep pointing at them.
    if (st.withBody) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    if (rc == CURLE_OK) {
        long status = 0;
        if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0) status = -1;
        st.status = status;
        return 1;
    }
    // Checked before curl's own code, which would only say that writing failed.
    if (st.tooLong) {
        st.error = plib::winerr::kNotEnoughMemory;
        plib::Log(plib::kLogError, TString("The server's reply was longer than ") +
                                       TString::FromInt(static_cast<int64_t>(g_replyLimit.load())) +
                                       TString(" bytes and was dropped"));
        plib::SetLastError(st.error);
        return 0;
    }
    long verify = 0;
    curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
    // A problem recorded by OnVerify is preferred, as it is the one the user can be asked about.
    st.error = (rc == CURLE_PEER_FAILED_VERIFICATION && !st.problem.problems.empty())
                   ? st.problem.problems.front()
                   : plib::CurlErrorToWinInetError(rc, verify);
    plib::SetLastError(st.error);
    return 0;
}

namespace {

std::string BuildUrl(const plib::CInetAddress& address, bool secure, const TString& objectPath) {
    std::string host = address.GetHost().ToNarrow();
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string url = secure ? "https://" : "http://";
    url += host + ":" + std::to_string(address.GetPort());
    std::string path = objectPath.ToNarrow();
    if (path.empty() || path.front() != '/') url += "/";
    return url + path;
}

}  // namespace

namespace {

// Each problem must be accepted under this very fingerprint, so a renewed certificate leads to a
// new question.
bool AllAccepted(const plib::CInetAddress& server, const CServerCertificate& certificate) {
    plib::CReadLocalLock<CAcceptedCertificateMap> map(AcceptedCertificateErrors());
    auto it = map->find(server);
    if (it == map->end()) return false;
    for (uint32_t error : certificate.problems)
        if (!it->second.count({certificate.sha256Fingerprint, error})) return false;
    return true;
}

// One question per server at a time. A request that meets the certificate
// while its question is open takes that answer; only the thread that holds
// the request waiter (the window thread, which shows the question) never
// waits, and is refused meanwhile.
bool AskAboutCertificate(const plib::CInetAddress& server, const CServerCertificate& certificate) {
    bool onWindowThread = false;
    {
        std::lock_guard<std::mutex> lock(g_waiterLock);
        onWindowThread = g_waiter && g_waiterThread == std::this_thread::get_id();
    }
    std::unique_lock<std::mutex> lock(g_askLock);
    bool waited = false;
    while (ServersBeingAsked().count(server)) {
        if (onWindowThread) return false;
        waited = true;
        ++g_askWaiters;
        // The wait releases g_askLock. One signal serves all servers, so the loop checks again
        // whether this server's question is still open.
        g_askAnswered.wait(lock);
        --g_askWaiters;
    }
    // Also catches a request whose exchange began before another thread's question was accepted.
    // The map's lock is taken inside g_askLock here, so code holding the map must not ask for
    // g_askLock.
    if (AllAccepted(server, certificate)) return true;
    if (waited) return false;  // the user just refused this server
    CertificatePrompt prompt;
    {
        std::lock_guard<std::mutex> promptLock(g_promptLock);
        prompt = Prompt();
    }
    if (!prompt) return false;
    // Marked before unlocking, so that later requests wait instead of asking again. The prompt
    // runs unlocked because it may stay open for long, and other servers must not wait for it.
    ServersBeingAsked().insert(server);
    lock.unlock();
    const bool accepted = prompt(server, certificate);
    if (accepted) {
        // Stored before the server leaves the set; the woken requests look here for the answer and
        // would otherwise take it for a refusal.
        plib::CWriteLocalLock<CAcceptedCertificateMap> map(AcceptedCertificateErrors());
        for (uint32_t error : certificate.problems) (*map)[server].insert({certificate.sha256Fingerprint, error});
    }
    lock.lock();
    ServersBeingAsked().erase(server);
    g_askAnswered.notify_all();
    return accepted;
}

}  // namespace

int CHttpClientImpl::SendRequest(plib::CPrivateImplHandle client, const TString& verb, const TString& objectPath,
                                 const std::vector<unsigned char>& body, std::vector<unsigned char>& response,
                                 const plib::CEvent* abortEvent) {
    auto* impl = client.As<CHttpClientImpl>();
    if (!impl) {
        plib::SetLastError(plib::winerr::kInvalidHandle);
        return -1;
    }
    // Comes before the session check, so a client without a user name gets 0 and no error.
    if (impl->m_userName == TString()) return 0;
    if (!impl->m_session) {
        plib::SetLastError(plib::winerr::kInvalidHandle);
        return -1;
    }
    State& st = *impl->m_state;
    // The easy handle belongs to the exchange in flight; an abandoned send
    // that still runs must not share it with a new one.
    if (st.inFlight.load()) {
        plib::SetLastError(kIncorrectHandleState);
        return -1;
    }
    if (!impl->m_connection) impl->m_connection = curl_easy_init();
    CURL* curl = static_cast<CURL*>(impl->m_connection);
    if (!curl) {
        plib::SetLastError(plib::winerr::kInternetInternalError);
        return -1;
    }
    response.clear();

    const bool secure = !IsLocalAddress(impl->m_address);
    const std::string method = verb.ToNarrow();
    // Clears the options as well, so whatever a request needs must be set again below.
    curl_easy_reset(curl);  // keeps the open connection
    curl_easy_setopt(curl, CURLOPT_URL, BuildUrl(impl->m_address, secure, objectPath).c_str());
    // Requests run on several threads, where curl's signal-based timeouts would not be usable.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string, unlike an unset option, also overrides proxies named in the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &State::OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    const std::string user = impl->m_userName.ToAnsi();
    const std::string password = impl->m_password.ToAnsi();
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    // No headers of our own beyond what HTTP/1.1 needs.
    if (!st.headers) {
        // A name with nothing after the colon removes the header curl would add by itself. Curl
        // does not copy the list, so State keeps it for later requests.
        st.headers = curl_slist_append(st.headers, "Accept:");
        st.headers = curl_slist_append(st.headers, "Expect:");
        st.headers = curl_slist_append(st.headers, "Content-Type:");
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, st.headers);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 60000L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Ends a transfer that stays under 1 byte per second for this long. A caller with an abort
    // event can end the wait itself and gets 600 seconds instead of 30.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, abortEvent ? 600L : 30L);
    // An empty PUT or POST still counts as having a body, so it is sent with length 0.
    // CUSTOMREQUEST replaces only the verb: a DELETE without a body is set up like a GET.
    st.withBody = !body.empty() || method == "PUT" || method == "POST";
    if (st.withBody) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        if (method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    st.host = impl->m_address.GetHost().ToNarrow();
    if (secure) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);  // done by OpenSSL in OnSslContext
        // A resumed TLS session would skip the certificate check, so resumption is off and new
        // connections pass through OnVerifyChain.
        curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &State::OnSslContext);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &st);
    }

    // A first round may fail with 12045; once the user accepts, the next round copies that entry
    // into st.accepted, OnVerify lets it pass, and the server's status is returned.
    for (;;) {
        {
            plib::CReadLocalLock<CAcceptedCertificateMap> map(AcceptedCertificateErrors());
            auto it = map->find(impl->m_address);
            st.accepted = it != map->end() ? it->second : std::set<CAcceptedCertificateProblem>();
        }
        int sent = 0;
        CRequestWaiter waiter = abortEvent ? CRequestWaiter() : CurrentWaiter();
        if (abortEvent || waiter) {
            // Set before the thread starts, since the thread clears it at its end; the other order
            // could leave it set for good.
            st.inFlight = true;
            // The thread owns its handle and its body, because this call may return while the
            // exchange still runs.
            plib::CPrivateImplHandle copy = client;
            std::vector<unsigned char> bodyCopy = body;
            plib::FunctionThreadPtr thread = plib::StartFunctionThread([copy, bodyCopy]() mutable {
                int result = CHttpClientImpl::Send(copy, bodyCopy);
                copy.As<CHttpClientImpl>()->m_state->inFlight = false;
                return result;
            });
            const bool abandoned = abortEvent ? plib::WaitForAny(*thread, *abortEvent) == 1 : !waiter(*thread);
            // The exchange goes on in the background, and until it ends further requests on this
            // client fail with kIncorrectHandleState.
            if (abandoned) {
                plib::SetLastError(plib::winerr::kInternetOperationCancelled);
                // The user's Cancel on the wait note is no failure to report:
                // 0, as for a cancelled login prompt.
                return abortEvent ? -1 : 0;
            }
            thread->Wait(plib::kInfinite);
            sent = thread->GetResult();
            // The last error belongs to a thread; Send set it on the request thread, so it is
            // repeated for the caller.
            if (!sent) plib::SetLastError(st.error);
        } else {
            sent = Send(client, body);
        }
        if (sent) {
            // The next exchange starts from an empty buffer anyway.
            response = std::move(st.received);
            st.received.clear();
            return static_cast<int>(st.status);
        }
        const uint32_t error = st.error;
        const CServerCertificate problem = st.problem;
        // Without a recorded certificate there is nothing to show the user, so the error is final.
        if (!IsCertificateProblem(error) || problem.problems.empty()) {
            plib::SetLastError(error);
            return -1;
        }
        if (!AskAboutCertificate(impl->m_address, problem)) {
            // Set after the question, which may have changed the last error meanwhile.
            plib::SetLastError(error);
            return -1;
        }
        // Send the same request again, now accepting these problems.
    }
}

TString EscapeUrlSegment(const TString& name) { return name.UrlEscape(); }

TString GetAccessPointResourceUrl(const TString& name) { return TString(u"/accesspoints/") + EscapeUrlSegment(name); }

TString EncodeHttpBasicAuthInfo(const TString& userName, const TString& password) {
    const std::string raw = (userName + TString(u":") + password).ToAnsi();
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero: 10 bytes need 16 + 1. The returned length leaves out the zero, and the
    // later resize drops it.
    std::string encoded(4 * ((raw.size() + 2) / 3) + 1, '\0');
    // The longest input that passes is 3069 bytes, which needs 4093; 3070 would need 4097, and the
    // result is then empty.
    if (encoded.size() > 4096) {
        plib::Log(plib::kLogAssertion,
                  TString(u"EncodeHttpBasicAuthInfo Base64Encode( (byte*)StringToEncode.c_str(), "
                          u"(int)StringToEncode.length(), &buf[0], &BufLen)"));
        return TString();
    }
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    encoded.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return TString(u"Authorization: Basic ") + TString::FromUtf8(encoded);
}
