// Registered servers, credentials, utilities, the id list, the address test,
// text resources and the client connection loop.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/connections/AdminRecords.h"
#include "admin/connections/AdminUtilities.h"
#include "admin/connections/HttpResource.h"
#include "admin/connections/IpClientLoop.h"
#include "admin/connections/RegisteredServer.h"
#include "admin/connections/TextResources.h"
#include "admin/connections/tests/TestSupport.h"
#include "config/PersistedUser.h"
#include "platform/core/WinError.h"
#include "platform/sys/DataFolder.h"

using plib::TString;
using namespace testsupport;

namespace {

// The administrator's own folders point into a temporary folder before
// anything asks for them.
struct Folders {
    // Member initialisers run before the constructor body, so the folder exists when the variables
    // below are built from its path.
    std::string root = MakeTempDir("wexa-admin-model-");
    // The last argument 1 makes setenv overwrite a value the test run inherited, which would
    // otherwise send the tests into real folders.
    Folders() {
        setenv("WEXAFTP_USER_APPDATA", (root + "/user").c_str(), 1);
        setenv("WEXAFTP_COMMON_APPDATA", (root + "/common").c_str(), 1);
        setenv("WEXAFTP_RUNTIME_DIR", (root + "/run").c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", (root + "/config").c_str(), 1);
    }
    ~Folders() { std::filesystem::remove_all(root); }
};
// A function-local static is built on the first call and lives until the process ends, so the
// tests that call this share one root and can find files that earlier ones left there.
Folders& GetFolders() {
    static Folders folders;
    return folders;
}

class ModelTest : public ::testing::Test {
protected:
    // Runs before each test of this fixture. The order matters: the first call sets the
    // environment variables, and the second then selects a folder that depends on them. It also
    // puts the administrator's folder back when an earlier test had switched to an instance's
    // folder.
    void SetUp() override {
        GetFolders();
        UseAdministratorDataFolder();
    }
};

// Saves two records one after the other, checks the raw text of the file for what must not be
// readable there, and then reads the same file back through the general reader.
TEST_F(ModelTest, RegisteredServersRoundTripWithEncryptedPasswords) {
    CRegisteredWexaFtpServer a, b;
    a.Name = u"host-a:1";
    a.UserName = u"admin";
    a.Password = u"s3cret";
    b.Name = u"host-b:2";
    b.UserName = u"root";
    ASSERT_TRUE(CRegisteredWexaFtpServer::Save(a, TString()));
    ASSERT_TRUE(CRegisteredWexaFtpServer::Save(b, TString()));
    const std::string path = CRegisteredWexaFtpServer::GetFileName().ToNarrow();
    EXPECT_NE(path.find("/WexaFtp/Admin/RegisteredWexaFtpServers.xml"), std::string::npos) << path;
    const std::string text = ReadFile(path);
    // Both the value and the plain element name are searched for, so neither a clear password nor
    // an empty "Password" element written as a tag pair gets past the check.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("<Password>"), std::string::npos);
    EXPECT_NE(text.find("<EncPassword>"), std::string::npos);

    // Three blank entries go in on purpose: a reader that appended would end with five, one that
    // replaces the list ends with two.
    std::vector<CRegisteredWexaFtpServer> list(3);
    ASSERT_TRUE(ReadRegisteredServers(TString(path), u"./*", list));
    ASSERT_EQ(list.size(), 2u);  // replaced, in document order
    EXPECT_EQ(list[0].Name, TString(u"host-a:1"));
    EXPECT_EQ(list[0].Password, TString(u"s3cret"));
    EXPECT_EQ(list[1].UserName, TString(u"root"));
    // The second record was saved without a password, and that must come back as empty text, not
    // as the deciphered form of something else.
    EXPECT_TRUE(list[1].Password.IsEmpty());
}

TEST_F(ModelTest, RegisteredServerPasswordForms) {
    // The enciphered text is not written down in the test but produced here: one record is written
    // to a document and the text between the "EncPassword" tags is cut out. That ties the input
    // below to the same cipher the reader has to undo.
    const std::string enc = [] {
        CRegisteredWexaFtpServer r;
        r.Name = u"x";
        r.Password = u"fromenc";
        std::vector<CRegisteredWexaFtpServer> one{r};
        plib::CXmlDocument doc;
        WriteRegisteredServers(doc, one, u"Items", u"Item");
        std::string xml = doc.GetXml().ToNarrow();
        // 13 is the length of the opening tag, so s is the index of the first character of the
        // enciphered text and the closing tag's index minus s is its length.
        auto s = xml.find("<EncPassword>") + 13;
        return xml.substr(s, xml.find("</EncPassword>") - s);
    }();
    const std::string dir = GetFolders().root;
    // Three records cover the three forms: a clear password alone, an empty "Password" beside a
    // filled "EncPassword", and neither element. The second shows that an empty clear element must
    // not win over the enciphered one.
    WriteFile(dir + "/forms.xml", "<Items><Item><Name>clear</Name><Password>plain</Password></Item>"
                                  "<Item><Name>enc</Name><Password></Password><EncPassword>" + enc +
                                      "</EncPassword></Item><Item><Name>none</Name></Item></Items>");
    std::vector<CRegisteredWexaFtpServer> list;
    ASSERT_TRUE(ReadRegisteredServers(TString(dir + "/forms.xml"), u"./*", list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Password, TString(u"plain"));
    EXPECT_EQ(list[1].Password, TString(u"fromenc"));
    EXPECT_TRUE(list[2].Password.IsEmpty());

    // Saved again, the clear one is written only as "EncPassword".
    plib::CXmlDocument doc;
    WriteRegisteredServers(doc, list, u"Items", u"Item");
    const std::string xml = doc.GetXml().ToNarrow();
    EXPECT_EQ(xml.find("plain"), std::string::npos);
    // The tag is searched for without its closing bracket, so an empty element in the short form
    // is found as well. "EncPassword" does not match, since its bracket is followed by an E.
    EXPECT_EQ(xml.find("<Password"), std::string::npos);

    // No root: false, and the list is kept.
    WriteFile(dir + "/empty.xml", "");
    // An empty file and a missing file are treated alike. The list still holds the three records
    // read above, so the size check afterwards shows that a failed read did not clear it.
    EXPECT_FALSE(ReadRegisteredServers(TString(dir + "/empty.xml"), u"./*", list));
    EXPECT_FALSE(ReadRegisteredServers(TString(dir + "/missing.xml"), u"./*", list));
    EXPECT_EQ(list.size(), 3u);
}

// Walks one address through the sources in turn: the prompt when nothing is known, the cache on
// the next request, and the prompt again once the cache entry is gone. The counter tells which
// source answered, as it rises just when the prompt runs.
TEST_F(ModelTest, CredentialsComeFromCacheStoreOrPrompt) {
    const plib::CInetAddress address(u"server.test", 4711);
    int asked = 0;
    TString shownMessage;
    SetCredentialsPrompt([&](CRegisteredWexaFtpServer& r, const TString& message, bool& remember) {
        ++asked;
        shownMessage = message;
        r.UserName = u"admin";
        r.Password = u"typed";
        remember = false;
        return true;
    });
    // The shared text is a one-time message: the next prompt receives it and it is empty
    // afterwards, so an old refusal does not turn up in a later prompt.
    GetSharedLoginText() = u"Wrong password";
    CRegisteredWexaFtpServer login = GetServerCredentials(address);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(shownMessage, TString(u"Wrong password"));
    EXPECT_TRUE(GetSharedLoginText().IsEmpty());
    EXPECT_EQ(login.Password, TString(u"typed"));
    // Stored under host:port without the password (not remembered).
    CRegisteredWexaFtpServer stored;
    // The key is the host text and the port joined by a colon. The user name is kept even though
    // remember was false; just the password is left out.
    ASSERT_TRUE(CRegisteredWexaFtpServer::Fetch(u"server.test:4711", stored));
    EXPECT_EQ(stored.UserName, TString(u"admin"));
    EXPECT_TRUE(stored.Password.IsEmpty());
    // The cache answers now; dropping the entry asks again.
    EXPECT_EQ(GetServerCredentials(address).Password, TString(u"typed"));
    EXPECT_EQ(asked, 1);
    {
        // The inner block limits the life of the write lock, so it is released before
        // GetServerCredentials has to look into the same cache.
        plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        cache->erase(address);
    }
    // The stored record still holds the user name "admin" but no password, and that is not enough
    // to skip the prompt. Returning false stands for a cancelled prompt, and the caller then gets
    // a record with an empty user name.
    SetCredentialsPrompt([&](CRegisteredWexaFtpServer&, const TString&, bool&) {
        ++asked;
        return false;
    });
    EXPECT_TRUE(GetServerCredentials(address).UserName.IsEmpty());  // cancelled
    EXPECT_EQ(asked, 2);
    // The prompt holds references to local variables of this test, so it has to be taken out
    // before they go out of scope.
    SetCredentialsPrompt(nullptr);
}

// What a page does on a reload answered 401: forget the login, pass the
// server's answer to the prompt, and ask again.
TEST_F(ModelTest, UnauthorizedReloadAsksForCredentialsAgain) {
    Instance instance;
    ASSERT_TRUE(instance.Start());
    // The free port differs from run to run, so the address is a new key and no login from another
    // test can answer for it.
    const plib::CInetAddress address(u"127.0.0.1", instance.adminPort);
    std::vector<TString> messages;
    // The prompt takes its answer by the number of messages so far: the first call gives "wrong",
    // the second "pw". The test expects exactly two prompts.
    std::vector<TString> passwords{u"wrong", u"pw"};
    SetCredentialsPrompt([&](CRegisteredWexaFtpServer& r, const TString& message, bool& remember) {
        messages.push_back(message);
        r.UserName = u"admin";
        r.Password = passwords[messages.size() - 1];
        remember = true;
        return true;
    });
    auto resource = GetHttpResource<CPersistedUserGroup>(address);
    std::vector<CPersistedUserGroup> groups;
    // The first prompt's password is refused by the real server. The status is the return value,
    // and the reason is kept in the resource's response text for the steps below.
    ASSERT_EQ(resource.GetList(TString(), groups), 401);
    {
        plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        // Without this the cache would go on answering with the refused login and no second prompt
        // would appear.
        cache->erase(address);
    }
    GetSharedLoginText() = resource.GetResponseText();
    // A second resource is made so that the new login is used, while the first one is kept: its
    // response text is compared with the second prompt's message further down.
    auto again = GetHttpResource<CPersistedUserGroup>(address);
    EXPECT_EQ(again.GetList(TString(), groups), 200) << again.GetResponseText();
    ASSERT_EQ(messages.size(), 2u);
    // Nothing had been refused when the first prompt ran, so its message is empty.
    EXPECT_TRUE(messages[0].IsEmpty());
    EXPECT_EQ(messages[1], resource.GetResponseText());
    // The two groups are "Everyone" and "Administrators", which Instance::Start writes to
    // UserGroups.xml.
    EXPECT_EQ(groups.size(), 2u);
    // The remembered password is stored, enciphered.
    CRegisteredWexaFtpServer stored;
    // The cache cannot help here: Fetch reads the stored record, so this shows that remember made
    // the accepted password outlast the cache entry.
    ASSERT_TRUE(CRegisteredWexaFtpServer::Fetch(address.ToString(), stored));
    EXPECT_EQ(stored.Password, TString(u"pw"));
    SetCredentialsPrompt(nullptr);
    instance.Stop();
}

// Pairs access values with their names, negative values giving the denying ones. In these cases 4
// adds nothing to a name: 5 reads like 1, 7 like 3 and -5 like -1. Alone, 4 and -4 give empty text
// and not "None", which belongs to 0.
TEST(AdminUtilities, AccessNames) {
    const std::pair<int32_t, const char16_t*> cases[] = {
        {3, u"Full Access"}, {7, u"Full Access"}, {2, u"Allow Write"}, {1, u"Read Only"}, {5, u"Read Only"},
        {0, u"None"},        {4, u""},            {-1, u"Deny Read"},  {-5, u"Deny Read"}, {-2, u"Deny Write"},
        {-3, u"Deny All"},   {-7, u"Deny All"},   {-4, u""}};
    for (const auto& [value, name] : cases) EXPECT_EQ(AccessToName(value), TString(name)) << value;
    // Each offered name must survive the way to a value and back. The list holds six names, one
    // fewer than the seven different non-empty names in the table above, so a value's name need
    // not be among those offered.
    for (const TString& name : GetAccessNames()) EXPECT_EQ(AccessToName(NameToAccess(name)), name);
    EXPECT_EQ(GetAccessNames().size(), 6u);
    // Names are compared with their case. An unknown name gives 0, the same value as "None", so a
    // caller cannot tell the two apart from the result.
    EXPECT_EQ(NameToAccess(u"full access"), 0);
    EXPECT_EQ(NameToAccess(u"None"), 0);
}

TEST(AdminUtilities, SmallHelpers) {
    EXPECT_EQ(GetCertificateKind(u"SSL_web.pem"), TString(u"SSL_"));
    EXPECT_EQ(GetCertificateKind(u"SSH_host"), TString(u"SSH_"));
    // Just a prefix counts: the same letters further inside the name give "NONE".
    EXPECT_EQ(GetCertificateKind(u"my_SSL_cert"), TString(u"NONE"));
    CIpRestrictionEntry entry;
    // A new entry has an empty InheritedFrom and counts as the object's own; any text in that
    // field, here "Server", makes it an inherited one.
    EXPECT_TRUE(IsOwnIpEntry(entry));
    entry.InheritedFrom = u"Server";
    EXPECT_TRUE(IsInheritedIpEntry(entry));
    // The clock is read before the entry is made, so the start time can be equal or later but not
    // earlier, even when the second changes in between.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    auto unban = MakeUnbanEntry(u"10.0.0.1");
    EXPECT_EQ(unban.Name, TString(u"10.0.0.1"));
    EXPECT_EQ(unban.Duration, 0);
    EXPECT_GE(unban.StartTime, before);
    EXPECT_EQ(plib::FormatToTString(boost::wformat(L"Inherited from %s") % L"Server"),
              TString(u"Inherited from Server"));
    // The format object's own str() throws by default when an argument is missing. Here the place
    // is left empty, and both spaces around it stay.
    EXPECT_EQ(plib::FormatToTString(boost::wformat(L"a %s b")), TString(u"a  b"));  // missing argument
}

// Follows the records of an instance that is being set up, and the address test that draws on both
// the stored access points and a real socket. The steps build on each other, since each save adds
// to what the next address test finds.
TEST_F(ModelTest, NewInstanceRecordsAndAddressTest) {
    UseNewInstanceDataFolder(u"1700000001");
    CPersistedAccessPoint point;
    point.Type = u"Plain FTP";
    point.IpAddress = u"127.0.0.1";
    point.Port = 21;
    ASSERT_TRUE(SaveWizardAccessPoint(point, TString()));
    // The name was left blank and is filled in by the save, from the type and the port: "Plain
    // FTP" and 21 give "Plain FTP:21".
    EXPECT_EQ(point.Name, TString(u"Plain FTP:21"));
    const std::string folder = GetFolders().root + "/common/WexaFtp/Server/1700000001/AccessPoints.xml";
    EXPECT_NE(ReadFile(folder).find("Plain FTP:21"), std::string::npos);

    // One stored access point with the address: the listen test decides.
    int held = 0;
    // Holds a real port open, so that the test of listening on it must fail while the store has
    // just one entry for the address.
    int fd = ListenOn("127.0.0.1", held);
    point.Port = held;
    ASSERT_TRUE(SaveWizardAccessPoint(point, TString()));
    EXPECT_FALSE(IsAddressFree(plib::CInetAddress(u"127.0.0.1", held)));
    EXPECT_EQ(plib::GetLastError(), 10048u);
    // Freeing the port is the single change between the two checks, so the different answers come
    // from the socket and not from the store.
    close(fd);
    EXPECT_TRUE(IsAddressFree(plib::CInetAddress(u"127.0.0.1", held)));
    // Two stored with the same host text and port: taken, without a socket.
    point.Type = u"HTTP";
    ASSERT_TRUE(SaveWizardAccessPoint(point, TString()));
    // Clears the value left by the earlier failure; otherwise the check below could pass without
    // this call having set anything.
    plib::SetLastError(0);
    EXPECT_FALSE(IsAddressFree(plib::CInetAddress(u"127.0.0.1", held)));
    EXPECT_EQ(plib::GetLastError(), 10048u);
    // Another host text is not the same address in the store walk.
    EXPECT_TRUE(IsAddressFree(plib::CInetAddress(u"localhost", held)));

    // A second new instance reads its own folder, not the first one's cache.
    UseNewInstanceDataFolder(u"1700000002");
    // The list was filled for the first folder, so an empty result here shows that switching the
    // folder also drops what had been read before.
    std::vector<CPersistedAccessPoint> all;
    CBasePersistedObject<CPersistedAccessPoint>::FetchAll(all);
    EXPECT_TRUE(all.empty());
    // The chosen folder is shared by the whole process, so it is put back for whatever runs next.
    UseAdministratorDataFolder();
}

// Checks the file in both directions: the structure the writer gives it, what the reader accepts
// beyond that structure, and that the service side finds what the administrator side wrote.
TEST_F(ModelTest, InstanceListRoundTrip) {
    const TString path = TString(GetFolders().root + "/Instances.xml");
    ASSERT_TRUE(WriteInstancesFile(path, {u"1", u"2"}));
    {
        plib::CXmlDocument doc(path);
        EXPECT_EQ(doc.GetRoot().GetName(), TString(u"Root"));
        EXPECT_EQ(doc.SelectNodes(u"/Root/Item/ID").size(), 2u);
    }
    std::vector<TString> ids;
    ASSERT_TRUE(ReadInstancesFile(path, ids));
    EXPECT_EQ(ids, (std::vector<TString>{u"1", u"2"}));
    // The reader goes by the children of the root, whatever their name: "Other" counts like
    // "Item", and a child without an ID still gives an entry, with empty text. Three children
    // therefore give three ids.
    WriteFile(path.ToNarrow(), "<Root><Item><ID>7</ID></Item><Other><ID>8</ID></Other><Item/></Root>");
    ASSERT_TRUE(ReadInstancesFile(path, ids));
    EXPECT_EQ(ids, (std::vector<TString>{u"7", u"8", u""}));
    EXPECT_FALSE(ReadInstancesFile(TString(GetFolders().root + "/none.xml"), ids));
    // A missing file gives false and leaves the three ids from the previous read in place.
    EXPECT_EQ(ids.size(), 3u);
    // The service's reader reads the administrator's file.
    const std::string served = WexaFtpMisc::GetServerDataFolder().ToNarrow() + "Instances.xml";
    // Stops the test before it writes anything if the folder is not below the temporary root, so a
    // real list on the machine is not overwritten. rfind with position 0 is a test for a prefix.
    ASSERT_EQ(served.rfind(GetFolders().root, 0), 0u) << served;
    std::filesystem::create_directories(std::filesystem::path(served).parent_path());
    ASSERT_TRUE(WriteInstancesFile(TString(served), {u"5"}));
    EXPECT_EQ(ReadLocalInstanceIds(), (std::vector<TString>{u"5"}));
}

TEST(AdminTextResources, LoadAndLanguageName) {
    // UTF-16 text, low byte first, behind its two-byte mark: 10 bytes for the four characters of
    // "Hi" and a line end.
    std::vector<uint8_t> bytes{0xFF, 0xFE, 'H', 0, 'i', 0, '\r', 0, '\n', 0};
    RegisterTextResource(501, bytes);
    // Offset 6 lies behind the mark (2 bytes) and "Hi" (4 bytes), so the line end after the zero
    // must be dropped. Number 501 was registered from the same vector and must still give its full
    // text, so it may not depend on the caller's bytes.
    bytes.insert(bytes.begin() + 6, {0, 0});  // a zero character ends the text
    RegisterTextResource(502, bytes);
    RegisterTextResource(503, {0xFF, 0xFE, 'A', 0, 'B'});  // odd size: the half unit is not text
    EXPECT_EQ(LoadTextResource(501), TString(u"Hi\r\n"));
    EXPECT_EQ(LoadTextResource(502), TString(u"Hi"));
    EXPECT_EQ(LoadTextResource(503), TString(u"A"));
    // Zero, a negative number and a number nobody registered give empty text and no error.
    EXPECT_TRUE(LoadTextResource(0).IsEmpty());
    EXPECT_TRUE(LoadTextResource(-501).IsEmpty());
    EXPECT_TRUE(LoadTextResource(999).IsEmpty());
    EXPECT_TRUE(GetCurrentLanguageName().IsEmpty());
    GetCurrentLanguageName() = u"DEU";
    // The function hands out one shared variable by reference, which is why the assignment above
    // is seen by later calls.
    EXPECT_EQ(&GetCurrentLanguageName(), &GetCurrentLanguageName());
    EXPECT_EQ(GetCurrentLanguageName(), TString(u"DEU"));
}

// A loop that records what happens, in order.
class RecordingLoop : public plib::CIpClientLoop {
public:
    using plib::CIpClientLoop::CIpClientLoop;
    // Stops the loop while this object is still whole: the callbacks use m_lock and m_events,
    // which are destroyed before the base class's destructor runs.
    ~RecordingLoop() override { Stop(60000); }
    // Returns a copy made under the lock, so a test can look at it while the loop goes on adding
    // events.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    std::string hello = "hello;";

protected:
    // Sends from inside the callback, which puts this text ahead of whatever was queued before the
    // connection stood. The test below relies on that order.
    void OnConnected() override {
        Add("connected");
        Send(hello.data(), static_cast<int>(hello.size()));
    }
    void OnDataFromServer(std::vector<uint8_t>& data) override { Add("data:" + std::string(data.begin(), data.end())); }
    void OnDisconnected() override { Add("disconnected"); }

private:
    void Add(const std::string& e) {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back(e);
    }
    std::mutex m_lock;
    std::vector<std::string> m_events;
};

// Polls up to 1000 times with 10 ms between, so about ten seconds, and returns as soon as the
// condition holds. False means it was not met in that time.
template <class Pred>
bool WaitUntil(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The first connection is closed by the server and the second is held open, so one run covers the
// queue, the incoming data and the reconnect. The loop, the server and the test run on different
// threads, hence the lock and the atomic counter.
TEST(AdminClientLoop, QueuedDataFollowsConnectDataAndReconnects) {
    std::mutex lock;
    std::vector<std::string> received;
    std::atomic<int> connections{0};
    LoopbackServer server([&](int fd) {
        const int n = ++connections;
        std::string got;
        char buf[256];
        // The first connection waits for 16 bytes: 6 for "hello;", 4 and 4 for "one;" and "two;",
        // and 2 for "3;". TCP may deliver them in any pieces, so the bytes are gathered until the
        // count is reached.
        while (got.size() < (n == 1 ? 16u : 6u)) {  // "hello;" + the queued "one;" "two;" ... / "hello;"
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        {
            std::lock_guard<std::mutex> g(lock);
            received.push_back(got);
        }
        if (n == 1) SendAll(fd, "bye");  // then close: the loop reconnects at once
        else {
            // Reads until the client leaves. Returning earlier would close the second connection
            // and set off a third, and the event list would no longer match.
            while (recv(fd, buf, sizeof buf, 0) > 0) {
            }
        }
    });
    RecordingLoop loop(plib::CInetAddress(u"127.0.0.1", server.port));
    EXPECT_FALSE(loop.IsConnected());
    // Sent before Start, so there is no connection yet: the call still succeeds and the data waits
    // in the queue.
    EXPECT_TRUE(loop.Send("one;", 4));
    EXPECT_TRUE(loop.Send("two;", 4));
    EXPECT_TRUE(loop.Send("3;", 2));
    ASSERT_TRUE(loop.Start());
    // Both conditions are needed: the counter shows that the server took the second connection,
    // and IsConnected that the loop has noticed it.
    ASSERT_TRUE(WaitUntil([&] { return connections.load() >= 2 && loop.IsConnected(); }));
    loop.Stop(60000);
    EXPECT_FALSE(loop.IsConnected());
    // Closing the server joins its thread, so the received texts are final when they are compared.
    server.Close();
    {
        std::lock_guard<std::mutex> g(lock);
        ASSERT_GE(received.size(), 1u);
        EXPECT_EQ(received[0], "hello;one;two;3;");
    }
    const auto events = loop.Events();
    // The last "disconnected" comes from Stop, not from the server, so a deliberate stop is
    // reported like a lost connection.
    const std::vector<std::string> expected{"connected", "data:bye", "disconnected", "connected", "disconnected"};
    EXPECT_EQ(events, expected);
}

TEST(AdminClientLoop, ServerDownReportsNothingAndStopsPromptly) {
    RecordingLoop loop(plib::CInetAddress(u"127.0.0.1", FreePort()));
    ASSERT_TRUE(loop.Start());
    // Gives the first attempt time to fail, so that the stop arrives during the pause before the
    // next attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(loop.StopAndWait(10000));  // ends within its 3000 ms pause
    // Failed attempts are silent: "disconnected" is reported just after a "connected".
    EXPECT_TRUE(loop.Events().empty());
}

// A long listing is read in pieces on several threads and gives the records
// a whole read gives, in name order: also when the body begins with blanks,
// and when text that looks like a record start (in CDATA) makes the cut
// unsound, in which case it is read whole.
TEST(AdminHttpResource, LongListingReadInPiecesGivesTheWholeReadsRecords) {
    using Resource = CHttpResource<CPersistedUser>;
    constexpr int kUsers = 3000;
    std::vector<CPersistedUser> users(kUsers);
    for (int i = 0; i < kUsers; ++i) {
        char name[32];
        // The first record gets the highest number, so a result in name order cannot be the order
        // of the listing passed through.
        std::snprintf(name, sizeof name, "user%05d", kUsers - 1 - i);  // listed backwards
        users[static_cast<size_t>(i)].Name = TString(name);
        // The padding makes the body long enough to be cut. Records at odd positions get the
        // marker "TRAP", which is later replaced in the finished text, because CDATA put in as a
        // value would be escaped.
        users[static_cast<size_t>(i)].Description = TString(std::string(300, 'd') + (i % 2 ? "TRAP" : "plain"));
    }
    const std::string built = Resource::BuildListBody(users);
    const std::string cdata = "<![CDATA[x</Resource><Resource><Name>ghost</Name></Resource><Resource>y]]>";
    std::string trapped = built;
    // The search goes on behind the inserted text, so each marker is replaced once and the new
    // text is not searched again.
    for (size_t at = trapped.find("TRAP"); at != std::string::npos; at = trapped.find("TRAP", at + cdata.size()))
        trapped.replace(at, 4, cdata);
    struct Case {
        const char* what;
        std::string body;
        const char* oddDescription;
    };
    for (const Case& c : {Case{"as built", built, "TRAP"}, Case{"after blanks", " \r\n\t" + built + "\r\n", "TRAP"},
                          Case{"record starts in CDATA", trapped, "x</Resource><Resource><Name>ghost</Name></Resource><Resource>y"}}) {
        SCOPED_TRACE(c.what);
        const std::vector<unsigned char> body(c.body.begin(), c.body.end());
        ASSERT_GT(body.size(), size_t(1) << 20);
        const std::vector<CListPiece> pieces = CutListBody(body);
        // With a single hardware thread there may be no pieces at all, so the checks on the cut
        // are left out; the parsed result is checked in either case.
        if (std::thread::hardware_concurrency() >= 2) {
            ASSERT_GE(pieces.size(), size_t(2));
            size_t starts = 0;
            for (const CListPiece& piece : pieces) starts += piece.Records;
            // The cut counts record starts by their text and so counts the false ones too. Each
            // CDATA text holds two: 3000 real ones plus 1500 times 2 gives 6000.
            EXPECT_EQ(starts, c.body == trapped ? size_t(kUsers + kUsers / 2 * 2) : size_t(kUsers));
        }
        const std::vector<CPersistedUser> read = Resource::ParseListInPieces(body);
        ASSERT_EQ(read.size(), size_t(kUsers));
        for (int i = 0; i < kUsers; ++i) {
            const CPersistedUser& user = read[static_cast<size_t>(i)];
            char name[32];
            std::snprintf(name, sizeof name, "user%05d", i);
            ASSERT_EQ(user.Name.ToNarrow(), name);
            // After sorting, record i is the one listed at position 2999 - i, and that position
            // decided its description. user00000 was listed at 2999, an odd position, so it has
            // the odd text.
            EXPECT_EQ(user.Description.ToNarrow(),
                      std::string(300, 'd') + ((kUsers - 1 - i) % 2 ? c.oddDescription : "plain"));
        }
    }
    // Nothing to cut: no records, or a body too short to share out.
    for (const std::string& body : {std::string("<Root></Root>"), Resource::BuildListBody({users[0], users[1]})})
        EXPECT_TRUE(CutListBody(std::vector<unsigned char>(body.begin(), body.end())).empty()) << body;
}

}  // namespace

namespace {

// A long listing read in pieces hands each piece's records over, in order,
// once it and those before it are read: as the server lists (in name order)
// every record is handed over and none is left; a listing in another order,
// or one whose cut falls into a record, hands nothing over that counts and
// gives the whole list, read whole, in name order.
TEST(AdminHttpResource, LongListingInNameOrderIsHandedOverPieceByPiece) {
    using Resource = CHttpResource<CPersistedUser>;
    constexpr int kUsers = 12000;
    // Builds a body with a chosen order and description. The markers sit at positions 0, 3, 6 and
    // so on, and are replaced in the finished text so that the CDATA markup stays unescaped.
    auto listing = [](bool backwards, const char* description) {
        std::vector<CPersistedUser> users(kUsers);
        for (int i = 0; i < kUsers; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "user%05d", backwards ? kUsers - 1 - i : i);
            users[static_cast<size_t>(i)].Name = TString(name);
            users[static_cast<size_t>(i)].Description = TString(std::string(300, 'd') + (i % 3 ? "plain" : "TRAP"));
        }
        std::string body = Resource::BuildListBody(users);
        for (size_t at = body.find("TRAP"); at != std::string::npos; at = body.find("TRAP", at + 1))
            body.replace(at, 4, description);
        return body;
    };
    const char* trap = "<![CDATA[x</Resource><Resource><Name>ghost</Name></Resource><Resource>y]]>";
    struct Case {
        const char* what;
        std::string body;
        bool handedOver;
    };
    for (const Case& c : {Case{"in name order", listing(false, "plain"), true},
                          Case{"backwards", listing(true, "plain"), false},
                          Case{"record starts in CDATA", listing(false, trap), false}}) {
        SCOPED_TRACE(c.what);
        const std::vector<unsigned char> body(c.body.begin(), c.body.end());
        std::mutex lock;
        std::vector<std::string> names;  // in the order handed over
        size_t calls = 0;
        // A start value that no case expects, so the zero checked below must have been written by
        // the call.
        size_t handed = 99;
        const std::vector<CPersistedUser> rest = Resource::ParseListInPieces(
            body,
            [&](std::vector<CPersistedUser>&& part) {
                // The lock lets this callback be run from whichever thread finishes a piece.
                std::lock_guard<std::mutex> guard(lock);
                ++calls;
                for (const CPersistedUser& user : part) names.push_back(user.Name.ToNarrow());
            },
            &handed);
        if (std::thread::hardware_concurrency() < 2) continue;  // nothing is cut
        if (c.handedOver) {
            EXPECT_EQ(handed, size_t(kUsers));
            EXPECT_TRUE(rest.empty());
            // Four calls at least show that the records came in pieces and not in one go at the
            // end.
            EXPECT_GE(calls, size_t(4));
        } else {
            EXPECT_EQ(handed, size_t(0));
            // Some pieces may have been handed over before the order or the cut proved wrong. A
            // count of zero tells the caller to throw those away and to take the returned list
            // alone; keeping them would give records twice.
            names.clear();
        }
        // Adds nothing when all was handed over, so the same check of the complete name order
        // serves each case.
        for (const CPersistedUser& user : rest) names.push_back(user.Name.ToNarrow());
        ASSERT_EQ(names.size(), size_t(kUsers));
        for (int i = 0; i < kUsers; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "user%05d", i);
            ASSERT_EQ(names[static_cast<size_t>(i)], name);
        }
        if (!c.handedOver) {
            // user00000 shows that the fallback read the description properly: in the CDATA case
            // it stands at position 0, which carries a marker, so its text must come back as plain
            // characters.
            EXPECT_EQ(rest[0].Description.ToNarrow(),
                      std::string(300, 'd') + (c.body.find("CDATA") != std::string::npos
                                                   ? "x</Resource><Resource><Name>ghost</Name></Resource><Resource>y"
                                                   : "plain"));
        }
    }
}

}  // namespace
