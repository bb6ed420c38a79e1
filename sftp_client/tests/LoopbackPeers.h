#pragma once
// Third-party peers for the SFTP client's tests, each on a loopback port
// with a configuration and keys of the test's own in a temporary folder:
// OpenSSH's sshd, `ssh -N -D` as SOCKS proxy, dante-server and tinyproxy.
// A peer that is not installed (or needs root to run as configured) tells
// why, and the test skips.
#include <memory>
#include <string>
#include <vector>

#include "platform/proc/Process.h"

namespace peers {

// A fresh folder under /tmp, removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string& tag);
    ~TempDir();
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

int FreePort();
bool WaitForPort(int port, int timeoutMs);
bool IsRoot();
std::string Which(const std::string& program);
void WriteFile(const std::string& path, const std::string& text, int mode = 0644);
std::string ReadFile(const std::string& path);
// Runs a command line through /bin/sh; its exit code.
int Run(const std::string& command);

// A machine account with a password, for peers that check logons against
// the account database; removed with the object. Needs root.
class TestUser {
public:
    explicit TestUser(const std::string& home = std::string());
    ~TestUser();
    bool Ready() const { return m_ready; }
    const std::string& Why() const { return m_why; }
    const std::string& Name() const { return m_name; }
    const std::string& Password() const { return m_password; }
    int Uid() const { return m_uid; }
    int Gid() const { return m_gid; }

private:
    std::string m_name, m_password, m_why;
    int m_uid = -1, m_gid = -1;
    bool m_ready = false;
};

// One daemon process started on a free port with the arguments a builder
// makes for that port; a few ports are tried when one is taken meanwhile.
class Daemon {
public:
    virtual ~Daemon();
    bool Ready() const { return m_ready; }
    const std::string& Why() const { return m_why; }
    int Port() const { return m_port; }
    std::string Output();

protected:
    // Writes the configuration for the port and returns the command.
    virtual std::vector<std::string> Prepare(int port) = 0;
    void Launch(const std::string& what);
    std::unique_ptr<plib::CProcess> m_proc;
    std::string m_why, m_output;
    int m_port = 0;
    bool m_ready = false;
};

// sshd with its own host key and configuration; password logons for
// accounts (a TestUser), public-key logons with the folder's client key.
class Sshd : public Daemon {
public:
    // extraConfig: lines added to sshd_config; subsystem: the command of
    // the "sftp" subsystem.
    explicit Sshd(const std::string& extraConfig = std::string(), const std::string& subsystem = "internal-sftp");
    ~Sshd() override;
    const std::string& Folder() const { return m_dir.Path(); }
    const std::string& ClientKey() const { return m_clientKey; }

protected:
    std::vector<std::string> Prepare(int port) override;

private:
    TempDir m_dir;
    std::string m_extra, m_subsystem, m_clientKey;
};

// `ssh -N -D` into an Sshd as root with the client key: a SOCKS4/4a/5
// proxy without authentication.
class SshSocksProxy : public Daemon {
public:
    explicit SshSocksProxy(const Sshd& sshd);

protected:
    std::vector<std::string> Prepare(int port) override;

private:
    const Sshd& m_sshd;
};

// dante-server with the user name and password method (machine accounts).
class DanteProxy : public Daemon {
public:
    DanteProxy();
    const std::string& Folder() const { return m_dir.Path(); }

protected:
    std::vector<std::string> Prepare(int port) override;

private:
    TempDir m_dir;
};

// tinyproxy for HTTP CONNECT, with Basic authentication when a user is given.
class TinyProxy : public Daemon {
public:
    TinyProxy(const std::string& user = std::string(), const std::string& password = std::string());

protected:
    std::vector<std::string> Prepare(int port) override;

private:
    TempDir m_dir;
    std::string m_user, m_password;
};

}  // namespace peers
