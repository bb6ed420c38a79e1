/*
 * Pairs a numeric result code with an optional message, trimming text as it is stored so that
 * GetText needs only an emptiness test to choose between the message and the code's fixed wording.
 */
#include "server/ftp/ErrorCode.h"

namespace Ftp {

namespace {

// text.Trim(plib::kWhitespace), without the two copies Trim makes when there
// is nothing to trim (as for nearly every result: most have no text at all).
plib::TString Trimmed(const plib::TString& text) {
    const std::u16string& all = text.ToU16();
    if (all.empty()) return plib::TString();
    // Reached only with non-empty text, which front() and back() below require.
    auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
    if (!space(all.front()) && !space(all.back()) && all.find(u'\0') == std::u16string::npos) return text;
    return text.Trim(plib::kWhitespace);
}

}  // namespace

ErrorCode::ErrorCode(const plib::TString& text, int32_t code) : Message(Trimmed(text)), Code(code) {}

ErrorCode::ErrorCode(int32_t code) : Code(code) {}

ErrorCode::ErrorCode(const ErrorCode& source, const plib::TString& overrideText) {
    Assign(source, overrideText);
}

void ErrorCode::Assign(const ErrorCode& source, const plib::TString& overrideText) {
    Code = source.Code;
    // Emptiness is tested before trimming, so an override of one space still replaces the source's
    // message, leaving nothing once trimmed.
    Message = overrideText.IsEmpty() ? source.Message : Trimmed(overrideText);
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
    case InvalidName: return u"Invalid file name";
    case TryLater: return u"Try again later";
    // A code outside the list, such as 99, yields empty text, so GetText can return an empty
    // string too.
    default: return plib::TString();
    }
}

plib::TString ErrorCode::GetText(bool useMessage) const {
    // With Code -1 and Message "Disk full", true gives "Disk full" and false gives "Error".
    if (useMessage && !Message.IsEmpty()) return Message;
    return CodeText(Code);
}

}  // namespace Ftp
