#include "server/ftp/ErrorCode.h"

namespace Ftp {

ErrorCode::ErrorCode(const plib::TString& text, int32_t code)
    : Message(text.IsEmpty() ? plib::TString() : text.Trim(plib::kWhitespace)), Code(code) {}

ErrorCode::ErrorCode(int32_t code) : Code(code) {}

ErrorCode::ErrorCode(const ErrorCode& source, const plib::TString& overrideText) {
    Assign(source, overrideText);
}

void ErrorCode::Assign(const ErrorCode& source, const plib::TString& overrideText) {
    Code = source.Code;
    Message = overrideText.IsEmpty() ? source.Message : overrideText.Trim(plib::kWhitespace);
}

plib::TString ErrorCode::CodeText(int32_t code) {
    switch (code) {
    case Error: return u"Error";
    case Complete: return u"Complete";
    case PathNotFound: return u"Path not found";
    case FileNotFound: return u"File not found";
    case AccessDenied: return u"Access denied";
    case EndOfFile: return u"Complete";
    case Cancelled: return u"Cancelled";
    case InProgress: return u"In progress";
    case ConnectionLost: return u"Connection lost";
    case Unsupported: return u"Operation unsupported";
    default: return plib::TString();
    }
}

plib::TString ErrorCode::GetText(bool useMessage) const {
    if (useMessage && !Message.IsEmpty()) return Message;
    return CodeText(Code);
}

}  // namespace Ftp
