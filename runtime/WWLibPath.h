/*
 * Answers questions about a path, or changes it, without opening a handle. A name is first
 * converted by NativePath and then passed to one detail function; the first failure ends the chain
 * and is recorded as a PathException. Size and time queries go through the attribute query and
 * copy its result. Output arguments are written only after success.
 */
#pragma once
// Path wrappers: attributes, size and times of a path, the absolute form of
// a path, and moving a file or folder (never over an existing target).
#include "runtime/FileInfo.h"
#include "runtime/WWLibBase.h"

namespace WWLib {

namespace detail {
bool PathSetAttrs(const std::string& path, DWORD attributes, DWORD& error);
// Absolute form against the current folder, "." and ".." resolved in the
// text only (the path need not exist).
bool PathMakeAbs(const std::string& path, std::string& out, DWORD& error);
// Fails with 183 when the target exists.
bool PathMove(const std::string& from, const std::string& to, DWORD& error);
}  // namespace detail

// One lookup serves both constructors: StatPath fills a whole FileAttributeData, of which the
// first form hands out just the attribute word. They differ otherwise only in the function name
// they record.
template <int N>
class CPathGetAttrs : public CWinApiBase<N> {
public:
    CPathGetAttrs(const ucs2string& path, DWORD& attributes) {
        DWORD error = 0;
        std::string p;
        FileAttributeData d;
        if (!detail::NativePath(path, p, error) || !detail::StatPath(p, d, error)) {
            this->template Record<PathException>(u"GetFileAttributesW()", error);
            return;
        }
        attributes = d.attributes;
    }
    CPathGetAttrs(const ucs2string& path, FileAttributeData& data) {
        DWORD error = 0;
        std::string p;
        FileAttributeData d;
        if (!detail::NativePath(path, p, error) || !detail::StatPath(p, d, error)) {
            this->template Record<PathException>(u"GetFileAttributesExW()", error);
            return;
        }
        data = d;
    }
    ~CPathGetAttrs() override = default;
};

template <int N>
class CPathSetAttrs : public CWinApiBase<N> {
public:
    // Only the read-only bit has a counterpart (the owner's write permission).
    CPathSetAttrs(const ucs2string& path, DWORD attributes) {
        DWORD error = 0;
        std::string p;
        if (!detail::NativePath(path, p, error) || !detail::PathSetAttrs(p, attributes, error))
            this->template Record<PathException>(u"SetFileAttributesW()", error);
    }
    ~CPathSetAttrs() override = default;
};

// Because the work is done by the nested CPathGetAttrs, a failure here carries the name
// GetFileAttributesExW().
template <int N>
class CPathGetSize : public CWinApiBase<N> {
public:
    CPathGetSize(const ucs2string& path, uint64_t& size) {
        FileAttributeData d;
        CPathGetAttrs<N> inner(path, d);
        this->CopyResult(inner);
        // The copied code decides: d has meaning only when the lookup gave 0, and otherwise size
        // keeps the caller's value.
        if (this->GetErrorCode() == 0) size = d.size;
    }
    ~CPathGetSize() override = default;
};

// Takes the times from the same lookup as the size, so unlike CFileGetTime by name it requests no
// read access to the file. All three outputs change together or not at all.
template <int N>
class CPathGetTime : public CWinApiBase<N> {
public:
    CPathGetTime(const ucs2string& path, FILETIME& creation, FILETIME& lastAccess, FILETIME& lastWrite) {
        FileAttributeData d;
        CPathGetAttrs<N> inner(path, d);
        this->CopyResult(inner);
        if (this->GetErrorCode() != 0) return;
        creation = d.creationTime;
        lastAccess = d.lastAccessTime;
        lastWrite = d.lastWriteTime;
    }
    ~CPathGetTime() override = default;
};

template <int N>
class CPathMakeAbs : public CWinApiBase<N> {
public:
    CPathMakeAbs(const ucs2string& path, ucs2string& out) { Run(path, out); }
    CPathMakeAbs(const dbcsstring& path, dbcsstring& out) { Run(path, out); }
    ~CPathMakeAbs() override = default;

private:
    // The input is converted into p before out is written, so a caller may pass the same string as
    // both. For example, "../b" with the current folder "/a/c" gives "/a/b".
    template <class S>
    void Run(const S& path, S& out) {
        DWORD error = 0;
        std::string p, full;
        if (!detail::NativePath(path, p, error) || !detail::PathMakeAbs(p, full, error)) {
            this->template Record<PathException>(u"GetFullPathNameW()", error);
            return;
        }
        // The result is a byte string: a dbcsstring takes the bytes as they are, while a
        // ucs2string needs them decoded from UTF-8.
        if constexpr (std::is_same_v<S, dbcsstring>) {
            out.assign(full);
        } else {
            utf8string u(full);
            ucs2string::FromUtf8(u, out);
        }
    }
};

template <int N>
class CPathMove : public CWinApiBase<N> {
public:
    CPathMove(const ucs2string& existingPath, const ucs2string& newPath) {
        DWORD error = 0;
        std::string from, to;
        // Both names are converted before the move is tried, so a bad target name leaves the
        // source where it is. An existing target arrives here as error 183.
        if (!detail::NativePath(existingPath, from, error) || !detail::NativePath(newPath, to, error) ||
            !detail::PathMove(from, to, error))
            this->template Record<PathException>(u"MoveFileW()", error);
    }
    ~CPathMove() override = default;
};

}  // namespace WWLib
