// Status events, their XML and framing, and the monitoring domain driven
// over socket pairs.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin_backend/StatusEvents.h"
#include "admin_backend/StatusMonitoring.h"
#include "platform/core/Logger.h"
#include "platform/sys/Xml.h"
#include "server/policy/PolicyHelpers.h"
#include "server/policy/WexaFtpEvents.h"

using plib::TString;

namespace {

// Tests status events by themselves first (their XML, reading them back, comparing them, cutting a
// byte stream into messages) and then a monitoring domain made afresh for each test. In the domain
// tests one end of a socket pair goes to the domain as a monitor and the test reads the other.
// Events enter through OnStatusMessage, plib::Log or CWexaFtpEvents and leave as framed XML, which
// ReadEvent splits, decodes and filters by type. While it lives the domain also has its own writer
// in the process-wide logger, so lines logged by other code can appear among the expected ones,
// and several tests search for a line instead of counting on its place.
std::vector<TString> ChildNames(const TString& xml) {
    plib::CXmlDocument document;
    // An ASSERT cannot be used in a function that returns a value, so a parse failure is recorded
    // here and the caller's comparison still runs.
    EXPECT_TRUE(document.LoadXml(xml));
    std::vector<TString> names;
    // Names come in document order, so comparing the vector checks the order of the fields as well
    // as their presence.
    for (const auto& child : document.GetRoot().GetChildren()) names.push_back(child.GetName());
    return names;
}

// A missing child gives a marker text instead of an empty one, so a field that was left out can be
// told from a field that is there but empty.
TString ChildText(const TString& xml, const char16_t* name) {
    plib::CXmlDocument document;
    document.LoadXml(xml);
    plib::CXmlNode node = document.GetRoot().GetChildByName(name);
    return node.IsValid() ? node.GetText() : TString(u"<missing>");
}

}  // namespace

TEST(StatusMonitoringEvents, XmlHoldsOnlyFieldsThatAreSet) {
    CStatusMessage log(CStatusMessage::GetLogEntryType());
    log.String = u"a line";
    // The connection id, user name and progress were not set and are left out. Both time stamps
    // appear though the test sets neither, because a message is stamped without the caller's help.
    EXPECT_EQ(ChildNames(log.ToXml()),
              (std::vector<TString>{u"Type", u"String", u"TimestampLow", u"TimestampHigh"}));

    CStatusMessage download(CStatusMessage::GetDownloadStartType());
    download.ConnectionId = 7;
    download.UserName = u"alice";
    download.ServerType = u"Plain FTP";
    download.ClientAddr = u"127.0.0.1";
    download.String = u"/f";
    // 250 of 1000 gives 25.0, which the XML below carries with six decimals as 25.000000.
    download.PercentDone = ComputePercentDone(250, 1000);
    TString xml = download.ToXml();
    // The order is fixed by the writer and not by the assignments above: ClientAddr is set before
    // String and PercentDone, yet it comes last.
    EXPECT_EQ(ChildNames(xml), (std::vector<TString>{u"Type", u"ConnectionId", u"UserName", u"ServerType", u"String",
                                                     u"TimestampLow", u"TimestampHigh", u"PercentDone",
                                                     u"ClientAddr"}));
    EXPECT_EQ(ChildText(xml, u"PercentDone"), TString(u"25.000000"));
    EXPECT_EQ(ChildText(xml, u"Type"), TString(u"Download Start"));
    EXPECT_EQ(ChildNames(xml)[0], TString(u"Type"));

    // Unknown or empty totals give no progress.
    EXPECT_EQ(ComputePercentDone(5, UINT64_MAX), 0.0);
    // A total of zero has to be caught before the division, as an empty file would otherwise give
    // no usable number.
    EXPECT_EQ(ComputePercentDone(5, 0), 0.0);
    CStatusMessage upload(CStatusMessage::GetUploadStartType());
    // An unknown total yields 0.0, and 0.0 counts as not set, so the element is absent instead of
    // showing a progress of zero.
    upload.PercentDone = ComputePercentDone(10, UINT64_MAX);
    EXPECT_EQ(ChildText(upload.ToXml(), u"PercentDone"), TString(u"<missing>"));
}

TEST(StatusMonitoringEvents, ReadingTakesAnyRootAndDefaultsMissingFields) {
    // The id and type are compared when ok is true. The largest 64-bit id, 18446744073709551615,
    // must survive whole, while -3 has to become 0 and not wrap round to a huge id.
    struct Case {
        const char16_t* text;
        bool ok;
        uint64_t id;
        const char16_t* type;
    } cases[] = {
        {u"<X><Type>Connection Close</Type></X>", true, 0, u"Connection Close"},
        {u"<Root><Type>Connection Close</Type><ConnectionId>18446744073709551615</ConnectionId></Root>", true,
         UINT64_MAX, u"Connection Close"},
        {u"<Root><ConnectionId>-3</ConnectionId></Root>", true, 0, u""},
        {u"no xml", false, 0, u""},
        {u"<Root><Type>x</Root>", false, 0, u""},
    };
    for (const auto& c : cases) {
        CStatusMessage m;
        EXPECT_EQ(CStatusMessage::FromXml(c.text, m), c.ok) << TString(c.text).ToNarrow();
        // For text that is refused just the return value is checked; what the message then holds
        // is left open.
        if (!c.ok) continue;
        EXPECT_EQ(m.ConnectionId, c.id);
        EXPECT_EQ(m.Type, TString(c.type));
    }
    CStatusMessage original(CStatusMessage::GetBrowseDirectoryType());
    original.ConnectionId = 42;
    // A non-ASCII letter and three markup characters: the name comes back equal only if writing
    // escapes them and reading undoes it.
    original.UserName = u"b\u00f6b <&>";
    // 12.5 is exact both in binary and in decimal text, so the comparison after the round trip
    // needs no tolerance.
    original.PercentDone = 12.5;
    CStatusMessage back;
    ASSERT_TRUE(CStatusMessage::FromXml(original.ToXml(), back));
    EXPECT_EQ(back.UserName, original.UserName);
    EXPECT_EQ(back.ConnectionId, 42u);
    EXPECT_EQ(back.PercentDone, 12.5);
    // The message read into was given a time of its own when it was made; the time in the XML has
    // to replace it.
    EXPECT_EQ(back.TimestampLow, original.TimestampLow);
    EXPECT_EQ(back.TimestampHigh, original.TimestampHigh);
}

TEST(StatusMonitoringEvents, UnchangedTestAndFraming) {
    CStatusMessage a, b;
    a.String = b.String = u"/dir";
    // Progress that moves by less than a whole percent, 10.0 to 10.9, counts as unchanged, while
    // 10.0 to 11.0 counts as a change. This spares monitors a message for each small step of a
    // transfer.
    a.PercentDone = 10.0;
    b.PercentDone = 10.9;
    EXPECT_TRUE(b.IsUnchangedFrom(a));
    b.PercentDone = 11.0;
    EXPECT_FALSE(b.IsUnchangedFrom(a));
    // The progress goes back to its old value so that the text is the one difference left.
    b.PercentDone = 10.0;
    b.String = u"/other";
    EXPECT_FALSE(b.IsUnchangedFrom(a));

    // U+0100 then U+4200: a zero pair at an odd offset ends nothing.
    std::vector<uint8_t> bytes = EncodeStatusText(TString(u"\u0100\u4200"));
    // Each 16-bit unit is written low byte first, so both characters begin with a zero byte. Those
    // single zeros must not end the message; the zero unit at offset 4 does.
    ASSERT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x42, 0x00, 0x00}));
    plib::CBytesDataSplitter splitter;
    std::vector<uint8_t> message;
    // Three bytes stop in the middle of the second character. The splitter has to keep them and
    // wait, since a socket read can end at any byte.
    splitter.AppendData(bytes.data(), 3);
    EXPECT_FALSE(splitter.ExtractMessage(message));
    splitter.AppendData(bytes.data() + 3, bytes.size() - 3);
    auto second = EncodeStatusText(u"ok");
    // The second message is added before the first is taken out, so extracting one must leave the
    // bytes behind it untouched.
    splitter.AppendData(second);
    ASSERT_TRUE(splitter.ExtractMessage(message));
    // Six bytes are two characters and the closing zero unit: the terminator stays in the
    // extracted message, and decoding drops it.
    EXPECT_EQ(message.size(), 6u);
    EXPECT_EQ(DecodeStatusText(message), TString(u"\u0100\u4200"));
    ASSERT_TRUE(splitter.ExtractMessage(message));
    EXPECT_EQ(DecodeStatusText(message), TString(u"ok"));
    EXPECT_FALSE(splitter.ExtractMessage(message));
}

// ---- the domain over socket pairs ---------------------------------------------------

class StatusMonitoringDomain : public ::testing::Test {
protected:
    // Held by pointer so that a test can destroy the domain early and look at what is left behind.
    void SetUp() override { m_domain = std::make_unique<CStatusMonitoringResourceDomain>(); }
    void TearDown() override {
        // The domain goes while the far ends are still open, so its shutdown is not mixed with
        // monitors vanishing. After a test that has already reset it this does nothing.
        m_domain.reset();
        // Just the test's own ends are closed here; the other ends were handed to CIpSocket
        // objects.
        for (int fd : m_peers) ::close(fd);
    }

    // A monitor whose far end the test reads; answers that end.
    int Attach() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto socket = std::make_shared<plib::CIpSocket>(fds[0]);
        m_peers.push_back(fds[1]);
        std::shared_ptr<plib::CIpSocket> connection = socket;
        // The domain takes the connection over by emptying the caller's pointer, which the next
        // line checks. The local named socket still refers to it until this method returns.
        m_domain->GetForConnection(connection, TString());
        EXPECT_FALSE(connection);
        return fds[1];
    }

    // Next event of a type (others skipped); false when none came in time.
    bool ReadEvent(int fd, const TString& type, CStatusMessage& out) {
        // The splitter is kept per descriptor between calls: one read can bring several events,
        // and those after the wanted one wait here for the next call.
        plib::CBytesDataSplitter& splitter = m_splitters[fd];
        // Each round waits at most 50 ms, so a silent monitor is given up after about 200 * 50 ms
        // = 10 seconds.
        for (int round = 0; round < 200; ++round) {
            std::vector<uint8_t> message;
            // Buffered messages are looked at before polling, otherwise the call could wait for
            // bytes that have already come. Messages of other types are dropped for good, so tests
            // must ask for types in the order they expect them.
            while (splitter.ExtractMessage(message)) {
                CStatusMessage m;
                if (CStatusMessage::FromXml(DecodeStatusText(message), m) && m.Type == type) {
                    out = m;
                    return true;
                }
            }
            pollfd p{fd, POLLIN, 0};
            // A timeout or an interrupted poll just uses up a round.
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t buffer[65536];
            ssize_t n = ::read(fd, buffer, sizeof(buffer));
            // Zero means that the domain's end is closed. Callers see the same false as for a
            // timeout.
            if (n <= 0) return false;
            splitter.AppendData(buffer, static_cast<size_t>(n));
        }
        return false;
    }

    // The id picks the connection's entry in the domain. A second event with the same id updates
    // that entry instead of opening another.
    static CStatusMessage Browse(uint64_t id, const TString& path) {
        CStatusMessage m(CStatusMessage::GetBrowseDirectoryType());
        m.ConnectionId = id;
        m.UserName = u"alice";
        m.String = path;
        return m;
    }

    std::unique_ptr<CStatusMonitoringResourceDomain> m_domain;
    std::vector<int> m_peers;
    std::map<int, plib::CBytesDataSplitter> m_splitters;
};

TEST_F(StatusMonitoringDomain, ReplaysOpenConnectionsThenHistoryThenLive) {
    // Posted with the higher id first, so the ascending order checked after attaching cannot come
    // from the order of posting.
    m_domain->OnStatusMessage(Browse(2, u"/b"));
    m_domain->OnStatusMessage(Browse(1, u"/a"));
    for (int i = 0; i < 150; ++i) plib::Log(plib::kLogWarning, TString(u"line ") + TString::FromInt(i));
    plib::Log(plib::kLogDebug, u"debug lines are no events");
    auto history = m_domain->GetLogHistory();
    ASSERT_EQ(history.size(), CStatusMonitoringResourceDomain::kMaxHistory);
    EXPECT_NE(history.back().String.Find(u"line 149"), -1);
    EXPECT_EQ(history.front().String.Find(u"line 49 "), -1);

    int fd = Attach();
    CStatusMessage m;
    ASSERT_TRUE(ReadEvent(fd, CStatusMessage::GetBrowseDirectoryType(), m));
    EXPECT_EQ(m.ConnectionId, 1u);  // in ConnectionId order
    ASSERT_TRUE(ReadEvent(fd, CStatusMessage::GetBrowseDirectoryType(), m));
    EXPECT_EQ(m.ConnectionId, 2u);
    ASSERT_TRUE(ReadEvent(fd, CStatusMessage::GetLogEntryType(), m));
    EXPECT_NE(m.String.Find(u"line 50"), -1);

    // The same directory again is not sent; another one is.
    m_domain->OnStatusMessage(Browse(1, u"/a"));
    m_domain->OnStatusMessage(Browse(1, u"/c"));
    ASSERT_TRUE(ReadEvent(fd, CStatusMessage::GetBrowseDirectoryType(), m));
    // Had the repeated /a been sent, it would have been read first in place of /c.
    EXPECT_EQ(m.String, TString(u"/c"));

    CStatusMessage close(CStatusMessage::GetConnectionCloseType());
    close.ConnectionId = 2;
    m_domain->OnStatusMessage(close);
    // Connection 2 is gone and connection 1 remains. The count is right as soon as OnStatusMessage
    // returns, without waiting for any monitor.
    EXPECT_EQ(m_domain->GetOpenConnectionCount(), 1u);
}

// Lines logged on different processors, and by a thread that moves from one
// to another, come back as the last ones of all, in the order logged.
TEST_F(StatusMonitoringDomain, HistoryKeepsTheLastLinesOfAllProcessorsInOrder) {
    // Pinning works just for processors this process is allowed to use, and a container or a task
    // set may grant fewer than the machine has.
    cpu_set_t usable;
    CPU_ZERO(&usable);
    ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 3; ++c)
        if (CPU_ISSET(c, &usable)) cpus.push_back(c);
    // The callers ignore the result: if pinning fails, the lines are spread over fewer processors
    // but their order is still checked.
    auto pin = [](int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    };
    constexpr int kLines = 250;
    // The lock guards next and is held while logging, so the number in each line is also its place
    // in the logging order.
    std::mutex lock;
    std::condition_variable turn;
    int next = 0;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < cpus.size(); ++t) {
        // The index is copied because the loop changes it while threads start. The rest is taken
        // by reference, which holds because the threads are joined before those variables end.
        threads.emplace_back([&, t] {
            pin(cpus[t]);
            for (;;) {
                std::unique_lock<std::mutex> guard(lock);
                turn.wait(guard, [&] { return next >= kLines || next % static_cast<int>(cpus.size()) == static_cast<int>(t); });
                if (next >= kLines) return;
                // The last thread moves to the first one's processor half-way.
                if (t + 1 == cpus.size() && t > 0 && next == kLines / 2) pin(cpus[0]);
                plib::Log(plib::kLogWarning, TString(u"ordered line ") + TString::FromInt(next) + u" .");
                ++next;
                // All waiters must wake, as they wait for different turns: waking one alone could
                // pick a thread whose turn it is not, and then nobody would go on.
                turn.notify_all();
            }
        });
    }
    for (auto& t : threads) t.join();
    auto history = m_domain->GetLogHistory();
    ASSERT_EQ(history.size(), CStatusMonitoringResourceDomain::kMaxHistory);
    for (size_t i = 0; i < history.size(); ++i) {
        const int line = kLines - static_cast<int>(history.size()) + static_cast<int>(i);
        EXPECT_NE(history[i].String.Find(TString(u"ordered line ") + TString::FromInt(line) + u" ."), -1)
            << i << ": " << history[i].String.ToNarrow();
    }
}

TEST_F(StatusMonitoringDomain, LogLinesKeepTheirOwnTimeAndReachLiveMonitors) {
    // Joins the two 32-bit halves. The high one is widened first, because shifting a 32-bit value
    // by 32 is undefined.
    auto stampOf = [](const CStatusMessage& m) { return (uint64_t{m.TimestampHigh} << 32) | m.TimestampLow; };
    // A new message carries the time it was made, so this one and the one after the log call
    // bracket the line's own time.
    const CStatusMessage before;
    plib::Log(plib::kLogWarning, u"  early line  ");
    const CStatusMessage after;
    CStatusMessage told(CStatusMessage::GetLogEntryType());
    told.String = u"told as an event";
    m_domain->OnStatusMessage(told);
    // The pause sets reading apart from logging: a stamp made when the history is read would lie
    // past the upper bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Among what else the process logs, in the order logged.
    auto history = m_domain->GetLogHistory();
    auto early = std::find_if(history.begin(), history.end(),
                              [](const CStatusMessage& h) { return h.String.Find(u"early line") >= 0; });
    ASSERT_NE(early, history.end());
    // The date takes 10 characters, the blank 1 and the time 12, together the 23 skipped here. The
    // blanks round the logged text are gone, and a warning has no level word before the colon,
    // unlike the error further down.
    EXPECT_EQ(early->String.Mid(23), TString(u" : early line\n"));  // after "YYYY-MM-DD hh:mm:ss.mmm"
    EXPECT_GE(stampOf(*early), stampOf(before));
    EXPECT_LE(stampOf(*early), stampOf(after));
    // The search starts at the early line, so it succeeds only if the event stands behind it:
    // logged lines and posted events share one order.
    EXPECT_NE(std::find_if(early, history.end(),
                           [](const CStatusMessage& h) { return h.String == TString(u"told as an event"); }),
              history.end());
    const CStatusMessage kept = *early;

    // Replayed with the time the line was logged at, not the time it is read.
    int fd = Attach();
    CStatusMessage m;
    // Other lines may arrive in between, so it reads on until the wanted one turns up. The ASSERT
    // leaves the test when no further event comes.
    do ASSERT_TRUE(ReadEvent(fd, CStatusMessage::GetLogEntryType(), m));
    while (m.String.Find(u"early line") == -1);
    EXPECT_EQ(m.String, kept.String);
    EXPECT_EQ(m.TimestampLow, kept.TimestampLow);
    EXPECT_EQ(m.TimestampHigh, kept.TimestampHigh);
    do ASSERT_TRUE(ReadEvent(fd, CStatusMessage::GetLogEntryType(), m));
    while (m.String.Find(u"told as an event") == -1);
    // A log event posted directly keeps its text as given, without the date in front or the line
    // end that logged lines get.
    EXPECT_EQ(m.String, TString(u"told as an event"));

    // Logged after the monitor attached and its replay was read, so this line reaches it as a live
    // event.
    plib::Log(plib::kLogError, u"live line");
    do ASSERT_TRUE(ReadEvent(fd, CStatusMessage::GetLogEntryType(), m));
    while (m.String.Find(u"live line") == -1);
    EXPECT_NE(m.String.Find(u" ERROR: live line\n"), -1);
    bool inHistory = false;
    for (const auto& h : m_domain->GetLogHistory()) inHistory = inHistory || h.String == m.String;
    EXPECT_TRUE(inHistory);
}

TEST_F(StatusMonitoringDomain, CloseRequestsRunTheConnectionsCallback) {
    // Atomic because the callback may run on a thread of the domain while the test reads the
    // counter.
    std::atomic<int> closed{0};
    CStatusMessage open = Browse(5, u"/x");
    // The callback posts to the domain from inside the domain's own call. It would deadlock if it
    // were run under a plain lock that OnStatusMessage takes as well.
    open.CloseCallback = [this, &closed] {
        ++closed;
        CStatusMessage gone(CStatusMessage::GetConnectionCloseType());
        gone.ConnectionId = 5;
        m_domain->OnStatusMessage(gone);
    };
    m_domain->OnStatusMessage(open);
    int fd = Attach();
    CStatusMessage m;
    ASSERT_TRUE(ReadEvent(fd, CStatusMessage::GetBrowseDirectoryType(), m));

    // The unknown id goes first: it must not keep the request behind it on the same stream from
    // being handled.
    for (uint64_t id : {99ull, 5ull}) {
        // A monitor speaks the same XML and framing as the domain. Coming from a monitor, a close
        // message is a request that names the connection by its id.
        CStatusMessage request(CStatusMessage::GetConnectionCloseType());
        request.ConnectionId = id;
        auto bytes = EncodeStatusText(request.ToXml());
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The unknown id is logged as an assertion; the known one ends its entry.
    ASSERT_TRUE(ReadEvent(fd, CStatusMessage::GetConnectionCloseType(), m));
    // This event is the one the callback posted, and the callback counts before it posts. Once the
    // event is read, the counter must therefore stand at 1.
    EXPECT_EQ(m.ConnectionId, 5u);
    EXPECT_EQ(closed.load(), 1);
    EXPECT_EQ(m_domain->GetOpenConnectionCount(), 0u);
    bool assertionLogged = false;
    for (const auto& h : m_domain->GetLogHistory())
        if (h.String.Find(u"CStatusMonitoringResourceDomain::OnMessageReceived it != m_ValidMessages.end()") >= 0)
            assertionLogged = true;
    EXPECT_TRUE(assertionLogged);
}

TEST_F(StatusMonitoringDomain, MonitorThatDoesNotReadIsDroppedAndOthersGoOn) {
    Attach();  // never read
    int reader = Attach();
    EXPECT_EQ(m_domain->GetMonitorCount(), 2u);
    // 2000 characters are 4000 bytes once encoded, so 3000 such events would come to about 12 MB.
    TString padding = plib::RepeatString(2000, u"x");
    // Far more than the backlog cap and any socket buffer; producers never wait.
    for (uint64_t i = 0; i < 3000 && m_domain->GetMonitorCount() == 2; ++i) {
        // A new id each time, so no event is held back as unchanged and each one adds to the
        // backlog.
        m_domain->OnStatusMessage(Browse(1000 + i, padding));
        if (i % 50 == 0) {
            CStatusMessage m;
            // Every 50 events the reader catches up to the one just posted, which keeps its own
            // backlog small while the other monitor's grows.
            while (ReadEvent(reader, CStatusMessage::GetBrowseDirectoryType(), m) && m.ConnectionId < 1000 + i) {
            }
        }
    }
    EXPECT_EQ(m_domain->GetMonitorCount(), 1u);
    // The count does not say which monitor was dropped. An event that reaches the reader shows
    // that it is the one left.
    m_domain->OnStatusMessage(Browse(7, u"/still"));
    CStatusMessage m;
    bool seen = false;
    while (!seen && ReadEvent(reader, CStatusMessage::GetBrowseDirectoryType(), m)) seen = m.ConnectionId == 7;
    EXPECT_TRUE(seen);
}

TEST_F(StatusMonitoringDomain, NumberOfMonitorsIsCappedAndClosedOnesFreeTheirPlace) {
    std::vector<int> fds;
    for (size_t i = 0; i < CStatusMonitoringResourceDomain::kMaxConnections; ++i) fds.push_back(Attach());
    int extra[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, extra), 0);
    // Attach is not used here because it expects the domain to take the connection, and this one
    // is to be refused.
    std::shared_ptr<plib::CIpSocket> connection = std::make_shared<plib::CIpSocket>(extra[0]);
    try {
        m_domain->GetForConnection(connection, TString());
        ADD_FAILURE() << "no refusal";
    } catch (const IResourceDomain::CProcessingException& e) {
        EXPECT_EQ(e.GetCode(), 3);
    }
    // A refusal must leave the pointer filled, so that the caller can still use the connection.
    EXPECT_TRUE(connection);  // still the caller's
    ::close(extra[1]);

    // A monitor whose peer closed is noticed without any event.
    ::shutdown(fds[0], SHUT_RDWR);
    // Waits at most 200 * 10 ms = 2 seconds for the domain to notice.
    for (int i = 0; i < 200 && m_domain->GetMonitorCount() == fds.size(); ++i) ::usleep(10000);
    EXPECT_EQ(m_domain->GetMonitorCount(), fds.size() - 1);
    Attach();
    EXPECT_EQ(m_domain->GetMonitorCount(), fds.size());
}

TEST_F(StatusMonitoringDomain, OtherMethodsAreRefusedAndDestructionRestoresTheWriter) {
    EXPECT_THROW(m_domain->Put(TString(), {'x'}), IResourceDomain::CProcessingException);
    EXPECT_THROW(m_domain->Delete(TString()), IResourceDomain::CProcessingException);
    EXPECT_THROW(m_domain->Post(TString(), {}), IResourceDomain::CProcessingException);
    // While the domain lives, the logger writes through its proxy; this is how plain log lines
    // become events. Destroying the domain must take the proxy out again.
    EXPECT_TRUE(std::dynamic_pointer_cast<CLogProxy>(plib::CLogger::GetInstance()->GetWriter()));
    m_domain.reset();
    EXPECT_FALSE(std::dynamic_pointer_cast<CLogProxy>(plib::CLogger::GetInstance()->GetWriter()));
    plib::Log(plib::kLogError, u"after the domain went");  // must not reach it
}

TEST_F(StatusMonitoringDomain, PolicyEventsOfOneThreadCarryOnlyTheirOwnFields) {
    // One thread's events, each session after the last has ended, as HTTP
    // requests come: none may show what an earlier one said, and a close
    // request from a monitor ends the session it names.
    CWexaFtpEvents handler(false);
    struct Post {
        uint64_t id;
        const char16_t* user;
        const char16_t* serverType;
        const char16_t* address;
        const TString& type;
        const char16_t* path;
        uint64_t value, total;
        double percent;
    };
    // Long values come before short ones, so leftover characters of an earlier event would show.
    // The totals cover a known size (50 of 100, 1 of 4), none at all, and the unknown size
    // UINT64_MAX, which gives 0.
    const Post posts[] = {
        {11, u"alice-with-a-long-name", u"HTTP", u"10.0.0.1", GetDownloadStartEventName(),
         u"/srv/files/a/rather/long/path/of/a/file.bin", 50, 100, 50.0},
        {11, u"alice-with-a-long-name", u"HTTP", u"10.0.0.1", GetConnectionCloseEventName(), u"", 0, 0, 0.0},
        {12, u"bob", u"FTP", u"192.168.100.200", GetBrowseDirectoryEventName(), u"/", 0, 0, 0.0},
        {12, u"bob", u"FTP", u"192.168.100.200", GetDownloadStartEventName(), u"/x", 0, UINT64_MAX, 0.0},
        {12, u"bob", u"FTP", u"192.168.100.200", GetConnectionCloseEventName(), u"", 0, 0, 0.0},
        {13, u"carol", u"HTTPS", u"::1", GetDownloadStartEventName(), u"/c.bin", 1, 4, 25.0},
    };
    int fd = Attach();
    for (const Post& p : posts) {
        // The session object is new for each event, so anything carried over would have to come
        // from the handler or from what it keeps per thread.
        Ftp::CAuthenticationInfo session;
        session.LoggedIn = true;
        session.SessionId = p.id;
        session.UserName = p.user;
        session.ServerType = p.serverType;
        // The port goes into the address, but the event is expected to show the host part alone.
        session.ClientAddress = plib::CInetAddress(TString(p.address), 21);
        handler.PostStatusEvent(p.type, session, TString(p.path), p.value, p.total);
        CStatusMessage m;
        ASSERT_TRUE(ReadEvent(fd, p.type, m)) << p.id;
        EXPECT_EQ(m.ConnectionId, p.id);
        EXPECT_EQ(m.UserName, TString(p.user)) << p.id;
        EXPECT_EQ(m.ServerType, TString(p.serverType)) << p.id;
        EXPECT_EQ(m.ClientAddr, TString(p.address)) << p.id;
        EXPECT_EQ(m.String, TString(p.path)) << p.id;
        EXPECT_DOUBLE_EQ(m.PercentDone, p.percent) << p.id;
        // The sessions follow one another, so one is open after each event other than a close and
        // none after a close.
        EXPECT_EQ(m_domain->GetOpenConnectionCount(), p.type == GetConnectionCloseEventName() ? 0u : 1u) << p.id;
    }
    // The last row leaves session 13 open, so the request has something to end.
    CStatusMessage request(CStatusMessage::GetConnectionCloseType());
    request.ConnectionId = 13;
    auto bytes = EncodeStatusText(request.ToXml());
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    CStatusMessage m;
    ASSERT_TRUE(ReadEvent(fd, CStatusMessage::GetConnectionCloseType(), m));
    EXPECT_EQ(m.ConnectionId, 13u);
    // The request held just the id, so the user, server type and address must come from what was
    // known of the session.
    EXPECT_EQ(m.UserName, TString(u"carol"));
    EXPECT_EQ(m.ServerType, TString(u"HTTPS"));
    EXPECT_EQ(m.ClientAddr, TString(u"::1"));
    EXPECT_EQ(m_domain->GetOpenConnectionCount(), 0u);
}

TEST_F(StatusMonitoringDomain, MonitorsAttachingWhileEventsComeSeeEachEventOnce) {
    // Each monitor is replayed every connection's latest state, then told
    // what comes after it: per connection a run of paths without a repeat
    // or a gap, up to the last. Monitors attach while other threads post.
    CWexaFtpEvents handler(false);
    constexpr int kThreads = 4, kEvents = 400, kMonitors = 6;
    std::atomic<int> posted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Ftp::CAuthenticationInfo session;
            session.LoggedIn = true;
            session.SessionId = 100 + t;
            session.UserName = u"alice";
            session.ServerType = u"HTTP";
            for (int k = 0; k < kEvents; ++k) {
                // Each path differs from the one before, so none is dropped as unchanged, and its
                // number serves as a sequence number.
                handler.PostStatusEvent(GetBrowseDirectoryEventName(), session, TString(u"/") + TString::FromInt(k), 0, 0);
                posted.fetch_add(1);
            }
        });
    }
    std::vector<int> monitors;
    for (int i = 0; i < kMonitors; ++i) {
        while (posted.load() < (i + 1) * kThreads * kEvents / (kMonitors + 2)) std::this_thread::yield();
        // The monitors attach after 200, 400 and so on up to 1200 of the 1600 events, each while
        // posting is still under way.
        monitors.push_back(Attach());
    }
    for (auto& thread : threads) thread.join();
    // Reading starts after all posting has ended, so the domain must hold back for each monitor
    // whatever its socket did not take.
    for (int fd : monitors) {
        std::map<uint64_t, std::vector<int>> seen;
        auto done = [&] {
            for (int t = 0; t < kThreads; ++t) {
                auto it = seen.find(100 + t);
                if (it == seen.end() || it->second.empty() || it->second.back() != kEvents - 1) return false;
            }
            return true;
        };
        CStatusMessage m;
        // Stops as soon as each of the four connections has shown its last path, 399, so a good
        // run does not wait for a timeout. The number is read after dropping the slash.
        while (!done() && ReadEvent(fd, CStatusMessage::GetBrowseDirectoryType(), m))
            seen[m.ConnectionId].push_back(m.String.Mid(1).ToInt());
        ASSERT_TRUE(done()) << "monitor " << fd;
        // The first number depends on when the monitor attached and is not checked. From there
        // each must be one higher: a repeat would give a step of 0 and a lost event a step of 2.
        for (const auto& [id, paths] : seen)
            for (size_t i = 1; i < paths.size(); ++i)
                ASSERT_EQ(paths[i], paths[i - 1] + 1) << "connection " << id << ", monitor " << fd;
    }
}
