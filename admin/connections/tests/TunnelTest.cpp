// The FTP session through "/FTPS_Access/" of a real instance.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "admin/connections/AdminIpcSftpClient.h"
#include "admin/connections/tests/TestSupport.h"

using plib::TString;
using namespace testsupport;

namespace {

// Keeps the codes of the OnConnected calls in the order they arrive, so a test can check the whole
// sequence of reports and not just the last one.
struct ConnectRecorder : public Ftp::IClientHandler {
    std::vector<int32_t> codes;
    void OnConnected(Ftp::ErrorCode code, const plib::CInetAddress&, const TString&, const TString&) override {
        codes.push_back(code.Code);
    }
};

class TunnelTest : public ::testing::Test {
protected:
    // GoogleTest runs this once before the suite's first test, so the tests of this fixture share
    // one running instance and its adminPort.
    static void SetUpTestSuite() {
        s_instance = new Instance();
        ASSERT_TRUE(s_instance->Start());
    }
    static void TearDownTestSuite() {
        s_instance->Stop();
        delete s_instance;
    }
    static Instance* s_instance;
};
Instance* TunnelTest::s_instance = nullptr;

TEST_F(TunnelTest, SessionThroughTheAdministrationPort) {
    CAdminIpcSftpClient client;
    auto recorder = boost::make_shared<ConnectRecorder>();
    client.SetHandler(recorder);
    Ftp::ErrorCode result = client.Connect(plib::CInetAddress(u"127.0.0.1", s_instance->adminPort), u"admin", u"pw");
    ASSERT_EQ(result.Code, 0) << result.GetText(true).ToNarrow();
    // One Connect reports to the handler twice: code 6 first, then the final code, here the same 0
    // that Connect returned.
    EXPECT_EQ(recorder->codes, (std::vector<int32_t>{6, 0}));
    TString folder;
    EXPECT_TRUE(client.GetCurrentDirectory(folder).IsSuccess());
    Ftp::FileList files;
    EXPECT_TRUE(client.ListFiles(folder, files).IsSuccess());
}

TEST_F(TunnelTest, RefusedAndUnreachable) {
    CAdminIpcSftpClient refused;
    EXPECT_FALSE(refused.Connect(plib::CInetAddress(u"127.0.0.1", s_instance->adminPort), u"admin", u"wrong")
                     .IsSuccess());

    CAdminIpcSftpClient client;
    auto recorder = boost::make_shared<ConnectRecorder>();
    client.SetHandler(recorder);
    Ftp::ErrorCode result = client.Connect(plib::CInetAddress(u"127.0.0.1", FreePort()), u"admin", u"pw");
    EXPECT_EQ(result.Code, 7);
    EXPECT_TRUE(result.GetText(true).StartsWith(u"[10061]")) << result.GetText(true).ToNarrow();  // not "Connection lost"
    // A failed attempt also starts with 6, and its last report matches the returned 7.
    EXPECT_EQ(recorder->codes, (std::vector<int32_t>{6, 7}));
}

TEST(TunnelRequest, Layout) {
    // User name and password are joined by a colon and then Base64-coded: "a:b" with an empty
    // password gives "a:b:", whose four bytes become "YTpiOg==". The colon inside the user name
    // goes in unescaped.
    EXPECT_EQ(CAdminIpcSftpClient::BuildTunnelRequest(u"a:b", u""),
              "GET /FTPS_Access/\r\nAuthorization: Basic YTpiOg==\r\n\r\n");
}

}  // namespace
