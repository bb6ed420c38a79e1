/*
 * Runs one file operation inside a constructor through the detail functions and keeps the outcome
 * in the object, so building the wrapper is the call. A failing step is handed to Record with the
 * name of the matching Win32 function and an error number. Wrappers that work on an open file
 * derive from CFileOpen: given a path they open it first and go on only if that worked, given a
 * handle or holder they start with the operation itself. Reads and writes run in a fixed order:
 * seek, transfer, optional seek back.
 */
#pragma once
// File wrappers: one file operation per wrapper, done in the constructor.
// A file handle is a descriptor; the file pointer is the descriptor's offset.
#include "runtime/FileInfo.h"
#include "runtime/WWLibBase.h"
#include "runtime/datavect.h"

namespace WWLib {

// Moves the file pointer by a signed distance from the start, the current position or the end, as
// moveMethod says. The new offset is not wanted, so FileSeek gets a null for it. CFileOpen builds
// this wrapper for its own seeks.
template <int N>
class CFileSetPtr : public CHandle<N> {
public:
    CFileSetPtr(HANDLE h, int64_t distance, DWORD moveMethod = FILE_BEGIN) : CHandle<N>(h) {
        DWORD error = 0;
        if (!detail::FileSeek(h, distance, moveMethod, nullptr, error))
            this->template Record<FileException>(u"SetFilePointer()", error);
    }
    ~CFileSetPtr() override = default;
};

// Reads the file pointer without moving it: a seek of 0 from FILE_CURRENT leaves it in place but
// still yields the resulting offset.
template <int N>
class CFileGetPtr : public CHandle<N> {
public:
    CFileGetPtr(HANDLE h, uint64_t& position) : CHandle<N>(h) {
        DWORD error = 0;
        uint64_t pos = 0;
        if (!detail::FileSeek(h, 0, FILE_CURRENT, &pos, error)) {
            this->template Record<FileException>(u"SetFilePointer()", error);
            return;
        }
        // Assigned only after the seek has succeeded, so on failure the caller's variable keeps
        // its old value.
        position = pos;
    }
    ~CFileGetPtr() override = default;
};

// Takes no length: as with the Win32 call it records, the current file pointer becomes the end of
// the file. To cut a file to 100 bytes, run CFileSetPtr with 100 first and this wrapper second on
// the same handle.
template <int N>
class CFileSetEof : public CHandle<N> {
public:
    explicit CFileSetEof(HANDLE h) : CHandle<N>(h) {
        DWORD error = 0;
        if (!detail::FileSetEof(h, error)) this->template Record<FileException>(u"SetEndOfFile()", error);
    }
    ~CFileSetEof() override = default;
};

// Leaves the caller's type unchanged on failure, so a failed query shows in the recorded result
// and not as FILE_TYPE_UNKNOWN (0).
template <int N>
class CFileGetType : public CHandle<N> {
public:
    CFileGetType(HANDLE h, DWORD& type) : CHandle<N>(h) {
        DWORD error = 0, t = 0;
        if (!detail::FileType(h, t, error)) {
            this->template Record<FileException>(u"GetFileType()", error);
            return;
        }
        type = t;
    }
    ~CFileGetType() override = default;
};

// Base of the wrappers that need an open file. It takes a ready handle or opens a path with Open,
// and gives the derived classes the seeks that go before and after a transfer.
template <int N>
class CFileOpen : public CHandle<N> {
public:
    explicit CFileOpen(HANDLE h) : CHandle<N>(h) {}
    // Dispositions: CREATE_NEW fails with 80 on an existing file,
    // CREATE_ALWAYS truncates, OPEN_EXISTING needs the file, OPEN_ALWAYS
    // creates when missing, TRUNCATE_EXISTING needs and truncates it. The
    // share mode has no counterpart here.
    CFileOpen(const ucs2string& name, DWORD access, DWORD disposition, DWORD flagsAndAttributes, DWORD shareMode,
              const SECURITY_ATTRIBUTES* security = nullptr) {
        Open(name, access, disposition, flagsAndAttributes);
    }
    CFileOpen(const dbcsstring& name, DWORD access, DWORD disposition, DWORD flagsAndAttributes, DWORD shareMode,
              const SECURITY_ATTRIBUTES* security = nullptr) {
        Open(dbcsstring(name), access, disposition, flagsAndAttributes);
    }
    CFileOpen(const CFileOpen&) = default;
    CFileOpen& operator=(const CFileOpen&) = default;
    ~CFileOpen() override = default;

protected:
    // For derived constructors that take a path: the base is built without naming a handle, so the
    // constructor body must call Open before anything uses GetHandle.
    CFileOpen() = default;
    explicit CFileOpen(const CHandle<N>& holder) : CHandle<N>(holder) {}

    template <PathString S>
    void Open(const S& name, DWORD access, DWORD disposition, DWORD flags) {
        DWORD error = 0;
        std::string path;
        HANDLE h = INVALID_HANDLE_VALUE;
        // When the name cannot be turned into a native path, no open is tried: h stays
        // INVALID_HANDLE_VALUE and the error from NativePath is recorded under the same
        // CreateFileW() name as a failed open.
        if (detail::NativePath(name, path, error)) h = detail::FileOpen(path, access, disposition, flags, error);
        this->SetHandle(h);
        if (h == INVALID_HANDLE_VALUE) this->template Record<FileException>(u"CreateFileW()", error);
    }

    // Positions the file unless the move is "0 from here"; true when it failed.
    bool Position(int64_t offset, DWORD moveMethod) {
        // The default arguments end here without a seek, so a handle that cannot seek, such as a
        // pipe, can still be read or written from where it stands.
        if (moveMethod == FILE_CURRENT && offset == 0) return false;
        CFileSetPtr<N> seek(this->GetHandle(), offset, moveMethod);
        // The seek ran in a wrapper of its own, so its result has to be copied into this one
        // before Failed() can report it.
        this->CopyResult(seek);
        return this->Failed();
    }
    // Undoes the advance of a transfer when the caller does not want it. The pointer returns to
    // where the transfer began, which is after any seek by Position, not to where it stood before
    // the wrapper: with offset 100 from FILE_BEGIN and 16 bytes read, it goes from 116 back to
    // 100.
    void MoveBack(DWORD transferred, bool advance) {
        if (advance || transferred == 0) return;
        // DWORD is unsigned, so the count is widened to int64_t before the minus sign. Negated as
        // a DWORD, 16 would become 4294967280, a long move forwards.
        CFileSetPtr<N> back(this->GetHandle(), -static_cast<int64_t>(transferred), FILE_CURRENT);
        this->CopyResult(back);
    }
};

// Reads into a raw buffer or a vector. For the buffer forms count goes both ways: bytes wanted on
// entry, bytes read on return.
template <int N>
class CFileRead : public CFileOpen<N> {
public:
    CFileRead(HANDLE h, void* buffer, DWORD& count, int64_t offset = 0, DWORD moveMethod = FILE_CURRENT,
              bool advance = true)
        : CFileOpen<N>(h) {
        Read(buffer, count, offset, moveMethod, advance);
    }
    CFileRead(const CHandle<N>& holder, void* buffer, DWORD& count, int64_t offset = 0,
              DWORD moveMethod = FILE_CURRENT, bool advance = true)
        : CFileOpen<N>(holder) {
        Read(buffer, count, offset, moveMethod, advance);
    }
    CFileRead(HANDLE h, datavect<unsigned char>& v, int64_t offset = 0, DWORD moveMethod = FILE_CURRENT,
              bool advance = true)
        : CFileOpen<N>(h) {
        ReadVector(v, offset, moveMethod, advance);
    }
    CFileRead(const CHandle<N>& holder, datavect<unsigned char>& v, int64_t offset = 0,
              DWORD moveMethod = FILE_CURRENT, bool advance = true)
        : CFileOpen<N>(holder) {
        ReadVector(v, offset, moveMethod, advance);
    }
    template <PathString S>
    CFileRead(const S& name, void* buffer, DWORD& count, int64_t offset, DWORD moveMethod, bool advance,
              DWORD shareMode) {
        // The file must already exist. After a failed open the read is skipped, so the buffer and
        // count stay as the caller left them.
        this->Open(name, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (this->Succeeded()) Read(buffer, count, offset, moveMethod, advance);
    }
    template <PathString S>
    CFileRead(const S& name, datavect<unsigned char>& v, int64_t offset, DWORD moveMethod, bool advance,
              DWORD shareMode) {
        this->Open(name, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (this->Succeeded()) ReadVector(v, offset, moveMethod, advance);
    }
    ~CFileRead() override = default;

private:
    void Read(void* buffer, DWORD& count, int64_t offset, DWORD moveMethod, bool advance) {
        if (this->Failed() || this->Position(offset, moveMethod)) return;
        DWORD done = 0, error = 0;
        if (!detail::FileRead(this->GetHandle(), buffer, count, done, error)) {
            this->template Record<FileException>(u"ReadFile()", error);
            return;
        }
        // A short read is not an error: if 4096 bytes were wanted and 1000 came, count becomes
        // 1000, and a caller that needs them all must compare. The count is stored before the move
        // back, so it holds even if that move fails.
        count = done;
        this->MoveBack(done, advance);
    }
    // The vector's size on entry, not its capacity, is the number of bytes wanted, so the caller
    // must size it beforehand; an empty vector asks for 0 bytes.
    void ReadVector(datavect<unsigned char>& v, int64_t offset, DWORD moveMethod, bool advance) {
        NOCRT_ASSERT(!v.af_, "datavect", "!af_");
        DWORD count = v.size();
        Read(v.data(), count, offset, moveMethod, advance);
        // Cuts the vector to the bytes that arrived, say from 4096 to 1000, and resize then passes
        // the unused rest to the wipe callback if one is set. After a failure, even one in the
        // move back alone, the size is left as it was.
        if (this->Succeeded()) v.resize(count);
    }
};

// Counterpart of CFileRead with the same order of steps. The count is passed by value because a
// write either transfers all of it or is recorded as failed.
template <int N>
class CFileWrite : public CFileOpen<N> {
public:
    CFileWrite(HANDLE h, const void* data, DWORD count, int64_t offset = 0, DWORD moveMethod = FILE_CURRENT,
               bool advance = true)
        : CFileOpen<N>(h) {
        Write(data, count, offset, moveMethod, advance);
    }
    CFileWrite(const CHandle<N>& holder, const void* data, DWORD count, int64_t offset = 0,
               DWORD moveMethod = FILE_CURRENT, bool advance = true)
        : CFileOpen<N>(holder) {
        Write(data, count, offset, moveMethod, advance);
    }
    CFileWrite(HANDLE h, const datavect<unsigned char>& v, int64_t offset = 0, DWORD moveMethod = FILE_CURRENT,
               bool advance = true)
        : CFileOpen<N>(h) {
        WriteVector(v, offset, moveMethod, advance);
    }
    CFileWrite(const CHandle<N>& holder, const datavect<unsigned char>& v, int64_t offset = 0,
               DWORD moveMethod = FILE_CURRENT, bool advance = true)
        : CFileOpen<N>(holder) {
        WriteVector(v, offset, moveMethod, advance);
    }
    template <PathString S>
    CFileWrite(const S& name, const void* data, DWORD count, int64_t offset, DWORD moveMethod, bool advance,
               DWORD disposition, DWORD flagsAndAttributes, DWORD shareMode) {
        // The caller chooses the disposition, so writing by name may create, truncate or require
        // the file. Only write access is requested, so the handle is not meant for reading
        // afterwards.
        this->Open(name, GENERIC_WRITE, disposition, flagsAndAttributes);
        if (this->Succeeded()) Write(data, count, offset, moveMethod, advance);
    }
    template <PathString S>
    CFileWrite(const S& name, const datavect<unsigned char>& v, int64_t offset, DWORD moveMethod, bool advance,
               DWORD disposition, DWORD flagsAndAttributes, DWORD shareMode) {
        this->Open(name, GENERIC_WRITE, disposition, flagsAndAttributes);
        if (this->Succeeded()) WriteVector(v, offset, moveMethod, advance);
    }
    ~CFileWrite() override = default;

private:
    void Write(const void* data, DWORD count, int64_t offset, DWORD moveMethod, bool advance) {
        if (this->Failed() || this->Position(offset, moveMethod)) return;
        DWORD done = 0, error = 0;
        if (!detail::FileWrite(this->GetHandle(), data, count, done, error)) {
            this->template Record<FileException>(u"WriteFile()", error);
            return;
        }
        // A write that stops short without a system error is still a failure here, recorded as
        // ERROR_DISK_FULL (112). The bytes already written are not taken back, and the pointer
        // stays behind them even with advance false, since this returns before MoveBack.
        if (done != count) {
            this->template Record<FileException>(u"WriteFile()", ERROR_DISK_FULL);
            return;
        }
        this->MoveBack(done, advance);
    }
    void WriteVector(const datavect<unsigned char>& v, int64_t offset, DWORD moveMethod, bool advance) {
        // A vector with a failed allocation does not hold the data its owner meant to store, so it
        // must not be written as if it were merely short.
        NOCRT_ASSERT(!v.af_, "datavect", "!af_");
        Write(v.data(), v.size(), offset, moveMethod, advance);
    }
};

template <int N>
class CFileGetSize : public CFileOpen<N> {
public:
    CFileGetSize(HANDLE h, uint64_t& size) : CFileOpen<N>(h) { Run(size); }
    CFileGetSize(const CHandle<N>& holder, uint64_t& size) : CFileOpen<N>(holder) { Run(size); }
    CFileGetSize(const ucs2string& name, uint64_t& size) { OpenAndRun(name, size); }
    CFileGetSize(const dbcsstring& name, uint64_t& size) { OpenAndRun(name, size); }
    ~CFileGetSize() override = default;

private:
    template <PathString S>
    void OpenAndRun(const S& name, uint64_t& size) {
        this->Open(name, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        // Needs no check of its own after Open: Run returns at once when the open has failed, and
        // size keeps its old value.
        Run(size);
    }
    void Run(uint64_t& size) {
        if (this->Failed()) return;
        DWORD error = 0;
        uint64_t s = 0;
        if (!detail::FileSize(this->GetHandle(), s, error)) {
            this->template Record<FileException>(u"GetFileSize()", error);
            return;
        }
        size = s;
    }
};

// Reads the three times of an open file, as FILETIME or as SYSTEMTIME. The FILETIME pointers go
// straight to FileGetTimes, while the SYSTEMTIME forms convert from local copies.
template <int N>
class CFileGetTime : public CFileOpen<N> {
public:
    CFileGetTime(HANDLE h, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) : CFileOpen<N>(h) {
        Get(creation, lastAccess, lastWrite);
    }
    CFileGetTime(const CHandle<N>& holder, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite)
        : CFileOpen<N>(holder) {
        Get(creation, lastAccess, lastWrite);
    }
    CFileGetTime(HANDLE h, SYSTEMTIME* creation, SYSTEMTIME* lastAccess, SYSTEMTIME* lastWrite) : CFileOpen<N>(h) {
        GetSystem(creation, lastAccess, lastWrite);
    }
    CFileGetTime(const CHandle<N>& holder, SYSTEMTIME* creation, SYSTEMTIME* lastAccess, SYSTEMTIME* lastWrite)
        : CFileOpen<N>(holder) {
        GetSystem(creation, lastAccess, lastWrite);
    }
    // T is deduced from the three pointers together, so they must share one type, and a bare
    // nullptr does not compile here. An unwanted time has to be passed as a null pointer of type
    // T.
    template <PathString S, class T>
    CFileGetTime(const S& name, T* creation, T* lastAccess, T* lastWrite, DWORD flagsAndAttributes = 0,
                 DWORD shareMode = FILE_SHARE_READ) {
        this->Open(name, GENERIC_READ, OPEN_EXISTING, flagsAndAttributes);
        if (this->Failed()) return;
        if constexpr (std::is_same_v<T, SYSTEMTIME>)
            GetSystem(creation, lastAccess, lastWrite);
        else
            Get(creation, lastAccess, lastWrite);
    }
    ~CFileGetTime() override = default;

private:
    void Get(FILETIME* c, FILETIME* a, FILETIME* w) {
        DWORD error = 0;
        if (!detail::FileGetTimes(this->GetHandle(), c, a, w, error))
            this->template Record<FileException>(u"GetFileTime()", error);
    }
    // Fetches all three times into locals, whichever the caller wants, and converts afterwards. A
    // null output pointer means that time is skipped.
    void GetSystem(SYSTEMTIME* c, SYSTEMTIME* a, SYSTEMTIME* w) {
        FILETIME fc, fa, fw;
        Get(&fc, &fa, &fw);
        if (this->Failed()) return;
        const FILETIME* in[3] = {&fc, &fa, &fw};
        SYSTEMTIME* out[3] = {c, a, w};
        for (int i = 0; i < 3; ++i) {
            if (!out[i]) continue;
            // Conversion stops at the first time that does not fit, so outputs before it are
            // already filled: if lastAccess fails, creation is written and lastWrite is not. The
            // helper has just set the thread's last error to 87, which GetLastError picks up here.
            if (!WWLib::FileTimeToSystemTime(*in[i], *out[i])) {
                this->template Record<FileException>(u"FileTimeToSystemTime()", GetLastError());
                return;
            }
        }
    }
};

template <int N>
class CFileSetTime : public CFileOpen<N> {
public:
    CFileSetTime(HANDLE h, const FILETIME& creation, const FILETIME& lastAccess, const FILETIME& lastWrite)
        : CFileOpen<N>(h) {
        Set(creation, lastAccess, lastWrite);
    }
    CFileSetTime(const CHandle<N>& holder, const FILETIME& creation, const FILETIME& lastAccess,
                 const FILETIME& lastWrite)
        : CFileOpen<N>(holder) {
        Set(creation, lastAccess, lastWrite);
    }
    CFileSetTime(HANDLE h, const SYSTEMTIME& creation, const SYSTEMTIME& lastAccess, const SYSTEMTIME& lastWrite)
        : CFileOpen<N>(h) {
        SetSystem(creation, lastAccess, lastWrite);
    }
    CFileSetTime(const CHandle<N>& holder, const SYSTEMTIME& creation, const SYSTEMTIME& lastAccess,
                 const SYSTEMTIME& lastWrite)
        : CFileOpen<N>(holder) {
        SetSystem(creation, lastAccess, lastWrite);
    }
    // The file must exist and is opened for writing only. The type of the three times selects the
    // path: SYSTEMTIME is converted first, anything else goes directly to Set.
    template <PathString S, class T>
    CFileSetTime(const S& name, const T& creation, const T& lastAccess, const T& lastWrite,
                 DWORD flagsAndAttributes = 0, DWORD shareMode = 0, const SECURITY_ATTRIBUTES* security = nullptr) {
        this->Open(name, GENERIC_WRITE, OPEN_EXISTING, flagsAndAttributes);
        if (this->Failed()) return;
        if constexpr (std::is_same_v<T, SYSTEMTIME>)
            SetSystem(creation, lastAccess, lastWrite);
        else
            Set(creation, lastAccess, lastWrite);
    }
    ~CFileSetTime() override = default;

private:
    void Set(const FILETIME& c, const FILETIME& a, const FILETIME& w) {
        DWORD error = 0;
        if (!detail::FileSetTimes(this->GetHandle(), c, a, w, error))
            this->template Record<FileException>(u"SetFileTime()", error);
    }
    void SetSystem(const SYSTEMTIME& c, const SYSTEMTIME& a, const SYSTEMTIME& w) {
        FILETIME fc, fa, fw;
        // All three are converted before the file is touched, so one invalid time leaves every
        // timestamp of the file unchanged. The chain stops at the first failure, and the last
        // error read below belongs to that one.
        if (!WWLib::SystemTimeToFileTime(c, fc) || !WWLib::SystemTimeToFileTime(a, fa) || !WWLib::SystemTimeToFileTime(w, fw)) {
            this->template Record<FileException>(u"SystemTimeToFileTime()", GetLastError());
            return;
        }
        Set(fc, fa, fw);
    }
};

template <int N>
class CFileGetInfo : public CFileOpen<N> {
public:
    CFileGetInfo(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) : CFileOpen<N>(h) { Run(info); }
    CFileGetInfo(const CHandle<N>& holder, BY_HANDLE_FILE_INFORMATION& info) : CFileOpen<N>(holder) { Run(info); }
    template <PathString S>
    CFileGetInfo(const S& name, BY_HANDLE_FILE_INFORMATION& info, DWORD flagsAndAttributes = 0,
                 DWORD shareMode = FILE_SHARE_READ) {
        this->Open(name, GENERIC_READ, OPEN_EXISTING, flagsAndAttributes);
        if (this->Succeeded()) Run(info);
    }
    ~CFileGetInfo() override = default;

private:
    void Run(BY_HANDLE_FILE_INFORMATION& info) {
        DWORD error = 0;
        // Filled in place of the caller's structure and copied over at the end, so a failed query
        // cannot leave info half written.
        BY_HANDLE_FILE_INFORMATION tmp;
        if (!detail::FileInfo(this->GetHandle(), tmp, error)) {
            this->template Record<FileException>(u"GetFileInformationByHandle()", error);
            return;
        }
        info = tmp;
    }
};

// Works on two paths and derives from CWinApiBase, so there is no handle to use afterwards. Both
// names must be of the same string type, because one S covers them.
template <int N>
class CFileCopy : public CWinApiBase<N> {
public:
    template <PathString S>
    CFileCopy(const S& existingName, const S& newName, bool failIfExists) {
        DWORD error = 0;
        std::string from, to;
        // The steps run left to right and stop at the first failure, so error belongs to that
        // step. A name that cannot be converted therefore means nothing is copied, though it is
        // recorded under CopyFileW() too.
        if (!detail::NativePath(existingName, from, error) || !detail::NativePath(newName, to, error) ||
            !detail::FileCopy(from, to, failIfExists, error))
            this->template Record<FileException>(u"CopyFileW()", error);
    }
    ~CFileCopy() override = default;
};

// Removes a file by name without opening it through CFileOpen. A conversion failure and a failed
// removal are both recorded as DeleteFileW(), told apart only by the error number.
template <int N>
class CFileRemove : public CWinApiBase<N> {
public:
    template <PathString S>
    explicit CFileRemove(const S& name) {
        DWORD error = 0;
        std::string path;
        if (!detail::NativePath(name, path, error) || !detail::FileRemove(path, error))
            this->template Record<FileException>(u"DeleteFileW()", error);
    }
    ~CFileRemove() override = default;
};

}  // namespace WWLib
