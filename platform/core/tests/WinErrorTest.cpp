/*
 * Checks the translation of Unix, resolver and libcurl errors into Windows error numbers, the
 * texts shown for those numbers, and the conversions between Unix and Windows times. Most tests
 * walk a table of inputs and expected results. Others provoke real failures, a missing path or a
 * closed loopback port, so that the values the system reports are tested as well. The tests that
 * set the last error read it back straight afterwards, since a later call could replace it.
 */
#include "platform/core/WinError.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using plib::TString;
namespace we = plib::winerr;

// One errno can need two numbers: EACCES is 5 for a file call but 10013 for a socket call, so each
// row holds both and runs through both functions.
TEST(CoreWinError, ErrnoTable) {
    struct Case {
        int err;
        uint32_t file, socket;
    } cases[] = {
        {0, 0, 0},
        {ENOENT, 2, 2},
        {ENOTDIR, 3, 3},
        {EACCES, 5, 10013},
        {EPERM, 5, 10013},
        {EBUSY, 32, 32},
        {EEXIST, 183, 183},
        {EINVAL, 87, 10022},
        {ENOTEMPTY, 145, 145},
        {ENOSPC, 112, 112},
        {EADDRINUSE, 10048, 10048},
        {ECONNRESET, 10054, 10054},
        {ETIMEDOUT, 1460, 10060},
        {ECONNREFUSED, 10061, 10061},
        {EWOULDBLOCK, 170, 10035},
        {EHOSTUNREACH, 10065, 10065},
    };
    for (const auto& c : cases) {
        // The errno is streamed into the message because a failure inside the loop would not
        // otherwise tell which row it came from.
        EXPECT_EQ(plib::ErrnoToWinError(c.err), c.file) << c.err;
        EXPECT_EQ(plib::ErrnoToWsaError(c.err), c.socket) << c.err;
    }
}

TEST(CoreWinError, RealCallsMapToTheirNumbers) {
    ASSERT_EQ(::open("/nonexistent-dir-xyz/file", O_RDONLY), -1);
    // The && binds tighter than the ?:, so 3 is expected only if open reported ENOTDIR. The
    // missing directory gives ENOENT, hence 2.
    EXPECT_EQ(plib::SetLastErrorFromErrno(errno), 3u == plib::ErrnoToWinError(ENOTDIR) && errno == ENOTDIR ? 3u : 2u);

    // A port in use, then a refused connection, on loopback.
    int a = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0 from the zero initialisation, so bind picks a free one. getsockname then
    // writes it into addr, which the second bind and the connect reuse.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
    ASSERT_EQ(::listen(a, 1), 0);
    int b = ::socket(AF_INET, SOCK_STREAM, 0);
    // The first socket still listens on this very address and port, so the second bind has to fail
    // with EADDRINUSE.
    ASSERT_EQ(::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
    EXPECT_EQ(plib::SetLastWsaErrorFromErrno(errno), we::kWsaEaddrinuse);
    // The socket variant stores its number where GetLastError finds it: there is one last error
    // for both kinds.
    EXPECT_EQ(plib::GetLastError(), 10048u);
    ::close(b);
    ::close(a);  // nothing listens there now
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port was free again a moment ago, so loopback refuses at once and no timeout is
    // involved.
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
    EXPECT_EQ(plib::ErrnoToWsaError(errno), we::kWsaEconnrefused);
    ::close(c);
}

TEST(CoreWinError, GetaddrinfoTable) {
    struct Case {
        int eai;
        uint32_t wsa;
    } cases[] = {
        {0, 0},          {EAI_NONAME, 11001}, {EAI_AGAIN, 11002},    {EAI_FAIL, 11003},
        {EAI_FAMILY, 10047}, {EAI_SERVICE, 10109}, {EAI_SOCKTYPE, 10044}, {EAI_MEMORY, 8},
    };
    for (const auto& c : cases) EXPECT_EQ(plib::GaiErrorToWsaError(c.eai), c.wsa) << c.eai;
    // EAI_SYSTEM only says that the cause is in errno, which is passed as the second argument:
    // ECONNREFUSED becomes 10061, as in the errno table.
    EXPECT_EQ(plib::GaiErrorToWsaError(EAI_SYSTEM, ECONNREFUSED), 10061u);

    addrinfo hints{};
    // With AI_NUMERICHOST the resolver only parses the text, so the call fails without a name
    // lookup and the test needs no network.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo("not a number", nullptr, &hints, &res);
    ASSERT_NE(rc, 0);
    EXPECT_EQ(plib::GaiErrorToWsaError(rc), 11001u);
}

// The libcurl code alone does not settle the result: a failed peer verification becomes 12037,
// 12038 or 12045 depending on the verify number beside it.
TEST(CoreWinError, CurlTable) {
    struct Case {
        int code;
        long verify;
        uint32_t inet;
    } cases[] = {
        {CURLE_OK, 0, 0},
        {CURLE_COULDNT_CONNECT, 0, 12029},
        {CURLE_RECV_ERROR, 0, 12031},
        {CURLE_COULDNT_RESOLVE_HOST, 0, 12007},
        {CURLE_OPERATION_TIMEDOUT, 0, 12002},
        {CURLE_PEER_FAILED_VERIFICATION, 10, 12037},  // expired
        {CURLE_PEER_FAILED_VERIFICATION, 9, 12037},   // not yet valid
        {CURLE_PEER_FAILED_VERIFICATION, 0, 12038},   // libcurl's own host name check
        {CURLE_PEER_FAILED_VERIFICATION, 62, 12038},
        {CURLE_PEER_FAILED_VERIFICATION, 18, 12045},  // self-signed
        {CURLE_PEER_FAILED_VERIFICATION, 20, 12045},  // unknown issuer
        {CURLE_SSL_CONNECT_ERROR, 0, 12157},
    };
    for (const auto& c : cases) EXPECT_EQ(plib::CurlErrorToWinInetError(c.code, c.verify), c.inet) << c.code;
}

TEST(CoreWinError, CurlAgainstAClosedLoopbackPort) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 and closing the socket again yields a port number that nobody listens on.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    // sin_port is in network byte order and must be turned round before it is printed into the
    // URL.
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // A proxy set in the environment would answer in place of the closed port; "*" switches
    // proxies off for every host.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    EXPECT_EQ(plib::CurlErrorToWinInetError(rc), we::kInternetCannotConnect);
}

// The number in brackets is part of the text, so 2 and 3 stay distinct though their words are the
// same. Unknown codes still give a sentence, and 12173 gets another one than 12175.
TEST(CoreWinError, MessageTexts) {
    struct Case {
        int64_t code;
        const char* text;
    } cases[] = {
        {5, "[5] Permission denied."},
        {2, "[2] No such file or directory."},
        {3, "[3] No such file or directory."},
        {10048, "[10048] Address already in use."},
        {183, "[183] File exists."},
        {10061, "[10061] Connection refused."},
        {12029, "[12029] A connection with the server could not be established"},
        {12173, "[12173] Unknown WinINet error"},
        {12175, "[12175] No error description available"},
        {999999, "[999999] No error description available"},
    };
    for (const auto& c : cases) EXPECT_EQ(plib::WinErrorMessage(c.code).ToNarrow(), c.text);

    plib::SetLastError(32);
    // -1 stands for the last error, so the text is the one for the 32 set just above.
    EXPECT_EQ(plib::WinErrorMessage(-1).ToNarrow(),
              "[32] The file is in use by another process.");
    // The same 32 bits written as an unsigned number must mean the last error too.
    EXPECT_EQ(plib::WinErrorMessage(0xFFFFFFFFu), plib::WinErrorMessage(-1));
    EXPECT_EQ(plib::GetLastError(), 32u);  // kept
    // The lower-level lookup returns an empty string for an unknown code, where WinErrorMessage
    // puts in its fallback sentence.
    EXPECT_TRUE(plib::GetSystemErrorText(999999).IsEmpty());
}

// A tick is 100 ns, counted from 1601. For {1, 500}, one second adds 10000000 ticks and 500 ns add
// 5, which gives 116444736010000005.
TEST(CoreFileTime, PosixConversions) {
    struct Case {
        time_t sec;
        long nsec;
        uint64_t ticks;
    } cases[] = {
        {0, 0, 116444736000000000ULL},
        {1, 500, 116444736010000005ULL},
        {-1, 500000000, 116444735995000000ULL},  // 1969-12-31 23:59:59.5
        {-11644473600LL, 0, 0},                  // 1601-01-01
        {1236434709, 42000000, 128809083090420000ULL},
    };
    for (const auto& c : cases) {
        timespec ts{c.sec, c.nsec};
        EXPECT_EQ(plib::TimespecToFileTimeTicks(ts), c.ticks) << c.sec;
        // The way back is exact only because each nsec in the table is a multiple of 100; a finer
        // value would not fit into ticks.
        timespec back = plib::FileTimeTicksToTimespec(c.ticks);
        EXPECT_EQ(back.tv_sec, c.sec);
        EXPECT_EQ(back.tv_nsec, c.nsec);
        plib::FILETIME ft = plib::TimespecToFileTime(ts);
        EXPECT_EQ(plib::FileTimeToUInt64(ft), c.ticks);
        EXPECT_EQ(plib::FileTimeToUnixTime(ft), c.sec);
    }
    // Ticks are unsigned, so a time before their start is held at 0 and does not wrap to a huge
    // value.
    EXPECT_EQ(plib::UnixTimeToFileTimeTicks(-11644473601LL), 0u);  // before 1601
    // Half a second before 1970 belongs to second -1; plain integer division would cut it to 0.
    EXPECT_EQ(plib::FileTimeTicksToUnixTime(116444735995000000ULL), -1);  // rounds towards earlier
}

TEST(CoreFileTime, CalendarConversions) {
    plib::SYSTEMTIME st;
    st.wYear = 2009;
    st.wMonth = 3;
    st.wDay = 7;
    st.wHour = 14;
    st.wMinute = 5;
    st.wSecond = 9;
    st.wMilliseconds = 42;
    plib::FILETIME ft;
    // The day of the week is not set on the way in; the conversion back works it out from the
    // date.
    ASSERT_TRUE(plib::SystemTimeToFileTime(st, ft));
    // This is the instant of the last row in the previous test, 1236434709 s and 42 ms, reached
    // from calendar fields.
    EXPECT_EQ(plib::FileTimeToUInt64(ft), 128809083090420000ULL);
    plib::SYSTEMTIME back;
    ASSERT_TRUE(plib::FileTimeToSystemTime(ft, back));
    EXPECT_EQ(back.wYear, 2009);
    EXPECT_EQ(back.wMonth, 3);
    EXPECT_EQ(back.wDay, 7);
    EXPECT_EQ(back.wDayOfWeek, 6);  // a Saturday
    EXPECT_EQ(back.wHour, 14);
    EXPECT_EQ(back.wMinute, 5);
    EXPECT_EQ(back.wSecond, 9);
    EXPECT_EQ(back.wMilliseconds, 42);

    ASSERT_TRUE(plib::FileTimeToSystemTime(plib::UInt64ToFileTime(0), back));
    EXPECT_EQ(back.wYear, 1601);
    EXPECT_EQ(back.wDayOfWeek, 1);  // 1601-01-01 was a Monday

    // 2000 is a leap year because 400 divides it, 1900 is not because only 100 does. 1600-12-31 is
    // a valid day but lies before tick 0.
    struct Bad {
        uint16_t y, m, d;
        bool ok;
    } dates[] = {{2000, 2, 29, true}, {1900, 2, 29, false}, {2009, 2, 30, false},
                 {2009, 13, 1, false}, {1600, 12, 31, false}, {2009, 4, 31, false}};
    for (const auto& d : dates) {
        plib::SYSTEMTIME s;
        s.wYear = d.y;
        s.wMonth = d.m;
        s.wDay = d.d;
        EXPECT_EQ(plib::SystemTimeToFileTime(s, ft), d.ok) << d.y << "-" << d.m << "-" << d.d;
    }
}
