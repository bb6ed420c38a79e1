#pragma once
// Result of every server-handler operation.
#include <cstdint>

#include "platform/core/TString.h"

namespace Ftp {

struct ErrorCode {
    enum Codes : int32_t {
        Error = -1,
        Complete = 0,
        PathNotFound = 1,
        FileNotFound = 2,
        AccessDenied = 3,
        EndOfFile = 4,  // success that ends a sequence ("Complete")
        Cancelled = 5,
        InProgress = 6,
        ConnectionLost = 7,
        // What cannot work for this session whatever it retries (a SITE
        // command it does not have, an attribute the handler cannot set).
        Unsupported = 8,
        // A name the server does not take: one holding CR, LF or NUL would
        // break the lines of replies and listings that carry it.
        InvalidName = 9,
        // Refused for now, not for good: the server is too busy to answer
        // (a logon while too many password checks wait).
        TryLater = 10,
    };

    plib::TString Message;
    int32_t Code = Complete;

    ErrorCode() = default;
    // Message is trimmed of " \t\n\r".
    ErrorCode(const plib::TString& text, int32_t code);
    explicit ErrorCode(int32_t code);
    // Copy with an override: a non-empty override replaces the message.
    ErrorCode(const ErrorCode& source, const plib::TString& overrideText);
    ErrorCode(const ErrorCode&) = default;
    ErrorCode& operator=(const ErrorCode&) = default;
    virtual ~ErrorCode() = default;

    void Assign(const ErrorCode& source, const plib::TString& overrideText);

    // The message when asked for and not empty, else the text of the code.
    virtual plib::TString GetText(bool useMessage) const;
    bool IsSuccess() const { return Code == Complete || Code == EndOfFile || Code == InProgress; }

    static plib::TString CodeText(int32_t code);
};

}  // namespace Ftp
