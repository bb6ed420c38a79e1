#include "runtime/Exceptions.h"

#include <cstdio>

#include "platform/core/WinError.h"

namespace {

struct ErrorText {
    uint32_t code;
    const char* text;
};

// Texts of the Windows error numbers this layer records. Linux has no
// message tables of its own for them.
const ErrorText kTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {14, "Not enough storage is available to complete this operation."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {80, "The file exists."},
    {86, "The specified network password is not correct."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {145, "The directory is not empty."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1921, "The name of the file cannot be resolved by the system."},
    {2221, "The user name could not be found."},
    {2226, "This operation is only allowed on the primary domain controller of the domain."},
    {2245,
     "The password does not meet the password policy requirements. Check the minimum password length, password "
     "complexity and password history requirements."},
    {2351, "This computer name is invalid."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10048, "Only one usage of each socket address (protocol/network address/port is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10052,
     "The connection has been broken due to keep-alive activity detecting a failure while the operation was in "
     "progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10057,
     "A request to send or receive data was disallowed because the socket is not connected and (when sending on a "
     "datagram socket using a sendto call no address was supplied."},
    {10058,
     "A request to send or receive data was disallowed because the socket had already been shut down in that "
     "direction with a previous shutdown call."},
    {10060,
     "A connection attempt failed because the connected party did not properly respond after a period of time, or "
     "established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {11001, "No such host is known."},
    {11002, "This is usually a temporary error during hostname resolution and means that the local server did not "
            "receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
};

// The system's text (the platform's table), else the built-in fallback.
std::string SystemText(uint32_t code) {
    std::string sys = plib::GetSystemErrorText(code).ToNarrow();
    while (!sys.empty() && (sys.back() == '\r' || sys.back() == '\n')) sys.pop_back();
    if (!sys.empty()) return sys;
    for (const auto& e : kTexts)
        if (e.code == code) return e.text;
    char buf[128];
    snprintf(buf, sizeof(buf), "Error errorCode %u received.", code);
    return buf;
}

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
    if (value > 0xFFFFFFFFull) throw AException("NarrowInt: integer overflow");
    return static_cast<uint32_t>(value);
}

namespace WinErrorMessage {

dbcsstring SystemTextA(uint32_t code) { return Ansi(SystemText(code)); }
ucs2string SystemTextW(uint32_t code) { return Widen(SystemText(code)); }
dbcsstring FullTextA(uint32_t code) { return Ansi(FullText(code)); }
ucs2string FullTextW(uint32_t code) { return Widen(FullText(code)); }

uint32_t Record(NoCrtOpCx& cx, const char* function, uint32_t code) {
    if (cx.af_) return cx.af_;
    NoCrtString<char> text("The system function ");
    text.Append(function ? function : "");
    text.Append(" failed: ");
    text.Append(Number(code).c_str());
    text.Append(": ");
    text.Append(SystemText(code).c_str());
    if (text.af_) {
        cx.af_ = text.af_;
        return cx.af_;
    }
    return cx.AddError(text);
}

}  // namespace WinErrorMessage
