#pragma once
// Path pieces: split at the last separator, join with exactly one, split
// into elements and join them back. The separator is the caller's.
#include <vector>

#include "runtime/NoCrtString.h"
#include "runtime/StringExt.h"

template <class S>
struct PathSplit {
    S directory;
    S last;
};

PathSplit<ucs2string> SplitPath(const ucs2string& path, char16_t separator);
PathSplit<utf8string> SplitPath(const utf8string& path, char separator);
PathSplit<dbcsstring> SplitPath(const dbcsstring& path, char separator);

ucs2string JoinPath(const ucs2string& first, const ucs2string& second, char16_t separator);
utf8string JoinPath(const utf8string& first, const utf8string& second, char separator);
dbcsstring JoinPath(const dbcsstring& first, const dbcsstring& second, char separator);
template <class S, class C>
S JoinPath(const PathSplit<S>& split, C separator) {
    return JoinPath(split.directory, split.last, separator);
}

std::vector<ucs2string> SplitElements(const ucs2string& path, char16_t separator);
ucs2string JoinElements(const std::vector<ucs2string>& elements, char16_t separator);

// Absolute form of a path against the current folder (text only).
dbcsstring FullPathA(const dbcsstring& path);
ucs2string FullPathW(const ucs2string& path);
// The running program's file (only the running program has one here).
dbcsstring ModuleFileNameA(const void* module = nullptr);
ucs2string ModuleFileNameW(const void* module = nullptr);

// ASCII case mapping; other units are copied unchanged.
template <class T>
NoCrtString<T> ToUpperAscii(const NoCrtString<T>& s) {
    NoCrtString<T> out;
    out.Reserve(s.Length());
    for (uint32_t i = 0; i < s.Length() && !out.Failed(); ++i) {
        T c = s[i];
        out.PushBack((c >= 'a' && c <= 'z') ? static_cast<T>(c - 32) : c);
    }
    return out;
}
template <class T>
NoCrtString<T> ToLowerAscii(const NoCrtString<T>& s) {
    NoCrtString<T> out;
    out.Reserve(s.Length());
    for (uint32_t i = 0; i < s.Length() && !out.Failed(); ++i) {
        T c = s[i];
        out.PushBack((c >= 'A' && c <= 'Z') ? static_cast<T>(c + 32) : c);
    }
    return out;
}
