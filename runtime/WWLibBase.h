/*
 * Stores the outcome of a system call, turns it into text or an exception, and shares handles
 * among wrappers. A derived constructor makes its call and passes the code to Record, which keeps
 * function name and code in CBase; the text methods read those two fields when asked. In form 1
 * Record throws, and the exception copies name, code and text, so it outlives the wrapper whose
 * constructor was left. CHandle adds a counted handle on top of this; its copies share the handle
 * but not the recorded result.
 */
#pragma once
// Base of the WWLib wrappers: each wrapper makes its system call in its
// constructor and then reports the outcome. Form 1 throws the family's
// exception on failure, form 0 records the failure for the caller to test.
#include <atomic>
#include <cstdio>

#include "runtime/Exceptions.h"
#include "runtime/StringExt.h"
#include "runtime/WinTypes.h"

namespace WWLib {

// N is not read in this class. It makes the two forms separate types, so that Record can pick its
// behaviour at compile time.
template <class E, int N>
class CBase {
public:
    CBase() = default;
    CBase(const CBase&) = default;
    CBase& operator=(const CBase&) = default;
    virtual ~CBase() = default;

    virtual bool Succeeded() const = 0;
    virtual bool Failed() const { return !Succeeded(); }
    virtual ucs2string GetFunctionName() const { return functionName_; }
    virtual E GetErrorCode() const { return errorCode_; }
    virtual ucs2string GetErrorText() const { return ucs2string(); }
    virtual ucs2string GetStatusText() const { return Succeeded() ? GetSuccessText() : GetFailureText(); }
    virtual void CopyResult(const CBase& other) {
        functionName_ = other.functionName_;
        errorCode_ = other.errorCode_;
    }
    virtual ucs2string GetErrorSource() const { return ucs2string(); }
    virtual ucs2string GetSuccessText() const { return ucs2string(functionName_ + u" succeeded."); }
    // Joins name, source, number and text. A failed CWinApiBase call with code 5 gives
    // "RemoveDirectoryW() failed: Windows error: 5: " and the system's text; a wrapper with
    // neither source nor text ends as "failed: error code: 5."
    virtual ucs2string GetFailureText() const {
        ucs2string text(functionName_ + u" failed: ");
        ucs2string source = GetErrorSource();
        if (!source.empty())
            text += source + u" error: ";
        else
            text += u"error code: ";
        // A 64-bit value has at most 20 decimal digits, so 32 bytes hold it with its terminator.
        // The digits are ASCII, so each char widens to one char16_t.
        char num[32];
        snprintf(num, sizeof(num), "%llu", static_cast<unsigned long long>(errorCode_));
        for (const char* p = num; *p; ++p) text.push_back(static_cast<char16_t>(*p));
        ucs2string errorText = GetErrorText();
        if (!errorText.empty())
            text += u": " + errorText;
        else
            text += u".";
        return text;
    }

protected:
    void SetResult(const char16_t* functionName, E code) {
        functionName_ = functionName;
        errorCode_ = code;
    }
    void ClearResult() {
        functionName_.clear();
        errorCode_ = 0;
    }

private:
    ucs2string functionName_;
    E errorCode_ = 0;
};

template <int N>
class CWinApiBase : public CBase<DWORD, N> {
public:
    bool Succeeded() const override { return this->GetErrorCode() == 0; }
    ucs2string GetErrorText() const override { return WinErrorMessage::SystemTextW(this->GetErrorCode()); }
    ucs2string GetErrorSource() const override { return ucs2string(u"Windows"); }

protected:
    // Records a failed call; the throwing form raises Ex built from this
    // wrapper. A code of 0 counts as success. Returns true on failure.
    template <class Ex>
    bool Record(const char16_t* functionName, DWORD code) {
        // Stored before the throw below, because Ex reads name and code back out of this object.
        this->SetResult(functionName, code);
        if (code == 0) {
            this->ClearResult();
            return false;
        }
        // The derived constructor is still running here, but CWinApiBase is complete, so the
        // virtual text methods that Ex calls already give the Windows texts.
        if constexpr (N == 1) throw Ex(*this);
        return true;
    }
};

class BaseException : public TException {
public:
    explicit BaseException(const ucs2string& message) : TException(message) {}
};

template <class E>
class BaseExceptionEx : public BaseException {
public:
    // The two forms share no common base, so each needs its own constructor; both delegate to the
    // private template, which copies the fields.
    explicit BaseExceptionEx(const CWinApiBase<1>& w) : BaseExceptionEx(w.GetStatusText(), w) {}
    explicit BaseExceptionEx(const CWinApiBase<0>& w) : BaseExceptionEx(w.GetStatusText(), w) {}
    BaseExceptionEx(const BaseExceptionEx&) = default;

    const ucs2string& GetFunctionName() const { return functionName_; }
    E GetErrorCode() const { return errorCode_; }
    const ucs2string& GetErrorText() const { return errorText_; }

private:
    template <class W>
    BaseExceptionEx(const ucs2string& message, const W& w)
        : BaseException(message),
          functionName_(w.GetFunctionName()),
          errorCode_(w.GetErrorCode()),
          errorText_(w.GetErrorText()) {}

    ucs2string functionName_;
    E errorCode_;
    ucs2string errorText_;
};

// Gives each family its own type, so a caller can catch one family alone or all of them as
// BaseException. The closing semicolon comes from the place of use.
#define WWLIB_FAMILY_EXCEPTION(Name)                                          \
    class Name : public BaseExceptionEx<DWORD> {                              \
    public:                                                                   \
        explicit Name(const CWinApiBase<1>& w) : BaseExceptionEx<DWORD>(w) {} \
        explicit Name(const CWinApiBase<0>& w) : BaseExceptionEx<DWORD>(w) {} \
        Name(const Name&) = default;                                          \
    }

WWLIB_FAMILY_EXCEPTION(EventException);
WWLIB_FAMILY_EXCEPTION(FileException);
WWLIB_FAMILY_EXCEPTION(DirException);
WWLIB_FAMILY_EXCEPTION(PathException);

// A handle shared by count among copies; the last owning holder closes it.
template <int N>
class CHandle : public CWinApiBase<N> {
public:
    // An owning holder without a handle yet; a derived constructor stores the one it obtains
    // through SetHandle.
    CHandle() : handle_(INVALID_HANDLE_VALUE), owns_(true), count_(new std::atomic<int32_t>(1)) {}
    // Borrows h: owns_ is false, so neither this holder nor its copies close it.
    explicit CHandle(HANDLE h) : handle_(h), owns_(false), count_(new std::atomic<int32_t>(1)) {}
    // Joins the source's count. The copy starts without a recorded failure, so the outcome of the
    // call has to be read from the original.
    CHandle(const CHandle& o) : CWinApiBase<N>(), handle_(o.handle_), owns_(o.owns_), count_(o.count_) {
        this->ClearResult();
        if (count_) count_->fetch_add(1);
    }
    CHandle& operator=(const CHandle& o) {
        // Holders with the same count already share one handle, so there is nothing to release or
        // take over.
        if (this == &o || count_ == o.count_) return *this;
        ReleaseHandle();
        handle_ = o.handle_;
        owns_ = o.owns_;
        count_ = o.count_;
        if (count_) count_->fetch_add(1);
        return *this;
    }
    ~CHandle() override { ReleaseHandle(); }

    HANDLE GetHandle() const { return handle_; }
    bool OwnsHandle() const { return owns_; }

protected:
    // Changes this object alone and does not close the previous handle, so it belongs in the
    // constructor, before copies exist.
    void SetHandle(HANDLE h) { handle_ = h; }

private:
    void ReleaseHandle() {
        if (!count_) return;
        // fetch_sub returns the value before the subtraction, so 1 marks the last holder. The
        // count is freed for borrowed handles too; the handle is closed only if owned and not
        // negative.
        if (count_->fetch_sub(1) == 1) {
            if (owns_ && handle_ >= 0) CloseHandle(handle_);
            delete count_;
        }
        count_ = nullptr;
    }

    HANDLE handle_;
    bool owns_;
    std::atomic<int32_t>* count_;
};

}  // namespace WWLib
