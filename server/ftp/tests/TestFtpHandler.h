/*
 * Maps one login and one folder onto the file-system handler. Login marks the session; the file
 * operations test that mark, turn the client's path into a local one with GetLocalPath and hand it
 * to the base class. The root and credentials stay fixed after construction, while the disconnect
 * counter changes as sessions end and can be read back through OnSiteCommand.
 */
#pragma once
// A server handler for tests: one user, one root folder, over the
// file-system handler.
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "server/ftp/FileSystemFtpHandler.h"
#include "server/ftp/FtpServer.h"

namespace FtpTest {

class CTestFtpHandler : public Ftp::CFileSystemFtpHandler {
public:
    // Trailing slashes are dropped because GetLocalPath appends a path that is meant to bring its
    // own: "/srv/ftp//" becomes "/srv/ftp". The size test keeps a root of "/" from becoming empty.
    CTestFtpHandler(std::string root, plib::TString user, plib::TString password)
        : m_Root(std::move(root)), m_User(std::move(user)), m_Password(std::move(password)) {
        while (m_Root.size() > 1 && m_Root.back() == '/') m_Root.pop_back();
    }

    // Refuses connections while the root holds ".refuse" (the refusal text is
    // its content), so tests can see the refusal path.
    Ftp::ErrorCode GetWelcomeMessage(Ftp::CAuthenticationInfo& s) override {
        // The marker is looked up on each call, so a script can create or remove it while the
        // server runs. Only its existence counts, and the reply text is fixed.
        std::string refuse = m_Root + "/.refuse";
        struct stat st;
        if (::stat(refuse.c_str(), &st) == 0) return Ftp::ErrorCode(u"Too many connections", Ftp::ErrorCode::AccessDenied);
        return CFileSystemFtpHandler::GetWelcomeMessage(s);
    }

    void OnClientDisconnected(Ftp::CAuthenticationInfo& s) override {
        CFileSystemFtpHandler::OnClientDisconnected(s);
        // Counted after the base class has finished, so a script that sees the new number knows
        // that the base handling of that disconnect is over.
        ++m_Disconnects;
    }

    Ftp::ErrorCode Login(Ftp::CAuthenticationInfo& s) override {
        if (s.UserName == m_User && s.Password == m_Password) {
            // This flag is what the file operations test before they touch the disk. A failed
            // login leaves the session as it was.
            s.LoggedIn = true;
            // The home directory is a local path, while the initial directory is the path as the
            // client sees it, where "/" stands for the root.
            s.HomeDirectory = plib::TString(m_Root);
            s.InitialDirectory = u"/";
            return Ftp::ErrorCode(Ftp::ErrorCode::Complete);
        }
        return Ftp::ErrorCode(u"Invalid user name or password", Ftp::ErrorCode::AccessDenied);
    }

    plib::TString GetLocalPath(Ftp::CAuthenticationInfo&, const plib::TString& path) override {
        // The added slash makes a relative path absolute before it is made canonical. With root
        // "/srv", "docs/a.txt" goes in as "/docs/a.txt", and the result is appended to "/srv".
        return plib::TString(m_Root) + Ftp::CFtpServerLoopClientHandler::CanonicalPath(u"/" + path);
    }

    Ftp::ErrorCode ListFiles(Ftp::CAuthenticationInfo& s, const plib::TString& path,
                             std::vector<WIN32_FIND_DATAW>& entries) override {
        if (!s.LoggedIn) return Denied();
        plib::TString local = GetLocalPath(s, path);
        WIN32_FIND_DATAW info;
        // The qualified call is needed because the path is already local. The override in this
        // class would map it again, turning "/srv/a.txt" into "/srv/srv/a.txt".
        Ftp::ErrorCode r = CFileSystemFtpHandler::GetFileInfo(s, local, info);
        // Listing a path that names a file gives that one entry. If the lookup fails, the code
        // goes on to ListDirectory, whose result is then what the caller gets.
        if (r.Code == 0 && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            entries.push_back(info);
            return r;
        }
        if (!local.EndsWith(u"/")) local += u"/";
        return ListDirectory(s, local, entries, false);
    }
    Ftp::ErrorCode OnDownloadFile(Ftp::CAuthenticationInfo& s, const plib::TString& path, int64_t offset,
                                  uint32_t count, Ftp::ByteVector& buffer) override {
        if (!s.LoggedIn) return Denied();
        return CFileSystemFtpHandler::OnDownloadFile(s, GetLocalPath(s, path), offset, count, buffer);
    }
    // Announces OnDownloadFileRange as available. It and OnDownloadFile must keep the same login
    // test and path mapping, so that both give access to the same files.
    bool SupportsFileRanges() const override { return true; }
    Ftp::ErrorCode OnDownloadFileRange(Ftp::CAuthenticationInfo& s, const plib::TString& path, int64_t offset,
                                       uint32_t count, Ftp::CFileRange& range) override {
        if (!s.LoggedIn) return Denied();
        return CFileSystemFtpHandler::OnDownloadFileRange(s, GetLocalPath(s, path), offset, count, range);
    }
    Ftp::ErrorCode OnUploadFile(Ftp::CAuthenticationInfo& s, const plib::TString& path, int64_t offset,
                                const Ftp::ByteVector& data, int64_t size) override {
        if (!s.LoggedIn) return Denied();
        return CFileSystemFtpHandler::OnUploadFile(s, GetLocalPath(s, path), offset, data, size);
    }
    Ftp::ErrorCode OnSiteCommand(Ftp::CAuthenticationInfo& s, const plib::TString&, const plib::TString& command,
                                 Ftp::SiteOutputWriter writer) override {
        // An empty command succeeds without writing anything, unlike an unknown one, which ends in
        // an error.
        if (command.IsEmpty()) return Ftp::ErrorCode(Ftp::ErrorCode::Complete);
        if (command.EqualsNoCase(u"SESSION")) {
            writer(u"type=" + s.ServerType + u" server=" + s.ServerName + u" client=" + s.ClientAddress.GetHost());
            return Ftp::ErrorCode(Ftp::ErrorCode::Complete);
        }
        if (command.EqualsNoCase(u"DISCONNECTS")) {
            writer(u"disconnects=" + plib::TString::FromInt(m_Disconnects.load()));
            return Ftp::ErrorCode(Ftp::ErrorCode::Complete);
        }
        if (command.EqualsNoCase(u"ECHO")) {
            writer(u"first line");
            // One write holding a line break, after a write without one, lets a script check how
            // both forms reach the client.
            writer(u"second\nthird");
            return Ftp::ErrorCode(Ftp::ErrorCode::Complete);
        }
        return Ftp::ErrorCode(u"Unknown SITE command", Ftp::ErrorCode::Error);
    }
    Ftp::ErrorCode GetFileInfo(Ftp::CAuthenticationInfo& s, const plib::TString& path,
                               WIN32_FIND_DATAW& info) override {
        if (!s.LoggedIn) return Denied();
        return CFileSystemFtpHandler::GetFileInfo(s, GetLocalPath(s, path), info);
    }
    Ftp::ErrorCode OnDeleteFile(Ftp::CAuthenticationInfo& s, const plib::TString& path) override {
        if (!s.LoggedIn) return Denied();
        return CFileSystemFtpHandler::OnDeleteFile(s, GetLocalPath(s, path));
    }
    Ftp::ErrorCode OnCreateDirectory(Ftp::CAuthenticationInfo& s, const plib::TString& path) override {
        if (!s.LoggedIn) return Denied();
        return CFileSystemFtpHandler::OnCreateDirectory(s, GetLocalPath(s, path));
    }
    Ftp::ErrorCode OnRemoveDirectory(Ftp::CAuthenticationInfo& s, const plib::TString& path) override {
        if (!s.LoggedIn) return Denied();
        return CFileSystemFtpHandler::OnRemoveDirectory(s, GetLocalPath(s, path));
    }
    Ftp::ErrorCode OnRenameFile(Ftp::CAuthenticationInfo& s, const plib::TString& from,
                                const plib::TString& to) override {
        if (!s.LoggedIn) return Denied();
        // Both names are client paths, so both need mapping; an unmapped target would be taken as
        // a path outside the root folder.
        return CFileSystemFtpHandler::OnRenameFile(s, GetLocalPath(s, from), GetLocalPath(s, to));
    }

private:
    static Ftp::ErrorCode Denied() { return Ftp::ErrorCode(u"Please log in first", Ftp::ErrorCode::AccessDenied); }
    // Atomic, so that sessions on different threads can count and read it without a lock.
    std::atomic<int64_t> m_Disconnects{0};
    std::string m_Root;
    plib::TString m_User;
    plib::TString m_Password;
};

}  // namespace FtpTest
