#pragma once
// FTP client over one control connection; listings come over the control
// connection ("STAT -a"), transfers over passive or active data connections.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/Client.h"
#include "platform/net/DataSplitter.h"
#include "platform/net/Socket.h"

namespace Ftp {

class CFtpClient : public IClient {
public:
    enum EDataConnectionMode : int32_t { Passive = 0, Active = 1, Auto = 2 };
    enum ECompressionMode : int32_t { NoCompression = 0, ModeZZlib = 1, ModeZBzip2 = 2 };

    CFtpClient();
    ~CFtpClient() override;

    ErrorCode Connect(const plib::CInetAddress& address, const plib::TString& user,
                      const plib::TString& password) override;
    ErrorCode ListFiles(const plib::TString& folder, FileList& records) override;
    ErrorCode UploadFile(const plib::TString& localPath, const plib::TString& remotePath, uint64_t position) override;
    ErrorCode DownloadFile(const plib::TString& localPath, const plib::TString& remotePath) override;
    ErrorCode CreateDirectory(const plib::TString& folder) override;
    ErrorCode RemoveDirectory(const plib::TString& folder) override;
    ErrorCode DeleteFile(const plib::TString& file) override;
    ErrorCode RenameFile(const plib::TString& oldPath, const plib::TString& newPath) override;
    ErrorCode SetTranslationMode(ETranslationMode mode) override;
    ErrorCode SendCustomCommand(const plib::TString& command) override;
    ErrorCode GetCurrentDirectory(plib::TString& folder) override;

    virtual ErrorCode Login(const plib::TString& user, const plib::TString& password);
    virtual void ReadReply();

    ErrorCode OpenSession(const std::shared_ptr<plib::CIpSocket>& socket, const plib::TString& user,
                          const plib::TString& password);
    plib::TString SendCommand(plib::TString& reply, plib::TString command, const plib::TString& argument);
    static ErrorCode ReplyToErrorCode(const plib::TString& line);
    plib::TString ReadPendingLines(uint32_t timeoutMs);
    // Reads a multi-line reply; each line of its text (without the code
    // lines) is handed to take as it comes, so none needs to be kept whole.
    ErrorCode ReadMultilineReply(const std::function<void(const plib::TString&)>& take);

    ErrorCode RequestFeatures();
    bool HasFeature(const plib::TString& name) const;
    std::string EncodeCommand(const plib::TString& text) const;
    plib::TString DecodeReply(const std::vector<uint8_t>& bytes) const;
    ErrorCode SetCompressionMode(ECompressionMode mode);

    // Entries whose names are no plain names (empty, ".", "..", holding "/"
    // or NUL) are left out and counted in skipped; at most limit entries.
    static FileList ParseListing(const std::vector<plib::TString>& lines, size_t* skipped = nullptr,
                                 size_t limit = kMaxListingEntries);
    // One line of a listing: an entry (in record), a line left out as above,
    // or no entry at all.
    enum class LineKind { None, Entry, Skipped };
    static LineKind ParseListingLine(const std::string& line, WIN32_FIND_DATAW& record);

    void SetDataConnectionMode(EDataConnectionMode mode) { m_DataConnectionMode = mode; }
    EDataConnectionMode GetDataConnectionMode() const { return m_DataConnectionMode; }
    ECompressionMode GetCompressionMode() const { return m_CompressionMode; }
    const std::set<plib::TString, plib::TStringLessNoCase>& GetFeatures() const { return m_Features; }

    // The process-wide cache of server features, keyed by peer address.
    struct AddressLess {
        bool operator()(const plib::CInetAddress& a, const plib::CInetAddress& b) const;
    };
    using FeatureSet = std::set<plib::TString, plib::TStringLessNoCase>;
    using FeatureCache = std::map<plib::CInetAddress, FeatureSet, AddressLess>;
    static plib::CGuardedValue<FeatureCache>& GetFeatureCache();

protected:
    bool EstablishDataConnection(plib::TString& command, const plib::TString& argument, plib::CIpSocket& data,
                                 plib::TString& reply);
    bool OpenPassiveDataConnection(plib::TString& command, const plib::TString& argument, plib::CIpSocket& data,
                                   plib::TString& reply);
    bool OpenActiveDataConnection(plib::TString& command, const plib::TString& argument, plib::CIpSocket& data,
                                  plib::TString& reply);
    bool CheckResume(const plib::TString& localPath, const plib::TString& remotePath, uint64_t position);
    ErrorCode SendBuffer(ErrorCode& result, const plib::TString& localPath, const plib::TString& remotePath,
                         const std::vector<uint8_t>& buffer, uint64_t position, plib::CIpSocket& data,
                         uint64_t total);
    // One line from the control connection (with its "\r\n"); false when
    // nothing arrived in time.
    bool ReceiveLine(std::vector<uint8_t>& line, uint32_t timeoutMs);
    ErrorCode SimpleCommand(const char16_t* verb, const plib::TString& path,
                            void (IClientHandler::*callback)(ErrorCode, const plib::TString&));
    void ReportTransfer(const ErrorCode& result, bool upload, const plib::TString& localPath,
                        const plib::TString& remotePath, uint64_t done, uint64_t total);

    std::shared_ptr<plib::CIpSocket> m_Socket;
    FeatureSet m_Features;
    ECompressionMode m_CompressionMode = NoCompression;
    plib::CByteDataSplitter m_Splitter{'\n', 64 * 1024};
    EDataConnectionMode m_DataConnectionMode = Auto;
    plib::CInetAddress m_ServerAddress;
    // Set when a reply passed kMaxReplyBytes; the connection was closed.
    bool m_ReplyTooLong = false;
    ErrorCode ReplyTooLong();
};

}  // namespace Ftp
