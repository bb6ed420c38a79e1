/*
 * Builds one class per encoding on a shared template over std::basic_string. The template answers
 * questions about validity, code page, trail units and byte order mark with defaults for plain
 * text of fixed width, and the classes override the answers that differ. Text passes between
 * encodings through static To and From functions that read a const source and fill a destination
 * given by reference; they return nothing, so a caller learns the outcome from the destination.
 * The free functions at the end pick the encoding by number at run time, and AutoCleanString ties
 * the wiping of a string to the end of a scope.
 */
#pragma once
// String classes of the runtime base: standard strings that also tell their
// encoding. ucs2string holds UTF-16 units, utf8string UTF-8 bytes, ascstring
// 7-bit ASCII, dbcsstring bytes of a numbered code page, ucs4string code points.
#include <cstdint>
#include <new>
#include <string>
#include <string.h>

#include "runtime/NoCrtString.h"
#include "runtime/datavect.h"

// Code page numbers used as encoding selectors.
constexpr uint32_t CP_UTF16LE = 1200;
constexpr uint32_t CP_UTF7 = 65000;
constexpr uint32_t CP_UTF8 = 65001;
constexpr uint32_t CP_UCS4 = 65501;
constexpr uint32_t CP_ASCII = 65502;

// The process's "ANSI" code page: UTF-8 unless set otherwise.
uint32_t RuntimeAnsiCodePage();
// Also switches the platform text layer; false for a code page iconv lacks.
bool SetRuntimeAnsiCodePage(uint32_t cp);

using NoCrtWString = NoCrtString<char16_t>;

// The virtual defaults describe an encoding in which a unit is a whole character, no mark exists
// and all content is valid. HasBom, CharCount and DataAfterBom work through these virtual calls,
// so a derived class changes their results by overriding the small queries.
template <class T>
class basic_string_ext : public std::basic_string<T> {
public:
    using base_type = std::basic_string<T>;
    using const_iterator = typename base_type::const_iterator;

    basic_string_ext() = default;
    basic_string_ext(const basic_string_ext&) = default;
    basic_string_ext(basic_string_ext&&) noexcept = default;
    basic_string_ext& operator=(const basic_string_ext&) = default;
    basic_string_ext& operator=(basic_string_ext&&) noexcept = default;
    basic_string_ext(const base_type& s) : base_type(s) {}
    // Takes exactly n units, zeros included, whereas the pointer-only constructor stops at the
    // first zero.
    basic_string_ext(const T* p, size_t n) : base_type(p, n) {}
    // A null pointer gives an empty string; handing it on to std::basic_string would be undefined
    // behaviour. ascstring and ucs2string build on this, so they accept null too.
    explicit basic_string_ext(const T* p) : base_type(p ? base_type(p) : base_type()) {}
    using base_type::operator=;

    // ucs2string and ucs4string keep this answer, so for them true says nothing about lone
    // surrogates or code points out of range.
    virtual bool IsValid() const { return true; }
    virtual uint32_t GetCodePage() const { return 0; }
    // The iterator and index forms belong together: overriding only one in a derived class hides
    // the other there.
    virtual int TrailCount(const_iterator) const { return 0; }
    virtual int TrailCount(size_t) const { return 0; }
    virtual bool IsTrail(const_iterator) const { return false; }
    virtual bool IsTrail(size_t) const { return false; }
    // Must agree with GetBomLength(), which says how many units may be read here. The default is a
    // lone terminator, so the pointer is never null.
    virtual const T* GetBom() const {
        static const T none[1] = {0};
        return none;
    }
    // Counted in units of T, not in bytes: 3 for UTF-8, but 1 for UTF-16 and for UCS-4.
    virtual size_t GetBomLength() const { return 0; }
    virtual size_t CharCount() const {
        // Invalid text counts as 0, just like empty text; a caller that must tell them apart has
        // to ask IsValid().
        if (!IsValid()) return 0;
        // A ucs2string holding U+FEFF and two letters has 3 units and counts 2. A surrogate pair
        // counts as two here, since only units are counted.
        return HasBom() ? this->size() - GetBomLength() : this->size();
    }
    // Never returns null: invalid or empty text gives a static empty string. Otherwise the pointer
    // leads into this string's own buffer and holds only until the string changes. For the UTF-8
    // bytes EF BB BF 41 it is c_str() + 3, which reads "A".
    virtual const T* DataAfterBom() const {
        static const T empty[1] = {0};
        if (!IsValid() || this->empty()) return empty;
        return this->c_str() + (HasBom() ? GetBomLength() : 0);
    }

    bool HasBom() const {
        size_t n = GetBomLength();
        // Without the zero test, an encoding that has no mark would pass the empty loop below and
        // be reported as marked. The size test keeps the comparison inside the string.
        if (n == 0 || n > this->size()) return false;
        const T* bom = GetBom();
        for (size_t i = 0; i < n; ++i)
            if ((*this)[i] != bom[i]) return false;
        return true;
    }

    // Zeroes every unit in place; the length stays.
    void Wipe() {
        // explicit_bzero is used because a plain memset on a buffer that is about to die may be
        // optimized away. It counts bytes, hence the factor: 5 UTF-16 units are 10 bytes.
        if (!this->empty()) explicit_bzero(this->data(), this->size() * sizeof(T));
    }

protected:
    // Protected and not virtual, so a string cannot be deleted through a pointer to this template.
    // The encoding classes are final and are destroyed as their own type.
    ~basic_string_ext() = default;
};

// The conversions below name each other's classes only by reference, so these declarations are
// enough.
class ucs2string;
class utf8string;
class ascstring;
class dbcsstring;
class ucs4string;

class ucs4string final : public basic_string_ext<char32_t> {
public:
    ucs4string() = default;
    ucs4string(const std::u32string& s) : basic_string_ext(s) {}
    using basic_string_ext::operator=;

    uint32_t GetCodePage() const override { return CP_UCS4; }
    const char32_t* GetBom() const override;
    size_t GetBomLength() const override { return 1; }

    // Conversions: the destination is wiped first and stays empty when the
    // source cannot be converted.
    static void ToUtf8(const ucs4string& src, utf8string& dst);
    static void ToUcs2(const ucs4string& src, ucs2string& dst);
    static void FromAscii(const ascstring& src, ucs4string& dst);
    static void FromDbcs(const dbcsstring& src, ucs4string& dst);
};

class utf8string final : public basic_string_ext<char> {
public:
    static constexpr size_t npos = std::string::npos;

    utf8string() = default;
    // Declaring the copy operations suppresses the implicit move, so constructing from a temporary
    // utf8string copies it and leaves the source's text in place.
    utf8string(const utf8string&) = default;
    utf8string& operator=(const utf8string&) = default;
    utf8string(const char* p, size_t count = npos);
    // Takes the bytes as they are, without checking or converting them; IsValid() is the place to
    // ask whether they are UTF-8.
    utf8string(const std::string& s) : basic_string_ext(s) {}
    explicit utf8string(const dbcsstring& s);
    using basic_string_ext::operator=;

    bool IsValid() const override;
    uint32_t GetCodePage() const override { return CP_UTF8; }
    int TrailCount(const_iterator it) const override;
    int TrailCount(size_t pos) const override;
    bool IsTrail(const_iterator it) const override;
    bool IsTrail(size_t pos) const override;
    // U+FEFF encoded as UTF-8, which is why the length below is 3.
    const char* GetBom() const override { return "\xEF\xBB\xBF"; }
    size_t GetBomLength() const override { return 3; }
    size_t CharCount() const override;

    static void ToUcs4(const utf8string& src, ucs4string& dst);
    static void FromUcs2(const ucs2string& src, utf8string& dst);
    static void ToAscii(const utf8string& src, ascstring& dst, const char* replacement = nullptr);
    static void FromAscii(const ascstring& src, utf8string& dst);
    static void FromDbcs(const dbcsstring& src, utf8string& dst);
};

class ascstring final : public basic_string_ext<char> {
public:
    ascstring() = default;
    ascstring(const ascstring&) = default;
    ascstring& operator=(const ascstring&) = default;
    ascstring(const char* p) : basic_string_ext(p) {}
    ascstring(const std::string& s) : basic_string_ext(s) {}
    using basic_string_ext::operator=;

    bool IsValid() const override;
    uint32_t GetCodePage() const override { return CP_ASCII; }
    // ASCII has no mark and one byte per character, so the size is the count once the text is
    // valid.
    size_t CharCount() const override { return IsValid() ? size() : 0; }

    static void FromUcs2(const ucs2string& src, ascstring& dst);
    static void FromUcs4(const ucs4string& src, ascstring& dst, const char* replacement = nullptr);
    static void FromDbcs(const dbcsstring& src, ascstring& dst, const char* replacement = nullptr);
};

// The code page and its lead bytes travel with the text when a dbcsstring is copied. Assigning a
// plain std::string replaces only the bytes and keeps both, so those bytes must already be in this
// string's code page.
class dbcsstring final : public basic_string_ext<char> {
public:
    dbcsstring();  // the system ANSI code page
    explicit dbcsstring(uint32_t cp);
    dbcsstring(uint32_t cp, const char* p);
    dbcsstring(uint32_t cp, const std::string& s);
    dbcsstring(uint32_t cp, const utf8string& s);
    dbcsstring(const dbcsstring&) = default;
    dbcsstring& operator=(const dbcsstring&) = default;
    using basic_string_ext::operator=;

    bool IsValid() const override;
    uint32_t GetCodePage() const override { return cp_; }
    int TrailCount(const_iterator it) const override;
    int TrailCount(size_t pos) const override;
    bool IsTrail(const_iterator it) const override;
    bool IsTrail(size_t pos) const override;
    size_t CharCount() const override;

    // The cast gives the byte the same type as the stored ones, so 0x81 matches a stored 0x81 even
    // where char is signed. With no lead bytes loaded the answer is false for each value.
    bool IsLeadByte(unsigned char b) const { return lead_.find(static_cast<char>(b)) != std::string::npos; }
    const std::string& LeadBytes() const { return lead_; }
    // Changes the code page (and its lead bytes); the bytes stay.
    void SetCodePage(uint32_t cp);

    static void ToUcs2(const dbcsstring& src, ucs2string& dst);
    // Characters the code page lacks become defaultChar ("?" when null).
    static void FromUcs2(const ucs2string& src, dbcsstring& dst, const char* defaultChar = nullptr);
    static void FromUcs4(const ucs4string& src, dbcsstring& dst);
    static void FromDbcs(const dbcsstring& src, dbcsstring& dst, const char* defaultChar = nullptr);
    static void FromAscii(const ascstring& src, dbcsstring& dst);
    static void FromUtf8(const utf8string& src, dbcsstring& dst);

private:
    void LoadLeadBytes();

    uint32_t cp_ = CP_UTF8;
    // Lead bytes belonging to cp_; the two have to change together, or IsLeadByte() answers for
    // the wrong code page.
    std::string lead_;
};

class ucs2string final : public basic_string_ext<char16_t> {
public:
    ucs2string() = default;
    ucs2string(const ucs2string&) = default;
    ucs2string(ucs2string&&) noexcept = default;
    ucs2string& operator=(const ucs2string&) = default;
    ucs2string& operator=(ucs2string&&) noexcept = default;
    ucs2string(const char16_t* p) : basic_string_ext(p) {}
    ucs2string(const char16_t* p, size_t n) : basic_string_ext(p, n) {}
    ucs2string(const std::u16string& s) : basic_string_ext(s) {}
    // UTF-32 wide text becomes UTF-16 with surrogate pairs; invalid text, empty.
    ucs2string(const wchar_t* p);
    ucs2string(const std::wstring& s);
    // This and the next three are explicit, so a conversion from another string class has to be
    // written out at the call.
    explicit ucs2string(const NoCrtWString& s);
    explicit ucs2string(const dbcsstring& s);
    explicit ucs2string(const ascstring& s);
    explicit ucs2string(const utf8string& s);
    using basic_string_ext::operator=;

    uint32_t GetCodePage() const override { return CP_UTF16LE; }
    // Compared as a whole unit, so text in the opposite byte order starts with 0xFFFE and HasBom()
    // says false until its bytes are swapped.
    const char16_t* GetBom() const override { return u"\xFEFF"; }
    size_t GetBomLength() const override { return 1; }

    std::wstring ToStdWString() const;
    std::string ToUtf8() const;  // empty for text with lone surrogates

    static void ToUcs4(const ucs2string& src, ucs4string& dst);
    static void FromUtf8(const utf8string& src, ucs2string& dst);
    static void FromAscii(const ascstring& src, ucs2string& dst);

    static void AssignWiped(ucs2string& dst, const ucs2string& src);
    static void AssignWipedStd(ucs2string& dst, const ucs2string& src);
    static void AssignRangeWiped(ucs2string& dst, const ucs2string& src, size_t start, size_t end);
    static void AppendWiped(ucs2string& dst, const ucs2string& text);
};

void WipeWString(std::wstring& s);

// Wipes (and, when it owns it, deletes) a string when it goes out of scope.
template <class T>
class AutoCleanString {
public:
    // A failed allocation leaves a null pointer instead of throwing, so test Get() before using ->
    // or *.
    AutoCleanString() : str_(new (std::nothrow) T()), own_(true), clean_(true) {}
    // Borrows the string: it is wiped here but not deleted, and must outlive this object. Null is
    // accepted.
    explicit AutoCleanString(T* s) : str_(s), own_(false), clean_(true) {}
    AutoCleanString(const AutoCleanString&) = delete;
    AutoCleanString& operator=(const AutoCleanString&) = delete;
    virtual ~AutoCleanString() {
        // Wiping has to come before the delete, while the buffer still belongs to the string.
        if (clean_ && str_) str_->Wipe();
        if (own_) delete str_;
    }
    T* Get() const { return str_; }
    T* operator->() const { return str_; }
    T& operator*() const { return *str_; }

private:
    T* str_;
    bool own_;
    bool clean_;
};

// Text helpers.
ucs2string QuoteArgument(const ucs2string& text);
dbcsstring QuoteArgument(const dbcsstring& text);
ucs2string ParentPath(const ucs2string& path);
dbcsstring ParentPath(const dbcsstring& path);

// Conversions by code page number (65001 UTF-8, 65502 ASCII, else a code page).
void ConvertFromCodePage(const void* bytes, size_t count, ucs2string& dst, uint32_t cp);
void ConvertFromCodePage(const void* bytes, size_t count, std::wstring& dst, uint32_t cp);
void ConvertToCodePage(const ucs2string& src, NoCrtString<char>& dst, uint32_t cp);
uint32_t ConvertToCodePage(const ucs2string& src, datavect<unsigned char>& dst, uint32_t cp);
void ConvertToCodePage(const ucs2string& src, std::string& dst, uint32_t cp);
void ConvertToCodePage(const std::wstring& src, std::string& dst, uint32_t cp);

// Swaps the bytes of every UTF-16 unit (big- to little-endian and back).
void SwapUnitBytes(char16_t* zeroTerminated);
// For example, the unit 0x4100 becomes 0x0041, the letter A.
void SwapUnitBytes(std::u16string& s);
