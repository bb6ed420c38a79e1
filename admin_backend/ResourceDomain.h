#pragma once
// One administration resource tree, served under its URL root.
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/core/TString.h"
#include "platform/net/Socket.h"
#include "platform/sys/Xml.h"

class CPersistedVirtualDirectory;
class CPersistedUser;
class CPersistedWexaFtpSettings;

class IResourceDomain {
public:
    using Bytes = std::vector<uint8_t>;
    using Parameters = std::map<plib::TString, plib::TString>;

    // A refusal; its code picks the status line of the reply.
    class CProcessingException : public std::runtime_error {
    public:
        CProcessingException(int32_t code, const plib::TString& message);
        int32_t GetCode() const { return m_code; }
        const plib::TString& GetMessage() const { return m_message; }

    private:
        int32_t m_code;
        plib::TString m_message;
    };

    virtual plib::TString GetRootName() = 0;
    virtual Bytes Get(const plib::TString& name);
    // A domain that takes the connection over empties `connection`.
    virtual Bytes GetForConnection(std::shared_ptr<plib::CIpSocket>& connection, const plib::TString& name);
    virtual void Put(const plib::TString& name, const Bytes& body);
    virtual void Delete(const plib::TString& name);
    virtual void Post(const plib::TString& name, Parameters parameters);
    virtual ~IResourceDomain();
    virtual void OnVirtualDirectoryChanged(const CPersistedVirtualDirectory& record) {}
    virtual void OnUserChanged(const CPersistedUser& record) {}
    virtual void OnServerSettingsChanging(const CPersistedWexaFtpSettings& settings) {}

    // What a request body may hold: far more than any list of records an
    // administrator sends, far less than a parser's tree of it can cost.
    static plib::XmlBounds RequestBounds();
    // The body as text and as a document; refused (code 2) with the reason
    // when it breaks a bound, holds a DOCTYPE or does not parse.
    static plib::CXmlDocument ParseBody(const Bytes& body, plib::TString& text);
};

// A user or group name that can be stored and shown: not only blanks, no
// control characters (a CR or LF would split log lines and headers), and no
// "/" or "\\" (names become parts of paths and URLs).
bool IsValidPrincipalName(const plib::TString& name);

// Status line of a processing-exception code.
plib::TString GetStatusLineForCode(int32_t code);
