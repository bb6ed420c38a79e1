/*
 * Checks logins against one configured account and maps client paths to paths on disk before the
 * base handler works on them. Login sets the LoggedIn flag in the session, and the file operations
 * below test that flag first, so nothing but a refusal comes back before a good login.
 * GetLocalPath then joins the root and the client's path, and an empty result stands for a path
 * that cannot be mapped. Account and root stay fixed after construction; just the two counters
 * change.
 */
#pragma once
// A server handler for tests: one user, one root folder, over the
// file-system handler. Client paths are made canonical against "/" first,
// so nothing reaches outside the root.
#include <unistd.h>

#include <atomic>
#include <string>

#include "server/ftp/FileSystemFtpHandler.h"
#include "ssh/PathUtils.h"

namespace SftpTest {

class CTestHandler : public Ftp::CFileSystemFtpHandler {
public:
    // Trailing slashes are cut because GetLocalPath appends a path that starts with its own slash:
    // "/tmp/r//" is kept as "/tmp/r". A lone "/" stays, so the root never shrinks to an empty
    // string by this loop.
    CTestHandler(std::string root, plib::TString user, plib::TString password)
        : m_Root(std::move(root)), m_User(std::move(user)), m_Password(std::move(password)) {
        while (m_Root.size() > 1 && m_Root.back() == '/') m_Root.pop_back();
    }

    // Atomic, so a test thread can read the counters while the server is calling the handler.
    std::atomic<int> disconnects{0};
    std::atomic<int> logins{0};

    void OnClientDisconnected(Ftp::CAuthenticationInfo&) override { ++disconnects; }
    // Refuses connections while the root holds ".refuse", so tests can see
    // the refusal path.
    Ftp::ErrorCode GetWelcomeMessage(Ftp::CAuthenticationInfo& s) override {
        // The file is looked up at each call, so a test can create or remove it while the server
        // runs. F_OK asks just whether it exists.
        if (::access((m_Root + "/.refuse").c_str(), F_OK) == 0)
            return Ftp::ErrorCode(u"Too many connections", Ftp::ErrorCode::AccessDenied);
        return Ftp::ErrorCode(u"Welcome to the test server", Ftp::ErrorCode::Complete);
    }
    // Counts attempts, failed ones included. A failed attempt leaves the session fields as they
    // were.
    Ftp::ErrorCode Login(Ftp::CAuthenticationInfo& s) override {
        ++logins;
        if (s.UserName == m_User && s.Password == m_Password) {
            s.LoggedIn = true;
            // HomeDirectory is the real folder on disk, while InitialDirectory is the same place
            // as the client sees it.
            s.HomeDirectory = plib::TString(m_Root);
            s.InitialDirectory = u"/";
            return Ftp::ErrorCode(Ftp::ErrorCode::Complete);
        }
        return Ftp::ErrorCode(u"Invalid user name or password", Ftp::ErrorCode::AccessDenied);
    }
    // With the root "/tmp/r", a canonical path "/b" becomes "/tmp/r/b". An empty string reports
    // failure, which callers must test before using the result.
    plib::TString GetLocalPath(Ftp::CAuthenticationInfo&, const plib::TString& path) override {
        ucs2string out;
        if (!SSH::Normalise(ucs2string(u"/"), ucs2string(path.ToU16()), out)) return plib::TString();
        return plib::TString(m_Root) + plib::TString(std::u16string(out));
    }

// Declares the local path in the calling method's own scope, which is why it is not wrapped in a
// block. It needs parameters named s and path, and it returns from the method on refusal.
#define SFTPTEST_GUARD(local)                                  \
    if (!s.LoggedIn) return Denied();                          \
    plib::TString local = GetLocalPath(s, path);               \
    if (local.IsEmpty()) return Denied();

    Ftp::ErrorCode ListFiles(Ftp::CAuthenticationInfo& s, const plib::TString& path,
                             std::vector<WIN32_FIND_DATAW>& entries) override {
        // The listing gets a path that ends in a slash; for the client's "/" the mapped path has
        // one already, so none is added.
        SFTPTEST_GUARD(local)
        if (!local.EndsWith(u"/")) local += u"/";
        return ListDirectory(s, local, entries, false);
    }
    Ftp::ErrorCode OnDownloadFile(Ftp::CAuthenticationInfo& s, const plib::TString& path, int64_t offset,
                                  uint32_t count, Ftp::ByteVector& buffer) override {
        SFTPTEST_GUARD(local)
        return CFileSystemFtpHandler::OnDownloadFile(s, local, offset, count, buffer);
    }
    Ftp::ErrorCode OnUploadFile(Ftp::CAuthenticationInfo& s, const plib::TString& path, int64_t offset,
                                const Ftp::ByteVector& data, int64_t size) override {
        SFTPTEST_GUARD(local)
        return CFileSystemFtpHandler::OnUploadFile(s, local, offset, data, size);
    }
    Ftp::ErrorCode GetFileInfo(Ftp::CAuthenticationInfo& s, const plib::TString& path,
                               WIN32_FIND_DATAW& info) override {
        SFTPTEST_GUARD(local)
        return CFileSystemFtpHandler::GetFileInfo(s, local, info);
    }
    Ftp::ErrorCode OnDeleteFile(Ftp::CAuthenticationInfo& s, const plib::TString& path) override {
        SFTPTEST_GUARD(local)
        return CFileSystemFtpHandler::OnDeleteFile(s, local);
    }
    Ftp::ErrorCode OnCreateDirectory(Ftp::CAuthenticationInfo& s, const plib::TString& path) override {
        SFTPTEST_GUARD(local)
        return CFileSystemFtpHandler::OnCreateDirectory(s, local);
    }
    Ftp::ErrorCode OnRemoveDirectory(Ftp::CAuthenticationInfo& s, const plib::TString& path) override {
        SFTPTEST_GUARD(local)
        return CFileSystemFtpHandler::OnRemoveDirectory(s, local);
    }
    // The guard maps just the source, so the target needs the same mapping and the same empty test
    // before the base class sees either name.
    Ftp::ErrorCode OnRenameFile(Ftp::CAuthenticationInfo& s, const plib::TString& path,
                                const plib::TString& to) override {
        SFTPTEST_GUARD(local)
        plib::TString localTo = GetLocalPath(s, to);
        if (localTo.IsEmpty()) return Denied();
        return CFileSystemFtpHandler::OnRenameFile(s, local, localTo);
    }
#undef SFTPTEST_GUARD

private:
    static Ftp::ErrorCode Denied() { return Ftp::ErrorCode(u"Access denied", Ftp::ErrorCode::AccessDenied); }
    std::string m_Root;
    plib::TString m_User;
    plib::TString m_Password;
};

}  // namespace SftpTest
