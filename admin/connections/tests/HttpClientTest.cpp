// The administration client against a real instance and against small
// loopback servers for the cases an instance does not produce.
#include <gtest/gtest.h>

#include "admin/connections/HttpResource.h"
#include "admin/connections/tests/TestSupport.h"
#include "platform/core/WinError.h"

using plib::TString;
using namespace testsupport;

namespace {

// One real instance serves the whole suite, so what a test changes there is visible to the others.
// A test that adds a record has to take it away again.
class AdminServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_instance = new Instance();
        ASSERT_TRUE(s_instance->Start());
    }
    static void TearDownTestSuite() {
        s_instance->Stop();
        delete s_instance;
    }
    // Makes a new client for each call, so refused credentials in one test do not carry over to
    // another. The record type T selects the path the requests go to.
    template <class T>
    static CHttpResource<T> Resource(const char16_t* user = u"admin", const char16_t* password = u"pw") {
        CHttpClient client = CreateHttpClient(u"127.0.0.1", s_instance->adminPort);
        SetHttpClientCredentials(user, client, password);
        return CHttpResource<T>(client);
    }
    static Instance* s_instance;
};
Instance* AdminServerTest::s_instance = nullptr;

TEST_F(AdminServerTest, ListsAndFetchesAccessPointsSortedByName) {
    auto resource = Resource<CRunningAccessPoint>();
    std::vector<CRunningAccessPoint> points;
    ASSERT_EQ(resource.GetList(TString(), points), 200) << resource.GetResponseText();
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].Type, TString(u"Administrative"));
    EXPECT_EQ(points[1].Type, TString(u"Plain FTP"));
    EXPECT_EQ(points[1].Status, TString(u"Running"));

    CRunningAccessPoint one;
    // The server names an access point by its type and port, as in "Plain FTP:2121" for port 2121.
    const TString name = TString(u"Plain FTP:") + TString::FromInt(s_instance->ftpPort);
    EXPECT_EQ(resource.Get(name, one), 200);
    EXPECT_EQ(one.Port, s_instance->ftpPort);

    // An unknown name: the server's 404 and its message reach the caller.
    EXPECT_EQ(resource.Get(u"nothing", one), 404);
    EXPECT_EQ(resource.GetResponseText(), TString(u"Resource '/accesspoints/nothing' not found"));
}

TEST_F(AdminServerTest, PutPostDeleteAnAccessPoint) {
    auto resource = Resource<CRunningAccessPoint>();
    // The port must be unused, since the instance really opens it when the access point is put.
    const int port = FreePort();
    CRunningAccessPoint point;
    point.Type = u"Plain FTP";
    point.IpAddress = u"127.0.0.1";
    point.Port = port;
    point.Name = TString(u"Plain FTP:") + TString::FromInt(port);
    ASSERT_EQ(resource.Put(point, point.Name), 200) << resource.GetResponseText();
    // The instance's file is read directly, which shows that the put was saved and not merely
    // applied to the running server.
    EXPECT_NE(s_instance->Read("AccessPoints.xml").find(point.Name.ToNarrow()), std::string::npos);

    CRunningAccessPoint read;
    // The pairs travel in the query, here "?action=stop". The 200 says only that the request was
    // taken, so the state is read back after each action.
    EXPECT_EQ(resource.Post(point.Name, {{u"action", u"stop"}}), 200) << resource.GetResponseText();
    ASSERT_EQ(resource.Get(point.Name, read), 200);
    EXPECT_EQ(read.Status, TString(u"Stopped"));
    EXPECT_EQ(resource.Post(point.Name, {{u"action", u"start"}}), 200);
    ASSERT_EQ(resource.Get(point.Name, read), 200);
    EXPECT_EQ(read.Status, TString(u"Running"));
    // An unknown action is the server's 400, passed on.
    EXPECT_EQ(resource.Post(point.Name, {{u"action", u"dance"}}), 400);

    // Besides testing the delete, this brings the shared instance back to the two access points
    // that the list test counts.
    EXPECT_EQ(resource.Delete(point.Name), 200);
    EXPECT_EQ(s_instance->Read("AccessPoints.xml").find(point.Name.ToNarrow()), std::string::npos);
    EXPECT_EQ(resource.Get(point.Name, read), 404);
}

TEST_F(AdminServerTest, PutWithoutNameSendsNothing) {
    // With no listener, a request that was sent after all would give -1 and error 12029 instead of
    // the 400 made by the client.
    CHttpClient client = CreateHttpClient(u"127.0.0.1", FreePort());  // nobody listens
    SetHttpClientCredentials(u"admin", client, u"pw");
    CHttpResource<CRunningAccessPoint> resource(client);
    // Cleared first, so that the 0 checked below proves no connection was tried and is not left
    // from an earlier test.
    plib::SetLastError(0);
    EXPECT_EQ(resource.Put(CRunningAccessPoint(), TString()), 400);
    EXPECT_EQ(plib::GetLastError(), 0u);
}

TEST_F(AdminServerTest, RefusedCredentialsAre401) {
    // Three ways to be refused: a wrong password for the administrator, the existing user bob, and
    // a name that is not known. The caller sees the same 401 for each.
    struct Case {
        const char16_t* user;
        const char16_t* password;
    } cases[] = {{u"admin", u"wrong"}, {u"bob", u"pw2"}, {u"nobody", u"x"}};
    for (const Case& c : cases) {
        auto resource = Resource<CPersistedUser>(c.user, c.password);
        std::vector<CPersistedUser> users;
        EXPECT_EQ(resource.GetList(TString(), users), 401) << TString(c.user).ToNarrow();
        EXPECT_TRUE(users.empty());
    }
}

TEST_F(AdminServerTest, ClientWithoutUserNameSendsNothing) {
    // An empty user name ends the request before it is sent. The result is 0, which is neither an
    // HTTP status nor the -1 of a failed connection.
    auto resource = Resource<CPersistedUser>(u"", u"pw");
    std::vector<CPersistedUser> users;
    EXPECT_EQ(resource.GetList(TString(), users), 0);
    EXPECT_TRUE(resource.GetResponse().empty());
    // Filled beforehand, because an empty vector could not show the difference between a buffer
    // left alone and one that was cleared.
    std::vector<unsigned char> response{1, 2, 3};
    EXPECT_EQ(CHttpClientImpl::SendRequest(resource.GetClient(), u"GET", u"/users/", {}, response), 0);
    EXPECT_EQ(response.size(), 3u);  // unchanged
}

TEST_F(AdminServerTest, UsersAndSettingsReadWithAbortEvent) {
    auto users = Resource<CPersistedUser>();
    std::vector<CPersistedUser> list;
    // This event is not set during the test. Passing it moves the send to a request thread, and
    // the results must be the same as for a direct send.
    plib::CEvent abort;
    ASSERT_EQ(users.GetList(TString(), list, &abort), 200) << users.GetResponseText();
    bool found = false;
    for (const auto& u : list) found |= u.Name == TString(u"bob");
    EXPECT_TRUE(found);

    auto settings = Resource<CRuntimeServerSettings>();
    CRuntimeServerSettings record;
    EXPECT_EQ(settings.Get(u"settings", record), 200) << settings.GetResponseText();
    // A non-empty address list shows that the reply was really parsed into the record, which the
    // status alone would not.
    EXPECT_FALSE(record.LocalAddresses.empty());
}

TEST(AdminClientErrors, ClosedPortIsCannotConnect) {
    CHttpClient client = CreateHttpClient(u"127.0.0.1", FreePort());
    SetHttpClientCredentials(u"admin", client, u"pw");
    CHttpResource<CRunningAccessPoint> resource(client);
    std::vector<CRunningAccessPoint> list;
    EXPECT_EQ(resource.GetList(TString(), list), -1);
    EXPECT_EQ(plib::GetLastError(), 12029u);
    // A read that fails without a reply puts the error code in brackets at the start of the
    // response text, where a server's message would otherwise stand.
    EXPECT_TRUE(resource.GetResponseText().StartsWith(u"[12029]")) << resource.GetResponseText().ToNarrow();
    // Only the reads store the error text.
    EXPECT_EQ(resource.PutData(u"x", {'a'}), -1);
    EXPECT_EQ(plib::GetLastError(), 12029u);
    // The text of the failed GetList must be gone by now; otherwise a caller would take it for the
    // outcome of the put.
    EXPECT_TRUE(resource.GetResponseText().IsEmpty());
}

TEST(AdminClientErrors, ClientWithoutSessionNeverConnects) {
    std::atomic<int> accepted{0};
    // A real listener is needed here: with a closed port, -1 would also come from a failed
    // connection and prove nothing.
    LoopbackServer server([&](int) { ++accepted; });
    // Built directly and not by CreateHttpClient, so it has an address and credentials but no
    // session.
    CHttpClient client(new CHttpClientImpl());
    client.As<CHttpClientImpl>()->m_address = plib::CInetAddress(u"127.0.0.1", server.port);
    SetHttpClientCredentials(u"admin", client, u"pw");
    std::vector<unsigned char> response;
    EXPECT_EQ(CHttpClientImpl::SendRequest(client, u"GET", u"/", {}, response), -1);
    server.Close();
    EXPECT_EQ(accepted.load(), 0);
}

TEST(AdminClientErrors, ResetConnectionGivesHintOnReadsOnly) {
    LoopbackServer server([](int fd) {
        // The request is read to its end first, so the reset meets the client while it waits for
        // the reply and not while it connects or sends.
        ReadRequest(fd);
        // Linger switched on with a time of 0 makes the close send a reset in place of the normal
        // end of the connection.
        linger l{1, 0};  // close with a reset
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    CHttpClient client = CreateHttpClient(u"127.0.0.1", server.port);
    SetHttpClientCredentials(u"admin", client, u"pw");
    CHttpResource<CPersistedUser> resource(client);
    std::vector<CPersistedUser> list;
    EXPECT_EQ(resource.GetList(TString(), list), -1);
    EXPECT_EQ(plib::GetLastError(), 12031u);
    const TString text = resource.GetResponseText();
    EXPECT_TRUE(text.StartsWith(u"[12031]")) << text.ToNarrow();
    // The hint follows the error text on a line of its own. It belongs to the reads: the put below
    // fails with the same code and leaves the text empty.
    EXPECT_TRUE(text.EndsWith(u"\r\nThis can be caused by remote administration disabled on this server."));
    EXPECT_EQ(resource.PutData(u"x", {'a'}), -1);
    EXPECT_EQ(plib::GetLastError(), 12031u);
    EXPECT_TRUE(resource.GetResponseText().IsEmpty());
    // The same with the send on a request thread.
    plib::CEvent abort;
    // The error code must reach the calling thread, although the send failed on another one.
    EXPECT_EQ(resource.GetList(TString(), list, &abort), -1);
    EXPECT_EQ(plib::GetLastError(), 12031u);
}

// A reply past the bound fails and is not kept, even one that never ends.
TEST(AdminClientErrors, ReplyLongerThanTheBoundFailsAndIsDropped) {
    // The limit holds for the whole process, here 1 MiB, so it has to be raised again before the
    // test ends.
    SetHttpReplyLimit(1 << 20);
    for (bool announced : {true, false}) {
        LoopbackServer server([announced](int fd) {
            // The announced length is 8388608 bytes, the 128 blocks of 65536 sent below and eight
            // times the limit. The other form gives no length and ends with the connection, so the
            // client can find the excess only by counting what it receives.
            ReadRequest(fd);
            SendAll(fd, announced ? std::string("HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n")
                                  : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"));
            const std::string block(65536, 'x');
            // The client may hang up at the limit, so a failed send is the normal way out.
            // MSG_NOSIGNAL makes it return an error; without it, SIGPIPE would end the test
            // program.
            for (int i = 0; i < 128; ++i)
                if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
        });
        CHttpClient client = CreateHttpClient(u"127.0.0.1", server.port);
        SetHttpClientCredentials(u"admin", client, u"pw");
        CHttpResource<CPersistedUser> resource(client);
        std::vector<CPersistedUser> list;
        EXPECT_EQ(resource.GetList(TString(), list), -1) << announced;
        // The reply began with a 200, but the caller gets -1 and this error, so a cut-off list
        // cannot pass for a complete one.
        EXPECT_EQ(plib::GetLastError(), 8u) << announced;
        EXPECT_TRUE(list.empty());
    }
    // Within the bound the same client reads as ever.
    LoopbackServer small([](int fd) {
        ReadRequest(fd);
        SendAll(fd, Reply("200 OK", "<Response></Response>"));
    });
    CHttpClient client = CreateHttpClient(u"127.0.0.1", small.port);
    SetHttpClientCredentials(u"admin", client, u"pw");
    CHttpResource<CPersistedUser> resource(client);
    std::vector<CPersistedUser> list;
    EXPECT_EQ(resource.GetList(TString(), list), 200);
    // The type is needed for the shift: 2 << 30 is 2147483648, one more than a 32-bit int can
    // hold.
    SetHttpReplyLimit(size_t(2) << 30);
}

// What the canned server saw and answers.
struct Exchange {
    // Guards the two members below, which the server's handler uses on its own thread while the
    // test body runs.
    std::mutex lock;
    std::vector<std::string> requests;
    std::string reply = Reply("200 OK", "<Response></Response>");
};

TEST(AdminClientRequests, RequestLinesBodiesAndHeaders) {
    Exchange ex;
    LoopbackServer server([&](int fd) {
        // One connection can carry several requests, so the handler goes on until ReadRequest
        // returns nothing.
        for (;;) {
            std::string request = ReadRequest(fd);
            if (request.empty()) return;
            std::string reply;
            {
                // Held for the copy only and released before the send, so a slow socket does not
                // block the test body.
                std::lock_guard<std::mutex> g(ex.lock);
                ex.requests.push_back(request);
                reply = ex.reply;
            }
            SendAll(fd, reply);
        }
    });
    CHttpClient client = CreateHttpClient(u"127.0.0.1", server.port);
    // The colon in the user name goes out unchanged. An empty password is allowed, whereas an
    // empty user name would stop the request.
    SetHttpClientCredentials(u"ad:min", client, u"");
    CHttpResource<CRunningAccessPoint> resource(client);
    EXPECT_EQ(resource.Post(u"Plain FTP:21", {{u"action", u"start"}}), 200);
    // Without parameters the path must not end in a bare question mark.
    EXPECT_EQ(resource.Post(u"Plain FTP:21", {}), 200);
    // The percent sign has to be escaped itself, or the server would read "%b" as the start of an
    // escape.
    EXPECT_EQ(resource.Delete(u"a%b"), 200);
    CRunningAccessPoint point;
    point.Name = u"n";
    point.Status = u"Running";
    EXPECT_EQ(resource.Put(point, u"n"), 200);
    // The byte 0xFF does not occur in UTF-8, so it arrives intact only if the data is sent as
    // bytes and not converted as text.
    EXPECT_EQ(resource.PutData(u"raw", {0x01, 0xFF, 'x'}), 200);
    // The requests are read below without the lock, which relies on the handler having finished
    // here.
    server.Close();

    ASSERT_EQ(ex.requests.size(), 5u);
    auto line = [&](size_t i) { return ex.requests[i].substr(0, ex.requests[i].find("\r\n")); };
    EXPECT_EQ(line(0), "POST /accesspoints/Plain%20FTP:21?action=start HTTP/1.1");
    EXPECT_EQ(line(1), "POST /accesspoints/Plain%20FTP:21 HTTP/1.1");
    EXPECT_EQ(line(2), "DELETE /accesspoints/a%25b HTTP/1.1");
    EXPECT_EQ(ex.requests[2].find("Content-Length"), std::string::npos);  // no body at all
    EXPECT_EQ(line(3), "PUT /accesspoints/n HTTP/1.1");
    const std::string& put = ex.requests[3];
    // The body starts 4 characters after the start of the blank line that ends the headers.
    const std::string body = put.substr(put.find("\r\n\r\n") + 4);
    // Searching backwards from position 0 can match only at the start, so this checks a prefix:
    // the root element comes first, with Name as its first child.
    EXPECT_EQ(body.rfind("<Root><Name>n</Name>", 0), 0u) << body;
    EXPECT_NE(body.find("<Status>Running</Status></Root>"), std::string::npos) << body;
    EXPECT_EQ(body.find("<?xml"), std::string::npos);
    // The escape ends at FF because x is not a hexadecimal digit, so the literal is the three
    // bytes that were put.
    EXPECT_EQ(ex.requests[4].substr(ex.requests[4].size() - 3), std::string("\x01\xFFx"));
    // Basic credentials, and none of the headers a library would add.
    for (const std::string& r : ex.requests) {
        EXPECT_NE(r.find("Authorization: Basic YWQ6bWluOg==\r\n"), std::string::npos) << r;  // "ad:min:"
        EXPECT_EQ(r.find("Content-Type"), std::string::npos) << r;
        EXPECT_EQ(r.find("Expect:"), std::string::npos) << r;
        EXPECT_EQ(r.find("Accept:"), std::string::npos) << r;
    }
}

// A delete or put whose name would address the whole list, or would not fit
// the path, never goes out; the longest name that fits does.
TEST(AdminClientRequests, DeleteAndPutOnlyForOneRecord) {
    Exchange ex;
    LoopbackServer server([&](int fd) {
        for (;;) {
            std::string request = ReadRequest(fd);
            if (request.empty()) return;
            {
                std::lock_guard<std::mutex> g(ex.lock);
                // Only the method is kept, the text up to the first space; the names themselves
                // are too long to be useful in a failure message.
                ex.requests.push_back(request.substr(0, request.find(' ')));
            }
            SendAll(fd, Reply("200 OK", ""));
        }
    });
    CHttpClient client = CreateHttpClient(u"127.0.0.1", server.port);
    SetHttpClientCredentials(u"admin", client, u"pw");
    struct Case {
        TString name;
        int expected;
    };
    // The limit of 2047 applies to the escaped name, in which each percent sign takes three
    // characters: 682 * 3 + 1 = 2047 still fits. Counted before escaping, the 683 percent signs
    // would wrongly pass.
    const Case cases[] = {
        {TString(), 400},
        {TString(std::string(2047, 'a')), 200},
        {TString(std::string(2048, 'a')), 400},
        {TString(std::string(682, '%')) + TString(u"a"), 200},  // 2047 once escaped
        {TString(std::string(683, '%')), 400},                  // 2049 once escaped
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        CHttpResource<CPersistedUser> resource(client);
        CPersistedUser user;
        user.Name = c.name;
        EXPECT_EQ(resource.Delete(c.name), c.expected) << c.name.GetLength();
        EXPECT_EQ(resource.Put(user, c.name), c.expected) << c.name.GetLength();
        // An accepted name sends one delete and one put. Two of the cases are accepted, so 4
        // requests are expected and the refused names must add none.
        if (c.expected == 200) sent += 2;
    }
    server.Close();
    std::lock_guard<std::mutex> g(ex.lock);
    ASSERT_EQ(ex.requests.size(), sent);
    // The calls run one after the other, so the requests arrive in pairs in the order of the
    // calls.
    for (size_t i = 0; i < sent; i += 2) {
        EXPECT_EQ(ex.requests[i], "DELETE");
        EXPECT_EQ(ex.requests[i + 1], "PUT");
    }
}

TEST(AdminClientRequests, AnswerRules) {
    Exchange ex;
    LoopbackServer server([&](int fd) {
        for (;;) {
            if (ReadRequest(fd).empty()) return;
            std::string reply;
            {
                std::lock_guard<std::mutex> g(ex.lock);
                reply = ex.reply;
            }
            SendAll(fd, reply);
        }
    });
    CHttpClient client = CreateHttpClient(u"127.0.0.1", server.port);
    SetHttpClientCredentials(u"admin", client, u"pw");
    CHttpResource<CRunningAccessPoint> resource(client);
    // Sets the reply for the requests that follow. The handler copies it anew for each request, so
    // one answer serves until the next call.
    auto answer = [&](const std::string& status, const std::string& body) {
        std::lock_guard<std::mutex> g(ex.lock);
        ex.reply = Reply(status, body);
    };
    std::vector<CRunningAccessPoint> list;
    CRunningAccessPoint one;

    // 200 without a record: Get is 404.
    answer("200 OK", "<Response></Response>");
    EXPECT_EQ(resource.Get(u"a", one), 404);
    // 200 with two records for one name: 500, and Get takes the first.
    answer("200 OK", "<Response><Resource><Name>b</Name><Port>2</Port></Resource>"
                     "<Resource><Name>A</Name><Port>1</Port></Resource></Response>");
    EXPECT_EQ(resource.GetList(u"a", list), 500);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Name, TString(u"A"));  // sorted without regard to case
    // The record is filled although the status is 500, with "A" because the list is sorted before
    // the first is taken. A caller must go by the status, not by whether the record has content.
    EXPECT_EQ(resource.Get(u"a", one), 500);
    EXPECT_EQ(one.Port, 1);
    // The same two records are a normal answer when no name was asked for.
    EXPECT_EQ(resource.GetList(TString(), list), 200);
    // Other statuses pass through with the server's text, trimmed.
    answer("409 Resource conflict", "  busy\r\n");
    EXPECT_EQ(resource.GetList(TString(), list), 409);
    EXPECT_EQ(resource.GetResponseText(), TString(u"busy"));
    // A large body arrives whole.
    std::string big(100000, 'x');
    // Marks the block of x at 0, 997, 1994 and so on with a, j, s and further letters. The step
    // does not line up with buffer sizes that are powers of two, so a lost or swapped piece shows
    // up in the comparison.
    for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
    answer("200 OK", big);
    std::vector<unsigned char> data;
    EXPECT_EQ(resource.GetData(u"big", data), 200);
    EXPECT_EQ(std::string(data.begin(), data.end()), big);
    server.Close();
}

TEST(AdminClientAbort, AbortedSendReturnsAtOnceAndThreadIsReleasedLater) {
    // The server holds back its reply until this is set, so the send cannot end by itself while
    // the abort is being checked.
    std::atomic<bool> release{false};
    LoopbackServer server([&](int fd) {
        ReadRequest(fd);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    CHttpClient client = CreateHttpClient(u"127.0.0.1", server.port);
    SetHttpClientCredentials(u"admin", client, u"pw");
    CHttpResource<CPersistedUser> resource(client);
    plib::CEvent abort;
    abort.SetState(true);  // set before the request starts
    std::vector<CPersistedUser> list;
    // A call that waited for the reply would hang here, since release is set only further down.
    EXPECT_EQ(resource.GetList(TString(), list, &abort), -1);
    // The abort ends the wait, not the send: its thread is still blocked on the server and stays
    // in the count.
    EXPECT_GE(plib::GetFunctionThreadCount(), 1u);  // kept while it runs
    // The client is busy with the abandoned send: a new request is refused.
    std::vector<unsigned char> response;
    EXPECT_EQ(CHttpClientImpl::SendRequest(client, u"GET", u"/users/", {}, response), -1);

    // Has to come before Close, because the handler leaves its loop only when it sees this value.
    release = true;
    server.Close();
    auto worker = plib::StartFunctionThread([] { return 7; });
    worker->Wait(plib::kInfinite);
    // Finished threads go at the next start; wait for the abandoned one.
    for (int i = 0; i < 2000 && plib::GetFunctionThreadCount() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        plib::StartFunctionThread([] { return 0; })->Wait(plib::kInfinite);
    }
    EXPECT_LE(plib::GetFunctionThreadCount(), 1u);
    // The result is still readable through this pointer, even if a later start has taken the
    // thread out of the count.
    EXPECT_EQ(worker->GetResult(), 7);
}

TEST(AdminClientAbort, WaitForAnyTellsWhichCameFirst) {
    plib::CEvent event;
    auto quick = plib::StartFunctionThread([] { return 1; });
    // Waiting first makes sure that both the thread and the event are ready, so the 0 below shows
    // which one has precedence and not which was faster.
    quick->Wait(plib::kInfinite);
    event.SetState(true);
    EXPECT_EQ(plib::WaitForAny(*quick, event), 0);  // the thread counts first
    std::atomic<bool> go{false};
    auto slow = plib::StartFunctionThread([&] {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 2;
    });
    // The event is still set from above and the thread cannot finish before go is true, so 1 is
    // the only right answer.
    EXPECT_EQ(plib::WaitForAny(*slow, event), 1);
    // Must be set before the wait, which would not end otherwise. The wait in turn keeps go alive
    // for as long as the thread reads it.
    go = true;
    slow->Wait(plib::kInfinite);
    EXPECT_EQ(slow->GetResult(), 2);
}

TEST(AdminClientMisc, LocalAddressesAndUrls) {
    struct Case {
        const char16_t* host;
        bool local;
    } cases[] = {{u"localhost", true}, {u"127.0.0.1", true}, {u"::1", true},
                 {u"LOCALHOST", true} /* by its numeric form */, {u"127.0.0.2", false}, {u"10.1.2.3", false}};
    for (const Case& c : cases)
        EXPECT_EQ(IsLocalAddress(plib::CInetAddress(c.host, 1)), c.local) << TString(c.host).ToNarrow();
    // The space is escaped, while the colon between type and port stays as it is.
    EXPECT_EQ(GetAccessPointResourceUrl(u"Plain FTP:21"), TString(u"/accesspoints/Plain%20FTP:21"));
    EXPECT_EQ(GetAccessPointResourceUrl(u"50%"), TString(u"/accesspoints/50%25"));
    // With an empty name the URL is that of the whole list, which is why Delete and Put refuse
    // such a name.
    EXPECT_EQ(CHttpResource<CPersistedAcl>::GetUrl(TString()), TString(u"/security/acl/"));
    // The encoded text is "a:b:", the user name, the separating colon and the empty password. The
    // header comes without a line end.
    EXPECT_EQ(EncodeHttpBasicAuthInfo(u"a:b", u""), TString(u"Authorization: Basic YTpiOg=="));
}

}  // namespace
