#pragma once
// Operation context of the exception-free layer: a failing operation records
// error, warning and info texts here and its caller decides what to report.
#include "runtime/NoCrtString.h"
#include "runtime/NoCrtVector.h"

class NoCrtOpCx {
public:
    using Text = NoCrtString<char>;

    uint32_t af_ = 0;  // allocation failure met while recording a message

    NoCrtOpCx() = default;
    NoCrtOpCx(const NoCrtOpCx&) = delete;
    NoCrtOpCx& operator=(const NoCrtOpCx&) = delete;

    void Reset();
    uint32_t AddError(const Text& text) { return Add(errors_, text); }
    uint32_t AddError(const char* text) { return Add(errors_, Text(text)); }
    uint32_t AddWarning(const Text& text) { return Add(warnings_, text); }
    uint32_t AddWarning(const char* text) { return Add(warnings_, Text(text)); }
    uint32_t AddInfo(const Text& text) { return Add(infos_, text); }
    uint32_t AddInfo(const char* text) { return Add(infos_, Text(text)); }

    bool HasFailed() const { return errors_.size() != 0; }
    const NoCrtVector<Text>& Errors() const { return errors_; }
    const NoCrtVector<Text>& Warnings() const { return warnings_; }
    const NoCrtVector<Text>& Infos() const { return infos_; }

    // Errors, then warnings, then infos, each "[Error] "-style prefixed and
    // separated within its section; empty once a recording failed.
    Text Report(const char* separator) const;

private:
    uint32_t Add(NoCrtVector<Text>& list, const Text& text);

    NoCrtVector<Text> infos_;
    NoCrtVector<Text> warnings_;
    NoCrtVector<Text> errors_;
};

// Result slot beside a context: set once, read only after it was set.
template <class T>
class NoCrtValue {
public:
    explicit NoCrtValue(T* target = nullptr) : target_(target) {}
    bool Store(const T& v) {
        if (target_) *target_ = v;
        good_ = true;
        return true;
    }
    bool Store() {
        good_ = true;
        return true;
    }
    bool Good() const { return good_; }
    const T& Get() const {
        NOCRT_ASSERT(good_ && target_, "NoCrtOpCx", "good_");
        return *target_;
    }

private:
    T* target_;
    bool good_ = false;
};
