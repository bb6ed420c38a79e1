#pragma once
// Machine accounts ("Windows" account type on this platform): password check
// through PAM and the per-thread file-system identity of a session.
#include <sys/types.h>

#include <string>
#include <vector>

namespace WexaPolicy {

struct CUnixIdentity {
    std::string Name;
    uid_t Uid = 0;
    gid_t Gid = 0;
    std::vector<gid_t> Groups;  // supplementary groups, primary included
};

// The passwd entry and group list of an account.
bool LookupAccount(const std::string& name, CUnixIdentity& out);

// UID_MIN of /etc/login.defs, 1000 when it is not set.
uid_t GetUidMin();

// Root and system accounts never log on through this server.
bool IsSystemAccount(const CUnixIdentity& id);

// The PAM service the checks use ("wexaftp").
void SetPamServiceName(const std::string& name);
std::string GetPamServiceName();

// Authentication and account check through PAM. On failure errorText holds
// PAM's reason.
bool PamCheck(const std::string& user, const std::string& password, std::string& errorText);

// Runs the calling thread's file-system accesses as the given account until
// it goes out of scope (fsuid, fsgid and groups through raw syscalls, so only
// this thread changes). With no identity it does nothing and is Ok().
class CFsIdentityGuard {
public:
    explicit CFsIdentityGuard(const CUnixIdentity* id);
    ~CFsIdentityGuard();
    CFsIdentityGuard(const CFsIdentityGuard&) = delete;
    CFsIdentityGuard& operator=(const CFsIdentityGuard&) = delete;

    // False when the identity could not be taken on; the caller must then not
    // touch the file system on the session's behalf.
    bool Ok() const { return m_ok; }

private:
    void Restore();
    bool m_active = false;
    bool m_ok = true;
    uid_t m_savedUid = 0;
    gid_t m_savedGid = 0;
    std::vector<gid_t> m_savedGroups;
};

// Current file-system identity of the calling thread (tests, diagnostics).
uid_t CurrentFsUid();
gid_t CurrentFsGid();

}  // namespace WexaPolicy
