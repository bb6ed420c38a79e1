#pragma once
// Directory wrappers: create, remove, list, read and change the current
// folder. Patterns are a folder path, "/" and a name pattern with the Windows
// wildcards '*' and '?' ("*.*" matches every name).
#include <vector>

#include "runtime/FileInfo.h"
#include "runtime/WWLibBase.h"

namespace WWLib {

template <class S>
struct DirEntry {
    FileAttributeData data;
    S name;
};

namespace detail {
bool DirCreate(const std::string& path, DWORD& error);
bool DirRemove(const std::string& path, DWORD& error);
bool DirGetCwd(std::string& out, DWORD& error);
bool DirSetCwd(const std::string& path, DWORD& error);
struct RawEntry {
    FileAttributeData data;
    std::string name;  // native bytes
};
// false with "FindFirstFileW()" semantics: 3 for a missing folder, 2 when
// nothing matches.
bool DirList(const std::string& pattern, std::vector<RawEntry>& out, DWORD& error);
bool EntryName(const std::string& raw, ucs2string& out);
bool EntryName(const std::string& raw, dbcsstring& out);
}  // namespace detail

template <int N>
class CDirCreate : public CWinApiBase<N> {
public:
    template <PathString S>
    explicit CDirCreate(const S& path, const SECURITY_ATTRIBUTES* security = nullptr) {
        DWORD error = 0;
        std::string p;
        if (!detail::NativePath(path, p, error) || !detail::DirCreate(p, error))
            this->template Record<DirException>(u"CreateDirectoryW()", error);
    }
    ~CDirCreate() override = default;
};

template <int N>
class CDirRemove : public CWinApiBase<N> {
public:
    template <PathString S>
    explicit CDirRemove(const S& path) {
        DWORD error = 0;
        std::string p;
        if (!detail::NativePath(path, p, error) || !detail::DirRemove(p, error))
            this->template Record<DirException>(u"RemoveDirectoryW()", error);
    }
    ~CDirRemove() override = default;
};

// Appends the current folder to the output string.
template <int N>
class CDirGetCwd : public CWinApiBase<N> {
public:
    template <PathString S>
    explicit CDirGetCwd(S& out) {
        DWORD error = 0;
        std::string cwd;
        if (!detail::DirGetCwd(cwd, error)) {
            this->template Record<DirException>(u"GetCurrentDirectoryW()", error);
            return;
        }
        S name;
        if constexpr (std::is_same_v<S, dbcsstring>) name = dbcsstring(RuntimeAnsiCodePage());
        detail::EntryName(cwd, name);
        out += name;
    }
    ~CDirGetCwd() override = default;
};

template <int N>
class CDirSetCwd : public CWinApiBase<N> {
public:
    template <PathString S>
    explicit CDirSetCwd(const S& path) {
        DWORD error = 0;
        std::string p;
        if (!detail::NativePath(path, p, error) || !detail::DirSetCwd(p, error))
            this->template Record<DirException>(u"SetCurrentDirectoryW()", error);
    }
    ~CDirSetCwd() override = default;
};

// Lists the names matching the pattern, "." and ".." included, in the
// order the file system gives them. Names that have no form in the
// pattern's string class are left out.
template <int N>
class CDirList : public CWinApiBase<N> {
public:
    template <PathString S>
    CDirList(const S& pattern, std::vector<DirEntry<S>>& out) {
        out.clear();
        std::vector<detail::RawEntry> raw;
        if (!Run(pattern, raw)) return;
        for (auto& r : raw) {
            DirEntry<S> e{r.data, MakeName<S>()};
            if (detail::EntryName(r.name, e.name)) out.push_back(std::move(e));
        }
    }
    template <PathString S>
    CDirList(const S& pattern, std::vector<S>& out) {
        out.clear();
        std::vector<detail::RawEntry> raw;
        if (!Run(pattern, raw)) return;
        for (auto& r : raw) {
            S name = MakeName<S>();
            if (detail::EntryName(r.name, name)) out.push_back(std::move(name));
        }
    }
    ~CDirList() override = default;

private:
    template <class S>
    static S MakeName() {
        if constexpr (std::is_same_v<S, dbcsstring>)
            return dbcsstring(RuntimeAnsiCodePage());
        else
            return S();
    }
    template <class S>
    bool Run(const S& pattern, std::vector<detail::RawEntry>& raw) {
        DWORD error = 0;
        std::string p;
        if (!detail::NativePath(pattern, p, error) || !detail::DirList(p, raw, error)) {
            this->template Record<DirException>(u"FindFirstFileW()", error);
            return false;
        }
        return true;
    }
};

}  // namespace WWLib
