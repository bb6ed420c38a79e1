#pragma once
// HTTP and HTTPS file-access server of one access point and its connection
// handler: request intake, Basic authentication, downloads with ranges,
// folder listings with icons, and form uploads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/HttpRequest.h"
#include "config/PersistedAccessPoint.h"
#include "platform/core/TString.h"
#include "platform/net/InetAddress.h"
#include "platform/net/ServerLoop.h"
#include "platform/net/Socket.h"
#include "server/ftp/ErrorCode.h"
#include "server/ftp/IServer.h"
#include "server/ftp/ServerHandler.h"
#include "server/http/HttpMessageSplitter.h"

namespace Ftp {

class CHttpServer : public IServer, public plib::CIpServerLoop {
public:
    // An empty private-key path serves plain HTTP, any other HTTPS.
    CHttpServer(const plib::CInetAddress& address, const plib::TString& name, const CHttpSettings& settings,
                const plib::TString& privateKeyFile, const plib::TString& certificateFile);
    ~CHttpServer() override;

    int32_t Run() override { return plib::CIpServerLoop::Run(); }
    bool SetAcceptPaused(bool paused) override { return paused ? PauseAccepting() : ResumeAccepting(); }

    const CHttpSettings& GetSettings() const { return m_Settings; }
    const plib::TString& GetPrivateKeyFile() const { return m_PrivateKeyFile; }
    const plib::TString& GetCertificateFile() const { return m_CertificateFile; }

private:
    CHttpSettings m_Settings;
    plib::TString m_PrivateKeyFile;
    plib::TString m_CertificateFile;
};

class CHttpClientHandler : public plib::CIpServerLoop::IClientHandler {
public:
    // File bytes asked of the server handler per download call.
    static constexpr uint32_t kDownloadPiece = 262144;
    // Bytes lent by the server handler per sendfile piece.
    static constexpr uint32_t kSendfilePiece = 4u << 20;
    // A lent file piece up to this size that ends the reply is read and sent
    // with the head in one send: one segment instead of two, no sendfile.
    static constexpr uint32_t kSmallReplyBody = 65536;
    static constexpr uint32_t kBodyTimeoutMs = 30000;

    explicit CHttpClientHandler(CHttpServer& server);
    ~CHttpClientHandler() override;

    void OnConnected() override;
    void OnDataFromClient(const std::vector<uint8_t>& data) override;
    void OnDisconnected() override {}
    void OnPoll() override;
    bool PollsIdle() const override { return true; }
    // Plain keep-alive connections wait in the connection pool between
    // requests; TLS ones read through their own records.
    bool ServedByPool() const override { return m_Pooled; }
    virtual void HandleRequest(const CHttpRequest& request);

    // Reply writers. The status text may carry further header lines after
    // "\r\n".
    bool SendHeader(const plib::TString& status, const plib::TString& contentType, uint64_t contentLength);
    std::string MakeHeader(const plib::TString& status, const plib::TString& contentType, uint64_t contentLength);
    // The same from bytes (status trimmed already).
    bool SendHeader(std::string_view status, std::string_view contentType, uint64_t contentLength);
    std::string MakeHeader(std::string_view status, std::string_view contentType, uint64_t contentLength);
    // The same, appended to out.
    void AppendHeader(std::string& out, std::string_view status, std::string_view contentType, uint64_t contentLength);
    bool SendHtml(const plib::TString& status, const plib::TString& page, bool compress);
    // Error page by the code (404, 403, 500); the connection then closes.
    void SendError(const ErrorCode& error);
    void SendErrorStatus(const plib::TString& status, const plib::TString& description);
    void CloseIfStopping();

    static plib::TString MakeETag(const WIN32_FIND_DATAW& info);
    static std::string MakeETagText(const WIN32_FIND_DATAW& info);
    static plib::TString GetIfMatch(const CHttpRequest& request);
    static plib::TString GetBoundary(const CHttpRequest& request);
    static plib::TString GetUploadFileName(const CHttpRequest& partHeaders);
    static bool AcceptsDeflate(const CHttpRequest& request);
    // Folders first, ".." before other folders, then names without regard
    // to case; below zero when a goes first.
    static int CompareEntries(const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b, bool ascending);
    // Where the html templates are: beside the program, else the share folder.
    static plib::TString GetTemplatePath(const plib::TString& name);

private:
    void HandleHead(const uint8_t* head, size_t size);
    void Handle_GET(const CHttpRequest& request);
    void Handle_POST(const CHttpRequest& request);
    bool HandleIconRequest(const CHttpRequest& request);
    bool SendDirectoryListing(const CHttpRequest& request);
    void SendFile(const CHttpRequest& request, const WIN32_FIND_DATAW& info);
    plib::TString MakeIconLink(const WIN32_FIND_DATAW& entry, const plib::TString& folderUrl, size_t entryCount);
    // more: the rest of the reply follows at once, sent by this thread.
    bool SendRaw(const void* data, size_t length, bool more = false);
    // Sends a lent file range with sendfile (plain TCP only).
    bool SendFileRange(const Ftp::CFileRange& range);
    bool IsOpen() const;
    void CloseConnection();

    CAuthenticationInfo m_Session;
    // The record of a download's transfer session, filled anew for each
    // one: its texts keep their buffers from one request to the next.
    std::optional<CAuthenticationInfo> m_TransferRecord;
    CHttpMessageSplitter m_Splitter;
    std::shared_ptr<IServerHandler> m_Handler;
    CHttpSettings m_Settings;
    plib::TString m_PrivateKeyFile;
    plib::TString m_CertificateFile;
    int m_TcpSendBufferSize = 0;
    plib::TString m_Realm;
    // The last request's Authorization bytes and what they decode to: a
    // keep-alive client sends the same ones with every request. Bounded by
    // the size of a head.
    struct CKnownCredentials {
        std::string Bytes;
        plib::TString UserName;
        plib::TString Password;
        bool Malformed = false;
        bool Valid = false;
    };
    CKnownCredentials m_Credentials;
    // The current request asked to end the connection after its reply.
    bool m_CloseAfterReply = false;
    bool m_Pooled = false;
    // HEAD: the reply is GET's without its body.
    bool m_HeadOnly = false;
};

}  // namespace Ftp
