#pragma once
// Strict Unicode transforms and numbered code pages (through iconv) under
// the string classes. Every function returns false, with an empty output,
// for input it cannot convert.
#include <cstdint>
#include <string>

namespace rtconv {

bool Utf8ToU32(const char* p, size_t n, std::u32string& out);
bool U32ToUtf8(const char32_t* p, size_t n, std::string& out);
bool U16ToU32(const char16_t* p, size_t n, std::u32string& out);
bool U32ToU16(const char32_t* p, size_t n, std::u16string& out);
// Number of code points of well-formed UTF-8, or -1.
int64_t Utf8CharCount(const char* p, size_t n);

// iconv name of a code page, or nullptr when there is none.
const char* IconvName(uint32_t cp);
// Lead-byte values of a double-byte code page, in range order.
std::string LeadBytes(uint32_t cp);
bool CodePageToU16(uint32_t cp, const char* p, size_t n, std::u16string& out);
// Characters the code page lacks become defaultChar (not for UTF-7/UTF-8,
// which can hold every character).
bool U16ToCodePage(uint32_t cp, const char16_t* p, size_t n, std::string& out, const char* defaultChar);

}  // namespace rtconv
