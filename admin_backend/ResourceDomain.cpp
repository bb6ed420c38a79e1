/*
 * Supplies the common behaviour of the resource domains. The request methods refuse with code 2
 * until a domain overrides them, so a domain implements just what it supports. Refusals travel as
 * exceptions, and their code is turned into a status line here.
 */
#include "admin_backend/ResourceDomain.h"

#include "platform/core/Logger.h"

using plib::TString;

// what() stays empty; the text is reached through GetMessage. Constructing the exception already
// writes an error to the log, so build one only to throw it.
IResourceDomain::CProcessingException::CProcessingException(int32_t code, const TString& message)
    : std::runtime_error(""), m_code(code), m_message(message) {
    plib::Log(plib::kLogError, TString(u"ProcessingException: ") + TString::FromInt(code) + u" : " + message);
}

IResourceDomain::~IResourceDomain() = default;

plib::XmlBounds IResourceDomain::RequestBounds() {
    plib::XmlBounds bounds;
    bounds.MaxElements = 500000;
    bounds.MaxAttributes = 100000;
    bounds.MaxAttributesPerElement = plib::kXmlMaxAttributesPerElement;
    bounds.MaxDepth = 64;
    return bounds;
}

plib::CXmlDocument IResourceDomain::ParseBody(const Bytes& body, TString& text) {
    // Checks the raw bytes before they are copied or parsed, so an oversized body is refused
    // before a tree is built for it. An empty result means accepted; otherwise it holds the
    // reason.
    std::string refused = plib::CheckXmlShape(reinterpret_cast<const char*>(body.data()), body.size(), RequestBounds());
    if (!refused.empty()) throw CProcessingException(2, TString(u"The request body is refused: ") + TString(refused));
    text = TString(std::string(body.begin(), body.end()));
    plib::CXmlDocument document;
    if (!document.LoadXml(text) || !document.GetRoot().IsValid())
        throw CProcessingException(2, u"The request body is not a well-formed XML document");
    return document;
}

IResourceDomain::Bytes IResourceDomain::Get(const TString&) {
    throw CProcessingException(2, u"GET method is not supported for this resource");
}

// Leaves the connection with the caller.
IResourceDomain::Bytes IResourceDomain::GetForConnection(std::shared_ptr<plib::CIpSocket>&, const TString& name) {
    return Get(name);
}

void IResourceDomain::Put(const TString&, const Bytes&) {
    throw CProcessingException(2, u"PUT method is not supported for this resource");
}

void IResourceDomain::Delete(const TString&) {
    throw CProcessingException(2, u"DELETE method is not supported for this resource");
}

void IResourceDomain::Post(const TString&, Parameters) {
    throw CProcessingException(2, u"POST method is not supported for this resource");
}

TString GetStatusLineForCode(int32_t code) {
    switch (code) {
        case 0: return u"400 unknown domain";
        case 1: return u"404 Not found";
        case 2: return u"400 Bad request";
        case 3: return u"409 Resource conflict";
        case 5: return u"200 Server will restart";
        // Codes without a case end here, such as the 4 thrown when the settings cannot be saved.
        default: return u"500 Internal server error";
    }
}

bool IsValidPrincipalName(const plib::TString& name) {
    // Trims only for the test: " bob " passes with its blanks, while a name of blanks alone fails.
    if (name.Trim(plib::kWhitespace).IsEmpty()) return false;
    for (int32_t i = 0; i < name.GetLength(); ++i) {
        const char16_t c = name[i];
        // Refuses both control ranges: a tab (0x09) and 0x85 fail, while 0xA0 and above pass.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == u'/' || c == u'\\') return false;
    }
    return true;
}
