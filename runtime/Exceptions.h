#pragma once
// Exceptions of the runtime base and the SSH library, and Windows error texts.
#include <cstdint>
#include <exception>

#include "runtime/NoCrtOpCx.h"
#include "runtime/StringExt.h"

class TException : public std::exception {
public:
    explicit TException(const dbcsstring& message);
    explicit TException(const ucs2string& message);
    explicit TException(const char* message);  // text in the ANSI code page
    TException(const TException&) = default;
    TException& operator=(const TException&) = default;
    ~TException() override;

    // The message in the ANSI code page; a wide message is converted once.
    const char* what() const noexcept override;
    dbcsstring NarrowCopy() const;
    // The message as wide text, whichever form it was built from.
    ucs2string WideMessage() const;

private:
    bool wide_ = false;
    ucs2string wideMessage_;
    mutable dbcsstring narrowMessage_;
};

// Errors found by the program's own logic (overflow, bad input).
class AException : public TException {
public:
    explicit AException(const dbcsstring& message) : TException(message) {}
    explicit AException(const char* message) : TException(message) {}
    AException(const AException&) = default;
};

// A failed system call, with its Windows error number.
class SystemError : public TException {
public:
    explicit SystemError(uint32_t code);
    SystemError(const ucs2string& function, uint32_t code);
    SystemError(const char* function, uint32_t code);
    SystemError(const SystemError&) = default;

    uint32_t GetErrorCode() const { return code_; }

private:
    uint32_t code_;
};

uint32_t NarrowInt(uint64_t value);  // throws AException on overflow
inline uint32_t NarrowInt(uint32_t value) { return value; }

namespace WinErrorMessage {

// The system's text for a Windows error number (never empty for a number
// that neither table knows: "Error errorCode N received.").
dbcsstring SystemTextA(uint32_t code);
ucs2string SystemTextW(uint32_t code);
// "Windows error N" (hexadecimal from 100000 up), then ": " and the text.
dbcsstring FullTextA(uint32_t code);
ucs2string FullTextW(uint32_t code);
// Records "The system function F failed: Windows error N: text" as an
// error of the context; returns the context's failure value.
uint32_t Record(NoCrtOpCx& cx, const char* function, uint32_t code);

}  // namespace WinErrorMessage
