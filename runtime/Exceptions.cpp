/*
 * Builds exception messages and Windows error texts in narrow and wide form. The anonymous helpers
 * make the text as std::string, and the WinErrorMessage functions and SystemError constructors
 * turn it into the string type needed. TException stores the form it was given and converts wide
 * to narrow only when asked. Record is the path for code that reports through a NoCrtOpCx instead
 * of throwing.
 */
#include "runtime/Exceptions.h"

#include <cstdio>

#include "platform/core/WinError.h"

namespace {

// The platform's text of the number, else a numbered fallback.
std::string SystemText(uint32_t code) {
    std::string sys = plib::GetSystemErrorText(code).ToNarrow();
    while (!sys.empty() && (sys.back() == '\r' || sys.back() == '\n')) sys.pop_back();
    if (!sys.empty()) return sys;
    char buf[128];
    snprintf(buf, sizeof(buf), "Error errorCode %u received.", code);
    return buf;
}

// 5 gives "Windows error 5", while 100000 gives "Windows error 0x000186a0".
std::string Number(uint32_t code) {
    char buf[64];
    if (code < 100000)
        snprintf(buf, sizeof(buf), "Windows error %u", code);
    else
        snprintf(buf, sizeof(buf), "Windows error 0x%08x", code);
    return buf;
}

std::string FullText(uint32_t code) {
    std::string text = SystemText(code);
    std::string out = Number(code);
    if (!text.empty()) out += ": " + text;
    return out;
}

ucs2string Widen(const std::string& ascii) {
    ucs2string out;
    // The unsigned loop variable keeps bytes from 0x80 up from being sign-extended. Each byte
    // becomes one unit, which is correct for ASCII text.
    for (unsigned char c : ascii) out.push_back(c);
    return out;
}

dbcsstring Ansi(const std::string& ascii) { return dbcsstring(RuntimeAnsiCodePage(), ascii); }

}  // namespace

TException::TException(const dbcsstring& message) : narrowMessage_(message) {}

TException::TException(const ucs2string& message)
    : wide_(true), wideMessage_(message), narrowMessage_(RuntimeAnsiCodePage()) {}

TException::TException(const char* message) : narrowMessage_(RuntimeAnsiCodePage(), message ? message : "") {}

TException::~TException() {
    wideMessage_.Wipe();
    narrowMessage_.Wipe();
}

// Converts at most once after success, as the narrow text is then no longer empty. Exceptions are
// swallowed because the function is noexcept. The pointer belongs to this object and must not
// outlive it.
const char* TException::what() const noexcept {
    try {
        if (wide_ && narrowMessage_.empty() && !wideMessage_.empty()) {
            dbcsstring::FromUcs2(wideMessage_, narrowMessage_);
        }
    } catch (...) {
    }
    return narrowMessage_.c_str();
}

dbcsstring TException::NarrowCopy() const {
    // Called for its side effect of filling narrowMessage_.
    what();
    return narrowMessage_;
}

ucs2string TException::WideMessage() const {
    if (wide_) return wideMessage_;
    return ucs2string(narrowMessage_);
}

SystemError::SystemError(uint32_t code) : TException(WinErrorMessage::FullTextW(code)), code_(code) {}

SystemError::SystemError(const ucs2string& function, uint32_t code)
    : TException(ucs2string(function + u" failed: " + WinErrorMessage::FullTextW(code))), code_(code) {}

SystemError::SystemError(const char* function, uint32_t code)
    : TException(Ansi(std::string(function ? function : "") + " failed: " + FullText(code))), code_(code) {}

uint32_t NarrowInt(uint64_t value) {
    // 0xFFFFFFFF still passes; 0x100000000 is the first value to throw.
    if (value > 0xFFFFFFFFull) throw AException("NarrowInt: integer overflow");
    return static_cast<uint32_t>(value);
}

namespace WinErrorMessage {

dbcsstring SystemTextA(uint32_t code) { return Ansi(SystemText(code)); }
ucs2string SystemTextW(uint32_t code) { return Widen(SystemText(code)); }
dbcsstring FullTextA(uint32_t code) { return Ansi(FullText(code)); }
ucs2string FullTextW(uint32_t code) { return Widen(FullText(code)); }

uint32_t Record(NoCrtOpCx& cx, const char* function, uint32_t code) {
    // A context that has already failed to allocate keeps its value, and nothing is added.
    if (cx.af_) return cx.af_;
    NoCrtString<char> text("The system function ");
    text.Append(function ? function : "");
    text.Append(" failed: ");
    text.Append(Number(code).c_str());
    text.Append(": ");
    text.Append(SystemText(code).c_str());
    // One check after all the appends covers the whole text; a failure is handed to the context
    // instead of a cut-off message.
    if (text.af_) {
        cx.af_ = text.af_;
        return cx.af_;
    }
    return cx.AddError(text);
}

}  // namespace WinErrorMessage
