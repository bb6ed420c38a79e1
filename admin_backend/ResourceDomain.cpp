#include "admin_backend/ResourceDomain.h"

#include "platform/core/Logger.h"

using plib::TString;

IResourceDomain::CProcessingException::CProcessingException(int32_t code, const TString& message)
    : std::runtime_error(""), m_code(code), m_message(message) {
    plib::Log(plib::kLogError, TString(u"ProcessingException: ") + TString::FromInt(code) + u" : " + message);
}

IResourceDomain::~IResourceDomain() = default;

IResourceDomain::Bytes IResourceDomain::Get(const TString&) {
    throw CProcessingException(2, u"GET method is not supported for this resource");
}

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
        default: return u"500 Internal server error";
    }
}

bool IsValidPrincipalName(const plib::TString& name) {
    if (name.Trim(plib::kWhitespace).IsEmpty()) return false;
    for (int32_t i = 0; i < name.GetLength(); ++i) {
        const char16_t c = name[i];
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == u'/' || c == u'\\') return false;
    }
    return true;
}
