// Measures how closely the policy handler holds a session to its download
// speed limit: reads a file in 64 KiB blocks through the handler, as the FTP
// engine does, with a 1 MiB/s limit, and prints the achieved rate.
//   PolicySpeedLimitBench [seconds] [limit bytes/s]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/ConfigPlatform.h"
#include "config/PersistedAccessPoint.h"
#include "config/PersistedAcl.h"
#include "config/PersistedUser.h"
#include "config/PersistedWexaFtpSettings.h"
#include "server/policy/WexaFtpEvents.h"

using plib::TString;
namespace fs = std::filesystem;

// Exits with 0 when the measured rate lies within 20 percent of the limit, 1 when it does not, and
// 2 when the temporary folder, the welcome or the login fails.
int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 6.0;
    const uint32_t limit = argc > 2 ? static_cast<uint32_t>(atol(argv[2])) : 1024 * 1024;
    char tmpl[] = "/tmp/policy-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 2;
    fs::path top(tmpl);
    fs::create_directories(top / "ftp");
    fs::create_directories(top / "data");
    // The data folder is set before the first settings call, so everything saved below lands in
    // the temporary folder.
    config::SetDataFolder(TString((top / "data").string() + "/"));
    CPersistedWexaFtpSettings s = CPersistedWexaFtpSettings::GetCurrent();
    s.BaseDir = TString((top / "ftp").string());
    CPersistedWexaFtpSettings::Save(s, TString());
    CPersistedAccessPoint p;
    p.Name = TString("Plain FTP:21");
    p.Type = TString("Plain FTP");
    p.Restrictions.IpRestriction.insert(CIpRestrictionEntry(TString("*")));
    CPersistedAccessPoint::Save(p, TString());
    CPersistedAcl acl;
    acl.Name = CPersistedAcl::CanonicalName(TString((top / "ftp").string() + "/"));
    acl.GroupEntries.push_back(CAclEntry{CPersistedAcl::GetEveryoneName(), 3});
    CPersistedAcl::Save(acl, TString());
    CPersistedUser u;
    u.Name = TString("bench");
    u.Password = TString("pw");
    u.HashPassword();
    u.HomeDirectoryLock = false;
    u.Restriction.MaxDownloadSpeed = limit;
    CPersistedUser::Save(u, TString());
    // Two seconds' worth of spare data keeps a transfer that holds the limit from reaching the end
    // of the file: with the defaults, 1048576 * (6 + 2) = 8388608 bytes.
    const size_t size = static_cast<size_t>(limit * (seconds + 2));
    std::ofstream(top / "ftp" / "big.bin", std::ios::binary) << std::string(size, 'b');

    CWexaFtpEvents events(false);
    Ftp::CAuthenticationInfo session;
    session.ServerType = TString("Plain FTP");
    session.ServerName = p.Name;
    session.ClientAddress = plib::CInetAddress(TString("127.0.0.1"), 1);
    session.UserName = u.Name;
    session.Password = TString("pw");
    if (!events.GetWelcomeMessage(session).IsSuccess() || !events.Login(session).IsSuccess()) return 2;
    // The copy is taken after the login, so it carries the logged-on state, and the new id makes
    // it a session of its own. That is why both are disconnected at the end.
    Ftp::CAuthenticationInfo transfer = session;
    transfer.RenewSessionId();

    auto start = std::chrono::steady_clock::now();
    uint64_t total = 0;
    Ftp::ByteVector buf;
    // The offset advances by the bytes actually returned, so a short block leaves no gap.
    for (int64_t offset = 0;; offset += static_cast<int64_t>(buf.size())) {
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed >= seconds) break;
        if (events.OnDownloadFile(transfer, TString("/big.bin"), offset, 65536, buf).Code != 0) break;
        total += buf.size();
    }
    // The time is taken again because the last block may end past the deadline; dividing by the
    // requested seconds would overstate the rate.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    events.OnClientDisconnected(transfer);
    events.OnClientDisconnected(session);
    double rate = static_cast<double>(total) / elapsed;
    std::printf("limit %u B/s, measured %.0f B/s over %.1f s, ratio %.3f\n", limit, rate, elapsed, rate / limit);
    fs::remove_all(top);
    // With the default limit the rate must lie strictly between 838860.8 and 1258291.2 bytes/s.
    return (rate > limit * 0.8 && rate < limit * 1.2) ? 0 : 1;
}
