/*
 * Takes a machine account through the steps a logon needs: look it up in the passwd and group
 * databases, turn it away if its uid is in the system range, then have PAM check the password. The
 * identity found can afterwards be given to a guard that moves the calling thread's file-system
 * ids and groups to that account and puts the old ones back on destruction. The PAM service name
 * is shared between threads under a mutex.
 */
#include "server/policy/UnixAccounts.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace WexaPolicy {

namespace {

std::mutex g_pamNameLock;
std::string g_pamService = "wexaftp";

struct PamCredentials {
    const char* User;
    const char* Password;
};

// After PAM_SUCCESS the reply array and its strings belong to PAM, which releases them with
// free(), hence calloc and strdup. The zeroed entries leave resp null for messages that want no
// answer.
int Conversation(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
    if (count <= 0 || !responses) return PAM_CONV_ERR;
    auto* creds = static_cast<PamCredentials*>(data);
    auto* replies = static_cast<pam_response*>(::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            replies[i].resp = ::strdup(creds->Password);
            break;
        case PAM_PROMPT_ECHO_ON:
            replies[i].resp = ::strdup(creds->User);
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        default:
            // On an error return PAM takes nothing over, so the earlier answers, one of which may
            // be the password, are wiped and freed here.
            for (int j = 0; j < i; ++j) {
                if (replies[j].resp) {
                    ::explicit_bzero(replies[j].resp, ::strlen(replies[j].resp));
                    ::free(replies[j].resp);
                }
            }
            ::free(replies);
            return PAM_CONV_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

}  // namespace

bool LookupAccount(const std::string& name, CUnixIdentity& out) {
    if (name.empty()) return false;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    for (;;) {
        int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result);
        // ERANGE means the buffer is too small: 16384 doubles up to 1048576 bytes, then the lookup
        // fails. An unknown name gives rc 0 with a null result.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !result) return false;
        break;
    }
    out.Name = pw.pw_name;
    out.Uid = pw.pw_uid;
    out.Gid = pw.pw_gid;
    int n = 32;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        // A failed call leaves the needed count in n: for 40 groups, 32 becomes 40 and the second
        // call fits. Doubling covers an n that did not grow.
        if (n <= static_cast<int>(groups.size())) n = static_cast<int>(groups.size()) * 2;
        groups.resize(static_cast<size_t>(n));
    }
    groups.resize(static_cast<size_t>(n));
    out.Groups = groups;
    return true;
}

uid_t GetUidMin() {
    std::ifstream in("/etc/login.defs");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        long value = 0;
        if (ls >> key && key == "UID_MIN" && ls >> value && value > 0) return static_cast<uid_t>(value);
    }
    return 1000;
}

bool IsSystemAccount(const CUnixIdentity& id) { return id.Uid == 0 || id.Uid < GetUidMin(); }

void SetPamServiceName(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_pamNameLock);
    g_pamService = name;
}

std::string GetPamServiceName() {
    std::lock_guard<std::mutex> lock(g_pamNameLock);
    return g_pamService;
}

bool PamCheck(const std::string& user, const std::string& password, std::string& errorText) {
    PamCredentials creds{user.c_str(), password.c_str()};
    struct pam_conv conv = {&Conversation, &creds};
    pam_handle_t* handle = nullptr;
    std::string service = GetPamServiceName();
    int rc = ::pam_start(service.c_str(), user.c_str(), &conv, &handle);
    if (rc != PAM_SUCCESS) {
        errorText = "PAM start failed";
        return false;
    }
    rc = ::pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (rc != PAM_SUCCESS) errorText = ::pam_strerror(handle, rc);
    ::pam_end(handle, rc);
    return rc == PAM_SUCCESS;
}

// No account has the id -1, so the call changes nothing and just returns the current value.
uid_t CurrentFsUid() { return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
gid_t CurrentFsGid() { return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

CFsIdentityGuard::CFsIdentityGuard(const CUnixIdentity* id) {
    if (!id) return;
    m_savedUid = CurrentFsUid();
    m_savedGid = CurrentFsGid();
    long n = ::syscall(SYS_getgroups, 0, nullptr);
    if (n > 0) {
        m_savedGroups.resize(static_cast<size_t>(n));
        n = ::syscall(SYS_getgroups, n, m_savedGroups.data());
        m_savedGroups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    // Set before the first change, so the destructor also undoes a switch that succeeded only in
    // part.
    m_active = true;
    // The glibc wrappers would change every thread of the process; the raw
    // calls change only this one.
    bool ok = ::syscall(SYS_setgroups, id->Groups.size(), id->Groups.data()) == 0;
    ::syscall(SYS_setfsgid, id->Gid);
    ::syscall(SYS_setfsuid, id->Uid);
    // setfsuid and setfsgid return the previous id and report no error, so only reading the ids
    // back shows whether they took effect.
    ok = ok && CurrentFsGid() == id->Gid && CurrentFsUid() == id->Uid;
    // A server already running as uid and gid 1001 may be refused setgroups, yet stays Ok() for
    // account 1001 with its present groups.
    if (!ok && !(m_savedUid == id->Uid && m_savedGid == id->Gid)) m_ok = false;
}

void CFsIdentityGuard::Restore() {
    ::syscall(SYS_setfsuid, m_savedUid);
    ::syscall(SYS_setfsgid, m_savedGid);
    ::syscall(SYS_setgroups, m_savedGroups.size(), m_savedGroups.data());
}

CFsIdentityGuard::~CFsIdentityGuard() {
    if (m_active) Restore();
}

}  // namespace WexaPolicy
