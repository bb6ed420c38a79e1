/*
 * Serves the client interface from the local disk with POSIX calls and the platform's file
 * helpers, so there is no connection to keep. Each change to a folder or file makes one call,
 * turns its outcome into a result through FolderResult and passes that to the handler. Listing
 * first normalises the path, then treats it as the list of drives, a folder, or a folder plus a
 * mask. Transfers, the translation mode and the current directory are refused.
 */
#include "client/LocalFtpClient.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys/FileUtil.h"

namespace Ftp {

CLocalFtpClient::CLocalFtpClient() = default;

// The worker has to end while this class's overrides still exist, because posted calls are
// dispatched to them.
CLocalFtpClient::~CLocalFtpClient() { Stop(60000); }

ErrorCode CLocalFtpClient::FolderResult(bool ok)
{
    // Whatever the cause, a failed call is "Access denied".
    ErrorCode result(ok ? ErrorCode::Complete : ErrorCode::AccessDenied);
    LogResult(result);
    return result;
}

ErrorCode CLocalFtpClient::Connect(const plib::CInetAddress& address, const plib::TString& user,
                                   const plib::TString& password)
{
    auto handler = LockHandler();
    ErrorCode result(ErrorCode::Complete);
    LogResult(result);
    if (handler) handler->OnConnected(result, address, user, password);
    return result;
}

ErrorCode CLocalFtpClient::ListFiles(const plib::TString& path, FileList& records)
{
    plib::CTraceScope trace(*GetLogger(), u"Ftp::CLocalFtpClient::ListFiles");
    records.clear();
    // POSIX form: trailing separators go, leading ones become the one root
    // separator. Only an empty path is the list of drives (the one drive "/");
    // "/" and "//" are the root folder, so the drive opens like any folder.
    plib::TString trimmed = path.TrimRight(u"/\\");
    // Comparing the two lengths tells whether leading separators were cut: "/tmp/a//" becomes
    // "/tmp/a", then "tmp/a", and 5 against 6 puts the "/" back, while a relative "a/b/" stays
    // "a/b".
    plib::TString folder = trimmed.TrimLeft(u"/\\");
    if (!folder.IsEmpty() && folder.GetLength() != trimmed.GetLength()) folder = plib::TString(u"/") + folder;
    if (folder.IsEmpty() && !path.Trim(plib::kWhitespace).IsEmpty()) folder = plib::TString(u"/");
    if (auto handler = LockHandler()) handler->OnListFiles(ErrorCode(ErrorCode::InProgress), folder, records);

    ErrorCode result(ErrorCode::Complete);
    // A path of blanks passes the trimming above unchanged and still counts as the list of drives.
    if (folder.Trim(plib::kWhitespace).IsEmpty()) {
        for (const auto& root : plib::FileUtil::GetLogicalDrives()) {
            WIN32_FIND_DATAW drive;
            drive.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
            // cFileName has room for 259 characters and the closing zero.
            int32_t n = std::min<int32_t>(root.GetLength(), 259);
            for (int32_t i = 0; i < n; ++i) drive.cFileName[i] = root[i];
            records.push_back(drive);
        }
    } else {
        plib::TString mask(u"*.*");
        if (!plib::FileUtil::IsDirectory(folder)) {
            mask = plib::PathUtils::GetFileName(folder);
            folder = plib::PathUtils::GetDirectory(folder);
        }
        plib::FileUtil::ListDirectory(
            folder, mask, [&](const plib::TString&, const WIN32_FIND_DATAW& entry, bool&) { records.push_back(entry); },
            false, false);
        plib::TString joined = folder + mask;
        // Tells one named file from a mask that happens to match one entry: only for the named
        // file do folder and mask together form an existing path. The record and the final handler
        // call then carry that whole path.
        if (records.size() == 1 && plib::FileUtil::FileExists(joined) && !plib::FileUtil::IsDirectory(folder + mask)) {
            folder = joined;
            // A path that does not fit the record keeps the plain name.
            if (joined.GetLength() <= 259) {
                for (int32_t i = 0; i < joined.GetLength(); ++i) records[0].cFileName[i] = joined[i];
                records[0].cFileName[joined.GetLength()] = 0;
            }
        } else {
            // Finding no entries is not an error while the folder exists; after a split this tests
            // the parent.
            result = ErrorCode(plib::FileUtil::IsDirectory(folder) ? ErrorCode::Complete : ErrorCode::PathNotFound);
        }
    }
    auto handler = LockHandler();
    LogResult(result);
    if (handler) handler->OnListFiles(result, folder, records);
    return result;
}

ErrorCode CLocalFtpClient::UploadFile(const plib::TString& localPath, const plib::TString& remotePath, uint64_t)
{
    auto handler = LockHandler();
    // No file is touched; the handler still gets one final report, with both sizes zero.
    ErrorCode result(ErrorCode::Error);
    LogResult(result);
    if (handler) handler->OnTransferProgress(result, true, localPath, remotePath, 0, 0);
    return result;
}

ErrorCode CLocalFtpClient::DownloadFile(const plib::TString& localPath, const plib::TString& remotePath)
{
    auto handler = LockHandler();
    ErrorCode result(ErrorCode::Error);
    LogResult(result);
    if (handler) handler->OnTransferProgress(result, false, localPath, remotePath, 0, 0);
    return result;
}

ErrorCode CLocalFtpClient::CreateDirectory(const plib::TString& folder)
{
    auto handler = LockHandler();
    // mkdir makes one level only, so a missing parent fails just as an existing folder does. The
    // process umask narrows the 0777.
    ErrorCode result = FolderResult(::mkdir(folder.ToNarrow().c_str(), 0777) == 0);
    if (handler) handler->OnCreateDirectory(result, folder);
    return result;
}

ErrorCode CLocalFtpClient::RemoveDirectory(const plib::TString& folder)
{
    auto handler = LockHandler();
    // rmdir refuses a folder that still has entries, so nothing is removed recursively.
    ErrorCode result = FolderResult(::rmdir(folder.ToNarrow().c_str()) == 0);
    if (handler) handler->OnRemoveDirectory(result, folder);
    return result;
}

ErrorCode CLocalFtpClient::DeleteFile(const plib::TString& file)
{
    auto handler = LockHandler();
    ErrorCode result = FolderResult(::unlink(file.ToNarrow().c_str()) == 0);
    if (handler) handler->OnDeleteFile(result, file);
    return result;
}

ErrorCode CLocalFtpClient::RenameFile(const plib::TString& oldPath, const plib::TString& newPath)
{
    auto handler = LockHandler();
    ErrorCode result = FolderResult(plib::FileUtil::MoveFile(oldPath, newPath));
    if (handler) handler->OnRenameFile(result, oldPath, newPath);
    return result;
}

// Unlike the operations above, this refusal is neither logged nor reported to the handler.
ErrorCode CLocalFtpClient::SetTranslationMode(ETranslationMode) { return ErrorCode(ErrorCode::Error); }

ErrorCode CLocalFtpClient::GetCurrentDirectory(plib::TString&) { return ErrorCode(ErrorCode::Error); }

}  // namespace Ftp
