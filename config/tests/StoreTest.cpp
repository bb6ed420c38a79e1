// The record store: files, cache, locks, failures and log lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <future>
#include <thread>

#include "config/PersistedAccessPoint.h"
#include "config/PersistedAcl.h"
#include "config/PersistedSecuritySettings.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"
#include "config/PersistedVirtualDirectory.h"
#include "config/PersistedWexaFtpSettings.h"
#include "config/tests/ConfigTestSupport.h"

using cfgtest::Item;
using cfgtest::ReadFile;
using plib::TString;
namespace fs = std::filesystem;

namespace {

// The alias gives the tests below their suite name and the fixture's data folder, log capture and
// path helpers.
class ConfigStore : public cfgtest::StoreTest {};

CPersistedAcl Acl(const char* name, std::vector<CAclEntry> entries = {}, std::vector<CAclEntry> groups = {}) {
    CPersistedAcl a;
    a.Name = TString(name);
    a.Entries = std::move(entries);
    a.GroupEntries = std::move(groups);
    return a;
}

CAclEntry E(const char* name, int32_t access) { return CAclEntry{TString(name), access}; }

std::vector<std::string> Names(const std::vector<CPersistedAcl>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.Name.ToNarrow());
    return out;
}

TEST_F(ConfigStore, FirstUseCreatesFolderAndEmptyDocumentThenSaveWritesItems) {
    std::vector<CPersistedAcl> all;
    // Nothing has touched the store before this call, so the read itself has to create the folder
    // and the file.
    CPersistedAcl::FetchAll(all);
    EXPECT_TRUE(all.empty());
    ASSERT_TRUE(fs::exists(Path("Acls.xml")));
    // A valid document without items, not a file of 0 bytes that XML readers refuse.
    plib::CXmlDocument created;
    ASSERT_TRUE(created.LoadFile(TString(Path("Acls.xml"))));
    EXPECT_EQ(created.GetRoot().GetName(), TString("Items"));
    EXPECT_TRUE(created.GetRoot().GetChildren().empty());

    // An empty second argument means that there is no old name, so the record is added if its key
    // is unknown and updated in place otherwise. The second save below takes the other branch.
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/pub/"), TString()));
    EXPECT_TRUE(Logged(3, "Saving struct Acl /pub/"));
    EXPECT_TRUE(Logged(3, "struct Acl /pub/ added"));
    EXPECT_TRUE(Logged(3, "Saving all struct Acls into " + Path("Acls.xml")));
    std::string text = ReadFile(Path("Acls.xml"));
    EXPECT_NE(text.find("<Items>"), std::string::npos);
    EXPECT_NE(text.find("<Item>"), std::string::npos);

    // Without this the "added" lines of the first save would still be in the log when the second
    // save is checked.
    ClearLog();
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/pub/"), TString()));
    EXPECT_TRUE(Logged(3, "struct Acl /pub/ updated"));
    CPersistedAcl::FetchAll(all);
    EXPECT_EQ(all.size(), 1u);
}

TEST_F(ConfigStore, ItemWordsPerType) {
    // These words are part of the log lines checked throughout the tests, so a change to how they
    // are built from the type name changes the log format for every store.
    EXPECT_EQ(CPersistedAcl::GetItemName(), TString("struct Acl"));
    EXPECT_EQ(CPersistedUser::GetItemName(), TString("struct User"));
    EXPECT_EQ(CPersistedUserGroup::GetItemName(), TString("struct UserGroup"));
    EXPECT_EQ(CPersistedSecuritySettings::GetItemName(), TString("struct SecuritySettings"));
    EXPECT_EQ(CPersistedWexaFtpSettings::GetItemName(), TString("struct WexaFtpSettings"));
    EXPECT_EQ(CPersistedAccessPoint::GetItemName(), TString("struct AccessPoint"));
    EXPECT_EQ(CPersistedVirtualDirectory::GetItemName(), TString("struct VirtualDirectory"));
}

TEST_F(ConfigStore, LoadingSortsKeepsFirstOfCaseDuplicatesAndDoesNotRewrite) {
    // The root and two of the children have foreign element names and are still read as records.
    // Bob and bob share a key, so four elements give three records, the first spelling with port 1
    // surviving.
    Put("AccessPoints.xml",
        "<Root><A><Name>zeta</Name></A><Item><Name>Bob</Name><Port>1</Port></Item>"
        "<Item><Name>bob</Name><Port>2</Port></Item><B><Name>alpha</Name></B></Root>");
    // The time stamp is taken before the first read, so a load that tidied up the file by writing
    // it back would show.
    auto before = fs::last_write_time(Path("AccessPoints.xml"));
    std::vector<CPersistedAccessPoint> all;
    CPersistedAccessPoint::FetchAll(all);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].Name, TString("alpha"));
    EXPECT_EQ(all[1].Name, TString("Bob"));
    EXPECT_EQ(all[1].Port, 1);
    EXPECT_EQ(all[2].Name, TString("zeta"));
    EXPECT_TRUE(LoggedContaining(2, "duplicate struct AccessPoint bob"));
    EXPECT_EQ(fs::last_write_time(Path("AccessPoints.xml")), before);

    // The store's own root name appears only once something is really saved.
    ASSERT_TRUE(CPersistedAccessPoint::SaveAll(all));
    std::string text = ReadFile(Path("AccessPoints.xml"));
    EXPECT_NE(text.find("<Items>"), std::string::npos);
    EXPECT_EQ(text.find("<Root>"), std::string::npos);
}

TEST_F(ConfigStore, RenameRulesAndRemove) {
    CPersistedUserGroup g;
    for (const char* n : {"Alice", "Bob"}) {
        g.Name = TString(n);
        ASSERT_TRUE(CPersistedUserGroup::Save(g, TString()));
    }
    // Rename onto an existing name is refused and nothing changes.
    g.Name = TString("Bob");
    g.UserNames = {TString("x")};
    ClearLog();
    // The record carries the new name and the second argument the old one. Because Bob exists, the
    // call must fail before either the cache or the file is touched, which the fetch below
    // confirms through the still empty member list.
    EXPECT_FALSE(CPersistedUserGroup::Save(g, TString("Alice")));
    EXPECT_TRUE(Logged(4, "Could not rename struct UserGroup Alice into Bob, the new name already exists"));
    CPersistedUserGroup bob;
    ASSERT_TRUE(CPersistedUserGroup::Fetch(TString("bob"), bob));
    EXPECT_TRUE(bob.UserNames.empty());
    // A rename in letter case only updates.
    g.Name = TString("ALICE");
    g.UserNames.clear();
    // The old and the new name are the same key here, so this is not a clash with an existing
    // record. The stored name still takes on the new spelling.
    EXPECT_TRUE(CPersistedUserGroup::Save(g, TString("alice")));
    CPersistedUserGroup alice;
    ASSERT_TRUE(CPersistedUserGroup::Fetch(TString("Alice"), alice));
    EXPECT_EQ(alice.Name, TString("ALICE"));
    // An old name that is not stored adds.
    g.Name = TString("Carol");
    // A stale old name does not make the save fail: the record is stored as a new one.
    EXPECT_TRUE(CPersistedUserGroup::Save(g, TString("nobody")));
    EXPECT_TRUE(CPersistedUserGroup::Exists(TString("carol")));
    // Remove of an unknown name writes nothing.
    auto before = fs::last_write_time(Path("UserGroups.xml"));
    // The attempt is logged even though there is nothing to remove, but the unchanged time stamp
    // shows that no write follows.
    EXPECT_FALSE(CPersistedUserGroup::Remove(TString("nobody")));
    EXPECT_TRUE(Logged(3, "Removing struct UserGroup nobody"));
    EXPECT_EQ(fs::last_write_time(Path("UserGroups.xml")), before);
    EXPECT_TRUE(CPersistedUserGroup::Remove(TString("CAROL")));
    EXPECT_FALSE(CPersistedUserGroup::Exists(TString("Carol")));
}

// A record whose writing can be held at one value and that counts the
// records each thread writes; writing trims the value, as real records
// normalise fields on their way out.
class CHeldGate {
public:
    // Closes the gate for one value. Clearing m_entered ties the next WaitEntered to this hold and
    // not to an earlier one.
    void Hold(const std::string& value) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_value = value;
        m_entered = false;
    }
    // The empty value is the signal that waiting writers look for, so it has to be set under the
    // lock before they are woken.
    void Release() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_value.clear();
        m_changed.notify_all();
    }
    // Called by the writing thread. It returns at once unless the gate is closed for exactly this
    // value, so other records pass freely. As an empty value means an open gate, an empty record
    // value cannot be held.
    void Pass(const std::string& value) {
        std::unique_lock<std::mutex> g(m_mutex);
        if (m_value.empty() || value != m_value) return;
        m_entered = true;
        m_changed.notify_all();
        // Waiting gives up the mutex, without which Release could not get in to open the gate. The
        // condition guards against wake-ups that come without a release.
        m_changed.wait(g, [&] { return m_value.empty(); });
    }
    // Lets a test go on only when the writer is known to stand at the gate. The time limit turns a
    // writer that does not arrive into a false result instead of an endless wait.
    bool WaitEntered() {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_changed.wait_for(g, std::chrono::seconds(60), [&] { return m_entered; });
    }

private:
    std::mutex m_mutex;
    // One condition variable serves both directions, the arrival of a writer and the release,
    // which is why the notifying side wakes all waiters and each checks its own condition.
    std::condition_variable m_changed;
    std::string m_value;
    bool m_entered = false;
};

CHeldGate& HeldGate() {
    // Serialize takes no test object, so the gate has to be reachable from anywhere in the
    // process. A local static is created once, even when several threads call at the same time.
    static CHeldGate gate;
    return gate;
}

// Each thread has its own counter, so a test sees the records its own save wrote and not those a
// background thread writes meanwhile.
thread_local int t_heldWrites = 0;

// A small record with its own file. The base template gets the type name, the file name and the
// key through these static and member functions, so the tests exercise the real store code.
struct CHeldRecord : public CBasePersistedObject<CHeldRecord> {
    TString Name;
    TString Value;
    static const char* TypeName() { return "CPersistedHeld"; }
    static const char* FileName() { return "Held.xml"; }
    const TString& Key() const { return Name; }
    void SetKey(const TString& key) { Name = key; }
    // The same function reads and writes. The counting, trimming and waiting are kept to storing,
    // so loads neither change the counter nor stop at the gate.
    void Serialize(CXmlArchive& ar) {
        if (ar.IsStoring()) {
            ++t_heldWrites;
            // The trimmed text replaces the field of the record being written. The gate is asked
            // afterwards, so Hold must be given the trimmed value.
            Value = Value.Trim(TString(" "));
            HeldGate().Pass(Value.ToNarrow());
        }
        ar.Serialize(TString("Name"), Name);
        ar.Serialize(TString("Value"), Value);
    }
    bool operator==(const CHeldRecord& o) const { return Name == o.Name && Value == o.Value; }
};

CHeldRecord Held(const std::string& name, const std::string& value) {
    CHeldRecord r;
    r.Name = TString::FromUtf8(name);
    r.Value = TString::FromUtf8(value);
    return r;
}

std::string HeldValue(const std::string& name) {
    auto p = CHeldRecord::Get(TString::FromUtf8(name));
    // A missing record gives a marker text, so a comparison fails visibly instead of following a
    // null pointer.
    return p ? p->Value.ToNarrow() : std::string("(none)");
}

// Waits, with a generous bound, until a condition holds.
template <class Condition>
bool Eventually(Condition&& condition) {
    // The steady clock does not jump when the system time is set, so the limit stays a real 60
    // seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before the first sleep, so a state that is already reached costs no
    // delay.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(ConfigStore, SaveAllWritesListOrderAndCachesNameOrder) {
    std::vector<CPersistedAccessPoint> list(2);
    list[0].Name = TString("b");
    list[1].Name = TString("A");
    ASSERT_TRUE(CPersistedAccessPoint::SaveAll(list));
    std::string text = ReadFile(Path("AccessPoints.xml"));
    // The file follows the caller's order, b before A, while the cache is sorted by name. Both are
    // checked because lookups and listings depend on the cache order.
    EXPECT_LT(text.find("<Name>b</Name>"), text.find("<Name>A</Name>"));
    std::vector<CPersistedAccessPoint> all;
    CPersistedAccessPoint::FetchAll(all);
    EXPECT_EQ(all[0].Name, TString("A"));
}

TEST_F(ConfigStore, FailedWriteLeavesCacheAndReportsFalse) {
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/a/"), TString()));
    // The folder turns into a plain file: no temporary file can be written next to the target.
    fs::remove_all(folder_);
    cfgtest::WriteFile(folder_, "not a folder");
    // Each of the three changes has to report the failed write, and none may stay in the cache:
    // otherwise the running program would show a state that a restart loses.
    EXPECT_FALSE(CPersistedAcl::Save(Acl("/b/"), TString()));
    EXPECT_FALSE(CPersistedAcl::Remove(TString("/a/")));
    EXPECT_FALSE(CPersistedAcl::SaveAll({}));
    std::vector<CPersistedAcl> all;
    CPersistedAcl::FetchAll(all);
    EXPECT_EQ(Names(all), std::vector<std::string>{"/a/"});
    checkXml_ = false;
}

TEST_F(ConfigStore, CorruptFileIsNeverReplaced) {
    const std::string garbage = "<Items><Item><Name>/x/</Name></Item";
    Put("Acls.xml", garbage);
    std::vector<CPersistedAcl> all;
    CPersistedAcl::FetchAll(all);
    EXPECT_TRUE(all.empty());
    EXPECT_TRUE(CPersistedAcl::IsCorrupt());
    EXPECT_TRUE(LoggedContaining(4, "Could not read " + Path("Acls.xml")));
    // A save would otherwise replace the unreadable file with one that holds just the new record.
    // Refusing it keeps the old text for a repair by hand, and SetOwner must refuse in the same
    // way.
    EXPECT_FALSE(CPersistedAcl::Save(Acl("/y/"), TString()));
    EXPECT_FALSE(CPersistedAcl::SetOwner(TString("/y/"), TString("bob"), CAclPrincipal()));
    EXPECT_EQ(ReadFile(Path("Acls.xml")), garbage);
    CPersistedAcl::FetchAll(all);
    EXPECT_TRUE(all.empty()) << "the cache is unchanged as well";
    // The broken text is meant to stay on disk, so the fixture's XML check is switched off for
    // this test.
    checkXml_ = false;
}

TEST_F(ConfigStore, CacheEntryFindsAnyCaseAndNeverHandsOutADefault) {
    CPersistedUserGroup g;
    g.Name = TString("Staff");
    ASSERT_TRUE(CPersistedUserGroup::Save(g, TString()));
    // CacheEntry hands out a pointer into the cache itself, so the lock has to be held for as long
    // as the pointer is used.
    CPersistedUserGroup::CLock lock;
    CPersistedUserGroup* hit = CPersistedUserGroup::CacheEntry(TString("STAFF"));
    ASSERT_NE(hit, nullptr);
    // The change is made in place, with no save. The lookup in another spelling sees the 10, which
    // proves that both calls return the same record.
    hit->CurrentDiskUsage += 10;
    EXPECT_EQ(CPersistedUserGroup::CacheEntry(TString("staff"))->CurrentDiskUsage, 10);
    // An unknown name gives null and must not create an empty record, which would then be saved
    // along with the real ones.
    EXPECT_EQ(CPersistedUserGroup::CacheEntry(TString("ghost")), nullptr);
    EXPECT_TRUE(Logged(5, "CBasePersistedObject<struct CPersistedUserGroup>::CacheEntry it != Entries.end()"));
}

// Readers share a store's lock, a writer holds it alone, and a thread that
// holds it either way takes it again; a reader that goes on to write waits
// for the other readers and keeps its share afterwards.
TEST(ConfigStoreLock, ReadersShareWritersWaitHoldersReenter) {
    using namespace std::chrono_literals;
    config::StoreMutex mutex;
    // One promise tells that the reader has its lock and the other tells it to let go, so the
    // steps do not depend on how fast the threads start.
    std::promise<void> held, release;
    std::thread reader([&] {
        mutex.LockShared();
        held.set_value();
        release.get_future().wait();
        mutex.UnlockShared();
    });
    held.get_future().wait();
    // This runs while the first reader still holds its share. The second LockShared on the same
    // thread must not block either, and each lock needs its own unlock.
    auto second = std::async(std::launch::async, [&] {
        mutex.LockShared();
        mutex.LockShared();  // again on the same thread
        mutex.UnlockShared();
        mutex.UnlockShared();
    });
    EXPECT_EQ(second.wait_for(10s), std::future_status::ready) << "a second reader waited for the first";

    std::atomic<bool> wrote{false};
    // The thread goes from reader to writer and back. Its own share must not count as a reader to
    // wait for, or it would wait for itself. The unlocks run in reverse order, so after the last
    // Unlock it is a plain reader again.
    auto upgrade = std::async(std::launch::async, [&] {
        mutex.LockShared();
        mutex.Lock();  // waits for the other reader to leave
        wrote = true;
        mutex.LockShared();  // the writer reads under its own lock
        mutex.Lock();
        mutex.Unlock();
        mutex.UnlockShared();
        mutex.Unlock();
        mutex.UnlockShared();  // its own share again
    });
    // Still waiting after 200 ms is taken as blocked. The flag is checked as well, because it is
    // set right after the exclusive lock is won.
    EXPECT_EQ(upgrade.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(wrote) << "wrote while another thread read";
    release.set_value();
    reader.join();
    ASSERT_EQ(upgrade.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(wrote);

    // Now the roles are swapped: the test thread writes and a reader on another thread has to wait
    // until the unlock.
    mutex.Lock();
    auto blocked = std::async(std::launch::async, [&] {
        mutex.LockShared();
        mutex.UnlockShared();
    });
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout) << "read while another thread wrote";
    mutex.Unlock();
    EXPECT_EQ(blocked.wait_for(10s), std::future_status::ready);
}

TEST_F(ConfigStore, SigkillDuringUsersSaveLeavesAParsableFile) {
    // With 200 characters of description each, 300 users make more than 60,000 bytes, enough for a
    // kill to fall into the middle of a write.
    std::vector<CPersistedUser> users(300);
    for (size_t i = 0; i < users.size(); ++i) {
        users[i].Name = TString("user") + TString::FromInt(static_cast<int64_t>(i));
        users[i].Description = TString(std::string(200, 'd'));
    }
    ASSERT_TRUE(CPersistedUser::SaveAll(users));
    for (int round = 0; round < 3; ++round) {
        // The child gets a copy of the loaded cache and saves in an endless loop, so it ends by
        // the signal alone.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) {
                users[0].CurrentDiskUsage = i;
                CPersistedUser::SaveAll(users);
            }
        }
        // The rounds wait 20, 35 and 50 milliseconds, so the kill hits different points of the
        // write.
        usleep(static_cast<useconds_t>(20000 + round * 15000));
        kill(child, SIGKILL);
        int status = 0;
        // The file is looked at only after the child is gone; before that it could still be
        // replacing it.
        waitpid(child, &status, 0);
        ASSERT_TRUE(cfgtest::XmllintAccepts(Path("Users.xml")));
        plib::CXmlDocument doc;
        doc.LoadFile(TString::FromUtf8(Path("Users.xml")));
        // A file that parses could still be cut short at a record, so the number of items is
        // checked too.
        EXPECT_EQ(doc.SelectNodes(TString("/Items/Item")).size(), users.size());
    }
}

// A change of one user of a large file: every other record keeps its bytes,
// and a process killed while it writes leaves the old file or the new one.
TEST_F(ConfigStore, ChangeOfOneUserOfALargeFileKeepsTheOtherBytesAndSurvivesSigkill) {
    std::vector<CPersistedUser> users(20000);
    for (size_t i = 0; i < users.size(); ++i) {
        // Starting at 100000 gives all names the same length, so name order equals index order and
        // index 7000 is user107000. The position helpers below and the comparison of whole files
        // rely on that.
        users[i].Name = TString("user") + TString::FromInt(static_cast<int64_t>(100000 + i));
        users[i].Description = TString(std::string(60, 'a' + static_cast<char>(i % 26)));
        users[i].HomeDirectory = TString("/home/") + users[i].Name;
        users[i].SiteCommand.insert(CPersistedSiteCommand(TString("CMD"), TString("/bin/true")));
    }
    ASSERT_TRUE(CPersistedUser::SaveAll(users));
    const std::string before = ReadFile(Path("Users.xml"));
    // The size matters: above 4 MB the unchanged records span several blocks, so copying across
    // block borders is tested too.
    ASSERT_GT(before.size(), 4u << 20) << "a file of several write blocks";
    // Where a record stands in the file: its "<Item>" line to its "</Item>" line.
    auto extent = [](const std::string& text, const std::string& name) {
        const size_t name_at = text.find("<Name>" + name + "</Name>");
        EXPECT_NE(name_at, std::string::npos) << name;
        const size_t begin = text.rfind("  <Item>\n", name_at);
        // The 10 is the length of the closing line: two blanks, seven characters of tag and the
        // line break. The end therefore lies just behind the record.
        const size_t end = text.find("  </Item>\n", name_at) + 10;
        return std::make_pair(begin, end);
    };
    // Cutting a record out of both versions leaves texts that must be equal byte for byte if the
    // save touched nothing else.
    auto without = [&](const std::string& text, const std::string& name) {
        auto [b, e] = extent(text, name);
        return text.substr(0, b) + text.substr(e);
    };

    CPersistedUser changed = users[7000];
    // The reserved characters make sure that the changed record goes through the XML writer and
    // its escaping, even though its neighbours are copied.
    changed.Description = TString("changed <&> description");
    ASSERT_TRUE(CPersistedUser::Save(changed, TString()));
    const std::string after = ReadFile(Path("Users.xml"));
    EXPECT_EQ(without(after, "user107000"), without(before, "user107000"));
    auto [b, e] = extent(after, "user107000");
    EXPECT_NE(after.substr(b, e - b).find("<Description>changed &lt;&amp;&gt; description</Description>"),
              std::string::npos);

    // Removal is checked against the previous file with that one record cut out, so the records
    // after it must move up without any other change.
    ASSERT_TRUE(CPersistedUser::Remove(TString("user112345")));
    const std::string removed = ReadFile(Path("Users.xml"));
    EXPECT_EQ(removed, without(after, "user112345"));

    // Another program's edit moves every record: none is copied from where it was.
    cfgtest::WriteFile(Path("Users.xml"), "\n\n" + removed);
    CPersistedUser again = users[9000];
    again.Description = TString("again");
    ASSERT_TRUE(CPersistedUser::Save(again, TString()));
    const std::string rewritten = ReadFile(Path("Users.xml"));
    // The file begins with the declaration again, so the added lines are gone and the text is back
    // in the store's own form.
    EXPECT_EQ(rewritten.rfind("<?xml", 0), 0u);
    EXPECT_EQ(without(rewritten, "user109000"), without(removed, "user109000"));

    // The two files a child process writes by turns, as they are once written whole.
    CPersistedUser first = users[0], second = users[0];
    first.Description = TString("first");
    second.Description = TString(std::string(5000, 's'));  // the two files differ in length
    // Both states are written once and read back, which gives the exact bytes to expect after a
    // kill. The different lengths would expose a file made of parts of both.
    ASSERT_TRUE(CPersistedUser::Save(first, TString()));
    const std::string firstFile = ReadFile(Path("Users.xml"));
    ASSERT_TRUE(CPersistedUser::Save(second, TString()));
    const std::string secondFile = ReadFile(Path("Users.xml"));
    ASSERT_NE(firstFile, secondFile);
    for (int round = 0; round < 4; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Even turns save the first state and odd turns the second, so each save is a real
            // change and not a repeat.
            for (int i = 0;; ++i) CPersistedUser::Save(i % 2 ? second : first, TString());
        }
        // Killed at some point of a write: the file may be either one, whole.
        usleep(static_cast<useconds_t>(30000 + round * 37000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // This makes sure that the child really was killed while looping. A child that had ended
        // by itself would make the file check meaningless.
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::string now = ReadFile(Path("Users.xml"));
        EXPECT_TRUE(now == firstFile || now == secondFile) << "round " << round << ": " << now.size() << " bytes";
    }
    // A killed process has no chance to delete its temporary file, so the test does it before the
    // fixture finishes.
    for (const auto& entry : fs::directory_iterator(folder_))  // what the killed writes left
        if (entry.path().extension() == ".tmp") fs::remove(entry.path());
}

// The store's file read anew, as a restart reads it.
void Reload(const std::string& elsewhere, const std::string& folder) {
    // Changing the folder and loading there drops what the two stores hold in memory. Once the
    // path points back, the next use reads the real file, so the checks that follow see the disk
    // and not the cache. Other record types are not reloaded.
    config::SetDataFolder(TString::FromUtf8(elsewhere));
    CHeldRecord::LoadAll();
    CPersistedAcl::LoadAll();
    config::SetDataFolder(TString::FromUtf8(folder));
}

TEST_F(ConfigStore, AWriteInProgressHoldsNeitherReadersNorTheNextChangeAndTheFileEndsWithBoth) {
    ASSERT_TRUE(CHeldRecord::Save(Held("a", "a1"), TString()));
    ASSERT_TRUE(CHeldRecord::Save(Held("b", "b1"), TString()));
    // The save of a2 will stop inside Serialize, which stands for a disk write of any length.
    HeldGate().Hold("a2");
    auto first = std::async(std::launch::async, [] { return CHeldRecord::Save(Held("a", "a2"), TString()); });
    ASSERT_TRUE(HeldGate().WaitEntered());
    // The file is being written: the change is read at once, and a second
    // change goes into the cache, its write waiting for the first one's.
    auto read = std::async(std::launch::async, [] { return HeldValue("a"); });
    // The result is kept because the gate is still closed: if the reader is stuck, asking for its
    // value would block the test for good. In that case the checks are skipped and the gate is
    // opened first.
    const bool readAtOnce = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(readAtOnce) << "a reader waited for the disk";
    auto second = std::async(std::launch::async, [] { return CHeldRecord::Save(Held("b", "b2"), TString()); });
    if (readAtOnce) {
        EXPECT_EQ(read.get(), "a2");
        // The second change is visible to readers before its own save has returned. The check
        // after it, with no waiting time, shows that this save is still pending.
        EXPECT_TRUE(Eventually([] { return HeldValue("b") == "b2"; }));
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    }
    HeldGate().Release();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Both saves reported success, so both values must now come from the file and not from memory.
    // A write that had used the state before the second change would lose b2.
    Reload(root_ + "/Other", folder_);
    EXPECT_EQ(HeldValue("a"), "a2");
    EXPECT_EQ(HeldValue("b"), "b2");
}

TEST_F(ConfigStore, RacingChangesLeaveAFileHoldingTheLastOfEach) {
    // The number of changes is a multiple of 5, so the last owner change falls on the last turn
    // and the expected owner is o25.
    constexpr int kThreads = 4, kChanges = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failed] {
            // Each thread works on its own two records, so the last value of each is known
            // although the order between the threads is not.
            const std::string name = "/t" + std::to_string(t) + "/";
            for (int i = 1; i <= kChanges; ++i) {
                CPersistedAcl acl = Acl(name.c_str(), {E("user", i)});
                if (!CPersistedAcl::Save(acl, TString())) ++failed;
                // Changes from logons and transfers write later, on their own thread.
                if (i % 5 == 0) CPersistedAcl::SetOwner(TString::FromUtf8("/owned" + std::to_string(t) + "/"),
                                                        TString::FromUtf8("o" + std::to_string(i)), CAclPrincipal());
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    // SetOwner returns before its change is on disk. Without this flush the reload could read a
    // file that still lacks the last owners.
    ASSERT_TRUE(CPersistedAcl::FlushLater());
    Reload(root_ + "/Other", folder_);
    for (int t = 0; t < kThreads; ++t) {
        CPersistedAcl acl;
        ASSERT_TRUE(CPersistedAcl::Fetch(TString::FromUtf8("/t" + std::to_string(t) + "/"), acl)) << t;
        ASSERT_EQ(acl.Entries.size(), 1u);
        EXPECT_EQ(acl.Entries[0].Access, kChanges) << t;
        ASSERT_TRUE(CPersistedAcl::Fetch(TString::FromUtf8("/owned" + std::to_string(t) + "/"), acl)) << t;
        EXPECT_EQ(acl.Owner.Name, TString::FromUtf8("o" + std::to_string(kChanges))) << t;
    }
}

TEST_F(ConfigStore, TheFirstChangeAfterALoadCopiesAFileInTheStoresOwnForm) {
    constexpr int kRecords = 12000;
    std::vector<CHeldRecord> list;
    // The foreign text holds the same records on one line, each value with blanks around it.
    // Writing trims these, so the result has to equal the file the store writes itself.
    std::string foreign = "<Items>";
    for (int i = 0; i < kRecords; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "r%05d", i);
        list.push_back(Held(name, "v"));
        foreign += std::string("<Item><Name>") + name + "</Name><Value> v </Value></Item>";
    }
    ASSERT_TRUE(CHeldRecord::SaveAll(list));
    const std::string own = ReadFile(Path("Held.xml"));
    struct CCase {
        const char* what;
        std::string file;
        int firstWrites;
    };
    // Both starting files must lead to the same work and the same bytes: one record written by the
    // saving thread, the rest copied.
    for (const CCase& c : {CCase{"the store's own form", own, 1}, CCase{"another form", foreign + "</Items>", 1}}) {
        Put("Held.xml", c.file);
        Reload(root_ + "/Other", folder_);
        t_heldWrites = 0;
        ASSERT_TRUE(CHeldRecord::Save(Held("r00007", "changed"), TString())) << c.what;
        // The counter belongs to this thread. With 12000 records, a save that wrote them all
        // itself would show 12000 instead of 1.
        EXPECT_EQ(t_heldWrites, c.firstWrites) << c.what;
        // Once written, the file is copied from, records normalised on their way out included.
        t_heldWrites = 0;
        ASSERT_TRUE(CHeldRecord::Save(Held("r00008", "changed"), TString())) << c.what;
        EXPECT_EQ(t_heldWrites, 1) << c.what;
        std::string expected = own;
        for (const char* name : {"r00007", "r00008"}) {
            // The inner search finds the record by its name and the outer one the first value
            // behind it. The 16 below is the length of "<Value>v</Value>": seven, one and eight
            // characters.
            const size_t at = expected.find("<Value>v</Value>", expected.find(std::string("<Name>") + name + "<"));
            ASSERT_NE(at, std::string::npos);
            expected.replace(at, 16, "<Value>changed</Value>");
        }
        EXPECT_EQ(ReadFile(Path("Held.xml")), expected) << c.what;
    }
}

// The unnamed files under folder this process holds open (the copy a look
// at a loaded file makes in the store's own form), with their sizes.
std::vector<off_t> UnnamedFilesIn(const std::string& folder) {
    // The links under /proc show resolved paths, so the folder has to be resolved as well. The
    // final slash keeps a sibling folder with a longer name from matching.
    const std::string prefix = fs::canonical(folder).string() + "/";
    std::vector<off_t> sizes;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // A descriptor can be closed between the listing and this call, as can the one used for
        // the listing itself. Such an error means that the entry is skipped, not that the test
        // fails.
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        // Linux adds " (deleted)" to the link target when an open file has no name left in a
        // folder.
        if (ec || target.rfind(prefix, 0) != 0 || target.find(" (deleted)") == std::string::npos) continue;
        struct stat st {};
        // Going through the descriptor's link reaches the open file itself, so the size can be
        // read even though the file has no name.
        if (::stat(entry.path().c_str(), &st) == 0) sizes.push_back(st.st_size);
    }
    return sizes;
}

std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ConfigStore, TheFirstChangeAfterALoadOfAnotherProgramsFileCopiesAndLeavesTheFileUntilThen) {
    constexpr int kRecords = 12000;
    std::vector<CHeldRecord> list;
    std::vector<std::string> items;
    for (int i = 0; i < kRecords; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "r%05d", i);
        list.push_back(Held(name, "v"));
        items.push_back(std::string("<Item><Name>") + name + "</Name><Value>v</Value></Item>");
    }
    ASSERT_TRUE(CHeldRecord::SaveAll(list));
    const std::string own = ReadFile(Path("Held.xml"));
    auto join = [](const std::string& head, const std::vector<std::string>& parts, const std::string& tail) {
        std::string out = head;
        for (const std::string& p : parts) out += p;
        return out + tail;
    };
    std::string tabs;  // indented with a tab a level
    // The loop goes line by line, each with its line break; a last line without one ends at the
    // end of the text.
    for (size_t start = 0; start < own.size();) {
        size_t end = own.find('\n', start);
        end = end == std::string::npos ? own.size() : end + 1;
        size_t blanks = 0;
        while (start + blanks < end && own[start + blanks] == ' ') ++blanks;
        // Each level is two blanks in the store's form, so four blanks become two tabs. The rest
        // of the line stays as it is.
        tabs += std::string(blanks / 2, '\t') + own.substr(start + blanks, end - start - blanks);
        start = end;
    }
    std::string oneApart = own;  // the store's form but for one record near the end
    // Just r11000 gets blanks around its value, which writing trims. Nearly the whole file matches
    // the store's form, and the difference comes late, after most of the records have been
    // compared.
    oneApart.replace(oneApart.find("<Value>v</Value>", oneApart.find("<Name>r11000<")), 16, "<Value> v </Value>");
    struct CCase {
        const char* what;
        std::string file;
        // False makes the save follow the load at once, while the copy may still be in the making.
        // The count and the bytes must be the same in either case.
        bool waitForTheCopy;
    } cases[] = {
        {"on one line, changed at once", join("<Items>", items, "</Items>"), false},
        {"on one line", join("<?xml version=\"1.0\"?><Items>", items, "</Items>\n"), true},
        {"indented with tabs", tabs, true},
        {"records in another order", join("<Items>", std::vector<std::string>(items.rbegin(), items.rend()), "</Items>"),
         true},
        {"one record apart", oneApart, true},
    };
    for (const CCase& c : cases) {
        // A case that happened to equal the store's own form would pass without testing anything.
        ASSERT_NE(c.file, own) << c.what;
        Put("Held.xml", c.file);
        const std::vector<std::string> names = NamesIn(folder_);
        Reload(root_ + "/Other", folder_);
        // Reload only sets the folder back; this call does the actual load and thereby starts the
        // look at the file.
        CHeldRecord::LoadAll();
        if (c.waitForTheCopy) {
            EXPECT_TRUE(Eventually([&] {
                // There must be exactly one copy, and its full size shows that it is complete. A
                // smaller one is still being written, so the check is repeated.
                const std::vector<off_t> copies = UnnamedFilesIn(folder_);
                return copies.size() == 1 && copies[0] == static_cast<off_t>(own.size());
            })) << c.what;
            // A load writes nothing the administrator sees: no file changes, none is added.
            EXPECT_EQ(ReadFile(Path("Held.xml")), c.file) << c.what;
            EXPECT_EQ(NamesIn(folder_), names) << c.what;
        }
        t_heldWrites = 0;
        ASSERT_TRUE(CHeldRecord::Save(Held("r00007", "changed"), TString())) << c.what;
        // All cases lead to a single write on this thread, including the one in which the records
        // stood in reverse order.
        EXPECT_EQ(t_heldWrites, 1) << c.what;
        std::string expected = own;
        expected.replace(expected.find("<Value>v</Value>", expected.find("<Name>r00007<")), 16, "<Value>changed</Value>");
        EXPECT_EQ(ReadFile(Path("Held.xml")), expected) << c.what;
        EXPECT_TRUE(UnnamedFilesIn(folder_).empty()) << c.what << ": the copy stays once the file is replaced";
        EXPECT_EQ(NamesIn(folder_), names) << c.what;
        // The file written is copied from next.
        t_heldWrites = 0;
        // Putting the old value back must restore the store's own file byte for byte, which would
        // show any error that the two copies left behind.
        ASSERT_TRUE(CHeldRecord::Save(Held("r00007", "v"), TString())) << c.what;
        EXPECT_EQ(t_heldWrites, 1) << c.what;
        EXPECT_EQ(ReadFile(Path("Held.xml")), own) << c.what;
    }
}

TEST_F(ConfigStore, AProcessEndingWhileALoadedFileIsLookedAtEndsCleanlyAndLeavesNoFile) {
    constexpr int kRecords = 20000;
    std::string foreign = "<Items>";
    for (int i = 0; i < kRecords; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "r%05d", i);
        foreign += std::string("<Item><Name>") + name + "</Name><Value> v </Value></Item>";
    }
    foreign += "</Items>";
    Put("Held.xml", foreign);
    const std::vector<std::string> names = NamesIn(folder_);
    // No look of this process runs into the child.
    ASSERT_TRUE(CHeldRecord::Save(Held("r00001", "v"), TString()));
    Put("Held.xml", foreign);
    for (int round = 0; round < 3; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Reload(root_ + "/Other", folder_);
            CHeldRecord::LoadAll();
            // The rounds end the child at once, after 20 and after 40 milliseconds, so the exit
            // meets the background work at different stages.
            if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
            // This kind of exit runs the destructors of static objects, so a background thread
            // still at work has to be stopped properly. Asking for the last record proves that the
            // whole file was loaded; a code of 3 means that it was not.
            std::exit(CHeldRecord::Exists(TString("r19999")) ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A crash during the exit would show as a signal and a missing record as code 3, so the
        // two failures can be told apart by the status.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": status " << status;
        EXPECT_EQ(ReadFile(Path("Held.xml")), foreign) << round;
        EXPECT_EQ(NamesIn(folder_), names) << round;
    }
}

TEST_F(ConfigStore, SecuritySettingsDefaultAndLiveChanges) {
    // No file exists yet, so the question itself creates the settings with the built-in type
    // switched on, and the file is checked right after.
    EXPECT_TRUE(CPersistedSecuritySettings::IsAccountTypeEnabled(TString("Built-in")));
    EXPECT_FALSE(CPersistedSecuritySettings::IsAccountTypeEnabled(TString("Windows")));
    std::string text = ReadFile(Path("Security.xml"));
    EXPECT_NE(text.find("<AccountTypes>Built-in</AccountTypes>"), std::string::npos);

    // The change is made to a copy and takes effect with the save, without a reload, as the next
    // two checks show.
    CPersistedSecuritySettings s = CPersistedSecuritySettings::Instance();
    s.AccountTypes = {TString("Windows")};
    ASSERT_TRUE(CPersistedSecuritySettings::Save(s, TString()));
    EXPECT_TRUE(CPersistedSecuritySettings::IsAccountTypeEnabled(TString("Windows")));
    EXPECT_FALSE(CPersistedSecuritySettings::IsAccountTypeEnabled(TString("Built-in")));
}

TEST_F(ConfigStore, DefaultGroupsOnlyWhenTheFileIsMissing) {
    std::vector<CPersistedUserGroup> groups;
    CPersistedUserGroup::FetchAll(groups);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].Name, TString("Administrators"));
    EXPECT_EQ(groups[0].UserNames, std::vector<TString>{TString("Administrator")});
    EXPECT_EQ(groups[1].Name, TString("Everyone"));
    EXPECT_EQ(groups[1].SiteCommand.size(), 7u);
    // The default commands must exist as examples but stay switched off until somebody enables
    // them.
    for (const auto& c : groups[1].SiteCommand) {
        EXPECT_FALSE(c.Enabled) << c.Name;
        EXPECT_EQ(c.Script.Find(TString("%*")), -1) << "no whole-line placeholder: " << c.Name;
    }
    ASSERT_EQ(groups[1].Restriction.IpRestriction.size(), 1u);
}

TEST_F(ConfigStore, EmptyGroupFileGetsNoDefaultGroups) {
    // A file of 0 bytes exists, so it counts as a store without records. Somebody who removed the
    // groups on purpose must not get them back.
    Put("UserGroups.xml", "");
    std::vector<CPersistedUserGroup> groups;
    CPersistedUserGroup::FetchAll(groups);
    EXPECT_TRUE(groups.empty());
}

TEST_F(ConfigStore, ServerSettingsHoldOneRecord) {
    // The text closes the item and opens another, so the wrapping yields a document with two
    // records. Both have the same fixed key, so just the first is kept, and the next save leaves a
    // single item in the file.
    Put("WexaFtpSettings.xml", Item("<Description>first</Description></Item><Item><Description>second</Description>"));
    std::vector<CPersistedWexaFtpSettings> all;
    CPersistedWexaFtpSettings::FetchAll(all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Description, TString("first"));
    ASSERT_TRUE(CPersistedWexaFtpSettings::Save(all[0], TString()));
    EXPECT_TRUE(Logged(3, "Saving struct WexaFtpSettings settings"));
    EXPECT_TRUE(Logged(3, "struct WexaFtpSettings settings updated"));
    plib::CXmlDocument doc;
    doc.LoadFile(TString::FromUtf8(Path("WexaFtpSettings.xml")));
    EXPECT_EQ(doc.SelectNodes(TString("/Items/Item")).size(), 1u);
}

TEST_F(ConfigStore, AccessPointDerivedNames) {
    CPersistedAccessPoint ap;
    ap.Type = TString("Plain FTP");
    ap.Port = 21;
    // The name is built from type and port, "Plain FTP:21" here, so changing either of them later
    // amounts to a rename.
    ASSERT_TRUE(ap.SaveWithDerivedName(TString()));
    CPersistedAccessPoint other = ap;
    other.Port = 2121;
    ASSERT_TRUE(other.SaveWithDerivedName(TString()));
    ap.Port = 2121;
    // The new name would be "Plain FTP:2121", which the other access point already has, so the
    // save is refused like any rename onto an existing record.
    EXPECT_FALSE(ap.SaveWithDerivedName(TString("Plain FTP:21")));
    ap.Port = 990;
    // The old name is found in any spelling, and the log line shows it as the caller wrote it.
    ASSERT_TRUE(ap.SaveWithDerivedName(TString("plain ftp:21")));
    EXPECT_TRUE(Logged(3, "Renaming struct AccessPoint plain ftp:21 into Plain FTP:990"));
    EXPECT_TRUE(CPersistedAccessPoint::Exists(TString("PLAIN FTP:990")));
    EXPECT_FALSE(CPersistedAccessPoint::Exists(TString("Plain FTP:21")));
}

TEST_F(ConfigStore, VirtualDirectoriesAreKeyedByTheirName) {
    CPersistedVirtualDirectory v;
    v.VirtualPath = TString("/Files");
    v.RealPath = TString("/srv/one");
    ASSERT_TRUE(CPersistedVirtualDirectory::Add(v));
    v.VirtualPath = TString("files");
    // "files" is held as "/files", which equals "/Files" when case is ignored. Add refuses an
    // existing key, whereas Save would update it.
    EXPECT_FALSE(CPersistedVirtualDirectory::Add(v));
    v.VirtualPath = TString("/a");
    ASSERT_TRUE(CPersistedVirtualDirectory::Add(v));
    std::vector<CPersistedVirtualDirectory> all;
    CPersistedVirtualDirectory::FetchAll(all);
    ASSERT_EQ(all.size(), 2u);
    // Sorting by bytes would put the capital F before the small a. Here "/a" comes first, in the
    // cache and in the file, so case is ignored in the order as well.
    EXPECT_EQ(all[0].VirtualPath, TString("/a"));
    std::string text = ReadFile(Path("VirtualDirectories.xml"));
    EXPECT_LT(text.find("/a<"), text.find("/Files<"));
}

TEST_F(ConfigStore, AclNamesArePathsComparedWithCase) {
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/pub/"), TString()));
    // Folder names on Linux differ by case, so unlike users or groups these are two records. The
    // lookup still tidies the path it is given, and "/pub//" finds "/pub/".
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/PUB/"), TString()));
    CPersistedAcl out;
    EXPECT_TRUE(CPersistedAcl::Fetch(TString("/pub//"), out));
    EXPECT_EQ(out.Name, TString("/pub/"));
    std::vector<CPersistedAcl> all;
    CPersistedAcl::FetchAll(all);
    EXPECT_EQ(all.size(), 2u);
}

TEST_F(ConfigStore, AclRenameMovesAndReplaces) {
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/old", {E("bob", 1)}), TString()));
    ASSERT_TRUE(CPersistedAcl::Save(Acl("/new", {E("carol", 2)}), TString()));
    auto before = fs::last_write_time(Path("Acls.xml"));
    // Without a source there is nothing to move, and the unchanged time stamp shows that the file
    // is not rewritten for it.
    EXPECT_FALSE(CPersistedAcl::Rename(TString("/missing"), TString("/x")));
    EXPECT_EQ(fs::last_write_time(Path("Acls.xml")), before);
    // An ACL follows a folder that was moved, so the target's old entry is replaced instead of
    // blocking the rename as it does for groups. One record is left, with bob's entry.
    ASSERT_TRUE(CPersistedAcl::Rename(TString("/old"), TString("/new")));
    std::vector<CPersistedAcl> all;
    CPersistedAcl::FetchAll(all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Name, TString("/new"));
    EXPECT_EQ(all[0].Entries[0].Name, TString("bob"));
}

TEST_F(ConfigStore, WriteBufferToFileReplacesWholeFiles) {
    std::filesystem::create_directories(folder_);
    std::string target = Path("blob.bin");
    // The old content is longer than the new one, so writing over it without replacing the file
    // would leave its tail behind.
    cfgtest::WriteFile(target, "old content that is longer");
    ASSERT_TRUE(WriteBufferToFile({'n', 'e', 'w'}, TString::FromUtf8(target)));
    EXPECT_EQ(ReadFile(target), "new");
    // Missing parent folders are not created; the call fails, and the count below must still find
    // just the one target file.
    EXPECT_FALSE(WriteBufferToFile({'x'}, TString::FromUtf8(folder_ + "/missing/dir/f")));
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder_)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u) << "no temporary file is left";
}

}  // namespace

TEST_F(ConfigStore, StreamedReadingTellsCorruptFromEmptyWhereverTheFaultIs) {
    std::string many = "<Items>";
    for (int i = 0; i < 2000; ++i) many += "<Item><Name>/f" + std::to_string(i) + "/</Name></Item>";
    struct Case {
        // A text of blanks or an empty root means a valid store without records. In the corrupt
        // cases the count is 0 although 2000 good records come before the fault, so a load takes a
        // file whole or not at all.
        std::string text;
        bool corrupt;
        size_t records;
    } cases[] = {
        {" \r\n\t ", false, 0},
        {"<Items/>", false, 0},
        {many + "</Items>", false, 2000},
        {many + "<Item><Name>/late/</Name></Itm></Items>", true, 0},  // a fault after many good records
        {many + "</Items><Items/>", true, 0},                          // a second root
        {many + "</Items>trailing", true, 0},
        {"<Items><Item><Name>/a/</Name></Item></Items><!-- note -->", false, 1},
        {"<Items><Item><Name>/&amp;<![CDATA[<b>]]>/</Name></Item></Items>", false, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Some texts are very long and differ at the end, so the last 60 characters are enough to
        // recognise a case.
        SCOPED_TRACE(c.text.substr(c.text.size() > 60 ? c.text.size() - 60 : 0));
        // A folder per case: the store reads a file again when its path changes.
        const std::string folder = folder_ + "/case" + std::to_string(n++);
        fs::create_directories(folder);
        cfgtest::WriteFile(folder + "/Acls.xml", c.text);
        config::SetDataFolder(TString::FromUtf8(folder));
        std::vector<CPersistedAcl> all;
        CPersistedAcl::FetchAll(all);
        EXPECT_EQ(CPersistedAcl::IsCorrupt(), c.corrupt);
        EXPECT_EQ(all.size(), c.records);
        if (c.text.find("CDATA") != std::string::npos && !all.empty()) {
            // The entity and the CDATA section are parts of one text and must be joined: "&amp;"
            // gives "&" and the section gives "<b>" unchanged.
            EXPECT_EQ(all[0].Name, TString("/&<b>/"));
        }
    }
    // The fixture's folder is set again, so that whatever runs after the test does not work in the
    // last case folder.
    config::SetDataFolder(TString::FromUtf8(folder_));
    checkXml_ = false;
}
