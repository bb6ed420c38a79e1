/*
 * Builds a complete configuration in a fresh temporary folder for each test and drives the policy
 * handler against it, with no network needed. The static helpers write settings, accounts, groups
 * and access rights through the same persisted classes the handler works with, and a test calls
 * them before or between sessions. Sessions are made by NewSession or LogOn, stay owned by the
 * fixture, and are passed to the handler for transfers. TearDown disconnects those still open
 * before the handler and the folder go away.
 */
#pragma once
// A server instance's configuration in a temporary folder, and sessions
// against the policy handler.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigPlatform.h"
#include "config/PersistedAccessPoint.h"
#include "config/PersistedAcl.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"
#include "config/PersistedVirtualDirectory.h"
#include "config/PersistedWexaFtpSettings.h"
#include "server/policy/WexaFtpEvents.h"

namespace policytest {

namespace fs = std::filesystem;
using plib::TString;

// The access point saved by EditPoint and the server name of each session must be the same, so
// both use this constant.
inline const TString kPoint("Plain FTP:21");

class PolicyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/policy-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // mkdtemp fills in the X characters in place, so tmpl now holds the real folder name.
        m_top = tmpl;
        m_base = m_top / "ftp";
        fs::create_directories(m_base);
        fs::create_directories(m_top / "data");
        // The folders named by these variables are moved into the temporary folder as well, away
        // from those of an installed server.
        for (const char* v : {"WEXAFTP_COMMON_APPDATA", "WEXAFTP_USER_APPDATA", "WEXAFTP_RUNTIME_DIR", "WEXAFTP_CONFIG_DIR"})
            ::setenv(v, (m_top / "env").c_str(), 1);
        config::SetDataFolder(TString(m_top.string() + "/data/"));
        EditSettings([&](CPersistedWexaFtpSettings& s) { s.BaseDir = Base(); });
        // The empty edit has a purpose: nothing is stored yet, so this call creates the access
        // point with its defaults.
        EditPoint([](CPersistedAccessPoint&) {});
        AllowEverything(Base());
        m_events = std::make_unique<CWexaFtpEvents>(false);
    }

    void TearDown() override {
        // Sessions are closed while both they and the handler still exist; the later steps destroy
        // them in that order.
        for (auto& s : m_sessions) m_events->OnClientDisconnected(*s);
        m_sessions.clear();
        m_events.reset();
        std::error_code ec;
        // The error code form does not throw, so a file that cannot be removed does not fail the
        // test.
        fs::remove_all(m_top, ec);
    }

    TString Base() const { return TString(m_base.string() + "/"); }
    // rel must not start with a slash: joining an absolute path would replace m_base and lead out
    // of the temporary folder.
    std::string BasePath(const std::string& rel) const { return (m_base / rel).string(); }

    // Changes the current settings, so fields the callback leaves alone keep their values. A
    // failed ASSERT ends only this helper; the test is marked as failed but runs on.
    static void EditSettings(const std::function<void(CPersistedWexaFtpSettings&)>& edit) {
        CPersistedWexaFtpSettings s = CPersistedWexaFtpSettings::GetCurrent();
        edit(s);
        ASSERT_TRUE(CPersistedWexaFtpSettings::Save(s, TString()));
    }

    static void EditPoint(const std::function<void(CPersistedAccessPoint&)>& edit) {
        CPersistedAccessPoint p;
        // A point that does not exist yet is started with a rule that admits every address; an
        // existing one keeps its rules unless the callback clears them.
        if (!CPersistedAccessPoint::Fetch(kPoint, p)) {
            p.Name = kPoint;
            p.Type = TString("Plain FTP");
            p.Restrictions.IpRestriction.insert(CIpRestrictionEntry(TString("*")));
        }
        edit(p);
        ASSERT_TRUE(CPersistedAccessPoint::Save(p, TString()));
    }

    static void AddUser(const TString& name, const TString& password,
                        const std::function<void(CPersistedUser&)>& edit = nullptr) {
        CPersistedUser u;
        u.Name = name;
        u.Password = password;
        u.HashPassword();
        u.HomeDirectoryLock = false;
        // The callback runs last and can override the defaults above, but a password it sets would
        // be saved without hashing.
        if (edit) edit(u);
        ASSERT_TRUE(CPersistedUser::Save(u, TString()));
    }

    static void EditUser(const TString& name, const std::function<void(CPersistedUser&)>& edit) {
        CPersistedUser u;
        ASSERT_TRUE(CPersistedUser::Fetch(name, u));
        edit(u);
        ASSERT_TRUE(CPersistedUser::Save(u, TString()));
    }

    static void AddGroup(const TString& name, const std::vector<TString>& members,
                         const std::function<void(CPersistedUserGroup&)>& edit = nullptr) {
        CPersistedUserGroup g;
        // The result is ignored because a missing group is simply created. An existing one keeps
        // its other settings, while its member list is replaced, not extended.
        CPersistedUserGroup::Fetch(name, g);
        g.Name = name;
        g.UserNames = members;
        if (edit) edit(g);
        ASSERT_TRUE(CPersistedUserGroup::Save(g, TString()));
    }

    static void SetAcl(const TString& path, const std::vector<CAclEntry>& users, const std::vector<CAclEntry>& groups,
                       bool inherit = true, const CAclPrincipal& owner = CAclPrincipal()) {
        // Starts from an empty entry without fetching the stored one, so an owner or inherit flag
        // set earlier has to be passed again.
        CPersistedAcl acl;
        acl.Name = CPersistedAcl::CanonicalName(path);
        acl.Entries = users;
        acl.GroupEntries = groups;
        acl.InheritParent = inherit;
        acl.Owner = owner;
        ASSERT_TRUE(CPersistedAcl::Save(acl, TString()));
    }

    static void AllowEverything(const TString& folder) {
        SetAcl(folder, {}, {CAclEntry{CPersistedAcl::GetEveryoneName(), 3}});
    }

    // Only fills in a session and keeps it; nothing reaches the handler until the caller passes it
    // on, so tests can check a refused welcome or login themselves.
    Ftp::CAuthenticationInfo& NewSession(const TString& user = TString(), const TString& password = TString(),
                                         const TString& address = TString("127.0.0.1")) {
        auto s = std::make_unique<Ftp::CAuthenticationInfo>();
        s->ServerType = TString("Plain FTP");
        s->ServerName = kPoint;
        s->ClientAddress = plib::CInetAddress(address, 40000);
        s->UserName = user;
        s->Password = password;
        m_sessions.push_back(std::move(s));
        return *m_sessions.back();
    }

    // Connects and logs on; fails the test when either is refused.
    Ftp::CAuthenticationInfo& LogOn(const TString& user, const TString& password,
                                    const TString& address = TString("127.0.0.1")) {
        Ftp::CAuthenticationInfo& s = NewSession(user, password, address);
        Ftp::ErrorCode w = m_events->GetWelcomeMessage(s);
        EXPECT_TRUE(w.IsSuccess()) << w.GetText(true);
        Ftp::ErrorCode l = m_events->Login(s);
        EXPECT_TRUE(l.IsSuccess()) << l.GetText(true);
        return s;
    }

    // The first bytes of path as a download of a transfer session of s reads
    // them from the file it is lent; empty when refused.
    std::string DownloadAsTransfer(const Ftp::CAuthenticationInfo& s, const TString& path) {
        // The copy gets its own id and is disconnected before returning, while s stays logged on.
        Ftp::CAuthenticationInfo transfer = s;
        transfer.RenewSessionId();
        Ftp::CFileRange range;
        std::string body;
        if (m_events->OnDownloadFileRange(transfer, path, 0, 4096, range).IsSuccess() && range.Fd >= 0) {
            body.resize(range.Length);
            // pread returns -1 on failure, which becomes 0 here and gives an empty body; a short
            // read trims the body to what arrived.
            body.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(range.Fd, body.data(), body.size(), 0))));
        }
        m_events->OnClientDisconnected(transfer);
        return body;
    }

    // Erasing the entry destroys the session, so the caller's reference must not be used
    // afterwards. TearDown will not disconnect it again.
    void Disconnect(Ftp::CAuthenticationInfo& s) {
        m_events->OnClientDisconnected(s);
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
            if (it->get() == &s) {
                m_sessions.erase(it);
                break;
            }
    }

    static void WriteFile(const std::string& path, const std::string& body) {
        fs::create_directories(fs::path(path).parent_path());
        // The stream is a temporary that closes at the end of this statement, so the content is
        // written out when the helper returns.
        std::ofstream(path, std::ios::binary) << body;
    }

    // A file that cannot be opened gives an empty string, the same as an empty file.
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    Ftp::ErrorCode Upload(Ftp::CAuthenticationInfo& s, const TString& path, const std::string& body,
                          int64_t offset = 0) {
        Ftp::ByteVector data(body.begin(), body.end());
        return m_events->OnUploadFile(s, path, offset, data, static_cast<int64_t>(body.size()));
    }

    Ftp::ErrorCode Download(Ftp::CAuthenticationInfo& s, const TString& path, std::string& body) {
        Ftp::ByteVector buf;
        // One call asks for at most 1048576 bytes from the start, so a longer file is not read to
        // its end. body is overwritten even when the result is an error.
        Ftp::ErrorCode r = m_events->OnDownloadFile(s, path, 0, 1 << 20, buf);
        body.assign(buf.begin(), buf.end());
        return r;
    }

    static int64_t UserUsage(const TString& name) {
        // Fetches the account anew to see the usage that the handler's uploads have recorded.
        CPersistedUser u;
        CPersistedUser::Fetch(name, u);
        return u.CurrentDiskUsage;
    }

    fs::path m_top, m_base;
    std::unique_ptr<CWexaFtpEvents> m_events;
    // Held by pointer so that the references given out by NewSession stay valid when the vector
    // grows.
    std::vector<std::unique_ptr<Ftp::CAuthenticationInfo>> m_sessions;
};

}  // namespace policytest
