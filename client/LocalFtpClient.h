#pragma once
// The local file system behind the client interface: lists, makes and removes
// folders, deletes and renames; no transfers. The single root "/" stands for
// the list of drives.
#include "client/Client.h"

namespace Ftp {

class CLocalFtpClient : public IClient {
public:
    CLocalFtpClient();
    ~CLocalFtpClient() override;

    ErrorCode Connect(const plib::CInetAddress& address, const plib::TString& user,
                      const plib::TString& password) override;
    ErrorCode ListFiles(const plib::TString& path, FileList& records) override;
    ErrorCode UploadFile(const plib::TString& localPath, const plib::TString& remotePath, uint64_t offset) override;
    ErrorCode DownloadFile(const plib::TString& localPath, const plib::TString& remotePath) override;
    ErrorCode CreateDirectory(const plib::TString& folder) override;
    ErrorCode RemoveDirectory(const plib::TString& folder) override;
    ErrorCode DeleteFile(const plib::TString& file) override;
    ErrorCode RenameFile(const plib::TString& oldPath, const plib::TString& newPath) override;
    ErrorCode SetTranslationMode(ETranslationMode mode) override;
    ErrorCode GetCurrentDirectory(plib::TString& folder) override;

private:
    ErrorCode FolderResult(bool ok);
};

}  // namespace Ftp
