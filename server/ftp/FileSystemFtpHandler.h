#pragma once
// Server handler that works on the local file system with no users, rights or
// limits of its own; the policy handler forwards to it after its checks.
#include "server/ftp/ServerHandler.h"

namespace Ftp {

class CFileSystemFtpHandler : public IServerHandler {
public:
    CFileSystemFtpHandler() = default;
    ~CFileSystemFtpHandler() override;

    ErrorCode GetWelcomeMessage(CAuthenticationInfo& session) override;
    ErrorCode Login(CAuthenticationInfo& session) override;
    ErrorCode ListFiles(CAuthenticationInfo& session, const plib::TString& path,
                        std::vector<WIN32_FIND_DATAW>& entries) override;
    ErrorCode OnDownloadFile(CAuthenticationInfo& session, const plib::TString& path, int64_t offset, uint32_t count,
                             ByteVector& buffer) override;
    ErrorCode OnUploadFile(CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                           const ByteVector& data, int64_t expectedSize) override;
    ErrorCode OnSiteCommand(CAuthenticationInfo& session, const plib::TString& currentDirectory,
                            const plib::TString& commandLine, SiteOutputWriter writer) override;
    ErrorCode GetFileInfo(CAuthenticationInfo& session, const plib::TString& path, WIN32_FIND_DATAW& info) override;
    // GetFileInfo of a local path its caller opened for reading (checked,
    // as the session's identity), measured through fd, which this takes: a
    // file is kept for the session's download of path that starts next on
    // this thread, anything else closed.
    ErrorCode GetOpenedFileInfo(const CAuthenticationInfo& session, const plib::TString& path, int fd,
                                WIN32_FIND_DATAW& info);
    ErrorCode OnDeleteFile(CAuthenticationInfo& session, const plib::TString& path) override;
    ErrorCode OnCreateDirectory(CAuthenticationInfo& session, const plib::TString& path) override;
    ErrorCode OnRemoveDirectory(CAuthenticationInfo& session, const plib::TString& path) override;
    ErrorCode OnRenameFile(CAuthenticationInfo& session, const plib::TString& oldPath,
                           const plib::TString& newPath) override;
    // Closes the file a transfer of this session kept open on this thread.
    void OnClientDisconnected(CAuthenticationInfo& session) override;
    // Whether a transfer of this session on this thread holds path open.
    bool HoldsOpenFile(const CAuthenticationInfo& session, const plib::TString& path, bool writable) const;
    // Whether GetOpenedFileInfo keeps path for the session's next download.
    bool HoldsLookedUpFile(const CAuthenticationInfo& session, const plib::TString& path) const;
    // The size of the file GetOpenedFileInfo kept on this thread (as it
    // measured the descriptor), or -1 when it kept none.
    int64_t KeptFileSize() const;
    // Lends the file of a local path; handlers built on this one say whether
    // they lend (SupportsFileRanges), as their paths may need mapping first.
    ErrorCode OnDownloadFileRange(CAuthenticationInfo& session, const plib::TString& path, int64_t offset,
                                  uint32_t count, CFileRange& range) override;
    // Lends the file of a local path to the writer, as OnDownloadFileRange lends it.
    ErrorCode OnUploadFileRange(CAuthenticationInfo& session, const plib::TString& path, int64_t offset, size_t count,
                                const FileRangeWriter& writer, int64_t expectedSize) override;

    // Lists folder (which ends with a separator); "." never, ".." only with includeParent.
    virtual ErrorCode ListDirectory(CAuthenticationInfo& session, const plib::TString& path,
                                    std::vector<WIN32_FIND_DATAW>& entries, bool includeParent);
    // ListDirectory in pieces (IServerHandler::ListFilesBatch). The position
    // is the folder stream's own, which holds across openings of the folder,
    // so nothing stays open between pieces.
    ErrorCode ListDirectoryBatch(CAuthenticationInfo& session, const plib::TString& path, uint64_t& position,
                                 size_t max, std::vector<WIN32_FIND_DATAW>& entries, bool includeParent);
    // Size and modification time of a local path. Not the handler
    // operations of the same purpose: handlers built on this one map their
    // paths first, and the base's answer (unsupported) stays theirs until
    // they do.
    ErrorCode SetFileSize(CAuthenticationInfo& session, const plib::TString& path, int64_t size);
    ErrorCode SetFileTime(CAuthenticationInfo& session, const plib::TString& path, int64_t modifyTime);

    // Maps an errno value (0: none) to a result, logging "Error: " for failures.
    static ErrorCode MapError(int err);

private:
    // size: the file's size when the open just measured it, else -1.
    int OpenForDownload(CAuthenticationInfo& session, const plib::TString& path, int64_t offset, uint32_t count,
                        int64_t& size);
    // The upload's file, opened as OnUploadFile's first block opens it; -1 and failure set when it cannot be.
    int OpenForUpload(CAuthenticationInfo& session, const plib::TString& path, int64_t offset, bool hasData,
                      int64_t expectedSize, ErrorCode& failure);
};

}  // namespace Ftp
