/*
 * Drives the event handler as the front ends do: a session is greeted with GetWelcomeMessage,
 * logged on with Login, used for transfers, listings or SITE commands, and ended with
 * OnClientDisconnected. Settings, bans, accounts, access lists and virtual folders are records
 * shared by the whole process, which the tests change through helpers and then check by the
 * handler's answers, the files on disk and the usage counters. A transfer is often a copy of the
 * logged-on session under a new id, because the counts go by session id. The last tests use the
 * session tables and the status sink directly, with ids of their own, and take out what they put
 * in.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/ResolvedUser.h"
#include "platform/core/Logger.h"
#include "server/policy/ConnectionCounts.h"
#include "server/policy/tests/PolicyFixture.h"

using namespace policytest;

namespace {
const TString kWelcomeBan("Your IP is banned for flooding.");
// A wrong password and an unknown name share this text, so the answer does not tell whether an
// account exists.
const TString kRefused("Unknown user name or bad password.");
}

// ---- connection checks ------------------------------------------------------

TEST_F(PolicyFixture, IpRulesOfTheAccessPoint) {
    struct Case {
        std::vector<std::pair<const char*, bool>> entries;
        bool inherit;
        const char* address;
        bool admitted;
    } cases[] = {
        {{}, false, "10.1.0.1", false},
        {{{"*", true}}, false, "10.1.0.2", true},
        {{{"*", true}, {"10.1.0.3", false}}, false, "10.1.0.3", false},
        {{{"10.1.*", true}}, false, "10.2.0.4", false},
        {{{"10.1.0.?", true}}, false, "10.1.0.5", true},
        {{}, true, "10.1.0.6", true},  // the server's default list allows everyone
    };
    for (const Case& c : cases) {
        EditPoint([&](CPersistedAccessPoint& p) {
            // The list is emptied first, so that a case is judged by its own entries and not by
            // those of the one before.
            p.Restrictions.IpRestriction.clear();
            for (auto& [addr, allow] : c.entries) {
                CIpRestrictionEntry e{TString(addr)};
                e.Allow = allow;
                p.Restrictions.IpRestriction.insert(e);
            }
            p.InheritRestrictions = c.inherit;
        });
        // The address is judged in the greeting, before a user name is known, so the session gets
        // neither name nor password.
        Ftp::CAuthenticationInfo& s = NewSession(TString(), TString(), TString(c.address));
        Ftp::ErrorCode r = m_events->GetWelcomeMessage(s);
        EXPECT_EQ(r.IsSuccess(), c.admitted) << c.address;
        if (c.admitted)
            EXPECT_EQ(r.Message, CPersistedWexaFtpSettings::GetDefaultWelcomeMessage());
        else
            EXPECT_EQ(r.Message, TString("Access from address '") + TString(c.address) + TString("' is denied"));
        Disconnect(s);
    }
}

TEST_F(PolicyFixture, FloodingAddressIsBannedInTheSettingsFile) {
    EditSettings([](CPersistedWexaFtpSettings& s) {
        // The connection that reaches the number is already refused: two are greeted, the third
        // makes its address a flooder, and the fourth meets the ban itself.
        s.AttackProtection.NumberOfConnectionsToBecomeFlooder = 3;
        s.AttackProtection.SecondsToCountFlood = 5;
        // All bits set stands for a ban without end. Written out in decimal it is 4294967295, the
        // number searched for in the file below.
        s.AttackProtection.MinutesToBanFlooder = 0xFFFFFFFFu;
    });
    const TString addr("10.2.0.1");
    EXPECT_TRUE(m_events->GetWelcomeMessage(NewSession(TString(), TString(), addr)).IsSuccess());
    EXPECT_TRUE(m_events->GetWelcomeMessage(NewSession(TString(), TString(), addr)).IsSuccess());
    EXPECT_EQ(m_events->GetWelcomeMessage(NewSession(TString(), TString(), addr)).Message, kWelcomeBan);
    EXPECT_EQ(m_events->GetWelcomeMessage(NewSession(TString(), TString(), addr)).Message, kWelcomeBan);
    EXPECT_TRUE(m_events->GetWelcomeMessage(NewSession(TString(), TString(), TString("10.2.0.2"))).IsSuccess());
    // Bans reach the file a moment later, as the server's stop makes sure.
    ASSERT_TRUE(CPersistedWexaFtpSettings::FlushLater());
    std::string file = ReadFile(m_top.string() + "/data/WexaFtpSettings.xml");
    EXPECT_NE(file.find("<IpBans>"), std::string::npos) << file;
    EXPECT_NE(file.find("10.2.0.1"), std::string::npos);
    EXPECT_NE(file.find("4294967295"), std::string::npos);
}

TEST_F(PolicyFixture, ABannedAddressComingBackLeavesTheBansAsTheyAre) {
    // A flooder that keeps coming back is refused from the shared record: the
    // bans are neither copied nor replaced for it. One whose time ran out is
    // let in, and its entry dropped on the way.
    EditSettings([](CPersistedWexaFtpSettings& s) {
        const int64_t now = static_cast<int64_t>(time(nullptr));
        for (int i = 0; i < 50; ++i) {
            // The constructor takes minutes and keeps seconds, so this ban lasts 3600 s. The start
            // is set from one common "now" to keep the entries alike.
            CPersistedWexaFtpSettings::CBanEntry ban(TString("10.4.0.") + TString(std::to_string(i + 1)), 60);
            ban.StartTime = now;
            s.IpBans.insert(ban);
        }
        CPersistedWexaFtpSettings::CBanEntry forever(TString("10.4.1.1"), 0);
        forever.Duration = -1;
        s.IpBans.insert(forever);
        // One minute that began two minutes ago, so this ban ended about 60 s before the test
        // looks at it.
        CPersistedWexaFtpSettings::CBanEntry over(TString("10.4.2.1"), 1);
        over.StartTime = now - 120;
        s.IpBans.insert(over);
    });
    // Holding the shared pointer makes two later checks possible: an unchanged pointer proves that
    // the record was not replaced, and the old snapshot still has its size for comparison after
    // the expired ban is gone.
    const CPersistedWexaFtpSettings::Ptr before = CPersistedWexaFtpSettings::GetCurrentShared();
    const uint64_t generation = CPersistedWexaFtpSettings::GetGeneration();
    for (int round = 0; round < 3; ++round) {
        for (const char* a : {"10.4.0.7", "10.4.0.50", "10.4.1.1", "10.4.0.7"})
            EXPECT_EQ(m_events->GetWelcomeMessage(NewSession(TString(), TString(), TString(a))).Message, kWelcomeBan) << a;
    }
    EXPECT_EQ(CPersistedWexaFtpSettings::GetGeneration(), generation);
    EXPECT_EQ(CPersistedWexaFtpSettings::GetCurrentShared(), before);
    // Letting the address in is what drops its entry. The record is replaced for this, so `after`
    // is a new object with one ban less, while `before` keeps the old set.
    EXPECT_TRUE(m_events->GetWelcomeMessage(NewSession(TString(), TString(), TString("10.4.2.1"))).IsSuccess());
    const CPersistedWexaFtpSettings::Ptr after = CPersistedWexaFtpSettings::GetCurrentShared();
    EXPECT_EQ(after->IpBans.size(), before->IpBans.size() - 1);
    // The set is ordered by name, so an entry with nothing but its name filled in is enough for a
    // lookup.
    CPersistedWexaFtpSettings::CBanEntry probe;
    probe.Name = TString("10.4.2.1");
    EXPECT_EQ(after->IpBans.count(probe), 0u);
}

TEST_F(PolicyFixture, NewBansWaitBesideTheRecordAndGoInTogether) {
    // Each flooder of a flood from many addresses is banned on its first
    // connection. Its ban is in force at once, and the record with every ban
    // is replaced once per write, not once per ban.
    EditSettings([](CPersistedWexaFtpSettings& s) {
        // With a limit of 1 the first connection is already a flooder, so the greeting below
        // creates one new ban for each address.
        s.AttackProtection.NumberOfConnectionsToBecomeFlooder = 1;
        s.AttackProtection.MinutesToBanFlooder = 30;
        for (int i = 0; i < 50; ++i)
            s.IpBans.insert(CPersistedWexaFtpSettings::CBanEntry(TString("10.5.0.") + TString(std::to_string(i)), 60));
    });
    const uint64_t generation = CPersistedWexaFtpSettings::GetGeneration();
    constexpr int kFlooders = 200;
    auto address = [](int i) { return TString("10.5.") + TString(std::to_string(1 + i / 250)) + TString(".") +
                                      TString(std::to_string(i % 250)); };
    for (int i = 0; i < kFlooders; ++i) {
        EXPECT_EQ(m_events->GetWelcomeMessage(NewSession(TString(), TString(), address(i))).Message, kWelcomeBan);
        // The ban is asked for right after it was made, most likely before a write has merged it,
        // so the lookup must consult the waiting bans as well as the record.
        EXPECT_TRUE(m_events->IsIpBanned(address(i)));
    }
    // One replacement per write, about every 50 ms: far fewer than the bans
    // even on a slow machine.
    EXPECT_LT(CPersistedWexaFtpSettings::GetGeneration() - generation, static_cast<uint64_t>(kFlooders / 2));
    ASSERT_TRUE(CPersistedWexaFtpSettings::FlushLater());
    // The flush merges what still waits: the 50 bans from the start and the 200 new ones make 250.
    EXPECT_EQ(CPersistedWexaFtpSettings::GetCurrentShared()->IpBans.size(), static_cast<size_t>(50 + kFlooders));
    const std::string file = ReadFile(m_top.string() + "/data/WexaFtpSettings.xml");
    // The "<" that follows an address in the XML is part of the search, so an address is not found
    // as the mere beginning of a longer one.
    for (int i = 0; i < kFlooders; i += 37) EXPECT_NE(file.find(address(i).ToNarrow() + "<"), std::string::npos) << i;
}

TEST_F(PolicyFixture, AWaitingBanReplacesOnlyABanWhoseTimeRanOut) {
    const int64_t now = static_cast<int64_t>(time(nullptr));
    EditSettings([&](CPersistedWexaFtpSettings& s) {
        // Ended a minute ago: the waiting ban for the same name, written "ANN", may take its
        // place.
        CPersistedWexaFtpSettings::CBanEntry over(TString("ann"), 1);
        over.StartTime = now - 120;
        s.UserBans.insert(over);
        CPersistedWexaFtpSettings::CBanEntry forever(TString("ben"), 0);
        // An odd start value that works as a marker. If it is still 5 after the merge, the
        // permanent ban was kept and not replaced by the ten-minute one.
        forever.StartTime = 5;
        forever.Duration = -1;
        s.UserBans.insert(forever);
    });
    for (const char* name : {"ANN", "ben", "cid"})
        EXPECT_TRUE(CPersistedWexaFtpSettings::AddPendingBan(true, CPersistedWexaFtpSettings::CBanEntry(TString(name), 10)));
    // A ban for this name already waits and has not run out, and case makes no difference, so
    // nothing is added and the answer is false.
    EXPECT_FALSE(CPersistedWexaFtpSettings::AddPendingBan(true, CPersistedWexaFtpSettings::CBanEntry(TString("Cid"), 10)));
    // One that ran out while waiting gives way to a new one.
    CPersistedWexaFtpSettings::CBanEntry brief(TString("dot"), 0);
    // Zero minutes from a start five seconds back: the ban has run out before it is added. It is
    // accepted all the same, and it does not block the next one for the same name.
    brief.StartTime = now - 5;
    EXPECT_TRUE(CPersistedWexaFtpSettings::AddPendingBan(true, brief));
    EXPECT_TRUE(CPersistedWexaFtpSettings::AddPendingBan(true, CPersistedWexaFtpSettings::CBanEntry(TString("dot"), 10)));
    // The first argument chooses between names and addresses. A user ban must not be found among
    // the address bans, even when the text is the same.
    EXPECT_TRUE(CPersistedWexaFtpSettings::HasPendingBan(true, TString("ann"), now));
    EXPECT_FALSE(CPersistedWexaFtpSettings::HasPendingBan(false, TString("ann"), now));  // not an address
    EXPECT_TRUE(m_events->IsUserBanned(TString("cid")));
    // The flush moves the waiting bans into the record. Once it returns, the waiting table no
    // longer knows "ann", and the record alone has to answer.
    ASSERT_TRUE(CPersistedWexaFtpSettings::FlushLater());
    EXPECT_FALSE(CPersistedWexaFtpSettings::HasPendingBan(true, TString("ann"), now));
    const CPersistedWexaFtpSettings::Ptr record = CPersistedWexaFtpSettings::GetCurrentShared();
    // ann, ben, cid and dot: the waiting "ANN" and the second "dot" replace an earlier entry and
    // do not add one.
    ASSERT_EQ(record->UserBans.size(), 4u);
    auto entry = [&](const char* name) {
        CPersistedWexaFtpSettings::CBanEntry probe;
        probe.Name = TString(name);
        return *record->UserBans.find(probe);
    };
    EXPECT_EQ(entry("ann").Name, TString("ANN"));
    // Ten minutes are kept as 600 s. The name is now spelled as in the new ban, so the whole entry
    // was exchanged, not only its times.
    EXPECT_EQ(entry("ann").Duration, 600);
    EXPECT_GE(entry("ann").StartTime, now);
    EXPECT_EQ(entry("ben").StartTime, 5);
    EXPECT_EQ(entry("ben").Duration, -1);
    EXPECT_EQ(entry("cid").Duration, 600);
    EXPECT_EQ(entry("dot").Duration, 600);
    for (const char* name : {"ann", "ben", "cid", "dot"}) EXPECT_TRUE(m_events->IsUserBanned(TString(name))) << name;
}

TEST_F(PolicyFixture, AWaitingBanLiftedThroughTheRecordStaysLifted) {
    // The administration lifts bans from a copy of the record (GetCurrent),
    // which must already hold the waiting ones: a later merge would put a
    // lifted ban back.
    const TString address("10.8.0.1");
    ASSERT_TRUE(CPersistedWexaFtpSettings::AddPendingBan(false, CPersistedWexaFtpSettings::CBanEntry(address, 30)));
    EXPECT_TRUE(m_events->IsIpBanned(address));
    // Taking the copy merges the waiting bans first. The erase below must therefore find exactly
    // one entry; if it found none, the ban would still be waiting and would return with the next
    // write.
    CPersistedWexaFtpSettings settings = CPersistedWexaFtpSettings::GetCurrent();
    CPersistedWexaFtpSettings::CBanEntry probe;
    probe.Name = address;
    ASSERT_EQ(settings.IpBans.erase(probe), 1u);
    ASSERT_TRUE(CPersistedWexaFtpSettings::Save(settings, TString()));
    // A ban left in the waiting table would go back into the record during this flush, so the
    // check for the lifted ban comes after it.
    ASSERT_TRUE(CPersistedWexaFtpSettings::FlushLater());
    EXPECT_FALSE(m_events->IsIpBanned(address));
    EXPECT_EQ(ReadFile(m_top.string() + "/data/WexaFtpSettings.xml").find(address.ToNarrow()), std::string::npos);
}

TEST_F(PolicyFixture, ABanIsNeverMissedWhileTheWaitingOnesGoIn) {
    // Checks run while bans are added and merged on other threads: a ban
    // leaves the waiting table only once the record holds it.
    std::atomic<bool> adding{true};
    // This thread merges without pause, so that bans move from the waiting table to the record as
    // often as possible while the others look them up.
    std::thread merger([&] {
        while (adding.load()) CPersistedWexaFtpSettings::MergeBeforeWrite();
    });
    constexpr int kThreads = 4, kEach = 400;
    // The misses are counted in an atomic because the adding threads share the counter; the test
    // judges the sum after they have been joined.
    std::atomic<int> missed{0};
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t)
        adders.emplace_back([&, t] {
            std::vector<TString> mine;
            for (int i = 0; i < kEach; ++i) {
                mine.push_back(TString("10.7.") + TString(std::to_string(t)) + TString(".") + TString(std::to_string(i)));
                CPersistedWexaFtpSettings::AddPendingBan(false, CPersistedWexaFtpSettings::CBanEntry(mine.back(), 60));
                // The last eight bans are checked again after each addition, since those are the
                // ones likely to be on the move. With 20 added, k runs from 12 to 19; with eight
                // or fewer it starts at 0.
                for (size_t k = mine.size() > 8 ? mine.size() - 8 : 0; k < mine.size(); ++k)
                    if (!m_events->IsIpBanned(mine[k])) ++missed;
            }
        });
    for (auto& a : adders) a.join();
    // The merger stops only after the adding threads have ended, so each of their checks runs with
    // merging under way.
    adding = false;
    merger.join();
    EXPECT_EQ(missed.load(), 0);
    ASSERT_TRUE(CPersistedWexaFtpSettings::FlushLater());
    EXPECT_EQ(CPersistedWexaFtpSettings::GetCurrentShared()->IpBans.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(PolicyFixture, FailedLogonsBanTheAddressAndLockTheName) {
    EditSettings([](CPersistedWexaFtpSettings& s) {
        // The numbers are the failures still tolerated: with 2 the third failure bans the address,
        // and with 3 the fourth locks the name.
        s.AttackProtection.InvalidLoginAttemptsToBanIp = 2;
        s.AttackProtection.InvalidLoginAttemptsToLockAccount = 3;
    });
    AddUser(TString("bob"), TString("right"));
    AddUser(TString("eve"), TString("right"));
    // A refusal in the greeting is returned as the result, because a banned address never gets as
    // far as Login. That is how a ban and a wrong password can be told apart below.
    auto attempt = [&](const char* user, const char* password, const char* address) {
        Ftp::CAuthenticationInfo& s = NewSession(TString(user), TString(password), TString(address));
        Ftp::ErrorCode w = m_events->GetWelcomeMessage(s);
        if (!w.IsSuccess()) return w;
        return m_events->Login(s);
    };
    // Three failures from one address: the third bans it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt("bob", "wrong", "10.3.0.1").Message, kRefused);
    // The address is turned away before the password is looked at, so the right one does not help.
    EXPECT_EQ(attempt("bob", "right", "10.3.0.1").Message, kWelcomeBan);
    // The name's counter went on; one more failure elsewhere locks it, even
    // for the right password from a third address.
    EXPECT_EQ(attempt("bob", "wrong", "10.3.0.2").Message, kRefused);
    EXPECT_EQ(attempt("bob", "right", "10.3.0.3").Message, TString("Your account is locked"));
    // The lock belongs to the name bob. Another account can still log on from the very address
    // that was just refused.
    EXPECT_TRUE(attempt("eve", "right", "10.3.0.3").IsSuccess());
    // A name with no account gets the same answers on the same count, so
    // neither tells whether it exists.
    const char* addresses[] = {"10.3.1.1", "10.3.1.2", "10.3.1.3", "10.3.1.4"};
    for (const char* a : addresses) EXPECT_EQ(attempt("ghost", "wrong", a).Message, kRefused) << a;
    EXPECT_EQ(attempt("ghost", "right", "10.3.1.5").Message, TString("Your account is locked"));
    // The lock holds on the administration interface as well, from this
    // machine too: guessing there is bounded. Its failures from this machine
    // lock the account and never ban the address.
    auto local = [&](const char* user, const char* password) {
        Ftp::CAuthenticationInfo& admin = NewSession(TString(user), TString(password), TString("127.0.0.1"));
        // The server type marks an administration request. The greeting is skipped here, so the
        // lock must be enforced by Login itself.
        admin.ServerType = TString("Administrative");
        return m_events->Login(admin);
    };
    EXPECT_EQ(local("bob", "right").Message, TString("Your account is locked"));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(local("eve", "wrong").Message, kRefused);
    EXPECT_EQ(local("eve", "right").Message, TString("Your account is locked"));
    EXPECT_FALSE(m_events->IsIpBanned(TString("127.0.0.1")));
}

TEST_F(PolicyFixture, ConnectionLimitsOfAccessPointUserAndServer) {
    // The limits are set so that they trip one after the other: one connection for the user, two
    // through the access point.
    AddUser(TString("bob"), TString("pw"), [](CPersistedUser& u) { u.Restriction.MaxConnectionCount = 1; });
    EditPoint([](CPersistedAccessPoint& p) { p.Restrictions.MaxConnectionCount = 2; });
    Ftp::CAuthenticationInfo& a = LogOn(TString("bob"), TString("pw"));
    // The greeting admits this second connection, as the access point still has room. The user's
    // own limit can be judged only in Login, where the name counts.
    Ftp::CAuthenticationInfo& b = NewSession(TString("bob"), TString("pw"));
    ASSERT_TRUE(m_events->GetWelcomeMessage(b).IsSuccess());
    EXPECT_EQ(m_events->Login(b).Message, TString("Maximum number of connections for this user reached"));
    // A refused logon does not free its connection: a and b still fill the two places of the
    // access point until they are disconnected.
    EXPECT_EQ(m_events->GetWelcomeMessage(NewSession()).Message,
              TString("Maximum number of connections through this access point reached"));
    Disconnect(a);
    Disconnect(b);
    Ftp::CAuthenticationInfo& c = LogOn(TString("bob"), TString("pw"));
    EXPECT_TRUE(c.LoggedIn);
    Disconnect(c);

    // All bits set means no limit. The access point's limit of 2 is lifted so that the refusal
    // below can come only from the limit per address.
    EditPoint([](CPersistedAccessPoint& p) { p.Restrictions.MaxConnectionCount = 0xFFFFFFFFu; });
    EditSettings([](CPersistedWexaFtpSettings& s) { s.Restrictions.MaxConnectionCountPerIp = 1; });
    // This session is never disconnected, so it occupies the one place of its address for the
    // checks that follow.
    EXPECT_TRUE(m_events->GetWelcomeMessage(NewSession(TString(), TString(), TString("10.4.0.1"))).IsSuccess());
    EXPECT_EQ(m_events->GetWelcomeMessage(NewSession(TString(), TString(), TString("10.4.0.1"))).Message,
              TString("Maximum number of connections per IP for this server reached"));
    // Administration requests are never counted.
    Ftp::CAuthenticationInfo& admin = NewSession(TString(), TString(), TString("10.4.0.1"));
    // The address is already full, yet the administration request is admitted: it is neither
    // counted nor measured against the limit.
    admin.ServerType = TString("Administrative");
    EXPECT_TRUE(m_events->GetWelcomeMessage(admin).IsSuccess());
}

TEST_F(PolicyFixture, LogonOutcomes) {
    AddUser(TString("alice"), TString("pw"));
    AddUser(TString("off"), TString("pw"), [](CPersistedUser& u) { u.IsEnabled = false; });
    // One second in the past is enough to be expired, while an hour ahead still lets the user in.
    AddUser(TString("old"), TString("pw"), [](CPersistedUser& u) { u.ExpirationDate = ::time(nullptr) - 1; });
    AddUser(TString("later"), TString("pw"), [](CPersistedUser& u) { u.ExpirationDate = ::time(nullptr) + 3600; });
    // For the anonymous account the password does not matter once the account is enabled; the case
    // below sends an arbitrary one.
    EditUser(TString("anonymous"), [](CPersistedUser& u) { u.IsEnabled = true; });
    struct Case {
        const char* user;
        const char* password;
        // Names ignore case and passwords do not: "ALICE" logs on and "PW" is refused. Disabled
        // and expired accounts get texts of their own, while an unknown name is answered like a
        // wrong password.
        const char* refusal;  // null: logged on
    } cases[] = {
        {"alice", "pw", nullptr},
        {"ALICE", "pw", nullptr},
        {"alice", "PW", "Unknown user name or bad password."},
        {"nobody", "pw", "Unknown user name or bad password."},
        {"off", "pw", "Account is disabled"},
        {"old", "pw", "Account has expired"},
        {"later", "pw", nullptr},
        {"anonymous", "whatever@example", nullptr},
    };
    for (const Case& c : cases) {
        Ftp::CAuthenticationInfo& s = NewSession(TString(c.user), TString(c.password));
        ASSERT_TRUE(m_events->GetWelcomeMessage(s).IsSuccess());
        Ftp::ErrorCode r = m_events->Login(s);
        if (c.refusal) {
            EXPECT_EQ(r.Code, 3) << c.user;
            EXPECT_EQ(r.Message, TString(c.refusal)) << c.user;
            EXPECT_FALSE(s.LoggedIn);
        } else {
            EXPECT_TRUE(r.IsSuccess()) << c.user << ": " << r.GetText(true);
            EXPECT_TRUE(s.LoggedIn);
            // None of these users has a home of its own, so the session works from the server's
            // base folder.
            EXPECT_EQ(s.HomeDirectory, Base());
        }
        // Ending the session after each case keeps the cases from adding up towards a connection
        // limit.
        Disconnect(s);
    }
}

TEST_F(PolicyFixture, LockedHomeIsCreatedAndAnEmptyRootIsRefused) {
    AddUser(TString("carol"), TString("pw"), [](CPersistedUser& u) {
        // With the lock on, the home folder becomes the root of the session: the client sees "/"
        // while its files lie in users/carol under the base. The folder did not exist and is made
        // during logon.
        u.HomeDirectoryLock = true;
        u.HomeDirectory = TString("/users/carol");
    });
    Ftp::CAuthenticationInfo& s = LogOn(TString("carol"), TString("pw"));
    EXPECT_EQ(s.InitialDirectory, TString("/"));
    EXPECT_EQ(s.HomeDirectory, TString(BasePath("users/carol") + "/"));
    EXPECT_TRUE(fs::is_directory(BasePath("users/carol")));

    // Without a base folder there is nothing a session could be confined to. The logon is refused
    // as a whole, although name and password are right, and the session must not be marked as
    // logged on.
    EditSettings([](CPersistedWexaFtpSettings& st) { st.BaseDir = TString(); });
    AddUser(TString("dave"), TString("pw"));
    Ftp::CAuthenticationInfo& d = NewSession(TString("dave"), TString("pw"));
    ASSERT_TRUE(m_events->GetWelcomeMessage(d).IsSuccess());
    Ftp::ErrorCode r = m_events->Login(d);
    EXPECT_EQ(r.Code, 3);
    EXPECT_FALSE(d.LoggedIn);
}

TEST_F(PolicyFixture, UserAndGroupIpRestrictions) {
    AddUser(TString("erin"), TString("pw"), [](CPersistedUser& u) {
        // An explicit denial on the user. The greeting still succeeds from this address, because
        // whose restrictions apply is known only at logon.
        CIpRestrictionEntry deny{TString("10.5.0.9")};
        deny.Allow = false;
        u.Restriction.IpRestriction.insert(deny);
    });
    Ftp::CAuthenticationInfo& bad = NewSession(TString("erin"), TString("pw"), TString("10.5.0.9"));
    ASSERT_TRUE(m_events->GetWelcomeMessage(bad).IsSuccess());
    EXPECT_EQ(m_events->Login(bad).Message, TString("Access from 10.5.0.9 is restricted for user erin"));
    // "Everyone" allows every address by default; without it nobody is allowed.
    AddGroup(TString("Everyone"), {}, [](CPersistedUserGroup& g) {
        // Clearing removes the entry that allowed any address, and 10.6.* becomes the only one
        // allowed. The group is given no members here, and its restriction reaches erin all the
        // same.
        g.Restriction.IpRestriction.clear();
        g.Restriction.IpRestriction.insert(CIpRestrictionEntry(TString("10.6.*")));
    });
    Ftp::CAuthenticationInfo& far = NewSession(TString("erin"), TString("pw"), TString("10.7.0.1"));
    ASSERT_TRUE(m_events->GetWelcomeMessage(far).IsSuccess());
    // Find gives -1 when the text is absent. The refusal names a missing permission, which sets it
    // apart from the explicit denial above.
    EXPECT_NE(m_events->Login(far).Message.Find(TString("is not specifically allowed")), -1);
    // erin's own denial names a different address and the group now allows this one, so the logon
    // goes through.
    LogOn(TString("erin"), TString("pw"), TString("10.6.0.1"));
}

// ---- paths and rights ---------------------------------------------------------

TEST_F(PolicyFixture, AclGrantsAndDenialsWithInheritance) {
    AddUser(TString("bob"), TString("pw"));
    AddGroup(TString("readers"), {TString("bob")});
    WriteFile(BasePath("pub/a.txt"), "hello");
    WriteFile(BasePath("pub/closed/b.txt"), "secret");
    WriteFile(BasePath("pub/ro/c.txt"), "c");
    // SetAcl takes a path, the entries for users, the entries for groups and whether the parent's
    // entries are inherited. Right 1 is reading, 2 is writing, 3 is both, and a negative number
    // denies. Emptying the top makes the grants below it the only ones.
    SetAcl(Base(), {}, {});  // nothing granted at the top any more
    SetAcl(TString(BasePath("pub") + "/"), {}, {CAclEntry{TString("readers"), 1}});
    // bob's own grant of 2 and the denial of -2 for his group meet on the same folder, and the
    // denial wins. Reading is still inherited from "pub", so the file can be downloaded but not
    // deleted.
    SetAcl(TString(BasePath("pub/ro") + "/"), {CAclEntry{TString("bob"), 2}}, {CAclEntry{TString("readers"), -2}});
    // Without inheritance and without entries of its own the folder grants nothing, although "pub"
    // above it lets the group read.
    SetAcl(TString(BasePath("pub/closed") + "/"), {}, {}, false);
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    std::string body;
    struct Case {
        const char* path;
        bool read;
        bool write;
    } cases[] = {
        {"/pub/a.txt", true, false},
        {"/pub/ro/c.txt", true, false},  // a group denial beats the user's grant
        {"/pub/closed/b.txt", false, false},
        {"/other.txt", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Download(s, TString(c.path), body).IsSuccess(), c.read) << c.path;
        // Deleting serves as the probe for the write right. The file must survive each refusal,
        // which is checked after the loop.
        Ftp::ErrorCode w = m_events->OnDeleteFile(s, TString(c.path));
        EXPECT_EQ(w.IsSuccess(), c.write) << c.path;
        // The refusal names the path as the client knows it, not the real one. "/other.txt" does
        // not exist and is still answered as denied, so the answer does not reveal what is there.
        if (!c.write) {
            EXPECT_EQ(w.Message, TString("Access to ") + TString(c.path) + TString(" denied.")) << c.path;
        }
    }
    EXPECT_EQ(ReadFile(BasePath("pub/a.txt")), "hello");
}

TEST_F(PolicyFixture, VirtualDirectoriesMapWholeSegments) {
    fs::path data = m_top / "data-outside";
    WriteFile((data / "a.txt").string(), "virtual");
    WriteFile(BasePath("public/x.txt"), "real");
    // Access lists go by real path. This folder lies outside the base and gets a grant of its own,
    // or the download would fail for lack of rights.
    AllowEverything(TString(data.string() + "/"));
    CPersistedVirtualDirectory v;
    // "/pub" also begins the name of the real folder "public". Only whole segments may match, so
    // "/public/x.txt" has to come from the base folder.
    v.VirtualPath = TString("/pub");
    v.RealPath = TString(data.string());
    ASSERT_TRUE(CPersistedVirtualDirectory::Save(v, TString()));
    AddUser(TString("bob"), TString("pw"));
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    std::string body;
    EXPECT_TRUE(Download(s, TString("/pub/a.txt"), body).IsSuccess());
    EXPECT_EQ(body, "virtual");
    EXPECT_TRUE(Download(s, TString("/public/x.txt"), body).IsSuccess());
    EXPECT_EQ(body, "real");
    EXPECT_EQ(m_events->GetLocalPath(s, TString("/pub/a.txt")), TString((data / "a.txt").string()));
    // A climb out of the virtual directory lands in the session's own root.
    EXPECT_EQ(m_events->GetLocalPath(s, TString("/pub/../../a.txt")), TString(BasePath("a.txt")));
}

TEST_F(PolicyFixture, EscapesAreRefused) {
    fs::path outside = m_top / "outside";
    WriteFile((outside / "secret.txt").string(), "secret");
    // Rights outside are granted on purpose, so that the refusals below can only come from the
    // check of where the link leads.
    AllowEverything(TString(outside.string() + "/"));
    fs::create_symlink(outside, m_base / "link");
    AddUser(TString("bob"), TString("pw"));
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    std::string body;
    // The climb stops at the root, so the request means etc/passwd below the base folder. It fails
    // because nothing is there, not with the access refusal of code 3.
    Ftp::ErrorCode r = Download(s, TString("/../../../../etc/passwd"), body);
    EXPECT_FALSE(r.IsSuccess());
    EXPECT_TRUE(r.Code == 1 || r.Code == 2) << r.Code;  // <root>/etc/passwd, which is not there
    EXPECT_EQ(Download(s, TString("/link/secret.txt"), body).Code, 3);
    EXPECT_EQ(Upload(s, TString("/link/new.txt"), "x").Code, 3);
    // The upload must be refused before the file is created; an error reported afterwards would
    // leave a new file outside the root.
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    // A path that may not be used resolves to an empty string, which a caller must check before
    // using it.
    EXPECT_TRUE(m_events->GetLocalPath(s, TString("/link/secret.txt")).IsEmpty());
    std::vector<WIN32_FIND_DATAW> entries;
    EXPECT_EQ(m_events->ListFiles(s, TString("/link/"), entries).Code, 3);
    // Not logged on: nothing resolves.
    Ftp::CAuthenticationInfo& anon = NewSession();
    EXPECT_EQ(m_events->ListFiles(anon, TString("/"), entries).Code, 3);
}

TEST_F(PolicyFixture, ListingShowsParentOnlyBelowTheRoot) {
    WriteFile(BasePath("sub/f.txt"), "1");
    AddUser(TString("bob"), TString("pw"));
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    // The names are returned as listed, including "..", so that the entry for the parent can be
    // counted. The root must not offer one, since the session cannot go above it.
    auto names = [&](const char* path) {
        std::vector<WIN32_FIND_DATAW> entries;
        EXPECT_TRUE(m_events->ListFiles(s, TString(path), entries).IsSuccess()) << path;
        std::vector<TString> out;
        for (auto& e : entries) out.emplace_back(e.cFileName);
        return out;
    };
    auto top = names("/");
    EXPECT_EQ(std::count(top.begin(), top.end(), TString("..")), 0);
    auto sub = names("/sub/");
    EXPECT_EQ(std::count(sub.begin(), sub.end(), TString("..")), 1);
    EXPECT_EQ(std::count(sub.begin(), sub.end(), TString("f.txt")), 1);
}

// ---- quotas and usage ---------------------------------------------------------

// The folder has no owner: the writer pays, from the first block of every
// new file on.
TEST_F(PolicyFixture, QuotaHoldsFromTheFirstBlockOfEveryNewFile) {
    // The quota is 10 bytes, so uploads of a few characters are enough to cross it.
    AddUser(TString("bob"), TString("pw"), [](CPersistedUser& u) { u.MaxDiskUsage = 10; });
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    Ftp::ErrorCode r = Upload(s, TString("/big.bin"), std::string(20, 'x'));
    EXPECT_EQ(r.Code, 3);
    EXPECT_EQ(r.Message, TString("Quota exceeded"));
    // The refusal must come before the file is made: neither an empty file nor a charged byte may
    // remain.
    EXPECT_FALSE(fs::exists(BasePath("big.bin")));
    EXPECT_EQ(UserUsage(TString("bob")), 0);
    EXPECT_TRUE(Upload(s, TString("/big.bin"), std::string(8, 'x')).IsSuccess());
    EXPECT_EQ(UserUsage(TString("bob")), 8);
    // Both requests add 4 bytes to the 8 in use and would end at 12. One continues the existing
    // file at offset 8, the other starts a new file at 0, so the sum over the user's files counts
    // and not the size of one.
    for (const char* name : {"/big.bin", "/other.bin"}) {
        r = Upload(s, TString(name), "more", name == std::string("/big.bin") ? 8 : 0);
        EXPECT_EQ(r.Code, 3) << name;
        EXPECT_EQ(r.Message, TString("Quota exceeded"));
    }
    // Growing a file by setting its size is charged like written data. Otherwise the quota could
    // be passed without an upload.
    EXPECT_EQ(m_events->OnSetFileSize(s, TString("/big.bin"), 100).Code, 3);
    EXPECT_EQ(fs::file_size(BasePath("big.bin")), 8u);
    EXPECT_EQ(UserUsage(TString("bob")), 8);
    // The uploader became the owner of the file.
    CAclPrincipal owner;
    // The owner is kept in the access records, not in the file system. Later writes and deletions
    // are charged to the name found there.
    CPersistedAcl::GetEffectiveEntries(TString(BasePath("big.bin")), TString(), owner);
    EXPECT_EQ(owner.Name, TString("bob"));
}

// A file of another user becomes the writer's with the write: the writer's
// quota must hold all of it, whatever the former owner may hold.
TEST_F(PolicyFixture, AWriterWhoTakesAFileOverPaysForAllOfIt) {
    AddUser(TString("bob"), TString("pw"), [](CPersistedUser& u) { u.MaxDiskUsage = 50; });
    AddUser(TString("carol"), TString("pw"));
    WriteFile(BasePath("shared.bin"), std::string(100, 'c'));
    // The file belongs to carol before the test. Its 100 bytes are not part of bob's usage until
    // he takes the file over.
    SetAcl(TString(BasePath("shared.bin")), {}, {}, true, CAclPrincipal(false, TString("carol")));
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    struct Step {
        const char* what;
        std::function<Ftp::ErrorCode()> call;
    } refused[] = {
        {"a block in the middle", [&] { return Upload(s, TString("/shared.bin"), "bb", 10); }},
        {"a smaller size", [&] { return m_events->OnSetFileSize(s, TString("/shared.bin"), 60); }},
        {"a new upload past the quota", [&] { return Upload(s, TString("/shared.bin"), std::string(60, 'b')); }},
    };
    for (const Step& step : refused) {
        Ftp::ErrorCode r = step.call();
        EXPECT_EQ(r.Code, 3) << step.what;
        EXPECT_EQ(r.Message, TString("Quota exceeded")) << step.what;
    }
    // The refused upload starts at offset 0 and would replace the file. The old content must be
    // intact, so the quota is checked before anything is cut off.
    EXPECT_EQ(ReadFile(BasePath("shared.bin")), std::string(100, 'c'));
    EXPECT_EQ(UserUsage(TString("bob")), 0);
    // At 40 bytes the file fits. bob is charged for the whole remaining size, not for a difference
    // to the former 100, and becomes the owner.
    EXPECT_TRUE(m_events->OnSetFileSize(s, TString("/shared.bin"), 40).IsSuccess());
    EXPECT_EQ(UserUsage(TString("bob")), 40);
    CAclPrincipal owner;
    CPersistedAcl::GetEffectiveEntries(TString(BasePath("shared.bin")), TString(), owner);
    EXPECT_EQ(owner.Name, TString("bob"));
}

TEST_F(PolicyFixture, UploadRangesKeepTheQuotaAndTheUsageOfUploadBlocks) {
    // bob writes blocks, carol lends her file to a writer that splices them
    // from a pipe: every step ends alike for both.
    for (const char* name : {"bob", "carol"}) {
        AddUser(TString(name), TString("pw"), [](CPersistedUser& u) { u.MaxDiskUsage = 100; });
        // A team for each user, so that the group counters can be compared as well as the user
        // counters.
        AddGroup(TString(name) + TString("-team"), {TString(name)});
    }
    Ftp::CAuthenticationInfo& bob = LogOn(TString("bob"), TString("pw"));
    Ftp::CAuthenticationInfo& carol = LogOn(TString("carol"), TString("pw"));
    // The plain file-system handler does not offer ranges. A front end has to ask first and send
    // blocks through the ordinary upload where the answer is no.
    EXPECT_FALSE(Ftp::CFileSystemFtpHandler().SupportsUploadRanges());
    ASSERT_TRUE(m_events->SupportsUploadRanges());
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    int writerCalls = 0;
    // splice moves bytes from the pipe straight into the file. The position is passed as a
    // pointer, so the offset of the descriptor itself is neither used nor moved. A negative result
    // means failure with errno set.
    Ftp::FileRangeWriter fromPipe = [&](int fd, int64_t offset, size_t count) -> int64_t {
        ++writerCalls;
        loff_t at = offset;
        return ::splice(pipeFds[0], nullptr, fd, &at, count, 0);
    };
    // The record is fetched anew on each call, because a record read earlier is a copy that does
    // not follow the counter.
    auto groupUsage = [](const TString& group) {
        CPersistedUserGroup g;
        CPersistedUserGroup::Fetch(group, g);
        return g.CurrentDiskUsage;
    };
    struct Step {
        int64_t offset;
        std::string body;
        // The usage and the file content are those expected after the step, whether it was stored
        // or refused.
        bool stored;
        int64_t usage;
        std::string file;
    };
    // The state after the third step: 20 bytes of "c" written at offset 10 over 60 "a" and 30 "b".
    // The length stays at 90, so overwriting costs nothing.
    const std::string overwritten =
        std::string(10, 'a') + std::string(20, 'c') + std::string(30, 'a') + std::string(30, 'b');
    // The quota is 100. From 90 bytes a block of 20 would end at 110 and is refused, while one of
    // 10 ends exactly at 100 and is stored. The last step starts at 0 again, which drops the old
    // content and brings the usage down to 5.
    const Step steps[] = {
        {0, std::string(60, 'a'), true, 60, std::string(60, 'a')},
        {60, std::string(30, 'b'), true, 90, std::string(60, 'a') + std::string(30, 'b')},
        {10, std::string(20, 'c'), true, 90, overwritten},
        {90, std::string(20, 'd'), false, 90, overwritten},  // past the quota
        {90, std::string(10, 'e'), true, 100, overwritten + std::string(10, 'e')},
        {0, "fffff", true, 5, "fffff"},  // a new upload replaces the file
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.offset);
        Ftp::ErrorCode copied = Upload(bob, TString("/b.bin"), step.body, step.offset);
        // The bytes have to be in the pipe before the call, or splice would wait for them on the
        // only thread there is. The largest block of 60 bytes fits into a pipe without blocking.
        ASSERT_EQ(::write(pipeFds[1], step.body.data(), step.body.size()), static_cast<ssize_t>(step.body.size()));
        const int callsBefore = writerCalls;
        Ftp::ErrorCode lent = m_events->OnUploadFileRange(carol, TString("/c.bin"), step.offset, step.body.size(),
                                                          fromPipe, static_cast<int64_t>(step.body.size()));
        EXPECT_EQ(copied.IsSuccess(), step.stored);
        EXPECT_EQ(lent.IsSuccess(), step.stored);
        EXPECT_EQ(lent.Code, copied.Code);
        EXPECT_EQ(lent.Message, copied.Message);
        int left = -1;
        ASSERT_EQ(::ioctl(pipeFds[0], FIONREAD, &left), 0);
        if (step.stored) {
            // A stored range may take more than one call of the writer, so only an increase is
            // expected; the empty pipe shows that the bytes really were moved.
            EXPECT_GT(writerCalls, callsBefore);
            EXPECT_EQ(left, 0);
        } else {
            EXPECT_EQ(writerCalls, callsBefore) << "a refused block is never lent the file";
            EXPECT_EQ(left, static_cast<int>(step.body.size()));
            // A refused block leaves its bytes in the pipe. They are read away here, or the next
            // step would write them in front of its own.
            std::string drain(static_cast<size_t>(left), '\0');
            ASSERT_EQ(::read(pipeFds[0], drain.data(), drain.size()), left);
        }
        EXPECT_EQ(ReadFile(BasePath("b.bin")), step.file);
        EXPECT_EQ(ReadFile(BasePath("c.bin")), step.file);
        EXPECT_EQ(UserUsage(TString("bob")), step.usage);
        EXPECT_EQ(UserUsage(TString("carol")), step.usage);
        EXPECT_EQ(groupUsage(TString("bob-team")), step.usage);
        EXPECT_EQ(groupUsage(TString("carol-team")), step.usage);
    }
    // A writer that fails leaves the usage as it was and the quota free again.
    Ftp::FileRangeWriter failing = [](int, int64_t, size_t) -> int64_t {
        errno = ENOSPC;
        return -1;
    };
    // From 5 bytes another 95 reach exactly 100, so the quota allows the block and only the writer
    // fails. The space set aside for it has to be given back.
    EXPECT_FALSE(m_events->OnUploadFileRange(carol, TString("/c.bin"), 5, 95, failing, 100).IsSuccess());
    EXPECT_EQ(UserUsage(TString("carol")), 5);
    EXPECT_EQ(groupUsage(TString("carol-team")), 5);
    const std::string rest(95, 'g');
    ASSERT_EQ(::write(pipeFds[1], rest.data(), rest.size()), 95);
    // The same request once more. It fits only if nothing of the failed attempt is still charged,
    // as a single byte too many would exceed 100.
    EXPECT_TRUE(m_events->OnUploadFileRange(carol, TString("/c.bin"), 5, 95, fromPipe, 100).IsSuccess());
    EXPECT_EQ(UserUsage(TString("carol")), 100);
    EXPECT_EQ(ReadFile(BasePath("c.bin")), "fffff" + rest);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST_F(PolicyFixture, DeleteCountsTheRealSizeOffEvenWithoutReadRight) {
    AddUser(TString("bob"), TString("pw"));
    AddGroup(TString("team"), {TString("bob")});
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    ASSERT_TRUE(Upload(s, TString("/f.bin"), std::string(1000, 'x')).IsSuccess());
    CPersistedUserGroup team;
    CPersistedUserGroup::Fetch(TString("team"), team);
    EXPECT_EQ(team.CurrentDiskUsage, 1000);
    EXPECT_EQ(UserUsage(TString("bob")), 1000);
    // Without the read right the size cannot be had the way a client would ask for it. The
    // deletion must still find the 1000 bytes, or the counters would stay too high for good.
    SetAcl(Base(), {}, {CAclEntry{CPersistedAcl::GetEveryoneName(), 2}});  // write only
    EXPECT_TRUE(m_events->OnDeleteFile(s, TString("/f.bin")).IsSuccess());
    EXPECT_FALSE(fs::exists(BasePath("f.bin")));
    EXPECT_EQ(UserUsage(TString("bob")), 0);
    // Fetched again, since the record read above is a copy from before the deletion.
    CPersistedUserGroup::Fetch(TString("team"), team);
    EXPECT_EQ(team.CurrentDiskUsage, 0);
}

TEST_F(PolicyFixture, RenamingAFolderMovesTheRecordsBeneathIt) {
    AddUser(TString("bob"), TString("pw"));
    WriteFile(BasePath("old/in/x.txt"), "x");
    SetAcl(TString(BasePath("old") + "/"), {CAclEntry{TString("bob"), 3}}, {});
    SetAcl(TString(BasePath("old/in/x.txt")), {CAclEntry{TString("bob"), 1}}, {});
    // "older" begins with the letters of "old" but is a different folder. A rename that compared
    // plain text would move its record too.
    SetAcl(TString(BasePath("older") + "/"), {CAclEntry{TString("bob"), 1}}, {});
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    // One call moves the folder on disk as well as the access records for the folder and for the
    // file below it. Records left at the old path would later apply to an unrelated folder of that
    // name.
    ASSERT_TRUE(m_events->OnRenameFile(s, TString("/old"), TString("/new")).IsSuccess());
    CPersistedAcl acl;
    EXPECT_TRUE(CPersistedAcl::Fetch(TString(BasePath("new") + "/"), acl));
    EXPECT_TRUE(CPersistedAcl::Fetch(TString(BasePath("new/in/x.txt")), acl));
    EXPECT_FALSE(CPersistedAcl::Fetch(TString(BasePath("old") + "/"), acl));
    EXPECT_FALSE(CPersistedAcl::Fetch(TString(BasePath("old/in/x.txt")), acl));
    // The record of the neighbour is still found under its own path, and the old paths of the
    // renamed folder have none left.
    EXPECT_TRUE(CPersistedAcl::Fetch(TString(BasePath("older") + "/"), acl));
    EXPECT_EQ(ReadFile(BasePath("new/in/x.txt")), "x");
}

// ---- transfer limits --------------------------------------------------------

TEST_F(PolicyFixture, ConcurrentTransferLimitOfNAllowsN) {
    AddUser(TString("bob"), TString("pw"), [](CPersistedUser& u) { u.Restriction.MaxDownloadCount = 2; });
    WriteFile(BasePath("f.txt"), "abc");
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    std::vector<Ftp::CAuthenticationInfo> transfers(3, s);
    // Copies of the session share its id and would be counted as one transfer. New ids make them
    // three.
    for (auto& t : transfers) t.RenewSessionId();
    std::string body;
    EXPECT_TRUE(Download(transfers[0], TString("/f.txt"), body).IsSuccess());
    EXPECT_TRUE(Download(transfers[1], TString("/f.txt"), body).IsSuccess());
    Ftp::ErrorCode third = Download(transfers[2], TString("/f.txt"), body);
    EXPECT_EQ(third.Message, TString("Concurrent transfer limit exceeded"));
    // Later blocks of a running transfer are not counted again.
    EXPECT_TRUE(Download(transfers[0], TString("/f.txt"), body).IsSuccess());
    // Ending a transfer session frees its place. The third one, refused a moment ago, now gets it
    // without a new logon.
    m_events->OnClientDisconnected(transfers[0]);
    EXPECT_TRUE(Download(transfers[2], TString("/f.txt"), body).IsSuccess());
    m_events->OnClientDisconnected(transfers[1]);
    m_events->OnClientDisconnected(transfers[2]);

    EditPoint([](CPersistedAccessPoint& p) { p.Restrictions.MaxUploadCount = 1; });
    // Again copies with ids of their own. The limit now belongs to the access point, and the
    // refusal says so in a different text from the user's limit.
    Ftp::CAuthenticationInfo up1 = s, up2 = s;
    up1.RenewSessionId();
    up2.RenewSessionId();
    EXPECT_TRUE(Upload(up1, TString("/u1"), "1").IsSuccess());
    EXPECT_EQ(Upload(up2, TString("/u2"), "2").Message,
              TString("Concurrent transfer limit for this access point exceeded"));
    m_events->OnClientDisconnected(up1);
    m_events->OnClientDisconnected(up2);
}

TEST_F(PolicyFixture, SpeedLimitsCutTransfersIntoSmallPieces) {
    AddUser(TString("bob"), TString("pw"), [](CPersistedUser& u) { u.Restriction.MaxDownloadSpeed = 20480; });
    AddUser(TString("free"), TString("pw"));
    WriteFile(BasePath("f.txt"), "abc");
    Ftp::CAuthenticationInfo& bob = LogOn(TString("bob"), TString("pw"));
    Ftp::CAuthenticationInfo& free = LogOn(TString("free"), TString("pw"));
    // Before a transfer's first block (an HTTP request asks then) and after it alike.
    Ftp::CAuthenticationInfo transfer = bob;
    transfer.RenewSessionId();
    // A piece is an eighth of what the limit allows in a second: 20480 / 8 is 2560. The transfer
    // has a new id and no block yet, so the answer has to come from bob's settings and not from an
    // entry in the tables.
    EXPECT_EQ(m_events->GetLimitedPiece(transfer, false), 2560u);
    std::string body;
    ASSERT_TRUE(Download(transfer, TString("/f.txt"), body).IsSuccess());
    EXPECT_EQ(m_events->GetLimitedPiece(transfer, false), 2560u);
    m_events->OnClientDisconnected(transfer);
    struct Case {
        const char* what;
        Ftp::CAuthenticationInfo* session;
        bool upload;
        // The limits of the two directions are separate. A piece of 0 means that the transfer need
        // not be cut.
        uint32_t piece;
    } unlimited[] = {{"no upload limit", &bob, true, 0}, {"no limit", &free, false, 0}, {"no limit", &free, true, 0}};
    for (const Case& c : unlimited) EXPECT_EQ(m_events->GetLimitedPiece(*c.session, c.upload), c.piece) << c.what;
    // The access point's limit holds for everyone; a tiny one still moves 512 bytes a piece.
    EditPoint([](CPersistedAccessPoint& p) { p.Restrictions.MaxUploadSpeed = 100; });
    // An eighth of 100 would be 12 bytes, so the lower bound of 512 applies. The limit sits on the
    // access point and therefore holds for a user who has none of his own.
    EXPECT_EQ(m_events->GetLimitedPiece(free, true), 512u);
    EXPECT_EQ(m_events->GetLimitedPiece(free, false), 0u);
    EditPoint([](CPersistedAccessPoint& p) { p.Restrictions.MaxUploadSpeed = 0xFFFFFFFFu; });
}

TEST_F(PolicyFixture, TransferSessionsOneAfterAnotherAreCountedAsThemselves) {
    // Each HTTP request is a transfer session of its own, started and ended
    // on one thread: every one is counted under its own id and user, however
    // the entries of the ended ones are made.
    AddUser(TString("bob"), TString("pw"), [](CPersistedUser& u) { u.Restriction.MaxDownloadCount = 1; });
    AddUser(TString("alice"), TString("pw"), [](CPersistedUser& u) { u.Restriction.MaxDownloadCount = 1; });
    WriteFile(BasePath("f.txt"), "abc");
    Ftp::CAuthenticationInfo bob = LogOn(TString("bob"), TString("pw"));
    Ftp::CAuthenticationInfo alice = LogOn(TString("alice"), TString("pw"));
    // Copies the logged-on session and gives the copy a new id, as one HTTP request does with its
    // logon.
    auto transferOf = [](const Ftp::CAuthenticationInfo& s) {
        Ftp::CAuthenticationInfo t = s;
        t.RenewSessionId();
        return t;
    };
    std::string body;
    Ftp::CAuthenticationInfo first = transferOf(bob);
    ASSERT_TRUE(Download(first, TString("/f.txt"), body).IsSuccess());
    // The transfer is ended before the next one starts, so its entry in the table can be used
    // again for a different user; the steps below would show it if the old name stuck to it.
    m_events->OnClientDisconnected(first);
    struct Step {
        const Ftp::CAuthenticationInfo& user;
        bool allowed;
    };
    // alice's running transfer counts for alice alone; bob's for bob.
    Ftp::CAuthenticationInfo running = transferOf(alice);
    ASSERT_TRUE(Download(running, TString("/f.txt"), body).IsSuccess());
    // bob has no transfer running, so his turn is allowed. alice's one place is taken by `running`
    // and hers is refused. bob's second turn shows that neither his earlier transfer nor the
    // refusal left anything behind.
    const Step steps[] = {{bob, true}, {alice, false}, {bob, true}};
    for (const Step& step : steps) {
        Ftp::CAuthenticationInfo t = transferOf(step.user);
        EXPECT_EQ(Download(t, TString("/f.txt"), body).IsSuccess(), step.allowed) << step.user.UserName;
        // A refused transfer is ended as well, just as a front end reports the end of each
        // session.
        m_events->OnClientDisconnected(t);
    }
    m_events->OnClientDisconnected(running);
    // With `running` over, alice has her place back, so the refused attempt was not counted for
    // her either.
    Ftp::CAuthenticationInfo after = transferOf(alice);
    EXPECT_TRUE(Download(after, TString("/f.txt"), body).IsSuccess());
    m_events->OnClientDisconnected(after);
}

namespace {
// The log's lines while it lives, in place of the logger's writer.
class CLogCapture {
public:
    // m_writer is declared first and so exists before this body runs. The old writer is fetched in
    // the initializer, before it is replaced, or there would be nothing to put back.
    CLogCapture() : m_previous(plib::CLogger::GetInstance()->GetWriter()) {
        plib::CLogger::GetInstance()->SetWriter(m_writer);
    }
    // Puts the former writer back even when a failed assertion leaves the test early.
    ~CLogCapture() { plib::CLogger::GetInstance()->SetWriter(m_previous); }
    // Not copyable: a copy would put the old writer back when it ends, while the first one is
    // still capturing.
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;
    // A reference, so that a test can clear the lines before the action it looks at.
    std::vector<TString>& Lines() { return m_writer->lines; }

private:
    struct CWriter : plib::ILogEntryWriter {
        std::vector<TString> lines;
        // Only the text is kept; the other parts of an entry play no role in these tests.
        void WriteEntry(const plib::CLogEntry& entry) override { lines.push_back(entry.text); }
    };
    // Shared with the logger, which holds the writer for as long as it is set.
    std::shared_ptr<CWriter> m_writer = std::make_shared<CWriter>();
    std::shared_ptr<plib::ILogEntryWriter> m_previous;
};
}  // namespace

TEST_F(PolicyFixture, DisconnectLineNamesTheUserEscaped) {
    CLogCapture capture;
    struct Case {
        // A string with its own length, because one case contains a NUL that a plain pointer could
        // not carry past.
        std::u16string name;
        const char16_t* line;
    };
    const Case cases[] = {
        {u"bob", u"User bob has disconnected from FTP server"},
        {u"a-rather-long-user-name@example.org", u"User a-rather-long-user-name@example.org has disconnected from FTP server"},
        {u"b\nob", u"User b\\nob has disconnected from FTP server"},
        {u"b\x7fob", u"User b\\x7fob has disconnected from FTP server"},
        {std::u16string(u"bo\0b", 4), u"User bo has disconnected from FTP server"},  // a name ends at a NUL
        {u"\u00e4nne", u"User \u00e4nne has disconnected from FTP server"},
    };
    for (const Case& c : cases) {
        // The session was never logged on or registered. The handler must cope with the end of a
        // session that is in no table and still write the line.
        Ftp::CAuthenticationInfo s;
        s.UserName = TString(c.name);
        s.ServerType = TString("FTP");
        capture.Lines().clear();
        m_events->OnClientDisconnected(s);
        // Other lines may be logged along with it, so the expected one is searched for and not
        // taken by position.
        EXPECT_NE(std::find(capture.Lines().begin(), capture.Lines().end(), TString(c.line)), capture.Lines().end())
            << TString(c.line);
    }
}

TEST_F(PolicyFixture, RepeatedTransferLinesNameTheirOwnUserPathAndFrontEnd) {
    // One thread logs the lines of many transfers in a row, most of them
    // alike: each still names its own user, file and front end.
    CLogCapture capture;
    // Neighbouring rows are equal or differ in one part only. A line that was remembered and
    // reused too eagerly would show up as the user or front end of the row before. "bob" and
    // "bobby" catch a comparison that stops at the shorter name.
    const struct {
        const char16_t* user;
        const char16_t* type;
        const char16_t* line;
    } ends[] = {
        {u"", u"", u"User  has disconnected from  server"},  // empty parts are a line too
        {u"bob", u"HTTP", u"User bob has disconnected from HTTP server"},
        {u"bob", u"HTTP", u"User bob has disconnected from HTTP server"},
        {u"bob", u"Plain FTP", u"User bob has disconnected from Plain FTP server"},
        {u"bobby", u"Plain FTP", u"User bobby has disconnected from Plain FTP server"},
        {u"b\nob", u"Plain FTP", u"User b\\nob has disconnected from Plain FTP server"},
        {u"bob", u"Plain FTP", u"User bob has disconnected from Plain FTP server"},
    };
    for (const auto& e : ends) {
        Ftp::CAuthenticationInfo s;
        s.UserName = TString(e.user);
        s.ServerType = TString(e.type);
        capture.Lines().clear();
        m_events->OnClientDisconnected(s);
        // Exactly one, so that neither a missing nor a doubled line passes.
        EXPECT_EQ(std::count(capture.Lines().begin(), capture.Lines().end(), TString(e.line)), 1) << TString(e.line);
    }
    AddUser(TString("bob"), TString("pw"));
    AddUser(TString("bobby"), TString("pw"));
    WriteFile(BasePath("a.txt"), "a");
    WriteFile(BasePath("ab.txt"), "ab");
    const struct {
        const char* user;
        const char* file;
    } starts[] = {{"bob", "a.txt"}, {"bob", "a.txt"}, {"bob", "ab.txt"}, {"bobby", "ab.txt"}, {"bob", "ab.txt"}};
    // The same idea for the start of a download: first a repeat, then another file, then another
    // user with that file, and back.
    for (const auto& d : starts) {
        Ftp::CAuthenticationInfo& s = LogOn(TString(d.user), TString("pw"));
        capture.Lines().clear();
        Ftp::ByteVector buf;
        EXPECT_TRUE(m_events->OnDownloadFile(s, TString("/") + TString(d.file), 0, 10, buf).IsSuccess());
        // The line names the real path on disk, not the path the client sent.
        const TString line = TString(d.user) + TString(" is starting download of ") + TString(BasePath(d.file));
        EXPECT_EQ(std::count(capture.Lines().begin(), capture.Lines().end(), line), 1) << line;
        // Each round logs on afresh, so its download is the first of its session and writes the
        // start line again.
        Disconnect(s);
    }
}

TEST_F(PolicyFixture, EffectiveSpeedLimitIsTheLowestThatApplies) {
    AddUser(TString("bob"), TString("pw"), [](CPersistedUser& u) { u.Restriction.MaxDownloadSpeed = 10000; });
    AddGroup(TString("slow"), {TString("bob")}, [](CPersistedUserGroup& g) { g.Restriction.MaxDownloadSpeed = 5000; });
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    // bob's own 10000 and his group's 5000 both apply, and the lower one counts. For uploads
    // nobody has set anything, which reads as all bits set.
    EXPECT_EQ(ConnectionCounts::GetSpeedLimit(s, false), 5000u);
    EXPECT_EQ(ConnectionCounts::GetSpeedLimit(s, true), 0xFFFFFFFFu);
    // With inheritance switched off the group no longer counts, and bob's own value remains.
    EditUser(TString("bob"), [](CPersistedUser& u) { u.InheritRestrictions = false; });
    EXPECT_EQ(ConnectionCounts::GetSpeedLimit(s, false), 10000u);
    Ftp::CAuthenticationInfo other = s;
    other.ServerName = TString("no such point");
    // For a session whose access point is not found no limit is given at all, not even bob's
    // 10000.
    EXPECT_EQ(ConnectionCounts::GetSpeedLimit(other, false), 0xFFFFFFFFu);
}

// ---- status events ----------------------------------------------------------

TEST_F(PolicyFixture, StatusEventsOfASession) {
    std::vector<WexaPolicy::CStatusEvent> events;
    // The sink refers to the local vector, so it has to be taken away before the test ends. This
    // is done right after the disconnect.
    WexaPolicy::SetStatusEventSink([&](const WexaPolicy::CStatusEvent& e) { events.push_back(e); });
    AddUser(TString("bob"), TString("pw"));
    WriteFile(BasePath("k.bin"), std::string(1000, 'k'));
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    Ftp::ByteVector buf;
    // Starts in the middle of a file of 1000 bytes: offset 500 is what makes the 50 percent
    // checked below.
    m_events->OnDownloadFile(s, TString("/k.bin"), 500, 10, buf);
    {
        // The download made while this scope lives adds no event of its own. Three come out in
        // all: one from logging on, one from the first download and one from the disconnect.
        WexaPolicy::CAdminTunnelScope tunnel;
        m_events->OnDownloadFile(s, TString("/k.bin"), 0, 10, buf);
    }
    Disconnect(s);
    WexaPolicy::SetStatusEventSink(nullptr);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].Type, TString("Browse Directory"));
    EXPECT_EQ(events[1].Type, TString("Download Start"));
    ASSERT_TRUE(events[1].PercentDone.has_value());
    EXPECT_DOUBLE_EQ(*events[1].PercentDone, 50.0);
    EXPECT_EQ(events[2].Type, TString("Connection Close"));
}

// ---- SITE commands ------------------------------------------------------------

class PolicySiteFixture : public PolicyFixture {
protected:
    void SetUp() override {
        // The base has to be set up first, as the account and the session below depend on it.
        PolicyFixture::SetUp();
        AddUser(TString("bob"), TString("pw"), [](CPersistedUser& u) {
            // Commands that the server or a group might offer stay out, so that the help text
            // lists exactly the six added here.
            u.InheritSiteCommands = false;
            auto add = [&](const char* name, const char* script, bool enabled = true) {
                CPersistedSiteCommand c{TString(name), TString(script)};
                c.Enabled = enabled;
                u.SiteCommand.insert(c);
            };
            // The placeholders stand bare, inside quotes and for the whole rest, which covers the
            // three ways a script can use arguments. "%s" belongs to printf and is not one of
            // them.
            add("echo", "printf '[%s]\\n' %1 \"%2\" %*");
            // A file placeholder is resolved through the session, so the script sees a real path
            // and the client's rights are checked before it runs.
            add("cat", "cat %readfile1");
            add("copy", "cp %readfile1 %writefile2");
            add("fail", "exit 3");
            add("sleepy", "sleep 30");
            add("off", "true", false);
        });
        // In milliseconds. It is far below the 30 s that "sleepy" takes, so that test ends soon,
        // and long enough for the short scripts.
        m_events->SetSiteCommandTimeout(1500);
        m_session = &LogOn(TString("bob"), TString("pw"));
    }

    // Runs a command line from the folder "/" and collects the lines it reports. Without a list
    // the output is thrown away and only the result counts.
    Ftp::ErrorCode Site(const char* line, std::vector<std::string>* out = nullptr) {
        return m_events->OnSiteCommand(*m_session, TString("/"), TString(line), [out](const TString& text) {
            if (out) out->push_back(text.ToNarrow());
            return true;
        });
    }

    Ftp::CAuthenticationInfo* m_session = nullptr;
};

TEST_F(PolicySiteFixture, ArgumentsNeverBecomeScriptText) {
    const std::string marker = (m_top / "injected").string();
    std::vector<std::string> out;
    // If the arguments became part of the script, the semicolon or the command substitution would
    // create the marker file. The words after "echo" are ";touch", the path, "$(touch" and the
    // path with a bracket.
    std::string line = "echo ;touch " + marker + " $(touch " + marker + ")";
    Ftp::ErrorCode r = Site(line.c_str(), &out);
    EXPECT_TRUE(r.IsSuccess()) << r.GetText(true);
    EXPECT_FALSE(fs::exists(marker));
    ASSERT_GE(out.size(), 2u);
    // The first line reported echoes the command as the client sent it; the output of the script
    // follows line by line.
    EXPECT_EQ(out[0], "Executing " + line + ":");
    EXPECT_EQ(out[1], "[;touch]");
    EXPECT_EQ(out[2], "[" + marker + "]");
    // "%*" hands the whole rest over as one parameter.
    EXPECT_EQ(out.back(), "[;touch " + marker + " $(touch " + marker + ")]");
}

TEST_F(PolicySiteFixture, SeparatorsInUsedArgumentsAreRefused) {
    // The check concerns the arguments a script uses. "echo" refers to them and the pipe is
    // refused before anything runs, while "fail" has no placeholder, so it runs and ends with its
    // usual code.
    EXPECT_EQ(Site("echo a|b").Message, TString("Neither && nor | are allowed to be present in the command arguments"));
    EXPECT_EQ(Site("fail a|b").Message, TString("Process exit code: 3"));  // unused there
}

TEST_F(PolicySiteFixture, OutcomesOfTheChild) {
    EXPECT_EQ(Site("fail").Code, -1);
    EXPECT_EQ(Site("fail").Message, TString("Process exit code: 3"));
    // A disabled command is answered exactly like an unknown one, so the client cannot learn that
    // it exists.
    EXPECT_EQ(Site("off").Message, TString("Command off not supported"));
    EXPECT_EQ(Site("nosuch").Message, TString("Command nosuch not supported"));
    // Missing stays missing: no client should retry it.
    EXPECT_EQ(Site("off").Code, Ftp::ErrorCode::Unsupported);
    EXPECT_EQ(Site("nosuch").Code, Ftp::ErrorCode::Unsupported);
    auto start = std::chrono::steady_clock::now();
    Ftp::ErrorCode r = Site("sleepy");
    EXPECT_EQ(r.Code, -1);
    // A child still running at the time limit is reported with this number instead of an exit code
    // of its own.
    EXPECT_EQ(r.Message, TString("Process exit code: 259"));
    // Well under the 30 s of the script, which proves that the handler did not wait for it to
    // finish. The margin leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(PolicySiteFixture, FilePlaceholdersGoThroughTheSessionsRights) {
    WriteFile(BasePath("in.txt"), "payload\n");
    std::vector<std::string> out;
    // A name without a slash is taken from the current folder that Site passes, which is "/".
    EXPECT_TRUE(Site("cat in.txt", &out).IsSuccess());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], "payload");
    EXPECT_TRUE(Site("copy /in.txt out.txt").IsSuccess());
    EXPECT_EQ(ReadFile(BasePath("out.txt")), "payload\n");
    // The second file is missing. Nothing is run, and the usage text is built from the
    // placeholders: one input and one output file.
    EXPECT_EQ(Site("copy in.txt").Message, TString("Usage: SITE copy <input file name> <output file name>"));
    // The climb stops at the session's root, where no such file exists. The script does run, and
    // the exit code is that of cat failing to open it.
    EXPECT_EQ(Site("cat ../../../../etc/hostname").Message, TString("Process exit code: 1"));  // <root>/etc/hostname
    // Everyone may now only read. The input file would pass, but the output file needs the write
    // right, and the refusal comes before cp could create it.
    SetAcl(Base(), {}, {CAclEntry{CPersistedAcl::GetEveryoneName(), 1}});
    EXPECT_EQ(Site("copy in.txt out2.txt").Message, TString("Access to /out2.txt denied."));
    EXPECT_FALSE(fs::exists(BasePath("out2.txt")));
}

TEST_F(PolicySiteFixture, HelpListsTheCommands) {
    std::vector<std::string> out;
    EXPECT_TRUE(Site("", &out).IsSuccess());
    // The names come sorted, not in the order they were added, and the disabled command is listed
    // with the others.
    std::vector<std::string> expected{"List of supported STAT commands:", "cat", "copy", "echo", "fail", "off", "sleepy"};
    EXPECT_EQ(out, expected);
}

TEST_F(PolicyFixture, RecalculationForOneGroupLeavesOthersAlone) {
    AddUser(TString("bob"), TString("pw"));
    AddUser(TString("carol"), TString("pw"));
    AddGroup(TString("team"), {TString("bob")});
    WriteFile(BasePath("bob/a.bin"), std::string(100, 'a'));
    WriteFile(BasePath("carol/b.bin"), std::string(50, 'b'));
    // The owner is recorded on the folder and holds for the files inside it that have no record of
    // their own, so a.bin counts for bob and b.bin for carol.
    SetAcl(TString(BasePath("bob") + "/"), {}, {}, true, CAclPrincipal(false, TString("bob")));
    SetAcl(TString(BasePath("carol") + "/"), {}, {}, true, CAclPrincipal(false, TString("carol")));
    // A wrong figure on purpose. carol really has 50 bytes, so 7 shows whether a recalculation
    // touched her.
    WexaPolicy::AddUserDiskUsage(TString("carol"), 7);
    plib::CEvent never;
    // Only the group is recalculated. Its 100 bytes come from bob's file, yet bob's own counter
    // stays at 0, since it was not asked for.
    m_events->RecalculateDiskUsage(CAclPrincipal(true, TString("team")), never);
    CPersistedUserGroup team;
    CPersistedUserGroup::Fetch(TString("team"), team);
    EXPECT_EQ(team.CurrentDiskUsage, 100);
    EXPECT_EQ(UserUsage(TString("carol")), 7);
    EXPECT_EQ(UserUsage(TString("bob")), 0);
    // An empty name stands for everyone. The figures found replace the old ones and are not added:
    // carol ends at 50, not 57.
    m_events->RecalculateDiskUsage(CAclPrincipal(false, TString()), never);
    EXPECT_EQ(UserUsage(TString("bob")), 100);
    EXPECT_EQ(UserUsage(TString("carol")), 50);
    // A stopped walk changes nothing.
    WexaPolicy::AddUserDiskUsage(TString("carol"), 1);
    plib::CEvent stop;
    // The event is set before the walk starts, so it ends without storing anything. carol keeps 50
    // plus the 1 just added; a finished walk would have put her back to 50.
    stop.SetState(true);
    m_events->RecalculateDiskUsage(CAclPrincipal(false, TString()), stop);
    EXPECT_EQ(UserUsage(TString("carol")), 51);
}

TEST_F(PolicyFixture, DiskUsageCountersReachNewSnapshotsAndLeaveOldOnesAsTheyWere) {
    AddUser(TString("bob"), TString("pw"));
    AddGroup(TString("team"), {TString("bob")});
    // A resolved user is a shared snapshot of the account and its groups. It is held here to check
    // that later changes produce a new one and leave this one alone.
    auto before = CResolvedUser::Resolve(TString("bob"));
    ASSERT_TRUE(before);
    // The generations tell when definitions change. What is remembered on their basis would be
    // thrown away with each upload if usage counters raised them.
    const uint64_t users = CPersistedUser::GetDefinitionGeneration();
    const uint64_t groups = CPersistedUserGroup::GetDefinitionGeneration();
    // Written in capitals on purpose: the counter has to reach the account "bob" whatever the
    // case.
    WexaPolicy::AddUserDiskUsage(TString("BOB"), 7);
    WexaPolicy::AddGroupDiskUsage(TString("team"), 5);
    auto after = CResolvedUser::Resolve(TString("bob"));
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->User.CurrentDiskUsage, 7);
    auto usageOf = [](const CResolvedUser& r, const char* group) {
        for (const auto& g : r.Groups)
            if (g.Name == TString(group)) return g.CurrentDiskUsage;
        // No counter in this test goes below zero, so -1 shows a group that is missing from the
        // snapshot.
        return int64_t{-1};
    };
    EXPECT_EQ(usageOf(*after, "team"), 5);
    EXPECT_EQ(before->User.CurrentDiskUsage, 0) << "a snapshot handed out stays as it was";
    EXPECT_EQ(usageOf(*before, "team"), 0);
    // Counters are no definitions: remembered passwords and the member index stay.
    EXPECT_EQ(CPersistedUser::GetDefinitionGeneration(), users);
    EXPECT_EQ(CPersistedUserGroup::GetDefinitionGeneration(), groups);
    EXPECT_EQ(UserUsage(TString("bob")), 7);
}

// ---- transfers block by block ---------------------------------------------------

TEST_F(PolicyFixture, LaterBlocksOfATransferKeepTheirChecksAndTheirFile) {
    std::vector<WexaPolicy::CStatusEvent> events;
    WexaPolicy::SetStatusEventSink([&](const WexaPolicy::CStatusEvent& e) { events.push_back(e); });
    AddUser(TString("bob"), TString("pw"));
    const std::string original(3000, 'a');
    WriteFile(BasePath("f.bin"), original);
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    Ftp::ByteVector buf;
    std::string got;
    // Two blocks of 1000 bytes start the transfer, and the third follows after the file has been
    // exchanged.
    for (int64_t offset : {0, 1000}) {
        ASSERT_TRUE(m_events->OnDownloadFile(s, TString("/f.bin"), offset, 1000, buf).IsSuccess());
        got.append(buf.begin(), buf.end());
    }
    // The file is replaced under the running transfer: it goes on with the
    // file it opened, never with a mix of both.
    fs::remove(BasePath("f.bin"));
    // The old file was removed first, so this creates another one under the same name. Writing
    // into the old one would have changed what the running transfer reads.
    WriteFile(BasePath("f.bin"), std::string(3000, 'b'));
    ASSERT_TRUE(m_events->OnDownloadFile(s, TString("/f.bin"), 2000, 1000, buf).IsSuccess());
    got.append(buf.begin(), buf.end());
    EXPECT_EQ(got, original);
    // Progress goes out a few times a second, not per block.
    size_t starts = std::count_if(events.begin(), events.end(),
                                  [](const WexaPolicy::CStatusEvent& e) { return e.Type == TString("Download Start"); });
    // Three blocks were sent and one start was reported, so later blocks do not announce the
    // download again.
    EXPECT_EQ(starts, 1u);
    WexaPolicy::SetStatusEventSink(nullptr);

    // Rights taken away in the middle of a transfer stop its next block.
    SetAcl(Base(), {}, {CAclEntry{CPersistedAcl::GetEveryoneName(), -3}});
    // The file is open already, but that does not replace the check of the rights: the block is
    // refused with the text a new request would get.
    Ftp::ErrorCode refused = m_events->OnDownloadFile(s, TString("/f.bin"), 1500, 1000, buf);
    EXPECT_FALSE(refused.IsSuccess());
    EXPECT_EQ(refused.GetText(true), TString("Access to /f.bin denied."));
    Ftp::CFileRange range;
    EXPECT_FALSE(m_events->OnDownloadFileRange(s, TString("/f.bin"), 1500, 1000, range).IsSuccess());
    // A refused range carries no descriptor, so the caller has nothing to read from or close.
    EXPECT_EQ(range.Fd, -1);
}

// A download's blocks are resolved without their owner; a later block
// resolved for its owner still gets the one its rights name.
TEST_F(PolicyFixture, ABlockAskedForItsOwnerAfterADownloadGetsIt) {
    AddUser(TString("bob"), TString("pw"));
    WriteFile(BasePath("f.bin"), std::string(3000, 'a'));
    // The owner is set on the root folder, and the file has no record of its own. The name
    // expected below is therefore inherited.
    SetAcl(Base(), {}, {CAclEntry{CPersistedAcl::GetEveryoneName(), 3}}, true, CAclPrincipal(false, TString("bob")));
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    Ftp::ByteVector buf;
    // This block is resolved without looking up an owner. The result may be remembered, and the
    // next call must not take the missing owner from there.
    ASSERT_TRUE(m_events->OnDownloadFile(s, TString("/f.bin"), 0, 1000, buf).IsSuccess());
    TString real;
    CAclPrincipal owner;
    ASSERT_TRUE(m_events->ResolveTransferPath(s, TString("/f.bin"), CWexaFtpEvents::kRightRead, 1000, real, owner)
                    .IsSuccess());
    EXPECT_EQ(owner.Name, TString("bob"));
    EXPECT_FALSE(owner.IsGroup);
}

TEST_F(PolicyFixture, DownloadRangesLendTheCheckedFile) {
    AddUser(TString("bob"), TString("pw"));
    WriteFile(BasePath("r.bin"), std::string(5000, 'r'));
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    EXPECT_TRUE(m_events->SupportsFileRanges());
    // The file has 5000 bytes. After 4096 of them a second request for 4096 gets the 904 that are
    // left, and one at 5000 is the end of the file. A count of 0 opens the file without lending
    // any bytes.
    struct Case {
        int64_t offset;
        uint32_t count;
        int32_t code;
        uint32_t length;
    } cases[] = {
        {0, 0, Ftp::ErrorCode::Complete, 0},  // opens
        {0, 4096, Ftp::ErrorCode::Complete, 4096},
        {4096, 4096, Ftp::ErrorCode::Complete, 904},
        {5000, 4096, Ftp::ErrorCode::EndOfFile, 0},
    };
    for (const Case& c : cases) {
        Ftp::CFileRange range;
        Ftp::ErrorCode r = m_events->OnDownloadFileRange(s, TString("/r.bin"), c.offset, c.count, range);
        EXPECT_EQ(r.Code, c.code) << c.offset;
        EXPECT_EQ(range.Length, c.length) << c.offset;
        if (c.code == Ftp::ErrorCode::Complete) {
            ASSERT_GE(range.Fd, 0);
            EXPECT_EQ(range.Offset, c.offset);
            char byte = 0;
            if (c.length) {
                // Reads one byte through the lent descriptor at the given offset, which shows that
                // it is open and readable. pread leaves the position of the descriptor alone, so
                // other readers are not disturbed.
                EXPECT_EQ(::pread(range.Fd, &byte, 1, range.Offset), 1);
            }
        }
    }
    Ftp::CFileRange range;
    EXPECT_FALSE(m_events->OnDownloadFileRange(s, TString("/../../etc/passwd"), 0, 4096, range).IsSuccess());
    EXPECT_FALSE(m_events->OnDownloadFileRange(s, TString("/missing.bin"), 0, 4096, range).IsSuccess());
    // After both refusals the same range object still has no descriptor.
    EXPECT_EQ(range.Fd, -1);
}

TEST_F(PolicyFixture, ALookupLendsItsCheckToTheDownloadRightAfterIt) {
    AddUser(TString("bob"), TString("pw"));
    WriteFile(BasePath("l.bin"), std::string(100, 'l'));
    WriteFile(BasePath("m.bin"), std::string(100, 'm'));
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    // Each download is a transfer session of its own, as HTTP makes them.
    auto download = [&](const TString& path) {
        Ftp::CAuthenticationInfo transfer = s;
        // The lookup was made under the session's id and the download has a new one, so what the
        // lookup found must be handed over by something other than the id.
        transfer.RenewSessionId();
        Ftp::CFileRange range;
        Ftp::ErrorCode r = m_events->OnDownloadFileRange(transfer, path, 0, 4096, range);
        // Ends the transfer after a refusal too, so no session stays in the tables between the
        // checks.
        m_events->OnClientDisconnected(transfer);
        return r;
    };
    WIN32_FIND_DATAW info;
    ASSERT_TRUE(m_events->GetFileInfo(s, TString("/l.bin"), info).IsSuccess());
    EXPECT_TRUE(download(TString("/l.bin")).IsSuccess());
    // Another path is checked on its own.
    ASSERT_TRUE(m_events->GetFileInfo(s, TString("/l.bin"), info).IsSuccess());
    // A check lent to "/l.bin" must not open the way for a different path asked for right after
    // it.
    EXPECT_FALSE(download(TString("/../../etc/passwd")).IsSuccess());
    EXPECT_TRUE(download(TString("/m.bin")).IsSuccess());
    // Rights taken away after the lookup stop the download.
    ASSERT_TRUE(m_events->GetFileInfo(s, TString("/l.bin"), info).IsSuccess());
    SetAcl(Base(), {}, {CAclEntry{CPersistedAcl::GetEveryoneName(), -3}});
    // The lookup succeeded when the rights were still there. What it lends must be tied to the
    // rights as they are now, or the file would still be sent.
    Ftp::ErrorCode refused = download(TString("/l.bin"));
    EXPECT_FALSE(refused.IsSuccess());
    EXPECT_EQ(refused.GetText(true), TString("Access to /l.bin denied."));
}

TEST_F(PolicyFixture, ALookupToReadHandsTheFileItCheckedToItsDownload) {
    AddUser(TString("bob"), TString("pw"));
    AddUser(TString("eve"), TString("pw"));
    WriteFile(BasePath("l.bin"), "checked");
    WriteFile(BasePath("m.bin"), "first");
    WriteFile((m_top / "secret.txt").string(), "outside secret");
    Ftp::CAuthenticationInfo& bob = LogOn(TString("bob"), TString("pw"));
    Ftp::CAuthenticationInfo& eve = LogOn(TString("eve"), TString("pw"));
    // Returns the bytes received; a refused download gives an empty string.
    auto download = [&](Ftp::CAuthenticationInfo& s, const TString& path) { return DownloadAsTransfer(s, path); };
    enum Swap { Kept, LinkedOut, Rewritten };
    struct Case {
        const char* looked;  // the lookup's path, by bob
        Swap swap;           // what becomes of it after the lookup
        bool eveDownloads;
        const char* path;
        // An empty text means that both the lookup and the download are refused.
        const char* body;
    } cases[] = {
        {"/l.bin", Kept, false, "/l.bin", "checked"},
        // The file checked is the one read, whatever its name names since.
        {"/l.bin", LinkedOut, false, "/l.bin", "checked"},
        {"/l.bin", Kept, false, "/l.bin", ""},  // the link now: refused
        // Another path, or another user's download, opens its own.
        {"/m.bin", Kept, false, "/n.bin", "other"},
        {"/m.bin", Rewritten, true, "/m.bin", "second"},
        // Rewritten again after bob's own lookup: he reads what it found.
        {"/m.bin", Rewritten, false, "/m.bin", "second"},
    };
    WriteFile(BasePath("n.bin"), "other");
    for (const Case& c : cases) {
        WIN32_FIND_DATAW info;
        const bool found = m_events->GetFileInfoToRead(bob, TString(c.looked), info).IsSuccess();
        // The lookup is expected to succeed exactly where a body is expected. In the third case
        // the name is already the link left by the second, so even the lookup fails.
        EXPECT_EQ(found, *c.body != 0) << c.looked;
        // The leading slash is skipped, because joining a path with an absolute one would discard
        // m_base.
        const fs::path name = m_base / (c.looked + 1);
        if (c.swap == LinkedOut) {
            fs::remove(name);
            fs::create_symlink(m_top / "secret.txt", name);
        } else if (c.swap == Rewritten) {
            // Switches between the two contents. In the fifth case "first" becomes "second", which
            // eve reads. In the last one bob's lookup finds "second", the file becomes "first",
            // and he still gets "second".
            const std::string now = ReadFile(name.string()) == "first" ? "second" : "first";
            WriteFile(name.string() + ".new", now);
            // Renaming puts a different file under the name and leaves the one bob's lookup opened
            // untouched. Writing in place would change that one too, and the cases could not tell
            // the two apart.
            fs::rename(name.string() + ".new", name);
        }
        EXPECT_EQ(download(c.eveDownloads ? eve : bob, TString(c.path)), c.body) << c.path;
    }
}

TEST_F(PolicyFixture, ADownloadAfterALookupByNameReadsNoLinkSwappedInBetween) {
    // An FTP SIZE looks the file up by name; the RETR after it still opens
    // only what its own check proved to stay under the root.
    AddUser(TString("bob"), TString("pw"));
    WriteFile(BasePath("s.bin"), "kept");
    WriteFile(BasePath("t.bin"), "checked");
    WriteFile((m_top / "secret.txt").string(), "outside secret");
    Ftp::CAuthenticationInfo& bob = LogOn(TString("bob"), TString("pw"));
    auto download = [&](const TString& path) { return DownloadAsTransfer(bob, path); };
    WIN32_FIND_DATAW info;
    // GetFileInfo, unlike GetFileInfoToRead, looks the file up by name and does not hand an opened
    // file on to the download.
    ASSERT_TRUE(m_events->GetFileInfo(bob, TString("/s.bin"), info).IsSuccess());
    EXPECT_EQ(download(TString("/s.bin")), "kept");
    ASSERT_TRUE(m_events->GetFileInfo(bob, TString("/t.bin"), info).IsSuccess());
    fs::remove(m_base / "t.bin");
    fs::create_symlink(m_top / "secret.txt", m_base / "t.bin");
    // The name now leads outside the root, so the download is refused. The case above, with a
    // lookup to read, still gets the old content after the same swap.
    EXPECT_EQ(download(TString("/t.bin")), "");
    // The refusal of one file leaves nothing behind that would disturb the next download.
    EXPECT_EQ(download(TString("/s.bin")), "kept");
}

TEST_F(PolicyFixture, UploadBlocksGoToTheFileTheirNameNamesNow) {
    AddUser(TString("bob"), TString("pw"));
    Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"));
    ASSERT_TRUE(Upload(s, TString("/u.bin"), "abc", 0).IsSuccess());
    // Continues at offset 3, where the first block ended. The transfer may keep its file open
    // between the two blocks.
    ASSERT_TRUE(Upload(s, TString("/u.bin"), "def", 3).IsSuccess());
    EXPECT_EQ(ReadFile(BasePath("u.bin")), "abcdef");
    // A rename through the handler: a later write to the old name makes a
    // new file and leaves the renamed one alone.
    ASSERT_TRUE(m_events->OnRenameFile(s, TString("/u.bin"), TString("/v.bin")).IsSuccess());
    // An open file kept from before the rename would receive this byte in v.bin. Instead a new
    // u.bin is made; the write at offset 6 leaves the six bytes before it as zeros.
    ASSERT_TRUE(Upload(s, TString("/u.bin"), "g", 6).IsSuccess());
    EXPECT_EQ(ReadFile(BasePath("v.bin")), "abcdef");
    EXPECT_EQ(ReadFile(BasePath("u.bin")), std::string(6, '\0') + "g");
    // A new upload at offset 0 replaces the file again.
    ASSERT_TRUE(Upload(s, TString("/u.bin"), "xy", 0).IsSuccess());
    EXPECT_EQ(ReadFile(BasePath("u.bin")), "xy");
}

TEST_F(PolicyFixture, ARememberedLogonEndsWithAChangedPassword) {
    AddUser(TString("bob"), TString("pw"));
    // Two logons, so that the second one can already be answered from what the first left behind.
    for (int i = 0; i < 2; ++i) Disconnect(LogOn(TString("bob"), TString("pw")));
    EditUser(TString("bob"), [](CPersistedUser& u) {
        u.Password = TString("new");
        // The new password is hashed before the record is saved, as logons are compared with the
        // hash.
        u.HashPassword();
    });
    Ftp::CAuthenticationInfo& old = NewSession(TString("bob"), TString("pw"));
    ASSERT_TRUE(m_events->GetWelcomeMessage(old).IsSuccess());
    // The old password was accepted twice before. It must fail as soon as the record has changed,
    // whatever is still remembered of those logons.
    Ftp::ErrorCode r = m_events->Login(old);
    EXPECT_FALSE(r.IsSuccess());
    EXPECT_EQ(r.GetText(true), TString("Unknown user name or bad password."));
    Disconnect(LogOn(TString("bob"), TString("new")));
}

TEST_F(PolicyFixture, APathCheckedAgainFollowsWhatChangedInBetween) {
    AddUser(TString("bob"), TString("pw"));
    AddUser(TString("eve"), TString("pw"));
    WriteFile(BasePath("d/f.txt"), "f");
    fs::path outside = m_top / "outside";
    WriteFile((outside / "f.txt").string(), "outside");
    AllowEverything(TString(outside.string() + "/"));
    Ftp::CAuthenticationInfo& bob = LogOn(TString("bob"), TString("pw"));
    Ftp::CAuthenticationInfo& eve = LogOn(TString("eve"), TString("pw"));
    const TString path("/d/f.txt");
    const TString real(BasePath("d/f.txt"));
    // Each step changes one thing, then the same path is resolved again.
    struct Step {
        // The steps build on one another: each starts from the state the previous one left, so
        // neither their order nor the repeats without a change can be altered freely. The repeats
        // show that a remembered answer stays right.
        const char* what;
        std::function<void()> change;
        Ftp::CAuthenticationInfo* session;
        TString expected;  // empty: refused
    } steps[] = {
        {"granted", [] {}, &bob, real},
        {"the same again", [] {}, &bob, real},
        {"denied to bob", [&] { SetAcl(Base(), {CAclEntry{TString("bob"), -3}}, {CAclEntry{CPersistedAcl::GetEveryoneName(), 3}}); },
         &bob, TString()},
        {"eve keeps her right", [] {}, &eve, real},
        {"bob again", [] {}, &bob, TString()},
        {"bob unrestricted", [] { CPersistedAcl::SetUnrestrictedAccount(TString("bob")); }, &bob, real},
        {"bob restricted", [] { CPersistedAcl::SetUnrestrictedAccount(TString()); }, &bob, TString()},
        {"granted again", [&] { AllowEverything(Base()); }, &bob, real},
        {"a virtual folder over the path",
         [&] {
             // The virtual folder covers "/d", so the same client path now means the file outside.
             // Removing it must bring the real folder back at once.
             CPersistedVirtualDirectory v;
             v.VirtualPath = TString("/d");
             v.RealPath = TString(outside.string());
             ASSERT_TRUE(CPersistedVirtualDirectory::Save(v, TString()));
         },
         &bob, TString((outside / "f.txt").string())},
        {"the virtual folder gone", [&] { ASSERT_TRUE(CPersistedVirtualDirectory::Remove(TString("/d"))); }, &bob, real},
        {"the file swapped for a link out",
         [&] {
             // The folder outside has been granted to everyone, so the refusal comes from the link
             // leading out and not from missing rights.
             fs::remove(BasePath("d/f.txt"));
             fs::create_symlink(outside / "f.txt", BasePath("d/f.txt"));
         },
         &bob, TString()},
        {"the file back", [&] {
             fs::remove(BasePath("d/f.txt"));
             WriteFile(BasePath("d/f.txt"), "f");
         },
         &bob, real},
    };
    for (const Step& s : steps) {
        s.change();
        // GetLocalPath needs only the right to read and gives an empty string when the path is
        // refused, which is why an empty value stands for a refusal in the table.
        EXPECT_EQ(m_events->GetLocalPath(*s.session, path), s.expected) << s.what;
    }
    // The write right is checked on its own.
    SetAcl(Base(), {}, {CAclEntry{CPersistedAcl::GetEveryoneName(), 1}});
    // The read right still resolves the path. The answer for reading must not be reused for the
    // deletion, which needs the right to write.
    EXPECT_EQ(m_events->GetLocalPath(bob, path), real);
    EXPECT_EQ(m_events->OnDeleteFile(bob, path).Code, 3);
    EXPECT_TRUE(fs::exists(BasePath("d/f.txt")));
}

TEST_F(PolicyFixture, ClosingFromAnEventEndsTheTransferItCameFrom) {
    std::vector<WexaPolicy::CStatusEvent> events;
    WexaPolicy::SetStatusEventSink([&](const WexaPolicy::CStatusEvent& e) { events.push_back(e); });
    // With a single place per user it can be seen whether closing really frees the transfer's
    // place.
    AddUser(TString("bob"), TString("pw"), [](CPersistedUser& u) { u.Restriction.MaxDownloadCount = 1; });
    WriteFile(BasePath("f.txt"), "abc");
    for (bool closable : {false, true}) {
        Ftp::CAuthenticationInfo& s = LogOn(TString("bob"), TString("pw"), TString("127.0.0.7"));
        bool closed = false;
        if (closable) {
            // Set before the copies are made below, so that the transfer sessions share the closer
            // of their connection.
            s.Closer = std::make_shared<Ftp::CConnectionCloser>();
            s.Closer->Attach([&] { closed = true; });
        }
        Ftp::CAuthenticationInfo transfer = s, other = s;
        transfer.RenewSessionId();
        other.RenewSessionId();
        std::string body;
        events.clear();
        ASSERT_TRUE(Download(transfer, TString("/f.txt"), body).IsSuccess());
        // The place is taken, so `other` is refused. It gets in later only if the close has
        // worked.
        ASSERT_EQ(Download(other, TString("/f.txt"), body).Message, TString("Concurrent transfer limit exceeded"));
        auto start = std::find_if(events.begin(), events.end(),
                                  [](const WexaPolicy::CStatusEvent& e) { return e.Type == TString("Download Start"); });
        ASSERT_NE(start, events.end());
        ASSERT_TRUE(start->Operation);
        // Copied out of the event, because the list is cleared before the call and the original
        // would be destroyed with it.
        const std::function<void()> close = start->Operation;
        events.clear();
        close();
        if (closable) {
            // The front end ends the connection and reports it itself.
            EXPECT_TRUE(closed);
            EXPECT_TRUE(events.empty());
            // The closer only ends the connection. The place is released by this report of the
            // disconnect, which in a running server comes from the front end.
            m_events->OnClientDisconnected(transfer);
        } else {
            // Without a closer the operation ends the session itself and reports it once, with the
            // data of the transfer the event came from. The session is over, so the event offers
            // nothing more to close.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].Type, TString("Connection Close"));
            EXPECT_EQ(events[0].ConnectionId, transfer.SessionId);
            EXPECT_EQ(events[0].UserName, TString("bob"));
            EXPECT_EQ(events[0].ServerType, TString("Plain FTP"));
            EXPECT_EQ(events[0].ClientAddr, TString("127.0.0.7"));
            EXPECT_FALSE(events[0].Operation);
        }
        // Either way the transfer's slot is free again.
        EXPECT_TRUE(Download(other, TString("/f.txt"), body).IsSuccess()) << closable;
        m_events->OnClientDisconnected(other);
        // The callback refers to the local variable `closed`, which ends with this round, so it is
        // detached first.
        if (closable) s.Closer->Detach();
        Disconnect(s);
    }
    WexaPolicy::SetStatusEventSink(nullptr);
}

TEST(PolicyConnectionCounts, RemovingASessionTakesItOutOfEveryTableAndOnlyLimitsHoldBack) {
    // However a session went into the tables (a shard or the whole table
    // locked, with or without a limit, a limit dropped on its next start),
    // its removal takes it out of all of them, and only a session with a
    // limit in a direction is ever held back in it.
    using namespace ConnectionCounts;
    constexpr uint32_t kNone = CSpeedLimiter::kUnlimited;
    struct Start {
        CSessionTable* table;
        // Locks the whole table when true, and only the shard of the id when false.
        bool whole;
        uint32_t down, up;
    };
    struct Case {
        const char* name;
        std::vector<Start> starts;
        // In the last case the limits of the first start are gone after the second one, so nothing
        // is held back.
        bool upload, held;  // a direction, and whether it is held back
    };
    CSessionTable* conn = &GetConnectionTable();
    CSessionTable* down = &GetDownloadTable();
    CSessionTable* up = &GetUploadTable();
    const Case cases[] = {
        {"logon only, no limit", {{conn, false, kNone, kNone}}, false, false},
        {"download by shard, no limit", {{down, false, kNone, kNone}}, false, false},
        {"download counted, down limit", {{down, true, 1000, kNone}}, false, true},
        {"upload by shard, up limit", {{up, false, kNone, 1000}}, true, true},
        {"download, up limit only", {{down, false, kNone, 1000}}, false, false},
        {"logon, download and upload", {{conn, false, kNone, kNone}, {down, true, 1000, kNone}, {up, true, 1000, 1000}},
         true, true},
        {"limit dropped on the next start", {{down, false, 1000, 1000}, {up, false, kNone, kNone}}, false, false},
    };
    // Each case gets an id of its own, so that a leftover of one cannot influence the next. Odd
    // ids also get a neighbour.
    uint64_t id = 7770001;
    for (const Case& c : cases) {
        // A neighbour in every shard-mate table keeps the shards non-empty
        // for half the cases.
        Ftp::CAuthenticationInfo neighbour;
        // The same lane a whole turn of the lanes later: another id, the same shard.
        neighbour.SessionId = id + CSessionTable::kShards * Ftp::CAuthenticationInfo::kIdRun;
        const bool withNeighbour = (id & 1) != 0;
        if (withNeighbour)
            for (CSessionTable* t : {conn, down, up}) {
                // The neighbour has limits in both directions and sits in the same shard. It must
                // neither pass them on to the session under test nor be removed together with it.
                CSessionTable::CShardGuard lock(*t, neighbour.SessionId);
                RegisterSession(lock, MakeEntry(neighbour), 1000, 1000);
            }
        Ftp::CAuthenticationInfo session;
        session.SessionId = id;
        for (const Start& s : c.starts) {
            if (s.whole) {
                CSessionTable::CGuard lock(*s.table);
                RegisterSession(lock, MakeEntry(session), s.down, s.up);
            } else {
                CSessionTable::CShardGuard lock(*s.table, id);
                RegisterSession(lock, MakeEntry(session), s.down, s.up);
            }
            EXPECT_TRUE(s.table->MayHold(id)) << c.name;
        }
        // One tick serves both blocks, so no time passes between them. The first goes through an
        // empty limiter; the second then finds 1048576 bytes in the minimum of 1 ms, far above
        // 1000 B/s, and is held back if there is a limit in its direction.
        const uint32_t now = WexaPolicy::TickNow();
        EXPECT_TRUE(RecordTransferBlock(id, 1 << 20, c.upload, now)) << c.name;
        EXPECT_EQ(RecordTransferBlock(id, 1 << 20, c.upload, now), !c.held) << c.name;
        RemoveSession(session);
        for (CSessionTable* t : {conn, down, up}) {
            CSessionTable::CGuard lock(*t);
            // Checked in the three tables, including those the session was never put into.
            EXPECT_EQ(lock.count(id), 0u) << c.name;
            EXPECT_EQ(lock.count(neighbour.SessionId), withNeighbour ? 1u : 0u) << c.name;
        }
        // With the session gone there is no limiter left, so blocks under its id pass even in a
        // direction that was held back before.
        for (bool upload : {false, true})
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(RecordTransferBlock(id, 1 << 20, upload, now)) << c.name;
        if (withNeighbour) RemoveSession(neighbour);
        // MayHold may also answer yes because of a neighbour in the same shard, so the neighbour
        // has to be removed before a clear no can be expected.
        for (CSessionTable* t : {conn, down, up}) EXPECT_FALSE(t->MayHold(id)) << c.name;
        ++id;
    }
}

TEST(PolicyConnectionCounts, ATableEntryKeepsWhatTheCountsReadAndNoSecret) {
    // The tables hold every session of the server: an entry has the user,
    // address and access point the limits count by, and neither the
    // password nor the folders of the session, nor its closer. A spare
    // entry filled again keeps nothing of the session before it.
    using namespace ConnectionCounts;
    Ftp::CAuthenticationInfo first;
    first.LoggedIn = true;
    first.SessionId = 8880001;
    first.UserName = TString("carol");
    first.Password = TString("carol-secret");
    first.ServerType = TString("HTTP");
    first.ServerName = TString("HTTP:8080");
    first.HomeDirectory = TString("/srv/carol/");
    first.InitialDirectory = TString("/in/");
    first.ClientAddress = plib::CInetAddress(TString("127.0.0.3"), 5000);
    first.Closer = std::make_shared<Ftp::CConnectionCloser>();
    // A copy that shares the closer and the folders, so only the fields changed below tell the two
    // sessions apart in the table.
    Ftp::CAuthenticationInfo second = first;
    second.SessionId = 8880002;
    second.UserName = TString("dave");
    second.Password = TString("dave-secret");
    second.ClientAddress = plib::CInetAddress(TString("127.0.0.4"), 5001);
    for (const Ftp::CAuthenticationInfo* s : {&first, &second}) {
        {
            // The block around this guard releases the shard before the whole table is locked for
            // reading below.
            CSessionTable::CShardGuard lock(GetDownloadTable(), s->SessionId);
            RegisterSession(lock, MakeEntry(*s), CSpeedLimiter::kUnlimited, CSpeedLimiter::kUnlimited);
        }
        {
            CSessionTable::CGuard table(GetDownloadTable());
            size_t seen = 0;
            table.ForEach([&](uint64_t id, const Ftp::CAuthenticationInfo& e) {
                // The table belongs to the whole process and may hold other sessions, so only the
                // entry under this id is judged.
                if (id != s->SessionId) return;
                ++seen;
                EXPECT_EQ(e.SessionId, s->SessionId);
                EXPECT_EQ(e.UserName, s->UserName);
                EXPECT_EQ(e.ServerName, s->ServerName);
                EXPECT_EQ(e.ClientAddress.GetHost(), s->ClientAddress.GetHost());
                EXPECT_TRUE(e.Password.IsEmpty());
                EXPECT_TRUE(e.HomeDirectory.IsEmpty());
                EXPECT_TRUE(e.InitialDirectory.IsEmpty());
                EXPECT_FALSE(e.Closer);
            });
            EXPECT_EQ(seen, 1u);
            // The counts take the guard as an argument, which keeps the table locked while they
            // run. For dave they show that the entry used before him no longer counts under
            // carol's name.
            EXPECT_EQ(CountUser(table, s->UserName), 1u);
            EXPECT_EQ(CountUserPerAddress(table, s->UserName, s->ClientAddress.GetHost()), 1u);
            EXPECT_EQ(CountAccessPoint(table, s->ServerName), 1u);
        }
        // Its end leaves the entry as the thread's spare, for the next.
        RemoveSession(*s);
    }
}

TEST(PolicyStatusSink, EachEventGoesToTheSinkSetWhenItIsPosted) {
    // A thread keeps the sink it read: a sink set or taken away after that
    // gets the thread's next event, also one posted by a sink that set it.
    CWexaFtpEvents handler(false);
    Ftp::CAuthenticationInfo s;
    s.LoggedIn = true;
    s.SessionId = 8890001;
    s.UserName = TString("erin");
    s.ServerType = TString("HTTP");
    std::vector<std::string> got;
    // The list is captured by reference and the name by value, so a sink stays usable after this
    // helper has returned.
    auto sinkNamed = [&](const char* name) {
        return [&got, name](WexaPolicy::CStatusEvent&& e) { got.push_back(name + (":" + e.String.ToNarrow())); };
    };
    auto post = [&](const char* path) { handler.PostStatusEvent(GetDownloadStartEventName(), s, TString(path), 0, 0); };
    // No sink is set yet. The event is dropped and does not appear in the expected list.
    post("/none");
    WexaPolicy::SetStatusEventSink(sinkNamed("A"));
    post("/1");
    WexaPolicy::SetStatusEventSink(sinkNamed("B"));
    post("/2");
    // On another thread that read B before C was set.
    std::promise<void> readB, setC;
    std::thread other([&] {
        post("/3");
        readB.set_value();
        setC.get_future().wait();
        post("/4");
    });
    readB.get_future().wait();
    WexaPolicy::SetStatusEventSink(sinkNamed("C"));
    setC.set_value();
    other.join();
    // A sink that sets another and posts again: the inner event goes to the
    // new one, and so does the thread's next.
    bool inner = false;
    // This sink is replaced while it is still running and goes on to use its own captures
    // afterwards. The poster therefore has to keep it alive until the call returns.
    WexaPolicy::SetStatusEventSink([&](WexaPolicy::CStatusEvent&& e) {
        got.push_back("D:" + e.String.ToNarrow());
        // Would end the recursion if the inner event came back to this sink. Then "D:/6" would be
        // in the list and the comparison would fail.
        if (inner) return;
        inner = true;
        WexaPolicy::SetStatusEventSink(sinkNamed("E"));
        post("/6");
    });
    post("/5");
    post("/7");
    WexaPolicy::SetStatusEventSink(nullptr);
    // A thread must not go on using the sink it read last: after the removal this event reaches
    // nobody.
    post("/8");
    EXPECT_EQ(got, (std::vector<std::string>{"A:/1", "B:/2", "B:/3", "C:/4", "D:/5", "E:/6", "E:/7"}));
}
