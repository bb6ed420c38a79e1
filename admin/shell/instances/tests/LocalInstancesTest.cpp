// Local instances, the instance list around the service, the application
// settings and the registered-server file.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "admin/connections/RegisteredServer.h"
#include "admin/connections/tests/TestSupport.h"
#include "admin/shell/instances/AppSettings.h"
#include "admin/shell/instances/LocalInstances.h"
#include "platform/proc/Process.h"
#include "service/ServiceControl.h"
#include "service/ServiceCore.h"
#include "service/tests/TestEnv.h"

using plib::TString;
namespace fs = std::filesystem;
namespace sc = servicecontrol;

namespace {

// Every folder in a temporary one, with the service and a stand-in server
// program beside each other, driven by the direct back end.
class LocalInstances : public ::testing::Test {
protected:
    // Supplies the temporary root, the service program's path and the pids that the tests read
    // back with LastPid and Starts.
    servicetest::Sandbox box;
    // Ends in a slash, so an id is appended directly: server + "100" + "/AccessPoints.xml".
    std::string server;

    void SetUp() override {
        server = box.root + "/common/WexaFtp/Server/";
        fs::create_directories(server);
        // The data folder and the service-control settings below outlast a fixture object, so each
        // test sets them again before it uses them.
        UseAdministratorDataFolder();
        sc::SetBackend(sc::Backend::Direct);
        sc::SetServiceProgram(TString(box.Service()));
        sc::SetTimeouts(15000, 30000);
    }
    void TearDown() override {
        // The result of the stop is not checked, because some tests end with no service running.
        // The stop comes first, while the program and back end that the test used are still set.
        TString error;
        sc::StopService(error);
        sc::SetServiceProgram(TString());
        sc::SetBackend(sc::Backend::Automatic);
    }

    // A wizard that finishes with an empty access point list.
    CInstanceChangeResult CreateServerWithoutAccessPoints() {
        // The callback plays the wizard: it gets the id of the new folder, and its result means
        // finish (true) or cancel (false). With an empty list stored, the new instance has no
        // access point to open.
        return CreateLocalServer([&](const TString& id) {
            testsupport::WriteFile(server + id.ToNarrow() + "/AccessPoints.xml", "<Items/>");
            return true;
        });
    }
    // Takes raw XML, so a test can also store entries of unusual shape.
    void List(const std::string& items) { testsupport::WriteFile(server + "Instances.xml", "<Root>" + items + "</Root>"); }
    void Points(const std::string& id, const std::string& items) {
        testsupport::WriteFile(server + id + "/AccessPoints.xml", "<Items>" + items + "</Items>");
    }
    // The name is the type and port joined by a colon: "Administrative" with 5467 gives
    // "Administrative:5467".
    static std::string Point(const std::string& type, const std::string& ip, int port) {
        return "<Item><Name>" + type + ":" + std::to_string(port) + "</Name><Type>" + type + "</Type><IpAddress>" + ip +
               "</IpAddress><Port>" + std::to_string(port) + "</Port></Item>";
    }
    std::vector<TString> Listed() {
        std::vector<TString> ids;
        ReadIdListFile(GetInstancesXmlPath(), TString(u"./*"), ids);
        return ids;
    }
};

}  // namespace

TEST_F(LocalInstances, RecordsAreNamedByPositionWithTheirAdministrationAddress) {
    // Four shapes of entry: bare text, a path, another tag and a nested ID element. Numbers count
    // accepted entries only: 200 is third in the file but becomes localhost#2.
    List("<Item>100</Item><Item>../../etc</Item><Other>200</Other><Item><ID>300</ID></Item>");
    // The type is compared exactly, so the lower-case "administrative" on port 1 does not count.
    // Index 0 is then port 5466 and index 1 is port 7000.
    Points("100", Point("administrative", "127.0.0.1", 1) + Point("Administrative", "0.0.0.0", 5466) +
                      Point("Administrative", "127.0.0.1", 7000));
    Points("200", Point("Administrative", "::0", 5467));
    // 300 has no access points at all.
    auto records = GetLocalServerRecords();
    // An assertion that ends the test, because the loop below indexes three records.
    ASSERT_EQ(records.size(), 3u);  // the id that leads out of the folder is skipped
    struct Row {
        const char16_t *name, *id, *host;
        int port;
    } rows[] = {{u"localhost", u"100", u"localhost", 5466},
                {u"localhost#2", u"200", u"localhost", 5467},
                {u"localhost#3", u"300", u"", 0}};
    // The third row shows that an instance without an administration address is still listed and
    // still local, with an empty host and port 0.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].Name, TString(rows[i].name));
        EXPECT_EQ(records[i].ServerId, TString(rows[i].id));
        EXPECT_EQ(records[i].Address.GetHost(), TString(rows[i].host));
        EXPECT_EQ(records[i].Address.GetPort(), rows[i].port);
        EXPECT_TRUE(CRegisteredWexaFtpServer::IsLocal(records[i]));
    }
    EXPECT_EQ(GetLocalInstanceAdminAddress(TString(u"100"), 1).GetPort(), 7000);
    // An index past the last administration access point gives port 0 instead of an error.
    EXPECT_EQ(GetLocalInstanceAdminAddress(TString(u"100"), 2).GetPort(), 0);
    // A colon in an id becomes a hyphen in the folder name, and the path ends in a slash.
    EXPECT_EQ(GetInstanceFolder(TString(u"1:2")).ToNarrow(), server + "1-2/");
}

TEST_F(LocalInstances, NewIdsSkipEveryIdInUse) {
    // New ids come from the clock. With now to now+4 listed, now+5 a folder and now+6 a link, the
    // first free id is now+7.
    const int64_t now = std::time(nullptr);
    std::vector<TString> listed;
    for (int i = 0; i < 5; ++i) listed.push_back(TString::FromInt(now + i));
    fs::create_directories(server + std::to_string(now + 5));
    // A check that follows links would find nothing here and hand out this id.
    fs::create_symlink("/nonexistent", server + std::to_string(now + 6));  // a dangling link is in use too
    const int64_t id = std::stoll(AllocateServerId(listed).ToNarrow());
    EXPECT_GE(id, now + 7);
    // The clock is read again, because a second may have passed before the id was chosen.
    EXPECT_LE(id, std::time(nullptr) + 7);
}

TEST_F(LocalInstances, CreateAddsTheIdAndRestartsTheServiceOrLeavesNothingBehind) {
    List("<Item><ID>100</ID></Item>");
    TString error;
    ASSERT_TRUE(sc::StartService(error)) << error.ToNarrow();
    // The instance is a process of its own, so its recorded pid is polled until it is alive.
    ASSERT_TRUE(servicetest::WaitUntil([&] { return servicetest::Alive(box.LastPid("100")); }, 20000));

    // Cancel: the folder the run made goes, the list and the service stay.
    std::string seen;
    auto cancelled = CreateLocalServer([&](const TString& id) {
        seen = CRegisteredWexaFtpServer::GetFileName().ToNarrow();  // the store points into the new folder
        testsupport::WriteFile(server + id.ToNarrow() + "/Users.xml", "<Items/>");
        return false;
    });
    EXPECT_TRUE(cancelled.Cancelled);
    EXPECT_FALSE(cancelled.Done);
    EXPECT_EQ(seen, server + cancelled.ServerId.ToNarrow() + "/RegisteredWexaFtpServers.xml");
    // The callback had already written Users.xml, so the removal must cope with a folder that is
    // not empty.
    EXPECT_FALSE(fs::exists(server + cancelled.ServerId.ToNarrow()));
    EXPECT_EQ(Listed(), (std::vector<TString>{u"100"}));
    // The redirection ends with the run: the store is back in the administrator's folder.
    EXPECT_NE(CRegisteredWexaFtpServer::GetFileName().ToNarrow().find("/WexaFtp/Admin/"), std::string::npos);

    // Finish: the id joins the list and the restarted service runs it.
    auto created = CreateServerWithoutAccessPoints();
    // Done and Error are checked separately, because a change can be made and still carry an
    // error, as when the service fails to start afterwards.
    ASSERT_TRUE(created.Done) << created.Error.ToNarrow();
    EXPECT_TRUE(created.Error.IsEmpty()) << created.Error.ToNarrow();
    EXPECT_EQ(Listed(), (std::vector<TString>{u"100", created.ServerId}));
    EXPECT_TRUE(sc::IsServiceRunning());
    EXPECT_TRUE(servicetest::WaitUntil([&] { return servicetest::Alive(box.LastPid(created.ServerId.ToNarrow())); }, 20000));
    // The mask keeps the permission bits, which must be exactly 0700: nobody but the owner may
    // enter the folder.
    EXPECT_EQ(fs::status(server + created.ServerId.ToNarrow()).permissions() & fs::perms::all, fs::perms::owner_all);

    // Delete: a link inside the folder goes, never what it points to.
    const std::string outside = box.root + "/outside";
    testsupport::WriteFile(outside + "/keep.txt", "keep");
    fs::create_directory_symlink(outside, server + created.ServerId.ToNarrow() + "/link");
    auto deleted = DeleteLocalServer(created.ServerId);
    ASSERT_TRUE(deleted.Done) << deleted.Error.ToNarrow();
    EXPECT_TRUE(deleted.Error.IsEmpty()) << deleted.Error.ToNarrow();
    EXPECT_FALSE(fs::exists(server + created.ServerId.ToNarrow()));
    EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
    EXPECT_EQ(Listed(), (std::vector<TString>{u"100"}));
    EXPECT_TRUE(sc::IsServiceRunning());
    // An id that is a path must be refused: from the server folder, "../.." would lead to the
    // sandbox's common folder.
    EXPECT_FALSE(DeleteLocalServer(TString(u"../..")).Done);
}

// A service run from a terminal (here: a child of the test) stays that
// process: it restarts its instances for the new list instead of being
// stopped and replaced by a detached one.
TEST_F(LocalInstances, AServiceRunOnItsOwnRestartsItsInstancesInItsOwnProcess) {
    List("<Item><ID>100</ID></Item>");
    plib::CProcess service(std::vector<TString>{TString(box.Service())});
    service.SetDestroyWait(30000);
    ASSERT_TRUE(service.HasProcess());
    ASSERT_TRUE(servicetest::WaitUntil([&] { return servicetest::Alive(box.LastPid("100")); }, 20000));
    // Kept from before the change, so that the check below can tell the old process from its
    // successor.
    const pid_t first = box.LastPid("100");

    auto created = CreateServerWithoutAccessPoints();
    ASSERT_TRUE(created.Done) << created.Error.ToNarrow();
    EXPECT_TRUE(created.Error.IsEmpty()) << created.Error.ToNarrow();
    EXPECT_EQ(Listed(), (std::vector<TString>{u"100", created.ServerId}));
    EXPECT_TRUE(service.IsRunning());
    // The old process must be gone by the time the creation returns, so this is not polled, unlike
    // the new processes below.
    EXPECT_FALSE(servicetest::Alive(first));
    // Started before the answer; each records its pid once it runs.
    EXPECT_TRUE(servicetest::WaitUntil(
        [&] { return servicetest::Alive(box.LastPid(created.ServerId.ToNarrow())); }, 20000));
    // The first start was the service's own, the second follows the creation. The count is checked
    // too, so that a live pid from the earlier start cannot satisfy the wait.
    EXPECT_TRUE(servicetest::WaitUntil(
        [&] { return box.Starts("100").size() == 2 && servicetest::Alive(box.LastPid("100")); }, 20000));

    // Noted before the deletion, so that the end of this very process can be checked afterwards.
    const pid_t added = box.LastPid(created.ServerId.ToNarrow());
    auto deleted = DeleteLocalServer(created.ServerId);
    ASSERT_TRUE(deleted.Done) << deleted.Error.ToNarrow();
    EXPECT_TRUE(deleted.Error.IsEmpty()) << deleted.Error.ToNarrow();
    EXPECT_FALSE(servicetest::Alive(added));
    EXPECT_FALSE(fs::exists(server + created.ServerId.ToNarrow()));
    EXPECT_EQ(Listed(), (std::vector<TString>{u"100"}));
    EXPECT_TRUE(service.IsRunning());
    // The deletion restarts the remaining instance as well, which makes its third start.
    EXPECT_TRUE(servicetest::WaitUntil(
        [&] { return box.Starts("100").size() == 3 && servicetest::Alive(box.LastPid("100")); }, 20000));
    // Ended here: a child that ended stays a zombie for the stop of TearDown.
    ASSERT_EQ(::kill(service.GetPid(), SIGTERM), 0);
    // The exit code below means something only once the process has ended. Zero shows that SIGTERM
    // led to an ordinary exit rather than death by the signal.
    EXPECT_TRUE(service.WaitForOutput(60000));
    EXPECT_EQ(service.GetExitCode(), 0);
}

TEST_F(LocalInstances, AFailedServiceCommandIsReportedAndTheIdIsNotAdded) {
    List("<Item><ID>100</ID></Item>");
    // Something holds the lock that the service-control interface cannot stop.
    const int fd = ::open((box.root + "/run/WexaFtpService.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto created = CreateLocalServer([](const TString&) { return true; });
    EXPECT_FALSE(created.Done);
    EXPECT_NE(created.Error.ToNarrow().find("could not be stopped"), std::string::npos) << created.Error.ToNarrow();
    EXPECT_EQ(Listed(), (std::vector<TString>{u"100"}));
    // The wizard finished, yet its folder must go: without the stop the id was not listed, and the
    // folder would be left without an entry.
    EXPECT_FALSE(fs::exists(server + created.ServerId.ToNarrow()));
    // Deletion needs the same stop, so it fails too and the entry stays in the list.
    auto deleted = DeleteLocalServer(TString(u"100"));
    EXPECT_FALSE(deleted.Done);
    EXPECT_EQ(Listed(), (std::vector<TString>{u"100"}));
    ::close(fd);

    // The service program cannot run: the id is added, the failure told.
    sc::SetServiceProgram(TString(box.root + "/missing"));
    created = CreateLocalServer([](const TString&) { return true; });
    // Done is true although Error is filled: the id was stored before the start failed. A caller
    // has to look at both.
    EXPECT_TRUE(created.Done);
    EXPECT_NE(created.Error.ToNarrow().find("could not be started"), std::string::npos) << created.Error.ToNarrow();
}

TEST_F(LocalInstances, WizardOnStartupSettingDefaultsToOneAndIsSaved) {
    // Nothing has been saved yet, so this is the default and not a stored value.
    EXPECT_EQ(CAppSettings::Load().ShowWizardOnStartup, 1);
    EXPECT_NE(CAppSettings::GetPath().ToNarrow().find("/user/WexaFtp/Admin/AppSettings.xml"), std::string::npos);
    UseNewInstanceDataFolder(TString(u"5"));  // the administrator's own file all the same
    CAppSettings settings;
    settings.ShowWizardOnStartup = 0;
    ASSERT_TRUE(settings.Save());
    UseAdministratorDataFolder();
    // Read after switching folders again. Had Save followed the switch to instance 5, this would
    // still give the default 1.
    EXPECT_EQ(CAppSettings::Load().ShowWizardOnStartup, 0);
    // Reads the raw file, so that the element's name and place are checked apart from Load.
    plib::CXmlDocument doc(CAppSettings::GetPath());
    EXPECT_EQ(doc.SelectNodes(u"/Root/ShowWizardOnStartup").at(0).GetText(), TString(u"0"));
}

TEST_F(LocalInstances, RegisteredServersAndRememberedPasswordsAreTheOwnersAlone) {
    CRegisteredWexaFtpServer record;
    record.Name = u"host:5466";
    record.UserName = u"admin";
    record.Password = u"remembered";
    ASSERT_TRUE(CRegisteredWexaFtpServer::Save(record, TString()));
    const std::string file = CRegisteredWexaFtpServer::GetFileName().ToNarrow();
    // The file holds remembered passwords, so its mode must be exactly 0600 and that of its folder
    // 0700.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(fs::path(file).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // Renaming onto a saved name replaces that record.
    CRegisteredWexaFtpServer other;
    other.Name = u"b:1";
    // Differs from "admin" above, so the user name shows which record survived the rename.
    other.UserName = u"old";
    ASSERT_TRUE(CRegisteredWexaFtpServer::Save(other, TString()));
    ASSERT_TRUE(RenameRegisteredServer(TString(u"host:5466"), TString(u"b:1")));
    CRegisteredWexaFtpServer renamed;
    ASSERT_TRUE(CRegisteredWexaFtpServer::Fetch(TString(u"b:1"), renamed));
    EXPECT_EQ(renamed.UserName, TString(u"admin"));
    EXPECT_FALSE(CRegisteredWexaFtpServer::Fetch(TString(u"host:5466"), renamed));
    // Renaming a name that is not stored fails.
    EXPECT_FALSE(RenameRegisteredServer(TString(u"none:1"), TString(u"c:1")));

    // One cache entry for the any-address and for localhost by name.
    CRegisteredWexaFtpServer any, byName;
    // One record has only an address, the other only a name. Both must lead to the key
    // localhost:21, or a login remembered for one would be missed for the other.
    any.Address = plib::CInetAddress(TString(u"0.0.0.0"), 21);
    byName.Name = u"localhost:21";
    EXPECT_EQ(CRegisteredWexaFtpServer::GetCacheKey(any).GetHost(), TString(u"localhost"));
    EXPECT_EQ(CRegisteredWexaFtpServer::GetCacheKey(byName).GetHost(), TString(u"localhost"));
    EXPECT_EQ(CRegisteredWexaFtpServer::GetCacheKey(byName).GetPort(), 21);
    // Besides returning an empty password, this lookup creates the cache entry that the block
    // below finds and fills.
    EXPECT_TRUE(GetCachedPassword(any).IsEmpty());
    {
        // The braces release the lock before the lookups below use the cache again.
        plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        auto it = cache->find(plib::CInetAddress(TString(u"localhost"), 21));
        ASSERT_NE(it, cache->end());  // made, empty, by the lookup
        it->second.UserName = u"u";
        it->second.Password = u"p";
    }
    // The entry was created through the any-address record and is read here through the named one,
    // which shows that they share it.
    EXPECT_EQ(GetCachedPassword(byName), TString(u"p"));
    EXPECT_EQ(GetCachedUserName(byName), TString(u"u"));
}
